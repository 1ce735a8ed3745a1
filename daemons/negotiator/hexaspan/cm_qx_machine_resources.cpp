// The resource layers of the whole model: a trial's requirements added,
// taken out and applied to the real or the planning layer, the cleaning
// before a reload; the reservation counts of a reserved partition and the
// include marks of the reservation being scheduled.
#include <algorithm>
#include <cstring>

#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_io_node.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_node_card.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "hexaspan/cm_qx_switch.h"
#include "hexaspan/cm_qx_wire.h"
#include "reservations/cm_reservation.h"

namespace {

// Every base partition in model order, every wire in list order.
template <class F>
void eachBP(const cmQxMachine& m, F f) {
    // A machine without a base partition array is skipped silently, so the whole-model loops below
    // can be called on it without a check of their own.
    if (m.BPs == nullptr) return;
    const int n = m.machineSize.x * m.machineSize.y * m.machineSize.z;
    // The array is sized by the three extents multiplied, so a machine of 4 x 3 x 2 has 24 slots.
    // Slots may be empty, and the null test keeps the callbacks from ever seeing a null pointer.
    for (int i = 0; i < n; i++)
        if (m.BPs[i] != nullptr) f(m.BPs[i]);
}

template <class F>
void eachWire(cmQxMachine& m, F f) {
    // The null cursor starts the walk at the head of the list. The list holds the base type
    // QxWire, and the cast relies on its entries having been created as cmQxWire.
    UiList<QxWire>::cursor_t c = nullptr;
    while (QxWire* w = m.wireList.list.next(c)) f(static_cast<cmQxWire*>(w));
}

template <class F>
void eachManagedPartition(cmQxMachine& m, F f) {
    // Without a partition manager there are no managed partitions to visit. Partitions that exist
    // only in requirementPartitions are not reached by this walk, so callers that need those loop
    // over that list themselves.
    if (m.partitionManager == nullptr) return;
    for (auto it = m.partitionManager->partitions.begin(); it != m.partitionManager->partitions.end(); ++it)
        f(it.value());
}

// Gives back the references that increaseRequirementsOnResourcesBy took, one for each entry, so a
// partition added twice is released twice. The list is cleared right after, because a released
// partition may be gone and must not be reached through it again.
void dropRequirementPartitions(std::vector<cmQxPartition*>& list) {
    for (cmQxPartition* q : list) q->rel_ref(nullptr);
    list.clear();
}

// The machine's port connection of the same ports as c, or null.
QxPortConnection* samePorts(QxSwitch* sw, const QxPortConnection* c) {
    // Both ports have to agree: a connection from the same port to a different one counts as
    // another connection. The first match in list order is returned.
    UiList<QxPortConnection>::cursor_t cur = nullptr;
    while (QxPortConnection* pc = sw->portConnectionList.list.next(cur))
        if (pc->fromPort == c->fromPort && pc->toPort == c->toPort) return pc;
    return nullptr;
}

}  // namespace

// Adds the needs of p to the requirement amounts of its base partitions, its wires and the
// partition itself. Neither the real nor the planning layer changes here; that waits for one of
// the methods that apply the requirements.
QxManager::return_codes cmQxMachine::increaseRequirementsOnResourcesBy(cmQxPartition* p) {
    for (cmQxBP* bp : p->bps) bp->increaseRequirementsOnResources(p);
    for (cmQxWire* w : p->wires) w->increaseRequirementsOnResources();
    p->increaseRequirementsOnResources();
    // The list keeps a bare pointer, so the reference is taken before p is stored. It keeps p
    // alive until dropRequirementPartitions releases it, even if the caller lets go of its own
    // reference in between.
    p->get_ref(nullptr);
    requirementPartitions.push_back(p);
    return QxManager::QX_SUCCESS;
}

// Takes the amounts of p back out of the same three places the increase put them, so p must still
// have the same base partitions and wires as when it was added.
QxManager::return_codes cmQxMachine::decreaseRequirementsOnResourcesBy(cmQxPartition* p) {
    for (cmQxBP* bp : p->bps) bp->decreaseRequirementsOnResources(p);
    for (cmQxWire* w : p->wires) w->decreaseRequirementsOnResources();
    p->decreaseRequirementsOnResources();
    return QxManager::QX_SUCCESS;
}

