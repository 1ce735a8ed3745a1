#include "steps/starter_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/startd.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/process/proc_stat.h"
#include "kwapi/trans/starter_protocol.h"

extern char** environ;

StarterProcess::StarterProcess() : checkpoint(0) {}

StarterProcess::~StarterProcess() {}

unsigned long long StarterProcess::startTimeOf(int pid)
{
    if (pid <= 1)
        return 0;
    // The starters are processes of this very kernel: their start time is
    // read from the real /proc whatever root the kernel samples use.
    _ProcInfo p;
    if (!readProcessStat(pid, p))
        return 0;
    // A process that has ended keeps its stat until its parent reaps it: a
    // starter that outlived a restart is not this daemon's child, and a
    // parent that does not reap it (a subreaper) would keep it looking
    // alive for ever.
    if (p.state == 'Z' || p.state == 'X' || p.state == 'x')
        return 0;
    return p.starttime;
}

int StarterProcess::exec_starter(const std::string& id, int recovery)
{
    Startd* d = Startd::theStartd;
    stepId = id;
    std::string comm = d->commDirectory()->chars();
    std::vector<std::string> args = StarterProtocol::starterArgv(id, comm, d->coreDirectory().chars(), recovery != 0);
    // Everything the child needs is built here, before the fork.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        env.push_back(*e);
    if (checkpoint)
        env.push_back("CHECKPOINT=yes");
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    int rc = spawnve(&exitEvent, nullptr, d->starter_path.chars(), argv.data(), envp.data());
    if (rc < 0) {
        if (recovery)
            dprintfx(D_ALWAYS, 0, "Can't spawn new Starter Process in recovery mode, Step %s errno %d.\n", id.c_str(),
                     errno);
        else if (id.empty())   // a prestarted starter
            dprintfx(D_ALWAYS, 0, "Can't spawn new Starter Process,  errno %d.\n", errno);
        else
            dprintfx(D_ALWAYS, 0, "Can't spawn new Starter Process, Step %s errno %d.\n", id.c_str(), errno);
        return -1;
    }
    return getpid();
}

int StarterProcess::initialize()
{
    if (!groupProcs.empty()) {
        int fd = ::open(groupProcs.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            // "0": the writing process itself.
            if (::write(fd, "0", 1) != 1) {
                ::close(fd);
                return EPERM;
            }
            ::close(fd);
        }
    }
    return 0;
}

void StarterProcess::startMask(sigset_t* mask)
{
    StarterProtocol::orderSignalSet(mask);
}

void StarterProcess::starterWait()
{
    int rc = Thread::start(Thread::default_attrs, &StarterProcess::reaper, this, 0, "StarterProcess::reaper");
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "Cannot start new thread to wait for starter. rc = %d\n", rc);
        fflush(nullptr);
        ::_exit(1);
    }
}

void StarterProcess::reaper(void* self)
{
    StarterProcess* p = static_cast<StarterProcess*>(self);
    p->wait_for_child(-1);
    if (Startd::theStartd != nullptr)
        Startd::theStartd->starter_table.reaper(p);
    delete p;
}

void StarterProcess::deleteStarterUnixPath()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr || getpid() <= 0)
        return;
    std::string path = StarterProtocol::starterCommandPath(d->commDirectory()->chars(), getpid());
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && unlink(path.c_str()) != 0)
        dprintfx(D_ALWAYS, 0, "Cannot remove the socket path %s of starter %d, errno = %d\n", path.c_str(), getpid(),
                 errno);
}
