// The checkpoint program of a step: started as the job's user once the
// execution daemon granted the checkpoint, read and reaped by the starter,
// its end reported by the status manager.
#include "jobmgr/job_mgr.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "env/environment.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "kwapi/ckpt/ckpt_files.h"
#include "kwapi/ckpt/ckpt_restart.h"
#include "kwapi/ckpt/quillon.h"
#include "kwapi/trans/ckpt_transactions.h"
#include "kwapi/net/kw_single_net_process.h"
#include "process/ckpt_starter_process.h"
#include "process/task_process.h"
#include "process/tavr_helper_process.h"
#include "records/command/cmd_parms.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/kw_limit.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task_instance.h"
#include "starter/starter.h"
#include "status/status_mgr.h"

void JobMgr::runCkptProcess(int orderType)
{
    // The master task whose process runs: the last one listed.
    TaskProcess* master = nullptr;
    UiList<StarterProcess>::cursor_t cur = nullptr;
    for (StarterProcess* p = processes.next(cur); p; p = processes.next(cur)) {
        if (p->exitSeen || p->kind != StarterProcess::MASTER_TASK) continue;
        TaskProcess* t = dynamic_cast<TaskProcess*>(p);
        master = t && t->taskInstance && t->taskInstance->state == TaskInstance::RUNNING ? t : nullptr;
    }
    string msg;
    if (!master) {
        dprintfToBuf(msg, 0x82, 6, 13,
                     "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                     "state = %s.",
                     starterName, step->id().chars(), "READY");
        status->ckptFailed(msg);
        return;
    }
    string crid(master->crid);
    string newFile, errorFile, oldFile;
    setCkptFileNames(newFile, errorFile, oldFile);
    const char* flag = orderType <= CkptParms::CKPT_DEFAULT ? "continue" : "terminate";
    if (tavrCkptNeeded()) {
        runTavrCheckpoint(orderType > CkptParms::CKPT_DEFAULT, newFile);
        return;
    }
    const int product = replikonProcessingNeeded();
    if (product && quillon == nullptr) {
        // A starter that took the step over finds the product again.
        quillon = new Quillon();
        if (quillon->initialize(step) != 0) {
            dprintfToBuf(msg, 3, "%s: The checkpoint program for job step %s cannot be used: %s.", starterName,
                         step->id().chars(), quillon->reason().c_str());
            delete quillon;
            quillon = nullptr;
            status->ckptFailed(msg);
            return;
        }
    }
    CkptStarterProcess* p = new CkptStarterProcess(this);
    FileDesc* devnull = openCkptInput(p);
    if (!devnull)
        return;
    const char* program = "kwckptstarter";
    string path;
    char* argv[7] = {const_cast<char*>(program), const_cast<char*>(newFile.chars()),
                     const_cast<char*>(errorFile.chars()), const_cast<char*>(oldFile.chars()),
                     const_cast<char*>(flag),    const_cast<char*>(crid.chars()), nullptr};
    char* productArgv[6] = {nullptr};
    char** args = argv;
    if (product) {
        // The product's checkpoint program, its arguments from the product.
        int terminate = orderType > CkptParms::CKPT_DEFAULT;
        quillon->quillonCkptFlag(!terminate ? Quillon::CKPT_CONTINUE
                                 : orderType == CkptParms::CKPT_AND_HOLD ? Quillon::CKPT_HOLD
                                                                         : Quillon::CKPT_TERMINATE);
        // The generation written is the one setCkptFileNames chose.
        if (quillon->setupCkpt(productArgv, std::string(newFile.chars())) != 0) {
            delete p;
            delete devnull;
            dprintfToBuf(msg, 3, "%s: The checkpoint program is not available on this machine; job step %s is not "
                                    "checkpointed.",
                         starterName, step->id().chars());
            status->ckptFailed(msg);
            return;
        }
        program = productArgv[0];
        path = quillon->program().c_str();
        args = productArgv;
        dprintfx(D_CKPT, 0, "%s Using execv to start quillon checkpoint process, ckpt binary=%s, ckpt_dir=%s, %s, "
                 "terminate=%s\n", step->id().chars(), args[0], args[2], args[3], args[4]);
    } else {
        path = helperPath(program);
        dprintfx(D_CKPT, 0, "%s Using execv to start checkpoint process, ckpt file=%s, err file=%s, old file=%s, "
                 "flag=%s, crid=%s\n", step->id().chars(), newFile.chars(), errorFile.chars(), oldFile.chars(), flag,
                 crid.chars());
    }
    if (p->initPipe() < 0) {
        ckptStartFailed(p, devnull, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]", program, errno);
        return;
    }
    spawnCkptProgram(p, devnull, program, path, args);
}

