// A daemon in this process faces peers that break the rules: garbage
// records, hostile lengths, half-closed and silent connections, strangers
// and floods. Each may lose its own connection; none may crash the daemon,
// stop it serving the next peer, or keep it from stopping.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kwapi/auth/kw_auth.h"
#include "kwapi/trans/command_driver.h"
#include "records/machine/machine.h"
#include "munge_fixture.h"
#include "foundation/wire/connection_socket.h"
#include "kwapi/net/net_process.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/trans_action.h"
#include "wait_for.h"

namespace {

std::atomic<int> g_echoes{0};

// Code 3: an int and a string; answers the int plus one.
class EchoIn : public InboundTransAction {
public:
    EchoIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        int value = 0;
        string text;
        stream->decode();
        status = stream->route(value) && stream->route(text) && stream->skiprecord();
        if (!status) return;
        g_echoes++;
        int answer = value + 1;
        stream->encode();
        status = stream->route(answer) && stream->endofrecord(TRUE);
    }
};

class HostileDaemon : public KwNetProcess {
public:
    const char* myName() override { return "hostile_daemon"; }
};

const uint32_t kEchoRoute = 0x23000003u;   // sender 2, receiver 3, code 3

void putWord(std::string& out, uint32_t w)
{
    uint32_t be = htonl(w);
    out.append(reinterpret_cast<const char*>(&be), 4);
}

// One record of the given words (a single, last fragment).
std::string record(std::initializer_list<uint32_t> words)
{
    std::string out;
    putWord(out, 0x80000000u | static_cast<uint32_t>(words.size() * 4));
    for (uint32_t w : words) putWord(out, w);
    return out;
}

// The echo request: route word, version, the value and the string "hi".
std::string echoRequest(int value)
{
    return record({kEchoRoute, static_cast<uint32_t>(KW_PROTOCOL_VERSION), static_cast<uint32_t>(value), 2u,
                   0x68690000u});
}

bool sendAll(int fd, const std::string& bytes)
{
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads exactly n bytes within ms; false on end of file, error or timeout.
bool readFull(int fd, void* buf, size_t n, int ms = 5000)
{
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (done < n) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, left) <= 0) return false;
        ssize_t r = ::recv(fd, p + done, n - done, 0);
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// The daemon's answer to an echo: one record holding one int; -1 if none.
int readEchoAnswer(int fd)
{
    uint32_t w[2];
    if (!readFull(fd, w, sizeof w)) return -1;
    if (ntohl(w[0]) != 0x80000004u) return -1;
    return static_cast<int>(ntohl(w[1]));
}

// True when the daemon closes the connection within ms (whatever it sends
// before that is read and dropped).
bool closedByDaemon(int fd, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[256];
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, left) <= 0) return false;
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return true;
    }
}

class HostilePeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        munge = MungeDaemon::shared();
        if (munge == nullptr) GTEST_SKIP() << "no munged available";
        char tmpl[] = "/tmp/vorax-hostile-XXXXXX";
        dir = mkdtemp(tmpl);
        unixPath = dir + "/sock";
        d = new HostileDaemon();
        d->initCommandTable();
        d->registerCommand(CMD_JobStart, "JobStart", &CommandDriver<EchoIn>::run);
        d->setHostName("hostile-alpha");
        d->setListenAddress("127.0.0.1");
        d->setStreamPort(0);
        d->setUnixPath(unixPath.c_str());
        d->setIdleTimeout(60);
    }
    void start()
    {
        d->startThreads();
        ASSERT_GT(d->boundStreamPort(), 0);
    }
    // The listeners call the daemon's hooks: they stop before it goes.
    void stopDaemon()
    {
        if (d == nullptr) return;
        d->shutdown();
        d->stopListeners();
        delete d;
        d = nullptr;
    }
    void TearDown() override
    {
        stopDaemon();
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            (void)!system(cmd.c_str());
        }
    }

    // A TCP connection to the daemon from src; -1 on failure.
    int connectFrom(const char* src)
    {
        string err;
        int fd = kw_tcp_connect("127.0.0.1", d->boundStreamPort(), src, 2000, err);
        EXPECT_GE(fd, 0) << err.chars();
        return fd;
    }
    // A connection that has presented a valid credential; -1 (a test
    // failure unless mayFail) when the daemon did not take it.
    int authenticated(const char* src = "127.0.0.21", bool mayFail = false)
    {
        int fd = connectFrom(src);
        if (fd < 0) return -1;
        string reason;
        if (!kw_auth_send_credential(fd, reason)) {
            if (!mayFail) ADD_FAILURE() << reason.chars();
            close(fd);
            return -1;
        }
        return fd;
    }
    // The daemon still serves: an echo on a fresh connection is answered.
    void expectServing(const char* what)
    {
        int fd = authenticated();
        ASSERT_GE(fd, 0) << what;
        ASSERT_TRUE(sendAll(fd, echoRequest(7))) << what;
        EXPECT_EQ(readEchoAnswer(fd), 8) << what << ": the daemon no longer serves";
        close(fd);
    }

    MungeDaemon* munge = nullptr;
    HostileDaemon* d = nullptr;
    std::string dir, unixPath;
};

