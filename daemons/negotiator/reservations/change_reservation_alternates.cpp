// The alternate resources of a recurring reservation changed as a whole:
// the change's fields handed to the series' alternate search
// (alt_resources.cpp), which fills the first selection's alternates.
#include "reservations/alt_resources.h"
#include "reservations/make_reservation_inbound_transaction.h"

int ChangeReservationInboundTransaction::selectAltResourceForRecurringReservation(int prio)
{
    rc = 0;
    if (!wholeSeries())
        return 0;
    ChangeAltResourceRequest c;
    c.reservation = reservation;
    c.recurring_schedule = has_schedule ? &recurring_schedule : nullptr;
    c.single_occurrence = single_occurrence;
    c.begin_time = begin_time;
    c.end_time = end_time;
    c.setup_time = setup_time;
    c.duration = static_cast<int>(duration);
    c.collision_horizon = collision_horizon;
    c.node_change = node_change;
    c.number_of_nodes = number_of_nodes;
    c.nodes_to_add = nodes_to_add;
    c.nodes_to_delete = nodes_to_delete;
    // Hosts added are the new list's, hosts deleted the request's own.
    c.node_list = node_change == 8 ? &node_list_input : &node_list;
    c.step = step;
    c.number_of_qx_cnodes = number_of_qx_cnodes;
    c.is_qx_request = is_qx_request;
    c.fields.virtual_space = &virtual_space;
    c.fields.selected_machines = &selected_machines;
    c.fields.selected_partition = &selected_partition;
    c.fields.alternate_times = &alternate_times;
    c.fields.alternate_hosts = &alternate_hosts;
    c.fields.alternate_partitions = &alternate_partitions;
    c.rc = &rc;
    return ::selectAltResourceForRecurringReservation(c, prio);
}
