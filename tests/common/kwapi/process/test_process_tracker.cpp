#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cgroup_sandbox.h"
#include "cluster_run.h"
#include "file_text.h"
#include "kernel_root_dir.h"
#include "kwapi/process/kernel_root.h"
#include "kwapi/process/process_tracker.h"

namespace {

class FileContract : public KernelRootDir {
protected:
    void SetUp() override
    {
        KernelRootDir::SetUp();
        mkdir((root + "/proc/processtracking").c_str(), 0755);
        put("processtracking/pt_cmd", "");
        put("modules", "ext4 100 1\nproctrk 4096 0 - Live\n");
    }
    void TearDown() override
    {
        ProcessTracker::setCommandWriter(nullptr);
        KernelRootDir::TearDown();
    }
    // The commands written, one a line (the fake appends what it gets).
    std::vector<std::string> commands()
    {
        std::vector<std::string> out;
        std::string all = read_file(root + "/proc/processtracking/pt_cmd");
        std::istringstream in(all);
        std::string l;
        while (std::getline(in, l, ';'))
            if (!l.empty()) out.push_back(l);
        return out;
    }
    // A recording fake of the module's command file: each command is
    // appended with a separator; the first `failures` writes fail.
    void recordWith(int failures)
    {
        failuresLeft = failures;
        ProcessTracker::setCommandWriter([this](int fd, const char* b, size_t n) -> ssize_t {
            if (failuresLeft > 0) {
                failuresLeft--;
                errno = EIO;
                return -1;
            }
            std::string t(b, n);
            t += ";";
            return ::write(fd, t.c_str(), t.size()) > 0 ? static_cast<ssize_t>(n) : -1;
        });
    }
    ProcessTracker::Settings fileSettings()
    {
        ProcessTracker::Settings s;
        s.backend = ProcessTracker::FILE_CONTRACT;
        s.extensionDir = root + "/ext";
        return s;
    }
    int failuresLeft = 0;
};

TEST_F(FileContract, CommandTextsAndRetries)
{
    recordWith(0);
    ProcessTracker t(fileSettings());
    ASSERT_EQ(t.start(4321), 0) << t.why();
    ASSERT_EQ(t.registerJob(1234), 0);
    EXPECT_EQ(t.setState(1234, 0x200), 0);
    recordWith(3);   // suspend: three failed writes, the fourth succeeds
    EXPECT_EQ(t.suspendJob(1234, 0), 0);
    recordWith(4);   // resume: every attempt fails
    EXPECT_EQ(t.resumeJob(1234, 1), -1);
    recordWith(1);   // set-state has no retry
    EXPECT_EQ(t.setState(1234, 0x100), -1);
    std::vector<std::string> want = {"3,1000", "0,4321", "2,1234", "6,1234,512", "4,1234,0"};
    EXPECT_EQ(commands(), want);
}

TEST_F(FileContract, JobListAndVersionRefusal)
{
    put("processtracking/pt_jobs", "2\n100 677\n200 256\n");
    ProcessTracker t(fileSettings());
    std::vector<std::pair<int, int>> jobs;
    ASSERT_EQ(t.jobList(jobs), 0);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0], std::make_pair(100, 677));   // 0x2a5: a stopping step
    EXPECT_EQ(jobs[1], std::make_pair(200, 256));
    put("processtracking/pt_jobs", "0\n");
    ASSERT_EQ(t.jobList(jobs), 0);
    EXPECT_TRUE(jobs.empty());

    // A module of another interface refuses the version: start fails.
    ProcessTracker::setCommandWriter([](int, const char* b, size_t n) -> ssize_t {
        if (std::string(b, n).rfind("3,", 0) == 0) {
            errno = EINVAL;
            return -1;
        }
        return static_cast<ssize_t>(n);
    });
    EXPECT_EQ(t.start(1), -2);
}

TEST_F(FileContract, AMissingModuleIsLoadedWithTheConfiguredProgram)
{
    recordWith(0);
    put("modules", "proctrkX 1 0\n");   // a longer name counts as loaded
    ProcessTracker loaded(fileSettings());
    EXPECT_EQ(loaded.start(7), 0);

    put("modules", "ext4 100 1\n");
    ProcessTracker::Settings s = fileSettings();
    EXPECT_EQ(ProcessTracker(s).start(7), -1);   // no module file to load
    mkdir(s.extensionDir.c_str(), 0755);
    std::ofstream(s.extensionDir + "/proctrk.ko") << "module";
    std::string rec = root + "/insmod.args";
    s.insmod = root + "/insmod";
    std::ofstream(s.insmod) << "#!/bin/sh\necho \"$@\" > " << rec << "\n";
    chmod(s.insmod.c_str(), 0755);
    EXPECT_EQ(ProcessTracker(s).start(7), 0);
    EXPECT_EQ(read_file(rec), s.extensionDir + "/proctrk.ko\n");
}

TEST_F(FileContract, TrackingOffTouchesNothing)
{
    unlink((root + "/proc/processtracking/pt_cmd").c_str());
    ProcessTracker t(ProcessTracker::Settings{});
    EXPECT_EQ(t.start(1), 0);
    EXPECT_EQ(t.registerJob(1234), 0);
    EXPECT_EQ(t.suspendJob(1234, 0), 0);
    EXPECT_EQ(t.setState(1234, 5), 0);
    struct stat st;
    EXPECT_NE(stat((root + "/proc/processtracking/pt_cmd").c_str(), &st), 0);
}

// ---------------------------------------------------------------- cgroup v2

std::vector<int> group_pids(const std::string& group)
{
    std::vector<int> out;
    std::ifstream in(group + "/cgroup.procs");
    int p;
    while (in >> p) out.push_back(p);
    return out;
}

