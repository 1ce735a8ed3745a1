// The users' requests to the central manager on the one-machine cluster,
// each command run as a real program by a test user or the administrator:
// cancel, hold and release, system hold, priority, favour of jobs and
// users, the class listing, kwmodify, an external scheduler's start, the
// request for a scheduling cycle and the making of the cluster's TLS
// material.
// A blocking job keeps the machine's starters busy where a step must wait;
// the jobs note their starts in one file, so the order in which the
// central manager started them shows. Every wait is bounded and waits on
// kwq, the job history, files the jobs write or the daemons' logs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

const char* const kProgramsOfRequests[] = {"kwcancel",    "kwhold",  "kwprio",        "kwfavorjob",
                                           "kwfavoruser", "kwclass", "kwrunscheduler", "kwclusterauth"};

class RequestCase : public ClusterCase {
protected:
    void SetUp() override
    {
        ClusterCase::SetUp();
        if (IsSkipped()) return;
        std::vector<std::string> extra(std::begin(kProgramsOfRequests), std::end(kProgramsOfRequests));
        std::string m = missingOf(extra);
        if (!m.empty()) GTEST_SKIP() << "not built yet in " VORAX_BIN_DIR ": " << m;
    }

    // The cluster with options of make-config.sh and lines added to its
    // files, and a folder every job may note its start in.
    void start(const std::vector<std::string>& options, const ClusterRun::Lines& lines = {})
    {
        admin.reset(new TestUser(admin_name()));
        ASSERT_TRUE(admin->ok()) << "cannot make the administrative account";
        ASSERT_TRUE(c->prepare(admin->name(), options, lines)) << c->error();
        std::string notes = c->dir() + "/starts";
        ASSERT_EQ(mkdir(notes.c_str(), 01777), 0);
        ASSERT_EQ(chmod(notes.c_str(), 01777), 0);
        startLog = notes + "/log";
        // Every user's jobs append to it.
        std::ofstream(startLog).close();
        ASSERT_EQ(chmod(startLog.c_str(), 0666), 0);
        ASSERT_TRUE(c->startMaster()) << c->error();
    }

    // Submits a job of u that notes its start and, when it waits, stays
    // until its go file appears (bounded).
    CaseJob job(TestUser& u, const std::string& name, bool waits, const std::string& keywords = "")
    {
        CaseJob j;
        j.name = name;
        j.dir = c->jobDir(u);
        std::string script = "echo $$ > " + name + ".pid\necho " + name + " >> " + startLog + "\ntouch " + name +
                             ".ran\n";
        if (waits)
            script += "n=0; while [ ! -e " + name + ".go ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done";
        j.job = submit(u, jobFile(u, name, script, keywords));
        j.step = j.job + ".0";
        return j;
    }
    // A job that waits, once its script runs.
    CaseJob blocker(TestUser& u, const std::string& name)
    {
        CaseJob j = job(u, name, true);
        EXPECT_TRUE(wait_for([&] { return taskOf(j) > 0; }, kJobMs, 50)) << name << " never started: " << queue();
        return j;
    }
    bool ran(const CaseJob& j) const { return access(j.ran().c_str(), F_OK) == 0; }

    // Runs a program as u in u's job folder.
    CommandResult as(TestUser& u, const std::vector<std::string>& args) { return c->run(u.name(), args, c->jobDir(u)); }

    std::string priorityOf(const CaseJob& j) { return cellAfterTime(j.step, 2); }
    bool awaitGone(const CaseJob& j) { return wait_for([&] { return lineOf(j.step).empty(); }, kShowMs, 100); }

    // The jobs in the order they started.
    std::vector<std::string> starts() { return words(read_file(startLog)); }
    // Whether a started before b; both started.
    bool before(const std::string& a, const std::string& b)
    {
        std::vector<std::string> s = starts();
        size_t ia = s.size(), ib = s.size();
        for (size_t i = 0; i < s.size(); i++) {
            if (s[i] == a && ia == s.size()) ia = i;
            if (s[i] == b && ib == s.size()) ib = i;
        }
        return ia < s.size() && ib < s.size() && ia < ib;
    }
    std::string negotiatorLog() const { return read_file(c->dir() + "/log/NegotiatorLog"); }
    bool awaitLogged(const std::string& text)
    {
        return wait_for([&] { return contains(negotiatorLog(), text); }, kShowMs, 100);
    }

