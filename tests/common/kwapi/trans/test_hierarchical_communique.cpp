// Hierarchical communiques: the message form round-trips over a socket,
// hostile values are refused, the tree reaches every destination once in
// the shape the job listing draws, and what the tree cannot reach comes
// back to the originator's reportFailure; the library's transport keeps one
// connection per daemon and finds its way to a daemon that restarted.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "free_port.h"
#include "munge_fixture.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/auth/kw_handshake.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"
#include "records/job/job.h"
#include "records/machine/machine.h"

namespace {

SimpleVector<string> names(int n)
{
    SimpleVector<string> v(0, 10);
    for (int i = 0; i < n; i++) v.insert(string(("n" + std::to_string(i)).c_str()));
    return v;
}

struct Pair {
    KwStream* out;
    KwStream* in;
    Pair()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        out = new KwStream(new FileDesc(sv[0]), XDR_ENCODE);
        in = new KwStream(new FileDesc(sv[1]), XDR_DECODE);
    }
    ~Pair()
    {
        delete out;
        delete in;
    }
};

// Sends hc over a socket pair and reads it into back. 1 when it arrived.
int relay(HierarchicalCommunique& hc, HierarchicalCommunique& back)
{
    Pair p;
    int sent = 0;
    std::thread w([&] {
        sent = hc.route(*p.out);
        p.out->endofrecord(TRUE);
    });
    int got = back.route(*p.in);
    w.join();
    return sent && got;
}

TEST(HierarchicalCommunique, MessageFormRoundTripsForEveryKind)
{
    HierJobCmd* cmd = HierJobCmd::allocHierJobCmd();
    cmd->stepId = "sched.example.org.4.0";
    cmd->command = 56;
    cmd->dispatchTime = 1700000000;
    SimpleVector<string> failed = names(2);
    cmd->setMachineList(&failed);
    cmd->addError("n9", HierarchicalData::HIC_NOT_HELD);
    HierMasterPort* port = HierMasterPort::allocHierMasterPort();
    port->stepName = "sched.example.org.4.0";
    port->masterPort = 40123;
    port->masterHost = "n0";
    JobStartOrder* order = JobStartOrder::allocJobStartOrder(1);
    order->stepId = "sched.example.org.4.0";
    Job* job = Job::createNew();
    job->id(string("sched.example.org.4"));
    order->setJob(job);
    HierarchicalData* kinds[] = {cmd, port, order};
    for (HierarchicalData* d : kinds) d->get_ref(nullptr);   // the maker's reference

    for (HierarchicalData* d : kinds) {
        SCOPED_TRACE(d->type_name());
        HierarchicalCommunique hc(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 1);
        SimpleVector<string> five = names(5);
        hc.destination(five);
        hc.originator(string("sched.example.org"));
        hc.fanout(3);
        hc.data(d);
        HierarchicalCommunique back(KW_ROUTE_NOT_SET, KW_ROUTE_NOT_SET, 0);
        ASSERT_EQ(relay(hc, back), 1);
        EXPECT_EQ(back.source(), KW_ROUTE_SCHEDD);
        EXPECT_EQ(back.target(), KW_ROUTE_STARTD);
        EXPECT_EQ(back.mode(), 1);
        EXPECT_EQ(back.fanout(), 3);
        EXPECT_EQ(back.originator(), string("sched.example.org"));
        ASSERT_EQ(back.destinationCount(), 5);
        EXPECT_EQ(back.destination(4), string("n4"));
        EXPECT_EQ(back.childCount(), 3);
        ASSERT_NE(back.data(), nullptr);
        EXPECT_EQ(back.data()->sub_type(), d->sub_type());
        EXPECT_EQ(back.data()->errorCount(), d->errorCount());
    }
    // The fields of each kind.
    {
        HierarchicalCommunique hc(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
        hc.addDestination("n0");
        hc.data(cmd);
        HierarchicalCommunique back(KW_ROUTE_NOT_SET, KW_ROUTE_NOT_SET, 0);
        ASSERT_EQ(relay(hc, back), 1);
        HierJobCmd* c = dynamic_cast<HierJobCmd*>(back.data());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->stepId, string("sched.example.org.4.0"));
        EXPECT_EQ(c->command, 56);
        EXPECT_EQ(c->dispatchTime, 1700000000);
        ASSERT_NE(c->machineList, nullptr);
        EXPECT_EQ((*c->machineList)[1], string("n1"));
        ASSERT_EQ(c->errorCount(), 1);
        EXPECT_EQ(c->errorMachine(0), string("n9"));
        EXPECT_EQ(c->errorCode(0), HierarchicalData::HIC_NOT_HELD);
    }
    {
        HierarchicalCommunique hc(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 1);
        hc.addDestination("n0");
        hc.data(order);
        HierarchicalCommunique back(KW_ROUTE_NOT_SET, KW_ROUTE_NOT_SET, 0);
        ASSERT_EQ(relay(hc, back), 1);
        JobStartOrder* o = dynamic_cast<JobStartOrder*>(back.data());
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->first, 1);
        EXPECT_EQ(o->stepId, string("sched.example.org.4.0"));
        ASSERT_NE(o->job(), nullptr);
        EXPECT_EQ(o->job()->id(), string("sched.example.org.4"));
    }
    for (HierarchicalData* d : kinds) d->rel_ref(nullptr);
}

