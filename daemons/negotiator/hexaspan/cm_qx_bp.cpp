#include "hexaspan/cm_qx_bp.h"

#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_node_card.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_switch.h"
#include "hexaspan/cm_qx_wire.h"
#include "hexaspan/qx_bridge_read.h"
#include "hexaspan/qx_reasons.h"
#include "model/class_rec.h"
#include "model/cm_step.h"

int qx_min_partition_size(int ionodes) {
    if (ionodes >= 32) return 16;
    if (ionodes >= 16) return 32;
    if (ionodes >= 8) return 64;
    if (ionodes >= 4) return 128;
    return 512;
}

cmQxBP::cmQxBP() { drained = 0; }

cmQxBP::~cmQxBP() {
    for (cmQxQuarter& q : quarters) q.nodeCards.clear();
    nodeCardsByName.clear();
    switches.clear();
    wiresFromBP.clear();
    wiresToBP.clear();
}

void cmQxBP::logAmounts(const char* fn) const {
    if (!dprintf_flag_is_set(0, D_HEXASPANONE_HI)) return;
    dprintfx(0, D_HEXASPANONE_HI, "QX: BP=%s: ex: %s in %s\n", id.chars(), string(exclusive).chars(), fn);
    dprintfx(0, D_HEXASPANONE_HI, "QX: BP=%s: ru: %s in %s\n", id.chars(), string(stepsRunning).chars(), fn);
}

int cmQxBP::position(int dimension) const {
    switch (dimension) {
    case QX_DIM_X: return kw_loc.x;
    case QX_DIM_Y: return kw_loc.y;
    case QX_DIM_Z: return kw_loc.z;
    }
    return -1;
}

namespace {

// A state of 0 with fewer than all 16 node cards up counts as state 3.
int effectiveState(int raw, int cardsUp) { return raw == 0 && cardsUp != 16 ? 3 : raw; }

}  // namespace

int cmQxBP::initResources(rm_BP_t* bp) {
    string bpId;
    Size3D loc;
    int sdbFlag = 0, raw = 0, cardsUp = 0;
    QxBridgeRead::text(bp, QXB_BP_ID, bpId);
    QxBridgeRead::size(bp, QXB_BP_LOCATION, loc);
    QxBridgeRead::byte(bp, QXB_BP_SDB, sdbFlag);
    int rc = QxBridgeRead::number(bp, QXB_BP_STATE, raw);
    rc += QxBridgeRead::number(bp, QXB_BP_NODE_CARDS_UP, cardsUp);
    raw = effectiveState(raw, cardsUp);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to get BP info from DB\n");
        return rc;
    }
    sdb = sdbFlag;
    basePartitionState(raw);
    id = bpId;
    rm_loc = loc;
    kw_loc = loc;

    rm_nodecard_list_t* list = nullptr;
    int count = 0, total = 0;
    int lrc = rm_get_nodecards_p(id.chars(), &list);
    if (lrc == 0) lrc = QxBridgeRead::number(list, QXB_NODE_CARD_COUNT, count);
    if (lrc != 0) dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to read the node cards of BP %s (rc=%d)\n", id.chars(), lrc);
    ContextList<QxNodeCard>::cursor_t cur = nullptr;
    for (int k = 0; lrc == 0 && k < count; k++) {
        rm_nodecard_t* h = nullptr;
        if (QxBridgeRead::handle(list, k == 0 ? QXB_FIRST_NODE_CARD : QXB_NEXT_NODE_CARD, h) != 0 || h == nullptr)
            break;
        cmQxNodeCard* nc = new cmQxNodeCard;
        nc->initResources(this, h);
        nc->updateResources(h);
        if (nc->quarter != QX_QNAV) {
            nc->quarterRef = &quarters[nc->quarter];
            quarters[nc->quarter].addNodeCard(nc);
        }
        nodeCardList.insert_last(nc, cur);
        nodeCardsByName.insert(nc->id, nc);
        total += nc->ionodeCount;
    }
    ionode_count = total;
    min_partition_size = qx_min_partition_size(total);
    if (list != nullptr) rm_free_nodecard_list_p(list);
    dprintfx(D_ALWAYS, 0,
             "KW: QX: BP=%s rm_loc = (%d,%d,%d) nodecard_count = %d ionode_count = %d min_partition_size = %d\n",
             id.chars(), rm_loc.x, rm_loc.y, rm_loc.z, nodeCardList.list.count, ionode_count, min_partition_size);
    return 0;
}

