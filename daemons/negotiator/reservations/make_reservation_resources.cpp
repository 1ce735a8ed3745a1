// The planning space of a make request and the selection of its machines:
// the plan reset to the present, the existing reservations that could
// collide with the requested time or times entered into it, a planning
// space of the request's own at its set-up, and the machines chosen over
// the spaces the new reservation will occupy.
#include <algorithm>
#include <climits>
#include <vector>

#include "cm/cm.h"
#include "kwapi/config/config_store.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/qx_reservation_select.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/command/cmd_parms.h"
#include "records/machine/virtual_spaces.h"
#include "reservations/cm_reservation.h"
#include "reservations/make_reservation_inbound_transaction.h"
#include "reservations/reservation_machine_selection.h"
#include "scheduler/hard.h"
#include "scheduler/reservation_allocation.h"
#include "scheduler/resource_updating_container.h"
#include "scheduler/scheduler_support.h"

namespace {

const long kYear = 31622400;   // 366 days

// Null when there is no central manager or when its scheduler is not a Hard. Callers test for this
// and leave the planning out.
Hard* planner() { return cm::thecm ? dynamic_cast<Hard*>(cm::thecm->scheduler) : nullptr; }

// The entries' defaults: the availability selection of
// reservation_machine_selection, with the request's threshold as a RESPrio.
int gather_available(int begin, int end, cmReservation* existing, int prio)
{
    return gatherMachinesAvailableForReservation(begin, end, existing, static_cast<RESPrio>(prio));
}

SimpleVector<cmMachine*>* select_by_hosts(SimpleVector<string>& hosts, int& rc, int begin, int end,
                                          cmReservation* existing, int prio, int allowed_unavailable)
{
    return selectMachinesForReservation(hosts, rc, begin, end, existing, static_cast<RESPrio>(prio),
                                        allowed_unavailable);
}

SimpleVector<cmMachine*>* select_by_count(int count) { return selectMachinesForReservation(count); }

SimpleVector<cmMachine*>* select_by_count_and_names(int count, SimpleVector<string>& names, int required)
{
    return selectMachinesForReservation(count, names, required);
}

SimpleVector<cmMachine*>* select_by_step(cmStep* step) { return selectMachinesForReservation(step); }

// Searches from front to back, so the ids need no particular order; an empty list gives false.
bool listed(const SimpleVector<int>& ids, int n)
{
    for (int i = 0; i < ids.size(); i++)
        if (ids[i] == n)
            return true;
    return false;
}

bool alternate_start(const cmReservation* r, long t)
{
    return std::find(r->alternateTimes.begin(), r->alternateTimes.end(), static_cast<time_t>(t)) !=
           r->alternateTimes.end();
}

// A space for the request at t; a time V0 has already passed (the clock
// moved on since the request was checked) is taken as V0's own, so the
// request never works on a range from -1.
int request_space(Hard& h, long t)
{
    // With V0 starting at 1000, a request for 990 is planned at 1000, and one for 1200 stays at
    // 1200.
    const long v0 = virtual_spaces().startTime(0);
    return h.addVirtualSpace(t < v0 ? v0 : t);
}


}  // namespace

