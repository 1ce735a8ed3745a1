/*
 * Implements the element handles through which callers read and fill records by numeric field and
 * untyped pointer. Each handle enters itself in a process-wide registry while it exists, so a
 * pointer from a caller can be tested before it is used. derive_occupancy works out which
 * partition uses which part of the machine, and make_snapshot and make_node_card_list copy that
 * together with the machine data into handles. A PartitionHandle goes both ways: fill builds its
 * sub-handles from a stored partition, set attaches copies of sub-records from a caller, and
 * toPartition collects the result. Texts are handed out as fresh copies, but sub-elements as
 * pointers that the parent handle still owns.
 */
#include "qxb_element.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <unordered_set>

namespace {

// A static inside a function is built on first use, so handles created during the start-up of
// other translation units still find a working mutex.
std::mutex& registryLock() {
    static std::mutex m;
    return m;
}
// Touched just with registryLock held, in the constructor, the destructor and live.
std::unordered_set<const qxb_element*>& registry() {
    static std::unordered_set<const qxb_element*> r;
    return r;
}

// value must point to a char*. The caller receives a strdup copy to release with free; an empty
// text gives an allocated empty string, not null.
int putText(void* value, const std::string& s) {
    char* copy = strdup(s.c_str());
    if (copy == nullptr) return QXB_INTERNAL_ERROR;
    *static_cast<char**>(value) = copy;
    return QXB_OK;
}

int putInt(void* value, int v) {
    *static_cast<int*>(value) = v;
    return QXB_OK;
}

// Stores a single char, so the caller's variable has to be a char: the other bytes of an int would
// keep their old content.
int putByte(void* value, int v) {
    *static_cast<char*>(value) = static_cast<char>(v);
    return QXB_OK;
}

int putSize(void* value, const int v[3]) {
    qxb_size3d* s = static_cast<qxb_size3d*>(value);
    s->x = v[0];
    s->y = v[1];
    s->z = v[2];
    return QXB_OK;
}

// A text the caller set: copied; a null pointer is the empty text.
int takeText(void* value, std::string& out) {
    const char* t = static_cast<const char*>(value);
    out = t != nullptr ? t : "";
    return QXB_OK;
}

// Unlike takeText this refuses null, and it refuses anything valid_name rejects, since ids later
// go into the files unencoded. out is unchanged on refusal.
int takeName(void* value, std::string& out) {
    const char* t = static_cast<const char*>(value);
    if (t == nullptr || !qxsim::valid_name(t)) return QXB_INVALID_INPUT;
    out = t;
    return QXB_OK;
}

int takeInt(void* value, int& out) {
    out = *static_cast<int*>(value);
    return QXB_OK;
}

}  // namespace

// Registers the base-class address, the same pointer type that live looks up, so each derived
// handle is covered without code of its own.
qxb_element::qxb_element(Kind k) : kind(k) {
    std::lock_guard<std::mutex> g(registryLock());
    registry().insert(this);
}

// The base destructor runs after those of the derived class, so the address is still registered
// while the derived parts are torn down.
qxb_element::~qxb_element() {
    std::lock_guard<std::mutex> g(registryLock());
    registry().erase(this);
}

// Default for handle kinds that do not override get or set: every field is refused.
int qxb_element::get(int, void*) { return QXB_INVALID_INPUT; }
int qxb_element::set(int, void*) { return QXB_INVALID_INPUT; }

// Compares the address without following it, so even a pointer to a deleted element may be passed.
// The answer holds for the moment of the call, since the lock is released on return, and a new
// element at the same address counts as live again.
bool qxb_element::live(const qxb_element* e) {
    std::lock_guard<std::mutex> g(registryLock());
    return e != nullptr && registry().count(e) != 0;
}

