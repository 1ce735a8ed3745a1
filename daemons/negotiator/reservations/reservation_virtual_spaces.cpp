// Reservations in the backfill plan: every waiting one-time reservation
// and every occurrence of a recurring one that meets the planned window is
// a ReservationAllocation record with a planning space of its own at its
// set-up time; from there to the last space before its end its machines
// are held in the planning spaces. The records sit in the daemon's
// resource allocation list, each mirrored by a container in the
// availability space. Callers hold "Update Queues".
#include <algorithm>
#include <vector>

#include "cm/cm.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_machine.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/job/recurring_schedule.h"
#include "records/machine/virtual_spaces.h"
#include "reservations/cm_reservation.h"
#include "scheduler/cluster_availability_v_space.h"
#include "scheduler/hard.h"
#include "scheduler/reservation_allocation.h"
#include "scheduler/resource_updating_cm_reservation_container.h"

namespace {

// Builds, files and takes back the reservation records of the backfill plan.
// insert_reservation_virtual_space walks the reservation registry under its read lock, collects a
// record for each one-time reservation or occurrence that meets the window, and hands the batch to
// addReservationVirtualSpace, which gives each record a planning space, takes its resources out
// and files it with its container. removeReservationAllocation undoes that for one record, and the
// cancel and clear methods call it before they delete the record. All of them share the daemon's
// resource_allocation_list and its availability space, so a record has to leave both before it is
// freed.
const long long kForever = 2147483647LL;

// The sum is made in 64 bits and capped at kForever, so a very long reservation ends at the cap
// instead of wrapping to a negative time. A start of 2147483000 with a duration of 3600 gives
// 2147486600, which becomes 2147483647.
long long end_of(long long start, int duration)
{
    long long e = start + duration;
    return e > kForever ? kForever : e;
}

// A record of the reservation itself or, for a recurring reservation, of
// one of its occurrences (an occurrence changed alone is planned by a
// record of its own, with its own duration).
bool is_record_of(ResourceAllocation* a, cmReservation* res)
{
    // The cast gives null for list entries of other allocation types, so callers can pass whatever
    // the list holds.
    ReservationAllocation* ra = dynamic_cast<ReservationAllocation*>(a);
    if (ra == nullptr || ra->reservation == nullptr || res == nullptr)
        return false;
    if (reservation_compare(ra->reservation, res) == 0)
        return true;
    // An occurrence's record answers to its recurring reservation when the ids match. The reverse
    // does not hold here: asking with the occurrence does not match the recurring reservation's
    // record by this test.
    return ra->reservation->isOccurrence && !res->isOccurrence && res->isRecurring() &&
           reservation_id_compare(ra->reservation, &res->id) == 0;
}

// With anyStart the start argument is ignored and the first record of the reservation is returned;
// otherwise the record's startTime must equal start exactly. The static_cast is sound because
// is_record_of has already checked the dynamic type.
ReservationAllocation* find_record(SimpleVector<ResourceAllocation*>& list, cmReservation* res, bool anyStart,
                                   long start)
{
    for (int i = 0; i < list.size(); i++)
        if (is_record_of(list[i], res) && (anyStart || list[i]->startTime == start))
            return static_cast<ReservationAllocation*>(list[i]);
    return nullptr;
}

// A record of the reservation from `start` on, holding its reserved
// partition, or its reserved machines in index order (the record takes a
// reference on each).
ReservationAllocation* new_record(cmReservation* r, long start, const char* fn, const char* partitionLine,
                                  const string& shownId)
{
    // The partition only decides whether a line is logged. partitionLine is used as the format, so
    // it must take three strings: function, partition and shown id.
    if (r->reservationQxPartition != nullptr)
        dprintfx(0, D_RESERVATION_HI, partitionLine, fn, r->partitionId.chars(), shownId.chars());
    return reservation_record(r, start);
}

// Removes the first entry that is this very pointer and leaves the list alone when there is none.
// The record itself is not deleted.
void drop_from(SimpleVector<ResourceAllocation*>& list, ResourceAllocation* a)
{
    for (int i = 0; i < list.size(); i++)
        if (list[i] == a) {
            list.fast_remove(i);
            return;
        }
}

bool listed(const std::vector<int>& ids, int n) { return std::find(ids.begin(), ids.end(), n) != ids.end(); }

bool listed(const SimpleVector<int>& ids, int n)
{
    for (int i = 0; i < ids.size(); i++)
        if (ids[i] == n)
            return true;
    return false;
}

}  // namespace

