// Alternate resources for recurring reservations: the first occurrence
// selected alone, then a walk over the later occurrences up to the
// collision horizon, each selected for its own period in a planning space
// of its own. Callers hold "serverpath" (read), "Update Queues" and the
// preemption collection's write lock, as for any reservation selection.
#include "reservations/alt_resources.h"

#include <algorithm>

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "hexaspan/qx_reservation_select.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/command/cmd_parms.h"
#include "records/job/recurring_schedule.h"
#include "records/machine/machine.h"
#include "records/machine/qx_partition.h"
#include "records/machine/virtual_spaces.h"
#include "reservations/cm_reservation.h"
#include "reservations/make_reservation_inbound_transaction.h"
#include "scheduler/hard.h"
#include "scheduler/reservation_allocation.h"
#include "scheduler/resource_updating_container.h"

namespace {

// Every rel_ref in these functions passes this one label, whichever function does the releasing.
const char* const kReleaseFn = "int selectAltResourceForRecurringReservation(RESPrio)";

// Null when there is no cm or when its scheduler is not a Hard, so callers need a path for working
// without a planner.
Hard* planner() { return cm::thecm ? dynamic_cast<Hard*>(cm::thecm->scheduler) : nullptr; }

// Null entries are skipped, and clearing the list makes a second call release nothing.
void release_partitions(std::vector<QxPartition*>& list)
{
    for (QxPartition* p : list)
        if (p != nullptr)
            p->rel_ref(kReleaseFn);
    list.clear();
}

// Takes the pointer by reference so the owner's own field becomes null and the same reference
// cannot be given back twice.
void release_partition(QxPartition*& p)
{
    if (p != nullptr)
        p->rel_ref(kReleaseFn);
    p = nullptr;
}

// Compares by pointer, not by machine name.
bool within(const SimpleVector<cmMachine*>& set, cmMachine* m)
{
    for (int i = 0; i < set.size(); i++)
        if (set[i] == m)
            return true;
    return false;
}

// The request keeps nothing it selected: no first selection, no
// alternates.
void drop_selection(AltResourceSearch& q)
{
    // Only the selection and the alternates are reset; the request's virtual_space stays at
    // whichever space the walk had reached.
    q.fields.alternate_times->clear();
    q.fields.alternate_hosts->clear();
    release_partitions(*q.fields.alternate_partitions);
    delete *q.fields.selected_machines;
    *q.fields.selected_machines = nullptr;
    release_partition(*q.fields.selected_partition);
}

// One examined occurrence at t selected for (b, e): false when nothing
// fits. Machines outside the first set make an alternate; a partition
// always does.
bool select_occurrence(AltResourceSearch& q, long t, int b, int e)
{
    // The partition's reference passes to alternate_partitions, to be given back later by
    // release_partitions. Times and partitions grow together, so equal indexes describe the same
    // occurrence.
    if (q.qx) {
        QxPartition* p = q.partition(b, e);
        if (p == nullptr)
            return false;
        q.fields.alternate_times->push_back(t);
        q.fields.alternate_partitions->push_back(p);
        return true;
    }
    SimpleVector<cmMachine*>* set = q.machines(b, e, false);
    if (set == nullptr)
        return false;
    // One machine outside the first selection is enough. With a first selection {A, B}, a set {B}
    // adds nothing, while {B, C} records both B and C, since an alternate lists the occurrence's
    // whole set. Without a first selection any machine counts as outside; an empty set never does.
    bool outside = false;
    for (int i = 0; i < set->size() && !outside; i++)
        outside = *q.fields.selected_machines == nullptr || !within(**q.fields.selected_machines, (*set)[i]);
    if (outside) {
        std::vector<string> hosts;
        for (int i = 0; i < set->size(); i++)
            hosts.push_back((*set)[i]->name);
        q.fields.alternate_times->push_back(t);
        q.fields.alternate_hosts->push_back(hosts);
    }
    // The set belongs to this function; an alternate keeps only the host names gathered above, so
    // the set can go whether or not one was recorded.
    delete set;
    return true;
}

}  // namespace

ReservationAllocation* alternate_record(cmReservation* r, long t, const std::vector<string>* hosts,
                                        QxPartition* partition)
{
    std::vector<cmMachine*> machines;
    // Holds each machine the lookup returned, including those that are not cmMachines and so never
    // reach the record, because each one carries a reference to give back.
    std::vector<Machine*> found;
    if (hosts != nullptr)
        for (const string& name : *hosts) {
            Machine* m = Machine::find_machine(name.chars());
            if (m != nullptr)
                found.push_back(m);
            if (cmMachine* cm_m = dynamic_cast<cmMachine*>(m))
                machines.push_back(cm_m);
        }
    ReservationAllocation* a = new ReservationAllocation(r, machines, t, partition);
    a->alternateResources = true;
    // The references are dropped only after the record has been built, so the machines stay held
    // while its constructor uses them.
    for (Machine* m : found)
        m->rel_ref(kReleaseFn);
    return a;
}

