// A top dog as a holder: it holds its step's resources from its own
// planning space to its expected end. Its times are read from the top dog
// each time, so moving the top dog moves the container. It owns nothing.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESOURCE_UPDATING_TOP_DOG_CONTAINER_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESOURCE_UPDATING_TOP_DOG_CONTAINER_H

#include "scheduler/resource_updating_container.h"

class TopDog;
class cmStep;

class ResourceUpdatingTopDogContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingTopDogContainer(TopDog* td, int method);
    ~ResourceUpdatingTopDogContainer() override;
    long getStartTime() override;
    long getExpectedEndTime() override;
    const char* name() override;
    int type() override { return TOP_DOG; }
    void dprintfMe() override;
    // When s would end if it started where the top dog starts.
    virtual long getExpectedEndTime(cmStep* s);

    TopDog* topDog;
    int preemptMethod;

protected:
    int firstSpace() override;
    void applyToCurrentRange(bool giveBack) override;
};

#endif
