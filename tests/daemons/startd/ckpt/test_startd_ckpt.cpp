// The node's checkpoint clocks and the handling of a checkpoint's stages:
// the interval's growth, the limit deadlines, the clocks only on the
// primary node, the progress handlers' marks, an order that cannot be
// delivered and the abort a master gets at the soft checkpoint time limit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ckpt/ckpt_timers.h"
#include "ckpt/startd_ckpt.h"
#include "core/startd.h"
#include "fake_daemon.h"
#include "file_text.h"
#include "kwapi/config/config_store.h"
#include "log_capture.h"
#include "munge_fixture.h"
#include "offset_clock.h"
#include "records/command/cmd_parms.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_machine.h"
#include "steps/startd_step.h"
#include "steps/starter_table.h"
#include "wait_for.h"

namespace {

// A step of its own job, checkpoint mode `mode`, checkpoint time limit
// hard/soft, on the primary node or not.
struct CkptStep {
    Job* job;
    StartdStep* step;
    CkptStep(int mode, long long hard, long long soft, int primary, const char* id = "h.7.0")
    {
        job = new Job();
        job->get_ref("CkptStep");
        step = new StartdStep();
        job->addStep(step);
        step->setId(string(id));
        StepVars* v = new StepVars();
        v->checkpoint = mode;
        v->ckptTimeLimit.make().hard = hard;
        v->ckptTimeLimit.make().soft = soft;
        step->stepVars(v);
        step->_is_primary_node = primary;
        step->reloadCkptTimeLimit();
    }
    ~CkptStep()
    {
        step->stopCkptTimers();
        step->stopCkptInterval();
        job->rel_ref("CkptStep");
    }
};

void load_config(const std::string& text)
{
    static std::string dir = make_temp_dir("vorax-ckpt");
    std::string path = dir + "/Vorax_config";
    std::ofstream(path) << text;
    ASSERT_EQ(ConfigStore::instance().load(path.c_str(), 1), 1);
}

TEST(CkptClocks, TheIntervalDoublesUpToItsMaximum)
{
    struct Case {
        int min, max;
        std::vector<int> want;
    } cases[] = {
        {60, 300, {60, 120, 240, 300, 300}},
        {300, 60, {60, 60, 60}},                       // a maximum below the minimum
        {0x40000000, 0x7fffffff, {0x40000000, 0x7fffffff, 0x7fffffff}},
        {0x50000000, 0x60000000, {0x50000000, 0x60000000}},   // doubling overflows: the maximum
    };
    for (const Case& c : cases) {
        int cur = 0;
        for (size_t i = 0; i < c.want.size(); ++i) {
            cur = StartdStep::nextCkptInterval(cur, c.min, c.max);
            EXPECT_EQ(c.want[i], cur) << c.min << "/" << c.max << " start " << i;
        }
    }
    EXPECT_EQ(0x7fffffff, StartdStep::ckptExpiry(1000, -1));
    EXPECT_EQ(0x7fffffff, StartdStep::ckptExpiry(0x7ffffff0, 100));
    EXPECT_EQ(1060, StartdStep::ckptExpiry(1000, 60));
}

TEST(CkptClocks, TheIntervalClockRunsOnlyForAnIntervalStepOnThePrimaryNode)
{
    load_config("MIN_CKPT_INTERVAL = 60\nMAX_CKPT_INTERVAL = 300\n");
    LogCapture log(D_CKPT);
    {
        CkptStep s(StepVars::CHECKPOINT_INTERVAL, -1, -1, 1);
        const int now = static_cast<int>(time(nullptr));
        for (int want : {60, 120, 240, 300, 300}) {
            s.step->startCkptInterval();
            EXPECT_EQ(want, s.step->_ckpt_interval);
            EXPECT_EQ(want, s.step->_ckpt_interval_used);
            EXPECT_GE(s.step->_ckpt_interval_expiry, now + want);
            EXPECT_LE(s.step->_ckpt_interval_expiry, now + want + 5);
            EXPECT_NE(0, s.step->_ckpt_filed);
        }
        EXPECT_EQ(1, log.count("Step h.7.0 added to ckpt interval queue, interval = 240."));
        s.step->stopCkptInterval();
        EXPECT_EQ(0, s.step->_ckpt_filed);
        EXPECT_EQ(300, s.step->_ckpt_interval) << "kept, so that the next start doubles it";
    }
    {
        // The first report that the step runs starts the clock, a later one
        // leaves it.
        CkptStep s(StepVars::CHECKPOINT_INTERVAL, -1, -1, 1);
        s.step->handle_state_change(Status::RUNNING);
        EXPECT_EQ(60, s.step->_ckpt_interval);
        s.step->handle_state_change(Status::RUNNING);
        EXPECT_EQ(60, s.step->_ckpt_interval);
    }
    struct Case {
        int mode, primary;
    } idle[] = {{StepVars::CHECKPOINT_YES, 1}, {StepVars::CHECKPOINT_NO, 1}, {StepVars::CHECKPOINT_INTERVAL, 0}};
    for (const Case& c : idle) {
        CkptStep s(c.mode, -1, -1, c.primary);
        s.step->startCkptInterval();
        EXPECT_EQ(0, s.step->_ckpt_interval) << c.mode << "/" << c.primary;
        EXPECT_EQ(0, s.step->_ckpt_interval_expiry);
        EXPECT_EQ(0, s.step->_ckpt_filed);
    }
}

// The clock stands at t0 and is moved on by hand; every deadline stays
// ahead of it, so that no queue comes due meanwhile.
TEST(CkptClocks, AStopKeepsWhatTheIntervalHadLeftAndTheResumeRunsOnFromThere)
{
    load_config("MIN_CKPT_INTERVAL = 600\nMAX_CKPT_INTERVAL = 3600\n");
    OffsetClock clock;
    const long t0 = time(nullptr);
    OffsetClock::standing = t0;
    LogCapture log(D_CKPT);
    {
        CkptStep s(StepVars::CHECKPOINT_INTERVAL, -1, -1, 1);
        s.step->startCkptInterval();
        EXPECT_EQ(t0 + 600, s.step->_ckpt_interval_expiry);
        OffsetClock::standing = t0 + 20;
        s.step->stop(0);
        EXPECT_EQ(580, s.step->_ckpt_interval_used);
        EXPECT_EQ(0, s.step->_ckpt_filed);
        EXPECT_EQ(1, log.count("Ckpt interval timer suspended for step h.7.0, interval left = 580."));
        // An entry the queue took as due just before the stop took it off
        // orders nothing once the stop has run.
        const int state = s.step->_status.state();
        s.step->_status.state(Status::RUNNING);
        ckpt_interval_queue().process(s.job);
        s.step->_status.state(state);
        EXPECT_EQ(0, s.step->ckptRunning);
        EXPECT_EQ(0, s.step->_ckpt_filed);
        OffsetClock::standing = t0 + 100;
        EXPECT_EQ(StartdStep::RC_STOP_RESUME_OK, s.step->resume(StartdStep::StatusView{}));
        EXPECT_EQ(t0 + 680, s.step->_ckpt_interval_expiry) << "on from what was left, not a new interval";
        EXPECT_NE(0, s.step->_ckpt_filed);
        EXPECT_EQ(1, log.count("Ckpt interval timer resumed for step h.7.0, interval left = 580."));
        // A clock still running is not moved by a resume without a stop.
        OffsetClock::standing = t0 + 150;
        s.step->resumeCkptInterval();
        EXPECT_EQ(t0 + 680, s.step->_ckpt_interval_expiry);
        // The next checkpoint's interval doubles the last one as ever.
        s.step->startCkptInterval();
        EXPECT_EQ(t0 + 150 + 1200, s.step->_ckpt_interval_expiry);
    }
    {
        // A step stopped while it checkpoints keeps its clocks as they are:
        // the checkpoint's end starts the next interval.
        CkptStep s(StepVars::CHECKPOINT_INTERVAL, -1, -1, 1);
        OffsetClock::standing = t0;
        s.step->startCkptInterval();
        s.step->ckptRunning = 1;
        OffsetClock::standing = t0 + 200;
        s.step->stop(0);
        EXPECT_NE(0, s.step->_ckpt_filed);
        EXPECT_EQ(t0 + 600, s.step->_ckpt_interval_expiry);
        s.step->resume(StartdStep::StatusView{});
        EXPECT_EQ(t0 + 600, s.step->_ckpt_interval_expiry);
        s.step->ckptRunning = 0;
    }
    {
        // The limit clocks of a checkpoint, the same way; clocks that never
        // ran start afresh.
        CkptStep s(StepVars::CHECKPOINT_YES, 300, 100, 1);
        OffsetClock::standing = t0;
        s.step->resumeCkptTimers();
        EXPECT_EQ(t0 + 300, s.step->_ckpt_hard_expiry);
        EXPECT_EQ(t0 + 100, s.step->_ckpt_soft_expiry);
        OffsetClock::standing = t0 + 40;
        s.step->suspendCkptTimers();
        EXPECT_EQ(260, s.step->_ckpt_hard_left);
        EXPECT_EQ(60, s.step->_ckpt_soft_left);
        EXPECT_EQ(0, s.step->_ckpt_filed);
        OffsetClock::standing = t0 + 500;
        s.step->resumeCkptTimers();
        EXPECT_EQ(t0 + 760, s.step->_ckpt_hard_expiry);
        EXPECT_EQ(t0 + 560, s.step->_ckpt_soft_expiry);
        EXPECT_NE(0, s.step->_ckpt_filed);
        EXPECT_EQ(1, log.count("Ckpt soft limit timer resumed for step h.7.0, soft limit left = 60."));
    }
    {
        // Off the primary node nothing moves.
        CkptStep s(StepVars::CHECKPOINT_INTERVAL, 300, 100, 0);
        s.step->suspendCkptInterval();
        s.step->resumeCkptInterval();
        s.step->resumeCkptTimers();
        EXPECT_EQ(0, s.step->_ckpt_filed);
        EXPECT_EQ(0, s.step->_ckpt_hard_expiry);
    }
}

// A machine-wide suspend holds the interval of a step it reaches and the
// resume runs it on from what was left; a step without a starter is not
// reached and its clock runs on.
TEST(CkptClocks, AMachineWideSuspendHoldsTheIntervalOfTheStepsItReaches)
{
    load_config("MIN_CKPT_INTERVAL = 600\nMAX_CKPT_INTERVAL = 3600\n");
    OffsetClock clock;
    const long t0 = time(nullptr);
    for (int starter : {1, 0}) {
        SCOPED_TRACE(starter);
        OffsetClock::standing = t0;
        CkptStep s(StepVars::CHECKPOINT_INTERVAL, -1, -1, 1);
        // Pid 1 is never signalled: the order reaches the step alone.
        s.step->_starter_pid = starter;
        s.step->startCkptInterval();
        OffsetClock::standing = t0 + 100;
        s.step->stepLock.p();
        s.step->suspend_order();
        s.step->stepLock.v();
        EXPECT_EQ(starter ? 0 : 1, s.step->_ckpt_filed);
        OffsetClock::standing = t0 + 300;
        s.step->stepLock.p();
        s.step->resume_order();
        s.step->stepLock.v();
        EXPECT_EQ(starter ? t0 + 800 : t0 + 600, s.step->_ckpt_interval_expiry);
        EXPECT_NE(0, s.step->_ckpt_filed);
        s.step->_starter_pid = 0;
    }
}

TEST(CkptClocks, TheLimitClocksFollowTheCheckpointTimeLimit)
{
    struct Case {
        long long hard, soft;
        int primary;
        int hardSet, softSet;   // hard: 2 for 0x7fffffff
    } cases[] = {
        {-1, -1, 1, 2, 0},       // unlimited
        {100, 50, 1, 1, 1},
        {100, 100, 1, 1, 0},     // soft not below hard
        {-1, 50, 1, 2, 0},       // soft under an unlimited hard: none
        {100, 50, 0, 0, 0},      // not the primary node
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hard) + "/" + std::to_string(c.soft) + " primary " + std::to_string(c.primary));
        CkptStep s(StepVars::CHECKPOINT_YES, c.hard, c.soft, c.primary);
        const int now = static_cast<int>(time(nullptr));
        s.step->startCkptTimers();
        if (c.hardSet == 2)
            EXPECT_EQ(0x7fffffff, s.step->_ckpt_hard_expiry);
        else if (c.hardSet == 1)
            EXPECT_NEAR(now + c.hard, s.step->_ckpt_hard_expiry, 5);
        else
            EXPECT_EQ(0, s.step->_ckpt_hard_expiry);
        if (c.softSet)
            EXPECT_NEAR(now + c.soft, s.step->_ckpt_soft_expiry, 5);
        else
            EXPECT_EQ(0, s.step->_ckpt_soft_expiry);
        // An order's own limits for this checkpoint go at its end.
        s.step->_ckpt_time_limit.hard = 7;
        s.step->stopCkptTimers();
        EXPECT_EQ(0, s.step->_ckpt_filed);
        if (c.primary) {
            EXPECT_EQ(0, s.step->_ckpt_hard_expiry);
            EXPECT_EQ(0, s.step->_ckpt_soft_expiry) << "the soft deadline goes with the checkpoint";
            EXPECT_EQ(c.hard, s.step->_ckpt_time_limit.hard);
        }
    }
}

