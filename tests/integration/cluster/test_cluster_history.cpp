// The job history of the one-machine cluster as an administrator collects
// and reads it, and what a job's owner is told of its steps besides mail.
// kwacctmrg moves the job queue daemon's history file into a merged
// global history file, each record once, and empties the daemon's file
// only after it holds them; kwsummary reports over the merged file. A
// step's tracker program runs as its owner when the step starts and when
// it ends; a step whose environment asks for it gets a line in its
// owner's log at every change of its state. Every wait is bounded.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "cluster_case.h"
#include "cluster_run.h"
#include "file_text.h"
#include "wait_for.h"

namespace {

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr)
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

long long size_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// The number of sections headed title.
int sections_of(const std::string& out, const std::string& title)
{
    std::istringstream in(out);
    int n = 0;
    for (std::string l; std::getline(in, l);) {
        std::vector<std::string> w = words(l);
        n += w.size() >= 2 && w[0] == title && w[1] == "Jobs";
    }
    return n;
}

// A small tmpfs mounted for a case, filled to its last page; unmounted when
// the object goes.
struct FullTmpfs {
    explicit FullTmpfs(const std::string& dir) : path(dir)
    {
        if (mount("vxhistfull", path.c_str(), "tmpfs", 0, "size=64k") != 0) return;
        mounted = true;
        int fd = open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char block[4096] = {0};
        for (int i = 0; fd >= 0 && i < 1000 && write(fd, block, sizeof block) > 0; i++) {
        }
        for (int i = 0; fd >= 0 && i < 4096 && write(fd, block, 1) > 0; i++) {
        }
        if (fd >= 0) close(fd);
    }
    ~FullTmpfs()
    {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
    std::string path;
    bool mounted = false;
};

class HistoryCase : public ClusterCase {
protected:
    void SetUp() override
    {
        ClusterCase::SetUp();
        if (IsSkipped()) return;
        NEEDS_ROAD("kwacctmrg", "kwsummary");
    }

    // A folder of the administrator's under the run directory.
    std::string adminDir(const std::string& name)
    {
        std::string d = c->dir() + "/" + name;
        EXPECT_EQ(mkdir(d.c_str(), 0755), 0) << d;
        EXPECT_EQ(chown(d.c_str(), admin->uid(), admin->gid()), 0) << d;
        return d;
    }
    CommandResult acctmrg(const std::string& who, const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"kwacctmrg"};
        all.insert(all.end(), args.begin(), args.end());
        return c->run(who, all, "/");
    }
    // The kwhistdump -l lines of a history file, only job's when given.
    std::vector<std::string> recordsOf(const std::string& path, const std::string& job = "")
    {
        std::vector<std::string> args = {"kwhistdump", "-l"};
        if (!job.empty()) args.insert(args.end(), {"-j", job});
        args.push_back(path);
        std::vector<std::string> out;
        std::istringstream in(c->run("root", args, "/").output);
        for (std::string l; std::getline(in, l);)
            if (l.compare(0, 7, "offset=") == 0) out.push_back(l);
        return out;
    }
    std::string scheddLog() const { return read_file(c->dir() + "/log/ScheddLog"); }

    // Two users' jobs in two classes to their ends, the first burning
    // a few CPU seconds; their identifiers.
    void twoJobsEnd(TestUser& a, TestUser& b, std::string& jobA, std::string& jobB)
    {
        ClusterRun::Lines lines;
        lines.config = {"CLASS = small(1) large(1)"};
        lines.admin = {"small: type = class", "large: type = class"};
        ASSERT_NO_FATAL_FAILURE(startCluster({"--max-starters", "2"}, {}, lines));
        jobA = submit(a, jobFile(a, "burn", "i=0; while [ $i -lt 1000000 ]; do i=$((i+1)); done",
                                 "# @ class = small\n"));
        jobB = submit(b, jobFile(b, "brief", "true", "# @ class = large\n"));
        ASSERT_FALSE(jobA.empty());
        ASSERT_FALSE(jobB.empty());
        ASSERT_EQ(awaitHistory(jobA).size(), 1u) << queue();
        ASSERT_EQ(awaitHistory(jobB).size(), 1u) << queue();
    }
    // Collects the daemon's history into a folder of the administrator's:
    // the merged file's path.
    std::string collect(const std::string& folder)
    {
        std::string out = adminDir(folder);
        CommandResult r = acctmrg(admin->name(), {"-h", c->host(), "-d", out});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(contains(r.output, "History transferred successfully from " + c->host())) << r.output;
        std::vector<std::string> files = names_in(out);
        EXPECT_EQ(files.size(), 1u) << join(files);
        return files.empty() ? "" : out + "/" + files[0];
    }
};