int cmQxBP::rereadNodeCards(int& sum, const char* fn) {
    rm_nodecard_list_t* list = nullptr;
    int count = 0, total = 0;
    int rc = rm_get_nodecards_p(id.chars(), &list);
    if (rc == 0) rc = QxBridgeRead::number(list, QXB_NODE_CARD_COUNT, count);
    sum += rc;
    for (int k = 0; rc == 0 && k < count; k++) {
        rm_nodecard_t* h = nullptr;
        string ncId;
        int r = QxBridgeRead::handle(list, k == 0 ? QXB_FIRST_NODE_CARD : QXB_NEXT_NODE_CARD, h);
        if (r == 0) r = QxBridgeRead::text(h, QXB_NODE_CARD_ID, ncId);
        sum += r;
        auto found = nodeCardsByName.find(ncId);
        if (r != 0 || found == nodeCardsByName.end()) {
            dprintfx(D_ALWAYS, 0, "ERROR in %s: failed to locate nodecard %s! Must re-init.\n", fn, ncId.chars());
            rm_free_nodecard_list_p(list);
            return QxManager::QX_MUST_REINIT;
        }
        cmQxNodeCard* nc = found.value();
        if (nc->updateResources(h) == QxManager::QX_MUST_REINIT) {
            rm_free_nodecard_list_p(list);
            return QxManager::QX_MUST_REINIT;
        }
        total += nc->ionodeCount;
    }
    ionode_count = count > 0 ? total : 0;
    min_partition_size = qx_min_partition_size(ionode_count);
    if (list != nullptr) rm_free_nodecard_list_p(list);
    return 0;
}

int cmQxBP::updateResources(rm_BP_t* bp, int mode) {
    string partition;
    int raw = 0, memory = 0, partState = 0, sdbFlag = 0, sd = 0, cardsUp = 0;
    int rc = QxBridgeRead::number(bp, QXB_BP_STATE, raw);
    rc += QxBridgeRead::number(bp, QXB_BP_CNODE_MEMORY, memory);
    rc += QxBridgeRead::text(bp, QXB_BP_PARTITION_ID, partition);
    rc += QxBridgeRead::number(bp, QXB_BP_PARTITION_STATE, partState);
    rc += QxBridgeRead::byte(bp, QXB_BP_SDB, sdbFlag);
    rc += QxBridgeRead::byte(bp, QXB_BP_SD, sd);
    rc += QxBridgeRead::number(bp, QXB_BP_NODE_CARDS_UP, cardsUp);
    raw = effectiveState(raw, cardsUp);
    const int oldState = state, oldSdb = sdb;
    if (rc == 0) {
        partitionId = partition;
        basePartitionState(raw);
        basePartitionCnodeMemory(memory);
        currentPartitionState(partState);
        sdb = sdbFlag;
        const bool unchanged = state == 0 && oldState == 0 && sdb == 0 && oldSdb == 0 && mode != 2;
        if (!unchanged) {
            int r = rereadNodeCards(rc, __PRETTY_FUNCTION__);
            if (r == QxManager::QX_MUST_REINIT) return r;
        }
    }
    dprintfx(D_ALWAYS, 0, "KW: QX: BP=%s SDB=%s PT=%s(%s)\n", id.chars(), sdb ? "Y" : "N", partition.chars(),
             enum_to_string(rm_to_QxPartitionState_t(partState)));
    return rc;
}

cmQxSwitch* cmQxBP::getSwitch(int dimension) const {
    for (cmQxSwitch* s : switches)
        if (s->dimension == dimension) return s;
    return nullptr;
}

cmQxWire* cmQxBP::toSwitchWire(int dimension) const {
    for (cmQxWire* w : wiresFromBP) {
        cmQxSwitch* s = dynamic_cast<cmQxSwitch*>(w->toComponent);
        if (s != nullptr && s->dimension == dimension) return w;
    }
    return nullptr;
}

cmQxWire* cmQxBP::fromSwitchWire(int dimension) const {
    for (cmQxWire* w : wiresToBP) {
        cmQxSwitch* s = dynamic_cast<cmQxSwitch*>(w->fromComponent);
        if (s != nullptr && s->dimension == dimension) return w;
    }
    return nullptr;
}

const char* cmQxBP::availability_to_string(int available) { return available ? "AVAILABLE" : "NOT AVAILABLE"; }