// A due interval orders a checkpoint of the step, unless one is under
// way; the order that cannot reach a starter frees the step and runs the
// next, doubled interval.
TEST(CkptClocks, ADueIntervalOrdersACheckpointUnlessOneIsUnderWay)
{
    load_config("MIN_CKPT_INTERVAL = 60\nMAX_CKPT_INTERVAL = 300\n");
    LogCapture log(D_ALWAYS | D_CKPT);
    Startd d;
    CkptStep s(StepVars::CHECKPOINT_INTERVAL, -1, -1, 1, "h.12.0");
    ASSERT_EQ(1, d.starter_table.addEntry(s.step));
    s.step->_status.state(Status::RUNNING);
    s.step->ckptRunning = 1;
    s.step->startCkptInterval();
    ckpt_interval_queue().process(s.job);
    EXPECT_EQ(1, log.count("Checkpoint interval for step h.12.0 is ignored, checkpoint is already in progress."));
    EXPECT_EQ(0, log.count("2512-839"));
    s.step->ckptRunning = 0;
    s.step->startCkptInterval();
    ASSERT_EQ(120, s.step->_ckpt_interval);
    ckpt_interval_queue().process(s.job);
    EXPECT_EQ(2, log.count("Checkpoint interval occured for step h.12.0."));
    EXPECT_EQ(1, log.count("2512-839 Request to checkpoint job step h.12.0 failed")) << "the order went";
    EXPECT_EQ(0, s.step->ckptRunning);
    EXPECT_EQ(240, s.step->_ckpt_interval);
    d.starter_table.removeEntry(s.step);
    Startd::theStartd = nullptr;
}

