// A cluster's offer or share of a scale-across step: sizes, the wire form,
// the text form, and the two conversions between a local placement and a
// record (createMap groups machines by task count, trim takes the assigned
// machines out of the saved record).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "scale_across_records.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "scheduler/accumulator.h"
#include "scheduler/machine_allocation.h"
#include "scaleacross/meta_data.h"
#include "scaleacross/meta_scheduler.h"

using namespace sa_records;

namespace {

// Stands in for a local placement: an accumulator whose run lists are indexed by node requirement,
// with the machines they refer to. It holds one reference on each machine and one on each
// allocation, and its destructor gives them back, so a test may take further references but has to
// release those itself.
struct Placement {
    std::vector<cmMachine*> machines;
    Accumulator acc{8};
    // One machine per task count, into the run list of the position.
    void add(int position, const char* name, int tasks)
    {
        cmMachine* m = new cmMachine(name);
        m->get_ref("test");
        machines.push_back(m);
        Machine_Allocation* a = new Machine_Allocation();
        a->machine = m;
        a->num_tasks = tasks;
        // This is the run list's reference. Inserting adds none, which is why
        // CreateMapGroupsMachinesByTaskCountInOrderOfFirstUse counts exactly 2 once a record entry
        // holds the allocation as well.
        a->get_ref("test");
        acc.run_list[position].insert_last(a);
    }
    // Returns the k-th allocation of the position, counted from 0, or null when the list is
    // shorter. With k = 1 the first next yields the head, and the loop steps once more to the
    // second.
    Machine_Allocation* at(int position, int k)
    {
        UiList<Machine_Allocation>::cursor_t cur = nullptr;
        Machine_Allocation* a = acc.run_list[position].next(cur);
        while (a && k-- > 0)
            a = acc.run_list[position].next(cur);
        return a;
    }
    ~Placement()
    {
        // The record that createMap attached refers to the same allocations, so it is detached
        // before the lists are emptied.
        acc.setMetaResourceAllocation(nullptr);
        for (auto& l : acc.run_list)
            while (Machine_Allocation* a = l.delete_first())
                a->rel_ref("test");
        // Machines are released last because the allocations point at them.
        for (cmMachine* m : machines)
            m->rel_ref("test");
    }
};

// Gives the names in stored order, so that a comparison checks the sequence of the machines as
// well as the set.
std::vector<std::string> machinesOf(TaskNodeAllocation* t)
{
    std::vector<std::string> out;
    for (int i = 0; i < t->_machine_allocations.size(); i++)
        out.push_back(t->_machine_allocations[i]->machine->name.chars());
    return out;
}

// Writes a run list as name:tasks in list order. An allocation of 3 tasks on m1 reads "m1:3".
std::vector<std::string> runList(Accumulator* a, int position)
{
    std::vector<std::string> out;
    UiList<Machine_Allocation>::cursor_t cur = nullptr;
    while (Machine_Allocation* m = a->run_list[position].next(cur))
        out.push_back(std::string(m->machine->name.chars()) + ":" + std::to_string(m->num_tasks));
    return out;
}

TEST(MetaResourceAllocation, SizesCountTasksAndNodesOfTheNodeSets)
{
    MetaResourceAllocation r;
    EXPECT_EQ(r.computeTotalTasks(), 0);
    EXPECT_EQ(r.getNodeCount(), 0);
    // The arguments after the record are node count, tasks per node and node-set id, in that
    // order, here and in the tests below.
    nodeSet(r, 2, 4, 4);
    nodeSet(r, 3, 1, 1);
    // Tasks are summed as nodes times tasks per node, 2*4 + 3*1 = 11, while the node count is 2 +
    // 3 = 5.
    EXPECT_EQ(r.computeTotalTasks(), 11);
    EXPECT_EQ(r.getNodeCount(), 5);
    r._cluster_name = "B";
    LogCapture log(D_FULLDEBUG);
    MetaScheduler::dprintf_MetaResourceAllocation(D_FULLDEBUG, &r, "share ");
    EXPECT_EQ(log.count("SA: share TNA  2 node,  4 task/node, node_set_id 4 [B]"), 1);
    EXPECT_EQ(log.count("SA: share TNA  3 node,  1 task/node, node_set_id 1 [B]"), 1);
}

TEST(MetaResourceAllocation, TravelsAsOffsetsThenTheListAndComesBackWithoutNamesOrMachines)
{
    Placement p;
    p.add(0, "m1", 4);
    MetaResourceAllocation sent;
    sent._start_time_delta = sent._index_start_time_delta = 300;
    sent._cluster_name = "A";
    TaskNodeAllocation* t = nodeSet(sent, 2, 4, 4);
    Machine_Allocation* a = p.at(0, 0);
    // The entry gets a reference of its own, beside the one the placement releases in its
    // destructor.
    a->get_ref("test entry");
    t->_machine_allocations.insert(a);

    register_meta_allocators();
    std::vector<unsigned char> bytes = written([&](KwStream& s) { return sent.routeFastPath(s); });
    std::vector<int> v = asInts(bytes);
    // Without nine values the iterator arithmetic below could leave the vector, so a short stream
    // stops the test here.
    ASSERT_GE(v.size(), 9u);
    EXPECT_EQ(std::vector<int>(v.begin(), v.begin() + 2), (std::vector<int>{300, 300}));
    // The list's count, then after the key the code and the entry's fields.
    EXPECT_EQ(std::vector<int>(v.end() - 4, v.end()), (std::vector<int>{157, 2, 4, 4}));

    MetaResourceAllocation got;
    nodeSet(got, 9, 9, 9);   // a read empties the list first
    ASSERT_EQ(readBack(bytes, [&](KwStream& s) { return got.routeFastPath(s); }), 1);
    EXPECT_EQ(got._start_time_delta, 300);
    EXPECT_EQ(got._index_start_time_delta, 300);
    EXPECT_TRUE(got._cluster_name.empty());
    // A count of one also shows that the 9/9/9 entry put in beforehand is gone and that the read
    // did not append to it.
    ASSERT_EQ(got._task_allocations.list.count, 1);
    TaskNodeAllocation* back = got.nodeSet(0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->_node_count, 2);
    EXPECT_EQ(back->_tasks_per_node, 4);
    EXPECT_EQ(back->_node_set_id, 4);
    EXPECT_EQ(back->_machine_allocations.size(), 0);
}

TEST(MetaResourceAllocation, ACountBelowZeroOrADeltaOutOfRangeFailsTheRead)
{
    // Each row spoils one value and keeps the others acceptable, so a failing row points at a
    // single range check.
    struct Row {
        const char* what;
        int start, nodes, tasks;
    } rows[] = {
        {"negative node count", 0, -1, 4},
        {"negative tasks per node", 0, 2, -4},
        {"negative start delta", -5, 2, 4},
        {"start delta beyond the largest", 1000000000, 2, 4},
    };
    register_meta_allocators();
    for (const Row& r : rows) {
        // A capture per row keeps the message of one failed read from satisfying the check of the
        // next.
        LogCapture log(0x83);
        MetaResourceAllocation sent;
        sent._start_time_delta = r.start;
        nodeSet(sent, r.nodes, r.tasks, 4);
        std::vector<unsigned char> bytes = written([&](KwStream& s) { return sent.routeFastPath(s); });
        MetaResourceAllocation got;
        EXPECT_EQ(readBack(bytes, [&](KwStream& s) { return got.routeFastPath(s); }), 0) << r.what;
        // A failed read must not leave a half-read entry behind, even when the bad value sits
        // inside that entry.
        EXPECT_EQ(got._task_allocations.list.count, 0) << r.what;
        EXPECT_GE(log.count("Failed to route"), 1) << r.what;
    }
}

TEST(MetaResourceAllocation, FormatWritesHeaderThenEachNodeSetWithItsMachines)
{
    Placement p;
    p.add(0, "m1", 4);
    p.add(0, "m2", 4);
    MetaResourceAllocation r;
    r._cluster_name = "A";
    r._start_time_delta = 300;
    r._index_start_time_delta = 120;
    TaskNodeAllocation* t = nodeSet(r, 2, 4, 4);
    for (int k = 0; k < 2; k++) {
        Machine_Allocation* a = p.at(0, k);
        a->get_ref("test entry");
        t->_machine_allocations.insert(a);
    }
    string out, prefix("P:");
    r.format(out, prefix);
    // Machines are numbered from 1, and their lines put a tab before the prefix, unlike the
    // node-set lines, which have it after.
    EXPECT_STREQ(out.chars(),
                 "P:>>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<\n"
                 "P:Cluster Name          = A\n"
                 "P:Start time            = 300\n"
                 "P:Index start time      = 120\n"
                 "P:\t>>>NodeSetId    = 4\n"
                 "P:\t>>>TasksPerNode = 4\n"
                 "P:\t>>>NodeCount    = 2\n"
                 "\tP:\t>>>>> [1] \"m1\" <<\n"
                 "\tP:\t>>>>> [2] \"m2\" <<\n"
                 "\n");
    // format extends the caller's prefix in place, so the string comes back with the node-set
    // indentation still on it.
    EXPECT_STREQ(prefix.chars(), "P:\t>>>");
}

TEST(MetaResourceAllocation, CreateMapGroupsMachinesByTaskCountInOrderOfFirstUse)
{
    Placement p;
    p.add(0, "m1", 4);
    p.add(0, "m2", 2);
    p.add(0, "m3", 4);
    // With blocking mode 2 the step's own 10 tasks per node play no part. The entries follow the
    // counts of the allocations, 4 and 2.
    cmStep* s = step_of({10}, 2);
    MetaResourceAllocation* r = MetaResourceAllocation::createMap(s, &p.acc);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(p.acc.meta_allocation, r);
    // The single reference belongs to the accumulator. The test takes none on r and so must not
    // release it.
    EXPECT_EQ(r->display_ref(), 1);
    EXPECT_EQ(r->_start_time_delta, 0);
    TaskNodeAllocation* four = r->nodeSet(0);
    TaskNodeAllocation* two = r->nodeSet(1);
    ASSERT_TRUE(four && two);
    // Asking for an entry past the last one gives null, which callers can use to end a loop over
    // the node sets.
    EXPECT_EQ(r->nodeSet(2), nullptr);
    // The node-set id equals the task count that formed the group: id 4 stands for two machines
    // with 4 tasks each.
    EXPECT_EQ((std::vector<int>{four->_node_set_id, four->_node_count, four->_tasks_per_node}),
              (std::vector<int>{4, 2, 4}));
    EXPECT_EQ((std::vector<int>{two->_node_set_id, two->_node_count, two->_tasks_per_node}),
              (std::vector<int>{2, 1, 2}));
    EXPECT_EQ(machinesOf(four), (std::vector<std::string>{"m1", "m3"}));
    // The entry holds the allocation besides the placement's list.
    EXPECT_EQ(p.at(0, 0)->display_ref(), 2);
    s->rel_ref("test");
}

TEST(MetaResourceAllocation, CreateMapWithoutBlockingTakesTheNodesTasksPerNode)
{
    Placement p;
    p.add(0, "m1", 4);
    p.add(0, "m2", 2);
    p.add(1, "m3", 7);
    // In mode 0 the requirements decide: run list 0 becomes one entry of 3 tasks and run list 1
    // one of 1, although the allocations carry 4, 2 and 7.
    cmStep* s = step_of({3, 1}, 0);
    MetaResourceAllocation* r = MetaResourceAllocation::createMap(s, &p.acc);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->nodeSet(1), nullptr);
    EXPECT_EQ(r->nodeSet(0)->_tasks_per_node, 3);
    EXPECT_EQ(machinesOf(r->nodeSet(0)), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(r->nodeSet(1)->_tasks_per_node, 1);
    EXPECT_EQ(machinesOf(r->nodeSet(1)), (std::vector<std::string>{"m3"}));
    s->rel_ref("test");
}

TEST(MetaResourceAllocation, CreateMapRefusesAHostListOrATaskGeometry)
{
    Placement p;
    p.add(0, "m1", 4);
    // Both passes share one placement, which works because a refused createMap leaves the
    // accumulator without a record.
    for (int geometry = 0; geometry < 2; geometry++) {
        LogCapture log(0x1);
        cmStep* s = step_of({4}, 2);
        if (geometry)
            s->taskGeometryCount = 1;
        else
            s->hostList.insert(string("m1"));
        EXPECT_EQ(MetaResourceAllocation::createMap(s, &p.acc), nullptr);
        EXPECT_EQ(p.acc.meta_allocation, nullptr);
        EXPECT_EQ(log.count("SHOULD NOT COME HERE"), 1);
        s->rel_ref("test");
    }
}

TEST(MetaResourceAllocation, TrimTakesTheAssignedMachinesOutOfTheSavedRecord)
{
    Placement p;
    p.add(0, "m1", 4);
    p.add(0, "m2", 4);
    p.add(0, "m3", 2);
    cmStep* s = step_of({10}, 2);
    // The saved record now has m1 and m2 in set 4, and m3 in set 2.
    MetaResourceAllocation* saved = MetaResourceAllocation::createMap(s, &p.acc);
    ASSERT_NE(saved, nullptr);

    MetaResourceAllocation* share = new MetaResourceAllocation();
    // Both accumulators made by trim refer to share, so the test keeps its own reference until
    // they are deleted.
    share->get_ref("test");
    nodeSet(*share, 1, 3, 4);   // one node of set 4, three tasks on it
    Accumulator* first = share->trim(s, &p.acc);
    ASSERT_NE(first, nullptr);
    // The machine comes from the saved record but the task count from the share, hence 3 and not
    // the 4 it was placed with.
    EXPECT_EQ(runList(first, 0), (std::vector<std::string>{"m1:3"}));
    EXPECT_EQ(first->taskCount(), 3);
    EXPECT_EQ(first->meta_allocation, share);
    EXPECT_EQ(machinesOf(saved->nodeSet(0)), (std::vector<std::string>{"m2"}));
    // Repeating the same trim gets the next machine, because the first call removed m1 from the
    // saved record. A machine is thus never handed out twice.
    Accumulator* second = share->trim(s, &p.acc);
    EXPECT_EQ(runList(second, 0), (std::vector<std::string>{"m2:3"}));
    EXPECT_EQ(saved->nodeSet(0)->_machine_allocations.size(), 0);
    // The saved placement's own lists are not changed.
    EXPECT_EQ(p.acc.run_list[0].count, 3);
    // The accumulators returned by trim belong to the caller.
    delete first;
    delete second;
    share->rel_ref("test");
    s->rel_ref("test");
}

TEST(MetaResourceAllocation, TrimShortOfMachinesOrOfTheNodeSetTakesNothingFromIt)
{
    Placement p;
    p.add(0, "m1", 4);
    p.add(0, "m2", 2);
    cmStep* s = step_of({6}, 2);
    MetaResourceAllocation* saved = MetaResourceAllocation::createMap(s, &p.acc);
    ASSERT_NE(saved, nullptr);
    MetaResourceAllocation* share = new MetaResourceAllocation();
    share->get_ref("test");
    // An entry is met in full or not at all: two machines are wanted and set 4 has one, so m1
    // stays where it is.
    nodeSet(*share, 2, 4, 4);   // only one machine in set 4
    nodeSet(*share, 1, 1, 7);   // no set 7
    nodeSet(*share, 1, 2, 2);   // taken
    LogCapture log(D_FULLDEBUG);
    Accumulator* got = share->trim(s, &p.acc);
    // A shortfall does not turn the result into null. The share asks for 2*4 + 1*1 + 1*2 = 11
    // tasks and the accumulator holds 2, so the gap shows in the task count and the log.
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(log.count("SA: CONFUSED! We did not find sufficient machine for node set id[4], req[2], has[1]!"), 1);
    EXPECT_EQ(log.count("SA: CONFUSED! We did not find required node_set_id!"), 1);
    EXPECT_EQ(log.count("SA: pick up mach_alloc, m2, from tnAlloc with node set id [2]."), 1);
    EXPECT_EQ(runList(got, 0), (std::vector<std::string>{"m2:2"}));
    EXPECT_EQ(got->taskCount(), 2);
    EXPECT_EQ(saved->nodeSet(0)->_machine_allocations.size(), 1);
    delete got;
    share->rel_ref("test");
    s->rel_ref("test");
}

TEST(MetaResourceAllocation, TrimWithoutBlockingSendsOtherTaskCountsToTheSecondRequirement)
{
    Placement p;
    p.add(0, "m1", 3);
    p.add(1, "m2", 1);
    cmStep* s = step_of({3, 1}, 0);
    // The accumulator keeps the record, and trim finds it there, so the pointer is not needed
    // here.
    ASSERT_NE(MetaResourceAllocation::createMap(s, &p.acc), nullptr);
    MetaResourceAllocation* share = new MetaResourceAllocation();
    share->get_ref("test");
    nodeSet(*share, 1, 3, 3);
    nodeSet(*share, 1, 1, 1);
    // An entry whose tasks per node match the first requirement, 3, goes to run list 0, and the
    // entry with 1 goes to run list 1.
    Accumulator* got = share->trim(s, &p.acc);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(runList(got, 0), (std::vector<std::string>{"m1:3"}));
    EXPECT_EQ(runList(got, 1), (std::vector<std::string>{"m2:1"}));
    EXPECT_EQ(got->taskCount(), 4);
    delete got;
    share->rel_ref("test");
    s->rel_ref("test");
}

}  // namespace
