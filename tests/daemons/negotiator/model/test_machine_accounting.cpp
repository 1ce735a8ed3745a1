// A machine's counts in three layers: moving a step's requirement into the
// real layer and the planning spaces keeps the scheduler's idle machines
// and the class records' free machines and initiators in step, and the
// removal of a step's share from the requirement layer.
#include <gtest/gtest.h>

#include <vector>

#include "model/class_rec.h"
#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "scheduler/hard.h"
#include "scheduler/scheduler.h"
#include "records/job/step_vars.h"
#include "records/machine/virtual_spaces.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// Three planning spaces V0..V2, all in the current range, before any
// amount is made; a backfill scheduler in force; machine "acct.m" with 4
// ordinary starters and class c1 of 4 initiators, known to the class
// records.
class MachineAccounting : public ::testing::Test {
protected:
    void SetUp() override
    {
        cm& d = daemon_object();
        virtual_spaces().reset();
        virtual_spaces().setCount(3);
        virtual_spaces().setCurrentRange(0, 2);
        h = new Hard();
        saved = d.scheduler;
        d.scheduler = h;
        c1 = d.do_get_class("c1");
        m = new cmMachine("acct.m");
        m->get_ref("test");
        m->max_starters = 4;
        m->runclasses["c1"].name = "c1";
        m->runclasses["c1"].max = 4;
    }
    void TearDown() override
    {
        daemon_object().scheduler = saved;
        delete h;
        m->rel_ref("test");
        virtual_spaces().reset();
    }
    // The idle machines and c1's free machines and initiators, every layer
    // set to the given figures.
    void inventory(int idle, int classMachines, int classInitiators)
    {
        h->idle_machines.setReal(idle);
        c1->num_node_avail.setReal(classMachines);
        c1->num_init_avail.setReal(classInitiators);
    }
    // Loads a requirement of n c1 tasks into the machine.
    void require(int n)
    {
        m->steps_running.increaseRequirement(1);
        m->tasks_running.increaseRequirement(n);
        m->runclasses["c1"].count.increaseRequirement(n);
    }
    static std::vector<int> layers(const ResourceAmount<int>& a)
    {
        return {a.getReal(), a.getVirtual(0), a.getVirtual(1), a.getVirtual(2)};
    }

    Hard* h = nullptr;
    Scheduler* saved = nullptr;
    ClassRec* c1 = nullptr;
    cmMachine* m = nullptr;
};

TEST_F(MachineAccounting, ARealChargeLowersIdleMachinesOnlyWhereTheMachineWasIdle)
{
    // 4 starters and a requirement of 2 tasks. V2 holds one task planned
    // already; `running` tasks run now (in every layer).
    struct Row {
        int running;
        std::vector<int> tasks, idle, classMachines, classInitiators;
    } rows[] = {
        {0, {2, 2, 2, 3}, {4, 4, 4, 5}, {1, 1, 1, 1}, {2, 2, 2, 1}},
        {1, {3, 3, 3, 4}, {5, 5, 5, 5}, {1, 1, 1, 0}, {1, 1, 1, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.running);
        m->tasks_running = r.running;
        m->runclasses["c1"].count = r.running;
        int v2 = 2;
        m->tasks_running.increaseVirtual(1, v2, v2);
        m->runclasses["c1"].count.increaseVirtual(1, v2, v2);
        inventory(5, 1, 4 - r.running);
        c1->num_init_avail.decreaseVirtual(1, v2, v2);
        require(2);

        m->decreaseRealResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);

        EXPECT_EQ(layers(m->tasks_running), r.tasks);
        EXPECT_EQ(layers(m->steps_running), (std::vector<int>{1, 1, 1, 1}));
        EXPECT_EQ(layers(h->idle_machines), r.idle);
        EXPECT_EQ(layers(c1->num_node_avail), r.classMachines);
        EXPECT_EQ(layers(c1->num_init_avail), r.classInitiators);
        EXPECT_EQ(m->runclasses["c1"].count.getReal(), r.running + 2);
        // Committed, the requirement is the tracker's to take out again.
        EXPECT_EQ(m->tasks_running.getAmountRequirement(), 2);
        m->decreaseRequirementsOnResources(cmMachine::CM_EXEC_MACHINE, nullptr, 2, 0, nullptr, 0);
        EXPECT_EQ(m->tasks_running.getAmountRequirement(), 0);
        EXPECT_EQ(m->steps_running.getAmountRequirement(), 0);
        m->steps_running = 0;
        m->runclasses["c1"].count.resetRequirement();
    }
}

