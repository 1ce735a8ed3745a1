// The verify order of one step to one machine's execution daemon: what it
// sends, what each answer does to the step, what a cancelled order ends
// the step as by the machine's status, the machine's flag word while the
// order exists, and the order dropped with the step's other queued work
// when the step is filed Idle.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/trans/machine_queue.h"
#include "log_capture.h"
#include "munge_fixture.h"
#include "records/job/status.h"
#include "records/machine/kw_machine.h"
#include "spooled_daemon_fixture.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "trans/verify_job_outbound_transaction.h"
#include "wait_for.h"

namespace {

class VerifyOrder : public schedd_test::RecordingDaemonTest {
protected:
    VerifyOrder() : RecordingDaemonTest("vorax-verify") {}
    // A stand-in execution daemon that reads the verify order's dispatch
    // time after its step id, answering from the script given.
    std::unique_ptr<schedd_test::StepIdPeer> verifyPeer(std::vector<int> answers)
    {
        std::unique_ptr<schedd_test::StepIdPeer> p(new schedd_test::StepIdPeer({}, {CMD_VerifyJob}));
        p->script = std::move(answers);
        if (!p->start()) return nullptr;
        d->useStartdAt("127.0.0.1", p->port());
        return p;
    }
};

// Each answer of the execution daemon: 1 confirms the step there; 0 says it
// does not know it, and the running step is forced back to Idle on that
// machine; -1 fails the attempt, which is sent again. The order carries
// the step's dispatch time, logged as a date or UNKNOWN.
TEST_F(VerifyOrder, TheAnswersConfirmTheStepForceItIdleOrSendTheOrderAgain)
{
    if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
    schedd_test::QueueDefaults queues(8, 10, 20);
    struct Row {
        std::vector<int> answers;
        int dispatch;
        int sends;
        int requeued;   // "Will requeue" lines
        int endState;
    };
    const std::vector<Row> rows = {
        {{1}, 1700000000, 1, 0, Step::RUNNING},
        {{7}, 1700000000, 1, 0, Step::RUNNING},
        {{0}, 1700000000, 1, 0, Step::IDLE},
        {{-1, 1}, 0, 2, 1, Step::RUNNING},
    };
    int n = 10;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "first answer " << r.answers[0]);
        std::unique_ptr<schedd_test::StepIdPeer> peer = verifyPeer(r.answers);
        ASSERT_TRUE(peer);
        // A machine of its own: its queue is made for this row's peer.
        const std::string host = "v" + std::to_string(++n);
        ScheddStep* ss = makeStep(n, {host}, Step::RUNNING, Status::RUNNING);
        ASSERT_NE(ss, nullptr);
        ss->step()->dispatchTime = r.dispatch;
        const std::string id = ss->id().chars();
        LogCapture log(D_ALWAYS | D_SCHEDD);
        MachineQueue* q = d->startdQueueFor(string(host.c_str()));
        ASSERT_EQ(q->enQueue(new VerifyJobOutboundTransaction(ss, 0, d), ss->machineList(0)), 1);
        ASSERT_TRUE(q->drain(10000));
        if (r.endState == Step::IDLE) {
            ASSERT_TRUE(wait_for([&] { return ss->step()->state() == Step::IDLE; }, 10000));
        }
        d->settle();
        const std::string sent = "55 " + id + " " + std::to_string(r.dispatch);
        EXPECT_EQ(peer->received(), std::vector<std::string>(r.sends, sent));
        EXPECT_EQ(ss->step()->state(), r.endState);
        EXPECT_EQ(log.count("VERIFY_JOB: Cannot receive ack from Startd on machine " + host + " for step " + id +
                            ". Will requeue."),
                  r.requeued);
        const std::string when = r.dispatch ? KvDaemon::localDate(r.dispatch).chars() : "UNKNOWN";
        EXPECT_EQ(log.count("VERIFY_JOB: Step " + id + " (dispatched at " + when + ") status requested from machine " +
                            host + "."),
                  r.sends);
        EXPECT_EQ(ss->machineFlags(0), 0u) << "the order is gone";
    }
}

