// An occurrence of an advance reservation planned in the availability
// space: from its start less the reservation's set-up time to its start
// plus its duration it holds the reserved machines, or the reserved
// partition of the machine line. It holds a reference on the reservation,
// on each machine and on the partition.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESERVATION_ALLOCATION_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESERVATION_ALLOCATION_H

#include <vector>

#include "scheduler/resource_allocation.h"

class QxPartition;
class Reservation;
class cmMachine;

class ReservationAllocation : public ResourceAllocation {
public:
    // Takes a reference on the reservation, on each machine and on the
    // partition.
    ReservationAllocation(Reservation* r, const std::vector<cmMachine*>& reserved, long start,
                          QxPartition* reservedPartition = nullptr);
    // Lets go of the reservation, then of each machine in order, then of
    // the partition.
    ~ReservationAllocation() override;
    // Start plus the reservation's duration, in 64 bits, 2147483647 at
    // most.
    long expectedEndTime() override;
    // The start less the set-up time: from then the resources must be free.
    long getStartTime() override;
    // A reservation container with the end as of now, not owning this.
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;
    // The reservation's identifier ("" without one).
    const char* reservationId() const;

    bool alternateResources;
    std::vector<cmMachine*> machines;
    Reservation* reservation;
    QxPartition* partition;
};

#endif
