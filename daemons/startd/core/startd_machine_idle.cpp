// The machine's user idle time (login terminals, the two configured
// devices, the keyboard-idle daemon's notices) and the custom metric
// program.
#include "core/startd_machine.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/process/kernel_root.h"
#include "kwapi/process/process.h"

int StartdMachine::ttyIdleTime(const std::string& name)
{
    std::string path = KernelRoot::path("/dev/" + name);
    struct stat st;
    time_t accessed = 0;
    if (stat(path.c_str(), &st) != 0)
        dprintfx(D_FULLDEBUG, 0, "Error on stat(%s,0x%llx), errno = %d\n", path.c_str(),
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&st)), errno);
    else
        accessed = st.st_atime;
    long long idle = static_cast<long long>(::time(nullptr)) - static_cast<long long>(accessed);
    if (idle < 0)
        idle = 0;
    return idle > INT_MAX ? INT_MAX : static_cast<int>(idle);
}

int StartdMachine::userIdleTime()
{
    std::string utmpPath = KernelRoot::path("/var/run/utmp");
    FILE* f = fopen(utmpPath.c_str(), "r");
    if (f == nullptr) {
        dprintfx(D_ALWAYS, 0, "fopen failure of /var/run/utmp\n");
        dprintfx(D_ALWAYS, 0, "Cannot calculate user idle time\n");
        return INT_MAX;
    }
    long long least = INT_MAX;
    struct utmp u;
    while (fread(&u, sizeof u, 1, f) == 1) {
        if (u.ut_type != USER_PROCESS)
            continue;
        // The line need not end in NUL: at most its 32 bytes are taken.
        std::string line(u.ut_line, strnlen(u.ut_line, sizeof u.ut_line));
        if (line.empty() || line.find("..") != std::string::npos)
            continue;
        int idle = ttyIdleTime(line);
        if (idle < least)
            least = idle;
    }
    fclose(f);
    for (const string* dev : {&firstDevice, &secondDevice}) {
        if (dev->empty())
            continue;
        int idle = ttyIdleTime(dev->chars());
        if (idle < least)
            least = idle;
        dprintfx(D_FULLDEBUG, 0, "/dev/%s idle %d seconds\n", dev->chars(), idle);
    }
    long long now = ::time(nullptr);
    int lastX = __atomic_load_n(&lastXEventTime, __ATOMIC_RELAXED);
    long long sinceX = now - lastX;
    long long grown = static_cast<long long>(idleSeconds) + (now - idleComputedAt);
    long long result = least;
    if (sinceX < result)
        result = sinceX;
    if (grown < result)
        result = grown;
    if (result < 0)
        result = 0;
    idleSeconds = result > INT_MAX ? INT_MAX : static_cast<int>(result);
    idleComputedAt = static_cast<int>(now);
    dprintfx(D_FULLDEBUG, 0, "User Idle Time is %d seconds\n", idleSeconds);
    return idleSeconds;
}

namespace {

// The metric program leads a process group of its own, so that a program
// past its time is ended with everything it started.
class CustomMetricProcess : public Process {
protected:
    int initialize() override { return setpgid(0, 0) == 0 ? 0 : errno; }
};

}  // namespace

int StartdMachine::forkCustomMetric(const char* command, int limitMs)
{
    static const char* const fn = "int StartdMachine::forkCustomMetric(char*)";
    ArgList args;
    if (command == nullptr || args.make(command) <= 0)
        return 1;
    dprintfx(D_FULLDEBUG, 0, "%s:Forking Custom Metric Process Command =%s\n", fn, command);
    const char* program = args.argv()[0];
    CustomMetricProcess p;
    int fds[3] = {-1, -1, -1};
    if (p.spawnv(nullptr, fds, program, args.argv()) != 0) {
        dprintfx(D_ALWAYS, 0, "%s:Cannot spawn new CustomMetric Process Command =%s\n", fn, program);
        return 1;
    }
    dprintfx(D_FULLDEBUG, 0, "%s:%s started, pid = %d\n", fn, program, static_cast<int>(p.getpid()));
    // The poll does not stall behind the program: at most one polling
    // interval, then its process group is killed (while it is unreaped:
    // a group id of a reaped leader may be another's by then).
    int waitMs = limitMs > 0 ? limitMs : 5000;
    if (p.wait_for_child(waitMs) == 0) {
        p.killGroup(SIGKILL);
        p.wait_for_child(10000);
        dprintfx(D_ALWAYS, 0, "%s:%s did not end within %d ms and was killed; the custom metric is 1.\n", fn, program,
                 waitMs);
        return 1;
    }
    int st = p.waitStatus();
    if (!WIFEXITED(st))
        return 1;
    dprintfx(D_FULLDEBUG, 0, "%s:Setting Custom Metric Value to %d \n", fn, WEXITSTATUS(st));
    return WEXITSTATUS(st);
}
