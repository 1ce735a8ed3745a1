// The keyboard-idle daemon against a real X server: Xvfb on display ":0",
// reachable only inside a network namespace of its own (its abstract
// socket; no TCP, no socket file) and with a private /tmp, the cookie
// written with xauth into the file XAUTHORITY_FILE names. A fake execution
// daemon counts the XEvent (28) datagrams on the execution daemon's socket
// path; fake input comes through XTest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "child_wait.h"
#include "file_text.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/starter_protocol.h"
#include "kwapi/trans/trans_action.h"
#include "wait_for.h"

namespace {

std::atomic<int> notices{0};

class FakeXEvent : public InboundTransAction {
public:
    FakeXEvent(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        status = stream->skiprecord();
        notices++;
    }
};

// The execution daemon's Unix datagram socket, served by the test.
class FakeStartdSocket : public KwNetProcess {
public:
    explicit FakeStartdSocket(const std::string& p) : path(p)
    {
        initCommandTable();
        registerCommand(CMD_XEvent, "XEvent", &CommandDriver<FakeXEvent>::run, CommandPrivilege::DAEMON_ONLY_LOCAL);
    }
    ~FakeStartdSocket() override
    {
        shutdown();
        stopListeners();
    }
    const char* netprocessUnixDgramPath() override { return path.c_str(); }
    std::string path;
};

bool have(const char* program)
{
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

class KbddDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getuid() != 0) GTEST_SKIP() << "namespaces need root";
        if (!have("Xvfb") || !have("xauth")) GTEST_SKIP() << "Xvfb or xauth is not installed";
        if (system("unshare --net --mount true 2>/dev/null") != 0) GTEST_SKIP() << "no network namespaces here";
        // Outside /tmp: the namespace gets a /tmp of its own.
        char tmpl[] = "/var/tmp/vorax-kbdd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        mkdir((dir + "/comm").c_str(), 0755);
        mkdir((dir + "/log").c_str(), 0755);
        std::ofstream(dir + "/Vorax_config")
            << "COMM = " << dir << "/comm\nLOG = " << dir << "/log\nKBDD_LOG = " << dir
            << "/log/KbddLog\nKBDD_DEBUG = D_FULLDEBUG\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 2\n"
            << "XAUTHORITY_FILE = " << dir << "/xauth\n";
        notices = 0;
        fake.reset(new FakeStartdSocket(StarterProtocol::startdDgramPath(dir + "/comm")));
        ASSERT_EQ(fake->startUnixDgramConnectThread(), 0);
    }
    void TearDown() override
    {
        stop();
        fake.reset();
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            (void)!system(cmd.c_str());
        }
    }
    // The machine: a shell in new network and mount namespaces that mounts
    // a private /tmp, writes the cookie, runs Xvfb (unless withX is false)
    // and then the daemon, and waits.
    void start(bool withX)
    {
        // A build under /tmp would be hidden by the private /tmp: it is
        // bound aside first and back in its place on the new /tmp.
        char real[PATH_MAX];
        std::string build = realpath((std::string(VORAX_BIN_DIR) + "/..").c_str(), real) ? real : "";
        std::string script = "mkdir -p " + dir + "/build && mount --bind '" + build + "' " + dir +
                             "/build || exit 10; mount -t tmpfs vorax-tmp /tmp || exit 9; ";
        if (build.compare(0, 5, "/tmp/") == 0)
            script += "mkdir -p '" + build + "' && mount --bind " + dir + "/build '" + build + "' || exit 10; ";
        if (withX)
            script += "xauth -f " + dir + "/xauth add :0 . $(od -An -N16 -tx1 /dev/urandom | tr -d ' \\n') || exit 8; "
                      "Xvfb :0 -nolisten tcp -nolisten unix -auth " + dir + "/xauth >" + dir + "/xvfb.out 2>&1 & "
                      "echo $! > " + dir + "/xvfb.pid; "
                      "i=0; while ! XAUTHORITY=" + dir + "/xauth " + std::string(VORAX_BIN_DIR) +
                      "/../tests/helper_kbdd_input 2>/dev/null; do i=$((i+1)); [ $i -gt 100 ] && exit 7; sleep 0.1; done; ";
        script += "exec " + std::string(VORAX_BIN_DIR) + "/Vorax_kbdd -f -c " + dir + "/comm";
        pid = fork();
        if (pid == 0) {
            setsid();
            setenv("VORAX_CONFIG", (dir + "/Vorax_config").c_str(), 1);
            int fd = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            dup2(fd, 1);
            execl("/usr/bin/unshare", "unshare", "--net", "--mount", "--propagation", "private", "/bin/sh", "-c",
                  script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    // Fake input on the machine's display.
    int input()
    {
        std::string cmd = "nsenter -t " + std::to_string(pid) + " -n -m env XAUTHORITY=" + dir + "/xauth " +
                          VORAX_BIN_DIR + "/../tests/helper_kbdd_input";
        return system(cmd.c_str());
    }
    void stop()
    {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    std::string log() const { return read_file(dir + "/log/KbddLog") + read_file(dir + "/stderr"); }

    std::string dir;
    pid_t pid = -1;
    std::unique_ptr<FakeStartdSocket> fake;
};

TEST_F(KbddDisplay, OneNoticePerPollWithInputAndNoneWithout)
{
    start(true);
    ASSERT_TRUE(wait_for([&] { return log().find("Connection completed on ':0'") != std::string::npos; }, 20000))
        << log();
    // The server's own start counts as input for a moment: wait until a
    // poll has seen it idle, then nothing comes without input.
    ASSERT_TRUE(wait_for([&] { return log().find("screen saver idle time = 1 seconds") != std::string::npos; }, 10000))
        << log();
    int before = notices.load();
    settle(2500);
    EXPECT_EQ(notices.load(), before) << "no input, no notice" << log();
    // Each input is heard by the next poll only.
    for (int i = 1; i <= 3; i++) {
        ASSERT_EQ(input(), 0);
        ASSERT_TRUE(wait_for([&] { return notices.load() == before + i; }, 5000)) << log();
        settle(1500);
        EXPECT_EQ(notices.load(), before + i) << "one notice for one poll with input";
    }
    // The server gone: the X I/O error line and the daemon ends.
    std::string xpid = read_file(dir + "/xvfb.pid");
    ASSERT_FALSE(xpid.empty());
    kill(atoi(xpid.c_str()), SIGKILL);
    EXPECT_TRUE(wait_for([&] { return log().find("Got X I/O Error") != std::string::npos; }, 10000)) << log();
    EXPECT_NE(wait_exit(pid, 10000), -1000) << "the daemon ended";
    pid = -1;
}

TEST_F(KbddDisplay, WithoutAServerTheDisplayIsTriedEveryPollsPerUpdatePolls)
{
    start(false);
    ASSERT_TRUE(wait_for([&] { return log().find("Could not open display") != std::string::npos; }, 20000)) << log();
    // POLLS_PER_UPDATE 2 at one poll a second: a second attempt two polls
    // later, and never a notice.
    ASSERT_TRUE(wait_for([&] { return occurrences(log(), "Could not open display") == 2; }, 5000)) << log();
    EXPECT_LE(occurrences(log(), "Attempting to connect to X server on ':0'"), 3);
    EXPECT_EQ(notices.load(), 0);
    // SIGTERM ends the daemon with status 0 and its line.
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid, 10000), 0) << log();
    pid = -1;
    EXPECT_NE(log().find("Received SIGTERM. Exiting Keybdd.\n"), std::string::npos) << log();
}

}  // namespace
