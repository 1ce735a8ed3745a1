// The host's addresses are read once and kept: read again when the list is
// old, and at once for an address it lacks unless it was read just now.
// The clock and the interfaces are the test's own, so nothing here waits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/wire/connection_socket.h"
#include "foundation/wire/local_addresses.h"

namespace {

std::mutex interfacesMtx;
std::vector<LocalAddresses::Address> interfaces;
bool interfacesReadable = true;
std::atomic<long long> clockMs{0};

int fake_source(std::vector<LocalAddresses::Address>& out)
{
    std::lock_guard<std::mutex> g(interfacesMtx);
    if (!interfacesReadable) return 0;
    out = interfaces;
    return 1;
}

long long fake_clock()
{
    return clockMs.load();
}

LocalAddresses::Address v4(const char* text)
{
    LocalAddresses::Address a{};
    a[10] = a[11] = 0xff;
    inet_pton(AF_INET, text, &a[12]);
    return a;
}

LocalAddresses::Address v6(const char* text)
{
    LocalAddresses::Address a{};
    inet_pton(AF_INET6, text, a.data());
    return a;
}

class LocalAddressesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> g(interfacesMtx);
        interfaces = {v4("10.1.2.3"), v6("fd00::7")};
        interfacesReadable = true;
        clockMs = 5000;
    }
    void setInterfaces(std::vector<LocalAddresses::Address> now)
    {
        std::lock_guard<std::mutex> g(interfacesMtx);
        interfaces = std::move(now);
    }
    LocalAddresses cache{fake_source, fake_clock};
};

TEST_F(LocalAddressesTest, AKnownAddressIsAnsweredFromTheListUntilItIsOld)
{
    EXPECT_EQ(cache.contains(v4("10.1.2.3")), 1);
    EXPECT_EQ(cache.contains(v6("fd00::7")), 1);
    EXPECT_EQ(cache.reads(), 1);
    clockMs += LocalAddresses::KEEP_MS - 1;
    for (int i = 0; i < 100; i++) EXPECT_EQ(cache.contains(v4("10.1.2.3")), 1);
    EXPECT_EQ(cache.reads(), 1);
    clockMs += 1;
    EXPECT_EQ(cache.contains(v4("10.1.2.3")), 1);
    EXPECT_EQ(cache.reads(), 2);
}

// An address taken away stops counting once the list is old; the list
// read then does not serve the other hosts' stream of connections again
// and again.
TEST_F(LocalAddressesTest, ARemovedAddressStopsCountingWhenTheListIsReadAgain)
{
    EXPECT_EQ(cache.contains(v4("10.1.2.3")), 1);
    setInterfaces({v6("fd00::7")});
    clockMs += LocalAddresses::KEEP_MS / 2;
    EXPECT_EQ(cache.contains(v4("10.1.2.3")), 1);   // still within its time
    clockMs += LocalAddresses::KEEP_MS;
    EXPECT_EQ(cache.contains(v4("10.1.2.3")), 0);
    EXPECT_EQ(cache.contains(v6("fd00::7")), 1);
}

TEST_F(LocalAddressesTest, AnAddressNotKnownHasTheListReadAtMostOnceAWhile)
{
    EXPECT_EQ(cache.contains(v4("192.0.2.9")), 0);   // the first reading answers it
    EXPECT_EQ(cache.reads(), 1);
    for (int i = 0; i < 100; i++) EXPECT_EQ(cache.contains(v4("192.0.2.9")), 0);
    EXPECT_EQ(cache.reads(), 1);
    clockMs += LocalAddresses::REREAD_MS;
    EXPECT_EQ(cache.contains(v4("192.0.2.9")), 0);
    EXPECT_EQ(cache.reads(), 2);
    EXPECT_EQ(cache.contains(v4("192.0.2.9")), 0);
    EXPECT_EQ(cache.reads(), 2);
}