void cmQxBP::increaseRequirementsOnResources(cmQxPartition* p) {
    if (p->small) {
        for (cmQxNodeCard* nc : p->nodeCards) nc->increaseRequirementsOnResources(p);
        if (!p->nodeCards.empty() && p->nodeCards[0]->quarterRef != nullptr)
            p->nodeCards[0]->quarterRef->increaseRequirementsOnResources();
        if (p->nodeCards.size() > 4 && p->nodeCards[4]->quarterRef != nullptr)
            p->nodeCards[4]->quarterRef->increaseRequirementsOnResources();
    } else {
        exclusive.increaseRequirement(1);
    }
    stepsRunning.increaseRequirement(1);
    logAmounts(__PRETTY_FUNCTION__);
}

void cmQxBP::decreaseRequirementsOnResources(cmQxPartition* p) {
    if (p->small) {
        for (cmQxNodeCard* nc : p->nodeCards) nc->decreaseRequirementsOnResources(p);
        if (!p->nodeCards.empty() && p->nodeCards[0]->quarterRef != nullptr)
            p->nodeCards[0]->quarterRef->decreaseRequirementsOnResources();
        if (p->nodeCards.size() > 4 && p->nodeCards[4]->quarterRef != nullptr)
            p->nodeCards[4]->quarterRef->decreaseRequirementsOnResources();
    } else {
        exclusive.decreaseRequirement(1);
    }
    stepsRunning.decreaseRequirement(1);
    logAmounts(__PRETTY_FUNCTION__);
}

void cmQxBP::initializeRequirementsOnResources() {
    UiList<QxNodeCard>::cursor_t cur = nullptr;
    while (QxNodeCard* nc = nodeCardList.list.next(cur)) static_cast<cmQxNodeCard*>(nc)->initializeRequirementsOnResources();
    for (cmQxQuarter& q : quarters) q.initializeRequirementsOnResources();
    exclusive.resetRequirement();
    stepsRunning.resetRequirement();
    logAmounts(__PRETTY_FUNCTION__);
}

void cmQxBP::applyWalk(cmQxPartition* p, void (cmQxNodeCard::*ncOp)(cmQxPartition*), void (cmQxQuarter::*qOp)()) {
    if (p == nullptr) {
        UiList<QxNodeCard>::cursor_t cur = nullptr;
        while (QxNodeCard* nc = nodeCardList.list.next(cur)) (static_cast<cmQxNodeCard*>(nc)->*ncOp)(nullptr);
    } else if (p->small) {
        for (cmQxNodeCard* nc : p->nodeCards) (nc->*ncOp)(p);
    } else {
        return;
    }
    for (cmQxQuarter& q : quarters) (q.*qOp)();
}

void cmQxBP::decreaseRealResourcesByRequirements(cmQxPartition* p) {
    applyWalk(p, &cmQxNodeCard::decreaseRealResourcesByRequirements, &cmQxQuarter::decreaseRealResourcesByRequirements);
    exclusive.decreaseRealResourcesByRequirements();
    stepsRunning.decreaseRealResourcesByRequirements();
    logAmounts(__PRETTY_FUNCTION__);
}

void cmQxBP::increaseRealResourcesByRequirements(cmQxPartition* p) {
    if (p != nullptr)
        applyWalk(p, &cmQxNodeCard::increaseRealResourcesByRequirements,
                  &cmQxQuarter::increaseRealResourcesByRequirements);
    exclusive.increaseRealResourcesByRequirements();
    stepsRunning.increaseRealResourcesByRequirements();
    logAmounts(__PRETTY_FUNCTION__);
}

void cmQxBP::decreaseVirtualResourcesByRequirements(cmQxPartition* p) {
    applyWalk(p, &cmQxNodeCard::decreaseVirtualResourcesByRequirements,
              &cmQxQuarter::decreaseVirtualResourcesByRequirements);
    exclusive.decreaseVirtualResourcesByRequirements();
    stepsRunning.decreaseVirtualResourcesByRequirements();
    logAmounts(__PRETTY_FUNCTION__);
}

void cmQxBP::increaseVirtualResourcesByRequirements(cmQxPartition* p) {
    applyWalk(p, &cmQxNodeCard::increaseVirtualResourcesByRequirements,
              &cmQxQuarter::increaseVirtualResourcesByRequirements);
    exclusive.increaseVirtualResourcesByRequirements();
    stepsRunning.increaseVirtualResourcesByRequirements();
    logAmounts(__PRETTY_FUNCTION__);
}

