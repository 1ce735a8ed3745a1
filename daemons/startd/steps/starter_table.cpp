#include "steps/starter_table.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "core/startd.h"
#include "core/startd_linux_cpu_affinity.h"
#include "core/startd_machine.h"
#include "foundation/concurrency/thread.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_error.h"
#include "kwapi/config/config_store.h"
#include "kwapi/net/kw_version.h"
#include "kwapi/process/process_tracker.h"
#include "kwapi/status/status_file.h"
#include "records/job/status.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/starter_protocol.h"
#include "kwapi/trans/trans_action.h"
#include "protocol/startd_outbound_transaction.h"
#include "records/machine/machine.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_runclass.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/perf_data.h"
#include "records/job/step_vars.h"
#include "steps/startd_step.h"
#include "steps/starter_process.h"

StarterTable::StarterTable()
    : prestartedStarters(1), prestarterSeq(0), _global_state(0), shutdown_active_count(0)
{
}

StarterTable::~StarterTable()
{
    std::vector<StartdStep*> held;
    {
        ControlFreeLock g(_table_lock);
        dprintfx(0x20000, 0, "startd: starter table clean up begins, %d entries.\n", static_cast<int>(_steps.size()));
        held.swap(_steps);
    }
    _hic_table_lock.p();
    held.insert(held.end(), _hic_steps.begin(), _hic_steps.end());
    _hic_steps.clear();
    _hic_table_lock.v();
    // The references go with the table's lock given up: the last of a
    // step's takes its job with it.
    for (StartdStep* s : held)
        release(s);
    postPrestarters(POST_KILL);
    dprintfx(0x20000, 0, "startd: starter table clean up finished\n");
}

void StarterTable::wakeUp()
{
    if (Startd* d = Startd::theStartd)
        d->earlyUpdate();
}

std::vector<StartdStep*> StarterTable::referencedSteps(const char* who)
{
    ControlFreeLock g(_table_lock);
    std::vector<StartdStep*> all;
    for (StartdStep* s : _steps) {
        StartdStep::getRef(s, who, __LINE__);
        all.push_back(s);
    }
    return all;
}

void StarterTable::drain(drain_type type)
{
    dprintfx(D_ALWAYS, 0, "Got DRAIN command%s.\n", type == DRAIN_SWITCH_TABLE ? " due to switch table unload error" : "");
    int already = 0;
    {
        ControlFreeLock g(_table_lock);
        already = (_global_state.load() & STATE_DRAINED) != 0;
        if (type == DRAIN_SWITCH_TABLE) {
            if (already) {
                // Nothing changes: the drain in force (of either kind) stays.
            } else {
                // The adapters may all have recovered before the drain
                // came: with a resume on recovery there is nothing to wait for.
                Startd* d = Startd::theStartd;
                int badAdapters = d != nullptr ? d->get_bad_adapters_size() : 0;
                int resumeOnClear = ConfigStore::instance().get_bool("RESUME_ON_SWITCH_TABLE_ERROR_CLEAR", 0);
                if (badAdapters != 0 || !resumeOnClear) {
                    _global_state |= STATE_DRAINED | STATE_SWITCH_TABLE;
                    dprintfx(0x20000, 0, "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.\n");
                }
            }
        } else {
            // An ordinary drain is never undone by an adapter's recovery.
            _global_state = (_global_state.load() & ~STATE_SWITCH_TABLE) | STATE_DRAINED;
        }
    }
    if (already) {
        dprintfx(type == DRAIN_SWITCH_TABLE ? 0x20000u : static_cast<unsigned>(D_ALWAYS), 0, "Already drained. DRAIN command ignored.\n");
        return;
    }
    wakeUp();
    postPrestarters(POST_KILL);
}

void StarterTable::suspend()
{
    dprintfx(D_ALWAYS, 0, "Got SUSPEND command.\n");
    {
        ControlFreeLock g(_table_lock);
        _global_state |= STATE_SUSPENDED;
    }
    wakeUp();
    // Each step's lock is taken with the table's released.
    for (StartdStep* s : referencedSteps("StarterTable::suspend")) {
        s->stepLock.p();
        if (s->_starter_pid > 0)
            s->suspend_order();
        s->stepLock.v();
        release(s);
    }
}

void StarterTable::flush()
{
    dprintfx(D_ALWAYS, 0, "Got FLUSH command.\n");
    {
        ControlFreeLock g(_table_lock);
        _global_state |= STATE_FLUSHED;
    }
    calc_job_usage();
    for (StartdStep* s : referencedSteps("StarterTable::flush")) {
        s->ckpt_and_vacate_order();
        release(s);
    }
    wakeUp();
    postPrestarters(POST_KILL);
}

void StarterTable::resume()
{
    dprintfx(D_ALWAYS, 0, "Got RESUME command.\n");
    int was = 0;
    {
        ControlFreeLock g(_table_lock);
        was = _global_state.exchange(0);
    }
    if (was & STATE_SUSPENDED) {
        for (StartdStep* s : referencedSteps("StarterTable::resume")) {
            s->stepLock.p();
            if (s->_starter_pid > 0)
                s->resume_order();
            s->stepLock.v();
            release(s);
        }
        evaluate_situation();
    }
    if (was & (STATE_DRAINED | STATE_FLUSHED))
        postPrestarters(POST_UPDATE);
    if (Startd* d = Startd::theStartd) {
        d->io_error_drained = 0;
        d->switch_table_drained = 0;
    }
    wakeUp();
}

void StarterTable::resumeStartdOnAdapterRecovery()
{
    int state = _global_state.load();
    dprintfx(0x20000, 0, "Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=%d\n", state);
    // Only a drain for a switch-table error is undone: one an administrator
    // ordered (or a drained and suspended machine) stays.
    if (ConfigStore::instance().get_bool("RESUME_ON_SWITCH_TABLE_ERROR_CLEAR", 0) &&
        state == (STATE_DRAINED | STATE_SWITCH_TABLE)) {
        dprintfx(0x20000, 0, "Resume Startd on Adapter Recovery.\n");
        resume();
    }
}

int StarterTable::startdStateOk() const
{
    int bits = _global_state.load();
    if (bits & STATE_SUSPENDED) {
        dprintfx(D_ALWAYS, 0, "JOB_START: Machine is Suspended. Job refused.\n");
        return 0;
    }
    if (bits & STATE_FLUSHED) {
        dprintfx(D_ALWAYS, 0, "JOB_START: Machine is Flushed. Job refused.\n");
        return 0;
    }
    if (bits & STATE_DRAINED) {
        dprintfx(D_ALWAYS, 0, "JOB_START: Machine is Drained. Job refused.\n");
        return 0;
    }
    return 1;
}

void StarterTable::getGlobalStateInfo(string& state) const
{
    int bits = _global_state.load();
    if (bits & STATE_SUSPENDED)
        state = "Suspend";
    else if (bits & STATE_FLUSHED)
        state = "Flush";
    else if (bits & STATE_DRAINED)
        state = "Drain";
}

int StarterTable::preemptedInitiators()
{
    std::vector<StartdStep*> all = referencedSteps("StarterTable::preemptedInitiators");
    int sum = 0;
    for (StartdStep* s : all) {
        dprintfx(0x100000, 0, "The Task count %d.\n", s->_initiators);
        s->statusLock.pr();
        int preempted = s->_status.state() == Status::PREEMPTED;
        s->statusLock.v();
        if (preempted) {
            sum += s->_initiators;
            dprintfx(0x100000, 0, "The preempted Starters %d.\n", sum);
        }
        release(s);
    }
    return sum;
}

std::vector<StartdStep*> StarterTable::liveSteps(const char* who)
{
    std::vector<StartdStep*> all = referencedSteps(who);
    // The status is read under its own lock, the table's released.
    std::vector<StartdStep*> live;
    for (StartdStep* s : all) {
        s->statusLock.pr();
        int ended = s->isTerminated();
        s->statusLock.v();
        if (ended)
            release(s);
        else
            live.push_back(s);
    }
    return live;
}

