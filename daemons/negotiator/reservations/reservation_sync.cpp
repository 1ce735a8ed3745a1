// The restart exchange of reservations with one job queue daemon: its
// list is read, merged into the registry and answered with the
// negotiator's copies that the daemon must store or replace.
#include "reservations/reservation_sync.h"

#include <algorithm>
#include <cstring>

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/objects/kw_type.h"
#include "foundation/wire/kw_stream.h"
#include "records/job/reservation.h"
#include "records/machine/machine.h"
#include "records/machine/qx_partition.h"
#include "model/cm_machine.h"
#include "reservations/alt_resources.h"
#include "reservations/cm_reservation.h"
#include "reservations/reservation_queues.h"
#include "reservations/reservation_registry.h"
#include "scheduler/reservation_allocation.h"

namespace {

const char* const kSyncFn = "int syncReservations(KwStream&, string&)";
const char* const kMergeFn =
    "void process_reservations(std::vector<Reservation*, std::allocator<Reservation*> >&, string&)";
const char* const kRegistryLock = "global_reservation_path.lock";

bool ended(const Reservation* r)
{
    return r->reservationStatus == RESERVATION_CANCEL || r->reservationStatus == RESERVATION_COMPLETE;
}

bool same_id(const string& a, const string& b) { return strcmp(a.chars(), b.chars()) == 0; }

// A template because it is used both on the received records and on the list of conflict losers.
template <class R>
bool id_among(const string& id, const std::vector<R*>& list)
{
    for (const R* r : list)
        if (same_id(id, r->id))
            return true;
    return false;
}

// Whether a new reservation may still be registered (its end, or its
// expiration, lies ahead).
bool still_current(Reservation* n, long now)
{
    if (!n->isRecurring()) {
        // The end itself is already too late: start 1000 with duration 600 ends at 1600, so the
        // reservation is current at 1599 and not at 1600. Widening start first makes the addition
        // in long.
        const long end = static_cast<long>(n->start) + n->duration;
        dprintfx(0, D_RESERVATION_HI, "RES_SYNC: New reservation %s has start time %d, end time %d.\n", n->id.chars(),
                 n->start, static_cast<int>(end));
        return !ended(n) && now < end;
    }
    if (n->firstOccurrence == nullptr) {
        // Neither the copy's live occurrence nor the conflict rules can
        // be had without it.
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Recurring reservation %s has no current occurrence; it is not registered.\n",
                 n->id.chars());
        return false;
    }
    // Without an expiration (-1) only the status counts; otherwise the expiration must lie
    // strictly after now.
    return !ended(n) && (n->expiration == -1 || n->expiration > now);
}

void release_all(std::vector<cmReservation*>& list, const char* fn)
{
    for (cmReservation* r : list)
        r->rel_ref(fn);
    list.clear();
}

// The copy's alternates, one by one from the received record, when its
// start times come with as many machine lists or partitions.
void copy_alternates(Reservation* n, cmReservation* c)
{
    // The partitions the copy holds are released before the lists are cleared, as the pointers are
    // gone afterwards. Entries may be null.
    for (QxPartition* p : c->alternatePartitions)
        if (p != nullptr)
            p->rel_ref(kMergeFn);
    c->alternateTimes.clear();
    c->alternateMachines.clear();
    c->alternatePartitions.clear();
    const size_t count = n->alternateTimes.size();
    for (size_t k = 0; k < count; k++) {
        // Machine lists are preferred when both counts fit. With 3 times, 3 machine lists are
        // used; 0 machine lists and 3 partitions use the partitions; 2 and 1 add nothing, and the
        // copy ends up with no alternates.
        if (n->alternateMachines.size() == count)
            c->addAlternate(n->alternateTimes[k], n->alternateMachines[k]);
        else if (n->alternatePartitions.size() == count)
            c->addAlternate(n->alternateTimes[k], n->alternatePartitions[k]);
    }
}

// The live occurrence of a received recurring reservation, as the copy's
// first occurrence, with the machines it names.
void copy_first_occurrence(Reservation* n, cmReservation* c)
{
    // A separate object is built because the received occurrence is a plain Reservation, while
    // create_first_occurrence insists on a cmReservation.
    cmReservation* o = new cmReservation();
    o->setData(n->firstOccurrence);
    o->isOccurrence = 1;
    o->setOccurrenceID(n->firstOccurrence->occurrenceID);
    Vector<string> names(0, 5);
    for (int i = 0; i < n->firstOccurrence->reserved_nodes.size(); i++)
        names.insert(n->firstOccurrence->reserved_nodes[i]);
    // The names brought by setData are dropped first, since addMachines enters them again from the
    // list.
    o->reserved_nodes.clear();
    o->addMachines(names);
    c->setFirstOccurrence(o);
}

