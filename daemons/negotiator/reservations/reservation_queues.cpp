/*
 * Carries a reservation through its life by passing the object from queue to queue: set-up, start,
 * end, removal. Each get_timestamp turns the reservation's times into the second it is due, and
 * each process works inside frame, with the first three filing the object on the next queue in
 * cm::thecm. A reservation already cancelled or complete goes no further in those three. When an
 * occurrence of a recurring reservation ends, processRecurringReservation makes the next one and
 * puts it on the set-up queue, so the cycle begins again. Entry to the remove queue normally
 * stamps the actual end, from which the removal time is counted.
 */
#include "reservations/reservation_queues.h"

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_machine.h"
#include "records/job/recurring_schedule.h"
#include "reservations/cm_reservation.h"
#include "reservations/reservation_registry.h"
#include "scheduler/hard.h"
#include "scheduler/reservation_allocation.h"

namespace {

// The largest value a signed 32-bit int holds, used as the ceiling for due times.
const long long kForever = 0x7fffffffLL;
const char* const kRemoveQueueRef = "ReservationRemoveQueue";

Reservation* as_reservation(void* r) { return static_cast<Reservation*>(r); }
long long start_of(void* r) { return as_reservation(r)->start; }
long long setup_of(void* r) { return as_reservation(r)->setupTime; }
// The start is widened before the duration is added, so the sum cannot wrap: 2147483000 plus 3600
// gives 2147486600, which seconds then cuts to 2147483647.
long long end_of(void* r) { return static_cast<long long>(as_reservation(r)->start) + as_reservation(r)->duration; }
long long actual_end_of(void* r) { return static_cast<long long>(as_reservation(r)->actualReservationEndTime); }

int by_id(void* a, void* b)
{
    int c = strcmpx(as_reservation(a)->id.chars(), as_reservation(b)->id.chars());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Compares instead of subtracting, since the difference of two long long times may not fit the int
// result. Equal times fall through to the id, so two reservations that both start at 1000 still
// have a fixed order, and 0 comes back only when time and id are both equal.
int by_time(long long x, long long y, void* a, void* b)
{
    if (x != y)
        return x < y ? -1 : 1;
    return by_id(a, b);
}

// Brings a time into the range 0 to 2147483647 before the narrowing cast; -5 becomes 0.
int seconds(long long t) { return static_cast<int>(t > kForever ? kForever : (t < 0 ? 0 : t)); }

const char* outcome(int done) { return done ? "OK" : "FAILED"; }

// The set-up, start and end steps test this after the dequeue, because the state may have changed
// while the object waited in the queue.
bool final_state(const Reservation* r)
{
    return r->reservationStatus == RESERVATION_CANCEL || r->reservationStatus == RESERVATION_COMPLETE;
}

bool canceled(const Reservation* r, int n)
{
    for (int i = 0; i < r->canceledOccurrences.size(); i++)
        if (r->canceledOccurrences[i] == n)
            return true;
    return false;
}

}  // namespace

int reservation_start_time_compare(void* a, void* b) { return by_time(start_of(a), start_of(b), a, b); }
int reservation_end_time_compare(void* a, void* b) { return by_time(end_of(a), end_of(b), a, b); }
int reservation_setup_time_compare(void* a, void* b) { return by_time(setup_of(a), setup_of(b), a, b); }
int reservation_actual_end_time_compare(void* a, void* b)
{
    return by_time(actual_end_of(a), actual_end_of(b), a, b);
}

ReservationTimedQueue::ReservationTimedQueue(int (*order)(void*, void*), const char* name)
    : TimeDelayQueue(order), logName(name)
{
}

ReservationTimedQueue::~ReservationTimedQueue()
{
    update_interval(0);
    wait_till_inactive();
}

// A return inside step leaves only the lambda, so the reference and the lock are still given back
// here. The reference is needed because step may drop another holder's, as the remove step does.
// An entry that is not a cmReservation is taken off the queue and nothing more is done with it.
template <class Step>
void ReservationTimedQueue::frame(Context* entry, const char* who, Step step)
{
    cmReservation* r = dynamic_cast<cmReservation*>(entry);
    queues_lock(who);
    if (r) {
        r->get_ref(who);
        int removed = dequeue(r);
        step(r, removed);
        r->rel_ref(who);
    } else {
        dequeue(entry);
    }
    queues_unlock(who);
}

int ReservationSetupQueue::get_timestamp(Context* entry) { return seconds(setup_of(entry)); }

int ReservationSetupQueue::process(Context* entry)
{
    static const char* const who = "ReservationSetupQueue::process";
    dprintfx(0, D_RESERVATION_HI, "RES: ReservationSetupQueue::process: Reservation %s has reached its setup begin time.\n",
             as_reservation(entry)->id.chars());
    frame(entry, who, [&](cmReservation* r, int) {
        dprintfx(D_QUEUE, D_RESERVATION_HI, "RES: ReservationSetupQueue::process: Reservation %s has been removed from the queue.\n",
                 r->id.chars());
        // The object is already off this queue, so returning here ends its passage: it is not
        // filed on the start queue.
        if (final_state(r)) {
            dprintfx(D_QUEUE, D_RESERVATION_HI,
                     "RES: ReservationSetupQueue::process: Reservation %s is in %s state. The SETUP process will not "
                     "continue.\n",
                     r->id.chars(), reservation_state(r->reservationStatus));
            return;
        }
        r->setReservationStatus(RESERVATION_SETUP);
        dprintfx(0, D_RESERVATION_HI, "RES: ReservationSetupQueue::process: the state of Reservation %s has been changed to SETUP.\n",
                 r->id.chars());
        int filed = cm::thecm->reservationStartQueue.enqueue(r);
        dprintfx(D_QUEUE, D_RESERVATION_HI,
                 "RES: ReservationSetupQueue::process: Reservation %s has been enqueued to reservationstartqueue(%s).\n",
                 r->id.chars(), outcome(filed));
    });
    return 0;
}

int ReservationStartQueue::get_timestamp(Context* entry) { return seconds(start_of(entry)); }

int ReservationStartQueue::process(Context* entry)
{
    static const char* const who = "ReservationStartQueue::process";
    dprintfx(0, D_RESERVATION_HI, "RES: ReservationStartQueue::process: Reservation %s has reached its start time\n",
             as_reservation(entry)->id.chars());
    frame(entry, who, [&](cmReservation* r, int removed) {
        cm& d = *cm::thecm;
        dprintfx(D_QUEUE, D_RESERVATION_HI, "RES: ReservationStartQueue::process: Reservation %s has been removed from the queue(%s)\n",
                 r->id.chars(), outcome(removed));
        if (final_state(r)) {
            dprintfx(D_QUEUE, D_RESERVATION_HI,
                     "RES: ReservationStartQueue::process: Reservation %s is in %s state. The reservation will not "
                     "become active.\n",
                     r->id.chars(), reservation_state(r->reservationStatus));
            return;
        }
        // State, update count and actual start are set before sendReservationData, so the record
        // is up to date when it is sent. The actual start does not move the end, which end_of
        // counts from the planned start: planned for 1000 with a duration of 600 and activated at
        // 1020, the reservation is still due to end at 1600.
        r->setReservationStatus(RESERVATION_ACTIVE);
        r->incrementReservationUpdateCount();
        long now = Timer::now();
        r->setActualReservationStartTime(now);
        sendReservationData(r);
        dprintfx(0, D_RESERVATION_HI, "RES: ReservationStartQueue::process: the state of Reservation %s has been changed to ACTIVE\n",
                 r->id.chars());
        int filed = d.reservationEndQueue.enqueue(r);
        dprintfx(D_QUEUE, D_RESERVATION_HI,
                 "RES: ReservationStartQueue::process: Reservation %s has been enqueued to reservationendqueue(%s)\n",
                 r->id.chars(), outcome(filed));
        // The active index follows the state: the entry made here is taken out by
        // ReservationEndQueue::process.
        int active = d.active_reservation_path.enqueue(r, r);
        dprintfx(D_QUEUE, D_RESERVATION_HI,
                 "RES: ReservationStartQueue::process: Reservation %s has been enqueued to active_reservation_path(%s). "
                 "Actual start time=%d.\n",
                 r->id.chars(), outcome(active), static_cast<int>(now));
    });
    // After the queue lock: the dispatch event's lock comes after it.
    dprintfx(D_NEGOTIATE, 0, "ReservationStartQueue:process requests NEGOTIATOR CYCLE\n");
    // Also reached when the reservation was cancelled or complete, since the early return above
    // leaves only the lambda.
    cm::thecm->postNegotiationEvent();
    return 0;
}

int ReservationEndQueue::get_timestamp(Context* entry) { return seconds(end_of(entry)); }

int ReservationEndQueue::process(Context* entry)
{
    static const char* const who = "ReservationEndQueue::process";
    dprintfx(0, D_RESERVATION_HI, "RES: ReservationEndQueue::process: Reservation %s has reached its end time\n",
             as_reservation(entry)->id.chars());
    frame(entry, who, [&](cmReservation* r, int removed) {
        cm& d = *cm::thecm;
        dprintfx(D_QUEUE, D_RESERVATION_HI, "RES: ReservationEndQueue::process: Reservation %s has been removed from the queue(%s)\n",
                 r->id.chars(), outcome(removed));
        if (final_state(r)) {
            dprintfx(D_QUEUE, D_RESERVATION_HI,
                     "RES: ReservationEndQueue::process: Reservation %s is in %s state. The END process will not "
                     "continue.\n",
                     r->id.chars(), reservation_state(r->reservationStatus));
            return;
        }
        r->setReservationStatus(RESERVATION_COMPLETE);
        r->incrementReservationUpdateCount();
        dprintfx(0, D_RESERVATION_HI, "RES: ReservationEndQueue::process: the state of Reservation %s has been changed to COMPLETE\n",
                 r->id.chars());
        int left = d.active_reservation_path.dequeue(r);
        dprintfx(D_QUEUE, D_RESERVATION_HI,
                 "RES: ReservationEndQueue::process: Reservation %s has been removed from active_reservation_path(%s)\n",
                 r->id.chars(), outcome(left));
        if (r->isRecurring()) {
            // The number of the ended occurrence is recorded before the next one is made; -1 means
            // the object carries no number, and nothing is recorded.
            if (r->occurrenceID != -1)
                r->setHistoryPendingOccurrences({r->occurrenceID}, "virtual int ReservationEndQueue::process(Context*)");
            // Passing false asks for a later occurrence: if this id ends in 4, the search begins
            // at 5. The call may replace r as the live occurrence, and the reference held by frame
            // keeps r usable for the filing below.
            processRecurringReservation(r->id, false);
        }
        int filed = d.reservationRemoveQueue.enqueue(r);
        dprintfx(D_QUEUE, D_RESERVATION_HI,
                 "RES: ReservationEndQueue::process: Reservation %s has been enqueued to reservationremovequeue(%s)\n",
                 r->id.chars(), outcome(filed));
        // After the filing, which stamps the actual end the notice carries.
        sendReservationRemoveOrder(r);
    });
    return 0;
}

void ReservationRemoveQueue::set_timestamp(Context* entry)
{
    static const char* const sig = "virtual void ReservationRemoveQueue::set_timestamp(Context*)";
    cmReservation* r = dynamic_cast<cmReservation*>(entry);
    if (r) {
        // This first reference lasts only for the call, covering the unbinding and the release of
        // machines; the second one stays while the object is queued.
        r->get_ref(sig);
        // The queue's own reference, given back by process: an ended
        // occurrence has no other holder once the next one replaced it.
        r->get_ref(kRemoveQueueRef);
        // True for a one-time reservation, for a single occurrence, and for a recurring
        // reservation with nothing pending. Otherwise the earlier actual end time stays as it is,
        // and get_timestamp counts from that.
        if (!r->isRecurring() || r->isOccurrence || r->historyPendingOccurrences.empty()) {
            long now = Timer::now();
            r->setActualReservationEndTime(now);
            dprintfx(D_QUEUE, D_RESERVATION_HI,
                     "RES: ReservationRemoveQueue::set_timestamp: Reservation %s has been enqueued to "
                     "reservationremovequeue. Actual end time = %d.\n",
                     r->id.chars(), static_cast<int>(now));
            r->unbind_all_steps();
            r->removeAllMachines();
        }
    }
    // The cycle is asked for, not run here: the caller holds Update Queues,
    // which the pending work would take again.
    if (cm::thecm != nullptr) {
        // The flag goes up before the event is posted, so that a thread woken by the event finds
        // it set.
        cm::thecm->negotiationRequested = 1;
        cm::thecm->postNegotiationEvent();
    }
    if (r)
        r->rel_ref(sig);
}

// The delay is read at each call, so a changed interval also applies to objects already queued. It
// is the same for all entries, so ordering by actual end is also ordering by due time: an end at
// 1000 with a delay of 300 is due at 1300.
int ReservationRemoveQueue::get_timestamp(Context* entry) { return seconds(actual_end_of(entry) + delay.load()); }

int ReservationRemoveQueue::process(Context* entry)
{
    static const char* const who = "ReservationRemoveQueue::process";
    dprintfx(0, D_RESERVATION_HI, "RES: ReservationRemoveQueue::process: Reservation %s has reached its remove time\n",
             as_reservation(entry)->id.chars());
    frame(entry, who, [&](cmReservation* r, int removed) {
        dprintfx(D_QUEUE, D_RESERVATION_HI,
                 "RES: ReservationRemoveQueue::process: Reservation %s has been removed from the queue(%s)\n",
                 r->id.chars(), outcome(removed));
        removeReservationFromQueue(r);
        // Pairs with the reference taken in set_timestamp, so it is dropped only if this call
        // really took the object off the queue. The reference held by frame keeps r valid until
        // the step returns.
        if (removed)
            r->rel_ref(kRemoveQueueRef);
    });
    return 0;
}

void processRecurringReservation(string id, bool same)
{
    static const char* const fn = "void processRecurringReservation(String, bool)";
    cm* d = cm::thecm;
    if (!d)
        return;
    int n = -1;
    // Works on the by-value copy of id: for occurrence 4 it leaves the registry key in id and 4 in
    // n. Without a number n stays -1, which is refused below.
    cut_occurrence_id(id, n);
    traced_read_lock(d->global_reservation_path.lock, fn, "global_reservation_path.lock");
    BTreeManager<cmReservation, string>::Path p(0, 5);
    cmReservation* r = d->global_reservation_path.do_find(p, &id);
    traced_release(d->global_reservation_path.lock, fn, "global_reservation_path.lock");
    if (!r)
        return;
    // The registry lock is already released, so r is kept alive by the reference this gives back.
    // Every return from here on must call it once.
    auto done = [&] { r->rel_ref(fn); };
    if (!r->isRecurring() || n == -1)
        return done();
    // With n at 4, same true gives 4 and same false gives 5.
    int k = same ? n : n + 1;
    long t = r->recurringSchedule.timeAtIndex(k);
    // Steps over cancelled occurrences, keeping t and k in agreement. With 5 and 6 cancelled and k
    // at 5, it goes on to 6 and then 7. The 60 seconds added make the search begin after the start
    // just rejected. An index of -1 ends the call with the reservation unchanged.
    while (canceled(r, k)) {
        t = r->recurringSchedule.nextOccurrence(t + 60);
        k = r->recurringSchedule.indexAtTime(t);
        if (k == -1)
            return done();
    }
    // A schedule with no further start the record can hold (its table is
    // full, or the next start is past 2147483647) ends the series as an
    // expiration does: an occurrence made at such a time would end at once
    // and ask for the next, without end.
    const bool noMore = t < 0 || t > 2147483647L;
    if (noMore)
        dprintfx(D_ALWAYS, 0, "RES: processRecurringReservation: reservation %s has no start after occurrence %d.\n",
                 r->id.chars(), k - 1);
    // An expiration of -1 means none is set. The comparison is strict: with an expiration of 5000
    // a start at 5000 is still made, while one at 5001 completes the reservation.
    if (noMore || (r->expiration != -1 && r->expiration < t)) {
        r->setReservationStatus(RESERVATION_COMPLETE);
        r->incrementReservationUpdateCount();
        // Set before the enqueue, because set_timestamp looks at this list to decide whether to
        // stamp the end and release steps and machines.
        r->setHistoryPendingOccurrences({}, fn);
        d->reservationRemoveQueue.enqueue(r);
        return done();
    }
    // A nonzero result leaves the reservation's status and update count untouched, as both are
    // changed only after the new occurrence exists.
    if (r->createFirstOccurrence(k) != 0)
        return done();
    cmReservation* o = dynamic_cast<cmReservation*>(r->firstOccurrence);
    if (!o)
        KWEXCEPT("Reservation %s no first occurrence.", r->id.chars());
    r->setReservationStatus(RESERVATION_WAITING);
    r->incrementReservationUpdateCount();
    o->setReservationStatus(RESERVATION_WAITING);
    o->incrementReservationUpdateCount();
    // The start and the machines are settled before the enqueue at the end, since the set-up queue
    // orders and times its entries by values on the record.
    o->setReservationStartTime(t, 0);
    dprintfx(0, D_RESERVATION_HI, "RES: processRecurringReservation: Create a new occurrence %s .\n", o->id.chars());

    // The occurrence's machines are made anew: the alternate record's for
    // that start, else the reservation's own names (setData copied the
    // names, which addMachines would repeat). The plan's records are the
    // recurring reservation's, not the occurrence's (whose id has the
    // occurrence number).
    Hard* hard = dynamic_cast<Hard*>(d->scheduler);
    // With a scheduler that is not a Hard there is no plan to ask, so a stays null and the
    // reservation's own resources are used. An alternate record takes precedence over the
    // partition, and the partition over the node names.
    ReservationAllocation* a = hard ? hard->reservation_in_resource_list(r, t) : nullptr;
    o->reserved_nodes.clear();
    if (a) {
        for (cmMachine* m : a->machines)
            o->addMachine(m);
    } else if (r->reservationQxPartition) {
        o->setReservationQxPartition(r->reservationQxPartition);
    } else {
        Vector<string> names(0, 5);
        for (int i = 0; i < r->reserved_nodes.size(); i++)
            names.insert(r->reserved_nodes[i]);
        o->addMachines(names);
    }
    // From here the new occurrence travels the same queues as the one before it. A failed enqueue
    // is only logged, and the reference on r is given back either way.
    if (d->reservationSetupQueue.enqueue(o))
        dprintfx(0, D_RESERVATION_HI,
                 "RES: processRecurringReservation: New occurrence %s enqueue to cm::thecm->reservationsetupqueue "
                 "Successful.\n",
                 o->id.chars());
    else
        dprintfx(0, D_RESERVATION_HI,
                 "RES: processRecurringReservation: New occurrence %s enqueue to cm::thecm->reservationsetupqueu "
                 "Failed!\n",
                 o->id.chars());
    done();
}
