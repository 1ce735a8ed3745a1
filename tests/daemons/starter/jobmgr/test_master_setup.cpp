// The master-side set-up of a step: where the run directory is for each
// way of staging the executable, the checkpoint subdirectory, the checks of
// an executable left where a staged one goes, and the job information file.
#include "../starter_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "foundation/log/kw_error.h"
#include "kwapi/config/config_store.h"
#include "jobmgr/serial_mgr.h"
#include "records/job/job.h"

namespace {

// The stand-in job queue daemon: what the fetch was asked for, and the
// bytes it "receives" (none when it fails).
struct Fetch {
    int calls = 0;
    // The target is recorded together with the working directory because it is a relative name:
    // only the two together tell where the file goes.
    std::string target, cwd, content = "#!/bin/sh\necho served\n";
    int fail = 0;
} g_fetch;

int fakeFetch(JobMgr*, const string& target, string&)
{
    ++g_fetch.calls;
    g_fetch.target = target.chars();
    char buf[4096];
    g_fetch.cwd = getcwd(buf, sizeof buf) ? buf : "";
    if (g_fetch.fail)
        return 1;
    // The relative name is opened in the current directory, so the bytes land in the run directory
    // only if the set-up has entered it before it fetches.
    std::ofstream(target.chars()) << g_fetch.content;
    return 0;
}

class MasterSetup : public StarterFixture {
protected:
    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root to hand directories to the job's user";
        StarterFixture::SetUp();
        // The job's user, 1000, needs search permission here to reach the directories below.
        chmod(dir.c_str(), 0755);
        execute = dir + "/execute";
        staging = dir + "/staging";
        mkdir(execute.c_str(), 0755);
        mkdir(staging.c_str(), 0755);
        std::string cfg = dir + "/Vorax_config";
        std::ofstream(cfg) << "EXECUTE = " << execute << "\n";
        ASSERT_NE(ConfigStore::instance().load(cfg.c_str(), 1), 0);
        // The record is global because the fetch hook is a plain function, so each test has to
        // start from a fresh one.
        g_fetch = Fetch();
        JobMgr::fetchExecutable = fakeFetch;
        char buf[4096];
        // The set-up changes the working directory of the whole test process. TearDown goes back
        // to this one before the base fixture cleans up.
        oldCwd = getcwd(buf, sizeof buf) ? buf : "/";
        makeJob(1, 1000);
        step->masterTask()->taskVars()->exec = "/home/tester/task.sh";
    }
    void TearDown() override
    {
        JobMgr::fetchExecutable = JobMgr::fetchFromSchedd;
        if (chdir(oldCwd.c_str()) != 0) {
        }
        StarterFixture::TearDown();
    }
    StepVars* vars() { return step->stepVars(); }
    // Runs the master set-up; the step's message when it failed.
    std::string run(int expected)
    {
        SerialMgr m(job);
        m.statusMgr()->stepInitialization();
        int rc = m.masterSetup(nullptr);
        EXPECT_EQ(rc, expected);
        // The paths are copied out while the manager exists; it is gone when this method returns,
        // and the tests look at them afterwards.
        runDir = m.runDirectory().chars();
        execPath = m.executablePath().chars();
        Status* st = m.statusMgr()->statusRec();
        // Only the first message is returned, and an empty string means there was none. Comparing
        // run(0) with "" therefore also checks that a good set-up stays silent.
        return st->messages.size() > 0 ? std::string(st->messages[0].chars()) : std::string();
    }
    std::string execute, staging, oldCwd, runDir, execPath;
};

