// Purging a machine from the job queue daemon, on namespaced machines: m1
// is the central manager with the job queue daemon, m2 and m3 execute. An
// administrator's kwctl purge of the machine a restartable step runs on
// vacates the step there; it goes back to Idle and runs again once, with
// one history record. A machine nobody knows is logged and nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "file_text.h"
#include "namespace_cluster.h"
#include "several_machines_case.h"
#include "wait_for.h"

namespace {

const std::vector<std::string> kPrograms = {"Vorax_master", "Vorax_negotiator", "Vorax_schedd", "Vorax_startd",
                                            "Vorax_starter", "kwsubmit", "kwq", "kwstatus", "kwctl"};
const int kStep = 250;
const char* const kIntervals = kShortIntervals;

int occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

class PurgeAcrossMachines : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string unrunnable = several_machines_unrunnable(kPrograms);
        if (!unrunnable.empty())
            GTEST_SKIP() << unrunnable;
        setenv("VCLUSTER_EXTRA_CONFIG", kIntervals, 1);
        bool made = cluster.up();
        unsetenv("VCLUSTER_EXTRA_CONFIG");
        ASSERT_TRUE(made) << cluster.error();
        ASSERT_TRUE(cluster.startMasters()) << cluster.error();
    }
    std::string admin()
    {
        const char* a = getenv("VCLUSTER_ADMIN");
        return a && *a ? a : "voraxadm";
    }
    std::string log(int k, const std::string& name) { return read_file(cluster.machineDir(k) + "/log/" + name); }
    std::string history(int k) { return read_file(cluster.machineDir(k) + "/spool/history"); }
    std::string home() { return cluster.runDir() + "/home/" + user; }
    std::string starts(const std::string& name) { return read_file(home() + "/" + name + ".starts"); }
    std::string output(const std::string& name) { return read_file(home() + "/" + name + ".out"); }
    bool machinesIdle()
    {
        return wait_for([&] {
            NamespaceCluster::Result r = cluster.run(1, "kwstatus", user);
            if (r.status != 0) return false;
            for (int k : {2, 3}) {
                bool idle = false;
                for (const std::string& line : lines_with(r.out, cluster.hostName(k)))
                    idle = idle || line.find("Idle") != std::string::npos;
                if (!idle) return false;
            }
            return true;
        }, 30000, kStep);
    }
    // A restartable job on m1 that notes each start and runs the given
    // seconds; the machine it first started on (0: none in time).
    int startCountedJob(const std::string& name, int seconds)
    {
        std::string file = home() + "/" + name + ".cmd";
        std::string text = several_machines_job_file(
            home(), name, "# @ restart = yes\n",
            "echo start on $(hostname) >> " + home() + "/" + name + ".starts; sleep " + std::to_string(seconds) +
                "; echo done on $(hostname)");
        NamespaceCluster::Result w =
            cluster.run(1, "cat > " + NamespaceCluster::quote(file) + " <<'VORAX_EOF'\n" + text + "VORAX_EOF\n", user);
        EXPECT_EQ(w.status, 0) << w.out;
        NamespaceCluster::Result r =
            cluster.run(1, "cd " + NamespaceCluster::quote(home()) + " && kwsubmit " + NamespaceCluster::quote(file), user);
        EXPECT_EQ(r.status, 0) << r.out;
        if (r.status != 0 || !wait_for([&] { return !starts(name).empty(); }, 60000, kStep)) return 0;
        return starts(name).find(cluster.hostName(3)) != std::string::npos ? 3 : 2;
    }

    NamespaceCluster cluster{3};
    std::string user = NamespaceCluster::testUser();
};

TEST_F(PurgeAcrossMachines, AnAdministratorsPurgeVacatesTheStepThereAndItRunsAgainOnce)
{
    ASSERT_TRUE(machinesIdle()) << cluster.run(1, "kwstatus", user).out;
    int first = startCountedJob("purged", 15);
    ASSERT_NE(first, 0) << "the job did not start";
    std::string where = cluster.hostName(first);

    // A machine nobody knows: logged, nothing else.
    NamespaceCluster::Result r = cluster.run(1, "kwctl purge nosuchmachine.example", admin());
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(wait_for([&] {
        return log(1, "ScheddLog").find("PURGE: Machine nosuchmachine.example not known. Purge complete.") !=
               std::string::npos;
    }, 20000, kStep)) << log(1, "ScheddLog");
    EXPECT_EQ(occurrences(starts("purged"), "start on"), 1);

    r = cluster.run(1, "kwctl purge " + where, admin());
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(wait_for([&] {
        return log(1, "ScheddLog").find("PURGE: All transactions to machine " + where + " are purged.") !=
               std::string::npos;
    }, 20000, kStep)) << log(1, "ScheddLog");
    // Vacated there, it runs again, once, to its end.
    ASSERT_TRUE(wait_for([&] { return output("purged").find("done on") != std::string::npos; }, 120000, kStep))
        << starts("purged") << log(1, "ScheddLog");
    EXPECT_EQ(occurrences(starts("purged"), "start on"), 2) << starts("purged");
    // One record (each names the job's error file once).
    ASSERT_TRUE(wait_for([&] { return occurrences(history(1), "purged.err") >= 1; }, 30000, kStep));
    EXPECT_EQ(occurrences(history(1), "purged.err"), 1);
}

}  // namespace
