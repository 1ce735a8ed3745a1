// Whole backfill cycles in process: a job queue daemon's steps placed on
// one machine of two starters, the reasons of the steps that wait, and the
// cycle deadline that skips the later passes. Start orders go to a sink.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "cm/cm.h"
#include "cm/cm_machine.h"
#include "cm/cm_step.h"
#include "cm/scheduler.h"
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
#include "records/machine/kw_runclass.h"
#include "records/machine/machine.h"

namespace {

// The object is created on first use and never deleted, so the tests of this program share one
// negotiator. Whatever a test hangs into it, such as the scheduler, queued steps or the server
// path entry, has to be taken out again by the fixture.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// A test calls configure(), then cluster(), then add_step(), since add_step() needs the job that
// cluster() creates. Steps are not queued by add_step(); the test enqueues them itself, after
// setting any field that the queueing depends on.
class BackfillCycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        cm& d = daemon_object();
        saved = d.scheduler;
        // The negotiator now points into the fixture, so TearDown must put the old scheduler back
        // before this object is destroyed.
        d.scheduler = &hard;
        cmMachine::orderSink = &start_orders::take;
        clock.reset(new OffsetClock());
        start_orders::reset();
        log.reset(new TempLogFile("vorax-backfill-cycle", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        // Steps leave the queues and give up their machines first, while the fixture still holds
        // its references to those machines. The loop covers every step made, whether it was
        // started, is waiting or was never queued.
        for (cmStep* s : steps) {
            d.dequeue_step(s);
            s->decrement_count();
            s->removeMachines();
        }
        // This is null when the test ended before cluster() had put its machine on the path.
        if (onPath)
            d.serverpath.dequeue(onPath);
        for (cmMachine* m : machines)
            m->rel_ref("test");
        if (job)
            job->rel_ref("test");
        d.scheduler = saved;
        cmMachine::orderSink = nullptr;
        clock.reset();
        log.reset();
    }

    void configure(const std::string& extra)
    {
        // The inner braces below destroy the stream, which flushes and closes the file before
        // load() reads it.
        std::string path = make_temp_file("vorax-cycle-config");
        { std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\n" << extra; }
        // A failed assertion here returns from configure() only; the calling test goes on unless
        // it checks for the failure itself.
        ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
        unlink(path.c_str());
    }

    // The job queue daemon's machine and m1, which runs class c1 with two
    // starters.
    void cluster(const char* host)
    {
        cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine(host));
        schedd->stateFlags |= cmMachine::SCHEDD_UP;
        schedd->state = 0;
        // The order of the two insertions matters: the job queue daemon's machine is entry 0 and
        // m1 is entry 1, which a test reads as machines[1].
        machines.push_back(schedd);
        std::string name = std::string("m1.") + host;
        cmMachine* m = new cmMachine(name.c_str());
        m->get_ref("test");
        KwRunclass* c = new KwRunclass();
        c->name = "c1";
        c->maxStarters = 2;
        KwRunpolicy* p = new KwRunpolicy();
        p->append_runclass(c);
        p->get_ref(nullptr);
        m->receivedRunpolicy = p;
        m->setCurrentRunpolicy(p);
        m->set_initiators();
        // Only this machine is marked as running a startd, so a step that needs two machines
        // cannot be placed.
        m->stateFlags |= cmMachine::STARTD_UP | cmMachine::ON_SERVERPATH;
        EXPECT_TRUE(daemon_object().serverpath.enqueue(m, m));
        onPath = m;
        machines.push_back(m);
        job = new cmJob((std::string(host) + ".1").c_str());
        job->get_ref("test");
        // The job names the same host as the machine marked SCHEDD_UP above, which ties its steps
        // to a daemon that is up.
        job->scheddHost(string(host));
    }

    // A one-task step of the class, of the daemon's job.
    cmStep* add_step(int number, const char* cls = "c1")
    {
        Task* task = new Task();
        task->numTasks = 1;
        Node* node = new Node();
        node->addTask(task);
        node->minInstances = node->maxInstances = 1;
        cmStep* s = new cmStep();
        s->addNode(node);
        s->stepVars(new StepVars());
        s->stepVars()->jobClass = cls;
        s->stepVars()->wallClockLimit.hard = 3600;
        s->number = number;
        // The counter is global and goes on across tests, so later steps get higher values even
        // when their number starts at 0 again.
        s->stepCnt = ++cmStep::GlobalStepCnt;
        job->addStep(s);
        steps.push_back(s);
        return s;
    }

    static std::string messages(cmStep* s)
    {
        string m;
        s->getMessages(m);
        // The result is copied into a std::string before the local string that owns the characters
        // goes away.
        return m.chars();
    }

    Hard hard;
    Scheduler* saved = nullptr;
    cmJob* job = nullptr;
    std::vector<cmMachine*> machines;
    cmMachine* onPath = nullptr;
    std::vector<cmStep*> steps;
    std::unique_ptr<TempLogFile> log;
    std::unique_ptr<OffsetClock> clock;
};

TEST_F(BackfillCycle, TwoStepsStartOnTwoStartersAndTheThirdWaitsWithItsReasons)
{
    configure("");
    cm& d = daemon_object();
    // With no top dogs allowed, the step left over must report the limit, and the message checked
    // below contains this 0.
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
    // Minimum and maximum are both 2, so the step cannot be shrunk to fit the single machine m1.
    wide->firstNode()->minInstances = wide->firstNode()->maxInstances = 2;
    d.enqueue_step(wide);

    // One cycle sees all five steps: two fill the starters of m1, and the other three wait, each
    // for a different reason.
    hard.do_dispatching();
    EXPECT_EQ(start_orders::starts(), 2);
    EXPECT_EQ(s[0]->state(), Step::PENDING);
    EXPECT_EQ(s[1]->state(), Step::PENDING);
    EXPECT_EQ(s[2]->state(), Step::IDLE);
    cmMachine* m1 = machines[1];
    // Both the machine's task count and the class's own count have to rise with the two starts.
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
    // A result code of 0 goes with a step that was started.
    EXPECT_EQ(s[0]->scheduleResultCode, 0);
    std::string text = log->text();
    EXPECT_NE(text.find("KW: Enter Hard::do_dispatching(). NOW = "), std::string::npos);
    EXPECT_NE(text.find("KW: Do_hard_dispatching_time = "), std::string::npos);

    // One of the two ends: the next cycle starts the third.
    d.dequeue_step(s[0]);
    // Giving back the count and the machine frees one of the two starters. Without this the next
    // cycle would find m1 as full as before.
    s[0]->decrement_count();
    s[0]->removeMachines();
    s[0]->changeState(Step::COMPLETED);
    d.enqueue_step(s[0]);
    hard.do_dispatching();
    // The count runs on from the first cycle, so 2 + 1 = 3: the third step started, and the
    // completed step, though queued again, did not.
    EXPECT_EQ(start_orders::starts(), 3);
    EXPECT_EQ(s[2]->state(), Step::PENDING);
    // The reasons left by the first cycle must be gone once the step starts.
    EXPECT_TRUE(messages(s[2]).empty()) << messages(s[2]);
}

TEST_F(BackfillCycle, TheDeadlineSkipsTheLaterPassesAndTheCycleStillEnds)
{
    configure("NEGOTIATOR_CYCLE_TIME_LIMIT = 1\n");
    cm& d = daemon_object();
    cluster("sched.b");
    cmStep* fast = add_step(0);
    // The flag is set before the step is queued, because enqueue_step() chooses the queue; the
    // count checked below confirms that it went to the fastpath queue.
    fast->fastPath = 1;
    d.enqueue_step(fast);
    ASSERT_EQ(d.fastpath.count(), 1);
    // This step would fit, since m1 has two starters and the fast step takes one. If it stays
    // idle, the cause is the deadline and not a lack of room.
    cmStep* waiting = add_step(1);
    d.enqueue_step(waiting);
    // The start in the fastpath pass takes five seconds.
    start_orders::advanceOnStart() = 5;
    // The first pass starts the fast step and moves the clock on by 5 seconds, past the limit of
    // 1, so the passes over the preempted steps and the global wait queue are both skipped.
    hard.do_dispatching();
    EXPECT_EQ(start_orders::starts(), 1);
    EXPECT_EQ(fast->state(), Step::PENDING);
    EXPECT_EQ(waiting->state(), Step::IDLE);
    std::string text = log->text();
    EXPECT_NE(text.find("NEGOTIATOR_CYCLE_TIME_LIMIT is set to 1 seconds"), std::string::npos);
    EXPECT_NE(text.find("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 1, ending this dispatching cycle without examining "
                        "steps in the preempted steps queue."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 1, ending this dispatching cycle without examining "
                        "steps in the global wait queue."),
              std::string::npos);
    // The counter has already moved on when the cycle returns, so the cycle just logged is one
    // less: a counter of 1 goes with "Cycle 0 End."
    EXPECT_NE(text.find("Cycle " + std::to_string(hard.cycles - 1) + " End."), std::string::npos);
}

}  // namespace
