// The reservation pass of the dispatching cycle: each active reservation's
// waiting bound steps are placed inside it, then its SHARED and
// REMOVE_ON_IDLE modes are applied. Also the walks over the bound-step
// queues that the cycle's set-up makes, and the reservation refusals of
// the placement walk. Runs under "serverpath" and "Update Queues".
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "cm/cm.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/recurring_schedule.h"
#include "records/machine/virtual_spaces.h"
#include "records/machine/kw_cluster.h"
#include "reservations/cm_reservation.h"
#include "reservations/reservation_queues.h"
#include "reservations/reservation_registry.h"
#include "scheduler/hard.h"

namespace {

// Pairs an active reservation with the one whose queues hold its bound steps. For a recurring
// reservation these are the occurrence and its base entry; otherwise both pointers name the same
// object. Each pointer carries its own reference, so the release loop can drop both without
// telling the cases apart.
struct ActiveEntry {
    cmReservation* active;
    cmReservation* holder;
};

// The linear search keeps the list free of duplicates: {3, 7} stays as it is for n = 7 and gains 9
// for n = 9.
void add_once(SimpleVector<int>& list, int n)
{
    for (int i = 0; i < list.size(); i++)
        if (list[i] == n)
            return;
    list.insert(n);
}

}  // namespace

// Calls visit once per active reservation, in index order. There is no early exit, so a visitor
// that wants to stop must remember that itself and return at once on the remaining calls.
void Hard::forEachActiveBoundQueue(const char* fn,
                                   const std::function<void(cmReservation* active, cmReservation* holder)>& visit)
{
    cm* d = cm::thecm;
    if (d == nullptr || d->active_reservation_path.count() == 0)
        return;
    // Collected under the index's read lock and visited after it: what a
    // visit does may take that lock again (the overlap lookup) or change
    // the index; Update Queues keeps the other writers out meanwhile.
    std::vector<ActiveEntry> entries;
    BTreeManager<cmReservation, cmReservation>& active = d->active_reservation_path;
    BTreeManager<cmReservation, cmReservation>::Path p(0, 5);
    traced_read_lock(active.lock, fn, "active_reservation_path.lock");
    for (cmReservation* r = static_cast<cmReservation*>(active.path.locate_first(p)); r;
         r = static_cast<cmReservation*>(active.path.locate_next(p))) {
        cmReservation* holder = r;
        if (r->isRecurring()) {
            // The global index is keyed by the id without its occurrence part. An occurrence whose
            // base entry is not found is skipped before any reference is taken, so there is
            // nothing to undo.
            string key(cut_occurrence_id(r->id));
            BTreeManager<cmReservation, string>::Path q(0, 5);
            holder = d->global_reservation_path.find(q, &key);
            if (holder == nullptr)
                continue;
        } else {
            // Matches the reference that the recurring branch gets from find(), since the holder
            // is released below in both cases.
            holder->get_ref(fn);
        }
        r->get_ref(fn);
        entries.push_back({r, holder});
    }
    traced_release(active.lock, fn, "active_reservation_path.lock");
    for (const ActiveEntry& e : entries)
        visit(e.active, e.holder);
    // Released only after the last visit, so an entry stays valid even if an earlier visit took it
    // out of the index. A visitor that keeps a pointer beyond the walk must take its own
    // reference.
    for (const ActiveEntry& e : entries) {
        e.holder->rel_ref(fn);
        e.active->rel_ref(fn);
    }
}

