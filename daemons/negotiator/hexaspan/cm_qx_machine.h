// The negotiator's model of the Hexaspan machine line: the library's machine
// record with its base partitions by model position and by name, its
// switches and wires by name, the drained base partitions and, for the
// scheduling model (load mode 1), the topology the placement rests on:
// the order of the base partitions along the cabling, the wires of every
// line in order, the shapes of each size and the wirings of each
// connection type, dimension and size.
//
// The negotiator keeps two models: the scheduling model, loaded in mode 1 at
// every cycle, and the query model, loaded in mode 2 for the machine-line
// query. Each is guarded by its object lock, which callers hold for write
// ("qx_machine.lock", "qx_query_machine.lock"); no operation here takes a
// lock. The component tree is held by the machine's lists; every other link
// is a plain pointer, valid while the model keeps its components.
//
// The parts: loading (cm_qx_machine_load.cpp), the topology
// (cm_qx_machine_topology.cpp), shapes (cm_qx_machine_shapes.cpp), wiring
// search and tables (cm_qx_machine_wirings.cpp), the resource layers and
// reservations (cm_qx_machine_resources.cpp), the placement tests and the
// solution check (cm_qx_machine_tests.cpp).
#ifndef VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_MACHINE_H
#define VORAX_DAEMONS_NEGOTIATOR_HEXASPAN_CM_QX_MACHINE_H

#include <functional>
#include <vector>

#include "foundation/containers/hashtable.h"
#include "hexaspan/cm_qx_wiring.h"
#include "kwapi/qx/qx_bridge_api.h"
#include "kwapi/qx/qx_manager.h"
#include "records/machine/qx_machine.h"
#include "records/machine/resource_amount.h"

class cmQxBP;
class cmQxPartition;
class cmQxPartitionManager;
class cmQxSwitch;
class cmQxWire;
class cmReservation;
class cmStep;

class cmQxMachine : public QxMachine {
public:
    template <class T>
    using NameTable = Hashtable<string, T*, hashfunction<string>, std::equal_to<string> >;
    typedef std::vector<cmQxWiring> WiringList;
    typedef std::vector<cmQxWire*> WireLine;
    enum { MESH_GROUP = 0, TORUS_GROUP = 1 };

    cmQxMachine();
    ~cmQxMachine() override;

    // ---- the model's tables ----
    // Allocates the position tables for the machine size (mode 1 also the
    // topology tables): 0, or 1 when they exist already.
    int allocDataStructures(int mode);
    // Mode 1: the topology (wiring, order, shapes, wire indices, wirings);
    // 0 or the first failing step's result. Other modes: 0.
    int setupDataStructures(int mode);
    // Empties the model: tables, indexes and lists (which releases the
    // components). 0.
    int wipeResources();

    // ---- loading (cm_qx_machine_load.cpp) ----
    // First build from a snapshot: 0, or 1 with the model wiped again.
    int initResources(rm_QX_t* snapshot, int mode);
    // Refresh: 0, 1, or 5 when the machine no longer matches the model.
    int updateResources(rm_QX_t* snapshot, int mode);

    // ---- the topology (cm_qx_machine_topology.cpp) ----
    int wireBPsAndSwitches();
    int orderBPsRelativeToTopology();
    int orderBPsRelativeToTopology(int dimension);
    int computeBPOrderCycle(int dimension, int n, cmQxSwitch** order, int position);
    int computeBPOrderXOrder(int dimension, int n, cmQxSwitch** order);
    int applyBPOrder(cmQxSwitch** order, int dimension);
    void printBPOrders();
    void computeWireIndices();
    void insertWireToWireIndex(cmQxWire* wire, WireLine& line);
    static bool SWinSWs(const cmQxSwitch* sw, cmQxSwitch* const* first, cmQxSwitch* const* last);
    // The base partition at position i of the line through model index 0.
    cmQxBP* lineBP(int dimension, int i) const;
    // The wires of the line through (a, b) of the dimension: X (y, z),
    // Y (x, z), Z (x, y).
    WireLine& wireLine(int dimension, int a, int b) const;
    int extent(int dimension) const;

    // ---- shapes (cm_qx_machine_shapes.cpp) ----
    void computeSizeToShapes();
    void addValidRotationsOf(const Size3D& shape, std::vector<Size3D>& out);
    void sortShapesByRotationPreference(std::vector<Size3D>& shapes);

