// A planning space just opened starts as a copy of the space before it (V0
// as a copy of the real layer) in every amount the tracker counts; the
// spaces after it keep their values.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/machine.h"
#include "records/machine/virtual_spaces.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/node_machine_usage.h"
#include "scheduler/resource_updating_cm_step_container.h"
#include "backfill_steps.h"
#include "file_text.h"
#include "model/cm_job.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// Real r; V1 = r + 10, V2 = r + 20, V3 = r + 30 (by position).
template <class A>
void stage(A& a, int r)
{
    a.setReal(r, 3);
    for (int p = 1; p <= 3; p++)
        a.increaseVirtual(10 * p, p, p);
}

template <class A>
std::vector<long long> values(A& a)
{
    std::vector<long long> v;
    for (int p = 0; p <= 3; p++)
        v.push_back(static_cast<long long>(a.getVirtual(p)));
    return v;
}

int count_of(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        n++;
    return n;
}

// The class-user records a test's user record made: the daemon keeps its
// records for its lifetime, a test that drops its user drops them too.
void drop_class_records(UserRec* u)
{
    for (auto& e : u->uclasses)
        delete e.second;
    u->uclasses.clear();
}

TEST(TrackerVirtualSpaces, OpeningASpaceCopiesThePreviousOneInEveryTrackedAmount)
{
    cm& d = daemon_object();
    VirtualSpaceTable& vs = virtual_spaces();
    vs.startCycle(1000);
    vs.setCount(4);
    vs.setCurrentRange(0, 0);

    cmMachine* m = new cmMachine("vtrk.m");
    m->get_ref("test");
    m->runclasses["c1"].max = 4;
    KwResource* licence = new KwResource(string("licence"), 10);
    m->addResource(licence);
    GroupRec* g = new GroupRec("vtrk.g", GroupLimits());
    d.GroupList["vtrk.g"] = g;
    ClassRec* c = d.do_get_class("vtrk.c");
    UserRec* u = new UserRec("vtrk.u");
    d.UserList["vtrk.u"] = u;
    AuxClassRec* uc = u->get_uclass(c);

    stage(m->steps_running, 1);
    stage(m->tasks_running, 2);
    stage(m->exclusive_use, 1);
    stage(m->steps_scheduled, 3);
    stage(m->runclasses["c1"].count, 2);
    stage(licence->current(), 4);
    stage(g->steps_running, 1);
    stage(g->cur_total_tasks, 5);
    stage(c->num_init_avail, 6);
    stage(c->steps_running, 2);
    stage(u->cur_total_tasks, 3);
    stage(uc->steps_running, 4);
    // A switch adapter's windows and memory, and a member of an adapter
    // manager, are copied with its uses.
    KwSwitchAdapter* sw = new KwSwitchAdapter();
    sw->init(string("vtrk.sn0"));
    m->addAdapter(sw);
    KwAdapterManager* mgr = new KwAdapterManager();
    mgr->init(string("vtrk.mgr"));
    KwSwitchAdapter* member = new KwSwitchAdapter();
    member->init(string("vtrk.sn1"));
    mgr->addMember(member);
    m->addAdapter(mgr);
    stage(sw->use_count, 1);
    stage(sw->exclusive_use, 1);
    stage(sw->windows_used, 2);
    stage(sw->window_memory, 3);
    stage(member->windows_used, 4);

    // V2 opened between V1 and V3: V1's values; V3 keeps its own.
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(2);
    EXPECT_EQ((std::vector<long long>{1, 11, 11, 31}), values(m->steps_running));
    EXPECT_EQ((std::vector<long long>{2, 12, 12, 32}), values(m->tasks_running));
    EXPECT_EQ((std::vector<long long>{1, 11, 11, 31}), values(m->exclusive_use));
    EXPECT_EQ((std::vector<long long>{3, 13, 13, 33}), values(m->steps_scheduled));
    EXPECT_EQ((std::vector<long long>{2, 12, 12, 32}), values(m->runclasses["c1"].count));
    EXPECT_EQ((std::vector<long long>{4, 14, 14, 34}), values(licence->current()));
    EXPECT_EQ((std::vector<long long>{1, 11, 11, 31}), values(g->steps_running));
    EXPECT_EQ((std::vector<long long>{5, 15, 15, 35}), values(g->cur_total_tasks));
    EXPECT_EQ((std::vector<long long>{6, 16, 16, 36}), values(c->num_init_avail));
    EXPECT_EQ((std::vector<long long>{2, 12, 12, 32}), values(c->steps_running));
    EXPECT_EQ((std::vector<long long>{3, 13, 13, 33}), values(u->cur_total_tasks));
    EXPECT_EQ((std::vector<long long>{4, 14, 14, 34}), values(uc->steps_running));
    EXPECT_EQ((std::vector<long long>{1, 11, 11, 31}), values(sw->use_count));
    EXPECT_EQ((std::vector<long long>{1, 11, 11, 31}), values(sw->exclusive_use));
    EXPECT_EQ((std::vector<long long>{2, 12, 12, 32}), values(sw->windows_used));
    EXPECT_EQ((std::vector<long long>{3, 13, 13, 33}), values(sw->window_memory));
    EXPECT_EQ((std::vector<long long>{4, 14, 14, 34}), values(member->windows_used));

    // V0 opened: the real value, whatever V0 held.
    m->steps_running.increaseVirtual(7, 0, 0);
    c->num_init_avail.decreaseVirtual(2, 0, 0);
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(0);
    EXPECT_EQ(1, m->steps_running.getVirtual(0));
    EXPECT_EQ(6, c->num_init_avail.getVirtual(0));
    EXPECT_EQ(11, m->steps_running.getVirtual(1));

    d.GroupList.erase("vtrk.g");
    delete g;
    d.UserList.erase("vtrk.u");
    drop_class_records(u);
    delete u;
    vs.startCycle(1000);
    m->rel_ref("test");
}

