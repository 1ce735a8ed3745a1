// A one-machine cluster for integration tests: a run directory written by
// scripts/make-config.sh with ports from free_loopback_port, a private
// munged, and Vorax_master -f started and stopped by pid. The test process
// becomes a child subreaper, so every process the master's tree forks
// stays its descendant, and stop() ends all of them by pid even when a
// daemon has lost its parent, even after a failed test.
#ifndef VORAX_TESTS_SUPPORT_CLUSTER_RUN_H
#define VORAX_TESTS_SUPPORT_CLUSTER_RUN_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "kwapi/process/proc_stat.h"
#include "munge_fixture.h"

struct CommandResult {
    int status = -1;        // exit status; 128+signal when killed; -1 not run
    std::string output;     // standard output and error, interleaved
    bool timedOut = false;
};

// A login account made for a test (useradd -m) and removed with its home
// directory (userdel -r) when it goes.
class TestUser {
public:
    explicit TestUser(const std::string& name);
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;
    bool ok() const { return uid_ >= 0; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return (uid_t)uid_; }
    gid_t gid() const { return (gid_t)gid_; }
    const std::string& home() const { return home_; }

private:
    std::string name_, home_;
    long uid_ = -1, gid_ = -1;
    bool made = false;
};

class ClusterRun {
public:
    ClusterRun(const std::string& srcRoot, const std::string& binDir);
    ~ClusterRun();   // stop(), then the run directory goes (unless kept)
    ClusterRun(const ClusterRun&) = delete;
    ClusterRun& operator=(const ClusterRun&) = delete;

    // The programs of binDir among names that are not built; empty when
    // all are.
    std::vector<std::string> missing(const std::vector<std::string>& names) const;

    // Lines added at the end of the files make-config.sh writes: config to
    // the global configuration file (a later keyword overrides the
    // template's), admin to the administration file (a stanza and its
    // keyword lines, e.g. {"small: type = class", "    maxjobs = 0"}; a
    // stanza named again replaces the template's). Empty lists leave the
    // files as the template makes them. env: "NAME=value" settings added
    // to the environment the master hands to its daemons.
    struct Lines {
        std::vector<std::string> config;
        std::vector<std::string> admin;
        std::vector<std::string> env;
    };
    // Makes the run directory and the configuration (debug D_FULLDEBUG,
    // interval 2, cycle delay 1; extra: more options of make-config.sh,
    // e.g. {"--max-starters", "2"}, which override those; lines: what is
    // added to its files) and starts munged. False with the reason in
    // error().
    bool prepare(const std::string& admin, const std::vector<std::string>& extra = {}, const Lines& lines = {});
    // Starts Vorax_master -f (with extra arguments; under launcher, e.g.
    // strace, when given) and waits up to ms until kwstatus lists this
    // machine. False with the master's output and log tail in error().
    bool startMaster(const std::vector<std::string>& args = {}, int ms = 60000,
                     const std::vector<std::string>& launcher = {});
    // The master's exit status when it has ended (waits up to ms): its
    // exit code, 128+signal, or -1 when it still runs.
    int masterStatus(int ms = 0);
    // Ends the master (SIGTERM, then SIGKILL after a bound) and every
    // descendant of this process other than munged, by pid; then munged.
    void stop();

    // Runs args (args[0] a program of binDir, or a path) as user with the
    // cluster's environment, in directory dir (empty: the user's home),
    // within ms. root runs as root.
    CommandResult run(const std::string& user, const std::vector<std::string>& args, const std::string& dir = "",
                      int ms = 30000) const;

    // The pids of the descendants of this process (munged left out).
    std::vector<pid_t> descendants() const;
    // The pids of pid's process tree (pid first).
    static std::vector<pid_t> tree(pid_t pid);
    // A job folder for user under the run directory, owned by the user.
    std::string jobDir(const TestUser& user) const;
    // The history records of the job history file (kwhistdump -l), one
    // line each; only those of job when given.
    std::vector<std::string> historyLines(const std::string& job = "") const;

    const std::string& dir() const { return runDir; }
    const std::string& config() const { return configPath; }
    std::string bin(const std::string& program) const { return binDir + "/" + program; }
    std::string historyPath() const { return runDir + "/spool/history"; }
    std::string host() const;
    int port(const std::string& keyword) const;
    pid_t masterPid() const { return master; }
    const std::string& error() const { return why; }
    // The environment of the commands run here: the cluster's settings
    // and the test's sanitizer options (their reports stay on the command's
    // output).
    std::vector<std::string> environment() const;
    // The environment the master is started with, and hands to every
    // daemon: environment() with each sanitizer's reports sent to a file of
    // sanitizerDir() (a daemon's standard error is /dev/null once its log is
    // open).
    std::vector<std::string> daemonEnvironment() const;
    // Where the sanitizer reports of the master and its daemons land, one
    // file per process ("report.<program>.<pid>").
    std::string sanitizerDir() const { return runDir.empty() ? "" : runDir + "/sanitizer"; }
    // The reports found there, each "<file>:\n<text>" (a long one cut at its
    // end); empty when no process wrote one.
    std::vector<std::string> sanitizerReports() const;
    // Keeps the run directory after the test (VORAX_KEEP_RUN set, or a
    // test that failed and wants its logs kept).
    void keep() { keepDir = true; }

private:
    // The cluster's settings alone.
    std::vector<std::string> baseEnvironment() const;

    std::string srcRoot, binDir, runDir, configPath, why;
    std::vector<std::string> daemonSettings;
    std::map<std::string, int> ports;
    MungeDaemon munge;
    pid_t master = -1;
    int masterExit = -1;
    bool keepDir = false;
};

// The fields of a stat file of /proc: a process's ("/proc/PID/stat") or
// one of its threads' ("/proc/PID/task/TID/stat"). False when the file
// cannot be read (the process has been reaped) or holds no stat line.
bool read_stat(const std::string& file, _ProcInfo& p);
// The state letter of a process ('R', 'S', 'Z' for one that ended and is
// not reaped yet...), 0 when there is none.
char process_state(pid_t p);
// The whole process group stands still: every process of it is stopped,
// has ended (a zombie: a child that ended just as the group was stopped
// stays one until its stopped parent goes on and reaps it), or waits in
// the kernel for a stopped child it forked with vfork (the shell's way of
// starting a command), which it cannot leave until that child runs again;
// and one at least is stopped. False for an empty group.
bool process_group_stands_still(pid_t pgid);
// No process of the group is stopped (and the group is not empty).
bool process_group_none_stopped(pid_t pgid);

// Text helpers for command output.
bool contains(const std::string& text, const std::string& what);
// The first double-quoted word of text ("host.1" in kwsubmit's message).
std::string first_quoted(const std::string& text);

#endif
