// The resource tracker: the requirement layer of a step under each method,
// its commit to the machines (once per distinct machine, consumable
// resources booked under the step's identifier), the give-back when the
// step ends, the consumable-requirement walk, the machine locks, and the
// reservation forms.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "preempt/preempt_resources_tracker.h"
#include "model/step_resources.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_resource.h"
#include "floating_cluster.h"
#include "foundation/objects/kw_config.h"
#include "records/machine/virtual_spaces.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/node_machine_usage.h"
#include "reservations/cm_reservation.h"
#include "scheduler/reservation_allocation.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

typedef PreemptResourcesTracker PRT;

class Tracker : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon_object();
        log.reset(new TempLogFile("vorax-tracker", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
        m = new cmMachine("trk.m");
        m->get_ref("test");
        m->max_starters = 8;
        m->runclasses["c1"].max = 8;
        m->stateFlags |= cmMachine::STARTD_INFO_RECEIVED;
        licence = new KwResource(string("licence"), 10);
        m->addResource(licence);
        scratch = new KwResource(string("scratch"), 10);
        m->addResource(scratch);
        coll = JobStartPreemptCollection::theInstance();
        coll->lock.p();   // the requirement layer's writers hold it
    }
    void TearDown() override
    {
        coll->lock.v();
        for (cmStep* s : steps) {
            s->decrement_count();
            s->removeMachines();
            s->rel_ref("test");
        }
        m->rel_ref("test");
        log.reset();
    }
    // A step of `nodes` nodes of one task each (licence 2, scratch 0 per
    // task), every node placed on m with `instances` instances.
    cmStep* step_on_m(int nodes, int instances, int usage = Step::SHARED)
    {
        cmStep* s = new cmStep();
        s->get_ref("test");
        s->number = static_cast<int>(steps.size());
        s->stepVars(new StepVars());
        s->stepVars()->jobClass = "c1";
        s->nodeUsage = usage;
        for (int i = 0; i < nodes; i++) {
            Task* t = new Task();
            t->numTasks = 1;
            t->addResourceReq("licence", 2);
            t->addResourceReq("scratch", 0);
            Node* n = new Node();
            n->addTask(t);
            n->minInstances = n->maxInstances = instances;
            s->addNode(n);
            n->addMachine(*m)->count = instances;
        }
        steps.push_back(s);
        return s;
    }

    cmMachine* m = nullptr;
    KwResource* licence = nullptr;
    KwResource* scratch = nullptr;
    JobStartPreemptCollection* coll = nullptr;
    std::vector<cmStep*> steps;
    std::unique_ptr<TempLogFile> log;
};