TEST_F(LocalAddressesTest, AnAddedAddressCountsWithoutWaitingForTheListToGetOld)
{
    EXPECT_EQ(cache.contains(v4("10.1.2.3")), 1);
    setInterfaces({v4("10.1.2.3"), v6("fd00::7"), v4("10.9.9.9")});
    clockMs += LocalAddresses::REREAD_MS;
    EXPECT_EQ(cache.contains(v4("10.9.9.9")), 1);
    EXPECT_EQ(cache.reads(), 2);
    EXPECT_EQ(cache.contains(v4("10.1.2.3")), 1);
    EXPECT_EQ(cache.reads(), 2);
}

// The same bytes in the other family are another address: an IPv6
// address whose last four bytes are a local IPv4 one is not local.
TEST_F(LocalAddressesTest, OnlyTheSameAddressOfTheSameFormCounts)
{
    LocalAddresses::Address unmapped{};
    unmapped[12] = 10, unmapped[13] = 1, unmapped[14] = 2, unmapped[15] = 3;
    EXPECT_EQ(cache.contains(unmapped), 0);
    EXPECT_EQ(cache.contains(v4("10.1.2.4")), 0);
    EXPECT_EQ(cache.contains(v6("fd00::8")), 0);
}

// Interfaces that cannot be read make nothing local, and the next question
// reads them again.
TEST_F(LocalAddressesTest, AFailedReadingCountsNothingAndIsRetried)
{
    {
        std::lock_guard<std::mutex> g(interfacesMtx);
        interfacesReadable = false;
    }
    EXPECT_EQ(cache.contains(v4("10.1.2.3")), 0);
    EXPECT_EQ(cache.contains(v4("10.1.2.3")), 0);
    EXPECT_EQ(cache.reads(), 2);
    {
        std::lock_guard<std::mutex> g(interfacesMtx);
        interfacesReadable = true;
    }
    EXPECT_EQ(cache.contains(v4("10.1.2.3")), 1);
    EXPECT_EQ(cache.reads(), 3);
}

// Threads ask while the list is read again under them and the interfaces
// change: every answer is one the interfaces gave at some time.
TEST_F(LocalAddressesTest, ThreadsAskWhileTheListIsReadAgain)
{
    std::atomic<bool> wrong{false};
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; t++)
        askers.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                if (cache.contains(v4("10.1.2.3")) != 1) wrong = true;   // always there
                cache.contains(v4("10.5.5.5"));                          // comes and goes
                if (cache.contains(v4("198.51.100.1")) != 0) wrong = true;
            }
        });
    for (int i = 0; i < 2000; i++) {
        if (i % 2)
            setInterfaces({v4("10.1.2.3"), v4("10.5.5.5")});
        else
            setInterfaces({v4("10.1.2.3")});
        clockMs += LocalAddresses::KEEP_MS;
    }
    for (std::thread& t : askers) t.join();
    EXPECT_FALSE(wrong);
}

// The host's own list: the address of one of its interfaces and the
// loopback addresses are local, an address of the documentation range is
// not.
TEST(LocalAddressesHost, TheHostsInterfacesAreLocal)
{
    struct sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    EXPECT_EQ(kw_address_is_local(reinterpret_cast<sockaddr*>(&sin)), 1);
    inet_pton(AF_INET, "192.0.2.77", &sin.sin_addr);
    EXPECT_EQ(kw_address_is_local(reinterpret_cast<sockaddr*>(&sin)), 0);
    // An interface address other than loopback, where the host has one.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(9);
    inet_pton(AF_INET, "192.0.2.1", &far.sin_addr);
    struct sockaddr_in me{};
    socklen_t len = sizeof(me);
    bool routed = connect(fd, reinterpret_cast<sockaddr*>(&far), sizeof(far)) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0;
    close(fd);
    if (!routed) GTEST_SKIP() << "no route off the host: no interface address to ask for";
    EXPECT_EQ(kw_address_is_local(reinterpret_cast<sockaddr*>(&me)), 1);
}

}  // namespace
