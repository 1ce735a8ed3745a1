// The main cluster's distribution of a scale-across job: which clusters a
// request reaches and why the others are passed over, the order to the
// job queue daemon (173) and its answer, a job queue daemon's failure
// report (183) and who may send it, the wait for the arrivals, the rebuild
// of the distribution table from the job queue daemon's cluster list, and
// the clusters that enter the cycle's synchronisation table.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "cm/cm.h"
#include "foundation/objects/context_list.h"
#include "foundation/objects/element.h"
#include "foundation/objects/kw_config.h"
#include "foundation/objects/kw_specification.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_cluster.h"
#include "scaleacross/distribute_fail_inbound_transaction.h"
#include "scaleacross/distribute_job_outbound_transaction.h"
#include "scaleacross/meta_data.h"
#include "scaleacross/scale_across_step_data.h"
#include "scheduler/hard.h"

namespace {

using ScaleAcross::ArrivalState;

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// The orders the negotiator queued to job queue daemons.
std::vector<DistributeJobOutboundTransaction*>& orders()
{
    static std::vector<DistributeJobOutboundTransaction*> v;
    return v;
}

int capture(cmMachine&, OutboundTransAction* t)
{
    t->get_ref("test");
    if (DistributeJobOutboundTransaction* d = dynamic_cast<DistributeJobOutboundTransaction*>(t))
        orders().push_back(d);
    else
        t->rel_ref("test");
    return 1;
}

// The main cluster M with the locals A, B (up, contact known), C (down),
// D (up, contact unknown), the cluster E that takes no scale-across jobs,
// and one job j1 whose scale-across step j1.1.0 is held by the job queue
// daemon on schedd-m.
struct MainSet {
    MainSet() : d(daemon_object()), saved(KwConfig::this_cluster)
    {
        register_meta_allocators();
        here.scale_across_enabled = 1;
        here.scale_across_timeout = 30;
        here.multiclusterIndicator = 1;
        const int local = KwMCluster::SCALE_ACROSS_LOCAL;
        const int reachable = KwMCluster::CLUSTER_UP | KwMCluster::CM_CONTACT_KNOWN;
        M = add("M", KwMCluster::SCALE_ACROSS_MAIN | reachable);
        A = add("A", local | reachable);
        B = add("B", local | reachable);
        C = add("C", local | KwMCluster::CM_CONTACT_KNOWN);
        D = add("D", local | KwMCluster::CLUSTER_UP);
        E = add("E", reachable);
        here.setLocalMCluster(M);
        KwConfig::this_cluster = &here;
        job = new cmJob("j1");
        job->get_ref("test");
        job->scheddHost(string("schedd-m"));
        ci = new ClusterInfo();
        job->clusterInfo(ci);
        step = new cmStep("j1.1.0");
        step->stepVars(new StepVars());
        step->stepVars()->flags |= StepVars::SCALE_ACROSS;
        job->addStep(step);
        step->get_ref("test");
        step->initializeScaleAcrossStepData();
        d.global_steppath.enqueue(step, const_cast<char*>(step->id().chars()));
        cmMachine::orderSink = &capture;
        orders().clear();
    }
    ~MainSet()
    {
        cmMachine::orderSink = nullptr;
        for (DistributeJobOutboundTransaction* t : orders())
            t->rel_ref("test");
        orders().clear();
        step->getScaleAcross()._timer.cancel();
        d._sync_states->clear();
        d.global_steppath.dequeue(const_cast<char*>(step->id().chars()));
        step->rel_ref("test");
        job->rel_ref("test");
        here.setLocalMCluster(nullptr);
        // The set lists itself: the cycle goes first.
        M->memberClusters.clearList();
        for (KwMCluster* c : {M, A, B, C, D, E}) {
            KwMCluster::remove(c->name.chars());
            c->rel_ref("test");
        }
        cm::waitForClusterMarkings();
        KwConfig::this_cluster = saved;
    }
    MainSet(const MainSet&) = delete;
    MainSet& operator=(const MainSet&) = delete;

