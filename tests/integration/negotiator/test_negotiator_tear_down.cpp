// The negotiator's stop on SIGTERM while it works: cycles every second, the
// priority recalculation and the machine monitor armed at one second, a
// running step on the wall-clock queues and a waiting one. The daemon
// object is torn down after the listeners close: the negotiation thread
// leaves its loop on the stop and the timers and timed queues stop before
// the indexes they use go. The exit status is 0; in a sanitized build the
// daemon runs instrumented, so a use after free or a race during the
// tear-down changes that status.
#include "peer_fixture.h"

namespace {

using namespace negfix;

class TearDown : public PeerTest {};

TEST_F(TearDown, SigtermWhileCyclesAndTimersRunEndsCleanly)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startBackfill(n, 1,
                                          "NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 1\n"
                                          "MACHINE_UPDATE_INTERVAL = 1\n"));

    // Three one-task steps on a machine of two starters: two start (and
    // sit on the wall-clock queues), the third waits through the cycles.
    EXPECT_EQ(sendJob(n, make_job(1, 3, "c1", 3600)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart ").size() == 2; }, 10000)) << n.logText();
    // A few more cycles with the timers firing between them.
    int cycles = n.count("Dispatching.");
    ASSERT_TRUE(wait_for([&] { return n.count("Dispatching.") >= cycles + 2; }, 10000)) << n.logText();

    kill(n.pid, SIGTERM);
    EXPECT_EQ(wait_exit(n.pid, 20000), 0) << n.logText();
    n.pid = -1;
    std::string log = n.logText();
    EXPECT_NE(log.find("Killed by SIGTERM"), std::string::npos) << log;
    // The stop woke the negotiation thread, which left its loop before the
    // daemon object went.
    EXPECT_NE(log.find("The negotiation thread ends.", log.find("Killed by SIGTERM")), std::string::npos) << log;
}

// SIGTERM while a SendAllJobs to the job queue daemon still waits for its
// answer: the tear-down ends the machine's queues (cutting the exchange
// off) before the daemon object goes, so the late sender never finds the
// daemon object gone, and the EnableNegotiatorQueue queued behind it is
// dropped.
TEST_F(TearDown, SigtermWhileASendAllJobsAwaitsItsAnswerEndsCleanly)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startSchedd(n, "--hold-sendall 30000"));
    n.schedulerType = "BACKFILL";
    n.extraConfig = "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\nMAX_TOP_DOGS = 0\n";
    n.writeConfig(1, 0);
    ASSERT_TRUE(n.start()) << n.logText();
    send(n, CMD_StartdInfo, KW_ROUTE_STARTD, [](KwStream& s) { return write_startd_report(s, 0.0); }, false);
    send(n, CMD_ScheddReset, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
    ASSERT_TRUE(wait_for([&] { return events("sendalljobs 25").size() == 1; }, 10000)) << n.logText();

    kill(n.pid, SIGTERM);
    EXPECT_EQ(wait_exit(n.pid, 20000), 0) << n.logText();
    n.pid = -1;
    std::string log = n.logText();
    size_t killed = log.find("Killed by SIGTERM");
    ASSERT_NE(killed, std::string::npos) << log;
    EXPECT_NE(log.find("The negotiation thread ends.", killed), std::string::npos) << log;
    // The sender was ended and ran to its end before the process did.
    EXPECT_NE(log.find("Cannot receive Job from schedd", killed), std::string::npos) << log;
    EXPECT_EQ(log.find("run without their daemon object"), std::string::npos) << log;
    EXPECT_TRUE(wait_for([&] { return events("sendalljobs closed").size() == 1; }, 10000));
    EXPECT_TRUE(events("enable 118").empty());
}

}  // namespace
