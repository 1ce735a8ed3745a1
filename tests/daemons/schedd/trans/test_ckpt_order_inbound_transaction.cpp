// A checkpoint order (94) served by the job queue daemon over loopback: each
// refusal answered to the waiting requester as a start failure with its
// text (none for an abort, none without a reply port), and an accepted
// order passed on to the execution daemon of the step's first machine.
#include "../spooled_daemon_fixture.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "foundation/wire/all_commands.h"
#include "foundation/wire/connection_socket.h"
#include "munge_fixture.h"
#include "records/job/credential.h"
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
    void order(const std::string& stepId, int type, int replyPort)
    {
        CkptParms* p = new CkptParms();
        p->get_ref("test");
        p->stepId = stepId.c_str();
        p->orderType = type;
        p->replyPort = replyPort;
        p->userName = "root";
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

}  // namespace