    KwMCluster* add(const char* name, int flags)
    {
        KwMCluster* c = new KwMCluster();
        c->name = name;
        c->get_ref("test");
        c->setFlagBits(~0, flags);
        KwMCluster::add(c);
        members.push_back(c);
        for (KwMCluster* m : members)
            if (m != c && m->name == "M") {
                UiList<AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation>::cursor_t cur = nullptr;
                m->memberClusters.add(*c, new KwMClusterUsage(), cur);
            }
        if (std::string(name) == "M") {
            UiList<AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation>::cursor_t cur = nullptr;
            c->memberClusters.add(*c, new KwMClusterUsage(), cur);
        }
        return c;
    }
    KwMCluster* named(const std::string& n)
    {
        for (KwMCluster* c : members)
            if (c->name == n.c_str())
                return c;
        return nullptr;
    }
    void request(std::initializer_list<const char*> names)
    {
        ci->requested_clusters.clear();
        for (const char* n : names)
            ci->requested_clusters.insert(string(n));
    }
    ScaleAcrossClusterStates& states() { return step->getScaleAcross()._distribution_states; }
    // The states as "A=SENT C=NOT_SENT ..." in member order, entries only.
    std::string picture()
    {
        std::string out;
        for (KwMCluster* c : members) {
            ArrivalState s = states().stateOf(c);
            if (s == ScaleAcross::NOT_FOUND)
                continue;
            out += std::string(out.empty() ? "" : " ") + c->name.chars() + "=" + ScaleAcross::stateName(s);
        }
        return out;
    }
    std::string sentTo()
    {
        std::string out;
        for (DistributeJobOutboundTransaction* t : orders()) {
            out += "[";
            for (int i = 0; i < t->_cluster_names.size(); i++)
                out += std::string(i ? " " : "") + t->_cluster_names[i].chars();
            out += "]";
        }
        return out;
    }

