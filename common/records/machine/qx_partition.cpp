#include "records/machine/qx_partition.h"

#include "foundation/objects/field_io.h"
#include "foundation/objects/machine_specs.h"

namespace {
Context* allocQxPartition() { return new QxPartition; }
Context* allocQxSwitch() { return new QxSwitch; }
Context* allocQxPortConnection() { return new QxPortConnection; }
Context* allocSize3D() { return new Size3D; }
struct RegisterQxAllocators {
    RegisterQxAllocators() {
        context_factory().add_context_allocator(KWT_QX_PARTITION, allocQxPartition);
        context_factory().add_context_allocator(KWT_QX_SWITCH, allocQxSwitch);
        context_factory().add_context_allocator(KWT_QX_PORT_CONNECTION, allocQxPortConnection);
        context_factory().add_context_allocator(KWT_SIZE_3D, allocSize3D);
    }
} registerQxAllocators;
}  // namespace

const char* enum_to_string(qx_partition_state_t s) {
    switch (s) {
    case QX_PARTITION_FREE: return "FREE";
    case QX_PARTITION_CONFIGURING: return "CONFIGURING";
    case QX_PARTITION_READY: return "READY";
    case QX_PARTITION_BUSY: return "BUSY";
    case QX_PARTITION_DEALLOCATING: return "DEALLOCATING";
    case QX_PARTITION_ERROR: return "ERROR";
    case QX_PARTITION_NAV: return "NAV";
    }
    return "<unknown>";
}

const char* enum_to_string(qx_connection_t c) {
    switch (c) {
    case QX_MESH: return "MESH";
    case QX_TORUS: return "TORUS";
    case QX_NAV_CONNECTION: return "NAV";
    case QX_PREFER_TORUS: return "PREFER_TORUS";
    }
    return "<unknown>";
}

const char* enum_to_string(qx_node_mode_t m) {
    switch (m) {
    case QX_COPROCESSOR: return "COPROCESSOR";
    case QX_VIRTUAL_NODE: return "VIRTUAL_NODE";
    }
    return "<unknown>";
}

const char* enum_to_string(qx_partition_type_t t) {
    switch (t) {
    case QX_HPC: return "HPC";
    case QX_HTC_SMP: return "HTC_SMP";
    case QX_HTC_DUAL: return "HTC_DUAL";
    case QX_HTC_VN: return "HTC_VN";
    case QX_HTC_LINUX_SMP: return "HTC_LINUX_SMP";
    case QX_NO_MODE: return "";
    }
    return "<unknown>";
}

const char* enum_to_env_string(qx_partition_type_t t) {
    switch (t) {
    case QX_HPC: return "HPC";
    case QX_HTC_SMP: return "SMP";
    case QX_HTC_DUAL: return "DUAL";
    case QX_HTC_VN: return "VN";
    case QX_HTC_LINUX_SMP: return "LINUX_SMP";
    case QX_NO_MODE: break;
    }
    return "";
}

const char* enum_to_string(qx_switch_dimension_t d) {
    switch (d) {
    case QX_DIM_X: return "X";
    case QX_DIM_Y: return "Y";
    case QX_DIM_Z: return "Z";
    case QX_DIM_NONE: return "NAV";
    }
    return "<unknown>";
}

namespace {
// The five component states share their texts.
const char* componentStateText(int s) {
    switch (s) {
    case 0: return "UP";
    case 1: return "DOWN";
    case 2: return "MISSING";
    case 3: return "ERROR";
    case 4: return "NAV";
    }
    return "<unknown>";
}
// A raw component state: 0 to 3 as they are, anything else none (4).
int componentState(int raw) { return raw >= 0 && raw <= 3 ? raw : 4; }
}  // namespace

const char* enum_to_string(qx_bp_state_t s) { return componentStateText(s); }
const char* enum_to_string(qx_node_card_state_t s) { return componentStateText(s); }
const char* enum_to_string(qx_switch_state_t s) { return componentStateText(s); }
const char* enum_to_string(qx_wire_state_t s) { return componentStateText(s); }

const char* enum_to_string(qx_quarter_t q) {
    static const char* const names[] = {"Q1", "Q2", "Q3", "Q4", "NAV"};
    return q >= QX_Q1 && q <= QX_QNAV ? names[q] : "<unknown>";
}

const char* enum_to_string(qx_port_t p) {
    static const char* const names[] = {"P0", "P1", "P2", "P3", "P4", "P5", "NAV"};
    return p >= QX_PORT_0 && p <= QX_PORT_NAV ? names[p] : "<unknown>";
}

const char* enum_to_string(qx_job_state_t s) {
    static const char* const names[] = {"IDLE", "STARTING", "RUNNING", "TERMINATED", "DYING", "ERROR", "NAV"};
    return s >= QX_JOB_IDLE && s <= QX_JOB_NAV ? names[s] : "<unknown>";
}

