// Whole backfill cycles in process: a job queue daemon's steps placed on
// one machine of two starters, the reasons of the steps that wait, and the
// cycle deadline that skips the later passes. Start orders go to a sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "cm/cm.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "scheduler/accumulator.h"
#include "scheduler/dstg_sched_helper.h"
#include "scheduler/sched_window.h"
#include "scheduler/reservation_allocation.h"
#include "scheduler/machine_allocation.h"
#include "preempt/preempt_resources_tracker.h"
#include "scaleacross/scale_across_step_data.h"
#include "scheduler/hard.h"
#include "scheduler/scheduler.h"
#include "scheduler/stanza_limit_cache.h"
#include "scheduler/top_dog.h"
#include "records/machine/virtual_spaces.h"
#include "backfill_steps.h"
#include "file_text.h"
#include "offset_clock.h"
#include "start_orders.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/machine.h"
#include "reservations/cm_reservation.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

class BackfillCycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        cm& d = daemon_object();
        saved = d.scheduler;
        d.scheduler = &hard;
        cmMachine::orderSink = &start_orders::take;
        clock.reset(new OffsetClock());
        start_orders::reset();
        log.reset(new TempLogFile("vorax-backfill-cycle", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        for (cmStep* s : steps) {
            d.dequeue_step(s);
            // A counted step leaves its class-user and class-group records
            // too, which the next case finds again by the same names.
            if (s->uclass_rec != nullptr) {
                s->uclass_rec->removeQueued(s);
                s->uclass_rec->removeNotQueued(s);
            }
            if (s->gclass_rec != nullptr)
                s->gclass_rec->removeNotQueued(s);
            s->decrement_count();
            s->removeMachines();
        }
        for (cmMachine* m : onPath)
            d.serverpath.dequeue(m);
        for (cmMachine* m : machines)
            m->rel_ref("test");
        if (job)
            job->rel_ref("test");
        d.scheduler = saved;
        cmMachine::orderSink = nullptr;
        clock.reset();
        log.reset();
    }

    void configure(const std::string& extra, const std::string& admin = "")
    {
        std::string path = make_temp_file("vorax-cycle-config");
        std::string adminPath = make_temp_file("vorax-cycle-admin");
        { std::ofstream(adminPath) << admin; }
        { std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\nADMIN_FILE = " << adminPath << "\n" << extra; }
        ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
        unlink(path.c_str());
        unlink(adminPath.c_str());
    }

    // The job queue daemon's machine and m1 (to m<count>), which runs class
    // c1 with that many starters.
    void cluster(const char* host, int count = 1, int starters = 2)
    {
        schedd_job(host);
        for (int i = 1; i <= count; i++) {
            std::string name = "m" + std::to_string(i) + "." + host;
            cmMachine* m = backfill_steps::class_machine(name.c_str(), "c1", starters);
            m->stateFlags |= cmMachine::STARTD_UP | cmMachine::ON_SERVERPATH;
            EXPECT_TRUE(daemon_object().serverpath.enqueue(m, m));
            onPath.push_back(m);
            machines.push_back(m);
        }
    }
    // The job queue daemon's machine and the job <host>.1 of its steps.
    void schedd_job(const char* host)
    {
        cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine(host));
        schedd->stateFlags |= cmMachine::SCHEDD_UP;
        schedd->state = 0;
        machines.push_back(schedd);
        job = new cmJob((std::string(host) + ".1").c_str());
        job->get_ref("test");
        job->scheddHost(string(host));
    }

    // A one-task step of the class, of the daemon's job.
    cmStep* add_step(int number, const char* cls = "c1")
    {
        cmStep* s = backfill_steps::one_task_step(job, cls, number);
        steps.push_back(s);
        return s;
    }

    static std::string messages(cmStep* s) { return backfill_steps::messages(s); }

    // A coscheduled step of the job, counted in its records.
    static cmStep* coscheduled_step(cmJob* j, int number, int tasks = 1)
    {
        cmStep* s = backfill_steps::one_task_step(j, "c1", number);
        UiList<Task>::cursor_t tc = nullptr;
        s->firstNode()->tasks.next(tc)->numTasks = tasks;
        s->stepVars()->flags |= StepVars::COSCHEDULE;
        return counted(s);
    }
    // A switch adapter of the windows 5 and 6 on network 7, on the machine.
    static KwSwitchAdapter* two_window_switch(cmMachine* m)
    {
        KwSwitchAdapter* sw = new KwSwitchAdapter();
        sw->init(string("sn0"));
        sw->networkId = 7;
        sw->ready = 1;
        for (int w : {5, 6})
            sw->windowIds.insert(w);
        sw->windowCount = sw->windowIds.size();
        m->addAdapter(sw);
        m->initAdapters();
        return sw;
    }
    // A shared user-space window on that network for each task.
    static void needs_window(cmStep* s)
    {
        AdapterReq* q = new AdapterReq(string("sn_single"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 1);
        q->get_ref(nullptr);
        s->adapterReqs.insert_last(q);
    }
    // A job of the job queue daemon host, held by the test.
    static cmJob* held_job(const std::string& name, const char* host)
    {
        cmJob* j = new cmJob(name.c_str());
        j->get_ref("test");
        j->scheddHost(string(host));
        return j;
    }
    // As the cycle: serverpath, then Update Queues, the inventory, V0, and
    // the step's map; close_plan gives the locks up.
    void open_plan(cmStep* first)
    {
        cm& d = daemon_object();
        long now = Timer::now();
        int freeMachines = 0, freeDstg = 0, domains = 1;
        d.serverpathLock.p();
        d.queuesLock().p();
        hard.initializeResources(now, freeMachines, freeDstg, domains, false, nullptr);
        virtual_spaces().setCurrentRange(0, 0);
        hard.create_vector_map(first);
    }
    static void close_plan()
    {
        cm& d = daemon_object();
        d.queuesLock().v();
        d.serverpathLock.v();
    }
    // The step counted in its user's, group's and class's records, as an
    // arrived step is.
    static cmStep* counted(cmStep* s, const char* user = "unknown")
    {
        cm& d = daemon_object();
        s->user_rec = d.do_get_user(user);
        s->group_rec = d.do_get_group("No_Group");
        s->class_rec = d.do_get_class(s->className());
        s->uclass_rec = s->user_rec->get_uclass(s->class_rec);
        s->gclass_rec = s->group_rec->get_gclass(s->class_rec);
        s->user_rec->total_steps++;
        s->group_rec->total_steps++;
        return s;
    }

    Hard hard;
    Scheduler* saved = nullptr;
    cmJob* job = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmMachine*> onPath;
    std::vector<cmStep*> steps;
    std::unique_ptr<TempLogFile> log;
    std::unique_ptr<OffsetClock> clock;
};

// SYSPRIO_THRESHOLD_TO_IGNORE_STEP: a step below it is skipped with the
// threshold text and the time it was looked at; one at it is placed.
TEST_F(BackfillCycle, AStepBelowTheSysprioThresholdIsSkippedWithItsReason)
{
    configure("SYSPRIO_THRESHOLD_TO_IGNORE_STEP = 10\n");
    cm& d = daemon_object();
    d.maxTopDogs = 0;
    cluster("sched.th");
    struct Row {
        int sysprio;
        bool starts;
    } rows[] = {{9, false}, {10, true}};
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sysprio);
        cmStep* s = add_step(n++);
        d.enqueue_step(s);
        s->q_sysprio = r.sysprio;
        s->considered_at = -1;
        hard.do_dispatching();
        EXPECT_EQ(s->state() == Step::PENDING, r.starts);
        std::string want = std::string("Step ") + s->id().chars() + " can not be run because its q_sysprio (" +
                           std::to_string(r.sysprio) +
                           ") is below the threshold (10) specified by the SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n";
        if (r.starts) {
            EXPECT_EQ(messages(s).find("q_sysprio"), std::string::npos) << messages(s);
        } else {
            EXPECT_EQ(messages(s), want);
            EXPECT_EQ(s->considered_at, static_cast<int>(virtual_spaces().startTime(0)));
            EXPECT_NE(log->text().find(want), std::string::npos);
        }
    }
}

TEST_F(BackfillCycle, TwoStepsStartOnTwoStartersAndTheThirdWaitsWithItsReasons)
{
    configure("");
    cm& d = daemon_object();
    d.maxTopDogs = 0;
    cluster("sched.a");
    cmStep* s[3];
    for (int i = 0; i < 3; i++) {
        s[i] = add_step(i);
        d.enqueue_step(s[i]);
    }
    cmStep* other = add_step(3, "c9");
    d.enqueue_step(other);
    // Two machines asked for, one machine in the cluster.
    cmStep* wide = add_step(4);
    wide->firstNode()->minInstances = wide->firstNode()->maxInstances = 2;
    d.enqueue_step(wide);

    hard.do_dispatching();
    EXPECT_EQ(start_orders::starts(), 2);
    EXPECT_EQ(s[0]->state(), Step::PENDING);
    EXPECT_EQ(s[1]->state(), Step::PENDING);
    EXPECT_EQ(s[2]->state(), Step::IDLE);
    cmMachine* m1 = machines[1];
    EXPECT_EQ(m1->tasks_running, 2);
    EXPECT_EQ(m1->runclasses["c1"].count, 2);
    EXPECT_NE(messages(s[2]).find("Not enough resources to start now."), std::string::npos) << messages(s[2]);
    EXPECT_NE(messages(s[2]).find("This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached."),
              std::string::npos);
    // The step of a class no machine runs shows the map's reasons.
    EXPECT_NE(messages(other).find("Machine m1.sched.a does not support job class c9.\n"), std::string::npos)
        << messages(other);
    EXPECT_NE(messages(other).find("No machine can be used to run this job step.\n"), std::string::npos);
    // The job query's result of the step no machine set can take.
    EXPECT_EQ(wide->scheduleResultCode, 714);
    EXPECT_NE(std::string(wide->scheduleResultText.chars()).find("Not enough machines to start step"), std::string::npos)
        << wide->scheduleResultText.chars();
    EXPECT_NE(messages(wide).find("Not enough resources to start now."), std::string::npos) << messages(wide);
    // The step that found no free machine says so as well; a step that
    // started has none.
    EXPECT_EQ(s[2]->scheduleResultCode, 714);
    EXPECT_EQ(s[0]->scheduleResultCode, 0);
    std::string text = log->text();
    EXPECT_NE(text.find("KW: Enter Hard::do_dispatching(). NOW = "), std::string::npos);
    EXPECT_NE(text.find("KW: Do_hard_dispatching_time = "), std::string::npos);
    // The cycle's locks cover the planning state and the requirement layer.
    EXPECT_EQ(text.find("Internal Error"), std::string::npos) << text;

    // With both starters in use and no top dog allowed, the next cycle
    // gives the third up without trying it, and shows when it looked.
    s[2]->considered_at = -1;
    hard.do_dispatching();
    EXPECT_EQ(s[2]->considered_at, static_cast<int>(virtual_spaces().startTime(0)));
    EXPECT_EQ(start_orders::starts(), 2);
    EXPECT_NE(log->text().find(std::string("There are no machines with available initiators, skipping step ") +
                               s[2]->id().chars()),
              std::string::npos);
    EXPECT_NE(messages(s[2]).find("Not enough resources to start now.\nThis step can not become a top-dog. Global "
                                  "MAX_TOP_DOGS limit of 0 reached.\n"),
              std::string::npos)
        << messages(s[2]);

    // One of the two ends: the next cycle starts the third.
    d.dequeue_step(s[0]);
    s[0]->decrement_count();
    s[0]->removeMachines();
    s[0]->changeState(Step::COMPLETED);
    d.enqueue_step(s[0]);
    hard.do_dispatching();
    EXPECT_EQ(start_orders::starts(), 3);
    EXPECT_EQ(s[2]->state(), Step::PENDING);
    EXPECT_TRUE(messages(s[2]).empty()) << messages(s[2]);
}

