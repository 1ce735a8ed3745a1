#include "steps/startd_step.h"

#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/startd.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/net/kw_version.h"
#include "kwapi/process/kw_user.h"
#include "kwapi/process/process_tracker.h"
#include "kwapi/status/status_file.h"
#include "kwapi/status/usage_file.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "protocol/startd_job_cmd.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step_vars.h"

StartdStep::StartdStep()
    : _status_file(nullptr), _dispatch_usage(nullptr), _uid(0), _starter_pid(-1), _starter_start_time(0),
      _initiators(0), _task_cpu_hard_limit(-1), _task_cpu_soft_limit(-1), _children(0, 5), _tree_level(0),
      _hier_state(0), _child_count(0), _is_primary_node(1), _flags(0), _state(0), _stopped(0), statusLock(1, 0),
      childrenStatusLock(1, 0)
{
    _ckpt_values[0] = _ckpt_values[1] = 0;
}

StartdStep::~StartdStep()
{
    detachFiles();
    delete _dispatch_usage;
}

Step* StartdStep::createStartdStep() { return new StartdStep(); }

int StartdStep::validStepId(const string& id)
{
    if (!valid_identifier(id))
        return 0;
    std::string s = id.chars();
    if (s.find('/') != std::string::npos || s.find("..") != std::string::npos)
        return 0;
    size_t last = s.rfind('.');
    if (last == std::string::npos || last == 0)
        return 0;
    size_t mid = s.rfind('.', last - 1);
    if (mid == std::string::npos || mid == 0)
        return 0;
    auto digits = [](const std::string& t) {
        if (t.empty() || t.size() > 9)
            return false;
        for (char c : t)
            if (!isdigit(static_cast<unsigned char>(c)))
                return false;
        return true;
    };
    return digits(s.substr(mid + 1, last - mid - 1)) && digits(s.substr(last + 1));
}

void StartdStep::initialize(const string& stepId, const char* executeDir)
{
    setId(stepId);
    detachFiles();
    // The full name: the process-wide directory of the status files is not
    // touched, so steps in the execute and the terminated directory can be
    // made on several threads at once.
    std::string name = std::string(executeDir) + "/" + StatusFile::PREFIX + "." + stepId.chars();
    _status_file = new StatusFile(name.c_str());
    _status.statusFile = _status_file;
    if (_dispatch_usage == nullptr)
        _dispatch_usage = DispatchUsage::make();
    UsageFile* u = new UsageFile(_dispatch_usage, executeDir);
    u->fileName(stepId);
    u->attach();
}

int StartdStep::reconstruct(const char* statusFile, const char* dir)
{
    std::string name = statusFile != nullptr ? statusFile : "";
    if (name.find('/') == std::string::npos)
        name = std::string(dir) + "/" + name;
    detachFiles();
    _status_file = new StatusFile(name.c_str());
    _status.statusFile = _status_file;
    const StatusFile& f = *_status_file;
    int named = f.valid() && validStepId(f.stepId());
    if (named) {
        setId(f.stepId());
        number = f.stepNumber();
    }
    // The job of its own, holding this step alone.
    Job* j = Job::createNew();
    j->credential(*new Credential());
    j->jobNumber = f.jobNumber();
    j->scheddHost(f.scheddHost());
    string jobName;
    jobName.sprintf("%s.%d", f.scheddHost().chars(), f.jobNumber());
    j->name(jobName);
    j->createId();
    j->stepList.listName.sprintf("StepList.%d", StepList::takeIndex());
    j->stepList.addStep(this);   // (the step keeps the id its file names)
    stepVars(new StepVars());
    if (_dispatch_usage == nullptr)
        _dispatch_usage = DispatchUsage::make();
    if (!named)
        return 0;
    UsageFile* u = new UsageFile(_dispatch_usage, dir);
    u->fileName(id());
    u->attach();
    if (u->fileExists() == 1)
        u->fileRead();
    // The starter's start time tells its process again, also when the
    // rest of the file cannot be read and the starter is asked instead.
    long long started = 0;
    if (_status_file->restore(StatusFile::STARTER_START_TIME, &started) == 0)
        _starter_start_time = static_cast<unsigned long long>(started);
    if (restoreFromFile() != 0)
        return 0;
    if (Credential* c = j->credential())
        c->uid = _uid;
    return 1;
}

