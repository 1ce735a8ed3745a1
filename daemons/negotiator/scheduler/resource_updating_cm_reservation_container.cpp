#include "scheduler/resource_updating_cm_reservation_container.h"

#include "foundation/log/kw_debug.h"
#include "scheduler/reservation_allocation.h"

ResourceUpdatingCMReservationContainer::ResourceUpdatingCMReservationContainer(ReservationAllocation* a, long end,
                                                                               bool owns)
    : allocation(a), expectedEndTime(end), ownsAllocation(owns)
{
}

ResourceUpdatingCMReservationContainer::~ResourceUpdatingCMReservationContainer()
{
    if (ownsAllocation)
        delete allocation;
}

long ResourceUpdatingCMReservationContainer::getStartTime() { return allocation->getStartTime(); }

const char* ResourceUpdatingCMReservationContainer::name() { return allocation->reservationId(); }

void ResourceUpdatingCMReservationContainer::dprintfMe()
{
    dprintfx(D_NEGOTIATE, 0, "BF PR: end time of %s (res) is at %d\n", name(), static_cast<int>(expectedEndTime));
}

int ResourceUpdatingCMReservationContainer::firstSpace() { return allocation->virtualSpace; }

void ResourceUpdatingCMReservationContainer::applyToCurrentRange(bool)
{
    // The tracker keeps no reservation form yet: the reserved machines are
    // not moved in the planning spaces.
    dprintfx(D_NEGOTIATE, 0,
             "BF PR: reservation %s is not applied to the planning spaces: the tracker has no reservation form in "
             "this release.\n",
             name());
}