// The machines a step's first walk found full are passed by the next
// steps of the cycle only while they stay full: once a start frees one (its
// counts lowered), the next step takes it again in server-path order.
TEST_F(BackfillCycle, AMachineFoundFullIsTakenAgainOnceItsStarterIsFreedInTheCycle)
{
    configure("");
    // Untraced, as the first walks run.
    log.reset(new TempLogFile("vorax-backfill-cycle", D_ALWAYS, 0));
    cm& d = daemon_object();
    cluster("sched.f", 3, 1);
    cmStep* s[3];
    for (int i = 0; i < 3; i++) {
        s[i] = add_step(i);
        d.enqueue_step(s[i]);
    }
    // The second start (the first walk over m1 refused it, full) frees m1.
    start_orders::onStart() = [&] {
        start_orders::onStart() = [&] {
            s[0]->decrement_count();
            s[0]->removeMachines();
        };
    };
    hard.do_dispatching();
    ASSERT_EQ(start_orders::starts(), 3);
    std::vector<std::string> on;
    for (int i = 1; i < 3; i++)
        on.push_back(s[i]->firstMachine() != nullptr ? s[i]->firstMachine()->name.chars() : "");
    EXPECT_EQ(on, (std::vector<std::string>{"m2.sched.f", "m1.sched.f"}));
    EXPECT_EQ(onPath[0]->tasks_running, 1);
    EXPECT_EQ(onPath[2]->tasks_running, 0);

    // Without the release the third goes to the last free machine.
    for (int i = 0; i < 3; i++) {
        d.dequeue_step(s[i]);
        s[i]->decrement_count();
        s[i]->removeMachines();
        s[i]->changeState(Step::COMPLETED);
        d.enqueue_step(s[i]);
    }
    cmStep* t[3];
    for (int i = 0; i < 3; i++) {
        t[i] = add_step(10 + i);
        d.enqueue_step(t[i]);
    }
    hard.do_dispatching();
    ASSERT_EQ(start_orders::starts(), 6);
    on.clear();
    for (int i = 0; i < 3; i++)
        on.push_back(t[i]->firstMachine() != nullptr ? t[i]->firstMachine()->name.chars() : "");
    EXPECT_EQ(on, (std::vector<std::string>{"m1.sched.f", "m2.sched.f", "m3.sched.f"}));
}

// The first walks start after the server path's leading machines they
// found full, as far as the path's changes left them first: a machine a
// start moves ahead of them (MACHPRIO rising with the load) is met again
// before a free machine further on.
TEST_F(BackfillCycle, AMachineMovedAheadOfTheFullOnesIsTakenBeforeOneFurtherOn)
{
    configure("MACHPRIO = LoadAvg\n");
    // Untraced, as the first walks run.
    log.reset(new TempLogFile("vorax-backfill-cycle", D_ALWAYS, 0));
    cm& d = daemon_object();
    const double increment = d.loadAvgIncrement;
    d.loadAvgIncrement = 0.5;
    cluster("sched.l", 2, 1);
    for (const char* name : {"m3.sched.l", "m4.sched.l"}) {
        cmMachine* m = backfill_steps::class_machine(name, "c1", 3);
        m->stateFlags |= cmMachine::STARTD_UP | cmMachine::ON_SERVERPATH;
        EXPECT_TRUE(d.serverpath.enqueue(m, m));
        onPath.push_back(m);
        machines.push_back(m);
    }
    cmStep* s[6];
    for (int i = 0; i < 6; i++) {
        s[i] = add_step(i);
        d.enqueue_step(s[i]);
    }
    // m1 and m2 fill and lead the path; m3's second start moves it before
    // them, where the fifth step finds its last starter.
    hard.do_dispatching();
    d.loadAvgIncrement = increment;
    ASSERT_EQ(start_orders::starts(), 6);
    std::vector<std::string> on;
    for (cmStep* x : s)
        on.push_back(x->firstMachine() != nullptr ? x->firstMachine()->name.chars() : "");
    EXPECT_EQ(on, (std::vector<std::string>{"m1.sched.l", "m2.sched.l", "m3.sched.l", "m3.sched.l", "m3.sched.l",
                                            "m4.sched.l"}));
}

// A step the cluster as a whole cannot take shows the same reasons and
// result whether the log writes the refusals or not.
TEST_F(BackfillCycle, AClusterWideRefusalShowsTheSameReasonsWhateverTheLogWrites)
{
    configure("");
    cm& d = daemon_object();
    d.maxTopDogs = 0;
    cluster("sched.gr");
    // Two machines asked for, one in the cluster.
    cmStep* wide = add_step(0);
    wide->firstNode()->minInstances = wide->firstNode()->maxInstances = 2;
    d.enqueue_step(wide);
    struct Seen {
        std::string messages, result;
        long long code;
    };
    std::vector<Seen> seen;
    for (unsigned int flags : {static_cast<unsigned int>(D_ALWAYS), static_cast<unsigned int>(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE)}) {
        log.reset();
        log.reset(new TempLogFile("vorax-backfill-cycle", flags, 0));
        hard.do_dispatching();
        ASSERT_EQ(wide->state(), Step::IDLE);
        seen.push_back({messages(wide), wide->scheduleResultText.chars(), wide->scheduleResultCode});
    }
    const std::string id = wide->id().chars();
    EXPECT_NE(seen[0].messages.find("Not enough machines to start step " + id + ", available = 1, needed = 2\n"),
              std::string::npos)
        << seen[0].messages;
    EXPECT_NE(seen[0].messages.find("Global resources could not meet the minimum nodes and/or tasks requirements: "
                                    "maximum possible nodes = 1, max possible tasks = 2\n"),
              std::string::npos)
        << seen[0].messages;
    EXPECT_EQ(seen[0].code, 714);
    EXPECT_EQ(seen[0].result, "Not enough machines to start step " + id +
                                  ", machines with available class initiators = 1, needed = 2\n");
    EXPECT_EQ(seen[1].messages, seen[0].messages);
    EXPECT_EQ(seen[1].result, seen[0].result);
    EXPECT_EQ(seen[1].code, seen[0].code);
    EXPECT_NE(log->text().find("do_schedule_step: Not enough machines to start step " + id), std::string::npos);
}

TEST_F(BackfillCycle, TheDeadlineSkipsTheLaterPassesAndTheCycleStillEnds)
{
    configure("NEGOTIATOR_CYCLE_TIME_LIMIT = 1\n");
    cm& d = daemon_object();
    cluster("sched.b");
    cmStep* fast = add_step(0);
    fast->fastPath = 1;
    d.enqueue_step(fast);
    ASSERT_EQ(d.fastpath.count(), 1);
    cmStep* waiting = add_step(1);
    d.enqueue_step(waiting);
    // The start in the fastpath pass takes five seconds.
    start_orders::advanceOnStart() = 5;
    hard.do_dispatching();
    EXPECT_EQ(start_orders::starts(), 1);
    EXPECT_EQ(fast->state(), Step::PENDING);
    EXPECT_EQ(waiting->state(), Step::IDLE);
    std::string text = log->text();
    EXPECT_NE(text.find("NEGOTIATOR_CYCLE_TIME_LIMIT is set to 1 seconds"), std::string::npos);
    // The fastpath pass ends after the step during which the time ran out.
    EXPECT_NE(text.find("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 1, ending this dispatching cycle without examining "
                        "steps in the  queue."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 1, ending this dispatching cycle without examining "
                        "steps in the preempted steps queue."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 1, ending this dispatching cycle without examining "
                        "steps in the global wait queue."),
              std::string::npos);
    EXPECT_NE(text.find("Cycle " + std::to_string(hard.cycles - 1) + " End."), std::string::npos);
}

TEST_F(BackfillCycle, FastpathArrivalsAreDecidedAtOnceOutsideTheFastpathPass)
{
    configure("");
    cm& d = daemon_object();
    cluster("sched.f");
    cmStep* fa = add_step(0);
    ASSERT_TRUE(d.fastpath.enqueue(fa, fa));
    cmStep* s1 = add_step(1);
    d.enqueue_step(s1);
    cmStep* fb = nullptr;
    cmStep* late = nullptr;
    // While the fastpath pass starts fa, a fastpath step and an ordinary
    // step arrive.
    start_orders::onStart() = [&] {
        // Arrivals carry the mark the backfill set-up gives them.
        fb = add_step(2);
        fb->queue_flags |= cmStep::JUST_ARRIVED;
        fb->fastPath = 1;
        d.fastpath.enqueue(fb, fb);
        late = add_step(3);
        late->queue_flags |= cmStep::JUST_ARRIVED;
        late->flags(late->flags() | Step::IMMEDIATE);
        d.enqueue_step(late);
        late->get_ref("immediate_steps_list");   // as an arrival lists it
        d.immediate_steps_list.insert(late);
        d.fastpathArrived = true;
    };
    hard.do_dispatching();
    ASSERT_NE(fb, nullptr);
    // The fastpath pass went on; the first decision of the global-wait pass
    // gave way to fb and was made again, and the ordinary arrival waits.
    EXPECT_EQ(start_orders::starts(), 2);
    EXPECT_EQ(fa->state(), Step::PENDING);
    EXPECT_EQ(fb->state(), Step::PENDING);
    EXPECT_EQ(s1->state(), Step::IDLE);
    EXPECT_NE(messages(s1).find("Not enough resources to start now."), std::string::npos) << messages(s1);
    // An immediate step that arrived during the cycle is not refused: it
    // gets the next cycle.
    EXPECT_EQ(late->state(), Step::IDLE);
    EXPECT_TRUE(messages(late).empty()) << messages(late);
    ASSERT_EQ(d.immediate_steps_list.size(), 1);
    EXPECT_EQ(d.immediate_steps_list[0], late);
    EXPECT_TRUE(start_orders::codes().end() == std::find(start_orders::codes().begin(), start_orders::codes().end(), 65));
    EXPECT_FALSE(d.fastpathArrived);
    EXPECT_TRUE(d.fastpathInterruptible);
    std::string text = log->text();
    size_t global = text.find("Calling do_dispatching for globalwaitpath.");
    size_t cut = text.find("FASTPATH: do_dispatching() interrupted in location 1 (before schedule_step)");
    size_t decidedFb = text.find(std::string("BF PR: do_dispatching considering ") + fb->id().chars());
    ASSERT_NE(global, std::string::npos);
    EXPECT_NE(cut, std::string::npos) << text;
    EXPECT_NE(text.find("FASTPATH: do_dispatching processing fastpath interrupt"), std::string::npos);
    EXPECT_GT(decidedFb, global);
    EXPECT_GT(decidedFb, cut);
    EXPECT_NE(text.find(std::string("BF PR: do_dispatching skipping newly arrived step ") + late->id().chars()),
              std::string::npos);

    // The next cycle decides the late step like any other.
    for (cmStep* done : {fa, fb}) {
        d.fastpath.dequeue(done);
        d.dequeue_step(done);
        done->decrement_count();
        done->removeMachines();
        done->changeState(Step::COMPLETED);
        d.enqueue_step(done);
    }
    hard.do_dispatching();
    EXPECT_EQ(start_orders::starts(), 4);
    EXPECT_EQ(s1->state(), Step::PENDING);
    EXPECT_EQ(late->state(), Step::PENDING);
    EXPECT_EQ(d.immediate_steps_list.size(), 0);
}

