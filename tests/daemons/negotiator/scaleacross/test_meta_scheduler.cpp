// The placements of a scale-across step over the clusters' offers: by
// nodes (the smallest run of clusters, later clusters replacing chosen ones
// that serve no better), by blocks (the weight of a solution) and by
// packing, and the explanations when no split exists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "scale_across_records.h"
#include "scheduler/hard.h"
#include "scaleacross/meta_scheduler.h"

using namespace sa_records;

namespace {

// One node-set entry of an offer. The order of the fields matters, as the tests fill it by
// position: {10, 2, 4} would be ten nodes with 2 tasks each in set 4.
struct Entry {
    int nodes, tasks, set;
};

// An offer of the cluster: node-set entries in order.
MetaResourceAllocation* offer(const char* cluster, std::vector<Entry> entries)
{
    // No reference is taken here; the list in Attempt that receives the offer counts them.
    MetaResourceAllocation* r = new MetaResourceAllocation();
    r->_cluster_name = cluster;
    // The two deltas differ, so split() can tell whether a share lost one of them or got them
    // swapped.
    r->_start_time_delta = 300;
    r->_index_start_time_delta = 120;
    for (const Entry& e : entries) {
        TaskNodeAllocation* t = new TaskNodeAllocation();
        t->_node_count = e.nodes;
        t->_tasks_per_node = e.tasks;
        t->_node_set_id = e.set;
        UiList<TaskAllocation>::cursor_t cur = nullptr;
        r->_task_allocations.insert_last(t, cur);
    }
    return r;
}

// One placement attempt over the offers, with the split as text
// ("A: 4x2/0" per share and entry) and the scheduler's reasons.
struct Attempt {
    MetaScheduler::Allocations offers, result;
    Hard sched;
    // Capturing starts with the construction, so the log lines of the scheduling call that follows
    // are all in it.
    LogCapture log{D_NEGOTIATE | D_FULLDEBUG};

    Attempt(std::vector<MetaResourceAllocation*> list)
    {
        // Both lists must count references without owning their elements before the first insert,
        // since an offer arrives here with no reference held on it.
        offers.countsReferences = result.countsReferences = true;
        offers.ownsElements = result.ownsElements = 0;
        for (MetaResourceAllocation* r : list) {
            UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
            offers.insert_last(r, cur);
        }
    }
    // Renders the result for comparison, and on the way checks that the shares kept the offer's
    // deltas, so any test calling it on a non-empty result checks those too.
    std::vector<std::string> split()
    {
        std::vector<std::string> out;
        UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
        while (MetaResourceAllocation* r = result.list.next(cur)) {
            std::string s = std::string(r->_cluster_name.chars()) + ":";
            EXPECT_EQ(300, r->_start_time_delta);
            EXPECT_EQ(120, r->_index_start_time_delta);
            // nodeSet returns null past the last entry, which ends the loop.
            for (int k = 0; TaskNodeAllocation* t = r->nodeSet(k); k++)
                s += " " + std::to_string(t->_node_count) + "x" + std::to_string(t->_tasks_per_node) + "/" +
                     std::to_string(t->_node_set_id);
            out.push_back(s);
        }
        return out;
    }
    std::string reasons() { return sched.reason_text().chars(); }
};

// A step of one node requirement of n1min..n1max instances of t1 tasks
// each, and a second of n2 instances of t2 when t2 is above 0.
cmStep* nodes_step(int t1, int n1min, int n1max, int t2 = 0, int n2 = 0)
{
    // Mode 0 leads schedule_step to the placement by nodes. With t2 at 0 the step has no second
    // requirement at all, rather than an empty one.
    cmStep* s = t2 > 0 ? step_of({t1, t2}, 0) : step_of({t1}, 0);
    UiList<Node>::cursor_t cur = nullptr;
    Node* n = s->nodes.next(cur);
    n->minInstances = n1min;
    n->maxInstances = n1max;
    if (t2 > 0) {
        n = s->nodes.next(cur);
        n->minInstances = n->maxInstances = n2;
    }
    return s;
}

// A step of one requirement asking that many tasks (both counts) with
// the blocking mode and factor.
cmStep* tasks_step(int tasks, int blocking, int factor)
{
    // One task per instance makes the instance count equal to the task count. Mode 2 selects the
    // placement by blocks and mode 1 packing, where the factor is given as 0.
    cmStep* s = step_of({1}, blocking);
    s->stepVars()->blockingFactor = factor;
    s->firstNode()->minInstances = s->firstNode()->maxInstances = tasks;
    return s;
}

}  // namespace

