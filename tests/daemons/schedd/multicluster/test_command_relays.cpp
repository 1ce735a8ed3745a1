// The relays of another cluster's cancel, hold, priority and modify
// requests to this cluster's central manager, each attempt against a
// scripted central manager: what the origin is answered (its rc and text,
// as the answer road logs the record it queues), that an acknowledgement
// lost after the request reached the central manager is not followed by a
// second copy of the request, and the modify relay's per-step answer at
// peer protocols 149 and 150. The checkpoint relay to the job queue daemon
// holding the job, and that daemon's reports (RemoteCkptUpdate, 146) on
// their way back to the requester. The parallel machine line relay against
// a central manager whose line is active (count 1 and its machine) and one
// whose line is not (count 0). The multicluster relay against this
// daemon's own answer at peer protocols 131 and 132, and the cluster relay's
// central manager name.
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
#include "multicluster/ckpt_cmd_outbound_transaction.h"
#include "multicluster/modify_cmd_outbound_transaction.h"
#include "multicluster/query_cmd_outbound_transactions.h"
#include "multicluster/user_cmd_outbound_transaction.h"
#include "records/command/cmd_parms.h"
#include "records/job/remote_cmd_parms.h"
#include "records/command/query_parms.h"
#include "records/command/return_data.h"
#include "records/job/status.h"
#include "file_text.h"
#include "kwapi/config/config_store.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/qx_machine.h"
#include "spooled_daemon_fixture.h"
#include "trans/ckpt_inbound_transactions.h"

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

TEST_F(CommandRelays, TheCheckpointRelayLeavesTheAnswerToTheDaemonHoldingTheJobWhenItsRequesterWaits)
{
    const std::string sent = "The remote command has been sent to the Schedd in cluster west.";
    for (int wait : {0, 1}) {
        SCOPED_TRACE(wait);
        log->clear();
        CkptParms* p = request<CkptParms>();
        p->stepId = "west1.7.0";
        p->waitFlag = wait;
        p->remoteParms->targetSchedd = "west2";
        CkptCmdOutboundTransaction* t = new CkptCmdOutboundTransaction(p);
        t->get_ref("test");
        // Stamped and sealed for the daemon that checks the order.
        EXPECT_EQ(p->transactionCode, CMD_CkptOrder);
        EXPECT_EQ(ckptSealMatches(p), 1);
        EXPECT_EQ(attempt(t, [&](Cm& c) {
                      ASSERT_TRUE(c.request());
                      c.answer(0);
                  }),
                  1);
        EXPECT_EQ(answered(0, sent), wait ? 0 : 1);
        EXPECT_EQ(log->count("west1.7.0 Sending checkpoint order (CKPT)"), 1);
        EXPECT_EQ(t->reInit(1), OutboundTransAction::REINIT_GIVE_UP);
        t->rel_ref("test");
    }

    // Never connected: four attempts, each logged, then 2512-839 naming
    // the node the order was for.
    log->clear();
    CkptParms* p = request<CkptParms>();
    p->stepId = "west1.7.0";
    p->remoteParms->targetSchedd = "west2";
    p->remoteParms->remoteSchedd = "west1";
    CkptCmdOutboundTransaction* t = new CkptCmdOutboundTransaction(p);
    t->get_ref("test");
    for (int i = 0; i < 3; i++) EXPECT_EQ(t->reInit(i), OutboundTransAction::REINIT_RESEND);
    EXPECT_EQ(t->reInit(3), OutboundTransAction::REINIT_GIVE_UP);
    EXPECT_EQ(log->count("west1.7.0 Unable to send checkpoint request."), 4);
    EXPECT_EQ(log->count("west1.7.0 Tried to send remote request to Schedd 4 times. Giving up."), 1);
    EXPECT_EQ(answered(-9, "CkptCmd: 2512-839 Request to checkpoint job step west1.7.0 failed because the checkpoint "
                           "order cannot be sent to the Schedd on node west2."),
              1);
    t->rel_ref("test");

    // The acknowledgement lost after the order went: never a second order.
    log->clear();
    t = new CkptCmdOutboundTransaction(request<CkptParms>());
    t->get_ref("test");
    int copies = 0;
    EXPECT_EQ(attempt(t, [&](Cm& c) { copies += c.request(); }), 0);
    EXPECT_EQ(t->reInit(1), OutboundTransAction::REINIT_GIVE_UP);
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(answered(-9, "RemoteCmd: The checkpoint request reached the Schedd in cluster west, but its answer was "
                           "lost; whether it was carried out is not known."),
              1);
    t->rel_ref("test");
}

