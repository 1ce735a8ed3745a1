#include "steps/starter_table.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "core/startd.h"
#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/net/kw_version.h"
#include "kwapi/process/process_tracker.h"
#include "kwapi/status/status_file.h"
#include "records/job/status.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/starter_protocol.h"
#include "kwapi/trans/trans_action.h"
#include "records/machine/machine.h"
#include "records/machine/kw_runclass.h"
#include "records/job/job.h"
#include "records/job/step_vars.h"
#include "records/job/kw_limit.h"
#include "steps/startd_step.h"
#include "steps/starter_process.h"

StarterTable::StarterTable()
    : prestartedStarters(1), prestarterSeq(0), statusCheckPlaceholderLogged(0), orderState(0), shutdownActive(0), policyPlaceholderLogged(0)
{
}

StarterTable::~StarterTable() {}

void StarterTable::drain(int type)
{
    dprintfx(D_ALWAYS, 0, "%s: draining the execution daemon (drain type %d).\n", "void StarterTable::drain(int)",
             type);
    orderState |= STATE_DRAINED;
    postPrestarters(POST_KILL);
}

void StarterTable::resume()
{
    dprintfx(D_ALWAYS, 0, "%s: resuming the execution daemon.\n", "void StarterTable::resume()");
    int was = orderState.exchange(0);
    if (was & (STATE_DRAINED | STATE_FLUSHED))
        postPrestarters(POST_UPDATE);
}

void StarterTable::getGlobalStateInfo(string& state) const
{
    int bits = orderState.load();
    if (bits & STATE_SUSPENDED)
        state = "Suspend";
    else if (bits & STATE_FLUSHED)
        state = "Flush";
    else if (bits & STATE_DRAINED)
        state = "Drain";
}

namespace {

void copy_usage(Rusage& to, const Rusage& from)
{
    to.utime_sec = from.utime_sec;
    to.utime_usec = from.utime_usec;
    to.stime_sec = from.stime_sec;
    to.stime_usec = from.stime_usec;
    for (int i = 0; i < 14; ++i)
        to.counters[i] = from.counters[i];
}

}  // namespace

std::vector<StartdStep*> StarterTable::liveSteps(const char* who)
{
    std::vector<StartdStep*> all;
    {
        std::lock_guard<std::mutex> g(stepsMutex);
        for (StartdStep* s : steps) {
            if (s->job() != nullptr)
                s->job()->get_ref(who);
            all.push_back(s);
        }
    }
    // The status is read under its own lock, the table's released.
    std::vector<StartdStep*> live;
    for (StartdStep* s : all) {
        s->statusLock.pr();
        int ended = s->_status.isTerminated();
        s->statusLock.v();
        if (ended)
            release(s);
        else
            live.push_back(s);
    }
    return live;
}

void StarterTable::collectUsage(const std::vector<StartdStep*>& live)
{
    Startd* d = Startd::theStartd;
    // One walk of the process table; each step's usage is the sum over its
    // starter's tree, copied under the step's lock. A step whose usage is
    // frozen (a hard limit acted on) keeps what it had.
    processTable.lock.p();
    processTable.walk_tree();
    for (StartdStep* s : live) {
        if (s->_flags & StartdStep::USAGE_FROZEN)
            continue;
        Rusage starter, job;
        const ProcessTableEntry* e = processTable.find(s->_starter_pid);
        if (e != nullptr)
            processTable.collect_job_usage(e, &starter, &job);
        if (d != nullptr) {
            d->cpuscaleRusage(&starter);
            d->cpuscaleRusage(&job);
        }
        s->statusLock.p();
        if (s->_dispatch_usage != nullptr) {
            copy_usage(s->_dispatch_usage->starterUsage, starter);
            copy_usage(s->_dispatch_usage->stepUsage, job);
        }
        s->statusLock.v();
    }
    processTable.freeNodes();
    processTable.lock.v();
}

void StarterTable::send_acct_totals()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr || d->isShuttingDown())
        return;
    std::vector<StartdStep*> live = liveSteps("StarterTable::send_acct_totals");
    collectUsage(live);
    for (StartdStep* s : live) {
        d->sendAccounting(s);
        release(s);
    }
}

int StarterTable::jobLimits()
{
    std::lock_guard<std::mutex> g(stepsMutex);
    for (StartdStep* s : steps)
        if (s->jobLimits())
            return 1;
    return 0;
}

void StarterTable::job_limit_check()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr || d->isShuttingDown() || stepCount() == 0 || !jobLimits())
        return;
    std::vector<StartdStep*> live = liveSteps("StarterTable::job_limit_check");
    collectUsage(live);
    for (StartdStep* s : live) {
        long long used = 0;
        s->statusLock.pr();
        if (s->_dispatch_usage != nullptr)
            used = StartdStep::usedCpu(s->_dispatch_usage->stepUsage);
        s->statusLock.v();
        s->stepLock.p();
        int flags = s->_flags.load();
        int act = StartdStep::limitActions(used, s->_task_cpu_hard_limit, s->_task_cpu_soft_limit, flags);
        s->_flags |= flags & (StartdStep::LIMIT_HARD_DONE | StartdStep::LIMIT_SOFT_DONE);
        s->stepLock.v();
        // Hard first, then soft; each acts once.
        if (act & 1)
            redline_cpu(s, LIMIT_TASK_CPU_HARD, "task cpu hard", s->_task_cpu_hard_limit);
        if (act & 2)
            redline_cpu(s, LIMIT_TASK_CPU_SOFT, "task cpu soft", s->_task_cpu_soft_limit);
        release(s);
    }
}

