#include "cm/timed_queues.h"

#include <sys/time.h>

#include "model/class_rec.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "foundation/objects/context.h"
#include "foundation/log/kw_debug.h"
#include "foundation/concurrency/thread.h"
#include "foundation/concurrency/timer.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/trans/step_limit_outbound_transaction.h"
#include "records/machine/kw_cluster.h"

QueueHost* QueueHost::active = nullptr;

namespace {

const char* const QUEUE_LOCK = "interval timer";
const int ONE_DAY = 86400;

QueueHost& host()
{
    if (QueueHost::active == nullptr)
        KWEXCEPT("The negotiator's timed queues run without their daemon object.");
    return *QueueHost::active;
}

void cycle_request(const char* line)
{
    dprintfx(D_NEGOTIATE, 0, "%s", line);
    host().postNegotiationEvent();
}

void time_of_day(int& sec, int& usec)
{
    struct timeval tv;
    Timer::time_of_day(&tv);
    sec = static_cast<int>(tv.tv_sec);
    usec = static_cast<int>(tv.tv_usec);
}

// Stops the queue's timer before the derived queue's members go.
void stop_queue(TimeDelayQueue& q)
{
    q.update_interval(0);
    q.wait_till_inactive();
}

}  // namespace

void queues_lock(const char* who)
{
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock requested for %s\n", who);
    host().queuesLock().p();
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock was acquired for %s\n", who);
}

void queues_unlock(const char* who)
{
    host().queuesLock().v();
    dprintfx(D_LOCKING, 0, " LOCK: Queues lock was released for %s\n", who);
}

void QueueHost::addmax_step(cmStep* s)
{
    dprintfx(D_FULLDEBUG, 0, "Adding maxqueued step %s to system queues\n", s->id().chars());
    if (s->uclass_rec) {
        s->uclass_rec->removeNotQueued(s);
        s->uclass_rec->steps_queued++;
    }
    if (s->gclass_rec) {
        s->gclass_rec->removeNotQueued(s);
        s->gclass_rec->steps_queued++;
    }
    if (s->user_rec)
        s->user_rec->steps_queued++;
    if (s->group_rec)
        s->group_rec->steps_queued++;
    s->stepFlags &= ~STEP_NOT_QUEUED_REASONS;
}

// ---- inactive-job queue ----

InactiveQueue::InactiveQueue() : TimeDelayQueue(job_date_compare) {}
InactiveQueue::~InactiveQueue() { stop_queue(*this); }

void InactiveQueue::set_timestamp(Context* entry)
{
    int sec, usec;
    time_of_day(sec, usec);
    static_cast<cmJob*>(entry)->removalTime = sec + delay.load();
}

int InactiveQueue::get_timestamp(Context* entry) { return static_cast<cmJob*>(entry)->removalTime; }

int InactiveQueue::process(Context* entry)
{
    static const char* const fn = "int InactiveQueue::process(Context*)";
    cmJob* job = static_cast<cmJob*>(entry);
    // The job leaves the job index with its last step: it is held here
    // until its step list has been walked.
    job->get_ref(fn);
    // A job taken out meanwhile (its steps were terminated by other means)
    // is left alone.
    if (!dequeue(entry)) {
        job->rel_ref(fn);
        return 0;
    }
    dprintfx(D_FULLDEBUG, 0, "Terminating job %s\n", job->id().chars());
    UiList<JobStep>::cursor_t cur = nullptr;
    while (JobStep* s = job->stepList.steps.next(cur)) {
        cmStep* indexed = host().findStep(s->stepId().chars());
        if (indexed == nullptr) {
            dprintfx(D_ALWAYS, 0, "Step %s was not terminated because it was not found in steppath queue.\n",
                     s->stepId().chars());
            continue;
        }
        // The state changes under the step's lock; the filing of a
        // terminated step (which drops its queued orders) comes after it.
        host().dequeue_step(indexed);
        indexed->writeLock(fn);
        if (indexed->state() != cmStep::TERMINATED)
            indexed->changeState(cmStep::TERMINATED);
        indexed->unlock(fn);
        host().enqueue_step(indexed);
        indexed->rel_ref(fn);
    }
    job->rel_ref(fn);
    return 0;
}

