// The one-machine cluster end to end, as a user and an administrator see
// it: commands' output, files, processes and the job history. Every case
// has its own run directory, ports and munged, and its own test users;
// a case that fails still stops its master's process tree by pid. A case
// whose programs are not built yet is skipped with the names of the
// missing ones, so the cases run by themselves once the daemons exist.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_case.h"
#include "cluster_run.h"
#include "cpu_topology_tree.h"
#include "file_text.h"
#include "kwapi/config/config_reader.h"
#include "kwapi/config/config_store.h"
#include "wait_for.h"

namespace {

int exit_status(const std::string& line)
{
    int code = std::atoi(field(line, "completion_code").c_str());
    return WIFEXITED(code) ? WEXITSTATUS(code) : -1;
}

uid_t uid_of(pid_t p)
{
    struct stat st;
    return stat(("/proc/" + std::to_string(p)).c_str(), &st) == 0 ? st.st_uid : (uid_t)-1;
}

bool process_of_user_left(uid_t uid)
{
    DIR* d = opendir("/proc");
    bool found = false;
    while (struct dirent* e = d ? readdir(d) : nullptr)
        if (atoi(e->d_name) > 0 && uid_of(atoi(e->d_name)) == uid && process_state(atoi(e->d_name)) != 'Z')
            found = true;
    if (d) closedir(d);
    return found;
}

// The executions of a shell by a process running as root (effective uid
// 0) in a trace of strace -f -e trace=execve,set*uid,clone,clone3,fork,
// vfork; userShells counts those under another uid. strace writes
// "PID call(args) = result"; a call another process interrupts is split
// into "call(args <unfinished ...>" and "<... call resumed>...) = result",
// and a child's first lines may come before its parent's fork result, so
// the trace is read whole before any execution is judged.
// The most jobs that ran at once, from the start and end times each of the
// n jobs printed into <prefix><i>.out; -1 when one printed none.
int most_at_once(const std::string& prefix, int n)
{
    std::vector<std::pair<double, int>> events;
    for (int i = 0; i < n; i++) {
        std::istringstream in(read_file(prefix + std::to_string(i) + ".out"));
        double a = 0, b = 0;
        if (!(in >> a >> b)) {
            ADD_FAILURE() << "job " << i << " printed no times";
            return -1;
        }
        events.push_back({a, 1});
        events.push_back({b, -1});
    }
    std::sort(events.begin(), events.end());
    int now = 0, most = 0;
    for (auto& e : events) most = std::max(most, now += e.second);
    return most;
}

// The numbers of a CPU text of the daemons ("0-1,3").
std::set<int> cpu_numbers(const std::string& text)
{
    std::set<int> out;
    std::istringstream in(text);
    for (std::string range; std::getline(in, range, ',');) {
        size_t dash = range.find('-');
        int a = std::atoi(range.c_str());
        int b = dash == std::string::npos ? a : std::atoi(range.c_str() + dash + 1);
        for (int i = a; i <= b; i++) out.insert(i);
    }
    return out;
}

// Whether text is a CPU text: digits, with commas and dashes between.
bool is_cpu_text(const std::string& text)
{
    return !text.empty() && std::isdigit((unsigned char)text[0]) && std::isdigit((unsigned char)text.back()) &&
           text.find_first_not_of("0123456789,-") == std::string::npos;
}

// The MCMs of the machine in kwstatus -l, by id: its "Mcms" line holds
// "MCM<id>:  Physical Id: <id>  Cpus: <CPUs>" for each.
std::map<int, std::set<int>> mcms_of(const std::string& listing)
{
    std::map<int, std::set<int>> out;
    for (const std::string& line : lines_with(listing, "Mcms ")) {
        std::istringstream in(line.substr(line.find('=') + 1));
        int id = -1;
        for (std::string w, last; in >> w; last = w) {
            if (w.compare(0, 3, "MCM") == 0 && w.back() == ':') id = std::atoi(w.c_str() + 3);
            if (last == "Cpus:" && id >= 0) out[id] = cpu_numbers(w);
        }
    }
    return out;
}

// The CPUs of each task of a parallel step on its machine, as kwq -l ends
// the node's "Allocated Hosts" line with them: ",<CPUs>" a task, after the
// adapters (or -1).
std::vector<std::set<int>> task_cpus(const std::string& listing)
{
    std::vector<std::set<int>> out;
    for (const std::string& line : lines_with(listing, "Allocated Hosts : ")) {
        std::vector<std::string> items;
        std::istringstream in(line.substr(line.rfind(':') + 1));
        for (std::string item; std::getline(in, item, ',');) items.push_back(item);
        while (!items.empty() && is_cpu_text(items.back())) {
            out.insert(out.begin(), cpu_numbers(items.back()));
            items.pop_back();
        }
    }
    return out;
}

std::vector<std::string> root_shells(const std::string& trace, int& userShells)
{
    struct Event {
        size_t at;
        int uid;             // effective uid set, or -1 for an execution
        std::string line;    // of an execution
        std::string path;
    };
    std::map<pid_t, std::vector<Event>> events;
    std::map<pid_t, std::pair<pid_t, size_t>> forkedBy;   // child -> parent, line
    std::map<pid_t, std::string> pendingExec;
    std::map<pid_t, std::string> pendingUid;   // the arguments of an interrupted uid change
    auto result = [](const std::string& l) {
        size_t eq = l.rfind(" = ");
        return eq == std::string::npos ? std::string("?") : l.substr(eq + 3, l.find(' ', eq + 3) - eq - 3);
    };
    std::istringstream in(trace);
    std::string line;
    for (size_t at = 0; std::getline(in, line); at++) {
        pid_t pid = std::atoi(line.c_str());
        // strace pads the pid with blanks to a fixed width.
        size_t sp = line.find(' ');
        if (pid <= 0 || sp == std::string::npos) continue;
        sp = line.find_first_not_of(' ', sp);
        if (sp == std::string::npos) continue;
        std::string rest = line.substr(sp);
        bool resumed = rest.compare(0, 5, "<... ") == 0;
        std::string call = resumed ? rest.substr(5, rest.find(' ', 5) - 5) : rest.substr(0, rest.find('('));
        bool unfinished = contains(rest, "<unfinished ...>");
        bool uidCall = call == "setuid" || call == "setreuid" || call == "setresuid";
        if (call == "execve" && !resumed) pendingExec[pid] = first_quoted(rest);
        // A call another process's line interrupted keeps its arguments on
        // the first line and its result on the resumed one.
        if (uidCall && unfinished) pendingUid[pid] = rest;
        if (unfinished || result(rest) == "?") continue;
        if (call == "clone" || call == "clone3" || call == "fork" || call == "vfork") {
            pid_t child = std::atoi(result(rest).c_str());
            if (child > 0) forkedBy[child] = {pid, at};
        } else if (uidCall) {
            std::string args = rest;
            if (resumed) {
                auto p = pendingUid.find(pid);
                if (p == pendingUid.end()) continue;
                args = p->second;
                pendingUid.erase(p);
            }
            if (result(rest) != "0") continue;
            int first = -2, second = -2;
            sscanf(args.c_str() + args.find('(') + 1, "%d, %d", &first, &second);
            int effective = call == "setuid" ? first : second;
            if (effective >= 0) events[pid].push_back({at, effective, "", ""});
        } else if (call == "execve" && result(rest) == "0") {
            events[pid].push_back({at, -1, line, pendingExec[pid]});
        }
    }
    // Whether pid runs as root just before line at.
    std::function<bool(pid_t, size_t)> rootAt = [&](pid_t pid, size_t at) {
        bool root = true;   // the traced tree starts as root
        auto f = forkedBy.find(pid);
        if (f != forkedBy.end() && f->second.first != pid) root = rootAt(f->second.first, f->second.second);
        for (const Event& e : events[pid])
            if (e.at < at && e.uid >= 0) root = e.uid == 0;
        return root;
    };
    const std::set<std::string> shells = {"sh", "bash", "dash", "zsh", "ksh", "csh", "tcsh"};
    std::vector<std::string> bad;
    for (auto& kv : events)
        for (const Event& e : kv.second) {
            if (e.uid >= 0 || !shells.count(e.path.substr(e.path.rfind('/') + 1))) continue;
            if (rootAt(kv.first, e.at)) bad.push_back(e.line);
            else userShells++;
        }
    return bad;
}

// The suite's name gives every case the "cluster." prefix in CTest.
using cluster = ClusterCase;

// The generated configuration reads without an error or a warning, names
// this host as central manager and machine, gives every listener its own
// port, keeps history, log and spool inside the run directory, and lays out
// the directories with their owners and modes.
TEST_F(cluster, GeneratedConfigurationReadsCleanly)
{
    TestUser adm(admin_name());
    ASSERT_TRUE(adm.ok());
    ASSERT_TRUE(c->prepare(adm.name(), {"--max-starters", "3"})) << c->error();
    ConfigStore s;
    ASSERT_EQ(s.load(c->config().c_str(), 1), 1);
    for (const ConfigDiag& d : s.diagnostics()) ADD_FAILURE() << d.text;
    EXPECT_EQ(s.get_list("CENTRAL_MANAGER_LIST"), std::vector<std::string>{c->host()});
    EXPECT_EQ(s.get_list("MACHINE_LIST"), std::vector<std::string>{c->host()});
    EXPECT_EQ(s.get_string("VORAX_USER"), adm.name());
    EXPECT_EQ(s.get_int("MAX_STARTERS"), 3);
    EXPECT_EQ(s.get_string("SCHEDULER_TYPE"), "BACKFILL");
    EXPECT_EQ(s.get_bool("SCHEDD_RUNS_HERE"), 1);
    EXPECT_EQ(s.get_bool("STARTD_RUNS_HERE"), 1);
    EXPECT_EQ(s.get_bool("X_RUNS_HERE", 1), 0);
    std::set<int> ports;
    for (const char* k : {"NEGOTIATOR_STREAM_PORT", "COLLECTOR_DGRAM_PORT", "SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT",
                          "STARTD_STREAM_PORT", "STARTD_DGRAM_PORT", "MASTER_STREAM_PORT", "MASTER_DGRAM_PORT"}) {
        EXPECT_EQ(s.get_int(k), c->port(k)) << k;
        ports.insert(s.get_int(k));
    }
    EXPECT_EQ(ports.size(), 8u);
    for (const char* k : {"HISTORY", "LOG", "SPOOL", "EXECUTE", "COMM", "MASTER_LOG", "SCHEDD_LOG"})
        EXPECT_EQ(s.get_string(k).compare(0, c->dir().size() + 1, c->dir() + "/"), 0) << k << " " << s.get_string(k);
    EXPECT_NE(s.stanza_count(6), 0);   // the machine stanzas

    struct Layout {
        const char* path;
        mode_t mode;
        bool admin;
    } layout[] = {{"", 0755, false},       {"/comm", 0755, true},  {"/execute", 0755, false},
                  {"/execute/terminated", 0700, false}, {"/spool", 0700, false}, {"/log", 0700, false},
                  {"/Vorax_config", 0644, false}};
    for (const Layout& l : layout) {
        struct stat st;
        ASSERT_EQ(lstat((c->dir() + l.path).c_str(), &st), 0) << l.path;
        EXPECT_EQ(st.st_mode & 07777, l.mode) << l.path;
        EXPECT_EQ(st.st_uid, l.admin ? adm.uid() : 0u) << l.path;
    }
}

// The shell check of the traced case reads strace's forms: a uid change
// and back, a child whose lines come before its parent's fork result, pids
// padded with blanks, and split calls.
TEST_F(cluster, ShellCheckReadsTraces)
{
    struct Case {
        const char* trace;
        int rootShells, userShells;
    } cases[] = {
        {"10 execve(\"/usr/bin/Vorax_master\", [\"Vorax_master\"], 0x1) = 0\n"
         "10 clone(child_stack=NULL, flags=SIGCHLD) = 11\n"
         "11 execve(\"/bin/sh\", [\"sh\", \"-c\", \"x\"], 0x1) = 0\n",
         1, 0},
        {"10 clone(child_stack=NULL, flags=SIGCHLD) = 11\n"
         "11 setreuid(1002, -1) = 0\n"
         "11 setresuid(-1, 1002, -1) = 0\n"
         "11 execve(\"/bin/sh\", [\"sh\"], 0x1) = 0\n"
         "11 setresuid(-1, 0, -1) = 0\n"
         "11 execve(\"/usr/bin/bash\", [\"bash\"], 0x1) = 0\n",
         1, 1},
        {"12  clone(child_stack=NULL, flags=SIGCHLD) = 13\n"
         "13  setresuid(1002, 1002, 1002)       = 0\n"
         "13  execve(\"/bin/sh\", [\"/bin/sh\", \"-c\", \"exec x\"], 0x1) = 0\n"
         "12  execve(\"/bin/bash\", [\"bash\"], 0x1) = 0\n",
         1, 1},
        {"10 setuid(1002) = 0\n"
         "10 vfork( <unfinished ...>\n"
         "12 execve(\"/bin/dash\", [\"dash\"], 0x1 <unfinished ...>\n"
         "10 <... vfork resumed>) = 12\n"
         "12 <... execve resumed>) = 0\n"
         "12 execve(\"/bin/sh\", [\"sh\"], 0x1) = -1 ENOENT (No such file or directory)\n",
         0, 1},
        // A uid change interrupted by another process's line, and one that
        // failed after it was interrupted.
        {"20 clone(child_stack=NULL, flags=SIGCHLD) = 21\n"
         "21 setresuid(1408, 1408, 1408 <unfinished ...>\n"
         "20 clone(child_stack=NULL, flags=SIGCHLD) = 22\n"
         "21 <... setresuid resumed>)          = 0\n"
         "21 execve(\"/bin/sh\", [\"/bin/sh\", \"-c\", \"exec x\"], 0x1) = 0\n"
         "22 setresuid(1408, 1408, 1408 <unfinished ...>\n"
         "22 <... setresuid resumed>)          = -1 EPERM (Operation not permitted)\n"
         "22 execve(\"/bin/sh\", [\"sh\"], 0x1) = 0\n",
         1, 1},
    };
    for (const Case& k : cases) {
        int user = 0;
        EXPECT_EQ(root_shells(k.trace, user).size(), (size_t)k.rootShells) << k.trace;
        EXPECT_EQ(user, k.userShells) << k.trace;
    }
}

// 1. One job as a test user, from submission to history.
TEST_F(cluster, OneJobAsATestUser)
{
    NEEDS_ROAD();
    MailRecorder mail;
    ASSERT_TRUE(mail.ok());
    startCluster({"--mail", mail.program()});
    TestUser& u = user("vxjob1");
    std::string dir = c->jobDir(u);
    // Listed first by the job queue daemon's report, the machine shows its
    // execution daemon's state once that daemon has reported.
    EXPECT_TRUE(wait_for([&] { return startdState() == "Idle"; }, 20000)) << kwstatus();
    std::string file = jobFile(u, "one",
                               "echo \"uid=$(id -u) name=$(id -un)\"\n"
                               "n=0; while [ ! -e go ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done",
                               "# @ notification = complete\n");
    std::string job = submit(u, file);
    ASSERT_FALSE(job.empty());
    EXPECT_TRUE(wait_for([&] { return contains(c->run(u.name(), {"kwq"}).output, job); }, 10000));
    EXPECT_TRUE(wait_for([&] { std::string st = startdState(); return !st.empty() && st != "Idle"; }, kJobMs))
        << "the machine never got busy: " << kwstatus();
    std::ofstream(dir + "/go").close();
    std::vector<std::string> h = awaitHistory(job);
    ASSERT_EQ(h.size(), 1u) << "no history record for " << job;
    EXPECT_EQ(exit_status(h[0]), 0) << h[0];
    EXPECT_EQ(field(h[0], "owner"), u.name());
    EXPECT_TRUE(wait_for([&] { return !contains(c->run(u.name(), {"kwq"}).output, job); }, 20000));
    EXPECT_TRUE(wait_for([&] { return startdState() == "Idle"; }, 20000)) << kwstatus();

    struct stat st;
    ASSERT_EQ(stat((dir + "/one.out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, u.uid());
    EXPECT_EQ(read_file(dir + "/one.out"), "uid=" + std::to_string(u.uid()) + " name=" + u.name() + "\n");
    // The starter removes an error file the step left empty.
    if (stat((dir + "/one.err").c_str(), &st) == 0) {
        EXPECT_EQ(st.st_size, 0);
    }
    EXPECT_TRUE(wait_for(
        [&] {
            std::vector<std::string> e = entries(c->dir() + "/execute");
            return e == std::vector<std::string>{"terminated"} && entries(c->dir() + "/execute/terminated").empty();
        },
        20000))
        << "left in execute: " << join(entries(c->dir() + "/execute")) << " / terminated: "
        << join(entries(c->dir() + "/execute/terminated"));
    // The notification setting "complete" asks for one mail at the end.
    EXPECT_TRUE(wait_for([&] { return mail.anyCarries(job); }, 20000)) << "no mail about " << job;
    // Exactly one record, also after the cluster settled.
    EXPECT_EQ(c->historyLines(job).size(), 1u);
}

// 2. A failing program, a job of root and a job command file with a bad
// keyword.
TEST_F(cluster, ExitStatusRootJobAndBadKeyword)
{
    NEEDS_ROAD();
    startCluster();
    TestUser& u = user("vxjob2");
    std::string three = submit(u, jobFile(u, "three", "exit 3"));
    std::vector<std::string> h = awaitHistory(three);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(exit_status(h[0]), 3) << h[0];

    std::string marker = c->jobDir(u) + "/ran-as-root";
    std::string rootFile = jobFile(u, "byroot", "touch " + marker);
    CommandResult r = c->run("root", {"kwsubmit", rootFile}, c->jobDir(u));
    EXPECT_NE(r.status, 0) << "a job of root was accepted: " << r.output;

    std::string bad = jobFile(u, "bad", "true", "# @ no_such_keyword = 1\n");
    size_t before = c->historyLines().size();
    r = c->run(u.name(), {"kwsubmit", bad}, c->jobDir(u));
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.output, "kwsubmit")) << r.output;
    EXPECT_FALSE(contains(c->run(u.name(), {"kwq"}).output, "bad")) << "a refused job was queued";

    // A later job runs to its end: what was refused before it never ran.
    std::string after = submit(u, jobFile(u, "after", "true"));
    EXPECT_EQ(awaitHistory(after).size(), 1u);
    EXPECT_EQ(c->historyLines().size(), before + 1);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the job of root ran";
}

// 3. More jobs than MAX_STARTERS: at most that many run at once, and all
// complete.
TEST_F(cluster, MoreJobsThanMaxStartersQueue)
{
    NEEDS_ROAD();
    const int starters = 2, n = 6;
    startCluster({"--max-starters", std::to_string(starters)});
    TestUser& u = user("vxjob3");
    std::vector<std::string> ids;
    for (int i = 0; i < n; i++)
        ids.push_back(submit(u, jobFile(u, "q" + std::to_string(i),
                                        "date +%s.%N; n=0; while [ $n -lt 10 ]; do sleep 0.1; n=$((n+1)); done; "
                                        "date +%s.%N")));
    for (const std::string& id : ids) EXPECT_EQ(awaitHistory(id).size(), 1u) << id;
    const int most = most_at_once(c->jobDir(u) + "/q", n);
    EXPECT_LE(most, starters);
    EXPECT_GE(most, 1);
}

// Under the default scheduler (hold-and-defer) three serial jobs on two
// starters, each waiting for its own go file: two run at once (kwq shows
// them R, each has written its start mark) and the third stays Idle over
// the negotiations that follow; once one of the two is let go the third
// starts. Each ends with one history record, never more than two ran at
// once, and the negotiator dispatches rather than saying it cannot. A job
// ahead of them whose requirements no machine meets stays Idle without
// holding them up.
TEST_F(cluster, HoldAndDeferRunsSerialJobsWithinMaxStarters)
{
    NEEDS_ROAD();
    const int starters = 2, n = 3;
    startCluster({"--max-starters", std::to_string(starters), "--scheduler", "KW_DEFAULT"});
    TestUser& u = user("vxhdf1");
    const std::string dir = c->jobDir(u);
    const std::string nowhere =
        submit(u, jobFile(u, "nowhere", "true", "# @ requirements = (Machine == \"nowhere.invalid\")\n"));
    std::vector<std::string> ids;
    for (int i = 0; i < n; i++) {
        const std::string name = "h" + std::to_string(i);
        ids.push_back(submit(u, jobFile(u, name,
                                        "date +%s.%N; touch " + name + ".started; n=0; while [ ! -e " + name +
                                            ".go ] && [ $n -lt 1800 ]; do sleep 0.1; n=$((n+1)); done; date +%s.%N")));
        ASSERT_FALSE(ids.back().empty());
    }
    auto started = [&] {
        std::vector<int> out;
        for (int i = 0; i < n; i++)
            if (access((dir + "/h" + std::to_string(i) + ".started").c_str(), F_OK) == 0) out.push_back(i);
        return out;
    };
    auto state = [&](int i) { return cellAfterTime(ids[i] + ".0", 1); };
    auto letGo = [&](int i) { std::ofstream(dir + "/h" + std::to_string(i) + ".go").close(); };
    auto negotiatorLog = [&] { return read_file(c->dir() + "/log/NegotiatorLog"); };
    const std::string negotiation = "Do_negotiations time = ";

    ASSERT_TRUE(wait_for([&] { return started().size() >= 2u; }, kJobMs)) << queue();
    std::vector<int> first = started();
    ASSERT_EQ(first.size(), 2u) << "more jobs started than there are starters: " << queue();
    int third = 0;
    while (third == first[0] || third == first[1]) third++;
    for (int i : first) EXPECT_TRUE(wait_for([&] { return state(i) == "R"; }, kShowMs, 200)) << ids[i] << "\n" << queue();
    // Two more negotiations pass with both starters busy: the third is
    // still Idle and has not started.
    const int before = occurrences(negotiatorLog(), negotiation);
    EXPECT_TRUE(wait_for([&] { return occurrences(negotiatorLog(), negotiation) >= before + 2; }, kShowMs, 200))
        << "no negotiation after the two started";
    EXPECT_EQ(state(third), "I") << queue();
    EXPECT_EQ(started(), first) << queue();

    letGo(first[0]);
    EXPECT_EQ(awaitHistory(ids[first[0]]).size(), 1u) << ids[first[0]];
    EXPECT_TRUE(wait_for([&] { return started().size() == 3u; }, kJobMs)) << "the third never started: " << queue();
    EXPECT_TRUE(wait_for([&] { return state(third) == "R"; }, kShowMs, 200)) << queue();
    EXPECT_EQ(state(first[1]), "R") << queue();
    letGo(first[1]);
    letGo(third);
    for (const std::string& id : ids) EXPECT_EQ(awaitHistory(id).size(), 1u) << id;
    EXPECT_EQ(most_at_once(dir + "/h", n), starters);
    std::string all;
    for (const std::string& e : entries(c->dir() + "/log")) all += read_file(c->dir() + "/log/" + e);
    EXPECT_NE(all.find("The Hold_and_Defer scheduler will be used."), std::string::npos);
    EXPECT_EQ(all.find("cannot dispatch in this release"), std::string::npos);
    EXPECT_EQ(cellAfterTime(nowhere + ".0", 1), "I") << queue();
    EXPECT_TRUE(c->historyLines(nowhere).empty());
    // One record each, also once the cluster has settled.
    for (const std::string& id : ids) EXPECT_EQ(c->historyLines(id).size(), 1u) << id;
}

// 4. The master restarts a killed execution daemon and job queue daemon;
// their steps are recovered and complete, each with one history record.
TEST_F(cluster, KilledDaemonsAreRestartedAndJobsRecover)
{
    NEEDS_ROAD();
    startCluster({"--max-starters", "1"});
    TestUser& u = user("vxjob4");
    std::string dir = c->jobDir(u);
    std::string wait = "touch started.$$; n=0; while [ ! -e go ] && [ $n -lt 900 ]; do sleep 0.1; n=$((n+1)); done";
    std::string first = submit(u, jobFile(u, "sleeper", wait));
    ASSERT_TRUE(wait_for([&] {
        for (const std::string& e : entries(dir))
            if (e.compare(0, 8, "started.") == 0) return true;
        return false;
    }, kJobMs));
    EXPECT_TRUE(killAndAwaitRestart("Vorax_startd")) << "Vorax_startd was not restarted";
    std::ofstream(dir + "/go").close();
    std::vector<std::string> h = awaitHistory(first);
    EXPECT_EQ(h.size(), 1u);
    unlink((dir + "/go").c_str());

    // Jobs waiting in the queue survive the job queue daemon's death.
    std::vector<std::string> waiting = {submit(u, jobFile(u, "w1", wait)), submit(u, jobFile(u, "w2", wait))};
    EXPECT_TRUE(killAndAwaitRestart("Vorax_schedd")) << "Vorax_schedd was not restarted";
    for (const std::string& id : waiting)
        EXPECT_TRUE(wait_for([&] { return contains(c->run(u.name(), {"kwq"}).output, id); }, 30000)) << id;
    std::ofstream(dir + "/go").close();
    for (const std::string& id : waiting) EXPECT_EQ(awaitHistory(id).size(), 1u) << id;
    EXPECT_EQ(c->historyLines(first).size(), 1u);
}


// Exclusive CPUs on a master whose daemons may run on CPUs 0 and 1 alone:
// of three jobs two run at once, one on each; the third is rejected for
// want of a CPU and runs once one is free. A starter that outlives a
// killed execution daemon keeps its CPU, and the next step gets the other.
TEST_F(cluster, ExclusiveCpusAreSharedOutAndKeptOverARestart)
{
    NEEDS_ROAD();
    if (access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/taskset";
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    if (!CPU_ISSET(0, &own) || !CPU_ISSET(1, &own)) GTEST_SKIP() << "CPUs 0 and 1 are not both this test's";
    admin.reset(new TestUser(admin_name()));
    ASSERT_TRUE(admin->ok()) << "cannot make the administrative account";
    ClusterRun::Lines lines;
    // A refused step may come back to this machine soon.
    lines.config = {"CPU_AFFINITY = LOGICAL", "STARTD_DEBUG = D_AFFINITY", "NEGOTIATOR_REJECT_DEFER = 5"};
    ASSERT_TRUE(c->prepare(admin->name(), {"--max-starters", "3"}, lines)) << c->error();
    ASSERT_TRUE(c->startMaster({}, 60000, {"/usr/bin/taskset", "-c", "0,1"})) << c->error();
    TestUser& u = user("vxcpu1");
    const std::string dir = c->jobDir(u);
    // Each job writes the CPUs it may run on when it starts and again when
    // it is let go.
    auto job = [&](const std::string& name) {
        const std::string cpus = "grep Cpus_allowed_list /proc/self/status | cut -f2 >> " + name + ".cpu";
        return submit(u, jobFile(u, name,
                                 cpus + "\nn=0; while [ ! -e " + name + ".go ] && [ $n -lt 1800 ]; do sleep 0.1; "
                                        "n=$((n+1)); done\n" + cpus));
    };
    auto cpusOf = [&](const std::string& name) { return lines_with(read_file(dir + "/" + name + ".cpu"), ""); };
    auto firstCpu = [&](const std::string& name) {
        std::vector<std::string> l = cpusOf(name);
        return l.empty() ? std::string() : l[0];
    };
    auto letGo = [&](const std::string& name) { std::ofstream(dir + "/" + name + ".go").close(); };
    auto logs = [&] {
        std::string all;
        for (const std::string& e : entries(c->dir() + "/log")) all += read_file(c->dir() + "/log/" + e);
        return all;
    };
    const std::string busy = "All available CPUs on this machine are currently busy. Startd is unable to allocate "
                             "exclusive CPU for this job step.";

    std::string a = job("a");
    ASSERT_TRUE(wait_for([&] { return !firstCpu("a").empty(); }, kJobMs)) << kwstatus();
    std::string b = job("b");
    ASSERT_TRUE(wait_for([&] { return !firstCpu("b").empty(); }, kJobMs)) << kwstatus();
    EXPECT_EQ((std::set<std::string>{firstCpu("a"), firstCpu("b")}), (std::set<std::string>{"0", "1"}));
    std::string third = job("c");
    EXPECT_TRUE(wait_for([&] { return contains(logs(), busy); }, kJobMs)) << "the third job was not refused";
    EXPECT_TRUE(firstCpu("c").empty());
    letGo("a");
    EXPECT_EQ(awaitHistory(a).size(), 1u);
    ASSERT_TRUE(wait_for([&] { return !firstCpu("c").empty(); }, kJobMs)) << kwstatus();
    EXPECT_EQ(firstCpu("c"), firstCpu("a"));
    letGo("c");
    EXPECT_EQ(awaitHistory(third).size(), 1u);

    // b's starter survives the daemon.
    ASSERT_TRUE(killAndAwaitRestart("Vorax_startd")) << "Vorax_startd was not restarted";
    std::string d = job("d");
    ASSERT_TRUE(wait_for([&] { return !firstCpu("d").empty(); }, kJobMs)) << kwstatus();
    EXPECT_NE(firstCpu("d"), firstCpu("b")) << "the survivor's CPU was given again";
    // The survivor was found by its binding, not bound anew.
    EXPECT_EQ(occurrences(logs(), "CPU affinity set for " + b + ".0,"), 1) << logs();
    letGo("b");
    letGo("d");
    EXPECT_EQ(awaitHistory(b).size(), 1u);
    EXPECT_EQ(awaitHistory(d).size(), 1u);
    EXPECT_EQ(cpusOf("b"), (std::vector<std::string>{firstCpu("b"), firstCpu("b")}));
}

// A kernel-file tree for the execution daemon to read instead of the
// host's: 4 CPUs in two MCMs (0-1 and 2-3), shaped as an x86 machine's (no
// physical ids, no online file for cpu0), the host's own processes, devices
// and interfaces seen through it. Removed with the object.
struct TwoMcmKernelTree {
    std::string root;
    TwoMcmKernelTree() : root(make_temp_dir("vorax-topology"))
    {
        if (root.empty() || chmod(root.c_str(), 0755) != 0) {
            root.clear();
            return;
        }
        CpuTopologyTree tree(root);
        for (int n = 0; n < 4; n++) tree.cpu(n, n == 0 ? 0 : '1', false);
        tree.node(0, 8388608, {0, 1});
        tree.node(1, 8388608, {2, 3});
        tree.linkHostFiles();
    }
    ~TwoMcmKernelTree()
    {
        if (!root.empty()) (void)!system(("rm -rf '" + root + "'").c_str());
    }
    TwoMcmKernelTree(const TwoMcmKernelTree&) = delete;
    TwoMcmKernelTree& operator=(const TwoMcmKernelTree&) = delete;
};

// The script of an affinity job: name.started when it runs, then it waits
// for name.go (at most three minutes).
std::string waiting_script(const std::string& name)
{
    return "touch " + name + ".started; n=0; while [ ! -e " + name + ".go ] && [ $n -lt 1800 ]; do sleep 0.1; "
           "n=$((n+1)); done";
}

// A parallel job of one node of two tasks asking for MCM affinity with
// memory affinity required, tasks gathered or distributed by placement.
std::string mcm_keywords(const std::string& placement)
{
    return "# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = 2\n"
           "# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_req " + placement + "\n";
}

// Resource-set steps on the topology of a kernel-file tree that the
// execution daemon reads instead of the host's (TwoMcmKernelTree). The
// administrator sees that machine in kwstatus -l; a parallel step of two
// tasks asking for MCM affinity with memory affinity required gets CPUs
// the tree presents: gathered, both inside the first MCM; distributed,
// one in each. Both run and complete.
TEST_F(cluster, AffinityStepsArePlacedOnTheMcmsTheExecutionDaemonReports)
{
    NEEDS_ROAD();
    TwoMcmKernelTree tree;
    ASSERT_FALSE(tree.root.empty());
    ClusterRun::Lines lines;
    lines.config = {"KERNEL_ROOT = " + tree.root, "RSET_SUPPORT = RSET_MCM_AFFINITY"};
    ASSERT_NO_FATAL_FAILURE(startCluster({"--scheduler", "BACKFILL", "--max-starters", "4"}, {}, lines));

    std::string listing;
    std::map<int, std::set<int>> mcms;
    ASSERT_TRUE(wait_for(
        [&] {
            listing = c->run("root", {"kwstatus", "-l"}, "/").output;
            return (mcms = mcms_of(listing)).size() == 2;
        },
        kShowMs, 200))
        << listing;
    EXPECT_TRUE(contains(listing, "Cpus                = 4\n")) << listing;
    std::set<std::set<int>> shapes;
    for (auto& m : mcms) shapes.insert(m.second);
    EXPECT_EQ(shapes, (std::set<std::set<int>>{{0, 1}, {2, 3}})) << listing;
    auto mcmOf = [&](int cpu) {
        for (auto& m : mcms)
            if (m.second.count(cpu)) return m.first;
        return -1;
    };

    TestUser& u = user("vxmcm1");
    const std::string dir = c->jobDir(u);
    for (const char* placement : {"mcm_accumulate", "mcm_distribute"}) {
        SCOPED_TRACE(placement);
        const std::string name = std::string("aff_") + (placement + 4);
        const std::string job = submit(u, jobFile(u, name, waiting_script(name), mcm_keywords(placement)));
        ASSERT_FALSE(job.empty());
        ASSERT_TRUE(wait_for([&] { return access((dir + "/" + name + ".started").c_str(), F_OK) == 0; }, kJobMs))
            << queue() << c->run("root", {"kwq", "-s", job + ".0"}, "/").output;
        std::vector<std::set<int>> tasks;
        std::string shown;
        EXPECT_TRUE(wait_for(
            [&] {
                shown = c->run(u.name(), {"kwq", "-l", job + ".0"}).output;
                return (tasks = task_cpus(shown)).size() == 2;
            },
            kShowMs, 200))
            << shown;
        EXPECT_TRUE(contains(shown, "               RSet: RSET_MCM_AFFINITY\n")) << shown;
        std::set<int> used;
        std::set<int> inMcms;
        for (const std::set<int>& t : tasks) {
            EXPECT_EQ(t.size(), 1u) << shown;
            for (int cpu : t) {
                used.insert(cpu);
                inMcms.insert(mcmOf(cpu));
            }
        }
        EXPECT_EQ(used.size(), 2u) << "the tasks share a CPU: " << shown;
        if (std::string(placement) == "mcm_accumulate")
            EXPECT_EQ(used, mcms.begin()->second) << "not both on the first MCM: " << shown;
        else
            EXPECT_EQ(inMcms.size(), 2u) << "not one task on each MCM: " << shown;
        EXPECT_EQ(inMcms.count(-1), 0u) << "a CPU the machine does not have: " << shown;
        std::ofstream(dir + "/" + name + ".go").close();
        std::vector<std::string> h = awaitHistory(job);
        ASSERT_EQ(h.size(), 1u) << queue();
        EXPECT_EQ(field(h[0], "state"), "Completed") << h[0];
        EXPECT_EQ(exit_status(h[0]), 0) << h[0];
    }
}

// The MCM manager's refusal (815) when no CPU of an MCM is free.
const char* const kNoMcmCpus =
    "The \" memory/adapter affinity(cpu) \"  requirement of this job step cannot be satisfied by this machine. The "
    "resource requirement can be satisfied for only 0 of the 2 tasks requested.";

// The same machine given ConsumableCpus(ALL) in its machine stanza, the
// cluster scheduling by ConsumableCpus: the resource stands at the 4 CPUs
// the execution daemon reports, and the CPUs are exclusive. Two gathered
// affinity jobs of two tasks take one MCM each; a third waits, the job
// query telling why, and starts on the CPUs of the first once it ends.
TEST_F(cluster, AnAffinityStepWaitsWhileTheMachinesConsumableCpusAreInUse)
{
    NEEDS_ROAD();
    TwoMcmKernelTree tree;
    ASSERT_FALSE(tree.root.empty());
    ClusterRun::Lines lines;
    lines.config = {"KERNEL_ROOT = " + tree.root, "RSET_SUPPORT = RSET_MCM_AFFINITY",
                    "SCHEDULE_BY_RESOURCES = ConsumableCpus"};
    lines.admin = {c->host() + ": type = machine", "    speed = 1.0", "    resources = ConsumableCpus(ALL)"};
    // Starters for three jobs: only the CPUs hold the third back.
    ASSERT_NO_FATAL_FAILURE(startCluster({"--scheduler", "BACKFILL", "--max-starters", "6"}, {}, lines));

    std::string listing;
    EXPECT_TRUE(wait_for(
        [&] {
            listing = c->run("root", {"kwstatus", "-R"}, "/").output;
            return contains(listing, "ConsumableCpus+(4,4)");
        },
        kShowMs, 200))
        << listing;

    TestUser& u = user("vxmcm2");
    const std::string dir = c->jobDir(u);
    auto started = [&](const std::string& name) { return access((dir + "/" + name + ".started").c_str(), F_OK) == 0; };
    auto cpusOf = [&](const std::string& job) {
        std::vector<std::set<int>> tasks;
        std::string shown;
        EXPECT_TRUE(wait_for(
            [&] {
                shown = c->run(u.name(), {"kwq", "-l", job + ".0"}).output;
                return (tasks = task_cpus(shown)).size() == 2;
            },
            kShowMs, 200))
            << shown;
        std::set<int> cpus;
        for (const std::set<int>& t : tasks) cpus.insert(t.begin(), t.end());
        return cpus;
    };
    std::map<std::string, std::string> jobs;
    for (const char* name : {"first", "second"}) {
        jobs[name] = submit(u, jobFile(u, name, waiting_script(name), mcm_keywords("mcm_accumulate")));
        ASSERT_FALSE(jobs[name].empty());
        ASSERT_TRUE(wait_for([&] { return started(name); }, kJobMs))
            << queue() << c->run("root", {"kwq", "-s", jobs[name] + ".0"}, "/").output;
    }
    const std::set<int> first = cpusOf(jobs["first"]);
    const std::set<int> second = cpusOf(jobs["second"]);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(second.size(), 2u);
    std::set<int> all(first);
    all.insert(second.begin(), second.end());
    EXPECT_EQ(all, (std::set<int>{0, 1, 2, 3})) << "the first two share a CPU";

    jobs["third"] = submit(u, jobFile(u, "third", waiting_script("third"), mcm_keywords("mcm_accumulate")));
    ASSERT_FALSE(jobs["third"].empty());
    std::string why;
    EXPECT_TRUE(wait_for(
        [&] {
            why = c->run("root", {"kwq", "-s", jobs["third"] + ".0"}, "/").output;
            return contains(why, "Machine " + c->host() + ": " + kNoMcmCpus);
        },
        kShowMs, 200))
        << why;
    EXPECT_FALSE(started("third")) << "the third job runs on busy CPUs";

    std::ofstream(dir + "/first.go").close();
    EXPECT_EQ(awaitHistory(jobs["first"]).size(), 1u);
    ASSERT_TRUE(wait_for([&] { return started("third"); }, kJobMs)) << queue() << why;
    EXPECT_EQ(cpusOf(jobs["third"]), first);
    for (const char* name : {"second", "third"}) {
        std::ofstream(dir + "/" + name + ".go").close();
        std::vector<std::string> h = awaitHistory(jobs[name]);
        ASSERT_EQ(h.size(), 1u) << queue();
        EXPECT_EQ(field(h[0], "state"), "Completed") << h[0];
    }
}

// A kernel-file tree shaped as this host's with the given CPUs, the host's
// own processes, devices and interfaces seen through it; CPUs may be added
// while a daemon reads it. Removed with the object.
struct HostShapedKernelTree {
    std::string root;
    explicit HostShapedKernelTree(int cpus) : root(make_temp_dir("vorax-cpus"))
    {
        if (root.empty() || chmod(root.c_str(), 0755) != 0) {
            root.clear();
            return;
        }
        CpuTopologyTree tree(root);
        tree.hostShaped(cpus);
        tree.linkHostFiles();
    }
    void addCpus(int from, int to)
    {
        CpuTopologyTree tree(root);
        for (int n = from; n < to; n++) tree.cpu(n, '1', false);
    }
    ~HostShapedKernelTree()
    {
        if (!root.empty()) (void)!system(("rm -rf '" + root + "'").c_str());
    }
    HostShapedKernelTree(const HostShapedKernelTree&) = delete;
    HostShapedKernelTree& operator=(const HostShapedKernelTree&) = delete;
};

// ConsumableCpus(ALL) in the machine stanza, the execution daemon counting
// the CPUs of a kernel-file tree: the resource stands at the 8 CPUs of its
// first reports, and at 16 once the tree has 16. A job asking for 12 waits
// while there are 8, and runs once there are 16.
TEST_F(cluster, ConsumableCpusAllFollowsTheCpusTheExecutionDaemonReports)
{
    NEEDS_ROAD();
    HostShapedKernelTree tree(8);
    ASSERT_FALSE(tree.root.empty());
    ClusterRun::Lines lines;
    lines.config = {"KERNEL_ROOT = " + tree.root, "RSET_SUPPORT = RSET_CONSUMABLE_CPUS",
                    "SCHEDULE_BY_RESOURCES = ConsumableCpus"};
    lines.admin = {c->host() + ": type = machine", "    speed = 1.0", "    resources = ConsumableCpus(ALL)"};
    ASSERT_NO_FATAL_FAILURE(startCluster({"--scheduler", "BACKFILL"}, {}, lines));

    auto shows = [&](const std::vector<std::string>& args, const std::string& text, std::string& listing) {
        return wait_for(
            [&] {
                listing = c->run("root", args, "/").output;
                return contains(listing, text);
            },
            kShowMs, 200);
    };
    std::string listing;
    EXPECT_TRUE(shows({"kwstatus", "-R"}, "ConsumableCpus+(8,8)", listing)) << listing;
    EXPECT_TRUE(shows({"kwstatus", "-l"}, "Cpus                = 8\n", listing)) << listing;

    TestUser& u = user("vxcpus1");
    const std::string dir = c->jobDir(u);
    const std::string job = submit(u, jobFile(u, "twelve", "touch twelve.started",
                                              "# @ resources = ConsumableCpus(12)\n"));
    ASSERT_FALSE(job.empty());
    std::string why;
    EXPECT_TRUE(shows({"kwq", "-s", job + ".0"},
                      "Machine " + c->host() + " does not have enough consumable resources.\n", why))
        << why;
    EXPECT_NE(access((dir + "/twelve.started").c_str(), F_OK), 0) << "the job runs on 8 CPUs";

    tree.addCpus(8, 16);
    EXPECT_TRUE(shows({"kwstatus", "-R"}, "ConsumableCpus+(16,16)", listing)) << listing;
    EXPECT_TRUE(shows({"kwstatus", "-l"}, "Cpus                = 16\n", listing)) << listing;
    std::vector<std::string> h = awaitHistory(job);
    ASSERT_EQ(h.size(), 1u) << queue();
    EXPECT_EQ(field(h[0], "state"), "Completed") << h[0];
    EXPECT_EQ(access((dir + "/twelve.started").c_str(), F_OK), 0);
}

// Under the default scheduler (hold-and-defer) a START expression that is
// false on the machine keeps the machine off the server path, so a waiting
// step is never offered it: the negotiator traces the false START at each
// report, kwq -s shows the step waiting, and it does not start. Once the
// configuration says START = TRUE and the administrator has it reread,
// the machine joins the server path and the step runs.
TEST_F(cluster, AFalseStartExpressionKeepsAStepWaitingUntilItHoldsAgain)
{
    NEEDS_ROAD();
    ClusterRun::Lines lines;
    lines.config = {"START = (Memory < 0)", "CM_DEBUG = D_FULLDEBUG D_MACHINE"};
    ASSERT_NO_FATAL_FAILURE(startCluster({"--scheduler", "KW_DEFAULT"}, {}, lines));
    auto negotiatorLog = [&] { return read_file(c->dir() + "/log/NegotiatorLog"); };
    const std::string isFalse = "START expression evaluates to FALSE\n";
    const std::string joins = "update server path thread with machine";
    TestUser& u = user("vxstart1");
    const std::string dir = c->jobDir(u);
    const std::string job = submit(u, jobFile(u, "waiting", "touch waiting.started"));
    ASSERT_FALSE(job.empty());
    // Two reports after the submission, each with START false.
    const int before = occurrences(negotiatorLog(), isFalse);
    EXPECT_TRUE(wait_for([&] { return occurrences(negotiatorLog(), isFalse) >= before + 2; }, kShowMs, 200))
        << negotiatorLog();
    std::string why;
    EXPECT_TRUE(wait_for(
        [&] {
            why = c->run("root", {"kwq", "-s", job + ".0"}, "/").output;
            return contains(why, "Step state                       : Idle\nThis step is waiting to be scheduled.\n");
        },
        kShowMs, 200))
        << why;
    EXPECT_EQ(occurrences(negotiatorLog(), joins), 0) << negotiatorLog();
    EXPECT_NE(access((dir + "/waiting.started").c_str(), F_OK), 0) << "the step ran while START was false";

    std::ofstream(c->config(), std::ios::app) << "START = TRUE\n";
    CommandResult r = c->run(admin->name(), {"kwctl", "reconfig"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> h = awaitHistory(job);
    ASSERT_EQ(h.size(), 1u) << queue() << c->run("root", {"kwq", "-s", job + ".0"}, "/").output;
    EXPECT_EQ(field(h[0], "state"), "Completed") << h[0];
    EXPECT_EQ(access((dir + "/waiting.started").c_str(), F_OK), 0);
    EXPECT_GT(occurrences(negotiatorLog(), joins), 0);
}

// 5. Draining and resuming the execution daemon; only an administrator
// may.
TEST_F(cluster, DrainAndResumeStartd)
{
    NEEDS_ROAD();
    startCluster();
    TestUser& u = user("vxjob5");
    CommandResult r = c->run(u.name(), {"kwctl", "drain", "startd"});
    EXPECT_NE(r.status, 0) << "a user drained the machine: " << r.output;
    r = c->run(admin->name(), {"kwctl", "drain", "startd"});
    ASSERT_EQ(r.status, 0) << r.output;
    // kwstatus shows a drained execution daemon as "Drned".
    EXPECT_TRUE(wait_for([&] { return contains(kwstatus(), "Drned"); }, 30000)) << kwstatus();
    std::string job = submit(u, jobFile(u, "drained", "true"));
    // Three negotiation intervals (2 s each in the run's configuration)
    // pass without the job starting.
    settle(6000);
    EXPECT_TRUE(c->historyLines(job).empty()) << "a job ran on a drained machine";
    EXPECT_TRUE(contains(c->run(u.name(), {"kwq"}).output, job));
    r = c->run(u.name(), {"kwctl", "resume", "startd"});
    EXPECT_NE(r.status, 0) << "a user resumed the machine: " << r.output;
    r = c->run(admin->name(), {"kwctl", "resume", "startd"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(awaitHistory(job).size(), 1u);
}

// 6. kwctl stop ends every daemon and starter, leaves no process of a test
// user, and the master exits 0.
TEST_F(cluster, KwctlStopEndsEverything)
{
    NEEDS_ROAD();
    startCluster();
    TestUser& u = user("vxjob6");
    std::string dir = c->jobDir(u);
    submit(u, jobFile(u, "long", "touch started; n=0; while [ $n -lt 900 ]; do sleep 0.1; n=$((n+1)); done"));
    ASSERT_TRUE(wait_for([&] { return access((dir + "/started").c_str(), F_OK) == 0; }, kJobMs));
    CommandResult r = c->run(admin->name(), {"kwctl", "stop"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(c->masterStatus(60000), 0) << "the master did not exit 0";
    EXPECT_TRUE(wait_for([&] { return c->descendants().empty(); }, 20000))
        << "still running: " << c->descendants().size() << " processes";
    EXPECT_TRUE(wait_for([&] { return !process_of_user_left(u.uid()); }, 20000)) << "a process of the user is left";
}

// The README's main command (scripts/run-cluster.sh, the programs of this
// build): the demo job's output and its history record appear, and an
// interrupt stops the whole cluster, the master with status 0.
TEST_F(cluster, TheMainCommandRunsTheDemoAndAnInterruptStopsIt)
{
    NEEDS_ROAD();
    std::string tmp = make_temp_dir("vorax-main");
    ASSERT_FALSE(tmp.empty());
    struct TmpDir {
        std::string d;
        ~TmpDir() { (void)!system(("rm -rf '" + d + "'").c_str()); }
    } tmpDir{tmp};
    std::string out = tmp + "/out";
    std::string bin = VORAX_BIN_DIR;
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
                                    "VORAX_BUILD_DIR=" + bin.substr(0, bin.rfind('/')), "VORAX_SKIP_BUILD=1"};
    std::string script = src + "/scripts/run-cluster.sh";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (fd < 0 || in < 0) _exit(126);
        dup2(fd, 1);
        dup2(fd, 2);
        dup2(in, 0);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        execle("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);
    // The job has ended and its record is printed; the cluster stays up.
    bool shown = wait_for([&] { return contains(read_file(out), "Ended with:"); }, 180000, 100);
    // Ctrl-C reaches the command's process group.
    kill(-pid, SIGINT);
    int st = 0;
    bool ended = wait_for([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 90000, 50);
    if (!ended) {
        for (pid_t p : ClusterRun::tree(pid)) kill(p, SIGKILL);
        waitpid(pid, &st, 0);
    }
    std::string text = read_file(out);
    ASSERT_TRUE(shown) << text;
    EXPECT_TRUE(ended) << text;
    EXPECT_NE(text.find("hello from demo"), std::string::npos) << text;
    EXPECT_NE(text.find("Ended with: exit status 0"), std::string::npos) << text;
    EXPECT_NE(text.find("Vorax_master exited with status 0"), std::string::npos) << text;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 130) << "the interrupted command's status: " << st;
    // Nothing of the cluster is left running.
    std::vector<pid_t> left;
    EXPECT_TRUE(wait_for([&] {
        left.clear();
        for (pid_t p : c->descendants())
            if (exe_of(p).compare(0, 6, "Vorax_") == 0 || exe_of(p) == "munged") left.push_back(p);
        return left.empty();
    }, 20000)) << left.size() << " processes left";
    for (pid_t p : left) kill(p, SIGKILL);
    // The command keeps its run directory for the logs; a passing case
    // removes it.
    size_t at = text.find("run-cluster: configuration ");
    if (!HasFailure() && at != std::string::npos) {
        std::string config = text.substr(at + 27, text.find('\n', at) - at - 27);
        std::string run = config.substr(0, config.rfind('/'));
        if (run.find("/vorax-run-") != std::string::npos) (void)!system(("rm -rf '" + run + "'").c_str());
    }
}

// 7. Under strace, no process of the master's tree that runs as root
// executes a shell; the only shell is the job's own, run as its user.
TEST_F(cluster, NoRootShellUnderStrace)
{
    NEEDS_ROAD();
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    // Every process of the cluster traced and instrumented at once is too
    // slow to finish a job within its bound; the plain build runs this case.
    if (std::string(VORAX_SANITIZE) != "") GTEST_SKIP() << "not under the sanitizers (" VORAX_SANITIZE ")";
    admin.reset(new TestUser(admin_name()));
    ASSERT_TRUE(c->prepare(admin->name())) << c->error();
    std::string trace = c->dir() + "/execve.trace";
    // The uid changes and forks are traced with the executions so that
    // each execution can be attributed to the identity it ran under.
    ASSERT_TRUE(c->startMaster({}, 60000, {"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e",
                                           "trace=execve,setuid,setresuid,setreuid,clone,clone3,fork,vfork"}))
        << c->error();
    TestUser& u = user("vxjob7");
    std::string job = submit(u, jobFile(u, "traced", "echo traced"));
    ASSERT_EQ(awaitHistory(job).size(), 1u);
    c->stop();

    int userShells = 0;
    for (const std::string& l : root_shells(read_file(trace), userShells))
        ADD_FAILURE() << "a root process executes a shell: " << l;
    EXPECT_GE(userShells, 1) << "the job's shell was not seen";
}

// 8. Nothing in the run directory is writable by others without the
// sticky bit (a socket's mode only lets local users connect: munged and
// every daemon take the peer's identity from the kernel or a credential),
// and every daemon's port refuses a client without a credential, telling
// it no more than the refusal of the handshake, and keeps serving.
TEST_F(cluster, RunDirectoryModesAndUnauthenticatedClients)
{
    NEEDS_ROAD();
    startCluster();
    TestUser& u = user("vxjob8");
    std::string job = submit(u, jobFile(u, "modes", "true"));
    ASSERT_EQ(awaitHistory(job).size(), 1u);
    std::vector<std::string> todo = {c->dir()};
    while (!todo.empty()) {
        std::string p = todo.back();
        todo.pop_back();
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) continue;
        if (st.st_mode & S_IWOTH) {
            EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) << p;
        }
        if (S_ISDIR(st.st_mode))
            for (const std::string& e : entries(p)) todo.push_back(p + "/" + e);
    }
    for (const char* k : {"NEGOTIATOR_STREAM_PORT", "SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT",
                          "MASTER_STREAM_PORT"}) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)c->port(k));
        ASSERT_EQ(connect(fd, (sockaddr*)&a, sizeof a), 0) << k;
        // A record mark and a command code, with no credential before it.
        const unsigned char rec[] = {0x80, 0, 0, 8, 0, 0, 0, 31, 0, 0, 0, 0};
        (void)!write(fd, rec, sizeof rec);
        struct timeval tv = {20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // At most the handshake's refusal (a status word that is not 0),
        // then the end of the connection.
        unsigned char buf[256];
        size_t got = 0;
        for (ssize_t n; got < sizeof buf && (n = read(fd, buf + got, sizeof buf - got)) > 0;) got += (size_t)n;
        EXPECT_TRUE(got == 0 || (got == 4 && (buf[0] | buf[1] | buf[2] | buf[3]) != 0))
            << k << ": a client without a credential got an answer of " << got << " bytes";
        close(fd);
    }
    for (const char* k : {"COLLECTOR_DGRAM_PORT", "STARTD_DGRAM_PORT", "MASTER_DGRAM_PORT"}) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)c->port(k));
        const unsigned char rec[] = {0x80, 0, 0, 8, 0, 0, 0, 20, 0, 0, 0, 0};
        (void)!sendto(fd, rec, sizeof rec, 0, (sockaddr*)&a, sizeof a);
        close(fd);
    }
    // Every daemon still serves: the machine is listed and a job runs.
    EXPECT_TRUE(contains(kwstatus(), c->host()));
    std::string again = submit(u, jobFile(u, "again", "true"));
    EXPECT_EQ(awaitHistory(again).size(), 1u);
    EXPECT_EQ(c->masterStatus(0), -1) << "the master ended";
}

// 9. A job of several steps runs each of its steps once, and each step
// runs as itself: a job of two steps, a job whose second step depends on
// its first, and a job of 200 steps. Every step runs the job's one script
// with its own argument (its step name); the script appends its step id
// and that argument to the job's file of runs and prints them to the
// step's own output file. A step started with another step's data names
// that step (or runs twice); a step that never starts leaves no line.
TEST_F(cluster, JobsOfSeveralStepsRunEachStepOnce)
{
    NEEDS_ROAD();
    // One starter (the default) turns the 200 steps over one at a time,
    // over a second each, nearly five minutes in all; eight run them in
    // under a minute, well within the bound below.
    startCluster({"--max-starters", "8"});
    TestUser& u = user("vxjob9");
    std::string dir = c->jobDir(u);
    struct Multi {
        std::string name;
        std::vector<std::string> steps;   // the step names, in order
        std::vector<std::string> extra;   // more keywords of each step
        std::string id;
        std::vector<std::string> history;
        long doneMs = -1;
    };
    std::vector<Multi> jobs(3);
    jobs[0].name = "pair";
    jobs[0].steps = {"one", "two"};
    jobs[1].name = "chain";
    jobs[1].steps = {"first", "second"};
    jobs[1].extra = {"", "# @ dependency = (first == 0)\n"};
    jobs[2].name = "many";
    for (int i = 0; i < 200; i++) jobs[2].steps.push_back("s" + std::to_string(i));
    for (Multi& j : jobs) {
        std::string path = dir + "/" + j.name + ".cmd";
        std::ofstream f(path);
        f << "#!/bin/sh\n"
          << "# @ job_name = " << j.name << "\n"
          << "# @ output = " << j.name << ".$(stepid).out\n"
          << "# @ error = " << j.name << ".$(stepid).err\n"
          << "# @ initialdir = " << dir << "\n"
          << "# @ wall_clock_limit = 00:10:00\n";
        for (size_t k = 0; k < j.steps.size(); k++)
            f << "# @ step_name = " << j.steps[k] << "\n# @ arguments = " << j.steps[k] << "\n"
              << (k < j.extra.size() ? j.extra[k] : "") << "# @ queue\n";
        f << "echo \"$VORAX_STEP_ID $1\" >> " << j.name << ".runs\n"
          << "echo \"$VORAX_STEP_ID $1\"\n";
        f.close();
        ASSERT_EQ(chown(path.c_str(), u.uid(), u.gid()), 0);
    }
    auto t0 = std::chrono::steady_clock::now();
    auto since = [&] {
        return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    };
    for (Multi& j : jobs) {
        j.id = submit(u, dir + "/" + j.name + ".cmd");
        ASSERT_FALSE(j.id.empty());
    }
    // The lines of kwq naming the user.
    auto queued = [&] {
        std::vector<std::string> out;
        std::istringstream in(c->run("root", {"kwq"}).output);
        for (std::string line; std::getline(in, line);) {
            std::istringstream w(line);
            for (std::string x; w >> x;)
                if (x == u.name()) out.push_back(line);
        }
        return out;
    };
    // Every step has its record and the queue holds nothing of the user.
    std::vector<std::string> left;
    bool ended = wait_for(
        [&] {
            bool all = true;
            for (Multi& j : jobs) {
                if (j.doneMs >= 0) continue;
                j.history = c->historyLines(j.id);
                if (j.history.size() >= j.steps.size()) j.doneMs = since();
                else all = false;
            }
            return all && (left = queued()).empty();
        },
        240000, 500);
    for (const Multi& j : jobs)
        printf("%s: %zu steps, the last record after %ld ms\n", j.name.c_str(), j.steps.size(), j.doneMs);
    fflush(stdout);
    if (!ended) {
        left = queued();
        for (const Multi& j : jobs)
            ADD_FAILURE() << j.name << ": " << j.history.size() << " of " << j.steps.size() << " records";
    }
    EXPECT_TRUE(ended) << left.size() << " lines still queued, the first: " << (left.empty() ? "" : left[0]);

    for (Multi& j : jobs) {
        SCOPED_TRACE(j.name + " " + j.id);
        std::map<std::string, std::string> want;   // step id -> step name
        for (size_t k = 0; k < j.steps.size(); k++) want[j.id + "." + std::to_string(k)] = j.steps[k];
        // Each step ran once, as itself.
        std::map<std::string, int> runs;
        std::istringstream in(read_file(dir + "/" + j.name + ".runs"));
        for (std::string line; std::getline(in, line);) {
            std::istringstream w(line);
            std::string step, arg;
            w >> step >> arg;
            runs[step]++;
            EXPECT_TRUE(want.count(step) && want[step] == arg) << "a run that is no step's own: " << line;
        }
        for (auto& kv : want) {
            EXPECT_EQ(runs[kv.first], 1) << kv.first << " ran " << runs[kv.first] << " times";
            std::string out = dir + "/" + j.name + "." + kv.first.substr(kv.first.rfind('.') + 1) + ".out";
            EXPECT_EQ(read_file(out), kv.first + " " + kv.second + "\n") << out;
        }
        // One record of each step, each completed with status 0.
        std::map<std::string, std::string> record;
        for (const std::string& h : j.history) {
            std::string step = field(h, "step");
            EXPECT_TRUE(record.emplace(step, h).second) << "a second record of " << step;
            EXPECT_TRUE(want.count(step)) << "a record of no step of the job: " << h;
            EXPECT_EQ(field(h, "state"), "Completed") << h;
            EXPECT_EQ(exit_status(h), 0) << h;
        }
        EXPECT_EQ(record.size(), want.size());
    }
    // The dependent step started only once the step it depends on ended.
    const std::vector<std::string>& chain = jobs[1].history;
    std::map<std::string, std::string> byName;
    for (const std::string& h : chain) byName[field(h, "step_name")] = h;
    ASSERT_TRUE(byName.count("first") && byName.count("second")) << join(chain);
    EXPECT_GE(std::atol(field(byName["second"], "started").c_str()),
              std::atol(field(byName["first"], "completed").c_str()))
        << byName["first"] << "\n" << byName["second"];
    // The record count holds once the cluster has settled.
    for (const Multi& j : jobs) EXPECT_EQ(c->historyLines(j.id).size(), j.steps.size()) << j.id;
}

// Each step of a job runs its own program: a job of three steps, each
// with a program of its own and each depending on the one before, writes
// three outputs, each from its own program, in that order; in a job whose
// first two steps share a program and whose third has another, each step
// runs the one it names. A job whose program does not exist is refused at
// once, with 2512-051 after the reason, a non-zero status and none of the
// library's log lines, and nothing of it reaches the queue. kwstatus shows
// the machine's architecture and operating system, the kernel's own, and
// its summary names them.
TEST_F(cluster, EachStepRunsItsOwnProgramAndAMissingOneRefusesTheJob)
{
    NEEDS_ROAD();
    startCluster();
    TestUser& u = user("vxprog1");
    const std::string dir = c->jobDir(u);
    // A program that prints its name and its step, and notes that it ran.
    auto program = [&](const std::string& name) {
        std::string path = dir + "/" + name + ".sh";
        std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $VORAX_STEP_ID\"\n"
                            << "echo \"$VORAX_STEP_ID " << name << "\" >> " << dir << "/runs\n";
        EXPECT_EQ(chown(path.c_str(), u.uid(), u.gid()), 0);
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
        return path;
    };
    // A job of the steps given: each its name, its program and whether it
    // waits for the step before it.
    struct StepOf {
        std::string name, program;
        bool afterPrevious;
    };
    auto jobOf = [&](const std::string& name, const std::vector<StepOf>& steps) {
        std::string path = dir + "/" + name + ".cmd";
        std::ofstream f(path);
        f << "# @ job_name = " << name << "\n"
          << "# @ output = " << name << ".$(stepid).out\n"
          << "# @ error = " << name << ".$(stepid).err\n"
          << "# @ initialdir = " << dir << "\n"
          << "# @ wall_clock_limit = 00:10:00\n";
        for (size_t k = 0; k < steps.size(); k++) {
            f << "# @ step_name = " << steps[k].name << "\n# @ executable = " << steps[k].program << "\n";
            if (steps[k].afterPrevious) f << "# @ dependency = (" << steps[k - 1].name << " == 0)\n";
            f << "# @ queue\n";
        }
        f.close();
        EXPECT_EQ(chown(path.c_str(), u.uid(), u.gid()), 0);
        return path;
    };

    // Refused before anything of it is queued.
    std::string missing = jobOf("missing", {{"only", "/nonexistent/x", false}});
    CommandResult r = c->run(u.name(), {"kwsubmit", missing}, dir);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "/nonexistent/x")) << r.output;
    EXPECT_TRUE(contains(r.output, "kwsubmit: 2512-051 This job has not been submitted to Vorlane.\n")) << r.output;
    EXPECT_FALSE(contains(r.output, "2512-052")) << r.output;
    EXPECT_FALSE(contains(r.output, "2512-478")) << r.output;
    const std::regex dated("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    EXPECT_FALSE(std::regex_search(r.output, dated)) << "a log line reached the user: " << r.output;
    const std::string listing = c->run(u.name(), {"kwq"}, dir).output;
    EXPECT_FALSE(contains(listing, u.name())) << listing;

    const std::string a = program("step_a"), b = program("step_b"), cc = program("step_c");
    const std::string three = submit(u, jobOf("three", {{"a", a, false}, {"b", b, true}, {"c", cc, true}}));
    const std::string other = program("other");
    const std::string shared =
        submit(u, jobOf("shared", {{"p", a, false}, {"q", a, false}, {"r", other, false}}));
    ASSERT_FALSE(three.empty());
    ASSERT_FALSE(shared.empty());
    struct Want {
        std::string job, name;
        std::vector<std::string> programs;
    };
    for (const Want& w : {Want{three, "three", {"step_a", "step_b", "step_c"}},
                          Want{shared, "shared", {"step_a", "step_a", "other"}}}) {
        SCOPED_TRACE(w.name + " " + w.job);
        std::vector<std::string> h = awaitHistory(w.job, 3);
        ASSERT_EQ(h.size(), 3u) << join(h) << queue();
        std::map<std::string, std::string> record;
        for (const std::string& line : h) {
            EXPECT_EQ(field(line, "state"), "Completed") << line;
            EXPECT_EQ(exit_status(line), 0) << line;
            record[field(line, "step")] = line;
        }
        for (size_t k = 0; k < w.programs.size(); k++) {
            std::string step = w.job + "." + std::to_string(k);
            std::string out = dir + "/" + w.name + "." + std::to_string(k) + ".out";
            EXPECT_EQ(read_file(out), w.programs[k] + " " + step + "\n") << out;
        }
        if (w.name != "three") continue;
        // One after the other, each once its step before it had ended.
        std::vector<std::string> ran;
        for (const std::string& line : lines_with(read_file(dir + "/runs"), w.job + ".")) ran.push_back(line);
        EXPECT_EQ(ran, (std::vector<std::string>{three + ".0 step_a", three + ".1 step_b", three + ".2 step_c"}));
        for (int k = 1; k < 3; k++) {
            const std::string& before = record[w.job + "." + std::to_string(k - 1)];
            const std::string& after = record[w.job + "." + std::to_string(k)];
            EXPECT_GE(std::atol(field(after, "started").c_str()), std::atol(field(before, "completed").c_str()))
                << before << "\n" << after;
        }
    }

    // The machine's architecture and operating system, in its line and in
    // the summary.
    struct utsname un;
    ASSERT_EQ(uname(&un), 0);
    EXPECT_TRUE(wait_for([&] { return kwstatusColumn(8) == un.machine && kwstatusColumn(9) == un.sysname; },
                         kShowMs, 500))
        << kwstatus();
    const std::string status = kwstatus();
    EXPECT_EQ(lines_with(status, std::string(un.machine) + "/" + un.sysname + " ").size(), 1u) << status;
    EXPECT_FALSE(contains(status, "Unknown Arch")) << status;
    const std::string columns = c->run("root", {"kwstatus", "-f", "%n", "%a", "%o"}).output;
    EXPECT_TRUE(contains(columns, un.machine) && contains(columns, un.sysname)) << columns;
}

// Under the backfill scheduler a job of two coscheduled steps: on two
// starters both start in one cycle, dispatched at the same second, and
// complete; on one starter neither starts, kwq -s says why, and a one-step
// job sent after it still runs.
TEST_F(cluster, CoscheduledStepsStartTogetherOrWaitTogether)
{
    NEEDS_ROAD();
    for (int starters : {2, 1}) {
        SCOPED_TRACE(starters);
        if (starters == 1) {
            // A cluster of its own for the second half.
            c->stop();
            for (const std::string& r : c->sanitizerReports()) ADD_FAILURE() << "a sanitizer report: " << r;
            if (HasFailure()) c->keep();
            c.reset(new ClusterRun(src, VORAX_BIN_DIR));
            // The administrative account goes before one of its name is made.
            admin.reset();
        }
        ASSERT_NO_FATAL_FAILURE(startCluster({"--max-starters", std::to_string(starters)}));
        TestUser& u = user("vxcos" + std::to_string(starters));
        const std::string dir = c->jobDir(u);
        const std::string path = dir + "/pair.cmd";
        {
            std::ofstream f(path);
            f << "#!/bin/sh\n"
              << "# @ job_name = pair\n"
              << "# @ output = pair.$(stepid).out\n"
              << "# @ error = pair.$(stepid).err\n"
              << "# @ initialdir = " << dir << "\n"
              << "# @ wall_clock_limit = 00:10:00\n";
            for (const char* name : {"one", "two"})
                f << "# @ step_name = " << name << "\n# @ coschedule = yes\n# @ queue\n";
            f << "sleep 1\n";
        }
        ASSERT_EQ(chown(path.c_str(), u.uid(), u.gid()), 0);
        const std::string pair = submit(u, path);
        ASSERT_FALSE(pair.empty());
        if (starters == 2) {
            std::vector<std::string> h = awaitHistory(pair, 2);
            ASSERT_EQ(h.size(), 2u) << queue();
            EXPECT_EQ(field(h[0], "dispatched"), field(h[1], "dispatched")) << h[0] << "\n" << h[1];
            for (const std::string& r : h) EXPECT_EQ(field(r, "state"), "Completed") << r;
            continue;
        }
        const std::string reason = "Not enough resources to start all job steps in the set of coscheduled job steps.";
        std::string why;
        EXPECT_TRUE(wait_for([&] { return contains(why = c->run("root", {"kwq", "-s", pair + ".0"}, "/").output, reason); },
                             kShowMs, 500))
            << why;
        const std::string later = submit(u, jobFile(u, "later", "true"));
        EXPECT_EQ(awaitHistory(later).size(), 1u) << queue();
        for (const char* step : {".0", ".1"}) EXPECT_EQ(cellAfterTime(pair + step, 1), "I") << queue();
        EXPECT_TRUE(c->historyLines(pair).empty());
    }
}

// A parallel job that asks for tasks alone (blocking = unlimited) is
// placed on the one machine with both its tasks: the machine file the
// job sees names the machine once per task, the execution daemon takes a
// starter for each (two of two: Busy), kwq shows the tasks, and the job
// ends in the history.
TEST_F(cluster, APackedParallelJobRunsBothItsTasksOnTheMachine)
{
    NEEDS_ROAD();
    startCluster({"--max-starters", "2"});
    TestUser& u = user("vxpack1");
    std::string dir = c->jobDir(u);
    EXPECT_TRUE(wait_for([&] { return startdState() == "Idle"; }, 20000)) << kwstatus();
    std::string job = submit(u, jobFile(u, "packed",
                                        "cat \"$VORAX_HOSTFILE\" > hosts.tmp && mv hosts.tmp hosts\n"
                                        "n=0; while [ ! -e go ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done",
                                        "# @ job_type = parallel\n# @ blocking = unlimited\n# @ total_tasks = 2\n"));
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(wait_for([&] { return !read_file(dir + "/hosts").empty(); }, kJobMs))
        << c->run("root", {"kwq", "-l", job}).output;
    const std::string shortHost = c->host().substr(0, c->host().find('.'));
    std::vector<std::string> hosts;
    std::istringstream in(read_file(dir + "/hosts"));
    for (std::string line; std::getline(in, line);) hosts.push_back(line.substr(0, line.find('.')));
    EXPECT_EQ(hosts, (std::vector<std::string>{shortHost, shortHost}));
    EXPECT_TRUE(wait_for([&] { return startdState() == "Busy"; }, kShowMs, 100)) << kwstatus();
    const std::string listing = c->run(u.name(), {"kwq", "-l", job}).output;
    EXPECT_TRUE(contains(listing, "   Total Tasks     : 2\n")) << listing;

    std::ofstream(dir + "/go").close();
    std::vector<std::string> h = awaitHistory(job);
    ASSERT_EQ(h.size(), 1u) << "no history record for " << job;
    EXPECT_EQ(exit_status(h[0]), 0) << h[0];
    EXPECT_TRUE(wait_for([&] { return startdState() == "Idle"; }, 20000)) << kwstatus();
}

// What the owner sees of a running job: kwq -l (its owner, state, dates,
// wall clock limits, class and machine), kwq -x -d (the job command file
// the job queue daemon keeps, to its owner only) and kwstatus -l (the
// machine's block naming the running step).
TEST_F(cluster, ListingsOfARunningJob)
{
    NEEDS_ROAD();
    startCluster();
    TestUser& u = user("vxlist1");
    TestUser& other = user("vxlist2");
    std::string dir = c->jobDir(u);
    EXPECT_TRUE(wait_for([&] { return startdState() == "Idle"; }, 20000)) << kwstatus();
    std::string file =
        jobFile(u, "listed", "n=0; while [ ! -e go ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done");
    std::string job = submit(u, file);
    ASSERT_FALSE(job.empty());
    std::string out;
    ASSERT_TRUE(wait_for(
        [&] {
            out = c->run(u.name(), {"kwq", "-l", job}).output;
            return contains(out, "             Status: Running\n");
        },
        kJobMs))
        << out;
    for (const std::string& want :
         {"              Owner: " + u.name() + "\n", std::string("Wall Clk Hard Limit: 00:10:00 (600 seconds)\n"),
          std::string("Wall Clk Soft Limit: 00:10:00 (600 seconds)\n"), "     Allocated Host: " + c->host() + "\n",
          std::string("    Completion Date: \n"), std::string("    Completion Code: \n"),
          std::string("                Env: \n")})
        EXPECT_TRUE(contains(out, want)) << want << out;
    EXPECT_FALSE(contains(out, "      Dispatch Time: UNKNOWN")) << out;
    EXPECT_FALSE(contains(out, "         Queue Date: UNKNOWN")) << out;

    // The same step in script-friendly and chosen columns.
    CommandResult raw = c->run(u.name(), {"kwq", "-r", "%id", "%st", job});
    EXPECT_EQ(raw.status, 0) << raw.output;
    EXPECT_EQ(raw.output, job + ".0!R\n");
    CommandResult cols = c->run(u.name(), {"kwq", "-f", "%id", "%o", "%st", job});
    EXPECT_EQ(cols.status, 0) << cols.output;
    EXPECT_EQ(row_of(cols.output, job + ".0"), (std::vector<std::string>{job + ".0", u.name(), "R"})) << cols.output;

    CommandResult jcf = c->run(u.name(), {"kwq", "-x", "-d", job});
    EXPECT_EQ(jcf.status, 0) << jcf.output;
    EXPECT_TRUE(contains(jcf.output, "================== Job ")) << jcf.output;
    EXPECT_TRUE(contains(jcf.output, "# @ job_name = listed\n")) << jcf.output;
    EXPECT_TRUE(contains(jcf.output, "# @ queue\n")) << jcf.output;
    // Another user does not get the owner's file.
    jcf = c->run(other.name(), {"kwq", "-x", "-d", job});
    EXPECT_EQ(jcf.status, 0) << jcf.output;
    EXPECT_EQ(jcf.output, "kwq: There is currently no job status to report.\n");

    CommandResult st = c->run(u.name(), {"kwstatus", "-l"});
    EXPECT_EQ(st.status, 0) << st.output;
    EXPECT_TRUE(contains(st.output, "Name                = " + c->host() + "\n")) << st.output;
    EXPECT_TRUE(contains(st.output, "Running Steps       = " + job + ".0")) << st.output;
    EXPECT_TRUE(contains(st.output, "State               = ")) << st.output;

    std::ofstream(dir + "/go").close();
    std::vector<std::string> h = awaitHistory(job);
    EXPECT_EQ(h.size(), 1u) << "no history record for " << job;
}

}  // namespace