namespace {

// 78: a limit the step's processes reached, for its starter to carry out.
class JobLimitOutbound : public OutboundTransAction {
public:
    JobLimitOutbound(int t, const KwLimit& l) : OutboundTransAction(CMD_JobLimit, KW_SOCK_STREAM), type(t)
    {
        sourceDaemon = KW_ROUTE_STARTD;
        targetDaemon = KW_ROUTE_STARTER;
        limit.resourceCode = l.resourceCode;
        limit.hard = l.hard;
        limit.soft = l.soft;
    }
    void do_command() override
    {
        if (!status)
            return;
        if (!stream->route(type)) {
            dprintfx(D_ALWAYS, 0, "%s: Could not send limit type to Starter, errno=%d.\n",
                     "virtual void JobLimitOutboundTransaction::do_command()", errno);
            status = 0;
            return;
        }
        if (!limit.route(*stream)) {
            dprintfx(D_ALWAYS, 0, "%s: Could not send limit to Starter, errno=%d.\n",
                     "virtual void JobLimitOutboundTransaction::do_command()", errno);
            status = 0;
            return;
        }
        status = stream->endofrecord(TRUE);
        sent = status;
    }
    _reinit_rc reInit(int) override
    {
        Startd* d = Startd::theStartd;
        if (d == nullptr || d->isShuttingDown())
            return REINIT_GIVE_UP;
        ++retries;
        dprintfx(D_ALWAYS, 0, "JobLimit outbound transaction failed, retry_count=%d.\n", retries);
        return retries <= 3 ? REINIT_RESEND : REINIT_GIVE_UP;
    }
    void set_thread_control() override { Thread::loseControl(); }
    int type;
    KwLimit limit;
    int retries = 0;
    int sent = 0;
};

}  // namespace

void StarterTable::redline_cpu(StartdStep* s, int type, const char* name, long long value)
{
    dprintfx(D_ALWAYS, 0, "startd: Children of starter %d exceeded the %s limit of %lld\n", s->_starter_pid.load(), name,
             value);
    if (s->_starter_pid <= 0) {
        dprintfx(D_ALWAYS, 0, "redline_cpu: no starter process active for step %s.\n", s->id().chars());
        endWithoutStarter(s, Status::REMOVED, nullptr);
        return;
    }
    if (type == LIMIT_TASK_CPU_HARD || type == LIMIT_WALL_CLOCK_HARD) {
        s->stepLock.p();
        s->_flags |= StartdStep::USAGE_FROZEN;
        s->stepLock.v();
    }
    KwLimit rec(KwLimit::STEP_CPU);
    StepVars* v = s->stepVars();
    if (v != nullptr) {
        rec.resourceCode = v->stepCpuLimit.resourceCode;
        rec.hard = v->stepCpuLimit.hard;
        rec.soft = v->stepCpuLimit.soft;
    }
    JobLimitOutbound* t = new JobLimitOutbound(type, rec);
    t->get_ref("StarterTable::redline_cpu");
    exchangeWithStarter(s->_starter_pid, t, 3);
    if (!t->sent)
        dprintfx(D_ALWAYS, 0, "The %s limit order did not reach the starter %d of step %s.\n", name, s->_starter_pid.load(),
                 s->id().chars());
    t->rel_ref("StarterTable::redline_cpu");
}

void StarterTable::checkStatusUpdates()
{
    // Only the collection of statuses down the tree has anything to force
    // out here, and it is not built: a step reports its status directly.
    if (statusCheckPlaceholderLogged.exchange(1) == 0)
        dprintfx(D_ALWAYS, 0, "checkStatusUpdates: hierarchical status collection is not available; statuses are "
                              "sent directly and nothing is forced.\n");
}

void StarterTable::endWithoutStarter(StartdStep* s, int state, const char* why)
{
    Startd* d = Startd::theStartd;
    s->statusLock.p();
    int ended = s->_status.isTerminated();
    if (!ended) {
        s->_status.state(state);
        if (why != nullptr)
            s->_status.setMessage(string(why), Status::MSG_ERROR);
    }
    s->statusLock.v();
    if (!ended && d != nullptr) {
        d->finalStatus(s);
        removeEntry(s);
    }
}

void StarterTable::calc_job_usage()
{
    std::vector<StartdStep*> live = liveSteps("StarterTable::calc_job_usage");
    collectUsage(live);
    for (StartdStep* s : live)
        release(s);
}

void StarterTable::vacate_order(StartdStep* s)
{
    calc_job_usage();
    s->vacate_order(SIGTSTP);
}

void StarterTable::vacateAll()
{
    if (stepCount() == 0)
        return;
    dprintfx(0x100000, 0, "Vacating all jobs\n");
    calc_job_usage();
    std::vector<StartdStep*> all;
    {
        std::lock_guard<std::mutex> g(stepsMutex);
        for (StartdStep* s : steps) {
            if (s->job() != nullptr)
                s->job()->get_ref("StarterTable::vacateAll");
            all.push_back(s);
        }
    }
    for (StartdStep* s : all) {
        s->vacate_order(SIGTSTP);
        release(s);
    }
}

void StarterTable::terminate_job(int ok, const string& id)
{
    dprintfx(0x100000, 0, "terminate_job: termination ordered for step %s.\n", id.chars());
    calc_job_usage();
    StartdStep* s = getEntry(id);
    if (s == nullptr) {
        dprintfx(D_ALWAYS, 0, "TERMINATE_JOB: Job %s can not be found in the Starters table or startd step list.\n",
                 id.chars());
        return;
    }
    s->kill_job(ok);
    release(s);
}

void StarterTable::verifySteps()
{
    Startd* d = Startd::theStartd;
    std::vector<StartdStep*> live = liveSteps("StarterTable::verifySteps");
    for (StartdStep* s : live) {
        s->statusLock.pr();
        int state = s->_status.state();
        s->statusLock.v();
        if (s->_starter_pid >= 1 && (state == Status::STARTING || state == Status::RUNNING) && d != nullptr)
            s->processStatus();
        release(s);
    }
}
void StarterTable::evaluate_situation()
{
    if (!policyPlaceholderLogged.exchange(1))
        dprintfx(D_ALWAYS, 0,
                 "%s: the run policy's SUSPEND, CONTINUE, VACATE and KILL expressions are not evaluated in this "
                 "release; steps run until they end.\n",
                 "void StarterTable::evaluate_situation()");
    watchAdoptedStarters();
}

