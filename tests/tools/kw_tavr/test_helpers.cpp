// The four checkpoint helpers: their argument checks and exit statuses,
// the checkpoint directory they prepare and the "ckpt_current" link, the
// restart directory, the restarter's remote-task walk and its forwarding.
// The run of a task under the stand-in library is in
// test_helpers_under_library.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "checkpoint_helper.h"
#include "execute_helper.h"
#include "file_text.h"
#include "foundation/log/kw_error.h"
#include "glue.h"
#include "restart_helper.h"
#include "restarter_helper.h"
#include "run_program.h"
#include "tavr_job.h"

namespace {

// The helpers are tested in two ways: as child processes through run(), judged by exit status and
// output, and by direct calls to their functions in the test process. The fixture gives each test
// a fresh folder and removes it afterwards. Job information reaches a child as a file: writeJob
// saves the job and returns the environment entry that names it. Cases that expect the library
// load to fail are skipped when a library is installed at the fixed path.
const std::string kBin = VORAX_BIN_DIR;
// The environment a task of a running step has (kw_init_job reads it).
const std::vector<std::string> kRunningStep = {"VORAX_STEP_ID=node1.example.com.21.0", "VORAX_STARTD_PORT=9"};

class TavrHelpers : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("tavrhelpers");
        ASSERT_FALSE(dir.empty());
        // Lets other users pass through the folder: the case run as uid 65534 has to get as far as
        // "locked" and fail there, not at the folder above.
        chmod(dir.c_str(), 0755);
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    // args leaves out the program name, which is put in front as argv[0]. A uid of -1 goes on with
    // a gid of -1; any other uid serves as the gid too.
    ProgramResult run(const std::string& prog, std::vector<std::string> args, std::vector<std::string> env = {},
                      uid_t uid = (uid_t)-1)
    {
        args.insert(args.begin(), prog);
        env.push_back("PATH=/usr/bin:/bin");
        env.push_back("VORAX_CATALOG_PATH=" + kBin + "/../share/nls");
        return run_program(kBin + "/" + prog, args, env, uid, uid == (uid_t)-1 ? (gid_t)-1 : (gid_t)uid);
    }
    // Uses up the caller's reference: the job is released once it is saved, so the result of
    // makeTavrJob can be passed straight in and must not be used afterwards. The result is a whole
    // "NAME=path" entry, ready for run().
    std::string writeJob(Job* job)
    {
        // A number per file keeps the jobs of one test apart: a case table writes several of them
        // before the first helper runs. The first is kwjob.1.
        std::string path = dir + "/kwjob." + std::to_string(++jobFiles);
        job->writeJobToFile(string(path.c_str()));
        job->rel_ref(nullptr);
        chmod(path.c_str(), 0644);
        return "VORAX_JOBINFO_FILE=" + path;
    }
    std::string dir;
    int jobFiles = 0;
};

