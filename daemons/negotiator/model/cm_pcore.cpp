/*
 * Keeps two task counts on one processor core and moves them by one per call. The four layer
 * operations all go through counts, which moves the plain count and, for a hard requirement with a
 * unit, the affinity count too.
 */
#include "model/cm_pcore.h"

#include "model/cm_cpu_manager.h"
#include "records/job/rset_req.h"
#include "records/machine/node_machine_usage.h"

cmPCore::cmPCore() : tasks(AMOUNT_USED), affinityTasks(AMOUNT_USED) {}

cmPCore::~cmPCore() {}

KwPCore* cmPCore::allocPCore() { return new cmPCore(); }

bool cmPCore::touches(const CpuUsage* u) const { return u != nullptr && (u->cpuBArray() & cpuSet).ones() > 0; }

bool cmPCore::countsAffinity(const PCoreReq& q) { return q.unit != PCoreReq::UNIT_NONE && !q.soft; }

cmPCore::operator string() { return cmCpuManager::unitText(owner, cpuSet, tasks.getReal()); }

template <class F>
void cmPCore::counts(const PCoreReq& q, F f)
{
    f(tasks);
    if (countsAffinity(q))
        f(affinityTasks);
}

// The amounts hold what is used, so taking resources away raises them. Undoing it needs the same
// q, or affinityTasks would not return to its earlier value.
void cmPCore::decreaseRealResources(CpuUsage*, const PCoreReq& q)
{
    counts(q, [](ResourceAmount<int>& a) { a.increaseReal(1); });
}

void cmPCore::increaseRealResources(CpuUsage*, const PCoreReq& q)
{
    counts(q, [](ResourceAmount<int>& a) { a.decreaseReal(1); });
}

void cmPCore::increaseRequirementsOnResources(CpuUsage*, const PCoreReq& q)
{
    counts(q, [](ResourceAmount<int>& a) { a.increaseRequirement(1); });
}

void cmPCore::decreaseRequirementsOnResources(CpuUsage*, const PCoreReq& q)
{
    counts(q, [](ResourceAmount<int>& a) { a.decreaseRequirement(1); });
}
