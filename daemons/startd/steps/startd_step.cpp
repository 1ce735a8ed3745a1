#include "steps/startd_step.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ckpt/startd_ckpt.h"
#include "core/startd.h"
#include "foundation/concurrency/thread.h"
#include "kwapi/config/config_store.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "kwapi/net/kw_version.h"
#include "kwapi/process/kw_user.h"
#include "kwapi/status/status_file.h"
#include "kwapi/status/usage_file.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "protocol/hierarchical_acct_outbound_transaction.h"
#include "protocol/hierarchical_status_outbound_transaction.h"
#include "protocol/startd_job_cmd.h"
#include "protocol/startd_outbound_transaction.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/kw_limit.h"
#include "records/job/node.h"
#include "records/machine/node_machine_usage.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "steps/starter_process.h"
#include "steps/wall_clock_watch.h"
#include "core/startd_linux_cpu_affinity.h"
#include "core/startd_machine.h"
#include "kwapi/trans/step_limit_outbound_transaction.h"
#include "foundation/concurrency/thread.h"

StartdStep::StartdStep(int flags)
    : _status_file(nullptr), _dispatch_usage(nullptr), _uid(0), _starter_pid(-1), _starter_start_time(0),
      _initiators(0), _task_cpu_hard_limit(-1), _task_cpu_soft_limit(-1), _children(0, 5), _tree_level(-1),
      _hier_state(Status::NO_COLLECTION), _hier_pending_state(Status::NO_COLLECTION), _hier_recollect(0),
      _child_count(0), _is_primary_node(-1), _saved_usage(nullptr), _flags(flags), _state(STARTD_JOB_NEW), _stopped(0),
      _stop_pending(0), _windows_kept(0), _last_stop_rc(0), _last_resume_rc(0), _pending_preempt(0),
      _running_count(0), _owed_starter_order(0), _state_timer(0), _pending_state_timer(0), _policy_unevaluable(0), _acct_event(0), statusLock(1, 0), childrenStatusLock(1, 0), _status_reports(-1), _reported_children(0, 5),
      _failed_children(0, 5), _hier_update_time(0), _acct_reports(-1), _acct_reported_children(0, 5), _collection_ref(0)
{
    _ckpt_values[0] = _ckpt_values[1] = 0;
    dprintfx(D_ALWAYS, 0, "inside StartdStep constructor for %d \n",
             static_cast<int>(reinterpret_cast<intptr_t>(this)));
}

StartdStep::~StartdStep()
{
    dprintfx(0x20000, 0, "inside destructor for StartdStep %d \n", static_cast<int>(reinterpret_cast<intptr_t>(this)));
    endWallClock();
    detachFiles();
    if (_dispatch_usage != nullptr) {
        DispatchUsage* u = _dispatch_usage;
        _dispatch_usage = nullptr;
        const int n = u->rel_ref(nullptr);
        dprintfx(D_LOCKING, D_REFCOUNT_HI, "%s: DispatchUsage(%p) reference count decremented to %d\n",
                 "virtual StartdStep::~StartdStep()", static_cast<void*>(u), n);
    }
    delete _saved_usage;
}

void StartdStep::makeDispatchUsage()
{
    if (_dispatch_usage != nullptr)
        return;
    _dispatch_usage = DispatchUsage::make();
    const int n = _dispatch_usage->get_ref(nullptr);
    dprintfx(D_LOCKING, D_REFCOUNT_HI, "%s: DispatchUsage(%p) reference count incremented to %d\n",
             "int StartdStep::initialize()", static_cast<void*>(_dispatch_usage), n);
}

Step* StartdStep::createStartdStep() { return new StartdStep(); }

int StartdStep::getRef(StartdStep* s, const char* fn, int line)
{
    if (s == nullptr || s->job() == nullptr) {
        dprintfx(D_LOCKING, 0, "%s: Attempt to get a reference on a NULL step or a step with a NULL job at line %d\n",
                 fn, line);
        return 0;
    }
    int n = s->job()->get_ref(fn);
    dprintfx(0, D_REFCOUNT_HI, "%s: Step %s reference count incremented to %d\n", fn, s->id().chars(), n);
    return n;
}

int StartdStep::relRef(StartdStep* s, const char* fn, int line)
{
    if (s == nullptr || s->job() == nullptr) {
        dprintfx(D_LOCKING, 0,
                 "%s: Attempt to release a reference on a NULL step or a step with a NULL job at line %d\n", fn, line);
        return 0;
    }
    // The last reference takes the step with it: its id is copied first
    // when the line is written.
    string stepId;
    const int traced = dprintf_flag_is_set(0, D_REFCOUNT_HI);
    if (traced)
        stepId = s->id();
    int n = s->job()->rel_ref(fn);
    if (traced)
        dprintfx(0, D_REFCOUNT_HI, "%s: Step %s reference count decremented to %d\n", fn, stepId.chars(), n);
    return n;
}

namespace {

// The tasks the step runs on this machine: each node's tasks per instance
// for every instance it has here, so a step placed by tasks (several
// one-task instances on one machine) takes a starter for each. A node
// without a usage for this machine counts once.
int tasks_on(Step& s, const KwMachine* local)
{
    long long tasks = 0;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = s.nodes.next(nc); n != nullptr; n = s.nodes.next(nc)) {
        long long instances = 0;
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc))
            if (a->object != nullptr && a->attribute != nullptr && a->attribute->count > 0 &&
                (local == nullptr || Machine::nameCompare(local->name.chars(), a->object->name.chars()) == 0))
                instances += a->attribute->count;
        tasks += static_cast<long long>(n->initiatorCount(0)) * std::max(1LL, instances);
    }
    return static_cast<int>(std::min<long long>(tasks, INT_MAX));
}

}  // namespace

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

int StartdStep::initialize()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return 1;
    initialize(id(), d->executeDirectory().chars());
    StepVars* vars = stepVars();
    _job_class = vars != nullptr ? vars->jobClass.chars() : "";
    // A step takes at least the one starter slot its starter fills here.
    _initiators = tasks_on(*this, d->machine());
    if (_initiators <= 0)
        _initiators = 1;
    // The step's CPU limits as this node enforces them.
    if (vars != nullptr) {
        _task_cpu_soft_limit = limitsFactor(vars->stepCpuLimit->soft);
        _task_cpu_hard_limit = limitsFactor(vars->stepCpuLimit->hard);
    }
    return 0;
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
    makeDispatchUsage();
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
    string listName;
    listName.sprintf("StepList.%d", StepList::takeIndex());
    j->stepList.listName = listName;
    j->stepList.addStep(this);   // (the step keeps the id its file names)
    stepVars(new StepVars());
    makeDispatchUsage();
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

void StartdStep::send_acct_totals()
{
    statusLock.pr();
    // An ended step's accounting goes out with its final status; a tick
    // that comes later sends nothing.
    if (isTerminated()) {
        statusLock.v();
        return;
    }
    if (_dispatch_usage != nullptr && _dispatch_usage->usageFile != nullptr)
        _dispatch_usage->usageFile->fileWrite();
    if (inTree()) {
        childrenStatusLock.p();
        updateHierarchicalAcct(_status);
        childrenStatusLock.v();
    } else if (Startd* d = Startd::theStartd) {
        d->queueAccounting(this);
    }
    statusLock.v();
}

// ---------------------------------------------------------------- wall-clock limits

namespace {

// What a watcher thread takes along: never the step record, which may go
// while the watcher waits.
struct WallClockBlock {
    std::shared_ptr<WallClockWatch> watch;
    string stepId;
    int kind;
    StartdStep* step;   // referenced until the watcher has started
};

const char* wall_clock_word(int kind) { return kind == StarterTable::LIMIT_WALL_CLOCK_SOFT ? "soft" : "hard"; }

const char* wall_clock_name(int kind)
{
    return kind == StarterTable::LIMIT_WALL_CLOCK_SOFT ? "WALL_CLOCK_LIMIT_SOFT" : "WALL_CLOCK_LIMIT_HARD";
}

long long ms_per_second()
{
    Startd* d = Startd::theStartd;
    return d != nullptr ? d->msPerSecond() : 1000;
}

}  // namespace

void StartdStep::waitForWallClock(void* arg)
{
    static const char* const fn = "static void StartdStep::waitForWallClock(int, char**)";
    std::unique_ptr<WallClockBlock> b(static_cast<WallClockBlock*>(arg));
    // From here on only the copy of the step's id is used.
    dprintfx(0x100000, 0, "releasing  ref count on step for waitForWallClock \n");
    if (b->step != nullptr)
        relRef(b->step, fn, __LINE__);
    b->step = nullptr;
    dprintfx(0x20000, 0, "%s: Waiting on %s limit\n", fn, wall_clock_word(b->kind));
    b->watch->watch([&] {
        Startd* d = Startd::theStartd;
        if (d != nullptr && !d->isShuttingDown())
            d->queueNegotiator(
                new StepLimitOutboundTransaction(b->kind, b->stepId, KW_ROUTE_STARTD, KW_ROUTE_NEGOTIATOR));
        const char* name = b->kind == StarterTable::LIMIT_WALL_CLOCK_HARD   ? "WALL_CLOCK_LIMIT_HARD"
                           : b->kind == StarterTable::LIMIT_WALL_CLOCK_SOFT ? "WALL_CLOCK_LIMIT_SOFT"
                                                                            : "Unknown";
        dprintfx(8, 0, "%s: %s exceeded for step %s\n", fn, name, b->stepId.chars());
    });
    dprintfx(0x20000, 0, "%s: %s timer for step %s is being deleted\n", fn, wall_clock_name(b->kind),
             b->stepId.chars());
}

