/*
 * Runs an MPICH step within one starter, from the listen port to the stopping of the process
 * manager. On the master, masterSetup opens a port and reports it to the schedd; elsewhere
 * setMasterHostPort builds the queue that leads to it. runSlaveTask turns a spawn connection into
 * a forked task, and taskExit brings its wait status to processTaskStatus, directly on the master
 * or by a transaction from another machine. Endings are counted there until completeMpichStep
 * stops the manager, while a fatal signal makes removeStep ask the schedd to end the step.
 */
#include "jobmgr/mpich_mgr.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_glue.h"
#include "process/task_process.h"
#include "records/job/credential.h"
#include "records/job/job.h"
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

string localHostName()
{
    return Starter::theStarter ? Starter::theStarter->hostName() : string();
}

}  // namespace

// The senders return nothing, so the outcome is read from the transaction: masterSetup looks at
// succeeded as soon as toSchedd returns. A replacement has to settle that flag before it returns.
MpichMgr::Sender MpichMgr::toSchedd = MpichMgr::sendToSchedd;
MpichMgr::Sender MpichMgr::toMaster = MpichMgr::sendToMaster;

MpichMgr::MpichMgr(Job* j)
    : ParallelMgr(j), masterPort(-1), listenInfo(nullptr), endedTaskCount(0), managerStopped(0), managerPid(-1),
      masterQueue(nullptr), managerSocket(-1), noSocketIo(0), terminateSent(0)
{
}

MpichMgr::~MpichMgr()
{
    if (masterQueue) {
        masterQueue->shutdown();
        masterQueue->rel_ref("MpichMgr::masterQueue");
    }
    // The value -1 stands for no held connection. completeMpichStep puts it back after closing, so
    // the same descriptor is not closed again here.
    if (managerSocket > 0)
        close(managerSocket);
}

void MpichMgr::sendToSchedd(MpichMgr* mgr, OutboundTransAction* t)
{
    if (Starter::theStarter)
        Starter::theStarter->enqueueToSchedd(t, mgr->job->scheddHost().chars());
}

void MpichMgr::sendToMaster(MpichMgr* mgr, OutboundTransAction* t)
{
    MachineQueue* q = mgr->masterQueue;
    if (!q)
        return;
    // This extra reference spans the hand-over and the drain, so the transaction stays valid until
    // this method is done with it, whatever references are dropped meanwhile.
    t->get_ref("MpichMgr::sendToMaster");
    q->enQueue(t, nullptr);
    kw_thread_lose_control();
    q->drain(-1);
    t->rel_ref("MpichMgr::sendToMaster");
}

void MpichMgr::readyTasks()
{
    status->readyMpichTasks();
}

void MpichMgr::setupIO(StepVars& sv)
{
    // Append mode goes together with removeOldStdFiles: old content disappears by deletion during
    // the master's set-up, not by truncation when a task opens the file.
    setStdio(sv, APPEND);
}

void MpichMgr::buildHostList()
{
    // The JobMgr version is called directly, bypassing ParallelMgr::buildHostList, which would
    // write the same machine file itself.
    JobMgr::buildHostList();
    string path = machineFileName();
    // writeMachineFile has already reported its failure through stepError, so nothing more is said
    // here; the task count and the status table keep their earlier values.
    if (writeMachineFile(path))
        return;
    mpichMachineFile = path;
    totalTaskCount = hostList.size();
    // The table is indexed by task id and has one slot per host list entry. With four entries the
    // valid ids are 0 to 3, a range that processTaskStatus checks before it stores a status.
    taskExitStatus.resize(static_cast<size_t>(totalTaskCount), 0u);
    dprintfx(D_ALWAYS, 0, "%s : TotalTaskCount: %d\n", "MpichMgr::buildHostList", totalTaskCount);
}

