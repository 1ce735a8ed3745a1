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
    // The new negotiator's first contact (104) reached m's job queue
    // daemon and its reset notice (185) m's negotiator, which asks m's job
    // queue daemon to refetch a (116); that resets a (180).
    // (A poll answered 1 may mark a up first; the two still come.)
    EXPECT_TRUE(wait_for([&] {
        return contains(since(set.log("m1", "ScheddLog"), scheddBack), "command RemoteCMContact (104) from a1") &&
               contains(since(set.log("m1", "NegotiatorLog"), back), "command LocalCMResetCmd (185) from a1");
    }, kExchangeMs, kStep))
        << set.tail("m1", "ScheddLog", "RemoteCMContact") << set.tail("m1", "NegotiatorLog", "LocalCMResetCmd");
    EXPECT_TRUE(wait_for([&] {
        return contains(since(set.log("m1", "NegotiatorLog"), back), "queued RefetchJobsTx (116) for m1") &&
               contains(since(set.log("m1", "ScheddLog"), scheddBack), "Queuing reset to cluster a.");
    }, kExchangeMs, kStep))
        << set.tail("m1", "NegotiatorLog", "RefetchJobsTx") << set.tail("m1", "ScheddLog", "reset");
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

// Submits a job of five one-task nodes over a and b, more than the two
// have together, so that it waits with its copies out; its step, or empty
// (the failure given) when a copy did not arrive.
std::string waiting_step(const Set& set)
{
    NamespaceCluster::Result r = set.submit("waits", scale_across_case::spread("a b", 5));
    if (r.status != 0) {
        ADD_FAILURE() << r.out;
        return "";
    }
    const std::string step = Set::jobOf(r.out) + ".0";
    for (const char* c : {"a", "b"})
        if (!scale_across_case::arrived_at(set, step, c, kExchangeMs)) {
            ADD_FAILURE() << c << set.tails(step);
            return "";
        }
    return step;
}

// Waits until m's query message of the step has the offer of each cluster
// named, and none of them is said to be down; whether it came.
bool offers_again(const Set& set, const std::string& step, const std::vector<std::string>& clusters)
{
    std::string why;
    bool all = wait_for([&] {
        why = set.run("m1", "kwq -s " + step, Set::user()).out;
        bool each = contains(why, "Not enough resources to start now.");
        for (const std::string& c : clusters)
            each = each && contains(why, "Cluster " + c + ": can provide 2 nodes with 1 tasks per node") &&
                   !contains(why, "Cluster " + c + ": cluster is down");
        return each;
    }, kExchangeMs, kStep);
    EXPECT_TRUE(all) << why << set.tails(step);
    return all;
}