void StarterTable::watchAdoptedStarters()
{
    std::vector<StartdStep*> gone;
    {
        std::lock_guard<std::mutex> g(stepsMutex);
        for (StartdStep* s : steps)
            if ((s->_flags & StartdStep::ADOPTED_STARTER) &&
                StarterProcess::startTimeOf(s->_starter_pid) != s->_starter_start_time) {
                s->_flags &= ~StartdStep::ADOPTED_STARTER;
                if (s->job() != nullptr)
                    s->job()->get_ref("StarterTable::watchAdoptedStarters");
                gone.push_back(s);
            }
    }
    Startd* d = Startd::theStartd;
    for (StartdStep* s : gone) {
        int pid = s->_starter_pid;
        dprintfx(D_ALWAYS, 0, "The starter (pid %d) of step %s, which outlived a restart of the daemon, has ended.\n",
                 pid, s->id().chars());
        if (d != nullptr && d->tracker() != nullptr)
            d->tracker()->killJob(pid);
        s->statusLock.pr();
        int live = !s->_status.isTerminated();
        s->statusLock.v();
        if (live && !(s->_flags & StartdStep::RECOVERING) && d != nullptr && !d->isShuttingDown()) {
            decrShutdownActiveCount();
            recover_starter(s);
        } else {
            starterEnded(pid);
        }
        release(s);
    }
}
void StarterTable::kill_starters(int sig)
{
    std::lock_guard<std::mutex> g(stepsMutex);
    for (StartdStep* s : steps)
        signalStarter(s, sig);
}

