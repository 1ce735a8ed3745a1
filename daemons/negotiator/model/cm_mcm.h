// The negotiator's multi-chip module: the library's module with its task
// count in the scheduler's three layers (real, per planning space,
// requirement). Every usage-driven operation is called on every module and
// changes the count only when the usage's CPUs meet the module's; a null
// usage changes nothing. Counts are not bounded.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_MCM_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_CM_MCM_H

#include "model/affinity_layers.h"
#include "records/machine/kw_mcm.h"
#include "records/machine/resource_amount.h"

class CpuUsage;

class cmMcm : public KwMcm, public AmountLayers<cmMcm> {
public:
    cmMcm();
    ~cmMcm() override;
    static KwMcm* allocMcm();

    bool touches(const CpuUsage* u) const;
    // "Tasks Running = <n>" under ConsumableCpus, else the module's CPUs in
    // use now.
    virtual operator string();

    void decreaseRealResources(CpuUsage* u);
    void increaseRealResources(CpuUsage* u);
    void increaseRequirementsOnResources(CpuUsage* u);
    void decreaseRequirementsOnResources(CpuUsage* u);

    // The amounts of the layers (the task count).
    std::vector<ResourceAmount<int>*> amounts() { return {&tasks}; }

    ResourceAmount<int> tasks;
};

#endif