TEST_F(HostilePeer, BrokenRecordsCostOnlyTheirOwnConnection)
{
    start();
    struct Case {
        const char* name;
        std::string bytes;
        bool halfClose;    // the peer stops sending after the bytes
    };
    std::string twoGiB;    // a first fragment that claims 2 GiB
    putWord(twoGiB, 0x7fffffffu);
    putWord(twoGiB, kEchoRoute);
    putWord(twoGiB, KW_PROTOCOL_VERSION);
    std::string cutHeader = echoRequest(1).substr(0, 6);
    std::string shortString = record({kEchoRoute, static_cast<uint32_t>(KW_PROTOCOL_VERSION), 5u, 1000u, 0x61626364u});
    std::vector<Case> cases = {
        {"garbage first record", record({0xdeadbeefu, 0x12345678u, 0xcafebabeu}), false},
        {"registered nowhere", record({0x23000000u | 150u, static_cast<uint32_t>(KW_PROTOCOL_VERSION)}), false},
        {"hostile string length",
         record({kEchoRoute, static_cast<uint32_t>(KW_PROTOCOL_VERSION), 5u, 0xfffffff0u}), false},
        {"string longer than its record", shortString, false},
        {"fragment of 2 GiB, then silence", twoGiB, true},
        {"half-closed inside the record header", cutHeader, true},
        {"closed before the first record", std::string(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int before = g_echoes.load();
        int fd = authenticated();
        ASSERT_GE(fd, 0);
        if (!c.bytes.empty()) {
            ASSERT_TRUE(sendAll(fd, c.bytes));
        }
        if (c.halfClose) shutdown(fd, SHUT_WR);
        EXPECT_TRUE(closedByDaemon(fd)) << "the daemon ends a broken connection";
        close(fd);
        EXPECT_EQ(g_echoes.load(), before) << "nothing broken runs to completion";
        expectServing(c.name);
    }
}

// A sender may close a transaction with an empty record (the execution
// daemon's status report does). One empty record after a transaction ends
// it and the connection carries the next one; an empty record where no
// transaction ended, or a second one, still ends the connection.
TEST_F(HostilePeer, AnEmptyRecordAfterATransactionKeepsTheConnection)
{
    start();
    std::string empty;
    putWord(empty, 0x80000000u);
    struct Case {
        const char* name;
        std::vector<std::string> sends;   // each send is answered before the next
        std::vector<int> answers;         // the answers read, in order
        bool closed;                      // the daemon then ends the connection
    };
    std::vector<Case> cases = {
        {"reports each ended by an empty record", {echoRequest(1) + empty, echoRequest(5) + empty, echoRequest(9)},
         {2, 6, 10}, false},
        {"the empty record sent apart from its report", {echoRequest(1), empty + echoRequest(3)}, {2, 4}, false},
        {"two empty records", {echoRequest(1), empty + empty + echoRequest(3)}, {2}, true},
        {"an empty record before any transaction", {empty + echoRequest(3)}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = authenticated();
        ASSERT_GE(fd, 0);
        size_t read = 0;
        for (size_t i = 0; i < c.sends.size(); i++) {
            ASSERT_TRUE(sendAll(fd, c.sends[i]));
            if (read < c.answers.size()) {
                EXPECT_EQ(readEchoAnswer(fd), c.answers[read]);
                read++;
            }
        }
        if (c.closed)
            EXPECT_TRUE(closedByDaemon(fd));
        else
            EXPECT_FALSE(closedByDaemon(fd, 300)) << "the connection stays for the next transaction";
        close(fd);
        expectServing(c.name);
    }
}

TEST_F(HostilePeer, HalfClosedPeerStillGetsItsAnswer)
{
    start();
    int fd = authenticated();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, echoRequest(41)));
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(readEchoAnswer(fd), 42);
    EXPECT_TRUE(closedByDaemon(fd)) << "end of input ends the connection";
    close(fd);
}

TEST_F(HostilePeer, RefusedStrangerLeavesNoMachineRecord)
{
    start();
    int fd = connectFrom("127.0.0.61");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(closedByDaemon(fd));
    close(fd);
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.61", &sin.sin_addr);
    // The refusal is logged and counted before the connection closes: look
    // once the connection thread has finished with it.
    ASSERT_TRUE(wait_for([&] { return d->openConnectionCount() == 0; }, 10000))
        << "the refused connection is still being served";
    Machine* m = Machine::find_machine_by_addr(reinterpret_cast<struct sockaddr*>(&sin));
    EXPECT_EQ(m, nullptr) << "an unauthenticated stranger got a machine record";
    if (m) m->rel_ref(nullptr);
    m = Machine::find_machine("127.0.0.61");
    EXPECT_EQ(m, nullptr);
    if (m) m->rel_ref(nullptr);

    // An authenticated sender from an unknown address does get one.
    fd = authenticated("127.0.0.62");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, echoRequest(1)));
    EXPECT_EQ(readEchoAnswer(fd), 2);
    close(fd);
    inet_pton(AF_INET, "127.0.0.62", &sin.sin_addr);
    m = Machine::find_machine_by_addr(reinterpret_cast<struct sockaddr*>(&sin));
    EXPECT_NE(m, nullptr);
    if (m) m->rel_ref(nullptr);
}