// An immediate step that its cycle does not start is refused at the
// cycle's end: Not Run, its job queue daemon told (JobNotRun), its reasons
// kept, and it leaves the list of immediate steps.
TEST_F(BackfillCycle, AnImmediateStepItsCycleDoesNotStartIsRefused)
{
    configure("");
    cm& d = daemon_object();
    cluster("sched.im", 1, 1);
    cmStep* first = add_step(1);
    d.enqueue_step(first);
    cmStep* imm = add_step(2);
    imm->flags(imm->flags() | Step::IMMEDIATE);
    d.enqueue_step(imm);
    imm->get_ref("immediate_steps_list");   // as an arrival lists it
    d.immediate_steps_list.insert(imm);
    hard.do_dispatching();
    EXPECT_EQ(first->state(), Step::PENDING);
    EXPECT_EQ(imm->state(), Step::NOT_RUN);
    EXPECT_NE(messages(imm).find("Not enough resources to start now."), std::string::npos) << messages(imm);
    EXPECT_EQ(d.immediate_steps_list.size(), 0);
    EXPECT_FALSE(start_orders::codes().end() == std::find(start_orders::codes().begin(), start_orders::codes().end(), 65));
    EXPECT_NE(log->text().find("Sent JobNotRunCommand to schedd on sched.im for immediate step " +
                               std::string(imm->id().chars()) + " that was not scheduled in this cycle"),
              std::string::npos)
        << log->text();
}

TEST_F(BackfillCycle, StepsThatALaterStepMayPreemptAreMarked)
{
    configure("PREEMPT_CLASS[A] = ENOUGH { B }\n"
              "PREEMPT_CLASS[Z] = ALL { avaduzozes }\n"
              "PREEMPT_CLASS[X] = ENOUGH { nosuch }\n",
              "A: type = class\nB: type = class\nC: type = class\nX: type = class\nZ: type = class\n");
    cm& d = daemon_object();
    cluster("sched.p");
    const int staging = StepVars::DSTG_INBOUND;
    struct Row {
        const char* what;
        std::vector<std::pair<const char*, int>> steps;   // class, step-variable flags
        std::vector<int> marked;
    } rows[] = {
        {"a rule at 5 marks the B steps before it", {{"B", 0}, {"C", 0}, {"B", 0}, {"C", 0}, {"A", 0}}, {1, 0, 1, 0, 0}},
        {"the rule of an earlier cycle marks nothing", {{"B", 0}, {"C", 0}}, {0, 0}},
        {"a rule at 2 marks no B step after it", {{"X", 0}, {"A", 0}, {"B", 0}}, {0, 0, 0}},
        {"avaduzozes on the last step marks all before it", {{"B", 0}, {"C", 0}, {"Z", 0}}, {1, 1, 0}},
        {"a staging step is marked only by avaduzozes", {{"B", staging}, {"A", 0}}, {0, 0}},
        {"a staging step before avaduzozes", {{"B", staging}, {"Z", 0}}, {1, 0}},
    };
    int number = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<cmStep*> made;
        for (const auto& st : r.steps) {
            cmStep* s = add_step(number++, st.first);
            s->stepVars()->flags |= st.second;
            d.enqueue_step(s);
            made.push_back(s);
        }
        long now = Timer::now();
        int freeMachines = 0, freeDstg = 0, domains = 1;
        // As the cycle: serverpath, then Update Queues.
        d.serverpathLock.p();
        d.queuesLock().p();
        hard.initializeResources(now, freeMachines, freeDstg, domains, false, nullptr);
        d.queuesLock().v();
        d.serverpathLock.v();
        for (size_t i = 0; i < made.size(); i++) {
            EXPECT_EQ(made[i]->preemptable_by_later_step, r.marked[i]) << "position " << i + 1;
            d.dequeue_step(made[i]);
        }
    }
    // A rule naming no class is told, and marks nothing.
    EXPECT_NE(log->text().find("*pclass==NULL for nosuch!"), std::string::npos);
    EXPECT_EQ(log->text().find("Internal Error"), std::string::npos) << log->text();
    // Outside the cycle's locks the planning state is not to be used.
    hard.initializeStepPreemptDependencies();
    EXPECT_NE(log->text().find("Internal Error -- the planning state is used without serverpath and Update Queues held."),
              std::string::npos);
}

// A coscheduled set is decided once, through its primary, and starts
// together: every member in the cycle, with one dispatch time.
TEST_F(BackfillCycle, ACoscheduledSetStartsTogetherThroughItsPrimary)
{
    configure("");
    cm& d = daemon_object();
    d.maxTopDogs = 0;
    cluster("sched.c");
    cmStep* a = coscheduled_step(job, 0);
    cmStep* b = coscheduled_step(job, 1);
    steps = {a, b};
    for (cmStep* s : {a, b})
        d.enqueue_step(s);
    // The second start order comes a second after the first.
    start_orders::advanceOnStart() = 1;
    hard.do_dispatching();
    EXPECT_EQ(start_orders::starts(), 2);
    EXPECT_EQ(a->state(), Step::PENDING);
    EXPECT_EQ(b->state(), Step::PENDING);
    EXPECT_EQ(a->dispatchTime, b->dispatchTime);
    EXPECT_TRUE(messages(a).empty()) << messages(a);
    EXPECT_TRUE(messages(b).empty()) << messages(b);
    EXPECT_EQ(machines[1]->tasks_running, 2);
    std::string text = log->text();
    EXPECT_EQ(text.find(std::string("BF PR: do_dispatching considering ") + b->id().chars()), std::string::npos);
    EXPECT_EQ(text.find("Internal Error"), std::string::npos) << text;
}

// With room for one member only, neither starts: every member shows why,
// nothing of the set stays booked, and a step behind it takes the room.
TEST_F(BackfillCycle, ACoscheduledSetThatDoesNotFitWaitsWholeAndLeavesItsRoom)
{
    configure("");
    cm& d = daemon_object();
    d.maxTopDogs = 0;
    cluster("sched.e", 1, 1);
    cmStep* a = coscheduled_step(job, 0);
    cmStep* b = coscheduled_step(job, 1);
    steps = {a, b};
    cmStep* later = add_step(2);
    for (cmStep* s : {a, b, later})
        d.enqueue_step(s);
    hard.do_dispatching();
    EXPECT_EQ(start_orders::starts(), 1);
    EXPECT_EQ(later->state(), Step::PENDING);
    EXPECT_EQ(machines[1]->tasks_running, 1);
    for (cmStep* s : {a, b}) {
        EXPECT_EQ(s->state(), Step::IDLE);
        EXPECT_TRUE(PreemptResourcesTracker::machinesOf(s).empty()) << s->id().chars();
        EXPECT_NE(messages(s).find("Not enough resources to start now.\nNot enough resources to start all job steps "
                                   "in the set of coscheduled job steps.\n"),
                  std::string::npos)
            << messages(s);
    }
    EXPECT_NE(log->text().find(std::string("schedule_step: coschedule step ") + b->id().chars() +
                               " can not be scheduled"),
              std::string::npos);

    // A member that is not waiting holds the set back, named in every
    // member's messages.
    d.dequeue_step(b);
    b->changeState(Step::RUNNING);
    hard.do_dispatching();
    for (cmStep* s : {a, b})
        EXPECT_NE(messages(s).find(std::string("Step ") + a->id().chars() + " cannot be scheduled because coschedule step " +
                                   b->id().chars() + "(state Running) is not in the same queue."),
                  std::string::npos)
            << messages(s);
    EXPECT_EQ(start_orders::starts(), 1);
    // Back to Idle and filed, as the fixture's tear-down expects it.
    b->changeState(Step::IDLE);
    d.enqueue_step(b);
}

// The reason a coscheduled step cannot start with its sibling, by where
// the sibling stands: every member of the set carries it.
TEST_F(BackfillCycle, ACoscheduledStepNamesTheSiblingThatHoldsItBack)
{
    configure("");
    schedd_job("sched.w");
    cmStep* a = coscheduled_step(job, 0);
    cmStep* b = coscheduled_step(job, 1);
    steps = {a, b};
    struct Row {
        int state;
        int waiting;
        bool inQueue;
        const char* tail;   // empty: the step is the set's primary
    } rows[] = {
        {Step::RUNNING, 0, false, "(state Running) is not in the same queue.\n"},
        {Step::IDLE, 1, true, "(state Idle) is waiting to be started.\n"},
        {Step::PREEMPTED, 1, true, "(state Preempted) is waiting to be started.\n"},
        {Step::RUNNING, 0, true, "(state Running) is not in Idle or Preempted state.\n"},
        {Step::PENDING, 0, true, "(state Pending) is not in Idle or Preempted state.\n"},
        {Step::IDLE, 0, true, ""},
    };
    for (const Row& r : rows) {
        for (cmStep* s : {a, b}) {
            s->clearMessages();
            s->considered_at = -1;
        }
        b->changeState(r.state);
        b->waitingToStart = r.waiting;
        std::set<cmStep*> queued{a};
        if (r.inQueue)
            queued.insert(b);
        const std::string want = *r.tail == '\0' ? std::string()
                                                 : std::string("Step ") + a->id().chars() +
                                                       " cannot be scheduled because coschedule step " +
                                                       b->id().chars() + r.tail;
        EXPECT_EQ(hard.isStepPrimaryCoSchedule(a, queued), want.empty()) << r.tail;
        for (cmStep* s : {a, b}) {
            EXPECT_EQ(messages(s), want) << s->id().chars();
            // A set held back is marked considered at V0's time.
            EXPECT_EQ(s->considered_at, want.empty() ? -1 : static_cast<int>(virtual_spaces().startTime(0)))
                << s->id().chars() << r.tail;
        }
    }
    b->waitingToStart = 0;
    cm& d = daemon_object();
    for (cmStep* s : {a, b})
        d.enqueue_step(s);
}