void StartdStep::setupWallClock()
{
    if (!isPrimaryNode())
        return;
    StepVars* v = stepVars();
    if (v == nullptr)
        return;
    const long long scale = ms_per_second();
    struct Arm {
        std::shared_ptr<WallClockWatch>* slot;
        long long limit;
        int kind;
    } arms[] = {{&_soft_wall_clock, -1, StarterTable::LIMIT_WALL_CLOCK_SOFT},
                {&_hard_wall_clock, -1, StarterTable::LIMIT_WALL_CLOCK_HARD}};
    {
        // An extension may change the limits from another thread.
        std::lock_guard<std::mutex> g(_wall_clock_lock);
        arms[0].limit = v->wallClockLimit->soft;
        arms[1].limit = v->wallClockLimit->hard;
    }
    for (Arm& a : arms) {
        if (a.limit < 0)
            continue;
        std::shared_ptr<WallClockWatch> w;
        {
            std::lock_guard<std::mutex> g(_wall_clock_lock);
            if (*a.slot)
                continue;
            const long long ms = a.limit > 0x7fffffffLL * 1000 / scale ? 0x7fffffffLL * 1000 : a.limit * scale;
            w = std::make_shared<WallClockWatch>(ms);
            *a.slot = w;
        }
        dprintfx(0x100000, 0,
                 a.kind == StarterTable::LIMIT_WALL_CLOCK_SOFT ? "getting  ref count on step for waitForWallClock \n"
                                                               : "getting  ref count on step for wait for wallclock limit\n");
        // (A step without a job gets no reference; the watcher then leaves
        // it alone.)
        StartdStep* held = getRef(this, "void StartdStep::setupWallClock()", __LINE__) > 0 ? this : nullptr;
        WallClockBlock* b = new WallClockBlock{w, id(), a.kind, held};
        int rc = Thread::start(Thread::default_attrs, &StartdStep::waitForWallClock, b, 0,
                               "StartdStep::waitForWallClock");
        if (rc < 0) {
            // Thread::start has logged it: this limit is not watched.
            if (held != nullptr)
                relRef(held, "void StartdStep::setupWallClock()", __LINE__);
            delete b;
            std::lock_guard<std::mutex> g(_wall_clock_lock);
            a.slot->reset();
        }
    }
}

namespace {

// The seconds used of a limit whose clock had left milliseconds left.
int seconds_used(long long limit, long long left)
{
    const long long scale = ms_per_second();
    long long used = limit > 0x7fffffffLL ? 0x7fffffffLL : limit;
    used = (used * scale - left) / scale;
    if (used < 0)
        used = 0;
    return used > 0x7fffffffLL ? 0x7fffffff : static_cast<int>(used);
}

// Turns both clocks of a step (op: suspend or resume): the seconds used of
// the clock that answered done (the hard clock's when both did), else 0.
int turn_clocks(WallClockWatch* soft, WallClockWatch* hard, const StepVars* v,
                int (WallClockWatch::*op)(long long&), int done)
{
    int result = 0;
    long long left = 0;
    if (soft != nullptr && (soft->*op)(left) == done && v != nullptr)
        result = seconds_used(v->wallClockLimit->soft, left);
    if (hard != nullptr && (hard->*op)(left) == done && v != nullptr)
        return seconds_used(v->wallClockLimit->hard, left);
    return result;
}

}  // namespace

int StartdStep::ignoreWallClock()
{
    if (!isPrimaryNode())
        return 0;
    StepVars* v = stepVars();
    std::lock_guard<std::mutex> g(_wall_clock_lock);
    return turn_clocks(_soft_wall_clock.get(), _hard_wall_clock.get(), v, &WallClockWatch::suspend, 3);
}

int StartdStep::monitorWallClock()
{
    if (!isPrimaryNode())
        return 0;
    StepVars* v = stepVars();
    std::lock_guard<std::mutex> g(_wall_clock_lock);
    return turn_clocks(_soft_wall_clock.get(), _hard_wall_clock.get(), v, &WallClockWatch::resume, 1);
}

long long StartdStep::extendedLimit(long long old, long long inc)
{
    if (old < 0)
        return old;
    long long n = inc > 0x7fffffffLL ? 0x7fffffffLL : inc < -0x7fffffffLL ? -0x7fffffffLL : inc;
    n += old > 0x7fffffffLL ? 0x7fffffffLL : old;
    if (n > 0x7fffffffLL)
        return 0x7fffffffLL;
    return n < 0 ? 0 : n;
}

void StartdStep::adjustWallClock(long long seconds, int hard, int soft)
{
    dprintfx(0x20000, 0, "Calling StartdStep::adjustWallClock: inc_sec=%lld, inc_hard=%d, inc_soft=%d.\n", seconds,
             hard, soft);
    if (!isPrimaryNode())
        return;
    StepVars* v = stepVars();
    if (v == nullptr)
        return;
    // The clocks move by the increment as the stored limits take it: within
    // 32 bits of seconds.
    const long long inc = seconds > 0x7fffffffLL ? 0x7fffffffLL : seconds < -0x7fffffffLL ? -0x7fffffffLL : seconds;
    const long long ms = inc * ms_per_second();
    struct Change {
        int wanted;
        long long* limit;
        std::shared_ptr<WallClockWatch>* clock;
        const char* current;
        const char* expired;
        const char* prolonged;
    } changes[] = {
        {hard, &v->wallClockLimit.make().hard, &_hard_wall_clock,
         "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", "_hard_wall_clock_timer is already expired.\n",
         "_hard_wall_clock_timer prolonged by %lld sec.\n"},
        {soft, &v->wallClockLimit.make().soft, &_soft_wall_clock,
         "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", "_soft_wall_clock_timer is already expired.\n",
         "_soft_wall_clock_timer prolonged by %lld sec.\n"},
    };
    std::lock_guard<std::mutex> g(_wall_clock_lock);
    for (Change& c : changes) {
        if (!c.wanted)
            continue;
        long long old = *c.limit;
        *c.limit = extendedLimit(old, seconds);
        dprintfx(0x20000, 0, c.current, old, *c.limit);
        if (!*c.clock)
            continue;
        if ((*c.clock)->adjust(ms) == 0)
            dprintfx(0x20000, 0, c.expired);
        else
            dprintfx(0x20000, 0, c.prolonged, seconds);
    }
}

void StartdStep::endWallClock()
{
    std::shared_ptr<WallClockWatch> soft, hard;
    {
        std::lock_guard<std::mutex> g(_wall_clock_lock);
        soft = _soft_wall_clock;
        hard = _hard_wall_clock;
    }
    if (soft)
        soft->stop();
    if (hard)
        hard->stop();
}

