// A test daemon on loopback serves a few codes; this process queues
// transactions to it through MachineQueue and checks what the daemon saw.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "file_text.h"
#include "foundation/objects/element.h"
#include "free_port.h"
#include "kwapi/net/kw_version.h"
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

// Every process a test starts ends with the test, however the test ends:
// a child is killed when this process goes (the signal is armed after any
// change of user, which would clear it), and one still running when its
// owner goes out of scope is killed and reaped there.
// fork() that way, running as uid (-1: as this process); 0 in the child.
pid_t fork_bound(int uid = -1)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) _exit(100);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(101);
    return 0;
}

class Child {
public:
    explicit Child(pid_t p) : pid(p) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Waits for the child's end: its wait status, or -1.
    int wait()
    {
        int st = 0;
        pid_t p = pid;
        pid = -1;
        return p > 0 && waitpid(p, &st, 0) == p ? st : -1;
    }
    pid_t pid;
};

class Daemon {
public:
    // extra: more helper words, then "--" and the daemon's own options.
    explicit Daemon(const std::string& tag, const std::vector<std::string>& extra = {}, int readyMs = 10000)
    {
        char tmpl[] = "/tmp/vorax-trans-XXXXXX";
        dir = mkdtemp(tmpl);
        events = dir + "/events";
        log = dir + "/log";
        ready = dir + "/ready";
        unixPath = dir + "/sock";
        dgram = free_udp_port();
        std::string exe = helper_path();
        std::vector<std::string> words = {exe, "--events", events, "--log", log, "--ready", ready, "--host", "alpha",
                                          "--addr", "127.0.0.1", "--port", "0", "--unix", unixPath, "--dgram",
                                          std::to_string(dgram), "--peer", "127.0.0.2=beta", "--peer",
                                          "127.0.0.3=gamma", "--lifeline", "3"};
        for (std::string w : extra) {
            size_t at = w.find("@DIR@");
            if (at != std::string::npos) w.replace(at, 5, dir);
            words.push_back(w);
        }
        // The daemon also ends when its lifeline, a pipe whose other end
        // only this process holds, reaches its end: that holds even if it
        // changes its user. Its output goes to a file, never to the
        // runner's pipe.
        int life[2];
        if (pipe2(life, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        std::string out = dir + "/output";
        pid = fork_bound();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (o < 0 || dup2(o, 1) < 0 || dup2(o, 2) < 0 || dup2(life[0], 3) < 0 || fcntl(3, F_SETFD, 0) != 0)
                _exit(126);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        close(life[0]);
        lifeline = life[1];
        started = wait_for([this] { return access(ready.c_str(), F_OK) == 0; }, readyMs);
        if (started) {
            std::istringstream in(read_file(ready));
            in >> port;
        }
    }
    ~Daemon()
    {
        stop();
        if (lifeline >= 0) close(lifeline);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    int stop()
    {
        if (pid <= 0) return status;
        kill(pid, SIGTERM);
        return waitExit(5000);
    }
    // Waits for the daemon to end on its own (at most ms), else kills it.
    int waitExit(int ms)
    {
        if (pid <= 0) return status;
        int st = 0;
        for (int i = 0; i < ms / 10; i++) {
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
    int lifeline = -1;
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

// A log order: 111 and 112 carry a switch (an integer element), 170
// nothing; each reads the daemon's answer.
class LogOrderOut : public OutboundTransAction {
public:
    LogOrderOut(int code, int v) : OutboundTransAction(code, KW_SOCK_STREAM), value(v) {}
    void do_command() override
    {
        if (!status) return;
        if (commandCode != CMD_DumpLogs) {
            Element* e = Element::allocate_int(value);
            status = e->route(*stream);
            e->deallocate();
        }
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
        const char* from;   // refusals are logged once a minute per address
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
    std::vector<Case> cases = {{"forged credential", forged, "127.0.0.3"}, {"no credential", bare, "127.0.0.4"}};
    for (auto& c : cases) {
        string err;
        int fd = kw_tcp_connect("127.0.0.1", d.port, c.from, 2000, err);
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
    ASSERT_TRUE(wait_for([&] {
        std::string log = d.logText();
        return lines_with(log, "Connection from 127.0.0.3 refused").size() == 1 &&
               lines_with(log, "Connection from 127.0.0.4 refused").size() == 1;
    })) << d.logText();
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
    struct Step {
        int code, value, answer;
    };
    // Answers: the previous state of the switch; the dump's result.
    const Step steps[] = {{CMD_BinaryControlLog, 0, 1}, {CMD_BinaryControlLog, 1, 0},
                          {CMD_BinaryControlSavelog, 1, 0}, {CMD_BinaryControlSavelog, 0, 1},
                          {CMD_DumpLogs, 0, -3}};
    // The orders come from this machine's master: from beta, root's
    // credential notwithstanding, each is refused with nothing done (the
    // orders from here then find every switch as it was); from this
    // machine (127.0.0.1, as the master sends) each is served.
    struct Sender {
        const char* source;
        bool served;
    };
    for (const Sender& from : {Sender{"127.0.0.2", false}, Sender{"127.0.0.1", true}}) {
        MachineQueue::setDefaultSourceAddress(from.source);
        MachineQueue q(MachineQueue::STREAM_QUEUE, "alpha-logs", "127.0.0.1", d.port);
        std::vector<LogOrderOut*> sent;
        for (const Step& st : steps) {
            LogOrderOut* t = new LogOrderOut(st.code, st.value);
            t->get_ref(nullptr);
            sent.push_back(t);
            EXPECT_EQ(q.enQueue(t, alpha), 1);
        }
        EXPECT_TRUE(q.drain(10000)) << d.logText();
        for (size_t i = 0; i < sent.size(); i++) {
            EXPECT_EQ(sent[i]->answer, from.served ? steps[i].answer : -100)
                << "from " << from.source << " order " << i << " code " << steps[i].code;
            sent[i]->rel_ref(nullptr);
        }
    }
    MachineQueue::setDefaultSourceAddress("127.0.0.2");
    std::string log = d.logText();
    // One line for the refused sender in the window, however many orders
    // and attempts it made.
    std::vector<std::string> refused = lines_with(log, "refused: BinaryControl");
    ASSERT_EQ(refused.size(), 1u) << log;
    EXPECT_NE(refused[0].find("at beta"), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find("is sent only by a daemon of this machine"), std::string::npos) << refused[0];
    EXPECT_TRUE(lines_with(log, "refused: DumpLogs").empty()) << log;
    alpha->rel_ref(nullptr);
}

TEST_F(TransDaemonTest, HooksRunInOneOrderAndSignalsReachThem)
{
    Daemon d("hooks");
    ASSERT_TRUE(d.started) << d.logText();
    std::string ev = d.eventsText();
    // The identity and the log before the signals; the set-up steps after
    // them; startThreads last.
    const char* order[] = {"hook initialize",   "hook config 1",      "hook init_params", "hook init_userid",
                           "hook init_printer 4", "hook init_log",    "hook set_sigs",    "hook do_sec_setup",
                           "hook init_spool",   "hook init_execute",  "hook init_accounting", "hook init_queues",
                           "hook init_cm",      "hook startThreads"};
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

TEST_F(TransDaemonTest, OptionsOfTheMasterAreTakenAndOthersRefused)
{
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        const char* options;   // the options line; null: refused
        const char* logged;    // a line the refusal logs
    };
    const Case cases[] = {
        {"none", {}, "options f=0 d=0 c= C=", nullptr},
        {"master's words", {"--comm", "/tmp/comm", "--", "-f", "-c", "/tmp/comm", "-C", "/tmp/core", "plain"},
         "options f=1 d=0 c=/tmp/comm C=/tmp/core", nullptr},
        {"-c last is ignored", {"--", "-f", "-c"}, "options f=1 d=0 c= C=", nullptr},
        {"drained start where taken", {"--letters", "fcCd", "--", "-d"}, "options f=0 d=1 c= C=", nullptr},
        {"-d where not taken", {"--", "-f", "-d"}, nullptr, "Unknown option \"-d\""},
        {"unknown letter", {"--", "-x"}, nullptr, "Usage: helper_trans_daemon [-f] [-c <directory>] [-C <directory>]"},
        {"long word", {"--", "-foreground"}, nullptr, "Unknown option \"-foreground\""},
        {"-c differs from COMM", {"--comm", "/tmp/comm", "--", "-c", "/tmp/other"}, nullptr,
         "differs from the directory \"/tmp/comm\" of the COMM keyword"},
    };
    for (const Case& c : cases) {
        Daemon d("options", c.extra, c.options != nullptr ? 10000 : 300);
        if (c.options != nullptr) {
            ASSERT_TRUE(d.started) << c.name << "\n" << d.logText();
            EXPECT_NE(d.eventsText().find(c.options), std::string::npos) << c.name << "\n" << d.eventsText();
            EXPECT_EQ(d.stop(), 0) << c.name;
            continue;
        }
        EXPECT_EQ(d.waitExit(5000), 1) << c.name << "\n" << d.logText();
        EXPECT_FALSE(d.started) << c.name;
        EXPECT_NE(d.logText().find(c.logged), std::string::npos) << c.name << "\n" << d.logText();
        EXPECT_EQ(d.eventsText().find("hook startThreads"), std::string::npos) << c.name;
    }
    // -v prints the version line and ends before the words after it.
    Daemon v("options", {"--", "-v", "-x"}, 300);
    EXPECT_EQ(v.waitExit(5000), 0) << v.logText();
    EXPECT_FALSE(v.started);
    std::string out = read_file(v.dir + "/output");
    EXPECT_EQ(out.rfind("helper_trans_daemon ", 0), 0u) << out;
    EXPECT_NE(out.find(kw_command_version().release), std::string::npos) << out;
    EXPECT_EQ(v.logText().find("Unknown option"), std::string::npos) << v.logText();
}

// A transaction of code 3 (the echo) as one Unix-domain datagram: no
// credential in front, the kernel tells the sender.
std::string echo_datagram(int value)
{
    datum d;
    d.dptr = nullptr;
    d.dsize = 0;
    {
        KwStream s(&d, XDR_ENCODE);
        unsigned int route = 0x23000000u | CMD_JobStart;
        int version = KW_PROTOCOL_VERSION;
        string text("local");
        EXPECT_TRUE(xdr_u_int(s.xdr(), &route) && xdr_int(s.xdr(), &version) && s.route(value) && s.route(text) &&
                    s.endofrecord(TRUE));
    }
    std::string out(d.dptr != nullptr ? d.dptr : "", d.dptr != nullptr ? d.dsize : 0);
    std::free(d.dptr);
    return out;
}

const uid_t kNobody = 65534;

// Runs body in a child process under uid (-1: as this process); the
// child's exit status (body's result), or -1.
template <class F>
int as_user(int uid, F body)
{
    pid_t pid = fork_bound(uid);
    if (pid == 0) _exit(body());
    int st = Child(pid).wait();
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int send_unix_datagram(const std::string& path, const std::string& bytes)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    struct sockaddr_un sun;
    std::memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sun), sizeof(sun));
    close(fd);
    return n == static_cast<ssize_t>(bytes.size()) ? 0 : 2;
}

// Sends one echo to the daemon over TCP or its Unix-domain socket: true
// when the answer came back.
bool echo_answered(const Daemon& d, Machine* m, int value, bool unixDomain)
{
    g_echo_acks = 0;
    std::unique_ptr<MachineQueue> q(unixDomain
                                        ? new MachineQueue(m->name.chars(), d.unixPath.c_str())
                                        : new MachineQueue(MachineQueue::STREAM_QUEUE, m->name.chars(), "127.0.0.1",
                                                           d.port));
    return q->enQueue(new EchoOut(value), m) == 1 && q->drain(10000) && g_echo_acks.load() == 1;
}

// 1 when the daemon closes fd within ms (end of file or reset), 0 otherwise.
int closed_within(int fd, int ms)
{
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    if (poll(&p, 1, ms) <= 0) return 0;
    char b[64];
    return read(fd, b, sizeof(b)) <= 0 ? 1 : 0;
}

TEST_F(TransDaemonTest, UnixDatagramsAreTakenFromTheDaemonsOwnSendersOnly)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    Daemon d("udgram", {"--udgram", "@DIR@/dgsock"});
    ASSERT_TRUE(d.started) << d.logText();
    ASSERT_EQ(chmod(d.dir.c_str(), 0755), 0);   // nobody must reach the socket
    std::string path = d.dir + "/dgsock";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    struct Case {
        int uid;
        int value;
        bool taken;
    };
    const Case cases[] = {{-1, 71, true}, {static_cast<int>(kNobody), 72, false}, {static_cast<int>(kNobody), 73, false},
                          {-1, 74, true}};
    for (const Case& c : cases)
        ASSERT_EQ(as_user(c.uid, [&] { return send_unix_datagram(path, echo_datagram(c.value)); }), 0) << c.value;
    ASSERT_TRUE(wait_for([&] { return d.eventsText().find("value=74") != std::string::npos; })) << d.logText();
    std::string ev = d.eventsText();
    for (const Case& c : cases) {
        std::vector<std::string> got = lines_with(ev, "value=" + std::to_string(c.value) + " ");
        if (!c.taken) {
            EXPECT_TRUE(got.empty()) << c.value;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.value << "\n" << ev;
        EXPECT_NE(got[0].find("user=root"), std::string::npos) << got[0];
        EXPECT_NE(got[0].find("machine=alpha"), std::string::npos) << got[0];
        EXPECT_NE(got[0].find("current=1"), std::string::npos) << "the thread knows its transaction: " << got[0];
    }
    // Two refused datagrams from one sender: one log line.
    EXPECT_EQ(lines_with(d.logText(), "Connection from local uid 65534 refused").size(), 1u) << d.logText();
    EXPECT_EQ(d.stop(), 0);
    EXPECT_NE(stat(path.c_str(), &st), 0) << "the socket is removed at the end";
}

TEST_F(TransDaemonTest, FloodsLeaveALegitimateClientServed)
{
    // 24 slots, 4 of them reserved, 6 per peer; 1 s to authenticate and
    // 1 s to begin the first transaction.
    Daemon d("flood", {"--limits", "24,4,6,1000,1000"});
    ASSERT_TRUE(d.started) << d.logText();
    ASSERT_EQ(chmod(d.dir.c_str(), 0755), 0);
    Machine* alpha = Machine::get_machine("alpha-flood");
    auto served = [&](int value, bool unixDomain) { return echo_answered(d, alpha, value, unixDomain); };

    // 1. One host holds silent TCP connections, and keeps reopening them.
    std::vector<int> silent;
    for (int i = 0; i < 40; i++) {
        string err;
        int fd = kw_tcp_connect("127.0.0.1", d.port, "127.0.0.5", 500, err);
        if (fd >= 0) silent.push_back(fd);
    }
    std::atomic<bool> flooding{true};
    std::thread reopen([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (int i = 0; i < 400 && flooding && std::chrono::steady_clock::now() < until; i++) {
            string err;
            int fd = kw_tcp_connect("127.0.0.1", d.port, "127.0.0.5", 500, err);
            if (fd >= 0) close(fd);
        }
    });
    for (int round = 0; round < 4; round++) EXPECT_TRUE(served(200 + round, false)) << "round " << round;
    flooding = false;
    reopen.join();
    // The held connections never authenticated: each is closed soon.
    int closed = 0;
    for (int fd : silent) {
        closed += closed_within(fd, 5000);
        close(fd);
    }
    EXPECT_EQ(closed, static_cast<int>(silent.size()));

    // 2. A local user holds as many Unix-domain connections as it can.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Child holder(fork_bound(kNobody));
    if (holder.pid == 0) {
        close(ready[0]);
        std::vector<int> held;
        for (int i = 0; i < 40; i++) {
            string err;
            int fd = kw_unix_connect(d.unixPath.c_str(), 500, err);
            if (fd >= 0) held.push_back(fd);
        }
        (void)!write(ready[1], "r", 1);
        sleep(3);
        _exit(0);
    }
    close(ready[1]);
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    EXPECT_TRUE(served(300, true)) << "root over the Unix-domain socket";
    EXPECT_TRUE(served(301, false)) << "a TCP client";
    // An authenticated connection that sends nothing loses its slot soon.
    string err;
    int idle = kw_unix_connect(d.unixPath.c_str(), 500, err);
    ASSERT_GE(idle, 0) << err.chars();
    EXPECT_EQ(closed_within(idle, 5000), 1);
    close(idle);
    kill(holder.pid, SIGKILL);
    holder.wait();

    // Each flooding peer's refusals are logged once in the window; the
    // legitimate clients were never refused.
    std::string log = d.logText();
    EXPECT_LE(lines_with(log, "Connection from 127.0.0.5 refused").size(), 1u) << log;
    EXPECT_GE(lines_with(log, "Connection from 127.0.0.5 refused").size(), 1u) << log;
    EXPECT_EQ(lines_with(log, "Connection from local uid 65534 on path " + d.unixPath + " refused").size(), 1u) << log;
    EXPECT_TRUE(lines_with(log, "Connection from 127.0.0.2 refused").empty()) << log;
    EXPECT_TRUE(lines_with(log, "local uid 0 ").empty()) << log;
    alpha->rel_ref(nullptr);
}

TEST_F(TransDaemonTest, ReservedSlotsServeAdministratorsWhenTheRestAreTaken)
{
    if (geteuid() != 0) GTEST_SKIP() << "the administrator here is root";
    // 16 slots, 4 reserved (2 of them at most on probation), 6 per peer;
    // silent peers are not closed soon (not within 15 s, the shortened
    // deadline of a peer holding many slots).
    Daemon d("reserved", {"--limits", "16,4,6,60000,60000"});
    ASSERT_TRUE(d.started) << d.logText();
    ASSERT_EQ(chmod(d.dir.c_str(), 0755), 0);
    Machine* alpha = Machine::get_machine("alpha-reserved");
    auto served = [&](int value, bool unixDomain) { return echo_answered(d, alpha, value, unixDomain); };
    // The connections of fds the daemon has not closed.
    auto still_open = [](const std::vector<int>& fds) {
        int n = 0;
        for (int fd : fds) n += closed_within(fd, 0) ? 0 : 1;
        return n;
    };
    // Three hosts hold silent connections: the first two take six general
    // slots each, the third one reserved slot on probation and no more.
    std::vector<int> silent;
    struct Holder {
        const char* from;
        int open;   // the connections held then
    };
    for (const Holder& h : {Holder{"127.0.0.5", 6}, Holder{"127.0.0.8", 12}, Holder{"127.0.0.6", 13}}) {
        for (int i = 0; i < 8; i++) {
            string err;
            int fd = kw_tcp_connect("127.0.0.1", d.port, h.from, 500, err);
            if (fd >= 0) silent.push_back(fd);
        }
        EXPECT_TRUE(wait_for([&] { return still_open(silent) == h.open; }, 3000)) << h.from << "\n" << d.logText();
    }
    // An ordinary local user finds no slot, over the Unix-domain socket or
    // over TCP on this host: the kernel names it before any credential.
    EXPECT_EQ(as_user(kNobody,
                      [&] {
                          string err;
                          int fd = kw_unix_connect(d.unixPath.c_str(), 500, err);
                          return fd >= 0 && closed_within(fd, 2000) ? 0 : 1;
                      }),
              0);
    EXPECT_EQ(as_user(kNobody,
                      [&] {
                          string err;
                          int fd = kw_tcp_connect("127.0.0.1", d.port, "127.0.0.1", 500, err);
                          return fd >= 0 && closed_within(fd, 2000) ? 0 : 1;
                      }),
              0)
        << "an ordinary local user never takes a reserved slot on probation";
    // Root from another host takes the second slot on probation; its
    // credential proves it.
    EXPECT_TRUE(served(400, false));
    // A third silent host takes that slot once it is free: now the
    // probation slots are full and root from another host finds none...
    string err;
    int third = kw_tcp_connect("127.0.0.1", d.port, "127.0.0.7", 500, err);
    EXPECT_GE(third, 0) << err.chars();
    EXPECT_FALSE(served(401, false));
    // ... while the rest of the reserve stays for the privileged peers the
    // kernel names: root on this host, over TCP and the Unix-domain socket.
    MachineQueue::setDefaultSourceAddress("127.0.0.1");
    EXPECT_TRUE(served(402, false));
    MachineQueue::setDefaultSourceAddress("127.0.0.2");
    EXPECT_TRUE(served(403, true));
    std::string log = d.logText();
    EXPECT_EQ(lines_with(log, "local uid 65534 on path " + d.unixPath + " refused: all connection slots").size(), 1u)
        << log;
    EXPECT_EQ(lines_with(log, "local uid 65534 on port " + std::to_string(d.port) + " refused: all connection slots")
                  .size(),
              1u)
        << log;
    EXPECT_EQ(lines_with(log, "Connection from 127.0.0.2 refused: all connection slots").size(), 1u) << log;
    EXPECT_TRUE(lines_with(log, "local uid 0 ").empty()) << log;
    EXPECT_EQ(still_open(silent), 13) << "the silent peers kept their slots throughout";
    EXPECT_EQ(still_open({third}), 1);
    for (int fd : silent) close(fd);
    if (third >= 0) close(third);
    alpha->rel_ref(nullptr);
}

// Runs the helper as a client under uid (-1: as this process): one echo of
// value under code to target ("unix:PATH" or "tcp:ADDR:PORT"), speaking
// from src over TCP. true when the daemon answered.
// Runs the helper as a client under uid (-1: as this process) with words
// after the program's name; its exit status, or -1.
int run_client(int uid, std::vector<std::string> words, const char* src)
{
    std::string exe = helper_path();
    words.insert(words.begin(), exe);
    if (src != nullptr) {
        words.push_back("--from");
        words.push_back(src);
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork_bound(uid);
    if (pid == 0) {
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    int st = Child(pid).wait();
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool client_served(int uid, int code, int value, const std::string& target, const char* src = nullptr)
{
    return run_client(uid, {"--send", std::to_string(code), std::to_string(value), target}, src) == 0;
}

// n connections opened together, each holding on once answered: how many
// the daemon served (-1: the client did not run).
int clients_served_at_once(int uid, int n, int code, int value, const std::string& target, const char* src)
{
    return run_client(uid, {"--send-many", std::to_string(n), std::to_string(code), std::to_string(value), target},
                      src);
}

TEST_F(TransDaemonTest, EachCommandIsServedOnlyToTheSendersItsClassAdmits)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    // beta (127.0.0.2) is the central manager.
    Daemon d("classes", {"--cm", "beta"});
    ASSERT_TRUE(d.started) << d.logText();
    ASSERT_EQ(chmod(d.dir.c_str(), 0755), 0);   // nobody must reach the socket
    const std::string tcp = "tcp:127.0.0.1:" + std::to_string(d.port);
    const std::string unx = "unix:" + d.unixPath;
    // The codes of the helper: the unclassified echo and one per class.
    const int codes[] = {CMD_JobStart, 180, 181, 182, 183, 184};
    const char* names[] = {"UNCLASSIFIED",         "DAEMON_ONLY_LOCAL", "DAEMON_ONLY_FROM_CM",
                           "DAEMON_ONLY_ANY_HOST", "USER_REQUEST",      "QUERY"};
    struct Sender {
        const char* who;
        int uid;
        std::string target;
        const char* src;
        const char* served;   // per code above, 1 served
    };
    const Sender senders[] = {
        {"root on this machine over TCP", -1, tcp, "127.0.0.1", "110111"},
        {"root on this machine over the socket", -1, unx, nullptr, "110111"},
        {"root on the central manager", -1, tcp, "127.0.0.2", "101111"},
        {"root on another machine", -1, tcp, "127.0.0.3", "100111"},
        {"an ordinary user over the socket", static_cast<int>(kNobody), unx, nullptr, "100011"},
        {"an ordinary user over TCP here", static_cast<int>(kNobody), tcp, "127.0.0.1", "100011"},
    };
    int value = 1000;
    std::vector<std::pair<int, bool>> sent;   // value, served
    for (const Sender& s : senders)
        for (size_t c = 0; c < sizeof(codes) / sizeof(codes[0]); c++) {
            bool want = s.served[c] == '1';
            value += 10;
            EXPECT_EQ(client_served(s.uid, codes[c], value, s.target, s.src), want) << s.who << ", " << names[c];
            sent.emplace_back(value, want);
        }
    // A refused command never ran; a served one ran once.
    std::string ev = d.eventsText();
    for (const auto& v : sent)
        EXPECT_EQ(lines_with(ev, "value=" + std::to_string(v.first) + " ").size(), v.second ? 1u : 0u)
            << v.first << "\n" << ev;
    // One line per refused sender in the window, however many of its
    // commands were refused, saying why.
    std::string log = d.logText();
    struct Refused {
        const char* peer;
        const char* why;
    };
    const Refused refused[] = {{"(uid 0) at alpha", "DAEMON_ONLY_FROM_CM (181) is sent only by the central manager"},
                               {"(uid 0) at beta", "DAEMON_ONLY_LOCAL (180) is sent only by a daemon of this machine"},
                               {"(uid 0) at gamma", "DAEMON_ONLY_LOCAL (180) is sent only by a daemon of this machine"},
                               {"(uid 65534) at alpha", "DAEMON_ONLY_LOCAL (180) is sent by daemons only"}};
    std::vector<std::string> lines = lines_with(log, " refused: ");
    for (const Refused& r : refused) {
        int found = 0;
        for (const std::string& l : lines)
            if (l.find(r.peer) != std::string::npos && l.find(r.why) != std::string::npos) found++;
        EXPECT_GE(found, 1) << r.peer << " " << r.why << "\n" << log;
    }
    // gamma was refused two codes: one line.
    EXPECT_EQ(lines_with(log, "(uid 0) at gamma refused").size(), 1u) << log;
}

TEST_F(TransDaemonTest, ALocalUsersSlowConnectionFloodLeavesOtherUsersAndTheDaemonsServed)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as other users";
    const int kOtherUser = 1;   // an ordinary user besides nobody
    // 24 slots, 4 of them reserved, 6 per peer; 1 s to authenticate.
    Daemon d("uidflood", {"--limits", "24,4,6,1000,1000"});
    ASSERT_TRUE(d.started) << d.logText();
    ASSERT_EQ(chmod(d.dir.c_str(), 0755), 0);
    const std::string tcp = "tcp:127.0.0.1:" + std::to_string(d.port);
    const std::string unx = "unix:" + d.unixPath;
    // nobody opens connections from 127.0.0.1 and over the socket that
    // never send a credential, and keeps opening them until told to stop
    // (its stop pipe reaches its end), one each 20 ms, at most 3000 of them
    // in 60 s. It lets a connection go only once the daemon has closed it
    // (refused, or at the end of its time to authenticate), so that while
    // the flood lasts the daemon never meets one whose peer is gone.
    int stop[2], ready[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    Child flooder(fork_bound(static_cast<int>(kNobody)));
    if (flooder.pid == 0) {
        close(stop[1]);
        close(ready[0]);
        std::vector<struct pollfd> held;   // the stop pipe first
        held.push_back({stop[0], POLLIN, 0});
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < until; i++) {
            if (held.size() <= 200) {
                string err;
                int fd = i % 2 ? kw_unix_connect(d.unixPath.c_str(), 200, err)
                               : kw_tcp_connect("127.0.0.1", d.port, "127.0.0.1", 200, err);
                if (fd >= 0) held.push_back({fd, POLLIN, 0});
            }
            if (i == 40) (void)!write(ready[1], "r", 1);
            if (poll(held.data(), held.size(), 20) < 0) break;
            if (held[0].revents != 0) break;
            for (size_t k = held.size() - 1; k >= 1; k--) {
                if (held[k].revents == 0) continue;
                close(held[k].fd);
                held.erase(held.begin() + static_cast<long>(k));
            }
        }
        _exit(0);
    }
    ASSERT_GT(flooder.pid, 0);
    close(stop[0]);
    close(ready[1]);
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1) << "the flood began";
    close(ready[0]);
    // Throughout the flood another user's requests, over TCP on this host
    // and over the socket, and root's (a daemon's own traffic) are served.
    int value = 500;
    for (int round = 0; round < 3; round++) {
        EXPECT_TRUE(client_served(kOtherUser, 183, ++value, tcp, "127.0.0.1")) << "round " << round;
        EXPECT_TRUE(client_served(kOtherUser, 183, ++value, unx)) << "round " << round;
        EXPECT_TRUE(client_served(-1, 180, ++value, tcp, "127.0.0.1")) << "round " << round;
    }
    // What the daemon logged while the flood lasted.
    std::string log = d.logText();
    // Closing its end stops the flooder, which may have ended already: a
    // write could meet a pipe nobody reads.
    close(stop[1]);
    int st = flooder.wait();
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // The flood was counted by its uid, whatever the endpoint.
    EXPECT_FALSE(lines_with(log, "Connection from local uid 65534 on ").empty()) << log;
    for (const char* why : {"refused: too many connections", "refused: all connection slots"})
        for (const std::string& l : lines_with(log, why))
            EXPECT_NE(l.find("local uid 65534 on "), std::string::npos) << l;
    EXPECT_TRUE(lines_with(log, "local uid 1 ").empty()) << log;
    EXPECT_TRUE(lines_with(log, "local uid 0 ").empty()) << log;
}

TEST_F(TransDaemonTest, TheDaemonsOwnConnectionsAreNeverRefusedByThePerPeerLimit)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    // 3 connections per peer. A machine's starters and daemons all speak
    // from its one address: root's connections beyond the limit, from this
    // host and from another whose users the kernel does not name (once the
    // host has proved root), are all served at once; an ordinary user
    // still gets no more than the limit, from any host.
    Daemon d("perpeer", {"--limits", "64,4,3,5000,20000"});
    ASSERT_TRUE(d.started) << d.logText();
    const std::string tcp = "tcp:127.0.0.1:" + std::to_string(d.port);
    ASSERT_TRUE(client_served(-1, 183, 1999, tcp, "127.0.0.3")) << "root on another host proves itself";
    struct Case {
        const char* who;
        int uid;
        const char* from;
        int served;   // of 8 at once
    };
    const Case cases[] = {
        {"root on this host", -1, "127.0.0.1", 8},
        {"root on another host", -1, "127.0.0.3", 8},
        {"an ordinary user on the same host", static_cast<int>(kNobody), "127.0.0.3", 3},
        {"an ordinary user on a host not proved", static_cast<int>(kNobody), "127.0.0.4", 3},
        {"an ordinary user on this host", static_cast<int>(kNobody), "127.0.0.1", 3},
        {"root on another host again", -1, "127.0.0.3", 8},
    };
    int value = 2000;
    for (const Case& c : cases) {
        EXPECT_EQ(clients_served_at_once(c.uid, 8, 183, value, tcp, c.from), c.served) << c.who << "\n" << d.logText();
        value += 100;
    }
    std::string log = d.logText();
    EXPECT_TRUE(lines_with(log, "local uid 0 ").empty()) << log;
    EXPECT_FALSE(lines_with(log, "Connection from 127.0.0.3 refused: too many connections").empty()) << log;
    EXPECT_FALSE(lines_with(log, "Connection from 127.0.0.4 refused: too many connections").empty()) << log;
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
    // One delivery per level. The node forwards first and delivers while
    // the node below delivers too, so the two come in either order.
    std::vector<std::string> got = lines_with(d.eventsText(), "hier-deliver");
    ASSERT_EQ(got.size(), 2u);
    if (field(got[0], "level") != "0") std::swap(got[0], got[1]);
    EXPECT_EQ(field(got[0], "level"), "0");
    EXPECT_EQ(field(got[0], "from"), "sched-test");
    EXPECT_EQ(field(got[0], "children"), "1");
    EXPECT_EQ(field(got[1], "level"), "1");
    EXPECT_EQ(field(got[1], "from"), "127.0.0.1");
    EXPECT_EQ(field(got[1], "children"), "0");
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
