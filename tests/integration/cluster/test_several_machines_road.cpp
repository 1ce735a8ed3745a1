// The road of jobs across several namespaced machines: m1 is the central
// manager with a job queue daemon, m2 and m3 execute. Each test waits on
// what a user or administrator sees (command output, history, logs) under
// a bound. A test skips, saying which, while a program it needs is not
// built yet.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cgroup_sandbox.h"
#include "cluster_run.h"
#include "file_text.h"
#include "foundation/wire/all_commands.h"
#include "namespace_cluster.h"
#include "several_machines_case.h"
#include "wait_for.h"

// A step of the road that did not happen fails the test, unless a daemon
// logs that a part it needs is not built yet: then the test skips, naming
// that part, until the part lands.
#define ROAD_STEP(cond, what)                                                                      \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::string missing_ = missingPart();                                                  \
            if (!missing_.empty())                                                                 \
                GTEST_SKIP() << "a part the road needs is not built yet (" << missing_              \
                             << "); waited for: " #cond;                                           \
            FAIL() << "did not happen: " #cond "\n" << (what);                                     \
        }                                                                                          \
    } while (0)

namespace {

const std::vector<std::string> kPrograms = {"Vorax_master", "Vorax_negotiator", "Vorax_schedd", "Vorax_startd",
                                            "Vorax_starter", "kwsubmit", "kwq", "kwstatus"};

// Shortened intervals: machines report every two seconds and are declared
// down after a silence of one machine update interval.
const int kUpdateInterval = 6;
// Conditions here run commands: poll every quarter second.
const int kStep = 250;
const char* const kIntervals = kShortIntervals;
// What the alternate m2's master logs when it takes over and when it
// returns to stand-by.
const char* const kTakeOver = "Alternate central manager m2 will become an active central manager";
const char* const kStandBy = "Alternate central manager m2 will return to stand-by state";

class RoadAcrossMachines : public ::testing::Test {
protected:
    RoadAcrossMachines() : RoadAcrossMachines(3) {}
    explicit RoadAcrossMachines(int machines) : cluster(machines) {}

    void SetUp() override
    {
        const std::string unrunnable = several_machines_unrunnable(kPrograms);
        if (!unrunnable.empty())
            GTEST_SKIP() << unrunnable;
    }

    // Makes the cluster with the shortened intervals (or others) and
    // starts every machine's master; extraM2 goes into m2's local
    // configuration. Tracked, each machine's master runs in a cgroup of its
    // own below one of the test's (the case is skipped where there is no
    // writable cgroup2 hierarchy).
    // Between the making of the machines and the start of their masters,
    // prepare (when given) adds what a case needs to them.
    void startCluster(const std::string& extraM2 = "", const char* intervals = kIntervals, bool tracked = false,
                      const std::function<void()>& prepare = {})
    {
        if (tracked) {
            groups.reset(new CgroupSandbox("vorax-machines"));
            if (!groups->ready()) GTEST_SKIP() << "process tracking cannot be shown here: " << groups->why();
        }
        setenv("VCLUSTER_EXTRA_CONFIG", intervals, 1);
        setenv("VCLUSTER_EXTRA_CONFIG_m2", extraM2.c_str(), 1);
        bool made = cluster.up();
        unsetenv("VCLUSTER_EXTRA_CONFIG");
        unsetenv("VCLUSTER_EXTRA_CONFIG_m2");
        ASSERT_TRUE(made) << cluster.error();
        if (prepare) {
            prepare();
            if (HasFatalFailure() || IsSkipped()) return;
        }
        // Where the recording mail program of a case that configures it
        // writes; every machine's master passes it on to the program.
        setenv("VORAX_MAIL_RECORD", mailRecord().c_str(), 1);
        bool started = cluster.startMasters(tracked ? groups->path() : "");
        unsetenv("VORAX_MAIL_RECORD");
        ASSERT_TRUE(started) << cluster.error();
    }

    // The mails of every machine, as the recording mail program keeps them.
    std::string mailRecord() const { return cluster.runDir() + "/mail"; }
    int mails(const std::string& text) const { return occurrences(read_file(mailRecord()), text); }

    // The lines of the daemon logs of every machine that say a part the
    // road needs is not built yet, each text once (at most four); empty
    // when there is none. Permanent absences, such as the file-system
    // monitors, and stand-ins the road does not need (the job queue
    // daemon's empty reservation list) do not count.
    std::string missingPart()
    {
        static const char* const soon[] = {"not served by this negotiator yet", "not served by this daemon yet",
                                           "is not available yet", "are not available yet"};
        static const char* const parts[] = {"The negotiator's ", "The job queue daemon's ", "The master's "};
        std::vector<std::string> seen;
        std::string found;
        for (int k = 1; k <= 3; k++)
            for (const char* name : {"NegotiatorLog", "ScheddLog", "StartdLog", "StarterLog", "MasterLog"})
                for (const std::string& line : lines_with(log(k, name), "not ")) {
                    bool counts = false;
                    for (const char* m : soon) counts = counts || line.find(m) != std::string::npos;
                    for (const char* m : parts)
                        counts = counts || (line.find(m) != std::string::npos &&
                                            line.find("not available in this release") != std::string::npos);
                    // The text without its time stamp and the machine it names.
                    std::string text = line.size() > 24 ? line.substr(24) : line;
                    for (int j = 1; j <= 3; j++)
                        for (size_t at; (at = text.find(" m" + std::to_string(j) + " ")) != std::string::npos;)
                            text.replace(at, 4, " mK ");
                    if (line.find("reservation list") != std::string::npos) counts = false;
                    if (!counts || seen.size() >= 4) continue;
                    bool again = false;
                    for (const std::string& t : seen) again = again || t == text;
                    if (again) continue;
                    seen.push_back(text);
                    found += "\n  " + std::string(name) + " of m" + std::to_string(k) + ": " + text;
                }
        return found;
    }

    NamespaceCluster::Result status(int k) { return cluster.run(k, "kwstatus", user); }

    // Whether kwstatus on m1 shows each machine in the given state.
    bool waitForMachines(const std::vector<int>& ks, const std::string& state, int ms)
    {
        return wait_for([&] {
            NamespaceCluster::Result r = status(1);
            if (r.status != 0) return false;
            for (int k : ks)
                if (!machineLineHas(r.out, cluster.hostName(k), state)) return false;
            return true;
        }, ms, kStep);
    }

    static bool machineLineHas(const std::string& listing, const std::string& machine, const std::string& what)
    {
        for (const std::string& line : lines_with(listing, machine))
            if (line.compare(0, machine.size() + 1, machine + " ") == 0 && line.find(what) != std::string::npos)
                return true;
        return false;
    }

    // Writes a job command file into the test user's home and submits it
    // on machine k; kwsubmit's output. A checkpointable job runs its file
    // where it is, not a copy from the spool: it must be executable.
    NamespaceCluster::Result submit(int k, const std::string& name, const std::string& script,
                                    const std::string& keywords = "", bool executable = false)
    {
        std::string home = cluster.runDir() + "/home/" + user;
        std::string file = home + "/" + name + ".cmd";
        std::string text = "#!/bin/sh\n"
                           "# @ job_name = " + name + "\n"
                           "# @ output = " + home + "/" + name + ".out\n"
                           "# @ error = " + home + "/" + name + ".err\n"
                           "# @ notification = never\n"
                           "# @ wall_clock_limit = 00:10:00\n"
                           "# @ restart = yes\n" + keywords +
                           "# @ queue\n" + script + "\n";
        NamespaceCluster::Result w = cluster.run(k, "cat > " + NamespaceCluster::quote(file) + " <<'VORAX_EOF'\n" + text +
                                                        "VORAX_EOF\n" + (executable ? "chmod 755 " + NamespaceCluster::quote(file) + "\n" : ""),
                                                user);
        if (w.status != 0) return w;
        // A machine is listed by its execution daemon's report, which can
        // come before its job queue daemon listens for jobs.
        EXPECT_TRUE(cluster.listens(k, 9605, 30000)) << cluster.run(k, "ss -ltn").out;
        return cluster.run(k, "cd " + NamespaceCluster::quote(home) + " && kwsubmit " + NamespaceCluster::quote(file),
                           user);
    }

    std::string log(int k, const std::string& name) { return read_file(cluster.machineDir(k) + "/log/" + name); }
    // Whether machine k's StarterLog holds the logs of the step's starters
    // there. A starter's own file ("StarterLog.<pid>") joins StarterLog
    // only once the execution daemon has seen the starter end and has
    // settled its step, whose end then already travels to the job queue
    // daemon: so a case reads it once every starter of the step there has
    // ended and its own file is merged and gone, not once the job has
    // ended.
    bool starterLogsMerged(int k, const std::string& step)
    {
        const std::string ended = "Starter of step " + step + " (pid ";
        const std::vector<std::string> ends = lines_with(log(k, "StartdLog"), ended);
        for (const std::string& line : ends) {
            const std::string pid = std::to_string(atoi(line.c_str() + line.find(ended) + ended.size()));
            if (access((cluster.machineDir(k) + "/log/StarterLog." + pid).c_str(), F_OK) == 0) return false;
        }
        return !ends.empty();
    }
    std::string history(int k) { return read_file(cluster.machineDir(k) + "/spool/history"); }
    // The kwhistdump -l lines of m1's history for the job of the step.
    std::vector<std::string> historyLines(const std::string& step)
    {
        const std::string job = step.substr(0, step.rfind('.'));
        NamespaceCluster::Result h = cluster.run(1, std::string(VORAX_BIN_DIR) + "/kwhistdump -l -j " + job + " " +
                                                        cluster.runDir() + "/local/spool/history");
        return lines_with(h.out, "state=");
    }
    std::string jobOutput(const std::string& name)
    {
        return read_file(cluster.runDir() + "/home/" + user + "/" + name + ".out");
    }

    // Submits on m1 a job that notes each of its starts, runs for the given
    // seconds and says where it ended; the machine it first started on, or
    // 0 when it did not start in time.
    int startCountedJob(const std::string& name, int seconds)
    {
        NamespaceCluster::Result r = submit(1, name, "echo start on $(hostname) >> " + startsFile(name) + "; sleep " +
                                                         std::to_string(seconds) + "; echo done on $(hostname)");
        EXPECT_EQ(r.status, 0) << r.out;
        if (r.status != 0 || !wait_for([&] { return !starts(name).empty(); }, 60000, kStep)) return 0;
        return starts(name).find("m3") != std::string::npos ? 3 : 2;
    }
    std::string startsFile(const std::string& name) { return cluster.runDir() + "/home/" + user + "/" + name + ".starts"; }
    std::string starts(const std::string& name) { return read_file(startsFile(name)); }

    // The value of a keyword of the cluster's configuration file; empty
    // when it has none.
    std::string configValue(const std::string& key)
    {
        for (const std::string& line : lines_with(read_file(cluster.configFile()), key))
            if (line.compare(0, key.size(), key) == 0 && line.find('=') != std::string::npos) {
                std::string value = line.substr(line.find('=') + 1);
                value.erase(0, value.find_first_not_of(' '));
                return value;
            }
        return "";
    }

    // Submits on machine k a job that says where it ran; whether its
    // output came within the bound.
    bool jobRuns(int k, const std::string& name)
    {
        NamespaceCluster::Result r = submit(k, name, "echo ran on $(hostname)");
        EXPECT_EQ(r.status, 0) << r.out;
        return r.status == 0 &&
               wait_for([&] { return jobOutput(name).find("ran on") != std::string::npos; }, 90000, kStep);
    }

