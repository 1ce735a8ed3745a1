// A local cluster carries out the main cluster's orders for a scale-across
// step inside its own dispatch cycle: placements now or at proposed start
// times (one virtual space, moved), the scheduling aid's deltas, the
// assignment now or as a persistent top dog, the start at the main
// cluster's dispatch time, the empty answers of the late-order loop, and
// the wait for orders while synchronised on the step. The answers go to a
// recording queue in place of the main cluster's central manager.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "wait_for.h"
#include "backfill_steps.h"
#include "cm/cm.h"
#include "counted_outbound_queue.h"
#include "file_text.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/outbound_queue.h"
#include "kwapi/config/config_store.h"
#include "model/class_rec.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/virtual_spaces.h"
#include "scaleacross/meta_data.h"
#include "scaleacross/meta_transaction.h"
#include "scaleacross/scale_across_step_data.h"
#include "scale_across_records.h"
#include "scheduler/cluster_availability_v_space.h"
#include "scheduler/hard.h"
#include "scheduler/resource_updating_container.h"
#include "scheduler/top_dog.h"
#include "start_orders.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// What the negotiator queued to the main cluster's central manager.
std::vector<OutboundTransAction*>& sent()
{
    static std::vector<OutboundTransAction*> v;
    return v;
}

class RecordingQueue : public CountedOutboundQueue {
public:
    int enQueue(OutboundTransAction* t, Machine*) override
    {
        t->get_ref(nullptr);
        sent().push_back(t);
        return 1;
    }
};

OutboundQueue* recording_queue(const char*, const char*, int, SocketType) { return new RecordingQueue(); }

// A holder of the availability space from start to end.
class Holder : public ResourceUpdatingContainer {
public:
    Holder(long s, long e) : start(s), end(e) {}
    long getStartTime() override { return start; }
    long getExpectedEndTime() override { return end; }
    const char* name() override { return "holder"; }
    int type() override { return TOP_DOG; }
    void dprintfMe() override {}
    long start, end;

protected:
    void applyToCurrentRange(bool) override {}
};

KwMCluster* cluster(const char* name, int flags)
{
    KwMCluster* c = new KwMCluster();
    c->name = name;
    c->get_ref("test");
    c->setFlagBits(~0, flags);
    return c;
}

MetaOrderScheduleMaxSubStep* place(std::vector<int> deltas)
{
    MetaOrderScheduleMaxSubStep* o = new MetaOrderScheduleMaxSubStep();
    for (int d : deltas)
        o->_proposed_start_time_deltas.insert(d);
    return o;
}

MetaOrderAssignResources* assign(int start, int index, int nodes, int tasksPerNode)
{
    MetaOrderAssignResources* o = new MetaOrderAssignResources();
    MetaResourceAllocation* a = new MetaResourceAllocation();
    a->_start_time_delta = start;
    a->_index_start_time_delta = index;
    TaskNodeAllocation* t = new TaskNodeAllocation();
    t->_node_count = nodes;
    t->_tasks_per_node = tasksPerNode;
    t->_node_set_id = tasksPerNode;
    ContextList<TaskAllocation>::cursor_t cur = nullptr;
    a->_task_allocations.insert_last(t, cur);
    o->setAllocation(a);
    return o;
}

MetaOrderSchedulingAid* aid(int delta)
{
    MetaOrderSchedulingAid* o = new MetaOrderSchedulingAid();
    o->_time_delta_to_prior_T_NOW = delta;
    return o;
}

// A local cluster L of the set, its main cluster M (the recording queue
// stands for M's central manager), machines m1..m<n> of one starter each
// for class c1, and one scale-across step of one node of `instances`
// one-task instances, with the planning spaces of a cycle open.
class LocalOrders : public ::testing::Test {
protected:
    void SetUp() override
    {
        cm& d = daemon_object();
        savedScheduler = d.scheduler;
        d.scheduler = &hard;
        savedQueue = OutboundQueue::makePortQueue;
        OutboundQueue::makePortQueue = &recording_queue;
        cmMachine::orderSink = &start_orders::take;
        start_orders::reset();
        log.reset(new TempLogFile("vorax-sa-local", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE,
                                  D_PERF_DETAIL_HI | D_RESOURCE_HI));
        // The store's own cluster record, filled by the reading, comes back
        // at the end.
        configure(admin);
        savedCluster = KwConfig::this_cluster;
        register_meta_allocators();
        here.scale_across_enabled = 1;
        here.scale_across_timeout = 300;
        here.multiclusterIndicator = 1;
        self = cluster("L", KwMCluster::SCALE_ACROSS_LOCAL | KwMCluster::CLUSTER_UP);
        M = cluster("M", KwMCluster::SCALE_ACROSS_MAIN | KwMCluster::CLUSTER_UP | KwMCluster::CM_CONTACT_KNOWN);
        M->cmName = "cm.m";
        // The process's record of the main cluster, which its queue finds.
        KwMCluster::add(M);
        here.setLocalMCluster(self);
        KwConfig::this_cluster = &here;
        d.maxTopDogs = 1;
        d._scale_across_synchronized = false;
        d._scale_across_synchronize_step = "";
        d._scale_across_respond_to_main = false;
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        close_plan();
        for (OutboundTransAction* t : sent())
            t->rel_ref(nullptr);
        sent().clear();
        for (cmStep* s : steps) {
            if (s->topDog != nullptr) {
                TopDog* td = s->topDog;
                td->removeUsage();
                delete td;
            }
            d.global_steppath.dequeue(const_cast<char*>(s->id().chars()));
            s->removeMachines();
            s->getScaleAcross()._timer.cancel();
            s->rel_ref("test");
        }
        for (cmMachine* m : onPath)
            d.serverpath.dequeue(m);
        for (cmMachine* m : machines)
            m->rel_ref("test");
        if (job)
            job->rel_ref("test");
        job = nullptr;
        steps.clear();
        onPath.clear();
        machines.clear();
        here.setLocalMCluster(nullptr);
        KwMCluster::remove("M");
        M->rel_ref("test");
        self->rel_ref("test");
        cm::waitForClusterMarkings();
        KwConfig::this_cluster = savedCluster;
        OutboundQueue::makePortQueue = savedQueue;
        cmMachine::orderSink = nullptr;
        d.scheduler = savedScheduler;
        d._scale_across_synchronized = false;
        d._scale_across_synchronize_step = "";
        d._scale_across_respond_to_main = false;
        log.reset();
    }

