// A top dog: a high-priority step that cannot start now, planned to start
// at the start of a later planning space of its own. It holds a reference
// on its step for its whole life and links the step to itself; its amount
// (one value per planning space, used connotation) is nonzero over the
// current range while the top dog holds its machines, which the start
// class checks read.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_TOP_DOG_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_TOP_DOG_H

#include "records/machine/resource_amount.h"
#include "scheduler/resource_allocation.h"

class cmStep;

class TopDog : public ResourceAllocation {
public:
    // Start time 0, amount zero in every space in use, not persistent; the
    // step's top-dog link is set to this top dog.
    explicit TopDog(cmStep* s);
    // Clears the step's link when it still names this top dog (a newer top
    // dog of the step keeps its link), then lets the step go.
    ~TopDog() override;
    // The step's expected end if it starts at the start time, 2147483647
    // at most.
    long expectedEndTime() override;
    // A top-dog container (active, TERMINATE), owned by the caller.
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;
    // Zero in the real value and every planning space in use.
    void zeroAmount();
    // Enters the plan: the daemon's resource_allocation_list, the top-dog
    // list of each machine the step's nodes are planned on (once per node),
    // its class's top-dog count (a coscheduled job's primary step is not
    // counted), its container in the availability space; the amount is
    // zeroed and the step links to it. No resource is taken here.
    void recordUsage();
    // Leaves all of these again (each one it is found in); the step's link
    // is cleared when it names this top dog. No resource is given back.
    void removeUsage();
    // removeUsage, then the top dog's planning space is removed when no
    // other allocation begins there: 1 when removed, 0 when it stays.
    int preempt();
    // Empties the whole top-dog list of each machine the step is planned
    // on (the end of a cycle forgets the plan's lists).
    void emptyMachineLists();

    cmStep* step;
    ResourceAmount<int> amount;
    long consideredAt;
    bool persistent;
};

#endif