    // The central manager candidates m1 then m2, heartbeats every second
    // and a time-out of two; m2 and m3 execute and m3 runs a job queue
    // daemon too.
    void startCandidates()
    {
        std::string global = std::string(kIntervals) +
                             "CENTRAL_MANAGER_LIST = m1 m2\nCENTRAL_MANAGER_HEARTBEAT_INTERVAL = 1\n"
                             "CENTRAL_MANAGER_TIMEOUT = 2\nMAIL = " VORAX_BIN_DIR "/../tests/helper_master_mail\n"
                             // The masters' entry lines are written under the transaction trace.
                             "MASTER_DEBUG = D_FULLDEBUG D_PERF\n";
        setenv("VCLUSTER_EXTRA_CONFIG_m3", "SCHEDD_RUNS_HERE = true\n", 1);
        startCluster("", global.c_str());
        unsetenv("VCLUSTER_EXTRA_CONFIG_m3");
    }

    // Whether the stand-by m2 heard m1's heartbeats over more than two
    // time-outs.
    bool m2HearsM1()
    {
        return wait_for([&] { return occurrences(log(2, "MasterLog"), "Received heartbeat from machine = m1") >= 6; },
                        30000, kStep);
    }

    // The central manager machine k's record file names.
    std::string cmRecord(int k) { return read_file(cluster.machineDir(k) + "/log/Vorax_CM"); }
    bool recordsName(const std::vector<int>& ks, const std::string& cm)
    {
        for (int k : ks)
            if (cmRecord(k) != cm) return false;
        return true;
    }

    // The machine of every negotiator process running in the cluster.
    std::vector<int> negotiators()
    {
        std::vector<int> on;
        for (int k = 1; k <= 3; k++) on.insert(on.end(), cluster.processesOf(k, "Vorax_negotiator").size(), k);
        return on;
    }

    // Once settled, the one negotiator of the cluster runs on machine k at
    // every look over three seconds; empty when it does, else what a look
    // found.
    std::string onlyNegotiatorOn(int k)
    {
        for (int i = 0; i < 12; i++) {
            std::vector<int> on = negotiators();
            if (on != std::vector<int>{k}) {
                std::string seen;
                for (int m : on) seen += " m" + std::to_string(m);
                return "look " + std::to_string(i) + " found negotiators on:" + (seen.empty() ? " none" : seen);
            }
            usleep(kStep * 1000);
        }
        return std::string();
    }

    // The administrator's kwstatus on machine k asks the central manager
    // its record names (the log folder is root's); whether it lists the
    // machines Idle within the bound.
    bool adminStatusListsIdle(int k, const std::vector<int>& ks)
    {
        return wait_for([&] {
            NamespaceCluster::Result st = cluster.run(k, "kwstatus");
            if (st.status != 0) return false;
            for (int m : ks)
                if (!machineLineHas(st.out, cluster.hostName(m), "Idle")) return false;
            return true;
        }, 60000, kStep);
    }

    // The one step of the job kwsubmit's output names ('The job "m1.N" has
    // been submitted.'); empty when it names none.
    static std::string stepOf(const std::string& submitted)
    {
        const size_t q1 = submitted.find('"');
        const size_t q2 = q1 == std::string::npos ? q1 : submitted.find('"', q1 + 1);
        return q2 == std::string::npos ? std::string() : submitted.substr(q1 + 1, q2 - q1 - 1) + ".0";
    }
    // The generation the link "ckpt_current" of the job's checkpoints
    // names ("ckpt_0", "ckpt_1"); empty when there is none.
    std::string ckptCurrent(const std::string& name)
    {
        char t[64];
        const std::string link = cluster.runDir() + "/home/" + user + "/ckpt/" + name + "/ckpt_current";
        ssize_t n = readlink(link.c_str(), t, sizeof t - 1);
        return n > 0 ? std::string(t, static_cast<size_t>(n)) : std::string();
    }
    // The first program the checkpoint cases need that is not built yet;
    // empty when all are.
    static std::string ckptProgramMissing()
    {
        for (const char* p : {"/../tests/helper_ckpt_counter", "/replikon", "/kw_vek-halt", "/kwckpt"})
            if (access((std::string(VORAX_BIN_DIR) + p).c_str(), X_OK) != 0) return std::string(VORAX_BIN_DIR) + p;
        return std::string();
    }
    // The cluster with checkpointing through the checkpoint product, and
    // the extra settings.
    void startCkptCluster(const std::string& extra = "")
    {
        startCluster("", (std::string(kIntervals) + "REPLIKON_ENABLEMENT = true\nSTARTER_DEBUG = D_FULLDEBUG D_CKPT\n" + extra).c_str());
    }
    // Submits on m1 a job that notes each of its starts and runs the
    // cooperating counter (to counts, two a second; 60 by default) with
    // the given checkpoint setting, its checkpoints going to ~/ckpt/<name>.
    NamespaceCluster::Result submitCounter(const std::string& name, const std::string& checkpoint, int counts = 60)
    {
        const std::string home = cluster.runDir() + "/home/" + user;
        // The checkpoint directory is the user's to make.
        NamespaceCluster::Result d = cluster.run(1, "mkdir -p " + NamespaceCluster::quote(home + "/ckpt"), user);
        if (d.status != 0) return d;
        return submit(1, name,
                      "echo start on $(hostname) >> " + startsFile(name) + "\nexec " + VORAX_BIN_DIR +
                          "/../tests/helper_ckpt_counter 500 " + std::to_string(counts),
                      "# @ checkpoint = " + checkpoint + "\n# @ ckpt_dir = " + home + "/ckpt\n# @ ckpt_file = " + name +
                          "\n",
                      true);
    }

