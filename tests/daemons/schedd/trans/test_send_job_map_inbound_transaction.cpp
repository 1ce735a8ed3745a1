// SendJobMapCmd (108): a central manager's job map and credential map for
// one cluster of a job's first step. What the flags hand to the step's
// attribute, the answer 0 for a missing job, cluster entry or attribute,
// and the senders it is taken from: this cluster's central manager or the
// central manager of the configured cluster it names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "daemon/schedd_commands.h"
#include "foundation/wire/all_commands.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/kw_machine.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/kw_stream.h"
#include "inbound_reply.h"
#include "kwapi/spool/job_queue.h"
#include "kwapi/trans/command_driver.h"
#include "log_capture.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/machine.h"
#include "cluster_set_fixture.h"
#include "step/kv_cluster_attribute.h"
#include "step/kv_step.h"
#include "trans/send_job_map_inbound_transaction.h"

namespace {

const char* const kCm = "cm.sendmap.example";
const char* const kEastCm = "cm.east.sendmap.example";

datum* bytes(const std::string& text)
{
    datum* d = new datum{static_cast<char*>(malloc(text.size())), static_cast<int>(text.size())};
    memcpy(d->dptr, text.data(), text.size());
    return d;
}

std::string text_of(const datum* d) { return d ? std::string(d->dptr, d->dsize) : "<none>"; }

KwMCluster* cluster(const char* name, const char* cm) { return schedd_test::registered_cluster(name, cm); }

class SendJobMap : public schedd_test::ClusterSetTest {
protected:
    SendJobMap() : ClusterSetTest("vorax-jobmap", kCm) {}
    void SetUp() override
    {
        ClusterSetTest::SetUp();
        for (const char* m : {kCm, kEastCm, "stranger.sendmap.example"}) machines.push_back(Machine::get_machine(m));
    }
    void TearDown() override
    {
        for (Machine* m : machines) m->rel_ref("test");
        for (KvJob* j : jobs) j->rel_ref("test");
        ClusterSetTest::TearDown();
    }
    // A job "h.<n>" in the trees with `steps` scale-across steps, each with
    // an entry for cluster east whose attribute holds the maps "old-job"
    // and "old-cred".
    KvJob* makeJob(int n, int steps)
    {
        KvJob* job = schedd_test::scale_across_job(n, steps);
        UiList<JobStep>::cursor_t cur = nullptr;
        for (JobStep* js = job->stepList.steps.next(cur); js; js = job->stepList.steps.next(cur)) {
            KvStep* ks = dynamic_cast<KvStep*>(js);
            KvClusterAttribute* a = new KvClusterAttribute();
            a->_job_map_buffer = bytes("old-job");
            a->_cred_map_buffer = bytes("old-cred");
            KwMCluster* east = cluster("east", kEastCm);
            KvStep::ClusterCursor at = nullptr;
            ks->getStepClusters()->add(*east, a, at);
            east->rel_ref("test");
        }
        EXPECT_EQ(d->insertJob(job, 0), 0);
        jobs.push_back(job);
        return job;
    }
    KvClusterAttribute* attribute(KvJob* job, int step)
    {
        UiList<JobStep>::cursor_t cur = nullptr;
        JobStep* js = job->stepList.steps.next(cur);
        for (int i = 0; i < step; i++) js = job->stepList.steps.next(cur);
        KvStep::ClusterCursor at = nullptr;
        KvStep* ks = dynamic_cast<KvStep*>(js);
        return ks->stepCluster(string("east"), at) ? ks->clusterAttribute(at) : nullptr;
    }
    // Sends the request from the named machine; the answer (-100: none).
    int send(const char* from, const std::string& clusterName, const std::string& jobId, const char* jobMap,
             const char* credMap, int cut = -1)
    {
        std::string reply = serve<SendJobMapInboundTransaction>(from, [&](KwStream& enc) {
            string c(clusterName.c_str()), j(jobId.c_str());
            int fields = 0;
            bool ok = enc.route(c) && ++fields != cut && enc.route(j) && ++fields != cut;
            for (const char* m : {jobMap, credMap}) {
                int flag = m ? 1 : 0;
                ok = ok && enc.route(flag) && ++fields != cut;
                if (ok && m) {
                    datum* b = bytes(m);
                    ok = enc.route(b) && ++fields != cut;
                    free(b->dptr);
                    delete b;
                }
            }
        });
        int answer = -100;
        if (!reply.empty()) {
            datum out{&reply[0], static_cast<int>(reply.size())};
            KwStream dec(&out, XDR_DECODE);
            if (!dec.route(answer)) answer = -100;
        }
        return answer;
    }
    std::vector<Machine*> machines;
    std::vector<KvJob*> jobs;
};

// The two flags: a job map always replaces the attribute's (none received
// empties it), a credential map only when one came.
TEST_F(SendJobMap, TheFlagsSayWhichMapsTheAttributeTakes)
{
    struct Row {
        const char* jobMap;
        const char* credMap;
        const char* jobAfter;
        const char* credAfter;
    };
    const std::vector<Row> rows = {
        {"new-job", "new-cred", "new-job", "new-cred"},
        {nullptr, "new-cred", "<none>", "new-cred"},
        {"new-job", nullptr, "new-job", "old-cred"},
        {nullptr, nullptr, "<none>", "old-cred"},
    };
    int n = 10;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.jobMap ? "job map" : "no job map") + ", " + (r.credMap ? "cred map" : "none"));
        KvJob* job = makeJob(n++, 1);
        EXPECT_EQ(send(kCm, "east", job->identifier.chars(), r.jobMap, r.credMap), 1);
        KvClusterAttribute* a = attribute(job, 0);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(text_of(a->_job_map_buffer), r.jobAfter);
        EXPECT_EQ(text_of(a->_cred_map_buffer), r.credAfter);
    }
}