int InactiveQueue::next_interval(int hasEntry, int firstStamp, int now)
{
    long long ahead = static_cast<long long>(firstStamp) - now;
    if (hasEntry && ahead <= ONE_DAY)
        return static_cast<int>(ahead * 1000);
    return ONE_DAY * 1000;
}

void InactiveQueue::IntervalAction()
{
    static const char* const fn = "virtual void InactiveQueue::IntervalAction()";
    Thread::loseControl();
    int now, usec;
    time_of_day(now, usec);
    Context* first = first_entry();
    if (first != nullptr && get_timestamp(first) <= now) {
        traced_release(lock, fn, QUEUE_LOCK);
        queues_lock("InactiveQueue::IntervalAction");
        traced_write_lock(lock, fn, QUEUE_LOCK);
        // The entries are read again under both locks: while this waited
        // for Update Queues, another thread may have taken the first one
        // out (and freed it).
        while ((first = first_entry()) != nullptr && get_timestamp(first) <= now) {
            traced_release(lock, fn, QUEUE_LOCK);
            process(first);
            traced_write_lock(lock, fn, QUEUE_LOCK);
        }
        queues_unlock("InactiveQueue::IntervalAction");
    }
    first = first_entry();
    int ms = next_interval(first != nullptr, first ? get_timestamp(first) : 0, now);
    if (ms <= 0)
        KWEXCEPT("Invalid interval value<=0, interval=%d.", ms);
    interval.store(ms);
}

// ---- rejection queue ----

RejectQueue::RejectQueue() : TimeDelayQueue(step_rejected_date_compare) {}
RejectQueue::~RejectQueue() { stop_queue(*this); }

void RejectQueue::set_timestamp(Context* entry)
{
    RejectedStepMach* r = static_cast<RejectedStepMach*>(entry);
    time_of_day(r->stampSec, r->stampUsec);
    r->stampSec += delay.load();
}

int RejectQueue::get_timestamp(Context* entry) { return static_cast<RejectedStepMach*>(entry)->stampSec; }

int RejectQueue::process(Context* entry)
{
    static const char* const fn = "virtual int RejectQueue::process(Context*)";
    RejectedStepMach* r = static_cast<RejectedStepMach*>(entry);
    queues_lock("RejectQueue::process");
    r->get_ref(fn);
    cmStep* step = r->step;
    const char* mname = r->machine ? r->machine->name.chars() : "";
    if (!dequeue(r))
        KWEXCEPT("Unable to remove step_mach from rejectqueue for Step %s rejected by machine %s ",
                 step ? step->id().chars() : "", mname);
    step->writeLock(fn);
    dprintfx(D_FULLDEBUG, 0, "Removing rejected_step_mach from rejectqueue for Step %s rejected by machine %s \n",
             step->id().chars(), mname);
    UiList<RejectedStepMach>::cursor_t cur = nullptr;
    while (RejectedStepMach* e = step->nextRejection(cur))
        if (e == r)
            step->dropRejection(cur);
    if (step->state() == Step::IDLE) {
        int sec, usec;
        time_of_day(sec, usec);
        step->step_stamp = static_cast<double>(sec - host().startTime()) * 1000000.0 + usec;
        if (step->class_rec)
            step->class_rec->flags |= ClassRec::CLASS_RESCAN;
        cycle_request("RejectQueue::process requests NEGOTIATOR CYCLE\n");
    }
    step->unlock(fn);
    r->rel_ref(fn);
    queues_unlock("RejectQueue::process");
    return 0;
}

// ---- wall-clock queues ----

