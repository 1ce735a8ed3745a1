// A storm on the one-machine cluster: four users submit a few hundred
// trivial jobs at once while two other users poll kwq in loops, and the
// daemons are killed with SIGKILL at random moments (the seed is printed;
// VORAX_STORM_SEED repeats a run). Each job appends a line naming itself
// to its user's file when it runs. At the end every job kwsubmit reported
// stored ran exactly once and has one history record, a job whose outcome
// kwsubmit reported unknown ran at most once, a refused one never ran,
// nothing of the storm is left in the queue and the machine takes a new
// job. On a failure the case prints the kills, the jobs concerned, the
// log lines naming them and the tails of the daemons' logs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster_case.h"
#include "cluster_run.h"
#include "file_text.h"
#include "wait_for.h"

namespace {

constexpr int kSubmitters = 4;
constexpr int kJobsEach = 50;
constexpr int kPollLoops = 4;   // two loops of each polling user

const bool kSanitized = !std::string(VORAX_SANITIZE).empty();
// The sanitized daemons and commands are several times slower.
int bound(int ms) { return kSanitized ? ms * 4 : ms; }
// The whole storm, from the first submission until every job has ended,
// stays within this (CTest gives a test 600 s in scripts/test.sh).
constexpr long kStormMs = 240000;
constexpr long kSanitizedStormMs = 400000;

long ms_since(std::chrono::steady_clock::time_point t)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// A user as the threads of the storm run commands: resolved once, so that
// no thread looks up the password file (getpwnam is not reentrant).
struct Account {
    std::string name, home;
    uid_t uid;
    gid_t gid;
};

// Runs args (args[0] a path) as a within ms, with the cluster's environment
// env; safe to call from several threads at once.
CommandResult run_as(const std::vector<std::string>& env0, const Account& a, const std::vector<std::string>& args,
                     const std::string& dir, int ms)
{
    CommandResult r;
    std::vector<std::string> env = env0;
    env.push_back("HOME=" + a.home);
    env.push_back("USER=" + a.name);
    env.push_back("LOGNAME=" + a.name);
    std::vector<char*> argv, envp;
    for (const std::string& x : args) argv.push_back(const_cast<char*>(x.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        gid_t g = a.gid;
        if (setgroups(1, &g) != 0 || setgid(a.gid) != 0 || setuid(a.uid) != 0) _exit(126);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    for (;;) {
        long left = (long)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd pf = {fds[0], POLLIN, 0};
        if (poll(&pf, 1, (int)left) <= 0) continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.output.append(buf, (size_t)n);
    }
    close(fds[0]);
    int st = 0;
    if (waitpid(pid, &st, 0) == pid) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// What kwsubmit said of a job: 0 stored, 255 its plain refusal ("has not
// been submitted"); any other status, a death or a command that did not
// end in time leaves the outcome unknown.
enum class Outcome { Stored, Refused, Unknown };

const char* outcome_name(Outcome o)
{
    return o == Outcome::Stored ? "stored" : o == Outcome::Refused ? "refused" : "unknown";
}

struct Submission {
    std::string tag, user, file, id, output;
    bool tried = false;   // false: the storm's time ran out before it
    int status = -1;
    Outcome outcome = Outcome::Unknown;
    long atMs = 0;   // since the storm began
};

struct KillEvent {
    std::string program;
    size_t after = 0;   // submissions answered and runs ended before the kill
    std::string note;   // what happened, for the report
};

// The last n lines of a file.
std::string tail_of(const std::string& path, size_t n)
{
    std::string t = read_file(path);
    size_t at = t.size();
    for (size_t k = 0; k <= n && at != std::string::npos && at > 0; k++) at = t.rfind('\n', at - 1);
    return at == std::string::npos ? t : t.substr(at + 1);
}

std::string lines(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v) s += x + "\n";
    return s;
}

const char* const kLogs[] = {"MasterLog", "NegotiatorLog", "ScheddLog", "StartdLog", "StarterLog"};

class StormCase : public ClusterCase {
protected:
    // Set while the master's kill has the cluster down, until its restart.
    std::atomic<bool> down{false};

    // The storm with the daemons (killMaster false) or the master killed.
    void storm(bool killMaster)
    {
        NEEDS_ROAD("kwcheckpriv");
        unsigned seed = getenv("VORAX_STORM_SEED") ? (unsigned)strtoul(getenv("VORAX_STORM_SEED"), nullptr, 10)
                                                   : std::random_device{}();
        printf("storm seed %u (VORAX_STORM_SEED=%u repeats it)\n", seed, seed);
        fflush(stdout);
        RecordProperty("storm_seed", std::to_string(seed));
        SCOPED_TRACE("storm seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        startCluster({"--max-starters", "4"});
        if (HasFatalFailure()) return;

        std::vector<Account> submitters, pollers;
        for (int k = 1; k <= kSubmitters + 2; k++) {
            // The two storms run side by side: each names its own accounts.
            std::string sub = killMaster ? "vxmt" : "vxst", poll = killMaster ? "vxmq" : "vxsq";
            std::string name = k <= kSubmitters ? sub + std::to_string(k) : poll + std::to_string(k - kSubmitters);
            TestUser& u = user(name);
            ASSERT_TRUE(u.ok());
            (k <= kSubmitters ? submitters : pollers).push_back({u.name(), u.home(), u.uid(), u.gid()});
        }
        // The job command files, written before the storm.
        std::vector<std::vector<Submission>> subs(kSubmitters);
        for (int k = 0; k < kSubmitters; k++) {
            TestUser& u = *users[(size_t)k];
            std::string ran = c->jobDir(u) + "/ran";
            for (int i = 0; i < kJobsEach; i++) {
                Submission s;
                s.tag = "s" + std::to_string(k + 1) + "n" + std::to_string(i);
                s.user = u.name();
                s.file = jobFile(u, s.tag, "sleep 0.2; echo \"" + s.tag + " $VORAX_STEP_ID\" >> " + ran);
                subs[(size_t)k].push_back(s);
            }
        }

        // The kills: each at a random point of the storm's progress, the
        // submissions answered and the runs ended counted together, so that
        // some fall among the submissions and some among the starts.
        const size_t total = kSubmitters * kJobsEach;
        std::vector<KillEvent> kills;
        std::uniform_int_distribution<size_t> when(total / 10, total * 3 / 2);
        if (killMaster) {
            kills.push_back({"Vorax_master", when(rng), ""});
        } else {
            for (const char* p : {"Vorax_schedd", "Vorax_negotiator", "Vorax_startd", "Vorax_starter"})
                kills.push_back({p, when(rng), ""});
        }
        std::sort(kills.begin(), kills.end(), [](const KillEvent& a, const KillEvent& b) { return a.after < b.after; });
        for (const KillEvent& k : kills)
            printf("storm plan: %s after %zu of %zu submissions and runs\n", k.program.c_str(), k.after, 2 * total);
        fflush(stdout);

        std::vector<std::string> env = c->environment();
        std::string kwsubmit = c->bin("kwsubmit"), kwq = c->bin("kwq");
        std::atomic<size_t> answered{0};
        std::atomic<bool> stopPolling{false};
        down = false;
        std::mutex pollMx;
        std::map<int, int> pollStatus;   // kwq exit status -> count
        std::vector<std::string> pollDeaths;
        auto t0 = std::chrono::steady_clock::now();
        const long budget = kSanitized ? kSanitizedStormMs : kStormMs;
        // What is left of the storm's time, never below a second.
        auto left = [&] { return (int)std::max(1000L, budget - ms_since(t0)); };
        std::vector<std::thread> threads, pollThreads;
        struct Joiner {
            std::vector<std::thread>& t;
            std::atomic<bool>& stop;
            ~Joiner()
            {
                stop = true;
                for (std::thread& x : t)
                    if (x.joinable()) x.join();
            }
        } joinSubmitters{threads, stopPolling}, joinPollers{pollThreads, stopPolling};
        for (int k = 0; k < kSubmitters; k++)
            threads.emplace_back([&, k] {
                bool refused = false;
                for (Submission& s : subs[(size_t)k]) {
                    // While the cluster is down for its restart, a submitter
                    // that has been refused once waits for it to be back, as
                    // a user would: submissions are answered in milliseconds
                    // then, and how many a slow stop would refuse says
                    // nothing of the daemons.
                    while (refused && down && !stopPolling && ms_since(t0) <= budget)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    if (stopPolling || ms_since(t0) > budget) break;   // left unsubmitted
                    CommandResult r = run_as(env, submitters[(size_t)k], {kwsubmit, s.file},
                                             s.file.substr(0, s.file.rfind('/')), bound(60000));
                    s.tried = true;
                    s.status = r.timedOut ? -1 : r.status;
                    s.output = r.output;
                    s.id = first_quoted(r.output);
                    s.outcome = s.status == 0 ? Outcome::Stored : s.status == 255 ? Outcome::Refused : Outcome::Unknown;
                    s.atMs = ms_since(t0);
                    refused = s.outcome != Outcome::Stored;
                    answered++;
                }
            });
        for (int l = 0; l < kPollLoops; l++)
            pollThreads.emplace_back([&, l] {
                const Account& a = pollers[(size_t)l % pollers.size()];
                for (int n = 0; n < 100000 && !stopPolling && ms_since(t0) < budget; n++) {
                    CommandResult r = run_as(env, a, {kwq}, a.home, bound(30000));
                    std::lock_guard<std::mutex> g(pollMx);
                    pollStatus[r.timedOut ? -1 : r.status]++;
                    if (!r.timedOut && r.status >= 128 && pollDeaths.size() < 5) pollDeaths.push_back(r.output);
                }
            });

        // The runs so far: the lines the jobs appended.
        auto ranLines = [&] {
            size_t n = 0;
            for (int k = 0; k < kSubmitters; k++)
                n += (size_t)occurrences(read_file(c->jobDir(*users[(size_t)k]) + "/ran"), "\n");
            return n;
        };
        std::string victimStep;   // the step whose starter was killed
        for (KillEvent& k : kills) {
            size_t ran = 0;
            // A storm stuck before a kill's point still gets the kill, late.
            wait_for([&] { return answered + (ran = ranLines()) >= k.after; }, left() / 2, 20);
            k.note = "at " + std::to_string(ms_since(t0)) + " ms, " + std::to_string(answered.load()) + " answered, " +
                     std::to_string(ran) + " ran: ";
            if (k.program == "Vorax_master") {
                k.note += restartFromRunDirectory();
            } else if (k.program == "Vorax_starter") {
                k.note += killAStarter(victimStep);
            } else {
                std::vector<pid_t> before = running(k.program);
                if (before.size() != 1) {
                    k.note += std::to_string(before.size()) + " processes of it, none killed";
                    ADD_FAILURE() << k.program << ": " << before.size() << " processes at the kill";
                    continue;
                }
                kill(before[0], SIGKILL);
                bool back = wait_for([&] {
                    std::vector<pid_t> now = running(k.program);
                    return now.size() == 1 && now[0] != before[0];
                }, bound(90000), 50);
                k.note += "pid " + std::to_string(before[0]);
                k.note += back ? " killed and restarted" : " killed, NOT restarted";
                EXPECT_TRUE(back) << k.program << " was not restarted by the master";
            }
            printf("storm kill: %s %s\n", k.program.c_str(), k.note.c_str());
            fflush(stdout);
        }
        for (std::thread& x : threads) x.join();
        long submittedMs = ms_since(t0);

        // Every job's way to its end, with kwq still polled.
        std::set<std::string> stormUsers;
        for (const Account& a : submitters) stormUsers.insert(a.name);
        std::vector<std::string> queued;
        std::map<std::string, int> records;   // job id -> history records
        bool drained = false;
        auto emptySince = std::chrono::steady_clock::now();
        // Settled: the queue holds nothing of the storm, and every stored
        // job has its record or the queue has stayed empty long enough for
        // a record that is late.
        auto settled = [&] {
            CommandResult q = c->run("root", {"kwq"}, "/", bound(30000));
            bool wasDrained = drained;
            drained = false;
            if (q.status != 0) return false;
            queued.clear();
            std::istringstream in(q.output);
            for (std::string line; std::getline(in, line);) {
                std::istringstream w(line);
                for (std::string x; w >> x;)
                    if (stormUsers.count(x)) queued.push_back(line);
            }
            if (!queued.empty()) return false;
            drained = true;
            if (!wasDrained) emptySince = std::chrono::steady_clock::now();
            records.clear();
            for (const std::string& l : c->historyLines()) records[field(l, "job")]++;
            bool all = true;
            for (auto& list : subs)
                for (const Submission& s : list)
                    if (s.outcome == Outcome::Stored && !records.count(s.id)) all = false;
            return all || ms_since(emptySince) > bound(20000);
        };
        wait_for(settled, left(), 1000);
        records.clear();
        for (const std::string& l : c->historyLines()) records[field(l, "job")]++;
        long drainedMs = ms_since(t0);
        stopPolling = true;
        for (std::thread& x : pollThreads) x.join();
        printf("storm: %zu submissions answered in %ld ms, %s at %ld ms\n", answered.load(), submittedMs,
               drained ? "settled" : "NOT settled", drainedMs);

        // The runs, from the lines the jobs appended.
        std::map<std::string, std::vector<std::string>> runs;   // tag -> step ids
        for (int k = 0; k < kSubmitters; k++) {
            std::istringstream in(read_file(c->jobDir(*users[(size_t)k]) + "/ran"));
            for (std::string line; std::getline(in, line);) {
                std::istringstream w(line);
                std::string tag, step;
                w >> tag >> step;
                runs[tag].push_back(step);
            }
        }
        std::map<Outcome, int> counts;
        int untried = 0;
        std::vector<std::string> faults, ids;
        for (auto& list : subs)
            for (const Submission& s : list) {
                if (!s.tried) {
                    untried++;
                    continue;
                }
                counts[s.outcome]++;
                size_t n = runs.count(s.tag) ? runs[s.tag].size() : 0;
                int h = s.id.empty() ? 0 : (records.count(s.id) ? records[s.id] : 0);
                bool victim = !victimStep.empty() && s.id + ".0" == victimStep;
                std::string bad;
                if (s.outcome == Outcome::Stored && !victim && n != 1) bad = "ran " + std::to_string(n) + " times";
                if (s.outcome == Outcome::Stored && victim && n > 2) bad = "ran " + std::to_string(n) + " times";
                if (s.outcome == Outcome::Stored && h != 1) bad += " with " + std::to_string(h) + " history records";
                if (s.outcome == Outcome::Unknown && n > 1) bad = "ran " + std::to_string(n) + " times";
                if (s.outcome == Outcome::Unknown && h > 1) bad += " with " + std::to_string(h) + " history records";
                if (s.outcome == Outcome::Refused && n > 0) bad = "ran " + std::to_string(n) + " times";
                if (victim)
                    printf("storm: %s (%s), whose starter was killed, ran %zu times\n", s.tag.c_str(), s.id.c_str(), n);
                if (bad.empty()) continue;
                std::string why = s.tag + " (" + s.id + ", " + outcome_name(s.outcome) + ", kwsubmit status " +
                                  std::to_string(s.status) + " at " + std::to_string(s.atMs) + " ms) " + bad;
                if (n > 0) {
                    why += "; steps:";
                    for (const std::string& st : runs[s.tag]) why += " " + st;
                }
                if (s.outcome != Outcome::Stored) why += "; kwsubmit said: " + s.output;
                faults.push_back(why);
                if (!s.id.empty()) ids.push_back(s.id);
            }
        printf("storm: %d stored, %d refused, %d unknown, %d not submitted in time\n", counts[Outcome::Stored],
               counts[Outcome::Refused], counts[Outcome::Unknown], untried);
        {
            std::string st;
            for (auto& kv : pollStatus) st += " status " + std::to_string(kv.first) + " x" + std::to_string(kv.second);
            printf("storm: kwq polls:%s\n", st.c_str());
        }
        fflush(stdout);
        for (const std::string& f : faults) ADD_FAILURE() << f;
        EXPECT_TRUE(drained) << "still queued after the storm:\n" << lines(queued);
        EXPECT_EQ(untried, 0) << "the storm's time ran out before every job was submitted";
        EXPECT_GT(counts[Outcome::Stored], (int)total / 2) << "most submissions failed";
        for (const std::string& d : pollDeaths) ADD_FAILURE() << "kwq died of a signal: " << d;
        // No daemon died but those killed here, and no sanitizer spoke.
        std::multiset<std::string> planned;
        for (const KillEvent& k : kills)
            if (k.program != "Vorax_starter" && k.program != "Vorax_master") planned.insert(k.program);
        for (const std::string& l : lines_with(read_file(c->dir() + "/log/MasterLog"), "attempting to restart")) {
            auto p = std::find_if(planned.begin(), planned.end(), [&](const std::string& d) {
                return contains(l, "\"" + d + "\"") && contains(l, "died due to signal 9");
            });
            if (p != planned.end()) planned.erase(p);
            else ADD_FAILURE() << "a daemon died that the storm did not kill: " << l << fatalMessages();
        }
        std::vector<std::string> sanitizerFiles = {c->dir() + "/master.out"};
        for (const char* log : kLogs) sanitizerFiles.push_back(c->dir() + "/log/" + log);
        for (const std::string& f : sanitizerFiles)
            for (const char* what : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
                for (const std::string& l : lines_with(read_file(f), what)) ADD_FAILURE() << f << ": " << l;

        // The machine takes a new job afterwards.
        TestUser& u = *users[0];
        std::string after = submit(u, jobFile(u, "after", "echo after >> " + c->jobDir(u) + "/after"));
        EXPECT_EQ(awaitHistory(after, 1, bound(30000)).size(), 1u) << "the job after the storm did not complete";
        EXPECT_EQ(read_file(c->jobDir(u) + "/after"), "after\n");

        if (HasFailure()) report(kills, ids);
    }

    // Kills a starter, one running a job when there is one within a few
    // seconds; victim gets that job's step.
    std::string killAStarter(std::string& victim)
    {
        pid_t target = -1;
        wait_for([&] {
            for (pid_t p : running("Vorax_starter")) {
                std::vector<pid_t> t = ClusterRun::tree(p);
                for (size_t i = 1; i < t.size(); i++) {
                    std::string e = read_file("/proc/" + std::to_string(t[i]) + "/environ");
                    size_t at = e.find("VORAX_STEP_ID=");
                    if (at == std::string::npos) continue;
                    victim = e.substr(at + 14, e.find('\0', at) - at - 14);
                    target = p;
                    return true;
                }
            }
            return false;
        }, bound(15000), 5);
        if (target < 0) {
            std::vector<pid_t> any = running("Vorax_starter");
            if (any.empty()) return "no starter running, none killed";
            target = any[0];
        }
        kill(target, SIGKILL);
        return "pid " + std::to_string(target) + (victim.empty() ? " (an idle starter)" : " running " + victim) +
               " killed";
    }

    // Kills the master with SIGKILL and starts the cluster again from its
    // run directory. Away from a test the orphaned daemons see init as
    // their parent and shut down; here this process, their subreaper,
    // stands for init, so they are told to with SIGTERM.
    std::string restartFromRunDirectory()
    {
        pid_t m = c->masterPid();
        down = true;
        struct Up {
            std::atomic<bool>& down;
            ~Up() { down = false; }
        } up_again{down};
        kill(m, SIGKILL);
        int st = c->masterStatus(bound(10000));
        std::string note = "master pid " + std::to_string(m) + " killed (status " + std::to_string(st) + ")";
        for (const char* d : {"Vorax_schedd", "Vorax_negotiator", "Vorax_startd"})
            for (pid_t p : running(d)) kill(p, SIGTERM);
        auto daemonsLeft = [&] {
            std::vector<pid_t> left;
            for (pid_t p : c->descendants())
                if (exe_of(p).compare(0, 6, "Vorax_") == 0) left.push_back(p);
            return left;
        };
        auto termAt = std::chrono::steady_clock::now();
        // Each process's end as the polls see it: the last one to end is
        // named, so that a slow stop says whose it was.
        std::map<pid_t, std::string> alive;
        for (pid_t p : daemonsLeft()) alive[p] = exe_of(p);
        std::string last;
        long lastMs = 0;
        bool ended = wait_for([&] {
            std::vector<pid_t> left = daemonsLeft();
            for (auto it = alive.begin(); it != alive.end();) {
                if (std::find(left.begin(), left.end(), it->first) != left.end()) {
                    ++it;
                    continue;
                }
                lastMs = ms_since(termAt);
                last = it->second + "/" + std::to_string(it->first);
                it = alive.erase(it);
            }
            return left.empty();
        }, bound(60000), 50);
        note += "; the daemons ended " + std::to_string(ms_since(termAt)) + " ms after SIGTERM";
        if (!last.empty()) note += " (the last, " + last + ", at " + std::to_string(lastMs) + " ms)";
        if (!ended) {
            std::vector<pid_t> left = daemonsLeft();
            note += "; " + std::to_string(left.size()) + " processes left after SIGTERM:";
            std::string why;
            for (pid_t p : left) {
                note += " " + exe_of(p) + "/" + std::to_string(p);
                why += leftOver(p);
            }
            for (pid_t p : left) kill(p, SIGKILL);
            ADD_FAILURE() << "the daemons did not end after the master's death: " << note << "\n" << why;
            wait_for([&] { return daemonsLeft().empty(); }, bound(10000), 50);
        }
        bool up = c->startMaster({}, bound(60000));
        EXPECT_TRUE(up) << c->error();
        return note + (up ? "; restarted from the run directory" : "; NOT restarted: " + c->error());
    }

    // What a process left after SIGTERM was doing: its state, where it
    // waits in the kernel, each thread's state, its command line, and for a
    // starter the last log lines of its step (the step's id from the
    // environment of its task, or its command line).
    std::string leftOver(pid_t p)
    {
        const std::string proc = "/proc/" + std::to_string(p);
        auto state = [](const std::string& file) {
            _ProcInfo s;
            return read_stat(file, s) ? std::string(1, s.state) : std::string("?");
        };
        std::string r = "--- " + exe_of(p) + "/" + std::to_string(p) + " state " + state(proc + "/stat") +
                        ", waits in " + read_file(proc + "/wchan") + ", threads:";
        if (DIR* d = opendir((proc + "/task").c_str())) {
            while (struct dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                r += std::string(" ") + e->d_name + ":" + state(proc + "/task/" + e->d_name + "/stat") + ":" +
                     read_file(proc + "/task/" + e->d_name + "/wchan");
            }
            closedir(d);
        }
        std::string cmd = read_file(proc + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        r += "\ncommand line: " + cmd + "\nkernel stack:\n" + read_file(proc + "/stack");
        std::string step;
        std::vector<pid_t> t = ClusterRun::tree(p);
        for (size_t i = 1; i < t.size() && step.empty(); i++) {
            std::string e = read_file("/proc/" + std::to_string(t[i]) + "/environ");
            size_t at = e.find("VORAX_STEP_ID=");
            if (at != std::string::npos) step = e.substr(at + 14, e.find('\0', at) - at - 14);
        }
        if (step.empty()) {
            std::vector<std::string> w = words(cmd);
            for (size_t i = 0; i + 1 < w.size(); i++)
                if (w[i] == "-s") step = w[i + 1];
        }
        if (!step.empty()) {
            std::vector<std::string> l = lines_with(read_file(c->dir() + "/log/StarterLog"), step + " ");
            r += "StarterLog on " + step + " (last 25 of " + std::to_string(l.size()) + "):\n";
            for (size_t i = l.size() > 25 ? l.size() - 25 : 0; i < l.size(); i++) r += l[i] + "\n";
        }
        return r;
    }

    // Why a daemon may have ended of itself: the fatal messages of the logs
    // (a consistency check names its source file and line) and the first
    // lines of any sanitizer report written so far.
    std::string fatalMessages()
    {
        std::string r;
        for (const char* log : kLogs)
            for (const std::string& l : lines_with(read_file(c->dir() + "/log/" + log), ".cpp:"))
                r += "\n" + std::string(log) + ": " + l;
        for (const std::string& rep : c->sanitizerReports()) {
            size_t cut = 0;
            for (int n = 0; n < 12 && cut != std::string::npos; n++) cut = rep.find('\n', cut + 1);
            r += "\n" + rep.substr(0, cut);
        }
        return r;
    }

    // What a failure needs: the kills, the log lines naming the jobs
    // concerned and the tails of the daemons' logs.
    void report(const std::vector<KillEvent>& kills, const std::vector<std::string>& ids)
    {
        std::string r = "--- kills:\n";
        for (const KillEvent& k : kills) r += k.program + " " + k.note + "\n";
        for (const char* log : kLogs) {
            std::string path = c->dir() + "/log/" + log;
            std::string text = read_file(path);
            for (size_t i = 0; i < ids.size() && i < 10; i++) {
                std::vector<std::string> l;
                for (const std::string& x : lines_with(text, ids[i]))
                    for (size_t at = x.find(ids[i]); at != std::string::npos; at = x.find(ids[i], at + 1))
                        if (!isdigit((unsigned char)x[at + ids[i].size()])) {
                            l.push_back(x);
                            break;
                        }
                if (l.empty()) continue;
                r += "--- " + std::string(log) + " on " + ids[i] + " (" + std::to_string(l.size()) +
                     " lines, last 15):\n";
                for (size_t j = l.size() > 15 ? l.size() - 15 : 0; j < l.size(); j++) r += l[j] + "\n";
            }
            r += "--- " + std::string(log) + " (tail):\n" + tail_of(path, 40);
        }
        ADD_FAILURE() << r;
    }
};

using cluster = StormCase;

// The execution daemon, the job queue daemon, the negotiator and a starter
// each killed once while the master restarts them.
TEST_F(cluster, StormWhileEachDaemonIsKilledOnce) { storm(false); }

// The master killed mid-storm and the cluster started again from its run
// directory.
TEST_F(cluster, StormWithTheMasterKilledAndTheClusterRestarted) { storm(true); }

}  // namespace