qx_partition_state_t rm_to_QxPartitionState_t(int raw) {
    switch (raw) {
    case 0: return QX_PARTITION_FREE;
    case 1: return QX_PARTITION_CONFIGURING;
    case 2: return QX_PARTITION_READY;
    case 4: return QX_PARTITION_BUSY;
    case 5: return QX_PARTITION_ERROR;
    case 6: return QX_PARTITION_DEALLOCATING;
    }
    return QX_PARTITION_NAV;
}

int QxPartitionState_t_to_rm(qx_partition_state_t s) {
    switch (s) {
    case QX_PARTITION_FREE: return 0;
    case QX_PARTITION_CONFIGURING: return 1;
    case QX_PARTITION_READY: return 2;
    case QX_PARTITION_BUSY: return 4;
    case QX_PARTITION_ERROR: return 5;
    case QX_PARTITION_DEALLOCATING: return 6;
    case QX_PARTITION_NAV: break;
    }
    return 7;
}

qx_connection_t rm_to_QxConnection_t(int raw) {
    return raw == 0 ? QX_MESH : raw == 1 ? QX_TORUS : QX_NAV_CONNECTION;
}

int QxConnection_t_to_rm(qx_connection_t c) {
    switch (c) {
    case QX_MESH: return 0;
    case QX_TORUS:
    case QX_PREFER_TORUS: return 1;
    case QX_NAV_CONNECTION: break;
    }
    return 2;
}

qx_port_t rm_to_QxPort_t(int raw) {
    return raw >= QX_PORT_0 && raw <= QX_PORT_5 ? static_cast<qx_port_t>(raw) : QX_PORT_NAV;
}

int QxPort_t_to_rm(qx_port_t p) { return p >= QX_PORT_0 && p <= QX_PORT_5 ? static_cast<int>(p) : 6; }

qx_job_state_t rm_to_QxJobState_t(int raw) {
    return raw >= QX_JOB_IDLE && raw <= QX_JOB_ERROR ? static_cast<qx_job_state_t>(raw) : QX_JOB_NAV;
}

qx_bp_state_t rm_to_QxBPState_t(int raw) { return static_cast<qx_bp_state_t>(componentState(raw)); }
qx_node_card_state_t rm_to_QxNodeCardState_t(int raw) {
    return static_cast<qx_node_card_state_t>(componentState(raw));
}
qx_switch_state_t rm_to_QxSwitchState_t(int raw) { return static_cast<qx_switch_state_t>(componentState(raw)); }
qx_wire_state_t rm_to_QxWireState_t(int raw) { return static_cast<qx_wire_state_t>(componentState(raw)); }

qx_switch_dimension_t rm_to_QxSwitchDimension_t(int raw) {
    return raw >= QX_DIM_X && raw <= QX_DIM_Z ? static_cast<qx_switch_dimension_t>(raw) : QX_DIM_NONE;
}

qx_quarter_t rm_to_QxQuarter_t(int raw) {
    return raw >= QX_Q1 && raw <= QX_Q4 ? static_cast<qx_quarter_t>(raw) : QX_QNAV;
}

// ---------------- Size3D ----------------

void Size3D::visit(jobcodec::FieldIO& io) {
    io.item(MS_SIZE3D_X, x);
    io.item(MS_SIZE3D_Y, y);
    io.item(MS_SIZE3D_Z, z);
}
JOBCODEC_DEFINE_TOLERANT(Size3D)

int Size3D::routeFastPath(KwStream& s) { return s.route(x) && s.route(y) && s.route(z); }

int QxPortConnection::routeFastPath(KwStream& s) {
    return s.route(toPort) && s.route(fromPort) && s.route(partitionId) && s.route(partitionState);
}

int QxSwitch::routeFastPath(KwStream& s) {
    return s.route(id) && s.route(state) && s.route(bpId) && s.route(dimension) &&
           portConnectionList.routeFastPath(s);
}

// ---------------- QxPortConnection ----------------

void QxPortConnection::visit(jobcodec::FieldIO& io) {
    io.item(MS_QX_PORT_TO, toPort);
    io.item(MS_QX_PORT_FROM, fromPort);
    io.item(MS_QX_PORT_PARTITION_ID, partitionId);
    io.item(MS_QX_PORT_PARTITION_STATE, partitionState);
}
JOBCODEC_DEFINE_TOLERANT(QxPortConnection)

// ---------------- QxSwitch ----------------

QxSwitch::QxSwitch() : state(0), dimension(QX_DIM_NONE) {
    // Counting references, owning nothing: a connection dies with its
    // last reference.
    portConnectionList.ownsElements = 0;
    portConnectionList.locateElements = 0;
}

QxSwitch* QxSwitch::allocate(Element& key) {
    QxSwitch* sw = new QxSwitch;
    key.to_string(sw->id);
    return sw;
}