namespace qxsim {

template <class T>
int Cursor<T>::first(void* value) {
    // Rewinds to before the first item and lets next do the step, so an empty list answers
    // QXB_END_OF_LIST here as well.
    at = -1;
    return next(value);
}

template <class T>
int Cursor<T>::next(void* value) {
    // With two items, at goes from -1 to 0 to 1, and then 1 + 1 >= 2 ends the walk. at does not
    // move at the end, so further calls give the same answer.
    if (at + 1 >= static_cast<int>(items.size())) return QXB_END_OF_LIST;
    // The pointer handed out below is still owned by items. It is good until the list is cleared
    // or its handle is deleted, and the caller must not delete it.
    at++;
    *static_cast<rm_element_t**>(value) = items[at].get();
    return QXB_OK;
}

// The member templates are defined in this source file, so other files can link just the types
// instantiated here. A new list element type needs its own line.
template struct Cursor<IONodeHandle>;
template struct Cursor<NodeCardHandle>;
template struct Cursor<BPHandle>;
template struct Cursor<SwitchHandle>;
template struct Cursor<WireHandle>;
template struct Cursor<PartitionHandle>;
template struct Cursor<JobHandle>;

namespace {

// Whether a connection of the partition's switch of that name leaves by
// (enters by) the port.
bool switchRoutes(const Partition& p, const std::string& sw, int port, bool leaving) {
    // For a connection with toPort 0 and fromPort 1, port 0 counts as leaving and port 1 as
    // entering. The search goes on after a switch that does not match the port, as the same id may
    // be listed again.
    for (const PartitionSwitch& s : p.switches) {
        if (s.id != sw) continue;
        for (const Connection& c : s.connections)
            if ((leaving ? c.toPort : c.fromPort) == port) return true;
    }
    return false;
}

// Keys have the form "bp/card" and "bp/card/ionode". Valid names cannot hold '/', so two different
// parts do not share a key. nodeCardHandle must build the same keys to find the entries.
void occupyNodeCard(Occupancy& o, const std::string& bp, const NodeCard& nc, const Use& u) {
    o.nodeCard[bp + "/" + nc.id] = u;
    for (const IONode& io : nc.ionodes) o.ionode[bp + "/" + nc.id + "/" + io.id] = u;
}

}  // namespace

// Computes usage afresh from the partition list, so nothing about it needs storing. Where two
// partitions that are not free claim the same part, the later one in ps overwrites the earlier,
// except on switches, which collect the connections of both.
Occupancy derive_occupancy(const Machine& m, const std::vector<Partition>& ps) {
    Occupancy o;
    for (const Partition& p : ps) {
        // A free partition still lists its parts but occupies none of them.
        if (p.state == P_FREE) continue;
        Use u{p.id, p.state};
        for (const std::string& bpId : p.bps) {
            const qxsim::BP* b = m.bp(bpId);
            // A base partition the machine does not describe is passed over, and the others of the
            // partition still count.
            if (b == nullptr) continue;
            // A partition that is not small takes the base partition with all its node cards and
            // I/O nodes.
            if (!p.small) {
                o.bp[bpId] = u;
                for (const NodeCard& nc : b->nodeCards) occupyNodeCard(o, bpId, nc, u);
                continue;
            }
            // A small partition does not become the user of the base partition; it just sets this
            // flag. Its use is recorded further down, on node cards or I/O nodes.
            o.bpSdb[bpId] = 1;
            for (const PartitionNodeCard& pnc : p.nodeCards) {
                const NodeCard* nc = b->nodeCard(pnc.id);
                if (nc == nullptr) continue;
                // No listed I/O nodes means the whole card is taken, so the card and all its I/O
                // nodes get the use.
                if (pnc.ionodes.empty()) {
                    occupyNodeCard(o, bpId, *nc, u);
                } else {
                    // With some I/O nodes listed, the card gets a flag in place of a user and the
                    // use goes to those I/O nodes. A card of four nodes with one listed shows one
                    // node used and three unused.
                    o.nodeCardSdb[bpId + "/" + nc->id] = 1;
                    for (const std::string& io : pnc.ionodes) o.ionode[bpId + "/" + nc->id + "/" + io] = u;
                }
            }
        }
        // Stands outside the loop over base partitions, so each connection is recorded once
        // however many of them the partition has.
        for (const PartitionSwitch& s : p.switches)
            for (const Connection& c : s.connections) o.switches[s.id].push_back(Occupancy::SwitchUse{c, u});
        // A match at either end is enough, which covers wires with just one end on a switch of the
        // partition. A wire from S1 port 0 to S2 port 1 is used if S1 has a connection with toPort
        // 0 or S2 one with fromPort 1.
        for (const qxsim::Wire& w : m.wires)
            if (switchRoutes(p, w.from, w.fromPort, true) || switchRoutes(p, w.to, w.toPort, false)) o.wire[w.id] = u;
    }
    return o;
}

}  // namespace qxsim

