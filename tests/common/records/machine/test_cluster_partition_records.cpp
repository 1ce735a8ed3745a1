// Cluster, partition and usage records: the inline cluster members with
// their locks, the partition's defaults and ownership, round trips of every
// record through memory streams, and the machine/partition reference
// traces.
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kwapi/client/kw_query_api.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "foundation/log/kw_printer.h"
#include "log_capture.h"
#include "records/machine/qx_partition.h"
#include "records/machine/cluster_info.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/qx_machine.h"
#include "foundation/wire/kw_stream.h"

namespace {

using Capture = LogCapture;

// Sends an object through the tagged form in memory and gives back a new object of type C holding
// one "test" reference, which the caller must release. The result is null when encoding or
// decoding fails, or when the decoded object is not a C.
template <class C>
C* roundTrip(Context* in) {
    datum d = {nullptr, 0};
    C* out = nullptr;
    {
        // The encoder lives only in this block, so it is gone before the decoder opens on the same
        // datum.
        KwStream enc(&d, XDR_ENCODE);
        Element* const e = in;
        if (!enc.route(e)) {
            free(d.dptr);
            return nullptr;
        }
    }
    {
        KwStream dec(&d, XDR_DECODE);
        // Starts null, so the decoder has to supply the object itself. Routing into an existing
        // element would fill that one instead.
        Element* e = nullptr;
        if (dec.route(e)) out = dynamic_cast<C*>(e);
        if (out) out->get_ref("test");
    }
    free(d.dptr);
    return out;
}

// Fills `out` from the fast-path form of `in`.
void fastPathCopy(Context* in, Context* out) {
    // The ASSERT macros return only from this helper, which is why it is void and why callers wrap
    // it in ASSERT_NO_FATAL_FAILURE. Unlike roundTrip, it creates no object: `out` must exist
    // already and keeps its references.
    datum d = {nullptr, 0};
    {
        KwStream enc(&d, XDR_ENCODE);
        ASSERT_EQ(in->routeFastPath(enc), 1);
    }
    {
        KwStream dec(&d, XDR_DECODE);
        ASSERT_EQ(out->routeFastPath(dec), 1);
    }
    free(d.dptr);
}

// The setter answers whether it changed anything: 1 when the flag goes up, 0 when it is up
// already, and 1 again when it comes down.
TEST(ClusterRecords, ClusterUpFlagAndFlagTest) {
    KwMCluster* c = new KwMCluster;
    c->get_ref("test");
    EXPECT_EQ(c->set_cluster_up(1), 1);
    EXPECT_EQ(c->set_cluster_up(1), 0);   // already up: unchanged
    {
        // Both lock under the record's lock, each tracing its own name.
        Capture cap(D_LOCKING, 0);
        EXPECT_TRUE(c->flagIsSet(KwMCluster::CLUSTER_UP));
        EXPECT_EQ(c->set_cluster_up(1), 0);
        EXPECT_EQ(cap.count("Boolean KwMCluster::flagIsSet(int) : Got cluster_cm_lock read lock"), 1);
        EXPECT_EQ(cap.count("bool_t KwMCluster::set_cluster_up(Boolean) : Got cluster_cm_lock write lock"), 1);
    }
    // A mask of 0 names no bit, so the answer is false even though the record's flags are not zero
    // here.
    EXPECT_FALSE(c->flagIsSet(0));
    // A second bit is set beside the up bit, to show that lowering the cluster leaves the other
    // flags alone.
    c->setFlags(KwMCluster::CLUSTER_UP | KwMCluster::SCALE_ACROSS_MAIN);
    EXPECT_EQ(c->set_cluster_up(0), 1);
    EXPECT_EQ(c->readFlags(), KwMCluster::SCALE_ACROSS_MAIN);   // only bit 2 cleared
    EXPECT_FALSE(c->flagIsSet(KwMCluster::CLUSTER_UP));
    c->rel_ref("test");
}

// The role questions need three things together: scale-across enabled, multicluster processing on,
// and a local multicluster record carrying the role bit. The test takes these away in turn and
// expects false each time.
TEST(ClusterRecords, ScaleAcrossRoleOfTheLocalCluster) {
    KwCluster* cl = new KwCluster;
    cl->get_ref("test");
    EXPECT_FALSE(cl->isScaleAcrossLocal());   // scale-across scheduling off
    cl->scale_across_enabled = 1;
    cl->multiclusterIndicator = 1;
    EXPECT_FALSE(cl->isScaleAcrossMain());    // no multicluster record
    {
        Capture cap(D_LOCKING, 0);
        EXPECT_FALSE(cl->isScaleAcrossLocal());
        // With no record attached there is nothing to lock, so the question is answered without a
        // single lock message.
        EXPECT_EQ(cap.count("LOCK:"), 0);
    }
    // The last row fixes the precedence: a record with both bits set counts as main, and the local
    // question is answered false.
    struct { int flags; bool local, main; } cases[] = {
        {0, false, false},
        {KwMCluster::SCALE_ACROSS_LOCAL, true, false},
        {KwMCluster::SCALE_ACROSS_MAIN, false, true},
        {KwMCluster::SCALE_ACROSS_MAIN | KwMCluster::SCALE_ACROSS_LOCAL, false, true},
    };
    KwMCluster* mc = new KwMCluster;
    // The test takes no reference of its own on mc. The cluster keeps it alive, so mc must not be
    // used once cl has been released.
    cl->setLocalMCluster(mc);
    for (auto& c : cases) {
        mc->setFlags(c.flags);
        // Opened after setFlags, so only the two role questions are traced. Each reads the flags
        // once, which makes the 2 expected below.
        Capture cap(D_LOCKING, 0);
        EXPECT_EQ(cl->isScaleAcrossLocal() != 0, c.local) << c.flags;
        EXPECT_EQ(cl->isScaleAcrossMain() != 0, c.main) << c.flags;
        // The record's flags are read under its lock.
        EXPECT_EQ(cap.count("int KwMCluster::readFlags() : Got cluster_cm_lock read lock"), 2) << c.flags;
    }
    // A record's roles count only while scale-across scheduling is
    // configured here.
    mc->setFlags(KwMCluster::SCALE_ACROSS_MAIN);
    cl->scale_across_enabled = 0;
    EXPECT_FALSE(cl->isScaleAcrossMain());
    mc->setFlags(KwMCluster::SCALE_ACROSS_LOCAL);
    EXPECT_FALSE(cl->isScaleAcrossLocal());
    // Nor once multicluster processing is turned off (as a job queue
    // daemon does when its TLS security cannot be set up).
    cl->scale_across_enabled = 1;
    cl->multiclusterIndicator = 0;
    // Each role bit is set alone, because with both set the local question would be false anyway
    // and would prove nothing about the indicator.
    for (int f : {KwMCluster::SCALE_ACROSS_LOCAL, KwMCluster::SCALE_ACROSS_MAIN}) {
        mc->setFlags(f);
        EXPECT_FALSE(cl->isScaleAcrossLocal()) << f;
        EXPECT_FALSE(cl->isScaleAcrossMain()) << f;
    }
    EXPECT_EQ(mc->display_ref(), 1);   // the cluster's reference only
    cl->rel_ref("test");
}

TEST(ClusterRecords, NetworkIdCopyAndTraces) {
    KwCluster* cl = new KwCluster;
    cl->get_ref("test");
    Vector<unsigned long long> out;
    // A marker value: it survives the copy from an empty list, and must be gone after the copy
    // from a filled one.
    out.insert(99);
    cl->get_networkid_list_copy(out);
    ASSERT_EQ(out.size(), 1);   // empty list: the caller's vector stays
    EXPECT_EQ(out[0], 99u);
    Vector<unsigned long long> ids;
    ids.insert(7);
    // Needs more than 32 bits, so an id cut to 32 bits in the copy or on the stream would come
    // back as 0.
    ids.insert(1ULL << 60);
    cl->setNetworkIds(ids);
    {
        Capture cap(D_LOCKING, 0);
        cl->get_networkid_list_copy(out);
        // The trace prints the full signature, with the element type spelled "long long unsigned
        // int". It appears both as the calling function and as the name of the lock, and the text
        // must match exactly.
        const char* sig = "void KwCluster::get_networkid_list_copy(Vector<long long unsigned int>&)";
        EXPECT_EQ(cap.count(std::string("LOCK: (") + sig + ") Attempting to lock " + sig + " for read."), 1);
        EXPECT_EQ(cap.count(std::string("LOCK: (") + sig + ") Releasing lock on " + sig), 1);
    }
    // Two and not three: the copy replaces what the vector held, so the 99 is gone.
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[1], 1ULL << 60);

