/*
 * Keeps one node card's place in the scheduling model: filled from bridge records, charged and
 * relieved as partitions are planned on it, and tested before a step gets it. A size of 32 c-nodes
 * splits the work: from there up a partition takes the card itself through exclusive, below it
 * takes single I/O nodes. In both cases stepsRunning counts it, which is how a whole-card request
 * notices small partitions. Amounts are first gathered as requirements, and the real and virtual
 * methods then apply them. The test reads the requirements and the virtual amounts, so both must
 * be set up before it runs.
 */
#include "hexaspan/cm_qx_node_card.h"

#include <algorithm>

#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_io_node.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/qx_bridge_read.h"
#include "hexaspan/qx_reasons.h"
#include "model/cm_step.h"

// The vector holds plain pointers, so clearing it deletes no I/O node.
cmQxNodeCard::~cmQxNodeCard() { ionodes.clear(); }

void cmQxNodeCard::logAmounts(const char* fn) const {
    // Returns before any amount is turned into text, so the calls at the end of nearly every
    // method here cost little while the flag is off.
    if (!dprintf_flag_is_set(0, D_HEXASPANONE_HI)) return;
    dprintfx(0, D_HEXASPANONE_HI, "QX: NC=%s: ex: %s in %s\n", fullName.chars(), string(exclusive).chars(), fn);
    dprintfx(0, D_HEXASPANONE_HI, "QX: NC=%s: ru: %s in %s\n", fullName.chars(), string(stepsRunning).chars(), fn);
}

// All five fields are read into locals first, so a failed read returns 1 with the card's own
// fields untouched and no I/O nodes created.
int cmQxNodeCard::initResources(cmQxBP* owner, rm_nodecard_t* nodecard) {
    string ncId;
    int q = 0, count = 0, st = 0, sdbFlag = 0;
    int rc = QxBridgeRead::text(nodecard, QXB_NODE_CARD_ID, ncId);
    rc += QxBridgeRead::number(nodecard, QXB_NODE_CARD_QUARTER, q);
    rc += QxBridgeRead::number(nodecard, QXB_NODE_CARD_IONODES, count);
    rc += QxBridgeRead::number(nodecard, QXB_NODE_CARD_STATE, st);
    rc += QxBridgeRead::byte(nodecard, QXB_NODE_CARD_SDB, sdbFlag);
    int result = 0;
    if (rc == 0) {
        id = ncId;
        // The full name joins the base partition and the card: owner "R00" and card "N04" give
        // "R00-N04". It is the name the log lines use, while bpId keeps the owner's part alone.
        fullName = owner->id;
        fullName += "-";
        fullName += id;
        bpId = owner->id;
        qxNodeCardQuarter(q);
        ionodeCount = count;
        qxNodeCardState(st);
        sdb = sdbFlag;
        ContextList<QxIONode>::cursor_t cur = nullptr;
        for (int k = 0; k < ionodeCount; k++) {
            rm_ionode_t* h = nullptr;
            // The first request starts the record's I/O node walk and later ones continue it, so
            // the order of the calls matters. An entry without a handle is skipped, which can
            // leave ionodes shorter than ionodeCount.
            if (QxBridgeRead::handle(nodecard, k == 0 ? QXB_FIRST_IONODE : QXB_NEXT_IONODE, h) != 0 || h == nullptr)
                continue;
            cmQxIONode* io = new cmQxIONode;
            io->initResources(this, h);
            ionodeList.insert_last(io, cur);
            ionodes.push_back(io);
        }
        dprintfx(D_ALWAYS, 0, "KW: QX: NC=%s Quarter = %d ionodeCount = %d\n", fullName.chars(), quarter, ionodeCount);
    } else {
        dprintfx(D_ALWAYS, 0, "QX: ERROR in %s when initializing resources.\n", __PRETTY_FUNCTION__);
        result = 1;
    }
    logAmounts(__PRETTY_FUNCTION__);
    return result;
}

