// The relays of another cluster's cancel, hold, priority and modify
// requests to this cluster's central manager, each attempt against a
// scripted central manager: what the origin is answered (its rc and text,
// as the answer road logs the record it queues), that an acknowledgement
// lost after the request reached the central manager is not followed by a
// second copy of the request, and the modify relay's per-step answer at
// peer protocols 149 and 150; then what the machine-line and clusters
// query relays hand on from a scripted central manager.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "daemon/kv_daemon.h"
#include "foundation/objects/context.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/vector.h"
#include "log_capture.h"
#include "multicluster/modify_cmd_outbound_transaction.h"
#include "multicluster/query_cmd_outbound_transactions.h"
#include "multicluster/user_cmd_outbound_transaction.h"
#include "records/command/cmd_parms.h"
#include "records/command/query_parms.h"
#include "records/command/return_data.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/qx_machine.h"
#include "records/job/remote_cmd_parms.h"
#include "spooled_daemon_fixture.h"

namespace {

// The scripted central manager's end of the connection.
struct Cm {
    explicit Cm(int fd) : s(new FileDesc(fd), XDR_DECODE) {}
    // Reads the request record; 1 when it came whole.
    bool request()
    {
        Element* e = nullptr;
        bool ok = Element::route_decode(s, e) && e != nullptr;
        if (Context* c = dynamic_cast<Context*>(e)) {
            c->get_ref(nullptr);
            c->rel_ref(nullptr);
        } else if (e) {
            e->deallocate();
        }
        return ok && s.skiprecord();
    }
    void answer(int v)
    {
        s.encode();
        xdr_int(s.xdr(), &v);
        s.endofrecord(TRUE);
    }
    // The modify request's per-step answer: count vectors.
    void steps(int count)
    {
        Vector<int> acks;
        acks.insert(-3);
        Vector<string> ids, texts;
        ids.insert(string("east1.4.0"));
        texts.insert(string("class not allowed"));
        GenericVector* parts[] = {&acks, &ids, &texts};
        KW_Type types[] = {KWT_INTEGER, KWT_STRING, KWT_STRING};
        for (int i = 0; i < count; i++) {
            Element* e = Element::allocate_array(types[i], parts[i]);
            e->route(s);
            e->deallocate();
        }
        s.endofrecord(TRUE);
    }
    KwStream s;
};

class CommandRelays : public schedd_test::SpooledDaemonTest<schedd_test::PlainDaemon> {
protected:
    CommandRelays() : SpooledDaemonTest("vorax-relays") {}
    void SetUp() override
    {
        SpooledDaemonTest::SetUp();
        log.reset(new LogCapture(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI));
    }
    void TearDown() override
    {
        log.reset();
        SpooledDaemonTest::TearDown();
    }
    // A request of kind P from cluster east whose answers go to a port of
    // this host nobody listens on (the road logs each record it queues).
    template <class P>
    P* request()
    {
        P* p = new P();
        RemoteCmdParms* r = new RemoteCmdParms();
        r->origCluster = "";
        r->remoteCluster = "west";
        r->origHostName = d->hostName();
        r->socketPort = 1;
        p->remote(r);
        return p;
    }
    // One attempt of t against the script; the attempt's status.
    int attempt(OutboundTransAction* t, const std::function<void(Cm&)>& script, int peerVersion = 0)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::thread cm([&] {
            Cm c(sv[1]);
            script(c);
        });
        KwStream* s = new KwStream(new FileDesc(sv[0]), XDR_ENCODE);
        if (peerVersion > 0) s->setPeerVersion(peerVersion);
        t->stream = s;
        t->setStatus(1);
        t->do_command();
        int status = t->getStatus();
        t->stream = nullptr;
        delete s;
        cm.join();
        return status;
    }
    // How many answers with that rc and text the road queued.
    int answered(int rc, const std::string& text)
    {
        int n = 0;
        for (const std::string& l : log->lines())
            if (l.find("\"" + text) != std::string::npos && l.find("(rc " + std::to_string(rc) + ", final 1)") != std::string::npos)
                n++;
        return n;
    }
    std::unique_ptr<LogCapture> log;
};

