// The job manager's own rules: the umask text, the host list, the root
// refusal, the working-directory check of user programs, the user
// environment prolog's "env" lines, the job environment, the recording of
// the task resource sets and the removal of an empty error file.
#include "../starter_fixture.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "env/environment.h"
#include "kwapi/config/config_store.h"
#include "kwapi/mail/mailer.h"
#include "kwapi/net/net_process.h"
#include "jobmgr/serial_mgr.h"
#include "process/prolog_process.h"
#include "process/starter_process.h"
#include "log_capture.h"

namespace {

class JobMgrRules : public StarterFixture {};

TEST_F(JobMgrRules, UmaskFromTheStepText)
{
    struct Case {
        const char* text;
        mode_t mask;
    };
    const std::vector<Case> cases = {
        {"rwxrWxrWx", 022},
        {"rwxrwxrwx", 0},
        {"RWXRWXRWX", 0777},
        {"rwxRWXRWX", 077},
        {"", 0},
        {"WRXrwxrwx", 0100},   // a letter counts only in its own position
        {"22", 022},           // the octal form a submitted job carries
        {"077", 077},
        {"28", 0},             // not octal: no letter in its position either
    };
    makeJob(1);
    SerialMgr m(job);
    mode_t before = umask(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        step->umask = c.text;
        m.setUmask();
        EXPECT_EQ(umask(0), c.mask);
    }
    umask(before);
}

TEST_F(JobMgrRules, SerialStepListsTheLocalMachineOnce)
{
    makeJob(1);
    instances()[0]->machineName = "node1";
    SerialMgr m(job);
    m.buildTaskList();
    m.buildHostList();
    ASSERT_EQ(m.hostList.size(), 1);
    EXPECT_EQ(std::string(m.hostList[0].chars()), "node1");
}

// A step that came without task instances gives an empty index and host
// list, not a null entry.
TEST_F(JobMgrRules, StepWithoutTaskInstancesHasNoHosts)
{
    makeJob(0);
    SerialMgr m(job);
    m.buildTaskList();
    m.buildHostList();
    EXPECT_EQ(m.hostList.size(), 0);
    EXPECT_EQ(m.findTaskInstance(-1), nullptr);
}

TEST_F(JobMgrRules, HostListByTaskIdWithoutDuplicateIds)
{
    makeJob(3);
    std::vector<TaskInstance*> tis = instances();
    tis[0]->taskId = 2;
    tis[0]->machineName = "b";
    tis[1]->taskId = 0;
    tis[1]->machineName = "a";
    tis[2]->taskId = 2;   // the same id again: the first one wins
    tis[2]->machineName = "c";
    SerialMgr m(job);
    m.buildTaskList();
    m.buildHostList();
    ASSERT_EQ(m.hostList.size(), 2);
    EXPECT_EQ(std::string(m.hostList[0].chars()), "a");
    EXPECT_EQ(std::string(m.hostList[1].chars()), "b");
    EXPECT_EQ(m.findTaskInstance(7), nullptr);
    EXPECT_EQ(m.findTaskInstance(0), tis[1]);
}

// A task id and a task state of the same value find different instances:
// an int is a task id, a state_code a state.
TEST_F(JobMgrRules, TaskInstanceByIdOrByState)
{
    makeJob(3);
    std::vector<TaskInstance*> tis = instances();
    tis[0]->taskId = 1;
    tis[0]->state = TaskInstance::READY;
    tis[1]->taskId = 2;
    tis[1]->state = TaskInstance::NOT_STARTED;
    tis[2]->taskId = 0;
    tis[2]->state = TaskInstance::RUNNING;
    SerialMgr m(job);
    EXPECT_EQ(m.findTaskInstance(2), tis[1]);
    EXPECT_EQ(m.findTaskInstance(TaskInstance::RUNNING), tis[2]);
    EXPECT_EQ(m.findTaskInstance(TaskInstance::READY), tis[0]);
    EXPECT_EQ(m.findTaskInstance(TaskInstance::ENDED), nullptr);
}

// initSPAcct makes root the effective user from any other and leaves it
// so; the caller's unsetEuid gives it up again.
TEST_F(JobMgrRules, InitSPAcctMakesRootTheEffectiveUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch the effective user";
    makeJob(1);
    SerialMgr m(job);
    ASSERT_EQ(NetProcess::setEuid(65534), 0);
    ASSERT_EQ(geteuid(), 65534u);
    EXPECT_EQ(m.initSPAcct(), 0);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(NetProcess::unsetEuid(), 0);
    EXPECT_EQ(geteuid(), 65534u);
    EXPECT_EQ(NetProcess::unsetEuid(), 0);
    EXPECT_EQ(geteuid(), 0u);
    // Already root: nothing to switch, 0 all the same.
    EXPECT_EQ(m.initSPAcct(), 0);
    EXPECT_EQ(NetProcess::unsetEuid(), 0);
    EXPECT_EQ(geteuid(), 0u);
}

TEST_F(JobMgrRules, RootJobIsRejectedBeforeAnyProlog)
{
    makeJob(1, 0);
    SerialMgr m(job);
    EXPECT_EQ(m.runJob(), 1);
    StatusMgr* sm = m.statusMgr();
    EXPECT_EQ(sm->stepState(), Status::REJECTED);
    EXPECT_EQ(sm->epilogPending, 0);   // no prolog processing began
    ASSERT_GE(sm->statusRec()->messages.size(), 1);
    EXPECT_NE(std::string(sm->statusRec()->messages[0].chars()).find("Cannot run a job for root, uid=0, gid=100."),
              std::string::npos);
}

TEST_F(JobMgrRules, WorkingDirectoryCheckOfUserPrograms)
{
    std::string file = dir + "/plain";
    std::ofstream(file) << "x";
    struct Case {
        const char* what;
        std::vector<std::string> env;
        int result;
        const char* errnoText;
    };
    const std::vector<Case> cases = {
        {"no environment", {}, 0, nullptr},
        {"no PWD", {"A=1"}, 0, nullptr},
        {"a directory", {"PWD=/tmp"}, 0, nullptr},
        {"the last PWD counts", {"PWD=/tmp", "PWD=" + file}, 1, "errno=20 [Not a directory]"},
        {"a missing directory", {"PWD=" + dir + "/none"}, 1, "errno=2 [No such file or directory]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char*> env;
        for (auto& e : c.env)
            env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        string msg;
        EXPECT_EQ(StarterProcess::pwd_check(c.env.empty() ? nullptr : env.data(), "/bin/sh -c x", msg), c.result);
        if (c.errnoText) {
            EXPECT_NE(std::string(msg.chars()).find(c.errnoText), std::string::npos) << msg.chars();
            EXPECT_NE(std::string(msg.chars()).find("stat check of directory"), std::string::npos);
        }
    }
}

TEST_F(JobMgrRules, EnvLinesOfTheUserEnvironmentProlog)
{
    makeJob(1);
    SerialMgr m(job);
    Environment& env = m.environment();
    PrologProcess p(&m, &env, nullptr);
    const char* text =
        "env FOO=bar\n"
        "env   BAR_2=with blanks\n"
        "env NOEQUALS\n"
        "echo hello\n"
        "env X =y\n"
        "env TAIL=not ended";
    p.capacity = PrologProcess::FIRST_CAPACITY;
    p.buffer = static_cast<char*>(malloc(p.capacity));
    p.held = static_cast<unsigned int>(strlen(text));
    memcpy(p.buffer, text, p.held);
    p.processLines();
    ASSERT_EQ(env.userVars.size(), 2);
    EXPECT_EQ(std::string(env.userVars[0].chars()), "FOO=bar");
    EXPECT_EQ(std::string(env.userVars[1].chars()), "BAR_2=with blanks");
    // The unfinished line waits in the buffer.
    EXPECT_EQ(std::string(p.buffer, p.held), "env TAIL=not ended");
}

TEST_F(JobMgrRules, EnvironmentsOfEachProgram)
{
    makeJob(1);
    SerialMgr m(job);
    Environment& env = m.environment();
    string ignored;
    env.initPrologEnv(step, nullptr, ignored);
    env.initTaskEnv(step);
    string foo("FOO=bar");
    env.addUserVar(&foo);
    env.setPwdVar(string("/work/dir"));
    env.setMasterExitStatus(256, nullptr);
    auto has = [](char** arr, const std::string& entry) {
        bool found = false;
        for (int i = 0; arr[i]; ++i)
            if (entry == arr[i])
                found = true;
        delete[] arr;
        return found;
    };
    EXPECT_TRUE(has(env.getTaskEnv(), "VORAX_STEP_ID=node1.example.com.7.0"));
    EXPECT_TRUE(has(env.getTaskEnv(), "VORAX_JOB_NAME=job7"));
    EXPECT_TRUE(has(env.getTaskEnv(), "FOO=bar"));
    EXPECT_TRUE(has(env.getTaskEnv(), "PWD=/work/dir"));
    EXPECT_FALSE(has(env.getTaskEnv(), "VORAX_JOB_STEP_EXIT_CODE=256"));
    EXPECT_TRUE(has(env.getEpilogEnv(), "VORAX_JOB_STEP_EXIT_CODE=256"));
    EXPECT_FALSE(has(env.getPrologEnv(), "FOO=bar"));
    EXPECT_TRUE(has(env.getPrologEnv(), "VORAXBATCH=yes"));
    // A second PWD replaces the first.
    env.setPwdVar(string("/other"));
    EXPECT_FALSE(has(env.getTaskEnv(), "PWD=/work/dir"));

    // The starter enters the working directory the user's variables name
    // before the epilog starts; one it cannot enter is left out of the
    // epilog's environment.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    {
        LogCapture log(D_ALWAYS);
        EXPECT_FALSE(has(env.getEpilogEnv(), "PWD=/other"));
        EXPECT_TRUE(has(env.getEpilogEnv(), "VORAX_JOB_STEP_EXIT_CODE=256"));
        EXPECT_TRUE(has(env.getEpilogEnv(), "FOO=bar"));
        EXPECT_EQ(log.count("Cannot chdir to user's working directory directory, /other"), 3);
        EXPECT_EQ(log.count("The PWD environment variable is omitted from the environment when running the epilog."), 3);
    }
    env.setPwdVar(string(dir.c_str()));
    EXPECT_TRUE(has(env.getEpilogEnv(), "PWD=" + dir));
    char now[4096];
    ASSERT_NE(getcwd(now, sizeof now), nullptr);
    EXPECT_EQ(std::string(now), dir);
    ASSERT_EQ(chdir(here), 0);
}

TEST_F(JobMgrRules, StartupMailByNotification)
{
    std::string log = dir + "/mail.log";
    std::string script = dir + "/mail.sh";
    std::ofstream(script) << "#!/bin/sh\necho \"ARGS $*\" >> " << log << "\ncat >> " << log << "\n";
    chmod(script.c_str(), 0755);
    LocalMailer::setProgram(script.c_str());
    struct Case {
        int notification;
        int errorNoted;
        bool mailed;
    };
    const std::vector<Case> cases = {
        {StepVars::NOTIFY_ALWAYS, 0, true}, {StepVars::NOTIFY_START, 0, true},  {StepVars::NOTIFY_ERROR, 0, false},
        {StepVars::NOTIFY_ERROR, 1, true},  {StepVars::NOTIFY_NEVER, 1, false}, {StepVars::NOTIFY_COMPLETE, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.notification) + "/" + std::to_string(c.errorNoted));
        unlink(log.c_str());
        withManager(Status::STARTING, [&](SerialMgr& m) {
            step->stepVars()->notification = c.notification;
            m.statusMgr()->errorNoted = c.errorNoted;
            m.statusMgr()->masterRunning(instances()[0]);
        });
        std::string mail = read_file(log);
        if (!c.mailed) {
            EXPECT_EQ(mail, "");
            continue;
        }
        EXPECT_NE(mail.find("ARGS -s job7 tester"), std::string::npos) << mail;
        EXPECT_NE(mail.find("Your job step, \"node1.example.com.7.0\" has started."), std::string::npos) << mail;
        EXPECT_NE(mail.find("    Job Step Type: NonParallel"), std::string::npos) << mail;
        EXPECT_NE(mail.find("       Executable: /bin/true"), std::string::npos) << mail;
        struct utsname u;
        ASSERT_EQ(uname(&u), 0);
        EXPECT_NE(mail.find(std::string("     Architecture: ") + u.machine + "\n"), std::string::npos) << mail;
        EXPECT_NE(mail.find(std::string(" Operating System: ") + u.sysname + "\n"), std::string::npos) << mail;
    }
}