    std::string startLog;
};

using cluster = RequestCase;

const char* const kCancelSent = "Cancel command has been sent to the central manager.";
const char* const kNotAuthorized = "You are not authorized to issue this command.";

// Cancel by the owner, by another user and by the administrator, by user
// list and by host list. Two starters: r1 and r2 run, idle and v wait.
TEST_F(cluster, CancelIsTheOwnersOrTheAdministrators)
{
    ASSERT_NO_FATAL_FAILURE(start({"--max-starters", "2"}));
    TestUser& u1 = user("vxuc1a");
    TestUser& u2 = user("vxuc1b");
    CaseJob r1 = blocker(u1, "r1");
    CaseJob r2 = blocker(u1, "r2");
    CaseJob idle = job(u1, "idle", false);
    CaseJob v = job(u2, "v", true);
    ASSERT_TRUE(awaitState(idle, "I")) << queue();
    ASSERT_TRUE(awaitState(v, "I")) << queue();

    // Another user's cancel of a running job is refused and changes nothing.
    CommandResult r = as(u2, {"kwcancel", r1.job});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, kNotAuthorized)) << r.output;
    // So is a user list naming another user.
    r = as(u1, {"kwcancel", "-u", u2.name()});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, kNotAuthorized)) << r.output;
    EXPECT_TRUE(taskAlive(r1));
    EXPECT_EQ(stateOf(r1), "R") << queue();
    EXPECT_EQ(stateOf(v), "I") << queue();

    // A queued step is removed without running.
    r = as(u1, {"kwcancel", idle.job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, kCancelSent)) << r.output;
    EXPECT_EQ(field(finalRecord(idle), "state"), "Removed");
    EXPECT_TRUE(awaitGone(idle)) << queue();
    EXPECT_FALSE(ran(idle));

    // The owner's cancel of a running job ends its script.
    pid_t task = taskOf(r1);
    r = as(u1, {"kwcancel", r1.job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, kCancelSent)) << r.output;
    EXPECT_TRUE(awaitGone(r1)) << queue();
    EXPECT_TRUE(wait_for([&] { char s = process_state(task); return s == 0 || s == 'Z'; }, kShowMs))
        << "the script of r1 (" << task << ") still runs";
    EXPECT_EQ(field(finalRecord(r1), "state"), "Removed");

    // The administrator may cancel any user's job.
    task = taskOf(r2);
    r = c->run(admin->name(), {"kwcancel", r2.job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, kCancelSent)) << r.output;
    EXPECT_EQ(field(finalRecord(r2), "state"), "Removed");
    EXPECT_TRUE(wait_for([&] { char s = process_state(task); return s == 0 || s == 'Z'; }, kShowMs));

    // A host list by u1 removes u1's jobs there and leaves u2's running.
    ASSERT_TRUE(wait_for([&] { return taskOf(v) > 0; }, kJobMs, 50)) << queue();
    CaseJob h1 = blocker(u1, "h1");
    r = as(u1, {"kwcancel", "-h", c->host()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, kCancelSent)) << r.output;
    EXPECT_EQ(field(finalRecord(h1), "state"), "Removed");
    EXPECT_TRUE(taskAlive(v));
    EXPECT_EQ(stateOf(v), "R") << queue();
    let_go(v);
    EXPECT_EQ(field(finalRecord(v), "state"), "Completed");
    // One record each, also once the cluster has settled.
    for (const CaseJob* j : {&r1, &r2, &idle, &v, &h1}) EXPECT_EQ(c->historyLines(j->job).size(), 1u) << j->name;
}

const char* const kHoldSent = "Hold command has been sent to the central manager.";

