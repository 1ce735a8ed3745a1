// An administrator's spool move and history collection across namespaced
// machines: m1 is the central manager with a job queue daemon, m2 runs a
// second job queue daemon and no execution daemon, m3 executes. Each test
// waits, bounded, on what a user or administrator sees: the commands'
// output and status, kwq, the history files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "namespace_cluster.h"
#include "several_machines_case.h"
#include "wait_for.h"

namespace {

const std::vector<std::string> kPrograms = {"Vorax_master", "Vorax_negotiator", "Vorax_schedd", "Vorax_startd",
                                            "Vorax_starter", "kwsubmit", "kwq", "kwstatus", "kwhold", "kwctl",
                                            "kwmovespool", "kwacctmrg", "kwhistdump"};
// Conditions here run commands: poll every quarter second.
const int kStep = 250;
const int kJobMs = 90000;

std::string join(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

class SpoolAcrossMachines : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string unrunnable = several_machines_unrunnable(kPrograms);
        if (!unrunnable.empty()) GTEST_SKIP() << unrunnable;
        const char* adm = getenv("VCLUSTER_ADMIN");
        admin = adm && *adm ? adm : "voraxadm";
        setenv("VCLUSTER_EXTRA_CONFIG", kShortIntervals, 1);
        setenv("VCLUSTER_EXTRA_CONFIG_m2", "SCHEDD_RUNS_HERE = true\nSTARTD_RUNS_HERE = false\n", 1);
        // One starter: a second job waits idle while one runs.
        setenv("VCLUSTER_EXTRA_CONFIG_m3", "MAX_STARTERS = 1\n", 1);
        bool made = cluster.up();
        unsetenv("VCLUSTER_EXTRA_CONFIG");
        unsetenv("VCLUSTER_EXTRA_CONFIG_m2");
        unsetenv("VCLUSTER_EXTRA_CONFIG_m3");
        ASSERT_TRUE(made) << cluster.error();
        ASSERT_TRUE(cluster.startMasters()) << cluster.error();
        ASSERT_TRUE(wait_for([&] {
            NamespaceCluster::Result r = cluster.run(1, "kwstatus", user);
            for (const std::string& line : lines_with(r.out, "m3"))
                if (line.compare(0, 3, "m3 ") == 0 && line.find("Idle") != std::string::npos) return true;
            return false;
        }, 30000, kStep)) << cluster.run(1, "kwstatus", user).out;
        // The central manager lists m3 from its report; m2's job queue
        // daemon, where the cases submit, may still be opening its stores:
        // its stream port listens once it takes jobs.
        ASSERT_TRUE(cluster.listens(2, 9605, 30000)) << cluster.run(2, "ss -ltn").out;
    }

    // Submits on machine k a job that notes each of its starts, runs
    // script and says where it ran, with extra keywords before its queue
    // line; the job's identifier ("m2.3"), or empty.
    std::string submit(int k, const std::string& name, const std::string& keywords = "",
                       const std::string& script = "")
    {
        std::string file = home() + "/" + name + ".cmd";
        std::string text = several_machines_job_file(home(), name, keywords,
                                                     "echo start on $(hostname) >> " + home() + "/" + name +
                                                         ".starts\n" + script + "\necho ran on $(hostname)");
        NamespaceCluster::Result r = cluster.run(
            k, "cat > " + NamespaceCluster::quote(file) + " <<'VORAX_EOF'\n" + text + "VORAX_EOF\n" + "cd " +
                   NamespaceCluster::quote(home()) + " && kwsubmit " + NamespaceCluster::quote(file),
            user);
        size_t open = r.out.find("The job \"");
        size_t close = open == std::string::npos ? open : r.out.find('"', open + 9);
        EXPECT_EQ(r.status, 0) << r.out;
        if (r.status != 0 || close == std::string::npos) return "";
        return r.out.substr(open + 9, close - open - 9);
    }

    // Submits on m2 one held job per name and waits until the central
    // manager lists each of them held; their identifiers.
    std::vector<std::string> submitHeld(const std::vector<std::string>& names)
    {
        std::vector<std::string> jobs;
        for (const std::string& name : names) {
            jobs.push_back(submit(2, name, "# @ hold = user\n"));
            EXPECT_EQ(jobs.back().compare(0, 3, "m2."), 0) << jobs.back();
        }
        EXPECT_TRUE(wait_for([&] {
            std::string q = cluster.run(1, "kwq", user).out;
            for (const std::string& j : jobs)
                if (!listedAs(q, j, "H")) return false;
            return true;
        }, 30000, kStep)) << cluster.run(1, "kwq", user).out;
        return jobs;
    }