namespace {

// A scale-across step is watched by the scale-across main cluster, whose
// local clusters run its parts: the main cluster sends no order itself.
bool main_cluster_of(cmStep* step)
{
    KwCluster* c = KwConfig::this_cluster;
    return (step->stepVarsFlags() & STEPVARS_SCALE_ACROSS) && c != nullptr && c->isScaleAcrossMain();
}

// The step's limit ran out: the step leaves the queue and, unless the
// scale-across rule says otherwise, the execution daemon of its first
// machine gets the order. A soft limit marks the step either way.
// The two lines a queue writes of an expired step: removed (identifier)
// and sent (identifier, machine).
struct ExpiryTexts {
    const char* removed;
    const char* sent;
};

void wallclock_expired(TimeDelayQueue& q, cmStep* step, const char* who, int type, const ExpiryTexts& texts)
{
    char fn[80];
    snprintf(fn, sizeof fn, "virtual int %s(Context*)", who);
    queues_lock(who);
    // The queue's lock comes before the step's: out of the queue first.
    int removed = q.dequeue(step);
    step->writeLock(fn);
    if (removed) {
        dprintfx(D_FULLDEBUG, 0, texts.removed, step->id().chars());
        if (type == StepLimitOutboundTransaction::LIMIT_WALL_CLOCK_SOFT)
            step->soft_limit_reached = 1;
        cmMachine* m = step->firstMachine();
        // A soft limit that is not before the hard one gives the task no
        // time: only the hard limit is ordered (its order ends the step,
        // and its starter's message says the hard limit ran out).
        bool softAtHard = type == StepLimitOutboundTransaction::LIMIT_WALL_CLOCK_SOFT &&
                          step->hardWallClockLimit() != -1 && step->soft_limit_end_time >= step->expected_end_time;
        if (main_cluster_of(step)) {
            // Nothing to send from here.
        } else if (softAtHard) {
            dprintfx(D_FULLDEBUG, 0, "%s: Step %s: the soft limit is not before the hard limit; only the hard limit is ordered\n",
                     who, step->id().chars());
        } else if (m == nullptr) {
            dprintfx(D_ALWAYS, 0, "%s: Step %s has no machine; no StepLimitOutboundTransaction is sent\n", who,
                     step->id().chars());
        } else {
            m->enqueueToStartd(new StepLimitOutboundTransaction(type, step->id(), KW_ROUTE_NEGOTIATOR, KW_ROUTE_STARTD));
            dprintfx(D_FULLDEBUG, 0, texts.sent, step->id().chars(), m->name.chars());
        }
    }
    step->unlock(fn);
    queues_unlock(who);
}

}  // namespace

WallClockHardQueue::WallClockHardQueue() : TimeDelayQueue(step_wallclock_hard_date_compare) {}
WallClockHardQueue::~WallClockHardQueue() { stop_queue(*this); }
int WallClockHardQueue::get_timestamp(Context* entry) { return static_cast<cmStep*>(entry)->expected_end_time; }

int WallClockHardQueue::process(Context* entry)
{
    cmStep* step = static_cast<cmStep*>(entry);
    dprintfx(D_ALWAYS, 0, "Step %s exceeded the hard wallclock limit\n", step->id().chars());
    wallclock_expired(
        *this, step, "WallClockHardQueue::process", StepLimitOutboundTransaction::LIMIT_WALL_CLOCK_HARD,
        {"WallClockHardQueue::process: Step %s removed from the queue\n",
         "WallClockHardQueue::process: Sent StepLimitOutboundTransaction for step %s to Startd on machine %s\n"});
    return 0;
}

WallClockSoftQueue::WallClockSoftQueue() : TimeDelayQueue(step_wallclock_soft_date_compare) {}
WallClockSoftQueue::~WallClockSoftQueue() { stop_queue(*this); }
int WallClockSoftQueue::get_timestamp(Context* entry) { return static_cast<cmStep*>(entry)->soft_limit_end_time; }

