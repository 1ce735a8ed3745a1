#include "scheduler/resource_updating_cm_step_container.h"

#include "foundation/log/kw_debug.h"
#include "model/cm_step.h"
#include "preempt/preempt_resources_tracker.h"

namespace {
const char* const kRef = "ResourceUpdatingCMStepContainer";
}

ResourceUpdatingCMStepContainer::ResourceUpdatingCMStepContainer(cmStep* s, long start, long end, int method)
    : step(s), expectedEndTime(end), startTime(start), preemptMethod(method)
{
    if (step != nullptr)
        step->get_ref(kRef);
}

ResourceUpdatingCMStepContainer::~ResourceUpdatingCMStepContainer()
{
    if (step != nullptr)
        step->rel_ref(kRef);
}

const char* ResourceUpdatingCMStepContainer::name()
{
    return step != nullptr ? step->id().chars() : "";
}

void ResourceUpdatingCMStepContainer::dprintfMe()
{
    dprintfx(D_NEGOTIATE, 0, "BF PR: end time of %s (r) is at %d\n", name(), static_cast<int>(expectedEndTime));
}

void ResourceUpdatingCMStepContainer::applyToCurrentRange(bool giveBack)
{
    if (step == nullptr)
        return;
    // The step's whole share: its machines and their resources, its user's,
    // group's and class's steps and tasks, its job queue daemon's scheduled
    // steps and the floating resources, under the step's read lock.
    auto method = static_cast<PreemptResourcesTracker::_backfill_preempt_method>(preemptMethod);
    if (giveBack)
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(step, method);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(step, method);
}
