/*
 * Tells whether a step fits once the holders up to a chosen index have given back their resources,
 * and keeps the placement found at the lowest such index. A derived class fills the container list
 * through initialize, and dereferencing an iterator then moves the space and tries a placement
 * there. currentIndex records which holders' amounts are applied at the moment, so moves go
 * through setCurrentIndex, which applies or undoes just the difference. reset undoes them all and
 * has to run while the containers still exist.
 */
#include "scheduler/cluster_availability_space.h"

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "scheduler/accumulator.h"
#include "scheduler/hard.h"
#include "scheduler/resource_updating_container.h"

// Reading through the iterator has side effects: the space stays at the new index with its virtual
// amounts changed.
int ClusterAvailabilitySpaceIter::operator*() const
{
    if (space == nullptr)
        return 0;
    space->setCurrentIndex(ClusterAvailabilitySpaceIter(index, nullptr));
    return space->solutionExistsAtCurrentIndex();
}

ClusterAvailabilitySpace::ClusterAvailabilitySpace()
    : containers(new std::vector<ResourceUpdatingContainer*>()), noContainers(false), step(nullptr), currentIndex(-1),
      lastTestedIndex(-1), solutionIndex(NO_SOLUTION), solutionTime(0), solution(nullptr), scheduler(nullptr),
      containerCount(0)
{
    // Stays null when the running scheduler is not a Hard; placeStep then finds nothing at any
    // index.
    if (cm::thecm != nullptr)
        scheduler = dynamic_cast<Hard*>(cm::thecm->scheduler);
}

ClusterAvailabilitySpace::~ClusterAvailabilitySpace()
{
    ClusterAvailabilitySpace::freeAllocatedData();
}

void ClusterAvailabilitySpace::initialize()
{
    // The index is set without undoing earlier moves, so a space already walked forward needs
    // reset first.
    retrieveResourceContainers();
    currentIndex = -1;
}

ResourceUpdatingContainer* ClusterAvailabilitySpace::at(int i) const
{
    // Tests the vector itself, not containerCount, which keeps its old value after
    // freeAllocatedData.
    if (containers == nullptr || i < 0 || i >= static_cast<int>(containers->size()))
        return nullptr;
    return (*containers)[i];
}

void ClusterAvailabilitySpace::setCurrentIndex(ClusterAvailabilitySpaceIter it)
{
    dprintfx(0, D_PERF_HI, "ClusterAvailabilitySpace::setCurrentIndex: Entered\n");
    dprintfx(D_NEGOTIATE, 0, "BF PR: cas::setCurrentIndex(thisIndex=%d, lastIndex=%d)\n", it.index, currentIndex);
    if (it.index == currentIndex || noContainers)
        return;
    // Going from index 1 to 4 gives back holders 2, 3 and 4; returning to 1 takes the same three
    // again. The holder at the target index counts as ended, hence the inclusive upper bound.
    if (it.index > currentIndex) {
        for (int p = currentIndex + 1; p <= it.index; p++)
            if (ResourceUpdatingContainer* c = at(p))
                c->increaseVirtualResources();
    } else {
        for (int p = it.index + 1; p <= currentIndex; p++)
            if (ResourceUpdatingContainer* c = at(p))
                c->decreaseVirtualResources();
    }
    currentIndex = it.index;
    dprintfx(0, D_PERF_HI, "ClusterAvailabilitySpace::setCurrentIndex: Exiting(%d)\n", __LINE__);
}

void ClusterAvailabilitySpace::reset()
{
    setCurrentIndex(ClusterAvailabilitySpaceIter(-1, this));
}

void ClusterAvailabilitySpace::resetSchedulingState()
{
    delete solution;
    solution = nullptr;
    // NO_SOLUTION lies above any real index, so the next placement found is kept wherever it is.
    solutionIndex = NO_SOLUTION;
}

Accumulator* ClusterAvailabilitySpace::placeStep()
{
    if (step == nullptr || scheduler == nullptr)
        return nullptr;
    return scheduler->schedule_step(step, 0);
}

int ClusterAvailabilitySpace::solutionExistsAtCurrentIndex()
{
    if (noContainers)
        return 0;
    // The placement held was made at this very index, so no second attempt is needed.
    if (solutionIndex == currentIndex)
        return 1;
    lastTestedIndex = currentIndex;
    cm* d = cm::thecm;
    // A fast path arrival gives 0 without trying a placement, so 0 here does not prove that the
    // step cannot fit.
    if (d != nullptr && d->fastpathInterruptible && d->fastpathArrived) {
        dprintfx(D_NEGOTIATE, 0,
                 "FASTPATH: do_dispatching() interrupted in location 3 part II (in top-dog, before schedule_step)\n");
        return 0;
    }
    Accumulator* found = placeStep();
    dprintfx(D_NEGOTIATE, 0, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n", 0, currentIndex,
             containerCount - 1, found != nullptr ? "T" : "F");
    if (found == nullptr)
        return 0;
    // With a solution held at 7, a placement found at 9 is deleted but still answers 1, while one
    // found at 3 replaces it.
    if (solutionIndex <= currentIndex) {
        delete found;
        return 1;
    }
    delete solution;
    solutionIndex = currentIndex;
    ResourceUpdatingContainer* c = at(currentIndex);
    // Before the first holder, at index -1, there is no end time to take, and the time is 0.
    solutionTime = c != nullptr ? c->getExpectedEndTime() : 0;
    solution = found;
    return 1;
}

void ClusterAvailabilitySpace::freeAllocatedData()
{
    delete solution;
    solution = nullptr;
    if (containers != nullptr) {
        for (ResourceUpdatingContainer* c : *containers)
            delete c;
        delete containers;
        containers = nullptr;
    }
}

bool ClusterAvailabilitySpace::printHolders()
{
    if (!dprintf_flag_is_set(D_NEGOTIATE, 0))
        return false;
    for (int i = 0; i < containerCount; i++)
        if (ResourceUpdatingContainer* c = at(i))
            c->dprintfMe();
    return true;
}

ClusterAvailabilitySpaceIter ClusterAvailabilitySpace::nextInterference(ClusterAvailabilitySpaceIter it, long duration,
                                                                        long limit)
{
    // Relies on ascending end times to stop at the first miss. For ends 100, 200 and 300, duration
    // 50 and limit 260, the sums 150 and 250 pass and 350 does not, so the result is index 2.
    int p = it.index < 0 ? 0 : it.index;
    while (p < containerCount) {
        ResourceUpdatingContainer* c = at(p);
        if (c == nullptr || c->getExpectedEndTime() + duration > limit)
            break;
        p++;
    }
    return ClusterAvailabilitySpaceIter(p, it.space);
}