int StarterTable::collectUsage(const std::vector<StartdStep*>& live)
{
    // One walk of the process table; each step's usage is the sum over its
    // starter's tree, copied under the step's lock. A step whose usage is
    // frozen (a hard limit acted on) keeps what it had, and so does every
    // step when the table cannot be read.
    static const char* const fn = "int StarterTable::collectUsage(const std::vector<StartdStep*>&)";
    _process_table.writeLock(fn);
    if (!_process_table.walk_tree()) {
        dprintfx(D_ALWAYS, 0, "STARTD: Unable to obtain resource usage for starters children in walk_tree().\n");
        _process_table.releaseLock(fn);
        return -1;
    }
    for (StartdStep* s : live) {
        if (s->_flags & StartdStep::USAGE_FROZEN)
            continue;
        dprintfx(0, D_ACCOUNT_DETAIL_HI, "STARTD: collecting job usage for %s\n", s->id().chars());
        // Each process's usage is scaled by the machine's speed factor as
        // the table sums it.
        Rusage starter, job;
        ProcessTableEntry* e = _process_table.find(s->_starter_pid);
        if (e != nullptr)
            _process_table.collect_job_usage(e, &starter, &job);
        dprintfx(0, D_ACCOUNT_DETAIL_HI,
                 "STARTD: cpu usage after scaling for %s (PID=%d)\n starter stime = %d.%06d, utime = %d.%06d\n job "
                 "stime = %d.%06d, utime = %d.%06d\n",
                 s->id().chars(), s->_starter_pid.load(), starter.stime_sec, starter.stime_usec, starter.utime_sec,
                 starter.utime_usec, job.stime_sec, job.stime_usec, job.utime_sec, job.utime_usec);
        s->statusLock.p();
        if (s->_dispatch_usage != nullptr) {
            s->_dispatch_usage->starterUsage.copyUsage(starter);
            s->_dispatch_usage->stepUsage.copyUsage(job);
        }
        s->statusLock.v();
    }
    _process_table.freeNodes();
    _process_table.releaseLock(fn);
    return 0;
}

void StarterTable::send_acct_totals()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr || d->isShuttingDown())
        return;
    std::vector<StartdStep*> live = liveSteps("StarterTable::send_acct_totals");
    collectUsage(live);
    // A step whose starter is not spawned yet has no usage to report.
    for (StartdStep* s : live) {
        if (s->_starter_pid > 0)
            s->send_acct_totals();
        release(s);
    }
}

int StarterTable::jobLimits()
{
    ControlFreeLock g(_table_lock);
    for (StartdStep* s : _steps)
        if (s->jobLimits())
            return 1;
    return 0;
}

void StarterTable::job_limit_check()
{
    Startd* d = Startd::theStartd;
    if (d == nullptr || d->isShuttingDown() || stepCount() == 0)
        return;
    // The usage is brought up to date at every check, whether or not a
    // step has a limit in force.
    std::vector<StartdStep*> live = liveSteps("StarterTable::job_limit_check");
    const int collected = collectUsage(live);
    if (collected < 0)
        dprintfx(D_ALWAYS, 0, "STARTD: can't obtain res. usage for starters children.\n");
    const int limits = collected == 0 && jobLimits();
    for (StartdStep* s : live) {
        if (limits)
            s->job_limit_check();
        release(s);
    }
}

void StarterTable::checkStatusUpdates()
{
    static const char* const fn = "void StarterTable::checkStatusUpdates()";
    // The steps are copied under each table's lock in turn, then looked at
    // one by one under their own lock alone.
    std::vector<StartdStep*> all;
    {
        ControlFreeLock g(_table_lock);
        for (StartdStep* s : _steps) {
            StartdStep::getRef(s, fn, __LINE__);
            dprintfx(D_FULLDEBUG, 0, "checkStatusUpdates: doing pid %d\n", s->_starter_pid.load());
            all.push_back(s);
        }
    }
    _hic_table_lock.p();
    for (StartdStep* s : _hic_steps) {
        StartdStep::getRef(s, fn, __LINE__);
        all.push_back(s);
    }
    _hic_table_lock.v();
    for (StartdStep* s : all) {
        // The status lock (shared, taken first as everywhere) keeps the
        // step's status-file object, which a forced send writes, from
        // being dropped meanwhile by the step's removal.
        s->statusLock.pr();
        s->childrenStatusLock.p();
        if (s->_hier_state != Status::NO_COLLECTION) {
            int now = Timer::now();
            dprintfx(D_ALWAYS, 0, "%s: Now time is %d  and Status Timer is %d.\n", fn, now, s->_hier_update_time);
            if (now - s->_hier_update_time > StartdStep::HIER_STATUS_WAIT) {
                dprintfx(D_ALWAYS, 0, "Some child failed to update Hierarchical Status. Forcing Hierarchical update %s\n",
                         s->id().chars());
                s->_hier_update_time = now;
                s->sendHierarchicalStatus(1);
            }
        }
        s->childrenStatusLock.v();
        s->statusLock.v();
        release(s);
    }
}