    cl->name = "clusterA";
    cl->schedulerType = 1;
    KwCluster* back = roundTrip<KwCluster>(cl);
    ASSERT_NE(back, nullptr);
    Vector<unsigned long long> got;
    back->get_networkid_list_copy(got);
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[1], 1ULL << 60);
    EXPECT_EQ(back->schedulerType, 1);
    EXPECT_STREQ(back->name.chars(), "clusterA");
    back->rel_ref("test");
    cl->rel_ref("test");
}

// The registry holds one record per name. The decoded copy has the same name but is another
// object, so adding it is refused, and the lookup at the end must still give the first record.
TEST(ClusterRecords, MultiClusterRecordsRoundTripAndRegistry) {
    KwMCluster* c = new KwMCluster;
    c->name = "rt-cluster";
    c->cmName = "cm.example.com";
    c->inbound_hosts.insert(string("gw1"));
    c->outbound_hosts.insert(string("gw2"));
    c->setFlags(KwMCluster::CLUSTER_UP | KwMCluster::SCALE_ACROSS_LOCAL);
    ASSERT_EQ(KwMCluster::add(c), 1);
    KwMCluster* back = roundTrip<KwMCluster>(c);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->cmName.chars(), "cm.example.com");
    EXPECT_EQ(back->readFlags(), c->readFlags());
    ASSERT_EQ(back->inbound_hosts.size(), 1);
    EXPECT_EQ(KwMCluster::add(back), 0);   // the name is taken
    back->rel_ref("test");

    // Fast path form.
    KwMCluster* fast = new KwMCluster;
    fast->get_ref("test");
    // `fast` is a bare record with no name set, so the name and host checked below can only have
    // come from the stream.
    ASSERT_NO_FATAL_FAILURE(fastPathCopy(c, fast));
    EXPECT_STREQ(fast->name.chars(), "rt-cluster");
    ASSERT_EQ(fast->outbound_hosts.size(), 1);
    EXPECT_STREQ(fast->outbound_hosts[0].chars(), "gw2");
    fast->rel_ref("test");

    // A lookup takes an Element as its key. This one is made for the single call and given back
    // right after it.
    Element* key = Element::allocate_string("rt-cluster");
    KwMCluster* found = KwMCluster::locate(*key);
    key->deallocate();
    EXPECT_EQ(found, c);
    // locate hands out a reference with the record, so each successful lookup needs a release.
    found->rel_ref("test");
    // The registry outlives the test, so the record is taken out by name. From here on c must not
    // be used, as the test never took a reference on it.
    EXPECT_EQ(KwMCluster::remove("rt-cluster"), 1);
}

