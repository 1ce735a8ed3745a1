// The planning spaces of the backfill plan and the availability space that
// carries them through time: spaces added, moved and removed with the
// planned allocations renumbered, the last interfering space of a step,
// the end of the top-dog search, and the holder list (order, groups of
// equal end times, future holders, the lowest solution index).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "model/class_rec.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "records/machine/resource_amount.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/accumulator.h"
#include "scheduler/cluster_availability_v_space.h"
#include "scheduler/hard.h"
#include "scheduler/resource_allocation.h"
#include "scheduler/resource_updating_container.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

const long NOW = 1000000;

// A planned allocation that plans nothing of its own.
class Planned : public ResourceAllocation {
public:
    Planned(int vs, long start) { virtualSpace = vs; startTime = start; }
    long expectedEndTime() override { return startTime + 100; }
    ResourceUpdatingContainer* createResourceUpdatingContainer() override { return nullptr; }
};

// A holder of `units` of one amount from start to end; a planned one
// (with an allocation) spans from the allocation's space.
class Holder : public ResourceUpdatingContainer {
public:
    Holder(ResourceAmount<int>& a, int units, long start, long end, ResourceAllocation* alloc = nullptr)
        : amount(a), units(units), start(start), end(end), alloc(alloc) {}
    long getStartTime() override { return start; }
    long getExpectedEndTime() override { return end; }
    const char* name() override { return "holder"; }
    int type() override { return TOP_DOG; }
    void dprintfMe() override {}

    ResourceAmount<int>& amount;
    int units;
    long start, end;
    ResourceAllocation* alloc;

protected:
    int firstSpace() override { return alloc != nullptr ? alloc->virtualSpace : 0; }
    void applyToCurrentRange(bool giveBack) override
    {
        if (giveBack)
            amount.increaseVirtual(units);
        else
            amount.decreaseVirtual(units);
    }
};

