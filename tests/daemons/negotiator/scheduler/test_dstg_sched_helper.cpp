// Data-staging jobs through whole backfill cycles in process: an inbound
// staging step, an application step that waits for it and an outbound
// step that waits for the application, on one machine of three starters of
// c1. Under JIT the application step is planned into a window at the
// inbound step's expected end and each step is released by the end of
// the one before; under AT_SUBMIT no window is made. Also the release
// rules one by one and the staging steps' host lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "backfill_steps.h"
#include "cm/cm.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "offset_clock.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/machine.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/accumulator.h"
#include "scheduler/dstg_sched_helper.h"
#include "scheduler/hard.h"
#include "scheduler/machine_allocation.h"
#include "scheduler/sched_window.h"
#include "scheduler/sched_window_allocation.h"
#include "start_orders.h"
#include "trans/negotiator_cmd.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

const long NOW = 1800000000L;

class StagingCycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        cm& d = daemon_object();
        saved = d.scheduler;
        d.scheduler = &hard;
        cmMachine::orderSink = &start_orders::take;
        start_orders::reset();
        clock.reset(new OffsetClock());
        OffsetClock::standing = NOW;
        log.reset(new TempLogFile("vorax-staging-cycle", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        DstgSchedHelper::instance()->removeAllSchedWindows();
        for (cmStep* s : steps) {
            d.dequeue_step(s);
            d.release_queued(s);
            s->decrement_count();
            s->removeMachines();
            d.global_steppath.dequeue(const_cast<char*>(s->id().chars()));
        }
        for (cmMachine* m : onPath)
            d.serverpath.dequeue(m);
        for (cmMachine* m : machines)
            m->rel_ref("test");
        for (cmJob* j : jobs)
            j->rel_ref("test");
        d.scheduler = saved;
        cmMachine::orderSink = nullptr;
        clock.reset();
        log.reset();
    }

    void configure(const std::string& mode)
    {
        std::string path = make_temp_file("vorax-staging-config");
        std::string adminPath = make_temp_file("vorax-staging-admin");
        { std::ofstream(adminPath) << ""; }
        {
            std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\nADMIN_FILE = " << adminPath
                                << "\nMAX_TOP_DOGS = 0\nDSTG_MODE = " << mode << "\n";
        }
        ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
        daemon_object().maxTopDogs = 0;
        unlink(path.c_str());
        unlink(adminPath.c_str());
    }
    // The job queue daemon's machine and one machine of three starters.
    void cluster(const char* host)
    {
        cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine(host));
        schedd->stateFlags |= cmMachine::SCHEDD_UP;
        schedd->state = 0;
        machines.push_back(schedd);
        std::string name = std::string("m1.") + host;
        machine = backfill_steps::class_machine(name.c_str(), "c1", 3);
        machine->stateFlags |= cmMachine::STARTD_UP | cmMachine::ON_SERVERPATH;
        EXPECT_TRUE(daemon_object().serverpath.enqueue(machine, machine));
        onPath.push_back(machine);
        machines.push_back(machine);
        this->host = host;
    }
    cmJob* new_job()
    {
        cmJob* j = new cmJob((host + "." + std::to_string(jobs.size() + 1)).c_str());
        j->get_ref("test");
        j->scheddHost(string(host.c_str()));
        jobs.push_back(j);
        return j;
    }
    // A step of the job with the staging flags and dependency text, known
    // to the daemon and counted in its records as an arrived step is.
    cmStep* staging_step(cmJob* j, int number, unsigned int flags, const std::string& dependency, int limit = 600)
    {
        cm& d = daemon_object();
        cmStep* s = backfill_steps::one_task_step(j, "c1", number);
        s->stepVars()->flags |= flags;
        s->stepVars()->wallClockLimit.make().hard = limit;
        if (!dependency.empty())
            DstgSchedHelper::setDependencyText(s, dependency);
        s->user_rec = d.do_get_user("unknown");
        s->group_rec = d.do_get_group("No_Group");
        s->class_rec = d.do_get_class(s->className());
        s->uclass_rec = s->user_rec->get_uclass(s->class_rec);
        s->gclass_rec = s->group_rec->get_gclass(s->class_rec);
        s->user_rec->total_steps++;
        s->group_rec->total_steps++;
        d.global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        steps.push_back(s);
        return s;
    }
    // Inbound (0), application (1) waiting for it, outbound (2) waiting
    // for the application; all queued.
    void staging_job()
    {
        cmJob* j = new_job();
        in = staging_step(j, 0, StepVars::DSTG_INBOUND, "");
        app = staging_step(j, 1, StepVars::DSTG_APPLICATION, in->id().chars());
        out = staging_step(j, 2, StepVars::DSTG_OUTBOUND, app->id().chars());
        for (cmStep* s : {in, app, out})
            daemon_object().enqueue_step(s);
    }
    // A staging job that is not queued: the inbound step's master task with
    // that dstgNode setting, and a window of the application step whose
    // placement is the machine (referenced in window).
    void window_job(int dstgNode)
    {
        cmJob* j = new_job();
        in = staging_step(j, 0, StepVars::DSTG_INBOUND, "");
        app = staging_step(j, 1, StepVars::DSTG_APPLICATION, in->id().chars());
        out = staging_step(j, 2, StepVars::DSTG_OUTBOUND, app->id().chars());
        Task* master = new Task();
        master->parallelType = Task::MASTER;
        master->dstgNode = dstgNode;
        in->firstNode()->addTask(master);
        window = new SchedWindow(app, NOW + 100);
        window->get_ref("test");
        window->placement = new Accumulator(1);
        Machine_Allocation* ma = new Machine_Allocation();
        ma->get_ref("test");
        ma->machine = machine;
        window->placement->run_list[0].insert_last(ma);
    }
    // The job queue daemon's notices, as the negotiator applies them.
    static void runs(cmStep* s)
    {
        cm& d = daemon_object();
        d.dequeue_step(s);
        s->changeState(Step::RUNNING);
        d.enqueue_step(s);
    }
    static void completes(cmStep* s)
    {
        s->receivedCompletionCode = 0;
        JobCompletedCommand::do_work(s);
    }
    static std::string messages(cmStep* s) { return backfill_steps::messages(s); }
    static bool has(cmStep* s, const std::string& text) { return messages(s).find(text) != std::string::npos; }
    static std::string when(long t)
    {
        time_t tt = t;
        char buf[32];
        ctime_r(&tt, buf);
        return std::string(buf, 24);
    }
    bool logged(const std::string& text) { return log->text().find(text) != std::string::npos; }

    Hard hard;
    Scheduler* saved = nullptr;
    std::string host;
    cmMachine* machine = nullptr;
    std::vector<cmJob*> jobs;
    std::vector<cmMachine*> machines;
    std::vector<cmMachine*> onPath;
    std::vector<cmStep*> steps;
    cmStep* in = nullptr;
    cmStep* app = nullptr;
    cmStep* out = nullptr;
    SchedWindow* window = nullptr;
    std::unique_ptr<TempLogFile> log;
    std::unique_ptr<OffsetClock> clock;
};

