// The backfill dispatching cycle: its passes over the waiting steps, the
// interrupts, the coscheduled sets, the inventory of machines and
// resources at the cycle's start, and the data the job query reads.
#include "scheduler/hard.h"

#include <strings.h>
#include <sys/time.h>
#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "foundation/concurrency/thread.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "kwapi/config/config_store.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/job/step_schedule_result.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "reservations/cm_reservation.h"
#include "scheduler/accumulator.h"
#include "scheduler/dstg_sched_helper.h"
#include "scheduler/reservation_allocation.h"
#include "scheduler/sched_window_allocation.h"
#include "scheduler/scheduler_support.h"
#include "scheduler/stanza_limit_cache.h"
#include "scheduler/top_dog.h"

using namespace scheduler_support;

const char* const Hard::NOT_ENOUGH_RESOURCES = "Not enough resources to start now.\n";
const char* const Hard::COSCHEDULED_SET_NOT_PLACED =
    "Not enough resources to start all job steps in the set of coscheduled job steps.\n";

int Hard::do_dispatching_time_is_up(long deadline, const char* queue)
{
    if (deadline == 0 || Timer::now() <= deadline)
        return 0;
    dprintfx(D_ALWAYS, 0,
             "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle without examining steps in the %s queue.\n",
             cycleTimeLimit, queue);
    return 1;
}

namespace {

// The PREEMPT_CLASS rule of a class without its "data_stage" entries;
// null when nothing is left.
std::unique_ptr<PreemptClassRule> preempt_rule_of(const char* cls)
{
    KwCluster* c = KwConfig::this_cluster;
    std::unique_ptr<PreemptClassRule> r(c != nullptr && cls != nullptr ? c->getPreemptclass(cls) : nullptr);
    if (r == nullptr)
        return r;
    std::unique_ptr<PreemptClassRule> kept(new PreemptClassRule());
    for (size_t i = 0; i < r->names.size(); i++) {
        if (strcasecmp(r->names[i].c_str(), "data_stage") == 0)
            continue;
        kept->names.push_back(r->names[i]);
        kept->kinds.push_back(i < r->kinds.size() ? r->kinds[i] : 0);
        kept->methods.push_back(i < r->methods.size() ? r->methods[i] : 0);
    }
    if (kept->names.empty())
        kept.reset();
    return kept;
}

bool class_has_preempt_rule(const char* cls) { return preempt_rule_of(cls) != nullptr; }

// PREEMPTION_SUPPORT 2 and 3 let the scheduler preempt (0 and 1 do not).
bool preemption_enabled()
{
    KwCluster* c = KwConfig::this_cluster;
    return c != nullptr && c->preemptionSupport >= 2;
}

// SYSPRIO_THRESHOLD_TO_IGNORE_STEP, read again after each reading of the
// configuration.
int sysprio_threshold()
{
    static std::mutex lock;
    static int generation = -1;
    static int threshold = INT_MIN;
    ConfigStore& config = ConfigStore::instance();
    const int now = config.generation();
    std::lock_guard<std::mutex> g(lock);
    if (now != generation) {
        threshold = config.get_int("SYSPRIO_THRESHOLD_TO_IGNORE_STEP", INT_MIN);
        generation = now;
    }
    return threshold;
}

}  // namespace

void Hard::do_dispatching()
{
    static const char* const fn = "virtual void Hard::do_dispatching()";
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    dprintfx(0, D_PERF_HI, "do_dispatching: Entered\n");
    // The planning state is used under serverpath and Update Queues, both
    // held exclusively, in that order, for the whole cycle.
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock for serverpath in Hard::do_dispatching\n");
    traced_write_lock(d->serverpathLock, fn, "serverpath");
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for serverpath in Hard::do_dispatching\n");
    serverpathHeld = true;
    stagingJobs.clear();
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock requested for %s\n", "do_dispatching");
    queues_lock(fn);
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock was acquired for %s\n", "do_dispatching");
    long now = Timer::now();
    struct timeval start;
    gettimeofday(&start, nullptr);
    dprintfx(D_ALWAYS, 0, "KW: Enter Hard::do_dispatching(). NOW = %d. Cycle %d Start.\n", static_cast<int>(now), cycles);
    KwCluster* cluster = KwConfig::this_cluster;
    cycleTimeLimit = cluster != nullptr ? cluster->negotiator_cycle_time_limit : 0;
    long deadline = 0;
    if (cycleTimeLimit > 0) {
        dprintfx(D_ALWAYS, 0, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", cycleTimeLimit);
        deadline = now + cycleTimeLimit;
    }
    d->fastpathInterruptible = false;
    dispatchSetUp = true;
    initializeResources(now, machinesWithFreeInitiators, machinesWithFreeDstgInitiators, number_of_domains, false,
                        nullptr);
    dispatchSetUp = false;
    d->fastpathInterruptible = true;
    shortOfStarters = ShortOfStarters();
    started = 0;
    immediateRefused.clear();
    decided.clear();
    const bool scaleAcrossMain = cluster != nullptr && cluster->isScaleAcrossMain();
    const bool scaleAcrossLocal = cluster != nullptr && cluster->isScaleAcrossLocal();
    if (scaleAcrossMain)
        synchronizeWithLocalClusters(nullptr);

    // Fastpath steps are never cut short by further fastpath arrivals.
    dprintfx(D_NEGOTIATE, 0, "BF PR: total fastpath job steps = %d\n", d->fastpath.count());
    if (!do_dispatching_time_is_up(deadline, "fastpath steps")) {
        d->fastpathInterruptible = false;
        do_dispatching(d->fastpath, deadline);
        d->fastpathInterruptible = true;
    }
    dprintfx(D_NEGOTIATE, 0, "BF PR: total preempted job steps = %d\n", d->systempreemptedpath.count());
    if (!do_dispatching_time_is_up(deadline, "preempted steps"))
        do_dispatching(d->systempreemptedpath, deadline);
    // The reservations' bound steps; when a reservation freed its machines
    // the preempted steps are looked at again.
    if (do_dispatching_reservation(deadline) && d->systempreemptedpath.count() > 0 &&
        !do_dispatching_time_is_up(deadline, "preempted steps (2)")) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: reserved resources have been freed - reconsidering preempted steps.\n");
        dprintfx(D_NEGOTIATE, 0, "BF PR: total preempted job steps = %d\n", d->systempreemptedpath.count());
        do_dispatching(d->systempreemptedpath, deadline);
    }
    // The model keeps the idle steps that wait for resources on its idle
    // path: that is the global-wait queue of this pass.
    if (!do_dispatching_time_is_up(deadline, "global wait")) {
        dprintfx(D_NEGOTIATE, 0, "Calling do_dispatching for globalwaitpath.\n");
        do_dispatching(d->idlepath, deadline);
    }

    // The scale-across set's end of cycle: the main cluster releases its
    // local clusters; a local one synchronised by the main cluster stays
    // at its disposal until released (or no order comes in time), taking
    // each step synchronised on through a pass of its own.
    d->fastpathInterruptible = false;
    if (scaleAcrossMain) {
        unsynchronizeWithLocalClusters();
    } else if (scaleAcrossLocal) {
        scale_across_end_of_cycle();
    }
    d->fastpathInterruptible = true;

    // Post-dispatch under serverpath: starts that no longer wait go out,
    // stuck ones are swept out.
    do_dispatching_post_process();
    decided.clear();
    stagingJobs.clear();
    shortOfStarters = ShortOfStarters();
    serverpathHeld = false;
    dprintfx(0, D_PERF_HI, "Losing control, then releasing serverpath lock.\n");
    const int hadControl = Thread::loseControl();
    traced_release(d->serverpathLock, fn, "serverpath");
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for serverpath in Hard::do_dispatching\n");
    dprintfx(0, D_PERF_HI, "Gaining control.\n");
    if (hadControl)
        Thread::gainControl();
    dprintfx(0, D_PERF_HI, "Gained control.\n");

    // Under Update Queues alone: immediate steps that could not start are
    // refused.
    interactive_steps_post_process();
    queues_unlock(fn);
    dprintfx(D_LOCKING, 0, " LOCK: Queues lock was released for %s\n", "do_dispatching");
    struct timeval end;
    gettimeofday(&end, nullptr);
    double took = (end.tv_sec - start.tv_sec) + (end.tv_usec - start.tv_usec) / 1e6;
    cumulativeTime += took;
    dprintfx(D_ALWAYS, 0, "KW: Do_hard_dispatching_time = %f seconds, cumulative = %f Cycle %d End.\n", took,
             cumulativeTime, cycles);
    dprintfx(D_ALWAYS, 0, "%s: dispatching cycle %d ends: %d steps started.\n", fn, cycles, started);
    cycles++;
    if (cycles < 0)
        cycles = 0;
    dprintfx(0, D_PERF_HI, "do_dispatching: Exiting(%d)\n", __LINE__);
}