// One placement of a coscheduled set on a machine of four starters: each
// member is placed around the members before it, or the set is not placed;
// either way the planning spaces and the members are as before the call,
// and a failed set gives one reason only. The pass holds one step lock at
// a time, each member's for promotable read, promoted to write only to
// unbook a booked member.
TEST_F(BackfillCycle, ACoscheduledSetIsPlacedWholeOrNotAtAllAndNothingStaysBooked)
{
    log.reset();
    log.reset(new TempLogFile("vorax-backfill-cycle", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE | D_LOCKING, 0));
    configure("");
    cluster("sched.p", 1, 4);
    cmMachine* m1 = machines[1];
    struct Row {
        const char* what;
        std::vector<int> tasks;
        bool placed;
        int booked;   // the members booked for the next ones
    } rows[] = {
        {"three that fit: one accumulator each, in the job's order", {1, 2, 1}, true, 2},
        {"the third does not fit beside the first two", {2, 1, 2}, false, 2},
        {"the second does not fit beside the first", {3, 2, 1}, false, 1},
        {"the first does not fit at all", {5, 1, 1}, false, 0},
    };
    int number = 1;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmJob* j = held_job("sched.p." + std::to_string(++number), "sched.p");
        std::vector<cmStep*> members;
        for (size_t i = 0; i < r.tasks.size(); i++) {
            members.push_back(coscheduled_step(j, static_cast<int>(i), r.tasks[i]));
        }
        open_plan(members[0]);
        auto counts = [&] {
            return std::vector<int>{m1->tasks_running.getVirtual(0), m1->steps_running.getVirtual(0),
                                    m1->runclasses["c1"].count.getVirtual(0)};
        };
        const std::vector<int> before = counts();
        hard.clear_reasons();
        const size_t logged = log->text().size();
        std::unique_ptr<Accumulator> acc(hard.schedule_step(members[0], 0));
        EXPECT_EQ(counts(), before);
        {
            // The step locks the call takes, in order: never two steps'.
            std::map<std::string, int> held;
            int promotable = 0, promoted = 0;
            std::istringstream lines(log->text().substr(logged));
            for (std::string line; std::getline(lines, line);) {
                const size_t at = line.find("lock Step ");
                const size_t off = line.find("Releasing lock on Step ");
                if (at != std::string::npos && line.find("Attempting to lock") != std::string::npos) {
                    const std::string id = line.substr(at + 10, line.find(' ', at + 10) - at - 10);
                    held[id]++;
                    EXPECT_EQ(held.size(), 1u) << line;
                    if (line.find("for read_to_promote") != std::string::npos)
                        promotable++;
                } else if (off != std::string::npos) {
                    const std::string id = line.substr(off + 23, line.find(' ', off + 23) - off - 23);
                    if (--held[id] <= 0)
                        held.erase(id);
                } else if (line.find("Attempting to promote lock on Step") != std::string::npos) {
                    promoted++;
                }
            }
            EXPECT_TRUE(held.empty());
            EXPECT_GT(promotable, 0);
            // Each member booked is unbooked under its promoted lock.
            EXPECT_EQ(promoted, r.booked);
        }
        for (cmStep* s : members)
            EXPECT_TRUE(PreemptResourcesTracker::machinesOf(s).empty()) << s->id().chars();
        EXPECT_EQ(virtual_spaces().currentLast, 0);
        if (r.placed) {
            ASSERT_NE(acc, nullptr) << hard.reason_text().chars();
            size_t links = 0;
            for (Accumulator* a = acc.get(); a != nullptr; a = a->next_accumulator) {
                ASSERT_FALSE(a->run_list.empty());
                UiList<Machine_Allocation>::cursor_t cur = nullptr;
                Machine_Allocation* first = a->run_list[0].next(cur);
                ASSERT_NE(first, nullptr);
                EXPECT_EQ(first->machine, m1);
                links++;
            }
            EXPECT_EQ(links, members.size());
        } else {
            EXPECT_EQ(acc, nullptr);
            EXPECT_EQ(std::string(hard.reason_text().chars()),
                      "Not enough resources to start all job steps in the set of coscheduled job steps.\n");
        }
        close_plan();
        j->rel_ref("test");
    }
    EXPECT_EQ(log->text().find("Internal Error"), std::string::npos) << log->text();
}

// Each member of a coscheduled set asking one user-space window is placed
// around the windows the members before it take, each member's counted
// once: two members fit on an adapter of two windows, three do not, and
// either way the adapter's plan is as before the call.
TEST_F(BackfillCycle, ACoscheduledSetCountsEachMembersWindowsOnce)
{
    configure("");
    cluster("sched.w", 1, 4);
    cmMachine* m1 = machines[1];
    KwSwitchAdapter* sw = two_window_switch(m1);
    struct Row {
        const char* what;
        int members;
        bool placed;
    } rows[] = {
        {"two members on two windows", 2, true},
        {"three members on two windows", 3, false},
    };
    int number = 1;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmJob* j = held_job("sched.w." + std::to_string(++number), "sched.w");
        std::vector<cmStep*> members;
        for (int i = 0; i < r.members; i++) {
            cmStep* s = coscheduled_step(j, i);
            needs_window(s);
            members.push_back(s);
        }
        open_plan(members[0]);
        auto plan = [&] {
            return std::vector<long long>{sw->windows_used.getVirtual(0),
                                          static_cast<long long>(sw->window_memory.getVirtual(0)),
                                          sw->use_count.getVirtual(0), static_cast<long long>(sw->plannedWindows.size()),
                                          m1->tasks_running.getVirtual(0)};
        };
        const std::vector<long long> before = plan();
        hard.clear_reasons();
        const std::string::size_type from = log->text().size();
        std::unique_ptr<Accumulator> acc(hard.schedule_step(members[0], 0));
        const std::string text = log->text().substr(from);
        EXPECT_EQ(plan(), before);
        for (cmStep* s : members)
            EXPECT_TRUE(PreemptResourcesTracker::machinesOf(s).empty()) << s->id().chars();
        if (r.placed) {
            ASSERT_NE(acc, nullptr) << hard.reason_text().chars() << log->text();
            int links = 0;
            for (Accumulator* a = acc.get(); a != nullptr; a = a->next_accumulator)
                links++;
            EXPECT_EQ(links, r.members);
        } else {
            EXPECT_EQ(acc, nullptr);
            EXPECT_EQ(std::string(hard.reason_text().chars()),
                      "Not enough resources to start all job steps in the set of coscheduled job steps.\n");
            // The last member is the one without a window.
            EXPECT_NE(text.find(std::string("schedule_step: coschedule step ") + members.back()->id().chars() +
                                " can not be scheduled"),
                      std::string::npos)
                << text;
        }
        for (size_t i = 0; i + 1 < members.size(); i++)
            EXPECT_EQ(text.find(std::string("schedule_step: coschedule step ") + members[i]->id().chars() +
                                " can not be scheduled"),
                      std::string::npos)
                << text;
        close_plan();
        j->rel_ref("test");
    }
    EXPECT_EQ(log->text().find("Internal Error"), std::string::npos) << log->text();
    EXPECT_EQ(log->text().find("no usable window left"), std::string::npos) << log->text();
}

}  // namespace

// A step too wide for now waits behind a running one as a top dog planned
// at the running step's end; a later step starts now only where it ends
// before that start. The global limit decides who may become a top dog.
class TopDogCycle : public BackfillCycle {
protected:
    void SetUp() override
    {
        BackfillCycle::SetUp();
        OffsetClock::standing = NOW;
        savedLimit = daemon_object().maxTopDogs;
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        for (cmStep* s : known)
            d.global_steppath.dequeue(const_cast<char*>(s->id().chars()));
        for (int i = 0; i < d.previous_top_dogs.size(); i++)
            delete d.previous_top_dogs[i];
        d.previous_top_dogs.clear();
        d.persistent_top_dogs.clear();
        d.maxTopDogs = savedLimit;
        BackfillCycle::TearDown();
    }
    // A step of three machines and the given limit.
    cmStep* wide_step(int number, int limit)
    {
        cmStep* s = step_of(number, limit);
        s->firstNode()->minInstances = s->firstNode()->maxInstances = 3;
        return s;
    }
    // Known to the daemon, as an arrived step is (the planner finds the
    // running ones there).
    cmStep* step_of(int number, int limit)
    {
        cmStep* s = add_step(number);
        daemon_object().global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        s->class_rec = daemon_object().do_get_class(s->className());
        known.push_back(s);
        s->stepVars()->wallClockLimit.make().hard = limit;
        return s;
    }
    // Row n of a table: the limit set, three machines of one starter (made
    // for the first row), and a step of 600 s started on one of them.
    cmStep* running_step(int n, const char* host, int maxTopDogs, const std::string& admin = "")
    {
        configure("MAX_TOP_DOGS = " + std::to_string(maxTopDogs) + "\n", admin);
        cm& d = daemon_object();
        d.maxTopDogs = maxTopDogs;
        if (n == 0)
            cluster(host, 3, 1);
        // Counted in its records as an arrived step is: its end gives its
        // share of them back in the plan.
        cmStep* running = counted(step_of(100 * n + 1, 600));
        d.enqueue_step(running);
        hard.do_dispatching();
        EXPECT_EQ(running->state(), Step::PENDING);
        return running;
    }
    // The steps end; a started one gives its machines back.
    void complete(std::initializer_list<cmStep*> list)
    {
        cm& d = daemon_object();
        for (cmStep* s : list) {
            d.dequeue_step(s);
            if (s->state() == Step::PENDING) {
                s->decrement_count();
                s->removeMachines();
            }
            s->changeState(Step::COMPLETED);
            d.enqueue_step(s);
        }
    }
    static bool has(cmStep* s, const char* text) { return messages(s).find(text) != std::string::npos; }
    // One top dog at most, the administration file's limits and the class
    // c1's maxjobs (-1: none).
    void one_top_dog_under(const char* admin, int classMaxjobs)
    {
        configure("MAX_TOP_DOGS = 1\n", admin);
        daemon_object().maxTopDogs = 1;
        daemon_object().do_get_class("c1")->max_steps_running = classMaxjobs;
    }
    // A step of one node and that many tasks of the class.
    cmStep* tasks_step(int number, const char* cls, int tasks, int limit)
    {
        cmStep* s = step_of(number, limit);
        s->stepVars()->jobClass = cls;
        s->class_rec = daemon_object().do_get_class(cls);
        UiList<Task>::cursor_t c = nullptr;
        s->firstNode()->tasks.next(c)->numTasks = tasks;
        return s;
    }
    // A machine on the machine path with four starters of c1 and two of c2
    // (or the classes given, the machine's starters bounded by maxStarters
    // when not negative).
    cmMachine* classes_machine(const char* name,
                                 std::initializer_list<std::pair<const char*, int>> classes = {{"c1", 4}, {"c2", 2}},
                                 int maxStarters = -1)
    {
        cmMachine* m = new cmMachine(name);
        m->get_ref("test");
        KwRunpolicy* p = new KwRunpolicy();
        for (const auto& c : classes) {
            KwRunclass* rc = new KwRunclass();
            rc->name = c.first;
            rc->maxStarters = c.second;
            p->append_runclass(rc);
        }
        p->get_ref(nullptr);
        m->receivedRunpolicy = p;
        m->setCurrentRunpolicy(p);
        m->set_initiators();
        if (maxStarters >= 0)
            m->max_starters = maxStarters;
        m->stateFlags |= cmMachine::STARTD_UP | cmMachine::ON_SERVERPATH;
        EXPECT_TRUE(daemon_object().serverpath.enqueue(m, m));
        machines.push_back(m);
        return m;
    }

    static constexpr long NOW = 1800000000L;
    int savedLimit = 0;
    std::vector<cmStep*> known;
};

