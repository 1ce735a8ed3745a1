// The outbound queue against a peer on loopback that this test plays: it
// accepts, refuses or is not there, and records every order it saw.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "free_port.h"
#include "log_capture.h"
#include "munge_fixture.h"
#include "wait_for.h"
#include "foundation/concurrency/thread.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/auth/kw_handshake.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "records/machine/kw_machine.h"

namespace {

// What the peer saw of one order.
struct Seen {
    int value;
    int version;
};

// A daemon of one code: every transaction carries an int, and the peer
// answers 1 (done) or 0 (refused) as its policy says.
class Peer {
public:
    explicit Peer(int atPort = 0)
    {
        string err;
        fd = kw_tcp_listen("127.0.0.1", atPort, 16, &port, err);
        if (fd >= 0) thr = std::thread([this] { run(); });
    }
    ~Peer() { stop(); }
    void stop()
    {
        stopping = 1;
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (thr.joinable()) thr.join();
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void setPolicy(std::function<int(int)> p)
    {
        std::lock_guard<std::mutex> g(mtx);
        policy = p;
    }
    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> g(mtx);
        return orders;
    }
    std::vector<int> values()
    {
        std::vector<int> v;
        for (const Seen& s : seen()) v.push_back(s.value);
        return v;
    }
    int connections() const { return accepted; }
    // Each connection carries one order and is then closed by the peer;
    // answer 0: the order is a report that gets no answer.
    void closeAfterOne(int answer)
    {
        oneShot = 1;
        answers = answer;
    }
    int closedConnections() const { return closed; }
    // Reads every order and answers none, keeping the connection open.
    void setSilent(int on) { answers = on ? 0 : 1; }

    int fd = -1;
    int port = 0;

private:
    void run()
    {
        while (!stopping) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            accepted++;
            serve(c);
            closed++;
        }
    }
    void serve(int c)
    {
        KwStream s(new ConnectionSocket(c), XDR_DECODE);
        s.socket()->setTimeout(5000);
        string reason;
        if (!kw_server_handshake(s, KW_CONN_TCP, reason)) return;
        for (;;) {
            s.decode();
            unsigned int route = 0;
            int version = 0;
            if (!xdr_u_int(s.xdr(), &route) || !xdr_int(s.xdr(), &version)) break;
            if ((route & 0xFFFFFF) == 0) break;
            int value = 0;
            if (!xdr_int(s.xdr(), &value)) break;
            s.skiprecord();
            int answer;
            {
                std::lock_guard<std::mutex> g(mtx);
                orders.push_back(Seen{value, version});
                answer = policy ? policy(value) : 1;
            }
            if (answers) {
                s.encode();
                if (!xdr_int(s.xdr(), &answer) || !s.endofrecord(TRUE)) break;
            }
            if (oneShot) break;
        }
    }
    std::thread thr;
    std::atomic<int> stopping{0};
    std::atomic<int> accepted{0};
    std::atomic<int> closed{0};
    std::atomic<int> oneShot{0};
    std::atomic<int> answers{1};
    std::mutex mtx;
    std::function<int(int)> policy;
    std::vector<Seen> orders;
};

// What the queue did with the orders of one test.
struct Book {
    std::mutex mtx;
    std::vector<int> failures;     // value per failed attempt, in order
    std::vector<int> versions;     // peer version the order saw, per exchange
    std::atomic<int> done{0};
    std::atomic<int> cancels{0};
    std::atomic<int> destroyed{0};
    std::vector<int> failuresOf(int v)
    {
        std::lock_guard<std::mutex> g(mtx);
        std::vector<int> out;
        for (int f : failures)
            if (f == v) out.push_back(f);
        return out;
    }
};

// One order: sends its value, reads the answer, marks a 0 as refused.
class Order : public OutboundTransAction {
public:
    Order(Book* b, int v, _reinit_rc onFail = REINIT_RESEND)
        : OutboundTransAction(CMD_JobStart, KW_SOCK_STREAM), book(b), value(v), answerOnFail(onFail)
    {
    }
    ~Order() override { book->destroyed++; }
    void do_command() override
    {
        {
            std::lock_guard<std::mutex> g(book->mtx);
            book->versions.push_back(remoteVersion());
        }
        if (!status) return;
        status = stream->route(value) && stream->endofrecord(TRUE);
        if (!status) return;
        int answer = -1;
        stream->decode();
        status = stream->route(answer) && stream->skiprecord();
        if (!status) return;
        if (answer == 0) setRefused();
        else book->done++;
    }
    _reinit_rc reInit(int) override
    {
        std::lock_guard<std::mutex> g(book->mtx);
        book->failures.push_back(value);
        return answerOnFail;
    }
    void cancel() override { book->cancels++; }
    Book* book;
    int value;
    _reinit_rc answerOnFail;
};

