/*
 * Presents a waiting job start as a holder of resources between two times fixed at construction.
 * Its entry in the job-start collection supplies the step's name and is what
 * PreemptResourcesTracker works on when resources are taken or given back. The entry is read
 * through a plain pointer, so it must outlive the container.
 */
#include "scheduler/resource_updating_starting_cm_step_container.h"

#include "foundation/log/kw_debug.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "preempt/preempt_resources_tracker.h"

// Without an entry the method falls back to TERMINATE. As the method is a copy, a later change in
// the entry does not reach this container.
ResourceUpdatingStartingCMStepContainer::ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* c,
                                                                                 long start, long end)
    : startingContainer(c), startTime(start), expectedEndTime(end),
      preemptMethod(c != nullptr ? c->preemptMethod : PreemptResourcesTracker::TERMINATE)
{
}

ResourceUpdatingStartingCMStepContainer::~ResourceUpdatingStartingCMStepContainer() = default;

const char* ResourceUpdatingStartingCMStepContainer::name()
{
    return startingContainer != nullptr && startingContainer->step != nullptr ? startingContainer->step->id().chars()
                                                                             : "";
}

void ResourceUpdatingStartingCMStepContainer::dprintfMe()
{
    dprintfx(D_NEGOTIATE, 0, "BF PR: end time of %s (s) is at %d\n", name(), static_cast<int>(expectedEndTime));
}

void ResourceUpdatingStartingCMStepContainer::applyToCurrentRange(bool giveBack)
{
    // An entry that has no step is passed over in the same way as a missing one.
    if (startingContainer == nullptr || startingContainer->step == nullptr)
        return;
    auto method = static_cast<PreemptResourcesTracker::_backfill_preempt_method>(preemptMethod);
    // A walk or a trial moves what the waiting start has set aside; the
    // collection's record of it is the collection's to change.
    if (giveBack)
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingByHeldExtra(startingContainer, method);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByHeldExtra(startingContainer, method);
}