TEST_F(MachineAccounting, APlannedStepMovesOnlyTheCurrentRangeAndGivesItBack)
{
    inventory(1, 1, 4);
    virtual_spaces().setCurrentRange(1, 2);
    require(4);
    m->decreaseVirtualResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
    EXPECT_EQ(layers(m->tasks_running), (std::vector<int>{0, 0, 4, 4}));
    EXPECT_EQ(layers(h->idle_machines), (std::vector<int>{1, 1, 0, 0}));
    EXPECT_EQ(layers(c1->num_node_avail), (std::vector<int>{1, 1, 0, 0}));
    EXPECT_EQ(layers(c1->num_init_avail), (std::vector<int>{4, 4, 0, 0}));

    // Given back in V2 alone: V2 is idle again, V1 is not.
    virtual_spaces().setCurrentRange(2, 2);
    m->increaseVirtualResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
    EXPECT_EQ(layers(m->tasks_running), (std::vector<int>{0, 0, 4, 0}));
    EXPECT_EQ(layers(h->idle_machines), (std::vector<int>{1, 1, 0, 1}));
    EXPECT_EQ(layers(c1->num_node_avail), (std::vector<int>{1, 1, 0, 1}));
    EXPECT_EQ(layers(c1->num_init_avail), (std::vector<int>{4, 4, 0, 4}));

    // A give-back that leaves a task in the space does not make it idle.
    m->tasks_running.resetRequirement();
    m->tasks_running.increaseRequirement(3);
    virtual_spaces().setCurrentRange(1, 1);
    m->increaseVirtualResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
    EXPECT_EQ(m->tasks_running.getVirtual(1), 1);
    EXPECT_EQ(h->idle_machines.getVirtual(1), 0);
}

TEST_F(MachineAccounting, EachKindMovesItsOwnCounts)
{
    inventory(1, 1, 4);
    m->steps_scheduled.increaseRequirement(1);
    m->reservation_occupancy.increaseRequirement(1);
    require(2);

    m->decreaseRealResourcesByRequirements(cmMachine::CM_SCHEDD_MACHINE);
    EXPECT_EQ(layers(m->steps_scheduled), (std::vector<int>{1, 1, 1, 1}));
    m->decreaseRealResourcesByRequirements(cmMachine::CM_RESERVED_MACHINE);
    EXPECT_EQ(layers(m->reservation_occupancy), (std::vector<int>{1, 1, 1, 1}));
    m->decreaseRealResourcesByRequirements(7);
    m->decreaseVirtualResourcesByRequirements(-1);
    // Neither the job queue machine, the reserved one nor an unknown kind
    // touched what runs here.
    EXPECT_EQ(layers(m->tasks_running), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(layers(m->steps_running), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(layers(h->idle_machines), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(m->runclasses["c1"].count.getReal(), 0);
}

TEST_F(MachineAccounting, TakingAShareOutOfTheRequirementLayer)
{
    cmStep a, b;
    a.stepVars(new StepVars());
    a.stepVars()->jobClass = "c1";
    b.stepVars(new StepVars());
    b.stepVars()->jobClass = "c2";
    RunClassRec& r = m->runclasses["c1"];

    // The job queue machine: one step; a reservation never below 0.
    m->steps_scheduled.increaseRequirement(1);
    m->decreaseRequirementsOnResources(cmMachine::CM_SCHEDD_MACHINE, nullptr, 0, 0, nullptr, 0);
    EXPECT_EQ(m->steps_scheduled.getAmountRequirement(), 0);
    m->decreaseRequirementsOnResources(cmMachine::CM_RESERVED_MACHINE, nullptr, 0, 0, nullptr, 0);
    EXPECT_EQ(m->reservation_occupancy.getAmountRequirement(), 0);

    // The exclusive use never below 0; the class record only for a class
    // step of the step's own class.
    require(3);
    m->exclusive_use.increaseRequirement(1);
    m->decreaseRequirementsOnResources(cmMachine::CM_EXEC_MACHINE, &a, 1, 1, &b, 0);
    EXPECT_EQ(m->tasks_running.getAmountRequirement(), 2);
    EXPECT_EQ(m->exclusive_use.getAmountRequirement(), 0);
    EXPECT_EQ(r.count.getAmountRequirement(), 3);
    m->decreaseRequirementsOnResources(cmMachine::CM_EXEC_MACHINE, &a, 2, 1, &a, 0);
    EXPECT_EQ(m->tasks_running.getAmountRequirement(), 0);
    EXPECT_EQ(m->exclusive_use.getAmountRequirement(), 0);
    EXPECT_EQ(m->steps_running.getAmountRequirement(), -1);
    EXPECT_EQ(r.count.getAmountRequirement(), 1);
}

}  // namespace
