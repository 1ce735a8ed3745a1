// The cluster cases' reading of a suspended step's process group
// (process_group_stands_still): a group whose leader is stopped stands
// still with a stopped child, and with a child that ended just before the
// stop and stays a zombie until its stopped parent reaps it; a group with
// a member that still runs, or with no member stopped, does not.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cluster_run.h"
#include "file_text.h"
#include "wait_for.h"

namespace {

// The child of the group's leader: it ends, sleeps, or stops itself.
enum ChildDoes { CHILD_ENDS, CHILD_SLEEPS, CHILD_STOPS, NO_CHILD };

// The leader's child (0 until it has one).
pid_t child_of(pid_t leader)
{
    std::string text = read_file("/proc/" + std::to_string(leader) + "/task/" + std::to_string(leader) + "/children");
    return text.empty() ? 0 : static_cast<pid_t>(std::stoi(text));
}

TEST(ClusterRunProcessGroups, AStoppedGroupStandsStillAlsoWithAZombieItCannotReapYet)
{
    struct Case {
        const char* what;
        ChildDoes child;
        char childState;   // once settled; 0: no child
        bool leaderStops;
        bool standsStill;
    } cases[] = {
        {"a zombie child the stopped leader has not reaped", CHILD_ENDS, 'Z', true, true},
        {"a stopped child", CHILD_STOPS, 'T', true, true},
        {"a child that runs on", CHILD_SLEEPS, 'S', true, false},
        {"a leader that runs on", NO_CHILD, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pid_t leader = fork();
        ASSERT_GE(leader, 0);
        if (leader == 0) {
            setpgid(0, 0);
            if (c.child != NO_CHILD) {
                pid_t kid = fork();
                if (kid == 0) {
                    if (c.child == CHILD_ENDS) _exit(0);
                    if (c.child == CHILD_STOPS) raise(SIGSTOP);
                    for (;;) pause();
                }
                // The child settles first (it is never reaped here).
                usleep(200 * 1000);
            }
            if (c.leaderStops) raise(SIGSTOP);
            for (;;) pause();
        }
        setpgid(leader, leader);
        EXPECT_TRUE(wait_for(
            [&] {
                if (process_state(leader) != (c.leaderStops ? 'T' : 'S')) return false;
                if (c.childState == 0) return true;
                pid_t kid = child_of(leader);
                return kid > 0 && process_state(kid) == c.childState;
            },
            10000, 10));
        EXPECT_EQ(process_group_stands_still(leader), c.standsStill);
        kill(-leader, SIGKILL);
        kill(-leader, SIGCONT);
        int st = 0;
        waitpid(leader, &st, 0);
    }
}

}  // namespace
