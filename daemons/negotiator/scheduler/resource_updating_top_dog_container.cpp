/*
 * Presents a top dog as a holder of resources by asking the TopDog object for its times, its
 * step's name and its planning space. applyToCurrentRange moves the step's resources through
 * PreemptResourcesTracker. The pointers are used without a test, so the top dog and its step must
 * exist whenever one of these is asked for.
 */
#include "scheduler/resource_updating_top_dog_container.h"

#include "foundation/log/kw_debug.h"
#include "model/cm_step.h"
#include "preempt/preempt_resources_tracker.h"
#include "scheduler/top_dog.h"

ResourceUpdatingTopDogContainer::ResourceUpdatingTopDogContainer(TopDog* td, int method)
    : topDog(td), preemptMethod(method)
{
}

ResourceUpdatingTopDogContainer::~ResourceUpdatingTopDogContainer() = default;

long ResourceUpdatingTopDogContainer::getStartTime() { return topDog->getStartTime(); }

long ResourceUpdatingTopDogContainer::getExpectedEndTime() { return topDog->expectedEndTime(); }

long ResourceUpdatingTopDogContainer::getExpectedEndTime(cmStep* s) { return s->expectedEndTime(topDog->getStartTime()); }

const char* ResourceUpdatingTopDogContainer::name() { return topDog->step->id().chars(); }

void ResourceUpdatingTopDogContainer::dprintfMe()
{
    dprintfx(D_NEGOTIATE, 0, "BF PR: end time of %s (td) is at %d; start time is at %d\n", name(),
             static_cast<int>(getExpectedEndTime()), static_cast<int>(getStartTime()));
}

// The number is read afresh, so a renumbered planning space is followed without touching the
// container.
int ResourceUpdatingTopDogContainer::firstSpace() { return topDog->virtualSpace; }

void ResourceUpdatingTopDogContainer::applyToCurrentRange(bool giveBack)
{
    auto method = static_cast<PreemptResourcesTracker::_backfill_preempt_method>(preemptMethod);
    if (giveBack)
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(topDog->step, method);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(topDog->step, method);
}
