/*
 * Ties a planned reservation occurrence to the objects it needs: references taken in the
 * constructor keep the reservation, machines and partition alive until the destructor. The times
 * are worked out from the reservation at each call, so they follow changes to its duration or
 * set-up time.
 */
#include "scheduler/reservation_allocation.h"

#include "model/cm_machine.h"
#include "records/job/reservation.h"
#include "records/machine/qx_partition.h"
#include "scheduler/resource_updating_cm_reservation_container.h"

namespace {
const char* const kRef = "ReservationAllocation";
const long long kForever = 2147483647LL;
}  // namespace

// The reservation and the partition may be null, but every listed machine must be a real object.
ReservationAllocation::ReservationAllocation(Reservation* r, const std::vector<cmMachine*>& reserved, long start,
                                             QxPartition* reservedPartition)
    : alternateResources(false), machines(reserved), reservation(r), partition(reservedPartition)
{
    startTime = start;
    if (reservation != nullptr)
        reservation->get_ref(kRef);
    for (cmMachine* m : machines)
        m->get_ref(kRef);
    if (partition != nullptr)
        partition->get_ref(kRef);
}

ReservationAllocation::~ReservationAllocation()
{
    if (reservation != nullptr)
        reservation->rel_ref(kRef);
    if (partition != nullptr)
        partition->rel_ref(kRef);
    for (cmMachine* m : machines)
        m->rel_ref(kRef);
}

long ReservationAllocation::expectedEndTime()
{
    long long end = static_cast<long long>(startTime) + (reservation != nullptr ? reservation->duration : 0);
    return static_cast<long>(end > kForever ? kForever : end);
}

// The stored startTime stays the reservation's own start. With start 10000 and set-up 600 this
// answers 9400, while the end is still counted from 10000.
long ReservationAllocation::getStartTime()
{
    return startTime - (reservation != nullptr ? reservation->setupLead : 0);
}

ResourceUpdatingContainer* ReservationAllocation::createResourceUpdatingContainer()
{
    return new ResourceUpdatingCMReservationContainer(this, expectedEndTime(), false);
}

const char* ReservationAllocation::reservationId() const
{
    return reservation != nullptr ? reservation->id.chars() : "";
}
