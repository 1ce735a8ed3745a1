#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/startd.h"
#include "steps/process_table.h"
#include "kernel_root_dir.h"
#include "log_capture.h"
#include "kwapi/process/kernel_root.h"
#include "records/job/status.h"

namespace {

TEST(ProcessTable, TicksAreConvertedInIntegers)
{
    long hz = sysconf(_SC_CLK_TCK);
    int sec = 0, usec = 0;
    ProcessTable::ticks(hz * 2 + hz / 2, sec, usec);
    EXPECT_EQ(sec, 2);
    EXPECT_EQ(usec, 500000);
}

class FixtureTree : public KernelRootDir {
protected:
    void proc(int pid, const std::string& name, char state, int ppid, long utime)
    {
        put(std::to_string(pid) + "/stat", stat_line(pid, name, state, ppid, 52, utime));
    }
};

TEST_F(FixtureTree, TreeUsageChildrenAndZombies)
{
    long hz = sysconf(_SC_CLK_TCK);
    proc(1, "init", 'S', 0, 0);
    proc(100, "Vorax_starter", 'S', 1, hz);
    proc(101, "job shell", 'R', 100, 2 * hz);
    proc(102, "x) (y", 'S', 101, 3 * hz);
    proc(103, "done", 'Z', 100, 4 * hz);
    proc(200, "stranger", 'S', 1, 50 * hz);
    mkdir((root + "/proc/999").c_str(), 0755);   // ended before its stat was read
    mkdir((root + "/proc/self").c_str(), 0755);

    ProcessTable t;
    ASSERT_EQ(t.walk_tree(), 1);
    EXPECT_EQ(t.processCount(), 6);
    ASSERT_NE(t.find(103), nullptr);
    EXPECT_EQ(t.find(103)->name, "*zombie*");
    EXPECT_EQ(t.find(102)->ppid, 101);

    int kids[4] = {0};
    EXPECT_EQ(t.get_child_pids(100, 4, kids), 2);
    EXPECT_EQ(t.get_child_pids(100, 1, kids), 0);   // more children than room

    Rusage starter, job;
    t.collect_job_usage(t.find(100), &starter, &job);
    EXPECT_EQ(starter.utime_sec, 1);
    EXPECT_EQ(job.utime_sec, 2 + 3 + 4);   // the stranger is not counted
}

TEST_F(FixtureTree, TheRecordsGrowInStepsAndEachProcessIsScaled)
{
    long hz = sysconf(_SC_CLK_TCK);
    proc(1, "init", 'S', 0, 0);
    proc(100, "Vorax_starter", 'S', 1, hz);
    proc(101, "job", 'R', 100, 2 * hz);
    for (int pid = 1000; pid < 1000 + 1021; ++pid)
        proc(pid, "other", 'S', 1, 0);
    // 41 items are too few (the process is left out), 42 are enough.
    put("50/stat", stat_line(50, "short", 'S', 1, 41));
    put("51/stat", stat_line(51, "enough", 'S', 1, 42));
    Startd d;
    d.machine_speed_factor = 2.0f;
    LogCapture log(D_ALWAYS);
    ProcessTable t;
    ASSERT_EQ(t.walk_tree(), 1);
    // The 1024th process read grows the records by 99, once.
    EXPECT_EQ(t.processCount(), 1025);
    EXPECT_EQ(log.count("Allocating ProcInfo Table for 1123 processes."), 1);
    EXPECT_EQ(t.find(50), nullptr);
    ASSERT_NE(t.find(51), nullptr);
    EXPECT_EQ(t.find(51)->user, "root");   // the stat line carries no uid
    // Each process's times are scaled by the speed factor as they are
    // summed: the starter's own second counts two, the job's two count four
    // (and each reaped-children time of 16 ticks counts 32).
    Rusage starter, job;
    t.collect_job_usage(t.find(100), &starter, &job);
    EXPECT_EQ(starter.utime_sec, 2);
    EXPECT_EQ(job.utime_sec * 1000000LL + job.utime_usec, 4000000LL + 2 * 2 * (16 * (1000000 / hz)));
    Startd::theStartd = nullptr;
}

TEST(ProcessTable, RealTreeBelowAStandInStarter)
{
    // A shell that starts two busy children; the walk of the real /proc
    // finds them below it and sums their times.
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", "(while :; do :; done) & (while :; do :; done) & wait", (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    ProcessTable t;
    int kids[8] = {0};
    int n = 0;
    for (int i = 0; i < 100 && n < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(t.walk_tree(), 1);
        n = t.get_child_pids(pid, 8, kids);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(t.walk_tree(), 1);
    n = t.get_child_pids(pid, 8, kids);
    Rusage job;
    int below = t.scan_tree(pid, &job);
    kill(pid, SIGKILL);
    for (int i = 0; i < n; ++i)
        if (kids[i] > 1) kill(kids[i], SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(n, 2);
    EXPECT_GE(below, 2);
    EXPECT_GT(job.utime_sec * 1000000LL + job.utime_usec + job.stime_sec * 1000000LL + job.stime_usec, 0);
}

TEST_F(FixtureTree, ProcessesThatGoWhileTheTableIsReadAreLeftOut)
{
    proc(1, "init", 'S', 0, 0);
    proc(100, "Vorax_starter", 'S', 1, 0);
    proc(101, "job", 'R', 100, 0);
    // Listed, then gone before or while their stat was read: no stat file,
    // a link to where the stat file was, an empty read, a line cut short.
    mkdir((root + "/proc/300").c_str(), 0755);
    mkdir((root + "/proc/301").c_str(), 0755);
    ASSERT_EQ(symlink((root + "/proc/gone/stat").c_str(), (root + "/proc/301/stat").c_str()), 0);
    put("302/stat", "");
    put("303/stat", "303 (half");
    ProcessTable t;
    ASSERT_EQ(t.walk_tree(), 1);
    EXPECT_EQ(t.processCount(), 3);
    for (int pid : {300, 301, 302, 303})
        EXPECT_EQ(t.find(pid), nullptr) << pid;
    int kids[4] = {0};
    EXPECT_EQ(t.get_child_pids(100, 4, kids), 1);
}

TEST(ProcessTable, AWalkOfTheRealTableSurvivesProcessesEndingDuringIt)
{
    // Short-lived children come and go (a bounded number) while the table
    // of the real /proc is walked again and again: no walk fails, and this
    // process is found by every one.
    std::atomic<int> stop{0};
    std::thread churn([&] {
        for (int i = 0; i < 400 && !stop.load(); ++i) {
            pid_t c = fork();
            if (c == 0) _exit(0);
            if (c > 0) waitpid(c, nullptr, 0);
        }
    });
    int walks = 0, found = 0;
    for (int i = 0; i < 40; ++i) {
        ProcessTable t;
        walks += t.walk_tree();
        found += t.find(getpid()) != nullptr;
    }
    stop = 1;
    churn.join();
    EXPECT_EQ(walks, 40);
    EXPECT_EQ(found, 40);
}

}  // namespace
