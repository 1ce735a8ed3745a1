// A checkpoint order of another cluster, across two namespaced clusters on
// one host linked by TLS (multicluster_case.h): alice on east2 orders a
// checkpoint of a step on west through the remote road (no command here
// sends one: the helper does what such a command would). West's inbound
// job queue daemon maps her to bob and relays the order to the job queue
// daemon holding the step, whose refusal goes back as RemoteCkptUpdate
// (146) to the inbound daemon and as RemoteReturnCmd (136) to her.
#include <gtest/gtest.h>

#include <string>

#include "multicluster_case.h"

namespace {

using multicluster_case::Options;
using multicluster_case::Set;
const int kStep = multicluster_case::kStep;

TEST(MulticlusterCkptRelay, ARefusedOrderOfAnotherClusterIsAnsweredAlongItsWayBack)
{
    const std::string helper = std::string(VORAX_BIN_DIR) + "/../tests/helper_remote_ckpt";
    if (access(helper.c_str(), X_OK) != 0) GTEST_SKIP() << "helper_remote_ckpt is not built";
    Set set(Options{});
    std::string why = set.up();
    if (why.rfind("no namespaced cluster", 0) == 0 || why.find("is not built") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");

    // bob's job on west that cannot start, and is not checkpointable.
    NamespaceCluster::Result r =
        set.submit("west1", "bob", "waits", "", "# @ requirements = (Machine == \"nowhere\")\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string job = Set::jobOf(r.out);
    ASSERT_EQ(job.compare(0, 6, "west1."), 0) << r.out;
    const std::string step = job + ".0";
    ASSERT_TRUE(wait_for([&] { return set.queueOf("west1", "bob").find(step) != std::string::npos; }, 30000, kStep))
        << set.queueOf("west1", "bob");

    struct Row {
        std::string step;
        std::string text;
    } rows[] = {
        // alice is bob on west, the owner: the step itself refuses it.
        {step, "Request to checkpoint job step " + step + " is ignored because checkpointing is not enabled for "
               "the job step."},
        {"west1.999.0", "Request to checkpoint job step west1.999.0 is ignored, job step not found."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        NamespaceCluster::Result c = set.run("east2", helper + " west west1 " + row.step, "alice");
        EXPECT_EQ(c.status, 0) << c.out;
        EXPECT_NE(c.out.find("answer rc=-1 kind=308 event=4"), std::string::npos) << c.out;
        EXPECT_NE(c.out.find(row.text), std::string::npos) << c.out;
        EXPECT_NE(c.out.find("The remote Schedd east1 is returning a CkptUpdate to the local outbound Schedd."),
                  std::string::npos)
            << c.out;
    }
    const std::string west1 = set.log("west1", "ScheddLog");
    EXPECT_NE(west1.find("Sending CkptCmdOutboundTransaction to Schedd for checkpoint request."), std::string::npos);
    EXPECT_NE(west1.find("Received CkptUpdate, event = "), std::string::npos);
    EXPECT_EQ(west1.find("answers to other clusters are not available"), std::string::npos);
    // The order that nobody waits for is answered by the relay itself.
    NamespaceCluster::Result c = set.run("east2", helper + " west west1 west1.999.0 0", "alice");
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find("answer rc=0 "), std::string::npos) << c.out;
    EXPECT_NE(c.out.find(" event=-1"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("The remote command has been sent to the Schedd in cluster west."), std::string::npos) << c.out;
}

}  // namespace