using namespace qxsim;

// For a node nobody uses, use keeps its default and the partition id comes out as an empty text.
int IONodeHandle::get(int field, void* value) {
    switch (field) {
    case QXB_IONODE_ID: return putText(value, data.id);
    case QXB_IONODE_IP_ADDRESS: return putText(value, data.ip);
    case QXB_IONODE_PARTITION_ID: return putText(value, use.partition);
    case QXB_IONODE_PARTITION_STATE: return putInt(value, use.state);
    }
    return QXB_INVALID_INPUT;
}

// Just the id can be set, which is what a caller needs to name an I/O node before attaching it to
// a node card.
int IONodeHandle::set(int field, void* value) {
    if (field == QXB_IONODE_ID) return takeName(value, data.id);
    return QXB_INVALID_INPUT;
}

int NodeCardHandle::get(int field, void* value) {
    switch (field) {
    case QXB_NODE_CARD_ID: return putText(value, data.id);
    case QXB_NODE_CARD_QUARTER: return putInt(value, data.quarter);
    case QXB_NODE_CARD_STATE: return putInt(value, data.state);
    // The total is what the machine's card has, while the count below is the length of this
    // handle's list. For a card with four I/O nodes of which a partition holds one, they are 4 and
    // 1.
    case QXB_NODE_CARD_IONODES: return putInt(value, ionodeTotal);
    case QXB_NODE_CARD_PARTITION_ID: return putText(value, use.partition);
    case QXB_NODE_CARD_PARTITION_STATE: return putInt(value, use.state);
    case QXB_NODE_CARD_SDB: return putByte(value, sdb);
    case QXB_NODE_CARD_IONODE_COUNT: return putInt(value, static_cast<int>(ionodes.items.size()));
    // The position is kept in the handle, so two walks over the same handle at once would move
    // each other along.
    case QXB_FIRST_IONODE: return ionodes.first(value);
    case QXB_NEXT_IONODE: return ionodes.next(value);
    }
    return QXB_INVALID_INPUT;
}

int NodeCardHandle::set(int field, void* value) {
    switch (field) {
    case QXB_NODE_CARD_ID: return takeName(value, data.id);
    // Only remembers the number. The list grows by the FIRST and NEXT calls, and get reports the
    // nodes actually attached.
    case QXB_NODE_CARD_IONODE_COUNT: return takeInt(value, listedCount);
    case QXB_FIRST_IONODE:
    case QXB_NEXT_IONODE: {
        rm_element_t* e = static_cast<rm_element_t*>(value);
        // Liveness has to be tested before kind is read, and kind before the cast below, since the
        // caller passes an untyped pointer.
        if (!qxb_element::live(e) || e->kind != IONODE) return QXB_INVALID_INPUT;
        if (field == QXB_FIRST_IONODE) ionodes.items.clear();
        // The parent takes a copy of the data, so the caller keeps its own element and can reuse
        // or delete it. The copy starts with a default use.
        std::unique_ptr<IONodeHandle> copy(new IONodeHandle);
        copy->data = static_cast<IONodeHandle*>(e)->data;
        ionodes.items.push_back(std::move(copy));
        return QXB_OK;
    }
    }
    return QXB_INVALID_INPUT;
}

int NodeCardListHandle::get(int field, void* value) {
    switch (field) {
    case QXB_NODE_CARD_COUNT: return putInt(value, static_cast<int>(nodeCards.items.size()));
    case QXB_FIRST_NODE_CARD: return nodeCards.first(value);
    case QXB_NEXT_NODE_CARD: return nodeCards.next(value);
    }
    return QXB_INVALID_INPUT;
}

