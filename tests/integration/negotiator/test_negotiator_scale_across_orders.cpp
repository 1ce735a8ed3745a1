// The negotiator of a local scale-across cluster "a" carrying out the
// orders of a scripted main cluster "m" over command 172: it reports the
// copy's arrival, answers the synchronisation, offers its largest share
// now, takes the assignment now with the start at m's dispatch time
// (its share goes to m's job queue daemon as 109, naming a and that time)
// and ends on the release; the same order from b's central manager is
// left. Under a top-dog limit it offers a share at each later start
// proposed and takes an assignment at one as a persistent top dog. m's central manager and job queue daemon are this process, at
// 127.0.0.3; a's job queue daemon is the fake one at 127.0.0.2, which is
// also a's inbound host for m and hands a the distributed copy; a's one
// execution machine reports from there too.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "peer_fixture.h"
#include "scaleacross/meta_data.h"
#include "scaleacross/meta_resource_allocation.h"
#include "scaleacross/meta_transaction.h"

namespace {

using namespace negfix;

const char* const kMain = "127.0.0.3";
// The central manager of b, another local cluster of the set.
const char* const kOther = "127.0.0.4";

// What the scripted main cluster heard: each message of a 172 as
// "<class> <step or [dispatch cycle]>", a response for scheduling as its
// nested class, the allocations of the placements answered and their
// start deltas per answer.
struct Heard {
    std::mutex mtx;
    std::vector<std::string> messages;
    std::vector<MetaResourceAllocation*> offers;
    std::vector<std::string> starts;   // 109: "<cluster> <dispatch time>"
    std::vector<std::string> placements;   // each placement answer's deltas, "[0]"
    ~Heard()
    {
        for (MetaResourceAllocation* a : offers) a->rel_ref("test");
    }
    std::vector<std::string> copy()
    {
        std::lock_guard<std::mutex> g(mtx);
        return messages;
    }
    int count(const std::string& m)
    {
        std::vector<std::string> all = copy();
        return static_cast<int>(std::count(all.begin(), all.end(), m));
    }
    bool has(const std::string& m) { return count(m) > 0; }
    std::string text()
    {
        std::string out;
        for (const std::string& m : copy()) out += m + "\n";
        return out;
    }
};

Element* takeMeta(Heard& h, KwStream& s)
{
    ContextList<MetaData> list;
    s.decode();
    int ok = list.routeFastPath(s);
    {
        std::lock_guard<std::mutex> g(h.mtx);
        ContextList<MetaData>::cursor_t cur = nullptr;
        while (MetaData* m = ok ? list.list.next(cur) : nullptr) {
            MetaData* shown = m;
            if (MetaResponseForScheduling* w = dynamic_cast<MetaResponseForScheduling*>(m))
                if (w->_meta_data != nullptr) shown = w->_meta_data;
            h.messages.push_back(std::string(shown->type_name()) + " " + m->stepText());
            if (MetaResponseMaxSubStep* r = dynamic_cast<MetaResponseMaxSubStep*>(shown)) {
                std::string deltas;
                UiList<MetaResourceAllocation>::cursor_t ac = nullptr;
                while (MetaResourceAllocation* a = r->_max_sub_steps.list.next(ac)) {
                    a->get_ref("test");
                    h.offers.push_back(a);
                    deltas += " " + std::to_string(a->_start_time_delta);
                }
                h.placements.push_back("[" + (deltas.empty() ? "" : deltas.substr(1)) + "]");
            }
        }
    }
    list.clearList();
    s.encode();
    int ack = ok ? 0 : -1;
    s.route(ack);
    s.endofrecord(TRUE);
    return nullptr;
}

// The main cluster's job queue daemon: the maps (108) and the contact
// (104) taken with 1; a local share's resources (109) noted.
Element* takeForSchedd(Heard& h, int code, KwStream& s)
{
    s.decode();
    if (code == CMD_LocalResourcesTx) {
        string id, cluster;
        int when = 0;
        if (s.route(id) && s.route(cluster) && s.route(when)) {
            std::lock_guard<std::mutex> g(h.mtx);
            h.starts.push_back(std::string(cluster.chars()) + " " + std::to_string(when));
        }
    }
    s.skiprecord();
    s.encode();
    int ack = 1;
    s.route(ack);
    s.endofrecord(TRUE);
    return nullptr;
}

class ScaleAcrossOrders : public PeerTest {
protected:
    // Sends the messages as m's central manager in one 172; a's answer.
    int order(Negotiator& n, std::vector<MetaData*> messages, const char* from = kMain)
    {
        MachineQueue::setDefaultSourceAddress(from);
        MachineQueue q(MachineQueue::STREAM_QUEUE, "negotiator", "127.0.0.1", n.streamPort);
        MetaOutboundTransaction* t = new MetaOutboundTransaction();
        t->sourceDaemon = KW_ROUTE_NEGOTIATOR;
        t->targetDaemon = KW_ROUTE_NEGOTIATOR;
        t->get_ref("test");
        for (MetaData* m : messages) {
            t->add(m);
            m->rel_ref("test");
        }
        Machine* m = Machine::get_machine("negotiator");
        q.enQueue(t, m);
        q.drain(kAnswerWaitMs);
        // The answer read last (a refusal fails the send, and is read
        // again at each try); -100 when none came.
        const int ack = t->status || t->_acknowledgement == -1 ? t->_acknowledgement : -100;
        t->rel_ref("test");
        if (m) m->rel_ref("test");
        MachineQueue::setDefaultSourceAddress(kHost);
        return ack;
    }
    template <class T>
    static T* made(const std::string& step = "")
    {
        T* m = new T();
        m->get_ref("test");
        m->_step_id = step.c_str();
        return m;
    }
    static MetaData* wrapped(MetaData* nested, const std::string& step)
    {
        MetaOrderForScheduling* w = made<MetaOrderForScheduling>(step);
        w->setMetaData(nested);
        nested->rel_ref("test");
        return w;
    }
    // m's central manager and job queue daemon up, a's negotiator started
    // under the top-dog limit given, the distributed copy of a two-node
    // step sent to it and its arrival heard; the step's id.
    void startLocal(Negotiator& n, int maxTopDogs)
    {
        register_meta_allocators();
        mainCm = std::make_unique<FakeDaemon>([this](int code, KwStream& s, int* keep) -> Element* {
            *keep = 0;
            if (code == CMD_MetaCmd) return takeMeta(heard, s);
            return takeForSchedd(heard, code, s);
        });
        ASSERT_TRUE(mainCm->start(kMain));
        n.debugFlags = "D_FULLDEBUG D_NEGOTIATE D_MUSTER";
        const std::string admin = n.dir + "/admin";
        std::ofstream(admin) << "m: type = cluster\n\tmain_scale_across_cluster = true\n\tinbound_hosts = " << kMain
                             << "\n\toutbound_hosts = " << kMain << "\n\tinbound_schedd_port = " << mainCm->port()
                             << "\n\tcentral_manager_host = " << kMain
                             << "\n\tcentral_manager_port = " << mainCm->port() << "\n\n"
                             << "a: type = cluster\n\tlocal = true\n\tallow_scale_across_jobs = true\n"
                             << "\tinbound_hosts = " << kHost << "\n\toutbound_hosts = " << kHost
                             << "\n\tcentral_manager_host = 127.0.0.1\n\n"
                             << "b: type = cluster\n\tallow_scale_across_jobs = true\n\tinbound_hosts = " << kOther
                             << "\n\toutbound_hosts = " << kOther << "\n\tcentral_manager_host = " << kOther << "\n";
        ASSERT_NO_FATAL_FAILURE(startBackfill(n, 1,
                                              "ADMIN_FILE = " + admin +
                                                  "\nSCALE_ACROSS_ENABLED = true\nSCALE_ACROSS_TIMEOUT = 20\n"
                                                  "MAX_TOP_DOGS = " + std::to_string(maxTopDogs) + "\n"));
        // m's job queue daemon, on the job queue daemons' port.
        mainSchedd = std::make_unique<FakeDaemon>([this](int code, KwStream& s, int* keep) -> Element* {
            *keep = 0;
            return takeForSchedd(heard, code, s);
        });
        ASSERT_TRUE(mainSchedd->start(kMain, scheddPort));
        // The distributed copy: a job of m's job queue daemon, two
        // one-task nodes (a has one machine), handed on by a's inbound
        // host.
        Job* job = make_job(1, 1, "c1", 600, kMain);
        UiLink<JobStep>* cur = nullptr;
        Step* step = job->getFirstJobStep(cur);
        UiList<Node>::cursor_t nc = nullptr;
        Node* node = step->nodes.next(nc);
        node->minInstances = node->maxInstances = 2;
        step->stepVars()->flags |= StepVars::SCALE_ACROSS | StepVars::SCALE_ACROSS_COPY;
        step->stepVars()->cluster_option = "scale_across";
        id = std::string(step->id().chars());
        ASSERT_EQ(sendJob(n, job), 1) << n.logText();
        ASSERT_TRUE(wait_for([&] { return heard.has("MetaResponseStepArrived " + id); })) << n.logText();
        // Synchronised on the cycle and the step, a answers.
        EXPECT_EQ(order(n, {made<MetaOrderSynchronize>(), made<MetaOrderSynchronize>(id)}), 0) << n.logText();
        ASSERT_TRUE(wait_for([&] { return heard.count("MetaResponseSynchronize [dispatch cycle]") >= 1; }))
            << n.logText();
    }
    // Asks a for its largest share at the deltas given; the deltas of the
    // allocations of its answer ("[0]", "[]" for none).
    std::string placement(Negotiator& n, const std::vector<int>& deltas)
    {
        const size_t before = placementsHeard();
        MetaOrderScheduleMaxSubStep* o = made<MetaOrderScheduleMaxSubStep>(id);
        for (int d : deltas) o->_proposed_start_time_deltas.insert(d);
        EXPECT_EQ(order(n, {wrapped(o, id)}), 0) << n.logText();
        if (!wait_for([&] { return placementsHeard() > before; })) return "no answer";
        std::lock_guard<std::mutex> g(heard.mtx);
        return heard.placements.back();
    }
    size_t placementsHeard()
    {
        std::lock_guard<std::mutex> g(heard.mtx);
        return heard.placements.size();
    }
    // Destroyed before the daemons of the fixture.
    Heard heard;
    std::unique_ptr<FakeDaemon> mainCm, mainSchedd;
    std::string id;
};

TEST_F(ScaleAcrossOrders, ALocalClusterCarriesOutTheMainClustersOrdersForItsCopy)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startLocal(n, 0));
    // The largest share now: one allocation, a's free machine; at later
    // starts, under a top-dog limit of 0, none.
    EXPECT_EQ(placement(n, {0}), "[0]") << heard.text();
    EXPECT_EQ(placement(n, {300, 600}), "[]") << heard.text();
    // The same order from b's central manager: not m's, so not carried out.
    MetaOrderScheduleMaxSubStep* fromB = made<MetaOrderScheduleMaxSubStep>(id);
    fromB->_proposed_start_time_deltas.insert(0);
    EXPECT_EQ(order(n, {wrapped(fromB, id)}, kOther), 0) << n.logText();
    MetaResourceAllocation* offer = nullptr;
    {
        std::lock_guard<std::mutex> g(heard.mtx);
        ASSERT_EQ(heard.offers.size(), 1u);
        offer = heard.offers[0];
    }
    EXPECT_EQ(offer->getNodeCount(), 1);
    EXPECT_EQ(offer->computeTotalTasks(), 1);
    // The assignment now with the start at the main cluster's dispatch
    // time: a sends its share to m's job queue daemon, naming itself and
    // that time.
    const int dispatch = static_cast<int>(time(nullptr));
    MetaOrderAssignResources* assign = made<MetaOrderAssignResources>(id);
    assign->setAllocation(offer);
    MetaOrderStartStep* start = made<MetaOrderStartStep>(id);
    start->_dispatch_time = dispatch;
    EXPECT_EQ(order(n, {wrapped(assign, id), wrapped(start, id)}), 0) << n.logText();
    EXPECT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(heard.mtx);
        return !heard.starts.empty();
    })) << n.logText();
    {
        std::lock_guard<std::mutex> g(heard.mtx);
        EXPECT_EQ(heard.starts, std::vector<std::string>{"a " + std::to_string(dispatch)});
    }
    EXPECT_EQ(order(n, {made<MetaOrderUnSynchronize>()}), 0) << n.logText();
    // b's order was logged and left: no second offer went to m.
    EXPECT_TRUE(wait_for([&] {
        return n.count("MetaOrderForScheduling from cluster b, which is not the main cluster. Ignored.") == 1;
    })) << n.logText();
    EXPECT_EQ(placementsHeard(), 2u) << heard.text();
    EXPECT_TRUE(wait_for([&] { return n.count("SA: unsynchronize the step " + id) == 1; })) << n.logText();
}