// Returns true when this pass removed or shared at least one reservation; placing steps alone does
// not make it true.
bool Hard::do_dispatching_reservation(long& deadline)
{
    static const char* const fn = "bool Hard::do_dispatching_reservation(long&)";
    dprintfx(0, D_PERF_HI, "do_dispatching_reservation: Entered\n");
    bool freed = false;
    bool timeUp = false;
    std::vector<cmReservation*> removal;
    forEachActiveBoundQueue(fn, [&](cmReservation* r, cmReservation* holder) {
        // Once time has run out the flag stays set, so later reservations get neither dispatching
        // nor mode handling in this pass. Removals already collected are still carried out after
        // the walk.
        if (timeUp || do_dispatching_time_is_up(deadline, "reservation steps")) {
            timeUp = true;
            return;
        }
        // The steps come from the holder's queue but are placed inside the active occurrence r.
        // The queue count is read again below because dispatching may have changed it.
        if (holder->reswaitpath.count() > 0) {
            dprintfx(D_NEGOTIATE, D_RESERVATION_HI, "RES: Calling do_dispatching for reservation %s with %d steps\n",
                     holder->id.chars(), holder->reswaitpath.count());
            do_dispatching(holder->reswaitpath, deadline, r);
        }
        // Idle means that no bound step is waiting or running. The modes are read from the
        // occurrence, the step counts from the holder.
        if ((r->mode & Reservation::REMOVE_ON_IDLE) && holder->reswaitpath.count() == 0 &&
            holder->resrunningstepspath.count() == 0) {
            dprintfx(D_ALWAYS, 0, "RES: Reservation %s with REMOVE_ON_IDLE mode set is now idle and will be removed.\n",
                     holder->id.chars());
            // Keeps r alive past the walk, which drops its own references before the removal loop
            // runs. The loop's last statement releases this one.
            r->get_ref(fn);
            removal.push_back(r);
            // The holder is reachable only during the visit, so its list is updated here; the
            // occurrence's own list follows in the removal loop. An occurrenceID of -1 is not
            // recorded.
            if (r->isRecurring() && r->occurrenceID != -1)
                add_once(holder->canceledOccurrences, r->occurrenceID);
            freed = true;
            // Removal wins over sharing: an idle reservation with both modes set never reaches the
            // SHARED test.
            return;
        }
        // Running steps do not prevent sharing, only waiting ones do. The status test makes the
        // change happen once, because the reservation is RESERVATION_ACTIVE_SHARED afterwards and
        // fails the test in the next cycle.
        if ((r->mode & Reservation::SHARED) && r->reservationStatus == RESERVATION_ACTIVE &&
            holder->reswaitpath.count() == 0) {
            dprintfx(D_ALWAYS, 0,
                     "RES: Reservation %s with SHARED mode set has no more schedulable steps and will be shared.\n",
                     holder->id.chars());
            r->setReservationStatus(RESERVATION_ACTIVE_SHARED);
            r->incrementReservationUpdateCount();
            sendReservationData(r);
            freed = true;
        }
    });
    // The removals after the walk, the index's lock no longer held: its
    // dequeue takes that lock for writing.
    cm* d = cm::thecm;
    // The manager needs no null test here, since entries are collected only when the walk found
    // one.
    for (cmReservation* r : removal) {
        d->reservationEndQueue.dequeue(r);
        d->active_reservation_path.dequeue(r);
        dprintfx(D_QUEUE, D_RESERVATION_HI,
                 "RES: REMOVE_ON_IDLE: Reservation %s has been removed from the reservationendqueue and "
                 "active_reservation_path.\n",
                 r->id.chars());
        if (r->isRecurring() && r->occurrenceID != -1) {
            r->setHistoryPendingOccurrences({r->occurrenceID}, fn);
            add_once(r->canceledOccurrences, r->occurrenceID);
        }
        // Status and update count change before the reservation enters the remove queue and before
        // the remove order goes out.
        r->setReservationStatus(RESERVATION_CANCEL);
        r->incrementReservationUpdateCount();
        dprintfx(0, D_RESERVATION_HI, "RES: REMOVE_ON_IDLE: the state of Reservation %s has been changed to CANCEL.\n",
                 r->id.chars());
        d->reservationStartQueue.dequeue(r);
        d->reservationEndQueue.dequeue(r);
        d->reservationRemoveQueue.enqueue(r);
        // Its job queue daemon forgets it too, as after a remove request;
        // else it would keep showing a reservation no longer held. Sent
        // once the remove queue stamped its actual end, which it carries.
        sendReservationRemoveOrder(r);
        if (r->isRecurring())
            processRecurringReservation(string(r->id), false);
        // r may be destroyed here, so the recurring processing, which reads its id, has to come
        // first.
        r->rel_ref(fn);
    }
    dprintfx(0, D_PERF_HI, "do_dispatching_reservation: Exiting(%d)\n", __LINE__);
    return freed;
}