// JIT: the inbound step starts, the application step is queued and gets
// its window at the inbound step's expected end once that runs, the
// outbound step waits Not Queued; the inbound step's completion empties
// the application's dependency and it starts, and its end releases the
// outbound step, which then starts.
TEST_F(StagingCycle, UnderJitEachStepFollowsTheOneBefore)
{
    configure("JIT");
    cluster("sched.jit");
    staging_job();
    EXPECT_EQ(app->state(), Step::IDLE);
    EXPECT_EQ(out->state(), Step::NOT_QUEUED);

    hard.do_dispatching();
    EXPECT_EQ(in->state(), Step::PENDING) << messages(in);
    EXPECT_EQ(app->state(), Step::IDLE);
    EXPECT_EQ(in->schedWindow, nullptr);

    runs(in);
    hard.do_dispatching();
    ASSERT_NE(app->schedWindow, nullptr);
    const long start = in->expectedEndTime(NOW);
    EXPECT_EQ(app->schedWindow->startTime, start);
    EXPECT_NE(app->schedWindow->placement, nullptr);
    EXPECT_TRUE(has(app, std::string("This application step is dependent on completion of the inbound data staging step ") +
                             in->id().chars() + ".\n"))
        << messages(app);
    EXPECT_TRUE(has(app, "This step has been scheduled to start at " + when(start) + ".\n")) << messages(app);
    EXPECT_EQ(app->state(), Step::IDLE);
    EXPECT_EQ(out->state(), Step::NOT_QUEUED);
    EXPECT_EQ(DstgSchedHelper::instance()->countOfSchedWindows(), 1);
    EXPECT_TRUE(logged("DSTG: Total SchedWindows = 1.\n"));
    // The cycle's allocation is gone with the cycle; the window stays.
    for (int i = 0; i < daemon_object().resource_allocation_list.size(); i++)
        EXPECT_EQ(dynamic_cast<SchedWindowAllocation*>(daemon_object().resource_allocation_list[i]), nullptr);
    EXPECT_EQ(virtual_spaces().count(), 1);

    completes(in);
    EXPECT_TRUE(DstgSchedHelper::dependencyEmpty(app));
    EXPECT_EQ(out->state(), Step::NOT_QUEUED);
    hard.do_dispatching();
    EXPECT_EQ(app->state(), Step::PENDING) << messages(app);
    EXPECT_EQ(app->schedWindow, nullptr);
    EXPECT_EQ(DstgSchedHelper::instance()->countOfSchedWindows(), 0);

    runs(app);
    completes(app);
    EXPECT_EQ(out->state(), Step::IDLE);
    hard.do_dispatching();
    EXPECT_EQ(out->state(), Step::PENDING) << messages(out);
}

