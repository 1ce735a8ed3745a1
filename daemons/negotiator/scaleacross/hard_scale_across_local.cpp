// A local cluster's side of a scale-across step: the main cluster's orders
// for the step, queued with it by the receiver of command 172, are carried
// out here on the negotiator thread inside this cluster's dispatch cycle.
// Placement and scheduling-aid orders are always answered (with empty
// lists when nothing can be offered), assignments and starts are not.
// Times are 32-bit seconds; the deltas of an exchange refer to the
// negotiator's _t_now and are summed in 64 bits.
#include <climits>

#include "cm/cm.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_type.h"
#include "model/class_rec.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/virtual_spaces.h"
#include "scaleacross/meta_data.h"
#include "scaleacross/meta_resource_allocation.h"
#include "scaleacross/meta_transaction.h"
#include "scaleacross/scale_across_step_data.h"
#include "scaleacross/scale_across_top_dog_search_space.h"
#include "scheduler/accumulator.h"
#include "scheduler/cluster_availability_v_space.h"
#include "scheduler/hard.h"
#include "scheduler/resource_updating_container.h"
#include "scheduler/scheduler_support.h"
#include "scheduler/top_dog.h"

namespace {

const unsigned kDetail = D_FULLDEBUG;
const unsigned kDecisions = D_NEGOTIATE;
const char* const kLock = "_scale_across_lock";
// The horizon of the scheduling aid: containers that start or end within
// it count as at its end.
const int kAidHorizon = 120;

void entered(const char* name) { dprintfx(0, D_PERF_DETAIL_HI, "%s: Entered\n", name); }
void exiting(const char* name, int point) { dprintfx(0, D_PERF_DETAIL_HI, "%s: Exiting(%d)\n", name, point); }

// A time of the exchange, or -1 (logged) when it does not fit the 32-bit
// times the clusters exchange.
long exchangeTime(long long t, const char* what, const cmStep* s)
{
    // Callers pass a 64-bit sum, so an overflow is seen here and not wrapped. For example,
    // 2147483600 plus a delta of 100 gives 2147483700, which is above 2147483647 and yields -1.
    if (t >= 0 && t <= INT_MAX)
        return static_cast<long>(t);
    dprintfx(D_ALWAYS, 0, "SA: %s for step %s is out of range (%lld); it is dropped.\n", what, s->id().chars(), t);
    return -1;
}

void clearLocalAccumulators(cmStep* s, const char* fn)
{
    traced_write_lock(s->_scale_across_lock, fn, kLock);
    ScaleAcrossStepData& sa = s->getScaleAcross();
    // Entries are unlinked and deleted under the step's lock, since other code walks this list
    // under the same lock. An empty list ends the loop at once.
    while (ScaleAcrossLocalAccumulator* e = sa._local_accumulators.delete_first())
        delete e;
    traced_release(s->_scale_across_lock, fn, kLock);
}

// Wraps the answer for the step and queues it to the main cluster's central
// manager; nothing of it is kept here.
void sendResponse(cmStep* s, MetaResponse* inner)
{
    // The step id is set on the answer and again on its wrapper. The caller hands over the answer
    // and must not use it after this call.
    inner->_step_id = s->id();
    MetaResponseForScheduling* w = new MetaResponseForScheduling();
    w->_step_id = s->id();
    w->setMetaData(inner);
    MetaOutboundTransaction* t = new MetaOutboundTransaction();
    t->add(w);
    t->queueMainCM();
}

// When the queue is empty: true when the loop is to look at the queue again
// (an order or another post came while synchronised on this step); false
// when the loop is over. A wait that ends without an armed timer is the
// time-out, or the end or move of the synchronisation: only the negotiator's
// synchronisation on this very step is given up then; one that has moved to
// another step meanwhile stays.
bool awaitNextOrder(cmStep* s, const char* fn)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return false;
    // The lock is held for the comparison alone and released before the wait. Kept through the
    // wait, it would shut out a writer that wants to end or move the synchronisation.
    traced_read_lock(d->_scale_across_lock, fn, kLock);
    const bool synchronized =
        d->_scale_across_synchronized && d->_scale_across_synchronize_step == s->id();
    traced_release(d->_scale_across_lock, fn, kLock);
    if (!synchronized)
        return false;
    ScaleAcrossClusterStates& states = s->getScaleAcross()._order_states;
    states.wait();
    if (states._timer->armed())
        return true;
    dprintfx(kDetail, 0, "SA: timeout waiting for orders for step %s\n", s->id().chars());
    traced_write_lock(d->_scale_across_lock, fn, kLock);
    // The step is compared again under the write lock, because the synchronisation may have moved
    // on during the wait. If it moved from this step to another, clearing it here would cancel
    // that other step's exchange.
    if (d->_scale_across_synchronize_step == s->id()) {
        d->_scale_across_synchronized = false;
        d->_scale_across_synchronize_step = "";
    }
    traced_release(d->_scale_across_lock, fn, kLock);
    return false;
}

