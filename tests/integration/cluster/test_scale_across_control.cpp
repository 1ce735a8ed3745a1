// Control of waiting scale-across jobs across three namespaced clusters on
// one host (scale_across_case.h): m the main cluster, a and b its local
// clusters. A hold or a drain on m takes the waiting steps off the local
// clusters; a cancel or a hold of a local copy is carried to m. Each test
// makes one set and runs several checks on it; every wait is bounded, and
// a failed wait shows the tails of the daemons' logs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cluster_run.h"
#include "scale_across_case.h"

namespace {

using scale_across_case::Set;
using scale_across_case::spread;
const int kStep = scale_across_case::kStep;
const int kExchangeMs = 60000;

std::string admin()
{
    const char* a = getenv("VCLUSTER_ADMIN");
    return a && *a ? a : "voraxadm";
}

// Whether cluster c's central manager lists the step (its copy).
bool holds(const Set& set, const std::string& c, const std::string& step)
{
    return contains(set.run(c + "1", "kwq", Set::user()).out, step);
}

// Waits until both a and b hold the step's copy (wanted) or neither does.
void onLocals(const Set& set, const std::string& step, bool wanted)
{
    for (const char* c : {"a", "b"})
        EXPECT_TRUE(wait_for([&] { return holds(set, c, step) == wanted; }, kExchangeMs, kStep))
            << c << (wanted ? " does not hold " : " still holds ") << step << "\n"
            << set.run(std::string(c) + "1", "kwq", Set::user()).out << set.tails(step);
}

// Submits a job on m that waits (more nodes than a and b have together)
// and waits until a and b hold its copy; the step's id, or empty.
std::string waiting(const Set& set, const std::string& name)
{
    NamespaceCluster::Result r = set.submit(name, spread("a b", 5));
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string job = Set::jobOf(r.out);
    if (job.empty()) return "";
    const std::string step = job + ".0";
    for (const char* c : {"a", "b"})
        if (!wait_for([&] { return holds(set, c, step); }, kExchangeMs, kStep)) {
            ADD_FAILURE() << c << " never holds " << step << "\n" << set.tails(step);
            return "";
        }
    return step;
}

std::string jobOfStep(const std::string& step) { return step.substr(0, step.rfind('.')); }

// A waiting scale-across job held on m leaves a and b (each is told it is
// removed, and m's job queue daemon keeps no cluster for it); released, m
// sends it to both again. A drain of m's job queue daemon does the same
// for every waiting scale-across step, and after the resume they come back.
TEST(ScaleAcrossControl, AHoldOrADrainOnTheMainClusterTakesTheWaitingStepsOffTheLocalClusters)
{
    // m's job queue daemon logs what a drain withdraws.
    setenv("VCLUSTER_EXTRA_CONFIG_m", "SCHEDD_DEBUG = D_FULLDEBUG D_MUSTER D_SCHEDD", 1);
    Set set;
    std::string why = set.up();
    unsetenv("VCLUSTER_EXTRA_CONFIG_m");
    if (why.rfind("no namespaced cluster", 0) == 0 || why.find("is not built") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    const std::string step = waiting(set, "held");
    ASSERT_FALSE(step.empty());
    const std::string job = jobOfStep(step);

    // The clusters the step reached, as m lists them.
    auto clusterList = [&] {
        std::vector<std::string> lines = lines_with(set.run("m1", "kwq -l " + step, Set::user()).out, "Cluster List:");
        return lines.empty() ? std::string("(none)") : lines[0];
    };
    std::string listed;
    EXPECT_TRUE(wait_for([&] { return contains(listed = clusterList(), "Cluster List: a b"); }, kExchangeMs, kStep))
        << listed;

    // ---- held on m: a and b drop their copies, the step keeps no cluster ----
    NamespaceCluster::Result r = set.run("m1", "kwhold " + job, Set::user());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(wait_for([&] {
        return contains(set.log("m1", "ScheddLog"), "SA: Idle step " + step + " is going to hold, remove it from all local clusters");
    }, kExchangeMs, kStep))
        << set.tail("m1", "ScheddLog", step);
    onLocals(set, step, false);
    // Each copy goes as removed (state 10, RemoteJobRemoved).
    for (const char* cm : {"a1", "b1"})
        EXPECT_TRUE(wait_for([&] { return contains(set.log(cm, "NegotiatorLog"), "command RemoteJobRemoved (176) from m1"); },
                             kExchangeMs, kStep))
            << set.tail(cm, "NegotiatorLog", "Remote");
    std::string listing = set.run("m1", "kwq -l " + step, Set::user()).out;
    EXPECT_TRUE(contains(listing, "Status: User Hold")) << listing;
    EXPECT_TRUE(wait_for([&] {
        listed = clusterList();
        return contains(listed, "Cluster List:") && !contains(listed, " a") && !contains(listed, " b");
    }, kExchangeMs, kStep))
        << listed;

    // ---- released: m sends it to a and b again ----
    r = set.run("m1", "kwhold -r " + job, Set::user());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(wait_for([&] {
        return occurrences(set.log("m1", "NegotiatorLog"), "SA: Distribute: job " + job + " to clusters a b \n") >= 2;
    }, kExchangeMs, kStep))
        << set.tail("m1", "NegotiatorLog", step);
    onLocals(set, step, true);

    // ---- a drain of m's job queue daemon: every waiting step leaves ----
    const std::string other = waiting(set, "other");
    ASSERT_FALSE(other.empty());
    r = set.run("m1", "kwctl drain schedd", admin());
    ASSERT_EQ(r.status, 0) << r.out;
    for (const std::string& s : {step, other}) {
        EXPECT_TRUE(wait_for([&] {
            return contains(set.log("m1", "ScheddLog"), "Remove scale-across step " + s + " from all local clusters.");
        }, kExchangeMs, kStep))
            << set.tail("m1", "ScheddLog", s);
        onLocals(set, s, false);
    }
    set.run("m1", "kwctl resume schedd", admin());
    for (const std::string& s : {step, other}) onLocals(set, s, true);
    for (const std::string& s : {step, other}) set.run("m1", "kwcancel " + jobOfStep(s), Set::user());
}

// A cancel or a hold of a's copy by its owner is carried to m by a's
// negotiator (kwcancel -X m <step>, kwhold -X m <step>): a cancelled step
// goes at m, and so do all its copies; a held one is held at m, which gives
// back what it set aside for the step and takes the copies off a and b.
TEST(ScaleAcrossControl, ACancelOrAHoldOfALocalCopyIsCarriedToTheMainCluster)
{
    Set set;
    SCALE_ACROSS_SET_UP(set);
    // a's negotiator runs the programs of its release folder.
    const std::string config = read_file(set.cluster->configFile("a"));
    const size_t at = config.find("\nRELEASEDIR = ");
    ASSERT_NE(at, std::string::npos) << config;
    const size_t from = at + 14;
    const std::string release = config.substr(from, config.find('\n', from) - from);
    ASSERT_EQ(set.run("a1", "ln -sfn " + NamespaceCluster::quote(VORAX_BIN_DIR) + " " + NamespaceCluster::quote(release + "/bin")).status, 0);
    const std::string step = waiting(set, "cancelled");
    ASSERT_FALSE(step.empty());

    // ---- cancelled on a: gone at m, then everywhere ----
    NamespaceCluster::Result r = set.run("a1", "kwcancel " + step, Set::user());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(wait_for([&] { return contains(set.log("a1", "NegotiatorLog"), "SA: Generated cmd is "); }, kExchangeMs, kStep))
        << set.tail("a1", "NegotiatorLog", step);
    EXPECT_TRUE(contains(set.log("a1", "NegotiatorLog"), "/bin/kwcancel -X m " + step + "\n"))
        << set.tail("a1", "NegotiatorLog", step);
    EXPECT_TRUE(wait_for([&] { return !holds(set, "m", step); }, kExchangeMs, kStep))
        << set.run("m1", "kwq", Set::user()).out << set.tails(step);
    onLocals(set, step, false);
    EXPECT_FALSE(contains(set.log("a1", "NegotiatorLog"), "has not been sent to the main central manager"))
        << set.tail("a1", "NegotiatorLog", step);

    // ---- held on a: held at m, which lets go of it on a and b ----
    const std::string held = waiting(set, "heldlocally");
    ASSERT_FALSE(held.empty());
    r = set.run("a1", "kwhold " + held, Set::user());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(wait_for([&] { return contains(set.log("a1", "NegotiatorLog"), "/bin/kwhold -X m " + held + "\n"); },
                         kExchangeMs, kStep))
        << set.tail("a1", "NegotiatorLog", held);
    std::string listing;
    EXPECT_TRUE(wait_for([&] { return contains(listing = set.run("m1", "kwq -l " + held, Set::user()).out, "Status: User Hold"); },
                         kExchangeMs, kStep))
        << listing << set.tails(held);
    EXPECT_TRUE(wait_for([&] {
        return contains(set.log("m1", "NegotiatorLog"), "SA: release resources for step " + held + ", KW_HOLD_USER");
    }, kExchangeMs, kStep))
        << set.tail("m1", "NegotiatorLog", held);
    onLocals(set, held, false);
    set.run("m1", "kwcancel " + jobOfStep(held), Set::user());
}

// Appends text to a file of cluster c ("Vorax_config" or "Vorax_admin") and
// has c1's daemons read the configuration again; whether c1's negotiator
// did.
bool reconfigure(const Set& set, const std::string& c, const std::string& file, const std::string& text)
{
    const std::string path = set.cluster->clusterDir(c) + "/etc/" + file, host = c + "1";
    const std::string reread = "Min_CM_cycle_delay = ";
    const int before = occurrences(set.log(host, "NegotiatorLog"), reread);
    if (!write_whole(path, read_file(path) + "\n" + text, 0644)) return false;
    if (set.run(host, "kwctl reconfig", admin()).status != 0) return false;
    return wait_for([&] { return occurrences(set.log(host, "NegotiatorLog"), reread) > before; }, kExchangeMs, kStep);
}

// The query message of a step on m once it holds the text; the message.
std::string whyOnMain(const Set& set, const std::string& step, const std::string& text)
{
    std::string why;
    EXPECT_TRUE(wait_for([&] { return contains(why = set.run("m1", "kwq -s " + step, Set::user()).out, text); },
                         kExchangeMs, kStep))
        << why << set.tail("m1", "NegotiatorLog", step);
    return why;
}

// a's two machines run a long local job, so a four-node job on m for a and
// b cannot start now: it becomes a top dog, planned for when a's job ends,
// and a keeps the top dog it was told of. A second such job finds m's one
// top dog taken; with room on m, the local clusters' own limits speak, a class that takes
// no top dog has its own text, and a class whose task limit on m is below
// the step's tasks fails m's global check.
TEST(ScaleAcrossControl, AStepThatCannotStartNowIsATopDogOrSaysWhichLimitStopsIt)
{
    Set set;
    SCALE_ACROSS_SET_UP(set);
    const std::string home = set.home();
    ASSERT_TRUE(write_whole(home + "/busy.cmd",
                            several_machines_job_file(home, "busy", "# @ job_type = MPICH\n# @ node = 2\n"
                                                                    "# @ tasks_per_node = 1\n", "sleep 600"),
                            0755));
    NamespaceCluster::Result r = set.run("a1", "cd " + NamespaceCluster::quote(home) + " && kwsubmit busy.cmd", Set::user());
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string busy = Set::jobOf(r.out) + ".0";
    ASSERT_TRUE(wait_for([&] {
        for (const std::string& line : lines_with(set.run("a1", "kwq", Set::user()).out, busy))
            if (contains(line, " R ")) return true;
        return false;
    }, kExchangeMs, kStep))
        << set.run("a1", "kwq", Set::user()).out << set.tail("a1", "NegotiatorLog", busy);

    // ---- the top dog ----
    r = set.submit("topdog", spread("a b", 4));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string top = Set::jobOf(r.out) + ".0";
    std::string why = whyOnMain(set, top, "This step is top-dog.\nConsidered at: ");
    EXPECT_TRUE(contains(why, "Will start by: ")) << why;
    EXPECT_TRUE(wait_for([&] {
        return contains(set.log("a1", "NegotiatorLog"), "SA: MetaOrderAssignResources(" + top + ") SCALE_ACROSS_TOP_DOG in V");
    }, kExchangeMs, kStep))
        << set.tail("a1", "NegotiatorLog", top);

    // ---- m's one top dog is taken ----
    r = set.submit("second", spread("a b", 4));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string second = Set::jobOf(r.out) + ".0";
    whyOnMain(set, second, "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 1 reached.");

    // ---- room on m: a's own limit; a class without top dogs; a class
    // whose task limit the step exceeds ----
    const std::string classes = "notop: type = class\n\tmax_top_dogs = 0\n\nfew: type = class\n\tmax_total_tasks = 8\n";
    for (const char* c : {"a", "b", "m"})
        ASSERT_TRUE(reconfigure(set, c, "Vorax_admin", classes)) << c;
    ASSERT_TRUE(reconfigure(set, "m", "Vorax_config", "MAX_TOP_DOGS = 5\n"));
    // a and b each keep a top dog of the first step, so each is at its own
    // limit; but a, whose machines all run the local job, passes the step
    // over before it schedules it and answers with an empty aid, which
    // tells of no limit. Only b, which schedules it, says so.
    why = whyOnMain(set, second, "This step can not become a top-dog on cluster b. MAX_TOP_DOGS limit reached on this cluster.");
    EXPECT_FALSE(contains(why, "on cluster a.")) << why;
    r = set.submit("notop", spread("a b", 4) + "# @ class = notop\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string notop = Set::jobOf(r.out) + ".0";
    whyOnMain(set, notop, "This step can not become a top-dog. MAX_TOP_DOGS limit of 0 reached for class \"notop\".");
    r = set.submit("few", spread("a b", 4) + "# @ class = few\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string few = Set::jobOf(r.out) + ".0";
    ASSERT_TRUE(reconfigure(set, "m", "Vorax_admin", "few: type = class\n\tmax_total_tasks = 2\n"));
    EXPECT_TRUE(wait_for([&] {
        return contains(set.log("m1", "NegotiatorLog"), "SA: global resources check did not pass for step " + few + ".");
    }, kExchangeMs, kStep))
        << set.tail("m1", "NegotiatorLog", few);
    for (const std::string& j : {top, second, notop, few}) set.run("m1", "kwcancel " + j, Set::user());
    set.run("a1", "kwcancel " + busy, Set::user());
}

}  // namespace
