// Preemption decided by the negotiator on the one-machine cluster with one
// starter: a running job of class low gives way to a job of class high by
// the PREEMPT_CLASS rule of high, and runs again once the high job is done,
// or ends removed; a second high job waits without preempting anything;
// the administrator suspends a running job with kwpreempt, and it stays so
// until kwpreempt -r lets the scheduler resume it.
//
// The states between an order and its effect (EP, MP) last only until the
// execution daemon carries the order out; a case that shows them holds
// that daemon stopped meanwhile, so kwq shows them for as long as it is
// held, and the state after them once it goes on.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_case.h"
#include "cluster_run.h"
#include "file_text.h"
#include "wait_for.h"

namespace {

// A daemon of the cluster stopped (SIGSTOP) until released or destroyed.
class Held {
public:
    explicit Held(pid_t p) : pid(p)
    {
        if (pid > 0 && kill(pid, SIGSTOP) == 0 && !wait_for([&] { return process_state(pid) == 'T'; }, 5000, 10))
            release();
    }
    ~Held() { release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool ok() const { return pid > 0; }
    void release()
    {
        if (pid > 0) kill(pid, SIGCONT);
        pid = 0;
    }

private:
    pid_t pid;
};

class NegotiatorPreemption : public ClusterCase {
protected:
    // The rule's lines after "PREEMPTION_SUPPORT = 2" (a later line wins).
    void start(const std::vector<std::string>& rule)
    {
        ClusterRun::Lines lines;
        lines.config = {"CLASS = low(1) high(1)", "PREEMPTION_SUPPORT = 2"};
        lines.config.insert(lines.config.end(), rule.begin(), rule.end());
        lines.admin = {"low: type = class", "high: type = class"};
        ASSERT_NO_FATAL_FAILURE(startCluster({"--max-starters", "1"}, {}, lines));
    }
    // A job of the class that notes each start of its script and stays
    // until its go file appears (bounded).
    CaseJob job(TestUser& u, const std::string& name, const std::string& cls, const std::string& keywords = "")
    {
        CaseJob j;
        j.name = name;
        j.dir = c->jobDir(u);
        std::string script = "echo $$ > " + name + ".pid\necho run >> " + name + ".ran\n" +
                             "n=0; while [ ! -e " + name + ".go ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done";
        j.job = submit(u, jobFile(u, name, script, "# @ class = " + cls + "\n" + keywords));
        j.step = j.job + ".0";
        return j;
    }
    size_t runs(const CaseJob& j) const { return words(read_file(j.ran())).size(); }
    bool awaitRuns(const CaseJob& j, size_t n) { return wait_for([&] { return runs(j) >= n; }, kJobMs, 50); }
    // The low job, once it runs.
    void runningLow(TestUser& u, CaseJob& low, const std::string& keywords = "")
    {
        low = job(u, "low", "low", keywords);
        ASSERT_TRUE(awaitRuns(low, 1)) << "never started: " << queue();
        ASSERT_TRUE(awaitState(low, "R")) << queue();
    }
    bool awaitGone(pid_t task)
    {
        return wait_for([&] { char s = process_state(task); return s == 0 || s == 'Z'; }, kShowMs, 50);
    }
    // The cluster's one daemon of program, stopped.
    std::unique_ptr<Held> hold(const std::string& program)
    {
        std::vector<pid_t> p = daemonsRunning(program);
        EXPECT_EQ(p.size(), 1u) << program;
        return std::unique_ptr<Held>(new Held(p.size() == 1 ? p[0] : 0));
    }
    // With the execution daemon held, the step shows pending, the order
    // unanswered, and still so a while later; released, it shows next.
    void awaitThrough(const CaseJob& j, std::unique_ptr<Held>& startd, const std::string& pending,
                      const std::string& next)
    {
        ASSERT_TRUE(awaitState(j, pending)) << queue();
        settle(1000);
        EXPECT_EQ(stateOf(j), pending) << queue();
        startd->release();
        ASSERT_TRUE(awaitState(j, next)) << queue();
    }
};

TEST_F(NegotiatorPreemption, AVacatedLowJobRunsAgainOnceTheHighJobIsDone)
{
    NEEDS_ROAD();
    ASSERT_NO_FATAL_FAILURE(start({"PREEMPT_CLASS[high] = ENOUGH:VACATE { low }"}));
    TestUser& u = user("vxnpr1");
    CaseJob low;
    ASSERT_NO_FATAL_FAILURE(runningLow(u, low, "# @ restart = yes\n"));
    pid_t first = taskOf(low);

    CaseJob high = job(u, "high", "high");
    ASSERT_TRUE(awaitRuns(high, 1)) << "the high job never started: " << queue();
    EXPECT_TRUE(awaitGone(first))
        << "the vacated task runs on";
    EXPECT_TRUE(awaitState(high, "R")) << queue();
    EXPECT_TRUE(awaitState(low, "I")) << queue();
    EXPECT_EQ(runs(low), 1u);

    let_go(high);
    EXPECT_EQ(field(finalRecord(high), "state"), "Completed");
    ASSERT_TRUE(awaitRuns(low, 2)) << "the vacated job never ran again: " << queue();
    let_go(low);
    EXPECT_EQ(field(finalRecord(low), "state"), "Completed");
}

TEST_F(NegotiatorPreemption, ARemovedLowJobEndsRemovedAndTheHighJobRuns)
{
    NEEDS_ROAD();
    ASSERT_NO_FATAL_FAILURE(start({"PREEMPT_CLASS[high] = ENOUGH:REMOVE { low }"}));
    TestUser& u = user("vxpre5");
    CaseJob low;
    ASSERT_NO_FATAL_FAILURE(runningLow(u, low, "# @ restart = yes\n"));
    pid_t task = taskOf(low);

    CaseJob high = job(u, "high", "high");
    ASSERT_TRUE(awaitRuns(high, 1)) << "the high job never started: " << queue();
    EXPECT_TRUE(awaitGone(task))
        << "the removed task runs on";
    EXPECT_EQ(field(finalRecord(low), "state"), "Removed");
    EXPECT_TRUE(wait_for([&] { return lineOf(low.step).empty(); }, kShowMs, 100))
        << "kwq still lists the removed step: " << queue();
    EXPECT_TRUE(awaitState(high, "R")) << queue();

    let_go(high);
    EXPECT_EQ(field(finalRecord(high), "state"), "Completed");
    // Removed, so restart = yes does not bring it back.
    settle(3000);
    EXPECT_EQ(runs(low), 1u);
    EXPECT_EQ(c->historyLines(low.job).size(), 1u);
}

TEST_F(NegotiatorPreemption, ASecondHighJobWaitsAndPreemptsNothing)
{
    NEEDS_ROAD();
    ASSERT_NO_FATAL_FAILURE(start({"PREEMPT_CLASS[high] = ENOUGH:VACATE { low }"}));
    TestUser& u = user("vxpre6");
    CaseJob low;
    ASSERT_NO_FATAL_FAILURE(runningLow(u, low, "# @ restart = yes\n"));

    CaseJob first = job(u, "high1", "high");
    ASSERT_TRUE(awaitRuns(first, 1)) << "the first high job never started: " << queue();
    ASSERT_TRUE(awaitState(first, "R")) << queue();
    ASSERT_TRUE(awaitState(low, "I")) << queue();
    pid_t task = taskOf(first);

    CaseJob second = job(u, "high2", "high");
    std::string why;
    EXPECT_TRUE(wait_for([&] {
        why = c->run("root", {"kwq", "-s", second.step}, "/").output;
        return why.find("Not enough resources to start now.") != std::string::npos;
    }, kShowMs, 500)) << why;
    // Nothing more gives way: the first high job runs on, the second waits
    // and the vacated low job stays idle.
    settle(6000);
    EXPECT_EQ(stateOf(first), "R") << queue();
    EXPECT_TRUE(taskAlive(first)) << "the first high job's task went: " << process_state(task);
    EXPECT_EQ(runs(first), 1u);
    EXPECT_EQ(stateOf(second), "I") << queue();
    EXPECT_EQ(runs(second), 0u);
    EXPECT_EQ(stateOf(low), "I") << queue();
    EXPECT_EQ(runs(low), 1u);

    // Every job ends at its next start, whichever order they come in.
    let_go(second);
    let_go(low);
    let_go(first);
    EXPECT_EQ(field(finalRecord(first), "state"), "Completed");
    EXPECT_EQ(field(finalRecord(second), "state"), "Completed");
    EXPECT_EQ(field(finalRecord(low), "state"), "Completed");
    EXPECT_EQ(runs(first), 1u);
    EXPECT_EQ(runs(second), 1u);
}

TEST_F(NegotiatorPreemption, ASuspendedLowJobResumesOnceTheHighJobIsDone)
{
    NEEDS_ROAD();
    ASSERT_NO_FATAL_FAILURE(start({"PREEMPT_CLASS[high] = ENOUGH { low }"}));
    TestUser& u = user("vxpre3");
    CaseJob low;
    ASSERT_NO_FATAL_FAILURE(runningLow(u, low));
    pid_t task = taskOf(low);

    std::unique_ptr<Held> startd = hold("Vorax_startd");
    ASSERT_TRUE(startd->ok());
    CaseJob high = job(u, "high", "high");
    ASSERT_NO_FATAL_FAILURE(awaitThrough(low, startd, "EP", "E"));
    EXPECT_TRUE(wait_for([&] { return process_group_stands_still(getpgid(task)); }, kShowMs, 50))
        << "the suspended task runs on: " << process_state(task);
    ASSERT_TRUE(awaitRuns(high, 1)) << "the high job never started: " << queue();
    EXPECT_TRUE(awaitState(high, "R")) << queue();

    // The negotiator held while the high job ends, so that the resume order
    // comes only once the execution daemon is held too.
    std::unique_ptr<Held> negotiator = hold("Vorax_negotiator");
    ASSERT_TRUE(negotiator->ok());
    let_go(high);
    EXPECT_EQ(field(finalRecord(high), "state"), "Completed");
    startd = hold("Vorax_startd");
    ASSERT_TRUE(startd->ok());
    negotiator->release();
    ASSERT_NO_FATAL_FAILURE(awaitThrough(low, startd, "MP", "R"));
    EXPECT_TRUE(wait_for([&] { return process_group_none_stopped(getpgid(task)); }, kShowMs, 50));
    // Its preemption history: preempted by the high step while running,
    // then resumed by the scheduler while preempted.
    std::string history = c->run("root", {"kwq", "-p", low.step}, "/").output;
    std::vector<std::vector<std::string>> events;
    std::istringstream in(history);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> w = words(line);
        if (!w.empty() && (w[0] == "P" || w[0] == "R"))
            events.push_back(w);
    }
    ASSERT_EQ(events.size(), 2u) << history;
    EXPECT_EQ(events[0][0], "P") << history;
    EXPECT_NE(history.find(high.step), std::string::npos) << history;
    EXPECT_EQ(events[0].back(), "RN") << history;
    EXPECT_EQ(events[1][0], "R") << history;
    EXPECT_NE(std::find(events[1].begin(), events[1].end(), "N/A"), events[1].end()) << history;
    EXPECT_EQ(events[1].back(), "PM") << history;
    let_go(low);
    EXPECT_EQ(field(finalRecord(low), "state"), "Completed");
    EXPECT_EQ(runs(low), 1u) << "resumed, not started again";
}

TEST_F(NegotiatorPreemption, WithoutPreemptionTheHighJobWaits)
{
    NEEDS_ROAD();
    ASSERT_NO_FATAL_FAILURE(start({"PREEMPT_CLASS[high] = ENOUGH:VACATE { low }", "PREEMPTION_SUPPORT = 0"}));
    TestUser& u = user("vxpre2");
    CaseJob low = job(u, "low", "low");
    ASSERT_TRUE(awaitRuns(low, 1)) << "never started: " << queue();
    CaseJob high = job(u, "high", "high");
    ASSERT_TRUE(awaitState(high, "I")) << queue();
    settle(6000);
    EXPECT_EQ(runs(high), 0u);
    EXPECT_EQ(stateOf(low), "R") << queue();
    let_go(low);
    EXPECT_EQ(field(finalRecord(low), "state"), "Completed");
    ASSERT_TRUE(awaitRuns(high, 1)) << queue();
    let_go(high);
    EXPECT_EQ(field(finalRecord(high), "state"), "Completed");
}

TEST_F(NegotiatorPreemption, TheAdministratorSuspendsAndLetsResume)
{
    NEEDS_ROAD();
    ASSERT_NO_FATAL_FAILURE(start({"PREEMPT_CLASS[high] = ENOUGH { low }"}));
    TestUser& u = user("vxpre4");
    CaseJob low;
    ASSERT_NO_FATAL_FAILURE(runningLow(u, low));
    pid_t task = taskOf(low);

    // A plain user's request is refused (-1) and changes nothing.
    CommandResult r = c->run(u.name(), {"kwpreempt", "-m", "su", low.step});
    EXPECT_EQ(r.status, 255) << r.output;
    EXPECT_NE(r.output.find("kwpreempt: 2512-025 Only the Vorlane administrator is permitted to issue this command."),
              std::string::npos) << r.output;
    EXPECT_NE(r.output.find("kwpreempt: request has not been sent to Vorlane."), std::string::npos) << r.output;
    settle(3000);
    EXPECT_EQ(stateOf(low), "R") << queue();

    std::unique_ptr<Held> startd = hold("Vorax_startd");
    ASSERT_TRUE(startd->ok());
    r = c->run(admin->name(), {"kwpreempt", "-m", "su", low.step});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("request has been sent to Vorlane."), std::string::npos) << r.output;
    ASSERT_NO_FATAL_FAILURE(awaitThrough(low, startd, "EP", "E"));
    EXPECT_TRUE(wait_for([&] { return process_group_stands_still(getpgid(task)); }, kShowMs, 50))
        << "the suspended task runs on: " << process_state(task);
    // A user's suspension is not lifted by the scheduler.
    settle(6000);
    EXPECT_EQ(stateOf(low), "E") << queue();

    startd = hold("Vorax_startd");
    ASSERT_TRUE(startd->ok());
    r = c->run(admin->name(), {"kwpreempt", "-r", low.step});
    EXPECT_EQ(r.status, 0) << r.output;
    ASSERT_NO_FATAL_FAILURE(awaitThrough(low, startd, "MP", "R"));
    EXPECT_TRUE(wait_for([&] { return process_group_none_stopped(getpgid(task)); }, kShowMs, 50));
    let_go(low);
    EXPECT_EQ(field(finalRecord(low), "state"), "Completed");
    EXPECT_EQ(runs(low), 1u) << "resumed, not started again";
}

} // namespace
