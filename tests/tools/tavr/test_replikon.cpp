// The checkpoint product's program: a cooperating task started under
// "replikon --jobid" is checkpointed into alternating generations, each
// good checkpoint moving "ckpt_current"; terminate leaves it frozen until a
// halt command ends it; a restart from "ckpt_current" counts on from the
// saved count. Failures answer a header and one line and exit 2 for a job
// without a running task, 1 otherwise, 3 on wrong arguments.
#include <cstdint>
#include <cstring>

#include "child_process.h"
#include "run_program.h"
#include "tavr_tasks.h"

namespace {

const std::string kReplikon = std::string(VORAX_BIN_DIR) + "/replikon";
const std::string kVekHalt = std::string(VORAX_BIN_DIR) + "/kw_vek-halt";

struct Answer {
    int exit = -1;
    int32_t head[4] = {99, 99, 99, 99};  // rc, primary, secondary 1, secondary 2
    std::string message;                 // what follows the header
    std::string err;
};

class Replikon : public TavrTasks {
protected:
    void SetUp() override
    {
        TavrTasks::SetUp();
        base = dir + "/base";
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    }
    pid_t startUnder(const std::string& jobid, std::vector<std::string> args, const std::string& out)
    {
        args.insert(args.begin(), {kReplikon, "--jobid", jobid, "--"});
        return start(args, out);
    }
    Answer run(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
    {
        std::vector<std::string> argv = {kReplikon};
        argv.insert(argv.end(), args.begin(), args.end());
        ProgramResult r = run_program(kReplikon, argv, env.empty() ? env : environment_with(env));
        Answer a;
        a.exit = r.exitCode();
        a.err = r.err;
        if (r.out.size() >= sizeof a.head) {
            memcpy(a.head, r.out.data(), sizeof a.head);
            a.message = r.out.substr(sizeof a.head);
        }
        return a;
    }
    Answer checkpoint(const std::string& gen, const std::string& jobid, const char* mode)
    {
        return run({"--checkpoint", gen, jobid, mode});
    }
    std::string current()
    {
        char buf[256];
        ssize_t n = readlink((base + "/ckpt_current").c_str(), buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    static char procState(pid_t p)
    {
        std::string s = read_file("/proc/" + std::to_string(p) + "/stat");
        size_t close = s.rfind(')');
        return close != std::string::npos && close + 2 < s.size() ? s[close + 2] : '?';
    }
    // The task's last "count N" line, -1 before the first.
    static long lastCount(const std::string& out)
    {
        std::string t = read_file(out);
        size_t at = t.rfind("count ");
        return at == std::string::npos ? -1 : atol(t.c_str() + at + 6);
    }

    std::string base;
};

// A good checkpoint: exit 0, a header of zeros and no message.
void expectGood(const Answer& a)
{
    EXPECT_EQ(a.exit, 0) << a.message << a.err;
    for (int32_t v : a.head)
        EXPECT_EQ(v, 0);
    EXPECT_EQ(a.message, "");
}

TEST_F(Replikon, GenerationsAlternateAndTerminateFreezesTheTaskUntilItsHalt)
{
    std::string out = dir + "/out";
    pid_t task = startUnder("31", {kCounter, "20", "100000"}, out);
    ASSERT_TRUE(wait_for_text(out, "count 3\n"));

    struct Step {
        const char* gen;
        const char* mode;
    };
    long saved = -1;
    for (const Step& s : std::vector<Step>{{"ckpt_0", "continue"}, {"ckpt_1", "continue"}, {"ckpt_0", "terminate"}}) {
        SCOPED_TRACE(std::string(s.gen) + " " + s.mode);
        std::string gen = base + "/" + s.gen;
        Answer a = checkpoint(gen, "31", s.mode);
        expectGood(a);
        struct stat st;
        ASSERT_EQ(lstat(gen.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(current(), s.gen);
        long count = atol(savedCount(gen).c_str());
        EXPECT_GT(count, saved) << "a new state each time";
        saved = count;
        EXPECT_FALSE(read_file(gen + "/argv").empty());
        if (strcmp(s.mode, "continue") == 0) {
            EXPECT_TRUE(wait_for_text(out, "count " + std::to_string(count + 3) + "\n")) << "it runs on";
        }
    }
    // Frozen, not ended: the state stays 'T' and the count does not move.
    EXPECT_TRUE(wait_for([&] { return procState(task) == 'T'; }, 5000, 10));
    long frozen = lastCount(out);
    settle(200);
    EXPECT_EQ(lastCount(out), frozen);

    // A frozen task cannot answer another request.
    Answer late = run({"--checkpoint", base + "/ckpt_1", "31", "continue"}, {"TAVR_CKPT_WAIT=1"});
    EXPECT_EQ(late.exit, 1);
    EXPECT_EQ(late.head[1], 5) << late.message;
    EXPECT_EQ(current(), "ckpt_0") << "a failed checkpoint leaves the link";

    ProgramResult halt = run_program(kVekHalt, {kVekHalt, "31"});
    EXPECT_EQ(halt.exitCode(), 0) << halt.err;
    int st = reap(task);
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

TEST_F(Replikon, FailuresAnswerTheirCodeAndOneLine)
{
    startUnder("32", {"/bin/sleep", "30"}, dir + "/out32");
    ASSERT_TRUE(registered("32"));
    std::string other = dir + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(symlink(other.c_str(), (base + "/ckpt_1").c_str()), 0);

    struct Case {
        const char* what;
        std::string gen;
        const char* jobid;
        int exit;
        int primary;
        int secondary;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"no cooperation", base + "/ckpt_0", "32", 1, 3, 0,
         "transparent checkpointing of arbitrary processes is not available"},
        {"unknown job id", base + "/ckpt_0", "404", 2, 1, 0, "No task is registered under job id 404"},
        {"generation is a link", base + "/ckpt_1", "32", 1, 2, 0, "is not a directory of this user"},
        {"no base", dir + "/missing/ckpt_0", "32", 1, 2, ENOENT, "(errno 2)"},
        {"not a generation", base + "/ckpt_2", "32", 1, 2, 0, "ckpt_0 or ckpt_1"},
        {"relative", "base/ckpt_0", "32", 1, 2, 0, "ckpt_0 or ckpt_1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = checkpoint(c.gen, c.jobid, "terminate");
        EXPECT_EQ(a.exit, c.exit);
        EXPECT_EQ(a.head[0], -1);
        EXPECT_EQ(a.head[1], c.primary);
        EXPECT_EQ(a.head[2], c.secondary);
        EXPECT_EQ(a.head[3], 0);
        EXPECT_NE(a.message.find(c.text), std::string::npos) << a.message;
        ASSERT_FALSE(a.message.empty());
        EXPECT_EQ(a.message.find('\n'), a.message.size() - 1) << "one line";
        EXPECT_EQ(a.err, "") << "written once, on standard output";
        EXPECT_EQ(current(), "");
    }
    EXPECT_EQ(access((other + "/ckpt.state").c_str(), F_OK), -1);
    std::string sleeper = read_file(dir + "/registry/32/pid");
    EXPECT_EQ(procState(atoi(sleeper.c_str())), 'S') << "the task that does not cooperate is left alone";

    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"--checkpoint", base + "/ckpt_0", "32"},
        {"--checkpoint", base + "/ckpt_0", "32", "pause"},
        {"--checkpoint", base + "/ckpt_0", "../32", "continue"},
        {"--jobid", "32"},
        {"--jobid", "32", "--"},
        {"--restart", "32"},
    };
    for (const std::vector<std::string>& args : wrong) {
        Answer a = run(args);
        EXPECT_EQ(a.exit, 3) << testing::PrintToString(args);
        EXPECT_NE(a.err.find("usage: replikon"), std::string::npos) << testing::PrintToString(args);
        EXPECT_EQ(a.message, "");
    }
}

TEST_F(Replikon, RestartFromTheCurrentGenerationCountsOn)
{
    std::string out = dir + "/out";
    pid_t task = startUnder("41", {kCounter, "20", "100000", "64"}, out);
    ASSERT_TRUE(wait_for_text(out, "count 4\n"));
    Answer a = checkpoint(base + "/ckpt_1", "41", "hold");
    expectGood(a);
    long saved = atol(savedCount(base + "/ckpt_1").c_str());
    ASSERT_GE(saved, 4);
    std::string tavrHalt = std::string(VORAX_BIN_DIR) + "/kw_tavr-halt";
    EXPECT_EQ(run_program(tavrHalt, {tavrHalt, "41", "ignored"}).exitCode(), 0);
    ASSERT_TRUE(WIFSIGNALED(reap(task)));

    std::string out2 = dir + "/out2";
    task = start({kReplikon, "--jobid", "41", "--directory", base + "/ckpt_current"}, out2);
    ASSERT_TRUE(wait_for_text(out2, "count " + std::to_string(saved + 3) + "\n"));
    std::string after = read_file(out2);
    EXPECT_EQ(after.rfind("restored " + std::to_string(saved) + "\ncount " + std::to_string(saved) + "\n", 0), 0u)
        << after;
    EXPECT_EQ(after.find("count 0\n"), std::string::npos);
    // Registered again under its job id: the next generation takes it.
    a = checkpoint(base + "/ckpt_0", "41", "continue");
    expectGood(a);
    EXPECT_EQ(current(), "ckpt_0");
    EXPECT_GE(atol(savedCount(base + "/ckpt_0").c_str()), saved + 3);
}

}  // namespace
