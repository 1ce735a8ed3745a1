// A checked and planned change written into the reservation: owner and
// group, times and the time queues, users, groups and modes, machines,
// the alternates and plan records of a recurring reservation, the stamp;
// then the answer 0, the notice to its job queue daemon, a new cycle and
// the binding of the steps the request names. Nothing here refuses or
// rolls back.
#include <algorithm>

#include "cm/cm.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/command/cmd_parms.h"
#include "records/job/job.h"
#include "records/job/reservation.h"
#include "records/machine/qx_partition.h"
#include "reservations/alt_resources.h"
#include "reservations/cm_reservation.h"
#include "reservations/make_reservation_inbound_transaction.h"
#include "reservations/reservation_queues.h"
#include "reservations/reservation_registry.h"
#include "scheduler/hard.h"
#include "scheduler/reservation_allocation.h"

namespace {

const int kAddNumNode = KwMakeReservationParms::RESERVATION_BY_NODE + 1;

Hard* planner() { return cm::thecm ? dynamic_cast<Hard*>(cm::thecm->scheduler) : nullptr; }

// A plan record of the reservation for start time t on the named machines
// (names without a machine are left out), or on its partition.
ReservationAllocation* allocation_for(Reservation* r, long t, const std::vector<string>& names, QxPartition* partition)
{
    std::vector<cmMachine*> machines;
    for (const string& n : names) {
        Machine* m = Machine::find_machine(n.chars());
        if (cmMachine* c = dynamic_cast<cmMachine*>(m))
            machines.push_back(c);
        if (m != nullptr)
            m->rel_ref("int ChangeReservationInboundTransaction::changeReservation()");
    }
    ReservationAllocation* a = new ReservationAllocation(r, machines, t, partition);
    a->alternateResources = true;
    return a;
}

std::vector<string> names_of(const SimpleVector<string>& list)
{
    std::vector<string> out;
    for (int i = 0; i < list.size(); i++)
        out.push_back(list[i]);
    return out;
}

// The mode word with the binding method of the request: the current
// method (firm with bit 4, else soft) changes only to one it shares no bit
// with.
int with_binding(int mode, int method)
{
    const int current = (mode & Reservation::FIRM_BINDING) ? Reservation::FIRM_BINDING : Reservation::SOFT_BINDING;
    if ((method & current) != 0)
        return mode;
    return (mode & ~current) | method;
}

}  // namespace

int change_binding_mode(int mode, int method) { return with_binding(mode, method); }

void ChangeReservationInboundTransaction::changeStartTime()
{
    cm* d = cm::thecm;
    cmReservation* r = reservation;
    d->reservationSetupQueue.dequeue(r);
    r->replaceMachines(nullptr);
    r->setReservationStartTime(start_time, 1);
    if (node_change < 0)
        r->addMachines(selected_machines);
    d->reservationSetupQueue.enqueue(r);
}

void ChangeReservationInboundTransaction::changeDuration()
{
    cm* d = cm::thecm;
    const bool queued = d->reservationEndQueue.dequeue(reservation) != 0;
    reservation->setReservationDuration(static_cast<int>(duration));
    if (queued)
        d->reservationEndQueue.enqueue(reservation);
}

void ChangeReservationInboundTransaction::changeNodes()
{
    cmReservation* r = reservation;
    const int k = node_change;
    const bool adding = k == 7 || (k == kAddNumNode && node_number_input > 0);
    const bool deleting = k == 8 || (k == kAddNumNode && node_number_input < 0);
    if (adding) {
        if (selected_machines != nullptr)
            r->addMachines(selected_machines);
        if (added_machines != nullptr)
            r->addMachines(added_machines);
    } else if (k > 0 && !change_time_period && deleting) {
        if (deleted_machines.size() > 0)
            r->removeMachines(&deleted_machines);
        if (unknown_hosts.size() > 0)
            r->removeReservedNodes(unknown_hosts);
    } else if (k > 0) {
        r->replaceMachines(selected_machines);
    }
    if (selected_partition != nullptr)
        r->setReservationQxPartition(selected_partition);
}

void ChangeReservationInboundTransaction::restoreReservedMachineStatus() { putBackSetAside(); }

