// The planning space and the machines of a change request: what the
// reservation holds now set aside so that it counts as free to it, the
// plan reset with the reservations that could collide with the new period
// or periods, and the machines chosen, added, deleted or confirmed for the
// change. Nothing is reserved or released here.
#include <algorithm>
#include <functional>
#include <vector>

#include "cm/cm.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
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

namespace {

// Change of the node count by a signed number: a positive node_number_input adds nodes, anything
// else deletes them.
const int kAddNumNode = KwMakeReservationParms::RESERVATION_BY_NODE + 1;

// Null without a Hard scheduler; planning is then skipped and no virtual space is added.
Hard* planner() { return cm::thecm ? dynamic_cast<Hard*>(cm::thecm->scheduler) : nullptr; }

// The machine of a host name, referenced, or null.
cmMachine* machine_named(const string& name)
{
    // The found machine comes with a reference. When it is not a cmMachine the caller gets null
    // and could not release it, so the reference is dropped here.
    Machine* m = Machine::find_machine(name.chars());
    cmMachine* c = dynamic_cast<cmMachine*>(m);
    if (m != nullptr && c == nullptr)
        m->rel_ref("int ChangeReservationInboundTransaction::selectMachines()");
    return c;
}

}  // namespace

// Makes the plan that selection searches: it sets aside what the reservation holds, rebuilds the
// resources from now, enters the other reservations and leaves virtual_space at the start of the
// new period. A request that changes no machine resources leaves all of this untouched.
int ChangeReservationInboundTransaction::prepareResourceSpaceForSelectResources()
{
    static const char* const fn = "int ChangeReservationInboundTransaction::prepareResourceSpaceForSelectResources()";
    rc = 0;
    if (!change_machine_resources)
        return rc;
    Hard* h = planner();
    if (h == nullptr)
        return rc;
    const bool series = wholeSeries();
    // For a whole series the machines are held by its first occurrence, not by the series itself.
    // Without one the cast gives null and nothing is set aside.
    cmReservation* holding = series ? dynamic_cast<cmReservation*>(reservation->firstOccurrence) : reservation;
    // Only a reservation in setup or active is set aside; in other states there is no machine
    // status to switch off.
    if (holding != nullptr &&
        (holding->reservationStatus == RESERVATION_SETUP || holding->reservationStatus == RESERVATION_ACTIVE)) {
        // Remembering the pointer is what lets putBackSetAside reverse the next two steps when the
        // change is refused. Both steps must therefore stay paired with their counterparts there.
        set_aside_occurrence = holding;
        h->change_reserved_machine_status(set_aside_occurrence, 0);
        setIncludeFirstOccurrence(set_aside_occurrence->id, false);
    }
    long now = Timer::now();
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    // The collection's lock is held on entry, given up while initializeResources runs and taken
    // again right after. Callers find it held on return, but must not assume that the collection
    // stayed the same in between.
    traced_release(collection->lock, fn, "JobStartPreemptCollection");
    int a = 0, b = 0, c = 0;
    // The id tells the planner which reservation is being changed, so that it can be told apart
    // from the others.
    string changing(reservation->id);
    h->initializeResources(now, a, b, c, true, &changing);
    traced_write_lock(collection->lock, fn, "JobStartPreemptCollection");
    VirtualSpaceTable& vs = virtual_spaces();

    if (!series) {
        // The plan cannot begin before its first space. With a begin of 1000 and a first space at
        // 1060, begin_time becomes 1060 while end_time stays, so the period gets shorter. The
        // member itself is changed, and the selection that follows uses the raised value.
        const long v0 = vs.startTime(0);
        if (begin_time < v0)
            begin_time = v0;
        // The reservations that touch the period go into the plan before the space for its start
        // is added.
        h->insert_reservation_virtual_space(begin_time, end_time, &changing, -1, 1);
        virtual_space = h->addVirtualSpace(begin_time);
        // Limits the current range to the new period, from the space added at its start to the
        // last space that begins before its end.
        vs.setCurrentRange(virtual_space, ResourceUpdatingContainer::lastSpaceBefore(end_time));
        return rc;
    }

    // A whole series: the other reservations its new occurrences could
    // meet, walking both schedules side by side for up to a year.
    SimpleVector<ResourceAllocation*> batch;
    // Fills the batch for the plan along with the member lists of overlapping and mismatched
    // reservations. The latter are needed again below, once the virtual space exists.
    gather_series_collisions(fn, &changing, recurring_schedule, start_time, expiration, duration, setup_time, false,
                             batch, overlapping_reservations, mismatched_reservations, collision_horizon);
    h->addReservationVirtualSpace(batch, false);
    // Unlike the one-time case, only the time of the space is raised to the start of the plan;
    // begin_time keeps its value.
    virtual_space = h->addVirtualSpace(begin_time < vs.startTime(0) ? vs.startTime(0) : begin_time);
    // Comes last because it needs the space just added as well as both lists of collisions.
    hold_colliding_recurring(virtual_space, mismatched_reservations, overlapping_reservations);
    return rc;
}