void Hard::do_dispatching(BTreeManager<cmStep, cmStep>& queue, long& deadline, cmReservation* res)
{
    static const char* const fn = "void Hard::do_dispatching(BTreeManager<cmStep, cmStep>&, long&, cmReservation*)";
    JobStartPreemptCollection::theInstance();
    dprintfx(0, D_PERF_HI, "do_dispatching(BTreeManager): Entered\n");
    if (res != nullptr) {
        dprintfx(0, D_RESERVATION_HI, "RES: scheduling inside reservation %s\n", res->id.chars());
        // The reservation's partition is what its bound steps may use of
        // the machine line.
        cmQxMachine* qx = cm::thecm != nullptr ? cm::thecm->qxMachine() : nullptr;
        if (res->reservationQxPartition != nullptr && qx != nullptr) {
            qx->initializeReservationIncludeResources();
            qx->addReservationToIncludeResources(res);
        }
    } else
        dprintfx(0, D_RESERVATION_HI, "RES: scheduling outside reservation.\n");
    cmReservation* const outer = dispatchReservation;
    dispatchReservation = res;
    // The steps in queue order, each referenced: a step that leaves the
    // queue while an earlier one is decided is no longer waiting and is
    // passed over.
    std::vector<cmStep*> steps;
    BTreeManager<cmStep, cmStep>::Path walk(0, 5);
    queue.scan(walk, &take_step, &steps, nullptr);
    for (cmStep* s : steps)
        s->coscheduleNonPrimary = 0;
    const std::set<cmStep*> queued(steps.begin(), steps.end());
    KwCluster* cluster = KwConfig::this_cluster;
    int position = 0;
    for (cmStep* s : steps) {
        if ((s->stepVarsFlags() & StepVars::COSCHEDULE) && !isStepPrimaryCoSchedule(s, queued)) {
            position++;
            continue;
        }
        // On a local cluster a scale-across step is decided whenever the
        // main cluster synchronises on it: the pass meets it again, or the
        // synchronisation brings it back out of the queue's order.
        const bool local = cluster != nullptr && cluster->isScaleAcrossLocal();
        if (local)
            processScaleAcrossSynchronization(s, position, deadline, res);
        if (decided.insert(s).second || (local && (s->stepVarsFlags() & StepVars::SCALE_ACROSS)))
            decide_step(s, position, true);
        // The pass ends after the step during which the deadline passed,
        // so each pass decides at least one step.
        if (deadline != 0 && do_dispatching_time_is_up(deadline, ""))
            break;
        position++;
    }
    dispatchReservation = outer;
    for (cmStep* s : steps)
        s->rel_ref(fn);
    dprintfx(0, D_PERF_HI, "do_dispatching(BTreeManager): Exiting(%d)\n", __LINE__);
}

void Hard::decide_step(cmStep* s, int position, bool interrupt)
{
    static const char* const fn = "void Hard::decide_step(cmStep*, int, bool)";
    JobStartPreemptCollection* coll = JobStartPreemptCollection::theInstance();
    traced_read_lock(coll->lock, fn, "JobStartPreemptCollection");
    // A scale-across step's decision waits on the other clusters: a
    // fastpath arrival does not cut it short.
    const bool scaleAcross = (s->stepVarsFlags() & StepVars::SCALE_ACROSS) != 0;
    cm* d = cm::thecm;
    const bool interruptible = d != nullptr && d->fastpathInterruptible;
    if (scaleAcross && d != nullptr)
        d->fastpathInterruptible = false;
    do_dispatching_schedule_step(s, position);
    do_dispatching_post_schedule_step(s);
    if (scaleAcross && d != nullptr)
        d->fastpathInterruptible = interruptible;
    if (interrupt)
        do_dispatching_process_interrupt(s, position);
    traced_release(coll->lock, fn, "JobStartPreemptCollection");
}

void Hard::registerStart(cmStep* s)
{
    JobStartPreemptCollection* coll = JobStartPreemptCollection::theInstance();
    if (!s->preemptable_by_later_step) {
        coll->addStartingCMStep(s);
        return;
    }
    // It waits in the collection: the pass's read share becomes the write
    // lock for the registration, and a read share again after.
    coll->lock.v();
    coll->lock.p();
    coll->addStartingCMStep(s);
    coll->lock.v();
    coll->lock.pr();
}