TEST(CkptClocks, TwoStepsDueTogetherAreOrderedByTheirIds)
{
    CkptStep a(StepVars::CHECKPOINT_YES, -1, -1, 1, "h.2.0");
    CkptStep b(StepVars::CHECKPOINT_YES, -1, -1, 1, "h.1.0");
    a.step->_ckpt_interval_expiry = b.step->_ckpt_interval_expiry = 500;
    EXPECT_EQ(1, ckptIntervalCompare(a.job, b.job));
    EXPECT_EQ(-1, ckptIntervalCompare(b.job, a.job));
    EXPECT_EQ(0, ckptIntervalCompare(a.job, a.job));
    a.step->_ckpt_hard_expiry = 400;
    b.step->_ckpt_hard_expiry = 600;
    EXPECT_EQ(-1, ckptHardDateCompare(a.job, b.job));
}

// The stages of one checkpoint as the starter reports them; no job queue
// daemon host, so each report onwards ends in its log line.
TEST(CkptProgress, TheStagesMoveTheMarksAndTheClocks)
{
    load_config("MIN_CKPT_INTERVAL = 60\nMAX_CKPT_INTERVAL = 300\n");
    LogCapture log(D_ALWAYS | D_CKPT);
    CkptStep s(StepVars::CHECKPOINT_INTERVAL, 100, 50, 1);
    s.step->startCkptInterval();

    StartdCkptUpdateData* start = new StartdCkptUpdateData();
    start->get_ref("test");
    start->stepId = s.step->id();
    start->event = CkptUpdateData::STARTED;
    start->startTime = 1234;
    EXPECT_EQ(0, start->processData(s.step));
    EXPECT_EQ(StartdCkptUpdateData::ACCT_CKPT_START, start->_acct_event);
    EXPECT_EQ(1, s.step->ckptRunning);
    EXPECT_NE(0, s.step->_ckpt_hard_expiry);
    EXPECT_NE(0, s.step->_ckpt_soft_expiry);
    EXPECT_EQ(1, log.count("Step h.7.0 removed from ckpt interval queue."));
    EXPECT_EQ(1, log.count("h.7.0 Unable to send CkptUpdate transaction (")) << "the start went onwards";
    start->rel_ref("test");

    StartdCkptUpdateData* end = new StartdCkptUpdateData();
    end->get_ref("test");
    end->stepId = s.step->id();
    end->event = CkptUpdateData::ENDED;
    end->endTime = 1300;
    end->processData(s.step);
    EXPECT_EQ(StartdCkptUpdateData::ACCT_CKPT_END, end->_acct_event);
    EXPECT_EQ(0, s.step->ckptRunning);
    EXPECT_EQ(1300, s.step->ckptGoodTime);
    EXPECT_EQ(0, s.step->_ckpt_hard_expiry);
    EXPECT_EQ(0, s.step->_ckpt_soft_expiry);
    EXPECT_EQ(120, s.step->_ckpt_interval) << "the next interval is doubled";
    EXPECT_EQ(0, end->toScheddDelayed);
    end->rel_ref("test");

    // A record the starter is to have: nothing on the node changes.
    StartdCkptUpdateData* pass = new StartdCkptUpdateData();
    pass->get_ref("test");
    pass->event = CkptUpdateData::ENDED;
    pass->returnCode = CkptUpdateData::PASS_TO_STARTER;
    s.step->ckptRunning = 1;
    EXPECT_EQ(0, pass->processData(s.step));
    EXPECT_EQ(-1, pass->returnCode);
    EXPECT_EQ(1, pass->toStarter);
    EXPECT_EQ(StartdCkptUpdateData::ACCT_NONE, pass->_acct_event);
    EXPECT_EQ(1, s.step->ckptRunning);
    EXPECT_EQ(120, s.step->_ckpt_interval);
    pass->rel_ref("test");

    // A start that failed clears the mark and runs the interval again.
    StartdCkptUpdateData* fail = new StartdCkptUpdateData();
    fail->get_ref("test");
    fail->event = CkptUpdateData::START_FAILED;
    EXPECT_EQ(0, fail->processData(s.step));
    EXPECT_EQ(0, s.step->ckptRunning);
    EXPECT_EQ(240, s.step->_ckpt_interval);
    fail->rel_ref("test");
}

