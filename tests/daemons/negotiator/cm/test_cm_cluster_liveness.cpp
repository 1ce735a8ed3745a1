// The main cluster's marking of a local cluster down or up: how each
// scale-across step's distribution entries change, which steps wait again
// for their arrivals, and the notices (187) that go to the job queue
// daemons, one per daemon machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "answering_outbound_queue.h"
#include "cm/cm.h"
#include "foundation/objects/kw_config.h"
#include "log_capture.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "scaleacross/cluster_down_outbound_tx.h"
#include "scaleacross/scale_across_step_data.h"
#include "trans/collector_cmd.h"
#include "trans/negotiator_cmd.h"
#include "trans/refetch_jobs_outbound_tx.h"

namespace {

using ScaleAcross::ArrivalState;

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

std::vector<ClusterDownOutboundTx*>& notices()
{
    static std::vector<ClusterDownOutboundTx*> v;
    return v;
}

// The refetch requests (116) as "machine:cluster".
std::vector<std::string>& refetches()
{
    static std::vector<std::string> v;
    return v;
}

int capture(cmMachine& m, OutboundTransAction* t)
{
    t->get_ref("test");
    if (ClusterDownOutboundTx* d = dynamic_cast<ClusterDownOutboundTx*>(t)) {
        notices().push_back(d);
        return 1;
    }
    if (RefetchJobsOutboundTx* r = dynamic_cast<RefetchJobsOutboundTx*>(t))
        refetches().push_back(std::string(m.name.chars()) + ":" + (r->clusters.size() ? r->clusters[0].chars() : ""));
    t->rel_ref("test");
    return 1;
}

// The main cluster M with the locals A, B and C, all up with their
// contact known; the steps are added by the test, each of its own job.
struct MainSet {
    MainSet() : d(daemon_object()), saved(KwConfig::this_cluster)
    {
        here.scale_across_enabled = 1;
        here.scale_across_timeout = 600;
        here.multiclusterIndicator = 1;
        const int reachable = KwMCluster::CLUSTER_UP | KwMCluster::CM_CONTACT_KNOWN;
        M = add("M", KwMCluster::SCALE_ACROSS_MAIN | reachable);
        A = add("A", KwMCluster::SCALE_ACROSS_LOCAL | reachable);
        B = add("B", KwMCluster::SCALE_ACROSS_LOCAL | reachable);
        C = add("C", KwMCluster::SCALE_ACROSS_LOCAL | reachable);
        here.setLocalMCluster(M);
        KwConfig::this_cluster = &here;
        cmMachine::orderSink = &capture;
        notices().clear();
        refetches().clear();
    }
    ~MainSet()
    {
        cm::waitForClusterMarkings();
        cmMachine::orderSink = nullptr;
        for (ClusterDownOutboundTx* t : notices())
            t->rel_ref("test");
        notices().clear();
        for (cmStep* s : steps) {
            s->getScaleAcross()._timer.cancel();
            d.global_steppath.dequeue(const_cast<char*>(s->id().chars()));
            s->rel_ref("test");
        }
        for (cmJob* j : jobs)
            j->rel_ref("test");
        here.setLocalMCluster(nullptr);
        for (KwMCluster* c : {M, A, B, C}) {
            KwMCluster::remove(c->name.chars());
            c->rel_ref("test");
        }
        KwConfig::this_cluster = saved;
    }
    MainSet(const MainSet&) = delete;
    MainSet& operator=(const MainSet&) = delete;

    static KwMCluster* add(const char* name, int flags)
    {
        KwMCluster* c = new KwMCluster();
        c->name = name;
        c->get_ref("test");
        c->setFlagBits(~0, flags);
        KwMCluster::add(c);
        return c;
    }
    KwMCluster* named(char n) { return n == 'A' ? A : n == 'B' ? B : C; }