TEST_F(Tracker, RequirementsOfAStepUnderEachMethod)
{
    cmStep* s = step_on_m(2, 1, Step::NOT_SHARED);   // two nodes on one machine
    struct Row {
        int method;
        int resourceType;
        unsigned long long licence;
    } rows[] = {
        {PRT::ASSIGN_STEP, KwResource::RESOURCE_CONSUMABLE, 4},
        {PRT::TERMINATE, KwResource::RESOURCE_CONSUMABLE, 4},
        // A suspended step gives back preemptable resources only.
        {PRT::SUSPEND, KwResource::RESOURCE_CONSUMABLE, 0},
        {PRT::SUSPEND, KwResource::RESOURCE_PREEMPTABLE, 4},
        {PRT::ASSIGN_SUSPENDED_STEP, KwResource::RESOURCE_CONSUMABLE, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(PRT::toString(r.method));
        licence->_resource_type = r.resourceType;
        PRT::initializeRequirementsOnResources(s, r.method);
        PRT::increaseRequirementsOnResourcesBy(s, r.method);
        EXPECT_EQ(m->steps_running.getAmountRequirement(), 2);     // once per (node, machine) pair
        EXPECT_EQ(m->tasks_running.getAmountRequirement(), 2);
        EXPECT_EQ(m->exclusive_use.getAmountRequirement(), 1);     // not 2
        EXPECT_EQ(m->runclasses["c1"].count.getAmountRequirement(), 2);
        EXPECT_EQ(licence->current().getAmountRequirement(), r.licence);
        EXPECT_EQ(scratch->current().getAmountRequirement(), 0u);
        // Subtracting the same step leaves nothing.
        PRT::decreaseRequirementsOnResourcesBy(s, r.method);
        EXPECT_EQ(m->steps_running.getAmountRequirement(), 0);
        EXPECT_EQ(m->tasks_running.getAmountRequirement(), 0);
        EXPECT_EQ(m->exclusive_use.getAmountRequirement(), 0);
        EXPECT_EQ(m->runclasses["c1"].count.getAmountRequirement(), 0);
        EXPECT_EQ(licence->current().getAmountRequirement(), 0u);
    }
    EXPECT_EQ(log->text().find("Internal Error"), std::string::npos) << log->text();
    EXPECT_STREQ(PRT::toString(7), "UNDEFINED");
}

TEST_F(Tracker, ACommitChargesEachMachineOnceAndTheEndGivesEverythingBack)
{
    cmStep* s = step_on_m(2, 2, Step::NOT_SHARED);   // 2 nodes x 2 instances on m
    const std::vector<cmMachine*> locked = PRT::lockMachinesOfStep(s);
    EXPECT_TRUE(JobStartPreemptCollection::heldForWrite(m->cmLock));
    EXPECT_EQ(PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_STEP), 1);
    EXPECT_EQ(PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_STEP), 0);   // charged already
    PRT::unlockMachinesOfStep(locked);
    EXPECT_FALSE(JobStartPreemptCollection::heldForWrite(m->cmLock));

    EXPECT_EQ(m->steps_running, 2);
    EXPECT_EQ(m->tasks_running, 4);
    EXPECT_EQ(m->runclasses["c1"].count, 4);
    EXPECT_EQ(m->exclusive_use, 1);
    EXPECT_TRUE(m->stateFlags & cmMachine::ASSIGNED);
    // Both nodes' shares booked once, under the step's identifier; the
    // resource asked with 0 has no usage of the step at all.
    EXPECT_EQ(licence->amountUsedByStep(s->id()), 8u);
    EXPECT_EQ(licence->get_max_used(), 8u);
    EXPECT_EQ(scratch->usageNames.size(), 0);
    EXPECT_EQ(scratch->get_max_used(), 0u);

    s->decrement_count();
    EXPECT_EQ(m->steps_running, 0);
    EXPECT_EQ(m->tasks_running, 0);
    EXPECT_EQ(m->runclasses["c1"].count, 0);
    EXPECT_EQ(m->exclusive_use, 0);
    EXPECT_EQ(licence->get_max_used(), 0u);
    EXPECT_EQ(licence->usageNames.size(), 0);
}

TEST_F(Tracker, AMachineThatHasNotReportedKeepsTheStepOnce)
{
    m->stateFlags &= ~cmMachine::STARTD_INFO_RECEIVED;
    cmStep* s = step_on_m(3, 1);
    const int refs = s->display_ref();
    PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_STEP);
    ASSERT_EQ(m->unaccounted_recovery_steps_list.size(), 1u);
    EXPECT_EQ(m->unaccounted_recovery_steps_list[0], s);
    EXPECT_EQ(s->display_ref(), refs + 1);
    EXPECT_NE(log->text().find("Adding step " + std::string(s->id().chars()) + " to unaccounted_recovery_steps_list."),
              std::string::npos);
    m->releaseUnaccountedSteps();
    EXPECT_EQ(s->display_ref(), refs);
}

TEST_F(Tracker, RequirementsWithoutTheirLocksAreTold)
{
    coll->lock.v();
    cmStep* s = step_on_m(1, 1);
    PRT::initializeRequirementsOnResources(s, PRT::ASSIGN_STEP);
    coll->lock.p();
    EXPECT_NE(log->text().find("Internal Error -- the requirement layer is used without Update Queues or the "
                               "JobStartPreemptCollection lock held for write."),
              std::string::npos);
}

