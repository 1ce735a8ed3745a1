/*
 * Books a schedule window into the cycle's plan and takes it out again. recordUsage enters the
 * allocation into the machines' lists, the daemon's allocation list and the availability space;
 * removeUsage undoes these entries and gives up the planning space, and the destructor calls it.
 * computeNewStartTime obtains a planning space at the window's start, narrows the search to it and
 * leaves the placement it finds in the window. The number in virtualSpace links these steps: -1
 * means no space yet, and 0 is V0, the present.
 */
#include "scheduler/sched_window_allocation.h"

#include <algorithm>

#include "cm/cm.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/job/node.h"
#include "records/job/task.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/accumulator.h"
#include "scheduler/cluster_availability_v_space.h"
#include "scheduler/hard.h"
#include "scheduler/machine_allocation.h"
#include "scheduler/resource_updating_sched_window_allocation_container.h"
#include "scheduler/sched_window.h"

namespace {

// Each machine of each node of the step, in node order and the node's
// machine order (a machine two nodes use comes twice).
template <class F>
void for_each_node_machine(cmStep* s, F f)
{
    Vector<cmMachine*> machines(0, 5);
    Vector<int> tasks(0, 5);
    // The machine list is complete before f runs. The task counts come from the same call and are
    // not used here.
    s->machineTasks(machines, tasks);
    for (int i = 0; i < machines.size(); i++)
        f(machines[i]);
}

// Null without a daemon or when its scheduler is not a Hard, so callers must test the result.
Hard* backfill()
{
    return cm::thecm != nullptr ? dynamic_cast<Hard*>(cm::thecm->scheduler) : nullptr;
}

}  // namespace

SchedWindowAllocation::SchedWindowAllocation(SchedWindow* w) : window(w)
{
    virtualSpace = -1;
    startTime = 0;
    if (window != nullptr)
        window->get_ref("SchedWindowAllocation");
}

SchedWindowAllocation::~SchedWindowAllocation()
{
    // Must come before the release: it reaches the step through the window, which the release may
    // destroy.
    removeUsage();
    if (window != nullptr)
        window->rel_ref("SchedWindowAllocation");
    window = nullptr;
}

long SchedWindowAllocation::expectedEndTime() { return window != nullptr ? window->endTime : 0; }

ResourceUpdatingContainer* SchedWindowAllocation::createResourceUpdatingContainer()
{
    return new ResourceUpdatingSchedWindowAllocationContainer(this, expectedEndTime(), PreemptResourcesTracker::TERMINATE);
}

int SchedWindowAllocation::recordUsage()
{
    cm* d = cm::thecm;
    // removeUsage finds these machines again through the same step, so the step's machine list
    // must not change while the allocation is recorded.
    if (window != nullptr && window->step != nullptr)
        for_each_node_machine(window->step, [this](cmMachine* m) { m->schedWindowAllocations.push_back(this); });
    // The space is built before the allocation is listed: one built
    // afterwards would hold the listed allocation's container already.
    ClusterAvailabilityVSpace* space = d->getClusterAvailabilityVSpace();
    d->resource_allocation_list.insert(this);
    if (ResourceUpdatingContainer* c = createResourceUpdatingContainer())
        space->addResourceContainer(c);
    return 0;
}

void SchedWindowAllocation::removeUsage()
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    if (window != nullptr && window->step != nullptr)
        for_each_node_machine(window->step, [this](cmMachine* m) { m->schedWindowAllocations.remove(this); });
    SimpleVector<ResourceAllocation*>& list = d->resource_allocation_list;
    for (int i = 0; i < list.size(); i++)
        if (list[i] == this) {
            list.fast_remove(i);
            break;
        }
    // The member is read directly, so that no space is built just to take a container out of it.
    if (ClusterAvailabilityVSpace* space = d->availabilityVSpace) {
        const int at = space->findSchedWindowAllocationContainer(this);
        if (at >= 0)
            space->removeResourceContainer(at);
    }
    if (virtualSpace > 0) {
        if (Hard* h = backfill())
            h->removeVirtualSpace(virtualSpace);
        // Marks the space as given back, so the destructor's call after an explicit removeUsage
        // does not remove it twice.
        virtualSpace = -1;
    }
}