int StartdStep::queueDeferredStatus()
{
    Startd* d = Startd::theStartd;
    return d != nullptr ? d->starter_table.pingStarter(this) : 0;
}

namespace {

void sendRecollection(void* hc)
{
    HierarchicalCommunique::rootSendThread(hc);
}

}  // namespace

int StartdStep::reCollectHierStatus()
{
    static const char* const fn = "int StartdStep::reCollectHierStatus()";
    // A step with no children, or whose collection was closed when its
    // status file was last written, has nothing to ask for.
    if (_hier_state == HIER_NO_COLLECTION || _child_count <= 0 || _children.size() == 0) {
        dprintfx(D_STARTD, 0, "%s: No need to recollect status from children.\n", fn);
        return 0;
    }
    _hier_state = HIER_NO_COLLECTION;
    HierarchicalCommunique* hc = new HierarchicalCommunique(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
    dprintfx(D_HIERARCHICAL, 0, "%s:HierarchicalCommunique object is created.\n", fn);
    for (int i = 0; i < _children.size(); ++i) {
        hc->addDestination(_children[i].chars());
        dprintfx(D_HIERARCHICAL, 0, "%s: The child (%s) is added to destination list.\n", fn, _children[i].chars());
    }
    StartdJobCmd* cmd = new StartdJobCmd();
    cmd->get_ref(fn);
    cmd->command = CMD_VerifyJob;
    cmd->stepId = id();
    cmd->dispatchTime = dispatchTime;
    hc->data(cmd);
    cmd->rel_ref(fn);
    string host = job() != nullptr ? job()->scheddHost() : _schedd_host;
    hc->originator(host);
    int rc = Thread::start(Thread::default_attrs, &sendRecollection, hc, 0, "Send Hierarchical Message");
    if (rc < 0 && rc != -99) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot start the thread that sends the verify order, running threads %d: %s\n",
                 fn, Thread::running_thread_count(), strerror(-rc));
        delete hc;
    }
    return 1;
}

string StartdStep::childrenText() const
{
    string t;
    for (int i = 0; i < _children.size(); ++i) {
        t += _children[i];
        t += " ";
    }
    return t;
}

int StartdStep::saveToFile()
{
    if (_status_file == nullptr)
        return 2;
    StatusFile& f = *_status_file;
    int uid = static_cast<int>(_uid);
    int dispatch = dispatchTime;
    int key = jobKey;
    struct Int {
        int code;
        const int* v;
    };
    int rc = f.save(StatusFile::JOB_CLASS, &_job_class);
    if (rc == 2) return 2;
    rc = f.save(StatusFile::SCHEDD_HOST, &_schedd_host);
    if (rc == 2) return 2;
    rc = f.save(StatusFile::PARENT_NODE, &_parent_node);
    if (rc == 2) return 2;
    const Int first[] = {{StatusFile::CHILD_COUNT, &_child_count}, {StatusFile::TREE_LEVEL, &_tree_level},
                         {StatusFile::UID, &uid}};
    for (const Int& i : first)
        if ((rc = f.save(i.code, i.v)) == 2) return 2;
    if ((rc = f.save(StatusFile::TASK_CPU_SOFT_LIMIT, &_task_cpu_soft_limit)) == 2) return 2;
    if ((rc = f.save(StatusFile::TASK_CPU_HARD_LIMIT, &_task_cpu_hard_limit)) == 2) return 2;
    const Int rest[] = {{StatusFile::INITIATORS, &_initiators}, {StatusFile::JOB_KEY, &key},
                        {StatusFile::DISPATCH_TIME, &dispatch}, {StatusFile::IS_PRIMARY_NODE, &_is_primary_node},
                        {StatusFile::HIER_STATE, &_hier_state}};
    for (const Int& i : rest)
        if ((rc = f.save(i.code, i.v)) == 2) return 2;
    string children = childrenText();
    dprintfx(0x100000, 0, "The child list stored is %s.\n", children.chars());
    return f.save(StatusFile::CHILDREN, &children);
}