// Tests the hosts the reservation has now against the new period. allowedMissing is how many of
// them may be unavailable: 0 demands them all, while deleteNodes passes the number it has to
// remove anyway. A null result can come with rc still 0, so callers supply -13 themselves.
SimpleVector<cmMachine*>* ChangeReservationInboundTransaction::existingStillAvailable(int prio, int allowedMissing)
{
    return ReservationMachineSelection::byHostList(reservation->reserved_nodes, rc, static_cast<int>(begin_time),
                                                   static_cast<int>(end_time), reservation, prio, allowedMissing);
}

// Chooses machines for requests that are not QX, by one of two routes: whole series or one-time.
// The outcome is left in selected_machines, added_machines, deleted_machines and unknown_hosts for
// the change step, and a non-zero code refuses the request.
int ChangeReservationInboundTransaction::selectMachines()
{
    rc = 0;
    if (!change_machine_resources) {
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationCmd: selectMachines: Machine resources are not requested to be changed for "
                 "reservation %s: return code = %d(%s).\n",
                 reservation_id.chars(), 0, reservation_rc(0));
        return 0;
    }
    // Left to selectHexaspanOneResources, which runs next. The return comes before the removal
    // below, so the virtual space is still in the plan for it.
    if (is_qx_request)
        return 0;
    const int prio = requestPrio();
    rc = wholeSeries() ? selectSeriesMachines(prio) : selectOneTimeMachines(prio);
    Hard* h = planner();
    // The added space is needed only during selection and is removed whether or not machines were
    // found. The value -1 means that there is none, which keeps it from being removed twice.
    if (virtual_space != -1 && h != nullptr) {
        h->removeVirtualSpace(virtual_space);
        virtual_space = -1;
    }
    return rc;
}

// The job step's machines for the new period: a whole series takes the
// step's write lock and searches alternates where its first set fails
// (series_alternates); a one-time reservation or occurrence reads the
// step and fails with -13 when it finds nothing.
int ChangeReservationInboundTransaction::selectByStep(int prio, const std::function<void()>& series_alternates)
{
    static const char* const fn = "int ChangeReservationInboundTransaction::selectMachines()";
    // An empty function object stands for the one-time case, so this argument also decides which
    // lock is taken and how a failure is handled.
    const bool series = static_cast<bool>(series_alternates);
    if (series)
        step->writeLock(fn);
    else
        step->readLock(fn);
    // Tested under the lock, so the step's state is read together with its requirements. A step
    // that is no longer idle is refused with -16 before any machines are gathered.
    if (!step->isIdleLike()) {
        rc = -16;
    } else {
        // Gathering must come first: byStep is given no period and picks from the machines
        // gathered for this one.
        int n = ReservationMachineSelection::gather(static_cast<int>(begin_time), static_cast<int>(end_time),
                                                    reservation, prio);
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation "
                 "returned %d\n",
                 n);
        selected_machines = ReservationMachineSelection::byStep(step);
        // Called even when the first set is null, since the search for alternates may still settle
        // the request. It sets rc itself, including -13.
        if (series)
            series_alternates();
        else if (selected_machines == nullptr)
            rc = -13;
    }
    // Both kinds of lock end here. There is no return between lock and unlock, and a new branch
    // has to keep it so.
    step->unlock(fn);
    dprintfx(0, D_RESERVATION_HI,
             "RES: ChangeReservationCmd: selectMachines: Use step %s to select new reserved nodes for reservation %s: "
             "return code = %d(%s).\n",
             job_step.chars(), reservation_id.chars(), rc, reservation_rc(rc));
    return rc;
}