    // A job script's wait, bounded at two minutes, until the test creates
    // the file go.
    static std::string waitFor(const std::string& go)
    {
        return "n=0; while [ ! -f " + NamespaceCluster::quote(go) + " ] && [ $n -lt 1200 ]; do sleep 0.1; "
               "n=$((n+1)); done";
    }

    std::string home() const { return cluster.runDir() + "/home/" + user; }
    std::string userFile(const std::string& name) const { return read_file(home() + "/" + name); }
    std::string log(int k, const std::string& name) const
    {
        return read_file(cluster.machineDir(k) + "/log/" + name);
    }
    std::string historyPath(int k) const { return cluster.machineDir(k) + "/spool/history"; }
    long long sizeOf(const std::string& path) const
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
    }

    // The kwhistdump -l lines of a history file, only job's when given.
    std::vector<std::string> records(const std::string& path, const std::string& job = "")
    {
        std::string args = " -l ";
        if (!job.empty()) args += "-j " + job + " ";
        NamespaceCluster::Result r = cluster.run(1, "kwhistdump" + args + NamespaceCluster::quote(path));
        return lines_with(r.out, "offset=");
    }

    // The lines of a kwq listing that begin with the step's identifier.
    static std::vector<std::string> stepLines(const std::string& listing, const std::string& job)
    {
        std::vector<std::string> out;
        for (const std::string& line : lines_with(listing, job + ".0"))
            if (line.compare(0, job.size() + 3, job + ".0 ") == 0) out.push_back(line);
        return out;
    }

    // Whether a kwq listing shows the job's step once, in the state given
    // by its short code ("R", "I", "H").
    static bool listedAs(const std::string& listing, const std::string& job, const std::string& state)
    {
        std::vector<std::string> lines = stepLines(listing, job);
        return lines.size() == 1 && lines[0].find(" " + state + " ") != std::string::npos;
    }

    // m2's spool, the first line of a move of it to m1, and that move run
    // on m1 by root (the administrator who can open the spool's job store
    // here, whose files are root's) or by who is given.
    std::string spool() const { return cluster.machineDir(2) + "/spool"; }
    std::string moving() const { return "The job spool records in " + spool() + " are being moved to m1.\n"; }
    NamespaceCluster::Result move(const std::string& who = "") const
    {
        return cluster.run(1, "kwmovespool -d " + NamespaceCluster::quote(spool()) + " -h m1", who);
    }

    // The files of jobs (executables, job command files) in m2's spool.
    std::vector<std::string> spoolJobFiles() const
    {
        std::vector<std::string> files;
        DIR* d = opendir(spool().c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (std::strncmp(e->d_name, "job", 3) == 0 && std::strncmp(e->d_name, "job_queue", 9) != 0)
                files.push_back(e->d_name);
        if (d) closedir(d);
        return files;
    }

    // A move that took every job: status 0, its first line, the completion
    // line once and no job reported as left behind.
    void expectMoved(const NamespaceCluster::Result& r) const
    {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.compare(0, moving().size(), moving()), 0) << r.out;
        EXPECT_EQ(occurrences(r.out, "The transfer is complete.\n"), 1) << r.out;
        EXPECT_EQ(r.out.find("not transferred"), std::string::npos) << r.out;
    }

    // m2's spool holds no job any longer: no job file is left and moving
    // it again finds nothing to move.
    void expectNothingLeft() const
    {
        EXPECT_TRUE(spoolJobFiles().empty()) << join(spoolJobFiles());
        NamespaceCluster::Result r = move();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, moving() + "The transfer is complete.\n");
    }

    // The job queue daemon's state on machine k's kwstatus line (its
    // second word: "Avail", "Drned"), empty when k is not listed.
    std::string scheddState(int k)
    {
        for (const std::string& line : lines_with(cluster.run(1, "kwstatus", user).out, cluster.hostName(k) + " ")) {
            std::istringstream words(line);
            std::string host, state;
            if (words >> host >> state && host == cluster.hostName(k)) return state;
        }
        return "";
    }

    // Stops machine k's master and its daemons as the administrator does,
    // from m1, and waits until no process holds k's job store any longer.
    void stopMachine(int k)
    {
        NamespaceCluster::Result r = cluster.run(1, "kwctl -h " + cluster.hostName(k) + " stop", admin);
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string store = cluster.machineDir(k) + "/spool/job_queue";
        ASSERT_TRUE(wait_for([&] { return !NamespaceCluster::running(cluster.pidOf(k, "master")) && !held(store); },
                             60000, kStep))
            << "the daemons of " << cluster.hostName(k) << " did not stop\n" << log(k, "MasterLog");
    }

    // Whether a process of this host has a file beginning with prefix open.
    static bool held(const std::string& prefix)
    {
        DIR* proc = opendir("/proc");
        bool found = false;
        while (struct dirent* p = proc && !found ? readdir(proc) : nullptr) {
            if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
            std::string fds = std::string("/proc/") + p->d_name + "/fd";
            DIR* d = opendir(fds.c_str());
            while (struct dirent* f = d && !found ? readdir(d) : nullptr) {
                char to[PATH_MAX];
                ssize_t n = readlink((fds + "/" + f->d_name).c_str(), to, sizeof to - 1);
                found = n > 0 && std::string(to, (size_t)n).compare(0, prefix.size(), prefix) == 0;
            }
            if (d) closedir(d);
        }
        if (proc) closedir(proc);
        return found;
    }

    // Fences the job queue daemon of machine k in the shared administration
    // file and has the negotiator read it again.
    void fence(int k)
    {
        const std::string file = cluster.runDir() + "/etc/Vorax_admin";
        std::string text = read_file(file);
        const std::string stanza = cluster.hostName(k) + ": type = machine\n";
        size_t at = text.find(stanza);
        ASSERT_NE(at, std::string::npos) << text;
        text.insert(at + stanza.size(), "\tschedd_fenced = true\n");
        std::ofstream(file) << text;
        ASSERT_EQ(read_file(file), text);
        NamespaceCluster::Result r = cluster.run(1, "kwctl -h m1 reconfig", admin);
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(wait_for([&] {
            return log(1, "NegotiatorLog").find("Schedd on " + cluster.hostName(k) + " is fenced by the configuration.") !=
                   std::string::npos;
        }, 30000, kStep)) << log(1, "NegotiatorLog");
    }

    void moveRunningIdleAndHeld(bool endsFirst);

    NamespaceCluster cluster{3};
    std::string user = NamespaceCluster::testUser();
    std::string admin;
};