// Needs buildHostList to have run, since the machine file name and the task count published here
// are set there.
void MpichMgr::setupUserEnvironment()
{
    env.setUserVar("VORAX_HOSTFILE", mpichMachineFile);
    string count;
    count.sprintf("%d", totalTaskCount);
    env.setUserVar("VORAX_TOTAL_TASKS", count);
    env.setUserVar("VORAX_COMM_DIR", string(ConfigStore::instance().get_string("COMM").c_str()));
}

int MpichMgr::setupComplete()
{
    ParallelMgr::setupComplete();
    setupUserEnvironment();
    return 0;
}

int MpichMgr::setupListenSocket()
{
    InetListenInfo* li = new InetListenInfo();
    // Port 0 asks for no particular number. The port really in use is the return value of
    // enableMasterListenSocket, and masterSetup takes a negative one as failure.
    li->port = 0;
    listenInfo = li;
    return Starter::theStarter ? Starter::theStarter->enableMasterListenSocket(li) : -1;
}

int MpichMgr::masterSetup(KwMachine* schedd)
{
    if (JobMgr::masterSetup(schedd) == 1)
        return 1;
    string msg;
    int port = setupListenSocket();
    if (port < 0) {
        dprintfToBuf(msg, 0x82, 19, 32, "%s: Cannot setup Master listen Port.\n", starterName);
        stepError(msg, 12);
        return 1;
    }
    masterPort = port;
    // The outbound result is kept in the starter, not in the transaction. It is cleared before the
    // send so that an earlier failure is not mistaken for this one's below.
    if (Starter::theStarter)
        Starter::theStarter->setOutboundResult(0);
    MpichReadyOutboundTransaction* t = new MpichReadyOutboundTransaction(step->id(), port);
    t->get_ref("MpichMgr::masterSetup");
    toSchedd(this, t);
    // Failure shows either in the transaction's own flag or in the starter's outbound result. Both
    // are read before rel_ref, because the transaction may be gone after it.
    int failed = !t->succeeded || (Starter::theStarter && Starter::theStarter->getOutboundResult() != 0);
    t->rel_ref("MpichMgr::masterSetup");
    if (failed) {
        dprintfToBuf(msg, 0x82, 19, 32, "%s: Cannot send Master listen Port to the schedd.\n", starterName);
        stepError(msg, 12);
        return 1;
    }
    dprintfx(D_ALWAYS, 0, "%s: Mpich Master Port is %d.\n", sid(), masterPort);
    // The files are removed last, so a set-up that fails on the port or on the report to the
    // schedd leaves the user's previous output in place.
    removeOldStdFiles();
    return 0;
}

void MpichMgr::removeOldStdFiles()
{
    // The old output and error files go: the tasks append to them. The
    // names are the user's, so they are removed as the user (with the
    // user's groups), never as root.
    StepVars* sv = step->stepVars();
    Credential* cred = job->credential();
    gid_t saved[NGROUPS_MAX];
    // The starter's present groups are kept for the restore at the end. A failed call yields -1,
    // and the restore is then skipped.
    int savedCount = getgroups(NGROUPS_MAX, saved);
    // The groups must be changed first, because setgroups needs the privilege that is given up
    // with the effective uid. If either call fails, no file is removed below.
    int asUser = cred->setGroups() == 0 && cred->setUserEuid() == 0;
    struct {
        const string* name;
        const char* which;
        const char* removing;
        const char* missing;
    } files[] = {{&sv->outputFile, "output", "%s: Remove the output file (%s).\n",
                  "%s: The output file (%s) does not exits.\n"},
                 {&sv->errorFile, "error", "%s: Remove the error file (%s).\n",
                  "%s: The error file (%s) does not exits.\n"}};
    for (auto& f : files) {
        if (f.name->empty() || *f.name == "/dev/null")
            continue;
        string path = *f.name;
        // A relative name is taken from the step's initial directory: out.txt with initialDir
        // /home/u becomes /home/u/out.txt. This matches initTask, which changes to that directory
        // before it opens the files.
        if (path.chars()[0] != '/') {
            path = sv->initialDir;
            path += "/";
            path += *f.name;
        }
        if (!asUser) {
            dprintfx(D_ALWAYS, 0, "%s: Cannot take the user's identity; the %s file (%s) is not removed.\n", sid(),
                     f.which, path.chars());
            continue;
        }
        dprintfx(D_ALWAYS, 0, f.removing, sid(), path.chars());
        if (unlink(path.chars()) != 0) {
            // errno is copied at once, since the logging that follows may change it. A missing
            // file is a normal case here and gets its own message.
            int e = errno;
            if (e == ENOENT)
                dprintfx(D_ALWAYS, 0, f.missing, sid(), path.chars());
            else
                dprintfx(D_ALWAYS, 0, "%s: The %s file (%s) cannot be removed, errno=%d [%s].\n", sid(), f.which,
                         path.chars(), e, strerror(e));
        }
    }
    restoreAdminIds(cred);
    uid_t euid = geteuid();
    // setgroups needs root, so a starter working under another effective uid becomes root for this
    // one call and then goes back to the uid it had.
    if (savedCount >= 0 && (euid == 0 || seteuid(0) == 0)) {
        if (setgroups(static_cast<size_t>(savedCount), saved) != 0) {
        }
        if (euid != 0 && seteuid(euid) != 0) {
        }
    }
}

