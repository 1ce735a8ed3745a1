// A checkpoint order (94) served by the job queue daemon over loopback: each
// refusal answered to the waiting requester as a start failure with its
// text (none for an abort, none without a reply port), and an accepted
// order passed on to the execution daemon of the step's first machine. An
// order of another cluster, relayed by this cluster's inbound job queue
// daemon, is its mapped user's and is answered through that daemon.
#include "../spooled_daemon_fixture.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "foundation/wire/all_commands.h"
#include "foundation/wire/connection_socket.h"
#include "../ckpt_report.h"
#include "file_text.h"
#include "kwapi/config/config_store.h"
#include "munge_fixture.h"
#include "records/job/credential.h"
#include "records/job/remote_cmd_parms.h"
#include "daemon/schedd_commands.h"
#include "trans/ckpt_inbound_transactions.h"

using namespace schedd_test;

namespace {

class CkptOrders : public RecordingDaemonTest {
protected:
    CkptOrders() : RecordingDaemonTest("schedd-ckpt-order") {}
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged for the connections";
        RecordingDaemonTest::SetUp();
        d->initCommandTable();
        ScheddCommands::registerAll(*d);
        string err;
        listener = kw_tcp_listen("127.0.0.1", 0, 5, &port, err);
        ASSERT_GE(listener, 0) << err.chars();
        server = std::thread([this] {
            // Serves the daemon's connections until the listener closes.
            for (int i = 0; i < 200; ++i) {
                struct sockaddr_storage peer;
                socklen_t len = sizeof peer;
                int fd = accept(listener, reinterpret_cast<struct sockaddr*>(&peer), &len);
                if (fd < 0) return;
                d->serveConnection(fd, peer, 0);
                served++;
            }
        });
        newRequester();
        startd = std::make_unique<FakeDaemon>([this](int, KwStream& s, int* keep) -> Element* {
            *keep = 0;
            return startd->takeRequest(s);
        });
        ASSERT_TRUE(startd->start());
        d->useStartdAt("127.0.0.1", startd->port());
    }
    void TearDown() override
    {
        if (listener >= 0) {
            shutdown(listener, SHUT_RDWR);
            close(listener);
        }
        if (server.joinable()) server.join();
        if (d) d->settle();
        RecordingDaemonTest::TearDown();
    }
    // A requester waiting on a port of its own (the daemon keeps its
    // connection to a requester's port, as it does to any peer's).
    void newRequester()
    {
        requester = std::make_unique<FakeDaemon>([this](int, KwStream& s, int* keep) -> Element* {
            *keep = 0;
            return requester->takeRequest(s);
        });
        ASSERT_TRUE(requester->start());
    }
    // A running checkpointable step of a job root owns on machine m1.
    KvStep* runningStep(int n)
    {
        ScheddStep* ss = makeStep(n, {"m1"}, Step::RUNNING, Step::RUNNING);
        if (!ss) return nullptr;
        KvStep* st = ss->step();
        Credential* c = new Credential();
        c->uname = "root";
        c->uid = 0;
        st->job()->credential(*c);
        st->stepVars()->checkpoint = StepVars::CHECKPOINT_YES;
        return st;
    }
    // An order of user (root by default); with way, one of another
    // cluster as this cluster's inbound job queue daemon relays it.
    void order(const std::string& stepId, int type, int replyPort, const char* user = "root",
               RemoteCmdParms* way = nullptr)
    {
        CkptParms* p = new CkptParms();
        p->get_ref("test");
        p->stepId = stepId.c_str();
        p->orderType = type;
        p->replyPort = replyPort;
        p->userName = user;
        p->userId = std::string(user) == "root" ? 0 : 1234;
        if (way) p->remote(way);
        auto* t = new CkptOrderOutboundTransaction(p, CkptTransValues{0, 1, 0}, KW_ROUTE_API_PROCESS, KW_ROUTE_SCHEDD);
        p->rel_ref("test");
        const int before = served.load();
        ASSERT_TRUE(send_to_negotiator(t, port));
        // The order is not answered: the daemon is done with it (and with
        // the step's fields) once it has served the connection, which the
        // queue closes when it is drained.
        for (int i = 0; i < 500 && served.load() == before; ++i) usleep(10000);
        ASSERT_GT(served.load(), before) << "the daemon did not finish with the order";
    }
    // The reports the requester has had after the daemon is done.
    std::vector<FakeDaemon::Request> reportsAfter(size_t want)
    {
        std::vector<FakeDaemon::Request> got;
        for (int i = 0; i < 500; ++i) {
            got = requester->requests();
            if (got.size() >= want) break;
            usleep(10000);
        }
        return got;
    }