// The administrator's kwacctmrg moves both steps' records into the merged
// file, globalhist.YYYYMMDDHHmm, with the byte count of the daemon's file,
// which is then empty; the next run finds nothing and adds nothing, and
// there is no reservation history with its accounting off. Someone who is
// not an administrator collects nothing, by the command or by the request
// itself.
TEST_F(HistoryCase, KwacctmrgCollectsBothStepsOnceAndEmptiesTheDaemonsFile)
{
    TestUser& a = user("vxhm1a");
    TestUser& b = user("vxhm1b");
    std::string jobA, jobB;
    ASSERT_NO_FATAL_FAILURE(twoJobsEnd(a, b, jobA, jobB));
    const std::string hist = c->historyPath(), host = c->host();
    const long long bytes = size_of(hist);
    ASSERT_GT(bytes, 0);

    std::string out = adminDir("merged");
    CommandResult r = acctmrg(a.name(), {"-h", host, "-d", out});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "2512-025 Only the Vorlane administrator is permitted to issue this command."))
        << r.output;
    r = c->run(a.name(), {test_program_dir() + "/helper_daemon_sender", "--port",
                          std::to_string(c->port("SCHEDD_STREAM_PORT")), "--host", host, "--code", "49", "--body",
                          "int:0"});
    EXPECT_TRUE(contains(r.output, "answer -3\n")) << r.output;
    EXPECT_TRUE(contains(scheddLog(), "GET_HISTORY: Username failed to match admin names.")) << scheddLog();
    EXPECT_EQ(size_of(hist), bytes);
    EXPECT_TRUE(names_in(out).empty()) << join(names_in(out));

    // A folder with no room: the records stay with the daemon.
    {
        FullTmpfs full(adminDir("full"));
        ASSERT_TRUE(full.mounted) << strerror(errno);
        ASSERT_EQ(chown(full.path.c_str(), admin->uid(), admin->gid()), 0);
        r = acctmrg(admin->name(), {"-h", host, "-d", full.path});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(contains(r.output, "kwacctmrg: 2512-150 Not enough available filesystem space for " + full.path +
                                           "/globalhist.")) << r.output;
        EXPECT_TRUE(contains(r.output, "Transfer from " + host + " aborted.\n")) << r.output;
        EXPECT_EQ(size_of(hist), bytes);
        for (const std::string& f : names_in(full.path))
            if (f != "filler") {
                EXPECT_EQ(size_of(full.path + "/" + f), 0) << f;
            }
    }

    r = acctmrg(admin->name(), {"-h", host, "-d", out});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "kwacctmrg: History transferred successfully from " + host + " (" + std::to_string(bytes) +
                            " bytes)\n");
    std::vector<std::string> files = names_in(out);
    ASSERT_EQ(files.size(), 1u) << join(files);
    EXPECT_EQ(files[0].compare(0, 11, "globalhist."), 0) << files[0];
    EXPECT_EQ(files[0].size(), 11u + 12u) << files[0];
    EXPECT_EQ(files[0].find_first_not_of("0123456789", 11), std::string::npos) << files[0];
    const std::string merged = out + "/" + files[0];
    EXPECT_EQ(size_of(merged), bytes);
    EXPECT_EQ(recordsOf(merged).size(), 2u) << join(recordsOf(merged));
    for (const std::string& job : {jobA, jobB}) {
        std::vector<std::string> rec = recordsOf(merged, job);
        ASSERT_EQ(rec.size(), 1u) << job;
        EXPECT_EQ(field(rec[0], "owner"), job == jobA ? a.name() : b.name()) << rec[0];
    }
    EXPECT_TRUE(wait_for([&] { return size_of(hist) == 0; }, kShowMs, 100)) << size_of(hist);

    r = acctmrg(admin->name(), {"-h", host, "-d", out});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "kwacctmrg: History file has a length of 0 on host " + host + ".\n");
    r = acctmrg(admin->name(), {"-R", "-h", host, "-d", out});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "kwacctmrg: No history file is available on host " + host + ".\n");
    long long records = 0;
    for (const std::string& f : names_in(out)) records += (long long)recordsOf(out + "/" + f).size();
    EXPECT_EQ(records, 2) << join(names_in(out));
    EXPECT_EQ(size_of(hist), 0);
}