// Selects machines that must serve every planned occurrence of a series: a first set for
// begin_time to end_time, then alternates for occurrences where it does not fit. It picks a
// complete set each time, even for additions and deletions, where the one-time route works with
// the difference.
int ChangeReservationInboundTransaction::selectSeriesMachines(int prio)
{
    const int begin = static_cast<int>(begin_time), end = static_cast<int>(end_time);
    const char* const id = reservation_id.chars();
    // To be called after selected_machines is set. The result of the alternate search replaces any
    // earlier rc, and -13 is added only when there is no set and no other code explains it.
    auto alternates = [&] {
        rc = selectAltResourceForRecurringReservation(prio);
        if (selected_machines == nullptr && rc == 0)
            rc = -13;
    };
    switch (node_change) {
    case KwMakeReservationParms::RESERVATION_BY_JOBSTEP:
        return selectByStep(prio, alternates);
    // The one node change here without alternates: the hosts were named, so others cannot stand in
    // for them.
    case KwMakeReservationParms::RESERVATION_BY_HOSTLIST:
        return selectListedHosts(prio);
    // Code 8 takes hosts out and code 7 adds them, sharing one path because both ask for a full
    // set of the resulting size.
    case 8:
    case 7: {
        ReservationMachineSelection::gather(begin, end, reservation, prio);
        const bool adding = node_change == 7;
        // With number_of_nodes at 6, adding 2 asks for 8 machines and deleting 2 asks for 4. The
        // list of names and the last argument change together with the direction and must be kept
        // in step.
        selected_machines = ReservationMachineSelection::byCountAndNames(
            adding ? number_of_nodes + nodes_to_add : number_of_nodes - nodes_to_delete, adding ? node_list : node_list_input,
            adding ? 1 : 0);
        alternates();
        if (adding)
            dprintfx(0, D_RESERVATION_HI,
                     "RES: ChangeReservationCmd: selectMachines: Add %d specified hosts as reserved nodes for "
                     "reservation %s: return code = %d(%s).\n",
                     node_list_input.size(), id, rc, reservation_rc(rc));
        else
            dprintfx(0, D_RESERVATION_HI,
                     "RES: ChangeReservationCmd: selectMachines: Delete %d specified hosts from reserved nodes for "
                     "reservation %s: Check remaining nodes with new "
                     "time period: return code = %d(%s).\n",
                     node_list_input.size(), id, rc, reservation_rc(rc));
        return rc;
    }
    // number_of_nodes is already the total wanted, so a changed count is handled like a plain new
    // count.
    case KwMakeReservationParms::RESERVATION_BY_NODE:
    case kAddNumNode:
        ReservationMachineSelection::gather(begin, end, reservation, prio);
        selected_machines = ReservationMachineSelection::byCount(number_of_nodes);
        alternates();
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationCmd: selectMachines: Select %d new reserved nodes for reservation %s: return "
                 "code = %d(%s).\n",
                 number_of_nodes, id, rc, reservation_rc(rc));
        return rc;
    default:
        // Only a code below 0 is no node change; any other is left alone.
        if (node_change >= 0)
            return rc = 0;
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationCmd: selectMachines: Check existing reserved nodes of reservation %s with time "
                 "period change.\n",
                 id);
        // No host may be missing from the first set. A code left by this check does not yet refuse
        // the change, as the alternate search below replaces it.
        selected_machines = existingStillAvailable(prio, 0);
        alternates();
        if (rc != 0)
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationCmd: selectMachines: Unable to change time period of reservation %s: "
                     "return code = %d(%s).\n",
                     id, rc, reservation_rc(rc));
        else
            dprintfx(0, D_RESERVATION_HI,
                     "RES: ChangeReservationCmd: selectMachines: Okay to change time period of reservation %s: return "
                     "code = %d(%s).\n",
                     id, rc, reservation_rc(rc));
        return rc;
    }
}

