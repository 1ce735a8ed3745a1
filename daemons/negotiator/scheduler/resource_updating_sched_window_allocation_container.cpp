/*
 * Lets a schedule window's booking take part in the plan as a holder of resources. firstSpace
 * gives the planning space where the holding begins, and applyToCurrentRange takes the step's
 * resources or gives them back through PreemptResourcesTracker. The start and the step are read
 * through the allocation at each call, while the end is the value stored at construction, so a
 * later change of the window's end needs a new container.
 */
#include "scheduler/resource_updating_sched_window_allocation_container.h"

#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_step.h"
#include "preempt/preempt_resources_tracker.h"
#include "scheduler/sched_window.h"
#include "scheduler/sched_window_allocation.h"

namespace {

cmStep* window_step(SchedWindowAllocation* a)
{
    return a != nullptr && a->window != nullptr ? a->window->step : nullptr;
}

}  // namespace

ResourceUpdatingSchedWindowAllocationContainer::ResourceUpdatingSchedWindowAllocationContainer(SchedWindowAllocation* a,
                                                                                               long end, int method)
    : allocation(a), expectedEndTime(end), preemptMethod(method)
{
}

ResourceUpdatingSchedWindowAllocationContainer::~ResourceUpdatingSchedWindowAllocationContainer() = default;

long ResourceUpdatingSchedWindowAllocationContainer::getStartTime()
{
    if (allocation != nullptr && allocation->window != nullptr)
        return allocation->window->startTime;
    return Timer::now();
}

const char* ResourceUpdatingSchedWindowAllocationContainer::name()
{
    cmStep* s = window_step(allocation);
    return s != nullptr ? s->id().chars() : "";
}

void ResourceUpdatingSchedWindowAllocationContainer::dprintfMe()
{
    dprintfx(D_NEGOTIATE, 0, "BF PR: end time of %s (SW) is at %d; start time is at %d\n", name(),
             static_cast<int>(getExpectedEndTime()), static_cast<int>(getStartTime()));
}

// A booking without a space of its own holds from V0: -1 and 0 both give 0, while 3 gives 3.
int ResourceUpdatingSchedWindowAllocationContainer::firstSpace()
{
    return allocation != nullptr && allocation->virtualSpace > 0 ? allocation->virtualSpace : 0;
}

// Taking and giving back must use the same step and the same preemptMethod, or the two would not
// cancel out.
void ResourceUpdatingSchedWindowAllocationContainer::applyToCurrentRange(bool giveBack)
{
    cmStep* s = window_step(allocation);
    if (s == nullptr)
        return;
    auto method = static_cast<PreemptResourcesTracker::_backfill_preempt_method>(preemptMethod);
    if (giveBack)
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(s, method);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(s, method);
}
