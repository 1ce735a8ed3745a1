// The handles of our simulated control system's bridge. Every handle the
// bridge gives out is a qxb_element: a snapshot of the machine, a list of
// node cards, partitions or jobs, one record read from them, or a new
// record the caller fills. A snapshot or list owns the records read from it;
// the caller frees only what it was given by an rm_get_*, rm_new_* call.
// Every live handle is registered, so that a freed or foreign pointer is
// refused (QXB_INVALID_INPUT) instead of read.
#ifndef VORAX_TOOLS_QX_BRIDGE_QXB_ELEMENT_H
#define VORAX_TOOLS_QX_BRIDGE_QXB_ELEMENT_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kwapi/qx/qx_bridge_api.h"
#include "qx_description.h"

struct qxb_element {
    enum Kind {
        SNAPSHOT, BP, NODE_CARD_LIST, NODE_CARD, IONODE, SWITCH, WIRE, PORT, PARTITION_LIST, PARTITION,
        JOB_LIST, JOB
    };
    explicit qxb_element(Kind k);
    virtual ~qxb_element();
    qxb_element(const qxb_element&) = delete;
    qxb_element& operator=(const qxb_element&) = delete;
    virtual int get(int field, void* value);
    virtual int set(int field, void* value);
    // Whether the pointer is a handle the bridge gave out and has not freed.
    static bool live(const qxb_element* e);
    const Kind kind;
};

namespace qxsim {

// The partition on a component and its raw state.
struct Use {
    std::string partition;
    int state = P_FREE;
};

// What the partitions that are not free occupy, derived at each reading.
struct Occupancy {
    std::map<std::string, Use> bp, nodeCard, ionode, wire;   // node card "bp/nc", I/O node "bp/nc/io"
    std::map<std::string, int> bpSdb, nodeCardSdb;
    struct SwitchUse {
        Connection c;
        Use use;
    };
    std::map<std::string, std::vector<SwitchUse>> switches;
};
Occupancy derive_occupancy(const Machine& m, const std::vector<Partition>& ps);

// Elements of a list read one at a time: "first" restarts, "next" goes on.
template <class T>
struct Cursor {
    std::vector<std::unique_ptr<T>> items;
    int at = -1;
    int first(void* value);
    int next(void* value);
};

struct IONodeHandle : qxb_element {
    IONodeHandle() : qxb_element(IONODE) {}
    int get(int field, void* value) override;
    int set(int field, void* value) override;
    IONode data;
    Use use;
};

struct NodeCardHandle : qxb_element {
    NodeCardHandle() : qxb_element(NODE_CARD) {}
    int get(int field, void* value) override;
    int set(int field, void* value) override;
    NodeCard data;
    int ionodeTotal = 0;   // field 4004: the node card's I/O nodes
    int listedCount = 0;   // field 4009 as set
    Use use;
    int sdb = 0;
    Cursor<IONodeHandle> ionodes;
};

struct NodeCardListHandle : qxb_element {
    NodeCardListHandle() : qxb_element(NODE_CARD_LIST) {}
    int get(int field, void* value) override;
    Cursor<NodeCardHandle> nodeCards;
};

struct BPHandle : qxb_element {
    BPHandle() : qxb_element(BP) {}
    int get(int field, void* value) override;
    int set(int field, void* value) override;
    qxsim::BP data;
    Use use;
    int sdb = 0;
};

struct SwitchHandle : qxb_element {
    SwitchHandle() : qxb_element(SWITCH) {}
    ~SwitchHandle() override;
    int get(int field, void* value) override;
    int set(int field, void* value) override;
    // Appends a connection whose partition id the handle keeps.
    void addConnection(const Connection& c, const Use& u);
    qxsim::Switch data;
    int connectionCount = 0;   // field 6005 as set
    std::vector<qxb_connection> connections;
    int at = -1;
};

struct PortHandle : qxb_element {
    PortHandle() : qxb_element(PORT) {}
    int get(int field, void* value) override;
    std::string component;
    int port = 0;
};

struct WireHandle : qxb_element {
    WireHandle() : qxb_element(WIRE) {}
    int get(int field, void* value) override;
    qxsim::Wire data;
    Use use;
    PortHandle from, to;
};

struct SnapshotHandle : qxb_element {
    SnapshotHandle() : qxb_element(SNAPSHOT) {}
    int get(int field, void* value) override;
    int size[3] = {0, 0, 0};
    int bpSize[3] = {0, 0, 0};
    Cursor<BPHandle> bps;
    Cursor<SwitchHandle> switches;
    Cursor<WireHandle> wires;
};

struct PartitionHandle : qxb_element {
    PartitionHandle() : qxb_element(PARTITION) {}
    int get(int field, void* value) override;
    int set(int field, void* value) override;
    // Builds the sub-records of a partition read from the database.
    void fill(const Partition& p, const Machine& m);
    // The record as the caller set it, to be added to the database.
    Partition toPartition() const;
    Partition data;
    int bpCount = 0, switchCount = 0, nodeCardCount = 0;   // counts as set
    Cursor<BPHandle> bps;
    Cursor<SwitchHandle> switches;
    Cursor<NodeCardHandle> nodeCards;
    int userAt = -1;
};

struct PartitionListHandle : qxb_element {
    PartitionListHandle() : qxb_element(PARTITION_LIST) {}
    int get(int field, void* value) override;
    Cursor<PartitionHandle> partitions;
};

struct JobHandle : qxb_element {
    JobHandle() : qxb_element(JOB) {}
    int get(int field, void* value) override;
    Job data;
};

struct JobListHandle : qxb_element {
    JobListHandle() : qxb_element(JOB_LIST) {}
    int get(int field, void* value) override;
    Cursor<JobHandle> jobs;
};

// The snapshot of a machine and its partitions.
SnapshotHandle* make_snapshot(const Machine& m, const std::vector<Partition>& ps);
// The node cards of one base partition, or null when the machine has none
// of that name.
NodeCardListHandle* make_node_card_list(const Machine& m, const std::vector<Partition>& ps, const std::string& bp);

}  // namespace qxsim

#endif
