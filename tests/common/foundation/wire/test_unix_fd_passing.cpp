// Passing an open connection to another process: the receiver uses it, a
// program it starts does not get it, and a malformed hand-off leaves no
// descriptor behind.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/wire/connection_socket.h"
#include "foundation/wire/unix_fd_passing.h"

namespace {

// The helper program must sit in the same directory as the test binary: the path of the running
// binary is cut at its last slash and the helper's name put there, so /b/t/unit gives
// /b/t/helper_fd_passing. If the link cannot be read the result is /helper_fd_passing.
std::string helperPath()
{
    char buf[4096];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string self = n > 0 ? std::string(buf, n) : std::string();
    return self.substr(0, self.rfind('/')) + "/helper_fd_passing";
}

// The directory opened for counting has a descriptor of its own that is counted too, so the number
// is one too high each time. Compare two counts and never rely on one alone; -1 means the
// directory could not be opened.
int openDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// Reads one byte at a time so that nothing after the newline is taken from the connection. The
// newline is kept in the result; at end of stream or on an error the part read so far is returned,
// which may be empty.
std::string readLine(int fd)
{
    std::string s;
    char c;
    while (::read(fd, &c, 1) == 1) {
        s += c;
        if (c == '\n') break;
    }
    return s;
}

// Sends data with the given descriptors attached, as a careless or hostile
// sender might.
void sendRaw(int sock, const std::string& data, const std::vector<int>& fds)
{
    struct iovec iov;
    iov.iov_base = const_cast<char*>(data.data());
    iov.iov_len = data.size();
    // There is room for at least one descriptor even when fds is empty, but msg_control then stays
    // null and the message carries no control data at all.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())), 0);
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
        msg.msg_control = control.data();
        // The buffer length includes the padding after the data, while cmsg_len below must not.
        // With one 4-byte descriptor on 64-bit Linux that is 24 against 20.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(::sendmsg(sock, &msg, 0), static_cast<ssize_t>(data.size()));
}

TEST(UnixFdPassing, PassedConnectionIsUsedByTheChildAndNotInheritedByWhatItStarts)
{
    char tmpl[] = "/tmp/vorax-fdpass-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string path = dir + "/.1_pos_sun";
    string err;
    int lfd = kw_unix_listen(path.c_str(), 4, err);
    ASSERT_GE(lfd, 0) << err.chars();
    // The client's connection: the test keeps the client's end.
    int conn[2];
    // Close-on-exec keeps both ends out of the helper started below, so it can get conn[1] through
    // the hand-off and in no other way.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, conn), 0);

    std::string exe = helperPath();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(exe.c_str(), exe.c_str(), "receive", path.c_str(), static_cast<char*>(nullptr));
        // Reached when the exec fails. _exit leaves without running the test program's exit
        // handlers a second time in the child.
        _exit(127);
    }
    int a = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(a, 0);
    // The kernel gives the message its own reference to the connection, so this process may close
    // conn[1] straight after sending.
    EXPECT_EQ(UnixFdPassing::sendDescriptor(a, 76, conn[1], err), 1) << err.chars();
    ::close(a);
    ::close(conn[1]);   // from here on only the child holds that end

