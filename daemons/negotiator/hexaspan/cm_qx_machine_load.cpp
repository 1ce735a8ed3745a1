// Loading the machine model from a snapshot of the control system: the first
// build and the update of every cycle.
#include <algorithm>

#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_switch.h"
#include "hexaspan/cm_qx_wire.h"
#include "hexaspan/qx_bridge_read.h"

namespace {

// The five counts a snapshot starts with.
struct SnapshotCounts {
    Size3D machine, bp;
    int bps = 0, switches = 0, wires = 0;
};

// Reads them, logging each under the flag as it arrives; 0, or 1 with the
// read's failure logged.
int readCounts(rm_QX_t* snapshot, SnapshotCounts& c, unsigned int flag) {
    // Stops at the first failed read, so after a result of 1 the counts may be only partly filled
    // and must not be used.
    int rc = QxBridgeRead::size(snapshot, QXB_MACHINE_SIZE, c.machine);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - failed to read machine size from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(flag, 0, "QX: Mach size from bridge  = %dx%dx%d BPs\n", c.machine.x, c.machine.y, c.machine.z);
    rc = QxBridgeRead::size(snapshot, QXB_BP_SIZE, c.bp);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - failed to read BP size from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(flag, 0, "QX: BP size from bridge    = %dx%dx%d c-nodes\n", c.bp.x, c.bp.y, c.bp.z);
    rc = QxBridgeRead::number(snapshot, QXB_BP_COUNT, c.bps);
    if (rc == 0) dprintfx(flag, 0, "QX: BP count from bridge   = %d BPs\n", c.bps);
    // The switch count is read only if the base partition count arrived; the shared message then
    // prints whichever result was not 0.
    int rc2 = rc == 0 ? QxBridgeRead::number(snapshot, QXB_SWITCH_COUNT, c.switches) : 0;
    if (rc != 0 || rc2 != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - failed to read BPCount from bridge (rc=%d)\n", rc != 0 ? rc : rc2);
        return 1;
    }
    dprintfx(flag, 0, "QX: SW count from bridge   = %d Switches\n", c.switches);
    rc = QxBridgeRead::number(snapshot, QXB_WIRE_COUNT, c.wires);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - failed to read WireCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(flag, 0, "QX: Wire count from bridge = %d Wires\n", c.wires);
    return 0;
}

// The location index of a location of the machine, or -1 outside it.
int locationIndex(const Size3D& size, const Size3D& loc) {
    // Must come before the formula: in a 4x2x2 machine, location (4,0,0) would otherwise give 4,
    // the index of (0,1,0).
    if (loc.x < 0 || loc.y < 0 || loc.z < 0 || loc.x >= size.x || loc.y >= size.y || loc.z >= size.z) return -1;
    // X runs fastest, then Y, then Z: in a 4x2x2 machine, location (1,1,1) gives 1 + 4 + 8 = 13.
    return loc.x + size.x * loc.y + size.x * size.y * loc.z;
}

}  // namespace

// Checks everything that can be judged from the counts before it changes the model, then sizes the
// tables and lets buildModel() fill them. The caller must hold the model's lock for write.
int cmQxMachine::initResources(rm_QX_t* snapshot, int mode) {
    dprintfx(D_ALWAYS, 0, "QX: starting initialization of QX Machine resources\n");
    if (resourcesInitialized) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - resources already initialized. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    // resourcesInitialized is set only after a complete build, so the lists are checked as well:
    // components may be on them while the flag is still 0.
    if (bpList.list.count != 0 || switchList.list.count != 0 || wireList.list.count != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - BPs/Switches/Wires not empty. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    SnapshotCounts c;
    if (readCounts(snapshot, c, D_ALWAYS) != 0) return 1;
    // A machine the model cannot place: an extent below 1, a base partition
    // size outside 1 to 8 (8 / size is the number of base partitions of a
    // unit), or more base partitions than the machine has places for.
    if (c.machine.x < 1 || c.machine.y < 1 || c.machine.z < 1) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 66,
                 "QX: ERROR - machine size %1$dx%2$dx%3$d BPs from bridge is refused: every extent must be at least "
                 "1.\n",
                 c.machine.x, c.machine.y, c.machine.z);
        return 1;
    }
    for (int v : {c.bp.x, c.bp.y, c.bp.z})
        if (v < 1 || v > 8) {
            dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 67,
                     "QX: ERROR - BP size %1$dx%2$dx%3$d c-nodes from bridge is refused: every extent must be 1 to "
                     "8.\n",
                     c.bp.x, c.bp.y, c.bp.z);
            return 1;
        }
    // Widened before multiplying so that large extents don't overflow int. Once the product equals
    // the int count c.bps, the plain int products of the extents used later are known to fit.
    const long long places = static_cast<long long>(c.machine.x) * c.machine.y * c.machine.z;
    if (places != c.bps) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - machine size mismatch (BPs_in_QX=%lld rmbpnum=%d)\n", places, c.bps);
        return 1;
    }
    bpSize = c.bp;
    machineSize = c.machine;
    unitSize = Size3D(8, 8, 8);
    // The 1 to 8 check above keeps each quotient at 1 or more; a size of 9 would give 0 here and a
    // division by zero on the next line. With base partitions of 4x4x4, a unit takes 2x2x2 of
    // them, and a 4x2x2 machine is 2x1x1 units.
    bpsPerUnit = Size3D(8 / bpSize.x, 8 / bpSize.y, 8 / bpSize.z);
    sizeInUnits = Size3D(machineSize.x / bpsPerUnit.x, machineSize.y / bpsPerUnit.y, machineSize.z / bpsPerUnit.z);
    // Needs machineSize, set just above, and refuses to run over tables that still exist.
    if (allocDataStructures(mode) != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to allocate QX data structures in cmQxMachine\n");
        return 1;
    }
    int rc = buildModel(snapshot, mode);
    if (rc != 0) return rc;
    resourcesInitialized = 1;
    return 0;
}

