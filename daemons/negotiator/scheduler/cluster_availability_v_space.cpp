/*
 * Builds a list of what holds machines now or is planned to, sorted by end time, and walks one
 * planning space along it. retrieveResourceContainers fills the list for a cycle from steps,
 * pending starts, planned allocations and reservations; addResourceContainer and
 * removeResourceContainer change it later and keep the order. setCurrentIndex moves the first
 * space of the current range to a holder's end, giving back or taking resources on the way, while
 * currentIndex remembers where the last walk stopped. futureContainers shares its pointers with
 * the main list, and both the walk and the lookup by time rely on the sort order.
 */
#include "scheduler/cluster_availability_v_space.h"

#include <algorithm>

#include "cm/cm.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/machine/virtual_spaces.h"
#include "reservations/cm_reservation.h"
#include "scheduler/reservation_allocation.h"
#include "scheduler/resource_allocation.h"
#include "scheduler/resource_updating_cm_reservation_container.h"
#include "scheduler/resource_updating_cm_step_container.h"
#include "scheduler/resource_updating_sched_window_allocation_container.h"
#include "scheduler/resource_updating_starting_cm_step_container.h"
#include "scheduler/resource_updating_top_dog_container.h"
#include "scheduler/scheduler_support.h"

// Drops pointers only: the objects are shared with the main list, so they must not be deleted from
// here.
ClusterAvailabilityVSpace::~ClusterAvailabilityVSpace()
{
    futureContainers.clear();
}

void ClusterAvailabilityVSpace::freeAllocatedData()
{
    futureContainers.clear();
}

// Relies on the ascending sort, which puts equal end times next to each other. With ends 100, 200,
// 200, 300, position 1 gives 2 and position 0 stays 0. The range check comes first because -1, the
// place before the first holder, has no end time to read.
int ClusterAvailabilityVSpace::lastOfGroup(int i) const
{
    if (i < 0 || i >= containerCount - 1)
        return i;
    long end = at(i)->getExpectedEndTime();
    while (i + 1 < containerCount && at(i + 1)->getExpectedEndTime() == end)
        i++;
    return i;
}

