/*
 * Keeps two kinds of holdings for a placement. CPU and adapter usages are shared objects, so each
 * entry in the vectors stands for one reference, taken when it is added or copied and released
 * when it leaves. Adapter allocations belong to the table alone, are deleted with it, and point
 * back to the table that holds them. The semaphore guards only the record's own reference count,
 * not its contents.
 */
#include "scheduler/machine_allocation.h"

#include <cstdlib>

#include "records/machine/node_machine_usage.h"
#include "model/cm_machine.h"
#include "model/record_text.h"

namespace {

template <class U>
void take_all(const std::vector<U*>& v)
{
    for (U* u : v)
        if (u != nullptr)
            u->get_ref(nullptr);
}

template <class U>
void release_all(const std::vector<U*>& v)
{
    for (U* u : v)
        if (u != nullptr)
            u->rel_ref(nullptr);
}

// Drops entries from the back, so those most recently put in front by addUsages stay longest. With
// five entries and keep = 2, three are released; a negative keep empties the vector.
template <class U>
void trim(std::vector<U*>& v, int keep)
{
    size_t n = keep < 0 ? 0 : static_cast<size_t>(keep);
    while (v.size() > n) {
        U* last = v.back();
        v.pop_back();
        if (last != nullptr)
            last->rel_ref(nullptr);
    }
}

}  // namespace

// The count starts at 0, so a holder must call get_ref before its rel_ref; a release without one
// reaches -1 and aborts.
Machine_Allocation::Machine_Allocation()
    : machine(nullptr), num_tasks(1), pref_level(0), adapter_allocations(19, 0.75f), rset_instances(0),
      ref_lock(1, 0), ref_count(0)
{
}

Machine_Allocation::~Machine_Allocation()
{
    release_all(cpu_usages);
    release_all(adapter_usages);
    clearAdpAllocations();
}

Machine_Allocation& Machine_Allocation::operator=(const Machine_Allocation& other)
{
    // Without this check a self-assignment would release its usages before taking them again, and
    // could destroy them in between. For two distinct records the other side's references keep
    // shared usages alive.
    if (&other == this)
        return *this;
    machine = other.machine;
    num_tasks = other.num_tasks;
    rset_instances = other.rset_instances;
    release_all(cpu_usages);
    release_all(adapter_usages);
    cpu_usages = other.cpu_usages;
    adapter_usages = other.adapter_usages;
    take_all(cpu_usages);
    take_all(adapter_usages);
    pref_level = other.pref_level;
    return *this;
}

int Machine_Allocation::get_ref(const char*)
{
    ref_lock.p();
    int n = ++ref_count;
    ref_lock.v();
    return n;
}

// The new count is kept in a local because the record may be gone afterwards. The lock is a
// member, so it is given back before the delete. The record must have been created with new.
int Machine_Allocation::rel_ref(const char*)
{
    ref_lock.p();
    int n = --ref_count;
    ref_lock.v();
    if (n < 0)
        abort();
    if (n == 0)
        delete this;
    return n;
}

int Machine_Allocation::display_ref() { return ref_count; }

void Machine_Allocation::scrubUsages()
{
    trim(cpu_usages, num_tasks);
    trim(adapter_usages, num_tasks);
}

void Machine_Allocation::clearAdpAllocations()
{
    for (auto it = adapter_allocations.begin(); it != adapter_allocations.end(); ++it)
        delete it.value();
    adapter_allocations.clear();
}

void Machine_Allocation::addUsages(std::vector<CpuUsage*>::const_iterator cpuFirst,
                                   std::vector<CpuUsage*>::const_iterator cpuLast,
                                   std::vector<KwAdapterUsage*>::const_iterator adpFirst,
                                   std::vector<KwAdapterUsage*>::const_iterator adpLast, int rsetInstances,
                                   int prefLevel)
{
    // The ranges are copied first because they may point into this record's own vectors, whose
    // iterators the inserts below would invalidate.
    std::vector<CpuUsage*> cpus(cpuFirst, cpuLast);
    std::vector<KwAdapterUsage*> adps(adpFirst, adpLast);
    take_all(cpus);
    take_all(adps);
    cpu_usages.insert(cpu_usages.begin(), cpus.begin(), cpus.end());
    adapter_usages.insert(adapter_usages.begin(), adps.begin(), adps.end());
    rset_instances = rsetInstances;
    pref_level = prefLevel;
}

// A new allocation is told which table it lives in and is then owned by that table; callers must
// not delete it.
KwAdapter_Allocation* Machine_Allocation::getAdapterAllocation(KwAdapter& adapter)
{
    auto it = adapter_allocations.find(&adapter);
    if (it != adapter_allocations.end())
        return it.value();
    KwAdapter_Allocation* a = KwAdapter_Allocation::createAdapterAllocation(&adapter, &adapter_allocations);
    adapter_allocations.insert(&adapter, a);
    return a;
}

void Machine_Allocation::swapAdpAllocations(AdapterTable& other)
{
    adapter_allocations.swap(other);
    // Swapping moves the entries but not their back pointers, so both sides are walked; otherwise
    // each allocation would still name the table it left.
    for (auto it = adapter_allocations.begin(); it != adapter_allocations.end(); ++it)
        it.value()->setTable(&adapter_allocations);
    for (auto it = other.begin(); it != other.end(); ++it)
        it.value()->setTable(&other);
}

string& Machine_Allocation::format(string& out, Node*, const string& indent)
{
    out = indent + ">>> " + (machine != nullptr ? machine->name.chars() : "NULL") + "\truns " + string(num_tasks) +
          " num_tasks(Note: for by_node step, this means num_nodeInstance.)\n";
    out += indent + "\t Adapter Allocations number = " + string(static_cast<int>(adapter_allocations.size())) + "\n";
    string inner = indent + "\t\t";
    for (auto it = adapter_allocations.begin(); it != adapter_allocations.end(); ++it) {
        string text;
        append_record_text(out, inner, it.value()->format(text));
    }
    return out;
}
