// The real negotiator watching a running step's wall-clock limits under
// the backfill scheduler, on loopback. Machine 127.0.0.2 runs the job queue
// daemon and the execution daemon (one helper serves both daemons' orders);
// a one-task step with a soft limit of 2 s and a hard limit of 5 s gets the
// soft order (type 3), then the hard order (type 2), on that machine's
// execution daemon. An execution daemon's report of a limit is passed on
// to the first machine (any type but 2 counts as soft); a report for an
// unknown step, or from a machine the step does not run on, is answered
// 0 and nothing is sent on.
#include <chrono>

#include "peer_fixture.h"

namespace {

using namespace negfix;

class StepLimits : public PeerTest {
protected:
    void startRoad(Negotiator& n)
    {
        startSchedd(n);
        n.schedulerType = "BACKFILL";
        n.extraConfig = "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
                        "\nSTARTD_STREAM_PORT = " + std::to_string(scheddPort) + "\nMAX_TOP_DOGS = 0\n";
        n.writeConfig(2, 0);
        ASSERT_TRUE(n.start()) << n.logText();
        send(n, CMD_StartdInfo, KW_ROUTE_STARTD, [](KwStream& s) { return write_startd_report(s, 0.0); }, false);
        send(n, CMD_ScheddReset, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
        ASSERT_TRUE(wait_for([&] { return events("enable 118").size() == 1; }, 10000)) << n.logText();
    }
    // An execution daemon's limit report; the negotiator's answer.
    int report(Negotiator& n, const char* step, int type, const char* from = kHost)
    {
        return send(n, CMD_StepLimitCmd, KW_ROUTE_STARTD,
                    [&](KwStream& s) {
                        string id(step);
                        int t = type;
                        return s.route(id) && s.route(t);
                    },
                    true, from);
    }
};

TEST_F(StepLimits, SoftThenHardOrderOnTheFirstMachineAndReportsFromItsMachinesOnly)
{
    Negotiator n(2, 0);
    startRoad(n);
    Job* job = make_job(3, 1, "c1", 5);
    job->get_ref("test");
    UiLink<JobStep>* cur = nullptr;
    job->getFirstJobStep(cur)->stepVars()->wallClockLimit.make().soft = 2;
    EXPECT_EQ(send(n, CMD_JobNew, KW_ROUTE_SCHEDD, [&](KwStream& s) { return write_jobs(s, job); }, true), 1)
        << n.logText();
    job->rel_ref("test");
    const char* const id = "127.0.0.2.3.0";

    ASSERT_TRUE(wait_for([&] { return events("jobstart ").size() == 1; }, 10000)) << n.logText();
    auto dispatched = std::chrono::steady_clock::now();
    std::string start = events("jobstart ")[0];
    std::istringstream in(start);
    std::string kind, sid;
    int when = 0;
    in >> kind >> sid >> when;
    EXPECT_EQ(send(n, CMD_JobStarted, KW_ROUTE_SCHEDD,
                   [&](KwStream& s) {
                       string sent(id);
                       return s.route(sent) && s.route(when);
                   },
                   true),
              1);

    // The soft order about 2 s after the start, the hard one about 5 s.
    auto since = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - dispatched).count();
    };
    ASSERT_TRUE(wait_for([&] { return events("steplimit ").size() == 1; }, 10000)) << n.logText();
    EXPECT_EQ(events("steplimit ")[0], std::string("steplimit ") + id + " 3");
    EXPECT_GE(since(), 0.5);
    EXPECT_LT(since(), 4.5);
    ASSERT_TRUE(wait_for([&] { return events("steplimit ").size() == 2; }, 10000)) << n.logText();
    EXPECT_EQ(events("steplimit ")[1], std::string("steplimit ") + id + " 2");
    EXPECT_GE(since(), 3.5);
    EXPECT_LT(since(), 8.0);
    EXPECT_GT(n.count(std::string("WallClockSoftQueue::process: Sent StepLimitOutboundTransaction for step ") + id +
                      " to Startd on machine 127.0.0.2"),
              0)
        << n.logText();
    EXPECT_GT(n.count(std::string("WallClockHardQueue::process: Sent StepLimitOutboundTransaction for step ") + id +
                      " to Startd on machine 127.0.0.2"),
              0)
        << n.logText();

    // A report from the step's machine of an unknown type counts as soft.
    EXPECT_EQ(report(n, id, 7), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("steplimit ").size() == 3; }, 10000)) << n.logText();
    EXPECT_EQ(events("steplimit ")[2], std::string("steplimit ") + id + " 3");
    EXPECT_GT(n.count(std::string("Step ") + id + " exceeded the Soft Wall Clock limit"), 0) << n.logText();

    // An unknown step, and a machine of the cluster the step does not run
    // on: answered 0, nothing sent on.
    EXPECT_EQ(report(n, "127.0.0.2.99.0", 2), 0) << n.logText();
    EXPECT_GT(n.count("Step 127.0.0.2.99.0 not found by StepLimit command."), 0) << n.logText();
    EXPECT_EQ(report(n, id, 2, "127.0.0.3"), 0) << n.logText();
    EXPECT_TRUE(wait_for([&] { return n.count(std::string("StepLimit for step ") + id + " from") > 0; }, 5000))
        << n.logText();
    // The hard report from its machine goes on as a hard order.
    EXPECT_EQ(report(n, id, 2), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("steplimit ").size() == 4; }, 10000)) << n.logText();
    EXPECT_EQ(events("steplimit ")[3], std::string("steplimit ") + id + " 2");
    EXPECT_EQ(events("steplimit ").size(), 4u);

    kill(n.pid, SIGTERM);
    EXPECT_EQ(wait_exit(n.pid, 10000), 0) << n.logText();
    n.pid = -1;
}

}  // namespace
