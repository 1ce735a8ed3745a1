/*
 * Moves reservations into and out of the negotiator's registry and posts their notices to the
 * owning job queue daemon. An entry first obtains the object the time queues will carry, then
 * registers the reservation under its own id, files that object by its state and finally requeues
 * orphan steps. For a recurring reservation the registry holds the parent while the queues hold
 * its occurrence, so the two ids in use here may differ. Both notices share one path that finds
 * the daemon's machine by host name.
 */
#include "reservations/reservation_registry.h"

#include <algorithm>
#include <vector>

#include "cm/cm.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/recurring_schedule.h"
#include "records/machine/machine.h"
#include "reservations/cm_reservation.h"
#include "reservations/reservation_notices.h"

namespace {

const char* const kEnqueueSig = "bool enqueue_reservation(cmReservation*, bool)";

bool canceled(const cmReservation* r, int n)
{
    for (int i = 0; i < r->canceledOccurrences.size(); i++)
        if (r->canceledOccurrences[i] == n)
            return true;
    return false;
}

// The queue object filed on one time queue (or index): the queue's "added"
// line, or its "is already on" line when it was there.
void file(int inserted, const char* added, const char* already, const string& id)
{
    if (inserted)
        dprintfx(D_QUEUE, D_RESERVATION_HI, added, kEnqueueSig, id.chars());
    else
        dprintfx(D_ALWAYS, 0, already, kEnqueueSig, id.chars());
}

// Clears SHARED and REMOVE_ON_IDLE, REMOVE_ON_IDLE first.
void reset_modes(cmReservation* r)
{
    r->setModeRemoveOnIdle(0);
    r->setModeShared(0);
}

// Queues a notice to the reservation's job queue daemon; a daemon the
// negotiator does not know gets none.
void queue_to_schedd(Reservation* r, OutboundTransAction* t, const char* fn)
{
    string host(r->scheddHost);
    // The lookup hands back a reference, given up at the end of this function. An empty host name
    // is not looked up at all and counts as an unknown daemon.
    Machine* m = host.length() > 0 ? Machine::get_machine(host.chars()) : nullptr;
    cmMachine* target = dynamic_cast<cmMachine*>(m);
    if (target) {
        target->enqueueToSchedd(t);
    } else {
        dprintfx(D_ALWAYS, 0, "RES: %s: the job queue daemon %s of reservation %s is not known; no notice is sent.\n",
                 fn, host.chars(), r->id.chars());
        // The transaction was not queued, so nobody else holds it: one reference taken and given
        // back disposes of it.
        t->get_ref(fn);
        t->rel_ref(fn);
    }
    if (m)
        m->rel_ref(fn);
}

// The steps of orphanpath that name the reservation (bound id, else
// requested id, without an occurrence number), each with a reference.
std::vector<cmStep*> orphans_of(cm& d, const string& id)
{
    static const char* const fn = "bool enqueue_reservation(cmReservation*, bool)";
    // The matches are collected before any is touched, because requeue_orphans takes steps off
    // this same path and would disturb a walk still in progress.
    std::vector<cmStep*> out;
    BTreeManager<cmStep, cmStep>::Path p(0, 5);
    for (cmStep* s = static_cast<cmStep*>(d.orphanpath.path.locate_first(p)); s;
         s = static_cast<cmStep*>(d.orphanpath.path.locate_next(p))) {
        const string& named = s->reservation_id.length() > 0 ? s->reservation_id : s->requested_reservation_id;
        // The occurrence number is cut off before comparing, so a step that names a single
        // occurrence is still found by the id of the recurring reservation.
        if (cut_occurrence_id(named) == id) {
            s->get_ref(fn);
            out.push_back(s);
        }
    }
    return out;
}


void show_binding(cm& d, cmStep* s, const string& rid, const char* when)
{
    // Tested up front so that the queue dump is not produced when nothing would be printed.
    if (!dprintf_flag_is_set(D_QUEUE, 0))
        return;
    dprintfx(D_QUEUE, 0, "RES:%s: Binding step %s to reservation %s.\n", kEnqueueSig, s->id().chars(), rid.chars());
    dprintfx(D_QUEUE, 0, "\n");
    dprintfx(D_QUEUE, 0, "%s", when);
    dprintfx(D_QUEUE, 0, "\n");
    d.show_queues(s);
}

// Requeues the orphan steps that name the newly registered reservation.
void requeue_orphans(cm& d, const string& rid)
{
    static const char* const fn = "bool enqueue_reservation(cmReservation*, bool)";
    for (cmStep* s : orphans_of(d, rid)) {
        // The write lock spans the whole move, from leaving the orphanpath to the new queue entry.
        // The step leaves its queues and class lists before it is filed again, and the reference
        // from orphans_of keeps it alive in between.
        s->writeLock(fn);
        if (d.orphanpath.dequeue(s))
            dprintfx(D_QUEUE, D_RESERVATION_HI, "RES:%s: Step %s has been removed from the orphanpath.\n", fn,
                     s->id().chars());
        show_binding(d, s, rid, "\tQueues before dequeue step:\n");
        d.dequeue_step(s);
        d.leave_class_lists(s);
        d.add_to_user(s);
        d.enqueue_step(s);
        show_binding(d, s, rid, "\tQueues after enqueue step:\n");
        // Unlocked before the reference goes back, since the step may not outlive that release.
        s->unlock(fn);
        s->rel_ref(fn);
    }
}

}  // namespace