TEST(CkptProgress, AFailedCheckpointGoesOnLateAndANonPrimaryNodeSendsNothing)
{
    LogCapture log(D_ALWAYS);
    {
        CkptStep s(StepVars::CHECKPOINT_YES, -1, -1, 1);
        StartdCkptUpdateData* u = new StartdCkptUpdateData();
        u->get_ref("test");
        u->event = CkptUpdateData::FAILED;
        u->returnCode = -1;
        u->processData(s.step);
        EXPECT_EQ(1, u->toScheddDelayed);
        EXPECT_EQ(0, log.count("Unable to send CkptUpdate")) << "not before the delay";
        u->rel_ref("test");
    }
    CkptStep s(StepVars::CHECKPOINT_YES, 100, 50, 0);
    for (int event : {CkptUpdateData::STARTED, CkptUpdateData::ENDED}) {
        StartdCkptUpdateData* u = new StartdCkptUpdateData();
        u->get_ref("test");
        u->event = event;
        u->processData(s.step);
        EXPECT_NE(StartdCkptUpdateData::ACCT_NONE, u->_acct_event);
        EXPECT_EQ(0, s.step->_ckpt_hard_expiry);
        EXPECT_EQ(0, u->toScheddDelayed);
        u->rel_ref("test");
    }
    EXPECT_EQ(0, log.count("Unable to send CkptUpdate"));
}