// The main cluster's record is found, and a cluster object's main role
// answered to a query, by the role bit read under the record's lock.
TEST(ClusterRecords, TheMainRoleIsReadUnderTheRecordsLock) {
    const char* const read = "Boolean KwMCluster::flagIsSet(int) : Got cluster_cm_lock read lock";
    KwMCluster* local = new KwMCluster;
    local->name = "role-local";
    // The flags are not zero but lack the main bit, so a search that only looked for some flag
    // would pick the wrong record.
    local->setFlags(KwMCluster::SCALE_ACROSS_LOCAL | KwMCluster::CLUSTER_UP);
    KwMCluster* main = new KwMCluster;
    main->name = "role-main";
    main->setFlags(KwMCluster::SCALE_ACROSS_MAIN);
    ASSERT_EQ(KwMCluster::add(local), 1);
    ASSERT_EQ(KwMCluster::add(main), 1);
    {
        Capture cap(D_LOCKING, 0);
        KwMCluster* found = KwMCluster::getMainCluster();
        EXPECT_EQ(found, main);
        if (found) found->rel_ref("test");
        // At least one and not exactly one: the search may test the local record before it reaches
        // the main one.
        EXPECT_GE(cap.count(read), 1);
    }
    struct { KwMCluster* c; int main; } cases[] = {{local, 0}, {main, 1}};
    for (auto& c : cases) {
        Capture cap(D_LOCKING, 0);
        // Neither possible answer, so a query that returns 0 without writing its result is
        // noticed.
        int answer = -1;
        EXPECT_EQ(kw_get_data(c.c, KW_MCLUSTER_MAIN_SCALE_ACROSS, &answer), 0) << c.c->name.chars();
        EXPECT_EQ(answer, c.main) << c.c->name.chars();
        EXPECT_EQ(cap.count(read), 1) << c.c->name.chars();
    }
    EXPECT_EQ(KwMCluster::remove("role-main"), 1);
    EXPECT_EQ(KwMCluster::remove("role-local"), 1);
    {
        Capture cap(D_LOCKING, 0);
        // Null is expected only while no record with the main bit is registered, so this also
        // relies on other tests in the process removing theirs.
        EXPECT_EQ(KwMCluster::getMainCluster(), nullptr);
    }
}