// Nothing is stored until all reads have succeeded, so a return of 1 leaves the previous values in
// place.
int cmQxNodeCard::updateResources(rm_nodecard_t* nodecard) {
    string partition;
    int raw = 0, st = 0, count = 0, sdbFlag = 0;
    int rc = QxBridgeRead::text(nodecard, QXB_NODE_CARD_PARTITION_ID, partition);
    rc += QxBridgeRead::number(nodecard, QXB_NODE_CARD_PARTITION_STATE, raw);
    rc += QxBridgeRead::number(nodecard, QXB_NODE_CARD_STATE, st);
    rc += QxBridgeRead::number(nodecard, QXB_NODE_CARD_IONODES, count);
    rc += QxBridgeRead::byte(nodecard, QXB_NODE_CARD_SDB, sdbFlag);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to get node card state from the Bridge API.\n");
        return 1;
    }
    // Saved before the new values overwrite them, because the condition below compares old with
    // new.
    const int oldState = state, oldCount = ionodeCount, oldSdb = sdb;
    ionodeCount = count;
    qxNodeCardState(st);
    partitionId = partition;
    currentPartitionState(raw);
    sdb = sdbFlag;
    // The I/O nodes are skipped only for a card that was and is in state 0, had and has no SDB
    // flag, and kept its count. A card going from state 1 back to 0 is still read once more
    // through oldState, so its I/O nodes pick up the recovery.
    if (ionodeCount > 0 && (state != 0 || oldState != 0 || sdb || oldSdb || ionodeCount != oldCount)) {
        for (int k = 0; k < ionodeCount; k++) {
            rm_ionode_t* h = nullptr;
            string ioId;
            int r = QxBridgeRead::handle(nodecard, k == 0 ? QXB_FIRST_IONODE : QXB_NEXT_IONODE, h);
            if (r == 0) r = QxBridgeRead::text(h, QXB_IONODE_ID, ioId);
            auto found = std::find_if(ionodes.begin(), ionodes.end(), [&](cmQxIONode* io) { return io->id == ioId; });
            if (r != 0 || found == ionodes.end()) {
                dprintfx(D_ALWAYS, 0, "ERROR in %s: failed to locate ionode %s! Must re-init.\n", __PRETTY_FUNCTION__,
                         ioId.chars());
                // By now the card's own fields and the I/O nodes before this one already carry new
                // values, so the caller gets a partly updated card and has to rebuild the model.
                return QxManager::QX_MUST_REINIT;
            }
            (*found)->updateResources(h);
        }
    }
    if (raw != 0)
        dprintfx(D_ALWAYS, 0, "KW: QX: NC=%s SDB=%s PT=%s(%s)\n", fullName.chars(), sdb ? "Y" : "N", partitionId.chars(),
                 enum_to_string(static_cast<qx_partition_state_t>(partitionState)));
    logAmounts(__PRETTY_FUNCTION__);
    return 0;
}

// Size 32 adds one to exclusive; size 16 leaves exclusive alone and adds one to each I/O node of
// the partition. Both add one to stepsRunning.
void cmQxNodeCard::increaseRequirementsOnResources(cmQxPartition* p) {
    if (p->size > 31)
        exclusive.increaseRequirement(1);
    else
        for (cmQxIONode* io : p->ionodes) io->increaseRequirementsOnResources();
    stepsRunning.increaseRequirement(1);
    logAmounts(__PRETTY_FUNCTION__);
}

// Undoes increaseRequirementsOnResources, and balances only when called with a partition on the
// same side of the size limit.
void cmQxNodeCard::decreaseRequirementsOnResources(cmQxPartition* p) {
    if (p->size > 31)
        exclusive.decreaseRequirement(1);
    else
        for (cmQxIONode* io : p->ionodes) io->decreaseRequirementsOnResources();
    stepsRunning.decreaseRequirement(1);
    logAmounts(__PRETTY_FUNCTION__);
}

