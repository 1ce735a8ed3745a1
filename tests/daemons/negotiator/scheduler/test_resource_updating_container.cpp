// The holder kinds of the availability space: what each answers, the
// range each spans and that every range operation puts the table's range
// back; the reservation occurrence's times.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "backfill_steps.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "cm/cm.h"
#include "model/class_rec.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/job/reservation.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/cluster_availability_preempt_space.h"
#include "scheduler/cluster_availability_v_space.h"
#include "scheduler/hard.h"
#include "scheduler/reservation_allocation.h"
#include "scheduler/resource_updating_cm_reservation_container.h"
#include "scheduler/resource_updating_cm_step_container.h"
#include "scheduler/resource_updating_container_list.h"
#include "scheduler/resource_updating_starting_cm_step_container.h"
#include "scheduler/resource_updating_top_dog_container.h"
#include "scheduler/sched_window.h"
#include "scheduler/sched_window_allocation.h"
#include "scheduler/top_dog.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// V0 at 1000, V1 at 1100, V2 at 1200; a job with one one-task step (limit
// 3600 s) on a machine of four c1 starters; the collection's lock held for
// the requirement layer.
struct Holders : ::testing::Test {
    void SetUp() override
    {
        daemon_object();
        VirtualSpaceTable& vs = virtual_spaces();
        vs.startCycle(1000);
        vs.setCount(3);
        vs.setStartTime(1, 1100);
        vs.setStartTime(2, 1200);
        m = new cmMachine("ruc.m");
        m->get_ref("test");
        m->max_starters = 4;
        m->runclasses["c1"].max = 4;
        job = new cmJob("ruc.job");
        job->get_ref("test");
        s = backfill_steps::one_task_step(job, "c1", 0);
        s->get_ref("test");
        s->setId(string("ruc.job.0"));
        UiList<Node>::cursor_t nc = nullptr;
        s->nodes.next(nc)->addMachine(*m)->count = 1;
        coll = JobStartPreemptCollection::theInstance();
        coll->lock.p();
    }
    void TearDown() override
    {
        coll->lock.v();
        s->removeMachines();
        s->rel_ref("test");
        job->rel_ref("test");
        m->rel_ref("test");
        virtual_spaces().startCycle(1000);
    }
    std::vector<long long> tasks()
    {
        std::vector<long long> v;
        for (int p = 0; p < 3; p++)
            v.push_back(m->tasks_running.getVirtual(p));
        return v;
    }

    cmMachine* m;
    cmJob* job;
    cmStep* s;
    JobStartPreemptCollection* coll;
};

