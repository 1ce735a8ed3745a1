// LocalResourcesTx (109): a cluster's machines for a scale-across step,
// taken only from the central manager of the configured cluster named,
// for an Idle step that has that cluster and has not had its machines yet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/kw_stream.h"
#include "inbound_reply.h"
#include "log_capture.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "cluster_set_fixture.h"
#include "step/kv_cluster_attribute.h"
#include "step/kv_step.h"
#include "trans/local_resources_inbound_transaction.h"

namespace {

const char* const kCm = "cm.lr.example";
const char* const kEastCm = "cm.east.lr.example";
const char* const kWestCm = "cm.west.lr.example";

using schedd_test::registered_cluster;

class LocalResources : public schedd_test::ClusterSetTest {
protected:
    LocalResources() : ClusterSetTest("vorax-localres", kCm) {}
    void SetUp() override
    {
        ClusterSetTest::SetUp();
        east = registered_cluster("east", kEastCm);
        west = registered_cluster("west", kWestCm);
    }
    void TearDown() override
    {
        east->rel_ref("test");
        west->rel_ref("test");
        for (KvJob* j : jobs) j->rel_ref("test");
        ClusterSetTest::TearDown();
    }
    // An Idle scale-across step "h.<n>.0" over the clusters east and west.
    KvStep* makeStep(int n)
    {
        Step* first = nullptr;
        KvJob* job = schedd_test::restartable_job(n, Job::BATCH, first);
        KvStep* ks = dynamic_cast<KvStep*>(first);
        ks->stepVars()->flags |= StepVars::SCALE_ACROSS;
        for (KwMCluster* c : {east, west}) {
            KvStep::ClusterCursor at = nullptr;
            ks->getStepClusters()->add(*c, new KvClusterAttribute(), at);
        }
        EXPECT_EQ(d->insertJob(job, 0), 0);
        jobs.push_back(job);
        return ks;
    }
    KvClusterAttribute* attribute(KvStep* st, const char* name)
    {
        KvStep::ClusterCursor at = nullptr;
        return st->stepCluster(string(name), at) ? st->clusterAttribute(at) : nullptr;
    }
    // The step as the cluster's negotiator sends it: placed on machine.
    static Step* placed(const string& id, const char* machine)
    {
        Step* st = KvStep::createKvStep();
        st->setId(id);
        Node* n = new Node();
        st->addNode(n);
        KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine(machine));
        n->addMachine(*m);
        m->rel_ref("test");
        st->refreshMachineList();
        return st;
    }
    // A parallel step as the cluster's negotiator sends it: one node with
    // a master task and a task of one instance per machine, placed on the
    // machines given.
    static Step* placedParallel(const string& id, const std::vector<const char*>& on)
    {
        Step* st = KvStep::createKvStep();
        st->setId(id);
        st->mode = Step::PARALLEL;
        Node* n = new Node();
        st->addNode(n);
        Task* master = new Task();
        master->parallelType = Task::MASTER;
        n->addTask(master);
        Task* tasks = new Task();
        tasks->parallelType = Task::PARALLEL;
        tasks->numTasks = 1;
        n->addTask(tasks);
        for (const char* name : on) {
            KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine(name));
            n->addMachine(*m);
            m->rel_ref("test");
        }
        st->refreshMachineList();
        st->assignTaskInstances();
        return st;
    }
    // Sends 109 from the named machine; the answer (-100: none).
    int send(const char* from, const string& stepId, const char* clusterName, int dispatchTime, const char* on)
    {
        return send(from, stepId, clusterName, dispatchTime, [&] { return placed(stepId, on); });
    }
    template <class Make>
    int send(const char* from, const string& stepId, const char* clusterName, int dispatchTime, Make make)
    {
        std::string reply = serve<LocalResourcesInboundTransaction>(from, [&](KwStream& enc) {
            string id = stepId, c(clusterName);
            enc.route(id);
            enc.route(c);
            enc.route(dispatchTime);
            Step* st = make();
            enc.setRouteFlag(LocalResourcesInboundTransaction::STEP_ROUTE);
            Element* e = st;
            EXPECT_TRUE(enc.route(e));
            enc.setRouteFlag(0);
            delete st;
        });
        int answer = -100;
        if (!reply.empty()) {
            datum out{&reply[0], static_cast<int>(reply.size())};
            KwStream dec(&out, XDR_DECODE);
            if (!dec.route(answer)) answer = -100;
        }
        return answer;
    }
    static std::vector<std::string> names(KvClusterAttribute* a)
    {
        std::vector<std::string> out;
        AttributedList<KwMachine, Status>::cursor_t cur = nullptr;
        while (auto* as = a->machines().associations.next(cur)) out.push_back(as->object->name.chars());
        return out;
    }
    KwMCluster* east = nullptr;
    KwMCluster* west = nullptr;
    std::vector<KvJob*> jobs;
};

