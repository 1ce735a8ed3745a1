// The main cluster's poll of a local central manager (184): the answer a
// negotiator gives by its role, what the answer makes of the polled
// cluster, and that only the main cluster's central manager marks the
// main cluster up at a local.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>

#include <atomic>

#include "central_manager_set.h"
#include "log_capture.h"
#include "munge_fixture.h"
#include "wait_for.h"
#include "scaleacross/polling_local_cm_transaction.h"

namespace {

using cm_set::CentralManagerSet;

TEST(PollingLocalCM, TheAnswerAndTheMainClusterMarkFollowRoleAndSender)
{
    struct Row {
        char self;     // this cluster (0: scale-across off)
        char sender;   // the cluster whose central manager polled (0: none)
        int answer;
        bool mainUp;   // the main cluster's mark afterwards
    } rows[] = {
        {'A', 'M', 1, true},
        // Another member's central manager, or a machine of no member,
        // does not vouch for the main cluster.
        {'A', 'B', 1, false},
        {'A', 0, 1, false},
        // The main cluster itself and a cluster outside scale-across
        // scheduling answer 0 and mark nothing.
        {'M', 'M', 0, false},
        {0, 'M', 0, false},
    };
    int n = 0;
    for (const Row& r : rows) {
        CentralManagerSet set(r.self);
        EXPECT_EQ(PollingLocalCMInboundTransaction::answer(), r.answer) << "row " << n;
        PollingLocalCMInboundTransaction::polledBy(r.sender ? set.named(r.sender) : nullptr);
        cm::waitForClusterMarkings();
        EXPECT_EQ(set.up('M'), r.mainUp) << "row " << n;
        EXPECT_EQ(set.M->flagIsSet(KwMCluster::CM_CONTACT_KNOWN) != 0, r.mainUp) << "row " << n;
        ++n;
    }
}

// Any answer makes the polled cluster's contact known.
TEST(PollingLocalCM, OnlyAnAnswerOneMarksThePolledClusterUp)
{
    struct Row {
        int answer;
        bool up;
        const char* line;
    } rows[] = {
        {1, true, "local cluster, A. Cluster allows scale across jobs."},
        {0, false, "local cluster, A. Cluster does not allow scale across jobs."},
        {7, false, "local cluster, A. Cluster does not allow scale across jobs."},
    };
    for (const Row& r : rows) {
        CentralManagerSet set('M');
        PollingLocalCMOutboundTransaction* t = new PollingLocalCMOutboundTransaction(set.A);
        t->get_ref("test");
        LogCapture log(D_FULLDEBUG);
        t->answered(r.answer);
        cm::waitForClusterMarkings();
        EXPECT_TRUE(set.A->flagIsSet(KwMCluster::CM_CONTACT_KNOWN)) << r.answer;
        EXPECT_EQ(set.up('A'), r.up) << r.answer;
        EXPECT_EQ(log.count(r.line), 1) << r.answer;
        t->rel_ref("test");
    }
}

TEST(PollingLocalCM, ThePolledLocalAnswersOneIntAndAStrangerMarksNothing)
{
    CentralManagerSet set('A');
    int answer = -5;
    int status = cm_set::runInbound<PollingLocalCMInboundTransaction>(
        "cm-nowhere", [](KwStream& out) { out.endofrecord(TRUE); },
        [&](KwStream& back) { EXPECT_TRUE(back.route(answer)); });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(answer, 1);
    EXPECT_FALSE(set.up('M'));
}

TEST(PollingLocalCM, ThePollerReadsTheAnswerFromItsOwnRecord)
{
    CentralManagerSet set('M');
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        // The polled side's answer is there before the request is written.
        KwStream reply(new FileDesc(dup(fds[1])), XDR_ENCODE);
        int one = 1;
        ASSERT_TRUE(reply.route(one));
        ASSERT_TRUE(reply.endofrecord(TRUE));
    }
    PollingLocalCMOutboundTransaction* t = new PollingLocalCMOutboundTransaction(set.A);
    t->get_ref("test");
    {
        KwStream s(new FileDesc(fds[0]), XDR_ENCODE);
        t->stream = &s;
        t->do_command();
        t->stream = nullptr;
    }
    EXPECT_EQ(t->status, 1);
    cm::waitForClusterMarkings();
    EXPECT_TRUE(set.up('A'));
    EXPECT_EQ(t->reInit(1), OutboundTransAction::REINIT_GIVE_UP);
    t->rel_ref("test");
    close(fds[1]);
}