// User hold and release, a hold of a running step, system hold, and a
// step on both holds. One starter, kept busy by a blocking job.
TEST_F(cluster, HoldAndReleaseUserAndSystemHolds)
{
    ASSERT_NO_FATAL_FAILURE(start({"--max-starters", "1"}));
    TestUser& u = user("vxuh1a");
    CaseJob b = blocker(u, "b");
    CaseJob held = job(u, "held", false);
    CaseJob later = job(u, "later", false);
    ASSERT_TRUE(awaitState(later, "I")) << queue();

    CommandResult r = as(u, {"kwhold", held.job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, kHoldSent)) << r.output;
    EXPECT_TRUE(awaitState(held, "H")) << queue();
    // The starter freed goes to the later job, not to the held one.
    let_go(b);
    EXPECT_EQ(field(finalRecord(later), "state"), "Completed");
    EXPECT_EQ(stateOf(held), "H") << queue();
    EXPECT_FALSE(ran(held));
    r = as(u, {"kwhold", "-r", held.job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(field(finalRecord(held), "state"), "Completed");
    EXPECT_TRUE(ran(held));

    // A running step that is held runs on.
    CaseJob running = blocker(u, "running");
    r = as(u, {"kwhold", running.job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(awaitLogged("Step " + running.step + " will be held when next idle"));
    EXPECT_TRUE(taskAlive(running));
    EXPECT_EQ(stateOf(running), "R") << queue();

    // A system hold is released only by the administrator.
    CaseJob sys = job(u, "sys", false);
    ASSERT_TRUE(awaitState(sys, "I")) << queue();
    r = c->run(admin->name(), {"kwhold", "-s", sys.job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(awaitState(sys, "S")) << queue();
    r = as(u, {"kwhold", "-r", sys.job});
    EXPECT_TRUE(awaitLogged("User " + u.name() + " cannot release step " + sys.step + " from system hold"));
    EXPECT_EQ(stateOf(sys), "S") << queue();
    r = c->run(admin->name(), {"kwhold", "-r", sys.job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(awaitState(sys, "I")) << queue();

    // On both holds, a step needs two releases.
    EXPECT_EQ(as(u, {"kwhold", sys.job}).status, 0);
    EXPECT_TRUE(awaitState(sys, "H")) << queue();
    EXPECT_EQ(c->run(admin->name(), {"kwhold", "-s", sys.job}).status, 0);
    EXPECT_TRUE(awaitState(sys, "HS")) << queue();
    EXPECT_EQ(c->run(admin->name(), {"kwhold", "-r", sys.job}).status, 0);
    EXPECT_TRUE(awaitState(sys, "H")) << queue();
    EXPECT_EQ(as(u, {"kwhold", "-r", sys.job}).status, 0);
    EXPECT_TRUE(awaitState(sys, "I")) << queue();

    let_go(running);
    EXPECT_EQ(field(finalRecord(running), "state"), "Completed");
    EXPECT_EQ(field(finalRecord(sys), "state"), "Completed");
    EXPECT_TRUE(ran(sys));
}

// The order of queued jobs behind a blocking job: a user's priority, the
// administrator's favour of a job and of a user, and its withdrawal. One
// starter, so the jobs start one at a time in the central manager's order.
TEST_F(cluster, PriorityAndFavourOrderTheQueue)
{
    ASSERT_NO_FATAL_FAILURE(start({"--max-starters", "1"}));
    TestUser& u1 = user("vxuo1a");
    TestUser& u2 = user("vxuo1b");
    auto round = [&](const std::string& name) { return blocker(u1, name); };
    auto waitAll = [&](const std::vector<CaseJob*>& jobs) {
        for (CaseJob* j : jobs) EXPECT_EQ(field(finalRecord(*j), "state"), "Completed") << j->name;
    };

    // Priority: the later job raised above 100 is listed at 100 and starts
    // first; another user may not change it.
    CaseJob b = round("b1");
    CaseJob p1 = job(u1, "p1", false);
    CaseJob p2 = job(u1, "p2", false);
    ASSERT_TRUE(awaitState(p2, "I")) << queue();
    CommandResult r = as(u2, {"kwprio", "+5", p1.job});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, kNotAuthorized)) << r.output;
    r = as(u1, {"kwprio", "-p", "150", p2.job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "Priority command has been sent to the central manager.")) << r.output;
    EXPECT_TRUE(wait_for([&] { return priorityOf(p2) == "100"; }, kShowMs, 100)) << queue();
    EXPECT_EQ(priorityOf(p1), "50") << queue();
    let_go(b);
    waitAll({&p1, &p2});
    EXPECT_TRUE(before("p2", "p1")) << read_file(startLog);

    // Favour of a job: the administrator's only.
    b = round("b2");
    CaseJob f1 = job(u1, "f1", false);
    CaseJob f2 = job(u1, "f2", false);
    ASSERT_TRUE(awaitState(f2, "I")) << queue();
    r = as(u1, {"kwfavorjob", f1.job});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "2512-025")) << r.output;
    r = c->run(admin->name(), {"kwfavorjob", f2.job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "Favorjob command has been sent to the central manager.")) << r.output;
    // The answer comes before the queues change: the blocker goes once
    // they have.
    EXPECT_TRUE(awaitLogged("Ordered step " + f2.step));
    let_go(b);
    waitAll({&f1, &f2});
    EXPECT_TRUE(before("f2", "f1")) << read_file(startLog);

    // Favour of a user: all of u2's queued jobs start before u1's earlier
    // one.
    b = round("b3");
    CaseJob g1 = job(u1, "g1", false);
    CaseJob g2 = job(u2, "g2", false);
    CaseJob g3 = job(u2, "g3", false);
    ASSERT_TRUE(awaitState(g3, "I")) << queue();
    r = c->run(admin->name(), {"kwfavoruser", u2.name()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "Favoruser command has been sent to the central manager.")) << r.output;
    EXPECT_TRUE(awaitLogged("Ordered user " + u2.name()));
    let_go(b);
    waitAll({&g1, &g2, &g3});
    EXPECT_TRUE(before("g2", "g1") && before("g3", "g1")) << read_file(startLog);

    // Taken back, the favour no longer reorders u2's jobs.
    b = round("b4");
    CaseJob k1 = job(u1, "k1", false);
    CaseJob k2 = job(u2, "k2", false);
    ASSERT_TRUE(awaitState(k2, "I")) << queue();
    r = c->run(admin->name(), {"kwfavoruser", "-u", u2.name()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(awaitLogged("Unordered user " + u2.name()));
    let_go(b);
    waitAll({&k1, &k2});
    EXPECT_TRUE(before("k1", "k2")) << read_file(startLog);
}

// The class listing: a class stopped by maxjobs = 0, the free slots of a
// class a running job uses, -c and the long form, and a usage error.
TEST_F(cluster, ClassListingShowsFreeAndMaximumSlots)
{
    ClusterRun::Lines lines;
    lines.config = {"CLASS = No_Class(2) small(2)"};
    lines.admin = {"small: type = class", "    maxjobs = 0", "    class_comment = \"never runs\""};
    ASSERT_NO_FATAL_FAILURE(start({"--max-starters", "2"}, lines));
    TestUser& u = user("vxul1a");
    std::string listing;
    EXPECT_TRUE(wait_for([&] {
        listing = as(u, {"kwclass"}).output;
        return slots(listing, "No_Class") == "2/2";
    }, kShowMs, 200)) << listing;
    EXPECT_EQ(slots(listing, "small"), "0/2") << listing;
    EXPECT_TRUE(contains(listing, "\"Free Slots\" value of the class \"small\" is constrained by the MAXJOBS limit."))
        << listing;
    EXPECT_TRUE(contains(listing, "never runs")) << listing;

    CommandResult r = as(u, {"kwclass", "-c", "small"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(slots(r.output, "small"), "0/2") << r.output;
    EXPECT_TRUE(row_of(r.output, "No_Class").empty()) << r.output;

    r = as(u, {"kwclass", "-l"});
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* want : {"=============== Class No_Class ===============", "=============== Class small ===============",
                             "Class_comment: never runs", "Maxjobs: 0"})
        EXPECT_TRUE(contains(r.output, want)) << want << "\n" << r.output;

    r = as(u, {"kwclass", "small", "-l", "No_Class"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "Usage: kwclass")) << r.output;

    // A running job takes one of its class's free slots.
    CaseJob b = blocker(u, "b");
    EXPECT_TRUE(wait_for([&] {
        listing = as(u, {"kwclass"}).output;
        return slots(listing, "No_Class") == "1/2";
    }, kShowMs, 200)) << listing;
    let_go(b);
    EXPECT_EQ(field(finalRecord(b), "state"), "Completed");
}

const char* const kModifySent = "kwmodify: request has been sent to Vorlane.";

// kwmodify on the one-machine cluster, one starter kept busy by a blocking
// job: the owner's class change and node statement of a waiting step, kept
// over a restart of the negotiator; the refusals, which reach the user
// after the sent text and change nothing; the administrator's extension of
// a running step's wall-clock limits, as the central manager's job query
// shows them.
TEST_F(cluster, ModifyChangesAWaitingStepAndExtendsARunningOne)
{
    if (!missingOf({"kwmodify"}).empty()) GTEST_SKIP() << "kwmodify is not built yet in " VORAX_BIN_DIR;
    const std::string queryHelper = std::string(VORAX_BIN_DIR) + "/../tests/helper_query_step";
    if (access(queryHelper.c_str(), X_OK) != 0) GTEST_SKIP() << "helper_query_step is not built";
    ClusterRun::Lines lines;
    lines.config = {"CLASS = No_Class(1) small(1)", "FLOATING_RESOURCES = Licenses(4)"};
    lines.admin = {"small: type = class", "    max_resources = ConsumableCpus(2)", "closed: type = class",
                   "    include_users = root"};
    ASSERT_NO_FATAL_FAILURE(start({"--max-starters", "1"}, lines));
    TestUser& u = user("vxum1a");
    TestUser& other = user("vxum1b");
    CaseJob running = job(u, "running", true, "# @ wall_clock_limit = 00:10:00,00:08:00\n");
    ASSERT_TRUE(wait_for([&] { return taskOf(running) > 0; }, kJobMs, 50)) << queue();
    CaseJob waiting = job(u, "waiting", false, "# @ node_resources = Scratch(1)\n");
    ASSERT_TRUE(awaitState(waiting, "I")) << queue();
    auto classOf = [&](const CaseJob& j) { return cellAfterTime(j.step, 3); };
    auto longListing = [&](const CaseJob& j) { return c->run("root", {"kwq", "-l", j.step}, "/").output; };
    auto nodeResources = [&](const std::string& r) { return "     Node Resources: " + r + "\n"; };
    EXPECT_TRUE(contains(longListing(waiting), nodeResources("Scratch(1)"))) << longListing(waiting);
    EXPECT_EQ(classOf(waiting), "No_Class") << queue();

    CommandResult r = as(u, {"kwmodify", "-C", "small", waiting.step});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, kModifySent)) << r.output;
    EXPECT_TRUE(wait_for([&] { return classOf(waiting) == "small"; }, kShowMs, 100)) << queue();

    // Refused: the reasons follow the sent text, and nothing changes.
    struct Refusal {
        TestUser* who;
        std::vector<std::string> args;
        std::string reason;
    } refusals[] = {
        {&u, {"-C", "closed", waiting.step}, "The class is not valid for user " + u.name() + "."},
        {&u, {"-C", "small", running.step}, "Step " + running.step + " is not in an idle-like state"},
        {&other, {"-C", "No_Class", waiting.step}, "Only the owner of step " + waiting.step},
        {&u, {"-W", "30", running.step}, "Only a Vorlane administrator may make this change to step " + running.step},
        {admin.get(), {"-W", "30", waiting.step}, "Step " + waiting.step + " is not running"},
        {&u, {"-k", "resources=ConsumableCpus(3)", waiting.step},
         "2512-596 The amount of the \"ConsumableCpus\" resource requested exceeds the maximum allowed for the "
         "\"small\" class."},
        {&u, {"-k", "resources=Scratch(2)", waiting.step},
         "2512-590 Syntax error: The consumable resource \"Scratch\" is specified by both the \"resources\" and "
         "\"node_resources\" statements."},
        {&u, {"-k", "node_resources=Licenses(1)", waiting.step},
         "2512-589 Syntax error: The floating resource \"Licenses\" cannot be specified using the \"node_resources\" "
         "keyword."},
    };
    for (const Refusal& f : refusals) {
        std::vector<std::string> args = {"kwmodify"};
        args.insert(args.end(), f.args.begin(), f.args.end());
        r = f.who == admin.get() ? c->run(admin->name(), args) : as(*f.who, args);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(contains(r.output, kModifySent)) << r.output;
        EXPECT_TRUE(contains(r.output, f.reason)) << f.reason << "\n" << r.output;
    }
    EXPECT_EQ(classOf(waiting), "small") << queue();
    EXPECT_TRUE(contains(longListing(waiting), nodeResources("Scratch(1)"))) << longListing(waiting);
    r = as(u, {"kwmodify", "-k", "node_resources=Scratch(3)", waiting.step});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, kModifySent)) << r.output;
    EXPECT_TRUE(wait_for([&] { return contains(longListing(waiting), nodeResources("Scratch(3)")); }, kShowMs, 100))
        << longListing(waiting);
    // The running step's wall-clock limits as the central manager answers
    // the library's job query.
    auto limitsOf = [&](const CaseJob& j) {
        std::string answer = c->run("root", {queryHelper, j.step}, "/").output;
        std::string line = "step " + j.step + " ";
        size_t at = answer.find(line);
        if (at == std::string::npos) return answer;
        at += line.size();
        return answer.substr(at, answer.find('\n', at) - at);
    };
    const std::string submitted = "wall_clock_hard=600 wall_clock_soft=480";
    const std::string extended = "wall_clock_hard=2400 wall_clock_soft=2280";
    EXPECT_EQ(limitsOf(running), submitted);
    // A shortening is not sent at all.
    r = c->run(admin->name(), {"kwmodify", "-W", "-5", running.step});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "2512-040")) << r.output;
    EXPECT_FALSE(contains(r.output, kModifySent)) << r.output;
    EXPECT_EQ(limitsOf(running), submitted);

    // The administrator lengthens both of the running step's limits by 30
    // minutes.
    r = c->run(admin->name(), {"kwmodify", "-W", "30", running.step});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, kModifySent)) << r.output;
    EXPECT_TRUE(wait_for([&] { return limitsOf(running) == extended; }, kShowMs, 100)) << limitsOf(running);
    EXPECT_TRUE(contains(longListing(running), "(2400 seconds)")) << longListing(running);

    // The negotiator killed and restarted by the master: the job queue
    // daemon sends the steps again from its store, with the new class and
    // the lengthened limits.
    ASSERT_TRUE(killAndAwaitRestart("Vorax_negotiator")) << "Vorax_negotiator was not restarted";
    EXPECT_TRUE(wait_for([&] { return classOf(waiting) == "small"; }, 60000, 200)) << queue();
    EXPECT_TRUE(wait_for([&] { return limitsOf(running) == extended; }, 60000, 200)) << limitsOf(running);
    EXPECT_TRUE(contains(longListing(waiting), nodeResources("Scratch(3)"))) << longListing(waiting);

    let_go(running);
    EXPECT_EQ(field(finalRecord(running), "state"), "Completed");
    EXPECT_EQ(field(finalRecord(waiting), "state"), "Completed");
    // The history keeps the class the step ran in.
    CommandResult summary = c->run("root", {"kwsummary"}, "/");
    EXPECT_EQ(counts_of(summary.output, "Class", "small"), "1 1") << summary.output;
    EXPECT_EQ(counts_of(summary.output, "Class", "No_Class"), "1 1") << summary.output;
}