int StartdStep::restoreFromFile()
{
    if (_status_file == nullptr)
        return 2;
    StatusFile& f = *_status_file;
    int rc = _status.restoreStatus();
    if (rc != 0)
        return rc;
    int uid = 0;
    if ((rc = f.restore(StatusFile::JOB_CLASS, &_job_class)) != 0) return rc;
    if ((rc = f.restore(StatusFile::SCHEDD_HOST, &_schedd_host)) != 0) return rc;
    if ((rc = f.restore(StatusFile::PARENT_NODE, &_parent_node)) != 0) return rc;
    if ((rc = f.restore(StatusFile::UID, &uid)) != 0) return rc;
    _uid = static_cast<uid_t>(uid);
    // The owner's name; the lookup's buffer grows as the entry needs.
    struct passwd pw;
    char* buf = nullptr;
    size_t size = 0;
    _user_name = getpwuid_kw(_uid, &pw, &buf, &size) == 0 ? pw.pw_name : "";
    free(buf);
    if ((rc = f.restore(StatusFile::TASK_CPU_SOFT_LIMIT, &_task_cpu_soft_limit)) != 0) return rc;
    if ((rc = f.restore(StatusFile::TASK_CPU_HARD_LIMIT, &_task_cpu_hard_limit)) != 0) return rc;
    // No starter record: none was started yet (the pid reads as 0).
    int pid = 0;
    rc = f.restore(StatusFile::STARTER_PID, &pid);
    if (rc == StatusFile::NOT_PRESENT)
        pid = 0;
    else if (rc != 0)
        return rc;
    _starter_pid = pid;
    if ((rc = f.restore(StatusFile::INITIATORS, &_initiators)) != 0) return rc;
    if ((rc = f.restore(StatusFile::JOB_KEY, &jobKey)) != 0) return rc;
    if ((rc = f.restore(StatusFile::DISPATCH_TIME, &dispatchTime)) != 0) return rc;
    // The checkpoint records are written once a checkpoint starts; a step
    // that never checkpointed has none of them, which reads as 0.
    int* ckpt[] = {&ckptRunning, &ckptStart, &_ckpt_values[0], &_ckpt_values[1]};
    const int ckptCodes[] = {StatusFile::CHECKPOINTING, StatusFile::CKPT_START_TIME, StatusFile::CKPT_END_TIME_1,
                             StatusFile::CKPT_END_TIME_2};
    for (int i = 0; i < 4; ++i) {
        rc = f.restore(ckptCodes[i], ckpt[i]);
        if (rc == StatusFile::NOT_PRESENT)
            *ckpt[i] = 0;
        else if (rc != 0)
            return rc;
    }
    int* soft[] = {&_is_primary_node, &_child_count, &_tree_level, &_hier_state};
    const int codes[] = {StatusFile::IS_PRIMARY_NODE, StatusFile::CHILD_COUNT, StatusFile::TREE_LEVEL,
                         StatusFile::HIER_STATE};
    for (int i = 0; i < 4; ++i)
        if (f.restore(codes[i], soft[i]) == 2) return 2;
    string children;
    rc = f.restore(StatusFile::CHILDREN, &children);
    if (rc == 2)
        return 2;
    std::string all = children.chars();
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find(' ', pos);
        if (end == std::string::npos)
            end = all.size();
        if (end > pos) {
            string c(all.substr(pos, end - pos).c_str());
            _children.insert(c);
            dprintfx(0x100000, 0, "The child host restored is %s.\n", c.chars());
        }
        pos = end + 1;
    }
    return rc;
}

