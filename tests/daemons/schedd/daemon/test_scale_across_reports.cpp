// The reports of a scale-across step to the negotiators of its clusters,
// its withdrawal from them (a hold of the idle step, a drain of the main
// cluster's job queue daemon), and the hold of one cluster's queue from its
// request for all jobs (181) to its release (182).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "daemon/schedd_commands.h"
#include "inbound_reply.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/outbound_queue.h"
#include "kwapi/spool/job_queue.h"
#include "log_capture.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "cluster_set_fixture.h"
#include "spooled_daemon_fixture.h"
#include "step/kv_cluster_attribute.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "trans/job_status_outbound_transaction.h"

namespace {

// What the queues to the clusters' central managers were given, in order:
// "<host> <code> <step>", a rejection followed by " @<machine>"; and what
// they were asked: "<host> drain|block|unblock".
std::vector<std::string>& sent()
{
    static std::vector<std::string> v;
    return v;
}

class RecordingQueue : public OutboundQueue {
public:
    explicit RecordingQueue(const char* h) : host(h) {}
    int enQueue(OutboundTransAction* t, Machine*) override
    {
        std::string text = host + " " + std::to_string(t->getCommandCode());
        if (JobStatusOutboundTransaction* j = dynamic_cast<JobStatusOutboundTransaction*>(t))
            text += std::string(" ") + j->stepId.chars();
        if (CMRejectOutboundTransaction* r = dynamic_cast<CMRejectOutboundTransaction*>(t))
            text += std::string(" @") + r->rejectMachine.chars();
        sent().push_back(text);
        t->get_ref("test");
        t->rel_ref("test");
        return 1;
    }
    int purgeAll() override { return 0; }
    int drain(int) override
    {
        sent().push_back(host + " drain");
        return 1;
    }
    void blockQueue() override { sent().push_back(host + " block"); }
    void unBlockQueue(Machine*) override { sent().push_back(host + " unblock"); }
    int get_ref(const char*) override { return ++refs; }
    int rel_ref(const char*) override
    {
        int n = --refs;
        if (n == 0) delete this;
        return n;
    }
    std::string host;
    int refs = 1;
};

OutboundQueue* recording_queue(const char* host, const char*, int, SocketType) { return new RecordingQueue(host); }

KwMCluster* cluster(const char* name, int flags)
{
    KwMCluster* c = schedd_test::registered_cluster(name, (std::string("cm.") + name).c_str());
    c->cmPort = 9614;
    c->setFlagBits(~0, flags);
    return c;
}

const int kUp = KwMCluster::SCALE_ACROSS_LOCAL | KwMCluster::CLUSTER_UP | KwMCluster::CM_CONTACT_KNOWN;

// This cluster "main"; the scale-across steps run on the locals east and
// west (both up and known unless a case says otherwise).
class ScaleAcrossReports : public schedd_test::RecordingDaemonTest {
protected:
    ScaleAcrossReports() : RecordingDaemonTest("vorax-sa-reports") {}
    void SetUp() override
    {
        RecordingDaemonTest::SetUp();
        KvClusterAttribute::registerAllocator();
        previous = KwConfig::this_cluster;
        local.multiclusterIndicator = 1;
        local.scale_across_enabled = 1;
        KwConfig::this_cluster = &local;
        self = cluster("main", KwMCluster::SCALE_ACROSS_MAIN);
        east = cluster("east", kUp);
        west = cluster("west", kUp);
        local.setLocalMCluster(self);
        savedFactory = OutboundQueue::makePortQueue;
        OutboundQueue::makePortQueue = &recording_queue;
        sent().clear();
    }
    void TearDown() override
    {
        for (ScheddStep* ss : steps) ss->rel_stepRef("test");
        RecordingDaemonTest::TearDown();
        // The clusters' queues go before the factory that made them.
        for (KwMCluster* c : {east, west}) {
            c->cmQueues.cancelAll();
            c->rel_ref("test");
        }
        local.setLocalMCluster(nullptr);
        self->rel_ref("test");
        OutboundQueue::makePortQueue = savedFactory;
        KwConfig::this_cluster = previous;
    }
    // The one step "h.<n>.0" of a scale-across job in the trees and the
    // job queue file, in `state` with the step flags given, listed on east
    // and west; its record is referenced.
    ScheddStep* makeStep(int n, int state, unsigned flags = 0)
    {
        KvJob* job = schedd_test::scale_across_job(n, 1);
        UiLink<JobStep>* cur = nullptr;
        KvStep* st = dynamic_cast<KvStep*>(job->getFirstJobStep(cur));
        st->changeState(state);
        st->flags(flags);
        st->addStepCluster(east);
        st->addStepCluster(west);
        EXPECT_EQ(d->jobQueue->commitJob(*job), 0);
        EXPECT_EQ(d->insertJob(job, 0), 0);
        jobs.push_back(job);
        ScheddStep* ss = d->findStep(st->id(), "test");
        steps.push_back(ss);
        return ss;
    }
    static std::string listed(ScheddStep* ss)
    {
        std::string out;
        KvStep::ClusterCursor cur = nullptr;
        KvStep* st = ss->step();
        for (KwMCluster* c = st->firstStepCluster(cur); c; c = st->nextStepCluster(cur))
            out += std::string(out.empty() ? "" : " ") + c->name.chars();
        return out;
    }
    KwCluster local;
    KwCluster* previous = nullptr;
    KwMCluster* self = nullptr;
    KwMCluster* east = nullptr;
    KwMCluster* west = nullptr;
    OutboundQueue::PortQueueFcn savedFactory = nullptr;
    std::vector<ScheddStep*> steps;
};

// Each state's code towards another cluster's negotiator, to every
// cluster of the step in list order. A state's report goes only to a
// cluster that is up with its contact known; a completion, or a rejection
// naming its machine, is queued to any cluster that is up; a cluster that
// is down gets nothing.
TEST_F(ScaleAcrossReports, EachStateGoesToEveryClusterThatMayHearIt)
{
    ScheddStep* ss = makeStep(1, Step::RUNNING);
    struct Row {
        const char* what;
        int state;
        bool machine;
        int westFlags;
        std::vector<std::string> expected;
    };
    const std::string e = "cm.east ", w = "cm.west ";
    const Row rows[] = {
        {"pending", Step::PENDING, false, kUp, {e + "179 h.1.0", w + "179 h.1.0"}},
        {"running", Step::RUNNING, false, kUp, {e + "175 h.1.0", w + "175 h.1.0"}},
        {"completed", Step::COMPLETED, false, kUp, {e + "178 h.1.0", w + "178 h.1.0"}},
        {"removed", Step::REMOVED, false, kUp, {e + "176 h.1.0", w + "176 h.1.0"}},
        {"vacated", Step::VACATED, false, kUp, {e + "177 h.1.0", w + "177 h.1.0"}},
        {"rejected by a machine", Step::REJECTED, true, kUp, {e + "174 h.1.0 @m1", w + "174 h.1.0 @m1"}},
        {"rejected, no machine", Step::REJECTED, false, kUp, {e + "174 h.1.0 @", w + "174 h.1.0 @"}},
        {"preempted: no code", Step::PREEMPTED, false, kUp, {}},
        {"not run: no code", Step::NOT_RUN, false, kUp, {}},
        {"west's contact unknown", Step::RUNNING, false, KwMCluster::CLUSTER_UP, {e + "175 h.1.0"}},
        {"completion to an up west", Step::COMPLETED, false, KwMCluster::CLUSTER_UP,
         {e + "178 h.1.0", w + "178 h.1.0"}},
        {"rejection to an up west", Step::REJECTED, true, KwMCluster::CLUSTER_UP,
         {e + "174 h.1.0 @m1", w + "174 h.1.0 @m1"}},
        {"general rejection, contact unknown", Step::REJECTED, false, KwMCluster::CLUSTER_UP, {e + "174 h.1.0 @"}},
        {"west down", Step::COMPLETED, false, KwMCluster::CM_CONTACT_KNOWN, {e + "178 h.1.0"}},
    };
    const string machine("m1");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        west->setFlagBits(~0, r.westFlags);
        sent().clear();
        ss->Lock("test");
        d->tellClusterCMs(ss, r.state, r.machine ? &machine : nullptr);
        ss->UnLock("test");
        EXPECT_EQ(sent(), r.expected);
    }
}