    // A scale-across step in state, held by the job queue daemon on
    // schedd, with entries "A=RECEIVED B=SENT ..." (a letter, '=', a
    // state name).
    cmStep* step(const char* id, int state, const char* schedd, const std::vector<std::string>& entries)
    {
        const std::string sid(id);
        cmJob* job = new cmJob(sid.substr(0, sid.rfind('.')).c_str());
        job->get_ref("test");
        job->scheddHost(string(schedd));
        jobs.push_back(job);
        cmStep* s = new cmStep(id);
        s->stepVars(new StepVars());
        s->stepVars()->flags |= StepVars::SCALE_ACROSS;
        job->addStep(s);
        s->get_ref("test");
        s->initializeScaleAcrossStepData();
        s->changeState(state);
        for (const std::string& e : entries)
            s->getScaleAcross()._distribution_states.state(named(e[0]), byName(e.substr(2)));
        d.global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        steps.push_back(s);
        return s;
    }
    static ArrivalState byName(const std::string& n)
    {
        for (ArrivalState a : {ScaleAcross::NOT_SENT, ScaleAcross::SENT, ScaleAcross::RECEIVED, ScaleAcross::TIMEOUT})
            if (n == ScaleAcross::stateName(a))
                return a;
        return ScaleAcross::NOT_FOUND;
    }
    // The step's entries in cluster order, "A=TIMEOUT B=SENT", entries only.
    static std::string picture(cmStep* s, MainSet& set)
    {
        std::string out;
        for (KwMCluster* c : {set.A, set.B, set.C}) {
            ArrivalState a = s->getScaleAcross()._distribution_states.stateOf(c);
            if (a == ScaleAcross::NOT_FOUND)
                continue;
            out += std::string(out.empty() ? "" : " ") + c->name.chars() + "=" + ScaleAcross::stateName(a);
        }
        return out;
    }
    // The notices as "A:[s1 s2]" in order of queueing.
    static std::string sent()
    {
        std::string out;
        for (ClusterDownOutboundTx* t : notices()) {
            out += std::string(t->_cluster_name.chars()) + ":[";
            for (int i = 0; i < t->_step_ids.size(); i++)
                out += std::string(i ? " " : "") + t->_step_ids[i].chars();
            out += "]";
        }
        return out;
    }

