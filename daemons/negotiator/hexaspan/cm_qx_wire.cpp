/*
 * Keeps one wire's record, its usage counts and the tests that decide whether a partition may take
 * it. The bridge fills the fixed ends first and the changing state later; the two end pointers
 * start null and must be set before the dimension, the ordering or the switch checks mean
 * anything. The resource methods move one unit of exclusive through the requirement, real and
 * virtual layers, and the two tests read those counts. Both tests return 0 for a usable wire, or 1
 * after adding a reason.
 */
#include "hexaspan/cm_qx_wire.h"

#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_switch.h"
#include "hexaspan/qx_bridge_read.h"
#include "hexaspan/qx_reasons.h"
#include "model/cm_step.h"

cmQxWire::~cmQxWire() = default;

int cmQxWire::initResources(rm_wire_t* wire) {
    string wId, fromId, toId;
    rm_port_t* from = nullptr;
    rm_port_t* to = nullptr;
    int fromNo = 0, toNo = 0;
    int rc = QxBridgeRead::text(wire, QXB_WIRE_ID, wId);
    rc += QxBridgeRead::handle(wire, QXB_WIRE_FROM_PORT, from);
    rc += QxBridgeRead::handle(wire, QXB_WIRE_TO_PORT, to);
    // The port handles stay null when their read fails, so the ports are asked for their component
    // and number after the first three reads succeeded.
    if (rc == 0) {
        rc += QxBridgeRead::text(from, QXB_PORT_COMPONENT_ID, fromId);
        rc += QxBridgeRead::number(from, QXB_PORT_ID, fromNo);
        rc += QxBridgeRead::text(to, QXB_PORT_COMPONENT_ID, toId);
        rc += QxBridgeRead::number(to, QXB_PORT_ID, toNo);
    }
    // Holds for both rounds of reads: one failure in either leaves the id and both ends as they
    // were.
    if (rc == 0) {
        id = wId;
        fromComponentId = fromId;
        fromPort = rm_to_QxPort_t(fromNo);
        toComponentId = toId;
        toPort = rm_to_QxPort_t(toNo);
        dprintfx(0, D_HEXASPANONE_HI, "QX: initResources() Wire id = %s from %s:%d to %s:%d\n", id.chars(),
                 fromComponentId.chars(), fromPort, toComponentId.chars(), toPort);
    } else {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to get Wire info from DB\n");
    }
    return rc;
}

int cmQxWire::updateResources(rm_wire_t* wire) {
    string partition;
    int st = 0, raw = 0;
    int rc = QxBridgeRead::number(wire, QXB_WIRE_STATE, st);
    rc += QxBridgeRead::text(wire, QXB_WIRE_PARTITION_ID, partition);
    rc += QxBridgeRead::number(wire, QXB_WIRE_PARTITION_STATE, raw);
    // Checked before the first assignment, so a failed update keeps the previous state and
    // partition as a consistent set.
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to get wire state from the Bridge API.\n");
        return rc;
    }
    qxWireState(st);
    partitionId = partition;
    currentPartitionState(raw);
    if (dprintf_flag_is_set(0, D_SANDBOX_HI))
        dprintfx(0, D_SANDBOX_HI, "QX: updateResources() Wire=%s from %s:%d to %s:%d curPart=%s state=%d\n",
                 id.chars(), fromComponentId.chars(), fromPort, toComponentId.chars(), toPort, partitionId.chars(),
                 partitionState);
    return 0;
}

bool cmQxWire::isFromBP() const { return qx_is_bp(fromComponent); }
bool cmQxWire::isToBP() const { return qx_is_bp(toComponent); }

qx_switch_dimension_t cmQxWire::qxDimension() const {
    // A wire between two switches takes the dimension of its from end; the to end counts when the
    // wire leaves a base partition.
    if (const cmQxSwitch* s = dynamic_cast<const cmQxSwitch*>(fromComponent))
        return static_cast<qx_switch_dimension_t>(s->dimension);
    if (const cmQxSwitch* s = dynamic_cast<const cmQxSwitch*>(toComponent))
        return static_cast<qx_switch_dimension_t>(s->dimension);
    dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: Wire %s doesn't have a switch in at least one of its two ends\n",
             "QxSwitchDimension_t cmQxWire::qxDimension() const", id.chars());
    return QX_DIM_NONE;
}

