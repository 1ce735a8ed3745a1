// Top dogs: a step that cannot start now is planned at the earliest time
// it surely can, its resources set aside from then on in a planning space
// of its own, so that later steps start now only where they do not delay
// it. The plan lives for one cycle; the post-processing keeps it as the
// record the next cycle compares against. Callers hold the planning locks.
#include <algorithm>
#include <climits>
#include <vector>

#include "cm/cm.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "hexaspan/cm_qx_partition_manager.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/virtual_spaces.h"
#include "scaleacross/scale_across_step_data.h"
#include "scheduler/accumulator.h"
#include "scheduler/cluster_availability_v_space.h"
#include "scheduler/dstg_sched_helper.h"
#include "scheduler/hard.h"
#include "scheduler/resource_updating_container.h"
#include "scheduler/top_dog.h"

// Counts plan entries, with a coscheduled set meant to weigh as one: a member flagged COSCHEDULE
// is skipped when it is marked non-primary. A set of three with two such members adds 1. Without a
// cm the answer is 0.
int Hard::activeTopDogCount()
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return 0;
    int n = 0;
    for (int i = 0; i < d->resource_allocation_list.size(); i++)
        if (TopDog* td = dynamic_cast<TopDog*>(d->resource_allocation_list[i]))
            if (!(td->step->stepVarsFlags() & StepVars::COSCHEDULE) || !td->step->coscheduleNonPrimary)
                n++;
    return n;
}

