// A serial step of an ordinary user run by the job manager from its
// prolog to its epilog, with the real children: the administrator's prolog
// and epilog, the user environment prolog, kwcheckpriv and the master task
// as the user, with the job environment, limits, umask and standard files.
// The test creates the user and removes it afterwards.
#include "../../daemons/starter/starter_fixture.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "jobmgr/serial_mgr.h"
#include "kwapi/ckpt/ckpt_restart.h"
#include "kwapi/config/config_store.h"
#include "kwapi/net/kw_single_net_process.h"
#include "process/starter_process.h"
#include "cluster_run.h"
#include "log_capture.h"
#include "wait_for.h"

namespace {

// One user per test process: ctest runs the tests of this file in
// parallel processes.
std::string userName()
{
    return "vxst" + std::to_string(getpid());
}

class SerialStep : public StarterFixture {
protected:
    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root to run a step as another user";
        StarterFixture::SetUp();
        user = userName();
        std::string cmd = "userdel " + user + " >/dev/null 2>&1; groupdel " + user + " >/dev/null 2>&1; useradd -M -d " +
                          dir + "/home -s /bin/sh " + user + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        pw = getpwnam(user.c_str());
        ASSERT_NE(pw, nullptr);
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        chmod(dir.c_str(), 0755);
        home = dir + "/home";
        mkdir(home.c_str(), 0755);
        ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
        execute = dir + "/execute";
        mkdir(execute.c_str(), 0755);
        script("prolog", "#!/bin/sh\nid -u > " + dir + "/prolog.out\nexit ${PROLOG_EXIT:-0}\n");
        script("epilog", "#!/bin/sh\nenv > " + dir + "/epilog.out\n");
        script("ueprolog", "#!/bin/sh\necho \"env FOO=bar\"\necho chatter\n");
        writeConfig("");
        // No job queue daemon here: the task is placed in the run
        // directory beforehand.
        JobMgr::fetchExecutable = [](JobMgr*, const string&, string&) { return 0; };
    }
    void TearDown() override
    {
        JobMgr::fetchExecutable = JobMgr::fetchFromSchedd;
        if (pw) {
            std::string cmd = "userdel " + user + " >/dev/null 2>&1; groupdel " + user + " >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0) {
            }
        }
        StarterFixture::TearDown();
    }
    void script(const std::string& name, const std::string& text)
    {
        std::string p = dir + "/" + name;
        std::ofstream(p) << text;
        chmod(p.c_str(), 0755);
    }
    // prolog: whether JOB_PROLOG names the prolog script.
    void writeConfig(const std::string& extra, bool prolog = true)
    {
        std::string cfg = dir + "/Vorax_config";
        std::ofstream(cfg) << "COMM = " << dir << "\nEXECUTE = " << execute
                           << (prolog ? "\nJOB_PROLOG = " + dir + "/prolog" : std::string())
                           << "\nJOB_EPILOG = " << dir << "/epilog\nJOB_USER_PROLOG = " << dir
                           << "/ueprolog\nSTARTER = " << VORAX_BIN_DIR << "/Vorax_starter\n"
                           << extra;
        ASSERT_NE(ConfigStore::instance().load(cfg.c_str(), 1), 0);
    }
    // The step's job: the task script is already in the run directory
    // "<execute>/<step id>" (a directory left by an earlier run is reused).
    void prepareJob(const std::string& task)
    {
        makeJob(1, uid);
        // Its job queue daemon names a user environment prolog.
        step->flags(step->flags() | Step::USER_ENV_PROLOG);
        job->credential()->uname = user.c_str();
        job->credential()->gid = gid;
        StepVars* sv = step->stepVars();
        sv->initialDir = home.c_str();
        sv->outputFile = "task.out";
        sv->errorFile = "task.err";
        sv->asLimit.make().hard = -1;
        sv->asLimit.make().soft = -1;
        step->umask = "rwxrWxrWx";
        step->masterTask()->taskVars()->exec = "task.sh";
        step->masterTask()->taskVars()->execArgs = "one two";
        std::string run = execute + "/" + step->id().chars();
        mkdir(run.c_str(), 0755);
        std::string t = run + "/task.sh";
        std::ofstream(t) << task;
        chmod(t.c_str(), 0755);
    }
    // Runs the step until its final report.
    bool runToEnd(SerialMgr& m, int ms = 20000)
    {
        m.runJob();
        SingleThread& loop = SingleThread::instance();
        for (int waited = 0; waited < ms; waited += 50) {
            const std::vector<int>& r = reportedStates();
            if (!r.empty() && m.processCount() == 0 && m.statusMgr()->epilogPending == 0 &&
                Status::stateName(r.back()) && (r.back() >= Status::COMPLETED))
                return true;
            loop.run_once(50);
        }
        return false;
    }

    std::string user;
    struct passwd* pw = nullptr;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home, execute;
};