// Only the first step of the job takes the maps; a job or a cluster entry
// that is missing answers 0 and changes nothing; a request cut short is not
// answered. (A step's cluster list holds no entry without its attribute.)
TEST_F(SendJobMap, OnlyTheFirstStepChangesAndWhatIsMissingAnswersZero)
{
    KvJob* two = makeJob(20, 2);
    EXPECT_EQ(send(kCm, "east", two->identifier.chars(), "new-job", "new-cred"), 1);
    EXPECT_EQ(text_of(attribute(two, 0)->_job_map_buffer), "new-job");
    EXPECT_EQ(text_of(attribute(two, 1)->_job_map_buffer), "old-job");
    EXPECT_EQ(text_of(attribute(two, 1)->_cred_map_buffer), "old-cred");

    struct Row {
        const char* what;
        std::string cluster, job;
        const char* logged;
    };
    const std::vector<Row> rows = {
        {"no such job", "east", "h.99", "SA: Job h.99 not found to receive data from cluster east."},
        {"no entry for the cluster", "west", two->identifier.chars(),
         "SA: Step h.20.0 does not contain a cluster entry for west."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(send(kCm, r.cluster, r.job, "x-job", "x-cred"), 0);
        EXPECT_EQ(log.count(r.logged), 1);
    }
    EXPECT_EQ(text_of(attribute(two, 0)->_job_map_buffer), "new-job");
    for (int cut = 1; cut <= 4; cut++) {
        SCOPED_TRACE("cut after field " + std::to_string(cut));
        EXPECT_EQ(send(kCm, "east", two->identifier.chars(), "cut-job", "cut-cred", cut), -100);
        EXPECT_EQ(text_of(attribute(two, 0)->_job_map_buffer), "new-job");
    }
}

// The maps taken are stored with the step; with the job queue trace on,
// the store's change is logged in the form the command gives it.
TEST_F(SendJobMap, TheStoredStepIsTracedWithTheChangeOfTheJobQueue)
{
    KvJob* job = makeJob(30, 1);
    ASSERT_EQ(d->jobQueue->commitJob(*job), 0);
    LogCapture log(0x1000000);
    EXPECT_EQ(send(kCm, "east", job->identifier.chars(), "a-longer-job-map", nullptr), 1);
    const std::string id = std::string(job->identifier.chars()) + ".0";
    EXPECT_EQ(log.count("(" + id + ")Writing to job Q"), 1);
    EXPECT_EQ(log.count("virtual void SendJobMapInboundTransaction::do_command(): Step " + id +
                        " updated in Job Queue -- Data size changed by "),
              1);
}

// Taken from this cluster's central manager and from the central manager
// of the configured cluster it names; refused (41/4, no answer, nothing
// changed) from any other machine, the central manager of another cluster
// among them.
TEST_F(SendJobMap, OnlyTheCentralManagerOrThatOfTheNamedClusterIsObeyed)
{
    KwMCluster* west = cluster("west", "cm.west.sendmap.example");
    machines.push_back(Machine::get_machine("cm.west.sendmap.example"));
    struct Row {
        const char* what;
        const char* from;
        const char* cluster;
        int answer;
    };
    const std::vector<Row> rows = {
        {"this cluster's central manager", kCm, "east", 1},
        {"the named cluster's central manager", kEastCm, "east", 1},
        {"another machine", "stranger.sendmap.example", "east", -100},
        {"another cluster's central manager", "cm.west.sendmap.example", "east", -100},
        {"a cluster that is not configured", "stranger.sendmap.example", "nowhere", -100},
    };
    int n = 30;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        KvJob* job = makeJob(n++, 1);
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(send(r.from, r.cluster, job->identifier.chars(), "new-job", "new-cred"), r.answer);
        EXPECT_EQ(text_of(attribute(job, 0)->_job_map_buffer), r.answer == 1 ? "new-job" : "old-job");
        EXPECT_EQ(log.count("SendJobMapCmd from"), r.answer == 1 ? 0 : 1);
    }
    west->rel_ref("test");
}