bool StartdStep::alreadyTerminated(const char* terminatedDir)
{
    std::string name = std::string(terminatedDir) + "/job_status." + id().chars();
    struct stat st;
    if (stat(name.c_str(), &st) != 0)
        return false;
    StatusFile f(name.c_str());
    int when = 0;
    return f.restore(StatusFile::DISPATCH_TIME, &when) == 0 && when == dispatchTime;
}

void StartdStep::validateStatus()
{
    static const char* const text = "Starter terminated abnormally without reporting status.";
    switch (_status.state()) {
    case Status::PENDING:
    case Status::STARTING:
        _status.state(Status::REJECTED);
        _status.setMessage(string(text), 2);
        break;
    case Status::PREEMPTED:
    case Status::SOME_RUNNING:
    case Status::RUNNING:
        _status.state(Status::VACATED);
        _status.setMessage(string(text), 2);
        break;
    default:
        break;
    }
}

void StartdStep::delete_files()
{
    if (_status_file != nullptr) {
        if (_status_file->fileExists() == 1)
            _status_file->remove();
        delete _status_file;
        _status_file = nullptr;
        _status.statusFile = nullptr;
    }
    if (_dispatch_usage != nullptr && _dispatch_usage->usageFile != nullptr) {
        UsageFile* u = _dispatch_usage->usageFile;
        if (u->fileExists() == 1)
            u->remove();
        u->detach();
        delete u;
    }
}

void StartdStep::detachFiles()
{
    if (_status_file != nullptr) {
        delete _status_file;
        _status_file = nullptr;
        _status.statusFile = nullptr;
    }
    if (_dispatch_usage != nullptr && _dispatch_usage->usageFile != nullptr) {
        UsageFile* u = _dispatch_usage->usageFile;
        u->detach();
        delete u;
    }
}

void StartdStep::cleanup_dir(unsigned int uid)
{
    Startd* d = Startd::theStartd;
    StepVars* sv = stepVars();
    // A checkpointing step keeps its directory: the checkpoint directory
    // of the configuration is not cleaned by this daemon.
    if (d == nullptr || sv == nullptr || sv->checkpoint != StepVars::CHECKPOINT_NO)
        return;
    if (mode != SERIAL && mode != HEXASPAN && masterTask() == nullptr)
        return;
    std::string name = id().chars();
    std::string path = std::string(d->executeDir.chars()) + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;   // no directory was made (the step ended before its set-up)
    d->cleanup_dir(name.c_str(), uid == static_cast<unsigned int>(-1) ? st.st_uid : static_cast<uid_t>(uid));
}

void StartdStep::move_files(const char* terminatedDir)
{
    auto moveOne = [terminatedDir](const std::string& from) {
        size_t slash = from.rfind('/');
        std::string to = std::string(terminatedDir) + from.substr(slash == std::string::npos ? 0 : slash);
        if (rename(from.c_str(), to.c_str()) != 0)
            dprintfx(D_ALWAYS, 0, "Unable to rename %s to %s, errno = %d.\n", from.c_str(), to.c_str(), errno);
    };
    if (_status_file != nullptr) {
        if (_status_file->fileExists() == 1)
            moveOne(_status_file->fileName().chars());
        delete _status_file;
        _status_file = nullptr;
        _status.statusFile = nullptr;
    }
    if (_dispatch_usage != nullptr && _dispatch_usage->usageFile != nullptr) {
        UsageFile* u = _dispatch_usage->usageFile;
        if (u->fileExists() == 1)
            moveOne(u->fileName().chars());
        u->detach();
        delete u;
    }
}

long long StartdStep::limitsFactor(long long v) const
{
    const long long none = 0x7FFFFFFFFFFFFFFFLL;
    long long n = _initiators;
    if (n == 1 || v == none || v < 0)
        return v;
    if (n <= 0 || v == 0)
        return 0;
    if (v > none / n)
        return none;
    return v * n;
}

int StartdStep::jobLimits() const
{
    return limitInForce(_task_cpu_hard_limit) || limitInForce(_task_cpu_soft_limit);
}