    // The configuration with the administration file's text.
    static void configure(const std::string& admin)
    {
        std::string path = make_temp_file("vorax-sa-local-config");
        std::string adminPath = make_temp_file("vorax-sa-local-admin");
        { std::ofstream(adminPath) << admin; }
        { std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\nADMIN_FILE = " << adminPath << "\n"; }
        ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
        unlink(path.c_str());
        unlink(adminPath.c_str());
    }

    // The machines and the step, then the cycle's planning spaces.
    cmStep* open(int machineCount, int instances)
    {
        cm& d = daemon_object();
        cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine("sa-local.schedd"));
        schedd->stateFlags |= cmMachine::SCHEDD_UP;
        schedd->state = 0;
        machines.push_back(schedd);
        job = new cmJob("sa-local.schedd.1");
        job->get_ref("test");
        job->scheddHost(string("sa-local.schedd"));
        for (int i = 1; i <= machineCount; i++) {
            std::string name = "m" + std::to_string(i) + ".sa-local";
            cmMachine* m = backfill_steps::class_machine(name.c_str(), "c1", 1);
            m->stateFlags |= cmMachine::STARTD_UP | cmMachine::ON_SERVERPATH;
            EXPECT_TRUE(d.serverpath.enqueue(m, m));
            onPath.push_back(m);
            machines.push_back(m);
        }
        cmStep* s = sa_records::scale_across_step(d, job, instances);
        steps.push_back(s);
        d.global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        sa_records::open_plan(d, hard);
        planOpen = true;
        hard.create_vector_map(s);
        t0 = virtual_spaces().startTime(0);
        return s;
    }
    void close_plan()
    {
        if (planOpen)
            sa_records::close_plan(daemon_object());
        planOpen = false;
    }
    // Queues the orders as the receiver does (each held by the queue).
    static void queue(cmStep* s, std::vector<MetaData*> orders)
    {
        traced_write_lock(s->_scale_across_lock, "test", "_scale_across_lock");
        for (MetaData* m : orders)
            s->getScaleAcross().queueMetaData(m);
        traced_release(s->_scale_across_lock, "test", "_scale_across_lock");
    }
    // The inner answers sent, in order.
    static std::vector<MetaData*> answers()
    {
        std::vector<MetaData*> out;
        for (OutboundTransAction* t : sent()) {
            MetaOutboundTransaction* m = dynamic_cast<MetaOutboundTransaction*>(t);
            ContextList<MetaData>::cursor_t cur = nullptr;
            while (MetaData* w = m != nullptr ? m->_list.list.next(cur) : nullptr) {
                MetaResponseForScheduling* r = dynamic_cast<MetaResponseForScheduling*>(w);
                out.push_back(r != nullptr ? r->_meta_data : w);
            }
        }
        return out;
    }
    // Per offer of a MaxSubStep answer: start delta, index delta, tasks.
    static std::vector<std::vector<int>> offers(MetaData* m)
    {
        std::vector<std::vector<int>> out;
        MetaResponseMaxSubStep* r = dynamic_cast<MetaResponseMaxSubStep*>(m);
        EXPECT_NE(r, nullptr);
        if (r == nullptr)
            return out;
        ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
        while (MetaResourceAllocation* a = r->_max_sub_steps.list.next(cur))
            out.push_back({a->_start_time_delta, a->_index_start_time_delta, a->computeTotalTasks()});
        return out;
    }
    bool logged(const std::string& text) { return log->text().find(text) != std::string::npos; }