MetaData* nextOrder(cmStep* s)
{
    ScaleAcrossStepData& sa = s->getScaleAcross();
    // Returns null when the queue is empty. Otherwise the caller owns a reference and releases it
    // once the order is carried out.
    MetaData* m = sa.popMetaData(sa._order_states);
    if (m != nullptr)
        dprintfx(kDetail, 0, "SA: processing %s for %s\n", type_to_string(m->sub_type()), s->id().chars());
    return m;
}

void unhandled(const char* fn, MetaData* m, cmStep* s)
{
    dprintfx(D_ALWAYS, 0, "SA: WARNING in %s: Received unhandled order %s for step %s.\n", fn,
             type_to_string(m->sub_type()), s->id().chars());
}

void logAllocation(const char* fn, MetaResourceAllocation* a)
{
    // Formatting an allocation is work for the log alone, so it is skipped when neither log class
    // is on.
    if (!dprintf_flag_is_set(kDetail | kDecisions, 0))
        return;
    string text, prefix("\t>>");
    a->format(text, prefix);
    dprintfx(kDetail | kDecisions, 0, "%s:\nResource Allocation is\n%s\n", fn, text.chars());
}

// Why the step may not become a top dog (logged with the lead text and
// true), or false when both MAX_TOP_DOGS limits leave room.
bool topDogLimitReached(Hard& h, cmStep* s, const char* lead)
{
    const string why = ScaleAcross::topDogLimit(h, s);
    if (why.empty())
        return false;
    dprintfx(kDecisions, 0, "SA: %s %s", lead, why.chars());
    return true;
}

}  // namespace

// Works through the step's orders until the synchronisation ends, then keeps or removes the
// virtual space they used. The space number and the assigned mark live here and go to the handlers
// by reference, because a placement order creates the space and a later assignment order books it.
void Hard::schedule_scale_across_step_local(cmStep* s)
{
    static const char* const fn = "void Hard::schedule_scale_across_step_local(cmStep*)";
    static const char* const name = "schedule_scale_across_step_local";
    if (s->_scale_across_step_data == nullptr)
        return;
    entered(name);
    cm* d = cm::thecm;
    // The synchronisation that brought the dispatch cycle here has been
    // answered, and a top dog the step held given back, before the step
    // was decided (processScaleAcrossSynchronization).
    clearLocalAccumulators(s, fn);
    // A value of -1 means that no virtual space was made yet. The space is reused for the step's
    // later orders and is not made anew for each one.
    int vspace = -1;
    bool assigned = false;
    auto carryOut = [&] {
        while (MetaData* m = nextOrder(s)) {
            if (MetaOrderScheduleMaxSubStep* o = dynamic_cast<MetaOrderScheduleMaxSubStep*>(m))
                schedule_scale_across_step_local(s, o, vspace);
            else if (MetaOrderAssignResources* o = dynamic_cast<MetaOrderAssignResources*>(m))
                assign_scale_across_step_local(s, o, vspace, assigned);
            else if (MetaOrderStartStep* o = dynamic_cast<MetaOrderStartStep*>(m))
                start_scale_across_step_local(s, o);
            else if (MetaOrderSchedulingAid* o = dynamic_cast<MetaOrderSchedulingAid*>(m))
                get_scale_across_scheduling_aid_local(s, o);
            else
                unhandled(fn, m, s);
            // The order is released as soon as its handler returns, so a handler must copy what it
            // wants to keep.
            m->rel_ref(fn);
        }
    };
    // The queue is emptied before the first wait, since orders may have arrived before this cycle
    // reached the step.
    do
        carryOut();
    while (awaitNextOrder(s, fn));
    // The main cluster sends its assignment and start, then ends the
    // synchronisation at once: orders that came before the end woke the
    // same wait and are still carried out.
    carryOut();
    ScaleAcrossStepData& sa = s->getScaleAcross();
    // A space exists only if a future start was tried. It stays when an assignment booked it, and
    // is otherwise removed so that it does not remain in the table unused.
    if (vspace > 0) {
        if (assigned) {
            // Remembered as the base for the next scheduling aid. If _t_now is 1000 here and the
            // next order brings a delta of 30, that exchange works with 1030.
            sa._previous_t_now = d != nullptr ? static_cast<int>(d->_t_now) : 0;
        } else {
            dprintfx(kDecisions, 0,
                     "SA: TD step %s attempted for TopDog but no future resources from this cluster are required.\n",
                     s->id().chars());
            removeVirtualSpace(vspace);
            sa._previous_t_now = 0;
        }
    }
    // Placements that were offered but not taken up by an assignment are dropped here.
    clearLocalAccumulators(s, fn);
    ScaleAcrossClusterStates& states = sa._order_states;
    states._timer->cancel();
    dprintfx(kDetail, 0, "SA: Timer canceled for %s.\n", states._name.chars());
    states._event->post_ready();
    states.rearm();
    dprintfx(kDetail, 0, "SA: Hard::schedule_scale_across_step_local() DONE.\n");
    exiting(name, 1537);
}