TEST_F(CommandRelays, TheCentralManagersAnswerDecidesTheOrigins)
{
    struct Row {
        int code;
        int ack;
        int rc;
        const char* text;
    } rows[] = {
        {CMD_Remove, 0, 1, "The remote command has been sent to the central manager in cluster west."},
        {CMD_Hold, 0, 1, "The remote command has been sent to the central manager in cluster west."},
        // A refused (mapped) user: not authorised at the origin.
        {CMD_Remove, -1, -1, ""},
        {CMD_Prio, 7, 0, "RemoteCmd: The central manager in cluster west did not accept the remote command (7)."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.code) + " " + std::to_string(r.ack));
        log->clear();
        CmdParms* p = r.code == CMD_Prio ? static_cast<CmdParms*>(request<KwPrioParms>())
                      : r.code == CMD_Hold ? static_cast<CmdParms*>(request<KwHoldParms>())
                                           : static_cast<CmdParms*>(request<KwCancelParms>());
        UserCmdOutboundTransaction* t = new UserCmdOutboundTransaction(r.code, p);
        t->get_ref("test");
        EXPECT_EQ(attempt(t, [&](Cm& c) {
                      ASSERT_TRUE(c.request());
                      c.answer(r.ack);
                  }),
                  1);
        EXPECT_EQ(answered(r.rc, r.text), 1);
        EXPECT_EQ(t->reInit(1), OutboundTransAction::REINIT_GIVE_UP);
        t->rel_ref("test");
    }
}

TEST_F(CommandRelays, ARequestThatReachedTheCentralManagerIsNeverSentTwice)
{
    // The acknowledgement is lost after the record went: one copy only,
    // and the origin hears that the outcome is unknown.
    UserCmdOutboundTransaction* t = new UserCmdOutboundTransaction(CMD_Prio, request<KwPrioParms>());
    t->get_ref("test");
    int copies = 0;
    EXPECT_EQ(attempt(t, [&](Cm& c) { copies += c.request(); }), 0);
    EXPECT_EQ(t->reInit(1), OutboundTransAction::REINIT_GIVE_UP);
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(answered(-9, "RemoteCmd: The priority request reached the central manager in cluster west, but its "
                           "answer was lost; whether it was carried out is not known."),
              1);
    t->rel_ref("test");

    // Never connected: four attempts, then 2539-849.
    log->clear();
    t = new UserCmdOutboundTransaction(CMD_Remove, request<KwCancelParms>());
    t->get_ref("test");
    for (int i = 0; i < 3; i++) EXPECT_EQ(t->reInit(i), OutboundTransAction::REINIT_RESEND);
    EXPECT_EQ(t->reInit(3), OutboundTransAction::REINIT_GIVE_UP);
    EXPECT_EQ(log->count("Tried to send remote request to CM 4 times. Giving up."), 1);
    EXPECT_EQ(answered(-9, "RemoteCmd: 2539-849 The Schedd failed to send the remote command to the central manager "
                           "in cluster west."),
              1);
    t->rel_ref("test");

    // The modify relay the same way, with -1.
    log->clear();
    ModifyCmdOutboundTransaction* m = new ModifyCmdOutboundTransaction(request<KwModifyParms>());
    m->get_ref("test");
    EXPECT_EQ(attempt(m, [&](Cm& c) { c.request(); }), 0);
    EXPECT_EQ(m->reInit(1), OutboundTransAction::REINIT_GIVE_UP);
    EXPECT_EQ(answered(-1, "RemoteCmd: The modify request reached the central manager"), 1);
    m->rel_ref("test");
}

TEST_F(CommandRelays, TheModifyRelaysAnswerCarriesThePerStepAnswerOfItsPeersProtocol)
{
    struct Row {
        int ack;
        int version;
        int vectors;
        int rc;
    } rows[] = {{0, 0, 0, 0}, {-1, 150, 3, -2}, {-1, 149, 2, -2}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.version);
        log->clear();
        CmdParms* p = request<KwModifyParms>();
        p->get_ref("test");
        ModifyCmdOutboundTransaction* m = new ModifyCmdOutboundTransaction(p);
        m->get_ref("test");
        EXPECT_EQ(attempt(m,
                          [&](Cm& c) {
                              ASSERT_TRUE(c.request());
                              c.answer(r.ack);
                              if (r.vectors) c.steps(r.vectors);
                          },
                          r.version),
                  1);
        EXPECT_EQ(m->resultCode, r.rc);
        EXPECT_EQ(log->count("(rc " + std::to_string(r.rc) + ", final 1)"), 1);
        if (r.ack == 0) {
            EXPECT_EQ(answered(0, "The remote command has been sent to the central manager in cluster west."), 1);
        }
        m->rel_ref("test");
        // The record outlives the relay: the relay held its own reference.
        EXPECT_EQ(p->remoteParms->remoteCluster, "west");
        p->rel_ref("test");
    }
}

