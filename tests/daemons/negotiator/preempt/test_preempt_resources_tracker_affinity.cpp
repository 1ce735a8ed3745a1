// The resource tracker and the CPUs of a step's resource set: the commit
// of a start takes them on the machine's managers and the end gives them
// back; a step moved out of the plan frees them in the range only; a new
// planning space starts with the CPUs of the one before.
#include <gtest/gtest.h>

#include "affinity_machine.h"
#include "preempt/job_start_preempt_collection.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/job/step_vars.h"

namespace {

typedef PreemptResourcesTracker PRT;

class TrackerCpus : public ::testing::Test {
protected:
    void SetUp() override
    {
        cluster.reset(new AffinityCluster(true));
        virtual_spaces().setCount(2);
        virtual_spaces().setCurrentRange(0, 1);
        m = affinity_machine("trk.cpus", 4, true, SMT_OFF, {{0, cpu_range(0, 1)}, {1, cpu_range(2, 3)}});
        m->max_starters = 4;
        m->runclasses["c1"].name = "c1";
        m->runclasses["c1"].max = 4;
        m->stateFlags |= cmMachine::STARTD_INFO_RECEIVED;
        s = new cmStep("trk.host.1.0");
        s->get_ref("test");
        s->stepVars(new StepVars());
        s->stepVars()->jobClass = "c1";
        NodeMachineUsage* u = add_node(s, 1)->addMachine(*m);
        u->count = 1;
        CpuUsage* c = new CpuUsage(cpu_set({2, 3}, 4));
        u->addCpuUsage(c);
        c->rel_ref("test");
        coll = JobStartPreemptCollection::theInstance();
        coll->lock.p();
    }
    void TearDown() override
    {
        coll->lock.v();
        s->decrement_count();
        s->removeMachines();
        s->rel_ref("test");
        m->rel_ref("test");
    }
    std::string used(int position) { return cpu_text(m->cmCpuMgr()->usedCpusBArray().virtualAt(position)); }
    int mcmTasks(int i, int position) { return nth_unit<cmMcm>(m->mcmMgr()->mcms(), i)->tasks.getVirtual(position); }

    std::unique_ptr<AffinityCluster> cluster;
    cmMachine* m = nullptr;
    cmStep* s = nullptr;
    JobStartPreemptCollection* coll = nullptr;
};

TEST_F(TrackerCpus, ACommitTakesTheCpusAndTheEndGivesThemBack)
{
    EXPECT_EQ(PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_STEP), 1);
    EXPECT_EQ(cpu_text(m->cmCpuMgr()->usedCpusBArray().real()), "2-3");
    EXPECT_EQ(used(1), "2-3");
    EXPECT_EQ(nth_unit<cmMcm>(m->mcmMgr()->mcms(), 1)->tasks.getReal(), 1);
    EXPECT_TRUE(s->cpusCharged);
    s->decrement_count();
    EXPECT_EQ(cpu_text(m->cmCpuMgr()->usedCpusBArray().real()), "");
    EXPECT_EQ(used(0), "");
    EXPECT_EQ(nth_unit<cmMcm>(m->mcmMgr()->mcms(), 1)->tasks.getReal(), 0);
}

TEST_F(TrackerCpus, AStepTakenOutOfThePlanFreesItsCpusInTheRangeOnly)
{
    s->increment_count();
    virtual_spaces().setCurrentRange(1, 1);
    PRT::increaseVirtualResourcesBy(s, PRT::TERMINATE);
    EXPECT_EQ(used(0), "2-3");
    EXPECT_EQ(used(1), "");
    EXPECT_EQ(mcmTasks(1, 1), 0);
    EXPECT_EQ(mcmTasks(1, 0), 1);
    PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE);
    EXPECT_EQ(used(1), "2-3");
    // A space opened at position 1 copies position 0.
    m->cmCpuMgr()->usedCpusBArray().increaseReal(cpu_set({2, 3}));
    PRT::initializeVirtualResourcesFromVirtualSpace(1);
    EXPECT_EQ(used(1), "");
    EXPECT_EQ(mcmTasks(1, 1), 1);
}

}  // namespace