// The end a step taken back from its status file has there is an earlier
// checkpoint's once the step checkpoints again: the statuses that follow
// never say it with the later checkpoint's start. (No job queue daemon
// host here: each report onwards ends in its log line, and one that did
// not go is said again.)
TEST(CkptProgress, AnEndTakenBackFromTheStatusFileIsNotSaidForALaterCheckpoint)
{
    LogCapture log(D_ALWAYS);
    CkptStep s(StepVars::CHECKPOINT_YES, -1, -1, 1, "h.13.0");
    s.step->_schedd_host = "sched.example.com";
    s.step->_status.state(Status::RUNNING);
    s.step->ckptStart = 5000;
    s.step->_ckpt_values[0] = 5007;
    s.step->_ckpt_values[1] = 0;
    const char* const restored = "h.13.0 Unable to send CkptUpdate transaction (CKPT_FAILED)";
    s.step->processStatusFinal();
    s.step->processStatusFinal();
    EXPECT_EQ(2, log.count(restored)) << "an end that did not go is said again";
    for (int event : {CkptUpdateData::STARTED, CkptUpdateData::ENDED}) {
        StartdCkptUpdateData* u = new StartdCkptUpdateData();
        u->get_ref("test");
        u->stepId = s.step->id();
        u->event = event;
        u->startTime = 6000;
        u->endTime = event == CkptUpdateData::ENDED ? 6010 : 0;
        u->processData(s.step);
        u->rel_ref("test");
        s.step->processStatusFinal();
    }
    EXPECT_EQ(2, log.count("h.13.0 Unable to send CkptUpdate transaction (CKPT_START)")) << "the start, and after a status";
    EXPECT_EQ(1, log.count("h.13.0 Unable to send CkptUpdate transaction (CKPT_END)"));
    EXPECT_EQ(2, log.count(restored)) << "no end with the earlier checkpoint's values";
}

