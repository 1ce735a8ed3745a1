// A planned future holder of cluster resources: it begins at the start of a
// planning space of its own (a top dog, a reservation occurrence, a
// data-staging schedule window). Every allocation the planner knows is
// listed in the daemon's resource_allocation_list; adding, moving or
// removing a planning space renumbers the virtual space of each of them.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESOURCE_ALLOCATION_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESOURCE_ALLOCATION_H

class ResourceUpdatingContainer;

class ResourceAllocation {
public:
    ResourceAllocation() : virtualSpace(0), startTime(0) {}
    ResourceAllocation(const ResourceAllocation&) = delete;
    ResourceAllocation& operator=(const ResourceAllocation&) = delete;

    virtual ~ResourceAllocation();
    // When the holder gives its resources back.
    virtual long expectedEndTime() = 0;
    virtual long getStartTime() { return startTime; }
    virtual void setStartTime(long t) { startTime = t; }
    // A new container for this allocation, owned by the caller (null when
    // the allocation plans nothing now).
    virtual ResourceUpdatingContainer* createResourceUpdatingContainer() = 0;

    // The planning space Vn at whose start the allocation begins; -1 while
    // a persistent top dog waits between cycles.
    int virtualSpace;
    long startTime;
};

#endif