int BPHandle::get(int field, void* value) {
    switch (field) {
    case QXB_BP_ID: return putText(value, data.id);
    case QXB_BP_STATE: return putInt(value, data.state);
    case QXB_BP_LOCATION: return putSize(value, data.loc);
    case QXB_BP_PARTITION_ID: return putText(value, use.partition);
    case QXB_BP_PARTITION_STATE: return putInt(value, use.state);
    case QXB_BP_SDB: return putByte(value, sdb);
    // This field reads as 0 for every base partition.
    case QXB_BP_SD: return putByte(value, 0);
    case QXB_BP_CNODE_MEMORY: return putInt(value, data.memory);
    case QXB_BP_NODE_CARDS_UP: return putInt(value, data.cardsUp);
    }
    return QXB_INVALID_INPUT;
}

int BPHandle::set(int field, void* value) {
    if (field == QXB_BP_ID) return takeName(value, data.id);
    return QXB_INVALID_INPUT;
}

// qxb_connection is a plain struct that does not release its text, so the strings from
// addConnection are freed here.
SwitchHandle::~SwitchHandle() {
    for (qxb_connection& c : connections) free(c.partitionId);
}

// Every connection gets its own strdup copy, even of an empty id, so the destructor can free each
// entry exactly once. Lists therefore have to be copied entry by entry through this method:
// copying the vector would share the strings between two owners.
void SwitchHandle::addConnection(const Connection& c, const Use& u) {
    qxb_connection k;
    k.toPort = c.toPort;
    k.fromPort = c.fromPort;
    k.partitionId = strdup(u.partition.c_str());
    k.partitionState = u.state;
    connections.push_back(k);
}

int SwitchHandle::get(int field, void* value) {
    switch (field) {
    case QXB_SWITCH_ID: return putText(value, data.id);
    case QXB_SWITCH_BP_ID: return putText(value, data.bp);
    case QXB_SWITCH_STATE: return putInt(value, data.state);
    case QXB_SWITCH_DIMENSION: return putInt(value, data.dimension);
    case QXB_SWITCH_CONNECTION_COUNT: return putInt(value, static_cast<int>(connections.size()));
    case QXB_FIRST_CONNECTION:
    case QXB_NEXT_CONNECTION:
        // FIRST rewinds and then runs the same code as NEXT.
        if (field == QXB_FIRST_CONNECTION) at = -1;
        // The entry is copied into the caller's struct, but its partitionId still points to the
        // string this handle owns. The caller must not free it, in contrast to texts from putText,
        // nor use it after the handle is gone.
        if (at + 1 >= static_cast<int>(connections.size())) return QXB_END_OF_LIST;
        *static_cast<qxb_connection*>(value) = connections[++at];
        return QXB_OK;
    }
    return QXB_INVALID_INPUT;
}

int SwitchHandle::set(int field, void* value) {
    switch (field) {
    case QXB_SWITCH_ID: return takeName(value, data.id);
    case QXB_SWITCH_CONNECTION_COUNT: return takeInt(value, connectionCount);
    case QXB_FIRST_CONNECTION:
    case QXB_NEXT_CONNECTION: {
        if (value == nullptr) return QXB_INVALID_INPUT;
        // The strings go before the entries are cleared, because clearing the vector alone would
        // lose them.
        if (field == QXB_FIRST_CONNECTION) {
            for (qxb_connection& c : connections) free(c.partitionId);
            connections.clear();
        }
        const qxb_connection* c = static_cast<const qxb_connection*>(value);
        // Just the two ports are taken over. Which partition uses a connection is not the caller's
        // to set, so an empty use is stored in its place.
        addConnection(Connection{c->toPort, c->fromPort}, Use());
        return QXB_OK;
    }
    }
    return QXB_INVALID_INPUT;
}

// Ports have no set, so the base class refuses any attempt to change one.
int PortHandle::get(int field, void* value) {
    switch (field) {
    case QXB_PORT_COMPONENT_ID: return putText(value, component);
    case QXB_PORT_ID: return putInt(value, port);
    }
    return QXB_INVALID_INPUT;
}

int WireHandle::get(int field, void* value) {
    switch (field) {
    case QXB_WIRE_ID: return putText(value, data.id);
    case QXB_WIRE_STATE: return putInt(value, data.state);
    // The two ports are members of the wire handle, so these pointers last as long as the wire and
    // are not to be deleted.
    case QXB_WIRE_FROM_PORT: *static_cast<rm_element_t**>(value) = &from; return QXB_OK;
    case QXB_WIRE_TO_PORT: *static_cast<rm_element_t**>(value) = &to; return QXB_OK;
    case QXB_WIRE_PARTITION_ID: return putText(value, use.partition);
    case QXB_WIRE_PARTITION_STATE: return putInt(value, use.state);
    }
    return QXB_INVALID_INPUT;
}

