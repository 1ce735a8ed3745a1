// The administrator's preempt request and the starting notices through the
// real negotiator under the backfill scheduler, on loopback, with the fake
// job queue daemon of machine 127.0.0.2: a plain user's preempt of a
// running step is told -1 and nothing is ordered; the administrator's
// sends PreemptJob to the job queue daemon, and PreemptedJob files the
// step Preempted. A step left Pending (its start order answered neither
// yes nor no) is filed Starting by RemoteStartingJob as by StartingJob,
// while a starting notice from another machine changes nothing.
#include "foundation/wire/identity.h"
#include "query_fixture.h"

namespace {

using namespace negfix;

class PreemptRequests : public QueryPeers {
protected:
    void startRoad(Negotiator& n, const std::string& scheddOptions = "")
    {
        startBackfill(n, 2, std::string("VORAX_ADMIN = ") + Identity::ofProcess().userName() + "\n", scheddOptions);
    }
    // A notice of the step (its identifier and dispatch time) from the
    // address given; the answer.
    int notice(Negotiator& n, int code, const std::string& id, int dispatch, const char* from = kHost)
    {
        return send(n, code, KW_ROUTE_SCHEDD,
                    [&](KwStream& s) {
                        string sid(id.c_str());
                        int when = dispatch;
                        return s.route(sid) && s.route(when);
                    },
                    true, from);
    }
    // The dispatch time of the step's JobStart, once it has come.
    int startedAt(Negotiator& n, const std::string& id)
    {
        std::vector<std::string> e;
        EXPECT_TRUE(wait_for([&] { return (e = events(("jobstart " + id + " ").c_str())).size() == 1; }, 10000))
            << n.logText();
        if (e.empty()) return 0;
        std::istringstream in(e[0]);
        std::string kind, sid;
        int when = 0;
        in >> kind >> sid >> when;
        return when;
    }
};

TEST_F(PreemptRequests, OnlyTheAdministratorsPreemptIsOrdered)
{
    if (geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
    Negotiator n(2, 0);
    startRoad(n);
    const std::string id = "127.0.0.2.1.0";
    EXPECT_EQ(sendJob(n, make_job(1, 1, "c1", 3600)), 1) << n.logText();
    const int dispatch = startedAt(n, id);
    EXPECT_EQ(notice(n, CMD_JobStarted, id, dispatch), 1);
    ASSERT_TRUE(wait_for([&] { return n.count("->Running(new)") == 1; }, 10000)) << n.logText();

    // A plain user, whatever the record names.
    EXPECT_EQ(peer_as(kNobody, n.streamPort, "127.0.0.1", CMD_PreemptJob, "preempt:0:0:" + id), "answer -1")
        << n.logText();
    EXPECT_TRUE(wait_for([&] { return n.count("Vorlane administrator must issue PREEMPT command") == 1; }, 5000))
        << n.logText();

    // The administrator: the job queue daemon is told, the step waits
    // Preempt Pending for its PreemptedJob.
    EXPECT_EQ(peer_as(0, n.streamPort, "127.0.0.1", CMD_PreemptJob, "preempt:0:0:" + id), "answer 0")
        << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("preempt ").size() == 1; }, 10000)) << n.logText();
    EXPECT_EQ(events("preempt ")[0], "preempt " + id + " ");
    ASSERT_TRUE(wait_for([&] { return n.count("->Preempt Pending(new)") == 1; }, 5000)) << n.logText();
    EXPECT_EQ(n.count("Step " + id + " preempted by method su by user " + Identity::ofProcess().userName()), 1)
        << n.logText();

    EXPECT_EQ(notice(n, CMD_PreemptedJob, id, dispatch), 1);
    ASSERT_TRUE(wait_for([&] { return n.count("->Preempted(new)") == 1; }, 10000)) << n.logText();
    EXPECT_EQ(events("preempt ").size(), 1u);
    stop(n);
}

TEST_F(PreemptRequests, RemoteStartingJobActsAsStartingJobFromTheStepsDaemonOnly)
{
    Negotiator n(2, 0);
    // Start orders answered 2: the step stays Pending.
    startRoad(n, "--ack 2");
    const std::string id = "127.0.0.2.1.0";
    EXPECT_EQ(sendJob(n, make_job(1, 1, "c1", 3600)), 1) << n.logText();
    const int dispatch = startedAt(n, id);
    ASSERT_TRUE(wait_for([&] { return n.count("Received ack=2") > 0; }, 5000)) << n.logText();

    // From another machine: nothing changes.
    notice(n, CMD_StartingJob, id, dispatch, "127.0.0.3");
    // From the step's job queue daemon, under the remote code.
    EXPECT_EQ(notice(n, CMD_RemoteStartingJob, id, dispatch), 1);
    ASSERT_TRUE(wait_for([&] { return n.count("->Starting(new)") == 1; }, 10000)) << n.logText();
    EXPECT_EQ(n.count("Pending(cur)->Starting(new)"), 1) << n.logText();
    EXPECT_EQ(n.count("not found in pending or resume pending state by JobStarting command"), 0) << n.logText();
    EXPECT_EQ(n.count("KW: Step " + id + ": Starting from Schedd"), 1) << n.logText();
    EXPECT_EQ(n.count("JobStarting for step " + id + " from 127.0.0.3 ignored"), 1) << n.logText();
    stop(n);
}

}  // namespace
