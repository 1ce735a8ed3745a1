// The daemon's step on the wire: what it adds to the shared step's items
// for the job queue file, the negotiator's SendAllJobs and a job query,
// and how the cluster list is read back from the job queue file.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/objects/context_list.h"
#include "foundation/objects/kw_config.h"
#include "foundation/objects/kw_specification.h"
#include "foundation/wire/kw_stream.h"
#include "records/job/node.h"
#include "records/job/status.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"
#include "step/kv_step.h"
#include "log_capture.h"

namespace {

const unsigned int kJobQueue = 0x26000000u;
const unsigned int kSendAll = 0x23000019u;
const unsigned int kQuery = 0x2100001fu;
const unsigned int kRemoteSendAll = 0x230000b5u;
const unsigned int kHistory = 0x27000000u;
const unsigned int kStarter = 0x25000058u;

KwMCluster* cluster(const char* name)
{
    KwMCluster* c = KwMCluster::find(name);
    if (c) return c;
    c = new KwMCluster;
    c->name = name;
    KwMCluster::add(c);
    return KwMCluster::find(name);
}

KwMachine* machine(const char* name) { return dynamic_cast<KwMachine*>(Machine::get_machine(name)); }

// A scale-across step in the making: clusters with or without a job map;
// nodes of the given initiators on machines of the given counts.
struct StepFixture {
    KvStep* step;
    std::vector<KwMachine*> machines;

    StepFixture()
    {
        KvClusterAttribute::registerAllocator();
        step = new KvStep();
        step->get_ref("test");
        StepVars* v = new StepVars();
        v->flags |= StepVars::SCALE_ACROSS;
        step->stepVars(v);
    }
    ~StepFixture()
    {
        step->rel_ref("test");
        for (KwMachine* m : machines) m->rel_ref("test");
    }
    KvClusterAttribute* addCluster(const char* name, bool jobMap)
    {
        KwMCluster* c = cluster(name);
        KvClusterAttribute* a = new KvClusterAttribute();
        a->_state = 3;
        if (jobMap) {
            a->_job_map_buffer = new datum{static_cast<char*>(malloc(3)), 3};
            memcpy(a->_job_map_buffer->dptr, "map", 3);
        }
        KvStep::ClusterCursor cur = nullptr;
        step->getStepClusters()->add(*c, a, cur);
        c->rel_ref("test");
        return a;
    }
    // One node with a master task and a task of `initiators`, on the
    // machines with the given node-instance counts.
    void addNode(int initiators, std::vector<std::pair<const char*, int>> on)
    {
        Node* n = new Node();
        Task* master = new Task();
        master->parallelType = Task::MASTER;
        master->numTasks = 1;
        n->addTask(master);
        if (initiators > 0) {
            Task* t = new Task();
            t->numTasks = initiators;
            n->addTask(t);
        }
        for (auto& p : on) {
            KwMachine* m = machine(p.first);
            machines.push_back(m);
            n->addMachine(*m)->count = p.second;
        }
        step->addNode(n);
    }
};

std::string encode(Step& st, unsigned int route, bool base, int* rc = nullptr)
{
    datum d{nullptr, 0};
    int ok;
    {
        KwStream s(&d, XDR_ENCODE);
        s.setRouteFlag(route);
        ok = base ? st.Step::encode(s) : st.encode(s);
    }
    if (rc) *rc = ok;
    std::string out(d.dptr ? d.dptr : "", d.dsize);
    free(d.dptr);
    return out;
}

// What follows the shared step's items: the item numbers, the cluster
// names of each list and the integer values, in stream order.
struct Additions {
    std::vector<int> items;
    std::vector<std::vector<std::string>> lists;
    std::vector<int> totals;
    bool ok = true;
};

Additions additions(const std::string& all, const std::string& base)
{
    Additions out;
    EXPECT_EQ(all.compare(0, base.size(), base), 0) << "the shared items come first, unchanged";
    std::string rest = all.substr(base.size());
    datum d{const_cast<char*>(rest.data()), (int)rest.size()};
    KwStream s(&d, XDR_DECODE);
    while (!s.eof()) {
        int item = 0;
        if (!s.route(item)) { out.ok = false; break; }
        out.items.push_back(item);
        // The lists are read in place, as their readers do.
        if (item == KWS_STEP_CLUSTER_LIST) {
            ContextList<KwMCluster> cl;
            Element* slot = &cl;
            if (!Element::route_decode(s, slot)) { out.ok = false; break; }
            std::vector<std::string> names;
            ContextList<KwMCluster>::cursor_t c = nullptr;
            for (KwMCluster* m = cl.list.next(c); m; m = cl.list.next(c)) names.push_back(m->name.chars());
            out.lists.push_back(names);
            continue;
        }
        if (item == KWS_STEP_CLUSTER_ATTRIBUTES) {
            ContextList<KvClusterAttribute> al;
            Element* slot = &al;
            if (!Element::route_decode(s, slot)) { out.ok = false; break; }
            out.lists.push_back(std::vector<std::string>(al.list.count, "attr"));
            continue;
        }
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) { out.ok = false; break; }
        int v = 0;
        if (e->to_int(v)) out.totals.push_back(v);
        e->deallocate();
    }
    return out;
}