// Steps through the occurrences of both series in time order, always moving on the one that cannot
// meet the other any more. It ends in one of three ways: r is put in overlapping at the first real
// collision, r is put in mismatched when the rules may still collide beyond the part compared, or
// r is in neither list. It never enters r in both.
void walk_recurring_collisions(cmReservation* r, const RecurringSchedule& mine, long first, long expiration,
                               long duration, long setup, bool make, std::vector<cmReservation*>& overlapping,
                               std::vector<cmReservation*>& mismatched, long& collision_horizon)
{
    // Without a first occurrence there is nothing to compare, so r enters neither list and
    // collision_horizon stays as it was.
    Reservation* occ = r->firstOccurrence;
    if (occ == nullptr)
        return;
    const RecurringSchedule& theirs = r->recurringSchedule;
    long newSt = first;
    long curSt = occ->start;
    // The comparison runs for a year from the later of the two first starts, or up to the earlier
    // expiration if that comes first. An expiration of -1 means that the series does not end. cut
    // records that the horizon is an expiration, beyond which the two series no longer exist
    // together.
    long horizon = std::max(newSt, curSt) + kYear;
    bool cut = false;
    if (expiration != -1 && expiration < horizon) {
        horizon = expiration;
        cut = true;
    }
    if (r->expiration != -1 && r->expiration < horizon) {
        horizon = r->expiration;
        cut = true;
    }
    // A start listed in alternateTimes is not compared. The walk begins at the next index of the
    // rule instead, so with occurrenceID 3 it begins at index 4.
    if (alternate_start(r, curSt))
        curSt = theirs.timeAtIndex(occ->occurrenceID + 1);
    if (make)
        dprintfx(
            0, D_RESERVATION_HI,
            "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: new_st:%d, every_search_end_time:%d\n",
            static_cast<int>(newSt), static_cast<int>(horizon));
    // Each turn moves one of the two walks on by an occurrence; a schedule
    // without further occurrences ends the walk. A make request still
    // compares a new occurrence that starts at the horizon, a change does
    // not.
    while ((make ? newSt <= horizon : newSt < horizon) && curSt >= 0 && newSt >= 0) {
        // Beyond its own expiration r has no occurrences. The break leaves only the loop, so the
        // tests below it still run.
        if (r->expiration != -1 && r->expiration < curSt) {
            dprintfx(0, D_RESERVATION_HI,
                     make
                         ? "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: cur_st has expand it's "
                           "expiration time.\n"
                         : "RES: ChangeReservationCmd:  prepareResourceSpaceForSelectResources: cur_st has expand it's "
                           "expiration time.\n");
            break;
        }
        // A canceled occurrence holds nothing and must not count as a collision. The 60 seconds
        // added take the search past the present occurrence; without them the loop could find the
        // same one for ever.
        if (listed(r->canceledOccurrences, theirs.indexAtTime(curSt)) || alternate_start(r, curSt)) {
            curSt = theirs.nextOccurrence(curSt + 60);
            continue;
        }
        const long curBegin = curSt - r->setupLead;
        // Each occurrence takes up its set-up as well as its duration. With set-ups of 60 and
        // durations of 3600, a new start of 100000 covers 99940 to 103600. An existing start of
        // 98000 ends at 101600 and collides; one of 90000 ends at 93600, so the existing series
        // moves on. Periods that only touch do not collide.
        if (curBegin < newSt + duration) {
            if (curSt + r->duration > newSt - setup) {
                // One collision is enough, as hold_colliding_recurring takes the whole reservation
                // out of the request's space. Returning here also keeps r out of mismatched.
                overlapping.push_back(r);
                collision_horizon = std::max(collision_horizon, horizon);
                return;
            }
            curSt = theirs.nextOccurrence(curSt + 60);
        } else if (curSt + r->duration <= newSt - setup) {
            curSt = theirs.nextOccurrence(curSt + 60);
        } else {
            // The existing occurrence begins after the new one has ended, so only a later new
            // occurrence can meet it. At a start of 104000, its set-up begins at 103940, past the
            // 103600 of the example above.
            newSt = mine.nextOccurrence(newSt + 60);
        }
    }
    // The walk reached the end of the time that the two series share and found no collision, so
    // the rules need no further comparison and the horizon is not raised.
    if (cut)
        return;
    // Only about a year was compared and both series go on after it, so the rules themselves are
    // asked whether they can drift into each other. The horizon is raised either way.
    if (RecurringSchedule::checkMismatch(theirs, mine))
        mismatched.push_back(r);
    collision_horizon = std::max(collision_horizon, horizon);
}

// selectMachines reaches the selection functions through pointers like this one, so a replacement
// takes effect without a change there. A replacement must have the same signature, in which the
// threshold is a plain int that the wrappers above cast to RESPrio.
int (*ReservationMachineSelection::gather)(int, int, cmReservation*, int) = &gather_available;
SimpleVector<cmMachine*>* (*ReservationMachineSelection::byHostList)(SimpleVector<string>&, int&, int, int,
                                                                     cmReservation*, int, int) = &select_by_hosts;
SimpleVector<cmMachine*>* (*ReservationMachineSelection::byCount)(int) = &select_by_count;
SimpleVector<cmMachine*>* (*ReservationMachineSelection::byCountAndNames)(int, SimpleVector<string>&,
                                                                          int) = &select_by_count_and_names;
SimpleVector<cmMachine*>* (*ReservationMachineSelection::byStep)(cmStep*) = &select_by_step;