// Resets every I/O node of the card, not just those of one partition, so nothing gathered for an
// earlier candidate remains.
void cmQxNodeCard::initializeRequirementsOnResources() {
    for (cmQxIONode* io : ionodes) io->initializeRequirementsOnResources();
    exclusive.resetRequirement();
    stepsRunning.resetRequirement();
    logAmounts(__PRETTY_FUNCTION__);
}

namespace {

// The I/O nodes an apply operation walks: all of the node card's for the
// whole node card, the partition's when it is smaller than a node card.
const std::vector<cmQxIONode*>* appliedIONodes(cmQxNodeCard* nc, cmQxPartition* p, bool wholeForm) {
    // No partition means the card as a whole, and wholeForm decides whether its I/O nodes are then
    // walked too.
    if (p == nullptr) return wholeForm ? &nc->ionodes : nullptr;
    // Null for 32 c-nodes or more: the caller then applies only the card's two amounts, matching
    // where the requirement was put.
    return p->size < 32 ? &p->ionodes : nullptr;
}

}  // namespace

void cmQxNodeCard::decreaseRealResourcesByRequirements(cmQxPartition* p) {
    if (const std::vector<cmQxIONode*>* l = appliedIONodes(this, p, true))
        for (cmQxIONode* io : *l) io->decreaseRealResourcesByRequirements();
    exclusive.decreaseRealResourcesByRequirements();
    stepsRunning.decreaseRealResourcesByRequirements();
    logAmounts(__PRETTY_FUNCTION__);
}

// Passes false for wholeForm, unlike the other three apply methods: without a partition only
// exclusive and stepsRunning change here, and the I/O nodes are not visited.
void cmQxNodeCard::increaseRealResourcesByRequirements(cmQxPartition* p) {
    if (const std::vector<cmQxIONode*>* l = appliedIONodes(this, p, false))
        for (cmQxIONode* io : *l) io->increaseRealResourcesByRequirements();
    exclusive.increaseRealResourcesByRequirements();
    stepsRunning.increaseRealResourcesByRequirements();
    logAmounts(__PRETTY_FUNCTION__);
}

void cmQxNodeCard::decreaseVirtualResourcesByRequirements(cmQxPartition* p) {
    if (const std::vector<cmQxIONode*>* l = appliedIONodes(this, p, true))
        for (cmQxIONode* io : *l) io->decreaseVirtualResourcesByRequirements();
    exclusive.decreaseVirtualResourcesByRequirements();
    stepsRunning.decreaseVirtualResourcesByRequirements();
    logAmounts(__PRETTY_FUNCTION__);
}

void cmQxNodeCard::increaseVirtualResourcesByRequirements(cmQxPartition* p) {
    if (const std::vector<cmQxIONode*>* l = appliedIONodes(this, p, true))
        for (cmQxIONode* io : *l) io->increaseVirtualResourcesByRequirements();
    exclusive.increaseVirtualResourcesByRequirements();
    stepsRunning.increaseVirtualResourcesByRequirements();
    logAmounts(__PRETTY_FUNCTION__);
}

void cmQxNodeCard::initializeVirtualResourcesFromVirtualSpace(const int& space) {
    for (cmQxIONode* io : ionodes) io->initializeVirtualResourcesFromVirtualSpace(space);
    // The two reservation amounts are reset along with the holder counts, since the schedule test
    // reads the virtual layer of all four.
    for (ResourceAmount<int>* a : {&exclusive, &stepsRunning, &reservedWhole, &reservedPart}) a->resetVirtual(space);
    logAmounts(__PRETTY_FUNCTION__);
}

// Empties the card of partitions before they are loaded anew. The reservation marks are not
// touched, and gathered requirements have their own reset in initializeRequirementsOnResources.
void cmQxNodeCard::cleanPartitionData() {
    for (cmQxIONode* io : ionodes) io->cleanPartitionData();
    for (ResourceAmount<int>* a : {&exclusive, &stepsRunning, &reservedWhole, &reservedPart}) {
        a->setReal(0);
        a->resetVirtual(0);
    }
    partitionId = "";
    currentPartitionState(0);
    reuseWeight = 0;
}

