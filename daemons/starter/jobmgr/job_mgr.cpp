/*
 * Drives one job step inside its starter, from the set-up programs through the master task to the
 * epilogs. A phase that needs a program starts a child, puts it on the process list and returns;
 * the matching exit method takes the child off the list and opens the next phase. runJob leads
 * through runProlog, continueSetup, runUeProlog and runCheckPriv to runMaster, and a task's end
 * leads by default to cleanupJob, runUeEpilog, runEpilog and stepComplete. Failures join that same
 * ending through stepError. The init methods are the child's side of these starts.
 */
#include "jobmgr/job_mgr.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "foundation/log/kw_printer.h"
#include "foundation/wire/file_desc.h"
#include "jobmgr/step_instances.h"
#include "kwapi/ckpt/ckpt_restart.h"
#include "kwapi/ckpt/quillon.h"
#include "kwapi/config/config_store.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/mail/mailer.h"
#include "records/machine/cluster_info.h"
#include "kwapi/net/kw_single_net_process.h"
#include "kwapi/process/kw_access.h"
#include "kwapi/process/kw_rlimit.h"
#include "kwapi/process/proc_stat.h"
#include "kwapi/process/process_tracker.h"
#include "kwapi/status/status_file.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_glue.h"
#include "process/prolog_process.h"
#include "process/starter_process.h"
#include "process/task_process.h"
#include "process/tavr_helper_process.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/kw_cpu_set.h"
#include "records/job/node.h"
#include "records/job/rset_req.h"
#include "records/command/cmd_parms.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "starter/starter.h"
#include "status/status_mgr.h"
#include "trans/starter_outbound_transaction.h"

namespace {

const char* sid()
{
    return Starter::step_id.chars();
}

std::string cfgString(const char* key)
{
    return ConfigStore::instance().get_string(key);
}

// The directory of the configured starter program (where kwcheckpriv is).
string programDirectory()
{
    // The configured STARTER path comes first and the running program's own path is the fallback.
    // A path such as "/opt/sched/bin/starter" gives "/opt/sched/bin"; a bare "starter" gives ".".
    // For "/starter" the result is empty, which still works in helperPath because that adds the
    // slash itself.
    std::string path = cfgString("STARTER");
    if (path.empty() && Starter::theStarter)
        path = Starter::theStarter->programPath().chars();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return string(".");
    return string(path.substr(0, slash).c_str());
}

// A child ends here and nowhere else.
[[noreturn]] void childExit(int code)
{
    // _exit runs no exit handlers and flushes no stdio buffers, so what the child inherited from
    // the starter at the fork is not written or torn down a second time. The code is cut to one
    // byte: -1 reaches the parent as 255.
    _exit(code & 0xff);
}

}  // namespace

// ---------------------------------------------------------------------

void JobMgrTimer::enable(int ms)
{
    // Arming replaces a pending timer, so at most one is registered for an object. Without the
    // cancel the earlier timer would stay registered under an id nobody holds any more, and would
    // still fire.
    cancel();
    id = SingleThread::instance().add_timer(ms, fired, this);
}

void JobMgrTimer::cancel()
{
    if (id)
        SingleThread::instance().cancel_timer(id);
    // An id of 0 means not armed. It is cleared here so that a second cancel, or the one in
    // enable, does not hand an old id back to the event loop.
    id = 0;
}

int JobMgrTimer::armed() const
{
    return id && SingleThread::instance().timer_armed(id);
}

void JobMgrTimer::fired(void* self)
{
    JobMgrTimer* t = static_cast<JobMgrTimer*>(self);
    // The id is cleared before the action runs, because the action may arm this same timer again:
    // killStep does so through terminateStep. Clearing it afterwards would wipe out the new
    // timer's id, and that timer could no longer be cancelled.
    t->id = 0;
    t->post_ready();
}

void JobMgrTimer::post_ready()
{
    // A timer made without a function, as ckptTimer is here, does nothing when it expires.
    // programTimer carries programTimerFired, and the exit timer has its own post_ready below.
    if (fire)
        fire(manager);
}

void ExitTimerEvent::post_ready()
{
    // The exit timer is armed when processes are told to end and cancelled once the list is empty,
    // so reaching this point means that some process outlived its signal.
    manager->killStep();
}

// ---------------------------------------------------------------------

int JobMgr::exitTimerMs = 120000;
// Bounds the hold in tasksEndedOnTheirOwn: the number of one-millisecond waits for the stopped
// tasks to settle, so about one second. The event loop stands still for that time.
int JobMgr::holdMs = 1000;

JobMgr::JobMgr(Job* j)
    : job(j), fullJob(nullptr), step(nullptr), status(nullptr), statusFile(nullptr), masterTask(nullptr),
      taskTree(nullptr), taskTreePath(nullptr), hostList(10, 10), exitTimer(this), ckptTimer(this),
      starterName(Starter::programName()), uePrologProcess(nullptr), quillon(nullptr),
      programTimer(this, programTimerFired), taskIndex(0, 10)
{
    // The manager holds a reference on the job for its whole life, and the destructor gives it
    // back. With a null job the step and the master task stay null and the status file takes the
    // id "unknown".
    if (job)
        job->get_ref("JobMgr");
    UiLink<JobStep>* cur = nullptr;
    step = job ? job->getFirstJobStep(cur) : nullptr;
    statusFile = new StatusFile(step ? step->id() : string("unknown"));
    // The execution daemon normally made the file already; a step whose
    // file is missing gets a new one, so that what must survive a lost
    // starter is recorded.
    if (statusFile->create() == StatusFile::FAILED)
        dprintfx(D_ALWAYS, 0, "%s Cannot create the status file %s: %s\n", Starter::step_id.chars(),
                 statusFile->fileName().chars(), statusFile->failure().chars());
    // The status manager is given the step and the status file, so both must exist by now. Both
    // objects belong to this manager; the destructor deletes the status manager before the file it
    // was given.
    status = new StatusMgr(step, statusFile, this);
    masterTask = step ? step->masterTask() : nullptr;
    prologProgram = cfgString("JOB_PROLOG").c_str();
    epilogProgram = cfgString("JOB_EPILOG").c_str();
    uePrologProgram = cfgString("JOB_USER_PROLOG").c_str();
    ueEpilogProgram = cfgString("JOB_USER_EPILOG").c_str();
    env.initEnv(step);
}

JobMgr::~JobMgr()
{
    // The batch was built on statusFile, so it is closed and deleted while that file still exists.
    // The timers are cancelled next because each carries a pointer to this manager and would
    // otherwise call into a destroyed object.
    endSetupBatch();
    exitTimer.cancel();
    ckptTimer.cancel();
    programTimer.cancel();
    delete status;
    delete statusFile;
    delete uePrologProcess;
    delete quillon;
    // A parallel step's master holds the whole job fetched from the job
    // queue daemon apart from its own.
    if (fullJob && fullJob != job)
        fullJob->rel_ref("ParallelMgr::fullJob");
    if (job)
        job->rel_ref("JobMgr");
}

// New processes go to the front of the list. The exit methods of the set-up programs and epilogs
// rely on it: they take the first entry with takeFirstProcess and regard it as the program that
// has just ended.
void JobMgr::insertProcess(StarterProcess* p)
{
    processes.insert_first(p);
}

StarterProcess* JobMgr::takeFirstProcess()
{
    return processes.delete_first();
}

string JobMgr::taskProgram()
{
    if (masterTask && masterTask->taskVars())
        return masterTask->taskVars()->exec;
    return string();
}

// ---- the default operations ----

void JobMgr::initiateExecOrder() {}
void JobMgr::sendStartupMail() {}
void JobMgr::readPipeFromTask(TaskProcess* p) { (void)p; }
int JobMgr::hardLimitSignal() { return SIGKILL; }
void JobMgr::updateTaskPids(int* pids, int count) { (void)pids; (void)count; }
void JobMgr::processTaskStatus(unsigned int, unsigned int, string, int) {}
void JobMgr::removeStep(string) {}
void JobMgr::setMasterHostPort(string, int) {}
// The checkpoint order has no effect in this class. flushOrder hands its request over through this
// call, so the checkpoint it asks for depends on a manager that overrides it.
void JobMgr::ckptOrder(CkptParms* parms) { (void)parms; }
void JobMgr::softCkptLimitExceeded() {}
void JobMgr::setCkptVars() {}
// A null record is a valid answer: restartFromCkpt passes it on with length 0. A non-null one is a
// new[] array that restartFromCkpt deletes.
char* JobMgr::setRestartData() { return nullptr; }
// The default for a step whose end follows directly from a task's end. taskExit and masterTaskExit
// call it as their last act, after the process has been deleted.
void JobMgr::taskCompletes() { cleanupJob(); }

// By default the full job is the manager's own job, taken without a further reference. The
// destructor compares the two pointers for that reason, and releases fullJob only when it is
// another object. An answer of 1 would make runJob stop.
int JobMgr::getFullJob()
{
    fullJob = job;
    return 0;
}

// The descriptor passes to this method, so even a manager that runs no slave tasks has to close
// it. A negative one stands for no connection.
void JobMgr::runSlaveTask(int fd, int code)
{
    (void)code;
    if (fd >= 0)
        close(fd);
}

// 0 lets the step go on. Any other answer makes runJob end the step with the text left in msg.
int JobMgr::restricted_login(string& msg)
{
    (void)msg;
    return 0;
}

int JobMgr::initSPAcct() { return NetProcess::setEuid(0); }

// ---- task index and host list ----

void JobMgr::buildTaskList()
{
    // Rebuilds the index from the step's task instances, one entry for each task id, ordered by
    // id. When an id occurs twice the first instance met is kept. The scan for duplicates is
    // linear, so the whole build is quadratic in the number of tasks.
    taskIndex.clear();
    eachTaskInstance(step, [this](TaskInstance* ti) {
        int dup = 0;
        for (int i = 0; i < taskIndex.size(); ++i)
            if (taskIndex[i]->taskId == ti->taskId)
                dup = 1;
        if (!dup)
            taskIndex.insert(ti);
    });
    // Taking slot 0 of an empty index would add a null entry.
    if (taskIndex.size() > 1)
        std::stable_sort(&taskIndex[0], &taskIndex[0] + taskIndex.size(), [](TaskInstance* a, TaskInstance* b) {
            // task_id_compare takes an instance and a key, not two instances, so the second one's
            // id is copied into a local for it. Ids 3 and 7 compare as -1, which puts 3 first.
            int key = b->taskId;
            return task_id_compare(a, &key) < 0;
        });
}

// Orders an instance against a wanted id: -1 when its id is smaller, 0 when equal, 1 when larger.
// The key must point to an int, and neither pointer may be null.
int task_id_compare(void* instance, void* key)
{
    int id = static_cast<TaskInstance*>(instance)->taskId;
    int wanted = *static_cast<int*>(key);
    return id == wanted ? 0 : id < wanted ? -1 : 1;
}

void JobMgr::buildHostList()
{
    // The hosts follow the order of taskIndex, so buildTaskList must have run first. An instance
    // with a negative id adds its host only when it is the sole entry. An instance without a
    // machine name stands for this machine and gets the starter's host name.
    for (int i = 0; i < taskIndex.size(); ++i) {
        TaskInstance* ti = taskIndex[i];
        if (ti->taskId >= 0 || taskIndex.size() == 1)
            hostList.insert(ti->machineName.empty() && Starter::theStarter ? Starter::theStarter->hostName()
                                                                            : ti->machineName);
    }
}

// Host names match when they are equal or when the parts before the first dot are equal, so "n1"
// matches "n1.east", and "n1.east" also matches "n1.west". An empty name matches nothing, not even
// another empty one.
int JobMgr::sameHost(const string& a, const string& b)
{
    if (a.empty() || b.empty())
        return 0;
    std::string x = a.chars(), y = b.chars();
    if (x == y)
        return 1;
    return x.substr(0, x.find('.')) == y.substr(0, y.find('.'));
}

// When either name is missing the instance counts as being here. A step that names no machines
// therefore still finds its tasks in the findTaskInstance methods.
int JobMgr::onThisMachine(const TaskInstance* ti)
{
    if (ti->machineName.empty() || !Starter::theStarter || Starter::theStarter->hostName().empty())
        return 1;
    return sameHost(ti->machineName, Starter::theStarter->hostName());
}

int JobMgr::isStepMachine(const string& host)
{
    for (int i = 0; i < hostList.size(); ++i)
        if (sameHost(hostList[i], host))
            return 1;
    return 0;
}

// Gives the first instance with this id that belongs to this machine. An instance of the same id
// on another machine is passed over.
TaskInstance* JobMgr::findTaskInstance(int taskId)
{
    return firstTaskInstance(step, [taskId](TaskInstance* ti) { return ti->taskId == taskId && onThisMachine(ti); });
}

TaskInstance* JobMgr::findTaskInstance(TaskInstance::state_code state)
{
    return firstTaskInstance(step, [state](TaskInstance* ti) { return ti->state == state && onThisMachine(ti); });
}

void JobMgr::setupTaskProcessAttrs()
{
    dprintfx(D_FULLDEBUG, 0, "inside setup task process attrs.\n");
    string names;
    // Only the instances of this machine get a set. Each setupRSet call receives the same string,
    // which is then recorded as the list that cleanupTaskProcessAttrs frees.
    eachTaskInstance(step, [&names](TaskInstance* ti) {
        if (onThisMachine(ti))
            ti->setupRSet(names);
    });
    // Under RSET_USER_DEFINED the sets are the user's business: made, but
    // not recorded, so the end frees none.
    if (rset_support_of(ConfigStore::instance().get_string("RSET_SUPPORT")) != RSET_USER_DEFINED)
        status->rsetAllocated(names);
}

