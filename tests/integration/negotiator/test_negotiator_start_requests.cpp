// An external scheduler's start on the real negotiator on loopback, with
// the fake job queue daemon: the refusals of the requester, the step and
// the machine (among them a class the machine has no initiators for) go
// nowhere; an administrator's start of an idle step on the
// machine it names reaches the step's job queue daemon as JobStart with
// that machine, and the started step cannot be started again. Under the
// negotiator's own scheduler every start is refused.
#include "foundation/wire/identity.h"
#include "query_fixture.h"

namespace {

using namespace negfix;

class NegotiatorStartRequests : public QueryPeers {};

TEST_F(NegotiatorStartRequests, RefusalsGoNowhereAndTheStartOrderNamesTheMachine)
{
    if (geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
    Negotiator n(2, 0);
    startCluster(n, Identity::ofProcess().userName());
    announceJobs(n);
    const std::string step = "127.0.0.2.1.0";

    struct Row {
        const char* what;
        uid_t who;
        std::string body;
        const char* answer;
    } refused[] = {
        {"a plain user", kNobody, "start:" + step + ":127.0.0.2", "answer -7"},
        {"a step that does not exist", 0, "start:127.0.0.2.9.0:127.0.0.2", "answer -5"},
        {"a machine that does not exist", 0, "start:" + step + ":nowhere.invalid", "answer -10"},
        {"no machine for the step's task", 0, "start:" + step + ":", "answer -13"},
        {"a class the machine does not run", 0, "start:127.0.0.2.1.2:127.0.0.2", "answer -11"},
    };
    for (const Row& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(peer_as(r.who, n.streamPort, "127.0.0.1", CMD_Start, r.body), r.answer) << n.logText();
    }
    EXPECT_TRUE(events("jobstart ").empty());

    EXPECT_EQ(peer_as(0, n.streamPort, "127.0.0.1", CMD_Start, "start:" + step + ":127.0.0.2"), "answer 0")
        << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart ").size() == 1; }, 5000)) << n.logText();
    const std::string order = events("jobstart ")[0];
    EXPECT_EQ(order.compare(0, 9 + step.size() + 1, "jobstart " + step + " "), 0) << order;
    EXPECT_EQ(order.substr(order.rfind(' ') + 1), "127.0.0.2x1") << order;
    EXPECT_EQ(peer_as(0, n.streamPort, "127.0.0.1", CMD_Start, "start:" + step + ":127.0.0.2"), "answer -9")
        << n.logText();
    stop(n);
}

// The negotiator's own scheduler refuses every start, the administrator's
// too, before the step is looked up.
TEST_F(NegotiatorStartRequests, AnInternalSchedulerRefusesStarts)
{
    if (geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
    Negotiator n(2, 0);
    n.schedulerType = "BACKFILL";
    startCluster(n, Identity::ofProcess().userName());
    EXPECT_EQ(peer_as(0, n.streamPort, "127.0.0.1", CMD_Start, "start:127.0.0.2.9.0:127.0.0.2"), "answer -14")
        << n.logText();
    EXPECT_NE(n.logText().find("Internal scheduler on, can't start job."), std::string::npos) << n.logText();
    stop(n);
}

}  // namespace
