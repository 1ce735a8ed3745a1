// A schedule-window allocation as a holder: the window's step holds its
// resources from the allocation's planning space to the end the window
// had when the container was made. It owns nothing.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESOURCE_UPDATING_SCHED_WINDOW_ALLOCATION_CONTAINER_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESOURCE_UPDATING_SCHED_WINDOW_ALLOCATION_CONTAINER_H

#include "scheduler/resource_updating_container.h"

class SchedWindowAllocation;

class ResourceUpdatingSchedWindowAllocationContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingSchedWindowAllocationContainer(SchedWindowAllocation* a, long end, int method);
    ~ResourceUpdatingSchedWindowAllocationContainer() override;
    // The window's start; now when the allocation has no window.
    long getStartTime() override;
    long getExpectedEndTime() override { return expectedEndTime; }
    // The identifier of the window's step ("" without one).
    const char* name() override;
    int type() override { return SCHED_WINDOW_ALLOCATION; }
    void dprintfMe() override;

    SchedWindowAllocation* allocation;
    long expectedEndTime;
    int preemptMethod;

protected:
    int firstSpace() override;
    void applyToCurrentRange(bool giveBack) override;
};

#endif
