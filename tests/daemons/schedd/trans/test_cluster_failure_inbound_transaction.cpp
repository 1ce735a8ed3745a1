// ClusterFailure (187) from this cluster's negotiator: who is heard, the
// acknowledgement, the up mark of the cluster named, and the steps
// vacated one at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster_set_fixture.h"
#include "daemon/kv_daemon.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/vector.h"
#include "inbound_reply.h"
#include "log_capture.h"
#include "records/job/job.h"
#include "records/machine/kw_cluster.h"
#include "step/kv_step.h"
#include "trans/cluster_failure_inbound_transaction.h"

namespace {

const char* const kCm = "cm.cf.example";
const char* const kEastCm = "cm.east.cf.example";

using schedd_test::registered_cluster;

class ClusterFailure : public schedd_test::ClusterSetTest {
protected:
    ClusterFailure() : ClusterSetTest("vorax-clusterfail", kCm) {}
    void SetUp() override
    {
        ClusterSetTest::SetUp();
        east = registered_cluster("east", kEastCm);
        // The mark starts at up, so a test that finds it down knows the notice did it.
        east->set_cluster_up(1);
    }
    void TearDown() override
    {
        // Vacating goes on in the background after the acknowledgement, so it has to finish before
        // the references to the cluster and the jobs are dropped.
        d->waitForBackground();
        east->rel_ref("test");
        for (KvJob* j : jobs) j->rel_ref("test");
        ClusterSetTest::TearDown();
    }
    // Puts job n into the daemon's queue and returns the id of its first step, which a notice can
    // then name. The job is kept in jobs so that TearDown releases its reference.
    string heldStep(int n)
    {
        Step* first = nullptr;
        KvJob* job = schedd_test::restartable_job(n, Job::BATCH, first);
        EXPECT_EQ(d->insertJob(job, 0), 0);
        jobs.push_back(job);
        return first->id();
    }
    // Sends 187 from the machine; the acknowledgement (-100: none).
    int send(const char* from, const char* cluster, const std::vector<string>& ids)
    {
        // The cluster name goes first and the list of step ids second; the last test sends the
        // name alone to break this layout.
        std::string reply = serve<ClusterFailureInboundTransaction>(from, [&](KwStream& enc) {
            string c(cluster);
            enc.route(c);
            Vector<string> v(0, 5);
            for (const string& id : ids) v.insert(id);
            v.route(enc);
        });
        return reply_int(reply);
    }
    bool eastUp() { return east->flagIsSet(KwMCluster::CLUSTER_UP) != 0; }

    KwMCluster* east = nullptr;
    std::vector<KvJob*> jobs;
};

TEST_F(ClusterFailure, TheNegotiatorsNoticeMarksTheClusterDownAndVacatesEachStepHeld)
{
    const string held = heldStep(61);
    LogCapture log(D_ALWAYS | D_SCHEDD);
    // The unknown id comes first on purpose: if it ended the loop, the held step's log line below
    // would be missing. The 1 is the acknowledgement.
    EXPECT_EQ(send(kCm, "east", {string("nowhere.9.0"), held}), 1);
    d->waitForBackground();
    EXPECT_FALSE(eastUp());
    // An id not held is logged and the next is still vacated.
    EXPECT_EQ(log.count("Could not find corresponding ScheddStep for nowhere.9.0."), 1);
    EXPECT_EQ(log.count((std::string("Found corresponding ScheddStep for ") + held.chars() + ".").c_str()), 1);
}

TEST_F(ClusterFailure, OnlyThisClustersNegotiatorIsHeardAndAnUnknownNameChangesNoMark)
{
    // A sender that is not heard gets no answer (-100). The negotiator is answered with 1 even for
    // the unconfigured west, and east stays up in each row. No step ids are sent, so only the
    // acknowledgement and the mark are at stake.
    struct Row {
        const char* what;
        const char* from;
        const char* cluster;
        int ack;
        bool eastUpAfter;
    } rows[] = {
        {"the named cluster's own central manager", kEastCm, "east", -100, true},
        {"a stranger", "stranger.cf.example", "east", -100, true},
        {"a name not configured", kCm, "west", 1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(send(r.from, r.cluster, {}), r.ack);
        d->waitForBackground();
        EXPECT_EQ(eastUp(), r.eastUpAfter);
    }
}

TEST_F(ClusterFailure, AnUnreadableNoticeIsNotAnsweredAndChangesNothing)
{
    // The notice stops after a valid cluster name, with no id list. East must stay up although its
    // name could be read, so the mark may change only once the whole notice is in.
    std::string reply = serve<ClusterFailureInboundTransaction>(kCm, [](KwStream& enc) {
        string c("east");
        enc.route(c);
    });
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(eastUp());
}

}  // namespace
