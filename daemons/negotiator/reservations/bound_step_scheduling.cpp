// Steps bound to reservations in the backfill plan: around a bound step's
// placement its reservation's machines are free for it and the
// reservation's own records from the bound occurrence on are out of the
// plan; a step waits for the occurrence it is bound to; a firmly bound
// step must end within its reservation unless RESERVATION_OVERRUN allows
// it; and the machines' reservation marks follow the reservation's state.
// Callers hold "Update Queues".
#include <algorithm>
#include <cstring>
#include <vector>

#include "cm/cm.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "hexaspan/cm_qx_machine.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/job/recurring_schedule.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/virtual_spaces.h"
#include "reservations/cm_reservation.h"
#include "reservations/make_reservation_inbound_transaction.h"
#include "scheduler/cluster_availability_v_space.h"
#include "scheduler/hard.h"
#include "scheduler/reservation_allocation.h"
#include "scheduler/resource_updating_cm_reservation_container.h"

namespace {

// Largest signed 32-bit value, used as the latest representable end time and as the limit of a
// step that has none.
const long long kForever = 2147483647LL;

// The sum is taken in long long and then clamped, so a late start cannot wrap. For example, start
// 2147483000 with duration 3600 gives 2147486600, which is returned as 2147483647.
long end_of(const Reservation* r)
{
    long long e = static_cast<long long>(r->start) + r->duration;
    return static_cast<long>(e > kForever ? kForever : e);
}

// The occurrence object that stands for a recurring reservation now, or
// the reservation itself; null for a recurring reservation without one.
cmReservation* live_object(cmReservation* res)
{
    // A plain reservation and an occurrence stand for themselves; only a series goes on to its
    // first occurrence. Callers must test the result for null.
    if (!res->isRecurring() || res->isOccurrence)
        return res;
    if (res->firstOccurrence == nullptr)
        return nullptr;
    cmReservation* o = dynamic_cast<cmReservation*>(res->firstOccurrence);
    // A first occurrence that exists but is not a cmReservation is treated as a broken state and
    // raised as an exception, unlike a missing one, which simply gives null.
    if (o == nullptr) {
        _kwexcept_File = "cm/Hard";
        _kwexcept_Line = __LINE__;
        _kwexcept_Exit = 1;
        kwexcept("Reservation %s no first occurrence.", res->id.chars());
    }
    return o;
}

// `from` is the caller's fallback: it comes back when the id carries no occurrence number. Callers
// pass -1 for "no particular occurrence".
int occurrence_of(const string& id, int from)
{
    int n = from;
    cut_occurrence_id(id, n);
    return n;
}

// The machine status update: a set hand-over flag is only cleared by a
// release; a claim of a machine another reservation holds sets the flag
// and names the new holder; otherwise the machine is held (1) or freed
// (0) for this reservation.
void update_machine(cmMachine* m, cmReservation* res, int status, const char* fn)
{
    m->writeLock(fn);
    // This test comes first so that the old holder's release cannot undo the new holder's claim.
    // Say A holds the machine and B claims it: the flag is set and the id becomes B. When A then
    // releases, only the flag goes; the id stays B and the occupancy stays 1.
    if (m->reservation_handed_over && status == 0) {
        m->reservation_handed_over = false;
    } else if (status == 1 && m->reservation_occupancy.getReal() >= 1 &&
               strcmp(m->reserving_reservation_id.chars(), res->id.chars()) != 0) {
        m->reservation_handed_over = true;
        m->reserving_reservation_id = res->id;
    } else {
        m->reserving_reservation_id = status == 1 ? res->id : string();
        m->reservation_occupancy.setReal(status);
    }
    m->writeUnlock(fn);
}

// The machine's hold as the cancelled reservation leaves it: a machine
// handed over to another reservation stays the other's (the flag is
// cleared), a machine held for the cancelled one is freed, a machine
// another reservation holds is left alone.
void cancel_machine(cmMachine* m, cmReservation* res, const char* fn)
{
    m->writeLock(fn);
    // Tested before the id, because after a hand-over the id already names the new holder.
    // Clearing just the flag leaves that holder's id and the occupancy in place.
    if (m->reservation_handed_over) {
        m->reservation_handed_over = false;
    } else if (m->reserving_reservation_id.empty() ||
               strcmp(m->reserving_reservation_id.chars(), res->id.chars()) == 0) {
        dprintfx(0, D_RESERVATION_HI, "Hard::cancel_reservation: Change machine:%s status to free.\n", m->name.chars());
        m->reservation_occupancy.setReal(0);
        m->reserving_reservation_id = string();
    }
    m->writeUnlock(fn);
}

// The plan's record of an occurrence: its recurring reservation's record
// for the occurrence's start (an alternate-resource record is kept from
// cycle to cycle until its occurrence takes its machines).
ReservationAllocation* occurrence_record(cmReservation* o)
{
    // Matching needs both the id, compared without its occurrence number, and the exact start. The
    // id alone would fit the records of every occurrence in the series.
    cm* d = cm::thecm;
    if (d == nullptr)
        return nullptr;
    string id(o->id);
    for (int i = 0; i < d->resource_allocation_list.size(); i++) {
        ReservationAllocation* a = dynamic_cast<ReservationAllocation*>(d->resource_allocation_list[i]);
        if (a != nullptr && a->reservation != nullptr && a->startTime == o->start &&
            reservation_id_compare(a->reservation, &id) == 0)
            return a;
    }
    return nullptr;
}

// The reserved partition taken out of the real layer of the machine line's
// model (status 1) or given back to it (status 0); nothing without the
// model.
void reserved_partition_status(QxPartition* p, int status, const char* fn)
{
    // The model is changed under its own write lock. Status 1 decreases the real resources and any
    // other value increases them, so callers must pass only 0 or 1.
    cmQxMachine* m = cm::thecm != nullptr ? cm::thecm->qxMachine() : nullptr;
    if (m == nullptr || p == nullptr)
        return;
    traced_write_lock(m->contextSemaphore(), fn, "qx_machine.lock");
    if (status == 1)
        m->decreaseRealResourcesByReservedPartition(p);
    else
        m->increaseRealResourcesByReservedPartition(p);
    traced_release(m->contextSemaphore(), fn, "qx_machine.lock");
}

}  // namespace

