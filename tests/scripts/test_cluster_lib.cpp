// scripts/cluster-lib.sh's cluster_stop: what is left of the master's tree
// after kwctl stop is named and killed; a process that has already ended
// (a zombie whose new parent has not reaped it yet) is not counted as
// running.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "run_program.h"
#include "wait_for.h"

namespace {

TEST(ClusterLib, AStopCountsOnlyLiveProcessesAsLeftRunning)
{
    if (geteuid() != 0) GTEST_SKIP() << "cluster_stop runs kwctl as the administrative account (runuser)";
    char tmpl[] = "/tmp/vorax-cluster-lib-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string run = tmpl;
    struct Gone {
        std::string d;
        ~Gone() { (void)!system(("rm -rf '" + d + "'").c_str()); }
    } gone{run};
    ASSERT_EQ(mkdir((run + "/bin").c_str(), 0755), 0);
    std::ofstream(run + "/Vorax_config") << "VORAX_USER = root\nBIN = " << run << "/bin\n";
    // kwctl stop ends the master alone; its children stay behind.
    std::ofstream(run + "/bin/kwctl") << "#!/bin/sh\nkill -TERM \"$(cat " << run << "/master.pid)\"\n";
    ASSERT_EQ(chmod((run + "/bin/kwctl").c_str(), 0755), 0);

    // This process takes the master's orphans and leaves the one that has
    // ended unreaped, as a busy init does.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t master = fork();
    ASSERT_GE(master, 0);
    if (master == 0) {
        close(ready[0]);
        pid_t ended = fork();
        if (ended == 0) _exit(0);
        pid_t live = fork();
        if (live == 0) {
            for (;;) pause();
        }
        // Told once the first child is a zombie.
        siginfo_t si;
        waitid(P_PID, ended, &si, WEXITED | WNOWAIT);
        pid_t both[2] = {ended, live};
        (void)!write(ready[1], both, sizeof both);
        for (;;) pause();
    }
    close(ready[1]);
    pid_t kids[2] = {-1, -1};
    ASSERT_EQ(read(ready[0], kids, sizeof kids), (ssize_t)sizeof kids);
    close(ready[0]);
    const pid_t ended = kids[0], live = kids[1];
    std::ofstream(run + "/master.pid") << master << "\n";
    std::ofstream(run + "/master.status") << "143\n";
    // The master's own wrapper reaps it.
    std::thread reaper([master] { waitpid(master, nullptr, 0); });

    const std::string lib = std::string(VORAX_TEST_SRC_DIR) + "/../scripts/cluster-lib.sh";
    ProgramResult r = run_program("/bin/bash", {"bash", "-c", "source \"$0\" && cluster_stop \"$1\"", lib, run},
                                  {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "VORAX_STOP_SECONDS=3"});
    reaper.join();
    EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
    std::string line;
    for (const std::string& l : lines_with(r.out, "still running after kwctl stop")) line = l;
    EXPECT_EQ(line, "cluster: still running after kwctl stop, killed: " + std::to_string(live)) << r.out << r.err;
    // The live one was killed; the ended one is still there to be reaped.
    EXPECT_TRUE(wait_for([&] { return waitpid(live, nullptr, WNOHANG) == live; }, 5000));
    EXPECT_EQ(waitpid(ended, nullptr, WNOHANG), ended);
    kill(live, SIGKILL);
    waitpid(live, nullptr, WNOHANG);
}

}  // namespace
