// Wall-clock limits on the one-machine cluster under the backfill
// scheduler, where the negotiator watches them: a step at its hard limit
// is killed, leaves the queue as Removed and its owner is told why; a step
// at its soft limit gets SIGXCPU once and runs on until its hard limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_case.h"
#include "cluster_run.h"
#include "file_text.h"
#include "wait_for.h"

namespace {

using cluster = ClusterCase;

long long seconds(const std::string& line, const std::string& key) { return std::atoll(field(line, key).c_str()); }

// The numbers after word on the lines of text that begin with it.
std::vector<long long> stamps(const std::string& text, const std::string& word)
{
    std::vector<long long> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        long long t = 0;
        if (w == word && in >> t) out.push_back(t);
    }
    return out;
}

TEST_F(cluster, AHardWallClockLimitRemovesTheStepAndTellsItsOwner)
{
    NEEDS_ROAD();
    MailRecorder mail;
    ASSERT_TRUE(mail.ok());
    startCluster({"--mail", mail.program()});
    TestUser& u = user("vxlim1");
    EXPECT_TRUE(wait_for([&] { return startdState() == "Idle"; }, 20000)) << kwstatus();
    std::string file = jobFile(u, "hard", "/bin/sleep 300",
                               "# @ wall_clock_limit = 00:00:20\n# @ notification = complete\n");
    std::string job = submit(u, file);
    ASSERT_FALSE(job.empty());
    EXPECT_TRUE(wait_for([&] { return !running("sleep").empty(); }, kJobMs)) << "the sleep never ran: " << kwstatus();

    std::vector<std::string> h = awaitHistory(job, 1, 60000);
    ASSERT_EQ(h.size(), 1u) << "no history record for " << job;
    EXPECT_EQ(field(h[0], "state"), "Removed") << h[0];
    long long ran = seconds(h[0], "completed") - seconds(h[0], "dispatched");
    EXPECT_GE(ran, 20) << h[0];
    EXPECT_LE(ran, 30) << h[0];
    EXPECT_TRUE(wait_for([&] { return running("sleep").empty(); }, 10000)) << "the sleep outlived its step";
    EXPECT_TRUE(wait_for([&] { return !contains(c->run(u.name(), {"kwq"}).output, job); }, 20000))
        << c->run(u.name(), {"kwq"}).output;
    EXPECT_TRUE(wait_for([&] { return mail.anyCarries("Hard WALL_CLOCK limit exceeded"); }, 20000))
        << "mails: " << join(mail.mails());
    EXPECT_TRUE(wait_for([&] { return startdState() == "Idle"; }, 20000)) << kwstatus();
}

TEST_F(cluster, ASoftWallClockLimitSignalsTheTaskOnceBeforeTheHardLimit)
{
    NEEDS_ROAD();
    startCluster();
    TestUser& u = user("vxlim2");
    EXPECT_TRUE(wait_for([&] { return startdState() == "Idle"; }, 20000)) << kwstatus();
    std::string dir = c->jobDir(u);
    // The task notes its start and every SIGXCPU, and sleeps in short
    // steps (at most two minutes).
    std::string file = jobFile(u, "soft",
                               "trap 'echo xcpu $(date +%s) >> times' XCPU\n"
                               "echo start $(date +%s) >> times\n"
                               "n=0; while [ $n -lt 600 ]; do sleep 0.2; n=$((n+1)); done",
                               "# @ wall_clock_limit = 00:00:30,00:00:10\n");
    std::string job = submit(u, file);
    ASSERT_FALSE(job.empty());

    std::vector<std::string> h = awaitHistory(job, 1, 90000);
    ASSERT_EQ(h.size(), 1u) << "no history record for " << job;
    std::string times = read_file(dir + "/times");
    std::vector<long long> start = stamps(times, "start"), xcpu = stamps(times, "xcpu");
    ASSERT_EQ(start.size(), 1u) << times;
    ASSERT_EQ(xcpu.size(), 1u) << times;
    // The limits run from the dispatch, not from the task's own start,
    // which a loaded machine may put seconds later.
    long long dispatched = seconds(h[0], "dispatched");
    EXPECT_GE(xcpu[0], start[0]) << times;
    EXPECT_GE(xcpu[0] - dispatched, 9) << times << h[0];
    EXPECT_LE(xcpu[0] - dispatched, 15) << times << h[0];
    long long ran = seconds(h[0], "completed") - dispatched;
    EXPECT_GE(ran, 28) << h[0];
    EXPECT_LE(ran, 40) << h[0];
    EXPECT_EQ(field(h[0], "state"), "Removed") << h[0];
    EXPECT_TRUE(wait_for([&] { return running("sleep").empty(); }, 10000)) << "a sleep outlived its step";
}

}  // namespace