// The flag renewed decides between making an occurrence and keeping the present one. Keeping is
// possible only after a restart, when an occurrence exists and its number is not canceled; each
// other recurring case creates one and gives it status, start and machines here.
cmReservation* create_first_occurrence(cmReservation* r, bool after_restart)
{
    if (!r)
        return nullptr;
    if (r->reservationType != Reservation::RECURRING)
        return r;
    bool renewed = true;
    int number = 0;
    long start = r->start;
    if (after_restart) {
        renewed = false;
        number = r->firstOccurrence ? r->firstOccurrence->occurrenceID : 0;
        // Skips canceled numbers. With no occurrence yet and 0 and 1 canceled, number goes 0, 1, 2
        // and the start is taken from index 2 of the schedule. A single skip is enough to require
        // a new occurrence.
        while (canceled(r, number)) {
            number++;
            renewed = true;
        }
        start = r->recurringSchedule.timeAtIndex(number);
        // An expiration of -1 means none. A start equal to the expiration is still accepted: with
        // expiration 1000, a start of 1000 passes and 1001 gives null.
        if (r->expiration != -1 && start > r->expiration)
            return nullptr;
        if (!r->firstOccurrence)
            renewed = true;
    }
    // A failed object leaves the caller's reference where it was: the
    // caller still owns the reservation and gives it up itself.
    if (renewed && r->createFirstOccurrence(number) != 0)
        return nullptr;
    cmReservation* occurrence = dynamic_cast<cmReservation*>(r->firstOccurrence);
    if (!occurrence)
        KWEXCEPT("Reservation %s no first occurrence.", r->id.chars());
    // A kept occurrence returns untouched, with the status, start, machines and update count it
    // came with. Its status matters, as enqueue_reservation picks the queue from it.
    if (!renewed)
        return occurrence;

    // Parent and occurrence both go back to waiting and both counts rise; process_reservations
    // compares the parent's count with the daemon's to see whether the daemon's copy is behind.
    r->setReservationStatus(RESERVATION_WAITING);
    r->incrementReservationUpdateCount();
    occurrence->setReservationStatus(RESERVATION_WAITING);
    occurrence->incrementReservationUpdateCount();
    occurrence->setReservationStartTime(start, 0);

    // The occurrence's machines are its own: the parent's, or an
    // alternate's when one is planned for that start.
    Vector<string> names(0, 5);
    QxPartition* partition = r->reservationQxPartition;
    // Index of the alternate planned for exactly this start, or -1 for the parent's own resources.
    // With alternate times 100, 200 and 300 and a start of 200, k is 1 and entry 1 of the machine
    // or partition list applies.
    long k = -1;
    if (after_restart) {
        auto at = std::find(r->alternateTimes.begin(), r->alternateTimes.end(), static_cast<time_t>(start));
        if (at != r->alternateTimes.end())
            k = at - r->alternateTimes.begin();
    }
    if (k < 0) {
        for (int i = 0; i < r->reserved_nodes.size(); i++)
            names.insert(r->reserved_nodes[i]);
    } else {
        // An alternate never falls back on the parent's partition. Both lists are checked against
        // k because either may be shorter than the list of times.
        partition = nullptr;
        if (k < static_cast<long>(r->alternateMachines.size()))
            for (const string& n : r->alternateMachines[k])
                names.insert(n);
        if (k < static_cast<long>(r->alternatePartitions.size()))
            partition = r->alternatePartitions[k];
    }
    // The occurrence's names are made anew from the list (setData copied
    // the parent's, which addMachines would repeat).
    occurrence->reserved_nodes.clear();
    occurrence->addMachines(names);
    // The parent's partition is passed on even when it is null, but an alternate without a
    // partition makes no call.
    if (k < 0 || partition)
        occurrence->setReservationQxPartition(partition);
    return occurrence;
}