// Tries the planner first, then the plan's list. With no cm at all the records are deleted here,
// so the caller must not use the pointers left in its vector.
void file_alternate_records(SimpleVector<ResourceAllocation*>& records)
{
    // Filed as the start of a cycle files them: each at its own set-up,
    // kept from cycle to cycle until the reservation is cancelled.
    Hard* h = planner();
    if (h != nullptr)
        h->addReservationVirtualSpace(records, false);
    else if (cm::thecm != nullptr)
        for (int i = 0; i < records.size(); i++)
            cm::thecm->resource_allocation_list.insert(records[i]);
    else
        for (int i = 0; i < records.size(); i++)
            delete records[i];
}

void release_selected_partitions(QxPartition*& selected, std::vector<QxPartition*>& alternates)
{
    release_partition(selected);
    release_partitions(alternates);
}

QxPartition* select_alternate_partition(cmStep* step, int cnodes, int begin, int end, cmReservation* existing,
                                        int prio)
{
    const RESPrio who = static_cast<RESPrio>(prio);
    if (step != nullptr)
        return selectHexaspanOneResourcesForReservation(step, begin, end, existing, who);
    return selectHexaspanOneResourcesForReservation(cnodes, begin, end, existing, who);
}

int select_alternate_resources(AltResourceSearch& q)
{
    Hard* h = planner();
    VirtualSpaceTable& vs = virtual_spaces();
    const RecurringSchedule& sched = *q.schedule;
    // A reference to the request's own field, so each move of the planning space below is seen by
    // the request at once.
    int& space = *q.fields.virtual_space;
    int prev = space;

    // The first occurrence alone.
    vs.setCurrentRange(vs.currentFirst, ResourceUpdatingContainer::lastSpaceBefore(q.end));
    const int b0 = static_cast<int>(q.begin), e0 = static_cast<int>(q.end);
    if (q.qx)
        *q.fields.selected_partition = q.partition(b0, e0);
    else
        *q.fields.selected_machines = q.machines(b0, e0, true);
    // The walk has added no alternates yet and the selection is null, so there is nothing to drop
    // before failing.
    if (q.qx ? *q.fields.selected_partition == nullptr : *q.fields.selected_machines == nullptr)
        return -13;
    // Later occurrences can only be planned with a planner; without one the first occurrence's
    // selection stands as the result.
    if (h == nullptr)
        return 0;

    // The later occurrences an existing reservation could disturb.
    long curBegin = q.begin;
    // The horizon is tested against the previous occurrence's set-up start, so the last occurrence
    // examined may itself begin beyond it. The walk also ends once the request's space is the last
    // one, as no later space is left to disturb an occurrence.
    while (space < vs.count() - 1 && curBegin < q.collision_horizon) {
        // curBegin + setup is the previous occurrence's start, and the extra 60 moves the search
        // past it. With setup 600, duration 3600 and a first start of 10000, curBegin is 9400 and
        // the search runs from 10060; if it yields 96400, the new period is 95800 to 100000.
        const long t = sched.nextOccurrence(curBegin + q.setup + 60);
        if (t < 0)
            break;   // the schedule has no further occurrence
        curBegin = t - q.setup;
        const long curEnd = t + q.duration;
        // The request has one planning space that moves along: the old one is removed before one
        // is added at the new set-up start. Indexes may shift in between, so space must be taken
        // from addVirtualSpace.
        h->removeVirtualSpace(space);
        h->insert_reservation_virtual_space(curBegin, curEnd, q.own_id, -1, 1);
        space = h->addVirtualSpace(curBegin);
        if (prev > space) {
            drop_selection(q);
            return -38;
        }
        const int last = ResourceUpdatingContainer::lastSpaceBefore(curEnd);
        vs.setCurrentRange(space, last);
        // An unchanged index means no other space lies between the two occurrences, and last ==
        // space means none begins within this period. With prev 2, a range of 2 to 2 is skipped,
        // while 2 to 4 is selected for. curBegin has already advanced, so skipping still makes
        // progress.
        if (last == space && space == prev)
            continue;   // the same single space as the previous occurrence
        if (!select_occurrence(q, t, static_cast<int>(curBegin), static_cast<int>(curEnd))) {
            dprintfx(D_ALWAYS, 0, q.noResource, sched.indexAtTime(t));
            // One failing occurrence also discards the first selection and the alternates found
            // for earlier occurrences.
            drop_selection(q);
            return -13;
        }
        prev = space;
    }
    return 0;
}

