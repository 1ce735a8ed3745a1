// The machine-line records: the whole machine (QxMachine), its base
// partitions (QxBP), their node cards (QxNodeCard) and I/O nodes
// (QxIONode), and the wires between components (QxWire). Every child list
// counts references and owns nothing: a child dies with its last reference.
//
// These records travel only in their fast path form (members in order,
// child lists in the list fast form); encode writes nothing and fails. The
// members added after the landed form (a base partition's c-node memory,
// the machine's job counts and last update) travel last.
//
// The setters named after the control system's fields convert its raw
// values (records/machine/qx_partition.h) and store them.
#ifndef VORAX_RECORDS_MACHINE_QX_MACHINE_H
#define VORAX_RECORDS_MACHINE_QX_MACHINE_H

#include "records/machine/qx_partition.h"

// Base-class part shared by the five records: no tagged form.
#define VORAX_QX_FAST_ONLY                                        \
    int encode(KwStream&) override { return 0; }                  \
    int routeFastPath(KwStream& s) override;                      \
    virtual int matches(Element*) { return 0; }

class QxIONode : public Context {
public:
    QxIONode() : partitionState(QX_PARTITION_FREE) {}
    KW_Type sub_type() const override { return KWT_QX_IO_NODE; }
    VORAX_QX_FAST_ONLY
    virtual Element* key() { return Element::allocate_string(id); }
    int enableRoute() override { return 1; }

    string id;
    string fullName;
    string nodeCardId;
    string ipAddress;
    string partitionId;
    int partitionState;
};

class QxNodeCard : public Context {
public:
    QxNodeCard();
    ~QxNodeCard() override { ionodeList.clearList(); }
    KW_Type sub_type() const override { return KWT_QX_NODE_CARD; }
    VORAX_QX_FAST_ONLY
    virtual Element* key() { return Element::allocate_string(id); }
    int enableRoute() override { return 1; }
    void qxNodeCardState(int raw) { state = rm_to_QxNodeCardState_t(raw); }
    void qxNodeCardQuarter(int raw) { quarter = rm_to_QxQuarter_t(raw); }
    void currentPartitionState(int raw) { partitionState = rm_to_QxPartitionState_t(raw); }

    string id;
    string fullName;
    string bpId;
    int state;
    int quarter;            // 0-3, 4 none
    int ionodeCount;
    string partitionId;
    int partitionState;
    int sdb;
    ContextList<QxIONode> ionodeList;
};

class QxBP : public Context {
public:
    QxBP();
    ~QxBP() override { nodeCardList.clearList(); }
    KW_Type sub_type() const override { return KWT_QX_BP; }
    VORAX_QX_FAST_ONLY
    virtual Element* key() { return Element::allocate_string(id); }
    // A base partition travels with the machine record only while enabled.
    int enableRoute() override { return routeEnabled; }
    void basePartitionState(int raw) { state = rm_to_QxBPState_t(raw); }
    void basePartitionCnodeMemory(int mb) { cnodeMemory = mb; }
    void currentPartitionState(int raw) { partitionState = rm_to_QxPartitionState_t(raw); }
    // The memory of one c-node, in MB.
    long long get_real_memory() const { return cnodeMemory; }

    string id;
    int state;
    Size3D rm_loc;
    Size3D kw_loc;
    string partitionId;
    int partitionState;
    int sdb;
    int drained;
    ContextList<QxNodeCard> nodeCardList;
    int routeEnabled;
    int ionode_count;
    int min_partition_size;
    int cnodeMemory;        // MB of one c-node, as the control system reports it
};

class QxWire : public Context {
public:
    QxWire() : state(0), fromPort(0), toPort(0), partitionState(QX_PARTITION_FREE) {}
    KW_Type sub_type() const override { return KWT_QX_WIRE; }
    VORAX_QX_FAST_ONLY
    virtual Element* key() { return Element::allocate_string(id); }
    int enableRoute() override { return 1; }
    void qxWireState(int raw) { state = rm_to_QxWireState_t(raw); }
    void currentPartitionState(int raw) { partitionState = rm_to_QxPartitionState_t(raw); }

    string id;
    int state;
    string fromComponentId;
    int fromPort;
    string toComponentId;
    int toPort;
    string partitionId;
    int partitionState;
};

class QxMachine : public Context {
public:
    QxMachine();
    ~QxMachine() override;
    KW_Type sub_type() const override { return KWT_QX_MACHINE; }
    const char* type_name() const override { return "QxMachine"; }
    VORAX_QX_FAST_ONLY
    virtual Element* key() { return Element::allocate_string(machineId); }
    int enableRoute() override { return 1; }
    // Marks the base partitions that travel with the record: those whose id
    // the list names (exact comparison), or every one without a list.
    void enableBPRoute(const Vector<string>* names = nullptr);
    // lastUpdate := now.
    void setLastUpdate();

    ContextList<QxBP> bpList;
    ContextList<QxSwitch> switchList;
    ContextList<QxWire> wireList;
    ContextList<QxPartition> partitionList;
    Size3D bpSize;
    Size3D unitSize;
    Size3D bpsPerUnit;
    Size3D machineSize;
    Size3D sizeInUnits;
    string defaultMloaderImage;
    string defaultOstrelImage;
    string defaultLinuxImage;
    string defaultRamDiskImage;
    string defaultCnLoadImage;
    string defaultIoLoadImage;
    string linuxSmpMloaderImage;
    string linuxSmpCnLoadImage;
    string linuxSmpIoLoadImage;
    string machineId;
    int resourcesInitialized;
    int min_qx_partition;
    // Steps of the machine line queued and running, as the query answers
    // them, and when the record was last refreshed (seconds since the
    // epoch, 0 never).
    int qxJobCount;
    int qxRunningJobCount;
    int lastUpdate;
};

#endif
