// The reservation forms of the tracker: a planned reservation record holds
// its machines in the planning spaces of the current range.
#include <cstring>

#include "foundation/log/kw_debug.h"
#include "model/cm_machine.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/machine/virtual_spaces.h"
#include "reservations/cm_reservation.h"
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

// Only a machine reserved for r moves: given while held, taken back while
// given.
void real_by_reservation(cmReservation* r, bool giveBack, const char* fn)
{
    if (r == nullptr)
        return;
    const int last = virtual_spaces().currentLast;
    BTreeManager<cmMachine, cmMachine>::Path p(0, 5);
    for (cmMachine* m = static_cast<cmMachine*>(r->resnodespath.path.locate_first(p)); m;
         m = static_cast<cmMachine*>(r->resnodespath.path.locate_next(p))) {
        m->lockMachine(fn);
        if (strcmp(m->reserving_reservation_id.chars(), r->id.chars()) == 0) {
            const int held = m->reservation_occupancy.getReal();
            if (giveBack && held > 0) {
                m->reservation_occupancy.decreaseReal(1);
                m->reservation_occupancy.decreaseVirtual(1, 0, last);
            } else if (!giveBack && held == 0) {
                m->reservation_occupancy.increaseReal(1);
                m->reservation_occupancy.increaseVirtual(1, 0, last);
            }
        }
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

void PreemptResourcesTracker::increaseRealResourcesWithLockingBy(cmReservation* r)
{
    real_by_reservation(r, true, "static void PreemptResourcesTracker::increaseRealResourcesWithLockingBy(cmReservation*)");
}

void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(cmReservation* r)
{
    real_by_reservation(r, false, "static void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(cmReservation*)");
}
