// Alternate resources for the occurrences of a recurring reservation. When
// no one machine set (or partition) is free at every occurrence up to the
// request's collision horizon, the first occurrence is given its own
// resources and every later occurrence that an existing reservation could
// disturb is selected for on its own period; an occurrence that cannot use
// the first occurrence's machines gets an alternate (its start time and
// its own host list, or its own partition). An occurrence for which
// nothing is free fails the whole request with -13; a planning space that
// lands before the previous occurrence's fails it with -38. After either
// the request holds no first selection and no alternates.
//
// The make request's form is MakeReservationInboundTransaction's member;
// the change request's is selectAltResourceForRecurringReservation below,
// which the change request calls with its own fields.
#ifndef VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_ALT_RESOURCES_H
#define VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_ALT_RESOURCES_H

#include <functional>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"

class cmMachine;
class cmReservation;
class cmStep;
class QxPartition;
class RecurringSchedule;

// The request's fields a search reads and fills: its planning space (moved
// to each examined occurrence), its first selection and its alternates.
struct AltResourceFields {
    int* virtual_space = nullptr;
    SimpleVector<cmMachine*>** selected_machines = nullptr;
    QxPartition** selected_partition = nullptr;
    std::vector<long>* alternate_times = nullptr;
    std::vector<std::vector<string>>* alternate_hosts = nullptr;
    std::vector<QxPartition*>* alternate_partitions = nullptr;
};

// One search: what the request asks and the request's fields it fills.
struct AltResourceSearch {
    const RecurringSchedule* schedule = nullptr;
    long begin = 0;   // the first occurrence's set-up start
    long end = 0;     // the first occurrence's end
    long setup = 0;
    int duration = 0;
    long collision_horizon = 0;
    bool qx = false;
    // The reservation being changed, whose planned occurrences stay out
    // of the plan (none for a make request).
    string* own_id = nullptr;
    // The request's head of its lines ("RES: MakeReservationCmd: ..."),
    // and its line of an occurrence without resources (its index).
    const char* who = "";
    const char* noResource = "";
    // The resources of one occurrence's period (first: the first
    // occurrence); null when nothing fits.
    std::function<SimpleVector<cmMachine*>*(int begin, int end, bool first)> machines;
    std::function<QxPartition*(int begin, int end)> partition;

    AltResourceFields fields;
};

// The walk itself for a recurring request whose first selection found
// nothing: 0, -13 or -38.
int select_alternate_resources(AltResourceSearch& q);

// The change request's side: its fields, by address where the search
// fills them. node_change is the change's node kind (negative: none; 4 and
// 5 a node count, 7 hosts added, 8 hosts deleted, 9 a job step, 21 c-nodes).
struct ChangeAltResourceRequest {
    cmReservation* reservation = nullptr;
    const RecurringSchedule* recurring_schedule = nullptr;   // the request's, else the reservation's
    bool single_occurrence = false;
    long begin_time = 0;
    long end_time = 0;
    int setup_time = 0;
    int duration = 0;
    long collision_horizon = 0;
    int node_change = -1;
    int number_of_nodes = 0;
    int nodes_to_add = 0;
    int nodes_to_delete = 0;
    SimpleVector<string>* node_list = nullptr;
    cmStep* step = nullptr;
    int number_of_qx_cnodes = 0;
    bool is_qx_request = false;

    AltResourceFields fields;   // the transaction's own members, by address
    int* rc = nullptr;
};

// The change request's alternate search (0, -13 or -38, also stored in
// *rc). prio is the request's RESPrio (3 for an administrator, else 4).
// Returns 0 at once for a reservation that is not recurring, a change of
// one occurrence, or when the first selection found resources.
int selectAltResourceForRecurringReservation(ChangeAltResourceRequest& request, int prio);

// An alternate-resource plan record of the reservation for its start t:
// the named machines the machine index knows (others are skipped), or,
// for a partition alternate (hosts null), the partition.
class ReservationAllocation;
ReservationAllocation* alternate_record(cmReservation* r, long t, const std::vector<string>* hosts,
                                        QxPartition* partition = nullptr);

// The alternate records of a reservation filed in the plan (each in a
// space at its own set-up, holding its machines there) and kept in the
// plan's list; without a planner they are listed only, or dropped.
class ResourceAllocation;
void file_alternate_records(SimpleVector<ResourceAllocation*>& records);

// The partition of one occurrence for (begin, end): by the step when one
// is given, else by c-node count (0 or less: the existing reservation's
// partition again); what existing holds counts as free to it. The answer
// carries a reference for the caller, or is null.
class cmStep;
class cmReservation;
// A request's selected and alternate partitions given back (the
// references their selection gave it) and cleared.
void release_selected_partitions(QxPartition*& selected, std::vector<QxPartition*>& alternates);
QxPartition* select_alternate_partition(cmStep* step, int cnodes, int begin, int end, cmReservation* existing,
                                        int prio);

#endif
