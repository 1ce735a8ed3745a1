/*
 * Carries a parallel step through one starter: host list, set-up, task start, task ends and
 * checkpoint orders. prologsComplete sets up the network and then splits: with the master task it
 * may write the checkpoint control file and goes on to runCheckPriv, without it straight to
 * setupComplete. initiateExecOrder starts the master, and runSlaveTask forks tasks for spawn
 * connections. The process list, the masterTask pointer and the status manager are shared by these
 * steps; taskCompletes reads them after a task has ended to choose between readying tasks again,
 * ending the rest and cleaning up.
 */
#include "jobmgr/parallel_mgr.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "jobmgr/step_instances.h"
#include "kwapi/ckpt/ckpt_cntl_file.h"
#include "kwapi/ckpt/quillon.h"
#include "kwapi/config/config_store.h"
#include "kwapi/mail/mailer.h"
#include "kwapi/net/net_process.h"
#include "process/task_process.h"
#include "records/command/cmd_parms.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "starter/starter.h"
#include "status/status_mgr.h"
#include "trans/parallel_outbound_transaction.h"

namespace {

const char* sid()
{
    return Starter::step_id.chars();
}

// Turns the stream round to encoding and sends the value as a record of its own. The stream stays
// in encode mode, so a caller that wants to read again must call decode. sent becomes 0 when the
// value or the record end cannot be written.
void answer(KwStream& s, int value, int& sent)
{
    s.encode();
    sent = xdr_int(s.xdr(), &value) && s.endofrecord(TRUE);
}

}  // namespace

// A replacement has to keep the contract of fetchFromSchedd: null on failure, otherwise a job
// holding a reference named ParallelMgr::fullJob, which getFullJob releases if it rejects the job.
ParallelMgr::FullJobFetch ParallelMgr::fetchFullJob = ParallelMgr::fetchFromSchedd;

Job* ParallelMgr::fetchFromSchedd(ParallelMgr* mgr)
{
    Starter* st = Starter::theStarter;
    if (!st)
        return nullptr;
    // Cleared first because the result belongs to the starter and outlives a single transaction;
    // what is read after the enqueue must come from this request.
    st->setOutboundResult(0);
    SendJobStepScheddOutboundTransaction* t = new SendJobStepScheddOutboundTransaction(mgr->step->id());
    t->retryLimit = 3;
    t->get_ref("ParallelMgr::getFullJob");
    st->enqueueToSchedd(t, mgr->job->scheddHost().chars());
    Job* full = st->getOutboundResult() == 0 ? t->job : nullptr;
    // The job was reached through the transaction, so it gets a reference of its own before the
    // transaction is released below.
    if (full)
        full->get_ref("ParallelMgr::fullJob");
    t->rel_ref("ParallelMgr::getFullJob");
    return full;
}

// Sets fullJob, which prologsComplete reads later. Without a master task the starter's own job
// serves and nothing is fetched. With one, a failed fetch and a job that does not contain this
// step end alike: stepError is called and 1 is returned.
int ParallelMgr::getFullJob()
{
    if (!masterTask) {
        fullJob = job;
        return 0;
    }
    Job* full = fetchFullJob(this);
    // Should the job queue daemon's job hold more of the job's steps, this
    // step's is the one that counts.
    if (full && Starter::keepOnlyStep(*full, step->id()) == nullptr) {
        full->rel_ref("ParallelMgr::fullJob");
        full = nullptr;
    }
    if (!full) {
        string msg;
        dprintfToBuf(msg, 0x82, 19, 31, "%s: Cannot receive job data from schedd on %s.\n", starterName,
                     job->scheddHost().chars());
        stepError(msg, 12);
        return 1;
    }
    fullJob = full;
    return 0;
}

// Builds the path from the execute directory and the step id: /exec and step a.1.0 give
// /exec/a.1.0.machinefile. Cleanup builds the name afresh instead of remembering it, so both must
// come from here to match.
string ParallelMgr::machineFileName()
{
    string path = ConfigStore::instance().get_string("EXECUTE").c_str();
    path += "/";
    path += step->id();
    path += ".machinefile";
    return path;
}