TEST(KvStepEncode, AddsNothingWithoutSelectedClustersOrOnOtherStreams)
{
    // No cluster list at all: every stream carries only the shared items.
    {
        StepFixture f;
        f.addNode(2, {{"se0", 1}});
        for (unsigned int r : {kJobQueue, kSendAll, kQuery, kRemoteSendAll, kHistory, kStarter})
            EXPECT_EQ(encode(*f.step, r, false), encode(*f.step, r, true)) << std::hex << r;
    }
    // Clusters without a job map, with nodes and machines: still nothing
    // for the negotiator or a query; on the streams without additions the
    // selected clusters change nothing either.
    {
        StepFixture f;
        f.addCluster("sa_plain0", false);
        f.addCluster("sa_plain1", false);
        f.addNode(2, {{"se1", 1}});
        for (unsigned int r : {kSendAll, kQuery})
            EXPECT_EQ(encode(*f.step, r, false), encode(*f.step, r, true)) << std::hex << r;
        f.addCluster("sa_mapped", true);
        for (unsigned int r : {kRemoteSendAll, kHistory, kStarter})
            EXPECT_EQ(encode(*f.step, r, false), encode(*f.step, r, true)) << std::hex << r;
    }
    // The job queue file holds the list of a scale-across step only.
    {
        StepFixture f;
        f.addCluster("sa_mapped", true);
        f.step->stepVars()->flags &= ~StepVars::SCALE_ACROSS;
        EXPECT_EQ(encode(*f.step, kJobQueue, false), encode(*f.step, kJobQueue, true));
    }
}

TEST(KvStepEncode, SendAllJobsCarriesSelectedClustersAndTotals)
{
    struct {
        const char* what;
        std::vector<std::pair<int, std::vector<std::pair<const char*, int>>>> nodes;
        std::vector<int> items;
        std::vector<int> totals;
    } cases[] = {
        // Machine se2 is used by both nodes and counts twice; initiators
        // are the node's (master excluded) times the instance count.
        {"two nodes",
         {{2, {{"se2", 1}, {"se3", 3}}}, {4, {{"se2", 2}}}},
         {KWS_STEP_CLUSTER_LIST, KWS_STEP_TOTAL_NODES, KWS_STEP_TOTAL_TASKS},
         {3, 2 * 1 + 2 * 3 + 4 * 2}},
        {"no machines", {{2, {}}}, {KWS_STEP_CLUSTER_LIST}, {}},
        {"master only", {{0, {{"se4", 1}}}}, {KWS_STEP_CLUSTER_LIST, KWS_STEP_TOTAL_NODES}, {1}},
    };
    for (auto& c : cases) {
        StepFixture f;
        f.addCluster("sa_a", true);
        f.addCluster("sa_b", false);
        f.addCluster("sa_c", true);
        for (auto& n : c.nodes) f.addNode(n.first, n.second);
        int rc = 0;
        Additions a = additions(encode(*f.step, kSendAll, false, &rc), encode(*f.step, kSendAll, true));
        EXPECT_EQ(rc, 1) << c.what;
        EXPECT_TRUE(a.ok) << c.what;
        EXPECT_EQ(a.items, c.items) << c.what;
        ASSERT_EQ(a.lists.size(), 1u) << c.what;
        EXPECT_EQ(a.lists[0], (std::vector<std::string>{"sa_a", "sa_c"})) << c.what;
        EXPECT_EQ(a.totals, c.totals) << c.what;
    }
}