// Must run after checkLimits, which settles the expiration used here, and before selectMachines,
// which uses and then removes the space kept in virtual_space. Without a planner it returns 0 and
// leaves virtual_space alone, so the selection still runs.
int MakeReservationInboundTransaction::prepareResourceSpaceForSelectResources()
{
    static const char* const fn = "int MakeReservationInboundTransaction::prepareResourceSpaceForSelectResources()";
    rc = 0;
    Hard* h = planner();
    if (h == nullptr)
        return rc;
    long now = Timer::now();
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    // The caller must hold this lock on entry. It is let go while initializeResources runs and
    // taken again for writing afterwards, so anything read under it before this point may have
    // changed by then.
    traced_release(collection->lock, fn, "JobStartPreemptCollection");
    int a = 0, b = 0, c = 0;
    h->initializeResources(now, a, b, c, true, nullptr);
    traced_write_lock(collection->lock, fn, "JobStartPreemptCollection");
    VirtualSpaceTable& vs = virtual_spaces();
    const long setup = setupLead();

    if (!recurring_schedule.isSet()) {
        // The period to keep free includes the set-up: a start of 10000 with a set-up of 60 and a
        // duration of 3600 covers 9940 to 13600.
        const long begin = start_time - setup;
        const long end = start_time + duration;
        h->insert_reservation_virtual_space(begin, end, nullptr, -1, 1);
        virtual_space = request_space(*h, begin);
        // Worked out only now because request_space may have added a space. The range runs from
        // the request's own space to the last one that begins before its end.
        vs.setCurrentRange(virtual_space, ResourceUpdatingContainer::lastSpaceBefore(end));
        dprintfx(0, D_RESERVATION_HI,
                 "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: Try to make ONE_TIME reservation, "
                 "newVS:%d  liVS:%d\n",
                 virtual_space, vs.currentLast);
        return rc;
    }

    const long first = recurring_schedule.firstTime();
    SimpleVector<ResourceAllocation*> batch;
    // One-time reservations that collide come back in batch and are entered at their own times.
    // Recurring ones come back in the two lists and are taken out of the request's space further
    // down, once that space exists.
    gather_series_collisions(fn, nullptr, recurring_schedule, first, expiration, duration, setup, true, batch,
                             overlapping_reservations, mismatched_reservations, collision_horizon);
    h->addReservationVirtualSpace(batch, false);
    virtual_space = request_space(*h, first - setup);
    dprintfx(0, D_RESERVATION_HI,
             "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: Try to make RECURRING reservation, "
             "newVS:%d\n",
             virtual_space);

    hold_colliding_recurring(virtual_space, mismatched_reservations, overlapping_reservations);
    return rc;
}

// Goes through all known reservations and sorts those that could meet the series: one-time ones
// into batch as records, recurring ones into overlapping or mismatched. collision_horizon is only
// ever raised. The lists receive bare pointers with no reference taken here, so the caller must
// see to it that the reservations outlive their use.
void gather_series_collisions(const char* fn, const string* skip, const RecurringSchedule& mine, long first,
                              long expiration, long duration, long setup, bool make,
                              SimpleVector<ResourceAllocation*>& batch, std::vector<cmReservation*>& overlapping,
                              std::vector<cmReservation*>& mismatched, long& collision_horizon)
{
    BTreeManager<cmReservation, string>& index = cm::thecm->global_reservation_path;
    BTreeManager<cmReservation, string>::Path p(0, 5);
    traced_read_lock(index.lock, fn, "global_reservation_path.lock");
    for (cmReservation* r = static_cast<cmReservation*>(index.path.locate_first(p)); r;
         r = static_cast<cmReservation*>(index.path.locate_next(p))) {
        // Leaves out the one reservation whose id equals skip. A make request passes null, as its
        // own reservation is not in the index yet.
        if (skip != nullptr && reservation_id_compare(r, const_cast<string*>(skip)) == 0)
            continue;
        const long rEnd = static_cast<long>(r->start) + r->duration;
        if (r->reservationType == Reservation::ONE_TIME) {
            // Only a one-time reservation still waiting is considered, and a result of 0 means
            // that it does not meet the series. Its period begins at the set-up time and ends at
            // the start plus the duration.
            if (r->reservationStatus != RESERVATION_WAITING ||
                mine.isInterruptRecurringReservation(r->setupTime, rEnd, expiration, duration, setup, nullptr) == 0)
                continue;
            batch.insert(reservation_record(r, r->start));
            collision_horizon = std::max(collision_horizon, rEnd);
            continue;
        }
        // Comparing the rules first saves the walk, which may step through a year of occurrences
        // for each pair of series.
        if (!RecurringSchedule::checkHourOverlap(mine, setup, duration, r->recurringSchedule, r->setupLead,
                                                 r->duration)) {
            if (make)
                dprintfx(0, D_RESERVATION_HI,
                         "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: Skip recurring reservation "
                         "%s, never overlap\n",
                         r->id.chars());
            continue;
        }
        walk_recurring_collisions(r, mine, first, expiration, duration, setup, make, overlapping, mismatched,
                                  collision_horizon);
    }
    traced_release(index.lock, fn, "global_reservation_path.lock");
}