    cm& d;
    KwCluster here;
    KwCluster* saved;
    std::vector<KwMCluster*> members;
    KwMCluster *M, *A, *B, *C, *D, *E;
    cmJob* job;
    ClusterInfo* ci;
    cmStep* step;
};

TEST(ScaleAcrossDistribution, TheRequestedClustersAreChosenOrReported)
{
    struct Row {
        std::vector<const char*> requested;
        const char* before;     // A's state before (null: no entry)
        const char* sent;       // the orders queued
        const char* states;
        const char* report;
    } rows[] = {
        // Empty or exactly "any": every local, the down and unknown ones
        // reported; the main and E pass silently.
        {{}, nullptr, "[A B]", "A=SENT B=SENT C=NOT_SENT D=NOT_SENT",
         "Cluster C: cluster is down\nCluster D: CM contact is unknown.\n"},
        {{"any"}, nullptr, "[A B]", "A=SENT B=SENT C=NOT_SENT D=NOT_SENT",
         "Cluster C: cluster is down\nCluster D: CM contact is unknown.\n"},
        // "any" beside another name, or in other letters, is a name.
        {{"any", "B"}, nullptr, "[B]", "B=SENT", "Cluster any: unknown cluster\n"},
        {{"ANY"}, nullptr, "", "", "Cluster ANY: unknown cluster\n"},
        {{"M", "E"}, nullptr, "", "",
         "Cluster M: the main cluster\nCluster E: does not allow scale-across jobs\n"},
        // Twice is one send.
        {{"A", "A"}, nullptr, "[A]", "A=SENT", ""},
        // What is outstanding or settled is not sent again; NOT_SENT is.
        {{"A"}, "SENT", "", "A=SENT", ""},
        {{"A"}, "RECEIVED", "", "A=RECEIVED", ""},
        {{"A"}, "TIMEOUT", "", "A=TIMEOUT", ""},
        {{"A", "B"}, "NOT_SENT", "[A B]", "A=SENT B=SENT", ""},
        // A down cluster keeps its state and is offered again later.
        {{"C"}, nullptr, "", "C=NOT_SENT", "Cluster C: cluster is down\n"},
    };
    int n = 0;
    for (const Row& r : rows) {
        n++;
        MainSet set;
        set.request({});
        for (const char* name : r.requested)
            set.ci->requested_clusters.insert(string(name));
        if (r.before != nullptr) {
            ArrivalState s = std::string(r.before) == "SENT" ? ScaleAcross::SENT
                             : std::string(r.before) == "RECEIVED" ? ScaleAcross::RECEIVED
                             : std::string(r.before) == "TIMEOUT" ? ScaleAcross::TIMEOUT
                                                                   : ScaleAcross::NOT_SENT;
            set.states().state(set.A, s);
        }
        set.d.distribute_job(set.job);
        EXPECT_EQ(set.sentTo(), r.sent) << "row " << n;
        EXPECT_EQ(set.picture(), r.states) << "row " << n;
        EXPECT_EQ(std::string(set.step->_distribution_report.chars()), r.report) << "row " << n;
        // The time-out runs only while an order is out.
        EXPECT_EQ(set.step->getScaleAcross()._timer.armed() != 0, *r.sent != '\0') << "row " << n;
    }
}

TEST(ScaleAcrossDistribution, ATimeOutBeyondWhatATimerHoldsStillArmsItsLongest)
{
    MainSet set;
    // 3,000,000 s is more milliseconds than an int holds.
    set.here.scale_across_timeout = 3000000;
    set.request({"A"});
    set.d.distribute_job(set.job);
    EXPECT_EQ(set.sentTo(), "[A]");
    Timer& t = set.step->getScaleAcross()._timer;
    EXPECT_NE(t.armed(), 0);
    EXPECT_GT(t.get_remaining_time(), 2147000);
}

TEST(ScaleAcrossDistribution, NothingIsChangedOrLeftWaitingWhenTheJobCannotGo)
{
    {
        // No cluster information: nothing changes.
        MainSet set;
        set.job->clusterInfo(nullptr);
        LogCapture log(D_ALWAYS);
        set.d.distribute_job(set.job);
        EXPECT_EQ(log.count("SA: Distribute: cluster info of job j1 is NULL, cannot distribute."), 1);
        EXPECT_EQ(set.picture(), "");
        EXPECT_EQ(set.sentTo(), "");
    }
    {
        // No machine for the job queue daemon: the chosen clusters wait
        // for a later distribution, not for an arrival that cannot come.
        MainSet set;
        set.request({"A", "B"});
        set.job->scheddHost(string(""));
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        set.d.distribute_job(set.job);
        EXPECT_EQ(log.count("SA: Distribute: schedd_machine()==NULL"), 1);
        EXPECT_EQ(set.picture(), "A=NOT_SENT B=NOT_SENT");
        EXPECT_FALSE(set.step->getScaleAcross()._timer.armed());
        EXPECT_FALSE(set.states().isPending());
    }
}

// Runs the order over a socket pair against a job queue daemon that
// answers ack; the bytes it read: job id and the names.
std::vector<std::string> runOrder(DistributeJobOutboundTransaction* t, int ack)
{
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        KwStream answer(new FileDesc(dup(fds[1])), XDR_ENCODE);
        EXPECT_TRUE(answer.route(ack));
        EXPECT_TRUE(answer.endofrecord(TRUE));
    }
    {
        KwStream s(new FileDesc(fds[0]), XDR_ENCODE);
        t->stream = &s;
        t->status = 1;
        t->do_command();
        t->stream = nullptr;
    }
    std::vector<std::string> got;
    KwStream in(new FileDesc(fds[1]), XDR_DECODE);
    string id;
    EXPECT_TRUE(in.route(id));
    got.push_back(id.chars());
    Element* e = nullptr;
    EXPECT_TRUE(Element::route_decode(in, e));
    Vector<string> names;
    if (e != nullptr) {
        EXPECT_EQ(e->type(), KWT_ARRAY);
        e->to_vector(names);
        e->deallocate();
    }
    for (int i = 0; i < names.size(); i++)
        got.push_back(names[i].chars());
    return got;
}