// An order that could not reach the starter leaves the step free for the
// next one, and its requester hears 2512-839.
TEST(CkptOrders, AnUndeliveredOrderLeavesTheStepFreeForTheNextOne)
{
    LogCapture log(D_ALWAYS);
    Startd d;
    CkptStep s(StepVars::CHECKPOINT_YES, -1, -1, 1, "h.9.0");
    ASSERT_EQ(1, d.starter_table.addEntry(s.step));
    s.step->ckptRunning = 1;
    s.step->_ckpt_reply_port = 4000;
    StartdCkptParms* p = new StartdCkptParms();
    p->get_ref("test");
    p->stepId = s.step->id();
    p->requesterHost = "";
    p->sendToStarter(s.step);   // the step has no starter
    EXPECT_EQ(0, s.step->ckptRunning);
    EXPECT_EQ(-1, s.step->_ckpt_reply_port);
    EXPECT_EQ(1, log.count("2512-839 Request to checkpoint job step h.9.0 failed because the checkpoint order cannot be sent to the Starter on node"));
    EXPECT_EQ(1, log.count("Unable to send CkptUpdate transaction (CKPT_START_FAILED): no job queue daemon host."));
    // An abort that is not delivered leaves the checkpoint it was to abort
    // running: its end still comes.
    s.step->ckptRunning = 1;
    s.step->_ckpt_reply_port = 4001;
    p->orderType = CkptParms::CKPT_ABORT;
    p->sendToStarter(s.step);
    EXPECT_EQ(1, s.step->ckptRunning);
    EXPECT_EQ(4001, s.step->_ckpt_reply_port);
    EXPECT_EQ(1, log.count("h.9.0 Checkpoint abort order not delivered; the checkpoint goes on."));
    EXPECT_EQ(1, log.count("2512-839"));
    s.step->ckptRunning = 0;
    p->rel_ref("test");
    d.starter_table.removeEntry(s.step);
    Startd::theStartd = nullptr;
}