TEST_F(Holders, EachKindAnswersItsTypeAndPutsTheRangeBack)
{
    Reservation* r = new Reservation();
    r->get_ref("test");
    StartingCMStepContainer entry(s, PreemptResourcesTracker::SUSPEND, 0);
    TopDog* td = new TopDog(s);
    td->virtualSpace = 1;
    td->setStartTime(1100);
    ReservationAllocation alloc(r, {}, 1100);
    alloc.virtualSpace = 1;
    // A schedule window from V1's time for the step's run; its allocation
    // in V1 holds the only reference.
    SchedWindowAllocation* window = new SchedWindowAllocation(new SchedWindow(s, 1100));
    window->virtualSpace = 1;

    std::vector<std::unique_ptr<ResourceUpdatingContainer>> kinds;
    kinds.emplace_back(new ResourceUpdatingContainerList(1000, 1100));
    kinds.emplace_back(new ResourceUpdatingCMStepContainer(s, 1000, 1050, PreemptResourcesTracker::TERMINATE));
    kinds.emplace_back(new ResourceUpdatingStartingCMStepContainer(&entry, 1000, 1050));
    kinds.emplace_back(td->createResourceUpdatingContainer());
    kinds.emplace_back(alloc.createResourceUpdatingContainer());
    kinds.emplace_back(window->createResourceUpdatingContainer());
    VirtualSpaceTable& vs = virtual_spaces();
    for (int i = 0; i < static_cast<int>(kinds.size()); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i, kinds[i]->type());
        vs.setCurrentRange(1, 1);
        kinds[i]->decreaseVirtualResources(0, 2);
        kinds[i]->increaseVirtualResources(0, 2);
        kinds[i]->decreaseVirtualResources();
        kinds[i]->increaseVirtualResources();
        EXPECT_EQ(1, vs.currentFirst);
        EXPECT_EQ(1, vs.currentLast);
        EXPECT_EQ((std::vector<long long>{0, 0, 0}), tasks());
    }
    // The starting-step kind copies its entry's method.
    EXPECT_EQ(PreemptResourcesTracker::SUSPEND,
              static_cast<ResourceUpdatingStartingCMStepContainer*>(kinds[2].get())->preemptMethod);
    EXPECT_STREQ("ruc.job.0", kinds[2]->name());
    EXPECT_STREQ("ruc.job.0", kinds[3]->name());
    // The window's kind holds the step from the allocation's space to the
    // window's end, the step's hard limit + 5 after its start.
    EXPECT_STREQ("ruc.job.0", kinds[5]->name());
    EXPECT_EQ(1100, kinds[5]->getStartTime());
    EXPECT_EQ(1100 + 3605, kinds[5]->getExpectedEndTime());
    kinds[5]->decreaseVirtualResources();
    EXPECT_EQ((std::vector<long long>{0, 1, 1}), tasks());
    kinds[5]->increaseVirtualResources();
    EXPECT_EQ((std::vector<long long>{0, 0, 0}), tasks());
    kinds.clear();
    // Never entered into the plan: its space is not the table's to remove.
    window->virtualSpace = -1;
    delete window;
    EXPECT_EQ(nullptr, s->schedWindow);
    delete td;
    r->rel_ref("test");
}

TEST_F(Holders, ATopDogSpansFromItsOwnSpaceAndMovesWithIt)
{
    TopDog* td = new TopDog(s);
    td->virtualSpace = 1;
    td->setStartTime(1100);
    std::unique_ptr<ResourceUpdatingContainer> c(td->createResourceUpdatingContainer());
    EXPECT_EQ(1100, c->getStartTime());
    EXPECT_EQ(1100 + 3605, c->getExpectedEndTime());
    // A step of a 60 s limit started where the top dog starts.
    cmStep* shorter = backfill_steps::one_task_step(job, "c1", 1);
    shorter->stepVars()->wallClockLimit.make().hard = 60;
    EXPECT_EQ(1100 + 65, static_cast<ResourceUpdatingTopDogContainer*>(c.get())->getExpectedEndTime(shorter));

    // Taken from V1 on: the machine's task and the top dog's presence.
    c->decreaseVirtualResources();
    EXPECT_EQ((std::vector<long long>{0, 1, 1}), tasks());
    EXPECT_EQ(0, td->amount.getVirtual(0));
    EXPECT_EQ(1, td->amount.getVirtual(1));
    EXPECT_EQ(1, td->amount.getVirtual(2));
    c->increaseVirtualResources();
    EXPECT_EQ((std::vector<long long>{0, 0, 0}), tasks());
    EXPECT_EQ(0, td->amount.getVirtual(1));
    // Moved to V2: the same container spans V2 alone.
    td->virtualSpace = 2;
    td->setStartTime(1200);
    c->decreaseVirtualResources();
    EXPECT_EQ((std::vector<long long>{0, 0, 1}), tasks());
    c->increaseVirtualResources();
    c.reset();
    delete td;
}

TEST_F(Holders, AStepKeepsTheLinkToItsNewerTopDog)
{
    TopDog* last = new TopDog(s);
    TopDog* current = new TopDog(s);
    EXPECT_EQ(current, s->topDog);
    delete last;
    EXPECT_EQ(current, s->topDog);
    delete current;
    EXPECT_EQ(nullptr, s->topDog);
}