int ParallelMgr::writeMachineFile(const string& path)
{
    // The execute directory is root's: the file is made as root, whatever
    // identity the starter works under meanwhile.
    NetProcess::setEuid(0);
    FILE* f = fopen(path.chars(), "w");
    if (!f) {
        // errno is saved before the identity is switched back, as that may overwrite it. The
        // identity is dropped before stepError too, so the error handling does not run under
        // root's.
        int e = errno;
        NetProcess::unsetEuid();
        string msg;
        dprintfToBuf(msg, 0x82, 19, 55, "%1$s: 2512-940 Could not open machine file: %2$s, errno = %3$d.\n", starterName,
                     path.chars(), e);
        stepError(msg, 12);
        return 1;
    }
    // One line per list entry; a host that occurs twice in the list is written twice.
    for (int i = 0; i < hostList.size(); ++i)
        fprintf(f, "%s\n", hostList[i].chars());
    // The user's tasks (and a process manager) read it as the user: under
    // the starter's umask it would be root's alone.
    fchmod(fileno(f), 0644);
    fclose(f);
    NetProcess::unsetEuid();
    return 0;
}

void ParallelMgr::buildHostList()
{
    JobMgr::buildHostList();
    string path = machineFileName();
    // On failure stepError has been called already, and the task count, the file name and the
    // environment stay untouched.
    if (writeMachineFile(path))
        return;
    totalTaskCount = hostList.size();
    machineFile = path;
    dprintfx(D_ALWAYS, 0, "%s : TotalTaskCount: %d\n", "ParallelMgr::buildHostList", totalTaskCount);
    string var("VORAX_HOSTFILE=");
    var += path;
    env.addUserVar(&var);
}

// Continues after the prologs and returns non-zero when set-up cannot go on. A failed network
// set-up stops at once, before a READY status could go out through setupComplete.
int ParallelMgr::prologsComplete()
{
    // A parallel step writes its set-up's records before its network
    // set-up reaches the other machines.
    endSetupBatch();
    if (networkSetup())
        return 1;
    if (!masterTask)
        return setupComplete();
    UiLink<JobStep>* cur = nullptr;
    Step* first = fullJob ? fullJob->getFirstJobStep(cur) : nullptr;
    StepVars* sv = first ? first->stepVars() : nullptr;
    // The control file is written for a fresh start alone: a step restarted from a checkpoint
    // skips it, as do steps with checkpointing off or with blocking at 0.
    if (sv && !(sv->flags & StepVars::RESTART_FROM_CKPT) && sv->checkpoint != StepVars::CHECKPOINT_NO &&
        sv->blocking != 0 && writeCkptCntlFile(first))
        return 1;
    return runCheckPriv();
}

// Returns 1 only for FAILED. A result of create that is neither CREATED nor FAILED writes nothing
// and still returns 0, so set-up goes on. The starter's groups and ids are put back before an
// error is reported.
int ParallelMgr::writeCkptCntlFile(Step* first)
{
    StepVars* sv = first->stepVars();
    CkptCntlFile cntl(sv->ckptDir.chars(), sv->ckptFile.chars());
    std::string text;
    Credential* cred = job->credential();
    // The file is the user's, beside the user's checkpoint files: written
    // with the user's identity and groups alone.
    int ngroups = getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<size_t>(ngroups > 0 ? ngroups : 0));
    if (ngroups > 0)
        ngroups = getgroups(ngroups, groups.data());
    // The groups are set while the starter still has the privilege for it; the effective uid
    // follows. A failure in either gives FAILED without touching the file.
    int rc = ngroups >= 0 && cred->setGroups() == 0 && cred->setUserEuid() == 0 ? cntl.create(starterName, text)
                                                                                : CkptCntlFile::FAILED;
    if (rc == CkptCntlFile::CREATED) {
        const int wrote = cntl.writeTaskGeometry(first);
        // Closed even after a failed write, and checked on its own, because buffered data may
        // first fail to reach the disk at this point.
        const int closed = cntl.close();
        if (wrote == 0 && closed == 0) {
            dprintfx(D_CKPT, 0, "%s Checkpoint control file %s written.\n", sid(), cntl.path().c_str());
        } else {
            // A file cut short would lay out a restart wrongly.
            dprintfx(D_ALWAYS, 0, "%s Checkpoint control file %s could not be written whole; it is removed.\n",
                     sid(), cntl.path().c_str());
            // Still done with the user's identity, like the creation, so the removal has the
            // user's rights and no more.
            unlink(cntl.path().c_str());
            rc = CkptCntlFile::FAILED;
        }
    }
    // The user's uid has to go first, since setgroups needs privilege to bring the old groups
    // back.
    cred->unsetUserEuid();
    if (ngroups >= 0 && setgroups(static_cast<size_t>(ngroups), groups.data()) != 0)
        dprintfx(D_ALWAYS, 0, "%s Cannot restore the starter's groups: errno=%d [%s]\n", sid(), errno,
                 strerror(errno));
    restoreAdminIds(cred);
    if (rc != CkptCntlFile::FAILED)
        return 0;
    string msg(text.c_str());
    // create may leave its own explanation in text, which is then used as it is; the general
    // message fills in when there is none.
    if (msg.empty())
        dprintfToBuf(msg, 0x82, 1, 11, "%1$s: 2512-016 Unable to write file %2$s.\n", starterName,
                     cntl.path().c_str());
    stepError(msg, 12);
    return 1;
}

