/*
 * Runs a private cluster below the test process and inspects processes through /proc. prepare()
 * writes the run directory and starts munged, startMaster() forks the master and polls until the
 * cluster answers, run() executes commands against it, and stop() ends what is left; they are
 * meant to be called in that order. The run directory, the ports and the munge socket set by
 * prepare() feed the environments handed to commands and daemons. Finding leftover processes rests
 * on the parent links in /proc, which hold because the constructor makes this process the reaper
 * of orphans.
 */
#include "cluster_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "file_text.h"
#include "free_port.h"
#include "sanitizer_reports.h"
#include "wait_for.h"

namespace {

// prepare() picks a different free port for each of these and passes it to the script as
// "KEYWORD=port".
const char* const kPortKeywords[] = {"NEGOTIATOR_STREAM_PORT", "COLLECTOR_DGRAM_PORT", "SCHEDD_STREAM_PORT",
                                     "SCHEDD_STATUS_PORT",     "STARTD_STREAM_PORT",   "STARTD_DGRAM_PORT",
                                     "MASTER_STREAM_PORT",     "MASTER_DGRAM_PORT"};

// In a forked child: executes args with exactly the environment env.
[[noreturn]] void exec_or_exit(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    // execve takes pointers to non-const char but does not write through them, so the casts do no
    // harm.
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

// Runs argv with env, output to a pipe, within ms; the child process runs
// as uid/gid when they are not -1.
CommandResult spawn_and_wait(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             const std::string& dir, long uid, long gid, const std::string& user, int ms)
{
    CommandResult r;
    int fds[2];
    // Returning r untouched leaves status at -1, the mark of a command that did not run.
    if (args.empty() || pipe2(fds, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    if (pid == 0) {
        // Both outputs share one pipe, which keeps them interleaved. The copies made by dup2
        // survive the exec, while the close-on-exec originals vanish.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        // Groups are set before the user id, because after setuid the process has no right left to
        // change them. The chdir comes last and so is checked with the user's own rights. Status
        // 126 marks a failure here, 127 a failed exec.
        if (gid >= 0 && (initgroups(user.c_str(), (gid_t)gid) != 0 || setgid((gid_t)gid) != 0)) _exit(126);
        if (uid >= 0 && setuid((uid_t)uid) != 0) _exit(126);
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        exec_or_exit(args, env);
    }
    // The parent must drop its write end, or the read below would never see end of file.
    close(fds[1]);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    // Reads until every holder of the write end has closed it, so a background process that
    // inherited the output keeps this going up to the deadline.
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) {
            r.timedOut = true;
            // The whole tree is listed before the first kill, since children of a killed process
            // get a new parent and could no longer be found from pid.
            for (pid_t p : ClusterRun::tree(pid)) kill(p, SIGKILL);
            break;
        }
        struct pollfd pf = {fds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline is checked
        // again.
        if (poll(&pf, 1, left) <= 0) continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.output.append(buf, (size_t)n);
    }
    close(fds[0]);
    int st = 0;
    // A command ended by SIGKILL (9) gives 137.
    if (waitpid(pid, &st, 0) == pid) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Maps each pid to its parent's. Entries of /proc that are not numbers come out of atoi as 0 and
// are skipped, as are processes that vanish before their stat file is read.
std::map<pid_t, pid_t> parents()
{
    std::map<pid_t, pid_t> m;
    DIR* d = opendir("/proc");
    if (!d) return m;
    while (struct dirent* e = readdir(d)) {
        pid_t p = (pid_t)atoi(e->d_name);
        if (p <= 0) continue;
        _ProcInfo s;
        if (read_stat(std::string("/proc/") + e->d_name + "/stat", s)) m[p] = (pid_t)s.ppid;
    }
    closedir(d);
    return m;
}

void remove_tree(const std::string& dir)
{
    if (dir.empty()) return;
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

}  // namespace

bool read_stat(const std::string& file, _ProcInfo& p)
{
    std::string text = read_file(file);
    return !text.empty() && setFieldsFromStat(p, text);
}

char process_state(pid_t p)
{
    _ProcInfo s;
    return read_stat("/proc/" + std::to_string(p) + "/stat", s) ? s.state : 0;
}

namespace {

struct GroupMember {
    int pid;
    int ppid;
    char state;
};

// Reads the processes one after another, so the result is no atomic picture: a group in motion may
// change during the scan.
std::vector<GroupMember> group_members(pid_t pgid)
{
    std::vector<GroupMember> out;
    DIR* d = opendir("/proc");
    if (d == nullptr) return out;
    while (struct dirent* e = readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        _ProcInfo s;
        if (read_stat("/proc/" + std::to_string(pid) + "/stat", s) && s.pgrp == pgid)
            out.push_back(GroupMember{pid, s.ppid, s.state});
    }
    closedir(d);
    return out;
}

}  // namespace

bool process_group_stands_still(pid_t pgid)
{
    std::vector<GroupMember> g = group_members(pgid);
    // Stays false for a group made up of ended processes alone, which therefore does not count as
    // standing still.
    bool stopped = false;
    for (const GroupMember& m : g) {
        if (m.state == 'T') {
            stopped = true;
            continue;
        }
        // Ended, waiting for a parent that was stopped before it reaped it.
        if (m.state == 'Z' || m.state == 'X') continue;
        // A shell 100 in state D whose child 101 is in state T passes; if 101 is running, 100 may
        // go on at any moment and the answer is false.
        bool stoppedChild = std::any_of(g.begin(), g.end(), [&](const GroupMember& c) {
            return c.ppid == m.pid && c.state == 'T';
        });
        if (m.state != 'D' || !stoppedChild) return false;
    }
    return stopped;
}

// Not the opposite of process_group_stands_still: a group with one stopped and one running process
// gets false from both.
bool process_group_none_stopped(pid_t pgid)
{
    std::vector<GroupMember> g = group_members(pgid);
    return !g.empty() && std::none_of(g.begin(), g.end(), [](const GroupMember& m) { return m.state == 'T'; });
}

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Text with no quote, or with just one, gives an empty string.
std::string first_quoted(const std::string& text)
{
    size_t a = text.find('"');
    if (a == std::string::npos) return "";
    size_t b = text.find('"', a + 1);
    return b == std::string::npos ? "" : text.substr(a + 1, b - a - 1);
}

// An account that already exists is used as it is; made stays false, so the destructor leaves it
// alone.
TestUser::TestUser(const std::string& name) : name_(name)
{
    // Cases running side by side change /etc/passwd at the same time:
    // useradd and userdel refuse while another holds its lock, so they are
    // tried again a few times.
    if (getpwnam(name.c_str()) == nullptr) {
        std::string cmd = "useradd --create-home --shell /bin/sh '" + name + "' >/dev/null 2>&1";
        // The account is looked up before each try, so the loop also ends when another process has
        // made it meanwhile.
        for (int i = 0; i < 50 && !made && getpwnam(name.c_str()) == nullptr; i++) {
            made = system(cmd.c_str()) == 0;
            if (!made) settle(100);
        }
    }
    // When the lookup finds nothing, uid_ keeps its -1 and ok() is false.
    if (struct passwd* pw = getpwnam(name.c_str())) {
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        home_ = pw->pw_dir;
    }
}

TestUser::~TestUser()
{
    if (!made) return;
    std::string cmd = "userdel --remove '" + name_ + "' >/dev/null 2>&1";
    // Ends as soon as the account is gone, after at most 50 tries.
    for (int i = 0; i < 50 && getpwnam(name_.c_str()) != nullptr; i++)
        if (system(cmd.c_str()) != 0) settle(100);
}

ClusterRun::ClusterRun(const std::string& src, const std::string& bin) : srcRoot(src), binDir(bin)
{
    // An orphaned descendant is handed to this process instead of init, which keeps it visible to
    // descendants() and lets stop() reap it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (getenv("VORAX_KEEP_RUN")) keepDir = true;
}

ClusterRun::~ClusterRun()
{
    // The daemons must be gone before the directory is removed, since their logs and spool lie in
    // it.
    stop();
    if (!keepDir) remove_tree(runDir);
    else if (!runDir.empty()) fprintf(stderr, "cluster run kept in %s\n", runDir.c_str());
}

std::vector<std::string> ClusterRun::missing(const std::vector<std::string>& names) const
{
    std::vector<std::string> out;
    for (const std::string& n : names)
        if (access((binDir + "/" + n).c_str(), X_OK) != 0) out.push_back(n);
    return out;
}

bool ClusterRun::prepare(const std::string& admin, const std::vector<std::string>& extra, const Lines& lines)
{
    daemonSettings = lines.env;
    // The cluster tests read the full debug lines and are timed around this
    // pacing, whatever make-config.sh ships; extra may override them.
    std::vector<std::string> args = {"/bin/bash",     srcRoot + "/scripts/make-config.sh",
                                     "--bin",         binDir,
                                     "--admin",       admin,
                                     "--debug",       "D_FULLDEBUG",
                                     "--interval",    "2",
                                     "--cycle-delay", "1"};
    std::set<int> chosen;
    for (const char* k : kPortKeywords) {
        int p = 0;
        // Draws again when no port was found or the port already belongs to an earlier keyword.
        for (int i = 0; i < 50 && (p == 0 || chosen.count(p)); i++) p = free_loopback_port();
        if (p == 0) {
            why = "no free loopback port";
            return false;
        }
        chosen.insert(p);
        args.push_back("--port");
        args.push_back(std::string(k) + "=" + std::to_string(p));
    }
    // Extra options go last so that they come after the defaults they override.
    args.insert(args.end(), extra.begin(), extra.end());
    CommandResult r = spawn_and_wait(args, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, "", -1, -1, "", 30000);
    if (r.status != 0) {
        why = "make-config.sh failed: " + r.output;
        return false;
    }
    // The script's first line of output is taken as the run directory; standard error is in the
    // same text, so nothing may be printed before it.
    runDir = r.output.substr(0, r.output.find('\n'));
    configPath = runDir + "/Vorax_config";
    const std::pair<std::string, const std::vector<std::string>*> added[] = {{configPath, &lines.config},
                                                                             {runDir + "/Vorax_admin", &lines.admin}};
    for (const auto& a : added) {
        if (a.second->empty()) continue;
        std::ofstream f(a.first, std::ios::app);
        // The newline keeps the first added line apart from a last line that has no line end of
        // its own.
        f << "\n";
        for (const std::string& l : *a.second) f << l << "\n";
        if (!f.good()) {
            why = "cannot add lines to " + a.first;
            return false;
        }
    }
    if (!make_sanitizer_folder(sanitizerDir())) {
        why = "cannot make " + sanitizerDir();
        return false;
    }
    // port() answers from the file the script wrote, not from the ports picked above.
    std::istringstream in(read_file(runDir + "/ports"));
    std::string k;
    int p;
    while (in >> k >> p) ports[k] = p;
    if (!munge.start()) {
        why = "munged: " + munge.error();
        return false;
    }
    return true;
}

std::vector<std::string> ClusterRun::baseEnvironment() const
{
    // The catalogs are looked for beside binDir: /b/bin gives /b/share/nls.
    std::string nls = binDir.substr(0, binDir.rfind('/')) + "/share/nls";
    return {"PATH=" + binDir + ":/usr/sbin:/usr/bin:/sbin:/bin", "VORAX_CONFIG=" + configPath,
            "VORAX_MUNGE_SOCKET=" + munge.socketPath(), "VORAX_CATALOG_PATH=" + nls};
}

std::vector<std::string> ClusterRun::environment() const
{
    std::vector<std::string> env = baseEnvironment();
    for (const std::string& o : sanitizer_options()) env.push_back(o);
    return env;
}

std::vector<std::string> ClusterRun::daemonEnvironment() const
{
    std::vector<std::string> env = baseEnvironment();
    for (const std::string& o : sanitizer_options(sanitizerDir())) env.push_back(o);
    env.insert(env.end(), daemonSettings.begin(), daemonSettings.end());
    return env;
}

std::vector<std::string> ClusterRun::sanitizerReports() const { return sanitizer_reports(sanitizerDir()); }

std::string ClusterRun::host() const
{
    // The last byte stays zero, so a name cut to fit is still terminated.
    char h[256] = {0};
    gethostname(h, sizeof h - 1);
    return h;
}

// Returns 0 for an unknown keyword, which startMaster() takes as no port to wait for.
int ClusterRun::port(const std::string& keyword) const
{
    auto it = ports.find(keyword);
    return it == ports.end() ? 0 : it->second;
}

namespace {

// Whether a socket of this network namespace listens on the TCP port (the
// kernel's tables, IPv4 and IPv6).
bool tcp_listening(int port)
{
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(read_file(table));
        std::string line;
        std::getline(in, line);   // the header
        while (std::getline(in, line)) {
            std::istringstream w(line);
            std::string slot, local, remote, state;
            if (!(w >> slot >> local >> remote >> state)) continue;
            size_t colon = local.rfind(':');
            // State 0A is a listening socket.
            if (colon == std::string::npos || state != "0A") continue;
            // The port is in hexadecimal after the colon: "0100007F:1F90" is port 8080 on
            // 127.0.0.1.
            if (strtol(local.c_str() + colon + 1, nullptr, 16) == port) return true;
        }
    }
    return false;
}

}  // namespace

bool ClusterRun::startMaster(const std::vector<std::string>& extra, int ms, const std::vector<std::string>& launcher)
{
    std::string out = runDir + "/master.out";
    // Environment and arguments are made before the fork, so the child starts with them complete.
    std::vector<std::string> env = daemonEnvironment();
    std::vector<std::string> args = launcher;
    args.push_back(binDir + "/Vorax_master");
    args.push_back("-f");
    args.insert(args.end(), extra.begin(), extra.end());
    pid_t pid = fork();
    if (pid < 0) {
        why = "fork failed";
        return false;
    }
    if (pid == 0) {
        // The master leads a process group of its own, so a signal sent to the test's group, such
        // as Ctrl-C at a terminal, does not reach it directly.
        setpgid(0, 0);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        exec_or_exit(args, env);
    }
    // With a launcher this is the launcher's pid, and masterStatus() then reports the launcher's
    // end.
    master = pid;
    masterExit = -1;
    std::string me = host();
    // Up: the central manager lists the machine (it does so from the
    // configuration, before any daemon has reported) and the job queue
    // daemon listens, so that a job submitted next is taken.
    int scheddPort = port("SCHEDD_STREAM_PORT");
    // Remembers a successful listing, so kwstatus is not run again while only the port is awaited.
    bool listed = false;
    bool up = wait_for(
        [&] {
            // A master that has ended also stops the wait; masterExit tells the two outcomes apart
            // afterwards.
            if (masterStatus(0) != -1) return true;
            if (!listed) {
                CommandResult r = run("root", {"kwstatus"}, "", 10000);
                listed = r.status == 0 && contains(r.output, me);
            }
            return listed && (scheddPort <= 0 || tcp_listening(scheddPort));
        },
        ms);
    if (up && masterExit == -1) return true;
    why = masterExit != -1 ? "Vorax_master ended at start with status " + std::to_string(masterExit)
          : !listed        ? "kwstatus did not list " + me + " in time"
                           : "the job queue daemon did not listen on port " + std::to_string(scheddPort) + " in time";
    why += "\n--- master output:\n" + read_file(out);
    std::string log = read_file(runDir + "/log/MasterLog");
    // Keeps the last 4000 characters: a log of 10000 is cut at 6000, a shorter one is taken whole.
    why += "\n--- MasterLog (tail):\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    return false;
}

int ClusterRun::masterStatus(int ms)
{
    // A child can be reaped only once, so the status is kept in masterExit and later calls answer
    // from there. Without a master the answer is -1 as well.
    if (masterExit != -1 || master <= 0) return masterExit;
    wait_for(
        [&] {
            int st = 0;
            if (waitpid(master, &st, WNOHANG) != master) return false;
            masterExit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        },
        ms);
    return masterExit;
}

// Works breadth first over one snapshot of parents: out grows while it is walked, so each child
// found is later searched for its own children. The walk is by index because push_back may
// invalidate iterators. The given pid is in the result even if no such process exists.
std::vector<pid_t> ClusterRun::tree(pid_t pid)
{
    std::map<pid_t, pid_t> pp = parents();
    std::vector<pid_t> out = {pid};
    for (size_t i = 0; i < out.size(); i++)
        for (auto& kv : pp)
            if (kv.second == out[i]) out.push_back(kv.first);
    return out;
}

std::vector<pid_t> ClusterRun::descendants() const
{
    std::vector<pid_t> all = tree(getpid());
    // tree() puts its root first, and here the root is the test process itself.
    all.erase(all.begin());
    std::vector<pid_t> mine;
    // munged is the one descendant that is no part of the cluster.
    std::string sock = munge.socketPath();
    for (pid_t p : all) {
        // An ended process that its parent (often this process, the
        // subreaper of the orphans) has not reaped yet runs nothing.
        if (process_state(p) == 'Z') continue;
        std::string cmd = read_file("/proc/" + std::to_string(p) + "/cmdline");
        // Arguments in cmdline are separated by null bytes; blanks turn them into one searchable
        // line.
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        if (!sock.empty() && contains(cmd, "--socket=" + sock)) continue;
        mine.push_back(p);
    }
    return mine;
}

void ClusterRun::stop()
{
    // SIGTERM gives the master up to 20 s to shut its daemons down in order before the rounds
    // below use SIGKILL.
    if (master > 0 && masterStatus(0) == -1) {
        kill(master, SIGTERM);
        masterStatus(20000);
    }
    // A process may fork between the listing and the kill, so the tree is listed anew up to three
    // times.
    for (int round = 0; round < 3; round++) {
        std::vector<pid_t> left = descendants();
        if (left.empty()) break;
        for (pid_t p : left) kill(p, SIGKILL);
        // The master is reaped by pid first, or the waitpid(-1) below would take its status and
        // masterExit would stay -1.
        if (master > 0 && masterExit == -1) masterStatus(5000);
        // Orphans of the tree were reparented to this process: reap them.
        wait_for([&] { return waitpid(-1, nullptr, WNOHANG) <= 0 && descendants().empty(); }, 5000);
    }
    // Makes a second stop(), such as the destructor's, skip the SIGTERM. munged goes last, as
    // descendants() recognizes it by its socket.
    master = -1;
    munge.stop();
}

CommandResult ClusterRun::run(const std::string& user, const std::vector<std::string>& args, const std::string& dir,
                              int ms) const
{
    std::vector<std::string> a = args;
    // A bare name is looked up in binDir, while a name with a slash is used as given.
    if (!a.empty() && a[0].find('/') == std::string::npos) a[0] = binDir + "/" + a[0];
    std::vector<std::string> env = environment();
    long uid = -1, gid = -1;
    std::string home = "/root";
    // For root the ids stay -1 and the child keeps the identity of the test process.
    if (user != "root") {
        struct passwd* pw = getpwnam(user.c_str());
        if (!pw) {
            CommandResult r;
            r.output = "no user " + user;
            return r;
        }
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        home = pw->pw_dir;
    }
    env.push_back("HOME=" + home);
    env.push_back("USER=" + user);
    env.push_back("LOGNAME=" + user);
    return spawn_and_wait(a, env, dir.empty() ? home : dir, uid, gid, user, ms);
}

std::string ClusterRun::jobDir(const TestUser& user) const
{
    std::string d = runDir + "/jobs/" + user.name();
    // The result is ignored because the folder may be there from an earlier call; if it could not
    // be made, the chown fails and the caller gets an empty string.
    mkdir(d.c_str(), 0755);
    if (chown(d.c_str(), user.uid(), user.gid()) != 0) return "";
    return d;
}

std::vector<std::string> ClusterRun::historyLines(const std::string& job) const
{
    std::vector<std::string> args = {"kwhistdump", "-l"};
    if (!job.empty()) {
        args.push_back("-j");
        args.push_back(job);
    }
    args.push_back(historyPath());
    std::vector<std::string> out;
    // No history file yet means no records, so kwhistdump is not run.
    if (access(historyPath().c_str(), F_OK) != 0) return out;
    CommandResult r = run("root", args, "/", 10000);
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 7, "offset=") == 0) out.push_back(line);
    return out;
}