TEST(ClusterRecords, ClusterInfoRoundTrip) {
    ClusterInfo* ci = new ClusterInfo;
    ci->get_ref("test");
    ci->scheduling_cluster = "A";
    ci->submitting_cluster = "B";
    ci->submitting_user = "alice";
    ci->transfer_request = 1;
    ci->requested_clusters.insert(string("C"));
    ci->schedd_history.insert(string("s1"));
    // Two entries, so the check of index 1 below shows that the order of the history survives as
    // well as its length.
    ci->schedd_history.insert(string("s2"));
    ClusterInfo* back = roundTrip<ClusterInfo>(ci);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->scheduling_cluster.chars(), "A");
    EXPECT_STREQ(back->submitting_user.chars(), "alice");
    EXPECT_EQ(back->transfer_request, 1);
    ASSERT_EQ(back->schedd_history.size(), 2);
    EXPECT_STREQ(back->schedd_history[1].chars(), "s2");
    back->rel_ref("test");
    ci->rel_ref("test");
}

TEST(PartitionRecords, DefaultsAndOwnership) {
    QxPartition* p = new QxPartition;
    p->get_ref("test");
    EXPECT_TRUE(p->id.empty());
    EXPECT_EQ(p->bpIds.size(), 0);
    EXPECT_EQ(p->switchList.list.count, 0);
    EXPECT_EQ(p->size, 0);
    EXPECT_TRUE(p->shape == Size3D(0, 0, 0));
    // The member is cast to the enum before its name is looked up. The default is checked by name,
    // not by number.
    EXPECT_STREQ(enum_to_string(static_cast<qx_partition_type_t>(p->partitionType)), "HPC");
    EXPECT_EQ(p->ionodeCount, 0);
    EXPECT_EQ(p->nodeMode, 0);
    EXPECT_EQ(p->nameTable, nullptr);
    EXPECT_EQ(p->switchList.ownsElements, 1);
    EXPECT_EQ(p->switchList.locateElements, 0);
    EXPECT_EQ(p->sub_type(), KWT_QX_PARTITION);
    EXPECT_STREQ(p->type_name(), "QxPartition");
    // key() makes an element that the caller has to deallocate.
    Element* k = p->key();
    EXPECT_EQ(p->matches(k), 0);   // never matches, not even its own key
    k->deallocate();

    // The pointer starts null and the table is made only when needed. Once assigned it belongs to
    // the partition, so the test must not delete it.
    p->nameTable = new QxPartition::NameTable;
    p->nameTable->insert(string("bp1"), 1);
    p->nameTable->insert(string("bp2"), 2);
    p->rel_ref("test");   // frees the table and its entries
}