// One plan record per alternate start whose set-up still lies ahead.
void plan_alternates(cm& d, cmReservation* c, long now)
{
    const size_t times = c->alternateTimes.size();
    // The reservation's own partition decides which alternate list is read. A time without an
    // entry at its index in that list is passed over.
    const bool byPartition = c->reservationQxPartition != nullptr;
    for (size_t k = 0; k < times; k++) {
        const long t = c->alternateTimes[k];
        if (byPartition ? k >= c->alternatePartitions.size() : k >= c->alternateMachines.size())
            continue;
        // Set-up begins setupLead before the start. With t 5000 and a lead of 300, a plan record
        // is made at 4699 but no longer at 4700.
        if (now >= t - c->setupLead)
            continue;
        ReservationAllocation* a = alternate_record(c, t, byPartition ? nullptr : &c->alternateMachines[k]);
        d.resource_allocation_list.insert(a);
    }
}

// Compares objects, not ids: a different reservation registered under the same id counts as a
// failure. The reference from the lookup can go back first because only the pointer is compared.
bool registered(cm& d, cmReservation* c)
{
    string id(c->id);
    cmReservation* found = d.global_reservation_path.find_r(&id);
    if (found != nullptr)
        found->rel_ref(kMergeFn);
    return found == c;
}

// A received reservation refused: the daemon is told to drop it, and its
// owner is mailed when it lost a conflict.
void refuse(Reservation* n, bool conflictLost, long now)
{
    // Held for the whole refusal, so that the record is still there for the mail after the order
    // and the removal.
    n->get_ref(kMergeFn);
    n->incrementReservationUpdateCount();
    n->setActualReservationEndTime(now);
    sendReservationRemoveOrder(n);
    removeReservationFromQueue(n);
    if (conflictLost) {
        // The mail is written with the reservation's lock held; the order and the removal above
        // run without it.
        n->reservationLock.pr();
        cmReservation::mailRemoval(*n);
        n->reservationLock.v();
    }
    n->rel_ref(kMergeFn);
}

// A received reservation accepted: registered as the negotiator's copy,
// which goes back to the daemon.
void accept(cm& d, Reservation* n, long now, std::vector<Reservation*>& send)
{
    cmReservation* c = new cmReservation(*n);
    // This function's own reference; it keeps the copy usable below even if registering it fails.
    c->get_ref(kMergeFn);
    copy_alternates(n, c);
    if (c->isRecurring()) {
        // The occurrence must be in place before enqueue_reservation runs, which then keeps it
        // unless its number is canceled. The plan records read the alternates, so those were
        // copied earlier.
        copy_first_occurrence(n, c);
        plan_alternates(d, c, now);
    }
    c->initializeCM(nullptr, nullptr);
    Vector<string> names(0, 5);
    for (int i = 0; i < n->reserved_nodes.size(); i++)
        names.insert(n->reserved_nodes[i]);
    c->reserved_nodes.clear();
    c->addMachines(names);
    enqueue_reservation(c, true);
    // The registry is asked because the result of enqueue_reservation is false both on failure and
    // when the mode simply did not change.
    if (registered(d, c)) {
        // A second reference for the send list, given back by syncReservations once the record has
        // been routed.
        c->get_ref(kMergeFn);
        c->incrementReservationUpdateCount();
        send.push_back(c);
    } else {
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Reservation %s received from schedd could not be registered.\n",
                 c->id.chars());
        // The machines added above are taken off again before the last reference of this call goes
        // back.
        c->removeAllMachines();
    }
    if (dprintf_flag_is_set(0, D_RESERVATION_HI)) {
        string text;
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Adding reservation:\n%s", c->to_string(text).chars());
    }
    c->rel_ref(kMergeFn);
}

