// The identity a connection's opening establishes on its stream: for a
// Unix-domain peer the kernel names the process, so a daemon can tell
// which of its children is talking.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/wire/connection_socket.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/auth/kw_handshake.h"

namespace {

// Gives each test its own listening socket in a fresh directory. TearDown() must unlink the socket
// before rmdir(), which removes only empty directories.
class UnixPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/vorax-hs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/sock";
        string err;
        lfd = kw_unix_listen(path.c_str(), 4, err);
        ASSERT_GE(lfd, 0) << err.chars();
    }
    void TearDown() override
    {
        if (lfd >= 0) ::close(lfd);
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
    // Accepts one connection and runs the accepting side's opening on it.
    int accept(Identity& who)
    {
        int c = ::accept(lfd, nullptr, nullptr);
        if (c < 0) return 0;
        KwStream s(new ConnectionSocket(c), XDR_DECODE);
        string reason;
        int ok = kw_server_handshake(s, KW_CONN_UNIX, reason);
        // Taken while the stream still exists, and also when the handshake was refused; only a
        // failed accept leaves who untouched.
        who = s.identity();
        return ok;
    }
    std::string dir, path;
    int lfd = -1;
};

TEST_F(UnixPeer, PidOfTheConnectingProcessIsSeen)
{
    // Holds the child in place: it blocks reading this pipe until the parent closes the write end.
    // The child first closes its own copy of that end, or its read would never see end of file.
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(hold[1]);
        string err;
        int fd = kw_unix_connect(path.c_str(), 2000, err);
        char c;
        // Stays connected until the parent has looked.
        if (fd >= 0) (void)!::read(hold[0], &c, 1);
        // Leaves without running the parent's exit handlers or the fixture's TearDown() in the
        // child, which would remove the socket under the parent.
        _exit(fd >= 0 ? 0 : 1);
    }
    Identity who;
    ASSERT_TRUE(accept(who));
    EXPECT_EQ(who.source(), Identity::PEERCRED);
    EXPECT_EQ(who.pid(), child);
    EXPECT_NE(who.pid(), getpid());
    EXPECT_EQ(who.uid(), geteuid());
    ::close(hold[1]);
    ::close(hold[0]);
    int st = 0;
    // Both pipe ends must be closed before this wait; otherwise the child would still be reading
    // and neither process would go on.
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(IdentityPid, ProcessIdentityFollowsAFork)
{
    // Asking before the fork matters: a pid remembered from this call would show up in the child
    // as the parent's.
    EXPECT_EQ(Identity::ofProcess().pid(), getpid());
    Identity none;
    EXPECT_EQ(none.pid(), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // An empty buffer is enough, as nothing is encoded and only the stream's identity is
        // looked at.
        datum d;
        d.dptr = nullptr;
        d.dsize = 0;
        KwStream s(&d, XDR_ENCODE);
        // The child reports through its exit status, because a failed expectation recorded in its
        // memory would not reach the parent.
        _exit(s.identity().pid() == getpid() && Identity::ofProcess().pid() == getpid() ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