TEST_F(TavrHelpers, CheckpointHelperArgumentsAndExitStatuses)
{
    // Not created here: the helper has to make it, and the checks after the loop look at what it
    // made.
    std::string ok = dir + "/ckpt_0";
    std::string locked = dir + "/locked";
    mkdir(locked.c_str(), 0755);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        uid_t uid;
        int code;
        std::string text;
    };
    // The counts in the messages include the program name: {"21"} is reported as 2 args, and
    // {"21", ok, "-k", "x"} as 5. The last case passes every argument check and so gets as far as
    // the load.
    const std::vector<Case> cases = {
        {"two arguments", {"21"}, (uid_t)-1, 2, "Incorrect parameters passed (received 2 args)."},
        {"five arguments", {"21", ok, "-k", "x"}, (uid_t)-1, 2, "Incorrect parameters passed (received 5 args)."},
        {"empty job id", {"", ok}, (uid_t)-1, 2, "First argument must be the jobid."},
        {"relative directory", {"21", "ckpt_0"}, (uid_t)-1, 2, "Second argument must be the checkpoint directory ."},
        {"newline in the directory", {"21", dir + "/a\nb"}, (uid_t)-1, 2, "Second argument must be the checkpoint"},
        // A last component that names no directory of its own: emptying it
        // would empty the directory above.
        {"directory ending in ..", {"21", dir + "/ckpt_0/.."}, (uid_t)-1, 2, "Second argument must be the checkpoint"},
        {"directory ending in .", {"21", dir + "/."}, (uid_t)-1, 2, "Second argument must be the checkpoint"},
        {"parent not writable", {"21", locked + "/ckpt_0"}, 65534, 3, "Unable to access " + locked + " for write."},
        {"no library at its path", {"21", ok, "-x"}, (uid_t)-1, 3,
         "2512-027 Dynamic load of /usr/lib/libtavr.so from  failed."},
    };
    if (access("/usr/lib/libtavr.so", F_OK) == 0)
        GTEST_SKIP() << "a library is installed at /usr/lib/libtavr.so";
    for (const Case& c : cases) {
        // Only root can switch to another user; without root this case is left out and the others
        // still run.
        if (c.uid != (uid_t)-1 && geteuid() != 0)
            continue;
        ProgramResult r = run("kw_tavr-checkpoint", c.args, {}, c.uid);
        EXPECT_EQ(r.exitCode(), c.code) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << c.what << ": " << r.err;
    }
    // The failed load leaves the directory prepared, and no link.
    struct stat st;
    ASSERT_EQ(stat(ok.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(access((dir + "/ckpt_current").c_str(), F_OK), 0);
    EXPECT_NE(access((locked + "/ckpt_0").c_str(), F_OK), 0);
}

TEST_F(TavrHelpers, CleanDirEmptiesBottomUpAndNeverFollowsALink)
{
    cmdName = "kw_tavr-test";
    std::string gen = dir + "/gen", other = dir + "/other";
    // The nesting matters: rmdir takes only empty directories, so c has to go before b, and b
    // before a. The file "keep" lies outside the tree and shows whether a link was followed.
    ASSERT_EQ(std::system(("mkdir -p " + gen + "/a/b/c " + other + " && touch " + gen + "/f " + gen + "/a/b/c/g " +
                           other + "/keep")
                              .c_str()),
              0);
    ASSERT_EQ(symlink(other.c_str(), (gen + "/a/tolink").c_str()), 0);
    // On a directory that already exists, verifyPath empties it but leaves the directory itself in
    // place.
    verifyPath(gen.c_str());
    struct stat st;
    // lstat does not follow links, so this also proves that gen was not replaced by a link to a
    // directory.
    ASSERT_EQ(lstat(gen.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // ls -A lists hidden names too but not "." and "..", so empty output means that nothing is
    // left.
    EXPECT_EQ(std::system(("test -z \"$(ls -A " + gen + ")\"").c_str()), 0) << "emptied";
    EXPECT_EQ(access((other + "/keep").c_str(), F_OK), 0) << "the linked directory is untouched";

    // The directory given as a link to another directory is not emptied.
    ASSERT_EQ(symlink(other.c_str(), (dir + "/genlink").c_str()), 0);
    KwError* err = nullptr;
    try {
        cleanDir((dir + "/genlink").c_str());
    } catch (KwError* e) {
        err = e;
    }
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err->text().chars()).find("cleanDir: Unable to open directory"), std::string::npos);
    delete err;
    EXPECT_EQ(access((other + "/keep").c_str(), F_OK), 0);
    // Cleared because the old pointer has been deleted: if the next call did not throw, a stale
    // value would pass the null check below.
    err = nullptr;
    try {
        cleanDir("");
    } catch (KwError* e) {
        err = e;
    }
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err->text().chars()).find("cleanDir: NULL or empty string passed in."), std::string::npos);
    delete err;

    // ckpt_current names the last component, replacing an older link.
    setCurrentLink((dir + "/ckpt_0").c_str());
    // The first call has left a link of that name, and symlink refuses an existing name, so the
    // second call has to replace it. Neither target exists here: the link is made without looking
    // at what it names.
    setCurrentLink((dir + "/ckpt_1").c_str());
    // readlink writes no terminating zero; the zeroed buffer and the size less one supply it.
    char buf[64] = {0};
    ASSERT_GT(readlink((dir + "/ckpt_current").c_str(), buf, sizeof buf - 1), 0);
    // The link holds the bare last component and no path, so it resolves beside itself and stays
    // right if the parent directory is moved.
    EXPECT_STREQ(buf, "ckpt_1");
}

TEST_F(TavrHelpers, CooperateUnsetOrAnyNumberButZeroCooperates)
{
    const char* saved = getenv("COOPERATE");
    // Copied because setenv and unsetenv below can invalidate the string getenv returned.
    // Afterwards the old pointer serves only to tell "was set" from "was unset".
    std::string keep = saved ? saved : "";
    const struct {
        const char* value;
        int cooperates;
    } cases[] = {{nullptr, 1}, {"0", 0}, {"2", 1}, {"1", 1}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("COOPERATE", c.value, 1);
        else
            unsetenv("COOPERATE");
        EXPECT_EQ(cooperating(), c.cooperates) << (c.value ? c.value : "(unset)");
    }
    if (saved)
        setenv("COOPERATE", keep.c_str(), 1);
    else
        unsetenv("COOPERATE");
}

