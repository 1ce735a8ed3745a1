// Fair share on the one-machine cluster: a user's step burns CPU time, its
// job queue daemon records it and reports it to the central manager, and
// kwfs shows the user's used shares against the 50 the administration file
// grants; the other user shows 0. A non-administrator is refused. Every
// wait is bounded.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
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
};

TEST_F(FairShareCase, UsageOfAFinishedStepShowsInKwfs)
{
    TestUser& a = user("vxfs1a");
    TestUser& b = user("vxfs1b");
    ClusterRun::Lines lines;
    // One share is a small fraction of a CPU second.
    lines.config = {"FAIR_SHARE_TOTAL_SHARES = 1000000", "FAIR_SHARE_INTERVAL = 1", "SYSPRIO = 0 - UserUsedShares"};
    lines.admin = {a.name() + ": type = user", "    fair_shares = 50", b.name() + ": type = user",
                   "    fair_shares = 50"};
    ASSERT_NO_FATAL_FAILURE(startCluster({"--max-starters", "1"}, {}, lines));

    std::string job = submit(a, jobFile(a, "burn", "i=0; while [ $i -lt 400000 ]; do i=$((i+1)); done"));
    ASSERT_FALSE(job.empty());
    ASSERT_FALSE(awaitHistory(job).empty()) << queue();

    CommandResult r;
    ASSERT_TRUE(wait_for(
        [&] {
            r = c->run(admin->name(), {"kwfs"});
            return r.status == 0 && usedOf(r.output, a.name()) > 0;
        },
        30000, 500))
        << r.output;
    EXPECT_NE(r.output.find("FAIR_SHARE_TOTAL_SHARES = 1000000"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("FAIR_SHARE_INTERVAL = 1 hours"), std::string::npos) << r.output;
    EXPECT_EQ(usedOf(r.output, a.name(), true), 50) << r.output;

    r = c->run(admin->name(), {"kwfs", "-u", a.name(), b.name()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_GT(usedOf(r.output, a.name()), 0) << r.output;
    EXPECT_EQ(usedOf(r.output, b.name()), 0) << r.output;

    r = c->run(a.name(), {"kwfs"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("2512-025"), std::string::npos) << r.output;

    // With the execution daemon drained, the user who used more submits
    // first; on resume the other one's step starts first.
    std::string starts = c->dir() + "/starts";
    std::ofstream(starts).close();
    ASSERT_EQ(chmod(starts.c_str(), 0666), 0);
    r = c->run(admin->name(), {"kwctl", "drain", "startd"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(wait_for([&] { return startdState() == "Drain" || startdState() == "Drned"; }, kShowMs, 100))
        << startdState();
    std::string first = submit(a, jobFile(a, "later", "echo later >> " + starts));
    std::string second = submit(b, jobFile(b, "sooner", "echo sooner >> " + starts));
    r = c->run(admin->name(), {"kwctl", "resume", "startd"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_FALSE(awaitHistory(first).empty()) << queue();
    ASSERT_FALSE(awaitHistory(second).empty()) << queue();
    EXPECT_EQ(read_file(starts), "sooner\nlater\n");
}

}  // namespace
