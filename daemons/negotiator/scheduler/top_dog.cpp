#include "scheduler/top_dog.h"

#include "model/cm_step.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/resource_updating_top_dog_container.h"

TopDog::TopDog(cmStep* s)
    : step(s), amount(AMOUNT_USED), consideredAt(0), persistent(false)
{
    zeroAmount();
    // One top dog's presence: what the step takes where it is planned.
    amount.increaseRequirement(1);
    step->get_ref(nullptr);
    step->topDog = this;
}

TopDog::~TopDog()
{
    if (step->topDog == this)
        step->topDog = nullptr;
    step->rel_ref(nullptr);
}

long TopDog::expectedEndTime()
{
    return step->expectedEndTime(getStartTime());
}

ResourceUpdatingContainer* TopDog::createResourceUpdatingContainer()
{
    return new ResourceUpdatingTopDogContainer(this, PreemptResourcesTracker::TERMINATE);
}

void TopDog::zeroAmount()
{
    const int last = virtual_spaces().count() - 1;
    amount.setReal(0, last);
}
