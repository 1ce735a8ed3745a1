// The runners on a toolkit context without a display: a child's output in
// the message window as it wrote it, a submission's error window, the
// completion hook, one output window per tkPopen command, the descriptors
// a child keeps, and the SIGCHLD handler reaping every ended child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include "console_fixture.h"
#include "runners.h"

namespace {

std::vector<std::vector<std::string>> error_windows, output_windows;

std::vector<std::string> copy_of(char** lines)
{
    std::vector<std::string> v;
    for (char** p = lines; p && *p; p++) v.push_back(*p);
    return v;
}
void record_errors(char** lines, const char*, int) { error_windows.push_back(copy_of(lines)); }
void record_output(char** lines, const char*, int) { output_windows.push_back(copy_of(lines)); }

int hooks_run = 0;
std::string output_when_hooked;
void hook_proc(XtPointer hook, XtIntervalId*)
{
    hooks_run++;
    output_when_hooked = console_output();
    delete static_cast<DoneHook*>(hook);
}

void tick(XtPointer, XtIntervalId*) {}

class Runners : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        if (!AppContext) AppContext = XtCreateApplicationContext();
        show_submit_errors = record_errors;
        show_command_output = record_output;
        error_windows.clear();
        output_windows.clear();
        hooks_run = 0;
        char tmpl[] = "/tmp/vorax-runners-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // A fake submission command: twelve chunks on standard error, each
        // once the test has seen the one before (a bounded wait).
        std::ofstream(dir + "/kwsubmit") << "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10 11 12; do\n"
                                         << "  echo \"chunk $i\" >&2; n=0\n"
                                         << "  while [ ! -e " << dir << "/ack.$i ] && [ $n -lt 1000 ]; do sleep 0.01; "
                                         << "n=$((n+1)); done\ndone\n";
        chmod((dir + "/kwsubmit").c_str(), 0755);
        setenv("PATH", (dir + ":" + std::getenv("PATH")).c_str(), 1);
    }
    void TearDown() override
    {
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
        ConsoleTest::TearDown();
    }
    // Runs the toolkit loop until done says so, within a bound.
    template <class F>
    bool loop_until(F done, int ms = 10000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            XtIntervalId t = XtAppAddTimeOut(AppContext, 20, tick, nullptr);
            XtAppProcessEvent(AppContext, XtIMTimer | XtIMAlternateInput);
            XtRemoveTimeOut(t);
        }
        return true;
    }
    std::string dir;
};

TEST_F(Runners, OutputShowsAsWrittenAndTheHookRunsWhenItEnds)
{
    DoneHook* hook = new DoneHook{hook_proc, nullptr};
    tkSystem("printf '100%%d done %%s\\n'; echo err >&2", hook);
    ASSERT_TRUE(loop_until([] { return hooks_run == 1; })) << console_output();
    EXPECT_NE(output_when_hooked.find("100%d done %s\n"), std::string::npos) << output_when_hooked;
    ASSERT_TRUE(loop_until([] { return console_output().find("err\n") != std::string::npos; }));
    EXPECT_TRUE(error_windows.empty());

    // The shell cannot start the command: its own error shows.
    output();
    tkSystem("/nonexistent/command", nullptr);
    ASSERT_TRUE(loop_until([] { return console_output().find("not found") != std::string::npos; }))
        << console_output();
}

