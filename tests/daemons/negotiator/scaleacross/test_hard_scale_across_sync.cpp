// The main cluster's side of keeping the dispatch cycles in step: whom the
// synchronisation on the dispatch cycle and on a step reaches, with which
// order, how the table's entries move with answers and time-outs, the
// release at the cycle's end, and the clusters a step may be ordered on.
// The local clusters' central managers are recording queues; those named
// in `answering` answer a synchronize order as soon as it is queued.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "cm/cm.h"
#include "counted_outbound_queue.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/outbound_queue.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "scaleacross/meta_data.h"
#include "scaleacross/meta_transaction.h"
#include "scaleacross/scale_across_cluster_states.h"
#include "scaleacross/scale_across_step_data.h"
#include "scheduler/hard.h"

namespace {

using ScaleAcross::ArrivalState;

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// The orders queued, by central manager host: the step id of each
// message, or "U" for a release.
std::map<std::string, std::vector<std::string>>& orders()
{
    static std::map<std::string, std::vector<std::string>> m;
    return m;
}

std::set<std::string>& answering()
{
    static std::set<std::string> s;
    return s;
}

class RecordingQueue : public CountedOutboundQueue {
public:
    explicit RecordingQueue(const char* h) : host(h) {}
    int enQueue(OutboundTransAction* t, Machine*) override
    {
        MetaOutboundTransaction* m = dynamic_cast<MetaOutboundTransaction*>(t);
        bool synchronize = false;
        ContextList<MetaData>::cursor_t cur = nullptr;
        while (MetaData* o = m != nullptr ? m->_list.list.next(cur) : nullptr) {
            const bool release = dynamic_cast<MetaOrderUnSynchronize*>(o) != nullptr;
            synchronize = synchronize || dynamic_cast<MetaOrderSynchronize*>(o) != nullptr;
            orders()[host].push_back(release ? std::string("U") : std::string(o->_step_id.chars()));
        }
        // The transaction is the queue's: done with it at once.
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        if (synchronize && answering().count(host) != 0) {
            KwMCluster* from = KwMCluster::find(("C" + host.substr(3)).c_str());
            MetaResponseSynchronize* r = new MetaResponseSynchronize();
            r->get_ref("test");
            EXPECT_TRUE(MetaInboundTransaction::file(r, from));
            r->rel_ref("test");
            from->rel_ref("test");
        }
        return 1;
    }
    std::string host;
};

OutboundQueue* recording_queue(const char* host, const char*, int, SocketType) { return new RecordingQueue(host); }

// This main cluster M and the local clusters CA, CB, CC (central managers
// cm.A, cm.B, cm.C), all in the cycle's synchronisation table in that
// order; CC's central manager is not marked up. The step s1 has arrived
// at CA only, and was sent to CB.
class MainSynchronisation : public ::testing::Test {
protected:
    void SetUp() override
    {
        cm& d = daemon_object();
        savedQueue = OutboundQueue::makePortQueue;
        OutboundQueue::makePortQueue = &recording_queue;
        saved = KwConfig::this_cluster;
        here.scale_across_enabled = 1;
        here.scale_across_timeout = 2;
        here.multiclusterIndicator = 1;
        self = make("M", KwMCluster::SCALE_ACROSS_MAIN | KwMCluster::CLUSTER_UP);
        here.setLocalMCluster(self);
        KwConfig::this_cluster = &here;
        for (const char* n : {"A", "B", "C"}) {
            const int up = std::string(n) == "C" ? 0 : KwMCluster::CLUSTER_UP;
            KwMCluster* c = make((std::string("C") + n).c_str(), KwMCluster::SCALE_ACROSS_LOCAL | up);
            c->cmName = (std::string("cm.") + n).c_str();
            KwMCluster::add(c);
            locals.push_back(c);
        }
        d._sync_states->clear();
        for (KwMCluster* c : locals)
            d._sync_states->state(c, ScaleAcross::NOT_SENT);
        step = new cmStep("s1.1.0");
        step->get_ref("test");
        step->stepVars(new StepVars());
        step->stepVars()->flags |= StepVars::SCALE_ACROSS;
        step->initializeScaleAcrossStepData();
        step->getScaleAcross()._distribution_states.state(locals[0], ScaleAcross::RECEIVED);
        step->getScaleAcross()._distribution_states.state(locals[1], ScaleAcross::SENT);
        d._scale_across_synchronized = false;
        d._scale_across_synchronize_step = "";
        d._t_now = 17;
        orders().clear();
        answering().clear();
    }
    void TearDown() override
    {
        // No marking thread may outlive the cluster records it marks.
        cm::waitForClusterMarkings();
        cm& d = daemon_object();
        d._scale_across_timer.cancel();
        d._sync_states->clear();
        step->rel_ref("test");
        for (KwMCluster* c : locals) {
            KwMCluster::remove(c->name.chars());
            c->rel_ref("test");
        }
        locals.clear();
        here.setLocalMCluster(nullptr);
        self->rel_ref("test");
        KwConfig::this_cluster = saved;
        OutboundQueue::makePortQueue = savedQueue;
        d._scale_across_synchronized = false;
        d._scale_across_synchronize_step = "";
    }
    static KwMCluster* make(const char* name, int flags)
    {
        KwMCluster* c = new KwMCluster();
        c->name = name;
        c->get_ref("test");
        c->setFlagBits(~0, flags);
        return c;
    }
    // The table's states, in order, as letters: N(OT_SENT), S(ENT),
    // R(ECEIVED), T(IMEOUT).
    std::string states()
    {
        std::string out;
        for (KwMCluster* c : locals) {
            switch (daemon_object()._sync_states->stateOf(c)) {
            case ScaleAcross::NOT_SENT: out += 'N'; break;
            case ScaleAcross::SENT: out += 'S'; break;
            case ScaleAcross::RECEIVED: out += 'R'; break;
            case ScaleAcross::TIMEOUT: out += 'T'; break;
            default: out += '?'; break;
            }
        }
        return out;
    }
    std::vector<std::string> to(const char* host) { return orders()[host]; }