void JobMgr::cleanupTaskProcessAttrs()
{
    // rsetFlag says whether sets are on record. With none recorded, as under RSET_USER_DEFINED,
    // there is nothing to free. rsetFreed at the end takes the record back after the names have
    // been worked through.
    if (!status->rsetFlag)
        return;
    std::string names = status->rsetList().chars();
    char* save = nullptr;
    // The recorded names are separated by blanks. strtok_r writes into the text it splits, so it
    // works on the local copy and leaves the status manager's list as it is.
    for (char* name = strtok_r(&names[0], " ", &save); name != nullptr; name = strtok_r(nullptr, " ", &save))
        if (KwCpuSet::freeCpuSet(string(name)) == 0)
            dprintfx(D_FULLDEBUG, 0, "CPU set %s freed.\n", name);
    status->rsetFreed();
}

// ---- the set-up ----

int JobMgr::runJob()
{
    // Start of a normal run; jobRecovery is the other way in. The answer 1 says that the set-up
    // has failed, 0 that it goes on, perhaps in a child whose exit method continues it. Where this
    // method calls stepError, the ending of the step has been set off before it returns.
    status->stepInitialization();
    Credential* cred = job ? job->credential() : nullptr;
    string msg;
    // A missing credential is treated like root's: the step is refused. This is checked before any
    // program is started for the step, and the message then shows uid and gid 0.
    if (!cred || cred->isPrivileged()) {
        dprintfToBuf(msg, 0x82, 19, 17, "%s: Cannot run a job for root, uid=%d, gid=%d.\n", starterName,
                     cred ? static_cast<int>(cred->uid) : 0, cred ? static_cast<int>(cred->gid) : 0);
        stepError(msg, 12);
        return 1;
    }
    if (restricted_login(msg) != 0) {
        stepError(msg, 12);
        return 1;
    }
    if (getFullJob() == 1)
        return 1;
    env.setStepType(jobType());
    // The environment's records and the owed epilog's mark go into the
    // status file as one change (setupBatch): before a prolog program, or
    // without one with the STARTING state. A rejection meanwhile writes it
    // with its report.
    endSetupBatch();
    // From here until endSetupBatch the status file's changes are held together. Anything that
    // must be on disk before a program starts needs an endSetupBatch call ahead of the start, as
    // runProlog and runUeProlog have.
    setupBatch = new StatusFile::Batch(statusFile);
    if (env.initPrologEnv(step, statusFile, msg) == 1) {
        stepError(msg, 12);
        return 1;
    }
    env.initTaskEnv(step);
    // buildHostList reads taskIndex and initResourceList takes the host list, so these calls must
    // keep their order. Without a master task on this machine none of them is run.
    if (masterTask) {
        buildTaskList();
        buildHostList();
        // A machine file that cannot be written has rejected the step.
        if (status->isTerminated())
            return 1;
        env.initResourceList(step, hostList, statusFile);
    }
    return runProlog() == 1 ? 1 : 0;
}

int JobMgr::endSetupBatch()
{
    // The member is cleared before the batch is closed, so a call made while closing finds no
    // batch and does not close it twice. The method can be called at any stage; without an open
    // batch it answers OK.
    StatusFile::Batch* b = setupBatch;
    setupBatch = nullptr;
    int rc = b ? b->close() : StatusFile::OK;
    delete b;
    return rc;
}

int JobMgr::continueSetup()
{
    // The second half of the set-up, entered when no prolog program is configured or once the
    // prolog has ended well. It moves to the execute directory, verifies uid and gid, fetches
    // credentials, stages the executable, opens the socket the children report to and sets up the
    // CPU sets, and then hands over to runUeProlog.
    std::string execDir = cfgString("EXECUTE");
    setCkptVars();
    Credential* cred = job->credential();
    string msg;
    string host = Starter::theStarter ? Starter::theStarter->hostName() : string();
    if (chdir(execDir.c_str()) != 0) {
        int e = errno;
        dprintfToBuf(msg, 0x82, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     starterName, "execute", execDir.c_str(), host.chars(), static_cast<int>(geteuid()), e,
                     strerror(e));
        stepError(msg, 12);
        return 1;
    }
    int rc = cred->verifyUid();
    if (rc != 0) {
        string detail;
        cred->errorMsg(rc, starterName, detail);
        dprintfToBuf(msg, 0x82, 19, 20, "%s: Uid cannot be verified on %s.\n", starterName, host.chars());
        msg += detail;
        stepError(msg, 12);
        return 1;
    }
    rc = cred->verifyGid();
    if (rc != 0) {
        string detail;
        cred->errorMsg(rc, starterName, detail);
        dprintfToBuf(msg, 0x82, 19, 21, "%s: Gid cannot be verified on %s.\n", starterName, host.chars());
        msg += detail;
        stepError(msg, 12);
        return 1;
    }
    if (cred->flags & (Credential::NEEDS_CREDENTIALS_1 | Credential::NEEDS_CREDENTIALS_4 |
                       Credential::NEEDS_CREDENTIALS_1000)) {
        getCredentials(nullptr);
        // getCredentials returns nothing: its outcome is read from the starter's outbound result,
        // where 1 means failure. The value must be read before another transaction resets it.
        if (Starter::theStarter && Starter::theStarter->getOutboundResult() == 1) {
            dprintfToBuf(msg, 0x82, 19, 22, "%s: Cannot get user credentials from Schedd.\n", starterName);
            stepError(msg, 12);
            return 1;
        }
    }
    // masterSetup reports its own failures through stepError, so the 1 is only passed on here. A
    // second stepError would start the step's ending again.
    if (masterTask && masterSetup(nullptr) == 1)
        return 1;
    // The socket has to exist before task processes start, because a child that fails in its own
    // set-up reports through this path (childFail).
    if (Starter::theStarter && Starter::theStarter->childListenSocket(step, msg) == 1) {
        stepError(msg, 12);
        return 1;
    }
    setupTaskProcessAttrs();
    return runUeProlog() == 1 ? 1 : 0;
}

void JobMgr::getCredentials(KwMachine* schedd)
{
    (void)schedd;
    Starter* st = Starter::theStarter;
    if (!st)
        return;
    // The result is shared by the starter's outbound transactions. Resetting it first keeps an
    // earlier failure from being read as the outcome of this request.
    st->setOutboundResult(0);
    GetCredentialsOutboundTransaction* t = new GetCredentialsOutboundTransaction(this, job->credential(), step->id());
    st->enqueueToSchedd(t, job->scheddHost().chars());
}

// The executable's fetch (59) from the job queue daemon of the job.
int JobMgr::fetchFromSchedd(JobMgr* m, const string& target, string& msg)
{
    // Gives the outbound result, where 1 is failure; without a starter there is nobody to send
    // through, so it fails at once. The transaction gets the address of msg, so the text must live
    // until the outcome has been read. The file's owner and group are those of the job's user.
    Starter* st = Starter::theStarter;
    if (!st)
        return 1;
    Credential* cred = m->job->credential();
    st->setOutboundResult(0);
    GetExecutableOutboundTransaction* t = new GetExecutableOutboundTransaction(m, m->step, m->runDir, target, &msg);
    t->owner = cred->uid;
    t->group = cred->gid;
    st->enqueueToSchedd(t, m->job->scheddHost().chars());
    return st->getOutboundResult();
}

// masterSetup fetches through this pointer and not by a direct call, so another function of the
// same form can take the place of fetchFromSchedd. Such a function answers 1 for failure and may
// leave a text in msg.
JobMgr::ExecutableFetch JobMgr::fetchExecutable = JobMgr::fetchFromSchedd;

string JobMgr::helperPath(const char* name)
{
    string path = programDirectory();
    path += "/";
    path += name;
    return path;
}