// A cancelled order ends the step on its machine by that machine's status:
// vacated for 1, 2, 7 and 10, completed for 6, removed for 8 and for any
// other status, which is logged as invalid.
TEST_F(VerifyOrder, ACancelledOrderPurgesByTheMachinesStatus)
{
    struct Row {
        int status;
        const char* purge;
        int postedState;
        bool invalid;
    };
    const std::vector<Row> rows = {
        {1, "purgeIdle", Status::VACATED, false},    {2, "purgeIdle", Status::VACATED, false},
        {7, "purgeIdle", Status::VACATED, false},    {10, "purgeIdle", Status::VACATED, false},
        {6, "purgeComplete", Status::COMPLETED, false}, {8, "purgeRemove", Status::REMOVED, false},
        {4, "purgeRemove", Status::REMOVED, true},   {0, "purgeRemove", Status::REMOVED, true},
    };
    int n = 30;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "machine status " << r.status);
        ScheddStep* ss = makeStep(++n, {"m0"}, Step::RUNNING, r.status);
        ASSERT_NE(ss, nullptr);
        const std::string id = ss->id().chars();
        LogCapture log(D_ALWAYS | D_SCHEDD);
        VerifyJobOutboundTransaction* t = new VerifyJobOutboundTransaction(ss, 0, d);
        t->get_ref("test");
        t->cancel();
        t->rel_ref("test");
        d->settle();
        const std::string invalid = "VERIFY_JOB::cancel_requeue: Invalid state " + std::to_string(r.status) +
                                    " for step " + id + ". Calling purgeRemove.";
        const std::string calling =
            std::string("VERIFY_JOB::cancel_requeue: Calling ") + r.purge + " for step " + id + ".";
        EXPECT_EQ(log.count(invalid), r.invalid ? 1 : 0);
        EXPECT_EQ(log.count(calling), r.invalid ? 0 : 1);
        EXPECT_EQ(log.count(std::string("Server (m0) is being updated to new state (") +
                            Status::stateName(r.postedState) + ")"),
                  1);
    }
}

// The machine's flag word has the verify bit from the order's making to
// its end, on that machine's entry only; a step filed Idle drops the order
// still queued, unsent, with the step's other queued work.
TEST_F(VerifyOrder, TheMachinesVerifyBitLastsWhileTheOrderIsQueuedAndAStepFiledIdlePurgesIt)
{
    if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
    schedd_test::QueueDefaults queues(8, 10, 20);
    std::unique_ptr<schedd_test::StepIdPeer> peer = verifyPeer({1});
    ASSERT_TRUE(peer);
    ScheddStep* ss = makeStep(50, {"m0", "m1"}, Step::RUNNING, Status::RUNNING);
    ASSERT_NE(ss, nullptr);

    // Made and let go unqueued: set, then cleared.
    VerifyJobOutboundTransaction* loose = new VerifyJobOutboundTransaction(ss, 0, d);
    EXPECT_EQ(ss->machineFlags(0), static_cast<unsigned int>(ScheddStep::VERIFY_QUEUED));
    loose->get_ref("test");
    loose->rel_ref("test");
    EXPECT_EQ(ss->machineFlags(0), 0u);

    MachineQueue* q = d->startdQueueFor(string("m1"));
    q->blockQueue();
    ASSERT_EQ(q->enQueue(new VerifyJobOutboundTransaction(ss, 1, d), ss->machineList(1)), 1);
    EXPECT_EQ(ss->machineFlags(0), 0u);
    EXPECT_EQ(ss->machineFlags(1), static_cast<unsigned int>(ScheddStep::VERIFY_QUEUED));
    fileIdleWhileQueued(ss, q);
    EXPECT_TRUE(peer->received().empty());
    EXPECT_EQ(ss->machineFlags(1), 0u);
}

}  // namespace
