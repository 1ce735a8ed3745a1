/*
 * Keeps singly linked lists sorted as nodes go in and frees them by walking the chain. The
 * order_insert methods share one template and differ only in the test they pass to it. Insertion
 * and removal rewrite the caller's head pointer where needed, but delete_list leaves it alone, so
 * the caller must not use that head afterwards.
 */
#include "model/slot.h"

#include "scheduler/machine_allocation.h"

namespace {

// Links the node into the chain: before the head when before(head) holds,
// else after the last node n with !before(n).
template <class N, class Before>
void insert_ordered(N* node, N** head, Before before)
{
    if (*head == nullptr) {
        node->next = nullptr;
        *head = node;
        return;
    }
    // The tests are strict, so equal keys keep their order of arrival: a new 5 put into 3, 5 goes
    // behind the old 5.
    if (before(*head)) {
        node->next = *head;
        *head = node;
        return;
    }
    N* at = *head;
    while (at->next != nullptr && !before(at->next))
        at = at->next;
    node->next = at->next;
    at->next = node;
}

template <class N>
void free_chain(N* first)
{
    while (first != nullptr) {
        N* next = first->next;
        delete first;
        first = next;
    }
}

}  // namespace

Slot::~Slot()
{
    if (allocation != nullptr)
        allocation->rel_ref("Slot::~Slot()");
}

void Slot::order_insert(Slot** head)
{
    insert_ordered(this, head, [this](Slot* n) { return n->key > key; });
}

void Slot::find_delete(Slot** head, cmMachine* m)
{
    Slot* prev = nullptr;
    for (Slot* at = *head; at != nullptr; prev = at, at = at->next) {
        if (at->machine != m)
            continue;
        if (prev == nullptr)
            *head = at->next;
        else
            prev->next = at->next;
        delete at;
        return;
    }
}

void Slot::delete_list() { free_chain(this); }

int Slot::within_bound(Slot** head, int n)
{
    Slot* first = *head;
    if (first == nullptr || first->next == nullptr)
        return 0;
    // An n of 0 or less counts as 1, so the first slot stays and *head needs no change.
    int k = n < 1 ? 1 : n;
    Slot* last = first;
    for (int i = 1; i < k && last->next != nullptr; i++)
        last = last->next;
    Slot* cut = last->next;
    if (cut == nullptr)
        return 0;
    // Ends the kept part before the tail is freed, or its last slot would point at deleted memory.
    // With five slots and n = 2, three are freed.
    last->next = nullptr;
    int freed = 0;
    for (Slot* s = cut; s != nullptr; s = s->next)
        freed++;
    cut->delete_list();
    return freed;
}

void Machine_Tasks::order_insert(Machine_Tasks** head)
{
    insert_ordered(this, head, [this](Machine_Tasks* n) { return n->free_slots < free_slots; });
}

void Machine_Tasks::delete_list()
{
    for (Machine_Tasks* at = this; at != nullptr;) {
        Machine_Tasks* next = at->next;
        // Unlike Slot, this type has no destructor to release the reference; a node whose
        // allocation was set to null is just deleted.
        if (at->allocation != nullptr) {
            at->allocation->rel_ref("void Machine_Tasks::delete_list()");
            at->allocation = nullptr;
        }
        delete at;
        at = next;
    }
}

void Step_Task::order_insert(Step_Task** head)
{
    insert_ordered(this, head, [this](Step_Task* n) { return n->key > key; });
}

void Step_Task::delete_list() { free_chain(this); }