    Hard hard;
    KwCluster here;
    KwMCluster* self = nullptr;
    KwMCluster* M = nullptr;
    KwCluster* savedCluster = nullptr;
    Scheduler* savedScheduler = nullptr;
    OutboundQueue::PortQueueFcn savedQueue = nullptr;
    cmJob* job = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmMachine*> onPath;
    std::vector<cmStep*> steps;
    std::unique_ptr<TempLogFile> log;
    bool planOpen = false;
    long t0 = 0;
    std::string admin;   // the administration file of the next set-up
};

TEST_F(LocalOrders, PlacementOrdersOfferWhatThisClusterHoldsNowOrAtEachProposedStart)
{
    struct Row {
        const char* what;
        int machines;
        int instances;
        int maxTopDogs;
        std::vector<int> deltas;
        std::vector<std::vector<int>> offers;   // start delta, index delta, tasks
        const char* line;                       // logged
    } rows[] = {
        {"no deltas: now", 2, 2, 1, {}, {{0, 0, 2}}, "SA: processing MetaOrderScheduleMaxSubStep for "},
        {"first delta 0: now only, whatever follows", 2, 2, 0, {0, 300}, {{0, 0, 2}}, nullptr},
        {"a step larger than the cluster: its partial share", 2, 3, 1, {0}, {{0, 0, 2}},
         "Get partial accumulator for step"},
        {"two future starts in one moved space", 2, 2, 1, {300, 600}, {{300, 300, 2}, {600, 600, 2}},
         "maps to START_TIME = "},
        {"the global top-dog limit: an empty answer", 2, 2, 0, {300}, {},
         "SA: TD This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached."},
        // Summed in 64 bits: the start is no 32-bit time.
        {"a start beyond the exchange's times is dropped", 2, 2, 1, {999999999}, {},
         "SA: START_TIME for step sa-local.schedd.1.0 is out of range ("},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        daemon_object().maxTopDogs = r.maxTopDogs;
        cmStep* s = open(r.machines, r.instances);
        s->getScaleAcross()._previous_t_now = 77;
        queue(s, {place(r.deltas)});
        hard.schedule_scale_across_step_local(s);
        std::vector<MetaData*> got = answers();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->_step_id, s->id());
        EXPECT_EQ(offers(got[0]), r.offers);
        if (r.line != nullptr) {
            EXPECT_TRUE(logged(r.line)) << r.line;
        }
        // No top dog: a space made for future starts goes again, and with
        // it the reference time of the last top dog.
        const bool spaceMade = !r.deltas.empty() && r.deltas[0] != 0 && r.maxTopDogs > 0;
        EXPECT_EQ(virtual_spaces().count(), 1);
        EXPECT_EQ(s->getScaleAcross()._previous_t_now, spaceMade ? 0 : 77);
        EXPECT_EQ(s->getScaleAcross()._local_accumulators.count, 0);
        EXPECT_EQ(logged("attempted for TopDog but no future resources from this cluster are required"), spaceMade);
        EXPECT_TRUE(logged("schedule_scale_across_step_local: Exiting(1537)"));
    }
}

TEST_F(LocalOrders, TheClassTopDogLimitNamesTheClass)
{
    TearDown();
    admin = "c1: type = class\n\tmax_top_dogs = 0\n";
    SetUp();
    cmStep* s = open(1, 1);
    queue(s, {place({300}), aid(0)});
    hard.schedule_scale_across_step_local(s);
    std::vector<MetaData*> got = answers();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(offers(got[0]).empty());
    EXPECT_TRUE(logged("SA: TD This step can not become a top-dog. MAX_TOP_DOGS limit of 0 reached for class \"c1\"."));
    MetaResponseSchedulingAid* a = dynamic_cast<MetaResponseSchedulingAid*>(got[1]);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->_flags, MetaResponseSchedulingAid::TOP_DOG_LIMIT_REACHED);
    EXPECT_TRUE(logged("SA: SchedulingAid will be empty: MAX_TOP_DOGS limit of 0 reached for class \"c1\"."));
}