int StartdStep::wallClockArmed(int kind)
{
    std::lock_guard<std::mutex> g(_wall_clock_lock);
    return kind == StarterTable::LIMIT_WALL_CLOCK_SOFT ? _soft_wall_clock != nullptr : _hard_wall_clock != nullptr;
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
    // A step whose collection was closed when its status file was last
    // written has nothing to ask for.
    if (_hier_state == Status::NO_COLLECTION) {
        dprintfx(D_STARTD, 0, "%s: No need to recollect status from children.\n", fn);
        return 0;
    }
    // The restored collection is given up (it holds no reference: none is
    // taken back from a status file).
    _hier_state = Status::NO_COLLECTION;
    if (_collection_ref) {
        _collection_ref = 0;
        relRef(this, fn, __LINE__);
    }
    // Without children nobody is asked: the caller reports the status.
    if (_child_count <= 0 || _children.size() == 0) {
        dprintfx(D_STARTD, 0, "%s: No need to recollect status from children.\n", fn);
        return 0;
    }
    HierarchicalCommunique* hc = new (std::nothrow) HierarchicalCommunique(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
    if (hc == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s:Unable to create HierarchicalCommunique object.\n", fn);
        return 0;
    }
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
    RecordFile::Records recs;
    stepRecords(recs);
    return _status_file->saveRecords(recs) == StatusFile::OK ? 0 : 2;
}

void StartdStep::stepRecords(RecordFile::Records& recs)
{
    auto number = [&](int code, int v) { recs[static_cast<unsigned int>(code)] = RecordFile::intValue(v); };
    auto text = [&](int code, const string& v) {
        recs[static_cast<unsigned int>(code)] = RecordFile::textValue(v.chars());
    };
    text(StatusFile::JOB_CLASS, _job_class);
    text(StatusFile::SCHEDD_HOST, _schedd_host);
    text(StatusFile::PARENT_NODE, _parent_node);
    number(StatusFile::CHILD_COUNT, _child_count);
    number(StatusFile::TREE_LEVEL, _tree_level);
    number(StatusFile::UID, static_cast<int>(_uid));
    recs[StatusFile::TASK_CPU_SOFT_LIMIT] = RecordFile::int64Value(_task_cpu_soft_limit);
    recs[StatusFile::TASK_CPU_HARD_LIMIT] = RecordFile::int64Value(_task_cpu_hard_limit);
    number(StatusFile::INITIATORS, _initiators);
    number(StatusFile::JOB_KEY, jobKey);
    number(StatusFile::DISPATCH_TIME, dispatchTime);
    // Decided here, from the step's tasks: a step taken back from its file
    // has none to decide it by.
    number(StatusFile::IS_PRIMARY_NODE, isPrimaryNode());
    number(StatusFile::HIER_STATE, _hier_state);
    string children = childrenText();
    dprintfx(0x100000, 0, "The child list stored is %s.\n", children.chars());
    text(StatusFile::CHILDREN, children);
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
    const int ckptCodes[] = {StatusFile::CHECKPOINTING, StatusFile::CKPT_START_TIME, StatusFile::CKPT_END_TIME,
                             StatusFile::CKPT_RETURN_CODE};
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

bool StartdStep::alreadyTerminated()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return false;
    std::string terminated = std::string(d->executeDirectory().chars()) + "/terminated";
    return alreadyTerminated(terminated.c_str());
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

void StartdStep::change_state(int state)
{
    _state = state;
    _state_timer = Timer::now();
}

const char* StartdStep::stateName(int state)
{
    switch (state) {
    case STARTD_JOB_NEW: return "STARTD_JOB_NEW";
    case STARTD_JOB_RUNNING: return "STARTD_JOB_RUNNING";
    case STARTD_JOB_KILLED: return "STARTD_JOB_KILLED";
    case STARTD_JOB_VACATED: return "STARTD_JOB_VACATED";
    case STARTD_JOB_SUSPENDED: return "STARTD_JOB_SUSPENDED";
    case STARTD_JOB_RECOVERING: return "STARTD_JOB_RECOVERING";
    case STARTD_JOB_PENDING: return "STARTD_JOB_PENDING";
    case STARTD_JOB_FINISHED: return "STARTD_JOB_FINISHED";
    case STARTD_JOB_TASKS_ENDED: return "STARTD_JOB_TASKS_ENDED";
    default: return "UNKNOWN";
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
    // The node's SMT state goes back to its start-up state first.
    restoreSmt("void StartdStep::cleanup_dir(unsigned int)");
    StepVars* sv = stepVars();
    if (d == nullptr || sv == nullptr)
        return;
    // A checkpointing step keeps its directory: the checkpoint directory
    // of the configuration, under which the checkpoint product keeps its
    // files, is not cleaned by this daemon.
    if (sv->checkpoint != StepVars::CHECKPOINT_NO) {
        if (sv->ckptExecDirSrc == StepVars::FROM_CONFIG && ConfigStore::instance().get_bool("REPLIKON_ENABLEMENT", 0))
            dprintfx(D_CKPT, 0,
                     "Checkpoint using Replikon has been enabled. Will not remove directories created under the "
                     "specified CKPT_EXECUTE_DIR\n");
        return;
    }
    if (mode != SERIAL && mode != HEXASPAN && masterTask() == nullptr)
        return;
    std::string name = id().chars();
    std::string path = std::string(d->executeDirectory().chars()) + "/" + name;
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

void StartdStep::move_files()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return;
    std::string terminated = std::string(d->executeDirectory().chars()) + "/terminated";
    move_files(terminated.c_str());
}

void StartdStep::finish()
{
    if (Startd::theStartd == nullptr)
        return;
    cleanup_dir(static_cast<unsigned int>(-1));
    // The status road reads the usage file under the status lock.
    statusLock.p();
    move_files();
    statusLock.v();
}

void StartdStep::failedRecovery()
{
    static const char* const why = "Startd could not read Job Status File or reach the Starter.";
    Startd* d = Startd::theStartd;
    dprintfx(D_ALWAYS, 0, "Step %s: %s\n", id().chars(), why);
    // The job queue daemon that owns the step is the host its id names.
    if (_schedd_host.empty() && _status_file != nullptr)
        _schedd_host = _status_file->scheddHost();
    string text(why);
    stepLock.p();
    _status.state(Status::VACATED);
    _status.setMessage(text, Status::MSG_ERROR);
    if (_status_file != nullptr)
        _status_file->save(StatusFile::MESSAGE, &text);
    stepLock.v();
    if (d != nullptr) {
        d->finalStatus(this);
        d->starter_table.removeEntry(this);
    }
}

// ---------------------------------------------------------------- the step's starter

void StartdStep::reaper(int waitStatus)
{
    Startd* d = Startd::theStartd;
    int pid = _starter_pid;
    if (waitStatus >= 0) {
        if (WIFSIGNALED(waitStatus)) {
            dprintfx(D_ALWAYS, 0, "Starter %d died on signal %d\n", pid, WTERMSIG(waitStatus));
            dprintfx(D_ALWAYS, 0, "Starter %d core file generated, coredump status = %d\n", pid,
                     WCOREDUMP(waitStatus) ? 128 : 0);
        } else {
            dprintfx(D_ALWAYS, 0, "Starter %d exited with status %d\n", pid, WEXITSTATUS(waitStatus));
        }
    }
    statusLock.pr();
    int ended = isTerminated();
    statusLock.v();
    if (ended || d == nullptr)
        return;
    if (_flags & START_FAILED) {
        // The start path marked the step before it killed this starter: it
        // rejects and reports the step itself.
        dprintfx(D_ALWAYS, 0, "Step %s is being rejected; its starter %d is not restarted.\n", id().chars(), pid);
        return;
    }
    if (!(_flags & RECOVERING)) {
        d->starter_table.recover_starter(this);
        return;
    }
    // The recovery starter ended too: no further starter.
    endWithoutReport();
}

void StartdStep::endWithoutReport()
{
    Startd* d = Startd::theStartd;
    statusLock.p();
    stepLock.p();
    // The usage the starters last wrote: the step's (none: zero) and the
    // starter's (none: what the dispatch usage holds).
    if (_status_file == nullptr || _status_file->restore(StatusFile::STEP_USAGE, &_step_rusage) != 0)
        _step_rusage.copyUsage(Rusage());
    if (_status_file == nullptr || _status_file->restore(StatusFile::STARTER_USAGE, &_starter_rusage) != 0) {
        if (_dispatch_usage != nullptr)
            _starter_rusage.copyUsage(_dispatch_usage->starterUsage);
    }
    // The larger step usage is the step's final one; the starter's block
    // goes with the step block it came with.
    if (_dispatch_usage != nullptr && _step_rusage.utime_sec > _dispatch_usage->stepUsage.utime_sec) {
        _dispatch_usage->stepUsage.copyUsage(_step_rusage);
        _dispatch_usage->starterUsage.copyUsage(_starter_rusage);
    }
    // A preempted step gave its starters back when it was preempted: it
    // takes them again before it leaves the table, which gives them back
    // once more. (Here, with the step's locks released: the machine's lock
    // comes before them.)
    const int preempted = _status.state() == Status::PREEMPTED;
    validateStatus();
    stepLock.v();
    statusLock.v();
    if (d != nullptr) {
        if (preempted)
            d->starter_table.unpreemptEntry(this);
        d->finalStatus(this);
        d->starter_table.removeEntry(this);
    }
}

void StartdStep::recover_starter()
{
    static const char* const fn = "void StartdStep::recover_starter()";
    Startd* d = Startd::theStartd;
    // The previous starter, as record 6 names it: the machine's SMT state
    // after it and its log are tidied.
    int previous = 0;
    if (_status_file != nullptr && _status_file->restore(StatusFile::STARTER_PID, &previous) == 0 && previous != 0) {
        restoreSmt(fn);
        if (d != nullptr)
            d->clean_starter_log(previous);
    }
    _flags = RECOVERING;
    // As at a start, the recovery starter is heard only once it is recorded
    // (its pid saved, or it disowned): what it sends before that waits.
    if (d != nullptr)
        d->starter_table.beginStart(this);
    StarterProcess* p = new StarterProcess();
    dprintfx(0x100000, 0, "Step %s: Starting Vorax_starter in recovery mode\n", id().chars());
    int pid = p->exec_recover_starter(id().chars());
    _starter_pid = pid;
    if (pid <= 0) {
        // exec_recover_starter has logged why.
        _starter_start_time = 0;
        delete p;
        if (d != nullptr)
            d->starter_table.endStart(this);
        return;
    }
    _starter_start_time = StarterProcess::startTimeOf(pid);
    dprintfx(D_ALWAYS, 0, "JOB_RECOVERY: Step %s: Starting in recover mode. Starter process id = %d\n", id().chars(),
             pid);
    _flags |= STARTER_STARTED;
    change_state(STARTD_JOB_RECOVERING);
    long long started = static_cast<long long>(_starter_start_time.load());
    int rc = _status_file == nullptr ? StatusFile::FAILED : _status_file->saveStarter(pid, started);
    int failed = rc != 0;
    if (failed) {
        dprintfx(D_ALWAYS, 0, "JOB_RECOVERY: %s can't to write status file, errno = %d\n", id().chars(), errno);
        _flags |= RECOVERY_DISOWNED;
        p->kill(SIGKILL);
    }
    if (d != nullptr)
        d->starter_table.endStart(this);
    // Counted active until its end; from here on the record belongs to its
    // wait thread, whose end of the starter finds the step by its pid.
    if (d != nullptr)
        d->starter_table.incrShutdownActiveCount();
    p->starterWait();
    if (failed && d != nullptr)
        d->handleIOerror();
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

int StartdStep::job_limit_check()
{
    long long used = 0;
    statusLock.pr();
    if (_dispatch_usage != nullptr)
        used = usedCpu(_dispatch_usage->stepUsage);
    statusLock.v();
    stepLock.p();
    int flags = _flags.load();
    int act = limitActions(used, _task_cpu_hard_limit, _task_cpu_soft_limit, flags);
    _flags |= flags & (LIMIT_HARD_DONE | LIMIT_SOFT_DONE);
    stepLock.v();
    StepVars* v = stepVars();
    KwLimit none(KwLimit::STEP_CPU);
    const KwLimit& limit = v != nullptr ? v->stepCpuLimit.get() : none;
    // Hard first, then soft; each acts once.
    if (act & 1)
        redline_cpu(StarterTable::LIMIT_TASK_CPU_HARD, "task cpu hard", _task_cpu_hard_limit, limit);
    if (act & 2)
        redline_cpu(StarterTable::LIMIT_TASK_CPU_SOFT, "task cpu soft", _task_cpu_soft_limit, limit);
    return 0;
}

void StartdStep::redline_cpu(int type, const char* name, long long value, const KwLimit& limit)
{
    Startd* d = Startd::theStartd;
    dprintfx(D_ALWAYS, 0, "startd: Children of starter %d exceeded the %s limit of %lld\n", _starter_pid.load(), name,
             value);
    if (_starter_pid <= 0) {
        dprintfx(D_ALWAYS, 0, "redline_cpu: no starter process active for step %s.\n", id().chars());
        if (d != nullptr)
            d->starter_table.endWithoutStarter(this, Status::REMOVED, nullptr);
        return;
    }
    if (type == StarterTable::LIMIT_TASK_CPU_HARD || type == StarterTable::LIMIT_WALL_CLOCK_HARD) {
        // The usage so far is kept: the final one is the best of it and
        // of what the starter reports.
        statusLock.p();
        stepLock.p();
        save_usage();
        _flags |= USAGE_FROZEN;
        stepLock.v();
        statusLock.v();
    }
    if (type == StarterTable::LIMIT_CKPT_SOFT) {
        // A parallel interactive step of the checkpoint product is
        // checkpointed by the master of its parallel-environment host, not
        // by its starter: that master aborts the checkpoint.
        stepLock.p();
        StartdReplikonCkptParms* p = nullptr;
        if (mode == Step::PARALLEL && StartdReplikonCkptParms::viaMaster(this)) {
            p = new StartdReplikonCkptParms(this, nullptr);
            p->get_ref("StartdStep::redline_cpu");
        }
        stepLock.v();
        if (p != nullptr) {
            p->sendToMaster();
            p->rel_ref("StartdStep::redline_cpu");
            return;
        }
    }
    KwLimit rec(KwLimit::STEP_CPU);
    rec.resourceCode = limit.resourceCode;
    rec.hard = limit.hard;
    rec.soft = limit.soft;
    JobLimitOutboundTransaction* t = new JobLimitOutboundTransaction(this, type, rec);
    t->get_ref("StartdStep::redline_cpu");
    StarterTable::exchangeWithStarter(_starter_pid, t, 3);
    if (!t->sent)
        dprintfx(D_ALWAYS, 0, "The %s limit order did not reach the starter %d of step %s.\n", name, _starter_pid.load(),
                 id().chars());
    t->rel_ref("StartdStep::redline_cpu");
}

// ---------------------------------------------------------------- orders to the starter

int StartdStep::kill_starter(int sig)
{
    int rc = StarterTable::signalStarter(this, sig);
    dprintfx(D_ALWAYS, 0, "kill_starter: Sending signal %d to starter %d.\n", sig, _starter_pid.load());
    return rc;
}

void StartdStep::orderStarter(int sig, int state, int endState, const char* why, const char* noStarter)
{
    statusLock.p();
    stepLock.p();
    int starter = _starter_pid > 0;
    if (!starter && noStarter != nullptr)
        dprintfx(D_ALWAYS, 0, noStarter, id().chars());
    if (starter) {
        // The usage so far is kept for the step's final accounting: its
        // processes are about to go.
        save_usage();
        _flags |= KILL_ORDERED | USAGE_FROZEN;
        _state = state;
        kill_starter(sig);
    }
    stepLock.v();
    statusLock.v();
    if (!starter && Startd::theStartd != nullptr)
        Startd::theStartd->starter_table.endWithoutStarter(this, endState, why);
}

void StartdStep::kill_job(int mode)
{
    const int ok = mode == 1;
    // The status lock before the step's: the usage kept here is the one the
    // status road and the accounting tick read under it.
    statusLock.p();
    stepLock.p();
    dprintfx(D_ALWAYS, 0, ok ? "Called kill_job(OK)\n" : "Called kill_job(NOT_OK)\n");
    if (_starter_pid > 0) {
        dprintfx(D_ALWAYS, 0, "Deleting active job %s.\n", id().chars());
        // The usage so far is kept for the step's final accounting: a
        // starter that has to be forced sends no final report.
        save_usage();
        _flags |= KILL_ORDERED | USAGE_FROZEN;
        // The time of the change starts the wait before the kill is forced.
        change_state(STATE_KILL_ORDERED);
        kill_starter(ok ? SIGINT : SIGQUIT);
        stepLock.v();
        statusLock.v();
        return;
    }
    // The rejection reports the step's status, which takes the status lock.
    statusLock.v();
    // A step whose starter is not started yet never runs.
    dprintfx(D_ALWAYS, 0, "Deleting pending job %s.\n", id().chars());
    doRejectJob(REJECT_KILLED, string(""));
    stepLock.v();
}

void StartdStep::vacate_order(int sig)
{
    dprintfx(D_ALWAYS, 0, "Called vacate_order() for step %s.\n", id().chars());
    orderStarter(sig, STATE_VACATE_ORDERED, Status::VACATED, nullptr, "VACATE_JOB: no starter process active for step %s.\n");
}

int StartdStep::send_kill_signal()
{
    dprintfx(D_ALWAYS, 0, "killing starter for step %s , pid %d \n", id().chars(), _starter_pid.load());
    kill_job(0);
    return 0;
}

int StartdStep::evaluate_situation(StartdMachine* m)
{
    // 1 true; false, and logged once for the step, when it cannot be
    // evaluated.
    auto holds = [&](int which) {
        int r = m != nullptr ? m->evaluatePolicy(which, this) : 0;
        if (r >= 0)
            return r;
        if (!(_policy_unevaluable & (1 << which))) {
            _policy_unevaluable |= 1 << which;
            static const char* const cannot[StartdMachine::POLICY_COUNT] = {
                "Can't evaluate machine boolean \"SUSPEND\"\n", "Can't evaluate machine boolean \"CONTINUE\"\n",
                "Can't evaluate machine boolean \"VACATE\"\n", "Can't evaluate machine boolean \"KILL\"\n"};
            dprintfx(D_ALWAYS, 0, cannot[which]);
            dprintfx(D_ALWAYS, 0, "The run policy's %s expression counts as false for step %s.\n",
                     StartdMachine::policyName(which), id().chars());
        }
        return 0;
    };
    const int state = _state;
    if (state == STARTD_JOB_VACATED && holds(StartdMachine::POLICY_KILL)) {
        _flags |= POLICY_KILL_MARK;
        return 1;
    }
    if (state == STARTD_JOB_SUSPENDED && holds(StartdMachine::POLICY_VACATE)) {
        _flags |= POLICY_VACATE_MARK;
        return 1;
    }
    if (state == STARTD_JOB_RUNNING && holds(StartdMachine::POLICY_SUSPEND)) {
        suspend_order();
        return 0;
    }
    if (state == STARTD_JOB_SUSPENDED && holds(StartdMachine::POLICY_CONTINUE)) {
        resume_order();
        return 0;
    }
    if (state == STARTD_JOB_KILLED && Timer::now() - _state_timer > KILL_FORCE_SECONDS) {
        dprintfx(D_ALWAYS, 0, "Forcing job %s\n", id().chars());
        if (_starter_pid > 0)
            kill_starter(SIGKILL);
        else
            dprintfx(D_ALWAYS, 0, "Called force_job, but no starter process active\n");
    }
    return 0;
}

// ---------------------------------------------------------------- the start

int StartdStep::accept_start_job_request()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr || _status_file == nullptr)
        return 0;
    const int when = dispatchTime;
    // The file is made whole: the step's records and its pending state in
    // the one write that creates it (a temporary file synced, renamed where
    // no file of the name is, the directory synced). A crash leaves no file
    // (the order was never answered) or the accepted step; the answer goes
    // only once the file is on disk. The state in memory follows the file.
    RecordFile::Records recs;
    stepRecords(recs);
    StatusFile::statusRecords(_status, recs);
    recs[StatusFile::STATE] = RecordFile::intValue(Status::PENDING);
    int rc = _status_file->create(recs);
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
            int rebuilt = t->reconstruct(_status_file->fileName().chars(), d->executeDirectory().chars());
            Job* j = t->job();
            j->get_ref("StartdStep::accept_start_job_request");
            active = t->dispatchTime;
            j->rel_ref("StartdStep::accept_start_job_request");
            if (!rebuilt) {
                // The step may have ended between the two looks: its files
                // left for "terminated" after this order found its status
                // file and before it looked in the table. A repeat of the
                // dispatch that ended is ignored, as after its end.
                if (alreadyTerminated()) {
                    dprintfx(D_ALWAYS, 0,
                             "Step %s (dispatched at %s) has already terminated on this node, start order is "
                             "ignored.\n",
                             id().chars(), StartdJobCmd::dispatchText(when).c_str());
                    return 2;
                }
                return -1;
            }
            dprintfx(D_ALWAYS, 0, "Already active step %s was dispatched at %s.\n", id().chars(),
                     StartdJobCmd::dispatchText(active).c_str());
        }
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
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "JOB_START: %s can't to write status file, errno = %d\n", id().chars(), errno);
        // The failed create placed no file of its own: a file of the name
        // now is another order's of the same step, and stays.
        detachFiles();
        d->handleIOerror();
        return 0;
    }
    _status.setState(Status::PENDING);
    if (alreadyTerminated()) {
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

int StartdStep::hasVirtualMaster() const
{
    const StepVars* v = const_cast<StartdStep*>(this)->stepVars();
    return mode == Step::PARALLEL && v != nullptr && (v->flags & StepVars::REPLIKON) != 0 &&
           (v->flags & StepVars::MPICH) == 0;
}

namespace {

KwError* internalError(const char* what, int line)
{
    KwError* e = new KwError(0x82, KwError::WARNING, 0, 1, 14,
                             "%1$s: 2512-020 Internal error: %2$s (file: %3$s line: %4$d).\n");
    e->arg(dprintf_command()).arg(what).arg(__FILE__).arg(static_cast<long long>(line));
    return e;
}

}  // namespace

void StartdStep::setupVirtualMaster()
{
    static const char* const fn = "void StartdStep::setupVirtualMaster()";
    dprintfx(0x8200, 0, "%s: Master VIP is %s.\n", fn, masterVirtualIp.chars());
    dprintfx(0x8200, 0, "%s: VIMBRE Hostname is %s.\n", fn, peHost.chars());
    struct in_addr addr;
    if (inet_pton(AF_INET, masterVirtualIp.chars(), &addr) != 1)
        throw internalError("inet_pton call failed", __LINE__);
    if (Machine::add_aux_in_addr(peHost.chars(), addr) == 0)
        throw internalError("Cannot add address to Machine BTrees", __LINE__);
}

void StartdStep::removeVirtualMaster()
{
    static const char* const fn = "void StartdStep::removeVirtualMaster()";
    struct in_addr addr;
    if (inet_aton(masterVirtualIp.chars(), &addr) == 0) {
        dprintfx(D_ALWAYS, 0, "%s: Unable to convert master virtual address \"%s\" to an in_addr.\n", fn,
                 masterVirtualIp.chars());
        return;
    }
    if (Machine::remove_aux_in_addr(peHost.chars(), addr) == 0)
        dprintfx(D_ALWAYS, 0, "%s: Unable to remove master virtual address \"%s\" from Machine BTrees.\n", fn,
                 masterVirtualIp.chars());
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
    // The CPU reserved at admission goes back; a step refused for want of
    // one reserved none. The table is looked up once the step's lock is
    // let go: it reads the machine's lock, which comes before the step's.
    const int reserved =
        d != nullptr && code != REJECT_NO_EXCLUSIVE_CPU && (_flags.fetch_and(~CPU_RESERVED) & CPU_RESERVED);
    stepLock.v();
    if (reserved)
        if (StartdLinuxCpuAffinity* a = d->affinityTable())
            a->releaseCpu(id().chars());
    // The state and the message are written under the status lock, which
    // the status road reads them under; the step's lock is not held with it.
    statusLock.p();
    if (!isTerminated()) {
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
        d->stepEventUpdate();
    }
    stepLock.p();
}

// ---------------------------------------------------------------- machine-wide orders

namespace {

// One step's part of a machine-wide suspend or resume (the step's lock
// held), logged with the order's two texts; false when the step has no
// starter to tell.
bool order_own_starter(StartdStep* s, const char* called, const char* noStarter, int sig, int state)
{
    dprintfx(D_ALWAYS, 0, called);
    if (s->_starter_pid <= 0) {
        dprintfx(D_ALWAYS, 0, noStarter);
        return false;
    }
    s->kill_starter(sig);
    s->change_state(state);
    return true;
}

}  // namespace

// A suspended step's checkpoint interval waits with it.
void StartdStep::suspend_order()
{
    if (order_own_starter(this, "Called suspend_order()\n", "Called suspend_order, but no starter process active\n",
                          SIGUSR1, STARTD_JOB_SUSPENDED))
        suspendCkptInterval();
}

void StartdStep::resume_order()
{
    if (order_own_starter(this, "Called resume_order()\n", "Called resume_order, but no starter process active\n",
                          SIGCONT, STARTD_JOB_RUNNING))
        resumeCkptInterval();
}

int StartdStep::suspend_job()
{
    Startd* d = Startd::theStartd;
    int pid = _starter_pid;
    if (d != nullptr && pid > 1 && d->process_tracking_suspend_job(pid, 0) != 0 &&
        d->process_tracking_suspend_job(pid, 1) != 0)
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

// ---------------------------------------------------------------- preempting in place

StartdStep::StatusView StartdStep::statusView()
{
    StatusView v;
    statusLock.pr();
    v.state = _status.state();
    v.preemptable = _status.isPreemptable();
    v.terminated = isTerminated();
    statusLock.v();
    return v;
}

int StartdStep::preemptEnding(const StatusView& v) const
{
    int st = _state;
    if (st == STATE_VACATE_ORDERED || st == STARTD_JOB_TASKS_ENDED || st == STARTD_JOB_FINISHED ||
        st == STATE_KILL_ORDERED)
        return 1;
    return !(v.preemptable || v.state == Status::PENDING);
}

int StartdStep::preempt(const StatusView& v)
{
    if (preemptEnding(v)) {
        dprintfx(D_ALWAYS, 0, "Step %s is either terminated or in the process of termination. Skipping preemption.\n",
                 id().chars());
        return 1;
    }
    if (v.state == Status::PENDING) {
        dprintfx(0x100000, 0,
                 "JOB_PREEMPT: step %s has not reached READY state, setting a pending preempt request.\n",
                 id().chars());
        _pending_preempt = 1;
        return 0;
    }
    rc_stop_resume rc = stop(0);
    explainStopResumeRC(rc);
    dprintfx(D_ALWAYS, 0, "Sending preempt trans to starter\n");
    _owed_starter_order = CMD_PreemptJob;
    return rc != RC_STOP_RESUME_OK ? 1 : 0;
}

int StartdStep::unpreempt(const StatusView& v)
{
    if (preemptEnding(v)) {
        dprintfx(D_ALWAYS, 0, "Step %s is either terminated or in the process of termination. Skipping unpreemption\n",
                 id().chars());
        return 1;
    }
    if (_pending_preempt) {
        _pending_preempt = 0;
        return 0;
    }
    rc_stop_resume rc = resume(v);
    explainStopResumeRC(rc);
    dprintfx(D_ALWAYS, 0, "Sending unpreempt trans to starter\n");
    _owed_starter_order = CMD_JobResume;
    return rc == RC_STOP_RESUME_WINDOWS || rc == RC_STOP_RESUME_PROCESSES ? 1 : 0;
}

StartdStep::rc_stop_resume StartdStep::stop(int)
{
    static const char* const fn = "StartdStep::stop";
    Startd* d = Startd::theStartd;
    const int pid = _starter_pid;
    dprintfx(D_ALWAYS, 0, "stop: Starter %d step Id %s \n", pid, id().chars());
    _last_stop_rc = RC_STOP_RESUME_OK;
    if (_stopped) {
        dprintfx(0x20000, 0, "%s: Step %s is already stopped.\n", fn, id().chars());
        return RC_STOP_RESUME_OK;
    }
    const int busy = _state == STATE_KILL_ORDERED || _state == STATE_VACATE_ORDERED;
    if (busy)
        dprintfx(0x20000, 0, "%s: Step %s is being terminated, process tracking state will not be changed.\n", fn,
                 id().chars());
    else if (d != nullptr && pid > 1 && d->process_tracking_set_state(pid, 0x200) == 19)
        wait_for_checkpoint(0x200);   // being checkpointed: the stop goes on (another failure is only logged)
    disableWindows(fn);
    if (busy) {
        dprintfx(0x20000, 0,
                 "%s: Step %s is being either checkpointed or terminated.  The windows are free for the next time "
                 "slice, but this step will not be suspended until the checkpoint or termination is complete.\n",
                 fn, id().chars());
        _stop_pending = 1;
        _stopped = 1;
    } else if (suspend_job() != 0) {
        _last_stop_rc = RC_STOP_RESUME_PROCESSES;
        _owed_mails.push_back({1, _last_stop_rc});
    }
    freeWindows(fn);
    if (!ckptRunning)
        suspendCkptInterval();
    ignoreWallClock();
    _stopped = 1;
    dprintfx(D_ALWAYS, 0, "stop: Suspended Starter %d with id %s\n", pid, id().chars());
    return static_cast<rc_stop_resume>(_last_stop_rc);
}

StartdStep::rc_stop_resume StartdStep::resume(const StatusView& v)
{
    Startd* d = Startd::theStartd;
    const int pid = _starter_pid;
    _last_resume_rc = RC_STOP_RESUME_OK;
    if (!_stopped)
        return RC_STOP_RESUME_OK;
    if (v.terminated) {
        _last_resume_rc = RC_STOP_RESUME_ENDED;
        return RC_STOP_RESUME_ENDED;
    }
    if (_stop_pending) {
        dprintfx(0x20000, 0, "resume: Job is checkpointing; load windows but don't resume processes\n");
    } else if (d != nullptr && pid > 1 && d->process_tracking_set_state(pid, 0x100) != 0) {
        _last_resume_rc = RC_STOP_RESUME_PROCESSES;
        _owed_mails.push_back({2, _last_resume_rc});
        return RC_STOP_RESUME_PROCESSES;
    }
    if (reloadWindows("StartdStep::resume") != 0) {
        _last_resume_rc = RC_STOP_RESUME_WINDOWS;
        _owed_mails.push_back({2, _last_resume_rc});
        return RC_STOP_RESUME_WINDOWS;
    }
    if (!_stop_pending && d != nullptr && pid > 1 && d->process_tracking_resume_job(pid, 0) != 0) {
        _last_resume_rc = RC_STOP_RESUME_PROCESSES;
        _owed_mails.push_back({2, _last_resume_rc});
        return RC_STOP_RESUME_PROCESSES;
    }
    if (enableWindows() != 0) {
        _last_resume_rc = RC_STOP_RESUME_WINDOWS;
        _owed_mails.push_back({2, _last_resume_rc});
        return RC_STOP_RESUME_WINDOWS;
    }
    // A checkpoint under way keeps the interval clock stopped; the tracking
    // state then tells the step resumed while it is checkpointed.
    if (!ckptRunning)
        resumeCkptInterval();
    else if (d != nullptr && pid > 1)
        d->process_tracking_set_state(pid, 0x40000000);
    monitorWallClock();
    _stopped = 0;
    dprintfx(D_ALWAYS, 0, "resume: Resumed Starter %d %s\n", pid, id().chars());
    return RC_STOP_RESUME_OK;
}

void StartdStep::stopStepProcesses()
{
    Startd* d = Startd::theStartd;
    const int pid = _starter_pid;
    int rc = d != nullptr && pid > 1 ? d->process_tracking_set_state(pid, 0x200) : -1;
    // Tracking says the step is being checkpointed: the stop goes on.
    if (rc == 19)
        rc = wait_for_checkpoint(0x200);
    if (rc == 0 && suspend_job() == 0) {
        _stop_pending = 0;
        return;
    }
    dprintfx(D_ALWAYS, 0, "%s: Failed for step %s.\n", "StartdStep::stopStepProcesses", id().chars());
}

namespace {

// The mail of a failed stop (stop 1) or resume (stop 0) of the step id.
void stop_resume_error_mail(const string& id, int stop, int rc)
{
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return;
    string text;
    text.sprintf(stop ? "Step %s encountered an error during suspension on machine %s. Depending on the "
                        "severity of this error the step may fail to restart during resume.\n"
                      : "Step %s encountered an error during resume on machine %s.\n",
                 id.chars(), d->hostName());
    const char* detail = nullptr;
    if (rc == StartdStep::RC_STOP_RESUME_PROCESSES)
        detail = stop ? "The process tracking kernel extension was unable to stop\nthe job step's processes.\n"
                      : "The process tracking kernel extension was unable to continue\nthe job step's "
                        "processes.\n";
    else if (rc == StartdStep::RC_STOP_RESUME_WINDOWS)
        detail = stop ? "The job step's adapter windows could not be disabled.\n"
                      : "The job step's adapter windows could not be enabled.\n";
    d->stepErrorMail(text,
                     stop ? "Reporting job suspension error to administrators.\n"
                          : "Reporting job resumption failure to administrators.\n",
                     detail);
}

}  // namespace

void StartdStep::stopErrorMail(int rc) { stop_resume_error_mail(id(), 1, rc); }

void StartdStep::resumeErrorMail(int rc) { stop_resume_error_mail(id(), 0, rc); }

void StartdStep::finishOrders()
{
    Startd* d = Startd::theStartd;
    stepLock.p();
    std::vector<std::pair<int, int>> mails;
    mails.swap(_owed_mails);
    int order = _owed_starter_order;
    _owed_starter_order = 0;
    int pid = _starter_pid;
    stepLock.v();
    for (const auto& mail : mails) {
        if (mail.first == 1)
            stopErrorMail(mail.second);
        else
            resumeErrorMail(mail.second);
    }
    if (order == 0 || pid <= 1 || d == nullptr)
        return;
    StarterStopOrderOutboundTransaction* t = StarterStopOrderOutboundTransaction::forOrder(order, this);
    t->get_ref("StartdStep::finishOrders");
    StarterTable::exchangeWithStarter(pid, t, 3);
    if (!t->sent)
        dprintfx(D_ALWAYS, 0, "The %s order did not reach the starter %d of step %s.\n",
                 order == CMD_PreemptJob ? "preempt" : "resume", pid, id().chars());
    t->rel_ref("StartdStep::finishOrders");
}

// ---------------------------------------------------------------- status

namespace {

// Every entry of list that has a status, in its order, to add.
template <class Add>
void appendEach(AttributedList<KwMachine, Status>& list, Add add)
{
    AttributedList<KwMachine, Status>::cursor_t cur = nullptr;
    while (AttributedList<KwMachine, Status>::AttributedAssociation* a = list.associations.next(cur))
        if (a->attribute != nullptr && a->object != nullptr)
            add(*a->object, *a->attribute);
}

int anyEntry(AttributedList<KwMachine, Status>& list)
{
    int any = 0;
    appendEach(list, [&any](KwMachine&, Status&) { any = 1; });
    return any;
}

int anyFinalEntry(AttributedList<KwMachine, Status>& list)
{
    int any = 0;
    appendEach(list, [&any](KwMachine&, Status& st) { any |= st.isTerminated() ? 1 : 0; });
    return any;
}

}  // namespace

void StartdStep::handle_state_change(int state)
{
    const int serial = job() == nullptr || job()->jobType == 0;
    switch (state) {
    case Status::STARTING:
        if (!serial && _stopped) {
            stopStepProcesses();
            ignoreWallClock();
        }
        break;
    case Status::RUNNING:
        _state = 2;
        if (++_running_count == 1 && serial && _stopped)
            stopStepProcesses();
        break;
    case Status::COMPLETED: _state = 0x1000; break;
    case Status::REJECTED:
    case Status::REMOVED: _state = 4; break;
    case Status::VACATED: _state = 8; break;
    default: break;
    }
    // The interval clock of a step that checkpoints at intervals starts at
    // its first report that it runs.
    if ((state == Status::SOME_RUNNING || state == Status::RUNNING) && _ckpt_interval == 0)
        startCkptInterval();
}

void StartdStep::processStatus()
{
    // Every report tells the job queue daemon the node's SMT state as it is
    // now (a step's start or end may have switched it).
    Startd* d = Startd::theStartd;
    if (d != nullptr && d->machine() != nullptr) {
        statusLock.p();
        _status.smtState = d->machine()->smt_state;
        statusLock.v();
    }
    statusLock.pr();
    if (_status.old_state == Status::RUNNING && _status.state() == Status::STARTING) {
        dprintfx(D_ALWAYS, 0, "JOB_STATUS: Job %s had status->old_state = RUNNING so not sending to schedd at %s.\n",
                 id().chars(), _schedd_host.chars());
        statusLock.v();
        return;
    }
    int up = 0;
    if (inTree()) {
        childrenStatusLock.p();
        up = statusGoesUp();
        if (up) {
            dprintfx(0x100000, 0, "The Status::STATE_%s is sent using Hierarchical Communication.\n",
                     _status.stateName());
            // The accounting goes before the status on this road too.
            if (accountingGoesUp())
                updateHierarchicalAcct(_status);
            updateHierarchicalStatus(_status);
        } else if (accountingGoesUp()) {
            // The final status goes straight to the job queue daemon, with
            // this machine's accounting: what the cycle holds of the
            // machines below goes ahead of them, and later reports from
            // below no longer wait for this node. Below the top, the cycles
            // they open still go to the node above.
            KwMachine* me = treeMachine();
            if (me != nullptr) {
                _acct_final_local = me->name;
                _status_final_local = me->name;
                me->rel_ref("void StartdStep::processStatus()");
            }
            if (anyEntry(_hier_acct)) {
                dprintfx(D_HIERARCHICAL, 0,
                         "H_ACCT_SEND: Step %s: the accounting collected goes ahead of its final status.\n",
                         id().chars());
                sendHierarchicalAcct(1, 1);
            }
        }
        childrenStatusLock.v();
    }
    statusLock.v();
    if (up)
        processStatusFinal();
    else
        processStatusAlways();
}

int StartdStep::statusGoesUp() const
{
    if (!inTree())
        return 0;
    const int state = _status.state();
    const int ended = isTerminated();
    return _hier_recollect == 1 || (_status.old_state == Status::PENDING && !(_flags & REBUILT_TERMINATED)) ||
           state == Status::RUNNING || (_flags & HIC_HELD) != 0 || state == _hier_pending_state ||
           (_hier_pending_state != Status::NO_COLLECTION && ended) || (_hier_state != Status::NO_COLLECTION && ended);
}

int StartdStep::accountingGoesUp() const
{
    return (isTerminated() && !(_flags & REBUILT_TERMINATED)) || (_flags & HIC_HELD) != 0;
}

void StartdStep::updateHierarchicalStatus(Status& st)
{
    Startd* d = Startd::theStartd;
    KwMachine* me = treeMachine();
    if (me == nullptr) {
        // No record of this machine to file the status under: it goes
        // straight to the job queue daemon.
        if (d != nullptr)
            d->queueStatus(this, 0);
        return;
    }
    const string local = me->name;
    // This machine's entry is a copy of its status, first in the list.
    mergeHierarchical(_hier_status, *me, st, OWN_ENTRY);
    me->rel_ref("void StartdStep::updateHierarchicalStatus(Status&)");
    openHierarchicalStatus(st.state(), _status_file);
    if (newStatusUpdate(local)) {
        countHierarchicalStatus(local);
    } else {
        _hier_update_time = Timer::now();
        dprintfx(D_STARTD, 0,
                 "H_STATUS_UPDATE: Status update from local node is received. But status is already updated from "
                 "local node .\n");
    }
    // A step that ended here waits in the table for its collection to go.
    if (st.isTerminated() && !(_flags & REBUILT_TERMINATED))
        _flags |= TREE_HOLDS_ENTRY;
    if (d != nullptr && d->isShuttingDown()) {
        dprintfx(D_HIERARCHICAL, 0, "H_STATUS_UPDATE: Status update received from local node for step %s during shutdown.\n",
                 id().chars());
        sendHierarchicalStatus(1);
    } else if (_status_reports == _child_count) {
        dprintfx(D_HIERARCHICAL, 0,
                 "H_STATUS_UPDATE: Status update received from local node  and from all children for step %s.\n",
                 id().chars());
        sendHierarchicalStatus(0);
    } else {
        dprintfx(D_HIERARCHICAL, 0,
                 "H_STATUS_UPDATE: Status update received from local node for step %s. But not yet from all children.\n",
                 id().chars());
    }
}

void StartdStep::updateHierarchicalAcct(Status& st)
{
    KwMachine* me = treeMachine();
    if (me == nullptr) {
        if (Startd* d = Startd::theStartd)
            d->queueAccounting(this);
        return;
    }
    const string local = me->name;
    // The entry carries a copy of the step's usage (the status itself
    // holds none on this node).
    Status* withUsage = hierarchical_status_copy(st, _dispatch_usage);
    withUsage->get_ref("void StartdStep::updateHierarchicalAcct(Status&)");
    mergeHierarchical(_hier_acct, *me, *withUsage, OWN_ENTRY);
    withUsage->rel_ref("void StartdStep::updateHierarchicalAcct(Status&)");
    me->rel_ref("void StartdStep::updateHierarchicalAcct(Status&)");
    const int outcome = countHierarchicalAcct(local);
    if (st.isTerminated())
        _acct_final_local = local;
    switch (outcome) {
    case REPORT_REPEATED:
        dprintfx(D_STARTD, 0, "H_ACCT_UPDATE: Accounting update from local node is received, again. \n");
        break;
    case REPORT_COMPLETES:
        dprintfx(D_HIERARCHICAL, 0,
                 "H_ACCT_UPDATE: Accounting update from local node is received and from all children is received.\n");
        sendHierarchicalAcct();
        break;
    default:
        dprintfx(D_HIERARCHICAL, 0,
                 "H_ACCT_UPDATE: Accounting update form local node is received. But not yet from all children.\n");
        break;
    }
}

// ---------------------------------------------------------------- usage at the end

int StartdStep::moreUserCpu(const Rusage& a, const Rusage& b)
{
    if (a.utime_sec != b.utime_sec)
        return a.utime_sec > b.utime_sec;
    return a.utime_usec > b.utime_usec;
}

int StartdStep::save_usage()
{
    if (_saved_usage == nullptr)
        _saved_usage = DispatchUsage::make();
    if (_dispatch_usage != nullptr) {
        _saved_usage->starterUsage.copyUsage(_dispatch_usage->starterUsage);
        _saved_usage->stepUsage.copyUsage(_dispatch_usage->stepUsage);
    }
    return 0;
}

void StartdStep::set_best_usage()
{
    if (_dispatch_usage == nullptr)
        return;
    DispatchUsage& u = *_dispatch_usage;
    if (_saved_usage != nullptr && moreUserCpu(_saved_usage->stepUsage, u.stepUsage)) {
        u.stepUsage.copyUsage(_saved_usage->stepUsage);
        u.starterUsage.copyUsage(_saved_usage->starterUsage);
    }
    if (moreUserCpu(_step_rusage, u.stepUsage)) {
        u.stepUsage.copyUsage(_step_rusage);
        u.starterUsage.copyUsage(_starter_rusage);
    }
}

void StartdStep::update_stop()
{
    stepLock.p();
    _stopped = 1;
    stepLock.v();
}

void StartdStep::last_acct_event()
{
    const int state = _status.state();
    dprintfx(D_STARTD, 0, "LAST_EVENT: Job %s Process %d Status = %s\n", id().chars(), _starter_pid.load(),
             _status.stateName());
    if (_dispatch_usage == nullptr)
        return;
    const char* name = nullptr;
    switch (state) {
    case Status::COMPLETED: name = "completed"; break;
    case Status::REJECTED: name = "rejected"; break;
    case Status::REMOVED: name = "removed"; break;
    case Status::VACATED: name = "vacated"; break;
    default: break;
    }
    const std::string number = std::to_string(state);
    _dispatch_usage->update_event(ACCT_EVENT_STARTED, name != nullptr ? name : number.c_str(),
                                  static_cast<int>(time(nullptr)));
    _acct_event = _dispatch_usage->events.count;
}

void StartdStep::step_dies()
{
    statusLock.p();
    stepLock.p();
    set_best_usage();
    last_acct_event();
    stopCkptTimers();
    stopCkptInterval();
    // A step that ran here with its master's virtual address gives it back.
    if (hasVirtualMaster())
        removeVirtualMaster();
    stepLock.v();
    statusLock.v();
    processStatus();
}

namespace {

// The host of the step's job queue daemon: the one the start order named,
// else the job's.
std::string scheddHostOf(StartdStep* s)
{
    std::string host = s->_schedd_host.chars();
    if (host.empty() && s->job() != nullptr)
        host = s->job()->scheddHost().chars();
    return host;
}

}  // namespace

void StartdStep::processStatusAlways()
{
    if (Startd* d = Startd::theStartd) {
        d->sendStatus(this);
        // A rebuilt ended step is held in the Hic table until its final
        // status is on its way.
        if (_flags & HIC_HELD)
            d->starter_table.removeHicEntry(this);
    }
    // Without a job queue daemon host nothing went (the status road said
    // so), and no checkpoint report follows.
    if (!scheddHostOf(this).empty())
        processStatusFinal();
}

void StartdStep::processStatusFinal()
{
    static const char* const fn = "void StartdStep::processStatusFinal()";
    const std::string host = scheddHostOf(this);
    if (host.empty()) {
        dprintfx(D_ALWAYS, 0, "QUEUED_STATUS: Job %s unable locate schedd on %s.\n", id().chars(), host.c_str());
        return;
    }
    if (isTerminated())
        return;
    stepLock.pr();
    const int running = ckptRunning, start = ckptStart;
    const int endTime = _ckpt_values[0], returnCode = _ckpt_values[1];
    stepLock.v();
    if (start < 1 || !isPrimaryNode())
        return;
    // The end values are those of the status file, restored when the
    // daemon took the step back: with no end there (a step that
    // checkpointed on another machine before it came here, or whose end
    // this daemon saw go by itself), nothing is said of an end, which the
    // job queue daemon would read as a good checkpoint.
    if (!running && endTime < 1)
        return;
    CkptUpdateData* u = new CkptUpdateData();
    u->get_ref(fn);
    u->stepId = id();
    u->startTime = start;
    if (running) {
        u->event = CkptUpdateData::STARTED;
    } else {
        u->event = CkptUpdateData::FAILED;
        u->endTime = endTime;
        u->returnCode = returnCode;
    }
    const int queued = queue_ckpt_update_to_schedd(u, host.c_str());
    u->rel_ref(fn);
    // An end is said once: the job queue daemon adds the checkpoint's time
    // to the step's at each end it hears, and the central manager moves the
    // step's wall-clock limits by it. Once queued, the transaction itself
    // sees it delivered; the status file keeps the values for a later
    // restart.
    if (!running && queued) {
        stepLock.p();
        if (!ckptRunning && ckptStart == start && _ckpt_values[0] == endTime && _ckpt_values[1] == returnCode)
            _ckpt_values[0] = _ckpt_values[1] = 0;
        stepLock.v();
    }
}

// ---------------------------------------------------------------- the collection up the tree

namespace {

void logRecord27Failure(const char* fn, const string& id)
{
    dprintfx(D_ALWAYS, 0, "%s: Failed to write Hierarchcial Status to Status file for step (%s).\n", fn,
             id.chars());
}

}  // namespace

int StartdStep::isPrimaryNode()
{
    if (_is_primary_node == 0 || _is_primary_node == 1)
        return _is_primary_node;
    const int interactive = job() != nullptr && job()->isInteractive();
    int hit = 0;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = nodes.next(nc); n != nullptr && !hit; n = nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.next(tc); t != nullptr && !hit; t = n->tasks.next(tc)) {
            if (!interactive) {
                hit = t->isMaster();
                continue;
            }
            UiList<TaskInstance>::cursor_t ic = nullptr;
            for (TaskInstance* ti = t->instances.next(ic); ti != nullptr && !hit; ti = t->instances.next(ic))
                hit = ti->taskId == 0;
        }
    }
    _is_primary_node = hit;
    return hit;
}