// Three jobs wait on m2 under a user hold. The administrator stops m2,
// whose jobs cannot be moved while m2 is not fenced; once it is, the move
// to m1 reports each job and completes. The same identifiers are then
// listed once each, held by m1's job queue daemon; released, each runs
// once on m3 and leaves one history record on m1. Moving m2's spool again
// finds nothing left.
TEST_F(SpoolAcrossMachines, TheJobsOfAStoppedQueueDaemonMoveToAnotherAndRunThere)
{
    const std::vector<std::string> jobs = submitHeld({"moved1", "moved2", "moved3"});
    ASSERT_FALSE(HasFailure());

    ASSERT_NO_FATAL_FAILURE(stopMachine(2));

    // Not fenced: the negotiator refuses every job, which stays in m2's
    // spool.
    NamespaceCluster::Result r = move();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.compare(0, moving().size(), moving()), 0) << r.out;
    EXPECT_EQ(occurrences(r.out, "2512-730 The Vorax_schedd on host m2 is not fenced."), 3) << r.out;
    for (const std::string& j : jobs)
        EXPECT_EQ(occurrences(r.out, "The records for job " + j + " were not transferred."), 1) << r.out;
    EXPECT_EQ(r.out.find("The transfer is complete."), std::string::npos) << r.out;
    EXPECT_TRUE(stepLines(cluster.run(1, "kwq -x -h m1", user).out, jobs[0]).empty());

    ASSERT_NO_FATAL_FAILURE(fence(2));
    ASSERT_NO_FATAL_FAILURE(expectMoved(move()));

    // The central manager lists each job once; m1's job queue daemon holds
    // them, still on hold.
    std::string q = cluster.run(1, "kwq", user).out;
    std::string onM1 = cluster.run(1, "kwq -x -h m1", user).out;
    for (const std::string& j : jobs) {
        SCOPED_TRACE(j);
        ASSERT_EQ(stepLines(q, j).size(), 1u) << q;
        EXPECT_TRUE(listedAs(q, j, "H")) << q;
        EXPECT_EQ(stepLines(onM1, j).size(), 1u) << onM1;
    }

    r = cluster.run(1, "kwhold -r " + jobs[0] + " " + jobs[1] + " " + jobs[2], user);
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(wait_for([&] {
        for (const char* name : {"moved1", "moved2", "moved3"})
            if (userFile(std::string(name) + ".out").find("ran on") == std::string::npos) return false;
        return true;
    }, kJobMs, kStep)) << cluster.run(1, "kwq", user).out << log(1, "ScheddLog");
    ASSERT_TRUE(wait_for([&] { return records(historyPath(1)).size() >= 3; }, 30000, kStep))
        << join(records(historyPath(1)));
    for (size_t i = 0; i < jobs.size(); i++) {
        const std::string name = "moved" + std::to_string(i + 1);
        SCOPED_TRACE(name);
        EXPECT_EQ(userFile(name + ".out"), "ran on m3\n");
        EXPECT_EQ(userFile(name + ".starts"), "start on m3\n");
        EXPECT_EQ(records(historyPath(1), jobs[i]).size(), 1u) << join(records(historyPath(1)));
        EXPECT_TRUE(records(historyPath(2), jobs[i]).empty());
    }
    EXPECT_EQ(records(historyPath(1)).size(), 3u) << join(records(historyPath(1)));

    ASSERT_NO_FATAL_FAILURE(expectNothingLeft());
}