// With a partition, only the requirement amounts of its own components are reset, which avoids a
// walk over the whole model. With null, every base partition, wire and managed partition is reset.
QxManager::return_codes cmQxMachine::initializeRequirementsOnResources(cmQxPartition* p) {
    if (p != nullptr) {
        for (cmQxBP* bp : p->bps) bp->initializeRequirementsOnResources();
        for (cmQxWire* w : p->wires) w->initializeRequirementsOnResources();
        p->initializeRequirementsOnResources();
    } else {
        eachBP(*this, [](cmQxBP* bp) { bp->initializeRequirementsOnResources(); });
        eachWire(*this, [](cmQxWire* w) { w->initializeRequirementsOnResources(); });
        eachManagedPartition(*this, [](cmQxPartition* q) { q->initializeRequirementsOnResources(); });
    }
    // Both branches end here, so the whole list is emptied even when only the components of one
    // partition were reset. Partitions added earlier by other calls lose their entry and their
    // reference too.
    dropRequirementPartitions(requirementPartitions);
    return QxManager::QX_SUCCESS;
}

// Applies the collected requirements to the planning layer, either for the components of p or,
// with null, for the whole machine. The requirements and requirementPartitions stay as they are,
// so the same trial can still be reversed or applied to the real layer afterwards.
QxManager::return_codes cmQxMachine::decreaseVirtualResourcesByRequirements(cmQxPartition* p) {
    if (p != nullptr) {
        for (cmQxBP* bp : p->bps) bp->decreaseVirtualResourcesByRequirements(nullptr);
        for (cmQxWire* w : p->wires) w->decreaseVirtualResourcesByRequirements();
        p->decreaseVirtualResourcesByRequirements();
    } else {
        eachBP(*this, [](cmQxBP* bp) { bp->decreaseVirtualResourcesByRequirements(nullptr); });
        eachWire(*this, [](cmQxWire* w) { w->decreaseVirtualResourcesByRequirements(); });
        // The loop takes the partitions of the trial and not those of the manager, so a candidate
        // that the manager does not hold is covered as well.
        for (cmQxPartition* q : requirementPartitions) q->decreaseVirtualResourcesByRequirements();
    }
    return QxManager::QX_SUCCESS;
}

// The counterpart of decreaseVirtualResourcesByRequirements, with the same walk and the same
// choice between p and the whole machine. To reverse a change, call it with the same argument and
// before the requirements are reset, since the amounts are read from them.
QxManager::return_codes cmQxMachine::increaseVirtualResourcesByRequirements(cmQxPartition* p) {
    if (p != nullptr) {
        for (cmQxBP* bp : p->bps) bp->increaseVirtualResourcesByRequirements(nullptr);
        for (cmQxWire* w : p->wires) w->increaseVirtualResourcesByRequirements();
        p->increaseVirtualResourcesByRequirements();
    } else {
        eachBP(*this, [](cmQxBP* bp) { bp->increaseVirtualResourcesByRequirements(nullptr); });
        eachWire(*this, [](cmQxWire* w) { w->increaseVirtualResourcesByRequirements(); });
        for (cmQxPartition* q : requirementPartitions) q->increaseVirtualResourcesByRequirements();
    }
    return QxManager::QX_SUCCESS;
}

// The base partitions here are handed p, whereas the virtual methods and the real decrease hand
// them null. Check the base partition's method before making these calls uniform.
QxManager::return_codes cmQxMachine::increaseRealResourcesByRequirements(cmQxPartition* p) {
    if (p != nullptr) {
        for (cmQxBP* bp : p->bps) bp->increaseRealResourcesByRequirements(p);
        for (cmQxWire* w : p->wires) w->increaseRealResourcesByRequirements();
    }
    for (cmQxPartition* q : requirementPartitions) q->increaseRealResourcesByRequirements();
    // Applying to the real layer ends the trial: the references are released and the list is empty
    // afterwards. Work that still needs the listed partitions has to come before this line.
    dropRequirementPartitions(requirementPartitions);
    return QxManager::QX_SUCCESS;
}

