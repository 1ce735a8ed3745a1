// The negotiator of a scale-across main cluster "m" polling the central
// managers of its local clusters "a" and "b", which are scripted here
// (at 127.0.0.3 and 127.0.0.4) and answer each poll (184) as the test
// says. m's job queue daemon is the fake one at 127.0.0.2. The polling
// interval is one second.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "fake_daemon.h"
#include "peer_fixture.h"

namespace {

using namespace negfix;

const char* const kACm = "127.0.0.3";
const char* const kBCm = "127.0.0.4";
// What a scripted central manager does with a poll.
const int kNoAnswer = -1;

// A local cluster's central manager that answers every poll with the
// answer set (kNoAnswer: it reads the request and closes).
class ScriptedLocal {
public:
    ScriptedLocal()
        : daemon([this](int code, KwStream& s, int* keep) -> Element* {
              *keep = 0;
              s.decode();
              s.skiprecord();
              if (code != CMD_PollingLocalCMCmd) return nullptr;
              polls++;
              int a = answer.load();
              if (a == kNoAnswer) return nullptr;
              s.encode();
              s.route(a);
              s.endofrecord(TRUE);
              return nullptr;
          })
    {
    }
    FakeDaemon daemon;
    std::atomic<int> answer{kNoAnswer};
    std::atomic<int> polls{0};
};

class ScaleAcrossLiveness : public PeerTest {
protected:
    // m's negotiator started with a and b as its local clusters.
    void startMain(Negotiator& n)
    {
        ASSERT_TRUE(a.daemon.start(kACm));
        ASSERT_TRUE(b.daemon.start(kBCm));
        n.debugFlags = "D_FULLDEBUG D_NEGOTIATE D_MUSTER";
        writeAdmin(n, true);
        ASSERT_NO_FATAL_FAILURE(startBackfill(n, 1,
                                              "ADMIN_FILE = " + n.dir + "/admin" +
                                                  "\nSCALE_ACROSS_ENABLED = true\nSCALE_ACROSS_TIMEOUT = 20\n"
                                                  "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 1\n"));
    }
    // The administration file: m, the main cluster when main says so, and
    // its local clusters a and b.
    void writeAdmin(Negotiator& n, bool main)
    {
        std::ofstream(n.dir + "/admin") << "m: type = cluster\n\tlocal = true\n"
                                        << (main ? "\tmain_scale_across_cluster = true\n" : "")
                                        << "\tinbound_hosts = " << kHost << "\n\toutbound_hosts = " << kHost
                                        << "\n\tcentral_manager_host = 127.0.0.1\n\n"
                                        << local("a", kACm, a) << local("b", kBCm, b);
    }
    static std::string local(const char* name, const char* cm, ScriptedLocal& s)
    {
        return std::string(name) + ": type = cluster\n\tallow_scale_across_jobs = true\n\tinbound_hosts = " + cm +
               "\n\toutbound_hosts = " + cm + "\n\tcentral_manager_host = " + cm +
               "\n\tcentral_manager_port = " + std::to_string(s.daemon.port()) + "\n\n";
    }
    // Waits until m's log has gained n more polling rounds; whether it did.
    static bool rounds(Negotiator& neg, int more)
    {
        const int from = neg.count("SA: polling local CMs.");
        return wait_for([&] { return neg.count("SA: polling local CMs.") >= from + more; });
    }
    // m's log from the line holding what onwards ("" when none).
    static std::string after(Negotiator& neg, const std::string& what)
    {
        const std::string text = neg.logText();
        const size_t at = text.find(what);
        return at == std::string::npos ? "" : text.substr(at);
    }
    ScriptedLocal a, b;
};

// Every interval m polls the local clusters it does not hold up. A poll
// that is not answered, or answered 0, leaves the cluster down and is
// made again the next round; the answer 1 marks it up, and m's job queue
// daemon is asked to send the jobs of that cluster again (116 naming it).
// A cluster marked up is polled no more; b, still answering 0, is.
TEST_F(ScaleAcrossLiveness, ThePollsAnswerOneBringsALocalClusterBackUp)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startMain(n));
    b.answer = 0;
    EXPECT_TRUE(n.count("Local CM polling Interval = 1") > 0) << n.logText();

    // No answer: the ack line, every round.
    ASSERT_TRUE(wait_for([&] { return a.polls >= 3; })) << n.logText();
    EXPECT_GE(n.count("SA: can't receive ack from cm of local cluster, a, errorCode = 0"), 2) << n.logText();
    EXPECT_GE(n.count("SA: queue polling request for local CM, a."), 3) << n.logText();

    // The answer 0: polled again and again, never marked up.
    a.answer = 0;
    const int polled = a.polls;
    ASSERT_TRUE(wait_for([&] { return a.polls >= polled + 2; })) << n.logText();
    EXPECT_GE(n.count("SA: Received polling response from cm of local cluster, a. Cluster does not allow scale "
                      "across jobs."),
              1)
        << n.logText();
    EXPECT_EQ(n.count("Cluster a is marked UP."), 0) << n.logText();
    EXPECT_TRUE(events("refetch").empty());

    // The answer 1: a is marked up and its jobs are asked for again.
    a.answer = 1;
    ASSERT_TRUE(wait_for([&] { return n.count("Cluster a is marked UP.") == 1; })) << n.logText();
    const std::string up = after(n, "SA: Received polling response from cm of local cluster, a. Cluster allows");
    EXPECT_NE(up.find("SA: Starting thread to mark cluster a to UP state."), std::string::npos) << n.logText();
    EXPECT_TRUE(wait_for([&] { return events("refetch a").size() == 1; })) << read_file(scheddEvents);
    EXPECT_EQ(events("refetch").size(), 1u) << read_file(scheddEvents);

    // Two rounds begun after the marking: b polled, a not.
    ASSERT_TRUE(rounds(n, 2)) << n.logText();
    const std::string later = after(n, "Cluster a is marked UP.");
    const size_t next = later.find("SA: polling local CMs.");
    ASSERT_NE(next, std::string::npos);
    EXPECT_EQ(later.find("SA: queue polling request for local CM, a.", next), std::string::npos) << later;
    EXPECT_NE(later.find("SA: queue polling request for local CM, b.", next), std::string::npos) << later;
    EXPECT_EQ(n.count("Cluster b is marked UP."), 0) << n.logText();
}

