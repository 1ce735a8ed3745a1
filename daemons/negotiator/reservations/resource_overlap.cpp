// Whether two reservations, each taken at one of its start times, hold a
// common machine or overlapping partitions of the machine line. The
// restart synchronisation compares occurrences with it; it only reads.
#include <vector>

#include "hexaspan/cm_qx_partition_manager.h"
#include "records/job/reservation.h"
#include "records/machine/qx_partition.h"
#include "reservations/reservation_queues.h"

namespace {

// What a reservation holds at one start time: a partition, or machine
// names (empty: its own reserved node names).
struct Held {
    QxPartition* partition = nullptr;
    const std::vector<string>* machines = nullptr;
};

Held held_at(const Reservation& x, long t)
{
    Held h;
    h.partition = x.reservationQxPartition;
    // A one-time reservation never uses alternates.
    if (!x.isRecurring())
        return h;
    for (size_t k = 0; k < x.alternateTimes.size(); k++) {
        if (static_cast<long>(x.alternateTimes[k]) != t)
            continue;
        if (k < x.alternateMachines.size())
            h.machines = &x.alternateMachines[k];
        else if (k < x.alternatePartitions.size())
            h.partition = x.alternatePartitions[k];
        break;
    }
    return h;
}

std::vector<string> names_of(const Reservation& x, const Held& h)
{
    if (h.machines != nullptr && !h.machines->empty())
        return *h.machines;
    std::vector<string> names;
    for (int i = 0; i < x.reserved_nodes.size(); i++)
        names.push_back(x.reserved_nodes[i]);
    return names;
}

}  // namespace

bool partitions_overlap(const QxPartition* a, const QxPartition* b)
{
    return cmQxPartitionManager::partitionsOverlap(a, b);
}

int overlap_resource(Reservation* a, long ta, Reservation* b, long tb)
{
    if (a == nullptr || b == nullptr)
        return 0;
    const Held ha = held_at(*a, ta), hb = held_at(*b, tb);
    // Only a's own partition decides that partitions are compared.
    if (a->reservationQxPartition != nullptr) {
        if (ha.partition == nullptr)
            return -1;
        return partitions_overlap(ha.partition, hb.partition) ? 1 : 0;
    }
    const std::vector<string> la = names_of(*a, ha), lb = names_of(*b, hb);
    for (const string& x : la)
        for (const string& y : lb)
            if (x == y)
                return 1;
    return 0;
}