// One handle carries three independent walks, over base partitions, switches and wires, each with
// its own position.
int SnapshotHandle::get(int field, void* value) {
    switch (field) {
    case QXB_BP_SIZE: return putSize(value, bpSize);
    case QXB_MACHINE_SIZE: return putSize(value, size);
    case QXB_BP_COUNT: return putInt(value, static_cast<int>(bps.items.size()));
    case QXB_FIRST_BP: return bps.first(value);
    case QXB_NEXT_BP: return bps.next(value);
    case QXB_SWITCH_COUNT: return putInt(value, static_cast<int>(switches.items.size()));
    case QXB_FIRST_SWITCH: return switches.first(value);
    case QXB_NEXT_SWITCH: return switches.next(value);
    case QXB_WIRE_COUNT: return putInt(value, static_cast<int>(wires.items.size()));
    case QXB_FIRST_WIRE: return wires.first(value);
    case QXB_NEXT_WIRE: return wires.next(value);
    }
    return QXB_INVALID_INPUT;
}

int PartitionHandle::get(int field, void* value) {
    switch (field) {
    case QXB_PARTITION_ID: return putText(value, data.id);
    case QXB_PARTITION_STATE: return putInt(value, data.state);
    case QXB_PARTITION_CONNECTION: return putInt(value, data.connection);
    case QXB_PARTITION_DESCRIPTION: return putText(value, data.description);
    case QXB_PARTITION_SMALL: return putByte(value, data.small);
    case QXB_PARTITION_PSETS_PER_BP: return putInt(value, data.psets);
    case QXB_PARTITION_OWNER: return putText(value, data.owner);
    case QXB_PARTITION_BOOT_OPTION: return putText(value, data.bootOption);
    case QXB_PARTITION_MLOADER_IMAGE: return putText(value, data.mloaderImage);
    case QXB_PARTITION_CNLOAD_IMAGE: return putText(value, data.cnloadImage);
    case QXB_PARTITION_IOLOAD_IMAGE: return putText(value, data.ioloadImage);
    // Counts of parts come from the sub-handle lists and not from the lists inside data, as set
    // changes just the former.
    case QXB_PARTITION_BP_COUNT: return putInt(value, static_cast<int>(bps.items.size()));
    case QXB_PARTITION_FIRST_BP: return bps.first(value);
    case QXB_PARTITION_NEXT_BP: return bps.next(value);
    case QXB_PARTITION_SWITCH_COUNT: return putInt(value, static_cast<int>(switches.items.size()));
    case QXB_PARTITION_FIRST_SWITCH: return switches.first(value);
    case QXB_PARTITION_NEXT_SWITCH: return switches.next(value);
    case QXB_PARTITION_NODE_CARD_COUNT: return putInt(value, static_cast<int>(nodeCards.items.size()));
    case QXB_PARTITION_FIRST_NODE_CARD: return nodeCards.first(value);
    case QXB_PARTITION_NEXT_NODE_CARD: return nodeCards.next(value);
    case QXB_PARTITION_USER_COUNT: return putInt(value, static_cast<int>(data.users.size()));
    case QXB_PARTITION_FIRST_USER:
    case QXB_PARTITION_NEXT_USER:
        // Users are plain strings without handles, so the walk keeps its own index. Each step
        // gives a copy that the caller frees, where the other walks here give borrowed pointers.
        if (field == QXB_PARTITION_FIRST_USER) userAt = -1;
        if (userAt + 1 >= static_cast<int>(data.users.size())) return QXB_END_OF_LIST;
        return putText(value, data.users[++userAt]);
    }
    return QXB_INVALID_INPUT;
}

