// The negotiator's MCM manager: tasks placed MCM by MCM (as many as each
// takes, or one per MCM in turn), tasks spanning MCMs while memory
// affinity is only preferred, the tasks an MCM's own switch adapters
// serve under adapter affinity, the refusals and their codes, MCM ids
// that are not 0, 1, ..., a machine without MCMs, and the MCM and core
// task counts in the layers.
#include <gtest/gtest.h>

#include "affinity_machine.h"
#include "records/job/rset_req.h"
#include "records/job/step_schedule_result.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/rset_usage.h"

namespace {

class McmCheck : public ::testing::Test {
protected:
    void SetUp() override { StepScheduleResult::clearLastMachineResult(); }
    void TearDown() override
    {
        for (RSetUsage* u : U)
            delete u;
        if (m != nullptr)
            m->rel_ref("test");
    }
    // The machine's MCMs (id, CPUs); CPUs 0 .. cpus - 1.
    void machine(int cpus, const std::vector<McmSpec>& mcms, bool consumable = true)
    {
        cluster.reset(new AffinityCluster(consumable));
        m = affinity_machine("mcm.check", cpus, consumable, SMT_OFF, mcms);
    }
    void request(int memory, int adapter, int tasks, int cpusPerTask = 1)
    {
        req.cpuCount = cpusPerTask;
        req.requestType = RSET_MCM_AFFINITY;
        req.mcm.memoryAffinity = memory;
        req.mcm.adapterAffinity = adapter;
        req.mcm.taskAllocation = tasks;
    }
    int check(int n, int w, int when = 0)
    {
        return m->cmMcmMgr()->check_usage(req.mcm, n, w, U, nullptr, when, count, reason);
    }
    std::vector<std::string> cpus() const
    {
        std::vector<std::string> out;
        for (RSetUsage* u : U) {
            EXPECT_EQ(u->adapterUsage(), nullptr);
            out.push_back(u->cpuUsage() ? cpu_text(u->cpuUsage()->cpuBArray()) : "-");
        }
        return out;
    }
    std::unique_ptr<AffinityCluster> cluster;
    cmMachine* m = nullptr;
    RSetReq req;
    std::vector<RSetUsage*> U;
    int count = -1, reason = -1;
};

TEST_F(McmCheck, MemoryRequiredFillsEachMcmInTurnOrOneTaskPerMcm)
{
    machine(5, {{0, cpu_set({0, 1, 2})}, {1, cpu_set({3, 4})}});
    request(MCM_MEM_REQUIRED, MCM_ADAPTER_NONE, MCM_ACCUMULATE);
    EXPECT_EQ(check(4, 4), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(cpus(), (std::vector<std::string>{"0", "1", "2", "3"}));
    ASSERT_EQ(U.size(), 4u);
    EXPECT_EQ(U[3]->cpuUsage()->mcmIds().size(), 1);
    EXPECT_EQ(U[3]->cpuUsage()->mcmIds()[0], 1);
    for (RSetUsage* u : U)
        delete u;
    U.clear();
    req.mcm.taskAllocation = MCM_DISTRIBUTE;
    EXPECT_EQ(check(4, 4), 0);
    EXPECT_EQ(cpus(), (std::vector<std::string>{"0", "3", "1", "4"}));
}

TEST_F(McmCheck, ShortOfTasksOnSingleMcmsIsRefusedWhenMemoryAffinityIsRequired)
{
    machine(4, {{0, cpu_set({0, 1})}, {1, cpu_set({2, 3})}});
    request(MCM_MEM_REQUIRED, MCM_ADAPTER_NONE, MCM_ACCUMULATE);
    EXPECT_EQ(check(5, 5), -1);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(U.empty());
    EXPECT_EQ(StepScheduleResult::lastMachineResult().code, 815);
    EXPECT_EQ(StepScheduleResult::lastMachineResult().text,
              "The \" memory/adapter affinity(cpu) \"  requirement of this job step cannot be satisfied by this machine. "
              "The resource requirement can be satisfied for only 0 of the 5 tasks requested. The SMT status for this "
              "machine is \" SMT_OFF \". \n");
    // Every CPU busy: no MCM has a free CPU.
    m->cmCpuMgr()->usedCpusBArray().decreaseReal(cpu_range(0, 3));
    EXPECT_EQ(check(1, 1), -2);
}

TEST_F(McmCheck, APreferredMemoryAffinityLetsTasksSpanMcmsAndIsToleratedWhenShort)
{
    // One CPU of each MCM busy: no MCM alone has two free CPUs.
    machine(4, {{0, cpu_set({0, 1})}, {1, cpu_set({2, 3})}});
    m->cmCpuMgr()->usedCpusBArray().decreaseReal(cpu_set({1, 3}));
    request(MCM_MEM_PREFERRED, MCM_ADAPTER_NONE, MCM_ACCUMULATE, 2);
    EXPECT_EQ(check(1, 1), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(reason, -1);   // one task placed under the preference
    EXPECT_EQ(cpus(), (std::vector<std::string>{"0,2"}));
    EXPECT_EQ(U[0]->cpuUsage()->mcmIds().size(), 2);
    for (RSetUsage* u : U)
        delete u;
    U.clear();
    // Two tasks: one found; the preference is tolerated with 814.
    EXPECT_EQ(check(2, 2), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(U.size(), 1u);
    EXPECT_EQ(StepScheduleResult::lastMachineResult().code, 814);
    EXPECT_EQ(StepScheduleResult::lastMachineResult().text,
              "The \" memory/adapter affinity \"  preference of this job step cannot be satisfied on this machine. The "
              "resource preference can be satisfied for only 0 of the 2 tasks requested. This job step can run on this "
              "machine because the request is a preference. The SMT status for this machine is \" SMT_OFF \". \n");
    for (RSetUsage* u : U)
        delete u;
    U.clear();
    // With core affinity asked too, the unmet preference refuses the
    // machine: no single MCM could host a task.
    req.pcore.unit = PCoreReq::UNIT_CORE;
    req.pcore.count = 2;
    StepScheduleResult::clearLastMachineResult();
    EXPECT_EQ(check(2, 2), -2);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(U.empty());
    EXPECT_EQ(StepScheduleResult::lastMachineResult().code, 815);
}

TEST_F(McmCheck, CapacityWithoutAffinityRequiredNeedsNoPlacement)
{
    machine(4, {{0, cpu_set({0, 1})}, {1, cpu_set({2, 3})}}, false);
    request(MCM_MEM_PREFERRED, MCM_ADAPTER_NONE, MCM_ACCUMULATE);
    EXPECT_EQ(check(1, 6, 1), 0);
    EXPECT_EQ(count, 6);
    EXPECT_TRUE(U.empty());
    EXPECT_EQ(StepScheduleResult::lastMachineResult().code, 0);
    // Memory affinity required: counted as now, no records built.
    req.mcm.memoryAffinity = MCM_MEM_REQUIRED;
    EXPECT_EQ(check(2, 2, 1), 0);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(U.empty());
}

TEST_F(McmCheck, AdapterAffinityRequiredWithoutAdaptersTriesTheNextFabricOnlyForSnSingle)
{
    machine(4, {{0, cpu_set({0, 1})}, {1, cpu_set({2, 3})}});
    request(MCM_MEM_REQUIRED, MCM_ADAPTER_REQUIRED, MCM_ACCUMULATE);
    AdapterReq* a = new AdapterReq(string("sn_single"), string("MPI"), 1, 0, 1, 0);
    req.mcm.adpReq(a);
    EXPECT_EQ(check(2, 2), 1);
    a->name = "sn_other";
    EXPECT_EQ(check(2, 2), -1);
    // No CPU and no adapter.
    m->cmCpuMgr()->usedCpusBArray().decreaseReal(cpu_range(0, 3));
    EXPECT_EQ(check(2, 2), -2);
    EXPECT_NE(StepScheduleResult::lastMachineResult().text.find("memory/adapter affinity(cpu & adapter)"),
              std::string::npos);
    req.mcm.adpReq(nullptr);
}

// With adapter affinity each task takes a CPU of an MCM and a window of a
// switch adapter attached to the same MCM: MCM 0 has an adapter with two
// windows, MCM 1 none. Required, three tasks fit the CPUs but not the
// adapters (for "sn_single" the next fabric may be tried); two are placed
// on MCM 0, each with its own window. Only preferred, the search ends
// with the adapters ignored and places all three.
TEST_F(McmCheck, AdapterAffinityTakesTheWindowsOfTheMcmsOwnAdapters)
{
    machine(4, {{0, cpu_set({0, 1, 2})}, {1, cpu_set({3})}});
    KwSwitchAdapter* sw = new KwSwitchAdapter();
    sw->init(string("sn0"));
    sw->network_type = "switch";
    sw->networkId = 7;
    sw->ready = 1;
    sw->windowIds.insert(4);
    sw->windowIds.insert(9);
    sw->mcmId = 0;
    m->addAdapter(sw);
    m->initAdapters();
    request(MCM_MEM_REQUIRED, MCM_ADAPTER_REQUIRED, MCM_ACCUMULATE);
    AdapterReq* a = new AdapterReq(string("sn_single"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 0);
    req.mcm.adpReq(a);
    EXPECT_EQ(check(3, 3), 1);
    EXPECT_TRUE(U.empty());
    EXPECT_EQ(check(2, 2), 0);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(U.size(), 2u);
    std::vector<int> windows;
    for (RSetUsage* u : U) {
        ASSERT_NE(u->adapterUsage(), nullptr);
        EXPECT_STREQ(u->adapterUsage()->adapterName.chars(), "sn0");
        windows.push_back(u->adapterUsage()->window);
        EXPECT_EQ(u->cpuUsage()->mcmIds()[0], 0);
    }
    EXPECT_EQ(windows, (std::vector<int>{4, 9}));
    for (RSetUsage* u : U)
        delete u;
    U.clear();
    EXPECT_EQ(sw->windows_used.getVirtual(), 0) << "the check books nothing";
    req.mcm.adapterAffinity = MCM_ADAPTER_PREFERRED;
    EXPECT_EQ(check(3, 3), 0);
    EXPECT_EQ(count, 3);
    req.mcm.adpReq(nullptr);
}

TEST_F(McmCheck, McmIdsAreFoundByPositionAndAMachineWithoutMcmsIsRefused)
{
    // A peer's report with MCM ids 9 and 5, in that order.
    machine(4, {{9, cpu_set({0, 1})}, {5, cpu_set({2, 3})}});
    request(MCM_MEM_REQUIRED, MCM_ADAPTER_NONE, MCM_ACCUMULATE);
    EXPECT_EQ(check(2, 2), 0);
    EXPECT_EQ(cpus(), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(U[0]->cpuUsage()->mcmIds()[0], 5);
    for (RSetUsage* u : U)
        delete u;
    U.clear();
    m->rel_ref("test");
    m = nullptr;
    machine(4, {});
    // Required or only preferred: without an MCM the machine is refused,
    // never tolerated as an unmet preference.
    for (int memory : {MCM_MEM_REQUIRED, MCM_MEM_PREFERRED}) {
        StepScheduleResult::clearLastMachineResult();
        request(memory, MCM_ADAPTER_NONE, MCM_ACCUMULATE);
        EXPECT_EQ(check(1, 1), -2) << memory;
        EXPECT_EQ(count, 0) << memory;
        EXPECT_TRUE(U.empty()) << memory;
        EXPECT_EQ(StepScheduleResult::lastMachineResult().code, 815) << memory;
    }
}

TEST(AffinityLayers, McmAndCoreCountsFollowTheUsagesThatTouchThem)
{
    AffinityCluster cluster(true);
    cmMachine* m = affinity_machine("layers.m", 8, true, SMT_ON, {{0, cpu_range(0, 3)}, {1, cpu_range(4, 7)}},
                                    {cpu_set({0, 1}), cpu_set({2, 3}), cpu_set({4, 5})});
    PCoreReq whole;
    whole.unit = PCoreReq::UNIT_CORE;
    whole.count = 1;
    PCoreReq soft;
    soft.unit = PCoreReq::UNIT_CORE;
    soft.soft = 1;
    auto mcm = [&](int i) { return nth_unit<cmMcm>(m->mcmMgr()->mcms(), i); };
    auto core = [&](int i) { return nth_unit<cmPCore>(m->pcoreMgr()->cores(), i); };
    // Two cores, one MCM.
    CpuUsage* twoCores = new CpuUsage(cpu_set({1, 2}, 8));
    m->takeCpuUsage(twoCores, whole);
    EXPECT_EQ(core(0)->tasks.getReal(), 1);
    EXPECT_EQ(core(1)->tasks.getReal(), 1);
    EXPECT_EQ(core(1)->affinityTasks.getReal(), 1);
    EXPECT_EQ(core(2)->tasks.getReal(), 0);
    EXPECT_EQ(mcm(0)->tasks.getReal(), 1);
    EXPECT_EQ(mcm(1)->tasks.getReal(), 0);
    // A soft request moves only the task count; a usage on no core or
    // MCM moves nothing.
    CpuUsage* other = new CpuUsage(cpu_set({4}, 8));
    m->takeCpuUsage(other, soft);
    EXPECT_EQ(core(2)->tasks.getReal(), 1);
    EXPECT_EQ(core(2)->affinityTasks.getReal(), 0);
    CpuUsage* outside = new CpuUsage(cpu_set({12}));
    m->takeCpuUsage(outside, whole);
    EXPECT_EQ(mcm(1)->tasks.getReal(), 1);
    EXPECT_EQ(cpu_text(m->cmCpuMgr()->usedCpusBArray().real()), "1-2,4,12");
    // A new V0 copies the real layer everywhere.
    m->initializeAffinityVirtual(0);
    EXPECT_EQ(mcm(0)->tasks.getVirtual(0), 1);
    EXPECT_EQ(core(1)->affinityTasks.getVirtual(0), 1);
    EXPECT_EQ(cpu_text(m->cmCpuMgr()->usedCpusBArray().virtualAt(0)), "1-2,4,12");
    // The requirement of a usage, into the plan and out again.
    m->initializeAffinityRequirements();
    CpuUsage* planned = new CpuUsage(cpu_set({6, 7}, 8));
    m->affinityRequirement(planned, whole, true);
    m->moveAffinityRequirements(cmMachine::AFFINITY_VIRTUAL_DECREASE);
    EXPECT_EQ(mcm(1)->tasks.getVirtual(0), 2);
    EXPECT_EQ(mcm(1)->tasks.getReal(), 1);
    EXPECT_EQ(cpu_text(m->cmCpuMgr()->usedInRange()), "1-2,4,6-7,12");
    m->moveAffinityRequirements(cmMachine::AFFINITY_VIRTUAL_INCREASE);
    EXPECT_EQ(mcm(1)->tasks.getVirtual(0), 1);
    for (CpuUsage* u : {twoCores, other, outside}) {
        m->giveBackCpuUsage(u, u == other ? soft : whole);
        u->rel_ref("test");
    }
    planned->rel_ref("test");
    EXPECT_EQ(core(1)->tasks.getReal(), 0);
    EXPECT_EQ(mcm(0)->tasks.getReal(), 0);
    EXPECT_EQ(cpu_text(m->cmCpuMgr()->usedCpusBArray().real()), "");
    m->rel_ref("test");
}

}  // namespace