void ChangeReservationInboundTransaction::releaseOccurrenceAllocation()
{
    cm* d = cm::thecm;
    Hard* h = planner();
    SimpleVector<ResourceAllocation*>& held = d->change_resource_list;
    // Looked up by the series: its lookups find the records filed under it
    // and those of its occurrences alike.
    ReservationAllocation* a =
        h != nullptr ? h->reservation_in_change_resource_list(recurring_reservation, reservation->start) : nullptr;
    if (a != nullptr && a->alternateResources) {
        for (int i = 0; i < held.size(); i++)
            if (held[i] == a) {
                held.fast_remove(i);
                break;
            }
        delete a;
        cmReservation* rr = recurring_reservation;
        auto at = std::find(rr->alternateTimes.begin(), rr->alternateTimes.end(), static_cast<time_t>(reservation->start));
        if (at != rr->alternateTimes.end()) {
            const size_t k = at - rr->alternateTimes.begin();
            rr->alternateTimes.erase(at);
            if (rr->alternateMachines.size() > k)
                rr->alternateMachines.erase(rr->alternateMachines.begin() + k);
            else if (rr->alternatePartitions.size() > k) {
                // The list held a reference on its partition.
                if (QxPartition* p = rr->alternatePartitions[k])
                    p->rel_ref("void ChangeReservationInboundTransaction::releaseOccurrenceAllocation()");
                rr->alternatePartitions.erase(rr->alternatePartitions.begin() + k);
            }
        }
    }
    for (int i = 0; i < held.size(); i++)
        d->resource_allocation_list.insert(held[i]);
    held.clear();
}

void ChangeReservationInboundTransaction::addOccurrenceAllocation(long now)
{
    if (now >= reservation->setupTime)
        return;
    cmReservation* rr = recurring_reservation;
    // The occurrence's own record, so that the plan holds its machines for
    // its own duration; the series' lookups (the next change of this
    // occurrence, the series' cancel, the plan's own pass over its
    // occurrences) take the records of its occurrences for its own.
    ReservationAllocation* a = allocation_for(reservation, reservation->start, names_of(reservation->reserved_nodes),
                                             reservation->reservationQxPartition);
    if (!rr->alternateTimes.empty()) {
        if (rr->alternateMachines.empty() && !rr->alternatePartitions.empty()) {
            rr->addAlternate(reservation->start, reservation->reservationQxPartition);
        } else if (!rr->alternateMachines.empty()) {
            std::vector<string> copy = names_of(reservation->reserved_nodes);
            rr->addAlternate(reservation->start, copy);
        }
    }
    // Filed in the plan as the series' alternates are (rebuildAlternates).
    SimpleVector<ResourceAllocation*> records;
    records.insert(a);
    file_alternate_records(records);
}

void ChangeReservationInboundTransaction::rebuildAlternates()
{
    cm* d = cm::thecm;
    cmReservation* r = reservation;
    SimpleVector<ResourceAllocation*>& held = d->change_resource_list;
    for (int i = 0; i < held.size(); i++)
        delete held[i];
    held.clear();
    r->reservationLock.pr();
    r->alternateTimes.clear();
    r->alternateMachines.clear();
    for (QxPartition* p : r->alternatePartitions)
        if (p != nullptr)
            p->rel_ref("void ChangeReservationInboundTransaction::rebuildAlternates()");
    r->alternatePartitions.clear();
    r->reservationLock.v();
    // The new alternates' records are filed in the plan as a made
    // reservation's are: listed alone, they would hold nothing and give
    // back what they never held when they are removed.
    SimpleVector<ResourceAllocation*> records;
    for (size_t i = 0; i < alternate_times.size(); i++) {
        if (i < alternate_hosts.size()) {
            records.insert(alternate_record(r, alternate_times[i], &alternate_hosts[i]));
            r->addAlternate(alternate_times[i], alternate_hosts[i]);
        } else if (i < alternate_partitions.size()) {
            records.insert(alternate_record(r, alternate_times[i], nullptr, alternate_partitions[i]));
            r->addAlternate(alternate_times[i], alternate_partitions[i]);
        }
    }
    file_alternate_records(records);
    cmReservation* first = dynamic_cast<cmReservation*>(r->firstOccurrence);
    if (first == nullptr)
        KWEXCEPT("Reservation %s no first occurrence.", r->id.chars());
    if (first->reservationStatus == RESERVATION_WAITING) {
        d->reservationSetupQueue.dequeue(first);
        processRecurringReservation(first->id, true);
    } else {
        restoreReservedMachineStatus();
    }
}