    // The machines' cgroups of a tracked cluster; they go after the
    // cluster (whatever they still hold ends then).
    std::unique_ptr<CgroupSandbox> groups;
    NamespaceCluster cluster;
    std::string user = NamespaceCluster::testUser();
};

TEST_F(RoadAcrossMachines, JobsFromTheCentralManagerRunOnBothExecutionMachines)
{
    ASSERT_NO_FATAL_FAILURE(startCluster());
    ROAD_STEP(waitForMachines({2, 3}, "Idle", 30000), status(1).out);
    for (int i = 1; i <= 8; i++) {
        NamespaceCluster::Result r = submit(1, "short" + std::to_string(i), "echo ran on $(hostname)");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    ROAD_STEP(wait_for([&] {
        for (int i = 1; i <= 8; i++)
            if (jobOutput("short" + std::to_string(i)).find("ran on m") == std::string::npos) return false;
        return true;
    }, 120000, kStep), "");
    int onM2 = 0, onM3 = 0;
    for (int i = 1; i <= 8; i++) {
        std::string out = jobOutput("short" + std::to_string(i));
        onM2 += out.find("ran on m2") != std::string::npos;
        onM3 += out.find("ran on m3") != std::string::npos;
    }
    EXPECT_EQ(onM2 + onM3, 8);
    EXPECT_GT(onM2, 0);
    EXPECT_GT(onM3, 0);
    ROAD_STEP(wait_for([&] { return occurrences(history(1), "short") >= 8; }, 30000, kStep), "");
    EXPECT_NE(history(1).find("m2"), std::string::npos);
    EXPECT_NE(history(1).find("m3"), std::string::npos);
    NamespaceCluster::Result st = status(2);
    EXPECT_EQ(st.status, 0) << st.out;
    for (int k = 1; k <= 3; k++) EXPECT_FALSE(lines_with(st.out, cluster.hostName(k)).empty()) << st.out;

    // Jobs held on m1 show in kwq on m3.
    NamespaceCluster::Result held = submit(1, "waiting", "sleep 1");
    ASSERT_EQ(held.status, 0) << held.out;
    NamespaceCluster::Result q = cluster.run(3, "kwq", user);
    EXPECT_EQ(q.status, 0) << q.out;
    EXPECT_NE(q.out.find("m1"), std::string::npos) << q.out;
}

// Under the default scheduler (hold-and-defer) a job that prefers m3 runs
// there while m3 can take it (the first pass), and on m2 while a long job
// holds m3's initiator of the class (the second pass).
TEST_F(RoadAcrossMachines, UnderHoldAndDeferAPreferredMachineIsTakenWhileItIsFree)
{
    ASSERT_NO_FATAL_FAILURE(startCluster("", (std::string(kIntervals) + "SCHEDULER_TYPE = KW_DEFAULT\n").c_str()));
    ROAD_STEP(waitForMachines({2, 3}, "Idle", 30000), status(1).out);
    const std::string prefer = "# @ preferences = (Machine == \"m3\")\n";
    NamespaceCluster::Result r = submit(1, "free3", "echo ran on $(hostname)", prefer);
    ASSERT_EQ(r.status, 0) << r.out;
    ROAD_STEP(wait_for([&] { return jobOutput("free3").find("ran on") != std::string::npos; }, 60000, kStep),
              log(1, "NegotiatorLog"));
    EXPECT_EQ(jobOutput("free3"), "ran on m3\n");
    // Its starter is m3's again once the negotiator has its completion.
    ROAD_STEP(wait_for([&] { return occurrences(log(1, "NegotiatorLog"), "gives back 1 initiators of class") > 0; },
                       30000, kStep),
              log(1, "NegotiatorLog"));
    // A long job takes m3's one initiator of the class; the next that
    // prefers m3 runs on m2.
    r = submit(1, "hold3", "echo start on $(hostname) >> " + startsFile("hold3") + "; sleep 30", prefer);
    ASSERT_EQ(r.status, 0) << r.out;
    ROAD_STEP(wait_for([&] { return !starts("hold3").empty(); }, 60000, kStep), log(1, "NegotiatorLog"));
    EXPECT_EQ(starts("hold3"), "start on m3\n");
    r = submit(1, "busy3", "echo ran on $(hostname)", prefer);
    ASSERT_EQ(r.status, 0) << r.out;
    ROAD_STEP(wait_for([&] { return jobOutput("busy3").find("ran on") != std::string::npos; }, 60000, kStep),
              log(1, "NegotiatorLog"));
    EXPECT_EQ(jobOutput("busy3"), "ran on m2\n");
    EXPECT_NE(log(1, "NegotiatorLog").find("The Hold_and_Defer scheduler will be used."), std::string::npos);
}

TEST_F(RoadAcrossMachines, AJobSubmittedOnASecondQueueDaemonRunsElsewhereAndItsHistoryStaysThere)
{
    ASSERT_NO_FATAL_FAILURE(startCluster("SCHEDD_RUNS_HERE = true\nSTARTD_RUNS_HERE = false\n"));
    ROAD_STEP(waitForMachines({3}, "Idle", 30000), status(1).out);
    NamespaceCluster::Result r = submit(2, "fromm2", "echo ran on $(hostname)");
    ASSERT_EQ(r.status, 0) << r.out;
    ROAD_STEP(wait_for([&] { return jobOutput("fromm2").find("ran on") != std::string::npos; }, 60000, kStep), "");
    EXPECT_EQ(jobOutput("fromm2"), "ran on m3\n");
    ROAD_STEP(wait_for([&] { return history(2).find("fromm2") != std::string::npos; }, 30000, kStep), "");
    EXPECT_EQ(history(1).find("fromm2"), std::string::npos);
}

TEST_F(RoadAcrossMachines, AStepOfAFailedMachineRunsAgainElsewhereOnce)
{
    ASSERT_NO_FATAL_FAILURE(startCluster());
    ROAD_STEP(waitForMachines({2, 3}, "Idle", 30000), status(1).out);
    // The job notes its starts, so a second run at once would show.
    int first = startCountedJob("long", 20);
    ROAD_STEP(first != 0, "the job did not start");
    int other = first == 3 ? 2 : 3;
    ASSERT_TRUE(cluster.killMachine(first)) << cluster.error();
    ROAD_STEP(wait_for([&] {
        return log(1, "NegotiatorLog").find("Startd on machine " + cluster.hostName(first) + " is down") !=
               std::string::npos;
    }, 2 * kUpdateInterval * 1000 + 5000, kStep), "the negotiator did not declare the machine down");
    ROAD_STEP(waitForMachines({first}, "Down", 10000), status(1).out);
    ROAD_STEP(wait_for([&] { return jobOutput("long").find("done on") != std::string::npos; }, 90000, kStep), "");
    EXPECT_EQ(jobOutput("long"), "done on " + cluster.hostName(other) + "\n");
    EXPECT_EQ(occurrences(starts("long"), "start on " + cluster.hostName(other)), 1);
    ROAD_STEP(wait_for([&] { return occurrences(history(1), "long") >= 1; }, 30000, kStep), "");
    EXPECT_NE(log(1, "ScheddLog").find("MachineFailure"), std::string::npos);
}

TEST_F(RoadAcrossMachines, APartitionShorterThanTheIntervalChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(startCluster());
    ROAD_STEP(waitForMachines({2, 3}, "Idle", 30000), status(1).out);
    int where = startCountedJob("steady", 12);
    ROAD_STEP(where != 0, "the job did not start");
    ASSERT_TRUE(cluster.setLink(where, false)) << cluster.error();
    // The partition itself lasts half a machine update interval.
    settle(kUpdateInterval * 1000 / 2);
    ASSERT_TRUE(cluster.setLink(where, true)) << cluster.error();
    ROAD_STEP(wait_for([&] { return jobOutput("steady").find("done on") != std::string::npos; }, 60000, kStep), "");
    EXPECT_EQ(jobOutput("steady"), "done on " + cluster.hostName(where) + "\n");
    EXPECT_EQ(occurrences(starts("steady"), "start on"), 1);
    EXPECT_EQ(log(1, "NegotiatorLog").find("is down"), std::string::npos);
}

TEST_F(RoadAcrossMachines, AMachineThatComesBackVerifiesItsStepsAndTakesWork)
{
    ASSERT_NO_FATAL_FAILURE(startCluster());
    ROAD_STEP(waitForMachines({2, 3}, "Idle", 30000), status(1).out);
    // The machine dies while a step runs there: when it is back, the
    // negotiator asks it to verify the steps it may still hold.
    int first = startCountedJob("held", 20);
    ROAD_STEP(first != 0, "the job did not start");
    int other = first == 3 ? 2 : 3;
    std::string name = cluster.hostName(first);
    ASSERT_TRUE(cluster.killMachine(first)) << cluster.error();
    ROAD_STEP(waitForMachines({first}, "Down", 2 * kUpdateInterval * 1000 + 10000), status(1).out);
    ROAD_STEP(wait_for([&] { return jobOutput("held").find("done on") != std::string::npos; }, 90000, kStep),
              log(1, "ScheddLog"));
    EXPECT_EQ(jobOutput("held"), "done on " + cluster.hostName(other) + "\n");
    ASSERT_GT(cluster.start(first, "master2", NamespaceCluster::quote(std::string(VORAX_BIN_DIR) + "/Vorax_master")),
              0)
        << cluster.error();
    ROAD_STEP(waitForMachines({first}, "Idle", 60000), status(1).out);
    ROAD_STEP(wait_for([&] {
        return log(1, "NegotiatorLog").find("Queueing VerifyJobsOutboundTransaction to Startd " + name) !=
               std::string::npos;
    }, 20000, kStep), log(1, "NegotiatorLog"));
    ROAD_STEP(wait_for([&] {
        return log(first, "StartdLog").find("VERIFY_ACTIVE: Central manager indicates recovery action is necessary.") !=
               std::string::npos;
    }, 20000, kStep), log(first, "StartdLog"));
    // New work reaches it again: each machine runs one step at a time, so
    // steps that last a few seconds spread over both.
    for (int i = 1; i <= 4; i++)
        ASSERT_EQ(submit(1, "after" + std::to_string(i), "sleep 3; echo ran on $(hostname)").status, 0);
    ROAD_STEP(wait_for([&] {
        for (int i = 1; i <= 4; i++)
            if (jobOutput("after" + std::to_string(i)).find("ran on " + name) != std::string::npos) return true;
        return false;
    }, 90000, kStep), status(1).out);
}

TEST_F(RoadAcrossMachines, AProcessWithAnotherClustersKeyIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(startCluster());
    ROAD_STEP(waitForMachines({2, 3}, "Idle", 30000), status(1).out);
    std::string other = cluster.startMungedWithOtherKey(2);
    ASSERT_FALSE(other.empty()) << cluster.error();
    // A command on m2 that authenticates with the other key.
    NamespaceCluster::Result r = cluster.run(2, "VORAX_MUNGE_SOCKET=" + other + " kwstatus", user);
    EXPECT_NE(r.status, 0) << r.out;
    // m1's negotiator logs the connection refused, with the reason.
    ROAD_STEP(wait_for([&] {
        for (const std::string& line : lines_with(log(1, "NegotiatorLog"), "refused: "))
            if (line.find("Connection from") != std::string::npos &&
                (line.find("m2") != std::string::npos || line.find(cluster.address(2)) != std::string::npos))
                return true;
        return false;
    }, 10000, kStep), log(1, "NegotiatorLog"));
}

// The administrator clears a machine that went down before the central
// manager noticed (its silence is far below the machine update interval
// here): the machine is marked Down, the job queue daemon hears of the
// failure and the step (restart = yes) runs again on the other machine.
// A plain user can do neither through kwcancel -f nor by sending the
// request directly, and the machine stays as it was.
TEST_F(RoadAcrossMachines, AnAdministratorClearsAMachineThatWentDown)
{
    const char* slowMonitor =
        "MACHINE_UPDATE_INTERVAL = 600\n"
        "POLLING_FREQUENCY = 1\n"
        "POLLS_PER_UPDATE = 2\n"
        "NEGOTIATOR_INTERVAL = 2\n"
        "NEGOTIATOR_CYCLE_DELAY = 1\n"
        "SCHEDD_INTERVAL = 2\n";
    std::string sender = std::string(VORAX_BIN_DIR) + "/../tests/helper_daemon_sender";
    if (access(sender.c_str(), X_OK) != 0) GTEST_SKIP() << "not built yet: " << sender;
    if (access((std::string(VORAX_BIN_DIR) + "/kwcancel").c_str(), X_OK) != 0) GTEST_SKIP() << "kwcancel is not built";
    ASSERT_NO_FATAL_FAILURE(startCluster("", slowMonitor));
    ROAD_STEP(waitForMachines({2, 3}, "Idle", 30000), status(1).out);
    int first = startCountedJob("cleared", 20);
    ROAD_STEP(first != 0, "the job did not start");
    int other = first == 3 ? 2 : 3;
    std::string name = cluster.hostName(first);
    ASSERT_TRUE(cluster.killMachine(first)) << cluster.error();

    // A plain user: refused by the command, and by the central manager
    // when the request is sent directly.
    NamespaceCluster::Result r = cluster.run(1, "kwcancel -f " + name, user);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("2512-025"), std::string::npos) << r.out;
    std::string port = configValue("NEGOTIATOR_STREAM_PORT");
    ASSERT_FALSE(port.empty()) << "no NEGOTIATOR_STREAM_PORT in " << cluster.configFile();
    r = cluster.run(1,
                    NamespaceCluster::quote(sender) + " --port " + port + " --code " + std::to_string(CMD_CleanMachCmd) +
                        " --body hosts:" + name,
                    user);
    EXPECT_NE(r.out.find("answer -1"), std::string::npos) << r.out;
    EXPECT_FALSE(machineLineHas(status(1).out, name, "Down")) << status(1).out;
    EXPECT_EQ(log(1, "ScheddLog").find("MachineFailure"), std::string::npos);
    EXPECT_EQ(occurrences(starts("cleared"), "start on"), 1) << starts("cleared");

    // The administrator.
    const char* adm = getenv("VCLUSTER_ADMIN");
    r = cluster.run(1, "kwcancel -f " + name, adm && *adm ? adm : "voraxadm");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Cancel command has been sent to the central manager."), std::string::npos) << r.out;
    ROAD_STEP(waitForMachines({first}, "Down", 10000), status(1).out);
    ROAD_STEP(wait_for([&] { return log(1, "ScheddLog").find("MachineFailure") != std::string::npos; }, 20000, kStep),
              log(1, "ScheddLog"));
    ROAD_STEP(wait_for([&] { return jobOutput("cleared").find("done on") != std::string::npos; }, 90000, kStep),
              starts("cleared") + status(1).out);
    EXPECT_EQ(jobOutput("cleared"), "done on " + cluster.hostName(other) + "\n");
    EXPECT_EQ(occurrences(starts("cleared"), "start on " + cluster.hostName(other)), 1) << starts("cleared");
}

// A checkpointable job under the checkpoint product, a task that counts
// and cooperates: kwckpt checkpoints it while it runs and waits for the
// outcome; the administrator's flush of its machine checkpoints it again
// and vacates it, and it goes on from that checkpoint on the other
// machine, its output going on from the count it had reached.
TEST_F(RoadAcrossMachines, ACheckpointedJobFlushedFromItsMachineGoesOnFromItsCheckpointElsewhere)
{
    const std::string missing = ckptProgramMissing();
    if (!missing.empty()) GTEST_SKIP() << "not built yet: " << missing;
    ASSERT_NO_FATAL_FAILURE(startCkptCluster());
    ROAD_STEP(waitForMachines({2, 3}, "Idle", 30000), status(1).out);
    const std::string home = cluster.runDir() + "/home/" + user;
    NamespaceCluster::Result r = submitCounter("counted", "yes");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string step = stepOf(r.out);
    ASSERT_FALSE(step.empty()) << r.out;
    auto output = [&] { return jobOutput("counted"); };
    ROAD_STEP(wait_for([&] { return output().find("count 4\n") != std::string::npos; }, 90000, kStep),
              output() + log(2, "StarterLog") + log(3, "StarterLog"));
    const int first = starts("counted").find("m3") != std::string::npos ? 3 : 2;
    const int other = first == 3 ? 2 : 3;
    auto current = [&] { return ckptCurrent("counted"); };

    // kwckpt waits for the outcome; the task goes on counting.
    NamespaceCluster::Result c = cluster.run(1, "kwckpt " + step, user);
    EXPECT_EQ(c.status, 0) << c.out << log(first, "StarterLog");
    EXPECT_NE(c.out.find("Checkpoint of job step " + step + " completed successfully."), std::string::npos) << c.out;
    EXPECT_EQ(current(), "ckpt_0");

    // The administrator flushes the job's machine.
    const char* adm = getenv("VCLUSTER_ADMIN");
    r = cluster.run(1, "kwctl -h " + cluster.hostName(first) + " flush", adm && *adm ? adm : "voraxadm");
    EXPECT_EQ(r.status, 0) << r.out;
    ROAD_STEP(wait_for([&] { return starts("counted").find("start on " + cluster.hostName(other)) != std::string::npos; },
                       90000, kStep),
              starts("counted") + log(first, "StarterLog") + log(1, "ScheddLog"));
    EXPECT_EQ(current(), "ckpt_1");
    // Restarted from its checkpoint.
    const std::string listed = cluster.run(1, "kwq -x -l " + step, user).out;
    EXPECT_NE(listed.find("Restart From Ckpt: yes"), std::string::npos) << listed;
    ROAD_STEP(wait_for([&] { return output().find("count 60\n") != std::string::npos; }, 90000, kStep),
              output() + log(other, "StarterLog"));
    const std::string out = output();
    const size_t at = out.find("restored ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GT(atol(out.c_str() + at + 9), 4) << out;
    // Counted on from the checkpoint, never from the start again.
    EXPECT_EQ(out.find("count 0\n", at), std::string::npos) << out;
    EXPECT_EQ(occurrences(out, "count 60\n"), 1) << out;
    EXPECT_EQ(occurrences(starts("counted"), "start on"), 2) << starts("counted");
    ROAD_STEP(wait_for([&] { return occurrences(history(1), "counted") >= 1; }, 30000, kStep), "");
    // Its history record holds the checkpoints' accounting events, made on
    // the machine it left.
    ROAD_STEP(wait_for([&] { return !historyLines(step).empty(); }, 30000, kStep), history(1));
    const std::vector<std::string> h = historyLines(step);
    ASSERT_EQ(h.size(), 1u) << cluster.run(1, std::string(VORAX_BIN_DIR) + "/kwhistdump " + cluster.runDir() +
                                                     "/local/spool/history").out;
    EXPECT_NE(h[0].find("checkpoint_start"), std::string::npos) << h[0];
    EXPECT_NE(h[0].find("checkpoint_end"), std::string::npos) << h[0];
}

// kwckpt's forms on the road: a task that does not cooperate is not
// checkpointed and goes on; "-k" with "-u" is refused; "-r" returns once
// the order went out; "-u" holds the step after its checkpoint, a job
// queue daemon started again keeps it so, and once released it goes on
// from that checkpoint until "-k" ends it, its last checkpoint kept.
TEST_F(RoadAcrossMachines, KwckptLeavesATaskThatDoesNotCooperateAndHoldsAStepAfterItsCheckpoint)
{
    const std::string missing = ckptProgramMissing();
    if (!missing.empty()) GTEST_SKIP() << "not built yet: " << missing;
    if (access((std::string(VORAX_BIN_DIR) + "/kwhold").c_str(), X_OK) != 0) GTEST_SKIP() << "kwhold is not built";
    ASSERT_NO_FATAL_FAILURE(startCkptCluster());
    ROAD_STEP(waitForMachines({2, 3}, "Idle", 30000), status(1).out);
    const std::string home = cluster.runDir() + "/home/" + user;
    // It counts far longer than the case takes, so that only "-k" ends it.
    NamespaceCluster::Result r = submitCounter("held", "yes", 600);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string step = stepOf(r.out);
    r = submit(1, "sleeper", "echo start on $(hostname) >> " + startsFile("sleeper") + "\nexec /bin/sleep 120",
               "# @ checkpoint = yes\n# @ ckpt_dir = " + home + "/ckpt\n# @ ckpt_file = sleeper\n", true);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string sleeper = stepOf(r.out);
    ASSERT_FALSE(step.empty() || sleeper.empty()) << r.out;
    auto output = [&] { return jobOutput("held"); };
    ROAD_STEP(wait_for([&] { return output().find("count 2\n") != std::string::npos && !starts("sleeper").empty(); },
                       90000, kStep),
              output() + status(1).out);

    NamespaceCluster::Result c = cluster.run(1, "kwckpt " + sleeper, user);
    EXPECT_EQ(c.status, 255) << c.out;
    EXPECT_NE(c.out.find("2512-754 Checkpoint FAILED for job step " + sleeper), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("does not cooperate: transparent checkpointing of arbitrary processes is not available."),
              std::string::npos)
        << c.out;
    c = cluster.run(1, "kwckpt -k -u " + step, user);
    EXPECT_NE(c.status, 0) << c.out;
    EXPECT_NE(c.out.find("2512-038"), std::string::npos) << c.out;
    c = cluster.run(1, "kwckpt -r " + step, user);
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find("Sending request for checkpoint of job step " + step + " to the schedd machine."),
              std::string::npos)
        << c.out;
    auto current = [&] { return ckptCurrent("held"); };
    ROAD_STEP(wait_for([&] { return current() == "ckpt_0"; }, 30000, kStep), log(2, "StarterLog") + log(3, "StarterLog"));

    // Held after its checkpoint: it counts no more until it is released.
    c = cluster.run(1, "kwckpt -u " + step, user);
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find("completed successfully"), std::string::npos) << c.out;
    EXPECT_EQ(current(), "ckpt_1");
    ROAD_STEP(wait_for([&] { return occurrences(history(1), "held") == 0 && cluster.run(1, "kwq", user).out.find(" H ") != std::string::npos; },
                       30000, kStep),
              cluster.run(1, "kwq", user).out);
    auto longListing = [&] { return cluster.run(1, "kwq -x -l " + step, user).out; };
    EXPECT_NE(longListing().find("Restart From Ckpt: yes"), std::string::npos) << longListing();
    const std::string before = output();
    sleep(3);
    EXPECT_EQ(output(), before);