// Commits a trial to the real layer. The amounts are changed first, then the components of each
// listed partition are labelled with its id and state, and last the references are released. The
// step is used only when p is given.
QxManager::return_codes cmQxMachine::decreaseRealResourcesByRequirements(cmStep* step, cmQxPartition* p) {
    if (p == nullptr) {
        eachBP(*this, [](cmQxBP* bp) { bp->decreaseRealResourcesByRequirements(nullptr); });
        eachWire(*this, [](cmQxWire* w) { w->decreaseRealResourcesByRequirements(); });
    } else {
        for (cmQxBP* bp : p->bps) bp->decreaseRealResourcesByRequirements(nullptr);
        for (cmQxWire* w : p->wires) w->decreaseRealResourcesByRequirements();
        // Records which step holds the partition. test_schedule_with_requirements reads this field
        // later: a busy partition with no step is refused unless the manager lists it as
        // terminating and available.
        p->step = step;
    }
    for (cmQxPartition* q : requirementPartitions) {
        UiList<QxSwitch>::cursor_t sc = nullptr;
        while (QxSwitch* qs = q->switchList.list.next(sc)) {
            // Switches without connections are passed over before the lookup, so one that the
            // machine does not know causes no error message when there is nothing to copy from it.
            if (qs->portConnectionList.list.count == 0) continue;
            auto found = switchesByName.find(qs->id);
            if (found == switchesByName.end()) {
                dprintfx(D_ALWAYS, 0, "QX: ERROR in %s: switch \"%s\" of partition \"%s\" not found in hash\n",
                         __PRETTY_FUNCTION__, qs->id.chars(), q->id.chars());
                // Only this switch is left out. The partition's other switches, its base
                // partitions and its wires are still labelled, and the method still returns
                // success.
                continue;
            }
            cmQxSwitch* ms = found.value();
            UiList<QxPortConnection>::cursor_t pc = nullptr;
            ContextList<QxPortConnection>::cursor_t add = nullptr;
            while (QxPortConnection* c = qs->portConnectionList.list.next(pc)) {
                // An existing connection of the same ports is relabelled in place, so the
                // machine's switch does not collect duplicates. If it already has port 1 to port 2
                // under an older partition id, that object takes the new id and state; otherwise a
                // new one is appended.
                QxPortConnection* target = samePorts(ms, c);
                if (target == nullptr) {
                    target = new QxPortConnection;
                    target->fromPort = c->fromPort;
                    target->toPort = c->toPort;
                    ms->portConnectionList.insert_last(target, add);
                }
                target->partitionId = c->partitionId;
                target->partitionState = c->partitionState;
            }
        }
        for (cmQxBP* bp : q->bps) {
            // A small partition labels its node cards and leaves the base partition's own id and
            // state alone, because it uses just some of the cards and the base partition does not
            // belong to it as a whole.
            if (q->small) {
                for (cmQxNodeCard* nc : q->nodeCards) {
                    nc->partitionId = q->id;
                    nc->partitionState = q->state;
                }
            } else {
                bp->partitionId = q->id;
                bp->partitionState = q->state;
            }
        }
        for (cmQxWire* w : q->wires) {
            w->partitionId = q->id;
            w->partitionState = q->state;
        }
        q->decreaseRealResourcesByRequirements();
    }
    dropRequirementPartitions(requirementPartitions);
    return QxManager::QX_SUCCESS;
}

// Rebuilds the planning amounts of the whole model from the given planning space. Partitions are
// taken from the manager here, so a candidate found only in requirementPartitions is not touched.
QxManager::return_codes cmQxMachine::initializeVirtualResourcesFromVirtualSpace(const int& space) {
    eachBP(*this, [&](cmQxBP* bp) { bp->initializeVirtualResourcesFromVirtualSpace(space); });
    eachWire(*this, [&](cmQxWire* w) { w->initializeVirtualResourcesFromVirtualSpace(space); });
    eachManagedPartition(*this, [&](cmQxPartition* q) { q->initializeVirtualResourcesFromVirtualSpace(space); });
    return QxManager::QX_SUCCESS;
}

// Cleans the partition data held by base partitions, switches and wires, which includes the kind
// of labels written by decreaseRealResourcesByRequirements. The managed partitions themselves are
// not changed.
QxManager::return_codes cmQxMachine::cleanPartitionData() {
    eachBP(*this, [](cmQxBP* bp) { bp->cleanPartitionData(); });
    UiList<QxSwitch>::cursor_t sc = nullptr;
    while (QxSwitch* s = switchList.list.next(sc)) static_cast<cmQxSwitch*>(s)->cleanPartitionData();
    eachWire(*this, [](cmQxWire* w) { w->cleanPartitionData(); });
    return QxManager::QX_SUCCESS;
}

// ---------------------------------------------------------------- reservations