int StarterTable::active_starters_wait(int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (shutdownActive.load() > 0) {
        if (std::chrono::steady_clock::now() >= until) {
            dprintfx(D_ALWAYS, 0, "%d starters are still active.\n", shutdownActive.load());
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 1;
}

int StarterTable::signalStarter(StartdStep* s, int sig)
{
    int pid = s->_starter_pid;
    if (pid <= 1)
        return -1;
    // A pid read back after a restart may name another process by now:
    // only the process that started at the recorded time is signalled.
    if (s->_starter_start_time != 0 && StarterProcess::startTimeOf(pid) != s->_starter_start_time) {
        dprintfx(D_ALWAYS, 0, "Starter pid %d of step %s is no longer the step's starter; not signalled.\n", pid,
                 s->id().chars());
        return -1;
    }
    return ::kill(pid, sig);
}

namespace {

int is_data_staging(StartdStep* s)
{
    StepVars* v = s->stepVars();
    return v != nullptr && (v->flags & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) != 0;
}

void log_starters(const char* fn, KwRunpolicy* p, int dataStaging)
{
    if (dataStaging)
        dprintfx(0x100000, 0, "%s: The dstg_max_starters are (%d) and the dstg_starters in use are (%d).\n", fn,
                 p->dstg_max_starters, p->dstgStartersUsed);
    else
        dprintfx(0x100000, 0, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", fn,
                 p->max_starters, p->startersUsed);
}

}  // namespace

void StarterTable::takeStarters(KwRunpolicy* p, const string& cls, const string& id, int initiators, int dataStaging,
                                int takes)
{
    static const char* const fn = "int StarterTable::addEntry(StartdStep*)";
    if (p == nullptr)
        return;
    if (takes) {
        (dataStaging ? p->dstgStartersUsed : p->startersUsed) += initiators;
        log_starters(fn, p, dataStaging);
    }
    if (cls.empty())
        return;
    KwRunclass* rc = p->get_runclass(cls.chars());
    if (rc == nullptr) {
        // A step of a class this machine no longer offers (a restart after
        // the class left the configuration): kept until its last step ends.
        rc = new KwRunclass();
        rc->name = cls;
        rc->maxStarters = 0;
        rc->flags |= KwRunclass::UNCONFIGURED;
        p->append_runclass(rc);
    }
    if (takes) {
        rc->stepIds.insert(id);
        rc->startersUsed += initiators;
    }
}

void StarterTable::giveStarters(KwRunpolicy* p, const string& cls, const string& id, int initiators, int dataStaging)
{
    static const char* const fn = "void StarterTable::removeEntry(StartdStep*)";
    if (p == nullptr)
        return;
    (dataStaging ? p->dstgStartersUsed : p->startersUsed) -= initiators;
    log_starters(fn, p, dataStaging);
    if (cls.empty())
        return;
    KwRunclass* rc = p->get_runclass(cls.chars());
    if (rc == nullptr)
        return;
    for (int i = 0; i < rc->stepIds.size(); ++i)
        if (rc->stepIds[i] == id) {
            rc->stepIds.remove(i);
            break;
        }
    rc->startersUsed -= initiators;
    if ((rc->flags & KwRunclass::UNCONFIGURED) && rc->startersUsed <= 0) {
        dprintfx(0x100000, 0, "%s: class \"%s\" is no longer configured and has no step left; it is removed.\n", fn,
                 cls.chars());
        p->remove_runclass(cls.chars());
        return;
    }
    if ((rc->flags & KwRunclass::DRAINING_PARTIALLY) && rc->startersUsed <= rc->maxStarters)
        rc->flags &= ~KwRunclass::DRAINING_PARTIALLY;
}

int StarterTable::addEntry(StartdStep* s)
{
    {
        std::lock_guard<std::mutex> g(stepsMutex);
        for (StartdStep* e : steps)
            if (e->id() == s->id())
                return -1;
        if (s->job() != nullptr)
            s->job()->get_ref("StarterTable::addEntry");
        steps.push_back(s);
    }
    Startd* d = Startd::theStartd;
    if (d != nullptr && d->machine() != nullptr) {
        StartdMachine* m = d->machine();
        m->machineLock.p();
        takeStarters(m->currentRunpolicy, s->_job_class, s->id(), s->_initiators, is_data_staging(s),
                     s->_status.state() != Status::PREEMPTED);
        m->setChangebit(KWS_MACHINE_RUNPOLICY);
        m->machineLock.v();
        d->incrJobCount(s->_status.state());
    }
    return 0;
}

StartdStep* StarterTable::getEntry(const string& id)
{
    std::lock_guard<std::mutex> g(stepsMutex);
    for (StartdStep* e : steps)
        if (e->id() == id) {
            if (e->job() != nullptr)
                e->job()->get_ref("StarterTable::getEntry");
            return e;
        }
    return nullptr;
}

StartdStep* StarterTable::findByStarterPid(int pid)
{
    std::lock_guard<std::mutex> g(stepsMutex);
    for (StartdStep* e : steps)
        if (e->_starter_pid == pid) {
            if (e->job() != nullptr)
                e->job()->get_ref("StarterTable::findByStarterPid");
            return e;
        }
    return nullptr;
}

void StarterTable::release(StartdStep* s)
{
    if (s != nullptr && s->job() != nullptr)
        s->job()->rel_ref("StarterTable::release");
}

int StarterTable::addHicEntry(StartdStep* s)
{
    hicTableLock.p();
    if (s->job() != nullptr)
        s->job()->get_ref("StarterTable::addHicEntry");
    else
        dprintfx(D_LOCKING, 0, "%s: Attempt to get a reference on a NULL step or a step with a NULL job at line %d\n",
                 "int StarterTable::addHicEntry(StartdStep*)", __LINE__);
    hicTable.push_back(s);
    s->_flags |= StartdStep::HIC_HELD;
    hicTableLock.v();
    return 1;
}

StartdStep* StarterTable::getHicEntry(const string& id)
{
    StartdStep* found = nullptr;
    hicTableLock.p();
    for (StartdStep* e : hicTable)
        if (e->id() == id) {
            if (e->job() != nullptr)
                e->job()->get_ref("StarterTable::getHicEntry");
            found = e;
            break;
        }
    hicTableLock.v();
    return found;
}

void StarterTable::removeHicEntry(StartdStep* s)
{
    hicTableLock.p();
    for (size_t i = 0; i < hicTable.size(); ++i)
        if (hicTable[i] == s) {
            hicTable.erase(hicTable.begin() + static_cast<long>(i));
            s->_flags &= ~StartdStep::HIC_HELD;
            if (s->job() != nullptr)
                s->job()->rel_ref("StarterTable::removeHicEntry");
            break;
        }
    hicTableLock.v();
}

int StarterTable::hicEntryCount()
{
    hicTableLock.p();
    int n = static_cast<int>(hicTable.size());
    hicTableLock.v();
    return n;
}

int StarterTable::stepCount()
{
    std::lock_guard<std::mutex> g(stepsMutex);
    return static_cast<int>(steps.size());
}

void StarterTable::removeEntry(StartdStep* s)
{
    int found = 0;
    {
        std::lock_guard<std::mutex> g(stepsMutex);
        for (size_t i = 0; i < steps.size(); ++i)
            if (steps[i] == s) {
                steps.erase(steps.begin() + static_cast<long>(i));
                found = 1;
                break;
            }
    }
    // The starter's final report and the reaper of its process may both
    // end the step: the one that took it out of the table cleans up.
    if (!found)
        return;
    Startd* d = Startd::theStartd;
    if (d != nullptr) {
        std::string terminated = std::string(d->executeDir.chars()) + "/terminated";
        s->cleanup_dir(static_cast<unsigned int>(-1));
        // The status road reads the usage file under the status lock.
        s->statusLock.p();
        s->move_files(terminated.c_str());
        s->statusLock.v();
    }
    if (d != nullptr && d->machine() != nullptr) {
        StartdMachine* m = d->machine();
        m->machineLock.p();
        giveStarters(m->currentRunpolicy, s->_job_class, s->id(), s->_initiators, is_data_staging(s));
        m->setChangebit(KWS_MACHINE_RUNPOLICY);
        m->machineLock.v();
    }
    release(s);
    if (d != nullptr)
        d->earlyUpdate();
    postPrestarters(POST_UPDATE);
}

// The step's starter, kept in the step and in its status file: the pid and,
// beside it, the start time that tells the same process again later.
void StarterTable::recordStarter(StartdStep* s, int pid)
{
    s->_starter_pid = pid;
    s->_starter_start_time = StarterProcess::startTimeOf(pid);
    if (s->_status_file != nullptr) {
        long long started = static_cast<long long>(s->_starter_start_time.load());
        s->_status_file->save(StatusFile::STARTER_PID, &pid);
        s->_status_file->save(StatusFile::STARTER_START_TIME, &started);
    }
}

int StarterTable::start_job_request(StartdStep* s)
{
    Startd* d = Startd::theStartd;
    int order = orderState.load();
    if (order != 0) {
        if (order & STATE_SUSPENDED)
            dprintfx(D_ALWAYS, 0, "JOB_START: Machine is Suspended. Job refused.\n");
        else if (order & STATE_FLUSHED)
            dprintfx(D_ALWAYS, 0, "JOB_START: Machine is Flushed. Job refused.\n");
        else
            dprintfx(D_ALWAYS, 0, "JOB_START: Machine is Drained. Job refused.\n");
        s->rejectJob(StartdStep::REJECT_MACHINE_STATE, string(""));
        return StartdStep::REJECT_MACHINE_STATE;
    }
    // A class this machine does not run, or one it runs no more (drained,
    // or kept only for its running steps after a reread), takes no step.
    int unavailable = 0;
    if (d != nullptr && d->machine() != nullptr && !s->_job_class.empty()) {
        d->machine()->machineLock.pr();
        KwRunpolicy* policy = d->machine()->currentRunpolicy;
        KwRunclass* rc = policy != nullptr ? policy->get_runclass(s->_job_class.chars()) : nullptr;
        unavailable = policy != nullptr && policy->classCount() > 0 &&
                      (rc == nullptr || rc->offersNoInitiators());
        d->machine()->machineLock.v();
    }
    if (unavailable) {
        s->rejectJob(StartdStep::REJECT_CLASS, string(""));
        return StartdStep::REJECT_CLASS;
    }
    int rc = jobStarts(s);
    if (d != nullptr)
        d->earlyUpdate();
    if (rc != 0)
        s->rejectJob(rc, string(""));
    return rc;
}

int StarterTable::jobStarts(StartdStep* s)
{
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return StartdStep::REJECT_STARTER;
    d->shutdown_lock.pr();
    if (d->isShuttingDown()) {
        d->shutdown_lock.v();
        return StartdStep::REJECT_STARTER;
    }
    int rc = 0;
    s->stepLock.p();
    StepVars* vars = s->stepVars();
    if (s->_status.isTerminated()) {
        dprintfx(D_ALWAYS, 0, "The job step %s was already terminated, exiting from jobStarts()\n", s->id().chars());
        rc = StartdStep::REJECT_CHECKPOINT;
    } else if (vars != nullptr && vars->checkpoint != StepVars::CHECKPOINT_NO) {
        // Checkpointing is not offered: a step that asks for it does not run.
        dprintfx(D_ALWAYS, 0,
                 "The job step %s is a checkpointing job. Version %s of Vorlane for Linux does not support "
                 "checkpointing on the current platform.\n",
                 s->id().chars(), kw_release_level());
        rc = StartdStep::REJECT_CHECKPOINT;
    }
    // The hand-off runs without the step's lock: the job is routed to the
    // starter under it.
    s->stepLock.v();
    if (rc == 0) {
        int pid = s->start_job();
        if (pid < 1)
            rc = StartdStep::REJECT_STARTER;
        else
            dprintfx(D_ALWAYS, 0, "JOB_START: Step %s: Starting. Starter process id = %d\n", s->id().chars(), pid);
    }
    d->shutdown_lock.v();
    return rc;
}

int StarterTable::startStarter(StartdStep* s)
{
    Startd* d = Startd::theStartd;
    // An idle prestarted starter takes the step when the pool has one; the
    // pool is refilled behind it.
    int prePid = 0;
    prestartedLock.p();
    if (!availablePrestarters.empty()) {
        StarterProcess* pre = availablePrestarters.front();
        availablePrestarters.erase(availablePrestarters.begin());
        // From here on the starter is the step's: its end is counted as one.
        // Its record belongs to its wait thread, which deletes it when the
        // starter ends: only its pid is used after the lock.
        pre->stepId = s->id().chars();
        prePid = pre->getpid();
        incrShutdownActiveCount();
    }
    prestartedLock.v();
    if (prePid > 0) {
        postPrestarters(POST_UPDATE);
        // Kept first, so that the end of this starter at any moment from
        // now on ends the step; the status file names it only once it has
        // taken the job, so that a daemon restarted in between does not
        // wait on an idle starter and gives the step a starter of its own.
        s->_starter_pid = prePid;
        s->_starter_start_time = StarterProcess::startTimeOf(prePid);
        if (assignJobStep(prePid, s)) {
            recordStarter(s, prePid);
            return prePid;
        }
        dprintfx(D_ALWAYS, 0, "The prestarted starter (pid %d) did not take step %s.\n", prePid, s->id().chars());
        // The step lets go of that starter before it is ended, so that its
        // end no longer ends the step; a step that its end has ended
        // already gets no other one.
        s->_starter_pid = 0;
        s->_starter_start_time = 0;
        StartdStep* here = getEntry(s->id());
        int live = here == s && !s->_status.isTerminated();
        release(here);
        ::kill(prePid, SIGTERM);
        if (!live)
            return prePid;
        // A failed attempt: the step gets a starter of its own.
    }
    StarterProcess* p = new StarterProcess();
    p->checkpoint = 0;
    // The starter's tracking group is made before the fork and the child
    // enters it before its program runs, so nothing it starts escapes.
    std::string token = std::string(s->id().chars());
    if (d != nullptr && d->tracker() != nullptr)
        p->enterGroup(d->tracker()->prepareGroup(token));
    int pid = p->exec_starter(s->id().chars(), 0);
    if (pid < 0) {
        if (d != nullptr && d->tracker() != nullptr)
            d->tracker()->dropPrepared(token);
        delete p;
        return -1;
    }
    recordStarter(s, pid);
    incrShutdownActiveCount();
    if (d != nullptr && d->tracker() != nullptr) {
        int rc = d->tracker()->registerJob(pid, token);
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0,
                     "Process tracking failure occured for Step %s, rc=%d, errno=%d. \t\t        Startd no longer able to "
                     "track orphan processes as configured. \t\t        Attempting to place Startd into drained "
                     "state!\n",
                     s->id().chars(), rc, errno);
            drain(DRAIN_ORDINARY);
        }
    }
    p->starterWait();
    return pid;
}

