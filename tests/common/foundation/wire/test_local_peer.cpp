// A TCP peer on this host is known by the owner of its socket before it
// sends anything, over IPv4, IPv6 and IPv4 to a dual-stack listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/wire/connection_socket.h"

namespace {

// A listener on addr (IPv4 or IPv6 text), any port; -1 when the family is
// not there.
int listen_on(const char* addr, int family, int& port)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_storage ss;
    std::memset(&ss, 0, sizeof(ss));
    socklen_t len;
    if (family == AF_INET) {
        struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, addr, &sin->sin_addr);
        len = sizeof(*sin);
    } else {
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        struct sockaddr_in6* sin6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, addr, &sin6->sin6_addr);
        len = sizeof(*sin6);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port);
    return fd;
}

// Connects to addr:port as uid from a child that holds the connection until
// the pipe closes; the accepted descriptor, or -1.
int accept_from_child(int lfd, const char* addr, int family, int port, uid_t uid, pid_t& child, int& hold)
{
    int p[2];
    if (pipe(p) != 0) return -1;
    child = fork();
    if (child == 0) {
        close(p[1]);
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
        int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_storage ss;
        std::memset(&ss, 0, sizeof(ss));
        socklen_t len;
        if (family == AF_INET) {
            struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, addr, &sin->sin_addr);
            len = sizeof(*sin);
        } else {
            struct sockaddr_in6* sin6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, addr, &sin6->sin6_addr);
            len = sizeof(*sin6);
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) _exit(101);
        char b;
        (void)!read(p[0], &b, 1);   // until the parent closes the pipe
        _exit(0);
    }
    close(p[0]);
    hold = p[1];
    return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

TEST(LocalPeer, TheOwnerOfALoopbackPeersSocketIsKnownBeforeItSpeaks)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    struct Case {
        const char* listenAddr;
        int listenFamily;
        const char* connectAddr;
        int connectFamily;
    };
    const Case cases[] = {{"127.0.0.1", AF_INET, "127.0.0.1", AF_INET},
                          {"::1", AF_INET6, "::1", AF_INET6},
                          // An IPv4 peer of a dual-stack listener: the
                          // listener sees the mapped form.
                          {"::", AF_INET6, "127.0.0.1", AF_INET}};
    for (const Case& c : cases) {
        int port = 0;
        int lfd = listen_on(c.listenAddr, c.listenFamily, port);
        if (lfd < 0) continue;   // no such family here
        for (uid_t uid : {static_cast<uid_t>(1), static_cast<uid_t>(65534)}) {
            pid_t child = -1;
            int hold = -1;
            int fd = accept_from_child(lfd, c.connectAddr, c.connectFamily, port, uid, child, hold);
            ASSERT_GE(fd, 0) << c.connectAddr;
            uid_t found = 12345;
            EXPECT_EQ(kw_tcp_local_peer_uid(fd, &found), 1) << c.connectAddr << " uid " << uid;
            EXPECT_EQ(found, uid) << c.connectAddr;
            struct sockaddr_storage peer;
            socklen_t len = sizeof(peer);
            ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
            EXPECT_EQ(kw_address_is_local(reinterpret_cast<sockaddr*>(&peer)), 1) << c.connectAddr;
            close(hold);
            waitpid(child, nullptr, 0);
            close(fd);
        }
        close(lfd);
    }
}

// A peer that closed its socket before the connection was accepted names
// no owner: the kernel shows such a socket (in time-wait) as root's, and
// counting it as root would hand a local user root's standing.
TEST(LocalPeer, APeerThatHasClosedItsSocketIsNotKnown)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    int port = 0;
    int lfd = listen_on("127.0.0.1", AF_INET, port);
    ASSERT_GE(lfd, 0);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin;
        std::memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
        _exit(connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0 && close(fd) == 0 ? 0 : 101);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The connection waits in the listener's queue, its peer gone.
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    uid_t found = 12345;
    EXPECT_EQ(kw_tcp_local_peer_uid(fd, &found), 0) << "named uid " << found;
    EXPECT_EQ(found, 12345u);
    close(fd);
    close(lfd);
}

}  // namespace
