/*
 * Cancels reservations picked by id, by filter or all together. The request is answered first;
 * then select gathers entries, each owning a reference on its reservation, and cancel handles them
 * one by one while the queues are locked. A plain reservation is cancelled on the spot, whereas a
 * recurring one passes to cancelRecurring, which works from the reservation's list of pending
 * occurrences, where an empty list without a time window means the whole reservation. An entry's
 * reference is dropped by cancel, or by the destructor if cancel never reached it.
 */
#include "reservations/remove_reservation_inbound_transaction.h"

#include <algorithm>

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/cmd_parms.h"
#include "records/job/recurring_schedule.h"
#include "reservations/cm_reservation.h"
#include "reservations/reservation_queues.h"
#include "reservations/reservation_registry.h"
#include "reservations/reservation_user_requests.h"

namespace {

const char* const kFn = "virtual void RemoveReservationInboundTransaction::do_command()";
const char* const kLabel = "RES: RemoveReservationInboundTransaction::do_command";

const char* ok(int done) { return done ? "OK" : "NOTOK"; }

// Two overloads, because canceledOccurrences is a SimpleVector while the pending occurrences are a
// std::vector.
bool listed(const SimpleVector<int>& v, int n)
{
    for (int i = 0; i < v.size(); i++)
        if (v[i] == n)
            return true;
    return false;
}

bool listed(const std::vector<int>& v, int n) { return std::find(v.begin(), v.end(), n) != v.end(); }

// The queue object out of the set-up, start and end queues and the active
// index, traced.
void take_off_queues(cmReservation* o)
{
    // An object need not be on every queue: a failed dequeue only shows as NOTOK in the trace, and
    // the other removals still run.
    cm& d = *cm::thecm;
    const int setup = d.reservationSetupQueue.dequeue(o);
    const int start = d.reservationStartQueue.dequeue(o);
    const int end = d.reservationEndQueue.dequeue(o);
    const int active = d.active_reservation_path.dequeue(o);
    dprintfx(D_QUEUE, D_RESERVATION_HI,
             "RES: RemoveReservationCmd: Reservation %s has been removed from the setup(%s), start(%s), and end "
             "queues(%s) and active_reservation_path(%s).\n",
             o->id.chars(), ok(setup), ok(start), ok(end), ok(active));
}

void cancel_trace(cmReservation* r)
{
    dprintfx(0, D_RESERVATION_HI, "RES: RemoveReservationCmd: the state of Reservation %s has been changed to CANCEL.\n",
             r->id.chars());
}

}  // namespace

RemoveReservationInboundTransaction::~RemoveReservationInboundTransaction()
{
    // cancel sets the pointer to null when it drops a reference, so only entries it did not finish
    // are released here.
    for (Entry& e : removal)
        if (e.reservation != nullptr)
            e.reservation->rel_ref(kFn);
    removal.clear();
    // The negotiator thread is tapped however do_command ended, including after a refused or
    // undecodable request.
    if (cm::thecm != nullptr)
        cm::thecm->tapNegotiatorThread();
}

void RemoveReservationInboundTransaction::do_command()
{
    dprintfx(D_ALWAYS, 0, "RES: Got RemoveReservationCmd from API\n");
    dprintfx(0, D_PERF_HI, "@@@ RemoveReservation\n");
    if (!reservations_served(
            "RES: RemoveReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n")) {
        // The request is not looked at, but read off: left on the
        // connection it would be taken for the next transaction.
        stream->decode();
        stream->skiprecord();
        send_answer(-14);
        return;
    }
    KwRemoveReservationParms* p = new KwRemoveReservationParms(0);
    p->get_ref(nullptr);
    if (!decode_request(p)) {
        dprintfx(D_ALWAYS, 0, "Error found processing RemoveReservationCmd.\n");
        p->rel_ref(nullptr);
        status = 0;
        return;
    }
    p->printData("RES: RemoveReservationCmd");
    // The answer goes out before anything is selected. Unknown ids, missing permission and
    // reservations already finished are therefore reported only in the log.
    send_answer(0);
    // Both members must be set before the cancel loop, as permitted reads them.
    requestor = requesterName;
    isKWadmin = requesterIsAdministrator();
    dprintfx(0, D_RESERVATION_HI, "RES: RemoveReservationCmd: requestor=%s, isKWadmin=%d, securityId=%s\n",
             requestor.chars(), isKWadmin, stream->identity().getIdentity());
    select(*p);
    dprintfx(0, D_RESERVATION_HI, "RES: RemoveReservationCmd: # of reservations to be removed=%d.\n",
             static_cast<int>(removal.size()));
    // Held across all entries, so cancel and what it calls run with the queues already locked.
    queues_lock(kLabel);
    for (Entry& e : removal)
        cancel(e, p->beginTime, p->endTime);
    queues_unlock(kLabel);
    p->rel_ref(nullptr);
}

