// Preempt and resume on the one-machine cluster, the test acting as the
// central manager (root on its machine, with a daemon's credential): the
// negotiator's preempt order takes a running step through Preempt Pending
// to Preempted, its task stands still in its frozen task group while its
// starter answers, and the resume order runs it on to completion. The
// execution daemon tracks its starters in cgroup v2 groups below a cgroup
// the test makes for the cluster, so that a daemon killed while the step
// is stopped finds it stopped again, and a later resume thaws it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cgroup_sandbox.h"
#include "cluster_case.h"
#include "cluster_run.h"
#include "file_text.h"
#include "foundation/wire/all_commands.h"
#include "wait_for.h"

namespace {

std::string sender_program() { return std::string(VORAX_BIN_DIR) + "/../tests/helper_daemon_sender"; }

class PreemptCase : public ClusterCase {
protected:
    void TearDown() override
    {
        ClusterCase::TearDown();
        // After the cluster: whatever its groups still hold ends here.
        box.reset();
    }

    // The cluster with process tracking on, its master (and so every
    // daemon and starter) started in a cgroup of the test's. Empty, or why
    // it cannot run here.
    std::string startTrackedCluster()
    {
        box.reset(new CgroupSandbox("vorax-cluster-preempt"));
        if (!box->ready()) return "cgroup tracking cannot be shown here: " + box->why();
        admin.reset(new TestUser(admin_name()));
        if (!admin->ok()) return "cannot make the administrative account";
        ClusterRun::Lines lines;
        lines.config = {"PROCESS_TRACKING = true"};
        if (!c->prepare(admin->name(), {"--debug", "D_FULLDEBUG D_STARTD D_SCHEDD"}, lines)) return c->error();
        // The launcher moves itself into the group, then becomes the master.
        std::vector<std::string> into = {"/bin/sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", box->path()};
        if (!c->startMaster({}, 60000, into)) return c->error();
        return "";
    }

    // One order of the central manager to the job queue daemon, sent as
    // root from this machine; the line the sender printed.
    std::string order(int code, const std::string& body)
    {
        CommandResult r = c->run("root",
                                 {sender_program(), "--port", std::to_string(c->port("SCHEDD_STREAM_PORT")), "--code",
                                  std::to_string(code), "--body", body},
                                 "/", 40000);
        return r.output;
    }

    // The ST cell of owner's step on kwq's standard listing (id, owner,
    // submission date and time, ST, ...), empty when it is not listed.
    std::string kwqState(const std::string& owner)
    {
        std::istringstream in(c->run("root", {"kwq"}).output);
        for (std::string line; std::getline(in, line);) {
            std::istringstream w(line);
            std::vector<std::string> f;
            for (std::string x; w >> x;) f.push_back(x);
            if (f.size() >= 5 && f[1] == owner) return f[4];
        }
        return "";
    }

    std::string log(const std::string& name) const { return read_file(c->dir() + "/log/" + name); }
    // The number of the first line of log name from line `from` on that
    // holds every one of parts, -1 when none does.
    int lineWith(const std::string& name, const std::vector<std::string>& parts, int from = 0) const
    {
        std::istringstream in(log(name));
        int n = 0;
        for (std::string line; std::getline(in, line); n++) {
            if (n < from) continue;
            bool all = true;
            for (const std::string& p : parts) all = all && contains(line, p);
            if (all) return n;
        }
        return -1;
    }
    // The line number of the job queue daemon's change of step to state,
    // waited for up to ms; -1 when it did not come.
    int awaitChange(const std::string& step, const std::string& state, int from = 0, int ms = 30000)
    {
        int at = -1;
        wait_for([&] { return (at = lineWith("ScheddLog", {"Step " + step + ": state change", "->" + state + "(new)"},
                                             from)) >= 0; },
                 ms);
        return at;
    }