// A report: sends its value and reads no answer (as the job queue
// daemon's checkpoint report to a waiting requester).
class Report : public Order {
public:
    Report(Book* b, int v) : Order(b, v) {}
    void do_command() override
    {
        if (status) status = stream->route(value) && stream->endofrecord(TRUE);
        if (status) book->done++;
    }
};

int indexOf(const std::vector<int>& v, int value, int nth = 0)
{
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] == value && nth-- == 0) return static_cast<int>(i);
    return -1;
}

class MachineQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        munge = MungeDaemon::shared();
        if (munge == nullptr) GTEST_SKIP() << "no munged available";
        MachineQueue::setDefaultConnectTimeout(2000);
    }
    // A stream queue to port on loopback with short back-offs.
    static std::unique_ptr<MachineQueue> queueTo(const char* host, int port, int attempts, int initialMs, int maxMs)
    {
        std::unique_ptr<MachineQueue> q(new MachineQueue(MachineQueue::STREAM_QUEUE, host, "127.0.0.1", port));
        q->setRetryLimit(attempts);
        q->setBackoff(initialMs, maxMs);
        q->setLinger(200);
        return q;
    }
    MungeDaemon* munge = nullptr;
};

TEST_F(MachineQueueTest, RefusedOrderIsDroppedAfterItsTriesWhileTheOrdersBehindItGoOn)
{
    Peer peer;
    ASSERT_GE(peer.fd, 0);
    peer.setPolicy([](int v) { return v == 1 ? 0 : 1; });
    Book book;
    LogCapture log(D_ALWAYS);
    {
        std::unique_ptr<MachineQueue> qp = queueTo("refuser", peer.port, 3, 150, 300);
        MachineQueue& q = *qp;
        for (int v = 1; v <= 3; v++) ASSERT_EQ(q.enQueue(new Order(&book, v), nullptr), 1);
        ASSERT_TRUE(q.drain(10000));
    }
    std::vector<int> v = peer.values();
    // Three tries of order 1; 2 and 3 delivered before its second try.
    ASSERT_EQ(v.size(), 5u) << ::testing::PrintToString(v);
    EXPECT_EQ(v[0], 1);
    EXPECT_LT(indexOf(v, 2), indexOf(v, 1, 1));
    EXPECT_LT(indexOf(v, 3), indexOf(v, 1, 1));
    EXPECT_EQ(indexOf(v, 1, 2), 4);
    EXPECT_EQ(book.done.load(), 2);
    EXPECT_EQ(book.failuresOf(1).size(), 3u);
    EXPECT_TRUE(book.failuresOf(2).empty());
    EXPECT_EQ(book.cancels.load(), 1);      // the queue's bound ended it
    EXPECT_EQ(book.destroyed.load(), 3);
    EXPECT_EQ(log.count("dropped after 3 attempts: retry limit reached"), 1);
}