// With GLOBAL_HISTORY empty kwacctmrg needs -d and takes nothing without
// it; without -h it asks the job queue daemon of every machine of the
// administration file.
TEST_F(HistoryCase, KwacctmrgNeedsAFolderAndAsksEveryMachineWithoutHosts)
{
    TestUser& u = user("vxhm5");
    ClusterRun::Lines lines;
    lines.config = {"GLOBAL_HISTORY ="};
    ASSERT_NO_FATAL_FAILURE(startCluster({}, {}, lines));
    std::string job = submit(u, jobFile(u, "one", "true"));
    ASSERT_FALSE(job.empty());
    ASSERT_EQ(awaitHistory(job).size(), 1u) << queue();
    const std::string hist = c->historyPath();
    const long long bytes = size_of(hist);
    ASSERT_GT(bytes, 0);

    CommandResult r = acctmrg(admin->name(), {"-h", c->host()});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "kwacctmrg: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user "
                                   "did not specify output directory.\n"))
        << r.output;
    EXPECT_EQ(size_of(hist), bytes);

    const std::string out = adminDir("merged");
    r = acctmrg(admin->name(), {"-d", out});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "kwacctmrg: History transferred successfully from " + c->host() + " (" +
                            std::to_string(bytes) + " bytes)\n");
    std::vector<std::string> files = names_in(out);
    ASSERT_EQ(files.size(), 1u) << join(files);
    EXPECT_EQ(recordsOf(out + "/" + files[0], job).size(), 1u);
    EXPECT_TRUE(wait_for([&] { return size_of(hist) == 0; }, kShowMs, 100)) << size_of(hist);
}

