// A container of containers: its increases and decreases apply those of
// each element in list order. It owns its elements; its times are set by
// its maker.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESOURCE_UPDATING_CONTAINER_LIST_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESOURCE_UPDATING_CONTAINER_LIST_H

#include <vector>

#include "scheduler/resource_updating_container.h"

class ResourceUpdatingContainerList : public ResourceUpdatingContainer {
public:
    ResourceUpdatingContainerList(long start, long end) : startTime(start), expectedEndTime(end) {}
    ~ResourceUpdatingContainerList() override;
    long getStartTime() override { return startTime; }
    long getExpectedEndTime() override { return expectedEndTime; }
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    void increaseVirtualResources(int first, int last) override;
    void decreaseVirtualResources(int first, int last) override;
    const char* name() override { return "ResourceUpdatingContainerList"; }
    int type() override { return LIST; }
    void dprintfMe() override;

    // Takes ownership of c.
    void append(ResourceUpdatingContainer* c) { containers.push_back(c); }

    std::vector<ResourceUpdatingContainer*> containers;
    long startTime;
    long expectedEndTime;

protected:
    void applyToCurrentRange(bool) override {}
};

#endif
