/*
 * Keeps one I/O node's part of the machine model: its identity, the partition now on it, and the
 * amounts exclusive and reserved that the scheduling test weighs. initResources() comes first,
 * because the later log lines and refusal reasons print the names it sets; updateResources() then
 * refreshes the partition. The requirement calls set up an amount in exclusive, the real and
 * virtual calls apply it, and test_schedule_with_requirements() judges the result. Changes are
 * traced through logAmount(), which prints exclusive but not reserved.
 */
#include "hexaspan/cm_qx_io_node.h"

#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_node_card.h"
#include "hexaspan/qx_bridge_read.h"
#include "hexaspan/qx_reasons.h"
#include "model/cm_step.h"

cmQxIONode::~cmQxIONode() = default;

void cmQxIONode::logAmount(const char* fn) const {
    // The temporary string lives until the whole call ends, so the pointer from chars() stays
    // valid while dprintfx() uses it.
    dprintfx(0, D_HEXASPANONE_HI, "QX: ION=%s: %s in %s\n", fullName.chars(), string(exclusive).chars(), fn);
}

int cmQxIONode::initResources(cmQxNodeCard* owner, rm_ionode_t* ionode) {
    string ionodeId, ip;
    // Both reads go into locals, so a failure leaves the members as they were.
    int rc = QxBridgeRead::text(ionode, QXB_IONODE_ID, ionodeId);
    rc += QxBridgeRead::text(ionode, QXB_IONODE_IP_ADDRESS, ip);
    int result = 0;
    if (rc == 0) {
        id = ionodeId;
        // Name and id are copied from the owner, which must have its own set by now: owner "A" and
        // I/O node id "B" give "A-B".
        fullName = owner->fullName;
        fullName += "-";
        fullName += id;
        nodeCardId = owner->id;
        ipAddress = ip;
        dprintfx(0, D_HEXASPANONE_HI, "QX: ION=%s IP=%s\n", fullName.chars(), ipAddress.chars());
    } else {
        dprintfx(D_ALWAYS, 0, "QX: ERROR in %s when initializing resources.\n", __PRETTY_FUNCTION__);
        result = 1;
    }
    logAmount(__PRETTY_FUNCTION__);
    return result;
}

int cmQxIONode::updateResources(rm_ionode_t* ionode) {
    string partition;
    int raw = 0;
    int rc = QxBridgeRead::text(ionode, QXB_IONODE_PARTITION_ID, partition);
    rc += QxBridgeRead::number(ionode, QXB_IONODE_PARTITION_STATE, raw);
    // Partition and state are replaced together or not at all; a failed read of either keeps the
    // previous pair.
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to get ionode info from the Bridge API.\n");
        return 1;
    }
    partitionId = partition;
    partitionState = rm_to_QxPartitionState_t(raw);
    const char* stateText = enum_to_string(static_cast<qx_partition_state_t>(partitionState));
    dprintfx(0, D_HEXASPANONE_HI, "QX: updateResources() IONode=%s IP=%s currentPartitionId/State=%s/%s\n",
             fullName.chars(), ipAddress.chars(), partitionId.chars(), stateText);
    if (raw != 0) dprintfx(D_ALWAYS, 0, "KW: QX: ION=%s PT=%s(%s)\n", fullName.chars(), partitionId.chars(), stateText);
    logAmount(__PRETTY_FUNCTION__);
    return 0;
}

// Works in steps of 1, so each call needs one matching decreaseRequirementsOnResources() or a
// reset.
void cmQxIONode::increaseRequirementsOnResources() {
    exclusive.increaseRequirement(1);
    logAmount(__PRETTY_FUNCTION__);
}
void cmQxIONode::decreaseRequirementsOnResources() {
    exclusive.decreaseRequirement(1);
    logAmount(__PRETTY_FUNCTION__);
}
void cmQxIONode::initializeRequirementsOnResources() {
    exclusive.resetRequirement();
    logAmount(__PRETTY_FUNCTION__);
}
// No amount is passed here or in the next three methods: exclusive applies the requirement it
// already holds, which must therefore be set up first.
void cmQxIONode::decreaseRealResourcesByRequirements() {
    exclusive.decreaseRealResourcesByRequirements();
    logAmount(__PRETTY_FUNCTION__);
}
void cmQxIONode::increaseRealResourcesByRequirements() {
    exclusive.increaseRealResourcesByRequirements();
    logAmount(__PRETTY_FUNCTION__);
}
void cmQxIONode::decreaseVirtualResourcesByRequirements() {
    exclusive.decreaseVirtualResourcesByRequirements();
    logAmount(__PRETTY_FUNCTION__);
}
void cmQxIONode::increaseVirtualResourcesByRequirements() {
    exclusive.increaseVirtualResourcesByRequirements();
    logAmount(__PRETTY_FUNCTION__);
}
// Unlike the requirement steps, this resets reserved along with exclusive, so both start from the
// same space.
void cmQxIONode::initializeVirtualResourcesFromVirtualSpace(const int& space) {
    exclusive.resetVirtual(space);
    reserved.resetVirtual(space);
    logAmount(__PRETTY_FUNCTION__);
}

// Clears what changes with the partition but keeps id, names and address, so updateResources() can
// fill the node again without a new initResources().
void cmQxIONode::cleanPartitionData() {
    exclusive.setReal(0);
    exclusive.resetVirtual(0);
    reserved.setReal(0);
    reserved.resetVirtual(0);
    partitionId = "";
    partitionState = rm_to_QxPartitionState_t(0);
    logAmount(__PRETTY_FUNCTION__);
}

int cmQxIONode::test_schedule_with_requirements(bool have, cmStep* step, int reservationMode, bool) {
    const bool bound = qx_step_bound(step);
    if (!reserved.testVirtual(1, 1)) {
        qx_add_reason("IONode \"%s\" of NC \"%s\" is set aside for advance reservation.\n", id.chars(),
                      nodeCardId.chars());
        return 1;
    }
    // For a bound step the node must carry the reservationIncluded mark, unless reservationMode is
    // 1.
    if (bound && !reservationIncluded && reservationMode != 1) {
        qx_add_reason("IONode \"%s\" of NC \"%s\" is not included in advance reservation.\n", id.chars(),
                      nodeCardId.chars());
        return 1;
    }
    // With requirement 0 and virtual amount 1, a step that has the node passes and one that
    // doesn't is refused; with both at 0 either passes.
    if (exclusive.getAmountRequirement() == 0 && (have || exclusive.getVirtual() == 0)) return 0;
    dprintfx(D_FULLDEBUG, 0,
             "QX: test_schedule_with_requirements() - cmQxIONode::exclusive overbooked (IONode=%s NC=%s "
             "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
             id.chars(), nodeCardId.chars(), have ? 1 : 0, exclusive.getAmountRequirement(), exclusive.getVirtual());
    // The refusal is already settled; this only picks the reason reported.
    if (qx_top_dog_space(exclusive.getVirtual(0) == 0))
        qx_add_reason("IONode \"%s\" of NC \"%s\" is set aside for top-dog.\n", id.chars(), nodeCardId.chars());
    else
        qx_add_reason("IONode \"%s\" of NC \"%s\" is busy.\n", id.chars(), nodeCardId.chars());
    return 1;
}
