// Who may send what, on the one-machine cluster. Every user of the cluster
// is on the machine of every daemon, so the sending machine proves
// nothing: an ordinary test user, with the MUNGE credential of its own
// uid, sends a daemon's transaction straight to the daemon. Each is
// refused and logged, nothing changes (the other user's job runs on and
// ends with its own history, the machine stays up, jobs are taken), and
// the users' own commands still work.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_case.h"
#include "cluster_run.h"
#include "file_text.h"
#include "free_port.h"
#include "foundation/wire/all_commands.h"
#include "records/job/status.h"
#include "wait_for.h"

namespace {

const uid_t kNobody = 65534;

std::string sender_program() { return std::string(VORAX_BIN_DIR) + "/../tests/helper_daemon_sender"; }

// A job of the victim that is running: its task's pid and the file that
// lets it end.
struct Running {
    std::string job, step, go, out;
    pid_t task = -1;
};

class TrustCase : public ClusterCase {
protected:
    void SetUp() override
    {
        ClusterCase::SetUp();
        if (IsSkipped()) return;
        if (access(sender_program().c_str(), X_OK) != 0)
            GTEST_SKIP() << "not built yet: " << sender_program();
    }

    // Sends one transaction as user to the daemon listening on the port of
    // portKey; the line helper_daemon_sender printed.
    std::string send(const std::string& user, const char* portKey, int code, const std::string& body)
    {
        // The cluster is up once the machine is listed, which the job queue
        // daemon may not have reached yet: the first exchange waits, bounded,
        // until its port takes connections.
        int port = c->port(portKey);
        EXPECT_TRUE(wait_for([&] { return can_connect_loopback(port); }, 30000)) << portKey << " " << port;
        CommandResult r = c->run(user,
                                 {sender_program(), "--port", std::to_string(port), "--code",
                                  std::to_string(code), "--body", body},
                                 "/", 40000);
        std::istringstream in(r.output);
        std::string line, last;
        while (std::getline(in, line))
            for (const char* w : {"answer ", "sent", "unsent", "number ", "arrived ", "unparsed"})
                if (line.compare(0, strlen(w), w) == 0) last = line;
        EXPECT_FALSE(last.empty()) << "helper_daemon_sender printed nothing of use (status " << r.status
                                   << "): " << r.output;
        return last;
    }

    std::string log(const char* name) const { return read_file(c->dir() + "/log/" + name); }
    // The refusals the log shows, for a failure's message.
    std::string refusals(const char* name) const
    {
        std::istringstream in(log(name));
        std::string l, out;
        while (std::getline(in, l))
            if (contains(l, "refused")) out += l + "\n";
        return out.empty() ? std::string(name) + " shows no refusal" : out;
    }
    // The daemon's log shows the layer's refusal of what (e.g.
    // "SendExecutable (59)") from uid.
    bool refused(const char* logName, const std::string& what, uid_t uid) const
    {
        std::istringstream in(log(logName));
        std::string l;
        while (std::getline(in, l))
            if (contains(l, "refused: " + what) && contains(l, "(uid " + std::to_string(uid) + ")")) return true;
        return false;
    }
    bool awaitRefusal(const char* logName, const std::string& what, uid_t uid)
    {
        return wait_for([&] { return refused(logName, what, uid); }, 10000, 20);
    }

