// The run-scheduler request (134) to the real negotiator on loopback,
// with cycles run on request only (NEGOTIATOR_INTERVAL 0): a user who is
// not an administrator is answered -7 and no cycle runs; the
// administrator is answered 0 and gets a cycle, and two requests in quick
// succession never make more cycles than requests. The administrator is
// the connection's authenticated user; the name the record carries
// changes nothing.
#include "foundation/wire/identity.h"
#include "query_fixture.h"
#include "records/command/cmd_parms.h"

namespace {

using namespace negfix;

class RunScheduler : public QueryPeers {
protected:
    // The negotiator with cycles on request only and the administrators
    // given.
    void startOnRequest(Negotiator& n, const std::string& admins)
    {
        n.extraConfig = "VORAX_ADMIN = " + admins + "\n";
        n.writeConfig(0, 0);
        ASSERT_TRUE(n.start()) << n.logText();
    }
    // One request; its one-integer answer (-100: none).
    int runScheduler(Negotiator& n, const char* claimedUser)
    {
        int answer = -100;
        ask(n, CMD_RunScheduler,
            [&](KwStream& s) {
                CmdParms p(0);
                p.get_ref(nullptr);
                p.userName = claimedUser;
                Element* const e = &p;
                return s.route(e);
            },
            [&](KwStream& s) { return s.route(answer); });
        return answer;
    }
};

TEST_F(RunScheduler, APlainUserIsRefusedAndNoCycleRuns)
{
    Negotiator n(0, 0);
    startOnRequest(n, "vorax_admin_test_only");
    EXPECT_EQ(runScheduler(n, "vorax_admin_test_only"), -7) << n.logText();
    EXPECT_EQ(n.count(std::string(Identity::ofProcess().userName()) + " has no permissions to issue RunScheduler command"),
              1)
        << n.logText();
    // Once the negotiator has ended, its whole log is there: it never
    // dispatched, as nothing asked it to.
    stop(n);
    EXPECT_EQ(n.count("Posting event to do negotiation."), 0) << n.logText();
    EXPECT_EQ(n.count("Dispatching."), 0) << n.logText();
}

TEST_F(RunScheduler, TheAdministratorGetsACycleAndTwoQuickRequestsNoMoreThanTwo)
{
    Negotiator n(0, 0);
    startOnRequest(n, Identity::ofProcess().userName());
    EXPECT_EQ(n.count("Dispatching."), 0) << n.logText();
    EXPECT_EQ(runScheduler(n, ""), 0) << n.logText();
    EXPECT_EQ(runScheduler(n, ""), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("Posting event to do negotiation.") == 2; }, 10000)) << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("Dispatching.") >= 1; }, 10000)) << n.logText();
    stop(n);
    // A request that comes while its predecessor's post still waits for
    // the cycle adds nothing; one that comes after the cycle began asks
    // for the next.
    int cycles = n.count("Dispatching.");
    EXPECT_GE(cycles, 1);
    EXPECT_LE(cycles, 2) << n.logText();
}

}  // namespace
