// Modify requests to the real negotiator on loopback, with the fake job
// queue daemon: a change refused for its requester or the step's state
// is answered -1 and goes nowhere; an accepted one is answered 0, made on
// the negotiator's step (the job query shows it) and passed on to the
// step's job queue daemon, for the first step named alone; a request
// naming no step is refused.
#include "foundation/wire/identity.h"
#include "query_fixture.h"

namespace {

using namespace negfix;

class NegotiatorModify : public QueryPeers {
protected:
    // The class of a step as the job query shows it ("" when not shown).
    std::string classOf(Negotiator& n, const std::string& id)
    {
        std::string c;
        queriedStep(n, id, [&](Step& st) { c = st.stepVars() != nullptr ? st.stepVars()->jobClass.chars() : ""; });
        return c;
    }
};

TEST_F(NegotiatorModify, RefusedChangesGoNowhereAndAcceptedOnesReachTheJobQueueDaemon)
{
    if (geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
    Negotiator n(2, 0);
    startCluster(n, Identity::ofProcess().userName());
    announceJobs(n);
    const std::string bobs = "127.0.0.2.2.0";
    ASSERT_EQ(classOf(n, bobs), "c9") << n.logText();

    struct Row {
        const char* what;
        uid_t who;
        std::string body;
    } refused[] = {
        {"another user's class change", kNobody, "modify:4:c1:" + bobs},
        {"a wall-clock extension of an idle step", 0, "modify:3:30:" + bobs},
        {"a request naming no step", 0, "modify:4:c1:"},
        {"a step that does not exist", 0, "modify:4:c1:127.0.0.2.9.0"},
    };
    for (const Row& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(peer_as(r.who, n.streamPort, "127.0.0.1", CMD_ModifyJob, r.body), "answer -1") << n.logText();
    }
    EXPECT_EQ(classOf(n, bobs), "c9") << n.logText();

    EXPECT_EQ(peer_as(0, n.streamPort, "127.0.0.1", CMD_ModifyJob, "modify:4:c1:" + bobs), "answer 0") << n.logText();
    EXPECT_TRUE(wait_for([&] { return events("modify ").size() == 1; }, 5000)) << n.logText();
    EXPECT_EQ(events("modify "), std::vector<std::string>{"modify " + bobs + " 0x4 c1"});
    EXPECT_EQ(classOf(n, bobs), "c1") << n.logText();
    stop(n);
}

}  // namespace