TEST_F(TavrHelpers, RestartDirectoryAndTheRestarterWalk)
{
    StepVars* sv = StepVars::make();
    // Holds the record across both calls; the matching rel_ref follows the second one.
    sv->get_ref(nullptr);
    sv->ckptDir = "/home/u/run";
    sv->ckptFile = "ckpt";
    EXPECT_EQ(restartDirectory(sv), "/home/u/run/ckpt/ckpt_current");
    // An absolute file name stands alone and ckptDir is ignored; the relative "ckpt" above was
    // appended to ckptDir.
    sv->ckptFile = "/abs/ckpt";
    EXPECT_EQ(restartDirectory(sv), "/abs/ckpt/ckpt_current");
    sv->rel_ref(nullptr);

    struct Case {
        std::vector<std::vector<std::string>> nodes;
        std::vector<std::string> remote;
    };
    // A machine equal to the one just before it is left out, and only neighbours are compared: A,
    // A gives A, while A, B, A keeps all three. The comparison runs on across nodes: {A}, {A, B}
    // is walked as A, A, B and gives A, B. In the last case the starred instances drop out first,
    // which leaves A, A, B again; counted in, they would have given B, A, B.
    const std::vector<Case> cases = {
        {{{"A", "A"}}, {"A"}},
        {{{"A", "B", "A"}}, {"A", "B", "A"}},
        {{{"A"}, {"A", "B"}}, {"A", "B"}},
        // The master tasks are passed over, and the run goes on past them.
        {{{"*B", "A", "A"}, {"*A", "B"}}, {"A", "B"}},
    };
    for (const Case& c : cases) {
        Job* job = makeTavrJob(c.nodes);
        UiLink<JobStep>* cur = nullptr;
        EXPECT_EQ(remoteTaskMachines(job->getFirstJobStep(cur)), c.remote);
        job->rel_ref(nullptr);
    }
}