// The record the end of a cycle keeps on the step: the mark and the
// planned start, the link only for a persistent top dog; clearing drops
// all three.
TEST_F(Holders, AStepsTopDogDataKeepsTheLinkOnlyForAPersistentTopDog)
{
    for (bool persistent : {false, true}) {
        SCOPED_TRACE(persistent);
        TopDog* td = new TopDog(s);
        td->setStartTime(1605);
        td->persistent = persistent;
        s->setTopDogData(td);
        EXPECT_EQ(s->topDogMark, 1);
        EXPECT_EQ(s->topDogStartTime, 1605);
        EXPECT_EQ(s->topDog, persistent ? td : nullptr);
        s->clearTopDogData();
        EXPECT_EQ(s->topDogMark, 0);
        EXPECT_EQ(s->topDogStartTime, 0);
        EXPECT_EQ(s->topDog, nullptr);
        delete td;
    }
}

TEST_F(Holders, APlannedTopDogsAmountOpensLikeEveryOther)
{
    cm& d = daemon_object();
    TopDog* td = new TopDog(s);
    td->amount.increaseVirtual(1, 1, 1);
    d.resource_allocation_list.insert(td);
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(2);
    EXPECT_EQ(1, td->amount.getVirtual(2));
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(1);
    EXPECT_EQ(0, td->amount.getVirtual(1));
    d.resource_allocation_list.clear();
    delete td;
}

// Recorded, a top dog is on its machine once per node planned there, in
// the allocation list, counted for its class (not as a coscheduled job's
// primary step) and held in the availability space; removed, it is in
// none of them. Preempted, its space goes unless another allocation
// begins there.
TEST_F(Holders, ATopDogEntersAndLeavesThePlanWhole)
{
    struct Row {
        const char* what;
        bool coscheduledPrimary;
        bool spaceShared;
        int counted;        // the class's top dogs while recorded
    };
    const Row rows[] = {
        {"a step of two nodes on one machine", false, false, 1},
        {"a coscheduled job's primary step", true, false, 0},
        {"its space shared with another allocation", false, true, 1},
    };
    cm& d = daemon_object();
    Hard hard;
    Scheduler* saved = d.scheduler;
    d.scheduler = &hard;
    Node* second = backfill_steps::one_task_node();
    s->addNode(second);
    second->addMachine(*m)->count = 1;
    s->class_rec = d.do_get_class("c1");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        virtual_spaces().setCount(3);
        s->stepVars()->flags = row.coscheduledPrimary ? static_cast<unsigned>(StepVars::COSCHEDULE) : 0u;
        s->coscheduleNonPrimary = 0;
        const int before = s->class_rec->top_dogs;
        TopDog* td = new TopDog(s);
        td->virtualSpace = 2;
        td->setStartTime(1200);
        td->recordUsage();
        TopDog* other = nullptr;
        if (row.spaceShared) {
            other = new TopDog(s);
            other->virtualSpace = 2;
            d.resource_allocation_list.insert(other);
        }
        EXPECT_EQ(m->topDogs, (std::vector<TopDog*>{td, td}));
        EXPECT_EQ(s->class_rec->top_dogs, before + row.counted);
        ClusterAvailabilityVSpace* space = d.getClusterAvailabilityVSpace();
        EXPECT_GE(space->findTopDogContainer(td), 0);

        EXPECT_EQ(td->preempt(), row.spaceShared ? 0 : 1);
        EXPECT_EQ(virtual_spaces().count(), row.spaceShared ? 3 : 2);
        EXPECT_TRUE(m->topDogs.empty());
        EXPECT_EQ(s->class_rec->top_dogs, before);
        EXPECT_EQ(space->findTopDogContainer(td), -1);
        for (int i = 0; i < d.resource_allocation_list.size(); i++)
            EXPECT_NE(d.resource_allocation_list[i], td);
        EXPECT_EQ(s->topDog, other);
        d.resource_allocation_list.clear();
        delete other;
        delete td;
        d.deleteClusterAvailabilityVSpace();
    }
    s->stepVars()->flags = 0;
    d.scheduler = saved;
}

