// The machine-line records: the whole machine (QxMachine), its base
// partitions (QxBP), their node cards (QxNodeCard) and I/O nodes
// (QxIONode), and the wires between components (QxWire). Every child list
// counts references and owns nothing: a child dies with its last reference.
//
// These records travel only in their fast path form (members in order,
// child lists in the list fast form); encode writes nothing and fails.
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
};

class QxWire : public Context {
public:
    QxWire() : state(0), fromPort(0), toPort(0), partitionState(QX_PARTITION_FREE) {}
    KW_Type sub_type() const override { return KWT_QX_WIRE; }
    VORAX_QX_FAST_ONLY
    virtual Element* key() { return Element::allocate_string(id); }
    int enableRoute() override { return 1; }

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
};

#endif
