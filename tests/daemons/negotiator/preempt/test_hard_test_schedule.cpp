// The trial of a placed step against the planning spaces and the
// requirement layer (the victims still held): each check on a two-machine
// fixture, the limits that switch a check off, and a coscheduled set
// tested member by member.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "model/class_rec.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "preempt/job_start_preempt_collection.h"
#include "preempt/preempt_resources_tracker.h"
#include "scheduler/hard.h"
#include "file_text.h"
#include "floating_cluster.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/virtual_spaces.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

typedef PreemptResourcesTracker PRT;

class TrialPlacement : public ::testing::Test {
public:
    void SetUp() override
    {
        daemon_object();
        plan.reset(new FloatingCluster("tokens", 8));
        log.reset(new TempLogFile("vorax-trial-placement", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
        for (const char* name : {"tp.m0", "tp.m1"}) {
            cmMachine* m = new cmMachine(name);
            m->get_ref("test");
            m->max_starters = 4;
            m->runclasses["tpc"].name = "tpc";
            m->runclasses["tpc"].max = 4;
            m->stateFlags |= cmMachine::ON_SERVERPATH | cmMachine::STARTD_UP;
            machines.push_back(m);
        }
        licence = new KwResource(string("licence"), 10);
        machines[0]->addResource(licence);
        cls = daemon_object().do_get_class("tpc");
        cls->num_init_avail.setReal(8, 0);
        coll = JobStartPreemptCollection::theInstance();
        coll->lock.p();   // the requirement layer's writers hold it
    }
    void TearDown() override
    {
        coll->lock.v();
        for (cmStep* s : steps) {
            s->removeMachines();
            s->rel_ref("test");
        }
        for (cmMachine* m : machines)
            m->rel_ref("test");
        steps.clear();
        machines.clear();
        if (job != nullptr)
            job->rel_ref("test");   // after its steps' own references
        job = nullptr;
        group.reset();
        plan.reset();
        log.reset();
    }
    // A step of class tpc, one node with `per` tasks per instance and one
    // instance on each machine (licence `licences` per task).
    cmStep* placed_step(int per, long long licences = 0, int usage = Step::SHARED)
    {
        cmStep* s = new cmStep();
        s->get_ref("test");
        s->number = static_cast<int>(steps.size());
        s->stepVars(new StepVars());
        s->stepVars()->jobClass = "tpc";
        s->class_rec = cls;
        s->nodeUsage = usage;
        Task* t = new Task();
        t->numTasks = per;
        if (licences > 0)
            t->addResourceReq("licence", licences);
        Node* n = new Node();
        n->addTask(t);
        n->minInstances = n->maxInstances = 2;
        s->addNode(n);
        for (cmMachine* m : machines)
            n->addMachine(*m)->count = 1;
        steps.push_back(s);
        return s;
    }

    // The step's group allows one running step, and one runs: the step
    // itself when it is suspended.
    void group_at_limit()
    {
        GroupLimits limits;
        limits.maxjobs = 1;
        group.reset(new GroupRec("tp.g", limits));
        steps.back()->group_rec = group.get();
        group->steps_running.setReal(1);
        group->cur_total_tasks.setReal(4);
    }

    Hard hard;
    cmJob* job = nullptr;
    std::unique_ptr<GroupRec> group;
    std::unique_ptr<FloatingCluster> plan;
    std::vector<cmMachine*> machines;
    KwResource* licence = nullptr;
    ClassRec* cls = nullptr;
    JobStartPreemptCollection* coll = nullptr;
    std::vector<cmStep*> steps;
    std::unique_ptr<TempLogFile> log;
};

TEST_F(TrialPlacement, EachCheckRefusesWithItsLineAndANegativeLimitSwitchesItOff)
{
    struct Row {
        const char* name;
        int usage;
        long long licences;
        int licenceType;
        PRT::_backfill_preempt_method method;
        std::function<void(TrialPlacement&)> stage;
        bool fits;
        const char* line;   // the refusal's line, or "" when it fits
    } rows[] = {
        {"nothing held", Step::SHARED, 0, KwResource::RESOURCE_CONSUMABLE, PRT::TERMINATE, [](TrialPlacement&) {}, true, ""},
        {"starters full in the plan", Step::SHARED, 0, KwResource::RESOURCE_CONSUMABLE, PRT::TERMINATE,
         [](TrialPlacement& f) { f.machines[1]->tasks_running.setReal(3, 0); }, false,
         "machine::tasks_running overbooked (mach=tp.m1 step needs 2 req=0 virt=3 max=4)"},
        {"a kept victim's tasks are counted", Step::SHARED, 0, KwResource::RESOURCE_CONSUMABLE, PRT::TERMINATE,
         [](TrialPlacement& f) {
             f.machines[0]->tasks_running.setReal(1, 0);
             f.machines[0]->tasks_running.increaseRequirement(2);
         },
         false, "machine::tasks_running overbooked (mach=tp.m0 step needs 2 req=2 virt=1 max=4)"},
        {"no starter limit", Step::SHARED, 0, KwResource::RESOURCE_CONSUMABLE, PRT::TERMINATE,
         [](TrialPlacement& f) {
             f.machines[1]->max_starters = -1;
             f.machines[1]->tasks_running.setReal(30, 0);
         },
         true, ""},
        {"run class full", Step::SHARED, 0, KwResource::RESOURCE_CONSUMABLE, PRT::TERMINATE,
         [](TrialPlacement& f) { f.machines[0]->runclasses["tpc"].count.increaseRequirement(3); }, false,
         "mach->rcr::count overbooked (mach=tp.m0 rcr=tpc step needs 2 req=3 virt=0 max=4)"},
        {"no free class initiator", Step::SHARED, 0, KwResource::RESOURCE_CONSUMABLE, PRT::TERMINATE,
         [](TrialPlacement& f) { f.cls->num_init_avail.setReal(0, 0); }, false,
         "ClassRec::num_init_avail overbooked (step needs 4 req=0 max=0)"},
        {"free class initiators not counted", Step::SHARED, 0, KwResource::RESOURCE_CONSUMABLE, PRT::TERMINATE,
         [](TrialPlacement& f) { f.cls->num_init_avail.setReal(-1, 0); }, true, ""},
        // Only planned: a victim kept still holds a step on the machine.
        {"exclusive against a planned step", Step::NOT_SHARED, 0, KwResource::RESOURCE_CONSUMABLE, PRT::TERMINATE,
         [](TrialPlacement& f) { f.machines[1]->steps_running.increaseRequirement(1); }, false,
         "machine::exclusive overbooked (mach=tp.m1 step needs exclusive=TRUE req=0 virt=0 step_running_req=1 "
         "steps_running_virtual=0)"},
        {"shared beside a planned exclusive step", Step::SHARED, 0, KwResource::RESOURCE_CONSUMABLE, PRT::TERMINATE,
         [](TrialPlacement& f) { f.machines[0]->exclusive_use.increaseRequirement(1); }, false,
         "machine::exclusive overbooked (mach=tp.m0 step needs exclusive=FALSE req=1 virt=0"},
        {"off the server path", Step::SHARED, 0, KwResource::RESOURCE_CONSUMABLE, PRT::TERMINATE,
         [](TrialPlacement& f) { f.machines[1]->stateFlags &= ~cmMachine::ON_SERVERPATH; }, false,
         "machine tp.m1 is not on serverpath"},
        {"consumable short", Step::SHARED, 4, KwResource::RESOURCE_CONSUMABLE, PRT::TERMINATE,
         [](TrialPlacement& f) { f.licence->current().setReal(3, 0); }, false, "mach->kwres overbooked"},
        {"consumable exact", Step::SHARED, 4, KwResource::RESOURCE_CONSUMABLE, PRT::TERMINATE,
         [](TrialPlacement& f) { f.licence->current().setReal(2, 0); }, true, ""},
        // More in use than there is: nothing free, not a wrapped amount.
        {"consumable over its total", Step::SHARED, 1, KwResource::RESOURCE_CONSUMABLE, PRT::TERMINATE,
         [](TrialPlacement& f) { f.licence->current().setReal(12, 0); }, false, "mach->kwres overbooked"},
        {"suspend passes over a plain consumable", Step::SHARED, 4, KwResource::RESOURCE_CONSUMABLE, PRT::SUSPEND,
         [](TrialPlacement& f) { f.licence->current().setReal(9, 0); }, true, ""},
        {"suspend tests a preemptable one", Step::SHARED, 4, KwResource::RESOURCE_PREEMPTABLE, PRT::SUSPEND,
         [](TrialPlacement& f) { f.licence->current().setReal(9, 0); }, false, "mach->kwres overbooked"},
        {"group at its running-step limit", Step::SHARED, 0, KwResource::RESOURCE_CONSUMABLE, PRT::TERMINATE,
         [](TrialPlacement& f) { f.group_at_limit(); }, false,
         "GroupRec::steps_running overbooked (step needs 1 req=0 virt=1 max=1)"},
        // The group's tasks: its own four with the step's four pass a limit
        // of eight, a kept victim's one more does not.
        {"group at its task limit with a kept victim", Step::SHARED, 0, KwResource::RESOURCE_CONSUMABLE,
         PRT::TERMINATE,
         [](TrialPlacement& f) {
             GroupLimits limits;
             limits.max_total_tasks = 8;
             f.group.reset(new GroupRec("tp.g", limits));
             f.steps.back()->group_rec = f.group.get();
             f.group->cur_total_tasks.setReal(4);
             f.group->cur_total_tasks.increaseRequirement(1);
         },
         false, "GroupRec::cur_total_steps overbooked (step needs 4 req=1 virt=4 max=8)"},
        // The negotiator's limit of running steps on one machine.
        {"a machine at the running-step limit", Step::SHARED, 0, KwResource::RESOURCE_CONSUMABLE, PRT::TERMINATE,
         [](TrialPlacement& f) {
             daemon_object().max_steps_running_per_machine = 1;
             f.machines[0]->steps_running.setReal(1, 0);
         },
         false, "machine::steps_running overbooked (mach=tp.m0 step needs 1 req=0 virt=1 max=1)"},
        // A suspended step is still in the usage table: resuming it adds
        // nothing there.
        {"suspended step at its group's limit", Step::SHARED, 0, KwResource::RESOURCE_CONSUMABLE, PRT::SUSPEND,
         [](TrialPlacement& f) {
             f.group_at_limit();
             f.steps.back()->realResourcesCharged = 1;
             f.steps.back()->resourcesReleased = 1;
         },
         true, ""},
        {"a machine held by a reservation", Step::SHARED, 0, KwResource::RESOURCE_CONSUMABLE, PRT::TERMINATE,
         [](TrialPlacement& f) {
             f.machines[1]->reservation_occupancy.setReal(1, 0);
             f.machines[1]->reserving_reservation_id = "tp.r.1";
         },
         false, "overlap with"},
        {"a machine held by the step's own reservation", Step::SHARED, 0, KwResource::RESOURCE_CONSUMABLE,
         PRT::SUSPEND,
         [](TrialPlacement& f) {
             f.machines[1]->reservation_occupancy.setReal(1, 0);
             f.machines[1]->reserving_reservation_id = "tp.r.1.2";   // an occurrence of it
             f.steps.back()->reservation_id = "tp.r.1";
         },
         true, ""},
        // A suspended step still holding its share is not counted twice.
        {"suspend beside the step's own hold", Step::SHARED, 2, KwResource::RESOURCE_PREEMPTABLE, PRT::SUSPEND,
         [](TrialPlacement& f) {
             f.licence->consume(4, f.steps.back()->id());
             f.licence->consume(5, string("tp.other"));
         },
         true, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        cmStep* s = placed_step(2, r.licences, r.usage);
        licence->_resource_type = r.licenceType;
        r.stage(*this);
        const size_t before = log->text().size();
        EXPECT_EQ(hard.do_test_schedule_with_requirements(s, r.method), r.fits);
        daemon_object().max_steps_running_per_machine = INT_MAX;
        const std::string out = log->text().substr(before);
        if (r.fits) {
            EXPECT_NE(out.find("There is solution."), std::string::npos) << out;
            EXPECT_EQ(out.find("overbooked"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find(std::string("PMPT LOG: test_schedule_with_requirements() - ") + r.line), std::string::npos)
                << out;
            EXPECT_EQ(out.find("There is solution."), std::string::npos) << out;
        }
    }
}

TEST_F(TrialPlacement, FloatingResourcesCountEveryTaskOfTheStep)
{
    KwResource* floating = plan->resource;
    cmStep* s = placed_step(2);
    UiList<Task>::cursor_t tc = nullptr;
    s->firstNode()->tasks.next(tc)->addResourceReq("tokens", 2);   // 4 tasks x 2
    EXPECT_TRUE(hard.do_test_schedule_with_requirements(s, PRT::TERMINATE)) << log->text();
    floating->current().increaseRequirement(1);
    EXPECT_FALSE(hard.do_test_schedule_with_requirements(s, PRT::TERMINATE));
    EXPECT_NE(log->text().find("PMPT LOG: test_schedule_with_requirements() - kwres overbooked"), std::string::npos);
    // Nothing was changed by the trials.
    EXPECT_EQ(floating->current().getAmountRequirement(), 1u);
    EXPECT_EQ(floating->current().getVirtual(0), 0u);
    EXPECT_EQ(machines[0]->tasks_running.getVirtual(0), 0);
}

// A coscheduled set is tested member by member, the one expected to end
// first first, each member's share added before the next: two members
// that fit alone overbook the machines together, and a first member that
// does not fit ends the test before the second is looked at.
TEST_F(TrialPlacement, ACoscheduledSetIsTestedByExpectedEndEachMemberAddingItsShare)
{
    job = new cmJob("tp.schedd.1");
    job->get_ref("test");
    auto member = [&](int per, int hardLimit) {
        cmStep* s = placed_step(per);
        s->stepVars()->flags |= StepVars::COSCHEDULE;
        s->stepVars()->wallClockLimit.make().hard = hardLimit;
        job->addStep(s);
        return s;
    };
    cmStep* later = member(3, 7200);
    cmStep* sooner = member(1, 600);
    // 1 + 3 tasks on each machine of 4 starters: both fit.
    EXPECT_TRUE(hard.test_schedule_with_requirements(later, PRT::TERMINATE)) << log->text();
    for (cmMachine* m : machines)
        EXPECT_EQ(m->tasks_running.getAmountRequirement(), 4) << "both members' shares added";
    PRT::initializeRequirementsOnResources(sooner, PRT::TERMINATE);
    // One task more in the plan: the later member no longer fits beside
    // the sooner one, whose share stays in the requirement layer.
    machines[1]->tasks_running.setReal(1, 0);
    size_t before = log->text().size();
    EXPECT_FALSE(hard.test_schedule_with_requirements(sooner, PRT::TERMINATE));
    std::string out = log->text().substr(before);
    EXPECT_NE(out.find("machine::tasks_running overbooked (mach=tp.m1 step needs 3 req=1 virt=1 max=4)"),
              std::string::npos)
        << out;
    EXPECT_EQ(machines[1]->tasks_running.getAmountRequirement(), 1);
    PRT::initializeRequirementsOnResources(sooner, PRT::TERMINATE);
    // The sooner member itself short: the later one is not tested.
    machines[1]->tasks_running.setReal(4, 0);
    before = log->text().size();
    EXPECT_FALSE(hard.test_schedule_with_requirements(later, PRT::TERMINATE));
    out = log->text().substr(before);
    EXPECT_NE(out.find("step needs 1 req=0 virt=4 max=4"), std::string::npos) << out;
    EXPECT_EQ(out.find("step needs 3"), std::string::npos) << out;
    EXPECT_EQ(out.find("There is solution."), std::string::npos) << out;
}

}  // namespace
