// The restarter's remote tasks: each run of task instances on one machine
// is started through the spawn interface of the running job, its command
// the launch prefix, and its output is forwarded beside the master task's.
// The execution daemon (and the step's starter behind it) is a fake one on
// the loopback interface.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "file_text.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "munge_fixture.h"
#include "run_program.h"
#include "spawn_peer.h"
#include "tavr_job.h"

namespace {

const std::string kBin = VORAX_BIN_DIR;
const char* const kStep = "node1.example.com.21.0";

// What one spawn connection asked for.
struct Seen {
    int code = 0;
    std::string step;
    std::string command;
};

class RestarterRemoteTasks : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        dir = make_temp_dir("restarter");
        ASSERT_FALSE(dir.empty());
        chmod(dir.c_str(), 0755);
        daemon = std::make_unique<FakeDaemon>(spawnAnswer([this](int code, KwStream& s) { serve(code, s); }));
        ASSERT_TRUE(daemon->start());
    }
    void TearDown() override
    {
        daemon.reset();
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }

    // The daemon's and the starter's part of one connection; the task
    // "runs" by writing a line on the connection, which then closes.
    void serve(int code, KwStream& s)
    {
        std::lock_guard<std::mutex> g(mtx);
        Seen one;
        one.code = code;
        size_t n = seen.size();
        int first = n < firsts.size() ? firsts[n] : 0;
        one.step = answerSpawnStep(s, first);
        if (first >= 0) {
            string cmd;
            int io = 0;
            s.route(cmd);
            if (code == CMD_SpawnMpichParallelTaskCmd) xdr_int(s.xdr(), &io);
            s.skiprecord();
            one.command = cmd.chars();
            answerSpawnRequest(s, 0);
            std::string line = "remote task " + std::to_string(n) + "\n";
            (void)!::send(s.get_fd(), line.data(), line.size(), MSG_NOSIGNAL);
        }
        seen.push_back(one);
    }

    std::string writeJob(Job* job)
    {
        std::string path = dir + "/kwjob";
        job->writeJobToFile(string(path.c_str()));
        job->rel_ref(nullptr);
        chmod(path.c_str(), 0644);
        return path;
    }

    ProgramResult restart(const std::string& jobFile, const std::string& insert)
    {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "VORAX_CATALOG_PATH=" + kBin + "/../share/nls",
                                        "VORAX_JOBINFO_FILE=" + jobFile,
                                        "TAVR_INSERT=" + insert,
                                        std::string("VORAX_STEP_ID=") + kStep,
                                        "VORAX_STARTD_PORT=" + std::to_string(daemon->port()),
                                        "VORAX_MUNGE_SOCKET=" + MungeDaemon::shared()->socketPath()};
        return run_program(kBin + "/kw_tavr-restarter", {"kw_tavr-restarter"}, env);
    }

    std::vector<Seen> connections()
    {
        std::lock_guard<std::mutex> g(mtx);
        return seen;
    }

    std::string dir;
    std::unique_ptr<FakeDaemon> daemon;
    std::mutex mtx;
    std::vector<Seen> seen;
    std::vector<int> firsts;   // the daemon's first answer per connection (default 0)
};

TEST_F(RestarterRemoteTasks, EachRunOfInstancesOnOneMachineStartsOneRemoteTaskWithThePrefix)
{
    // Instances on 127.0.0.1, 127.0.0.1 (same run), localhost, then
    // 127.0.0.1 again across the next node: three remote tasks.
    std::string job = writeJob(makeTavrJob({{"127.0.0.1", "127.0.0.1", "localhost"}, {"127.0.0.1"}}));
    ProgramResult r = restart(job, "/bin/echo master");
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    std::vector<Seen> c = connections();
    ASSERT_EQ(c.size(), 3u) << r.err;
    for (const Seen& s : c) {
        EXPECT_EQ(s.code, CMD_SpawnParallelTaskManager);
        EXPECT_EQ(s.step, kStep);
        EXPECT_EQ(s.command, "/bin/echo master");
    }
    // Every output reaches standard output, each under its descriptor.
    for (const char* line : {">: master\n", ">: remote task 0\n", ">: remote task 1\n", ">: remote task 2\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in " << r.out;
    EXPECT_EQ(r.out.find("kw_tavr-restarter: <fd "), 0u) << r.out;
}

TEST_F(RestarterRemoteTasks, AnMpichStepTakesTheMpichSpawnForm)
{
    Job* j = makeTavrJob({{"127.0.0.1"}});
    UiLink<JobStep>* cur = nullptr;
    j->getFirstJobStep(cur)->stepVars()->flags |= StepVars::MPICH;
    ProgramResult r = restart(writeJob(j), "/bin/true");
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    std::vector<Seen> c = connections();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].code, CMD_SpawnMpichParallelTaskCmd);
    EXPECT_EQ(c[0].command, "/bin/true");
    EXPECT_NE(r.out.find(">: remote task 0\n"), std::string::npos) << r.out;
}

TEST_F(RestarterRemoteTasks, ARefusedRemoteTaskEndsTheRunBeforeTheNextOne)
{
    firsts = {0, -8};
    std::string job = writeJob(makeTavrJob({{"127.0.0.1"}, {"localhost"}, {"127.0.0.1"}}));
    // A master task that would run on: it notes its pid and sleeps.
    std::string master = dir + "/master", pidFile = dir + "/master.pid";
    std::ofstream(master) << ("#!/bin/sh\necho $$ > " + pidFile + ".new\nmv " + pidFile + ".new " + pidFile +
                              "\nexec sleep 30\n");
    chmod(master.c_str(), 0755);
    ProgramResult r = restart(job, master);
    EXPECT_EQ(r.exitCode(), 1);
    // The spawn interface's own reason is the one printed.
    EXPECT_NE(r.err.find("was refused (-8)"), std::string::npos) << r.err;
    EXPECT_EQ(connections().size(), 2u) << "no task started after the failure";
    EXPECT_EQ(r.out, "");
    // The master task was stopped (it may not have got as far as its note).
    for (int i = 0; i < 50 && access(pidFile.c_str(), F_OK) != 0; ++i) usleep(20000);
    if (access(pidFile.c_str(), F_OK) == 0) {
        pid_t pid = static_cast<pid_t>(std::stol(read_file(pidFile)));
        bool gone = ::kill(pid, 0) != 0;
        if (!gone) ::kill(pid, SIGKILL);
        EXPECT_TRUE(gone) << "the master task runs on";
    }
}

TEST_F(RestarterRemoteTasks, AnUnreachableDaemonGivesTheConnectFailure)
{
    std::string job = writeJob(makeTavrJob({{"127.0.0.1"}}));
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "VORAX_CATALOG_PATH=" + kBin + "/../share/nls",
                                    "VORAX_JOBINFO_FILE=" + job, "TAVR_INSERT=/bin/true",
                                    std::string("VORAX_STEP_ID=") + kStep,
                                    "VORAX_MUNGE_SOCKET=" + MungeDaemon::shared()->socketPath()};
    // A port nobody listens on any more.
    int port = daemon->port();
    daemon.reset();
    env.push_back("VORAX_STARTD_PORT=" + std::to_string(port));
    ProgramResult r = run_program(kBin + "/kw_tavr-restarter", {"kw_tavr-restarter"}, env);
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_NE(r.err.find("Cannot connect to the execution daemon on 127.0.0.1"), std::string::npos) << r.err;
}

}  // namespace