// A top dog the allocation list no longer holds still leaves its machine,
// its class's count, the availability space (or names its step when its
// container is gone already) and its step; another step's top dog keeps
// all of its own.
TEST_F(Holders, ATopDogMissingFromTheListLeavesTheRestOfThePlanAlone)
{
    cm& d = daemon_object();
    s->class_rec = d.do_get_class("c1");
    cmStep* s2 = backfill_steps::one_task_step(job, "c1", 1);
    s2->setId(string("ruc.job.1"));
    s2->class_rec = s->class_rec;
    s2->firstNode()->addMachine(*m)->count = 1;
    for (bool containerGone : {false, true}) {
        SCOPED_TRACE(containerGone);
        TempLogFile log("vorax-holders", D_ALWAYS | D_FULLDEBUG, 0);
        const int before = s->class_rec->top_dogs;
        TopDog* td = new TopDog(s);
        td->virtualSpace = 1;
        td->setStartTime(1100);
        td->recordUsage();
        TopDog* other = new TopDog(s2);
        other->virtualSpace = 2;
        other->setStartTime(1200);
        other->recordUsage();
        ClusterAvailabilityVSpace* space = d.getClusterAvailabilityVSpace();
        SimpleVector<ResourceAllocation*>& list = d.resource_allocation_list;
        for (int i = 0; i < list.size(); i++)
            if (list[i] == td)
                list.fast_remove(i);
        ASSERT_EQ(list.size(), 1);
        if (containerGone)
            space->removeResourceContainer(space->findTopDogContainer(td));

        td->removeUsage();
        ASSERT_EQ(list.size(), 1);
        EXPECT_EQ(list[0], other);
        EXPECT_EQ(m->topDogs, (std::vector<TopDog*>{other}));
        EXPECT_EQ(s->class_rec->top_dogs, before + 1);
        EXPECT_EQ(space->findTopDogContainer(td), -1);
        EXPECT_GE(space->findTopDogContainer(other), 0);
        EXPECT_EQ(s->topDog, nullptr);
        EXPECT_EQ(s2->topDog, other);
        EXPECT_EQ(log.text().find("ERROR: TopDog::removeUsage() did not find ruc.job.0 in CAS\n") != std::string::npos,
                  containerGone)
            << log.text();
        EXPECT_EQ(log.text().find("BF PR: ruc.job.0 (td) removed from CAS\n") != std::string::npos, !containerGone)
            << log.text();

        other->removeUsage();
        EXPECT_EQ(s->class_rec->top_dogs, before);
        delete other;
        delete td;
        d.deleteClusterAvailabilityVSpace();
    }
    s2->removeMachines();
}

TEST(ReservationOccurrence, ItsSetUpComesBeforeItsStartAndItsEndNeverWraps)
{
    daemon_object();
    struct Case {
        long start;
        int duration, setup;
        long expectStart, expectEnd;
    };
    const Case cases[] = {
        {1000, 3600, 300, 700, 4600},
        {2147483000L, 3600, 0, 2147483000L, 2147483647L},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        Reservation* r = new Reservation();
        r->get_ref("test");
        r->id = "ruc.res";
        r->duration = c.duration;
        r->setupLead = c.setup;
        ReservationAllocation* a = new ReservationAllocation(r, {}, c.start);
        EXPECT_EQ(c.expectStart, a->getStartTime());
        EXPECT_EQ(c.expectEnd, a->expectedEndTime());
        {
            std::unique_ptr<ResourceUpdatingContainer> k(a->createResourceUpdatingContainer());
            EXPECT_EQ(c.expectStart, k->getStartTime());
            EXPECT_EQ(c.expectEnd, k->getExpectedEndTime());
            EXPECT_STREQ("ruc.res", k->name());
        }
        // Made by the allocation, the container left it alone; an owning
        // one deletes it.
        EXPECT_EQ(c.expectStart, a->getStartTime());
        delete new ResourceUpdatingCMReservationContainer(a, 0, true);
        r->rel_ref("test");
    }
}

// Without a step there is no candidate; a second retrieval starts over.
TEST(PreemptionSpace, WithoutAStepItHoldsNoCandidate)
{
    ClusterAvailabilityPreemptSpace s;
    s.initialize();
    s.retrieveResourceContainers();
    EXPECT_EQ(nullptr, s.at(0));
    EXPECT_EQ(0, s.containerCount);
    EXPECT_TRUE(s.noContainers);
}

}  // namespace