// A running step as a holder gives its machine back in the spaces that
// start before its end, and only there; the table's range is put back.
TEST(TrackerVirtualSpaces, AStepHolderSpansTheSpacesBeforeItsEnd)
{
    daemon_object();
    VirtualSpaceTable& vs = virtual_spaces();
    vs.startCycle(1000);
    vs.setCount(3);
    vs.setStartTime(1, 1100);
    vs.setStartTime(2, 1200);
    vs.setCurrentRange(0, 2);

    cmMachine* m = new cmMachine("vtrk.holder");
    m->get_ref("test");
    m->max_starters = 4;
    m->runclasses["c1"].max = 4;
    m->stateFlags |= cmMachine::STARTD_INFO_RECEIVED;
    cmStep* s = new cmStep();
    s->get_ref("test");
    s->stepVars(new StepVars());
    s->stepVars()->jobClass = "c1";
    Task* t = new Task();
    t->numTasks = 1;
    Node* n = new Node();
    n->addTask(t);
    n->minInstances = n->maxInstances = 2;
    s->addNode(n);
    n->addMachine(*m)->count = 2;

    JobStartPreemptCollection* coll = JobStartPreemptCollection::theInstance();
    coll->lock.p();
    m->lockMachine("test");
    ASSERT_EQ(1, PreemptResourcesTracker::decreaseRealResourcesBy(s, PreemptResourcesTracker::TERMINATE));
    m->unlockMachine("test");
    ASSERT_EQ((std::vector<long long>{2, 2, 2, 0}), values(m->tasks_running));

    vs.setCurrentRange(1, 1);
    {
        // Ends at V1's time: spans V0 only.
        ResourceUpdatingCMStepContainer c(s, 1000, 1100, PreemptResourcesTracker::TERMINATE);
        c.increaseVirtualResources();
        EXPECT_EQ((std::vector<long long>{0, 2, 2, 0}), values(m->tasks_running));
        c.decreaseVirtualResources();
        EXPECT_EQ((std::vector<long long>{2, 2, 2, 0}), values(m->tasks_running));
        EXPECT_EQ(1, vs.currentFirst);
        EXPECT_EQ(1, vs.currentLast);
    }
    {
        // Ends after every space: spans them all; inactive, nothing.
        ResourceUpdatingCMStepContainer c(s, 1000, 5000, PreemptResourcesTracker::TERMINATE);
        c.increaseVirtualResources();
        EXPECT_EQ((std::vector<long long>{0, 0, 0, 0}), values(m->tasks_running));
        c.decreaseVirtualResources();
        c.active = false;
        c.increaseVirtualResources();
        EXPECT_EQ((std::vector<long long>{2, 2, 2, 0}), values(m->tasks_running));
    }
    s->decrement_count();
    coll->lock.v();
    s->removeMachines();
    s->rel_ref("test");
    m->rel_ref("test");
    vs.startCycle(1000);
}