FileDesc* JobMgr::openCkptInput(StarterProcess* p)
{
    FileDesc* devnull = FileDesc::open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
    if (devnull)
        return devnull;
    int e = errno;
    delete p;
    string msg;
    dprintfToBuf(msg, 0x82, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]", starterName, "/dev/null", 0, e,
                 strerror(e));
    status->ckptFailed(msg);
    return nullptr;
}

void JobMgr::ckptStartFailed(StarterProcess* p, FileDesc* devnull, int set, int number, const char* text,
                             const char* program, int e)
{
    delete p;
    delete devnull;
    string msg;
    dprintfToBuf(msg, 0x82, set, number, text, starterName, program, e, strerror(e));
    status->ckptFailed(msg);
}

void JobMgr::spawnCkptProgram(StarterProcess* p, FileDesc* devnull, const char* program, const string& path,
                              char** argv)
{
    char** envp = env.getTaskEnv();
    int fds[3] = {devnull->fd(), p->processPipe(1)->fd(), p->processPipe(1)->fd()};
    // A program that is not there fails here, not as a checkpoint that
    // ended abnormally.
    int rc = access(path.chars(), X_OK) == 0 ? p->spawnChild(fds, path.chars(), argv, envp) : -1;
    int e = errno;
    delete[] envp;
    if (rc != 0) {
        ckptStartFailed(p, devnull, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]", program, e);
        return;
    }
    status->ckptInProgress = 1;
    insertProcess(p);
    p->closePipe(1);
    dprintfx(D_ALWAYS, 0, "%s Checkpoint program, %s, started (pid=%d process count=%d).\n", step->id().chars(),
             path.chars(), static_cast<int>(p->getpid()), processes.count);
    delete devnull;
}

int JobMgr::ckptForOrder(int orderType)
{
    if (!step->ckptRunning && !status->ckptInProgress) step->ckptOrderType = orderType;
    if (status->okayToCkpt() != 1) return 0;
    string msg;
    if (status->requestCkpt(static_cast<int>(time(nullptr)), msg) != 1) {
        status->reportCkptStartFailure(msg);
        return 0;
    }
    runCkptProcess(orderType);
    status->saveCkptStartData();
    // The checkpoint library inside a task reports the start of the
    // checkpoints it takes; the programs this starter runs for an order
    // have none, so their start is reported here: the execution daemon
    // then arms the checkpoint time limits, holds the wall clock and
    // records "checkpoint_start", and the job queue daemon and the
    // negotiator hear of it.
    if (status->ckptInProgress) status->reportCkptStart();
    return 1;
}

int JobMgr::tavrCkptNeeded()
{
    StepVars* sv = step->stepVars();
    return step->mode == Step::PARALLEL && ((sv && (sv->flags & StepVars::REPLIKON)) || replikonProcessingNeeded());
}

void JobMgr::runTavrCheckpoint(int terminate, const string& directory)
{
    const char* program = "kw_tavr-checkpoint";
    StarterProcess* p = new StarterProcess(this, StarterProcess::TAVR_CHECKPOINT);
    FileDesc* devnull = openCkptInput(p);
    if (!devnull)
        return;
    // The helper's output is read once it has ended (StatusMgr::tavrCkptCompleted).
    if (p->initUnwatchedPipe() < 0) {
        ckptStartFailed(p, devnull, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]", program, errno);
        return;
    }
    string path = helperPath(program);
    string jobId = step->replikonId;
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(jobId.chars()), const_cast<char*>(directory.chars()),
                    terminate ? const_cast<char*>("-k") : nullptr, nullptr};
    dprintfx(D_CKPT, 0,
             "%s Using execv to start checkpoint process, command(argv0)=%s, jobid(argv1)=%s, directory(argv2)=%s, "
             "flag(argv3)=%s.\n",
             step->id().chars(), argv[0], argv[1], argv[2], terminate ? "-k" : "NULL");
    spawnCkptProgram(p, devnull, program, path, argv);
}

bool JobMgr::endCkptProgram(StarterProcess* p, const char* exitedLine, const std::function<void()>& report)
{
    processes.delete_elem(p);
    dprintfx(D_STARTD, 0, exitedLine, step->id().chars(), static_cast<int>(p->getpid()), processes.count);
    status->ckptInProgress = 0;
    report();
    delete p;
    if (processes.count != 0)
        return false;
    cleanupJob();
    return true;
}

