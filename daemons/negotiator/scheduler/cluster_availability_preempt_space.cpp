#include "scheduler/cluster_availability_preempt_space.h"

#include "foundation/log/kw_debug.h"

ClusterAvailabilityPreemptSpace::~ClusterAvailabilityPreemptSpace() = default;

void ClusterAvailabilityPreemptSpace::retrieveResourceContainers()
{
    dprintfx(D_NEGOTIATE, 0,
             "BF PR: the preemption availability space retrieves no holders in this release; it stays empty.\n");
}
