/*
 * Holds what one placement attempt has chosen and gives it all back on destruction. The
 * per-position tables share one size, max_nodes, fixed at construction, so a single index
 * addresses the lists, slots and bit maps of a position. Allocations, the partition and the
 * cluster share are reference counted, while slots, bit maps and the next accumulator are deleted
 * outright. The two setters swap references, and the destructor calls them with null to drop the
 * last ones.
 */
#include "scheduler/accumulator.h"

#include "scheduler/machine_allocation.h"
#include "scaleacross/meta_resource_allocation.h"
#include "model/slot.h"
#include "model/cm_step.h"
#include "model/record_text.h"
#include "records/job/node.h"
#include "foundation/log/kw_debug.h"
#include "hexaspan/cm_qx_partition.h"

// A negative size counts as zero: with maxNodes -3 the tables are empty, max_nodes is 0 and the
// loops over positions do nothing. The log line still shows the -3.
Accumulator::Accumulator(int maxNodes)
    : run_list(maxNodes > 0 ? maxNodes : 0), non_pref_list(maxNodes > 0 ? maxNodes : 0),
      slots(maxNodes > 0 ? maxNodes : 0, nullptr), num_slot(maxNodes > 0 ? maxNodes : 0, 0), non_pref_seq(0, 5),
      master(0), worker(0), top_row(0), fabric(0), checkHistory(0, 5), reusable(0, 5), unusable(nullptr),
      task_count(0), max_nodes(maxNodes > 0 ? maxNodes : 0), next_accumulator(nullptr), meta_allocation(nullptr)
{
    dprintfx(D_FULLDEBUG, 0, "max_nodes from totalTasks requested %d \n", maxNodes);
    // Fills both bit map vectors with null up to max_nodes, so that later code can index any
    // position and the destructor can delete entries never set.
    for (int i = 0; i < max_nodes; i++) {
        checkHistory.insert(nullptr);
        reusable.insert(nullptr);
    }
}

Accumulator::~Accumulator()
{
    static const char* const fn = "Accumulator::~Accumulator()";
    setMetaResourceAllocation(nullptr);
    setPartition(nullptr);
    for (int i = 0; i < max_nodes; i++) {
        for (UiList<Machine_Allocation>* l : {&run_list[i], &non_pref_list[i]}) {
            // The entry is unlinked before its reference is released, so the list never points at
            // an allocation that the release may have destroyed.
            while (Machine_Allocation* a = l->delete_first())
                a->rel_ref(fn);
        }
        if (slots[i] != nullptr)
            slots[i]->delete_list();
        slots[i] = nullptr;
        delete checkHistory[i];
        checkHistory[i] = nullptr;
        delete reusable[i];
        reusable[i] = nullptr;
    }
    delete unusable;
    // Deletes the rest of the chain recursively, since each link's destructor deletes its own
    // successor.
    delete next_accumulator;
}

void Accumulator::setMetaResourceAllocation(MetaResourceAllocation* m)
{
    // Setting the same share again must stop here: the old reference is released before the new
    // one is taken, and that release could be the last.
    if (m == meta_allocation)
        return;
    if (meta_allocation != nullptr)
        meta_allocation->rel_ref(nullptr);
    meta_allocation = m;
    if (m != nullptr)
        m->get_ref(nullptr);
}

int Accumulator::traverseMachineAllocations(const std::function<void(Machine_Allocation&)>& f)
{
    for (int i = 0; i < max_nodes; i++) {
        for (UiList<Machine_Allocation>* l : {&run_list[i], &non_pref_list[i]}) {
            UiList<Machine_Allocation>::cursor_t cur = nullptr;
            // The cursor moves on only after f returns, so f must not unlink the allocation it is
            // given.
            for (Machine_Allocation* a = l->next(cur); a != nullptr; a = l->next(cur))
                f(*a);
        }
    }
    return 0;
}

string& Accumulator::format(string& out, cmStep* s, const string& indent)
{
    // The step's task total is its initiators, master tasks excluded.
    if (s->totalTasks == 0)
        s->totalTasks = s->initiatorCount();
    int total = s->totalTasks;
    // Copied to a vector because both list passes look nodes up by position.
    std::vector<Node*> nodes;
    UiList<Node>::cursor_t cur = nullptr;
    while (Node* n = s->nodes.next(cur))
        nodes.push_back(n);

    out = indent + ">>>>>>>>>> Acc for cm_step \"" + s->id() + "\" <<<<<<<<<<\n";
    out += indent + "\ttask_count     = " + string(task_count) + "\n";
    const string nodeIndent = indent + "\t\t";
    const string allocIndent = indent + "\t\t\t";
    auto lists = [&](std::vector<UiList<Machine_Allocation>>& list, const char* label) {
        // Both bounds matter: with a total of 3 and max_nodes of 8, only positions 0 to 2 are
        // printed; with a total of 10, printing stops at 7.
        for (int i = 0; i < total && i < max_nodes; i++) {
            UiList<Machine_Allocation>& l = list[i];
            if (l.count == 0)
                continue;
            out += indent + "\t>>>>> " + label + "[" + string(i) + "] <<<<<\n";
            out += indent + "\t\tsize = " + string(l.count) + "\n";
            // A position beyond the step's nodes still prints its allocations, just without a node
            // record.
            if (i < static_cast<int>(nodes.size())) {
                string text;
                append_record_text(out, nodeIndent, nodes[i]->format(text));
            }
            UiList<Machine_Allocation>::cursor_t c = nullptr;
            while (Machine_Allocation* a = l.next(c)) {
                string text;
                out += a->format(text, nullptr, allocIndent);
            }
        }
    };
    lists(run_list, "runlist");
    out += "\n";
    lists(non_pref_list, "non_pref_list");
    return out;
}

void Accumulator::setPartition(cmQxPartition* p)
{
    // Taking the new reference first keeps the partition alive when the same one is set again.
    if (p != nullptr)
        p->get_ref("void Accumulator::setPartition(cmQxPartition*)");
    if (partition != nullptr)
        partition->rel_ref("void Accumulator::setPartition(cmQxPartition*)");
    partition = p;
}
