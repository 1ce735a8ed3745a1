// RemoteCMContact (104): a local cluster's first contact is acknowledged
// only for the central manager of the configured cluster it names.
#include <gtest/gtest.h>

#include <string>

#include "cluster_set_fixture.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "inbound_reply.h"
#include "records/machine/kw_cluster.h"
#include "trans/remote_cm_contact_inbound_transaction.h"

namespace {

// Sends the handler one hand-encoded request per table row, varying the sending host, the cluster
// named and the TLS identity. Each row is judged twice: by the integer in the reply and by the
// flags left on the east record. The fixture registers that record before the test and holds it
// until teardown, so all rows work on the same one.
const char* const kCm = "cm.rc.example";
const char* const kEastCm = "cm.east.rc.example";

class RemoteCMContact : public schedd_test::ClusterSetTest {
protected:
    RemoteCMContact() : ClusterSetTest("vorax-remotecontact", kCm) {}
    void SetUp() override
    {
        ClusterSetTest::SetUp();
        east = schedd_test::registered_cluster("east", kEastCm);
    }
    void TearDown() override
    {
        east->rel_ref("test");
        ClusterSetTest::TearDown();
    }
    KwMCluster* east = nullptr;
};

TEST_F(RemoteCMContact, OnlyTheNamedClustersCentralManagerIsAcknowledgedAndMarkedUp)
{
    struct Row {
        const char* what;
        const char* from;
        const char* cluster;
        // Null leaves the connection's identity as serve set it up. The last two rows differ only
        // here: the same host naming east gets 1 with east's certificate and 0 with west's, so
        // over TLS the host name alone is not enough.
        const char* certificate;   // over TLS, the cluster whose certificate the sender showed
        int answer;
    } rows[] = {
        {"the named cluster's central manager", kEastCm, "east", nullptr, 1},
        {"a stranger", "stranger.rc.example", "east", nullptr, 0},
        {"this cluster's central manager", kCm, "east", nullptr, 0},
        {"a cluster not configured", kEastCm, "nowhere", nullptr, 0},
        {"the named cluster's central manager over TLS", kEastCm, "east", "east", 1},
        {"over TLS with another cluster's certificate", kEastCm, "east", "west", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Without this the first row's acknowledgement would leave both flags set, and the
        // stranger's row, which expects 0, would fail the flag check below.
        east->setFlags(0);
        std::string reply = serve<RemoteCMContactInboundTransaction>(
            r.from,
            [&](KwStream& enc) {
                string name(r.cluster), empty;
                int zero = 0, minusOne = -1, kind = 6;
                // Only the name changes between rows; the four values after it are constant, so
                // they cannot account for a differing answer.
                enc.route(name);
                enc.route(zero);
                enc.route(empty);
                enc.route(minusOne);
                enc.route(kind);
            },
            0,
            [&](KwStream& dec) {
                if (r.certificate == nullptr)
                    return;
                Identity who;
                who.set(Identity::TLS, 0, 0, "root", r.certificate);
                dec.setIdentity(who);
                dec.setPeerCluster(r.certificate);
            });
        EXPECT_EQ(reply_int(reply), r.answer);
        // An acknowledged contact makes the cluster up and known here: the
        // reports of its scale-across steps go to it.
        EXPECT_EQ(east->flagIsSet(KwMCluster::CLUSTER_UP) && east->flagIsSet(KwMCluster::CM_CONTACT_KNOWN),
                  r.answer == 1);
    }
}

}  // namespace
