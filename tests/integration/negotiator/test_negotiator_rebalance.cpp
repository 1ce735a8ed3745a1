// The periodic SYSPRIO recalculation of the real negotiator on loopback,
// under the backfill scheduler: SYSPRIO falls with the user's running
// steps, so once two of three steps run (started, and reported Running by
// the job queue daemon) the waiting one's value changes
// and it is re-filed; the running ones are never recalculated. With the
// interval 0 the recalculation never runs. A SYSPRIO changed by SIGHUP
// re-files the waiting and held steps whose value changed, which turns
// two users' start order round.
#include "query_fixture.h"

namespace {

using namespace negfix;

class Rebalancing : public QueryPeers {};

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
        std::vector<std::pair<std::string, int>> started = reportStarted(n);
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
            reportCompleted(n, started[0]);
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
        endRun(n);
    }
}

// Alice runs both of the machine's steps; bob's step, then alice's and her
// held one wait. SYSPRIO = UserRunningJobs puts alice's waiting step (2)
// before bob's (0), so it starts when a running one completes. The same
// road with SYSPRIO changed to 0 - UserRunningJobs and SIGHUP before the
// completion: alice's waiting and held steps are re-filed at -2, bob's
// (still 0) is not, and bob's starts first.
TEST_F(Rebalancing, ASysprioChangedBySighupRefilesWaitingAndHeldStepsAndTurnsTheUsersOrder)
{
    if (geteuid() != 0) GTEST_SKIP() << "the hold is sent as the administrator, root";
    const std::string alices = "127.0.0.2.3.0", held = "127.0.0.2.3.1", bobs = "127.0.0.2.2.0";
    for (bool sighup : {false, true}) {
        SCOPED_TRACE(sighup ? "SYSPRIO changed by SIGHUP" : "SYSPRIO kept");
        Negotiator n(1, 0);
        ASSERT_NO_FATAL_FAILURE(startBackfill(n, 1,
                                              std::string("VORAX_ADMIN = ") + Identity::ofProcess().userName() +
                                                  "\nSYSPRIO = UserRunningJobs\n"
                                                  "NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 1\n"));
        Job* running = make_job(1, 2, "c1", 3600);
        owner(running, "alice");
        EXPECT_EQ(sendJob(n, running), 1) << n.logText();
        ASSERT_TRUE(wait_for([&] { return events("jobstart ").size() == 2; }, 10000)) << n.logText();
        std::vector<std::pair<std::string, int>> started = reportStarted(n);
        ASSERT_TRUE(wait_for([&] { return n.count("->Running(new)") == 2; }, 10000)) << n.logText();

        Job* bob = make_job(2, 1, "c1", 3600);
        owner(bob, "bob");
        EXPECT_EQ(sendJob(n, bob), 1) << n.logText();
        Job* alice = make_job(3, 2, "c1", 3600);
        owner(alice, "alice");
        EXPECT_EQ(sendJob(n, alice), 1) << n.logText();
        EXPECT_EQ(peer_as(0, n.streamPort, "127.0.0.1", CMD_Hold, "hold:0:0:" + held), "answer 0") << n.logText();
        ASSERT_TRUE(wait_for([&] { return n.count("Step " + held + " enqueued HOLD") > 0; }, 10000)) << n.logText();
        ASSERT_TRUE(wait_for([&] { return n.count("SYSPRIO for step " + alices + " is 2") > 0; }, 10000))
            << n.logText();

        const std::string changed = "Changed sysprio of step ";
        if (sighup) {
            n.extraConfig.replace(n.extraConfig.find("SYSPRIO = UserRunningJobs"), 25, "SYSPRIO = 0 - UserRunningJobs");
            n.writeConfig(1, 0);
            kill(n.pid, SIGHUP);
            for (const std::string& id : {alices, held})
                ASSERT_TRUE(wait_for([&] { return n.count(changed + id + " to -2") > 0; }, 10000))
                    << id << n.logText();
        } else {
            int entered = n.count("Entering Rebalancing waiting jobs interval");
            ASSERT_TRUE(wait_for([&] { return n.count("Entering Rebalancing waiting jobs interval") >= entered + 2; },
                                 10000))
                << n.logText();
            EXPECT_EQ(n.count(changed + "127.0.0.2.3."), 0) << n.logText();
        }
        EXPECT_EQ(n.count(changed + bobs), 0) << n.logText();
        EXPECT_EQ(events("jobstart ").size(), 2u) << read_file(scheddEvents);

        // A running step completes: one starter is free for one step.
        reportCompleted(n, started[0]);
        ASSERT_TRUE(wait_for([&] { return events("jobstart ").size() == 3; }, 10000)) << n.logText();
        const std::string first = sighup ? bobs : alices;
        EXPECT_EQ(events(("jobstart " + first + " ").c_str()).size(), 1u) << read_file(scheddEvents);
        EXPECT_EQ(events(("jobstart " + held + " ").c_str()).size(), 0u) << read_file(scheddEvents);
        for (const auto& r : started) EXPECT_EQ(n.count("Sysprio of step " + r.first), 0) << n.logText();
        endRun(n);
    }
}

}  // namespace
