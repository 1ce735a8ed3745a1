// The negotiator's processor-core manager: the refusals of a core request
// and what they record, the core search (one task per core, a task spread
// over two cores, shared CPUs), the soft fall-back to plain CPUs, the
// CPUs-per-core mask, the combinations, and the text form of a core.
#include <gtest/gtest.h>

#include "affinity_machine.h"
#include "records/job/rset_req.h"
#include "records/job/step_schedule_result.h"

namespace {

// Four two-thread cores: {0,1} {2,3} {4,5} {6,7}.
std::vector<BitArray> two_thread_cores(int n = 4)
{
    std::vector<BitArray> out;
    // Core i owns CPUs 2i and 2i+1 in an array 2n bits wide, so n = 2 gives {0,1} and {2,3} over
    // four bits. Callers give affinity_machine the same width: 8 CPUs for the default four cores,
    // 4 for two.
    for (int i = 0; i < n; i++)
        out.push_back(cpu_set({2 * i, 2 * i + 1}, 2 * n));
    return out;
}

// A core request of its own.
struct Core : PCoreReq {
    Core(int u, int c, int perCore = 0, int isSoft = 0, int threads = 0)
    {
        unit = u;
        count = c;
        cpusPerCore = perCore;
        soft = isSoft;
        parallelThreads = threads;
    }
};

// One row: the machine's SMT state, the request in the order of Core's constructor, then the code
// and a fragment of the text that the refusal must record.
struct Refusal {
    const char* what;
    int smt;
    int unit, count, perCore, soft, threads;
    long long code;
    const char* reason;
};

class CoreRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CoreRefusal, RecordsItsReasonAndGivesNoTask)
{
    const Refusal& k = GetParam();
    AffinityCluster cluster(true);
    cmMachine* m = affinity_machine("core.refused", 8, true, k.smt, {}, two_thread_cores());
    Core q(k.unit, k.count, k.perCore, k.soft, k.threads);
    // The last machine result is static and outlives a test, so it is cleared first; otherwise a
    // code left by an earlier row could satisfy the checks below.
    StepScheduleResult::clearLastMachineResult();
    std::vector<CpuUsage*> U;
    int r = -1;
    // The return value is the number of tasks that fit, so a refusal is 0 with no usage handed out
    // in U.
    EXPECT_EQ(m->cmPCoreMgr()->check_usage(q, 1, 1, U, nullptr, 0, r), 0);
    EXPECT_TRUE(U.empty());
    EXPECT_EQ(StepScheduleResult::lastMachineResult().code, k.code);
    EXPECT_NE(StepScheduleResult::lastMachineResult().text.find(k.reason), std::string::npos)
        << StepScheduleResult::lastMachineResult().text;
    m->rel_ref("test");
}

// Each request breaks one limit of a machine with four cores of two CPUs: three CPUs per core
// exceed the two a core has, four threads exceed the two CPUs of the one core asked for, and five
// cores exceed the four present. The thread rows record 791, the others 796.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreRefusal,
    ::testing::Values(
        Refusal{"no SMT", SMT_NOT_SUPPORTED, PCoreReq::UNIT_CORE, 1, 0, 0, 0, 796,
                "\" SMT is not support on this machine \".  The"},
        Refusal{"per core with SMT off", SMT_OFF, PCoreReq::UNIT_CORE, 1, 2, 0, 0, 796, "\" SMT is not enabled on this machine \". The"},
        Refusal{"three per core", SMT_ON, PCoreReq::UNIT_CORE, 1, 3, 0, 0, 796, "The number of cpus per core requested cannot be met"},
        Refusal{"four threads on one core", SMT_ON, PCoreReq::UNIT_CORE, 1, 0, 0, 4, 791, "\" Parallel Threads \""},
        Refusal{"two threads on one core with SMT off", SMT_OFF, PCoreReq::UNIT_CORE, 1, 0, 0, 2, 791,
                "\" Parallel Threads \""},
        Refusal{"too many cores", SMT_ON, PCoreReq::UNIT_CORE, 5, 0, 0, 0, 796,
                "not enough processor cores available on this machine"}),
    CaseName());

TEST(CoreSearch, OneTaskPerCoreOrSharedCpusOfTheFirstCore)
{
    // Both machines below get this same request, so the different placements come from the
    // consumable setting alone.
    Core q(PCoreReq::UNIT_CORE, 1);
    int r = 0;
    {
        AffinityCluster cluster(true);
        cmMachine* m = affinity_machine("core.cons", 8, true, SMT_ON, {}, two_thread_cores());
        std::vector<CpuUsage*> U;
        // Four tasks of one core each use up the four cores exactly, and each task receives both
        // threads of its core.
        EXPECT_EQ(m->cmPCoreMgr()->check_usage(q, 4, 4, U, nullptr, 0, r), 4);
        EXPECT_EQ(take_texts(U), (std::vector<std::string>{"0-1", "2-3", "4-5", "6-7"}));
        // A null cursor starts at the first core. A count of 1 on each shows that the search
        // charged every core for its task and none twice.
        UiList<KwPCore>::cursor_t c = nullptr;
        while (KwPCore* k = m->pcoreMgr()->cores().next(c))
            EXPECT_EQ(k->getTasksRunningAcc(), 1);
        m->rel_ref("test");
    }
    {
        AffinityCluster cluster(false);
        cmMachine* m = affinity_machine("core.shared", 8, false, SMT_ON, {}, two_thread_cores());
        std::vector<CpuUsage*> U;
        // Nothing is used up here, so the search finds the first core free again for each task and
        // all four share CPUs 0 and 1.
        EXPECT_EQ(m->cmPCoreMgr()->check_usage(q, 4, 4, U, nullptr, 0, r), 4);
        EXPECT_EQ(take_texts(U), (std::vector<std::string>{"0-1", "0-1", "0-1", "0-1"}));
        m->rel_ref("test");
    }
}