// Loads base partitions, switches and wires in that order, then derives the topology. Ownership
// decides the cleanup: what is not yet on a list is deleted here, what is on one stays with the
// list.
int cmQxMachine::buildModel(rm_QX_t* snapshot, int mode) {
    const int n = machineSize.x * machineSize.y * machineSize.z;
    // Until they are on bpList, the base partitions are held by nothing:
    // a failure before then deletes those already placed.
    auto dropPlaced = [&]() {
        // Deleting a null entry does nothing, so this works however many places are filled. The
        // entries and the name table are cleared too, so that neither keeps a pointer to a deleted
        // base partition.
        for (int i = 0; i < n; i++) {
            delete BPs[i];
            BPs[i] = nullptr;
        }
        bpsByName.clear();
        // Returning the failure code lets a caller clean up and fail in one statement.
        return 1;
    };
    // Starts from a whole base partition, so the minimum can only go down: with 8x8x8 it begins at
    // 512, and a single base partition reporting 32 makes it 32 for the machine.
    int minimum = bpSize.x * bpSize.y * bpSize.z;
    SnapshotCounts c;
    QxBridgeRead::number(snapshot, QXB_BP_COUNT, c.bps);
    for (int k = 0; k < c.bps; k++) {
        rm_BP_t* h = nullptr;
        if (QxBridgeRead::handle(snapshot, k == 0 ? QXB_FIRST_BP : QXB_NEXT_BP, h) != 0 || h == nullptr) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to get the next BP from DB\n");
            return dropPlaced();
        }
        cmQxBP* bp = new cmQxBP;
        // Must run before the location is looked at, since rm_loc, id and min_partition_size are
        // read from the object afterwards.
        if (bp->initResources(h) != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to initialize BP\n");
            delete bp;
            return dropPlaced();
        }
        const int loc = locationIndex(machineSize, bp->rm_loc);
        if (loc < 0) {
            dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 68,
                     "QX: ERROR - BP %1$s at %2$dx%3$dx%4$d lies outside the machine of %5$dx%6$dx%7$d BPs.\n",
                     bp->id.chars(), bp->rm_loc.x, bp->rm_loc.y, bp->rm_loc.z, machineSize.x, machineSize.y,
                     machineSize.z);
            // Not yet in BPs, so dropPlaced() wouldn't reach it.
            delete bp;
            return dropPlaced();
        }
        minimum = std::min(minimum, bp->min_partition_size);
        // The map is still the identity at this point, as allocDataStructures() left it; the
        // lookup is the same one updateBPs() uses later.
        const int slot = rmToKWloc[loc];
        if (BPs[slot] != nullptr) {
            // Two base partitions at one location: the later one takes the
            // place and the earlier one goes; the place it leaves empty
            // fails the build below.
            bpsByName.remove(BPs[slot]->id);
            delete BPs[slot];
        }
        BPs[slot] = bp;
        bpsByName.insert(bp->id, bp);
    }
    min_qx_partition = minimum;
    for (int k = 0; k < n; k++) {
        if (BPs[k] == nullptr) {
            // Turns the index back into a location, the reverse of locationIndex(): in a 4x2x2
            // machine, k = 13 gives 13 % 4 = 1, (13 / 4) % 2 = 1 and 13 / 8 = 1.
            dprintfx(D_ALWAYS, 0, "QX: ERROR - inconsistent rm locations. Missing BP at %dx%dx%d.\n", k % machineSize.x,
                     (k / machineSize.x) % machineSize.y, k / (machineSize.x * machineSize.y));
            return dropPlaced();
        }
    }
    ContextList<QxBP>::cursor_t bc = nullptr;
    // From here bpList holds the base partitions, and dropPlaced() must not be used any more: it
    // would delete objects that the list still points to.
    for (int k = 0; k < n; k++) bpList.insert_last(BPs[k], bc);

    QxBridgeRead::number(snapshot, QXB_SWITCH_COUNT, c.switches);
    ContextList<QxSwitch>::cursor_t sc = nullptr;
    for (int k = 0; k < c.switches; k++) {
        rm_switch_t* h = nullptr;
        if (QxBridgeRead::handle(snapshot, k == 0 ? QXB_FIRST_SWITCH : QXB_NEXT_SWITCH, h) != 0 || h == nullptr) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to get the next Switch from DB\n");
            return 1;
        }
        cmQxSwitch* sw = new cmQxSwitch;
        if (sw->initResources(h) != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to initialize Switch\n");
            delete sw;
            return 1;
        }
        // Each switch goes on its list as soon as it is initialized, so a later failure has only
        // the current object to delete. Wires are handled the same way.
        switchList.insert_last(sw, sc);
        switchesByName.insert(sw->id, sw);
    }
    QxBridgeRead::number(snapshot, QXB_WIRE_COUNT, c.wires);
    ContextList<QxWire>::cursor_t wc = nullptr;
    for (int k = 0; k < c.wires; k++) {
        rm_wire_t* h = nullptr;
        if (QxBridgeRead::handle(snapshot, k == 0 ? QXB_FIRST_WIRE : QXB_NEXT_WIRE, h) != 0 || h == nullptr) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to get the next Wire from DB\n");
            return 1;
        }
        cmQxWire* w = new cmQxWire;
        if (w->initResources(h) != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to initialize Wire\n");
            delete w;
            return 1;
        }
        wireList.insert_last(w, wc);
        wiresByName.insert(w->id, w);
    }
    // Comes last because the topology is worked out from the base partitions, switches and wires
    // together. In modes other than 1 it returns 0 at once.
    if (setupDataStructures(mode) != 0) {
        dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to setup QX data structures in cmQxMachine\n");
        return 1;
    }
    return 0;
}

