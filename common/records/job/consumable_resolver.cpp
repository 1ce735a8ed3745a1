#include "records/job/consumable_resolver.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "records/job/node.h"
#include "records/job/task.h"
#include "records/machine/kw_machine.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"

std::vector<std::pair<std::string, long long> > ConsumableResolver::perTaskRequirements(Node* n)
{
    std::vector<std::pair<std::string, long long> > out;
    if (n == nullptr)
        return out;
    forEachTaskResource(n, [&](const string& resource, long long amount) {
        std::string name = resource.chars();
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const std::pair<std::string, long long>& p) { return p.first == name; });
        if (it == out.end())
            out.emplace_back(name, amount);
        else
            it->second = std::max(it->second, amount);
    });
    return out;
}

void ConsumableResolver::forEachTaskResource(Node* n, const std::function<void(const string&, long long)>& f)
{
    if (n == nullptr)
        return;
    UiList<Task>::cursor_t tc = nullptr;
    while (Task* t = n->tasks.next(tc)) {
        for (int i = 0; i < t->resourceNames.size() && i < t->resourceCounts.size(); i++) {
            long long amount = strtoll(t->resourceCounts[i].chars(), nullptr, 10);
            if (amount > 0)
                f(t->resourceNames[i], amount);
        }
    }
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

KwMachine* machine_of(Context* c) { return dynamic_cast<KwMachine*>(c); }

// Tasks the requirements allow in the mode, over the resources the finder
// knows (a requirement it does not know does not limit).
template <class Find>
long long tasks_allowed_by(const std::vector<std::pair<std::string, long long> >& reqs, int mode, Find find)
{
    long long tasks = INT_MAX;
    for (const auto& req : reqs) {
        KwResource* r = find(req.first.c_str());
        if (r != nullptr)
            tasks = std::min(tasks, free_amount(r, mode) / req.second);
    }
    return tasks;
}

// Tasks the requirements allow on the machine in the mode.
long long tasks_allowed(const std::vector<std::pair<std::string, long long> >& reqs, int mode, KwMachine* m)
{
    if (m == nullptr)
        return INT_MAX;
    return tasks_allowed_by(reqs, mode, [m](const char* n) { return m->findResource(n); });
}

}  // namespace

int ConsumableResolver::resolveHowManyResources(Node* n, int mode, KwMachine* m)
{
    return static_cast<int>(tasks_allowed(perTaskRequirements(n), mode, m));
}

int ConsumableResolver::resolveResources(Node* n, int mode, KwMachine* m, int tasks)
{
    if (m == nullptr || tasks <= 0)
        return 0;
    return tasks_allowed(perTaskRequirements(n), mode, m) < tasks ? -1 : 0;
}

// ---- the cluster's entry points ----

void KwCluster::initializeResourceReqState(Node* n, int)
{
    std::lock_guard<std::mutex> g(resolveLock);
    resolveNode = n;
    resolveReqs = ConsumableResolver::perTaskRequirements(n);
}

void KwCluster::initResolveResources()
{
    std::lock_guard<std::mutex> g(resolveLock);
    resolveNode = nullptr;
    resolveReqs.clear();
}

// No planning into the future keeps resolution state of its own.
void KwCluster::initFuture() { initResolveResources(); }

int KwCluster::resolveHowManyResources(Node* n, int mode, Context* machine, int, int)
{
    KwMachine* m = machine_of(machine);
    std::lock_guard<std::mutex> g(resolveLock);
    if (resolveNode != n) {
        resolveNode = n;
        resolveReqs = ConsumableResolver::perTaskRequirements(n);
    }
    if (m != nullptr)
        return static_cast<int>(tasks_allowed(resolveReqs, mode, m));
    // Without a machine: the cluster's own floating resources.
    return static_cast<int>(tasks_allowed_by(resolveReqs, mode, [this](const char* name) {
        KwResource* r = findResource(name);
        return r != nullptr && r->_resource_type == KwResource::RESOURCE_FLOATING ? r : nullptr;
    }));
}

// The resolution already takes the most any space of the current range
// holds, so every space of the range is covered by one answer.
int KwCluster::resolveHowManyResourcesAllMpls(Node* n, int mode, Context* machine)
{
    return resolveHowManyResources(n, mode, machine, 0, 0);
}

int KwCluster::resolveResources(Node* n, int mode, Context* machine, int mpl, int type)
{
    if (n == nullptr)
        return 0;
    int inits = n->initiatorCount(0);
    if (inits <= 0)
        return 0;
    return resolveHowManyResources(n, mode, machine, mpl, type) < inits ? -1 : 0;
}

int KwCluster::resolveResourcesAllMpls(Node* n, int mode, Context* machine)
{
    return resolveResources(n, mode, machine, 0, 0);
}

void KwCluster::undoResolveResources(Node*, Context*) {}

int KwCluster::useResources(Node* n, int instances, Context* machine, int, const string& usage)
{
    KwMachine* m = machine_of(machine);
    if (m == nullptr || n == nullptr || instances <= 0)
        return 0;
    long long tasks = static_cast<long long>(n->initiatorCount(0)) * instances;
    std::vector<std::pair<std::string, long long> > reqs = ConsumableResolver::perTaskRequirements(n);
    if (tasks_allowed(reqs, RESOLVE_NOW, m) < tasks)
        return -1;
    for (const auto& req : reqs)
        if (KwResource* r = m->findResource(req.first.c_str()))
            r->consume(static_cast<unsigned long long>(req.second * tasks), usage);
    return 0;
}
