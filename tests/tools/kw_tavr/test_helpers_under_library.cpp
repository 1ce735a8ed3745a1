// The checkpoint helpers end to end over our stand-in library, put at
// "/usr/lib/libtavr.so" in a mount namespace of this test's own (an overlay
// on /usr/lib; the host's /usr/lib is not touched): a counting task started
// through kw_tavr-execute's launch prefix is checkpointed by
// kw_tavr-checkpoint into ckpt_0 (running on) and ckpt_1 ("-k", stopped),
// "ckpt_current" follows, and kw_tavr-restart's prefix starts it again
// counting on from its saved count. A task that does not cooperate gives
// status 1 and runs on. Skips, saying why, where no namespace can be made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "file_text.h"
#include "run_program.h"
#include "task_output.h"
#include "tavr_job.h"

namespace {

// Each step feeds the next through files and standard output. kw_tavr-execute prints a launch
// prefix, start() runs it with a command behind it, and the task becomes known under its job id in
// the registry folder. kw_tavr-checkpoint finds it there and writes a generation under dir/ckpt,
// and kw_tavr-restart follows "ckpt_current" to print the prefix for the next run. Job file,
// registry and checkpoints all lie in the fixture's folder, so task and helpers must be given the
// same paths.
const std::string kBin = VORAX_BIN_DIR;
const std::string kLib = kBin + "/../lib/tavr/libtavr.so";
const std::string kCounter = kBin + "/../tests/helper_ckpt_counter";

class HelpersUnderLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("tavrns");
        ASSERT_FALSE(dir.empty());
        chmod(dir.c_str(), 0700);
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a mount namespace";
        if (unshare(CLONE_NEWNS) != 0)
            GTEST_SKIP() << "no mount namespace: " << strerror(errno);
        std::string t = dir + "/ns";
        mkdir(t.c_str(), 0700);
        // A new mount namespace can still share mount events with the one it was copied from.
        // Making every mount private first keeps the tmpfs and the overlay below from showing up
        // on the host.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", t.c_str(), "tmpfs", 0, nullptr) != 0)
            GTEST_SKIP() << "no private tmpfs: " << strerror(errno);
        // An overlay needs its upper and work directories on one file system, so both are made in
        // the new tmpfs.
        mkdir((t + "/u").c_str(), 0755);
        mkdir((t + "/w").c_str(), 0755);
        ASSERT_EQ(symlink(kLib.c_str(), (t + "/u/libtavr.so").c_str()), 0);
        std::string opts = "lowerdir=/usr/lib,upperdir=" + t + "/u,workdir=" + t + "/w";
        if (mount("overlay", "/usr/lib", "overlay", 0, opts.c_str()) != 0)
            GTEST_SKIP() << "no overlay on /usr/lib: " << strerror(errno);
        // Set in the test's own environment for the tasks, since start() passes none; helper()
        // lists the same two values for the helpers. Both sides must agree on the registry folder
        // to find each other.
        setenv("TAVR_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
        setenv("TAVR_CKPT_WAIT", "10", 1);
        // Directory and file name join to dir/ckpt, so the restart helper looks for
        // dir/ckpt/ckpt_current, beside the generations that the tests write.
        Job* job = makeTavrJob({{"m1"}}, dir, "ckpt");
        jobFile = dir + "/kwjob";
        job->writeJobToFile(string(jobFile.c_str()));
        job->rel_ref(nullptr);
        mkdir((dir + "/ckpt").c_str(), 0700);
    }
    void TearDown() override
    {
        for (pid_t p : children) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        // A lazy unmount: it takes effect even while something still uses a file under /usr/lib.
        umount2("/usr/lib", MNT_DETACH);
        std::system(("rm -rf " + dir).c_str());
    }
    ProgramResult helper(const std::string& prog, std::vector<std::string> args = {})
    {
        args.insert(args.begin(), prog);
        return run_program(kBin + "/" + prog, args,
                           {"PATH=/usr/bin:/bin", "VORAX_JOBINFO_FILE=" + jobFile, "KW_TAVR_LOG=" + dir + "/log",
                            "TAVR_REGISTRY_DIR=" + dir + "/registry", "TAVR_CKPT_WAIT=10",
                            "VORAX_CATALOG_PATH=" + kBin + "/../share/nls"});
    }
    // Starts "exec <prefix> <command>" through the shell, output to out.
    pid_t start(const std::string& prefix, const std::string& command, const std::string& out)
    {
        // exec replaces the shell, so the pid returned is that of the launched command, and the
        // tests can wait for it and see how it ended.
        pid_t p = start_with_output({"/bin/sh", "-c", "exec " + prefix + command}, out);
        children.push_back(p);
        return p;
    }
    bool waitFor(const std::string& path, const std::string& text) { return wait_for_text(path, text); }
    int saved(const std::string& gen)
    {
        // The count is read as decimal text behind the first 32 bytes. Contents of 32 bytes or
        // fewer give -1, which fails the comparisons made with it.
        std::string s = read_file(dir + "/ckpt/" + gen + "/ckpt.state");
        return s.size() > 32 ? atoi(s.c_str() + 32) : -1;
    }
    std::string current()
    {
        // An unreadable or absent link gives "", which the test of a failed checkpoint relies on.
        char buf[64] = {0};
        return readlink((dir + "/ckpt/ckpt_current").c_str(), buf, sizeof buf - 1) > 0 ? buf : "";
    }
    std::string dir, jobFile;
    std::vector<pid_t> children;
};