// Each source appends to a local vector that is sorted and copied into the member at the end, so
// the order in which the sources are read does not matter.
void ClusterAvailabilityVSpace::retrieveResourceContainers()
{
    static const char* const fn = "ClusterAvailabilityVSpace::retrieveResourceContainers";
    futureContainers.clear();
    // The base version is called by name, since the override in this class empties nothing but the
    // future list.
    ClusterAvailabilitySpace::freeAllocatedData();
    std::vector<ResourceUpdatingContainer*> found;
    const long now = virtual_spaces().startTime(0);
    cm* d = cm::thecm;

    // The steps that hold machines.
    std::vector<cmStep*> steps;
    // The callback takes a reference on each step, so the pointers stay good after the scan, when
    // the loop below does the real work. The lambda captures nothing and gets the vector through
    // the untyped argument.
    if (d != nullptr)
        d->global_steppath.scan([](cmStep* s, void* a, void*) {
            s->get_ref("ClusterAvailabilityVSpace::retrieveResourceContainers");
            static_cast<std::vector<cmStep*>*>(a)->push_back(s);
        }, &steps, nullptr);
    for (cmStep* s : steps) {
        // A step counts as a holder when its state says so and its resources have not been
        // released yet.
        if (scheduler_support::holds_resources_state(s->state()) && !s->resourcesReleased) {
            if (PreemptResourcesTracker::machinesOf(s).empty()) {
                dprintfx(D_FULLDEBUG, 0, "BF PR: CAS skip step %s in state %s that doesn't hold any resource.\n",
                         s->id().chars(), s->stateName());
            } else {
                // Its hard end, its fudge and 5 seconds, summed in 64 bits
                // and capped; a step without a hard limit holds its
                // machines for ever (its end time was never set).
                long long e = s->hardWallClockLimit() < 0
                                  ? 2147483647LL
                                  : static_cast<long long>(s->expected_end_time) + s->topDogFudge + 5;
                // The cap keeps the end within signed 32 bits. An expected end of 1000 with a
                // fudge of 60 gives 1065; an end of 2147483640 with the same fudge sums to
                // 2147483705 and becomes 2147483647.
                long end = e > 2147483647LL ? 2147483647L : static_cast<long>(e);
                // The step still has its machines, so it must not end at or before V0's time,
                // where they would count as free at once. With now at 5000, an end of 4990 or 5000
                // becomes 5001.
                if (end <= now) {
                    dprintfx(D_ALWAYS, 0, "BF PR: expected_end_time for terminating job step %s, %d, is %s now, %d.\n",
                             s->id().chars(), static_cast<int>(end), end < now ? "earlier than" : "equal to",
                             static_cast<int>(now));
                    dprintfx(D_ALWAYS, 0, "BF PR: expected_end_time for job step %s is adjusted to %d.\n",
                             s->id().chars(), static_cast<int>(now + 1));
                    end = now + 1;
                }
                found.push_back(new ResourceUpdatingCMStepContainer(s, now, end, PreemptResourcesTracker::TERMINATE));
            }
        }
        // Pairs with the reference taken in the scan, for skipped steps as well as for those that
        // got a container.
        s->rel_ref(fn);
    }

    // The starts waiting in the job-start collection, from now to their
    // expected end (the caller holds the collection's lock; a step being
    // removed is not listed).
    if (JobStartPreemptCollection* coll = JobStartPreemptCollection::me)
        for (StartingCMStepContainer* c : coll->startingList)
            if (c->step != nullptr && c->step->state() != Step::REMOVE_PENDING)
                found.push_back(JobStartPreemptCollection::availabilityContainer(c));

    // The planned allocations.
    if (d != nullptr) {
        SimpleVector<ResourceAllocation*>& list = d->resource_allocation_list;
        for (int i = 0; i < list.size(); i++) {
            if (list[i] == nullptr)
                continue;
            // An allocation may yield no container. One that does goes into both lists as the same
            // pointer, so the walk can later take its resources at its start and return them at
            // its end.
            if (ResourceUpdatingContainer* c = list[i]->createResourceUpdatingContainer()) {
                found.push_back(c);
                futureContainers.push_back(c);
            }
        }
    }

    // The reservations holding their machines now (SETUP or ACTIVE; for a
    // recurring one its current occurrence), unless a bound step's
    // placement has them: each gives its machines back at its end, through
    // a record of its own from space 0.
    if (d != nullptr) {
        std::vector<cmReservation*> holding;
        BTreeManager<cmReservation, string>& index = d->global_reservation_path;
        BTreeManager<cmReservation, string>::Path p(0, 5);
        traced_read_lock(index.lock, fn, "global_reservation_path.lock");
        for (cmReservation* r = static_cast<cmReservation*>(index.path.locate_first(p)); r;
             r = static_cast<cmReservation*>(index.path.locate_next(p))) {
            // For a recurring reservation the status that counts is that of its first occurrence;
            // the cast gives null when there is none, and the reservation is skipped below.
            cmReservation* holder = r->isRecurring() ? dynamic_cast<cmReservation*>(r->firstOccurrence) : r;
            if (holder == nullptr || !r->includeFirstOccurrence ||
                (holder->reservationStatus != RESERVATION_SETUP && holder->reservationStatus != RESERVATION_ACTIVE))
                continue;
            // Referenced while the index lock is held, so the holder can still be used after the
            // release. The containers are then built without keeping the index locked.
            holder->get_ref(fn);
            holding.push_back(holder);
        }
        traced_release(index.lock, fn, "global_reservation_path.lock");
        for (cmReservation* holder : holding) {
            found.push_back(ResourceUpdatingCMReservationContainer::holding(holder));
            holder->rel_ref(fn);
        }
    }

    // Created before the count is checked, so the list exists, though empty, even when nothing
    // holds machines.
    containers = new std::vector<ResourceUpdatingContainer*>();
    const int n = static_cast<int>(found.size());
    if (n == 0) {
        noContainers = true;
        containerCount = totalUniqueEndTimes = totalRunningSteps = 0;
        return;
    }
    noContainers = false;
    // Holders with equal ends may come out in either order; that is harmless to the walk, which
    // moves such a group as a whole.
    std::sort(found.begin(), found.end(), [](ResourceUpdatingContainer* a, ResourceUpdatingContainer* b) {
        return a->getExpectedEndTime() < b->getExpectedEndTime();
    });
    *containers = found;
    containerCount = totalUniqueEndTimes = totalRunningSteps = n;
    printResourceContainers();
}

