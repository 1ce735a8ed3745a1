// Connection authentication: MUNGE credentials against a private munged,
// kernel peer credentials, and the identity a stream reports.
#include <gtest/gtest.h>
#include <munge.h>

#include <arpa/inet.h>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "kwapi/auth/kw_auth.h"
#include "foundation/wire/identity.h"
#include "foundation/containers/kw_string.h"
#include "munge_fixture.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"

namespace {

// Uses the effective uid because the identities under test are compared with geteuid(). The name
// is copied into a std::string since getpwuid() returns storage a later call may overwrite; a uid
// without a passwd entry gives "".
std::string myUserName()
{
    struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

class KwAuth : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one munged and its memory
    // of credentials already seen.
    static void SetUpTestSuite()
    {
        daemon = MungeDaemon::shared();
    }
    void SetUp() override
    {
        ASSERT_NE(daemon, nullptr) << "a private munged is needed for these tests";
        // The socket path outlives a single test, and some tests point it elsewhere, so it is set
        // again before each one.
        kw_auth_set_munge_socket(daemon->socketPath().c_str());
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    }
    void TearDown() override
    {
        for (int& fd : fds)
            if (fd >= 0) close(fd);
        // The administrator list also outlives a test; clearing it here covers a test that stopped
        // at a failed assertion before its own clear.
        kw_clear_administrators();
    }
    // Writes raw handshake bytes as a client would, then reads the answer.
    uint32_t sendRaw(const std::string& bytes, Identity& who, string& reason, int& result)
    {
        // Writing and receiving in one thread works because these short frames fit in the socket
        // buffer, so write() returns before anybody reads.
        EXPECT_EQ(write(fds[0], bytes.data(), bytes.size()), (ssize_t)bytes.size());
        // Closes only the sending direction: the receiver meets end of file after the bytes
        // instead of waiting for more, while its answer can still come back.
        shutdown(fds[0], SHUT_WR);
        result = kw_auth_receive_credential(fds[1], who, reason, 2000);
        // The value returned when fewer than four bytes of answer arrive; a full answer is a
        // status in network byte order.
        uint32_t answer = 0xffffffffu;
        if (read(fds[0], &answer, 4) == 4) return ntohl(answer);
        return 0xffffffffu;
    }
    // Builds a well-formed frame: the tag "VXA1", a four-byte big-endian length, then the
    // credential. A 31-character credential gives the length bytes 00 00 00 1f and 39 bytes in
    // all. The explicit 4 keeps the zero bytes, at which a C string would end.
    static std::string frame(const std::string& cred)
    {
        uint32_t n = htonl((uint32_t)cred.size());
        return std::string("VXA1") + std::string(reinterpret_cast<char*>(&n), 4) + cred;
    }

    static MungeDaemon* daemon;
    int fds[2] = {-1, -1};
};
MungeDaemon* KwAuth::daemon = nullptr;

} // namespace

TEST_F(KwAuth, ValidCredentialGivesTheSendersIdentity)
{
    int clientResult = -1;
    string clientReason;
    // The sender waits for the receiver's answer, so the two sides need separate threads; called
    // in turn, the first would wait until its timeout.
    std::thread client([&] { clientResult = kw_auth_send_credential(fds[0], clientReason, 5000); });
    Identity who;
    string reason;
    int ok = kw_auth_receive_credential(fds[1], who, reason, 5000);
    // The join comes before the first ASSERT: it makes clientResult and clientReason readable
    // here, and a failed ASSERT returns from the test, where destroying a thread not yet joined
    // would end the program.
    client.join();
    ASSERT_EQ(ok, 1) << reason.chars();
    EXPECT_EQ(clientResult, 1) << clientReason.chars();
    EXPECT_EQ(who.source(), Identity::MUNGE);
    EXPECT_EQ(who.uid(), geteuid());
    EXPECT_EQ(who.gid(), getegid());
    EXPECT_EQ(std::string(who.userName()), myUserName());
    EXPECT_STRNE(who.host(), "");
    EXPECT_EQ(std::string(who.getIdentity()), myUserName() + "@" + who.host());

    // the stream reports it; administrators come from the configured list
    KwStream s(new FileDesc(dup(fds[1])), XDR_DECODE);
    s.setIdentity(who);
    EXPECT_EQ(std::string(s.userName()), myUserName());
    EXPECT_FALSE(s.isVorlaneAdministrator());
    // Keeps the name alive while admins holds a pointer into it.
    std::string me = myUserName();
    const char* admins[] = {"someone", me.c_str()};
    kw_set_administrators(admins, 2);
    // The identity was set before the list existed, so the answer must follow the current list at
    // each call and not be settled in setIdentity().
    EXPECT_TRUE(s.isVorlaneAdministrator());
    kw_clear_administrators();
    EXPECT_FALSE(s.isVorlaneAdministrator());
}

