/*
 * Works out how many tasks of a node a machine's consumable resources can carry, and whether a
 * given number of tasks fits. Both questions first reduce the node's tasks to one amount per
 * resource name, then divide the machine's free amount by it, so the scarcest resource decides. A
 * resource the machine does not have is passed over, not counted as zero.
 */
#include "cm/consumable_resolver.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "records/job/node.h"
#include "records/job/task.h"
#include "records/machine/kw_machine.h"
#include "records/machine/kw_resource.h"

std::vector<std::pair<std::string, long long> > ConsumableResolver::perTaskRequirements(Node* n)
{
    std::vector<std::pair<std::string, long long> > out;
    if (n == nullptr)
        return out;
    UiList<Task>::cursor_t tc = nullptr;
    while (Task* t = n->tasks.next(tc)) {
        // The shorter of the two arrays bounds the loop, so a name without a count is ignored.
        for (int i = 0; i < t->resourceNames.size() && i < t->resourceCounts.size(); i++) {
            long long amount = strtoll(t->resourceCounts[i].chars(), nullptr, 10);
            // Dropping amounts of zero or less also keeps the callers from dividing by zero.
            if (amount <= 0)
                continue;
            std::string name = t->resourceNames[i].chars();
            auto it = std::find_if(out.begin(), out.end(), [&](const std::pair<std::string, long long>& p) {
                return p.first == name;
            });
            // Tasks naming the same resource are merged by maximum, not by sum: 2 and 5 give 5.
            if (it == out.end())
                out.emplace_back(name, amount);
            else
                it->second = std::max(it->second, amount);
        }
    }
    return out;
}

namespace {

// Free amount of the resource in the mode: the configured total, or the
// total less the most in use now or in any space of the current range.
long long free_amount(KwResource* r, int mode)
{
    long long total = static_cast<long long>(r->total);
    if (mode == ConsumableResolver::RESOLVE_CONFIGURED)
        return total;
    unsigned long long used = r->get_max_used();
    if (r->used.size() > 0) {
        unsigned long long v = r->current().getVirtual();
        if (v > used)
            used = v;
    }
    long long u = static_cast<long long>(used);
    return u >= total ? 0 : total - u;
}

}  // namespace

int ConsumableResolver::resolveHowManyResources(Node* n, int mode, KwMachine* m)
{
    if (m == nullptr)
        return INT_MAX;
    long long tasks = INT_MAX;
    for (const auto& req : perTaskRequirements(n)) {
        KwResource* r = m->findResource(req.first.c_str());
        if (r == nullptr)
            continue;
        // Integer division rounds down: 10 free at 3 per task allow 3 tasks. INT_MAX stands when
        // no requirement limits the node.
        tasks = std::min(tasks, free_amount(r, mode) / req.second);
    }
    return static_cast<int>(tasks);
}

int ConsumableResolver::resolveResources(Node* n, int mode, KwMachine* m, int tasks)
{
    if (m == nullptr || tasks <= 0)
        return 0;
    for (const auto& req : perTaskRequirements(n)) {
        KwResource* r = m->findResource(req.first.c_str());
        if (r != nullptr && free_amount(r, mode) / req.second < tasks)
            return -1;
    }
    return 0;
}