// Finds a record of the reservation whatever its start, so for a recurring reservation it gives
// the first occurrence met in the list. The record stays owned by the list.
ReservationAllocation* Hard::reservation_in_resource_list(cmReservation* res)
{
    static const char* const fn = "ReservationAllocation* Hard::reservation_in_resource_list(cmReservation*)";
    ReservationAllocation* a = cm::thecm ? find_record(cm::thecm->resource_allocation_list, res, true, 0) : nullptr;
    if (a)
        dprintfx(0, D_RESERVATION_HI, "%s: VS already in list, vs(%d), reservation id:%s.\n", fn, a->virtualSpace,
                 res->id.chars());
    return a;
}

// The exact start tells the occurrences of a recurring reservation apart.
// insert_reservation_virtual_space relies on this to avoid planning the same occurrence twice.
ReservationAllocation* Hard::reservation_in_resource_list(cmReservation* res, long start)
{
    static const char* const fn = "ReservationAllocation* Hard::reservation_in_resource_list(cmReservation*, time_t)";
    ReservationAllocation* a = cm::thecm ? find_record(cm::thecm->resource_allocation_list, res, false, start) : nullptr;
    if (a)
        dprintfx(0, D_RESERVATION_HI, "%s: VS already in list, start time:%d, vs(%d), reservation id:%s.\n", fn,
                 static_cast<int>(start), a->virtualSpace, res->id.chars());
    return a;
}

// Searches the records that recover_alt_resource_reservation_occurrence set aside for the
// reservation being changed; these are no longer in the resource allocation list.
ReservationAllocation* Hard::reservation_in_change_resource_list(cmReservation* res, long start)
{
    return cm::thecm ? find_record(cm::thecm->change_resource_list, res, false, start) : nullptr;
}