TEST(KvStepEncode, QueryCarriesClustersAndAttributesInStep)
{
    StepFixture f;
    f.addCluster("sa_q0", true);
    f.addCluster("sa_q1", false);
    f.addCluster("sa_q2", true);
    f.addNode(2, {{"se5", 1}});
    LogCapture log(D_XDR);
    Element::trace_sdo = 1;
    Additions a = additions(encode(*f.step, kQuery, false), encode(*f.step, kQuery, true));
    Element::trace_sdo = 0;
    EXPECT_EQ(a.items, (std::vector<int>{KWS_STEP_CLUSTER_LIST, KWS_STEP_CLUSTER_ATTRIBUTES}));
    ASSERT_EQ(a.lists.size(), 2u);
    EXPECT_EQ(a.lists[0], (std::vector<std::string>{"sa_q0", "sa_q2"}));
    EXPECT_EQ(a.lists[1].size(), a.lists[0].size());
    EXPECT_TRUE(a.totals.empty());
    EXPECT_GE(log.count("SDO encode var: "), 2);
    EXPECT_GE(log.count("(40120)\n"), 1);
    EXPECT_GE(log.count("(40126)\n"), 1);
}

// A cluster whose record cannot be written.
class UnwritableCluster : public KwMCluster {
public:
    int encode(KwStream&) override { return 0; }
};

TEST(KvStepEncode, AFailedWriteStopsTheItemsAfterIt)
{
    StepFixture f;
    UnwritableCluster* bad = new UnwritableCluster;
    bad->name = "sa_bad";
    KvClusterAttribute* a = new KvClusterAttribute();
    a->_job_map_buffer = new datum{static_cast<char*>(malloc(1)), 1};
    a->_job_map_buffer->dptr[0] = 'x';
    KvStep::ClusterCursor cur = nullptr;
    f.step->getStepClusters()->add(*bad, a, cur);
    f.addNode(2, {{"se6", 1}});
    int rc = 1;
    std::string all = encode(*f.step, kSendAll, false, &rc);
    EXPECT_EQ(rc, 0);
    std::string base = encode(*f.step, kSendAll, true);
    ASSERT_GT(all.size(), base.size());
    // Nothing of the totals follows the broken list.
    int item = (int)htonl((uint32_t)KWS_STEP_TOTAL_NODES);
    EXPECT_EQ(all.find(std::string(reinterpret_cast<char*>(&item), 4), base.size() + 4), std::string::npos);
}

TEST(KvStepDecode, JobQueueFileKeepsOnlyTheSelectedClusters)
{
    Step::AllocFcn saved = Step::_allocFcn;
    Step::_allocFcn = &KvStep::createKvStep;
    StepFixture f;
    f.step->setId("sa.example.com.7.0");
    f.addCluster("sa_r0", false);
    f.addCluster("sa_r1", true);
    f.addCluster("sa_r2", true);
    KwMCluster* live = cluster("sa_r1");
    live->setFlags(KwMCluster::CLUSTER_UP);
    live->cmName = "cm.old";
    datum d{nullptr, 0};
    {
        KwStream enc(&d, XDR_ENCODE);
        enc.setRouteFlag(kJobQueue);
        Element* const out = f.step;
        ASSERT_TRUE(enc.route(out));
    }
    // The configuration changed before the file is read back: the stored
    // step names its clusters and leaves their settings alone.
    live->setFlags(0);
    live->cmName = "cm.new";
    KwStream dec(&d, XDR_DECODE);
    dec.setRouteFlag(kJobQueue);
    Element* in = nullptr;
    LogCapture log(D_XDR | 0x20082);
    int decoded = Element::route_decode(dec, in);
    free(d.dptr);
    Step::_allocFcn = saved;
    std::string why;
    for (auto& l : log.lines()) why += l;
    ASSERT_TRUE(decoded) << why;
    KvStep* back = dynamic_cast<KvStep*>(in);
    ASSERT_NE(back, nullptr);
    back->get_ref("test");
    std::vector<std::string> names;
    KvStep::ClusterCursor cur = nullptr;
    for (KwMCluster* c = back->firstStepCluster(cur); c; c = back->nextStepCluster(cur)) {
        names.push_back(c->name.chars());
        EXPECT_EQ(back->clusterAttribute(cur)->_state, 3);
        EXPECT_NE(back->clusterAttribute(cur)->_job_map_buffer, nullptr);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"sa_r1", "sa_r2"}));
    EXPECT_EQ(live->readFlags(), 0);
    EXPECT_STREQ(live->cmName.chars(), "cm.new");
    live->rel_ref("test");
    back->rel_ref("test");
}

}  // namespace