namespace {

// Appends a copy of the sub-record the caller filled; "first" starts the
// list afresh.
template <class T>
int attach(Cursor<T>& c, void* value, bool first, qxb_element::Kind kind) {
    rm_element_t* e = static_cast<rm_element_t*>(value);
    // The kind passed in must belong to T, because the static_cast below relies on it.
    if (!qxb_element::live(e) || e->kind != kind) return QXB_INVALID_INPUT;
    if (first) c.items.clear();
    std::unique_ptr<T> copy(new T);
    T* from = static_cast<T*>(e);
    copy->data = from->data;
    // Decided at compile time, since only SwitchHandle has connections and an ordinary if would
    // not compile for the other types. Rebuilding them with addConnection gives the copy its own
    // strings.
    if constexpr (std::is_same<T, SwitchHandle>::value) {
        for (const qxb_connection& k : from->connections)
            copy->addConnection(Connection{k.toPort, k.fromPort}, Use());
    }
    // I/O nodes are handles held by unique_ptr and cannot be copied with data, so a new one is
    // made for each.
    if constexpr (std::is_same<T, NodeCardHandle>::value) {
        for (const auto& io : from->ionodes.items) {
            std::unique_ptr<IONodeHandle> i(new IONodeHandle);
            i->data = io->data;
            copy->ionodes.items.push_back(std::move(i));
        }
    }
    c.items.push_back(std::move(copy));
    return QXB_OK;
}

}  // namespace

// State, psets, boot option and users have no case here and are refused, although get reports
// them. Sub-records are copied by attach, so the caller's elements stay its own.
int PartitionHandle::set(int field, void* value) {
    switch (field) {
    case QXB_PARTITION_ID: return takeName(value, data.id);
    case QXB_PARTITION_CONNECTION: return takeInt(value, data.connection);
    case QXB_PARTITION_DESCRIPTION: return takeText(value, data.description);
    case QXB_PARTITION_SMALL:
        // The caller passes a char, and any value other than zero is stored as 1.
        data.small = *static_cast<char*>(value) != 0;
        return QXB_OK;
    case QXB_PARTITION_OWNER: return takeText(value, data.owner);
    case QXB_PARTITION_MLOADER_IMAGE: return takeText(value, data.mloaderImage);
    case QXB_PARTITION_CNLOAD_IMAGE: return takeText(value, data.cnloadImage);
    case QXB_PARTITION_IOLOAD_IMAGE: return takeText(value, data.ioloadImage);
    // The three counts are noted in members of their own; toPartition goes by the attached
    // handles, not by these numbers.
    case QXB_PARTITION_BP_COUNT: return takeInt(value, bpCount);
    case QXB_PARTITION_SWITCH_COUNT: return takeInt(value, switchCount);
    case QXB_PARTITION_NODE_CARD_COUNT: return takeInt(value, nodeCardCount);
    case QXB_PARTITION_FIRST_BP:
    // BP is the element kind here. Inside the handle classes that name hides the struct, which is
    // why fill writes qxsim::BP.
    case QXB_PARTITION_NEXT_BP: return attach(bps, value, field == QXB_PARTITION_FIRST_BP, BP);
    case QXB_PARTITION_FIRST_SWITCH:
    case QXB_PARTITION_NEXT_SWITCH: return attach(switches, value, field == QXB_PARTITION_FIRST_SWITCH, SWITCH);
    case QXB_PARTITION_FIRST_NODE_CARD:
    case QXB_PARTITION_NEXT_NODE_CARD:
        return attach(nodeCards, value, field == QXB_PARTITION_FIRST_NODE_CARD, NODE_CARD);
    }
    return QXB_INVALID_INPUT;
}

