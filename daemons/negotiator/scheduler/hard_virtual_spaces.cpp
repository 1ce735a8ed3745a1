// The planning spaces of the backfill plan: adding, removing and moving a
// space keeps the planned allocations' space numbers and every amount's
// per-space values consistent. Callers hold the planning locks; these
// operations take none.
#include <climits>
#include <cstdlib>

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_job.h"
#include "model/cm_step.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/cluster_availability_v_space.h"
#include "scheduler/hard.h"
#include "scheduler/resource_allocation.h"
#include "scheduler/resource_updating_container.h"
#include "scheduler/scheduler_support.h"

// Scans the daemon's whole allocation list for one planned at Vi, skipping null entries. V0 and
// numbers outside the table answer false, so a caller that acts only on true leaves them alone.
// Without a daemon object there are no allocations to find, and a space from V1 up counts as
// empty.
bool Hard::isEmptyVirtualSpace(int i)
{
    VirtualSpaceTable& vs = virtual_spaces();
    if (i < 1 || i >= vs.count())
        return false;
    if (cm::thecm == nullptr)
        return true;
    SimpleVector<ResourceAllocation*>& list = cm::thecm->resource_allocation_list;
    for (int k = 0; k < list.size(); k++)
        if (list[k] != nullptr && list[k]->virtualSpace == i)
            return false;
    return true;
}

// Inserts a space at time t and returns its number, or -1 when t lies before V0's start. V0 must
// already exist. With starts 100, 200, 300 and t = 250, the new slot goes from position 3 to 2, an
// allocation at V2 becomes V3, and the new V2 starts at 200 before it is moved to 250.
int Hard::addVirtualSpace(long t)
{
    VirtualSpaceTable& vs = virtual_spaces();
    if (t < vs.startTime(0))
        return -1;
    dprintfx(0, D_PERF_DETAIL_HI, "addVirtualSpace: Entered\n");
    if (cm::thecm != nullptr)
        cm::thecm->getClusterAvailabilityVSpace();
    const int savedFirst = vs.currentFirst;
    const int newCount = vs.count() + 1;
    // Slots are appended only while the order is shorter than the new count, so one that already
    // lies behind the count is used again.
    while (vs.orderLength() < newCount)
        vs.appendSlot();
    vs.setCount(newCount);
    int p = newCount - 1;
    // The bound p > 1 keeps V0 in front. The strict comparison puts the new space behind existing
    // ones that start at the same time t.
    while (p > 1 && t < vs.startTime(p - 1)) {
        vs.swapPositions(p - 1, p);
        p--;
    }
    vs.setCurrentRange(p, p);
    // This must come before the move: an allocation still numbered p would make the new space look
    // occupied, and the move would refuse it.
    scheduler_support::renumber_allocations(p, INT_MAX, +1);
    // The search left t no earlier than the start of p - 1, so from here the move only goes
    // forward in time, or stays where it is.
    vs.setStartTime(p, vs.startTime(p - 1));
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(p);
    int r = moveVirtualSpace(p, t);
    // The position is in range, above V0 and empty, and t was checked on entry, so a refusal means
    // the tables disagree. The count and the allocation numbers have changed by now, hence the
    // abort instead of an error return.
    if (r == -1) {
        dprintfx(D_ALWAYS, 0,
                 "BF PR: VR tried to add a new virtual space and move it, but encountered a data integrity violation. "
                 "Aborting.\n");
        std::abort();
    }
    vs.setCurrentRange(savedFirst, savedFirst);
    dprintfx(D_FULLDEBUG, 0, "BF PR: VR add  V%d at time %d\n", r, static_cast<int>(t));
    dprintfx(0, D_PERF_DETAIL_HI, "addVirtualSpace: Exiting(%d)\n", __LINE__);
    return r;
}

// Neighbour swaps carry the space to the last position, where the lower count cuts it off.
// Removing V1 of four spaces swaps 1 with 2 and 2 with 3, sets the count to 3, and turns
// allocations at V2 and V3 into V1 and V2.
int Hard::removeVirtualSpace(int i)
{
    // 1 whatever the outcome: a caller that must know asks
    // isEmptyVirtualSpace first; a refusal is only logged.
    VirtualSpaceTable& vs = virtual_spaces();
    if (i < 0 || i >= vs.count()) {
        dprintfx(D_ALWAYS, 0,
                 "BF PR: VR ERROR: remove V%d failed - virtual space is outside currently allocated range [V%d, V%d]\n",
                 i, 0, vs.count() - 1);
        return 1;
    }
    if (i == 0) {
        dprintfx(D_ALWAYS, 0, "BF PR: VR ERROR: remove V%d failed - virtual space V0 is not allowed to be removed\n", 0);
        return 1;
    }
    if (!isEmptyVirtualSpace(i)) {
        dprintfx(D_ALWAYS, 0, "BF PR: VR ERROR: remove V%d failed - ResourceAllocation present at this virtual space\n",
                 i);
        return 1;
    }
    dprintfx(0, D_PERF_DETAIL_HI, "removeVirtualSpace: Entered\n");
    scheduler_support::renumber_allocations(i + 1, INT_MAX, -1);
    for (int k = i; k <= vs.count() - 2; k++)
        vs.swapPositions(k, k + 1);
    vs.setCount(vs.count() - 1);
    dprintfx(D_FULLDEBUG, 0, "BF PR: VR remove V%d\n", i);
    dprintfx(0, D_PERF_DETAIL_HI, "removeVirtualSpace: Exiting(%d)\n", __LINE__);
    return 1;
}