    // Submits a job of u that writes its pid, waits (bounded) for its go
    // file and then prints "done"; returns once the task runs.
    Running runWaiting(TestUser& u, const std::string& name)
    {
        Running r;
        std::string dir = c->jobDir(u);
        r.go = dir + "/" + name + ".go";
        r.out = dir + "/" + name + ".out";
        std::string pidFile = dir + "/" + name + ".pid";
        r.job = submit(u, jobFile(u, name,
                                  "echo $$ > " + name + ".pid\n"
                                  "n=0; while [ ! -e " + name + ".go ] && [ $n -lt 900 ]; do sleep 0.1; n=$((n+1)); "
                                  "done\necho done"));
        r.step = r.job + ".0";
        EXPECT_TRUE(wait_for([&] { return std::atoi(read_file(pidFile).c_str()) > 0; }, kJobMs, 50))
            << "the job " << r.job << " never started";
        r.task = std::atoi(read_file(pidFile).c_str());
        return r;
    }
    bool taskAlive(const Running& r) const
    {
        char s = r.task > 0 ? process_state(r.task) : 0;
        return s != 0 && s != 'Z';
    }
    // Lets the job end; its one history record, of exit status 0, and its
    // output.
    void endsNormally(TestUser& u, const Running& r)
    {
        std::ofstream(r.go).close();
        EXPECT_EQ(chown(r.go.c_str(), u.uid(), u.gid()), 0);
        std::vector<std::string> h = awaitHistory(r.job);
        ASSERT_EQ(h.size(), 1u) << "history of " << r.job << ": " << join(h);
        int code = std::atoi(field(h[0], "completion_code").c_str());
        EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << h[0];
        EXPECT_EQ(field(h[0], "state"), "Completed") << h[0];
        EXPECT_EQ(field(h[0], "owner"), u.name());
        EXPECT_EQ(read_file(r.out), "done\n");
        EXPECT_TRUE(wait_for([&] { return !taskAlive(r); }, 20000));
    }
    bool listed(TestUser& u, const std::string& job) { return contains(c->run(u.name(), {"kwq"}).output, job); }
};

using cluster = TrustCase;

// (1) Another user's job script is not handed out: SendExecutable is the
// starter's request.
TEST_F(cluster, TrustAUserCannotFetchAnotherUsersScript)
{
    NEEDS_ROAD();
    startCluster();
    TestUser& owner = user("vxtr1o");
    TestUser& other = user("vxtr1x");
    Running r = runWaiting(owner, "script");
    ASSERT_TRUE(taskAlive(r));
    EXPECT_EQ(send(other.name(), "SCHEDD_STREAM_PORT", CMD_SendExecutable, "step:" + r.step), "answer -100");
    EXPECT_TRUE(awaitRefusal("ScheddLog", "SendExecutable (59)", other.uid())) << refusals("ScheddLog");
    EXPECT_TRUE(listed(owner, r.job));
    endsNormally(owner, r);
}

// (2) The whole queue is not handed to a user, and its request does not
// hold the notices to the negotiator: a job submitted after it runs.
TEST_F(cluster, TrustAUserCannotFetchAllJobsNorFreezeIntake)
{
    NEEDS_ROAD();
    startCluster();
    TestUser& owner = user("vxtr2o");
    TestUser& other = user("vxtr2x");
    Running r = runWaiting(owner, "queued");
    EXPECT_EQ(send(other.name(), "SCHEDD_STREAM_PORT", CMD_SendAllJobs, "list"), "answer -100 objects 0");
    EXPECT_TRUE(awaitRefusal("ScheddLog", "SendAllJobs (25)", other.uid())) << refusals("ScheddLog");
    endsNormally(owner, r);
    std::string after = submit(owner, jobFile(owner, "after", "echo after"));
    EXPECT_EQ(awaitHistory(after).size(), 1u) << "a job submitted after the request never ran";
    EXPECT_EQ(read_file(c->jobDir(owner) + "/after.out"), "after\n");
    // Releasing the notices is the negotiator's too.
    EXPECT_EQ(send(other.name(), "SCHEDD_STREAM_PORT", CMD_EnableNegotiatorQueue, "none"), "answer -100");
    std::string last = submit(other, jobFile(other, "own", "true"));
    EXPECT_EQ(awaitHistory(last).size(), 1u);
}

// (3) A forged "completed" for another user's running step changes
// nothing: no history while the task runs, one record when it ends.
TEST_F(cluster, TrustAUserCannotReportAnotherUsersStepCompleted)
{
    NEEDS_ROAD();
    startCluster();
    TestUser& owner = user("vxtr3o");
    TestUser& other = user("vxtr3x");
    Running r = runWaiting(owner, "status");
    EXPECT_EQ(send(other.name(), "SCHEDD_STREAM_PORT", CMD_JobStatus,
                   "status:" + r.step + ":" + std::to_string(Status::COMPLETED)),
              "answer -100");
    EXPECT_TRUE(awaitRefusal("ScheddLog", "JobStatus (63)", other.uid())) << refusals("ScheddLog");
    EXPECT_TRUE(taskAlive(r));
    EXPECT_TRUE(c->historyLines(r.job).empty()) << join(c->historyLines(r.job));
    EXPECT_TRUE(listed(owner, r.job));
    endsNormally(owner, r);
}

// (4) The negotiator is not told by a user that this machine's execution
// daemon or job queue daemon went down.
TEST_F(cluster, TrustAUserCannotMarkTheDaemonsDown)
{
    NEEDS_ROAD();
    startCluster();
    TestUser& owner = user("vxtr4o");
    // Two senders: the refusal log keeps one line per sender and minute.
    TestUser& one = user("vxtr4x");
    TestUser& two = user("vxtr4y");
    ASSERT_TRUE(wait_for([&] { return startdState() == "Idle"; }, 20000)) << kwstatus();
    Running r = runWaiting(owner, "during");
    struct Row {
        TestUser& who;
        int code;
        std::string refusal, served;
    } rows[] = {{one, CMD_StartdShutdown, "StartdShutdown (27)", "@@@ StartdShutdown machine"},
                {two, CMD_ScheddShutdown, "ScheddShutdown (24)", "@@@ ScheddShutdown machine"}};
    for (const Row& w : rows) {
        SCOPED_TRACE(w.refusal);
        EXPECT_EQ(send(w.who.name(), "NEGOTIATOR_STREAM_PORT", w.code, "bare"), "sent");
        // The notice has no answer: the negotiator's log says what it did.
        EXPECT_TRUE(wait_for([&] { return refused("NegotiatorLog", w.refusal, w.who.uid()) ||
                                          contains(log("NegotiatorLog"), w.served); },
                             10000, 20));
        EXPECT_TRUE(refused("NegotiatorLog", w.refusal, w.who.uid())) << refusals("NegotiatorLog");
        EXPECT_FALSE(contains(log("NegotiatorLog"), w.served));
        std::string st = startdState();
        EXPECT_TRUE(st != "" && st != "Down") << kwstatus();
    }
    endsNormally(owner, r);
    std::string next = submit(owner, jobFile(owner, "next", "true"));
    EXPECT_EQ(awaitHistory(next).size(), 1u) << kwstatus();
    EXPECT_TRUE(wait_for([&] { return startdState() == "Idle"; }, 20000)) << kwstatus();
}

// (5) The negotiator's removal order does not come from a user, not even
// from nobody on the central manager's machine.
TEST_F(cluster, TrustNobodyCannotRemoveAnotherUsersJob)
{
    NEEDS_ROAD();
    startCluster();
    TestUser& owner = user("vxtr5o");
    Running r = runWaiting(owner, "kept");
    EXPECT_EQ(send("nobody", "SCHEDD_STREAM_PORT", CMD_JobRemove, "order:" + r.step + ":" + owner.name()),
              "answer -100");
    EXPECT_TRUE(awaitRefusal("ScheddLog", "JobRemove (6)", kNobody)) << refusals("ScheddLog");
    EXPECT_TRUE(taskAlive(r));
    EXPECT_TRUE(listed(owner, r.job));
    EXPECT_TRUE(c->historyLines(r.job).empty()) << join(c->historyLines(r.job));
    endsNormally(owner, r);
}

// (6) A job arrives only under the number it was granted: a user that
// drew N cannot send its job as N+2 and so take that number from the
// user who draws it next.
TEST_F(cluster, TrustAJobCannotTakeAnotherUsersJobNumber)
{
    NEEDS_ROAD();
    startCluster();
    TestUser& owner = user("vxtr6o");
    TestUser& other = user("vxtr6x");
    std::string drawn = send(other.name(), "SCHEDD_STREAM_PORT", 0, "getjobid");
    ASSERT_EQ(drawn.compare(0, 7, "number "), 0) << drawn;
    int n = std::atoi(drawn.c_str() + 7);
    ASSERT_GT(n, 0);
    const std::string taken = c->host() + "." + std::to_string(n + 2);
    std::string forged = jobFile(other, "forged", "true");
    EXPECT_EQ(send(other.name(), "SCHEDD_STREAM_PORT", 0, "job:" + forged + ":" + std::to_string(n) + ":" + taken),
              "arrived 0 -1");
    // Nothing of it was kept.
    EXPECT_FALSE(contains(c->run("root", {"kwq"}, "/").output, taken + ".0"));

    // The owner's next submissions draw N+1 and N+2; each is taken and
    // runs as the owner's.
    std::vector<std::string> mine;
    for (int i = 0; i < 3; i++) {
        std::string id = submit(owner, jobFile(owner, "mine" + std::to_string(i), "true"));
        if (id.empty()) break;
        mine.push_back(id);
        if (std::atoi(id.substr(id.rfind('.') + 1).c_str()) >= n + 2) break;
    }
    EXPECT_EQ(mine.empty() ? "" : mine.back(), taken) << join(mine);
    for (const std::string& id : mine) {
        std::vector<std::string> h = awaitHistory(id);
        ASSERT_EQ(h.size(), 1u) << id;
        EXPECT_EQ(field(h[0], "owner"), owner.name()) << h[0];
    }
    // The sender's own submissions are taken as before.
    std::string own = submit(other, jobFile(other, "own", "true"));
    EXPECT_EQ(awaitHistory(own).size(), 1u);
}

}  // namespace
