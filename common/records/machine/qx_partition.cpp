#include "records/machine/qx_partition.h"

#include "foundation/objects/machine_specs.h"
#include "records/machine/record_codec.h"

using namespace reccodec;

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

// Reads a nested record item into the given record.
int decodeInto(Context& rec, KwStream& s) {
    Element* const e = &rec;
    return s.route(e);
}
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

// ---------------- Size3D ----------------

int Size3D::encode(KwStream& s) {
    return route_variable(s, ms_spec(MS_SIZE3D_X)) && route_variable(s, ms_spec(MS_SIZE3D_Y)) &&
           route_variable(s, ms_spec(MS_SIZE3D_Z));
}
int Size3D::decode(KW_Specification spec, KwStream& s) { return decodeItem(*this, spec, s); }
Element* Size3D::fetch(KW_Specification spec) {
    switch (static_cast<int>(spec)) {
    case MS_SIZE3D_X: return Element::allocate_int(x);
    case MS_SIZE3D_Y: return Element::allocate_int(y);
    case MS_SIZE3D_Z: return Element::allocate_int(z);
    default: return nullptr;
    }
}
int Size3D::do_insert(KW_Specification spec, Element* e) {
    if (!e) return 0;
    switch (static_cast<int>(spec)) {
    case MS_SIZE3D_X: return setInt(e, x);
    case MS_SIZE3D_Y: return setInt(e, y);
    case MS_SIZE3D_Z: return setInt(e, z);
    default: return 0;
    }
}

int Size3D::routeFastPath(KwStream& s) { return s.route(x) && s.route(y) && s.route(z); }

int QxPortConnection::routeFastPath(KwStream& s) {
    return s.route(toPort) && s.route(fromPort) && s.route(partitionId) && s.route(partitionState);
}

int QxSwitch::routeFastPath(KwStream& s) {
    return s.route(id) && s.route(state) && s.route(bpId) && s.route(dimension) &&
           portConnectionList.routeFastPath(s);
}

// ---------------- QxPortConnection ----------------

int QxPortConnection::encode(KwStream& s) {
    static const int items[] = {MS_QX_PORT_TO, MS_QX_PORT_FROM, MS_QX_PORT_PARTITION_ID, MS_QX_PORT_PARTITION_STATE};
    for (int spec : items)
        if (!route_variable(s, ms_spec(spec))) return 0;
    return 1;
}
int QxPortConnection::decode(KW_Specification spec, KwStream& s) { return decodeItem(*this, spec, s); }
Element* QxPortConnection::fetch(KW_Specification spec) {
    switch (static_cast<int>(spec)) {
    case MS_QX_PORT_TO: return Element::allocate_int(toPort);
    case MS_QX_PORT_FROM: return Element::allocate_int(fromPort);
    case MS_QX_PORT_PARTITION_ID: return Element::allocate_string(partitionId);
    case MS_QX_PORT_PARTITION_STATE: return Element::allocate_int(partitionState);
    default: return nullptr;
    }
}
int QxPortConnection::do_insert(KW_Specification spec, Element* e) {
    if (!e) return 0;
    switch (static_cast<int>(spec)) {
    case MS_QX_PORT_TO: return setInt(e, toPort);
    case MS_QX_PORT_FROM: return setInt(e, fromPort);
    case MS_QX_PORT_PARTITION_ID: return setText(e, partitionId);
    case MS_QX_PORT_PARTITION_STATE: return setInt(e, partitionState);
    default: return 0;
    }
}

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

int QxSwitch::encode(KwStream& s) {
    static const int items[] = {MS_QX_SWITCH_ID, MS_QX_SWITCH_STATE, MS_QX_SWITCH_BP_ID, MS_QX_SWITCH_DIMENSION};
    for (int spec : items)
        if (!route_variable(s, ms_spec(spec))) return 0;
    int n = MS_QX_SWITCH_PORT_CONNECTIONS;
    return s.route(n) && encodeRecord(s, &portConnectionList);
}

int QxSwitch::decode(KW_Specification spec, KwStream& s) {
    if (static_cast<int>(spec) == MS_QX_SWITCH_PORT_CONNECTIONS) return decodeInto(portConnectionList, s);
    return decodeItem(*this, spec, s);
}

