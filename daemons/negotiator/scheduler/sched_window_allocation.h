// The booking of one schedule window into the plan of the current cycle: a
// planning space of its own at the window's start, the window step's
// resources from there to the window's end (its container in the
// availability space), the step placed inside that space. It lives for one
// cycle; deleting it removes its usage and gives its planning space back.
// It holds one reference on its window, so that a window leaving the
// data-staging scheduler's list stays until its allocation is gone.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_SCHED_WINDOW_ALLOCATION_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_SCHED_WINDOW_ALLOCATION_H

#include "scheduler/resource_allocation.h"

class SchedWindow;

class SchedWindowAllocation : public ResourceAllocation {
public:
    // No planning space (-1), start time 0, the window referenced.
    explicit SchedWindowAllocation(SchedWindow* w);
    // removeUsage, then the window's reference is released.
    ~SchedWindowAllocation() override;
    // The window's end; 0 without a window.
    long expectedEndTime() override;
    // An active schedule-window container (TERMINATE) with the end as it
    // is now; the caller owns it.
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;

    // Enters the plan: the schedule-window list of each machine of each
    // node of the step (once per node using it), the daemon's
    // resource_allocation_list, its container in the availability space.
    // The space's answer (nothing: 0).
    int recordUsage();
    // Leaves all of these again (what it is not in is passed over) and
    // gives back its planning space (never V0).
    void removeUsage();
    // Places the window's step at the window's start in the allocation's
    // planning space (made, or moved to the start when the plan has caught
    // up with it): 1 with the placement kept in the window, 0 when no
    // space, no placement or a fastpath arrival. The range of the planning
    // spaces is the same on return.
    int computeNewStartTime();

    SchedWindow* window;
};

#endif