// Checks nested ownership on the stream: the partition carries its switches, and each switch its
// port connections, so one routed object has to rebuild all three levels.
TEST(PartitionRecords, RoundTripWithSwitchesAndShape) {
    QxPartition* p = new QxPartition;
    p->get_ref("test");
    p->id = "RMP01";
    p->state = QX_PARTITION_READY;
    p->bpIds.insert(string("R000"));
    p->bpIds.insert(string("R001"));
    p->users.insert(string("bob"));
    p->connection = QX_TORUS;
    p->owner = "bob";
    p->size = 1024;
    p->shape = Size3D(1, 2, 1);
    p->partitionType = QX_HTC_LINUX_SMP;
    p->linuxSmpIoLoadImage = "io.img";
    p->ionodeIds.insert(string("J00"));
    QxSwitch* sw = new QxSwitch;
    sw->id = "X_R000";
    sw->dimension = QX_DIM_X;
    QxPortConnection* pc = new QxPortConnection;
    // The two ports differ (2 and 5), so a mix-up between encoding and decoding order would show.
    pc->toPort = 2;
    pc->fromPort = 5;
    pc->partitionId = "RMP01";
    ContextList<QxPortConnection>::cursor_t c1 = nullptr;
    sw->portConnectionList.insert_last(pc, c1);
    ContextList<QxSwitch>::cursor_t c2 = nullptr;
    p->switchList.insert_last(sw, c2);

    QxPartition* back = roundTrip<QxPartition>(p);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->id.chars(), "RMP01");
    EXPECT_EQ(back->state, QX_PARTITION_READY);
    ASSERT_EQ(back->bpIds.size(), 2);
    EXPECT_STREQ(back->bpIds[1].chars(), "R001");
    EXPECT_EQ(back->connection, QX_TORUS);
    EXPECT_EQ(back->size, 1024);
    EXPECT_TRUE(back->shape == Size3D(1, 2, 1));
    EXPECT_EQ(back->partitionType, QX_HTC_LINUX_SMP);
    EXPECT_STREQ(back->linuxSmpIoLoadImage.chars(), "io.img");
    ASSERT_EQ(back->switchList.list.count, 1);
    // A null cursor makes next() start at the first element. The count is asserted before this
    // because the result is dereferenced at once.
    UiList<QxSwitch>::cursor_t cur = nullptr;
    QxSwitch* sw2 = back->switchList.list.next(cur);
    EXPECT_STREQ(sw2->id.chars(), "X_R000");
    ASSERT_EQ(sw2->portConnectionList.list.count, 1);
    UiList<QxPortConnection>::cursor_t pcur = nullptr;
    QxPortConnection* pc2 = sw2->portConnectionList.list.next(pcur);
    EXPECT_EQ(pc2->fromPort, 5);
    EXPECT_EQ(pc2->toPort, 2);

    // The fast path carries the same members.
    QxPartition* fast = new QxPartition;
    fast->get_ref("test");
    ASSERT_NO_FATAL_FAILURE(fastPathCopy(p, fast));
    EXPECT_STREQ(fast->owner.chars(), "bob");
    EXPECT_EQ(fast->switchList.list.count, 1);
    fast->rel_ref("test");
    back->rel_ref("test");
    p->rel_ref("test");
}

