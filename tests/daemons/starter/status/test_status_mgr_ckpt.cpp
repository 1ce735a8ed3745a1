// The status manager's part in a checkpoint: the permission asked of the
// execution daemon (granted, denied, undelivered, and the refusals made
// without asking), whether a checkpoint may start, the reports of one that
// did not start or whose program could not be started, and what follows a
// checkpoint by the pending order type.
#include "../starter_fixture.h"

#include <vector>

#include "jobmgr/serial_mgr.h"
#include "kwapi/trans/ckpt_transactions.h"
#include "records/command/cmd_parms.h"
#include "records/job/status.h"

namespace {

// What the execution daemon does with a report: answer a request, or not
// receive the report at all.
struct Sent {
    int event;
    int startTime;
    int returnCode;
    std::string messages;
};
std::vector<Sent>& sent()
{
    static std::vector<Sent> s;
    return s;
}
int answer = 1;
bool undelivered = false;

bool recordCkpt(CkptUpdateOutboundTransaction* t)
{
    CkptUpdateData* d = t->data;
    sent().push_back({d->event, d->startTime, d->returnCode, d->messages.chars()});
    if (undelivered) return true;
    if (d->event == CkptUpdateData::REQUEST) d->accepted = answer;
    return false;
}

class CkptStatus : public StarterFixture {
protected:
    void SetUp() override
    {
        StarterFixture::SetUp();
        sent().clear();
        answer = 1;
        undelivered = false;
        saved = StatusMgr::ckptReporter;
        StatusMgr::ckptReporter = recordCkpt;
    }
    void TearDown() override
    {
        StatusMgr::ckptReporter = saved;
        StarterFixture::TearDown();
    }
    StatusMgr::CkptReportFn saved = nullptr;
};

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

TEST_F(CkptStatus, ThePermissionOfTheExecutionDaemon)
{
    struct Case {
        const char* what;
        int checkpoint;     // the step's setting
        int running;        // the step is marked checkpointing already
        int answer;
        bool undelivered;
        int result;
        int asked;          // a request went to the execution daemon
        const char* text;   // in the reason
    };
    const Case cases[] = {
        {"granted", StepVars::CHECKPOINT_YES, 0, 1, false, 1, 1, ""},
        {"denied", StepVars::CHECKPOINT_YES, 0, 0, false, 0, 1, "a checkpoint is pending or already in progress"},
        {"not delivered", StepVars::CHECKPOINT_YES, 0, 1, true, 0, 1,
         "cannot be sent to the Startd on node"},
        {"not checkpointable", StepVars::CHECKPOINT_NO, 0, 1, false, 0, 0, "checkpointing is not enabled"},
        {"already checkpointing", StepVars::CHECKPOINT_YES, 1, 1, false, 0, 0,
         "a checkpoint is pending or already in progress"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sent().clear();
        answer = c.answer;
        undelivered = c.undelivered;
        withManager(Status::RUNNING, [&](SerialMgr& m) {
            StatusMgr* sm = m.statusMgr();
            step->stepVars()->checkpoint = c.checkpoint;
            step->ckptRunning = c.running;
            sm->softCkptLimitReached = 1;
            sm->hardCkptLimitReached = 1;
            string why;
            EXPECT_EQ(sm->requestCkpt(1234, why), c.result);
            EXPECT_TRUE(has(why.chars(), c.text)) << why.chars();
            ASSERT_EQ(sent().size(), static_cast<size_t>(c.asked));
            if (c.asked) {
                EXPECT_EQ(sent()[0].event, CkptUpdateData::REQUEST);
                EXPECT_EQ(sent()[0].startTime, 1234);
            }
            if (c.result) {
                EXPECT_EQ(step->ckptRunning, 1);
                EXPECT_EQ(step->ckptStart, 1234);
                EXPECT_EQ(sm->softCkptLimitReached, 0);
                EXPECT_EQ(sm->hardCkptLimitReached, 0);
            } else {
                EXPECT_EQ(step->ckptRunning, c.running);
            }
        });
    }
}

TEST_F(CkptStatus, ACheckpointStartsOnlyOnARunningStepWithoutOneInProgress)
{
    struct Case {
        const char* what;
        int state;
        int running, inProgress;
        int okay;
        const char* text;
    };
    const Case cases[] = {
        {"running", Status::RUNNING, 0, 0, 1, nullptr},
        {"some tasks running", Status::SOME_RUNNING, 0, 0, 1, nullptr},
        {"starting", Status::STARTING, 0, 0, 0, "is not running, current state = "},
        {"marked checkpointing", Status::RUNNING, 1, 0, 0, "already in progress"},
        {"a checkpoint program runs", Status::RUNNING, 0, 1, 0, "already in progress"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sent().clear();
        withManager(c.state, [&](SerialMgr& m) {
            StatusMgr* sm = m.statusMgr();
            step->ckptRunning = c.running;
            sm->ckptInProgress = c.inProgress;
            EXPECT_EQ(sm->okayToCkpt(), c.okay);
            if (c.okay) {
                EXPECT_TRUE(sent().empty());
                return;
            }
            // The refusal is reported as a checkpoint that did not start.
            ASSERT_EQ(sent().size(), 1u);
            EXPECT_EQ(sent()[0].event, CkptUpdateData::START_FAILED);
            EXPECT_TRUE(has(sent()[0].messages, c.text)) << sent()[0].messages;
            // A checkpoint under way keeps its mark.
            EXPECT_EQ(step->ckptRunning, c.running);
        });
    }
}

TEST_F(CkptStatus, AFailedStartOrProgramIsReportedAndClearsTheMarks)
{
    for (int program : {0, 1}) {
        sent().clear();
        withManager(Status::RUNNING, [&](SerialMgr& m) {
            StatusMgr* sm = m.statusMgr();
            step->ckptRunning = 1;
            step->ckptStart = 500;
            step->ckptOrderType = CkptParms::CKPT_AND_TERMINATE;
            string why("the reason");
            if (program) sm->ckptFailed(why);
            else sm->reportCkptStartFailure(why);
            ASSERT_EQ(sent().size(), 1u);
            EXPECT_EQ(sent()[0].event, program ? CkptUpdateData::FAILED : CkptUpdateData::START_FAILED);
            EXPECT_EQ(sent()[0].messages, "the reason");
            if (program) {
                EXPECT_EQ(sent()[0].returnCode, -1);
                EXPECT_EQ(sent()[0].startTime, 500);
            }
            EXPECT_EQ(step->ckptRunning, 0);
            EXPECT_EQ(step->ckptStart, 0);
            // A failure does not terminate the step; the order is done.
            EXPECT_EQ(sm->stepState(), Status::RUNNING);
            EXPECT_EQ(step->ckptOrderType, 0);
        });
    }
}

TEST_F(CkptStatus, WhatFollowsACheckpointByTheOrderType)
{
    struct Case {
        int type, returnCode, delay;
        int state;        // the step's state afterwards
        int timer;        // the exit timer is armed instead of ending the step
    };
    const Case cases[] = {
        {CkptParms::CKPT_DEFAULT, 0, 1, Status::RUNNING, 0},
        {CkptParms::CKPT_AND_TERMINATE, 0, 0, Status::REMOVED, 0},
        {CkptParms::CKPT_AND_TERMINATE, 0, 1, Status::REMOVED, 1},
        {CkptParms::CKPT_AND_TERMINATE, -1, 1, Status::RUNNING, 0},
        {CkptParms::CKPT_AND_HOLD, 0, 1, Status::VACATED, 1},
        {CkptParms::CKPT_AND_VACATE, 0, 0, Status::VACATED, 0},
        {CkptParms::CKPT_AND_VACATE, 3, 0, Status::RUNNING, 0},
        // A flush ends the step whatever the outcome, a failed one at once.
        {CkptParms::CKPT_AND_FLUSH, 0, 1, Status::VACATED, 1},
        {CkptParms::CKPT_AND_FLUSH, -1, 1, Status::VACATED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.returnCode) + "/" + std::to_string(c.delay));
        withManager(Status::RUNNING, [&](SerialMgr& m) {
            step->ckptOrderType = c.type;
            m.enforceActionAfterCkpt(c.returnCode, c.delay);
            EXPECT_EQ(m.statusMgr()->stepState(), c.state);
            EXPECT_EQ(m.exitTimer.armed() ? 1 : 0, c.timer);
            EXPECT_EQ(step->ckptOrderType, 0);
            m.exitTimer.cancel();
        });
    }
    // A flush that waited for the running checkpoint vacates whatever the
    // order was.
    withManager(Status::RUNNING, [&](SerialMgr& m) {
        step->ckptOrderType = CkptParms::CKPT_DEFAULT;
        m.statusMgr()->vacateAfterCkpt = 1;
        m.enforceActionAfterCkpt(0, 1);
        EXPECT_EQ(m.statusMgr()->stepState(), Status::VACATED);
    });
}

TEST_F(CkptStatus, ASerialOrderAsksPermissionThenStartsTheProgram)
{
    struct Case {
        const char* what;
        int state;
        int type;
        int answer;
        std::vector<int> events;   // what reached the execution daemon
    };
    const Case cases[] = {
        // Without a running master task the program is not started: the
        // granted checkpoint fails at once.
        {"granted", Status::RUNNING, CkptParms::CKPT_DEFAULT, 1,
         {CkptUpdateData::REQUEST, CkptUpdateData::FAILED}},
        {"denied", Status::RUNNING, CkptParms::CKPT_AND_TERMINATE, 0,
         {CkptUpdateData::REQUEST, CkptUpdateData::START_FAILED}},
        {"not running", Status::STARTING, CkptParms::CKPT_DEFAULT, 1, {CkptUpdateData::START_FAILED}},
        {"abort", Status::RUNNING, CkptParms::CKPT_ABORT, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sent().clear();
        answer = c.answer;
        withManager(c.state, [&](SerialMgr& m) {
            step->stepVars()->checkpoint = StepVars::CHECKPOINT_YES;
            CkptParms* p = new CkptParms();
            p->get_ref("test");
            p->orderType = c.type;
            m.ckptOrder(p);
            p->rel_ref("test");
            std::vector<int> events;
            for (const Sent& e : sent()) events.push_back(e.event);
            EXPECT_EQ(events, c.events);
            // The step ends the order unmarked and still running.
            EXPECT_EQ(step->ckptRunning, 0);
            EXPECT_EQ(step->ckptOrderType, 0);
            EXPECT_EQ(m.statusMgr()->stepState(), c.state);
        });
    }
}

TEST_F(CkptStatus, ASecondOrderIsRefusedAndLeavesTheRunningCheckpointAlone)
{
    withManager(Status::RUNNING, [&](SerialMgr& m) {
        StatusMgr* sm = m.statusMgr();
        step->stepVars()->checkpoint = StepVars::CHECKPOINT_YES;
        // A flush's checkpoint runs.
        step->ckptRunning = 1;
        step->ckptStart = 700;
        step->ckptOrderType = CkptParms::CKPT_AND_FLUSH;
        sm->ckptInProgress = 1;
        CkptParms* p = new CkptParms();
        p->get_ref("test");
        p->orderType = CkptParms::CKPT_AND_TERMINATE;
        m.ckptOrder(p);
        p->rel_ref("test");
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].event, CkptUpdateData::START_FAILED);
        EXPECT_TRUE(has(sent()[0].messages, "already in progress")) << sent()[0].messages;
        EXPECT_EQ(step->ckptRunning, 1);
        EXPECT_EQ(step->ckptStart, 700);
        EXPECT_EQ(step->ckptOrderType, CkptParms::CKPT_AND_FLUSH);
        EXPECT_EQ(sm->stepState(), Status::RUNNING);
        // Its end still carries out the flush.
        sm->ckptInProgress = 0;
        m.enforceActionAfterCkpt(0, 0);
        EXPECT_EQ(sm->stepState(), Status::VACATED);
    });
}

TEST_F(CkptStatus, AFlushCheckpointsACheckpointableStepAndEndsIt)
{
    for (int inProgress : {0, 1}) {
        SCOPED_TRACE(inProgress ? "a checkpoint runs" : "no checkpoint runs");
        sent().clear();
        withManager(Status::RUNNING, [&](SerialMgr& m) {
            StatusMgr* sm = m.statusMgr();
            step->stepVars()->checkpoint = StepVars::CHECKPOINT_YES;
            sm->ckptInProgress = inProgress;
            m.flushOrder();
            std::vector<int> events;
            for (const Sent& e : sent()) events.push_back(e.event);
            if (inProgress) {
                // The running checkpoint's end vacates the step.
                EXPECT_TRUE(events.empty());
                EXPECT_EQ(sm->vacateAfterCkpt, 1);
                EXPECT_EQ(sm->stepState(), Status::RUNNING);
            } else {
                // The flush's checkpoint (type 5) is asked for; it cannot be
                // taken without a running task, and the step ends all the
                // same.
                EXPECT_EQ(events, (std::vector<int>{CkptUpdateData::REQUEST, CkptUpdateData::FAILED}));
                EXPECT_EQ(sm->stepState(), Status::VACATED);
            }
            m.exitTimer.cancel();
        });
    }
}

}  // namespace