// The base socket is opened before READY is reported, so a starter that cannot open it does not
// announce itself. Either failure goes through stepError and returns 1.
int ParallelMgr::setupComplete()
{
    string msg;
    if (Starter::theStarter && Starter::theStarter->enableBaseUnixSocket(msg) != 0) {
        stepError(msg, 12);
        return 1;
    }
    if (status->setupComplete()) {
        dprintfToBuf(msg, 0x82, 19, 32, "%s: Cannot send READY status to the startd, the job step will be rejected.\n",
                     starterName);
        stepError(msg, 12);
        return 1;
    }
    return 0;
}

// Starts the master only in state STARTING with no process left. When both conditions fail, the
// process count is the reason logged, because it is tested first.
void ParallelMgr::initiateExecOrder()
{
    if (status->stepState() == Status::STARTING && processes.count == 0) {
        runMaster();
    } else if (processes.count != 0) {
        dprintfx(D_ALWAYS, 0,
                 "%s Ignoring request to start executable because active process count is not zero (process count = "
                 "%d).\n",
                 sid(), processes.count);
    } else {
        dprintfx(D_ALWAYS, 0,
                 "%s Ignoring request to start executable because step is not in a READY state (state = %s).\n",
                 sid(), status->statusRec()->stateName());
    }
}

FileDesc* ParallelMgr::spawnStreamConn(int fd)
{
    // The stream works on its own copy of the connection; the original
    // becomes the task's standard files.
    int copy = dup(fd);
    // On failure fd is closed here, so callers can just return on null. On success fd stays open
    // and remains theirs to close or hand on.
    if (copy < 0) {
        close(fd);
        return nullptr;
    }
    FileDesc* conn = new FileDesc(copy);
    // The configured value is multiplied by 1000: without a setting, 300 becomes 300000.
    conn->setTimeout(ConfigStore::instance().get_int("STREAM_TIMEOUT", 300) * 1000);
    return conn;
}