int StartdStep::newStatusUpdate(const string& name) const
{
    for (int i = 0; i < _reported_children.size(); ++i)
        if (strcmp(_reported_children[i].chars(), name.chars()) == 0)
            return 0;
    return 1;
}

int StartdStep::openHierarchicalStatus(int state, StatusFile* file)
{
    static const char* const fn = "int StartdStep::openHierarchicalStatus(int, StatusFile*)";
    if (_hier_state != Status::NO_COLLECTION)
        return 0;
    _hier_state = state;
    if (job() == nullptr)
        dprintfx(D_LOCKING, 0, "%s: Attempt to get a reference on a NULL step or a step with a NULL job at line %d\n",
                 fn, __LINE__);
    else if (!_collection_ref) {
        getRef(this, fn, __LINE__);
        _collection_ref = 1;
    }
    int rc = 0;
    if (file != nullptr && file->save(StatusFile::HIER_STATE, &_hier_state) == StatusFile::FAILED) {
        logRecord27Failure(fn, id());
        rc = 2;
    }
    _status_reports += _failed_children.size();
    // This node's final status has gone up: it will not report again, so a
    // collection a child opens (with its final status, most likely) does
    // not wait for it, and keeps the ended step in the table until it goes.
    if (!_status_final_local.empty() && newStatusUpdate(_status_final_local)) {
        ++_status_reports;
        addReportedChild(_status_final_local);
        if (!(_flags & REBUILT_TERMINATED))
            _flags |= TREE_HOLDS_ENTRY;
    }
    return rc;
}

