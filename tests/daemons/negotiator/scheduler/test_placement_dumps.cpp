// The readable pictures of a placement: one machine allocation, the
// accumulator of a step (which shows the allocations), and the nodes of a
// step, line for line on a small fixture of two machines and two nodes.
#include <gtest/gtest.h>

#include <string>

#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/task.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/node_machine_usage.h"
#include "scheduler/accumulator.h"
#include "scheduler/machine_allocation.h"

namespace {

// Builds a node with a single Task object standing for several tasks: node_of("b", 3, 2) shows up
// in the dumps as tasks 1, initiators 3.
Node* node_of(const char* name, int tasks, int maxInstances)
{
    Task* t = new Task();
    t->numTasks = tasks;
    Node* n = new Node();
    n->name = name;
    n->minInstances = 1;
    n->maxInstances = maxInstances;
    n->addTask(t);
    return n;
}

// Each test gets two machines and a step whose nodes a and b bring 2 and 3 initiators, hence the
// total of 5 in the accumulator test.
class PlacementDumps : public ::testing::Test {
protected:
    void SetUp() override
    {
        m1 = new cmMachine("m1");
        m2 = new cmMachine("m2");
        step = new cmStep("s.1.0");
        step->addNode(node_of("a", 2, 1));
        step->addNode(node_of("b", 3, 2));
        // The casts give the braced list one element type, which a range-for over pointers to
        // different classes needs. The references taken here are those TearDown gives back.
        for (Context* c : {static_cast<Context*>(m1), static_cast<Context*>(m2), static_cast<Context*>(step)})
            c->get_ref("test");
    }
    void TearDown() override
    {
        // The step goes before the machines because its nodes may still have them attached, as in
        // the last test.
        step->rel_ref("test");
        m1->rel_ref("test");
        m2->rel_ref("test");
    }
    // The caller owns the one reference taken here and must release it. The machine is only
    // pointed to, so it has to outlive the allocation.
    Machine_Allocation* allocation(cmMachine* m, int tasks)
    {
        Machine_Allocation* a = new Machine_Allocation();
        a->get_ref("test");
        a->machine = m;
        a->num_tasks = tasks;
        return a;
    }
    cmMachine* m1 = nullptr;
    cmMachine* m2 = nullptr;
    cmStep* step = nullptr;
};

TEST_F(PlacementDumps, AllocationReplacesTheTextWithItsLines)
{
    Machine_Allocation* a = allocation(m1, 3);
    string out("earlier text");
    EXPECT_EQ(&a->format(out, nullptr, string("  ")), &out);
    // The prefix opens both lines; the adapter line adds its own tab after it.
    EXPECT_STREQ(out.chars(), "  >>> m1\truns 3 num_tasks(Note: for by_node step, this means num_nodeInstance.)\n"
                              "  \t Adapter Allocations number = 0\n");

    KwAdapter en0;
    en0.name = "en0";
    a->getAdapterAllocation(en0);
    // The string still holds the first picture, so the exact match below also shows that nothing
    // of it remains.
    a->format(out, nullptr, string(""));
    EXPECT_STREQ(out.chars(), ">>> m1\truns 3 num_tasks(Note: for by_node step, this means num_nodeInstance.)\n"
                              "\t Adapter Allocations number = 1\n"
                              "\t\ten0: satisfied 0\n");
    // Releases the allocation while en0, which it refers to, is still in scope.
    a->rel_ref("test");
}

TEST_F(PlacementDumps, AccumulatorShowsItsNonEmptyListsUpToTheTaskTotal)
{
    // Nothing placed: the header, the task count and one empty line.
    {
        // The inner block ends this accumulator before the filled one is made.
        Accumulator acc(5);
        acc.setTaskCount(4);
        step->totalTasks = 5;
        string out("x");
        acc.format(out, step, string("-"));
        // The prefix stands before the header and the task count, but not on the closing empty
        // line.
        EXPECT_STREQ(out.chars(), "->>>>>>>>>> Acc for cm_step \"s.1.0\" <<<<<<<<<<\n-\ttask_count     = 4\n\n");
    }

    // A task total of 0 becomes the nodes' 2 + 3 initiators, and positions
    // 0 to 4 are looked at; position 3 has no node of its own.
    step->totalTasks = 0;
    // Six positions for a total of five, so that position 5 exists and can hold an entry the dump
    // must leave out.
    Accumulator acc(6);
    acc.setTaskCount(2);
    Machine_Allocation* a = allocation(m1, 2);
    Machine_Allocation* b = allocation(m2, 1);
    Machine_Allocation* late = allocation(m2, 1);
    acc.run_list[0].insert_last(a);
    acc.run_list[0].insert_last(b);
    acc.run_list[3].insert_last(b);
    acc.non_pref_list[1].insert_last(a);
    acc.run_list[5].insert_last(late);   // beyond the total: not shown
    // Inserting is paired with one reference per membership: a and b are each in two lists and get
    // two, late gets one. The accumulator gives these back when it is destroyed.
    for (Machine_Allocation* x : {a, b, b, a, late}) x->get_ref("list");
    string out;
    acc.format(out, step, string(""));
    // Formatting changes the step: the total it worked out, 2 + 3, is stored in place of the 0.
    EXPECT_EQ(step->totalTasks, 5);
    // Inside the accumulator's picture an allocation is formatted with three tabs as its prefix,
    // and its adapter line has a fourth.
    const std::string m1Line = "\t\t\t>>> m1\truns 2 num_tasks(Note: for by_node step, this means num_nodeInstance.)\n"
                               "\t\t\t\t Adapter Allocations number = 0\n";
    const std::string m2Line = "\t\t\t>>> m2\truns 1 num_tasks(Note: for by_node step, this means num_nodeInstance.)\n"
                               "\t\t\t\t Adapter Allocations number = 0\n";
    // Run lists come first, then the empty line, then the non-preferred lists; empty lists are
    // left out. The position picks the node line: 0 shows a, 1 shows b, and 3 goes straight from
    // its size to its allocations.
    EXPECT_EQ(std::string(out.chars()),
              ">>>>>>>>>> Acc for cm_step \"s.1.0\" <<<<<<<<<<\n"
              "\ttask_count     = 2\n"
              "\t>>>>> runlist[0] <<<<<\n"
              "\t\tsize = 2\n"
              "\t\tNode a: min 1 max 1 tasks 1 initiators 2\n" +
                  m1Line + m2Line +
                  "\t>>>>> runlist[3] <<<<<\n"
                  "\t\tsize = 1\n" +
                  m2Line + "\n" +
                  "\t>>>>> non_pref_list[1] <<<<<\n"
                  "\t\tsize = 1\n"
                  "\t\tNode b: min 1 max 2 tasks 1 initiators 3\n" +
                  m1Line);
    // Only the test's own references go here. The list references last until acc leaves scope,
    // which is before TearDown releases the machines.
    for (Machine_Allocation* x : {a, b, late}) x->rel_ref("test");
}

TEST_F(PlacementDumps, StepAppendsOneBlockPerNode)
{
    // A step without nodes adds nothing and leaves the text as it was, unlike an allocation's
    // format, which replaces it.
    cmStep* bare = new cmStep("s.2.0");
    bare->get_ref("test");
    string out("kept");
    EXPECT_EQ(&bare->format(out, string("  ")), &out);
    EXPECT_STREQ(out.chars(), "kept");
    bare->rel_ref("test");

    Node* first = step->firstNode();
    first->addMachine(*m1)->count = 1;
    first->addMachine(*m2)->count = 2;
    // A null cursor starts the walk at the front, so next returns the node's only task.
    UiList<Task>::cursor_t tc = nullptr;
    Task* task = first->tasks.next(tc);
    task->addResourceReq("ConsumableCpus", 1);
    task->addResourceReq("ConsumableMemory", 512);
    // Emptied by hand because the step's format appends.
    out = "";
    step->format(out, string(">"));
    // The first > of each line is the prefix. For node a, taskCount counts its one Task object,
    // initiatorCount that task's numTasks of 2, and resourceReqCount the two requirements just
    // added. The count= lines follow the order in which the machines were added; node b has no
    // machines and so no such lines.
    EXPECT_STREQ(out.chars(), ">>>>>>>>>>> Node(0) <<<<<<<<<<\n"
                              ">\tmaxInstances   = 1\n"
                              ">\tinitiatorCount = 2\n"
                              ">\tmachineCount = 2\n"
                              ">\ttaskCount = 1\n"
                              ">\tresourceReqCount = 2\n"
                              ">\tcount=1 address= netmask= cpus=\n"
                              ">\tcount=2 address= netmask= cpus=\n"
                              ">>>>>>>>>>> Node(1) <<<<<<<<<<\n"
                              ">\tmaxInstances   = 2\n"
                              ">\tinitiatorCount = 3\n"
                              ">\tmachineCount = 0\n"
                              ">\ttaskCount = 1\n"
                              ">\tresourceReqCount = 0\n");
}

}  // namespace
