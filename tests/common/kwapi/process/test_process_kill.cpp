// Process::kill against the reaper: a signal never goes to a pid that the
// process manager has already waited for (by then the pid may belong to
// another process). This program replaces kill(2) with a wrapper that
// checks, before each signal to a watched pid, that the pid is still an
// unreaped child of this process; it has a program of its own so that the
// wrapper touches no other test.
#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kwapi/process/process.h"

namespace {
std::atomic<int> watching{0};
std::atomic<int> calls{0};
std::atomic<int> stray{0};
}  // namespace

extern "C" int kill(pid_t pid, int sig)
{
    if (watching.load() && pid > 0) {
        calls++;
        int e = errno;
        siginfo_t info;
        info.si_pid = 0;
        // WNOWAIT: looks without reaping; ECHILD: no longer a child of ours.
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) stray++;
        errno = e;
    }
    return (int)syscall(SYS_kill, pid, sig);
}

namespace {

int spawnTrue(Process& p)
{
    int fds[3] = {-1, -1, -1};
    char* argv[] = {(char*)"true", nullptr};
    return p.spawnv(nullptr, fds, "/bin/true", argv);
}

TEST(ProcessKill, AfterTheReapItIsRefusedAndReachesNoPid)
{
    ASSERT_EQ(ProcessMgr::instance()->startReaper(), 0);
    watching = 1;
    {
        // The wrapper is the kill the library calls.
        Process live;
        int fds[3] = {-1, -1, -1};
        char* argv[] = {(char*)"sleep", (char*)"30", nullptr};
        ASSERT_EQ(live.spawnv(nullptr, fds, "/bin/sleep", argv), 0);
        const int before = calls.load();
        EXPECT_EQ(live.kill(SIGTERM), 0);
        if (calls.load() == before) {
            live.wait_for_child(10000);
            watching = 0;
            GTEST_SKIP() << "kill(2) is not replaceable in this build";
        }
        ASSERT_EQ(live.wait_for_child(10000), 1);
    }
    Process p;
    ASSERT_EQ(spawnTrue(p), 0);
    ASSERT_EQ(p.wait_for_child(10000), 1);
    const int before = calls.load();
    errno = 0;
    EXPECT_EQ(p.kill(SIGTERM), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(calls.load(), before) << "no signal is sent once the child is reaped";
    watching = 0;
}

// Children that end at once while a thread signals each of them without
// pause until it is refused: the reaper takes them meanwhile, and no signal
// may come after the reaper's wait and before the handle is marked
// finished.
TEST(ProcessKill, SignallingRacesTheReaperWithoutReachingAReapedPid)
{
    ASSERT_EQ(ProcessMgr::instance()->startReaper(), 0);
    stray = 0;
    watching = 1;
    int refused = 0;
    for (int i = 0; i < 300; i++) {
        Process p;
        ASSERT_EQ(spawnTrue(p), 0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int rc = 0;
        while ((rc = p.kill(0)) == 0 && std::chrono::steady_clock::now() < until) {
        }
        if (rc == -1 && errno == ESRCH) refused++;
        ASSERT_EQ(p.wait_for_child(10000), 1);
    }
    watching = 0;
    EXPECT_EQ(refused, 300);
    EXPECT_EQ(stray.load(), 0) << "signals sent to pids the reaper had already waited for";
}

}  // namespace