class PlanningSpaces : public ::testing::Test {
protected:
    void SetUp() override
    {
        d = &daemon_object();
        log.reset(new TempLogFile("vorax-vspaces", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
        d->deleteClusterAvailabilityVSpace();
        virtual_spaces().startCycle(NOW);
        free.setReal(0, 15);
    }
    void TearDown() override
    {
        d->deleteClusterAvailabilityVSpace();
        for (int i = 0; i < d->resource_allocation_list.size(); i++)
            delete d->resource_allocation_list[i];
        d->resource_allocation_list.clear();
        d->longest_wall_clock_limit = 0;
        d->fastpathArrived = false;
        d->fastpathInterruptible = true;
        log.reset();
    }
    Planned* plan(int vs, long start)
    {
        Planned* p = new Planned(vs, start);
        d->resource_allocation_list[d->resource_allocation_list.size()] = p;
        return p;
    }
    // Spaces V1.. at now + 100, 200, ...
    void spaces(int n)
    {
        for (int i = 1; i <= n; i++)
            ASSERT_EQ(i, hard.addVirtualSpace(NOW + 100 * i));
    }
    std::vector<long> times()
    {
        std::vector<long> t;
        for (int i = 0; i < virtual_spaces().count(); i++)
            t.push_back(virtual_spaces().startTime(i));
        return t;
    }
    ClusterAvailabilityVSpace& space() { return *d->getClusterAvailabilityVSpace(); }
    bool logged(const char* text) { return log->text().find(text) != std::string::npos; }

    cm* d = nullptr;
    Hard hard;
    // A tracked amount: a new space copies it from its predecessor.
    ResourceAmount<int>& free = daemon_object().do_get_class("vspaces")->num_init_avail;
    std::unique_ptr<TempLogFile> log;
};

TEST_F(PlanningSpaces, AddingPlacesTheSpaceInTimeOrder)
{
    VirtualSpaceTable& vs = virtual_spaces();
    EXPECT_EQ(1, hard.addVirtualSpace(NOW + 60));
    EXPECT_TRUE(logged("BF PR: VR add  V1 at time 1000060"));
    EXPECT_EQ(2, vs.count());

    // Before V0: refused, nothing changes.
    EXPECT_EQ(-1, hard.addVirtualSpace(NOW - 1));
    EXPECT_EQ(2, vs.count());

    // Earlier than V1: placed before it; equal to V1's time: after it.
    EXPECT_EQ(1, hard.addVirtualSpace(NOW + 30));
    EXPECT_EQ(3, hard.addVirtualSpace(NOW + 60));
    EXPECT_EQ((std::vector<long>{NOW, NOW + 30, NOW + 60, NOW + 60}), times());
    EXPECT_EQ(0, vs.currentFirst);
    EXPECT_EQ(0, vs.currentLast);
}

TEST_F(PlanningSpaces, ANewSpaceStartsAsACopyOfItsPredecessor)
{
    spaces(2);
    free.setReal(4, 2);           // V0..V2 hold 4
    free.decreaseVirtual(1, 2, 2);  // V2 holds 3
    // Between V1 and V2: the copy of V1; the old V2 (now V3) keeps its
    // value.
    EXPECT_EQ(2, hard.addVirtualSpace(NOW + 150));
    EXPECT_EQ(4, free.getVirtual(2));
    EXPECT_EQ(3, free.getVirtual(3));
}

TEST_F(PlanningSpaces, RemovingRenumbersTheAllocationsAndFreesTheSlot)
{
    VirtualSpaceTable& vs = virtual_spaces();
    spaces(4);
    Planned* at3 = plan(3, NOW + 300);
    Planned* at4 = plan(4, NOW + 400);
    Planned* at1 = plan(1, NOW + 100);
    const int removedSlot = vs.slot(2);
    const int orderBefore = vs.orderLength();

    EXPECT_EQ(1, hard.removeVirtualSpace(2));
    EXPECT_EQ(2, at3->virtualSpace);
    EXPECT_EQ(3, at4->virtualSpace);
    EXPECT_EQ(1, at1->virtualSpace);
    EXPECT_EQ(4, vs.count());
    EXPECT_EQ((std::vector<long>{NOW, NOW + 100, NOW + 300, NOW + 400}), times());
    EXPECT_TRUE(logged("BF PR: VR remove V2"));

    // The next space takes the removed slot; the order does not grow.
    EXPECT_EQ(4, hard.addVirtualSpace(NOW + 500));
    EXPECT_EQ(removedSlot, vs.slot(4));
    EXPECT_EQ(orderBefore, vs.orderLength());
}

TEST_F(PlanningSpaces, RefusedRemovalsAndMovesChangeNothing)
{
    spaces(2);
    plan(2, NOW + 200);
    const std::vector<long> before = times();
    struct Case {
        int space;
        const char* text;
    } removals[] = {
        {0, "remove V0 failed - virtual space V0 is not allowed to be removed"},
        {3, "remove V3 failed - virtual space is outside currently allocated range [V0, V2]"},
        {-1, "remove V-1 failed - virtual space is outside currently allocated range [V0, V2]"},
        {2, "remove V2 failed - ResourceAllocation present at this virtual space"},
    };
    for (const Case& c : removals) {
        SCOPED_TRACE(c.space);
        EXPECT_EQ(1, hard.removeVirtualSpace(c.space));
        EXPECT_TRUE(logged(c.text));
        EXPECT_EQ(before, times());
    }
    EXPECT_EQ(-1, hard.moveVirtualSpace(2, NOW + 50));
    EXPECT_TRUE(logged("move V2 to time 1000050 failed - ResourceAllocation present at this virtual space"));
    EXPECT_EQ(-1, hard.moveVirtualSpace(0, NOW + 50));
    EXPECT_TRUE(logged("move V0 to time 1000050 failed - virtual space V0 is not allowed to be moved"));
    EXPECT_EQ(-1, hard.moveVirtualSpace(1, NOW - 5));
    EXPECT_TRUE(logged("move V1 to time 999995 failed - requested time is before now, 1000000"));
    EXPECT_EQ(before, times());
    EXPECT_FALSE(hard.isEmptyVirtualSpace(0));
    EXPECT_FALSE(hard.isEmptyVirtualSpace(2));
    EXPECT_TRUE(hard.isEmptyVirtualSpace(1));
    EXPECT_FALSE(hard.isEmptyVirtualSpace(3));
}

TEST_F(PlanningSpaces, MovingCarriesTheSpacePastOthersAndRenumbersTheirAllocations)
{
    spaces(3);
    Planned* at2 = plan(2, NOW + 200);
    Planned* at3 = plan(3, NOW + 300);
    // V1 forward past V2 and V3.
    EXPECT_EQ(3, hard.moveVirtualSpace(1, NOW + 350));
    EXPECT_EQ(1, at2->virtualSpace);
    EXPECT_EQ(2, at3->virtualSpace);
    EXPECT_EQ((std::vector<long>{NOW, NOW + 200, NOW + 300, NOW + 350}), times());
    EXPECT_TRUE(logged("BF PR: VR move V1 at time 1000100 to V3 at time 1000350"));
    // And back before both.
    EXPECT_EQ(1, hard.moveVirtualSpace(3, NOW + 10));
    EXPECT_EQ(2, at2->virtualSpace);
    EXPECT_EQ(3, at3->virtualSpace);
    EXPECT_EQ((std::vector<long>{NOW, NOW + 10, NOW + 200, NOW + 300}), times());
}

TEST_F(PlanningSpaces, AFastpathArrivalDoesNotStopAMoveHalfWay)
{
    spaces(2);
    d->fastpathInterruptible = true;
    d->fastpathArrived = true;
    EXPECT_EQ(2, hard.moveVirtualSpace(1, NOW + 250));
    EXPECT_EQ((std::vector<long>{NOW, NOW + 200, NOW + 250}), times());
    EXPECT_TRUE(d->fastpathInterruptible);
}

TEST_F(PlanningSpaces, TheMoveGivesBackWhatEndsOnTheWay)
{
    ClusterAvailabilityVSpace& s = space();
    free.setReal(0, 0);
    s.addResourceContainer(new Holder(free, 2, NOW, NOW + 100));
    s.addResourceContainer(new Holder(free, 3, NOW, NOW + 300));
    // A space at now + 150: the first holder has ended there.
    int v = hard.addVirtualSpace(NOW + 150);
    ASSERT_EQ(1, v);
    EXPECT_EQ(0, free.getVirtual(0));
    EXPECT_EQ(2, free.getVirtual(1));
    // Moved to now + 300 both have; back to now + 50 neither has.
    EXPECT_EQ(1, hard.moveVirtualSpace(1, NOW + 300));
    EXPECT_EQ(5, free.getVirtual(1));
    EXPECT_EQ(1, hard.moveVirtualSpace(1, NOW + 50));
    EXPECT_EQ(0, free.getVirtual(1));
    EXPECT_EQ(0, free.getVirtual(0));
}

TEST_F(PlanningSpaces, TheLastInterferingSpaceOfAStep)
{
    spaces(4);   // V1..V4 at now + 100 .. 400
    cmStep* s = new cmStep();
    s->get_ref("test");
    s->stepVars(new StepVars());
    s->stepVars()->wallClockLimit.make().hard = 295;   // runs 300 s with the 5 s margin
    virtual_spaces().setCurrentRange(0, 0);
    EXPECT_EQ(2, hard.computeLastInterferingVirtualSpace(s));   // ends exactly at V3
    virtual_spaces().setCurrentRange(1, 1);
    EXPECT_EQ(3, hard.computeLastInterferingVirtualSpace(s));
    virtual_spaces().setCurrentRange(0, 0);
    EXPECT_EQ(0, hard.computeLastInterferingVirtualSpace_coschedule(nullptr));
    s->rel_ref("test");
}

TEST_F(PlanningSpaces, TheTopDogSearchEndsAfterTheLastHolderPlusTheLongestLimit)
{
    d->longest_wall_clock_limit = 600;
    ClusterAvailabilityVSpace& s = space();
    EXPECT_EQ(600, hard.compute_top_dog_search_interval(s));
    s.addResourceContainer(new Holder(free, 1, NOW, NOW + 300));
    s.addResourceContainer(new Holder(free, 1, NOW, NOW + 100));
    EXPECT_EQ(NOW + 900, hard.compute_top_dog_search_interval(s));
    // A holder without an end: the horizon stays the end of time.
    s.addResourceContainer(new Holder(free, 1, NOW, 2147483647L));
    EXPECT_EQ(2147483647L, hard.compute_top_dog_search_interval(s));
}

// ---- the availability space ----

// Placements succeed at the listed indexes only.
class Scripted : public ClusterAvailabilityVSpace {
public:
    std::vector<int> fits;
    int placements = 0;

protected:
    Accumulator* placeStep() override
    {
        placements++;
        for (int i : fits)
            if (i == currentIndex)
                return new Accumulator(1);
        return nullptr;
    }
};

TEST_F(PlanningSpaces, AnEmptySpaceFindsNothing)
{
    ClusterAvailabilityVSpace& s = space();
    EXPECT_TRUE(s.noContainers);
    EXPECT_EQ(0, s.containerCount);
    EXPECT_EQ(0, *ClusterAvailabilitySpaceIter(0, &s));
    EXPECT_EQ(-1, s.computeIndexAtTime(NOW + 1000).index);
}

TEST_F(PlanningSpaces, HoldersStandInOrderOfEndAndFutureOnesAreListedApart)
{
    ClusterAvailabilityVSpace& s = space();
    Holder* h50 = new Holder(free, 1, NOW, NOW + 50);
    Holder* h30a = new Holder(free, 1, NOW, NOW + 30);
    Holder* h30b = new Holder(free, 1, NOW + 10, NOW + 30);
    s.addResourceContainer(h50);
    s.addResourceContainer(h30a);
    s.addResourceContainer(h30b);
    ASSERT_EQ(3, s.containerCount);
    EXPECT_FALSE(s.noContainers);
    EXPECT_EQ(h30a, s.at(0));
    EXPECT_EQ(h30b, s.at(1));
    EXPECT_EQ(h50, s.at(2));
    EXPECT_EQ((std::vector<ResourceUpdatingContainer*>{h30b}), s.futureContainers);

    EXPECT_EQ(-1, s.computeIndexAtTime(NOW + 29).index);
    EXPECT_EQ(1, s.computeIndexAtTime(NOW + 30).index);
    EXPECT_EQ(2, s.computeIndexAtTime(NOW + 50).index);

    EXPECT_EQ(0, s.removeResourceContainer(3));
    EXPECT_EQ(1, s.removeResourceContainer(1));
    EXPECT_TRUE(s.futureContainers.empty());
    EXPECT_EQ(2, s.containerCount);
    EXPECT_EQ(h50, s.at(1));
}

TEST_F(PlanningSpaces, EqualEndTimesMoveAsOneGroup)
{
    ClusterAvailabilityVSpace& s = space();
    s.addResourceContainer(new Holder(free, 1, NOW, NOW + 100));
    s.addResourceContainer(new Holder(free, 2, NOW, NOW + 100));
    s.addResourceContainer(new Holder(free, 4, NOW, NOW + 200));
    int v = hard.addVirtualSpace(NOW);   // a space at V0's time, walked below
    ASSERT_EQ(1, v);
    VirtualSpaceTable& vs = virtual_spaces();
    vs.setCurrentRange(1, 1);
    s.setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter(-1, nullptr));
    // To the first of the pair: both give back.
    s.setCurrentIndex(ClusterAvailabilitySpaceIter(0, nullptr));
    EXPECT_EQ(3, free.getVirtual(1));
    EXPECT_EQ(0, s.currentIndex);
    EXPECT_EQ(NOW + 100, vs.startTime(vs.currentFirst));
    // To a holder ending at the space's own time: nothing changes.
    s.setCurrentIndex(ClusterAvailabilitySpaceIter(1, nullptr));
    EXPECT_EQ(0, s.currentIndex);
    EXPECT_EQ(3, free.getVirtual(1));
    // On, then back before them all.
    s.setCurrentIndex(ClusterAvailabilitySpaceIter(2, nullptr));
    EXPECT_EQ(7, free.getVirtual(1));
    s.setCurrentIndex(ClusterAvailabilitySpaceIter(-1, nullptr));
    EXPECT_EQ(0, free.getVirtual(1));
    EXPECT_EQ(0, free.getVirtual(0));
}

TEST_F(PlanningSpaces, AFutureHolderIsTakenOnlyWhenTheWalkPassesAnotherSpace)
{
    free.setReal(10, 0);
    ClusterAvailabilityVSpace& s = space();
    s.addResourceContainer(new Holder(free, 1, NOW, NOW + 50));
    s.addResourceContainer(new Holder(free, 1, NOW, NOW + 150));
    // A top dog planned at V1 (now + 100) taking 5 until now + 500.
    ASSERT_EQ(1, hard.addVirtualSpace(NOW + 100));
    EXPECT_EQ(11, free.getVirtual(1));   // the holder ending at +50 gave back
    Planned* td = plan(1, NOW + 100);
    Holder* h = new Holder(free, 5, NOW + 100, NOW + 500, td);
    s.addResourceContainer(h);
    h->decreaseVirtualResources();       // its use from V1 on
    ASSERT_EQ(6, free.getVirtual(1));

    // A walked space from now + 120, after V1: passing no other space on
    // its way to now + 150 it does not take the top dog again.
    ASSERT_EQ(2, hard.addVirtualSpace(NOW + 120));
    EXPECT_EQ(6, free.getVirtual(2));
    virtual_spaces().setCurrentRange(2, 2);
    s.setCurrentIndexNoUpdate(s.computeIndexAtTime(NOW + 120));
    s.setCurrentIndex(ClusterAvailabilitySpaceIter(1, nullptr));
    EXPECT_EQ(2, virtual_spaces().currentFirst);
    EXPECT_EQ(7, free.getVirtual(2));

    // A walked space from now + 60, before V1: on its way to now + 150 it
    // passes V1 (and the space at +150 too) and takes the top dog.
    ASSERT_EQ(1, hard.addVirtualSpace(NOW + 60));
    EXPECT_EQ(2, td->virtualSpace);
    virtual_spaces().setCurrentRange(1, 1);
    s.setCurrentIndexNoUpdate(s.computeIndexAtTime(NOW + 60));
    EXPECT_EQ(11, free.getVirtual(1));
    s.setCurrentIndex(ClusterAvailabilitySpaceIter(1, nullptr));
    EXPECT_EQ(3, virtual_spaces().currentFirst);
    EXPECT_EQ(1, td->virtualSpace);
    EXPECT_EQ(12 - 5, free.getVirtual(3));
    EXPECT_EQ(6, free.getVirtual(1));   // V1 is the top dog's space again
}

TEST_F(PlanningSpaces, TheLowestSuccessfulIndexIsKept)
{
    ASSERT_EQ(1, hard.addVirtualSpace(NOW));   // the walked space
    virtual_spaces().setCurrentRange(1, 1);
    Scripted s;
    for (int i = 0; i < 8; i++)
        s.addResourceContainer(new Holder(free, 0, NOW, NOW + 10 * (i + 1)));
    s.fits = {3, 4, 5};
    s.setStep(reinterpret_cast<cmStep*>(&s));   // any step; the script places it
    ClusterAvailabilitySpaceIter it5(5, &s), it3(3, &s), it4(4, &s);
    EXPECT_EQ(1, *it5);
    Accumulator* at5 = s.solution;
    EXPECT_EQ(5, s.solutionIndex);
    EXPECT_EQ(1, *it3);
    EXPECT_EQ(3, s.solutionIndex);
    EXPECT_EQ(NOW + 40, s.solutionTime);
    EXPECT_NE(at5, s.solution);
    Accumulator* at3 = s.solution;
    EXPECT_EQ(1, *it4);
    EXPECT_EQ(3, s.solutionIndex);
    EXPECT_EQ(at3, s.solution);
    EXPECT_EQ(4, s.lastTestedIndex);
    const int placed = s.placements;
    EXPECT_EQ(1, *it3);   // the best index answers without placing
    EXPECT_EQ(placed, s.placements);
    EXPECT_EQ(0, *ClusterAvailabilitySpaceIter(1, &s));

    // A halving search over the positions finds the first that fits.
    s.resetSchedulingState();
    EXPECT_EQ(ClusterAvailabilitySpace::NO_SOLUTION, s.solutionIndex);
    EXPECT_EQ(nullptr, s.solution);
    s.placements = 0;
    ClusterAvailabilitySpaceIter found = std::lower_bound(s.begin(), s.end(), 1, [](int a, int b) { return a < b; });
    (void)found;
    EXPECT_EQ(3, s.solutionIndex);
    EXPECT_LE(s.placements, 4);   // floor(log2 8) + 1
    s.setStep(nullptr);
    s.reset();
    EXPECT_EQ(-1, s.currentIndex);
}

TEST_F(PlanningSpaces, NextInterferenceCountsTheHoldersThatStillFit)
{
    ClusterAvailabilityVSpace& s = space();
    for (int i = 0; i < 5; i++)
        s.addResourceContainer(new Holder(free, 0, NOW, NOW + 100 * (i + 1)));
    // A 150 s step before a holder planned at now + 400.
    EXPECT_EQ(2, s.nextInterference(ClusterAvailabilitySpaceIter(0, &s), 150, NOW + 400).index);
    EXPECT_EQ(5, s.nextInterference(ClusterAvailabilitySpaceIter(3, &s), 0, NOW + 1000).index);
    EXPECT_EQ(&s, s.nextInterference(ClusterAvailabilitySpaceIter(3, &s), 0, NOW + 1000).space);
}

}  // namespace
