/*
 * Checks, queues and runs the commands that repeat a request at the main cluster. Accepted entries
 * wait in one list, which a run takes over whole. The run has two passes: the first starts every
 * child without waiting, the second waits for them in list order against one shared deadline.
 * Failures are only logged; the caller gets no result from a run.
 */
#include "usercmd/scale_across_forwards.h"

#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "kwapi/process/process.h"

namespace {

// A run of digits ending at end (exclusive), starting after a "."; the
// position of that "." or npos.
size_t numberBefore(const std::string& s, size_t end)
{
    size_t i = end;
    while (i > 0 && isdigit((unsigned char)s[i - 1]))
        i--;
    // No digits, digits reaching the start of the string, or a character other than a dot before
    // them all fail; testing i against 0 first keeps s[i - 1] in range.
    if (i == end || i == 0 || s[i - 1] != '.')
        return std::string::npos;
    return i - 1;
}

// How long a killed forward is waited for once more, so it is reaped here.
const int kReapAfterKillMs = 5000;

} // namespace

// Parses from the right, because the host part may itself hold dots. For node1.12.0 the step's dot
// is found at 8 and the job's at 5, leaving characters 0 to 4 to be checked as the host.
int ScaleAcrossForwards::validStepId(const char* id)
{
    if (id == nullptr || *id == '\0' || *id == '-' || *id == '.')
        return 0;
    std::string s(id);
    size_t stepDot = numberBefore(s, s.size());
    if (stepDot == std::string::npos)
        return 0;
    // The step's dot is the exclusive end here, so the job number must touch it.
    size_t jobDot = numberBefore(s, stepDot);
    if (jobDot == std::string::npos || jobDot == 0)
        return 0;
    for (size_t i = 0; i < jobDot; i++) {
        unsigned char c = (unsigned char)s[i];
        if (!isalnum(c) && c != '.' && c != '-' && c != '_')
            return 0;
    }
    return 1;
}

int ScaleAcrossForwards::add(const std::string& releaseDir, const char* program, const std::string& mainCluster,
                             const char* stepId, const char* option)
{
    // A cluster name starting with a dash could be read as an option by the started program.
    if (!validStepId(stepId) || mainCluster.empty() || mainCluster[0] == '-') {
        dprintfx(D_ALWAYS, 0, "SA: refusing to forward the %s command for step %s to the main cluster %s.\n",
                 program, stepId != nullptr ? stepId : "", mainCluster.c_str());
        return 0;
    }
    Forward f;
    f.path = releaseDir + "/bin/" + program;
    f.program = program;
    f.option = option != nullptr ? option : "";
    f.cluster = mainCluster;
    f.step = stepId;
    dprintfx(D_ALWAYS, 0, "SA: Generated cmd is %s%s%s -X %s %s\n", f.path.c_str(), f.option.empty() ? "" : " ",
             f.option.c_str(), f.cluster.c_str(), f.step.c_str());
    queued.push_back(f);
    return 1;
}

void ScaleAcrossForwards::run(int timeoutSecs)
{
    std::vector<Forward> list;
    // Entries leave the queue before anything is started, so a failed forward is not repeated by a
    // later run.
    list.swap(queued);
    if (list.empty())
        return;
    // A daemon running as root runs the commands as the administrative
    // account: the main cluster takes the request from an administrator,
    // and root is no user there.
    const std::string admin = geteuid() == 0 ? ConfigStore::instance().get_string("VORAX_USER") : std::string();
    // Slots match the list by index; one left null marks a forward that was not started and is
    // already logged.
    std::vector<std::unique_ptr<Process>> children(list.size());
    for (size_t i = 0; i < list.size(); i++) {
        Forward& f = list[i];
        // These pointers lead into the strings of the list entry, so the list must not be resized
        // or its strings changed while argv is in use.
        std::vector<char*> argv{&f.program[0]};
        if (!f.option.empty())
            argv.push_back(&f.option[0]);
        for (char* w : {const_cast<char*>("-X"), &f.cluster[0], &f.step[0], static_cast<char*>(nullptr)})
            argv.push_back(w);
        int fds[3] = {-1, -1, -1};
        std::unique_ptr<Process> p(new Process());
        if (!admin.empty() && p->setUser(admin.c_str()) != 0) {
            dprintfx(D_ALWAYS, 0, "SA: %s command for step %s: the administrative account %s is unknown.\n",
                     f.program.c_str(), f.step.c_str(), admin.c_str());
            dprintfx(D_ALWAYS, 0, "SA: %s command has not been sent to the main central manager.\n", f.program.c_str());
            continue;
        }
        if (p->spawnv(nullptr, fds, f.path.c_str(), argv.data()) != 0) {
            dprintfx(D_ALWAYS, 0, "SA: popen() error! Error in starting the child %s process.\n", f.program.c_str());
            continue;
        }
        children[i] = std::move(p);
    }
    // With 30 seconds allowed, a first child that takes 20 leaves 10 for the next. A negative
    // timeout counts as 0.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSecs > 0 ? timeoutSecs : 0);
    for (size_t i = 0; i < list.size(); i++) {
        Process* p = children[i].get();
        if (p == nullptr)
            continue;
        long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left < 0)
            left = 0;
        if (p->wait_for_child(left > 0x7fffffff ? 0x7fffffff : (int)left) != 1) {
            p->kill(SIGKILL);
            p->wait_for_child(kReapAfterKillMs);
            dprintfx(D_ALWAYS, 0, "SA: %s command for step %s did not end within %d seconds and was killed.\n",
                     list[i].program.c_str(), list[i].step.c_str(), timeoutSecs);
            dprintfx(D_ALWAYS, 0, "SA: %s command has not been sent to the main central manager.\n",
                     list[i].program.c_str());
            continue;
        }
        // Death by a signal counts as not sent, just like a non-zero exit.
        int st = p->waitStatus();
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            dprintfx(D_ALWAYS, 0, "SA: %s command has not been sent to the main central manager.\n",
                     list[i].program.c_str());
    }
}
