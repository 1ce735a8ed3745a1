#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ckpt/startd_ckpt.h"
#include "core/startd.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/net/net_process.h"
#include "protocol/hierarchical_status_update_inbound_transaction.h"
#include "protocol/inbound_startd.h"
#include "protocol/query_job_inbound_transaction.h"
#include "protocol/starter_commands.h"
#include "protocol/startd_job_cmd.h"

namespace {

// The addresses the master's orders may come from: loopback and this
// host's own, never another host's, whatever its credential says.
TEST(InboundStartd, OnlyThisHostsAddressesAreLocal)
{
    const struct {
        const char* address;
        int local;
    } cases[] = {
        {"127.0.0.1", 1},   {"127.8.9.10", 1},   {"::1", 1},      {"::ffff:127.0.0.1", 1},
        {"192.0.2.7", 0},   {"2001:db8::7", 0},  {"::ffff:192.0.2.7", 0},
        {"localhost", 0},   {"", 0},             {"127.0.0.1 ", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.local, is_local_address(c.address)) << "\"" << c.address << "\"";

    // Every address of this host's interfaces.
    struct ifaddrs* all = nullptr;
    ASSERT_EQ(0, getifaddrs(&all));
    for (struct ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
            continue;
        char text[INET6_ADDRSTRLEN] = "";
        const void* a = i->ifa_addr->sa_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<struct sockaddr_in6*>(i->ifa_addr)->sin6_addr);
        ASSERT_NE(nullptr, inet_ntop(i->ifa_addr->sa_family, a, text, sizeof text));
        EXPECT_EQ(1, is_local_address(text)) << text;
    }
    freeifaddrs(all);
}

TEST(InboundStartd, UnixAndLoopbackConnectionsAreLocal)
{
    EXPECT_EQ(0, connection_is_local(-1));
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    EXPECT_EQ(1, connection_is_local(pair[0]));
    close(pair[0]);
    close(pair[1]);

    // A TCP connection over loopback, seen from the accepting side.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, listen(listener, 1));
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<struct sockaddr*>(&sa), &len));
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(client, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa));
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(1, connection_is_local(accepted));
    // An unconnected socket has no peer.
    EXPECT_EQ(0, connection_is_local(listener));
    close(accepted);
    close(client);
    close(listener);
}

// Every code of the daemon's one table (its stream and datagram ports and
// its Unix-domain sockets share it) carries who may send it; none is left
// to the handlers alone. What the step's starter sends is a daemon's of
// this machine only, so that no user reaches the status of a step.
TEST(InboundStartd, EveryCommandHasItsSendersClass)
{
    Startd d;
    register_startd_commands(d);
    CommandTable* t = d.commandTable();
    std::vector<int> codes = t->codes();
    EXPECT_EQ(codes.size(), 39u);
    for (int code : codes) {
        const CommandTableEntry* e = t->lookup(code);
        ASSERT_NE(e, nullptr) << code;
        EXPECT_NE(e->privilege, CommandPrivilege::UNCLASSIFIED) << "code " << code << " (" << e->name.chars()
                                                                << ") has no class";
    }
    for (int code : {63, 88, 117, 129})
        EXPECT_EQ(t->lookup(code)->privilege, CommandPrivilege::DAEMON_ONLY_LOCAL) << code;
    // The job and workload queries are the commands' (kwq -w and the API's
    // job query): any authenticated user may ask; the answer's job leaves
    // out credentials and environments.
    for (int code : {31, 97})
        EXPECT_EQ(t->lookup(code)->privilege, CommandPrivilege::QUERY) << code;
    Startd::theStartd = nullptr;
}

// Once the daemon shuts down, the orders are refused before they run; the
// reports of the ending steps and the queries are still heard.
TEST(InboundStartd, WhileTheDaemonShutsDownOnlyTheEndingStepsReportsAndTheQueriesAreHeard)
{
    Startd d;
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    KwStream s(new FileDesc(pair[0]), XDR_DECODE);
    struct Case {
        const char* what;
        InboundTransAction* t;
        int refused;   // while shutting down
    } cases[] = {
        {"KillJob", new KillJobCommand(s, nullptr), 1},
        {"DrainStartd", new DrainInboundTransaction(s, nullptr), 1},
        {"JobStatus", new StatusUpdateInboundTransaction(s, nullptr), 0},
        {"UserTasksTerminatedTx", new UserTasksTerminatedInboundTransaction(s, nullptr), 0},
        {"CkptUpdate", new StartdCkptUpdateInboundTransaction(s, nullptr), 0},
        {"queryJobs", new QueryJobInboundTransaction(s, nullptr), 0},
        {"HierarchicalStatusCmd", new HierarchicalStatusUpdateInboundTransaction(s, nullptr), 0},
    };
    for (const Case& c : cases) {
        d.shutting_down = 0;
        EXPECT_EQ(c.t->commandFilter(), 0) << c.what;
        d.shutting_down = 1;
        EXPECT_EQ(c.t->commandFilter() != 0, c.refused != 0) << c.what;
        delete c.t;
    }
    d.shutting_down = 0;
    close(pair[1]);
    Startd::theStartd = nullptr;
}

}  // namespace
