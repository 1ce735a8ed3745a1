// The virtual-IP server stand-in and its client (QuillonVipClient) on
// loopback: the requests of a caller's bracket, failures thrown as
// KwError, who is served, and a peer that stalls or does not authenticate.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/log/kw_error.h"
#include "foundation/wire/identity.h"
#include "kwapi/auth/kw_auth.h"
#include "kwapi/ckpt/quillon_vip_client.h"
#include "kwapi/ckpt/vip_protocol.h"
#include "munge_fixture.h"
#include "vip_pool.h"
#include "vip_server.h"

namespace {

// Runs a VipServer on loopback over a pool of four addresses and drives it with QuillonVipClient,
// with raw sockets and by calling admits() directly. The server works on the fixture's own pool,
// so a test can check a request from both ends: what the client was given, and what ownerOf() then
// says of the book. Client failures arrive as thrown KwError pointers, which thrown() turns into
// text for comparison. Without a munged the tests are skipped, because connections are
// authenticated before a request is read.
void quiet(const std::string&) {}

// The text of the KwError the call throws ("" when it throws none).
template <class F>
std::string thrown(F f)
{
    try {
        f();
    } catch (KwError* e) {
        // Copied into a std::string first, so the text outlives the error, which the catcher has
        // to delete.
        std::string t = e->text().chars();
        delete e;
        return t;
    }
    return "";
}

// The port stays 0 here. A bind then gets a free port from the kernel, while a connect has to fill
// in sin_port first.
struct sockaddr_in inet(const char* address)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

class VipServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp() keeps the test body from running, so no test meets the server pointer
        // while it is still null.
        if (MungeDaemon::shared() == nullptr) GTEST_SKIP() << "no munged available";
        VipPool::Range r;
        std::string why;
        ASSERT_TRUE(VipPool::parseRange("pe=10.8.0.10-10.8.0.13/255.255.0.0", r, why));
        ASSERT_TRUE(pool.addNetwork(r, why));
        VipServer::Settings s;
        s.bindAddress = "127.0.0.1";
        server.reset(new VipServer(pool, s));
        server->log = quiet;
        ASSERT_TRUE(server->start(why)) << why;
    }
    // Declared before the server that works on it: members are destroyed in reverse order, so the
    // server goes first.
    VipPool pool;
    std::unique_ptr<VipServer> server;
};

TEST_F(VipServerTest, ABracketsRequestsAreServedAndChangeTheBook)
{
    QuillonVipClient c(string("pe"), string("127.0.0.1"), server->port());
    c.acquire("test");
    // Starts at a value no answer can give, so a status() that leaves it unset cannot pass for a
    // right count.
    int free = -1;
    SimpleVector<string> inUse(0, 5), got(0, 5);
    string mask;
    EXPECT_EQ(thrown([&] {
                  c.status(&free, &inUse);
                  c.getVipserverNetmask(mask);
                  c.get(3, got, "h.1.0");
              }),
              "");
    EXPECT_EQ(free, 4);
    EXPECT_EQ(inUse.size(), 0);
    EXPECT_STREQ(mask.chars(), "255.255.0.0");
    ASSERT_EQ(got.size(), 3);
    EXPECT_STREQ(got[2].chars(), "10.8.0.12");
    SimpleVector<string> two(0, 5);
    two.insert(got[0]);
    two.insert(got[1]);
    EXPECT_EQ(thrown([&] {
                  c.release(two, "h.1.0");
                  c.use(two, "h.1.0");
                  c.release(two, "h.1.0");
                  c.status(&free, &inUse);
              }),
              "");
    c.giveBack("test");
    EXPECT_EQ(free, 3);
    ASSERT_EQ(inUse.size(), 1);
    EXPECT_STREQ(inUse[0].chars(), "10.8.0.12");
    EXPECT_EQ(pool.ownerOf("pe", "10.8.0.12"), "h.1.0");
    EXPECT_EQ(pool.ownerOf("pe", "10.8.0.10"), "");
}