// kwsummary over the merged file: each user, the group and each class with
// its job and step counts, the burning step's CPU time; the selections by
// user, class and machine and the sections of jobs and machines narrow the
// report as asked.
TEST_F(HistoryCase, KwsummaryReportsTheMergedFile)
{
    TestUser& a = user("vxhm2a");
    TestUser& b = user("vxhm2b");
    std::string jobA, jobB;
    ASSERT_NO_FATAL_FAILURE(twoJobsEnd(a, b, jobA, jobB));
    // Without a file: the daemon's own history.
    CommandResult local = c->run("root", {"kwsummary"}, "/");
    EXPECT_EQ(local.status, 0) << local.output;
    EXPECT_EQ(counts_of(local.output, "User", "TOTAL"), "2 2") << local.output;
    const std::string merged = collect("merged");
    ASSERT_FALSE(merged.empty());

    CommandResult r = c->run(admin->name(), {"kwsummary", merged}, "/");
    ASSERT_EQ(r.status, 0) << r.output;
    struct Row {
        const char* title;
        std::string name, counts;   // the name's jobs and steps
    };
    const std::vector<Row> rows = {
        {"User", a.name(), "1 1"},     {"User", b.name(), "1 1"},     {"User", "TOTAL", "2 2"},
        {"Group", "No_Group", "2 2"},  {"Class", "small", "1 1"},     {"Class", "large", "1 1"},
        {"Class", "TOTAL", "2 2"},     {"Account", "No_Account", "2 2"},
    };
    for (const Row& w : rows) {
        std::vector<std::string> got = words(summary_row(r.output, w.title, w.name));
        ASSERT_EQ(got.size(), 4u) << w.title << " " << w.name << "\n" << r.output;
        EXPECT_EQ(got[1] + " " + got[2], w.counts) << w.title << " " << w.name << "\n" << r.output;
    }
    std::vector<std::string> burnt = words(summary_row(r.output, "User", a.name()));
    ASSERT_EQ(burnt.size(), 4u);
    EXPECT_NE(burnt[3], "00:00:00") << r.output;
    EXPECT_EQ(burnt[3].size(), 8u) << r.output;

    struct Selection {
        std::vector<std::string> args;
        const char* title;
        std::string name, counts, absent;   // a row that must be there, one that must not
        size_t cells;                       // of the row
    };
    const std::vector<Selection> selections = {
        {{"-u", a.name()}, "User", "TOTAL", "1 1", b.name(), 4},
        {{"-c", "large"}, "Class", "TOTAL", "1 1", "small", 4},
        {{"-d", "jobid"}, "JobID", jobB, "1 1", "", 4},
        {{"-r", "avgthroughput"}, "User", a.name(), "1 1", "", 6},
        // The records name the machine the steps ran on.
        {{"-a", c->host()}, "User", "TOTAL", "2 2", "", 4},
        {{"-a", "elsewhere.invalid"}, "User", "TOTAL", "0 0", a.name(), 4},
        {{"-d", "allocated"}, "Allocated", c->host(), "2 2", "unknown", 4},
    };
    for (const Selection& s : selections) {
        std::vector<std::string> args = {"kwsummary"};
        args.insert(args.end(), s.args.begin(), s.args.end());
        args.push_back(merged);
        CommandResult q = c->run(admin->name(), args, "/");
        ASSERT_EQ(q.status, 0) << s.args[1] << "\n" << q.output;
        std::vector<std::string> got = words(summary_row(q.output, s.title, s.name));
        ASSERT_EQ(got.size(), s.cells) << s.args[1] << "\n" << q.output;
        EXPECT_EQ(got[1] + " " + got[2], s.counts) << s.args[1] << "\n" << q.output;
        if (!s.absent.empty()) {
            EXPECT_EQ(summary_row(q.output, s.title, s.absent), "") << q.output;
        }
    }

    // A later job collected into a second file: one report over both.
    std::string later = submit(b, jobFile(b, "later", "true", "# @ class = large\n"));
    ASSERT_EQ(awaitHistory(later).size(), 1u) << queue();
    const std::string second = collect("second");
    ASSERT_FALSE(second.empty());
    r = c->run(admin->name(), {"kwsummary", merged, second}, "/");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(sections_of(r.output, "User"), 1) << r.output;
    EXPECT_EQ(counts_of(r.output, "User", b.name()), "2 2") << r.output;
    EXPECT_EQ(counts_of(r.output, "User", "TOTAL"), "3 3") << r.output;
}

// The identifier of a job that u sends straight to the job queue daemon
// (no command names a tracker program), its steps naming tracker with the
// argument text; empty when the daemon did not take it.
std::string send_tracked_job(ClusterRun& c, TestUser& u, const std::string& file, const std::string& tracker,
                             const std::string& arguments)
{
    const std::string sender = test_program_dir() + "/helper_daemon_sender";
    const std::vector<std::string> to = {"--port", std::to_string(c.port("SCHEDD_STREAM_PORT")), "--host", c.host()};
    std::vector<std::string> args = {sender, "--body", "getjobid"};
    args.insert(args.end(), to.begin(), to.end());
    // The machine may be listed before its job queue daemon listens: the
    // draw is asked again, bounded, until a number comes (a draw that
    // found no daemon took none).
    std::string n;
    wait_for([&] {
        std::string drawn = c.run(u.name(), args).output;
        if (drawn.compare(0, 7, "number ") == 0 && std::atoi(drawn.c_str() + 7) > 0)
            n = drawn.substr(7, drawn.find('\n') - 7);
        return !n.empty();
    }, kShowMs, 200);
    if (n.empty()) return "";
    args = {sender, "--body", "job:" + file + ":" + n, "--tracker", tracker, "--tracker-args", arguments};
    args.insert(args.end(), to.begin(), to.end());
    if (!contains(c.run(u.name(), args).output, "arrived 1 1\n")) return "";
    return c.host() + "." + n;
}