TEST_F(MachineQueueTest, ReInitAnswersDecideWhatBecomesOfARefusedOrder)
{
    struct Case {
        const char* name;
        OutboundTransAction::_reinit_rc answer;
        size_t tries;          // exchanges of the refused order
        int droppedLine;       // the catalogued "dropped" line
        int cancels;
    } cases[] = {
        {"handed on", OutboundTransAction::REINIT_HANDED_ON, 1, 0, 0},
        {"give up", OutboundTransAction::REINIT_GIVE_UP, 1, 1, 0},
        {"resend", OutboundTransAction::REINIT_RESEND, 2, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        ASSERT_GE(peer.fd, 0);
        peer.setPolicy([](int v) { return v == 7 ? 0 : 1; });
        Book book;
        LogCapture log(D_ALWAYS);
        {
            std::unique_ptr<MachineQueue> qp = queueTo("answers", peer.port, 2, 20, 40);
            MachineQueue& q = *qp;
            ASSERT_EQ(q.enQueue(new Order(&book, 7, c.answer), nullptr), 1);
            ASSERT_EQ(q.enQueue(new Order(&book, 8), nullptr), 1);
            ASSERT_TRUE(q.drain(10000));
        }
        std::vector<int> v = peer.values();
        EXPECT_EQ(std::count(v.begin(), v.end(), 7), static_cast<long>(c.tries)) << ::testing::PrintToString(v);
        EXPECT_EQ(std::count(v.begin(), v.end(), 8), 1);
        EXPECT_EQ(log.count("Transaction JobStart (3) to answers dropped"), c.droppedLine);
        EXPECT_EQ(book.cancels.load(), c.cancels);
        EXPECT_EQ(book.destroyed.load(), 2);
    }
}

TEST_F(MachineQueueTest, PeerThatIsDownHoldsTheQueueInOrderWithItsBackoff)
{
    int port = free_loopback_port();
    ASSERT_GT(port, 0);
    Book book;
    std::unique_ptr<MachineQueue> qp = queueTo("down", port, 20, 60, 60);
    MachineQueue& q = *qp;
    ASSERT_EQ(q.enQueue(new Order(&book, 1), nullptr), 1);
    ASSERT_EQ(q.enQueue(new Order(&book, 2), nullptr), 1);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return book.failuresOf(1).size() >= 3; }, 10000));
    auto spent = std::chrono::steady_clock::now() - t0;
    // Two back-offs separate the three failed attempts; nothing passed 1.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), 2 * 60 - 5);
    EXPECT_TRUE(book.failuresOf(2).empty());
    EXPECT_EQ(q.queuedCount(), 2);

    // The peer comes up on that port: both go, in order, 1 first.
    Peer peer(port);
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(q.drain(10000));
    EXPECT_EQ(peer.values(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(book.failuresOf(2).empty());
    EXPECT_EQ(book.destroyed.load(), 2);
}

TEST_F(MachineQueueTest, BlockedQueueHoldsItsOrdersUntilReleasedAndKeepsTheirOrder)
{
    Peer peer;
    ASSERT_GE(peer.fd, 0);
    Book book;
    std::unique_ptr<MachineQueue> qp = queueTo("blocked", peer.port, 3, 20, 40);
    MachineQueue& q = *qp;
    ASSERT_EQ(q.enQueue(new Order(&book, 1), nullptr), 1);
    ASSERT_TRUE(q.drain(5000));
    q.blockQueue();
    EXPECT_TRUE(q.isBlocked());
    for (int v = 2; v <= 4; v++) ASSERT_EQ(q.enQueue(new Order(&book, v), nullptr), 1);
    settle(300);
    EXPECT_EQ(peer.values(), (std::vector<int>{1}));
    EXPECT_EQ(q.queuedCount(), 3);
    EXPECT_EQ(q.drain(1000), 0);    // at once: nothing goes while blocked
    q.unBlockQueue();
    EXPECT_FALSE(q.isBlocked());
    ASSERT_TRUE(q.drain(10000));
    EXPECT_EQ(peer.values(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(book.destroyed.load(), 4);
}

TEST_F(MachineQueueTest, RetargetSendsTheRestToTheNewPeer)
{
    Peer oldPeer, newPeer;
    ASSERT_GE(oldPeer.fd, 0);
    ASSERT_GE(newPeer.fd, 0);
    Book book;
    std::unique_ptr<MachineQueue> qp = queueTo("cm-old", oldPeer.port, 3, 20, 40);
    MachineQueue& q = *qp;
    q.setLinger(5000);   // the connection to the old peer would stay open
    ASSERT_EQ(q.enQueue(new Order(&book, 1), nullptr), 1);
    ASSERT_TRUE(wait_for([&] { return book.done.load() == 1; }, 5000));
    q.blockQueue();
    ASSERT_EQ(q.enQueue(new Order(&book, 2), nullptr), 1);
    q.retarget("cm-new", "127.0.0.1", newPeer.port);
    q.unBlockQueue();
    ASSERT_EQ(q.enQueue(new Order(&book, 3), nullptr), 1);
    ASSERT_TRUE(wait_for([&] { return book.done.load() == 3; }, 10000));
    EXPECT_EQ(oldPeer.values(), (std::vector<int>{1}));
    EXPECT_EQ(newPeer.values(), (std::vector<int>{2, 3}));
    EXPECT_STREQ(q.hostName(), "cm-new");
    EXPECT_EQ(q.port(), newPeer.port);
}

TEST_F(MachineQueueTest, LingerKeepsAStreamOpenButADrainEndsItAtOnce)
{
    Peer peer;
    ASSERT_GE(peer.fd, 0);
    Book book;
    std::unique_ptr<MachineQueue> q = queueTo("linger", peer.port, 3, 20, 40);
    q->setLinger(60000);
    // A queue that streams: each order rides the lingering connection.
    for (int v = 1; v <= 2; v++) {
        ASSERT_EQ(q->enQueue(new Order(&book, v), nullptr), 1);
        ASSERT_TRUE(wait_for([&] { return book.done.load() == v; }, 5000));
    }
    EXPECT_EQ(peer.connections(), 1);
    // A sender waiting for the end is not held for the linger: the drain
    // ends the lingering connection, well inside its bound.
    EXPECT_EQ(q->drain(20000), 1);
    // Orders queued and drained together leave no connection behind either.
    ASSERT_EQ(q->enQueue(new Order(&book, 3), nullptr), 1);
    EXPECT_EQ(q->drain(20000), 1);
    EXPECT_EQ(peer.values(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(peer.connections(), 2);
}

// A sender that waits for its own order: answered, it returns 1 and the
// connection stays for what follows; past its bound the order is given up,
// its exchange cut off, and the next one goes on a new connection.
TEST_F(MachineQueueTest, WaitForOneOrderEndsWithItsAnswerOrGivesItUpAtItsBound)
{
    Peer peer;
    ASSERT_GE(peer.fd, 0);
    Book book;
    std::unique_ptr<MachineQueue> q = queueTo("wait-for", peer.port, 3, 20, 40);
    q->setLinger(60000);
    auto queued = [&](int v) {
        Order* o = new Order(&book, v);
        o->get_ref(nullptr);
        EXPECT_EQ(q->enQueue(o, nullptr), 1);
        return o;
    };
    Order* first = queued(1);
    EXPECT_EQ(q->waitFor(first, 20000), 1);
    EXPECT_EQ(book.done.load(), 1);
    first->rel_ref(nullptr);
    peer.setSilent(1);
    Order* unanswered = queued(2);
    ASSERT_TRUE(wait_for([&] { return peer.values().size() == 2; }, 5000));
    // Its bound is over while it waits for the answer.
    EXPECT_EQ(q->waitFor(unanswered, 0), 0);
    EXPECT_TRUE(unanswered->isPurged());
    unanswered->rel_ref(nullptr);
    peer.setSilent(0);
    Order* next = queued(3);
    EXPECT_EQ(q->waitFor(next, 20000), 1);
    next->rel_ref(nullptr);
    EXPECT_EQ(peer.values(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(book.done.load(), 2);
    EXPECT_TRUE(book.failuresOf(2).empty());
    EXPECT_EQ(q->connectionsOpened(), 2);
}

TEST_F(MachineQueueTest, ConnectionThePeerClosedWhileIdleIsNotReusedForTheNextOrder)
{
    // The peer takes one order per connection and closes it (a requester
    // waiting for its one answer); the queue still lingers on its end.
    for (int answered : {0, 1}) {
        SCOPED_TRACE(answered ? "an order that is answered" : "a report without an answer");
        Peer peer;
        ASSERT_GE(peer.fd, 0);
        peer.closeAfterOne(answered);
        Book book;
        std::unique_ptr<MachineQueue> q = queueTo("one-shot", peer.port, 3, 20, 40);
        q->setLinger(60000);
        auto order = [&](int v) -> OutboundTransAction* {
            return answered ? new Order(&book, v) : new Report(&book, v);
        };
        ASSERT_EQ(q->enQueue(order(1), nullptr), 1);
        ASSERT_TRUE(wait_for([&] { return book.destroyed.load() == 1 && peer.closedConnections() == 1; }, 5000));
        ASSERT_EQ(q->enQueue(order(2), nullptr), 1);
        // The sender counts the order done after the peer has it.
        EXPECT_TRUE(wait_for([&] { return peer.values().size() >= 2 && book.done.load() == 2; }, 5000));
        EXPECT_EQ(peer.values(), (std::vector<int>{1, 2}));
        // Noticed before the order went out: no failed attempt.
        EXPECT_TRUE(book.failuresOf(2).empty());
        EXPECT_EQ(book.done.load(), 2);
        EXPECT_EQ(peer.connections(), 2);
        EXPECT_EQ(q->connectionsOpened(), 2);
        EXPECT_EQ(q->drain(10000), 1);
        EXPECT_EQ(book.destroyed.load(), 2);
    }
}

TEST_F(MachineQueueTest, AQueueThatAwaitsThePeersEndDrainsOnlyOnceThePeerHandledTheReport)
{
    // The peer is slow with each report; a drain of a queue that awaits
    // the peer's end returns after the peer has handled it, so that the
    // next report, on a new connection, cannot overtake it.
    Peer peer;
    ASSERT_GE(peer.fd, 0);
    peer.closeAfterOne(0);
    std::atomic<int> handled{0};
    peer.setPolicy([&](int) {
        usleep(300000);
        handled++;
        return 1;
    });
    Book book;
    std::unique_ptr<MachineQueue> q = queueTo("ordered", peer.port, 3, 20, 40);
    q->setAwaitPeerEnd(1);
    for (int v = 1; v <= 2; v++) {
        ASSERT_EQ(q->enQueue(new Report(&book, v), nullptr), 1);
        ASSERT_EQ(q->drain(20000), 1);
        EXPECT_EQ(handled.load(), v);
    }
    EXPECT_EQ(peer.values(), (std::vector<int>{1, 2}));
    EXPECT_EQ(peer.connections(), 2);
}

// A held connection: a drain returns with it still open, the next order
// rides it, and it ends (end of transmission, then the peer's end) when
// its time is over or when the owner ends it, which waits until the peer
// has handled all it read, also a report it does not answer.
TEST_F(MachineQueueTest, AHeldConnectionCarriesTheOrdersOfSeveralDrainsAndEndsWithThePeersEnd)
{
    Peer peer;
    ASSERT_GE(peer.fd, 0);
    std::atomic<int> handled{0};
    peer.setPolicy([&](int v) {
        if (v == 3) usleep(300000);
        handled++;
        return 1;
    });
    Book book;
    std::unique_ptr<MachineQueue> q = queueTo("held", peer.port, 3, 20, 40);
    q->setAwaitPeerEnd(1);
    q->setHoldConnection(60000);
    for (int v = 1; v <= 2; v++) {
        ASSERT_EQ(q->enQueue(new Order(&book, v), nullptr), 1);
        ASSERT_EQ(q->drain(20000), 1);
        EXPECT_EQ(book.done.load(), v);
    }
    ASSERT_EQ(q->enQueue(new Report(&book, 3), nullptr), 1);
    ASSERT_EQ(q->drain(20000), 1);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(peer.closedConnections(), 0);
    q->endHeldConnection();
    EXPECT_EQ(handled.load(), 3);
    EXPECT_TRUE(wait_for([&] { return peer.closedConnections() == 1; }, 5000));
    EXPECT_EQ(peer.values(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(q->connectionsOpened(), 1);

    // A short hold ends by itself; the next order opens a new connection
    // without a failed attempt, as it does after the peer closed the held one.
    q->setHoldConnection(50);
    ASSERT_EQ(q->enQueue(new Order(&book, 4), nullptr), 1);
    ASSERT_EQ(q->drain(20000), 1);
    EXPECT_TRUE(wait_for([&] { return peer.closedConnections() == 2; }, 5000));
    peer.closeAfterOne(1);
    q->setHoldConnection(60000);
    for (int v = 5; v <= 6; v++) {
        ASSERT_EQ(q->enQueue(new Order(&book, v), nullptr), 1);
        ASSERT_EQ(q->drain(20000), 1);
        ASSERT_TRUE(wait_for([&] { return peer.closedConnections() == v - 2; }, 5000));
    }
    EXPECT_EQ(peer.values(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(book.failures.empty());
    EXPECT_EQ(book.done.load(), 6);
    EXPECT_EQ(q->connectionsOpened(), 4);
}

// What a library leaves of a thread's state (the TLS layer's random
// generators) is freed by the sender thread itself before it ends, through
// the one function the library named, and only once one was named.
std::atomic<int> g_released{0};
std::atomic<bool> g_releasedOnTestThread{false};
std::thread::id g_testThread;
void countRelease()
{
    g_released++;
    if (std::this_thread::get_id() == g_testThread) g_releasedOnTestThread = true;
}

TEST_F(MachineQueueTest, EachSenderThreadFreesTheStateALibraryNamedBeforeItEnds)
{
    Peer peer;
    ASSERT_GE(peer.fd, 0);
    Book book;
    g_testThread = std::this_thread::get_id();
    g_released = 0;
    {
        std::unique_ptr<MachineQueue> q = queueTo("plain", peer.port, 2, 100, 200);
        ASSERT_EQ(q->enQueue(new Order(&book, 1), nullptr), 1);
        ASSERT_TRUE(q->drain(10000));
    }
    EXPECT_EQ(g_released.load(), 0);   // nothing named: nothing called

    Thread::set_thread_state_release(&countRelease);
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        const int before = g_released.load();
        {
            std::unique_ptr<MachineQueue> q = queueTo("tls", peer.port, 2, 100, 200);
            ASSERT_EQ(q->enQueue(new Order(&book, 1 + round), nullptr), 1);
            ASSERT_TRUE(q->drain(10000));
        }
        // The queue's end waits for its sender, which freed its state first.
        EXPECT_EQ(g_released.load(), before + 1);
    }
    Thread::set_thread_state_release(nullptr);
    EXPECT_FALSE(g_releasedOnTestThread.load());
    EXPECT_EQ(book.done.load(), 3);
}

TEST_F(MachineQueueTest, SynchronousEnqueueReturnsWithTheOrderCarriedOut)
{
    Peer peer;
    ASSERT_GE(peer.fd, 0);
    peer.setPolicy([](int v) { return v == 5 ? 0 : 1; });
    Book book;
    std::unique_ptr<MachineQueue> qp = queueTo("sync", peer.port, 2, 10, 20);
    MachineQueue& q = *qp;
    q.setSynchronous(1);
    ASSERT_EQ(q.enQueue(new Order(&book, 4), nullptr), 1);
    EXPECT_EQ(book.done.load(), 1);
    EXPECT_EQ(book.destroyed.load(), 1);
    ASSERT_EQ(q.enQueue(new Order(&book, 5), nullptr), 1);   // refused twice, then given up
    EXPECT_EQ(book.failuresOf(5).size(), 2u);
    EXPECT_EQ(book.destroyed.load(), 2);
    EXPECT_EQ(q.queuedCount(), 0);

    // A peer that is down: the call returns once the tries are used up.
    int port = free_loopback_port();
    std::unique_ptr<MachineQueue> downp = queueTo("sync-down", port, 3, 10, 20);
    MachineQueue& down = *downp;
    down.setSynchronous(1);
    ASSERT_EQ(down.enQueue(new Order(&book, 6), nullptr), 1);
    EXPECT_EQ(book.failuresOf(6).size(), 3u);
    EXPECT_EQ(book.destroyed.load(), 3);
}

TEST_F(MachineQueueTest, ProtocolVersionOverrideIsAnnouncedAndAssumed)
{
    Peer peer;
    ASSERT_GE(peer.fd, 0);
    Book book;
    std::unique_ptr<MachineQueue> qp = queueTo("old-peer", peer.port, 2, 10, 20);
    MachineQueue& q = *qp;
    q.setProtocolVersion(150);
    ASSERT_EQ(q.enQueue(new Order(&book, 1), nullptr), 1);
    ASSERT_TRUE(q.drain(5000));
    q.setProtocolVersion(0);
    ASSERT_EQ(q.enQueue(new Order(&book, 2), nullptr), 1);
    ASSERT_TRUE(q.drain(5000));
    std::vector<Seen> s = peer.seen();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].version, 150);
    EXPECT_EQ(s[1].version, static_cast<int>(KW_PROTOCOL_VERSION));
    EXPECT_EQ(book.versions, (std::vector<int>{150, KW_PROTOCOL_VERSION}));
}

TEST_F(MachineQueueTest, PortQueueWithoutADestinationHoldsUntilItIsSet)
{
    Peer peer;
    ASSERT_GE(peer.fd, 0);
    Book book;
    LogCapture log(D_LOCKING);
    MachineQueue* q = new MachineQueue(MachineQueue::STREAM_QUEUE, "127.0.0.1", "", 0);
    EXPECT_EQ(q->queueName(), string("port 0"));
    EXPECT_EQ(log.count("Machine Queue port 0 reference count incremented to 1"), 1);
    q->setRetryLimit(2);
    ASSERT_EQ(q->enQueue(new Order(&book, 1), nullptr), 1);
    settle(200);
    EXPECT_EQ(q->queuedCount(), 1);
    EXPECT_TRUE(book.failuresOf(1).empty());
    q->setQueueParameters("Test", peer.port, KW_SOCK_STREAM);
    ASSERT_TRUE(q->drain(5000));
    EXPECT_EQ(peer.values(), (std::vector<int>{1}));
    EXPECT_STREQ(q->serviceName(), "Test");

    // The creator's reference and one more; the last release disposes.
    EXPECT_EQ(q->refCount(), 1);
    EXPECT_EQ(q->get_ref("test"), 2);
    EXPECT_EQ(q->rel_ref("test"), 1);
    q->blockQueue();
    ASSERT_EQ(q->enQueue(new Order(&book, 2), nullptr), 1);
    EXPECT_EQ(q->rel_ref("test"), 0);
    EXPECT_EQ(book.destroyed.load(), 2);   // the held order went with the queue
    EXPECT_EQ(book.cancels.load(), 1);
}

// A datagram with one int after the route word and version.
class DgramOrder : public OutboundTransAction {
public:
    explicit DgramOrder(int v) : OutboundTransAction(CMD_JobStart, KW_SOCK_DGRAM), value(v) {}
    void do_command() override
    {
        if (status) status = stream->route(value) && stream->endofrecord(TRUE);
    }
    int value;
};

TEST(MachineQueueForms, PathDatagramQueueSendsOneDatagramPerTransaction)
{
    char tmpl[] = "/tmp/vorax-mqd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/dgram";
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa), 0);
    {
        MachineQueue q(path.c_str(), KW_SOCK_DGRAM);
        EXPECT_EQ(q.kind(), MachineQueue::UNIX_DGRAM_QUEUE);
        ASSERT_EQ(q.enQueue(new DgramOrder(31), nullptr), 1);
        ASSERT_EQ(q.enQueue(new DgramOrder(32), nullptr), 1);
        ASSERT_TRUE(q.drain(5000));
    }
    for (int expect : {31, 32}) {
        struct pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        datum d;
        d.dptr = buf;
        d.dsize = static_cast<int>(n);
        KwStream s(&d, XDR_DECODE);
        unsigned int route = 0;
        int version = 0, value = 0;
        // No credential in front: the kernel names a Unix-domain sender.
        ASSERT_TRUE(xdr_u_int(s.xdr(), &route) && xdr_int(s.xdr(), &version) && xdr_int(s.xdr(), &value));
        EXPECT_EQ(static_cast<int>(route & 0xFFFFFF), static_cast<int>(CMD_JobStart));
        EXPECT_EQ(version, static_cast<int>(KW_PROTOCOL_VERSION));
        EXPECT_EQ(value, expect);
    }
    ::close(fd);
    ::unlink(path.c_str());
    ::rmdir(tmpl);
}

TEST(MachineQueueForms, NamesAndEndOfTransmission)
{
    struct Case {
        const char* name;
        std::function<MachineQueue*()> make;
        const char* queueName;
        SocketType type;
    } cases[] = {
        {"path stream", [] { return new MachineQueue("/tmp/x_startd_sun", KW_SOCK_STREAM); },
         "path /tmp/x_startd_sun", KW_SOCK_STREAM},
        {"path datagram", [] { return new MachineQueue("/tmp/x_dgram", KW_SOCK_DGRAM); }, "path /tmp/x_dgram",
         KW_SOCK_DGRAM},
        {"host and path", [] { return new MachineQueue("alpha", "/tmp/y_sun"); }, "path /tmp/y_sun",
         KW_SOCK_STREAM},
        {"port", [] { return new MachineQueue(MachineQueue::STREAM_QUEUE, "alpha", "", 9605); }, "port 9605",
         KW_SOCK_STREAM},
        {"datagram port", [] { return new MachineQueue(MachineQueue::DGRAM_QUEUE, "alpha", "", 9617); },
         "port 9617", KW_SOCK_DGRAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(D_LOCKING);
        MachineQueue* q = c.make();
        EXPECT_EQ(q->queueName(), string(c.queueName));
        EXPECT_EQ(q->refCount(), 1);
        EXPECT_EQ(q->socketType(), c.type);
        EXPECT_EQ(log.count(std::string("Machine Queue ") + c.queueName + " reference count incremented to 1"), 1);
        ASSERT_NE(q->eotTransaction(), nullptr);
        EXPECT_EQ(q->eotTransaction()->getCommandCode(), 0);
        EXPECT_EQ(q->eotTransaction()->getSocketType(), c.type);
        EXPECT_EQ(q->eotTransaction()->display_ref(), 1);
        q->rel_ref("test");
        EXPECT_EQ(log.count("Machine Queue " + std::string(c.queueName) + " reference count decremented to 0"), 1);
    }
}

// A queue's owner that only a transaction on that queue still holds (a
// cluster record whose poll is queued to its central manager when a
// reread has dropped the cluster): the transaction's end takes the owner,
// and with it the queue's last reference, on the queue's own thread.
thread_local bool t_endingOrder = false;

struct QueueOwner {
    MachineQueue* queue;
    ~QueueOwner() { queue->rel_ref("QueueOwner"); }
};

class OwnedQueue : public MachineQueue {
public:
    OwnedQueue(const char* host, std::atomic<int>& gone, std::atomic<int>& insideExchange)
        : MachineQueue(host), gone(gone), insideExchange(insideExchange)
    {
    }
    ~OwnedQueue() override
    {
        if (t_endingOrder) insideExchange++;
        gone++;
    }
    std::atomic<int>& gone;
    std::atomic<int>& insideExchange;
};

class OwnerOrder : public OutboundTransAction {
public:
    explicit OwnerOrder(QueueOwner* o) : OutboundTransAction(CMD_JobStart, KW_SOCK_STREAM), owner(o) {}
    ~OwnerOrder() override
    {
        t_endingOrder = true;
        delete owner;
        t_endingOrder = false;
    }
    void do_command() override { status = 1; }
    QueueOwner* owner;
};

TEST(MachineQueueLife, AQueueWhoseLastReferenceEndsWithItsOwnTransactionGoesOnceItsSenderIsDone)
{
    std::atomic<int> gone{0}, insideExchange{0};
    OwnedQueue* q = new OwnedQueue("alpha", gone, insideExchange);   // the owner's reference
    QueueOwner* owner = new QueueOwner{q};
    ASSERT_EQ(q->enQueue(new OwnerOrder(owner), nullptr), 1);
    ASSERT_TRUE(wait_for([&] { return gone.load() == 1; }, 10000));
    EXPECT_EQ(insideExchange.load(), 0) << "the queue was destroyed inside its own exchange";
}

TEST_F(MachineQueueTest, MachineRecordQueuesToItsDaemonsAndCancelsThem)
{
    Peer peer;
    ASSERT_GE(peer.fd, 0);
    Book book;
    KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine("127.0.0.1"));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->queueTransaction("Test", peer.port, new Order(&book, 1), KW_SOCK_STREAM, 0), 1);
    KwMachine::setMasterStreamPort(peer.port);
    ASSERT_EQ(m->queueStreamMaster(new Order(&book, 2)), 1);
    ASSERT_TRUE(wait_for([&] { return book.done.load() == 2; }, 10000));
    EXPECT_EQ(peer.values(), (std::vector<int>{1, 2}));
    // No port: nothing is queued, and the order is not left behind.
    EXPECT_EQ(m->queueTransaction("Nowhere", 0, new Order(&book, 9), KW_SOCK_STREAM, 0), 0);
    EXPECT_EQ(book.destroyed.load(), 3);

    // Orders to a daemon that is down wait in their queue; cancelling the
    // machine's transactions drops them.
    int down = free_loopback_port();
    for (int v = 3; v <= 5; v++)
        ASSERT_EQ(m->queueTransaction("Down", down, new Order(&book, v), KW_SOCK_STREAM, 0), 1);
    ASSERT_TRUE(wait_for([&] { return !book.failuresOf(3).empty(); }, 5000));
    m->cancelTransactions();
    ASSERT_TRUE(wait_for([&] { return book.destroyed.load() == 6; }, 20000));
    EXPECT_TRUE(book.failuresOf(4).empty());

    // A queue taken from the record still sends what it holds, then goes.
    LogCapture log(D_ALWAYS | D_LOCKING);
    for (int v = 6; v <= 8; v++)
        ASSERT_EQ(m->queueTransaction("API", peer.port, new Order(&book, v), KW_SOCK_STREAM, 0), 1);
    EXPECT_EQ(m->deleteQueue("API", peer.port, KW_SOCK_STREAM), 1);
    EXPECT_EQ(m->deleteQueue("API", peer.port, KW_SOCK_STREAM), 0);
    ASSERT_TRUE(wait_for([&] { return book.destroyed.load() == 9; }, 20000));
    EXPECT_EQ(book.done.load(), 5);
    ASSERT_TRUE(wait_for(
        [&] { return log.count("Machine Queue port " + std::to_string(peer.port) + " reference count decremented to 0") == 1; },
        10000));
    // The queue goes on its sender thread, which writes one more line as
    // it does (its end-of-transmission reference): the capture stays until
    // that line is in.
    ASSERT_TRUE(wait_for([&] { return log.count("~MachineQueue(): Transaction reference count decremented to") >= 1; },
                         10000));
    m->rel_ref("test");
}

}  // namespace