// On a running set m polls, every CENTRAL_MANAGER_HEARTBEAT_INTERVAL, the
// member clusters it does not hold up: c, which takes no scale-across
// jobs, answers each time that it does not and stays so; a and b, up, are
// not polled. Then m's negotiator is killed (by pid, its master stopped
// meanwhile) while a job too large for a and b together waits with its
// copies out; the master starts a new one. It makes contact with a and b
// again and marks them up, has m's job queue daemon's jobs sent again
// (the job comes back with its clusters), asks that daemon to refetch the
// local clusters' jobs, and a and b report the step again: m's query
// message has both offers once more, and each holds one copy.
TEST(ScaleAcrossFailure, TheMainClustersNegotiatorRestartedKnowsTheLocalClustersStepsAgain)
{
    Set set;
    SCALE_ACROSS_SET_UP(set);
    const std::string step = waiting_step(set);
    ASSERT_FALSE(step.empty());
    const std::string job = step.substr(0, step.rfind('.'));

    // Polling rounds from here: c is polled and answers each time that it
    // takes no scale-across jobs; a and b are not polled.
    const size_t polls = set.log("m1", "NegotiatorLog").size();
    const std::string answered =
        "SA: Received polling response from cm of local cluster, c. Cluster does not allow scale across jobs.";
    ASSERT_TRUE(wait_for([&] {
        const std::string m = since(set.log("m1", "NegotiatorLog"), polls);
        return occurrences(m, "SA: queue polling request for local CM, c.") >= 2 && occurrences(m, answered) >= 2;
    }, 60000, kStep))
        << set.tail("m1", "NegotiatorLog", "poll");
    {
        const std::string m = since(set.log("m1", "NegotiatorLog"), polls);
        EXPECT_GE(occurrences(m, "SA: polling local CMs."), 2) << set.tail("m1", "NegotiatorLog", "poll");
        EXPECT_FALSE(contains(m, "Cluster c is marked UP.")) << set.tail("m1", "NegotiatorLog", "poll");
        for (const char* c : {"a", "b"})
            EXPECT_FALSE(contains(m, std::string("SA: queue polling request for local CM, ") + c + "."))
                << set.tail("m1", "NegotiatorLog", "poll");
    }
    // c's negotiator heard the polls from m's central manager.
    EXPECT_GE(occurrences(set.log("c1", "NegotiatorLog"), "SA: get polling request from main CM."), 2)
        << set.tail("c1", "NegotiatorLog", "poll");

    const std::vector<pid_t> masters = scale_across_case::pids_of(set, "m1", "Vorax_master");
    const std::vector<pid_t> negotiators = scale_across_case::pids_of(set, "m1", "Vorax_negotiator");
    ASSERT_EQ(masters.size(), 1u);
    ASSERT_EQ(negotiators.size(), 1u);
    const size_t back = set.log("m1", "NegotiatorLog").size();
    const size_t scheddBack = set.log("m1", "ScheddLog").size();
    const size_t aBack = set.log("a1", "NegotiatorLog").size();
    ASSERT_EQ(kill(masters[0], SIGSTOP), 0);
    const int killed = kill(negotiators[0], SIGKILL);
    ASSERT_TRUE(wait_for([&] { return scale_across_case::pids_of(set, "m1", "Vorax_negotiator").empty(); }, 30000,
                         kStep) ||
                killed != 0);
    ASSERT_EQ(kill(masters[0], SIGCONT), 0);
    ASSERT_EQ(killed, 0);
    ASSERT_TRUE(wait_for([&] {
        const std::vector<pid_t> now = scale_across_case::pids_of(set, "m1", "Vorax_negotiator");
        return !now.empty() && now != negotiators;
    }, 30000, kStep))
        << set.log("m1", "MasterLog");

    // Contact again: both local clusters are marked up.
    for (const char* c : {"a", "b"})
        EXPECT_TRUE(wait_for([&] {
            return contains(since(set.log("m1", "NegotiatorLog"), back), std::string("Cluster ") + c + " is marked UP.");
        }, kExchangeMs, kStep))
            << c << set.tail("m1", "NegotiatorLog", "luster");
    // The job queue daemon's jobs, this one among them, are the new
    // negotiator's again, and each local cluster's copy is routed to it
    // again and reported.
    for (const char* c : {"a", "b"}) {
        EXPECT_TRUE(wait_for([&] {
            const std::string m = since(set.log("m1", "ScheddLog"), scheddBack);
            return contains(m, std::string("Queuing reset to cluster ") + c + ".") &&
                   contains(m, "Routing job " + job + " to cluster " + c + ".");
        }, kExchangeMs, kStep))
            << c << set.tail("m1", "ScheddLog", "cluster");
        EXPECT_TRUE(wait_for([&] {
            return contains(since(set.log("m1", "NegotiatorLog"), back),
                            "receive MetaResponseStepArrived for step " + step + " from cluster " + c);
        }, kExchangeMs, kStep))
            << c << set.tails(step);
    }
    offers_again(set, step, {"a", "b"});
    for (const char* cm : {"a1", "b1"})
        EXPECT_EQ(occurrences(set.run(cm, "kwq", Set::user()).out, step), 1) << cm << set.run(cm, "kwq", Set::user()).out;
    EXPECT_FALSE(contains(since(set.log("a1", "NegotiatorLog"), aBack), "Cannot apply"))
        << set.tail("a1", "NegotiatorLog", job);
    set.run("m1", "kwcancel " + job, Set::user());
}

