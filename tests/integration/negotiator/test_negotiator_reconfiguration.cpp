// Reconfiguration of the running negotiator on loopback, under the backfill
// scheduler: the limits of the administration file follow a SIGHUP, and a
// raised limit lets the work it held back start in the next cycle. The
// machine 127.0.0.2 offers class c1 with 2 starters; the steps' user is
// "unknown" (the jobs carry no credential).
#include <fstream>

#include "peer_fixture.h"

namespace {

using namespace negfix;

class Reconfiguration : public PeerTest {
protected:
    void writeAdmin(Negotiator& n, const std::string& text)
    {
        admin = n.dir + "/admin";
        std::ofstream out(admin + ".tmp");
        out << text;
        out.close();
        rename((admin + ".tmp").c_str(), admin.c_str());
    }
    std::string admin;
};

// The job queue daemon's machine stanza allows it one scheduled step, and
// the user has no stanza of its own: the "default" one limits it to one
// running step too, so the second of two steps waits, first for the job
// queue daemon (the limit holds across the machine's report, which carries
// none). The edited file allows the job queue daemon two: after SIGHUP its
// steps are looked at again and the second waits for the user's limit.
// The next edit gives the user a stanza of its own with 2; after SIGHUP
// the user's steps are looked at again and the second starts.
TEST_F(Reconfiguration, ARaisedUserLimitStartsTheWaitingStepAfterSighup)
{
    Negotiator n(1, 0);
    const std::string schedd = "127.0.0.2: type = machine\n\tmax_jobs_scheduled = ";
    writeAdmin(n, "default: type = user\n\tmaxjobs = 1\n" + schedd + "1\n");
    ASSERT_NO_FATAL_FAILURE(startBackfill(n, 1, "ADMIN_FILE = " + n.dir + "/admin\n"));

    EXPECT_EQ(sendJob(n, make_job(1, 2, "c1", 3600)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart ").size() == 1; }, 10000)) << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("max_jobs_scheduled=1 is exceeded on Schedd machine 127.0.0.2") > 0; },
                         10000))
        << n.logText();
    EXPECT_EQ(n.count("maxjobs=1 is exceeded for user unknown"), 0) << n.logText();

    writeAdmin(n, "default: type = user\n\tmaxjobs = 1\n" + schedd + "2\n");
    kill(n.pid, SIGHUP);
    ASSERT_TRUE(wait_for([&] { return n.count("maxjobs=1 is exceeded for user unknown") > 0; }, 10000))
        << n.logText();
    EXPECT_GT(n.count("Rescanning all steps for schedd 127.0.0.2"), 0) << n.logText();
    // Cycles go on without starting it.
    int cycles = n.count("Dispatching.");
    ASSERT_TRUE(wait_for([&] { return n.count("Dispatching.") >= cycles + 2; }, 10000)) << n.logText();
    EXPECT_EQ(events("jobstart ").size(), 1u);

    writeAdmin(n, "default: type = user\n\tmaxjobs = 1\nunknown: type = user\n\tmaxjobs = 2\n" + schedd + "2\n");
    kill(n.pid, SIGHUP);
    ASSERT_TRUE(wait_for([&] { return events("jobstart ").size() == 2; }, 10000)) << n.logText();
    EXPECT_GT(n.count("reconfig:: UserRec unknown, max_steps_queued=-1, max_steps_idle=-1, max_steps_running=2"), 0)
        << n.logText();
    EXPECT_GT(n.count("Rescanning all steps for user unknown"), 0) << n.logText();
    EXPECT_NE(events("jobstart 127.0.0.2.1.1 ").size(), 0u) << read_file(scheddEvents);

    kill(n.pid, SIGTERM);
    EXPECT_EQ(wait_exit(n.pid, 20000), 0) << n.logText();
    n.pid = -1;
}

// A machine that reported and is then left out of MACHINE_LIST, running
// two steps of its own job queue daemon with a third waiting: with
// MACHINE_AUTHENTICATE the reconfiguration marks it down and its job queue
// daemon's steps are told so (the running ones stay where they are, the
// waiting one is filed again), between listings of the user and group
// queues; without it the machine stays as it was.
TEST_F(Reconfiguration, AMachineDroppedFromTheConfigurationIsMarkedDownOnlyWithAuthentication)
{
    const std::string running[] = {"127.0.0.2.1.0", "127.0.0.2.1.1"}, waiting = "127.0.0.2.1.2";
    for (bool authenticate : {true, false}) {
        SCOPED_TRACE(authenticate ? "MACHINE_AUTHENTICATE true" : "MACHINE_AUTHENTICATE false");
        Negotiator n(1, 0);
        n.debugFlags += " D_QUEUE";
        const std::string auth = std::string("MACHINE_AUTHENTICATE = ") + (authenticate ? "true" : "false") + "\n";
        ASSERT_NO_FATAL_FAILURE(startBackfill(n, 1, auth + "MACHINE_LIST = 127.0.0.2\n"));
        EXPECT_EQ(sendJob(n, make_job(1, 3, "c1", 3600)), 1) << n.logText();
        ASSERT_TRUE(wait_for([&] { return events("jobstart ").size() == 2; }, 10000)) << n.logText();
        reportStarted(n);
        ASSERT_TRUE(wait_for([&] { return n.count("->Running(new)") == 2; }, 10000)) << n.logText();
        EXPECT_EQ(n.count("Startd on machine 127.0.0.2 is down"), 0) << n.logText();

        n.extraConfig.replace(n.extraConfig.find("MACHINE_LIST = 127.0.0.2"), 24, "MACHINE_LIST = 127.0.0.3");
        n.writeConfig(1, 0);
        kill(n.pid, SIGHUP);
        ASSERT_TRUE(wait_for([&] { return n.count("reconfiguration done") > 0; }, 10000)) << n.logText();
        EXPECT_EQ(n.count("Startd on machine 127.0.0.2 is down") > 0, authenticate) << n.logText();
        EXPECT_EQ(n.count("Schedd on 127.0.0.2 no longer available") > 0, authenticate) << n.logText();
        for (const std::string& id : running)
            EXPECT_EQ(n.count("Schedd is down for step " + id + ", but no need to requeue step."), authenticate ? 1 : 0)
                << id << n.logText();
        EXPECT_EQ(n.count("Moving step " + waiting + " because schedd is down."), authenticate ? 1 : 0) << n.logText();
        // The user and group queues listed around the daemon's first
        // send-all-jobs exchange, and around the mark-down.
        const std::string text = n.logText();
        for (const char* when : {"before", "after"})
            EXPECT_EQ(n.count(std::string("User and group queues ") + when + " send all jobs"), 1) << text;
        const size_t before = text.find("User and group queues before remove from system queues\n");
        const size_t after = text.find("User and group queues after remove from system queues\n");
        if (authenticate) {
            ASSERT_NE(before, std::string::npos) << text;
            ASSERT_NE(after, std::string::npos) << text;
            const std::string listed = text.substr(before, after - before);
            EXPECT_NE(listed.find("\t\tUser unknown class c1 queued queue\n"), std::string::npos) << listed;
            EXPECT_NE(listed.find("\t\t\tFound step " + waiting + "\n"), std::string::npos) << listed;
        } else {
            EXPECT_EQ(before, std::string::npos) << text;
            EXPECT_EQ(after, std::string::npos) << text;
        }
        endRun(n);
    }
}

}  // namespace