Element* QxSwitch::fetch(KW_Specification spec) {
    switch (static_cast<int>(spec)) {
    case MS_QX_SWITCH_ID: return Element::allocate_string(id);
    case MS_QX_SWITCH_STATE: return Element::allocate_int(state);
    case MS_QX_SWITCH_BP_ID: return Element::allocate_string(bpId);
    case MS_QX_SWITCH_DIMENSION: return Element::allocate_int(dimension);
    default: return nullptr;
    }
}

int QxSwitch::do_insert(KW_Specification spec, Element* e) {
    if (!e) return 0;
    switch (static_cast<int>(spec)) {
    case MS_QX_SWITCH_ID: return setText(e, id);
    case MS_QX_SWITCH_STATE: return setInt(e, state);
    case MS_QX_SWITCH_BP_ID: return setText(e, bpId);
    case MS_QX_SWITCH_DIMENSION: return setInt(e, dimension);
    default: return 0;
    }
}

// ---------------- QxPartition ----------------

QxPartition::QxPartition()
    : state(QX_PARTITION_FREE), bpList(0, 5), wireList(0, 5), nodeCardList(0, 5), userList(0, 5),
      connection(QX_MESH), mode(0), small(0), size(0), nameTable(nullptr), ioNodeCount(0),
      ioNodeList(0, 5), partitionType(QX_HPC) {
    switchList.ownsElements = 1;
    switchList.locateElements = 0;
    ioNodeCount = 0;
    mode = 0;
    partitionType = 0;
}

QxPartition::~QxPartition() {
    delete nameTable;
    nameTable = nullptr;
    switchList.clearList();
}

int QxPartition::get_ref(const char* label) { return traced_ref(1, "QxPartition", id, label); }
int QxPartition::rel_ref(const char* label) { return traced_ref(-1, "QxPartition", id, label); }

enum {
    QP_ID = 1, QP_STATE, QP_BP_LIST, QP_WIRE_LIST, QP_NODE_CARD_LIST, QP_USER_LIST, QP_SWITCH_LIST,
    QP_CONNECTION, QP_MODE, QP_OWNER, QP_MLOADER_IMAGE, QP_BLRTS_IMAGE, QP_LINUX_IMAGE,
    QP_RAMDISK_IMAGE, QP_DESCRIPTION, QP_SMALL, QP_SIZE, QP_SHAPE, QP_NAME_TABLE, QP_IO_NODE_COUNT,
    QP_CN_LOAD_IMAGE, QP_IO_LOAD_IMAGE, QP_IO_NODE_LIST, QP_PARTITION_TYPE, QP_LSMP_MLOADER_IMAGE,
    QP_LSMP_CN_LOAD_IMAGE, QP_LSMP_IO_LOAD_IMAGE, QP_COUNT = QP_LSMP_IO_LOAD_IMAGE
};

static int member(KW_Specification spec) { return static_cast<int>(spec) - MS_QX_PARTITION_FIRST + 1; }

int QxPartition::encode(KwStream& s) {
    for (int k = 1; k <= QP_COUNT; ++k) {
        if (k == QP_NAME_TABLE) continue;
        int n = MS_QX_PARTITION_FIRST + k - 1;
        if (k == QP_SWITCH_LIST) {
            if (!s.route(n) || !encodeRecord(s, &switchList)) return 0;
        } else if (k == QP_SHAPE) {
            if (!s.route(n) || !encodeRecord(s, &shape)) return 0;
        } else if (!route_variable(s, ms_spec(n))) {
            return 0;
        }
    }
    return 1;
}

int QxPartition::decode(KW_Specification spec, KwStream& s) {
    if (member(spec) == QP_SWITCH_LIST) return decodeInto(switchList, s);
    if (member(spec) == QP_SHAPE) return decodeInto(shape, s);
    return decodeItem(*this, spec, s);
}

int QxPartition::routeFastPath(KwStream& s) {
    if (s.encoding()) return encode(s);
    if (!s.decoding()) return 1;
    for (int k = 1; k <= QP_COUNT; ++k) {
        if (k == QP_NAME_TABLE) continue;
        int n = 0;
        if (!s.route(n) || n != MS_QX_PARTITION_FIRST + k - 1) return 0;
        if (!decode(ms_spec(n), s)) return 0;
    }
    return 1;
}

