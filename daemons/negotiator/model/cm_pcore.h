// The negotiator's processor core: the library's core with its task counts
// in the scheduler's three layers (real, per planning space, requirement):
// the tasks on the core, and the tasks of steps whose core requirement has
// an affinity unit and is not soft. A usage touches the core when their
// CPU sets meet; the core's manager calls the usage-driven operations only
// for the cores a usage touches. Counts are not bounded.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_PCORE_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_PCORE_H

#include <vector>

#include "model/affinity_layers.h"
#include "records/machine/kw_pcore.h"
#include "records/machine/resource_amount.h"

class CpuUsage;
class PCoreReq;

class cmPCore : public KwPCore, public AmountLayers<cmPCore> {
public:
    cmPCore();
    ~cmPCore() override;
    static KwPCore* allocPCore();

    // Whether the usage's CPUs meet the core's.
    bool touches(const CpuUsage* u) const;
    // Whether the affinity-task count moves for this requirement.
    static bool countsAffinity(const PCoreReq& q);

    // "Tasks Running = <n>" under ConsumableCpus, else the core's CPUs in
    // use now.
    virtual operator string();

    void decreaseRealResources(CpuUsage* u, const PCoreReq& q);
    void increaseRealResources(CpuUsage* u, const PCoreReq& q);
    void increaseRequirementsOnResources(CpuUsage* u, const PCoreReq& q);
    void decreaseRequirementsOnResources(CpuUsage* u, const PCoreReq& q);

    // f with the task count, and with the affinity-task count when the
    // requirement moves it.
    template <class F>
    void counts(const PCoreReq& q, F f);

    // The amounts of the layers (both counts).
    std::vector<ResourceAmount<int>*> amounts() { return {&tasks, &affinityTasks}; }

    ResourceAmount<int> tasks;
    ResourceAmount<int> affinityTasks;
};

#endif