// With a reservation given, its plan entries are set aside whatever the step's binding. Without
// one, only a softly bound step has its own reservation looked up. In the remaining cases
// `removed` and `handed` are left untouched, so the caller must pass `handed` as null.
// reservation_post_schedule_step undoes the work using the same two arguments.
void Hard::reservation_prepare_schedule_step(cmStep* step, cmReservation* res, SimpleVector<ResourceAllocation*>& removed,
                                             cmReservation*& handed)
{
    dprintfx(0, D_PERF_DETAIL_HI, "reservation_prepare_schedule_step: Entered\n");
    if (res == nullptr) {
        if (step != nullptr && step->reservation_binding_method == Reservation::SOFT_BINDING) {
            if (cmReservation* r = step->getReservation()) {
                // An id without an occurrence number gives -1 here, which sets no cutoff, so the
                // records of the whole series are taken out.
                removeReservationVirtualSpace(r, occurrence_of(step->reservation_id, -1), removed, handed);
                r->rel_ref("void Hard::reservation_prepare_schedule_step(cmStep*, cmReservation*, ...)");
            }
        }
    } else {
        // Here the fallback is the reservation's own occurrence number, so an unnumbered or
        // missing step id means the occurrence passed in.
        const int n = occurrence_of(step != nullptr ? step->reservation_id : string(), res->occurrenceID);
        removeReservationVirtualSpace(res, n, removed, handed);
    }
    dprintfx(0, D_PERF_DETAIL_HI, "reservation_prepare_schedule_step: Exiting(%d)\n", 1);
}

