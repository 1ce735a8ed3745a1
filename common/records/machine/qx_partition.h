// Partition records of the Hexaspan parallel machine. QxPartition is one
// partition: a named set of base partitions (or, for a small partition, of
// node cards and I/O nodes) with its wiring, boot images, owner, users,
// state and type. QxSwitch is a switch a partition uses, with its port
// connections (each a QxPortConnection). Size3D is the shared
// three-dimensional size. No machine-line record matches a key given to it.
//
// Stream forms: the (number, element) items for QxPartition, QxSwitch,
// QxPortConnection and Size3D; every record also has a fast path form (its
// members in order, child lists in the list fast form).
#ifndef VORAX_RECORDS_MACHINE_QX_PARTITION_H
#define VORAX_RECORDS_MACHINE_QX_PARTITION_H

#include <functional>

#include "foundation/objects/context.h"
#include "foundation/objects/context_list.h"
#include "foundation/objects/field_io_fwd.h"
#include "foundation/containers/hashtable.h"
#include "foundation/wire/vector.h"

// 0 free; 2 booted and ready; 1, 3, 4 busy; 5, 6 refused.
enum qx_partition_state_t : int {
    QX_PARTITION_FREE = 0,
    QX_PARTITION_CONFIGURING = 1,
    QX_PARTITION_READY = 2,
    QX_PARTITION_BUSY = 3,
    QX_PARTITION_DEALLOCATING = 4,
    QX_PARTITION_ERROR = 5,
    QX_PARTITION_NAV = 6,
};
// 0 MESH, 1 TORUS, 3 PREFER_TORUS; 2 is refused by every placement.
enum qx_connection_t : int { QX_MESH = 0, QX_TORUS = 1, QX_NAV_CONNECTION = 2, QX_PREFER_TORUS = 3 };
enum qx_node_mode_t : int { QX_COPROCESSOR = 0, QX_VIRTUAL_NODE = 1 };
// 0 HPC, 1 HTC_SMP, 2 HTC_DUAL, 3 HTC_VN, 4 HTC_LINUX_SMP; 5 "no mode".
enum qx_partition_type_t : int {
    QX_HPC = 0, QX_HTC_SMP = 1, QX_HTC_DUAL = 2, QX_HTC_VN = 3, QX_HTC_LINUX_SMP = 4, QX_NO_MODE = 5,
};
enum qx_switch_dimension_t : int { QX_DIM_X = 0, QX_DIM_Y = 1, QX_DIM_Z = 2, QX_DIM_NONE = 3 };
// Component states: 0 up; every other value refuses the component (a base
// partition in state 3 may still hold small partitions).
enum qx_bp_state_t : int { QX_BP_UP = 0, QX_BP_DOWN = 1, QX_BP_MISSING = 2, QX_BP_ERROR = 3, QX_BP_NAV = 4 };
enum qx_node_card_state_t : int {
    QX_NODE_CARD_UP = 0, QX_NODE_CARD_DOWN = 1, QX_NODE_CARD_MISSING = 2, QX_NODE_CARD_ERROR = 3,
    QX_NODE_CARD_NAV = 4,
};
enum qx_switch_state_t : int {
    QX_SWITCH_UP = 0, QX_SWITCH_DOWN = 1, QX_SWITCH_MISSING = 2, QX_SWITCH_ERROR = 3, QX_SWITCH_NAV = 4,
};
enum qx_wire_state_t : int { QX_WIRE_UP = 0, QX_WIRE_DOWN = 1, QX_WIRE_MISSING = 2, QX_WIRE_ERROR = 3, QX_WIRE_NAV = 4 };
// The quarters of a base partition, 4 none.
enum qx_quarter_t : int { QX_Q1 = 0, QX_Q2 = 1, QX_Q3 = 2, QX_Q4 = 3, QX_QNAV = 4 };
// The six ports of a switch, 6 none.
enum qx_port_t : int { QX_PORT_0 = 0, QX_PORT_1, QX_PORT_2, QX_PORT_3, QX_PORT_4, QX_PORT_5, QX_PORT_NAV = 6 };
// A job of the control system: 0 idle, 1 starting, 2 running, 3
// terminated, 4 dying, 5 error; 6 none of these.
enum qx_job_state_t : int {
    QX_JOB_IDLE = 0, QX_JOB_STARTING = 1, QX_JOB_RUNNING = 2, QX_JOB_TERMINATED = 3, QX_JOB_DYING = 4,
    QX_JOB_ERROR = 5, QX_JOB_NAV = 6,
};

