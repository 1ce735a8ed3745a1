// A test daemon on loopback serves a few codes; this process queues
// transactions to it through MachineQueue and checks what the daemon saw.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "file_text.h"
#include "free_port.h"
#include "kwapi/auth/kw_auth.h"
#include "records/machine/machine.h"
#include "munge_fixture.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"

namespace {

std::string field(const std::string& line, const std::string& key)
{
    size_t p = line.find(key + "=");
    if (p == std::string::npos) return "";
    p += key.size() + 1;
    size_t e = line.find(' ', p);
    return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

int free_udp_port() { return free_loopback_port(); }

// Helper programs live beside the test programs.
std::string helper_path()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string self = n > 0 ? std::string(buf, n) : std::string();
    return self.substr(0, self.rfind('/')) + "/helper_trans_daemon";
}

// Waits until pred holds, at most ms.
template <class P>
bool wait_for(P pred, int ms = 5000)
{
    for (int i = 0; i < ms / 10; i++) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

class Daemon {
public:
    explicit Daemon(const std::string& tag)
    {
        char tmpl[] = "/tmp/vorax-trans-XXXXXX";
        dir = mkdtemp(tmpl);
        events = dir + "/events";
        log = dir + "/log";
        ready = dir + "/ready";
        unixPath = dir + "/sock";
        dgram = free_udp_port();
        std::string exe = helper_path();
        pid = fork();
        if (pid == 0) {
            std::string dg = std::to_string(dgram);
            execl(exe.c_str(), exe.c_str(), "--events", events.c_str(), "--log", log.c_str(), "--ready", ready.c_str(),
                  "--host", "alpha", "--addr", "127.0.0.1", "--port", "0", "--unix", unixPath.c_str(), "--dgram",
                  dg.c_str(), "--peer", "127.0.0.2=beta", "--peer", "127.0.0.3=gamma", (char*)nullptr);
            _exit(127);
        }
        started = wait_for([this] { return access(ready.c_str(), F_OK) == 0; }, 10000);
        if (started) {
            std::istringstream in(read_file(ready));
            in >> port;
        }
    }
    ~Daemon()
    {
        stop();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    int stop()
    {
        if (pid <= 0) return status;
        kill(pid, SIGTERM);
        int st = 0;
        for (int i = 0; i < 500; i++) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        pid = -1;
        status = -9;
        return status;
    }
    std::string eventsText() const { return read_file(events); }
    std::string logText() const { return read_file(log); }

    std::string dir, events, log, ready, unixPath;
    pid_t pid = -1;
    int port = 0;
    int dgram = 0;
    int status = -1;
    bool started = false;
};

std::atomic<int> g_echo_acks{0};

// Code 3: an int and a string; reads the daemon's answer.
class EchoOut : public OutboundTransAction {
public:
    EchoOut(int v, SocketType t = KW_SOCK_STREAM) : OutboundTransAction(CMD_JobStart, t), value(v)
    {
        sourceDaemon = KW_ROUTE_SCHEDD;
        targetDaemon = KW_ROUTE_NEGOTIATOR;
    }
    void do_command() override
    {
        if (!status) return;
        string text("hello");
        status = stream->route(value) && stream->route(text) && stream->endofrecord(TRUE);
        if (!status || socketType == KW_SOCK_DGRAM) return;
        int answer = -1;
        stream->decode();
        status = stream->route(answer) && stream->skiprecord();
        if (status && answer == value + 1) g_echo_acks++;
    }
    int value;
};

// A transaction with nothing but its code.
class PlainOut : public OutboundTransAction {
public:
    explicit PlainOut(int code) : OutboundTransAction(code, KW_SOCK_STREAM) {}
    void do_command() override
    {
        if (status) status = stream->endofrecord(TRUE);
    }
};

// A log order: 111 and 112 carry a switch, 170 nothing; each reads the
// daemon's answer.
class LogOrderOut : public OutboundTransAction {
public:
    LogOrderOut(int code, int v) : OutboundTransAction(code, KW_SOCK_STREAM), value(v) {}
    void do_command() override
    {
        if (!status) return;
        if (commandCode != CMD_DumpLogs) status = stream->route(value);
        if (status) status = stream->endofrecord(TRUE);
        stream->decode();
        if (status) status = stream->route(answer) && stream->skiprecord();
    }
    int value;
    int answer = -100;
};

class CountsOut : public OutboundTransAction {
public:
    CountsOut() : OutboundTransAction(CMD_QueryJobs, KW_SOCK_STREAM) {}
    void do_command() override
    {
        if (!status) return;
        status = stream->endofrecord(TRUE);
        stream->decode();
        for (int k = 0; k < 6 && status; k++) status = stream->route(counts[k]);
        if (status) status = stream->skiprecord();
        done = status;
    }
    int counts[6] = {-1, -1, -1, -1, -1, -1};
    std::atomic<int> done{0};
};

// Records what the queue asked of it.
struct RetryLog {
    std::atomic<int> reinits{0};
    std::atomic<int> cancels{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> giveUpAt{0};   // reInit answers 0 from this attempt on (0: never)
};

class RetryOut : public OutboundTransAction {
public:
    explicit RetryOut(RetryLog* l) : OutboundTransAction(CMD_JobStart, KW_SOCK_STREAM), rl(l) {}
    ~RetryOut() override { rl->destroyed++; }
    void do_command() override
    {
        if (status) status = stream->endofrecord(TRUE);
    }
    _reinit_rc reInit(int attempts) override
    {
        rl->reinits++;
        if (rl->giveUpAt && attempts >= rl->giveUpAt) return REINIT_GIVE_UP;
        return REINIT_RESEND;
    }
    void cancel() override { rl->cancels++; }
    RetryLog* rl;
};

class TransDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        munge = MungeDaemon::shared();
        if (munge == nullptr) GTEST_SKIP() << "no munged available";
        MachineQueue::setDefaultSourceAddress("127.0.0.2");
        MachineQueue::setDefaultRetry(3, 20, 80);
        MachineQueue::setDefaultConnectTimeout(2000);
    }
    MungeDaemon* munge = nullptr;
};

TEST_F(TransDaemonTest, TransactionsShareOneConnectionAndArriveIntact)
{
    Daemon d("share");
    ASSERT_TRUE(d.started) << d.logText();
    Machine* alpha = Machine::get_machine("alpha-share");
    MachineQueue q(MachineQueue::STREAM_QUEUE, "alpha-share", "127.0.0.1", d.port);
    q.setLinger(500);
    g_echo_acks = 0;
    ASSERT_EQ(q.enQueue(new EchoOut(41), alpha), 1);
    ASSERT_EQ(q.enQueue(new PlainOut(CMD_JobNew), alpha), 1);   // refused by the daemon's filter
    ASSERT_EQ(q.enQueue(new EchoOut(42), alpha), 1);
    ASSERT_EQ(q.enQueue(new PlainOut(CMD_JobCompleted), alpha), 1);   // fails on the daemon
    ASSERT_TRUE(q.drain(10000)) << d.logText() << d.eventsText();
    // The failing transaction made the daemon close that connection; the
    // counts come over a new one.
    CountsOut* counts = new CountsOut();
    counts->get_ref(nullptr);
    ASSERT_EQ(q.enQueue(counts, alpha), 1);
    ASSERT_TRUE(q.drain(10000)) << d.logText() << d.eventsText();
    EXPECT_EQ(g_echo_acks.load(), 2);

    ASSERT_TRUE(wait_for([&] { return lines_with(d.eventsText(), "echo-destroyed").size() == 2; }));
    std::string ev = d.eventsText();
    std::vector<std::string> echoes = lines_with(ev, "echo conn=");
    ASSERT_EQ(echoes.size(), 2u) << ev;
    // Route word (sender 2, receiver 3, code 3) and the sender's version.
    for (auto& l : echoes) {
        EXPECT_EQ(field(l, "route"), "0x23000003") << l;
        EXPECT_EQ(field(l, "version"), std::to_string(KW_PROTOCOL_VERSION)) << l;
        EXPECT_EQ(field(l, "text"), "hello");
        EXPECT_EQ(field(l, "refs"), "1");
        EXPECT_EQ(field(l, "machine"), "beta") << "the sending address maps to its configured machine";
        EXPECT_FALSE(field(l, "user").empty()) << "the MUNGE credential names the sender";
    }
    std::vector<std::string> filt = lines_with(ev, "filter conn=");
    std::vector<std::string> fail = lines_with(ev, "failing conn=");
    ASSERT_EQ(filt.size(), 1u);
    ASSERT_EQ(fail.size(), 1u);
    // All four on one connection, in order.
    std::string c = field(echoes[0], "conn");
    EXPECT_EQ(field(echoes[1], "conn"), c);
    EXPECT_EQ(field(filt[0], "conn"), c);
    EXPECT_EQ(field(fail[0], "conn"), c);
    EXPECT_LT(ev.find("value=41"), ev.find("filter conn="));
    EXPECT_LT(ev.find("filter conn="), ev.find("value=42"));
    EXPECT_EQ(ev.find("filtered-ran"), std::string::npos) << "a filtered transaction never runs";
    EXPECT_NE(ev.find("filtered-destroyed"), std::string::npos);
    EXPECT_EQ(q.connectionsOpened(), 2);

    // Kinds 2 and 3 on the sending machine: five received (two echoes, the
    // filtered one, the failing one and the counts query itself), one failed.
    ASSERT_TRUE(counts->done.load());
    EXPECT_EQ(counts->counts[2], 5);
    EXPECT_EQ(counts->counts[3], 1);
    EXPECT_EQ(counts->counts[0], 2);
    EXPECT_EQ(counts->counts[1], 0);
    counts->rel_ref(nullptr);
    // On our side: outbound totals of the destination machine.
    EXPECT_EQ(alpha->transactionCounter().getCount(4), 5);
    EXPECT_EQ(alpha->transactionCounter().getCount(5), 0);
    EXPECT_EQ(alpha->transactionCounter().getCount(0), 2);

    // The driver's traced reference lines and the catalogued filter message.
    std::string log = d.logText();
    std::vector<std::string> inc = lines_with(log, "CommandDriver<T>::run(KwStream&, Machine*, void*) [with T = {anonymous}::EchoTransaction]");
    ASSERT_EQ(inc.size(), 4u) << log;
    EXPECT_NE(inc[0].find("Transaction reference count incremented to 1"), std::string::npos);
    EXPECT_NE(inc[1].find("Transaction reference count decremented to 0"), std::string::npos);
    EXPECT_EQ(lines_with(log, "trans_daemon: Filter prevented transaction from executing.").size(), 1u) << log;
    EXPECT_EQ(lines_with(log, "@@@ JobStart (3) received from beta").size(), 2u) << log;
    alpha->rel_ref(nullptr);
}

TEST_F(TransDaemonTest, DeadPeerIsRetriedWithinTheBoundThenDropped)
{
    string err;
    int port = 0;
    int fd = kw_tcp_listen("127.0.0.1", 0, 1, &port, err);
    ASSERT_GE(fd, 0);
    close(fd);   // nothing listens there now
    Machine* dead = Machine::get_machine("dead-peer");
    MachineQueue q(MachineQueue::STREAM_QUEUE, "dead-peer", "127.0.0.1", port);
    EXPECT_EQ(q.getRetryLimit(), 3);
    RetryLog rl;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(q.enQueue(new RetryOut(&rl), dead), 1);
    ASSERT_TRUE(q.drain(5000));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(rl.reinits.load(), 3);
    EXPECT_EQ(rl.cancels.load(), 1) << "the queue's bound gives the send up through cancel";
    EXPECT_EQ(rl.destroyed.load(), 1);
    EXPECT_EQ(dead->transactionCounter().getCount(0), 3);
    EXPECT_EQ(dead->transactionCounter().getCount(1), 3);
    EXPECT_GE(ms, 20 + 40) << "back-off waits between attempts";

    // A transaction whose reInit gives up is dropped at once.
    RetryLog rl2;
    rl2.giveUpAt = 1;
    ASSERT_EQ(q.enQueue(new RetryOut(&rl2), dead), 1);
    ASSERT_TRUE(q.drain(5000));
    EXPECT_EQ(rl2.reinits.load(), 1);
    EXPECT_EQ(rl2.cancels.load(), 0);
    EXPECT_EQ(rl2.destroyed.load(), 1);
    dead->rel_ref(nullptr);
}

TEST_F(TransDaemonTest, ConnectionsWithoutAValidCredentialAreRefused)
{
    Daemon d("cred");
    ASSERT_TRUE(d.started) << d.logText();
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string forged = "VXA1";
    std::string cred = "MUNGE:not-a-credential:";
    uint32_t len = htonl(static_cast<uint32_t>(cred.size()));
    forged.append(reinterpret_cast<const char*>(&len), 4);
    forged += cred;
    // A transaction header straight away, without any credential.
    std::string bare;
    uint32_t words[3] = {htonl(8u), htonl(0x23000003u), htonl(KW_PROTOCOL_VERSION)};
    words[0] = htonl(0x80000008u);
    bare.append(reinterpret_cast<const char*>(words), sizeof(words));
    std::vector<Case> cases = {{"forged credential", forged}, {"no credential", bare}};
    for (auto& c : cases) {
        string err;
        int fd = kw_tcp_connect("127.0.0.1", d.port, "127.0.0.3", 2000, err);
        ASSERT_GE(fd, 0) << err.chars();
        ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        uint32_t status = 0;
        ssize_t n = read(fd, &status, 4);
        // Either a refusal status or a closed connection; never accepted.
        if (n == 4) {
            EXPECT_NE(ntohl(status), 0u) << c.name;
        }
        char more;
        EXPECT_LE(read(fd, &more, 1), 0) << c.name << ": the daemon closes the connection";
        close(fd);
    }
    ASSERT_TRUE(wait_for([&] { return lines_with(d.logText(), "Connection from 127.0.0.3 refused").size() == 2; }))
        << d.logText();
    EXPECT_TRUE(lines_with(d.eventsText(), "echo conn=").empty()) << "nothing ran for an unauthenticated peer";
}

TEST_F(TransDaemonTest, UnknownCodeIsLoggedAndClosesTheConnection)
{
    Daemon d("unknown");
    ASSERT_TRUE(d.started) << d.logText();
    Machine* alpha = Machine::get_machine("alpha-unknown");
    MachineQueue q(MachineQueue::STREAM_QUEUE, "alpha-unknown", "127.0.0.1", d.port);
    q.setLinger(500);
    g_echo_acks = 0;
    ASSERT_EQ(q.enQueue(new PlainOut(CMD_QueryHexaspanOne), alpha), 1);   // 150: not registered
    ASSERT_EQ(q.enQueue(new EchoOut(7), alpha), 1);
    ASSERT_EQ(q.enQueue(new PlainOut(0xABCDEF), alpha), 1);   // beyond every code
    ASSERT_EQ(q.enQueue(new EchoOut(8), alpha), 1);
    ASSERT_TRUE(q.drain(10000)) << d.logText() << d.eventsText();
    // Each echo after an unknown code fails on the closed connection and
    // goes again on a new one.
    EXPECT_EQ(g_echo_acks.load(), 2);
    std::string log = d.logText();
    EXPECT_EQ(lines_with(log, "Received unknown command code 150 (route word 0x00000096) from beta").size(), 1u) << log;
    EXPECT_EQ(lines_with(log, "Received unknown command code 11259375").size(), 1u) << log;
    EXPECT_EQ(lines_with(d.eventsText(), "echo conn=").size(), 2u);
    alpha->rel_ref(nullptr);
}

TEST_F(TransDaemonTest, UnixDomainAndDatagramPeersAreIdentified)
{
    Daemon d("local");
    ASSERT_TRUE(d.started) << d.logText();
    Machine* alpha = Machine::get_machine("alpha-local");
    {
        MachineQueue uq("alpha-local", d.unixPath.c_str());
        g_echo_acks = 0;
        ASSERT_EQ(uq.enQueue(new EchoOut(100), alpha), 1);
        ASSERT_TRUE(uq.drain(10000));
        EXPECT_EQ(g_echo_acks.load(), 1);
    }
    {
        MachineQueue dq(MachineQueue::DGRAM_QUEUE, "alpha-local", "127.0.0.1", d.dgram);
        ASSERT_EQ(dq.enQueue(new EchoOut(200, KW_SOCK_DGRAM), alpha), 1);
        ASSERT_TRUE(dq.drain(10000));
    }
    ASSERT_TRUE(wait_for([&] { return lines_with(d.eventsText(), "value=200").size() == 2; })) << d.eventsText();
    std::string ev = d.eventsText();
    std::string local = lines_with(ev, "echo conn")[0];
    EXPECT_EQ(field(local, "value"), "100");
    EXPECT_EQ(field(local, "machine"), "alpha") << "a local peer is this machine";
    EXPECT_EQ(field(local, "user"), Identity::ofProcess().userName());
    std::string dg = lines_with(ev, "value=200")[0];
    EXPECT_EQ(field(dg, "machine"), "beta");
    EXPECT_EQ(field(dg, "user"), Identity::ofProcess().userName());
    alpha->rel_ref(nullptr);
}

TEST_F(TransDaemonTest, EveryDaemonServesTheLogOrders)
{
    Daemon d("logorders");
    ASSERT_TRUE(d.started) << d.logText();
    Machine* alpha = Machine::get_machine("alpha-logs");
    MachineQueue q(MachineQueue::STREAM_QUEUE, "alpha-logs", "127.0.0.1", d.port);
    struct Step {
        int code, value, answer;
    };
    // Answers: the previous state of the switch; the dump's result.
    const Step steps[] = {{CMD_BinaryControlLog, 0, 1}, {CMD_BinaryControlLog, 1, 0},
                          {CMD_BinaryControlSavelog, 1, 0}, {CMD_BinaryControlSavelog, 0, 1},
                          {CMD_DumpLogs, 0, -3}};
    std::vector<LogOrderOut*> sent;
    for (const Step& st : steps) {
        LogOrderOut* t = new LogOrderOut(st.code, st.value);
        t->get_ref(nullptr);
        sent.push_back(t);
        ASSERT_EQ(q.enQueue(t, alpha), 1);
    }
    ASSERT_TRUE(q.drain(10000)) << d.logText();
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(sent[i]->answer, steps[i].answer) << "order " << i << " code " << steps[i].code;
        sent[i]->rel_ref(nullptr);
    }
    alpha->rel_ref(nullptr);
}

TEST_F(TransDaemonTest, HooksRunInOneOrderAndSignalsReachThem)
{
    Daemon d("hooks");
    ASSERT_TRUE(d.started) << d.logText();
    std::string ev = d.eventsText();
    const char* order[] = {"hook initialize", "hook config 1", "hook init_params", "hook set_sigs",
                           "hook init_log", "hook init_cm", "hook startThreads"};
    size_t at = 0;
    for (const char* h : order) {
        size_t p = ev.find(h, at);
        ASSERT_NE(p, std::string::npos) << h << " missing or out of order in\n" << ev;
        at = p;
    }
    kill(d.pid, SIGHUP);
    ASSERT_TRUE(wait_for([&] { return d.eventsText().find("hook config 2") != std::string::npos; })) << d.eventsText();
    EXPECT_NE(d.eventsText().find("signal SIGHUP"), std::string::npos);
    EXPECT_EQ(d.stop(), 0);
    ev = d.eventsText();
    EXPECT_NE(ev.find("signal SIGTERM"), std::string::npos);
    EXPECT_NE(ev.find("exit 0"), std::string::npos);
}

// Job commands whose failures come back here.
std::atomic<int> g_hier_reports{0};
std::atomic<int> g_hier_unreachable{0};
class ReportingJobCmd : public HierJobCmd {
public:
    void reportFailure() override
    {
        g_hier_reports++;
        for (int i = 0; i < errorCount(); i++)
            if (errorCode(i) == HierarchicalData::HIC_UNREACHABLE) g_hier_unreachable++;
    }
};

// The library's own transport: a hierarchical message reaches a real
// daemon over an authenticated connection and is delivered there, and
// that daemon forwards it down the tree (here to itself, as the level-1
// node) from inside its handler; a node nobody listens for comes back to
// the originator as unreachable.
TEST_F(TransDaemonTest, HierarchicalMessagesTravelThroughTheLibrarysTransport)
{
    Daemon d("hier");
    ASSERT_TRUE(d.started) << d.logText();
    HierarchicalCommunique::setPort(KW_ROUTE_STARTD, d.port);
    HierarchicalCommunique* hc = new HierarchicalCommunique(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
    hc->addDestination("127.0.0.1");
    hc->addDestination("127.0.0.1");
    hc->originator(string("sched-test"));
    ReportingJobCmd* cmd = new ReportingJobCmd();
    cmd->stepId = "sched-test.7.0";
    cmd->command = 55;
    hc->data(cmd);
    HierarchicalCommunique::rootSendThread(hc);   // sends, then deletes hc
    ASSERT_TRUE(wait_for([&] { return lines_with(d.eventsText(), "hier-deliver").size() == 2; }, 20000))
        << d.logText() << d.eventsText();
    // The node forwards before it delivers: the level-1 delivery first.
    std::vector<std::string> got = lines_with(d.eventsText(), "hier-deliver");
    EXPECT_EQ(field(got[0], "level"), "1");
    EXPECT_EQ(field(got[0], "from"), "127.0.0.1");
    EXPECT_EQ(field(got[1], "level"), "0");
    EXPECT_EQ(field(got[1], "from"), "sched-test");
    EXPECT_EQ(field(got[1], "children"), "1");
    for (const std::string& l : got) {
        EXPECT_EQ(field(l, "step"), "sched-test.7.0");
        EXPECT_EQ(field(l, "command"), "55");
    }
    EXPECT_EQ(g_hier_reports.load(), 0);

    // A port bound but never listened on refuses every connection, and
    // nobody else can take it while the socket is held.
    int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(closed, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(closed, (struct sockaddr*)&sin, sizeof sin), 0);
    socklen_t len = sizeof sin;
    ASSERT_EQ(getsockname(closed, (struct sockaddr*)&sin, &len), 0);
    HierarchicalCommunique::setPort(KW_ROUTE_STARTD, ntohs(sin.sin_port));
    hc = new HierarchicalCommunique(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
    hc->addDestination("127.0.0.1");
    hc->addDestination("127.0.0.1");
    hc->originator(string("sched-test"));
    hc->data(new ReportingJobCmd());
    HierarchicalCommunique::rootSendThread(hc);
    EXPECT_EQ(g_hier_reports.load(), 1);
    EXPECT_EQ(g_hier_unreachable.load(), 2) << "both destinations, the top node and the one below it";
    HierarchicalCommunique::setPort(KW_ROUTE_STARTD, 0);
    close(closed);
}

}  // namespace