// An existing reservation that lost to an accepted one: cancelled, on
// the remove queue, its daemon told and its owner mailed.
void cancel_loser(cm& d, cmReservation* x)
{
    // Takes an object off the three time queues and the active index without looking at its state
    // first.
    auto off = [&](cmReservation* r) {
        d.reservationSetupQueue.dequeue(r);
        d.reservationStartQueue.dequeue(r);
        d.reservationEndQueue.dequeue(r);
        d.active_reservation_path.dequeue(r);
    };
    if (x->isRecurring()) {
        // For a recurring reservation it is the occurrence that sits on the queues, so it is moved
        // to the remove queue as well as the parent.
        cmReservation* o = dynamic_cast<cmReservation*>(x->firstOccurrence);
        if (o == nullptr) {
            // The id is copied because x may not survive the release, and the message still needs
            // it.
            string id(x->id);
            x->rel_ref(kMergeFn);
            KWEXCEPT("Reservation %s no first occurrence.", id.chars());
        }
        off(o);
        d.reservationRemoveQueue.enqueue(o);
    }
    off(x);
    // The remove queue holds a reference of its own on what it carries.
    if (d.reservationRemoveQueue.dequeue(x))
        x->rel_ref("ReservationRemoveQueue");
    // Status and count change before the remove queue and the daemon get the reservation, so both
    // are given the cancelled state.
    x->setReservationStatus(RESERVATION_CANCEL);
    x->incrementReservationUpdateCount();
    d.reservationRemoveQueue.enqueue(x);
    sendReservationRemoveOrder(x);
    x->reservationLock.pr();
    x->reservationRemoveMail();
    x->reservationLock.v();
    // Gives back the reference that came with the entry from recover_reservation.
    x->rel_ref(kMergeFn);
}

}  // namespace

// Works in three passes under Update Queues: each received record is matched, refused or accepted;
// then registered reservations of this host that the daemon did not report join the send list;
// then the conflict losers are cancelled. Losers are held back until the end so that the walks
// still find them registered.
void process_reservations(std::vector<Reservation*>& received, string& host)
{
    cm& d = *cm::thecm;
    const long now = Timer::now();
    std::vector<Reservation*> send;
    std::vector<cmReservation*> conflicts;
    BTreeManager<cmReservation, string>& registry = d.global_reservation_path;

    queues_lock(kMergeFn);
    for (Reservation* n : received) {
        // A daemon speaks only for its own reservations: another host's
        // is neither merged nor answered, and no remove order goes out.
        if (!Machine::namesHost(n->scheddHost.chars(), host.chars())) {
            dprintfx(D_ALWAYS, 0, "RES_SYNC: Reservation %s names schedd %s but came from %s; it is skipped.\n",
                     n->id.chars(), n->scheddHost.chars(), host.chars());
            continue;
        }
        string id(n->id);
        // The reference from the lookup moves to the send list or is released. Only an older
        // daemon copy is answered: count 4 against 5 sends the registered one, 5 against 5 sends
        // nothing.
        if (cmReservation* e = registry.find_r(&id)) {
            if (n->reservationUpdateCount < e->reservationUpdateCount)
                send.push_back(e);
            else
                e->rel_ref(kMergeFn);
            continue;
        }
        bool current = still_current(n, now);
        bool conflictLost = false;
        std::vector<cmReservation*> removals;
        // Held for the conflict walk alone and released before refuse or accept, which go to the
        // registry themselves.
        traced_read_lock(registry.lock, kMergeFn, kRegistryLock);
        if (current) {
            BTreeManager<cmReservation, string>::Path walk(0, 5);
            for (cmReservation* x = static_cast<cmReservation*>(registry.path.locate_first(walk));
                 x != nullptr && current; x = static_cast<cmReservation*>(registry.path.locate_next(walk))) {
                // Passes over reservations that have already lost and those the daemon reported
                // itself. Accepted copies share an id with a received record, so received
                // reservations are never tested against each other.
                if (id_among(x->id, conflicts) || id_among(x->id, received))
                    continue;
                // The first lost conflict ends the walk. Candidates for removal found until then
                // stay in removals and are released after the refusal, so a refused reservation
                // cancels nobody.
                if (!recover_reservation(n, x, removals)) {
                    current = false;
                    conflictLost = true;
                }
            }
        }
        traced_release(registry.lock, kMergeFn, kRegistryLock);
        if (!current) {
            refuse(n, conflictLost, now);
            release_all(removals, kMergeFn);
            continue;
        }
        accept(d, n, now, send);
        // The references move along with the pointers, so removals is not released on this path.
        conflicts.insert(conflicts.end(), removals.begin(), removals.end());
    }

    traced_read_lock(registry.lock, kMergeFn, kRegistryLock);
    BTreeManager<cmReservation, string>::Path walk(0, 5);
    for (cmReservation* x = static_cast<cmReservation*>(registry.path.locate_first(walk)); x != nullptr;
         x = static_cast<cmReservation*>(registry.path.locate_next(walk))) {
        // Copies accepted above are skipped here by their id, which keeps them from being sent
        // twice.
        if (!Machine::namesHost(x->scheddHost.chars(), host.chars()) || id_among(x->id, received))
            continue;
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Updating Schedd on %s with reservation %s, which was not received from schedd.\n",
                 x->scheddHost.chars(), x->id.chars());
        x->get_ref(kMergeFn);
        send.push_back(x);
    }
    traced_release(registry.lock, kMergeFn, kRegistryLock);

    for (cmReservation* x : conflicts)
        cancel_loser(d, x);
    conflicts.clear();
    queues_unlock(kMergeFn);

    // The records read from the daemon are released before the send list, with its own references,
    // replaces them in the caller's vector.
    for (Reservation* n : received)
        n->rel_ref(kMergeFn);
    received = send;
}