TEST(ScaleAcrossDistribution, TheOrderCarriesTheNamesAndARefusalSendsThemAgainLater)
{
    for (int ack : {0, 1, 3}) {
        MainSet set;
        set.request({"A", "B"});
        set.d.distribute_job(set.job);
        ASSERT_EQ(orders().size(), 1u);
        DistributeJobOutboundTransaction* t = orders()[0];
        EXPECT_EQ(runOrder(t, ack), (std::vector<std::string>{"j1", "A", "B"}));
        EXPECT_EQ(t->status, 1);
        EXPECT_EQ(set.picture(), ack == 0 ? "A=SENT B=SENT" : "A=NOT_SENT B=NOT_SENT") << "ack " << ack;
    }
}

TEST(ScaleAcrossDistribution, TheOrderHoldsItsJobAndIsGivenUpAfterFourSends)
{
    MainSet set;
    Vector<string> names;
    names.insert(string("A"));
    const int before = set.job->display_ref();
    DistributeJobOutboundTransaction* t = new DistributeJobOutboundTransaction(set.job, names);
    t->get_ref("test");
    EXPECT_EQ(set.job->display_ref(), before + 1);
    LogCapture log(D_ALWAYS);
    for (int attempt = 1; attempt <= 3; attempt++)
        EXPECT_EQ(t->reInit(attempt), OutboundTransAction::REINIT_RESEND);
    EXPECT_EQ(t->reInit(4), OutboundTransAction::REINIT_GIVE_UP);
    EXPECT_EQ(log.count("Could not send distribute order for job j1 to schedd on"), 1);
    t->rel_ref("test");
    EXPECT_EQ(set.job->display_ref(), before);
}

// One failure report (183) from the sending machine: the reply read back.
int report(const char* from, const char* stepId, int reason, const char* cluster)
{
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        KwStream out(new FileDesc(dup(fds[0])), XDR_ENCODE);
        string id(stepId), c(cluster);
        EXPECT_TRUE(out.route(id));
        EXPECT_TRUE(out.route(reason));
        EXPECT_TRUE(out.route(c));
        EXPECT_TRUE(out.endofrecord(TRUE));
    }
    {
        KwStream in(new FileDesc(fds[1]), XDR_DECODE);
        Machine* peer = Machine::get_machine(from);
        DistributeFailInboundTransaction* t = new DistributeFailInboundTransaction(in, peer);
        t->get_ref("test");
        t->status = 1;
        t->do_command();
        t->stream = nullptr;
        t->rel_ref("test");
        peer->rel_ref("test");
    }
    KwStream back(new FileDesc(fds[0]), XDR_DECODE);
    int reply = 0;
    EXPECT_TRUE(back.route(reply));
    return reply;
}

TEST(ScaleAcrossDistribution, AFailureReportMovesASentClusterOnlyFromTheJobsDaemon)
{
    struct Row {
        const char* from;
        const char* step;
        int reason;
        const char* cluster;
        ArrivalState before;
        const char* states;
        const char* line;
    } rows[] = {
        {"schedd-m", "j1.1.0", 1, "A", ScaleAcross::SENT, "A=NOT_SENT B=SENT", ""},
        {"schedd-m", "j1.1.0", 0, "A", ScaleAcross::SENT, "A=TIMEOUT B=SENT", ""},
        {"schedd-m", "j1.1.0", 2, "A", ScaleAcross::SENT, "A=TIMEOUT B=SENT", ""},
        {"schedd-m", "j1.1.0", 0, "A", ScaleAcross::RECEIVED, "A=RECEIVED B=SENT", "is not STATE_SENT"},
        // Another machine's daemon speaks for no step of this one.
        {"schedd-x", "j1.1.0", 0, "A", ScaleAcross::SENT, "A=SENT B=SENT",
         "step j1.1.0 is not held by the job queue daemon on schedd-x"},
        {"schedd-m", "j9.1.0", 0, "A", ScaleAcross::SENT, "A=SENT B=SENT",
         "SA: receive DistributeFailInboundTransaction for non-existing step j9.1.0 from A"},
        {"schedd-m", "j1.1.0", 0, "Z", ScaleAcross::SENT, "A=SENT B=SENT",
         "can not locate cluster with cluster name Z"},
    };
    int n = 0;
    for (const Row& r : rows) {
        n++;
        MainSet set;
        set.states().state(set.A, r.before);
        set.states().state(set.B, ScaleAcross::SENT);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        EXPECT_EQ(report(r.from, r.step, r.reason, r.cluster), 1) << "row " << n;
        EXPECT_EQ(set.picture(), r.states) << "row " << n;
        if (*r.line) {
            EXPECT_EQ(log.count(r.line), 1) << "row " << n;
        }
    }
    {
        // A cluster that takes no part in scale-across scheduling answers
        // and changes nothing.
        MainSet set;
        set.states().state(set.A, ScaleAcross::SENT);
        set.here.scale_across_enabled = 0;
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(report("schedd-m", "j1.1.0", 0, "A"), 1);
        EXPECT_EQ(set.picture(), "A=SENT");
        EXPECT_EQ(log.count("Non-scale-across cluster does not accept DistributeFailInboundTransaction."), 1);
    }
}