// Expects the request's space to exist already, and leaves the current range reaching from that
// space to the last one.
void hold_colliding_recurring(int space, const std::vector<cmReservation*>& mismatched,
                              const std::vector<cmReservation*>& overlapping)
{
    // A machine of a colliding recurring reservation is never free in the
    // request's own space, whatever occurrence collides.
    VirtualSpaceTable& vs = virtual_spaces();
    // The decrease below is given no space, so the range set beforehand tells it where to work.
    // Narrowing the range to one space keeps the later spaces from losing these machines as well.
    vs.setCurrentRange(space, space);
    // The walk enters a reservation in one list at most, so joining the two does not take its
    // machines away twice.
    std::vector<cmReservation*> held(mismatched);
    held.insert(held.end(), overlapping.begin(), overlapping.end());
    for (cmReservation* r : held)
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(r);
    // With the request's space at 2 and five spaces in all, the range becomes 2 to 4.
    vs.setCurrentRange(space, vs.count() - 1);
}

// Picks machines for the period from the set-up to the end of the first or only occurrence. On
// success selected_machines holds the choice, which the destructor deletes. Requests marked by
// is_qx_request pass through with 0 and are served by selectHexaspanOneResources.
int MakeReservationInboundTransaction::selectMachines()
{
    static const char* const fn = "int MakeReservationInboundTransaction::selectMachines()";
    if (is_qx_request)
        return 0;
    const int prio = requestPrio();
    const long start = recurring_schedule.isSet() ? recurring_schedule.firstTime() : start_time;
    const int begin = static_cast<int>(start - setupLead());
    const int end = static_cast<int>(start + duration);
    const char* const gathered =
        "RES: MakeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation returned %d\n";
    rc = 0;
    switch (data_type) {
    case KwMakeReservationParms::RESERVATION_BY_HOSTLIST:
        // The host list entry is given the period and the threshold directly and sets rc itself,
        // so no separate gather call is made as in the other cases.
        selected_machines = ReservationMachineSelection::byHostList(node_list, rc, begin, end, nullptr, prio, 0);
        break;
    case KwMakeReservationParms::RESERVATION_BY_JOBSTEP:
        step->readLock(fn);
        // The step may have left the idle state since checkRequest let go of its lock, so its
        // state is tested again under the lock held during the selection.
        if (!step->isIdleLike()) {
            rc = -16;
        } else {
            // byStep is given neither the period nor the threshold, so gather has to run first
            // with both. The same holds for byCount below.
            int n = ReservationMachineSelection::gather(begin, end, nullptr, prio);
            dprintfx(0, D_RESERVATION_HI, gathered, n);
            selected_machines = ReservationMachineSelection::byStep(step);
            // Replaces rc with the outcome for the series' other occurrences. When it fails, the
            // step gets a message and the time it was considered, so the reason can be seen on the
            // step.
            rc = selectAltResourceForRecurringReservation(prio);
            if (rc != 0) {
                string text("Not enough resources to make a reservation to run this step.\n");
                dprintfx(0, D_RESERVATION_HI, "MakeReservationInboundTransaction::selectMachines: %s", text.chars());
                step->messages(text);
                step->considered_at = static_cast<int>(Timer::now());
            }
        }
        step->unlock(fn);
        break;
    case KwMakeReservationParms::RESERVATION_BY_NODE: {
        int n = ReservationMachineSelection::gather(begin, end, nullptr, prio);
        dprintfx(0, D_RESERVATION_HI, gathered, n);
        selected_machines = ReservationMachineSelection::byCount(number_of_nodes);
        rc = selectAltResourceForRecurringReservation(prio);
        break;
    }
    default:
        break;
    }
    Hard* h = planner();
    // The request's space served only this selection. It is removed after failures too, and the
    // index is set back to -1 so that it cannot be removed twice.
    if (virtual_space != -1 && h != nullptr) {
        h->removeVirtualSpace(virtual_space);
        virtual_space = -1;
    }
    // Finding no machines without a more exact reason becomes -13. A code that is already set,
    // such as -16 for a step that is not idle, is kept.
    if (selected_machines == nullptr && rc == 0)
        rc = -13;
    dprintfx(D_ALWAYS, 0, "RES: MakeReservationCmd: selectMachines: return code = %d(%s).\n", rc, reservation_rc(rc));
    return rc;
}