cmQxBP* cmQxWire::fromBP() const {
    if (cmQxBP* b = dynamic_cast<cmQxBP*>(fromComponent)) return b;
    // The result can be null here too, when the switch has not been given its base partition.
    if (const cmQxSwitch* s = dynamic_cast<const cmQxSwitch*>(fromComponent)) return s->bp;
    return nullptr;
}

// Sorts by line order: in one dimension, a wire from position 0 comes before one from position 2
// whatever their ports, and the port decides between wires from the same position. The to end
// plays no part, so two wires that differ only there compare as equal.
bool cmQxWire::operator<(const cmQxWire& o) const {
    const int da = qxDimension(), db = o.qxDimension();
    if (da != db) return da < db;
    const cmQxBP* a = fromBP();
    const cmQxBP* b = o.fromBP();
    // A wire without a from base partition gets -1 and sorts ahead of position 0 in its dimension.
    const int pa = a != nullptr ? a->position(da) : -1, pb = b != nullptr ? b->position(db) : -1;
    if (pa != pb) return pa < pb;
    return fromPort < o.fromPort;
}

// A partition uses a wire whole, so the requirement moves by 1. These seven calls change exclusive
// and leave reserved alone.
void cmQxWire::increaseRequirementsOnResources() { exclusive.increaseRequirement(1); }
void cmQxWire::decreaseRequirementsOnResources() { exclusive.decreaseRequirement(1); }
void cmQxWire::initializeRequirementsOnResources() { exclusive.resetRequirement(); }
void cmQxWire::decreaseRealResourcesByRequirements() { exclusive.decreaseRealResourcesByRequirements(); }
void cmQxWire::increaseRealResourcesByRequirements() { exclusive.increaseRealResourcesByRequirements(); }
void cmQxWire::decreaseVirtualResourcesByRequirements() { exclusive.decreaseVirtualResourcesByRequirements(); }
void cmQxWire::increaseVirtualResourcesByRequirements() { exclusive.increaseVirtualResourcesByRequirements(); }

// A planning space needs both amounts set up, since the tests below read the reservation marks as
// well as the use in it.
void cmQxWire::initializeVirtualResourcesFromVirtualSpace(const int& space) {
    exclusive.resetVirtual(space);
    reserved.resetVirtual(space);
}

// Takes the partition off the wire. The wire's own state and reservationIncluded stay as they are.
// In each amount the real value is zeroed before space 0 is reset.
void cmQxWire::cleanPartitionData() {
    for (ResourceAmount<int>* a : {&exclusive, &reserved}) {
        a->setReal(0);
        a->resetVirtual(0);
    }
    partitionId = "";
    currentPartitionState(0);
    reuseWeight = 0;
}

namespace {

// The switch end that is not up, or null.
const cmQxSwitch* downSwitchEnd(const cmQxWire* w) {
    // The from end is looked at first, so it is the one reported when both switches are down. An
    // end that is a base partition fails the cast and is passed over; its state is not judged
    // here.
    for (Context* end : {w->fromComponent, w->toComponent}) {
        const cmQxSwitch* s = dynamic_cast<const cmQxSwitch*>(end);
        if (s != nullptr && s->state != 0) return s;
    }
    return nullptr;
}

const char* switchStateText(const cmQxSwitch* s) { return enum_to_string(static_cast<qx_switch_state_t>(s->state)); }

}  // namespace

