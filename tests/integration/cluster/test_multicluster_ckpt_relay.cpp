// A checkpoint order of another cluster, across two namespaced clusters on
// one host linked by TLS (multicluster_case.h): alice on east2 orders a
// checkpoint of a step on west through the remote road (no command here
// sends one: the helper does what such a command would). West's inbound
// job queue daemon maps her to bob and relays the order to the job queue
// daemon holding the step, whose refusal goes back as RemoteCkptUpdate
// (146) to the inbound daemon and as RemoteReturnCmd (136) to her. For a
// running, checkpointable step (a cooperating task under the checkpoint
// product on west2) the order runs there, and the end it reports goes back
// the same way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "file_text.h"
#include "multicluster_case.h"

namespace {

using multicluster_case::Options;
using multicluster_case::Set;
const int kStep = multicluster_case::kStep;

TEST(MulticlusterCkptRelay, AnOrderOfAnotherClusterIsAnsweredAlongItsWayBack)
{
    const std::string helper = std::string(VORAX_BIN_DIR) + "/../tests/helper_remote_ckpt";
    const std::string counter = std::string(VORAX_BIN_DIR) + "/../tests/helper_ckpt_counter";
    for (const std::string& p : {helper, counter, std::string(VORAX_BIN_DIR) + "/replikon",
                                 std::string(VORAX_BIN_DIR) + "/kw_vek-halt"})
        if (access(p.c_str(), X_OK) != 0) GTEST_SKIP() << p << " is not built";
    Options o;
    o.westConfig = "REPLIKON_ENABLEMENT = true\nSTARTER_DEBUG = D_FULLDEBUG D_CKPT\n";
    Set set(o);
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

    // bob's checkpointable task, running on west2: the order runs there,
    // and its end is the answer.
    const std::string ckpt = set.home("bob") + "/ckpt";
    ASSERT_EQ(set.run("west1", "mkdir -p " + NamespaceCluster::quote(ckpt), "bob").status, 0);
    r = set.submit("west1", "bob", "counted", "",
                   "# @ checkpoint = yes\n# @ ckpt_dir = " + ckpt + "\n# @ ckpt_file = counted\n",
                   "exec " + counter + " 500 600");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string counted = Set::jobOf(r.out) + ".0";
    auto output = [&] { return read_file(set.home("bob") + "/counted.out"); };
    ASSERT_TRUE(wait_for([&] { return output().find("count 2\n") != std::string::npos; }, 90000, kStep))
        << output() << set.queueOf("west1", "bob") << set.log("west2", "StartdLog");
    auto current = [&] {
        char t[64];
        ssize_t n = readlink((ckpt + "/counted/ckpt_current").c_str(), t, sizeof t - 1);
        return n > 0 ? std::string(t, static_cast<size_t>(n)) : std::string();
    };
    EXPECT_EQ(current(), "");
    NamespaceCluster::Result c = set.run("east2", helper + " west west1 " + counted, "alice");
    EXPECT_EQ(c.status, 0) << c.out << set.log("west1", "ScheddLog") << set.log("west2", "StartdLog");
    EXPECT_NE(c.out.find("answer rc=0 kind=308 event=3"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("The remote Schedd east1 is returning a CkptUpdate to the local outbound Schedd."),
              std::string::npos)
        << c.out;
    EXPECT_EQ(current(), "ckpt_0");
    {
        // On west1: the order went to west2, and the end reported from
        // there went as 146 to the inbound daemon, which took it.
        const std::string west1 = set.log("west1", "ScheddLog");
        EXPECT_NE(west1.find("queued CkptOrder (94) for west2"), std::string::npos) << west1;
        EXPECT_NE(west1.find("processCkptEnd: for remoteckpt command. sname = west1. remoteparms=1"), std::string::npos)
            << west1;
        EXPECT_NE(west1.find(counted + " Received CkptUpdate, event = CKPT_END."), std::string::npos) << west1;
        // On the job's machine: the order came from west1, and the step's
        // starter (its log named after it while it runs) checkpointed it.
        const std::string startd = set.log("west2", "StartdLog");
        EXPECT_NE(startd.find("command CkptOrder (94) from west1"), std::string::npos) << startd;
        const std::string started = "JOB_START: Step " + counted + ": Starting. Starter process id = ";
        const size_t at = startd.find(started);
        ASSERT_NE(at, std::string::npos) << startd;
        const std::string starter =
            set.log("west2", "StarterLog." + std::to_string(std::atoi(startd.c_str() + at + started.size())));
        EXPECT_NE(starter.find(counted + " Received checkpoint order (CKPT) for serial job."), std::string::npos)
            << starter;
        EXPECT_NE(starter.find(counted + " Checkpoint starter process with Replikon completed:"), std::string::npos)
            << starter;
        EXPECT_NE(starter.find("\t\trc=0\n"), std::string::npos) << starter;
    }
    // The task goes on counting.
    const std::string before = output();
    EXPECT_TRUE(wait_for([&] { return output().size() > before.size(); }, 10000, kStep)) << output();
    c = set.run("west1", "kwcancel " + counted, "bob");
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_TRUE(wait_for([&] { return set.queueOf("west1", "bob").find(counted) == std::string::npos; }, 30000, kStep))
        << set.queueOf("west1", "bob");

    // The order that nobody waits for is answered by the relay itself.
    c = set.run("east2", helper + " west west1 west1.999.0 0", "alice");
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find("answer rc=0 "), std::string::npos) << c.out;
    EXPECT_NE(c.out.find(" event=-1"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("The remote command has been sent to the Schedd in cluster west."), std::string::npos) << c.out;
}

}  // namespace