void MpichMgr::setMasterHostPort(string host, int port)
{
    // A master elsewhere than the queue leads (another host or port) gets
    // a queue of its own.
    if (masterQueue && (!(masterHost == host) || masterQueue->port() != port)) {
        masterQueue->shutdown();
        masterQueue->rel_ref("MpichMgr::masterQueue");
        masterQueue = nullptr;
    }
    masterPort = port;
    masterHost = host;
    if (!masterQueue) {
        masterQueue = new MachineQueue(MachineQueue::STREAM_QUEUE, host.chars(), "", port);
        masterQueue->setQueueParameters("Master_Starter", port, KW_SOCK_STREAM);
        masterQueue->setRetryLimit(3);
        masterQueue->setBackoff(50, 500);
    }
    dprintfx(D_ALWAYS, 0, "%s: Mpich Master Host Name is %s , master_port number %d.\n", sid(), host.chars(), port);
}

// Handles one spawn request as a fixed exchange: send the ready flag, read the manager's pid (on
// the master), the command and the IO flag, send the result, then fork. The stream works on a
// duplicate, so each early return must still close fd itself. The result is 0 when an instance is
// ready and -7 when there is none.
void MpichMgr::runSlaveTask(int fd, int code)
{
    FileDesc* conn = spawnStreamConn(fd);
    if (!conn)
        return;
    KwStream s(conn, XDR_DECODE);
    if (status->isTerminated()) {
        // The manager sends its request only once it has the ready flag:
        // the refusal is its first answer, and nothing more is read.
        s.skiprecord();
        s.encode();
        int gone = -9;
        if (xdr_int(s.xdr(), &gone))
            s.endofrecord(TRUE);
        close(fd);
        return;
    }
    // A preempted step gets no answer code; closing the connection is the reply.
    if (status->stepState() == Status::PREEMPTED) {
        dprintfx(D_ALWAYS, 0, "%s state is PREEMPTED, returning\n", sid());
        close(fd);
        return;
    }
    if (code != CMD_SpawnMpichParallelTaskCmd) {
        dprintfx(D_ALWAYS, 0, "%s invalid command code is received .\n", sid());
        close(fd);
        return;
    }
    s.encode();
    // The flag also fixes what is read next: after 1 a pid comes ahead of the command, after 0 the
    // command comes straight away.
    int ready = isMaster() ? 1 : 0;
    if (!xdr_int(s.xdr(), &ready) || !s.endofrecord(TRUE)) {
        close(fd);
        return;
    }
    s.decode();
    if (isMaster()) {
        int pid = -1;
        if (!xdr_int(s.xdr(), &pid)) {
            dprintfx(D_ALWAYS, 0, "%s Cannot receive the Manager Pid .\n", sid());
            close(fd);
            return;
        }
        managerPid = pid;
    }
    string command;
    if (!s.route(command)) {
        dprintfx(D_ALWAYS, 0, "%s Cannot receive command to start parallel task.\n", sid());
        close(fd);
        return;
    }
    int ioFlag = 0;
    if (!xdr_int(s.xdr(), &ioFlag)) {
        dprintfx(D_ALWAYS, 0, "%s Cannot receive IO flag to start parallel task.\n", sid());
        close(fd);
        return;
    }
    s.skiprecord();
    int result = 0;
    TaskInstance* ti = findTaskInstance(TaskInstance::READY);
    if (!ti) {
        dprintfx(D_ALWAYS, 0, "%s Request to start all tasks failed, no tasks are in ready state.\n", sid());
        result = -7;
    }
    s.encode();
    int sent = xdr_int(s.xdr(), &result) && s.endofrecord(TRUE);
    // Nothing is forked unless the peer has been told of success; a failed send is treated like a
    // refusal, and the instance is left as it was.
    if (result != 0 || !sent) {
        close(fd);
        return;
    }
    FileDesc* io = nullptr;
    if (ioFlag != 0) {
        // With a non-zero flag the connection itself becomes the task's standard files.
        // forkSlaveTask takes over this wrapper and deletes it.
        io = new FileDesc(fd);
    } else {
        // The task opens the job's standard files itself; the master keeps
        // the manager's first such connection open until the step ends.
        noSocketIo = 1;
        if (isMaster() && managerSocket < 0)
            managerSocket = fd;
        else
            close(fd);
    }
    // noSocketIo has to be settled before the fork, so that a copy of this object in the new
    // process carries it too; initTask decides by it whether to open the files.
    TaskProcess* p = forkSlaveTask(ti, command, io);
    if (!p)
        return;
    if (isMaster())
        dprintfx(D_ALWAYS, 0, "%s Mpich  parallel manager process Id = %d.\n", sid(), managerPid);
    insertProcess(p);
    dprintfx(D_ALWAYS, 0, "%s Mpich  parallel task started, command = %s (pid=%d process count=%d).\n", sid(),
             command.chars(), static_cast<int>(p->getpid()), processes.count);
    status->mpichTaskStarted(ti);
}

