// A spool move (MoveSpoolJobs 156) at the real negotiator, on loopback:
// the job queue daemon of 127.0.0.2 has a job waiting; the daemon of
// another host (an address of this test process alone) that took the job
// over tells the negotiator. Until a machine
// stanza fences the old daemon the move is refused (4); a sender naming
// another host is refused (3) whatever the fence; once the
// reconfiguration fences the old daemon the move is taken (1), and the
// step's start order goes to the new daemon, not the old one. Both fake
// job queue daemons listen at the one job queue daemon port, each on its
// own address; the new host's address is bound by no other test, so that
// port is free there whatever runs beside this test.
#include <fstream>

#include "peer_fixture.h"

namespace {

using namespace negfix;

class SpoolMoves : public PeerTest {
protected:
    void TearDown() override
    {
        if (newSchedd > 0) {
            kill(newSchedd, SIGKILL);
            waitpid(newSchedd, nullptr, 0);
        }
        PeerTest::TearDown();
    }
    void writeAdmin(Negotiator& n, const std::string& text)
    {
        std::string admin = n.dir + "/admin";
        std::ofstream out(admin + ".tmp");
        out << "default: type = user\n" << text;
        out.close();
        rename((admin + ".tmp").c_str(), admin.c_str());
    }
    // The second fake job queue daemon, on the new host at the port of
    // the first (it writes the ready file only once it listens).
    void startNewSchedd(Negotiator& n)
    {
        newEvents = n.dir + "/newschedd.events";
        std::string ready = n.dir + "/newschedd.ready";
        newSchedd = spawn({self_dir() + "/helper_fake_schedd", "--address", newHost, "--port",
                           std::to_string(scheddPort), "--ready", ready, "--events", newEvents, "--log",
                           n.dir + "/log/NewScheddLog"});
        ASSERT_TRUE(wait_for([&] { return access(ready.c_str(), F_OK) == 0; }));
        ASSERT_EQ(std::atoi(read_file(ready).c_str()), scheddPort);
    }
    // The move of the job as the sending host tells it; the answer.
    int move(Negotiator& n, const char* from, const char* job, const char* oldHost, const char* to)
    {
        return send(
            n, CMD_MoveSpoolJobs, KW_ROUTE_SCHEDD,
            [=](KwStream& s) {
                string j(job), o(oldHost), h(to);
                return s.route(j) && s.route(o) && s.route(h);
            },
            true, from);
    }
    std::vector<std::string> newEventsWith(const char* kind) const { return lines_with(read_file(newEvents), kind); }

    const std::string newHost = own_loopback_address(0);
    pid_t newSchedd = -1;
    std::string newEvents;
};

TEST_F(SpoolMoves, AMoveIsTakenOnlyFromTheNewHostAndOnlyOnceTheOldDaemonIsFenced)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startSchedd(n));
    ASSERT_NO_FATAL_FAILURE(startNewSchedd(n));
    writeAdmin(n, "");
    n.schedulerType = "BACKFILL";
    n.extraConfig = "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\nMAX_TOP_DOGS = 0\nADMIN_FILE = " +
                    n.dir + "/admin\n";
    n.writeConfig(1, 0);
    ASSERT_TRUE(n.start()) << n.logText();
    // Both job queue daemons are up; no machine offers to run anything yet.
    send(n, CMD_ScheddReset, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false, kHost);
    send(n, CMD_ScheddReset, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false, newHost.c_str());
    ASSERT_TRUE(wait_for([&] { return events("enable 118").size() == 1 && newEventsWith("enable 118").size() == 1; }))
        << n.logText();
    ASSERT_EQ(sendJob(n, make_job(1, 1, "c1", 3600)), 1) << n.logText();
    // The job is taken after the answer.
    ASSERT_TRUE(wait_for([&] { return n.count("Job 127.0.0.2.1 has 1 active steps") > 0; })) << n.logText();

    // Not fenced yet: refused.
    EXPECT_EQ(move(n, newHost.c_str(), "127.0.0.2.1", kHost, newHost.c_str()), 4) << n.logText();
    EXPECT_EQ(n.count("Schedd 127.0.0.2 is not currently fenced."), 1) << n.logText();

    // The fence comes with the reconfiguration.
    writeAdmin(n, std::string(kHost) + ": type = machine\n\tschedd_fenced = true\n");
    kill(n.pid, SIGHUP);
    ASSERT_TRUE(wait_for([&] { return n.count("reconfiguration done") > 0; })) << n.logText();
    EXPECT_EQ(n.count("Schedd on 127.0.0.2 is fenced by the configuration."), 1) << n.logText();
    EXPECT_GT(n.count("Schedd is down for step 127.0.0.2.1.0") + n.count("Moving step 127.0.0.2.1.0 because schedd is down"),
              0)
        << n.logText();

    // A host that is not the new one cannot move the job there, nor can a
    // sender claim the old host's jobs for itself under another name.
    EXPECT_EQ(move(n, "127.0.0.4", "127.0.0.2.1", kHost, newHost.c_str()), 3) << n.logText();
    EXPECT_EQ(n.count("names schedd " + newHost + " but came from 127.0.0.4; sending ack = 3."), 1) << n.logText();

    // From the new host itself: taken.
    EXPECT_EQ(move(n, newHost.c_str(), "127.0.0.2.1", kHost, newHost.c_str()), 1) << n.logText();
    EXPECT_EQ(n.count("Job 127.0.0.2.1 moved from schedd 127.0.0.2 to schedd " + newHost + "."), 1) << n.logText();

    // The machine now offers class c1: the step starts, and its start
    // order goes to the new daemon.
    send(n, CMD_StartdInfo, KW_ROUTE_STARTD, [](KwStream& s) { return write_startd_report(s, 0.0); }, false, kHost);
    ASSERT_TRUE(wait_for([&] { return newEventsWith("jobstart 127.0.0.2.1.0 ").size() == 1; })) << n.logText();
    EXPECT_TRUE(events("jobstart ").empty()) << read_file(scheddEvents);

    kill(n.pid, SIGTERM);
    EXPECT_EQ(wait_exit(n.pid, 20000), 0) << n.logText();
    n.pid = -1;
}

}  // namespace