    int listener = -1;
    int port = 0;
    std::atomic<int> served{0};  // connections the daemon has served
    std::thread server;
    std::unique_ptr<FakeDaemon> requester, startd;
};

TEST_F(CkptOrders, EachRefusalIsAnsweredWithItsText)
{
    struct Case {
        const char* what;
        int type;
        int state;            // the step's state
        int checkpoint;
        int running;          // a checkpoint is in progress
        const char* text;     // of the start failure; null: no answer
        const char* owner = "root";   // of the job; the requester is root
    };
    const Case cases[] = {
        {"not checkpointable", CkptParms::CKPT_DEFAULT, Step::RUNNING, StepVars::CHECKPOINT_NO, 0,
         "checkpointing is not enabled"},
        {"in progress", CkptParms::CKPT_DEFAULT, Step::RUNNING, StepVars::CHECKPOINT_YES, 1,
         "a checkpoint is pending or already in progress"},
        {"not running", CkptParms::CKPT_DEFAULT, Step::IDLE, StepVars::CHECKPOINT_YES, 0, "is not running"},
        {"an abort of a step that is not checkpointing", CkptParms::CKPT_ABORT, Step::RUNNING,
         StepVars::CHECKPOINT_YES, 0, nullptr},
        // Another user's job: the right is checked before anything else,
        // so the refusal tells nothing of the step and changes nothing.
        {"another's abort of a checkpoint in progress", CkptParms::CKPT_ABORT, Step::RUNNING,
         StepVars::CHECKPOINT_YES, 1, nullptr, "someone"},
        {"another's order of a step not checkpointable", CkptParms::CKPT_DEFAULT, Step::RUNNING,
         StepVars::CHECKPOINT_NO, 0, "is not authorized to checkpoint the job", "someone"},
        {"another's order of a step checkpointing", CkptParms::CKPT_DEFAULT, Step::RUNNING,
         StepVars::CHECKPOINT_YES, 1, "is not authorized to checkpoint the job", "someone"},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        newRequester();
        const size_t answered = c.text ? 1 : 0;
        KvStep* st = runningStep(n++);
        ASSERT_NE(st, nullptr);
        st->job()->credential()->uname = c.owner;
        ScheddStep* ss = d->findStep(st->id(), "test");
        ss->Lock("test");
        if (c.state != Step::RUNNING) d->requeueStep(ss, c.state);
        st->stepVars()->checkpoint = c.checkpoint;
        st->ckptRunning = c.running;
        st->ckptReplyPort = c.running ? 4242 : -1;
        st->ckptOrderType = c.running ? CkptParms::CKPT_AND_HOLD : 0;
        ss->UnLock("test");
        ss->rel_stepRef("test");
        order(st->id().chars(), c.type, requester->port());
        std::vector<FakeDaemon::Request> got = reportsAfter(answered);
        ASSERT_EQ(got.size(), answered);
        if (c.text) {
            CkptUpdateData* u = dynamic_cast<CkptUpdateData*>(got.back().record);
            ASSERT_NE(u, nullptr);
            EXPECT_EQ(u->event, CkptUpdateData::START_FAILED);
            EXPECT_NE(std::string(u->messages.chars()).find(c.text), std::string::npos) << u->messages.chars();
        }
        // A refused order leaves the checkpoint in progress as it was.
        EXPECT_EQ(st->ckptRunning, c.running);
        EXPECT_EQ(st->ckptReplyPort, c.running ? 4242 : -1);
        EXPECT_EQ(st->ckptOrderType, c.running ? CkptParms::CKPT_AND_HOLD : 0);
    }
    // An unknown step is answered too.
    newRequester();
    order("h.99.0", CkptParms::CKPT_DEFAULT, requester->port());
    std::vector<FakeDaemon::Request> got = reportsAfter(1);
    ASSERT_EQ(got.size(), 1u);
    CkptUpdateData* u = dynamic_cast<CkptUpdateData*>(got.back().record);
    ASSERT_NE(u, nullptr);
    EXPECT_NE(std::string(u->messages.chars()).find("job step not found"), std::string::npos) << u->messages.chars();
    EXPECT_TRUE(startd->requests().empty());
}

TEST_F(CkptOrders, AnAcceptedOrderGoesToTheFirstMachinesExecutionDaemon)
{
    KvStep* st = runningStep(1);
    ASSERT_NE(st, nullptr);
    order(st->id().chars(), CkptParms::CKPT_AND_HOLD, requester->port());
    std::vector<FakeDaemon::Request> got;
    for (int i = 0; i < 500 && got.empty(); ++i) {
        got = startd->requests();
        if (got.empty()) usleep(10000);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, CMD_CkptOrder);
    CkptParms* p = dynamic_cast<CkptParms*>(got[0].record);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->stepId.chars()), st->id().chars());
    EXPECT_EQ(p->orderType, CkptParms::CKPT_AND_HOLD);
    // The step waits for the outcome; nobody has been answered yet.
    EXPECT_EQ(st->ckptRunning, 1);
    EXPECT_EQ(st->ckptReplyPort, requester->port());
    EXPECT_EQ(st->ckptOrderType, CkptParms::CKPT_AND_HOLD);
    EXPECT_TRUE(requester->requests().empty());
}