// The list takes over the container, which removeResourceContainer deletes later. A null pointer
// is ignored.
void ClusterAvailabilityVSpace::addResourceContainer(ResourceUpdatingContainer* c)
{
    if (c == nullptr)
        return;
    if (containers == nullptr)
        containers = new std::vector<ResourceUpdatingContainer*>();
    if (c->getStartTime() > virtual_spaces().startTime(0))
        futureContainers.push_back(c);
    containers->push_back(c);
    containerCount++;
    noContainers = false;
    dprintfx(D_NEGOTIATE, 0, "BF PR: CAS addResourceContainer():\n");
    c->dprintfMe();
    // One step of an insertion sort: the new holder swaps backwards past those that end strictly
    // later. Added to ends 100, 200, 300, a holder ending at 200 lands at position 2, behind the
    // one already there.
    for (int p = static_cast<int>(containers->size()) - 1;
         p > 0 && (*containers)[p - 1]->getExpectedEndTime() > c->getExpectedEndTime(); p--)
        std::swap((*containers)[p - 1], (*containers)[p]);
}

// Positions behind i move down by one, so an index found before this call must be looked up again.
int ClusterAvailabilityVSpace::removeResourceContainer(int i)
{
    if (i < 0 || i >= containerCount || containers == nullptr || i >= static_cast<int>(containers->size()))
        return 0;
    ResourceUpdatingContainer* c = (*containers)[i];
    if (c->getStartTime() > virtual_spaces().startTime(0)) {
        // Order carries no meaning in the future list, so the last pointer fills the gap. This
        // comes before the delete because the walk reads through these pointers.
        auto f = std::find(futureContainers.begin(), futureContainers.end(), c);
        if (f != futureContainers.end()) {
            *f = futureContainers.back();
            futureContainers.pop_back();
        }
    }
    containers->erase(containers->begin() + i);
    delete c;
    containerCount--;
    return 1;
}

// Meant to be fed straight from one of the find methods, whose -1 selects the first message. Both
// texts serve as printf formats and must take exactly one string.
void ClusterAvailabilityVSpace::removeFoundContainer(int i, const char* missing, const char* removed, const char* name)
{
    if (i < 0) {
        dprintfx(D_ALWAYS, 0, missing, name);
        return;
    }
    removeResourceContainer(i);
    dprintfx(D_FULLDEBUG, 0, removed, name);
}