// The group ids of name as id -G shows them for a login of name.
std::set<std::string> groups_of(const TestUser& u)
{
    std::vector<gid_t> g(64);
    int n = (int)g.size();
    std::set<std::string> out;
    if (getgrouplist(u.name().c_str(), u.gid(), g.data(), &n) < 0) return out;
    for (int i = 0; i < n; i++) out.insert(std::to_string(g[(size_t)i]));
    return out;
}

std::set<std::string> word_set(const std::string& text)
{
    std::vector<std::string> w = words(text);
    return std::set<std::string>(w.begin(), w.end());
}

// A step's tracker runs when the step starts and when it ends, each time
// with its name, the step, the argument text as one argument, the state's
// name and the completion code, as the owner with the owner's groups and
// none of the daemon's descriptors; what it writes to its error output is
// logged. A tracker its owner cannot execute is logged at both runs.
TEST_F(HistoryCase, ATrackerRunsAsItsOwnerWhenTheStepStartsAndEnds)
{
    TestUser& u = user("vxhm3");
    ASSERT_NO_FATAL_FAILURE(startCluster());
    const std::string dir = c->jobDir(u);
    const std::string tracker = dir + "/tracker.sh";
    std::ofstream(tracker) << "#!/bin/sh\n"
                           << "out=" << dir << "/track.$3\n"
                           // In a subshell, so that the shell itself keeps no
                           // copy of a redirected output while it is listed.
                           << "( ls -l /proc/$$/fd ) > $out.fd\n"
                           << "printf '%s|%s|%s|%s|%s|%s\\n' \"$#\" \"$0\" \"$1\" \"$2\" \"$3\" \"$4\" > $out.args\n"
                           << "{ id -u; id -g; id -G; } > $out.id\n"
                           << "echo \"tracker saw $3\" >&2\n"
                           << "echo done > $out.done\n";
    ASSERT_EQ(chown(tracker.c_str(), u.uid(), u.gid()), 0);
    ASSERT_EQ(chmod(tracker.c_str(), 0755), 0);
    std::string job = send_tracked_job(*c, u, jobFile(u, "tracked", "true"), tracker, "two words");
    ASSERT_FALSE(job.empty()) << scheddLog();
    const std::string step = job + ".0";
    for (const char* state : {"Running", "Completed"})
        ASSERT_TRUE(wait_for([&] { return access((dir + "/track." + state + ".done").c_str(), F_OK) == 0; }, kJobMs,
                             100))
            << state << "\n" << queue();

    const std::set<std::string> groups = groups_of(u);
    ASSERT_FALSE(groups.empty());
    for (const char* state : {"Running", "Completed"}) {
        SCOPED_TRACE(state);
        EXPECT_EQ(read_file(dir + "/track." + state + ".args"),
                  "4|" + tracker + "|" + step + "|two words|" + state + "|0\n");
        std::istringstream id(read_file(dir + "/track." + state + ".id"));
        std::string uid, gid, all;
        std::getline(id, uid);
        std::getline(id, gid);
        std::getline(id, all);
        EXPECT_EQ(uid, std::to_string(u.uid()));
        EXPECT_EQ(gid, std::to_string(u.gid()));
        EXPECT_EQ(word_set(all), groups) << all;
        // Past the three the daemon gives, only the shell's own script.
        std::string fds = read_file(dir + "/track." + state + ".fd");
        for (const std::string& l : lines_with(fds, " -> ")) {
            size_t arrow = l.find(" -> ");
            int fd = std::atoi(l.c_str() + l.rfind(' ', arrow - 1) + 1);
            if (fd > 2) {
                EXPECT_EQ(l.substr(arrow + 4), tracker) << fds;
            }
        }
        EXPECT_FALSE(contains(fds, "socket:")) << fds;
        EXPECT_TRUE(wait_for([&] { return contains(scheddLog(), "\ttracker saw " + std::string(state)); }, kShowMs,
                             100));
    }
    std::string log = scheddLog();
    size_t first = log.find("Output from monitor program:");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_LT(first, log.find("\ttracker saw Running")) << log;
    EXPECT_EQ(awaitHistory(job).size(), 1u);

    const std::string unexecutable = dir + "/unexecutable.sh";
    std::ofstream(unexecutable) << "#!/bin/sh\necho never >&2\n";
    ASSERT_EQ(chown(unexecutable.c_str(), u.uid(), u.gid()), 0);
    ASSERT_EQ(chmod(unexecutable.c_str(), 0644), 0);
    std::string other = send_tracked_job(*c, u, jobFile(u, "untracked", "true"), unexecutable, "x");
    ASSERT_FALSE(other.empty()) << scheddLog();
    EXPECT_EQ(awaitHistory(other).size(), 1u);
    const std::string failed = "Error: exec of monitor process failed. errno = 13 (Permission denied)";
    const std::string unspawned = "Unable to spawn tracker process(" + unexecutable + ")";
    EXPECT_TRUE(wait_for([&] { return lines_with(scheddLog(), unspawned).size() == 2; }, kShowMs, 100))
        << scheddLog();
    EXPECT_EQ(lines_with(scheddLog(), failed).size(), 2u) << scheddLog();
    EXPECT_FALSE(contains(scheddLog(), "\tnever"));
}

