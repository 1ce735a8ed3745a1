// Whole cycles on a cluster of a scale-across set: which steps the cycle
// places at all by the cluster's role, the road a scale-across step takes
// (main, local, or none configured) and what its job query shows.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "backfill_steps.h"
#include "file_text.h"
#include "start_orders.h"
#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "kwapi/config/config_store.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/machine.h"
#include "records/machine/virtual_spaces.h"
#include "scaleacross/scale_across_step_data.h"
#include "scheduler/hard.h"
#include "scheduler/top_dog.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

enum Role { NONE, MAIN, LOCAL, BOTH };

// One cluster of the role, with or without a machine of class c1, and
// the job queue daemon schedd.sa of one job.
class ScaleAcrossCycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        cm& d = daemon_object();
        saved = d.scheduler;
        d.scheduler = &hard;
        cmMachine::orderSink = &start_orders::take;
        start_orders::reset();
        std::string path = make_temp_file("vorax-sa-cycle-config");
        std::string admin = make_temp_file("vorax-sa-cycle-admin");
        { std::ofstream(admin) << ""; }
        { std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\nADMIN_FILE = " << admin << "\n"; }
        ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
        unlink(path.c_str());
        unlink(admin.c_str());
        // The configuration's own cluster record, given back at the end.
        savedCluster = KwConfig::this_cluster;
        schedd = dynamic_cast<cmMachine*>(Machine::get_machine("schedd.sa"));
        schedd->stateFlags |= cmMachine::SCHEDD_UP;
        schedd->state = 0;
        job = new cmJob("schedd.sa.1");
        job->get_ref("test");
        job->scheddHost(string("schedd.sa"));
        log.reset(new TempLogFile("vorax-sa-cycle", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        for (cmStep* s : steps) {
            d.dequeue_step(s);
            s->decrement_count();
            s->removeMachines();
        }
        steps.clear();
        if (machine != nullptr) {
            d.serverpath.dequeue(machine);
            machine->rel_ref("test");
            machine = nullptr;
        }
        job->rel_ref("test");
        schedd->rel_ref("test");
        if (self != nullptr) {
            here.setLocalMCluster(nullptr);
            self->rel_ref("test");
            self = nullptr;
        }
        cm::waitForClusterMarkings();
        KwConfig::this_cluster = savedCluster;
        d.scheduler = saved;
        cmMachine::orderSink = nullptr;
        log.reset();
    }

    void role(Role r)
    {
        here.scale_across_enabled = r != NONE;
        here.multiclusterIndicator = 1;
        self = new KwMCluster();
        self->name = "HERE";
        self->get_ref("test");
        const int main = r == MAIN || r == BOTH ? KwMCluster::SCALE_ACROSS_MAIN : 0;
        const int local = r == LOCAL || r == BOTH ? KwMCluster::SCALE_ACROSS_LOCAL : 0;
        self->setFlagBits(~0, main | local);
        here.setLocalMCluster(self);
        KwConfig::this_cluster = &here;
    }
    void withMachine()
    {
        machine = backfill_steps::class_machine("m1.sa", "c1", 2);
        machine->stateFlags |= cmMachine::STARTD_UP | cmMachine::ON_SERVERPATH;
        EXPECT_TRUE(daemon_object().serverpath.enqueue(machine, machine));
    }
    cmStep* add_step(bool scaleAcross, bool mapped)
    {
        cmStep* s = backfill_steps::one_task_step(job, "c1", static_cast<int>(steps.size()));
        if (scaleAcross)
            s->stepVars()->flags |= StepVars::SCALE_ACROSS;
        if (mapped)
            s->stepVars()->flags |= STEPVARS_SCALE_ACROSS_MAPPED;
        s->initializeScaleAcrossStepData();
        steps.push_back(s);
        daemon_object().enqueue_step(s);
        return s;
    }
    int lines(const std::string& part)
    {
        std::string text = log->text();
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            n++;
        return n;
    }

    Hard hard;
    Scheduler* saved = nullptr;
    KwCluster here;
    KwCluster* savedCluster = nullptr;
    KwMCluster* self = nullptr;
    cmMachine* schedd = nullptr;
    cmMachine* machine = nullptr;
    cmJob* job = nullptr;
    std::vector<cmStep*> steps;
    std::unique_ptr<TempLogFile> log;
};

const char* const kNotScaleAcross =
    "This is not a scale-across step. The main cluster does not schedule non scale-across steps.\n";
const char* const kNotConfigured =
    "This is a scale-across step but the current configuration does not support scale-across scheduling.\n";
const char* const kNotMain = "This is a scale-across step but the scheduling cluster is not the main cluster.\n";
// The main cluster's attempt, which with no local cluster synchronised
// names none and ends without a start or a plan.
const char* const kMainRoad = "on following local clusters:";
// The local cluster's order loop, which ends at once with no order queued
// and no synchronisation on the step.
const char* const kLocalRoad = "SA: Hard::schedule_scale_across_step_local() DONE.";

// Per role and step: the step's query message, the road taken, and
// whether an ordinary start went out. The main cluster has no machine of
// its own, so a scale-across step reaches its road with no free
// initiator and an empty map.
TEST_F(ScaleAcrossCycle, TheRoleDecidesWhichStepsArePlacedAndWhichRoadTheyTake)
{
    struct Row {
        const char* what;
        Role role;
        bool machine;
        bool scaleAcross, mapped;
        const char* report;
        std::string message;
        const char* road;
        int starts;
    };
    const Row rows[] = {
        {"main, ordinary step", MAIN, false, false, false, "", kNotScaleAcross, nullptr, 0},
        {"main, scale-across step", MAIN, false, true, false, "Cluster X: unknown cluster\n",
         "Cluster X: unknown cluster\n", "SA: This cluster is the MAIN cluster.", 0},
        // Both marks: the main cluster's road.
        {"main and local, scale-across step", BOTH, false, true, false, "", "",
         "SA: This cluster is the MAIN cluster.", 0},
        {"local, copy whose maps did not arrive", LOCAL, true, true, false, "", kNotMain, nullptr, 0},
        {"local, copy with its maps", LOCAL, true, true, true, "", "", "SA: This cluster is a LOCAL cluster.", 0},
        {"not configured, scale-across step", NONE, true, true, false, "", kNotConfigured, nullptr, 0},
        {"not configured, ordinary step", NONE, true, false, false, "", "", nullptr, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        role(row.role);
        if (row.machine)
            withMachine();
        cmStep* s = add_step(row.scaleAcross, row.mapped);
        s->_distribution_report = row.report;
        hard.do_dispatching();
        const bool mainRoad = (row.role == MAIN || row.role == BOTH) && row.scaleAcross;
        std::string message = row.message;
        if (mainRoad)
            message += std::string("No active clusters available for scale-across step ") + s->id().chars() +
                       "\nNot enough resources to start now.\n";
        EXPECT_EQ(backfill_steps::messages(s), message);
        EXPECT_EQ(start_orders::starts(), row.starts);
        EXPECT_EQ(s->state(), row.starts ? Step::PENDING : Step::IDLE);
        if (row.road != nullptr) {
            EXPECT_EQ(lines(row.road), 1) << log->text();
        }
        EXPECT_EQ(lines(kMainRoad), mainRoad ? 1 : 0);
        EXPECT_EQ(lines(kLocalRoad), row.role == LOCAL && row.mapped ? 1 : 0);
        if (row.message != "" && row.road == nullptr) {
            EXPECT_EQ(lines(std::string("SA: Skipping step ") + s->id().chars() + ". " + row.message), 1);
        }
    }
}

// A top dog left from an earlier cycle holds an ordinary step back; a
// local cluster's scale-across step that holds one from the main
// cluster's assignment still takes its road, where the orders decide.
TEST_F(ScaleAcrossCycle, AnEarlierTopDogHoldsBackOnlyAnOrdinaryStep)
{
    role(LOCAL);
    withMachine();
    // The job's first step carries the mark that its maps arrived.
    cmStep* share = add_step(true, true);
    cmStep* ordinary = add_step(false, false);
    // Each links its step to itself, outside this cycle's plan.
    std::unique_ptr<TopDog> earlier(new TopDog(ordinary));
    std::unique_ptr<TopDog> assigned(new TopDog(share));
    hard.do_dispatching();
    EXPECT_EQ(lines(std::string("BF PR: do_dispatching skipping step ") + ordinary->id().chars() +
                    " because it is already a top dog."),
              1)
        << log->text();
    EXPECT_EQ(lines(std::string("because it is already a top dog.")), 1);
    EXPECT_EQ(lines(kLocalRoad), 1);
    EXPECT_EQ(start_orders::starts(), 0);
}

// A cycle of a scale-across cluster takes its start as the reference
// time of the exchanges' time deltas; a cycle without scale-across leaves
// the reference alone.
TEST_F(ScaleAcrossCycle, OnlyAScaleAcrossCycleSetsTheReferenceTime)
{
    for (Role r : {NONE, LOCAL, MAIN}) {
        SCOPED_TRACE(r);
        TearDown();
        SetUp();
        role(r);
        cm& d = daemon_object();
        d._t_now = 7;
        hard.do_dispatching();
        if (r == NONE)
            EXPECT_EQ(d._t_now, 7);
        else
            EXPECT_EQ(d._t_now, virtual_spaces().startTime(0));
    }
}

// The main cluster makes one attempt per step and cycle.
TEST_F(ScaleAcrossCycle, TheMainAttemptIsMadeOncePerStepAndCycle)
{
    role(MAIN);
    add_step(true, false);
    add_step(true, false);
    hard.do_dispatching();
    EXPECT_EQ(lines(kMainRoad), 2);
    hard.do_dispatching();
    EXPECT_EQ(lines(kMainRoad), 4);
}

// A scale-across step with neither role gets a line and nothing else from
// the entry itself.
TEST_F(ScaleAcrossCycle, AStepOfACycleWithoutAScaleAcrossRoleIsSkippedByTheEntry)
{
    role(NONE);
    cmStep* s = add_step(true, false);
    hard.schedule_scale_across_step(s);
    EXPECT_EQ(lines(std::string("SA: Skip scale-across step ") + s->id().chars() +
                    ". Scale-Across environment is not configured."),
              1);
}

}  // namespace