TEST(MetaSchedulerByNodes, CheckCountsAssignedAndLeftoverNodes)
{
    // s1 nodes can serve either requirement, s2 nodes only the second. In the last row the first
    // requirement takes both s1 nodes, within its 1 to 3, and the second takes 2 of the 5 others:
    // 4 assigned, 3 left over.
    struct Row {
        int s1, s2, n1min, n1max, n2;
        bool ok;
        int assigned, leftover;
    } rows[] = {
        {3, 0, 4, 4, 0, false, 0, 0},  // too few type-1 nodes
        {5, 0, 4, 4, 2, false, 0, 0},  // one type-1 node short for the second
        {10, 0, 4, 4, 0, true, 4, 6},  {4, 0, 4, 4, 0, true, 4, 0},
        {4, 2, 2, 2, 2, true, 4, 2},   {2, 5, 1, 3, 2, true, 4, 3},
    };
    for (const Row& r : rows) {
        int a = -1, l = -1;
        EXPECT_EQ(r.ok, MetaScheduler::check_schedule_by_nodes(r.s1, r.s2, r.n1min, r.n1max, r.n2, a, l)) << r.s1;
        // The two outputs are compared only for a schedule that fits; a refusal promises nothing
        // about them.
        if (r.ok) {
            EXPECT_EQ(r.assigned, a) << r.s1 << "," << r.s2;
            EXPECT_EQ(r.leftover, l) << r.s1 << "," << r.s2;
        }
    }
}

TEST(MetaSchedulerByNodes, ALaterClusterServingAsWellReplacesTheChosenOne)
{
    cmStep* s = nodes_step(2, 4, 4);
    // A has more tasks, so it is chosen first and leaves 10 - 4 = 6 nodes over. B alone also
    // covers the four nodes and leaves 0, so it takes A's place.
    Attempt at({offer("A", {{10, 2, 2}}), offer("B", {{4, 2, 2}})});
    EXPECT_TRUE(MetaScheduler::schedule_step(s, at.offers, at.result, at.sched));
    EXPECT_EQ(std::vector<std::string>({"B: 4x2/2"}), at.split());
    EXPECT_EQ(1, at.log.count("SA: solution found w/ 1 clusters; n1_total = 10, n2_total = 0, assigned = 4, leftover = 6"));
    EXPECT_EQ(1, at.log.count("SA: replace cluster 0 with 1;     n1_total = 4, n2_total = 0, assigned = 4, leftover = 0"));
    EXPECT_EQ(1, at.log.count("SA: solution TNA  4 node,  2 task/node, node_set_id 2 [B]"));
    EXPECT_EQ("", at.reasons());
    s->rel_ref("test");
}

TEST(MetaSchedulerByNodes, SecondRequirementTakesItsOwnNodesFirstThenTheRestOfTheFirst)
{
    cmStep* s = nodes_step(4, 2, 2, 2, 2);
    // Neither cluster is enough alone: A has one node for 4 tasks where two are needed, and B has
    // three nodes where the two requirements together need four.
    Attempt at({offer("A", {{1, 4, 4}, {2, 2, 2}}), offer("B", {{3, 4, 4}})});
    EXPECT_TRUE(MetaScheduler::schedule_by_nodes(s, at.offers, at.result, at.sched));
    // B sorts first (12 tasks), A alone holds the nodes fit only for two.
    EXPECT_EQ(std::vector<std::string>({"B: 2x4/4", "A: 2x2/2"}), at.split());
    s->rel_ref("test");
}