// The inbound daemon relays as root of a machine of this cluster, and
// still the order is only its mapped user's: bob may not checkpoint root's
// job, and root named by another cluster is nobody here. Each refusal and
// the outcome of bob's own checkpoint go back as RemoteCkptUpdate (146) to
// the inbound daemon, with the way back to the requester.
TEST_F(CkptOrders, ARelayedOrderIsItsMappedUsersAndIsAnsweredThroughTheInboundDaemon)
{
    FakeDaemon inbound([&](int, KwStream& s, int* keep) -> Element* {
        *keep = 0;
        return inbound.replyInt(s, 1);
    });
    ASSERT_TRUE(inbound.start());
    ConfigStore& c = ConfigStore::instance();
    c.set_host_name(d->hostName());
    ASSERT_TRUE(write_whole(dir + "/Vorax_config",
                            "MACHINE_LIST = 127.0.0.1\nSCHEDD_STREAM_PORT = " + std::to_string(inbound.port()) + "\n",
                            0644));
    ASSERT_EQ(c.load((dir + "/Vorax_config").c_str()), 1);
    auto way = [] {
        RemoteCmdParms* r = new RemoteCmdParms();
        r->origCluster = "east";
        r->remoteCluster = "west";
        r->origHostName = "east2";
        r->origSchedd = "east1";
        r->remoteSchedd = "127.0.0.1";
        r->targetSchedd = "west2";
        r->socketPort = 4711;
        return r;
    };
    auto reports = [&](size_t want) {
        std::vector<FakeDaemon::Request> got;
        for (int i = 0; i < 500 && got.size() < want; ++i) {
            got = inbound.requests();
            if (got.size() < want) usleep(10000);
        }
        return got;
    };
    KvStep* st = runningStep(1);
    ASSERT_NE(st, nullptr);
    struct Refusal {
        const char* user;
        const char* text;
    } refusals[] = {{"bob", "User bob is not authorized to checkpoint the job"},
                    {"root", "User root is not valid on host"}};
    size_t n = 0;
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.user);
        order(st->id().chars(), CkptParms::CKPT_DEFAULT, 4711, r.user, way());
        std::vector<FakeDaemon::Request> got = reports(++n);
        ASSERT_EQ(got.size(), n);
        EXPECT_EQ(got.back().code, CMD_RemoteCkptUpdate);
        CkptUpdateData* u = dynamic_cast<CkptUpdateData*>(got.back().record);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->event, CkptUpdateData::START_FAILED);
        EXPECT_NE(std::string(u->messages.chars()).find(r.text), std::string::npos) << u->messages.chars();
        ASSERT_NE(u->remoteParms, nullptr);
        EXPECT_EQ(std::string(u->remoteParms->origHostName.chars()), "east2");
        EXPECT_EQ(std::string(u->remoteParms->origSchedd.chars()), "east1");
        EXPECT_EQ(u->remoteParms->socketPort, 4711);
        EXPECT_EQ(st->ckptRunning, 0);
    }
    EXPECT_TRUE(startd->requests().empty());

    // bob's own job: the order goes on, the step keeps the way back until
    // the end of the checkpoint is sent along it.
    st->job()->credential()->uname = "bob";
    order(st->id().chars(), CkptParms::CKPT_DEFAULT, 4711, "bob", way());
    for (int i = 0; i < 500 && startd->requests().empty(); ++i) usleep(10000);
    ASSERT_EQ(startd->requests().size(), 1u);
    ASSERT_NE(st->ckptRemoteParms, nullptr);
    hand_ckpt_report(st->id(), CkptUpdateData::ENDED, 0, 100, 110, "done\n");
    std::vector<FakeDaemon::Request> got = reports(n + 1);
    ASSERT_EQ(got.size(), n + 1);
    CkptUpdateData* u = dynamic_cast<CkptUpdateData*>(got.back().record);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->event, CkptUpdateData::ENDED);
    ASSERT_NE(u->remoteParms, nullptr);
    EXPECT_EQ(std::string(u->remoteParms->origCluster.chars()), "east");
    EXPECT_EQ(st->ckptRemoteParms, nullptr);
    EXPECT_EQ(st->ckptReplyPort, -1);
}

}  // namespace