// The soft checkpoint time limit of a parallel interactive step of the
// checkpoint product aborts the checkpoint at the master of the step's
// parallel-environment host, which checkpoints it: the starter is not
// told. The abort names the step's owner and its checkpoint file.
TEST(CkptOrders, TheSoftLimitOfAnInteractiveProductStepAbortsAtTheMaster)
{
    if (!MungeDaemon::shared())
        GTEST_SKIP() << "no munged available";
    FakeDaemon master([&](int, KwStream& s, int*) { return master.takeRequest(s); });
    ASSERT_TRUE(master.start());
    KwMachine::setMasterStreamPort(master.port());
    LogCapture log(D_ALWAYS);
    Startd d;
    CkptStep s(StepVars::CHECKPOINT_NO, 600, 300, 1, "h.11.0");
    s.job->jobType = Job::INTERACTIVE;
    Credential* c = new Credential();
    c->uname = "owner";
    s.job->credential(*c);
    s.step->mode = Step::PARALLEL;
    s.step->stepVars()->flags |= StepVars::REPLIKON;
    s.step->stepVars()->ckptFile = "/ckpt/h.11.ck";
    s.step->stepVars()->initialDir = "/home/owner";
    s.step->replikonId = "rk.11";
    s.step->peHost = "127.0.0.1";
    s.step->_starter_pid = 0x7ffffff0;   // present, never reached
    // The soft clock of a running step's checkpoint falls due.
    s.step->_status.state(Status::RUNNING);
    s.step->ckptRunning = 1;
    s.step->startCkptTimers();
    ASSERT_NE(0, s.step->_ckpt_filed);
    ckpt_soft_limit_queue().process(s.job);
    EXPECT_EQ(1, log.count("exceeded the CHECKPOINT TIME limit of 300"));
    EXPECT_EQ(1, log.count("Sending CKPT_ABORT order for step h.11.0 to master on 127.0.0.1."));
    ASSERT_TRUE(wait_for([&] { return !master.requests().empty(); }, 10000));
    FakeDaemon::Request r = master.requests()[0];
    EXPECT_EQ(CMD_CkptOrder, r.code);
    ReplikonCkptParms* p = dynamic_cast<ReplikonCkptParms*>(r.record);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("h.11.0", p->stepId.chars());
    EXPECT_EQ(CkptParms::CKPT_ABORT, p->orderType);
    EXPECT_EQ(CkptParms::ORIGIN_STARTD, p->commandType);
    EXPECT_EQ(1, p->softLimitAbort);
    EXPECT_STREQ("rk.11", p->replikonJobId.chars());
    EXPECT_STREQ("owner", p->userName.chars());
    EXPECT_STREQ("/ckpt/h.11.ck", p->ckptDir.chars()) << "a full path stays as it is";
    EXPECT_STREQ(d.hostName(), p->requesterHost.chars());
    EXPECT_EQ(600, p->limits.hard);
    EXPECT_EQ(300, p->limits.soft);
    EXPECT_EQ(1, ckptSealMatches(p));
    EXPECT_EQ(0, log.count("limit order did not reach the starter"));
    // A clock the checkpoint's end took off its queue after it fell due
    // passes nothing: no second abort.
    s.step->startCkptTimers();
    s.step->stopCkptTimers();
    ckpt_soft_limit_queue().process(s.job);
    ckpt_hard_limit_queue().process(s.job);
    EXPECT_EQ(1, log.count("Sending CKPT_ABORT order"));
    EXPECT_EQ(1, log.count("exceeded the CHECKPOINT TIME limit"));
    s.step->_starter_pid = 0;
    Startd::theStartd = nullptr;
}

}  // namespace