// A rejection told without a machine is a report like any other: the
// clusters that may hear it first (no machine named), then this cluster's
// negotiator with code 11.
TEST_F(ScaleAcrossReports, ARejectionWithoutAMachineReachesTheClustersAndTheNegotiator)
{
    ScheddStep* ss = makeStep(9, Step::PENDING);
    west->setFlagBits(~0, KwMCluster::CLUSTER_UP);   // contact unknown: hears nothing
    LogCapture log(D_ALWAYS);
    ss->Lock("test");
    d->KvDaemon::tellCM(ss, Step::REJECTED);
    ss->UnLock("test");
    EXPECT_EQ(sent(), std::vector<std::string>{"cm.east 174 h.9.0 @"});
    // This fixture's daemon has no central manager: the report is offered
    // and refused with the command code.
    EXPECT_EQ(log.count("Unable to queue command (11) to central manager."), 1);
}

// A hold of an idle scale-across step withdraws it: every cluster is told
// it is removed and the step keeps none; a step already held, one that is
// not idle, or an ordinary one keeps its clusters.
TEST_F(ScaleAcrossReports, HoldingAnIdleStepWithdrawsItFromItsClusters)
{
    struct Row {
        const char* what;
        int state;
        unsigned flags;
        bool scaleAcross;
        bool withdrawn;
    };
    const Row rows[] = {
        {"idle, not held", Step::IDLE, 0, true, true},
        {"idle, on system hold already", Step::IDLE, Step::SYSTEM_HOLD, true, false},
        {"running", Step::RUNNING, 0, true, false},
        {"idle, not scale-across", Step::IDLE, 0, false, false},
    };
    int n = 10;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ScheddStep* ss = makeStep(++n, r.state, r.flags);
        if (!r.scaleAcross) ss->step()->stepVars()->flags &= ~static_cast<unsigned>(StepVars::SCALE_ACROSS);
        std::string id = ss->step()->id().chars();
        sent().clear();
        LogCapture log(D_ALWAYS);
        datum in{nullptr, 0};
        {
            KwStream enc(&in, XDR_ENCODE);
            string step(id.c_str());
            int flags = static_cast<int>(r.flags | Step::USER_HOLD);
            int zero = 0;
            ASSERT_TRUE(enc.route(step) && enc.route(flags));
            ASSERT_TRUE(enc.route(zero) && enc.route(zero) && enc.route(zero));
            enc.endofrecord(1);
        }
        KwStream dec(&in, XDR_DECODE);
        d->jobFlagsCommand(dec);
        free(in.dptr);
        EXPECT_NE(ss->step()->flags() & Step::USER_HOLD, 0u);
        const std::string line = "SA: Idle step " + id + " is going to hold, remove it from all local clusters";
        EXPECT_EQ(log.count(line.c_str()), r.withdrawn ? 1 : 0);
        const std::vector<std::string> told = {"cm.east 176 " + id, "cm.west 176 " + id};
        EXPECT_EQ(sent(), r.withdrawn ? told : std::vector<std::string>());
        EXPECT_EQ(listed(ss), r.withdrawn ? "" : "east west");
    }
}

