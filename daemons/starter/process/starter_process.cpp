#include "process/starter_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "foundation/wire/file_desc.h"
#include "jobmgr/job_mgr.h"
#include "kwapi/net/kw_single_net_process.h"
#include "kwapi/process/kw_access.h"
#include "kwapi/process/kw_setpenv.h"
#include "process/task_process.h"
#include "records/job/task_instance.h"
#include "starter/starter.h"

namespace {

const char* const kKindNames[] = {"prolog", "user environment prolog", "check privilege program", "program", "task",
                                  "epilog", "user environment epilog", nullptr, nullptr, "kw_tavr-execute",
                                  "kw_tavr-restart", "kw_tavr-checkpoint"};

}  // namespace

StarterProcess::StarterProcess(JobMgr* mgr, int k)
    : manager(mgr), kind(k), startupFailed(0), pipeDone(0), exitSeen(0), useSetpenv(0), execPath(nullptr), execArgv(nullptr),
      execEnv(nullptr), execUser(nullptr), execFlags(0)
{
    pipe[0] = pipe[1] = nullptr;
}

StarterProcess::~StarterProcess()
{
    for (int i = 0; i < 2; ++i) {
        if (pipe[i]) {
            SingleThread::instance().unregister_fd(pipe[i]->fd());
            delete pipe[i];
        }
    }
}

string StarterProcess::name()
{
    if (processName.empty() && kind >= 0 && kind <= TAVR_CHECKPOINT && kKindNames[kind])
        processName = kKindNames[kind];
    return processName;
}

void StarterProcess::readPipe()
{
    if (kind != CHECK_PRIV || !pipe[0])
        return;
    char buf[132];
    ssize_t n = ::read(pipe[0]->fd(), buf, sizeof buf);
    if (n > 0) {
        if (manager)
            manager->checkPrivOutput += string(buf, static_cast<int>(n));
        SingleThread::instance().register_fd(pipe[0]->fd(), processPipeReady, this);
        return;
    }
    pipeDone = 1;
    if (exitSeen)
        manager->checkPrivExit();
}

void StarterProcess::terminated()
{
    if (!manager)
        return;
    if (kind == CHECK_PRIV && pipe[0] && !pipeDone) {
        exitSeen = 1;
        return;
    }
    switch (kind) {
    case PROLOG: manager->prologExit(); break;
    case UE_PROLOG: manager->uePrologExit(); break;
    case CHECK_PRIV: manager->checkPrivExit(); break;
    case MASTER_TASK: manager->masterTaskExit(this); break;
    case TASK: manager->taskExit(this); break;
    case EPILOG: manager->epilogExit(); break;
    case UE_EPILOG: manager->ueEpilogExit(); break;
    case CKPT_STARTER: manager->ckptStarterExit(this); break;
    case HALT: manager->haltExit(this); break;
    case TAVR_CHECKPOINT: manager->tavrCheckpointExit(this); break;
    default: break;
    }
}

int StarterProcess::initUnwatchedPipe()
{
    FileDesc* ends[2];
    int rc = FileDesc::pipe(ends);
    if (rc < 0)
        return rc;
    pipe[0] = ends[0];
    pipe[1] = ends[1];
    return rc;
}

int StarterProcess::initPipe()
{
    int rc = initUnwatchedPipe();
    if (rc < 0)
        return rc;
    SingleThread::instance().register_fd(pipe[0]->fd(), processPipeReady, this);
    return rc;
}

void StarterProcess::processPipeReady(void* process)
{
    static_cast<StarterProcess*>(process)->readPipe();
}

FileDesc* StarterProcess::processPipe(int index)
{
    return index == 0 || index == 1 ? pipe[index] : nullptr;
}

void StarterProcess::closePipe(int index)
{
    if ((index != 0 && index != 1) || !pipe[index])
        return;
    SingleThread::instance().unregister_fd(pipe[index]->fd());
    delete pipe[index];
    pipe[index] = nullptr;
}