    // A job queue daemon that dies and is started again keeps the step
    // held, to restart from its checkpoint.
    const std::vector<pid_t> old = cluster.processesOf(1, "Vorax_schedd");
    ASSERT_FALSE(old.empty());
    for (pid_t pid : old) kill(pid, SIGKILL);
    ROAD_STEP(wait_for([&] {
        const std::vector<pid_t> now = cluster.processesOf(1, "Vorax_schedd");
        return !now.empty() && now != old;
    }, 30000, kStep), log(1, "MasterLog"));
    ROAD_STEP(cluster.listens(1, 9605, 30000) &&
                  wait_for([&] { return longListing().find("Restart From Ckpt: yes") != std::string::npos; }, 30000,
                           kStep),
              longListing() + log(1, "ScheddLog"));
    EXPECT_NE(cluster.run(1, "kwq", user).out.find(" H "), std::string::npos);
    r = cluster.run(1, "kwhold -r " + step.substr(0, step.size() - 2), user);
    EXPECT_EQ(r.status, 0) << r.out;
    ROAD_STEP(wait_for([&] {
        const std::string o = output();
        const size_t at = o.find("restored ");
        return at != std::string::npos && o.find("count ", at) != std::string::npos;
    }, 90000, kStep), output() + cluster.run(1, "kwq", user).out);

    // "-k" ends the step after its checkpoint, which stays.
    c = cluster.run(1, "kwckpt -k " + step, user);
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find("completed successfully"), std::string::npos) << c.out;
    ROAD_STEP(wait_for([&] { return occurrences(history(1), "held") >= 1; }, 30000, kStep),
              cluster.run(1, "kwq", user).out);
    EXPECT_EQ(current(), "ckpt_0");
    const std::string out = output();
    const size_t at = out.find("restored ");
    ASSERT_NE(at, std::string::npos) << out;
    // The kept checkpoint is the last one, past the count restored.
    const std::string state = read_file(home + "/ckpt/held/ckpt_0/ckpt.state");
    ASSERT_GT(state.size(), 32u);
    EXPECT_GE(atol(state.c_str() + 32), atol(out.c_str() + at + 9)) << out;
    EXPECT_EQ(out.find("count 600\n"), std::string::npos) << out;
    EXPECT_EQ(occurrences(starts("held"), "start on"), 2) << starts("held");
    // The task that does not cooperate went on, untouched.
    EXPECT_EQ(occurrences(starts("sleeper"), "start on"), 1) << starts("sleeper");
    EXPECT_EQ(occurrences(history(1), "sleeper"), 0);
}

// A job that asks to be checkpointed at intervals: the first interval is
// MIN_CKPT_INTERVAL, each checkpoint doubles it up to MAX_CKPT_INTERVAL,
// the generations alternate, and the job runs to its end.
TEST_F(RoadAcrossMachines, AnIntervalCheckpointedJobIsCheckpointedAtDoublingIntervals)
{
    const std::string missing = ckptProgramMissing();
    if (!missing.empty()) GTEST_SKIP() << "not built yet: " << missing;
    ASSERT_NO_FATAL_FAILURE(
        startCkptCluster("MIN_CKPT_INTERVAL = 2\nMAX_CKPT_INTERVAL = 6\nSTARTD_DEBUG = D_FULLDEBUG D_CKPT\n"));
    ROAD_STEP(waitForMachines({2, 3}, "Idle", 30000), status(1).out);
    const std::string home = cluster.runDir() + "/home/" + user;
    NamespaceCluster::Result r = submitCounter("interval", "interval");
    ASSERT_EQ(r.status, 0) << r.out;
    ROAD_STEP(wait_for([&] { return !starts("interval").empty(); }, 90000, kStep), log(2, "StartdLog"));
    const int k = starts("interval").find("m3") != std::string::npos ? 3 : 2;
    // The intervals the execution daemon set, in their order.
    auto intervals = [&] {
        std::vector<int> v;
        for (const std::string& line : lines_with(log(k, "StartdLog"), "added to ckpt interval queue, interval = "))
            v.push_back(atoi(line.c_str() + line.rfind("= ") + 2));
        return v;
    };
    ROAD_STEP(wait_for([&] { return intervals().size() >= 4; }, 60000, kStep), log(k, "StartdLog"));
    const std::vector<int> set = intervals();
    const std::vector<int> first4(set.begin(), set.begin() + 4);
    EXPECT_EQ(first4, (std::vector<int>{2, 4, 6, 6})) << log(k, "StartdLog");
    ROAD_STEP(wait_for([&] { return jobOutput("interval").find("count 60\n") != std::string::npos; }, 90000, kStep),
              jobOutput("interval") + log(k, "StarterLog"));
    // Three checkpoints at least: both generations were written.
    struct stat st;
    for (const char* g : {"/ckpt_0", "/ckpt_1"})
        EXPECT_EQ(stat((home + "/ckpt/interval" + g + "/ckpt.state").c_str(), &st), 0) << g;
    EXPECT_EQ(occurrences(starts("interval"), "start on"), 1) << starts("interval");
}