long long StartdStep::usedCpu(const Rusage& r)
{
    long long used = static_cast<long long>(r.utime_sec) + r.stime_sec + r.value;
    if (static_cast<long long>(r.utime_usec) + r.stime_usec > 999999)
        used += 1;
    return used;
}

int StartdStep::limitActions(long long used, long long hard, long long soft, int& flags)
{
    int act = 0;
    if (!(flags & LIMIT_HARD_DONE) && limitInForce(hard) && used >= hard) {
        flags |= LIMIT_HARD_DONE;
        act |= 1;
    }
    if (!(flags & LIMIT_SOFT_DONE) && limitInForce(soft) && used >= soft) {
        flags |= LIMIT_SOFT_DONE;
        act |= 2;
    }
    return act;
}

// ---------------------------------------------------------------- orders to the starter

int StartdStep::kill_starter(int sig)
{
    int rc = StarterTable::signalStarter(this, sig);
    if (rc == 0)
        dprintfx(D_ALWAYS, 0, "Sent signal %d to the starter (pid %d) of step %s.\n", sig, _starter_pid.load(),
                 id().chars());
    return rc;
}

void StartdStep::orderStarter(int sig, int state, int endState, const char* why)
{
    stepLock.p();
    int starter = _starter_pid > 0;
    if (starter) {
        _flags |= KILL_ORDERED;
        _state = state;
        kill_starter(sig);
    }
    stepLock.v();
    if (!starter && Startd::theStartd != nullptr)
        Startd::theStartd->starter_table.endWithoutStarter(this, endState, why);
}

void StartdStep::kill_job(int ok)
{
    stepLock.p();
    if (_starter_pid > 0) {
        _flags |= KILL_ORDERED;
        _state = STATE_KILL_ORDERED;
        kill_starter(ok ? SIGINT : SIGQUIT);
    } else {
        // A step whose starter is not started yet never runs.
        dprintfx(D_ALWAYS, 0, "Deleting pending job %s.\n", id().chars());
        doRejectJob(REJECT_KILLED, string(""));
    }
    stepLock.v();
}

void StartdStep::vacate_order(int sig) { orderStarter(sig, STATE_VACATE_ORDERED, Status::VACATED, nullptr); }

// ---------------------------------------------------------------- the start

int StartdStep::accept_start_job_request()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr || _status_file == nullptr)
        return 0;
    const int when = dispatchTime;
    StepVars* vars = stepVars();
    _job_class = vars != nullptr ? vars->jobClass.chars() : "";
    // A step takes at least the one starter slot its starter fills here.
    _initiators = initiatorCount();
    if (_initiators <= 0)
        _initiators = 1;
    // The step's CPU limits as this node enforces them.
    if (vars != nullptr) {
        _task_cpu_soft_limit = limitsFactor(vars->stepCpuLimit.soft);
        _task_cpu_hard_limit = limitsFactor(vars->stepCpuLimit.hard);
    }
    int rc = _status_file->create();
    if (rc == 1) {
        // The step is active here already; its status file is its own and
        // is not touched.
        dprintfx(D_ALWAYS, 0, "Step %s (dispatched at %s) is already active on this node.\n", id().chars(),
                 StartdJobCmd::dispatchText(when).c_str());
        int active = 0;
        if (StartdStep* here = d->starter_table.getEntry(id())) {
            active = here->dispatchTime;
            StarterTable::release(here);
            dprintfx(D_ALWAYS, 0, "Already active step %s was dispatched at %s.\n", id().chars(),
                     StartdJobCmd::dispatchText(active).c_str());
        } else {
            dprintfx(D_ALWAYS, 0,
                     "Unable to find already active step %s in starter table, attempting to reconstruct from "
                     "status file.\n",
                     id().chars());
            StartdStep* t = new StartdStep();
            int rebuilt = t->reconstruct(_status_file->fileName().chars(), d->executeDir.chars());
            Job* j = t->job();
            j->get_ref("StartdStep::accept_start_job_request");
            active = t->dispatchTime;
            j->rel_ref("StartdStep::accept_start_job_request");
            if (!rebuilt) {
                detachFiles();
                return -1;
            }
            dprintfx(D_ALWAYS, 0, "Already active step %s was dispatched at %s.\n", id().chars(),
                     StartdJobCmd::dispatchText(active).c_str());
        }
        detachFiles();
        if (active != when) {
            dprintfx(D_ALWAYS, 0,
                     "Dispatch times for new request and already active step DO NOT match, start order is "
                     "rejected.\n");
            return -1;
        }
        dprintfx(D_ALWAYS, 0, "Dispatch times for new request and already active step match, start order is "
                              "ignored.\n");
        return 2;
    }
    if (rc != 0 || saveToFile() == 2 || _status.state(Status::PENDING) == 2) {
        dprintfx(D_ALWAYS, 0, "JOB_START: %s can't to write status file, errno = %d\n", id().chars(), errno);
        delete_files();
        d->handleIOerror();
        return 0;
    }
    std::string terminated = std::string(d->executeDir.chars()) + "/terminated";
    if (alreadyTerminated(terminated.c_str())) {
        dprintfx(D_ALWAYS, 0, "Step %s (dispatched at %s) has already terminated on this node, start order is "
                              "ignored.\n",
                 id().chars(), StartdJobCmd::dispatchText(when).c_str());
        delete_files();
        return 2;
    }
    d->delete_status_files(id());
    return 1;
}