// Works in two stages: the space first changes its place in the time-ordered table, then the
// holders between the old and new times change its amounts. Walking back undoes what walking
// forward did.
void ClusterAvailabilityVSpace::setCurrentIndex(ClusterAvailabilitySpaceIter it, long t)
{
    dprintfx(0, D_PERF_HI, "ClusterAvailabilityVSpace::setCurrentIndex: Entered\n");
    cm* d = cm::thecm;
    // An arrived fastpath step ends the walk before anything has changed, so the space, its time
    // and currentIndex still agree.
    if (d != nullptr && d->fastpathInterruptible && d->fastpathArrived) {
        dprintfx(D_NEGOTIATE, 0,
                 "FASTPATH: do_dispatching() interrupted in location 3 part I (in top-dog, before setCurrentIndex)\n");
        return;
    }
    VirtualSpaceTable& vs = virtual_spaces();
    const int w = vs.currentFirst;
    const long tw = vs.startTime(w);
    long target = t;
    if (t == -1) {
        ResourceUpdatingContainer* c = at(it.index);
        target = it.index < 0 || c == nullptr ? vs.startTime(0) : c->getExpectedEndTime();
    }
    dprintfx(D_NEGOTIATE, 0, "BF PR: cas_td::setCurrentIndex index old=%d new=%d cVS=%d cVS_TIME=%d new_TIME=%d\n",
             currentIndex, it.index, w, static_cast<int>(tw), static_cast<int>(target));
    // The space already stands at that time, so there is no holder to apply; currentIndex keeps
    // its value as well.
    if (target == tw)
        return;

    // Both ends of the walk are pushed to the last holder of their group. Otherwise a holder
    // sharing its end time with the start or the target could be applied twice or left out.
    int a = lastOfGroup(currentIndex);
    if (a != currentIndex)
        dprintfx(D_FULLDEBUG, 0, "BF PR: _index %d adjusted to %d\n", currentIndex, a);
    int b = lastOfGroup(it.index);
    if (b != it.index)
        dprintfx(D_FULLDEBUG, 0, "BF PR: index %d adjusted to %d\n", it.index, b);

    int moved = w;
    // The walked space holds no planned allocation (a move refuses an
    // occupied space): only the allocations of each space it passes follow
    // that space to its new number.
    if (target > tw) {
        // The space passes those starting at or before the target. At position 2 with later spaces
        // at 150, 200 and 300, a target of 200 takes it to position 4, and the two it passed
        // become 2 and 3.
        for (int k = w + 1; k < vs.count() && vs.startTime(k) <= target; k++) {
            vs.swapPositions(k - 1, k);
            scheduler_support::renumber_allocations(k, k, -1);
            moved = k;
        }
        vs.setCurrentRange(moved, moved);
        vs.setStartTime(moved, target);
        dprintfx(D_NEGOTIATE, 0, "BF PR: moving forward in time. TD VS old=%d new=%d\n", w, moved);
        // A holder returns resources only if it had started by the old time. One that starts later
        // was never taken out of this space, so returning it would count its machines twice.
        for (int p = a + 1; p <= b; p++) {
            ResourceUpdatingContainer* c = at(p);
            if (c != nullptr && c->getStartTime() <= tw)
                c->increaseVirtualResources(moved, moved);
        }
        // Planned holders that start on the way and outlast the target now take their share. Going
        // from 100 to 200, one planned for 120 to 250 is taken, while one for 120 to 180 has come
        // and gone and changes nothing.
        if (moved != w)
            for (ResourceUpdatingContainer* c : futureContainers)
                if (c->getStartTime() > tw && c->getStartTime() <= target && c->getExpectedEndTime() > target)
                    c->decreaseVirtualResources(moved, moved);
    } else {
        // Stops before position 0, so V0 keeps its place at the head of the table.
        for (int k = w - 1; k >= 1 && vs.startTime(k) > target; k--) {
            vs.swapPositions(k + 1, k);
            scheduler_support::renumber_allocations(k, k, +1);
            moved = k;
        }
        vs.setCurrentRange(moved, moved);
        vs.setStartTime(moved, target);
        dprintfx(D_NEGOTIATE, 0, "BF PR: moving back in time. TD VS old=%d new=%d\n", w, moved);
        // Mirror of the forward case: planned holders that had started by the old time, but not by
        // the new one, give back what they took. This runs before the holders below take theirs
        // again, the reverse of the forward order.
        if (moved != w)
            for (ResourceUpdatingContainer* c : futureContainers)
                if (c->getStartTime() > target && c->getStartTime() <= tw && c->getExpectedEndTime() > tw)
                    c->increaseVirtualResources(moved, moved);
        // Holders whose end lies between the two times are running again at the earlier one,
        // provided they had started by then.
        for (int p = b + 1; p <= a; p++) {
            ResourceUpdatingContainer* c = at(p);
            if (c != nullptr && c->getStartTime() <= target)
                c->decreaseVirtualResources(moved, moved);
        }
    }
    // The index is kept as given, not moved to the end of its group; the next walk works that out
    // again.
    currentIndex = it.index;
    vs.setCurrentRange(moved, moved);
    dprintfx(0, D_PERF_HI, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting(%d)\n", __LINE__);
}

namespace {

// The kind is compared before the static_cast, which makes the cast valid and lets each match
// function read the fields of its own container type. The first match wins.
template <class C, class P>
int find_container(const std::vector<ResourceUpdatingContainer*>* list, int kind, P match)
{
    if (list == nullptr)
        return -1;
    for (int i = 0; i < static_cast<int>(list->size()); i++) {
        ResourceUpdatingContainer* c = (*list)[i];
        if (c != nullptr && c->type() == kind && match(static_cast<C*>(c)))
            return i;
    }
    return -1;
}

}  // namespace

int ClusterAvailabilityVSpace::findCMStepContainer(cmStep* s)
{
    return find_container<ResourceUpdatingCMStepContainer>(
        containers, ResourceUpdatingContainer::CM_STEP, [s](ResourceUpdatingCMStepContainer* c) { return c->step == s; });
}

int ClusterAvailabilityVSpace::findCMReservationContainer(ReservationAllocation* a)
{
    return find_container<ResourceUpdatingCMReservationContainer>(
        containers, ResourceUpdatingContainer::CM_RESERVATION,
        [a](ResourceUpdatingCMReservationContainer* c) { return c->allocation == a; });
}

// The container whose record belongs to the reservation and starts with it.
int ClusterAvailabilityVSpace::findCMReservationContainer(cmReservation* r)
{
    return find_container<ResourceUpdatingCMReservationContainer>(
        containers, ResourceUpdatingContainer::CM_RESERVATION, [r](ResourceUpdatingCMReservationContainer* c) {
            // Compared by identity and start, not by pointer, so another object for the same
            // reservation still matches. A non-null held also proves that the allocation is there
            // for the start check.
            Reservation* held = c->allocation != nullptr ? c->allocation->reservation : nullptr;
            return held != nullptr && r != nullptr && reservation_compare(held, r) == 0 && c->allocation->startTime == r->start;
        });
}

int ClusterAvailabilityVSpace::findTopDogContainer(TopDog* td)
{
    return find_container<ResourceUpdatingTopDogContainer>(
        containers, ResourceUpdatingContainer::TOP_DOG, [td](ResourceUpdatingTopDogContainer* c) { return c->topDog == td; });
}

int ClusterAvailabilityVSpace::findStartingCMStepContainer(cmStep* s)
{
    return find_container<ResourceUpdatingStartingCMStepContainer>(
        containers, ResourceUpdatingContainer::STARTING_CM_STEP, [s](ResourceUpdatingStartingCMStepContainer* c) {
            return c->startingContainer != nullptr && c->startingContainer->step == s;
        });
}

int ClusterAvailabilityVSpace::findSchedWindowAllocationContainer(SchedWindowAllocation* w)
{
    return find_container<ResourceUpdatingSchedWindowAllocationContainer>(
        containers, ResourceUpdatingContainer::SCHED_WINDOW_ALLOCATION,
        [w](ResourceUpdatingSchedWindowAllocationContainer* c) { return c->allocation == w; });
}

// Searching from the back lands on the last holder of a group. With ends 100, 200, 200, 300, a
// time of 250 gives 2 and a time of 50 gives -1.
ClusterAvailabilitySpaceIter ClusterAvailabilityVSpace::computeIndexAtTime(long t)
{
    for (int i = containerCount - 1; i >= 0; i--) {
        ResourceUpdatingContainer* c = at(i);
        if (c != nullptr && c->getExpectedEndTime() <= t)
            return ClusterAvailabilitySpaceIter(i, this);
    }
    return ClusterAvailabilitySpaceIter(-1, nullptr);
}

void ClusterAvailabilityVSpace::printResourceContainers()
{
    // The totals follow only when printHolders reports that it printed the list.
    if (!printHolders())
        return;
    dprintfx(D_NEGOTIATE, 0, "BF PR: total running steps = %d; total unique end times = %d\n", totalRunningSteps,
             totalUniqueEndTimes);
}
