/*
 * Passes a reservation's resources to or from the planning spaces by handing its allocation to the
 * preemption tracker. Name, start and first space are read from the allocation at each call, so a
 * renumbered space is followed, while the end stays as given at construction.
 */
#include "scheduler/resource_updating_cm_reservation_container.h"

#include "foundation/log/kw_debug.h"
#include "preempt/preempt_resources_tracker.h"
#include "reservations/cm_reservation.h"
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

// The reservation must not be null. Space 0 makes the span begin at the present.
ResourceUpdatingCMReservationContainer* ResourceUpdatingCMReservationContainer::holding(cmReservation* r)
{
    ReservationAllocation* a = reservation_record(r, r->start);
    a->virtualSpace = 0;
    auto* c = static_cast<ResourceUpdatingCMReservationContainer*>(a->createResourceUpdatingContainer());
    // The allocation makes containers that do not own it; this record has no other holder here, so
    // without the flag nothing would delete it.
    c->ownsAllocation = true;
    return c;
}

long ResourceUpdatingCMReservationContainer::getStartTime() { return allocation->getStartTime(); }

const char* ResourceUpdatingCMReservationContainer::name() { return allocation->reservationId(); }

void ResourceUpdatingCMReservationContainer::dprintfMe()
{
    dprintfx(D_NEGOTIATE, 0, "BF PR: end time of %s (res) is at %d\n", name(), static_cast<int>(expectedEndTime));
}

int ResourceUpdatingCMReservationContainer::firstSpace() { return allocation->virtualSpace; }

void ResourceUpdatingCMReservationContainer::applyToCurrentRange(bool giveBack)
{
    if (giveBack)
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(allocation);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(allocation);
}