TEST_F(Tracker, TheRequirementWalkFindsItsResourceByScope)
{
    struct Row {
        const char* what;
        int scope;
        bool withMachine;
        bool countAll;
        int multiplier;
        unsigned long long expected;
    } rows[] = {
        {"machine first", StepResources::MACHINE_THEN_CLUSTER, true, true, 3, 6},
        {"machine only", StepResources::MACHINE_ONLY, true, true, 3, 6},
        {"cluster only", StepResources::CLUSTER_ONLY, true, true, 3, 0},
        {"preemptable only", StepResources::MACHINE_ONLY, true, false, 3, 0},
        {"multiplier 0", StepResources::MACHINE_ONLY, true, true, 0, 0},
        {"no machine", StepResources::MACHINE_ONLY, false, true, 3, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        licence->current().resetRequirement();
        StepResources f(string("test"), r.countAll, r.scope, r.withMachine ? m : nullptr, nullptr, r.multiplier, true);
        KwResourceReq req(string("licence"), 2, 1);
        req.setState(KwResourceReq::REQ_STATE_1);
        EXPECT_EQ(f(&req), 1);
        EXPECT_EQ(licence->current().getAmountRequirement(), r.expected);
    }
    // The missing holder is logged, not a stop.
    EXPECT_NE(log->text().find("no machine to look up resource licence; the requirement is skipped."),
              std::string::npos);
    // A requirement not evaluated at planning index 0 changes nothing.
    licence->current().resetRequirement();
    StepResources f(string("test"), true, StepResources::MACHINE_ONLY, m, nullptr, 3, true);
    KwResourceReq req(string("licence"), 2, 1);
    EXPECT_EQ(f(&req), 1);
    EXPECT_EQ(licence->current().getAmountRequirement(), 0u);
}

TEST_F(Tracker, ASetLocksEachMachineOnceAcrossSteps)
{
    cmMachine* other = new cmMachine("trk.other");
    other->get_ref("test");
    cmStep* a = step_on_m(1, 1);
    cmStep* victim = step_on_m(1, 1);
    UiList<Node>::cursor_t nc = nullptr;
    victim->nodes.next(nc)->addMachine(*other)->count = 1;

    // The whole-group form needs a set.
    PRT::lockMachinesOf(a, nullptr, true);
    EXPECT_FALSE(JobStartPreemptCollection::heldForWrite(m->cmLock));

    PRT::MachineSet set;
    std::unique_ptr<TempLogFile> locks(new TempLogFile("vorax-tracker-locks", D_LOCKING, 0));
    PRT::lockMachinesOf(a, &set, false);
    PRT::lockMachinesOf(victim, &set, false);   // m is in the set: not locked again
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(JobStartPreemptCollection::heldForWrite(m->cmLock));
    EXPECT_TRUE(JobStartPreemptCollection::heldForWrite(other->cmLock));
    PRT::unlockMachinesOf(&set);
    {
        // The machine locks are traced with the shared lock lines under
        // the name "cm_machine": two locks, two releases.
        const std::string text = locks->text();
        const std::string take =
            "LOCK: (static void PreemptResourcesTracker::lockMachinesOf(cmStep*, Hashtable*, bool)) "
            "Attempting to lock cm_machine for write.";
        const std::string give = "LOCK: (static void PreemptResourcesTracker::unlockMachinesOf(Hashtable*)) "
                                 "Releasing lock on cm_machine.";
        auto count = [&](const std::string& what) {
            size_t n = 0;
            for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(count(take), 2u) << text;
        EXPECT_EQ(count("Got cm_machine write lock."), 2u) << text;
        EXPECT_EQ(count(give), 2u) << text;
        EXPECT_EQ(text.find("kwmachine"), std::string::npos) << text;
    }
    locks.reset();
    EXPECT_EQ(set.size(), 2u);
    EXPECT_FALSE(JobStartPreemptCollection::heldForWrite(m->cmLock));
    EXPECT_FALSE(JobStartPreemptCollection::heldForWrite(other->cmLock));

    // The quick mark: a's machines marked, the victim's other machine not.
    PRT::markMachinesOf(a);
    EXPECT_EQ(m->preempt_mark, 1);
    EXPECT_EQ(other->preempt_mark, 0);
    PRT::unmarkMachinesOf(a);
    EXPECT_EQ(m->preempt_mark, 0);
    // Sharing a machine is asked through the marks, which are all clear
    // again afterwards; a step that has left its machines shares none.
    EXPECT_TRUE(a->sharesMachinesWithStep(victim));
    EXPECT_TRUE(victim->sharesMachinesWithStep(a));
    EXPECT_EQ(m->preempt_mark + other->preempt_mark, 0);
    victim->removeMachines();
    EXPECT_FALSE(a->sharesMachinesWithStep(victim));
    other->rel_ref("test");
}

// A floating resource a step's tasks ask for is reset with the machines'
// amounts: moving the step out of the plan and back, twice, leaves the
// floating amount where it was (a requirement left over from the first
// move would be moved again by the second).
// The counts of steps preempted in the plan, one line a machine, in the
// order of the machine names (not of their numbers).
TEST_F(Tracker, ThePlannedPreemptionCountsAreListedByMachineName)
{
    std::vector<cmMachine*> made;
    for (const char* name : {"trk.vp.b", "trk.vp.a"}) {
        cmMachine* one = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        ASSERT_NE(one, nullptr);
        made.push_back(one);
    }
    made[0]->virtuallyPreemptedStepCount = 2;
    made[1]->virtuallyPreemptedStepCount = 1;
    const size_t before = log->text().size();
    PRT::printVirtuallyPreemptedStepCounts();
    const std::string text = log->text().substr(before);
    const size_t a = text.find("BF PR: trk.vp.a->virtuallyPreemptedStepCount = 1\n");
    const size_t b = text.find("BF PR: trk.vp.b->virtuallyPreemptedStepCount = 2\n");
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(b, std::string::npos) << text;
    EXPECT_LT(a, b) << text;
    for (cmMachine* one : made)
        one->virtuallyPreemptedStepCount = 0;
}

TEST_F(Tracker, TheFloatingRequirementIsResetWithTheMachines)
{
    FloatingCluster plan("tokens", 10);
    KwResource* tokens = plan.resource;
    tokens->current().setReal(6, 0);
    cmStep* s = step_on_m(1, 2);
    UiList<Task>::cursor_t tc = nullptr;
    s->firstNode()->tasks.next(tc)->addResourceReq("tokens", 1);   // 2 tasks: 2 tokens
    PRT::initializeRequirementsOnResources(s, PRT::TERMINATE);
    PRT::increaseRequirementsOnResourcesBy(s, PRT::TERMINATE);
    EXPECT_EQ(tokens->current().getAmountRequirement(), 2u);
    PRT::initializeRequirementsOnResources(s, PRT::TERMINATE);
    EXPECT_EQ(tokens->current().getAmountRequirement(), 0u);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        PRT::increaseVirtualResourcesBy(s, PRT::TERMINATE, false);
        EXPECT_EQ(tokens->current().getVirtual(0), 4u);
        PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE, false);
        EXPECT_EQ(tokens->current().getVirtual(0), 6u);
    }
}

