/*
 * Owns the lifetime of the machine model's tables and gives indexed access to them.
 * allocDataStructures() sizes everything from machineSize, the loader fills BPs, and
 * setupDataStructures() then derives the topology in mode 1. wipeResources() undoes all of this
 * and must run before the tables can be allocated again. Arrays such as BPs hold plain pointers,
 * while the components themselves go with the lists.
 */
#include "hexaspan/cm_qx_machine.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_type.h"
#include "hexaspan/cm_qx_bp.h"
#include "hexaspan/cm_qx_partition.h"
#include "hexaspan/cm_qx_switch.h"
#include "hexaspan/cm_qx_wire.h"

bool qx_is_bp(const Context* c) { return c != nullptr && c->sub_type() == KWT_QX_BP; }

cmQxMachine::cmQxMachine() = default;

// wipeResources() leaves requirementPartitions alone, so the reference on each entry is given back
// here.
cmQxMachine::~cmQxMachine() {
    wipeResources();
    for (cmQxPartition* p : requirementPartitions) p->rel_ref(nullptr);
    requirementPartitions.clear();
}

int cmQxMachine::extent(int dimension) const {
    switch (dimension) {
    case QX_DIM_X: return machineSize.x;
    case QX_DIM_Y: return machineSize.y;
    case QX_DIM_Z: return machineSize.z;
    }
    return 0;
}

// Index 0 is fixed in the other two dimensions, so only the stride differs: in a 4x2x2 machine, i
// = 1 is BPs[1] along X, BPs[4] along Y and BPs[8] along Z. The caller keeps i below
// extent(dimension).
cmQxBP* cmQxMachine::lineBP(int dimension, int i) const {
    const int X = machineSize.x, Y = machineSize.y;
    switch (dimension) {
    case QX_DIM_X: return BPs[i];
    case QX_DIM_Y: return BPs[X * i];
    default: return BPs[X * Y * i];
    }
}

cmQxMachine::WireLine& cmQxMachine::wireLine(int dimension, int a, int b) const {
    switch (dimension) {
    case QX_DIM_X: return wireIndexToWire_X[a][b];
    case QX_DIM_Y: return wireIndexToWire_Y[a][b];
    default: return wireIndexToWire_Z[a][b];
    }
}

// A connection other than QX_TORUS shares the mesh group. k1 is the size less one, so wirings of
// size 4 are at index 3.
cmQxMachine::WiringList& cmQxMachine::wirings(int connection, int dimension, int k1) const {
    return sizeToWirings[connection == QX_TORUS ? TORUS_GROUP : MESH_GROUP][dimension][k1];
}

int cmQxMachine::allocDataStructures(int mode) {
    dprintfx(D_ALWAYS, 0, "KW: QX: cmQxMachine::allocDataStructures() of QX machine start\n");
    if (BPs != nullptr || rmToKWloc != nullptr || sizeToShapes != nullptr) {
        dprintfx(D_ALWAYS, 0,
                 "QX: ERROR - BPs or rmToKWloc or sizeToShapes not NULL. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    const int X = machineSize.x, Y = machineSize.y, Z = machineSize.z;
    const int n = X * Y * Z;
    BPs = new cmQxBP*[n];
    rmToKWloc = new int[n];
    // One entry more than there are base partitions, so a size of n is itself a valid index.
    if (mode == 1) sizeToShapes = new std::vector<Size3D>[n + 1];
    for (int i = 0; i < n; i++) {
        // Starts as the identity, so the first build stores a base partition at its plain location
        // index. The null entries let buildModel() spot doubled and missing places.
        rmToKWloc[i] = i;
        BPs[i] = nullptr;
    }
    if (mode == 1) {
        for (int g = 0; g < 2; g++)
            for (int d = 0; d < 3; d++) sizeToWirings[g][d] = new WiringList[extent(d)];
        wireIndexToWire_X = new WireLine*[Y];
        for (int y = 0; y < Y; y++) wireIndexToWire_X[y] = new WireLine[Z];
        wireIndexToWire_Y = new WireLine*[X];
        for (int x = 0; x < X; x++) wireIndexToWire_Y[x] = new WireLine[Z];
        wireIndexToWire_Z = new WireLine*[X];
        for (int x = 0; x < X; x++) wireIndexToWire_Z[x] = new WireLine[Y];
    }
    dprintfx(D_ALWAYS, 0, "KW: QX: cmQxMachine::allocDataStructures() of QX machine end\n");
    return 0;
}

// Other modes have no topology tables allocated, so there is nothing to fill. In mode 1 the first
// two steps can fail and end the setup before any table is computed.
int cmQxMachine::setupDataStructures(int mode) {
    if (mode != 1) return 0;
    dprintfx(D_ALWAYS, 0, "KW: QX: cmQxMachine::setupDataStructures() of QX machine start\n");
    int rc = wireBPsAndSwitches();
    if (rc != 0) return rc;
    rc = orderBPsRelativeToTopology();
    if (rc != 0) return rc;
    computeSizeToShapes();
    computeWireIndices();
    computeSizeToWirings();
    dprintfx(D_ALWAYS, 0, "KW: QX: cmQxMachine::setupDataStructures() of QX machine end\n");
    return 0;
}

// The outer arrays are walked with machineSize, which must still be the size they were allocated
// for. Pointers are set to null, so a second call, or a model without topology tables, does
// nothing.
void cmQxMachine::freeTopologyTables() {
    const int X = machineSize.x, Y = machineSize.y;
    for (int g = 0; g < 2; g++)
        for (int d = 0; d < 3; d++) {
            delete[] sizeToWirings[g][d];
            sizeToWirings[g][d] = nullptr;
        }
    if (wireIndexToWire_X != nullptr) {
        for (int y = 0; y < Y; y++) delete[] wireIndexToWire_X[y];
        delete[] wireIndexToWire_X;
        wireIndexToWire_X = nullptr;
    }
    if (wireIndexToWire_Y != nullptr) {
        for (int x = 0; x < X; x++) delete[] wireIndexToWire_Y[x];
        delete[] wireIndexToWire_Y;
        wireIndexToWire_Y = nullptr;
    }
    if (wireIndexToWire_Z != nullptr) {
        for (int x = 0; x < X; x++) delete[] wireIndexToWire_Z[x];
        delete[] wireIndexToWire_Z;
        wireIndexToWire_Z = nullptr;
    }
}

int cmQxMachine::wipeResources() {
    dprintfx(D_ALWAYS, 0, "KW: QX: cmQxMachine::wipeResources() of QX machine start\n");
    // Frees only the array of pointers; the base partitions are released by bpList.clearList()
    // below.
    delete[] BPs;
    BPs = nullptr;
    delete[] rmToKWloc;
    rmToKWloc = nullptr;
    delete[] sizeToShapes;
    sizeToShapes = nullptr;
    freeTopologyTables();
    bpsByName.clear();
    switchesByName.clear();
    wiresByName.clear();
    bpList.clearList();
    switchList.clearList();
    wireList.clearList();
    partitionList.clearList();
    resourcesInitialized = 0;
    dprintfx(D_ALWAYS, 0, "KW: QX: cmQxMachine::wipeResources() of QX machine end\n");
    return 0;
}