TEST_F(TopDogCycle, AWideStepIsPlannedAtTheRunningStepsEndAndOnlyShortStepsBackfill)
{
    struct Row {
        int maxTopDogs;
        bool topDog;       // the wide step is planned
        bool longStarts;   // the step that would run past the plan starts now
    };
    const Row rows[] = {{1, true, false}, {0, false, true}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.maxTopDogs);
        const size_t logged = log->text().size();
        cm& d = daemon_object();
        cmStep* running = running_step(n, "sched.td", row.maxTopDogs);
        cmStep* wide = wide_step(100 * n + 2, 3600);
        cmStep* shortStep = step_of(100 * n + 3, 60);
        cmStep* longStep = step_of(100 * n + 4, 3600);
        d.enqueue_step(wide);
        d.enqueue_step(shortStep);
        d.enqueue_step(longStep);
        hard.do_dispatching();

        EXPECT_EQ(wide->state(), Step::IDLE);
        EXPECT_EQ(shortStep->state(), Step::PENDING) << messages(shortStep);
        EXPECT_EQ(longStep->state(), row.longStarts ? Step::PENDING : Step::IDLE) << messages(longStep);
        const std::string text = log->text().substr(logged);
        if (row.topDog) {
            EXPECT_TRUE(has(wide, "Not enough resources to start now.\n")) << messages(wide);
            EXPECT_TRUE(has(wide, "This step is a top-dog.\n")) << messages(wide);
            // The running step gives its machine back at its hard end + 5.
            const std::string planned = std::string("BF PR: TopDog = ") + wide->id().chars() +
                                        ", now = " + std::to_string(NOW) +
                                        ", future = " + std::to_string(NOW + 605) + ", VS = 1\n";
            EXPECT_NE(text.find(planned), std::string::npos) << text;
            EXPECT_TRUE(has(longStep, "Not enough resources for this step to be backfilled.\n")) << messages(longStep);
            EXPECT_TRUE(has(longStep, "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 1 reached.\n"))
                << messages(longStep);
            EXPECT_EQ(wide->topDog, nullptr);
            EXPECT_EQ(wide->topDogMark, 1);
            EXPECT_EQ(wide->topDogStartTime, NOW + 605);
            EXPECT_EQ(wide->machineCount(), 0);
            // Planned again next cycle at the same time.
            hard.do_dispatching();
            EXPECT_EQ(wide->state(), Step::IDLE);
            EXPECT_EQ(longStep->state(), Step::IDLE);
            EXPECT_NE(log->text().find(std::string("TD: Step ") + wide->id().chars() +
                                       " remains a top dog, no change in start time."),
                      std::string::npos);
        } else {
            EXPECT_TRUE(has(wide, "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached.\n"))
                << messages(wide);
            EXPECT_EQ(text.find("BF PR: TopDog = "), std::string::npos);
        }
        // The plan is gone once the cycle ends: the running ones complete.
        for (cmStep* s : {running, shortStep, longStep})
            if (s->state() == Step::PENDING)
                complete({s});
        hard.do_dispatching();
        EXPECT_EQ(wide->state(), Step::PENDING) << messages(wide);
        if (!row.longStarts) {
            EXPECT_EQ(longStep->state(), Step::IDLE);
        }
        complete({wide, longStep});
        n++;
    }
}