// A drain of the main cluster's job queue daemon withdraws every
// scale-across step that still waits (idle, held, deferred), and none on
// its way to run or ended; elsewhere the drain withdraws nothing.
TEST_F(ScaleAcrossReports, ADrainOnTheMainWithdrawsTheWaitingSteps)
{
    ScheddStep* idle = makeStep(21, Step::IDLE);
    ScheddStep* held = makeStep(22, Step::IDLE, Step::USER_HOLD);
    ScheddStep* deferred = makeStep(23, Step::DEFERRED);
    ScheddStep* pending = makeStep(24, Step::PENDING);
    ScheddStep* running = makeStep(25, Step::RUNNING);
    ScheddStep* completed = makeStep(26, Step::COMPLETED);

    self->setFlagBits(KwMCluster::SCALE_ACROSS_MAIN, 0);
    d->drainCommand(false);
    EXPECT_TRUE(sent().empty()) << "not the main cluster";
    EXPECT_EQ(listed(idle), "east west");
    d->resumeCommand();

    self->setFlagBits(KwMCluster::SCALE_ACROSS_MAIN, KwMCluster::SCALE_ACROSS_MAIN);
    LogCapture log(D_SCHEDD);
    d->drainCommand(false);
    for (ScheddStep* ss : {idle, held, deferred}) {
        std::string id = ss->step()->id().chars();
        SCOPED_TRACE(id);
        EXPECT_EQ(log.count(("Remove scale-across step " + id + " from all local clusters.").c_str()), 1);
        EXPECT_EQ(std::count(sent().begin(), sent().end(), "cm.east 176 " + id), 1);
        EXPECT_EQ(std::count(sent().begin(), sent().end(), "cm.west 176 " + id), 1);
        EXPECT_EQ(listed(ss), "");
    }
    EXPECT_EQ(sent().size(), 6u);
    for (ScheddStep* ss : {pending, running, completed}) EXPECT_EQ(listed(ss), "east west");
    d->resumeCommand();
}

// A request from the named machine under that code, its body the cluster
// name when one is given; the reply's bytes.
template <class T>
std::string request(const char* from, int code, const char* clusterName)
{
    return serve<T>(
        from,
        [&](KwStream& enc) {
            string c(clusterName ? clusterName : "");
            if (clusterName) enc.route(c);
        },
        code);
}

// RemoteSendAllJobs (181) from east's central manager sends what east's
// queue holds and then holds it; only RemoteEnableNegotiatorQueue (182)
// from that same machine lets it go. A 182 from a machine that is no
// cluster's central manager is answered and releases nothing.
TEST_F(ScaleAcrossReports, OnlyTheAskingClustersQueueIsHeldUntilIts182)
{
    ScheddStep* ss = makeStep(31, Step::RUNNING);
    ss->Lock("test");
    d->tellClusterCMs(ss, Step::RUNNING);
    ss->UnLock("test");
    sent().clear();
    request<SendAllJobsInboundTransaction>("cm.east", CMD_RemoteSendAllJobs, "east");
    EXPECT_EQ(sent(), (std::vector<std::string>{"cm.east drain", "cm.east block"}));
    EXPECT_EQ(east->cmQueues.isBlocked(), 1);
    EXPECT_EQ(west->cmQueues.isBlocked(), 0);

    sent().clear();
    EXPECT_FALSE(request<EnableNegotiatorQueueInboundTransaction>("stranger.example", CMD_RemoteEnableNegotiatorQueue,
                                                                  nullptr)
                     .empty());
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(east->cmQueues.isBlocked(), 1);

    request<EnableNegotiatorQueueInboundTransaction>("cm.east", CMD_RemoteEnableNegotiatorQueue, nullptr);
    EXPECT_EQ(sent(), (std::vector<std::string>{"cm.east unblock"}));
    EXPECT_EQ(east->cmQueues.isBlocked(), 0);
}

}  // namespace
