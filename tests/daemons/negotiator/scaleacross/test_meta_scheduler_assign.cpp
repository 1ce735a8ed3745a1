// The main cluster's orders for a split step: what each chosen cluster is
// sent (assignment, and the start for a start now), what becomes of the
// step's cluster list, run clusters and totals, and whether the step is
// dispatched on the central manager's machine. The orders are taken by a
// recording queue instead of a network.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "log_capture.h"
#include "cm/cm.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/outbound_queue.h"
#include "kwapi/trans/trans_action.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/machine.h"
#include "records/machine/virtual_spaces.h"
#include "scaleacross/meta_data.h"
#include "scaleacross/meta_scheduler.h"
#include "scaleacross/meta_transaction.h"
#include "scaleacross/scale_across_step_data.h"
#include "scheduler/hard.h"
#include "scheduler/machine_allocation.h"
#include "trans/outbound_step_trans_action.h"
#include "scale_across_records.h"
#include "backfill_steps.h"

namespace {

using ScaleAcross::ArrivalState;

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// What the queues to the central managers were given: per host, the
// transactions in order.
std::map<std::string, std::vector<MetaOutboundTransaction*>>& sent()
{
    static std::map<std::string, std::vector<MetaOutboundTransaction*>> m;
    return m;
}

class RecordingQueue : public OutboundQueue {
public:
    explicit RecordingQueue(const char* h) : host(h) {}
    int enQueue(OutboundTransAction* t, Machine*) override
    {
        t->get_ref("test");
        sent()[host].push_back(dynamic_cast<MetaOutboundTransaction*>(t));
        return 1;
    }
    int purgeAll() override { return 0; }
    int get_ref(const char*) override { return ++refs; }
    int rel_ref(const char*) override
    {
        int n = --refs;
        if (n == 0)
            delete this;
        return n;
    }