// ---- requirements carried into the planning spaces

// A machine of four c1 starters and three spaces (V0 at 1000, V1, V2),
// the job-start collection's lock held for the requirement layer.
struct PlanFixture {
    PlanFixture()
    {
        daemon_object();
        VirtualSpaceTable& vs = virtual_spaces();
        vs.startCycle(1000);
        vs.setCount(3);
        vs.setStartTime(1, 1100);
        vs.setStartTime(2, 1200);
        m = new cmMachine("vtrk.plan");
        m->get_ref("test");
        m->max_starters = 4;
        m->runclasses["c1"].max = 4;
        job = new cmJob("vtrk.plan.job");
        job->get_ref("test");
        // Made once the spaces are there, as the amounts of a machine.
        owner.reset(new UserRec("vtrk.plan.u"));
        cls = daemon_object().do_get_class("c1");
        uclass = owner->get_uclass(cls);
        coll = JobStartPreemptCollection::theInstance();
        coll->lock.p();
    }
    ~PlanFixture()
    {
        coll->lock.v();
        for (cmStep* s : steps) {
            s->removeMachines();
            s->rel_ref("test");
        }
        job->rel_ref("test");
        m->rel_ref("test");
        for (ResourceAmount<int>* a : {&cls->steps_running, &cls->cur_total_tasks})
            a->setReal(0, 3);
        virtual_spaces().startCycle(1000);
        drop_class_records(owner.get());
    }
    // A step of the job with one node per entry, each with that many
    // instances on the machine (or on the one given).
    cmStep* step(std::vector<int> perNode, bool coscheduled = false, cmMachine* on = nullptr)
    {
        if (on == nullptr)
            on = m;
        cmStep* s = backfill_steps::one_task_step(job, "c1", static_cast<int>(steps.size()));
        s->get_ref("test");
        string id;
        id.sprintf("vtrk.plan.job.%d", static_cast<int>(steps.size()));
        s->setId(id);
        if (coscheduled)
            s->stepVars()->flags |= StepVars::COSCHEDULE;
        s->user_rec = owner.get();
        s->class_rec = cls;
        s->uclass_rec = uclass;
        UiList<Node>::cursor_t nc = nullptr;
        Node* first = s->nodes.next(nc);
        first->addMachine(*on)->count = perNode[0];
        for (size_t i = 1; i < perNode.size(); i++) {
            Task* t = new Task();
            t->numTasks = 1;
            Node* n = new Node();
            n->addTask(t);
            n->minInstances = n->maxInstances = 1;
            s->addNode(n);
            n->addMachine(*on)->count = perNode[i];
        }
        steps.push_back(s);
        return s;
    }
    std::vector<long long> tasks() { return values(m->tasks_running); }

    std::unique_ptr<UserRec> owner;
    ClassRec* cls;
    AuxClassRec* uclass;
    cmMachine* m;
    cmJob* job;
    JobStartPreemptCollection* coll;
    std::vector<cmStep*> steps;
};