// Builds the sub-handles from the stored names and looks up their details in the machine. Earlier
// sub-handles are destroyed first, so pointers a caller got from this handle's walks end here.
void PartitionHandle::fill(const Partition& p, const Machine& m) {
    data = p;
    bps.items.clear();
    switches.items.clear();
    nodeCards.items.clear();
    const qxsim::BP* first = nullptr;
    for (const std::string& id : p.bps) {
        std::unique_ptr<BPHandle> b(new BPHandle);
        const qxsim::BP* mb = m.bp(id);
        // A base partition the machine does not know still gets a handle with its id and default
        // values, so the count matches the stored partition.
        if (mb != nullptr) b->data = *mb;
        b->data.id = id;
        // The copy from the machine brought the node cards along; BPHandle offers no field for
        // them, so they are dropped.
        b->data.nodeCards.clear();
        // Stays null until a known base partition turns up. Node cards below are looked up in this
        // one alone, as the stored form gives a card name without its base partition.
        if (first == nullptr) first = mb;
        bps.items.push_back(std::move(b));
    }
    for (const PartitionSwitch& s : p.switches) {
        std::unique_ptr<SwitchHandle> h(new SwitchHandle);
        const qxsim::Switch* ms = m.findSwitch(s.id);
        if (ms != nullptr) h->data = *ms;
        h->data.id = s.id;
        // Each connection carries this partition's own id and state, whatever other partitions do
        // with the switch.
        for (const Connection& c : s.connections) h->addConnection(c, Use{p.id, p.state});
        switches.items.push_back(std::move(h));
    }
    for (const PartitionNodeCard& pnc : p.nodeCards) {
        std::unique_ptr<NodeCardHandle> h(new NodeCardHandle);
        const NodeCard* mnc = first != nullptr ? first->nodeCard(pnc.id) : nullptr;
        h->data.id = pnc.id;
        // Zero when the machine does not describe the card, while the list below can still hold
        // the I/O nodes the partition names.
        h->ionodeTotal = mnc != nullptr ? static_cast<int>(mnc->ionodes.size()) : 0;
        // A card the partition holds whole brings all its I/O nodes, and the
        // record lists them, as it lists the one I/O node of a card the
        // partition holds a part of.
        std::vector<std::string> listed = pnc.ionodes;
        if (listed.empty() && mnc != nullptr)
            for (const IONode& io : mnc->ionodes) listed.push_back(io.id);
        for (const std::string& io : listed) {
            std::unique_ptr<IONodeHandle> i(new IONodeHandle);
            i->data.id = io;
            h->ionodes.items.push_back(std::move(i));
        }
        nodeCards.items.push_back(std::move(h));
    }
}

// Plain fields come from data, the three part lists from the handles, because attach adds to the
// handles and leaves data's lists alone. Clearing them first keeps the parts stored by fill from
// appearing twice.
Partition PartitionHandle::toPartition() const {
    Partition p = data;
    p.bps.clear();
    p.switches.clear();
    p.nodeCards.clear();
    for (const auto& b : bps.items) p.bps.push_back(b->data.id);
    for (const auto& s : switches.items) {
        PartitionSwitch ps;
        ps.id = s->data.id;
        // Keeps the ports and leaves out the partition id and state, which are worked out again
        // from the partition list.
        for (const qxb_connection& c : s->connections) ps.connections.push_back(Connection{c.toPort, c.fromPort});
        p.switches.push_back(ps);
    }
    for (const auto& nc : nodeCards.items) {
        PartitionNodeCard pnc;
        pnc.id = nc->data.id;
        // A card without attached I/O nodes ends with an empty list, which stands for the whole
        // card.
        for (const auto& io : nc->ionodes.items) pnc.ionodes.push_back(io->data.id);
        p.nodeCards.push_back(pnc);
    }
    return p;
}

int PartitionListHandle::get(int field, void* value) {
    switch (field) {
    case QXB_PARTITION_COUNT: return putInt(value, static_cast<int>(partitions.items.size()));
    case QXB_FIRST_PARTITION: return partitions.first(value);
    case QXB_NEXT_PARTITION: return partitions.next(value);
    }
    return QXB_INVALID_INPUT;
}

int JobHandle::get(int field, void* value) {
    switch (field) {
    case QXB_JOB_ID: return putText(value, data.id);
    case QXB_JOB_PARTITION_ID: return putText(value, data.partition);
    case QXB_JOB_STATE: return putInt(value, data.state);
    case QXB_JOB_DB_ID: return putInt(value, data.dbId);
    }
    return QXB_INVALID_INPUT;
}

int JobListHandle::get(int field, void* value) {
    switch (field) {
    case QXB_JOB_COUNT: return putInt(value, static_cast<int>(jobs.items.size()));
    case QXB_FIRST_JOB: return jobs.first(value);
    case QXB_NEXT_JOB: return jobs.next(value);
    }
    return QXB_INVALID_INPUT;
}