void RemoveReservationInboundTransaction::select(KwRemoveReservationParms& p)
{
    cm& d = *cm::thecm;
    SimpleVector<string>& ids = p.reservationList;
    // The word counts only when it stands alone; next to other ids it is looked up like an
    // ordinary id. With no ids at all, the user, group, host and base-partition lists decide.
    const bool all = ids.size() == 1 && strcmp(ids[0].chars(), "all") == 0;
    if (ids.size() == 0 || all) {
        traced_read_lock(d.global_reservation_path.lock, kFn, "global_reservation_path.lock");
        BTreeManager<cmReservation, string>::Path walk(0, 5);
        BTreePath<cmReservation, string>& index = d.global_reservation_path.path;
        for (cmReservation* r = static_cast<cmReservation*>(index.locate_first(walk)); r != nullptr;
             r = static_cast<cmReservation*>(index.locate_next(walk))) {
            if (all || r->selectReservation(p.userList, p.groupList, p.hostList, p.basePartitionList)) {
                // The reference must be taken under the index lock, as the entry outlives the
                // walk.
                r->get_ref(kFn);
                removal.push_back({r, Entry::AS_FOUND, {}});
            }
        }
        traced_release(d.global_reservation_path.lock, kFn, "global_reservation_path.lock");
        return;
    }
    for (int i = 0; i < ids.size(); i++)
        selectById(ids[i]);
}

// Turns one id into an entry, or into nothing. The reference that comes with find_r passes to the
// new entry; each path that adds none after a successful lookup must drop it.
void RemoveReservationInboundTransaction::selectById(const string& id)
{
    string key(id);
    cmReservation* r = cm::thecm->global_reservation_path.find_r(&key);
    if (r == nullptr) {
        dprintfx(0, D_RESERVATION_HI, "RES: RemoveReservationCmd: Reservation %s does not exist.\n", id.chars());
        return;
    }
    if (!r->isRecurring()) {
        // Duplicates are not looked for here. If an id is given twice, the second entry meets the
        // state check in cancel and is ignored.
        removal.push_back({r, Entry::WHOLE, {}});
        return;
    }
    // Stays -1 when the id names the reservation as a whole; otherwise it becomes the occurrence
    // number.
    int n = -1;
    cut_occurrence_id(id, n);
    const cmReservation* current = dynamic_cast<cmReservation*>(r->firstOccurrence);
    const int c = current != nullptr ? current->occurrenceID : -1;
    // Occurrences before the current one are over. With c = 4, a request for 3 is dropped and one
    // for 4 goes on. Without a current occurrence c is -1 and nothing is dropped here.
    if (n != -1 && n < c) {
        r->rel_ref(kFn);
        return;
    }
    // An expiration of -1 means no limit. Otherwise an occurrence scheduled after the expiration
    // does not exist.
    if (n != -1 && r->expiration != -1 && r->recurringSchedule.timeAtIndex(n) > r->expiration) {
        dprintfx(0, D_RESERVATION_HI, "RES: RemoveReservationCmd: Reservation %s has expire. It doesn't in the system.\n",
                 id.chars());
        r->rel_ref(kFn);
        return;
    }
    // A recurring reservation gets one entry per request. Ids for occurrences 3, 5 and 3 again
    // give a single entry with {3, 5}; an id for the whole reservation turns it into WHOLE, and
    // later occurrence ids leave it so. The entry already owns a reference, so this lookup's is
    // dropped.
    for (Entry& e : removal) {
        if (e.reservation != r)
            continue;
        if (n == -1)
            e.kind = Entry::WHOLE;
        else if (e.kind == Entry::OCCURRENCES && !listed(e.occurrences, n))
            e.occurrences.push_back(n);
        r->rel_ref(kFn);
        return;
    }
    if (n != -1 && listed(r->canceledOccurrences, n)) {
        dprintfx(0, D_RESERVATION_HI, "RES: RemoveReservationCmd: Reservation %s has been removed.\n", id.chars());
        r->rel_ref(kFn);
        return;
    }
    if (n == -1)
        removal.push_back({r, Entry::WHOLE, {}});
    else
        removal.push_back({r, Entry::OCCURRENCES, {n}});
}