TEST_F(VipServerTest, FailuresAreThrownAsErrorsAndNothingOutsideTheAnswerIsTaken)
{
    QuillonVipClient c(string("pe"), string("127.0.0.1"), server->port());
    QuillonVipClient elsewhere(string("other"), string("127.0.0.1"), server->port());
    // Stands for a server that is not there, so nothing may listen on port 1 of the test machine.
    QuillonVipClient closed(string("pe"), string("127.0.0.1"), 1);
    QuillonVipClient unset(string("pe"), string(""), 0);
    SimpleVector<string> got(0, 5), bad(0, 5);
    bad.insert(string("10.8.0.300"));
    struct {
        const char* what;
        std::function<void()> call;
        const char* part;
    } cases[] = {
        {"more than is free", [&] { c.get(5, got, "h.1.0"); }, "only 4 addresses of network pe are free"},
        {"a network not served", [&] { elsewhere.status(nullptr, nullptr); }, "network other is not served here"},
        {"no server there", [&] { closed.status(nullptr, nullptr); }, "cannot connect"},
        {"no server configured", [&] { unset.status(nullptr, nullptr); }, "no server host or port is configured"},
        {"a bad owner, not sent", [&] { c.get(1, got, "h 1"); }, "the owner \"h 1\" is not acceptable"},
        {"not an address, not sent", [&] { c.use(bad, "h.1.0"); }, "\"10.8.0.300\" is not an address"},
        {"too many asked for", [&] { c.get(1025, got, "h.1.0"); }, "cannot ask for 1025 addresses"},
    };
    // Each message must hold the reason of its own case and also the word "failed".
    for (auto& k : cases) {
        std::string t = thrown(k.call);
        EXPECT_NE(t.find(k.part), std::string::npos) << k.what << ": " << t;
        EXPECT_NE(t.find("failed"), std::string::npos) << k.what << ": " << t;
    }
    // All the get() calls above share this list, so one address left behind by a failing call
    // would show here.
    EXPECT_EQ(got.size(), 0);

    // A server that hands out fewer than were asked for: none is taken.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = inet("127.0.0.1");
    ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t len = sizeof a;
    // Port 0 was bound, so the chosen port is read back. It comes in network order, hence the
    // ntohs() where the client is made.
    getsockname(lfd, reinterpret_cast<struct sockaddr*>(&a), &len);
    // Takes the credential before the request, the order in which the client sends them, and then
    // gives a well-formed answer with one address where two were asked for. The client has to
    // count what it gets, as an "OK" alone does not prove the request was met.
    std::thread short_server([lfd] {
        int fd = accept(lfd, nullptr, nullptr);
        Identity who;
        string reason;
        std::string request, why;
        if (kw_auth_receive_credential(fd, who, reason) && VipProtocol::readFrame(fd, request, why))
            VipProtocol::writeFrame(fd, "OK 10.8.0.10", why);
        close(fd);
    });
    QuillonVipClient stingy(string("pe"), string("127.0.0.1"), ntohs(a.sin_port));
    std::string t = thrown([&] { stingy.get(2, got, "h.1.0"); });
    // Joined before the listener is closed, because the thread accepts on it.
    short_server.join();
    close(lfd);
    EXPECT_NE(t.find("did not hand out the 2 addresses asked for"), std::string::npos) << t;
    EXPECT_EQ(got.size(), 0);
}

TEST_F(VipServerTest, OnlyDaemonsOnAJobQueueDaemonsMachineAreServed)
{
    VipServer::Settings s;
    s.clients = {"192.0.2.7"};
    s.privileged = {4242};
    // Never started: admits() is asked directly, so callers from other addresses can be tried
    // without connections from them.
    VipServer rules(pool, s);
    struct {
        uid_t uid;
        const char* from;
        bool served;
    } cases[] = {
        {0, "127.0.0.1", true},     {4242, "127.0.0.1", true},  {4243, "127.0.0.1", false},
        {0, "192.0.2.7", true},     {0, "192.0.2.8", false},    {4243, "192.0.2.7", false},
    };
    for (auto& c : cases) {
        Identity who;
        who.set(Identity::MUNGE, c.uid, c.uid, "someone", "host");
        struct sockaddr_in a = inet(c.from);
        std::string why;
        EXPECT_EQ(rules.admits(who, reinterpret_cast<struct sockaddr*>(&a), why), c.served) << c.uid << "@" << c.from;
    }
    // An identity that was never set is refused even from loopback, where root would pass.
    Identity nobody;
    struct sockaddr_in a = inet("127.0.0.1");
    std::string why;
    EXPECT_FALSE(rules.admits(nobody, reinterpret_cast<struct sockaddr*>(&a), why));
}

TEST_F(VipServerTest, APeerThatStallsOrSendsNoCredentialHoldsNobodyUp)
{
    struct sockaddr_in a = inet("127.0.0.1");
    a.sin_port = htons(static_cast<uint16_t>(server->port()));
    // Connects, sends nothing and stays open to the end of the test, so the client below is served
    // while this peer is still waiting.
    int stalled = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(stalled, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    // A frame where the credential belongs: refused and closed.
    int forged = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(forged, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    std::string why, answer;
    ASSERT_TRUE(VipProtocol::writeFrame(forged, "GET pe 4 h.9.0", why));
    // Bounds the read below. If the server kept the connection open, the read would end with a
    // timeout error, which is neither 0 nor ECONNRESET and fails the check.
    struct timeval tv = {5, 0};
    setsockopt(forged, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    ssize_t n, total = 0;
    while ((n = read(forged, buf, sizeof buf)) > 0) total += n;
    // Closed (reset, as what it sent is left unread), not timed out.
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << strerror(errno);
    EXPECT_LE(total, 4) << "nothing but the refusal's status is sent";
    // The forged frame asked for all four addresses, so even the first must still be without an
    // owner.
    EXPECT_EQ(pool.ownerOf("pe", "10.8.0.10"), "");

    QuillonVipClient client(string("pe"), string("127.0.0.1"), server->port());
    SimpleVector<string> got(0, 5);
    EXPECT_EQ(thrown([&] { client.get(1, got, "h.1.0"); }), "");
    EXPECT_EQ(got.size(), 1);
    close(forged);
    close(stalled);
}

}  // namespace