bool enqueue_reservation(cmReservation* r, bool after_restart)
{
    cm* d = cm::thecm;
    if (!r || !d)
        return false;
    // Done before registering, so that a failure leaves the registry and the queues unchanged.
    cmReservation* q = create_first_occurrence(r, after_restart);
    if (!q) {
        dprintfx(D_ALWAYS, 0, "RES:%s: Error in create Reservation %s first occurrence.\n", kEnqueueSig, r->id.chars());
        return false;
    }
    // The parent's id, which is both the registry key and the id orphan steps are matched against;
    // the queue lines below log the id of q instead.
    string rid(r->id);
    // A duplicate is only logged: the queue object is still filed and the orphans are still
    // requeued.
    if (d->global_reservation_path.enqueue(r, &rid))
        dprintfx(D_QUEUE, D_RESERVATION_HI, "RES:%s: Reservation %s has been added to global_reservation_path.\n",
                 kEnqueueSig, rid.chars());
    else
        dprintfx(D_ALWAYS, 0, "RES:%s: Reservation %s is already on global_reservation_path.\n", kEnqueueSig,
                 rid.chars());

    // Taken after create_first_occurrence, which may just have set the state to waiting. The saved
    // mode is the value before any reset and is compared again before the mail.
    int state = q->reservationStatus;
    int mode = q->mode;
    long now = Timer::now();
    bool changed = false;
    const int bits = Reservation::SHARED | Reservation::REMOVE_ON_IDLE;
    switch (state) {
    case RESERVATION_WAITING:
        file(d->reservationSetupQueue.enqueue(q), "RES:%s: Reservation %s has been added to reservationsetupqueue.\n",
             "RES:%s: Reservation %s is already on reservationsetupqueue.\n", q->id);
        // A waiting reservation loses its modes only once its set-up time has come. At time 1000 a
        // set-up time of 900 resets them, while one of 1100 leaves them alone.
        if (after_restart && q->setupTime <= now && (mode & bits)) {
            dprintfx(0, D_RESERVATION_HI,
                     "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state whose setup time "
                     "has already passed.\n",
                     kEnqueueSig, q->id.chars(), reservation_state(state));
            reset_modes(q);
            changed = true;
        }
        break;
    case RESERVATION_SETUP:
        file(d->reservationStartQueue.enqueue(q), "RES:%s: Reservation %s has been added to reservationstartqueue.\n",
             "RES:%s: Reservation %s is already on reservationstartqueue.\n", q->id);
        // No time test is needed here, because the state itself says that set-up has begun.
        if (after_restart && (mode & bits)) {
            dprintfx(0, D_RESERVATION_HI,
                     "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state.\n", kEnqueueSig,
                     q->id.chars(), reservation_state(state));
            reset_modes(q);
            changed = true;
        }
        break;
    case RESERVATION_ACTIVE:
    case RESERVATION_ACTIVE_SHARED:
        // An active reservation first has invading steps preempted, then goes both on the active
        // index and on the end queue.
        q->preemptInvadingSteps();
        file(d->active_reservation_path.enqueue(q, q),
             "RES:%s: Reservation %s has been added to active_reservation_path.\n",
             "RES:%s: Reservation %s is already on active_reservation_path.\n", q->id);
        file(d->reservationEndQueue.enqueue(q), "RES:%s: Reservation %s has been added to reservationendqueue.\n",
             "RES:%s: Reservation %s is already on reservationendqueue.\n", q->id);
        if (after_restart) {
            if (q->mode & Reservation::REMOVE_ON_IDLE) {
                dprintfx(0, D_RESERVATION_HI, "RES:%s: Disabling REMOVE_ON_IDLE mode for reservation %s in %s state.\n",
                         kEnqueueSig, q->id.chars(), reservation_state(state));
                q->setModeRemoveOnIdle(0);
                changed = true;
            }
            // Only the plain active state loses SHARED; in the active shared state that mode
            // stays, although REMOVE_ON_IDLE has been cleared for both.
            if (state == RESERVATION_ACTIVE && (q->mode & Reservation::SHARED)) {
                dprintfx(0, D_RESERVATION_HI, "RES:%s: Disabling SHARED mode for reservation %s in %s state.\n",
                         kEnqueueSig, q->id.chars(), reservation_state(state));
                q->setModeShared(0);
                changed = true;
            }
        }
        break;
    // A reservation in another state is registered but put on no time queue.
    default:
        break;
    }

    // The mail depends on the mode really differing from the saved one, and it is given the old
    // mode. The reset is finished by now, so a read lock suffices.
    q->readLock(kEnqueueSig);
    if (q->mode != mode)
        q->modeResetMail(mode);
    q->readUnlock(kEnqueueSig);

    // Comes last, so that the steps are requeued when the reservation is already registered and
    // its queue object filed.
    requeue_orphans(*d, rid);
    return changed;
}

