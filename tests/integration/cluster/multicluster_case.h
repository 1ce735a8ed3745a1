// What the cases of two clusters on one host share: the set east:2,west:2
// (vcluster.sh up-set) with its installation exits, its mail records and
// the submissions the cases make.
//
// east1 and west1 are each cluster's central manager and its inbound and
// outbound job queue daemon; east2 is a job queue daemon of east; west2
// executes (and, when the case asks, is a second inbound job queue daemon
// of west). alice is a user of east, bob of west; west's user mapper maps
// alice to bob. Every machine's mail lands in <exits>/mail.<host>.
#ifndef VORAX_TESTS_INTEGRATION_CLUSTER_MULTICLUSTER_CASE_H
#define VORAX_TESTS_INTEGRATION_CLUSTER_MULTICLUSTER_CASE_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "file_text.h"
#include "namespace_cluster.h"
#include "several_machines_case.h"
#include "wait_for.h"

namespace multicluster_case {

inline const std::vector<std::string> kPrograms = {"Vorax_master", "Vorax_negotiator", "Vorax_schedd",
                                                   "Vorax_startd",  "Vorax_starter",    "kwsubmit",
                                                   "kwq",           "kwstatus",         "kwuserproxy",
                                                   "kwmovejob",     "kwcancel",         "kwmodify",
                                                   "kwhold",        "kwprio",           "kwclusterauth"};
const int kStep = 250;

struct Options {
    bool tls = true;
    bool oneKey = false;
    // The TLS material is what kwclusterauth -k makes on each cluster's
    // gateway, the certificates exchanged by hand; no key made otherwise.
    bool authTool = false;
    // west2 runs a job queue daemon too and is west's second inbound
    // host; west1 then executes as well.
    bool twoInbound = false;
    std::string westStanza;   // lines added to west's cluster stanza
    std::string westConfig;   // lines added to west's configuration
    // How long a submission for another cluster waits for its road's end:
    // six attempts on each of two unreachable hosts take about 70 s.
    int timeoutSeconds = 60;
};

class Set {
public:
    explicit Set(const Options& o) : opt(o) {}
    ~Set()
    {
        cluster.reset();
        if (!exits.empty() && !getenv("VORAX_KEEP_CLUSTER")) std::system(("rm -rf " + NamespaceCluster::quote(exits)).c_str());
    }

    // Makes the set and starts every master; empty, or why not.
    std::string up()
    {
        std::string unrunnable = several_machines_unrunnable(kPrograms);
        if (!unrunnable.empty()) return unrunnable;
        exits = make_temp_dir("vorax-mc-exits");
        if (exits.empty()) return "cannot make a folder for the exits";
        chmod(exits.c_str(), 0755);
        // The mapper maps alice to the name in map.name (bob), exits with
        // map.rc; everyone else is himself.
        write_whole(exits + "/mapper.sh",
                    "#!/bin/sh\nrc=$(cat " + exits + "/map.rc 2>/dev/null || echo 0)\n"
                    "if [ \"$1\" = alice ]; then cat " + exits + "/map.name; else echo \"$1\"; fi\nexit $rc\n",
                    0755);
        write_whole(exits + "/map.name", "bob\n", 0644);
        // The metric exit prints metric.out and exits with metric.rc.
        write_whole(exits + "/metric.sh",
                    "#!/bin/sh\ncat " + exits + "/metric.out\nexit $(cat " + exits + "/metric.rc 2>/dev/null || echo 0)\n",
                    0755);
        write_whole(exits + "/metric.out", "west\n", 0644);
        cluster = std::make_unique<NamespaceCluster>("east:2,west:2");
        std::string all = std::string(kShortIntervals) + "MAIL = " VORAX_BIN_DIR "/../tests/helper_master_mail\n"
                          "SCHEDD_DEBUG = D_FULLDEBUG D_MUSTER\nMULTICLUSTER_TIMEOUT = " +
                          std::to_string(opt.timeoutSeconds) + "\n";
        cluster->setUpEnv("VCLUSTER_EXTRA_CONFIG=" + all);
        cluster->setUpEnv("VCLUSTER_EXTRA_CONFIG_east=CLUSTER_METRIC = " + exits + "/metric.sh");
        cluster->setUpEnv("VCLUSTER_EXTRA_CONFIG_west=CLUSTER_USER_MAPPER = " + exits + "/mapper.sh\n" + opt.westConfig);
        if (opt.tls) cluster->setUpEnv("VCLUSTER_SSL=1");
        if (opt.tls && opt.authTool) cluster->setUpEnv("VCLUSTER_SSL_MATERIAL=0");
        if (opt.oneKey) cluster->setUpEnv("VCLUSTER_ONE_KEY=1");
        if (opt.twoInbound) {
            cluster->setUpEnv("VCLUSTER_INBOUND_west=west1 west2");
            cluster->setUpEnv("VCLUSTER_EXTRA_CONFIG_west1=STARTD_RUNS_HERE = true");
            cluster->setUpEnv("VCLUSTER_EXTRA_CONFIG_west2=SCHEDD_RUNS_HERE = true");
        }
        if (!opt.westStanza.empty()) cluster->setUpEnv("VCLUSTER_STANZA_west=" + opt.westStanza);
        if (!cluster->up()) return cluster->error();
        if (opt.tls && opt.authTool) {
            std::string why = authMaterial();
            if (!why.empty()) return why;
        }
        setenv("VORAX_MAIL_RECORD", (exits + "/mail.%h").c_str(), 1);
        bool started = cluster->startMasters();
        unsetenv("VORAX_MAIL_RECORD");
        if (!started) return cluster->error();
        // Each cluster's execution machine is listed idle by its central
        // manager, and each job queue daemon takes requests.
        for (const char* cm : {"east1", "west1"}) {
            if (!cluster->listens(k(cm), 9605, 30000)) return std::string(cm) + " does not listen";
        }
        if (!cluster->listens(k("east2"), 9605, 30000)) return "east2 does not listen";
        if (opt.twoInbound && !cluster->listens(k("west2"), 9605, 30000)) return "west2 does not listen";
        if (opt.tls) {
            for (const char* g : {"east1", "west1"})
                if (!cluster->listens(k(g), 9607, 30000)) return std::string(g) + " has no TLS listener";
        }
        bool idle = wait_for([&] {
            for (const std::string& line : lines_with(run("west1", "kwstatus", "bob").out, "west2"))
                if (line.compare(0, 6, "west2 ") == 0 && line.find("Idle") != std::string::npos) return true;
            return false;
        }, 30000, kStep);
        if (!idle) return "west2 is not listed idle: " + run("west1", "kwstatus", "bob").out;
        return "";
    }

