// A running (or pending, starting, ending) step as a holder: it holds its
// resources from now to the end fixed when the container is made. The
// container holds a reference on the step.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESOURCE_UPDATING_CM_STEP_CONTAINER_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESOURCE_UPDATING_CM_STEP_CONTAINER_H

#include "scheduler/resource_updating_container.h"

class cmStep;

class ResourceUpdatingCMStepContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingCMStepContainer(cmStep* s, long start, long end, int method);
    ~ResourceUpdatingCMStepContainer() override;
    long getStartTime() override { return startTime; }
    long getExpectedEndTime() override { return expectedEndTime; }
    const char* name() override;
    int type() override { return CM_STEP; }
    void dprintfMe() override;

    cmStep* step;
    long expectedEndTime;
    long startTime;
    int preemptMethod;

protected:
    void applyToCurrentRange(bool giveBack) override;
};

#endif