// Works in two stages. A new period is first checked against the nodes already held, where they
// are to stay; then the node change itself is carried out. A failure in the first stage ends the
// selection.
int ChangeReservationInboundTransaction::selectOneTimeMachines(int prio)
{
    const int begin = static_cast<int>(begin_time), end = static_cast<int>(end_time);
    const char* const id = reservation_id.chars();
    // A node_number_input of 0 or less does not count as adding; that request goes to deleteNodes
    // instead.
    const bool adding = node_change == 7 || (node_change == kAddNumNode && node_number_input > 0);
    // Additions look only at the new nodes, so with a new period the present ones need this check
    // of their own. Deletions and replacements test the resulting set in their own cases.
    if (node_change < 0 || (change_time_period && adding)) {
        if (node_change < 0)
            dprintfx(0, D_RESERVATION_HI,
                     "RES: ChangeReservationCmd: selectMachines: Check existing reserved nodes of reservation %s with "
                     "time period change.\n",
                     id);
        // The present nodes stay in selected_machines, while nodes to be added go to
        // added_machines, so both can be set after one request.
        selected_machines = existingStillAvailable(prio, 0);
        if (selected_machines == nullptr && rc == 0)
            rc = -13;
        if (rc != 0) {
            dprintfx(
                D_ALWAYS, 0,
                "RES: ChangeReservationCmd: selectMachines: Unable to change time period of reservation %s: return "
                "code = %d(%s).\n",
                id, rc, reservation_rc(rc));
            return rc;
        }
        // With only the period changed, the nodes held are the whole answer and no case below
        // applies.
        if (node_change < 0) {
            dprintfx(0, D_RESERVATION_HI,
                     "RES: ChangeReservationCmd: selectMachines: Okay to change time period of reservation %s: return "
                     "code = %d(%s).\n",
                     id, rc, reservation_rc(rc));
            return 0;
        }
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationCmd: selectMachines: Change time period of reservation %s and adding new "
                 "nodes: Existing nodes are still good.\n",
                 id);
    }
    switch (node_change) {
    case kAddNumNode:
        if (node_number_input > 0) {
            // Null in place of the reservation means that its own holdings do not count as free,
            // since the new nodes must come on top of them.
            int n = ReservationMachineSelection::gather(begin, end, nullptr, prio);
            dprintfx(0, D_RESERVATION_HI,
                     "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_ADD_NUM_NODE: "
                     "gatherMachinesAvailableForReservation returned %d nodes, %d "
                     "requested.\n",
                     n, node_number_input);
            // The present nodes are passed along with the count so that the choice takes them into
            // account. Too few machines gives null and -13, never a partial addition.
            added_machines =
                ReservationMachineSelection::byCountAndNames(node_number_input, reservation->reserved_nodes, 0);
            if (added_machines == nullptr) {
                rc = -13;
                dprintfx(D_ALWAYS, 0,
                         "RES: ChangeReservationCmd: selectMachines: Failed to select %d new reserved nodes to add to "
                         "reservation %s: return code = %d(%s).\n",
                         node_number_input, id, rc, reservation_rc(rc));
            }
            return rc;
        }
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationCmd: selectMachines: RESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved "
                 "nodes of reservation %s\n",
                 nodes_to_delete, id);
        return deleteNodes(change_time_period != 0);
    case KwMakeReservationParms::RESERVATION_BY_JOBSTEP:
        // The null function selects the one-time behaviour: read lock, no alternates, and -13 when
        // nothing is found.
        return selectByStep(prio, nullptr);
    case KwMakeReservationParms::RESERVATION_BY_NODE: {
        // The set is replaced here, so the reservation is passed and its present machines can be
        // chosen again.
        int n = ReservationMachineSelection::gather(begin, end, reservation, prio);
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_BY_NODE: "
                 "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
                 n, number_of_nodes);
        selected_machines = ReservationMachineSelection::byCount(number_of_nodes);
        if (selected_machines == nullptr)
            rc = -13;
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationCmd: selectMachines: Select %d new reserved nodes for reservation %s: return "
                 "code = %d(%s).\n",
                 number_of_nodes, id, rc, reservation_rc(rc));
        return rc;
    }
    case KwMakeReservationParms::RESERVATION_BY_HOSTLIST:
        return selectListedHosts(prio);
    case 8:
        // node_list holds the hosts that remain and node_list_input those to go. The remaining
        // ones are tested for the new period first, so a failure returns before anything enters
        // deleted_machines.
        if (change_time_period) {
            selected_machines = ReservationMachineSelection::byHostList(node_list, rc, begin, end, reservation, prio, 0);
            if (selected_machines == nullptr && rc == 0)
                rc = -13;
            dprintfx(0, D_RESERVATION_HI,
                     "RES: ChangeReservationCmd: selectMachines: Delete %d specified hosts from reserved nodes for "
                     "reservation %s: Check remaining nodes with "
                     "new time period: return code = %d(%s).\n",
                     node_list_input.size(), id, rc, reservation_rc(rc));
            if (rc != 0)
                return rc;
        }
        return deleteListedHosts();
    case 7:
        // The hosts added are tested as for a new reservation: what this
        // reservation holds does not make them free.
        added_machines =
            ReservationMachineSelection::byHostList(node_list_input, rc, begin, end, nullptr, prio, 0);
        if (added_machines == nullptr && rc == 0)
            rc = -13;
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationCmd: selectMachines: Add %d specified hosts as reserved nodes for reservation "
                 "%s: return code = %d(%s).\n",
                 node_list_input.size(), id, rc, reservation_rc(rc));
        return rc;
    // Other codes ask for no machines and keep the 0 that selectMachines set.
    default:
        return rc;
    }
}

