// Wall-clock limits on the one-machine cluster under the backfill
// scheduler, where the negotiator watches them: a step at its hard limit
// is killed, leaves the queue as Removed and its owner is told why; a step
// at its soft limit gets SIGXCPU once and runs on until its hard limit.
// The cluster's floating licences bound the steps started across it.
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

// One floating licence (FLOATING_RESOURCES) and two starters: while one
// step holds the licence a second asking for it waits with the floating
// reason and starts once the first completes; a step whose tasks need more
// licences than the cluster has is told so.
TEST_F(cluster, AFloatingLicenceLetsOneStepRunAtATime)
{
    NEEDS_ROAD("kwcancel");
    ClusterRun::Lines lines;
    lines.config = {"FLOATING_RESOURCES = Licenses(1)", "SCHEDULE_BY_RESOURCES = Licenses"};
    startCluster({"--max-starters", "2"}, {}, lines);
    TestUser& u = user("vxlim3");
    EXPECT_TRUE(wait_for([&] { return startdState() == "Idle"; }, 20000)) << kwstatus();
    const std::string dir = c->jobDir(u);
    const std::string licence = "# @ resources = Licenses(1)\n";
    // A job that notes its start and stays until its go file appears
    // (bounded).
    auto job = [&](const std::string& name, const std::string& keywords) {
        CaseJob j;
        j.name = name;
        j.dir = dir;
        j.job = submit(u, jobFile(u, name,
                                  "echo $$ > " + name + ".pid\n"
                                  "n=0; while [ ! -e " + name + ".go ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done",
                                  keywords));
        j.step = j.job + ".0";
        return j;
    };
    auto why = [&](const CaseJob& j) { return c->run("root", {"kwq", "-s", j.step}, "/").output; };

    CaseJob first = job("first", licence);
    ASSERT_TRUE(wait_for([&] { return taskOf(first) > 0; }, kJobMs, 50)) << queue();

    // Two tasks of one licence each: the cluster supports one.
    CaseJob wide = job("wide", "# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = 2\n" + licence);
    std::string text;
    EXPECT_TRUE(wait_for([&] { return contains(text = why(wide), "Floating consumable resources can only support 1 tasks"); },
                         kShowMs, 200))
        << text;
    EXPECT_EQ(stateOf(wide), "I") << queue();
    CommandResult r = c->run(u.name(), {"kwcancel", wide.step}, dir);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(wait_for([&] { return lineOf(wide.step).empty(); }, kShowMs, 100)) << queue();

    // A free starter, but no licence.
    CaseJob second = job("second", licence);
    EXPECT_TRUE(wait_for([&] { return contains(text = why(second), "Floating resources allow 0 tasks now, 1 needed for this step."); },
                         kShowMs, 200))
        << text;
    EXPECT_EQ(stateOf(second), "I") << queue();
    EXPECT_EQ(taskOf(second), 0);

    let_go(first);
    std::string done = finalRecord(first);
    EXPECT_EQ(field(done, "state"), "Completed") << done;
    ASSERT_TRUE(wait_for([&] { return taskOf(second) > 0; }, kJobMs, 50)) << queue();
    let_go(second);
    std::string after = finalRecord(second);
    EXPECT_EQ(field(after, "state"), "Completed") << after;
    EXPECT_GE(seconds(after, "dispatched"), seconds(done, "completed")) << done << "\n" << after;
}

}  // namespace