// Answers a spawn request and forks the task behind it. Refusals are -8 for a terminated step, -13
// for a preempted one, -1 for an unknown task id and -2 when nothing is ready or the task is
// already running; 0 means that the fork follows. fd is closed on the early returns and otherwise
// passes to forkSlaveTask.
void ParallelMgr::runSlaveTask(int fd, int code)
{
    FileDesc* conn = spawnStreamConn(fd);
    if (!conn)
        return;
    KwStream s(conn, XDR_DECODE);
    int sent = 0;
    if (status->isTerminated()) {
        s.skiprecord();
        answer(s, -8, sent);
        close(fd);
        return;
    }
    if (status->stepState() == Status::PREEMPTED) {
        dprintfx(D_ALWAYS, 0, "ParallelMgr::runSlaveTask() state is PREEMPTED, returning ready_ack (-13).\n");
        s.skiprecord();
        answer(s, -13, sent);
        close(fd);
        return;
    }
    int taskId = -1;
    // A task manager request carries no task id. It is acknowledged with 0 before the command is
    // read, and taskId stays -1, which below means one process for all tasks.
    if (code == CMD_SpawnParallelTaskManager) {
        dprintfx(D_ALWAYS, 0, "%s The SpawnParallelTaskManagerCmd is received, No Need to receive task Id.\n", sid());
        answer(s, 0, sent);
        // answer has left the stream encoding; without this the command could not be read.
        s.decode();
    } else if (!xdr_int(s.xdr(), &taskId)) {
        dprintfx(D_ALWAYS, 0, "%s Cannot receive task id to start parallel task.\n", sid());
        close(fd);
        return;
    }
    string command;
    if (!s.route(command)) {
        dprintfx(D_ALWAYS, 0, "%s Cannot receive command to start parallel task.\n", sid());
        close(fd);
        return;
    }
    s.skiprecord();
    TaskInstance* ti = nullptr;
    int result = 0;
    if (taskId == -1) {
        ti = findTaskInstance(TaskInstance::READY);
        if (!ti) {
            dprintfx(D_ALWAYS, 0, "%s Request to start all tasks failed, no tasks are in ready state.\n", sid());
            result = -2;
        }
    } else {
        ti = findTaskInstance(taskId);
        if (!ti) {
            dprintfx(D_ALWAYS, 0, "%s Request to start task %d failed, task id not found.\n", sid(), taskId);
            result = -1;
        } else if (ti->state == TaskInstance::RUNNING) {
            dprintfx(D_ALWAYS, 0, "%s Request to start task %d failed, process is already running for this task.\n",
                     sid(), taskId);
            result = -2;
        }
    }
    // The answer has to precede the fork: afterwards the connection is the task's standard input
    // and output, and a reply would mix with the task's own data.
    answer(s, result, sent);
    if (result != 0 || !sent) {
        close(fd);
        return;
    }
    TaskProcess* p = forkSlaveTask(ti, command, new FileDesc(fd));
    if (!p)
        return;
    insertProcess(p);
    if (taskId == -1) {
        dprintfx(D_ALWAYS, 0, "%s All parallel task started, command = %s (pid=%d process count=%d).\n", sid(),
                 command.chars(), static_cast<int>(p->getpid()), processes.count);
        status->allTasksStarted();
    } else {
        dprintfx(D_ALWAYS, 0, "%s Parallel task started, task id = %d, command = %s (pid=%d process count=%d).\n",
                 sid(), taskId, command.chars(), static_cast<int>(p->getpid()), processes.count);
        status->taskStarted(ti);
    }
}

// Runs the command through the shell under the job's user. With io the one connection serves as
// all three standard files; with null no descriptors are passed, as MpichMgr does when the task
// opens its own files. io belongs to this method and is deleted on success and failure alike. The
// process is not yet in the process list, so the caller must insert it; null means that stepError
// has been called.
TaskProcess* ParallelMgr::forkSlaveTask(TaskInstance* ti, const string& command, FileDesc* io)
{
    // Set before getTaskEnv, so that the environment handed to the task contains it.
    env.setPwdVar(step->stepVars()->initialDir);
    char** envp = env.getTaskEnv();
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(command.chars()),
                    nullptr};
    FileDesc* fds[3] = {io, io, io};
    TaskProcess* p = new TaskProcess(this, StarterProcess::TASK, ti);
    Credential* cred = job->credential();
    int rc = p->setpenv(nullptr, io ? 3 : 0, io ? fds : nullptr, const_cast<char*>(cred->uname.chars()), 41, envp,
                        argv, 0);
    // Taken before the releases below, which may change errno ahead of the message.
    int e = errno;
    delete[] envp;
    delete io;
    if (rc != 0) {
        delete p;
        string msg;
        dprintfToBuf(msg, 0x82, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", starterName,
                     "parallel task", e, strerror(e));
        stepError(msg, 12);
        return nullptr;
    }
    return p;
}