// With pending ended occurrences the call just empties that list and the reservation stays
// registered; a later call that finds the list empty takes it off.
void removeReservationFromQueue(Reservation* r)
{
    static const char* const fn = "void removeReservationFromQueue(Reservation*)";
    cm* d = cm::thecm;
    if (!r || r->isOccurrence || !d)
        return;
    if (r->historyPendingOccurrences.empty()) {
        string id(r->id);
        // The registry's reference may be the last one: the count is read
        // with a reference of this call's own.
        r->get_ref(fn);
        d->global_reservation_path.dequeue(&id);
        // This call's own reference is left out of the logged count: with 3 held, 2 is printed.
        int left = r->display_ref() - 1;
        dprintfx(D_QUEUE, D_RESERVATION_HI,
                 "RES: %s: Reservation %s has been removed from global_reservation_path. ref_count=%d\n", fn,
                 id.chars(), left);
        r->rel_ref(fn);
        return;
    }
    r->historyPendingOccurrences.clear();
    dprintfx(D_QUEUE, D_RESERVATION_HI, "RES: %s: Reservation %s has removed some occurrence.\n", fn, r->id.chars());
}

void sendReservationData(cmReservation* r)
{
    if (r)
        queue_to_schedd(r, new ChangeReservationOutboundTransaction(r), "void sendReservationData(cmReservation*)");
}

// Takes the base type, since refuse also sends this order for a received record that never became
// a cmReservation.
void sendReservationRemoveOrder(Reservation* r)
{
    if (r)
        queue_to_schedd(r, new RemoveReservationOutboundTransaction(r),
                        "void sendReservationRemoveOrder(Reservation*)");
}