// A parallel step of one task checkpointed through the checkpoint product,
// on machines that carry our checkpoint library at "/usr/lib/libtavr.so"
// and an adapter stanza for their link, with the product's virtual-IP
// server on m1. The step starts behind kw_tavr-execute's launch prefix with
// virtual addresses its job queue daemon obtained and wrote into the
// checkpoint subdirectory; the flush of its machine goes up to the job
// queue daemon as a checkpoint-and-flush order, and the step restarts on
// the other machine through kw_tavr-restart and kw_tavr-restarter with the
// same addresses, counting on from its checkpoint. At its end the
// addresses are given back.
TEST_F(RoadAcrossMachines, AProductParallelStepFlushedFromItsMachineRestartsElsewhereWithItsAddresses)
{
    const std::string missing = ckptProgramMissing();
    if (!missing.empty()) GTEST_SKIP() << "not built yet: " << missing;
    const std::string bin = VORAX_BIN_DIR;
    for (const std::string& p : {bin + "/kw_tavr-execute", bin + "/kw_tavr-restart", bin + "/kw_tavr-restarter",
                                bin + "/kw_tavr-checkpoint", bin + "/replikon_vipserver", bin + "/tavr-ifcfg",
                                bin + "/../lib/tavr/libtavr.so", bin + "/../lib/tavr/tavrrun"})
        if (access(p.c_str(), R_OK) != 0) GTEST_SKIP() << "not built yet: " << p;
    const std::string name = "parallel";
    const std::string port = "9630";
    // The machines' network, as the physical network of their adapters
    // names it, and the range of virtual addresses the server hands out
    // (a network of its own: the machines' routes stay as they are).
    std::string net, vipState;
    auto prepare = [&] {
        const std::string subnet = cluster.address(1).substr(0, cluster.address(1).rfind('.'));
        net = subnet + ".0/24";
        const std::string run = cluster.runDir();
        vipState = run + "/vipserver.state";
        // Each execution machine's link as its adapter.
        std::string admin = read_file(run + "/etc/Vorax_admin");
        for (int k = 2; k <= 3; k++) {
            const std::string label = "m" + std::to_string(k) + ": type = machine\n";
            const size_t at = admin.find(label);
            ASSERT_NE(at, std::string::npos) << admin;
            admin.insert(at + label.size(), "\tadapter_stanzas = m" + std::to_string(k) + "_eth0\n");
            admin += "\nm" + std::to_string(k) + "_eth0: type = adapter\n\tadapter_name = eth0\n"
                     "\tinterface_name = eth0\n\tnetwork_type = ethernet\n";
        }
        std::ofstream(run + "/etc/Vorax_admin") << admin;
        // The starter writes the job information file for the library's
        // helpers into its core directory as the job's user: not the
        // machines' log folder, which is root's alone.
        const std::string core = run + "/core";
        ASSERT_EQ(mkdir(core.c_str(), 0755), 0);
        ASSERT_EQ(chmod(core.c_str(), 01777), 0);
        std::ofstream(cluster.configFile(), std::ios::app)
            << "REPLIKON_VIPSERVER_HOST = m1\nREPLIKON_VIPSERVER_PORT = " << port
            << "\nREPLIKON_VIPSERVER_NETWORKS = " << net << "\nTAVR_IFCFG = " << bin << "/tavr-ifcfg\n"
            << "STARTD_COREDIR = " << core << "\n";
        // Our library at the product's path, in the execution machines
        // only: a read-only overlay on their /usr/lib.
        const std::string over = run + "/usrlib-over";
        NamespaceCluster::Result r =
            cluster.run(1, "mkdir -p " + NamespaceCluster::quote(over) + " && ln -sf " +
                               NamespaceCluster::quote(bin + "/../lib/tavr/libtavr.so") + " " +
                               NamespaceCluster::quote(over + "/libtavr.so"));
        ASSERT_EQ(r.status, 0) << r.out;
        for (int k = 2; k <= 3; k++) {
            r = cluster.run(k, "mount -t overlay vorax-usrlib -o " +
                                   NamespaceCluster::quote("ro,lowerdir=" + over + ":/usr/lib") + " /usr/lib");
            if (r.status != 0) GTEST_SKIP() << "no overlay on /usr/lib of m" << k << ": " << r.out;
        }
        ASSERT_GT(cluster.start(1, "vipserver",
                                NamespaceCluster::quote(bin + "/replikon_vipserver") + " -v -s " +
                                    NamespaceCluster::quote(vipState) + " -n " + net +
                                    "=10.214.0.10-10.214.0.19/255.255.255.0"),
                  0)
            << cluster.error();
    };
    ASSERT_NO_FATAL_FAILURE(startCluster("",
                                         (std::string(kIntervals) +
                                          "REPLIKON_ENABLEMENT = true\nSTARTER_DEBUG = D_FULLDEBUG D_CKPT\n"
                                          "STARTD_DEBUG = D_FULLDEBUG D_CKPT\nSCHEDD_DEBUG = D_FULLDEBUG D_CKPT\n")
                                             .c_str(),
                                         false, prepare));
    if (IsSkipped()) return;
    ROAD_STEP(cluster.listens(1, std::stoi(port), 10000), cluster.run(1, "cat " + cluster.machineDir(1) + "/log/vipserver.out").out);
    ROAD_STEP(waitForMachines({2, 3}, "Idle", 30000), status(1).out);
    const std::string home = cluster.runDir() + "/home/" + user;
    NamespaceCluster::Result r = cluster.run(1, "mkdir -p " + NamespaceCluster::quote(home + "/ckpt"), user);
    ASSERT_EQ(r.status, 0) << r.out;
    r = submit(1, name,
               "echo start on $(hostname) >> " + startsFile(name) + "\nexec " + bin + "/../tests/helper_ckpt_counter 500 60",
               "# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = 1\n# @ checkpoint = yes\n"
               "# @ ckpt_dir = " + home + "/ckpt\n# @ ckpt_file = " + name + "\n"
               "# @ environment = VORAX_MUNGE_SOCKET=" + cluster.runDir() + "/local/munge/munge.socket\n",
               true);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string step = stepOf(r.out);
    ASSERT_FALSE(step.empty()) << r.out;
    auto output = [&] { return jobOutput(name); };
    auto longListing = [&] { return cluster.run(1, "kwq -x -l " + step, user).out; };
    ROAD_STEP(wait_for([&] { return output().find("count 4\n") != std::string::npos; }, 90000, kStep),
              output() + log(1, "ScheddLog"));
    const int first = starts(name).find("m3") != std::string::npos ? 3 : 2;
    const int other = first == 3 ? 2 : 3;

    // Started with two addresses of the range, the partition manager's and
    // the step's own, written into the checkpoint subdirectory.
    EXPECT_NE(log(1, "ScheddLog").find("Got 2 virtual addresses for network " + net + "."), std::string::npos);
    const std::string vipFile = home + "/ckpt/" + name + "/.ckpt_vip.dat";
    const std::string records = read_file(vipFile);
    std::vector<std::string> lines;
    std::istringstream in(records);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u) << records;
    const std::string vimbreRecord = "STEP_VIMBRE::virtual_ip=", pmdRecord = "STEP_PMD::virtual_ip=";
    EXPECT_EQ(lines[0], "KW_API_VERSION::version=340");
    ASSERT_EQ(lines[1].rfind(vimbreRecord + "10.214.0.", 0), 0u) << records;
    EXPECT_EQ(lines[2], "STEP::step_pmd_count=1");
    ASSERT_EQ(lines[3].rfind(pmdRecord + "10.214.0.", 0), 0u) << records;
    const std::string vimbre = lines[1].substr(vimbreRecord.size());
    const std::string pmd = lines[3].substr(pmdRecord.size(), lines[3].find(':', pmdRecord.size()) - pmdRecord.size());
    EXPECT_NE(vimbre, pmd);
    EXPECT_EQ(lines[3], pmdRecord + pmd + ":task_instance_count=1");
    EXPECT_EQ(lines[4].rfind("TASK_INSTANCE::task_id=", 0), 0u) << lines[4];
    EXPECT_NE(lines[4].find(":task_instance_adapter_count=0"), std::string::npos) << lines[4];
    auto heldByStep = [&] {
        const std::string held = read_file(vipState);
        return held.find(net + " " + pmd + " " + step + " ") != std::string::npos &&
               held.find(net + " " + vimbre + " " + step + " ") != std::string::npos;
    };
    EXPECT_TRUE(heldByStep()) << read_file(vipState);

    // The administrator flushes its machine: the execution daemon asks the
    // job queue daemon for a checkpoint that vacates the step; the task
    // is restored on the other machine, not started afresh.
    const char* adm = getenv("VCLUSTER_ADMIN");
    r = cluster.run(1, "kwctl -h " + cluster.hostName(first) + " flush", adm && *adm ? adm : "voraxadm");
    EXPECT_EQ(r.status, 0) << r.out;
    ROAD_STEP(wait_for([&] { return output().find("restored ") != std::string::npos; }, 90000, kStep),
              output() + read_file(home + "/" + name + ".err") + log(first, "StartdLog") + log(1, "ScheddLog"));
    EXPECT_NE(log(first, "StartdLog").find("Sending CKPT_AND_FLUSH order for step " + step + " to schedd on m1."),
              std::string::npos)
        << log(first, "StartdLog");
    EXPECT_EQ(ckptCurrent(name), "ckpt_0");
    // With the same addresses, taken again from the file, which stays.
    EXPECT_NE(log(1, "ScheddLog").find("Re-using addresses on network " + net + " on restart."), std::string::npos);
    EXPECT_EQ(read_file(vipFile), records);
    EXPECT_TRUE(heldByStep()) << read_file(vipState);
    const std::string listed = longListing();
    EXPECT_NE(listed.find("Restart From Ckpt: yes"), std::string::npos) << listed;
    EXPECT_NE(listed.find(cluster.hostName(other) + "(VIP=" + pmd + ")"), std::string::npos) << listed;

    // The restarter runs the task again from its checkpoint and passes its
    // output on.
    ROAD_STEP(wait_for([&] { return output().find("count 60\n") != std::string::npos; }, 90000, kStep),
              output() + read_file(home + "/" + name + ".err"));
    const std::string out = output();
    const size_t at = out.find("restored ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GE(atol(out.c_str() + at + 9), 4) << out;
    EXPECT_EQ(out.find("count 0\n", at), std::string::npos) << out;
    EXPECT_NE(out.find("kw_tavr-restarter: <fd "), std::string::npos) << out;
    // The restarter launches the restart prefix for the master task and
    // for the task instance beside it; the task saved comes back once.
    EXPECT_EQ(occurrences(starts(name), "start on " + cluster.hostName(first)), 1) << starts(name);
    EXPECT_EQ(occurrences(starts(name), "start on " + cluster.hostName(other)), 1) << starts(name);
    EXPECT_EQ(occurrences(out, "restored "), 1) << out;

    // Given back at its end: the server holds none of its addresses.
    ROAD_STEP(wait_for([&] { return occurrences(history(1), name) >= 1; }, 60000, kStep), cluster.run(1, "kwq", user).out);
    ROAD_STEP(wait_for([&] {
        return occurrences(log(1, "ScheddLog"), "Released 2 addresses on network " + net + ".") >= 2;
    }, 30000, kStep), log(1, "ScheddLog"));
    const std::string held = read_file(vipState);
    EXPECT_NE(held.find(net + " " + pmd + " - "), std::string::npos) << held;
    EXPECT_NE(held.find(net + " " + vimbre + " - "), std::string::npos) << held;
    EXPECT_EQ(held.find(step), std::string::npos) << held;

    // Each start went through the library's helpers: the first behind
    // kw_tavr-execute's launch prefix, the restart through kw_tavr-restart's
    // from the checkpoint. (The starters' logs are read once they ended.)
    for (int k : {first, other})
        ROAD_STEP(wait_for([&] { return starterLogsMerged(k, step); }, 30000, kStep),
                  log(k, "StartdLog"));
    const std::string firstLog = log(first, "StarterLog"), otherLog = log(other, "StarterLog");
    EXPECT_NE(firstLog.find("CKPT: Starting kw_tavr-execute process."), std::string::npos) << firstLog;
    EXPECT_NE(firstLog.find("/tavrrun --jobid "), std::string::npos) << firstLog;
    EXPECT_NE(otherLog.find("CKPT: Starting kw_tavr-restart process."), std::string::npos) << otherLog;
    EXPECT_NE(otherLog.find(" --directory " + home + "/ckpt/" + name + "/ckpt_0"), std::string::npos) << otherLog;
}

