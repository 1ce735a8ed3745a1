// The one-machine cluster with its job queue daemon drained, flushed and
// resumed: an administrator's kwctl reaches it through the master, kwstatus
// shows its state, a drained daemon takes no job, and only a daemon of this
// machine may change its state.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_case.h"
#include "file_text.h"

namespace {

std::string sender_program() { return std::string(VORAX_BIN_DIR) + "/../tests/helper_daemon_sender"; }

class ScheddControlCase : public ClusterCase {
protected:
    // The job queue daemon's state on this machine's kwstatus line (its
    // second column), empty when the machine is not listed.
    std::string scheddState() { return kwstatusColumn(1); }
    bool awaitScheddState(const std::string& want, int ms = 30000)
    {
        return wait_for([&] { return scheddState() == want; }, ms, 100);
    }
    // One empty request of code to the job queue daemon as user (no
    // answer is read); the line the sender printed.
    std::string sendBare(const std::string& user, int code)
    {
        CommandResult r = c->run(user,
                                 {sender_program(), "--port", std::to_string(c->port("SCHEDD_STREAM_PORT")),
                                  "--code", std::to_string(code), "--body", "bare"},
                                 "/", 40000);
        return r.output;
    }
    std::string scheddLog() const { return read_file(c->dir() + "/log/ScheddLog"); }
};

// Drain with nothing busy: Drained at once, kwsubmit refused with 2512-461
// and no job number drawn; resume: Avail, and a job queued before the
// drain runs.
TEST_F(ScheddControlCase, DrainRefusesSubmissionsAndResumeRunsWhatWaited)
{
    NEEDS_ROAD();
    startCluster();
    TestUser& u = user("vxsc1");
    ASSERT_TRUE(awaitScheddState("Avail")) << kwstatus();
    // The job waits on a drained execution daemon, so nothing is busy.
    CommandResult r = c->run(admin->name(), {"kwctl", "drain", "startd"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::string waited = submit(u, jobFile(u, "waited", "true"));
    r = c->run(admin->name(), {"kwctl", "drain", "schedd"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(awaitScheddState("Drned")) << kwstatus();
    r = c->run(u.name(), {"kwsubmit", jobFile(u, "refused", "true")}, c->jobDir(u));
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "2512-461")) << r.output;
    EXPECT_TRUE(first_quoted(r.output).empty()) << r.output;
    EXPECT_TRUE(contains(scheddLog(), "GET_JOBID: Schedd is drained. No jobid returned."));
    r = c->run(admin->name(), {"kwctl", "resume", "schedd"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(awaitScheddState("Avail")) << kwstatus();
    r = c->run(admin->name(), {"kwctl", "resume", "startd"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(awaitHistory(waited).size(), 1u) << waited;
}

// A drain while a step runs: Draining, then Drained when it ends. A flush
// sent by hand (root, this machine) while a step runs: Flushing, and it
// stays so after the step ended. A test user's drain changes nothing.
TEST_F(ScheddControlCase, DrainingWaitsForTheRunningStepAndFlushingStays)
{
    NEEDS_ROAD();
    if (access(sender_program().c_str(), X_OK) != 0) GTEST_SKIP() << "not built yet: " << sender_program();
    startCluster();
    TestUser& u = user("vxsc2");
    std::string dir = c->jobDir(u);
    auto runningJob = [&](const std::string& name) {
        std::string go = dir + "/" + name + ".go", started = dir + "/" + name + ".started";
        std::string id = submit(u, jobFile(u, name,
                                           "touch " + started + "; n=0; while [ ! -f " + go +
                                               " ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done"));
        EXPECT_TRUE(wait_for([&] { return access(started.c_str(), F_OK) == 0; }, kJobMs)) << id;
        return std::make_pair(id, go);
    };

    auto first = runningJob("drained");
    // A user's drain, sent straight to the daemon, is refused by its class.
    sendBare(u.name(), 45);
    settle(3000);
    EXPECT_EQ(scheddState(), "Avail") << kwstatus();
    EXPECT_FALSE(contains(scheddLog(), "DRAIN_COMMAND: Schedd is draining."));

    CommandResult r = c->run(admin->name(), {"kwctl", "drain", "schedd"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(awaitScheddState("Drning")) << kwstatus();
    std::ofstream(first.second).close();
    EXPECT_EQ(awaitHistory(first.first).size(), 1u);
    EXPECT_TRUE(awaitScheddState("Drned")) << kwstatus();

    r = c->run(admin->name(), {"kwctl", "resume", "schedd"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(awaitScheddState("Avail")) << kwstatus();
    auto second = runningJob("flushed");
    sendBare("root", 47);
    // kwstatus's short table has no column text for the flush states (its
    // table knows Avail, Drned and Drning): it shows neither of those.
    auto flushing = [&] {
        std::string s = scheddState();
        return !s.empty() && s != "Avail" && s != "Drned" && s != "Drning";
    };
    EXPECT_TRUE(wait_for(flushing, 30000, 100)) << kwstatus();
    std::ofstream(second.second).close();
    EXPECT_EQ(awaitHistory(second.first).size(), 1u);
    // Three machine reports (SCHEDD_INTERVAL) later it is still flushing.
    settle(3000);
    EXPECT_TRUE(flushing()) << kwstatus();
    r = c->run(admin->name(), {"kwctl", "resume", "schedd"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(awaitScheddState("Avail")) << kwstatus();
}

}  // namespace