// Gives an empty space the new start t and returns the number it then has, which can differ from
// i; callers must go on with the returned one. Every refusal returns -1 before anything is
// changed.
int Hard::moveVirtualSpace(int i, long t)
{
    VirtualSpaceTable& vs = virtual_spaces();
    if (i < 0 || i >= vs.count()) {
        dprintfx(D_ALWAYS, 0,
                 "BF PR: VR ERROR: move V%d to %d failed - virtual space is outside currently allocated range [V%d, "
                 "V%d]\n",
                 i, static_cast<int>(t), 0, vs.count() - 1);
        return -1;
    }
    if (i == 0) {
        dprintfx(D_ALWAYS, 0,
                 "BF PR: VR ERROR: move V%d to time %d failed - virtual space V0 is not allowed to be moved\n", 0,
                 static_cast<int>(t));
        return -1;
    }
    if (!isEmptyVirtualSpace(i)) {
        dprintfx(D_ALWAYS, 0,
                 "BF PR: VR ERROR: move V%d to time %d failed - ResourceAllocation present at this virtual space\n", i,
                 static_cast<int>(t));
        return -1;
    }
    if (vs.startTime(0) > t) {
        dprintfx(D_ALWAYS, 0, "BF PR: VR ERROR: move V%d to time %d failed - requested time is before now, %d\n", i,
                 static_cast<int>(t), static_cast<int>(vs.startTime(0)));
        return -1;
    }
    dprintfx(0, D_PERF_DETAIL_HI, "moveVirtualSpace: Entered\n");
    const int savedFirst = vs.currentFirst, savedLast = vs.currentLast;
    const long t0 = vs.startTime(i);
    // The range holds just the moved space, and its first number is read back after the walk as
    // the space's new place. Without a daemon object no walk takes place and the number stays i.
    vs.setCurrentRange(i, i);
    if (cm::thecm != nullptr) {
        cm* d = cm::thecm;
        ClusterAvailabilityVSpace* space = d->getClusterAvailabilityVSpace();
        // The index is placed at the old start first, so that the walk below runs from there to t.
        space->setCurrentIndexNoUpdate(space->computeIndexAtTime(t0));
        // The walk gives way to a fastpath arrival only inside the top-dog
        // search; a move stopped half-way would leave the space out of the
        // time order.
        const bool interruptible = d->fastpathInterruptible.exchange(false);
        space->setCurrentIndex(space->computeIndexAtTime(t), t);
        d->fastpathInterruptible = interruptible;
    }
    const int n = vs.currentFirst;
    vs.setStartTime(n, t);
    vs.setCurrentRange(savedFirst, savedLast);
    dprintfx(D_FULLDEBUG, 0, "BF PR: VR move V%d at time %d to V%d at time %d\n", i, static_cast<int>(t0), n,
             static_cast<int>(t));
    dprintfx(0, D_PERF_DETAIL_HI, "moveVirtualSpace: Exiting(%d)\n", __LINE__);
    return n;
}

// The answer is the highest space found for any of the job's coscheduled steps, since one late
// step is enough to hold back the whole set. It is 0 for a null job or when no step interferes;
// entries that are not a cmStep are passed over.
int Hard::computeLastInterferingVirtualSpace_coschedule(cmJob* j)
{
    int last = 0;
    if (j == nullptr)
        return last;
    UiLink<JobStep>* cur = nullptr;
    for (JobStep* js = j->getFirstCoscheduleStep(cur); js != nullptr; js = j->getNextCoscheduleStep(cur))
        if (cmStep* s = dynamic_cast<cmStep*>(js)) {
            int k = computeLastInterferingVirtualSpace(s);
            if (k > last)
                last = k;
        }
    return last;
}

// Adds the longest wall clock limit to the end of the last container, which is taken by position
// and not by comparing ends. The sum is 64-bit and capped: 2147480000 + 86400 gives 2147566400, so
// 2147483647 is returned.
long Hard::compute_top_dog_search_interval(ClusterAvailabilityVSpace& space)
{
    long long end = 0;
    if (space.containerCount > 0)
        if (ResourceUpdatingContainer* c = space.at(space.containerCount - 1))
            end = c->getExpectedEndTime();
    if (cm::thecm != nullptr)
        end += cm::thecm->longest_wall_clock_limit;
    return end > 2147483647LL ? 2147483647L : static_cast<long>(end);
}