// A removed inbound step terminates the application step that waits for
// it; the application's end releases the outbound step and its window
// goes.
TEST_F(StagingCycle, ARemovedInboundStepTakesTheApplicationDown)
{
    configure("JIT");
    cluster("sched.rm");
    staging_job();
    hard.do_dispatching();
    runs(in);
    hard.do_dispatching();
    ASSERT_NE(app->schedWindow, nullptr);

    JobRemovedCommand::do_work(in);
    EXPECT_EQ(app->state(), Step::REMOVE_PENDING);
    EXPECT_EQ(out->state(), Step::NOT_QUEUED);
    EXPECT_EQ(start_orders::codes().back(), CMD_JobTerminate);

    JobRemovedCommand::do_work(app);
    EXPECT_EQ(app->schedWindow, nullptr);
    EXPECT_EQ(DstgSchedHelper::instance()->countOfSchedWindows(), 0);
    EXPECT_EQ(out->state(), Step::IDLE);
    EXPECT_TRUE(DstgSchedHelper::dependencyEmpty(out));
}

// An end the negotiator learns only from the job queue daemon's copy of
// the step (its notice was lost) releases the steps that wait for it, as
// the notice would have: the inbound step's completion empties the
// application's dependency, the application's removal the outbound one's.
TEST_F(StagingCycle, AnEndLearntFromTheDaemonsCopyReleasesTheWaitingSteps)
{
    configure("JIT");
    cluster("sched.copy");
    staging_job();
    hard.do_dispatching();
    runs(in);
    hard.do_dispatching();
    ASSERT_NE(app->schedWindow, nullptr);

    cmStep sentIn(in->id().chars());
    sentIn.changeState(Step::COMPLETED);
    daemon_object().update_step_queue(in, &sentIn);
    EXPECT_EQ(in->state(), Step::COMPLETED);
    EXPECT_TRUE(DstgSchedHelper::dependencyEmpty(app));
    EXPECT_EQ(out->state(), Step::NOT_QUEUED);
    hard.do_dispatching();
    EXPECT_EQ(app->state(), Step::PENDING) << messages(app);

    runs(app);
    cmStep sentApp(app->id().chars());
    sentApp.changeState(Step::REMOVE_PENDING);
    daemon_object().update_step_queue(app, &sentApp);
    EXPECT_EQ(app->state(), Step::REMOVED);
    EXPECT_EQ(out->state(), Step::IDLE);
    EXPECT_TRUE(DstgSchedHelper::dependencyEmpty(out));
}

// AT_SUBMIT: no window is ever made; the application and outbound steps
// wait Not Queued, each for the one before.
TEST_F(StagingCycle, UnderAtSubmitEachStepWaitsNotQueued)
{
    configure("AT_SUBMIT");
    cluster("sched.at");
    staging_job();
    EXPECT_EQ(app->state(), Step::NOT_QUEUED);
    EXPECT_EQ(out->state(), Step::NOT_QUEUED);
    hard.do_dispatching();
    EXPECT_EQ(in->state(), Step::PENDING);
    runs(in);
    hard.do_dispatching();
    EXPECT_EQ(app->schedWindow, nullptr);
    EXPECT_EQ(DstgSchedHelper::instance()->countOfSchedWindows(), 0);
    EXPECT_EQ(app->state(), Step::NOT_QUEUED);

    completes(in);
    EXPECT_EQ(app->state(), Step::IDLE);
    EXPECT_EQ(out->state(), Step::NOT_QUEUED);
    hard.do_dispatching();
    EXPECT_EQ(app->state(), Step::PENDING) << messages(app);
    runs(app);
    completes(app);
    EXPECT_EQ(out->state(), Step::IDLE);
}

