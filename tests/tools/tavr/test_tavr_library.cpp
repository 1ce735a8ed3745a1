// Our stand-in checkpoint library and its runner: a cooperating task
// started through the launch prefix is checkpointed (running on, then
// stopped with "-k") and restarted from its newest checkpoint, counting on
// from the saved count; a task that does not cooperate is refused and left
// running; damaged checkpoints and bad names are refused before anything
// starts.
#include <dlfcn.h>
#include <dirent.h>
#include <fcntl.h>

#include <cstring>
#include <fstream>

#include "tavr/tavr_api.h"
#include "tavr_tasks.h"

namespace {

const std::string kLib = std::string(VORAX_BIN_DIR) + "/../lib/tavr/libtavr.so";

std::vector<std::string> g_prefix;
int g_mode = -1;

int capture(tavr_mode_t mode, int, const char**, const char*, const char**, int argc, char** argv, void*)
{
    g_mode = mode;
    g_prefix.assign(argv, argv + argc);
    return 0;
}

class TavrLibrary : public TavrTasks {
protected:
    void SetUp() override
    {
        TavrTasks::SetUp();
        handle = dlopen(kLib.c_str(), RTLD_NOW);
        ASSERT_NE(handle, nullptr) << dlerror();
        exec = reinterpret_cast<tavr_execute_t>(dlsym(handle, "tavr_execute"));
        restart = reinterpret_cast<tavr_restart_t>(dlsym(handle, "tavr_restart"));
        ckpt = reinterpret_cast<tavr_checkpoint_t>(dlsym(handle, "tavr_checkpoint"));
        ASSERT_TRUE(exec && restart && ckpt);
        g_prefix.clear();
    }
    void TearDown() override
    {
        TavrTasks::TearDown();
        if (handle)
            dlclose(handle);
    }
    tavr_error_t* execute(const char* jobid)
    {
        return exec(jobid, "net0", 0, 0, 0, nullptr, "255.255.255.0", nullptr, nullptr, capture, nullptr, nullptr,
                    nullptr, nullptr, nullptr);
    }
    tavr_error_t* restartFrom(const char* jobid, const std::string& d)
    {
        return restart(jobid, "net0", 0, nullptr, d.c_str(), nullptr, capture, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr);
    }
    // Starts the prefix and the arguments, standard output to out.
    pid_t start(std::vector<std::string> args, const std::string& out)
    {
        std::vector<std::string> all = g_prefix;
        all.insert(all.end(), args.begin(), args.end());
        return TavrTasks::start(all, out);
    }
    bool waitFor(const std::string& path, const std::string& text) { return wait_for_text(path, text); }
    std::string gen(int n)
    {
        std::string g = dir + "/ckpt_" + std::to_string(n);
        mkdir(g.c_str(), 0700);
        return g;
    }

