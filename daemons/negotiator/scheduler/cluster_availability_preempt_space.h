// The availability space of the preemption search: for now it keeps the
// behaviour of the base availability space and retrieves no holder.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_CLUSTER_AVAILABILITY_PREEMPT_SPACE_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_CLUSTER_AVAILABILITY_PREEMPT_SPACE_H

#include "scheduler/cluster_availability_space.h"

class ClusterAvailabilityPreemptSpace : public ClusterAvailabilitySpace {
public:
    ClusterAvailabilityPreemptSpace() = default;
    ~ClusterAvailabilityPreemptSpace() override;
    // Logs that the preemption space retrieves nothing yet; the list stays
    // empty.
    void retrieveResourceContainers() override;
};

#endif
