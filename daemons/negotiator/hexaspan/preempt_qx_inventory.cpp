// The machine line's part of the resource tracker's inventory: every
// indexed partition, base partition (with its quarters, busy node cards and
// I/O nodes), switch out of service and busy wire, with their amounts and
// the partitions on them.
#include "cm/cm.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_io_node.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_node_card.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "hexaspan/cm_qx_quarter.h"
#include "hexaspan/cm_qx_wire.h"
#include "preempt/preempt_resources_tracker.h"

namespace {

const char* const kInventoryFn = "static void PreemptResourcesTracker::printHexaspanOneInventory()";

string amount(ResourceAmount<int>& a) { return PreemptResourcesTracker::resourceAmountToString(a, 0); }

const char* stateText(int s) { return enum_to_string(static_cast<qx_partition_state_t>(s)); }

// Both the running amount and the virtual amount at index 0 must be zero. With a real amount of 0
// and a virtual amount of 1 the component does not count as idle and is still printed.
bool idle(ResourceAmount<int>& a) { return a.getReal() == 0 && a.getVirtual(0) == 0; }

}  // namespace

// Takes no lock itself: the full inventory calls it with the manager's lock already held for
// reading. A null manager prints nothing, which lets callers pass on whatever they found.
void PreemptResourcesTracker::printHexaspanOnePartitionInventory(cmQxPartitionManager* pm)
{
    if (pm == nullptr) return;
    for (auto it = pm->partitions.begin(); it != pm->partitions.end(); ++it) {
        cmQxPartition* p = it.value();
        dprintfx(D_ALWAYS, 0, "KW: QX: PT=%s(%s) ex=%s KW's=%s reusable=%s shape=%dx%dx%d sz=%d conn=%s\n",
                 p->id.chars(), stateText(p->state), amount(p->exclusive).chars(), p->ownPartition ? "T" : "F",
                 p->isReusable() ? "T" : "F", p->shape.x, p->shape.y, p->shape.z, p->size,
                 enum_to_string(static_cast<qx_connection_t>(p->connection)));
    }
}

void PreemptResourcesTracker::printHexaspanOnePartitionInventory()
{
    printHexaspanOnePartitionInventory(cm::thecm != nullptr ? cm::thecm->qxPartitionManager : nullptr);
}

void PreemptResourcesTracker::printHexaspanOneInventory()
{
    cm* d = cm::thecm;
    cmQxMachine* m = d != nullptr ? d->qxMachine() : nullptr;
    if (m == nullptr) {
        dprintfx(D_ALWAYS, 0, "QX: inventory ERROR: cm::thecm->qxMachine() is NULL!\n");
        return;
    }
    // The machine lock comes before the partition manager's, the same order the reservation
    // selection uses for its write locks. Taking them the other way round here could deadlock
    // against it. Read mode is enough because the walk changes nothing.
    traced_read_lock(m->contextSemaphore(), kInventoryFn, "qx_machine.lock");
    cmQxPartitionManager* pm = d->qxPartitionManager;
    // The manager may be absent while the machine exists; the components are then printed without
    // the partition lines. The pointer is read once, so this test and the one at the release
    // agree.
    if (pm != nullptr) traced_read_lock(pm->lock, kInventoryFn, "qx_part_manager.lock");
    printHexaspanOneInventory(m, pm);
    if (pm != nullptr) traced_release(pm->lock, kInventoryFn, "qx_part_manager.lock");
    traced_release(m->contextSemaphore(), kInventoryFn, "qx_machine.lock");
}

