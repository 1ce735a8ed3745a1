// The short sorted lists a placement keeps while it places a step: slots
// offered to the secondary nodes of a step (ascending key), machines by the
// tasks they can take (descending free slots, placement by packing) and
// step tasks (ascending key). Each is a chain of plain nodes reached through
// a head pointer the caller owns; a node goes after every node with an
// equal key. A slot and a machine-task node hold one reference on their
// allocation, released when the node is freed while it still holds it.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_SLOT_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_SLOT_H

class cmMachine;
class Machine_Allocation;

class Slot {
public:
    Slot(int number, cmMachine* m, int k, int pref, Machine_Allocation* a)
        : machine_number(number), machine(m), key(k), prefer(pref), allocation(a), next(nullptr) {}
    // Releases the allocation's reference the slot holds.
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    void order_insert(Slot** head);
    // Unlinks and frees the first slot of the list that offers the machine.
    void find_delete(Slot** head, cmMachine* m);
    // Frees this slot and every slot after it.
    void delete_list();
    // Keeps the first n slots of the (non-empty) list, the first one when
    // n is below 1, and frees the rest; the number freed.
    int within_bound(Slot** head, int n);

    int machine_number;
    cmMachine* machine;          // not owned
    int key;
    int prefer;
    Machine_Allocation* allocation;
    Slot* next;
};

class Machine_Tasks {
public:
    Machine_Tasks(int freeSlots, Machine_Allocation* a) : free_slots(freeSlots), allocation(a), next(nullptr) {}
    Machine_Tasks(const Machine_Tasks&) = delete;
    Machine_Tasks& operator=(const Machine_Tasks&) = delete;

    void order_insert(Machine_Tasks** head);
    // Frees this node and every node after it, releasing the allocations
    // they still hold.
    void delete_list();

    int free_slots;
    Machine_Allocation* allocation;
    Machine_Tasks* next;
};

class Step_Task {
public:
    explicit Step_Task(int k) : key(k), next(nullptr) {}
    void order_insert(Step_Task** head);
    void delete_list();

    int key;
    Step_Task* next;
};

#endif
