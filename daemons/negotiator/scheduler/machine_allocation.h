// What one placement attempt gives a step on one machine: the machine, the
// tasks (or node instances) it runs there, the CPU and adapter usages the
// affinity and adapter checks chose, and one adapter allocation per adapter
// of the machine the step uses. Reference counted: the same allocation may
// stand in several placement lists and dies with its last holder.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_MACHINE_ALLOCATION_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_MACHINE_ALLOCATION_H

#include <functional>
#include <vector>

#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/hashtable.h"
#include "records/machine/kw_adapter.h"

class cmMachine;
class CpuUsage;
class Node;
class KwAdapterUsage;

class Machine_Allocation final {
public:
    typedef Hashtable<KwAdapter*, KwAdapter_Allocation*, hashfunction<KwAdapter*>, std::equal_to<KwAdapter*> >
        AdapterTable;

    Machine_Allocation();
    // Releases the usages and deletes the adapter allocations.
    ~Machine_Allocation();
    Machine_Allocation(const Machine_Allocation&) = delete;
    // Takes the machine, the task figures and the usages of the other
    // record (sharing the usage objects, each side with its own
    // references); the adapter allocations and the reference count stay.
    // Assigning a record to itself changes nothing.
    Machine_Allocation& operator=(const Machine_Allocation& other);

    virtual int get_ref(const char* label);
    // The last release deletes the record; a count below zero aborts.
    virtual int rel_ref(const char* label);
    virtual int display_ref();

    // Trims both usage vectors to num_tasks entries, releasing what goes.
    void scrubUsages();
    // Deletes every adapter allocation and empties the table.
    void clearAdpAllocations();
    // Puts the two ranges of usages in front of those held (each with a
    // reference) and records the affinity check's two results.
    void addUsages(std::vector<CpuUsage*>::const_iterator cpuFirst, std::vector<CpuUsage*>::const_iterator cpuLast,
                   std::vector<KwAdapterUsage*>::const_iterator adpFirst,
                   std::vector<KwAdapterUsage*>::const_iterator adpLast, int rsetInstances, int prefLevel);
    // The allocation for the adapter, created on first use.
    KwAdapter_Allocation* getAdapterAllocation(KwAdapter& adapter);
    // Replaces out with a readable picture of the allocation: the machine
    // and its tasks, then the number and the texts of the adapter
    // allocations, each line led by indent. The node is not read.
    string& format(string& out, Node* n, const string& indent);
    // Exchanges the adapter table with another; every allocation then
    // refers to the table that holds it.
    void swapAdpAllocations(AdapterTable& other);

    cmMachine* machine;          // not owned
    int num_tasks;
    int pref_level;
    AdapterTable adapter_allocations;
    std::vector<CpuUsage*> cpu_usages;
    std::vector<KwAdapterUsage*> adapter_usages;
    int rset_instances;

private:
    Semaphore ref_lock;
    int ref_count;
};

#endif