    Hard hard;
    KwCluster here;
    KwCluster* saved = nullptr;
    KwMCluster* self = nullptr;
    std::vector<KwMCluster*> locals;
    cmStep* step = nullptr;
    OutboundQueue::PortQueueFcn savedQueue = nullptr;
};

TEST_F(MainSynchronisation, AnEmptyTableSendsNothingAndChangesNothingButTheRelease)
{
    cm& d = daemon_object();
    d._sync_states->clear();
    LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
    hard.synchronizeWithLocalClusters(nullptr);
    EXPECT_EQ(log.count("SA: No synchronization required in this dispatch cycle"), 1);
    EXPECT_FALSE(d._scale_across_synchronized);
    EXPECT_EQ(d._t_now, 17);
    d._scale_across_synchronized = true;
    d._scale_across_synchronize_step = "s0.1.0";
    hard.unsynchronizeWithLocalClusters();
    EXPECT_TRUE(orders().empty());
    EXPECT_FALSE(d._scale_across_synchronized);
    EXPECT_TRUE(d._scale_across_synchronize_step.empty());
}

// The table after the dispatch cycle's synchronisation and then the
// step's, for clusters that answer or not; the orders each received.
TEST_F(MainSynchronisation, TheCycleThenTheStepMoveTheTableAsTheAnswersCome)
{
    struct Row {
        const char* what;
        std::set<std::string> answer;       // hosts answering
        const char* afterCycle;
        const char* afterStep;
        std::vector<std::string> toA, toB;  // orders (step ids, "" the cycle)
        std::vector<std::string> active;    // clusters the step may be ordered on
    } rows[] = {
        {"both answer: A holds the step, B is synchronised on the cycle only", {"cm.A", "cm.B"}, "RRN", "RRN",
         {"", "s1.1.0", "U"}, {"", "", "U"}, {"CA"}},
        {"B does not answer the cycle: left out of the step's and of the release", {"cm.A"}, "RTN", "RTN",
         {"", "s1.1.0", "U"}, {""}, {"CA"}},
        {"nobody answers: the step sends nothing", {}, "TTN", "TTN", {""}, {""}, {}},
    };
    cm& d = daemon_object();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        answering() = r.answer;
        LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
        hard.synchronizeWithLocalClusters(nullptr);
        EXPECT_EQ(states(), r.afterCycle);
        EXPECT_TRUE(d._scale_across_synchronized);
        EXPECT_TRUE(d._scale_across_synchronize_step.empty());
        EXPECT_NE(d._t_now, 17);
        EXPECT_FALSE(d._scale_across_timer.armed());
        EXPECT_EQ(log.count("SA: Synchronize with locals on [dispatch cycle]"), 1);
        EXPECT_EQ(log.count("SA: Timer started for . Will timeout in 1 seconds"), 1);
        // A cluster not marked up gets nothing and stays NOT_SENT.
        EXPECT_TRUE(to("cm.C").empty());
        const bool timedOut = r.answer.size() < 2;
        EXPECT_EQ(log.count("SA: Synchronize: timeout waiting for synchronize responses"), timedOut ? 1 : 0);
        // A cluster that timed out is handed to the cluster-down path,
        // which marks it on a thread of its own.
        cm::waitForClusterMarkings();
        EXPECT_EQ(locals[1]->flagIsSet(KwMCluster::CLUSTER_UP) != 0, r.answer.count("cm.B") != 0);

        d._t_now = 17;
        hard.synchronizeWithLocalClusters(step);
        EXPECT_EQ(states(), r.afterStep);
        EXPECT_EQ(d._t_now, 17);
        if (r.active.empty()) {
            EXPECT_EQ(log.count("SA: No synchronization required in this dispatch cycle"), 1);
        } else {
            EXPECT_EQ(std::string(d._scale_across_synchronize_step.chars()), "s1.1.0");
            EXPECT_EQ(log.count("SA:     synchronizing with cluster CA on s1.1.0"), 1);
        }
        ContextList<KwMCluster> active;
        step->getScaleAcrossActiveSynchronizedClusters(active);
        std::vector<std::string> names;
        ContextList<KwMCluster>::cursor_t cur = nullptr;
        while (KwMCluster* c = active.list.next(cur))
            names.push_back(c->name.chars());
        EXPECT_EQ(names, r.active);
        active.clearList();

        hard.unsynchronizeWithLocalClusters();
        EXPECT_FALSE(d._scale_across_synchronized);
        EXPECT_TRUE(d._scale_across_synchronize_step.empty());
        EXPECT_EQ(states(), r.afterStep);
        EXPECT_EQ(to("cm.A"), r.toA);
        EXPECT_EQ(to("cm.B"), r.toB);
    }
}