// a1 cut off from the set while a job too large for a and b together
// waits with its copies out: m's next synchronisation gets no answer from
// a within half the time-out, so a is marked down, its entry times out and
// the query message says so. From then on every polling round asks a
// again (one poll at a time), and nothing reaches it. With the link back, a is marked up, m's
// job queue daemon sends it the job again and a reports it: the query
// message has a's offer once more.
TEST(ScaleAcrossFailure, ALocalClusterCutOffIsPolledEachRoundUntilItIsBack)
{
    Set set;
    SCALE_ACROSS_SET_UP(set);
    const std::string step = waiting_step(set);
    ASSERT_FALSE(step.empty());
    const std::string job = step.substr(0, step.rfind('.'));
    const std::string state = "SA: ScaleAcrossStepCluster::state(" + step + ", a) ";

    const size_t mark = set.log("m1", "NegotiatorLog").size();
    ASSERT_TRUE(set.cluster->setLink(set.k("a1"), false)) << set.cluster->error();
    bool down = wait_for([&] {
        return contains(since(set.log("m1", "NegotiatorLog"), mark), "Cluster a is marked DOWN.");
    }, kExchangeMs, kStep);
    // Three polling rounds begun after the marking, each polling a.
    size_t rounds = 0;
    bool polled = down && wait_for([&] {
        const std::string m = since(set.log("m1", "NegotiatorLog"), mark);
        rounds = m.find("Cluster a is marked DOWN.");
        return occurrences(m.substr(rounds), "SA: polling local CMs.") >= 3;
    }, kExchangeMs, kStep);
    const std::string cut = since(set.log("m1", "NegotiatorLog"), mark);
    // The reason is asked while a is still cut off: once the link is back,
    // a may be up again before the listing is read.
    std::string why;
    const bool shownDown = down && wait_for([&] {
        why = set.run("m1", "kwq -s " + step, Set::user()).out;
        return contains(why, "Cluster a: cluster is down");
    }, kExchangeMs, kStep);
    const size_t back = set.log("m1", "NegotiatorLog").size();
    const size_t scheddBack = set.log("m1", "ScheddLog").size();
    ASSERT_TRUE(set.cluster->setLink(set.k("a1"), true)) << set.cluster->error();
    ASSERT_TRUE(down) << set.tails(step);
    EXPECT_TRUE(contains(cut, "SA: Synchronize: timeout waiting for synchronize responses")) << set.tail("m1", "NegotiatorLog", step);
    EXPECT_FALSE(contains(cut, "Cluster b is marked DOWN.")) << set.tail("m1", "NegotiatorLog", step);
    bool timedOut = false;
    for (const std::string& line : lines_with(cut, state)) timedOut = timedOut || contains(line, "->TIMEOUT");
    EXPECT_TRUE(timedOut) << set.tail("m1", "NegotiatorLog", step);
    EXPECT_TRUE(polled) << set.tail("m1", "NegotiatorLog", "poll");
    if (polled) {
        const std::string after = cut.substr(rounds);
        // Each round asks a again, or finds its poll still under way: the
        // connection to a cut-off machine is tried for longer than the
        // interval, and polls are not stacked up.
        const int polls = occurrences(after, "SA: queue polling request for local CM, a.");
        EXPECT_GE(polls, 1) << after;
        EXPECT_GE(polls + occurrences(after, "SA: a polling request for local CM, a, is still under way."), 2) << after;
        EXPECT_FALSE(contains(after, "SA: queue polling request for local CM, b.")) << after;
        EXPECT_FALSE(contains(after, "SA: Received polling response from cm of local cluster, a.")) << after;
    }
    EXPECT_TRUE(shownDown) << why;

    // The link back: a is marked up, gets the job again and reports it.
    EXPECT_TRUE(wait_for([&] {
        return contains(since(set.log("m1", "NegotiatorLog"), back), "Cluster a is marked UP.");
    }, kExchangeMs, kStep))
        << set.tail("m1", "NegotiatorLog", "luster a");
    EXPECT_TRUE(wait_for([&] {
        const std::string m = since(set.log("m1", "ScheddLog"), scheddBack);
        return contains(m, "Queuing reset to cluster a.") && contains(m, "Routing job " + job + " to cluster a.");
    }, kExchangeMs, kStep))
        << set.tail("m1", "ScheddLog", "cluster");
    EXPECT_TRUE(wait_for([&] {
        return contains(since(set.log("m1", "NegotiatorLog"), back), state + "SENT->RECEIVED");
    }, kExchangeMs, kStep))
        << set.tail("m1", "NegotiatorLog", step);
    offers_again(set, step, {"a", "b"});
    EXPECT_EQ(occurrences(set.run("a1", "kwq", Set::user()).out, step), 1) << set.run("a1", "kwq", Set::user()).out;
    set.run("m1", "kwcancel " + job, Set::user());
}

}  // namespace