TEST(ScaleAcrossDistribution, TheWaitEndsWhenAllArrivedOrAtTheTimeOut)
{
    {
        // Nothing outstanding: at once.
        MainSet set;
        set.states().state(set.A, ScaleAcross::RECEIVED);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        set.step->waitForDistribute();
        EXPECT_EQ(log.count("SA: Distribute: step j1.1.0 all StepArrived responses received"), 1);
        EXPECT_EQ(log.count("SA: Distribute: step j1.1.0 is ready"), 1);
    }
    {
        // A's arrival, posted while the dispatcher sleeps.
        MainSet set;
        set.request({"A"});
        set.d.distribute_job(set.job);
        std::thread arrival([&] {
            traced_write_lock(set.step->_scale_across_lock, "test", "_scale_across_lock");
            set.states().post(set.A);
            traced_release(set.step->_scale_across_lock, "test", "_scale_across_lock");
        });
        set.step->waitForDistribute();
        arrival.join();
        EXPECT_EQ(set.picture(), "A=RECEIVED");
        EXPECT_FALSE(set.step->getScaleAcross()._timer.armed());
        // The next wait starts clean.
        EXPECT_EQ(set.step->getScaleAcross()._event.posted.load(), 0);
    }
    {
        // Nobody answers: A times out and is marked down.
        MainSet set;
        set.states().state(set.A, ScaleAcross::SENT);
        set.step->getScaleAcross()._timer.enable(20, &set.step->getScaleAcross()._event);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        set.step->waitForDistribute();
        EXPECT_EQ(log.count("SA: Distribute: step j1.1.0 timeout waiting for StepArrived"), 1);
        EXPECT_EQ(set.picture(), "A=TIMEOUT");
        cm::waitForClusterMarkings();
        EXPECT_EQ(set.A->flagIsSet(KwMCluster::CLUSTER_UP), 0);
    }
}

// A received copy of the step listing those clusters (40120).
cmStep* copyListing(std::initializer_list<const char*> names)
{
    cmStep* copy = new cmStep("j1.1.0");
    copy->get_ref("test");
    copy->_step_clusters = new ContextList<KwMCluster>();
    copy->_step_clusters->get_ref("cmStep::_step_clusters");
    for (const char* n : names) {
        KwMCluster* c = new KwMCluster();
        c->name = n;
        ContextList<KwMCluster>::cursor_t cur = nullptr;
        copy->_step_clusters->insert_last(c, cur);
    }
    return copy;
}

