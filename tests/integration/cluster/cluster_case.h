// The fixture of the one-machine cluster cases: a ClusterRun with its own
// administrative account and test users, job command files in the users'
// job folders, submission and the history of a job. A case whose programs
// are not built yet skips, naming them.
#ifndef VORAX_TESTS_INTEGRATION_CLUSTER_CLUSTER_CASE_H
#define VORAX_TESTS_INTEGRATION_CLUSTER_CLUSTER_CASE_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_run.h"
#include "file_text.h"
#include "wait_for.h"

inline const std::vector<std::string> kRoad = {"Vorax_master", "Vorax_negotiator", "Vorax_schedd", "Vorax_startd",
                                        "Vorax_starter", "kwsubmit", "kwq", "kwstatus", "kwctl", "kwhistdump",
                                        "kwcheckpriv"};
constexpr int kJobMs = 120000;   // bound on any one job's way through the cluster
// Bound on a request's or an order's effect reaching kwq, kwstatus or
// kwclass (the daemons hear of it from each other's next reports).
constexpr int kShowMs = 30000;

inline std::string join(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
}

// The value of key in a kwhistdump -l line.
inline std::string field(const std::string& line, const std::string& key)
{
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        if (w.compare(0, key.size() + 1, key + "=") == 0) return w.substr(key.size() + 1);
    return "";
}

// The words of a line of a command's output.
inline std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

// The row of name in the kwsummary section headed title, blanks squeezed;
// empty when the section has no such row.
inline std::string summary_row(const std::string& out, const std::string& title, const std::string& name)
{
    std::istringstream in(out);
    bool inSection = false;
    for (std::string l; std::getline(in, l);) {
        std::vector<std::string> w = words(l);
        if (w.empty()) {
            inSection = false;
            continue;
        }
        if (w[0] == title && w.size() >= 2 && w[1] == "Jobs") {
            inSection = true;
            continue;
        }
        if (inSection && w[0] == name) return join(w);
    }
    return "";
}

// The jobs and steps of name's row in that section ("2 2"), empty when
// there is none.
inline std::string counts_of(const std::string& out, const std::string& title, const std::string& name)
{
    std::vector<std::string> w = words(summary_row(out, title, name));
    return w.size() >= 3 ? w[1] + " " + w[2] : "";
}

// The words of the line of listing whose first word is name (a step's kwq
// line, a class's kwclass line), empty when it has none.
inline std::vector<std::string> row_of(const std::string& listing, const std::string& name)
{
    std::istringstream in(listing);
    for (std::string l; std::getline(in, l);) {
        std::vector<std::string> w = words(l);
        if (!w.empty() && w[0] == name) return w;
    }
    return {};
}

// The free and maximum slots of class in a kwclass listing ("1/2": the
// fourth and fifth words of its short line), "none" when it has no line.
inline std::string slots(const std::string& listing, const std::string& name)
{
    std::vector<std::string> w = row_of(listing, name);
    return w.size() >= 5 ? w[3] + "/" + w[4] : "none";
}

// A job of a case: its identifier and the files its script writes (its
// task's pid, a note that it ran, the file that lets it end).
struct CaseJob {
    std::string name, job, step, dir;
    std::string pidFile() const { return dir + "/" + name + ".pid"; }
    std::string ran() const { return dir + "/" + name + ".ran"; }
    std::string go() const { return dir + "/" + name + ".go"; }
};

// The file name of the program pid runs, empty when it has ended.
inline std::string exe_of(pid_t p)
{
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(p) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string s(buf, (size_t)n);
    return s.substr(s.rfind('/') + 1);
}