const char* enum_to_string(qx_partition_state_t s);
const char* enum_to_string(qx_connection_t c);
const char* enum_to_string(qx_node_mode_t m);
const char* enum_to_string(qx_partition_type_t t);   // "HPC" ... "HTC_LINUX_SMP"
// The type as a job's environment names it: "HPC", "SMP", "DUAL", "VN",
// "LINUX_SMP"; empty for any other value.
const char* enum_to_env_string(qx_partition_type_t t);
const char* enum_to_string(qx_switch_dimension_t d); // "X", "Y", "Z", "NAV"
const char* enum_to_string(qx_bp_state_t s);
const char* enum_to_string(qx_node_card_state_t s);
const char* enum_to_string(qx_switch_state_t s);
const char* enum_to_string(qx_wire_state_t s);
const char* enum_to_string(qx_quarter_t q);          // "Q1" ... "Q4", "NAV"
const char* enum_to_string(qx_port_t p);             // "P0" ... "P5", "NAV"
const char* enum_to_string(qx_job_state_t s);

// The control system's raw values and ours (docs/formats.md, "The simulated
// control system"). A raw value that stands for none of the enumeration's
// values converts to its "none" value (NAV). Raw partition states: 0 free,
// 1 configuring, 2 ready, 4 busy, 5 error, 6 deallocating, 7 not
// available; raw 3 stands for nothing.
qx_partition_state_t rm_to_QxPartitionState_t(int raw);
int QxPartitionState_t_to_rm(qx_partition_state_t s);
qx_connection_t rm_to_QxConnection_t(int raw);
qx_port_t rm_to_QxPort_t(int raw);
qx_job_state_t rm_to_QxJobState_t(int raw);
// Ours to the raw values written through the bridge: MESH 0, TORUS and
// PREFER_TORUS 1, anything else 2 (which the control system refuses); a
// port as its number, anything else 6.
int QxConnection_t_to_rm(qx_connection_t c);
int QxPort_t_to_rm(qx_port_t p);
// The raw component states, switch dimensions and quarters.
qx_bp_state_t rm_to_QxBPState_t(int raw);
qx_node_card_state_t rm_to_QxNodeCardState_t(int raw);
qx_switch_state_t rm_to_QxSwitchState_t(int raw);
qx_wire_state_t rm_to_QxWireState_t(int raw);
qx_switch_dimension_t rm_to_QxSwitchDimension_t(int raw);
qx_quarter_t rm_to_QxQuarter_t(int raw);

// Items shared by the small machine-line records.
#define VORAX_QX_RECORD_ITEMS                                                    \
    JOBCODEC_DECLARE_TOLERANT();                                                 \
    Element* fetch(const char* n) override { return Context::fetch(n); }        \
    int insert(KW_Specification spec, Element* value) override { return insert_own(spec, value); }