// The cluster is named in the request: only that cluster's own central
// manager is heard, and a refused request decodes nothing into the step.
TEST_F(LocalResources, OnlyTheNamedClustersCentralManagerDeliversItsMachines)
{
    struct Row {
        const char* what;
        const char* from;
        const char* cluster;
        int answer;
    };
    const std::vector<Row> rows = {
        {"the named cluster's central manager", kEastCm, "east", 1},
        {"another cluster's central manager", kWestCm, "east", -1},
        {"this cluster's central manager", kCm, "east", -1},
        {"a stranger", "stranger.lr.example", "east", -1},
        {"a cluster that is not configured", kEastCm, "nowhere", -1},
    };
    int n = 40;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        KvStep* st = makeStep(n++);
        EXPECT_EQ(send(r.from, st->id(), r.cluster, 1000, "e1.lr.example"), r.answer);
        KvClusterAttribute* a = attribute(st, "east");
        EXPECT_EQ(names(a), r.answer == 1 ? std::vector<std::string>{"e1.lr.example"} : std::vector<std::string>{});
        EXPECT_EQ(a->_received, r.answer == 1 ? 1 : 0);
        EXPECT_EQ(a->_dispatch_time, r.answer == 1 ? 1000 : 0);
        EXPECT_EQ(st->machineCount(), r.answer == 1 ? 1 : 0);
    }
}

// Refusals from the right sender: a second delivery keeps the first
// machines; a step not held, or without that cluster, still has its step
// object read from the stream and answers -1.
TEST_F(LocalResources, RefusalsKeepWhatTheStepHasAndStillAnswer)
{
    KvStep* st = makeStep(50);
    EXPECT_EQ(send(kEastCm, st->id(), "east", 1000, "e1.lr.example"), 1);
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(send(kEastCm, st->id(), "east", 1000, "e2.lr.example"), -1);
        EXPECT_EQ(log.count("unexpectedly sent resources"), 1);
    }
    EXPECT_EQ(names(attribute(st, "east")), std::vector<std::string>{"e1.lr.example"});
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(send(kEastCm, string("h.999.0"), "east", 1000, "e1.lr.example"), -1);
        EXPECT_EQ(log.count("cannot be found for resources"), 1);
    }
    KvStep* other = makeStep(51);
    KwMCluster* north = registered_cluster("north", "cm.north.lr.example");
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(send("cm.north.lr.example", other->id(), "north", 1000, "n1.lr.example"), -1);
        EXPECT_EQ(log.count("Step cluster, north, not found"), 1);
    }
    north->rel_ref("test");
}

// Each cluster's copy of the step holds that cluster's placement alone:
// the step's node keeps the machines and task instances of every cluster
// in the order their machines came, one master instance (the first
// cluster's), and the tasks numbered 0 to 2 over both clusters. A copy
// refused for a cluster already in changes none of it.
TEST_F(LocalResources, EveryClustersPlacementStaysInTheStepsNodes)
{
    KvStep* st = makeStep(60);
    const string id = st->id();
    EXPECT_EQ(send(kWestCm, id, "west", 1000, [&] { return placedParallel(id, {"w1.lr.example"}); }), 1);
    EXPECT_EQ(send(kEastCm, id, "east", 1000, [&] { return placedParallel(id, {"e1.lr.example", "e2.lr.example"}); }),
              1);
    EXPECT_EQ(send(kEastCm, id, "east", 1000, [&] { return placedParallel(id, {"e3.lr.example"}); }), -1);
    ASSERT_EQ(st->nodes.count, 1);
    UiList<Node>::cursor_t nc = nullptr;
    Node* n = st->nodes.next(nc);
    std::vector<std::string> machines;
    AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
    while (auto* a = n->machineList().associations.next(mc)) machines.push_back(a->object->name.chars());
    EXPECT_EQ(machines, (std::vector<std::string>{"w1.lr.example", "e1.lr.example", "e2.lr.example"}));
    std::vector<std::string> masters, ranks;
    UiList<Task>::cursor_t tc = nullptr;
    for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
        UiList<TaskInstance>::cursor_t ic = nullptr;
        for (TaskInstance* ti = t->instances.next(ic); ti; ti = t->instances.next(ic)) {
            if (t->isMaster()) masters.push_back(ti->machineName.chars());
            else ranks.push_back(std::to_string(ti->taskId) + " " + ti->machineName.chars());
        }
    }
    EXPECT_EQ(masters, std::vector<std::string>{"w1.lr.example"});
    EXPECT_EQ(ranks, (std::vector<std::string>{"0 w1.lr.example", "1 e1.lr.example", "2 e2.lr.example"}));
}

}  // namespace
