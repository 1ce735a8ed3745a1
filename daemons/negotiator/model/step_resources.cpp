/*
 * Turns a step's resource requirements into changes of the requirement value on the matching
 * resources. The call operator filters a requirement and hands its name and count to apply, which
 * looks the resource up, checks its type and scales the amount.
 */
#include "model/step_resources.h"

#include "model/cm_machine.h"
#include "foundation/log/kw_debug.h"
#include "records/machine/kw_cluster.h"

StepResources::StepResources(const string& l, bool all, int sc, cmMachine* m, KwCluster* c, int mult, bool inc)
    : label(l), countAll(all), scope(sc), _machine(m), _cluster(c), multiplier(mult), increase(inc)
{
}

int StepResources::operator()(KwResourceReq* r)
{
    if (r == nullptr)
        return 1;
    // Comes before state(), so that the state tested is the one at planning index 0.
    r->set_mpl_id(0);
    if (r->state() == KwResourceReq::REQ_NOT_EVALUATED)
        return 1;
    apply(r->name, r->count);
    return 1;
}

KwResource* StepResources::find(const string& resource)
{
    KwResource* found = nullptr;
    if (scope & (MACHINE_THEN_CLUSTER | MACHINE_ONLY)) {
        if (_machine == nullptr) {
            dprintfx(D_ALWAYS, 0, "%s: Internal Error -- no machine to look up resource %s; the requirement is skipped.\n",
                     label.chars(), resource.chars());
            return nullptr;
        }
        found = _machine->findResource(resource.chars());
    }
    // Under MACHINE_THEN_CLUSTER the machine's own resource wins; the cluster is asked when the
    // machine has none. A name found nowhere gives null without a log line.
    if (found == nullptr && (scope & (MACHINE_THEN_CLUSTER | CLUSTER_ONLY))) {
        if (_cluster == nullptr) {
            dprintfx(D_ALWAYS, 0, "%s: Internal Error -- no cluster to look up resource %s; the requirement is skipped.\n",
                     label.chars(), resource.chars());
            return nullptr;
        }
        found = dynamic_cast<KwResource*>(_cluster->getResource(resource.chars(), 0));
    }
    return found;
}

void StepResources::apply(const string& resource, unsigned long long perTask)
{
    KwResource* res = find(resource);
    if (res == nullptr)
        return;
    if (!countAll && res->_resource_type != KwResource::RESOURCE_PREEMPTABLE)
        return;
    // The multiplier is widened with its sign first: -1 times 5 becomes 2^64 - 5, which acts as -5
    // in unsigned 64-bit sums.
    unsigned long long amount = static_cast<unsigned long long>(static_cast<long long>(multiplier)) * perTask;
    if (increase)
        res->current().increaseRequirement(amount);
    else
        res->current().decreaseRequirement(amount);
}