    std::unique_ptr<CgroupSandbox> box;
};

// The task's CPU time stands still over a second (a running loop takes
// about a hundred ticks in it).
bool standsStill(pid_t task)
{
    long long before = process_cpu_ticks(task);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return before >= 0 && process_cpu_ticks(task) == before;
}
// The task's CPU time moves within 5 s.
bool moves(pid_t task)
{
    long long before = process_cpu_ticks(task);
    return before >= 0 && wait_for([&] { return process_cpu_ticks(task) > before; }, 5000);
}

TEST_F(PreemptCase, APreemptedStepStandsStillOutlivesItsExecutionDaemonAndRunsOnWhenResumed)
{
    NEEDS_ROAD();
    if (access(sender_program().c_str(), X_OK) != 0) GTEST_SKIP() << "not built yet: " << sender_program();
    std::string why = startTrackedCluster();
    if (!why.empty() && (box == nullptr || !box->ready())) GTEST_SKIP() << why;
    ASSERT_TRUE(why.empty()) << why;
    TestUser& u = user("vxpre1");
    ASSERT_TRUE(wait_for([&] { return startdState() == "Idle"; }, 20000)) << kwstatus();
    const std::string dir = c->jobDir(u);
    // The task burns CPU in the shell itself until told to end (its
    // wall-clock limit bounds it).
    std::string job = submit(u, jobFile(u, "burn",
                                        "echo $$ > task.pid\n"
                                        "n=0; while [ ! -e go ] && [ $n -lt 200000000 ]; do n=$((n+1)); done",
                                        "# @ wall_clock_limit = 00:05:00\n"));
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    pid_t task = 0;
    ASSERT_TRUE(wait_for([&] { return (task = std::atoi(read_file(dir + "/task.pid").c_str())) > 0; }, kJobMs))
        << kwstatus();
    ASSERT_TRUE(wait_for([&] { return kwqState(u.name()) == "R"; }, 30000)) << c->run("root", {"kwq"}).output;
    ASSERT_TRUE(moves(task));
    // The task runs in the task group of its starter's group, below the
    // cluster's cgroup.
    std::string group = read_file("/proc/" + std::to_string(task) + "/cgroup");
    EXPECT_NE(group.find(box->path().substr(box->path().rfind('/')) + "/"), std::string::npos) << group;
    EXPECT_NE(group.find("/Vorax_startd/starter."), std::string::npos) << group;
    EXPECT_NE(group.find("/tasks\n"), std::string::npos) << group;
    pid_t starter = 0;
    for (pid_t p : running("Vorax_starter")) {
        std::vector<pid_t> t = ClusterRun::tree(p);
        if (std::find(t.begin(), t.end(), task) != t.end()) starter = p;
    }
    ASSERT_GT(starter, 0) << "no starter holds the task " << task;
    const std::string starterText = std::to_string(starter);

    // The preempt order: Preempt Pending, then Preempted once the starter
    // has reported 18 through the execution daemon, and 98 for the central
    // manager. kwq shows the central manager's view, which takes no 98 yet:
    // the step stays listed.
    const int before = lineWith("ScheddLog", {"Step " + step + ": state change", "->Running(new)"});
    ASSERT_GE(before, 0) << log("ScheddLog");
    std::string said = order(CMD_PreemptJob, "order:" + step + ":");
    EXPECT_TRUE(contains(said, "answer 1")) << said;
    const int pending = awaitChange(step, "Preempt Pending", before);
    EXPECT_GE(pending, 0) << log("ScheddLog");
    const int preempted = awaitChange(step, "Preempted", std::max(pending, before));
    EXPECT_GT(preempted, pending) << log("ScheddLog");
    EXPECT_TRUE(standsStill(task));
    EXPECT_GE(lineWith("StartdLog", {"stop: Suspended Starter " + starterText + " with id " + step}), 0)
        << log("StartdLog");
    const std::string starterLog = "StarterLog." + starterText;
    EXPECT_GE(lineWith(starterLog, {step + " Received PREEMPT JOB command."}), 0) << log(starterLog);
    EXPECT_GE(lineWith(starterLog, {step + " Sending PREEMPTED status to Startd"}), 0) << log(starterLog);
    EXPECT_GE(lineWith("ScheddLog", {"Step " + step + " receiving status PREEMPTED from Startd"}), 0);
    EXPECT_TRUE(wait_for([&] {
        return lineWith("ScheddLog", {"doTellCM: Step " + step + " ", "reports status (Preempted) to CM."}) >
               preempted;
    }, 20000)) << log("ScheddLog");
    EXPECT_FALSE(kwqState(u.name()).empty()) << c->run("root", {"kwq"}).output;

    // The execution daemon killed and started again by the master: the
    // starter's state word says stopped, and the step is marked so.
    std::vector<pid_t> startd = running("Vorax_startd");
    ASSERT_EQ(startd.size(), 1u);
    const std::string states = c->dir() + "/spool/startd_tracking_states";
    EXPECT_TRUE(contains(read_file(states), starterText + " 512 ")) << read_file(states);
    ASSERT_EQ(kill(startd[0], SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] {
        std::vector<pid_t> now = running("Vorax_startd");
        return now.size() == 1 && now[0] != startd[0];
    }, 60000)) << "Vorax_startd was not restarted";
    EXPECT_EQ(kill(starter, 0), 0) << "the starter did not outlive its execution daemon";
    EXPECT_TRUE(wait_for([&] {
        return contains(log("StartdLog"), "step " + step + " with starter pid " + starterText + " was being stopped.");
    }, 30000)) << log("StartdLog");
    EXPECT_TRUE(standsStill(task));

    // The resume thaws the task: Resume Pending, then Running again, told
    // to the central manager as resumed.
    said = order(CMD_JobResume, "step:" + step);
    EXPECT_TRUE(contains(said, "answer 1")) << said;
    const int resuming = awaitChange(step, "Resume Pending", preempted);
    EXPECT_GT(resuming, preempted) << log("ScheddLog");
    EXPECT_EQ(lineWith("ScheddLog", {"Step " + step + ": state change"}, preempted + 1), resuming)
        << "the step changed state while it was preempted: " << log("ScheddLog");
    EXPECT_GT(awaitChange(step, "Running", resuming), resuming) << log("ScheddLog") << log("StartdLog");
    EXPECT_TRUE(moves(task)) << log("StartdLog");
    EXPECT_GE(lineWith("StartdLog", {"resume: Resumed Starter " + starterText + " " + step}), 0) << log("StartdLog");
    EXPECT_GE(lineWith(starterLog, {step + " Received UNPREEMPT JOB command."}), 0) << log(starterLog);
    EXPECT_TRUE(wait_for([&] {
        return lineWith("ScheddLog", {"doTellCM: Step " + step + " ", "reports status (JOB_RESUMED) to CM."}) >
               resuming;
    }, 20000)) << log("ScheddLog");
    std::ofstream(dir + "/go").close();
    std::vector<std::string> h = awaitHistory(job);
    ASSERT_EQ(h.size(), 1u) << "no history record for " << job;
    EXPECT_EQ(field(h[0], "state"), "Completed") << h[0];
    EXPECT_TRUE(wait_for([&] { return exe_of(starter) != "Vorax_starter"; }, 20000))
        << "the step's starter outlived it";
}

}  // namespace