// Builds a tree of machine, base partition, node card and I/O node, with a wire beside it, and
// copies it whole. These records travel by the fast path only, so roundTrip cannot be used for
// them.
TEST(PartitionRecords, MachineLineTravelsByFastPath) {
    QxMachine* m = new QxMachine;
    m->get_ref("test");
    m->machineId = "qx-machine";
    m->machineSize = Size3D(2, 1, 1);
    m->defaultIoLoadImage = "io.default";
    QxBP* bp = new QxBP;
    bp->id = "R000";
    bp->kw_loc = Size3D(1, 0, 0);
    QxNodeCard* nc = new QxNodeCard;
    nc->id = "N00";
    nc->quarter = 2;
    QxIONode* io = new QxIONode;
    io->id = "J00";
    io->ipAddress = "10.9.0.1";
    ContextList<QxIONode>::cursor_t c0 = nullptr;
    nc->ionodeList.insert_last(io, c0);
    ContextList<QxNodeCard>::cursor_t c1 = nullptr;
    bp->nodeCardList.insert_last(nc, c1);
    ContextList<QxBP>::cursor_t c2 = nullptr;
    m->bpList.insert_last(bp, c2);
    QxWire* w = new QxWire;
    w->id = "W1";
    w->fromComponentId = "R000";
    w->toPort = 3;
    ContextList<QxWire>::cursor_t c3 = nullptr;
    m->wireList.insert_last(w, c3);

    // No tagged form for these records.
    datum none = {nullptr, 0};
    {
        KwStream enc(&none, XDR_ENCODE);
        EXPECT_EQ(m->encode(enc), 0);
        EXPECT_EQ(bp->encode(enc), 0);
    }
    free(none.dptr);
    EXPECT_EQ(bp->enableRoute(), 1);
    // enableRoute() reports this member: 1 as built, 0 once cleared.
    bp->routeEnabled = 0;
    EXPECT_EQ(bp->enableRoute(), 0);
    // Restored before the copy below, since bp is part of the machine being sent.
    bp->routeEnabled = 1;

    QxMachine* back = new QxMachine;
    back->get_ref("test");
    ASSERT_NO_FATAL_FAILURE(fastPathCopy(m, back));
    EXPECT_STREQ(back->machineId.chars(), "qx-machine");
    EXPECT_TRUE(back->machineSize == Size3D(2, 1, 1));
    // Never set on m, so this is the default value of 1 in each dimension.
    EXPECT_TRUE(back->bpsPerUnit == Size3D(1, 1, 1));
    EXPECT_STREQ(back->defaultIoLoadImage.chars(), "io.default");
    ASSERT_EQ(back->bpList.list.count, 1);
    UiList<QxBP>::cursor_t bc = nullptr;
    QxBP* bp2 = back->bpList.list.next(bc);
    EXPECT_STREQ(bp2->id.chars(), "R000");
    EXPECT_TRUE(bp2->kw_loc == Size3D(1, 0, 0));
    ASSERT_EQ(bp2->nodeCardList.list.count, 1);
    UiList<QxNodeCard>::cursor_t nc2c = nullptr;
    QxNodeCard* nc2 = bp2->nodeCardList.list.next(nc2c);
    EXPECT_EQ(nc2->quarter, 2);
    ASSERT_EQ(nc2->ionodeList.list.count, 1);
    ASSERT_EQ(back->wireList.list.count, 1);
    UiList<QxWire>::cursor_t wc = nullptr;
    EXPECT_EQ(back->wireList.list.next(wc)->toPort, 3);
    back->rel_ref("test");

    // A base partition referenced elsewhere outlives the machine record.
    bp->get_ref("elsewhere");
    // The machine gives up its reference on bp, leaving the count at 1 for "elsewhere". The node
    // card below it stays too, because bp holds it.
    m->rel_ref("test");
    EXPECT_EQ(bp->display_ref(), 1);
    EXPECT_EQ(bp->nodeCardList.list.count, 1);
    bp->rel_ref("elsewhere");
}

