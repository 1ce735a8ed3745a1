// Access checks as root and as an ordinary user (a forked child that
// drops to "nobody"), parent-directory checks, 64-bit resource limits
// and the process manager's hooks.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_text.h"
#include "kwapi/process/kw_access.h"
#include "kwapi/process/kw_rlimit.h"
#include "kwapi/process/process.h"

namespace {

const uid_t kNobody = 65534;

class AccessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "these checks switch to another user and need root";
        dir = make_temp_dir("kwaccess");
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        file("private", 0600);
        file("public", 0644);
        file("script", 0755);
        file("noexec", 0644);
        ASSERT_EQ(mkdir((dir + "/locked").c_str(), 0700), 0);
        file("locked/inner", 0644);
        ASSERT_EQ(mkdir((dir + "/open").c_str(), 0777), 0);
        ASSERT_EQ(chmod((dir + "/open").c_str(), 0777), 0);
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
    void file(const char* name, mode_t mode)
    {
        std::string p = dir + "/" + name;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, mode), 0);
        close(fd);
    }
    std::string at(const char* name) const { return dir + "/" + name; }

    std::string dir;
};

struct Check {
    const char* path;   // below the test directory ("" for the directory itself)
    int mode, who;
    int err;            // 0: allowed
};

// Runs the checks and returns one line per unexpected result.
std::string run_checks(const std::string& dir, const std::vector<Check>& checks)
{
    std::string out;
    for (const Check& c : checks) {
        std::string p = *c.path == '/' ? c.path : dir + "/" + c.path;
        errno = 0;
        int rc = kw_accessx(p.c_str(), c.mode, c.who);
        int got = rc == 0 ? 0 : errno;
        if ((rc != 0 && rc != -1) || got != c.err)
            out += std::string(c.path) + " mode " + std::to_string(c.mode) + " who " + std::to_string(c.who) +
                   ": errno " + std::to_string(got) + ", expected " + std::to_string(c.err) + "\n";
    }
    return out;
}

// Runs body in a child that has become nobody; what it writes comes back.
std::string as_nobody(const std::function<std::string()>& body)
{
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        std::string r;
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0 || geteuid() != kNobody)
            r = "could not become nobody";
        else
            r = body();
        ssize_t w = write(p[1], r.data(), r.size());
        (void)w;
        _exit(0);
    }
    close(p[1]);
    std::string r;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) r.append(buf, (size_t)n);
    close(p[0]);
    int ws = 0;
    waitpid(child, &ws, 0);
    if (!WIFEXITED(ws)) r += "child did not exit";
    return r;
}

TEST_F(AccessTest, TheCallersOwnAccessAsAnOrdinaryUser)
{
    const std::vector<Check> checks = {
        {"private", 0, KW_ACC_SELF, 0},
        {"private", 4, KW_ACC_SELF, EACCES},
        {"public", 4, KW_ACC_SELF, 0},
        {"public", 2, KW_ACC_SELF, EACCES},
        {"public", 6, KW_ACC_SELF, EACCES},
        {"script", 5, KW_ACC_SELF, 0},
        {"noexec", 1, KW_ACC_SELF, EACCES},
        {"locked/inner", 0, KW_ACC_SELF, EACCES},
        {"", 5, KW_ACC_SELF, 0},
        {"", 2, KW_ACC_SELF, EACCES},
        {"open", 7, KW_ACC_SELF, 0},
        {"missing", 0, KW_ACC_SELF, ENOENT},
    };
    EXPECT_EQ(as_nobody([&] { return run_checks(dir, checks); }), "");
}

TEST_F(AccessTest, RootAndEveryUser)
{
    const std::vector<Check> checks = {
        // Root reads and writes anything, but executes only what has an
        // execute bit.
        {"private", 6, KW_ACC_SELF, 0},
        {"noexec", 1, KW_ACC_SELF, EACCES},
        // Every user: the bits of owner, group and others, and every
        // directory above searchable by all.
        {"script", 5, KW_ACC_ALL, 0},
        {"script", 2, KW_ACC_ALL, EACCES},
        {"private", 4, KW_ACC_ALL, EACCES},
        {"public", 4, KW_ACC_ALL, 0},
        {"locked/inner", 4, KW_ACC_ALL, EACCES},
        {"locked/inner", 0, KW_ACC_ALL, EACCES},
        {"open", 7, KW_ACC_ALL, 0},
        {"", 0, KW_ACC_ALL, 0},
        {"missing", 0, KW_ACC_ALL, ENOENT},
        // Unknown modes and whose-access values.
        {"public", 8, KW_ACC_SELF, EINVAL},
        {"public", -1, KW_ACC_ALL, EINVAL},
        {"public", 4, 1, EINVAL},
        {"public", 4, 8, EINVAL},
    };
    EXPECT_EQ(run_checks(dir, checks), "");
    EXPECT_EQ(kw_accessx("", 0, KW_ACC_SELF), -1);
    EXPECT_EQ(kw_accessx(nullptr, 0, KW_ACC_SELF), -1);
}

