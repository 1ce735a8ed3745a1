// The scheduler object's hooks and the services its checks ask: the
// consumable-resource resolutions of the cluster, the adapters' answer, the
// node usage a placement books, the domains and change stamps, the
// wall-clock queues, the waiting steps prepared at a cycle's start and what
// the job query shows of a step being decided.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "model/class_rec.h"
#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "scheduler/machine_allocation.h"
#include "scheduler/hard.h"
#include "scheduler/api_scheduler.h"
#include "scheduler/hold_and_defer.h"
#include "scheduler/scheduler.h"
#include "server_path_fixture.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/bit_array.h"
#include "kwapi/config/config_store.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/node_machine_usage.h"

namespace {

// A step of one node of one instance with `tasks` tasks, of the class.
cmStep* new_step(const char* id, int tasks = 1, const char* cls = "c1", long long hard = 3600, long long soft = -1)
{
    cmStep* s = new cmStep(id);
    s->get_ref("test");
    s->step_sequence = ++cmStep::GlobalStepCnt;   // the arrival order the queues end on
    StepVars* v = new StepVars();
    v->jobClass = cls;
    v->wallClockLimit.make().hard = hard;
    v->wallClockLimit.make().soft = soft;
    s->stepVars(v);
    add_node(s, tasks);
    return s;
}

Task* task_of(cmStep* s)
{
    UiList<Task>::cursor_t c = nullptr;
    return s->firstNode()->tasks.next(c);
}

cmMachine* new_machine(const char* name, const std::vector<const char*>& classes, int starters = 4)
{
    return machine_with_classes(name, classes, starters);
}

std::string text(const string& s) { return s.chars(); }

class SchedulerHooks : public ServerPathFixture {
protected:
    SchedulerHooks() : ServerPathFixture("vorax-scheduler-hooks") {}
    void TearDown() override
    {
        for (auto& q : queued)
            q.first->dequeue(q.second);
        for (cmStep* s : steps)
            s->rel_ref("test");
        ServerPathFixture::TearDown();
    }
    cmStep* step(const char* id, int tasks = 1, const char* cls = "c1", long long hard = 3600, long long soft = -1)
    {
        steps.push_back(new_step(id, tasks, cls, hard, soft));
        return steps.back();
    }
    cmStep* inQueue(BTreeManager<cmStep, cmStep>& q, cmStep* s)
    {
        EXPECT_TRUE(q.enqueue(s, s));
        queued.emplace_back(&q, s);
        return s;
    }