namespace {

// An I/O node of the node card named by a partition record's entry: its id,
// or the node card's id, "-" and its id (the form the partition loading
// writes).
cmQxIONode* ionodeNamed(cmQxNodeCard* nc, const string& entry) {
    // For a node card "N04" with an I/O node "J00", both "J00" and "N04-J00" find the node, while
    // "N05-J00" does not, since the prefix must be this card's id. An entry that matches nothing
    // gives null, and the callers report it.
    for (cmQxIONode* io : nc->ionodes) {
        if (io->id == entry) return io;
        string full = nc->id;
        full += "-";
        full += io->id;
        if (full == entry) return io;
    }
    return nullptr;
}

// The four lines a reserved partition's change logs when one of its
// components is not in the machine, one set per change.
struct ReservedPartitionTexts {
    // The key that reservedPartitionTexts compares. The other members are format strings: wire and
    // bp take one name, nc takes the node card and then the base partition, and io takes the I/O
    // node and then the node card. A changed text must keep this number and order of arguments.
    const char* op;
    const char* wire;
    const char* bp;
    const char* nc;
    const char* io;
};

const ReservedPartitionTexts kReservedPartitionTexts[] = {
    {"increaseRealResourcesByReservedPartition",
     "RES: increaseRealResourcesByReservedPartition() ERROR: wire \"%s\" not found in qx machine\n",
     "RES: increaseRealResourcesByReservedPartition() ERROR: bp \"%s\" not found in qx machine\n",
     "RES: increaseRealResourcesByReservedPartition() ERROR: nc \"%s\" not found in bp \"%s\" of qx machine\n",
     "RES: increaseRealResourcesByReservedPartition() ERROR: IONode \"%s\" not found in NC \"%s\" of qx machine\n"},
    {"decreaseRealResourcesByReservedPartition",
     "RES: decreaseRealResourcesByReservedPartition() ERROR: wire \"%s\" not found in qx machine\n",
     "RES: decreaseRealResourcesByReservedPartition() ERROR: bp \"%s\" not found in qx machine\n",
     "RES: decreaseRealResourcesByReservedPartition() ERROR: nc \"%s\" not found in bp \"%s\" of qx machine\n",
     "RES: decreaseRealResourcesByReservedPartition() ERROR: IONode \"%s\" not found in NC \"%s\" of qx machine\n"},
    {"increaseVirtualResourcesByReservedPartition",
     "RES: increaseVirtualResourcesByReservedPartition() ERROR: wire \"%s\" not found in qx machine\n",
     "RES: increaseVirtualResourcesByReservedPartition() ERROR: bp \"%s\" not found in qx machine\n",
     "RES: increaseVirtualResourcesByReservedPartition() ERROR: nc \"%s\" not found in bp \"%s\" of qx machine\n",
     "RES: increaseVirtualResourcesByReservedPartition() ERROR: IONode \"%s\" not found in NC \"%s\" of qx machine\n"},
    {"decreaseVirtualResourcesByReservedPartition",
     "RES: decreaseVirtualResourcesByReservedPartition() ERROR: wire \"%s\" not found in qx machine\n",
     "RES: decreaseVirtualResourcesByReservedPartition() ERROR: bp \"%s\" not found in qx machine\n",
     "RES: decreaseVirtualResourcesByReservedPartition() ERROR: nc \"%s\" not found in bp \"%s\" of qx machine\n",
     "RES: decreaseVirtualResourcesByReservedPartition() ERROR: IONode \"%s\" not found in NC \"%s\" of qx machine\n"},
};

const ReservedPartitionTexts& reservedPartitionTexts(const char* op) {
    for (const ReservedPartitionTexts& t : kReservedPartitionTexts)
        if (strcmp(t.op, op) == 0) return t;
    // An op that matches no entry gets the first set, so the caller always has valid format
    // strings, though the log line would then name the real increase.
    return kReservedPartitionTexts[0];
}

template <void (ResourceAmount<int>::*Op)()>
void applyOne(ResourceAmount<int>& a) {
    // The requirement is reset first so that exactly one unit is applied. If a trial had left 3
    // there, adding 1 without the reset would move 4 units. A requirement still wanted in this
    // amount is lost.
    a.resetRequirement();
    a.increaseRequirement(1);
    (a.*Op)();
}

}  // namespace

