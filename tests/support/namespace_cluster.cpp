/*
 * Turns each action on the cluster into one run of the cluster script, and reads back what lies in
 * the run directory: cluster.env for the tag and subnet, pids/ for process ids. up() has to
 * succeed first, because the calls on a machine hand run_ to the script and processesIn() finds a
 * machine's namespace by the tag. pids gathers the processes that up(), startMasters() and start()
 * learn of, so that leftovers() can look for survivors after down(). up(), start() and
 * startMasters() report failure by their return value and leave the reason in why.
 */
#include "namespace_cluster.h"

#include <gtest/gtest.h>

#include "cluster_run.h"
#include "file_text.h"
#include "sanitizer_reports.h"
#include "wait_for.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

NamespaceCluster::Result shell(const std::string& command)
{
    NamespaceCluster::Result r{-1, ""};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    // A shell ended by a signal has no exit code and gives -1, as a failed popen does, so 0 is the
    // one value that means success.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A value of the cluster's state file ("name=value" lines).
std::string envValue(const std::string& text, const std::string& name)
{
    std::istringstream in(text);
    std::string line;
    // Comparing the name together with its "=" keeps it from matching a longer one: for tag, the
    // line "tag=ab" gives "ab", while "tags=x" differs at the fourth character.
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + "=") == 0) return line.substr(name.size() + 1);
    return "";
}

} // namespace

bool NamespaceCluster::running(pid_t pid)
{
    // Signal 0 delivers nothing and only tests that the process can be signalled. Pids of 0 and
    // below go first, since kill() takes them for process groups.
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    // A zombie nobody has reaped yet is gone for our purposes.
    return process_state(pid) != 'Z';
}