void Hard::post_schedule_scale_across_step(cmStep* s)
{
    static const char* const fn = "void Hard::post_schedule_scale_across_step(cmStep*)";
    static const char* const name = "post_schedule_scale_across_step";
    KwCluster* k = KwConfig::this_cluster;
    // The main cluster takes no orders, and a step without scale-across data has no queue to look
    // at.
    if ((k != nullptr && k->isScaleAcrossMain()) || s->_scale_across_step_data == nullptr)
        return;
    entered(name);
    do {
        // Answers the orders for the step without trying to place it: the two kinds that expect an
        // answer get an empty one, so the main cluster need not wait for its time-out. Other kinds
        // are logged and dropped.
        while (MetaData* m = nextOrder(s)) {
            if (dynamic_cast<MetaOrderScheduleMaxSubStep*>(m) != nullptr)
                sendResponse(s, new MetaResponseMaxSubStep());
            else if (dynamic_cast<MetaOrderSchedulingAid*>(m) != nullptr)
                sendResponse(s, new MetaResponseSchedulingAid());
            else
                unhandled(fn, m, s);
            m->rel_ref(fn);
        }
    } while (awaitNextOrder(s, fn));
    exiting(name, 2162);
}

void Hard::schedule_scale_across_step_local(cmStep* s, MetaOrderScheduleMaxSubStep* o, int& vspace)
{
    static const char* const fn = "void Hard::schedule_scale_across_step_local(cmStep*, MetaOrderScheduleMaxSubStep*, int&)";
    static const char* const name = "schedule_scale_across_step_local";
    entered(name);
    cm* d = cm::thecm;
    const long long tNow = d != nullptr ? d->_t_now : 0;
    VirtualSpaceTable& vs = virtual_spaces();
    // The loop below points the current range at the trial space, so the old range is saved here
    // and put back before returning.
    const int savedFirst = vs.currentFirst, savedLast = vs.currentLast;
    MetaResponseMaxSubStep* answer = new MetaResponseMaxSubStep();
    Vector<int>& deltas = o->_proposed_start_time_deltas;
    std::vector<long> starts;
    // No deltas, or a first delta of 0, asks about a start now, and further deltas are then
    // ignored. The start is kept as 0 and not as the current time, because the assignment looks it
    // up under that same value.
    if (deltas.size() == 0 || deltas[0] == 0) {
        starts.push_back(0);
    } else if (!topDogLimitReached(*this, s, "TD This step can not become a top-dog.")) {
        // The new space begins one second after space 0, which is just a starting position: the
        // loop below moves it to each proposed time before using it.
        if (vspace < 0)
            vspace = addVirtualSpace(vs.startTime(0) + 1);
        if (vspace < 1) {
            dprintfx(D_ALWAYS, 0, "SA: schedule_scale_across_step_local(%s) ERROR - can not allocate a new virtual space.\n",
                     s->id().chars());
        } else {
            for (int i = 0; i < deltas.size(); i++) {
                // With tNow 1000, deltas of 60 and 300 become 1060 and 1300. A time out of range
                // ends the list, but the proposals before it are still tried.
                const long t = exchangeTime(tNow + deltas[i], "START_TIME", s);
                if (t < 0)
                    break;
                dprintfx(kDetail, 0, "SA: START_TIME_DELTA[%d] = %d maps to START_TIME = %d\n", i, deltas[i],
                         static_cast<int>(t));
                starts.push_back(t);
            }
        }
    }
    for (long t : starts) {
        if (t > 0) {
            // The move returns the number the space has afterwards, so vspace must take it over at
            // once. A result below 1 is a failure: vspace keeps its old value, and the answer goes
            // out with what was found so far.
            const int moved = moveVirtualSpace(vspace, t);
            if (moved < 1) {
                dprintfx(D_ALWAYS, 0,
                         "SA: schedule_scale_across_step_local(%s) ERROR - can not move virtual space V%d to time %d.\n",
                         s->id().chars(), vspace, static_cast<int>(t));
                break;
            }
            vspace = moved;
            vs.setCurrentRange(vspace, vspace);
        }
        Accumulator* acc = schedule_step(s, 0);
        // No placement at this time adds nothing to the answer, and the next proposed time is
        // still tried.
        if (acc == nullptr)
            continue;
        traced_write_lock(s->_scale_across_lock, fn, kLock);
        ScaleAcrossStepData& sa = s->getScaleAcross();
        UiList<ScaleAcrossLocalAccumulator>::cursor_t cur = nullptr;
        // The accumulator is kept under its start time, so a later assignment can find the
        // placement behind the offer without scheduling the step again.
        sa._local_accumulators.insert_last(new ScaleAcrossLocalAccumulator(static_cast<int>(t), acc), cur);
        // A new placement makes an earlier start order void.
        sa._start_ordered = false;
        traced_release(s->_scale_across_lock, fn, kLock);
        MetaResourceAllocation* a = MetaResourceAllocation::createMap(s, acc);
        if (a == nullptr)
            continue;
        // Turns the local time back into the main cluster's own delta: 1060 less 1000 gives 60.
        // Both delta fields begin equal; the assignment reads one as the actual start and the
        // other as the key of the stored placement.
        const int delta = t > 0 ? static_cast<int>(t - tNow) : 0;
        a->_start_time_delta = delta;
        a->_index_start_time_delta = delta;
        ContextList<MetaResourceAllocation>::cursor_t lc = nullptr;
        answer->_max_sub_steps.insert_last(a, lc);
        logAllocation(fn, a);
    }
    sendResponse(s, answer);
    vs.setCurrentRange(savedFirst, savedLast);
    exiting(name, 1636);
}