Element* QxPartition::fetch(KW_Specification spec) {
    switch (member(spec)) {
    case QP_ID: return Element::allocate_string(id);
    case QP_STATE: return Element::allocate_int(state);
    case QP_BP_LIST: return Element::allocate_array(KWT_STRING, &bpList);
    case QP_WIRE_LIST: return Element::allocate_array(KWT_STRING, &wireList);
    case QP_NODE_CARD_LIST: return Element::allocate_array(KWT_STRING, &nodeCardList);
    case QP_USER_LIST: return Element::allocate_array(KWT_STRING, &userList);
    case QP_CONNECTION: return Element::allocate_int(connection);
    case QP_MODE: return Element::allocate_int(mode);
    case QP_OWNER: return Element::allocate_string(owner);
    case QP_MLOADER_IMAGE: return Element::allocate_string(mloaderImage);
    case QP_BLRTS_IMAGE: return Element::allocate_string(blrtsImage);
    case QP_LINUX_IMAGE: return Element::allocate_string(linuxImage);
    case QP_RAMDISK_IMAGE: return Element::allocate_string(ramDiskImage);
    case QP_DESCRIPTION: return Element::allocate_string(description);
    case QP_SMALL: return Element::allocate_int(small);
    case QP_SIZE: return Element::allocate_int(size);
    case QP_IO_NODE_COUNT: return Element::allocate_int(ioNodeCount);
    case QP_CN_LOAD_IMAGE: return Element::allocate_string(cnLoadImage);
    case QP_IO_LOAD_IMAGE: return Element::allocate_string(ioLoadImage);
    case QP_IO_NODE_LIST: return Element::allocate_array(KWT_STRING, &ioNodeList);
    case QP_PARTITION_TYPE: return Element::allocate_int(partitionType);
    case QP_LSMP_MLOADER_IMAGE: return Element::allocate_string(linuxSmpMloaderImage);
    case QP_LSMP_CN_LOAD_IMAGE: return Element::allocate_string(linuxSmpCnLoadImage);
    case QP_LSMP_IO_LOAD_IMAGE: return Element::allocate_string(linuxSmpIoLoadImage);
    default: return nullptr;
    }
}

int QxPartition::do_insert(KW_Specification spec, Element* e) {
    if (!e) return 0;
    switch (member(spec)) {
    case QP_ID: return setText(e, id);
    case QP_STATE: return setInt(e, state);
    case QP_BP_LIST: return setTexts(e, bpList);
    case QP_WIRE_LIST: return setTexts(e, wireList);
    case QP_NODE_CARD_LIST: return setTexts(e, nodeCardList);
    case QP_USER_LIST: return setTexts(e, userList);
    case QP_CONNECTION: return setInt(e, connection);
    case QP_MODE: return setInt(e, mode);
    case QP_OWNER: return setText(e, owner);
    case QP_MLOADER_IMAGE: return setText(e, mloaderImage);
    case QP_BLRTS_IMAGE: return setText(e, blrtsImage);
    case QP_LINUX_IMAGE: return setText(e, linuxImage);
    case QP_RAMDISK_IMAGE: return setText(e, ramDiskImage);
    case QP_DESCRIPTION: return setText(e, description);
    case QP_SMALL: return setInt(e, small);
    case QP_SIZE: return setInt(e, size);
    case QP_IO_NODE_COUNT: return setInt(e, ioNodeCount);
    case QP_CN_LOAD_IMAGE: return setText(e, cnLoadImage);
    case QP_IO_LOAD_IMAGE: return setText(e, ioLoadImage);
    case QP_IO_NODE_LIST: return setTexts(e, ioNodeList);
    case QP_PARTITION_TYPE: return setInt(e, partitionType);
    case QP_LSMP_MLOADER_IMAGE: return setText(e, linuxSmpMloaderImage);
    case QP_LSMP_CN_LOAD_IMAGE: return setText(e, linuxSmpCnLoadImage);
    case QP_LSMP_IO_LOAD_IMAGE: return setText(e, linuxSmpIoLoadImage);
    default: return 0;
    }
}