TEST_F(MasterSetup, RunDirectoryByStagingMode)
{
    struct Case {
        int checkpoint;
        int mode;
        std::string expectDir;   // empty: no run directory, no fetch
    };
    const std::string id = "node1.example.com.7.0";
    const std::vector<Case> cases = {
        {StepVars::CHECKPOINT_NO, 0, execute + "/" + id},
        {StepVars::CHECKPOINT_NO, StepVars::FROM_JOB, execute + "/" + id},   // no checkpointing: always there
        {StepVars::CHECKPOINT_YES, 0, ""},
        {StepVars::CHECKPOINT_YES, StepVars::FROM_CONFIG, staging + "/" + id},
        {StepVars::CHECKPOINT_YES, StepVars::FROM_JOB, staging},
    };
    // With FROM_JOB the staging directory itself is the run directory, so it has to belong to the
    // job's user. The other modes use a subdirectory named by the step id.
    ASSERT_EQ(chown(staging.c_str(), 1000, 100), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.checkpoint) + "/" + std::to_string(c.mode));
        // The directories of the previous case must go: the task.sh left in them would be refused
        // as an already staged executable.
        std::system(("rm -rf " + execute + "/" + id + " " + staging + "/" + id).c_str());
        g_fetch = Fetch();
        vars()->checkpoint = c.checkpoint;
        vars()->ckptExecDirSrc = c.mode;
        vars()->ckptExecuteDir = staging.c_str();
        EXPECT_EQ(run(0), "");
        if (c.expectDir.empty()) {
            EXPECT_EQ(g_fetch.calls, 0);
            EXPECT_EQ(runDir, "");
            continue;
        }
        EXPECT_EQ(runDir, c.expectDir);
        EXPECT_EQ(execPath, c.expectDir + "/task.sh");
        EXPECT_EQ(g_fetch.calls, 1);
        EXPECT_EQ(g_fetch.target, "task.sh");
        EXPECT_EQ(g_fetch.cwd, c.expectDir);
        struct stat st;
        ASSERT_EQ(stat(c.expectDir.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1000u);
        // The mode 0700 is expected where the set-up makes the directory. In the last case it is
        // the test's own staging directory, made with 0755, so its mode is not checked.
        if (c.mode != StepVars::FROM_JOB || c.checkpoint == StepVars::CHECKPOINT_NO) {
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
    }
}

TEST_F(MasterSetup, StagingDirectoryOfTheJobMustBeTheUsers)
{
    vars()->checkpoint = StepVars::CHECKPOINT_YES;
    vars()->ckptExecDirSrc = StepVars::FROM_JOB;
    // SetUp made this directory as root with mode 0755, so the permission bits alone would let
    // user 1000 enter. The refusal comes from the owner.
    vars()->ckptExecuteDir = staging.c_str();   // root's
    std::string msg = run(1);
    EXPECT_NE(msg.find("Cannot chdir to run directory, " + staging), std::string::npos) << msg;
    EXPECT_EQ(g_fetch.calls, 0);
}

TEST_F(MasterSetup, ExecutableLeftWhereAStagedOneGoes)
{
    struct Case {
        unsigned int flags;
        unsigned int owner;
        std::string leftover;
        int rc;
        const char* text;   // null: accepted
        int fetched;
    };
    const std::string served = g_fetch.content;
    // Without REPLIKON a leftover is refused unfetched, even with the right bytes. With it, the
    // owner is checked first, so root's file is refused before a fetch; the user's file is
    // compared with a fetched copy and accepted only if the bytes are equal.
    const std::vector<Case> cases = {
        {0, 1000, served, 1, "2512-939 The staged executable", 0},
        {StepVars::REPLIKON, 0, served, 1, "2512-941 The executable", 0},
        {StepVars::REPLIKON, 1000, "other bytes", 1, "2512-940 The new staged executable", 1},
        {StepVars::REPLIKON, 1000, served, 0, nullptr, 1},
    };
    const std::string run1 = staging + "/node1.example.com.7.0";
    const std::string ckptDir = dir + "/ckptdir";
    mkdir(ckptDir.c_str(), 0755);
    // The REPLIKON cases also make the checkpoint subdirectory as the user, who must be able to
    // write here.
    ASSERT_EQ(chown(ckptDir.c_str(), 1000, 100), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "same bytes");
        std::system(("rm -rf " + run1 + " " + ckptDir + "/ckpt").c_str());
        g_fetch = Fetch();
        vars()->checkpoint = StepVars::CHECKPOINT_YES;
        vars()->ckptExecDirSrc = StepVars::FROM_CONFIG;
        vars()->ckptExecuteDir = staging.c_str();
        vars()->flags = c.flags;
        vars()->ckptDir = ckptDir.c_str();
        vars()->ckptFile = "ckpt";
        // The run directory is made beforehand, as the user's, so that a leftover can lie in it
        // when the set-up arrives.
        mkdir(run1.c_str(), 0700);
        ASSERT_EQ(chown(run1.c_str(), 1000, 100), 0);
        std::string left = run1 + "/task.sh";
        std::ofstream(left) << c.leftover;
        ASSERT_EQ(chown(left.c_str(), c.owner, 100), 0);
        std::string msg = run(c.rc);
        if (c.text)
            EXPECT_NE(msg.find(c.text), std::string::npos) << msg;
        else
            EXPECT_EQ(msg, "");
        EXPECT_EQ(g_fetch.calls, c.fetched);
        if (c.fetched) {
            EXPECT_EQ(g_fetch.target, "task.sh.tmp");
        }
        // The received copy is gone after the comparison; the old file stays.
        struct stat st;
        // This holds in the unfetched cases too, where no copy was ever made.
        EXPECT_NE(stat((left + ".tmp").c_str(), &st), 0);
        EXPECT_EQ(read_file(left), c.leftover);
        EXPECT_EQ(execPath, left);
    }
}