namespace {

// The step's clusters as "name:state ..." in list order.
std::string clusters_of(KvStep* s)
{
    std::string out;
    KvStep::ClusterCursor cur = nullptr;
    for (KwMCluster* c = s->firstStepCluster(cur); c; c = s->nextStepCluster(cur))
        out += std::string(out.empty() ? "" : " ") + c->name.chars() + ":" + std::to_string(s->clusterAttribute(cur)->_state);
    return out;
}

}  // namespace

TEST(KvStepClusters, WithoutAListNothingIsFoundAndNoListIsMade)
{
    StepFixture f;
    KwMCluster* a = cluster("sa_l_a");
    KvStep::ClusterCursor cur = nullptr;
    EXPECT_EQ(f.step->firstStepCluster(cur), nullptr);
    EXPECT_EQ(f.step->nextStepCluster(cur), nullptr);
    EXPECT_EQ(f.step->stepCluster(string("sa_l_a"), cur), nullptr);
    EXPECT_EQ(f.step->clusterAttribute(cur), nullptr);
    f.step->markClusterStates(2);
    f.step->prepareStepClusters();
    f.step->removeStepCluster(string("sa_l_a"));
    f.step->removeStepCluster(a);
    f.step->removeStepClusters(std::vector<string>{string("sa_l_a")});
    f.step->removeStepClusters(std::vector<KwMCluster*>{a});
    f.step->removeAllStepClusters();
    EXPECT_EQ(f.step->stepClusters(), nullptr);
    a->rel_ref("test");
}

TEST(KvStepClusters, AddingRemovingAndMarkingFollowTheListsRules)
{
    KwMCluster* a = cluster("sa_l_a");
    KwMCluster* b = cluster("sa_l_b");
    // A record of another cluster that carries a's name.
    KwMCluster* twin = new KwMCluster;
    twin->name = "sa_l_a";
    twin->get_ref("test");
    {
        // One record is listed once; another record of the same name is
        // another entry, and the name finds and removes the first only.
        StepFixture f;
        f.step->addStepClusters(std::vector<KwMCluster*>{a, b, a});
        EXPECT_EQ(clusters_of(f.step), "sa_l_a:0 sa_l_b:0");
        f.step->addStepCluster(twin);
        f.step->markClusterStates(4);
        EXPECT_EQ(clusters_of(f.step), "sa_l_a:4 sa_l_b:4 sa_l_a:4");
        KvStep::ClusterCursor cur = nullptr;
        EXPECT_EQ(f.step->stepCluster(string("sa_l_a"), cur), a);
        f.step->removeStepCluster(string("sa_l_a"));
        EXPECT_EQ(f.step->stepCluster(string("sa_l_a"), cur), twin);
        // The record form removes that very record.
        f.step->removeStepClusters(std::vector<KwMCluster*>{b, b});
        EXPECT_EQ(clusters_of(f.step), "sa_l_a:4");
        f.step->removeStepCluster(twin);
        EXPECT_EQ(clusters_of(f.step), "");
        EXPECT_NE(f.step->stepClusters(), nullptr);
    }
    {
        // The name form takes configured clusters of this cluster's set
        // only; an unknown name changes nothing.
        KwCluster here;
        KwCluster* saved = KwConfig::this_cluster;
        KwMCluster* self = cluster("sa_l_self");
        UiList<AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation>::cursor_t mc = nullptr;
        self->memberClusters.add(*b, new KwMClusterUsage(), mc);
        here.setLocalMCluster(self);
        KwConfig::this_cluster = &here;
        StepFixture f;
        f.step->addStepClusters(std::vector<string>{string("sa_l_nowhere"), string("sa_l_b"), string("sa_l_b")});
        EXPECT_EQ(clusters_of(f.step), "sa_l_b:0");
        f.step->removeStepClusters(std::vector<string>{string("sa_l_nowhere"), string("sa_l_b")});
        EXPECT_EQ(clusters_of(f.step), "");
        KwConfig::this_cluster = saved;
        here.setLocalMCluster(nullptr);
        self->memberClusters.clearList();
        self->rel_ref("test");
    }
    twin->rel_ref("test");
    a->rel_ref("test");
    b->rel_ref("test");
}