TEST_F(Runners, ASubmissionsErrorsGoToItsWindowTenAtMost)
{
    DoneHook* hook = new DoneHook{hook_proc, nullptr};
    tkSystem("kwsubmit job.cmd", hook);
    for (int i = 1; i <= 12; i++) {
        std::string chunk = "chunk " + std::to_string(i) + "\n";
        ASSERT_TRUE(loop_until([&] { return console_output().find(chunk) != std::string::npos; })) << chunk;
        std::ofstream(dir + "/ack." + std::to_string(i)).close();
    }
    ASSERT_TRUE(loop_until([] { return error_windows.size() == 1; })) << console_output();
    EXPECT_TRUE(loop_until([] { return hooks_run == 1; }));
    EXPECT_EQ(error_windows[0].size(), 10u);
    EXPECT_EQ(error_windows[0][0], "chunk 1\n");
    EXPECT_EQ(error_windows[0][9], "chunk 10\n");
    // All twelve are printed.
    EXPECT_NE(console_output().find("chunk 12\n"), std::string::npos) << console_output();
    for (char* slot : submit_error_lines) EXPECT_EQ(slot, nullptr) << "the shared lines are emptied";

    // A submission writing nothing on standard error: no window, the hook
    // still runs.
    hooks_run = 0;
    std::ofstream(dir + "/kwsubmit") << "#!/bin/sh\necho submitted\n";
    tkSystem("kwsubmit other.cmd", new DoneHook{hook_proc, nullptr});
    ASSERT_TRUE(loop_until([] { return hooks_run == 1; }));
    ASSERT_TRUE(loop_until([] { return console_output().find("submitted") != std::string::npos; }));
    EXPECT_EQ(error_windows.size(), 1u);
}

TEST_F(Runners, EachPopenCommandHasItsOwnWindow)
{
    // Three commands that write, then wait (bounded) until all three have
    // been read: three records are in use at once.
    const std::string wait = "; n=0; while [ ! -e " + dir + "/go ] && [ $n -lt 1000 ]; do sleep 0.01; n=$((n+1)); done";
    tkPopen(("echo one" + wait).c_str());
    tkPopen(("echo two; echo again" + wait).c_str());
    tkPopen(("echo three" + wait).c_str());
    tkPopen("true");
    auto in_use = [] {
        int n = 0;
        for (int i = 0; i < output_record_count; i++) n += output_records[i].id != 0;
        return n;
    };
    ASSERT_TRUE(loop_until([&] { return in_use() == 3; }));
    EXPECT_EQ(output_record_count, 4) << "the table grew from 2 records by 2";
    std::ofstream(dir + "/go").close();
    ASSERT_TRUE(loop_until([] { return output_windows.size() == 3; }));
    std::vector<std::string> texts;
    for (auto& w : output_windows) {
        std::string t;
        for (auto& c : w) t += c;
        texts.push_back(t);
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"one\n", "three\n", "two\nagain\n"}));
    ASSERT_TRUE(loop_until([&] { return in_use() == 0; })) << "every record is free again";
}

TEST_F(Runners, AChildKeepsOnlyItsStandardDescriptors)
{
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 300), 300);
    ASSERT_EQ(dup2(fd, 40), 40);
    close(fd);
    tkSystem("ls /proc/self/fd | sort -n | tr '\\n' ' '; echo", nullptr);
    ASSERT_TRUE(loop_until([] { return console_output().find('\n') != std::string::npos; }));
    // ls opens its own directory descriptor (3) to read the list.
    EXPECT_EQ(console_output(), "0 1 2 3 \n");
    close(300);
    close(40);
}

TEST_F(Runners, OneSignalReapsEveryEndedChild)
{
    std::vector<pid_t> children;
    for (int i = 0; i < 3; i++) {
        pid_t p = fork();
        if (p == 0) _exit(i);
        children.push_back(p);
    }
    // Until each has ended (a zombie: its signals merged into one pending).
    for (pid_t p : children) {
        bool zombie = false;
        for (int i = 0; i < 500 && !zombie; i++) {
            std::ifstream st("/proc/" + std::to_string(p) + "/stat");
            std::string pidText, name, state;
            st >> pidText >> name >> state;
            zombie = state == "Z";
            if (!zombie) usleep(10000);
        }
        ASSERT_TRUE(zombie) << p;
    }
    sigChldHandler(SIGCHLD);
    for (pid_t p : children) EXPECT_EQ(waitpid(p, nullptr, WNOHANG), -1) << "child " << p << " is left unreaped";
    DebugFlags[0] |= XD_FULLDEBUG;
    report_reaped_children();
    std::string o = output();
    for (pid_t p : children)
        EXPECT_NE(o.find("sigChldHandler: Child with pid " + std::to_string(p) + " exited"), std::string::npos) << o;
}

}  // namespace