// Under a top-dog limit, the shares at later starts: one allocation at
// each delta proposed (the one virtual space moved to each); the
// assignment at 300 leaves a persistent top dog on a, started by nothing.
TEST_F(ScaleAcrossOrders, ALaterAssignmentLeavesAPersistentTopDogOnTheLocalCluster)
{
    Negotiator n(1, 0);
    ASSERT_NO_FATAL_FAILURE(startLocal(n, 4));
    EXPECT_EQ(placement(n, {300, 600}), "[300 600]") << heard.text() << n.logText();
    MetaResourceAllocation* later = nullptr;
    {
        std::lock_guard<std::mutex> g(heard.mtx);
        ASSERT_EQ(heard.offers.size(), 2u);
        later = heard.offers[0];
    }
    MetaOrderAssignResources* assign = made<MetaOrderAssignResources>(id);
    assign->setAllocation(later);
    EXPECT_EQ(order(n, {wrapped(assign, id)}), 0) << n.logText();
    EXPECT_TRUE(wait_for([&] {
        return n.count("SA: MetaOrderAssignResources(" + id + ") SCALE_ACROSS_TOP_DOG in V") == 1;
    })) << n.logText();
    EXPECT_EQ(order(n, {made<MetaOrderUnSynchronize>()}), 0) << n.logText();
    EXPECT_TRUE(wait_for([&] { return n.count("SA: unsynchronize the step " + id) == 1; })) << n.logText();
    // An order after the release finds a unsynchronised: it is left
    // unanswered.
    const size_t answers = placementsHeard();
    MetaOrderScheduleMaxSubStep* after = made<MetaOrderScheduleMaxSubStep>(id);
    after->_proposed_start_time_deltas.insert(0);
    EXPECT_EQ(order(n, {wrapped(after, id)}), 0) << n.logText();
    EXPECT_TRUE(wait_for([&] {
        return n.count("receive ForScheduling request for step " + id + " but not synchronized. Request ignored.") == 1;
    })) << n.logText();
    EXPECT_EQ(placementsHeard(), answers) << heard.text();
    std::lock_guard<std::mutex> g(heard.mtx);
    EXPECT_TRUE(heard.starts.empty());
}

}  // namespace