    std::string host;
    int refs = 1;
};

OutboundQueue* recordingQueue(const char* host, const char*, int, SocketType) { return new RecordingQueue(host); }

// The start orders to the job queue daemon: the code, then the run
// clusters it lists.
std::vector<std::string>& startOrders()
{
    static std::vector<std::string> v;
    return v;
}

int takeStart(cmMachine&, OutboundTransAction* t)
{
    std::string text = std::to_string(t->getCommandCode());
    if (JobStartCommand* j = dynamic_cast<JobStartCommand*>(t))
        for (int i = 0; j->runClusters != nullptr && i < j->runClusters->size(); i++)
            text += std::string(" ") + (*j->runClusters)[i].chars();
    startOrders().push_back(text);
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

// The message classes of a transaction's list: a wrapper as its nested
// class's name.
std::vector<std::string> kinds(MetaOutboundTransaction* t)
{
    std::vector<std::string> out;
    ContextList<MetaData>::cursor_t cur = nullptr;
    while (MetaData* m = t->_list.list.next(cur)) {
        MetaOrderForScheduling* w = dynamic_cast<MetaOrderForScheduling*>(m);
        out.push_back(w != nullptr && w->_meta_data != nullptr ? w->_meta_data->type_name() : m->type_name());
    }
    return out;
}

KwMCluster* cluster(const char* name, int flags) { return sa_records::mcluster(name, flags); }

// The main cluster M (this one), the locals A, B and C, and one
// scale-across step of one node that arrived at all three; the negotiator
// runs on cm.M.
class AssignMain : public ::testing::Test {
protected:
    void SetUp() override
    {
        cm& d = daemon_object();
        register_meta_allocators();
        savedScheduler = d.scheduler;
        d.scheduler = &hard;
        d.setHostName("cm.M");
        savedCluster = KwConfig::this_cluster;
        here.scale_across_enabled = 1;
        here.multiclusterIndicator = 1;
        self = cluster("M", KwMCluster::SCALE_ACROSS_MAIN);
        here.setLocalMCluster(self);
        KwConfig::this_cluster = &here;
        savedFactory = OutboundQueue::makePortQueue;
        OutboundQueue::makePortQueue = &recordingQueue;
        cmMachine::orderSink = &takeStart;
        startOrders().clear();
        for (const char* n : {"A", "B", "C"})
            clusters[n] = cluster(n, KwMCluster::SCALE_ACROSS_LOCAL | KwMCluster::CLUSTER_UP);
        mainNode = dynamic_cast<cmMachine*>(Machine::get_machine("cm.M"));
        schedd = dynamic_cast<cmMachine*>(Machine::get_machine("schedd.M"));
        schedd->stateFlags |= cmMachine::SCHEDD_UP;
        job = new cmJob("schedd.M.1");
        job->get_ref("test");
        job->scheddHost(string("schedd.M"));
        step = backfill_steps::one_task_step(job, "c1", 0);
        step->get_ref("test");
        step->stepVars()->flags |= StepVars::SCALE_ACROSS;
        step->initializeScaleAcrossStepData();
        for (const char* n : {"A", "B", "C"})
            step->getScaleAcross()._distribution_states.state(clusters[n], ScaleAcross::RECEIVED);
        d.serverpathLock.p();
        d.queuesLock().p();
        virtual_spaces().startCycle(v0);
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        d.queuesLock().v();
        d.serverpathLock.v();
        for (auto& h : sent())
            for (MetaOutboundTransaction* t : h.second)
                t->rel_ref("test");
        sent().clear();
        d.dequeue_step(step);
        step->decrement_count();
        step->removeMachines();
        step->rel_ref("test");
        job->rel_ref("test");
        for (auto& c : clusters)
            c.second->rel_ref("test");
        here.setLocalMCluster(nullptr);
        self->rel_ref("test");
        cm::waitForClusterMarkings();
        KwConfig::this_cluster = savedCluster;
        OutboundQueue::makePortQueue = savedFactory;
        cmMachine::orderSink = nullptr;
        d.scheduler = savedScheduler;
        mainNode->rel_ref("test");
        schedd->rel_ref("test");
    }

    // A share of nodes of tasks each for the cluster, held by the list.
    void share(MetaScheduler::Allocations& list, const char* name, int nodes, int tasks)
    {
        list.countsReferences = true;
        list.ownsElements = 0;
        MetaResourceAllocation* r = new MetaResourceAllocation();
        r->_cluster_name = name;
        sa_records::nodeSet(*r, nodes, tasks, tasks);
        ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
        list.insert_last(r, cur);
    }
    std::string states()
    {
        std::string out;
        for (const char* n : {"A", "B", "C"})
            out += std::string(n) + "=" + ScaleAcross::stateName(step->getScaleAcross()._distribution_states.stateOf(clusters[n])) + " ";
        return out;
    }
    std::string runClusters()
    {
        std::string out;
        SimpleVector<string>& r = step->getScaleAcross()._run_clusters;
        for (int i = 0; i < r.size(); i++)
            out += std::string(i > 0 ? " " : "") + r[i].chars();
        return out;
    }
    bool onMainNode() { return step->firstNode()->machineUsage(*mainNode) != nullptr; }

    const long v0 = 1800000000;
    Hard hard;
    Scheduler* savedScheduler = nullptr;
    KwCluster here;
    KwCluster* savedCluster = nullptr;
    KwMCluster* self = nullptr;
    std::map<std::string, KwMCluster*> clusters;
    OutboundQueue::PortQueueFcn savedFactory = nullptr;
    cmMachine* mainNode = nullptr;
    cmMachine* schedd = nullptr;
    cmJob* job = nullptr;
    cmStep* step = nullptr;
};

// Per delta and shares: what each central manager got, the cluster list,
// the run clusters, the totals and whether the step was dispatched.
TEST_F(AssignMain, TheOrdersPerClusterAndTheStepOnTheMainCluster)
{
    struct Share {
        const char* cluster;
        int nodes, tasks;
    };
    struct Row {
        const char* what;
        int delta;
        std::vector<Share> shares;
        std::map<std::string, std::vector<std::string>> orders;
        const char* states;
        const char* runClusters;
        int nodes, tasks;
        bool dispatched;
    };
    const std::vector<std::string> assignAndStart = {"MetaOrderAssignResources", "MetaOrderStartStep"};
    const std::vector<std::string> assignOnly = {"MetaOrderAssignResources"};
    const Row rows[] = {
        {"now on A and B", 0, {{"A", 2, 4}, {"B", 1, 3}},
         {{"cm.A", assignAndStart}, {"cm.B", assignAndStart}},
         "A=RECEIVED B=RECEIVED C=NOT_SENT ", "A B", 3, 11, true},
        {"at 120 on A and B", 120, {{"A", 2, 4}, {"B", 1, 3}},
         {{"cm.A", assignOnly}, {"cm.B", assignOnly}},
         "A=RECEIVED B=RECEIVED C=RECEIVED ", "", 3, 11, false},
        {"a cluster off the list is skipped", 0, {{"X", 5, 5}, {"B", 1, 3}},
         {{"cm.B", assignAndStart}},
         "A=NOT_SENT B=RECEIVED C=NOT_SENT ", "B", 1, 3, true},
        // Nothing ordered: no start, and the arrivals stay for the next
        // attempt.
        {"no share at all", 0, {}, {}, "A=RECEIVED B=RECEIVED C=RECEIVED ", "", 0, 0, false},
        {"only shares of clusters off the list", 0, {{"X", 5, 5}}, {}, "A=RECEIVED B=RECEIVED C=RECEIVED ", "", 0, 0,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
        MetaScheduler::Allocations shares;
        shares.countsReferences = true;
        shares.ownsElements = 0;
        for (const Share& s : row.shares)
            share(shares, s.cluster, s.nodes, s.tasks);
        MetaScheduler::assign_and_start_step_main(step, shares, row.delta);

        std::map<std::string, std::vector<std::string>> got;
        for (auto& h : sent())
            for (MetaOutboundTransaction* t : h.second)
                got[h.first] = kinds(t);
        EXPECT_EQ(got, row.orders);
        EXPECT_EQ(states(), row.states);
        EXPECT_EQ(runClusters(), row.runClusters);
        EXPECT_EQ(step->getScaleAcross()._total_nodes, row.nodes);
        EXPECT_EQ(step->getScaleAcross()._total_tasks, row.tasks);
        EXPECT_EQ(step->dispatchTime, row.dispatched ? v0 : 0);
        EXPECT_EQ(onMainNode(), row.dispatched);
        // The start goes to the job queue daemon holding the job, as the
        // main cluster's dispatch naming the run clusters.
        EXPECT_EQ(startOrders(), row.dispatched ? std::vector<std::string>{std::string("110 ") + row.runClusters}
                                                : std::vector<std::string>{});
        EXPECT_EQ(log.count("BF PR: addStartingCMStep(" + std::string(step->id().chars()) + ")"), row.dispatched ? 1 : 0);
        EXPECT_EQ(log.count("ERROR: can not locate cluster X in step_clusters"),
                  row.shares.size() > 0 && std::string(row.shares[0].cluster) == "X" ? 1 : 0);
        // Each order carries the share with the delta; the start the
        // dispatch time.
        for (auto& h : sent())
            for (MetaOutboundTransaction* t : h.second) {
                ContextList<MetaData>::cursor_t cur = nullptr;
                while (MetaData* m = t->_list.list.next(cur)) {
                    MetaOrderForScheduling* w = dynamic_cast<MetaOrderForScheduling*>(m);
                    ASSERT_NE(w, nullptr);
                    EXPECT_EQ(std::string(w->_step_id.chars()), step->id().chars());
                    if (auto* a = dynamic_cast<MetaOrderAssignResources*>(w->_meta_data)) {
                        ASSERT_NE(a->_meta_resource_allocation, nullptr);
                        EXPECT_EQ(a->_meta_resource_allocation->_start_time_delta, row.delta);
                        EXPECT_EQ("cm." + std::string(a->_meta_resource_allocation->_cluster_name.chars()), h.first);
                    } else if (auto* st = dynamic_cast<MetaOrderStartStep*>(w->_meta_data)) {
                        EXPECT_EQ(st->_dispatch_time, v0);
                    }
                }
            }
        shares.clearList();
    }
}

// The orders of one start share one start message; each transaction holds
// it, and it is gone with the last of them.
TEST_F(AssignMain, OneStartMessageServesEveryOrderedCluster)
{
    MetaScheduler::Allocations shares;
    share(shares, "A", 1, 1);
    share(shares, "B", 1, 1);
    MetaScheduler::assign_and_start_step_main(step, shares, 0);
    ASSERT_EQ(sent().size(), 2u);
    auto startOf = [](MetaOutboundTransaction* t) {
        ContextList<MetaData>::cursor_t cur = nullptr;
        t->_list.list.next(cur);
        return t->_list.list.next(cur);
    };
    MetaData* a = startOf(sent()["cm.A"][0]);
    MetaData* b = startOf(sent()["cm.B"][0]);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->display_ref(), 2);
    shares.clearList();
}

// The main node again for a step sent once more after its dispatch: the
// first node takes it; a step without nodes only rebuilds its list.
TEST_F(AssignMain, TheMainNodeIsAddedAgainToTheFirstNode)
{
    step->writeLock("test");
    MetaScheduler::reassign_step_main_node(step);
    step->unlock("test");
    EXPECT_TRUE(onMainNode());

    cmStep* bare = new cmStep("bare.1.0");
    bare->get_ref("test");
    bare->writeLock("test");
    MetaScheduler::reassign_step_main_node(bare);
    bare->unlock("test");
    EXPECT_EQ(bare->firstNode(), nullptr);
    bare->rel_ref("test");
}

// A machine given to a scale-across step on the main cluster is charged
// nothing and the step stays out of the assigned queue; elsewhere the
// machine's class initiators are charged.
TEST_F(AssignMain, TheMainClusterChargesNothingForTheMachineOfAScaleAcrossStep)
{
    struct Row {
        const char* what;
        bool main;
        int charged;
    };
    const Row rows[] = {{"main", true, 0}, {"local", false, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        self->setFlagBits(~0, row.main ? KwMCluster::SCALE_ACROSS_MAIN : KwMCluster::SCALE_ACROSS_LOCAL);
        cmMachine* m = backfill_steps::class_machine(row.main ? "m1.M" : "m1.A", "c1", 2);
        cmStep* s = backfill_steps::one_task_step(job, "c1", 5);
        s->stepVars()->flags |= StepVars::SCALE_ACROSS;
        Machine_Allocation* a = new Machine_Allocation();
        a->get_ref("test");
        a->machine = m;
        Vector<cmMachine*> started(0, 5);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        m->writeLock("test");
        EXPECT_EQ(daemon_object().assign_step(a, s, &started), 1);
        m->writeUnlock("test");
        EXPECT_EQ(s->realResourcesCharged, row.charged);
        EXPECT_EQ(log.count("scale across step won't be in assignedqueue."), 1);
        EXPECT_EQ(started.size(), 0);
        if (s->realResourcesCharged)
            s->decrement_count();
        s->removeMachines();
        a->rel_ref("test");
        m->rel_ref("test");
    }
}

}  // namespace

namespace {

// A scale-across step filed again on the main cluster (a job queue daemon's
// resend) gets its main node back while it is on its way or running.
TEST_F(AssignMain, AStepFiledAgainOnTheMainGetsItsMainNodeBackWhileItRuns)
{
    struct Row {
        int state;
        bool onMain;
    };
    const Row rows[] = {{Step::IDLE, false},    {Step::PENDING, true},        {Step::STARTING, true},
                        {Step::RUNNING, true}, {Step::VACATE_PENDING, true}, {Step::COMPLETED, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        step->removeMachines();
        step->changeState(row.state);
        daemon_object().processNewScaleAcrossStep(step);
        EXPECT_EQ(onMainNode(), row.onMain);
    }
    step->changeState(Step::IDLE);
}

}  // namespace