// Reads until an integer marks the end, merges, and answers on the same stream in the same form.
// After the merge the list carries the records to send, so each exit from then on must release
// those instead of the received ones.
int syncReservations(KwStream& s, string& host)
{
    dprintfx(D_NEGOTIATE, D_RESERVATION_HI, "RES_SYNC: Receiving reservations from schedd on %s.\n", host.chars());
    std::vector<Reservation*> list;
    int received = 0;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) {
            dprintfx(D_ALWAYS, 0, "RES_SYNC: Error receiving reservations from schedd on %s.\n", host.chars());
            for (Reservation* r : list)
                r->rel_ref(kSyncFn);
            return 0;
        }
        // Saved now because the element may be freed before the kind is tested and logged.
        const int kind = e->sub_type();
        Reservation* r = kind == KWT_RESERVATION ? dynamic_cast<Reservation*>(e) : nullptr;
        if (r != nullptr) {
            r->get_ref(kSyncFn);
            dprintfx(0, D_RESERVATION_HI, "RES_SYNC: Received reservation %s from schedd.\n", r->id.chars());
            list.push_back(r);
            received++;
            continue;
        }
        // A record of another kind has no reference yet: one taken and
        // given back frees it.
        if (Context* c = dynamic_cast<Context*>(e)) {
            c->get_ref(kSyncFn);
            c->rel_ref(kSyncFn);
        } else {
            e->deallocate();
        }
        // Any integer ends the list; its value is not looked at.
        if (kind == KWT_INTEGER) {
            dprintfx(0, D_RESERVATION_HI, "RES_SYNC: Received end of reservations from schedd.\n");
            break;
        }
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Received unexpected data type (%d:%s) from schedd.\n", kind,
                 type_to_string(kind));
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Error receiving reservations from schedd on %s.\n", host.chars());
        for (Reservation* x : list)
            x->rel_ref(kSyncFn);
        return 0;
    }

    process_reservations(list, host);

    // The rest of the incoming record is skipped before the stream turns to encoding. A failure
    // here returns 0, but the merge has already taken effect.
    if (!s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Error receiving endofrecord from schedd on %s.\n", host.chars());
        for (Reservation* r : list)
            r->rel_ref(kSyncFn);
        return 0;
    }
    s.encode();
    int sent = 0;
    bool failed = false;
    // After a failed send the loop goes on merely to release the remaining references.
    for (Reservation* r : list) {
        if (!failed) {
            r->readLock(kSyncFn);
            dprintfx(0, D_RESERVATION_HI, "RES_SYNC: Sending reservation %s to schedd.\n", r->id.chars());
            sent++;
            Element* record = r;
            failed = !s.route(record);
            r->readUnlock(kSyncFn);
        }
        r->rel_ref(kSyncFn);
    }
    list.clear();
    if (failed) {
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Error sending reservations to schedd on %s.\n", host.chars());
        return 0;
    }
    Element* marker = Element::allocate_int(-1);
    dprintfx(0, D_RESERVATION_HI, "RES_SYNC: Sending end of reservations marker.\n");
    // The result is kept so that the marker can be freed before the error check returns.
    const int ok = marker->route(s);
    marker->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Error sending end of reservations marker to schedd on %s.\n", host.chars());
        return 0;
    }
    dprintfx(D_NEGOTIATE, D_RESERVATION_HI, "RES_SYNC: Received %d reservations from schedd on %s, sent %d.\n", received,
             host.chars(), sent);
    return 1;
}