    // Each cluster's key, certificate and authorized_keys folder made by
    // kwclusterauth -k as root on its gateway; each certificate then goes
    // to the other cluster's folder, named after its cluster.
    std::string authMaterial() const
    {
        for (const char* g : {"east1", "west1"}) {
            NamespaceCluster::Result r = run(g, "kwclusterauth -k");
            if (r.status != 0) return std::string("kwclusterauth -k on ") + g + ": " + r.out;
        }
        const std::string east = cluster->clusterDir("east") + "/ssl", west = cluster->clusterDir("west") + "/ssl";
        int rc = std::system(("install -m 0644 " + NamespaceCluster::quote(east + "/cert.pem") + " " +
                              NamespaceCluster::quote(west + "/authorized_keys/east.pem") + " && install -m 0644 " +
                              NamespaceCluster::quote(west + "/cert.pem") + " " +
                              NamespaceCluster::quote(east + "/authorized_keys/west.pem"))
                                 .c_str());
        return rc == 0 ? "" : "the certificates cannot be exchanged";
    }

    int k(const std::string& host) const { return cluster->machine(host); }
    NamespaceCluster::Result run(const std::string& host, const std::string& command, const std::string& user = "") const
    {
        return cluster->run(k(host), command, user);
    }
    std::string home(const std::string& user) const
    {
        return cluster->clusterDir(user == "bob" ? "west" : "east") + "/home/" + user;
    }
    std::string log(const std::string& host, const std::string& name) const
    {
        return read_file(cluster->machineDir(k(host)) + "/log/" + name);
    }
    std::string mail(const std::string& host) const { return read_file(exits + "/mail." + host); }
    void setExit(const std::string& file, const std::string& text) const { write_whole(exits + "/" + file, text, 0644); }

    // Writes a job command file for user (in the user's home) and submits
    // it on host with the kwsubmit options given; the command's result.
    NamespaceCluster::Result submit(const std::string& host, const std::string& user, const std::string& name,
                                    const std::string& options, const std::string& keywords,
                                    const std::string& script = "echo ran on $(hostname) as $(id -un)") const
    {
        const std::string h = home(user);
        const std::string file = h + "/" + name + ".cmd";
        const std::string text = "#!/bin/sh\n# @ job_name = " + name + "\n# @ output = " + home(user == "alice" ? "bob" : user) +
                                 "/" + name + ".out\n# @ error = " + home(user == "alice" ? "bob" : user) + "/" + name +
                                 ".err\n# @ wall_clock_limit = 00:10:00\n" + keywords + "# @ queue\n" + script + "\n";
        return run(host,
                   "cat > " + NamespaceCluster::quote(file) + " <<'VORAX_EOF'\n" + text + "VORAX_EOF\n" +
                       "chmod 0755 " + NamespaceCluster::quote(file) + " && cd " + NamespaceCluster::quote(h) +
                       " && kwsubmit " + options + " " + NamespaceCluster::quote(file),
                   user);
    }

    // The identifier a submission's "The job "..."" line names, or empty.
    static std::string jobOf(const std::string& out)
    {
        size_t open = out.find("The job \"");
        size_t close = open == std::string::npos ? open : out.find('"', open + 9);
        return close == std::string::npos ? "" : out.substr(open + 9, close - open - 9);
    }

    // The jobs a job queue daemon holds, as kwq lists them there.
    std::string queueOf(const std::string& host, const std::string& user) const
    {
        return run(host, "kwq -h " + host, user).out;
    }

    Options opt;
    std::string exits;
    std::unique_ptr<NamespaceCluster> cluster;
};

}  // namespace multicluster_case

#endif