// An inbound step whose job has no application step is left for later
// with a log line: nothing is planned for a missing step.
TEST_F(StagingCycle, AnInboundStepWithoutApplicationStepIsNotScheduled)
{
    configure("JIT");
    cluster("sched.noapp");
    cmJob* j = new_job();
    cmStep* lone = staging_step(j, 0, StepVars::DSTG_INBOUND, "");
    EXPECT_EQ(DstgSchedHelper::instance()->checkScheduleDstgStep(lone), DstgSchedHelper::NOTHING_MORE);
    EXPECT_TRUE(logged(std::string("DSTG: inbound data staging step ") + lone->id().chars() +
                       " has no application step; it is not scheduled.\n"));
    daemon_object().enqueue_step(lone);
    hard.do_dispatching();
    EXPECT_EQ(lone->state(), Step::IDLE);
    EXPECT_EQ(lone->schedWindow, nullptr);
}

// The release of one waiting step: a text left with blanks only counts as
// empty (the blanks stay), a text that does not name the ended step is not
// touched, and an application step vacated or rejected keeps its outbound
// step waiting.
TEST_F(StagingCycle, TheReleaseRules)
{
    configure("JIT");
    cluster("sched.rules");
    cmJob* j = new_job();
    cmStep* first = staging_step(j, 0, StepVars::DSTG_INBOUND, "");
    cmStep* mid = staging_step(j, 1, StepVars::DSTG_APPLICATION, std::string("  ") + first->id().chars() + "  ");
    cmStep* last = staging_step(j, 2, StepVars::DSTG_OUTBOUND, mid->id().chars());
    for (cmStep* s : {first, mid, last})
        daemon_object().enqueue_step(s);
    DstgSchedHelper* h = DstgSchedHelper::instance();

    EXPECT_EQ(h->removeDstgDependency(last, first), 0);
    EXPECT_EQ(DstgSchedHelper::dependencyText(last), mid->id().chars());
    EXPECT_EQ(last->state(), Step::NOT_QUEUED);

    struct Row {
        int state;
    };
    for (const Row& row : {Row{Step::VACATED}, Row{Step::REJECTED}, Row{Step::IDLE}}) {
        SCOPED_TRACE(row.state);
        mid->changeState(row.state);
        EXPECT_EQ(h->checkDstgDependentSteps(mid), 1);
        EXPECT_EQ(last->state(), Step::NOT_QUEUED);
        EXPECT_FALSE(DstgSchedHelper::dependencyEmpty(last));
    }
    mid->changeState(Step::IDLE);

    EXPECT_EQ(h->removeDstgDependency(mid, first), 0);
    EXPECT_EQ(DstgSchedHelper::dependencyText(mid), "    ");
    EXPECT_TRUE(DstgSchedHelper::dependencyEmpty(mid));
    EXPECT_EQ(mid->state(), Step::IDLE);
    EXPECT_TRUE(mid->cmFlags & cmStep::QUEUED_STEP);

    // A waiting step that has ended loses the name but is not filed
    // again: it stays where its end left it.
    last->changeState(Step::CANCELED);
    const std::vector<cmStep*>& held = last->uclass_rec->notQueued();
    ASSERT_NE(std::find(held.begin(), held.end(), last), held.end());
    EXPECT_EQ(h->removeDstgDependency(last, mid), 0);
    EXPECT_TRUE(DstgSchedHelper::dependencyEmpty(last));
    EXPECT_EQ(last->state(), Step::CANCELED);
    EXPECT_NE(std::find(held.begin(), held.end(), last), held.end());
    last->changeState(Step::NOT_QUEUED);
}