TEST_F(KwAuth, BadHandshakesAreRefusedWithAReason)
{
    // The status is what must come back on the wire: MUNGE's own error code when the frame was
    // good but the credential was not, KW_AUTH_PROTOCOL when the frame itself was refused. The
    // binary cases pass the size 8 explicitly; without it "VXA1\0\0\0\0" would shrink to its first
    // four characters.
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t status;
    } cases[] = {
        {"garbage credential", frame("MUNGE:this-is-not-a-credential:"), (uint32_t)EMUNGE_BAD_CRED},
        {"not a handshake", std::string("GET / HTTP/1.0\r\n\r\n"), (uint32_t)KW_AUTH_PROTOCOL},
        {"hostile length", std::string("VXA1\x7f\xff\xff\xff", 8), (uint32_t)KW_AUTH_PROTOCOL},
        {"zero length", std::string("VXA1\0\0\0\0", 8), (uint32_t)KW_AUTH_PROTOCOL},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh pair, since sendRaw() has shut down the sending side of the last
        // one. The new descriptors go back into fds, where TearDown() closes the final pair.
        close(fds[0]);
        close(fds[1]);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Identity who;
        string reason;
        int result = -1;
        uint32_t answer = sendRaw(c.bytes, who, reason, result);
        EXPECT_EQ(result, 0);
        EXPECT_FALSE(who.valid());
        EXPECT_STREQ(who.userName(), "");
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(answer, c.status) << reason.chars();
    }
}

TEST_F(KwAuth, ClientLearnsOfTheRefusal)
{
    // a server that answers every credential with "replayed"
    std::thread server([&] {
        char buf[9000];
        // Waits for the client's bytes before answering; what they hold does not matter here.
        ssize_t n = read(fds[1], buf, sizeof buf);
        (void)n;
        uint32_t answer = htonl((uint32_t)EMUNGE_CRED_REPLAYED);
        EXPECT_EQ(write(fds[1], &answer, 4), 4);
    });
    string reason;
    EXPECT_EQ(kw_auth_send_credential(fds[0], reason, 5000), 0);
    server.join();
    // Only the four-byte status crossed the socket, so the client must have made this text from
    // the number itself.
    EXPECT_NE(std::string(reason.chars()).find("Replayed"), std::string::npos) << reason.chars();
}

TEST_F(KwAuth, ReplayedCredentialIsRefused)
{
    string cred, reason;
    ASSERT_TRUE(kw_auth_make_credential(cred, reason)) << reason.chars();
    Identity who;
    int status = -1;
    // The first check succeeds and makes munged remember the credential, which is what turns the
    // identical second call into a replay.
    ASSERT_TRUE(kw_auth_verify_credential(cred.chars(), who, reason, &status)) << reason.chars();
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(kw_auth_verify_credential(cred.chars(), who, reason, &status));
    EXPECT_EQ(status, (int)EMUNGE_CRED_REPLAYED);
    // The first check had filled this same object, so a refusal must also wipe an identity left
    // from before.
    EXPECT_FALSE(who.valid());
    EXPECT_NE(std::string(reason.chars()).find("Replayed"), std::string::npos) << reason.chars();
}