// Raw headers a hostile peer might send.
void header(KwStream& s, int source, int target, int level, int fan, int count)
{
    s.encode();
    string o("orig"), f("peer");
    int mode = 0;
    s.route(o);
    s.route(f);
    xdr_int(s.xdr(), &source);
    xdr_int(s.xdr(), &target);
    xdr_int(s.xdr(), &mode);
    xdr_int(s.xdr(), &level);
    xdr_int(s.xdr(), &fan);
    xdr_int(s.xdr(), &count);
}

TEST(HierarchicalCommunique, HostileValuesAreRefused)
{
    struct Case {
        const char* what;
        std::function<void(KwStream&)> write;
    };
    const std::vector<Case> cases = {
        {"a negative destination count", [](KwStream& s) { header(s, 2, 4, 0, 2, -1); }},
        {"a destination count of 2^30", [](KwStream& s) { header(s, 2, 4, 0, 2, 1 << 30); }},
        {"a destination count of INT_MAX", [](KwStream& s) { header(s, 2, 4, 0, 2, 0x7fffffff); }},
        {"fan-out 0", [](KwStream& s) { header(s, 2, 4, 0, 0, 1); }},
        {"a negative level", [](KwStream& s) { header(s, 2, 4, -5, 2, 1); }},
        {"a route kind out of range", [](KwStream& s) { header(s, 99, 4, 0, 2, 1); }},
        {"fewer names than counted",
         [](KwStream& s) { header(s, 2, 4, 0, 2, 3); string n("a"); s.route(n); }},
        {"a data flag other than 0 or 1",
         [](KwStream& s) { header(s, 2, 4, 0, 2, 0); int f = 7; xdr_int(s.xdr(), &f); }},
        {"a record that is not hierarchical data",
         [](KwStream& s) {
             header(s, 2, 4, 0, 2, 0);
             int f = 1;
             xdr_int(s.xdr(), &f);
             Job* j = Job::createNew();
             j->get_ref(nullptr);
             Element* const e = j;
             s.route(e);
             j->rel_ref(nullptr);
         }},
        {"a machine name of 2000 bytes",
         [](KwStream& s) { header(s, 2, 4, 0, 2, 1); string n(std::string(2000, 'h').c_str()); s.route(n); }},
        {"an empty machine name", [](KwStream& s) { header(s, 2, 4, 0, 2, 1); string n(""); s.route(n); }},
        {"a data tag with no payload", [](KwStream& s) { header(s, 2, 4, 0, 2, 0); int f = 1; xdr_int(s.xdr(), &f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        c.write(*p.out);
        p.out->endofrecord(TRUE);
        p.out->closeSocket();
        HierarchicalCommunique back(KW_ROUTE_NOT_SET, KW_ROUTE_NOT_SET, 0);
        EXPECT_EQ(back.route(*p.in), 0);
        EXPECT_EQ(back.data(), nullptr);
    }
}

// ---- the tree, over an in-process network that uses the real form ----

struct Net : HierarchicalCommunique::Transport {
    std::mutex mu;
    std::set<std::string> down;
    std::map<std::string, int> notHeld;       // node -> delivery result
    std::vector<std::string> delivered;       // in delivery order
    std::map<std::string, std::string> parent;
    std::map<std::string, int> levels;
    std::vector<std::pair<std::string, int>> reported;   // at the originator
    int reports = 0;

    int send(const char* node, int code, HierarchicalCommunique& hc) override
    {
        if (down.count(node)) return 0;
        // Through the message form, as a real connection would carry it.
        datum d{nullptr, 0};
        {
            KwStream enc(&d, XDR_ENCODE);
            if (!hc.route(enc)) return 0;
        }
        KwStream dec(&d, XDR_DECODE);
        HierarchicalCommunique got(KW_ROUTE_NOT_SET, KW_ROUTE_NOT_SET, 0);
        int ok = got.route(dec);
        free(d.dptr);
        if (!ok) return 0;
        if (code == CMD_HierarchicalFailureCmd) {
            got.data()->reportFailure();
            return 1;
        }
        {
            std::lock_guard<std::mutex> g(mu);
            parent[node] = got.from().chars();
            levels[node] = got.level();
        }
        got.deliverHere();
        return 1;
    }
};
Net* net = nullptr;

class RecordingCmd : public HierJobCmd {
public:
    static HierJobCmd* alloc() { return new RecordingCmd(); }
    void deliver(Semaphore* sem, int& rc, HierarchicalCommunique& hc) override
    {
        std::string me = hc.destination(0).chars();
        {
            std::lock_guard<std::mutex> g(net->mu);
            net->delivered.push_back(me);
            if (net->notHeld.count(me)) rc = net->notHeld[me];
        }
        // Posted from another thread, as a daemon's delivery does.
        std::thread([sem] { sem->v(); }).detach();
    }
    void reportFailure() override
    {
        std::lock_guard<std::mutex> g(net->mu);
        net->reports++;
        for (int i = 0; i < errorCount(); i++) net->reported.push_back({errorMachine(i).chars(), errorCode(i)});
    }
};

class Tree : public ::testing::Test {
protected:
    void SetUp() override
    {
        net = new Net();
        HierarchicalCommunique::setTransport(net);
        saved = HierJobCmd::_allocFcn;
        HierJobCmd::_allocFcn = &RecordingCmd::alloc;
    }
    void TearDown() override
    {
        HierJobCmd::_allocFcn = saved;
        HierarchicalCommunique::setTransport(nullptr);
        delete net;
        net = nullptr;
    }
    void send(int n, int fan)
    {
        HierarchicalCommunique* hc = new HierarchicalCommunique(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
        SimpleVector<string> list = names(n);
        hc->destination(list);
        hc->originator(string("sched"));
        hc->fanout(fan);
        HierJobCmd* c = HierJobCmd::_allocFcn();
        c->stepId = "sched.1.0";
        c->command = 53;
        hc->data(c);
        HierarchicalCommunique::rootSendThread(hc);   // deletes hc
    }
    HierJobCmd* (*saved)() = nullptr;
};

TEST_F(Tree, EveryDestinationOnceInTheListingsShape)
{
    send(7, 3);
    // The fan-out tree of the job listing (preorder 0, 1, 4, 2, 5, 3, 6);
    // a node forwards before it delivers, so the subtrees come first.
    EXPECT_EQ(net->delivered, (std::vector<std::string>{"n4", "n1", "n5", "n2", "n6", "n3", "n0"}));
    std::map<std::string, std::string> want = {{"n0", "sched"}, {"n1", "n0"}, {"n2", "n0"}, {"n3", "n0"},
                                               {"n4", "n1"},    {"n5", "n2"}, {"n6", "n3"}};
    EXPECT_EQ(net->parent, want);
    EXPECT_EQ(net->levels["n0"], 0);
    EXPECT_EQ(net->levels["n3"], 1);
    EXPECT_EQ(net->levels["n6"], 2);
    EXPECT_EQ(net->reports, 0);

    // A larger tree: each of 40 machines exactly once, depth grows with log.
    net->delivered.clear();
    send(40, 2);
    std::multiset<std::string> got(net->delivered.begin(), net->delivered.end());
    EXPECT_EQ(got.size(), 40u);
    for (int i = 0; i < 40; i++) EXPECT_EQ(got.count("n" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(net->reports, 0);
}

TEST_F(Tree, WhatIsNotReachedComesBackToTheOriginator)
{
    // n2 is down: n2 and its subtree (n5, n8 with fan-out 3 over 9
    // machines) are reported unreachable; n7 does not hold the step.
    net->down = {"n2"};
    net->notHeld = {{"n7", HierarchicalData::HIC_NOT_HELD}};
    send(9, 3);
    std::set<std::string> deliveredSet(net->delivered.begin(), net->delivered.end());
    EXPECT_EQ(deliveredSet, (std::set<std::string>{"n0", "n1", "n3", "n4", "n6", "n7"}));
    std::set<std::pair<std::string, int>> reported(net->reported.begin(), net->reported.end());
    EXPECT_EQ(reported, (std::set<std::pair<std::string, int>>{{"n2", 4}, {"n5", 4}, {"n8", 4}, {"n7", 8}}));

    // The top node down: every destination, reported on the originator.
    net->reported.clear();
    net->delivered.clear();
    net->reports = 0;
    net->down = {"n0"};
    send(4, 2);
    EXPECT_TRUE(net->delivered.empty());
    EXPECT_EQ(net->reports, 1);
    EXPECT_EQ(net->reported.size(), 4u);
}

// The handler of 103 on a real socket: a daemon's sound communique is
// taken (1) and delivered; a malformed one, or one from a sender that is
// not a daemon, is answered 0 and delivers nothing.
TEST_F(Tree, MessageHandlerAnswersAndDelivers)
{
    Identity daemon = Identity::ofProcess();   // root in the tests
    Identity user;
    user.set(Identity::MUNGE, 4321, 4321, "someone", "elsewhere");
    struct Case {
        const char* what;
        int sound;
        const Identity* who;
        int ack;
    } cases[] = {
        {"a daemon's communique", 1, &daemon, 1},
        {"a malformed communique", 0, &daemon, 0},
        {"an ordinary user's communique", 1, &user, 0},
        {"no identity at all", 1, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        net->delivered.clear();
        Pair p;
        if (c.who) p.in->setIdentity(*c.who);
        std::thread w([&] {
            if (c.sound) {
                HierarchicalCommunique hc(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
                hc.addDestination("n0");
                hc.originator(string("sched"));
                HierJobCmd* cmd = HierJobCmd::_allocFcn();
                hc.data(cmd);
                hc.route(*p.out);
            } else {
                header(*p.out, 2, 4, 0, 2, -7);
            }
            p.out->endofrecord(TRUE);
            p.out->decode();
            int ack = -1;
            EXPECT_TRUE(xdr_int(p.out->xdr(), &ack));
            EXPECT_EQ(ack, c.ack);
        });
        Machine* m = Machine::get_machine("hier-peer");
        HierarchicalMessageIn in(*p.in, m);
        in.do_command();
        w.join();
        EXPECT_EQ(net->delivered, c.ack ? std::vector<std::string>{"n0"} : std::vector<std::string>{});
        if (m) m->rel_ref(nullptr);
    }
}

// ---- the library's transport, against a daemon on loopback ----

// An execution daemon's stream port as far as communiques go: every
// connection authenticates, then carries communiques until its end; each
// is read whole and answered 1, but the next `drops` are read and their
// connection closed unanswered (a daemon that went down), and the next
// `refusals` are answered 0 and their connection closed once anything more
// arrives on it or another connection waits (a daemon that refused one, at
// the latest moment it may close).
class CommuniqueDaemon {
public:
    explicit CommuniqueDaemon(int atPort)
    {
        string err;
        fd = kw_tcp_listen("127.0.0.1", atPort, 16, &port, err);
        if (fd >= 0) thr = std::thread([this] { run(); });
    }
    ~CommuniqueDaemon() { stop(); }
    // Ends the daemon and every connection it has.
    void stop()
    {
        stopping = 1;
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> g(mtx);
            if (open >= 0) ::shutdown(open, SHUT_RDWR);
        }
        if (thr.joinable()) thr.join();
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void dropNext(int n) { drops = n; }
    void refuseNext(int n) { refusals = n; }
    int fd = -1;
    int port = 0;
    std::atomic<int> connections{0};
    std::atomic<int> communiques{0};
    std::atomic<int> authenticated{0};

private:
    void run()
    {
        while (!stopping) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            connections++;
            {
                std::lock_guard<std::mutex> g(mtx);
                open = c;
            }
            serve(::dup(c));
            std::lock_guard<std::mutex> g(mtx);
            open = -1;
            ::close(c);
        }
    }
    void serve(int c)
    {
        KwStream s(new ConnectionSocket(c), XDR_DECODE);
        s.socket()->setTimeout(10000);
        string reason;
        if (!kw_server_handshake(s, KW_CONN_TCP, reason)) return;
        if (s.identity().valid()) authenticated++;
        while (!stopping) {
            s.decode();
            unsigned int route = 0;
            int version = 0;
            if (!xdr_u_int(s.xdr(), &route) || !xdr_int(s.xdr(), &version)) return;
            if ((route & 0xFFFFFF) != CMD_HierarchicalMessageCmd) return;   // the end, or anything else
            HierarchicalCommunique got(KW_ROUTE_NOT_SET, KW_ROUTE_NOT_SET, 0);
            if (!got.route(s)) return;
            s.skiprecord();
            communiques++;
            if (drops > 0) {
                drops--;
                return;
            }
            s.encode();
            int taken = refusals > 0 ? 0 : 1;
            if (!xdr_int(s.xdr(), &taken) || !s.endofrecord(TRUE)) return;
            if (!taken) {
                refusals--;
                pollfd p[2] = {{c, POLLIN, 0}, {fd, POLLIN, 0}};
                poll(p, 2, 10000);
                return;
            }
        }
    }
    std::thread thr;
    std::atomic<int> stopping{0};
    std::atomic<int> drops{0};
    std::atomic<int> refusals{0};
    std::mutex mtx;
    int open = -1;   // the connection being served
};

int sendOrder(HierarchicalCommunique::Transport& t)
{
    HierarchicalCommunique hc(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
    hc.addDestination("127.0.0.1");
    hc.originator(string("sched"));
    HierJobCmd* c = HierJobCmd::_allocFcn();
    c->stepId = "sched.1.0";
    c->command = CMD_RmStartdFilesTx;
    hc.data(c);
    return t.send("127.0.0.1", CMD_HierarchicalMessageCmd, hc);
}

// Orders to one daemon go one after the other on one authenticated
// connection; a daemon that restarted gets the next order on a new one; an
// order written and left unanswered is not sent again, on a kept connection
// as on its own new one (the daemon may have taken it).
TEST(CommuniqueQueueTransport, OneConnectionPerDaemonThatFindsARestartedDaemon)
{
    if (MungeDaemon::shared() == nullptr) GTEST_SKIP() << "no munged available";
    int port = free_loopback_port();
    ASSERT_GT(port, 0);
    HierarchicalCommunique::setPort(KW_ROUTE_STARTD, port);
    // A linger no test step outlasts: the kept connection ends only when a
    // daemon ends it.
    HierarchicalCommunique::QueueTransport transport(600000);
    {
        CommuniqueDaemon first(port);
        ASSERT_GE(first.fd, 0);
        EXPECT_EQ(sendOrder(transport), 1);
        EXPECT_EQ(sendOrder(transport), 1);
        EXPECT_EQ(first.communiques.load(), 2);
        EXPECT_EQ(first.connections.load(), 1);
        EXPECT_EQ(first.authenticated.load(), 1);
        EXPECT_EQ(transport.connectionsTo("127.0.0.1", port), 1);
    }
    CommuniqueDaemon second(port);
    ASSERT_GE(second.fd, 0);
    struct Step {
        const char* what;
        int drops, answer, seen, connections;
    } steps[] = {
        {"the restarted daemon gets the next order", 0, 1, 1, 2},
        {"an order left unanswered on the kept connection is not sent again", 1, 0, 2, 2},
        {"nor one left unanswered on a connection of its own", 1, 0, 3, 2},
        {"answered on a connection of its own, the daemon loses its mark", 0, 1, 4, 0},
        {"and the next order is on a kept connection again", 0, 1, 5, 1},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        second.dropNext(st.drops);
        EXPECT_EQ(sendOrder(transport), st.answer);
        EXPECT_EQ(second.communiques.load(), st.seen);
        EXPECT_EQ(transport.connectionsTo("127.0.0.1", port), st.connections);
        EXPECT_EQ(second.authenticated.load(), second.connections.load());
    }
}

// A daemon that refused an order ends that connection after its answer:
// the next order goes on a new connection, never into the one ending.
TEST(CommuniqueQueueTransport, TheOrderAfterARefusedOneGoesOnANewConnection)
{
    if (MungeDaemon::shared() == nullptr) GTEST_SKIP() << "no munged available";
    int port = free_loopback_port();
    ASSERT_GT(port, 0);
    HierarchicalCommunique::setPort(KW_ROUTE_STARTD, port);
    HierarchicalCommunique::QueueTransport transport(600000);
    CommuniqueDaemon d(port);
    ASSERT_GE(d.fd, 0);
    d.refuseNext(1);
    EXPECT_EQ(sendOrder(transport), 0);
    EXPECT_EQ(sendOrder(transport), 1);
    EXPECT_EQ(d.communiques.load(), 2);
    EXPECT_EQ(d.connections.load(), 2);
    EXPECT_EQ(sendOrder(transport), 1) << "the new connection is kept";
    EXPECT_EQ(d.connections.load(), 2);
}

}  // namespace