const char* kTask =
    "#!/bin/sh\n"
    "echo \"uid=$(id -u) gid=$(id -g) groups=$(id -G)\"\n"
    "echo \"umask=$(umask)\"\n"
    "echo \"as=$(ulimit -v)\"\n"
    "echo \"cwd=$(pwd)\"\n"
    "echo \"args=$*\"\n"
    "echo \"nice=$(cut -d' ' -f19 /proc/$$/stat)\"\n"
    "env | sort\n";

TEST_F(SerialStep, RunsAsTheUserFromPrologToEpilog)
{
    // The step's class (the default one here) asks for a nice increment.
    std::ofstream(dir + "/Vorax_admin") << "default: type = class\n\tnice = 3\n";
    writeConfig("ADMIN_FILE = " + dir + "/Vorax_admin\n");
    prepareJob(kTask);
    LogCapture log(D_ALWAYS);
    SerialMgr m(job);
    ASSERT_TRUE(runToEnd(m)) << "the step did not end";
    // Each prolog's end is logged in words of its own.
    EXPECT_EQ(log.count("Prolog exited, termsig = 0, coredump = 0, retcode = 0"), 1);
    EXPECT_EQ(log.count("User environment prolog exited, termsig = 0, coredump = 0, retcode = 0"), 1);
    std::vector<int> r = reportedStates();
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[0], Status::STARTING);
    EXPECT_EQ(r[1], Status::RUNNING);
    EXPECT_EQ(r.back(), Status::COMPLETED);
    EXPECT_EQ(m.statusMgr()->statusRec()->exitStatus(), 0);

    // The administrator's prolog ran first.
    EXPECT_EQ(read_file(dir + "/prolog.out"), "0\n");
    // The run directory is the user's alone.
    struct stat st;
    std::string run = execute + "/" + step->id().chars();
    ASSERT_EQ(stat(run.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, uid);
    // The standard files are made as the user (first by the privilege
    // checker, under the step's umask); nobody else may write them.
    std::string outPath = home + "/task.out";
    ASSERT_EQ(stat(outPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 022, 0u);

    std::string out = read_file(outPath);
    EXPECT_NE(out.find("uid=" + std::to_string(uid) + " gid=" + std::to_string(gid)), std::string::npos) << out;
    EXPECT_NE(out.find("umask=0022"), std::string::npos) << out;
    EXPECT_NE(out.find("as=unlimited"), std::string::npos) << out;
    EXPECT_NE(out.find("cwd=" + home), std::string::npos) << out;
    EXPECT_NE(out.find("args=one two"), std::string::npos) << out;
    // Relative to the starter's own (this process's) nice value.
    int expectedNice = std::min(getpriority(PRIO_PROCESS, 0) + 3, 19);
    EXPECT_NE(out.find("nice=" + std::to_string(expectedNice) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("VORAX_STEP_NICE=3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("VORAX_STEP_ID=node1.example.com.7.0"), std::string::npos) << out;
    EXPECT_NE(out.find("VORAX_JOB_NAME=job7"), std::string::npos) << out;
    EXPECT_NE(out.find("FOO=bar"), std::string::npos) << out;
    EXPECT_NE(out.find("USER=" + user), std::string::npos) << out;
    EXPECT_NE(out.find("HOME=" + home), std::string::npos) << out;
    // The groups line names the user's own group.
    std::string groups = out.substr(out.find("groups="), out.find('\n', out.find("groups=")) - out.find("groups="));
    EXPECT_NE(groups.find(std::to_string(gid)), std::string::npos) << groups;
    EXPECT_EQ(groups.find(" 0"), std::string::npos) << "no group of root: " << groups;

    // The epilog saw the task's exit status.
    EXPECT_NE(read_file(dir + "/epilog.out").find("VORAX_JOB_STEP_EXIT_CODE=0"), std::string::npos);
    // The error file nothing wrote is removed at the end; the output stays.
    EXPECT_NE(stat((home + "/task.err").c_str(), &st), 0);
    EXPECT_EQ(stat(outPath.c_str(), &st), 0);
}

// The set-up's records (the owed epilog's mark among them) are on disk
// before anything the epilog follows runs: before the prolog program, or,
// for a step without one, in the single write of its STARTING state, made
// before that report leaves. The temporary files made in the status
// files' directory count the writes.
int setupWatch = -1;
std::string setupStatusPath;
struct AtStarting {
    int writes = -1, mark = -1, state = -1;
} atStarting;

bool countSetupWrites(StarterStatusOutboundTransaction* t)
{
    recordReport(t);
    if (t->reportedState == Status::STARTING && atStarting.writes < 0) {
        atStarting.writes = temporaryFilesMade(setupWatch);
        StatusFile f(setupStatusPath.c_str());
        f.restore(StatusFile::EPILOG_PENDING, &atStarting.mark);
        f.restore(StatusFile::STATE, &atStarting.state);
    }
    return false;
}

TEST_F(SerialStep, TheOwedEpilogIsOnDiskBeforeAnythingItFollowsRuns)
{
    const struct {
        const char* name;
        bool prolog;
        int writesAtStarting;   // -1: not counted
    } cases[] = {
        {"no prolog program", false, 1},
        {"a prolog program", true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reportedStates().clear();
        writeConfig("", c.prolog);
        prepareJob(kTask);
        step->flags(step->flags() & ~Step::USER_ENV_PROLOG);
        setupStatusPath = dir + "/job_status." + step->id().chars();
        // The prolog keeps the status file as it finds it.
        std::string copy = dir + "/at-prolog";
        unlink(copy.c_str());
        script("prolog", "#!/bin/sh\ncp -p " + setupStatusPath + " " + copy + "\n");
        atStarting = AtStarting();
        {
            // Counted from the set-up on (the manager makes the file, which
            // no execution daemon made here).
            SerialMgr m(job);
            setupWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(setupWatch, 0);
            ASSERT_GE(inotify_add_watch(setupWatch, dir.c_str(), IN_CREATE), 0);
            StatusMgr::reporter = countSetupWrites;
            bool ended = runToEnd(m);
            StatusMgr::reporter = recordReport;
            close(setupWatch);
            setupWatch = -1;
            ASSERT_TRUE(ended) << "the step did not end";
        }
        EXPECT_EQ(reportedStates().back(), Status::COMPLETED);
        EXPECT_EQ(atStarting.mark, 1);
        EXPECT_EQ(atStarting.state, Status::STARTING);
        if (c.writesAtStarting >= 0) {
            EXPECT_EQ(atStarting.writes, c.writesAtStarting);
        }
        if (c.prolog) {
            int mark = -1;
            StatusFile seen(copy.c_str());
            EXPECT_EQ(seen.restore(StatusFile::EPILOG_PENDING, &mark), StatusFile::OK);
            EXPECT_EQ(mark, 1);
        } else {
            EXPECT_NE(access(copy.c_str(), F_OK), 0) << "no prolog ran";
        }
        job->rel_ref(nullptr);
        job = nullptr;
    }
}

// A process limit of the step is the task's, and setting it does not fail
// the step.
TEST_F(SerialStep, TheStepsProcessLimitsAreTheTasks)
{
    prepareJob("#!/bin/sh\necho \"core=$(ulimit -c) stack=$(ulimit -s)\"\n");
    StepVars* sv = step->stepVars();
    sv->coreLimit.make().hard = 0;
    sv->coreLimit.make().soft = 0;
    sv->stackLimit.make().hard = -1;
    sv->stackLimit.make().soft = 4096 * 1024;
    SerialMgr m(job);
    ASSERT_TRUE(runToEnd(m)) << "the step did not end";
    EXPECT_EQ(reportedStates().back(), Status::COMPLETED);
    EXPECT_EQ(m.statusMgr()->statusRec()->exitStatus(), 0);
    const std::string out = read_file(home + "/task.out");
    EXPECT_NE(out.find("core=0 stack=4096\n"), std::string::npos) << out;
}

TEST_F(SerialStep, PrologExitCodeEndsTheStepRemovedAndStillRunsTheEpilog)
{
    script("prolog", "#!/bin/sh\nexit 3\n");
    prepareJob(kTask);
    LogCapture log(D_ALWAYS);
    SerialMgr m(job);
    ASSERT_TRUE(runToEnd(m));
    EXPECT_EQ(log.count(" Prolog exited, termsig = 0, coredump = 0, retcode = 3"), 1);
    EXPECT_EQ(reportedStates().back(), Status::REMOVED);
    std::string msg = m.statusMgr()->statusRec()->messages.size() > 0
                          ? std::string(m.statusMgr()->statusRec()->messages[0].chars())
                          : std::string();
    EXPECT_NE(msg.find("exited with an exit status of 3"), std::string::npos) << msg;
    EXPECT_TRUE(read_file(home + "/task.out").empty()) << "no task ran";
    EXPECT_FALSE(read_file(dir + "/epilog.out").empty()) << "the epilog ran";
}

// An epilog's failure is told to the user; the step's end stays as it was.
TEST_F(SerialStep, AnEpilogsExitCodeIsNotedAndTheStepStillCompletes)
{
    script("epilog", "#!/bin/sh\nexit 1\n");
    prepareJob(kTask);
    LogCapture log(D_ALWAYS);
    SerialMgr m(job);
    ASSERT_TRUE(runToEnd(m));
    EXPECT_EQ(log.count(" Epilog exited, termsig = 0, coredump = 0, retcode = 1"), 1);
    EXPECT_EQ(reportedStates().back(), Status::COMPLETED);
    const Status* st = m.statusMgr()->statusRec();
    std::string msg;
    for (int i = 0; i < static_cast<int>(st->messages.size()); ++i)
        msg += st->messages[i].chars();
    EXPECT_NE(msg.find(": The epilog program, " + dir + "/epilog, exited with an exit status of 1.\n"),
              std::string::npos)
        << msg;
}

// The user environment prolog and epilog run only for a step that its job
// queue daemon marked; an unmarked step goes straight on to the privilege
// check and owes no user environment epilog.
TEST_F(SerialStep, TheUserEnvironmentProgramsRunOnlyForAStepItsJobQueueDaemonMarked)
{
    script("ueepilog", "#!/bin/sh\necho ran > " + home + "/ueepilog.out\n");
    writeConfig("JOB_USER_EPILOG = " + dir + "/ueepilog\n");
    for (bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "marked" : "not marked");
        unlink((home + "/ueepilog.out").c_str());
        unlink((home + "/task.out").c_str());
        reportedStates().clear();
        prepareJob(kTask);
        if (!marked)
            step->flags(step->flags() & ~Step::USER_ENV_PROLOG);
        LogCapture log(D_ALWAYS);
        {
            SerialMgr m(job);
            ASSERT_TRUE(runToEnd(m));
            EXPECT_EQ(reportedStates().back(), Status::COMPLETED);
        }
        EXPECT_EQ(log.count(" User environment prolog not run as not configured on schedd\n"), marked ? 0 : 1);
        EXPECT_EQ(log.count("User environment prolog exited, termsig = 0, coredump = 0, retcode = 0"), marked ? 1 : 0);
        EXPECT_EQ(read_file(home + "/task.out").find("FOO=bar") != std::string::npos, marked);
        EXPECT_EQ(read_file(home + "/ueepilog.out"), marked ? "ran\n" : "");
        job->rel_ref(nullptr);
        job = nullptr;
    }
}

TEST_F(SerialStep, PrologOutlivingItsTimeLimitIsKilled)
{
    script("prolog", "#!/bin/sh\nsleep 30\n");
    writeConfig("JOB_PROLOG_TIME_LIMIT = 1\n");
    prepareJob(kTask);
    SerialMgr m(job);
    ASSERT_TRUE(runToEnd(m, 15000));
    EXPECT_EQ(reportedStates().back(), Status::REMOVED);
    std::string msg = std::string(m.statusMgr()->statusRec()->messages[0].chars());
    EXPECT_NE(msg.find("terminated with a signal 9"), std::string::npos) << msg;
}

TEST_F(SerialStep, UnopenableStandardFileIsRejectedWithTheCheckersText)
{
    struct Case {
        const char* in;
        const char* out;
        const char* err;
        const char* which;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"missing.in", "task.out", "task.err", "stdin", home + "/missing.in"},
        {"/dev/null", "nodir/task.out", "task.err", "stdout", home + "/nodir/task.out"},
        {"/dev/null", "task.out", "nodir/task.err", "stderr", home + "/nodir/task.err"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        reportedStates().clear();
        prepareJob(kTask);
        StepVars* sv = step->stepVars();
        sv->inputFile = c.in;
        sv->outputFile = c.out;
        sv->errorFile = c.err;
        {
            SerialMgr m(job);
            ASSERT_TRUE(runToEnd(m));
            EXPECT_EQ(reportedStates().back(), Status::REJECTED);
            std::string msg = std::string(m.statusMgr()->statusRec()->messages[0].chars());
            EXPECT_NE(msg.find(std::string("Cannot open ") + c.which + " file."), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.path + ": No such file or directory (2)"), std::string::npos) << msg;
        }
        job->rel_ref(nullptr);
        job = nullptr;
    }
}

TEST_F(SerialStep, RecoveryDecidesTheFinalStateAndRunsAPendingEpilog)
{
    struct Case {
        int saved;
        int final;
        const char* text;   // the message recorded, empty for none
    };
    const std::vector<Case> cases = {
        {Status::PENDING, Status::REJECTED, "The job step is rejected."},
        {Status::RUNNING, Status::VACATED, "The job step is vacated."},
        {Status::COMPLETED, Status::COMPLETED, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        unlink((dir + "/epilog.out").c_str());
        reportedStates().clear();
        prepareJob(kTask);
        {
            // What the lost starter left in the step's status file.
            StatusFile file(step->id());
            ASSERT_NE(file.create(), StatusFile::FAILED) << file.failure().chars();
            Status old;
            old.stateValue = c.saved;
            ASSERT_EQ(file.saveStatus(old), StatusFile::OK) << file.failure().chars();
            int pending = 1, none = 0;
            ASSERT_EQ(file.save(StatusFile::EPILOG_PENDING, &pending), StatusFile::OK);
            ASSERT_EQ(file.save(StatusFile::UE_EPILOG_PENDING, &none), StatusFile::OK);
            string saved("VORAX_STEP_ID=node1.example.com.7.0");
            ASSERT_EQ(file.save(StatusFile::PROLOG_ENV, &saved), StatusFile::OK);
        }
        {
            SerialMgr m(job);
            m.jobRecovery();
            SingleThread& loop = SingleThread::instance();
            for (int waited = 0; waited < 10000 && m.processCount() > 0; waited += 20)
                loop.run_once(20);
            ASSERT_FALSE(reportedStates().empty());
            EXPECT_EQ(reportedStates().back(), c.final);
            Status* st = m.statusMgr()->statusRec();
            std::string all;
            for (int i = 0; i < st->messages.size(); ++i)
                all += st->messages[i].chars();
            if (*c.text) {
                EXPECT_NE(all.find(c.text), std::string::npos) << all;
            }
            // The pending epilog ran, with the environment saved for it.
            EXPECT_NE(read_file(dir + "/epilog.out").find("VORAX_STEP_ID=node1.example.com.7.0"), std::string::npos)
                << read_file(dir + "/epilog.out");
        }
        job->rel_ref(nullptr);
        job = nullptr;
    }
}

TEST_F(SerialStep, CheckerStuckOnAFifoIsKilledAtTheTimeLimit)
{
    writeConfig("JOB_PROLOG_TIME_LIMIT = 1\n");
    prepareJob(kTask);
    std::string fifo = home + "/in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    step->stepVars()->inputFile = "in.fifo";
    SerialMgr m(job);
    ASSERT_TRUE(runToEnd(m, 15000));
    EXPECT_EQ(reportedStates().back(), Status::REJECTED);
    std::string msg = std::string(m.statusMgr()->statusRec()->messages[0].chars());
    EXPECT_NE(msg.find("Unable to validate privileges for stdio."), std::string::npos) << msg;
}

// A step restarted through the operating system's restart (checkpointable,
// neither the checkpoint product's nor the library's): the starter asks the
// restart entry, as root, for the newest checkpoint, with the restart
// record and the task's checkpoint/restart group, and gives the error file
// to the job's user; on this platform the task's wait for the restart
// returns at once and it ends (251). A restart that fails ends the step
// removed with what the error file says; the error file is given away only
// when it is a plain file of the user's own directory.
std::string g_restartError;   // what the stand-in restart entry makes of the error file
std::string g_secret;         // a file of root's next to it

int failingRestart(const char*, int, unsigned int, const char*, int, const char* errorFile)
{
    if (g_restartError == "symlink") {
        (void)!symlink(g_secret.c_str(), errorFile);
    } else if (g_restartError == "hardlink") {
        (void)!link(g_secret.c_str(), errorFile);
    } else {
        std::ofstream(errorFile) << g_restartError;
    }
    errno = ENOENT;
    return -1;
}

class SerialRestart : public SerialStep {
protected:
    void TearDown() override
    {
        JobMgr::restartEntry = ::restart;
        SerialStep::TearDown();
    }
    void prepareRestart()
    {
        prepareJob(kTask);
        StepVars* sv = step->stepVars();
        sv->checkpoint = StepVars::CHECKPOINT_YES;
        sv->flags |= StepVars::RESTART_FROM_CKPT;
        sv->ckptDir = home.c_str();
        sv->ckptFile = "run.ck";
        errorFile = home + "/run.ck.err";
        // What an earlier failure left.
        std::ofstream(errorFile) << "old\n";
        ASSERT_EQ(chown(errorFile.c_str(), uid, gid), 0);
    }
    std::string errorFile;
};

TEST_F(SerialRestart, TheRestartEntryIsAskedAsRootForTheNewestCheckpoint)
{
    prepareRestart();
    LogCapture log(D_ALWAYS | D_CKPT);
    SerialMgr m(job);
    ASSERT_TRUE(runToEnd(m)) << "the step did not end";
    EXPECT_EQ(reportedStates().back(), Status::COMPLETED);
    EXPECT_EQ(m.statusMgr()->statusRec()->exitStatus(), 251 << 8) << "the task waited for the restart and ended";
    std::vector<std::string> lines = log.lines();
    auto started = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("Main task program started (pid=") != std::string::npos; });
    ASSERT_NE(started, lines.end());
    const int pid = std::atoi(started->c_str() + started->find("pid=") + 4);
    auto restarting = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.find("Restarting from checkpoint") != std::string::npos; });
    ASSERT_NE(restarting, lines.end());
    EXPECT_NE(restarting->find("ckpt_file=" + home + "/run.ck.0, error_file=" + errorFile + ", rst_buffer_len="),
              std::string::npos)
        << *restarting;
    EXPECT_NE(restarting->find("rst_buffer=VORAXENVC "), std::string::npos) << *restarting;
    EXPECT_NE(restarting->find(", crid=" + std::to_string(pid) + "."), std::string::npos)
        << "the group is the task's own: " << *restarting;
    struct stat st;
    EXPECT_NE(stat(errorFile.c_str(), &st), 0) << "the error file of a good restart is removed";
    EXPECT_TRUE(read_file(home + "/task.out").empty()) << "the task itself never ran afresh";
}