    // ---- wirings (cm_qx_machine_wirings.cpp) ----
    int findWiring(int dimension, int connection, const QxBitVector& mask, std::vector<cmQxWire*>& wires,
                   std::vector<cmQxBP*>& bps);
    void computeSizeToWirings();
    void computeSizeToWiringsFromFullyConnectedTorusLoop(std::vector<cmQxWire*> wires, std::vector<cmQxBP*> bps);
    void computeSizeToWiringsFromFullyConnectedTorusLoop2(std::vector<cmQxWire*> wires, std::vector<cmQxBP*> bps);
    void addNewWiring(int dimension, int connection, const cmQxWiring& wiring);
    void printWiring(int dimension, int connection);
    void printWiring(int dimension, int connection, int k1);
    void wireOrderWithExtraSplitWires(const cmQxWiring& wiringX, const std::vector<int>& xs, std::vector<int>& out);
    // The wiring list of a connection group, dimension and k - 1.
    WiringList& wirings(int connection, int dimension, int k1) const;

    // ---- resource layers (cm_qx_machine_resources.cpp) ----
    QxManager::return_codes increaseRequirementsOnResourcesBy(cmQxPartition* p);
    QxManager::return_codes decreaseRequirementsOnResourcesBy(cmQxPartition* p);
    QxManager::return_codes initializeRequirementsOnResources(cmQxPartition* p);
    QxManager::return_codes decreaseRealResourcesByRequirements(cmStep* step, cmQxPartition* p);
    QxManager::return_codes increaseRealResourcesByRequirements(cmQxPartition* p);
    QxManager::return_codes decreaseVirtualResourcesByRequirements(cmQxPartition* p);
    QxManager::return_codes increaseVirtualResourcesByRequirements(cmQxPartition* p);
    QxManager::return_codes initializeVirtualResourcesFromVirtualSpace(const int& space);
    QxManager::return_codes cleanPartitionData();
    // Reservations (their counts, and the include marks of the one being
    // scheduled).
    QxManager::return_codes increaseRealResourcesByReservedPartition(QxPartition* p);
    QxManager::return_codes decreaseRealResourcesByReservedPartition(QxPartition* p);
    QxManager::return_codes increaseVirtualResourcesByReservedPartition(QxPartition* p);
    QxManager::return_codes decreaseVirtualResourcesByReservedPartition(QxPartition* p);
    QxManager::return_codes addReservationToIncludeResources(cmReservation* reservation);
    QxManager::return_codes initializeReservationIncludeResources();

    // ---- placement tests (cm_qx_machine_tests.cpp) ----
    QxManager::return_codes test_schedule_with_requirements(cmStep* step, cmQxPartition* p, bool reuse,
                                                            int reservationMode, bool forReservation);
    int check_solution(cmQxWiring& wiringX, cmQxWiring& wiringY, cmQxWiring& wiringZ, cmStep* step,
                       int reservationMode, bool useSplitWires);

    // ---- members ----
    cmQxBP** BPs = nullptr;
    int* rmToKWloc = nullptr;
    std::vector<Size3D>* sizeToShapes = nullptr;
    WiringList* sizeToWirings[2][3] = {{nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}};
    WireLine** wireIndexToWire_X = nullptr;
    WireLine** wireIndexToWire_Y = nullptr;
    WireLine** wireIndexToWire_Z = nullptr;
    std::vector<cmQxPartition*> requirementPartitions;
    NameTable<cmQxBP> bpsByName;
    NameTable<cmQxSwitch> switchesByName;
    NameTable<cmQxWire> wiresByName;
    NameTable<cmQxBP> drainedBPs;
    // The partition manager bound to this model (not owned); the
    // requirement and planning-space walks reach its partitions. Null for
    // the query model.
    cmQxPartitionManager* partitionManager = nullptr;

private:
    // Frees the topology tables of the size in machineSize.
    void freeTopologyTables();
    // The update's re-reading of the five counts; 0, 1 or 5.
    int compareCounts(rm_QX_t* snapshot, int mode);
    int updateBPs(rm_QX_t* snapshot, int mode);
    int updateSwitches(rm_QX_t* snapshot);
    int updateWires(rm_QX_t* snapshot);
    int buildModel(rm_QX_t* snapshot, int mode);
    // The reserved-partition walk of the four operations: amt chosen per
    // component, apply the operation; 0, or 1 with the operation's message.
    QxManager::return_codes applyReservedPartition(QxPartition* p, const char* op,
                                                   void (*apply)(ResourceAmount<int>&));
};

// Whether the component is a base partition.
bool qx_is_bp(const Context* c);

#endif