int StartdStep::start_job()
{
    Startd* d = Startd::theStartd;
    return d != nullptr ? d->starter_table.startStarter(this) : -1;
}

string StartdStep::rejectText(int code)
{
    switch (code) {
    case REJECT_STATUS_FILE: return "Startd can't read Status File or reach the Starter.";
    case REJECT_MACHINE_STATE: return "Startd machine suspended, drained or flushed.";
    case REJECT_STARTER: return "Startd unable to start Starter process.";
    case REJECT_CLASS: return "Startd Class specified is not available.";
    case REJECT_CHECKPOINT: return "Startd can't eval START expression or is false.";
    case REJECT_MAX_STARTERS: return "Startd has reached maximum Starters for this machine.";
    case REJECT_KILLED: return "Job step killed prior to starting.";
    case REJECT_LOAD_WINDOWS: return "Startd could not load the adapter windows.";
    case REJECT_UNLOAD_WINDOWS: return "Startd could not unload the adapter windows.";
    case REJECT_ENABLE_WINDOWS: return "Startd could not enable the adapter windows.";
    case REJECT_DISABLE_WINDOWS: return "Startd could not disable the adapter windows.";
    case REJECT_DUPLICATE_JOB_KEY: return "Duplicate job key encountered.";
    case REJECT_ADAPTER_USAGE:
        return "Adapter usage specifed in job step specifies incorrect adapter characteristics.";
    case REJECT_NO_EXCLUSIVE_CPU:
        return "All available CPUs on this machine are currently busy. Startd is unable to allocate exclusive CPU "
               "for this job step.";
    default: break;
    }
    const char* format = nullptr;
    switch (code) {
    case REJECT_PVM: format = "The job step is a PVM job. Version %s of Vorlane does not support PVM."; break;
    case REJECT_NQS: format = "The job step is an NQS job. Version %s of Vorlane for Linux does not support NQS."; break;
    case REJECT_CHECKPOINT_PLATFORM:
        format = "The job step is a checkpoint job. Version %s of Vorlane for Linux does not support checkpointing "
                 "on the current platform.";
        break;
    default: return string("");
    }
    char text[256];
    snprintf(text, sizeof text, format, kw_release_level());
    return string(text);
}

void StartdStep::rejectJob(int code, const string& note)
{
    stepLock.p();
    doRejectJob(code, note);
    stepLock.v();
}