    void* handle = nullptr;
    tavr_execute_t exec = nullptr;
    tavr_restart_t restart = nullptr;
    tavr_checkpoint_t ckpt = nullptr;
};

TEST_F(TavrLibrary, CooperatingTaskIsCheckpointedAndRestartedFromItsCount)
{
    ASSERT_EQ(execute("17"), nullptr);
    EXPECT_EQ(g_mode, 0);
    ASSERT_EQ(g_prefix.size(), 4u);
    EXPECT_EQ(g_prefix[1], "--jobid");
    EXPECT_EQ(g_prefix[3], "--");
    std::string out = dir + "/out";
    pid_t task = start({kCounter, "20", "100000"}, out);
    ASSERT_TRUE(waitFor(out, "count 5\n"));

    // A checkpoint that lets the task run on.
    std::string g0 = gen(0);
    tavr_error_t* e = ckpt("17", g0.c_str(), nullptr, nullptr, nullptr);
    ASSERT_EQ(e, nullptr) << e->name << ": " << e->message;
    int first = atoi(savedCount(g0).c_str());
    EXPECT_GE(first, 5);
    ASSERT_TRUE(waitFor(out, "count " + std::to_string(first + 5) + "\n")) << "the task runs on";

    // "-k" stops it after the save.
    std::string g1 = gen(1);
    e = ckpt("17", g1.c_str(), "-k", nullptr, nullptr);
    ASSERT_EQ(e, nullptr) << e->name << ": " << e->message;
    int st = reap(task);
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    int saved = atoi(savedCount(g1).c_str());
    EXPECT_GT(saved, first + 4);

    // The restart form starts the saved program again from the newest state.
    ASSERT_EQ(symlink("ckpt_1", (dir + "/ckpt_current").c_str()), 0);
    ASSERT_EQ(restartFrom("17", dir + "/ckpt_current"), nullptr);
    EXPECT_EQ(g_mode, 1);
    ASSERT_EQ(g_prefix.size(), 6u);
    EXPECT_EQ(g_prefix[3], "--directory");
    EXPECT_EQ(g_prefix[4], g1) << "the link is resolved";
    EXPECT_EQ(g_prefix[5], "--once");
    std::string out2 = dir + "/out2";
    task = start({}, out2);
    ASSERT_TRUE(waitFor(out2, "count " + std::to_string(saved + 3) + "\n"));
    std::string after = read_file(out2);
    EXPECT_EQ(after.rfind("restored " + std::to_string(saved) + "\ncount " + std::to_string(saved) + "\n", 0), 0u)
        << after;
    EXPECT_EQ(after.find("count 0\n"), std::string::npos);
    // The same restart launched again (a parallel step's remote task) has
    // nothing to start: it ends at once, the task staying the registered one.
    std::string pid = read_file(dir + "/registry/17/pid");
    std::string out3 = dir + "/out3";
    int again = reap(start({}, out3));
    EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again;
    EXPECT_EQ(read_file(out3), "");
    EXPECT_EQ(read_file(dir + "/registry/17/pid"), pid);
    // The restarted task is registered again and can be checkpointed.
    std::string g2 = gen(2);
    e = ckpt("17", g2.c_str(), "-k", nullptr, nullptr);
    ASSERT_EQ(e, nullptr) << e->name << ": " << e->message;
    EXPECT_GE(atoi(savedCount(g2).c_str()), saved + 3);
    reap(task);
}

// The restart mark names the host that armed it: a launch on another
// host starts nothing and leaves the mark to that host's launch. A launch
// that cannot register the task leaves the mark too, and the next launch
// starts the task.
TEST_F(TavrLibrary, ARestartIsTakenOnItsOwnHostByALaunchThatStartsTheTask)
{
    ASSERT_EQ(execute("23"), nullptr);
    pid_t task = start({kCounter, "20", "100000"}, dir + "/out");
    ASSERT_TRUE(waitFor(dir + "/out", "count 2\n"));
    std::string g = gen(0);
    tavr_error_t* e = ckpt("23", g.c_str(), "-k", nullptr, nullptr);
    ASSERT_EQ(e, nullptr) << e->name << ": " << e->message;
    reap(task);
    const std::string saved = savedCount(g);
    ASSERT_EQ(restartFrom("23", g), nullptr);
    const std::string mark = g + "/restart";
    const std::string armed = read_file(mark);
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_NE(armed.find("\n" + std::string(host) + "\n"), std::string::npos) << armed;
    const std::string control = dir + "/registry/23";
    const std::string pid = read_file(control + "/pid");
    auto setMark = [&](const std::string& text) {
        std::ofstream(mark, std::ios::trunc) << text;
    };

    setMark("1700000000000000000\nelsewhere.invalid\n");
    int st = reap(start({}, dir + "/out1"));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_TRUE(read_file(dir + "/out1").empty()) << "a task started";
    EXPECT_EQ(read_file(mark), "1700000000000000000\nelsewhere.invalid\n") << "another host's launch took it";
    EXPECT_EQ(read_file(control + "/pid"), pid);

    // The task's arguments cannot be registered (a directory in the way).
    setMark(armed);
    ASSERT_EQ(unlink((control + "/argv").c_str()), 0);
    ASSERT_EQ(mkdir((control + "/argv").c_str(), 0700), 0);
    st = reap(start({}, dir + "/out2"));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 127) << st;
    EXPECT_EQ(read_file(mark), armed) << "the failed launch took the restart";
    ASSERT_EQ(rmdir((control + "/argv").c_str()), 0);

