// The main cluster's job queue daemon in a set of three clusters, started
// for real on loopback: its own central manager (m) and the central
// managers of the local clusters a and b are negotiator stand-ins, each
// on a loopback address of its own, that speak the scale-across
// exchanges. A scale-across job submitted here is spread over a and b
// (DistributeJobCmd), each local fetches its copy (RemoteSendAllJobs),
// the main's negotiator orders the start (ScaleAcrossDispatch), and the
// locals send their machines (LocalResourcesTx): the cases check what
// the daemon takes, refuses, vacates and tells each cluster.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "file_text.h"
#include "foundation/wire/all_commands.h"
#include "free_port.h"
#include "kwapi/jcf/jcf_parse.h"
#include "kwapi/jcf/jcf_submit.h"
#include "kwapi/trans/machine_queue.h"
#include "munge_fixture.h"
#include "schedd_munge_case.h"
#include "wait_for.h"
#include "foundation/log/kw_error.h"
#include "records/job/job.h"

namespace {

// The machines the locals' shares name: an execution daemon stand-in
// runs on each where a case starts the step.
const char* const kHostsOfA = "127.0.0.6";
const char* const kHostsOfB = "127.0.0.7";

// One negotiator stand-in: its address, port, events and the commands
// file it carries out.
struct Peer {
    std::string name, addr, events, commands, ready;
    int port = 0;
    pid_t pid = -1;
    bool up = false;
    std::string eventText() const { return read_file(events); }
    int count(const std::string& what) const { return static_cast<int>(lines_with(eventText(), what).size()); }
    // Appends one command line (taken once the line is ended).
    void order(const std::string& line) const
    {
        std::ofstream(commands, std::ios::app) << line << "\n";
    }
    // The value of key in the last event line that starts with what, or ""
    // when none came within the wait.
    std::string await(const std::string& what, const std::string& key, int ms = 40000) const
    {
        std::string value;
        wait_until([&] {
            std::vector<std::string> lines = lines_with(eventText(), what);
            for (const std::string& l : lines) {
                if (l.compare(0, what.size(), what) != 0) continue;
                size_t at = l.find(" " + key + "=");
                if (at == std::string::npos) continue;
                at += key.size() + 2;
                value = l.substr(at, l.find(' ', at) - at);
            }
            return !value.empty();
        }, ms);
        return value;
    }
};

// The set: the daemon as the main cluster's, m, a and b.
class ScaleAcrossSet {
public:
    explicit ScaleAcrossSet(int waitSeconds, bool withStartds = false)
    {
        dir = make_temp_dir("vorax-schedd-sa");
        for (const char* d : {"/log", "/spool", "/bin"}) mkdir((dir + d).c_str(), 0755);
        log = dir + "/log/ScheddLog";
        scheddPort = free_loopback_port();
        statusPort = free_loopback_port();
        startdPort = free_loopback_port();
        const int nobody = free_loopback_port();   // the locals' inbound daemons: none listens
        m = peer("m", "127.0.0.2");
        a = peer("a", "127.0.0.4");
        b = peer("b", "127.0.0.5");
        std::ofstream(dir + "/Vorax_admin")
            << "m: type = cluster\n\tlocal = true\n\tmain_scale_across_cluster = true\n"
            << "\tinbound_hosts = " << this_host() << "\n\toutbound_hosts = " << this_host() << "\n\n"
            << stanza(a, nobody) << stanza(b, nobody);
        std::ofstream(dir + "/Vorax_config")
            << "LOG = " << dir << "/log\n"
            << "SPOOL = " << dir << "/spool\n"
            << "SCHEDD_LOG = $(LOG)/ScheddLog\n"
            << "ADMIN_FILE = " << dir << "/Vorax_admin\n"
            << "SCHEDD_STREAM_PORT = " << scheddPort << "\n"
            << "SCHEDD_STATUS_PORT = " << statusPort << "\n"
            << "NEGOTIATOR_STREAM_PORT = " << m.port << "\n"
            << "COLLECTOR_DGRAM_PORT = " << m.port << "\n"
            << "CENTRAL_MANAGER_LIST = 127.0.0.2\n"
            << "SCHEDD_INTERVAL = 1\n"
            << "SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_DAEMON D_MUSTER\n"
            << "SCHEDD_ACCEPT_ROOT_JOBS = true\n"
            << "SCHEDD_RETRY_BACKOFF = 50\n"
            << "SCHEDD_RETRY_BACKOFF_MAX = 100\n"
            << "SCALE_ACROSS_ENABLED = true\n"
            << "SCALE_ACROSS_TIMEOUT = " << waitSeconds << "\n"
            << "STARTD_STREAM_PORT = " << startdPort << "\n"
            << "HISTORY = $(SPOOL)/history\n"
            << "VORAX_ADMIN = vadmin\n"
            << "MAIL = /bin/true\n";
        for (Peer* p : {&m, &a, &b}) launch(*p);
        // Each takes the start order and reports the step starting; it
        // runs only once the gate (never made) exists.
        startdsUp = withStartds;
        if (withStartds)
            for (const char* addr : {kHostsOfA, kHostsOfB}) {
                const std::string ready = dir + "/startd." + addr + ".ready";
                startds.push_back(spawn_child({test_program_dir() + "/helper_schedd_startd", "--events",
                                               startdEvents(addr), "--ready", ready, "--addr", addr, "--port",
                                               std::to_string(startdPort), "--schedd-port", std::to_string(scheddPort),
                                               "--statuses", "2,4", "--status-gate", dir + "/never"}));
                startdsUp = startdsUp && wait_until([&] { return access(ready.c_str(), F_OK) == 0; });
            }
    }
    std::string startdEvents(const std::string& addr) const { return dir + "/startd." + addr + ".events"; }
    ~ScaleAcrossSet()
    {
        std::vector<pid_t> all = {schedd, m.pid, a.pid, b.pid};
        all.insert(all.end(), startds.begin(), startds.end());
        for (pid_t p : all)
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        if (!getenv("VORAX_KEEP_CLUSTER")) (void)!system(("rm -rf '" + dir + "'").c_str());
    }