void Hard::do_dispatching_post_process()
{
    static const char* const fn = "void Hard::do_dispatching_post_process()";
    dprintfx(0, D_PERF_HI, "do_dispatching_post_process: Entered\n");
    // The reusable partitions the cycle gave the planning layer are taken
    // back from it.
    KwCluster* cluster = KwConfig::this_cluster;
    cmQxPartitionManager* pm = qxPartitions();
    if (cluster != nullptr && cluster->qxSupported() && cluster->qxActive() && cluster->qxPartitionReuse() &&
        pm != nullptr && pm->machine != nullptr) {
        traced_write_lock(pm->machine->contextSemaphore(), fn, "qx_machine.lock");
        traced_read_lock(pm->lock, fn, "qx_part_manager.lock");
        pm->decreaseVirtualByReusablePartitions();
        traced_release(pm->lock, fn, "qx_part_manager.lock");
        traced_release(pm->machine->contextSemaphore(), fn, "qx_machine.lock");
    }
    JobStartPreemptCollection* coll = JobStartPreemptCollection::theInstance();
    coll->startStartableCMSteps();
    coll->removeStuckStartingCMSteps();
    top_dog_release_plan();
    if (cm* d = cm::thecm) {
        traced_write_lock(d->global_steppath.lock, fn, "global_steppath");
        top_dog_post_process();
        dstg_post_process();
        // A reservation's record is filed anew by the next cycle, but for
        // one on alternate resources, which the next cycle recovers. The
        // availability space's containers may still name a record: it goes
        // with the space.
        SimpleVector<ResourceAllocation*>& list = d->resource_allocation_list;
        for (int i = list.size() - 1; i >= 0; i--) {
            ReservationAllocation* a = dynamic_cast<ReservationAllocation*>(list[i]);
            if (a == nullptr || a->alternateResources)
                continue;
            list.fast_remove(i);
            d->retired_allocations.push_back(a);
        }
        // The plan is gone: only V0 stays, and no availability space is
        // left for a start registered before the next cycle to join.
        VirtualSpaceTable& vs = virtual_spaces();
        vs.setCount(1);
        vs.setCurrentRange(0, 0);
        d->deleteClusterAvailabilityVSpace();
        traced_release(d->global_steppath.lock, fn, "global_steppath");
    }
    dprintfx(0, D_PERF_HI, "do_dispatching_post_process: Exiting(%d)\n", __LINE__);
}

void Hard::dstg_post_process()
{
    cm* d = cm::thecm;
    DstgSchedHelper* h = DstgSchedHelper::instance();
    if (h->countOfSchedWindows() > 0)
        dprintfx(D_NEGOTIATE, 0, "DSTG: Total SchedWindows = %d.\n", h->countOfSchedWindows());
    if (d == nullptr)
        return;
    // Deleting an allocation takes it out of the list: the last element,
    // already passed, takes its place.
    SimpleVector<ResourceAllocation*>& list = d->resource_allocation_list;
    for (int i = list.size() - 1; i >= 0; i--)
        if (i < list.size())
            if (SchedWindowAllocation* a = dynamic_cast<SchedWindowAllocation*>(list[i]))
                delete a;
}

void Hard::interactive_steps_post_process()
{
    static const char* const fn = "void Hard::interactive_steps_post_process()";
    cm* d = cm::thecm;
    JobStartPreemptCollection* coll = JobStartPreemptCollection::theInstance();
    dprintfx(0, D_PERF_HI, "interactive_steps_post_process: Entered\n");
    traced_write_lock(coll->lock, fn, "JobStartPreemptCollection");
    for (cmStep* s : immediateRefused) {
        // A refused step without a message of its own is told why.
        string shown;
        if (s->getMessages(shown).length() == 0) {
            string text;
            text.sprintf("Step %s was not considered to be run in this scheduling cycle due to its relatively low "
                         "priority or because there are not enough free resources.\n",
                         s->id().chars());
            setQueryMessage(s, text, true);
        }
        d->dequeue_step(s);
        s->writeLock(fn);
        s->changeState(Step::NOT_RUN);
        s->unlock(fn);
        d->send_not_run(s, true);
        d->enqueue_step(s);
        s->rel_ref(fn);
    }
    immediateRefused.clear();
    // An immediate step that arrived during this cycle gets the next one.
    std::vector<cmStep*> carried;
    for (int i = 0; i < d->immediate_steps_list.size(); i++) {
        cmStep* s = d->immediate_steps_list[i];
        if (s != nullptr && (s->queue_flags & cmStep::JUST_ARRIVED)) {
            dprintfx(D_FULLDEBUG, 0,
                     "Immediate step %s arrived during this cycle and will be considered for scheduling in the next "
                     "dispatching cycle.\n",
                     s->id().chars());
            carried.push_back(s);
        } else if (s != nullptr) {
            // The list's reference: a step leaving it may have been removed.
            s->rel_ref("immediate_steps_list");
        }
    }
    d->immediate_steps_list.clear();
    for (cmStep* s : carried)
        d->immediate_steps_list.insert(s);
    traced_release(coll->lock, fn, "JobStartPreemptCollection");
    dprintfx(0, D_PERF_HI, "interactive_steps_post_process: Exiting(%d)\n", __LINE__);
}

namespace {

// Applies the action to the step, or to every coscheduled step of its job
// (each under its own write lock) when the step is coscheduled.
template <class Action>
void for_query_group(cmStep* s, const char* fn, Action action)
{
    Job* j = s->job();
    if (!(s->stepVarsFlags() & StepVars::COSCHEDULE) || j == nullptr) {
        action(s);
        return;
    }
    UiLink<JobStep>* cur = nullptr;
    for (JobStep* o = j->getFirstCoscheduleStep(cur); o != nullptr; o = j->getNextCoscheduleStep(cur)) {
        cmStep* c = dynamic_cast<cmStep*>(o);
        if (c == nullptr)
            continue;
        c->writeLock(fn);
        action(c);
        c->unlock(fn);
    }
}

}  // namespace

void Hard::setQueryMessage(cmStep* s, string& text, bool replace)
{
    for_query_group(s, "void Hard::setQueryMessage(cmStep*, string&, bool)", [&](cmStep* c) {
        if (replace)
            c->clearMessages();
        c->messages(text);
    });
}

bool Hard::isStepPrimaryCoSchedule(cmStep* s, const std::set<cmStep*>& queued)
{
    dprintfx(0, D_PERF_HI, "isStepPrimaryCoSchedule: Entered\n");
    if (!(s->stepVarsFlags() & StepVars::COSCHEDULE))
        return true;
    if (s->coscheduleNonPrimary)
        return false;
    bool failed = false;
    string why;
    Job* j = s->job();
    UiLink<JobStep>* cur = nullptr;
    for (JobStep* js = j ? j->getFirstCoscheduleStep(cur) : nullptr; js != nullptr; js = j->getNextCoscheduleStep(cur)) {
        cmStep* member = dynamic_cast<cmStep*>(js);
        if (member == nullptr)
            continue;
        const int state = member->state();
        if (queued.count(member) == 0) {
            why.sprintf("Step %s cannot be scheduled because coschedule step %s(state %s) is not in the same queue.\n",
                        s->id().chars(), member->id().chars(), member->stateName());
            failed = true;
        } else if (!member->isSchedulable()) {
            if (state == Step::IDLE || state == Step::PREEMPTED)
                why.sprintf("Step %s cannot be scheduled because coschedule step %s(state %s) is waiting to be started.\n",
                            s->id().chars(), member->id().chars(), member->stateName());
            else
                why.sprintf(
                    "Step %s cannot be scheduled because coschedule step %s(state %s) is not in Idle or Preempted state.\n",
                    s->id().chars(), member->id().chars(), member->stateName());
            failed = true;
        }
        if (failed && why.length() > 0) {
            dprintfx(D_NEGOTIATE, 0, "%s", why.chars());
            setQueryMessage(s, why, true);
            why = "";
        }
        if (member != s)
            member->coscheduleNonPrimary = 1;
    }
    // A set held back was considered now: the step and its group show it.
    if (failed) {
        long now = virtual_spaces().startTime(0);
        setConsideredAt(s, now);
    }
    dprintfx(0, D_PERF_HI, "isStepPrimaryCoSchedule: Exiting(%d)\n", __LINE__);
    return !failed;
}