TEST(MetaSchedulerByNodes, NoSplitExplainsEachClusterAndRequirementAndLeavesTheResult)
{
    cmStep* s = nodes_step(4, 3, 3, 2, 1);
    // One node for 4 tasks cannot meet a minimum of three. The offer without a cluster name gets
    // no line of its own in the explanation, yet its node still counts in the totals.
    Attempt at({offer("A", {{1, 4, 4}}), offer("", {{1, 2, 2}})});
    EXPECT_FALSE(MetaScheduler::schedule_step(s, at.offers, at.result, at.sched));
    // A failed attempt must leave the result list empty, so that no partial split is taken for a
    // placement.
    EXPECT_TRUE(at.split().empty());
    EXPECT_EQ("\nCluster A: can provide 1 nodes with 4 tasks per node, can provide 0 nodes with 2 tasks per node"
              "\nRequirements of Node Type 0 :\n   Minimum Instance(s) : 3\n   Number of Initiator(s)/Task(s)  : 4\n"
              "   Number of machine(s) meeting requirements of Node Type 0: 1\n"
              "\nRequirements of Node Type 1 :\n   Minimum Instance(s) : 1\n   Number of Initiator(s)/Task(s)  : 2\n"
              "   Number of machine(s) meeting requirements of Node Type 1: 1\n",
              at.reasons());
    EXPECT_EQ(1, at.log.count("SA: no solution found; n1_total = 1, n2_total = 1"));
    s->rel_ref("test");

    // No offers at all: only the requirement, with no machine.
    cmStep* one = nodes_step(2, 1, 1);
    Attempt none({});
    EXPECT_FALSE(MetaScheduler::schedule_step(one, none.offers, none.result, none.sched));
    EXPECT_NE(std::string::npos, none.reasons().find("meeting requirements of Node Type 0: 0\n"));
    one->rel_ref("test");
}

TEST(MetaSchedulerByNodes, AHostListOrATaskGeometryIsRefusedWithItsKeyword)
{
    for (const char* keyword : {"hostfile", "task_geometry"}) {
        cmStep* s = nodes_step(1, 1, 1);
        // Converted to a string so that the contents are compared and not the pointers.
        if (std::string(keyword) == "hostfile")
            s->hostList.insert(string("m1"));
        else
            s->taskGeometryCount = 1;
        // Four nodes would be plenty for this step, so the refusal can come only from the host
        // list or the geometry.
        Attempt at({offer("A", {{4, 1, 1}})});
        EXPECT_FALSE(MetaScheduler::schedule_step(s, at.offers, at.result, at.sched));
        EXPECT_TRUE(at.split().empty());
        EXPECT_NE(std::string::npos,
                  at.reasons().find(std::string("2512-092 Scale-across scheduling is not supported on jobs when \"") +
                                    keyword + "\" is specified.\n"))
            << at.reasons();
        s->rel_ref("test");
    }
}

TEST(MetaSchedulerByBlocking, TenTasksByFourSplitTheEntryAndWeighTwelve)
{
    cmStep* s = tasks_step(10, 2, 4);
    // Ten tasks by four make two full blocks and a remainder of 2. Two nodes take a block each and
    // the third the remainder, so one entry of three nodes ends up as two entries of the same set.
    Attempt at({offer("A", {{3, 4, 7}})});
    EXPECT_TRUE(MetaScheduler::schedule_step(s, at.offers, at.result, at.sched));
    EXPECT_EQ(std::vector<std::string>({"A: 1x2/7 2x4/7"}), at.split());
    EXPECT_EQ(1, at.log.count("SA: solution gives   weight 12.00"));
    // At the moment of the split the separated node still has 0 tasks; it shows 2 in the final
    // result, once the remainder is placed on it.
    EXPECT_EQ(1, at.log.count("SA: TNA node_count =  1 tasks_per_node =  0 node_set_id = 7 [A] split"));
    s->rel_ref("test");
}