void MpichMgr::initTask()
{
    JobMgr::initTask();
    if (!noSocketIo)
        return;
    StepVars* sv = step->stepVars();
    // The directory is changed before setStdio, so that relative output and error names resolve
    // against it.
    if (chdir(sv->initialDir.chars()) != 0) {
        int e = errno;
        string msg;
        dprintfToBuf(msg, 0x82, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     starterName, "initial working", sv->initialDir.chars(), localHostName().chars(),
                     static_cast<int>(geteuid()), e, strerror(e));
        startupFailure(msg, Starter::theStarter ? Starter::theStarter->childSocketPath().chars() : "");
    }
    setStdio(*sv, APPEND);
}

void MpichMgr::taskExit(StarterProcess* p)
{
    // The process leaves the list first, so that the count tested below, and again in
    // taskCompletes, covers the remaining ones. With none left, the exit timer has nothing more to
    // wait for.
    processes.delete_elem(p);
    TaskProcess* tp = dynamic_cast<TaskProcess*>(p);
    int taskId = tp && tp->taskInstance ? tp->taskInstance->taskId : -1;
    dprintfx(D_ALWAYS, 0, "%s: %s Task process (%d) exited, process_count=%d, task id=%d.\n", "MpichMgr::taskExit",
             sid(), static_cast<int>(p->getpid()), processes.count, taskId);
    if (processes.count == 0)
        exitTimer.cancel();
    status->taskCompleted(p);
    int ws = p->waitStatus();
    if (!isMaster()) {
        if (status->isTerminated()) {
            dprintfx(D_ALWAYS, 0, "%s: NOT sending completion status to master because step was terminated.\n",
                     sid());
        } else if (!masterQueue) {
            dprintfx(D_ALWAYS, 0, "%s: NOT sending completion status to master. The master machine is not set.\n",
                     sid());
        } else {
            SendTaskStatusOutboundTransaction* t =
                new SendTaskStatusOutboundTransaction(this, taskId, ws, status->softLimitFlag);
            t->get_ref("MpichMgr::taskExit");
            toMaster(this, t);
            t->rel_ref("MpichMgr::taskExit");
        }
    } else if (!status->isTerminated()) {
        dprintfx(D_ALWAYS, 0, "%s: Calling processTaskStatus() for tasks exit on Master.\n", sid());
        processTaskStatus(static_cast<unsigned int>(taskId), static_cast<unsigned int>(ws), localHostName(),
                          status->softLimitFlag);
    }
    // The process object goes after its wait status and task id have been used. taskCompletes
    // comes last because it may clean up the whole job.
    delete p;
    taskCompletes();
}