    cm& d;
    KwCluster here;
    KwCluster* saved;
    KwMCluster *M, *A, *B, *C;
    std::vector<cmJob*> jobs;
    std::vector<cmStep*> steps;
};

TEST(ClusterLiveness, MarkingDownRewritesEachStepsEntriesAndTellsItsDaemon)
{
    struct Row {
        int state;
        std::vector<std::string> before;
        const char* after;
        bool waitsAgain;   // the timer armed and a notice naming the step
    } rows[] = {
        // Arrived at three clusters: the down one times out, the other
        // two are awaited again.
        {Step::PENDING, {"A=RECEIVED", "B=RECEIVED", "C=RECEIVED"}, "A=TIMEOUT B=SENT C=SENT", true},
        {Step::PENDING, {"A=SENT", "B=RECEIVED", "C=SENT"}, "A=TIMEOUT B=SENT C=SENT", true},
        // Nothing else had arrived: no wait restarts, no notice.
        {Step::PENDING, {"A=RECEIVED", "B=SENT"}, "A=TIMEOUT B=SENT", false},
        // An Idle step only gets its entry timed out.
        {Step::IDLE, {"A=RECEIVED", "B=RECEIVED", "C=RECEIVED"}, "A=TIMEOUT B=RECEIVED C=RECEIVED", false},
        // A running step keeps its entries.
        {Step::RUNNING, {"A=RECEIVED", "B=RECEIVED"}, "A=RECEIVED B=RECEIVED", false},
        // Not sent to the down cluster, or no entry for it: untouched.
        {Step::PENDING, {"A=NOT_SENT", "B=RECEIVED"}, "A=NOT_SENT B=RECEIVED", false},
        {Step::PENDING, {"B=RECEIVED", "C=RECEIVED"}, "B=RECEIVED C=RECEIVED", false},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(n++);
        MainSet set;
        cmStep* s = set.step("m.1.0", r.state, "schedd-m", r.before);
        LogCapture log(D_ALWAYS, D_MUSTER_HI);
        set.d.markClusterDown(set.A);
        EXPECT_FALSE(set.A->flagIsSet(KwMCluster::CLUSTER_UP));
        EXPECT_EQ(log.count("Cluster A is marked DOWN."), 1);
        EXPECT_EQ(MainSet::picture(s, set), r.after);
        EXPECT_EQ(s->getScaleAcross()._timer.armed() != 0, r.waitsAgain);
        EXPECT_EQ(MainSet::sent(), r.waitsAgain ? "A:[m.1.0]" : "");
    }
}

TEST(ClusterLiveness, OneNoticePerJobQueueDaemonMachineNamingItsWaitingSteps)
{
    MainSet set;
    set.step("m.1.0", Step::PENDING, "schedd-m", {"A=RECEIVED", "B=RECEIVED"});
    set.step("m.2.0", Step::PENDING, "schedd-n", {"A=SENT", "C=RECEIVED"});
    set.step("m.3.0", Step::PENDING, "schedd-m", {"A=TIMEOUT", "B=RECEIVED", "C=RECEIVED"});
    set.step("m.4.0", Step::IDLE, "schedd-m", {"A=RECEIVED", "B=RECEIVED"});
    set.d.markClusterDown(set.A);
    EXPECT_EQ(MainSet::sent(), "A:[m.1.0 m.3.0]A:[m.2.0]");
    // Marked down once: a second marking changes and sends nothing.
    for (ClusterDownOutboundTx* t : notices())
        t->rel_ref("test");
    notices().clear();
    LogCapture log(D_ALWAYS, D_MUSTER_HI);
    set.d.markClusterDown(set.A);
    EXPECT_EQ(log.count("Cluster A is already down. No action taken."), 1);
    EXPECT_EQ(MainSet::sent(), "");
}

TEST(ClusterLiveness, ANoticeWithoutAJobQueueDaemonMachineIsDroppedWithALine)
{
    MainSet set;
    cmStep* s = set.step("m.1.0", Step::PENDING, "", {"A=RECEIVED", "B=RECEIVED"});
    LogCapture log(D_ALWAYS);
    set.d.markClusterDown(set.A);
    EXPECT_EQ(MainSet::picture(s, set), "A=TIMEOUT B=SENT");
    EXPECT_EQ(MainSet::sent(), "");
    EXPECT_EQ(log.count("the ClusterDown notice for cluster A and 1 steps is dropped."), 1);
}

TEST(ClusterLiveness, MarkingUpResendsOrAwaitsAgainByTheKnownContact)
{
    struct Row {
        bool contactKnown;
        int state;
        std::vector<std::string> before;
        const char* after;
        bool timer;
    } rows[] = {
        {true, Step::IDLE, {"A=TIMEOUT", "B=RECEIVED"}, "A=SENT B=RECEIVED", true},
        {true, Step::PENDING, {"A=RECEIVED", "B=SENT"}, "A=RECEIVED B=SENT", true},
        {true, Step::IDLE, {"A=NOT_SENT"}, "A=NOT_SENT", false},
        {true, Step::IDLE, {"B=RECEIVED"}, "B=RECEIVED", false},
        // Without a contact an Idle step is distributed there again, an
        // entry added when it had none.
        {false, Step::IDLE, {"B=RECEIVED"}, "A=NOT_SENT B=RECEIVED", false},
        {false, Step::IDLE, {"A=TIMEOUT"}, "A=NOT_SENT", false},
        {false, Step::PENDING, {"A=TIMEOUT"}, "A=TIMEOUT", false},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(n++);
        MainSet set;
        set.A->setFlagBits(KwMCluster::CLUSTER_UP | KwMCluster::CM_CONTACT_KNOWN,
                           r.contactKnown ? KwMCluster::CM_CONTACT_KNOWN : 0);
        cmStep* s = set.step("m.1.0", r.state, "schedd-m", r.before);
        set.d.markClusterUp(set.A);
        EXPECT_TRUE(set.A->flagIsSet(KwMCluster::CLUSTER_UP));
        EXPECT_EQ(MainSet::picture(s, set), r.after);
        EXPECT_EQ(s->getScaleAcross()._timer.armed() != 0, r.timer);
    }
}

TEST(ClusterLiveness, OnALocalClusterOnlyTheMarkChanges)
{
    MainSet set;
    set.here.setLocalMCluster(set.B);
    cmStep* s = set.step("m.1.0", Step::PENDING, "schedd-m", {"A=RECEIVED", "B=RECEIVED"});
    set.d.markClusterDown(set.A);
    EXPECT_FALSE(set.A->flagIsSet(KwMCluster::CLUSTER_UP));
    EXPECT_EQ(MainSet::picture(s, set), "A=RECEIVED B=RECEIVED");
    EXPECT_EQ(MainSet::sent(), "");
    set.here.setLocalMCluster(set.M);
}

// A cluster whose contact is not known is marked up only once its central
// manager answers the exchange (a poll) that the up hook asks for; the
// marking is then the whole one: its steps are sent to it again and the
// job queue daemons refetch. One exchange is under way at a time.
TEST(ClusterLiveness, AClusterWithoutAKnownContactComesUpWhenItsCentralManagerAnswers)
{
    struct Row {
        int answer;         // the polled central manager's answer
        bool known, up;
        const char* after;  // the Idle step's entries
        int refetched;      // 116 to the step's job queue daemon machine
    } rows[] = {
        {1, true, true, "A=SENT B=RECEIVED", 1},
        // Reached, but it takes no scale-across jobs: known, still down.
        {0, true, false, "A=TIMEOUT B=RECEIVED", 0},
        // No answer: nothing is known and nothing changes.
        {answering::SILENT, false, false, "A=TIMEOUT B=RECEIVED", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.answer);
        MainSet set;
        answering::Installed queue(r.answer);
        cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine("schedd-m"));
        ASSERT_NE(schedd, nullptr);
        schedd->stateFlags |= cmMachine::HEARD_FROM;
        schedd->configCount = KwConfig::global_config_count;   // a machine of the configuration
        schedd->state = 0;                                      // its job queue daemon is up
        set.A->cmName = "cm-A";
        set.A->setFlagBits(KwMCluster::CLUSTER_UP | KwMCluster::CM_CONTACT_KNOWN, 0);
        cmStep* s = set.step("m.1.0", Step::IDLE, "schedd-m", {"A=TIMEOUT", "B=RECEIVED"});
        set.d.startClusterUpThread(set.A);
        cm::waitForClusterMarkings();
        EXPECT_EQ(answering::Installed::count(CMD_PollingLocalCMCmd, "cm-A"), 1);
        EXPECT_EQ(set.A->flagIsSet(KwMCluster::CM_CONTACT_KNOWN) != 0, r.known);
        EXPECT_EQ(set.A->flagIsSet(KwMCluster::CLUSTER_UP) != 0, r.up);
        EXPECT_FALSE(set.A->contactUnderWay());
        EXPECT_EQ(MainSet::picture(s, set), r.after);
        EXPECT_EQ(s->getScaleAcross()._timer.armed() != 0, r.up);
        EXPECT_EQ(std::count(refetches().begin(), refetches().end(), std::string("schedd-m:A")), r.refetched);
        schedd->state = 7;
        schedd->rel_ref("test");
    }
}