// The checks run in a fixed order and stop at the first failure, so a refused wire adds one reason
// even if several apply. The order therefore decides what is reported: a busy wire that is also
// down is reported as busy or set aside for top-dog.
int cmQxWire::test_schedule_with_requirements(bool have, cmStep* step, int reservationMode, bool forReservation) {
    const char* stateText = enum_to_string(static_cast<qx_wire_state_t>(state));
    const int req = exclusive.getAmountRequirement(), virt = exclusive.getVirtual();
    // A nonzero requirement means the current trial has already taken the wire, which refuses it
    // even when have is true. With requirement 0 and a virtual count of 1, the wire passes if have
    // is true, as the count may be the caller's own, and fails otherwise.
    if (req != 0 || (!have && virt != 0)) {
        dprintfx(D_FULLDEBUG, 0,
                 "QX: test_schedule_with_requirements() - cmQxWire::exclusive overbooked (Wire=\"%s\" "
                 "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
                 id.chars(), have ? 1 : 0, req, virt);
        // Space 0 is looked at to choose the wording; the wire is refused either way.
        if (qx_top_dog_space(exclusive.getVirtual(0) == 0))
            qx_add_reason("Wire \"%s\" is set aside for top-dog.\n", id.chars());
        else
            qx_add_reason("Wire \"%s\" is busy.\n", id.chars());
        return 1;
    }
    // A trial for a reservation may use a wire that is down now. The switch check further down is
    // waived for the same case, but the reservation checks are not.
    if (state != 0 && !forReservation) {
        dprintfx(D_FULLDEBUG, 0, "QX: test_schedule_with_requirements() - cmQxWire is not UP (Wire=\"%s\" state=\"%s\"\n",
                 id.chars(), stateText);
        qx_add_reason("Wire \"%s\" is not UP (state = %s).\n", id.chars(), stateText);
        return 1;
    }
    if (!reserved.testVirtual(1, 1)) {
        dprintfx(D_FULLDEBUG, 0,
                 "QX: test_schedule_with_requirements() - cmQxWire is set aside for advance reservation (Wire=\"%s\" "
                 "state=\"%s\"\n",
                 id.chars(), stateText);
        qx_add_reason("Wire \"%s\" is set aside for advance reservation.\n", id.chars());
        return 1;
    }
    // A bound step must stay on wires marked as included in its reservation; mode 1 lifts this.
    // Steps that are not bound skip the check.
    if (qx_step_bound(step) && !reservationIncluded && reservationMode != 1) {
        dprintfx(D_FULLDEBUG, 0,
                 "QX: test_schedule_with_requirements() - cmQxWire is not included in advance reservation "
                 "(Wire=\"%s\" state=\"%s\"\n",
                 id.chars(), stateText);
        qx_add_reason("Wire \"%s\" is not included in advance reservation.\n", id.chars());
        return 1;
    }
    const cmQxSwitch* down = forReservation ? nullptr : downSwitchEnd(this);
    if (down != nullptr) {
        dprintfx(D_FULLDEBUG, 0, "QX: test_schedule_with_requirements() - cmQxSwitch is not UP (Switch=\"%s\" state=\"%s\"\n",
                 down->id.chars(), switchStateText(down));
        qx_add_reason("Switch \"%s\" is not UP (state = %s).\n", down->id.chars(), switchStateText(down));
        return 1;
    }
    return 0;
}

// Judges a wire of a chosen solution. Unlike the trial test it ignores the requirement and has no
// allowance for a resource already held or for a reservation, so a down wire or switch is refused
// here in each case.
int cmQxWire::check_solution(cmStep* step, int reservationMode) {
    const char* stateText = enum_to_string(static_cast<qx_wire_state_t>(state));
    const int virt = exclusive.getVirtual();
    // One unit of use is enough to refuse, because the wire cannot be shared.
    if (virt >= 1) {
        dprintfx(D_FULLDEBUG, 0, "QX: check_solution Wire \"%s\" has exclusiveVirt=%d\n", id.chars(), virt);
        if (qx_top_dog_space(exclusive.getVirtual(0) == 0))
            qx_add_reason("Wire \"%s\" is set aside for top-dog.\n", id.chars());
        else
            qx_add_reason("Wire \"%s\" is busy.\n", id.chars());
        return 1;
    }
    if (state != 0) {
        dprintfx(D_FULLDEBUG, 0, "QX: check_solution Wire \"%s\" is not UP (state=\"%s\")\n", id.chars(), stateText);
        qx_add_reason("Wire \"%s\" is not UP (state=\"%s\").\n", id.chars(), stateText);
        return 1;
    }
    if (!reserved.testVirtual(1, 1)) {
        dprintfx(D_FULLDEBUG, 0, "QX: check_solution Wire \"%s\" is set aside for advance reservation\n", id.chars());
        qx_add_reason("Wire \"%s\" is set aside for advance reservation.\n", id.chars());
        return 1;
    }
    if (qx_step_bound(step) && !reservationIncluded && reservationMode != 1) {
        dprintfx(D_FULLDEBUG, 0, "QX: check_solution Wire \"%s\" is not included in advance reservation\n", id.chars());
        qx_add_reason("Wire \"%s\" is not included in advance reservation.\n", id.chars());
        return 1;
    }
    if (const cmQxSwitch* down = downSwitchEnd(this)) {
        dprintfx(D_FULLDEBUG, 0, "QX: check_solution Switch \"%s\" is not UP (state=\"%s\")\n", down->id.chars(),
                 switchStateText(down));
        qx_add_reason("Switch \"%s\" is not UP (state=\"%s\").\n", down->id.chars(), switchStateText(down));
        return 1;
    }
    dprintfx(D_FULLDEBUG, 0, "QX: check_solution Wire \"%s\" can be used\n", id.chars());
    return 0;
}