void Hard::do_dispatching_process_interrupt(cmStep* s, int position)
{
    static const char* const fn = "void Hard::do_dispatching_process_interrupt(cmStep*, int&, cmReservation*)";
    cm* d = cm::thecm;
    dprintfx(0, D_PERF_HI, "do_dispatching_process_interrupt: Entered\n");
    int handled = 0;
    do {
        processNewJobs(nullptr);
        if (d == nullptr || !d->fastpathInterruptible)
            break;
        if (d->fastpathArrived) {
            d->fastpathArrived = false;
            handled++;
            dprintfx(D_NEGOTIATE, 0, "FASTPATH: do_dispatching processing fastpath interrupt\n");
            d->fastpathInterruptible = false;
            // The fastpath steps that arrived during the cycle, decided now.
            std::vector<cmStep*> arrived;
            d->fastpath.scan(&take_step, &arrived, nullptr);
            for (cmStep* f : arrived) {
                if (f->queue_flags & cmStep::JUST_ARRIVED) {
                    f->queue_flags &= ~cmStep::JUST_ARRIVED;
                    decided.insert(f);
                    do_dispatching_schedule_step(f, position);
                    do_dispatching_post_schedule_step(f);
                }
                f->rel_ref(fn);
            }
            d->fastpathInterruptible = true;
            if (d->dispatchInterrupted) {
                // The decision the arrival cut short is made again; after a
                // second arrival it runs to its end.
                d->dispatchInterrupted = false;
                if (handled >= 2)
                    d->fastpathInterruptible = false;
                do_dispatching_schedule_step(s, position);
                do_dispatching_post_schedule_step(s);
                d->fastpathInterruptible = true;
            }
        }
    } while (d->fastpathArrived && handled < 2);
    dprintfx(0, D_PERF_HI, "do_dispatching_process_interrupt: Exiting(%d)\n", __LINE__);
}

bool Hard::fastpath_interrupt_pending(const char* line)
{
    cm* d = cm::thecm;
    if (d == nullptr || !d->fastpathInterruptible || !d->fastpathArrived)
        return false;
    d->dispatchInterrupted = true;
    dprintfx(D_NEGOTIATE, 0, "%s", line);
    return true;
}

bool Hard::planningStateHeld(const char* fn)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return true;
    if (JobStartPreemptCollection::heldForWrite(d->serverpathLock) &&
        JobStartPreemptCollection::heldForWrite(d->queuesLock()))
        return true;
    dprintfx(D_ALWAYS, 0, "%s: Internal Error -- the planning state is used without serverpath and Update Queues held.\n",
             fn);
    return false;
}

void Hard::do_dispatching_post_schedule_step(cmStep* s)
{
    static const char* const fn = "void Hard::do_dispatching_post_schedule_step(cmStep*)";
    dprintfx(0, D_PERF_HI, "do_dispatching_post_schedule_step: Entered\n");
    if (s->stepVarsFlags() & StepVars::SCALE_ACROSS)
        post_schedule_scale_across_step(s);
    // Only a decision that opened the step's record hands it over.
    StepScheduleResult* r = StepScheduleResult::_current_schedule_result;
    if (r == nullptr || r->stepId != s->id().chars()) {
        dprintfx(0, D_PERF_HI, "do_dispatching_post_schedule_step: Exiting(%d)\n", __LINE__);
        return;
    }
    s->writeLock(fn);
    StepScheduleResult::transferScheduleResult(s);
    s->unlock(fn);
    dprintfx(0, D_PERF_HI, "do_dispatching_post_schedule_step: Exiting(%d)\n", __LINE__);
}

