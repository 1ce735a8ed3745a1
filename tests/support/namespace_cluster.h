// A cluster of several machines on this host for tests, made and removed by
// scripts/vcluster.sh: machine k (1..N) is host "mk" with address
// <subnet>.(10+k), its own network, host name and mount namespaces, its own
// folders under RUN_DIR/local and its own munged. A set of clusters on one
// hub (vcluster.sh up-set, the "east:2,west:2" form) numbers its machines
// in the order the set names them: machine k is then host C<i> of cluster
// C (east1, east2, west1, west2), with its cluster's configuration,
// users and MUNGE key. The destructor takes the
// cluster down (processes, links, namespaces, mounts) whatever happened in
// the test, and removes the run directory unless VORAX_KEEP_CLUSTER is set
// or a sanitizer report is there (which fails the case).
#ifndef VORAX_TESTS_SUPPORT_NAMESPACE_CLUSTER_H
#define VORAX_TESTS_SUPPORT_NAMESPACE_CLUSTER_H

#include <string>
#include <sys/types.h>
#include <vector>

class NamespaceCluster {
public:
    struct Result {
        int status;        // exit status of the command, -1 when it could not run
        std::string out;   // standard output and error together
    };

    explicit NamespaceCluster(int machines);
    // A set of clusters, "name:count,name:count...".
    explicit NamespaceCluster(const std::string& set);
    ~NamespaceCluster();
    NamespaceCluster(const NamespaceCluster&) = delete;
    NamespaceCluster& operator=(const NamespaceCluster&) = delete;

    // Why clusters cannot be made here (not root, a tool missing,
    // namespaces refused); empty when they can. Worked out once.
    static const std::string& unavailable();

    // Makes the machines. On failure nothing is left behind and error()
    // says why.
    bool up();
    // An environment entry ("NAME=value") for vcluster.sh up or up-set
    // (VCLUSTER_SSL, VCLUSTER_ONE_KEY, VCLUSTER_EXTRA_CONFIG_<cluster>...).
    void setUpEnv(const std::string& entry) { upEnv.push_back(entry); }
    // Takes everything down; safe to call twice or after a failed up.
    void down();

    // Runs a shell command on machine k, as root or as the named user, and
    // waits for it.
    Result run(int k, const std::string& command, const std::string& user = "") const;
    // Waits up to ms for something on machine k to listen on the TCP port
    // (a daemon takes requests there once it listens).
    bool listens(int k, int port, int ms) const;
    // Starts a shell command in the background on machine k under a name
    // (its output goes to the machine's log folder as <name>.out); its pid,
    // or -1. down() stops it.
    pid_t start(int k, const std::string& name, const std::string& command,
                const std::string& user = "");
    // Starts every machine's master; with a cgroup2 directory, machine k's
    // master (and everything it starts) in its group <cgroups>/mk.
    bool startMasters(const std::string& cgroups = "");
    // Stops machine k abruptly: SIGKILL, by pid, of every process running
    // in it except its munged (its master, daemons, starters and jobs).
    bool killMachine(int k);
    // Starts on machine k a second munged with a key of its own (not the
    // cluster's) and waits until it answers; its socket as machine k sees
    // it, or empty.
    std::string startMungedWithOtherKey(int k);
    // Takes machine k's link to the bridge down or up again.
    bool setLink(int k, bool up);

    // What is still there of the cluster after down(): namespaces, mounts
    // and processes it made, one per line; empty when nothing.
    std::string leftovers() const;

    // The test user every machine knows (its home is shared by all).
    static std::string testUser() { return "vxuser"; }

    int machines() const { return count; }
    std::string hostName(int k) const;
    // The number of the machine with that host name, or 0.
    int machine(const std::string& host) const;
    // The cluster of machine k ("" for a cluster made by up N).
    std::string clusterOf(int k) const;
    std::string address(int k) const;
    const std::string& runDir() const { return run_; }
    // Machine k's own folders (spool, log, execute, comm, munge) as the host
    // sees them; inside machine k they are at runDir() + "/local".
    std::string machineDir(int k) const;
    std::string configFile() const { return run_ + "/etc/Vorax_config"; }
    // A cluster of a set: its folder (etc, etc-over, home, munge.key, ssl)
    // and its global configuration file.
    std::string clusterDir(const std::string& cluster) const { return run_ + "/" + cluster; }
    std::string configFile(const std::string& cluster) const { return clusterDir(cluster) + "/etc/Vorax_config"; }
    // Where the sanitizer reports of the masters and their daemons land
    // ("report.<program>.<pid>"); a report there fails the case when the
    // cluster goes.
    std::string sanitizerDir() const { return run_.empty() ? "" : run_ + "/sanitizer"; }
    // The pids of the named process of machine k recorded so far.
    pid_t pidOf(int k, const std::string& name) const;
    // The pids of the processes running in machine k (in its network
    // namespace, zombies left out) whose executable has the base name
    // program, whoever started them.
    std::vector<pid_t> processesOf(int k, const std::string& program) const;
    // The processes running in machine k whose owner is the user of that
    // uid, one "pid program" entry each.
    std::vector<std::string> processesOwnedBy(int k, uid_t uid) const;
    const std::string& error() const { return why; }

    // The script that makes the clusters.
    static std::string script();
    // Whether a process runs (a zombie nobody reaped does not).
    static bool running(pid_t pid);
    // Quotes a word for the shell.
    static std::string quote(const std::string& word);

private:
    // Runs the script with args, env ("NAME=value" entries) added to its
    // environment.
    Result call(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const;
    // The pid and executable of every live process in machine k's network
    // namespace, and its owner's uid.
    struct Process {
        pid_t pid;
        uid_t uid;
        std::string exe;
    };
    std::vector<Process> processesIn(int k) const;

    int count;
    std::string setSpec;
    std::vector<std::string> names, clusters, upEnv;
    bool isUp = false;
    std::string run_;
    std::string tag;
    std::string subnet;
    std::vector<pid_t> pids;
    std::string why;
};

#endif