TEST_F(MasterSetup, CheckpointSubdirectoryIsMadeAsTheUser)
{
    vars()->checkpoint = StepVars::CHECKPOINT_YES;
    // With no staging source there is no run directory and no fetch, which leaves the checkpoint
    // subdirectory as the part under test.
    vars()->ckptExecDirSrc = 0;
    vars()->flags = StepVars::REPLIKON;
    std::string ckptDir = dir + "/ckptdir";
    mkdir(ckptDir.c_str(), 0755);
    ASSERT_EQ(chown(ckptDir.c_str(), 1000, 100), 0);
    vars()->ckptDir = ckptDir.c_str();
    vars()->ckptFile = "gen";

    EXPECT_EQ(run(0), "");
    struct stat st;
    ASSERT_EQ(stat((ckptDir + "/gen").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(geteuid(), 0u) << "the starter's own identity is back";

    // An existing directory is taken as it is.
    EXPECT_EQ(run(0), "");
    // An absolute checkpoint file names the directory itself; a plain file
    // there is no directory.
    std::string plain = dir + "/plain";
    std::ofstream(plain) << "x";
    // The file name is used as it stands and not appended to ckptDir, which is why the message
    // names the plain file's path.
    vars()->ckptFile = plain.c_str();
    std::string msg = run(1);
    EXPECT_NE(msg.find("Cannot create the ckpt_subdir directory, " + plain), std::string::npos) << msg;
    // A restart uses the directory that is there.
    vars()->flags = StepVars::REPLIKON | StepVars::RESTART_FROM_CKPT;
    // The same plain file that failed above passes now, so a restart does not try to make the
    // directory.
    EXPECT_EQ(run(0), "");
}

TEST_F(MasterSetup, JobInformationFileHoldsTheWholeJob)
{
    std::string path = dir + "/kwjob.node1.example.com.7.0";
    // The write must cut the old file off, or the rest of the 100000 characters would follow the
    // job. It must also set the mode 0600 on a file that already exists, since a mode given at
    // creation does not change that.
    std::ofstream(path) << std::string(100000, 'x');   // an older, longer file
    job->writeJobToFile(string(path.c_str()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Job* back = Job::createNew();
    // The reference is held while the job and its steps are looked at, and rel_ref with the same
    // argument gives it back.
    back->get_ref(nullptr);
    ASSERT_EQ(back->readJobFromFile(string(path.c_str())), 1);
    EXPECT_EQ(std::string(back->id().chars()), "node1.example.com.7");
    UiLink<JobStep>* cur = nullptr;
    Step* s = back->getFirstJobStep(cur);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->id().chars()), "node1.example.com.7.0");
    back->rel_ref(nullptr);

    // A file that cannot be written is an error the caller explains.
    KwError* err = nullptr;
    try {
        job->writeJobToFile(string((dir + "/missing/kwjob").c_str()));
    } catch (KwError* e) {
        err = e;
    }
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err->text().chars()).find("2512-016 Unable to write file"), std::string::npos);
    // The error is thrown as a pointer, so whoever catches it owns it and deletes it.
    delete err;
    std::ofstream(dir + "/junk") << "not a job";
    Job* junk = Job::createNew();
    junk->get_ref(nullptr);
    // Reading reports a bad file by returning 0, where a good one gives 1; unlike the failed
    // write, it throws nothing here.
    EXPECT_EQ(junk->readJobFromFile(string((dir + "/junk").c_str())), 0);
    junk->rel_ref(nullptr);
}

}  // namespace