    std::vector<cmStep*> steps;
    std::vector<std::pair<BTreeManager<cmStep, cmStep>*, cmStep*>> queued;
};

// ---------------------------------------------------------------- consumable resources

TEST_F(SchedulerHooks, ClusterResolutionsAnswerWhatTheFreeAmountsAllow)
{
    KwCluster cluster;
    cmMachine* m = new_machine("res.m", {"c1"});
    KwResource* cpus = new KwResource(string("ConsumableCpus"), 10);
    m->addResource(cpus);
    cmStep* s = step("res.1.0", 2);
    task_of(s)->addResourceReq("ConsumableCpus", 3);
    Node* n = s->firstNode();

    cluster.initializeResourceReqState(n, 0);
    m->initResolveResources();
    struct Row {
        const char* what;
        int mode;
        Context* machine;
        int tasks;
    } rows[] = {
        {"free now", KwCluster::RESOLVE_NOW, m, 3},
        {"configured", KwCluster::RESOLVE_CONFIGURED, m, 3},
        {"no machine: floating resources, none kept", KwCluster::RESOLVE_NOW, nullptr, INT_MAX},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(cluster.resolveHowManyResources(n, r.mode, r.machine, 0, 0), r.tasks);
        EXPECT_EQ(cluster.resolveHowManyResourcesAllMpls(n, r.mode, r.machine), r.tasks);
    }
    // An instance (2 tasks, 6 units) fits in 10.
    EXPECT_EQ(cluster.resolveResourcesAllMpls(n, KwCluster::RESOLVE_NOW, m), 0);

    // Booked: 6 of 10 in use. Now one task fits, the configured total is
    // unchanged, and a second booking of the instance is refused whole.
    EXPECT_EQ(cluster.useResources(n, 1, m, 0, string("res.1.0")), 0);
    EXPECT_EQ(cpus->amountUsedByStep(string("res.1.0")), 6u);
    EXPECT_EQ(cluster.resolveHowManyResources(n, KwCluster::RESOLVE_NOW, m, 0, 0), 1);
    EXPECT_EQ(cluster.resolveHowManyResources(n, KwCluster::RESOLVE_CONFIGURED, m, 0, 0), 3);
    EXPECT_EQ(cluster.resolveResourcesAllMpls(n, KwCluster::RESOLVE_NOW, m), -1);
    EXPECT_EQ(cluster.useResources(n, 1, m, 0, string("res.2.0")), -1);
    EXPECT_EQ(cpus->amountUsedByStep(string("res.2.0")), 0u);
    cluster.undoResolveResources(n, m);
    EXPECT_EQ(cpus->amountUsedByStep(string("res.1.0")), 6u);
    m->rel_ref("test");
}

// Without a machine the resolution reads the cluster's floating resources
// (what globalResource_check and getMaxTasksPossibleOnCluster ask): now
// less what steps hold, configured the total; a consumable resource the
// cluster happens to carry, and a requirement it has no resource for, do
// not limit.
TEST_F(SchedulerHooks, WithoutAMachineTheClusterFloatingResourcesLimitTheTasks)
{
    KwCluster cluster;
    KwResource* lic = new KwResource(string("lic"), 1);
    lic->_resource_type = KwResource::RESOURCE_FLOATING;
    cluster.addResource(lic);
    cluster.addResource(new KwResource(string("ConsumableCpus"), 0));
    cmStep* s = step("fl.1.0", 1);
    task_of(s)->addResourceReq("lic", 1);
    task_of(s)->addResourceReq("ConsumableCpus", 1);
    task_of(s)->addResourceReq("other", 5);
    Node* n = s->firstNode();
    cluster.initializeResourceReqState(n, 0);
    EXPECT_EQ(cluster.resolveHowManyResources(n, KwCluster::RESOLVE_NOW, nullptr, 0, 0), 1);
    lic->consume(1, string("fl.0.0"));
    EXPECT_EQ(cluster.resolveHowManyResources(n, KwCluster::RESOLVE_NOW, nullptr, 0, 0), 0);
    EXPECT_EQ(cluster.resolveHowManyResources(n, KwCluster::RESOLVE_CONFIGURED, nullptr, 0, 0), 1);
    EXPECT_EQ(cluster.releaseResources(string("fl.0.0"), KwResource::RESOURCE_FLOATING), 1u);
    EXPECT_EQ(cluster.resolveHowManyResources(n, KwCluster::RESOLVE_NOW, nullptr, 0, 0), 1);
}

TEST_F(SchedulerHooks, AResolutionReadsTheNodeItIsAskedAboutNotTheOnePrepared)
{
    KwCluster cluster;
    cmMachine* m = new_machine("scratch.m", {"c1"});
    m->addResource(new KwResource(string("ConsumableMemory"), 100));
    cmStep* small = step("scratch.1.0");
    task_of(small)->addResourceReq("ConsumableMemory", 10);
    cmStep* big = step("scratch.2.0");
    task_of(big)->addResourceReq("ConsumableMemory", 60);

    cluster.initializeResourceReqState(small->firstNode(), 0);
    EXPECT_EQ(cluster.resolveHowManyResources(small->firstNode(), KwCluster::RESOLVE_NOW, m, 0, 0), 10);
    // Asked about another node without preparing it: that node's
    // requirements count, not the ones prepared.
    EXPECT_EQ(cluster.resolveHowManyResources(big->firstNode(), KwCluster::RESOLVE_NOW, m, 0, 0), 1);
    // A requirement changed after the preparation is read again by the
    // next one; dropping the scratch state makes the next resolution read
    // the node afresh too.
    task_of(small)->addResourceReq("ConsumableMemory", 50);
    cluster.initResolveResources();
    EXPECT_EQ(cluster.resolveHowManyResources(small->firstNode(), KwCluster::RESOLVE_NOW, m, 0, 0), 2);
    m->rel_ref("test");
}

// ---------------------------------------------------------------- adapters

TEST_F(SchedulerHooks, AdaptersServeNodesWithoutRequirementsAndThoseTheirNetworkServes)
{
    Hard h;
    cmMachine* bare = new_machine("adp.bare", {"c1"});
    cmMachine* with = new_machine("adp.with", {"c1"});
    KwAdapter* en0 = new KwAdapter();
    en0->name = "en0";
    with->addAdapter(en0);
    cmStep* plain = step("adp.1.0");
    cmStep* needs = step("adp.2.0");
    AdapterReq* req = new AdapterReq(string("ethernet"), string("MPI"), AdapterReq::US, 0, 1, 0);
    req->get_ref(nullptr);
    needs->adapterReqs.insert_last(req);

    struct Row {
        const char* what;
        cmStep* s;
        cmMachine* m;
        int tasks;
    } rows[] = {
        {"no requirement, no adapter", plain, bare, INT_MAX},
        {"no requirement, an adapter", plain, with, INT_MAX},
        {"a requirement, no adapter", needs, bare, 0},
        {"a requirement, an adapter of another network", needs, with, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Machine_Allocation* a = new Machine_Allocation();
        a->machine = r.m;
        a->get_ref("test");
        EXPECT_EQ(h.check_adapter_usage(r.s, r.s->firstNode(), a, 0, 2), r.tasks);
        a->rel_ref("test");
    }
    string why;
    EXPECT_EQ(en0->canService(needs->firstNode(), nullptr, 1, 0, &why), 0);
    EXPECT_NE(text(why).find("en0"), std::string::npos);
    // An adapter of the requirement's network serves it (IP: no limit).
    en0->network_type = "ethernet";
    req->subsystem = AdapterReq::IP;
    Machine_Allocation* a = new Machine_Allocation();
    a->machine = with;
    a->get_ref("test");
    EXPECT_EQ(h.check_adapter_usage(needs, needs->firstNode(), a, 0, 2), INT_MAX);
    a->rel_ref("test");
    bare->rel_ref("test");
    with->rel_ref("test");
}

// ---------------------------------------------------------------- the usage a placement books

TEST_F(SchedulerHooks, TheNodeUsageTakesTheChosenCpusAndAdapterWindowsAndGivesTheAdaptersBack)
{
    Hard h;
    cmMachine* m = new_machine("nmu.m", {"c1"});
    KwAdapter* sn0 = new KwAdapter();
    sn0->name = "sn0";
    m->addAdapter(sn0);
    cmStep* s = step("nmu.1.0");
    Node* n = s->firstNode();

    Machine_Allocation* a = new Machine_Allocation();
    a->machine = m;
    a->get_ref("test");
    for (int cpu = 0; cpu < 3; cpu++) {
        BitArray bits(8);
        bits.set(cpu);
        a->cpu_usages.push_back(new CpuUsage(bits));
    }
    const char* names[] = {"sn0", "sn9"};
    for (const char* name : names) {
        KwAdapterUsage* u = new KwAdapterUsage();
        u->adapterName = name;
        u->window = 7;
        u->get_ref("test");   // the allocation's
        a->adapter_usages.push_back(u);
    }
    NodeMachineUsage* nmu = n->addMachine(*m);
    ASSERT_NE(nmu, nullptr);
    h.virtual_assign_cpus_adps(nmu, a, 1, 2);
    EXPECT_EQ(nmu->cpuUsageCount(), 2);
    EXPECT_TRUE(nmu->cpuUsage(0)->cpuBArray().test(1));
    // The usage of an adapter the machine does not have is left out.
    EXPECT_EQ(nmu->adapterUsageCount(), 1);
    ASSERT_NE(nmu->adapterUsage(*sn0), nullptr);
    EXPECT_EQ(nmu->adapterUsage(*sn0)->window, 7);
    EXPECT_NE(log->text().find("machine nmu.m has no adapter sn9"), std::string::npos);

    // A booking counts one use of sn0 in the planning range; freeing the
    // step's adapters gives it back, once, unless the usage is marked (the
    // virtual assignment of a single step has it). The usages the
    // placement chose, never booked, give nothing back.
    AdapterReq ip(string("sn0"), string("MPI"), AdapterReq::IP, AdapterReq::SHARED, 1, 0);
    ASSERT_NE(sn0->book(ip, nmu, 0, 0, nullptr), nullptr);
    EXPECT_EQ(sn0->use_count.getVirtual(), 1);
    nmu->marker = 1;
    h.virtual_free_res_adapters(s);
    EXPECT_EQ(sn0->use_count.getVirtual(), 1);
    nmu->marker = 0;
    h.virtual_free_res_adapters(s);
    EXPECT_EQ(sn0->use_count.getVirtual(), 0);
    h.virtual_free_res_adapters(s);
    EXPECT_EQ(sn0->use_count.getVirtual(), 0);
    EXPECT_EQ(sn0->use_count.getAmountRequirement(), 0);
    a->rel_ref("test");
    s->removeMachines();
    m->rel_ref("test");
}

// ---------------------------------------------------------------- domains and change stamps

TEST_F(SchedulerHooks, DomainsJoinTheFirstKnownClassDomainAndMachinesWithoutClassesAreEachNew)
{
    cm& d = daemon_object();
    for (const char* c : {"dom.a", "dom.b", "dom.c"})
        d.do_get_class(c);
    onServerPath(new_machine("dom.m1", {"dom.b", "dom.c"}));
    onServerPath(new_machine("dom.m2", {"dom.c"}));
    onServerPath(new_machine("dom.m3", {}));
    onServerPath(new_machine("dom.m4", {}));
    Hard h;
    h.scheduler_init();
    // dom.m1 makes the smallest of its classes' domains (dom.b's) a new
    // one and its classes take it; dom.m2 finds it known through dom.c.
    const int b = d.do_get_class("dom.b")->domain;
    EXPECT_EQ(d.do_get_class("dom.c")->domain, b);
    EXPECT_LT(d.do_get_class("dom.a")->domain, b);
    std::string l = log->text();
    EXPECT_NE(l.find("For machine dom.m1, existing domain is 0, its domain is " + std::to_string(b)), std::string::npos);
    EXPECT_NE(l.find("For machine dom.m2, existing domain is 1, its domain is " + std::to_string(b)), std::string::npos);
    EXPECT_NE(l.find("For machine dom.m3, existing domain is 0, its domain is 99999999"), std::string::npos);
    EXPECT_NE(l.find("For machine dom.m4, existing domain is 0, its domain is 99999999"), std::string::npos);
    EXPECT_EQ(h.number_of_domains, 3);
    EXPECT_NE(l.find("Number of domains is 3"), std::string::npos);
    // The cycle's inventory prints the scheduler's count.
    h.do_dispatching();
    EXPECT_NE(log->text().find("num_domains is 3, NumberOfBits 32"), std::string::npos);
}

TEST_F(SchedulerHooks, OnlyTheBackfillPolicyStampsMachineChanges)
{
    cmMachine* m = new_machine("stamp.m", {"c1"});
    HoldandDefer hd;
    API_scheduler api;
    hd.inform_changes(m);
    api.inform_changes(m);
    EXPECT_EQ(hd.domain_changed_time.load(), 1);
    EXPECT_EQ(api.domain_changed_time.load(), 1);
    EXPECT_EQ(m->change_time, 0);

    Hard h;
    h.inform_changes(m);
    EXPECT_GT(m->change_time, 1);
    EXPECT_EQ(h.domain_changed_time.load(), m->change_time);
    EXPECT_NE(log->text().find("inform_changes: machine stamp.m has changes which cause bit map to be refreshed"),
              std::string::npos);
    m->rel_ref("test");
}

// ---------------------------------------------------------------- START_CLASS on the assigned machines

TEST_F(SchedulerHooks, StartClassOfAStepIsCheckedOnEveryMachineAssignedToIt)
{
    std::string path = make_temp_file("vorax-hooks-startclass");
    { std::ofstream(path) << "START_CLASS[A] = (A < 2)\n"; }
    ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
    unlink(path.c_str());
    Hard h;
    cmMachine* free1 = new_machine("sc.free", {"A"});
    cmMachine* busy = new_machine("sc.busy", {"A"});
    busy->chargeInitiators("A", 2);
    cmStep* s = step("sc.1.0", 1, "A");
    EXPECT_EQ(h.checkStartClass(s, false), 0);   // no machine assigned yet
    s->firstNode()->addMachine(*free1);
    EXPECT_EQ(h.checkStartClass(s, false), 0);
    s->firstNode()->addMachine(*busy);
    EXPECT_EQ(h.checkStartClass(s, false), -1);
    s->removeMachines();
    // The preemption trial (flag set) counts the requirement the tracker
    // put on the class's amount as running: 1 running and 1 required reach
    // the limit of 2. The refusal joins the scheduler's reasons.
    cmMachine* wanted = new_machine("sc.req", {"A"});
    wanted->chargeInitiators("A", 1);
    wanted->runclasses["A"].count.increaseRequirement(1);
    s->firstNode()->addMachine(*wanted);
    h.clear_reasons();
    EXPECT_EQ(h.checkStartClass(s, false), 0);
    EXPECT_EQ(h.checkStartClass(s, true), -1);
    EXPECT_EQ(std::string(h.reason_text().chars()),
              "Step sc.1.0 cannot run on machine sc.req because of the START_CLASS[A] constraint of 2 for class A. "
              "Class A tasks running = 1, req = 1.\n");
    wanted->runclasses["A"].count.increaseRequirement(-1);
    s->removeMachines();
    wanted->rel_ref("test");
    free1->rel_ref("test");
    busy->rel_ref("test");
}

// ---------------------------------------------------------------- wall-clock queues

TEST_F(SchedulerHooks, WallClockQueuesFollowTheStateAndTheLimitsAStepHas)
{
    cm& d = daemon_object();
    Hard h;
    const int later = static_cast<int>(Timer::now()) + 100000;
    // Whether the step is on each queue; the probe takes it out.
    auto on_queues = [&](cmStep* s) {
        bool hard = d.wallClockHardQueue.dequeue(s) != 0;
        bool soft = d.wallClockSoftQueue.dequeue(s) != 0;
        return std::make_pair(hard, soft);
    };
    struct Row {
        const char* what;
        int state;
        long long hard, soft;
        bool queuedBefore;
        bool inHard, inSoft;
    } rows[] = {
        {"running with both limits", Step::RUNNING, 3600, 1800, false, true, true},
        {"pending with both limits", Step::PENDING, 3600, 1800, false, true, true},
        {"running with the soft limit only", Step::RUNNING, -1, 1800, false, false, true},
        {"running without limits", Step::RUNNING, -1, -1, false, false, false},
        {"vacate pending stays queued", Step::VACATE_PENDING, 3600, 1800, true, true, true},
        {"idle leaves", Step::IDLE, 3600, 1800, true, false, false},
        {"completed leaves", Step::COMPLETED, 3600, 1800, true, false, false},
        {"removed leaves", Step::REMOVED, 3600, 1800, true, false, false},
    };
    int i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string id = "wc." + std::to_string(i++) + ".0";
        cmStep* s = step(id.c_str(), 1, "c1", r.hard, r.soft);
        s->expected_end_time = later;
        s->soft_limit_end_time = later;
        if (r.queuedBefore) {
            d.wallClockHardQueue.enqueue(s);
            d.wallClockSoftQueue.enqueue(s);
        }
        s->changeState(r.state);
        h.manage_wallclockqueue(s);
        EXPECT_EQ(on_queues(s), std::make_pair(r.inHard, r.inSoft));
    }
    // A step whose start has not set its end time yet is not queued (it
    // would be taken as expired at once).
    cmStep* fresh = step("wc.fresh.0");
    fresh->changeState(Step::PENDING);
    h.manage_wallclockqueue(fresh);
    EXPECT_EQ(on_queues(fresh), std::make_pair(false, false));
    // The outside scheduler files nothing.
    API_scheduler api;
    cmStep* outside = step("wc.api.0");
    outside->expected_end_time = later;
    outside->changeState(Step::RUNNING);
    api.manage_wallclockqueue(outside);
    EXPECT_EQ(on_queues(outside), std::make_pair(false, false));
    EXPECT_NE(log->text().find("Scheduler::manage_wallclockqueue::Step wc.0.0 with end_time of " + std::to_string(later) +
                               " to wallclocksoftqueue"),
              std::string::npos);
}

// ---------------------------------------------------------------- the waiting steps at a cycle's start

TEST_F(SchedulerHooks, ACycleStartClearsArrivalMarksNumbersTheStepsAndFindsTheLongestRun)
{
    cm& d = daemon_object();
    Hard h;
    // No waiting step: the longest run is 0 and nothing is numbered.
    d.longest_wall_clock_limit = 77;
    h.computeLongestWallClockLimit();
    EXPECT_EQ(d.longest_wall_clock_limit, 0);

    cmStep* fast = inQueue(d.fastpath, step("ws.f.0", 1, "c1", 100));
    cmStep* pre1 = inQueue(d.systempreemptedpath, step("ws.p1.0", 1, "c1", 200));
    cmStep* pre2 = inQueue(d.systempreemptedpath, step("ws.p2.0", 1, "c1", 300));
    cmStep* idle1 = inQueue(d.idlepath, step("ws.i1.0", 1, "c1", 7200));
    cmStep* idle2 = inQueue(d.idlepath, step("ws.i2.0", 1, "c1", 50));
    for (cmStep* s : steps)
        s->queue_flags |= cmStep::JUST_ARRIVED | 0x1;
    fast->queue_position = -5;

    h.initializeStepJustArrived();
    for (cmStep* s : steps)
        EXPECT_EQ(s->queue_flags, 0x1) << s->id().chars();

    h.initializeStepQueuePositions();
    // The preempted steps first, then the global wait queue, each in queue
    // order; the fastpath is not numbered.
    EXPECT_EQ(fast->queue_position, -5);
    std::vector<int> pre = {pre1->queue_position, pre2->queue_position};
    std::vector<int> idle = {idle1->queue_position, idle2->queue_position};
    std::sort(pre.begin(), pre.end());
    std::sort(idle.begin(), idle.end());
    EXPECT_EQ(pre, (std::vector<int>{0, 1}));
    EXPECT_EQ(idle, (std::vector<int>{2, 3}));
    EXPECT_EQ(h.initializeStepQueuePositions(d.idlepath, 10), 12);

    // The longest expected run of a preempted or waiting step (its limit
    // plus 5 seconds); the fastpath does not count.
    h.computeLongestWallClockLimit();
    EXPECT_EQ(d.longest_wall_clock_limit, 7205);
    EXPECT_EQ(h.computeLongestWallClockLimit(d.systempreemptedpath), 305);
}

// ---------------------------------------------------------------- query data

TEST_F(SchedulerHooks, QueryDataOfAStepOrOfEveryStepOfItsCoscheduleGroup)
{
    Hard h;
    const unsigned int cleared = 0x100 | 0x200 | 0x400 | 0x800 | 0x2000 | 0x4000000 | 0x8000000 | 0x10000000;
    const unsigned int kept = 0x80000000u | 0x1 | 0x1000;

    // A step on its own: only it changes.
    cmStep* alone = step("qd.1.0");
    cmStep* other = step("qd.2.0");
    alone->stepFlags = cleared | kept;
    other->stepFlags = cleared | kept;
    alone->static_reasons = "Minimum initiators needed: 1 per machine, 1 total.\n";
    h.clearQueryData(alone);
    h.addStaticReasons(alone);
    long when = 1234;
    h.setConsideredAt(alone, when);
    EXPECT_EQ(alone->stepFlags, kept);
    EXPECT_EQ(other->stepFlags, cleared | kept);
    string msg;
    EXPECT_EQ(text(alone->getMessages(msg)), "Minimum initiators needed: 1 per machine, 1 total.\n");
    EXPECT_EQ(alone->considered_at, 1234);
    EXPECT_EQ(other->considered_at, 0);
    // Empty static reasons empty the messages.
    alone->static_reasons = "";
    h.addStaticReasons(alone);
    EXPECT_EQ(text(alone->getMessages(msg)), "");

    // A coscheduled group of three: all cleared and stamped, each with its
    // own static reasons.
    cmJob* job = new cmJob("qd.job");
    job->get_ref("test");
    std::vector<cmStep*> group;
    for (int i = 0; i < 3; i++) {
        std::string id = "qd.job." + std::to_string(i);
        cmStep* s = new_step(id.c_str());
        s->stepVars()->flags |= StepVars::COSCHEDULE;
        s->stepFlags = cleared | kept;
        s->static_reasons = ("reasons of " + id + "\n").c_str();
        job->addStep(s);
        group.push_back(s);
    }
    when = 5678;
    h.clearQueryData(group[1]);
    h.addStaticReasons(group[1]);
    h.setConsideredAt(group[1], when);
    for (cmStep* s : group) {
        SCOPED_TRACE(s->id().chars());
        EXPECT_EQ(s->stepFlags, kept);
        EXPECT_EQ(s->considered_at, 5678);
        EXPECT_EQ(text(s->getMessages(msg)), text(s->static_reasons));
    }
    for (cmStep* s : group)
        s->rel_ref("test");
    job->rel_ref("test");
}

}  // namespace
