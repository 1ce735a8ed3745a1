#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "kernel_root_dir.h"
#include "kwapi/process/proc_stat.h"

namespace {

TEST(ProcStat, StatLinesAreReadAfterTheLastParenthesis)
{
    struct Case {
        std::string name;
        int fields;
        int ok;
    } cases[] = {
        {"sleep", 52, 1},
        {"my prog", 52, 1},       // a blank inside the name
        {"a) (b", 52, 1},         // parentheses inside the name
        {"x) Z 1 2 3", 52, 1},    // a name that looks like the fields after it
        {"", 52, 1},
        {"sleep", 42, 1},
        {"sleep", 36, 1},         // exactly up to nswap
        {"sleep", 35, 0},
        {"sleep", 30, 0},         // too short to hold the fields used
    };
    for (const Case& c : cases) {
        _ProcInfo p;
        int ok = setFieldsFromStat(p, stat_line(42, c.name, 'S', 7, c.fields, 250));
        EXPECT_EQ(ok, c.ok) << c.name << " " << c.fields;
        if (!ok) continue;
        EXPECT_EQ(p.pid, 42);
        EXPECT_EQ(p.ppid, 7) << c.name;
        EXPECT_EQ(p.pgrp, 5) << c.name;
        EXPECT_EQ(p.state, 'S') << c.name;
        EXPECT_EQ(p.utime, 250) << c.name;
        EXPECT_EQ(p.starttime, 22u) << c.name;
        EXPECT_EQ(p.nswap, 36u) << c.name;
        EXPECT_EQ(std::string(p.comm), c.name.substr(0, 16));
    }
    // Lines that are no stat line at all.
    for (const char* text : {"", "303 (half", "303 half) S 1", "303 )x( S 1"}) {
        _ProcInfo p;
        EXPECT_EQ(setFieldsFromStat(p, text), 0) << text;
    }
}

// The stat of real children of this process: a name with blanks and
// parentheses, a running, a stopped and an ended child, and none once it
// is reaped.
TEST(ProcStat, RealChildrenAreReadFromTheirStatFiles)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_NAME, "t) (x y) S 9", 0, 0, 0);
        (void)!write(ready[1], "r", 1);
        for (int i = 0; i < 600; ++i)
            usleep(100000);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    // Waits up to 5 s for the child's state to be one of states.
    auto settles = [&](const std::string& states) {
        _ProcInfo p;
        for (int i = 0; i < 500; ++i) {
            if (readProcessStat(child, p) && states.find(p.state) != std::string::npos)
                return p;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return p;
    };
    _ProcInfo p;
    ASSERT_EQ(readProcessStat(child, p), 1);
    EXPECT_EQ(p.pid, child);
    EXPECT_EQ(p.ppid, getpid());
    EXPECT_EQ(p.pgrp, getpgrp());
    EXPECT_EQ(std::string(p.comm), "t) (x y) S 9");
    EXPECT_GT(p.starttime, 0u);
    EXPECT_EQ(settles("S").state, 'S');
    kill(child, SIGSTOP);
    EXPECT_EQ(settles("T").state, 'T');
    kill(child, SIGKILL);
    EXPECT_EQ(settles("Z").state, 'Z');
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_EQ(readProcessStat(child, p), 0);
    EXPECT_EQ(readProcessStat(0, p), 0);
    EXPECT_EQ(readProcessStat(-1, p), 0);
}

}  // namespace
