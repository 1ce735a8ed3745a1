// The dispatching cycle's availability space: the running steps, the
// planned allocations and the holders added later. Its walk carries one
// planning space (the first of the current range) along the time line:
// the space moves through the time order of the table, and in it alone
// the holders ending on the way give their resources back while the
// planned holders starting on the way take theirs. Held by the daemon and
// reached through cm::getClusterAvailabilityVSpace.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_CLUSTER_AVAILABILITY_V_SPACE_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_CLUSTER_AVAILABILITY_V_SPACE_H

#include "scheduler/cluster_availability_space.h"

class ReservationAllocation;
class SchedWindowAllocation;
class TopDog;
class cmReservation;

class ClusterAvailabilityVSpace : public ClusterAvailabilitySpace {
public:
    ClusterAvailabilityVSpace() : totalUniqueEndTimes(0), totalRunningSteps(0) {}
    ~ClusterAvailabilityVSpace() override;
    // The walk with the holder's own end time as the target.
    void setCurrentIndex(ClusterAvailabilitySpaceIter it) override { setCurrentIndex(it, -1); }
    // The holders of the cycle: running (and pending, starting, ending)
    // steps that hold machines, planned to end at their hard end + their
    // fudge + 5 (one second from now when that is past; 2147483647 for a
    // step without a hard limit), and the planned allocations' containers,
    // sorted by end time.
    void retrieveResourceContainers() override;
    // Empties the list of future holders only.
    void freeAllocatedData() override;
    // Appends the holder (also to the future holders when it starts after
    // V0) and moves it in front of every holder that ends later.
    void addResourceContainer(ResourceUpdatingContainer* c) override;
    // Walks the first space of the current range to the holder at
    // it.index, at time t (-1: that holder's end, V0's time before the
    // first). Holders with equal end times move as one group.
    virtual void setCurrentIndex(ClusterAvailabilitySpaceIter it, long t);
    // Takes the holder at i out of the lists and deletes it: 1, or 0 when
    // i is outside the list. No amount changes.
    virtual int removeResourceContainer(int i);
    // The holder found at i for the object named leaves the lists, logged
    // with the caller's line `removed` (D_FULLDEBUG); a negative i, none
    // found, logs the caller's line `missing` (D_ALWAYS). Each line takes
    // the name.
    void removeFoundContainer(int i, const char* missing, const char* removed, const char* name);
    // The position of the first container of the kind that wraps the
    // object, or -1.
    virtual int findStartingCMStepContainer(cmStep* s);
    virtual int findCMStepContainer(cmStep* s);
    virtual int findCMReservationContainer(ReservationAllocation* a);
    virtual int findTopDogContainer(TopDog* d);
    virtual int findCMReservationContainer(cmReservation* r);
    virtual int findSchedWindowAllocationContainer(SchedWindowAllocation* w);
    // The last holder that ends no later than t; -1 when none.
    virtual ClusterAvailabilitySpaceIter computeIndexAtTime(long t);

    // The holder list, under debug flag D_NEGOTIATE.
    void printResourceContainers();

    std::vector<ResourceUpdatingContainer*> futureContainers;   // not owned
    int totalUniqueEndTimes;
    int totalRunningSteps;

private:
    // The last position from i on whose holder ends when the one at i
    // does (i itself for -1 or the last position).
    int lastOfGroup(int i) const;
};

#endif
