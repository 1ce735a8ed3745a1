// The reservation forms of the tracker: a planned reservation record holds
// its machines in the planning spaces of the current range.
#include "foundation/log/kw_debug.h"
#include "model/cm_machine.h"
#include "preempt/preempt_resources_tracker.h"
#include "scheduler/reservation_allocation.h"

namespace {

void by_reservation(ReservationAllocation* a, bool giveBack, const char* fn)
{
    if (a == nullptr)
        return;
    for (cmMachine* m : a->machines) {
        m->lockMachine(fn);
        if (giveBack)
            m->reservation_occupancy.decreaseVirtual(1);
        else
            m->reservation_occupancy.increaseVirtual(1);
        m->unlockMachine(fn);
    }
}

}  // namespace

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(ReservationAllocation* a)
{
    by_reservation(a, false, "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(ReservationAllocation*)");
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(ReservationAllocation* a)
{
    by_reservation(a, true, "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(ReservationAllocation*)");
}