int StartdStep::countHierarchicalStatus(const string& reporter)
{
    _hier_update_time = Timer::now();
    // A child known to have failed was counted when it was marked or when
    // the collection opened; a late report from it is merged, not counted.
    if (newStatusUpdate(reporter)) {
        if (!_failed_children.find(reporter))
            ++_status_reports;
        addReportedChild(reporter);
    }
    return _status_reports == _child_count;
}

void StartdStep::resetHierarchicalStatus()
{
    _status_reports = -1;
    _hier_state = Status::NO_COLLECTION;
    _hier_pending_state = Status::NO_COLLECTION;
    _hier_update_time = 0;
    _hier_recollect = 0;
    if (_status_file != nullptr && _status_file->save(StatusFile::HIER_STATE, &_hier_state) == StatusFile::FAILED)
        logRecord27Failure("void StartdStep::resetHierarchicalStatus()", id());
}

void StartdStep::cleanHierarchicalStatus()
{
    static const char* const fn = "void StartdStep::cleanHierarchicalStatus()";
    _failed_children.clear();
    if (_hier_state == Status::NO_COLLECTION)
        return;
    resetHierarchicalStatus();
    clearReportedChildren();
    if (_collection_ref) {
        _collection_ref = 0;
        relRef(this, fn, __LINE__);
    }
    // An abandoned collection no longer keeps an ended step in the table;
    // the accounting its cycle holds (this machine's final one among it)
    // goes up before the record does.
    if (_flags.fetch_and(~TREE_HOLDS_ENTRY) & TREE_HOLDS_ENTRY) {
        if (anyEntry(_hier_acct)) {
            dprintfx(D_HIERARCHICAL, 0, "H_ACCT_SEND: Step %s: the accounting collected goes before the step leaves.\n",
                     id().chars());
            sendHierarchicalAcct(0, 1);
        }
        leaveTableAfterTree();
    }
}