void StarterTable::endWithoutStarter(StartdStep* s, int state, const char* why)
{
    Startd* d = Startd::theStartd;
    s->statusLock.p();
    int ended = s->isTerminated();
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

void StarterTable::job_usage(int code, const char* name)
{
    Startd* d = Startd::theStartd;
    if (d != nullptr && d->accountingFlags == 0) {
        dprintfx(D_ALWAYS, 0, "Accounting is off: the event %s is not recorded.\n", name);
        return;
    }
    std::vector<StartdStep*> live = liveSteps("StarterTable::job_usage");
    if (collectUsage(live) < 0) {
        dprintfx(D_ALWAYS, 0, "STARTD: Unable to obtain resource usage for starters children.\n");
        for (StartdStep* s : live)
            release(s);
        return;
    }
    for (StartdStep* s : live) {
        s->statusLock.p();
        if (s->_dispatch_usage != nullptr) {
            s->_dispatch_usage->update_usage(code, name, s->_dispatch_usage->starterUsage,
                                             s->_dispatch_usage->stepUsage);
            s->_acct_event = s->_dispatch_usage->events.count;
        }
        s->statusLock.v();
        dprintfx(0x100000, 0, "Accounting event %s recorded for step %s.\n", name, s->id().chars());
        release(s);
    }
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
    for (StartdStep* s : referencedSteps("StarterTable::vacateAll")) {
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
    Startd* d = Startd::theStartd;
    evaluate_situation(d != nullptr ? d->machine() : nullptr);
}

void StarterTable::evaluate_situation(StartdMachine* m)
{
    // A suspended machine evaluates nothing and verifies nothing.
    std::vector<StartdStep*> work;
    if (!(_global_state.load() & STATE_SUSPENDED))
        work = referencedSteps("StarterTable::evaluate_situation");
    std::vector<StartdStep*> verify, act;
    const int now = Timer::now();
    for (StartdStep* s : work) {
        int keep = 0;
        // The machine's lock (read) before the step's: the expressions read
        // both, and the machine comes first in the daemon's lock order.
        if (m != nullptr)
            m->readLock(__PRETTY_FUNCTION__);
        s->stepLock.p();
        if (s->_starter_pid > 0) {
            dprintfx(0x20000, 0, "Evaluate_situation: doing pid %d\n", s->_starter_pid.load());
            if (s->_state == StartdStep::STARTD_JOB_PENDING) {
                if (s->_pending_state_timer < s->_state_timer) {
                    dprintfx(0x20000, 0, "Setting PendingStateTimer to %d for step %s.\n", s->_state_timer.load(),
                             s->id().chars());
                    s->_pending_state_timer = s->_state_timer;
                }
                if (now - s->_pending_state_timer > StartdStep::PENDING_VERIFY_SECONDS) {
                    dprintfx(0x20000, 0, "Current time is %d, PendingStateTimer for job step %s is %d.\n", now,
                             s->id().chars(), s->_pending_state_timer);
                    dprintfx(0x20000, 0,
                             "Job step %s has been in pending state for more than 2 minutes. Verifying state with "
                             "schedd.\n",
                             s->id().chars());
                    s->_pending_state_timer = now;
                    verify.push_back(s);
                    keep = 1;
                }
            } else if (s->evaluate_situation(m) == 1) {
                act.push_back(s);
                keep = 1;
            }
        }
        s->stepLock.v();
        if (m != nullptr)
            m->releaseLock(__PRETTY_FUNCTION__);
        if (!keep)
            release(s);
    }
    for (StartdStep* s : verify) {
        dprintfx(0x100000, 0, "Step %s found in pending state, verifying status with schedd.\n", s->id().chars());
        s->processStatus();
        release(s);
    }
    for (StartdStep* s : act) {
        s->stepLock.p();
        int flags = s->_flags.load();
        int kill = (flags & StartdStep::POLICY_KILL_MARK) != 0;
        s->_flags &= ~(kill ? StartdStep::POLICY_KILL_MARK : StartdStep::POLICY_VACATE_MARK);
        s->stepLock.v();
        // With no lock held: both orders take what they need.
        if (kill)
            s->kill_job(0);
        else if (flags & StartdStep::POLICY_VACATE_MARK)
            s->ckpt_and_vacate_order();
        release(s);
    }
    watchAdoptedStarters();
}

void StarterTable::watchAdoptedStarters()
{
    std::vector<StartdStep*> gone;
    std::vector<int> ended;
    {
        ControlFreeLock g(_table_lock);
        for (size_t i = 0; i < adoptedGone.size();)
            if (StarterProcess::startTimeOf(adoptedGone[i].first) != adoptedGone[i].second) {
                ended.push_back(adoptedGone[i].first);
                adoptedGone.erase(adoptedGone.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        for (StartdStep* s : _steps)
            if ((s->_flags & StartdStep::ADOPTED_STARTER) &&
                StarterProcess::startTimeOf(s->_starter_pid) != s->_starter_start_time) {
                s->_flags &= ~StartdStep::ADOPTED_STARTER;
                StartdStep::getRef(s, "StarterTable::watchAdoptedStarters", __LINE__);
                gone.push_back(s);
            }
    }
    Startd* d = Startd::theStartd;
    for (int pid : ended)
        if (d != nullptr && d->tracker() != nullptr)
            d->tracker()->killJob(pid);
    for (StartdStep* s : gone) {
        int pid = s->_starter_pid;
        dprintfx(D_ALWAYS, 0, "The starter (pid %d) of step %s, which outlived a restart of the daemon, has ended.\n",
                 pid, s->id().chars());
        if (d != nullptr && d->tracker() != nullptr)
            d->tracker()->killJob(pid);
        reaper(pid);
        release(s);
    }
}
void StarterTable::kill_starters(int sig)
{
    calc_job_usage();
    // Each step's collection goes to its job queue daemon before its
    // starter is told to end, a step without a starter's too; the table's
    // lock is held only for the copy.
    for (StartdStep* s : referencedSteps("StarterTable::kill_starters")) {
        s->statusLock.pr();
        s->childrenStatusLock.p();
        s->sendHierarchicalStatus(1);
        s->childrenStatusLock.v();
        s->statusLock.v();
        s->stepLock.p();
        if (s->_starter_pid > 0)
            s->kill_starter(sig);
        s->stepLock.v();
        release(s);
    }
}

void StarterTable::incrShutdownActiveCount()
{
    ControlFreeLock g(shutdown_count_lock);
    int was = shutdown_active_count.load();
    shutdown_active_count = was + 1;
    dprintfx(D_ALWAYS, 0, "shutdown_active_count increasing from %d to %d\n", was, was + 1);
}

void StarterTable::decrShutdownActiveCount()
{
    Startd* d = Startd::theStartd;
    int ended = 0;
    {
        ControlFreeLock g(shutdown_count_lock);
        int was = shutdown_active_count.load();
        if (was > 0) {
            shutdown_active_count = was - 1;
            dprintfx(D_ALWAYS, 0, "shutdown_active_count decreasing from %d to %d\n", was, was - 1);
        }
        ended = d != nullptr && d->isShuttingDown() && shutdown_active_count.load() < 1;
    }
    if (ended) {
        dprintfx(D_ALWAYS, 0, "decrShutdownActiveCount cancelling wait now.\n");
        _active_wait_event.notify_all();
    }
}

int StarterTable::active_starters_wait(int ms)
{
    ControlFreeLock g(shutdown_count_lock);
    if (shutdown_active_count.load() > 0) {
        dprintfx(D_ALWAYS, 0, "Attempt to shut down with %d active starters. Will wait up to %d seconds.\n",
                 shutdown_active_count.load(), ms / 1000);
        g.wait_for(_active_wait_event, ms, [this] { return shutdown_active_count.load() < 1; });
    }
    int left = shutdown_active_count.load();
    if (left > 0)
        dprintfx(D_ALWAYS, 0, "Shutting down with %d active starters\n", left);
    else
        dprintfx(D_ALWAYS, 0, "Queued work completed. Exiting now.\n");
    return left < 1;
}

int StarterTable::active_starters_wait()
{
    Startd* d = Startd::theStartd;
    return active_starters_wait(60 * (d != nullptr ? d->msPerSecond() : 1000));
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

// The count after a change (the line of a step taken back after its
// preemption has one blank before "are", the others two).
void log_starters(const char* fn, KwRunpolicy* p, int dataStaging, int oneBlank = 0)
{
    if (dataStaging)
        dprintfx(0x100000, 0, "%s: The dstg_max_starters are (%d) and the dstg_starters in use are (%d).\n", fn,
                 p->dstg_max_starters, p->dstgStartersUsed);
    else
        dprintfx(0x100000, 0,
                 oneBlank ? "%s: The max_starters are (%d) and the starters in use are (%d).\n"
                          : "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
                 fn, p->max_starters, p->startersUsed);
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

int StarterTable::duplicateJobKey(int key)
{
    if (key == -1)
        return 0;
    for (StartdStep* e : _steps)
        if (e->jobKey == key)
            return 1;
    return 0;
}

void StarterTable::shiftStarters(KwRunpolicy* p, int schedulerType, StartdStep* s, int preempt, const char* fn)
{
    if (p == nullptr || schedulerType != 1)
        return;
    int n = preempt ? -s->_initiators : s->_initiators;
    int dataStaging = is_data_staging(s);
    (dataStaging ? p->dstgStartersUsed : p->startersUsed) += n;
    log_starters(fn, p, dataStaging, !preempt);
    if (s->_job_class.empty())
        return;
    if (KwRunclass* rc = p->get_runclass(s->_job_class.chars()))
        rc->startersUsed += n;
}

namespace {

void shift_machine_starters(StartdStep* s, int preempt, const char* fn)
{
    Startd* d = Startd::theStartd;
    int sched = ConfigStore::instance().scheduler_type();
    if (sched != 1 || d == nullptr || d->machine() == nullptr)
        return;
    StartdMachine* m = d->machine();
    m->writeLock(__PRETTY_FUNCTION__);
    StarterTable::shiftStarters(m->currentRunpolicy, sched, s, preempt, fn);
    m->setChangebit(KWS_MACHINE_RUNPOLICY);
    m->releaseLock(__PRETTY_FUNCTION__);
}

}  // namespace

void StarterTable::preemptEntry(StartdStep* s)
{
    shift_machine_starters(s, 1, "void StarterTable::preemptEntry(StartdStep*)");
}

void StarterTable::unpreemptEntry(StartdStep* s)
{
    shift_machine_starters(s, 0, "void StarterTable::unpreemptEntry(StartdStep*)");
}

int StarterTable::addEntry(StartdStep* s)
{
    {
        ControlFreeLock g(_table_lock);
        for (StartdStep* e : _steps)
            if (e->id() == s->id()) {
                // The step is here already (its own entry is not touched).
                g.unlock();
                dprintfx(D_ALWAYS, 0, "%s: step %s is in the starter table already.\n",
                         "int StarterTable::addEntry(StartdStep*)", s->id().chars());
                return -2;
            }
        if (duplicateJobKey(s->jobKey)) {
            g.unlock();
            s->rejectJob(StartdStep::REJECT_DUPLICATE_JOB_KEY, string());
            // Never in the table: its files join the ended steps' here.
            if (Startd::theStartd != nullptr) {
                s->statusLock.p();
                s->move_files();
                s->statusLock.v();
            }
            return -2;
        }
        StartdStep::getRef(s, "StarterTable::addEntry", __LINE__);
        _steps.push_back(s);
    }
    Startd* d = Startd::theStartd;
    if (d != nullptr && d->machine() != nullptr) {
        StartdMachine* m = d->machine();
        m->writeLock(__PRETTY_FUNCTION__);
        takeStarters(runPolicy(), s->_job_class, s->id(), s->_initiators, is_data_staging(s),
                     s->_status.state() != Status::PREEMPTED);
        m->setChangebit(KWS_MACHINE_RUNPOLICY);
        m->releaseLock(__PRETTY_FUNCTION__);
        d->incrJobCount(s->_status.state());
    }
    // Under the backfill and API schedulers the node loads the step's
    // switch tables itself; a step whose tables do not load is rejected.
    const int sched = ConfigStore::instance().scheduler_type();
    if ((sched == 1 || sched == 2) && !s->loadSwitchTables("int StarterTable::addEntry(StartdStep*)"))
        return -2;
    // Under the API scheduler the node watches the step's wall-clock
    // limits; under the others the central manager does.
    if (sched == 2)
        s->setupWallClock();
    // With exclusive CPUs the step needs one free; a step taken over after
    // a restart finds the CPU its running starter is bound to again. A
    // refused step leaves the table through its rejection.
    if (StartdLinuxCpuAffinity* a = d != nullptr ? d->affinityTable() : nullptr) {
        const int left = a->reserveCpu(s->id().chars());
        if (left == -1) {
            s->rejectJob(StartdStep::REJECT_NO_EXCLUSIVE_CPU, string());
            return -2;
        }
        if (left >= 0)
            s->_flags |= StartdStep::CPU_RESERVED;
        if (left >= 0 && s->_starter_pid > 0) {
            s->_flags &= ~StartdStep::CPU_RESERVED;
            a->recoverCpu(s->id().chars(), s->_starter_pid);
            // A surviving starter bound to no entry (it ran before the
            // table was on) is bound now, so that its reservation comes
            // back when it ends.
            if (!a->holds(s->_starter_pid))
                a->setAffinity(s->id().chars(), s->_starter_pid);
        }
    }
    return 1;
}

StartdStep* StarterTable::getEntry(const string& id)
{
    ControlFreeLock g(_table_lock);
    for (StartdStep* e : _steps)
        if (e->id() == id) {
            StartdStep::getRef(e, "StarterTable::getEntry", __LINE__);
            return e;
        }
    return nullptr;
}

StartdStep* StarterTable::getEntry(int starterPid)
{
    ControlFreeLock g(_table_lock);
    for (StartdStep* e : _steps)
        if (e->_starter_pid == starterPid) {
            StartdStep::getRef(e, "StarterTable::getEntry", __LINE__);
            return e;
        }
    return nullptr;
}

void StarterTable::release(StartdStep* s) { StartdStep::relRef(s, "StarterTable::release", __LINE__); }

int StarterTable::addHicEntry(StartdStep* s)
{
    _hic_table_lock.p();
    StartdStep::getRef(s, "StarterTable::addHicEntry", __LINE__);
    _hic_steps.push_back(s);
    s->_flags |= StartdStep::HIC_HELD;
    _hic_table_lock.v();
    return 1;
}

StartdStep* StarterTable::getHicEntry(const string& id)
{
    StartdStep* found = nullptr;
    _hic_table_lock.p();
    for (StartdStep* e : _hic_steps)
        if (e->id() == id) {
            StartdStep::getRef(e, "StarterTable::getHicEntry", __LINE__);
            found = e;
            break;
        }
    _hic_table_lock.v();
    return found;
}

void StarterTable::removeHicEntry(StartdStep* s)
{
    _hic_table_lock.p();
    for (size_t i = 0; i < _hic_steps.size(); ++i)
        if (_hic_steps[i] == s) {
            _hic_steps.erase(_hic_steps.begin() + static_cast<long>(i));
            s->_flags &= ~StartdStep::HIC_HELD;
            StartdStep::relRef(s, "StarterTable::removeHicEntry", __LINE__);
            break;
        }
    _hic_table_lock.v();
}

int StarterTable::hicEntryCount()
{
    _hic_table_lock.p();
    int n = static_cast<int>(_hic_steps.size());
    _hic_table_lock.v();
    return n;
}

int StarterTable::stepCount()
{
    ControlFreeLock g(_table_lock);
    return static_cast<int>(_steps.size());
}

void StarterTable::removeEntry(StartdStep* s)
{
    // A step whose final status waits in an open collection up the tree
    // stays until the collection is sent (which takes it out then).
    if (s->_flags & StartdStep::TREE_HOLDS_ENTRY) {
        dprintfx(D_HIERARCHICAL, 0, "Step %s stays in the starter table until its statuses go up the tree.\n",
                 s->id().chars());
        return;
    }
    // The CPU the step's starter holds is freed whether or not the step is
    // still in the table (the starter's end may have freed it already).
    if (Startd::theStartd != nullptr)
        if (StartdLinuxCpuAffinity* a = Startd::theStartd->affinityTable())
            a->clearAffinity(s->id().chars(), s->_starter_pid);
    auto held = [this, s](int erase) {
        ControlFreeLock g(_table_lock);
        for (size_t i = 0; i < _steps.size(); ++i)
            if (_steps[i] == s) {
                if (erase)
                    _steps.erase(_steps.begin() + static_cast<long>(i));
                return 1;
            }
        return 0;
    };
    if (!held(0))
        return;
    // The files go to "terminated" while the step is still in the table:
    // an order that looks the step up and then looks for its ended files
    // (a verification) finds it held or ended here, never neither, and
    // the job queue daemon never takes a step that ended here for one
    // that is lost.
    s->statusLock.p();
    s->move_files();
    const int released = (s->_flags & StartdStep::FILES_RELEASED) != 0;
    s->statusLock.v();
    // Their removal was ordered before they got there.
    if (released && Startd::theStartd != nullptr)
        Startd::theStartd->delete_status_files(s->id());
    int found = held(1);
    // The starter's final report and the reaper of its process may both
    // end the step: the one that took it out of the table cleans up.
    if (!found)
        return;
    // A starter that outlived a restart is nobody's child here: once its
    // process is gone, the poll ends what is left of its tracking group.
    if ((s->_flags & StartdStep::ADOPTED_STARTER) && s->_starter_pid > 1) {
        ControlFreeLock g(_table_lock);
        adoptedGone.push_back({s->_starter_pid.load(), s->_starter_start_time.load()});
    }
    Startd* d = Startd::theStartd;
    // Its limits are not watched any longer: the watchers end now, not
    // when the last reference on the record goes.
    s->endWallClock();
    s->finish();
    if (d != nullptr && d->machine() != nullptr) {
        StartdMachine* m = d->machine();
        m->writeLock(__PRETTY_FUNCTION__);
        giveStarters(runPolicy(), s->_job_class, s->id(), s->_initiators, is_data_staging(s));
        m->setChangebit(KWS_MACHINE_RUNPOLICY);
        m->releaseLock(__PRETTY_FUNCTION__);
    }
    // The tables the node loaded (backfill and API schedulers) are cleaned,
    // unless a stop left them cleaned already.
    const int sched = ConfigStore::instance().scheduler_type();
    // The reading's own value: a reread rewrites the cluster record meanwhile.
    const int preemptSupport = ConfigStore::instance().get_int("PREEMPTION_SUPPORT");
    if ((sched == 1 || sched == 2) && (!s->_stopped || preemptSupport == 3))
        s->cleanSwitchTables("void StarterTable::removeEntry(StartdStep*)");
    release(s);
    if (d != nullptr)
        d->stepEventUpdate();
    postPrestarters(POST_UPDATE);
}

// The step's starter, kept in the step and in its status file: the pid and,
// beside it, the start time that tells the same process again later. 0, or
// 2 when the status file could not be written.
int StarterTable::recordStarter(StartdStep* s, int pid)
{
    s->_starter_pid = pid;
    s->_starter_start_time = StarterProcess::startTimeOf(pid);
    dprintfx(D_FULLDEBUG, 0, "JOB_START: updating status file.\n");
    long long started = static_cast<long long>(s->_starter_start_time.load());
    int rc = s->_status_file == nullptr ? StatusFile::FAILED : s->_status_file->saveStarter(pid, started);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "JOB_START: %s can't to write status file, errno = %d\n", s->id().chars(), errno);
        return StatusFile::FAILED;
    }
    dprintfx(D_FULLDEBUG, 0, "JOB_START: status file has been update successfully.\n");
    return 0;
}

// A start that fails once the starter runs: the step is marked under its
// lock before its starter is killed, so that the end of that starter does
// not give a step that is being rejected a recovery starter.
void StarterTable::markStartFailed(StartdStep* s)
{
    dprintfx(D_ALWAYS, 0, "JOB_START: job starting failed, so %s will be rejected.\n", s->id().chars());
    s->stepLock.p();
    s->_flags |= StartdStep::START_FAILED;
    s->stepLock.v();
}

int StarterTable::start_job_request(StartdStep* s)
{
    Startd* d = Startd::theStartd;
    if (!startdStateOk()) {
        s->rejectJob(StartdStep::REJECT_MACHINE_STATE, string(""));
        return StartdStep::REJECT_MACHINE_STATE;
    }
    // A class this machine does not run, or one it runs no more (drained,
    // or kept only for its running steps after a reread), takes no step.
    int unavailable = 0;
    if (d != nullptr && d->machine() != nullptr && !s->_job_class.empty()) {
        d->machine()->readLock(__PRETTY_FUNCTION__);
        KwRunpolicy* policy = runPolicy();
        KwRunclass* rc = policy != nullptr ? policy->get_runclass(s->_job_class.chars()) : nullptr;
        unavailable = policy != nullptr && policy->classCount() > 0 &&
                      (rc == nullptr || rc->offersNoInitiators());
        d->machine()->releaseLock(__PRETTY_FUNCTION__);
    }
    if (unavailable) {
        s->rejectJob(StartdStep::REJECT_CLASS, string(""));
        return StartdStep::REJECT_CLASS;
    }
    int rc = jobStarts(s);
    if (d != nullptr)
        d->stepEventUpdate();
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
    // The memory figures are brought up to date for every start, and START
    // is asked for the step, under the machine's lock and before the step's
    // (the job sent to a starter is read under the machine's lock, then the
    // step's: one order for both).
    int startOk = 1;
    if (StartdMachine* m = d->machine()) {
        m->writeLock(__PRETTY_FUNCTION__);
        m->memoryRealVirtual();
        startOk = m->jobMatch(s);
        m->releaseLock(__PRETTY_FUNCTION__);
    }
    s->stepLock.p();
    StepVars* vars = s->stepVars();
    if (s->isTerminated()) {
        dprintfx(D_ALWAYS, 0, "The job step %s was already terminated, exiting from jobStarts()\n", s->id().chars());
        rc = StartdStep::REJECT_CHECKPOINT;
    } else if (s->mode == Step::PVM) {
        dprintfx(D_ALWAYS, 0, "The job step %s is a PVM job. Version %s of Vorlane does not support PVM.\n",
                 s->id().chars(), kw_release_level());
        rc = StartdStep::REJECT_CHECKPOINT;
    } else if (s->mode == Step::NQS) {
        dprintfx(D_ALWAYS, 0, "The job step %s is an NQS job. Version %s of Vorlane for Linux does not support NQS.\n",
                 s->id().chars(), kw_release_level());
        rc = StartdStep::REJECT_CHECKPOINT;
    } else if (vars != nullptr && vars->checkpoint != StepVars::CHECKPOINT_NO &&
               !ConfigStore::instance().get_bool("REPLIKON_ENABLEMENT", 0)) {
        // Checkpointing goes only through the checkpoint product: without
        // it a step that asks for checkpointing does not run.
        dprintfx(D_ALWAYS, 0,
                 "The job step %s is a checkpointing job. Version %s of Vorlane for Linux does not support "
                 "checkpointing on the current platform.\n",
                 s->id().chars(), kw_release_level());
        rc = StartdStep::REJECT_CHECKPOINT;
    }
    // START counts only for a step nothing else has refused.
    if (rc == 0 && !startOk)
        rc = StartdStep::REJECT_START;
    // The hand-off runs without the step's lock: the job is routed to the
    // starter under it.
    s->stepLock.v();
    if (rc == 0) {
        // A parallel step that has its node to itself gets SMT as it asks,
        // and the node its start-up state back when no starter runs it.
        static const char* const fn = "int StarterTable::jobStarts(StartdStep*)";
        s->switchSmtForStart(fn);
        if (s->start_job() < 1) {
            s->restoreSmt(fn, 1);
            rc = StartdStep::REJECT_STARTER;
        }
    }
    d->shutdown_lock.v();
    return rc;
}

int StarterTable::startStarter(StartdStep* s)
{
    // From the hand-off until the starter is recorded (or the start has
    // failed) the starter is heard by nobody but this path: what it sends
    // and its end wait for the start to settle.
    beginStart(s);
    int pid = assignOrSpawn(s);
    // The starter is bound to its CPU before its start settles: it gets
    // its job, and starts the tasks that inherit the binding, only then.
    // Bound or not, the reservation is the starter's from here on: its end
    // gives it back. Without a starter the step's rejection does.
    const int reserved = pid > 0 && (s->_flags.fetch_and(~StartdStep::CPU_RESERVED) & StartdStep::CPU_RESERVED);
    if (reserved && Startd::theStartd != nullptr)
        if (StartdLinuxCpuAffinity* a = Startd::theStartd->affinityTable())
            a->setAffinity(s->id().chars(), pid);
    // The master of a parallel step of the checkpoint product answers on a
    // virtual address of its parallel-environment host. A step whose
    // address cannot be had does not run: its starter is ended and the
    // start fails (the step is rejected as one no starter took).
    if (pid > 0 && s->hasVirtualMaster()) {
        try {
            s->setupVirtualMaster();
        } catch (KwError* e) {
            e->explain(D_ALWAYS);
            delete e;
            markStartFailed(s);
            signalStarter(s, SIGKILL);
            pid = 0;
        }
    }
    if (pid > 0)
        markStarted(s, pid);
    endStart(s);
    dprintfx(0x20000, 0, "JOB_START: done with rc=%d.\n", pid);
    return pid;
}

void StarterTable::beginStart(StartdStep* s)
{
    ControlFreeLock g(_start_lock);
    s->_flags |= StartdStep::START_UNDER_WAY;
}

void StarterTable::endStart(StartdStep* s)
{
    {
        ControlFreeLock g(_start_lock);
        s->_flags &= ~StartdStep::START_UNDER_WAY;
    }
    _start_settled.notify_all();
}

int StarterTable::awaitStart(StartdStep* s, int ms)
{
    ControlFreeLock g(_start_lock);
    if ((s->_flags & StartdStep::START_UNDER_WAY) &&
        !g.wait_for(_start_settled, ms, [s] { return !(s->_flags & StartdStep::START_UNDER_WAY); }))
        dprintfx(D_ALWAYS, 0, "The start of step %s has not settled within %d seconds; going on without it.\n",
                 s->id().chars(), ms / 1000);
    return (s->_flags & StartdStep::START_FAILED) == 0;
}

int StarterTable::getAvailableStarterProcess(StartdStep* s)
{
    int prePid = 0;
    _prestarted_lock.p();
    // Under the pool's lock: the pool sizes itself by the steps that have
    // not asked yet (StarterTable::stepsAwaitingPool).
    s->_flags |= StartdStep::POOL_ASKED;
    if (!_available_prestarters.empty()) {
        StarterProcess* pre = _available_prestarters.front();
        _available_prestarters.erase(_available_prestarters.begin());
        // From here on the starter is the step's: its end is counted as one.
        // Its record belongs to its wait thread, which deletes it when the
        // starter ends: only its pid is used after the lock.
        pre->stepId = s->id().chars();
        prePid = pre->getpid();
        incrShutdownActiveCount();
    }
    _prestarted_lock.v();
    // Either way the pool no longer keeps a starter for this step.
    postPrestarters(POST_UPDATE);
    if (prePid <= 0)
        dprintfx(D_ALWAYS, 0, "GETSTARTER: NO Pre Started Starter found.\n");
    return prePid;
}

int StarterTable::recordAcctingEvent(StartdStep* s, const char* name)
{
    s->statusLock.p();
    if (s->_dispatch_usage != nullptr) {
        s->_dispatch_usage->update_event(StartdStep::ACCT_EVENT_STARTED, name, static_cast<int>(time(nullptr)));
        s->_acct_event = s->_dispatch_usage->events.count;
    }
    int n = s->_acct_event;
    s->statusLock.v();
    return n;
}

void StarterTable::markStarted(StartdStep* s, int pid)
{
    dprintfx(D_ALWAYS, 0, "JOB_START: Step %s: Starting. Starter process id = %d\n", s->id().chars(), pid);
    s->_flags |= StartdStep::STARTER_STARTED;
    s->stepLock.p();
    // A starter quick enough to have reported its step running already
    // keeps the state it gave.
    if (s->_state == StartdStep::STARTD_JOB_NEW) {
        dprintfx(0x20000, 0, "JOB_START: changing the job state to STARTD_JOB_PENDING.\n");
        s->change_state(StartdStep::STARTD_JOB_PENDING);
    }
    s->stepLock.v();
    dprintfx(D_ALWAYS, 0, "JOB_START: updating accounting event.\n");
    recordAcctingEvent(s, "started");
    dprintfx(D_ALWAYS, 0, "JOB_START: monitoring wall clock limits.\n");
    s->monitorWallClock();
}

int StarterTable::assignOrSpawn(StartdStep* s)
{
    Startd* d = Startd::theStartd;
    // An idle prestarted starter takes the step when the pool has one; the
    // pool is refilled behind it.
    int prePid = getAvailableStarterProcess(s);
    if (prePid > 0) {
        dprintfx(0x100000, 0, "Step %s: Got the Vorax_starter\n", s->id().chars());
        // Kept first, so that the end of this starter at any moment from
        // now on ends the step; the status file names it before the step
        // is handed over, so that a daemon restarted at any moment of the
        // hand-off knows the starter that may run the step (the restart
        // asks it whether it holds the step before it gives the step
        // another one). Saved again once it has taken the job: a status
        // file that can no longer be written then fails the start.
        s->_starter_pid = prePid;
        s->_starter_start_time = StarterProcess::startTimeOf(prePid);
        if (recordStarter(s, prePid) != 0) {
            markStartFailed(s);
            signalStarter(s, SIGKILL);
            if (d != nullptr)
                d->handleIOerror();
            return 0;
        }
        if (assignJobStep(prePid, s)) {
            if (recordStarter(s, prePid) == 0)
                return prePid;
            markStartFailed(s);
            signalStarter(s, SIGKILL);
            if (d != nullptr)
                d->handleIOerror();
            return 0;
        }
        dprintfx(D_ALWAYS, 0, "The prestarted starter (pid %d) did not take step %s.\n", prePid, s->id().chars());
        // The step lets go of that starter before it is ended, so that its
        // end no longer ends the step; a step that its end has ended
        // already gets no other one.
        s->_starter_pid = 0;
        s->_starter_start_time = 0;
        StartdStep* here = getEntry(s->id());
        int live = here == s && !s->isTerminated();
        release(here);
        ::kill(prePid, SIGTERM);
        if (!live)
            return prePid;
        // A failed attempt: the step gets a starter of its own.
    }
    StarterProcess* p = new StarterProcess();
    p->checkpoint = 0;
    dprintfx(0x100000, 0, "Step %s: Got the Vorax_starter\n", s->id().chars());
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
    int saved = recordStarter(s, pid);
    if (saved != 0) {
        markStartFailed(s);
        p->kill(SIGKILL);
    }
    incrShutdownActiveCount();
    if (d != nullptr) {
        int rc = d->process_tracking_register_job(pid, token);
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
    if (saved != 0) {
        if (d != nullptr)
            d->handleIOerror();
        return 0;
    }
    return pid;
}

int StarterTable::exchangeWithStarter(int pid, OutboundTransAction* t, int retries, int ioMs)
{
    Startd* d = Startd::theStartd;
    std::string path = StarterProtocol::starterCommandPath(d->commDirectory()->chars(), pid);
    MachineStreamQueue q(d->hostName(), path.c_str());
    q.setConnectTimeout(ioMs);
    q.setIoTimeout(ioMs);
    q.setRetryLimit(1 + retries);
    Machine* m = Machine::get_machine(d->hostName());
    // The queue's thread needs the thread control this thread may hold.
    int had = Thread::loseControl();
    q.enQueue(t, m);
    q.drain(ioMs + 1000);
    q.shutdown();
    if (had)
        Thread::gainControl();
    if (m != nullptr)
        m->rel_ref("StarterTable::exchangeWithStarter");
    return 1;
}

int StarterTable::assignJobStep(int pid, StartdStep* s)
{
    dprintfx(D_ALWAYS, 0, "JOB_START: send JobStepOutboundTransaction to starter.\n");
    JobStepOutboundTransaction* t = new JobStepOutboundTransaction(s, s->job());
    t->get_ref("StarterTable::assignJobStep");
    exchangeWithStarter(pid, t, t->retry_limit);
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
    _prestarted_lock.pr();
    std::string stepId = p->stepId;
    _prestarted_lock.v();
    // A starter of the pool that never took a step (listed, or taken off
    // the pool to be ended) is no step's and was never counted active.
    int tidied = 0;
    if (listed || stepId.empty()) {
        if (listed) {
            dprintfx(0x100000, 0, "Prestarted Starter pid %d is deleted from starter table\n", pid);
        } else {
            dprintfx(0x100000, 0, "Starter pid %d not found in starter table\n", pid);
            dprintfx(0x100000, 0, "It was probably removed when starter reported terminating status to startd\n");
        }
        dprintfx(D_ALWAYS, 0, "Prestarted starter (pid %d) ended with wait status %d.\n", pid, waitStatus);
        // (One taken off the pool to be ended was no longer listed.)
        p->deleteStarterUnixPath();
    } else {
        dprintfx(D_ALWAYS, 0, "Starter of step %s (pid %d) ended with wait status %d.\n", stepId.c_str(), pid,
                 waitStatus);
        tidied = reaper(pid, waitStatus);
    }
    poolStarterEnded(pid);
    // Last, once the step is settled: the wait for the starter's log file
    // holds nothing up. A recovery start has tidied it already.
    if (d != nullptr && !tidied)
        d->clean_starter_log(pid);
}

int StarterTable::reaper(int pid, int waitStatus)
{
    Startd* d = Startd::theStartd;
    // Lowered first: a shutdown waits for this count holding the lock that
    // the start of a recovery starter takes.
    decrShutdownActiveCount();
    int tidied = 0;
    StartdStep* s = getEntry(pid);
    if (s != nullptr) {
        // A starter that ends while its step is being handed to it (a pool
        // starter that dies right after taking the step) is settled once
        // the start has recorded it: the step has one end, on this road.
        awaitStart(s);
        if (s->_starter_pid == pid) {
            s->reaper(waitStatus);
            // A recovery start read the ended starter from the status file
            // and tidied its log.
            tidied = s->_starter_pid != pid;
        } else {
            dprintfx(D_ALWAYS, 0, "Starter %d is no longer the starter of step %s; the step is left as it is.\n", pid,
                     s->id().chars());
        }
        release(s);
        postPrestarters(POST_UPDATE);
    }
    if (d != nullptr)
        if (StartdLinuxCpuAffinity* a = d->affinityTable())
            a->clearAffinity("UNSPEC", pid);
    if (d != nullptr)
        d->stepEventUpdate();
    return tidied;
}

// ---------------------------------------------------------------- prestarted starters

int StarterTable::prestarterTarget(int maxStarters, int dstgMaxStarters, int used, int dstgUsed, int configured)
{
    int target = maxStarters + dstgMaxStarters - used - dstgUsed;
    if (target > configured)
        target = configured;
    return target < 0 ? 0 : target;
}

void StarterTable::postPrestarters(thread_post_code code)
{
    _prestarter_event.lock.p();
    if (_prestarter_event.posted.load() == 0)
        _prestarter_event.do_post(code);
    _prestarter_event.lock.v();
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
        _prestarted_lock.p();
        int down = d == nullptr || d->isShuttingDown();
        if (!down && (code == POST_RECONFIG || code == POST_UPDATE)) {
            dprintfx(0x100000, 0, "%s: %s event is posted.\n", fn, code == POST_UPDATE ? "POST_UPDATE" : "POST_RECONFIG");
            updatePrestarters(static_cast<thread_post_code>(code));
        }
        if (down)
            ending = 1;
        if (code == POST_KILL) {
            dprintfx(0x100000, 0, "POST_KILL event is posted.\n");
            terminatePool();
        }
        _prestarted_lock.v();
        if (d != nullptr)
            d->shutdown_lock.v();
        if (ending) {
            // The pool is ended, never just forgotten: the shutdown waits
            // for the ends of what it holds.
            _prestarted_lock.p();
            terminatePool();
            _prestarted_lock.v();
            dprintfx(0x100000, 0, "The Prestarted Starters Monitor thread is exiting.\n");
            return;
        }
        code = _prestarter_event.wait();
        if (code < 0)
            return;   // the table is going away
        _prestarter_event.lock.p();
        _prestarter_event.value = 0;
        _prestarter_event.posted = 0;
        _prestarter_event.lock.v();
    }
}

void StarterTable::updatePrestarters(thread_post_code code)
{
    static const char* const fn = "void StarterTable::updatePrestarters(thread_post_code_t)";
    if (_global_state.load() & (STATE_DRAINED | STATE_FLUSHED)) {
        dprintfx(0x100000, 0, "The Startd is Drain  or Flush state. No Prestarted Starters started.\n");
        return;
    }
    Startd* d = Startd::theStartd;
    int maxS = 0, dmaxS = 0, used = 0, dused = 0;
    if (d != nullptr && d->machine() != nullptr) {
        d->machine()->readLock(__PRETTY_FUNCTION__);
        if (KwRunpolicy* p = runPolicy()) {
            maxS = p->max_starters;
            dmaxS = p->dstg_max_starters;
            used = p->startersUsed;
            dused = p->dstgStartersUsed;
        }
        d->machine()->releaseLock(__PRETTY_FUNCTION__);
    }
    dprintfx(0x100000, 0,
             "%s: The max_starters(%d), dstg_max_starters(%d), Starters in use(%d), Dstg Starters in use(%d) and "
             "configured Prestarted Starters(%d).\n",
             fn, maxS, dmaxS, used, dused, prestartedStarters.load());
    // A step counted in use that has not asked the pool yet takes its
    // starter from it: the pool is not cut down for it (nor does it grow
    // beyond its configured size).
    int target = prestarterTarget(maxS + stepsAwaitingPool(), dmaxS, used, dused, prestartedStarters.load());
    while (static_cast<int>(spawned_prestarters.size() + _available_prestarters.size()) > target) {
        std::vector<StarterProcess*>& from = spawned_prestarters.empty() ? _available_prestarters : spawned_prestarters;
        StarterProcess* p = from.back();
        from.pop_back();
        dprintfx(0x100000, 0, "The excess pre started starter( Pid = %d) is killed.\n", p->getpid());
        endPoolStarter(p->getpid());
    }
    if (code == POST_RECONFIG) {
        // Through the process manager: a starter it has reaped is not
        // signalled by a pid that may be another process's by now.
        for (StarterProcess* p : _available_prestarters)
            p->kill(SIGHUP);
        for (StarterProcess* p : spawned_prestarters)
            p->kill(SIGHUP);
    }
    while (static_cast<int>(spawned_prestarters.size() + _available_prestarters.size()) < target) {
        StarterProcess* p = new StarterProcess();
        std::string token = "prestarted." + std::to_string(++prestarterSeq);
        if (d != nullptr && d->tracker() != nullptr)
            p->enterGroup(d->tracker()->prepareGroup(token));
        int pid = p->exec_starter();
        if (pid <= 0) {
            if (d != nullptr && d->tracker() != nullptr)
                d->tracker()->dropPrepared(token);
            delete p;
            dprintfx(0x100000, 0, "Starter process could not be started.\n");
            return;
        }
        if (d != nullptr && d->process_tracking_register_job(pid, token) != 0)
            dprintfx(D_ALWAYS, 0, "Process tracking failure occured for the prestarted starter %d.\n", pid);
        spawned_prestarters.push_back(p);
        p->starterWait();
        dprintfx(0x100000, 0, "Starter process is started.\n");
    }
}

int StarterTable::stepsAwaitingPool()
{
    ControlFreeLock g(_table_lock);
    int n = 0;
    for (StartdStep* e : _steps)
        n += !(e->_flags & (StartdStep::POOL_ASKED | StartdStep::STARTER_STARTED | StartdStep::ADOPTED_STARTER)) &&
             e->_starter_pid <= 0 && e->_status.state() != Status::PREEMPTED;
    return n;
}

int StarterTable::makeAvailable(int pid)
{
    int found = 0;
    _prestarted_lock.p();
    for (size_t i = 0; i < spawned_prestarters.size(); ++i)
        if (spawned_prestarters[i]->getpid() == pid) {
            _available_prestarters.push_back(spawned_prestarters[i]);
            spawned_prestarters.erase(spawned_prestarters.begin() + static_cast<long>(i));
            found = 1;
            break;
        }
    _prestarted_lock.v();
    if (!found)
        dprintfx(0x100000, 0, "Starter(pid = %d) is not found in spawned_prestarters list.\n", pid);
    return found;
}

int StarterTable::isSpawnedPrestarter(int pid)
{
    _prestarted_lock.pr();
    int found = 0;
    for (StarterProcess* p : spawned_prestarters)
        found |= p->getpid() == pid;
    _prestarted_lock.v();
    return found;
}

int StarterTable::removeStarterProcess(int pid)
{
    int found = 0, wasAvailable = 0;
    StarterProcess* p = nullptr;
    _prestarted_lock.p();
    for (size_t i = 0; i < spawned_prestarters.size() && !found; ++i)
        if (spawned_prestarters[i]->getpid() == pid) {
            p = spawned_prestarters[i];
            spawned_prestarters.erase(spawned_prestarters.begin() + static_cast<long>(i));
            found = 1;
        }
    for (size_t i = 0; i < _available_prestarters.size() && !found; ++i)
        if (_available_prestarters[i]->getpid() == pid) {
            p = _available_prestarters[i];
            _available_prestarters.erase(_available_prestarters.begin() + static_cast<long>(i));
            found = wasAvailable = 1;
        }
    if (wasAvailable)
        postPrestarters(POST_UPDATE);
    _prestarted_lock.v();
    // An ended pool starter leaves no socket path behind.
    if (p != nullptr)
        p->deleteStarterUnixPath();
    return found;
}

int StarterTable::prestarterCount()
{
    _prestarted_lock.pr();
    int n = static_cast<int>(spawned_prestarters.size() + _available_prestarters.size());
    _prestarted_lock.v();
    return n;
}

int StarterTable::availablePrestarterCount()
{
    _prestarted_lock.pr();
    int n = static_cast<int>(_available_prestarters.size());
    _prestarted_lock.v();
    return n;
}

void StarterTable::terminatePool()
{
    for (StarterProcess* p : _available_prestarters)
        endPoolStarter(p->getpid());
    _available_prestarters.clear();
    for (StarterProcess* p : spawned_prestarters)
        endPoolStarter(p->getpid());
    spawned_prestarters.clear();
}

void StarterTable::endPoolStarter(int pid)
{
    if (pid <= 1)
        return;
    {
        ControlFreeLock g(_ending_lock);
        _ending_prestarters.push_back(pid);
    }
    ::kill(pid, SIGTERM);
}

void StarterTable::poolStarterEnded(int pid)
{
    {
        ControlFreeLock g(_ending_lock);
        auto it = std::find(_ending_prestarters.begin(), _ending_prestarters.end(), pid);
        if (it == _ending_prestarters.end())
            return;
        _ending_prestarters.erase(it);
    }
    _prestarter_ended.notify_all();
}

int StarterTable::endingPrestarterCount()
{
    ControlFreeLock g(_ending_lock);
    return static_cast<int>(_ending_prestarters.size());
}

int StarterTable::cleanPrestarters(int ms)
{
    dprintfx(0x100000, 0, "cleanPrestarters is called to kill all idle Prestarted Starters.\n");
    _prestarted_lock.p();
    terminatePool();
    _prestarted_lock.v();
    postPrestarters(POST_KILL);
    ControlFreeLock g(_ending_lock);
    auto none = [this] { return _ending_prestarters.empty(); };
    if (g.wait_for(_prestarter_ended, ms, none))
        return 1;
    // A starter that does not end when told is killed; its end is still
    // waited for, so that no idle starter outlives the daemon.
    for (int pid : _ending_prestarters) {
        dprintfx(D_ALWAYS, 0, "Prestarted starter (pid %d) did not end within %d ms of being told; it is killed.\n",
                 pid, ms);
        ::kill(pid, SIGKILL);
    }
    if (g.wait_for(_prestarter_ended, 5000, none))
        return 1;
    for (int pid : _ending_prestarters)
        dprintfx(D_ALWAYS, 0, "Prestarted starter (pid %d) has still not ended.\n", pid);
    return 0;
}

int StarterTable::cleanPrestarters()
{
    Startd* d = Startd::theStartd;
    return cleanPrestarters(10 * (d != nullptr ? d->msPerSecond() : 1000));
}
void StarterTable::display_table()
{
    dprintfx(D_ALWAYS, 0, "Starter Table: \n");
    for (StartdStep* e : referencedSteps("StarterTable::display_table")) {
        e->stepLock.pr();
        Job* j = e->job();
        string host = j != nullptr ? j->scheddHost() : e->_schedd_host;
        string user = j != nullptr && j->credential() != nullptr ? j->credential()->uname : e->_user_name;
        dprintfx(D_ALWAYS | D_NOHEADER, 0,
                 "StarterPid = %d, ClientMachine = %s, user = %s, State = %d, Flags = %d, sid = %s, StateTimer = %d\n",
                 e->_starter_pid.load(), host.empty() ? "None" : host.chars(), user.chars(), e->_state.load(),
                 e->_flags.load(), e->id().empty() ? "None" : e->id().chars(), e->_state_timer.load());
        e->stepLock.v();
        release(e);
    }
}

StartdStep* StarterTable::traverse(StepFunctor& f)
{
    std::vector<StartdStep*> all = referencedSteps("StarterTable step list traversal");
    StartdStep* stopped = nullptr;
    size_t i = 0;
    for (; i < all.size(); ++i) {
        int more = f(all[i]);
        release(all[i]);
        if (!more) {
            stopped = all[i];
            ++i;
            break;
        }
    }
    for (; i < all.size(); ++i)
        release(all[i]);
    return stopped;
}

KwRunpolicy* StarterTable::runPolicy()
{
    Startd* d = Startd::theStartd;
    return d != nullptr && d->machine() != nullptr ? d->machine()->currentRunpolicy : nullptr;
}

void StarterTable::setCurrentJobCounts(StartdPerfData& perf)
{
    int total = 0, running = 0, suspended = 0, pending = 0;
    for (StartdStep* e : referencedSteps("StarterTable::setCurrentJobCounts")) {
        e->stepLock.pr();
        if (e->_starter_pid > 0) {
            ++total;
            if (e->_state == StartdStep::STARTD_JOB_RUNNING)
                ++running;
            else if (e->_state == StartdStep::STARTD_JOB_SUSPENDED || e->_state == 1024)
                ++suspended;
            else if (e->_state == StartdStep::STARTD_JOB_PENDING)
                ++pending;
        }
        e->stepLock.v();
        release(e);
    }
    // The record's job counts lie in the order running, pending, suspended,
    // total.
    perf.values[StartdPerfData::CURRENT_JOBS] = running;
    perf.values[StartdPerfData::CURRENT_JOBS + 1] = pending;
    perf.values[StartdPerfData::CURRENT_JOBS + 2] = suspended;
    perf.values[StartdPerfData::CURRENT_JOBS + 3] = total;
}

int StarterTable::reconstruct_step(const char* statusFile)
{
    static const char* const fn = "int StarterTable::reconstruct_step(const char*)";
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return -1;
    StartdStep* s = new StartdStep();
    int rebuilt = s->reconstruct(statusFile, d->executeDirectory().chars());
    // The step belongs to its rebuilt job; this reference keeps both for
    // the whole recovery.
    Job* j = s->job();
    j->get_ref(fn);
    int rc = -1;
    if (s->id().empty())
        dprintfx(D_ALWAYS, 0, "%s: %s does not name a step; it is not rebuilt.\n", fn, statusFile);
    else if (rebuilt)
        rc = recoverRebuilt(s);
    else
        rc = recoverFromStarter(s);
    j->rel_ref(fn);
    return rc;
}

int StarterTable::recoverRebuilt(StartdStep* s)
{
    static const char* const fn = "int StarterTable::reconstruct_step(const char*)";
    Startd* d = Startd::theStartd;
    dprintfx(D_ALWAYS, 0, "%s: step %s rebuilt from its status file (state %s, starter pid %d).\n", fn,
             s->id().chars(), s->_status.stateName(), s->_starter_pid.load());
    if (s->isTerminated()) {
        // Ended while the daemon was away: its final status goes out again
        // and its files join the other ended steps'.
        d->finalStatus(s);
        s->move_files();
        return 0;
    }
    if (addEntry(s) != 1)
        return -1;
    int pid = s->_starter_pid;
    int alive = pid > 1 && s->_starter_start_time != 0 && StarterProcess::startTimeOf(pid) == s->_starter_start_time;
    if (alive) {
        s->statusLock.pr();
        int reported = s->_status.state() != Status::PENDING;
        s->statusLock.v();
        if (!reported && !starterHoldsStep(pid, s->id())) {
            // A prestarted starter is named before the step is handed to
            // it: one that answers without the step never got it. It is
            // ended (it is nobody's now) and the step gets a starter.
            dprintfx(D_ALWAYS, 0, "Starter %d named by step %s does not hold the step; it is ended.\n", pid,
                     s->id().chars());
            signalStarter(s, SIGTERM);
            alive = 0;
        } else if (reported && !s->queueDeferredStatus()) {
            // A starter that runs but does not answer is busy (reporting to
            // the daemon that was killed, until this one listens): it keeps
            // the step, which never gets a second starter beside it.
            dprintfx(D_ALWAYS, 0, "Starter %d of step %s still runs; it keeps the step.\n", pid, s->id().chars());
        }
    }
    if (alive) {
        // The starter is not this daemon's child: its end is its final
        // status, which gives the shutdown count back, or, when it ends
        // without one, the poll's watch of such starters.
        s->_flags |= StartdStep::ADOPTED_STARTER;
        incrShutdownActiveCount();
        s->processStatus();
        return 0;
    }
    // (A step that had its recovery starter, or a daemon shutting down,
    // gets none: recover_starter answers 0 then.)
    return recover_starter(s) < 0 ? -1 : 0;
}

int StarterTable::recoverFromStarter(StartdStep* s)
{
    static const char* const fn = "int StarterTable::reconstruct_step(const char*)";
    dprintfx(D_ALWAYS, 0, "%s: the status file of step %s cannot be read.\n", fn, s->id().chars());
    // The starter, when it still runs, has the step: it is asked for its
    // job (the pid of the status file, when that record reads, and only
    // while it names the same process).
    int pid = 0;
    StartdStep* back = nullptr;
    if (s->_status_file->restore(StatusFile::STARTER_PID, &pid) == 0 && pid > 1 && s->_starter_start_time != 0 &&
        StarterProcess::startTimeOf(pid) == s->_starter_start_time)
        back = fetchJob(pid, s->id());
    if (back == nullptr) {
        insertReconStep(s);
        return -1;
    }
    // The starter's copy of the step replaces the rebuilt record and takes
    // over its files.
    s->stepLock.p();
    s->detachFiles();
    s->stepLock.v();
    int rc = insertStep(back, pid, s->_starter_start_time);
    release(back);
    return rc;
}

int StarterTable::insertStep(StartdStep* back)
{
    return insertStep(back, back->_starter_pid, back->_starter_start_time);
}

int StarterTable::insertStep(StartdStep* back, int pid, unsigned long long started)
{
    static const char* const fn = "int StarterTable::reconstruct_step(const char*)";
    Startd* d = Startd::theStartd;
    string id = back->id();
    back->initialize(id, d->executeDirectory().chars());
    back->_schedd_host = back->job()->scheddHost();
    back->_starter_pid = pid;
    back->_starter_start_time = started;
    back->_flags |= StartdStep::ADOPTED_STARTER | StartdStep::HAS_JOB;
    if (back->_initiators <= 0)
        back->_initiators = 1;
    StepVars* v = back->stepVars();
    if (v != nullptr)
        back->_job_class = v->jobClass;
    if (d->isShuttingDown()) {
        dprintfx(D_ALWAYS, 0, "%s: the daemon is shutting down; step %s is not taken back.\n", fn, id.chars());
        return -1;
    }
    if (addEntry(back) != 1)
        return -1;
    incrShutdownActiveCount();
    dprintfx(D_ALWAYS, 0, "%s: step %s was given back by its starter (pid %d).\n", fn, id.chars(), pid);
    back->processStatus();
    return 0;
}

void StarterTable::insertReconStep(StartdStep* s)
{
    if (addEntry(s) != 1)
        return;
    s->failedRecovery();
}

int StarterTable::pingStarter(StartdStep* s)
{
    PingOutboundTransaction* p = new PingOutboundTransaction(s);
    p->get_ref("StarterTable::pingStarter");
    exchangeWithStarter(s->_starter_pid, p, 0, RESTART_ANSWER_MS);
    int ok = p->answered;
    p->rel_ref("StarterTable::pingStarter");
    dprintfx(D_ALWAYS, 0, "Starter %d of step %s %s the ping.\n", s->_starter_pid.load(), s->id().chars(),
             ok ? "answered" : "did not answer");
    return ok;
}

int StarterTable::starterHoldsStep(int pid, const string& stepId)
{
    SendJobOutboundTransaction* t = new SendJobOutboundTransaction();
    t->answerWaitMs = RESTART_ANSWER_MS;
    t->get_ref("StarterTable::starterHoldsStep");
    exchangeWithStarter(pid, t, 0, RESTART_ANSWER_MS);
    // Only an answer says no: a starter that does not answer in time is
    // busy with a step, and a prestarted starter has no other.
    int holds = 1;
    const bool answered = t->job != nullptr;
    if (answered)
        holds = t->job->findStep(stepId) != nullptr;
    else if (t->endedUnanswered)
        holds = 0;
    t->rel_ref("StarterTable::starterHoldsStep");
    dprintfx(D_ALWAYS, 0, "Starter %d %s step %s.\n", pid,
             holds ? (answered ? "holds" : "did not answer whether it holds") : "does not hold", stepId.chars());
    return holds;
}

StartdStep* StarterTable::fetchJob(int pid, const string& stepId)
{
    SendJobOutboundTransaction* t = new SendJobOutboundTransaction();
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
            StartdStep::getRef(s, "StarterTable::fetchJob", __LINE__);
    } else {
        dprintfx(D_ALWAYS, 0, "The starter %d of step %s did not give the step back.\n", pid, stepId.chars());
    }
    t->rel_ref("StarterTable::fetchJob");
    return s;
}

int StarterTable::recover_starter(StartdStep* s)
{
    Startd* d = Startd::theStartd;
    if (d == nullptr)
        return 0;
    d->shutdown_lock.pr();
    if (d->isShuttingDown() || (s->_flags & StartdStep::RECOVERING)) {
        d->shutdown_lock.v();
        return 0;
    }
    s->stepLock.p();
    s->recover_starter();
    int pid = s->_starter_pid;
    s->stepLock.v();
    d->shutdown_lock.v();
    if (pid > 0)
        return pid;
    // Nothing would ever come back to a step left without a starter: it
    // ends now, as it does when its recovery starter ends.
    dprintfx(D_ALWAYS, 0, "Step %s: no starter could be started in recovery mode; the step ends.\n",
             s->id().chars());
    s->endWithoutReport();
    return -1;
}