// A recording mailer to give the cluster with --mail: every mail becomes a
// file of its mailbox folder (open to the daemons' users); the folders go
// with the object.
class MailRecorder {
public:
    MailRecorder() : dir(make_temp_dir("vorax-mail"))
    {
        if (dir.empty()) return;
        chmod(dir.c_str(), 0755);
        mkdir((dir + "/box").c_str(), 01777);
        chmod((dir + "/box").c_str(), 01777);
        std::ofstream(program()) << "#!/bin/sh\n{ echo \"To: $*\"; cat; } > " << dir << "/box/mail.$$\n";
        chmod(program().c_str(), 0755);
    }
    ~MailRecorder()
    {
        if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    bool ok() const { return !dir.empty(); }
    std::string program() const { return dir + "/record"; }
    // The texts of the mails recorded so far.
    std::vector<std::string> mails() const
    {
        std::vector<std::string> out;
        DIR* d = opendir((dir + "/box").c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                out.push_back(read_file(dir + "/box/" + e->d_name));
        if (d) closedir(d);
        return out;
    }
    // Whether a recorded mail carries text.
    bool anyCarries(const std::string& text) const
    {
        for (const std::string& m : mails())
            if (contains(m, text)) return true;
        return false;
    }

private:
    std::string dir;
};

// An administrative account of this test process alone (CTest runs the
// cases side by side, each in its own process).
inline std::string admin_name() { return "vxa" + std::to_string(getpid() % 1000000); }

class ClusterCase : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "the cluster cases run as root (the daemons run as root)";
        src = std::string(VORAX_TEST_SRC_DIR) + "/..";
        c.reset(new ClusterRun(src, VORAX_BIN_DIR));
    }
    // A report of the sanitizers from any process of the cluster fails the
    // case, whatever it checked: the daemons are stopped first, so that
    // every report is written, and the run directory is kept.
    void TearDown() override
    {
        if (c) {
            c->stop();
            for (const std::string& r : c->sanitizerReports()) ADD_FAILURE() << "a sanitizer report: " << r;
            if (HasFailure()) c->keep();
        }
        c.reset();
        users.clear();
        admin.reset();
    }

    // Skips the case when one of the programs is not built.
    std::string missingOf(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> want = kRoad;
        want.insert(want.end(), extra.begin(), extra.end());
        return join(c->missing(want));
    }

    // Accounts, configuration (with lines added to its files), munged and
    // the master, up and listing this machine.
    void startCluster(const std::vector<std::string>& options = {}, const std::vector<std::string>& masterArgs = {},
                      const ClusterRun::Lines& lines = {})
    {
        admin.reset(new TestUser(admin_name()));
        ASSERT_TRUE(admin->ok()) << "cannot make the administrative account";
        ASSERT_TRUE(c->prepare(admin->name(), options, lines)) << c->error();
        ASSERT_TRUE(c->startMaster(masterArgs)) << c->error();
    }
    TestUser& user(const std::string& name)
    {
        users.emplace_back(new TestUser(name));
        EXPECT_TRUE(users.back()->ok()) << "cannot make test user " << name;
        return *users.back();
    }