    // Starts the daemon and brings the set to a waiting step: a and b
    // marked up, the job spread over them and fetched by each, and the
    // main's start order taken. The step's id, or "" with the reason in
    // why.
    std::string waitingStep(std::string& why)
    {
        if (!m.up || !a.up || !b.up || (!startds.empty() && !startdsUp)) return why = "a stand-in did not come up", "";
        schedd = spawn_child({std::string(VORAX_BIN_DIR) + "/Vorax_schedd"}, {"VORAX_CONFIG=" + dir + "/Vorax_config"});
        if (!wait_until([&] { return m.count("reset") >= 1; })) return why = "no reset at m", "";
        m.order("refetch a,b");
        if (m.await("refetch", "answer") != "1") return why = "refetch not answered", "";
        if (!wait_until([&] { return a.count("remotereset") >= 1 && b.count("remotereset") >= 1; }))
            return why = "a and b got no reset", "";
        std::string job = submit(why);
        if (job.empty()) return "";
        step = job + ".0";
        if (!wait_until([&] { return m.count("jobnew id=" + job) >= 1; })) return why = "m never got the job", "";
        m.order("distribute " + job + " a,b");
        if (m.await("distribute job=" + job, "answer") != "0") return why = "distribute not taken", "";
        for (Peer* p : {&a, &b}) {
            p->order("fetch " + p->name);
            if (p->await("fetched cluster=" + p->name, "ids") != job) return why = p->name + " fetched no job", "";
        }
        m.order("dispatch " + step + " a,b");
        dispatch = m.await("sadispatch step=" + step, "dispatch");
        if (m.await("sadispatch step=" + step, "reply") != "1") return why = "the start order was not taken", "";
        return step;
    }

