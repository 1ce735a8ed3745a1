// Hold requests to the real negotiator on loopback, with the fake job queue
// daemon: an ordinary user's hold of another user's step, its record
// naming the administrator and the job queue daemon's own origin
// (command type 2), is refused and the step stays unheld; a hold type the
// negotiator does not know and bytes that are no record get no answer and
// change nothing; the administrator's hold of the same step is served.
#include "foundation/wire/identity.h"
#include "query_fixture.h"

namespace {

using namespace negfix;

class HoldRequests : public QueryPeers {
protected:
    // The hold flags of a step as the job query shows them (-1: not shown).
    int holdFlags(Negotiator& n, const std::string& id)
    {
        int flags = -1;
        queriedStep(n, id, [&](Step& st) { flags = static_cast<int>(st.flags() & (Step::USER_HOLD | Step::SYSTEM_HOLD_ANY)); });
        return flags;
    }
};

TEST_F(HoldRequests, OnlyTheOwnersAndTheAdministratorsHoldIsServed)
{
    if (geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
    Negotiator n(2, 0);
    startCluster(n, Identity::ofProcess().userName());
    announceJobs(n);
    const std::string bobs = "127.0.0.2.2.0";
    ASSERT_EQ(holdFlags(n, bobs), 0) << n.logText();

    struct Row {
        const char* what;
        std::string body;
        std::string answer;
        std::string logged;
    } rows[] = {
        {"another user's hold claiming the daemon's origin and the administrator's name", "hold:0:2:" + bobs,
         "answer 0", "User nobody cannot hold or release step " + bobs},
        {"a hold type the negotiator does not know", "hold:7:0:" + bobs, "answer -100", "Unknown hold command type"},
        {"bytes that are no record", "garbage", "answer -100", "Error found processing Hold command"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(peer_as(kNobody, n.streamPort, "127.0.0.1", CMD_Hold, r.body), r.answer) << n.logText();
        EXPECT_TRUE(wait_for([&] { return n.count(r.logged) == 1; }, 5000)) << n.logText();
        EXPECT_EQ(holdFlags(n, bobs), 0) << n.logText();
    }
    EXPECT_EQ(n.count("names a job queue daemon as its origin, but its connection is not one"), 1) << n.logText();

    // The administrator's hold of the same step is served.
    EXPECT_EQ(peer_as(0, n.streamPort, "127.0.0.1", CMD_Hold, "hold:0:0:" + bobs), "answer 0") << n.logText();
    EXPECT_TRUE(wait_for([&] { return holdFlags(n, bobs) == static_cast<int>(Step::USER_HOLD); }, 5000))
        << n.logText();
    stop(n);
}

}  // namespace