namespace qxsim {

namespace {

// Joins a card's description with its use. A lookup that finds nothing leaves the default use, so
// an unused card or node shows an empty partition id.
std::unique_ptr<NodeCardHandle> nodeCardHandle(const std::string& bp, const NodeCard& nc, const Occupancy& o) {
    std::unique_ptr<NodeCardHandle> h(new NodeCardHandle);
    h->data = nc;
    h->ionodeTotal = static_cast<int>(nc.ionodes.size());
    // Must have the form occupyNodeCard and derive_occupancy write, or the card would look unused.
    std::string key = bp + "/" + nc.id;
    auto u = o.nodeCard.find(key);
    if (u != o.nodeCard.end()) h->use = u->second;
    auto s = o.nodeCardSdb.find(key);
    // Set when a small partition holds some of the card's I/O nodes; use does not show that case.
    h->sdb = s != o.nodeCardSdb.end() ? s->second : 0;
    for (const IONode& io : nc.ionodes) {
        std::unique_ptr<IONodeHandle> i(new IONodeHandle);
        i->data = io;
        auto iu = o.ionode.find(key + "/" + io.id);
        if (iu != o.ionode.end()) i->use = iu->second;
        h->ionodes.items.push_back(std::move(i));
    }
    return h;
}

}  // namespace

// Everything is copied, so the snapshot does not follow later changes to m or ps. A unique_ptr
// holds it while it is built, so an exception frees it, and release then passes ownership to the
// caller.
SnapshotHandle* make_snapshot(const Machine& m, const std::vector<Partition>& ps) {
    Occupancy o = derive_occupancy(m, ps);
    std::unique_ptr<SnapshotHandle> s(new SnapshotHandle);
    for (int d = 0; d < 3; d++) {
        s->size[d] = m.size[d];
        s->bpSize[d] = m.bpSize[d];
    }
    for (const qxsim::BP& b : m.bps) {
        std::unique_ptr<BPHandle> h(new BPHandle);
        h->data = b;
        // Node cards are not reachable through a snapshot; make_node_card_list delivers them for
        // one base partition at a time.
        h->data.nodeCards.clear();
        auto u = o.bp.find(b.id);
        if (u != o.bp.end()) h->use = u->second;
        auto sd = o.bpSdb.find(b.id);
        // Set when a small partition lies on this base partition, in which case use may still be
        // empty.
        h->sdb = sd != o.bpSdb.end() ? sd->second : 0;
        s->bps.items.push_back(std::move(h));
    }
    for (const qxsim::Switch& sw : m.switches) {
        std::unique_ptr<SwitchHandle> h(new SwitchHandle);
        h->data = sw;
        auto c = o.switches.find(sw.id);
        // A switch may serve several partitions at once, so it lists the connections of all of
        // them, in the order of ps, each with its own partition id and state.
        if (c != o.switches.end())
            for (const Occupancy::SwitchUse& su : c->second) h->addConnection(su.c, su.use);
        s->switches.items.push_back(std::move(h));
    }
    for (const qxsim::Wire& w : m.wires) {
        std::unique_ptr<WireHandle> h(new WireHandle);
        h->data = w;
        // The end names are copied into the port handles because get hands those out as elements
        // of their own.
        h->from.component = w.from;
        h->from.port = w.fromPort;
        h->to.component = w.to;
        h->to.port = w.toPort;
        auto u = o.wire.find(w.id);
        if (u != o.wire.end()) h->use = u->second;
        s->wires.items.push_back(std::move(h));
    }
    return s.release();
}

// Answers null for an unknown base partition, before any occupancy is computed. An existing one
// without node cards gives an empty list instead, so the caller can tell the two apart. The caller
// owns the result.
NodeCardListHandle* make_node_card_list(const Machine& m, const std::vector<Partition>& ps, const std::string& bp) {
    const qxsim::BP* b = m.bp(bp);
    if (b == nullptr) return nullptr;
    Occupancy o = derive_occupancy(m, ps);
    std::unique_ptr<NodeCardListHandle> l(new NodeCardListHandle);
    for (const NodeCard& nc : b->nodeCards) l->nodeCards.items.push_back(nodeCardHandle(bp, nc, o));
    return l.release();
}

}  // namespace qxsim
