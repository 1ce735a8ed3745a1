// One walk over a step's consumable-resource requirements for the
// resource tracker: each requirement names a resource of the machine or of
// the cluster (floating), whose requirement value is raised or lowered by
// the requirement times a multiplier. Built on the caller's stack for one
// walk; the machine and the cluster are borrowed.
#ifndef VORAX_DAEMONS_NEGOTIATOR_MODEL_STEP_RESOURCES_H
#define VORAX_DAEMONS_NEGOTIATOR_MODEL_STEP_RESOURCES_H

#include "foundation/containers/kw_string.h"
#include "records/machine/kw_resource.h"

class cmMachine;
class KwCluster;

class StepResources : public ResourceReqFunctor {
public:
    // Where a resource is looked for.
    enum { MACHINE_THEN_CLUSTER = 0x1, MACHINE_ONLY = 0x2, CLUSTER_ONLY = 0x4 };

    StepResources(const string& label, bool countAll, int scope, cmMachine* machine, KwCluster* cluster,
                  int multiplier, bool increase);

    // Always 1, so that the walk goes on to the next requirement. A
    // requirement whose state at planning index 0 is "not evaluated" is
    // passed over.
    int operator()(KwResourceReq* r) override;
    // The same for a requirement given as a resource name and an amount per
    // task (a task's own list). A holder that the scope needs but that is
    // missing (no machine, no cluster) is logged and the requirement left
    // alone.
    void apply(const string& resource, unsigned long long perTask);

    string label;
    bool countAll;     // false: only preemptable resources change
    int scope;
    cmMachine* _machine;
    KwCluster* _cluster;
    int multiplier;
    bool increase;

private:
    KwResource* find(const string& resource);
};

#endif
