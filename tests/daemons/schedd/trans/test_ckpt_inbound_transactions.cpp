// The job queue daemon's checkpoint reports (93) and undelivered orders:
// the step's checkpoint record (start, good and failed times, duration,
// accumulated time, restart from the checkpoint, the hold of a checkpoint
// and hold), the report to the central manager, the answer to the waiting
// requester, and an order that did not reach the execution daemon.
#include "../spooled_daemon_fixture.h"

#include <unistd.h>

#include "foundation/wire/all_commands.h"
#include "munge_fixture.h"
#include "../ckpt_report.h"
#include "trans/ckpt_inbound_transactions.h"

using namespace schedd_test;

namespace {

class CkptReports : public RecordingDaemonTest {
protected:
    CkptReports() : RecordingDaemonTest("schedd-ckpt") {}

    // Hands a report of the event to the step as the execution daemon's
    // 93 would.
    void report(KvStep* st, int event, int returnCode, int start, int end, const char* text = "")
    {
        hand_ckpt_report(st->id(), event, returnCode, start, end, text);
    }
};

TEST_F(CkptReports, TheReportsKeepTheStepsCheckpointRecord)
{
    struct Case {
        const char* what;
        int type;            // the order in progress
        int event, returnCode;
        int hold;            // the step is on user hold afterwards
        int restart;         // restart_from_ckpt
        int good, failed;    // the last good and failed times
        int accum;
        int toNegotiator;
    };
    const int E = CkptUpdateData::ENDED, F = CkptUpdateData::START_FAILED;
    const Case cases[] = {
        {"a good checkpoint", CkptParms::CKPT_DEFAULT, E, 0, 0, 1, 100, 0, 20, 1},
        {"a good checkpoint and hold", CkptParms::CKPT_AND_HOLD, E, 0, 1, 1, 100, 0, 20, 1},
        {"a failed checkpoint and hold", CkptParms::CKPT_AND_HOLD, E, -1, 1, 0, 0, 120, 20, 1},
        // No start was recorded: the central manager is not told.
        {"a start failure", CkptParms::CKPT_DEFAULT, F, 0, 0, 0, 0, 0, 0, 0},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScheddStep* ss = makeStep(n++, {"m1"}, Step::RUNNING, Step::RUNNING);
        ASSERT_NE(ss, nullptr);
        KvStep* st = ss->step();
        st->stepVars()->checkpoint = StepVars::CHECKPOINT_YES;
        st->ckptRunning = 1;
        st->ckptOrderType = c.type;
        st->ckptReplyPort = -1;
        size_t before = d->toNegotiator.size();
        if (c.event == E) {
            report(st, CkptUpdateData::STARTED, 0, 100, 0);
            EXPECT_EQ(st->ckptStart, 100);
            EXPECT_EQ(d->toNegotiator.size(), before + 1);
            before = d->toNegotiator.size();
        }
        report(st, c.event, c.returnCode, c.event == E ? 100 : 0, c.event == E ? 120 : 0, "the text\n");
        EXPECT_EQ(st->ckptRunning, 0);
        EXPECT_EQ(st->ckptOrderType, 0);
        EXPECT_EQ(st->ckptReplyPort, -1);
        EXPECT_EQ(st->isUserHold() ? 1 : 0, c.hold);
        EXPECT_EQ((st->stepVars()->flags & StepVars::RESTART_FROM_CKPT) ? 1 : 0, c.restart);
        EXPECT_EQ(st->ckptGoodTime, c.good);
        EXPECT_EQ(st->ckptFailedTime, c.failed);
        EXPECT_EQ(st->ckptAccumTime, c.accum);
        EXPECT_EQ(d->toNegotiator.size(), before + static_cast<size_t>(c.toNegotiator));
        EXPECT_NE(std::string(st->messagesText.chars()).find("the text"), std::string::npos);
    }
}

// An execution daemon that restarts reports the last end it holds again:
// the time is counted once, the central manager is told once, and a
// requester of a later order is not answered with it. A later checkpoint's
// end counts as before.
TEST_F(CkptReports, AnEndReportedAgainAfterARestartIsTakenOnce)
{
    for (int rc : {0, -1}) {
        SCOPED_TRACE(rc == 0 ? "a good checkpoint" : "a failed checkpoint");
        ScheddStep* ss = makeStep(rc == 0 ? 11 : 12, {"m1"}, Step::RUNNING, Step::RUNNING);
        ASSERT_NE(ss, nullptr);
        KvStep* st = ss->step();
        st->stepVars()->checkpoint = StepVars::CHECKPOINT_YES;
        st->ckptReplyPort = -1;
        report(st, CkptUpdateData::STARTED, 0, 100, 0);
        report(st, CkptUpdateData::ENDED, rc, 100, 120);
        EXPECT_EQ(st->ckptAccumTime, 20);
        size_t told = d->toNegotiator.size();
        // A new order is waiting for its outcome when the copy comes.
        st->ckptReplyPort = 4711;
        st->ckptOrderType = CkptParms::CKPT_AND_HOLD;
        report(st, CkptUpdateData::ENDED, rc, 100, 120);
        EXPECT_EQ(st->ckptAccumTime, 20);
        EXPECT_EQ(d->toNegotiator.size(), told);
        EXPECT_EQ(st->ckptReplyPort, 4711);
        EXPECT_EQ(st->ckptOrderType, CkptParms::CKPT_AND_HOLD);
        EXPECT_FALSE(st->isUserHold());
        st->ckptReplyPort = -1;
        report(st, CkptUpdateData::STARTED, 0, 200, 0);
        report(st, CkptUpdateData::ENDED, rc, 200, 230);
        EXPECT_EQ(st->ckptAccumTime, 50);
        EXPECT_EQ(d->toNegotiator.size(), told + 2);
    }
}

TEST_F(CkptReports, TheWaitingRequesterIsAnswered)
{
    if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged for the connections";
    // The end of the checkpoint, or the end of the step before it.
    for (int stepEnds : {0, 1}) {
        SCOPED_TRACE(stepEnds ? "the step ends first" : "the checkpoint ends");
        FakeDaemon* self = nullptr;
        FakeDaemon requester([&](int, KwStream& s, int* keep) -> Element* {
            *keep = 0;
            return self->takeRequest(s);
        });
        self = &requester;
        ASSERT_TRUE(requester.start());
        ScheddStep* ss = makeStep(1 + stepEnds, {"m1"}, Step::RUNNING, Step::RUNNING);
        ASSERT_NE(ss, nullptr);
        KvStep* st = ss->step();
        st->ckptRunning = 1;
        st->ckptOrderType = CkptParms::CKPT_DEFAULT;
        st->ckptRequesterHost = "127.0.0.1";
        st->ckptReplyPort = requester.port();
        if (stepEnds) {
            ss->Lock("test");
            d->completeStep(ss, Step::COMPLETED);
            ss->UnLock("test");
        } else {
            report(st, CkptUpdateData::ENDED, 0, 100, 110, "done\n");
        }
        EXPECT_EQ(st->ckptReplyPort, -1);
        // The report arrives on the requester's port.
        std::vector<FakeDaemon::Request> got;
        for (int i = 0; i < 500 && got.empty(); ++i) {
            got = requester.requests();
            if (got.empty()) usleep(10000);
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.back().code, CMD_CkptUpdate);
        CkptUpdateData* u = dynamic_cast<CkptUpdateData*>(got.back().record);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(std::string(u->stepId.chars()), st->id().chars());
        if (stepEnds) {
            EXPECT_EQ(u->event, CkptUpdateData::START_FAILED);
            EXPECT_NE(std::string(u->messages.chars()).find("terminated before checkpoint status could be determined"),
                      std::string::npos) << u->messages.chars();
        } else {
            EXPECT_EQ(u->event, CkptUpdateData::ENDED);
            EXPECT_EQ(u->returnCode, 0);
        }
    }
}

TEST_F(CkptReports, AnUndeliveredOrderEndsTheStepsCheckpoint)
{
    // Nobody waits, and still the step is free for the next order.
    ScheddStep* ss = makeStep(1, {"m1"}, Step::RUNNING, Step::RUNNING);
    ASSERT_NE(ss, nullptr);
    KvStep* st = ss->step();
    st->ckptRunning = 1;
    st->ckptOrderType = CkptParms::CKPT_DEFAULT;
    ScheddCkptParms* p = new ScheddCkptParms();
    p->get_ref("test");
    p->stepId = st->id();
    p->replyPort = -1;
    p->ckptOrderFailure();
    p->rel_ref("test");
    EXPECT_EQ(st->ckptRunning, 0);
    EXPECT_EQ(st->ckptOrderType, 0);
    EXPECT_EQ(st->ckptReplyPort, -1);
}

}  // namespace