void cmQxBP::initializeVirtualResourcesFromVirtualSpace(const int& space) {
    UiList<QxNodeCard>::cursor_t cur = nullptr;
    while (QxNodeCard* nc = nodeCardList.list.next(cur))
        static_cast<cmQxNodeCard*>(nc)->initializeVirtualResourcesFromVirtualSpace(space);
    for (cmQxQuarter& q : quarters) q.initializeVirtualResourcesFromVirtualSpace(space);
    for (ResourceAmount<int>* a : {&exclusive, &stepsRunning, &reservedWhole, &reservedPart}) a->resetVirtual(space);
    logAmounts(__PRETTY_FUNCTION__);
}

void cmQxBP::cleanPartitionData() {
    UiList<QxNodeCard>::cursor_t cur = nullptr;
    while (QxNodeCard* nc = nodeCardList.list.next(cur)) static_cast<cmQxNodeCard*>(nc)->cleanPartitionData();
    for (cmQxQuarter& q : quarters) q.cleanPartitionData();
    for (ResourceAmount<int>* a : {&exclusive, &stepsRunning, &reservedWhole, &reservedPart}) {
        a->setReal(0);
        a->resetVirtual(0);
    }
    partitionId = "";
    currentPartitionState(0);
    reuseWeight = 0;
}

void cmQxBP::reservationInclude(bool on) {
    UiList<QxNodeCard>::cursor_t cur = nullptr;
    while (QxNodeCard* nc = nodeCardList.list.next(cur)) static_cast<cmQxNodeCard*>(nc)->reservationInclude(on);
    for (cmQxQuarter& q : quarters) q.reservationIncluded = on;
    reservationIncluded = on;
}

void cmQxBP::initializeReservationIncludeResources() {
    reservationInclude(false);
    reservationIncludedPart = false;
}

int cmQxBP::test_schedule_with_requirements(cmQxPartition* p, bool have, cmStep* step, int reservationMode,
                                           bool forReservation) {
    const bool small = p->small != 0;
    auto refuse = [&](const string& reason) {
        dprintfx(D_FULLDEBUG, 0, "QX: test_schedule_with_requirements() - %s", reason.chars());
        return 1;
    };
    const char* stateText = enum_to_string(static_cast<qx_bp_state_t>(state));
    if (!small && state != 0 && !forReservation)
        return refuse(qx_add_reason("BP \"%s\" is not UP (state=\"%s\").\n", id.chars(), stateText));
    if (small && state != 0 && reservationMode != 1)
        dprintfx(D_FULLDEBUG, 0,
                 "QX: test_schedule_with_requirements() - WARNING! cmQxBP is not UP (BP=\"%s\" state=\"%s\")\n",
                 id.chars(), stateText);
    if (step != nullptr && !step->qxRequirementsSatisfied(this))
        return refuse(qx_add_reason("BP \"%s\" does not pass qx_requirements check.\n", id.chars()));
    if (onDrain) return refuse(qx_add_reason("BP \"%s\" is on drain list.\n", id.chars()));
    if (step != nullptr && (step->class_rec == nullptr || !step->class_rec->canUseQxClass(id.chars())))
        return refuse(qx_add_reason("BP \"%s\" cannot be used by job class.\n", id.chars()));
    if (!reservedWhole.testVirtual(1, 1) || (!small && !reservedPart.testVirtual(1, 1)))
        return refuse(qx_add_reason("BP \"%s\" is set aside for advance reservation.\n", id.chars()));
    if (qx_step_bound(step) && !reservationIncluded && !(small && reservationIncludedPart) && reservationMode != 1)
        return refuse(qx_add_reason("BP \"%s\" is not included in advance reservation.\n", id.chars()));
    const int exReq = exclusive.getAmountRequirement(), ruReq = stepsRunning.getAmountRequirement();
    const int exVirt = exclusive.getVirtual(), ruVirt = stepsRunning.getVirtual();
    if (exReq == 0 && (small || ruReq < 1) && (have || (exVirt == 0 && (small || ruVirt < 1)))) return 0;
    dprintfx(D_FULLDEBUG, 0,
             "QX: test_schedule_with_requirements() - cmQxBP::exclusive overbooked (BP=\"%s\" have_this_resource=%d "
             "exclusive_req=%d exclusive_virtual=%d steps_running_req=%d steps_running_virtual=%d "
             "small_partition=%d)\n",
             id.chars(), have ? 1 : 0, exReq, exVirt, ruReq, ruVirt, small ? 1 : 0);
    if (qx_top_dog_space(exclusive.getVirtual(0) == 0 && (small || stepsRunning.getVirtual(0) == 0)))
        qx_add_reason("BP \"%s\" is set aside for top-dog.\n", id.chars());
    else
        qx_add_reason("BP \"%s\" is busy.\n", id.chars());
    return 1;
}