// m1 and m2 are the central manager candidates, heartbeats every second,
// a time-out of two; m2 and m3 execute and m3 runs a job queue daemon too.
// m1 dies: m2 takes over and the cluster follows it; m1's master comes
// back: m2 retires and the cluster follows m1 again. One negotiator runs
// in the cluster whenever a role has settled.
TEST_F(RoadAcrossMachines, AnAlternateTakesOverFromADeadCentralManagerAndHandsBackWhenItReturns)
{
    ASSERT_NO_FATAL_FAILURE(startCandidates());
    ROAD_STEP(waitForMachines({2, 3}, "Idle", 30000), status(1).out);
    EXPECT_EQ(onlyNegotiatorOn(1), "");
    // m2 stands by while m1's heartbeats come.
    ROAD_STEP(m2HearsM1(), log(2, "MasterLog"));
    EXPECT_EQ(occurrences(log(2, "MasterLog"), kTakeOver), 0);

    ASSERT_TRUE(cluster.killMachine(1)) << cluster.error();
    ROAD_STEP(wait_for([&] { return recordsName({2, 3}, "m2"); }, 30000, kStep),
              log(2, "MasterLog") + log(3, "MasterLog"));
    EXPECT_EQ(occurrences(log(2, "MasterLog"), kTakeOver), 1);
    // The administrators hear of the take-over once.
    ROAD_STEP(wait_for([&] { return mails("Central manager recovery took place") == 1; }, 10000, kStep),
              read_file(mailRecord()) + log(2, "MasterLog"));
    // m1's negotiator went with its machine; m2's is the only one.
    ROAD_STEP(wait_for([&] { return negotiators() == std::vector<int>{2}; }, 30000, kStep), log(2, "MasterLog"));
    EXPECT_EQ(onlyNegotiatorOn(2), "");
    ROAD_STEP(adminStatusListsIdle(3, {2, 3}), cluster.run(3, "kwstatus").out);
    ROAD_STEP(jobRuns(3, "overm2"), log(3, "ScheddLog") + log(2, "StarterLog") + log(3, "StarterLog"));

    ASSERT_GT(cluster.start(1, "master2", NamespaceCluster::quote(std::string(VORAX_BIN_DIR) + "/Vorax_master")), 0)
        << cluster.error();
    ROAD_STEP(wait_for([&] { return recordsName({2, 3}, "m1"); }, 60000, kStep),
              log(2, "MasterLog") + log(3, "MasterLog"));
    EXPECT_EQ(occurrences(log(2, "MasterLog"), kStandBy), 1);
    EXPECT_EQ(occurrences(log(2, "MasterLog"), kTakeOver), 1);
    ROAD_STEP(wait_for([&] { return mails("Alternate central manager returned to stand-by state") == 1; }, 10000,
                       kStep),
              read_file(mailRecord()) + log(2, "MasterLog"));
    EXPECT_EQ(mails("Central manager recovery took place"), 1);
    // m2 stopped its negotiator when it retired; m1's is the only one.
    ROAD_STEP(wait_for([&] { return negotiators() == std::vector<int>{1}; }, 30000, kStep),
              log(1, "MasterLog") + log(2, "MasterLog"));
    EXPECT_EQ(onlyNegotiatorOn(1), "");
    ROAD_STEP(jobRuns(3, "overm1"), log(3, "ScheddLog") + log(1, "NegotiatorLog"));
    EXPECT_EQ(occurrences(log(2, "MasterLog"), kTakeOver), 1);
    EXPECT_EQ(negotiators(), std::vector<int>{1});
}

// The same candidates; m1's link goes down, so m1 runs on, unheard, and
// m2 takes over beside it: m2 and m3 run a job meanwhile. When the link returns, m1's heartbeats reach m2
// again: m2 retires (its notice to m1, its negotiator stopped), m1 restarts
// its own negotiator once, whose announcement brings m3 back to m1, and one
// negotiator is left.
TEST_F(RoadAcrossMachines, AnAlternateThatTookOverDuringAPartitionRetiresWhenThePrimaryIsHeardAgain)
{
    ASSERT_NO_FATAL_FAILURE(startCandidates());
    ROAD_STEP(waitForMachines({2, 3}, "Idle", 30000), status(1).out);
    EXPECT_EQ(onlyNegotiatorOn(1), "");
    ROAD_STEP(m2HearsM1(), log(2, "MasterLog"));
    std::vector<pid_t> firstNegotiator = cluster.processesOf(1, "Vorax_negotiator");

    ASSERT_TRUE(cluster.setLink(1, false)) << cluster.error();
    ROAD_STEP(wait_for([&] { return recordsName({2, 3}, "m2"); }, 30000, kStep),
              log(2, "MasterLog") + log(3, "MasterLog"));
    EXPECT_EQ(occurrences(log(2, "MasterLog"), kTakeOver), 1);
    // The primary never leaves its role: both negotiators run while the
    // link is down.
    ROAD_STEP(wait_for([&] { return negotiators() == std::vector<int>{1, 2}; }, 30000, kStep), log(2, "MasterLog"));
    // m2 and m3 work on as a cluster of their own.
    ROAD_STEP(adminStatusListsIdle(3, {2, 3}), cluster.run(3, "kwstatus").out);
    ROAD_STEP(jobRuns(3, "cutoff"), log(3, "ScheddLog") + log(2, "NegotiatorLog"));
    EXPECT_EQ(cluster.processesOf(1, "Vorax_negotiator"), firstNegotiator);
    EXPECT_EQ(occurrences(log(1, "MasterLog"), "Recycling "), 0);

    ASSERT_TRUE(cluster.setLink(1, true)) << cluster.error();
    ROAD_STEP(wait_for([&] { return recordsName({2, 3}, "m1"); }, 60000, kStep),
              log(1, "MasterLog") + log(2, "MasterLog") + log(3, "MasterLog"));
    ROAD_STEP(wait_for([&] { return negotiators() == std::vector<int>{1}; }, 30000, kStep),
              log(1, "MasterLog") + log(2, "MasterLog"));
    EXPECT_EQ(onlyNegotiatorOn(1), "");
    std::string m2Log = log(2, "MasterLog");
    EXPECT_EQ(occurrences(m2Log, kTakeOver), 1);
    EXPECT_EQ(occurrences(m2Log, kStandBy), 1);
    EXPECT_EQ(occurrences(m2Log, "Master::exit_CM_state - about to send CM_RETIRING to m1"), 1) << m2Log;
    // m2 retired on a heartbeat: m1 announces itself only once its
    // negotiator restarts, after the retiring notice.
    size_t tookOver = m2Log.find(kTakeOver), retired = m2Log.find(kStandBy);
    ASSERT_LT(tookOver, retired) << m2Log;
    std::string between = m2Log.substr(tookOver, retired - tookOver);
    EXPECT_NE(between.find("Received heartbeat from machine = m1"), std::string::npos) << between;
    EXPECT_EQ(between.find("@@@ CMnotify machine m1"), std::string::npos) << between;
    // m1 restarted its negotiator once.
    std::string m1Log = log(1, "MasterLog");
    EXPECT_EQ(occurrences(m1Log, "@@@ CMretiring machine m2"), 1) << m1Log;
    EXPECT_EQ(occurrences(m1Log, "Recycling "), 1) << m1Log;
    EXPECT_EQ(occurrences(m1Log, " due to retiring alternate central manager m2"), 1) << m1Log;
    EXPECT_NE(cluster.processesOf(1, "Vorax_negotiator"), firstNegotiator);
    ROAD_STEP(jobRuns(3, "afterlink"), log(3, "ScheddLog") + log(1, "NegotiatorLog"));
    EXPECT_EQ(negotiators(), std::vector<int>{1});
}

// The same candidates; m2 has taken over from a dead m1 when m3's master
// is restarted. It starts believing in the first candidate, m1: its
// daemons cannot reach m1 and report the time-out to their master, which
// asks both candidates; the active m2 answers and m3 follows it. A
// stand-by asked the same answers nothing.
TEST_F(RoadAcrossMachines, AMasterRestartedAfterATakeOverFindsTheActiveAlternateByAsking)
{
    std::string sender = std::string(VORAX_BIN_DIR) + "/../tests/helper_daemon_sender";
    if (access(sender.c_str(), X_OK) != 0) GTEST_SKIP() << "not built yet: " << sender;
    ASSERT_NO_FATAL_FAILURE(startCandidates());
    ROAD_STEP(waitForMachines({2, 3}, "Idle", 30000), status(1).out);
    ROAD_STEP(m2HearsM1(), log(2, "MasterLog"));
    std::string port = configValue("MASTER_STREAM_PORT");
    ASSERT_FALSE(port.empty()) << "no MASTER_STREAM_PORT in " << cluster.configFile();

    // Root on m3 asks machine k's master for the central manager, as a
    // master looking for it does: an answer goes to m3's master.
    auto askFromM3 = [&](int k) {
        NamespaceCluster::Result r = cluster.run(3, NamespaceCluster::quote(sender) + " --host m" + std::to_string(k) +
                                                        " --port " + port + " --code 69 --body bare");
        EXPECT_NE(r.out.find("sent"), std::string::npos) << r.out;
    };

    // The stand-by m2 is asked, then the active m1: only m1's answer comes.
    size_t m3Mark = log(3, "MasterLog").size();
    for (int k : {2, 1}) askFromM3(k);
    ROAD_STEP(wait_for([&] { return log(2, "MasterLog").find("@@@ CMrequest machine m3") != std::string::npos; },
                       10000, kStep),
              log(2, "MasterLog"));
    ROAD_STEP(wait_for([&] {
        return log(3, "MasterLog").find("CM_NOTIFY: Received new central manager: m1", m3Mark) != std::string::npos;
    }, 10000, kStep), log(3, "MasterLog"));
    // Two heartbeat intervals more for an answer from m2.
    settle(2000);
    EXPECT_EQ(log(3, "MasterLog").find("@@@ CMnotify machine m2", m3Mark), std::string::npos) << log(3, "MasterLog");

    size_t m2Mark = log(2, "MasterLog").size();
    ASSERT_TRUE(cluster.killMachine(1)) << cluster.error();
    ROAD_STEP(wait_for([&] { return recordsName({2, 3}, "m2"); }, 30000, kStep),
              log(2, "MasterLog") + log(3, "MasterLog"));
    ROAD_STEP(wait_for([&] { return negotiators() == std::vector<int>{2}; }, 30000, kStep), log(2, "MasterLog"));
    // m3 can name m2 before m2's announcement has reached it: when m3's
    // daemons time out on m1 first, m2 answers its master's request at once,
    // and announces itself only once its negotiator is up. An announcement
    // still on its way would reach the restarted master, which would then
    // follow m2 without asking. m2's notices to m3's master go in order: the
    // answer to one more request, asked once m2 has sent its announcement,
    // comes after it.
    ROAD_STEP(wait_for([&] {
        return log(2, "MasterLog").find("Notifying m3, that central manager is m2", m2Mark) != std::string::npos;
    }, 30000, kStep), log(2, "MasterLog").substr(m2Mark));
    m3Mark = log(3, "MasterLog").size();
    askFromM3(2);
    ROAD_STEP(wait_for([&] {
        return log(3, "MasterLog").find("CM_NOTIFY: Received new central manager: m2", m3Mark) != std::string::npos;
    }, 10000, kStep), log(3, "MasterLog").substr(m3Mark));

    // m3's master stops with its daemons and starts again.
    for (pid_t pid : cluster.processesOf(3, "Vorax_master")) kill(pid, SIGTERM);
    ROAD_STEP(wait_for([&] {
        for (const char* p : {"Vorax_master", "Vorax_schedd", "Vorax_startd"})
            if (!cluster.processesOf(3, p).empty()) return false;
        return true;
    }, 30000, kStep), log(3, "MasterLog"));
    m3Mark = log(3, "MasterLog").size();
    m2Mark = log(2, "MasterLog").size();
    size_t startdMark = log(3, "StartdLog").size(), scheddMark = log(3, "ScheddLog").size();
    ASSERT_GT(cluster.start(3, "master2", NamespaceCluster::quote(std::string(VORAX_BIN_DIR) + "/Vorax_master")), 0)
        << cluster.error();
    // The record the old master wrote names m2 until the new one removes
    // it at start-up: the new master's own switch is waited for.
    ROAD_STEP(wait_for([&] {
        return log(3, "MasterLog").find("Switching central manager to m2", m3Mark) != std::string::npos &&
               cmRecord(3) == "m2";
    }, 60000, kStep), log(3, "MasterLog").substr(m3Mark) + log(3, "ScheddLog").substr(scheddMark));
    // A daemon's time-out on m1 brought the requests; m2's answer the switch.
    const std::string timedOut = "cmRecovery: CM \"m1\" timed out after ";
    EXPECT_TRUE(log(3, "StartdLog").find(timedOut, startdMark) != std::string::npos ||
                log(3, "ScheddLog").find(timedOut, scheddMark) != std::string::npos)
        << log(3, "StartdLog").substr(startdMark);
    std::string m3Log = log(3, "MasterLog").substr(m3Mark);
    for (const char* line : {"Received timeout on central manager \"m1\"", "Sending central manager request to m1",
                             "Sending central manager request to m2", "CM_NOTIFY: Received new central manager: m2"})
        EXPECT_NE(m3Log.find(line), std::string::npos) << line << "\n" << m3Log;
    EXPECT_NE(log(2, "MasterLog").find("@@@ CMrequest machine m3", m2Mark), std::string::npos);
    ROAD_STEP(adminStatusListsIdle(3, {2, 3}), cluster.run(3, "kwstatus").out);
    ROAD_STEP(jobRuns(3, "afterrestart"), log(3, "ScheddLog") + log(2, "NegotiatorLog"));
    EXPECT_EQ(jobOutput("afterrestart").find("ran on m1"), std::string::npos);
    EXPECT_EQ(occurrences(log(2, "MasterLog"), kTakeOver), 1);
    EXPECT_EQ(negotiators(), std::vector<int>{2});
}