namespace {

// Searches this process's own mount table for under as a whole path. The "/" or space required
// after it keeps /tmp/a1 from matching a mount on /tmp/a10.
bool mounted(const std::string& under)
{
    std::istringstream in(read_file("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + under + "/") != std::string::npos || line.find(" " + under + " ") != std::string::npos)
            return true;
    return false;
}

} // namespace

NamespaceCluster::NamespaceCluster(int machines) : count(machines) {}

// Fills names and clusters in step, so that machine k is entry k - 1 of both: "east:2,west:2"
// gives the names east1, east2, west1, west2, the clusters east, east, west, west, and a count of
// 4.
NamespaceCluster::NamespaceCluster(const std::string& set) : count(0), setSpec(set)
{
    // The machines as up-set numbers them: each cluster's in turn.
    std::istringstream in(set);
    std::string part;
    while (std::getline(in, part, ',')) {
        size_t colon = part.find(':');
        std::string c = part.substr(0, colon);
        // A part without a colon counts as no machines.
        int n = colon == std::string::npos ? 0 : std::atoi(part.c_str() + colon + 1);
        for (int i = 1; i <= n; i++) {
            names.push_back(c + std::to_string(i));
            clusters.push_back(c);
        }
        count += n;
    }
}

std::string NamespaceCluster::hostName(int k) const
{
    // names is empty for a cluster made from a plain number, so its machines get m1, m2 and so on.
    if (k >= 1 && k <= static_cast<int>(names.size())) return names[k - 1];
    return "m" + std::to_string(k);
}

int NamespaceCluster::machine(const std::string& host) const
{
    for (int k = 1; k <= count; k++)
        if (hostName(k) == host) return k;
    // Machines count from 1, which leaves 0 free to mean that no host has this name.
    return 0;
}

std::string NamespaceCluster::clusterOf(int k) const
{
    return k >= 1 && k <= static_cast<int>(clusters.size()) ? clusters[k - 1] : std::string();
}

NamespaceCluster::~NamespaceCluster()
{
    // The machines stop before the reports are read, so that one written as a daemon exits is
    // counted too.
    down();
    // A sanitizer report of any machine's master or daemons fails the case
    // that made the cluster, and the run directory stays to be read.
    std::vector<std::string> reports = sanitizer_reports(sanitizerDir());
    for (const std::string& r : reports) ADD_FAILURE() << "a sanitizer report: " << r;
    const char* keep = getenv("VORAX_KEEP_CLUSTER");
    // With something still mounted under run_, rm -rf would go on into whatever is mounted there,
    // so the directory then stays. An empty VORAX_KEEP_CLUSTER counts as unset.
    if (!run_.empty() && !(keep && keep[0]) && reports.empty() && !mounted(run_)) shell("rm -rf " + quote(run_));
    else if (!reports.empty()) fprintf(stderr, "cluster run kept in %s\n", run_.c_str());
}

std::string NamespaceCluster::script()
{
    return std::string(VORAX_SOURCE_ROOT) + "/scripts/vcluster.sh";
}

std::string NamespaceCluster::quote(const std::string& word)
{
    std::string q = "'";
    for (char c : word) {
        // Nothing can be escaped inside single quotes, so a quote in the word closes the string,
        // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

NamespaceCluster::Result NamespaceCluster::call(const std::vector<std::string>& args,
                                                const std::vector<std::string>& env) const
{
    std::string command = quote(script());
    for (const std::string& a : args) command += " " + quote(a);
    std::string settings;
    for (const std::string& e : env) {
        size_t eq = e.find('=');
        // Only the value is quoted: the shell does not take a word with a quoted name for an
        // assignment.
        settings += e.substr(0, eq) + "=" + quote(e.substr(eq + 1)) + " ";
    }
    // The programs of this build, whatever the caller's environment says.
    return shell(settings + "VORAX_BIN_DIR=" + quote(VORAX_BIN_DIR) + " VCLUSTER_OWNER=" + std::to_string(getpid()) +
                 " " + command);
}

const std::string& NamespaceCluster::unavailable()
{
    // The static is initialised by the first call, so the probes run once per process and later
    // calls return the same text.
    static const std::string reason = [] {
        if (geteuid() != 0) return std::string("namespaced clusters need root");
        for (const char* tool : {"ip", "nsenter", "unshare", "setpriv", "munged", "munge", "unmunge"}) {
            Result r = shell(std::string("PATH=$PATH:/usr/sbin:/sbin command -v ") + tool);
            if (r.status != 0) return std::string(tool) + " is not installed";
        }
        Result r = shell("unshare --net --uts --mount --propagation private true");
        if (r.status != 0) return "network, host name and mount namespaces are refused here: " + r.out;
        // The pid in the name keeps test processes that probe at the same time apart.
        std::string probe = "vx-probe-" + std::to_string(getpid());
        // s holds the result of the two ip commands across the delete, which runs whether they
        // worked or not and would otherwise replace their status.
        r = shell("ip netns add " + probe + " && ip -n " + probe + " link add br0 type bridge; s=$?; ip netns del " +
                  probe + " 2>/dev/null; exit $s");
        if (r.status != 0) return "named network namespaces or bridges are refused here: " + r.out;
        return std::string();
    }();
    return reason;
}

bool NamespaceCluster::up()
{
    if (isUp) return true;
    if (!unavailable().empty()) {
        why = unavailable();
        return false;
    }
    // run_ outlives a failed up() and a down(), so another up() uses the same directory again.
    if (run_.empty()) {
        run_ = make_temp_dir("vorax-vc");
        if (run_.empty()) {
            why = std::string("cannot make a run directory: ") + std::strerror(errno);
            return false;
        }
    }
    // Clusters of test processes that died without their teardown go first.
    call({"reap"});
    Result r = setSpec.empty() ? call({"up", std::to_string(count), run_}, upEnv) : call({"up-set", setSpec, run_}, upEnv);
    if (r.status != 0) {
        why = "vcluster.sh up failed: " + r.out;
        // The script may have stopped halfway, so what it did make is taken down before returning.
        call({"down", run_});
        return false;
    }
    std::string env = read_file(run_ + "/cluster.env");
    tag = envValue(env, "tag");
    subnet = envValue(env, "subnet");
    if (!make_sanitizer_folder(sanitizerDir())) {
        why = "cannot make " + sanitizerDir() + ": " + std::strerror(errno);
        call({"down", run_});
        return false;
    }
    // The munged pids are noted while their pid files can be read; leftovers() needs them once the
    // machines are gone.
    for (int k = 1; k <= count; k++) {
        pid_t p = pidOf(k, "munged");
        if (p > 0) pids.push_back(p);
    }
    isUp = true;
    return true;
}

void NamespaceCluster::down()
{
    // Without a run directory up() never reached the script, and there is nothing to take down.
    if (run_.empty()) return;
    Result r = call({"down", run_});
    if (r.status != 0) why = "vcluster.sh down failed: " + r.out;
    // run_, tag and pids keep their values, because leftovers() is asked after this and works from
    // them.
    isUp = false;
}

bool NamespaceCluster::listens(int k, int port, int ms) const
{
    // -H drops the header line of ss, so any line that reaches grep is a listening socket, and
    // grep's status becomes that of run().
    const std::string probe = "ss -Hltn 'sport = :" + std::to_string(port) + "' | grep -q .";
    return wait_for([&] { return run(k, probe).status == 0; }, ms, 100);
}

NamespaceCluster::Result NamespaceCluster::run(int k, const std::string& command, const std::string& user) const
{
    std::vector<std::string> args = {"exec", run_, std::to_string(k)};
    if (!user.empty()) {
        args.push_back("--user");
        args.push_back(user);
    }
    // The whole command travels as one argument to sh -c, so its pipes and redirections take
    // effect inside the machine, not in the shell that runs the script.
    args.insert(args.end(), {"--", "sh", "-c", command});
    return call(args);
}

pid_t NamespaceCluster::start(int k, const std::string& name, const std::string& command, const std::string& user)
{
    std::vector<std::string> args = {"start", run_, std::to_string(k), name};
    if (!user.empty()) {
        args.push_back("--user");
        args.push_back(user);
    }
    // exec lets the program take the place of sh and keep its pid, so signals to that pid reach
    // the program itself. The command must therefore be a single program with its arguments: in
    // "a; b", b would never run.
    args.insert(args.end(), {"--", "sh", "-c", "exec " + command});
    Result r = call(args);
    pid_t pid = r.status == 0 ? (pid_t)std::atoi(r.out.c_str()) : -1;
    if (pid > 0) pids.push_back(pid);
    else why = "cannot start " + name + " on " + hostName(k) + ": " + r.out;
    return pid;
}

bool NamespaceCluster::startMasters(const std::string& cgroups)
{
    std::vector<std::string> args = {"masters", run_};
    if (!cgroups.empty()) args.insert(args.end(), {"--cgroup", cgroups});
    // The masters hand the options on to their daemons, whose standard
    // error is /dev/null once their logs are open.
    Result r = call(args, sanitizer_options(sanitizerDir()));
    if (r.status != 0) {
        why = "cannot start the masters: " + r.out;
        return false;
    }
    for (int k = 1; k <= count; k++) {
        pid_t p = pidOf(k, "master");
        if (p > 0) pids.push_back(p);
    }
    return true;
}

bool NamespaceCluster::killMachine(int k)
{
    Result r = call({"kill", run_, std::to_string(k)});
    if (r.status != 0) why = r.out;
    return r.status == 0;
}

std::string NamespaceCluster::startMungedWithOtherKey(int k)
{
    std::string dir = run_ + "/local/munge";
    Result key = run(k, "head -c 1024 /dev/urandom > " + dir + "/other.key && chmod 0600 " + dir + "/other.key");
    if (key.status != 0) {
        why = "cannot write another key: " + key.out;
        return "";
    }
    std::string socket = dir + "/other.socket";
    // Every file is named apart from the cluster's own munged, so that the two can run side by
    // side. --foreground keeps the daemon in the process that start() recorded.
    if (start(k, "othermunged", "munged --foreground --force --socket=" + socket + " --key-file=" + dir +
                                    "/other.key --pid-file=" + dir + "/other.pid --log-file=" + dir +
                                    "/other.log --seed-file=" + dir + "/other.seed") <= 0)
        return "";
    // Up to 100 tries with 100 ms between them, so about 10 seconds plus the time the commands
    // take.
    for (int i = 0; i < 100; i++) {
        if (run(k, "munge -n -S " + socket + " >/dev/null").status == 0) return socket;
        usleep(100000);
    }
    why = "the munged with another key does not answer on " + hostName(k);
    return "";
}

bool NamespaceCluster::setLink(int k, bool on)
{
    Result r = call({"link", run_, std::to_string(k), on ? "up" : "down"});
    if (r.status != 0) why = r.out;
    return r.status == 0;
}

std::string NamespaceCluster::address(int k) const
{
    // Machine 1 is .11 and machine 3 is .13. The fixed prefix serves as long as no subnet has been
    // read from cluster.env.
    return (subnet.empty() ? std::string("10.213.0") : subnet) + "." + std::to_string(10 + k);
}

std::string NamespaceCluster::machineDir(int k) const
{
    return run_ + "/machines/" + hostName(k);
}

pid_t NamespaceCluster::pidOf(int k, const std::string& name) const
{
    std::string text = read_file(run_ + "/pids/" + hostName(k) + "." + name + ".pid");
    return text.empty() ? -1 : (pid_t)std::atoi(text.c_str());
}

// Finds the members by comparing the device and inode of each process's network namespace with
// those of the machine's named one. A process that ends during the scan fails one of the lookups
// and is passed over.
std::vector<NamespaceCluster::Process> NamespaceCluster::processesIn(int k) const
{
    std::vector<Process> out;
    struct stat ns;
    // The namespace is named by number even in a set, where hostName(1) would be east1 but the
    // file ends in m1.
    if (tag.empty() || stat(("/run/netns/vx-" + tag + "-m" + std::to_string(k)).c_str(), &ns) != 0) return out;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return out;
    while (struct dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries of /proc that are not wholly a number, such as "self" or "meminfo".
        if (pid <= 0 || *end != '\0') continue;
        std::string base = "/proc/" + std::string(e->d_name);
        struct stat in, owner;
        if (stat((base + "/ns/net").c_str(), &in) != 0 || in.st_dev != ns.st_dev || in.st_ino != ns.st_ino) continue;
        if (stat(base.c_str(), &owner) != 0) continue;
        char exe[4096];
        // readlink() adds no terminator, hence the byte held back for it.
        ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0) continue;
        exe[n] = '\0';
        if (running(static_cast<pid_t>(pid))) out.push_back({static_cast<pid_t>(pid), owner.st_uid, exe});
    }
    closedir(proc);
    return out;
}

std::vector<pid_t> NamespaceCluster::processesOf(int k, const std::string& program) const
{
    std::vector<pid_t> out;
    for (const Process& p : processesIn(k)) {
        const size_t slash = p.exe.rfind('/');
        if (program == (slash != std::string::npos ? p.exe.substr(slash + 1) : p.exe)) out.push_back(p.pid);
    }
    return out;
}

std::vector<std::string> NamespaceCluster::processesOwnedBy(int k, uid_t uid) const
{
    std::vector<std::string> out;
    for (const Process& p : processesIn(k))
        if (p.uid == uid) out.push_back(std::to_string(p.pid) + " " + p.exe);
    return out;
}

std::string NamespaceCluster::leftovers() const
{
    std::string left;
    if (!tag.empty()) {
        // The closing dash keeps tag "ab" from claiming the namespaces of tag "abc".
        std::string prefix = "vx-" + tag + "-";
        Result r = shell("ls /run/netns 2>/dev/null");
        std::istringstream in(r.out);
        std::string ns;
        while (in >> ns)
            if (ns.compare(0, prefix.size(), prefix) == 0) left += "network namespace " + ns + "\n";
    }
    if (!run_.empty() && mounted(run_)) left += "a mount under " + run_ + "\n";
    for (pid_t p : pids)
        if (running(p)) left += "process " + std::to_string(p) + "\n";
    return left;
}