TEST_F(AccessTest, ParentDirectoryOfAFileToCreate)
{
    struct Case {
        std::string path;
        int err;
    };
    const std::vector<Case> cases = {
        {at("open/new"), 0},
        {at("new"), EACCES},            // the directory is root's, 0755
        {at("public"), 0},              // exists: searching the directory is enough
        {"/dev/null", 0},
        {at("missing/new"), ENOENT},
        {at("public/new"), ENOTDIR},
        {at("locked/new"), EACCES},
        {"", EINVAL},
    };
    std::string bad = as_nobody([&] {
        std::string out;
        for (const Case& c : cases) {
            int rc = checkParentDirectory(c.path.c_str(), 0666);
            if (rc != c.err) out += c.path + ": " + std::to_string(rc) + "\n";
        }
        return out;
    });
    EXPECT_EQ(bad, "");
    // Root may create anywhere that exists.
    EXPECT_EQ(checkParentDirectory(at("new").c_str(), 0600), 0);
    EXPECT_EQ(checkParentDirectory(at("missing/new").c_str(), 0600), ENOENT);
    EXPECT_EQ(checkParentDirectory(std::string(5000, 'a').c_str(), 0600), ENAMETOOLONG);
}

TEST(ResourceLimits, ReadSetAndNamed)
{
    const char* names[] = {"CPU", "FSIZE", "DATA", "STACK", "CORE", "RSS",
                           "NPROC", "NOFILE", "MEMLOCK", "AS", "LOCKS"};
    for (int r = 0; r <= 10; r++) {
        EXPECT_STREQ(kw_rlimit_name(r), names[r]);
        struct rlimit64 rl;
        EXPECT_EQ(kw_linux_getrlimit64(r, &rl), 0) << r;
    }
    EXPECT_EQ(kw_rlimit_name(11), nullptr);
    EXPECT_EQ(kw_rlimit_name(-1), nullptr);
    struct rlimit64 rl;
    errno = 0;
    EXPECT_EQ(kw_linux_getrlimit64(-1, &rl), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kw_linux_getrlimit64(RLIM_NLIMITS, &rl), -1);
    EXPECT_EQ(kw_linux_setrlimit64(99, &rl), -1);

    // Lowered and read back in a child, so this process keeps its limits.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit64 was, set, back;
        int ok = kw_linux_getrlimit64(4, &was) == 0;
        set.rlim_cur = 0;
        set.rlim_max = was.rlim_max;
        ok = ok && kw_linux_setrlimit64(4, &set) == 0 && kw_linux_getrlimit64(4, &back) == 0 &&
             back.rlim_cur == 0 && back.rlim_max == was.rlim_max;
        // The soft value may go back up to the hard one.
        ok = ok && kw_linux_setrlimit64(4, &was) == 0 && kw_linux_getrlimit64(4, &back) == 0 &&
             back.rlim_cur == was.rlim_cur;
        _exit(ok ? 0 : 1);
    }
    int ws = 0;
    ASSERT_EQ(waitpid(child, &ws, 0), child);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
}

void otherHandler(int) {}

TEST(ProcessManagerHooks, TheChildHandlerIsInstalledOnce)
{
    ProcessMgr* m = ProcessMgr::instance();
    m->lock();
    EXPECT_EQ(m->initialized(), 1);
    struct sigaction mine, replaced;
    sigaction(SIGCHLD, nullptr, &mine);
    EXPECT_NE(mine.sa_handler, SIG_DFL);
    // Someone else's handler stays: a second lock (or init) installs nothing.
    struct sigaction other = mine;
    other.sa_handler = otherHandler;
    sigaction(SIGCHLD, &other, nullptr);
    m->lock();
    m->init();
    sigaction(SIGCHLD, nullptr, &replaced);
    EXPECT_EQ(replaced.sa_handler, otherHandler);
    sigaction(SIGCHLD, &mine, nullptr);
    m->unlock();
    m->ready();
    EXPECT_EQ(m->initial_code(), 0);
}

}  // namespace

namespace {

// A program with its own loop (the starter) starts no reaper thread: it
// waits on the manager's descriptor and reaps itself.
TEST(ProcessManagerHooks, AnEventLoopReapsWithoutTheReaperThread)
{
    ProcessMgr* m = ProcessMgr::instance();
    int fd = m->notifyFd();
    ASSERT_GE(fd, 0);
    Process p;
    char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(p.spawnv(nullptr, nullptr, "/bin/true", argv), 0);
    int reaped = 0;
    for (int round = 0; round < 100 && !p.done(); round++) {
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, 100) > 0) {
            char junk[64];
            while (read(fd, junk, sizeof junk) > 0) {
            }
        }
        reaped += m->reap();
    }
    ASSERT_TRUE(p.done());
    EXPECT_GE(reaped, 1);
    EXPECT_TRUE(WIFEXITED(p.waitStatus()) && WEXITSTATUS(p.waitStatus()) == 0);
}

}  // namespace