// Walks a partition record by names and calls apply on the reservation amount of each component
// found. The op argument only selects the log texts, so it has to name the same change that apply
// makes. A null record fails at once, and so does the first name that is not in the machine.
QxManager::return_codes cmQxMachine::applyReservedPartition(QxPartition* p, const char* op,
                                                           void (*apply)(ResourceAmount<int>&)) {
    if (p == nullptr) return QxManager::QX_FAILURE;
    const ReservedPartitionTexts& texts = reservedPartitionTexts(op);
    for (int i = 0; i < p->wireIds.size(); i++) {
        auto w = wiresByName.find(p->wireIds[i]);
        if (w == wiresByName.end()) {
            dprintfx(D_ALWAYS, 0, texts.wire, p->wireIds[i].chars());
            return QxManager::QX_FAILURE;
        }
        apply(w.value()->reserved);
    }
    const int cards = p->nodeCardIds.size();
    for (int i = 0; i < p->bpIds.size(); i++) {
        auto b = bpsByName.find(p->bpIds[i]);
        if (b == bpsByName.end()) {
            dprintfx(D_ALWAYS, 0, texts.bp, p->bpIds[i].chars());
            return QxManager::QX_FAILURE;
        }
        cmQxBP* bp = b.value();
        // A record without node cards reserves the base partition as a whole. One with node cards
        // counts as a part, and the details go to the cards below it. check_solution looks at both
        // counts and refuses the base partition for either.
        if (cards == 0) {
            apply(bp->reservedWhole);
            continue;
        }
        apply(bp->reservedPart);
        cmQxNodeCard* last = nullptr;
        for (int k = 0; k < cards; k++) {
            auto n = bp->nodeCardsByName.find(p->nodeCardIds[k]);
            if (n == bp->nodeCardsByName.end()) {
                dprintfx(D_ALWAYS, 0, texts.nc, p->nodeCardIds[k].chars(), bp->id.chars());
                return QxManager::QX_FAILURE;
            }
            cmQxNodeCard* nc = last = n.value();
            // A single card with a size under 32 is only partly reserved, so its I/O nodes are
            // counted one by one. For example, size 16 on one card takes this branch, while size
            // 32 on one card, or size 64 on two, counts whole cards.
            if (cards == 1 && p->size < 32) {
                apply(nc->reservedPart);
                for (int j = 0; j < p->ionodeIds.size(); j++) {
                    cmQxIONode* io = ionodeNamed(nc, p->ionodeIds[j]);
                    if (io == nullptr) {
                        dprintfx(D_ALWAYS, 0, texts.io, p->ionodeIds[j].chars(), nc->id.chars());
                        return QxManager::QX_FAILURE;
                    }
                    apply(io->reserved);
                }
            } else {
                apply(nc->reservedWhole);
            }
        }
        // The quarter is counted once per base partition, through the last card of the loop, and
        // not once per card: four cards add one unit to it. The loop has run when cards is above
        // 1, so last is not null here.
        if (cards > 1 && last->quarterRef != nullptr) apply(last->quarterRef->reserved);
    }
    return QxManager::QX_SUCCESS;
}

// The four public methods differ only in the operation they hand to applyReservedPartition. An
// increase and its decrease must be given records with the same names and size, otherwise
// different counts are changed.
QxManager::return_codes cmQxMachine::increaseRealResourcesByReservedPartition(QxPartition* p) {
    return applyReservedPartition(p, "increaseRealResourcesByReservedPartition",
                                  &applyOne<&ResourceAmount<int>::increaseRealResourcesByRequirements>);
}

QxManager::return_codes cmQxMachine::decreaseRealResourcesByReservedPartition(QxPartition* p) {
    return applyReservedPartition(p, "decreaseRealResourcesByReservedPartition",
                                  &applyOne<&ResourceAmount<int>::decreaseRealResourcesByRequirements>);
}

QxManager::return_codes cmQxMachine::increaseVirtualResourcesByReservedPartition(QxPartition* p) {
    return applyReservedPartition(p, "increaseVirtualResourcesByReservedPartition",
                                  &applyOne<&ResourceAmount<int>::increaseVirtualResourcesByRequirements>);
}

QxManager::return_codes cmQxMachine::decreaseVirtualResourcesByReservedPartition(QxPartition* p) {
    return applyReservedPartition(p, "decreaseVirtualResourcesByReservedPartition",
                                  &applyOne<&ResourceAmount<int>::decreaseVirtualResourcesByRequirements>);
}