namespace {

// 128: the job, as a prestarted starter takes it, and its answer.
class JobStepOutbound : public OutboundTransAction {
public:
    explicit JobStepOutbound(Job* j) : OutboundTransAction(CMD_JobStepCmd, KW_SOCK_STREAM), job(j)
    {
        sourceDaemon = KW_ROUTE_STARTD;
        targetDaemon = KW_ROUTE_STARTER;
    }
    void do_command() override
    {
        if (!status)
            return;
        stream->setRouteFlag(StarterProtocol::JOB_TO_PRESTARTER);
        Element* e = job;
        // The job names this machine: its record is read under its lock.
        StartdMachine* m = Startd::theStartd != nullptr ? Startd::theStartd->machine() : nullptr;
        if (m != nullptr)
            m->machineLock.pr();
        status = stream->route(e);
        if (m != nullptr)
            m->machineLock.v();
        status = status && stream->endofrecord(TRUE);
        stream->setRouteFlag(0);
        if (!status)
            return;
        stream->decode();
        int a = -1;
        status = stream->route(a) && stream->skiprecord();
        if (status)
            ack = a;
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    void set_thread_control() override { Thread::loseControl(); }
    Job* job;
    int ack = -100;
};

// 75: any answer will do.
class PingOutbound : public OutboundTransAction {
public:
    PingOutbound() : OutboundTransAction(CMD_Ping, KW_SOCK_STREAM)
    {
        sourceDaemon = KW_ROUTE_STARTD;
        targetDaemon = KW_ROUTE_STARTER;
    }
    void do_command() override
    {
        status = status && stream->endofrecord(TRUE);
        if (!status)
            return;
        stream->decode();
        int a = -1;
        status = stream->route(a) && stream->skiprecord();
        answered = status;
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    // The caller waits holding the thread control (the start-up thread):
    // the queue's thread works without it.
    void set_thread_control() override { Thread::loseControl(); }
    int answered = 0;
};

}  // namespace

int StarterTable::exchangeWithStarter(int pid, OutboundTransAction* t, int retries)
{
    Startd* d = Startd::theStartd;
    std::string path = StarterProtocol::starterCommandPath(d->commDirectory()->chars(), pid);
    MachineQueue q(d->hostName(), path.c_str());
    q.setConnectTimeout(5000);
    q.setIoTimeout(5000);
    q.setRetryLimit(1 + retries);
    Machine* m = Machine::get_machine(d->hostName());
    // The queue's thread needs the thread control this thread may hold.
    int had = Thread::loseControl();
    q.enQueue(t, m);
    q.drain(6000);
    q.shutdown();
    if (had)
        Thread::gainControl();
    if (m != nullptr)
        m->rel_ref("StarterTable::exchangeWithStarter");
    return 1;
}

int StarterTable::assignJobStep(int pid, StartdStep* s)
{
    JobStepOutbound* t = new JobStepOutbound(s->job());
    t->get_ref("StarterTable::assignJobStep");
    exchangeWithStarter(pid, t);
    int ack = t->ack;
    t->rel_ref("StarterTable::assignJobStep");
    // Only the starter's "has the job" counts; anything else is a failed
    // attempt.
    if (ack != StarterProtocol::ACK_HAS_JOB) {
        dprintfx(D_ALWAYS, 0, "JobStepCmd to the prestarted starter %d for step %s answered %d.\n", pid,
                 s->id().chars(), ack);
        return 0;
    }
    s->_flags |= StartdStep::HAS_JOB;
    dprintfx(D_ALWAYS, 0, "Step %s was given to the prestarted starter %d.\n", s->id().chars(), pid);
    return 1;
}

void StarterTable::reaper(StarterProcess* p)
{
    Startd* d = Startd::theStartd;
    int pid = p->getpid();
    int waitStatus = p->waitStatus();
    // Leftovers of the starter end with its tracking group.
    if (d != nullptr && d->tracker() != nullptr)
        d->tracker()->killJob(pid);
    int listed = removeStarterProcess(pid);
    prestartedLock.pr();
    std::string stepId = p->stepId;
    prestartedLock.v();
    // A starter of the pool that never took a step (listed, or taken off
    // the pool to be ended) is no step's and was never counted active.
    if (listed || stepId.empty()) {
        dprintfx(D_ALWAYS, 0, "Prestarted starter (pid %d) ended with wait status %d.\n", pid, waitStatus);
    } else {
        dprintfx(D_ALWAYS, 0, "Starter of step %s (pid %d) ended with wait status %d.\n", stepId.c_str(), pid,
                 waitStatus);
        starterEnded(pid);
    }
    // Last, once the step is settled: the wait for the starter's log file
    // holds nothing up.
    if (d != nullptr)
        d->clean_starter_log(pid);
}

void StarterTable::starterEnded(int pid)
{
    Startd* d = Startd::theStartd;
    StartdStep* s = findByStarterPid(pid);
    if (s != nullptr) {
        s->statusLock.p();
        if (!s->_status.isTerminated())
            s->validateStatus();
        s->statusLock.v();
        if (d != nullptr)
            d->finalStatus(s);
        removeEntry(s);
        release(s);
    }
    decrShutdownActiveCount();
    if (d != nullptr)
        d->earlyUpdate();
}

// ---------------------------------------------------------------- prestarted starters

int StarterTable::prestarterTarget(int maxStarters, int dstgMaxStarters, int used, int dstgUsed, int configured)
{
    int target = maxStarters + dstgMaxStarters - used - dstgUsed;
    if (target > configured)
        target = configured;
    return target < 0 ? 0 : target;
}

void StarterTable::postPrestarters(int code)
{
    prestarterEvent.lock.p();
    if (prestarterEvent.posted.load() == 0)
        prestarterEvent.do_post(code);
    prestarterEvent.lock.v();
}

void StarterTable::startPrestartersThread()
{
    int rc = Thread::start(Thread::default_attrs, &StarterTable::preStartersMain, this, 0,
                           "StarterTable::preStartersMain");
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "Cannot start new pre_starters thread. rc = %d\n", rc);
        fflush(nullptr);
        ::_exit(1);
    }
}