void Hard::removeReservationVirtualSpace(cmReservation* res, int occurrence, SimpleVector<ResourceAllocation*>& removed,
                                         cmReservation*& handed)
{
    // Reset before any return, so an early exit leaves the later restore no reservation to put
    // back.
    handed = nullptr;
    if (res == nullptr)
        return;
    dprintfx(0, D_PERF_DETAIL_HI, "removeReservationVirtualSpace: Entered\n");
    VirtualSpaceTable& table = virtual_spaces();
    const int savedFirst = table.currentFirst, savedLast = table.currentLast;
    cmReservation* o = res->isOccurrence ? res : live_object(res);
    // Zero lets records of any start through; it is raised only for a recurring reservation with a
    // known occurrence number.
    long cutoff = 0;
    cmReservation* candidate = res;
    if (res->isRecurring()) {
        candidate = o;
        // The cutoff is the bound occurrence's start, taken from the live object if that is the
        // one, else computed from the schedule. With occurrence 3 live and the step bound to 5,
        // the cutoff is the time at index 5 and the candidate becomes null, so occurrence 3 keeps
        // its machines. With 5 live, it is itself the candidate.
        if (occurrence != -1) {
            const int cur = o ? o->occurrenceID : -1;
            cutoff = (o && cur == occurrence) ? o->start : res->recurringSchedule.timeAtIndex(occurrence);
            // The schedule has no time for that occurrence, so nothing is taken out. The table's
            // range has not been changed yet and needs no restoring.
            if (cutoff == -1) {
                dprintfx(0, D_PERF_DETAIL_HI, "removeReservationVirtualSpace: Exiting(%d)\n", 1);
                return;
            }
            if (occurrence > cur)
                candidate = nullptr;
        }
    }
    // In any other state `handed` stays null, and only the listed records are removed.
    if (candidate && (candidate->reservationStatus == RESERVATION_SETUP ||
                      candidate->reservationStatus == RESERVATION_ACTIVE))
        handed = candidate;
    if (cm* d = cm::thecm) {
        SimpleVector<ResourceAllocation*>& list = d->resource_allocation_list;
        // Walking from the end keeps the indexes still to be visited valid while removal shortens
        // the list. The check inside the loop covers a list that has shrunk by more than one
        // entry.
        for (int i = list.size() - 1; i >= 0; i--) {
            if (i >= list.size())
                continue;
            ReservationAllocation* a = dynamic_cast<ReservationAllocation*>(list[i]);
            // By the id without an occurrence number: the pass hands on an
            // occurrence, and its series' records name the series.
            if (a == nullptr || a->reservation == nullptr || reservation_id_compare(a->reservation, &res->id) != 0 ||
                a->startTime < cutoff)
                continue;
            removeReservationAllocation(a);
            // The record is not deleted but kept in `removed`, from where
            // reservation_post_schedule_step files it in the plan again.
            removed.insert(a);
        }
    }
    if (handed) {
        // The range stops at the last space before the reservation's end, so its machines are
        // given back only for the time it would have held them. The restore works out its end the
        // same way.
        table.setCurrentRange(table.currentFirst, ResourceUpdatingContainer::lastSpaceBefore(end_of(handed)));
        PreemptResourcesTracker::increaseRealResourcesWithLockingBy(handed);
        if (cm::thecm && cm::thecm->availabilityVSpace) {
            ClusterAvailabilityVSpace* space = cm::thecm->availabilityVSpace;
            int i = space->findCMReservationContainer(handed);
            // A missing container is only logged; the machines have already been given back, and
            // the restore adds a new container regardless.
            if (i >= 0) {
                space->removeResourceContainer(i);
                dprintfx(0, D_RESERVATION_HI, "BF PR: %s (s) removed from CAS.\n", handed->id.chars());
            } else {
                dprintfx(D_ALWAYS, 0, "ERROR: removeReservationVirtualSpace() did not find %s in CAS.\n",
                         handed->id.chars());
            }
        }
        // The flag is the registered reservation's (for a recurring one
        // not its occurrence's): the availability space reads it there.
        setIncludeFirstOccurrence(handed->id, false);
    }
    // The caller's range is put back, as the search for the step's placement depends on it.
    table.setCurrentRange(savedFirst, savedLast);
    dprintfx(0, D_PERF_DETAIL_HI, "removeReservationVirtualSpace: Exiting(%d)\n", 2);
}

// Reverses the preparation: the reservation takes its machines back, gets a new container in the
// availability space and has its first occurrence included again, then the records set aside
// return to the plan. Both arguments end up empty, so the same entries are not put back twice.
void Hard::reservation_post_schedule_step(SimpleVector<ResourceAllocation*>& removed, cmReservation*& handed)
{
    dprintfx(0, D_PERF_DETAIL_HI, "reservation_post_schedule_step: Entered\n");
    if (handed) {
        VirtualSpaceTable& table = virtual_spaces();
        table.setCurrentRange(table.currentFirst, ResourceUpdatingContainer::lastSpaceBefore(end_of(handed)));
        PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(handed);
        if (cm::thecm && cm::thecm->availabilityVSpace)
            cm::thecm->availabilityVSpace->addResourceContainer(ResourceUpdatingCMReservationContainer::holding(handed));
        setIncludeFirstOccurrence(handed->id, true);
        handed = nullptr;
    }
    addReservationVirtualSpace(removed, false);
    removed.clear();
    dprintfx(0, D_PERF_DETAIL_HI, "reservation_post_schedule_step: Exiting(%d)\n", 1);
}