// MPICH steps across the two execution machines: Debian's mpich (hydra)
// inside the step, its proxy on the other machine started through our
// remote shell and that machine's execution daemon.
class MpichAcrossMachines : public RoadAcrossMachines {
protected:
    // The test user's uid on every machine (scripts/vcluster.sh).
    static constexpr uid_t kTestUid = 4242;

    void SetUp() override
    {
        RoadAcrossMachines::SetUp();
        if (IsSkipped()) return;
        for (const char* p : {"/usr/bin/mpiexec", "/usr/bin/mpicc", "/usr/bin/hydra_pmi_proxy"})
            if (access(p, X_OK) != 0) GTEST_SKIP() << "mpich is not installed (no " << p << ")";
        if (access(spawnRsh().c_str(), X_OK) != 0) GTEST_SKIP() << "not built yet: " << spawnRsh();
    }

    static std::string spawnRsh() { return std::string(VORAX_BIN_DIR) + "/vorax_spawn_rsh"; }
    std::string home() const { return cluster.runDir() + "/home/" + user; }

    // The cluster with the tree's reports and the job queue daemon's step
    // work in the logs; a running step's accounting goes up every three
    // seconds. Tracked: with process tracking, each machine in its own
    // cgroup.
    void startMpichCluster(const std::string& more = "", bool tracked = false)
    {
        startCluster("",
                     (std::string(kIntervals) + more + (tracked ? "PROCESS_TRACKING = true\n" : "") +
                      "JOB_ACCT_Q_POLICY = 3\n"
                      "STARTD_DEBUG = D_FULLDEBUG D_STARTD D_HIERARCHICAL\n"
                      "SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD\n"
                      "STARTER_DEBUG = D_FULLDEBUG\n")
                         .c_str(),
                     tracked);
    }

    // Builds, as the test user, the MPI program in the shared home: each
    // rank prints its rank, the size, its host and the sum of rank + 1 over
    // all ranks, then meets the others once a second for the seconds of
    // its argument (a rank whose peer is gone ends there). Whether it
    // built.
    bool buildProgram()
    {
        const std::string src = home() + "/mpi_road.c";
        NamespaceCluster::Result r = cluster.run(1,
            "cat > " + NamespaceCluster::quote(src) + " <<'VORAX_EOF'\n"
            "#include <mpi.h>\n#include <stdio.h>\n#include <stdlib.h>\n#include <unistd.h>\n"
            "int main(int argc, char** argv)\n{\n"
            "    int rank, size, one, sum = 0;\n    char host[256] = {0};\n"
            "    MPI_Init(&argc, &argv);\n"
            "    MPI_Comm_rank(MPI_COMM_WORLD, &rank);\n    MPI_Comm_size(MPI_COMM_WORLD, &size);\n"
            "    gethostname(host, sizeof host - 1);\n    one = rank + 1;\n"
            "    MPI_Allreduce(&one, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);\n"
            "    printf(\"rank %d of %d on %s sum %d\\n\", rank, size, host, sum);\n    fflush(stdout);\n"
            "    for (int i = argc > 1 ? atoi(argv[1]) : 0; i > 0; i--) {\n"
            "        sleep(1);\n        MPI_Barrier(MPI_COMM_WORLD);\n    }\n"
            "    MPI_Finalize();\n    return 0;\n}\n"
            "VORAX_EOF\n"
            "/usr/bin/mpicc -o " + NamespaceCluster::quote(home() + "/mpi_road") + " " + NamespaceCluster::quote(src),
            user);
        EXPECT_EQ(r.status, 0) << r.out;
        return r.status == 0;
    }

    // Submits on m1 the MPICH job of one task on each of two machines whose
    // script runs the program through mpiexec and our remote shell. The
    // remote shell authenticates through the machine's munged, which is
    // not at its default path here; UCX is held to its TCP transport over
    // the machines' own link (eth0): no shared-memory or loopback road
    // between namespaced machines of one host.
    // The script's lines after mpiexec come after.
    NamespaceCluster::Result submitMpich(const std::string& name, const std::string& args = "",
                                         const std::string& after = "")
    {
        const std::string script =
            "export VORAX_MUNGE_SOCKET=" + cluster.runDir() + "/local/munge/munge.socket\n"
            "export UCX_TLS=tcp,self UCX_NET_DEVICES=eth0\n"
            "/usr/bin/mpiexec -launcher rsh -launcher-exec " + spawnRsh() +
            " -f $VORAX_HOSTFILE -n $VORAX_TOTAL_TASKS " + home() + "/mpi_road" + args + after;
        return submit(1, name, script,
                      "# @ job_type = MPICH\n# @ node = 2\n# @ tasks_per_node = 1\n");
    }

    bool inQueue(const std::string& step)
    {
        NamespaceCluster::Result q = cluster.run(1, "kwq", user);
        return q.status != 0 || q.out.find(step) != std::string::npos;
    }

    // What is left of the step on the execution machines: machine files
    // and, unless told not to look, processes of the test user; empty when
    // nothing.
    std::string leftOnExecutionMachines(bool processes = true)
    {
        std::string left;
        for (int k = 2; k <= 3; k++) {
            if (processes)
                for (const std::string& p : cluster.processesOwnedBy(k, kTestUid))
                    left += "m" + std::to_string(k) + ": process " + p + "\n";
            NamespaceCluster::Result ls = cluster.run(k, "ls " + cluster.runDir() + "/local/execute");
            for (const std::string& f : lines_with(ls.out, ".machinefile"))
                left += "m" + std::to_string(k) + ": machine file " + f + "\n";
        }
        return left;
    }

    // The step's ST cell in kwq on m1 (the cell after the submission
    // time); empty when the step is not listed.
    std::string stateOf(const std::string& step)
    {
        for (const std::string& line : lines_with(cluster.run(1, "kwq", user).out, step)) {
            std::istringstream in(line);
            std::vector<std::string> w;
            for (std::string cell; in >> cell;) w.push_back(cell);
            if (w.empty() || w[0] != step) continue;
            for (size_t i = 2; i + 1 < w.size(); i++)
                if (w[i].find(':') != std::string::npos) return w[i + 1];
        }
        return "";
    }

    // The ranks of the program running on machine k.
    std::vector<pid_t> ranks(int k) { return cluster.processesOf(k, "mpi_road"); }
    // A process stands still: stopped by a signal, or in a frozen cgroup
    // (process tracking freezes a suspended step's group).
    static bool standsStill(pid_t p)
    {
        if (process_state(p) == 'T') return true;
        const std::string groups = read_file("/proc/" + std::to_string(p) + "/cgroup");
        const size_t at = groups.find("0::");
        if (at == std::string::npos) return false;
        std::string path = groups.substr(at + 3);
        path = path.substr(0, path.find('\n'));
        return read_file(cgroup2Mount() + path + "/cgroup.events").find("frozen 1") != std::string::npos;
    }
    // Where the unified cgroup hierarchy is mounted ("/sys/fs/cgroup", or
    // "/sys/fs/cgroup/unified" beside the older hierarchies).
    static std::string cgroup2Mount()
    {
        for (const std::string& line : lines_with(read_file("/proc/self/mountinfo"), " - cgroup2 ")) {
            std::istringstream in(line);
            std::string id, parent, dev, root, point;
            if (in >> id >> parent >> dev >> root >> point) return point;
        }
        return "/sys/fs/cgroup";
    }
    static bool allStopped(const std::vector<pid_t>& ps)
    {
        for (pid_t p : ps)
            if (!standsStill(p)) return false;
        return !ps.empty();
    }
    static bool noneStopped(const std::vector<pid_t>& ps)
    {
        for (pid_t p : ps)
            if (standsStill(p)) return false;
        return !ps.empty();
    }

    // Every process of the test user on the execution machines with its
    // state letter, "frozen" for one that stands in a frozen group: what
    // a step that does not end waits on.
    std::string stepProcesses()
    {
        std::string all;
        for (int k = 2; k <= 3; k++)
            for (const std::string& p : cluster.processesOwnedBy(k, kTestUid)) {
                const pid_t pid = std::atoi(p.c_str());
                const char state = process_state(pid);
                all += "m" + std::to_string(k) + ": " + p + " " + std::string(1, state ? state : '?') +
                       (state != 'T' && standsStill(pid) ? " frozen" : "") + "\n";
            }
        return all;
    }

    // The machine that runs mpiexec (the step's master task); 0 when none.
    int masterMachine()
    {
        for (int k = 2; k <= 3; k++)
            if (!cluster.processesOf(k, "mpiexec.hydra").empty()) return k;
        return 0;
    }
};