void JobMgr::tavrCheckpointExit(StarterProcess* p)
{
    if (endCkptProgram(p, "%s Replikon checkpoint process (%d) exited, process_count=%d.\n", [&] { status->tavrCkptCompleted(p); }))
        return;
    // A terminate order that came during the checkpoint ends the step now
    // (a vacate after the checkpoint has ended it already).
    if (quillon && quillon->terminateAfterCkpt() && !status->vacateAfterCkpt) {
        quillon->terminateAfterCkpt(0);
        dprintfx(D_STARTD, 0, "Terminating %s after checkpoint completed.\n", step->id().chars());
        terminateStep(SIGTERM);
    }
}

namespace {

// exitedLine and endLine: the two lines of the helper's end (its pid and
// the process count; the wait status's parts).
void tavrHelperExit(JobMgr* m, StarterProcess* p, const char* exitedLine, const char* endLine)
{
    m->processList().delete_elem(p);
    Step* step = m->jobStep();
    dprintfx(D_STARTD, 0, exitedLine, step->id().chars(), static_cast<int>(p->getpid()), m->processCount());
    const int ws = p->waitStatus();
    dprintfx(D_STARTD, 0, endLine, step->id().chars(), ws & 0x7f, (ws & 0x80) ? 1 : 0, (ws >> 8) & 0xff);
    TavrHelperProcess* h = dynamic_cast<TavrHelperProcess*>(p);
    if (ws != 0 && h && !h->stdErrText.empty())
        m->statusMgr()->setMessage(h->stdErrText, 2);
    if (m->processCount() == 0)
        m->exitTimer.cancel();
    delete p;
    m->taskCompletes();
}

}  // namespace

void JobMgr::tavrExecuteExit(StarterProcess* p)
{
    tavrHelperExit(this, p, "%s tavr execute process (%d) exited, process_count=%d.\n",
                   "%s tavr execute process exited, termsig=%d, coredump=%d, retcode=%d\n");
}

void JobMgr::tavrRestartExit(StarterProcess* p)
{
    tavrHelperExit(this, p, "%s tavr restart process (%d) exited, process_count=%d.\n",
                   "%s tavr restart process exited, termsig=%d, coredump=%d, retcode=%d\n");
}

char* JobMgr::newRestartRecord(int parallel)
{
    string record = env.restartRecord(parallel);
    char* out = new char[record.length() + 1];
    memcpy(out, record.chars(), static_cast<size_t>(record.length()) + 1);
    return out;
}

// ---------------------------------------------------------------- the operating system's restart

JobMgr::RestartEntry JobMgr::restartEntry = ::restart;

int JobMgr::osRestartNeeded()
{
    StepVars* sv = step->stepVars();
    return sv != nullptr && (sv->flags & StepVars::RESTART_FROM_CKPT) != 0 && !tavrCkptNeeded() &&
           !replikonProcessingNeeded();
}

namespace {

// Gives the restart's error file (named in the directory dirFd, opened as
// the job's user and the user's own) to the job's user, as root: only a
// regular file that is no link and has no other name, so that a name the
// user chose never hands the user someone else's file.
void giveToUser(int dirFd, const std::string& name, Credential* cred)
{
    if (dirFd < 0)
        return;
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        fchown(fd, cred->uid, cred->gid) != 0)
        dprintfx(D_ALWAYS, 0, "Unable to give the restart error file %s to uid %d, errno=%d.\n", name.c_str(),
                 static_cast<int>(cred->uid), errno);
    if (fd >= 0)
        close(fd);
}

}  // namespace