void Hard::do_dispatching_schedule_step(cmStep* s, int position)
{
    static const char* const fn = "void Hard::do_dispatching_schedule_step(cmStep*, int&, cmReservation*)";
    cm* d = cm::thecm;
    dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Entered\n");
    dprintfx(D_NEGOTIATE, 0, "BF PR: do_dispatching considering %s\n", s->id().chars());
    if (fastpath_interrupt_pending("FASTPATH: do_dispatching() interrupted in location 1 (before schedule_step)\n")) {
        dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
        return;
    }
    if ((s->queue_flags & cmStep::JUST_ARRIVED)) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: do_dispatching skipping newly arrived step %s.\n", s->id().chars());
        dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
        return;
    }
    if (s->topDog != nullptr && !(s->stepVarsFlags() & StepVars::SCALE_ACROSS)) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: do_dispatching skipping step %s because it is already a top dog.\n",
                 s->id().chars());
        dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
        return;
    }
    StepScheduleResult::setupScheduleResult(s);
    StepScheduleResult::_current_schedule_phase = 0;
    clearQueryData(s);
    clear_reasons();
    virtual_spaces().setCurrentRange(0, 0);
    const bool scaleAcross = (s->stepVarsFlags() & StepVars::SCALE_ACROSS) != 0;
    const bool mainCluster = KwConfig::this_cluster != nullptr && KwConfig::this_cluster->isScaleAcrossMain();
    // Every skip with a reason shows when the step was looked at: the
    // start of the first planning space.
    auto considered = [&]() {
        long consideredAt = virtual_spaces().startTime(virtual_spaces().currentFirst);
        setConsideredAt(s, consideredAt);
    };
    {
        string refused = scale_across_admission(s);
        if (!refused.empty()) {
            dprintfx(D_NEGOTIATE, 0, "SA: Skipping step %s. %s", s->id().chars(), refused.chars());
            add_reason(reasons, refused);
            setQueryMessage(s, refused, true);
            considered();
            dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
            return;
        }
    }
    if (s->waitingToStart) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: step %s is on the JobStartPreemptCollection, skipping it.\n", s->id().chars());
        dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
        return;
    }
    const int state = s->state();
    if (state == Step::PREEMPT_PENDING) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: do_dispatching_schedule_step(%s) skipping this PREEMPT_PENDING step.\n", s->id().chars());
        dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
        return;
    }
    if (state != Step::IDLE && state != Step::PREEMPTED) {
        dprintfx(D_ALWAYS, 0, "BF PR: do_dispatching expected step in PREEMPTED or IDLE state, but got step in state %s; ignoring this step\n",
                 s->stateName());
        dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
        return;
    }
    if (s->stepFlags & Step::SCHEDD_DOWN_MARK)
        return;
    string why;
    // The step keeps waiting with the text its messages already show.
    auto waits = [&](const string& text) {
        dprintfx(D_FULLDEBUG, 0, "Step %s waits: %s\n", s->id().chars(), text.chars());
        if ((s->stepFlags & Step::IMMEDIATE) && state == Step::IDLE) {
            s->get_ref(fn);
            immediateRefused.push_back(s);
        }
    };
    // The step's messages: the map's reasons when the decision got past
    // the map, then why it waits (which the log line shows); every member
    // of a coscheduled set shows them, each with its own map's reasons.
    auto wait = [&](const string& text, bool withStatic = false) {
        string shown(text);
        if (withStatic)
            addStaticReasons(s);
        setQueryMessage(s, shown, !withStatic);
        waits(text);
    };
    // The steps whose start went out (every member of a coscheduled set
    // started) are counted in the planning spaces their run meets; false
    // when none went out.
    auto count_started = [&]() {
        bool charged = false;
        for (cmStep* m : s->coscheduledSet()) {
            if (!m->realResourcesCharged)
                continue;
            addUsage(m, computeLastInterferingVirtualSpace(m));
            started++;
            charged = true;
        }
        return charged;
    };
    const int activeTopDogs = activeTopDogCount();
    // The refusal of the global top-dog limit, made only where it is shown.
    const int maxTopDogs = d->maxTopDogs;
    auto topDogLimit = [maxTopDogs]() {
        string text;
        text.sprintf("This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n", maxTopDogs);
        return text;
    };
    cmMachine* schedd = d->scheddMachine(s);
    int scheddUp = schedd != nullptr && schedd->scheddUp();
    if (schedd)
        schedd->rel_ref(fn);
    // A local copy's job queue daemon is the main cluster's: only the
    // step's down mark holds a scale-across step back.
    if (!scheddUp && !scaleAcross) {
        why.sprintf("Schedd for step %s is not available.", s->id().chars());
        wait(why);
        return;
    }
    if (machinesWithFreeInitiators == 0 && machinesWithFreeDstgInitiators == 0 && activeTopDogs >= d->maxTopDogs &&
        !(scaleAcross && s->topDog != nullptr) && !class_has_preempt_rule(s->className()) && !mainCluster) {
        dprintfx(D_ALWAYS, 0, "There are no machines with available initiators, skipping step %s.\n", s->id().chars());
        why = NOT_ENOUGH_RESOURCES;
        why += topDogLimit();
        wait(why, true);
        considered();
        dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
        return;
    }
    const int threshold = sysprio_threshold();
    if (s->q_sysprio < threshold) {
        why.sprintf("Step %s can not be run because its q_sysprio (%d) is below the threshold (%d) specified by the SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
                    s->id().chars(), s->q_sysprio, threshold);
        dprintfx(D_NEGOTIATE, 0, "%s", why.chars());
        wait(why);
        considered();
        dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
        return;
    }
    // A recurring step is held to its occurrences; it waits for the one it
    // is bound to.
    if (s->recurring != 0 && s->reservation_binding_method == Reservation::SOFT_BINDING)
        s->reservation_binding_method = Reservation::FIRM_BINDING;
    if (!arrivedOccurrenceDispatchingTime(s, dispatchReservation))
        return;
    if (activeTopDogs == 0) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: There are no top_dogs yet.\n");
    } else if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
        // Each planned top dog: its presence per planning space, its step,
        // its space and its start.
        SimpleVector<ResourceAllocation*>& list = d->resource_allocation_list;
        for (int i = 0; i < list.size(); i++) {
            TopDog* td = dynamic_cast<TopDog*>(list[i]);
            if (td == nullptr)
                continue;
            std::string values;
            for (int p = 0; p < virtual_spaces().count(); p++) {
                if (p > 0)
                    values += " ";
                values += std::to_string(td->amount.getVirtual(p));
            }
            dprintfx(D_FULLDEBUG, 0, "BF PR: resource_allocation_list[%d](TopDog) %s is %s at vs %d time %d\n", i,
                     values.c_str(), td->step->id().chars(), td->virtualSpace, static_cast<int>(td->getStartTime()));
        }
    } else {
        dprintfx(D_NEGOTIATE, 0, "BF PR: there are %d total top-dogs active.\n", activeTopDogs);
    }
    dprintfx(D_NEGOTIATE, 0, "Looking at step %s\n", s->id().chars());
    resolution_cluster().initResolveResources();
    long plannedFrom = virtual_spaces().startTime(virtual_spaces().currentFirst);
    setConsideredAt(s, plannedFrom);
    dprintfx(D_NEGOTIATE, 0, "step %s's machine # %d, cmMachine's # %d, map time %d, domain_changed time %d\n",
             s->id().chars(), s->map_length, d->nextMachineNumber, s->map_time, domain_changed_time.load());
    if (state == Step::PREEMPTED) {
        // A suspended step resumes on the machines it holds: no map.
        dprintfx(D_NEGOTIATE, 0, "step %s is PREEMPTED.\n", s->id().chars());
    } else {
        if (map_is_stale(s))
            create_vector_map(s);
        // The main cluster places a scale-across step on the other
        // clusters' machines, whatever its own map admits.
        if (s->machine_usable == 0 && !mainCluster) {
            addStaticReasons(s);
            waits(s->static_reasons);
            return;
        }
    }
    dprintfx(D_NEGOTIATE, 0, "Scheduling step %s, index %d, NumberOfBits %d\n", s->id().chars(), position, NumberOfBits);
    if (StepScheduleResult::_current_schedule_result != nullptr)
        StepScheduleResult::_current_schedule_phase = 1;
    clear_reasons();
    // Inside its reservation (or softly bound, outside) a step may use the
    // reservation's machines while it is placed; the reservation's later
    // records stay out of its way.
    SimpleVector<ResourceAllocation*> reservationRecords;
    cmReservation* handed = nullptr;
    reservation_prepare_schedule_step(s, dispatchReservation, reservationRecords, handed);
    if (scaleAcross) {
        // The distribution's report, then what the scheduling left.
        traced_read_lock(s->_scale_across_lock, fn, "_scale_across_lock");
        string report(s->_distribution_report);
        traced_release(s->_scale_across_lock, fn, "_scale_across_lock");
        setQueryMessage(s, report, true);
        schedule_scale_across_step(s);
        string left(reason_text());
        clear_reasons();
        setQueryMessage(s, left, false);
        setConsideredAt(s, plannedFrom);
        reservation_post_schedule_step(reservationRecords, handed);
        dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
        return;
    }
    // The steps of a data-staging job go to the data-staging scheduler
    // first; it hands back the ones it leaves to the ordinary placement.
    const bool staging = state == Step::IDLE && stagingJob(s) &&
                         DstgSchedHelper::instance()->checkScheduleDstgStep(s) != DstgSchedHelper::SCHEDULE_NORMALLY;
    Accumulator* acc = staging ? nullptr : state == Step::PREEMPTED ? schedule_step(s, 0) : schedule_step_for_cycle(s);
    reservation_post_schedule_step(reservationRecords, handed);
    if (staging) {
        clear_reasons();
        dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
        return;
    }
    if (fastpath_interrupt_pending(
            "FASTPATH: do_dispatching() interrupted in location 2 (after schedule_step, before virtual_assign)\n")) {
        delete acc;
        clear_reasons();
        return;
    }
    if (acc != nullptr && state == Step::PREEMPTED) {
        // It resumes where it stands, unbooked; the collection checks its
        // machines again and sends the resume (at the cycle's end when a
        // later step may preempt it).
        delete acc;
        dprintfx(D_NEGOTIATE, 0, "BF PR: resuming preempted step %s.\n", s->id().chars());
        record_resume(s);
        registerStart(s);
        clear_reasons();
        if (!s->waitingToStart && s->state() == Step::PREEMPTED) {
            why = NOT_ENOUGH_RESOURCES;
            wait(why);
        } else {
            string none;
            setQueryMessage(s, none, true);
        }
        dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
        return;
    }
    if (acc != nullptr) {
        // A coscheduled set is booked and started together, every member
        // in this cycle.
        virtual_assign_step(s, acc);
        delete acc;
        string none;
        setQueryMessage(s, none, true);
        registerStart(s);
        // A start that did not go out says why; a dispatch that said so
        // itself (a partition that could not be booted) keeps its text.
        string told;
        if (!count_started() && !s->waitingToStart && s->getMessages(told).empty()) {
            string gone("The machines planned for this step are no longer available.\n");
            setQueryMessage(s, gone, true);
        }
        clear_reasons();
        dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
        return;
    }
    string notNow = NOT_ENOUGH_RESOURCES;
    notNow += reason_text();
    clear_reasons();
    if (notNow.chars()[notNow.length() - 1] != '\n')
        notNow += "\n";
    const bool preemption = preemption_enabled();
    dprintfx(D_NEGOTIATE, 0, "BF PR: NO SOLUTION IN V0 :-(. %s\n",
             preemption ? "Trying preemption, then top-dog" : "Preemption not enabled. Trying top-dog");
    // The search answers for a step without rules itself; a fastpath
    // arrival does not cut it short.
    bool preempting = false;
    if (preemption && !scaleAcross) {
        const bool interruptible = d->fastpathInterruptible;
        d->fastpathInterruptible = false;
        preempting = schedule_step_using_preemption(s);
        d->fastpathInterruptible = interruptible;
    }
    if (preempting) {
        // Booked; it starts once its victims have gone, or now when it
        // took only the place of waiting starts and top dogs.
        string none;
        setQueryMessage(s, none, true);
        // A suspended step, still charged, waits for its victims unbooked.
        if (state == Step::IDLE)
            count_started();
        dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
        return;
    }
    why = notNow;
    ClassRec* cls = s->class_rec;
    const int classTopDogs = class_max_top_dogs(s->className());
    const bool classFull = cls != nullptr && cls->top_dogs >= classTopDogs;
    // A step inside its reservation may run only there, and a softly bound
    // one is to run there first: neither holds machines ahead as a top dog.
    // (An unbound step keeps the binding method it had; only its bound id
    // tells it is bound.)
    const bool softlyBound = s->reservation_binding_method == Reservation::SOFT_BINDING && !s->reservation_id.empty();
    if (dispatchReservation == nullptr && !softlyBound && activeTopDogs < d->maxTopDogs && !classFull) {
        TopDog* td = compute_top_dog_start_time(s);
        if (td != nullptr) {
            // A suspended top dog's history says when it is to resume.
            if (state == Step::PREEMPTED)
                record_resume(s, static_cast<int>(td->getStartTime()));
            string topDog;
            topDog.sprintf("This%s step is a top-dog.\n",
                           (s->stepVarsFlags() & StepVars::COSCHEDULE) ? " coschedule" : "");
            why += topDog;
            clear_reasons();
            wait(why, true);
            dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
            return;
        }
        if (d->dispatchInterrupted) {
            dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
            return;
        }
        why += "Not enough resources for this step as top-dog.\n";
        why += reason_text();
        clear_reasons();
        if (why.chars()[why.length() - 1] != '\n')
            why += "\n";
    } else {
        string limit;
        if (activeTopDogs >= d->maxTopDogs)
            limit = topDogLimit();
        else if (classFull)
            limit.sprintf("This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class \"%s\".\n",
                          classTopDogs, s->className());
        else if (dispatchReservation != nullptr)
            limit = "This step can not become a top-dog. No top-dogs are allowed for reservation-firm-bound steps.\n";
        if (!limit.empty())
            dprintfx(D_NEGOTIATE, 0, "BF PR: %s", limit.chars());
        dprintfx(D_NEGOTIATE, 0, "BF PR: Not enough resources for %s\n", s->id().chars());
        why += "Not enough resources for this step to be backfilled.\n";
        why += limit;
    }
    wait(why, true);
    dprintfx(0, D_PERF_HI, "do_dispatching_schedule_step: Exiting(%d)\n", __LINE__);
}