// Decides from a wait status whether a task's end is counted or ends the step. The low 7 bits are
// the signal, 0x80 marks a core dump and the next 8 bits are the exit code. So 0x0100 is exit code
// 1 with no signal and is counted like a success, 0x8b is signal 11 with a core and removes the
// step, and 9 is a plain kill and removes it too.
void MpichMgr::processTaskStatus(unsigned int taskId, unsigned int ws, string host, int limitFlag)
{
    int id = static_cast<int>(taskId);
    int sig = static_cast<int>(ws & 0x7f);
    dprintfx(D_ALWAYS, 0, "%s: %s Task (%d) exited on (%s), termsig = %d, coredump = %d, retcode = %d\n",
             "MpichMgr::processTaskStatus", sid(), id, host.chars(), sig, static_cast<int>(ws & 0x80),
             static_cast<int>((ws >> 8) & 0xff));
    string msg;
    int counted = 0;
    if (sig == SIGXCPU) {
        dprintfx(D_ALWAYS, 0, "%s: The Task, %d, Limit exceeded.\n", sid(), id);
        // A CPU limit signal removes the step when the reporting starter had its soft limit flag
        // set; without the flag it counts as an ordinary end.
        if (limitFlag) {
            dprintfToBuf(msg, 0x82, 19, 62, "%s: The Task, %d, on node (%s) is terminated due to Limits exceeded.\n",
                         starterName, id, host.chars());
            removeStep(msg);
        } else {
            counted = 1;
        }
    } else if (sig == SIGXFSZ) {
        dprintfx(D_ALWAYS, 0, "%s: The Task, %d, Size Limit exceeded.\n", sid(), id);
        counted = 1;
    } else if (sig == 0) {
        dprintfx(D_ALWAYS, 0, "%s: The Task, %d, completed normally.\n", sid(), id);
        counted = 1;
    } else if (ws & 0x80) {
        dprintfToBuf(msg, 0x82, 19, 64, "%s: The Task, %d,  on node (%s) core dumped.\n", starterName, id,
                     host.chars());
        removeStep(msg);
    } else {
        dprintfToBuf(msg, 0x82, 19, 63, "%s: The Task, %d,  on node (%s) is terminated with a signal %d.\n",
                     starterName, id, host.chars(), sig);
        removeStep(msg);
    }
    if (!counted)
        return;
    // A process without a task instance arrives with id -1. It fails this range check and stores
    // no status, but it still counts as an end.
    if (id >= 0 && static_cast<size_t>(id) < taskExitStatus.size())
        taskExitStatus[static_cast<size_t>(id)] = ws;
    ++endedTaskCount;
    // Only the other machines' tasks end through spawn connections: the
    // process manager's part on this machine runs inside the master task.
    int expected = 0;
    string self = localHostName();
    UiList<TaskInstance>::cursor_t ic = nullptr;
    TaskInstance* first = masterTask ? masterTask->instances.next(ic) : nullptr;
    // Host names are compared as plain text below, so the machine name recorded in the master's
    // instance is preferred to the starter's own host name.
    if (first && !first->machineName.empty())
        self = first->machineName;
    for (int i = 0; i < hostList.size(); ++i)
        if (!(hostList[i] == self))
            ++expected;
    // With hosts a, a, b, c and the master on a, two endings are awaited. With a, a, a the loop
    // finds none, so the full count of three is used; a zero would have let the first ending
    // complete the step.
    if (expected == 0)
        expected = totalTaskCount;
    if (endedTaskCount >= expected)
        completeMpichStep();
}