TEST_F(KwAuth, ExpiredCredentialIsRefused)
{
    string cred, reason;
    ASSERT_TRUE(kw_auth_make_credential(cred, reason, 1)) << reason.chars();
    // MUNGE counts in whole seconds, so a wait barely over one second could still fall within the
    // life; 2.5 seconds passes it wherever in a second the credential was made.
    usleep(2500 * 1000);   // the credential lives one second
    Identity who;
    int status = -1;
    EXPECT_FALSE(kw_auth_verify_credential(cred.chars(), who, reason, &status));
    EXPECT_EQ(status, (int)EMUNGE_CRED_EXPIRED);
    EXPECT_NE(std::string(reason.chars()).find("Expired"), std::string::npos) << reason.chars();
}

TEST_F(KwAuth, CredentialOfAnotherKeyIsRefused)
{
    MungeDaemon other;
    ASSERT_TRUE(other.start()) << other.error();
    // The credential is made by the second daemon and checked by the shared one, so the path must
    // be switched back before the check. The second daemon can stop by then, as only the
    // credential's text is needed.
    kw_auth_set_munge_socket(other.socketPath().c_str());
    string cred, reason;
    ASSERT_TRUE(kw_auth_make_credential(cred, reason)) << reason.chars();
    kw_auth_set_munge_socket(daemon->socketPath().c_str());
    other.stop();
    Identity who;
    int status = -1;
    EXPECT_FALSE(kw_auth_verify_credential(cred.chars(), who, reason, &status));
    EXPECT_EQ(status, (int)EMUNGE_CRED_INVALID) << reason.chars();
}

TEST_F(KwAuth, SilentPeerTimesOut)
{
    Identity who;
    string reason;
    // The other end stays open and silent, so there is no end of file to cut the wait short: the
    // 200 ms limit has to end it.
    EXPECT_EQ(kw_auth_receive_credential(fds[1], who, reason, 200), 0);
    EXPECT_FALSE(reason.empty());
}

TEST_F(KwAuth, UnreachableMungedIsAClearFailure)
{
    kw_auth_set_munge_socket("/nonexistent/munge.socket");
    string cred, reason;
    EXPECT_FALSE(kw_auth_make_credential(cred, reason));
    EXPECT_FALSE(reason.empty());
    // A null path drops the explicit setting, after which the path comes from VORAX_MUNGE_SOCKET.
    // The variable stays set afterwards, but SetUp() gives later tests of this fixture an explicit
    // path again.
    kw_auth_set_munge_socket(nullptr);
    setenv("VORAX_MUNGE_SOCKET", daemon->socketPath().c_str(), 1);
    EXPECT_EQ(std::string(kw_auth_munge_socket().chars()), daemon->socketPath());
}

TEST(KwPeerCred, UnixSocketPeerIsThisProcess)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Identity who;
    string reason;
    // This process made both ends, so the peer the kernel names has its own ids. No munged takes
    // part, hence no KwAuth fixture.
    ASSERT_EQ(kw_auth_peercred(fds[1], who, reason), 1) << reason.chars();
    EXPECT_EQ(who.source(), Identity::PEERCRED);
    EXPECT_EQ(who.uid(), geteuid());
    EXPECT_EQ(who.gid(), getegid());
    EXPECT_EQ(std::string(who.userName()), myUserName());
    close(fds[0]);
    close(fds[1]);
}

TEST(KwPeerCred, NonSocketIsRefused)
{
    // A pipe end is a valid descriptor but has no socket peer, so the refusal comes from its kind
    // and not from a bad number.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Identity who;
    string reason;
    EXPECT_EQ(kw_auth_peercred(p[0], who, reason), 0);
    EXPECT_FALSE(reason.empty());
    close(p[0]);
    close(p[1]);
}
