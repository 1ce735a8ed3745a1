// The machine a connection is charged to: a loopback peer is this host,
// known by the host's own name rather than by the reverse lookup of the
// loopback address (localhost), so that the names the configuration lists
// match the peers that speak from this host.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "kwapi/net/net_process.h"
#include "records/machine/machine.h"

namespace {

struct Addr {
    sockaddr_storage ss;
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

Addr parse(const char* text)
{
    Addr a;
    memset(&a.ss, 0, sizeof a.ss);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
        v6->sin6_family = AF_INET6;
    }
    return a;
}

TEST(PeerMachine, LoopbackAddressesAreThisHost)
{
    struct { const char* addr; int loopback; } cases[] = {
        {"127.0.0.1", 1}, {"::1", 1}, {"::ffff:127.0.0.1", 1},
        {"127.0.0.2", 0}, {"::ffff:127.0.0.2", 0},   // may stand for other machines
        {"128.0.0.1", 0}, {"10.0.0.127", 0}, {"192.0.2.2", 0}, {"::2", 0}, {"::ffff:192.0.2.2", 0},
    };
    for (auto& c : cases) EXPECT_EQ(NetProcess::isLoopback(parse(c.addr).sa()), c.loopback) << c.addr;
    EXPECT_EQ(NetProcess::isLoopback(nullptr), 0);
}

TEST(PeerMachine, AConfiguredNameMatchesAPeerThatSpeaksFromOneOfItsAddresses)
{
    // The peer was registered under the name its address looks up to; the
    // configuration names the same host otherwise.
    Machine* peer = Machine::get_machine("peer-known-as-localhost.test");
    ASSERT_NE(peer, nullptr);
    peer->add_address("127.0.0.1");
    struct { const char* named; int same; } cases[] = {
        {"peer-known-as-localhost.test", 1}, {"PEER-KNOWN-AS-LOCALHOST.TEST", 1},
        {"localhost", 1},                     // resolves to the peer's address
        {"", 0}, {"no-such-host.invalid", 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(Machine::namesHost(c.named, "peer-known-as-localhost.test"), c.same) << c.named;
    EXPECT_EQ(Machine::namesHost("localhost", "never-registered.test"), 0);
    peer->rel_ref(nullptr);
}

}  // namespace
