// The start order of one step to one machine's execution daemon alone:
// what each answer does to the step on that machine, and how often an
// order that gets no answer is sent before the step is rejected there.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "fake_daemon.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "log_capture.h"
#include "munge_fixture.h"
#include "records/job/status.h"
#include "records/machine/kw_machine.h"
#include "spooled_daemon_fixture.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "trans/job_start_outbound_transaction.h"
#include "wait_for.h"

namespace {

// A stand-in execution daemon: it skips the routed job and answers each
// order with the next int of its script, or hangs up without a word for
// an entry of kHangUp.
const int kHangUp = -99;

class JobStartPeer {
public:
    explicit JobStartPeer(std::vector<int> answers)
        : script(std::move(answers)), peer([this](int code, KwStream& s, int* keep) -> Element* {
              s.skiprecord();
              int a = 1;
              {
                  std::lock_guard<std::mutex> g(m);
                  codes.push_back(code);
                  if (codes.size() <= script.size()) a = script[codes.size() - 1];
              }
              *keep = 0;
              if (a == kHangUp) return nullptr;
              s.encode();
              s.route(a);
              s.endofrecord(TRUE);
              return nullptr;
          })
    {
    }
    bool start() { return peer.start(); }
    int port() const { return peer.port(); }
    std::vector<int> received()
    {
        std::lock_guard<std::mutex> g(m);
        return codes;
    }

private:
    std::vector<int> script;
    std::mutex m;
    std::vector<int> codes;
    FakeDaemon peer;
};

class DirectStart : public schedd_test::RecordingDaemonTest {
protected:
    DirectStart() : RecordingDaemonTest("vorax-jobstart") {}
};

// -1 (dispatched there already) and 0 (cannot start it) reject the step on
// that machine with their reason; any other answer accepts the start and
// leaves the step alone. An order that is never answered is sent four
// times (three retries) and then rejects the step, saying so.
TEST_F(DirectStart, TheAnswersAndTheTriesDecideWhetherTheStepIsRejectedOnTheMachine)
{
    if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
    schedd_test::QueueDefaults queues(8, 10, 20);
    struct Row {
        const char* what;
        std::vector<int> answers;
        int sends;
        const char* reason;   // %1 the step id, %2 the machine; empty: accepted
    };
    const std::vector<Row> rows = {
        {"accepted", {1}, 1, ""},
        {"any other answer", {7}, 1, ""},
        {"already dispatched", {-1}, 1, "Step %1 was already dispatched on %2."},
        {"unable to start", {0}, 1, "Startd on %2 is unable to start job step %1."},
        {"answered at the fourth try", {kHangUp, kHangUp, kHangUp, 1}, 4, ""},
        {"never answered", {kHangUp, kHangUp, kHangUp, kHangUp, kHangUp}, 4,
         "Step %1 failed to send job to Startd on %2 4 times."},
    };
    int n = 40;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        JobStartPeer peer(r.answers);
        ASSERT_TRUE(peer.start());
        d->useStartdAt("127.0.0.1", peer.port());
        const std::string host = "js" + std::to_string(++n);
        ScheddStep* ss = makeStep(n, {host}, Step::PENDING, Status::PENDING);
        ASSERT_NE(ss, nullptr);
        const std::string id = ss->id().chars();
        LogCapture log(D_ALWAYS | D_SCHEDD);
        MachineQueue* q = d->startdQueueFor(string(host.c_str()));
        ASSERT_EQ(q->enQueue(new JobStartOutboundTransaction(ss, 0, d), ss->machineList(0)), 1);
        ASSERT_TRUE(q->drain(10000));
        d->settle();
        EXPECT_EQ(peer.received(), std::vector<int>(r.sends, CMD_JobStart));
        std::string reason = r.reason;
        for (auto [mark, with] : {std::pair<std::string, std::string>{"%1", id}, {"%2", host}})
            if (size_t at = reason.find(mark); at != std::string::npos) reason.replace(at, 2, with);
        const bool rejected = !reason.empty();
        EXPECT_EQ(log.count("JOB_START: Rejecting step " + id + "."), rejected ? 1 : 0);
        if (rejected) {
            EXPECT_EQ(log.count("JOB_START: " + reason), 1);
        }
        EXPECT_EQ(log.count("Server (" + host + ") is being updated to new state (" + Status::stateName(Status::REJECTED) + ")"), rejected ? 1 : 0);
        EXPECT_EQ(ss->machineFlags(0), 0u) << "the order is gone";
    }
}

}  // namespace