    // A local's share of the step: peer p sends cluster's machines with
    // the dispatch time given (the main's start order's by default); the
    // daemon's answer.
    std::string resources(Peer& p, const std::string& cluster, const std::string& id, const std::string& when = "")
    {
        const int before = p.count("resources step=" + id + " cluster=" + cluster);
        p.order("resources " + id + " " + cluster + " " + (when.empty() ? dispatch : when) + " " +
                (cluster == "a" ? kHostsOfA : kHostsOfB));
        std::string answer;
        wait_until([&] {
            std::vector<std::string> l = lines_with(p.eventText(), "resources step=" + id + " cluster=" + cluster);
            if (static_cast<int>(l.size()) <= before) return false;
            answer = l.back().substr(l.back().rfind('=') + 1);
            return true;
        }, 40000);
        return answer;
    }

    std::string logText() const { return read_file(log); }
    std::string all() const
    {
        return logText() + "\n--- m\n" + m.eventText() + "--- a\n" + a.eventText() + "--- b\n" + b.eventText();
    }
    // The vacate reports of the step: to the main's negotiator, and to a
    // local's.
    int vacatedAtM() const { return m.count("status code=" + std::to_string(CMD_JobVacated) + " step=" + step); }
    int vacatedAt(const Peer& p) const
    {
        return p.count("remote code=" + std::to_string(CMD_RemoteJobVacated) + " step=" + step);
    }