TEST(ScaleAcrossDistribution, TheJobQueueDaemonsListRebuildsTheTable)
{
    struct Row {
        std::vector<const char*> listed;
        unsigned int flags;     // the step's hold flags
        const char* states;
        bool timer;
        const char* sent;
    } rows[] = {
        // Nothing listed: everything known goes back to NOT_SENT and the
        // job is distributed again, unless the step is held or moved.
        {{}, 0, "A=SENT B=SENT C=NOT_SENT D=NOT_SENT", true, "[A B]"},
        {{}, Step::USER_HOLD, "A=NOT_SENT B=NOT_SENT", false, ""},
        {{}, Step::MOVEJOB_HOLD, "A=NOT_SENT B=NOT_SENT", false, ""},
        // Listed: SENT when reachable, else TIMEOUT; RECEIVED is replaced.
        {{"A", "C"}, 0, "A=SENT C=TIMEOUT", true, ""},
        {{"C", "D"}, 0, "C=TIMEOUT D=TIMEOUT", false, ""},
        {{"B", "B"}, 0, "B=SENT", true, ""},
    };
    int n = 0;
    for (const Row& r : rows) {
        n++;
        MainSet set;
        set.states().state(set.A, ScaleAcross::RECEIVED);
        set.states().state(set.B, ScaleAcross::TIMEOUT);
        set.step->stepFlags |= r.flags;
        cmStep* copy = copyListing({});
        for (const char* name : r.listed) {
            KwMCluster* c = new KwMCluster();
            c->name = name;
            ContextList<KwMCluster>::cursor_t cur = nullptr;
            copy->_step_clusters->insert_last(c, cur);
        }
        set.step->reconcileStepClusters(copy);
        EXPECT_EQ(set.picture(), r.states) << "row " << n;
        EXPECT_EQ(set.step->getScaleAcross()._timer.armed() != 0, r.timer) << "row " << n;
        EXPECT_EQ(set.sentTo(), r.sent) << "row " << n;
        copy->rel_ref("test");
    }
}

TEST(ScaleAcrossDistribution, TheClustersTheStepArrivedAtEnterTheSynchronisationTable)
{
    MainSet set;
    set.states().state(set.A, ScaleAcross::RECEIVED);
    set.states().state(set.B, ScaleAcross::TIMEOUT);
    set.d._sync_states->state(set.C, ScaleAcross::SENT);
    Hard h;
    h.prepare_scale_across_step_main(set.step);
    EXPECT_EQ(set.d._sync_states->stateOf(set.A), ScaleAcross::NOT_SENT);
    EXPECT_EQ(set.d._sync_states->stateOf(set.B), ScaleAcross::NOT_FOUND);
    EXPECT_EQ(set.d._sync_states->stateOf(set.C), ScaleAcross::SENT);
}

}  // namespace