TEST(CoreSearch, ATaskOfLogicalCpusSpreadsOverOneCoreMoreWhenNoCoreAloneServes)
{
    AffinityCluster cluster(true);
    cmMachine* m = affinity_machine("core.spread", 4, true, SMT_ON, {}, two_thread_cores(2));
    // Despite its name the array holds what can still be given out: decreasing it by {0,2} leaves
    // CPU 1 on the first core and CPU 3 on the second. Neither core has the two CPUs wanted, so
    // the task gets one from each.
    m->cmCpuMgr()->usedCpusBArray().decreaseReal(cpu_set({0, 2}));
    Core q(PCoreReq::UNIT_CPU, 2);
    std::vector<CpuUsage*> U;
    int r = 0;
    EXPECT_EQ(m->cmPCoreMgr()->check_usage(q, 1, 1, U, nullptr, 0, r), 1);
    EXPECT_EQ(take_texts(U), (std::vector<std::string>{"1,3"}));
    m->rel_ref("test");
}

TEST(CoreSearch, ASoftRequestFallsBackToPlainCpusAndCapacityNeedsNoSearch)
{
    AffinityCluster cluster(true);
    // Only CPUs 0 and 1 belong to a core; 2 and 3 are plain CPUs of the machine.
    cmMachine* m = affinity_machine("core.soft", 4, true, SMT_ON, {}, {cpu_set({0, 1}, 4)});
    std::vector<CpuUsage*> U;
    int r = 0;
    // Two cores a task, one core on the machine: plain CPUs instead.
    EXPECT_EQ(m->cmPCoreMgr()->check_usage(Core(PCoreReq::UNIT_CORE, 2, 0, 1), 1, 1, U, nullptr, 0, r), 1);
    EXPECT_EQ(take_texts(U), (std::vector<std::string>{"0-1"}));
    // Not soft: refused, U empty.
    EXPECT_EQ(m->cmPCoreMgr()->check_usage(Core(PCoreReq::UNIT_CORE, 2), 1, 1, U, nullptr, 0, r), 0);
    EXPECT_TRUE(U.empty());
    // A mask without a CPU.
    StepScheduleResult::clearLastMachineResult();
    // The mask is as wide as the machine but has no bit set, which is refused with a code of its
    // own. The calls above pass null and so set no such limit.
    const BitArray empty(4, 0);
    EXPECT_EQ(m->cmPCoreMgr()->check_usage(Core(PCoreReq::UNIT_CORE, 1), 1, 1, U, &empty, 0, r), 0);
    EXPECT_EQ(StepScheduleResult::lastMachineResult().code, 815);
    m->rel_ref("test");
    // Capacity without consumable CPUs: the tasks wanted, at once.
    AffinityCluster plain(false);
    cmMachine* p = affinity_machine("core.capacity", 4, false, SMT_ON, {}, {cpu_set({0, 1}, 4)});
    // Three tasks are granted although the machine has a single core, and U stays empty because no
    // CPUs are picked.
    EXPECT_EQ(p->cmPCoreMgr()->check_usage(Core(PCoreReq::UNIT_CORE, 1), 1, 3, U, nullptr, 1, r), 3);
    EXPECT_TRUE(U.empty());
    p->rel_ref("test");
}

TEST(CoreSearch, CombinationsMaskAndText)
{
    std::vector<char> all{'a', 'b', 'c', 'd'};
    std::vector<char> c{'a', 'b'};
    std::vector<std::string> seen;
    // Each call moves c to the next pair in order and returns false after the last. The starting
    // pair "ab" is set by hand and never recorded, so five of the six pairs are seen.
    while (next_combination(all.begin(), all.end(), c.begin(), c.end(), 2))
        seen.push_back(std::string(c.begin(), c.end()));
    EXPECT_EQ(seen, (std::vector<std::string>{"ac", "ad", "bc", "bd", "cd"}));

    AffinityCluster cluster(true);
    cmMachine* m = affinity_machine("core.mask", 4, true, SMT_ON, {}, two_thread_cores(2));
    m->cmCpuMgr()->usedCpusBArray().decreaseReal(cpu_set({0}));
    // One free CPU is taken from each core: CPU 0 is gone, so the first core gives 1 and the
    // second gives 2. Asking for zero per core gives an empty mask.
    EXPECT_EQ(cpu_text(m->cmPCoreMgr()->getCpusPerPCoreMask(1, 0)), "1-2");
    EXPECT_EQ(cpu_text(m->cmPCoreMgr()->getCpusPerPCoreMask(0, 0)), "");
    UiList<KwPCore>::cursor_t cur = nullptr;
    cmPCore* first = dynamic_cast<cmPCore*>(m->pcoreMgr()->cores().next(cur));
    ASSERT_NE(first, nullptr);
    // The text is built from this counter, so raising it by three on an idle core must show as 3.
    first->tasks.increaseReal(3);
    EXPECT_EQ(std::string(static_cast<string>(*first).chars()), "Tasks Running = 3");
    m->rel_ref("test");
}

}  // namespace