TEST_F(SerialRestart, AFailedRestartEndsTheStepRemovedWithTheErrorFilesText)
{
    JobMgr::restartEntry = failingRestart;
    g_secret = dir + "/secret";
    struct Case {
        const char* made;
        const char* text;   // in the step's message
        int ownedByUser;
    } cases[] = {
        {"3 1a 2b\nno image here\n",
         "failed with the following error: primary error code = 3, secondary error code = 0000001a/0000002b, "
         "error msg len = 13, error msg = no image here.",
         1},
        {"symlink", "primary error code = 2, secondary error code = 00000000/00000000", 0},
        {"hardlink", "primary error code = 2, secondary error code = 00000000/00000000", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.made);
        reportedStates().clear();
        std::ofstream(g_secret) << "root's\n";
        chmod(g_secret.c_str(), 0600);
        ASSERT_EQ(chown(g_secret.c_str(), 0, 0), 0);
        g_restartError = c.made;
        prepareRestart();
        unlink(errorFile.c_str());
        {
            SerialMgr m(job);
            ASSERT_TRUE(runToEnd(m)) << "the step did not end";
            EXPECT_EQ(reportedStates().back(), Status::REMOVED);
            Status* st = m.statusMgr()->statusRec();
            std::string all;
            for (int i = 0; i < st->messages.size(); ++i)
                all += st->messages[i].chars();
            EXPECT_NE(all.find("Restart from checkpoint file, " + home + "/run.ck.0, failed"), std::string::npos)
                << all;
            EXPECT_NE(all.find(c.text), std::string::npos) << all;
        }
        struct stat st;
        ASSERT_EQ(lstat(errorFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid == uid, c.ownedByUser != 0);
        ASSERT_EQ(stat(g_secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << "root's file stays root's";
        unlink(errorFile.c_str());
        job->rel_ref(nullptr);
        job = nullptr;
    }
}

// A task that writes which signal reached it and ends on it, unless told
// to ignore SIGTERM.
std::string trappingTask(const std::string& dir, bool ignoreTerm)
{
    std::string t = "#!/bin/sh\n";
    if (ignoreTerm)
        t += "trap '' TERM\n";
    else
        t += "trap 'echo TERM >> " + dir + "/signals; exit 0' TERM\n";
    t += "trap 'echo QUIT >> " + dir + "/signals; exit 0' QUIT\n";
    t += "echo $$ > " + dir + "/ready\n";
    t += "while :; do sleep 0.05; done\n";
    return t;
}

class SerialOrders : public SerialStep {
protected:
    void TearDown() override
    {
        JobMgr::exitTimerMs = 120000;
        SerialStep::TearDown();
    }
    // Runs the step until its task is running; its pid.
    int startTask(SerialMgr& m)
    {
        chmod(dir.c_str(), 0777);
        m.runJob();
        SingleThread& loop = SingleThread::instance();
        for (int waited = 0; waited < 10000; waited += 20) {
            std::string pid = read_file(dir + "/ready");
            if (!pid.empty())
                return std::atoi(pid.c_str());
            loop.run_once(20);
        }
        return -1;
    }
    bool runUntilEnd(SerialMgr& m, int ms = 10000)
    {
        SingleThread& loop = SingleThread::instance();
        for (int waited = 0; waited < ms; waited += 20) {
            const std::vector<int>& r = reportedStates();
            if (!r.empty() && r.back() >= Status::COMPLETED && m.processCount() == 0)
                return true;
            loop.run_once(20);
        }
        return false;
    }
    // The whole task stands still (see process_group_stands_still), or none
    // of it is stopped.
    static bool standsStill(int pgid) { return process_group_stands_still(pgid); }
    static bool noneStopped(int pgid) { return process_group_none_stopped(pgid); }
    // Waits for the task to end, not running the event loop, which keeps
    // the ended task unreaped.
    static bool awaitUnreapedEnd(pid_t task)
    {
        return wait_for(
            [&] {
                siginfo_t info{};
                return waitid(P_PID, task, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == task;
            },
            5000);
    }
};

TEST_F(SerialOrders, OrdersEndTheStepWithTheirStateAndSignal)
{
    enum Order { VACATE, REMOVE, KILL, FLUSH, COMPLETE };
    struct Case {
        const char* what;
        Order order;
        int state;
        const char* signal;
    };
    const std::vector<Case> cases = {
        {"vacate", VACATE, Status::VACATED, "TERM\n"},   {"remove", REMOVE, Status::REMOVED, "TERM\n"},
        {"kill", KILL, Status::REMOVED, "QUIT\n"},       {"flush", FLUSH, Status::VACATED, "TERM\n"},
        {"complete", COMPLETE, Status::COMPLETED, "TERM\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink((dir + "/ready").c_str());
        unlink((dir + "/signals").c_str());
        reportedStates().clear();
        prepareJob(trappingTask(dir, false));
        {
            SerialMgr m(job);
            ASSERT_GT(startTask(m), 0);
            switch (c.order) {
            case VACATE: m.vacateOrder(); break;
            case REMOVE: m.removeOrder(); break;
            case KILL: m.killOrder(); break;
            case FLUSH: m.flushOrder(); break;
            case COMPLETE: m.completeOrder(); break;
            }
            ASSERT_TRUE(runUntilEnd(m));
            EXPECT_EQ(reportedStates().back(), c.state);
            EXPECT_EQ(read_file(dir + "/signals"), c.signal);
        }
        job->rel_ref(nullptr);
        job = nullptr;
    }
}

// The task ends by itself and the vacate order comes before the event loop
// has reaped it: the task has completed, the order does not make the step
// run again. (A task that ends after the signal is vacated: the table above.)
TEST_F(SerialOrders, VacateOfATaskThatHasEndedButIsNotYetReapedCompletesTheStep)
{
    prepareJob("#!/bin/sh\ntrap 'echo TERM >> " + dir + "/signals; exit 0' TERM\necho $$ > " + dir +
               "/ready\nn=0\nwhile [ ! -f " + dir + "/go ] && [ $n -lt 2000 ]; do sleep 0.01; n=$((n + 1)); done\nexit 0\n");
    SerialMgr m(job);
    ASSERT_GT(startTask(m), 0);
    pid_t task = -1;
    UiList<StarterProcess>::cursor_t cur = nullptr;
    for (StarterProcess* p = m.processList().next(cur); p; p = m.processList().next(cur))
        if (p->kind == StarterProcess::MASTER_TASK)
            task = p->getpid();
    ASSERT_GT(task, 0);
    std::ofstream(dir + "/go") << "";
    EXPECT_TRUE(awaitUnreapedEnd(task));
    m.vacateOrder();
    ASSERT_TRUE(runUntilEnd(m));
    EXPECT_EQ(reportedStates().back(), Status::COMPLETED);
    EXPECT_EQ(read_file(dir + "/signals"), "");
}

// Vacates that come as the task ends on its own: whatever the moment, the
// step is vacated exactly when the vacate's signal ended the task, and
// completed when the task ended first (a task filed vacated after it
// completed runs again). The task is a program with no handler, so its
// wait status tells which came first.
TEST_F(SerialOrders, AVacateAsTheTaskEndsDecidesByWhetherTheTaskHeardIt)
{
    int vacated = 0, completed = 0;
    for (int i = 0; i < 40 && !HasFailure(); i++) {
        SCOPED_TRACE("round " + std::to_string(i));
        unlink((dir + "/ready").c_str());
        reportedStates().clear();
        prepareJob("#!/bin/sh\necho $$ > " + dir + "/ready\nexec sleep 0.03\n");
        {
            SerialMgr m(job);
            ASSERT_GT(startTask(m), 0);
            std::this_thread::sleep_for(std::chrono::microseconds(5000 + (i % 20) * 1500));
            m.vacateOrder();
            ASSERT_TRUE(runUntilEnd(m));
            int ws = m.statusMgr()->statusRec()->exitStatus();
            bool heard = WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM;
            EXPECT_TRUE(heard || (WIFEXITED(ws) && WEXITSTATUS(ws) == 0)) << "wait status " << ws;
            EXPECT_EQ(reportedStates().back(), heard ? Status::VACATED : Status::COMPLETED)
                << "the task " << (heard ? "was" : "was not") << " ended by the vacate (wait status " << ws << ")";
            (heard ? vacated : completed)++;
        }
        job->rel_ref(nullptr);
        job = nullptr;
    }
    printf("vacate as the task ends: %d vacated, %d completed\n", vacated, completed);
}

// A vacate that finds the task ended but its process group still holding a
// process lets that process go on: the hold that decides it stops the whole
// group and continues it.
TEST_F(SerialOrders, AVacateAfterTheTaskEndedLeavesNothingOfItsGroupStopped)
{
    prepareJob("#!/bin/sh\nsleep 5 &\necho $$ > " + dir +
               "/ready\nn=0\nwhile [ ! -f " + dir + "/go ] && [ $n -lt 2000 ]; do sleep 0.01; n=$((n + 1)); done\nexit 0\n");
    SerialMgr m(job);
    int pid = startTask(m);
    ASSERT_GT(pid, 0);
    std::ofstream(dir + "/go") << "";
    EXPECT_TRUE(awaitUnreapedEnd(pid));
    m.vacateOrder();
    EXPECT_TRUE(wait_for([&] { return noneStopped(pid); }, 3000));
    EXPECT_EQ(m.statusMgr()->stepState(), Status::RUNNING) << "the vacate was not ignored";
    kill(-pid, SIGKILL);
    ASSERT_TRUE(runUntilEnd(m));
    EXPECT_EQ(reportedStates().back(), Status::COMPLETED);
}

TEST_F(SerialOrders, SuspendStopsTheTaskAndResumeContinuesIt)
{
    prepareJob(trappingTask(dir, false));
    SerialMgr m(job);
    int pid = startTask(m);
    ASSERT_GT(pid, 0);
    // The task is its own process group, the shell's commands with it.
    ASSERT_EQ(getpgid(pid), pid);
    m.suspendOrder();
    EXPECT_TRUE(wait_for([&] { return standsStill(pid); }, 3000));
    EXPECT_EQ(m.statusMgr()->stepState(), Status::SUSPENDED);
    m.resumeOrder();
    EXPECT_TRUE(wait_for([&] { return noneStopped(pid); }, 3000));
    EXPECT_EQ(m.statusMgr()->stepState(), Status::RUNNING);
    m.removeOrder();
    ASSERT_TRUE(runUntilEnd(m));
}

TEST_F(SerialOrders, TaskIgnoringSigtermIsKilledWhenTheExitTimerFires)
{
    JobMgr::exitTimerMs = 300;
    prepareJob(trappingTask(dir, true));
    SerialMgr m(job);
    ASSERT_GT(startTask(m), 0);
    m.vacateOrder();
    ASSERT_TRUE(runUntilEnd(m));
    EXPECT_EQ(reportedStates().back(), Status::VACATED);
    EXPECT_EQ(read_file(dir + "/signals"), "");
}

}  // namespace
