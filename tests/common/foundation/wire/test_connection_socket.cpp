// The connection socket and the thread control: bytes that are there and a
// write the socket takes at once move under the control; a read or a
// write that has to wait for the peer gives it up, so that another holder
// runs meanwhile, and takes it back before it returns.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/concurrency/thread.h"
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