// The answer to RemoteSendAllJobs (181) naming cluster, sent from the
// named machine ("" when none came).
std::string sendAllFor(const char* from, const char* cluster)
{
    datum in{nullptr, 0};
    {
        KwStream enc(&in, XDR_ENCODE);
        string c(cluster);
        enc.route(c);
        enc.endofrecord(TRUE);
    }
    const int sent = in.dsize;
    Machine* m = Machine::get_machine(from);
    {
        KwStream dec(&in, XDR_DECODE);
        dec.setRouteFlag(CMD_RemoteSendAllJobs);
        CommandDriver<SendAllJobsInboundTransaction>::run(dec, m, nullptr);
    }
    m->rel_ref("test");
    std::string reply = in.dsize > sent ? std::string(in.dptr + sent, in.dsize - sent) : std::string();
    free(in.dptr);
    return reply;
}

// How an answer ends: the last job's two maps (kind and buffer, or 0),
// then the integer element with the number of jobs.
std::string ending(const char* jobMap, const char* credMap, int count)
{
    datum out{nullptr, 0};
    {
        KwStream enc(&out, XDR_ENCODE);
        const int kinds[] = {41503, 41504};
        const char* maps[] = {jobMap, credMap};
        for (int i = 0; i < 2; i++) {
            int kind = maps[i] ? kinds[i] : 0;
            enc.route(kind);
            if (maps[i]) {
                datum* b = bytes(maps[i]);
                enc.route(b);
                free(b->dptr);
                delete b;
            }
        }
        Element* n = Element::allocate_int(count);
        n->route(enc);
        n->deallocate();
    }
    std::string e(out.dptr, out.dsize);
    free(out.dptr);
    return e;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The maps a cluster left here go back to that cluster's central manager
// after each of its jobs; anyone else, or a cluster not configured, is
// refused without an answer.
TEST_F(SendJobMap, RemoteSendAllJobsGivesTheMapsBackToTheClusterThatLeftThem)
{
    KvJob* job = makeJob(40, 1);
    EXPECT_EQ(send(kEastCm, "east", job->identifier.chars(), "east-job", nullptr), 1);
    LogCapture log(D_ALWAYS);
    const std::string reply = sendAllFor(kEastCm, "east");
    EXPECT_TRUE(endsWith(reply, ending("east-job", "old-cred", 1)));
    EXPECT_NE(reply.find(job->identifier.chars()), std::string::npos);
    EXPECT_EQ(sendAllFor("stranger.sendmap.example", "east"), "");
    EXPECT_EQ(sendAllFor(kCm, "east"), "") << "this cluster's own central manager asks with 25";
    EXPECT_EQ(sendAllFor(kEastCm, "west"), "") << "a cluster that is not configured";
    EXPECT_EQ(log.count("RemoteSendAllJobs from"), 3);
    KvClusterAttribute* a = attribute(job, 0);   // none left: kind 0
    free(a->_job_map_buffer->dptr);
    delete a->_job_map_buffer;
    a->_job_map_buffer = nullptr;
    EXPECT_TRUE(endsWith(sendAllFor(kEastCm, "east"), ending(nullptr, "old-cred", 1)));
}

// A job goes to the asking cluster only when its first step lists that
// cluster, and with only the machines the step uses there: a machine of
// another cluster in the same step stays here.
TEST_F(SendJobMap, RemoteSendAllJobsRoutesTheFirstStepsJobsWithThatClustersMachinesOnly)
{
    const char* const ours = "m1.east.sendmap.example";
    const char* const theirs = "m2.west.sendmap.example";
    KvJob* mixed = makeJob(41, 1);
    {
        UiList<JobStep>::cursor_t cur = nullptr;
        KvStep* st = dynamic_cast<KvStep*>(mixed->stepList.steps.next(cur));
        Node* n = new Node();
        for (const char* name : {ours, theirs}) {
            KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine(name));
            n->addMachine(*m)->count = 1;
            m->rel_ref("test");
        }
        st->addNode(n);
        KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine(ours));
        AttributedList<KwMachine, Status>::cursor_t at = nullptr;
        attribute(mixed, 0)->machines().add(*m, new Status(), at);
        m->rel_ref("test");
    }
    // Only the second step of this one lists the cluster.
    KvJob* later = makeJob(42, 2);
    {
        UiList<JobStep>::cursor_t cur = nullptr;
        KvStep* first = dynamic_cast<KvStep*>(later->stepList.steps.next(cur));
        KvStep::ClusterCursor at = nullptr;
        ASSERT_NE(first->stepCluster(string("east"), at), nullptr);
        KvStep::ClusterList::AttributedAssociation* a = at->elem;
        first->getStepClusters()->associations.delete_elem(a, at);
        delete a;
    }
    LogCapture log(D_ALWAYS);
    const std::string reply = sendAllFor(kEastCm, "east");
    EXPECT_TRUE(endsWith(reply, ending("old-job", "old-cred", 1)));
    EXPECT_NE(reply.find(mixed->identifier.chars()), std::string::npos);
    EXPECT_EQ(reply.find(later->identifier.chars()), std::string::npos);
    EXPECT_NE(reply.find(ours), std::string::npos);
    EXPECT_EQ(reply.find(theirs), std::string::npos);
    EXPECT_EQ(log.count("Routing job h.41 to cluster east."), 1);
    EXPECT_EQ(log.count("Routing job h.42"), 0);
}

