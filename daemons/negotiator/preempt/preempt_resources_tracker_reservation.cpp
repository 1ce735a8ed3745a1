// The reservation forms of the tracker: a reservation's machines hold one
// unit of reservation_occupancy in the planning spaces of the current range
// (a planned occurrence, a colliding reservation) or in the real layer (an
// active reservation handed to a bound step and back). A reservation of the
// machine line moves its partition's components in the line's model
// instead, under "qx_machine.lock" taken after the machines' locks.
#include <cstring>

#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_machine.h"
#include "model/cm_machine.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/machine/qx_partition.h"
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

// The locked form over a reservation's machines or partition: logged, then
// every machine locked in list order, then the line's model, before any
// moves. A partition without the line moves nothing.
void virtual_with_locking(const std::vector<cmMachine*>& list, QxPartition* partition, const char* id, bool giveBack)
{
    static const char* const fn = "PreemptResourcesTracker::VirtualResourcesWithLockingBy";
    const VirtualSpaceTable& vs = virtual_spaces();
    dprintfx(D_NEGOTIATE, 0, giveBack ? "BF PR: VR +V%d..%d(%s)\n" : "BF PR: VR -V%d..%d(%s)\n", vs.currentFirst,
             vs.currentLast, id);
    PreemptResourcesTracker::lockMachinesOf(list);
    cmQxMachine* qx = PreemptResourcesTracker::machineLine();
    if (qx != nullptr)
        traced_write_lock(qx->contextSemaphore(), fn, "qx_machine.lock");
    if (partition == nullptr) {
        if (giveBack)
            PreemptResourcesTracker::increaseVirtualResourcesBy(list);
        else
            PreemptResourcesTracker::decreaseVirtualResourcesBy(list);
    } else if (qx != nullptr) {
        if (giveBack)
            qx->increaseVirtualResourcesByReservedPartition(partition);
        else
            qx->decreaseVirtualResourcesByReservedPartition(partition);
    }
    if (qx != nullptr)
        traced_release(qx->contextSemaphore(), fn, "qx_machine.lock");
    PreemptResourcesTracker::unlockMachinesOf(list);
}

// Only a machine reserved for r moves: given while held, taken back while
// given. The real layer moves with V0 up to the current range's last. A
// partition moves in the line's model.
void real_by_reservation(cmReservation* r, bool giveBack)
{
    static const char* const fn = "PreemptResourcesTracker::RealResourcesWithLockingBy";
    if (r == nullptr)
        return;
    const int last = virtual_spaces().currentLast;
    if (last < 0)
        return;
    const std::vector<cmMachine*> list = reserved_machines_in_order(r);
    dprintfx(D_NEGOTIATE, 0, giveBack ? "BF PR: VR +R..V%d(%s)\n" : "BF PR: VR -R..V%d(%s)\n", last, r->id.chars());
    PreemptResourcesTracker::lockMachinesOf(list);
    cmQxMachine* qx = PreemptResourcesTracker::machineLine();
    if (qx != nullptr)
        traced_write_lock(qx->contextSemaphore(), fn, "qx_machine.lock");
    if (QxPartition* p = r->reservationQxPartition) {
        if (qx != nullptr) {
            if (giveBack)
                qx->increaseRealResourcesByReservedPartition(p);
            else
                qx->decreaseRealResourcesByReservedPartition(p);
        }
    } else {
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
    }
    if (qx != nullptr)
        traced_release(qx->contextSemaphore(), fn, "qx_machine.lock");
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
        virtual_with_locking(a->machines, a->partition, a->reservationId(), false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(ReservationAllocation* a)
{
    if (a != nullptr)
        virtual_with_locking(a->machines, a->partition, a->reservationId(), true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmReservation* r)
{
    if (r != nullptr)
        virtual_with_locking(reserved_machines_in_order(r), r->reservationQxPartition, r->id.chars(), false);
}

void PreemptResourcesTracker::increaseRealResourcesWithLockingBy(cmReservation* r)
{
    real_by_reservation(r, true);
}

void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(cmReservation* r)
{
    real_by_reservation(r, false);
}