TEST_F(CommandRelays, AReportOfTheDaemonHoldingTheJobIsTakenAndGoesBackToTheRequester)
{
    struct Row {
        int event;
        int returnCode;
        int rc;
    } rows[] = {{CkptUpdateData::START_FAILED, 0, -1}, {CkptUpdateData::ENDED, 0, 0}, {CkptUpdateData::ENDED, -1, -1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.event) + " " + std::to_string(r.returnCode));
        log->clear();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int taken = -1;
        std::thread holder([&] {
            KwStream s(new FileDesc(sv[1]), XDR_ENCODE);
            CkptUpdateData* u = new CkptUpdateData();
            u->get_ref("test");
            u->stepId = "west1.7.0";
            u->event = r.event;
            u->returnCode = r.returnCode;
            u->messages = "the report\n";
            RemoteCmdParms* way = new RemoteCmdParms();
            way->origCluster = "";
            way->origHostName = d->hostName();
            way->socketPort = 1;
            way->origSchedd = "east1";
            u->remote(way);
            Element* e = u;
            s.route(static_cast<Element* const&>(e));
            s.endofrecord(TRUE);
            u->rel_ref("test");
            s.decode();
            xdr_int(s.xdr(), &taken);
            s.skiprecord();
        });
        KwStream* s = new KwStream(new FileDesc(sv[0]), XDR_DECODE);
        ScheddRemoteCkptUpdateInboundTransaction t(*s, nullptr);
        t.do_command();
        holder.join();
        delete s;
        EXPECT_EQ(taken, 1);
        EXPECT_EQ(log->count("west1.7.0 Received CkptUpdate, event = "), 1);
        // The report's text, then the note of the relaying daemon.
        EXPECT_EQ(answered(r.rc, "the report\nThe remote Schedd east1 is returning a CkptUpdate to the local outbound "
                                 "Schedd."),
                  1);
    }

    // A record that is no report: nothing is taken or relayed.
    log->clear();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread holder([&] {
        KwStream s(new FileDesc(sv[1]), XDR_ENCODE);
        int junk = 7;
        xdr_int(s.xdr(), &junk);
        s.endofrecord(TRUE);
    });
    KwStream* st = new KwStream(new FileDesc(sv[0]), XDR_DECODE);
    ScheddRemoteCkptUpdateInboundTransaction t(*st, nullptr);
    t.do_command();
    holder.join();
    delete st;
    EXPECT_EQ(log->count("Could not receive checkpoint update data"), 1);
    EXPECT_EQ(log->count("returning a CkptUpdate"), 0);
}

// The reply a relay hands to the answer road, kept for the test.
template <class Relay>
class Kept : public Relay {
public:
    using Relay::Relay;
    ~Kept() override
    {
        if (kept) kept->rel_ref("test");
    }
    void deliver(ReturnData* r) override
    {
        r->get_ref("test");
        if (kept) kept->rel_ref("test");
        kept = r;
    }
    ReturnData* kept = nullptr;
};

TEST_F(CommandRelays, TheParallelMachineLineRelayAnswersTheCentralManagersMachineOrNone)
{
    for (int count : {1, 0}) {
        SCOPED_TRACE(count);
        QueryParms* q = request<QueryParms>();
        Kept<QueryQxCmdOutboundTransaction>* t = new Kept<QueryQxCmdOutboundTransaction>(q);
        t->get_ref("test");
        EXPECT_EQ(attempt(t, [&](Cm& c) {
                      ASSERT_TRUE(c.request());
                      c.answer(count);
                      if (count == 0) return;
                      QxMachine* m = new QxMachine();
                      m->get_ref("test");
                      m->machineId = "qx0";
                      c.s.encode();
                      c.s.setRouteFlag(0x38000000u | CMD_QueryHexaspanOne);
                      m->routeFastPath(c.s);
                      c.s.endofrecord(TRUE);
                      m->rel_ref("test");
                  }),
                  1);
        ASSERT_NE(t->kept, nullptr);
        EXPECT_EQ(t->kept->sub_type(), static_cast<KW_Type>(304));
        EXPECT_EQ(t->kept->rc, 0);
        EXPECT_EQ(t->kept->flags, 1);
        EXPECT_EQ(t->kept->messages.size(), 0);
        ASSERT_EQ(t->kept->fastRecords.count, count);
        if (count) {
            UiList<Context>::cursor_t cur = nullptr;
            QxMachine* got = dynamic_cast<QxMachine*>(t->kept->fastRecords.next(cur));
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(got->machineId.chars()), "qx0");
        }
        // Answered: finished, never sent again.
        EXPECT_EQ(t->reInit(1), OutboundTransAction::REINIT_GIVE_UP);
        t->rel_ref("test");
    }
}