class Size3D : public Context {
public:
    Size3D(int x0 = 0, int y0 = 0, int z0 = 0) : x(x0), y(y0), z(z0) {}
    // A copy is a new record with the same extents.
    Size3D(const Size3D& o) : Context(), x(o.x), y(o.y), z(o.z) {}
    KW_Type sub_type() const override { return KWT_SIZE_3D; }
    const char* type_name() const override { return "Size3D"; }
    VORAX_QX_RECORD_ITEMS
    int routeFastPath(KwStream& s) override;
    int volume() const { return x * y * z; }
    // Whether it holds nothing but what a new one holds (every field of
    // visit()): no shape.
    int isUnset() const { return x == 0 && y == 0 && z == 0; }
    bool operator==(const Size3D& o) const { return x == o.x && y == o.y && z == o.z; }
    Size3D& operator=(const Size3D& o) {
        x = o.x;
        y = o.y;
        z = o.z;
        return *this;
    }
    int x, y, z;
};

class QxPortConnection : public Context {
public:
    QxPortConnection() : toPort(0), fromPort(0), partitionState(QX_PARTITION_FREE) {}
    // The control system's raw values, converted and stored.
    void fromSwitchPort(int raw) { fromPort = rm_to_QxPort_t(raw); }
    void toSwitchPort(int raw) { toPort = rm_to_QxPort_t(raw); }
    void currentPartitionState(int raw) { partitionState = rm_to_QxPartitionState_t(raw); }
    KW_Type sub_type() const override { return KWT_QX_PORT_CONNECTION; }
    const char* type_name() const override { return "QxPortConnection"; }
    VORAX_QX_RECORD_ITEMS
    int routeFastPath(KwStream& s) override;
    virtual Element* key() { return Element::allocate_int(toPort); }
    virtual int matches(Element*) { return 0; }
    int enableRoute() override { return 1; }
    static QxPortConnection* allocate(Element&) { return new QxPortConnection; }

    int toPort;
    int fromPort;
    string partitionId;
    int partitionState;
};

class QxSwitch : public Context {
public:
    QxSwitch();
    KW_Type sub_type() const override { return KWT_QX_SWITCH; }
    VORAX_QX_RECORD_ITEMS
    int routeFastPath(KwStream& s) override;
    virtual Element* key() { return Element::allocate_string(id); }
    virtual int matches(Element*) { return 0; }
    int enableRoute() override { return 1; }
    // A new switch named by the key, without a reference.
    static QxSwitch* allocate(Element& key);
    // The control system's raw values, converted and stored.
    void qxSwitchState(int raw) { state = rm_to_QxSwitchState_t(raw); }
    void qxSwitchDimension(int raw) { dimension = rm_to_QxSwitchDimension_t(raw); }

    string id;
    int state;
    string bpId;
    int dimension;
    ContextList<QxPortConnection> portConnectionList;
};

class QxPartition : public Context {
public:
    typedef Hashtable<string, int, hashfunction<string>, std::equal_to<string> > NameTable;

    QxPartition();
    ~QxPartition() override;

    KW_Type sub_type() const override { return KWT_QX_PARTITION; }
    const char* type_name() const override { return "QxPartition"; }
    // Member k (1-27) travels as item 29000 + k; the name table does not.
    VORAX_QX_RECORD_ITEMS
    // The same items, in the same order.
    int routeFastPath(KwStream& s) override;
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    virtual Element* key() { return Element::allocate_string(id); }
    // A partition never matches a key given to it.
    virtual int matches(Element*) { return 0; }
    int enableRoute() override { return 1; }

    string id;
    int state;
    Vector<string> bpIds;
    Vector<string> wireIds;
    Vector<string> nodeCardIds;
    Vector<string> users;
    ContextList<QxSwitch> switchList;
    int connection;
    int nodeMode;
    string owner;
    string MloaderImage;
    string OstrelImage;
    string LinuxImage;
    string RamDiskImage;
    string description;
    int small;
    int size;
    Size3D shape;
    NameTable* nameTable;
    int ionodeCount;
    string CnLoadImage;
    string IoLoadImage;
    Vector<string> ionodeIds;
    int partitionType;
    string linuxSmpMloaderImage;
    string linuxSmpCnLoadImage;
    string linuxSmpIoLoadImage;
};

#endif