    // This line comes over the passed connection itself and repeats the 76, so it shows that both
    // the number and the descriptor arrived.
    EXPECT_EQ(readLine(conn[0]), "child 76\n");
    ASSERT_EQ(::write(conn[0], "go\n", 3), 3);
    EXPECT_EQ(readLine(conn[0]), "grandchild closed\n");
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // The child's end is gone with the child: the connection is closed.
    char c;
    // End of stream comes once every copy of the other end is closed. This process closed its own
    // and the child has been waited for, so a copy still held by a program the child started would
    // leave this read blocked.
    EXPECT_EQ(::read(conn[0], &c, 1), 0);
    ::close(conn[0]);
    ::close(lfd);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

TEST(UnixFdPassing, MalformedHandOffsAreRefusedWithoutLeakingDescriptors)
{
    enum What { NOTHING, A_SOCKET, TWO_SOCKETS, A_PIPE };
    struct Case {
        const char* name;
        std::string data;
        What attach;
        bool accepted;
        const char* reason;
    } cases[] = {
        {"valid", std::string(2, '\0'), A_SOCKET, true, ""},
        {"no descriptor", std::string(2, '\0'), NOTHING, false, "no descriptor arrived"},
        {"data not zero", std::string("\1\0", 2), A_SOCKET, false, "the data bytes are invalid"},
        {"one data byte", std::string(1, '\0'), A_SOCKET, false, "the data bytes are invalid"},
        {"two descriptors", std::string(2, '\0'), TWO_SOCKETS, false, "more than one descriptor arrived"},
        {"not a socket", std::string(2, '\0'), A_PIPE, false, "the descriptor is not a socket"},
    };
    // Each case has fresh sockets, so bytes a refused hand-off left unread cannot reach the next
    // one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int link[2], extra[2], pipeFds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, link), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, extra), 0);
        ASSERT_EQ(pipe(pipeFds), 0);
        std::vector<int> fds;
        if (c.attach == A_SOCKET) fds = {extra[0]};
        if (c.attach == TWO_SOCKETS) fds = {extra[0], extra[1]};
        if (c.attach == A_PIPE) fds = {pipeFds[0]};
        sendRaw(link[0], c.data, fds);
        // Counted after the send, with the six descriptors above already open: whatever the
        // receiver adds is the whole difference, one when accepted and none when refused.
        int before = openDescriptors();
        string err;
        int got = UnixFdPassing::receiveDescriptor(link[1], 2000, err);
        if (c.accepted) {
            ASSERT_GE(got, 0) << err.chars();
            EXPECT_EQ(openDescriptors(), before + 1);
            // extra[0] was made without close-on-exec and the flag belongs to the descriptor, not
            // the socket, so it must have been set on the receiving side.
            EXPECT_TRUE(::fcntl(got, F_GETFD) & FD_CLOEXEC);
            // It is the same connection: what goes in at one end comes out.
            ASSERT_EQ(::write(got, "x", 1), 1);
            char b = 0;
            EXPECT_EQ(::read(extra[1], &b, 1), 1);
            EXPECT_EQ(b, 'x');
            ::close(got);
        } else {
            // Data bytes other than the two zeros are told apart.
            EXPECT_EQ(got, std::string(c.reason) == "the data bytes are invalid" ? -2 : -1);
            EXPECT_STREQ(err.chars(), c.reason);
            EXPECT_EQ(openDescriptors(), before);
        }
        // Sending did not use up the attached descriptors, so all six are still this test's to
        // close.
        for (int fd : {link[0], link[1], extra[0], extra[1], pipeFds[0], pipeFds[1]}) ::close(fd);
    }
}

TEST(UnixFdPassing, CommandAndDescriptorWaitsAreBounded)
{
    int link[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, link), 0);
    string err;
    int code = 0;
    // Nothing has been written and the sender is still open, so the time limit alone can end this
    // wait and the next. A failed readCommand gives 0, a failed receiveDescriptor -1.
    EXPECT_EQ(UnixFdPassing::readCommand(link[1], &code, 100, err), 0);
    EXPECT_STREQ(err.chars(), "timed out waiting for the command");
    EXPECT_EQ(UnixFdPassing::receiveDescriptor(link[1], 100, err), -1);
    EXPECT_STREQ(err.chars(), "timed out waiting for the descriptor");
    // Two of the four bytes, then the sender goes away.
    ASSERT_EQ(::write(link[0], "\1\2", 2), 2);
    ::close(link[0]);
    // The closed sender ends the wait early, and the message tells a cut-off command from a silent
    // one. The two bytes are used up here, so the call after it meets the end of the stream.
    EXPECT_EQ(UnixFdPassing::readCommand(link[1], &code, 1000, err), 0);
    EXPECT_STREQ(err.chars(), "only 2 of 4 command bytes read");
    EXPECT_EQ(UnixFdPassing::receiveDescriptor(link[1], 1000, err), -1);
    EXPECT_STREQ(err.chars(), "the connection closed");
    ::close(link[1]);
}

}  // namespace
