// A reservation occurrence as a holder: from the allocation's start (its
// set-up included) to the end fixed when the container is made. It deletes
// its allocation only when it owns it.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESOURCE_UPDATING_CM_RESERVATION_CONTAINER_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESOURCE_UPDATING_CM_RESERVATION_CONTAINER_H

#include "scheduler/resource_updating_container.h"

class ReservationAllocation;
class cmReservation;

class ResourceUpdatingCMReservationContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingCMReservationContainer(ReservationAllocation* a, long end, bool owns);
    ~ResourceUpdatingCMReservationContainer() override;
    long getStartTime() override;
    long getExpectedEndTime() override { return expectedEndTime; }
    const char* name() override;
    int type() override { return CM_RESERVATION; }
    void dprintfMe() override;
    // The owning container of a reservation that holds its machines now:
    // a record of its own, from space 0 to its end.
    static ResourceUpdatingCMReservationContainer* holding(cmReservation* r);

    ReservationAllocation* allocation;
    long expectedEndTime;
    bool ownsAllocation;

protected:
    int firstSpace() override;
    void applyToCurrentRange(bool giveBack) override;
};

#endif