    Peer m, a, b;
    std::string dir, log, step, dispatch;
    int scheddPort = 0, statusPort = 0, startdPort = 0;
    pid_t schedd = -1;
    std::vector<pid_t> startds;
    bool startdsUp = false;

private:
    Peer peer(const std::string& name, const std::string& addr)
    {
        Peer p;
        p.name = name;
        p.addr = addr;
        p.port = free_loopback_port();
        p.events = dir + "/" + name + ".events";
        p.commands = dir + "/" + name + ".commands";
        p.ready = dir + "/" + name + ".ready";
        std::ofstream(p.commands).close();
        return p;
    }
    static std::string stanza(const Peer& p, int inboundPort)
    {
        return p.name + ": type = cluster\n\tallow_scale_across_jobs = true\n\tinbound_hosts = 127.0.0.9\n" +
               "\toutbound_hosts = 127.0.0.9\n\tinbound_schedd_port = " + std::to_string(inboundPort) +
               "\n\tcentral_manager_host = " + p.addr + "\n\tcentral_manager_port = " + std::to_string(p.port) +
               "\n\n";
    }
    void launch(Peer& p)
    {
        std::vector<std::string> args = {test_program_dir() + "/helper_schedd_negotiator", "--events", p.events,
                                          "--ready", p.ready, "--addr", p.addr, "--port", std::to_string(p.port),
                                          "--schedd-port", std::to_string(scheddPort), "--commands", p.commands,
                                          "--log", dir + "/log/" + p.name + "Log"};
        if (p.name == "m") args.push_back("--resync");
        p.pid = spawn_child(args);
        p.up = wait_until([&] { return access(p.ready.c_str(), F_OK) == 0; });
    }
    std::string submit(std::string& why)
    {
        const std::string exe = dir + "/bin/sa.sh";
        std::ofstream(exe) << "#!/bin/sh\nhostname\n";
        chmod(exe.c_str(), 0755);
        const std::string cmd = dir + "/sa.cmd";
        std::ofstream(cmd) << "# @ job_name = sa\n# @ job_type = parallel\n# @ node = 2\n"
                           << "# @ cluster_option = scale_across\n# @ executable = " << exe
                           << "\n# @ queue\n";
        JcfSubmitTarget t;
        t.host = this_host();
        t.address = "127.0.0.1";
        t.port = scheddPort;
        t.timeoutMs = 10000;
        JcfParseOptions opt;
        opt.submitDir = dir;
        JobManagement* jm = nullptr;
        Job* job = nullptr;
        KwError* err = nullptr;
        int rc = jcf_submit(cmd.c_str(), opt, t, &jm, &job, &err);
        std::string id = rc == 0 && job ? job->id().chars() : "";
        if (id.empty()) why = "the submission failed: " + std::string(err ? err->text().chars() : "");
        delete err;
        delete jm;
        return id;
    }
};

class ScheddScaleAcross : public ScheddMungeCase {};

// The wait is long in the cases where it must not end.
const int kLongWait = 120;

TEST_F(ScheddScaleAcross, AStepWhoseClustersDoNotAllSendTheirMachinesInTimeIsVacated)
{
    ScaleAcrossSet set(10);
    std::string why;
    const std::string step = set.waitingStep(why);
    ASSERT_FALSE(step.empty()) << why << "\n" << set.all();
    // a sends its machines, b never does.
    EXPECT_EQ(set.resources(set.a, "a", step), "1") << set.all();
    ASSERT_TRUE(wait_until([&] {
        return set.logText().find("Step " + step + " timed out waiting for resources.") != std::string::npos;
    })) << set.all();
    ASSERT_TRUE(wait_until([&] { return set.vacatedAtM() == 1; })) << set.all();
    // Both clusters that hold the step hear of it.
    EXPECT_TRUE(wait_until([&] { return set.vacatedAt(set.a) == 1 && set.vacatedAt(set.b) == 1; })) << set.all();
    EXPECT_EQ(set.logText().find("All clusters are ready to start step " + step), std::string::npos);
}

TEST_F(ScheddScaleAcross, DifferingDispatchTimesOfTheClustersVacateTheStep)
{
    ScaleAcrossSet set(kLongWait);
    std::string why;
    const std::string step = set.waitingStep(why);
    ASSERT_FALSE(step.empty()) << why << "\n" << set.all();
    EXPECT_EQ(set.resources(set.a, "a", step), "1") << set.all();
    const std::string later = std::to_string(std::atoi(set.dispatch.c_str()) + 5);
    EXPECT_EQ(set.resources(set.b, "b", step, later), "-1") << set.all();
    ASSERT_TRUE(wait_until([&] { return set.vacatedAtM() == 1; })) << set.all();
    EXPECT_EQ(set.logText().find("All clusters are ready to start step " + step), std::string::npos);
}

// Machines the daemon must not take, each row in a set of its own: what
// the daemon answers, the line it logs, and what the sending cluster's
// central manager is told.
struct RefusedShare {
    const char* name;
    std::function<std::string(ScaleAcrossSet&)> send;   // the refused share's answer
    const char* logged;
    const char* toA;                                    // an event at a, or ""
    bool nothingRecorded;                               // a's own share is taken after it
};

TEST_F(ScheddScaleAcross, MachinesFromTheWrongSenderOrForTheWrongStepAreRefused)
{
    const std::vector<RefusedShare> rows = {
        {"twice from a",
         [](ScaleAcrossSet& s) {
             if (s.resources(s.a, "a", s.step) != "1") return std::string("first share refused");
             return s.resources(s.a, "a", s.step);
         },
         "unexpectedly sent resources for Step", "", false},
        {"a's machines sent from b's central manager",
         [](ScaleAcrossSet& s) { return s.resources(s.b, "a", s.step); },
         "is refused: the sender is not the central manager of the cluster named", "", true},
        {"a step the daemon does not hold",
         [](ScaleAcrossSet& s) { return s.resources(s.a, "a", this_host() + ".9999.0"); },
         "cannot be found for resources sent by CM", "remote code=176 step=", true},
    };
    for (const RefusedShare& r : rows) {
        SCOPED_TRACE(r.name);
        ScaleAcrossSet set(kLongWait);
        std::string why;
        const std::string step = set.waitingStep(why);
        ASSERT_FALSE(step.empty()) << why << "\n" << set.all();
        EXPECT_EQ(r.send(set), "-1") << set.all();
        EXPECT_TRUE(wait_until([&] { return set.logText().find(r.logged) != std::string::npos; }, 10000))
            << set.all();
        if (*r.toA) {
            EXPECT_TRUE(wait_until([&] { return set.a.count(r.toA) == 1; })) << set.all();
        }
        if (r.nothingRecorded) {
            EXPECT_EQ(set.resources(set.a, "a", step), "1") << set.all();
        }
        // The step still waits for b.
        EXPECT_EQ(set.vacatedAtM(), 0) << set.all();
    }
}

TEST_F(ScheddScaleAcross, TheStepStartsOnEveryClustersMachinesAndMachinesSentAfterThatResetTheSender)
{
    ScaleAcrossSet set(kLongWait, true);
    std::string why;
    const std::string step = set.waitingStep(why);
    ASSERT_FALSE(step.empty()) << why << "\n" << set.all();
    EXPECT_EQ(set.resources(set.a, "a", step), "1") << set.all();
    EXPECT_EQ(set.resources(set.b, "b", step), "1") << set.all();
    EXPECT_NE(set.logText().find("All clusters are ready to start step " + step), std::string::npos) << set.all();
    // One start order for each cluster, to its own machine.
    for (const char* host : {kHostsOfA, kHostsOfB})
        EXPECT_TRUE(wait_until([&] {
            return lines_with(read_file(set.startdEvents(host)), "start job=").size() == 1;
        })) << host << "\n" << set.all();
    // The step is no longer Idle: more machines from a are refused, and a's
    // central manager is reset.
    const int resets = set.a.count("remotereset");
    EXPECT_EQ(set.resources(set.a, "a", step), "-1") << set.all();
    EXPECT_TRUE(wait_until([&] { return set.a.count("remotereset") == resets + 1; })) << set.all();
    EXPECT_NE(set.logText().find("Step " + step + " is not ready to receive resources."), std::string::npos)
        << set.all();
    EXPECT_EQ(set.b.count("remotereset"), 1) << set.all();
    EXPECT_EQ(set.vacatedAtM(), 0) << set.all();
}

TEST_F(ScheddScaleAcross, AClustersJobsGoOnlyToThatClustersCentralManager)
{
    ScaleAcrossSet set(kLongWait);
    std::string why;
    const std::string step = set.waitingStep(why);
    ASSERT_FALSE(step.empty()) << why << "\n" << set.all();
    // a's own central manager got the job already; b asking for a's jobs
    // gets no answer at all.
    set.b.order("fetch a");
    EXPECT_EQ(set.b.await("fetched cluster=a", "count"), "-1") << set.all();
    EXPECT_NE(set.logText().find("RemoteSendAllJobs from"), std::string::npos) << set.all();
    EXPECT_NE(set.logText().find("is refused: the sender is not the central manager of the cluster it names"),
              std::string::npos)
        << set.all();
}

TEST_F(ScheddScaleAcross, AFailedClusterVacatesItsStepsAndHearsNothingMore)
{
    ScaleAcrossSet set(kLongWait);
    std::string why;
    const std::string step = set.waitingStep(why);
    ASSERT_FALSE(step.empty()) << why << "\n" << set.all();
    EXPECT_EQ(set.resources(set.a, "a", step), "1") << set.all();
    set.m.order("down a " + step);
    EXPECT_EQ(set.m.await("down cluster=a", "answer"), "1") << set.all();
    ASSERT_TRUE(wait_until([&] { return set.vacatedAtM() == 1; })) << set.all();
    // b hears of the vacate; a, marked down, is told nothing.
    EXPECT_TRUE(wait_until([&] { return set.vacatedAt(set.b) == 1; })) << set.all();
    EXPECT_EQ(set.vacatedAt(set.a), 0) << set.all();
    EXPECT_EQ(set.logText().find("All clusters are ready to start step " + step), std::string::npos);
}

}  // namespace