// Each cycle's end compares a top dog's planned start with the one the
// last cycle recorded: the running step's end moved by 300 s moves the
// wide step's start with it, and the line says by how much; once it
// starts it is no longer a top dog.
TEST_F(TopDogCycle, EachCycleLogsHowATopDogsStartChanged)
{
    cm& d = daemon_object();
    cmStep* running = running_step(0, "sched.tt", 1);
    cmStep* wide = wide_step(2, 3600);
    d.enqueue_step(wide);
    const std::string step = std::string("TD: Step ") + wide->id().chars();
    struct Row {
        int moved;          // the running step's end moves by these seconds first
        long start;         // the top dog's planned start
        std::string line;   // before the start time
    };
    const Row rows[] = {
        {0, NOW + 605, step + " is a new top dog."},
        {300, NOW + 905, step + " remains a top dog, start time increased by 300 seconds."},
        {-300, NOW + 605, step + " remains a top dog, start time decreased by 300 seconds."},
        {0, NOW + 605, step + " remains a top dog, no change in start time."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        running->adj_expected_end_time(row.moved);
        const size_t logged = log->text().size();
        hard.do_dispatching();
        EXPECT_EQ(wide->state(), Step::IDLE);
        const std::string text = log->text().substr(logged);
        time_t t = static_cast<time_t>(row.start);
        char when[32];
        ASSERT_NE(ctime_r(&t, when), nullptr);
        EXPECT_NE(text.find(row.line + " Start time is " + when), std::string::npos) << text;
        EXPECT_EQ(text.find(step + " is no longer a top dog.\n"), std::string::npos) << text;
        EXPECT_EQ(wide->topDogMark, 1);
        EXPECT_EQ(wide->topDogStartTime, row.start);
    }
    complete({running});
    const size_t logged = log->text().size();
    hard.do_dispatching();
    EXPECT_EQ(wide->state(), Step::PENDING) << messages(wide);
    const std::string text = log->text().substr(logged);
    EXPECT_NE(text.find(step + " is no longer a top dog.\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(step + " remains a top dog"), std::string::npos) << text;
    EXPECT_EQ(wide->topDogMark, 0);
    EXPECT_EQ(wide->topDogStartTime, 0);
    complete({wide});
}

// A coscheduled set that cannot start now is planned whole: one top dog
// per member, all at the running step's end, counted once against the
// limit; the plan is gone with the cycle and the set starts together once
// the machine is free.
TEST_F(TopDogCycle, ACoscheduledSetIsPlannedAsOneTopDogPerMemberAtOneStart)
{
    cm& d = daemon_object();
    cmStep* running = running_step(0, "sched.tc", 1);
    std::vector<cmStep*> set;
    for (int i = 2; i <= 4; i++) {
        cmStep* s = coscheduled_step(job, i);
        d.global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        known.push_back(s);
        steps.push_back(s);
        set.push_back(s);
    }
    cmStep* longStep = counted(step_of(5, 3600));
    for (cmStep* s : set)
        d.enqueue_step(s);
    d.enqueue_step(longStep);
    hard.do_dispatching();
    for (cmStep* s : set) {
        EXPECT_EQ(s->state(), Step::IDLE);
        EXPECT_TRUE(has(s, "This coschedule step is a top-dog.\n")) << messages(s);
        EXPECT_EQ(s->topDogMark, 1) << s->id().chars();
        EXPECT_EQ(s->topDogStartTime, NOW + 605) << s->id().chars();
        EXPECT_EQ(s->machineCount(), 0) << s->id().chars();
    }
    // The set holds the machines from then on: the long step waits, the
    // limit of one reached by the set.
    EXPECT_EQ(longStep->state(), Step::IDLE);
    EXPECT_TRUE(has(longStep, "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 1 reached.\n"))
        << messages(longStep);
    complete({running});
    hard.do_dispatching();
    for (cmStep* s : set)
        EXPECT_EQ(s->state(), Step::PENDING) << messages(s);
    EXPECT_EQ(set[0]->dispatchTime, set[2]->dispatchTime);
    EXPECT_EQ(log->text().find("Internal Error"), std::string::npos) << log->text();
}

// A coscheduled set whose members each need a window waits behind a
// running step, which holds either both windows of the machine's switch
// adapter or the starters the set needs: the set is planned at that
// step's end, and its planning space counts each member's window and use
// exactly once (a window the running step holds now is booked from its
// end on, so no later booking can take it there). A short step without
// windows backfills; the set starts together once the machine is free.
TEST_F(TopDogCycle, ACoscheduledTopDogCountsEachMembersWindowsOnce)
{
    cm& d = daemon_object();
    configure("MAX_TOP_DOGS = 1\n");
    d.maxTopDogs = 1;
    cluster("sched.tw", 1, 4);
    cmMachine* m1 = machines[1];
    KwSwitchAdapter* sw = two_window_switch(m1);
    struct Row {
        const char* what;
        int runningTasks;
        bool runningWindows;   // a window a task
    } rows[] = {
        {"the running step holds both windows", 2, true},
        {"the running step holds the starters", 3, false},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmStep* running = counted(step_of(100 * n + 1, 600));
        UiList<Task>::cursor_t tc = nullptr;
        running->firstNode()->tasks.next(tc)->numTasks = r.runningTasks;
        if (r.runningWindows)
            needs_window(running);
        d.enqueue_step(running);
        hard.do_dispatching();
        ASSERT_EQ(running->state(), Step::PENDING) << messages(running);
        ASSERT_EQ(sw->heldWindows.size(), r.runningWindows ? 2u : 0u);

        cmJob* j = held_job("sched.tw." + std::to_string(n + 2), "sched.tw");
        std::vector<cmStep*> set;
        for (int i = 0; i < 2; i++) {
            cmStep* s = coscheduled_step(j, i);
            needs_window(s);
            d.global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
            set.push_back(s);
        }
        cmStep* shortStep = step_of(100 * n + 4, 60);
        for (cmStep* s : set)
            d.enqueue_step(s);
        d.enqueue_step(shortStep);
        // What the top dogs' space holds when the short step starts.
        int topDogs = 0;
        std::vector<long long> planned;
        start_orders::onStart() = [&] {
            for (int i = 0; i < d.resource_allocation_list.size(); i++)
                if (TopDog* t = dynamic_cast<TopDog*>(d.resource_allocation_list[i])) {
                    topDogs++;
                    const int v = t->virtualSpace;
                    planned = {sw->windows_used.getVirtual(v), sw->use_count.getVirtual(v)};
                }
        };
        const size_t logged = log->text().size();
        hard.do_dispatching();
        start_orders::onStart() = nullptr;
        EXPECT_EQ(shortStep->state(), Step::PENDING) << messages(shortStep);
        EXPECT_EQ(topDogs, 2);
        ASSERT_EQ(planned.size(), 2u);
        for (long long counted : planned)
            EXPECT_EQ(counted, 2);
        for (cmStep* s : set) {
            EXPECT_EQ(s->state(), Step::IDLE);
            EXPECT_TRUE(has(s, "This coschedule step is a top-dog.\n")) << messages(s);
            EXPECT_EQ(s->topDogStartTime, NOW + 605) << s->id().chars();
        }
        const std::string text = log->text().substr(logged);
        EXPECT_EQ(text.find("no usable window left"), std::string::npos) << text;
        complete({running, shortStep});
        hard.do_dispatching();
        for (cmStep* s : set)
            EXPECT_EQ(s->state(), Step::PENDING) << messages(s);
        EXPECT_EQ(sw->heldWindows.size(), 2u);
        complete({set[0], set[1]});
        hard.do_dispatching();
        EXPECT_TRUE(sw->heldWindows.empty());
        for (cmStep* s : set)
            d.global_steppath.dequeue(const_cast<char*>(s->id().chars()));
        j->rel_ref("test");
        n++;
    }
    EXPECT_EQ(log->text().find("Internal Error"), std::string::npos) << log->text();
}

// MAX_TOP_DOGS bounds the plan, cluster-wide and per class: a second wide
// step is planned after the first one's end only while both leave room.
TEST_F(TopDogCycle, TheLimitsBoundTheTopDogsOfACycle)
{
    struct Row {
        int maxTopDogs;
        const char* admin;
        const char* secondText;
    };
    const Row rows[] = {
        {1, "", "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 1 reached.\n"},
        {2, "", "This step is a top-dog.\n"},
        {2, "c1: type = class\n\tmax_top_dogs = 1\n",
         "This step can not become a top-dog. MAX_TOP_DOGS limit of 1 reached for class \"c1\".\n"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(n);
        const size_t logged = log->text().size();
        cm& d = daemon_object();
        cmStep* running = running_step(n, "sched.tl", row.maxTopDogs, row.admin);
        cmStep* first = wide_step(100 * n + 2, 3600);
        cmStep* second = wide_step(100 * n + 3, 3600);
        d.enqueue_step(first);
        d.enqueue_step(second);
        hard.do_dispatching();
        EXPECT_TRUE(has(first, "This step is a top-dog.\n")) << messages(first);
        EXPECT_TRUE(has(second, row.secondText)) << messages(second);
        const std::string text = log->text().substr(logged);
        if (std::string(row.secondText) == "This step is a top-dog.\n") {
            // After the first one's planned run.
            EXPECT_NE(text.find(std::string("BF PR: TopDog = ") + second->id().chars() + ", now = " +
                                std::to_string(NOW) + ", future = " + std::to_string(NOW + 605 + 3605)),
                      std::string::npos)
                << text;
        } else {
            EXPECT_TRUE(has(second, "Not enough resources for this step to be backfilled.\n")) << messages(second);
        }
        complete({running, first, second});
        hard.do_dispatching();
        n++;
    }
}

// A top dog's START_CLASS rule holds from its planned start on, on the
// machines it is planned on: a later step that would run into that start
// is refused where the rule's figure, with the top dog's own tasks, would
// be reached, and one that stays below it starts now.
TEST_F(TopDogCycle, ATopDogsStartClassRuleRefusesStepsThatWouldReachItsLimit)
{
    struct Row {
        const char* rule;       // the top dog's class c2
        const char* refusal;    // of the 3-task step
    };
    const Row rows[] = {
        {"START_CLASS[c2] = (avaduzozes < 4)\n", "Machine m1.sched.tc%d cannot be used due to START_CLASS avaduzozes constraints.\n"},
        {"START_CLASS[c2] = (c1 < 3)\n", "Machine m1.sched.tc%d cannot be used due to START_CLASS constraints.\n"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        cm& d = daemon_object();
        configure(std::string("MAX_TOP_DOGS = 1\n") + row.rule);
        d.maxTopDogs = 1;
        // One machine a row: four starters of c1, two of c2.
        if (n == 0)
            schedd_job("sched.tc");
        cmMachine* m = classes_machine(("m1.sched.tc" + std::to_string(n)).c_str());
        cmStep* running = tasks_step(100 * n + 1, "c2", 2, 600);
        d.enqueue_step(running);
        hard.do_dispatching();
        ASSERT_EQ(running->state(), Step::PENDING) << messages(running);
        cmStep* topDog = tasks_step(100 * n + 2, "c2", 1, 3600);
        cmStep* tooMany = tasks_step(100 * n + 3, "c1", 3, 3600);
        cmStep* fits = tasks_step(100 * n + 4, "c1", 2, 3600);
        bool listed = false;
        start_orders::onStart() = [&] { listed = m->topDogs.size() == 1 && m->topDogs[0]->step == topDog; };
        for (cmStep* s : {topDog, tooMany, fits})
            d.enqueue_step(s);
        hard.do_dispatching();
        start_orders::onStart() = nullptr;

        EXPECT_TRUE(has(topDog, "This step is a top-dog.\n")) << messages(topDog);
        EXPECT_TRUE(listed);
        EXPECT_TRUE(m->topDogs.empty());
        EXPECT_EQ(tooMany->state(), Step::IDLE);
        string refusal;
        refusal.sprintf(row.refusal, n);
        EXPECT_TRUE(has(tooMany, refusal.chars())) << messages(tooMany);
        EXPECT_EQ(fits->state(), Step::PENDING) << messages(fits);
        complete({running, fits, topDog, tooMany});
        hard.do_dispatching();
        d.serverpath.dequeue(m);
        n++;
    }
}

// Taken out of the plan in the middle of a cycle, a top dog gives its
// planned machines back at once: a later step that would have delayed it
// starts now, its planning space is gone and the ranges are as before.
TEST_F(TopDogCycle, ATopDogRemovedFromThePlanFreesItsMachinesForLaterSteps)
{
    cm& d = daemon_object();
    cmStep* running = running_step(0, "sched.tr", 1);
    cmStep* wide = wide_step(2, 3600);
    // Its scale-across data keeps the start of its top dog.
    wide->_scale_across_step_data = new ScaleAcrossStepData(wide);
    cmStep* shortStep = step_of(3, 60);
    cmStep* longStep = step_of(4, 3600);
    TopDog* removed = nullptr;
    int spacesBefore = -1, spacesAfter = -1, listsAfter = -1;
    start_orders::onStart() = [&] {
        for (int i = 0; i < d.resource_allocation_list.size(); i++)
            if (TopDog* t = dynamic_cast<TopDog*>(d.resource_allocation_list[i]))
                removed = t;
        ASSERT_NE(removed, nullptr);
        for (cmMachine* m : onPath)
            EXPECT_EQ(m->topDogs.size(), 1u) << m->name.chars();
        removed->persistent = true;
        spacesBefore = virtual_spaces().count();
        wide->writeLock("test");
        hard.removeTopDogConsumer(removed);
        wide->unlock("test");
        spacesAfter = virtual_spaces().count();
        listsAfter = 0;
        for (cmMachine* m : onPath)
            listsAfter += static_cast<int>(m->topDogs.size());
    };
    for (cmStep* s : {wide, shortStep, longStep})
        d.enqueue_step(s);
    const size_t logged = log->text().size();
    hard.do_dispatching();
    start_orders::onStart() = nullptr;
    ASSERT_NE(removed, nullptr);
    const std::string text = log->text().substr(logged);
    EXPECT_NE(text.find(std::string("TD: removeTopDogConsumer(") + wide->id().chars() + ") removing step from V1\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(spacesAfter, spacesBefore - 1);
    EXPECT_EQ(listsAfter, 0);
    EXPECT_FALSE(removed->persistent);
    EXPECT_EQ(wide->getScaleAcross()._top_dog_start_time, NOW + 605);
    EXPECT_EQ(wide->topDog, nullptr);
    EXPECT_EQ(wide->state(), Step::IDLE);
    EXPECT_EQ(wide->machineCount(), 0);
    EXPECT_EQ(d.persistent_top_dogs.size(), 0);
    EXPECT_EQ(shortStep->state(), Step::PENDING);
    EXPECT_EQ(longStep->state(), Step::PENDING) << messages(longStep);
    EXPECT_EQ(virtual_spaces().currentFirst, 0);
    EXPECT_EQ(virtual_spaces().currentLast, 0);
    delete removed;
    complete({running, shortStep, longStep, wide});
    hard.do_dispatching();
}

// A persistent top dog kept from the last cycle enters the next plan at its
// start; one that is due spends its step's fudge to move to now + 1, or is
// dropped when the fudge does not cover the delay.
TEST_F(TopDogCycle, APersistentTopDogIsRestoredWhileItsFudgeCoversTheDelay)
{
    struct Row {
        long later;      // seconds the clock moves on after the planning
        int fudge;
        bool restored;
        int fudgeLeft;
        long start;      // of the restored top dog
    };
    const Row rows[] = {{0, 10, true, 10, NOW + 605}, {605, 10, true, 9, NOW + 606}, {700, 10, false, 0, 0}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.later);
        const size_t logged = log->text().size();
        cm& d = daemon_object();
        OffsetClock::standing = NOW;
        cmStep* running = running_step(n, "sched.tp", 1);
        cmStep* wide = wide_step(100 * n + 2, 3600);
        cmStep* shortStep = step_of(100 * n + 3, 60);
        d.enqueue_step(wide);
        d.enqueue_step(shortStep);
        // Kept across the cycle, as scale-across planning keeps one: marked
        // once the short step starts, after the wide one was planned.
        start_orders::onStart() = [&] {
            for (int i = 0; i < d.resource_allocation_list.size(); i++)
                if (TopDog* t = dynamic_cast<TopDog*>(d.resource_allocation_list[i]))
                    t->persistent = true;
        };
        hard.do_dispatching();
        start_orders::onStart() = nullptr;
        ASSERT_EQ(shortStep->state(), Step::PENDING);
        ASSERT_EQ(d.persistent_top_dogs.size(), 1);
        TopDog* td = d.persistent_top_dogs[0];
        ASSERT_EQ(td->getStartTime(), NOW + 605);
        EXPECT_EQ(td->virtualSpace, -1);
        // Its planned machines stay booked.
        EXPECT_EQ(wide->machineCount(), 3);
        wide->topDogFudge = row.fudge;

        OffsetClock::standing = NOW + row.later;
        hard.do_dispatching();
        const std::string text = log->text().substr(logged);
        EXPECT_EQ(d.persistent_top_dogs.size(), row.restored ? 1 : 0);
        EXPECT_EQ(wide->topDogFudge, row.fudgeLeft);
        EXPECT_EQ(wide->state(), Step::IDLE);
        if (row.restored) {
            EXPECT_EQ(td->getStartTime(), row.start);
            // Restored, it is not decided again.
            EXPECT_NE(text.find(std::string("BF PR: do_dispatching skipping step ") + wide->id().chars() +
                                " because it is already a top dog."),
                      std::string::npos)
                << text;
            EXPECT_TRUE(has(wide, "This step is a top-dog.\n")) << messages(wide);
        } else {
            EXPECT_NE(text.find(std::string("TD: top-dog ") + wide->id().chars() +
                                " can not be restored. releasing its resources."),
                      std::string::npos)
                << text;
        }
        EXPECT_EQ(virtual_spaces().currentFirst, 0);
        EXPECT_EQ(virtual_spaces().currentLast, 0);
        // Out of the plan for the next row.
        for (int i = 0; i < d.persistent_top_dogs.size(); i++)
            d.persistent_top_dogs[i]->persistent = false;
        d.persistent_top_dogs.clear();
        if (!row.restored) {
            EXPECT_EQ(wide->machineCount(), 0);
        }
        complete({running, wide, shortStep});
        hard.do_dispatching();
        n++;
    }
}

// A bound step does not wait as a top dog: one dispatched inside its
// active reservation gets the reservation's refusal, one softly bound
// outside it none at all; a step that kept the soft method after leaving
// its reservation is planned as any other.
TEST_F(TopDogCycle, BoundStepsAreNotPlannedAsTopDogs)
{
    enum Binding { LEFT_SOFT, SOFT_OUTSIDE, INSIDE_ACTIVE };
    struct Row {
        const char* what;
        Binding binding;
        const char* expected;   // in the wide step's messages
    };
    const Row rows[] = {
        {"soft method kept after its reservation", LEFT_SOFT, "This step is a top-dog.\n"},
        {"softly bound outside its reservation", SOFT_OUTSIDE, "Not enough resources for this step to be backfilled.\n"},
        {"firmly bound inside its active reservation", INSIDE_ACTIVE,
         "Not enough resources for this step to be backfilled.\nThis step can not become a top-dog. No top-dogs are "
         "allowed for reservation-firm-bound steps.\n"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const size_t logged = log->text().size();
        cm& d = daemon_object();
        cmStep* running = running_step(n, "sched.tb", 1);
        cmStep* wide = wide_step(100 * n + 2, 300);
        wide->reservation_binding_method = Reservation::SOFT_BINDING;
        cmReservation* r = nullptr;
        if (row.binding == SOFT_OUTSIDE) {
            wide->reservation_id = "sched.tb.9.r";
        } else if (row.binding == INSIDE_ACTIVE) {
            // Holding the three machines since before now, for an hour.
            r = new cmReservation();
            r->get_ref("test");
            r->id = "sched.tb.1.r";
            r->reservationStatus = RESERVATION_ACTIVE;
            r->start = static_cast<int>(NOW - 100);
            r->setupTime = r->start - 60;
            r->duration = 3600;
            for (size_t i = 1; i < machines.size(); i++)
                r->addMachine(machines[i]);
            string key(r->id);
            d.global_reservation_path.enqueue(r, &key);
            d.active_reservation_path.enqueue(r, r);
            hard.change_reserved_machine_status(r, 1);
            wide->reservation_id = r->id;
            wide->reservation_binding_method = Reservation::FIRM_BINDING;
            r->enqueue_step(wide);
        }
        if (r == nullptr)
            d.enqueue_step(wide);
        hard.do_dispatching();
        const std::string text = log->text().substr(logged);
        EXPECT_EQ(wide->state(), Step::IDLE);
        EXPECT_TRUE(has(wide, row.expected)) << messages(wide);
        if (row.binding != LEFT_SOFT) {
            EXPECT_EQ(text.find("BF PR: TopDog = "), std::string::npos) << text;
            EXPECT_FALSE(has(wide, "This step is a top-dog.")) << messages(wide);
        }
        if (row.binding == SOFT_OUTSIDE) {
            EXPECT_FALSE(has(wide, "This step can not become a top-dog.")) << messages(wide);
        }
        if (row.binding == INSIDE_ACTIVE) {
            EXPECT_NE(text.find("RES: Calling do_dispatching for reservation sched.tb.1.r with 1 steps"),
                      std::string::npos)
                << text;
        }
        if (r != nullptr) {
            r->dequeue_step(wide);
            r->unbind_step(wide);
            d.active_reservation_path.dequeue(r);
            string key(r->id);
            d.global_reservation_path.dequeue(&key);
            hard.change_reserved_machine_status(r, 0);
            r->removeAllMachines();
            r->rel_ref("test");
        }
        wide->reservation_id = string();
        complete({running, wide});
        hard.do_dispatching();
        n++;
    }
}

// The running steps and tasks of a user or a class count in the plan from
// a top dog's planned start: a later step that would still run then is
// refused where the top dog alone reaches the limit, while one that ends
// before starts now. The top dog waits on machine a (a step of class c2
// holds one of its two starters until its end); b offers c1 alone, so
// only the limits stop a later step there.
TEST_F(TopDogCycle, ALimitReachedOnlyAtATopDogsPlannedStartRefusesTheStepsRunningIntoIt)
{
    struct Row {
        const char* what;
        const char* admin;
        int classMaxjobs;
        const char* refusal;
    };
    const Row rows[] = {
        {"user maxjobs", "u: type = user\n\tmaxjobs = 1\n", -1,
         "maxjobs=1 is exceeded for user u: 0 is running, 1 is reserved.\n"},
        {"class maxjobs", "", 1, "maxjobs=1 is exceeded for class c1: 0 is running, 1 is reserved.\n"},
        {"user max_total_tasks", "u: type = user\n\tmax_total_tasks = 2\n", -1,
         "max_total_tasks(2) exceeded for user u. 2 in use, 1 needed for this step.\n"},
        {"class max_total_tasks", "c1: type = class\n\tmax_total_tasks = 2\n", -1,
         "max_total_tasks(2) exceeded for class c1. 2 in use, 1 needed for this step.\n"},
    };
    cm& d = daemon_object();
    // Known users, as the arrival of their steps leaves them.
    UserRec other("ru");
    UserRec u("u");
    other.total_steps = u.total_steps = 100;
    d.UserList["ru"] = &other;
    d.UserList["u"] = &u;
    schedd_job("sched.tu");
    ClassRec* c1 = d.do_get_class("c1");
    const int savedMaxjobs = c1->max_steps_running;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        one_top_dog_under(row.admin, row.classMaxjobs);
        const std::string suffix = ".sched.tu" + std::to_string(n);
        // a: two starters shared by c1 and c2; b: one starter of c1.
        cmMachine* a = classes_machine(("a" + suffix).c_str(), {{"c1", 2}, {"c2", 2}}, 2);
        cmMachine* b = classes_machine(("b" + suffix).c_str(), {{"c1", 1}});
        cmStep* running = tasks_step(100 * n + 1, "c2", 1, 600);
        running->user_rec = &other;
        d.enqueue_step(running);
        hard.do_dispatching();
        ASSERT_EQ(running->state(), Step::PENDING) << messages(running);
        cmStep* topDog = tasks_step(100 * n + 2, "c1", 2, 3600);
        cmStep* intoIt = tasks_step(100 * n + 3, "c1", 1, 3600);
        cmStep* before = tasks_step(100 * n + 4, "c1", 1, 60);
        for (cmStep* s : {topDog, intoIt, before}) {
            s->user_rec = &u;
            d.enqueue_step(s);
        }
        hard.do_dispatching();

        EXPECT_TRUE(has(topDog, "This step is a top-dog.\n")) << messages(topDog);
        EXPECT_EQ(intoIt->state(), Step::IDLE) << messages(intoIt);
        EXPECT_TRUE(has(intoIt, row.refusal)) << messages(intoIt);
        EXPECT_EQ(before->state(), Step::PENDING) << messages(before);
        complete({running, before, topDog, intoIt});
        hard.do_dispatching();
        for (cmStep* s : {running, topDog, intoIt, before})
            s->user_rec = nullptr;
        d.serverpath.dequeue(a);
        d.serverpath.dequeue(b);
        n++;
    }
    c1->max_steps_running = savedMaxjobs;
    d.UserList.erase("ru");
    d.UserList.erase("u");
}

// The limits of the class and user stanzas are read once per reading of
// the configuration: each reread changes the limits of the step's user and
// class and what the next cycle applies to the step that a running step of
// the same user holds back, and a cycle without one reads no stanza again.
TEST_F(TopDogCycle, EachReadingOfTheAdministrationFileChangesTheLimitsTheNextCycleApplies)
{
    struct Row {
        const char* what;
        const char* admin;
        Scheduler::Limits limits;   // the stanzas' part of them
        const char* refusal;        // null: the step starts
    };
    auto limits = [](int userJobs, int userTasks, int classTasks, int uclassJobs, int uclassTasks) {
        Scheduler::Limits l;
        l.userMaxjobs = userJobs;
        l.userMaxTasks = userTasks;
        l.classMaxTasks = classTasks;
        l.uclassMaxjobs = uclassJobs;
        l.uclassMaxTasks = uclassTasks;
        return l;
    };
    const Row rows[] = {
        {"user maxjobs", "lu: type = user\n\tmax_steps_running = 1\n", limits(1, -1, -1, -1, -1),
         "maxjobs=1 is exceeded for user lu: 1 is running, 1 is reserved.\n"},
        {"class-user maxjobs", "c1: type = class\n\tlu: type = user\n\t\tmax_steps_running = 1\n",
         limits(-1, -1, -1, 1, -1), "maxjobs=1 is exceeded for class-user c1-lu: 1 is running, 1 is reserved.\n"},
        {"task limits with room",
         "lu: type = user\n\tmax_total_tasks = 5\nc1: type = class\n\tmax_total_tasks = 6\n"
         "\tlu: type = user\n\t\tmax_total_tasks = 7\n",
         limits(-1, 5, 6, -1, 7), nullptr},
    };
    cm& d = daemon_object();
    d.maxTopDogs = 0;
    configure("");
    cluster("sched.rl");
    cmStep* running = counted(step_of(1, 600), "lu");
    cmStep* s = counted(step_of(2, 600), "lu");
    d.enqueue_step(running);
    d.enqueue_step(s);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        configure("", row.admin);
        const Scheduler::Limits l = Scheduler::limitsOf(s);
        EXPECT_EQ(std::vector<int>({l.userMaxjobs, l.userMaxTasks, l.classMaxTasks, l.uclassMaxjobs, l.uclassMaxTasks}),
                  std::vector<int>({row.limits.userMaxjobs, row.limits.userMaxTasks, row.limits.classMaxTasks,
                                    row.limits.uclassMaxjobs, row.limits.uclassMaxTasks}));
        hard.do_dispatching();
        ASSERT_EQ(running->state(), Step::PENDING) << messages(running);
        if (row.refusal == nullptr) {
            EXPECT_EQ(s->state(), Step::PENDING) << messages(s);
            continue;
        }
        ASSERT_EQ(s->state(), Step::IDLE) << messages(s);
        EXPECT_NE(messages(s).find(row.refusal), std::string::npos) << messages(s);
        // The same generation again: the limits come from the cache.
        const long reads = StanzaLimitCache::instance().reads();
        hard.do_dispatching();
        EXPECT_EQ(StanzaLimitCache::instance().reads(), reads);
        EXPECT_NE(messages(s).find(row.refusal), std::string::npos) << messages(s);
    }
}

// A step refused now only by a user or class limit that a running step
// holds is planned at that step's end: walking past the end gives back the
// running step's steps and tasks on its user's and class's records, not
// only its machines.
TEST_F(TopDogCycle, ALimitHeldByARunningStepIsFreedAtItsEndForATopDog)
{
    struct Row {
        const char* what;
        const char* admin;
        int classMaxjobs;
        int runningTasks;
        const char* refusal;  // why the top dog cannot start now
    };
    const Row rows[] = {
        {"user maxjobs", "lu: type = user\n\tmaxjobs = 1\n", -1, 1, "maxjobs=1 is exceeded for user lu"},
        {"class maxjobs", "", 1, 1, "maxjobs=1 is exceeded for class c1"},
        {"user max_total_tasks", "lu: type = user\n\tmax_total_tasks = 2\n", -1, 2,
         "max_total_tasks(2) exceeded for user lu."},
        {"class max_total_tasks", "c1: type = class\n\tmax_total_tasks = 2\n", -1, 2,
         "max_total_tasks(2) exceeded for class c1."},
    };
    cm& d = daemon_object();
    schedd_job("sched.tl");
    ClassRec* c1 = d.do_get_class("c1");
    const int savedMaxjobs = c1->max_steps_running;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        one_top_dog_under(row.admin, row.classMaxjobs);
        // Starters enough for both steps at once.
        cmMachine* a = classes_machine(("a.sched.tl" + std::to_string(n)).c_str(), {{"c1", 4}}, 4);
        cmStep* running = counted(tasks_step(100 * n + 1, "c1", row.runningTasks, 600), "lu");
        d.enqueue_step(running);
        hard.do_dispatching();
        ASSERT_EQ(running->state(), Step::PENDING) << messages(running);
        cmStep* topDog = counted(tasks_step(100 * n + 2, "c1", 1, 3600), "lu");
        d.enqueue_step(topDog);
        const size_t logged = log->text().size();
        hard.do_dispatching();

        const std::string text = log->text().substr(logged);
        EXPECT_EQ(topDog->state(), Step::IDLE) << messages(topDog);
        EXPECT_TRUE(has(topDog, row.refusal)) << messages(topDog);
        EXPECT_TRUE(has(topDog, "This step is a top-dog.\n")) << messages(topDog);
        const std::string planned = std::string("BF PR: TopDog = ") + topDog->id().chars() + ", now = " +
                                    std::to_string(NOW) + ", future = " + std::to_string(NOW + 605) + ", VS = 1\n";
        EXPECT_NE(text.find(planned), std::string::npos) << text;
        EXPECT_EQ(text.find("Internal Error"), std::string::npos) << text;
        complete({running});
        hard.do_dispatching();
        EXPECT_EQ(topDog->state(), Step::PENDING) << messages(topDog);
        complete({topDog});
        hard.do_dispatching();
        d.serverpath.dequeue(a);
        n++;
    }
    c1->max_steps_running = savedMaxjobs;
}

// The cycle's end closes its plan: V0 alone stays and no availability
// space is left for a start registered before the next cycle; of the
// reservation records only the one on alternate resources stays, for the
// next cycle to recover.
TEST_F(TopDogCycle, TheCycleEndLeavesV0AloneAndOnlyTheAlternateReservationRecord)
{
    cm& d = daemon_object();
    running_step(0, "sched.te", 1);
    cmStep* wide = wide_step(2, 3600);
    d.enqueue_step(wide);
    const size_t logged = log->text().size();
    hard.do_dispatching();
    ASSERT_NE(log->text().find("BF PR: TopDog = ", logged), std::string::npos) << log->text().substr(logged);
    EXPECT_EQ(virtual_spaces().count(), 1);
    EXPECT_EQ(virtual_spaces().startTime(0), NOW);
    EXPECT_EQ(d.availabilityVSpace, nullptr);

    // A plan of three spaces with two reservation records and its
    // availability space, closed.
    VirtualSpaceTable& vs = virtual_spaces();
    vs.startCycle(NOW);
    ASSERT_EQ(hard.addVirtualSpace(NOW + 100), 1);
    ASSERT_EQ(hard.addVirtualSpace(NOW + 200), 2);
    Reservation* r = new Reservation();
    r->get_ref("test");
    ReservationAllocation* filed = new ReservationAllocation(r, {}, NOW + 100);
    filed->virtualSpace = 1;
    ReservationAllocation* alternate = new ReservationAllocation(r, {}, NOW + 200);
    alternate->virtualSpace = 2;
    alternate->alternateResources = true;
    d.resource_allocation_list.insert(filed);
    d.resource_allocation_list.insert(alternate);
    ASSERT_NE(d.getClusterAvailabilityVSpace(), nullptr);
    hard.do_dispatching_post_process();
    EXPECT_EQ(vs.count(), 1);
    EXPECT_EQ(vs.currentFirst, 0);
    EXPECT_EQ(vs.currentLast, 0);
    EXPECT_EQ(d.availabilityVSpace, nullptr);
    ASSERT_EQ(d.resource_allocation_list.size(), 1);
    EXPECT_EQ(d.resource_allocation_list[0], alternate);
    d.resource_allocation_list.clear();
    delete alternate;
    r->rel_ref("test");
}

// A suspended step planned as a top dog keeps its machines where it was
// suspended: it is tried there (no placement), taken from the plan under
// SUSPEND and not booked again. It ran on the three machines; one of them
// now runs a step of 600 s, so it is planned for that step's end.
TEST_F(TopDogCycle, APreemptedStepPlannedAsATopDogIsTakenWithSuspendAndNotBooked)
{
    configure("MAX_TOP_DOGS = 1\n");
    cm& d = daemon_object();
    d.maxTopDogs = 1;
    cluster("sched.ts", 3, 1);
    cmStep* wide = counted(wide_step(2, 3600));
    d.enqueue_step(wide);
    hard.do_dispatching();
    ASSERT_EQ(wide->state(), Step::PENDING);
    ASSERT_EQ(wide->machineCount(), 3);
    // Suspended, its share given back; it is left out of the queues, so
    // only the planning below looks at it.
    d.dequeue_step(wide);
    wide->changeState(Step::PREEMPTED);
    wide->preempt_used_resources();
    wide->preemptTime = static_cast<int>(NOW - 600);
    wide->expected_end_time = static_cast<int>(NOW + 3000);
    cmStep* running = counted(step_of(1, 600));
    d.enqueue_step(running);
    hard.do_dispatching();
    ASSERT_EQ(running->state(), Step::PENDING);
    cmStep* shortStep = step_of(3, 60);
    TopDog* made = nullptr;
    int bookedAfter = -1;
    size_t from = 0;
    start_orders::onStart() = [&] {
        from = log->text().size();
        made = hard.compute_top_dog_start_time(wide);
        bookedAfter = wide->machineCount();
    };
    d.enqueue_step(shortStep);
    hard.do_dispatching();
    start_orders::onStart() = nullptr;
    ASSERT_NE(made, nullptr) << log->text().substr(from);
    EXPECT_EQ(bookedAfter, 3);
    EXPECT_GT(made->getStartTime(), NOW);
    const std::string text = log->text().substr(from);
    EXPECT_NE(text.find(std::string("(") + wide->id().chars() + " by SUSPEND)"), std::string::npos) << text;
    EXPECT_EQ(text.find(std::string("(") + wide->id().chars() + " by TERMINATE)"), std::string::npos) << text;
    EXPECT_EQ(wide->machineCount(), 3);
    EXPECT_EQ(wide->state(), Step::PREEMPTED);
    complete({running, shortStep});
    wide->resume_used_resources();
    wide->decrement_count();
    wide->removeMachines();
    wide->changeState(Step::COMPLETED);
    d.enqueue_step(wide);
    hard.do_dispatching();
}

// A planned allocation that a short step would run into splits the top-dog
// search in two sub-intervals: the holders before it (where the step would
// end before the allocation starts) and the rest. Each is searched by
// halving, with at most floor(log2 n) + 1 trial placements for n holders.
// Four machines of one starter run steps ending at +605, +705, +805 and
// +905; the first top dog (100 s) takes all four at +905, the second (50 s)
// finds nothing before it and is planned at its end.
TEST_F(TopDogCycle, AFutureAllocationSplitsTheSearchAndEachPartIsSearchedByHalving)
{
    configure("MAX_TOP_DOGS = 2\n");
    cm& d = daemon_object();
    d.maxTopDogs = 2;
    cluster("sched.tsi", 4, 1);
    std::vector<cmStep*> running;
    for (int i = 0; i < 4; i++) {
        running.push_back(step_of(i + 1, 600 + 100 * i));
        d.enqueue_step(running.back());
    }
    hard.do_dispatching();
    for (cmStep* s : running)
        ASSERT_EQ(s->state(), Step::PENDING) << messages(s);
    cmStep* first = step_of(5, 100);
    cmStep* second = step_of(6, 50);
    for (cmStep* s : {first, second})
        s->firstNode()->minInstances = s->firstNode()->maxInstances = 4;
    const size_t logged = log->text().size();
    d.enqueue_step(first);
    d.enqueue_step(second);
    hard.do_dispatching();
    const std::string text = log->text().substr(logged);
    const std::string planned = std::string("BF PR: TopDog = ") + first->id().chars() + ", now = " +
                                std::to_string(NOW) + ", future = " + std::to_string(NOW + 905);
    EXPECT_NE(text.find(planned), std::string::npos) << text;
    const std::string begin = std::string("BF PR: compute_top_dog_start_time(") + second->id().chars() + ") now =";
    const std::string end = std::string("BF PR: TopDog = ") + second->id().chars() + ", now = " +
                            std::to_string(NOW) + ", future = " + std::to_string(NOW + 1010);
    const size_t a = text.find(begin);
    const size_t b = text.find(end);
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(b, std::string::npos) << text;
    // The regions searched and the trial placements in each.
    struct Region {
        int lo, hi, trials;
    };
    std::vector<Region> regions;
    std::istringstream lines(text.substr(a, b - a));
    for (std::string line; std::getline(lines, line);) {
        int lo = 0, hi = 0;
        const size_t at = line.find("BF PR: binary searching region [");
        if (at != std::string::npos && sscanf(line.c_str() + at, "BF PR: binary searching region [%d, %d]", &lo, &hi) == 2)
            regions.push_back(Region{lo, hi, 0});
        else if (line.find("BF PR: solutionExistsAtCurrentIndex()") != std::string::npos && !regions.empty())
            regions.back().trials++;
    }
    ASSERT_EQ(regions.size(), 2u) << text.substr(a, b - a);
    EXPECT_EQ(regions[0].lo, 0);
    EXPECT_EQ(regions[0].hi, 3);
    EXPECT_EQ(regions[1].lo, 3);
    EXPECT_EQ(regions[1].hi, 5);
    for (const Region& r : regions) {
        SCOPED_TRACE(r.lo);
        int bound = 1;
        for (int n = r.hi - r.lo; n > 1; n /= 2)
            bound++;
        EXPECT_GE(r.trials, 1);
        EXPECT_LE(r.trials, bound);
    }
    EXPECT_TRUE(has(second, "This step is a top-dog.\n")) << messages(second);
    complete({running[0], running[1], running[2], running[3], first, second});
    hard.do_dispatching();
}

// A running step without a wall-clock limit (one the backfill scheduler
// did not start: it starts none without one) holds its machine for ever in
// the plan, not until one second from now: the wide step waiting for it
// is not planned then, and a short step still starts on the free machines.
// The top-dog search reaches as far: its horizon (the search interval plus
// the step's run, summed in 64 bits and capped) takes in a schedule window
// far ahead, which the search for a step behind a 600 s holder does not.
TEST_F(TopDogCycle, AStepWithoutALimitHoldsItsMachineForEverInThePlan)
{
    struct Row {
        const char* what;
        bool endless;
        bool windowBooked;
    };
    const Row rows[] = {{"a running step of 600 s", false, false}, {"a running step without a limit", true, true}};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        cm& d = daemon_object();
        cmStep* running = running_step(n, "sched.tnl", 1);
        if (row.endless) {
            running->stepVars()->wallClockLimit.make().hard = -1;
            running->expected_end_time = 0;
        }
        cmStep* wide = wide_step(100 * n + 2, 3600);
        cmStep* shortStep = step_of(100 * n + 3, 60);
        cmStep* windowed = step_of(100 * n + 4, 60);
        const long windowStart = NOW + 100000;
        DstgSchedHelper* staging = DstgSchedHelper::instance();
        ASSERT_EQ(staging->insertSchedWindowInList(new SchedWindow(windowed, windowStart), windowed), 1);
        const size_t logged = log->text().size();
        d.enqueue_step(wide);
        d.enqueue_step(shortStep);
        hard.do_dispatching();
        const std::string text = log->text().substr(logged);
        const std::string holder = std::string("BF PR: end time of ") + running->id().chars() + " (r) is at ";
        EXPECT_NE(text.find(holder + (row.endless ? "2147483647" : std::to_string(NOW + 605)) + "\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find(std::string("BF PR: expected_end_time for job step ") + running->id().chars()),
                  std::string::npos)
            << text;
        const std::string planned = std::string("BF PR: TopDog = ") + wide->id().chars() + ", now = " +
                                    std::to_string(NOW) + ", future = ";
        if (row.endless) {
            EXPECT_EQ(text.find(planned + std::to_string(NOW + 1) + ","), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(planned + std::to_string(NOW + 605) + ","), std::string::npos) << text;
        }
        EXPECT_EQ(text.find(" at time " + std::to_string(windowStart)) != std::string::npos, row.windowBooked)
            << text;
        EXPECT_EQ(wide->state(), Step::IDLE);
        EXPECT_EQ(shortStep->state(), Step::PENDING) << messages(shortStep);
        staging->removeAllSchedWindows();
        complete({running, shortStep, wide});
        hard.do_dispatching();
        n++;
    }
}