void StarterTable::preStartersMain(void* self) { static_cast<StarterTable*>(self)->monitorPrestarters(); }

void StarterTable::monitorPrestarters()
{
    static const char* const fn = "void StarterTable::monitorPrestarters()";
    Startd* d = Startd::theStartd;
    int code = POST_UPDATE;
    for (;;) {
        int ending = 0;
        if (d != nullptr)
            d->shutdown_lock.pr();
        prestartedLock.p();
        int down = d == nullptr || d->isShuttingDown();
        if (!down && (code == POST_RECONFIG || code == POST_UPDATE)) {
            dprintfx(0x100000, 0, "%s: %s event is posted.\n", fn, code == POST_UPDATE ? "POST_UPDATE" : "POST_RECONFIG");
            updatePrestarters(code);
        }
        if (down)
            ending = 1;
        if (code == POST_KILL) {
            dprintfx(0x100000, 0, "POST_KILL event is posted.\n");
            terminatePool();
        }
        prestartedLock.v();
        if (d != nullptr)
            d->shutdown_lock.v();
        if (ending) {
            prestartedLock.p();
            availablePrestarters.clear();
            spawnedPrestarters.clear();
            prestartedLock.v();
            dprintfx(0x100000, 0, "The Prestarted Starters Monitor thread is exiting.\n");
            return;
        }
        code = prestarterEvent.wait();
        if (code < 0)
            return;   // the table is going away
        prestarterEvent.lock.p();
        prestarterEvent.value = 0;
        prestarterEvent.posted = 0;
        prestarterEvent.lock.v();
    }
}