void StartdStep::closeHierarchicalStatus()
{
    static const char* const fn = "void StartdStep::closeHierarchicalStatus()";
    resetHierarchicalStatus();
    _hier_status.clearList();
    clearReportedChildren();
    if (_collection_ref) {
        _collection_ref = 0;
        relRef(this, fn, __LINE__);
    }
}

void StartdStep::anyChildrenFailed(const SimpleVector<string>* nodes)
{
    static const char* const fn = "void StartdStep::anyChildrenFailed(const Vector<string>*)";
    if (nodes == nullptr || nodes->size() == 0) {
        dprintfx(D_STARTD, 0, "%s: Failure node list is empty.\n", fn);
        return;
    }
    // Position 0 of the destinations is not a child of this node.
    for (int i = 1; i <= _child_count && i < _children.size(); ++i) {
        const string name = _children[i];
        if (!nodes->find(name) || _failed_children.find(name))
            continue;
        _failed_children.insert(name);
        dprintfx(D_HIERARCHICAL, 0, "H_Failed_Child: The child node (%s) would not update status.\n", name.chars());
        if (_acct_reports != -1 && !_acct_reported_children.find(name)) {
            if (++_acct_reports == _child_count)
                sendHierarchicalAcct();
        }
        if (_hier_state != Status::NO_COLLECTION && newStatusUpdate(name)) {
            if (++_status_reports == _child_count)
                sendHierarchicalStatus(0);
        }
    }
}

