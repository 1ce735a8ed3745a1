// How a scale-across job's arrival at the local clusters survives trouble
// (scale_across_case.h: m the main cluster, a and b its local clusters):
// the main cluster's job queue daemon restarted with the job queued, a
// local negotiator that stops answering and comes back late; and what the
// query message says of the steps the main cluster does not distribute.
// Each test makes one set and runs several checks on it; every wait is
// bounded, and a failed wait shows the tails of the daemons' logs.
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

// A job of five one-task nodes spread over the clusters listed: more than
// a and b have together, so it stays waiting with its copies out.
std::string spread(const std::string& clusters)
{
    return "# @ job_type = MPICH\n# @ node = 5\n# @ tasks_per_node = 1\n# @ cluster_option = scale_across\n"
           "# @ cluster_list = " + clusters + "\n";
}

// What a daemon's log gained after the offset given.
std::string since(const std::string& text, size_t from) { return from < text.size() ? text.substr(from) : ""; }

// The query message texts of the steps the main cluster does not
// distribute: an ordinary job on m, a scale-across job submitted on a.
// Then a scale-across job on m that has reached a and b, whose maps m's
// job queue daemon keeps in its job queue file: that daemon killed and
// restarted by its master gives the job again to each local cluster with
// that cluster's maps, and each holds it once.
TEST(ScaleAcrossArrival, TheMainClustersJobQueueDaemonRestartedGivesEachLocalClusterItsJobAgain)
{
    Set set;
    SCALE_ACROSS_SET_UP(set);
    NamespaceCluster::Result r = set.submit("plain", "");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string plain = Set::jobOf(r.out) + ".0";
    // On a, with no cluster list: the job stays where it was submitted.
    r = scale_across_case::submit_on(set, "a1", "ona",
                                     "# @ job_type = MPICH\n# @ node = 1\n# @ cluster_option = scale_across\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string ona = Set::jobOf(r.out) + ".0";
    ASSERT_EQ(ona.compare(0, 3, "a1."), 0) << r.out;
    r = set.submit("kept", spread("a b"));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string job = Set::jobOf(r.out), step = job + ".0";

    std::string why;
    EXPECT_TRUE(wait_for([&] {
        why = set.run("m1", "kwq -s " + plain, Set::user()).out;
        return contains(why, "This is not a scale-across step. The main cluster does not schedule non scale-across steps.");
    }, kExchangeMs, kStep))
        << why << set.tail("m1", "NegotiatorLog", plain);
    EXPECT_TRUE(contains(set.run("m1", "kwq " + plain, Set::user()).out, " I ")) << set.run("m1", "kwq", Set::user()).out;
    EXPECT_FALSE(contains(set.log("m1", "NegotiatorLog"), "SA: Distribute: job " + plain.substr(0, plain.size() - 2) + " "));
    // a's negotiator does not schedule it; its query points to m.
    EXPECT_TRUE(wait_for([&] {
        return contains(set.log("a1", "NegotiatorLog"), "SA: Skipping step " + ona +
                        ". This is a scale-across step but the scheduling cluster is not the main cluster.");
    }, kExchangeMs, kStep))
        << set.tail("a1", "NegotiatorLog", ona);
    why = set.run("a1", "kwq -s " + ona, Set::user()).out;
    EXPECT_TRUE(contains(why, "This is a scale-across step: look on the main cluster m for more information.")) << why;
    EXPECT_FALSE(contains(why, "scheduling cluster")) << why;

    // Both copies arrived and their maps are back with m's job queue
    // daemon before it goes.
    for (const char* c : {"a", "b"})
        ASSERT_TRUE(scale_across_case::arrived_at(set, step, c, kExchangeMs)) << set.tails(step);
    for (const char* c : {"a", "b"})
        ASSERT_TRUE(wait_for([&] {
            return contains(set.log("m1", "ScheddLog"),
                            std::string("SA: The maps of cluster ") + c + " are stored with step " + step + ".");
        }, kExchangeMs, kStep))
            << set.tail("m1", "ScheddLog", "SendJobMap");

    const size_t mark = set.log("m1", "ScheddLog").size();
    const size_t marks[] = {set.log("a1", "NegotiatorLog").size(), set.log("b1", "NegotiatorLog").size()};
    const std::vector<pid_t> old = scale_across_case::pids_of(set, "m1", "Vorax_schedd");
    ASSERT_FALSE(old.empty());
    for (pid_t pid : old) kill(pid, SIGKILL);
    ASSERT_TRUE(wait_for([&] {
        const std::vector<pid_t> now = scale_across_case::pids_of(set, "m1", "Vorax_schedd");
        return !now.empty() && now != old;
    }, 30000, kStep))
        << set.log("m1", "MasterLog");
    ASSERT_TRUE(set.cluster->listens(set.k("m1"), 9605, 30000));

    // The job queue file gave back both clusters of the step, each with
    // its maps (a cluster without a map is not read back): each is sent
    // its job again and takes the maps.
    const char* clusters[] = {"a", "b"};
    for (int i = 0; i < 2; i++) {
        const std::string c = clusters[i], cm = c + "1";
        EXPECT_TRUE(wait_for([&] {
            return contains(since(set.log("m1", "ScheddLog"), mark), "Routing job " + job + " to cluster " + c + ".");
        }, kExchangeMs, kStep))
            << set.tail("m1", "ScheddLog", "cluster");
        EXPECT_TRUE(wait_for([&] {
            return contains(since(set.log(cm, "NegotiatorLog"), marks[i]), "buffer to scale across job " + job + ".");
        }, kExchangeMs, kStep))
            << set.tail(cm, "NegotiatorLog", job);
        EXPECT_FALSE(contains(since(set.log(cm, "NegotiatorLog"), marks[i]), "Cannot apply"))
            << set.tail(cm, "NegotiatorLog", job);
        EXPECT_EQ(occurrences(set.run(cm, "kwq", Set::user()).out, step), 1) << set.run(cm, "kwq", Set::user()).out;
    }
    EXPECT_EQ(occurrences(set.run("m1", "kwq", Set::user()).out, step), 1) << set.run("m1", "kwq", Set::user()).out;
    for (const std::string& s : {plain, ona, step})
        set.run(s.compare(0, 2, "a1") == 0 ? "a1" : "m1", "kwcancel " + s.substr(0, s.size() - 2), Set::user());
}

// a's negotiator stopped (SIGSTOP) while m distributes a job to a and b:
// m's wait ends with the time-out, a times out and is marked down, and the
// query message says a is down. Continued, a is marked up again, takes the
// copy and reports late; m takes the report (a RECEIVED). Neither
// negotiator dies and a holds one copy.
TEST(ScaleAcrossArrival, ALocalNegotiatorThatStopsIsTimedOutAndItsLateReportIsTaken)
{
    Set set;
    SCALE_ACROSS_SET_UP(set);
    const std::vector<pid_t> negotiators = scale_across_case::pids_of(set, "a1", "Vorax_negotiator");
    const std::vector<pid_t> main = scale_across_case::pids_of(set, "m1", "Vorax_negotiator");
    ASSERT_EQ(negotiators.size(), 1u);
    ASSERT_EQ(kill(negotiators[0], SIGSTOP), 0);
    NamespaceCluster::Result r = set.submit("late", spread("a b"));
    if (r.status != 0) kill(negotiators[0], SIGCONT);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string job = Set::jobOf(r.out), step = job + ".0";
    const std::string state = "SA: ScaleAcrossStepCluster::state(" + step + ", a) ";
    bool timedOut = wait_for([&] {
        const std::string m = set.log("m1", "NegotiatorLog");
        return contains(m, state + "SENT->TIMEOUT") && contains(m, "Cluster a is marked DOWN.");
    }, kExchangeMs, kStep);
    std::string why;
    bool reported = timedOut && wait_for([&] {
        why = set.run("m1", "kwq -s " + step, Set::user()).out;
        return contains(why, "Cluster a: cluster is down");
    }, kExchangeMs, kStep);
    const std::string before = set.log("m1", "NegotiatorLog");
    ASSERT_EQ(kill(negotiators[0], SIGCONT), 0);
    ASSERT_TRUE(timedOut) << set.tails(step);
    EXPECT_TRUE(reported) << why << set.tail("m1", "NegotiatorLog", step);
    // b answered in time.
    EXPECT_TRUE(contains(before, "receive MetaResponseStepArrived for step " + step + " from cluster b"))
        << set.tail("m1", "NegotiatorLog", step);
    EXPECT_FALSE(contains(before, state + "TIMEOUT->RECEIVED")) << set.tail("m1", "NegotiatorLog", step);

    // Whichever comes first, a's answer to m's poll (which marks a up and
    // awaits the step there again) or its late report, a ends up and
    // RECEIVED.
    EXPECT_TRUE(wait_for([&] {
        const std::string m = since(set.log("m1", "NegotiatorLog"), before.size());
        return contains(m, "Cluster a is marked UP.") &&
               (contains(m, state + "TIMEOUT->RECEIVED") || contains(m, state + "SENT->RECEIVED"));
    }, kExchangeMs, kStep))
        << set.tails(step);
    EXPECT_TRUE(wait_for([&] { return contains(set.log("a1", "NegotiatorLog"), "SA: Step " + step + " arrived"); },
                         kExchangeMs, kStep))
        << set.tail("a1", "NegotiatorLog", step);
    EXPECT_EQ(occurrences(set.run("a1", "kwq", Set::user()).out, step), 1) << set.run("a1", "kwq", Set::user()).out;
    EXPECT_TRUE(wait_for([&] {
        why = set.run("m1", "kwq -s " + step, Set::user()).out;
        return contains(why, "Cluster a: can provide") && !contains(why, "Cluster a: cluster is down");
    }, kExchangeMs, kStep))
        << why << set.tail("m1", "NegotiatorLog", step);
    EXPECT_EQ(scale_across_case::pids_of(set, "a1", "Vorax_negotiator"), negotiators);
    EXPECT_EQ(scale_across_case::pids_of(set, "m1", "Vorax_negotiator"), main);
    set.run("m1", "kwcancel " + job, Set::user());
}

}  // namespace