void Hard::initializeStepPreemptDependencies()
{
    static const char* const fn = "void Hard::initializeStepPreemptDependencies()";
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    dprintfx(0, D_PERF_DETAIL_HI, "initializeStepPreemptDependencies: Entered\n");
    planningStateHeld(fn);
    // The order of this cycle's preempted and global-wait passes.
    std::vector<cmStep*> order;
    d->systempreemptedpath.scan(&take_step, &order, nullptr);
    d->idlepath.scan(&take_step, &order, nullptr);
    std::map<std::string, std::unique_ptr<PreemptClassRule>> rules;
    auto rule_of = [&](const char* cls) -> PreemptClassRule* {
        auto it = rules.find(cls);
        if (it == rules.end())
            it = rules.emplace(cls, preempt_rule_of(cls)).first;
        return it->second.get();
    };
    int allClasses = 0;
    int p = 0;
    for (cmStep* s : order) {
        p++;
        s->readLock(fn);
        PreemptClassRule* r = rule_of(s->className());
        for (const std::string& name : r != nullptr ? r->names : std::vector<std::string>()) {
            if (name == "avaduzozes") {
                allClasses = p;
            } else if (ConfigStanza* st = KwConfig::find_stanza(name.c_str(), STANZA_CLASS)) {
                st->rel_ref(fn);
                d->do_get_class(name.c_str())->last_preemptor_position = p;
            } else {
                dprintfx(D_ALWAYS, 0, "BF PR: computeStepPreemptDependencies() ERROR %s *pclass==NULL for %s!\n",
                         s->id().chars(), name.c_str());
            }
        }
        s->unlock(fn);
    }
    p = 0;
    for (cmStep* s : order) {
        p++;
        s->readLock(fn);
        const int flags = s->stepVarsFlags();
        if (flags & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND | StepVars::SCALE_ACROSS))
            s->preemptable_by_later_step = p < allClasses;
        else
            s->preemptable_by_later_step = d->do_get_class(s->className())->last_preemptor_position > p || p < allClasses;
        s->unlock(fn);
        s->rel_ref(fn);
    }
    dprintfx(0, D_PERF_DETAIL_HI, "initializeStepPreemptDependencies: Exiting(%d)\n", __LINE__);
}

