// A placement attempt's record of one machine: defaults, usages trimmed to
// the tasks placed, adapter allocations per adapter identity, assignment
// and the references it holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scheduler/machine_allocation.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/node_machine_usage.h"

namespace {

// n CPU usages, each holding only its creator's reference.
std::vector<CpuUsage*> cpu_usages(int n)
{
    std::vector<CpuUsage*> v;
    for (int i = 0; i < n; i++) v.push_back(new CpuUsage(BitArray()));
    return v;
}

// The vector keeps its pointers after the release, so this comes after a test's last look at the
// usages.
void drop(std::vector<CpuUsage*>& v)
{
    for (CpuUsage* u : v) u->rel_ref(nullptr);
}

TEST(MachineAllocation, NewRecordAndScrubbedUsages)
{
    Machine_Allocation a;
    EXPECT_EQ(a.num_tasks, 1);
    EXPECT_EQ(a.display_ref(), 0);
    EXPECT_TRUE(a.cpu_usages.empty());
    EXPECT_EQ(a.adapter_allocations.size(), 0u);
    // The starting size; the growth test below sees it become 53 with the fourteenth adapter.
    EXPECT_EQ(a.adapter_allocations.bucketCount(), 19u);

    struct Case {
        int tasks, usages;
        // What is kept is the smaller of tasks and usages: 3 of 8, both of 2, none of 4.
        size_t kept;
    } cases[] = {{3, 8, 3}, {5, 2, 2}, {0, 4, 0}};
    for (const Case& c : cases) {
        Machine_Allocation m;
        std::vector<CpuUsage*> u = cpu_usages(c.usages);
        m.addUsages(u.begin(), u.end(), {}, {}, 7, 2);
        EXPECT_EQ(m.rset_instances, 7);
        EXPECT_EQ(m.pref_level, 2);
        // Set after the usages are added, because scrubUsages trims to the task count it finds
        // when called.
        m.num_tasks = c.tasks;
        m.scrubUsages();
        ASSERT_EQ(m.cpu_usages.size(), c.kept) << c.tasks;
        // A kept usage counts its creator and the record, 2; a trimmed one is back to its
        // creator's 1.
        for (size_t i = 0; i < u.size(); i++)
            EXPECT_EQ(u[i]->display_ref(), i < c.kept ? 2 : 1) << c.tasks << " " << i;
        for (size_t i = 0; i < c.kept; i++) EXPECT_EQ(m.cpu_usages[i], u[i]);
        // A task count far above the usages left, which in the third case is an empty list.
        m.num_tasks = 100;
        m.scrubUsages();
        drop(u);
    }
}

TEST(MachineAllocation, NewUsagesGoFirstAndAssignmentSharesThem)
{
    std::vector<CpuUsage*> first = cpu_usages(2), second = cpu_usages(1);
    Machine_Allocation a;
    a.addUsages(first.begin(), first.end(), {}, {}, 0, 0);
    // The later call also replaces the two numbers: 0 and 0 become the 4 and 1 that b receives
    // below.
    a.addUsages(second.begin(), second.end(), {}, {}, 4, 1);
    ASSERT_EQ(a.cpu_usages.size(), 3u);
    EXPECT_EQ(a.cpu_usages[0], second[0]);
    EXPECT_EQ(a.cpu_usages[1], first[0]);

    KwAdapter en0;
    en0.name = "en0";
    Machine_Allocation b;
    KwAdapter_Allocation* kept = b.getAdapterAllocation(en0);
    // Never released here: the last rel_ref deletes the record, and b lives on the stack.
    b.get_ref("test");
    b.num_tasks = 9;
    // Takes over the task count (9 becomes 1), the two numbers and shared usages, while b's
    // reference count and its adapter allocation stay its own.
    b = a;
    EXPECT_EQ(b.num_tasks, 1);
    EXPECT_EQ(b.rset_instances, 4);
    EXPECT_EQ(b.pref_level, 1);
    EXPECT_EQ(b.display_ref(), 1);
    EXPECT_EQ(b.getAdapterAllocation(en0), kept);
    EXPECT_EQ(first[0]->display_ref(), 3);   // creator, a and b
    // Self-assignment must neither add a reference nor lose the list, as it would if the old
    // usages were cleared before the source was read.
    b = b;
    EXPECT_EQ(first[0]->display_ref(), 3);
    EXPECT_EQ(b.cpu_usages.size(), 3u);
    drop(first);
    drop(second);
}

TEST(MachineAllocation, AdapterAllocationsByIdentityAndTableGrowth)
{
    // Held by pointer, so an adapter keeps its address as the vector grows, and declared before
    // the record so that the adapters outlive it.
    std::vector<std::unique_ptr<KwAdapter>> adapters;
    for (int i = 0; i < 14; i++) {
        adapters.emplace_back(new KwAdapter());
        adapters.back()->name = i < 2 ? "same" : ("en" + std::to_string(i)).c_str();
    }
    Machine_Allocation m;
    KwAdapter_Allocation* one = m.getAdapterAllocation(*adapters[0]);
    EXPECT_EQ(m.getAdapterAllocation(*adapters[0]), one);
    KwAdapter_Allocation* two = m.getAdapterAllocation(*adapters[1]);
    EXPECT_NE(one, two);   // equal names, two adapters
    EXPECT_EQ(one->table(), &m.adapter_allocations);
    std::vector<KwAdapter_Allocation*> all = {one, two};
    for (int i = 2; i < 13; i++) all.push_back(m.getAdapterAllocation(*adapters[i]));
    // Thirteen entries fill 19 buckets to about 0.68 and fourteen would fill them to about 0.74;
    // the table grows between the two.
    EXPECT_EQ(m.adapter_allocations.bucketCount(), 19u);
    all.push_back(m.getAdapterAllocation(*adapters[13]));   // the fourteenth
    EXPECT_EQ(m.adapter_allocations.bucketCount(), 53u);
    // Growth must keep the same allocation objects, and these lookups must find them rather than
    // add new ones, so the size stays 14.
    for (int i = 0; i < 14; i++) EXPECT_EQ(m.getAdapterAllocation(*adapters[i]), all[i]) << i;
    EXPECT_EQ(m.adapter_allocations.size(), 14u);

    // A scratch record hands its allocations over: each refers to the
    // table that holds it, on both sides.
    Machine_Allocation scratch;
    // The adapter already has an allocation in m, so getting this one back after the swap shows
    // that the tables changed places and were not merged.
    KwAdapter_Allocation* handed = scratch.getAdapterAllocation(*adapters[0]);
    m.swapAdpAllocations(scratch.adapter_allocations);
    EXPECT_EQ(m.adapter_allocations.size(), 1u);
    EXPECT_EQ(m.getAdapterAllocation(*adapters[0]), handed);
    EXPECT_EQ(handed->table(), &m.adapter_allocations);
    EXPECT_EQ(scratch.adapter_allocations.size(), 14u);
    EXPECT_EQ(all[5]->table(), &scratch.adapter_allocations);
    EXPECT_EQ(scratch.adapter_allocations.bucketCount(), 53u);
    m.clearAdpAllocations();
    EXPECT_EQ(m.adapter_allocations.size(), 0u);
}

TEST(MachineAllocation, TheLastReleaseDropsEveryUsageReference)
{
    std::vector<CpuUsage*> u = cpu_usages(3);
    KwAdapter en0;
    en0.name = "en0";
    // On the heap, since the second rel_ref deletes it; m must not be used after that.
    Machine_Allocation* m = new Machine_Allocation();
    EXPECT_EQ(m->get_ref("list one"), 1);
    EXPECT_EQ(m->get_ref("list two"), 2);
    m->addUsages(u.begin(), u.end(), {}, {}, 0, 0);
    m->getAdapterAllocation(en0);
    EXPECT_EQ(m->rel_ref("list one"), 1);
    // The first release is not the last, so the record still shares each usage with its creator.
    EXPECT_EQ(u[0]->display_ref(), 2);
    EXPECT_EQ(m->rel_ref("list two"), 0);   // deleted here
    for (CpuUsage* c : u) EXPECT_EQ(c->display_ref(), 1);
    drop(u);
}

}  // namespace