int JobMgr::restartFromCkpt(TaskProcess* p)
{
    string restartFile, errorFile;
    setRestartFileNames(restartFile, errorFile);
    char* record = setRestartData();
    const int length = record != nullptr ? static_cast<int>(strlen(record)) + 1 : 0;
    dprintfx(D_CKPT, 0,
             "%s Restarting from checkpoint, ckpt_file=%s, error_file=%s, rst_buffer_len=%d, rst_buffer=%s, "
             "crid=%d.\n",
             step->id().chars(), restartFile.chars(), errorFile.chars(), length, record != nullptr ? record : "", p->crid);
    Credential* cred = job->credential();
    const std::string path = errorFile.chars();
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The error file is the user's: its directory is opened, and an old
    // one removed, with the user's rights; the new one becomes the user's
    // only where that directory is the user's own. The file is named from
    // the directory's descriptor from then on, so that the root work
    // below never follows what the user changes meanwhile.
    int dirFd = -1;
    if (cred != nullptr && cred->setUserEuid() == 0) {
        dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (dirFd >= 0 && (fstat(dirFd, &st) != 0 || st.st_uid != cred->uid)) {
            close(dirFd);
            dirFd = -1;
        }
        if (dirFd >= 0)
            unlinkat(dirFd, name.c_str(), 0);
    }
    if (cred != nullptr)
        restoreAdminIds(cred);
    NetProcess::setEuid(0);
    const int rc = restartEntry(restartFile.chars(), p->crid, 0xE41, record, length, errorFile.chars());
    const int err = errno;
    giveToUser(dirFd, name, cred);
    NetProcess::unsetEuid();
    if (rc != 0) {
        // What the restart left is read with the user's rights.
        CkptErrorInfo info;
        if (cred != nullptr && cred->setUserEuid() == 0) {
            readCkptErrorFile(errorFile.chars(), err, "Restart", restartFile.chars(), info);
            restoreAdminIds(cred);
        } else {
            readCkptErrorFile(nullptr, err, "Restart", restartFile.chars(), info);
        }
        string msg;
        dprintfToBuf(msg, 0x82, 6, 20,
                     "%s: Restart from checkpoint file, %s, failed with the following error: primary error code = "
                     "%d, secondary error code = %08x/%08x, error msg len = %d, error msg = %s.\n",
                     starterName, restartFile.chars(), info.primary, info.secondary[0], info.secondary[1],
                     static_cast<int>(info.message.size()), info.message.c_str());
        if (dirFd >= 0)
            close(dirFd);
        delete[] record;
        stepError(msg, 13);
        return 1;
    }
    if (dirFd >= 0) {
        if (cred->setUserEuid() == 0)
            unlinkat(dirFd, name.c_str(), 0);
        restoreAdminIds(cred);
        close(dirFd);
    }
    delete[] record;
    return 0;
}

void JobMgr::ckptStarterExit(StarterProcess* p)
{
    const int ws = p->waitStatus();
    if (endCkptProgram(p, "%s Checkpoint start process (%d) exited, process_count=%d.\n", [&] {
            if (CkptStarterProcess* c = dynamic_cast<CkptStarterProcess*>(p))
                status->ckptStarterCompleted(c);
        }))
        return;
    // The product's checkpoint program leaves a task it checkpointed to
    // end stopped; the step is ended here, after the checkpoint's end has
    // been reported (the task's own end could otherwise be reported
    // first). A vacate after the checkpoint has ended it already.
    if (!replikonProcessingNeeded() || quillon == nullptr || status->vacateAfterCkpt)
        return;
    const int mode = quillon->getCkptFlag();
    if (WIFEXITED(ws) && WEXITSTATUS(ws) == 0 && (mode == Quillon::CKPT_TERMINATE || mode == Quillon::CKPT_HOLD)) {
        dprintfx(D_STARTD, 0, "Terminating %s after checkpoint completed.\n", step->id().chars());
        terminateStep(SIGTERM);
    }
}

void JobMgr::haltExit(StarterProcess* p)
{
    const int ws = p->waitStatus();
    dprintfx(D_STARTD, 0, "%s Halt command (%d) exited, termsig = %d, retcode = %d.\n", step->id().chars(),
             static_cast<int>(p->getpid()), ws & 0x7f, (ws >> 8) & 0xff);
    delete p;
}

int JobMgr::runHalt(const char* name)
{
    string path = helperPath(name);
    string jobId = step->replikonId;
    StarterProcess* h = new StarterProcess(this, StarterProcess::HALT);
    // kw_vek-halt takes its path as its first argument, kw_tavr-halt its
    // name.
    const char* first = strcmp(name, "kw_tavr-halt") == 0 ? name : path.chars();
    char* argv[] = {const_cast<char*>(first), const_cast<char*>(jobId.chars()), nullptr};
    char** envp = env.getTaskEnv();
    FileDesc* devnull = FileDesc::open("/dev/null", O_RDWR | O_CLOEXEC, 0);
    int fds[3] = {devnull ? devnull->fd() : -1, devnull ? devnull->fd() : -1, devnull ? devnull->fd() : -1};
    int rc = access(path.chars(), X_OK) == 0 ? h->spawnChild(fds, path.chars(), argv, envp) : -1;
    int e = errno;
    delete[] envp;
    delete devnull;
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "%s Cannot start %s: errno=%d [%s].\n", step->id().chars(), path.chars(), e, strerror(e));
        delete h;
        return -1;
    }
    return 0;
}

void JobMgr::initCkptProcess()
{
    setpgid(0, getpid());
    Credential* cred = job->credential();
    if (cred->setGroups() != 0)
        _exit(3);
    if (cred->setProcessCredentials(256) != 0)
        _exit(1);
}
