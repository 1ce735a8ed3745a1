// The link between two namespaced clusters (multicluster_case.h) when it
// fails: an inbound host that cannot be reached, all of them, the outbound
// daemon killed while a job waits for the link, a spool moved on the
// cluster that runs the job, and clusters that share no MUNGE key and
// speak no TLS. Every wait is bounded.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "multicluster_case.h"

namespace {

using multicluster_case::Options;
using multicluster_case::Set;
const int kStep = multicluster_case::kStep;
const int kLinkMs = 120000;

std::string admin()
{
    const char* adm = getenv("VCLUSTER_ADMIN");
    return adm && *adm ? adm : "voraxadm";
}

// west has two inbound hosts (west1, west2). With west1 cut off the
// second takes the job; with both, six attempts each and the job is gone
// with 2539-837; east1 killed while the job waits, started again once,
// hands it to west once the link is back; a spool of west moved to
// another job queue daemon of west takes the job with it, and its output
// still comes back to east.
TEST(MulticlusterLink, UnreachableInboundHostsARestartAndASpoolMove)
{
    Options o;
    o.twoInbound = true;
    o.timeoutSeconds = 180;
    Set set(o);
    std::string why = set.up();
    if (why.rfind("no namespaced cluster", 0) == 0 || why.find("is not built") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    NamespaceCluster& c = *set.cluster;
    const std::string a = set.home("alice"), b = set.home("bob");
    const int west1 = set.k("west1"), west2 = set.k("west2"), east1 = set.k("east1");

    // ---- the first inbound host is cut off: the second takes the job ----
    ASSERT_TRUE(c.setLink(west1, false)) << c.error();
    NamespaceCluster::Result r = set.submit("east2", "alice", "second", "-X west", "# @ hold = user\n"
                                            "# @ cluster_output_file = " + a + "/second.txt, " + b + "/second.txt\n",
                                            "echo moved > " + b + "/second.txt; echo ran on $(hostname) as $(id -un)");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string second = Set::jobOf(r.out);
    EXPECT_NE(r.out.find("Job " + second + " assigned to remote inbound Schedd west2."), std::string::npos) << r.out;
    EXPECT_NE(set.log("east1", "ScheddLog").find("Failed to send remote job " + second + " to Schedd on west1, 6 times."),
              std::string::npos);

    // ---- both are: six attempts on each, 2539-837, nothing left ----
    ASSERT_TRUE(c.setLink(west2, false)) << c.error();
    r = set.submit("east2", "alice", "nowhere", "-X west", "");
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("2539-837 The job"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("failed to connect to the remote Schedd."), std::string::npos) << r.out;
    EXPECT_EQ(set.queueOf("east1", "alice").find("east1."), std::string::npos) << set.queueOf("east1", "alice");

    // ---- east1 is killed while a job waits for the link ----
    const std::string file = a + "/waits.cmd";
    ASSERT_TRUE(write_whole(file, "#!/bin/sh\n# @ job_name = waits\n# @ output = " + b + "/waits.out\n"
                                  "# @ wall_clock_limit = 00:10:00\n# @ queue\necho ran on $(hostname)\n", 0755));
    ASSERT_EQ(chown(file.c_str(), 4301, 4301), 0);
    const std::string failed = "RemoteJobCmd to west1 failed";
    const int failedBefore = occurrences(set.log("east1", "ScheddLog"), failed);
    ASSERT_GT(c.start(set.k("east2"), "waits", "kwsubmit -X west " + file, "alice"), 0) << c.error();
    // The third job for another cluster east1 took, and a first attempt
    // of its own on west1.
    const std::string arrived = "(MUSTER)JOB_ARRIVED: Processing remote job ";
    ASSERT_TRUE(wait_for([&] {
        std::string l = set.log("east1", "ScheddLog");
        return lines_with(l, arrived).size() >= 3 && occurrences(l, failed) > failedBefore;
    }, 30000, kStep));
    std::string waits = lines_with(set.log("east1", "ScheddLog"), arrived)[2];
    waits = waits.substr(waits.find("remote job ") + 11);
    waits = waits.substr(0, waits.find('.', 6));   // east1.N
    ASSERT_TRUE(c.killMachine(east1)) << c.error();
    ASSERT_GT(c.start(east1, "master2", std::string(VORAX_BIN_DIR) + "/Vorax_master -f"), 0) << c.error();
    ASSERT_TRUE(wait_for([&] {
        return set.log("east1", "ScheddLog").find("Job " + waits + " was being handed to another cluster") !=
               std::string::npos;
    }, 60000, kStep)) << waits;
    ASSERT_TRUE(c.setLink(west1, true)) << c.error();
    ASSERT_TRUE(c.setLink(west2, true)) << c.error();
    EXPECT_TRUE(wait_for([&] { return read_file(b + "/waits.out").find("ran on") != std::string::npos; }, kLinkMs,
                         kStep)) << set.log("east1", "ScheddLog").substr(0, 0);
    EXPECT_EQ(occurrences(set.log("west1", "ScheddLog") + set.log("west2", "ScheddLog"),
                          "@@@ RemoteJobCmd stepid " + waits + "\n"),
              1);

    // ---- west2's spool moves to west1: the held job goes with it ----
    ASSERT_TRUE(wait_for([&] { return set.queueOf("west2", "bob").find(second) != std::string::npos; }, 30000, kStep));
    r = set.run("west1", "kwctl -h west2 stop", admin());
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(wait_for([&] { return c.processesOf(west2, "Vorax_schedd").empty(); }, 30000, kStep));
    const std::string adminFile = c.clusterDir("west") + "/etc/Vorax_admin";
    std::string text = read_file(adminFile);
    size_t at = text.find("west2: type = machine\n");
    ASSERT_NE(at, std::string::npos);
    text.insert(at + 22, "\tschedd_fenced = true\n");
    std::ofstream(adminFile) << text;
    r = set.run("west1", "kwctl -h west1 reconfig", admin());
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(wait_for([&] {
        return set.log("west1", "NegotiatorLog").find("Schedd on west2 is fenced by the configuration.") != std::string::npos;
    }, 30000, kStep));
    r = set.run("west1", "kwmovespool -d " + c.machineDir(west2) + "/spool -h west1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("The transfer is complete."), std::string::npos) << r.out;
    r = set.run("west1", "kwhold -r " + second, "bob");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(wait_for([&] { return read_file(a + "/second.txt") == "moved\n"; }, kLinkMs, kStep))
        << read_file(b + "/second.out");
}

// Clusters that share no MUNGE key and do not ask for TLS: the inbound
// daemon cannot authenticate the outbound one, every attempt fails, and
// the submitter reads 2539-837.
TEST(MulticlusterLink, SeparateKeysWithoutTlsCannotMeet)
{
    Options o;
    o.tls = false;
    Set set(o);
    std::string why = set.up();
    if (why.rfind("no namespaced cluster", 0) == 0 || why.find("is not built") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    NamespaceCluster::Result r = set.submit("east2", "alice", "keys", "-X west", "");
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("2539-837 The job"), std::string::npos) << r.out;
    EXPECT_EQ(set.queueOf("west1", "bob").find("keys"), std::string::npos);
}

}  // namespace