void ChangeReservationInboundTransaction::changeWholeSeries(long now)
{
    cmReservation* r = reservation;
    cmReservation* first = dynamic_cast<cmReservation*>(r->firstOccurrence);
    if (first != nullptr && first->reservationStatus == RESERVATION_WAITING) {
        if (shared_mode >= 0)
            first->setModeShared(shared_mode > 0);
        if (remove_on_idle_mode >= 0)
            first->setModeRemoveOnIdle(remove_on_idle_mode > 0);
    }
    if (start_changed_by_schedule) {
        r->reservationLock.pr();
        r->recurringSchedule = recurring_schedule;
        r->reservationLock.v();
        if (start_time_change == -1 && first != nullptr)
            r->setReservationStartTime(first->reservationStatus != RESERVATION_WAITING
                                           ? static_cast<long>(first->start)
                                           : recurring_schedule.nextOccurrence(now),
                                       1);
    }
    if (expiration_changed)
        r->setReservationExpiration(expiration);
    if (selected_machines == nullptr && selected_partition == nullptr)
        return;
    if (selected_machines != nullptr)
        r->replaceMachines(selected_machines);
    if (selected_partition != nullptr)
        r->setReservationQxPartition(selected_partition);
    rebuildAlternates();
}

int ChangeReservationInboundTransaction::changeReservation()
{
    cm* d = cm::thecm;
    const long now = Timer::now();
    string text;
    // Each name goes only with its own change: the other is passed empty,
    // so a group change never stores an owner the request merely carried.
    if (owner_change > 0 || group_change > 0)
        reservation->changeReservationOwnerGroup(owner_change > 0 ? new_owner : string(), user_rec,
                                                 group_change > 0 ? new_group : string(), group_rec);
    if (change_machine_resources && single_occurrence)
        releaseOccurrenceAllocation();
    if (start_time_change >= 0)
        changeStartTime();
    if (duration_change > 0)
        changeDuration();
    if (user_list_change > 0) {
        Vector<string> names(0, 5);
        for (int i = 0; i < user_list.size(); i++)
            names.insert(user_list[i]);
        reservation->changeUsers(change_request_user_kind(user_list_change), names);
    }
    if (group_list_change > 0) {
        Vector<string> names(0, 5);
        for (int i = 0; i < group_list.size(); i++)
            names.insert(group_list[i]);
        reservation->changeGroups(change_request_group_kind(group_list_change), names);
    }
    if (shared_mode >= 0) {
        dprintfx(0, D_RESERVATION_HI,
                 shared_mode ? "RES:ChangeReservationInboundTransaction::checkRequest: Turn on shared mode of "
                               "reservation %s.\n"
                             : "RES:ChangeReservationInboundTransaction::checkRequest: Turn off shared mode of "
                               "reservation %s.\n",
                 reservation_id.chars());
        reservation->setModeShared(shared_mode > 0);
    }
    if (remove_on_idle_mode >= 0) {
        dprintfx(0, D_RESERVATION_HI,
                 remove_on_idle_mode ? "RES:ChangeReservationInboundTransaction::checkRequest: Turn on remove on idle "
                                       "mode of reservation %s.\n"
                                     : "RES:ChangeReservationInboundTransaction::checkRequest: Turn off remove on "
                                       "idle mode of reservation %s.\n",
                 reservation_id.chars());
        reservation->setModeRemoveOnIdle(remove_on_idle_mode > 0);
    }
    if (binding_method > 0 && !single_occurrence) {
        reservation->reservationLock.pr();
        reservation->mode = with_binding(reservation->mode, binding_method);
        reservation->reservationLock.v();
    }
    if (wholeSeries()) {
        changeWholeSeries(now);
    } else {
        changeNodes();
        if (change_machine_resources && single_occurrence)
            addOccurrenceAllocation(now);
        restoreReservedMachineStatus();
    }
    if (single_occurrence && recurring_reservation != nullptr) {
        reservation = recurring_reservation;
        recurring_reservation = nullptr;
    }
    dprintfx(0, D_RESERVATION_HI, "RES: reservation %s last modified by %s.\n", reservation_id.chars(),
             requestor.chars());
    reservation->reservationLastModifiedBy(requestor);
    reservation->setReservationModificationTime(Timer::now());
    send_answer(0);
    sendReservationData(reservation);
    d->negotiationRequested = 1;
    if (step != nullptr)
        bind_reservation_steps(step, reservation, reservation_id, kChangeBindLines);
    dprintfx(0, D_RESERVATION_HI, "%s\n", reservation->to_string(text).chars());
    return rc = 0;
}
