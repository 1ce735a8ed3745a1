// Placement by task geometry, the parts that need no machine walk: the
// geometry order of the groups, the candidates kept for rows below the top
// row and how the rows are filled from them, and the top-up from the
// machines that are not preferred.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/slot.h"
#include "scheduler/accumulator.h"
#include "scheduler/hard.h"
#include "scheduler/machine_allocation.h"
#include "server_path_fixture.h"

namespace {

class HardTaskGeometry : public ServerPathFixture {
protected:
    HardTaskGeometry() : ServerPathFixture("vorax-task-geometry") {}
    void TearDown() override
    {
        for (cmStep* s : steps)
            s->rel_ref("test");
        for (cmMachine* m : machines)
            m->rel_ref("test");
        ServerPathFixture::TearDown();
    }
    // A step of one node per group, with the groups' task counts.
    cmStep* step(const std::vector<int>& groups, const char* prefs = "")
    {
        cmStep* s = new cmStep("tg.0");
        s->get_ref("test");
        for (int tasks : groups)
            add_node(s, tasks);
        s->firstNode()->preferences = prefs;
        s->taskGeometryCount = static_cast<int>(groups.size());
        s->order_task_geometry_nodes();
        steps.push_back(s);
        return s;
    }
    cmMachine* machine(int number)
    {
        std::string name = "tg.m" + std::to_string(number);
        cmMachine* m = machine_with_classes(name.c_str(), {"c1"}, 8);
        m->machine_number = number;
        machines.push_back(m);
        return m;
    }
    // A new allocation for the machine, with one reference for the caller.
    static Machine_Allocation* allocation(cmMachine* m)
    {
        Machine_Allocation* a = new Machine_Allocation();
        a->machine = m;
        a->get_ref("test");
        return a;
    }
    static std::vector<std::string> run_lists(Accumulator& acc)
    {
        std::vector<std::string> out;
        for (auto& l : acc.run_list) {
            std::string names;
            UiList<Machine_Allocation>::cursor_t cur = nullptr;
            for (Machine_Allocation* a = l.next(cur); a != nullptr; a = l.next(cur))
                names += std::string(names.empty() ? "" : ",") + a->machine->name.chars();
            out.push_back(names);
        }
        return out;
    }
    static std::vector<int> candidates(Slot* head)
    {
        std::vector<int> v;
        for (Slot* s = head; s != nullptr; s = s->next)
            v.push_back(s->machine_number);
        return v;
    }

    Hard hard;
    std::vector<cmStep*> steps;
    std::vector<cmMachine*> machines;
};

TEST_F(HardTaskGeometry, GroupsWithMoreTasksComeFirstEqualOnesInNodeOrder)
{
    struct Row {
        std::vector<int> groups;
        std::vector<int> order;
    } rows[] = {
        {{2, 4, 2}, {1, 0, 2}},
        {{2, 2, 4}, {2, 0, 1}},
        {{3, 3, 3}, {0, 1, 2}},
        {{1, 2, 3, 4}, {3, 2, 1, 0}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(step(r.groups)->tg_node_order, r.order) << ::testing::PrintToString(r.groups);
}

TEST_F(HardTaskGeometry, CandidatesFillTheRowsBelowOnceTheTopRowIsTaken)
{
    // Rows: node 2 (four tasks), node 0, node 1.
    cmStep* s = step({2, 2, 4});
    Accumulator acc(3);
    acc.worker = 3;
    cmMachine* small1 = machine(1);
    cmMachine* small2 = machine(2);
    cmMachine* big = machine(3);

    // The first candidate of row 1 stops there; the second is kept behind
    // it and goes on to row 2, where it is the first.
    Machine_Allocation* a1 = allocation(small1);
    EXPECT_EQ(hard.process_secondary_nodes(s, &acc, a1, 1, 1), 0);
    a1->rel_ref("test");
    EXPECT_EQ(candidates(acc.slots[0]), (std::vector<int>{1}));
    EXPECT_EQ(candidates(acc.slots[1]), (std::vector<int>{}));
    Machine_Allocation* a2 = allocation(small2);
    EXPECT_EQ(hard.process_secondary_nodes(s, &acc, a2, 1, 1), 0);
    a2->rel_ref("test");
    EXPECT_EQ(candidates(acc.slots[0]), (std::vector<int>{1, 2}));
    EXPECT_EQ(candidates(acc.slots[1]), (std::vector<int>{2}));

    // The top row gets its machine: the rows below come from their
    // candidates in the same turn, each machine used once.
    acc.run_list[2].insert_last(allocation(big));
    acc.top_row = 1;
    acc.worker = 2;
    int nodesToGo = 2;
    EXPECT_EQ(hard.move_top_row_down(s, &acc, nodesToGo), 1);
    EXPECT_EQ(run_lists(acc), (std::vector<std::string>{"tg.m1", "tg.m2", "tg.m3"}));
    EXPECT_EQ(nodesToGo, 0);
    EXPECT_EQ(acc.top_row, 3);
    EXPECT_EQ(acc.taskCount(), 4);
    EXPECT_EQ(candidates(acc.slots[0]), (std::vector<int>{}));
}

TEST_F(HardTaskGeometry, MovingDownStopsAtARowWithoutACandidate)
{
    cmStep* s = step({2, 2, 4});
    Accumulator acc(3);
    Machine_Allocation* a = allocation(machine(1));
    hard.process_secondary_nodes(s, &acc, a, 1, 2);   // only for the last row
    a->rel_ref("test");
    acc.top_row = 1;
    int nodesToGo = 2;
    EXPECT_EQ(hard.move_top_row_down(s, &acc, nodesToGo), 0);
    EXPECT_EQ(run_lists(acc), (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(acc.top_row, 1);
    EXPECT_EQ(nodesToGo, 2);
}

TEST_F(HardTaskGeometry, ParkedMachinesFillTheRowsTheyWereKeptForOrLater)
{
    struct Row {
        const char* what;
        std::vector<std::pair<int, int>> parked;   // machine number, row kept for
        int result;
        std::vector<std::string> runs;
    } rows[] = {
        {"each row takes the first machine kept for it or an earlier row",
         {{1, 0}, {2, 2}, {3, 1}}, 0, {"tg.m3", "tg.m1", "tg.m2"}},
        {"a machine kept for a lower row cannot fill the rows above it", {{2, 2}}, -1, {"", "", "tg.m2"}},
        {"too few machines", {{1, 0}}, -1, {"", "tg.m1", ""}},
    };
    for (const Row& r : rows) {
        // Rows: node 1 (four tasks), node 0, node 2.
        cmStep* s = step({2, 4, 2}, "(Machine == \"none\")");
        Accumulator acc(3);
        acc.worker = 3;
        for (const auto& p : r.parked) {
            cmMachine* m = machine(p.first);
            acc.non_pref_list[0].insert_last(allocation(m));
            acc.non_pref_seq[m->machine_number] = p.second;
        }
        EXPECT_EQ(hard.preference_nodes_for_tg(s, &acc), r.result) << r.what;
        EXPECT_EQ(run_lists(acc), r.runs) << r.what;
    }
}

}  // namespace