// The answer counts this cluster and each listed cluster without the flag
// 16, sends them in that order and, to a peer above protocol 131, the
// version line after them; the relay reads exactly that.
TEST_F(CommandRelays, TheMulticlusterAnswerLeavesOutFlaggedClustersAndCarriesTheVersionLineAbove131)
{
    ConfigStore& c = ConfigStore::instance();
    c.set_host_name(d->hostName());
    const std::string admin = dir + "/admin";
    ASSERT_TRUE(write_whole(admin,
                            "west: type = cluster\n    local = true\n    inbound_hosts = " + std::string(d->hostName()) +
                                "(east)\n    outbound_hosts = " + d->hostName() +
                                "\neast: type = cluster\n    inbound_hosts = east1\n    outbound_hosts = east1\n"
                                "north: type = cluster\n    inbound_hosts = north1\n",
                            0644));
    ASSERT_TRUE(write_whole(dir + "/Vorax_config", "ADMIN_FILE = " + admin + "\n", 0644));
    ASSERT_EQ(c.load((dir + "/Vorax_config").c_str()), 1);
    KwMCluster* north = KwMCluster::find("north");
    ASSERT_NE(north, nullptr);
    north->flags |= KwMCluster::NOT_IN_QUERY_ANSWER;
    for (int version : {131, 132}) {
        SCOPED_TRACE(version);
        auto* t = new Kept<QueryMClusterCmdOutboundTransaction>(request<QueryParms>());
        t->get_ref("test");
        EXPECT_EQ(attempt(t,
                          [&](Cm& cm) {
                              ASSERT_TRUE(cm.request());
                              d->queryMClusterCommand(cm.s, version);
                          },
                          version),
                  1);
        ASSERT_NE(t->kept, nullptr);
        EXPECT_EQ(t->kept->rc, 0);
        std::string names;
        UiList<Context>::cursor_t cur = nullptr;
        while (Context* r = t->kept->records.next(cur))
            if (KwMCluster* m = dynamic_cast<KwMCluster*>(r)) names += std::string(m->name.chars()) + " ";
        EXPECT_EQ(names, "west east ");
        EXPECT_EQ(std::string(t->kept->versionLine.chars()), version > 131 ? mclusterVersionLine().chars() : "");
        t->rel_ref("test");
    }
    north->flags &= ~KwMCluster::NOT_IN_QUERY_ANSWER;
    north->rel_ref(nullptr);
}

// The central manager answers with its cluster record, whatever central
// manager it names: the origin hears the one this daemon knows.
TEST_F(CommandRelays, TheClusterRelaysRecordsNameTheCentralManagerThisDaemonKnows)
{
    auto* t = new Kept<QueryClustersCmdOutboundTransaction>(request<QueryParms>());
    t->get_ref("test");
    EXPECT_EQ(attempt(t, [&](Cm& c) {
                  ASSERT_TRUE(c.request());
                  KwCluster* k = new KwCluster();
                  k->get_ref("test");
                  k->cmName = "cm.elsewhere";
                  c.s.encode();
                  c.s.setRouteFlag(0x38000000u | CMD_QueryClusters);
                  Element* e = k;
                  c.s.route(static_cast<Element* const&>(e));
                  Element* end = Element::allocate_int(1);
                  c.s.route(static_cast<Element* const&>(end));
                  end->deallocate();
                  c.s.endofrecord(TRUE);
                  k->rel_ref("test");
              }),
              1);
    ASSERT_NE(t->kept, nullptr);
    EXPECT_EQ(t->kept->rc, 0);
    UiList<Context>::cursor_t cur = nullptr;
    KwCluster* got = dynamic_cast<KwCluster*>(t->kept->records.next(cur));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got->cmName.chars()), std::string(d->centralManager().chars()));
    EXPECT_EQ(t->kept->records.next(cur), nullptr);
    t->rel_ref("test");
}

}  // namespace