bool RemoveReservationInboundTransaction::permitted(const string& owner, const string& id)
{
    // Administrators may remove any reservation, others only those whose owner matches their name
    // exactly.
    if (isKWadmin || strcmp(requestor.chars(), owner.chars()) == 0)
        return true;
    dprintfx(D_ALWAYS, 0, "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
             requestor.chars(), id.chars());
    return false;
}

void RemoveReservationInboundTransaction::cancel(Entry& e, int begin, int end)
{
    cm& d = *cm::thecm;
    cmReservation* r = e.reservation;
    // Every way out of cancel goes through this, and clearing the pointer keeps the destructor
    // from dropping the same reference twice.
    auto done = [&] {
        r->rel_ref(kFn);
        e.reservation = nullptr;
    };
    if (r->reservationStatus == RESERVATION_CANCEL || r->reservationStatus == RESERVATION_COMPLETE) {
        dprintfx(D_ALWAYS, 0,
                 "RES: RemoveReservationCmd: Reservation %s is in the %s state. Remove request is ignored.\n",
                 r->id.chars(), reservation_state(r->reservationStatus));
        return done();
    }
    if (!permitted(r->owner, r->id))
        return done();
    if (!r->isRecurring()) {
        take_off_queues(r);
        r->setReservationStatus(RESERVATION_CANCEL);
        r->incrementReservationUpdateCount();
        cancel_trace(r);
        d.reservationRemoveQueue.enqueue(r);
        sendReservationRemoveOrder(r);
        return done();
    }
    // The right is the requester's: only now do the named occurrences join
    // the reservation's canceled and pending lists.
    if (e.kind == Entry::WHOLE) {
        // Empties the list so that cancelRecurring, given no time window, takes the branch for the
        // whole reservation. An AS_FOUND entry leaves the list as it was.
        r->setHistoryPendingOccurrences({}, kFn);
    } else if (e.kind == Entry::OCCURRENCES) {
        std::vector<int> pending = r->historyPendingOccurrences;
        for (int n : e.occurrences) {
            // Skips numbers already canceled or pending, so neither list gets duplicates.
            if (listed(r->canceledOccurrences, n) || listed(pending, n))
                continue;
            pending.push_back(n);
            r->canceledOccurrences.insert(n);
        }
        r->setHistoryPendingOccurrences(pending, kFn);
    }
    cancelRecurring(r, begin, end);
    done();
}