int WallClockSoftQueue::process(Context* entry)
{
    cmStep* step = static_cast<cmStep*>(entry);
    dprintfx(D_ALWAYS, 0, "Step %s has reached soft wallclock limit\n", step->id().chars());
    wallclock_expired(
        *this, step, "WallClockSoftQueue::process", StepLimitOutboundTransaction::LIMIT_WALL_CLOCK_SOFT,
        {"WallClockSoftQueue::process: Step %s removed from the queue\n",
         "WallClockSoftQueue::process: Sent StepLimitOutboundTransaction for step %s to Startd on machine %s\n"});
    return 0;
}

// ---- assigned-step queue ----

AssignedQueue::AssignedQueue() : TimeDelayQueue(step_assigned_date_compare) {}
AssignedQueue::~AssignedQueue() { stop_queue(*this); }

void AssignedQueue::set_timestamp(Context* entry)
{
    cmStep* s = static_cast<cmStep*>(entry);
    time_of_day(s->assigned_stamp.sec, s->assigned_stamp.usec);
    s->assigned_stamp.sec += delay.load();
}

int AssignedQueue::get_timestamp(Context* entry) { return static_cast<cmStep*>(entry)->assigned_stamp.sec; }

int AssignedQueue::process(Context* entry)
{
    static const char* const fn = "virtual int AssignedQueue::process(Context*)";
    cmStep* step = static_cast<cmStep*>(entry);
    queues_lock("AssignedQueue::process");
    // The queues' locks come before the step's: the step leaves its queues
    // before its lock is taken and is filed again after it is released; the
    // queues lock keeps the whole move in one piece.
    int removed = dequeue(step);
    if (removed)
        host().dequeue_step(step);
    step->writeLock(fn);
    if (removed) {
        step->decrement_count();
        step->removeMachines();
        step->run_mach_count = 0;
        // Filed again, the step is stamped for a fresh look by every machine.
        step->cmFlags |= cmStep::RESTAMP_STEP;
        dprintfx(D_FULLDEBUG, 0, "Released processors held by step %s\n", step->id().chars());
    }
    step->unlock(fn);
    if (removed)
        host().enqueue_step(step);
    cycle_request("AssignedQueue::process requests NEGOTIATOR CYCLE\n");
    queues_unlock("AssignedQueue:process");
    return 0;
}

// ---- deferred-step queue ----

DeferredQueue::DeferredQueue() : TimeDelayQueue(step_date_compare) {}
DeferredQueue::~DeferredQueue() { stop_queue(*this); }
int DeferredQueue::get_timestamp(Context* entry) { return static_cast<cmStep*>(entry)->deferred_until; }

int DeferredQueue::process(Context* entry)
{
    static const char* const fn = "virtual int DeferredQueue::process(Context*)";
    cmStep* step = static_cast<cmStep*>(entry);
    queues_lock("DeferredQueue::process");
    // The queue's lock comes before the step's (see AssignedQueue::process).
    int removed = dequeue(step);
    step->writeLock(fn);
    if (removed) {
        dprintfx(D_FULLDEBUG, 0, "Released step %s\n", step->id().chars());
        step->changeState(cmStep::IDLE);
        if (step->uclass_rec == nullptr || !step->uclass_rec->removeNotQueued(step))
            KWEXCEPT("Step %s not in user class not queued queue.", step->id().chars());
        if (step->gclass_rec == nullptr || !step->gclass_rec->removeNotQueued(step))
            KWEXCEPT("Step %s not in group class not queued queue.", step->id().chars());
        step->stepFlags &= ~STEP_NOT_QUEUED_REASONS;
        host().add_to_user(step);
    }
    step->unlock(fn);
    if (removed)
        host().enqueue_step(step);
    cycle_request("DeferredQueue:process requests NEGOTIATOR CYCLE\n");
    queues_unlock("DeferredQueue:process");
    return 0;
}

int insert_context(Context* entry, void* collector, void* extra)
{
    if (entry == nullptr || collector == nullptr || extra != nullptr)
        KWEXCEPT("Invalid entry to insert_context (%p %p %p).", static_cast<void*>(entry), collector, extra);
    entry->get_ref(nullptr);
    return static_cast<SimpleVector<Context*>*>(collector)->insert(entry);
}