namespace {

// The reservation refusal lines of each placement strategy, written out
// whole so that every strategy's line reads as its own.
struct ReservationRefusalTexts {
    const char* where;
    // Takes the step id and then the reason, while reasonLine takes the reason alone. Neither ends
    // in a newline because the reason texts bring their own.
    const char* stepLine;    // "RES(<where>): Step %s: %s"
    const char* reasonLine;  // "RES(<where>): %s"
};

const ReservationRefusalTexts kRefusalTexts[] = {
    {"schedule_by_nodes", "RES(schedule_by_nodes): Step %s: %s", "RES(schedule_by_nodes): %s"},
    {"schedule_by_task_geometry", "RES(schedule_by_task_geometry): Step %s: %s", "RES(schedule_by_task_geometry): %s"},
    {"schedule_by_packing", "RES(schedule_by_packing): Step %s: %s", "RES(schedule_by_packing): %s"},
    {"schedule_by_blocking", "RES(schedule_by_blocking): Step %s: %s", "RES(schedule_by_blocking): %s"},
    {"schedule_by_hostlist", "RES(schedule_by_hostlist): Step %s: %s", "RES(schedule_by_hostlist): %s"},
};

// Returns null for a strategy without a row; callers then build the line from a generic format, so
// a new strategy works before it is added to the table.
const ReservationRefusalTexts* refusalTexts(const char* where)
{
    for (const ReservationRefusalTexts& t : kRefusalTexts)
        if (strcmp(t.where, where) == 0)
            return &t;
    return nullptr;
}

} // namespace

// Tests overlap first, whatever the step's binding, then firm binding if res is given. Packing and
// host list placement pass a null res and make the binding test themselves. On refusal the reason
// is added to reasons.
bool Hard::reservationRefusesMachine(cmStep* s, cmMachine* m, cmReservation* res, const char* where)
{
    string id;
    if (m->overlappingReservation(id)) {
        string why;
        why.sprintf("This step cannot run on machine %s because it would overlap with reservation %s\n",
                    m->name.chars(), id.chars());
        if (const ReservationRefusalTexts* t = refusalTexts(where))
            dprintfx(D_NEGOTIATE, D_RESERVATION_HI, t->stepLine, s->id().chars(), why.chars());
        else
            dprintfx(D_NEGOTIATE, D_RESERVATION_HI, "RES(%s): Step %s: %s", where, s->id().chars(), why.chars());
        add_reason(reasons, why);
        return true;
    }
    // A reservation holding a machine-line partition lends its machines
    // through the partition.
    return res != nullptr && res->reservationQxPartition == nullptr && firmBindingRefusesMachine(s, m, res, where);
}

// Refuses only a firmly bound step on a machine outside the reservation's bitmap: with machines 3
// and 4 in it, machine 5 is refused for a firm binding and passes for a soft one. hostListEntry
// changes the wording, not the outcome.
bool Hard::firmBindingRefusesMachine(cmStep* s, cmMachine* m, cmReservation* res, const char* where,
                                     bool hostListEntry)
{
    if (res == nullptr || !(s->reservation_binding_method & Reservation::FIRM_BINDING) ||
        res->reservation_bitmap.test(m->machine_number))
        return false;
    string why;
    why.sprintf("Machine %s is not in reservation %s.\n", m->name.chars(), res->id.chars());
    if (hostListEntry)
        dprintfx(D_NEGOTIATE, D_RESERVATION_HI, "RES(schedule_by_hostlist): Machine %s is not in reservation %s.\n",
                 m->name.chars(), res->id.chars());
    else if (const ReservationRefusalTexts* t = refusalTexts(where))
        dprintfx(D_NEGOTIATE, D_RESERVATION_HI, t->reasonLine, why.chars());
    else
        dprintfx(D_NEGOTIATE, D_RESERVATION_HI, "RES(%s): %s", where, why.chars());
    // Replaces the text after it was logged, so the step's reason mentions the host list and uses
    // the reservation id the step carries.
    if (hostListEntry)
        why.sprintf("Machine %s in hostlist is not in reservation %s.\n", m->name.chars(), s->reservation_id.chars());
    add_reason(reasons, why);
    return true;
}

