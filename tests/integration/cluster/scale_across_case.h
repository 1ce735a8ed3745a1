// What the scale-across cases share: four clusters on one hub
// (vcluster.sh up-set m:1,a:3,b:3,c:1) with one MUNGE key, whose daemons
// talk to each other on ordinary connections, scale-across on, m the main cluster, a and b local
// clusters that take its jobs, c a cluster of the set that takes none.
//
// m1 is m's central manager and job queue daemon and runs no execution
// daemon; a1 and b1 are their clusters' central managers and inbound job
// queue daemons, a2, a3, b2 and b3 execute; c1 is c's central manager and
// job queue daemon. The test user (vxuser) is known on every machine; no
// user mapper runs.
#ifndef VORAX_TESTS_INTEGRATION_CLUSTER_SCALE_ACROSS_CASE_H
#define VORAX_TESTS_INTEGRATION_CLUSTER_SCALE_ACROSS_CASE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cluster_run.h"
#include "file_text.h"
#include "namespace_cluster.h"
#include "several_machines_case.h"
#include "wait_for.h"

namespace scale_across_case {

inline const std::vector<std::string> kPrograms = {"Vorax_master", "Vorax_negotiator", "Vorax_schedd", "Vorax_startd",
                                                   "Vorax_starter", "kwsubmit",        "kwq",          "kwstatus",
                                                   "kwcancel",      "kwctl",           "kwhistdump"};
const int kStep = 250;
// How long a scale-across exchange may take: the set's time-out is a few
// seconds, and a cycle of the main cluster waits at most that per step.
const int kTimeoutSeconds = 6;

class Set {
public:
    Set() = default;
    ~Set() { cluster.reset(); }

    // Makes the set and starts every master; empty, or why not.
    std::string up()
    {
        std::string unrunnable = several_machines_unrunnable(kPrograms);
        if (!unrunnable.empty()) return unrunnable;
        cluster = std::make_unique<NamespaceCluster>("m:1,a:3,b:3,c:1");
        std::string all = std::string(kShortIntervals) +
                          "SCALE_ACROSS_ENABLED = true\n"
                          "SCALE_ACROSS_TIMEOUT = " + std::to_string(kTimeoutSeconds) + "\n"
                          "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 10\n"
                          "CM_DEBUG = D_FULLDEBUG D_NEGOTIATE D_MUSTER\n"
                          "SCHEDD_DEBUG = D_FULLDEBUG D_MUSTER\n"
                          "STARTD_DEBUG = D_FULLDEBUG D_MUSTER\n"
                          "MULTICLUSTER_TIMEOUT = 60\n";
        cluster->setUpEnv("VCLUSTER_EXTRA_CONFIG=" + all);
        // The negotiators of the set talk to each other: every stanza names
        // its cluster's central manager.
        cluster->setUpEnv("VCLUSTER_STANZA_m=central_manager_host = m1\nmain_scale_across_cluster = true");
        cluster->setUpEnv("VCLUSTER_STANZA_a=central_manager_host = a1\nallow_scale_across_jobs = true");
        cluster->setUpEnv("VCLUSTER_STANZA_b=central_manager_host = b1\nallow_scale_across_jobs = true");
        cluster->setUpEnv("VCLUSTER_STANZA_c=central_manager_host = c1");
        cluster->setUpEnv("VCLUSTER_ONE_KEY=1");
        if (!cluster->up()) return cluster->error();
        if (!cluster->startMasters()) return cluster->error();
        for (const char* h : {"m1", "a1", "b1", "c1"}) {
            if (!cluster->listens(k(h), 9605, 30000)) return std::string(h) + "'s job queue daemon does not listen";
            if (!cluster->listens(k(h), 9614, 30000)) return std::string(h) + "'s negotiator does not listen";
        }
        // Every execution machine is listed idle by its central manager.
        for (const char* c : {"a", "b"}) {
            const std::string cm = std::string(c) + "1";
            bool idle = wait_for([&] {
                int n = 0;
                for (const std::string& line : lines_with(run(cm, "kwstatus", user()).out, "Idle"))
                    if (line.compare(0, 3, std::string(c) + "2 ") == 0 || line.compare(0, 3, std::string(c) + "3 ") == 0)
                        ++n;
                return n == 2;
            }, 60000, kStep);
            if (!idle) return cm + " does not list its machines idle: " + run(cm, "kwstatus", user()).out;
        }
        return "";
    }

