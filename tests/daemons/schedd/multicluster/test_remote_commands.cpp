// Commands of another cluster at this job queue daemon: RemoteCmd (135)
// from a command of this cluster, ScheddRemoteCmd (142) from a daemon of
// another cluster with its dispatch by kind and query code and its user
// mappers, and the route text of the relays' messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/kv_daemon.h"
#include "file_text.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "kwapi/trans/command_driver.h"
#include "log_capture.h"
#include "multicluster/query_cmd_outbound_transactions.h"
#include "multicluster/query_debug_header.h"
#include "multicluster/remote_cmd_inbound_transaction.h"
#include "multicluster/schedd_remote_cmd_inbound_transaction.h"
#include "records/command/cmd_parms.h"
#include "records/command/query_parms.h"
#include "records/machine/machine.h"
#include "spooled_daemon_fixture.h"

namespace {

// The record served by handler T on an in-memory stream, as a peer of
// cluster peerCluster (empty: none) on machine from, authenticated as
// who; the first int it answered (-100: none).
template <class T>
int serve(const char* from, const char* peerCluster, const Identity* who, CmdParms* p)
{
    datum in{nullptr, 0};
    {
        KwStream enc(&in, XDR_ENCODE);
        Element* e = p;
        EXPECT_TRUE(enc.route(static_cast<Element* const&>(e)));
        EXPECT_TRUE(enc.endofrecord(TRUE));
    }
    const int sent = in.dsize;
    Machine* m = Machine::get_machine(from);
    {
        KwStream dec(&in, XDR_DECODE);
        if (peerCluster && *peerCluster) dec.setPeerCluster(peerCluster);
        if (who) dec.setIdentity(*who);
        CommandDriver<T>::run(dec, m, nullptr);
    }
    if (m) m->rel_ref("test");
    int v = -100;
    if (in.dsize > sent) {
        datum d{in.dptr + sent, in.dsize - sent};
        KwStream s(&d, XDR_DECODE);
        if (!xdr_int(s.xdr(), &v)) v = -100;
        d.dptr = nullptr;
    }
    free(in.dptr);
    return v;
}

std::string text(LogCapture& log)
{
    std::string all;
    for (const std::string& l : log.lines()) all += l + "\n";
    return all;
}

// A request of cluster east for west, as east1 forwards it.
template <class P>
P* from_east(const char* user, int origCmd = -1)
{
    P* p = new P();
    p->get_ref("test");
    p->userName = user;
    p->userId = 4301;
    RemoteCmdParms* r = RemoteCmdParms::make();
    r->origCluster = "east";
    r->remoteCluster = "west";
    r->origHostName = "east2";
    r->origSchedd = "east1";
    r->socketPort = 4242;
    r->origCmd = origCmd;
    p->remote(r);
    return p;
}

class RemoteCommands : public schedd_test::SpooledDaemonTest<schedd_test::PlainDaemon> {
protected:
    RemoteCommands() : SpooledDaemonTest("vorax-remote-cmd") {}
    void SetUp() override
    {
        SpooledDaemonTest::SetUp();
        self = d->hostName();
        ConfigStore& c = ConfigStore::instance();
        c.set_host_name(self.c_str());
        admin = dir + "/admin";
        ASSERT_TRUE(write_whole(admin,
                                "west: type = cluster\n    local = true\n    inbound_hosts = " + self + "(east)\n"
                                "    outbound_hosts = " + self + "\n"
                                "east: type = cluster\n    inbound_hosts = east1\n    outbound_hosts = east1\n"
                                "north: type = cluster\n    inbound_hosts = north1\n",
                                0644));
        // The mapper maps alice to nobody and every other user to
        // "<user>x"; for bad it prints nothing.
        chmod(dir.c_str(), 0755);
        mapper = dir + "/mapper.sh";
        ASSERT_TRUE(write_whole(mapper,
                                "#!/bin/sh\n[ \"$1\" = bad ] && exit 0\n[ \"$1\" = alice ] && { echo nobody; exit 0; }\n"
                                "echo \"$1\"x\n",
                                0755));
        configure("");
    }
    void configure(const std::string& extra)
    {
        ASSERT_TRUE(write_whole(dir + "/Vorax_config", "VORAX_USER = nobody\nADMIN_FILE = " + admin + "\n" + extra, 0644));
        ASSERT_EQ(ConfigStore::instance().load((dir + "/Vorax_config").c_str()), 1);
    }
    std::string self, admin, mapper;
};

// The route text: five parts, and a sixth with the daemon named.
TEST(QueryDebugHeader, FiveAndSixParts)
{
    RemoteCmdParms* p = RemoteCmdParms::make();
    p->get_ref("test");
    EXPECT_EQ(std::string(makeQueryDebugHeader(p).chars()), "[]->[:]->[:]");
    p->origHostName = "east2";
    p->origCluster = "east";
    p->origSchedd = "east1";
    p->remoteCluster = "west";
    p->remoteSchedd = "west1";
    EXPECT_EQ(std::string(makeQueryDebugHeader(p).chars()), "[east2]->[east:east1]->[west:west1]");
    p->targetSchedd = "west2";
    EXPECT_EQ(std::string(makeQueryDebugHeader(p).chars()), "[east2]->[east:east1]->[west:west1]->[west2]");
    EXPECT_EQ(std::string(makeQueryDebugHeader(nullptr).chars()), "");
    p->rel_ref("test");
}

// The origin is the connection's cluster: a record of east that names
// north, a peer of north, one without remote parameters: refused, no
// mapping run.
TEST_F(RemoteCommands, TheOriginIsTheAuthenticatedCluster)
{
    configure("CLUSTER_USER_MAPPER = " + mapper + "\n");
    LogCapture log(D_ALWAYS, D_MUSTER_HI);
    KwPrioParms* p = from_east<KwPrioParms>("alice");
    p->remoteParms->origCluster = "north";
    EXPECT_EQ(serve<ScheddRemoteCmdInboundTransaction>("east1", "east", nullptr, p), 2);
    EXPECT_NE(text(log).find("names cluster north as its origin; it is refused"), std::string::npos) << text(log);
    p->remoteParms->origCluster = "north";
    EXPECT_EQ(serve<ScheddRemoteCmdInboundTransaction>("north1", "north", nullptr, p), 2);
    EXPECT_NE(text(log).find("is not configured to receive remote command from cluster north"), std::string::npos);
    p->remote(nullptr);
    EXPECT_EQ(serve<ScheddRemoteCmdInboundTransaction>("east1", "east", nullptr, p), -1);
    EXPECT_EQ(text(log).find("RemoteCmdUserMapper"), std::string::npos) << text(log);
    p->rel_ref("test");
}

// Each kind and query code goes to its relay; 147 and an unknown kind
// are logged and not answered.
TEST_F(RemoteCommands, TheDispatchByKindAndQueryCode)
{
    struct Case {
        std::function<CmdParms*()> make;
        const char* line;
    };
    auto query = [](int code) { return [code] { return static_cast<CmdParms*>(from_east<QueryParms>("nobody", code)); }; };
    const Case cases[] = {
        {[] { return static_cast<CmdParms*>(from_east<KwPrioParms>("nobody")); }, "to CM for prio request."},
        {[] { return static_cast<CmdParms*>(from_east<KwCancelParms>("nobody")); }, "to CM for cancel request."},
        {[] { return static_cast<CmdParms*>(from_east<KwHoldParms>("nobody")); }, "to CM for hold request."},
        {[] { return static_cast<CmdParms*>(from_east<KwModifyParms>("nobody")); }, "ModifyCmdOutboundTransaction to CM for modify request."},
        {[] { return static_cast<CmdParms*>(from_east<CkptParms>("nobody")); }, "2539-846 A host name is missing from the remote checkpoint request in cluster west."},
        {query(CMD_QueryClusters), "QueryClustersCmd: Sending QueryClustersCmdOutboundTransaction to CM"},
        {query(CMD_QueryMachines), "QueryMachinesCmd: Sending QueryMachinesCmdOutboundTransaction to CM"},
        {query(CMD_QueryClasses), "QueryClassesCmd: Sending QueryClassesCmdOutboundTransaction to CM."},
        {query(CMD_QueryHexaspanOne), "QueryQxCmd: Sending QueryQxCmdOutboundTransaction to CM"},
        {query(CMD_QueryMClusterCmd), "QueryMClusterCmd: Sending QueryMClusterCmdOutboundTransaction to Schedd"},
        {query(CMD_QueryJobs), "QueryJobsCmd: Sending QueryRemoteJobOutboundTransaction to CM."},
        {query(CMD_QueryJobSchedd), "Error receiving the query orig cmd."},
    };
    for (const Case& c : cases) {
        LogCapture log(D_ALWAYS, D_MUSTER_HI);
        CmdParms* p = c.make();
        EXPECT_EQ(serve<ScheddRemoteCmdInboundTransaction>("east1", "east", nullptr, p), 0) << c.line;
        EXPECT_NE(text(log).find(c.line), std::string::npos) << c.line << "\n" << text(log);
        p->rel_ref("test");
    }
    // A multicluster query naming a host this cluster does not have, and
    // a jobs query naming one: answered here (-3).
    LogCapture log(D_ALWAYS, D_MUSTER_HI);
    QueryParms* q = from_east<QueryParms>("nobody", CMD_QueryMClusterCmd);
    q->remoteParms->targetSchedd = "nowhere";
    EXPECT_EQ(serve<ScheddRemoteCmdInboundTransaction>("east1", "east", nullptr, q), 0);
    EXPECT_NE(text(log).find("QueryMClusterCmd: Host nowhere could not be found in cluster west."), std::string::npos);
    q->remoteParms->origCmd = CMD_QueryJobs;
    EXPECT_EQ(serve<ScheddRemoteCmdInboundTransaction>("east1", "east", nullptr, q), 0);
    EXPECT_NE(text(log).find("QueryJobsCmd: Host nowhere could not be found in cluster west."), std::string::npos);
    q->rel_ref("test");
}

// The user mappers: the user becomes the mapped one; root, a name that is
// no user here and a failing mapper are refused; a list stops at its
// failing name and stays as it was; an empty list maps nothing.
TEST_F(RemoteCommands, TheUserMappers)
{
    ScheddRemoteCmdInboundTransaction* t = nullptr;
    datum none{nullptr, 0};
    KwStream s(&none, XDR_DECODE);
    t = new ScheddRemoteCmdInboundTransaction(s, nullptr);
    {
        // Without a mapper the user is the one named, but never root.
        LogCapture log(D_ALWAYS, D_MUSTER_HI);
        KwPrioParms* p = from_east<KwPrioParms>("root");
        EXPECT_EQ(t->RemoteCmdUserMapper(p), -1);
        EXPECT_NE(text(log).find("2539-847 The mapped user name root is not a valid user in cluster west."),
                  std::string::npos);
        p->rel_ref("test");
    }
    configure("CLUSTER_USER_MAPPER = " + mapper + "\n");
    {
        LogCapture log(D_ALWAYS, D_MUSTER_HI);
        KwPrioParms* p = from_east<KwPrioParms>("alice");
        EXPECT_EQ(t->RemoteCmdUserMapper(p), 0);
        EXPECT_EQ(std::string(p->userName.chars()), "nobody");
        EXPECT_NE(p->userId, 4301);
        p->userName = "nosuchuser";
        EXPECT_EQ(t->RemoteCmdUserMapper(p), -1);
        EXPECT_NE(text(log).find("2539-847 The mapped user name nosuchuserx is not a valid user in cluster west."),
                  std::string::npos);
        p->userName = "bad";
        EXPECT_EQ(t->RemoteCmdUserMapper(p), -1);
        EXPECT_NE(text(log).find("2539-831 The Schedd did not receive the mapped user name"), std::string::npos) << text(log);
        EXPECT_NE(text(log).find("2539-832 The user mapper program"), std::string::npos) << text(log);
        p->rel_ref("test");
    }
    {
        LogCapture log(D_ALWAYS, D_MUSTER_HI);
        KwCancelParms* c = from_east<KwCancelParms>("alice");
        for (const char* u : {"carol", "bad", "dave"}) c->userList.insert(string(u));
        EXPECT_EQ(t->RemoteCmdUserListMapper(c), -1);
        EXPECT_NE(text(log).find("2539-848 The user list mapper failed in cluster west."), std::string::npos);
        EXPECT_EQ(text(log).find("user name is dave"), std::string::npos) << "the mapping stops at the failing name";
        ASSERT_EQ(c->userList.size(), 3);
        EXPECT_EQ(std::string(c->userList[0].chars()), "carol");
        c->userList.clear();
        for (const char* u : {"carol", "dave"}) c->userList.insert(string(u));
        EXPECT_EQ(t->RemoteCmdUserListMapper(c), 0);
        EXPECT_EQ(std::string(c->userList[0].chars()), "carolx");
        EXPECT_EQ(std::string(c->userList[1].chars()), "davex");
        c->userList.clear();
        EXPECT_EQ(t->RemoteCmdUserListMapper(c), 0);
        EXPECT_EQ(c->userList.size(), 0);
        c->rel_ref("test");
    }
    delete t;
}

// RemoteCmd: the user and host the record claims give way to the
// connection's identity and machine; a record without remote parameters
// is refused untouched.
TEST_F(RemoteCommands, RemoteCmdIsTheConnectionsUser)
{
    LogCapture log(D_ALWAYS, D_MUSTER_HI);
    Identity who;
    who.set(Identity::PEERCRED, 4301, 4301, "alice", "localhost", getpid());
    KwCancelParms* p = from_east<KwCancelParms>("root");
    p->userId = 0;
    p->remoteParms->origHostName = "elsewhere";
    p->remoteParms->remoteCluster = "east";
    EXPECT_EQ(serve<RemoteCmdInboundTransaction>("localhost", "", &who, p), 0);
    EXPECT_NE(text(log).find("The request names user root (0) on elsewhere; it is sent as alice (4301) on " + self),
              std::string::npos)
        << text(log);
    p->remote(nullptr);
    EXPECT_EQ(serve<RemoteCmdInboundTransaction>("localhost", "", &who, p), -1);
    EXPECT_NE(text(log).find("names no remote cluster; it is refused"), std::string::npos);
    p->rel_ref("test");
}

// The relays' retries: each gives up after its limit with 2539-858 and
// the count of attempts (4 for the jobs relay, 6 for the others), and a
// relay that has answered is never sent again.
TEST_F(RemoteCommands, TheRelaysGiveUpAfterTheirLimit)
{
    struct Case {
        std::function<QueryRelayOutboundTransaction*(QueryParms*)> make;
        int attempts;
        const char* text;
    };
    const Case cases[] = {
        {[](QueryParms* q) -> QueryRelayOutboundTransaction* { return new QueryRemoteJobOutboundTransaction(q); }, 4,
         "2539-858 The remote Schedd tried to send the remote request to the Schedd or CM 4 times. Giving up."},
        {[](QueryParms* q) -> QueryRelayOutboundTransaction* { return new QueryMachinesCmdOutboundTransaction(q); }, 6,
         "2539-858 The remote Schedd tried to send the remote request to the central manager 6 times. Giving up."},
        {[](QueryParms* q) -> QueryRelayOutboundTransaction* { return new QueryQxCmdOutboundTransaction(q); }, 6,
         "central manager 6 times"},
        {[](QueryParms* q) -> QueryRelayOutboundTransaction* { return new QueryMClusterCmdOutboundTransaction(q); }, 6,
         "to the Schedd 6 times"},
    };
    for (const Case& c : cases) {
        QueryParms* q = from_east<QueryParms>("nobody", CMD_QueryMachines);
        QueryRelayOutboundTransaction* t = c.make(q);
        t->get_ref("test");
        int resends = 0;
        while (t->reInit(0) == OutboundTransAction::REINIT_RESEND) resends++;
        EXPECT_EQ(resends + 1, c.attempts) << c.text;
        EXPECT_NE(std::string(t->errorText.chars()).find(c.text), std::string::npos) << t->errorText.chars();
        EXPECT_EQ(t->answered, 1);
        EXPECT_EQ(t->reInit(0), OutboundTransAction::REINIT_GIVE_UP) << "answered once";
        t->rel_ref("test");
        q->rel_ref("test");
    }
    // The machines relay turns a result of 0 into -9 when it gives up; the
    // jobs relay keeps it.
    QueryParms* q = from_east<QueryParms>("nobody", CMD_QueryMachines);
    QueryMachinesCmdOutboundTransaction* m = new QueryMachinesCmdOutboundTransaction(q);
    m->get_ref("test");
    while (m->reInit(0) == OutboundTransAction::REINIT_RESEND) {
    }
    EXPECT_EQ(m->resultCode, -9);
    m->rel_ref("test");
    QueryRemoteJobOutboundTransaction* j = new QueryRemoteJobOutboundTransaction(q);
    j->get_ref("test");
    while (j->reInit(0) == OutboundTransAction::REINIT_RESEND) {
    }
    EXPECT_EQ(j->resultCode, 0);
    j->rel_ref("test");
    q->rel_ref("test");
}

}  // namespace