// m2's jobs in three states: one runs on m3, one waits idle behind it (m3
// has one starter), one is on user hold. The administrator stops and
// fences m2 and moves its spool to m1, and the running step ends after the
// move or, with endsFirst, while m2 is stopped, its end report with nowhere
// to go. The central manager lists the same identifiers after the move, m1's
// job queue daemon holding them; the running step's end reaches m1 and
// leaves its one history record there, the idle job runs and completes
// under m1, the held one stays held, and no step starts twice. m2's spool
// keeps none of them.
void SpoolAcrossMachines::moveRunningIdleAndHeld(bool endsFirst)
{
    const std::string go = home() + "/moverun.go";
    const std::string running = submit(2, "moverun", "", waitFor(go));
    ASSERT_FALSE(running.empty());
    ASSERT_TRUE(wait_for([&] {
        return userFile("moverun.starts") == "start on m3\n" && listedAs(cluster.run(1, "kwq", user).out, running, "R");
    }, kJobMs, kStep)) << cluster.run(1, "kwq", user).out;
    const std::string idle = submit(2, "moveidle");
    const std::string held = submit(2, "movehold", "# @ hold = user\n");
    ASSERT_FALSE(idle.empty());
    ASSERT_FALSE(held.empty());
    auto inTheirStates = [&](const std::string& q) {
        return listedAs(q, running, "R") && listedAs(q, idle, "I") && listedAs(q, held, "H");
    };
    ASSERT_TRUE(wait_for([&] { return inTheirStates(cluster.run(1, "kwq", user).out); }, 30000, kStep))
        << cluster.run(1, "kwq", user).out;

    ASSERT_NO_FATAL_FAILURE(stopMachine(2));
    ASSERT_NO_FATAL_FAILURE(fence(2));
    const std::string ended = "JOB_STATUS: Job " + running + ".0 Status = COMPLETED";
    if (endsFirst) {
        std::ofstream(go).close();
        ASSERT_TRUE(wait_for([&] { return log(3, "StartdLog").find(ended) != std::string::npos; }, kJobMs, kStep))
            << log(3, "StartdLog");
    }
    ASSERT_NO_FATAL_FAILURE(expectMoved(move()));
    std::string q = cluster.run(1, "kwq", user).out;
    if (!endsFirst) {
        EXPECT_TRUE(inTheirStates(q)) << q;
    }
    std::string onM1 = cluster.run(1, "kwq -x -h m1", user).out;
    for (const std::string& j : {idle, held}) {
        // When the running step ended first, m3 is free as soon as m1 holds
        // the idle job: it may have run and ended under m1 before these
        // queries, and then its history record on m1 shows it was there.
        if (endsFirst && j == idle && (stepLines(q, j).empty() || stepLines(onM1, j).empty())) {
            EXPECT_TRUE(wait_for([&] { return records(historyPath(1), idle).size() == 1; }, kJobMs, kStep))
                << j << "\n" << q << onM1 << join(records(historyPath(1)));
            continue;
        }
        EXPECT_EQ(stepLines(q, j).size(), 1u) << j << "\n" << q;
        EXPECT_EQ(stepLines(onM1, j).size(), 1u) << j << "\n" << onM1;
    }

    // The step's end reaches m1, and the idle job runs next.
    if (!endsFirst) std::ofstream(go).close();
    ASSERT_TRUE(wait_for([&] {
        return records(historyPath(1), running).size() == 1 && records(historyPath(1), idle).size() == 1;
    }, kJobMs, kStep)) << cluster.run(1, "kwq", user).out << join(records(historyPath(1)));
    for (const char* name : {"moverun", "moveidle"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(userFile(std::string(name) + ".starts"), "start on m3\n");
        EXPECT_EQ(userFile(std::string(name) + ".out"), "ran on m3\n");
    }
    EXPECT_EQ(records(historyPath(1)).size(), 2u) << join(records(historyPath(1)));
    for (const std::string& j : {running, idle, held}) EXPECT_TRUE(records(historyPath(2), j).empty()) << j;
    q = cluster.run(1, "kwq", user).out;
    EXPECT_TRUE(stepLines(q, running).empty()) << q;
    EXPECT_TRUE(stepLines(q, idle).empty()) << q;
    EXPECT_TRUE(listedAs(q, held, "H")) << q;
    EXPECT_EQ(userFile("movehold.starts"), "");
    ASSERT_NO_FATAL_FAILURE(expectNothingLeft());
}

TEST_F(SpoolAcrossMachines, RunningIdleAndHeldJobsMoveAndEachGoesOnOnce)
{
    moveRunningIdleAndHeld(false);
}

TEST_F(SpoolAcrossMachines, AStepThatEndedWhileItsQueueDaemonWasStoppedReportsToTheNewOne)
{
    moveRunningIdleAndHeld(true);
}

// A move to a drained job queue daemon, and one by a user who is not an
// administrator, are refused and leave every job in m2's spool: once m1
// resumes, an administrator's move takes all of them.
TEST_F(SpoolAcrossMachines, RefusedMovesLeaveTheJobsInTheStoppedDaemonsSpool)
{
    const std::vector<std::string> jobs = submitHeld({"kept1", "kept2", "kept3"});
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(stopMachine(2));
    ASSERT_NO_FATAL_FAILURE(fence(2));
    const std::vector<std::string> files = spoolJobFiles();
    ASSERT_FALSE(files.empty());
    auto nothingMoved = [&] {
        EXPECT_EQ(spoolJobFiles(), files);
        std::string onM1 = cluster.run(1, "kwq -x -h m1", user).out;
        for (const std::string& j : jobs) EXPECT_TRUE(stepLines(onM1, j).empty()) << j << "\n" << onM1;
    };

    NamespaceCluster::Result r = cluster.run(1, "kwctl -h m1 drain schedd", admin);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(wait_for([&] { return scheddState(1) == "Drned"; }, 30000, kStep))
        << cluster.run(1, "kwstatus", user).out;
    r = move();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.compare(0, moving().size(), moving()), 0) << r.out;
    EXPECT_EQ(occurrences(r.out, "kwmovespool: 2512-726 The Vorax_schedd on host m1 is in the drained state.\n"), 3)
        << r.out;
    for (const std::string& j : jobs)
        EXPECT_EQ(occurrences(r.out, "The records for job " + j + " were not transferred.\n"), 1) << r.out;
    EXPECT_EQ(r.out.find("The transfer is complete."), std::string::npos) << r.out;
    nothingMoved();

    // Refused before the spool is read: no job is named.
    r = move(user);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, moving() + "kwmovespool: 2512-025 Only the Vorlane administrator is permitted to issue this "
                                "command.\n");
    nothingMoved();

    r = cluster.run(1, "kwctl -h m1 resume schedd", admin);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(wait_for([&] { return scheddState(1) == "Avail"; }, 30000, kStep))
        << cluster.run(1, "kwstatus", user).out;
    ASSERT_NO_FATAL_FAILURE(expectMoved(move()));
    std::string q = cluster.run(1, "kwq", user).out, onM1 = cluster.run(1, "kwq -x -h m1", user).out;
    for (const std::string& j : jobs) {
        EXPECT_TRUE(listedAs(q, j, "H")) << j << "\n" << q;
        EXPECT_EQ(stepLines(onM1, j).size(), 1u) << j << "\n" << onM1;
    }
    ASSERT_NO_FATAL_FAILURE(expectNothingLeft());
}