// Matches pids given in task id order with instances met in walk order. If the walk meets ids 4,
// 2, 7 and the pids are 100, 101, 102, then task 2 gets 100, task 4 gets 101 and task 7 gets 102,
// so byWalk holds 101, 100, 102. Surplus pids are ignored.
void ParallelMgr::updateTaskPids(int* pids, int count)
{
    if (!pids || count <= 0)
        return;
    // The pids are this machine's tasks': only its own instances take them.
    std::vector<int> walk;
    eachTaskInstance(step, [&](TaskInstance* ti) {
        if (ti->taskId >= 0 && onThisMachine(ti))
            walk.push_back(ti->taskId);
    });
    std::vector<int> sorted = walk;
    std::sort(sorted.begin(), sorted.end());
    // The ids come in ascending task-id order; the array is in walk order.
    std::vector<int> byWalk(walk.size(), -1);
    for (int i = 0; i < count && i < static_cast<int>(sorted.size()); ++i) {
        size_t at = static_cast<size_t>(std::find(walk.begin(), walk.end(), sorted[i]) - walk.begin());
        byWalk[at] = pids[i];
    }
    size_t next = 0;
    eachTaskInstance(step, [&](TaskInstance* ti) {
        // The filter has to stay the same as in the first walk, because next counts positions in
        // that order; a difference would shift the pids to other tasks.
        if (ti->taskId >= 0 && onThisMachine(ti) && next < byWalk.size())
            ti->setPid(byWalk[next++]);
    });
    // An instance without a process has nothing to attach (pid 0 would
    // be the starter itself).
    eachTaskInstance(step, [&](TaskInstance* ti) {
        if (onThisMachine(ti) && ti->pid > 0)
            ti->attachRSet();
    });
}

// taskCompletes calls this virtually, so MpichMgr can substitute its own way of readying tasks.
void ParallelMgr::readyTasks()
{
    status->readyTasks();
}

// Decides what follows the end of a process, which the caller must already have taken off the
// list. With the master task here, tasks are readied again while the master runs; once it is gone
// the rest are ended, and the last one out leads to cleanup. Without it, tasks are readied again
// until the step is terminated.
void ParallelMgr::taskCompletes()
{
    if (masterTask) {
        UiList<TaskInstance>::cursor_t ic = nullptr;
        TaskInstance* first = masterTask->instances.next(ic);
        int masterRunning = 0;
        UiList<StarterProcess>::cursor_t cur = nullptr;
        for (StarterProcess* p = processes.next(cur); p; p = processes.next(cur)) {
            TaskProcess* tp = dynamic_cast<TaskProcess*>(p);
            // The master counts as running through its own process kind or through a task process
            // of its first instance. The test of first keeps a process without an instance from
            // matching a missing one.
            if (p->kind == StarterProcess::MASTER_TASK || (tp && first && tp->taskInstance == first))
                masterRunning = 1;
        }
        if (masterRunning) {
            dprintfx(D_ALWAYS, 0,
                     "%s taskCompletes: master task has not completed, resetting task state (process count = %d).\n",
                     sid(), processes.count);
            readyTasks();
        } else if (processes.count > 0) {
            // During a checkpoint that ends the step, the other tasks get time to finish it: the
            // timer is started and no SIGTERM is sent from here.
            if (status->ckptParallelOrder) {
                exitTimer.enable(exitTimerMs);
                dprintfx(D_ALWAYS, 0,
                         "%s taskCompletes: master task completed, waiting for checkpoint and other tasks to complete "
                         "(process count = %d).\n",
                         sid(), processes.count);
            } else if (!exitTimer.armed()) {
                // Sent only while the timer is not armed, so tasks ending during a running wait do
                // not set off another round of signals.
                terminateProcesses(SIGTERM);
                dprintfx(D_ALWAYS, 0,
                         "%s taskCompletes: master task completed, waiting for all other tasks to terminate (process "
                         "count = %d).\n",
                         sid(), processes.count);
            }
        } else {
            dprintfx(D_ALWAYS, 0, "%s taskCompletes: master task and all other tasks have completed.\n", sid());
            // A checkpoint still in progress holds the cleanup back, even though no process is
            // left.
            if (!status->ckptInProgress)
                cleanupJob();
        }
        return;
    }
    if (status->isTerminated()) {
        // Other processes may still be running here; cleanup waits for the call that finds the
        // list empty.
        if (processes.count == 0)
            cleanupJob();
        return;
    }
    dprintfx(D_ALWAYS, 0,
             "%s taskCompletes: master task not running on this node, resetting task state (process count = %d).\n",
             sid(), processes.count);
    readyTasks();
}

