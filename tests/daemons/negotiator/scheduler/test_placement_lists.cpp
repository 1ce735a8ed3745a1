// The placement's own records: the sorted slot, machine-task and step-task
// lists, and the accumulator of one placement attempt with what it holds.
#include <gtest/gtest.h>

#include <vector>

#include "scheduler/accumulator.h"
#include "scheduler/machine_allocation.h"
#include "scaleacross/meta_resource_allocation.h"
#include "model/slot.h"

namespace {

cmMachine* fake_machine(int n) { return reinterpret_cast<cmMachine*>(static_cast<intptr_t>(0x1000 + n)); }

// A slot list with the keys given, each slot holding a reference on its
// own allocation; the allocations are returned with one reference of the
// test.
Slot* slots_with_keys(const std::vector<int>& keys, std::vector<Machine_Allocation*>& allocs)
{
    Slot* head = nullptr;
    for (size_t i = 0; i < keys.size(); i++) {
        Machine_Allocation* a = new Machine_Allocation();
        a->get_ref("test");
        a->get_ref("slot");
        allocs.push_back(a);
        (new Slot(static_cast<int>(i), fake_machine(static_cast<int>(i)), keys[i], 0, a))->order_insert(&head);
    }
    return head;
}

std::vector<int> numbers(Slot* head)
{
    std::vector<int> v;
    for (Slot* s = head; s != nullptr; s = s->next) v.push_back(s->machine_number);
    return v;
}

void release(std::vector<Machine_Allocation*>& allocs)
{
    for (Machine_Allocation* a : allocs) a->rel_ref("test");
}

TEST(PlacementLists, SlotsKeepEqualKeysInInsertionOrder)
{
    std::vector<Machine_Allocation*> allocs;
    Slot* head = slots_with_keys({0, 0, 0, -1}, allocs);
    EXPECT_EQ(numbers(head), (std::vector<int>{3, 0, 1, 2}));

    // The head machine, a middle one, an absent one.
    head->find_delete(&head, fake_machine(3));
    EXPECT_EQ(numbers(head), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(allocs[3]->display_ref(), 1);   // the freed slot gave its reference back
    head->find_delete(&head, fake_machine(1));
    EXPECT_EQ(numbers(head), (std::vector<int>{0, 2}));
    head->find_delete(&head, fake_machine(9));
    EXPECT_EQ(numbers(head), (std::vector<int>{0, 2}));
    head->delete_list();
    for (Machine_Allocation* a : allocs) EXPECT_EQ(a->display_ref(), 1);
    release(allocs);
}

TEST(PlacementLists, WithinBoundKeepsTheFirstSlots)
{
    struct Case {
        int slots, n, freed;
    } cases[] = {{5, 3, 2}, {5, 0, 4}, {5, -2, 4}, {5, 7, 0}, {1, 3, 0}, {1, 0, 0}};
    for (const Case& c : cases) {
        std::vector<Machine_Allocation*> allocs;
        Slot* head = slots_with_keys(std::vector<int>(c.slots, 0), allocs);
        EXPECT_EQ(head->within_bound(&head, c.n), c.freed) << c.slots << " " << c.n;
        EXPECT_EQ(static_cast<int>(numbers(head).size()), c.slots - c.freed);
        head->delete_list();
        release(allocs);
    }
}

TEST(PlacementLists, MachineTasksByFreeSlotsAndStepTasksByKey)
{
    Machine_Tasks* head = nullptr;
    std::vector<Machine_Tasks*> nodes;
    std::vector<Machine_Allocation*> allocs;
    for (int free : {4, 8, 4, 2}) {
        Machine_Allocation* a = new Machine_Allocation();
        a->get_ref("test");
        a->get_ref("node");
        allocs.push_back(a);
        nodes.push_back(new Machine_Tasks(free, a));
        nodes.back()->order_insert(&head);
    }
    std::vector<Machine_Tasks*> order;
    for (Machine_Tasks* t = head; t != nullptr; t = t->next) order.push_back(t);
    EXPECT_EQ(order, (std::vector<Machine_Tasks*>{nodes[1], nodes[0], nodes[2], nodes[3]}));
    // One node handed its allocation on; the others are released.
    nodes[1]->allocation = nullptr;
    head->delete_list();
    EXPECT_EQ(allocs[1]->display_ref(), 2);
    for (int i : {0, 2, 3}) EXPECT_EQ(allocs[i]->display_ref(), 1);
    allocs[1]->rel_ref("node");
    release(allocs);

    Step_Task* tasks = nullptr;
    std::vector<Step_Task*> made;
    for (int k : {3, 1, 3, 2}) {
        made.push_back(new Step_Task(k));
        made.back()->order_insert(&tasks);
    }
    std::vector<Step_Task*> got;
    for (Step_Task* t = tasks; t != nullptr; t = t->next) got.push_back(t);
    EXPECT_EQ(got, (std::vector<Step_Task*>{made[1], made[3], made[0], made[2]}));
    tasks->delete_list();
}

TEST(PlacementLists, AccumulatorCountsTraversalAndRelease)
{
    {
        Accumulator empty(0);
        int visited = 0;
        EXPECT_EQ(empty.traverseMachineAllocations([&](Machine_Allocation&) { visited++; }), 0);
        EXPECT_EQ(visited, 0);
    }
    Accumulator* acc = new Accumulator(2);
    EXPECT_EQ(acc->taskCount(), 0);
    acc->incrementTaskCount(3);
    acc->incrementTaskCount(3);
    EXPECT_EQ(acc->taskCount(), 6);
    acc->setTaskCount(2);
    EXPECT_EQ(acc->taskCount(), 2);

    // One allocation in the run list of position 0 and the non-preferred
    // list of position 1, one reference per membership; another in the run
    // list of position 1.
    Machine_Allocation* a = new Machine_Allocation();
    Machine_Allocation* b = new Machine_Allocation();
    for (Machine_Allocation* x : {a, b}) x->get_ref("test");
    a->get_ref("run 0");
    acc->run_list[0].insert_last(a);
    a->get_ref("non-preferred 1");
    acc->non_pref_list[1].insert_last(a);
    b->get_ref("run 1");
    acc->run_list[1].insert_last(b);
    std::vector<Machine_Allocation*> seen;
    acc->traverseMachineAllocations([&](Machine_Allocation& x) { seen.push_back(&x); });
    EXPECT_EQ(seen, (std::vector<Machine_Allocation*>{a, b, a}));

    // The share: setting the same one again keeps its count; the chain and
    // the bit maps go with the first accumulator.
    MetaResourceAllocation* share = new MetaResourceAllocation();
    share->get_ref("test");
    acc->setMetaResourceAllocation(share);
    acc->setMetaResourceAllocation(share);
    EXPECT_EQ(share->display_ref(), 2);
    acc->checkHistory[0] = new BitVector(64);
    acc->unusable = new BitVector(32);
    acc->next_accumulator = new Accumulator(1);
    acc->next_accumulator->next_accumulator = new Accumulator(1);
    Machine_Allocation* c = new Machine_Allocation();
    c->get_ref("test");
    c->get_ref("chained run");
    acc->next_accumulator->next_accumulator->run_list[0].insert_last(c);
    // A slot of position 0 holds its own reference too.
    b->get_ref("slot");
    acc->slots[0] = new Slot(1, nullptr, 0, 0, b);
    acc->num_slot[0] = 1;

    delete acc;
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(b->display_ref(), 1);
    EXPECT_EQ(c->display_ref(), 1);
    EXPECT_EQ(share->display_ref(), 1);
    for (Machine_Allocation* x : {a, b, c}) x->rel_ref("test");
    share->rel_ref("test");
}

}  // namespace