// kwacctmrg without -h asks the job queue daemon of every machine of the
// administration file. m2's is stopped and m3 runs none: each gets the
// 2512-021 line, m1's records are collected all the same and the status is
// 0. m2's history stays whole with it, and is collected once m2 is back.
TEST_F(SpoolAcrossMachines, KwacctmrgReportsAQueueDaemonThatIsDownAndCollectsTheOthers)
{
    const std::string onM1 = submit(1, "histm1"), onM2 = submit(2, "histm2");
    ASSERT_FALSE(onM1.empty());
    ASSERT_FALSE(onM2.empty());
    ASSERT_TRUE(wait_for([&] {
        return records(historyPath(1), onM1).size() == 1 && records(historyPath(2), onM2).size() == 1;
    }, kJobMs, kStep)) << cluster.run(1, "kwq", user).out;
    ASSERT_NO_FATAL_FAILURE(stopMachine(2));
    const long long m1Bytes = sizeOf(historyPath(1)), m2Bytes = sizeOf(historyPath(2));
    ASSERT_GT(m1Bytes, 0);
    ASSERT_GT(m2Bytes, 0);

    const std::string out = cluster.runDir() + "/merged";
    ASSERT_EQ(cluster.run(1, "install -d -o " + admin + " " + NamespaceCluster::quote(out)).status, 0);
    // The report is standard output; what the library logs on the way (the
    // refused connections) goes to standard error.
    auto acctmrg = [&](const std::string& args) {
        return cluster.run(1, "kwacctmrg " + args + " -d " + NamespaceCluster::quote(out) + " 2>/dev/null", admin);
    };
    NamespaceCluster::Result r = acctmrg("");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "kwacctmrg: History transferred successfully from m1 (" + std::to_string(m1Bytes) +
                         " bytes)\n"
                         "kwacctmrg: 2512-021 Cannot connect to Vorax_schedd on host m2.\n"
                         "kwacctmrg: 2512-021 Cannot connect to Vorax_schedd on host m3.\n");
    auto merged = [&](const std::string& job = "") {
        std::vector<std::string> all;
        DIR* d = opendir(out.c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (std::strncmp(e->d_name, "globalhist.", 11) == 0)
                for (const std::string& rec : records(out + "/" + e->d_name, job)) all.push_back(rec);
        if (d) closedir(d);
        return all;
    };
    EXPECT_EQ(merged().size(), 1u) << join(merged());
    EXPECT_EQ(merged(onM1).size(), 1u) << join(merged());
    EXPECT_TRUE(wait_for([&] { return sizeOf(historyPath(1)) == 0; }, 10000, kStep));
    EXPECT_EQ(sizeOf(historyPath(2)), m2Bytes);

    // m2 back: its record arrives, once, and nothing of m1's again.
    ASSERT_GT(cluster.start(2, "master2", NamespaceCluster::quote(std::string(VORAX_BIN_DIR) + "/Vorax_master")), 0)
        << cluster.error();
    ASSERT_TRUE(wait_for([&] {
        r = acctmrg("-h m2");
        return r.out.find("Cannot connect") == std::string::npos;
    }, 60000, 1000)) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "kwacctmrg: History transferred successfully from m2 (" + std::to_string(m2Bytes) +
                         " bytes)\n");
    EXPECT_EQ(merged().size(), 2u) << join(merged());
    EXPECT_EQ(merged(onM2).size(), 1u) << join(merged());
    EXPECT_EQ(merged(onM1).size(), 1u) << join(merged());
    EXPECT_TRUE(wait_for([&] { return sizeOf(historyPath(2)) == 0; }, 10000, kStep));
}

}  // namespace
