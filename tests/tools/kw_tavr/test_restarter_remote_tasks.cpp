// The restarter's remote tasks: each run of task instances on one machine
// is started through the spawn interface of the running job, its command
// the launch prefix, and its output is forwarded beside the master task's.
// The execution daemon (and the step's starter behind it) is a fake one on
// the loopback interface. Over our checkpoint library's restart prefix the
// checkpointed task comes back once, however many launches run the prefix.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include "task_output.h"
#include "tavr/tavr_api.h"
#include "tavr_job.h"

extern char** environ;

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
            if (runCommands) {
                runOnConnection(one.command, s.get_fd());
            } else {
                std::string line = "remote task " + std::to_string(n) + "\n";
                (void)!::send(s.get_fd(), line.data(), line.size(), MSG_NOSIGNAL);
            }
        }
        seen.push_back(one);
    }

    // As the step's starter runs a parallel task: "/bin/sh -c <command>",
    // the connection its standard files; waits for its end (20 s at most).
    static void runOnConnection(const std::string& command, int fd)
    {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&fa, fd, i);
        std::string c = command;
        char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), &c[0], nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ) == 0) {
            int st = 0;
            for (int i = 0; i < 1000 && waitpid(pid, &st, WNOHANG) == 0; ++i) usleep(20000);
            if (waitpid(pid, &st, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
            }
        }
        posix_spawn_file_actions_destroy(&fa);
    }

    std::string writeJob(Job* job)
    {
        std::string path = dir + "/kwjob";
        job->writeJobToFile(string(path.c_str()));
        job->rel_ref(nullptr);
        chmod(path.c_str(), 0644);
        return path;
    }

    ProgramResult restart(const std::string& jobFile, const std::string& insert,
                          const std::vector<std::string>& more = {})
    {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "VORAX_CATALOG_PATH=" + kBin + "/../share/nls",
                                        "VORAX_JOBINFO_FILE=" + jobFile,
                                        "TAVR_INSERT=" + insert,
                                        std::string("VORAX_STEP_ID=") + kStep,
                                        "VORAX_STARTD_PORT=" + std::to_string(daemon->port()),
                                        "VORAX_MUNGE_SOCKET=" + MungeDaemon::shared()->socketPath()};
        env.insert(env.end(), more.begin(), more.end());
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
    bool runCommands = false;  // the fake starter runs each command it is sent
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

// g_prefix: the launch prefix our library hands to the callback.
std::vector<std::string> g_prefix;

int capturePrefix(tavr_mode_t, int, const char**, const char*, const char**, int argc, char** argv, void*)
{
    g_prefix.assign(argv, argv + argc);
    return 0;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string t;
    for (const std::string& w : words) t += (t.empty() ? "" : " ") + w;
    return t;
}

// A parallel step of one task, checkpointed by our library with "-k": its
// restart runs the library's prefix for the master task and again for the
// task instance beside it, and the task counts on from its checkpoint once.
TEST_F(RestarterRemoteTasks, AOneTaskStepRestartedThroughOurLibraryRestoresItsTaskOnce)
{
    void* lib = dlopen((kBin + "/../lib/tavr/libtavr.so").c_str(), RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    std::shared_ptr<void> closeLib(lib, dlclose);
    auto execute = reinterpret_cast<tavr_execute_t>(dlsym(lib, "tavr_execute"));
    auto restartLib = reinterpret_cast<tavr_restart_t>(dlsym(lib, "tavr_restart"));
    auto checkpoint = reinterpret_cast<tavr_checkpoint_t>(dlsym(lib, "tavr_checkpoint"));
    ASSERT_TRUE(execute && restartLib && checkpoint);
    const std::string registry = "TAVR_REGISTRY_DIR=" + dir + "/registry";
    setenv("TAVR_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
    std::shared_ptr<void> unset(nullptr, [](void*) { unsetenv("TAVR_REGISTRY_DIR"); });
    const std::string gen = dir + "/ckpt_0";
    ASSERT_EQ(mkdir(gen.c_str(), 0700), 0);

    // Started behind the execute prefix, checkpointed and stopped.
    ASSERT_EQ(execute("21", "net0", 0, 0, 0, nullptr, "255.255.255.0", nullptr, nullptr, capturePrefix, nullptr,
                      nullptr, nullptr, nullptr, nullptr),
              nullptr);
    std::vector<std::string> argv = g_prefix;
    argv.insert(argv.end(), {kBin + "/../tests/helper_ckpt_counter", "20", "40"});
    const std::string first = dir + "/first";
    pid_t task = start_with_output(argv, first);
    std::shared_ptr<void> reap(nullptr, [task](void*) {
        ::kill(task, SIGKILL);
        waitpid(task, nullptr, 0);
    });
    ASSERT_TRUE(wait_for_text(first, "count 5\n"));
    tavr_error_t* e = checkpoint("21", gen.c_str(), "-k", nullptr, nullptr);
    ASSERT_EQ(e, nullptr) << e->name << ": " << e->message;
    const std::string state = read_file(gen + "/ckpt.state");
    ASSERT_GT(state.size(), 32u);
    const std::string saved = state.c_str() + 32;

    g_prefix.clear();
    e = restartLib("21", "net0", 0, nullptr, gen.c_str(), nullptr, capturePrefix, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(e, nullptr) << e->name << ": " << e->message;
    // The step as its job queue daemon makes it: the master task and the
    // one task instance on the same machine.
    Job* job = makeTavrJob({{"127.0.0.1"}});
    UiLink<JobStep>* cur = nullptr;
    UiList<Node>::cursor_t nc = nullptr;
    Task* master = new Task();
    master->parallelType = Task::MASTER;
    TaskInstance* ti = new TaskInstance();
    ti->machineName = "127.0.0.1";
    master->addTaskInstance(ti);
    job->getFirstJobStep(cur)->nodes.next(nc)->addTask(master);
    runCommands = true;
    ProgramResult r = restart(writeJob(job), joined(g_prefix), {registry});
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    std::vector<Seen> c = connections();
    ASSERT_EQ(c.size(), 1u) << r.err;
    EXPECT_EQ(c[0].command, joined(g_prefix));
    EXPECT_EQ(occurrences(r.out, ">: restored " + saved + "\n"), 1) << r.out;
    EXPECT_EQ(occurrences(r.out, "restored "), 1) << r.out;
    EXPECT_EQ(occurrences(r.out, "count 40\n"), 1) << r.out;
    EXPECT_EQ(r.out.find("count 0\n"), std::string::npos) << r.out;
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