void cmQxNodeCard::reservationInclude(bool on) {
    for (cmQxIONode* io : ionodes) io->reservationIncluded = on;
    reservationIncluded = on;
    // Switching off also drops the partial mark; switching on leaves it as it was.
    if (!on) reservationIncludedPart = false;
}

void cmQxNodeCard::initializeReservationIncludeResources() {
    reservationInclude(false);
    reservationIncludedPart = false;
}

// Returns 0 when the card can take the partition, else 1 with a reason added. The checks run from
// state through reservations to occupancy, so the first obstacle found is the one reported.
int cmQxNodeCard::test_schedule_with_requirements(cmQxPartition* p, bool have, cmStep* step, int reservationMode,
                                                  bool forReservation) {
    const bool small = p->size < 32;
    const char* q = enum_to_string(static_cast<qx_quarter_t>(quarter));
    auto refuse = [&](const string& reason) {
        dprintfx(D_FULLDEBUG, 0, "QX: test_schedule_with_requirements() - %s", reason.chars());
        return 1;
    };
    // A test made for a reservation passes this check even when the card is not up.
    if (state != 0 && !forReservation)
        return refuse(qx_add_reason("NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is not UP at the moment (state=\"%s\").\n",
                                    id.chars(), q, bpId.chars(),
                                    enum_to_string(static_cast<qx_node_card_state_t>(state))));
    // A whole-card reservation stops every partition; a partial one stops only those that need the
    // whole card, as a small partition may use the remaining I/O nodes.
    if (!reservedWhole.testVirtual(1, 1) || (!small && !reservedPart.testVirtual(1, 1)))
        return refuse(qx_add_reason("NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is set aside for advance reservation.\n",
                                    id.chars(), q, bpId.chars()));
    // A step bound to a reservation needs the card marked as included. For a small partition the
    // partial mark is enough, and mode 1 waives the rule.
    if (qx_step_bound(step) && !reservationIncluded && !(small && reservationIncludedPart) && reservationMode != 1)
        return refuse(qx_add_reason(
            "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is not included in advance reservation.\n", id.chars(), q,
            bpId.chars()));
    const int exReq = exclusive.getAmountRequirement(), ruReq = stepsRunning.getAmountRequirement();
    const int exVirt = exclusive.getVirtual(), ruVirt = stepsRunning.getVirtual();
    // With no requirement and exclusive 0 but stepsRunning 1, size 16 passes, leaving conflicts to
    // the I/O nodes, while size 32 is refused because something already runs on part of the card.
    // When the step has the resource, the virtual amounts are ignored and only the requirements
    // count.
    if (exReq == 0 && (small || ruReq < 1) && (have || (exVirt == 0 && (small || ruVirt < 1)))) return 0;
    dprintfx(D_FULLDEBUG, 0,
             "QX: test_schedule_with_requirements() - cmNodeCard::exclusive overbooked (NodeCard=%s BP=%s "
             "have_this_resource=%d exclusive_req=%d exclusive_virtual=%d steps_running_req=%d "
             "steps_running_virtual=%d smallerThanNodeCard=%d)\n",
             id.chars(), bpId.chars(), have ? 1 : 0, exReq, exVirt, ruReq, ruVirt, small ? 1 : 0);
    // Chooses only the wording of the reason; the card is refused either way.
    if (qx_top_dog_space(exclusive.getVirtual(0) == 0 && (small || stepsRunning.getVirtual(0) == 0)))
        qx_add_reason("NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is set aside for top-dog.\n", id.chars(), q,
                      bpId.chars());
    else
        qx_add_reason("NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is busy.\n", id.chars(), q, bpId.chars());
    return 1;
}