namespace {

// Writes one step item as the job queue daemon does: the element.
std::vector<unsigned char> itemBytes(Element* e)
{
    datum d{nullptr, 0};
    {
        KwStream s(&d, XDR_ENCODE);
        Element* el = e;
        EXPECT_TRUE(s.route(el));
    }
    std::vector<unsigned char> out((unsigned char*)d.dptr, (unsigned char*)d.dptr + d.dsize);
    free(d.dptr);
    return out;
}

int decodeItem(cmStep* s, KW_Specification item, const std::vector<unsigned char>& bytes)
{
    datum d{(char*)malloc(bytes.size() + 1), (int)bytes.size()};
    memcpy(d.dptr, bytes.data(), bytes.size());
    int ok;
    {
        KwStream in(&d, XDR_DECODE);
        ok = s->decode(item, in);
    }
    free(d.dptr);
    return ok;
}

// The names of a step's own cluster list, "A C" (none: "-").
std::string ownClusters(cmStep* s)
{
    if (s->_step_clusters == nullptr)
        return "-";
    std::string out;
    ContextList<KwMCluster>::cursor_t at = nullptr;
    while (KwMCluster* c = s->_step_clusters->list.next(at))
        out += std::string(out.empty() ? "" : " ") + c->name.chars();
    return out;
}

// A job query's answer on the main cluster carries the clusters the step
// arrived at, which become its own list; a decoded copy reads them back.
TEST(ScaleAcrossDistribution, AJobQueryAnswerOnTheMainCarriesTheClustersTheStepArrivedAt)
{
    struct Row {
        const char* what;
        unsigned int route;
        bool main;
        bool anyReceived;
        const char* sent;   // the copy's list ("-": no item)
        const char* own;    // the step's own list afterwards
    } rows[] = {
        {"query on the main", 0x3100001fu, true, true, "A C", "A C"},
        {"another route", 0x31000093u, true, true, "-", "D"},
        {"on a local cluster", 0x3100001fu, false, true, "-", "D"},
        {"nothing arrived", 0x3100001fu, true, false, "-", "D"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        MainSet set;
        if (!r.main)
            set.here.setLocalMCluster(set.A);
        set.states().state(set.A, r.anyReceived ? ScaleAcross::RECEIVED : ScaleAcross::SENT);
        set.states().state(set.B, ScaleAcross::TIMEOUT);
        set.states().state(set.C, r.anyReceived ? ScaleAcross::RECEIVED : ScaleAcross::NOT_SENT);
        set.step->_step_clusters = new ContextList<KwMCluster>();
        set.step->_step_clusters->get_ref("cmStep::_step_clusters");
        ContextList<KwMCluster>::cursor_t cur = nullptr;
        set.step->_step_clusters->insert_last(set.D, cur);

        datum d{nullptr, 0};
        {
            KwStream out(&d, XDR_ENCODE);
            out.setRouteFlag(r.route);
            Element* el = set.step;
            EXPECT_TRUE(out.route(el));
        }
        EXPECT_EQ(ownClusters(set.step), r.own);
        Element* back = nullptr;
        {
            KwStream in(&d, XDR_DECODE);
            in.setRouteFlag(r.route);
            ASSERT_TRUE(Element::route_decode(in, back));
        }
        free(d.dptr);
        cmStep* copy = dynamic_cast<cmStep*>(back);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy->id().chars(), "j1.1.0");
        EXPECT_EQ(ownClusters(copy), r.sent);
        if (copy->_step_clusters != nullptr) {
            // Copies, not this negotiator's records.
            ContextList<KwMCluster>::cursor_t at = nullptr;
            EXPECT_NE(copy->_step_clusters->list.next(at), set.A);
        }
        copy->get_ref("test");
        copy->rel_ref("test");
        set.here.setLocalMCluster(set.M);
    }
}

TEST(ScaleAcrossDistribution, TheJobQueueDaemonsItemsReachTheStepAndNoConfiguredCluster)
{
    MainSet set;
    // The totals make the record of a step not marked scale-across.
    cmStep* plain = new cmStep("j2.1.0");
    plain->get_ref("test");
    Element* tasks = Element::allocate_int(12);
    EXPECT_TRUE(decodeItem(plain, KWS_STEP_TOTAL_TASKS, itemBytes(tasks)));
    tasks->deallocate();
    ASSERT_NE(plain->_scale_across_step_data, nullptr);
    EXPECT_EQ(plain->getScaleAcross()._total_tasks, 12);
    EXPECT_EQ(plain->getScaleAcross()._total_nodes, 0);
    plain->rel_ref("test");

    // A list that asks to be located in the registry: A's record keeps
    // this negotiator's flags, the step keeps a copy of what came.
    ContextList<KwMCluster> list;
    list.locateElements = 1;
    KwMCluster* theirs = new KwMCluster();
    theirs->name = "A";
    ContextList<KwMCluster>::cursor_t cur = nullptr;
    list.insert_last(theirs, cur);
    const int flags = set.A->readFlags();
    EXPECT_TRUE(decodeItem(set.step, KWS_STEP_CLUSTER_LIST, itemBytes(&list)));
    EXPECT_EQ(set.A->readFlags(), flags);
    ASSERT_NE(set.step->_step_clusters, nullptr);
    ASSERT_EQ(set.step->_step_clusters->list.count, 1);
    ContextList<KwMCluster>::cursor_t at = nullptr;
    KwMCluster* got = set.step->_step_clusters->list.next(at);
    EXPECT_NE(got, set.A);
    EXPECT_STREQ(got->name.chars(), "A");
    set.step->reconcileStepClusters(set.step);
    EXPECT_EQ(set.picture(), "A=SENT");
}

}  // namespace