// The administrator's fixed system priority puts the later of two waiting
// jobs first; the account and the preemptability are stored, as the
// central manager's long job listing shows them.
TEST_F(cluster, ModifySystemPriorityAccountAndPreemptability)
{
    if (!missingOf({"kwmodify"}).empty()) GTEST_SKIP() << "kwmodify is not built yet in " VORAX_BIN_DIR;
    ASSERT_NO_FATAL_FAILURE(start({"--max-starters", "1"}));
    TestUser& u = user("vxum2a");
    CaseJob b = blocker(u, "b");
    CaseJob first = job(u, "first", false);
    CaseJob second = job(u, "second", false);
    ASSERT_TRUE(awaitState(second, "I")) << queue();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"kwmodify", "-s", "1000", second.step},
          std::vector<std::string>{"kwmodify", "-p", "nopreempt", first.step}}) {
        CommandResult r = c->run(admin->name(), args);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, std::string(kModifySent) + "\n") << r.output;
    }
    CommandResult r = as(u, {"kwmodify", "-a", "77", first.step});
    EXPECT_EQ(r.status, 0) << r.output;
    auto longListing = [&](const CaseJob& j) { return c->run("root", {"kwq", "-l", j.step}, "/").output; };
    EXPECT_TRUE(wait_for([&] {
        std::string l = longListing(first);
        return contains(l, "Account: 77") && contains(l, "Preemptable: no");
    }, kShowMs, 100)) << longListing(first);

    let_go(b);
    EXPECT_EQ(field(finalRecord(first), "state"), "Completed");
    EXPECT_EQ(field(finalRecord(second), "state"), "Completed");
    EXPECT_TRUE(before("second", "first")) << read_file(startLog);
    // The history keeps the account the step was changed to.
    CommandResult summary = c->run("root", {"kwsummary"}, "/");
    EXPECT_EQ(counts_of(summary.output, "Account", "77"), "1 1") << summary.output;
}