TEST_F(HostilePeer, FloodBeyondTheLimitIsTurnedAwayAndSlotsComeBack)
{
    d->setMaxConnections(3);
    start();
    // Three silent peers take every slot (they never authenticate).
    std::vector<int> silent;
    for (int i = 0; i < 3; i++) silent.push_back(connectFrom("127.0.0.31"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The flood beyond them is closed at once, before any handshake.
    for (int i = 0; i < 20; i++) {
        int fd = connectFrom("127.0.0.32");
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(closedByDaemon(fd, 2000)) << "connection " << i << " beyond the limit";
        close(fd);
    }
    // Slots come back as soon as their peers go away.
    for (int fd : silent) close(fd);
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; attempt++) {
        int fd = authenticated("127.0.0.21", true);
        if (fd >= 0 && sendAll(fd, echoRequest(9)) && readEchoAnswer(fd) == 10) served = true;
        if (fd >= 0) close(fd);
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served) << "the daemon serves again once the flood is gone";
}

// Connections come and go while others stay open; stopping must still
// reach every open one at once. (A descriptor number reused by a new
// connection while the old one's thread was finishing used to drop out of
// the daemon's set of open connections, and the stop then waited for that
// peer's idle timeout.)
TEST_F(HostilePeer, StopReachesEveryOpenConnectionWhileOthersComeAndGo)
{
    start();
    std::atomic<int> stopChurn{0};
    auto unixConnect = [this] {
        string err;
        return kw_unix_connect(unixPath.c_str(), 2000, err);
    };
    std::vector<std::thread> churners;
    for (int t = 0; t < 4; t++) {
        churners.emplace_back([&] {
            while (!stopChurn.load()) {
                int fd = unixConnect();
                if (fd < 0) continue;
                // End of transmission: the daemon closes its end.
                sendAll(fd, record({0x23000000u, static_cast<uint32_t>(KW_PROTOCOL_VERSION)}));
                closedByDaemon(fd, 2000);
                close(fd);
            }
        });
    }
    std::vector<int> held;
    for (int i = 0; i < 40; i++) {
        int fd = unixConnect();
        if (fd >= 0) held.push_back(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stopChurn = 1;
    for (auto& t : churners) t.join();
    ASSERT_FALSE(held.empty());

    auto t0 = std::chrono::steady_clock::now();
    // The held peers keep their end open; only the daemon's stop ends them.
    stopDaemon();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 5000) << "the stop waited for a connection it had lost track of";
    for (int fd : held) close(fd);
}

}  // namespace
