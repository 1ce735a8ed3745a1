// Scale-across jobs across three namespaced clusters on one host
// (scale_across_case.h): m the main cluster, a and b its local clusters.
// Each test makes one set and runs several checks on it; every wait is
// bounded, and a failed wait shows the tails of the daemons' logs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cluster_run.h"
#include "scale_across_case.h"

namespace {

using scale_across_case::Set;
using scale_across_case::spread;
const int kStep = scale_across_case::kStep;
const int kExchangeMs = 60000;

// A scale-across job submitted on m for a and b: m's negotiator
// distributes it through m's job queue daemon to both, each local
// negotiator takes its copy and reports the arrival, each local job queue
// daemon cleans the spool data of the distributing job, and the query
// message on m gives each cluster's offer. The job asks for more nodes
// than a and b have together, so it stays waiting. Then "any", and the
// names m's distribution passes over, each with its reason in the query
// message. Last, a's central manager stopped tells m, which marks a down.
TEST(ScaleAcross, AJobOnTheMainClusterReachesEveryLocalClusterItNames)
{
    Set set;
    SCALE_ACROSS_SET_UP(set);
    NamespaceCluster::Result r = set.submit("spread", spread("a b", 5));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string job = Set::jobOf(r.out);
    ASSERT_EQ(job.compare(0, 3, "m1."), 0) << r.out;
    const std::string step = job + ".0";
    ASSERT_TRUE(wait_for([&] { return contains(set.log("m1", "NegotiatorLog"), "SA: Distribute: job " + job + " to clusters a b"); },
                         kExchangeMs, kStep))
        << set.tails();
    // Each local negotiator holds the copy and reports its arrival, which
    // m's negotiator takes from that cluster.
    for (const char* c : {"a", "b"}) {
        const std::string cm = std::string(c) + "1";
        EXPECT_TRUE(wait_for([&] { return contains(set.log(cm, "NegotiatorLog"), "SA: Step " + step + " arrived"); },
                             kExchangeMs, kStep))
            << set.tail(cm, "NegotiatorLog");
        EXPECT_TRUE(wait_for([&] {
            return contains(set.log("m1", "NegotiatorLog"),
                            "receive MetaResponseStepArrived for step " + step + " from cluster " + c);
        }, kExchangeMs, kStep))
            << set.tail("m1", "NegotiatorLog");
        EXPECT_TRUE(wait_for([&] { return contains(set.log(cm, "ScheddLog"), "SA: Clean spool data for distributing SA job " + job); },
                             kExchangeMs, kStep))
            << set.tail(cm, "ScheddLog");
        // The copy is the local negotiator's: its job queue daemon passed
        // it on and keeps none of its own.
        EXPECT_TRUE(contains(set.run(cm, "kwq", Set::user()).out, step)) << set.run(cm, "kwq", Set::user()).out;
        EXPECT_FALSE(contains(set.run(cm, "kwq -h " + cm, Set::user()).out, job));
    }
    // m's query message: each local cluster's offer, too small together.
    std::string why;
    EXPECT_TRUE(wait_for([&] {
        why = set.run("m1", "kwq -s " + step, Set::user()).out;
        return contains(why, "Cluster a: can provide 2 nodes with 1 tasks per node") &&
               contains(why, "Cluster b: can provide 2 nodes with 1 tasks per node") &&
               contains(why, "Not enough resources to start now.");
    }, kExchangeMs, kStep))
        << why << set.tail("m1", "NegotiatorLog");
    EXPECT_FALSE(contains(why, "cluster is down")) << why;

    // ---- "any": every local cluster of the set, and only those ----
    r = set.submit("anywhere", spread("any", 5));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string any = Set::jobOf(r.out);
    EXPECT_TRUE(wait_for([&] { return contains(set.log("m1", "NegotiatorLog"), "SA: Distribute: job " + any + " to clusters a b "); },
                         kExchangeMs, kStep))
        << set.tails();

    // ---- the names passed over, and why ----
    r = set.submit("passed", spread("a m c zz", 5));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string passed = Set::jobOf(r.out);
    EXPECT_TRUE(wait_for([&] { return contains(set.log("m1", "NegotiatorLog"), "SA: Distribute: job " + passed + " to clusters a "); },
                         kExchangeMs, kStep))
        << set.tails();
    EXPECT_TRUE(wait_for([&] {
        why = set.run("m1", "kwq -s " + passed + ".0", Set::user()).out;
        return contains(why, "Cluster m: the main cluster") && contains(why, "Cluster c: does not allow scale-across jobs") &&
               contains(why, "Cluster zz: unknown cluster");
    }, kExchangeMs, kStep))
        << why << set.tail("m1", "NegotiatorLog");
    EXPECT_FALSE(contains(set.log("c1", "NegotiatorLog"), passed)) << set.tail("c1", "NegotiatorLog");
    for (const std::string& j : {job, any, passed}) set.run("m1", "kwcancel " + j, Set::user());

    // ---- a stopped: its notice marks it down on m, no poll waited for ----
    const char* adm = getenv("VCLUSTER_ADMIN");
    r = set.run("a1", "kwctl stop", adm && *adm ? adm : "voraxadm");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string down = "Cluster a is marked DOWN.";
    std::string main;
    EXPECT_TRUE(wait_for([&] { return contains(main = set.log("m1", "NegotiatorLog"), down); }, kExchangeMs, kStep))
        << set.tail("m1", "NegotiatorLog") << set.tail("a1", "NegotiatorLog");
    const std::string before = main.substr(0, main.find(down));
    EXPECT_FALSE(contains(before, "can't receive ack from cm of local cluster, a,")) << set.tail("m1", "NegotiatorLog");
    EXPECT_FALSE(contains(main, "Cluster b is marked DOWN.")) << set.tail("m1", "NegotiatorLog");
}

// An MPICH job of four one-task nodes on m for a and b, neither of which
// holds it alone: m splits it two and two, each local cluster sends its
// machines to m's job queue daemon, which then has all it waits for and
// sends one start order per cluster; the execution machines of a and b
// take their orders from m's job queue daemon and apply their cluster's
// maps. The step then runs to its end on the four machines: its program
// lists them all, m shows it running on "scale_across" and its job queue
// daemon lists each cluster's machines; it completes with one history
// record on m, and a's and b's negotiators hear it run and complete.
TEST(ScaleAcross, AStepTooLargeForEitherClusterIsSplitAndOrderedOnBoth)
{
    // m's job queue daemon logs the clusters its dispatch names.
    setenv("VCLUSTER_EXTRA_CONFIG_m", "SCHEDD_DEBUG = D_FULLDEBUG D_MUSTER D_SCHEDD", 1);
    Set set;
    SCALE_ACROSS_SET_UP(set);
    unsetenv("VCLUSTER_EXTRA_CONFIG_m");
    // The program writes its hosts and waits, a bounded while, for the
    // test to have looked at the running step.
    const std::string go = set.home() + "/wide.go";
    NamespaceCluster::Result r = set.submit("wide", spread("a b", 4),
                                            "sort $VORAX_HOSTFILE\nn=0\nwhile [ ! -e " + go +
                                                " ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string job = Set::jobOf(r.out), step = job + ".0";
    ASSERT_TRUE(wait_for([&] { return contains(set.log("m1", "ScheddLog"), "All clusters are ready to start step " + step); },
                         kExchangeMs, kStep))
        << set.tails(step);
    const std::string m = set.log("m1", "NegotiatorLog");
    EXPECT_TRUE(contains(m, "SA: Solution found for step " + step)) << set.tail("m1", "NegotiatorLog", step);
    for (const char* c : {"a", "b"})
        EXPECT_TRUE(contains(m, std::string("queue MetaOrderAssignResources to cluster ") + c +
                                    ", tasks/nodes [2/2], start_time_delta 0"))
            << set.tail("m1", "NegotiatorLog", step);
    // The dispatch (110) names both clusters and drops none; each sends
    // its machines (109).
    const std::string schedd = set.log("m1", "ScheddLog");
    EXPECT_TRUE(contains(schedd, "command ScaleAcrossDispatch (110) from m1")) << set.tail("m1", "ScheddLog", step);
    EXPECT_TRUE(lines_with(schedd, "Removing cluster ").empty()) << set.tail("m1", "ScheddLog", step);
    for (const char* c : {"a", "b"}) {
        EXPECT_TRUE(contains(schedd, "Dispatching step " + step + " on cluster " + c + ".")) << set.tail("m1", "ScheddLog", step);
        EXPECT_TRUE(contains(schedd, std::string("Received local resources from CM at ") + c + "1 on cluster " + c +
                                         " for step " + step))
            << set.tail("m1", "ScheddLog", step);
    }
    // Each cluster's order goes to the first of its machines, which hands
    // it down to the other.
    for (const char* c : {"a", "b"}) {
        const std::string first = std::string(c) + "2", second = std::string(c) + "3";
        auto applied = [&](const std::string& h) {
            return contains(set.log(h, "StartdLog"), "Applying JOBSTARTORDER_CREDENTIAL_MAP buffer to scale across job " + job);
        };
        EXPECT_TRUE(wait_for([&] { return applied(first) || applied(second); }, kExchangeMs, kStep))
            << set.tail(first, "StartdLog", step) << set.tail(second, "StartdLog", step);
        for (const std::string& h : {first, second})
            EXPECT_FALSE(contains(set.log(h, "StartdLog"), "HierarchicalMessageCmd (103) is sent only by"))
                << set.tail(h, "StartdLog", "refused");
    }
    // The step runs on the four machines: the program names them.
    const std::string out = set.home() + "/wide.out";
    std::string hosts;
    EXPECT_TRUE(wait_for([&] {
        hosts = read_file(out);
        return contains(hosts, "a2") && contains(hosts, "a3") && contains(hosts, "b2") && contains(hosts, "b3");
    }, kExchangeMs, kStep))
        << hosts << set.tail("m1", "ScheddLog", step) << set.tail("a2", "StartdLog", "JOB_START", 80) << set.tail("a2", "StarterLog", "", 60)
        << set.tail("b2", "StartdLog", step);
    // While it runs m lists it Running on "scale_across", and m's job
    // queue daemon with each cluster's machines.
    std::string listed;
    EXPECT_TRUE(wait_for([&] {
        for (const std::string& l : lines_with(listed = set.run("m1", "kwq", Set::user()).out, step))
            if (contains(l, "scale_across") && contains(l, " R ")) return true;
        return false;
    }, kExchangeMs, kStep))
        << listed;
    EXPECT_TRUE(wait_for([&] {
        listed = set.run("m1", "kwq -l -x " + step, Set::user()).out;
        if (!contains(listed, "Cluster List")) return false;
        for (const char* h : {"a2", "a3", "b2", "b3"})
            if (!contains(listed, h)) return false;
        return true;
    }, kExchangeMs, kStep))
        << listed;
    EXPECT_EQ(0, set.run("m1", "touch " + NamespaceCluster::quote(go), Set::user()).status);
    // Then it ends, Completed, with one history record on m.
    const std::string history = "kwhistdump -l -j " + job + " " + set.cluster->machineDir(set.k("m1")) + "/spool/history";
    std::vector<std::string> records;
    EXPECT_TRUE(wait_for([&] {
        records = lines_with(set.run("m1", history).out, "state=");
        return !records.empty();
    }, kExchangeMs, kStep))
        << set.tail("m1", "ScheddLog", step) << set.tail("a2", "StartdLog", step);
    ASSERT_EQ(records.size(), 1u) << set.run("m1", history).out;
    EXPECT_TRUE(contains(records[0], "Completed")) << records[0];
    EXPECT_TRUE(wait_for([&] { return !contains(set.run("m1", "kwq", Set::user()).out, step); }, kExchangeMs, kStep))
        << set.run("m1", "kwq", Set::user()).out;
    // Each local cluster's copy follows: its negotiator hears the step run
    // and complete, and lists it no more.
    for (const char* cm : {"a1", "b1"}) {
        EXPECT_TRUE(wait_for([&] {
            const std::string l = set.log(cm, "NegotiatorLog");
            return contains(l, "command RemoteJobStarted (175) from m1") &&
                   contains(l, "command RemoteJobCompleted (178) from m1");
        }, kExchangeMs, kStep))
            << set.tail(cm, "NegotiatorLog", "Remote");
        EXPECT_TRUE(wait_for([&] { return !contains(set.run(cm, "kwq", Set::user()).out, step); }, kExchangeMs, kStep))
            << set.run(cm, "kwq", Set::user()).out;
    }
}

}  // namespace