void ParallelMgr::cleanupJob()
{
    networkCleanup();
    string path = machineFileName();
    dprintfx(D_ALWAYS, 0, "%s: Removing machine file file: %s\n", "ParallelMgr::cleanupJob", path.chars());
    // Root's, in root's execute directory.
    NetProcess::setEuid(0);
    // The result is not checked, so a machine file that was never written or is already gone does
    // not stop the cleanup.
    unlink(path.chars());
    NetProcess::unsetEuid();
    JobMgr::cleanupJob();
}

namespace {

// The checkpoint signal of a parallel environment's tasks.
const int kCkptSignal = SIGWINCH;

}  // namespace

// Returns 1 when the signal was sent and 0 when the process is not a running task, so ckptOrder
// can add the results up. The default action of SIGWINCH is to be ignored, so a task that does not
// handle it is not killed.
int ParallelMgr::sendCkptSignal(StarterProcess* p)
{
    TaskProcess* tp = dynamic_cast<TaskProcess*>(p);
    if (!tp || p->exitSeen || p->startupFailed || !tp->taskInstance ||
        tp->taskInstance->state != TaskInstance::RUNNING)
        return 0;
    dprintfx(D_ALWAYS, 0, "%s Sending checkpoint signal %d to task %d process (%d).\n", sid(), kCkptSignal,
             tp->taskInstance->taskId, static_cast<int>(p->getpid()));
    p->sendToProcessGroup(kCkptSignal);
    return 1;
}

// Splits orders three ways: an abort interrupts what is running, library steps and non-interactive
// orders other than a flush go to ckptForOrder, and the remainder is signalled to the tasks
// directly. A null order is ignored.
void ParallelMgr::ckptOrder(CkptParms* parms)
{
    if (!parms)
        return;
    const int type = parms->orderType;
    const int library = tavrCkptNeeded();
    if (type == CkptParms::CKPT_ABORT) {
        // The tasks' own checkpoint (not the library's) and the library's
        // checkpoint program are interrupted.
        UiList<StarterProcess>::cursor_t cur = nullptr;
        for (StarterProcess* p = processes.next(cur); p; p = processes.next(cur)) {
            // The call inside the condition does the signalling: a task that took the signal needs
            // nothing further, and the loop moves on. With the library, tasks are left alone and
            // just its checkpoint program is interrupted.
            if (p->exitSeen || p->startupFailed || (!library && sendCkptSignal(p)))
                continue;
            if (p->kind == StarterProcess::TAVR_CHECKPOINT) {
                dprintfx(D_ALWAYS, 0, "%s Sending SIGINT to %s (%d).\n", sid(), p->name().chars(),
                         static_cast<int>(p->getpid()));
                p->sendToProcessGroup(SIGINT);
            }
        }
        return;
    }
    const int interactive = job->isInteractive();
    // Tests a range of order types, so it depends on the enumeration keeping the terminating types
    // between these two.
    const int ends = type >= CkptParms::CKPT_AND_TERMINATE && type <= CkptParms::CKPT_AND_FLUSH;
    // A step checkpointed through the library has no other checkpoint: its
    // orders all go through the checkpoint program.
    if (library || (!interactive && type != CkptParms::CKPT_AND_FLUSH)) {
        dprintfx(D_ALWAYS, 0, "%s Received checkpoint order (%s) for parallel batch job.\n", sid(), parms->typeName());
        // ckptForOrder must be evaluated first, as ckptInProgress is meant to show the state after
        // it. The flag set here makes taskCompletes wait on the timer once the master has ended.
        if (ckptForOrder(type) && status->ckptInProgress && !interactive && ends)
            status->ckptParallelOrder = 1;
        return;
    }
    dprintfx(D_ALWAYS, 0, "%s Received checkpoint order (%s) for parallel interactive job.\n", sid(),
             parms->typeName());
    // While a checkpoint is under way its order type is kept, so a second order cannot change how
    // the first one ends.
    if (!step->ckptRunning && !status->ckptInProgress)
        step->ckptOrderType = type;
    if (!status->okayToCkpt())
        return;
    int signalled = 0;
    UiList<StarterProcess>::cursor_t cur = nullptr;
    for (StarterProcess* p = processes.next(cur); p; p = processes.next(cur))
        signalled += sendCkptSignal(p);
    // One signalled task is enough for the order to count as started. With none, the order is
    // reported back as a failed start.
    if (signalled) {
        if (!interactive && ends)
            status->ckptParallelOrder = 1;
        return;
    }
    dprintfx(D_ALWAYS, 0,
             "%s Checkpoint signal (%d) for interactive job cannot be sent because no parallel tasks are runing.\n",
             sid(), kCkptSignal);
    string msg;
    dprintfToBuf(msg, 0x82, 6, 13,
                 "%s: Request to checkpoint job step %s is ignored because the job step is not running, current state "
                 "= %s.\n",
                 starterName, step->id().chars(), "READY");
    status->reportCkptStartFailure(msg);
}