TEST_F(TavrHelpers, ForwardingEndsWhenEveryDescriptorHasEnded)
{
    cmdName = "kw_tavr-restarter";
    int a[2], b[2], out[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    ASSERT_EQ(pipe(out), 0);
    // The data is written and both write ends are closed before the call, so a single thread is
    // enough: the text waits in the pipe, and each descriptor then reports its end. A write end
    // left open would keep forwardOutput waiting.
    ASSERT_EQ(write(a[1], "one\n", 4), 4);
    close(a[1]);
    close(b[1]);   // a task whose connection closes at once
    EXPECT_EQ(forwardOutput({a[0], b[0]}, out[1]), 0);
    // forwardOutput closes the descriptors it reads from but not the one it writes to, which stays
    // the caller's to close.
    close(out[1]);
    char buf[256] = {0};
    ASSERT_GT(read(out[0], buf, sizeof buf - 1), 0);
    close(out[0]);
    // The whole output is compared, so this also shows that the descriptor that ended without data
    // added no line.
    EXPECT_EQ(std::string(buf), "kw_tavr-restarter: <fd " + std::to_string(a[0]) + ">: one\n");
    EXPECT_EQ(fcntl(a[0], F_GETFD), -1) << "closed";
}

// The wait takes descriptors of any number: one far above a select set's
// 1024 is read like the others.
TEST_F(TavrHelpers, ForwardingServesDescriptorsAbove1024)
{
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    struct rlimit saved = lim;
    // A descriptor number must lie below the soft limit, so dup2 to 2050 needs more than the usual
    // 1024. The soft limit can go no higher than the hard one, hence the skip.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 2100) GTEST_SKIP() << "the descriptor limit is too low";
    lim.rlim_cur = 2100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    cmdName = "kw_tavr-restarter";
    int a[2], out[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(out), 0);
    const int high = 2050;
    ASSERT_EQ(dup2(a[0], high), high);
    // Leaves 2050 as the only read end, so the text can arrive through no lower number.
    close(a[0]);
    ASSERT_EQ(write(a[1], "far\n", 4), 4);
    close(a[1]);
    EXPECT_EQ(forwardOutput({high}, out[1]), 0);
    close(out[1]);
    char buf[128] = {0};
    ASSERT_GT(read(out[0], buf, sizeof buf - 1), 0);
    close(out[0]);
    EXPECT_EQ(std::string(buf), "kw_tavr-restarter: <fd 2050>: far\n");
    // The limit belongs to the whole process, so the old value is put back for the tests that
    // follow.
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(TavrHelpers, JobInformationFailuresEndWithStatusOneBeforeTheLibrary)
{
    // Each of these builders takes a complete job and empties a single field, so only the check of
    // that field can fail.
    auto noVmask = [] {
        Job* j = makeTavrJob({{"m1"}});
        UiLink<JobStep>* cur = nullptr;
        j->getFirstJobStep(cur)->virtualNetmask = "";
        return j;
    };
    auto noPhysnet = [] {
        Job* j = makeTavrJob({{"m1"}});
        UiLink<JobStep>* cur = nullptr;
        j->getFirstJobStep(cur)->physicalNetwork = "";
        return j;
    };
    auto noJobid = [] {
        Job* j = makeTavrJob({{"m1"}});
        UiLink<JobStep>* cur = nullptr;
        j->getFirstJobStep(cur)->replikonId = "";
        return j;
    };
    std::ofstream(dir + "/junk") << "not a job";
    struct Case {
        const char* prog;
        std::string env;   // empty: no job information file
        const char* text;
    };
    // The job files are written while the table is built, before any helper runs. The last two
    // cases use a complete job, so they get past the job checks and stop at the next thing
    // missing: TAVR_INSERT for the restarter, the library for execute.
    const std::vector<Case> cases = {
        {"kw_tavr-execute", "", "No jobinfo file has been provided."},
        {"kw_tavr-restart", "", "No jobinfo file has been provided."},
        {"kw_tavr-restarter", "", "No jobinfo file has been provided."},
        {"kw_tavr-execute", "VORAX_JOBINFO_FILE=" + dir + "/junk", "Unable to read the job information file"},
        {"kw_tavr-execute", writeJob(noVmask()), "Unable to get the vipserver netmask."},
        {"kw_tavr-execute", writeJob(noPhysnet()), "Unable to get the physnet."},
        {"kw_tavr-restart", writeJob(noPhysnet()), "Unable to get physnet."},
        {"kw_tavr-restart", writeJob(noJobid()), "Unable to get jobid."},
        {"kw_tavr-restarter", writeJob(noJobid()), "Unable to obtain the jobid."},
        {"kw_tavr-restarter", writeJob(makeTavrJob({{"m1"}})), "Unable to obtain TAVR_INSERT executable string."},
        {"kw_tavr-execute", writeJob(makeTavrJob({{"m1"}})), "2512-027 Dynamic load of /usr/lib/libtavr.so"},
    };
    if (access("/usr/lib/libtavr.so", F_OK) == 0)
        GTEST_SKIP() << "a library is installed at /usr/lib/libtavr.so";
    for (const Case& c : cases) {
        std::vector<std::string> env;
        if (!c.env.empty())
            env.push_back(c.env);
        // Gives the restarter the environment of a running step, so that it fails for the reason
        // under test and not for want of job management.
        if (std::string(c.prog) == "kw_tavr-restarter")
            env.insert(env.end(), kRunningStep.begin(), kRunningStep.end());
        ProgramResult r = run(c.prog, {}, env);
        EXPECT_EQ(r.exitCode(), 1) << c.prog << ": " << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << c.prog << ": " << r.err;
        // Standard output has to stay empty on failure, because on success it carries the launch
        // prefix that a shell runs.
        EXPECT_EQ(r.out, "") << c.prog;
    }
    // A restarter that is not a task of a running step has no job
    // management to start remote tasks with: it starts nothing.
    std::string job = writeJob(makeTavrJob({{"m1"}, {"m2"}}));
    // kRunningStep is left out on purpose. The echo command would leave "started" in the output if
    // the master task were run in spite of the error.
    ProgramResult r = run("kw_tavr-restarter", {}, {job, "TAVR_INSERT=/bin/echo started"});
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_NE(r.err.find("Unable to obtain the JobManagement object. rc=-1."), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("started"), std::string::npos);
}

TEST_F(TavrHelpers, RestarterRunsTheMasterTaskAndForwardsItsOutput)
{
    // A step without nodes gives no remote machines, so the master task is the only source of
    // output.
    std::string job = writeJob(makeTavrJob({}));
    // The script after -c contains no blank: sh itself expands ${IFS} to white space, so the
    // script stays one word when the string is split at blanks. Its exit status 3 is not passed
    // on: the restarter ends with 0 once the output is forwarded.
    ProgramResult r = run("kw_tavr-restarter", {},
                          {job, "TAVR_INSERT=/bin/sh -c echo${IFS}out;echo${IFS}err>&2;exit${IFS}3", kRunningStep[0],
                           kRunningStep[1]});
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_NE(r.out.find(">: out\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(">: err\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("kw_tavr-restarter: <fd "), 0u) << r.out;
    // A program that cannot be started is a failure of the restarter itself and gives 1, unlike
    // the status 3 of a program that did run.
    r = run("kw_tavr-restarter", {}, {job, "TAVR_INSERT=/nonexistent/tavrrun --jobid 21", kRunningStep[0],
                                      kRunningStep[1]});
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_NE(r.err.find("Unable to restart master task. rc=2."), std::string::npos) << r.err;
}

}  // namespace