// Under the API scheduler a submitted step waits until an external
// scheduler, the administrator's program on the library's start call,
// starts it on the machine it names; a plain user's start is refused and
// a running step is not started again. The administrator's wall-clock
// extension of the running step reaches the execution daemon, whose
// watcher moves by it, and the step runs to completion.
TEST_F(cluster, AnExternalSchedulerStartsAStepAndExtendsItsLimits)
{
    if (!missingOf({"kwmodify"}).empty()) GTEST_SKIP() << "kwmodify is not built yet in " VORAX_BIN_DIR;
    const std::string helper = std::string(VORAX_BIN_DIR) + "/../tests/helper_start_step";
    if (access(helper.c_str(), X_OK) != 0) GTEST_SKIP() << "helper_start_step is not built";
    ASSERT_NO_FATAL_FAILURE(start({"--scheduler", "API", "--max-starters", "1"}));
    TestUser& u = user("vxum3a");
    CaseJob j = job(u, "api", true);
    ASSERT_TRUE(awaitState(j, "I")) << queue();
    // Several of the central manager's cycles (two seconds each) start nothing.
    EXPECT_FALSE(wait_for([&] { return stateOf(j) != "I"; }, 7000, 200)) << queue();

    auto startAs = [&](const std::string& who, const std::string& machine) {
        CommandResult r = c->run(who, {helper, j.step, machine}, who == u.name() ? c->jobDir(u) : "");
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    };
    EXPECT_EQ(startAs(u.name(), c->host()), "start -7\n");
    EXPECT_EQ(startAs(admin->name(), "nowhere.invalid"), "start -10\n");
    EXPECT_EQ(stateOf(j), "I") << queue();
    EXPECT_EQ(startAs(admin->name(), c->host()), "start 0\n") << negotiatorLog();
    ASSERT_TRUE(wait_for([&] { return taskOf(j) > 0; }, kJobMs, 50)) << queue();
    EXPECT_EQ(startAs(admin->name(), c->host()), "start -9\n");

    // Ten minutes hard, the cluster's default, lengthened by 30 minutes:
    // the execution daemon's hard watcher moves by 1800 seconds.
    CommandResult r = c->run(admin->name(), {"kwmodify", "-W", "30", j.step});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, kModifySent)) << r.output;
    auto startdLog = [&] { return read_file(c->dir() + "/log/StartdLog"); };
    EXPECT_TRUE(wait_for([&] { return contains(startdLog(), "_hard_wall_clock_timer prolonged by 1800 sec."); },
                         kShowMs, 100))
        << startdLog();
    EXPECT_TRUE(contains(startdLog(), "Current Hard Wall Clock Limit: old:  600 sec. new: 2400 sec.")) << startdLog();
    auto longListing = [&] { return c->run("root", {"kwq", "-l", j.step}, "/").output; };
    EXPECT_TRUE(wait_for([&] { return contains(longListing(), "(2400 seconds)"); }, kShowMs, 100)) << longListing();

    let_go(j);
    EXPECT_EQ(field(finalRecord(j), "state"), "Completed");
}

