// Child processes: argument vectors passed literally, reaping (with and
// without a handle), failures in the child reported to the spawner,
// descriptors, concurrency, and the switch to a user's identity (as root
// only).
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fstream>

#include "cluster_run.h"
#include "kwapi/config/config_store.h"
#include "foundation/containers/kw_string.h"
#include "kwapi/process/kw_user.h"
#include "kwapi/process/process.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/thread.h"
#include "foundation/wire/file_desc.h"

namespace {

struct CountingEvent : SynchronizationEvent {
    std::atomic<int> posts{0};
    void post_ready() override { posts++; }
};

struct Watched : Process {
    std::atomic<int> ended{0};
    void terminated() override { ended++; }
};

// Runs argv, returns its standard output.
std::string runAndRead(Process& p, std::vector<std::string> argv, int* rc = nullptr) {
    ArgList a;
    for (auto& s : argv) a.add(s.c_str());
    FileDesc* pipes[3];
    int r = p.open(nullptr, pipes, argv[0].c_str(), a.argv());
    if (rc) *rc = r;
    if (r != 0) return "";
    delete pipes[0];   // closes the child's standard input
    std::string out;
    char buf[4096];
    int n;
    while ((n = pipes[1]->read(buf, sizeof buf)) > 0) out.append(buf, n);
    delete pipes[1];
    delete pipes[2];
    EXPECT_EQ(p.wait_for_child(10000), 1);
    return out;
}

TEST(ArgList, AddAndMake) {
    ArgList a;
    EXPECT_EQ(a.make("  /bin/prog  -x\tvalue  "), 3);
    EXPECT_EQ(a.add("abcdef", 3), 0);
    EXPECT_EQ(a.add(nullptr), -1);
    ASSERT_EQ(a.count(), 4);
    EXPECT_STREQ(a.argv()[0], "/bin/prog");
    EXPECT_STREQ(a.argv()[1], "-x");
    EXPECT_STREQ(a.argv()[2], "value");
    EXPECT_STREQ(a.argv()[3], "abc");
    EXPECT_EQ(a.argv()[4], nullptr);
}

TEST(Process, ShellMetacharactersArePassedLiterally) {
    char t[] = "/tmp/vx_proc_XXXXXX";
    std::string dir = mkdtemp(t);
    std::string marker = dir + "/pwned";
    std::vector<std::string> tricky = {
        "a b  c", "; touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`",
        "'quoted' \"double\"", "| cat", "&& echo no", "*", "$HOME", "\\back", "",
    };
    std::vector<std::string> argv = {"/usr/bin/printf", "[%s]\\n"};
    argv.insert(argv.end(), tricky.begin(), tricky.end());
    Process p;
    std::string out = runAndRead(p, argv);
    std::string want;
    for (auto& s : tricky) want += "[" + s + "]\n";
    EXPECT_EQ(out, want);
    EXPECT_TRUE(WIFEXITED(p.waitStatus()));
    EXPECT_EQ(WEXITSTATUS(p.waitStatus()), 0);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    rmdir(dir.c_str());
}

TEST(Process, ReapingStoresStatusPostsEventAndRunsTerminated) {
    struct Case { std::vector<std::string> argv; int sig; bool exited; int code; int termsig; };
    std::vector<Case> cases = {
        {{"/bin/true"}, 0, true, 0, 0},
        {{"/bin/false"}, 0, true, 1, 0},
        {{"/bin/sleep", "30"}, SIGTERM, false, 0, SIGTERM},
        {{"/bin/sleep", "30"}, SIGKILL, false, 0, SIGKILL},
    };
    for (auto& c : cases) {
        CountingEvent ev;
        Watched p;
        EXPECT_EQ(p.getpid(), -1);
        ArgList a;
        for (auto& s : c.argv) a.add(s.c_str());
        int fds[3] = {-1, -1, -1};
        ASSERT_EQ(p.spawnv(&ev, fds, c.argv[0].c_str(), a.argv()), 0);
        EXPECT_GT(p.getpid(), 0);
        if (c.sig) {
            EXPECT_EQ(p.wait_for_child(100), 0);   // still running
            EXPECT_EQ(p.kill(c.sig), 0);
        }
        ASSERT_EQ(p.wait_for_child(10000), 1) << c.argv[0];
        EXPECT_TRUE(p.done());
        EXPECT_EQ(ev.posts.load(), 1);
        EXPECT_EQ(p.ended.load(), 1);
        EXPECT_EQ(WIFEXITED(p.waitStatus()), c.exited);
        if (c.exited) EXPECT_EQ(WEXITSTATUS(p.waitStatus()), c.code);
        else EXPECT_EQ(WTERMSIG(p.waitStatus()), c.termsig);
        EXPECT_EQ(p.kill(SIGTERM), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

// A holder of the thread control that waits for its child gives the
// control up meanwhile: the child here ends only once another thread has
// taken the control (it closes the child's input), so a wait that kept the
// control would time out. The waiter holds the control again on return,
// and a terminated() run on the waiting thread runs under it.
TEST(Process, AWaitForTheChildGivesTheThreadControlUp) {
    struct Noted : Process {
        std::thread::id on;
        int underControl = -1;
        void terminated() override {
            on = std::this_thread::get_id();
            underControl = Thread::hasControl();
        }
    };
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    std::atomic<int> writeEnd{in[1]};
    auto closeInput = [&writeEnd] {
        const int fd = writeEnd.exchange(-1);
        if (fd >= 0) close(fd);
    };
    Thread::gainControl();
    Noted p;
    CountingEvent ev;
    int fds[3] = {in[0], -1, -1};
    char* const argv[] = {(char*)"/bin/cat", nullptr};
    ASSERT_EQ(p.spawnv(&ev, fds, "/bin/cat", argv), 0);
    close(in[0]);
    std::atomic<int> otherHeldIt{0};
    std::thread other([&] {
        Thread::gainControl();
        otherHeldIt = 1;
        closeInput();
        Thread::loseControl();
    });
    const int rc = p.wait_for_child(10000);
    const int heldAfter = Thread::hasControl();
    if (rc != 1) {
        // Ends the child and lets the other thread through for the clean-up.
        closeInput();
        Thread::loseControl();
        p.wait_for_child(10000);
    }
    other.join();
    Thread::loseControl();
    EXPECT_EQ(rc, 1) << "the other thread never got the control during the wait";
    EXPECT_EQ(otherHeldIt.load(), 1);
    EXPECT_EQ(heldAfter, 1);
    EXPECT_TRUE(WIFEXITED(p.waitStatus()) && WEXITSTATUS(p.waitStatus()) == 0);
    EXPECT_EQ(ev.posts.load(), 1);
    if (p.on == std::this_thread::get_id()) {
        EXPECT_EQ(p.underControl, 1);
    }
    // Not held: the wait neither takes the control nor needs it.
    Process q;
    int inherit[3] = {-1, -1, -1};
    ASSERT_EQ(q.spawnl(nullptr, inherit, "/bin/true", "/bin/true", (char*)nullptr), 0);
    EXPECT_EQ(q.wait_for_child(10000), 1);
    EXPECT_EQ(Thread::hasControl(), 0);
}

// The first line the child writes on the pipe, as a pid.
pid_t readPid(int fd) {
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return (pid_t)atoi(line.c_str());
}

// Signals reach the child's group while the child is unreaped, and a pid
// the caller only heard of while it runs below the child; nothing is sent
// once the child has been reaped, nor to a process outside its tree.
TEST(Process, SignalsReachOnlyAnUnreapedChildItsGroupAndItsDescendants) {
    pid_t stranger = fork();
    if (stranger == 0) {
        for (;;) pause();
    }
    ASSERT_GT(stranger, 1);

    // A group leader with a helper in its group; both hold the pipe.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    int fds[3] = {-1, out[1], -1};
    Process leader;
    ASSERT_EQ(leader.spawnl(nullptr, fds, "/usr/bin/setsid", "setsid", "/bin/sh", "-c", "echo $$; sleep 600 & wait",
                            nullptr), 0);
    close(out[1]);
    ASSERT_EQ(readPid(out[0]), leader.getpid());
    ASSERT_EQ(leader.killGroup(SIGTERM), 0);
    ASSERT_EQ(leader.wait_for_child(10000), 1);
    char c;
    EXPECT_EQ(read(out[0], &c, 1), 0) << "the helper in the child's group ended too";
    close(out[0]);
    EXPECT_EQ(leader.killGroup(SIGTERM), -1);
    EXPECT_EQ(errno, ESRCH);

    // A grandchild, named by pid.
    ASSERT_EQ(pipe(out), 0);
    fds[1] = out[1];
    Process parent;
    ASSERT_EQ(parent.spawnl(nullptr, fds, "/bin/sh", "sh", "-c", "sleep 600 & echo $!; wait $!", nullptr), 0);
    close(out[1]);
    const pid_t grandchild = readPid(out[0]);
    ASSERT_GT(grandchild, 1);
    EXPECT_EQ(parent.killDescendant(stranger, SIGTERM, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(parent.killDescendant(getpid(), SIGTERM, 0), -1);
    ASSERT_EQ(parent.killDescendant(grandchild, SIGTERM, 1), 0);   // no leader: the process alone
    ASSERT_EQ(parent.wait_for_child(10000), 1);
    EXPECT_TRUE(WIFEXITED(parent.waitStatus()) && WEXITSTATUS(parent.waitStatus()) == 128 + SIGTERM)
        << parent.waitStatus();
    close(out[0]);
    EXPECT_EQ(parent.killDescendant(grandchild, SIGTERM, 0), -1);
    EXPECT_EQ(errno, ESRCH);

    int st = 0;
    EXPECT_EQ(waitpid(stranger, &st, WNOHANG), 0) << "the process outside the tree was signalled";
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
}

TEST(Process, ChildrenWithoutAHandleAreReapedToo) {
    ProcessMgr* mgr = ProcessMgr::instance();
    pid_t raw = fork();
    ASSERT_GE(raw, 0);
    if (raw == 0) _exit(0);
    pid_t orphan;
    {
        Process p;
        int fds[3] = {-1, -1, -1};
        ASSERT_EQ(p.spawnl(nullptr, fds, "/bin/sleep", "sleep", "0.2", (char*)nullptr), 0);
        orphan = p.getpid();
    }   // the handle is gone before the child ends
    auto t0 = std::chrono::steady_clock::now();
    bool rawGone = false, orphanGone = false;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5) && !(rawGone && orphanGone)) {
        mgr->reap();
        rawGone = waitpid(raw, nullptr, WNOHANG) == -1 && errno == ECHILD;
        orphanGone = waitpid(orphan, nullptr, WNOHANG) == -1 && errno == ECHILD;
        usleep(20000);
    }
    EXPECT_TRUE(rawGone);
    EXPECT_TRUE(orphanGone);
}

TEST(Process, FailuresBeforeTheProgramRunsFailTheSpawn) {
    int fds[3] = {-1, -1, -1};
    {
        Process p;
        char* argv[] = {(char*)"nosuch", nullptr};
        EXPECT_EQ(p.spawnv(nullptr, fds, "/nonexistent/program", argv), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    {
        Process p;
        p.setDirectory("/nonexistent/dir");
        char* argv[] = {(char*)"true", nullptr};
        EXPECT_EQ(p.spawnv(nullptr, fds, "/bin/true", argv), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    {
        struct Refuses : Process {
            int initialize() override { return EACCES; }
        } p;
        char* argv[] = {(char*)"true", nullptr};
        EXPECT_EQ(p.spawnv(nullptr, fds, "/bin/true", argv), -1);
        EXPECT_EQ(errno, EACCES);
    }
    {
        Process p;
        EXPECT_EQ(p.setUser("no_such_user_vorax_test"), -1);
    }
}

TEST(Process, ChildGetsOnlyItsThreeDescriptorsEnvironmentAndDirectory) {
    int stray = open("/dev/null", O_RDONLY);   // inheritable on purpose
    ASSERT_GE(stray, 0);
    ASSERT_GE(dup2(stray, 57), 0);
    {
        Process p;
        std::string out = runAndRead(p, {"/bin/ls", "-1", "/proc/self/fd"});
        EXPECT_EQ(out.find("57\n"), std::string::npos) << out;
        EXPECT_NE(out.find("0\n"), std::string::npos);
    }
    {
        Process p;
        p.setDirectory("/tmp");
        EXPECT_EQ(runAndRead(p, {"/bin/pwd"}), "/tmp\n");
    }
    {
        Process p;
        int fds[3] = {-1, -1, -1};
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        fds[1] = out[1];
        char* argv[] = {(char*)"env", nullptr};
        char* envp[] = {(char*)"ONLY=this", nullptr};
        ASSERT_EQ(p.spawnve(nullptr, fds, "/usr/bin/env", argv, envp), 0);
        close(out[1]);
        std::string s;
        char b[256];
        ssize_t n;
        while ((n = read(out[0], b, sizeof b)) > 0) s.append(b, n);
        close(out[0]);
        EXPECT_EQ(s, "ONLY=this\n");
        EXPECT_EQ(p.wait_for_child(10000), 1);
    }
    close(stray);
    close(57);
}

// A child that blocks SIGTSTP until its program is ready for it.
struct MaskedChild : Process {
    void startMask(sigset_t* mask) override {
        sigemptyset(mask);
        sigaddset(mask, SIGTSTP);
    }
};

// The child's signal mask is its kind's start mask, whatever the spawning
// thread blocks; a stop signal sent at once to a child that blocks it does
// not stop it (without the mask it would stop before its program could
// handle the signal).
TEST(Process, TheChildStartsWithItsKindsSignalMask) {
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old);
    {
        Process plain;
        EXPECT_EQ(runAndRead(plain, {"/bin/grep", "^SigBlk", "/proc/self/status"}), "SigBlk:\t0000000000000000\n");
        MaskedChild masked;
        EXPECT_EQ(runAndRead(masked, {"/bin/grep", "^SigBlk", "/proc/self/status"}), "SigBlk:\t0000000000080000\n");
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    for (int k = 0; k < 20; k++) {
        MaskedChild c;
        char* argv[] = {(char*)"sleep", (char*)"0.2", nullptr};
        ASSERT_EQ(c.spawnve(nullptr, nullptr, "/bin/sleep", argv, nullptr), 0);
        ASSERT_EQ(kill(c.getpid(), SIGTSTP), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_NE(process_state(c.getpid()), 'T') << "round " << k;
        EXPECT_EQ(c.wait_for_child(10000), 1);
        if (HasFailure()) break;
    }
}

TEST(Process, ManyThreadsSpawningWithTheReaperRunning) {
    ASSERT_EQ(ProcessMgr::instance()->startReaper(), 0);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&good, t] {
            for (int i = 0; i < 10; i++) {
                Process p;
                int fds[3] = {-1, -1, -1};
                std::string code = std::to_string((t + i) % 5);
                char* argv[] = {(char*)"sh", (char*)"-c", (char*)"exit \"$0\"", (char*)code.c_str(), nullptr};
                if (p.spawnv(nullptr, fds, "/bin/sh", argv) != 0) continue;
                if (p.wait_for_child(10000) == 1 && WIFEXITED(p.waitStatus()) &&
                    WEXITSTATUS(p.waitStatus()) == (t + i) % 5)
                    good++;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 80);
}

TEST(UserLookup, KnownAndUnknownUsers) {
    uid_t uid;
    gid_t gid;
    ASSERT_EQ(kw_getUserID("root", uid, gid), 0);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(kw_getUserID("no_such_user_vorax_test", uid, gid), -1);
    struct passwd pw;
    char* buf = nullptr;
    size_t size = 0;
    ASSERT_EQ(getpwuid_kw(0, &pw, &buf, &size), 0);
    EXPECT_STREQ(pw.pw_name, "root");
    EXPECT_GT(size, 0u);
    free(buf);
    gid_t* groups = nullptr;
    int n = kw_getUserGroups("root", 0, &groups);
    ASSERT_GE(n, 1);
    bool has0 = false;
    for (int i = 0; i < n; i++) has0 |= groups[i] == 0;
    EXPECT_TRUE(has0);
    free(groups);
}

// The real user's name, and the administrator check against VORAX_ADMIN
// of the process's configuration (a name list; absent: nobody).
TEST(UserLookup, RealUserAndAdministratorList) {
    char* me = get_userid();
    ASSERT_NE(me, nullptr);
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(me, pw->pw_name);
    char t[] = "/tmp/vx_admin_XXXXXX";
    std::string dir = mkdtemp(t);
    std::string path = dir + "/Vorax_config";
    struct Case { std::string admins; int want; };
    for (auto& c : std::vector<Case>{{std::string("other ") + me + " third", 1}, {"other third", 0}, {"", 0}}) {
        std::ofstream(path) << (c.admins.empty() ? std::string("\n") : "VORAX_ADMIN = " + c.admins + "\n");
        ASSERT_EQ(ConfigStore::instance().load(path.c_str(), 1), 1) << c.admins;
        EXPECT_EQ(user_is_kw_administrator("kwtest") != 0, c.want != 0) << c.admins;
    }
    unlink(path.c_str());
    rmdir(dir.c_str());
    free(me);
}

TEST(Process, IdentitySwitchInTheChild) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    uid_t uid;
    gid_t gid;
    if (kw_getUserID("nobody", uid, gid) != 0) GTEST_SKIP() << "no user nobody";
    {
        Process p;
        ASSERT_EQ(p.setUser("nobody"), 0);
        std::string out = runAndRead(p, {"/usr/bin/id", "-u"});
        EXPECT_EQ(out, std::to_string(uid) + "\n");
    }
    {
        Process p;
        ASSERT_EQ(p.setUser("nobody"), 0);
        EXPECT_EQ(runAndRead(p, {"/usr/bin/id", "-g"}), std::to_string(gid) + "\n");
    }
    {
        // Supplementary groups are the user's, not root's.
        Process p;
        ASSERT_EQ(p.setUser("nobody"), 0);
        std::string out = runAndRead(p, {"/usr/bin/id", "-G"});
        gid_t* groups = nullptr;
        int n = kw_getUserGroups("nobody", gid, &groups);
        std::vector<std::string> want;
        for (int i = 0; i < n; i++) want.push_back(std::to_string(groups[i]));
        free(groups);
        for (auto& g : want) EXPECT_NE((" " + out).find(" " + g), std::string::npos) << out;
        EXPECT_EQ((" " + out).find(" 0\n"), std::string::npos) << out;
        EXPECT_EQ((" " + out).find(" 0 "), std::string::npos) << out;
    }
    // This process keeps its own identity.
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getuid(), 0u);
    // A process that is not root cannot make a child root: the switch
    // fails in the child and the spawn reports it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(10);
        Process p;
        p.setIds(0, 0, nullptr);
        char* argv[] = {(char*)"true", nullptr};
        int fds[3] = {-1, -1, -1};
        if (p.spawnv(nullptr, fds, "/bin/true", argv) != -1) _exit(11);
        _exit(errno == EPERM ? 0 : 12);
    }
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace

namespace {

// The child's standard error is collected whole (also when it writes
// more than a pipe holds), a large output is cut at the bound while the
// child still runs to its end, and nothing on the pipe gives empty text.
TEST(Process, ReportStdErrCollectsTheChildsErrorOutput) {
    struct Case { const char* script; std::string want; size_t len; };
    std::vector<Case> cases = {
        {"printf 'first line\\nsecond\\tline\\n' >&2", "first line\nsecond\tline\n", 0},
        {"", "", 0},
        {"head -c 100000 /dev/zero | tr '\\0' e >&2", "", Process::REPORT_STDERR_MAX},
    };
    for (auto& c : cases) {
        Process p;
        ArgList a;
        a.add("/bin/sh");
        a.add("-c");
        a.add(c.script);
        FileDesc* pipes[3];
        ASSERT_EQ(p.open(nullptr, pipes, "/bin/sh", a.argv()), 0);
        delete pipes[0];
        delete pipes[1];
        pipes[2]->setTimeout(10000);
        string text("before:");
        int n = p.reportStdErr(pipes[2], "Copy test", 1, text);
        delete pipes[2];
        EXPECT_EQ(p.wait_for_child(10000), 1) << c.script;
        EXPECT_TRUE(WIFEXITED(p.waitStatus()) && WEXITSTATUS(p.waitStatus()) == 0) << c.script;
        if (c.len) {
            EXPECT_EQ(n, 100000) << c.script;
            EXPECT_EQ(text.length(), (int)(7 + c.len)) << c.script;
        } else {
            EXPECT_EQ(n, (int)c.want.size()) << c.script;
            EXPECT_STREQ(text.chars(), ("before:" + c.want).c_str()) << c.script;
        }
    }
    string none;
    Process q;
    EXPECT_EQ(q.reportStdErr(nullptr, "x", 0, none), -1);
}

}  // namespace