// Clears the include marks of the previous reservation. It has to run before
// addReservationToIncludeResources, which only sets marks and would otherwise add to the old ones.
QxManager::return_codes cmQxMachine::initializeReservationIncludeResources() {
    eachBP(*this, [](cmQxBP* bp) { bp->initializeReservationIncludeResources(); });
    eachWire(*this, [](cmQxWire* w) { w->reservationIncluded = false; });
    return QxManager::QX_SUCCESS;
}

// Marks the components of the reservation's partition by the same walk as applyReservedPartition,
// but sets flags in place of counts, so repeating it for the same reservation changes nothing
// more. The reservation is read before any test and must not be null.
QxManager::return_codes cmQxMachine::addReservationToIncludeResources(cmReservation* reservation) {
    QxPartition* p = reservation->reservationQxPartition;
    const char* rid = reservation->id.chars();
    if (p == nullptr) {
        dprintfx(D_ALWAYS, 0,
                 "RES: addReservationToIncludeResources() ERROR: invoked with reservation %s which has NULL partition "
                 "object\n",
                 rid);
        return QxManager::QX_FAILURE;
    }
    dprintfx(D_FULLDEBUG, 0, "RES: addReservationToIncludeResources(%s)\n", rid);
    for (int i = 0; i < p->wireIds.size(); i++) {
        auto w = wiresByName.find(p->wireIds[i]);
        if (w == wiresByName.end()) {
            dprintfx(D_ALWAYS, 0, "RES: addReservationToIncludeResources() ERROR: wire \"%s\" not found in qx machine\n",
                     p->wireIds[i].chars());
            return QxManager::QX_FAILURE;
        }
        w.value()->reservationIncluded = true;
    }
    const int cards = p->nodeCardIds.size();
    for (int i = 0; i < p->bpIds.size(); i++) {
        auto b = bpsByName.find(p->bpIds[i]);
        if (b == bpsByName.end()) {
            dprintfx(D_ALWAYS, 0, "RES: addReservationToIncludeResources() ERROR: bp \"%s\" not found in qx machine\n",
                     p->bpIds[i].chars());
            return QxManager::QX_FAILURE;
        }
        cmQxBP* bp = b.value();
        if (cards == 0) {
            bp->reservationInclude(true);
            continue;
        }
        // Only the part mark is set for a base partition reserved by node cards. The
        // reservationIncluded mark, which check_solution asks for, is not set by this line.
        bp->reservationIncludedPart = true;
        cmQxNodeCard* last = nullptr;
        for (int k = 0; k < cards; k++) {
            auto n = bp->nodeCardsByName.find(p->nodeCardIds[k]);
            if (n == bp->nodeCardsByName.end()) {
                dprintfx(D_ALWAYS, 0,
                         "RES: addReservationToIncludeResources() ERROR: nc \"%s\" not found in bp \"%s\" of qx machine\n",
                         p->nodeCardIds[k].chars(), bp->id.chars());
                return QxManager::QX_FAILURE;
            }
            cmQxNodeCard* nc = last = n.value();
            // The same split as size < 32 in applyReservedPartition. The two conditions have to
            // stay alike, or the marks and the counts of one reservation would fall on different
            // levels.
            if (cards == 1 && p->size <= 31) {
                nc->reservationIncludedPart = true;
                for (int j = 0; j < p->ionodeIds.size(); j++) {
                    cmQxIONode* io = ionodeNamed(nc, p->ionodeIds[j]);
                    if (io == nullptr) {
                        dprintfx(D_ALWAYS, 0,
                                 "RES: addReservationToIncludeResources() ERROR: IONode \"%s\" not found in NC \"%s\" "
                                 "of qx machine\n",
                                 p->ionodeIds[j].chars(), nc->id.chars());
                        return QxManager::QX_FAILURE;
                    }
                    io->reservationIncluded = true;
                    dprintfx(0, D_HEXASPANONE_HI,
                             "RES: ION: addReservationToIncludeResources(): IONode \"%s\" of NC \"%s\" in reservation "
                             "%s is included.\n",
                             p->ionodeIds[j].chars(), nc->id.chars(), rid);
                }
            } else {
                nc->reservationInclude(true);
            }
        }
        // As with the counts, the quarter is marked through the last card and only when there is
        // more than one card.
        if (cards > 1 && last->quarterRef != nullptr) last->quarterRef->reservationIncluded = true;
    }
    return QxManager::QX_SUCCESS;
}
