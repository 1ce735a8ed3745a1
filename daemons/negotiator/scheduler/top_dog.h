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

    cmStep* step;
    ResourceAmount<int> amount;
    long consideredAt;
    bool persistent;
};

#endif