// Shared by the series and one-time routes. The hosts tested are those of node_list, for the new
// period and with the reservation's own holdings counted as free. A code set by byHostList is
// kept; -13 fills in only when it gave none.
int ChangeReservationInboundTransaction::selectListedHosts(int prio)
{
    selected_machines = ReservationMachineSelection::byHostList(node_list, rc, static_cast<int>(begin_time),
                                                                static_cast<int>(end_time), reservation, prio, 0);
    if (selected_machines == nullptr && rc == 0)
        rc = -13;
    dprintfx(0, D_RESERVATION_HI,
             "RES: ChangeReservationCmd: selectMachines: Select %d specified hosts as reserved nodes for reservation "
             "%s: return code = %d(%s).\n",
             node_list_input.size(), reservation_id.chars(), rc, reservation_rc(rc));
    return rc;
}

// Picks nodes to give up, passing over machines that run steps bound to this reservation. With a
// new period it shrinks selected_machines to the set to keep; otherwise it collects the nodes to
// drop in deleted_machines and unknown_hosts. The reservation itself is not changed.
int ChangeReservationInboundTransaction::deleteNodes(bool newPeriod)
{
    const char* const id = reservation_id.chars();
    int remaining = nodes_to_delete;
    const string rid(reservation->id);
    if (newPeriod) {
        // As many hosts may be unavailable in the new period as are to be deleted, because those
        // can be the ones given up.
        selected_machines = existingStillAvailable(requestPrio(), nodes_to_delete);
        if (selected_machines == nullptr) {
            if (rc == 0)
                rc = -13;
            dprintfx(D_ALWAYS, 0,
                     "RES: ChangeReservationCmd: selectMachines: RESERVATION_ADD_NUM_NODE: Not enough existing nodes "
                     "of reservation %s are available during the "
                     "requested time period: return code = %d(%s).\n",
                     id, rc, reservation_rc(rc));
            return rc;
        }
        // A set was returned, so any code the selection left behind no longer counts.
        rc = 0;
        // Hosts that were unavailable have already reduced the set. Going from 10 nodes to 7 with
        // 1 unavailable leaves 9 machines, so only 2 remain to be deleted.
        remaining = selected_machines->size() - number_of_nodes;
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationCmd: selectMachines: RESERVATION_ADD_NUM_NODE: %d reserved nodes of "
                 "reservation %s are still available, %d remain to be "
                 "deleted.\n",
                 selected_machines->size(), id, remaining);
        // The first machine of the set is never taken out.
        for (int i = selected_machines->size() - 1; i >= 1 && remaining > 0; i--) {
            cmMachine* m = (*selected_machines)[i];
            // A machine with bound steps running is kept, and the search moves on to the one
            // before it.
            if (m->runningBoundSteps(rid))
                continue;
            // Walking from the end means a removal shifts only entries already visited, so no
            // machine is skipped.
            selected_machines->remove(i);
            remaining--;
            dprintfx(0, D_RESERVATION_HI,
                     "RES: ChangeReservationCmd: selectMachines: RESERVATION_ADD_NUM_NODE: No bound steps running: %s "
                     "can be deleted, %d remain to be deleted.\n",
                     m->name.chars(), remaining);
        }
    } else {
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationCmd: selectMachines: RESERVATION_ADD_NUM_NODE: There are %d reserved nodes in "
                 "reservation %s, %d need to be deleted.\n",
                 reservation->reserved_nodes.size(), id, nodes_to_delete);
        // Starts with the last name. Here index 0 can be taken too, and reserved_nodes is only
        // read, so the indexes stay valid.
        for (int i = reservation->reserved_nodes.size() - 1; i >= 0 && remaining > 0; i--) {
            const string& name = reservation->reserved_nodes[i];
            cmMachine* m = machine_named(name);
            if (m == nullptr) {
                // Without a machine object there are no running steps to ask about. The host
                // counts as deleted and is kept by name, as there is no object to put in
                // deleted_machines.
                unknown_hosts.insert(name);
                remaining--;
                dprintfx(0, D_RESERVATION_HI,
                         "RES: ChangeReservationCmd: selectMachines: RESERVATION_ADD_NUM_NODE: No cmMachine object: "
                         "\"%s\" can be deleted, %d remain to be "
                         "deleted.\n",
                         name.chars(), remaining);
                continue;
            }
            if (!m->runningBoundSteps(rid)) {
                deleted_machines.insert(m);
                remaining--;
                dprintfx(0, D_RESERVATION_HI,
                         "RES: ChangeReservationCmd: selectMachines: RESERVATION_ADD_NUM_NODE: No bound steps running: "
                         "%s can be deleted, %d remain to be "
                         "deleted.\n",
                         m->name.chars(), remaining);
            }
            // Returns the reference from machine_named whether or not the machine was picked. The
            // branch for unknown hosts had none to return.
            m->rel_ref("int ChangeReservationInboundTransaction::selectMachines()");
        }
    }
    // Asked to delete 3 with only 2 nodes free of bound steps, remaining ends at 1 and the request
    // fails with -19. The 2 already collected are not used, because the non-zero code stops the
    // chain in do_command.
    if (remaining > 0) {
        rc = -19;
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationCmd: selectMachines: RESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved "
                 "nodes for reservation %s: Can't find enough "
                 "nodes with no bound steps running: return code = %d(%s).\n",
                 nodes_to_delete, id, rc, reservation_rc(rc));
    } else {
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationCmd: selectMachines: RESERVATION_ADD_NUM_NODE: Ok to delete %d reserved nodes "
                 "from reservation %s: return code = %d(%s).\n",
                 nodes_to_delete, id, rc, reservation_rc(rc));
    }
    return rc;
}