// Plans the reservations that meet the window from start to end. When id is given, that
// reservation is left out entirely for occurrence -1; for a recurring one, any other value leaves
// out the occurrences from that index on. requestMode decides how the current occurrence is
// treated when the first index is chosen.
void Hard::insert_reservation_virtual_space(long start, long end, string* id, int occurrence, int requestMode)
{
    static const char* const fn = "void Hard::insert_reservation_virtual_space(time_t, time_t, String*, int, int)";
    cm* d = cm::thecm;
    dprintfx(0, D_RESERVATION_HI, "%s: start_time:%d, end_time:%d\n", fn, static_cast<int>(start),
             static_cast<int>(end));
    dprintfx(0, D_PERF_DETAIL_HI, "insert_reservation_virtual_space: Entered\n");
    if (d == nullptr) {
        dprintfx(0, D_PERF_DETAIL_HI, "insert_reservation_virtual_space: Exiting(%d)\n", 1);
        return;
    }
    SimpleVector<ResourceAllocation*> batch;
    // One flag serves the whole batch, but addReservationVirtualSpace applies it only to records
    // that start before the first planning space.
    bool fakeStart = false;
    BTreeManager<cmReservation, string>& index = d->global_reservation_path;
    BTreeManager<cmReservation, string>::Path p(0, 5);
    traced_read_lock(index.lock, fn, "global_reservation_path.lock");
    for (cmReservation* r = static_cast<cmReservation*>(index.path.locate_first(p)); r;
         r = static_cast<cmReservation*>(index.path.locate_next(p))) {
        const bool named = id != nullptr && reservation_id_compare(r, id) == 0;
        if (named && occurrence == -1)
            continue;
        if (r->reservationType == Reservation::ONE_TIME) {
            const long long resEnd = end_of(r->start, r->duration);
            dprintfx(0, D_RESERVATION_HI,
                     "%s: One time reservation status:%s, reservation:%s, start time:%d, end time:%d\n", fn,
                     reservation_state(r->reservationStatus), r->id.chars(), r->setupTime, static_cast<int>(resEnd));
            if (r->reservationStatus != RESERVATION_WAITING)
                continue;
            // Both ends are exclusive, so touching is not overlapping: a reservation with set-up
            // at 1000 and end at 2000 is skipped for a window that starts at 2000. The set-up time
            // counts as the beginning because machines are held from then.
            if (!(r->setupTime < end && start < resEnd))
                continue;
            // Set-up should have begun already but the reservation is still waiting, so its time
            // lies before the window. The flag lets it be planned from the first space.
            if (r->setupTime < start) {
                dprintfx(0, D_RESERVATION_HI,
                         "%s: reservation:%s setp up delay start time:%d, current dispatching time:%d\n", fn,
                         r->id.chars(), r->setupTime, static_cast<int>(start));
                fakeStart = true;
            }
            // Records that survived from an earlier step, such as those put back with alternate
            // resources, must not be doubled. The key is the reservation's start, not its set-up
            // time, as that is what new_record is given.
            if (reservation_in_resource_list(r, r->start))
                continue;
            dprintfx(0, D_RESERVATION_HI, "%s: insert new ReservationAllocation for one time reservation:%s, start time:%d\n",
                     fn, r->id.chars(), r->setupTime);
            batch.insert(new_record(r, r->start, fn, "%s: ONE TIME: QxPartition:%s for reservation %s\n", r->id));
        } else if (r->reservationType == Reservation::RECURRING) {
            dprintfx(0, D_RESERVATION_HI, "%s: Recurring reservation:%s\n", fn, r->id.chars());
            if (r->reservationStatus == RESERVATION_CANCEL || r->reservationStatus == RESERVATION_COMPLETE)
                continue;
            const RecurringSchedule& sched = r->recurringSchedule;
            int first = sched.getFirstIncludeInterruptID(start, r->expiration, r->duration);
            Reservation* o = r->firstOccurrence;
            // With no current occurrence cur is -1, curWaiting is false and curEnd is 0, so the
            // adjustments below leave first as the schedule gave it.
            const int cur = o ? o->occurrenceID : -1;
            const bool curWaiting = o && o->reservationStatus == RESERVATION_WAITING;
            const long long curEnd = o ? end_of(o->start, o->duration) : 0;
            if (requestMode == 0) {
                dprintfx(0, D_RESERVATION_HI, "%s: startid:%d, current_id:%d\n", fn, first, cur);
                // The schedule knows only times, not states. If the current occurrence is 4 and
                // has left the waiting state, first moves from 4 to 5, as only waiting ones are
                // planned here. If 4 still waits although its set-up time has come, it stays first
                // and is marked for a fake start.
                if (cur != -1 && first == cur) {
                    if (curWaiting && o->setupTime <= start && start < curEnd)
                        fakeStart = true;
                    else if (first != -1 && !curWaiting)
                        first = first + 1;
                }
            } else if (requestMode == 1 && first != -1) {
                // Besides stepping past a current occurrence that no longer waits, this mode can
                // step back. With current occurrence 4 still waiting and not yet ended, a first
                // index of 5 is lowered to 4 so that the late occurrence is planned too.
                if (first == cur && !curWaiting)
                    first = first + 1;
                else if (o && first == cur + 1 && curWaiting && start < curEnd)
                    first = cur;
            }
            const int last = sched.getLastInterruptID(end, r->expiration, r->setupLead);
            dprintfx(0, D_RESERVATION_HI, "%s: recurring reservation:%s overlap startid:%d, endid:%d\n", fn,
                     r->id.chars(), first, last);
            // Either -1 means that no occurrence meets the window. first can also pass last after
            // the step above: first 5 with last 4 leaves nothing to plan.
            if (first == -1 || last == -1 || first > last)
                continue;
            for (int n = first; n <= last; n++) {
                // Only occurrences before the given one are kept for the named reservation: with
                // occurrence 3, indexes 0 to 2 may be planned and 3 onwards are skipped.
                if (named && n >= occurrence)
                    continue;
                if (listed(r->canceledOccurrences, n))
                    continue;
                const long t = sched.timeAtIndex(n);
                dprintfx(0, D_RESERVATION_HI, "%s: current Id:%d\n", fn, n);
                // A negative time is taken as no valid occurrence at this index. The list test
                // also finds an occurrence that was changed alone, since its own record matches
                // the recurring reservation by id, provided it starts at the same time.
                if (t < 0 || reservation_in_resource_list(r, t))
                    continue;
                string occ = r->id;
                occ += ".";
                occ += string(n);
                dprintfx(0, D_RESERVATION_HI,
                         "%s: insert new ReservationAllocation for recurring reservation:%s, start time:%d\n", fn,
                         occ.chars(), static_cast<int>(t));
                batch.insert(new_record(r, t, fn, "%s: QxPartition:%s for reservation %s\n", occ));
            }
        }
    }
    traced_release(index.lock, fn, "global_reservation_path.lock");
    // The registry's read lock is already given back, so changes to the planning spaces do not run
    // under it; the batch carries over what the walk found.
    addReservationVirtualSpace(batch, fakeStart);
    dprintfx(0, D_PERF_DETAIL_HI, "insert_reservation_virtual_space: Exiting(%d)\n", 2);
}