// Works out which occurrences to cancel, then takes one of three ways: the whole reservation, the
// current occurrence with perhaps later ones, or later ones only. A begin or end of 0 or less
// skips its block.
void RemoveReservationInboundTransaction::cancelRecurring(cmReservation* r, int begin, int end)
{
    cm& d = *cm::thecm;
    cmReservation* o = dynamic_cast<cmReservation*>(r->firstOccurrence);
    if (o == nullptr) {
        // A registered recurring reservation always has its live
        // occurrence; one without it is left alone rather than the daemon
        // stopped on a user's request.
        dprintfx(D_ALWAYS, 0, "RES: RemoveReservationCmd: Reservation %s no first occurrence.\n", r->id.chars());
        return;
    }
    const int c = o->occurrenceID;
    // The cast makes the addition run in long rather than int.
    const long currentEnd = static_cast<long>(o->start) + o->duration;
    int first = -1;
    if (begin > 0) {
        first = r->recurringSchedule.getFirstIncludeInterruptID(begin, r->expiration, r->duration);
        if (first == -1)
            return;
        // The schedule's number is corrected by the current occurrence's own times. With c = 4 and
        // currentEnd = 1600, a begin of 1500 gives 4 whether the schedule said 4 or 5, while a
        // begin of 1600 gives 5.
        if (first == c)
            first = begin < currentEnd ? c : c + 1;
        else if (first == c + 1 && begin < currentEnd)
            first = c;
    }
    if (end > 0) {
        int last = r->recurringSchedule.getLastInterruptID(end, r->expiration, r->setupLead);
        if (last == -1)
            return;
        // The same correction at the other edge, where setup time counts as part of the
        // occurrence. With c = 4 and setupTime = 900, an end of 901 gives 4, but 900 gives 3, and
        // the loop below then adds nothing.
        if (last == c)
            last = end > o->setupTime ? c : c - 1;
        else if (last == c - 1 && end > o->setupTime)
            last = c;
        std::vector<int> pending = r->historyPendingOccurrences;
        // Starts no earlier than the current occurrence, also when first is still -1. With c = 4,
        // last = 6 and 5 already canceled, 4 and 6 are added.
        for (int n = std::max(first, c); n <= last; n++) {
            if (listed(r->canceledOccurrences, n))
                continue;
            pending.push_back(n);
            r->canceledOccurrences.insert(n);
        }
        r->setHistoryPendingOccurrences(pending, kFn);
    }
    const std::vector<int>& pending = r->historyPendingOccurrences;
    // A time window that leaves nothing pending must stop here, or the empty list would be read
    // below as a request to cancel the whole reservation.
    if ((begin > 0 || end > 0) && pending.empty()) {
        dprintfx(0, D_RESERVATION_HI,
                 "RES: RemoveReservationCmd: Reservation %s's requested occurrence has been cancelled\n",
                 o->id.chars());
        return;
    }
    // The whole reservation goes: the current occurrence is cancelled and ordered away first, then
    // the recurring reservation itself. Only the occurrence is taken off the queues.
    if (pending.empty()) {
        take_off_queues(o);
        cancel_trace(o);
        o->setHistoryPendingOccurrences({c}, kFn);
        o->setReservationStatus(RESERVATION_CANCEL);
        r->setReservationStatus(RESERVATION_CANCEL);
        d.reservationRemoveQueue.enqueue(o);
        sendReservationRemoveOrder(o);
        r->incrementReservationUpdateCount();
        cancel_trace(r);
        d.reservationRemoveQueue.enqueue(r);
        sendReservationRemoveOrder(r);
        return;
    }
    if (listed(pending, c)) {
        // The occurrence has its own owner field, so the right is checked again, before anything
        // is dequeued.
        if (!permitted(o->owner, o->id))
            return;
        take_off_queues(o);
        // Only the occurrence is cancelled: the reservation goes on, so it
        // keeps its place in the counts and its machines (a pass through
        // CANCEL would give both up).
        o->setHistoryPendingOccurrences({c}, kFn);
        o->setReservationStatus(RESERVATION_CANCEL);
        // Each order after the remove queue stamped the actual end it
        // carries.
        d.reservationRemoveQueue.enqueue(o);
        sendReservationRemoveOrder(o);
        processRecurringReservation(o->id, false);
        // The current occurrence has had its own order. With pending {4} and c = 4 nothing more is
        // sent, but with {4, 6} the recurring reservation needs an order too, for the later one.
        if (r->historyPendingOccurrences.size() > 1) {
            r->incrementReservationUpdateCount();
            cancel_trace(r);
            d.reservationRemoveQueue.enqueue(r);
            sendReservationRemoveOrder(r);
        }
        return;
    }
    // Later occurrences only: the reservation stays as it is (see above).
    r->incrementReservationUpdateCount();
    cancel_trace(r);
    // The current occurrence is not pending here, for example c = 4 with {6}, so it keeps its
    // queue places and only the recurring reservation is enqueued.
    d.reservationRemoveQueue.enqueue(r);
    sendReservationRemoveOrder(r);
}
