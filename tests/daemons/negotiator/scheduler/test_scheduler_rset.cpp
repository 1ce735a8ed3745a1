// The scheduler's resource-set check of a node on a machine: the tasks it
// needs and wants (a blocked step wants its instances), the usages handed
// to the allocation, the reason the user is told, a task placed under an
// MCM preference, a step whose SMT setting is not "as_is", and a host list
// node refused by it.
#include <gtest/gtest.h>

#include "affinity_machine.h"
#include "cm/cm.h"
#include "file_text.h"
#include "records/job/rset_req.h"
#include "records/job/step_vars.h"
#include "scheduler/accumulator.h"
#include "scheduler/hard.h"
#include "scheduler/machine_allocation.h"

namespace {

class SchedulerRSet : public ::testing::Test {
protected:
    void SetUp() override
    {
        cluster.reset(new AffinityCluster(true));
        m = affinity_machine("rset.sched", 8, true, SMT_OFF, {{0, cpu_range(0, 3)}, {1, cpu_range(4, 7)}});
        s = new cmStep("rset.host.1.0");
        s->get_ref("test");
        v = new StepVars();
        v->jobClass = "c1";
        s->stepVars(v);
        n = add_node(s, 1, 4);
        a = new Machine_Allocation();
        a->machine = m;
        a->get_ref("test");
    }
    void TearDown() override
    {
        a->rel_ref("test");
        s->rel_ref("test");
        m->rel_ref("test");
    }
    // An MCM request of the node's one instance of tasks tasks, cpus CPUs
    // each, on the machine of MCM support.
    void mcmRequest(int memory, int adapter, int cpus, int tasks)
    {
        m->rset_support_type = RSET_MCM_AFFINITY;
        RSetReq& r = s->rsetReq();
        r.requestType = RSET_MCM_AFFINITY;
        r.cpuCount = cpus;
        r.mcm.memoryAffinity = memory;
        r.mcm.adapterAffinity = adapter;
        UiList<Task>::cursor_t tc = nullptr;
        n->tasks.next(tc)->numTasks = tasks;
        n->minInstances = n->maxInstances = 1;
    }
    std::unique_ptr<AffinityCluster> cluster;
    cmMachine* m = nullptr;
    cmStep* s = nullptr;
    StepVars* v = nullptr;
    Node* n = nullptr;
    Machine_Allocation* a = nullptr;
    Hard h;
};

TEST_F(SchedulerRSet, ABlockedStepWantsItsInstancesAndGetsAUsageEach)
{
    m->rset_support_type = RSET_CONSUMABLE_CPUS;
    s->rsetReq().requestType = RSET_CONSUMABLE_CPUS;
    s->rsetReq().cpuCount = 2;
    v->blocking = 2;
    int tasks = -1;
    EXPECT_EQ(h.check_rset_usage(s, n, a, 0, tasks), 0);
    EXPECT_EQ(tasks, 4);
    ASSERT_EQ(a->cpu_usages.size(), 4u);
    EXPECT_EQ(cpu_text(a->cpu_usages[3]->cpuBArray()), "6-7");
    EXPECT_EQ(a->rset_instances, 4);
}

TEST_F(SchedulerRSet, AShortMachineTellsItsReasonAndAnSmtRequestIsNotChecked)
{
    // CPUs 3 and 7 busy: six free, but two tasks of 2 CPUs inside one MCM
    // at most; three are asked for.
    mcmRequest(MCM_MEM_REQUIRED, MCM_NOT_GIVEN, 2, 3);
    m->cmCpuMgr()->usedCpusBArray().decreaseReal(cpu_set({3, 7}));
    h.clear_reasons();
    int tasks = -1;
    EXPECT_EQ(h.check_rset_usage(s, n, a, 0, tasks), -1);
    EXPECT_EQ(tasks, 0);
    EXPECT_TRUE(a->cpu_usages.empty());
    EXPECT_NE(std::string(h.reason_text().chars())
                  .find("Machine rset.sched: The \" memory/adapter affinity(cpu) \"  requirement of this job step"),
              std::string::npos)
        << h.reason_text().chars();
    v->smtRequired = StepVars::SMT_YES;
    EXPECT_EQ(h.check_rset_usage(s, n, a, 0, tasks), 0);
    EXPECT_EQ(tasks, 2147483647);
}

// A host list node on a machine whose MCMs could never meet its request:
// the trace names the resource-set check, the machine's reason is told,
// and no other fabric is tried for it. A machine that could meet it
// passes that check and is left to the full check.
TEST_F(SchedulerRSet, AHostListNodeFailsTheMcmCheck)
{
    m->stateFlags |= cmMachine::ON_SERVERPATH | cmMachine::STARTD_UP;
    cm& d = daemon_object();
    ASSERT_TRUE(d.serverpath.enqueue(m, m));
    s->hostList.insert(string("rset.sched"));
    n->hostIndex = 0;
    struct Row {
        int cpus, tasks;
        bool busy, mcmLine;
        const char* reason;
    } rows[] = {
        // 5 CPUs fit no MCM of 4.
        {5, 1, false, true, "Machine rset.sched cannot be used: cannot meet the affinity requirement.\n"},
        // CPUs 3 and 7 busy: three tasks of 2 CPUs could fit, the machine's
        // own check refuses it now.
        {2, 3, true, false, "Machine rset.sched cannot be used: MAX_STARTERS = 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cpus);
        mcmRequest(MCM_MEM_REQUIRED, MCM_NOT_GIVEN, row.cpus, row.tasks);
        if (row.busy)
            m->cmCpuMgr()->usedCpusBArray().decreaseReal(cpu_set({3, 7}));
        TempLogFile log("vorax-scheduler-rset", D_ALWAYS | D_NEGOTIATE, 0);
        h.clear_reasons();
        Accumulator acc(1);
        acc.checkHistory[0] = new BitVector(h.NumberOfBits);
        acc.reusable[0] = new BitVector(h.NumberOfBits);
        EXPECT_EQ(h.schedule_by_hostlist(s, &acc, 0, 0), -1);
        EXPECT_EQ(log.text().find("MCM check fails in machine rset.sched for step rset.host.1.0\n") != std::string::npos,
                  row.mcmLine)
            << log.text();
        EXPECT_EQ(log.text().find("Adapter check fails"), std::string::npos) << log.text();
        EXPECT_NE(std::string(h.reason_text().chars()).find(row.reason), std::string::npos) << h.reason_text().chars();
        EXPECT_EQ(acc.run_list[0].count, 0);
    }
    d.serverpath.dequeue(m);
}

// Whether an affinity that the machine cannot meet lets the machine be
// used follows the resource-set check's answer, not the step's request
// codes alone: the check knows the levels the model makes of them (memory
// and adapter affinity both preferred, the tasks not distributed, make
// memory affinity required). A refusal writes the failure line and the
// reason and refuses the machine; only an answer of success writes the
// preference line. Both the slot count and the yes-or-no check agree.
TEST_F(SchedulerRSet, AnUnmetAffinityRefusesTheMachineExactlyWhenTheCheckRefusesIt)
{
    m->stateFlags |= cmMachine::ON_SERVERPATH | cmMachine::STARTD_UP;
    offer_classes(m, {"c1"}, 8);
    cm& d = daemon_object();
    ASSERT_TRUE(d.serverpath.enqueue(m, m));
    const std::string failLine = "AFNT : RSET check fails on machine rset.sched for step rset.host.1.0\n";
    const std::string reason = "Machine rset.sched cannot be used: cannot meet the affinity requirement.\n";
    struct Row {
        const char* what;
        int memory, adapter, cpus;
        bool allBusy;
        bool refused;
    } rows[] = {
        // Met by spanning both MCMs: used, no line.
        {"memory preferred, spanning", MCM_MEM_PREFERRED, MCM_ADAPTER_NONE, 5, false, false},
        // Both preferred: the model requires memory affinity, and no MCM
        // holds 5 CPUs.
        {"both preferred", MCM_MEM_PREFERRED, MCM_ADAPTER_PREFERRED, 5, false, true},
        // A preference with no free CPU at all.
        {"memory preferred, no free CPU", MCM_MEM_PREFERRED, MCM_ADAPTER_NONE, 1, true, true},
        {"memory required", MCM_MEM_REQUIRED, MCM_NOT_GIVEN, 5, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        mcmRequest(row.memory, row.adapter, row.cpus, 1);
        if (row.allBusy)
            m->cmCpuMgr()->usedCpusBArray().decreaseReal(cpu_range(0, 7));
        for (bool slotsCheck : {true, false}) {
            SCOPED_TRACE(slotsCheck ? "get_free_machine_slots" : "check_resources");
            TempLogFile log("vorax-scheduler-rset", D_ALWAYS | D_NEGOTIATE, 0);
            string reasons;
            int slots = -1;
            const int rc = slotsCheck ? h.get_free_machine_slots(s, n, a, slots, false, reasons)
                                      : h.check_resources(s, n, a, false, reasons);
            EXPECT_EQ(rc != 0, row.refused) << rc << log.text();
            if (slotsCheck && !row.refused) {
                EXPECT_GT(slots, 0);
            }
            EXPECT_EQ(log.text().find(failLine) != std::string::npos, row.refused) << log.text();
            EXPECT_EQ(std::string(reasons.chars()).find(reason) != std::string::npos, row.refused) << reasons.chars();
            EXPECT_EQ(log.text().find("still returining success"), std::string::npos) << log.text();
            a->scrubUsages();
        }
        if (row.allBusy)
            m->cmCpuMgr()->usedCpusBArray().increaseReal(cpu_range(0, 7));
    }
    d.serverpath.dequeue(m);
}

TEST_F(SchedulerRSet, ATaskPlacedUnderAnMcmPreferenceSpansMcmsAndCarriesThePreferenceLevel)
{
    mcmRequest(MCM_MEM_PREFERRED, MCM_ADAPTER_NONE, 5, 1);
    // 5 CPUs fit no MCM alone: the task spans both, placed under the
    // preference.
    int tasks = -1;
    EXPECT_EQ(h.check_rset_usage(s, n, a, 0, tasks), 0);
    EXPECT_EQ(tasks, 1);
    ASSERT_EQ(a->cpu_usages.size(), 1u);
    EXPECT_EQ(a->cpu_usages[0]->cpuBArray().ones(), 5);
    EXPECT_EQ(a->pref_level, -1);
}

// Placement by nodes under an MCM memory preference: a machine that meets
// it only by spreading more than one task over its modules (preference
// level below -1) is parked as not preferred, so a machine that keeps each
// task on one module goes first; the parked one still tops the node up
// when nothing better is found. One task spread over two modules (level
// -1) leaves the machine preferred.
TEST_F(SchedulerRSet, PlacementByNodesParksAMachineBelowThePreferenceLevel)
{
    cm& d = daemon_object();
    // rset.pa: four modules of 2 CPUs; rset.pb: two of 4. Both offer c1.
    cmMachine* pa = affinity_machine("rset.pa", 8, true, SMT_OFF,
                                     {{0, cpu_range(0, 1)}, {1, cpu_range(2, 3)}, {2, cpu_range(4, 5)}, {3, cpu_range(6, 7)}});
    cmMachine* pb = affinity_machine("rset.pb", 8, true, SMT_OFF, {{0, cpu_range(0, 3)}, {1, cpu_range(4, 7)}});
    for (cmMachine* x : {pa, pb}) {
        x->rset_support_type = RSET_MCM_AFFINITY;
        offer_classes(x, {"c1"}, 4);
        x->stateFlags |= cmMachine::ON_SERVERPATH | cmMachine::STARTD_UP;
        ASSERT_TRUE(d.serverpath.enqueue(x, x));
    }
    struct Row {
        int tasks;
        bool pbBusy;
        const char* taken;
        int parkedLevel;   // the level logged for rset.pa, 0 for none
    } rows[] = {
        // rset.pb's CPUs are taken in the last row and stay so.
        {2, false, "rset.pb", -2},
        {1, false, "rset.pa", 0},
        {2, true, "rset.pa", -2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tasks);
        SCOPED_TRACE(row.pbBusy);
        mcmRequest(MCM_MEM_PREFERRED, MCM_ADAPTER_NONE, 3, row.tasks);
        if (row.pbBusy)
            pb->cmCpuMgr()->usedCpusBArray().decreaseReal(cpu_range(0, 7));
        s->max_cluster_tasks_virtual = 100;
        s->step_vector.clear();
        s->step_vector.push_back(new BitVector(h.NumberOfBits));
        s->step_vector[0]->set(pa->machine_number);
        s->step_vector[0]->set(pb->machine_number);
        TempLogFile log("vorax-scheduler-rset", D_ALWAYS | D_NEGOTIATE, 0);
        h.clear_reasons();
        Accumulator acc(row.tasks);
        acc.checkHistory[0] = new BitVector(h.NumberOfBits);
        acc.reusable[0] = new BitVector(h.NumberOfBits);
        acc.unusable = new BitVector(h.NumberOfBits);
        ASSERT_EQ(h.schedule_by_nodes(s, &acc, 0, 0), 0) << h.reason_text().chars() << log.text();
        ASSERT_EQ(acc.run_list[0].count, 1);
        UiList<Machine_Allocation>::cursor_t c = nullptr;
        EXPECT_STREQ(acc.run_list[0].next(c)->machine->name.chars(), row.taken);
        const std::string parked = "AFNT: Step rset.host.1.0 can use this node only as a non preferred machine with pref level " +
                                   std::to_string(row.parkedLevel) + "\n";
        EXPECT_EQ(log.text().find(parked) != std::string::npos, row.parkedLevel != 0) << log.text();
        EXPECT_EQ(log.text().find("can use this node only as a non preferred machine") != std::string::npos,
                  row.parkedLevel != 0)
            << log.text();
        for (BitVector* b : s->step_vector)
            delete b;
        s->step_vector.clear();
    }
    for (cmMachine* x : {pa, pb}) {
        d.serverpath.dequeue(x);
        x->rel_ref("test");
    }
}

}  // namespace