void StartdStep::sendHierarchicalStatus(int force)
{
    static const char* const fn = "void StartdStep::sendHierarchicalStatus(Boolean)";
    Startd* d = Startd::theStartd;
    if (_hier_state == Status::NO_COLLECTION) {
        dprintfx(D_STARTD, 0, "H_STATUS_SEND: Step %s NO Status is collected.\n", id().chars());
        return;
    }
    // A machine's final status does not go ahead of its final accounting:
    // the accounting collected so far goes first, on the same road (the
    // job queue daemon completes the step on the last final status and
    // writes its history then).
    if (anyEntry(_hier_acct) && anyFinalEntry(_hier_status)) {
        dprintfx(D_HIERARCHICAL, 0, "H_ACCT_SEND: Step %s: the accounting collected goes ahead of final statuses.\n",
                 id().chars());
        sendHierarchicalAcct(force, 1);
    }
    const string host = hierarchicalScheddHost();
    HierarchicalStatusOutboundTransaction* t = new HierarchicalStatusOutboundTransaction(id(), host, dispatchTime);
    t->get_ref(fn);
    KwMachine* me = treeMachine();
    const int localReported = me != nullptr && !newStatusUpdate(me->name);
    const string local = me != nullptr ? me->name : string();
    if (me != nullptr)
        me->rel_ref(fn);
    // A step that ended here leaves the table once its final status is on
    // its way.
    const int held = (_flags.fetch_and(~TREE_HOLDS_ENTRY) & TREE_HOLDS_ENTRY) != 0;
    // The state is read as one word: not every caller holds statusLock.
    const int state = _status.state();
    const int ended = state < 1 || (state > 5 && !(state >= 18 && state <= 20));   // Status::isTerminated
    const int leave = !(_flags & REBUILT_TERMINATED) && (held || (ended && localReported));
    t->removedFromTable = leave;
    if (ended && localReported && !(_flags & REBUILT_TERMINATED))
        _status_final_local = local;
    if ((_flags & HIC_HELD) && d != nullptr)
        d->starter_table.removeHicEntry(this);
    int queued = 0;
    string to;
    if (_tree_level == 0 || force) {
        to = host;
        // The destination is named before the statuses are appended (a
        // machine record is found, or made, for any name).
        if (!host.empty())
            dprintfx(D_STARTD, 0, "H_STATUS_SEND: Status update to schedd (%s) .\n", host.chars());
        appendEach(_hier_status, [t](KwMachine& m, Status& st) { t->appendStatus(m, st); });
        queued = HierarchicalReportOutboundTransaction::queueTo(t, host, HierarchicalReportOutboundTransaction::TO_SCHEDD);
        if (!queued)
            dprintfx(D_ALWAYS, 0, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n", id().chars(),
                     host.chars());
    } else if (_parent_node.empty()) {
        dprintfx(D_ALWAYS, 0, "H_STATUS_SEND: The parent node is NOT assigned.\n");
    } else {
        to = _parent_node;
        dprintfx(D_STARTD, 0, "H_STATUS_SEND: Status update to parent Startd at (%s).\n", _parent_node.chars());
        appendEach(_hier_status, [t](KwMachine& m, Status& st) { t->appendStatus(m, st); });
        queued = HierarchicalReportOutboundTransaction::queueTo(t, _parent_node,
                                                                HierarchicalReportOutboundTransaction::TO_STARTD);
        if (!queued)
            dprintfx(D_ALWAYS, 0, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n", id().chars(),
                     _parent_node.chars());
    }
    if (queued)
        dprintfx(D_STARTD, 0, "H_STATUS_SEND: Step %s: statuses of %s%s queued for %s.\n", id().chars(),
                 t->machineNames().chars(), force ? "(forced) " : "", to.chars());
    t->rel_ref(fn);
    closeHierarchicalStatus();
    if (leave)
        leaveTableAfterTree();
}