// Expects a machine that is not null and both locks held by the caller; a null manager is
// accepted.
void PreemptResourcesTracker::printHexaspanOneInventory(cmQxMachine* m, cmQxPartitionManager* pm)
{
    printHexaspanOnePartitionInventory(pm);
    UiList<QxBP>::cursor_t bc = nullptr;
    while (QxBP* rec = m->bpList.list.next(bc)) {
        cmQxBP* bp = static_cast<cmQxBP*>(rec);
        dprintfx(D_ALWAYS, 0, "KW: QX: BP=%s(%s%s) SDB=%s ex=%s ru=%s PT=%s(%s)\n", bp->id.chars(),
                 enum_to_string(static_cast<qx_bp_state_t>(bp->state)), bp->onDrain ? "; drained" : "",
                 bp->sdb ? "Y" : "N", amount(bp->exclusive).chars(), amount(bp->stepsRunning).chars(),
                 bp->partitionId.chars(), stateText(bp->partitionState));
        // A drained base partition, or one without SDB, gets its summary line only. This also
        // skips its node cards and I/O nodes, even when one of them is in use.
        if (bp->onDrain || !bp->sdb) continue;
        string quarters("ru = ");
        // The index picks the array entry and is also cast to the quarter's enum value for its
        // name, so the order of the quarters array has to match the enum.
        for (int q = 0; q < 4; q++) {
            quarters += amount(bp->quarters[q].inUse);
            quarters += "(";
            quarters += enum_to_string(static_cast<qx_quarter_t>(q));
            quarters += ") ";
        }
        dprintfx(D_ALWAYS, 0, "KW: QX: BP=%s %s\n", bp->id.chars(), quarters.chars());
        UiList<QxNodeCard>::cursor_t nc = nullptr;
        while (QxNodeCard* nrec = bp->nodeCardList.list.next(nc)) {
            cmQxNodeCard* card = static_cast<cmQxNodeCard*>(nrec);
            // A card is left out only when all four tests are quiet. A card in state 0 with no
            // exclusive use but one running step fails the last test and is printed.
            if (card->state == 0 && card->partitionState == 0 && idle(card->exclusive) && idle(card->stepsRunning))
                continue;
            dprintfx(D_ALWAYS, 0, "KW: QX: NC=%s(%s) SDB=%s ex=%s ru=%s PT=%s(%s) io=%d\n", card->fullName.chars(),
                     enum_to_string(static_cast<qx_node_card_state_t>(card->state)), card->sdb ? "Y" : "N",
                     amount(card->exclusive).chars(), amount(card->stepsRunning).chars(), card->partitionId.chars(),
                     stateText(card->partitionState), card->ionodeCount);
            // I/O nodes are reached only through a card that was printed and has SDB, so those of
            // a skipped card do not appear.
            if (!card->sdb) continue;
            UiList<QxIONode>::cursor_t ic = nullptr;
            while (QxIONode* irec = card->ionodeList.list.next(ic)) {
                // The cast is checked here, unlike the ones above, and an entry of another type is
                // passed over. There is no idle test, so idle I/O nodes of a printed card are
                // listed too.
                cmQxIONode* io = dynamic_cast<cmQxIONode*>(irec);
                if (io == nullptr) continue;
                dprintfx(D_ALWAYS, 0, "KW: QX: ION=%s ex=%s PT=%s(%s)\n", io->fullName.chars(),
                         amount(io->exclusive).chars(), io->partitionId.chars(), stateText(io->partitionState));
            }
        }
    }
    UiList<QxSwitch>::cursor_t sc = nullptr;
    while (QxSwitch* s = m->switchList.list.next(sc)) {
        // State 0 is the ordinary case and is skipped along with the switch's port connections.
        if (s->state == 0) continue;
        dprintfx(D_ALWAYS, 0, "KW: QX: Switch id=%s bp_id=%s state=%s dim=%s\n", s->id.chars(), s->bpId.chars(),
                 enum_to_string(static_cast<qx_switch_state_t>(s->state)),
                 enum_to_string(static_cast<qx_switch_dimension_t>(s->dimension)));
        // Connections, like the wires below, are logged under D_HEXASPANONE_HI and not D_ALWAYS,
        // so a log without that flag shows the switch line alone.
        UiList<QxPortConnection>::cursor_t pc = nullptr;
        while (QxPortConnection* c = s->portConnectionList.list.next(pc))
            dprintfx(0, D_HEXASPANONE_HI, "QX: inventory,    conn fromPort=%s toPort=%s partId=%s partState=%s\n",
                     enum_to_string(static_cast<qx_port_t>(c->fromPort)),
                     enum_to_string(static_cast<qx_port_t>(c->toPort)), c->partitionId.chars(),
                     stateText(c->partitionState));
    }
    UiList<QxWire>::cursor_t wc = nullptr;
    while (QxWire* rec = m->wireList.list.next(wc)) {
        cmQxWire* w = static_cast<cmQxWire*>(rec);
        // A wire tied to a partition in a nonzero state is printed even if nothing uses it.
        if (w->state == 0 && w->partitionState == 0 && idle(w->exclusive)) continue;
        dprintfx(0, D_HEXASPANONE_HI, "QX: WIRE=%s(%s) ex=%s PT=%s(%s)\n", w->id.chars(),
                 enum_to_string(static_cast<qx_wire_state_t>(w->state)), amount(w->exclusive).chars(),
                 w->partitionId.chars(), stateText(w->partitionState));
    }
}
