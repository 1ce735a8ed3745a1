// A step of the job-start collection as a holder: from now to its expected
// end it holds what its victims do not give back (the tracker's extra).
// The container owns nothing; the collection owns its entry.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESOURCE_UPDATING_STARTING_CM_STEP_CONTAINER_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESOURCE_UPDATING_STARTING_CM_STEP_CONTAINER_H

#include "scheduler/resource_updating_container.h"

class StartingCMStepContainer;

class ResourceUpdatingStartingCMStepContainer : public ResourceUpdatingContainer {
public:
    // The method is copied from the entry; the planner's makers then set 1.
    ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* c, long start, long end);
    ~ResourceUpdatingStartingCMStepContainer() override;
    long getStartTime() override { return startTime; }
    long getExpectedEndTime() override { return expectedEndTime; }
    const char* name() override;
    int type() override { return STARTING_CM_STEP; }
    void dprintfMe() override;

    StartingCMStepContainer* startingContainer;
    long startTime;
    long expectedEndTime;
    int preemptMethod;

protected:
    void applyToCurrentRange(bool giveBack) override;
};

#endif