void MpichMgr::completeMpichStep()
{
    dprintfx(D_ALWAYS, 0, "%s: All the tasks of the step have ended.\n", sid());
    if (managerSocket > 0)
        close(managerSocket);
    managerSocket = -1;
    if (noSocketIo && managerPid > 0) {
        // The manager's pid came over the spawn connection: it is
        // signalled only while it runs below the master task, so a pid
        // named by mistake or malice, or taken by another process since,
        // is left alone.
        StarterProcess* master = nullptr;
        UiList<StarterProcess>::cursor_t cur = nullptr;
        for (StarterProcess* p = processes.next(cur); p && !master; p = processes.next(cur))
            if (p->kind == StarterProcess::MASTER_TASK)
                master = p;
        // Root's identity covers both signals. SIGCONT goes first because a stopped process does
        // not act on SIGTERM until it is continued.
        NetProcess::setEuid(0);
        if (master == nullptr || master->killDescendant(managerPid, SIGCONT, 1) != 0 ||
            master->killDescendant(managerPid, SIGTERM, 1) != 0)
            dprintfx(D_ALWAYS, 0, "%s: The parallel manager process %d is not below the master task; not signalled.\n",
                     sid(), managerPid);
        NetProcess::unsetEuid();
    }
    noSocketIo = 0;
    endedTaskCount = 0;
    // Tells masterTaskExit that a death by signal from now on follows from this stop and is no
    // failure of the step.
    managerStopped = 1;
}

void MpichMgr::removeStep(string message)
{
    // One request per manager is enough: several tasks often die together, and later messages are
    // logged without another transaction.
    if (terminateSent) {
        dprintfx(D_ALWAYS, 0, "%s: The step is already being removed: %s", sid(), message.chars());
        return;
    }
    terminateSent = 1;
    MpichTerminateStepOutboundTransaction* t = new MpichTerminateStepOutboundTransaction(step->id(), message);
    t->get_ref("MpichMgr::removeStep");
    toSchedd(this, t);
    t->rel_ref("MpichMgr::removeStep");
}

void MpichMgr::masterTaskExit(StarterProcess* p)
{
    processes.delete_elem(p);
    dprintfx(D_ALWAYS, 0, "%s Task process (%d) exited, process_count=%d.\n", sid(), static_cast<int>(p->getpid()),
             processes.count);
    if (processes.count == 0)
        exitTimer.cancel();
    {
        // The step's end and the task's exit status as one change of the
        // status file.
        StatusFile::Batch end(statusFile);
        status->masterTaskCompleted(p);
        int ws = p->waitStatus();
        // After the manager has been stopped, a signal death is recorded as 0: status 15 (SIGTERM)
        // becomes 0, while exit code 2 (0x0200) has no signal bits and is kept.
        if ((ws & 0x7f) != 0 && managerStopped)
            ws = 0;
        env.setMasterExitStatus(ws, statusFile);
    }
    delete p;
    taskCompletes();
}

void MpichMgr::cleanupJob()
{
    string path = machineFileName();
    dprintfx(D_ALWAYS, 0, "%s: Removing machine file file: %s\n", "MpichMgr::cleanupJob", path.chars());
    // Root's, in root's execute directory.
    NetProcess::setEuid(0);
    // The result is ignored. ParallelMgr::cleanupJob removes the same path again, and finding
    // nothing there does no harm.
    unlink(path.chars());
    NetProcess::unsetEuid();
    ParallelMgr::cleanupJob();
}

void MpichMgr::sendStartupMail()
{
    startupMail("MPICH Parallel");
}
