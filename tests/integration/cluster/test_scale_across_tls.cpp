// The central managers of a scale-across set whose stanzas say SSL: two
// namespaced clusters on one hub (vcluster.sh up-set m:1,a:1), each with
// its own TLS key and certificate and the other's trusted, one MUNGE key
// for the negotiators' own exchanges. a's negotiator makes its first
// contact with m over TLS to m's inbound job queue daemon; the
// acknowledgement marks m up at a, and a's reset notice marks a up at m.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cluster_run.h"
#include "file_text.h"
#include "namespace_cluster.h"
#include "several_machines_case.h"
#include "wait_for.h"

namespace {

const int kStep = 250;
const int kContactMs = 90000;

TEST(ScaleAcrossTls, TheFirstContactGoesOverTlsAndBothCentralManagersMarkEachOtherUp)
{
    const std::string unrunnable =
        several_machines_unrunnable({"Vorax_master", "Vorax_negotiator", "Vorax_schedd", "kwstatus"});
    if (!unrunnable.empty())
        GTEST_SKIP() << unrunnable;
    NamespaceCluster cluster("m:1,a:1");
    cluster.setUpEnv("VCLUSTER_EXTRA_CONFIG=" + std::string(kShortIntervals) +
                     "SCALE_ACROSS_ENABLED = true\n"
                     "SCALE_ACROSS_TIMEOUT = 6\n"
                     "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 10\n"
                     "CM_DEBUG = D_FULLDEBUG D_MUSTER\n"
                     "SCHEDD_DEBUG = D_FULLDEBUG D_MUSTER\n");
    cluster.setUpEnv("VCLUSTER_STANZA_m=central_manager_host = m1\nmain_scale_across_cluster = true");
    cluster.setUpEnv("VCLUSTER_STANZA_a=central_manager_host = a1\nallow_scale_across_jobs = true");
    cluster.setUpEnv("VCLUSTER_ONE_KEY=1");
    cluster.setUpEnv("VCLUSTER_SSL=1");
    if (!cluster.up()) {
        if (contains(cluster.error(), "no namespaced cluster"))
            GTEST_SKIP() << cluster.error();
        FAIL() << cluster.error();
    }
    ASSERT_TRUE(cluster.startMasters()) << cluster.error();
    const int m1 = cluster.machine("m1"), a1 = cluster.machine("a1");
    auto log = [&](int k, const char* name) { return read_file(cluster.machineDir(k) + "/log/" + name); };
    auto tails = [&] {
        return "---- a1 NegotiatorLog ----\n" + log(a1, "NegotiatorLog") + "---- m1 ScheddLog ----\n" +
               log(m1, "ScheddLog") + "---- m1 NegotiatorLog ----\n" + log(m1, "NegotiatorLog");
    };
    // m's inbound job queue daemon takes the contact from a's central
    // manager over its TLS listener.
    EXPECT_TRUE(wait_for([&] { return contains(log(m1, "ScheddLog"), "First contact of the central manager of cluster a on a1"); },
                         kContactMs, kStep))
        << tails();
    EXPECT_FALSE(contains(log(a1, "NegotiatorLog"), "TLS is not set up here")) << tails();
    // The acknowledgement marks m up at a; the reset notice marks a up at m.
    EXPECT_TRUE(wait_for([&] { return contains(log(a1, "NegotiatorLog"), "Cluster m is marked UP."); }, kContactMs, kStep))
        << tails();
    EXPECT_TRUE(wait_for([&] { return contains(log(m1, "NegotiatorLog"), "Cluster a is marked UP."); }, kContactMs, kStep))
        << tails();
}

}  // namespace