    static std::string user() { return NamespaceCluster::testUser(); }
    int k(const std::string& host) const { return cluster->machine(host); }
    NamespaceCluster::Result run(const std::string& host, const std::string& command, const std::string& as = "") const
    {
        return cluster->run(k(host), command, as);
    }
    // The test user's home on m, where the jobs' files go (every machine
    // sees the host's files).
    std::string home() const { return cluster->clusterDir("m") + "/home/" + user(); }
    std::string log(const std::string& host, const std::string& name) const
    {
        return read_file(cluster->machineDir(k(host)) + "/log/" + name);
    }
    // The last lines of a daemon's log that speak of scale-across, of an
    // error or of the words given, for a failure's message.
    std::string tail(const std::string& host, const std::string& name, const std::string& also = "",
                     size_t lines = 40) const
    {
        std::vector<std::string> kept;
        std::string text = log(host, name);
        size_t from = 0;
        while (from < text.size()) {
            size_t end = text.find('\n', from);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(from, end - from);
            if (line.find("SA:") != std::string::npos || line.find("ERROR") != std::string::npos ||
                line.find("rror") != std::string::npos || (!also.empty() && line.find(also) != std::string::npos))
                kept.push_back(line);
            from = end + 1;
        }
        std::string out = "---- " + host + " " + name + " ----\n";
        for (size_t i = kept.size() > lines ? kept.size() - lines : 0; i < kept.size(); ++i) out += kept[i] + "\n";
        return out;
    }
    // The tails of the logs a scale-across exchange touches.
    std::string tails(const std::string& also = "") const
    {
        std::string out;
        for (const char* h : {"m1", "a1", "b1"}) {
            out += tail(h, "NegotiatorLog", also);
            out += tail(h, "ScheddLog", also);
        }
        return out;
    }

    // Writes a job command file for the test user on m (in the home above)
    // and submits it on m1; the command's result.
    NamespaceCluster::Result submit(const std::string& name, const std::string& keywords,
                                    const std::string& script = "echo ran on $(hostname)") const
    {
        const std::string h = home();
        const std::string file = h + "/" + name + ".cmd";
        const std::string text = several_machines_job_file(h, name, keywords, script);
        return run("m1",
                   "cat > " + NamespaceCluster::quote(file) + " <<'VORAX_EOF'\n" + text + "VORAX_EOF\n" +
                       "chmod 0755 " + NamespaceCluster::quote(file) + " && cd " + NamespaceCluster::quote(h) +
                       " && kwsubmit " + NamespaceCluster::quote(file),
                   user());
    }

    // The identifier a submission's "The job "..."" line names, or empty.
    static std::string jobOf(const std::string& out)
    {
        size_t open = out.find("The job \"");
        size_t close = open == std::string::npos ? open : out.find('"', open + 9);
        return close == std::string::npos ? "" : out.substr(open + 9, close - open - 9);
    }

    std::unique_ptr<NamespaceCluster> cluster;
};

// Submits a job for the test user as Set::submit does, but on another
// machine of the set: the job file goes to the same home, written here.
inline NamespaceCluster::Result submit_on(const Set& set, const std::string& host, const std::string& name,
                                          const std::string& keywords, const std::string& script = "echo ran")
{
    const std::string h = set.home();
    const std::string file = h + "/" + name + ".cmd";
    if (!write_whole(file, several_machines_job_file(h, name, keywords, script), 0755))
        return NamespaceCluster::Result{1, "cannot write " + file};
    return set.run(host, "cd " + NamespaceCluster::quote(h) + " && kwsubmit " + NamespaceCluster::quote(file),
                   Set::user());
}

// The pids of a program on a machine of the set.
inline std::vector<pid_t> pids_of(const Set& set, const std::string& host, const std::string& program)
{
    return set.cluster->processesOf(set.k(host), program);
}

}  // namespace scale_across_case

// Brings the set up in a test: skips where no namespaced cluster can run
// or a program is not built, fails on any other reason.
#define SCALE_ACROSS_SET_UP(set)                                                                                 \
    do {                                                                                                         \
        std::string why_not = (set).up();                                                                        \
        if (why_not.rfind("no namespaced cluster", 0) == 0 || why_not.find("is not built") != std::string::npos) \
            GTEST_SKIP() << why_not;                                                                             \
        ASSERT_EQ(why_not, "");                                                                                  \
    } while (0)

namespace scale_across_case {

// The keywords of a job of n one-task nodes that spreads over the
// clusters listed.
inline std::string spread(const std::string& clusters, int nodes)
{
    return "# @ job_type = MPICH\n# @ node = " + std::to_string(nodes) +
           "\n# @ tasks_per_node = 1\n# @ cluster_option = scale_across\n# @ cluster_list = " + clusters + "\n";
}

// Waits up to ms for m's negotiator to log that the step arrived at
// cluster c; whether it did.
inline bool arrived_at(const Set& set, const std::string& step, const std::string& c, int ms)
{
    return wait_for([&] {
        return contains(set.log("m1", "NegotiatorLog"),
                        "receive MetaResponseStepArrived for step " + step + " from cluster " + c);
    }, ms, kStep);
}

}  // namespace scale_across_case

#endif
