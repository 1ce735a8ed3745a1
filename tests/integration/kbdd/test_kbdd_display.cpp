// The keyboard-idle daemon against a real X server: the shared display of
// the tests (x_display.h: Xvfb on ":0" in a network and mount namespace of
// its own, no TCP, no socket file), the cookie in the file XAUTHORITY_FILE
// names. A fake execution daemon counts the XEvent (28) datagrams on the
// execution daemon's socket path; fake input comes through XTest.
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
#include "x_display.h"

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

class KbddDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        x.reset(new XDisplay());
        if (!x->unavailable().empty()) GTEST_SKIP() << x->unavailable();
        dir = x->dir;
        mkdir((dir + "/comm").c_str(), 0755);
        mkdir((dir + "/log").c_str(), 0755);
        std::ofstream(dir + "/Vorax_config")
            << "COMM = " << dir << "/comm\nLOG = " << dir << "/log\nKBDD_LOG = " << dir
            << "/log/KbddLog\nKBDD_DEBUG = D_FULLDEBUG\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 2\n"
            << "XAUTHORITY_FILE = " << x->cookie() << "\n";
        notices = 0;
        fake.reset(new FakeStartdSocket(StarterProtocol::startdDgramPath(dir + "/comm")));
        ASSERT_EQ(fake->startUnixDgramConnectThread(), 0);
    }
    void TearDown() override
    {
        stop();
        fake.reset();
        x.reset();
    }
    // The machine: the display's server (unless withX is false), then the
    // daemon, both in the display's namespaces.
    void start(bool withX)
    {
        if (withX) {
            ASSERT_TRUE(x->start()) << read_file(dir + "/xvfb.out");
        }
        pid = fork();
        if (pid == 0) {
            setsid();
            setenv("VORAX_CONFIG", (dir + "/Vorax_config").c_str(), 1);
            int fd = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            dup2(fd, 1);
            execl((std::string(VORAX_BIN_DIR) + "/Vorax_kbdd").c_str(), "Vorax_kbdd", "-f", "-c",
                  (dir + "/comm").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    // Fake input on the machine's display.
    int input()
    {
        std::string cmd = "XAUTHORITY=" + x->cookie() + " " + VORAX_BIN_DIR + "/../tests/helper_kbdd_input";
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

    std::unique_ptr<XDisplay> x;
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
    kill(x->serverPid(), SIGKILL);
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