    // Writes a job command file owned by u in its job folder; its path. A
    // limit of ten minutes unless the keywords give one.
    std::string jobFile(TestUser& u, const std::string& name, const std::string& script,
                        const std::string& keywords = "")
    {
        std::string dir = c->jobDir(u);
        std::string path = dir + "/" + name + ".cmd";
        std::ofstream f(path);
        f << "#!/bin/sh\n"
          << "# @ job_name = " << name << "\n"
          << "# @ output = " << name << ".out\n"
          << "# @ error = " << name << ".err\n"
          << "# @ initialdir = " << dir << "\n"
          << (keywords.find("wall_clock_limit") == std::string::npos ? "# @ wall_clock_limit = 00:10:00\n" : "")
          << keywords << "# @ queue\n"
          << script << "\n";
        f.close();
        EXPECT_EQ(chown(path.c_str(), u.uid(), u.gid()), 0);
        return path;
    }
    // Submits as u; the job identifier kwsubmit printed.
    std::string submit(TestUser& u, const std::string& file)
    {
        CommandResult r = c->run(u.name(), {"kwsubmit", file}, c->jobDir(u));
        EXPECT_EQ(r.status, 0) << r.output;
        std::string id = first_quoted(r.output);
        EXPECT_FALSE(id.empty()) << "kwsubmit printed no job identifier: " << r.output;
        return id;
    }
    // The history record lines of job, waiting until there are n.
    std::vector<std::string> awaitHistory(const std::string& job, size_t n = 1, int ms = kJobMs)
    {
        std::vector<std::string> lines;
        wait_for([&] { return (lines = c->historyLines(job)).size() >= n; }, ms);
        return lines;
    }
    std::string kwstatus() { return c->run("root", {"kwstatus"}).output; }
    // Column `column` (0 the name) of this machine's kwstatus line, empty
    // when the machine is not listed or its line has no such column.
    std::string kwstatusColumn(size_t column)
    {
        std::istringstream in(kwstatus());
        std::string line;
        std::string host = c->host().substr(0, c->host().find('.'));
        while (std::getline(in, line)) {
            std::istringstream w(line);
            std::vector<std::string> f;
            for (std::string x; w >> x;) f.push_back(x);
            if (f.size() >= 5 && f[0].substr(0, f[0].find('.')) == host) return column < f.size() ? f[column] : "";
        }
        return "";
    }
    // The execution daemon's state on this machine's kwstatus line (its
    // fifth column).
    std::string startdState() { return kwstatusColumn(4); }
    std::string queue() { return c->run("root", {"kwq"}, "/").output; }
    // The words of step's kwq line, empty when kwq does not list it.
    std::vector<std::string> lineOf(const std::string& step) { return row_of(queue(), step); }
    // The cells of step's kwq line after the time of submission ("12/28
    // 03:20"): 1 its ST, 2 its PRI.
    std::string cellAfterTime(const std::string& step, size_t after)
    {
        std::vector<std::string> w = lineOf(step);
        for (size_t i = 2; i < w.size(); i++)
            if (w[i].find(':') != std::string::npos) return i + after < w.size() ? w[i + after] : "";
        return "";
    }
    std::string stateOf(const CaseJob& j) { return cellAfterTime(j.step, 1); }
    bool awaitState(const CaseJob& j, const std::string& st, int ms = kShowMs)
    {
        return wait_for([&] { return stateOf(j) == st; }, ms, 100);
    }
    // The one history record of j once it is written, empty when none came.
    std::string finalRecord(const CaseJob& j)
    {
        std::vector<std::string> h = awaitHistory(j.job);
        EXPECT_EQ(h.size(), 1u) << j.name << " " << j.job << ": " << join(h);
        return h.empty() ? "" : h[0];
    }
    void let_go(const CaseJob& j) { std::ofstream(j.go()).close(); }
    pid_t taskOf(const CaseJob& j) const { return (pid_t)std::atoi(read_file(j.pidFile()).c_str()); }
    bool taskAlive(const CaseJob& j) const
    {
        char s = taskOf(j) > 0 ? process_state(taskOf(j)) : 0;
        return s != 0 && s != 'Z';
    }
    // The pids of the cluster's processes running program.
    std::vector<pid_t> running(const std::string& program)
    {
        std::vector<pid_t> out;
        for (pid_t p : c->descendants())
            if (exe_of(p) == program) out.push_back(p);
        return out;
    }

    // The cluster's daemons running program: not a child a daemon has
    // forked and not yet turned into another program (until its exec it
    // runs the daemon's program too; a loaded machine makes that last).
    std::vector<pid_t> daemonsRunning(const std::string& program)
    {
        std::vector<pid_t> out;
        for (pid_t p : running(program)) {
            _ProcInfo s;
            if (!read_stat("/proc/" + std::to_string(p) + "/stat", s) || exe_of(s.ppid) != program) out.push_back(p);
        }
        return out;
    }

    // Kills the cluster's one daemon running program (SIGKILL): true once
    // the master has started another within ms.
    bool killAndAwaitRestart(const std::string& program, int ms = 60000)
    {
        std::vector<pid_t> before = daemonsRunning(program);
        if (before.size() != 1) return false;
        kill(before[0], SIGKILL);
        return wait_for([&] {
            std::vector<pid_t> now = daemonsRunning(program);
            return now.size() == 1 && now[0] != before[0];
        }, ms);
    }

    std::string src;
    std::unique_ptr<ClusterRun> c;
    std::unique_ptr<TestUser> admin;
    std::vector<std::unique_ptr<TestUser>> users;
};

#define NEEDS_ROAD(...)                                                                  \
    do {                                                                                 \
        std::string m_ = missingOf({__VA_ARGS__});                                       \
        if (!m_.empty()) GTEST_SKIP() << "not built yet in " VORAX_BIN_DIR ": " << m_;   \
    } while (0)

#endif