// The counterpart of selectMachines for requests marked by is_qx_request, which yields one
// partition instead of a list of machines. The mark is set in checkRequest for a count of cnodes,
// tested there to be at least 1, or for a step that qx_step accepts.
int MakeReservationInboundTransaction::selectHexaspanOneResources()
{
    if (!is_qx_request)
        return 0;
    const int prio = requestPrio();
    const long start = recurring_schedule.isSet() ? recurring_schedule.firstTime() : start_time;
    const int begin = static_cast<int>(start - setupLead());
    const int end = static_cast<int>(start + duration);
    rc = 0;
    switch (data_type) {
    case KwMakeReservationParms::RESERVATION_BY_JOBSTEP:
        selected_partition =
            selectHexaspanOneResourcesForReservation(step, begin, end, nullptr, static_cast<RESPrio>(prio));
        rc = selectAltResourceForRecurringReservation(prio);
        break;
    case KwMakeReservationParms::RESERVATION_BY_QX_CNODE:
        selected_partition = selectHexaspanOneResourcesForReservation(number_of_qx_cnodes, begin, end, nullptr,
                                                                      static_cast<RESPrio>(prio));
        rc = selectAltResourceForRecurringReservation(prio);
        break;
    default:
        break;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "RES: MakeReservationCmd: selectHexaspanOneResources: return code = %d(%s).\n", rc,
                 reservation_rc(rc));
        rc = 0;
    }
    if (selected_partition == nullptr && rc == 0)
        rc = -13;
    dprintfx(D_ALWAYS, 0, "RES: MakeReservationCmd: selectHexaspanOneResources: return code = %d(%s).\n", rc,
             reservation_rc(rc));
    return rc;
}

// Sets up a plan of exactly two spaces, V0 for the present and V1 for the given time, and works
// out what is free in V1. Requirements are first added up over the running steps and then given
// back to the machine in one go.
void prepareResourceSpaceForHexaspanOneReservation(int time, int prio)
{
    static const char* const fn = "void prepareResourceSpaceForHexaspanOneReservation(int, RESPrio)";
    Hard* h = planner();
    if (h == nullptr)
        return;
    long now = Timer::now();
    int a = 0, b = 0, c = 0;
    h->initializeResources(now, a, b, c, false, nullptr);
    VirtualSpaceTable& vs = virtual_spaces();
    // Makes sure that V1 exists. The lines after it drop further spaces and set V1's start, which
    // matters when V1 was already there with another time.
    if (vs.count() < 2)
        h->addVirtualSpace(time);
    vs.setCount(2);
    vs.setStartTime(1, time);
    vs.setCurrentRange(1, 1);
    cm* d = cm::thecm;
    cmQxMachine* m = d != nullptr ? d->qxMachine() : nullptr;
    if (m == nullptr)
        return;
    // The partitions of the steps that will have given theirs back by time
    // (or that an administrator's high-priority reservation may preempt)
    // are free in V1.
    const bool preemptsToo = prio == RES_PRIO_ADMIN_ONLY && ConfigStore::instance().param_has_value_ic("RESERVATION_PRIORITY", "high") != 0;
    // The steps' lock is taken before the machine's and released after it. Both stay held until
    // the result is in place, so neither the set of steps nor the machine's figures change
    // halfway.
    traced_read_lock(d->global_steppath.lock, fn, "global_steppath");
    traced_write_lock(m->contextSemaphore(), fn, "qx_machine.lock");
    const int one = 1;
    m->initializeVirtualResourcesFromVirtualSpace(one);
    m->initializeRequirementsOnResources(nullptr);
    std::vector<cmStep*> steps;
    d->global_steppath.do_scan(scheduler_support::take_step, &steps, nullptr);
    for (cmStep* s : steps) {
        cmQxPartition* p = s->qxPartition();
        // A step counts only if its state holds resources and it is expected to end strictly
        // before the given time. For a time of 5000, an expected end of 4999 counts and 5000 does
        // not, unless the step can be preempted and preemptsToo is set.
        if (p != nullptr && scheduler_support::holds_resources_state(s->state()) &&
            (s->expected_end_time < time || (preemptsToo && s->isStepPreemptable())))
            m->increaseRequirementsOnResourcesBy(p);
        // Gives back the reference taken under the same label during the scan, for every step and
        // not only for those counted.
        s->rel_ref("take_step");
    }
    // Must follow the loop, as it applies the total gathered there to the current range, which is
    // V1 alone.
    m->increaseVirtualResourcesByRequirements(nullptr);
    traced_release(m->contextSemaphore(), fn, "qx_machine.lock");
    traced_release(d->global_steppath.lock, fn, "global_steppath");
}