// Sets the reference time of the exchange, then reports when resources here will be taken or
// become free, as deltas from that time. The later placement and assignment orders add their
// deltas to the _t_now set here.
void Hard::get_scale_across_scheduling_aid_local(cmStep* s, MetaOrderSchedulingAid* o)
{
    static const char* const name = "get_scale_across_scheduling_aid_local";
    entered(name);
    cm* d = cm::thecm;
    ClusterAvailabilityVSpace* space = d != nullptr ? d->getClusterAvailabilityVSpace() : nullptr;
    const long now = Timer::now();
    ScaleAcrossStepData& sa = s->getScaleAcross();
    const int delta = o->_time_delta_to_prior_T_NOW;
    long tNow = now;
    // The main cluster sends a difference and not a clock reading, so the two clocks need not
    // agree. With a previous time of 1000 and a delta of 45, T_NOW is 1045. Without a previous
    // time, with a negative delta or with a sum out of range, the local clock is used.
    if (sa._previous_t_now != 0 && delta >= 0) {
        const long t = exchangeTime(static_cast<long long>(sa._previous_t_now) + delta, "T_NOW", s);
        if (t >= 0)
            tNow = t;
    }
    dprintfx(kDecisions, 0, "SA: TD T_NOW = %d, previous T_NOW = %d, delta = %d, NOW = %d\n", static_cast<int>(tNow),
             sa._previous_t_now, delta, static_cast<int>(now));
    if (d != nullptr)
        d->_t_now = tNow;
    MetaResponseSchedulingAid* answer = new MetaResponseSchedulingAid();
    if (topDogLimitReached(*this, s, "SchedulingAid will be empty:")) {
        answer->_flags |= MetaResponseSchedulingAid::TOP_DOG_LIMIT_REACHED;
    } else if (space != nullptr) {
        const long long T = tNow;
        long long horizon = T + kAidHorizon;
        // With T at 1000 the horizon is 1120. A top dog start at 1050 pulls it in to 1050, while
        // one at 1000 or before, or at 1120 or after, leaves it as it is.
        if (sa._top_dog_start_time > T && sa._top_dog_start_time < T + kAidHorizon)
            horizon = sa._top_dog_start_time;
        for (int i = 0; i < space->containerCount; i++) {
            ResourceUpdatingContainer* c = space->at(i);
            if (c == nullptr)
                continue;
            const long long start = c->getStartTime();
            if (start > horizon) {
                // The fudge is taken off, so the delta is the latest moment that still leaves this
                // margin before the container starts. With T 1000, a start at 1300 and a fudge of
                // 10, the entry is 290. Negative results are left out, and a value already listed
                // is not added twice.
                const int consume = scheduler_support::clamp_int(start - T - s->topDogFudge);
                if (consume >= 0 && !answer->_resource_consume_time_deltas.find(consume))
                    answer->_resource_consume_time_deltas.insert(consume);
            }
            const long long end = c->getExpectedEndTime();
            // An end before the horizon is rounded up to it, which folds near ends into one entry.
            // With T 1000 and a horizon of 1120, ends at 1030 and 1100 both give 120, and an end
            // at 1500 gives 500.
            const int release = scheduler_support::clamp_int((end > horizon ? end : horizon) - T);
            if (!answer->_resource_release_time_deltas.find(release))
                answer->_resource_release_time_deltas.insert(release);
        }
    }
    sendResponse(s, answer);
    exiting(name, 2059);
}