void StarterTable::updatePrestarters(int code)
{
    static const char* const fn = "void StarterTable::updatePrestarters(thread_post_code_t)";
    if (orderState.load() & (STATE_DRAINED | STATE_FLUSHED)) {
        dprintfx(0x100000, 0, "The Startd is Drain  or Flush state. No Prestarted Starters started.\n");
        return;
    }
    Startd* d = Startd::theStartd;
    int maxS = 0, dmaxS = 0, used = 0, dused = 0;
    if (d != nullptr && d->machine() != nullptr) {
        d->machine()->machineLock.pr();
        if (KwRunpolicy* p = d->machine()->currentRunpolicy) {
            maxS = p->max_starters;
            dmaxS = p->dstg_max_starters;
            used = p->startersUsed;
            dused = p->dstgStartersUsed;
        }
        d->machine()->machineLock.v();
    }
    dprintfx(0x100000, 0,
             "%s: The max_starters(%d), dstg_max_starters(%d), Starters in use(%d), Dstg Starters in use(%d) and "
             "configured Prestarted Starters(%d).\n",
             fn, maxS, dmaxS, used, dused, prestartedStarters.load());
    int target = prestarterTarget(maxS, dmaxS, used, dused, prestartedStarters.load());
    while (static_cast<int>(spawnedPrestarters.size() + availablePrestarters.size()) > target) {
        std::vector<StarterProcess*>& from = spawnedPrestarters.empty() ? availablePrestarters : spawnedPrestarters;
        StarterProcess* p = from.back();
        from.pop_back();
        dprintfx(0x100000, 0, "The excess pre started starter( Pid = %d) is killed.\n", p->getpid());
        ::kill(p->getpid(), SIGTERM);
    }
    if (code == POST_RECONFIG) {
        for (StarterProcess* p : availablePrestarters)
            ::kill(p->getpid(), SIGHUP);
        for (StarterProcess* p : spawnedPrestarters)
            ::kill(p->getpid(), SIGHUP);
    }
    while (static_cast<int>(spawnedPrestarters.size() + availablePrestarters.size()) < target) {
        StarterProcess* p = new StarterProcess();
        std::string token = "prestarted." + std::to_string(++prestarterSeq);
        if (d != nullptr && d->tracker() != nullptr)
            p->enterGroup(d->tracker()->prepareGroup(token));
        int pid = p->exec_starter("", 0);
        if (pid <= 0) {
            if (d != nullptr && d->tracker() != nullptr)
                d->tracker()->dropPrepared(token);
            delete p;
            dprintfx(0x100000, 0, "Starter process could not be started.\n");
            return;
        }
        if (d != nullptr && d->tracker() != nullptr && d->tracker()->registerJob(pid, token) != 0)
            dprintfx(D_ALWAYS, 0, "Process tracking failure occured for the prestarted starter %d.\n", pid);
        spawnedPrestarters.push_back(p);
        p->starterWait();
        dprintfx(0x100000, 0, "Starter process is started.\n");
    }
}

int StarterTable::makeAvailable(int pid)
{
    int found = 0;
    prestartedLock.p();
    for (size_t i = 0; i < spawnedPrestarters.size(); ++i)
        if (spawnedPrestarters[i]->getpid() == pid) {
            availablePrestarters.push_back(spawnedPrestarters[i]);
            spawnedPrestarters.erase(spawnedPrestarters.begin() + static_cast<long>(i));
            found = 1;
            break;
        }
    prestartedLock.v();
    if (!found)
        dprintfx(0x100000, 0, "Starter(pid = %d) is not found in spawned_prestarters list.\n", pid);
    return found;
}

int StarterTable::isSpawnedPrestarter(int pid)
{
    prestartedLock.pr();
    int found = 0;
    for (StarterProcess* p : spawnedPrestarters)
        found |= p->getpid() == pid;
    prestartedLock.v();
    return found;
}

int StarterTable::removeStarterProcess(int pid)
{
    int found = 0, wasAvailable = 0;
    prestartedLock.p();
    for (size_t i = 0; i < spawnedPrestarters.size() && !found; ++i)
        if (spawnedPrestarters[i]->getpid() == pid) {
            spawnedPrestarters.erase(spawnedPrestarters.begin() + static_cast<long>(i));
            found = 1;
        }
    for (size_t i = 0; i < availablePrestarters.size() && !found; ++i)
        if (availablePrestarters[i]->getpid() == pid) {
            availablePrestarters.erase(availablePrestarters.begin() + static_cast<long>(i));
            found = wasAvailable = 1;
        }
    if (wasAvailable)
        postPrestarters(POST_UPDATE);
    prestartedLock.v();
    return found;
}

int StarterTable::prestarterCount()
{
    prestartedLock.pr();
    int n = static_cast<int>(spawnedPrestarters.size() + availablePrestarters.size());
    prestartedLock.v();
    return n;
}

int StarterTable::availablePrestarterCount()
{
    prestartedLock.pr();
    int n = static_cast<int>(availablePrestarters.size());
    prestartedLock.v();
    return n;
}

void StarterTable::terminatePool()
{
    for (StarterProcess* p : availablePrestarters)
        ::kill(p->getpid(), SIGTERM);
    availablePrestarters.clear();
    for (StarterProcess* p : spawnedPrestarters)
        ::kill(p->getpid(), SIGTERM);
    spawnedPrestarters.clear();
}

void StarterTable::cleanPrestarters()
{
    dprintfx(0x100000, 0, "cleanPrestarters is called to kill all idle Prestarted Starters.\n");
    prestartedLock.p();
    terminatePool();
    prestartedLock.v();
    postPrestarters(POST_KILL);
}
void StarterTable::display_table()
{
    std::lock_guard<std::mutex> g(stepsMutex);
    for (StartdStep* e : steps)
        dprintfx(D_FULLDEBUG, 0, "StarterTable: step %s starter %d\n", e->id().chars(), e->_starter_pid.load());
}