// Under 181 a machine record travels only when it is one of the step's
// machines in the requesting cluster; under 25, and any other record,
// always.
TEST(SendAllJobsFilter, AMachineRecordTravelsUnder181OnlyWhenNamed)
{
    KwMachine* named = new KwMachine();
    named->name = "m1.east";
    KwMachine* other = new KwMachine();
    other->name = "m2.west";
    named->get_ref("test");
    other->get_ref("test");
    Element* number = Element::allocate_int(3);
    for (int code : {CMD_RemoteSendAllJobs, CMD_SendAllJobs}) {
        SCOPED_TRACE(code);
        datum none{nullptr, 0};
        KwStream s(&none, XDR_DECODE);
        s.setRouteFlag(code);
        SendAllJobsInboundTransaction t(s, nullptr);
        t.machineNames.insert(string("m1.east"));
        EXPECT_EQ(t.isRemote(), code == CMD_RemoteSendAllJobs ? 1 : 0);   // as the driver's hooks ask first
        s.setRouteFlag(0x230000b5);                                        // what routing the jobs sets
        EXPECT_EQ(t.enableRoute(named), 1);
        EXPECT_EQ(t.enableRoute(other), code == CMD_RemoteSendAllJobs ? 0 : 1);
        EXPECT_EQ(t.enableRoute(number), 1);
        t.stream = nullptr;
    }
    number->deallocate();
    named->rel_ref("test");
    other->rel_ref("test");
}

}  // namespace