// Compares the snapshot with the model without changing either. A failed read gives 1, while any
// difference gives QX_MUST_REINIT, since an update refreshes existing components but adds and
// removes none.
int cmQxMachine::compareCounts(rm_QX_t* snapshot, int) {
    SnapshotCounts c;
    if (readCounts(snapshot, c, D_FULLDEBUG) != 0) return 1;
    if (!(c.machine == machineSize)) {
        dprintfx(D_ALWAYS, 0, "QX: orig mach size %dx%dx%d BPs doesn't match %dx%dx%d from bridge. Will re-init!\n",
                 machineSize.x, machineSize.y, machineSize.z, c.machine.x, c.machine.y, c.machine.z);
        return QxManager::QX_MUST_REINIT;
    }
    if (!(c.bp == bpSize)) {
        dprintfx(D_ALWAYS, 0, "QX: orig BP size %dx%dx%d c-nodes doesn't match %dx%dx%d from bridge. Must re-init!\n",
                 bpSize.x, bpSize.y, bpSize.z, c.bp.x, c.bp.y, c.bp.z);
        return QxManager::QX_MUST_REINIT;
    }
    // Each text is used as a format string and must take two ints, the model's count first and the
    // bridge's second.
    struct {
        const char* text;
        int model, bridge;
    } counts[] = {
        {"QX: orig BP count %d doesn't match %d from bridge. Must re-init!\n", bpList.list.count, c.bps},
        {"QX: orig switch count %d doesn't match %d from bridge. Must re-init!\n", switchList.list.count, c.switches},
        {"QX: orig wire count %d doesn't match %d from bridge. Must re-init!\n", wireList.list.count, c.wires},
    };
    for (const auto& k : counts)
        if (k.model != k.bridge) {
            dprintfx(D_ALWAYS, 0, k.text, k.model, k.bridge);
            return QxManager::QX_MUST_REINIT;
        }
    // The list count says nothing about the name table, so that is checked separately; a
    // difference here asks for the rebuild without a log line.
    if (static_cast<int>(bpsByName.size()) != c.bps) return QxManager::QX_MUST_REINIT;
    return 0;
}