int SchedWindowAllocation::computeNewStartTime()
{
    cm* d = cm::thecm;
    Hard* h = backfill();
    cmStep* s = window != nullptr ? window->step : nullptr;
    if (d == nullptr || h == nullptr || s == nullptr)
        return 0;
    const char* id = s->id().chars();
    VirtualSpaceTable& vs = virtual_spaces();
    if (s->state() == Step::IDLE && h->map_is_stale(s))
        h->create_vector_map(s);
    const long start = window->startTime;
    dprintfx(D_NEGOTIATE, 0, "DSTG: (%s) searchStartTime=%d\n", id, static_cast<int>(start));
    // Each return below goes through restore, because the search narrows the table's range to a
    // single space.
    const int savedFirst = vs.currentFirst, savedLast = vs.currentLast;
    auto restore = [&](int rc) {
        vs.setCurrentRange(savedFirst, savedLast);
        return rc;
    };
    // A space left from an earlier call is used again.
    if (virtualSpace < 0) {
        dprintfx(D_NEGOTIATE, 0, "DSTG: Calling addVirtualSpace %d for step %s. Now=%d\n", static_cast<int>(start), id,
                 static_cast<int>(Timer::now()));
        virtualSpace = h->addVirtualSpace(start);
    }
    const long v0 = vs.startTime(0);
    // V0 is the present and never an allocation's own space, so 0 counts as a failure just like a
    // negative number.
    if (virtualSpace <= 0) {
        dprintfx(D_ALWAYS, 0, "DSTG: addVirtualSpace could not create a virtual space at %d for step %s. Now=%d\n",
                 static_cast<int>(start), id, static_cast<int>(v0));
        return restore(0);
    }
    // With V0 at 1000 and the space at 990, the space is no longer in the future and is moved to
    // the window's start; at 1010 it stays. A move that returns no positive number leaves the old
    // number in use.
    if (vs.startTime(virtualSpace) <= v0) {
        dprintfx(D_FULLDEBUG, 0, "DSTG: (%s)Start time=%d; current time=%d; Moving virtual space to new time\n", id,
                 static_cast<int>(vs.startTime(virtualSpace)), static_cast<int>(v0));
        const int moved = h->moveVirtualSpace(virtualSpace, start);
        if (moved > 0)
            virtualSpace = moved;
    }
    dprintfx(D_NEGOTIATE, 0, "DSTG: %s will be scheduled in V%d at %d\n", id, virtualSpace,
             static_cast<int>(vs.startTime(virtualSpace)));
    vs.setCurrentRange(virtualSpace, virtualSpace);
    Accumulator* acc = h->schedule_step(s, 0);
    // Tested before the result: an arrival discards even a placement that was found, and the
    // window keeps its earlier one.
    if (d->fastpathInterruptible && d->fastpathArrived) {
        delete acc;
        acc = nullptr;
        d->dispatchInterrupted = true;
        dprintfx(D_NEGOTIATE, 0,
                 "FASTPATH: do_dispatching() interrupted in location 4 part II (after schedule_step, for Dstg job.)\n");
    } else if (acc != nullptr) {
        // The window owns its placement, so the old one is freed here, and only once a new one
        // exists.
        delete window->placement;
        window->placement = acc;
        Task* master = s->masterTask();
        if (master != nullptr && (master->dstgNode == 1 || master->dstgNode == 2))
            for (size_t i = 0; i < acc->run_list.size(); i++) {
                UiList<Machine_Allocation>::cursor_t c = nullptr;
                for (Machine_Allocation* a = acc->run_list[i].next(c); a != nullptr; a = acc->run_list[i].next(c))
                    if (a->machine != nullptr)
                        s->addHostList(a->machine->name.chars());
            }
        dprintfx(D_NEGOTIATE, 0, "DSTG: Scheduled step %s at %d in V%d; Time at V0 is %d\n", id,
                 static_cast<int>(vs.startTime(virtualSpace)), virtualSpace, static_cast<int>(v0));
        return restore(1);
    }
    dprintfx(D_ALWAYS, 0, "DSTG: Unable to schedule step %s at %d; Now=%d\n", id, static_cast<int>(start),
             static_cast<int>(v0));
    return restore(0);
}
