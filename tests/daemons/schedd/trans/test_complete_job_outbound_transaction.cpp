// The complete and remove orders of one step to one machine's execution
// daemon, as a machine queue sends them: what each answer does, how many
// times an order that cannot be delivered is sent before it is given up
// (and the step forced removed on that machine), and the remove order
// dropped quietly once the machine has nothing left to answer.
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
#include "trans/complete_job_outbound_transaction.h"
#include "trans/startd_remove_outbound_transaction.h"
#include "wait_for.h"

namespace {

class StartdStepOrders : public schedd_test::RecordingDaemonTest {
protected:
    StartdStepOrders() : RecordingDaemonTest("vorax-orders") {}
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        RecordingDaemonTest::SetUp();
    }
    // The execution daemon's stand-in answering from the script; with no
    // answers, nobody listens at the port it had.
    std::unique_ptr<schedd_test::StepIdPeer> peer(std::vector<int> answers)
    {
        std::unique_ptr<schedd_test::StepIdPeer> p(new schedd_test::StepIdPeer());
        p->script = answers;
        if (!p->start()) return nullptr;
        d->useStartdAt("127.0.0.1", p->port());
        if (answers.empty()) p.reset();
        return p;
    }
    OutboundTransAction* order(int code, ScheddStep* ss)
    {
        if (code == CMD_CompleteJob) return new CompleteJobOutboundTransaction(ss, 0, d);
        return new StartdRemoveOutboundTransaction(ss, 0, d);
    }
    struct Row {
        int code;
        std::vector<int> answers;     // empty: no execution daemon
        int machineStatus;            // the step's status on the machine
        int sends;                    // orders the execution daemon read
        const char* givenUp;          // the give-up line (null: none)
        bool forcedRemoved;           // the machine forced to removed
    };
    void run(const Row& r, int n)
    {
        const std::string host = "o" + std::to_string(n);
        std::unique_ptr<schedd_test::StepIdPeer> p = peer(r.answers);
        ASSERT_TRUE(p || r.answers.empty());
        ScheddStep* ss = makeStep(n, {host}, Step::RUNNING, Status::RUNNING);
        ASSERT_NE(ss, nullptr);
        ss->machineStatus(0)->state(r.machineStatus);
        const std::string id = ss->id().chars();
        LogCapture log(D_ALWAYS | D_SCHEDD);
        MachineQueue* q = d->startdQueueFor(string(host.c_str()));
        // Quick retries: the order's own bound is what is looked at.
        q->setBackoff(10, 20);
        ASSERT_EQ(q->enQueue(order(r.code, ss), ss->machineList(0)), 1);
        ASSERT_TRUE(q->drain(20000));
        if (r.forcedRemoved) {
            const std::string forced = "Server (" + host + ") is being updated to new state (REMOVED)";
            ASSERT_TRUE(wait_for([&] { return log.count(forced) == 1; }, 10000));
        }
        d->settle();
        const std::string sent = std::to_string(r.code) + " " + id;
        EXPECT_EQ(p ? p->received() : std::vector<std::string>{}, std::vector<std::string>(r.sends, sent));
        const std::string givenUp = r.givenUp ? std::string(r.givenUp) : std::string();
        const char* prefix = r.code == CMD_CompleteJob ? "COMPLETE_JOB" : "REMOVE_FRGN_JOB";
        const std::string tried = std::string(prefix) + ": Step " + id + " tried to send to Startd on " + host;
        EXPECT_EQ(log.count(tried), r.givenUp ? 1 : 0);
        if (r.givenUp) {
            EXPECT_EQ(log.count(tried + " " + givenUp), 1) << "tries";
        }
        EXPECT_EQ(log.count("COMPLETE_JOB: Removing job step."), r.givenUp && r.code == CMD_CompleteJob ? 1 : 0);
        EXPECT_EQ(log.count("is being updated to new state (REMOVED)"), r.forcedRemoved ? 1 : 0);
        EXPECT_EQ(log.count("Calling forceRemoveByMachine"), r.code == CMD_CompleteJob && !r.answers.empty() &&
                                                                     r.answers[0] == 0
                                                                 ? 1
                                                                 : 0);
    }
};

// The complete order: 1 (held there) leaves the step to that machine's
// reports; 0 (not held) forces it removed there; an execution daemon that
// cannot be reached is tried six times, then the order is given up and the
// step forced removed on the machine.
TEST_F(StartdStepOrders, ACompleteOrderIsTriedSixTimesAndAnUnknownStepIsForcedRemoved)
{
    schedd_test::QueueDefaults queues(8, 10, 20);
    const std::vector<Row> rows = {
        {CMD_CompleteJob, {1}, Status::RUNNING, 1, nullptr, false},
        {CMD_CompleteJob, {0}, Status::RUNNING, 1, nullptr, true},
        {CMD_CompleteJob, {}, Status::RUNNING, 0, "6 times. Giving up.", true},
    };
    int n = 50;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "answers " << r.answers.size() << " step " << n + 1);
        run(r, ++n);
    }
}

// The remove order: sent once to an execution daemon that answers; tried
// six times and given up (the step forced removed there) when none can be
// reached; dropped at its first failure, without a word, when the machine
// has nothing left to answer (its status there terminated or 14).
TEST_F(StartdStepOrders, ARemoveOrderIsTriedSixTimesUnlessTheMachineHasNothingLeftToAnswer)
{
    schedd_test::QueueDefaults queues(8, 10, 20);
    const std::vector<Row> rows = {
        {CMD_KillJob, {1}, Status::RUNNING, 1, nullptr, false},
        {CMD_KillJob, {0}, Status::RUNNING, 1, nullptr, false},
        {CMD_KillJob, {}, Status::RUNNING, 0, "6 times. Giving up.", true},
        {CMD_KillJob, {}, Status::REMOVED, 0, nullptr, false},
        {CMD_KillJob, {}, Status::TERMINATED_VACATE, 0, nullptr, false},
    };
    int n = 60;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "answers " << r.answers.size() << " status " << r.machineStatus);
        run(r, ++n);
    }
}

}  // namespace
