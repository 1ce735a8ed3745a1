// A local cluster's central manager lost while a scale-across step waits
// (scale_across_case.h: m the main cluster, a and b its local clusters):
// m marks the cluster down and says so, and takes it back when its
// negotiator returns. Every wait is bounded, and a failed wait shows the
// tails of the daemons' logs.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "cluster_run.h"
#include "scale_across_case.h"

namespace {

using scale_across_case::Set;
using scale_across_case::kStep;
// The longest one exchange between the clusters may take here.
const int kExchangeMs = 60000;

// What a daemon's log gained after the offset given.
std::string since(const std::string& text, size_t from) { return from < text.size() ? text.substr(from) : ""; }

// A long local job holds a's two machines, so a job of four one-task
// nodes over a and b waits with its copies out. a1's negotiator is killed
// while its master is stopped, so that nothing brings it back: m's next
// exchange with a fails, a is marked down, its entry times out and the
// query message says a is down. The master continued restarts the
// negotiator; a is marked up again, takes the step back and reports it;
// m's query no longer says a is down (a, busy, has nothing to say; the
// step is a top dog again). When the local job goes, the step runs across
// a and b.
TEST(ScaleAcrossFailure, ALocalCentralManagerKilledWhileAStepWaitsIsMarkedDownThenUpAgain)
{
    Set set;
    SCALE_ACROSS_SET_UP(set);
    NamespaceCluster::Result r = scale_across_case::submit_on(
        set, "a1", "busy", "# @ job_type = MPICH\n# @ node = 2\n# @ tasks_per_node = 1\n", "sleep 600");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string busy = Set::jobOf(r.out);
    ASSERT_TRUE(wait_for([&] {
        for (const std::string& line : lines_with(set.run("a1", "kwq", Set::user()).out, busy + ".0"))
            if (contains(line, " R ")) return true;
        return false;
    }, kExchangeMs, kStep))
        << set.run("a1", "kwq", Set::user()).out << set.tail("a1", "NegotiatorLog", busy);
    const std::string go = set.home() + "/waits.go";
    r = set.submit("waits", scale_across_case::spread("a b", 4),
                   "sort $VORAX_HOSTFILE\nn=0\nwhile [ ! -e " + go +
                       " ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string job = Set::jobOf(r.out), step = job + ".0";
    const std::string state = "SA: ScaleAcrossStepCluster::state(" + step + ", a) ";
    for (const char* c : {"a", "b"})
        ASSERT_TRUE(scale_across_case::arrived_at(set, step, c, kExchangeMs)) << set.tails(step);

    const std::vector<pid_t> masters = scale_across_case::pids_of(set, "a1", "Vorax_master");
    const std::vector<pid_t> negotiators = scale_across_case::pids_of(set, "a1", "Vorax_negotiator");
    ASSERT_EQ(masters.size(), 1u);
    ASSERT_EQ(negotiators.size(), 1u);
    const size_t mark = set.log("m1", "NegotiatorLog").size();
    ASSERT_EQ(kill(masters[0], SIGSTOP), 0);
    if (kill(negotiators[0], SIGKILL) != 0) kill(masters[0], SIGCONT);
    bool down = wait_for([&] {
        const std::string m = since(set.log("m1", "NegotiatorLog"), mark);
        return contains(m, "Cluster a is marked DOWN.");
    }, kExchangeMs, kStep);
    std::string why;
    bool timedOut = down && wait_for([&] {
        for (const std::string& line : lines_with(since(set.log("m1", "NegotiatorLog"), mark), state))
            if (contains(line, "->TIMEOUT")) return true;
        return false;
    }, kExchangeMs, kStep);
    bool reported = down && wait_for([&] {
        why = set.run("m1", "kwq -s " + step, Set::user()).out;
        return contains(why, "Cluster a: cluster is down");
    }, kExchangeMs, kStep);
    const size_t back = set.log("m1", "NegotiatorLog").size();
    const size_t localBack = set.log("a1", "NegotiatorLog").size();
    const size_t scheddBack = set.log("m1", "ScheddLog").size();
    ASSERT_EQ(kill(masters[0], SIGCONT), 0);
    ASSERT_TRUE(down) << set.tails(step);
    EXPECT_TRUE(timedOut) << set.tail("m1", "NegotiatorLog", step);
    EXPECT_TRUE(reported) << why << set.tail("m1", "NegotiatorLog", step);
    // b was never touched.
    EXPECT_FALSE(contains(since(set.log("m1", "NegotiatorLog"), mark), "Cluster b is marked DOWN."))
        << set.tail("m1", "NegotiatorLog", step);

    // The master gives a1 a new negotiator; a is marked up and holds the
    // step again.
    ASSERT_TRUE(wait_for([&] {
        const std::vector<pid_t> now = scale_across_case::pids_of(set, "a1", "Vorax_negotiator");
        return !now.empty() && now != negotiators;
    }, 30000, kStep))
        << set.log("a1", "MasterLog");
    EXPECT_TRUE(wait_for([&] {
        return contains(since(set.log("m1", "NegotiatorLog"), back), "Cluster a is marked UP.");
    }, kExchangeMs, kStep))
        << set.tails(step);
    // m's job queue daemon is asked to refetch a and gives it the job
    // again with a's maps; a's new negotiator applies them, holds the
    // step and reports it.
    EXPECT_TRUE(wait_for([&] {
        return contains(since(set.log("m1", "ScheddLog"), scheddBack), "Routing job " + job + " to cluster a.");
    }, kExchangeMs, kStep))
        << set.tail("m1", "ScheddLog", "cluster");
    EXPECT_TRUE(wait_for([&] {
        const std::string a = since(set.log("a1", "NegotiatorLog"), localBack);
        return contains(a, "Applying CLUSTER_ATTRIBUTE_JOB_MAP buffer to scale across job " + job + ".") &&
               contains(a, "SA: Step " + step + " arrived");
    }, kExchangeMs, kStep))
        << set.tail("a1", "NegotiatorLog", job);
    EXPECT_FALSE(contains(since(set.log("a1", "NegotiatorLog"), localBack), "Cannot apply"))
        << set.tail("a1", "NegotiatorLog", job);
    EXPECT_TRUE(wait_for([&] {
        return contains(since(set.log("m1", "NegotiatorLog"), back), state + "SENT->RECEIVED");
    }, kExchangeMs, kStep))
        << set.tail("m1", "NegotiatorLog", step);
    EXPECT_TRUE(wait_for([&] {
        why = set.run("m1", "kwq -s " + step, Set::user()).out;
        return contains(why, "This step is top-dog.") && !contains(why, "Cluster a: cluster is down");
    }, kExchangeMs, kStep))
        << why << set.tails(step);
    EXPECT_EQ(occurrences(set.run("a1", "kwq", Set::user()).out, step), 1) << set.run("a1", "kwq", Set::user()).out;

    // a's machines freed, the step starts on a's and b's: the program
    // names all four.
    EXPECT_EQ(set.run("a1", "kwcancel " + busy, Set::user()).status, 0);
    std::string hosts;
    EXPECT_TRUE(wait_for([&] {
        hosts = read_file(set.home() + "/waits.out");
        return contains(hosts, "a2") && contains(hosts, "a3") && contains(hosts, "b2") && contains(hosts, "b3");
    }, kExchangeMs, kStep))
        << hosts << set.tails(step);
    set.run("m1", "touch " + NamespaceCluster::quote(go), Set::user());
    set.run("m1", "kwcancel " + job, Set::user());
}

}  // namespace