namespace {

TEST(ScaleAcrossDistribution, AnArrivingStepIsReconciledOnTheMainAndReportedByALocal)
{
    {
        // Main: a new step without a cluster list is distributed; a copy
        // arriving again with its list rebuilds the held step's table.
        MainSet set;
        set.request({"A", "B"});
        set.d.processNewScaleAcrossStep(set.step);
        EXPECT_EQ(set.sentTo(), "[A B]");
        cmStep* copy = copyListing({"B"});
        set.d.processDuplicateScaleAcrossStep(set.step, copy);
        EXPECT_EQ(set.picture(), "B=SENT");
        copy->rel_ref("test");
    }
    struct Row {
        unsigned int flags;
        bool again;
        int reported;
    } rows[] = {
        // A local reports a copy that came by distribution, new or again;
        // a step submitted there is not the main cluster's.
        {StepVars::SCALE_ACROSS | STEPVARS_SCALE_ACROSS_MAPPED, false, 1},
        {StepVars::SCALE_ACROSS | STEPVARS_SCALE_ACROSS_MAPPED, true, 1},
        {StepVars::SCALE_ACROSS, false, 0},
        {StepVars::SCALE_ACROSS, true, 0},
    };
    int n = 0;
    for (const Row& r : rows) {
        n++;
        MainSet set;
        // This cluster is A; the main cluster is not reachable, so the
        // notice is queued and dropped.
        set.M->setFlagBits(KwMCluster::CLUSTER_UP, 0);
        set.here.setLocalMCluster(set.A);
        set.step->stepVars()->flags = r.flags;
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        if (r.again)
            set.d.processDuplicateScaleAcrossStep(set.step, set.step);
        else
            set.d.processNewScaleAcrossStep(set.step);
        EXPECT_EQ(log.count("SA: Step j1.1.0 arrived"), r.reported) << "row " << n;
        EXPECT_EQ(set.sentTo(), "") << "row " << n;
        set.here.setLocalMCluster(nullptr);
    }
}

}  // namespace

namespace {

TEST(ScaleAcrossDistribution, TheCycleDistributesWaitsAndSynchronisesOnlyScaleAcrossSteps)
{
    MainSet set;
    set.here.scale_across_timeout = 0;
    set.request({"A", "B"});
    set.states().state(set.A, ScaleAcross::RECEIVED);
    cmStep* plain = new cmStep("j3.1.0");
    plain->get_ref("test");
    plain->q_sysprio = 5;
    set.step->q_sysprio = 10;
    set.d.globalwaitpath.enqueue(set.step, set.step);
    set.d.globalwaitpath.enqueue(plain, plain);
    set.d._sync_states->state(set.C, ScaleAcross::SENT);
    Hard h;
    {
        // Main: B is sent and times out (no arrival), A had arrived and is
        // the only cluster to synchronise with.
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        h.initializeScaleAcrossStepsMain();
        EXPECT_EQ(set.sentTo(), "[B]");
        EXPECT_EQ(set.picture(), "A=RECEIVED B=TIMEOUT");
        EXPECT_EQ(set.d._sync_states->stateOf(set.A), ScaleAcross::NOT_SENT);
        EXPECT_EQ(set.d._sync_states->stateOf(set.B), ScaleAcross::NOT_FOUND);
        EXPECT_EQ(set.d._sync_states->stateOf(set.C), ScaleAcross::NOT_FOUND);
        EXPECT_EQ(log.count("SA: Distribute: step j1.1.0 is ready"), 1);
        EXPECT_EQ(log.count("j3.1.0"), 0);
        // B's time-out marks it down on a thread of its own, which logs.
        cm::waitForClusterMarkings();
    }
    {
        // Elsewhere: the cycle's index holds the scale-across step alone.
        set.d._scale_across_idle_step_hash.insert(string("stale"), plain);
        h.initializeScaleAcrossIdleStepHash();
        EXPECT_EQ(set.d._scale_across_idle_step_hash.size(), 1u);
        EXPECT_NE(set.d._scale_across_idle_step_hash.find(string("j1.1.0")), set.d._scale_across_idle_step_hash.end());
        set.d._scale_across_idle_step_hash.clear();
    }
    set.d.globalwaitpath.dequeue(set.step);
    set.d.globalwaitpath.dequeue(plain);
    plain->rel_ref("test");
}

}  // namespace
