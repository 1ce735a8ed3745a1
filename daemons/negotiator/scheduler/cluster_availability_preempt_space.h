// The availability space of the preemption search: its holders are the
// candidates (P_s) of the step it is given, each as its availability
// holder, in this order: the top dogs planned within the current range
// of planning spaces whose step the step's PREEMPT_CLASS rule names, the
// starts waiting in the job-start collection it names, and the steps
// holding machines it may preempt (Hard::preemptionCandidates), each from
// V0 to its hard end + 5, the members of a coscheduled set together in one
// list. The search moves them itself.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_CLUSTER_AVAILABILITY_PREEMPT_SPACE_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_CLUSTER_AVAILABILITY_PREEMPT_SPACE_H

#include "scheduler/cluster_availability_space.h"

class ClusterAvailabilityPreemptSpace : public ClusterAvailabilitySpace {
public:
    ClusterAvailabilityPreemptSpace() = default;
    ~ClusterAvailabilityPreemptSpace() override;
    // The candidates of the step set (none without one), the holders of
    // an earlier call deleted first; the caller holds the job-start
    // collection's lock for write.
    void retrieveResourceContainers() override;
    // Each holder's line, under D_NEGOTIATE.
    void printResourceContainers();
};

#endif