// A query relay that keeps the reply it would hand to the answer road.
template <class Relay>
class Captured : public Relay {
public:
    using Relay::Relay;
    ~Captured() override
    {
        if (reply) reply->rel_ref("test");
    }
    ReturnData* reply = nullptr;

protected:
    void deliver(ReturnData* r) override
    {
        r->get_ref("test");
        reply = r;
    }
};

// The machine-line relay against a central manager with a machine line
// (count 1 and the machine) and one without (count 0, nothing more): the
// reply carries the machine or none, with rc 0 both times.
TEST_F(CommandRelays, TheMachineLineRelayAnswersWhatTheCentralManagerHas)
{
    for (int count : {1, 0}) {
        SCOPED_TRACE(count);
        QueryParms* q = request<QueryParms>();
        q->get_ref("test");
        Captured<QueryQxCmdOutboundTransaction>* t = new Captured<QueryQxCmdOutboundTransaction>(q);
        t->get_ref("test");
        EXPECT_EQ(attempt(t, [&](Cm& c) {
                      ASSERT_TRUE(c.request());
                      c.answer(count);
                      if (count == 0) return;
                      QxMachine m;
                      m.machineId = "westqx";
                      c.s.encode();
                      c.s.setRouteFlag(0x38000000u | CMD_QueryHexaspanOne);
                      EXPECT_TRUE(m.routeFastPath(c.s));
                      c.s.setRouteFlag(0);
                      c.s.endofrecord(TRUE);
                  }),
                  1);
        ASSERT_NE(t->reply, nullptr);
        EXPECT_EQ(t->reply->rc, 0);
        EXPECT_EQ(t->reply->flags, 1);
        EXPECT_EQ(t->answered, 1);
        UiLink<Context>* cur = nullptr;
        QxMachine* got = dynamic_cast<QxMachine*>(t->reply->fastRecords.next(cur));
        if (count == 1) {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(got->machineId.chars()), "westqx");
        } else {
            EXPECT_EQ(got, nullptr);
        }
        t->rel_ref("test");
        q->rel_ref("test");
    }
}

// The clusters relay (18): each cluster record it hands on names the
// central manager this daemon knows, whatever the other one sent.
TEST_F(CommandRelays, TheClustersRelayNamesThisDaemonsCentralManager)
{
    QueryParms* q = request<QueryParms>();
    q->get_ref("test");
    Captured<QueryClustersCmdOutboundTransaction>* t = new Captured<QueryClustersCmdOutboundTransaction>(q);
    t->get_ref("test");
    EXPECT_EQ(attempt(t, [&](Cm& c) {
                  ASSERT_TRUE(c.request());
                  KwCluster* k = new KwCluster();
                  k->get_ref(nullptr);
                  k->name = "west";
                  k->cmName = "elsewhere";
                  c.s.encode();
                  c.s.setRouteFlag(0x38000000u | CMD_QueryClusters);
                  Element* e = k;
                  EXPECT_TRUE(c.s.route(e));
                  c.s.setRouteFlag(0);
                  Element* end = Element::allocate_int(0);
                  EXPECT_TRUE(c.s.route(end));
                  end->deallocate();
                  c.s.endofrecord(TRUE);
                  k->rel_ref(nullptr);
              }),
              1);
    ASSERT_NE(t->reply, nullptr);
    UiLink<Context>* cur = nullptr;
    KwCluster* got = dynamic_cast<KwCluster*>(t->reply->records.next(cur));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got->name.chars()), "west");
    EXPECT_EQ(std::string(got->cmName.chars()), std::string(d->centralManager().chars()));
    EXPECT_NE(std::string(got->cmName.chars()), "elsewhere");
    t->rel_ref("test");
    q->rel_ref("test");
}

}  // namespace
