// The job keys of the steps of the starter table, a preempted step's
// left out (the configuration evaluation's question about RDMA).
#ifndef VORAX_DAEMONS_STARTD_STEPS_COLLECT_JOBKEYS_H
#define VORAX_DAEMONS_STARTD_STEPS_COLLECT_JOBKEYS_H

#include "steps/starter_table.h"

class CollectJobkeys : public StarterTable::StepFunctor {
public:
    CollectJobkeys() : StarterTable::StepFunctor(string("")), keys(0, 5) {}
    ~CollectJobkeys() override;
    int operator()(StartdStep* s) override;
    SimpleVector<int> keys;
};

#endif