// Searches the availability points for the earliest one where the step fits, then plans it there
// in a new virtual space. The result is null when there is nothing to search, no solution exists
// or the dispatch was interrupted. The caller's current range of spaces is saved first and put
// back after the search.
TopDog* Hard::compute_top_dog_start_time(cmStep* s)
{
    static const char* const fn = "TopDog* Hard::compute_top_dog_start_time(cmStep*)";
    cm* d = cm::thecm;
    planningStateHeld(fn);
    VirtualSpaceTable& vs = virtual_spaces();
    const int savedFirst = vs.currentFirst, savedLast = vs.currentLast;
    ClusterAvailabilityVSpace& S = *d->getClusterAvailabilityVSpace();
    dprintfx(0, D_PERF_HI, "compute_top_dog_start_time: Entered\n");
    S.printResourceContainers();
    // Returning here needs no cleanup: neither the range of spaces nor the step held by S has been
    // changed yet.
    if (S.containerCount == 0 || S.noContainers) {
        dprintfx(0, D_PERF_HI, "compute_top_dog_start_time: Exiting(%d)\n", __LINE__);
        return nullptr;
    }
    S.setStep(s);
    S.resetSchedulingState();
    const long now = vs.startTime(0);
    const long interval = compute_top_dog_search_interval(S);
    const long long R = s->expectedWallClockRemaining();
    // The sum is made in 64 bits and capped, so a very long run time cannot overflow. An interval
    // of 2000000000 with R of 1000000000 gives 3000000000, which is cut to 2147483647.
    const long horizon = static_cast<long>(std::min<long long>(INT_MAX, static_cast<long long>(interval) + R));
    insert_reservation_virtual_space(now, horizon, nullptr, -1, 0);
    // The schedule windows of data-staging jobs hold their resources ahead
    // of the top dog.
    DstgSchedHelper* staging = DstgSchedHelper::instance();
    if (staging->countOfSchedWindows() > 0)
        staging->insertSchedWindowVirtualSpaces(s, now, horizon);
    const int state = s->state();
    dprintfx(D_NEGOTIATE, 0, "BF PR: compute_top_dog_start_time(%s) now = %d\n", s->id().chars(), static_cast<int>(now));
    // The new space begins at now as a working place for the search. It is removed again if no
    // solution turns up; otherwise the top dog's start time is read back from it.
    const int space = addVirtualSpace(now);
    vs.setCurrentRange(space, space);

    // Start times of what is already planned. They cut the search into sub-intervals, and sorting
    // them lets k move forward without ever going back.
    std::vector<long> starts;
    for (int i = 0; i < d->resource_allocation_list.size(); i++)
        if (ResourceAllocation* a = d->resource_allocation_list[i])
            starts.push_back(a->getStartTime());
    std::sort(starts.begin(), starts.end());

    int p = -1;
    size_t k = 0;
    int lo = 0;
    // Each round searches the points from lo up to, but not including, hi. Stopping at the first
    // point past the interval relies on end times that do not decrease with the index.
    while (lo != S.containerCount) {
        const long t = S.at(lo)->getExpectedEndTime();
        if (t > interval) {
            dprintfx(D_NEGOTIATE, 0,
                     "BF PR: compute_top_dog_start_time(%s) begin time after top_dog_interval, No solution exist.\n",
                     s->id().chars());
            break;
        }
        dprintfx(0, D_RESERVATION_HI, "RES: Time at beginning of sub-interval: %d.\n", static_cast<int>(t));
        // Skips the starts that a run beginning at t would reach anyway. With t = 100, R = 50 and
        // starts 120, 150 and 300, k passes 120 and 150 and stops at 300, which then bounds this
        // sub-interval. The sum is widened against overflow.
        while (k < starts.size() && static_cast<long long>(starts[k]) <= static_cast<long long>(t) + R)
            k++;
        int hi;
        // No planned start is left beyond this run, so all remaining points form one sub-interval.
        if (k == starts.size()) {
            hi = S.containerCount;
            dprintfx(0, D_RESERVATION_HI, "RES: This is the last sub-interval.\n");
        } else {
            hi = S.nextInterference(ClusterAvailabilitySpaceIter(lo, &S), static_cast<long>(R), starts[k]).index;
            dprintfx(0, D_RESERVATION_HI, "RES: Time at end of sub-interval[%d]: %d.\n", static_cast<int>(k),
                     static_cast<int>(starts[k]));
            // The point at lo ends its run before start[k]: the
            // sub-interval holds it at least.
            hi = std::max(hi, lo + 1);
        }
        dprintfx(D_NEGOTIATE, 0, "BF PR: binary searching region [%d, %d]\n", lo, hi);
        // Finds the first point with a solution by halving. This needs the sub-interval to be
        // ordered: once a point has a solution, the later ones have one too. For [4, 10) with the
        // first solution at 9, the probes are 7 (no), 9 (yes) and 8 (no), and first ends at 9.
        int first = lo, count = hi - lo;
        while (count > 0) {
            const int half = count / 2;
            const int mid = first + half;
            S.setCurrentIndex(ClusterAvailabilitySpaceIter(mid, &S));
            if (S.solutionExistsAtCurrentIndex() < 1) {
                first = mid + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        p = first;
        // The test asks S for the solution instead of looking at first, which simply equals hi
        // when every probe failed. The earliest sub-interval with a solution wins, so the search
        // ends here.
        if (S.solutionIndex != ClusterAvailabilitySpace::NO_SOLUTION)
            break;
        lo = hi;
    }
    // An interrupt drops whatever solution was found, so that nothing gets booked and the working
    // space is taken back below.
    if (fastpath_interrupt_pending(
            "FASTPATH: do_dispatching() interrupted in location 3 part III (in top-dog, after schedule_step, before virtual_assign)\n"))
        S.resetSchedulingState();

    TopDog* made = nullptr;
    if (S.solutionIndex == ClusterAvailabilitySpace::NO_SOLUTION) {
        removeVirtualSpace(vs.currentFirst);
    } else {
        p = S.solutionIndex;
        // The last probe may have looked at another point, as 8 in a search that ends at 9, so S
        // is put back on the solution before its result is used.
        S.setCurrentIndex(ClusterAvailabilitySpaceIter(p, &S));
        // A preempted step is not assigned here. The same flag later tells the tracker whether a
        // booking already counts the adapter usages.
        const bool booked = state != Step::PREEMPTED;
        if (booked)
            virtual_assign_step(s, S.solution);
        // The reusable partitions in the top dog's way are marked.
        KwCluster* cluster = KwConfig::this_cluster;
        cmQxPartitionManager* pm = qxPartitions();
        if (s->mode == Step::HEXASPAN && cluster != nullptr && cluster->qxSupported() && pm != nullptr) {
            traced_read_lock(pm->lock, fn, "qx_part_manager.lock");
            pm->setReusablePartitionTopDogInterference(s);
            traced_release(pm->lock, fn, "qx_part_manager.lock");
        }
        // A coscheduled set makes one top dog
        // per member, all in the top dog's space; the last one made is the
        // answer. A booked member's adapter usages are counted by its
        // booking; the tracker takes the rest of its share.
        for (cmStep* m : s->coscheduledSet()) {
            made = new TopDog(m);
            made->virtualSpace = vs.currentFirst;
            made->setStartTime(vs.startTime(vs.currentFirst));
            made->consideredAt = now;
            made->recordUsage();
            const int last = vs.currentLast;
            // The member's resources are needed in its own space and in every later one up to its
            // last interfering space, so the range is widened for the tracker. It is narrowed
            // again afterwards because the next member may reach a different last space.
            vs.setCurrentRange(vs.currentFirst, computeLastInterferingVirtualSpace(m));
            const std::vector<cmMachine*> locked = PreemptResourcesTracker::lockMachinesOfStep(m);
            PreemptResourcesTracker::decreaseVirtualResourcesBy(
                m, state == Step::PREEMPTED ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE,
                false, booked);
            PreemptResourcesTracker::unlockMachinesOfStep(locked);
            vs.setCurrentRange(vs.currentFirst, last);
        }
    }
    // Reached with or without a solution: the caller gets its range back, and S must not go on
    // holding this step into the next search.
    vs.setCurrentRange(savedFirst, savedLast);
    S.setStep(nullptr);
    S.resetSchedulingState();
    if (d->dispatchInterrupted) {
        dprintfx(D_NEGOTIATE, 0, "FASTPATH: do_dispatching() was interrupted in location 3 (in top-dog)\n");
        dprintfx(0, D_PERF_HI, "compute_top_dog_start_time: Exiting(%d)\n", __LINE__);
        return nullptr;
    }
    if (made == nullptr) {
        dprintfx(D_ALWAYS, 0, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", s->id().chars(), static_cast<int>(now));
        dprintfx(0, D_PERF_HI, "compute_top_dog_start_time: Exiting(%d)\n", __LINE__);
        return nullptr;
    }
    dprintfx(D_ALWAYS, 0, "BF PR: TopDog = %s, now = %d, future = %d, VS = %d\n", s->id().chars(),
             static_cast<int>(now), static_cast<int>(made->getStartTime()), made->virtualSpace);
    dprintfx(0, D_PERF_HI, "compute_top_dog_start_time: Exiting(%d)\n", __LINE__);
    return made;
}

// Gives each top dog kept by top_dog_post_process() a space in the new cycle's table, or releases
// its booking if that cannot be done. The list is empty afterwards, and the caller's range of
// spaces is restored.
void Hard::initializePersistentTopDogs()
{
    static const char* const fn = "void Hard::initializePersistentTopDogs()";
    cm* d = cm::thecm;
    if (d == nullptr || d->persistent_top_dogs.size() == 0)
        return;
    dprintfx(0, D_PERF_HI, "initializePersistentTopDogs: Entered\n");
    VirtualSpaceTable& vs = virtual_spaces();
    const int savedFirst = vs.currentFirst, savedLast = vs.currentLast;
    SimpleVector<TopDog*>& list = d->persistent_top_dogs;
    dprintfx(D_NEGOTIATE, 0, "TD: Restore %d persistent top-dog step(s).\n", list.size());
    JobStartPreemptCollection* coll = JobStartPreemptCollection::theInstance();
    traced_write_lock(coll->lock, fn, "JobStartPreemptCollection");
    const long now = vs.startTime(0);
    for (int i = 0; i < list.size(); i++) {
        TopDog* td = list[i];
        cmStep* s = td->step;
        dprintfx(D_FULLDEBUG, 0, "TD: Restore persistent top-dog %s\n", s->id().chars());
        // A start equal to now is already too late, so needed below is at least 1.
        bool restore = now < td->getStartTime();
        if (!restore) {
            const long old = td->getStartTime();
            const long moved = now + 1;
            // The slip is paid from the step's fudge, in seconds. With now = 1000 and an old start
            // of 990, moved is 1001 and needed is 11. A fudge of 30 drops to 19 and the top dog is
            // restored at 1001; a fudge of 5 is set to 0 and the top dog is released.
            const long needed = moved - old;
            const int fudge = s->topDogFudge;
            if (needed <= fudge) {
                s->topDogFudge = fudge - static_cast<int>(needed);
                dprintfx(D_NEGOTIATE, 0, "TD: adjust persistent top-dog fudge for step %s from %ds to %ds\n",
                         s->id().chars(), fudge, s->topDogFudge);
                dprintfx(D_NEGOTIATE, 0, "TD: start_time for persistent top-dog %s, %d, is %s now, %d.\n",
                         s->id().chars(), static_cast<int>(old), old < now ? "earlier than" : "equal to",
                         static_cast<int>(now));
                td->setStartTime(moved);
                dprintfx(D_NEGOTIATE, 0, "TD: start_time for persistent top-dog %s is adjusted to %d.\n",
                         s->id().chars(), static_cast<int>(moved));
                restore = true;
            } else {
                s->topDogFudge = 0;
                dprintfx(D_NEGOTIATE, 0,
                         "TD: remaining persistent fudge of %ds is not enough to account for %ds of increase in "
                         "start time for step %s\n",
                         fudge, static_cast<int>(needed), s->id().chars());
                // The new start is set for a moment so that expectedEndTime() gives the matching
                // end. The search for an overlapping top dog just chooses the message; the step is
                // released either way, and the old start is put back.
                td->setStartTime(moved);
                const long end = td->expectedEndTime();
                TopDog* other = nullptr;
                for (int j = i + 1; j < list.size() && other == nullptr; j++)
                    if (list[j]->getStartTime() < end && list[j]->expectedEndTime() >= moved)
                        other = list[j];
                if (other != nullptr)
                    dprintfx(D_NEGOTIATE, 0,
                             "TD: top-dog %s with new start_time=%d end_time=%d interferes with top-dog %s "
                             "start_time=%d end_time=%d\n",
                             s->id().chars(), static_cast<int>(moved), static_cast<int>(end),
                             other->step->id().chars(), static_cast<int>(other->getStartTime()),
                             static_cast<int>(other->expectedEndTime()));
                else
                    dprintfx(D_NEGOTIATE, 0, "TD: top-dog %s can not be moved to a new time.\n", s->id().chars());
                td->setStartTime(old);
            }
        }
        // Stays -1 both when the start could not be moved and when no space could be added, so
        // both cases end in the release below.
        int space = -1;
        if (restore) {
            space = addVirtualSpace(td->getStartTime());
            if (space < 0)
                dprintfx(D_ALWAYS, 0, "TD: ERROR: no planning space at %d for persistent top-dog %s.\n",
                         static_cast<int>(td->getStartTime()), s->id().chars());
        }
        if (space >= 0) {
            td->virtualSpace = space;
            td->recordUsage();
            vs.setCurrentRange(space, space);
            // The range must run to the last interfering space before the tracker is called, so
            // that the resources are taken from each space the run touches.
            vs.setCurrentRange(space, computeLastInterferingVirtualSpace(s));
            PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(s, PreemptResourcesTracker::TERMINATE);
            continue;
        }
        dprintfx(D_ALWAYS, 0, "TD: top-dog %s can not be restored. releasing its resources.\n", s->id().chars());
        s->writeLock(fn);
        virtual_unassign_single_step(s);
        s->unlock(fn);
        // Without this mark the object counts as an ordinary top dog, which the next
        // post-processing deletes along with the previous cycle's others.
        td->persistent = false;
    }
    traced_release(coll->lock, fn, "JobStartPreemptCollection");
    // Drops just the pointers. Post-processing entered the same objects in previous_top_dogs as
    // well.
    list.clear();
    vs.setCurrentRange(savedFirst, savedLast);
    dprintfx(0, D_PERF_HI, "initializePersistentTopDogs: Exiting(%d)\n", __LINE__);
}

// Undoes the planning of one top dog: its resources go back to the spaces it spans, then its space
// is given up and its step unbooked. The caller's range is adjusted to the table that remains.
void Hard::removeTopDogConsumer(TopDog* td)
{
    static const char* const fn = "void Hard::removeTopDogConsumer(TopDog*)";
    planningStateHeld(fn);
    cmStep* s = td->step;
    dprintfx(D_NEGOTIATE, 0, "TD: removeTopDogConsumer(%s) removing step from V%d\n", s->id().chars(), td->virtualSpace);
    // The scale-across step's local order execution reads when it was to
    // start.
    if (s->_scale_across_step_data != nullptr) {
        traced_write_lock(s->_scale_across_lock, fn, "_scale_across_lock");
        s->getScaleAcross()._top_dog_start_time = static_cast<int>(td->getStartTime());
        traced_release(s->_scale_across_lock, fn, "_scale_across_lock");
    }
    VirtualSpaceTable& vs = virtual_spaces();
    const int savedFirst = vs.currentFirst, savedLast = vs.currentLast;
    // From its own space to the last one that begins before it ends.
    const long long end = td->expectedEndTime();
    int last = 0;
    // Spaces that begin exactly at the end are left out. With spaces starting at 0, 100, 200 and
    // 300 and an end of 200, last is 1. The max() below keeps the range from ending before the top
    // dog's own space.
    for (int k = 0; k < vs.count(); k++)
        if (vs.startTime(k) < end)
            last = k;
    vs.setCurrentRange(td->virtualSpace, std::max(td->virtualSpace, last));
    // While the step is still booked, leaving out the adapter usages its
    // booking counts, as its planning did; the unbooking gives them back.
    const bool preempted = s->state() == Step::PREEMPTED;
    const std::vector<cmMachine*> locked = PreemptResourcesTracker::lockMachinesOfStep(s);
    PreemptResourcesTracker::increaseVirtualResourcesBy(
        s, preempted ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE, false, !preempted);
    PreemptResourcesTracker::unlockMachinesOfStep(locked);
    const int removed = td->virtualSpace;
    const int spaceRemoved = td->preempt();
    td->persistent = false;
    virtual_unassign_single_step(s);
    // A removed space renumbers the later ones: the saved range follows
    // them and stays within the table.
    auto follow = [&](int i) { return spaceRemoved && i > removed ? i - 1 : i; };
    // If space 2 goes, a saved range of 1 to 4 becomes 1 to 3, while a saved index of 2 stays and
    // now names the space that followed. The outer max() keeps the range from ending before it
    // begins.
    const int first = std::min(follow(savedFirst), vs.count() - 1);
    vs.setCurrentRange(first, std::max(first, std::min(follow(savedLast), vs.count() - 1)));
}

void Hard::setTopDogData(TopDog* td)
{
    static const char* const fn = "void Hard::setTopDogData(TopDog*)";
    td->step->writeLock(fn);
    td->step->setTopDogData(td);
    td->step->unlock(fn);
}

void Hard::clearTopDogData(TopDog* td)
{
    static const char* const fn = "void Hard::clearTopDogData(TopDog*)";
    td->step->writeLock(fn);
    td->step->clearTopDogData();
    td->step->unlock(fn);
}

// Printing takes the read lock, whereas setTopDogData() and clearTopDogData() change the step's
// data and take the write lock.
void Hard::printTopDogData(TopDog* td)
{
    static const char* const fn = "void Hard::printTopDogData(TopDog*)";
    td->step->readLock(fn);
    td->step->printTopDogData(td);
    td->step->unlock(fn);
}

// Logs the change and nothing more. It reads the step through td, so it has to be called before td
// is deleted.
void Hard::formerTopDog(TopDog* td)
{
    dprintfx(D_NEGOTIATE, 0, "TD: Step %s is no longer a top dog.\n", td->step->id().chars());
}

namespace {

// Returns a separate vector of pointers, so a caller can loop over it while the allocation list
// itself changes. Null entries drop out, since dynamic_cast gives null for them.
std::vector<TopDog*> planned_top_dogs(cm* d)
{
    std::vector<TopDog*> out;
    SimpleVector<ResourceAllocation*>& list = d->resource_allocation_list;
    for (int i = 0; i < list.size(); i++)
        if (TopDog* td = dynamic_cast<TopDog*>(list[i]))
            out.push_back(td);
    return out;
}

}  // namespace

void Hard::top_dog_release_plan()
{
    static const char* const fn = "void Hard::top_dog_release_plan()";
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    for (TopDog* td : planned_top_dogs(d)) {
        td->emptyMachineLists();
        // A persistent top dog keeps its booking for the next cycle, where
        // initializePersistentTopDogs() either builds on it or releases it. A preempted step was
        // not booked by the planning, so there is nothing to undo for it.
        if (td->step->state() == Step::IDLE && !td->persistent) {
            td->step->writeLock(fn);
            virtual_unassign_single_step(td->step);
            td->step->unlock(fn);
        }
    }
}

// Turns the finished plan into the record of the previous cycle. Top dogs of the cycle before are
// retired, the current ones take their place in previous_top_dogs, and the allocation list keeps
// its other entries.
void Hard::top_dog_post_process()
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    SimpleVector<ResourceAllocation*>& list = d->resource_allocation_list;
    const std::vector<TopDog*> current = planned_top_dogs(d);
    dprintfx(D_NEGOTIATE, 0, "TD: cm::thecm->countOfTopDogs() = %d.\n", activeTopDogCount());
    for (TopDog* td : current) {
        printTopDogData(td);
        if (td->persistent) {
            dprintfx(D_NEGOTIATE, 0, "TD: TopDog %s will persist across dispatch cycles\n", td->step->id().chars());
            // The index belongs to this cycle's table of spaces and means nothing in the next one,
            // where a restored top dog is given a new space.
            td->virtualSpace = -1;
            d->persistent_top_dogs.insert(td);
        }
    }
    // Old data is cleared before new data is set. A step can be a top dog in both cycles, and the
    // other order would wipe what was just recorded for it.
    for (int i = 0; i < d->previous_top_dogs.size(); i++)
        clearTopDogData(d->previous_top_dogs[i]);
    for (TopDog* td : current)
        setTopDogData(td);
    for (int i = 0; i < d->previous_top_dogs.size(); i++) {
        TopDog* td = d->previous_top_dogs[i];
        if (!td->step->topDogMark)
            formerTopDog(td);
        // A persistent object is carried over from cycle to cycle and may also stand in the
        // current plan, so it must outlive this loop.
        if (!td->persistent)
            delete td;
    }
    d->previous_top_dogs.clear();
    for (TopDog* td : current) {
        d->previous_top_dogs.insert(td);
        // Only a top dog of the plan under way keeps its step out of the
        // next cycle's decisions: a persistent one is linked again when
        // the next cycle restores it.
        if (td->step->topDog == td)
            td->step->topDog = nullptr;
    }
    // Walking down from the end means that whatever fast_remove() moves into place i comes from a
    // higher index and has already been checked, so no entry is skipped.
    for (int i = list.size() - 1; i >= 0; i--)
        if (dynamic_cast<TopDog*>(list[i]) != nullptr)
            list.fast_remove(i);
}