// A cluster that answers late, after its time-out, is RECEIVED again.
TEST_F(MainSynchronisation, ALateAnswerTurnsATimeOutIntoAnAnswer)
{
    cm& d = daemon_object();
    answering() = {"cm.A"};
    hard.synchronizeWithLocalClusters(nullptr);
    ASSERT_EQ(states(), "RTN");
    // B's time-out marks it down on a thread of its own: that is over
    // before B answers.
    cm::waitForClusterMarkings();
    MetaResponseSynchronize* r = new MetaResponseSynchronize();
    r->get_ref("test");
    EXPECT_TRUE(MetaInboundTransaction::file(r, locals[1]));
    r->rel_ref("test");
    EXPECT_EQ(states(), "RRN");
    // The receiver marks the sender up again.
    cm::waitForClusterMarkings();
    locals[1]->set_cluster_up(1);
    // The step is held by A only: B is synchronised on the cycle.
    answering() = {"cm.A", "cm.B"};
    hard.synchronizeWithLocalClusters(step);
    EXPECT_EQ(states(), "RRN");
    EXPECT_EQ(to("cm.B"), (std::vector<std::string>{"", ""}));
    hard.unsynchronizeWithLocalClusters();
    EXPECT_FALSE(d._scale_across_synchronized);
}

}  // namespace