// The staging steps' host lists from the application's window: all its
// machines (dstgNode 2) or its master machine (1); an application step
// placed by packing or blocking yields no host and no master, and every
// list, task count and instance array stays as it was.
TEST_F(StagingCycle, StagingHostListsFromTheApplicationsWindow)
{
    configure("JIT");
    cluster("sched.hosts");
    struct Row {
        int dstgNode;
        int blocking;   // of the application step: 1 packing, above 1 blocking
        int hosts;      // entries of each step's list afterwards
    };
    const Row rows[] = {{2, 0, 1}, {1, 0, 1}, {2, 1, 0}, {2, 2, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dstgNode * 10 + row.blocking);
        const size_t logged = log->text().size();
        window_job(row.dstgNode);
        app->stepVars()->blocking = row.blocking;
        std::vector<int> tasks, instances;
        for (cmStep* s : {in, app, out}) {
            // A machine array left from an earlier placement.
            s->run_mach = {machine};
            s->run_mach_count = 1;
            tasks.push_back(s->totalTasks);
            instances.push_back(static_cast<int>(s->run_mach.size()));
        }

        DstgSchedHelper::instance()->setHostListForStagingSteps(in, window);
        for (cmStep* s : {in, app, out}) {
            EXPECT_EQ(s->hostList.size(), row.hosts) << s->id().chars();
            if (row.hosts > 0) {
                EXPECT_STREQ(s->hostList[0].chars(), machine->name.chars()) << s->id().chars();
                // Checked anew for the new shape: nothing is held until a
                // machine is charged.
                EXPECT_TRUE(s->run_mach.empty()) << s->id().chars();
                EXPECT_EQ(s->run_mach_count, 0) << s->id().chars();
                EXPECT_EQ(s->machineArrayMissing, 0) << s->id().chars();
            }
        }
        if (row.hosts == 0) {
            EXPECT_NE(log->text().find(std::string("DSTG: ERROR no hosts were collected for ") + app->id().chars(),
                                       logged),
                      std::string::npos);
            EXPECT_EQ(log->text().find("DSTG: Master machine name is ", logged), std::string::npos);
            int k = 0;
            for (cmStep* s : {in, app, out}) {
                EXPECT_EQ(s->totalTasks, tasks[k]) << s->id().chars();
                EXPECT_EQ(static_cast<int>(s->run_mach.size()), instances[k]) << s->id().chars();
                k++;
            }
        }
        window->rel_ref("test");
        window = nullptr;
    }
}

// A job query reads the application step's host list, task count and
// instance array under the step's read lock: the staging host lists wait
// for it there, the decided inbound step's list and the outbound one's
// already changed, and the application's only once the query is done.
TEST_F(StagingCycle, TheApplicationsHostListChangesUnderItsLockAfterTheStagingSteps)
{
    configure("JIT");
    cluster("sched.locks");
    // The fixture's log gives the printer back before this one takes it.
    log.reset();
    log.reset(new TempLogFile("vorax-staging-locks", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE | D_LOCKING, 0));
    window_job(2);
    const std::string waiting = std::string("Attempting to lock Step ") + app->id().chars() + " for write";
    auto listed = [](cmStep* s) {
        s->readLock("test");
        const int n = s->hostList.size();
        s->unlock("test");
        return n;
    };

    app->readLock("query");
    std::atomic<bool> done{false};
    std::thread cycle([&] {
        DstgSchedHelper::instance()->setHostListForStagingSteps(in, window);
        done = true;
    });
    for (int i = 0; i < 20000 && !done && !logged(waiting); i++)
        usleep(1000);
    EXPECT_FALSE(done.load()) << "the host lists changed while the application step was read";
    EXPECT_TRUE(logged(waiting)) << log->text();
    EXPECT_EQ(listed(in), 1);
    EXPECT_EQ(listed(out), 1);
    EXPECT_EQ(app->hostList.size(), 0);
    app->unlock("query");
    cycle.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(listed(app), 1);
    EXPECT_EQ(app->totalTasks, 1);
    for (cmStep* s : {in, app, out}) {
        EXPECT_EQ(s->stepLock.shared_locks(), 0) << s->id().chars();
        EXPECT_FALSE(JobStartPreemptCollection::heldForWrite(s->stepLock)) << s->id().chars();
    }
    window->rel_ref("test");
    window = nullptr;
}