void Hard::initializeResources(long& now, int& freeInitiatorMachines, int& freeDstgInitiatorMachines, int& numDomains,
                               bool forReservation, string* reservationId)
{
    static const char* const fn = "void Hard::initializeResources(long&, int&, int&, int&, bool, string*)";
    cm* d = cm::thecm;
    JobStartPreemptCollection::theInstance();
    dprintfx(D_FULLDEBUG, 0, "initializeResources: Entered\n");
    planningStateHeld(fn);
    virtual_spaces().startCycle(now);
    // The main cluster of a scale-across set runs nothing on machines of
    // its own: its inventory is each class's task limit, and no machine
    // nor parallel-machine resource is counted.
    const bool shortInventory = KwConfig::this_cluster != nullptr && KwConfig::this_cluster->scale_across_enabled &&
                                KwConfig::this_cluster->isScaleAcrossMain();
    // The short inventory's task limits are read from the configuration
    // before the class records are locked, so that no configuration lock is
    // taken under them.
    std::map<std::string, int> classMaxTasks;
    if (d != nullptr && shortInventory) {
        std::vector<std::string> names;
        traced_read_lock(d->classpathLock, fn, "classpath");
        for (auto& c : d->classpath)
            names.push_back(c.first);
        traced_release(d->classpathLock, fn, "classpath");
        for (const std::string& name : names)
            classMaxTasks[name] = StanzaLimitCache::instance().lookup(name.c_str(), "").classMaxTasks;
    }
    if (d != nullptr) {
        traced_write_lock(d->classpathLock, fn, "classpath");
        for (auto& c : d->classpath) {
            ClassRec* cls = c.second;
            if (shortInventory) {
                auto known = classMaxTasks.find(c.first);
                // A class first met since the names were taken has no limit read yet.
                const int limit = known != classMaxTasks.end() ? known->second : -1;
                const long long free = static_cast<long long>(limit < 0 ? 2147483647 : limit) -
                                       cls->cur_total_tasks.getReal();
                cls->num_init_avail.setReal(clamp_int(free));
            } else {
                cls->num_node_avail.setReal(0);
                cls->num_init_avail.setReal(0);
                cls->last_preemptor_position = 0;
            }
            cls->cycleFlag = 1;
            cls->top_dogs = 0;
        }
        traced_release(d->classpathLock, fn, "classpath");
    }
    freeInitiatorMachines = 0;
    freeDstgInitiatorMachines = 0;
    if (!shortInventory)
        idle_machines.setReal(0);

    std::vector<cmMachine*> machines;
    if (d != nullptr && !shortInventory)
        d->serverpath.scan(&take_machine_into, &machines, nullptr);
    for (cmMachine* m : machines) {
        const char* name = m->name.chars();
        dprintfx(D_LOCKING, 0, "%s: Requesting shared lock for machine %s.\n", fn, name);
        m->cmLock.pr();
        dprintfx(D_LOCKING, 0, "%s: Acquired shared lock for machine %s.\n", fn, name);
        dprintfx(D_FULLDEBUG, 0, "Machine %s with index number %d\n", name, m->machine_number);
        m->topDogs.clear();
        m->resetAdapterPlans();
        // No planning space holds anything yet: the real figures are V0's.
        int freeR = m->max_starters - m->tasks_running;
        int freeDstgR = m->dstg_max_starters - m->dstg_tasks_running;
        // Idle: every ordinary starter free.
        if (m->max_starters > 0 && m->tasks_running == 0)
            idle_machines.increaseReal(1);
        if (freeR > 0)
            freeInitiatorMachines++;
        if (freeDstgR > 0)
            freeDstgInitiatorMachines++;
        for (auto& r : m->runclasses) {
            int mR = is_data_stage(r.first.c_str()) ? freeDstgR : freeR;
            if (mR <= 0)
                continue;
            int cR = r.second.max - r.second.count;
            // A class first met here starts its cycle as the others did.
            ClassRec* cls = d->do_get_class(r.first.c_str());
            cls->cycleFlag = 1;
            if (cR > 0)
                cls->num_node_avail.increaseReal(1);
            int a = std::max(0, std::min(cR, mR));
            cls->num_init_avail.increaseReal(a);
        }
        printResourceInventoryForMachine(m);
        m->cmLock.v();
        dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", fn, name);
        m->rel_ref(fn);
    }
    machinesWithFreeInitiators = freeInitiatorMachines;
    machinesWithFreeDstgInitiators = freeDstgInitiatorMachines;
    if (!shortInventory)
        initializeHexaspanOneResources(reservationId);
    initializeStepJustArrived();
    if (d != nullptr) {
        for (auto& c : d->classpath)
            dprintfx(D_FULLDEBUG, 0, "\t\tClass %s: machines (R, V0): (%d, %d), initiators (R, V0): (%d, %d)\n",
                     c.first.c_str(), c.second->num_node_avail.getReal(), c.second->num_node_avail.getVirtual(0),
                     c.second->num_init_avail.getReal(), c.second->num_init_avail.getVirtual(0));
    }
    printResourceInventoryForCluster();
    dprintfx(D_FULLDEBUG, 0, "\t\t# of idle machines available (R, V0): (%d, %d) \n", idle_machines.getReal(),
             idle_machines.getVirtual(0));
    dprintfx(D_FULLDEBUG, 0, "\t\t# of machines which have free initiators: %d \n", freeInitiatorMachines);
    dprintfx(D_FULLDEBUG, 0, "\t\t# of machines which have free dstg initiators: %d \n", freeDstgInitiatorMachines);
    dprintfx(D_ALWAYS, 0, "KW: Resource inventory completed\n");
    dprintfx(D_FULLDEBUG, 0, "num_domains is %d, NumberOfBits %d\n", numDomains, 32);
    JobStartPreemptCollection::theInstance()->removePreemptSuccessCMSteps();
    if (d != nullptr) {
        // The alternate-resource records of the last cycle are filed anew
        // (those of a reservation being changed are set aside for the
        // change); every other reservation record leaves the plan.
        JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
        traced_write_lock(collection->lock, fn, "JobStartPreemptCollection");
        recover_alt_resource_reservation_occurrence(reservationId);
        traced_release(collection->lock, fn, "JobStartPreemptCollection");
        // Whatever the steps above left in an availability space goes with
        // it: its next use builds it afresh for the new V0.
        d->deleteClusterAvailabilityVSpace();
    }
    computeLongestWallClockLimit();
    countUsage();
    if (KwConfig::this_cluster != nullptr && KwConfig::this_cluster->scale_across_enabled) {
        if (KwConfig::this_cluster->isScaleAcrossMain()) {
            if (dispatchSetUp)
                initializeScaleAcrossStepsMain();
        } else {
            initializeStepQueuePositions();
            initializeScaleAcrossIdleStepHash();
        }
        // The reference time of the cycle's scale-across time deltas.
        if (d != nullptr)
            d->_t_now = virtual_spaces().startTime(0);
    }
    if (!forReservation)
        initializePersistentTopDogs();
    initializeStepPreemptDependencies();
    dprintfx(D_FULLDEBUG, 0, "initializeResources: Exiting(%d)\n", __LINE__);
}