// Nudges processes at the soft limit without waiting for a result. Unlike sendCkptSignal it
// includes the master task and does not ask for the RUNNING state; with the library, the signal
// goes to the checkpoint program alone.
void ParallelMgr::softCkptLimitExceeded()
{
    const int library = tavrCkptNeeded();
    UiList<StarterProcess>::cursor_t cur = nullptr;
    for (StarterProcess* p = processes.next(cur); p; p = processes.next(cur)) {
        if (p->exitSeen || p->startupFailed)
            continue;
        if ((p->kind == StarterProcess::MASTER_TASK || p->kind == StarterProcess::TASK) && !library) {
            dprintfx(D_ALWAYS, 0,
                     "%s Soft checkpoint time limit has been exceeded, sending SIGWINCH to parallel job process (%d).\n",
                     sid(), static_cast<int>(p->getpid()));
            p->sendToProcessGroup(kCkptSignal);
        } else if (p->kind == StarterProcess::TAVR_CHECKPOINT) {
            dprintfx(D_ALWAYS, 0, "%s Soft checkpoint time limit has been exceeded, sending SIGINT to %s (%d).\n",
                     sid(), p->name().chars(), static_cast<int>(p->getpid()));
            p->sendToProcessGroup(SIGINT);
        }
    }
}

void ParallelMgr::setCkptVars()
{
    StepVars* sv = step->stepVars();
    // With checkpointing off the variables stay unset, so tasks are not pointed to a checkpoint
    // file that the step does not use.
    if (!sv || sv->checkpoint == StepVars::CHECKPOINT_NO)
        return;
    env.setCkptState();
    env.setUserVar("MP_CKPTFILE", sv->ckptFile);
    env.setUserVar("MP_CKPTDIR", sv->ckptDir);
}

char* ParallelMgr::setRestartData()
{
    return newRestartRecord(1);
}

// Writes the mail's body below the common header; a null mailer means that no mail is sent. The
// task number is the length of the host list, so a host with two tasks is listed twice. The mailer
// is deleted here after sending.
void ParallelMgr::startupMail(const char* stepType)
{
    Mailer* m = startupMailHeader();
    if (!m)
        return;
    string label;
    // The returned pointer lies inside label and is overwritten by the next call, so text may be
    // used just once within one append_line.
    auto text = [&](int number, const char* t) {
        label = "";
        dprintfToBuf(label, 0x82, 20, number, t);
        return label.chars();
    };
    m->append_line("%18s %s\n", text(5, "Executable:"), taskProgram().chars());
    m->append_line("%18s %s\n", text(6, "Job Step Type:"), stepType);
    m->append_line("%18s %d\n", text(45, "Number of Tasks:"), hostList.size());
    m->append_line("%-30.30s\n", text(46, "Host Name:"));
    m->append_line("%-30.30s\n", "------------------------------");
    for (int i = 0; i < hostList.size(); ++i)
        m->append_line("%-30s\n", hostList[i].chars());
    m->send();
    delete m;
}

void ParallelMgr::sendStartupMail()
{
    startupMail("Parallel");
}