void StartdStep::clearHierarchicalAcct()
{
    _acct_reports = -1;
    _acct_reported_children.clear();
    _hier_acct.clearList();
}

int StartdStep::countHierarchicalAcct(const string& reporter)
{
    if (_acct_reported_children.find(reporter))
        return REPORT_REPEATED;
    if (_acct_reports == -1) {
        _acct_reports = _failed_children.size() - 1;
        // This node's final accounting has gone: it will not report again,
        // so a cycle opened by a child (the final accounting of a machine
        // below, most likely) does not wait for it.
        if (!_acct_final_local.empty() && strcmp(reporter.chars(), _acct_final_local.chars()) != 0) {
            ++_acct_reports;
            _acct_reported_children.insert(_acct_final_local);
        }
    }
    // A child counted as failed was counted when it was marked or when the
    // cycle opened.
    if (!_failed_children.find(reporter))
        ++_acct_reports;
    _acct_reported_children.insert(reporter);
    return _acct_reports == _child_count ? REPORT_COMPLETES : REPORT_WAITING;
}

void StartdStep::sendHierarchicalAcct(int toSchedd, int ahead)
{
    static const char* const fn = "void StartdStep::sendHierarchicalAcct(int, int)";
    const string host = hierarchicalScheddHost();
    HierarchicalAcctOutboundTransaction* t = new HierarchicalAcctOutboundTransaction(id(), host);
    t->get_ref(fn);
    string to;
    int queued = 0;
    if (_tree_level == 0 || toSchedd) {
        to = host;
        if (!host.empty())
            dprintfx(D_STARTD, 0, "H_ACCT_SEND: Accounting update to schedd (%s) .\n", host.chars());
        appendEach(_hier_acct, [t](KwMachine& m, Status& st) { t->appendAcct(m, st); });
        queued = HierarchicalReportOutboundTransaction::queueTo(t, host, HierarchicalReportOutboundTransaction::TO_SCHEDD);
        if (!queued)
            dprintfx(D_ALWAYS, 0, "H_ACCT_SEND: Step %s unable to queue Hierarchical Accounting to %s.\n", id().chars(),
                     host.chars());
    } else if (_parent_node.empty()) {
        dprintfx(D_ALWAYS, 0, "H_ACCT_SEND: The parent node is NOT assigned.\n");
    } else {
        to = _parent_node;
        dprintfx(D_STARTD, 0, "H_ACCT_SEND: Accounting update to parent Startd at (%s).\n", _parent_node.chars());
        appendEach(_hier_acct, [t](KwMachine& m, Status& st) { t->appendAcct(m, st); });
        queued = HierarchicalReportOutboundTransaction::queueTo(t, _parent_node,
                                                                HierarchicalReportOutboundTransaction::TO_STARTD);
        if (!queued)
            dprintfx(D_ALWAYS, 0, "H_ACCT_SEND: Step %s unable to queue Hierarchical accounting to %s.\n", id().chars(),
                     _parent_node.chars());
    }
    if (queued)
        dprintfx(D_STARTD, 0, "H_ACCT_SEND: Step %s: accounting of %s%squeued for %s.\n", id().chars(),
                 t->machineNames().chars(), ahead ? "(ahead of final statuses) " : "", to.chars());
    t->rel_ref(fn);
    clearHierarchicalAcct();
}

void StartdStep::mergeHierarchical(AttributedList<KwMachine, Status>& list, KwMachine& m, Status& st, int where)
{
    AttributedList<KwMachine, Status>::AttributedAssociation* entry = nullptr;
    AttributedList<KwMachine, Status>::cursor_t cur = nullptr;
    while (AttributedList<KwMachine, Status>::AttributedAssociation* a = list.associations.next(cur))
        if (Machine::nameCompare(a->object->name.chars(), m.name.chars()) == 0) {
            entry = a;
            break;
        }
    Status* copy = hierarchical_status_copy(st);
    if (entry == nullptr) {
        AttributedList<KwMachine, Status>::cursor_t at = nullptr;
        auto* fresh = new AttributedList<KwMachine, Status>::AttributedAssociation(m, copy);
        if (where != MERGE_LAST)
            list.associations.insert_first(fresh, at);
        else
            list.associations.insert_last(fresh, at);
        return;
    }
    if (where == OWN_ENTRY) {
        // This machine's own entry: a full copy, not a merge.
        copy->get_ref("StartdStep::mergeHierarchical");
        entry->attribute->rel_ref("StartdStep::mergeHierarchical");
        entry->attribute = copy;
        return;
    }
    entry->attribute->update(*copy);
    if (copy->dispatchUsage() != nullptr)
        entry->attribute->dispatchUsage(copy->dispatchUsage()->dup());
    copy->get_ref("StartdStep::mergeHierarchical");
    copy->rel_ref("StartdStep::mergeHierarchical");
}

KwMachine* StartdStep::treeMachine()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return nullptr;
    if (StartdMachine* m = d->machine()) {
        m->get_ref("static KwMachine* StartdStep::treeMachine()");
        return m;
    }
    Machine* m = Machine::get_machine(d->hostName());
    KwMachine* km = dynamic_cast<KwMachine*>(m);
    if (m != nullptr && km == nullptr)
        m->rel_ref("static KwMachine* StartdStep::treeMachine()");
    return km;
}

string StartdStep::hierarchicalScheddHost() const
{
    if (!_schedd_host.empty())
        return _schedd_host;
    return job() != nullptr ? job()->scheddHost() : string();
}

namespace {

int start_tree_thread(void (*entry)(void*), void* arg, const char* name)
{
    return Thread::start(Thread::default_attrs, entry, arg, 0, name);
}

}  // namespace

int (*StartdStep::treeThreadStart)(void (*)(void*), void*, const char*) = &start_tree_thread;

void StartdStep::leaveTableThread(void* arg)
{
    StartdStep* s = static_cast<StartdStep*>(arg);
    if (Startd* d = Startd::theStartd)
        d->starter_table.removeEntry(s);
    StarterTable::release(s);
}

void StartdStep::leaveTableAfterTree()
{
    static const char* const fn = "void StartdStep::leaveTableAfterTree()";
    if (Startd::theStartd == nullptr)
        return;
    getRef(this, fn, __LINE__);
    int rc = treeThreadStart(&StartdStep::leaveTableThread, this, "Remove Step After Tree");
    if (rc < 0) {
        if (rc != -99)
            dprintfx(D_ALWAYS, 0, "%s: Cannot start the thread that takes step %s out of the table, running threads "
                                  "%d: %s\n",
                     fn, id().chars(), Thread::running_thread_count(), strerror(-rc));
        StarterTable::release(this);
    }
}