// A reread that leaves m no longer the main cluster stops its polling: no
// round begins in the cycles that follow, though a and b are not up.
TEST_F(ScaleAcrossLiveness, AClusterNoLongerTheMainPollsNoMore)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startMain(n));
    a.answer = 0;
    b.answer = 0;
    ASSERT_TRUE(wait_for([&] { return a.polls >= 3 && b.polls >= 3; })) << n.logText();
    writeAdmin(n, false);
    kill(n.pid, SIGHUP);
    const char* const cycleEnd = "dispatching cycle";
    ASSERT_TRUE(wait_for([&] { return !after(n, "Re reading config file").empty(); })) << n.logText();
    // The first cycle to end after the reread began after it.
    ASSERT_TRUE(wait_for([&] {
        return after(n, "Re reading config file").find(cycleEnd) != std::string::npos;
    })) << n.logText();
    const std::string reread = after(n, "Re reading config file");
    const size_t quiet = n.logText().size() - reread.size() + reread.find(cycleEnd);
    ASSERT_TRUE(wait_for([&] {
        return occurrences(n.logText().substr(quiet), cycleEnd) >= 4;
    })) << n.logText();
    const std::string since = n.logText().substr(quiet);
    EXPECT_EQ(since.find("SA: polling local CMs."), std::string::npos) << since;
    EXPECT_EQ(since.find("PollingLocalCMCmd"), std::string::npos) << since;
}

}  // namespace
