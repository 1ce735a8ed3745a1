// The connection socket and the thread control: bytes that are there and a
// write the socket takes at once move under the control; a read or a
// write that has to wait for the peer gives it up, so that another holder
// runs meanwhile, and takes it back before it returns. The name of a
// loopback-network address comes from the hosts file alone.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/concurrency/thread.h"
#include "file_text.h"
#include "foundation/wire/connection_socket.h"
#include "wait_for.h"

namespace {

struct Pair {
    int ours = -1, peer = -1;
    Pair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            ours = fds[0];
            peer = fds[1];
        }
    }
    ~Pair()
    {
        if (peer >= 0) close(peer);
    }
};

// Whether another thread can take the control now (within a bounded wait).
bool otherThreadGetsControl()
{
    std::atomic<int> got{0};
    std::thread t([&] {
        Thread::gainControl();
        got = 1;
        Thread::loseControl();
    });
    bool ok = wait_for([&] { return got.load() == 1; }, 2000);
    if (!ok) {
        // Let the thread finish once the control is free again.
        t.detach();
        return false;
    }
    t.join();
    return true;
}

}  // namespace

TEST(ConnectionSocketControl, ReadyBytesAreReadHoldingTheControlAndAWaitGivesItUp)
{
    Pair p;
    ASSERT_GE(p.ours, 0);
    ConnectionSocket s(p.ours);
    ASSERT_EQ(write(p.peer, "abc", 3), 3);
    ASSERT_EQ(Thread::gainControl(), 1);
    char buf[8] = {};
    EXPECT_EQ(s.read(buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_TRUE(Thread::hasControl());

    // Nothing there: the read waits without the control, and returns
    // holding it again.
    std::atomic<int> done{0};
    std::atomic<int> held{0};
    std::thread reader([&] {
        Thread::gainControl();
        char b[8] = {};
        int n = s.read(b, sizeof b);
        held = Thread::hasControl();
        Thread::loseControl();
        done = n;
    });
    Thread::loseControl();
    settle();
    EXPECT_TRUE(otherThreadGetsControl());
    EXPECT_EQ(done.load(), 0);
    ASSERT_EQ(write(p.peer, "xy", 2), 2);
    reader.join();
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(held.load(), 1);
}

TEST(ConnectionSocketControl, AWriteTheBufferCannotTakeGivesTheControlUpAndArrivesWhole)
{
    Pair p;
    ASSERT_GE(p.ours, 0);
    int small = 4096;
    setsockopt(p.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ConnectionSocket s(p.ours);
    std::vector<char> data(1 << 20);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 251);

    // A short write goes at once, under the control.
    ASSERT_EQ(Thread::gainControl(), 1);
    EXPECT_EQ(s.write("hi", 2), 2);
    EXPECT_TRUE(Thread::hasControl());
    Thread::loseControl();
    char hi[2];
    ASSERT_EQ(read(p.peer, hi, 2), 2);

    std::atomic<int> result{-2};
    std::atomic<int> held{0};
    std::thread writer([&] {
        Thread::gainControl();
        int n = s.write(data.data(), static_cast<unsigned int>(data.size()));
        held = Thread::hasControl();
        Thread::loseControl();
        result = n;
    });
    settle();
    // The writer waits for the peer to read: the control is free.
    EXPECT_TRUE(otherThreadGetsControl());
    EXPECT_EQ(result.load(), -2);
    std::string got;
    char buf[65536];
    while (got.size() < data.size()) {
        ssize_t n = read(p.peer, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_EQ(result.load(), static_cast<int>(data.size()));
    EXPECT_EQ(held.load(), 1);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_EQ(std::memcmp(got.data(), data.data(), data.size()), 0);
}

TEST(ConnectionSocketControl, AWriteToAClosedPeerFailsWithoutWaiting)
{
    Pair p;
    ASSERT_GE(p.ours, 0);
    ConnectionSocket s(p.ours);
    close(p.peer);
    p.peer = -1;
    ASSERT_EQ(Thread::gainControl(), 1);
    EXPECT_EQ(s.write("gone", 4), -1);
    EXPECT_TRUE(Thread::hasControl());
    Thread::loseControl();
}

// The name of an address, asked in a child that sees its own hosts file and
// a name server of the test's (a UDP socket that only counts queries):
// loopback-network addresses are named from the hosts file alone, and no
// query about one reaches the name server; another address is asked of it.
TEST(ConnectionSocketNames, LoopbackAddressesAreNamedFromTheHostsFileAlone)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    int ns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ns, 0);
    struct sockaddr_in at;
    std::memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    if (bind(ns, reinterpret_cast<struct sockaddr*>(&at), sizeof at) != 0) {
        close(ns);
        GTEST_SKIP() << "port 53 of 127.0.0.1 is taken";
    }
    char tmpl[] = "/tmp/vorax-names-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_TRUE(write_whole(dir + "/hosts", "# the test's\n127.0.0.1\tlocalhost\n127.0.0.62 peer62 alias62 # note\n"
                                            "::1 localhost6\n", 0644));
    ASSERT_TRUE(write_whole(dir + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", 0644));
    // Each address's answer in the child: "<name>" or "-".
    auto ask = [&](const char* address) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
                mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
                _exit(2);
            struct sockaddr_in sin;
            std::memset(&sin, 0, sizeof sin);
            sin.sin_family = AF_INET;
            inet_pton(AF_INET, address, &sin.sin_addr);
            string host;
            std::string out = kw_host_of_address(reinterpret_cast<struct sockaddr*>(&sin), host) ? host.chars() : "-";
            (void)!write(p[1], out.data(), out.size());
            _exit(0);
        }
        close(p[1]);
        std::string out;
        char buf[256];
        ssize_t r;
        while ((r = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
        close(p[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << address;
        return out;
    };
    auto queries = [&] {
        int n = 0;
        char buf[512];
        while (recv(ns, buf, sizeof buf, MSG_DONTWAIT) > 0) n++;
        return n;
    };
    EXPECT_EQ(ask("127.0.0.62"), "peer62");
    EXPECT_EQ(ask("127.0.0.1"), "localhost");
    EXPECT_EQ(ask("127.0.0.63"), "-");
    EXPECT_EQ(ask("127.255.0.1"), "-");
    EXPECT_EQ(queries(), 0) << "a loopback address was asked of the name server";
    // The name server the child sees is the test's: another address is
    // asked of it (and, unanswered, has no name).
    EXPECT_EQ(ask("192.0.2.77"), "-");
    EXPECT_GE(queries(), 1);
    close(ns);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}