int StarterTable::reconstruct_step(const char* statusFile)
{
    static const char* const fn = "int StarterTable::reconstruct_step(const char*)";
    Startd* d = Startd::theStartd;
    std::string name = statusFile;
    std::string id = name.substr(name.find('.') + 1);
    if (d == nullptr || !StartdStep::validStepId(string(id.c_str()))) {
        dprintfx(D_ALWAYS, 0, "%s: %s does not name a step; it is not rebuilt.\n", fn, statusFile);
        return -1;
    }
    StartdStep* s = new StartdStep();
    s->initialize(string(id.c_str()), d->executeDir.chars());
    int restored = s->restoreFromFile();
    long long started = 0;
    if (s->_status_file->restore(StatusFile::STARTER_START_TIME, &started) == 0)
        s->_starter_start_time = static_cast<unsigned long long>(started);
    if (restored != 0) {
        dprintfx(D_ALWAYS, 0, "%s: the status file of step %s cannot be read.\n", fn, id.c_str());
        // The starter, when it still runs, has the step: it is asked for
        // its job (the pid of the status file, when that record reads, and
        // only while it names the same process).
        int pid = 0;
        StartdStep* back = nullptr;
        if (s->_status_file->restore(StatusFile::STARTER_PID, &pid) == 0 && pid > 1 && s->_starter_start_time != 0 &&
            StarterProcess::startTimeOf(pid) == s->_starter_start_time)
            back = fetchJob(pid, string(id.c_str()));
        if (back == nullptr) {
            failedRecovery(s);
            return -1;
        }
        // The starter's copy of the step replaces the rebuilt record and
        // takes over its files.
        s->detachFiles();
        delete s;
        back->initialize(string(id.c_str()), d->executeDir.chars());
        back->_schedd_host = back->job()->scheddHost();
        back->_starter_pid = pid;
        back->_starter_start_time = static_cast<unsigned long long>(started);
        back->_flags |= StartdStep::ADOPTED_STARTER | StartdStep::HAS_JOB;
        if (back->_initiators <= 0)
            back->_initiators = 1;
        StepVars* v = back->stepVars();
        if (v != nullptr)
            back->_job_class = v->jobClass;
        if (addEntry(back) != 0) {
            release(back);
            return -1;
        }
        release(back);
        incrShutdownActiveCount();
        dprintfx(D_ALWAYS, 0, "%s: step %s was given back by its starter (pid %d).\n", fn, id.c_str(), pid);
        back->processStatus();
        return 0;
    }
    dprintfx(D_ALWAYS, 0, "%s: step %s rebuilt from its status file (state %s, starter pid %d).\n", fn, id.c_str(),
             s->_status.stateName(), s->_starter_pid.load());
    if (s->_status.isTerminated()) {
        // Ended while the daemon was away: its final status goes out again.
        d->finalStatus(s);
        std::string terminated = std::string(d->executeDir.chars()) + "/terminated";
        s->move_files(terminated.c_str());
        return 0;
    }
    if (addEntry(s) != 0) {
        delete s;
        return -1;
    }
    int alive = s->_starter_pid > 1 && s->_starter_start_time != 0 &&
                StarterProcess::startTimeOf(s->_starter_pid) == s->_starter_start_time;
    if (alive && pingStarter(s)) {
        // The starter is not this daemon's child: its end is its final
        // status, which gives the shutdown count back.
        s->_flags |= StartdStep::ADOPTED_STARTER;
        incrShutdownActiveCount();
        s->processStatus();
        return 0;
    }
    return recover_starter(s) > 0 ? 0 : -1;
}

int StarterTable::pingStarter(StartdStep* s)
{
    PingOutbound* p = new PingOutbound();
    p->get_ref("StarterTable::pingStarter");
    exchangeWithStarter(s->_starter_pid, p);
    int ok = p->answered;
    p->rel_ref("StarterTable::pingStarter");
    dprintfx(D_ALWAYS, 0, "Starter %d of step %s %s the ping.\n", s->_starter_pid.load(), s->id().chars(),
             ok ? "answered" : "did not answer");
    return ok;
}

namespace {

// 88 to a starter that outlived the daemon: the job comes back under its
// own route word, then the starter's pid.
class SendJobBackOutbound : public OutboundTransAction {
public:
    SendJobBackOutbound() : OutboundTransAction(CMD_SendJobStep, KW_SOCK_STREAM)
    {
        sourceDaemon = KW_ROUTE_STARTD;
        targetDaemon = KW_ROUTE_STARTER;
    }
    ~SendJobBackOutbound() override
    {
        if (job != nullptr)
            job->rel_ref("SendJobBackOutbound");
    }
    void do_command() override
    {
        status = status && stream->endofrecord(TRUE);
        if (!status)
            return;
        stream->decode();
        stream->setRouteFlag(StarterProtocol::JOB_BACK);
        Element* e = nullptr;
        status = stream->route(e);
        stream->setRouteFlag(0);
        job = dynamic_cast<Job*>(e);
        if (!status || job == nullptr) {
            if (e != nullptr && job == nullptr)
                e->deallocate();
            status = 0;
            return;
        }
        job->get_ref("SendJobBackOutbound");
        int p = -1;
        if (!stream->route(p))
            p = -1;
        stream->skiprecord();
        pid = p;
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    void set_thread_control() override { Thread::loseControl(); }
    Job* job = nullptr;
    int pid = -1;
};

}  // namespace

StartdStep* StarterTable::fetchJob(int pid, const string& stepId)
{
    SendJobBackOutbound* t = new SendJobBackOutbound();
    t->get_ref("StarterTable::fetchJob");
    exchangeWithStarter(pid, t);
    StartdStep* s = nullptr;
    if (t->job != nullptr) {
        s = dynamic_cast<StartdStep*>(t->job->findStep(stepId));
        if (s == nullptr)
            dprintfx(D_ALWAYS, 0, "The job sent back by the starter %d holds no step %s.\n", pid, stepId.chars());
        else if (t->pid != pid)
            dprintfx(D_ALWAYS, 0, "The starter %d sent back step %s naming the pid %d; its own pid is kept.\n", pid,
                     stepId.chars(), t->pid);
        if (s != nullptr)
            s->job()->get_ref("StarterTable::fetchJob");
    } else {
        dprintfx(D_ALWAYS, 0, "The starter %d of step %s did not give the step back.\n", pid, stepId.chars());
    }
    t->rel_ref("StarterTable::fetchJob");
    return s;
}

void StarterTable::failedRecovery(StartdStep* s)
{
    static const char* const why = "Startd could not read Job Status File or reach the Starter.";
    Startd* d = Startd::theStartd;
    dprintfx(D_ALWAYS, 0, "Step %s: %s\n", s->id().chars(), why);
    // The job queue daemon that owns the step is the host its id names.
    if (s->_schedd_host.empty() && s->_status_file != nullptr)
        s->_schedd_host = s->_status_file->scheddHost();
    s->stepLock.p();
    s->_status.state(Status::VACATED);
    s->_status.setMessage(string(why), Status::MSG_ERROR);
    s->stepLock.v();
    if (addEntry(s) != 0) {
        delete s;
        return;
    }
    if (d != nullptr)
        d->finalStatus(s);
    removeEntry(s);
}

int StarterTable::recover_starter(StartdStep* s)
{
    s->_flags |= StartdStep::RECOVERING;
    StarterProcess* p = new StarterProcess();
    int pid = p->exec_starter(s->id().chars(), 1);
    if (pid < 0) {
        delete p;
        s->statusLock.p();
        s->validateStatus();
        s->statusLock.v();
        Startd::theStartd->finalStatus(s);
        removeEntry(s);
        return -1;
    }
    recordStarter(s, pid);
    incrShutdownActiveCount();
    p->starterWait();
    dprintfx(D_ALWAYS, 0, "Recovery starter %d started for step %s.\n", pid, s->id().chars());
    return pid;
}
