// The planner's time line of resource holders: every holder that keeps
// resources of the cluster now or takes them later, each wrapped in a
// resource-updating container, in ascending order of the time it gives
// them back. The current index stands for a moment of the future: the
// holders up to and including it have ended. The base walks the current
// range of planning spaces along the list; its kinds say where the holders
// come from.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_CLUSTER_AVAILABILITY_SPACE_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_CLUSTER_AVAILABILITY_SPACE_H

#include <vector>

#include "scheduler/cluster_availability_space_iter.h"

class Accumulator;
class Hard;
class ResourceUpdatingContainer;
class cmStep;

class ClusterAvailabilitySpace {
public:
    // solutionIndex while no solution is held.
    enum { NO_SOLUTION = 100000000 };

    ClusterAvailabilitySpace();
    ClusterAvailabilitySpace(const ClusterAvailabilitySpace&) = delete;
    ClusterAvailabilitySpace& operator=(const ClusterAvailabilitySpace&) = delete;

    virtual ~ClusterAvailabilitySpace();
    // Retrieves the holders and stands before the first without touching
    // any amount.
    virtual void initialize();
    // Walks the current range to the iterator's index: the holders passed
    // forward give their resources back, those passed backward take them
    // again.
    virtual void setCurrentIndex(ClusterAvailabilitySpaceIter it);
    // Sets the index only; the caller makes sure the amounts describe it.
    virtual void setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter it) { currentIndex = it.index; }
    virtual void setStep(cmStep* s) { step = s; }
    virtual cmStep* getStep() { return step; }
    // Walks back to before the first holder.
    virtual void reset();
    // Forgets the solution held (the tested index and time stay).
    virtual void resetSchedulingState();
    // Whether the step can be placed with what is free at the current
    // index; the lowest index found, its time and its placement are kept.
    virtual int solutionExistsAtCurrentIndex();
    virtual void retrieveResourceContainers() = 0;
    // Deletes the solution and every container; the counts and indexes
    // stay.
    virtual void freeAllocatedData();
    virtual void addResourceContainer(ResourceUpdatingContainer*) {}

    // From it.index on, the first holder that ends later than limit -
    // duration (containerCount when none): a step of that duration put at
    // the end of any holder before it ends by limit.
    ClusterAvailabilitySpaceIter nextInterference(ClusterAvailabilitySpaceIter it, long duration, long limit);
    ClusterAvailabilitySpaceIter begin() { return ClusterAvailabilitySpaceIter(0, this); }
    ClusterAvailabilitySpaceIter end() { return ClusterAvailabilitySpaceIter(containerCount, this); }
    // The holder at i (null outside the list).
    ResourceUpdatingContainer* at(int i) const;

    std::vector<ResourceUpdatingContainer*>* containers;   // owned, with every container
    bool noContainers;
    cmStep* step;
    int currentIndex;
    int lastTestedIndex;
    int solutionIndex;
    long solutionTime;
    Accumulator* solution;
    Hard* scheduler;
    int containerCount;

protected:
    // Each holder's line in list order, when D_NEGOTIATE is on (whether it
    // is).
    bool printHolders();
    // The placement tried at the current index (null when none fits).
    virtual Accumulator* placeStep();
};

#endif