void QxSwitch::visit(jobcodec::FieldIO& io) {
    io.item(MS_QX_SWITCH_ID, id);
    io.item(MS_QX_SWITCH_STATE, state);
    io.item(MS_QX_SWITCH_BP_ID, bpId);
    io.item(MS_QX_SWITCH_DIMENSION, dimension);
    io.record(MS_QX_SWITCH_PORT_CONNECTIONS, portConnectionList);
}
JOBCODEC_DEFINE_TOLERANT(QxSwitch)

// ---------------- QxPartition ----------------

QxPartition::QxPartition()
    : state(QX_PARTITION_FREE), bpIds(0, 5), wireIds(0, 5), nodeCardIds(0, 5), users(0, 5),
      connection(QX_MESH), nodeMode(0), small(0), size(0), nameTable(nullptr), ionodeCount(0),
      ionodeIds(0, 5), partitionType(QX_HPC) {
    switchList.ownsElements = 1;
    switchList.locateElements = 0;
    ionodeCount = 0;
    nodeMode = 0;
    partitionType = 0;
}

QxPartition::~QxPartition() {
    delete nameTable;
    nameTable = nullptr;
    switchList.clearList();
}

int QxPartition::get_ref(const char* label)
{
    return traced_ref(1, "+REF(QxPartition): %s: count incremented to %d, label %s.\n", id, label);
}
int QxPartition::rel_ref(const char* label)
{
    return traced_ref(-1, "-REF(QxPartition): %s: count decremented to %d, label %s.\n", id, label);
}

enum {
    QP_ID = 1, QP_STATE, QP_BP_LIST, QP_WIRE_LIST, QP_NODE_CARD_LIST, QP_USER_LIST, QP_SWITCH_LIST,
    QP_CONNECTION, QP_MODE, QP_OWNER, QP_MLOADER_IMAGE, QP_BLRTS_IMAGE, QP_LINUX_IMAGE,
    QP_RAMDISK_IMAGE, QP_DESCRIPTION, QP_SMALL, QP_SIZE, QP_SHAPE, QP_NAME_TABLE, QP_IO_NODE_COUNT,
    QP_CN_LOAD_IMAGE, QP_IO_LOAD_IMAGE, QP_IO_NODE_LIST, QP_PARTITION_TYPE, QP_LSMP_MLOADER_IMAGE,
    QP_LSMP_CN_LOAD_IMAGE, QP_LSMP_IO_LOAD_IMAGE, QP_COUNT = QP_LSMP_IO_LOAD_IMAGE
};

// The number of member k.
static int qp(int k) { return MS_QX_PARTITION_FIRST + k - 1; }

// The members in order; the name table (member 19) does not travel.
void QxPartition::visit(jobcodec::FieldIO& io) {
    io.item(qp(QP_ID), id);
    io.item(qp(QP_STATE), state);
    io.item(qp(QP_BP_LIST), bpIds);
    io.item(qp(QP_WIRE_LIST), wireIds);
    io.item(qp(QP_NODE_CARD_LIST), nodeCardIds);
    io.item(qp(QP_USER_LIST), users);
    io.record(qp(QP_SWITCH_LIST), switchList);
    io.item(qp(QP_CONNECTION), connection);
    io.item(qp(QP_MODE), nodeMode);
    io.item(qp(QP_OWNER), owner);
    io.item(qp(QP_MLOADER_IMAGE), MloaderImage);
    io.item(qp(QP_BLRTS_IMAGE), OstrelImage);
    io.item(qp(QP_LINUX_IMAGE), LinuxImage);
    io.item(qp(QP_RAMDISK_IMAGE), RamDiskImage);
    io.item(qp(QP_DESCRIPTION), description);
    io.item(qp(QP_SMALL), small);
    io.item(qp(QP_SIZE), size);
    io.record(qp(QP_SHAPE), shape);
    io.item(qp(QP_IO_NODE_COUNT), ionodeCount);
    io.item(qp(QP_CN_LOAD_IMAGE), CnLoadImage);
    io.item(qp(QP_IO_LOAD_IMAGE), IoLoadImage);
    io.item(qp(QP_IO_NODE_LIST), ionodeIds);
    io.item(qp(QP_PARTITION_TYPE), partitionType);
    io.item(qp(QP_LSMP_MLOADER_IMAGE), linuxSmpMloaderImage);
    io.item(qp(QP_LSMP_CN_LOAD_IMAGE), linuxSmpCnLoadImage);
    io.item(qp(QP_LSMP_IO_LOAD_IMAGE), linuxSmpIoLoadImage);
}
JOBCODEC_DEFINE_TOLERANT(QxPartition)

// The fast path is the item form with every member in order.
int QxPartition::routeFastPath(KwStream& s) {
    if (s.encoding()) return encode(s);
    if (!s.decoding()) return 1;
    for (int k = 1; k <= QP_COUNT; ++k) {
        if (k == QP_NAME_TABLE) continue;
        int n = 0;
        if (!s.route(n) || n != qp(k)) return 0;
        if (!decode(ms_spec(n), s)) return 0;
    }
    return 1;
}