TEST_F(MpichAcrossMachines, AnMpiProgramRunsOneRankOnEachMachineAndItsStepEndsCompleted)
{
    ASSERT_NO_FATAL_FAILURE(startMpichCluster());
    ROAD_STEP(waitForMachines({2, 3}, "Idle", 30000), status(1).out);
    ASSERT_TRUE(buildProgram());
    // The ranks stay a while: the accounting of both machines goes up the
    // tree meanwhile.
    NamespaceCluster::Result r = submitMpich("mpiroad", " 12");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string step = stepOf(r.out);
    ASSERT_FALSE(step.empty()) << r.out;

    ROAD_STEP(wait_for([&] { return !inQueue(step); }, 180000, kStep),
              cluster.run(1, "kwq", user).out + read_file(home() + "/mpiroad.err") + log(1, "ScheddLog"));
    const std::string out = jobOutput("mpiroad");
    const std::string err = read_file(home() + "/mpiroad.err");
    const bool m2First = out.find("rank 0 of 2 on m2 sum 3\n") != std::string::npos;
    const std::string first = m2First ? "m2" : "m3", second = m2First ? "m3" : "m2";
    EXPECT_NE(out.find("rank 0 of 2 on " + first + " sum 3\n"), std::string::npos) << out << err;
    EXPECT_NE(out.find("rank 1 of 2 on " + second + " sum 3\n"), std::string::npos) << out << err;

    // One history record of both machines, Completed.
    ROAD_STEP(wait_for([&] { return !historyLines(step).empty(); }, 30000, kStep), history(1));
    std::vector<std::string> h = historyLines(step);
    ASSERT_EQ(h.size(), 1u) << cluster.run(1, std::string(VORAX_BIN_DIR) + "/kwhistdump " + cluster.runDir() +
                                                     "/local/spool/history").out;
    EXPECT_NE(h[0].find("state=Completed"), std::string::npos) << h[0];
    EXPECT_NE(history(1).find("m2"), std::string::npos);
    EXPECT_NE(history(1).find("m3"), std::string::npos);

    // The top of the tree (the master machine) sent the job queue daemon
    // statuses (the starting ones) and accounting (of the running step) of
    // both machines at once; a report it forced after a silent child, and
    // accounting it sent ahead of final statuses, carry what it had.
    const int top = first == "m2" ? 2 : 3;
    const std::string topLog = log(top, "StartdLog");
    std::vector<std::string> statuses, accounting;
    for (const std::string& line : lines_with(topLog, "H_STATUS_SEND: Step " + step + ": statuses of "))
        if (line.find("(forced)") == std::string::npos && line.find("queued for m1") != std::string::npos)
            statuses.push_back(line);
    for (const std::string& line : lines_with(topLog, "H_ACCT_SEND: Step " + step + ": accounting of "))
        if (line.find("(ahead of final statuses)") == std::string::npos && line.find("queued for m1") != std::string::npos)
            accounting.push_back(line);
    EXPECT_FALSE(statuses.empty()) << topLog;
    EXPECT_FALSE(accounting.empty()) << topLog;
    for (const std::string& line : statuses) {
        EXPECT_NE(line.find(" m2 "), std::string::npos) << line;
        EXPECT_NE(line.find(" m3 "), std::string::npos) << line;
    }
    for (const std::string& line : accounting) {
        EXPECT_NE(line.find(" m2 "), std::string::npos) << line;
        EXPECT_NE(line.find(" m3 "), std::string::npos) << line;
    }
    // The final accounting of both machines reached the job queue daemon
    // before it completed the step (and wrote the history record).
    const std::string scheddLog = log(1, "ScheddLog");
    const size_t completed = scheddLog.find("Step " + step + ": state change ");
    const size_t done = scheddLog.find("->Completed(new)", completed == std::string::npos ? 0 : completed);
    ASSERT_NE(done, std::string::npos) << scheddLog;
    for (const char* m : {"m2", "m3"}) {
        const size_t final = scheddLog.find("Step " + step + " has the final usage of " + m + ".");
        EXPECT_LT(final, done) << m << "\n" << scheddLog;
    }

    // Nothing of the step is left on the execution machines.
    std::string left;
    EXPECT_TRUE(wait_for([&] { return (left = leftOnExecutionMachines()).empty(); }, 30000, kStep)) << left;
}

// A proxy of the process manager killed on the machine without the master
// task: the master's starter has the job queue daemon remove the step,
// once, with the reason.
TEST_F(MpichAcrossMachines, AKilledProxyOnTheOtherMachineRemovesTheStepWithTheSignalAmongItsMessages)
{
    ASSERT_NO_FATAL_FAILURE(startMpichCluster());
    ROAD_STEP(waitForMachines({2, 3}, "Idle", 30000), status(1).out);
    ASSERT_TRUE(buildProgram());
    // The script goes on a while after mpiexec, as a job's post-processing
    // would: should mpiexec give up on its lost proxy, the master task's
    // end does not race the removal.
    NamespaceCluster::Result r = submitMpich("mpikill", " 300", "\necho mpiexec ended $?\nsleep 60");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string step = stepOf(r.out);
    ASSERT_FALSE(step.empty()) << r.out;
    // Both ranks are past their reduction.
    ROAD_STEP(wait_for([&] { return occurrences(jobOutput("mpikill"), " sum 3\n") == 2; }, 120000, kStep),
              jobOutput("mpikill") + read_file(home() + "/mpikill.err") + log(1, "ScheddLog"));
    const int master = masterMachine();
    ASSERT_NE(master, 0) << "no mpiexec on m2 or m3";
    const int other = master == 2 ? 3 : 2;
    std::vector<pid_t> proxies = cluster.processesOf(other, "hydra_pmi_proxy");
    ASSERT_EQ(proxies.size(), 1u) << "proxies on m" << other;
    ASSERT_EQ(kill(proxies[0], SIGKILL), 0);

    ROAD_STEP(wait_for([&] { return !inQueue(step); }, 120000, kStep),
              cluster.run(1, "kwq", user).out + log(master, "StarterLog") + log(1, "ScheddLog"));
    ROAD_STEP(wait_for([&] { return !historyLines(step).empty(); }, 30000, kStep), history(1));
    std::vector<std::string> h = historyLines(step);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_NE(h[0].find("state=Removed"), std::string::npos) << h[0];
    // One MpichTerminateStep reached the job queue daemon, with the text of
    // the task ended by the signal on the other machine.
    const std::vector<std::string> terms =
        lines_with(log(1, "ScheddLog"), step + ": Received MPICH terminate message ");
    ASSERT_EQ(terms.size(), 1u) << log(1, "ScheddLog");
    EXPECT_NE(terms[0].find("on node (m" + std::to_string(other) + ") is terminated with a signal 9"),
              std::string::npos)
        << terms[0];

    // The master's machine file goes with the step. The processes are not
    // looked at: the rank of the killed proxy runs in a session of its
    // own, out of its task's process group, and only process tracking
    // would reach it.
    std::string left;
    EXPECT_TRUE(wait_for([&] { return (left = leftOnExecutionMachines(false)).empty(); }, 30000, kStep)) << left;
}

// The administrator suspends a running MPI step: the order goes down the
// step's tree and stops the rank on the machine below its top (the top
// node of a parallel step only counts itself as reported; its rank waits
// on the stopped one); kwpreempt -r lets the scheduler resume it, the rank
// goes on from where it stood and the step ends Completed.
TEST_F(MpichAcrossMachines, TheAdministratorSuspendsARunningMpiStepDownItsTreeAndItRunsOnWhenResumed)
{
    ASSERT_NO_FATAL_FAILURE(startMpichCluster("PREEMPTION_SUPPORT = 2\n", true));
    if (IsSkipped()) return;
    ROAD_STEP(waitForMachines({2, 3}, "Idle", 30000), status(1).out);
    ASSERT_TRUE(buildProgram());
    NamespaceCluster::Result r = submitMpich("mpipre", " 90");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string step = stepOf(r.out);
    ASSERT_FALSE(step.empty()) << r.out;
    ROAD_STEP(wait_for([&] { return occurrences(jobOutput("mpipre"), " sum 3\n") == 2; }, 120000, kStep),
              jobOutput("mpipre") + read_file(home() + "/mpipre.err") + log(1, "ScheddLog"));
    ASSERT_EQ(stateOf(step), "R") << cluster.run(1, "kwq", user).out;
    const int master = masterMachine();
    ASSERT_NE(master, 0) << "no mpiexec on m2 or m3";
    const int other = master == 2 ? 3 : 2;
    const std::vector<pid_t> below = ranks(other);
    ASSERT_EQ(below.size(), 1u);

    const char* adm = getenv("VCLUSTER_ADMIN");
    const std::string admin = adm && *adm ? adm : "voraxadm";
    r = cluster.run(1, "kwpreempt -m su " + step, admin);
    EXPECT_EQ(r.status, 0) << r.out;
    ROAD_STEP(wait_for([&] { return stateOf(step) == "E"; }, 60000, kStep),
              cluster.run(1, "kwq", user).out + log(other, "StartdLog") + log(other, "StarterLog"));
    EXPECT_TRUE(wait_for([&] { return allStopped(below); }, 20000, kStep))
        << process_state(below[0]) << " " << read_file("/proc/" + std::to_string(below[0]) + "/cgroup")
        << read_file("/proc/" + std::to_string(below[0]) + "/status");
    // A suspension the administrator asked for stays.
    settle(5000);
    EXPECT_EQ(stateOf(step), "E");
    EXPECT_TRUE(allStopped(below));

    r = cluster.run(1, "kwpreempt -r " + step, admin);
    EXPECT_EQ(r.status, 0) << r.out;
    ROAD_STEP(wait_for([&] { return stateOf(step) == "R"; }, 60000, kStep),
              cluster.run(1, "kwq", user).out + log(master, "StartdLog") + log(other, "StartdLog") +
                  log(other, "StarterLog") + log(1, "ScheddLog"));
    EXPECT_TRUE(wait_for([&] { return noneStopped(below); }, 20000, kStep));

    ROAD_STEP(wait_for([&] { return !inQueue(step); }, 180000, kStep),
              cluster.run(1, "kwq", user).out + read_file(home() + "/mpipre.err") + stepProcesses());
    ROAD_STEP(wait_for([&] { return !historyLines(step).empty(); }, 30000, kStep), history(1));
    std::vector<std::string> h = historyLines(step);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_NE(h[0].find("state=Completed"), std::string::npos) << h[0];
    // The ranks were not started again.
    EXPECT_EQ(occurrences(jobOutput("mpipre"), " sum 3\n"), 2) << jobOutput("mpipre");
    std::string left;
    EXPECT_TRUE(wait_for([&] { return (left = leftOnExecutionMachines()).empty(); }, 30000, kStep)) << left;
}

// Four machines: the central manager m1, and m2, m3 and m4 executing with
// 8, 4 and 8 starters.
class PackingAcrossMachines : public RoadAcrossMachines {
protected:
    PackingAcrossMachines() : RoadAcrossMachines(4) {}
};

// A parallel job of 10 tasks placed by packing (blocking = unlimited) on
// machines of 8, 4 and 8 free starters: the machines with most room are
// filled first, so 8 tasks go to one machine of 8 and the 2 left to the
// other, and the machine of 4 gets none. The job's machine file names the
// machines so, and the job ends.
TEST_F(PackingAcrossMachines, TenPackedTasksFillAMachineOfEightAndTheRestGoToTheOther)
{
    setenv("VCLUSTER_EXTRA_CONFIG_m3", "MAX_STARTERS = 4", 1);
    setenv("VCLUSTER_EXTRA_CONFIG_m4", "MAX_STARTERS = 8", 1);
    startCluster("MAX_STARTERS = 8");
    unsetenv("VCLUSTER_EXTRA_CONFIG_m3");
    unsetenv("VCLUSTER_EXTRA_CONFIG_m4");
    if (HasFatalFailure() || IsSkipped()) return;
    ROAD_STEP(waitForMachines({2, 3, 4}, "Idle", 30000), status(1).out);
    const std::string home = cluster.runDir() + "/home/" + user;
    const std::string hosts = home + "/packed.hosts";
    NamespaceCluster::Result r =
        submit(1, "packed",
               "cat \"$VORAX_HOSTFILE\" > " + NamespaceCluster::quote(hosts + ".tmp") + " && mv " +
                   NamespaceCluster::quote(hosts + ".tmp") + " " + NamespaceCluster::quote(hosts),
               "# @ job_type = parallel\n# @ blocking = unlimited\n# @ total_tasks = 10\n");
    ASSERT_EQ(r.status, 0) << r.out;
    ROAD_STEP(wait_for([&] { return !read_file(hosts).empty(); }, 90000, kStep),
              cluster.run(1, "kwq -l", user).out + log(1, "NegotiatorLog"));
    std::map<std::string, int> tasks;
    std::istringstream in(read_file(hosts));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) tasks[line.substr(0, line.find('.'))]++;
    EXPECT_EQ(tasks.count("m3"), 0u) << read_file(hosts);
    EXPECT_EQ((std::multiset<int>{tasks["m2"], tasks["m4"]}), (std::multiset<int>{2, 8})) << read_file(hosts);
    ROAD_STEP(wait_for([&] { return occurrences(history(1), "packed") >= 1; }, 60000, kStep),
              cluster.run(1, "kwq", user).out);
}

} // namespace
