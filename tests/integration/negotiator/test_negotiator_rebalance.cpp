// The periodic SYSPRIO recalculation of the real negotiator on loopback,
// under the backfill scheduler: SYSPRIO falls with the user's running
// steps, so once two of three steps run (started, and reported Running by
// the job queue daemon) the waiting one's value changes
// and it is re-filed; the running ones are never recalculated. With the
// interval 0 the recalculation never runs.
#include "peer_fixture.h"

namespace {

using namespace negfix;

class Rebalancing : public PeerTest {};

TEST_F(Rebalancing, AWaitingStepWhoseSysprioChangedIsRefiledRunningOnesNever)
{
    struct Case {
        int interval;
        bool refiled;
    } cases[] = {{1, true}, {0, false}};
    for (const Case& c : cases) {
        Negotiator n(1, 0);
        ASSERT_NO_FATAL_FAILURE(startBackfill(n, 1,
                                              "SYSPRIO = 0 - UserRunningJobs\n"
                                              "NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = " +
                                                  std::to_string(c.interval) + "\n"));
        EXPECT_EQ(sendJob(n, make_job(1, 3, "c1", 3600)), 1) << n.logText();
        ASSERT_TRUE(wait_for([&] { return events("jobstart ").size() == 2; }, 10000)) << n.logText();
        // The job queue daemon says both have started: the user now runs 2.
        std::vector<std::pair<std::string, int>> started;
        for (const std::string& e : events("jobstart ")) {
            std::istringstream in(e);
            std::string kind, id;
            int when = 0;
            in >> kind >> id >> when;
            started.emplace_back(id, when);
            EXPECT_EQ(send(n, CMD_JobStarted, KW_ROUTE_SCHEDD,
                           [&](KwStream& st) {
                               string sid(id.c_str());
                               return st.route(sid) && st.route(when);
                           },
                           true),
                      1);
        }
        ASSERT_TRUE(wait_for([&] { return n.count("->Running(new)") == 2; }, 10000)) << n.logText();
        if (c.refiled) {
            // A recalculation may come between the two reports: the value
            // goes to -2 at once, or by way of -1.
            const std::string changed = "Changed sysprio of step 127.0.0.2.1.2";
            const std::string found = "Sysprio of step 127.0.0.2.1.2 has changed from ";
            ASSERT_TRUE(wait_for([&] { return n.count(changed + " to -2") > 0; }, 10000)) << n.logText();
            const int changes = n.count(changed);
            EXPECT_LE(changes, 2) << n.logText();
            EXPECT_EQ(n.count(found + "0 to "), 1) << n.logText();
            EXPECT_EQ(n.count(found), changes) << n.logText();
            // Once filed with its new value it stays: no further change.
            int entered = n.count("Entering Rebalancing waiting jobs interval - 1 secs");
            ASSERT_TRUE(wait_for([&] { return n.count("Entering Rebalancing waiting jobs interval") >= entered + 2; },
                                 10000))
                << n.logText();
            EXPECT_EQ(n.count(changed), changes) << n.logText();
            // Filed again, not lost: it starts once a running one completes.
            EXPECT_EQ(send(n, CMD_JobCompleted, KW_ROUTE_SCHEDD,
                           [&](KwStream& st) {
                               string sid(started[0].first.c_str());
                               int when = started[0].second, rc = 0;
                               return st.route(sid) && st.route(when) && st.route(rc);
                           },
                           true),
                      1);
            ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.1.2 ").size() == 1; }, 10000))
                << n.logText();
        } else {
            // A few cycles with the step waiting.
            int cycles = n.count("Dispatching.");
            ASSERT_TRUE(wait_for([&] { return n.count("Dispatching.") >= cycles + 3; }, 10000)) << n.logText();
            EXPECT_EQ(n.count("Entering Rebalancing waiting jobs interval"), 0) << n.logText();
        }
        for (const char* running : {"127.0.0.2.1.0", "127.0.0.2.1.1"})
            EXPECT_EQ(n.count(std::string("Sysprio of step ") + running), 0) << n.logText();
        kill(n.pid, SIGTERM);
        EXPECT_EQ(wait_exit(n.pid, 20000), 0) << n.logText();
        n.pid = -1;
        TearDown();
        schedd = -1;
    }
}

}  // namespace