// A reservation's reservation_occupancy, per machine: {real, V0, V1, V2}.
std::vector<int> occupancy(cmMachine* m)
{
    std::vector<int> v{m->reservation_occupancy.getReal()};
    for (int p = 0; p <= 2; p++)
        v.push_back(m->reservation_occupancy.getVirtual(p));
    return v;
}

// The reservation forms over a reservation on a and b (c is not reserved),
// three planning spaces: each form moves exactly one unit on the reserved
// machines over its range, whatever requirement was left before, and the
// locked forms log what they did.
TEST_F(Tracker, TheReservationFormsMoveOneUnitOnTheReservedMachines)
{
    VirtualSpaceTable& vs = virtual_spaces();
    cmMachine* a = new cmMachine("trk.ra");
    cmMachine* b = new cmMachine("trk.rb");
    cmMachine* c = new cmMachine("trk.rc");
    const std::vector<cmMachine*> all{a, b, c};
    for (cmMachine* x : all)
        x->get_ref("test");
    cmReservation* r = new cmReservation();
    r->get_ref("test");
    r->id = "trk.r.1";
    r->addMachine(b);   // index order is machine-number order: a, b
    r->addMachine(a);
    ASSERT_EQ((std::vector<cmMachine*>{a, b}), reserved_machines_in_order(r));
    ReservationAllocation planned(r, {a, b}, 2000);

    typedef std::vector<int> O;
    struct Row {
        const char* name;
        int first, last;
        int leftRequirement;              // left on every machine by an earlier operation
        bool heldForR;                    // a and b are held for r now (real 1)
        std::function<void()> run;
        O reserved, other;                // occupancy of a and b, of c, after run
        const char* logged;               // expected line ("" none)
        const char* notLogged;
    };
    const Row rows[] = {
        {"the reservation's machines over V1..V2", 1, 2, 0, false,
         [&] { PRT::decreaseVirtualResourcesWithLockingBy(r); }, O{0, 0, 1, 1}, O{0, 0, 0, 0},
         "BF PR: VR -V1..2(trk.r.1)\n", ""},
        {"a requirement left at 5 still counts 1", 0, 2, 5, false,
         [&] { PRT::decreaseVirtualResourcesWithLockingBy(r); }, O{0, 1, 1, 1}, O{0, 0, 0, 0}, "", ""},
        {"the planned record's give-back undoes the decrease", 1, 2, 5, false,
         [&] {
             PRT::decreaseVirtualResourcesWithLockingBy(r);
             PRT::increaseVirtualResourcesWithLockingBy(&planned);
         },
         O{0, 0, 0, 0}, O{0, 0, 0, 0}, "BF PR: VR +V1..2(trk.r.1)\n", ""},
        {"the list form under the caller's locks", 0, 0, 5, false,
         [&] {
             PRT::lockMachinesOf(all);
             PRT::decreaseVirtualResourcesBy(all);
             PRT::unlockMachinesOf(all);
         },
         O{0, 1, 0, 0}, O{0, 1, 0, 0}, "", "BF PR: VR"},
        {"an empty range changes nothing but is logged", 2, 1, 0, false,
         [&] {
             PRT::decreaseVirtualResourcesWithLockingBy(&planned);
             PRT::decreaseVirtualResourcesBy(all);
         },
         O{0, 0, 0, 0}, O{0, 0, 0, 0}, "BF PR: VR -V2..1(trk.r.1)\n", ""},
        {"taken in the real layer: real and V0..last, once", 0, 1, 5, false,
         [&] { PRT::decreaseRealResourcesWithLockingBy(r); }, O{1, 1, 1, 0}, O{0, 0, 0, 0},
         "BF PR: VR -R..V1(trk.r.1)\n", ""},
        {"given back in the real layer", 0, 2, 5, true,
         [&] { PRT::increaseRealResourcesWithLockingBy(r); }, O{0, 0, 0, 0}, O{0, 0, 0, 0},
         "BF PR: VR +R..V2(trk.r.1)\n", ""},
        {"no space open: the real forms do nothing, silently", 0, -1, 0, true,
         [&] {
             PRT::increaseRealResourcesWithLockingBy(r);
             PRT::decreaseRealResourcesWithLockingBy(r);
         },
         O{1, 1, 1, 1}, O{0, 0, 0, 0}, "", "BF PR: VR"},
        {"no reservation", 0, 2, 0, false,
         [&] {
             PRT::decreaseVirtualResourcesWithLockingBy(static_cast<cmReservation*>(nullptr));
             PRT::decreaseVirtualResourcesWithLockingBy(static_cast<ReservationAllocation*>(nullptr));
             PRT::decreaseRealResourcesWithLockingBy(nullptr);
         },
         O{0, 0, 0, 0}, O{0, 0, 0, 0}, "", "BF PR: VR"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vs.startCycle(1000);
        vs.setCount(3);
        vs.setStartTime(1, 1100);
        vs.setStartTime(2, 1200);
        for (cmMachine* x : all) {
            const bool held = row.heldForR && x != c;
            x->reservation_occupancy.setReal(held ? 1 : 0, 2);
            x->reserving_reservation_id = held ? r->id : string();
            x->reservation_occupancy.resetRequirement();
            x->reservation_occupancy.increaseRequirement(row.leftRequirement);
        }
        if (!row.heldForR)
            a->reserving_reservation_id = b->reserving_reservation_id = r->id;
        vs.setCurrentRange(row.first, row.last);
        const size_t before = log->text().size();
        row.run();
        const std::string text = log->text().substr(before);
        EXPECT_EQ(row.reserved, occupancy(a));
        EXPECT_EQ(row.reserved, occupancy(b));
        EXPECT_EQ(row.other, occupancy(c));
        if (*row.logged) {
            EXPECT_NE(text.find(row.logged), std::string::npos) << text;
        }
        if (*row.notLogged) {
            EXPECT_EQ(text.find(row.notLogged), std::string::npos) << text;
        }
        for (cmMachine* x : all)
            EXPECT_FALSE(JobStartPreemptCollection::heldForWrite(x->cmLock));
    }
    vs.startCycle(1000);
    r->removeMachine(a, 0);
    r->removeMachine(b, 0);
    r->rel_ref("test");
    for (cmMachine* x : all)
        x->rel_ref("test");
}

}  // namespace