void StartdStep::doRejectJob(int code, const string& /*note: never part of the text*/)
{
    Startd* d = Startd::theStartd;
    string reason = rejectText(code);
    string text;
    if (!reason.empty()) {
        text = d != nullptr ? d->hostName() : "";
        text += ": ";
        text += reason;
    }
    // No CPUs are reserved for a step while CPU affinity is off, so none
    // are released here.
    stepLock.v();
    // The state and the message are written under the status lock, which
    // the status road reads them under; the step's lock is not held with it.
    statusLock.p();
    if (!_status.isTerminated()) {
        _status.state(Status::REJECTED);
        if (text.empty()) {
            dprintfx(D_ALWAYS, 0, "Job step %s is being rejected.\n", id().chars());
        } else {
            dprintfx(D_ALWAYS, 0, "Job step %s is being rejected for the following reason:\n", id().chars());
            dprintfx(D_ALWAYS, 0, "%s\n", text.chars());
            _status.setMessage(text, Status::MSG_ERROR);
        }
    }
    statusLock.v();
    if (d != nullptr) {
        processStatus();
        d->starter_table.removeEntry(this);
        StartdMachine* m = d->machine();
        if (m == nullptr || !m->update_suppressed)
            d->earlyUpdate();
    }
    stepLock.p();
}

// ---------------------------------------------------------------- machine-wide orders

namespace {

// One step's part of a machine-wide suspend or resume (the step's lock held).
void order_own_starter(StartdStep* s, const char* order, int sig, int state)
{
    dprintfx(D_ALWAYS, 0, "Called %s()\n", order);
    if (s->_starter_pid <= 0) {
        dprintfx(D_ALWAYS, 0, "Called %s, but no starter process active\n", order);
        return;
    }
    s->kill_starter(sig);
    s->change_state(state);
}

}  // namespace

void StartdStep::suspend_order() { order_own_starter(this, "suspend_order", SIGUSR1, STARTD_JOB_SUSPENDED); }

void StartdStep::resume_order() { order_own_starter(this, "resume_order", SIGCONT, STARTD_JOB_RUNNING); }

void StartdStep::ckpt_and_vacate_order()
{
    dprintfx(D_ALWAYS, 0, "Called ckpt_and_vacate_order() for step %s.\n", id().chars());
    vacate_order(SIGUSR2);
}

int StartdStep::suspend_job()
{
    Startd* d = Startd::theStartd;
    ProcessTracker* t = d != nullptr ? d->tracker() : nullptr;
    int pid = _starter_pid;
    if (t != nullptr && pid > 1 && t->suspendJob(pid, 0) != 0 && t->suspendJob(pid, 1) != 0)
        return -1;
    _stopped = 1;
    return 0;
}

void StartdStep::explainStopResumeRC(int rc)
{
    const char* format;
    switch (rc) {
    case RC_STOP_RESUME_OK: format = "Operation successful for step %s\n"; break;
    case RC_STOP_RESUME_WINDOWS:
        format = "Operation failed for step %s due to a failure managing adapter window(s).\n";
        break;
    case RC_STOP_RESUME_PROCESSES:
        format = "Operation failed for step %s due to a failure to change the processes' state.\n";
        break;
    case RC_STOP_RESUME_ENDED: format = "Step %s is terminated or is about to be.\n"; break;
    default: format = "Operation failed for step %s - reason unknown.\n"; break;
    }
    dprintfx(D_ALWAYS, 0, format, id().chars());
}

// ---------------------------------------------------------------- status

void StartdStep::handle_state_change(int state)
{
    switch (state) {
    case Status::RUNNING: _state = 2; break;
    case Status::COMPLETED: _state = 0x1000; break;
    case Status::REJECTED:
    case Status::REMOVED: _state = 4; break;
    case Status::VACATED: _state = 8; break;
    default: break;
    }
}

void StartdStep::processStatus() { processStatusAlways(); }

void StartdStep::processStatusAlways()
{
    if (Startd* d = Startd::theStartd) {
        d->sendStatus(this);
        // A rebuilt ended step is held in the Hic table until its final
        // status is on its way.
        if (_flags & HIC_HELD)
            d->starter_table.removeHicEntry(this);
    }
    processStatusFinal();
}

void StartdStep::processStatusFinal() {}
