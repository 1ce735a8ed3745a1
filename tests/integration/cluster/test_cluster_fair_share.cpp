// Fair share on the one-machine cluster: a user's step burns CPU time, its
// job queue daemon records it and reports it to the central manager, and
// kwfs shows the user's used shares against the 50 the administration file
// grants; the other user shows 0. A non-administrator is refused. The
// usage outlives a killed negotiator and a restarted job queue daemon, and
// kwfs saves it, resets it at both daemons and restores it. With fair share
// off, or under another scheduler, the order of submission holds and kwfs
// says why it cannot list. Every wait is bounded.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_case.h"
#include "cluster_run.h"
#include "file_text.h"
#include "wait_for.h"

namespace {

class FairShareCase : public ClusterCase {
protected:
    void SetUp() override
    {
        ClusterCase::SetUp();
        if (IsSkipped()) return;
        std::string m = missingOf({"kwfs"});
        if (!m.empty()) GTEST_SKIP() << "not built yet in " VORAX_BIN_DIR ": " << m;
    }
    // The used (or, with allocated set, the allocated) shares of name on
    // kwfs's listing, -1 when it is not listed.
    static int usedOf(const std::string& out, const std::string& name, bool wantAllocated = false)
    {
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream w(line);
            std::string n, type;
            int allocated = -1, used = -1;
            if (w >> n >> type >> allocated >> used && n == name) return wantAllocated ? allocated : used;
        }
        return -1;
    }
    // The configuration of these cases: with fair share on, one share is a
    // small fraction of a CPU second; off leaves the total shares at 0.
    static ClusterRun::Lines fairShareLines(bool on, const TestUser& a, const TestUser& b)
    {
        ClusterRun::Lines lines;
        // D_PERF: the job queue daemon's "@@@" line of each order the case
        // waits for, and the negotiator's of each usage report.
        lines.config = {"FAIR_SHARE_INTERVAL = 1", "SYSPRIO = 0 - UserUsedShares",
                        "SCHEDD_DEBUG = D_FULLDEBUG D_PERF", "CM_DEBUG = D_FULLDEBUG D_NEGOTIATE D_PERF"};
        if (on) lines.config.push_back("FAIR_SHARE_TOTAL_SHARES = 1000000");
        lines.admin = {a.name() + ": type = user", "    fair_shares = 50", b.name() + ": type = user",
                       "    fair_shares = 50"};
        return lines;
    }
    // u runs a step that burns about two CPU seconds, to its end.
    void burn(TestUser& u)
    {
        std::string job = submit(u, jobFile(u, "burn", "i=0; while [ $i -lt 400000 ]; do i=$((i+1)); done"));
        ASSERT_FALSE(job.empty());
        ASSERT_FALSE(awaitHistory(job).empty()) << queue();
    }
    CommandResult kwfs(const std::vector<std::string>& args = {})
    {
        std::vector<std::string> all = {"kwfs"};
        all.insert(all.end(), args.begin(), args.end());
        return c->run(admin->name(), all);
    }
    // Whether kwfs comes to list name's used shares as wanted (above 0, or
    // 0 and unlisted alike) within ms; out holds its last listing.
    bool awaitUsage(const std::string& name, bool above, std::string& out, int ms = kShowMs)
    {
        return wait_for(
            [&] {
                CommandResult r = kwfs();
                out = r.output;
                return r.status == 0 && (above ? usedOf(out, name) > 0 : usedOf(out, name) <= 0);
            },
            ms, 500);
    }
    // With the execution daemon drained, first submits, then second; on
    // resume both run. The names of their jobs in the order they started.
    std::string drainedThenResumedOrder(TestUser& first, TestUser& second)
    {
        std::string starts = c->dir() + "/starts";
        std::ofstream(starts).close();
        EXPECT_EQ(chmod(starts.c_str(), 0666), 0);
        CommandResult r = c->run(admin->name(), {"kwctl", "drain", "startd"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(wait_for([&] { return startdState() == "Drain" || startdState() == "Drned"; }, kShowMs, 100))
            << startdState();
        std::string one = submit(first, jobFile(first, "first", "echo first >> " + starts));
        std::string two = submit(second, jobFile(second, "second", "echo second >> " + starts));
        r = c->run(admin->name(), {"kwctl", "resume", "startd"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(awaitHistory(one).empty()) << queue();
        EXPECT_FALSE(awaitHistory(two).empty()) << queue();
        return read_file(starts);
    }
    std::string negotiatorLog() const { return read_file(c->dir() + "/log/NegotiatorLog"); }
    std::string scheddLog() const { return read_file(c->dir() + "/log/ScheddLog"); }
    // Kills the negotiator and waits for its successor to hear the job
    // queue daemon's usage report (153).
    void restartNegotiatorAndAwaitReport()
    {
        const std::string report = "@@@ sendFairShareData machine";
        // Counted before the kill: the successor may hear the report before
        // its restart is seen.
        const int before = occurrences(negotiatorLog(), report);
        ASSERT_TRUE(killAndAwaitRestart("Vorax_negotiator")) << "the master did not restart the negotiator";
        ASSERT_TRUE(wait_for([&] { return occurrences(negotiatorLog(), report) > before; }, kShowMs, 200))
            << negotiatorLog();
    }
    static std::vector<std::string> filesOf(const std::string& dir)
    {
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
        if (d) closedir(d);
        return out;
    }
};

TEST_F(FairShareCase, UsageOfAFinishedStepShowsInKwfs)
{
    TestUser& a = user("vxfs1a");
    TestUser& b = user("vxfs1b");
    ASSERT_NO_FATAL_FAILURE(startCluster({"--max-starters", "1"}, {}, fairShareLines(true, a, b)));
    ASSERT_NO_FATAL_FAILURE(burn(a));

    std::string out;
    ASSERT_TRUE(awaitUsage(a.name(), true, out)) << out;
    EXPECT_NE(out.find("FAIR_SHARE_TOTAL_SHARES = 1000000"), std::string::npos) << out;
    EXPECT_NE(out.find("FAIR_SHARE_INTERVAL = 1 hours"), std::string::npos) << out;
    EXPECT_EQ(usedOf(out, a.name(), true), 50) << out;

    CommandResult r = kwfs({"-u", a.name(), b.name()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_GT(usedOf(r.output, a.name()), 0) << r.output;
    EXPECT_EQ(usedOf(r.output, b.name()), 0) << r.output;

    r = c->run(a.name(), {"kwfs"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("2512-025"), std::string::npos) << r.output;

    // The user who used more submits first; the other one's step starts
    // first.
    EXPECT_EQ(drainedThenResumedOrder(a, b), "second\nfirst\n");
}

// The usage outlives a killed negotiator (the job queue daemon reports it
// again after SendAllJobs) and a restarted job queue daemon (its
// fair-share store). kwfs -s saves it, kwfs -r empties it at both daemons
// and kwfs -r <file> brings it back; a file that is no save and a
// directory that cannot take one fail with status 1.
TEST_F(FairShareCase, UsageSurvivesRestartsAndIsSavedResetAndRestored)
{
    TestUser& a = user("vxfs2a");
    TestUser& b = user("vxfs2b");
    ASSERT_NO_FATAL_FAILURE(startCluster({"--max-starters", "1"}, {}, fairShareLines(true, a, b)));
    ASSERT_NO_FATAL_FAILURE(burn(a));
    std::string out;
    ASSERT_TRUE(awaitUsage(a.name(), true, out)) << out;

    ASSERT_TRUE(killAndAwaitRestart("Vorax_negotiator")) << "the master did not restart the negotiator";
    EXPECT_TRUE(awaitUsage(a.name(), true, out, 2 * kShowMs)) << out << negotiatorLog();

    // The restarted job queue daemon reads its table back: the next
    // negotiator hears A's usage from it alone.
    ASSERT_TRUE(killAndAwaitRestart("Vorax_schedd")) << "the master did not restart the job queue daemon";
    ASSERT_NO_FATAL_FAILURE(restartNegotiatorAndAwaitReport());
    EXPECT_TRUE(awaitUsage(a.name(), true, out, 2 * kShowMs)) << out << negotiatorLog();

    const std::string saves = c->dir() + "/saves";
    ASSERT_EQ(mkdir(saves.c_str(), 0755), 0);
    CommandResult r = kwfs({"-s", saves});
    EXPECT_EQ(r.status, 0) << r.output << negotiatorLog();
    std::vector<std::string> saved = filesOf(saves);
    ASSERT_EQ(saved.size(), 1u) << r.output;
    const std::string file = saves + "/" + saved[0];

    // A reset empties the negotiator's table at once and the job queue
    // daemon's on its order; neither a new negotiator nor a restarted job
    // queue daemon brings the usage back.
    const int resets = occurrences(scheddLog(), "@@@ FairShareOrderCmd fairshare RESET");
    r = kwfs({"-r"});
    EXPECT_EQ(r.status, 0) << r.output << negotiatorLog();
    EXPECT_TRUE(awaitUsage(a.name(), false, out)) << out;
    ASSERT_TRUE(wait_for([&] { return occurrences(scheddLog(), "@@@ FairShareOrderCmd fairshare RESET") > resets; },
                         kShowMs, 200))
        << scheddLog();
    ASSERT_NO_FATAL_FAILURE(restartNegotiatorAndAwaitReport());
    r = kwfs();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_LE(usedOf(r.output, a.name()), 0) << r.output;
    ASSERT_TRUE(killAndAwaitRestart("Vorax_schedd")) << "the master did not restart the job queue daemon";
    ASSERT_NO_FATAL_FAILURE(restartNegotiatorAndAwaitReport());
    r = kwfs();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_LE(usedOf(r.output, a.name()), 0) << r.output;

    // A save is restored only once its time is past (a save of this very
    // second is refused as one from the future): the steps above may all
    // have gone by within the second of the save.
    const long savedAt = std::atol(saved[0].substr(saved[0].find('.') + 1).c_str());
    EXPECT_GT(savedAt, 0) << saved[0];
    EXPECT_TRUE(wait_for([&] { return (long)time(nullptr) > savedAt; }, 3000, 20));
    r = kwfs({"-r", file});
    EXPECT_EQ(r.status, 0) << r.output << negotiatorLog();
    EXPECT_TRUE(awaitUsage(a.name(), true, out)) << out << negotiatorLog();

    const std::string bad = c->dir() + "/not_a_save";
    std::ofstream(bad) << "these are not fair share data\n";
    r = kwfs({"-r", bad});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "Check the central manager log")) << r.output;
    r = kwfs({"-s", c->dir() + "/no_such_directory"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "Check the central manager log")) << r.output;
    // Neither failure touched the restored table.
    EXPECT_TRUE(awaitUsage(a.name(), true, out)) << out;
}

// With fair share off the step of the user who burnt CPU time keeps its
// place: the order of submission holds. kwfs says fair share is off.
TEST_F(FairShareCase, FairShareOffKeepsTheOrderOfSubmission)
{
    TestUser& a = user("vxfs3a");
    TestUser& b = user("vxfs3b");
    ASSERT_NO_FATAL_FAILURE(startCluster({"--max-starters", "1"}, {}, fairShareLines(false, a, b)));
    ASSERT_NO_FATAL_FAILURE(burn(a));
    EXPECT_EQ(drainedThenResumedOrder(a, b), "first\nsecond\n");
    CommandResult r = kwfs();
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "2512-710")) << r.output;
}

TEST_F(FairShareCase, KwfsNamesTheSchedulerItNeeds)
{
    TestUser& a = user("vxfs4a");
    TestUser& b = user("vxfs4b");
    ASSERT_NO_FATAL_FAILURE(startCluster({"--scheduler", "API"}, {}, fairShareLines(true, a, b)));
    CommandResult r = kwfs();
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "only available under the \"BACKFILL\" scheduler")) << r.output;
}

}  // namespace