// For each record it opens or finds a space, notes the index in the record, takes the resources
// out and files the record with its container. removeReservationAllocation is the inverse, so a
// change in one usually needs its match in the other.
void Hard::addReservationVirtualSpace(const SimpleVector<ResourceAllocation*>& records, bool fakeStart)
{
    static const char* const fn = "void Hard::addReservationVirtualSpace(SimpleVector<ResourceAllocation*>&, bool)";
    cm* d = cm::thecm;
    dprintfx(0, D_PERF_DETAIL_HI, "addReservationVirtualSpace: Entered\n");
    for (int i = 0; i < records.size(); i++) {
        ReservationAllocation* a = dynamic_cast<ReservationAllocation*>(records[i]);
        if (a == nullptr) {
            // An entry of another type is a fatal error: the code after kwexcept uses the record
            // without a further test.
            _kwexcept_File = "cm/Hard";
            _kwexcept_Line = __LINE__;
            _kwexcept_Exit = 1;
            kwexcept("No ReservationAllocation in res_alloc_list[%d].", i);
        }
        const long t = a->getStartTime();
        const long v0 = virtual_spaces().startTime(0);
        int vs;
        // With the first space at 5000 and a record starting at 4700, the fake start places it at
        // 5000. Records at or after 5000 keep their own time even when the flag is set.
        if (fakeStart && t < v0) {
            vs = addVirtualSpace(v0);
            dprintfx(0, D_RESERVATION_HI,
                     "%s: Add new VirtualSpace vs(%d) with fake start time, orig start time:%d, insert start time:%d, "
                     "reservation id:%s\n",
                     fn, vs, static_cast<int>(t), static_cast<int>(v0), a->reservationId());
        } else {
            vs = addVirtualSpace(t);
            if (fakeStart)
                dprintfx(0, D_RESERVATION_HI, "%s: Add new VirtualSpace vs(%d) start time:%d, reservation id:%s\n", fn,
                         vs, static_cast<int>(t), a->reservationId());
        }
        if (vs < 0) {
            // Its set-up is already past: its machines are held from now.
            dprintfx(0, D_RESERVATION_HI,
                     "%s: no virtual space at %d for reservation %s (before V0); it holds its resources from V0.\n", fn,
                     static_cast<int>(t), a->reservationId());
            vs = 0;
        }
        // removeReservationAllocation later opens its range at this index and uses it to decide
        // whether a space has to be removed.
        a->virtualSpace = vs;
        dprintfx(0, D_RESERVATION_HI, "%s: Add new VS vs(%d) for reservation %s start time:%d\n", fn, vs,
                 a->reservationId(), static_cast<int>(t));
        ResourceUpdatingContainer* c = a->createResourceUpdatingContainer();
        // Only a reservation container is applied and filed. The cast also fails for a null
        // pointer, for which delete does nothing.
        if (dynamic_cast<ResourceUpdatingCMReservationContainer*>(c) == nullptr) {
            delete c;
            continue;
        }
        c->decreaseVirtualResources();
        if (d == nullptr) {
            delete c;
            continue;
        }
        // The space first: one made now lists the allocations already filed,
        // and this record joins it through its own container alone.
        ClusterAvailabilityVSpace* space = d->getClusterAvailabilityVSpace();
        d->resource_allocation_list.insert(a);
        space->addResourceContainer(c);
    }
    dprintfx(0, D_PERF_DETAIL_HI, "addReservationVirtualSpace: Exiting(%d)\n", 1);
}