int MakeReservationInboundTransaction::selectAltResourceForRecurringReservation(int prio)
{
    rc = 0;
    const bool found = is_qx_request ? selected_partition != nullptr : selected_machines != nullptr;
    if (!recurring_schedule.isSet() || found)
        return 0;
    const long setup = setupLead();
    const long first = recurring_schedule.firstTime();
    AltResourceSearch q;
    q.schedule = &recurring_schedule;
    // The period starts at set-up but the duration counts from the occurrence's start: first
    // 10000, setup 600 and duration 3600 give 9400 to 13600.
    q.begin = first - setup;
    q.end = first + duration;
    q.setup = setup;
    q.duration = duration;
    q.collision_horizon = collision_horizon;
    q.qx = is_qx_request;
    q.who = "RES: MakeReservationCmd: ";
    q.noResource = "RES: MakeReservationCmd: selectAltResourceForRecurringReservation: No enough resource for %d "
                   "occurrence.\n";
    // byStep and byCount are given no period, so gather has to run for this period first. The
    // count test applies only to a request by node count; for a job step, byStep alone decides.
    q.machines = [&](int b, int e, bool) -> SimpleVector<cmMachine*>* {
        const int n = ReservationMachineSelection::gather(b, e, nullptr, prio);
        if (data_type == KwMakeReservationParms::RESERVATION_BY_JOBSTEP)
            return ReservationMachineSelection::byStep(step);
        return n < number_of_nodes ? nullptr : ReservationMachineSelection::byCount(number_of_nodes);
    };
    q.partition = [&](int b, int e) {
        cmStep* byStep = data_type == KwMakeReservationParms::RESERVATION_BY_JOBSTEP ? step : nullptr;
        return select_alternate_partition(byStep, number_of_qx_cnodes, b, e, nullptr, prio);
    };
    // The search writes through these addresses, so its results land directly in the transaction's
    // members and need no copying back.
    q.fields.virtual_space = &virtual_space;
    q.fields.selected_machines = &selected_machines;
    q.fields.selected_partition = &selected_partition;
    q.fields.alternate_times = &alternate_times;
    q.fields.alternate_hosts = &alternate_hosts;
    q.fields.alternate_partitions = &alternate_partitions;
    return rc = select_alternate_resources(q);
}

int selectAltResourceForRecurringReservation(ChangeAltResourceRequest& c, int prio)
{
    // rc must point to a valid int; it is zeroed first, so the early return below leaves 0 there
    // too.
    int& rc = *c.rc;
    rc = 0;
    const bool found = c.is_qx_request ? *c.fields.selected_partition != nullptr : *c.fields.selected_machines != nullptr;
    if (c.reservation == nullptr || !c.reservation->isRecurring() || c.single_occurrence || found)
        return 0;
    cmReservation* res = c.reservation;
    // A local copy whose address goes into q.own_id; it has to live until the search returns.
    string id(res->id);
    AltResourceSearch q;
    q.schedule = c.recurring_schedule ? c.recurring_schedule : &res->recurringSchedule;
    q.begin = c.begin_time;
    q.end = c.end_time;
    q.setup = c.setup_time;
    q.duration = c.duration;
    q.collision_horizon = c.collision_horizon;
    q.qx = c.is_qx_request;
    q.own_id = &id;
    q.who = "RES: ChangeReservationInboundTransaction: ";
    q.noResource = "RES: ChangeReservationInboundTransaction: selectAltResourceForRecurringReservation: No enough "
                   "resource for %d occurrence.\n";
    // Counted before the search starts; it is the number of machines a later occurrence needs when
    // the change leaves the nodes alone.
    const int reservedNow = static_cast<int>(reserved_machines_in_order(res).size());
    SimpleVector<string> noNames(0, 5);
    // Gives the name-based selections an empty list when the request carries none, so the
    // reference is always bound.
    SimpleVector<string>& names = c.node_list ? *c.node_list : noNames;
    q.machines = [&](int b, int e, bool first) -> SimpleVector<cmMachine*>* {
        // With no node change, the first occurrence asks for the machines the reservation already
        // has. Later occurrences may use any machines, as long as there are as many.
        if (c.node_change < 0 && first) {
            // The reservation's own machines for the new period.
            SimpleVector<string> hosts(0, 5);
            for (int i = 0; i < res->reserved_nodes.size(); i++)
                hosts.insert(res->reserved_nodes[i]);
            int hostRc = 0;
            return ReservationMachineSelection::byHostList(hosts, hostRc, b, e, res, prio, 0);
        }
        const int n = ReservationMachineSelection::gather(b, e, res, prio);
        // Deleting and adding hosts turn the node count into the resulting total: 6 nodes with 2
        // to delete ask for 4, with 2 to add for 8.
        switch (c.node_change) {
        case 9:
            return ReservationMachineSelection::byStep(c.step);
        case 8:
            return ReservationMachineSelection::byCountAndNames(c.number_of_nodes - c.nodes_to_delete, names, 0);
        case 7:
            return ReservationMachineSelection::byCountAndNames(c.number_of_nodes + c.nodes_to_add, names, 1);
        default: {
            const int count = c.node_change < 0 ? reservedNow : c.number_of_nodes;
            // With 4 machines reserved now and only 3 gathered, this answers null, which the walk
            // turns into -13.
            return n < count ? nullptr : ReservationMachineSelection::byCount(count);
        }
        }
    };
    q.partition = [&](int b, int e) {
        cmStep* byStep = c.node_change == 9 ? c.step : nullptr;
        return select_alternate_partition(byStep, c.number_of_qx_cnodes, b, e, res, prio);
    };
    // Copies the addresses, not the values, so the search fills the change request's own members.
    q.fields = c.fields;
    return rc = select_alternate_resources(q);
}
