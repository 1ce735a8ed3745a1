// What an execution daemon's report does to a machine's consumable
// resources: ConsumableCpus configured with ALL follows the reported CPU
// count; when resources are enforced, each resource whose own setting is
// on is bounded: the consumable CPUs are set to the CPU count (bounded by
// the ALL value when one was applied) and the consumable memories lowered
// to what the machine has, never raised.
#include <gtest/gtest.h>

#include "model/cm_machine.h"
#include "records/machine/kw_resource.h"

namespace {

const cmMachine::Enforcement nothing;
const cmMachine::Enforcement everything{1, 1, 1, 1, 1};

struct Machine {
    cmMachine* m;
    Machine() : m(new cmMachine("res.m")) { m->get_ref("test"); }
    ~Machine() { m->rel_ref("test"); }
    KwResource* add(const char* name, long long amount, int flags = 0)
    {
        KwResource* r = new KwResource(string(name), static_cast<unsigned long long>(amount));
        r->flags = flags;
        m->addResource(r);
        return r;
    }
};

TEST(CmMachineReportResources, ConsumableCpusAllFollowsTheReportedCount)
{
    Machine x;
    KwResource* cpus = x.add("ConsumableCpus", 4, KwResource::FLAG_ALL);
    struct {
        int reported;
        int inform;
    } reports[] = {{8, 1}, {16, 1}, {16, 0}};
    for (const auto& r : reports) {
        x.m->cpus = r.reported;
        EXPECT_EQ(x.m->apply_report_resources(nothing), r.inform) << r.reported;
        EXPECT_EQ(cpus->total, static_cast<unsigned long long>(r.reported));
        EXPECT_EQ(cpus->initial, r.reported);
        EXPECT_TRUE(cpus->flags & KwResource::FLAG_ADJUSTED);
    }
    // Without ALL the configured amount stays when nothing is enforced.
    Machine y;
    KwResource* fixed = y.add("ConsumableCpus", 4);
    y.m->cpus = 8;
    EXPECT_EQ(y.m->apply_report_resources(nothing), 0);
    EXPECT_EQ(fixed->total, 4u);
}

// Under enforcement a ConsumableCpus without a saved ALL value takes the
// reported count: an unset value must neither cap it at 0 nor, compared
// unsigned, read as no bound.
TEST(CmMachineReportResources, EnforcementWithoutAnAllValueTakesTheReportedCpus)
{
    Machine x;
    KwResource* cpus = x.add("ConsumableCpus", 4);
    x.m->cpus = 8;
    EXPECT_EQ(x.m->apply_report_resources(everything), 1);
    EXPECT_EQ(cpus->total, 8u);
    EXPECT_EQ(cpus->initial, 8);
    // And down again when fewer are reported.
    x.m->cpus = 2;
    EXPECT_EQ(x.m->apply_report_resources(everything), 1);
    EXPECT_EQ(cpus->total, 2u);
}

TEST(CmMachineReportResources, EnforcedMemoriesAreLoweredNeverRaised)
{
    struct Case {
        int enforced;
        long long configured, real;
        long long expected;
    } cases[] = {
        {1, 4096, 2048, 2048},   // more configured than the machine has
        {1, 1024, 2048, 1024},   // less: kept
        {0, 4096, 2048, 4096},   // nothing enforced
    };
    for (const Case& c : cases) {
        Machine x;
        KwResource* mem = x.add("ConsumableMemory", c.configured);
        x.m->real_memory = c.real;
        x.m->apply_report_resources(c.enforced ? everything : nothing);
        EXPECT_EQ(mem->initial, c.expected) << c.enforced << " " << c.configured << " " << c.real;
        EXPECT_EQ(mem->total, static_cast<unsigned long long>(c.expected));
    }
    // The virtual memory bound counts the swap space in kilobytes.
    Machine v;
    KwResource* vmem = v.add("ConsumableVirtualMemory", 10000);
    v.m->total_real_memory = 4096;
    v.m->swap_space = 2048 * 1024;
    v.m->apply_report_resources(everything);
    EXPECT_EQ(vmem->initial, 4096 + 2048);
}

// Under enforcement a resource is bounded only when its own setting is on.
TEST(CmMachineReportResources, EachResourceIsBoundedOnlyUnderItsOwnSetting)
{
    struct Case {
        const char* what;
        cmMachine::Enforcement e;
        bool cpus, memory, vmemory, largePages;
    } cases[] = {
        {"resources not enforced", {0, 1, 1, 1, 1}, false, false, false, false},
        {"CPUs only", {1, 1, 0, 0, 0}, true, false, false, false},
        {"memory only", {1, 0, 1, 0, 0}, false, true, false, false},
        {"virtual memory only", {1, 0, 0, 1, 0}, false, false, true, false},
        {"large pages only", {1, 0, 0, 0, 1}, false, false, false, true},
        {"all four", {1, 1, 1, 1, 1}, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine x;
        KwResource* cpus = x.add("ConsumableCpus", 4);
        KwResource* mem = x.add("ConsumableMemory", 8192);
        KwResource* vmem = x.add("ConsumableVirtualMemory", 8192);
        KwResource* lp = x.add("ConsumableLargePageMemory", 8192);
        x.m->cpus = 8;
        x.m->real_memory = 2048;
        x.m->total_real_memory = 2048;
        x.m->swap_space = 0;
        x.m->large_page_size = 1 << 20;
        x.m->large_page_count = 16;
        EXPECT_EQ(x.m->apply_report_resources(c.e), c.cpus ? 1 : 0);
        EXPECT_EQ(cpus->initial, c.cpus ? 8 : 4);
        EXPECT_EQ(mem->initial, c.memory ? 2048 : 8192);
        EXPECT_EQ(vmem->initial, c.vmemory ? 2048 : 8192);
        EXPECT_EQ(lp->initial, c.largePages ? 16 : 8192);
    }
}

}  // namespace