TEST(ClusterLiveness, OneContactExchangeIsUnderWayAtATime)
{
    MainSet set;
    answering::Installed queue(answering::HOLD);
    set.A->cmName = "cm-A";
    set.A->setFlagBits(KwMCluster::CLUSTER_UP | KwMCluster::CM_CONTACT_KNOWN, 0);
    set.d.startClusterUpThread(set.A);
    set.d.startClusterUpThread(set.A);
    EXPECT_EQ(answering::Installed::count(CMD_PollingLocalCMCmd), 1);
    EXPECT_TRUE(set.A->contactUnderWay());
    // Unanswered: a later request asks again.
    answering::Installed::releaseHeld(answering::SILENT);
    EXPECT_FALSE(set.A->contactUnderWay());
    set.d.startClusterUpThread(set.A);
    EXPECT_EQ(answering::Installed::count(CMD_PollingLocalCMCmd), 2);
    answering::Installed::releaseHeld(1);
    cm::waitForClusterMarkings();
    EXPECT_TRUE(set.A->flagIsSet(KwMCluster::CLUSTER_UP));
}

// Runs the start of an inbound transaction of type T with command code
// code from machine peer.
template <class Base>
struct Arriving : Base {
    Arriving(KwStream& s, Machine* m) : Base(s, m) {}
    void do_command() override {}
};

template <class T>
void startInbound(int code, const char* peer)
{
    datum d{nullptr, 0};
    KwStream in(&d, XDR_DECODE);
    in.setRouteFlag(static_cast<unsigned int>(code));
    Machine* m = Machine::get_machine(peer);
    Arriving<T>* t = new Arriving<T>(in, m);
    t->get_ref("test");
    t->log_trans_start();
    t->stream = nullptr;
    t->rel_ref("test");
    m->rel_ref("test");
}