TEST_F(LocalOrders, AssignmentsTakeAnOfferedPlacementNowOrAsAPersistentTopDog)
{
    struct Row {
        const char* what;
        std::vector<int> deltas;
        int start, index;
        bool topDog;
        int spaces;             // virtual spaces after the loop
        const char* line;
    } rows[] = {
        {"now", {0}, 0, 0, false, 1, "SA: MetaOrderAssignResources(sa-local.schedd.1.0) NOW"},
        {"the index picks the placement, the start places the top dog", {300, 600}, 450, 600, true, 2,
         "SCALE_ACROSS_TOP_DOG in V1 time "},
        {"no placement offered at the index", {300}, 900, 900, false, 1,
         "SA: ERROR: MetaOrderAssignStep expected acc at T="},
        {"a future start without a virtual space", {0}, 300, 0, false, 1,
         "SA: ERROR: AssignResources received for a future start time but virtual_space = -1"},
        {"now after a future offer: the space goes", {300}, 0, 300, false, 1,
         "attempted for TopDog but no future resources from this cluster are required"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        cmStep* s = open(2, 2);
        queue(s, {place(r.deltas), assign(r.start, r.index, 2, 1)});
        hard.schedule_scale_across_step_local(s);
        EXPECT_TRUE(logged(r.line)) << r.line;
        EXPECT_EQ(virtual_spaces().count(), r.spaces);
        EXPECT_EQ(s->getScaleAcross()._local_accumulators.count, 0);
        EXPECT_FALSE(s->getScaleAcross()._start_ordered);
        ASSERT_EQ(s->topDog != nullptr, r.topDog);
        if (r.topDog) {
            EXPECT_TRUE(s->topDog->persistent);
            EXPECT_EQ(s->topDog->getStartTime(), daemon_object()._t_now + r.start);
            EXPECT_EQ(s->getScaleAcross()._previous_t_now, daemon_object()._t_now);
        } else {
            EXPECT_EQ(s->getScaleAcross()._previous_t_now, 0);
        }
    }
}

TEST_F(LocalOrders, TheSchedulingAidListsEachConsumeAndReleaseOnceAroundItsHorizon)
{
    struct Row {
        const char* what;
        int topDogStart;
        int fudge;
        std::vector<std::pair<long, long>> holders;   // start, end
        std::vector<int> consume, release;
    } rows[] = {
        {"a top-dog start inside the horizon ends it", 1050, 0, {{1100, 1110}}, {100}, {110}},
        {"the horizon is 120 seconds on", 1000, 0, {{1100, 1110}}, {}, {120}},
        {"a top-dog start beyond the horizon leaves it", 1200, 0, {{1130, 1300}}, {130}, {300}},
        {"a fudge beyond the start gives no consume delta", 0, 150, {{1130, 1300}}, {}, {300}},
        {"a fudge equal to it gives 0", 0, 130, {{1130, 1300}}, {0}, {300}},
        {"one release delta from two holders", 0, 0, {{900, 1110}, {950, 1115}, {1500, 1600}}, {500}, {120, 600}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        cmStep* s = open(1, 1);
        ClusterAvailabilityVSpace* space = daemon_object().getClusterAvailabilityVSpace();
        for (auto& h : r.holders)
            space->addResourceContainer(new Holder(h.first, h.second));
        s->getScaleAcross()._previous_t_now = 900;
        s->getScaleAcross()._top_dog_start_time = r.topDogStart;
        s->topDogFudge = r.fudge;
        queue(s, {aid(100)});
        hard.schedule_scale_across_step_local(s);
        std::vector<MetaData*> got = answers();
        ASSERT_EQ(got.size(), 1u);
        MetaResponseSchedulingAid* a = dynamic_cast<MetaResponseSchedulingAid*>(got[0]);
        ASSERT_NE(a, nullptr);
        std::vector<int> consume, release;
        for (int i = 0; i < a->_resource_consume_time_deltas.size(); i++)
            consume.push_back(a->_resource_consume_time_deltas[i]);
        for (int i = 0; i < a->_resource_release_time_deltas.size(); i++)
            release.push_back(a->_resource_release_time_deltas[i]);
        std::sort(consume.begin(), consume.end());
        std::sort(release.begin(), release.end());
        EXPECT_EQ(consume, r.consume);
        EXPECT_EQ(release, r.release);
        EXPECT_EQ(a->_flags, 0);
        EXPECT_EQ(daemon_object()._t_now, 1000);
        EXPECT_TRUE(logged("SA: TD T_NOW = 1000, previous T_NOW = 900, delta = 100, NOW = "));
        s->topDogFudge = 0;
    }
}

TEST_F(LocalOrders, TheSchedulingAidTakesTheCurrentTimeWithoutAPreviousReferenceOrForANegativeDelta)
{
    struct Row {
        int previous, delta;
    } rows[] = {{0, 100}, {900, -1}};
    for (const Row& r : rows) {
        TearDown();
        SetUp();
        cmStep* s = open(1, 1);
        s->getScaleAcross()._previous_t_now = r.previous;
        queue(s, {aid(r.delta)});
        const long before = Timer::now();
        hard.schedule_scale_across_step_local(s);
        EXPECT_GE(daemon_object()._t_now, before);
        EXPECT_LE(daemon_object()._t_now, Timer::now());
        ASSERT_EQ(answers().size(), 1u);
    }
}

TEST_F(LocalOrders, AStartOrderStartsTheShareAtTheMainClustersDispatchTime)
{
    cmStep* s = open(2, 2);
    MetaOrderStartStep* start = new MetaOrderStartStep();
    start->_dispatch_time = 1234567;
    queue(s, {place({0}), assign(0, 0, 2, 1), start});
    JobStartPreemptCollection* coll = JobStartPreemptCollection::theInstance();
    coll->lock.pr();
    hard.schedule_scale_across_step_local(s);
    coll->lock.v();
    EXPECT_TRUE(s->getScaleAcross()._start_ordered);
    EXPECT_EQ(s->getScaleAcross()._dispatch_time, 1234567);
    EXPECT_TRUE(logged("SA: MetaOrderStartStep(sa-local.schedd.1.0) dispatch_time = 1234567"));
    EXPECT_TRUE(logged("BF PR: addStartingCMStep(sa-local.schedd.1.0)"));
    // An entry of the collection counts as independent once the start is
    // ordered.
    StartingCMStepContainer entry(s, StartingCMStepContainer::TERMINATE, 0);
    s->changeState(Step::IDLE);
    EXPECT_EQ(entry.isIndependent(), 1);
    s->getScaleAcross()._start_ordered = false;
    EXPECT_EQ(entry.isIndependent(), 0);
    EXPECT_TRUE(logged("SA: step sa-local.schedd.1.0 is not independent."));
    EXPECT_TRUE(logged("start_scale_across_step_local: Exiting(1804)"));
    // Only the placement is answered.
    EXPECT_EQ(answers().size(), 1u);
}

TEST_F(LocalOrders, LateOrdersGetEmptyAnswersOnALocalClusterAndNothingOnTheMain)
{
    for (bool main : {false, true}) {
        SCOPED_TRACE(main ? "main" : "local");
        TearDown();
        SetUp();
        if (main) {
            self->setFlagBits(~0, KwMCluster::SCALE_ACROSS_MAIN);
            M->setFlagBits(~0, KwMCluster::SCALE_ACROSS_LOCAL | KwMCluster::CLUSTER_UP);
        }
        cmStep* s = open(1, 1);
        queue(s, {place({0}), aid(0), assign(0, 0, 1, 1)});
        hard.do_dispatching_post_schedule_step(s);
        std::vector<MetaData*> got = answers();
        if (main) {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(s->getScaleAcross()._meta_data_queue.count, 3);
            MetaData* m;
            while ((m = s->getScaleAcross().popMetaData(s->getScaleAcross()._order_states)) != nullptr)
                m->rel_ref("test");
            continue;
        }
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(offers(got[0]).empty());
        MetaResponseSchedulingAid* a = dynamic_cast<MetaResponseSchedulingAid*>(got[1]);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->_resource_consume_time_deltas.size() + a->_resource_release_time_deltas.size(), 0);
        EXPECT_EQ(a->_flags, 0);
        EXPECT_TRUE(logged("SA: WARNING in void Hard::post_schedule_scale_across_step(cmStep*): Received unhandled "
                           "order MetaOrderAssignResources for step sa-local.schedd.1.0."));
        EXPECT_EQ(virtual_spaces().count(), 1);
        EXPECT_EQ(s->topDog, nullptr);
    }
}

TEST_F(LocalOrders, ALocalClusterNeedsOneNodeOfAScaleAcrossStepAndItsSmallestBlock)
{
    struct Row {
        const char* what;
        bool scaleAcross;
        int blocking;
        int instances;
        const char* required;   // nodes and tasks, min/max
    } rows[] = {
        {"no blocking: one node's tasks", true, 0, 3, "nodes required[min/max] = 1/3, tasks required[min/max] = 1/3."},
        {"unlimited blocking: one task", true, 1, 3, "nodes required[min/max] = 1/3, tasks required[min/max] = 1/3."},
        {"a blocking factor: the remainder block", true, 4, 10,
         "nodes required[min/max] = 1/10, tasks required[min/max] = 2/10."},
        {"a blocking factor: a whole block", true, 4, 8,
         "nodes required[min/max] = 1/8, tasks required[min/max] = 4/8."},
        {"not scale-across: the whole step", false, 0, 3,
         "nodes required[min/max] = 3/3, tasks required[min/max] = 3/3."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        cmStep* s = open(2, r.instances);
        s->stepVars()->blocking = r.blocking;
        if (!r.scaleAcross)
            s->stepVars()->flags &= ~StepVars::SCALE_ACROSS;
        int maxNodes = INT_MAX, maxTasks = INT_MAX;
        string reasons;
        hard.globalResource_check(s, maxNodes, maxTasks, reasons);
        EXPECT_TRUE(logged(r.required)) << r.required;
        s->stepVars()->flags |= StepVars::SCALE_ACROSS;
    }
}

// The receiver's own filing: M synchronises on the step, sends an order
// while the loop waits, then moves the synchronisation to another step.
TEST_F(LocalOrders, TheLoopWaitsForOrdersWhileSynchronisedAndKeepsASynchronisationThatMovedOn)
{
    cm& d = daemon_object();
    cmStep* s = open(1, 1);
    cmStep* other = new cmStep("sa-local.schedd.1.1");
    other->get_ref("test");
    other->stepVars(new StepVars());
    other->stepVars()->flags |= StepVars::SCALE_ACROSS;
    other->initializeScaleAcrossStepData();
    steps.push_back(other);
    d.global_steppath.enqueue(other, const_cast<char*>(other->id().chars()));
    auto sync = [&](const char* id) {
        MetaOrderSynchronize* o = new MetaOrderSynchronize();
        o->_step_id = id;
        o->get_ref("test");
        EXPECT_TRUE(MetaInboundTransaction::file(o, M));
        o->rel_ref("test");
    };
    // Synchronised on the dispatch cycle (without the cycle its order
    // requests), then on the step.
    d._scale_across_synchronized = true;
    sync(s->id().chars());
    ASSERT_TRUE(s->getScaleAcross()._timer.armed());
    std::atomic<bool> done(false);
    std::thread loop([&] {
        hard.schedule_scale_across_step_local(s);
        done = true;
    });
    auto waitFor = [&](const std::string& text, size_t times) {
        for (int i = 0; i < 1000; i++) {
            std::string all = log->text();
            size_t n = 0;
            for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
                n++;
            if (n >= times)
                return true;
            usleep(10000);
        }
        return false;
    };
    const std::string waiting = std::string("SA: wait(), waiting for a post() to ") + s->id().chars();
    ASSERT_TRUE(waitFor(waiting, 1));
    MetaOrderForScheduling* o = new MetaOrderForScheduling();
    o->_step_id = s->id();
    MetaOrderSchedulingAid* inner = aid(0);
    inner->_step_id = s->id();
    o->setMetaData(inner);
    o->get_ref("test");
    EXPECT_TRUE(MetaInboundTransaction::file(o, M));
    o->rel_ref("test");
    // Answered, and waiting again.
    ASSERT_TRUE(waitFor(waiting, 2));
    EXPECT_FALSE(done);
    sync(other->id().chars());
    loop.join();
    EXPECT_EQ(answers().size(), 1u);
    EXPECT_TRUE(logged(std::string("SA: timeout waiting for orders for step ") + s->id().chars()));
    EXPECT_TRUE(d._scale_across_synchronized);
    EXPECT_EQ(std::string(d._scale_across_synchronize_step.chars()), other->id().chars());
    EXPECT_FALSE(s->getScaleAcross()._timer.armed());
    EXPECT_TRUE(logged(std::string("SA: Timer canceled for ") + s->id().chars()));
}

// M sends its last order and ends the synchronisation at once: both may
// come before the waiting loop wakes, and the order is still carried out.
TEST_F(LocalOrders, AnOrderThatCameJustBeforeTheEndOfTheSynchronisationIsCarriedOut)
{
    cm& d = daemon_object();
    cmStep* s = open(1, 1);
    auto file = [&](MetaData* o) {
        o->get_ref("test");
        EXPECT_TRUE(MetaInboundTransaction::file(o, M));
        o->rel_ref("test");
    };
    d._scale_across_synchronized = true;
    MetaOrderSynchronize* sync = new MetaOrderSynchronize();
    sync->_step_id = s->id();
    file(sync);
    ASSERT_TRUE(s->getScaleAcross()._timer.armed());
    std::thread loop([&] { hard.schedule_scale_across_step_local(s); });
    const std::string waiting = std::string("SA: wait(), waiting for a post() to ") + s->id().chars();
    // The orders below end the loop even when it was not seen waiting.
    EXPECT_TRUE(wait_for([&] { return logged(waiting); }, 10000, 10));
    MetaOrderForScheduling* o = new MetaOrderForScheduling();
    o->_step_id = s->id();
    MetaOrderSchedulingAid* inner = aid(0);
    inner->_step_id = s->id();
    o->setMetaData(inner);
    file(o);
    file(new MetaOrderUnSynchronize());
    loop.join();
    EXPECT_EQ(answers().size(), 1u);
    EXPECT_FALSE(d._scale_across_synchronized);
    EXPECT_FALSE(logged(std::string("Received unhandled order")));
}

TEST_F(LocalOrders, AWaitThatTimesOutEndsTheSynchronisationOnTheStep)
{
    cm& d = daemon_object();
    cmStep* s = open(1, 1);
    // Synchronised on the step, its timer never started: the wait ends at
    // once as a time-out.
    d._scale_across_synchronized = true;
    d._scale_across_synchronize_step = s->id();
    hard.schedule_scale_across_step_local(s);
    EXPECT_TRUE(logged(std::string("SA: timeout waiting for orders for step ") + s->id().chars()));
    EXPECT_FALSE(d._scale_across_synchronized);
    EXPECT_TRUE(d._scale_across_synchronize_step.empty());
    EXPECT_TRUE(logged("SA: Hard::schedule_scale_across_step_local() DONE."));
}

// Steps synchronised on by the main cluster, in the cycle's index of
// waiting scale-across steps, with their queue positions.
class LocalSynchronisation : public LocalOrders {
protected:
    cmStep* waiting(const char* id, int position)
    {
        cm& d = daemon_object();
        cmStep* s = new cmStep(id);
        s->get_ref("test");
        s->stepVars(new StepVars());
        s->stepVars()->flags |= StepVars::SCALE_ACROSS;
        s->initializeScaleAcrossStepData();
        s->queue_position = position;
        steps.push_back(s);
        d.global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        d._scale_across_idle_step_hash.insert(s->id(), s);
        return s;
    }
    // The receiver's filing of a synchronize order from M (id "" for the
    // dispatch cycle), or of the release.
    void order(MetaData* o, const char* id = "")
    {
        o->_step_id = id;
        o->get_ref("test");
        EXPECT_TRUE(MetaInboundTransaction::file(o, M));
        o->rel_ref("test");
    }
    size_t synchronizeAnswers()
    {
        size_t n = 0;
        for (MetaData* m : answers())
            if (dynamic_cast<MetaResponseSynchronize*>(m) != nullptr)
                n++;
        return n;
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        d._scale_across_timer.cancel();
        d._scale_across_idle_step_hash.clear();
        LocalOrders::TearDown();
    }
};

// Where the step synchronised on stands against the current one.
TEST_F(LocalSynchronisation, TheStepSynchronisedOnIsTakenWhenItStandsAboveTheCurrentOne)
{
    struct Row {
        const char* what;
        const char* on;         // step synchronised on
        int position;           // its queue position (the current's is 5)
        const char* result;     // "on", "current" or "" (null)
        const char* line;
        bool stillSynchronized;
    } rows[] = {
        {"above", "sa-sync.1.0", 4, "on", "which is above current step sa-sync.1.1 queue_position 5", true},
        {"below", "sa-sync.1.0", 6, "", "which is below current step sa-sync.1.1 queue_position 5", true},
        {"the current step", "sa-sync.1.1", 5, "current", "queue_position 5 which is the current step", true},
        {"unknown here", "sa-sync.9.0", 0, "",
         "SA: ERROR: can not proceed under synchronization: step sa-sync.9.0 not found. Releasing synchronization.",
         false},
    };
    cm& d = daemon_object();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        cmStep* current = waiting("sa-sync.1.1", 5);
        cmStep* on = std::string(r.on) == "sa-sync.1.1" ? current : waiting("sa-sync.1.0", r.position);
        d._scale_across_synchronized = true;
        d._scale_across_synchronize_step = r.on;
        d._scale_across_respond_to_main = true;
        cmStep* got = hard.getNextScaleAcrossSynchronizeStep(current);
        const std::string result = std::string(r.result);
        EXPECT_EQ(got, result == "on" ? on : result == "current" ? current : nullptr);
        EXPECT_TRUE(logged(r.line)) << r.line;
        EXPECT_EQ(d._scale_across_synchronized, r.stillSynchronized);
        // The answer owed goes first, once.
        EXPECT_EQ(synchronizeAnswers(), 1u);
        EXPECT_FALSE(d._scale_across_respond_to_main);
    }
}

// Two synchronize orders before the dispatch thread passes a point that
// answers: one answer. Each later order is answered again.
TEST_F(LocalSynchronisation, OneAnswerGoesPerSynchronizeOrderAccepted)
{
    cm& d = daemon_object();
    waiting("sa-sync.1.0", 0);
    order(new MetaOrderSynchronize());
    order(new MetaOrderSynchronize(), "sa-sync.1.0");
    hard.respondToMainWithSynchronization();
    hard.respondToMainWithSynchronization();
    EXPECT_EQ(synchronizeAnswers(), 1u);
    EXPECT_TRUE(logged("SA: LOCAL is synchronized on sa-sync.1.0"));
    EXPECT_TRUE(logged("SA: LOCAL queued MetaResponseSynchronize() to main."));
    order(new MetaOrderSynchronize());
    hard.respondToMainWithSynchronization();
    EXPECT_EQ(synchronizeAnswers(), 2u);
    EXPECT_TRUE(logged("SA: LOCAL is synchronized on [dispatch cycle]"));
    // The answers carry no step id.
    for (MetaData* m : answers())
        EXPECT_TRUE(m->_step_id.empty());
    d._scale_across_timer.cancel();
}

// Before a scale-across step of the pass, a step synchronised on that
// stands above it is decided first, its top dog given back before.
TEST_F(LocalSynchronisation, AStepAboveIsDispatchedOutOfOrderAndGivesItsTopDogBackFirst)
{
    cm& d = daemon_object();
    cmStep* y = open(2, 2);
    // Y holds a persistent top dog from an earlier assignment.
    queue(y, {place({300}), assign(300, 300, 2, 1)});
    hard.schedule_scale_across_step_local(y);
    ASSERT_NE(y->topDog, nullptr);
    TopDog* td = y->topDog;
    y->queue_position = 0;
    d._scale_across_idle_step_hash.insert(y->id(), y);
    cmStep* current = waiting("sa-local.schedd.1.7", 1);
    cmStep* ordinary = waiting("sa-local.schedd.1.8", 2);
    ordinary->stepVars()->flags &= ~StepVars::SCALE_ACROSS;
    d._scale_across_synchronized = true;
    d._scale_across_synchronize_step = y->id();
    d._scale_across_respond_to_main = true;
    int count = 1;
    time_t limit = 0;
    // An ordinary step goes on as usual.
    hard.processScaleAcrossSynchronization(ordinary, count, limit, nullptr);
    EXPECT_TRUE(logged("SA: LOCAL is synchronized, step sa-local.schedd.1.8 is not scale-across"));
    EXPECT_EQ(synchronizeAnswers(), 1u);
    EXPECT_FALSE(logged("which is above current step"));
    hard.processScaleAcrossSynchronization(current, count, limit, nullptr);
    EXPECT_TRUE(logged("SA: LOCAL is synchronized, step sa-local.schedd.1.7 is scale-across. Will wait for orders "
                       "from main."));
    EXPECT_TRUE(logged(std::string("SA: synchronizing on step ") + y->id().chars() +
                       " queue_position 0 which is above current step sa-local.schedd.1.7 queue_position 1"));
    EXPECT_TRUE(logged(std::string("SA: step ") + y->id().chars() +
                       " is a scale-across top-dog. releasing resources, due to synchronization on step."));
    EXPECT_EQ(y->topDog, nullptr);
    EXPECT_FALSE(td->persistent);
    // It goes with the cycle's retired allocations, not with the step.
    EXPECT_NE(std::find(d.retired_allocations.begin(), d.retired_allocations.end(), td), d.retired_allocations.end());
    // Y was decided: its order loop found no order and the synchronisation
    // on it ended, so the current step goes on as usual.
    EXPECT_TRUE(logged(std::string("SA: timeout waiting for orders for step ") + y->id().chars()));
    EXPECT_FALSE(d._scale_across_synchronized);
    EXPECT_EQ(synchronizeAnswers(), 1u);
    // Without a top dog the step synchronised on gets the fudge and no
    // previous reference time.
    d._scale_across_synchronized = true;
    d._scale_across_synchronize_step = current->id();
    current->getScaleAcross()._previous_t_now = 99;
    hard.processScaleAcrossSynchronization(current, count, limit, nullptr);
    EXPECT_EQ(current->topDogFudge, 120);
    EXPECT_EQ(current->getScaleAcross()._previous_t_now, 0);
    EXPECT_TRUE(d._scale_across_synchronized);
}

// The end of a local cycle synchronised on the dispatch cycle: a release
// ends the wait and the loop; no order within the time-out ends the
// synchronisation.
TEST_F(LocalSynchronisation, TheEndOfCycleLoopEndsOnTheReleaseOrAtTheTimeOut)
{
    cm& d = daemon_object();
    // The release.
    order(new MetaOrderSynchronize());
    EXPECT_TRUE(d._scale_across_timer.armed());
    std::atomic<bool> done(false);
    std::thread loop([&] {
        hard.scale_across_end_of_cycle();
        done = true;
    });
    for (int i = 0; i < 1000 && !logged("SA: synchronize requested on [dispatch cycle]"); i++)
        usleep(10000);
    EXPECT_TRUE(logged("SA: synchronize requested on [dispatch cycle]"));
    EXPECT_FALSE(done);
    order(new MetaOrderUnSynchronize());
    loop.join();
    EXPECT_FALSE(d._scale_across_synchronized);
    EXPECT_EQ(synchronizeAnswers(), 1u);
    EXPECT_FALSE(logged("SA: timed out waiting for synchronize order"));
    // The time-out.
    here.scale_across_timeout = 1;
    order(new MetaOrderSynchronize());
    hard.scale_across_end_of_cycle();
    EXPECT_TRUE(logged("SA: timed out waiting for synchronize order"));
    EXPECT_FALSE(d._scale_across_synchronized);
    EXPECT_TRUE(d._scale_across_synchronize_step.empty());
    EXPECT_EQ(synchronizeAnswers(), 2u);
}

// The end of a local cycle synchronised on a step: the step is decided
// in a pass of its own, and the loop
// ends when its order loop has left the synchronisation; a step the pass
// cannot take up ends the synchronisation rather than being met again
// and again.
TEST_F(LocalSynchronisation, AtTheEndOfTheCycleTheStepSynchronisedOnIsDecidedOnce)
{
    cm& d = daemon_object();
    cmStep* y = open(2, 2);
    d._scale_across_idle_step_hash.insert(y->id(), y);
    const std::string done = std::string("SA: timeout waiting for orders for step ") + y->id().chars();
    const std::string stuck = " did not take its orders under synchronization. Releasing synchronization.";
    d._scale_across_synchronized = true;
    d._scale_across_synchronize_step = y->id();
    d._scale_across_respond_to_main = true;
    hard.scale_across_end_of_cycle();
    // Its order timer never started: the order loop ends at once.
    EXPECT_TRUE(logged(done));
    EXPECT_FALSE(logged(stuck));
    EXPECT_FALSE(d._scale_across_synchronized);
    EXPECT_EQ(synchronizeAnswers(), 1u);
    // A step the pass passes over (an ordinary one, decided already in
    // this cycle).
    cmStep* plain = waiting("sa-sync.2.0", 3);
    plain->stepVars()->flags &= ~StepVars::SCALE_ACROSS;
    hard.decided.insert(plain);
    d._scale_across_synchronized = true;
    d._scale_across_synchronize_step = plain->id();
    hard.scale_across_end_of_cycle();
    EXPECT_TRUE(logged(std::string("SA: ERROR: step sa-sync.2.0") + stuck));
    EXPECT_FALSE(d._scale_across_synchronized);
    EXPECT_TRUE(d._scale_across_synchronize_step.empty());    hard.decided.clear();
}

}  // namespace