// kwrunscheduler: the administrator's request reaches the central manager
// and one cycle is asked for; a plain user's is refused. kwclusterauth -k
// by root makes the key, certificate and directory the TLS link reads,
// never over existing material; a user may not.
TEST_F(cluster, ACycleOnRequestAndTheClustersTlsMaterial)
{
    const std::string ssl = make_temp_dir("vorax-cluster-ssl") + "/ssl";
    ClusterRun::Lines lines;
    // D_PERF: the negotiator's "@@@" entry line of the request.
    lines.config = {"MULTICLUSTER_SSL_DIR = " + ssl, "CM_DEBUG = D_FULLDEBUG D_NEGOTIATE D_PERF"};
    ASSERT_NO_FATAL_FAILURE(start({"--max-starters", "1"}, lines));
    TestUser& u = user("vxur1a");

    const std::string sent = "kwrunscheduler: request has been sent to Vorlane.";
    CommandResult r = c->run(admin->name(), {"kwrunscheduler"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, sent)) << r.output;
    EXPECT_TRUE(awaitLogged("@@@ RunScheduler")) << negotiatorLog();
    r = c->run(admin->name(), {"kwrunscheduler", "-q"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    r = as(u, {"kwrunscheduler", "-q"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "2512-025")) << r.output;
    EXPECT_TRUE(contains(r.output, "kwrunscheduler: request has not been sent to Vorlane.")) << r.output;
    EXPECT_TRUE(awaitLogged(u.name() + " has no permissions to issue RunScheduler command")) << negotiatorLog();
    r = c->run(admin->name(), {"kwrunscheduler", "-p", "5"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "Usage: kwrunscheduler { -? | -H | -v | [-q ] }")) << r.output;

    // A user: refused, nothing made.
    r = as(u, {"kwclusterauth", "-k"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "Only root can create the authentication material of the cluster.")) << r.output;
    EXPECT_NE(access(ssl.c_str(), F_OK), 0);
    // Root: the key (root's, 0600), the certificate (0644), the directory.
    r = c->run("root", {"kwclusterauth", "-k"}, "/");
    EXPECT_EQ(r.status, 0) << r.output;
    struct stat key, cert, dir;
    ASSERT_EQ(stat((ssl + "/key.pem").c_str(), &key), 0);
    ASSERT_EQ(stat((ssl + "/cert.pem").c_str(), &cert), 0);
    ASSERT_EQ(stat((ssl + "/authorized_keys").c_str(), &dir), 0);
    EXPECT_EQ(key.st_uid, 0u);
    EXPECT_EQ(key.st_mode & 07777, 0600u);
    EXPECT_EQ(cert.st_mode & 07777, 0644u);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_mode & 07777, 0755u);
    const std::string keyText = read_file(ssl + "/key.pem");
    EXPECT_TRUE(contains(keyText, "PRIVATE KEY"));
    // Again: refused, the key unchanged.
    r = c->run("root", {"kwclusterauth", "-k"}, "/");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "exists already; the authentication material is not changed.")) << r.output;
    EXPECT_EQ(read_file(ssl + "/key.pem"), keyText);
    r = c->run("root", {"kwclusterauth", "-k", "-k"}, "/");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "Usage: kwclusterauth")) << r.output;
    std::system(("rm -rf '" + ssl.substr(0, ssl.size() - 4) + "'").c_str());
}

}  // namespace
