// The result of one attempt to place one step: per node position the
// allocations chosen to run the node, those kept aside because their
// machines meet the requirements but not the preferences, and the slots
// offered to secondary nodes; the counters and machine bit maps the
// placement updates; the fabric of the attempt; the accumulator of the
// next coscheduled step (owned: the chain dies with its first link); this
// cluster's share of a scale-across step. Owned by one holder at a time
// and deleted, never reference counted.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_ACCUMULATOR_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_ACCUMULATOR_H

#include <functional>
#include <vector>

#include "foundation/containers/simple_vector.h"
#include "foundation/containers/ui_list.h"
#include "foundation/wire/bit_array.h"
#include "foundation/wire/vector.h"

class Machine_Allocation;
class MetaResourceAllocation;
class Slot;
class cmStep;
class string;

class cmQxPartition;

class Accumulator {
public:
    explicit Accumulator(int maxNodes);
    // Releases the lists' references, frees the slots and bit maps, gives
    // the share back and deletes the rest of the chain.
    ~Accumulator();
    Accumulator(const Accumulator&) = delete;
    Accumulator& operator=(const Accumulator&) = delete;

    void incrementTaskCount(int n) { task_count += n; }
    int taskCount() const { return task_count; }
    void setTaskCount(int n) { task_count = n; }
    // Gives back the share held and keeps a reference on the new one.
    void setMetaResourceAllocation(MetaResourceAllocation* m);
    // The machine-line partition of the placement: a reference taken on the
    // new one, the previous one's released.
    void setPartition(cmQxPartition* p);
    // Replaces out with a readable picture of the accumulator for the step:
    // the task count, then per position up to the step's task total (made
    // the sum of its nodes' initiators when it is 0) the run list, the node of
    // that position and the allocations, then the same for the
    // non-preferred lists. Every line is led by indent.
    string& format(string& out, cmStep* s, const string& indent);
    // Calls f on every allocation: position by position, the run list
    // before the non-preferred list. 0.
    int traverseMachineAllocations(const std::function<void(Machine_Allocation&)>& f);

    std::vector<UiList<Machine_Allocation>> run_list;
    std::vector<UiList<Machine_Allocation>> non_pref_list;
    std::vector<Slot*> slots;
    std::vector<int> num_slot;
    Vector<int> non_pref_seq;
    int master;
    int worker;
    int top_row;
    unsigned long long fabric;
    SimpleVector<BitVector*> checkHistory;   // owned
    SimpleVector<BitVector*> reusable;       // owned
    BitVector* unusable;                     // owned
    int task_count;
    int max_nodes;
    Accumulator* next_accumulator;           // owned
    MetaResourceAllocation* meta_allocation;
    cmQxPartition* partition = nullptr;      // referenced
};

#endif