namespace {

// A path as one word of the shell's command text: as it stands when it
// holds only characters the shell takes literally, else single-quoted.
std::string shellWord(const std::string& s)
{
    // An empty text is quoted too, since unquoted it would vanish from the command. Inside single
    // quotes the quote itself is the one character that needs care: each closes the word, adds an
    // escaped quote and opens it again, so it's becomes 'it'\''s'.
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+-,:=@") ==
                          std::string::npos)
        return s;
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

int JobMgr::replikonProcessingNeeded()
{
    return Quillon::ReplikonProcessingNeeded(step);
}

namespace {

// 0 when the two files hold the same bytes, 1 when they differ or one of
// them cannot be read; neither is followed when it is a link.
int file_compare(const char* a, const char* b)
{
    int fa = open(a, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int fb = open(b, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int same = fa >= 0 && fb >= 0;
    char ba[65536], bb[65536];
    while (same) {
        ssize_t na = read(fa, ba, sizeof ba);
        // The second file is asked for exactly as many bytes as the first gave. At the first
        // file's end one more byte is requested: if the second still has data, nb is 1 against an
        // na of 0, and the files count as different. Without that probe a longer second file with
        // the same beginning would pass as equal.
        ssize_t nb = na > 0 ? read(fb, bb, static_cast<size_t>(na)) : read(fb, bb, 1);
        if (na < 0 || nb < 0 || na != nb) {
            same = 0;
            break;
        }
        if (na == 0)
            break;
        // A short read of the second file is read up to the same length.
        if (memcmp(ba, bb, static_cast<size_t>(na)) != 0)
            same = 0;
    }
    if (fa >= 0)
        close(fa);
    if (fb >= 0)
        close(fb);
    return same ? 0 : 1;
}

}  // namespace

int JobMgr::writeJobInfoFile(string& msg)
{
    string path = Starter::theStarter ? Starter::theStarter->coreDirectory() : string();
    path += "/kwjob.";
    path += step->id();
    Credential* cred = job->credential();
    int rc = 0;
    // The file is written with the user's identity, so the user's own rights decide whether it can
    // be made. Both outcomes run on to restoreAdminIds below; an early return here would leave the
    // starter acting as the user.
    if (cred->setUserEuid() != 0) {
        dprintfToBuf(msg, 0x82, 1, 11, "%1$s: 2512-016 Unable to write file %2$s.\n", starterName, path.chars());
        rc = 1;
    } else {
        try {
            (fullJob ? fullJob : job)->writeJobToFile(path);
        } catch (KwError* e) {
            // The writer throws a pointer, which this handler owns and deletes. A null pointer
            // carries no text, so a general message is made for it.
            if (e) {
                msg = e->text();
                e->explain(D_ALWAYS);
                delete e;
            } else {
                dprintfToBuf(msg, 0x82, 1, 11, "%1$s: 2512-016 Unable to write file %2$s.\n", starterName,
                             path.chars());
            }
            rc = 1;
        }
    }
    restoreAdminIds(cred);
    // The variable is added only after the file has been written, so a task that sees
    // VORAX_JOBINFO_FILE finds a complete file behind it.
    if (rc == 0) {
        string entry("VORAX_JOBINFO_FILE=");
        entry += path;
        env.addUserVar(&entry);
    }
    return rc;
}

// Brings the starter back from the user's identity, and is called after a failed switch as well.
// With a non-zero administrator uid the group is set first: once seteuid has given up root, the
// group could no longer be changed.
void JobMgr::restoreAdminIds(Credential* cred)
{
    cred->unsetUserEuid();
    if (Starter::theStarter && Starter::theStarter->adminUid() != 0) {
        if (setegid(Starter::theStarter->adminGid()) != 0 || seteuid(Starter::theStarter->adminUid()) != 0) {
        }
    }
}

int JobMgr::makeCkptSubdir(string& msg)
{
    string dir = ckptBaseName(*step->stepVars());
    string host = Starter::theStarter ? Starter::theStarter->hostName() : string();
    Credential* cred = job->credential();
    int rc = 0;
    // The directory is the user's: it is made as the user.
    if (cred->setUserEuid() != 0) {
        dprintfToBuf(msg, 0x82, 19, 46, "%s: Unable to set uid for user on %s.\n", starterName, host.chars());
        restoreAdminIds(cred);
        return 1;
    }
    if (mkdir(dir.chars(), 0755) != 0) {
        int e = errno;
        struct stat st;
        // A directory that is already there is accepted, so a step that runs again can use it. The
        // order of the tests matters: st is filled only when mkdir failed with EEXIST, and the
        // second test reads it only in that case. A plain file of that name is reported as a
        // failure to create the directory.
        if (e == EEXIST && stat(dir.chars(), &st) != 0) {
            dprintfToBuf(msg, 0x82, 1, 22, "%1$s: 2512-030 Cannot stat file %2$s.\n", starterName, dir.chars());
            rc = 1;
        } else if (e != EEXIST || !S_ISDIR(st.st_mode)) {
            dprintfToBuf(msg, 0x82, 1, 4, "%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                         starterName, "ckpt_subdir", dir.chars(), host.chars(), static_cast<int>(geteuid()), e,
                         strerror(e));
            rc = 1;
        }
    }
    restoreAdminIds(cred);
    return rc;
}

int JobMgr::masterSetup(KwMachine* schedd)
{
    (void)schedd;
    StepVars* sv = step->stepVars();
    Credential* cred = job->credential();
    string msg;
    string host = Starter::theStarter ? Starter::theStarter->hostName() : string();
    int replikon = (sv->flags & StepVars::REPLIKON) != 0 || replikonProcessingNeeded();

    // The job information file of a parallel step of the checkpoint library.
    if (tavrCkptNeeded() && writeJobInfoFile(msg) != 0) {
        stepError(msg, 12);
        return 1;
    }
    // A restarted step reads an existing checkpoint directory, so the directory is made only for a
    // fresh start.
    if (replikon && !(sv->flags & StepVars::RESTART_FROM_CKPT) && makeCkptSubdir(msg) != 0) {
        stepError(msg, 12);
        return 1;
    }

    // The run directory.
    int mayCreate = 0;
    int ownDirectory = 0;   // the staging directory the job names: the user's own
    // Chooses where the executable is staged. A step without checkpoints gets a directory of its
    // own below EXECUTE, for example "/exec/host.5.0" for the step "host.5.0". A checkpointable
    // one uses the configured directory plus its id, or the very directory the job names.
    // mayCreate marks the two forms the starter may make itself.
    if (sv->checkpoint == StepVars::CHECKPOINT_NO) {
        runDir = cfgString("EXECUTE").c_str();
        runDir += "/";
        runDir += step->id();
        mayCreate = 1;
    } else if (sv->ckptExecDirSrc == StepVars::FROM_CONFIG) {
        runDir = sv->ckptExecuteDir;
        runDir += "/";
        runDir += step->id();
        mayCreate = 1;
    } else if (sv->ckptExecDirSrc == StepVars::FROM_JOB) {
        runDir = sv->ckptExecuteDir;
        ownDirectory = 1;
    } else if (sv->ckptExecDirSrc == 0) {
        dprintfx(D_STARTD, 0, "%s The executable is not staged for this step.\n", sid());
        // Nothing is staged, so execPath stays unset. runMaster has the matching case and builds
        // the program's path from the task's own execPath and execBase.
        return 0;
    }
    if (mayCreate)
        dprintfx(D_ALWAYS, 0, "%s run_dir = %s\n", sid(), runDir.chars());
    string name = taskProgram();
    const char* base = strrchr(name.chars(), '/');
    string baseName = base ? base + 1 : name.chars();
    execPath = runDir;
    execPath += "/";
    execPath += baseName;
    string savedPath = execPath;
    // The transfer target is named relative to the run directory, which
    // the starter is in when it receives the file.
    string target = baseName;
    int existed = 0;

    // From here to unsetEuid the starter acts as root. Failures therefore set fail and run on to
    // the end, where the identity is given back and the error is reported; a return in between
    // would leave root in force.
    NetProcess::setEuid(0);
    int fail = 0;
    // An executable left where a staged one goes (checkpointable steps).
    struct stat st;
    // lstat is used so that a link standing under the executable's name counts as present itself,
    // whatever it points to.
    if (sv->checkpoint != StepVars::CHECKPOINT_NO && lstat(execPath.chars(), &st) == 0) {
        if (!replikon) {
            dprintfToBuf(msg, 0x82, 19, 54,
                         "%1$s: 2512-939 The staged executable %2$s already exists on %3$s for the checkpointable job "
                         "step %4$s.\n",
                         starterName, execPath.chars(), host.chars(), step->id().chars());
            fail = 1;
        } else if (st.st_uid != cred->uid) {
            dprintfToBuf(msg, 0x82, 19, 56,
                         "%1$s: 2512-941 The executable %2$s that already exists on %3$s is owned by user with uid = "
                         "%4$d.  This uid is different than %5$d, the uid of the owner of the job step.\n",
                         starterName, execPath.chars(), host.chars(), static_cast<int>(st.st_uid),
                         static_cast<int>(cred->uid));
            fail = 1;
        } else {
            // With an executable of the user's own already in place, the new copy is received
            // beside it as "name.tmp". The two are compared after the fetch, and the one in place
            // stays.
            target += ".tmp";
            existed = 1;
        }
    }
    if (!fail && lstat(runDir.chars(), &st) == 0 && S_ISDIR(st.st_mode)) {
        dprintfx(D_ALWAYS, 0, "%s The execute directory %s\n\talready exists from a previous run.\n", sid(),
                 runDir.chars());
        dprintfx(D_ALWAYS, 0, "\tReusing the directory\n");
        // A directory the starter makes is root's or the user's; anyone
        // else's is not taken over.
        if (mayCreate && st.st_uid != 0 && st.st_uid != cred->uid) {
            dprintfToBuf(msg, 0x82, 1, 4, "%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                         starterName, "run", runDir.chars(), host.chars(), static_cast<int>(geteuid()), EEXIST,
                         strerror(EEXIST));
            fail = 1;
        }
    } else if (!fail && mayCreate && mkdir(runDir.chars(), 0700) != 0) {
        int e = errno;
        dprintfToBuf(msg, 0x82, 1, 4, "%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     starterName, "run", runDir.chars(), host.chars(), static_cast<int>(geteuid()), e, strerror(e));
        fail = 1;
    }
    // The directory is opened once without following a link, and its owner and mode are changed
    // through the descriptor. Both changes thus hit the object that was opened, even if the name
    // is given to something else meanwhile. A reused directory passes through here as well and
    // gets the user and mode 0700 again.
    if (!fail && mayCreate) {
        // Made by root, owner only, then given to the user.
        int dfd = open(runDir.chars(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dfd < 0 || fchown(dfd, cred->uid, cred->gid) != 0 || fchmod(dfd, 0700) != 0) {
            int e = errno;
            dprintfToBuf(msg, 0x82, 1, 4, "%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                         starterName, "run", runDir.chars(), host.chars(), static_cast<int>(geteuid()), e,
                         strerror(e));
            fail = 1;
        }
        if (dfd >= 0)
            close(dfd);
    }
    if (!fail && chdir(runDir.chars()) != 0) {
        int e = errno;
        dprintfToBuf(msg, 0x82, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     starterName, "run", runDir.chars(), host.chars(), static_cast<int>(geteuid()), e, strerror(e));
        fail = 1;
    }
    // The staging directory a job names must be the user's own: the
    // starter writes there as root.
    if (!fail && ownDirectory && (stat(".", &st) != 0 || st.st_uid != cred->uid || (st.st_mode & 022))) {
        dprintfToBuf(msg, 0x82, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     starterName, "run", runDir.chars(), host.chars(), static_cast<int>(cred->uid), EPERM,
                     strerror(EPERM));
        fail = 1;
    }
    if (!fail && fetchExecutable(this, target, msg) == 1) {
        if (msg.empty())
            dprintfToBuf(msg, 0x82, 19, 23, "%s: Cannot receive executable from Schedd\n", starterName);
        fail = 1;
    }
    if (!fail && existed) {
        // Both names are relative to the run directory entered above. The fetched copy is removed
        // whether or not it matched, and a difference rejects the step.
        int same = file_compare(target.chars(), baseName.chars()) == 0;
        unlink(target.chars());
        execPath = savedPath;
        if (!same) {
            dprintfToBuf(msg, 0x82, 19, 55,
                         "%1$s: 2512-940 The new staged executable %2$s is different from the executable that already "
                         "exists on %3$s for the checkpointable job step %4$s.\n",
                         starterName, savedPath.chars(), host.chars(), step->id().chars());
            fail = 1;
        }
    }
    NetProcess::unsetEuid();
    if (fail) {
        stepError(msg, 12);
        return 1;
    }
    return 0;
}

// ---- prologs ----

int JobMgr::programTimeLimitMs(int epilog) const
{
    // The configured limit is in seconds and the timer takes milliseconds, so 30 becomes 30000. A
    // missing, zero or negative value gives 0, and startProgramTimer then arms nothing: the
    // program may run without limit.
    int s = ConfigStore::instance().get_int(epilog ? "JOB_EPILOG_TIME_LIMIT" : "JOB_PROLOG_TIME_LIMIT", 0);
    return s > 0 ? s * 1000 : 0;
}

void JobMgr::startProgramTimer(int epilog)
{
    int ms = programTimeLimitMs(epilog);
    if (ms > 0)
        programTimer.enable(ms);
}

void JobMgr::programTimerFired(JobMgr* m)
{
    m->programTimedOut();
}

void JobMgr::programTimedOut()
{
    // Serves the prologs, the epilogs and the privilege check, which share programTimer. It only
    // kills; the step goes on when the killed child is reaped and its usual exit method sees the
    // signal in the wait status. Tasks have their own limits and are left out.
    UiList<StarterProcess>::cursor_t cur = nullptr;
    for (StarterProcess* p = processes.next(cur); p; p = processes.next(cur)) {
        if (p->kind == StarterProcess::MASTER_TASK || p->kind == StarterProcess::TASK)
            continue;
        dprintfx(D_ALWAYS, 0, "%s The %s process (%d) outlived its time limit; its process group is killed.\n", sid(),
                 p->name().chars(), static_cast<int>(p->getpid()));
        p->signalProcessGroup(SIGKILL);
    }
}

// The answer 0 with a prolog program means that it is running; the set-up continues in prologExit.
// Without a program continueSetup is called from here.
int JobMgr::runProlog()
{
    status->prologProcessingStarted();
    // A step that runs no prolog program has run nothing the epilog follows
    // before its STARTING state: the mark goes with that state's write.
    if (prologProgram.empty()) {
        dprintfx(D_ALWAYS, 0, "%s Prolog not run, no program was specified.\n", sid());
        return continueSetup() == 1 ? 1 : 0;
    }
    // The owed epilog is on disk before the prolog runs.
    endSetupBatch();
    // Until insertProcess the object belongs to this method, which must delete it on failure.
    // After that it is on the list and prologExit deletes it.
    StarterProcess* p = new StarterProcess(this, StarterProcess::PROLOG);
    char* argv[] = {const_cast<char*>(prologProgram.chars()), nullptr};
    char** envp = env.getPrologEnv();
    dprintfx(D_STARTD, 0, "%s Using execle to start prolog, \"%s\".\n", sid(), prologProgram.chars());
    int rc = p->spawnChild(nullptr, prologProgram.chars(), argv, envp);
    delete[] envp;
    if (rc != 0) {
        int e = errno;
        delete p;
        string msg;
        dprintfToBuf(msg, 0x82, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", starterName, "prolog", e,
                     strerror(e));
        stepError(msg, 12);
        return 1;
    }
    insertProcess(p);
    startProgramTimer(0);
    dprintfx(D_ALWAYS, 0, "%s Prolog program, %s, started (pid=%d process count=%d).\n", sid(),
             prologProgram.chars(), static_cast<int>(p->getpid()), processes.count);
    return 0;
}

int JobMgr::prologExit()
{
    exitTimer.cancel();
    programTimer.cancel();
    StarterProcess* p = takeFirstProcess();
    dprintfx(D_STARTD, 0, "%s Prolog process (%d) exited, process_count=%d.\n", sid(),
             p ? static_cast<int>(p->getpid()) : -1, processes.count);
    int ok = p ? status->prologComplete(p, &env) : 0;
    delete p;
    if (ok)
        return continueSetup() == 1 ? 1 : 0;
    // No user environment prolog has been started at this point, so a failed prolog goes directly
    // to runEpilog and skips the notice and the user environment epilog that cleanupJob would
    // bring.
    runEpilog();
    return 0;
}

// Answers 1 only when the user's credentials are not authorized. If setting them fails, the
// failure is noted in the status manager and the answer is still 0, so the step goes on without
// them. On success msg may hold a text for the user, which runUeProlog logs.
int JobMgr::takeUserCredentials(string& msg)
{
    Credential* cred = job->credential();
    string text;
    int rc = cred->authorized(text);
    if (rc != 0) {
        string detail;
        cred->errorMsg(rc, starterName, detail);
        dprintfToBuf(msg, 0x82, 19, 52, "%1$s: 2512-938 User credentials are not authorized.\n", starterName);
        msg += detail;
        if (!text.empty())
            msg += text;
        status->errorNoted = 1;
        return 1;
    }
    rc = cred->setCredentials();
    if (rc != 0) {
        string detail;
        cred->errorMsg(rc, starterName, detail);
        if (rc == 14)
            dprintfToBuf(msg, 2, "%s: DCE credentials were not set.\n", starterName);
        else
            dprintfToBuf(msg, 0x82, 19, 19, "%s: Cannot set user credentials.\n", starterName);
        msg += detail;
        status->errorNoted = 1;
        status->setMessage(msg, 2);
    } else {
        cred->mailMsg(starterName, msg);
    }
    return 0;
}

int JobMgr::runUeProlog()
{
    Credential* cred = job->credential();
    string msg;
    string host = Starter::theStarter ? Starter::theStarter->hostName() : string();
    // The user's identity must be one the starter can take; the program
    // takes it in its own process.
    int rc = cred->setUserEuid();
    if (rc != 0) {
        string detail;
        cred->errorMsg(rc, starterName, detail);
        restoreAdminIds(cred);
        dprintfToBuf(msg, 0x82, 19, 46, "%s: Unable to set uid for user on %s.\n", starterName, host.chars());
        msg += detail;
        stepError(msg, 12);
        return 1;
    }
    restoreAdminIds(cred);
    if (takeUserCredentials(msg) != 0) {
        stepError(msg, 12);
        return 1;
    }
    if (!msg.empty())
        dprintfx(D_ALWAYS, 0, "%s", msg.chars());
    // The job queue daemon marks a step whose user environment prolog or
    // epilog it has configured; an unmarked step owes neither.
    if (!(step->flags() & Step::USER_ENV_PROLOG)) {
        dprintfx(D_ALWAYS, 0, "%s User environment prolog not run as not configured on schedd\n", sid());
        return prologsComplete() == 1 ? 1 : 0;
    }
    status->uePrologProcessingStarted();
    if (uePrologProgram.empty()) {
        dprintfx(D_ALWAYS, 0, "%s User environment prolog not run, no program was specified.\n", sid());
        return prologsComplete() == 1 ? 1 : 0;
    }
    // The owed user environment epilog is on disk before its prolog runs.
    endSetupBatch();
    PrologProcess* p = new PrologProcess(this, &env, statusFile);
    // The member refers to the same object as the process list. Each failure below deletes it and
    // clears the member, since the destructor deletes uePrologProcess and would otherwise free it
    // a second time.
    uePrologProcess = p;
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        int e = errno;
        delete p;
        uePrologProcess = nullptr;
        dprintfToBuf(msg, 0x82, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", starterName,
                     "/dev/null", 0, e, strerror(e));
        stepError(msg, 12);
        return 1;
    }
    if (p->initPipe() < 0) {
        int e = errno;
        close(devnull);
        delete p;
        uePrologProcess = nullptr;
        dprintfToBuf(msg, 0x82, 1, 5, "%s: Cannot create pipe for %s. errno=%d [%s]\n", starterName,
                     "user environment prolog", e, strerror(e));
        stepError(msg, 12);
        return 1;
    }
    FileDesc* fds[3] = {nullptr, p->processPipe(1), p->processPipe(1)};
    FileDesc in(devnull);
    fds[0] = &in;
    char* argv[] = {const_cast<char*>(uePrologProgram.chars()), nullptr};
    char** envp = env.getTaskEnv();
    dprintfx(D_STARTD, 0, "%s Using setpenv to start user environment prolog, \"%s\", for user %s.\n", sid(),
             uePrologProgram.chars(), cred->uname.chars());
    rc = p->setpenv(nullptr, 3, fds, const_cast<char*>(cred->uname.chars()), 9, envp, argv, 1);
    delete[] envp;
    if (rc != 0) {
        int e = errno;
        // The pipe's reading end is taken out of the event loop while its number is still known.
        // If the object went first, the loop would keep watching a closed descriptor, whose number
        // the next open could reuse.
        SingleThread::instance().unregister_fd(p->processPipe(0) ? p->processPipe(0)->fd() : -1);
        delete p;
        uePrologProcess = nullptr;
        dprintfToBuf(msg, 0x82, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", starterName,
                     "user environment prolog", e, strerror(e));
        stepError(msg, 12);
        return 1;
    }
    insertProcess(p);
    // The starter drops its own copy of the writing end. While it held one, the reading end would
    // not report end of file after the program had ended.
    p->closePipe(1);
    startProgramTimer(0);
    dprintfx(D_ALWAYS, 0, "%s User environment prolog program, %s, started (pid=%d process count=%d).\n", sid(),
             uePrologProgram.chars(), static_cast<int>(p->getpid()), processes.count);
    return 0;
}

int JobMgr::uePrologExit()
{
    exitTimer.cancel();
    programTimer.cancel();
    StarterProcess* p = takeFirstProcess();
    dprintfx(D_STARTD, 0, "%s User environment prolog process (%d) exited, process_count=%d.\n", sid(),
             p ? static_cast<int>(p->getpid()) : -1, processes.count);
    int ok = p ? status->uePrologComplete(p, &env) : 0;
    // The process object is not deleted here: uePrologProcess still points to it, and the
    // destructor frees it. A failed program ends the step through cleanupJob, which runs the user
    // environment epilog if one is owed.
    if (ok)
        return prologsComplete() == 1 ? 1 : 0;
    cleanupJob();
    return 0;
}

int JobMgr::prologsComplete()
{
    return runCheckPriv();
}

int JobMgr::runCheckPriv()
{
    StepVars* sv = step->stepVars();
    // A restarted step passes over the check and starts at once. For the others kwcheckpriv is
    // given the initial directory and the names of the three standard files, and its exit code is
    // read in checkPrivExit.
    if (sv->flags & StepVars::RESTART_FROM_CKPT)
        return setupComplete();
    StarterProcess* p = new StarterProcess(this, StarterProcess::CHECK_PRIV);
    string path = programDirectory();
    path += "/kwcheckpriv";
    char* argv[] = {const_cast<char*>("kwcheckpriv"), const_cast<char*>(sv->initialDir.chars()),
                    const_cast<char*>(sv->inputFile.chars()), const_cast<char*>(sv->outputFile.chars()),
                    const_cast<char*>(sv->errorFile.chars()), nullptr};
    dprintfx(D_STARTD, 0, "%s Using execv to start kwcheckpriv program, \"%s\".\n", sid(), path.chars());
    // The checker's standard error is read through the event loop, never
    // by blocking in it.
    if (p->initPipe() < 0) {
        int e = errno;
        delete p;
        string msg;
        dprintfToBuf(msg, 0x82, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", starterName,
                     "check privilege program", e, strerror(e));
        stepError(msg, 12);
        return 1;
    }
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Standard error goes into the pipe and the other two to /dev/null. checkPrivOutput is emptied
    // before the start, because checkPrivExit puts its contents into the message for a file that
    // cannot be opened.
    int fds[3] = {devnull, devnull, p->processPipe(1)->fd()};
    checkPrivOutput = "";
    int rc = p->spawnChild(fds, path.chars(), argv, nullptr);
    if (devnull >= 0)
        close(devnull);
    if (rc != 0) {
        int e = errno;
        SingleThread::instance().unregister_fd(p->processPipe(0)->fd());
        delete p;
        string msg;
        dprintfToBuf(msg, 0x82, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", starterName,
                     "check privilege program", e, strerror(e));
        stepError(msg, 12);
        return 1;
    }
    p->closePipe(1);
    insertProcess(p);
    // A checker stuck on a file (a FIFO as input, a hung file system) is
    // held to the prologs' time limit.
    startProgramTimer(0);
    return 0;
}

int JobMgr::checkPrivExit()
{
    exitTimer.cancel();
    programTimer.cancel();
    StarterProcess* p = takeFirstProcess();
    if (!p)
        return 1;
    dprintfx(D_STARTD, 0, "%s kwcheckpriv program process (%d) exited, process_count=%d.\n", sid(),
             static_cast<int>(p->getpid()), processes.count);
    int ws = p->waitStatus();
    int sig = ws & 0x7f;
    // The exit code is one unsigned byte on the wire and is read as signed, so that the checker's
    // negative answers come back: 255 is -1, 254 is -2 and 253 is -3, for stdin, stdout and stderr
    // in the switch below.
    int code = static_cast<signed char>((ws >> 8) & 0xff);
    dprintfx(D_ALWAYS, 0, "%s kwcheckpriv program exited, termsig = %d, coredump = %d, retcode = %d\n", sid(), sig,
             (ws & 0x80) ? 1 : 0, code);
    // An order can end the step while the checker runs. The state it set stands, so no new error
    // is reported and the ending is carried on from here.
    if (status->isTerminated()) {
        cleanupJob();
        delete p;
        return 1;
    }
    string msg;
    if (sig != 0) {
        dprintfx(D_ALWAYS, 0, "%s The kwcheckpriv program exited with signal %d.\n", sid(), sig);
        dprintfToBuf(msg, 0x82, 19, 25, "%s: Unable to validate privileges for stdio.\n", starterName);
        stepError(msg, 12);
        delete p;
        return 1;
    }
    string supp = job->credential()->getSupplimentalMsg();
    switch (code) {
    case 0:
        delete p;
        return setupComplete();
    case -1:
    case -2:
    case -3:
        dprintfToBuf(msg, 0x82, 19, 24, "%s: Cannot open %s file. %s\n", starterName,
                     code == -1 ? "stdin" : (code == -2 ? "stdout" : "stderr"), checkPrivOutput.chars());
        msg += supp;
        break;
    // The code the child itself gives in initCheckPriv when it cannot take the user's identity, so
    // no file name belongs in the message.
    case 1:
        dprintfToBuf(msg, 0x82, 19, 19, "%s: Cannot set user credentials.\n", starterName);
        break;
    case 2:
        dprintfToBuf(msg, 0x82, 19, 25, "%s: Unable to validate privileges for stdio.\n", starterName);
        break;
    default:
        dprintfToBuf(msg, 0x82, 19, 25, "%s: Unable to validate privileges for stdio.\n", starterName);
        msg += supp;
        break;
    }
    stepError(msg, 12);
    delete p;
    return 1;
}

int JobMgr::setupComplete()
{
    // The STARTING report writes the set-up's records with its state.
    status->setupComplete();
    endSetupBatch();
    return runMaster();
}

// ---- the master task ----

int JobMgr::runMaster()
{
    // Nothing of the set-up is held back once the task may run.
    endSetupBatch();
    StepVars* sv = step->stepVars();
    // The master process belongs to the first instance of the master task; without a master task
    // it has none. An empty shell entry in the step falls back to /bin/sh.
    UiList<TaskInstance>::cursor_t ic = nullptr;
    TaskInstance* ti = masterTask ? masterTask->instances.next(ic) : nullptr;
    string shell = sv->shell.empty() ? string("/bin/sh") : sv->shell;
    Credential* cred = job->credential();
    TaskProcess* p = new TaskProcess(this, StarterProcess::MASTER_TASK, ti);
    string program = execPath;
    string args = masterTask && masterTask->taskVars() ? masterTask->taskVars()->execArgs : string();
    // Without a staged copy the program runs where the job names it.
    if (sv->checkpoint != StepVars::CHECKPOINT_NO && sv->ckptExecDirSrc == 0 && masterTask && masterTask->taskVars()) {
        program = masterTask->taskVars()->execPath;
        program += "/";
        program += masterTask->taskVars()->execBase;
    }
    const int restart = (sv->flags & StepVars::RESTART_FROM_CKPT) != 0;
    // The shell gets one "-c" text. With exec the shell is replaced by the program, so the process
    // the starter waits for and signals is the program itself, with no shell left above it. The
    // branches below add the program, or the checkpoint tool that starts it.
    string command("exec ");
    if (tavrCkptNeeded()) {
        // Under the checkpoint library: its helper gives the launch prefix
        // of the step's tasks, which starts the master task, or restarts
        // it from the newest checkpoint (with the remote tasks, through
        // the restarter).
        env.setCkptJobID(step->replikonId);
        env.setTavrDebug();
        // The user's own setting wins: these defaults are added only when the job has not defined
        // the variable.
        if (!env.findUserVar(string("VEK_FD_RESTORESTDIO")))
            env.setUserVar("VEK_FD_RESTORESTDIO", string("strict"));
        if (!env.findUserVar(string("VEK_PROC_IGNORE_ORPHANGROUPS")))
            env.setUserVar("VEK_PROC_IGNORE_ORPHANGROUPS", string("1"));
        TavrHelperProcess* h =
            new TavrHelperProcess(this, restart ? StarterProcess::TAVR_RESTART : StarterProcess::TAVR_EXECUTE);
        char** henv = env.getTaskEnv();
        string msg;
        int hrc = h->run(henv, msg);
        delete[] henv;
        if (hrc != 0) {
            stepError(msg, 12);
            delete h;
            delete p;
            return 1;
        }
        // From here on the helper belongs to the process list and is deleted by tavrExecuteExit or
        // tavrRestartExit. Before this line a failure has to delete it here, as the branch above
        // does.
        insertProcess(h);
        delete quillon;
        quillon = new Quillon();
        string insert = h->getTavrInsert();
        if (insert.empty()) {
            // Without the prefix the tasks would run outside the library,
            // their checkpoints all failing: the step is rejected, with
            // what the helper wrote on its standard error.
            string msg;
            dprintfToBuf(msg, 3, "%s: %s gave no launch prefix for job step %s; the step cannot run under the "
                                    "checkpoint library.\n",
                         starterName, h->name().chars(), sid());
            h->reportStdErr();
            msg += h->stdErrText;
            // The text has just gone into the rejection message. It is emptied because the
            // helper's exit would otherwise report it once more.
            h->stdErrText = string();
            delete p;
            stepError(msg, 12);
            return 1;
        }
        env.setUserVar("TAVR_INSERT", insert);
        // A restart runs only kw_tavr-restarter; the program and its arguments are not part of
        // that command. A fresh start has the form "exec PREFIX PROGRAM ARGS".
        if (restart) {
            command += shellWord(helperPath("kw_tavr-restarter").chars()).c_str();
        } else {
            command += insert;
            command += " ";
            command += program;
            command += " ";
            command += args;
        }
    } else if (replikonProcessingNeeded()) {
        // Under the checkpoint product: its program starts the task, or
        // restarts it from the newest checkpoint. (A parallel step that
        // needs the product is the checkpoint library's, above; its form
        // here is kept for a product that takes parallel steps itself.)
        const int parallel = step->mode == Step::PARALLEL;
        delete quillon;
        // The product object is kept as a member because the checkpoint and termination code go on
        // using it. On a failed initialize it stays there and the destructor frees it.
        quillon = new Quillon();
        if (quillon->initialize(step) != 0) {
            string msg;
            dprintfToBuf(msg, 3, "%s: The checkpoint program for job step %s cannot be used: %s.\n",
                         starterName, sid(), quillon->reason().c_str());
            delete p;
            stepError(msg, 12);
            return 1;
        }
        quillon->quillonCkptFlag(restart ? Quillon::CKPT_RESTART : Quillon::CKPT_START);
        env.setCkptJobID(string(quillon->jobId().c_str()));
        if (parallel) {
            // The network of the step's virtual addresses, else the
            // cluster's default network.
            string network = step->physicalNetwork;
            if (network.empty())
                network = ConfigStore::instance().get_string("DEFAULT_NETWORK").c_str();
            env.setTavrPhysnet(network);
            env.setTavrDebug();
        }
        if (!env.findUserVar(string("VEK_PROC_IGNORE_ORPHANGROUPS")))
            env.setUserVar("VEK_PROC_IGNORE_ORPHANGROUPS", string("1"));
        // A serial start gives "exec PRODUCT --jobid ID -- PROGRAM ARGS" and a restart "exec
        // PRODUCT --jobid ID --directory BASE/ckpt_current". A parallel fresh start gets the plain
        // "exec PROGRAM ARGS". The product's path and the directory pass through shellWord, since
        // blanks or quotes in them would split the command.
        if (restart || !parallel) {
            command += shellWord(quillon->program()).c_str();
            command += " --jobid ";
            command += quillon->jobId().c_str();
        }
        if (restart) {
            command += " --directory ";
            command += shellWord(std::string(ckptBaseName(*sv).chars()) + "/ckpt_current").c_str();
        } else {
            if (!parallel)
                command += " -- ";
            command += program;
            command += " ";
            command += args;
        }
    } else {
        command += program;
        command += " ";
        command += args;
    }
    env.setPwdVar(sv->initialDir);
    char** envp = env.getTaskEnv();
    char* argv[] = {const_cast<char*>(shell.chars()), const_cast<char*>("-c"), const_cast<char*>(command.chars()),
                    nullptr};
    dprintfx(D_STARTD, 0, "%s Using setpenv to start task, \"%s %s %s\", for user %s.\n", sid(), shell.chars(), "-c",
             command.chars(), cred->uname.chars());
    int rc = p->setpenv(nullptr, -1, nullptr, const_cast<char*>(cred->uname.chars()), 9, envp, argv, 0);
    delete[] envp;
    if (rc != 0) {
        int e = errno;
        delete p;
        string msg;
        dprintfToBuf(msg, 0x82, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", starterName, "main task",
                     e, strerror(e));
        stepError(msg, 12);
        return 1;
    }
    insertProcess(p);
    dprintfx(D_ALWAYS, 0, "%s Main task program started (pid=%d process count=%d).\n", sid(),
             static_cast<int>(p->getpid()), processes.count);
    // The checkpoint/restart group of a task that may be checkpointed or
    // is restarted: asked until it is known, at most ten times.
    if (sv->checkpoint != StepVars::CHECKPOINT_NO || restart) {
        int crid = 0;
        // The child makes its group itself in initMasterTask, so the id may not be there yet on
        // the first look. Each miss costs one second in which the starter handles nothing else,
        // about ten seconds at worst. If it is not found, crid keeps the last answer, which is not
        // positive.
        for (int tries = 0; tries < 10; ++tries) {
            crid = getcrid(static_cast<int>(p->getpid()));
            if (crid > 0)
                break;
            if (crid < 0)
                dprintfx(D_ALWAYS, 0, "%s Error getting checkpoint/restart group id for process %d, errno=%d).\n",
                         sid(), static_cast<int>(p->getpid()), errno);
            sleep(1);
        }
        p->crid = crid;
    }
    // restartFromCkpt has reported its failure through stepError, so only the 1 is passed on.
    // masterRunning is reached only when the restart succeeded or none was needed.
    if (osRestartNeeded() && restartFromCkpt(p) != 0)
        return 1;
    status->masterRunning(ti);
    return 0;
}

void JobMgr::taskExit(StarterProcess* p)
{
    processes.delete_elem(p);
    TaskProcess* tp = dynamic_cast<TaskProcess*>(p);
    dprintfx(D_STARTD, 0, "%s Task process (%d) exited, process_count=%d, task id=%d.\n", sid(),
             static_cast<int>(p->getpid()), processes.count, tp && tp->taskInstance ? tp->taskInstance->taskId : -1);
    // With the list empty nothing is left for the exit timer's SIGKILL. If it stayed armed it
    // would call terminateStep, find no process and start the cleanup again.
    if (processes.count == 0)
        exitTimer.cancel();
    status->taskCompleted(p);
    delete p;
    taskCompletes();
}

void JobMgr::masterTaskExit(StarterProcess* p)
{
    processes.delete_elem(p);
    dprintfx(D_STARTD, 0, "%s Task process (%d) exited, process_count=%d.\n", sid(), static_cast<int>(p->getpid()),
             processes.count);
    if (processes.count == 0)
        exitTimer.cancel();
    {
        // The step's end and the task's exit status as one change of the
        // status file; a step that ends at once has its epilogs' marks and
        // its final status in it too, so that the final report finds them
        // written.
        StatusFile::Batch end(statusFile);
        status->masterTaskCompleted(p);
        env.setMasterExitStatus(p->waitStatus(), statusFile);
        // endsWithMasterTask is 0 in this class, so the epilogs follow through taskCompletes. A
        // manager that answers otherwise has their marks and the final status put into this same
        // batch.
        if (endsWithMasterTask())
            endWithoutEpilogs();
        // The batch is closed by hand to learn whether the write succeeded. Either a failed close
        // or changes still held by the file makes the status manager note that the final status is
        // not on disk.
        if (end.close() != StatusFile::OK || (statusFile && statusFile->holding() > 0))
            status->finalStatusNotWritten();
    }
    delete p;
    taskCompletes();
}

// ---- the end of a step ----

int JobMgr::endsWithMasterTask() { return 0; }

void JobMgr::endWithoutEpilogs()
{
    // The order is that of a normal ending: the user environment epilog's mark, then the epilog's,
    // then the final status that follows from both.
    if (status->ueEpilogPending)
        ueEpilogNotRun();
    if (status->epilogPending)
        epilogNotRun();
    status->saveFinalStatus();
}

void JobMgr::ueEpilogNotRun()
{
    dprintfx(D_ALWAYS, 0, "%s User environment epilog not run, no program was specified.\n", sid());
    // ueEpilogComplete also exists with a message for its argument; the cast selects the form with
    // a process, and a null process stands for a program that did not run. epilogNotRun does the
    // same for the other epilog.
    status->ueEpilogComplete(static_cast<StarterProcess*>(nullptr));
}

void JobMgr::epilogNotRun()
{
    dprintfx(D_ALWAYS, 0, "%s Epilog not run, no program was specified.\n", sid());
    status->epilogComplete(static_cast<StarterProcess*>(nullptr));
}

// The common ending once no process of the step is left: the records are written, the execution
// daemon is told that the user's tasks are gone, the CPU sets are freed and the epilogs begin.
// terminateStep comes here directly when the process list is empty.
void JobMgr::cleanupJob()
{
    // What the status file holds is written before the notice leaves.
    endSetupBatch();
    if (statusFile)
        statusFile->flush();
    UserTasksTerminatedOutboundTransaction* t = new UserTasksTerminatedOutboundTransaction(step->id());
    // The reference held across the enqueue keeps the transaction alive until this method has
    // finished with it, even if the queue releases its own reference first.
    t->get_ref("JobMgr::cleanupJob");
    if (Starter::theStarter)
        Starter::theStarter->enqueueToStartd(t);
    t->rel_ref("JobMgr::cleanupJob");
    cleanupTaskProcessAttrs();
    runUeEpilog();
}

void JobMgr::runUeEpilog()
{
    // Each way through this method leads on to runEpilog: at once when nothing is owed, no program
    // is configured or the start fails, and otherwise from ueEpilogExit. A failed user environment
    // epilog thus does not hold back the epilog proper.
    if (!status->ueEpilogPending) {
        runEpilog();
        return;
    }
    if (ueEpilogProgram.empty()) {
        ueEpilogNotRun();
        runEpilog();
        return;
    }
    Credential* cred = job->credential();
    StarterProcess* p = new StarterProcess(this, StarterProcess::UE_EPILOG);
    char* argv[] = {const_cast<char*>(ueEpilogProgram.chars()), nullptr};
    char** envp = env.getTaskEnv();
    dprintfx(D_STARTD, 0, "%s Using setpenv to start user environment epilog, \"%s\", for user %s.\n", sid(),
             ueEpilogProgram.chars(), cred->uname.chars());
    int rc = p->setpenv(nullptr, -1, nullptr, const_cast<char*>(cred->uname.chars()), 9, envp, argv, 1);
    delete[] envp;
    if (rc != 0) {
        int e = errno;
        delete p;
        string msg;
        dprintfToBuf(msg, 0x82, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", starterName,
                     "user environment epilog", e, strerror(e));
        status->ueEpilogComplete(msg);
        runEpilog();
        return;
    }
    insertProcess(p);
    startProgramTimer(1);
}

void JobMgr::ueEpilogExit()
{
    programTimer.cancel();
    StarterProcess* p = takeFirstProcess();
    dprintfx(D_STARTD, 0, "%s User environment epilog process (%d) exited, process_count=%d.\n", sid(),
             p ? static_cast<int>(p->getpid()) : -1, processes.count);
    // p may be null here when the list was empty; the status manager is told in either case, and
    // deleting a null pointer does nothing.
    status->ueEpilogComplete(p);
    delete p;
    runEpilog();
}

int JobMgr::runEpilog()
{
    cleanupStdErr();
    // The credentials are removed here and not in cleanupJob, because the user environment epilog
    // runs between the two under the user's name and may still need them.
    job->credential()->removeCredentials();
    if (!status->epilogPending)
        return stepComplete();
    if (epilogProgram.empty()) {
        // The epilog's mark and the final status as one change of the
        // status file, written before the final report leaves.
        StatusFile::Batch end(statusFile);
        epilogNotRun();
        return stepComplete();
    }
    StarterProcess* p = new StarterProcess(this, StarterProcess::EPILOG);
    char* argv[] = {const_cast<char*>(epilogProgram.chars()), nullptr};
    char** envp = env.getEpilogEnv();
    int rc = p->spawnChild(nullptr, epilogProgram.chars(), argv, envp);
    delete[] envp;
    if (rc != 0) {
        int e = errno;
        delete p;
        string msg;
        dprintfToBuf(msg, 0x82, 19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", starterName, "epilog", e,
                     strerror(e));
        // A failure to start the epilog is recorded as its outcome and the step still completes.
        // Waiting would be pointless, as no child is there whose end could call epilogExit.
        status->epilogComplete(msg);
        return stepComplete();
    }
    insertProcess(p);
    startProgramTimer(1);
    return 0;
}

int JobMgr::epilogExit()
{
    programTimer.cancel();
    StarterProcess* p = takeFirstProcess();
    dprintfx(D_STARTD, 0, "%s Epilog process (%d) exited, process_count=%d.\n", sid(),
             p ? static_cast<int>(p->getpid()) : -1, processes.count);
    // The batch spans both calls, so the epilog's result and the step's final status become one
    // change of the status file.
    StatusFile::Batch end(statusFile);
    status->epilogComplete(p);
    delete p;
    return stepComplete();
}

int JobMgr::stepComplete()
{
    // The last phase: the final status is reported before the starter is told to exit. The 0 is
    // for a caller without a starter object.
    status->stepComplete();
    if (Starter::theStarter)
        Starter::theStarter->exit(0);
    return 0;
}

void JobMgr::cleanupStdErr()
{
    StepVars* sv = step->stepVars();
    // The error file is left alone for a step that has a good checkpoint or was restarted from
    // one. The program may have that file open when it is restored, and a restart under the
    // product goes on appending to it.
    if (!masterTask || step->ckptGoodTime > 0 || (sv->flags & StepVars::RESTART_FROM_CKPT))
        return;
    string name = sv->errorFile;
    if (name.empty() || name == "/dev/null")
        return;
    string path = name;
    if (name[0] != '/') {
        path = sv->initialDir;
        path += "/";
        path += name;
    }
    Credential* cred = job->credential();
    // The file is examined and removed with the user's rights, so the user's own permissions
    // decide what can be deleted. Only an empty file goes; one with content stays.
    if (cred->setUserEuid() != 0) {
        cred->unsetUserEuid();
        return;
    }
    struct stat st;
    if (stat(path.chars(), &st) != 0) {
        int e = errno;
        dprintfx(D_ALWAYS, 0, "%s cleanupStdErr: cannot stat %s. rc=%d errno=%d [%s]\n", sid(), path.chars(), -1, e,
                 strerror(e));
    } else if (st.st_size == 0) {
        if (unlink(path.chars()) == 0) {
            dprintfx(D_ALWAYS, 0, "%s cleanupStdErr: removing %s.\n", sid(), path.chars());
        } else {
            int e = errno;
            dprintfx(D_ALWAYS, 0, "%s cleanupStdErr: Error removing %s. rc=%d errno=%d [%s]\n", sid(), path.chars(),
                     -1, e, strerror(e));
        }
    }
    cred->unsetUserEuid();
    if (Starter::theStarter && Starter::theStarter->adminUid() != 0)
        seteuid(Starter::theStarter->adminUid());
}

// ---- orders ----

namespace {

// What sets one terminating order apart from another. ignored is a log format for the step id and
// the state name; text and number give the message, or a null text for none; state is the state
// the step ends in, and sig the signal its processes get.
struct TerminatingOrder {
    const char* ignored;
    int number;
    const char* text;
    int state;
    int sig;
};

}  // namespace

static void terminatingOrder(JobMgr* m, const TerminatingOrder& o, const char* reason)
{
    StatusMgr* sm = m->statusMgr();
    // The first terminating event decides the step's state. A later order is logged and dropped,
    // so a kill after a remove does not replace the remove's state or send a second signal from
    // here.
    if (sm->isTerminated()) {
        dprintfx(D_STARTD, 0, o.ignored, sid(), sm->statusRec()->stateName());
        return;
    }
    string msg;
    if (o.text) {
        // A reason is passed on only for an order whose text has a second %s, as rejectOrder's
        // has. The two arguments have to be kept in step.
        if (reason)
            dprintfToBuf(msg, 0x82, 19, o.number, o.text, Starter::programName(), reason);
        else
            dprintfToBuf(msg, 0x82, 19, o.number, o.text, Starter::programName());
        sm->stepTerminated(msg, o.state);
    } else {
        sm->stepTerminated(o.state);
    }
    // The state is recorded before the signal is sent, so that a process that ends at once is
    // reaped with the step already known as terminated.
    m->terminateStep(o.sig);
}

// Whether every task of the step has already ended on its own: the child
// has exited and waits only to be reaped by the event loop. Peeked with
// WNOWAIT, so the process manager still reaps it and the task's end is
// handled as usual. False when the step has no task process.
bool JobMgr::tasksAlreadyEnded()
{
    int tasks = 0;
    UiList<StarterProcess>::cursor_t cur = nullptr;
    for (StarterProcess* p = processes.next(cur); p; p = processes.next(cur)) {
        if (p->startupFailed || (p->kind != StarterProcess::MASTER_TASK && p->kind != StarterProcess::TASK))
            continue;
        // A task without a process id has not been started, so it cannot have ended, and one such
        // task settles the answer for the whole step.
        if (p->getpid() <= 0)
            return false;
        siginfo_t info;
        // With WNOHANG waitid also succeeds when the child has not ended, and then leaves no pid.
        // The structure is cleared first so that si_pid differs from the child's in that case and
        // is not a leftover value.
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, p->getpid(), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != p->getpid())
            return false;
        ++tasks;
    }
    return tasks > 0;
}

namespace {

// The state letter of a child's /proc/PID/stat ('Z' ended, 'T' or 't'
// stopped), 0 when it cannot be read.
char processStateOf(pid_t pid)
{
    _ProcInfo p;
    return readProcessStat(static_cast<int>(pid), p) ? p.state : 0;
}

}  // namespace

// Whether the tasks of the step have ended on their own. For a serial
// step it is decided without a race: a task still running is held with
// SIGSTOP, which it cannot catch, until it has stopped or ended, so that a
// task ending between the look and the order's signal is not filed as
// vacated (and run again) although it completed. A held task stays stopped
// for the order, whose signal reaches it before the SIGCONT that lets it
// go on; when every task has ended, what is left of their process groups
// goes on.
bool JobMgr::tasksEndedOnTheirOwn()
{
    std::vector<StarterProcess*> held;
    UiList<StarterProcess>::cursor_t cur = nullptr;
    for (StarterProcess* p = processes.next(cur); p; p = processes.next(cur)) {
        if (p->startupFailed || (p->kind != StarterProcess::MASTER_TASK && p->kind != StarterProcess::TASK))
            continue;
        // Only the master task process is signalled by the orders: the
        // tasks of a parallel step are only looked at.
        if (p->kind != StarterProcess::MASTER_TASK || p->getpid() <= 0)
            return tasksAlreadyEnded();
        held.push_back(p);
    }
    if (held.empty())
        return false;
    // The stop goes to the whole process group, so children of the task are held as well. The
    // state is looked at afterwards for the task process alone.
    for (StarterProcess* p : held)
        p->sendToProcessGroup(SIGSTOP);
    // A task in an uninterruptible wait stops only when it leaves it: the
    // hold is bounded, and a task not settled by then is taken as running.
    size_t ended = 0;
    // Settled means ended or stopped, and the loop leaves as soon as this holds for every task. An
    // ended task counts in both numbers. Both are counted afresh in each round, so the last round
    // decides. A state that cannot be read gives 0 and counts as neither.
    for (int waited = 0; waited <= holdMs; ++waited) {
        size_t settled = 0;
        ended = 0;
        for (StarterProcess* p : held) {
            char st = processStateOf(p->getpid());
            if (st == 'Z')
                ++ended;
            if (st == 'Z' || st == 'T' || st == 't')
                ++settled;
        }
        if (settled == held.size())
            break;
        usleep(1000);
    }
    // At least one task has not ended, so the order goes ahead. The groups are left stopped on
    // purpose; the caller must follow with the order's signal.
    if (ended < held.size())
        return false;
    for (StarterProcess* p : held)
        p->sendToProcessGroup(SIGCONT);
    return true;
}

void JobMgr::vacateOrder()
{
    // A task that ended by itself before the vacate reached it has
    // completed: its end decides the step's state, as when the end is
    // reaped first, and the step is not run again.
    if (!status->isTerminated() && tasksEndedOnTheirOwn()) {
        dprintfx(D_ALWAYS, 0, "%s Vacate order is being ignored, the tasks of the step have already ended.\n", sid());
        return;
    }
    terminatingOrder(this,
                     {"%s Vacate order is being ignored, step is already in a terminated state (%s).\n", 1,
                      "%s: Received vacate order, step will be terminated.\n", 15, SIGTERM},
                     nullptr);
}

void JobMgr::removeOrder()
{
    terminatingOrder(this,
                     {"%s Remove order is being ignored, step is already in a terminated state (%s).\n", 2,
                      "%s: Received remove order, step will be terminated.\n", 13, SIGTERM},
                     nullptr);
}

void JobMgr::rejectOrder(string& reason)
{
    terminatingOrder(this,
                     {"%s Reject order is being ignored, step is already in a terminated state (%s).\n", 3,
                      "%s: Received reject order, step will be terminated. %s\n", 12, SIGTERM},
                     reason.chars());
}

void JobMgr::killOrder()
{
    // Records the same state as a remove order but sends SIGQUIT where that one sends SIGTERM.
    terminatingOrder(this,
                     {"%s Kill order is being ignored, step is already in a terminated state (%s).\n", 5,
                      "%s: Received kill order, step will be terminated.\n", 13, SIGQUIT},
                     nullptr);
}

void JobMgr::completeOrder()
{
    if (!status->isTerminated())
        dprintfx(D_ALWAYS, 0, "%s Received complete job order.\n", sid());
    // This order has no message: the null text makes terminatingOrder record the state alone, and
    // the number 0 is not used.
    terminatingOrder(this,
                     {"%s Complete order is being ignored, step is already in a terminated state (%s).\n", 0, nullptr,
                      11, SIGTERM},
                     nullptr);
}

void JobMgr::flushOrder()
{
    StepVars* sv = step->stepVars();
    if (status->isTerminated()) {
        dprintfx(D_STARTD, 0, "%s Flush order is being ignored, step is already in a terminated state (%s).\n", sid(),
                 status->statusRec()->stateName());
        return;
    }
    // A step that takes no checkpoints has nothing to save and is ended at once. The test for a
    // running checkpoint comes along so that such a step is still allowed to finish it, in the
    // branch further down.
    if (!status->ckptInProgress && sv->checkpoint == StepVars::CHECKPOINT_NO) {
        string msg;
        dprintfToBuf(msg, 0x82, 19, 4, "%s: Received flush order, step will be terminated.\n", starterName);
        status->stepTerminated(msg, 15);
        terminateStep(SIGTERM);
        return;
    }
    // A step the checkpoint product must process is checkpointed only
    // once its master task is there.
    if (replikonProcessingNeeded() && !masterTask)
        return;
    if (status->ckptInProgress) {
        // The flag is read when the checkpoint's end is handled: enforceActionAfterCkpt then
        // issues a vacate order whatever kind of checkpoint it was.
        status->vacateAfterCkpt = 1;
        dprintfx(D_ALWAYS, 0,
                 "%s Flush order received but checkpoint is already in progress, step will be vacated after "
                 "checkpoint completes.\n",
                 sid());
        return;
    }
    dprintfx(D_ALWAYS, 0, "%s Flush order received, step will be checkpointed and then terminated.\n", sid());
    CkptParms* parms = new CkptParms();
    // The reference covers the call: ckptOrder may take and drop references of its own without
    // destroying the parameters while this method still uses them.
    parms->get_ref("JobMgr::flushOrder");
    parms->orderType = CkptParms::CKPT_AND_FLUSH;
    ckptOrder(parms);
    parms->rel_ref("JobMgr::flushOrder");
}

void JobMgr::suspendOrder()
{
    dprintfx(D_ALWAYS, 0, "%s Received suspend order.\n", sid());
    if (status->isTerminated()) {
        dprintfx(D_STARTD, 0, "%s Suspend order is being ignored, step is already in a terminated state (%s).\n",
                 sid(), status->statusRec()->stateName());
        return;
    }
    if (processes.count == 0) {
        dprintfx(D_ALWAYS, 0, "%s Suspending step with no active processes, state is %s.\n", sid(),
                 status->statusRec()->stateName());
    } else {
        dprintfx(D_ALWAYS, 0, "%s Suspending step with active process count = %d.\n", sid(), processes.count);
        // Every listed process is stopped, not only the tasks, so a prolog that is running is held
        // too. With no process at all the state alone changes, and resumeOrder mirrors this with
        // SIGCONT.
        signalStep(SIGSTOP);
    }
    status->stepSuspended();
}

void JobMgr::resumeOrder()
{
    dprintfx(D_ALWAYS, 0, "%s Received resume order.\n", sid());
    if (status->isTerminated()) {
        dprintfx(D_STARTD, 0, "%s Resume order is being ignored, step is already in a terminated state (%s).\n", sid(),
                 status->statusRec()->stateName());
        return;
    }
    if (processes.count == 0) {
        dprintfx(D_ALWAYS, 0, "%s Resuming step with no active processes, state is %s.\n", sid(),
                 status->statusRec()->stateName());
    } else {
        dprintfx(D_ALWAYS, 0, "%s Resuming step with active process count = %d.\n", sid(), processes.count);
        signalStep(SIGCONT);
    }
    status->stepResumed();
}

void JobMgr::hardLimitExceeded(int type)
{
    StepVars* sv = step->stepVars();
    // The type selects the limit: 2 is the wall clock, 4 the checkpoint time, and anything else
    // the step's CPU time. The soft limits in softLimitExceeded use 3 and 5 in the same way.
    const KwLimit& rec = type == 2 ? sv->wallClockLimit.get() : (type == 4 ? sv->ckptTimeLimit.get() : sv->stepCpuLimit.get());
    // Set before the test below, so that the checkpoint's end can tell that its limit was reached
    // even if the step is already terminated.
    if (type == 4)
        status->hardCkptLimitReached = 1;
    if (status->isTerminated()) {
        dprintfx(D_STARTD, 0,
                 "%s hard %s limit has been exceeded but is being ignored because step is already in a terminated "
                 "state (%s).\n",
                 sid(), rec.name(), status->statusRec()->stateName());
        return;
    }
    string msg;
    StatusMgr::limitText(msg, starterName, rec, 1);
    status->stepTerminated(msg, 13);
    // The signal comes from an overridable method: SIGKILL by default, while HexaspanOneMgr
    // answers SIGTERM. The exit timer follows up with SIGKILL in either case if processes remain.
    terminateStep(hardLimitSignal());
}

void JobMgr::softLimitExceeded(int type)
{
    StepVars* sv = step->stepVars();
    const KwLimit& rec = type == 3 ? sv->wallClockLimit.get() : (type == 5 ? sv->ckptTimeLimit.get() : sv->stepCpuLimit.get());
    if (status->isTerminated()) {
        dprintfx(D_STARTD, 0,
                 "%s soft %s limit has been exceeded but is being ignored because step is already in a terminated "
                 "state (%s).\n",
                 sid(), rec.name(), status->statusRec()->stateName());
        return;
    }
    string msg;
    StatusMgr::limitText(msg, starterName, rec, 0);
    status->softLimitExceeded(msg, processes.count);
    // A soft limit does not put the step into a terminated state here. For the checkpoint limit
    // the manager's own hook decides, a step without processes is taken straight to its ending,
    // and otherwise SIGXCPU lets the program react before the hard limit comes.
    if (type == 5) {
        status->softCkptLimitReached = 1;
        softCkptLimitExceeded();
    } else if (processes.count == 0) {
        terminateStep(SIGXCPU);
    } else {
        signalMaster(SIGXCPU);
    }
}

void JobMgr::terminateStep(int sig)
{
    // With processes running the ending waits for their exits, which call the cleanup through the
    // exit methods. Without any there is no exit to wait for, so the cleanup starts inside this
    // call and may run through to stepComplete before it returns.
    if (processes.count > 0) {
        dprintfx(D_STARTD, 0, "%s Terminating step with active process count = %d.\n", sid(), processes.count);
        terminateProcesses(sig);
    } else {
        dprintfx(D_STARTD, 0, "%s Terminating step with no active processes, state is %s.\n", sid(),
                 status->statusRec()->stateName());
        cleanupJob();
    }
}

void JobMgr::terminateProcesses(int sig)
{
    int tasks = 0;
    UiList<StarterProcess>::cursor_t cur = nullptr;
    for (StarterProcess* p = processes.next(cur); p; p = processes.next(cur)) {
        if (p->startupFailed)
            continue;
        // Tasks are only counted in this loop; terminateTasks handles them together afterwards,
        // since under the checkpoint product they are ended in another way than by a signal.
        if (p->kind == StarterProcess::MASTER_TASK || p->kind == StarterProcess::TASK) {
            ++tasks;
            continue;
        }
        StepVars* sv = step->stepVars();
        // The product's checkpoint cannot be stopped: a serial product
        // step's processes, and the checkpoint library's kw_tavr-checkpoint
        // of a parallel step (which terminateTasks waits for), are left
        // alone; only the exit timer's SIGKILL interrupts the latter.
        const int keep = (sv != nullptr && (sv->flags & StepVars::REPLIKON) && step->mode == Step::SERIAL) ||
                         (p->kind == StarterProcess::TAVR_CHECKPOINT && sig != SIGKILL && tavrCkptNeeded());
        if (keep) {
            dprintfx(D_STARTD, 0, "%s Avoided sending signal %d to the process because checkpoint cannot be stopped.\n",
                     sid(), sig);
            continue;
        }
        int s = sig;
        // A checkpoint program is interrupted and not killed, so SIGKILL becomes SIGINT for these
        // two kinds. Other signals pass unchanged.
        if ((p->kind == StarterProcess::CKPT_STARTER || p->kind == StarterProcess::TAVR_CHECKPOINT) && s == SIGKILL)
            s = SIGINT;
        dprintfx(D_ALWAYS, 0, "%s Sending signal %d to the %s process (%d).\n", sid(), s, p->name().chars(),
                 static_cast<int>(p->getpid()));
        p->signalProcessGroup(s);
        // Each signal sent arms the exit timer anew. When it expires, killStep comes back here
        // with SIGKILL and arms it again, so the attempt is repeated every two minutes for as long
        // as processes remain. A process left alone above does not arm it.
        exitTimer.enable(exitTimerMs);
    }
    if (tasks > 0) {
        terminateTasks(sig);
        exitTimer.enable(exitTimerMs);
    }
}

void JobMgr::terminateTasks(int sig)
{
    // Every task of the machine, the master task and those started on
    // spawn connections. Under the checkpoint product the master task is
    // ended by the product's halt command (once a running checkpoint has
    // ended), and only an interactive job's other tasks get the signal;
    // the exit timer's SIGKILL goes to the tasks themselves.
    StepVars* sv = step->stepVars();
    // SIGKILL always counts as the plain case, so the last resort does not depend on a halt
    // command or on a checkpoint coming to its end.
    const int product = ((sv && (sv->flags & StepVars::REPLIKON)) || replikonProcessingNeeded()) && sig != SIGKILL;
    UiList<StarterProcess>::cursor_t cur = nullptr;
    for (StarterProcess* p = processes.next(cur); p; p = processes.next(cur)) {
        if (p->startupFailed || (p->kind != StarterProcess::MASTER_TASK && p->kind != StarterProcess::TASK))
            continue;
        if (p->kind == StarterProcess::MASTER_TASK) {
            if (product) {
                if (status->ckptInProgress) {
                    // The object may be missing in a starter that has not set up the product
                    // itself. It is made here to carry the flag, which tavrCheckpointExit reads
                    // when the checkpoint has ended and then terminates the step.
                    if (!quillon)
                        quillon = new Quillon();
                    quillon->terminateAfterCkpt(1);
                    dprintfx(D_STARTD, 0,
                             "Received terminate order for %s when checkpoint was in progress. Delaying step "
                             "termination until checkpoint completes.\n",
                             sid());
                    continue;
                }
                // The halt serves a terminate order that waited for a
                // checkpoint as well.
                if (quillon)
                    quillon->terminateAfterCkpt(0);
                dprintfx(D_ALWAYS, 0, "%s Sending %s command to replikon jobid %s.\n", sid(), "kw_tavr-halt",
                         step->replikonId.chars());
                // A halt command that started takes the place of the signal. If it could not be
                // started, control falls through and the master task gets the signal after all.
                if (runHalt("kw_tavr-halt") == 0)
                    continue;
            }
            dprintfx(D_ALWAYS, 0, "%s Sending signal %d to the master task process (%d).\n", sid(), sig,
                     static_cast<int>(p->getpid()));
        } else {
            if (product && !job->isInteractive())
                continue;
            TaskProcess* tp = dynamic_cast<TaskProcess*>(p);
            dprintfx(D_ALWAYS, 0, "%s Sending signal %d to task %d process (%d).\n", sid(), sig,
                     tp && tp->taskInstance ? tp->taskInstance->taskId : -1, static_cast<int>(p->getpid()));
        }
        p->signalProcessGroup(sig);
    }
}

void JobMgr::signalStep(int sig)
{
    // Reaches the process groups of all listed processes whose start-up did not fail, whatever
    // their kind. The suspend and resume orders use it, so both signals go to the same set of
    // groups.
    UiList<StarterProcess>::cursor_t cur = nullptr;
    for (StarterProcess* p = processes.next(cur); p; p = processes.next(cur)) {
        if (p->startupFailed)
            continue;
        TaskProcess* tp = dynamic_cast<TaskProcess*>(p);
        if (p->kind == StarterProcess::TASK)
            dprintfx(D_ALWAYS, 0, "%s Sending signal %d to task %d process (%d).\n", sid(), sig,
                     tp && tp->taskInstance ? tp->taskInstance->taskId : -1, static_cast<int>(p->getpid()));
        else
            dprintfx(D_ALWAYS, 0, "%s Sending signal %d to the %s process (%d).\n", sid(), sig, p->name().chars(),
                     static_cast<int>(p->getpid()));
        p->signalProcessGroup(sig);
    }
}

void JobMgr::signalMaster(int sig)
{
    UiList<StarterProcess>::cursor_t cur = nullptr;
    for (StarterProcess* p = processes.next(cur); p; p = processes.next(cur)) {
        // Everything except the TASK processes is signalled: the master task, but also a prolog,
        // an epilog or a checkpoint program that is running at the time.
        if (p->startupFailed || p->kind == StarterProcess::TASK)
            continue;
        dprintfx(D_ALWAYS, 0, "%s Sending signal %d to the %s process (%d).\n", sid(), sig, p->name().chars(),
                 static_cast<int>(p->getpid()));
        p->signalProcessGroup(sig);
    }
}

void JobMgr::killStep()
{
    dprintfx(D_ALWAYS, 0, "%s Timer waiting for all processes to terminated has expired.\n", sid());
    terminateStep(SIGKILL);
}

void JobMgr::stepError(const string& msg, int state)
{
    dprintfx(D_STARTD, 0, "%s Jop step is being terminated (process count = %d).\n", sid(), processes.count);
    // State 12 is for a step that could not begin. Once more than one task has been started that
    // no longer fits, and 15 is recorded instead. With startedTasks at 1 the 12 stands.
    if (state == 12 && status->startedTasks > 1)
        state = 15;
    status->stepTerminated(msg, state);
    // The order is fixed: the terminated state is recorded first, the batch is then closed so that
    // it reaches the disk with the set-up's records, and only after that does the ending begin.
    // Callers return right after this method, as the step's ending may already have run.
    endSetupBatch();
    terminateStep(SIGTERM);
}

// ---- start-up failures ----

void JobMgr::childStartupFailure(int pid, string& msg)
{
    StarterProcess* found = nullptr;
    UiList<StarterProcess>::cursor_t cur = nullptr;
    for (StarterProcess* p = processes.next(cur); p; p = processes.next(cur))
        if (p->getpid() == pid)
            found = p;
    if (!found) {
        dprintfx(D_ALWAYS, 0, "%s Start-up failure reported by pid %d, which is no process of the step; ignored.\n",
                 sid(), pid);
        return;
    }
    // The mark makes the signalling loops pass over this process, since the child reports and then
    // ends by itself. The status manager decides what follows: its answers 12 and 13 end the step
    // in that state, and any other answer leaves it running.
    found->startupFailed = 1;
    int r = status->processStartupFailed(found, msg);
    if (r == 12)
        stepError(msg, 12);
    else if (r == 13)
        stepError(msg, 13);
}

void JobMgr::startupFailure(string& msg, const char* socketPath)
{
    // In a child: one report to the parent starter, then the end.
    MachineQueue* q = new MachineStreamQueue("starter", socketPath);
    q->setRetryLimit(3);
    q->setBackoff(50, 200);
    StartupFailureOutboundTransaction* t = new StartupFailureOutboundTransaction(msg, this);
    t->get_ref("JobMgr::startupFailure");
    // The report needs its reference until the queue is drained. Draining comes before the
    // shutdown and the exit, because the child has no later chance to send what is still queued.
    q->enQueue(t, nullptr);
    kw_thread_lose_control();
    q->drain(10000);
    t->rel_ref("JobMgr::startupFailure");
    q->shutdown();
    childExit(-1);
}

void JobMgr::childFail(string& msg)
{
    // Does not return to its caller, since startupFailure ends the process. The init methods count
    // on this and carry no return after calling it.
    const char* path = Starter::theStarter ? Starter::theStarter->childSocketPath().chars() : "";
    startupFailure(msg, path);
}

void JobMgr::startupMailLine(Mailer* m, int number, const char* label, const char* value)
{
    string text;
    dprintfToBuf(text, 0x82, 20, number, label);
    // The label is right-aligned in 18 columns, so the values of all lines written this way start
    // in the same column.
    m->append_line("%18s %s\n", text.chars(), value);
}

Mailer* JobMgr::startupMailHeader()
{
    StepVars* sv = step->stepVars();
    Credential* cred = job->credential();
    // A job of another cluster: its user there, through the job's job
    // queue daemon and the cluster it was submitted on.
    ClusterInfo* ci = job->clusterInfo();
    // A job counts as remote when it names a submitting cluster and that is not the local one. Its
    // mail then goes to the submitting user through a forwarding mailer, while a local job's goes
    // to the credential's user name.
    int remote = ci != nullptr && !ci->submitting_cluster.empty() && !isThisMyLocalCluster(ci->submitting_cluster);
    LocalMailer* m = remote ? new ForwardMailer(job->scheddHost().chars(), ci->submitting_cluster.chars())
                            : new LocalMailer();
    string recipient = remote ? ci->submitting_user : cred->uname;
    string subject = job->name();
    // An address the user gave for notification replaces the recipient and goes without a host;
    // otherwise the submitting host is passed along with the user.
    if (sv->notifyUser.empty())
        m->initialize(recipient, job->submitHost(), subject);
    else
        m->initialize(sv->notifyUser, string(""), subject);
    string line;
    dprintfToBuf(line, 0x82, 20, 1, "\nVorlane Job Step: %s", step->name.chars());
    m->append_line("%s\n", line.chars());
    line = "";
    dprintfToBuf(line, 0x82, 20, 2, "Your job step, \"%s\" has started.\n", step->id().chars());
    m->append_line("%s\n", line.chars());
    line = "";
    cred->mailMsg(starterName, line);
    if (!line.empty())
        m->append_line("%s\n", line.chars());
    line = "";
    dprintfToBuf(line, 0x82, 20, 3, "Starter Information:");
    m->append_line("%s\n", line.chars());
    line = "";
    dprintfToBuf(line, 0x82, 20, 4, "Submitted:");
    time_t when = job->queued();
    char buf[64];
    ctime_r(&when, buf);
    // The format has no newline because ctime_r ends its text with one. The buffer must hold at
    // least 26 bytes.
    m->append_line("%18s %s", line.chars(), buf);
    // The caller owns the mailer: it adds its own lines, sends it and deletes it, as
    // HexaspanOneMgr::sendStartupMail does.
    return m;
}

// ---- child-side set-up ----

void JobMgr::initProlog()
{
    // Runs in the child. The starter's rights are given up first, and a child that cannot do so
    // ends with 255 and does not run the prolog. Its own process group is what lets
    // programTimedOut reach the prolog together with everything it starts.
    if (Starter::theStarter && Starter::theStarter->setVoraxlUid() != 0)
        childExit(-1);
    setpgid(0, getpid());
    if (Starter::theStarter && chdir(Starter::theStarter->adminHome().chars()) != 0) {
    }
    // Closing everything first makes the three opens below return 0, 1 and 2, as open gives the
    // lowest free number. Their order therefore decides which is standard input, output and error.
    for (int fd = 0; fd < 256; ++fd)
        close(fd);
    open("/dev/null", O_RDONLY);
    open("/dev/null", O_WRONLY);
    open("/dev/null", O_WRONLY);
}

void JobMgr::initEpilog()
{
    if (Starter::theStarter && Starter::theStarter->setVoraxlUid() != 0)
        childExit(-1);
    setpgid(0, getpid());
    if (Starter::theStarter && chdir(Starter::theStarter->adminHome().chars()) != 0) {
    }
    for (int fd = 0; fd < 256; ++fd)
        close(fd);
    // As in initProlog, the three opens depend on 0, 1 and 2 having just been closed.
    open("/dev/null", O_RDONLY);
    open("/dev/null", O_WRONLY);
    open("/dev/null", O_WRONLY);
}

void JobMgr::initUeProlog()
{
    setpgid(0, getpid());
    Credential* cred = job->credential();
    // Group identity and supplementary groups come before the process credentials: once the user's
    // uid is in force the child may no longer change its groups.
    if (cred->setUserRgidEgid() != 0) {
        dprintfx(D_ALWAYS, 0, "%s: setUserRgidEgid failed - exiting\n", "void JobMgr::initUeProlog()");
        childExit(1);
    }
    if (cred->setGroups() != 0)
        childExit(1);
    if (cred->setProcessCredentials(256) != 0)
        childExit(1);
}

void JobMgr::initUeEpilog()
{
    initUeProlog();
}

void JobMgr::initCheckPriv()
{
    Credential* cred = job->credential();
    // The exit code 1 is the one checkPrivExit reports as credentials that cannot be set. The
    // umask is applied afterwards and so holds for any file the checker makes.
    if (cred->setUserRgidEgid() != 0 || cred->setGroups() != 0 || cred->setProcessCredentials(0) != 0)
        childExit(1);
    setUmask();
}

void JobMgr::initTask()
{
    setpgid(0, getpid());
    // Under cgroup tracking the task leaves its starter's group for the
    // group of the step's tasks, which a preempt freezes while the starter
    // itself runs on; still root here, before the user's identity is taken.
    if (ProcessTracker::enterTaskGroup() != 0) {
        int e = errno;
        string msg;
        dprintfToBuf(msg, 0x82, 19, 91,
                     "%s: Cannot move the task process into the task group of its starter. errno=%d [%s]\n",
                     starterName, e, strerror(e));
        childFail(msg);
    }
    StepVars* sv = step->stepVars();
    // The limits are raised and set while the child is still root, because an ordinary user cannot
    // raise a hard limit. The switch of identity therefore has to stay below this call.
    setProcessLimits(*sv);
    Credential* cred = job->credential();
    string msg, detail;
    int rc = cred->setGroups();
    if (rc != 0) {
        cred->errorMsg(rc, starterName, msg);
        childFail(msg);
    }
    setUmask();
    struct rlimit64 saved[11];
    int readFailed = 0;
    // A copy of all eleven limits as the step has set them, taken before the identity changes and
    // compared further down. If one cannot be read the comparison has no basis, and the method
    // returns after the switch without it.
    for (int r = 0; r <= 10; ++r) {
        if (kw_linux_getrlimit64(r, &saved[r]) != 0) {
            dprintfx(D_ALWAYS, 0, "%s: getrlimit64() failed for resource number = %d; errno=%d\n", sid(), r, errno);
            readFailed = 1;
            break;
        }
        dprintfx(0x8000, 0, "%s: Process %s (%d) limit returned by getrlimit64 are %lld (soft) and %lld (hard).\n",
                 "virtual void JobMgr::initTask()", kw_rlimit_name(r), r, static_cast<long long>(saved[r].rlim_cur),
                 static_cast<long long>(saved[r].rlim_max));
    }
    rc = cred->setProcessCredentials(448);
    if (rc != 0) {
        dprintfToBuf(msg, 0x82, 19, 30, "%s: Unable to set uid for user.\n", starterName);
        cred->errorMsg(rc, starterName, detail);
        msg += detail;
        childFail(msg);
    }
    if (readFailed)
        return;
    if (kw_accessx(sv->initialDir.chars(), 5, KW_ACC_SELF) != 0) {
        int e = errno;
        string host = Starter::theStarter ? Starter::theStarter->hostName() : string();
        dprintfToBuf(msg, 0x82, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     starterName, "initial working", sv->initialDir.chars(), host.chars(),
                     static_cast<int>(geteuid()), e, strerror(e));
        childFail(msg);
    }
    // The user's identity may not have raised a limit the step set.
    for (int r = 0; r <= 10; ++r) {
        struct rlimit64 now;
        if (kw_linux_getrlimit64(r, &now) != 0) {
            dprintfx(D_ALWAYS, 0, "%s: getrlimit64() failed for resource number = %d; errno=%d\n", sid(), r, errno);
            continue;
        }
        int lowered = 0;
        // Values are only ever lowered to the copy. A soft limit saved as 1024 and now 4096 goes
        // back to 1024, while one that is now 512 is left at 512. Soft and hard are treated
        // separately and written with one call.
        if (now.rlim_cur > saved[r].rlim_cur) {
            now.rlim_cur = saved[r].rlim_cur;
            lowered = 1;
        }
        if (now.rlim_max > saved[r].rlim_max) {
            now.rlim_max = saved[r].rlim_max;
            lowered = 1;
        }
        if (lowered) {
            dprintfx(0x8000, 0, "%s: Setting process %s (%d) limit to %lld (soft) and %lld (hard).\n",
                     "virtual void JobMgr::initTask()", kw_rlimit_name(r), r, static_cast<long long>(now.rlim_cur),
                     static_cast<long long>(now.rlim_max));
            if (kw_linux_setrlimit64(r, &now) != 0)
                dprintfx(D_ALWAYS, 0, "%s: setrlimit64() failed for resource number = %d; errno=%d\n", sid(), r,
                         errno);
        }
    }
}

void JobMgr::initMasterTask()
{
    StepVars* sv = step->stepVars();
    string dir = sv->initialDir;
    // initTask takes the user's identity, so the chdir after it succeeds only where the user may
    // go. Failing here ends the child, and the starter hears of it through childFail.
    initTask();
    if (chdir(dir.chars()) != 0) {
        int e = errno;
        string msg;
        string host = Starter::theStarter ? Starter::theStarter->hostName() : string();
        dprintfToBuf(msg, 0x82, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     starterName, "initial working", dir.chars(), host.chars(), static_cast<int>(geteuid()), e,
                     strerror(e));
        childFail(msg);
    }
    const int restart = (sv->flags & StepVars::RESTART_FROM_CKPT) != 0;
    // Makes the checkpoint/restart group that runMaster looks up with getcrid, under the same
    // condition. The two tests must stay alike: otherwise the starter would wait for a group that
    // is not made.
    if (sv->checkpoint != StepVars::CHECKPOINT_NO || restart)
        mkcrid(nullptr);
    if (restart) {
        if (sv->checkpoint != StepVars::CHECKPOINT_NO)
            setenv("CHECKPOINT", "yes", 1);
        // The operating system's restart replaces this process with the
        // checkpointed one (the starter asks for it); on this platform the
        // wait returns at once and nothing was restored: the task ends.
        if (osRestartNeeded()) {
            restart_wait(nullptr, nullptr);
            _exit(251);
        }
        // Under the checkpoint product or library the output goes on where
        // the checkpointed run left it.
        setStdio(*sv, APPEND);
        return;
    }
    setupIO(*sv);
}

void JobMgr::setupIO(StepVars& sv)
{
    setStdio(sv, TRUNCATE);
}

void JobMgr::setProcessLimits(StepVars& sv)
{
    // The limits need root, so a child that has lost it tries to take it back. A failure is only
    // logged here; the set calls that need root then fail by themselves.
    if (geteuid() != 0 && setreuid(0, 0) != 0)
        dprintfx(D_ALWAYS, 0, "%s: Cannot regain root to set process limits, errno=%d\n", sid(), errno);
    // Every limit starts unlimited (the 64-bit unlimited value), so a step
    // without limits of its own has none. The kernel caps open files at
    // fs.nr_open: that cap is the nearest to unlimited it accepts.
    static const int order[] = {RLIMIT_CPU, RLIMIT_CORE,  RLIMIT_AS,  RLIMIT_DATA, RLIMIT_FSIZE, RLIMIT_LOCKS,
                                RLIMIT_MEMLOCK, RLIMIT_NOFILE, RLIMIT_NPROC, RLIMIT_RSS, RLIMIT_STACK};
    for (int r : order) {
        struct rlimit64 rl = {RLIM64_INFINITY, RLIM64_INFINITY};
        if (kw_linux_setrlimit64(r, &rl) != 0 && r == RLIMIT_NOFILE) {
            unsigned long long cap = 0;
            if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
                if (std::fscanf(f, "%llu", &cap) != 1)
                    cap = 0;
                std::fclose(f);
            }
            if (cap > 0) {
                rl.rlim_cur = rl.rlim_max = cap;
                kw_linux_setrlimit64(r, &rl);
            }
        }
    }
    Credential* cred = job->credential();
    int rc = cred->setLimitCredentials();
    // These three answers are taken as no limits for the user, and the unlimited values set above
    // stay as the default. Other non-zero answers end the child.
    if (rc == 25 || rc == 26 || rc == 27) {
        dprintfx(0x8000, 0, "Unlimited process limits will be used as the default  for the user job step.\n");
    } else if (rc != 0) {
        string msg, detail;
        dprintfToBuf(msg, 0x82, 19, 15, "%s: Unable to set process limits for user.\n", starterName);
        cred->errorMsg(rc, starterName, detail);
        msg += detail;
        childFail(msg);
    }
    // The step's own limits come last and so override the unlimited start and whatever
    // setLimitCredentials brought.
    const ProcessLimit* limits[] = {&sv.cpuLimit.get(),    &sv.coreLimit.get(),   &sv.dataLimit.get(),
                                    &sv.asLimit.get(),     &sv.nprocLimit.get(),  &sv.memlockLimit.get(),
                                    &sv.locksLimit.get(),  &sv.nofileLimit.get(), &sv.fileLimit.get(),
                                    &sv.rssLimit.get(),    &sv.stackLimit.get()};
    for (const ProcessLimit* l : limits)
        setLimit(*l);
    int increment = Environment::classNice(sv.jobClass.chars());
    dprintfx(D_FULLDEBUG, 0, "%s: Incrementing nice value by %d\n", sid(), increment);
    // nice may return -1 as a valid new priority, so the return value alone does not show a
    // failure. errno is cleared first, and only -1 together with a non-zero errno is logged.
    errno = 0;
    if (increment != 0 && nice(increment) == -1 && errno != 0)
        dprintfx(D_ALWAYS, 0, "%s: Unable to nice(%d) : errno=%d\n", sid(), increment, errno);
}

void JobMgr::setLimit(const ProcessLimit& limit)
{
    if (limit.hard < 0 && limit.soft < 0)
        return;   // not given: the current (unlimited) value stays
    string err;
    if (!limit.set(sid(), starterName, err)) {   // answers 1 once set
        string msg;
        dprintfToBuf(msg, 0x82, 19, 16, "%s: Unable to set %s limit for user.\n", starterName, limit.name());
        msg += err;
        childFail(msg);
    }
}

int JobMgr::setUmask()
{
    const char* text = step ? step->umask.chars() : "";
    static const char letters[] = "RWXRWXRWX";
    static const int bits[] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    mode_t mask = 0;
    // The job command file's own form is the octal number ("22"); a text
    // of octal digits alone is taken as that.
    int octal = text[0] != '\0';
    // A single character outside 0 to 7 makes the whole text the letter form, and an empty text is
    // neither and gives mask 0. The text "22" gives 022.
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '7')
            octal = 0;
    if (octal) {
        mask = static_cast<mode_t>(strtol(text, nullptr, 8) & 0777);
        return static_cast<int>(umask(mask));
    }
    // In the letter form a letter at its own place masks that permission; any other character
    // leaves it free. "----W--W-" matches at places 4 and 7 and gives 020 + 02, again 022.
    // Characters after the ninth are ignored.
    for (int i = 0; i < 9 && text[i]; ++i)
        if (text[i] == letters[i])
            mask |= bits[i];
    return static_cast<int>(umask(mask));
}

void JobMgr::setStdio(StepVars& sv, trunc_flag mode)
{
    string in = sv.inputFile, out = sv.outputFile, err = sv.errorFile, dir = sv.initialDir;
    // Logging is turned off before the descriptors are closed. A later log line could otherwise be
    // written to a number that by then belongs to one of the user's files.
    if (Printer* p = Printer::getDefPrinter())
        p->disablePrint();
    int flags = O_WRONLY | O_CREAT;
    if (mode == TRUNCATE)
        flags |= O_TRUNC;
    else if (mode == APPEND)
        flags |= O_APPEND;
    // Descriptor 3 and up carry nothing the task needs; the child's own
    // report channel is opened afresh when it must report.
    for (int fd = 0; fd < 256; ++fd)
        close(fd);
    openStd(0, dir, in, O_RDONLY);
    openStd(1, dir, out, flags);
    // When both names are equal the file is opened once and shared. Two separate opens would have
    // two write positions, and without O_APPEND error and output would overwrite each other.
    if (err != out)
        openStd(2, dir, err, flags);
    else
        dup2(1, 2);
}

void JobMgr::openStd(int fd, string& dir, string& name, int flags)
{
    string path = name;
    // A relative name is taken from the step's initial directory and not from the current one. New
    // files get mode 0600, further reduced by the umask that initTask set.
    if (name.empty() || name[0] != '/') {
        path = dir;
        path += "/";
        path += name;
    }
    int got = open(path.chars(), flags, 0600);
    if (got < 0) {
        int e = errno;
        string msg;
        dprintfToBuf(msg, 0x82, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", starterName, path.chars(),
                     flags, e, strerror(e));
        childFail(msg);
    }
    // With the descriptors closed beforehand the file normally lands on the wanted number by
    // itself. It is moved only when it did not, and the first number is closed so that no second
    // copy stays open in the task.
    if (got != fd) {
        dup2(got, fd);
        close(got);
    }
}

// ---- recovery ----

int JobMgr::jobRecovery()
{
    Status* st = status->statusRec();
    dprintfx(D_ALWAYS, 0, "%s Starter is running in recovery mode.\n", sid());
    // A new starter has taken over a step whose former starter is gone. The saved status must be
    // read back before the state is tested below. Nothing is started again: the step is given its
    // end state and the epilogs still owed are run.
    status->stepInitialization();
    st->restoreStatus();
    env.initTaskEnv(step);
    if (!st->isTerminated()) {
        string msg;
        // Whether the step had got past PENDING decides its end: a pending one is rejected, any
        // other is vacated. A step already terminated keeps the state it had.
        if (st->state() == Status::PENDING) {
            dprintfToBuf(msg, 0x82, 19, 53,
                         "%s: The Vorax_starter process terminated before the job step completed. The job step is "
                         "rejected.\n",
                         starterName);
            status->stepTerminated(msg, Status::REJECTED);
        } else {
            dprintfToBuf(msg, 0x82, 19, 34,
                         "%s: The Vorax_starter process terminated before the job step completed. The job step is "
                         "vacated.\n",
                         starterName);
            status->stepTerminated(msg, Status::VACATED);
        }
    }
    status->restore();
    // An epilog that is owed but no longer has a program is completed on the spot, so the test
    // below sees only epilogs that can really be run.
    if (epilogProgram.empty())
        status->epilogComplete(static_cast<StarterProcess*>(nullptr));
    if (ueEpilogProgram.empty())
        status->ueEpilogComplete(static_cast<StarterProcess*>(nullptr));
    if (status->epilogPending || status->ueEpilogPending) {
        if (env.restore(statusFile) != 0)
            dprintfx(D_ALWAYS, 0, "Environement restore failed, attempting epilogs anyway\n.");
        // Only the user environment epilog runs with the user's credentials, so they are fetched
        // for it alone. If the fetch fails that epilog is marked complete without a run; if they
        // are not authorized a message is kept and the epilog is still tried.
        if (status->ueEpilogPending && job->credential() && job->credential()->needsCredentials()) {
            getCredentials(nullptr);
            string msg;
            if (Starter::theStarter && Starter::theStarter->getOutboundResult() == 1)
                status->ueEpilogComplete(static_cast<StarterProcess*>(nullptr));
            else if (takeUserCredentials(msg) != 0)
                status->setMessage(msg, 2);
        }
    }
    cleanupJob();
    return 0;
}
