#include "scheduler/accumulator.h"

#include "scheduler/machine_allocation.h"
#include "model/meta_objects.h"
#include "model/slot.h"
#include "foundation/log/kw_debug.h"

Accumulator::Accumulator(int maxNodes)
    : run_list(maxNodes > 0 ? maxNodes : 0), non_pref_list(maxNodes > 0 ? maxNodes : 0),
      slots(maxNodes > 0 ? maxNodes : 0, nullptr), num_slot(maxNodes > 0 ? maxNodes : 0, 0), non_pref_seq(0, 5),
      master(0), worker(0), top_row(0), fabric(0), checkHistory(0, 5), reusable(0, 5), unusable(nullptr),
      task_count(0), max_nodes(maxNodes > 0 ? maxNodes : 0), next_accumulator(nullptr), meta_allocation(nullptr)
{
    dprintfx(D_FULLDEBUG, 0, "max_nodes from totalTasks requested %d \n", maxNodes);
    for (int i = 0; i < max_nodes; i++) {
        checkHistory.insert(nullptr);
        reusable.insert(nullptr);
    }
}

Accumulator::~Accumulator()
{
    static const char* const fn = "Accumulator::~Accumulator()";
    setMetaResourceAllocation(nullptr);
    for (int i = 0; i < max_nodes; i++) {
        for (UiList<Machine_Allocation>* l : {&run_list[i], &non_pref_list[i]}) {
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
    delete next_accumulator;
}

void Accumulator::setMetaResourceAllocation(MetaResourceAllocation* m)
{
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
            for (Machine_Allocation* a = l->next(cur); a != nullptr; a = l->next(cur))
                f(*a);
        }
    }
    return 0;
}