// On a local cluster, a remote job queue daemon's reset (180) and a job
// queue daemon's report of a scale-across step (174 to 179) are news that
// the main cluster is alive: a main cluster not marked up is marked up,
// once its contact is known; without it, contact is asked for first.
TEST(ClusterLiveness, AResetOrAStepReportMarksTheMainClusterUpOnALocal)
{
    struct Row {
        const char* what;
        bool fromSchedd;   // InboundScheddTransAction, else InboundColTransAction
        int code;
        bool known;        // the main cluster's contact
        bool up;
    } rows[] = {
        {"a remote daemon's reset", false, CMD_RemoteScheddReset, true, true},
        {"a step report 174", true, 174, true, true},
        {"a step report 179", true, 179, true, true},
        {"another collector command", false, 7, true, false},
        {"no known contact", true, 176, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        MainSet set;
        answering::Installed queue;
        set.here.setLocalMCluster(set.B);
        set.M->cmName = "cm-M";
        set.M->setFlagBits(KwMCluster::CLUSTER_UP | KwMCluster::CM_CONTACT_KNOWN,
                           r.known ? KwMCluster::CM_CONTACT_KNOWN : 0);
        LogCapture log(D_ALWAYS);
        if (r.fromSchedd)
            startInbound<InboundScheddTransAction>(r.code, "schedd-b");
        else
            startInbound<InboundColTransAction>(r.code, "schedd-b");
        cm::waitForClusterMarkings();
        EXPECT_EQ(set.M->flagIsSet(KwMCluster::CLUSTER_UP) != 0, r.up);
        EXPECT_EQ(log.count("No inbound job queue daemon is configured for the main cluster M"), r.known ? 0 : 1)
            << "the contact asked for goes to the main cluster's inbound job queue daemon";
        set.here.setLocalMCluster(set.M);
    }
}

// Every local cluster not marked up is polled; the main cluster and the
// clusters marked up are not. No central manager is named, so no poll
// leaves the process.
TEST(ClusterLiveness, ThePollReachesTheLocalsNotMarkedUp)
{
    MainSet set;
    typedef AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation Assoc;
    for (KwMCluster* c : {set.M, set.A, set.B, set.C}) {
        UiList<Assoc>::cursor_t cur = nullptr;
        set.M->memberClusters.add(*c, new KwMClusterUsage(), cur);
    }
    set.M->setFlagBits(KwMCluster::CLUSTER_UP, 0);
    set.A->setFlagBits(KwMCluster::CLUSTER_UP, 0);
    set.C->setFlagBits(KwMCluster::CLUSTER_UP, 0);
    LogCapture log(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI);
    set.d.pollingLocalCM();
    EXPECT_EQ(log.count("SA: queue polling request for local CM, A."), 1);
    EXPECT_EQ(log.count("SA: queue polling request for local CM, B."), 0);
    EXPECT_EQ(log.count("SA: queue polling request for local CM, C."), 1);
    EXPECT_EQ(log.count("SA: queue polling request for local CM, M."), 0);
    set.M->memberClusters.clearList();
}

// A poll still under way (its central manager cannot be reached, and the
// connection's time-out may be longer than the interval) is not stacked
// with another: the next round leaves that cluster out and says so; once
// the poll has ended unanswered, the following round polls it again.
TEST(ClusterLiveness, APollStillUnderWayIsNotStackedWithAnother)
{
    MainSet set;
    answering::Installed queue(answering::HOLD);
    typedef AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation Assoc;
    for (KwMCluster* c : {set.M, set.A}) {
        UiList<Assoc>::cursor_t cur = nullptr;
        set.M->memberClusters.add(*c, new KwMClusterUsage(), cur);
    }
    set.A->cmName = "cm-A";
    set.A->setFlagBits(KwMCluster::CLUSTER_UP, 0);
    LogCapture log(D_ALWAYS | D_FULLDEBUG, D_MUSTER_HI);
    set.d.pollingLocalCM();
    set.d.pollingLocalCM();
    EXPECT_EQ(answering::Installed::count(CMD_PollingLocalCMCmd), 1);
    EXPECT_EQ(log.count("SA: queue polling request for local CM, A."), 1);
    EXPECT_EQ(log.count("SA: a polling request for local CM, A, is still under way."), 1);
    answering::Installed::releaseHeld(answering::SILENT);
    EXPECT_FALSE(set.A->contactUnderWay());
    set.d.pollingLocalCM();
    EXPECT_EQ(answering::Installed::count(CMD_PollingLocalCMCmd), 2);
    answering::Installed::releaseHeld(answering::SILENT);
    EXPECT_FALSE(set.A->flagIsSet(KwMCluster::CLUSTER_UP));
    set.M->memberClusters.clearList();
}

}  // namespace
