// Starts the built negotiator on loopback with a private configuration
// and checks what an administrator sees: its listeners answer, it tells
// the master it is up, it writes its banner, paces its cycles, rereads its
// configuration on SIGHUP, shrugs off SIGQUIT and stops cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/wire/all_commands.h"
#include "file_text.h"
#include "free_port.h"
#include "negotiator_fixture.h"
#include "records/machine/machine.h"
#include "munge_fixture.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"

namespace {

using namespace negfix;

// The log order 170 (dump the log buffer): no items; the daemon answers
// one integer.
class DumpLogsOut : public OutboundTransAction {
public:
    DumpLogsOut() : OutboundTransAction(CMD_DumpLogs, KW_SOCK_STREAM) {}
    void do_command() override
    {
        if (status) status = stream->endofrecord(TRUE);
        if (!status) return;
        stream->decode();
        int a = -100;
        status = stream->route(a) && stream->skiprecord();
        if (status) answer = a;
    }
    std::atomic<int> answer{-100};
};

// A command the negotiator registers but does not serve yet: an empty
// record, then the answer that never comes.
class UnservedOut : public OutboundTransAction {
public:
    explicit UnservedOut(int code) : OutboundTransAction(code, KW_SOCK_STREAM) {}
    void do_command() override
    {
        if (status) status = stream->endofrecord(TRUE);
        if (!status) return;
        stream->decode();
        int a = 0;
        status = stream->route(a);
    }
};

class NegotiatorStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        munge = MungeDaemon::shared();
        if (munge == nullptr) GTEST_SKIP() << "no munged available";
        use_test_queue_defaults();
    }
    // Sends the log order on a queue and returns its answer (-100: none).
    int dumpLogs(MachineQueue& q, const char* host)
    {
        DumpLogsOut* t = new DumpLogsOut();
        t->get_ref("test");
        Machine* m = Machine::get_machine(host);
        q.enQueue(t, m);
        q.drain(5000);
        int a = t->answer.load();
        t->rel_ref("test");
        if (m) m->rel_ref("test");
        return a;
    }
    MungeDaemon* munge = nullptr;
};