namespace {

// The step's machines as "name ..." in list order.
std::string machines_of(KvStep* s)
{
    std::string out;
    Step::MachineCursor cur = nullptr;
    for (KwMachine* m = s->getFirstMachine(cur); m; m = s->getNextMachine(cur))
        out += std::string(out.empty() ? "" : " ") + m->name.chars();
    return out;
}

// A cluster's machines as "name ..." in list order.
std::string machines_of(KvClusterAttribute* a)
{
    std::string out;
    for (const auto& p : KvStep::clusterMachines(a)) out += std::string(out.empty() ? "" : " ") + p.first->name.chars();
    return out;
}

// The cluster names of the step in list order.
std::string cluster_names(KvStep* s)
{
    std::string out;
    KvStep::ClusterCursor cur = nullptr;
    for (KwMCluster* c = s->firstStepCluster(cur); c; c = s->nextStepCluster(cur))
        out += std::string(out.empty() ? "" : " ") + c->name.chars();
    return out;
}

Status* give(KvClusterAttribute* a, const char* name)
{
    KwMachine* m = machine(name);
    Status* st = new Status();
    AttributedList<KwMachine, Status>::cursor_t at = nullptr;
    a->machines().add(*m, st, at);
    m->rel_ref("test");
    return st;
}

// The master task of one instance on the given machine.
void master_on(KvStep* s, const char* name)
{
    Node* n = new Node();
    Task* master = new Task();
    master->parallelType = Task::MASTER;
    master->numTasks = 1;
    TaskInstance* ti = new TaskInstance();
    ti->machineName = name;
    master->addTaskInstance(ti);
    n->addTask(master);
    s->addNode(n);
}

}  // namespace

// The machine list of a step over several clusters: the union of the
// clusters' machines in cluster order, a machine in two clusters once with
// its first cluster's status; then the master task's machine goes first,
// in the step's list, in its cluster's list and with its cluster first.
TEST(KvStepDispatch, MachinesAreTheClustersUnionWithTheMasterMachineFirst)
{
    StepFixture f;
    KvClusterAttribute* east = f.addCluster("sa_d_east", false);
    KvClusterAttribute* west = f.addCluster("sa_d_west", false);
    Status* shared = give(east, "sa_d_m1");
    give(east, "sa_d_m2");
    give(west, "sa_d_m1");
    give(west, "sa_d_m3");
    give(west, "sa_d_m4");
    f.step->generateMachineList();
    EXPECT_EQ(machines_of(f.step), "sa_d_m1 sa_d_m2 sa_d_m3 sa_d_m4");
    KwMachine* m1 = machine("sa_d_m1");
    EXPECT_EQ(f.step->machineStatus(*m1), shared);
    m1->rel_ref("test");

    master_on(f.step, "sa_d_m4");
    f.step->moveMasterMachineToFront();
    EXPECT_EQ(machines_of(f.step), "sa_d_m4 sa_d_m1 sa_d_m2 sa_d_m3");
    EXPECT_EQ(cluster_names(f.step), "sa_d_west sa_d_east");
    EXPECT_EQ(machines_of(west), "sa_d_m4 sa_d_m1 sa_d_m3");
    EXPECT_EQ(machines_of(east), "sa_d_m1 sa_d_m2");
}

// A master machine that no cluster lists moves in the step's list only;
// the clusters keep their order. A step without a master task keeps all.
TEST(KvStepDispatch, AMasterMachineOutsideTheClustersLeavesTheirOrder)
{
    StepFixture f;
    KvClusterAttribute* east = f.addCluster("sa_d_east", false);
    KvClusterAttribute* west = f.addCluster("sa_d_west", false);
    give(east, "sa_d_m1");
    give(west, "sa_d_m3");
    f.step->generateMachineList();
    KwMachine* m9 = machine("sa_d_m9");
    AttributedList<KwMachine, Status>::cursor_t at = nullptr;
    f.step->machineStatusList().add(*m9, new Status(), at);
    m9->rel_ref("test");
    f.step->moveMasterMachineToFront();
    EXPECT_EQ(machines_of(f.step), "sa_d_m1 sa_d_m3 sa_d_m9");
    master_on(f.step, "sa_d_m9");
    f.step->moveMasterMachineToFront();
    EXPECT_EQ(machines_of(f.step), "sa_d_m9 sa_d_m1 sa_d_m3");
    EXPECT_EQ(cluster_names(f.step), "sa_d_east sa_d_west");
}