long long group_ticks(const std::string& group)
{
    long long sum = 0;
    for (int p : group_pids(group)) {
        long long t = process_cpu_ticks(p);
        if (t > 0) sum += t;
    }
    return sum;
}

TEST(ProcessTrackerCgroup, FreezeThawStateAndKillOfAStarterTree)
{
    if (geteuid() != 0) GTEST_SKIP() << "cgroup tracking needs root";
    std::string spool = make_temp_dir("vorax-track");
    ProcessTracker::Settings s;
    s.backend = ProcessTracker::CGROUP2;
    s.stateFile = spool + "/tracking_states";
    s.subtree = "Vorax_startd_test." + std::to_string(getpid());
    // The daemon's leaf is a child process standing in for the daemon, so
    // that the test process itself stays where it is.
    ProcessTracker t(s);
    if (t.start(0) != 0) GTEST_SKIP() << "no writable cgroup2 mount: " << t.why();

    // A process outside any starter's group has no task group to enter.
    std::string ownBefore = read_file("/proc/self/cgroup");
    EXPECT_EQ(ProcessTracker::enterTaskGroup(), 0);
    EXPECT_EQ(read_file("/proc/self/cgroup"), ownBefore);

    // A starter-like tree: the child enters the group prepared for it
    // before its program runs; it starts a task, which enters the task
    // group before its program runs and starts a busy child and a
    // double-forked, setsid grandchild; the starter itself keeps busy.
    std::string procs = t.prepareGroup("step.1");
    ASSERT_FALSE(procs.empty());
    int entered[2];
    ASSERT_EQ(pipe(entered), 0);
    pid_t starter = fork();
    if (starter == 0) {
        close(entered[0]);
        int fd = open(procs.c_str(), O_WRONLY);
        if (fd < 0 || write(fd, "0", 1) != 1) _exit(1);
        close(fd);
        pid_t task = fork();
        if (task == 0) {
            if (ProcessTracker::enterTaskGroup() != 0) _exit(2);
            if (write(entered[1], "e", 1) != 1) _exit(1);
            close(entered[1]);
            execl("/bin/sh", "sh", "-c",
                  "(while :; do :; done) & sh -c 'setsid sh -c \"while :; do :; done\" &' ; wait", (char*)nullptr);
            _exit(127);
        }
        close(entered[1]);
        execl("/bin/sh", "sh", "-c", "while :; do :; done", (char*)nullptr);
        _exit(127);
    }
    close(entered[1]);
    char c;
    ASSERT_EQ(read(entered[0], &c, 1), 1);   // the task is in its group before its program runs
    close(entered[0]);
    ASSERT_EQ(t.registerJob(starter, "step.1"), 0);
    std::string group = t.groupPath(starter);
    std::string tasks = t.freezeGroup(starter);
    EXPECT_EQ(tasks, group + "/tasks");
    for (int i = 0; i < 100 && group_pids(tasks).size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(group_pids(tasks).size(), 3u);
    EXPECT_EQ(group_pids(group), std::vector<int>{starter});

    // Frozen: the tasks take no CPU time while the starter runs on;
    // thawed: they take it again.
    ASSERT_EQ(t.suspendJob(starter, 0), 0);
    EXPECT_EQ(t.isFrozen(starter), 1);
    long long before = group_ticks(tasks);
    long long starterBefore = process_cpu_ticks(starter);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(group_ticks(tasks), before);
    EXPECT_GT(process_cpu_ticks(starter), starterBefore);
    EXPECT_EQ(read_file(group + "/cgroup.freeze"), "0\n");
    ASSERT_EQ(t.resumeJob(starter, 0), 0);
    EXPECT_EQ(t.isFrozen(starter), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(group_ticks(tasks), before);

    // The state word survives a restart of the tracker's owner: a new
    // tracker on the same settings lists the starter with it.
    ASSERT_EQ(t.setState(starter, 0x200), 0);
    ProcessTracker again(s);
    ASSERT_EQ(again.start(0), 0);
    std::vector<std::pair<int, int>> jobs;
    ASSERT_EQ(again.jobList(jobs), 0);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], std::make_pair(static_cast<int>(starter), 0x200));

    // cgroup.kill ends the whole tree, frozen tasks, the setsid grandchild
    // and the starter included, and both groups go.
    ASSERT_EQ(again.suspendJob(starter, 0), 0);
    std::vector<int> members = group_pids(group);
    for (int p : group_pids(tasks)) members.push_back(p);
    ASSERT_EQ(again.killJob(starter), 0);
    waitpid(starter, nullptr, 0);
    struct stat st;
    EXPECT_NE(stat(group.c_str(), &st), 0);
    for (int p : members) {
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            char state = process_state(p);
            gone = state == 0 || state == 'Z';
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << p;
    }
    ASSERT_EQ(again.jobList(jobs), 0);
    EXPECT_TRUE(jobs.empty());

    // A prepared group no starter entered goes with its task group.
    ASSERT_FALSE(again.prepareGroup("step.2").empty());
    again.dropPrepared("step.2");
    std::string prepared = group.substr(0, group.rfind('/')) + "/starter.step.2";
    EXPECT_NE(stat(prepared.c_str(), &st), 0);

    std::string leaf = again.groupPath(1);
    leaf = leaf.substr(0, leaf.rfind('/'));
    rmdir((leaf + "/daemon").c_str());
    rmdir(leaf.c_str());
    std::string cmd = "rm -rf '" + spool + "'";
    (void)!system(cmd.c_str());
}

}  // namespace