// Base partitions are matched by location, not by name or by their order in the snapshot. If it
// stops early, those already visited keep their new data and min_qx_partition keeps its old value.
int cmQxMachine::updateBPs(rm_QX_t* snapshot, int mode) {
    int minimum = bpSize.x * bpSize.y * bpSize.z;
    const int count = bpList.list.count;
    for (int k = 0; k < count; k++) {
        rm_BP_t* h = nullptr;
        Size3D loc;
        int rc = QxBridgeRead::handle(snapshot, k == 0 ? QXB_FIRST_BP : QXB_NEXT_BP, h);
        // Only the location is read here, and only from a handle that was obtained; the rest is
        // left to the base partition's own update.
        if (rc == 0) rc = QxBridgeRead::size(h, QXB_BP_LOCATION, loc);
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to get the next BP from DB\n");
            return 1;
        }
        const int index = locationIndex(machineSize, loc);
        // BPs must be reached through rmToKWloc, because a model position need not equal the
        // location index once the topology has ordered the base partitions.
        cmQxBP* bp = index < 0 ? nullptr : BPs[rmToKWloc[index]];
        if (bp == nullptr) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to locate BP at %dx%dx%d. Must re-init!\n", loc.x, loc.y, loc.z);
            return QxManager::QX_MUST_REINIT;
        }
        rc = bp->updateResources(h, mode);
        // A base partition can ask for the rebuild itself. That result is passed on unchanged,
        // while any other failure becomes 1.
        if (rc == QxManager::QX_MUST_REINIT) return rc;
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to update BP\n");
            return 1;
        }
        minimum = std::min(minimum, bp->min_partition_size);
    }
    // Recomputed from scratch on each full pass, so it can rise again when the base partition with
    // the smallest value reports a larger one.
    min_qx_partition = minimum;
    dprintfx(0, D_HEXASPANONE_HI, "QX: min_qx_partition == %d\n", min_qx_partition);
    return 0;
}

// Switches are matched by id. Equal counts don't prove that the same switches are there: if one
// was replaced by another, compareCounts() passes and the unknown id is caught here, giving
// QX_MUST_REINIT.
int cmQxMachine::updateSwitches(rm_QX_t* snapshot) {
    const int count = switchList.list.count;
    for (int k = 0; k < count; k++) {
        rm_switch_t* h = nullptr;
        string swId;
        int rc = QxBridgeRead::handle(snapshot, k == 0 ? QXB_FIRST_SWITCH : QXB_NEXT_SWITCH, h);
        if (rc == 0) rc = QxBridgeRead::text(h, QXB_SWITCH_ID, swId);
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to get the next switch from DB\n");
            return 1;
        }
        auto found = switchesByName.find(swId);
        if (found == switchesByName.end()) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to locate Switch %s. Must re-init!\n",
                     swId.empty() ? "NULL" : swId.chars());
            return QxManager::QX_MUST_REINIT;
        }
        // The handle belongs to the element the cursor has just reached, so the update has to
        // happen before the next one is fetched.
        if (found.value()->updateResources(h) != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to update Switch\n");
            return 1;
        }
    }
    return 0;
}

// Follows updateSwitches() step by step, with wires found by id in wiresByName; an unknown id
// means the cabling has changed and the model must be rebuilt.
int cmQxMachine::updateWires(rm_QX_t* snapshot) {
    const int count = wireList.list.count;
    for (int k = 0; k < count; k++) {
        rm_wire_t* h = nullptr;
        string wId;
        int rc = QxBridgeRead::handle(snapshot, k == 0 ? QXB_FIRST_WIRE : QXB_NEXT_WIRE, h);
        if (rc == 0) rc = QxBridgeRead::text(h, QXB_WIRE_ID, wId);
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to get the next Wire from DB\n");
            return 1;
        }
        auto found = wiresByName.find(wId);
        if (found == wiresByName.end()) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to locate wire %s. Must re-init!\n",
                     wId.empty() ? "NULL" : wId.chars());
            return QxManager::QX_MUST_REINIT;
        }
        if (found.value()->updateResources(h) != 0) {
            dprintfx(D_ALWAYS, 0, "QX: ERROR - Failed to update Wire\n");
            return 1;
        }
    }
    return 0;
}

// Runs the stages in order and returns the first result that is not 0, which may be 1 or
// QX_MUST_REINIT. Nothing is rolled back, so after a failure the model can hold a mix of new and
// old data.
int cmQxMachine::updateResources(rm_QX_t* snapshot, int mode) {
    dprintfx(D_FULLDEBUG, 0, "QX: starting update of QX Machine resources\n");
    // Has to come first: the later stages loop over the model's own counts and index by its
    // machineSize, which is only right when the snapshot has the same ones.
    int rc = compareCounts(snapshot, mode);
    if (rc == 0) rc = updateBPs(snapshot, mode);
    if (rc == 0) rc = updateSwitches(snapshot);
    if (rc == 0) rc = updateWires(snapshot);
    if (rc == 0) dprintfx(D_FULLDEBUG, 0, "QX: update of QX Machine resources ended successfully\n");
    return rc;
}
