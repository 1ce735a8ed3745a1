// kwmodify -k cluster_option on three namespaced clusters on one host
// (scale_across_case.h): m the main cluster, a and b its local clusters.
// A waiting job on m made a scale-across job reaches a and b; the option
// cannot be taken back on m, nor on a local cluster's copy, and a running
// step keeps its option. The checks share one set; every wait is bounded,
// and a failed wait shows the tails of the daemons' logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster_run.h"
#include "scale_across_case.h"

namespace {

using scale_across_case::Set;
const int kStep = scale_across_case::kStep;
const int kExchangeMs = 60000;

// Whether cluster c's central manager lists the step.
bool holds(const Set& set, const std::string& c, const std::string& step)
{
    return contains(set.run(c + "1", "kwq", Set::user()).out, step);
}

// kwmodify -k cluster_option=<value> of the step on host, as the test user;
// what it printed.
std::string modify(const Set& set, const std::string& host, const std::string& value, const std::string& step)
{
    NamespaceCluster::Result r = set.run(host, "kwmodify -k cluster_option=" + value + " " + step, Set::user());
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

// The "Cluster List:" line of m's long listing of the step.
std::string clusterList(const Set& set, const std::string& step)
{
    std::vector<std::string> lines = lines_with(set.run("m1", "kwq -l " + step, Set::user()).out, "Cluster List:");
    return lines.empty() ? std::string("(none)") : lines[0];
}

// A local cluster's first contact brings the refetch to m's job queue
// daemon. A running step's cluster option is not changed: the request is refused
// for its state on the cluster that runs it. An ordinary MPICH job on m,
// which runs no execution daemon, waits (a requirement no machine meets
// keeps it waiting everywhere); made a scale-across job, m's negotiator and
// job queue daemon give it the cluster record a distribution needs, and
// the job reaches a and b, the local clusters that take scale-across jobs
// (c does not). Back to "none" is refused on m, the cluster that schedules
// it, and on a's copy, which m distributed; the copies stay where they are.
// A job that can run, so changed while held, runs on a local cluster.
TEST(ScaleAcrossModify, AWaitingJobMadeScaleAcrossReachesTheLocalClustersAndCannotBeTakenBack)
{
    const std::string missing = several_machines_unrunnable({"kwmodify", "kwuserproxy", "kwcheckpriv"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    Set set;
    SCALE_ACROSS_SET_UP(set);
    const std::string home = set.home();

    // ---- a local cluster's first contact: m marks it up and its job queue
    // daemon is asked to refetch (116), which resets that cluster (180) ----
    for (const char* c : {"a", "b"}) {
        const std::string up = std::string("Cluster ") + c + " is marked UP.";
        EXPECT_TRUE(wait_for([&] { return contains(set.log("m1", "NegotiatorLog"), up); }, kExchangeMs, kStep))
            << set.tail("m1", "NegotiatorLog", "marked");
        EXPECT_TRUE(wait_for([&] {
            const std::string text = set.log("m1", "NegotiatorLog");
            const size_t at = text.find(up);
            return at != std::string::npos && text.find("queued RefetchJobsTx (116) for m1", at) != std::string::npos;
        }, kExchangeMs, kStep))
            << set.tail("m1", "NegotiatorLog", "RefetchJobsTx");
        EXPECT_TRUE(wait_for([&] {
            return contains(set.log("m1", "ScheddLog"), std::string("Queuing reset to cluster ") + c + ".");
        }, kExchangeMs, kStep))
            << set.tail("m1", "ScheddLog", "RefetchJobsTx");
    }

    // ---- a running step keeps its option ----
    ASSERT_TRUE(write_whole(home + "/running.cmd",
                            several_machines_job_file(home, "running", "# @ job_type = MPICH\n# @ node = 2\n"
                                                                       "# @ tasks_per_node = 1\n", "sleep 600"),
                            0755));
    NamespaceCluster::Result r =
        set.run("a1", "cd " + NamespaceCluster::quote(home) + " && kwsubmit running.cmd", Set::user());
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string running = Set::jobOf(r.out) + ".0";
    ASSERT_TRUE(wait_for([&] {
        for (const std::string& line : lines_with(set.run("a1", "kwq", Set::user()).out, running))
            if (contains(line, " R ")) return true;
        return false;
    }, kExchangeMs, kStep))
        << set.run("a1", "kwq", Set::user()).out << set.tail("a1", "NegotiatorLog", running);
    std::string out = modify(set, "a1", "scale_across", running);
    EXPECT_TRUE(contains(out, "Step " + running + " is not in an idle-like state")) << out;
    std::string listing = set.run("a1", "kwq -l " + running, Set::user()).out;
    EXPECT_FALSE(contains(listing, "Cluster Option: scale_across")) << listing;
    set.run("a1", "kwcancel " + running, Set::user());

    // ---- a waiting job made a scale-across job ----
    r = set.submit("modified", "# @ job_type = MPICH\n# @ node = 1\n# @ tasks_per_node = 1\n"
                               "# @ requirements = (Memory > 100000000)\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string job = Set::jobOf(r.out);
    ASSERT_FALSE(job.empty()) << r.out;
    const std::string step = job + ".0";
    ASSERT_TRUE(holds(set, "m", step)) << set.run("m1", "kwq", Set::user()).out;
    EXPECT_EQ(clusterList(set, step), "(none)");

    out = modify(set, "m1", "scale_across", step);
    EXPECT_TRUE(contains(out, "request has been sent")) << out;
    EXPECT_FALSE(contains(out, "2512-")) << out;
    EXPECT_TRUE(wait_for([&] {
        return contains(set.log("m1", "NegotiatorLog"), "SA: Job " + job + " does not have cluster info, it is modified");
    }, kExchangeMs, kStep))
        << set.tail("m1", "NegotiatorLog", job);
    EXPECT_TRUE(wait_for([&] {
        return contains(set.log("m1", "ScheddLog"), "MODIFY: Create a clusterInfo object for job " + job + " since");
    }, kExchangeMs, kStep))
        << set.tail("m1", "ScheddLog", job);

    // ---- it reaches a and b, and m lists both ----
    for (const char* c : {"a", "b"})
        EXPECT_TRUE(wait_for([&] { return holds(set, c, step); }, kExchangeMs, kStep))
            << c << " never holds " << step << "\n" << set.run(std::string(c) + "1", "kwq", Set::user()).out
            << set.tails(step);
    std::string listed;
    EXPECT_TRUE(wait_for([&] { return contains(listed = clusterList(set, step), "Cluster List: a b"); }, kExchangeMs,
                         kStep))
        << listed << set.tails(step);
    EXPECT_FALSE(holds(set, "c", step));
    listing = set.run("m1", "kwq -l " + step, Set::user()).out;
    EXPECT_TRUE(contains(listing, "Cluster Option: scale_across")) << listing;

    // ---- back to none: refused on m and on a's copy; nor another value ----
    for (const char* host : {"m1", "a1"}) {
        out = modify(set, host, "none", step);
        EXPECT_TRUE(contains(out, "2512-988 The cluster_option cannot be modified for a scale-across job step")) << host << "\n" << out;
    }
    out = modify(set, "m1", "elsewhere", step);
    EXPECT_TRUE(contains(out, "2512-577 elsewhere is not a valid value for the keyword CLUSTER_OPTION.")) << out;
    listing = set.run("m1", "kwq -l " + step, Set::user()).out;
    EXPECT_TRUE(contains(listing, "Cluster Option: scale_across")) << listing;
    for (const char* c : {"a", "b"}) EXPECT_TRUE(holds(set, c, step)) << c;

    set.run("m1", "kwcancel " + job, Set::user());
    for (const char* c : {"a", "b"})
        EXPECT_TRUE(wait_for([&] { return !holds(set, c, step); }, kExchangeMs, kStep)) << c << " still holds " << step;

    // ---- a job that can run, made scale-across while it waits on m, is
    // started by m on a local cluster and ends there ----
    r = set.submit("runs", "# @ job_type = MPICH\n# @ node = 1\n# @ tasks_per_node = 1\n# @ hold = user\n",
                   "echo ran on $(hostname)");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string runs = Set::jobOf(r.out);
    ASSERT_FALSE(runs.empty()) << r.out;
    out = modify(set, "m1", "scale_across", runs + ".0");
    EXPECT_FALSE(contains(out, "2512-")) << out;
    ASSERT_EQ(set.run("m1", "kwhold -r " + runs, Set::user()).status, 0);
    std::string ran;
    EXPECT_TRUE(wait_for([&] { return contains(ran = read_file(home + "/runs.out"), "ran on "); }, kExchangeMs, kStep))
        << set.run("m1", "kwq -s " + runs + ".0", Set::user()).out << set.tails(runs);
    EXPECT_TRUE(contains(ran, "ran on a2") || contains(ran, "ran on a3") || contains(ran, "ran on b2") ||
                contains(ran, "ran on b3"))
        << ran;
    EXPECT_TRUE(wait_for([&] { return !holds(set, "m", runs + ".0"); }, kExchangeMs, kStep))
        << set.run("m1", "kwq", Set::user()).out;
}

}  // namespace
