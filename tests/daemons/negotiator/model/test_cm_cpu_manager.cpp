// The negotiator's CPU manager: the tasks and CPUs check_usage gives, what
// a shortfall records, the trial of one usage against the planning range
// and the steps under test, and the CPU freed last.
#include <gtest/gtest.h>

#include "affinity_machine.h"
#include "records/job/step_schedule_result.h"

namespace {

struct CpuCase {
    const char* what;
    bool consumable;
    int cpus;
    std::vector<int> busy;
    int lastFreed;
    int c, n, w;
    bool masked;     // a mask of every CPU
    int when;
    int result;
    std::vector<std::string> usages;
    long long recorded;   // 0: nothing recorded
};

class CpuManagerCheck : public ::testing::TestWithParam<CpuCase> {};

TEST_P(CpuManagerCheck, GivesTheTasksAndCpusOfTheCase)
{
    const CpuCase& k = GetParam();
    AffinityCluster cluster(k.consumable);
    cmMachine* m = affinity_machine("cpu.check", k.cpus, k.consumable, SMT_OFF);
    cmCpuManager* cm = m->cmCpuMgr();
    ASSERT_NE(cm, nullptr);
    BitArray busy(0, 0);
    for (int b : k.busy)
        ResourceAmountDiscrete::add(busy, cpu_set({b}));
    cm->usedCpusBArray().decreaseReal(busy);
    cm->lastFreedCpu = k.lastFreed;
    StepScheduleResult::clearLastMachineResult();
    std::vector<CpuUsage*> U;
    const BitArray mask = cpu_range(0, k.cpus > 0 ? k.cpus - 1 : 0);
    EXPECT_EQ(cm->check_usage(k.c, k.n, k.w, U, k.masked ? &mask : nullptr, k.when), k.result);
    EXPECT_EQ(take_texts(U), k.usages);
    EXPECT_EQ(StepScheduleResult::lastMachineResult().code, k.recorded);
    if (k.recorded == 815) {
        EXPECT_EQ(StepScheduleResult::lastMachineResult().text,
                  "This machine cannot not meet the RSet/CPU request of this step. The number of tasks meeting the "
                  "requirement = 2, needed = 3.");
    }
    m->rel_ref("test");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CpuManagerCheck,
    ::testing::Values(
        CpuCase{"no CPU available", true, 0, {}, -1, 1, 1, 1, false, 0, 0, {}, 0},
        CpuCase{"three each, consumable", true, 8, {}, -1, 3, 1, 4, false, 0, 2, {"0-2", "3-5"}, 0},
        CpuCase{"three tasks cannot be had", true, 8, {}, -1, 3, 3, 4, false, 0, 0, {}, 815},
        CpuCase{"the same under a mask", true, 8, {}, -1, 3, 3, 4, true, 0, 2, {}, 0},
        CpuCase{"shared CPUs start again at 0", false, 4, {}, -1, 2, 1, 3, false, 0, 3, {"0-1", "2-3", "0-1"}, 0},
        // Free 0,1,4,7; the top-up takes busy CPUs from 6 on, wraps to 0
        // and never takes 5, the CPU freed last.
        CpuCase{"busy CPUs behind the one freed last", false, 8, {2, 3, 5, 6}, 5, 1, 1, 6, false, 0, 6,
                {"0", "1", "2", "4", "6", "7"}, 0},
        CpuCase{"capacity counts busy CPUs", true, 8, {0, 1, 2, 3}, -1, 2, 1, 4, false, 1, 4,
                {"0-1", "2-3", "4-5", "6-7"}, 0},
        CpuCase{"busy CPUs do not count now", true, 8, {0, 1, 2, 3}, -1, 2, 1, 4, false, 0, 2, {"4-5", "6-7"}, 0},
        // No count: each task gets every CPU, busy ones too.
        CpuCase{"no count gives each task every CPU", true, 4, {0}, -1, 0, 1, 2, false, 0, 2, {"0-3", "0-3"}, 0},
        // A core count from a peer's request below 0.
        CpuCase{"a negative count places nothing", false, 4, {}, -1, -2, 1, 2, false, 0, 0, {}, 0}),
    CaseName());

TEST(CpuManagerTrial, AUsageFitsOnlyWhereNothingUsesOrRequiresItsCpus)
{
    AffinityCluster cluster(true);
    cmMachine* m = affinity_machine("cpu.trial", 8, true, SMT_OFF);
    cmCpuManager* cm = m->cmCpuMgr();
    CpuUsage* u = new CpuUsage(cpu_set({0, 1}, 8));
    cm->usedCpusBArray().decreaseReal(cpu_set({4}, 8));
    EXPECT_TRUE(cm->test_schedule_with_requirements(u));
    // The usage's own CPU required by a step under test.
    cm->usedCpusBArray().increaseRequirement(cpu_set({1}));
    EXPECT_FALSE(cm->test_schedule_with_requirements(u));
    cm->initializeRequirementsOnResources();
    // A required CPU that the range uses.
    cm->usedCpusBArray().increaseRequirement(cpu_set({4}));
    EXPECT_FALSE(cm->test_schedule_with_requirements(u));
    cm->initializeRequirementsOnResources();
    // The usage's CPU used in the range.
    cm->usedCpusBArray().decreaseReal(cpu_set({0}));
    EXPECT_FALSE(cm->test_schedule_with_requirements(u));
    u->rel_ref("test");
    m->rel_ref("test");
}

TEST(CpuManagerLayers, AGiveBackRemembersItsHighestCpuAndGrowsTheSets)
{
    AffinityCluster cluster(true);
    cmMachine* m = affinity_machine("cpu.layers", 4, true, SMT_OFF);
    cmCpuManager* cm = m->cmCpuMgr();
    EXPECT_EQ(cm->lastFreedCpu, -1);
    CpuUsage* wide = new CpuUsage(cpu_set({2, 11}));
    cm->decreaseRealResources(wide);
    EXPECT_EQ(cpu_text(cm->usedCpusBArray().real()), "2,11");
    EXPECT_EQ(cpu_text(cm->usedInRange()), "2,11");
    cm->increaseRealResources(wide);
    EXPECT_EQ(cm->lastFreedCpu, 11);
    EXPECT_EQ(cpu_text(cm->usedCpusBArray().real()), "");
    CpuUsage* none = new CpuUsage(BitArray(4, 0));
    cm->increaseRealResources(none);
    EXPECT_EQ(cm->lastFreedCpu, 11);
    cm->increaseRealResources(nullptr);
    wide->rel_ref("test");
    none->rel_ref("test");
    m->rel_ref("test");
}

}  // namespace