// Only the answer tells whether the poll went through: a request that
// could not be written is no failure of its own, and an answer that
// cannot be read is logged once.
TEST(PollingLocalCM, TheAckLineIsWrittenOnlyWhenTheAnswerCannotBeRead)
{
    struct Row {
        bool answered;   // the polled side's answer is there
        bool up;
        int ackLines;
    } rows[] = {{true, true, 0}, {false, false, 1}};
    for (const Row& r : rows) {
        CentralManagerSet set('M');
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        if (r.answered) {
            KwStream reply(new FileDesc(dup(fds[1])), XDR_ENCODE);
            int one = 1;
            ASSERT_TRUE(reply.route(one));
            ASSERT_TRUE(reply.endofrecord(TRUE));
        }
        close(fds[1]);
        // The request cannot be written.
        shutdown(fds[0], SHUT_WR);
        PollingLocalCMOutboundTransaction* t = new PollingLocalCMOutboundTransaction(set.A);
        t->get_ref("test");
        LogCapture log(D_FULLDEBUG);
        {
            KwStream s(new FileDesc(fds[0]), XDR_ENCODE);
            t->stream = &s;
            t->do_command();
            t->stream = nullptr;
        }
        cm::waitForClusterMarkings();
        EXPECT_EQ(t->status, r.answered ? 1 : 0) << r.answered;
        EXPECT_EQ(set.up('A'), r.up) << r.answered;
        EXPECT_EQ(log.count("SA: can't receive ack from cm of local cluster, A, errorCode = 0"), r.ackLines)
            << r.answered;
        t->rel_ref("test");
    }
}

// A cluster record whose end the test sees.
struct WatchedCluster : KwMCluster {
    explicit WatchedCluster(std::atomic<int>& gone) : gone(gone) {}
    ~WatchedCluster() override { gone++; }
    std::atomic<int>& gone;
};

// A loopback listener that takes one connection and holds it open.
struct HeldPeer {
    HeldPeer()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
    }
    ~HeldPeer()
    {
        if (conn >= 0)
            close(conn);
        close(listener);
    }
    // The connection, once its first bytes (the request) are there.
    bool requestArrived()
    {
        pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return false;
        conn = accept(listener, nullptr, nullptr);
        pollfd q = {conn, POLLIN, 0};
        return conn >= 0 && poll(&q, 1, 10000) == 1;
    }
    int listener = -1;
    int conn = -1;
    int port = 0;
};

// A reread that drops a cluster while its poll is under way leaves the poll
// the cluster's last holder: the poll's end takes the cluster, and with it
// the queue the poll runs on, on that queue's own thread.
TEST(PollingLocalCM, AClusterARereadDropsWhilePolledGoesWhenThePollEnds)
{
    if (MungeDaemon::shared() == nullptr)
        GTEST_SKIP() << "no munged available";
    HeldPeer peer;
    ASSERT_GT(peer.port, 0);
    std::atomic<int> gone{0};
    KwMCluster* c = new WatchedCluster(gone);
    c->name = "D";
    c->cmName = "127.0.0.1";
    c->cmPort = peer.port;
    c->get_ref("test");
    ASSERT_EQ(KwMCluster::add(c), 1);
    PollingLocalCMOutboundTransaction::queue(c);
    ASSERT_TRUE(peer.requestArrived());
    // The reread: the registry and every other holder let the cluster go.
    KwMCluster::remove("D");
    c->rel_ref("test");
    EXPECT_EQ(gone.load(), 0) << "the poll still holds the cluster";
    // The central manager goes away without an answer.
    close(peer.conn);
    peer.conn = -1;
    EXPECT_TRUE(wait_for([&] { return gone.load() == 1; }, 10000));
}

}  // namespace