// ---------------------------------------------------------------- the waiting steps at a cycle's start

namespace {

std::vector<cmStep*> steps_of(BTreeManager<cmStep, cmStep>& queue)
{
    std::vector<cmStep*> steps;
    queue.scan(&take_step, &steps, nullptr);
    return steps;
}

void release_steps(std::vector<cmStep*>& steps, const char* fn)
{
    for (cmStep* s : steps)
        s->rel_ref(fn);
    steps.clear();
}

}  // namespace

void Hard::initializeStepJustArrived()
{
    static const char* const fn = "void Hard::initializeStepJustArrived()";
    dprintfx(0, D_PERF_DETAIL_HI, "initializeStepJustArrived: Entered\n");
    cm* d = cm::thecm;
    if (d != nullptr) {
        for (BTreeManager<cmStep, cmStep>* q : {&d->fastpath, &d->systempreemptedpath, &d->idlepath}) {
            std::vector<cmStep*> steps = steps_of(*q);
            for (cmStep* s : steps) {
                s->writeLock(fn);
                s->queue_flags &= ~cmStep::JUST_ARRIVED;
                s->unlock(fn);
            }
            release_steps(steps, fn);
        }
        // The active reservations' bound steps.
        forEachActiveBoundQueue(fn, [&](cmReservation*, cmReservation* holder) {
            std::vector<cmStep*> bound = steps_of(holder->reswaitpath);
            for (cmStep* s : bound) {
                s->writeLock(fn);
                s->queue_flags &= ~cmStep::JUST_ARRIVED;
                s->unlock(fn);
            }
            release_steps(bound, fn);
        });
    }
    dprintfx(0, D_PERF_DETAIL_HI, "initializeStepJustArrived: Exiting(%d)\n", __LINE__);
}

int Hard::initializeStepQueuePositions(BTreeManager<cmStep, cmStep>& queue, int start)
{
    static const char* const fn = "int Hard::initializeStepQueuePositions(BTreeManager<cmStep, cmStep>&, int)";
    std::vector<cmStep*> steps = steps_of(queue);
    for (cmStep* s : steps)
        s->queue_position = start++;
    release_steps(steps, fn);
    return start;
}

void Hard::initializeStepQueuePositions()
{
    dprintfx(0, D_PERF_DETAIL_HI, "initializeStepQueuePositions: Entered\n");
    cm* d = cm::thecm;
    if (d != nullptr) {
        int next = initializeStepQueuePositions(d->systempreemptedpath, 0);
        forEachActiveBoundQueue("void Hard::initializeStepQueuePositions()", [&](cmReservation*, cmReservation* holder) {
            next = initializeStepQueuePositions(holder->reswaitpath, next);
        });
        initializeStepQueuePositions(d->idlepath, next);
    }
    dprintfx(0, D_PERF_DETAIL_HI, "initializeStepQueuePositions: Exiting(%d)\n", __LINE__);
}

int Hard::computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>& queue)
{
    static const char* const fn = "int Hard::computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>&)";
    dprintfx(0, D_PERF_DETAIL_HI, "computeLongestWallClockLimit(BTreeManager): Entered\n");
    std::vector<cmStep*> steps = steps_of(queue);
    int longest = 0;
    for (cmStep* s : steps)
        longest = std::max(longest, s->expectedWallClockRemaining());
    release_steps(steps, fn);
    dprintfx(0, D_PERF_DETAIL_HI, "computeLongestWallClockLimit(BTreeManager): Exiting(%d)\n", __LINE__);
    return longest;
}

void Hard::computeLongestWallClockLimit()
{
    dprintfx(0, D_PERF_DETAIL_HI, "computeLongestWallClockLimit(void): Entered\n");
    cm* d = cm::thecm;
    if (d != nullptr) {
        d->longest_wall_clock_limit = 0;
        // The candidates: the preempted queue, the global wait queue and
        // the reservations' bound steps, a firmly held one counted only to
        // its reservation's end unless RESERVATION_OVERRUN lets it run on.
        int longest = std::max(computeLongestWallClockLimit(d->systempreemptedpath), computeLongestWallClockLimit(d->idlepath));
        const bool overrun = KwConfig::this_cluster != nullptr && KwConfig::this_cluster->reservation_overrun != 0;
        const long now = time(nullptr);
        int running = 0;
        forEachActiveBoundQueue("void Hard::computeLongestWallClockLimit()", [&](cmReservation*, cmReservation* holder) {
            const long long end = static_cast<long long>(holder->start) + holder->duration;
            std::vector<cmStep*> bound = steps_of(holder->reswaitpath);
            for (cmStep* s : bound) {
                long long v = s->expectedWallClockRemaining();
                if (!overrun && !s->willEndBy(static_cast<long>(std::min<long long>(end, INT_MAX))))
                    v = end - now;
                running = static_cast<int>(std::max<long long>(running, std::min<long long>(v, INT_MAX)));
            }
            release_steps(bound, "void Hard::computeLongestWallClockLimit()");
            longest = std::max(longest, running);
        });
        d->longest_wall_clock_limit = longest;
    }
    dprintfx(0, D_PERF_DETAIL_HI, "computeLongestWallClockLimit(void): Exiting(%d)\n", __LINE__);
}

// ---------------------------------------------------------------- query data


void Hard::clearQueryData(cmStep* s)
{
    for_query_group(s, "void Hard::clearQueryData(cmStep*)",
                    [](cmStep* c) { c->stepFlags &= static_cast<unsigned int>(QUERY_DATA_KEPT); });
}

void Hard::addStaticReasons(cmStep* s)
{
    for_query_group(s, "void Hard::addStaticReasons(cmStep*)", [](cmStep* c) { c->setMessages(c->static_reasons); });
}

void Hard::setConsideredAt(cmStep* s, long& when)
{
    const int t = static_cast<int>(when);
    for_query_group(s, "void Hard::setConsideredAt(cmStep*, long&)", [t](cmStep* c) { c->considered_at = t; });
}

bool Hard::stagingJob(cmStep* s)
{
    // Outside a cycle nothing holds the job still: asked afresh.
    const Job* j = s->job();
    if (!serverpathHeld || j == nullptr)
        return DstgSchedHelper::isDstgJob(s);
    auto known = stagingJobs.find(j);
    if (known != stagingJobs.end())
        return known->second;
    const bool staging = DstgSchedHelper::isDstgJob(s);
    stagingJobs.emplace(j, staging);
    return staging;
}
