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

}  // namespace