    task = start({}, dir + "/out3");
    ASSERT_TRUE(waitFor(dir + "/out3", "restored " + saved + "\n"));
    EXPECT_NE(access(mark.c_str(), F_OK), 0);
    DIR* dd = opendir(g.c_str());
    ASSERT_NE(dd, nullptr);
    int left = 0;
    while (struct dirent* ent = readdir(dd)) left += strncmp(ent->d_name, "restart", 7) == 0;
    closedir(dd);
    EXPECT_EQ(left, 0) << "a mark or a put-aside mark is left";
}

TEST_F(TavrLibrary, TaskThatDoesNotCooperateIsRefusedAndRunsOn)
{
    ASSERT_EQ(execute("18"), nullptr);
    std::string out = dir + "/out";
    pid_t task = start({"/bin/sleep", "30"}, out);
    ASSERT_TRUE(registered("18"));
    std::string g = gen(0);
    tavr_error_t* e = ckpt("18", g.c_str(), "-k", nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "TAVR_ENOTCOOP");
    EXPECT_NE(std::string(e->message).find("transparent checkpointing of arbitrary processes is not available"),
              std::string::npos);
    int st = 0;
    EXPECT_EQ(waitpid(task, &st, WNOHANG), 0) << "the task was not signalled";
    EXPECT_NE(access((g + "/ckpt.state").c_str(), F_OK), 0);
}

TEST_F(TavrLibrary, BadCheckpointsAndNamesAreRefusedBeforeAnythingStarts)
{
    // A complete checkpoint to damage.
    ASSERT_EQ(execute("19"), nullptr);
    pid_t task = start({kCounter, "20", "100000"}, dir + "/out");
    ASSERT_TRUE(waitFor(dir + "/out", "count 2\n"));
    std::string g = gen(0);
    ASSERT_EQ(ckpt("19", g.c_str(), "-k", nullptr, nullptr), nullptr);
    reap(task);
    std::string cut = dir + "/cut";
    ASSERT_EQ(std::system(("cp -a " + g + " " + cut).c_str()), 0);
    ASSERT_EQ(truncate((cut + "/ckpt.state").c_str(), 33), 0);
    std::string blank = dir + "/a b";
    ASSERT_EQ(std::system(("cp -a " + g + " '" + blank + "'").c_str()), 0);
    std::string bare = gen(5);

    struct Case {
        const char* what;
        const char* jobid;
        std::string directory;
        const char* name;
        const char* text;
    };
    const std::vector<Case> restarts = {
        {"truncated state", "19", cut, "TAVR_EBADCKPT", "2512-997"},
        {"no checkpoint there", "19", dir + "/missing", "TAVR_ENOCKPT", ""},
        {"no saved task", "19", bare, "TAVR_ENOCKPT", ""},
        {"blank in the directory", "19", blank, "TAVR_EINVAL", ""},
        {"job id with a slash", "../19", g, "TAVR_EINVAL", ""},
    };
    for (const Case& c : restarts) {
        g_prefix.clear();
        tavr_error_t* e = restartFrom(c.jobid, c.directory);
        ASSERT_NE(e, nullptr) << c.what;
        EXPECT_STREQ(e->name, c.name) << c.what;
        EXPECT_NE(std::string(e->message).find(c.text), std::string::npos) << c.what << ": " << e->message;
        EXPECT_TRUE(g_prefix.empty()) << c.what << ": the callback was not called";
    }
    for (const char* jobid : {"404", "../19", ""}) {
        tavr_error_t* e = ckpt(jobid, g.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(e, nullptr) << jobid;
        EXPECT_STREQ(e->name, "TAVR_ENOTASK") << jobid;
    }
    EXPECT_NE(execute("a b"), nullptr);
    EXPECT_TRUE(g_prefix.empty());
}

}  // namespace