// Books the share of an earlier offer that the main cluster chose: the stored placement is found
// by its key, trimmed to the allocation and assigned. A start now ends there, while a future start
// also makes the step a top dog in the virtual space.
void Hard::assign_scale_across_step_local(cmStep* s, MetaOrderAssignResources* o, int& vspace, bool& assigned)
{
    static const char* const fn = "void Hard::assign_scale_across_step_local(cmStep*, MetaOrderAssignResources*, int&, bool&)";
    static const char* const name = "assign_scale_across_step_local";
    entered(name);
    cm* d = cm::thecm;
    const long long tNow = d != nullptr ? d->_t_now : 0;
    VirtualSpaceTable& vs = virtual_spaces();
    // The assignment begins with the range on space 0, and the early exits below leave it there.
    vs.setCurrentRange(0, 0);
    MetaResourceAllocation* a = o->_meta_resource_allocation;
    if (a != nullptr)
        logAllocation(fn, a);
    // Only a positive delta is added to the reference time; 0 stays 0 and means now. A delta of 60
    // at tNow 1000 gives 1060, the same sum that the placement order used for its key.
    const long long start = a == nullptr ? 0 : (a->_start_time_delta > 0 ? tNow + a->_start_time_delta : a->_start_time_delta);
    // Stored start times are never negative, so the -1 used when the order has no allocation
    // matches no entry. The code after the lookup relies on this when it uses the allocation.
    const long long key =
        a == nullptr ? -1 : (a->_index_start_time_delta > 0 ? tNow + a->_index_start_time_delta : a->_index_start_time_delta);
    ScaleAcrossStepData& sa = s->getScaleAcross();
    traced_write_lock(s->_scale_across_lock, fn, kLock);
    ScaleAcrossLocalAccumulator* found = nullptr;
    UiList<ScaleAcrossLocalAccumulator>::cursor_t cur = nullptr;
    while (ScaleAcrossLocalAccumulator* e = sa._local_accumulators.next(cur))
        if (e->_start_time == key) {
            found = e;
            break;
        }
    if (found == nullptr || found->_accumulator == nullptr) {
        traced_release(s->_scale_across_lock, fn, kLock);
        dprintfx(D_ALWAYS, 0, "SA: ERROR: MetaOrderAssignStep expected acc at T=%d, but it is NULL\n",
                 static_cast<int>(start));
        exiting(name, 1770);
        return;
    }
    // Trimmed while the lock is held, because the accumulator belongs to the shared list. The
    // result is a separate object that is deleted once it has been assigned.
    Accumulator* reduced = a->trim(s, found->_accumulator);
    traced_release(s->_scale_across_lock, fn, kLock);
    if (reduced != nullptr) {
        virtual_assign_step(s, reduced);
        delete reduced;
    }
    // One assignment uses up the stored placements for the other proposed times too. A second one
    // finds nothing until a new placement order has filled the list.
    clearLocalAccumulators(s, fn);
    traced_write_lock(s->_scale_across_lock, fn, kLock);
    // The mark is cleared here and set by the start order, so the assignment has to be carried out
    // before the start.
    sa._start_ordered = false;
    traced_release(s->_scale_across_lock, fn, kLock);
    // A start now leaves assigned false, so a virtual space made for trial placements is removed
    // when the step's loop ends.
    if (a->_start_time_delta == 0) {
        dprintfx(kDetail, 0, "SA: MetaOrderAssignResources(%s) NOW\n", s->id().chars());
        exiting(name, 1770);
        return;
    }
    if (vspace <= 0) {
        dprintfx(D_ALWAYS, 0, "SA: ERROR: AssignResources received for a future start time but virtual_space = %d\n",
                 vspace);
        exiting(name, 1770);
        return;
    }
    const int savedFirst = vs.currentFirst, savedLast = vs.currentLast;
    const long when = exchangeTime(start, "the top dog's start time", s);
    // The space may still stand at the last proposed time that was tried, so it is moved to the
    // chosen one before the top dog is set up in it.
    const int moved = when < 0 ? -1 : moveVirtualSpace(vspace, when);
    if (moved < 1) {
        dprintfx(D_ALWAYS, 0, "SA: MetaOrderAssignResources(%s) ERROR - can not move virtual space V%d to time %d.\n",
                 s->id().chars(), vspace, static_cast<int>(start));
    } else {
        vspace = moved;
        vs.setCurrentRange(vspace, vspace);
        const long t = vs.startTime(vspace);
        dprintfx(kDetail, 0, "SA: MetaOrderAssignResources(%s) SCALE_ACROSS_TOP_DOG in V%d time %d\n",
                 s->id().chars(), vspace, static_cast<int>(t));
        TopDog* td = new TopDog(s);
        td->virtualSpace = vspace;
        td->setStartTime(t);
        td->consideredAt = vs.startTime(0);
        td->persistent = true;
        td->recordUsage();
        // The range is widened from the start space to the last one before the expected end, so
        // the reduction that follows is not confined to the space where the step starts.
        vs.setCurrentRange(vspace, ResourceUpdatingContainer::lastSpaceBefore(td->expectedEndTime()));
        // The machines are locked around the reduction, and the returned list is what gets
        // unlocked, so locking and unlocking cover the same machines.
        const std::vector<cmMachine*> locked = PreemptResourcesTracker::lockMachinesOfStep(s);
        PreemptResourcesTracker::decreaseVirtualResourcesBy(s, PreemptResourcesTracker::TERMINATE, false);
        PreemptResourcesTracker::unlockMachinesOfStep(locked);
        // Set only after the booking is complete; it makes the caller keep the space and remember
        // the reference time.
        assigned = true;
    }
    vs.setCurrentRange(savedFirst, savedLast);
    exiting(name, 1770);
}

void Hard::start_scale_across_step_local(cmStep* s, MetaOrderStartStep* o)
{
    static const char* const fn = "void Hard::start_scale_across_step_local(cmStep*, MetaOrderStartStep*)";
    static const char* const name = "start_scale_across_step_local";
    entered(name);
    dprintfx(kDetail, 0, "SA: MetaOrderStartStep(%s) dispatch_time = %d\n", s->id().chars(), o->_dispatch_time);
    traced_write_lock(s->_scale_across_lock, fn, kLock);
    ScaleAcrossStepData& sa = s->getScaleAcross();
    // Dispatch time and mark change under one hold of the lock, so a reader that takes the lock
    // does not see the mark with an old time. The start is registered after both are set and the
    // lock is free.
    sa._dispatch_time = o->_dispatch_time;
    sa._start_ordered = true;
    traced_release(s->_scale_across_lock, fn, kLock);
    registerStart(s);
    exiting(name, 1804);
}