TEST(TrackerPlanning, AStepIsTakenFromTheRangeAndOnlyARangeFromV0MovesThePreemptedCount)
{
    typedef PreemptResourcesTracker P;
    struct Case {
        const char* what;
        int first, last;
        std::vector<long long> taken;
        int preemptedCount;
    };
    const Case cases[] = {
        {"range from V0", 0, 1, {2, 2, 0, 0}, -1},
        {"range from V1", 1, 2, {0, 2, 2, 0}, 0},
        {"one later space", 2, 2, {0, 0, 2, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlanFixture f;
        // Two nodes on the one machine: its counts move once, by both.
        cmStep* s = f.step({1, 1});
        virtual_spaces().setCurrentRange(c.first, c.last);
        P::decreaseVirtualResourcesBy(s, P::TERMINATE, false);
        EXPECT_EQ(c.taken, f.tasks());
        EXPECT_EQ(c.preemptedCount, f.m->virtuallyPreemptedStepCount);
        // Its user, class and class-user records: one step and its two
        // tasks in the same spaces.
        std::vector<long long> one;
        for (long long t : c.taken)
            one.push_back(t > 0 ? 1 : 0);
        for (ResourceAmount<int>* a : {&f.owner->steps_running, &f.cls->steps_running, &f.uclass->steps_running})
            EXPECT_EQ(one, values(*a));
        for (ResourceAmount<int>* a : {&f.owner->cur_total_tasks, &f.cls->cur_total_tasks, &f.uclass->cur_total_tasks})
            EXPECT_EQ(c.taken, values(*a));
        P::increaseVirtualResourcesBy(s, P::TERMINATE, false);
        EXPECT_EQ((std::vector<long long>{0, 0, 0, 0}), f.tasks());
        EXPECT_EQ((std::vector<long long>{0, 0, 0, 0}), values(f.owner->steps_running));
        // Under ASSIGN_STEP only the class-user record counts the step.
        P::decreaseVirtualResourcesBy(s, P::ASSIGN_STEP, false);
        EXPECT_EQ((std::vector<long long>{0, 0, 0, 0}), values(f.owner->steps_running));
        EXPECT_EQ((std::vector<long long>{0, 0, 0, 0}), values(f.cls->steps_running));
        EXPECT_EQ(one, values(f.uclass->steps_running));
        EXPECT_EQ(c.taken, values(f.owner->cur_total_tasks));
        P::increaseVirtualResourcesBy(s, P::ASSIGN_STEP, false);
        EXPECT_EQ((std::vector<long long>{0, 0, 0, 0}), values(f.uclass->steps_running));
        EXPECT_EQ(0, f.m->virtuallyPreemptedStepCount);
        EXPECT_EQ(0, f.m->virtuallyPreemptedStepCount);
        // The locking forms do the same under the step's and machine's locks.
        P::decreaseVirtualResourcesWithLockingBy(s, P::SUSPEND);
        EXPECT_EQ(c.taken, f.tasks());
        P::increaseVirtualResourcesWithLockingBy(s, P::SUSPEND);
        EXPECT_EQ((std::vector<long long>{0, 0, 0, 0}), f.tasks());
    }
}

TEST(TrackerPlanning, AnEmptyRangeLeavesTheRequirementLayerAsItWas)
{
    typedef PreemptResourcesTracker P;
    PlanFixture f;
    cmStep* s = f.step({3});
    f.m->tasks_running.resetRequirement();
    f.m->tasks_running.increaseRequirement(5);
    virtual_spaces().setCurrentRange(2, 1);
    P::decreaseVirtualResourcesBy(s, P::TERMINATE, false);
    StartingCMStepContainer start(s, P::TERMINATE, 0);
    P::increaseVirtualResourcesByExtra(&start);
    EXPECT_EQ(5, f.m->tasks_running.getAmountRequirement());
    EXPECT_EQ((std::vector<long long>{0, 0, 0, 0}), f.tasks());
    EXPECT_EQ(0, f.m->virtuallyPreemptedStepCount);
}

TEST(TrackerPlanning, AStartingStepTakesOnlyWhatItsVictimsDoNotRelease)
{
    typedef PreemptResourcesTracker P;
    struct Case {
        const char* what;
        int starterTasks;
        std::vector<int> victimTasks;
        long long extraTasks;
        long long extraSteps;
    };
    const Case cases[] = {
        {"no victim: the whole share", 3, {}, 3, 1},
        {"one victim of one task", 3, {1}, 2, 0},
        {"a victim releasing more than needed", 1, {3}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlanFixture f;
        cmStep* s = f.step({c.starterTasks});
        StartingCMStepContainer start(s, P::TERMINATE, 0);
        PreemptPendingSet victims;
        for (int t : c.victimTasks) {
            auto* v = new PreemptPendingCMStepContainer(f.step({t}));
            v->preemptMethod = 1;
            start.directDependencies.push_back(victims.insert(v).first);
        }
        virtual_spaces().setCurrentRange(0, 1);
        P::decreaseVirtualResourcesWithLockingByExtra(&start, nullptr);
        EXPECT_EQ((std::vector<long long>{c.extraTasks, c.extraTasks, 0, 0}), f.tasks());
        EXPECT_EQ(c.extraSteps, f.m->steps_running.getVirtual(0));
        EXPECT_EQ(0, f.m->virtuallyPreemptedStepCount);
        // The caller's own step lock is held already.
        s->writeLock("test");
        P::increaseVirtualResourcesWithLockingByExtra(&start, s);
        s->unlock("test");
        EXPECT_EQ((std::vector<long long>{0, 0, 0, 0}), f.tasks());
        start.directDependencies.clear();
        for (PreemptPendingCMStepContainer* v : victims)
            delete v;
    }
}

// A victim's switch window in the plan: given back under SUSPEND only when
// preemption gives adapters back (PREEMPTION_SUPPORT 2), under TERMINATE
// whatever the setting; a step needing the window can then have it there.
// In the requirement layer adding a step counts its adapters as the plan
// does, while taking a victim off under ASSIGN_STEP counts them always.
TEST(TrackerPlanning, AVictimsWindowIsFreeInThePlanAsThePreemptionSettingSays)
{
    typedef PreemptResourcesTracker P;
    struct Case {
        const char* what;
        int mode;
        P::_backfill_preempt_method method;
        std::vector<long long> windows;   // after the give-back over V0..V1
        int added, removed;               // the requirement of its window
    };
    const Case cases[] = {
        {"suspended, adapters given back", 2, P::SUSPEND, {0, 0, 1, 0}, 1, -1},
        {"suspended, adapters kept", 3, P::SUSPEND, {1, 1, 1, 0}, 0, 0},
        {"suspended, no preemption configured", 0, P::SUSPEND, {1, 1, 1, 0}, 0, 0},
        {"terminated, adapters kept", 3, P::TERMINATE, {0, 0, 1, 0}, 1, -1},
        {"assigned, adapters kept", 3, P::ASSIGN_STEP, {1, 1, 1, 0}, 0, -1},
        {"assigned, adapters given back", 2, P::ASSIGN_STEP, {0, 0, 1, 0}, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlanFixture f;
        KwCluster* saved = KwConfig::this_cluster;
        KwCluster cluster;
        cluster.preemptionSupport = c.mode;
        KwConfig::this_cluster = &cluster;
        cmStep* s = f.step({1});
        KwSwitchAdapter* sw = new KwSwitchAdapter();
        sw->init(string("sn0"));
        sw->ready = 1;
        sw->windowIds.insert(5);
        sw->windowCount = 1;
        f.m->addAdapter(sw);
        KwAdapterUsage* u = new KwAdapterUsage();
        u->adapterName = "sn0";
        u->window = u->window2 = 5;
        s->firstNode()->machineUsage(*f.m)->addAdapter(*sw, u);
        virtual_spaces().setCurrentRange(0, 2);
        sw->charge(u);
        ASSERT_EQ((std::vector<long long>{1, 1, 1, 0}), values(sw->windows_used));

        virtual_spaces().setCurrentRange(0, 1);
        P::increaseVirtualResourcesBy(s, c.method, false);
        EXPECT_EQ(c.windows, values(sw->windows_used));
        EXPECT_EQ(c.windows, values(sw->use_count));
        AdapterReq us(string("sn0"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 1);
        EXPECT_EQ(sw->tasksFor(us, KwAdapter::WHEN_PLANNED) > 0, c.windows[0] == 0);
        P::decreaseVirtualResourcesBy(s, c.method, false);
        EXPECT_EQ((std::vector<long long>{1, 1, 1, 0}), values(sw->windows_used));

        P::initializeRequirementsOnResources(s, c.method);
        P::increaseRequirementsOnResourcesBy(s, c.method);
        EXPECT_EQ(c.added, sw->windows_used.getAmountRequirement());
        P::initializeRequirementsOnResources(s, c.method);
        P::decreaseRequirementsOnResourcesBy(s, c.method);
        EXPECT_EQ(c.removed, sw->windows_used.getAmountRequirement());
        P::initializeRequirementsOnResources(s, c.method);
        EXPECT_EQ(0, sw->windows_used.getAmountRequirement());
        sw->release(u);
        KwConfig::this_cluster = saved;
    }
}

TEST(TrackerPlanning, ACoscheduledExtraGivesBackTheMembersItsDecreaseCovered)
{
    typedef PreemptResourcesTracker P;
    // One member ended before the decrease, one ends in between.
    for (bool endsBetween : {false, true}) {
        SCOPED_TRACE(endsBetween ? "a member ends in between" : "a member ended before");
        PlanFixture f;
        cmStep* a = f.step({1}, true);
        cmStep* b = f.step({2}, true);
        StartingCMStepContainer start(a, P::TERMINATE, 0);
        virtual_spaces().setCurrentRange(0, 0);
        if (!endsBetween)
            b->changeState(Step::COMPLETED);
        P::decreaseVirtualResourcesByExtra(&start);
        EXPECT_EQ(endsBetween ? 3 : 1, f.m->tasks_running.getVirtual(0));
        if (endsBetween)
            b->changeState(Step::COMPLETED);
        P::increaseVirtualResourcesByExtra(&start);
        EXPECT_EQ((std::vector<long long>{0, 0, 0, 0}), f.tasks());
    }
}

// The adjustment of a coscheduled set by a step, the whole set asked for:
// the decrease passes over a member that has ended, and the increase gives
// back the members that decrease took, so the layers come back to where
// they were whether a member ended before the decrease or between the two.
// The members run on machines of their own, so a member given back
// without having been taken (or the other way round) shows.
TEST(TrackerPlanning, ACoscheduledSetAdjustedByAStepGivesBackTheMembersItsDecreaseCovered)
{
    typedef PreemptResourcesTracker P;
    enum Ends { NONE, BEFORE, BETWEEN };
    struct Case {
        const char* what;
        Ends ends;
        std::vector<long long> takenOnSecond;   // while taken, V0 .. V3
    };
    const Case cases[] = {
        {"no member ends", NONE, {2, 2, 0, 0}},
        {"a member ended before the decrease", BEFORE, {0, 0, 0, 0}},
        {"a member ends between the decrease and the increase", BETWEEN, {2, 2, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlanFixture f;
        cmMachine* m2 = new cmMachine("vtrk.plan.second");
        m2->get_ref("test");
        m2->max_starters = 4;
        m2->runclasses["c1"].max = 4;
        cmStep* a = f.step({1}, true);
        cmStep* b = f.step({2}, true, m2);
        virtual_spaces().setCurrentRange(0, 1);
        if (c.ends == BEFORE)
            b->changeState(Step::COMPLETED);
        P::decreaseVirtualResourcesBy(a, P::TERMINATE, true);
        EXPECT_EQ((std::vector<long long>{1, 1, 0, 0}), f.tasks());
        EXPECT_EQ(c.takenOnSecond, values(m2->tasks_running));
        EXPECT_EQ(c.ends == BEFORE ? 0 : -1, m2->virtuallyPreemptedStepCount);
        if (c.ends == BETWEEN)
            b->changeState(Step::COMPLETED);
        P::increaseVirtualResourcesBy(a, P::TERMINATE, true);
        EXPECT_EQ((std::vector<long long>{0, 0, 0, 0}), f.tasks());
        EXPECT_EQ((std::vector<long long>{0, 0, 0, 0}), values(m2->tasks_running));
        EXPECT_EQ((std::vector<long long>{0, 0, 0, 0}), values(f.owner->cur_total_tasks));
        EXPECT_EQ((std::vector<long long>{0, 0, 0, 0}), values(f.cls->steps_running));
        EXPECT_EQ(0, f.m->virtuallyPreemptedStepCount);
        EXPECT_EQ(0, m2->virtuallyPreemptedStepCount);
        b->removeMachines();
        m2->rel_ref("test");
    }
}

// Every record a step is counted on is there in the fixture but one: the
// missing one is logged as an internal error, and every other kind (the
// machine, the remaining records, the job queue daemon's scheduled steps)
// is still taken and given back.
TEST(TrackerPlanning, AStepMissingARecordIsLoggedAndItsOtherKindsAreStillApplied)
{
    typedef PreemptResourcesTracker P;
    enum Missing { USER, GROUP, CLASS_USER, CLASS, SCHEDD };
    struct Case {
        Missing missing;
        const char* logged;
    };
    const Case cases[] = {
        {USER, "has no user record"},
        {GROUP, "has no group record"},
        {CLASS_USER, "has no class-user record"},
        {CLASS, "has no class record"},
        {SCHEDD, "has no job queue daemon machine"},
    };
    cm& d = daemon_object();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        PlanFixture f;
        TempLogFile log("vorax-tracker-records", D_ALWAYS, 0);
        cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine("vtrk.plan.schedd"));
        ASSERT_NE(nullptr, schedd);
        for (int p = 0; p <= 3; p++)
            schedd->steps_scheduled.resetVirtual(p);
        if (c.missing != SCHEDD)
            f.job->scheddHost(string("vtrk.plan.schedd"));
        GroupRec* g = new GroupRec("vtrk.plan.g", GroupLimits());
        // A user without the class's record, for the class-user row.
        UserRec bare("vtrk.plan.bare");
        cmStep* s = f.step({2});
        s->group_rec = g;
        s->stepVars()->group = "vtrk.plan.g.none";
        switch (c.missing) {
        case USER:
            s->user_rec = nullptr;
            break;
        case GROUP:
            s->group_rec = nullptr;
            break;
        case CLASS_USER:
            s->user_rec = &bare;
            s->uclass_rec = nullptr;
            break;
        case CLASS:
            s->class_rec = nullptr;
            s->stepVars()->jobClass = "vtrk.plan.none";
            break;
        case SCHEDD:
            break;
        }
        UserRec* user = c.missing == CLASS_USER ? &bare : f.owner.get();
        struct Kind {
            Missing which;
            ResourceAmount<int>* steps;
        };
        const Kind kinds[] = {
            {USER, &user->steps_running},
            {GROUP, &g->steps_running},
            {CLASS_USER, &f.uclass->steps_running},
            {CLASS, &f.cls->steps_running},
            {SCHEDD, &schedd->steps_scheduled},
        };
        virtual_spaces().setCurrentRange(0, 1);
        P::decreaseVirtualResourcesBy(s, P::TERMINATE, false);
        EXPECT_EQ((std::vector<long long>{2, 2, 0, 0}), f.tasks());
        for (const Kind& k : kinds) {
            if (k.which != c.missing) {
                EXPECT_EQ((std::vector<long long>{1, 1, 0, 0}), values(*k.steps)) << k.which;
            }
        }
        P::increaseVirtualResourcesBy(s, P::TERMINATE, false);
        EXPECT_EQ((std::vector<long long>{0, 0, 0, 0}), f.tasks());
        for (const Kind& k : kinds)
            EXPECT_EQ((std::vector<long long>{0, 0, 0, 0}), values(*k.steps)) << k.which;
        const std::string text = log.text();
        const std::string line = std::string("Internal Error -- step ") + s->id().chars() + " " + c.logged;
        EXPECT_EQ(2, count_of(text, line)) << text;
        EXPECT_EQ(2, count_of(text, "Internal Error")) << text;
        s->group_rec = nullptr;
        s->user_rec = nullptr;
        delete g;
        drop_class_records(&bare);
        schedd->rel_ref("test");
        (void)d;
    }
}

}  // namespace