TEST_F(NegotiatorStart, ListensNotifiesPacesReconfiguresAndStops)
{
    Negotiator n(2, 1);
    // A link planted where the step dump goes must not be followed.
    std::string target = n.dir + "/target";
    { std::ofstream(target) << "keep\n"; }
    ASSERT_EQ(symlink(target.c_str(), (n.dir + "/log/CM.KwStep").c_str()), 0);
    ASSERT_TRUE(n.start()) << n.logText();

    // The index dumps are written afresh into the log directory, owner only.
    EXPECT_EQ(read_file(target), "keep\n");
    struct stat st;
    ASSERT_EQ(lstat((n.dir + "/log/CM.KwStep").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No step is known yet: no orphan line, the two empty lines, no step line.
    EXPECT_EQ(read_file(n.dir + "/log/CM.KwStep"), "\n\n");
    EXPECT_EQ(lstat((n.dir + "/log/CM.KwReservation").c_str(), &st), 0);

    // Its three listeners: stream port, collector port, Unix socket.
    ASSERT_TRUE(wait_for([&] { return can_connect_loopback(n.streamPort) && can_connect_loopback(n.collectorPort); }))
        << n.logText();
    ASSERT_TRUE(wait_for([&] { return access(n.unixPath.c_str(), F_OK) == 0; }));

    // Each one answers a transaction.
    MachineQueue streamQ(MachineQueue::STREAM_QUEUE, "cm-stream", "127.0.0.1", n.streamPort);
    MachineQueue collectorQ(MachineQueue::STREAM_QUEUE, "cm-collector", "127.0.0.1", n.collectorPort);
    MachineQueue unixQ("cm-unix", n.unixPath.c_str());
    EXPECT_NE(dumpLogs(streamQ, "cm-stream"), -100) << n.logText();
    EXPECT_NE(dumpLogs(collectorQ, "cm-collector"), -100) << n.logText();
    EXPECT_NE(dumpLogs(unixQ, "cm-unix"), -100) << n.logText();

    // A central managers' poll from a machine of no configured cluster, and
    // a distribution failure report without its body, fail at once (the
    // connection is closed) instead of leaving the sender waiting.
    for (int code : {CMD_PollingLocalCMCmd, CMD_DistributeFailCmd}) {
        UnservedOut* t = new UnservedOut(code);
        t->get_ref("test");
        Machine* m = Machine::get_machine("cm-stream");
        auto before = std::chrono::steady_clock::now();
        streamQ.enQueue(t, m);
        streamQ.drain(5000);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        EXPECT_EQ(t->status, 0) << code;
        EXPECT_LT(secs, 4.0) << code;
        t->rel_ref("test");
        if (m) m->rel_ref("test");
        std::string tag = code == CMD_PollingLocalCMCmd
                              ? "PollingLocalCMCmd (184) is sent only by a daemon of a configured remote cluster"
                              : " (" + std::to_string(code) + ") from ";
        EXPECT_TRUE(wait_for([&] { return n.count(tag) > 0; }, 3000)) << code << n.logText();
    }

    // CM_Notify reached the master stand-in.
    EXPECT_TRUE(wait_for([&] { return read_file(n.events).find("cm_notify") != std::string::npos; })) << n.logText();

    // With nothing requested, cycles start Max_CM_cycle_delay (2 s) apart.
    ASSERT_TRUE(wait_for([&] { return n.count(" Dispatching.") >= 3; }, 10000)) << n.logText();
    std::vector<std::string> cycles = lines_with(n.logText(), " Dispatching.");
    ASSERT_GE(cycles.size(), 3u);
    for (size_t i = 1; i < 3; i++) {
        double gap = stamp_of(cycles[i]) - stamp_of(cycles[i - 1]);
        EXPECT_GE(gap, 1.8) << cycles[i - 1] << " / " << cycles[i];
        EXPECT_LE(gap, 3.0) << cycles[i - 1] << " / " << cycles[i];
    }

    // SIGHUP: the new parameters are read between cycles.
    n.writeConfig(3, 1);
    kill(n.pid, SIGHUP);
    EXPECT_TRUE(wait_for([&] { return n.count("Max_CM_cycle_delay = 3") > 0; }, 5000)) << n.logText();
    std::string text = n.logText();
    size_t pending = text.find("Reconfig is pending, perform the reconfig in the dispatch thread.");
    ASSERT_NE(pending, std::string::npos) << text;
    EXPECT_LT(pending, text.find("Max_CM_cycle_delay = 3"));

    // SIGQUIT reaches no handler: the daemon stays and keeps answering.
    kill(n.pid, SIGQUIT);
    EXPECT_EQ(wait_exit(n.pid, 500), -1000);
    EXPECT_NE(dumpLogs(streamQ, "cm-stream"), -100) << n.logText();

    // SIGTERM: the stop line, then exit status 0.
    kill(n.pid, SIGTERM);
    EXPECT_EQ(wait_exit(n.pid, 10000), 0) << n.logText();
    n.pid = -1;
    EXPECT_GT(n.count("Killed by SIGTERM"), 0) << n.logText();
}

TEST_F(NegotiatorStart, WithoutTimedCyclesSighupReconfiguresAtOnce)
{
    Negotiator n(0, 0);
    ASSERT_TRUE(n.start()) << n.logText();
    ASSERT_TRUE(wait_for([&] { return can_connect_loopback(n.streamPort); })) << n.logText();
    // Max_CM_cycle_delay 0: cycles run only on request, none was made.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(n.count(" Dispatching."), 0) << n.logText();

    n.writeConfig(0, 2);
    kill(n.pid, SIGHUP);
    EXPECT_TRUE(wait_for([&] { return n.count("Min_CM_cycle_delay = 2") > 0; }, 5000)) << n.logText();
    EXPECT_TRUE(wait_for([&] { return n.count("reconfiguration done") > 0; }, 5000)) << n.logText();
    EXPECT_EQ(n.count("requests NEGOTIATOR CYCLE"), 0) << n.logText();

    kill(n.pid, SIGTERM);
    EXPECT_EQ(wait_exit(n.pid, 10000), 0) << n.logText();
    n.pid = -1;
    EXPECT_GT(n.count("Killed by SIGTERM"), 0);
}

}  // namespace
