// RefetchJobsTx (116): the named clusters are marked up, and the daemon
// answers 1 with or without a multicluster configuration.
#include <gtest/gtest.h>

#include <string>

#include "cluster_set_fixture.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/vector.h"
#include "inbound_reply.h"
#include "log_capture.h"
#include "records/machine/kw_cluster.h"
#include "trans/refetch_jobs_inbound_tx.h"

namespace {

const char* const kCm = "cm.rf.example";

class RefetchJobs : public schedd_test::ClusterSetTest {
protected:
    RefetchJobs() : ClusterSetTest("vorax-refetch", kCm) {}
    void TearDown() override
    {
        local.setLocalMCluster(nullptr);
        for (KwMCluster* c : {self, east, west})
            if (c != nullptr) {
                c->memberClusters.clearList();
                c->rel_ref("test");
            }
        ClusterSetTest::TearDown();
    }
    // This cluster "here" in a set with east and west, neither with a
    // central manager to contact (no reset can go out).
    void inASet()
    {
        self = schedd_test::registered_cluster("here", "");
        east = schedd_test::registered_cluster("east", "");
        west = schedd_test::registered_cluster("west", "");
        for (KwMCluster* c : {self, east, west}) {
            c->setFlagBits(~0, KwMCluster::SCALE_ACROSS_LOCAL);
            UiList<AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation>::cursor_t cur = nullptr;
            self->memberClusters.add(*c, new KwMClusterUsage(), cur);
        }
        local.setLocalMCluster(self);
    }
    // Sends 116 (names: the list, or none for every cluster); the answer.
    int send(const std::vector<const char*>* names)
    {
        std::string reply = serve<RefetchJobsInboundTx>(kCm, [&](KwStream& enc) {
            int listed = names != nullptr ? 1 : 0;
            enc.route(listed);
            if (names != nullptr) {
                Vector<string> v(0, 5);
                for (const char* n : *names) v.insert(string(n));
                v.route(enc);
            }
        });
        return reply_int(reply);
    }
    static bool up(KwMCluster* c) { return c->flagIsSet(KwMCluster::CLUSTER_UP) != 0; }

    KwMCluster* self = nullptr;
    KwMCluster* east = nullptr;
    KwMCluster* west = nullptr;
};

TEST_F(RefetchJobs, WithoutAMulticlusterTheDaemonStillAnswers)
{
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    EXPECT_EQ(send(nullptr), 1);
    EXPECT_EQ(log.count("Multi-cluster environment is not configured."), 1);
}

TEST_F(RefetchJobs, OnlyTheNamedClustersAreMarkedUp)
{
    inASet();
    std::vector<const char*> names = {"east", "nowhere"};
    EXPECT_EQ(send(&names), 1);
    EXPECT_TRUE(up(east));
    EXPECT_FALSE(up(west));
    EXPECT_FALSE(up(self));
    // Every cluster: marks nothing up.
    EXPECT_EQ(send(nullptr), 1);
    EXPECT_FALSE(up(west));
}

}  // namespace