TEST(MetaSchedulerByBlocking, ALighterSwapReplacesAnEqualOneDoesNot)
{
    // A's single node would take both blocks (weight 64); B's two nodes
    // one each (8); C weighs as B and keeps B.
    cmStep* s = tasks_step(8, 2, 4);
    Attempt at({offer("A", {{1, 12, 1}}), offer("B", {{2, 4, 2}}), offer("C", {{2, 4, 3}})});
    EXPECT_TRUE(MetaScheduler::schedule_by_blocking(s, at.offers, at.result, at.sched));
    EXPECT_EQ(std::vector<std::string>({"B: 2x4/2"}), at.split());
    EXPECT_EQ(1, at.log.count("SA: solution gives   weight 64.00"));
    EXPECT_EQ(1, at.log.count("SA: replace cluster 0 with 1"));
    EXPECT_EQ(1, at.log.count("SA: swap(1, 2) gives weight 8.00"));
    // A swap has to be strictly lighter. C reaches the same 8.00 as B, so the cluster already
    // chosen stays.
    EXPECT_EQ(0, at.log.count("SA: replace cluster 1 with 2"));
    s->rel_ref("test");
}

TEST(MetaSchedulerByBlocking, NoSplitOrNoBlockSizeExplainsAndPlacesNothing)
{
    cmStep* s = tasks_step(10, 2, 4);
    // A can run one full block. B's node with 3 tasks is too small for a block of 4 but can hold
    // the remainder of 2, so one of the two full blocks has no place.
    Attempt at({offer("A", {{1, 4, 1}}), offer("B", {{1, 3, 2}})});
    EXPECT_FALSE(MetaScheduler::schedule_step(s, at.offers, at.result, at.sched));
    EXPECT_TRUE(at.split().empty());
    EXPECT_EQ("\nCluster A: can run 1 full blocks with 4 tasks per block"
              "\nCluster B: can run 0 full blocks with 4 tasks per block, and the remainder block"
              "\nblocks_requested = 2, blocks_available = 1, remainder = 2, remainder_available = TRUE\n",
              at.reasons());
    s->rel_ref("test");

    // A factor of 0 or below forms no blocks: refused, with the reason.
    for (int factor : {0, -4}) {
        cmStep* z = tasks_step(10, 2, factor);
        // Three nodes of 4 tasks could hold all ten tasks, so the factor alone is the reason for
        // the refusal.
        Attempt bad({offer("A", {{3, 4, 1}})});
        EXPECT_FALSE(MetaScheduler::schedule_step(z, bad.offers, bad.result, bad.sched));
        EXPECT_TRUE(bad.split().empty());
        EXPECT_NE(std::string::npos, bad.reasons().find("blocking_factor = " + std::to_string(factor))) << factor;
        std::vector<MetaResourceAllocation*> out;
        int first = 0;
        // The assignment is also called directly, as it has to refuse such a factor itself. The
        // only cluster entry is null, so it must return before using it.
        MetaResourceAllocation* sorted[] = {nullptr};
        EXPECT_FALSE(MetaScheduler::assign_schedule_by_blocking(10, factor, sorted, &first, 0, out));
        z->rel_ref("test");
    }
}

TEST(MetaSchedulerByPacking, FillsTheLargestNodesFirstAndExplainsEachCluster)
{
    cmStep* s = tasks_step(10, 1, 0);
    Attempt at({offer("A", {{1, 3, 3}, {2, 4, 4}}), offer("B", {{1, 2, 2}})});
    EXPECT_TRUE(MetaScheduler::schedule_step(s, at.offers, at.result, at.sched));
    // The two nodes of 4 tasks are filled first, though listed second, and take 8. The last 2
    // tasks go to the node that could hold 3.
    EXPECT_EQ(std::vector<std::string>({"A: 2x4/4 1x2/3"}), at.split());
    // A reason is recorded even on success. A's 3 + 2*4 = 11 tasks cover the ten, so B is not
    // reported.
    EXPECT_EQ("Cluster A: can run 11 tasks\n", at.reasons());
    s->rel_ref("test");

    cmStep* big = tasks_step(20, 1, 0);
    Attempt no({offer("A", {{1, 3, 3}, {2, 4, 4}}), offer("B", {{1, 2, 2}})});
    EXPECT_FALSE(MetaScheduler::schedule_step(big, no.offers, no.result, no.sched));
    EXPECT_TRUE(no.split().empty());
    // With twenty tasks wanted both clusters are listed, and the totals add up to 11 + 2 = 13.
    EXPECT_EQ("Cluster A: can run 11 tasks\nCluster B: can run 2 tasks\ntasks_requested = 20, tasks_available = 13\n",
              no.reasons());
    big->rel_ref("test");
}
