// The checkpoint file list and its cleanup cycles: which ended steps leave
// a path (and which paths are refused), and what a cycle leaves in the list
// when the administrator's program empties the handed-over list, leaves it,
// fails, is killed, cannot be started, swaps the file for a link, prints a
// lot, or hangs while the daemon stops. The programs are shell scripts.
#include <gtest/gtest.h>

#include <dirent.h>
#include <csignal>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "kwapi/config/config_store.h"
#include "log_capture.h"
#include "spooled_daemon_fixture.h"
#include "wait_for.h"

using namespace schedd_test;

namespace {

std::string own_user()
{
    struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

class CkptCleanup : public RecordingDaemonTest {
protected:
    CkptCleanup() : RecordingDaemonTest("schedd-ckpt-cleanup") {}
    void SetUp() override
    {
        RecordingDaemonTest::SetUp();
        d->setAdminAccount(own_user().c_str());
        configure(60, "");
    }
    void TearDown() override
    {
        configure(-1, "");
        RecordingDaemonTest::TearDown();
    }
    void configure(int interval, const std::string& program)
    {
        std::string cfg = dir + "/Vorax_config";
        std::ofstream(cfg) << "CKPT_CLEANUP_INTERVAL = " << interval << "\nCKPT_CLEANUP_PROGRAM = " << program
                           << "\n";
        ASSERT_EQ(ConfigStore::instance().load(cfg.c_str(), 1), 1);
    }
    // A cleanup script; its path.
    std::string script(const std::string& name, const std::string& body)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }
    // An ended step of job n with these checkpoint settings handed to the
    // list.
    void record(int n, const std::string& ckptDir, const std::string& ckptFile,
                int checkpoint = StepVars::CHECKPOINT_YES)
    {
        Step* st = nullptr;
        KvJob* job = restartable_job(n, Job::BATCH, st);
        st->stepVars()->checkpoint = checkpoint;
        st->stepVars()->ckptDir = ckptDir.c_str();
        st->stepVars()->ckptFile = ckptFile.c_str();
        d->recordCkptFileName(st);
        job->rel_ref("test");
    }
    std::string list() { return read_file(dir + "/ckpt_file_list"); }
    bool listExists() { return access((dir + "/ckpt_file_list").c_str(), F_OK) == 0; }
    // Temporary lists left in the spool.
    int leftovers()
    {
        int n = 0;
        DIR* dd = opendir(dir.c_str());
        while (struct dirent* e = dd ? readdir(dd) : nullptr)
            if (std::string(e->d_name).rfind("ckpt_file_list_", 0) == 0) n++;
        if (dd) closedir(dd);
        return n;
    }
    void cycle() { d->ckptCleanupTimer.IntervalAction(); }
    // A cycle whose program waits for the test: while it waits (it made
    // "<dir>/started"), record runs, then the program goes on.
    void cycleWhile(const std::function<void()>& whileRunning)
    {
        unlink((dir + "/started").c_str());
        unlink((dir + "/go").c_str());
        std::thread t([this] { cycle(); });
        bool started = wait_for([this] { return access((dir + "/started").c_str(), F_OK) == 0; }, 10000, 5);
        EXPECT_TRUE(started) << "the cleanup program did not start";
        whileRunning();
        std::ofstream(dir + "/go") << "";
        t.join();
    }
    // The descendant a program left running ("<dir>/orphan" holds its pid).
    void killOrphan()
    {
        int pid = atoi(read_file(dir + "/orphan").c_str());
        if (pid > 1) kill(pid, SIGKILL);
    }
    // The script lines that let the test in, then wait for it.
    std::string handshake() const
    {
        return "touch '" + dir + "/started'\nwhile [ ! -e '" + dir + "/go' ]; do sleep 0.02; done\n";
    }
};

TEST_F(CkptCleanup, OnlyCheckpointableStepsWithASoundPathAreRecorded)
{
    LogCapture log(D_CKPT | D_LOCKING);
    record(1, "/ckpt/d1", "job.ckpt");
    record(2, "/ckpt/d2", "/abs/job2.ckpt");
    record(3, "/ckpt/d3", "job3.ckpt", StepVars::CHECKPOINT_NO);
    record(4, "/ckpt/d4", "job4.ckpt", StepVars::USER_INITIATED);
    EXPECT_EQ(list(), "/ckpt/d1/job.ckpt\n/abs/job2.ckpt\n/ckpt/d4/job4.ckpt\n");
    EXPECT_EQ(log.count("h.1.0: Wrote checkpoint basename, /ckpt/d1/job.ckpt, to file " + dir + "/ckpt_file_list."), 1);
    EXPECT_EQ(log.count("void KvDaemon::recordCkptFileName(Step*): Got ckpt_cleanup_lock"), 3);
    EXPECT_EQ(log.count("void KvDaemon::recordCkptFileName(Step*): Releasing ckpt_cleanup_lock"), 3);
    struct stat st;
    ASSERT_EQ(stat((dir + "/ckpt_file_list").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Paths from the job command file that would add lines of their own,
    // or that are not absolute, stay out.
    struct Refused {
        const char* ckptDir;
        const char* ckptFile;
        const char* shown;  // in the log line
    };
    const Refused refused[] = {
        {"/ckpt/d", "a.ckpt\n/etc/passwd", "\"/ckpt/d/a.ckpt?/etc/passwd\""},
        {"/ckpt/d\n/home", "a.ckpt", "\"/ckpt/d?/home/a.ckpt\""},
        {"/ckpt/d", "a\x01.ckpt", "\"/ckpt/d/a?.ckpt\""},
        {"/ckpt/d", "a\x7f.ckpt", "\"/ckpt/d/a?.ckpt\""},
        {"/ckpt/d", "\r/etc/shadow", "\"/ckpt/d/?/etc/shadow\""},
        {"ckpt/relative", "a.ckpt", "\"ckpt/relative/a.ckpt\""},
        {"", "etc/passwd", "\"/etc/passwd\""},
    };
    int n = 10;
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.shown);
        log.clear();
        record(n, r.ckptDir, r.ckptFile);
        EXPECT_EQ(log.count("The checkpoint file of step h." + std::to_string(n) + ".0 is not recorded for cleanup: " +
                            r.shown + " is not an absolute path without control characters."),
                  1);
        n++;
    }
    EXPECT_EQ(list(), "/ckpt/d1/job.ckpt\n/abs/job2.ckpt\n/ckpt/d4/job4.ckpt\n");

    // Without a positive interval nothing is recorded.
    for (int interval : {0, -1}) {
        configure(interval, "");
        record(90, "/ckpt/d90", "x.ckpt");
    }
    EXPECT_EQ(list(), "/ckpt/d1/job.ckpt\n/abs/job2.ckpt\n/ckpt/d4/job4.ckpt\n");
}

TEST_F(CkptCleanup, ACompletedStepLeavesItsPath)
{
    ScheddStep* ss = makeStep(1, {"m1"}, Step::RUNNING, Step::COMPLETED);
    ASSERT_NE(ss, nullptr);
    StepVars* v = ss->step()->stepVars();
    v->checkpoint = StepVars::CHECKPOINT_YES;
    v->ckptDir = "/ckpt/done";
    v->ckptFile = "step.ckpt";
    ss->Lock("test");
    d->completeStep(ss, Step::COMPLETED);
    ss->UnLock("test");
    EXPECT_EQ(list(), "/ckpt/done/step.ckpt\n");
}

TEST_F(CkptCleanup, EachCycleKeepsWhatTheProgramLeavesAfterWhatCameMeanwhile)
{
    struct Case {
        const char* what;
        std::string body;        // before the handshake
        std::string after;       // after it
        std::string listAfter;   // A recorded before, B while it ran
        std::string completion;  // termsig, coredump, retcode
        bool output;
    };
    const Case cases[] = {
        {"empties the list", "cat \"$1\"\necho \"args $# $2\"\necho \"uid $(id -u)\"\n: > \"$1\"\n", "", "/ck/b\n",
         "termsig = 0, coredump = 0, retcode = 0", true},
        {"leaves it and fails", "", "exit 3\n", "/ck/b\n/ck/a\n", "termsig = 0, coredump = 0, retcode = 3", false},
        {"is killed", "", "kill -9 $$\n", "/ck/b\n/ck/a\n", "termsig = 9, coredump = 0, retcode = 0", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink((dir + "/ckpt_file_list").c_str());
        std::string prog = script("cleanup" + std::to_string(n), c.body + handshake() + c.after);
        configure(7, prog);
        LogCapture log(D_CKPT | D_LOCKING);
        record(100 + n, "/ck", "a");
        cycleWhile([&] {
            // Handed over: the list is gone, a new one starts.
            EXPECT_FALSE(listExists());
            record(200 + n, "/ck", "b");
        });
        EXPECT_EQ(list(), c.listAfter);
        EXPECT_EQ(leftovers(), 0);
        EXPECT_EQ(log.count("CkptFileCleanup: Invoked checkpoint cleanup program " + prog + "."), 1);
        EXPECT_EQ(log.count("CkptFileCleanup: Checkpoint cleanup program " + prog + " completed, " + c.completion), 1);
        EXPECT_EQ(log.count("Output from checkpoint cleanup program:"), c.output ? 1 : 0);
        if (c.output) {
            // The handed-over list, the program's arguments after its own
            // path (the list and the interval), and its identity, the
            // administrator's.
            EXPECT_EQ(log.count("\t/ck/a"), 1);
            EXPECT_EQ(log.count("args 2 7"), 1);
            EXPECT_EQ(log.count("uid " + std::to_string(geteuid())), 1);
        }
        EXPECT_EQ(log.count("CkptCleanupTimer::IntervalAction: Got ckpt_cleanup_lock"), 2);
        n++;
    }
}

TEST_F(CkptCleanup, CyclesThatCannotHandTheListOverKeepIt)
{
    LogCapture log(D_CKPT);
    // No list yet: the rename fails, nothing else happens.
    std::string marker = dir + "/ran";
    std::string prog = script("cleanup", "touch '" + marker + "'\n");
    configure(5, prog);
    cycle();
    EXPECT_EQ(log.count("CkptFileCleanup: cannot rename " + dir + "/ckpt_file_list to " + dir +
                        "/ckpt_file_list_"),
              1);
    EXPECT_EQ(log.count("errno = 2 [No such file or directory]."), 1);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    EXPECT_EQ(leftovers(), 0);

    // No program: the list is not handed over and only grows.
    record(1, "/ck", "a");
    configure(5, "");
    cycle();
    EXPECT_EQ(list(), "/ck/a\n");

    // A program that cannot be started: the list comes back as it was.
    configure(5, dir + "/no-such-program");
    cycle();
    EXPECT_EQ(log.count("CkptFileCleanup: Error starting checkpoint cleanup program " + dir +
                        "/no-such-program, errno=2 [No such file or directory]"),
              1);
    EXPECT_EQ(list(), "/ck/a\n");
    EXPECT_EQ(leftovers(), 0);

    // An administrator not known here: the program is not started.
    d->setAdminAccount("no-such-vorax-admin");
    configure(5, prog);
    cycle();
    EXPECT_EQ(log.count("the administrator \"no-such-vorax-admin\" is not known on this machine"), 1);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    EXPECT_EQ(list(), "/ck/a\n");
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(CkptCleanup, ALinkPutInPlaceOfTheHandedOverListIsNotMergedBack)
{
    std::string secret = dir + "/secret";
    std::ofstream(secret) << "not for the list\n";
    chmod(secret.c_str(), 0600);
    LogCapture log(D_CKPT);
    // The link is the program's own file, but not a regular one.
    std::string prog = script("cleanup", "rm -f \"$1\"\nln -s '" + secret + "' \"$1\"\n");
    configure(5, prog);
    record(1, "/ck", "a");
    cycle();
    EXPECT_EQ(log.count("CkptFileCleanup: Cannot open file " + dir + "/ckpt_file_list_"), 1);
    EXPECT_EQ(log.count("in mode 0."), 1);
    EXPECT_FALSE(listExists());
    EXPECT_EQ(leftovers(), 0);
}

TEST_F(CkptCleanup, OutputIsLoggedUpToItsBoundAndTheRestCounted)
{
    LogCapture log(D_CKPT);
    const int total = CkptCleanupTimer::OUTPUT_LOGGED_MAX + 40000;
    std::string prog = script("cleanup", "head -c " + std::to_string(total) + " /dev/zero | tr '\\0' x\n");
    configure(5, prog);
    record(1, "/ck", "a");
    cycle();
    long long logged = 0;
    for (const std::string& l : log.lines())
        if (l.size() > 1 && l[0] == '\t' && l.find_first_not_of('x', 1) == std::string::npos)
            logged += static_cast<long long>(l.size()) - 1;
    EXPECT_GE(logged, CkptCleanupTimer::OUTPUT_LOGGED_MAX);
    EXPECT_LT(logged, CkptCleanupTimer::OUTPUT_LOGGED_MAX + 132);
    const std::string dropped = std::to_string(total - logged) + " more bytes of output from the checkpoint cleanup "
                                                                  "program " + prog + " were not logged.";
    EXPECT_EQ(log.count(dropped), 1);
    EXPECT_EQ(log.count("completed, termsig = 0, coredump = 0, retcode = 0"), 1);
    EXPECT_EQ(list(), "/ck/a\n");
}

TEST_F(CkptCleanup, AProgramStillRunningWhenTheDaemonStopsIsKilledAndTheListKept)
{
    LogCapture log(D_CKPT);
    // It lets its output go to a descendant that outlives it, too.
    std::string prog = script("cleanup", "touch '" + dir + "/started'\n(sleep 60 & echo $! > '" + dir +
                                             "/orphan')\nexec sleep 60\n");
    configure(5, prog);
    record(1, "/ck", "a");
    unlink((dir + "/started").c_str());
    auto begin = std::chrono::steady_clock::now();
    std::thread t([this] { cycle(); });
    ASSERT_TRUE(wait_for([this] { return access((dir + "/started").c_str(), F_OK) == 0; }, 10000, 5));
    d->ckptCleanupTimer.stopProgram();
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
    EXPECT_EQ(log.count("completed, termsig = 9, coredump = 0, retcode = 0"), 1);
    EXPECT_EQ(list(), "/ck/a\n");
    EXPECT_EQ(leftovers(), 0);
    killOrphan();
}

TEST_F(CkptCleanup, ACycleEndsWithItsProgramThoughADescendantKeepsTheOutputOpen)
{
    LogCapture log(D_CKPT);
    std::string prog = script("cleanup", "(sleep 60 & echo $! > '" + dir + "/orphan')\necho done\n");
    configure(5, prog);
    record(1, "/ck", "a");
    auto begin = std::chrono::steady_clock::now();
    cycle();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(log.count("\tdone"), 1);
    EXPECT_EQ(log.count("completed, termsig = 0, coredump = 0, retcode = 0"), 1);
    EXPECT_EQ(list(), "/ck/a\n");
    killOrphan();
}

TEST_F(CkptCleanup, TheListFilesAndTheProgramAreTheAdministrators)
{
    struct passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and a user nobody";
    chmod(dir.c_str(), 0777);
    d->setAdminAccount("nobody");
    LogCapture log(D_CKPT);
    std::string prog = script("cleanup", "echo \"ids $(id -u) $(stat -c %u \"$1\")\"\n: > \"$1\"\n");
    configure(5, prog);
    record(1, "/ck", "a");
    struct stat st;
    ASSERT_EQ(stat((dir + "/ckpt_file_list").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    cycle();
    // The program ran as nobody on a list of its own, which it could empty.
    const std::string uid = std::to_string(nobody->pw_uid);
    EXPECT_EQ(log.count("\tids " + uid + " " + uid + "\n"), 1) << "the program's output";
    EXPECT_EQ(log.count("retcode = 0"), 1);
    EXPECT_EQ(list(), "");
    // The daemon's own identity is back.
    EXPECT_EQ(CkptCleanupTimer::AdminFiles::current(), 0u);

    // The administrator no longer known: the list is not handed over, and
    // its entries, in the administrator's file, wait for a later cycle.
    record(2, "/ck", "b");
    d->setAdminAccount("no-such-vorax-admin");
    cycle();
    EXPECT_EQ(log.count("the administrator \"no-such-vorax-admin\" is not known on this machine"), 1);
    EXPECT_EQ(list(), "/ck/b\n");
    EXPECT_EQ(leftovers(), 0);
}

}  // namespace