// The task resource sets are recorded in the status file, for the end of
// the step to free, unless the machine leaves them to the user.
TEST_F(JobMgrRules, TaskResourceSetsAreRecordedUnlessTheyAreTheUsers)
{
    const struct {
        const char* support;
        int recorded;
    } cases[] = {{"", 0}, {"RSET_USER_DEFINED", 0}, {"RSET_MCM_AFFINITY", 1}, {"RSET_CONSUMABLE_CPUS", 1},
                 {"RSET_NONE", 1}};
    std::string cfg = dir + "/Vorax_config";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.support);
        std::ofstream(cfg) << "RSET_SUPPORT = " << c.support << "\n";
        ASSERT_NE(ConfigStore::instance().load(cfg.c_str(), 1), 0);
        withManager(Status::STARTING, [&](SerialMgr& m) {
            m.setupTaskProcessAttrs();
            EXPECT_EQ(m.statusMgr()->rsetFlag, c.recorded);
            m.cleanupTaskProcessAttrs();
            EXPECT_EQ(m.statusMgr()->rsetFlag, 0);
        });
    }
    std::ofstream(cfg) << "";
    ASSERT_NE(ConfigStore::instance().load(cfg.c_str(), 1), 0);
}

// At the end of a step the error file that nothing wrote is removed, as
// the user and only where the step made it.
TEST_F(JobMgrRules, AnEmptyErrorFileIsRemovedAtTheEndAsTheUser)
{
    std::string own = dir + "/own", closed = dir + "/closed";
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(chown(own.c_str(), 1000, 100), 0);
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::string initialDir;
        std::string errorFile;   // as the step names it
        std::string path;        // where the file is made
        const char* content;
        int ckptGoodTime;
        int restart;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"empty, named relative to the initial directory", own, "err", own + "/err", "", 0, 0, true},
        {"empty, named by its full path", dir, own + "/err", own + "/err", "", 0, 0, true},
        {"something was written", own, "err", own + "/err", "x", 0, 0, false},
        {"the step was checkpointed", own, "err", own + "/err", "", 1, 0, false},
        {"the step restarts from a checkpoint", own, "err", own + "/err", "", 0, 1, false},
        {"the user cannot reach it", closed, "err", closed + "/err", "", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(c.path) << c.content;
        withManager(Status::COMPLETED, [&](SerialMgr& m) {
            StepVars* sv = step->stepVars();
            sv->initialDir = c.initialDir.c_str();
            sv->errorFile = c.errorFile.c_str();
            if (c.restart)
                sv->flags |= StepVars::RESTART_FROM_CKPT;
            step->ckptGoodTime = c.ckptGoodTime;
            m.cleanupStdErr();
        });
        struct stat st;
        EXPECT_EQ(stat(c.path.c_str(), &st) != 0, c.removed);
        EXPECT_EQ(geteuid(), 0u);
        unlink(c.path.c_str());
    }
}

}  // namespace