// Tells whether a step may be dispatched now, given the occurrence named in its reservation id. No
// reservation, or one that does not recur, never holds a step back.
bool Hard::arrivedOccurrenceDispatchingTime(cmStep* step, cmReservation* res)
{
    if (res == nullptr)
        return true;
    dprintfx(0, D_PERF_DETAIL_HI, "arrivedOccurenceDispatchingTime: Entered\n");
    if (!res->isRecurring()) {
        dprintfx(0, D_PERF_DETAIL_HI, "arrivedOccurenceDispatchingTime: Exiting(%d)\n", 1);
        return true;
    }
    const int cur = res->occurrenceID;
    const int expected = occurrence_of(step->reservation_id, -1);
    bool arrived = true;
    // Waiting applies only when both numbers are known and the live occurrence is earlier than the
    // bound one. Bound to 5 with 3 live, a firmly bound step waits, and so does a recurring step
    // whatever its binding; a softly bound step that does not recur may go. At 5 or later all of
    // them may go.
    if (expected != -1 && cur != -1 && cur < expected) {
        if (step->recurring == 0 && (step->reservation_binding_method & Reservation::FIRM_BINDING)) {
            dprintfx(D_NEGOTIATE, 0,
                     "BF PR: do_dispatching does not arrival at correct occurrence(%s). Expected %d, but now is %d.\n",
                     res->id.chars(), expected, cur);
            arrived = false;
        } else if (step->recurring != 0) {
            dprintfx(D_NEGOTIATE, 0,
                     "BF PR: do_dispatching does not arrival at correct occurrence(%s). Expected %d and follow, but "
                     "now is %d.\n",
                     res->id.chars(), expected, cur);
            arrived = false;
        }
    }
    dprintfx(0, D_PERF_DETAIL_HI, "arrivedOccurenceDispatchingTime: Exiting(%d)\n", arrived ? 3 : 2);
    return arrived;
}

bool Hard::stepWCLLessThanReservationDuration(cmStep* step, int mode)
{
    static const char* const fn = "bool Hard::stepWCLLessThanReservationDuration(cmStep*, int)";
    // Mode 1 skips the check altogether, before any reservation reference is taken.
    if (mode == 1 || step == nullptr)
        return true;
    cmReservation* r = step->getCurrentReservation();
    if (r == nullptr)
        return true;
    const bool firm = (step->reservation_binding_method & Reservation::FIRM_BINDING) != 0;
    const long limit = firm ? end_of(r) : static_cast<long>(kForever);
    const int overrun = KwConfig::this_cluster ? KwConfig::this_cluster->reservation_overrun : 0;
    bool fits = true;
    // Three conditions must meet for a refusal: overrun is 0, the binding is firm, and the step
    // cannot end by the reservation's end. The reason is added to `reasons` as well as logged.
    if (overrun == 0 && firm && !step->willEndBy(limit)) {
        string text("Step end time is beyond its reservation's end time.\n");
        dprintfx(D_NEGOTIATE, 0, "RES: Step %s: %s", step->id().chars(), text.chars());
        add_reason(reasons, text);
        fits = false;
    }
    // Both outcomes pass through here, so the reference obtained from getCurrentReservation is
    // released exactly once.
    r->rel_ref(fn);
    return fits;
}