// Placing the application in its window uses a planning space of its own
// at the window's start and leaves the range of the planning spaces as it
// found it, placed or not; a window due now takes a space at V0's time,
// which is moved to the window's start before the placement.
TEST_F(StagingCycle, PlacingInAWindowKeepsTheRange)
{
    configure("JIT");
    cluster("sched.range");
    staging_job();
    hard.do_dispatching();
    runs(in);
    long now = NOW;
    int free = 0, freeDstg = 0, domains = 0;
    hard.initializeResources(now, free, freeDstg, domains, false, nullptr);
    DstgSchedHelper* h = DstgSchedHelper::instance();
    // Twice: planned again, the cycle's allocation is made anew.
    for (int round = 0; round < 2; round++) {
        const int first = 0;
        virtual_spaces().setCurrentRange(first, first);
        SchedWindowAllocation* a = h->scheduleDstgStep(app);
        ASSERT_NE(a, nullptr) << log->text();
        EXPECT_EQ(virtual_spaces().currentFirst, first);
        EXPECT_EQ(virtual_spaces().currentLast, first);
        EXPECT_GT(a->virtualSpace, 0);
        EXPECT_EQ(virtual_spaces().startTime(a->virtualSpace), in->expectedEndTime(NOW));
    }
    EXPECT_TRUE(logged(std::string("DSTG: Recomputing SchedWindowAllocation for ") + app->id().chars()));

    // A machine too small for the step: no placement, the range as it was.
    app->firstNode()->minInstances = app->firstNode()->maxInstances = 2;
    virtual_spaces().setCurrentRange(0, 0);
    EXPECT_EQ(h->scheduleDstgStep(app), nullptr);
    EXPECT_EQ(virtual_spaces().currentFirst, 0);
    EXPECT_EQ(virtual_spaces().currentLast, 0);
    EXPECT_TRUE(logged(std::string("DSTG: Unable to schedule step ") + app->id().chars()));
    app->firstNode()->minInstances = app->firstNode()->maxInstances = 1;

    // Due now: V1 at V0's time is moved to the window's start.
    SchedWindow* w = app->schedWindow;
    ASSERT_NE(w, nullptr);
    w->startTime = NOW;
    SchedWindowAllocation* due = new SchedWindowAllocation(w);
    EXPECT_EQ(due->computeNewStartTime(), 1);
    EXPECT_TRUE(logged(std::string("DSTG: (") + app->id().chars() + ")Start time=" + std::to_string(NOW) +
                       "; current time=" + std::to_string(NOW) + "; Moving virtual space to new time"));
    delete due;
    hard.dstg_post_process();
    EXPECT_EQ(virtual_spaces().count(), 1);
}

// An inbound step that cannot start now gets a window of its own and the
// decision is still 3 (its placement there fails as well: the
// application's allocation of the cycle is taken back); an application
// step whose job starts with no inbound step is scheduled the ordinary
// way.
TEST_F(StagingCycle, AnInboundStepThatCannotStartNowWaitsInAWindow)
{
    configure("JIT");
    cluster("sched.full");
    cmJob* other = new_job();
    cmStep* busy = staging_step(other, 0, 0, "", 300);
    UiList<Task>::cursor_t tc = nullptr;
    busy->firstNode()->tasks.next(tc)->numTasks = 3;
    daemon_object().enqueue_step(busy);
    hard.do_dispatching();
    ASSERT_EQ(busy->state(), Step::PENDING) << messages(busy);
    runs(busy);

    // No machine has a free starter: only a top dog to be had keeps the
    // steps from being passed over.
    daemon_object().maxTopDogs = 1;
    staging_job();
    hard.do_dispatching();
    EXPECT_EQ(in->state(), Step::IDLE);
    ASSERT_NE(in->schedWindow, nullptr) << log->text();
    EXPECT_GE(DstgSchedHelper::instance()->findSchedWindowInList(in), 0);
    EXPECT_TRUE(logged(std::string("DSTG: Data staging step ") + in->id().chars() +
                       " could not be scheduled in the future\n"));
    EXPECT_TRUE(has(in, std::string("This step is an inbound data staging step. It can only be scheduled after (") +
                            app->id().chars() + ") can be scheduled.\n"))
        << messages(in);
    EXPECT_EQ(virtual_spaces().count(), 1);

    cmJob* plain = new_job();
    staging_step(plain, 0, 0, "");
    cmStep* lone = staging_step(plain, 1, StepVars::DSTG_APPLICATION, "elsewhere.1.0");
    EXPECT_EQ(DstgSchedHelper::instance()->checkScheduleDstgStep(lone), DstgSchedHelper::SCHEDULE_NORMALLY);
    EXPECT_TRUE(logged(std::string("DSTG: (") + lone->id().chars() +
                       ") is an app step without a DstgIn Step. Will schedule NOW, then TopDog.\n"));
}

}  // namespace