// A step whose environment begins with GLOBUS_NOTIFY_USER=YES gets one
// line in the file of its second entry at every change of its state,
// written by its owner; a file only root could make gets none, and each
// change is logged instead.
TEST_F(HistoryCase, AGlobusStepGetsALinePerStateChangeInItsOwnersLog)
{
    TestUser& u = user("vxhm4");
    ASSERT_NO_FATAL_FAILURE(startCluster());
    const std::string dir = c->jobDir(u);
    const std::string rootOnly = c->dir() + "/rootonly";
    ASSERT_EQ(mkdir(rootOnly.c_str(), 0755), 0);
    struct Row {
        const char* name;
        std::string path;
        bool written;
    };
    const std::vector<Row> rows = {{"mine", dir + "/mine.log", true}, {"rootonly", rootOnly + "/root.log", false}};
    // Idle at arrival, Pending, Starting, Running, Completed with the exit
    // code of the step.
    const std::vector<std::pair<int, int>> filed = {{1, 0}, {1, 0}, {2, 0}, {2, 0}, {8, 3}};
    for (const Row& w : rows) {
        SCOPED_TRACE(w.name);
        std::string job = submit(u, jobFile(u, w.name, "exit 3",
                                            "# @ environment = GLOBUS_NOTIFY_USER=YES; GLOBUS_LOG=" + w.path + "\n"));
        ASSERT_FALSE(job.empty());
        ASSERT_EQ(awaitHistory(job).size(), 1u) << queue();
        const std::string step = job + ".0";
        const std::string logged = "Cannot open globus Vorlane log file for " + step + ".";
        if (!w.written) {
            EXPECT_TRUE(wait_for([&] { return lines_with(scheddLog(), logged).size() >= filed.size(); }, kShowMs, 100))
                << scheddLog();
            EXPECT_EQ(lines_with(scheddLog(), logged).size(), filed.size());
            EXPECT_NE(access(w.path.c_str(), F_OK), 0);
            continue;
        }
        std::vector<std::string> lines;
        EXPECT_TRUE(wait_for([&] { return (lines = lines_with(read_file(w.path), ";" + step + ";")).size() >=
                                          filed.size(); },
                             kShowMs, 100));
        ASSERT_EQ(lines.size(), filed.size()) << read_file(w.path);
        for (size_t i = 0; i < lines.size(); i++) {
            int when = 0, cls = -1, code = -1;
            char id[256] = {0};
            ASSERT_EQ(sscanf(lines[i].c_str(), "001;%d;%255[^;];%d;%d", &when, id, &cls, &code), 4) << lines[i];
            EXPECT_EQ(std::string(id), step);
            EXPECT_EQ(std::make_pair(cls, code), filed[i]) << lines[i];
        }
        struct stat st;
        ASSERT_EQ(stat(w.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, u.uid()) << "written by the job's owner";
        EXPECT_TRUE(lines_with(scheddLog(), logged).empty());
    }
}

}  // namespace