void Hard::change_reserved_machine_status(cmReservation* res, int status)
{
    static const char* const fn = "void Hard::change_reserved_machine_status(cmReservation*, int)";
    // A series as such holds no machines here; callers must pass one of its occurrences. A status
    // other than 0 or 1 is ignored.
    if (res == nullptr || (status != 0 && status != 1) || (res->isRecurring() && !res->isOccurrence))
        return;
    dprintfx(0, D_PERF_DETAIL_HI, "change_reserved_machine_status: Entered\n");
    VirtualSpaceTable& table = virtual_spaces();
    const int savedFirst = table.currentFirst, savedLast = table.currentLast;
    ReservationAllocation* rec = reservation_in_resource_list(res, res->start);
    // An occurrence's record may be filed under its series, so a failed first lookup is repeated
    // by series id and start.
    if (rec == nullptr && res->isOccurrence)
        rec = occurrence_record(res);
    if (rec == nullptr) {
        // Without a plan record the machines come from the reservation itself, and the range runs
        // from space 0 to the reservation's end.
        table.setCurrentRange(0, ResourceUpdatingContainer::lastSpaceBefore(end_of(res)));
        if (res->reservationQxPartition != nullptr)
            reserved_partition_status(res->reservationQxPartition, status, fn);
        else
            for (cmMachine* m : reserved_machines_in_order(res))
                update_machine(m, res, status, fn);
    } else {
        // With a record, the range starts at the record's own space, and its machines or partition
        // take precedence over the reservation's.
        table.setCurrentRange(rec->virtualSpace, ResourceUpdatingContainer::lastSpaceBefore(rec->expectedEndTime()));
        if (rec->partition != nullptr || res->reservationQxPartition != nullptr)
            reserved_partition_status(rec->partition != nullptr ? rec->partition : res->reservationQxPartition, status, fn);
        else
            for (cmMachine* m : rec->machines)
                update_machine(m, res, status, fn);
        // The record's space leaves the plan with it: the machines are now
        // held in the real layer.
        cm* d = cm::thecm;
        const int vs = rec->virtualSpace;
        // Closes the gap left by the record's space; space 0 is never removed. With 5 spaces and
        // vs 2, records at 3 and 4 move to 2 and 3, the swaps (2,3) and (3,4) carry the old space
        // to position 4, and the count drops to 4. Records and table must shift together, or
        // records would point at the wrong space.
        if (vs >= 1 && vs < table.count()) {
            for (int i = 0; i < d->resource_allocation_list.size(); i++)
                if (d->resource_allocation_list[i] != nullptr && d->resource_allocation_list[i]->virtualSpace > vs)
                    d->resource_allocation_list[i]->virtualSpace--;
            for (int k = vs; k <= table.count() - 2; k++)
                table.swapPositions(k, k + 1);
            table.setCount(table.count() - 1);
        }
        if (ClusterAvailabilityVSpace* space = d->availabilityVSpace) {
            // The container is looked up by the record, so this must happen before the record is
            // deleted.
            int i = space->findCMReservationContainer(rec);
            if (i >= 0)
                space->removeResourceContainer(i);
        }
        for (int i = 0; i < d->resource_allocation_list.size(); i++)
            if (d->resource_allocation_list[i] == rec) {
                // The list entry goes before the delete below, so no dangling pointer stays in the
                // plan.
                d->resource_allocation_list.fast_remove(i);
                break;
            }
        delete rec;
    }
    table.setCurrentRange(savedFirst, savedLast);
    dprintfx(0, D_PERF_DETAIL_HI, "change_reserved_machine_status: Exiting(%d)\n", 1);
}

void Hard::cancel_reservation(cmReservation* res)
{
    static const char* const fn = "void Hard::cancel_reservation(cmReservation*)";
    if (res == nullptr)
        return;
    // A copy, so the test further down uses the pending occurrences as they stood before the plan
    // records are removed.
    const std::vector<int> pending = res->historyPendingOccurrences;
    const long now = Timer::now();
    VirtualSpaceTable& table = virtual_spaces();
    const int savedFirst = table.currentFirst, savedLast = table.currentLast;
    dprintfx(0, D_PERF_DETAIL_HI, "cancel_reservation: Entered\n");
    removeReservationAllocationfromResourcesAllocationList(res);
    cmReservation* target = live_object(res);
    // For a series with pending occurrences, the live one is released only if it is among them.
    // With pending 4 and 5 and occurrence 3 live, the target becomes null and 3 keeps its
    // machines. An empty list sets no such limit.
    if (target != nullptr && res->isRecurring() && !res->isOccurrence && !pending.empty() &&
        std::find(pending.begin(), pending.end(), target->occurrenceID) == pending.end())
        target = nullptr;
    // Machines are released only from setup time up to, but not including, the end. With setup at
    // 1000 and end at 5000, a cancel at 1000 frees them; one at 999 or 5000 only drops the plan
    // records.
    if (target != nullptr && target->setupTime <= now && now < end_of(target)) {
        table.setCurrentRange(0, ResourceUpdatingContainer::lastSpaceBefore(end_of(target)));
        dprintfx(0, D_RESERVATION_HI, "Hard::cancel_reservation: Reservation %s has been canceled from active status.\n",
                 target->id.chars());
        if (target->reservationQxPartition != nullptr)
            reserved_partition_status(target->reservationQxPartition, 0, fn);
        else
            for (cmMachine* m : reserved_machines_in_order(target))
                cancel_machine(m, target, fn);
    }
    table.setCurrentRange(savedFirst, savedLast);
    dprintfx(0, D_PERF_DETAIL_HI, "cancel_reservation: Exiting(%d)\n", 1);
}