// All the named hosts must go, so unlike deleteNodes it cannot pass over a busy one: the first
// host with bound steps running ends the loop with -19. It does not reset rc and relies on
// entering with 0.
int ChangeReservationInboundTransaction::deleteListedHosts()
{
    const char* const id = reservation_id.chars();
    const string rid(reservation->id);
    const int listedHosts = node_list_input.size();
    for (int i = 0; i < node_list_input.size(); i++) {
        const string& name = node_list_input[i];
        cmMachine* m = machine_named(name);
        if (m == nullptr) {
            // A host the daemon has no object for does not fail the request; its name is kept so
            // that it can be dropped by name.
            unknown_hosts.insert(name);
            dprintfx(0, D_RESERVATION_HI,
                     "RES: ChangeReservationCmd: selectMachines: Delete %d specified hosts from reserved nodes for "
                     "reservation %s: %s has no cmMachine object in "
                     "the CM.\n",
                     listedHosts, id, name.chars());
            continue;
        }
        // Kept in a local so the machine's reference can be released before the early return. The
        // messages use the name from the request list, not the machine.
        const bool running = m->runningBoundSteps(rid) != 0;
        if (!running)
            deleted_machines.insert(m);
        m->rel_ref("int ChangeReservationInboundTransaction::selectMachines()");
        if (running) {
            rc = -19;
            dprintfx(0, D_RESERVATION_HI,
                     "RES: ChangeReservationCmd: selectMachines: Delete %d specified hosts from reserved nodes for "
                     "reservation %s: %s is running bound steps: "
                     "return code = %d(%s).\n",
                     listedHosts, id, name.chars(), rc, reservation_rc(rc));
            return rc;
        }
    }
    dprintfx(0, D_RESERVATION_HI,
             "RES: ChangeReservationCmd: selectMachines: Delete %d specified hosts from reserved nodes for reservation "
             "%s: return code = %d(%s).\n",
             listedHosts, id, rc, reservation_rc(rc));
    return rc;
}