// The result owns the reference from getCurrentReservation, so a pointer obtained with get() must
// not outlive it. It is empty for whatfor 1 and for an unbound step.
Hard::HeldReservation Hard::placementReservation(cmStep* s, int whatfor)
{
    cmReservation* r = whatfor != 1 && !s->reservation_id.empty() ? s->getCurrentReservation() : nullptr;
    return HeldReservation(
        r, [](cmReservation* held) { held->rel_ref("Hard::HeldReservation Hard::placementReservation(cmStep*, int)"); });
}

// Enters into the virtual space table the stretch of time that matters for the step's reservation
// conflicts, chosen by how the step is bound.
void Hard::calculateInterfereTime(cmStep* s, int mode)
{
    static const char* const fn = "void Hard::calculateInterfereTime(cmStep*, int)";
    cm* d = cm::thecm;
    if (mode == 1 || d == nullptr || d->global_reservation_path.count() == 0)
        return;
    VirtualSpaceTable& vs = virtual_spaces();
    const long begin = vs.startTime(vs.currentFirst);
    // Sums are formed in long long and capped at INT_MAX: 2147483000 + 1000 becomes 2147483647.
    const auto clamp = [](long long t) { return static_cast<long>(std::min<long long>(t, INT_MAX)); };
    cmReservation* r = s->reservation_id.empty() ? nullptr : s->getCurrentReservation();
    // Also taken when the step names a reservation but no current one is found. With begin 1000
    // and 600 seconds remaining, the range is 1000 to 1600.
    if (r == nullptr) {
        insert_reservation_virtual_space(begin, clamp(static_cast<long long>(begin) + s->expectedWallClockRemaining()),
                                         nullptr, -1, 0);
    } else {
        int occurrence = -1;
        cut_occurrence_id(s->reservation_id, occurrence);
        // The id is copied and the end computed before the reference is dropped, as r is not used
        // after that.
        string id(r->id);
        const long long end = static_cast<long long>(r->start) + r->duration;
        r->rel_ref(fn);
        if (s->reservation_binding_method == Reservation::SOFT_BINDING) {
            dprintfx(0, D_RESERVATION_HI, "%s: step %s soft bind to %s\n", fn, s->id().chars(), id.chars());
            const long long hard = s->hardWallClockLimit();
            // A negative hard limit leaves the range open up to INT_MAX.
            const long long limit = hard < 0 ? INT_MAX : static_cast<long long>(begin) + hard;
            insert_reservation_virtual_space(begin, clamp(limit), &id, occurrence, 0);
        } else if (s->reservation_binding_method == Reservation::FIRM_BINDING) {
            // Only the time after the reservation's end counts. With begin 1000, a longest limit
            // of 5000 and an end of 3000, the range is 3000 to 6000; an end of 6000 or later
            // inserts nothing.
            const long long limit = static_cast<long long>(begin) + d->longest_wall_clock_limit;
            if (end >= 1 && limit >= 1 && end < limit)
                insert_reservation_virtual_space(clamp(end), clamp(limit), &id, occurrence, 0);
        } else {
            // Any other binding value gets an empty range, starting and ending at begin.
            insert_reservation_virtual_space(begin, begin, nullptr, -1, 0);
        }
    }
}