// A usage record holds CPU usages directly, but adapter usages as pairs of an adapter and its
// usage. Both kinds must come back from the stream with their contents.
TEST(UsageRecords, NodeMachineUsageRoundTrip) {
    NodeMachineUsage* u = new NodeMachineUsage;
    u->get_ref("test");
    u->count = 2;
    u->address = "10.1.0.7";
    u->netmask = "255.255.0.0";
    BitArray cpus(8, 0);
    cpus.set(1);
    cpus.set(2);
    CpuUsage* cu = new CpuUsage(cpus);
    SimpleVector<int> mcms;
    mcms.insert(0);
    cu->addMcmIds(mcms);
    u->addCpuUsage(cu);
    cu->rel_ref(nullptr);   // the usage record keeps its own
    EXPECT_EQ(cu->display_ref(), 1);
    KwAdapter* a = new KwAdapter;
    a->init(string("ib0"));
    KwAdapterUsage* au = new KwAdapterUsage;
    au->adapterName = "ib0";
    au->window = 17;
    // 2 to the power 33 does not fit in 32 bits, so a narrowed amount would come back as 0.
    au->memory64 = 1ULL << 33;
    u->addAdapter(*a, au);
    // The very same object is returned and not a copy, so the record can be asked for the usage by
    // its adapter.
    EXPECT_EQ(u->adapterUsage(*a), au);

    NodeMachineUsage* back = roundTrip<NodeMachineUsage>(u);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->count, 2);
    EXPECT_STREQ(back->address.chars(), "10.1.0.7");
    ASSERT_EQ(back->cpuUsageCount(), 1);
    EXPECT_TRUE(back->cpuUsage(0)->cpuBArray() == cpus);
    ASSERT_EQ(back->cpuUsage(0)->mcmIds().size(), 1);
    ASSERT_EQ(back->adapterUsageCount(), 1);
    // Each association pairs the adapter (object) with its usage (attribute). The decoded adapter
    // is a new object, so the first pair is read straight from the list.
    auto* assoc = back->adapterUsages.associations.first->elem;
    EXPECT_STREQ(assoc->object->adapterName().chars(), "ib0");
    EXPECT_EQ(assoc->attribute->window, 17);
    EXPECT_EQ(assoc->attribute->memory64, 1ULL << 33);
    back->rel_ref("test");

    EXPECT_EQ(u->removeAdapter(*a), 1);   // gives back the adapter's last reference
    u->rel_ref("test");
}

// A machine's reference lines need both D_MACHINE and D_REFCOUNT_HI, while a partition's appear
// with the reference flag alone.
TEST(ReferenceTraces, MachineNeedsTheMachineFlagToo) {
    KwMachine* m = new KwMachine;
    m->init(string("trace-node"));
    m->get_ref("owner");
    {
        Capture cap(0, D_REFCOUNT_HI);   // reference counts only: no machine lines
        m->get_ref("holder");
        m->rel_ref("holder");
        EXPECT_EQ(cap.count("REF(MACHINE)"), 0);
    }
    {
        Capture cap(D_MACHINE, D_REFCOUNT_HI);
        // "owner" already holds one reference, so the count goes from 1 to 2 and back to 1. A null
        // label is printed as NULL, and the release may carry a different label from the one
        // taken.
        m->get_ref(nullptr);
        m->rel_ref("holder");
        EXPECT_EQ(cap.count("+REF(MACHINE): trace-node: count incremented to 2, label NULL.\n"), 1);
        EXPECT_EQ(cap.count("-REF(MACHINE): trace-node: count decremented to 1, label holder.\n"), 1);
    }
    m->rel_ref("owner");
    QxPartition* p = new QxPartition;
    // No reference is held yet, so the pair below runs from 0 to 1 to 0, and p must not be used
    // after it.
    p->id = "P7";
    {
        Capture cap(0, D_REFCOUNT_HI);
        p->get_ref("t");
        p->rel_ref("t");   // deletes; the line still names it
        EXPECT_EQ(cap.count("+REF(QxPartition): P7: count incremented to 1, label t.\n"), 1);
        EXPECT_EQ(cap.count("-REF(QxPartition): P7: count decremented to 0, label t.\n"), 1);
    }
}

}  // namespace