TEST_F(HelpersUnderLibrary, TaskCheckpointedTwiceAndRestartedCountsOn)
{
    ProgramResult r = helper("kw_tavr-execute");
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    ASSERT_NE(r.out.find("/tavrrun --jobid 21 -- \n"), std::string::npos) << r.out;
    std::string log = read_file(dir + "/log");
    EXPECT_NE(log.find("   jobid: 21"), std::string::npos) << log;
    EXPECT_NE(log.find("   cooperate: true"), std::string::npos);
    EXPECT_NE(log.find("a_tavrs_argv[0]="), std::string::npos);

    std::string out = dir + "/out";
    // Cuts off the final newline, which would end the shell command too early, but keeps the blank
    // before it, so that the prefix ends in "-- " and the counter follows as its own word.
    pid_t task = start(r.out.substr(0, r.out.size() - 1), kCounter + " 20 100000", out);
    // Waiting for 5 before the checkpoint is what allows a saved count of at least 5 to be
    // expected. The newline in the text keeps "count 50" from matching.
    ASSERT_TRUE(waitFor(out, "count 5\n"));
    r = helper("kw_tavr-checkpoint", {"21", dir + "/ckpt/ckpt_0"});
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(current(), "ckpt_0");
    int first = saved("ckpt_0");
    EXPECT_GE(first, 5);
    ASSERT_TRUE(waitFor(out, "count " + std::to_string(first + 5) + "\n"));

    r = helper("kw_tavr-checkpoint", {"21", dir + "/ckpt/ckpt_1", "-k"});
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(current(), "ckpt_1");
    int st = 0;
    ASSERT_EQ(waitpid(task, &st, 0), task);
    // The task has been reaped and its pid may be used again, so TearDown must not kill it.
    children.clear();
    EXPECT_TRUE(WIFSIGNALED(st));
    int last = saved("ckpt_1");
    // The output had already reached first + 5 before the second checkpoint: with first = 7, count
    // 12 was seen, so last must be above 11.
    EXPECT_GT(last, first + 4);

    r = helper("kw_tavr-restart");
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    // The prefix names ckpt_1 itself and not the link, so a link that moves later does not change
    // what this prefix restarts.
    EXPECT_NE(r.out.find("--jobid 21 --directory " + dir + "/ckpt/ckpt_1 --once \n"), std::string::npos) << r.out;
    std::string out2 = dir + "/out2";
    // No command is added: the restart prefix is complete and takes the program from the
    // checkpoint.
    start(r.out.substr(0, r.out.size() - 1), "", out2);
    ASSERT_TRUE(waitFor(out2, "count " + std::to_string(last + 3) + "\n"));
    std::string again = read_file(out2);
    EXPECT_EQ(again.rfind("restored " + std::to_string(last) + "\n", 0), 0u) << again;
    EXPECT_EQ(again.find("count 0\n"), std::string::npos);
}

TEST_F(HelpersUnderLibrary, TaskThatDoesNotCooperateGivesStatusOneAndRunsOn)
{
    ProgramResult r = helper("kw_tavr-execute");
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    pid_t task = start(r.out.substr(0, r.out.size() - 1), "/bin/sleep 30", dir + "/out");
    // Waits up to 500 * 10 ms = 5 s for the task to register; a checkpoint asked for earlier could
    // fail because the job is unknown, not because the task does not cooperate.
    for (int i = 0; i < 500 && access((dir + "/registry/21/pid").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r = helper("kw_tavr-checkpoint", {"21", dir + "/ckpt/ckpt_0", "-k"});
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_NE(r.err.find("tavr_checkpoint returns \"TAVR_ENOTCOOP\" (The task of job 21 does not cooperate: "
                         "transparent checkpointing of arbitrary processes is not available.)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(current(), "") << "no link for a failed checkpoint";
    int st = 0;
    // With WNOHANG, 0 means that the child is still running. So "-k" stops nothing when the
    // checkpoint fails, and TearDown ends the task.
    EXPECT_EQ(waitpid(task, &st, WNOHANG), 0);
    // Without a checkpoint there is nothing to restart from: the library's
    // error record is shown and the status is 1.
    r = helper("kw_tavr-restart");
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_NE(r.err.find("tavr_restart returns TAVR_ENOCKPT: No checkpoint at " + dir + "/ckpt/ckpt_current"),
              std::string::npos)
        << r.err;
}

}  // namespace