// The counterpart of selectMachines for QX requests: it chooses a partition instead of machines
// and leaves it in selected_partition, which the destructor releases together with the alternates.
// Other requests pass through with 0.
int ChangeReservationInboundTransaction::selectHexaspanOneResources()
{
    if (!is_qx_request)
        return 0;
    rc = 0;
    if (!change_machine_resources) {
        dprintfx(0, D_RESERVATION_HI,
                 "RES: ChangeReservationCmd: selectHexaspanOneResources: QX resources are not requested to be changed "
                 "for reservation %s: return code = %d(%s).\n",
                 reservation_id.chars(), rc, reservation_rc(rc));
        return 0;
    }
    const int prio = requestPrio();
    // Without this switch a change of period alone would match no case below, no partition would
    // be chosen and the request would end with -13.
    if (change_time_period && node_change < 0) {
        // The partition is chosen again for the new time, of the size the
        // reservation has.
        node_change = KwMakeReservationParms::RESERVATION_BY_QX_CNODE;
        // Zero asks for the size the reservation already has instead of a new count.
        number_of_qx_cnodes = 0;
    }
    const RESPrio who = static_cast<RESPrio>(prio);
    const int begin = static_cast<int>(begin_time), end = static_cast<int>(end_time);
    switch (node_change) {
    case KwMakeReservationParms::RESERVATION_BY_JOBSTEP:
        // The step itself gives the size and shape wanted. The alternates are searched afterwards,
        // since they build on the partition chosen for the first period.
        selected_partition = selectHexaspanOneResourcesForReservation(step, begin, end, reservation, who);
        rc = selectAltResourceForRecurringReservation(prio);
        break;
    case KwMakeReservationParms::RESERVATION_BY_QX_CNODE:
        // Same order as for a job step, with the number of cnodes in place of the step.
        selected_partition = selectHexaspanOneResourcesForReservation(number_of_qx_cnodes, begin, end, reservation, who);
        rc = selectAltResourceForRecurringReservation(prio);
        break;
    default:
        break;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "RES: ChangeReservationCmd: selectHexaspanOneResources: return code = %d(%s).\n", rc,
                 reservation_rc(rc));
        rc = 0;
    }
    // No partition is reported with -13, the same code selectMachines gives when it finds no
    // machines.
    if (selected_partition == nullptr && rc == 0)
        rc = -13;
    dprintfx(D_ALWAYS, 0, "RES: ChangeReservationCmd: selectHexaspanOneResources: return code = %d(%s).\n", rc,
             reservation_rc(rc));
    return rc;
}