// Gives back the record's resources and takes it out of the allocation list, the availability
// space and the planning spaces. It does not free the record; the callers here delete it
// afterwards. A null record is ignored, while one of another type is a fatal error.
void Hard::removeReservationAllocation(ResourceAllocation* record)
{
    if (record == nullptr)
        return;
    ReservationAllocation* a = dynamic_cast<ReservationAllocation*>(record);
    if (a == nullptr) {
        _kwexcept_File = "cm/Hard";
        _kwexcept_Line = __LINE__;
        _kwexcept_Exit = 1;
        kwexcept("No ReservationAllocation in resource_alloc.");
    }
    dprintfx(0, D_PERF_DETAIL_HI, "removeReservationAllocation: Entered\n");
    VirtualSpaceTable& table = virtual_spaces();
    // The range must be set before the resources are given back. It runs from the record's own
    // space to the last one before its expected end, the spaces in which its machines are held.
    table.setCurrentRange(a->virtualSpace, ResourceUpdatingContainer::lastSpaceBefore(a->expectedEndTime()));
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(a);
    cm* d = cm::thecm;
    if (d != nullptr) {
        drop_from(d->resource_allocation_list, a);
        // The pointer is read directly, so nothing is created just to remove from it. A record
        // without a container is logged as an error and the removal goes on.
        if (ClusterAvailabilityVSpace* space = d->availabilityVSpace) {
            int i = space->findCMReservationContainer(a);
            if (i >= 0) {
                space->removeResourceContainer(i);
                dprintfx(0, D_RESERVATION_HI, "BF PR: %s (s) removed from CAS\n", a->reservationId());
            } else {
                dprintfx(D_ALWAYS, 0, "ERROR: removeReservationAllocation() did not find %s in CAS.\n",
                         a->reservationId());
            }
        }
    }
    // A record held from V0 has no space of its own.
    if (a->virtualSpace > 0)
        removeVirtualSpace(a->virtualSpace);
    dprintfx(0, D_PERF_DETAIL_HI, "removeReservationAllocation: Exiting(%d)\n", 1);
}

