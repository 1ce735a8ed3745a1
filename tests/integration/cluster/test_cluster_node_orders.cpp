// An administrator's orders to the execution daemon on the one-machine
// cluster, sent with kwctl through the master: suspend and resume freeze
// and thaw a running task in place; flush vacates the running step, which
// waits Idle while the machine is flushed and reruns after the resume;
// a drained class takes no new step until its resume ("avaduzozes" drains
// every class). Every wait is bounded and waits on kwstatus, kwq, kwclass,
// the job history or the files the jobs write.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "cluster_case.h"
#include "cluster_run.h"
#include "file_text.h"
#include "wait_for.h"

namespace {

class NodeOrderCase : public ClusterCase {
protected:
    void SetUp() override
    {
        ClusterCase::SetUp();
        if (IsSkipped()) return;
        NEEDS_ROAD("kwclass");
    }

    // Submits a job of u that notes its task's pid and every run, and
    // stays until its go file appears (at most two minutes); the keywords
    // are added to its command file.
    CaseJob job(TestUser& u, const std::string& name, const std::string& keywords = "")
    {
        CaseJob j;
        j.name = name;
        j.dir = c->jobDir(u);
        std::string script = "echo $$ > " + name + ".pid\necho run >> " + name + ".ran\n" +
                             "n=0; while [ ! -e " + name + ".go ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done";
        j.job = submit(u, jobFile(u, name, script, keywords));
        j.step = j.job + ".0";
        return j;
    }
    // How often j's script has started.
    size_t runs(const CaseJob& j) const { return words(read_file(j.ran())).size(); }
    bool awaitRuns(const CaseJob& j, size_t n) { return wait_for([&] { return runs(j) >= n; }, kJobMs, 50); }
    bool awaitStartd(const std::string& st)
    {
        return wait_for([&] { return startdState() == st; }, kShowMs, 100);
    }
    // Runs kwctl as the administrator with the order's words.
    void ctl(const std::vector<std::string>& order)
    {
        std::vector<std::string> args = {"kwctl"};
        args.insert(args.end(), order.begin(), order.end());
        CommandResult r = c->run(admin->name(), args);
        EXPECT_EQ(r.status, 0) << join(args) << ": " << r.output;
    }
    std::string startdLog() const { return read_file(c->dir() + "/log/StartdLog"); }
    std::string scheddLog() const { return read_file(c->dir() + "/log/ScheddLog"); }
    // Whether the job queue daemon logged j's rejection by the execution
    // daemon for its class ("REJECT_STEP: Step <id> reject_count=...
    // rejected for this reason: <machine>: <the daemon's text>").
    bool awaitClassRejection(const CaseJob& j)
    {
        return wait_for([&] {
            std::istringstream in(scheddLog());
            for (std::string l; std::getline(in, l);)
                if (contains(l, "REJECT_STEP: Step " + j.step + " ") &&
                    contains(l, "Startd Class specified is not available."))
                    return true;
            return false;
        }, kShowMs, 100);
    }
};

using cluster = NodeOrderCase;

// Suspend stops the task where it is (state T) and kwstatus shows the
// machine suspended; the resume lets it run on to its end, once.
TEST_F(cluster, SuspendFreezesTheTaskAndResumeLetsItComplete)
{
    ASSERT_NO_FATAL_FAILURE(startCluster());
    TestUser& u = user("vxno1");
    ASSERT_TRUE(awaitStartd("Idle")) << kwstatus();
    CaseJob j = job(u, "frozen");
    ASSERT_TRUE(wait_for([&] { return taskOf(j) > 0; }, kJobMs, 50)) << "never started: " << queue();

    ctl({"suspend"});
    EXPECT_TRUE(wait_for([&] { return process_state(taskOf(j)) == 'T'; }, kShowMs, 50))
        << "task state " << process_state(taskOf(j));
    EXPECT_TRUE(awaitStartd("Suspnd")) << kwstatus();
    // A stopped task does not see its go file.
    let_go(j);
    settle(2000);
    EXPECT_EQ(process_state(taskOf(j)), 'T');

    ctl({"resume"});
    std::string h = finalRecord(j);
    EXPECT_EQ(field(h, "state"), "Completed") << h;
    EXPECT_EQ(runs(j), 1u);
    EXPECT_TRUE(awaitStartd("Idle")) << kwstatus();
}

// Flush vacates the running step back to Idle (restart = yes); nothing
// starts while the machine is flushed; after the resume it runs again and
// completes.
TEST_F(cluster, FlushVacatesTheStepWhichRerunsAfterTheResume)
{
    ASSERT_NO_FATAL_FAILURE(startCluster());
    TestUser& u = user("vxno2");
    ASSERT_TRUE(awaitStartd("Idle")) << kwstatus();
    CaseJob j = job(u, "flushed", "# @ restart = yes\n");
    ASSERT_TRUE(awaitRuns(j, 1)) << "never started: " << queue();
    pid_t first = taskOf(j);

    ctl({"flush"});
    EXPECT_TRUE(awaitStartd("Flush")) << kwstatus();
    EXPECT_TRUE(awaitState(j, "I")) << queue();
    EXPECT_TRUE(wait_for([&] { char s = process_state(first); return s == 0 || s == 'Z'; }, kShowMs, 50))
        << "the vacated task runs on";
    // Several negotiation intervals (two seconds) start nothing.
    settle(8000);
    EXPECT_EQ(runs(j), 1u);
    EXPECT_EQ(stateOf(j), "I") << queue();
    EXPECT_EQ(startdState(), "Flush") << kwstatus();

    ctl({"resume"});
    EXPECT_TRUE(awaitRuns(j, 2)) << queue();
    let_go(j);
    std::string h = finalRecord(j);
    EXPECT_EQ(field(h, "state"), "Completed") << h;
    EXPECT_EQ(runs(j), 2u);
    EXPECT_TRUE(awaitStartd("Idle")) << kwstatus();
}

// A drained class takes no new step while another class runs on;
// "avaduzozes" drains every class; the resume of a class lets its waiting
// step run.
TEST_F(cluster, ADrainedClassTakesNoStepUntilItsResume)
{
    ClusterRun::Lines lines;
    lines.config = {"CLASS = small(1) big(1)", "NEGOTIATOR_REJECT_DEFER = 3"};
    lines.admin = {"small: type = class", "big: type = class"};
    ASSERT_NO_FATAL_FAILURE(startCluster({"--max-starters", "2"}, {}, lines));
    TestUser& u = user("vxno3");
    std::string listing;
    auto awaitSlots = [&](const std::string& name, const std::string& want) {
        return wait_for([&] {
            listing = c->run(u.name(), {"kwclass"}, c->jobDir(u)).output;
            return slots(listing, name) == want;
        }, kShowMs, 200);
    };
    ASSERT_TRUE(awaitSlots("small", "1/1")) << listing;

    ctl({"drain", "startd", "small"});
    EXPECT_TRUE(awaitSlots("small", "0/1")) << listing;
    CaseJob s = job(u, "drained", "# @ class = small\n");
    CaseJob b = job(u, "other", "# @ class = big\n");
    ASSERT_TRUE(awaitRuns(b, 1)) << queue();
    let_go(b);
    EXPECT_EQ(field(finalRecord(b), "state"), "Completed");
    EXPECT_EQ(runs(s), 0u);
    EXPECT_EQ(stateOf(s), "I") << queue();
    EXPECT_TRUE(awaitClassRejection(s)) << scheddLog();

    ctl({"drain", "startd", "avaduzozes"});
    EXPECT_TRUE(awaitSlots("big", "0/1")) << listing;
    CaseJob b2 = job(u, "alldrained", "# @ class = big\n");
    EXPECT_TRUE(awaitClassRejection(b2)) << scheddLog();
    EXPECT_EQ(stateOf(b2), "I") << queue();

    ctl({"resume", "startd", "small"});
    ASSERT_TRUE(awaitRuns(s, 1)) << queue();
    let_go(s);
    EXPECT_EQ(field(finalRecord(s), "state"), "Completed");
    EXPECT_EQ(runs(b2), 0u);
    EXPECT_EQ(stateOf(b2), "I") << queue();

    ctl({"resume", "startd", "avaduzozes"});
    ASSERT_TRUE(awaitRuns(b2, 1)) << queue();
    let_go(b2);
    EXPECT_EQ(field(finalRecord(b2), "state"), "Completed");
}

// A step of a drained class the central manager still sends to the
// machine is rejected each time; past MAX_JOB_REJECT the job queue daemon
// holds it (ACTION_ON_MAX_REJECT = HOLD) and so does the central manager:
// kwq shows the hold, and the step stays held after the class's resume
// until its owner releases it.
TEST_F(cluster, AStepRejectedPastTheLimitIsHeld)
{
    NEEDS_ROAD("kwhold");
    ClusterRun::Lines lines;
    lines.config = {"CLASS = small(1)", "MAX_JOB_REJECT = 2", "ACTION_ON_MAX_REJECT = HOLD",
                    "NEGOTIATOR_REJECT_DEFER = 3"};
    lines.admin = {"small: type = class"};
    ASSERT_NO_FATAL_FAILURE(startCluster({}, {}, lines));
    TestUser& u = user("vxno4");
    ASSERT_TRUE(awaitStartd("Idle")) << kwstatus();

    ctl({"drain", "startd", "small"});
    ASSERT_TRUE(wait_for([&] { return contains(startdLog(), "Got DRAIN_CLASS command."); }, kShowMs, 100));
    CaseJob s = job(u, "rejected", "# @ class = small\n");
    EXPECT_TRUE(awaitState(s, "H")) << queue() << scheddLog();
    EXPECT_TRUE(contains(scheddLog(), "REJECT_STEP: Step " + s.step + " put on hold because it has been rejected 2 times."))
        << scheddLog();
    ctl({"resume", "startd", "small"});
    settle(6000);
    EXPECT_EQ(runs(s), 0u);
    EXPECT_EQ(stateOf(s), "H") << queue();

    CommandResult r = c->run(u.name(), {"kwhold", "-r", s.step}, c->jobDir(u));
    EXPECT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(awaitRuns(s, 1)) << queue();
    let_go(s);
    EXPECT_EQ(field(finalRecord(s), "state"), "Completed");
}

}  // namespace
