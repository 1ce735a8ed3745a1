// DistributeJobCmd (173): the central manager's order to send a
// scale-across job on to named clusters. The answers 0 to 3, the remote
// job order per cluster served (137, to the first inbound host) with the
// clusters every step lists, and one failure report (183) per cluster that
// is not configured or has no inbound host.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "foundation/objects/element.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/spool/spool_file.h"
#include "inbound_reply.h"
#include "log_capture.h"
#include "multicluster/distribute_fail_outbound_transaction.h"
#include "multicluster/remote_job_outbound_transaction.h"
#include "queue/schedd_job.h"
#include "records/job/step_vars.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "spooled_daemon_fixture.h"
#include "step/kv_cluster_attribute.h"
#include "step/kv_step.h"
#include "trans/distribute_job_inbound_transaction.h"
#include "trans/job_arrived_outbound_transaction.h"

namespace {

// Drives the distribute order through its inbound handler with a request encoded in memory, then
// checks what the handler leaves behind. The fixture makes the daemon's cluster the main one of a
// three-member set. Remote job orders go to a static sink that notes them as text, failure reports
// are picked out of the daemon's negotiator queue, and the clusters given to each step are read
// back from the job itself. The sink, the sent list and the current cluster are process-wide, so
// setup installs or clears them and teardown undoes the sink and the cluster. The last two tests
// call the job arrival transaction and the daemon's scale-across check directly.
const char* const kCm = "cm.distribute.example";

// The remote-job orders the handler queued: "<cluster>@<first host>".
std::vector<std::string>& sent()
{
    // One list for the whole process, because the sink is a plain function with no fixture to
    // write to. Setup empties it, so a test sees just its own orders.
    static std::vector<std::string> v;
    return v;
}

int keep(KwMachine* m, OutboundTransAction* t)
{
    // An order of another type is noted as "?" and one not marked as distributing gets a suffix,
    // so either spoils the exact comparison in the tests instead of passing unnoticed.
    SubmitRemoteJobOutboundTransaction* r = dynamic_cast<SubmitRemoteJobOutboundTransaction*>(t);
    sent().push_back(std::string(r ? r->distributeCluster.chars() : "?") + "@" + m->name.chars() +
                     (r && r->distributing ? "" : " (not distributing)"));
    // The note is built before this pair, since r and t are the same object and it may be gone
    // once the reference is released.
    t->get_ref("test");
    t->rel_ref("test");
    return 1;
}

KwMCluster* cluster(const char* name, std::initializer_list<const char*> inbound)
{
    // Clusters are looked up by name in a registry that outlasts a test, so an existing record is
    // used again and its inbound hosts are replaced, not added to.
    KwMCluster* c = KwMCluster::find(name);
    if (c == nullptr) {
        c = new KwMCluster;
        c->name = name;
        KwMCluster::add(c);
        // The new record is fetched again through find, so both paths hand the caller a record
        // obtained the same way. The fixture gives back one "test" reference for each call.
        c = KwMCluster::find(name);
    }
    c->inbound_hosts.clear();
    for (const char* h : inbound) c->inbound_hosts.insert(string(h));
    return c;
}

// The main cluster "main" whose set holds east (inbound in1.east, in2.east)
// and west (no inbound host); the daemon's jobs are scale-across jobs.
class DistributeJob : public schedd_test::RecordingDaemonTest {
protected:
    DistributeJob() : RecordingDaemonTest("vorax-distribute") {}
    void SetUp() override
    {
        RecordingDaemonTest::SetUp();
        KvClusterAttribute::registerAllocator();
        d->useNegotiator(kCm, 1);
        // Saved before it is replaced, so that teardown can put the earlier configuration back.
        previous = KwConfig::this_cluster;
        local.multiclusterIndicator = 1;
        local.scale_across_enabled = 1;
        KwConfig::this_cluster = &local;
        self = cluster("main", {});
        // The main cluster is a member of its own set. East and west are released once the set has
        // them, while the reference to main is kept in self until teardown.
        for (KwMCluster* c : {self, cluster("east", {"in1.east.example", "in2.east.example"}), cluster("west", {})}) {
            UiList<AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation>::cursor_t cur = nullptr;
            self->memberClusters.add(*c, new KwMClusterUsage(), cur);
            if (c != self) c->rel_ref("test");
        }
        local.setLocalMCluster(self);
        DistributeJobInboundTransaction::remoteJobSink = &keep;
        sent().clear();
    }
    void TearDown() override
    {
        // The sink and the local cluster are unhooked first and the member list is emptied while
        // self is still held. The current cluster is restored because it points at a member of
        // this fixture, which is about to be destroyed.
        DistributeJobInboundTransaction::remoteJobSink = nullptr;
        local.setLocalMCluster(nullptr);
        self->memberClusters.clearList();
        self->rel_ref("test");
        KwConfig::this_cluster = previous;
        RecordingDaemonTest::TearDown();
    }
    // A scale-across job "h.<n>" of `steps` steps in the daemon's trees,
    // with a cluster information record unless none.
    KvJob* makeJob(int n, int steps, bool withInfo = true)
    {
        KvJob* job = schedd_test::scale_across_job(n, steps);
        if (withInfo) {
            ClusterInfo* ci = new ClusterInfo();
            job->clusterInfo(ci);
        }
        EXPECT_EQ(d->insertJob(job, 0), 0);
        jobs.push_back(job);
        return job;
    }
    // The order for the job with those names; the answer (-100: none).
    int order(const std::string& jobId, std::vector<const char*> names)
    {
        // The request is the job id followed by an array of cluster names, in the order the
        // handler reads them, sent as if from the central manager's host.
        std::string reply = serve<DistributeJobInboundTransaction>(kCm, [&](KwStream& enc) {
            string j(jobId.c_str());
            Vector<string> v;
            for (const char* n : names) v.insert(string(n));
            Element* e = Element::allocate_array(KWT_STRING, &v);
            EXPECT_TRUE(enc.route(j));
            EXPECT_TRUE(e->route(enc));
            e->deallocate();
        });
        // -100 lies outside the handler's answers 0 to 3, so a missing or undecodable reply cannot
        // be taken for one of them.
        int answer = -100;
        if (!reply.empty()) {
            // The decoder reads straight from the reply's own buffer, so reply must stay unchanged
            // and alive while dec is in use.
            datum out{&reply[0], static_cast<int>(reply.size())};
            KwStream dec(&out, XDR_DECODE);
            if (!dec.route(answer)) answer = -100;
        }
        return answer;
    }
    // The clusters each step of the job lists, as "a b|a b".
    std::string listed(KvJob* job)
    {
        std::string out;
        int n = 0;
        UiList<JobStep>::cursor_t cur = nullptr;
        for (JobStep* js = job->stepList.steps.next(cur); js; js = job->stepList.steps.next(cur)) {
            KvStep* ks = dynamic_cast<KvStep*>(js);
            // The separator depends on the step's position, not on its names, so a step without
            // clusters still keeps its place: two such steps give "|", a single one gives "".
            if (n++ > 0) out += "|";
            KvStep::ClusterCursor at = nullptr;
            std::string names;
            for (KwMCluster* c = ks->firstStepCluster(at); c; c = ks->nextStepCluster(at))
                names += std::string(names.empty() ? "" : " ") + c->name.chars();
            out += names;
        }
        return out;
    }
    // The failure reports queued to the negotiator: "<step>:<cluster>:<reason>".
    std::vector<std::string> reports()
    {
        std::vector<std::string> out;
        // The queue may hold other transactions for the negotiator; those fail the cast and are
        // passed over. The reports keep their queue order.
        for (OutboundTransAction* t : d->toNegotiator)
            if (DistributeFailOutboundTransaction* f = dynamic_cast<DistributeFailOutboundTransaction*>(t))
                out.push_back(std::string(f->stepId.chars()) + ":" + f->clusterName.chars() + ":" +
                              std::to_string(f->reason));
        return out;
    }
    // The current cluster points here between setup and teardown. Each test gets a fresh fixture,
    // so a flag changed in one test does not reach the next.
    KwCluster local;
    KwCluster* previous = nullptr;
    KwMCluster* self = nullptr;
};

TEST_F(DistributeJob, EachNamedClusterIsServedOrReported)
{
    KvJob* job = makeJob(1, 2);
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    // The answer is 0 although two of the four names cannot be served; those failures travel in
    // the reports alone.
    EXPECT_EQ(order(job->identifier.chars(), {"east", "nowhere", "west", "east"}), 0);
    // East twice: two orders to its first inbound host, one entry a step.
    EXPECT_EQ(sent(), (std::vector<std::string>{"east@in1.east.example", "east@in1.east.example"}));
    EXPECT_EQ(listed(job), "east|east");
    // One report per cluster, not per step: the job has two steps, yet both reports carry the
    // first step's id, h.1.0.
    EXPECT_EQ(reports(), (std::vector<std::string>{"h.1.0:nowhere:0", "h.1.0:west:0"}));
    EXPECT_EQ(log.count("DistributeJob: The remote cluster \"nowhere\" is not configured."), 1);
    EXPECT_EQ(log.count("DistributeJob: 2512-259 No inbound_hosts are configured for the remote cluster \"west\"."), 1);
    // The log names east once per order sent, so the repeated name shows here even though each
    // step lists it once.
    EXPECT_EQ(log.count(":sending h.1 to: east  east  "), 1);
    EXPECT_EQ(std::string(job->clusterInfo()->sending_cluster.chars()), "main");
}

TEST_F(DistributeJob, OnlyUnservedClustersAnswerZeroAndChangeNoStep)
{
    KvJob* job = makeJob(2, 1);
    EXPECT_EQ(order(job->identifier.chars(), {"nowhere", "west"}), 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(listed(job), "");
    // With no cluster served the order still counts as handled, and both names are reported.
    EXPECT_EQ(reports().size(), 2u);
}

TEST_F(DistributeJob, AMissingJobInformationOrEnvironmentIsAnswered)
{
    KvJob* noInfo = makeJob(3, 1, false);
    // This job has its cluster information, so in the last row the switched-off multicluster
    // setting is the one thing that can cause answer 3.
    KvJob* job = makeJob(4, 1);
    struct Row {
        const char* what;
        std::string jobId;
        bool multicluster;
        int answer;
        const char* logged;
    };
    const std::vector<Row> rows = {
        {"no such job", "h.99", true, 1, "SA: virtual void DistributeJobInboundTransaction::do_command():job h.99 "
                                         "does not exist:"},
        {"no cluster information", noInfo->identifier.chars(), true, 2, "Job h.3 does not have cluster info"},
        {"no multicluster here", job->identifier.chars(), false, 3,
         "DistributeJob: A mult-cluster environment is not configured for this cluster."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Set afresh for each row, as the last row turns it off.
        local.multiclusterIndicator = r.multicluster ? 1 : 0;
        // A new capture per row keeps the count of 1 from including lines logged by earlier rows.
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(order(r.jobId, {"east"}), r.answer);
        EXPECT_EQ(log.count(r.logged), 1);
        EXPECT_TRUE(sent().empty());
        EXPECT_TRUE(reports().empty());
    }
    EXPECT_EQ(listed(job), "");
}

// A copy distributed here leaves its spooled files once the negotiator
// has taken it; any other job keeps them.
TEST_F(DistributeJob, ADistributedCopysSpoolGoesOnceTheNegotiatorHasIt)
{
    for (bool copy : {true, false}) {
        SCOPED_TRACE(copy ? "distributed copy" : "job of this cluster");
        KvJob* job = makeJob(copy ? 5 : 6, 1);
        UiLink<JobStep>* cur = nullptr;
        // Marking the first step is enough to make the job count as a distributed copy.
        if (copy) job->getFirstJobStep(cur)->stepVars()->flags |= StepVars::SCALE_ACROSS_COPY;
        // A real file is put where the job's spooled executable belongs, so that its removal or
        // survival can be seen on disk.
        const std::string exe = spoolExecName(dir.c_str(), job->jobqueue_key, 0).chars();
        ASSERT_TRUE(write_whole(exe, "#!/bin/sh\n", 0755));
        ScheddJob* rec = d->findJob(job->identifier);
        ASSERT_NE(rec, nullptr);
        JobArrivedOutboundTransaction* t = new JobArrivedOutboundTransaction(5, rec);
        // The lookup's reference is given back once the transaction has been built from the
        // record.
        schedd_job_release(rec, "test");
        t->get_ref("test");
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        {
            // The negotiator's acknowledgement is written before the transaction runs and waits in
            // the socket buffer, so one thread can play both sides. It goes through a duplicate
            // descriptor, which leaves fds[1] open for whatever the transaction writes.
            KwStream ack(new FileDesc(dup(fds[1])), XDR_ENCODE);
            int one = 1;
            EXPECT_TRUE(ack.route(one));
            EXPECT_TRUE(ack.endofrecord(TRUE));
        }
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        {
            KwStream s(new FileDesc(fds[0]), XDR_ENCODE);
            t->stream = &s;
            t->status = 1;
            t->do_command();
            // The stream is local to this block, so the pointer is cleared before it goes out of
            // scope.
            t->stream = nullptr;
        }
        close(fds[1]);
        EXPECT_EQ(t->status, 1);
        t->rel_ref("test");
        struct stat sb;
        EXPECT_EQ(::stat(exe.c_str(), &sb) == 0, !copy);
        EXPECT_EQ(log.count("SA: Clean spool data for distributing SA job " + std::string(job->identifier.chars()) + " ."),
                  copy ? 1 : 0);
    }
}

// A scale-across job submitted on the main cluster is this daemon's own:
// it is queued here for the negotiator to distribute, its multicluster
// record made or rewritten to name this cluster and daemon; elsewhere, or
// for any other job, nothing changes and the record keeps its road.
TEST_F(DistributeJob, AScaleAcrossJobSubmittedOnTheMainIsKeptHere)
{
    struct Row {
        const char* what;
        bool main, scaleAcross, withInfo;
        int kept;
    };
    const Row rows[] = {
        {"scale-across job with a cluster list on the main", true, true, true, 1},
        {"scale-across job without one on the main", true, true, false, 1},
        {"scale-across job on a member that is not the main", false, true, true, 0},
        {"ordinary job for other clusters on the main", true, false, true, 0},
    };
    int n = 20;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The flag decides, not the name: the third row's cluster is still called "main", but
        // without the bit its job is not kept.
        self->setFlagBits(KwMCluster::SCALE_ACROSS_MAIN, r.main ? KwMCluster::SCALE_ACROSS_MAIN : 0);
        KvJob* job = makeJob(n++, 1, r.withInfo);
        UiLink<JobStep>* cur = nullptr;
        // The helper makes scale-across jobs, so an ordinary one is obtained by clearing the bit.
        if (!r.scaleAcross) job->getFirstJobStep(cur)->stepVars()->flags &= ~static_cast<unsigned>(StepVars::SCALE_ACROSS);
        if (ClusterInfo* ci = job->clusterInfo()) {
            // The record is filled with values that a kept job must partly lose: the two requested
            // clusters stay, while the metric request and the outbound host are wiped. For a job
            // not kept, the same values show that nothing was touched.
            ci->requested_clusters.insert(string("east"));
            ci->requested_clusters.insert(string("west"));
            ci->metric_request = 1;
            ci->outbound_schedds.insert(string("out.example"));
        }
        EXPECT_EQ(d->keepScaleAcrossJob(job), r.kept);
        ClusterInfo* ci = job->clusterInfo();
        if (!r.kept) {
            ASSERT_EQ(ci != nullptr, r.withInfo);
            EXPECT_EQ(ci->metric_request, 1);
            EXPECT_EQ(ci->outbound_schedds.size(), 1);
            EXPECT_EQ(ci->sending_cluster, "");
            continue;
        }
        ASSERT_NE(ci, nullptr);
        // A record made from nothing has no requested clusters; a rewritten one keeps its two.
        EXPECT_EQ(ci->requested_clusters.size(), r.withInfo ? 2 : 0);
        EXPECT_EQ(ci->metric_request, 0);
        EXPECT_EQ(ci->outbound_schedds.size(), 0);
        EXPECT_EQ(ci->submitting_cluster, "main");
        EXPECT_EQ(ci->sending_cluster, "main");
        // The size is asserted first because the next line indexes the first entry.
        ASSERT_EQ(ci->schedd_history.size(), 1);
        EXPECT_EQ(ci->schedd_history[0], d->hostName());
        EXPECT_EQ(ci->schedd_host, d->hostName());
    }
    // The main cluster's record stays in the registry after this test, so the bit is cleared for
    // later ones.
    self->setFlagBits(KwMCluster::SCALE_ACROSS_MAIN, 0);
}

}  // namespace