// Takes a reservation's records out of the plan and frees them. For a recurring reservation with
// pending occurrences only those go; with none pending, every record of it goes.
void Hard::removeReservationAllocationfromResourcesAllocationList(cmReservation* res)
{
    cm* d = cm::thecm;
    if (d == nullptr || res == nullptr)
        return;
    const std::vector<int> pending = res->historyPendingOccurrences;
    SimpleVector<ResourceAllocation*>& list = d->resource_allocation_list;
    // The walk runs from the end because each removal shortens this same list, and the size test
    // skips an index that no longer exists.
    for (int i = list.size() - 1; i >= 0; i--) {
        if (i >= list.size() || !is_record_of(list[i], res))
            continue;
        ReservationAllocation* a = static_cast<ReservationAllocation*>(list[i]);
        // The record's start is turned back into its occurrence index. With 2 and 5 pending, the
        // record of occurrence 3 stays in the plan.
        if (res->isRecurring() && !pending.empty() &&
            !listed(pending, res->recurringSchedule.indexAtTime(a->startTime)))
            continue;
        dprintfx(0, D_RESERVATION_HI,
                 "Hard::cancel_reservation: Reservation %s has been canceled from VS and Resource list.\n",
                 a->reservationId());
        removeReservationAllocation(a);
        delete a;
    }
}

// Removes the reservation records except those with alternate resources, which stay in the list so
// that recover_alt_resource_reservation_occurrence can plan them again.
void Hard::clearReservationVirtualSpace()
{
    cm* d = cm::thecm;
    dprintfx(0, D_PERF_DETAIL_HI, "clearReservationVirtualSpace: Entered\n");
    if (d != nullptr) {
        SimpleVector<ResourceAllocation*>& list = d->resource_allocation_list;
        for (int i = list.size() - 1; i >= 0; i--) {
            if (i >= list.size())
                continue;
            ReservationAllocation* a = dynamic_cast<ReservationAllocation*>(list[i]);
            if (a == nullptr || a->alternateResources)
                continue;
            removeReservationAllocation(a);
            delete a;
        }
        // This comes after the loop because removeReservationAllocation looks up each record's
        // container in the availability space.
        d->deleteClusterAvailabilityVSpace();
    }
    dprintfx(0, D_PERF_DETAIL_HI, "clearReservationVirtualSpace: Exiting(%d)\n", 1);
}

// Empties the list of reservation records and plans again those with alternate resources. Records
// of the reservation named by id go to change_resource_list instead, where a change request can
// find them; with a null id they are all planned again. Unlike clearReservationVirtualSpace, it
// does not give resources back or remove spaces for the records it drops.
void Hard::recover_alt_resource_reservation_occurrence(string* id)
{
    cm* d = cm::thecm;
    dprintfx(0, D_PERF_DETAIL_HI, "recover_alt_resource_reservation_occurence: Entered\n");
    if (d == nullptr) {
        dprintfx(0, D_PERF_DETAIL_HI, "recover_alt_resource_reservation_occurence: Exiting(%d)\n", 1);
        return;
    }
    SimpleVector<ResourceAllocation*>& list = d->resource_allocation_list;
    SimpleVector<ResourceAllocation*> batch;
    std::vector<ResourceAllocation*> kept;
    for (int i = 0; i < list.size(); i++) {
        ReservationAllocation* a = dynamic_cast<ReservationAllocation*>(list[i]);
        if (a == nullptr || !a->alternateResources)
            continue;
        if (id == nullptr || reservation_id_compare(a->reservation, id) != 0)
            batch.insert(a);
        else
            d->change_resource_list.insert(a);
        // Both groups are remembered, because the next loop takes them out of the list too but
        // must not free them.
        kept.push_back(a);
    }
    for (int i = list.size() - 1; i >= 0; i--) {
        if (i >= list.size())
            continue;
        ReservationAllocation* a = dynamic_cast<ReservationAllocation*>(list[i]);
        if (a == nullptr)
            continue;
        // Kept records leave the list as well: addReservationVirtualSpace inserts its batch again,
        // and a record left here would then be listed twice.
        list.fast_remove(i);
        if (std::find(kept.begin(), kept.end(), a) != kept.end())
            continue;
        // The previous plan's containers may still refer to it.
        if (d->availabilityVSpace != nullptr)
            d->retired_allocations.push_back(a);
        else
            delete a;
    }
    addReservationVirtualSpace(batch, false);
    dprintfx(0, D_PERF_DETAIL_HI, "recover_alt_resource_reservation_occurence: Exiting(%d)\n", 2);
}
