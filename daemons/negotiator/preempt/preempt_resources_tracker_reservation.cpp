// The reservation forms of the tracker: a reservation's machines hold one
// unit of reservation_occupancy in the planning spaces of the current range
// (a planned occurrence, a colliding reservation) or in the real layer (an
// active reservation handed to a bound step and back). The machine line is
// not configured, so no reserved partition is ever moved.
#include <cstring>

#include "foundation/log/kw_debug.h"
#include "model/cm_machine.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/machine/virtual_spaces.h"
#include "reservations/cm_reservation.h"
#include "scheduler/reservation_allocation.h"

namespace {

// A reservation counts exactly one unit on each of its machines, whatever
// an earlier operation left in the requirement.
void require_one(cmMachine* m)
{
    m->reservation_occupancy.resetRequirement();
    if (m->reservation_occupancy.getAmountRequirement() < 1)
        m->reservation_occupancy.increaseRequirement(1);
}

void virtual_by_machines(const std::vector<cmMachine*>& list, bool giveBack)
{
    const VirtualSpaceTable& vs = virtual_spaces();
    if (vs.currentFirst > vs.currentLast)
        return;
    for (cmMachine* m : list) {
        require_one(m);
        if (giveBack)
            m->increaseVirtualResourcesByRequirements(cmMachine::CM_RESERVED_MACHINE);
        else
            m->decreaseVirtualResourcesByRequirements(cmMachine::CM_RESERVED_MACHINE);
    }
}

// The locked form over a reservation's machines: logged, then every machine
// locked in list order before any moves.
void virtual_with_locking(const std::vector<cmMachine*>& list, const char* id, bool giveBack)
{
    const VirtualSpaceTable& vs = virtual_spaces();
    dprintfx(D_NEGOTIATE, 0, giveBack ? "BF PR: VR +V%d..%d(%s)\n" : "BF PR: VR -V%d..%d(%s)\n", vs.currentFirst,
             vs.currentLast, id);
    PreemptResourcesTracker::lockMachinesOf(list);
    if (giveBack)
        PreemptResourcesTracker::increaseVirtualResourcesBy(list);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesBy(list);
    PreemptResourcesTracker::unlockMachinesOf(list);
}

// Only a machine reserved for r moves: given while held, taken back while
// given. The real layer moves with V0 up to the current range's last.
void real_by_reservation(cmReservation* r, bool giveBack)
{
    if (r == nullptr)
        return;
    const int last = virtual_spaces().currentLast;
    if (last < 0)
        return;
    const std::vector<cmMachine*> list = reserved_machines_in_order(r);
    dprintfx(D_NEGOTIATE, 0, giveBack ? "BF PR: VR +R..V%d(%s)\n" : "BF PR: VR -R..V%d(%s)\n", last, r->id.chars());
    PreemptResourcesTracker::lockMachinesOf(list);
    for (cmMachine* m : list) {
        if (strcmp(m->reserving_reservation_id.chars(), r->id.chars()) != 0)
            continue;
        const int held = m->reservation_occupancy.getReal();
        if (giveBack && held > 0) {
            require_one(m);
            m->reservation_occupancy.increaseRealResourcesByRequirements();
        } else if (!giveBack && held == 0) {
            require_one(m);
            m->reservation_occupancy.decreaseRealResourcesByRequirements();
        }
    }
    PreemptResourcesTracker::unlockMachinesOf(list);
}

}  // namespace

void PreemptResourcesTracker::increaseVirtualResourcesBy(const std::vector<cmMachine*>& list)
{
    virtual_by_machines(list, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(const std::vector<cmMachine*>& list)
{
    virtual_by_machines(list, false);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(ReservationAllocation* a)
{
    if (a != nullptr)
        virtual_with_locking(a->machines, a->reservationId(), false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(ReservationAllocation* a)
{
    if (a != nullptr)
        virtual_with_locking(a->machines, a->reservationId(), true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmReservation* r)
{
    if (r != nullptr)
        virtual_with_locking(reserved_machines_in_order(r), r->id.chars(), false);
}

void PreemptResourcesTracker::increaseRealResourcesWithLockingBy(cmReservation* r)
{
    real_by_reservation(r, true);
}

void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(cmReservation* r)
{
    real_by_reservation(r, false);
}