namespace {

// A stop signal follows the SIGCONT that wakes a stopped process, or the
// process would go on; any other signal comes first, so that a stopped
// process hears it before it runs on (with the SIGCONT first it could end
// on its own in between and be taken for ended by the signal).
bool stopSignal(int sig)
{
    return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

}  // namespace

// Each signal goes through the process manager, which sends it only to a
// child it has not reaped: a pid whose child was waited for may be another
// process's already.
void StarterProcess::sendWithContinue(int sig, int group)
{
    auto send = [this, group](int s) { group ? killGroup(s) : kill(s); };
    if (stopSignal(sig)) {
        send(SIGCONT);
        send(sig);
        return;
    }
    send(sig);
    if (sig != SIGCONT)
        send(SIGCONT);
}

void StarterProcess::signalProcess(int sig)
{
    NetProcess::setEuid(0);
    sendWithContinue(sig, 0);
    NetProcess::unsetEuid();
}

void StarterProcess::signalProcessGroup(int sig)
{
    toProcessGroup(sig, 1);
}

void StarterProcess::sendToProcessGroup(int sig)
{
    toProcessGroup(sig, 0);
}

void StarterProcess::toProcessGroup(int sig, int withContinue)
{
    if (getpid() <= 0)
        return;
    NetProcess::setEuid(0);
    if (withContinue)
        sendWithContinue(sig, 1);
    else
        killGroup(sig);
    NetProcess::unsetEuid();
}

int StarterProcess::setpenv(SynchronizationEvent* event, int count, FileDesc** fds, char* user, int flags,
                            char** env, char** argv, unsigned char unused)
{
    (void)unused;
    int want[3] = {-1, -1, -1};
    for (int i = 0; i < 3 && fds && i < count; ++i)
        want[i] = fds[i] ? fds[i]->fd() : -1;
    useSetpenv = 1;
    execUser = user;
    execFlags = flags;
    execArgv = argv;
    execEnv = env;
    execPath = argv ? argv[0] : nullptr;
    uid_t euid = geteuid();
    if (setreuid(0, 0) != 0) {
    }
    int rc = forkOnly(event, want);
    int e = errno;
    if (Starter::theStarter && Starter::theStarter->adminUid() != 0 && seteuid(Starter::theStarter->adminUid()) != 0) {
    }
    (void)euid;
    errno = e;
    return rc == 0 ? 0 : -1;
}

int StarterProcess::spawnChild(const int fds[3], const char* path, char** argv, char** env)
{
    useSetpenv = 0;
    execPath = const_cast<char*>(path);
    execArgv = argv;
    execEnv = env;
    NetProcess::setEuid(0);
    int none[3] = {-1, -1, -1};
    int rc = forkOnly(nullptr, fds ? fds : none);
    int e = errno;
    NetProcess::unsetEuid();
    errno = e;
    return rc;
}

int StarterProcess::child_main()
{
    // In the child: the kind's set-up, then the program. Nothing here
    // returns into the starter; every way out is _exit.
    SingleThread::instance().reset();
    switch (kind) {
    case PROLOG: manager->initProlog(); break;
    case EPILOG: JobMgr::initEpilog(); break;
    case UE_PROLOG: manager->initUeProlog(); break;
    case UE_EPILOG: manager->initUeEpilog(); break;
    case CHECK_PRIV: manager->initCheckPriv(); break;
    case MASTER_TASK: manager->initMasterTask(); break;
    case TASK: manager->initTask(); break;
    case CKPT_STARTER:
    case TAVR_CHECKPOINT: manager->initCkptProcess(); break;
    case TAVR_EXECUTE:
    case TAVR_RESTART: manager->initTavrHelper(); break;
    // The product's halt command acts on the job's own registry: it runs
    // as the job's user, as its checkpoint program does.
    case HALT: manager->initCkptProcess(); break;
    default: break;
    }
    string command;
    for (int i = 0; execArgv && execArgv[i]; ++i) {
        command += execArgv[i];
        command += " ";
    }
    if (useSetpenv) {
        Printer::setDefPrinter(nullptr);
        string detail;
        int bad = pwd_check(execEnv, command.chars(), detail);
        kwsetpenv(execUser, execFlags, execEnv, execArgv);
        exec_failure(const_cast<char*>(command.chars()), bad ? const_cast<char*>(detail.chars()) : nullptr);
    } else {
        if (execEnv)
            execve(execPath, execArgv, execEnv);
        else
            execv(execPath, execArgv);
        exec_failure(const_cast<char*>(command.chars()), nullptr);
    }
    _exit((-errno) & 0xff);
}

int StarterProcess::pwd_check(char** env, const char* command, string& msg)
{
    if (!env || !env[0])
        return 0;
    const char* dir = nullptr;
    for (int i = 0; env[i]; ++i)
        if (strncmp(env[i], "PWD=", 4) == 0)
            dir = env[i] + 4;
    if (!dir)
        return 0;
    int err = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st;
        if (stat(dir, &st) != 0) {
            err = errno;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            err = ENOTDIR;
            break;
        }
        if (kw_accessx(dir, 1, KW_ACC_SELF) != 0) {
            err = errno;
            break;
        }
        return 0;
    }
    dprintfToBuf(msg, 3,
                 "stat check of directory \"%s\" when setting up the execution environment for command \"%s\" "
                 "returned errno=%ld [%s]\n",
                 dir, command, static_cast<long>(err), strerror(err));
    return 1;
}

void StarterProcess::exec_failure(char* command, char* detail)
{
    int e = errno;
    string msg;
    dprintfToBuf(msg, 0x82, 19, 29, "%s: Cannot exec process for %s. errno=%ld [%s]\nFailing command: %s\n",
                 Starter::programName(), name().chars(), static_cast<long>(e), strerror(e), command);
    // A checkpoint program that cannot be executed fails its checkpoint,
    // not the step; kw_tavr-checkpoint's standard error (the pipe the
    // starter reads at its end) carries the reason.
    if (kind == TAVR_CHECKPOINT) {
        const char* text = msg.chars();
        size_t left = strlen(text);
        while (left > 0) {
            ssize_t n = ::write(2, text, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text += n;
            left -= static_cast<size_t>(n);
        }
    }
    if (kind == CHECK_PRIV || kind == CKPT_STARTER || kind == HALT || kind == TAVR_CHECKPOINT)
        _exit(4);
    if (detail)
        msg += detail;
    string path(command);
    path.strip();
    int blank = path.find(' ');
    if (blank >= 0)
        path = path.substr(0, blank);
    struct stat st;
    if (stat(path.chars(), &st) != 0) {
        int se = errno;
        string more;
        more.sprintf("stat check of command \"%s\" returned errno=%ld [%s]\n", path.chars(), static_cast<long>(se),
                     strerror(se));
        msg += more;
    }
    const char* socketPath = "";
    if (Starter::theStarter)
        socketPath = kind == PROLOG ? Starter::theStarter->unixPath().chars()
                                    : Starter::theStarter->childSocketPath().chars();
    manager->startupFailure(msg, socketPath);
    _exit(255);
}

// ---------------------------------------------------------------------

TaskProcess::TaskProcess(JobMgr* mgr, int k, TaskInstance* ti)
    : StarterProcess(mgr, k), taskInstance(ti), crid(-1)
{
}

TaskProcess::~TaskProcess()
{
    taskInstance = nullptr;
}

void TaskProcess::readPipe()
{
    if (manager)
        manager->readPipeFromTask(this);
}
