// Starts the built job queue daemon on loopback with a private
// configuration and a negotiator stand-in that speaks the real protocol,
// submits jobs with the submission client and checks what the negotiator
// and an administrator see: the start-up order, job numbers, the spooled
// job and its files, the announcement to the negotiator, the answer to the
// request for all jobs, the machine reports, and recovery after SIGKILL.
#include <algorithm>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include "records/job/step.h"
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "file_text.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/connection_socket.h"
#include "free_port.h"
#include "history_steps.h"
#include "records/command/cmd_parms.h"
#include "job_arrival.h"
#include "kwapi/client/move_spool_jobs_api_outbound.h"
#include "kwapi/history/history_job.h"
#include "kwapi/history/history_record.h"
#include "kwapi/jcf/jcf_parse.h"
#include "kwapi/jcf/jcf_submit.h"
#include "kwapi/spool/job_queue.h"
#include "kwapi/spool/spool_file.h"
#include "kwapi/file/net_file.h"
#include "foundation/wire/file_desc.h"
#include "records/job/credential.h"
#include "kwapi/trans/hierarchical_data.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "munge_fixture.h"
#include "schedd_munge_case.h"
#include "peer_as.h"
#include "run_program.h"
#include "records/command/daemon_info_parms.h"
#include "records/job/job.h"
#include "records/job/perf_data.h"
#include "records/job/reservation.h"
#include "records/job/status.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"
#include "foundation/log/kw_error.h"
#include "foundation/objects/attributed_list.h"
#include "foundation/objects/element.h"
#include "foundation/objects/fair_share_data.h"
#include "foundation/objects/fairshare_hashtable.h"

namespace {

std::vector<std::string> dir_names(const std::string& d)
{
    std::vector<std::string> v;
    if (DIR* dp = opendir(d.c_str())) {
        while (dirent* e = readdir(dp))
            if (e->d_name[0] != '.') v.push_back(e->d_name);
        closedir(dp);
    }
    return v;
}

std::string write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
    return path;
}

// A code sent from this process (a machine that is not the negotiator):
// an empty record, then an answer that a refused or filtered transaction
// never gives.
class BareOut : public OutboundTransAction {
public:
    explicit BareOut(int code) : OutboundTransAction(code, KW_SOCK_STREAM) {}
    void do_command() override
    {
        if (status) status = stream->endofrecord(TRUE);
        if (!status) return;
        stream->decode();
        int a = 0;
        status = stream->route(a);
        if (status) answered = 1;
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    std::atomic<int> answered{0};
};

// A request whose answer is one int record; answer stays -100 when none
// came.
class AnsweredOut : public OutboundTransAction {
public:
    explicit AnsweredOut(int code) : OutboundTransAction(code, KW_SOCK_STREAM) {}
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    // Ends the request record and reads the answer.
    void finish()
    {
        if (!status || !(status = stream->endofrecord(TRUE))) return;
        stream->decode();
        int a = -100;
        if ((status = stream->route(a) && stream->skiprecord())) answer = a;
    }
    int answer = -100;
};

// Sends t to the daemon at port on a connection of its own, waits for it
// and answers what read takes from it. The first connection from a source
// address new to the daemon waits on the reverse lookup of its name, which
// a resolver that drops the query under load answers only after two tries
// of 5 s: the answer is waited for well beyond that.
template <class T, class F>
auto exchange(int port, T* t, F read) -> decltype(read(t))
{
    MachineQueue q(MachineQueue::STREAM_QUEUE, "schedd", "127.0.0.1", port);
    q.setIoTimeout(20000);
    Machine* m = Machine::get_machine("schedd");
    t->get_ref("test");
    q.enQueue(t, m);
    q.drain(25000);
    auto r = read(t);
    t->rel_ref("test");
    q.shutdown();
    if (m) m->rel_ref("test");
    return r;
}

// Sends t to the daemon on a connection of its own and waits for it; the
// answer it read.
int send_to(int port, AnsweredOut* t)
{
    return exchange(port, t, [](AnsweredOut* a) { return a->answer; });
}

class GetJobidOut : public OutboundTransAction {
public:
    GetJobidOut() : OutboundTransAction(CMD_GetJobid, KW_SOCK_STREAM) {}
    void do_command() override
    {
        if (!status || !(status = stream->endofrecord(TRUE))) return;
        stream->decode();
        string h;
        int n = -1;
        status = stream->route(h) && stream->route(n);
        if (status) number = n;
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    int number = -1;
};



// What a test cluster is made with: the negotiator stand-in's answers,
// whether an execution daemon stand-in runs and how it answers, and what
// more the configuration and the stand-ins are given.
struct ClusterSetup {
    bool resync = true;
    int ack = 1;
    bool withStartd = false;
    int startdAnswer = 1;
    bool startAll = false;
    std::string statuses = "2,4,11";
    std::string history = "$(SPOOL)/history";
    int hierStatus = 0;
    int verifyAnswer = 3;
    std::string config;                     // more configuration lines
    std::vector<std::string> negotiatorArgs;
    std::vector<std::string> startdArgs;
};

ClusterSetup setup_of(bool resync, int ack, bool withStartd, int startdAnswer, bool startAll,
                      const std::string& statuses, const std::string& history, int hierStatus, int verifyAnswer)
{
    ClusterSetup c;
    c.resync = resync;
    c.ack = ack;
    c.withStartd = withStartd;
    c.startdAnswer = startdAnswer;
    c.startAll = startAll;
    c.statuses = statuses;
    c.history = history;
    c.hierStatus = hierStatus;
    c.verifyAnswer = verifyAnswer;
    return c;
}

class Cluster {
public:
    explicit Cluster(bool resync = true, int ack = 1, bool withStartd = false, int startdAnswer = 1,
                     bool startAll = false, const std::string& statuses = "2,4,11",
                     const std::string& history = "$(SPOOL)/history", int hierStatus = 0, int verifyAnswer = 3)
        : Cluster(setup_of(resync, ack, withStartd, startdAnswer, startAll, statuses, history, hierStatus,
                           verifyAnswer))
    {
    }
    explicit Cluster(const ClusterSetup& u)
    {
        const bool resync = u.resync, withStartd = u.withStartd, startAll = u.startAll;
        const int ack = u.ack, startdAnswer = u.startdAnswer, hierStatus = u.hierStatus, verifyAnswer = u.verifyAnswer;
        const std::string& statuses = u.statuses;
        const std::string& history = u.history;
        dir = make_temp_dir("vorax-schedd");
        for (const char* d : {"/log", "/spool", "/bin"}) mkdir((dir + d).c_str(), 0755);
        config = dir + "/Vorax_config";
        log = dir + "/log/ScheddLog";
        events = dir + "/negotiator.events";
        scheddPort = free_loopback_port();
        statusPort = free_loopback_port();
        negPort = free_loopback_port();
        startdPort = free_loopback_port();
        std::ofstream c(config);
        c << "LOG = " << dir << "/log\n"
          << "SPOOL = " << dir << "/spool\n"
          << "SCHEDD_LOG = $(LOG)/ScheddLog\n"
          << "SCHEDD_STREAM_PORT = " << scheddPort << "\n"
          << "SCHEDD_STATUS_PORT = " << statusPort << "\n"
          << "NEGOTIATOR_STREAM_PORT = " << negPort << "\n"
          << "COLLECTOR_DGRAM_PORT = " << negPort << "\n"
          << "CENTRAL_MANAGER_LIST = 127.0.0.2\n"
          << "SCHEDD_INTERVAL = 1\n"
          << "SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_DAEMON\n"
          << "SCHEDD_ACCEPT_ROOT_JOBS = true\n"
          << "SCHEDD_RETRY_BACKOFF = 50\n"
          << "SCHEDD_RETRY_BACKOFF_MAX = 100\n"
          << "STARTD_STREAM_PORT = " << startdPort << "\n"
          << "ACCT = A_ON\n"
          << "HISTORY = " << history << "\n"
          << "VORAX_ADMIN = vadmin\n"
          << "HISTORY_PERMISSION = 0640\n"
          << "MAIL = " << dir << "/bin/mailer\n"
          << u.config;
        c.close();
        // The mail program records its arguments and the message.
        write_file(dir + "/bin/mailer", "#!/bin/sh\necho \"ARGS $*\" >> " + dir + "/mail.out\ncat >> " + dir +
                                            "/mail.out\n");
        chmod((dir + "/bin/mailer").c_str(), 0755);
        std::string ready = dir + "/neg.ready";
        std::vector<std::string> args = {test_program_dir() + "/helper_schedd_negotiator", "--events", events, "--ready", ready,
                                         "--addr", "127.0.0.2", "--port", std::to_string(negPort), "--schedd-port",
                                         std::to_string(scheddPort), "--ack", std::to_string(ack),
                                         "--enable-delay", "300", "--log", dir + "/log/NegLog"};
        if (resync) args.push_back("--resync");
        args.insert(args.end(), u.negotiatorArgs.begin(), u.negotiatorArgs.end());
        if (withStartd) {
            args.push_back("--start");
            args.push_back("127.0.0.3");
            if (startAll) args.push_back("--start-all");
            std::string sready = dir + "/startd.ready";
            std::vector<std::string> sargs = {test_program_dir() + "/helper_schedd_startd", "--events", startdEvents(),
                                              "--ready", sready, "--addr", "127.0.0.3", "--port",
                                              std::to_string(startdPort), "--schedd-port", std::to_string(scheddPort),
                                              "--answer", std::to_string(startdAnswer), "--statuses", statuses,
                                              "--hier", std::to_string(hierStatus), "--verify",
                                              std::to_string(verifyAnswer)};
            sargs.insert(sargs.end(), u.startdArgs.begin(), u.startdArgs.end());
            startd = spawn_child(sargs);
            startdReady = wait_until([&] { return access(sready.c_str(), F_OK) == 0; });
        }
        negotiator = spawn_child(args);
        negReady = wait_until([&] { return access(ready.c_str(), F_OK) == 0; });
    }
    ~Cluster()
    {
        for (pid_t p : {schedd, negotiator, startd})
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    // Starts the daemon and waits for its reset at the negotiator; false at
    // once when a stand-in never came up (its port was lost, for one).
    bool start()
    {
        if (!negReady || (startd > 0 && !startdReady)) return false;
        starts++;
        schedd = spawn_child({std::string(VORAX_BIN_DIR) + "/Vorax_schedd"}, {"VORAX_CONFIG=" + config});
        return wait_until([&] { return count("reset") >= starts; });
    }
    void kill9()
    {
        kill(schedd, SIGKILL);
        waitpid(schedd, nullptr, 0);
        schedd = -1;
    }
    int stop()
    {
        kill(schedd, SIGTERM);
        int st = 0;
        waitpid(schedd, &st, 0);
        schedd = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string logText() const { return read_file(log); }
    std::string eventText() const { return read_file(events); }
    int count(const std::string& what) const { return static_cast<int>(lines_with(eventText(), what).size()); }
    std::string spool() const { return dir + "/spool"; }

    JcfSubmitTarget target() const
    {
        JcfSubmitTarget t;
        t.host = this_host();
        t.address = "127.0.0.1";
        t.port = scheddPort;
        t.timeoutMs = 10000;
        return t;
    }
    // A job with the given number of steps, each with its own executable.
    std::string writeJob(const std::string& name, int steps, const std::string& extra = "")
    {
        std::string text = "# @ job_name = " + name + "\n" + extra;
        for (int i = 0; i < steps; i++) {
            std::string exe = dir + "/bin/" + name + "_" + std::to_string(i) + ".sh";
            write_file(exe, "#!/bin/sh\necho step " + std::to_string(i) + "\n");
            chmod(exe.c_str(), 0755);
            text += "# @ step_name = s" + std::to_string(i) + "\n# @ executable = " + exe + "\n# @ queue\n";
        }
        return write_file(dir + "/" + name + ".cmd", text);
    }
    // Submits; the job id, or "" with the reason in why.
    std::string submit(const std::string& cmdfile, std::string* why = nullptr)
    {
        JcfParseOptions opt;
        opt.submitDir = dir;
        JobManagement* jm = nullptr;
        Job* job = nullptr;
        KwError* err = nullptr;
        int rc = jcf_submit(cmdfile.c_str(), opt, target(), &jm, &job, &err);
        std::string id = rc == 0 && job ? job->id().chars() : "";
        if (rc == 0 && job) lastExecutables = job->executables.size();
        if (why && err) *why = err->text().chars();
        delete err;
        delete jm;
        return id;
    }

    // A parsed job numbered by the daemon, ready to send by hand.
    // A job number drawn with GetJobid (-1 none).
    int drawNumber()
    {
        MachineQueue q(MachineQueue::STREAM_QUEUE, "schedd", "127.0.0.1", scheddPort);
        Machine* m = Machine::get_machine("schedd");
        GetJobidOut* g = new GetJobidOut();
        g->get_ref("test");
        q.enQueue(g, m);
        q.drain(5000);
        int n = g->number;
        g->rel_ref("test");
        q.shutdown();
        if (m) m->rel_ref("test");
        return n;
    }
    Job* numberedJob(const std::string& cmdfile)
    {
        int n = drawNumber();
        JcfParseOptions opt;
        opt.submitDir = dir;
        Job* job = nullptr;
        KwError* err = nullptr;
        if (n < 1 || jcf_parse_file(cmdfile.c_str(), opt, &job, &err) != 0) {
            delete err;
            return nullptr;
        }
        delete err;
        jcf_set_job_number(*job, n, this_host().c_str(), nullptr);
        return job;
    }
    // Sends by hand; the (first, second) replies.
    std::pair<int, int> sendByHand(Job* job, const std::vector<std::string>& files, int cut = -1)
    {
        MachineQueue q(MachineQueue::STREAM_QUEUE, "schedd", "127.0.0.1", scheddPort);
        q.setIoTimeout(5000);
        Machine* m = Machine::get_machine("schedd");
        JobArrivedOut* t = new JobArrivedOut(job, files, cut);
        t->get_ref("test");
        q.enQueue(t, m);
        q.drain(10000);
        std::pair<int, int> r(t->first, t->second);
        t->rel_ref("test");
        q.shutdown();
        if (m) m->rel_ref("test");
        return r;
    }

    std::string startdEvents() const { return dir + "/startd.events"; }
    int startdCount(const std::string& what) const
    {
        return static_cast<int>(lines_with(read_file(startdEvents()), what).size());
    }

    std::string dir, config, log, events;
    int scheddPort = 0, statusPort = 0, negPort = 0, startdPort = 0;
    pid_t schedd = -1, negotiator = -1, startd = -1;
    bool negReady = false, startdReady = false;
    int starts = 0;
    int lastExecutables = 0;
};

class ScheddStart : public ScheddMungeCase {};

std::string job_file(int number, const char* suffix)
{
    char b[64];
    snprintf(b, sizeof b, "job%06d%s", number, suffix);
    return b;
}

int number_of(const std::string& id)
{
    size_t dot = id.rfind('.');
    return dot == std::string::npos ? -1 : std::atoi(id.c_str() + dot + 1);
}

TEST_F(ScheddStart, SubmittedJobIsSpooledAnnouncedResentAndRecovered)
{
    Cluster c;
    ASSERT_TRUE(c.negReady);
    ASSERT_TRUE(c.start()) << c.logText();

    // Start-up: the banner comes after the stores are open, the reset to
    // the negotiator comes last, and the interval is the configured one.
    std::string log = c.logText();
    size_t banner = log.find("VORAX_SCHEDD STARTING UP");
    ASSERT_NE(banner, std::string::npos) << log;
    EXPECT_NE(log.find("init_wakeup_timers: Set SCHEDD_INTERVAL to 1."), std::string::npos);
    EXPECT_LT(banner, log.find("Reading job queue"));
    // Lines of the fair-share and the tracing words stay out of a log
    // that asks for neither.
    EXPECT_EQ(log.find("FAIRSHARE: fairShareQueue = "), std::string::npos) << log;
    for (const char* f : {"job_queue.dir", "job_queue.pag", "reservation_queue.dir", "fair_share_queue.dir"})
        EXPECT_EQ(access((c.spool() + "/" + f).c_str(), F_OK), 0) << f;

    std::string cmd = c.writeJob("demo", 2);
    std::string why;
    std::string id = c.submit(cmd, &why);
    ASSERT_FALSE(id.empty()) << why << "\n" << c.logText() << c.eventText();
    int n = number_of(id);
    ASSERT_GT(n, 0);
    EXPECT_EQ(c.lastExecutables, 2);
    EXPECT_EQ(c.logText().find("@@@ JOB_ARRIVED"), std::string::npos) << c.logText();

    // The spool holds the job command file and both executables, no
    // temporary file.
    std::vector<std::string> files = dir_names(c.spool());
    std::set<std::string> names(files.begin(), files.end());
    EXPECT_TRUE(names.count(job_file(n, ".jcf"))) << c.logText();
    for (int i = 0; i < c.lastExecutables; i++)
        EXPECT_TRUE(names.count(job_file(n, (".ickpt." + std::to_string(i)).c_str())));
    for (const std::string& f : files) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    EXPECT_EQ(read_file(c.spool() + "/" + job_file(n, ".jcf")), read_file(cmd));

    // The negotiator gets the job with the ending integer 9.
    ASSERT_TRUE(wait_until([&] { return c.count("jobnew id=" + id + " ending=9") == 1; })) << c.eventText();
    // The machine reports carry the two idle steps.
    ASSERT_TRUE(wait_until([&] { return c.count("info idle=2 pending=0 starting=0 running=0 total=2") > 0; }))
        << c.eventText();

    // A killed daemon comes back with the job: the negotiator's request for
    // all jobs gets it, and the queues open again on its 118.
    c.kill9();
    ASSERT_TRUE(c.start()) << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.count("alljobs count=1 ids=" + id) >= 1; })) << c.eventText();
    ASSERT_TRUE(wait_until([&] { return c.count("enabled 1") >= 2; })) << c.eventText();
    names.clear();
    for (const std::string& f : dir_names(c.spool())) names.insert(f);
    EXPECT_TRUE(names.count(job_file(n, ".jcf")));
    EXPECT_TRUE(names.count("job_queue.dir") && names.count("job_queue.pag"));
    ASSERT_TRUE(wait_until([&] { return c.count("info idle=2 pending=0 starting=0 running=0 total=2") > 1; }));

    // Numbers are never handed out twice, also across the restart.
    std::string second = c.submit(c.writeJob("next", 1), &why);
    ASSERT_FALSE(second.empty()) << why;
    EXPECT_GT(number_of(second), n);

    // SIGHUP rereads the configuration and sets the timers again.
    kill(c.schedd, SIGHUP);
    ASSERT_TRUE(wait_until([&] { return c.logText().find("SIGHUP occurred. Rereading configuration files.") !=
                                        std::string::npos; }));
    ASSERT_TRUE(wait_until([&] {
        return lines_with(c.logText(), "init_wakeup_timers: Set SCHEDD_INTERVAL to 1.").size() >= 3;
    })) << c.logText();

    EXPECT_EQ(c.stop(), 0);
    EXPECT_NE(c.logText().find("Shutdown completed. Exiting now."), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return c.count("shutdown") >= 1; })) << c.eventText();
}

TEST_F(ScheddStart, OrdersFromOthersThanTheNegotiatorAreFilteredAndUnbuiltCodesRefused)
{
    Cluster c(false);
    ASSERT_TRUE(c.start()) << c.logText();
    MachineQueue q(MachineQueue::STREAM_QUEUE, "schedd", "127.0.0.1", c.scheddPort);
    q.setIoTimeout(2000);
    Machine* m = Machine::get_machine("schedd");
    // The negotiator's orders and requests from this process (root, but
    // not on the central manager's address) are refused before they run;
    // another cluster's request for its jobs that names no cluster gets
    // nothing.
    for (int code : {CMD_JobStart, CMD_SendAllJobs, CMD_RemoteSendAllJobs}) {
        BareOut* t = new BareOut(code);
        t->get_ref("test");
        q.enQueue(t, m);
        q.drain(5000);
        EXPECT_EQ(t->answered.load(), 0) << code;
        t->rel_ref("test");
    }
    std::string log = c.logText();
    // One refusal line per peer and minute: the first tells.
    EXPECT_EQ(lines_with(log, "JobStart (3) is sent only by the central manager").size(), 1u) << log;
    EXPECT_EQ(log.find("SendAllJobs completed"), std::string::npos) << log;
    EXPECT_NE(log.find("SendAllJobsInboundTransaction::do_command(): Failed to receive cluster name."),
              std::string::npos)
        << log;
    if (m) m->rel_ref("test");
}

TEST_F(ScheddStart, ConcurrentJobNumbersAreDistinct)
{
    Cluster c(false);
    ASSERT_TRUE(c.start()) << c.logText();
    const int kThreads = 8, kEach = 5;
    std::vector<std::vector<int>> got(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            MachineQueue q(MachineQueue::STREAM_QUEUE, "schedd", "127.0.0.1", c.scheddPort);
            Machine* m = Machine::get_machine("schedd");
            for (int i = 0; i < kEach; i++) {
                GetJobidOut* g = new GetJobidOut();
                g->get_ref("test");
                q.enQueue(g, m);
                q.drain(5000);
                got[t].push_back(g->number);
                g->rel_ref("test");
            }
            q.shutdown();
            if (m) m->rel_ref("test");
        });
    for (auto& t : ts) t.join();
    std::set<int> all;
    for (auto& v : got)
        for (int x : v) {
            EXPECT_GT(x, 0);
            all.insert(x);
        }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(ScheddStart, NegotiatorThatNeverAcknowledgesGetsTheJobSixTimesThenAReset)
{
    Cluster c(false, -1);
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(c.writeJob("lost", 1), &why);
    ASSERT_FALSE(id.empty()) << why;
    ASSERT_TRUE(wait_until([&] { return c.count("reset") >= 2; }, 30000)) << c.eventText();
    EXPECT_EQ(c.count("jobnew id=" + id), 6) << c.eventText();
    EXPECT_NE(c.logText().find("tried to send to central manager 6 times. Giving up."), std::string::npos);
}

TEST_F(ScheddStart, KilledWhileClientsSubmitLosesNoAcknowledgedJob)
{
    Cluster c(false);
    ASSERT_TRUE(c.start()) << c.logText();
    std::vector<std::string> acknowledged;
    std::mutex mtx;
    auto taken = [&] {
        std::lock_guard<std::mutex> g(mtx);
        return acknowledged.size();
    };
    for (int round = 0; round < 3; round++) {
        std::atomic<int> stop{0};
        const size_t before = taken();
        std::vector<std::thread> ts;
        for (int t = 0; t < 3; t++)
            ts.emplace_back([&, t] {
                for (int i = 0; i < 20 && !stop.load(); i++) {
                    std::string name = "r" + std::to_string(round) + "t" + std::to_string(t) + "j" + std::to_string(i);
                    std::string id = c.submit(c.writeJob(name, 1));
                    if (!id.empty()) {
                        std::lock_guard<std::mutex> g(mtx);
                        acknowledged.push_back(id);
                    }
                }
            });
        // The kill comes while the clients submit, some time after the
        // round's first answer (a loaded machine may answer none within a
        // fixed time).
        const bool answered = wait_until([&] { return taken() > before; });
        if (answered) std::this_thread::sleep_for(std::chrono::milliseconds(50 + 100 * round));
        c.kill9();
        stop = 1;
        for (auto& t : ts) t.join();
        ASSERT_TRUE(answered) << c.logText();
        ASSERT_TRUE(c.start()) << c.logText();
        // Every acknowledged job is back with its files; nothing half
        // received stays.
        std::set<std::string> files;
        for (const std::string& f : dir_names(c.spool())) {
            files.insert(f);
            EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
        }
        for (const std::string& id : acknowledged) {
            int n = number_of(id);
            EXPECT_TRUE(files.count(job_file(n, ".jcf"))) << id;
            EXPECT_TRUE(files.count(job_file(n, ".ickpt.0"))) << id;
        }
        EXPECT_TRUE(files.count("job_queue.dir") && files.count("job_queue.pag"));
    }
    // The machine report counts at least the acknowledged jobs' steps (a
    // job made durable just before the kill may not have been answered).
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> l = lines_with(c.eventText(), "info ");
        if (l.empty()) return false;
        size_t p = l.back().find("total=");
        return p != std::string::npos && std::atoi(l.back().c_str() + p + 6) >= static_cast<int>(acknowledged.size());
    })) << c.eventText();
    EXPECT_FALSE(acknowledged.empty());
    std::set<std::string> unique(acknowledged.begin(), acknowledged.end());
    EXPECT_EQ(unique.size(), acknowledged.size());
}

}  // namespace

namespace {

TEST_F(ScheddStart, RefusedArrivalsLeaveNothingBehind)
{
    Cluster c(false);
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(c.writeJob("first", 1), &why);
    ASSERT_FALSE(id.empty()) << why;
    int n = number_of(id);
    std::string jcf = read_file(c.spool() + "/" + job_file(n, ".jcf"));

    // The same job id again: refused, the first job untouched.
    Job* dup = c.numberedJob(c.dir + "/first.cmd");
    ASSERT_NE(dup, nullptr);
    jcf_set_job_number(*dup, n, this_host().c_str(), nullptr);
    EXPECT_EQ(c.sendByHand(dup, {"#!/bin/sh\n"}).first, 0);
    EXPECT_EQ(read_file(c.spool() + "/" + job_file(n, ".jcf")), jcf);
    dup->rel_ref(nullptr);

    // An owner that is not the authenticated submitter.
    Job* other = c.numberedJob(c.writeJob("other", 1));
    ASSERT_NE(other, nullptr);
    other->credential()->uname = "somebody_else";
    EXPECT_EQ(c.sendByHand(other, {"#!/bin/sh\n"}).first, 0);
    EXPECT_NE(c.logText().find("is not the submitting user"), std::string::npos);
    other->rel_ref(nullptr);

    // A client that dies during the second executable leaves no file and
    // no record.
    Job* cut = c.numberedJob(c.writeJob("cut", 2));
    ASSERT_NE(cut, nullptr);
    int cn = cut->jobNumber;
    std::pair<int, int> r = c.sendByHand(cut, {std::string(4000, 'a'), std::string(4000, 'b')}, 1);
    EXPECT_EQ(r.first, 1);
    ASSERT_TRUE(wait_until([&] { return c.logText().find("Cannot receive executables") != std::string::npos; }));
    for (const std::string& f : dir_names(c.spool())) EXPECT_NE(f.compare(0, 9, job_file(cn, "")), 0) << f;
    cut->rel_ref(nullptr);

    // Only the first job is counted.
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> l = lines_with(c.eventText(), "info ");
        return !l.empty() && l.back().find("total=1") != std::string::npos;
    })) << c.eventText();
}

}  // namespace

namespace {

TEST_F(ScheddStart, StartedStepRunsToItsEndAndLeavesItsHistoryRecord)
{
    Cluster c(false, 1, true);
    ASSERT_TRUE(c.negReady && c.startdReady);
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(c.writeJob("run", 1), &why);
    ASSERT_FALSE(id.empty()) << why;
    std::string step = id + ".0";

    // The negotiator's start order is taken, and one start order carrying
    // the job reaches the execution daemon.
    ASSERT_TRUE(wait_until([&] { return c.count("jobstart step=" + step + " reply=1") == 1; }))
        << c.eventText() << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.startdCount("start job=" + id + " steps=1 step=" + step) == 1; })) << c.logText();
    // Statuses 2, 4 and 11 are accepted; the negotiator hears JobStarted
    // once, then JobCompleted with the completion code.
    ASSERT_TRUE(wait_until([&] { return c.startdCount("status=11 answer=1") == 1; })) << c.logText();
    EXPECT_EQ(c.startdCount("answer=1"), 3);
    // The execution machine fetched the executable twice at once, whole,
    // and the credentials.
    struct stat exe;
    ASSERT_EQ(stat((c.dir + "/bin/run_0.sh").c_str(), &exe), 0);
    EXPECT_EQ(c.startdCount("exec step=" + step + " status=1 bytes=" + std::to_string(exe.st_size)), 2)
        << read_file(c.startdEvents());
    EXPECT_EQ(c.startdCount("credentials step=" + step + " user="), 1);
    ASSERT_TRUE(wait_until([&] { return c.count("status code=10 step=" + step + " field=0") == 1; }))
        << c.eventText() << c.logText();
    EXPECT_EQ(c.count("status code=9 step=" + step), 1);
    // The execution machine is told to remove the step's files.
    ASSERT_TRUE(wait_until([&] { return c.startdCount("jobcmd step=" + step + " command=17") == 1; })) << c.logText();

    // The owner is mailed: the job name is the subject.
    ASSERT_TRUE(wait_until([&] { return read_file(c.dir + "/mail.out").find("Completed at:") != std::string::npos; }))
        << c.logText();
    std::string mail = read_file(c.dir + "/mail.out");
    EXPECT_NE(mail.find("ARGS -s run "), std::string::npos) << mail;
    EXPECT_NE(mail.find("Vorlane Job Step: " + step), std::string::npos) << mail;
    EXPECT_EQ(lines_with(mail, "ARGS ").size(), 1u);

    // One history record holds the job with exactly that step. The file is
    // made at start-up and the record is appended as the job ends, which
    // the mail does not wait for: the record is waited for.
    std::string hist = c.spool() + "/history";
    ASSERT_TRUE(wait_until([&] {
        HistoryRecordReader w;
        HistoryRecord any;
        return w.open(hist.c_str()) == 0 && w.next(any) == 1;
    })) << c.logText();
    struct stat st;
    ASSERT_EQ(stat(hist.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    HistoryRecordReader r;
    ASSERT_EQ(r.open(hist.c_str()), 0);
    HistoryRecord rec;
    int records = 0;
    while (r.next(rec) == 1) {
        records++;
        Job* j = kw_history_decode_job(rec);
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(std::string(j->id().chars()), id);
        EXPECT_EQ(j->stepCount(), 1);
        // The run's start is recorded: dispatched, started, completed in
        // that order.
        UiLink<JobStep>* sc = nullptr;
        Step* hs = j->getFirstJobStep(sc);
        ASSERT_NE(hs, nullptr);
        EXPECT_GT(hs->startTime, 0);
        EXPECT_GE(hs->startTime, hs->dispatchTime);
        EXPECT_LE(hs->startTime, hs->completionDate);
        j->get_ref(nullptr);
        j->rel_ref(nullptr);
    }
    EXPECT_EQ(records, 1);

    // The job leaves the spool, and the next machine report counts nothing.
    int n = number_of(id);
    ASSERT_TRUE(wait_until([&] { return access((c.spool() + "/" + job_file(n, ".jcf")).c_str(), F_OK) != 0; }))
        << c.logText();
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> l = lines_with(c.eventText(), "info ");
        return !l.empty() && l.back().find("idle=0 pending=0 starting=0 running=0 total=0") != std::string::npos;
    })) << c.eventText();
}

TEST_F(ScheddStart, ACheckpointableStepsFileGoesToTheCleanupProgramEveryInterval)
{
    struct passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    ClusterSetup u;
    u.resync = false;
    u.withStartd = true;
    u.config = std::string("CKPT_CLEANUP_INTERVAL = 1\nCKPT_CLEANUP_PROGRAM = $(LOG)/../bin/cleanup\nVORAX_USER = ") +
               me->pw_name + "\nSCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_DAEMON D_CKPT\n";
    Cluster c(u);
    // The program keeps what it was handed, with its arguments after its
    // own path, and deals with all of it.
    write_file(c.dir + "/bin/cleanup",
               "#!/bin/sh\necho \"run $2 $(id -u)\" >> '" + c.dir + "/cleaned'\ncat \"$1\" >> '" + c.dir +
                   "/cleaned'\n: > \"$1\"\n");
    chmod((c.dir + "/bin/cleanup").c_str(), 0755);
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(
        c.writeJob("ck", 1, "# @ checkpoint = yes\n# @ ckpt_dir = " + c.dir + "/ckpt\n# @ ckpt_file = ck.file\n"),
        &why);
    ASSERT_FALSE(id.empty()) << why;
    const std::string line = c.dir + "/ckpt/ck.file\n";
    ASSERT_TRUE(wait_until([&] { return read_file(c.dir + "/cleaned").find(line) != std::string::npos; }))
        << c.logText();
    std::string cleaned = read_file(c.dir + "/cleaned");
    EXPECT_NE(cleaned.find("run 1 " + std::to_string(geteuid()) + "\n"), std::string::npos) << cleaned;
    EXPECT_EQ(occurrences(cleaned, line), 1) << cleaned;
    // Dealt with: the next cycles find an empty list, or none.
    ASSERT_TRUE(wait_until([&] { return occurrences(c.logText(), "Checkpoint cleanup program") >= 4; }))
        << c.logText();
    EXPECT_EQ(occurrences(read_file(c.dir + "/cleaned"), line), 1);
    EXPECT_EQ(read_file(c.spool() + "/ckpt_file_list"), "");
}

TEST_F(ScheddStart, StartOrdersThatCannotBeCarriedOutRejectTheStep)
{
    // An execution daemon that cannot start the step: JobRejected, the step
    // back to Idle.
    Cluster c(false, 1, true, 0);
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(c.writeJob("nogo", 1), &why);
    ASSERT_FALSE(id.empty()) << why;
    std::string step = id + ".0";
    ASSERT_TRUE(wait_until([&] { return c.count("status code=11 step=" + step + " field=0 machine=127.0.0.3") == 1; }))
        << c.eventText() << c.logText();
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> l = lines_with(c.eventText(), "info ");
        return !l.empty() && l.back().find("idle=1 pending=0") != std::string::npos;
    })) << c.eventText();
}

}  // namespace

namespace {

TEST_F(ScheddStart, TwoStepJobEndsOnceAfterItsSecondStep)
{
    Cluster c(false, 1, true, 1, true);
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(c.writeJob("pair", 2), &why);
    ASSERT_FALSE(id.empty()) << why;
    ASSERT_TRUE(wait_until([&] { return c.count("status code=10 step=" + id + ".1") == 1; })) << c.eventText();
    ASSERT_TRUE(wait_until([&] { return c.count("status code=10 step=" + id + ".0") == 1; })) << c.eventText();
    ASSERT_TRUE(wait_until([&] { return c.logText().find("Job " + id + " has ended") != std::string::npos; }));
    // One history record per step, none twice.
    HistoryRecordReader r;
    ASSERT_EQ(r.open((c.spool() + "/history").c_str()), 0);
    HistoryRecord rec;
    std::multiset<std::string> steps;
    while (r.next(rec) == 1) {
        Job* j = kw_history_decode_job(rec);
        ASSERT_NE(j, nullptr);
        UiLink<JobStep>* cur = nullptr;
        Step* st = j->getFirstJobStep(cur);
        ASSERT_NE(st, nullptr);
        steps.insert(st->id().chars());
        j->get_ref(nullptr);
        j->rel_ref(nullptr);
    }
    EXPECT_EQ(steps, (std::multiset<std::string>{id + ".0", id + ".1"}));
    EXPECT_EQ(lines_with(c.logText(), "Job " + id + " has ended").size(), 1u);
}

// Orders sent from this process as if it were the negotiator (it speaks
// from the negotiator's address).
class StartOrderOut : public AnsweredOut {
public:
    explicit StartOrderOut(const std::string& id) : AnsweredOut(CMD_JobStart), step(id.c_str())
    {
        sourceDaemon = KW_ROUTE_NEGOTIATOR;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    void do_command() override
    {
        status = status && stream->route(step);
        finish();
    }
    string step;
};

TEST_F(ScheddStart, StartOrdersForUnknownOrBusyStepsAreAnsweredMinusOne)
{
    Cluster c(false, 1, true);
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(c.writeJob("busy", 1), &why);
    ASSERT_FALSE(id.empty()) << why;
    ASSERT_TRUE(wait_until([&] { return c.count("status code=10 step=" + id + ".0") == 1; })) << c.eventText();
    int resets = c.count("reset");
    MachineQueue::setDefaultSourceAddress("127.0.0.2");
    auto order = [&](const std::string& step) { return send_to(c.scheddPort, new StartOrderOut(step)); };
    // A step the daemon does not hold: -1 and one JobRemoved.
    EXPECT_EQ(order("nosuch.1.0"), -1);
    ASSERT_TRUE(wait_until([&] { return c.count("status code=8 step=nosuch.1.0") == 1; })) << c.eventText();
    MachineQueue::setDefaultSourceAddress("");
    EXPECT_EQ(c.count("reset"), resets);
}

}  // namespace

namespace {

// A starter's request for an executable (or, with code, another request
// naming just the step) sent from this process, which is not a machine of
// the step unless its source address is set to one.
class StrangerExecutableOut : public AnsweredOut {
public:
    explicit StrangerExecutableOut(const std::string& id, int code = CMD_SendExecutable)
        : AnsweredOut(code), step(id.c_str())
    {
    }
    void do_command() override
    {
        status = status && stream->route(step);
        finish();
    }
    string step;
};

TEST_F(ScheddStart, ExecutablesGoOnlyToTheStepsMachines)
{
    Cluster c(false, 1, true, 1, false, "2,4");
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(c.writeJob("own", 1), &why);
    ASSERT_FALSE(id.empty()) << why;
    std::string step = id + ".0";
    ASSERT_TRUE(wait_until([&] { return c.startdCount("status=4 answer=1") == 1; })) << c.logText();
    EXPECT_EQ(c.startdCount("exec step=" + step + " status=1"), 2);

    EXPECT_EQ(send_to(c.scheddPort, new StrangerExecutableOut(step)), -100);   // no reply at all
    // A loopback peer is known by this host's own name.
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    EXPECT_NE(c.logText().find(std::string("SendExecutable from ") + host + " is refused"), std::string::npos)
        << c.logText();
    // An executable no longer in the spool is answered with status 0 and
    // nothing after it, even to the step's own machine.
    if (DIR* d = opendir((c.dir + "/spool").c_str())) {
        while (struct dirent* e = readdir(d))
            if (strstr(e->d_name, ".ickpt.") != nullptr) unlink((c.dir + "/spool/" + e->d_name).c_str());
        closedir(d);
    }
    MachineQueue::setDefaultSourceAddress("127.0.0.3");
    EXPECT_EQ(send_to(c.scheddPort, new StrangerExecutableOut(step)), 0);
    MachineQueue::setDefaultSourceAddress("");
    EXPECT_EQ(lines_with(c.logText(), "SEND_EXECUTABLE: Step " + step + " cannot find executable.").size(), 1u)
        << c.logText();
    // The running step is counted as such.
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> l = lines_with(c.eventText(), "info ");
        return !l.empty() && l.back().find("running=1 total=1") != std::string::npos;
    })) << c.eventText();

    // A start order for the running step: -1 and one ScheddReset.
    int resets = c.count("reset");
    MachineQueue::setDefaultSourceAddress("127.0.0.2");
    EXPECT_EQ(send_to(c.scheddPort, new StartOrderOut(step)), -1);
    MachineQueue::setDefaultSourceAddress("");
    ASSERT_TRUE(wait_until([&] { return c.count("reset") == resets + 1; })) << c.eventText();

    // Killed while the step runs: after the restart the step is verified
    // with its execution daemon.
    c.kill9();
    ASSERT_TRUE(c.start()) << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.startdCount("jobcmd step=" + step + " command=55") == 1; })) << c.logText();
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> l = lines_with(c.eventText(), "info ");
        return !l.empty() && l.back().find("running=1 total=1") != std::string::npos;
    })) << c.eventText();
}

}  // namespace

namespace {

TEST_F(ScheddStart, UnwritableHistorySwitchesAccountingOffAndTellsTheAdministratorsOnce)
{
    Cluster c(false, 1, true, 1, false, "2,4,11", "/nonexistent-dir/history");
    ASSERT_TRUE(c.start()) << c.logText();
    ASSERT_TRUE(wait_until([&] {
        return c.logText().find("Cannot open history file /nonexistent-dir/history. errno = 2") != std::string::npos;
    })) << c.logText();
    // The first record that cannot be written tells the administrators and
    // switches accounting off; the second job's end says nothing more.
    for (const char* name : {"noacct1", "noacct2"}) {
        std::string why;
        std::string id = c.submit(c.writeJob(name, 1), &why);
        ASSERT_FALSE(id.empty()) << why;
        ASSERT_TRUE(wait_until([&] { return c.count("status code=10 step=" + id + ".0") == 1; })) << c.eventText();
        ASSERT_TRUE(wait_until([&] {
            return occurrences(read_file(c.dir + "/mail.out"), "Completed at:") == (name[6] == '1' ? 1 : 2);
        }));
    }
    std::string mail = read_file(c.dir + "/mail.out");
    EXPECT_EQ(lines_with(mail, "Problem with history file.").size(), 1u) << mail;
    EXPECT_EQ(lines_with(mail, "to the history file, errno = 2.").size(), 1u) << mail;
    EXPECT_EQ(lines_with(mail, "Accounting has been disabled on machine:").size(), 1u) << mail;
    EXPECT_EQ(lines_with(mail, "reconfig or kwctl -h").size(), 1u) << mail;
    EXPECT_EQ(lines_with(c.logText(), "to history file FAILED, errno = 2.").size(), 1u) << c.logText();
    EXPECT_NE(access("/nonexistent-dir/history", F_OK), 0);
}

}  // namespace

namespace {

// ControlAccounting (113): one integer element; the answer 1.
class AccountingOut : public AnsweredOut {
public:
    explicit AccountingOut(int v) : AnsweredOut(CMD_ControlAccounting), value(v) {}
    void do_command() override
    {
        Element* e = Element::allocate_int(value);
        status = status && e->route(*stream);
        e->deallocate();
        finish();
    }
    int value;
};

TEST_F(ScheddStart, AccountingIsSwitchedByOrder)
{
    Cluster c(false, 1, true);
    ASSERT_TRUE(c.start()) << c.logText();
    auto order = [&](int v) { return send_to(c.scheddPort, new AccountingOut(v)); };
    auto records = [&]() {
        HistoryRecordReader r;
        if (r.open((c.spool() + "/history").c_str()) != 0) return 0;
        HistoryRecord rec;
        int n = 0;
        while (r.next(rec) == 1) n++;
        return n;
    };
    std::string why;
    // Switched off: a job that ends leaves no record.
    EXPECT_EQ(order(0), 1);
    std::string a = c.submit(c.writeJob("off", 1), &why);
    ASSERT_FALSE(a.empty()) << why;
    ASSERT_TRUE(wait_until([&] { return c.logText().find("Job " + a + " has ended") != std::string::npos; }));
    EXPECT_EQ(records(), 0);
    // Switched on again: the next one does.
    EXPECT_EQ(order(1), 1);
    std::string b = c.submit(c.writeJob("on", 1), &why);
    ASSERT_FALSE(b.empty()) << why;
    ASSERT_TRUE(wait_until([&] { return records() == 1; })) << c.logText();
    EXPECT_NE(c.logText().find("Request received to disable accounting"), std::string::npos);
}

// The history file is made anew at every reconfiguration as the
// accounting setting says; switched on by order while no file was made,
// accounting writes nothing until the next reconfiguration.
TEST_F(ScheddStart, HistoryFileIsMadeAtEachReconfigurationAsTheAccountingSettingSays)
{
    Cluster c(false, 1, true);
    ASSERT_TRUE(c.start()) << c.logText();
    std::string hist = c.spool() + "/history";
    // Made at start-up, before any step ends.
    ASSERT_EQ(access(hist.c_str(), F_OK), 0) << c.logText();
    auto records = [&]() {
        HistoryRecordReader r;
        if (r.open(hist.c_str()) != 0) return -1;
        HistoryRecord rec;
        int n = 0;
        while (r.next(rec) == 1) n++;
        return n;
    };
    int rereads = 0;
    auto reconfigure = [&](const char* acct) {
        std::string text = read_file(c.config);
        size_t at = text.find("ACCT = ");
        text.replace(at, text.find('\n', at) - at, std::string("ACCT = ") + acct);
        write_file(c.config, text);
        rereads++;
        kill(c.schedd, SIGHUP);
        return wait_until([&] {
            return lines_with(c.logText(), "SIGHUP occurred. Rereading configuration files.").size() ==
                   static_cast<size_t>(rereads);
        });
    };
    auto runJob = [&](const char* name) {
        std::string why;
        std::string id = c.submit(c.writeJob(name, 1), &why);
        EXPECT_FALSE(id.empty()) << why;
        return wait_until([&] { return c.logText().find("Job " + id + " has ended") != std::string::npos; });
    };

    ASSERT_EQ(unlink(hist.c_str()), 0);
    ASSERT_TRUE(reconfigure("A_OFF")) << c.logText();
    ASSERT_TRUE(runJob("off"));
    EXPECT_EQ(records(), -1);
    // On by order, but no file was made: still nothing, and it is said.
    EXPECT_EQ(send_to(c.scheddPort, new AccountingOut(1)), 1);
    EXPECT_NE(c.logText().find("the history file is made at the next reconfiguration"), std::string::npos);
    ASSERT_TRUE(runJob("ordered"));
    EXPECT_EQ(records(), -1);
    // The next reconfiguration makes it, and the next step is recorded.
    ASSERT_TRUE(reconfigure("A_ON")) << c.logText();
    ASSERT_TRUE(wait_until([&] { return access(hist.c_str(), F_OK) == 0; })) << c.logText();
    ASSERT_TRUE(runJob("on"));
    ASSERT_TRUE(wait_until([&] { return records() == 1; })) << c.logText();
}

}  // namespace

namespace {

// JobStatus (63) written by hand: step id, dispatch time, a status.
class StatusByHandOut : public AnsweredOut {
public:
    StatusByHandOut(const std::string& id, int dispatch, int code)
        : AnsweredOut(CMD_JobStatus), step(id.c_str()), dispatchTime(dispatch), state(code)
    {
    }
    void do_command() override
    {
        Status* x = new Status();
        x->get_ref(nullptr);
        x->state(state);
        Element* e = x;
        status = status && stream->route(step) && stream->route(dispatchTime) &&
                 stream->route(static_cast<Element* const&>(e));
        x->rel_ref(nullptr);
        finish();
    }
    string step;
    int dispatchTime;
    int state;
};

TEST_F(ScheddStart, StatusesThatDoNotMatchTheStepAreRefusedAndChangeNothing)
{
    Cluster c(false, 1, true, 1, false, "2,4");
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(c.writeJob("strict", 1), &why);
    ASSERT_FALSE(id.empty()) << why;
    std::string step = id + ".0";
    ASSERT_TRUE(wait_until([&] { return c.startdCount("status=4 answer=1") == 1; })) << c.logText();
    // From a machine that is not the step's.
    EXPECT_EQ(send_to(c.scheddPort, new StatusByHandOut(step, 0, Status::COMPLETED)), -1);
    // From the step's machine, with another dispatch time.
    MachineQueue::setDefaultSourceAddress("127.0.0.3");
    EXPECT_EQ(send_to(c.scheddPort, new StatusByHandOut(step, 12345, Status::COMPLETED)), -1);
    // For a step the daemon does not hold.
    EXPECT_EQ(send_to(c.scheddPort, new StatusByHandOut("nosuch.9.0", 0, Status::COMPLETED)), -1);
    MachineQueue::setDefaultSourceAddress("");
    // The step still runs: no completion went to the negotiator.
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> l = lines_with(c.eventText(), "info ");
        return !l.empty() && l.back().find("running=1 total=1") != std::string::npos;
    })) << c.eventText();
    EXPECT_EQ(c.count("status code=10"), 0);
    EXPECT_NE(c.logText().find("does not match the step dispatch time"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(ScheddStart, StatusesOfSeveralMachinesInOneReportCarryTheStepToItsEnd)
{
    Cluster c(false, 1, true, 1, false, "2,4,11", "$(SPOOL)/history", 1);
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(c.writeJob("tree", 1), &why);
    ASSERT_FALSE(id.empty()) << why;
    std::string step = id + ".0";
    ASSERT_TRUE(wait_until([&] { return c.startdCount("status=11 answer=1") == 1; })) << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.count("status code=10 step=" + step) == 1; })) << c.eventText();
    EXPECT_EQ(c.count("status code=9 step=" + step), 1);
}

}  // namespace

namespace {

class ClearKeyOut : public OutboundTransAction {
public:
    explicit ClearKeyOut(int n) : OutboundTransAction(CMD_ClearJobQueueKeyCmd, KW_SOCK_STREAM), key(n) {}
    void do_command() override { status = status && stream->route(key) && stream->endofrecord(TRUE); }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    int key;
};

TEST_F(ScheddStart, JobNumbersAreGivenBackOnlyByTheHostThatDrewThem)
{
    Cluster c(false);
    ASSERT_TRUE(c.start()) << c.logText();
    auto draw = [&]() { return c.drawNumber(); };
    auto giveBack = [&](int n) {
        MachineQueue q(MachineQueue::STREAM_QUEUE, "schedd", "127.0.0.1", c.scheddPort);
        Machine* m = Machine::get_machine("schedd");
        q.enQueue(new ClearKeyOut(n), m);
        q.drain(5000);
        q.shutdown();
        if (m) m->rel_ref("test");
    };
    int mine = draw();
    ASSERT_GT(mine, 0);
    // Another host (it speaks from another address) cannot give it back.
    MachineQueue::setDefaultSourceAddress("127.0.0.4");
    giveBack(mine);
    MachineQueue::setDefaultSourceAddress("");
    ASSERT_TRUE(wait_until(
        [&] { return c.logText().find("was not handed to this user on this host") != std::string::npos; }));
    // The host that drew it can, and the number is not handed out again.
    giveBack(mine);
    ASSERT_TRUE(wait_until([&] {
        return c.logText().find("Clearing jobqueue_key " + std::to_string(mine)) != std::string::npos ||
               lines_with(c.logText(), "ClearJobQueueKeyCmd").size() >= 1;
    }));
    EXPECT_EQ(lines_with(c.logText(), "was not handed to this user on this host").size(), 1u);
    EXPECT_GT(draw(), mine);
}

}  // namespace

namespace {

// JobFlags: the step id, the flags, the user hold time and the last user
// and system hold times.
class JobFlagsOut : public AnsweredOut {
public:
    JobFlagsOut(const std::string& id, int f) : AnsweredOut(CMD_JobFlags), step(id.c_str()), flags(f)
    {
        sourceDaemon = KW_ROUTE_NEGOTIATOR;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    void do_command() override
    {
        int holdTime = 0, holdStart = flags ? static_cast<int>(time(nullptr)) : 0, systemStart = 0;
        status = status && stream->route(step) && stream->route(flags) && stream->route(holdTime) &&
                 stream->route(holdStart) && stream->route(systemStart);
        finish();
    }
    string step;
    int flags;
};

// An order of the negotiator on a step, sent from this process: the step
// id and a second string (the user, or the reason it cannot run), then for
// JobTerminate the terminate type.
class StepOrderOut : public AnsweredOut {
public:
    StepOrderOut(int code, const std::string& id, const std::string& second, int kind = -1)
        : AnsweredOut(code), step(id.c_str()), text(second.c_str()), type(kind)
    {
        sourceDaemon = KW_ROUTE_NEGOTIATOR;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    void do_command() override
    {
        status = status && stream->route(step) && stream->route(text);
        if (type >= 0) status = status && stream->route(type);
        finish();
    }
    string step, text;
    int type;
};

// MachineFailure: the step id and the failed machines, as elements.
class MachineFailureOut : public AnsweredOut {
public:
    MachineFailureOut(const std::string& id, std::vector<std::string> machines)
        : AnsweredOut(CMD_MachineFailure), step(id), names(std::move(machines))
    {
        sourceDaemon = KW_ROUTE_NEGOTIATOR;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    void do_command() override
    {
        SimpleVector<string> v(0, 5);
        for (const std::string& n : names) v.insert(string(n.c_str()));
        Element* a = Element::allocate_string(step.c_str());
        Element* b = Element::allocate_array(KWT_STRING, &v);
        status = status && a->route(*stream) && b->route(*stream);
        a->deallocate();
        b->deallocate();
        finish();
    }
    std::string step;
    std::vector<std::string> names;
};

// An execution daemon's usage of a step (AcctUpdate).
class AcctUpdateOut : public AnsweredOut {
public:
    explicit AcctUpdateOut(const std::string& id) : AnsweredOut(CMD_AcctUpdate), step(id.c_str())
    {
        sourceDaemon = KW_ROUTE_STARTD;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    void do_command() override
    {
        Status* x = new Status();
        x->get_ref(nullptr);
        DispatchUsage* u = new DispatchUsage();
        u->stepUsage.utime_sec = 7;
        x->dispatchUsage(u);
        x->state(Status::RUNNING);
        Element* e = x;
        status = status && stream->route(step) && stream->route(e);
        x->rel_ref(nullptr);
        finish();
    }
    string step;
};

// HierarchicalAcctCmd: the usage of the machines of a tree, as (machine,
// status) pairs.
class HierarchicalAcctOut : public AnsweredOut {
public:
    HierarchicalAcctOut(const std::string& id, const std::string& machine)
        : AnsweredOut(CMD_HierarchicalAcctCmd), step(id.c_str()), name(machine)
    {
        sourceDaemon = KW_ROUTE_STARTD;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    void do_command() override
    {
        AttributedList<KwMachine, Status>* list = new AttributedList<KwMachine, Status>();
        list->get_ref(nullptr);
        Status* x = new Status();
        DispatchUsage* u = new DispatchUsage();
        u->stepUsage.utime_sec = 9;
        x->dispatchUsage(u);
        Machine* m = Machine::get_machine(name.c_str());
        AttributedList<KwMachine, Status>::cursor_t c = nullptr;
        if (KwMachine* km = dynamic_cast<KwMachine*>(m)) list->add(*km, x, c);
        if (m) m->rel_ref(nullptr);
        Element* e = list;
        status = status && stream->route(step) && stream->route(e);
        list->rel_ref(nullptr);
        finish();
    }
    string step;
    std::string name;
};

// Sends an order from the given address (the negotiator's is 127.0.0.2).
int order_from(const char* address, int port, AnsweredOut* t)
{
    MachineQueue::setDefaultSourceAddress(address);
    int a = send_to(port, t);
    MachineQueue::setDefaultSourceAddress("");
    return a;
}

const char* const kNegotiator = "127.0.0.2";
const char* const kRestart = "# @ restart = yes\n";

TEST_F(ScheddStart, NegotiatorOrdersVacateRemoveAndRefuseToRunSteps)
{
    // The execution daemon reports starting and running, then answers a
    // vacate with vacated and a removal with removed.
    Cluster c(false, 1, true, 1, false, "2,4");
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(c.writeJob("vac", 1, kRestart), &why);
    ASSERT_FALSE(id.empty()) << why;
    std::string step = id + ".0";
    ASSERT_TRUE(wait_until([&] { return c.count("status code=9 step=" + step) == 1; })) << c.eventText() << c.logText();

    // Vacate and hold: the order goes to the machine, the step comes back
    // to Idle on user hold and the negotiator hears JobVacated with the
    // hold mark.
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new StepOrderOut(CMD_JobTerminate, step, "alice", 2)), 1);
    ASSERT_TRUE(wait_until([&] { return c.startdCount("jobcmd step=" + step + " command=56") == 1; })) << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.count("status code=12 step=" + step + " field=1") == 1; }))
        << c.eventText() << c.logText();
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> l = lines_with(c.eventText(), "info ");
        return !l.empty() && l.back().find("idle=1 pending=0 starting=0 running=0") != std::string::npos;
    })) << c.eventText();

    // The negotiator's release of the hold reaches the step, and a new
    // hold.
    auto lastInfo = [&] {
        std::vector<std::string> l = lines_with(c.eventText(), "info ");
        return l.empty() ? std::string() : l.back();
    };
    ASSERT_TRUE(wait_until([&] { return lastInfo().find("held=1") != std::string::npos; })) << c.eventText();
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new JobFlagsOut(step, 0)), 1);
    ASSERT_TRUE(wait_until([&] { return lastInfo().find("held=0") != std::string::npos; })) << c.eventText();
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new JobFlagsOut(step, Step::USER_HOLD)), 1);
    ASSERT_TRUE(wait_until([&] { return lastInfo().find("held=1") != std::string::npos; })) << c.eventText();

    // Not Run: the step ends without a report back, and its job leaves.
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new StepOrderOut(CMD_JobNotRun, step, "no machine fits\n")), 1);
    ASSERT_TRUE(wait_until([&] { return c.logText().find("Job " + id + " has ended") != std::string::npos; }))
        << c.logText();
    EXPECT_EQ(c.count("status code=8 step=" + step), 0);
    // Its history record carries the not-run completion code, and the
    // owner's mail the negotiator's reason.
    std::vector<HistoryStep> ended = history_steps(c.spool() + "/history");
    auto notRun = std::find_if(ended.begin(), ended.end(), [&](const HistoryStep& h) { return h.id == step; });
    ASSERT_NE(notRun, ended.end()) << c.logText();
    EXPECT_EQ(notRun->completionCode, 1002);
    EXPECT_TRUE(wait_until([&] { return read_file(c.dir + "/mail.out").find("no machine fits") != std::string::npos; }))
        << read_file(c.dir + "/mail.out");

    // Remove a running step: the kill order, then one JobRemoved.
    std::string other = c.submit(c.writeJob("rm", 1), &why);
    ASSERT_FALSE(other.empty()) << why;
    std::string ostep = other + ".0";
    ASSERT_TRUE(wait_until([&] { return c.count("status code=9 step=" + ostep) == 1; })) << c.eventText();
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new StepOrderOut(CMD_JobRemove, ostep, "alice")), 1);
    ASSERT_TRUE(wait_until([&] { return c.startdCount("jobcmd step=" + ostep + " command=53") == 1; })) << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.logText().find("Job " + other + " has ended") != std::string::npos; }))
        << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.count("status code=8 step=" + ostep) == 1; })) << c.eventText();
    // A second removal finds nothing and tells the negotiator so again.
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new StepOrderOut(CMD_JobRemove, ostep, "alice")), 1);
    ASSERT_TRUE(wait_until([&] { return c.count("status code=8 step=" + ostep) == 2; })) << c.eventText();

    // Flags for a step that has ended: the negotiator hears it is removed.
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new JobFlagsOut(ostep, Step::USER_HOLD)), 1);
    ASSERT_TRUE(wait_until([&] { return c.count("status code=8 step=" + ostep) == 3; })) << c.eventText();

    // Unknown steps: taken; terminate and remove tell the negotiator the
    // step is gone, not-run tells nothing. An empty id is refused.
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new StepOrderOut(CMD_JobTerminate, "nosuch.1.0", "bob", 0)), 1);
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new StepOrderOut(CMD_JobNotRun, "nosuch.2.0", "why")), 1);
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new StepOrderOut(CMD_JobRemove, "", "bob")), -1);
    ASSERT_TRUE(wait_until([&] { return c.count("status code=8 step=nosuch.1.0") == 1; })) << c.eventText();
    EXPECT_EQ(c.count("step=nosuch.2.0"), 0);
    // Orders from any other machine are not run.
    EXPECT_EQ(order_from("", c.scheddPort, new StepOrderOut(CMD_JobRemove, "nosuch.3.0", "bob")), -100);
    EXPECT_EQ(c.count("step=nosuch.3.0"), 0);
}

TEST_F(ScheddStart, MachineFailureVacatesTheStepOnlyForTheCentralManagerAndItsMachines)
{
    Cluster c(false, 1, true, 1, false, "2,4");
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(c.writeJob("mf", 1, kRestart), &why);
    ASSERT_FALSE(id.empty()) << why;
    std::string step = id + ".0";
    ASSERT_TRUE(wait_until([&] { return c.count("status code=9 step=" + step) == 1; })) << c.eventText() << c.logText();

    // The usage of the step's machine is taken; a machine that is not the
    // step's is answered but its usage dropped; an unknown step gets 0.
    EXPECT_EQ(order_from("127.0.0.3", c.scheddPort, new AcctUpdateOut(step)), 1);
    EXPECT_EQ(order_from("", c.scheddPort, new AcctUpdateOut(step)), 1);
    EXPECT_EQ(order_from("127.0.0.3", c.scheddPort, new AcctUpdateOut("nosuch.1.0")), 0);
    // The answer goes out before the usage is judged: wait for the word.
    EXPECT_TRUE(wait_until([&] {
        return c.logText().find("ACCT_UPDATE: Step " + step + " received usage from Startd for 127.0.0.3") !=
               std::string::npos;
    })) << c.logText();
    EXPECT_TRUE(wait_until([&] {
        return c.logText().find("ACCT_UPDATE: Step " + step + " cannot find status object") != std::string::npos;
    })) << c.logText();
    // The same through the tree of execution daemons: only from a machine
    // of the step.
    EXPECT_EQ(order_from("127.0.0.3", c.scheddPort, new HierarchicalAcctOut(step, "127.0.0.3")), 1);
    EXPECT_EQ(order_from("", c.scheddPort, new HierarchicalAcctOut(step, "127.0.0.3")), -1);
    EXPECT_NE(c.logText().find("HierarchicalAcctCmd from"), std::string::npos) << c.logText();

    // A machine failure from a sender that is not the central manager is
    // refused with its reason.
    EXPECT_EQ(order_from("", c.scheddPort, new MachineFailureOut(step, {"127.0.0.3"})), -100);
    EXPECT_NE(c.logText().find("refused: MachineFailure (2) is sent only by the central manager"), std::string::npos)
        << c.logText();
    // A machine that is not the step's changes nothing, even beside one
    // that is.
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new MachineFailureOut(step, {"127.0.0.3", "127.0.0.9"})), -1);
    EXPECT_NE(c.logText().find("MACH_FAILURE: Machine 127.0.0.9, is not allocated to job step " + step),
              std::string::npos);
    EXPECT_EQ(c.count("status code=12 step=" + step), 0);

    // The step's machine failed (named twice): the step is vacated at once
    // (nothing is sent to the dead machine) and can run again.
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new MachineFailureOut(step, {"127.0.0.3", "127.0.0.3"})), 1);
    ASSERT_TRUE(wait_until([&] { return c.count("status code=12 step=" + step) == 1; })) << c.eventText() << c.logText();
    EXPECT_EQ(c.startdCount("command=56"), 0);
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> l = lines_with(c.eventText(), "info ");
        return !l.empty() && l.back().find("idle=1 pending=0 starting=0 running=0") != std::string::npos;
    })) << c.eventText();
    // Told again, nothing is left to change.
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new MachineFailureOut(step, {"127.0.0.3"})), -2);
}

// PreemptJob (the step id and the preempting step's id) and JobResume
// (the step id) as the negotiator sends them.
class PreemptOrderOut : public AnsweredOut {
public:
    PreemptOrderOut(int code, const std::string& id, const std::string& by = "")
        : AnsweredOut(code), step(id.c_str()), preempting(by.c_str())
    {
        sourceDaemon = KW_ROUTE_NEGOTIATOR;
        targetDaemon = KW_ROUTE_SCHEDD;
    }
    void do_command() override
    {
        status = status && stream->route(step);
        if (getCommandCode() == CMD_PreemptJob) status = status && stream->route(preempting);
        finish();
    }
    string step, preempting;
};

// The negotiator's preempt and resume orders on a running step, its
// machines of the current protocol (one order through the tree) or of an
// older one (one direct order each): an unknown step is reported removed;
// senders other than the central manager change nothing; the machines'
// statuses after the orders bring Preempted (all 18), resumed (4) and
// Pending (all 1 or 2, the start going on from there); the preempting step
// and the time of the preemption are kept over a restart.
TEST_F(ScheddStart, PreemptAndResumeOrdersReachTheStepsMachinesAndTheirStatusesTheNegotiator)
{
    struct Row {
        int version;
        const char* order;   // the execution daemon's line for an order
    } rows[] = {{193, "jobcmd step="}, {139, "order step="}};
    for (const Row& r : rows) {
        SCOPED_TRACE("oldest version " + std::to_string(r.version));
        ClusterSetup u;
        u.withStartd = true;
        u.statuses = "2,4";
        // A second central manager, not the current one.
        u.config = "CENTRAL_MANAGER_LIST = 127.0.0.2 127.0.0.4\n";
        u.negotiatorArgs = {"--oldest-version", std::to_string(r.version)};
        u.startdArgs = {"--resume-statuses", "4/2,4"};
        Cluster c(u);
        ASSERT_TRUE(c.start()) << c.logText();
        // Submitted once the negotiator has all jobs, so that it starts it.
        ASSERT_TRUE(wait_until([&] { return c.count("enabled") == 1; })) << c.eventText();
        std::string why;
        std::string id = c.submit(c.writeJob("pre", 1, kRestart), &why);
        ASSERT_FALSE(id.empty()) << why;
        std::string step = id + ".0";
        ASSERT_TRUE(wait_until([&] { return c.count("status code=9 step=" + step) == 1; }))
            << c.eventText() << c.logText();
        auto orders = [&](const char* how, int code) {
            return c.startdCount(how + step + " command=" + std::to_string(code));
        };
        auto reports = [&](int code) { return c.count("status code=" + std::to_string(code) + " step=" + step); };

        // Orders for steps the daemon does not hold are taken and answered
        // by JobRemoved.
        EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new PreemptOrderOut(CMD_PreemptJob, "nosuch.1.0", "p.0.0")), 1);
        EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new PreemptOrderOut(CMD_JobResume, "nosuch.2.0")), 1);
        ASSERT_TRUE(wait_until([&] {
            return c.count("status code=8 step=nosuch.1.0") == 1 && c.count("status code=8 step=nosuch.2.0") == 1;
        })) << c.eventText();

        // A daemon of the other central manager is refused by this daemon,
        // one of no central manager by the command's class.
        EXPECT_EQ(order_from("127.0.0.4", c.scheddPort, new PreemptOrderOut(CMD_PreemptJob, step, "p.0.0")), -100);
        EXPECT_EQ(order_from("", c.scheddPort, new PreemptOrderOut(CMD_JobResume, step)), -100);
        EXPECT_NE(c.logText().find("JobPreempt from"), std::string::npos) << c.logText();
        EXPECT_NE(c.logText().find("is refused: the sender is not the central manager"), std::string::npos);
        EXPECT_NE(c.logText().find("refused: JobResume (96) is sent only by the central manager"), std::string::npos);

        // Preempted on its machine (18): the negotiator hears Preempted.
        EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new PreemptOrderOut(CMD_PreemptJob, step, "p.1.0")), 1);
        ASSERT_TRUE(wait_until([&] { return reports(CMD_PreemptedJob) == 1; })) << c.eventText() << c.logText();
        EXPECT_EQ(orders(r.order, CMD_PreemptJob), 1);
        EXPECT_EQ(c.startdCount("step=" + step + " command=95"), 1) << "a refused order went on";
        // Running again (4): resumed.
        EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new PreemptOrderOut(CMD_JobResume, step)), 1);
        ASSERT_TRUE(wait_until([&] { return reports(CMD_ResumedJob) == 1; })) << c.eventText() << c.logText();
        EXPECT_EQ(orders(r.order, CMD_JobResume), 1);
        EXPECT_EQ(c.startdCount("step=" + step + " command=96"), 1);

        // Preempted again, then the daemon killed and started: the step
        // comes back Preempted with its preempting step and time.
        int before = static_cast<int>(time(nullptr));
        EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new PreemptOrderOut(CMD_PreemptJob, step, "p.2.0")), 1);
        ASSERT_TRUE(wait_until([&] { return reports(CMD_PreemptedJob) == 2; })) << c.eventText() << c.logText();
        c.kill9();
        ASSERT_TRUE(c.start()) << c.logText();
        std::string kept;
        ASSERT_TRUE(wait_until([&] {
            std::vector<std::string> l = lines_with(c.eventText(), "allstep step=" + step + " ");
            if (l.empty()) return false;
            kept = l.back();
            return true;
        })) << c.eventText();
        EXPECT_NE(kept.find(" state=" + std::to_string(Step::PREEMPTED) + " preempting=p.2.0 "), std::string::npos)
            << kept;
        size_t at = kept.find("preempttime=");
        ASSERT_NE(at, std::string::npos) << kept;
        int when = std::atoi(kept.c_str() + at + 12);
        EXPECT_GE(when, before) << kept;
        EXPECT_LE(when, static_cast<int>(time(nullptr))) << kept;

        // Resumed after the restart, its machine starting (2), then running
        // (4): Pending, then started again.
        EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new PreemptOrderOut(CMD_JobResume, step)), 1);
        ASSERT_TRUE(wait_until([&] { return reports(CMD_StartingJob) == 1 && reports(CMD_JobStarted) == 2; }))
            << c.eventText() << c.logText();
        EXPECT_EQ(reports(CMD_ResumedJob), 1);
        EXPECT_EQ(c.startdCount("step=" + step + " command=96"), 2);
    }
}

}  // namespace

namespace {

// After a restart the daemon asks the machines of every step under way to
// verify it; a machine that no longer holds the step sends it back to Idle.
TEST_F(ScheddStart, StepThatItsMachineNoLongerHoldsAfterARestartIsVacated)
{
    Cluster c(false, 1, true, 1, false, "2,4", "$(SPOOL)/history", 0, HierarchicalData::HIC_NOT_HELD);
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(c.writeJob("lost", 1, kRestart), &why);
    ASSERT_FALSE(id.empty()) << why;
    std::string step = id + ".0";
    ASSERT_TRUE(wait_until([&] { return c.count("status code=9 step=" + step) == 1; })) << c.eventText() << c.logText();
    c.kill9();
    ASSERT_TRUE(c.start()) << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.startdCount("jobcmd step=" + step + " command=55") == 1; })) << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.count("status code=12 step=" + step) == 1; })) << c.eventText() << c.logText();
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> l = lines_with(c.eventText(), "info ");
        return !l.empty() && l.back().find("idle=1 pending=0 starting=0 running=0") != std::string::npos;
    })) << c.eventText();
}

}  // namespace

namespace {

// CompleteJob (89) from a client: the job id, then its submission time
// (0: any).
class CompleteJobOut : public AnsweredOut {
public:
    CompleteJobOut(const std::string& id, int when) : AnsweredOut(CMD_CompleteJob), job(id.c_str()), submitTime(when) {}
    void do_command() override
    {
        status = status && stream->route(job) && stream->route(submitTime);
        finish();
    }
    string job;
    int submitTime;
};

// DaemonInfo (82): the request record; the answer, when one comes, is the
// daemon's performance record.
class DaemonInfoOut : public OutboundTransAction {
public:
    explicit DaemonInfoOut(int type) : OutboundTransAction(CMD_DaemonInfo, KW_SOCK_STREAM), dataType(type) {}
    // Records are contexts: deallocate() leaves them, so they are deleted.
    ~DaemonInfoOut() override { delete answer; }
    void do_command() override
    {
        DaemonInfoParms* p = new DaemonInfoParms();
        p->dataType = dataType;
        Element* e = p;
        status = status && stream->route(static_cast<Element* const&>(e)) && stream->endofrecord(TRUE);
        delete p;
        if (!status) return;
        stream->decode();
        Element* in = nullptr;
        if (Element::route_decode(*stream, in) && in) {
            answer = dynamic_cast<ScheddPerfData*>(in);
            if (!answer) in->deallocate();
        }
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    int dataType;
    ScheddPerfData* answer = nullptr;
};

// Bytes sent from the step's machine's address without the credential
// that opens every connection.
void send_unauthenticated(int port, const char* from)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    // A JobStatus record's start where the credential belongs.
    const unsigned char junk[] = {0, 0, 0, 63, 0, 0, 0, 200, 0, 0, 0, 4, 'x', '.', '1', '0'};
    (void)!write(fd, junk, sizeof junk);
    char b[16];
    (void)!read(fd, b, sizeof b);   // the refusal, then the close
    close(fd);
}

// A two-step job whose first step has ended on its machine: the second
// step waits, Idle. Statuses that come without a credential, or for the
// machine that has already finished, change nothing; the owner's
// CompleteJob then ends the job, once.
TEST_F(ScheddStart, LateOrUnauthenticatedStatusesChangeNothingAndCompleteJobEndsTheJob)
{
    Cluster c(false, 1, true);
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(c.writeJob("late", 2), &why);
    ASSERT_FALSE(id.empty()) << why;
    std::string first = id + ".0", second = id + ".1";
    ASSERT_TRUE(wait_until([&] { return c.count("status code=10 step=" + first) == 1; })) << c.eventText();
    auto idleOne = [&] {
        std::vector<std::string> l = lines_with(c.eventText(), "info ");
        return !l.empty() && l.back().find("idle=1 pending=0 starting=0 running=0 total=2") != std::string::npos;
    };
    ASSERT_TRUE(wait_until(idleOne)) << c.eventText();

    send_unauthenticated(c.scheddPort, "127.0.0.3");
    ASSERT_TRUE(wait_until([&] {
        return c.logText().find("refused: connection did not open with a credential") != std::string::npos;
    })) << c.logText();

    MachineQueue::setDefaultSourceAddress("127.0.0.3");
    EXPECT_EQ(send_to(c.scheddPort, new StatusByHandOut(first, 0, Status::RUNNING)), -1);
    MachineQueue::setDefaultSourceAddress("");
    EXPECT_NE(c.logText().find("Status for machine 127.0.0.3 is already terminated"), std::string::npos)
        << c.logText();
    int info = c.count("info ");
    ASSERT_TRUE(wait_until([&] { return c.count("info ") > info + 1; })) << c.eventText();
    EXPECT_TRUE(idleOne()) << c.eventText();
    EXPECT_EQ(c.count("status code=9 step=" + first), 1);
    EXPECT_EQ(c.count("status code=10 step=" + first), 1);

    // DaemonInfo: the performance record counts what happened; a request
    // for anything else is not answered.
    {
        MachineQueue q(MachineQueue::STREAM_QUEUE, "schedd", "127.0.0.1", c.scheddPort);
        q.setIoTimeout(3000);
        Machine* m = Machine::get_machine("schedd");
        DaemonInfoOut* perf = new DaemonInfoOut(DaemonInfoParms::PERFORMANCE_DATA);
        DaemonInfoOut* other = new DaemonInfoOut(0x1);
        perf->get_ref("test");
        other->get_ref("test");
        q.enQueue(perf, m);
        q.enQueue(other, m);
        q.drain(10000);
        ASSERT_NE(perf->answer, nullptr);
        EXPECT_EQ(perf->answer->values[ScheddPerfData::IDLE], 1);
        EXPECT_EQ(perf->answer->values[ScheddPerfData::STEP_RECORDS], 2);
        EXPECT_EQ(perf->answer->values[ScheddPerfData::STEPS_RECEIVED], 2);
        EXPECT_EQ(perf->answer->values[ScheddPerfData::COMPLETED_REPORTS], 1);
        EXPECT_GE(perf->answer->values[ScheddPerfData::TX_IN], 3);
        EXPECT_EQ(other->answer, nullptr);
        perf->rel_ref("test");
        other->rel_ref("test");
        q.shutdown();
        if (m) m->rel_ref("test");
    }
    // Nothing answers that request: the exchange ends on this side before
    // the daemon has read it, so its line is waited for.
    EXPECT_TRUE(wait_until([&] {
        return c.logText().find("DAEMON_INFO: Request for unknown data type.") != std::string::npos;
    })) << c.logText();

    // CompleteJob: another submission time is refused and changes nothing;
    // the owner's order removes the waiting step and ends the job.
    EXPECT_EQ(send_to(c.scheddPort, new CompleteJobOut(id, 1)), -1);
    EXPECT_NE(c.logText().find("CompleteJobCmd: found wrong job with id=" + id), std::string::npos) << c.logText();
    EXPECT_EQ(send_to(c.scheddPort, new CompleteJobOut("nosuch.1", 0)), -1);
    EXPECT_EQ(send_to(c.scheddPort, new CompleteJobOut(id, 0)), 0);
    ASSERT_TRUE(wait_until([&] { return c.count("status code=8 step=" + second) == 1; })) << c.eventText();
    ASSERT_TRUE(wait_until([&] { return c.logText().find("Job " + id + " has ended") != std::string::npos; }));
    EXPECT_EQ(lines_with(c.logText(), "Job " + id + " has ended").size(), 1u);
    EXPECT_EQ(c.count("status code=8 step=" + first), 0);
    EXPECT_EQ(send_to(c.scheddPort, new CompleteJobOut(id, 0)), -1);
    int n = number_of(id);
    ASSERT_TRUE(wait_until([&] { return access((c.spool() + "/" + job_file(n, ".jcf")).c_str(), F_OK) != 0; }));
}

}  // namespace

namespace {

// A start order the execution daemon took and then lost (it died right
// after taking it): with no starting report within the start timeout the
// step is verified there; the node does not hold it, so the step is
// rejected back to Idle, started again, and runs; the machine goes on
// taking work.
TEST_F(ScheddStart, UnansweredStartIsVerifiedAndAStepTheNodeDoesNotHoldRunsAgain)
{
    ClusterSetup u;
    u.resync = false;
    u.withStartd = true;
    u.verifyAnswer = HierarchicalData::HIC_NOT_HELD;
    u.config = "SCHEDD_START_TIMEOUT = 1\n";
    u.negotiatorArgs = {"--restart-rejected"};
    u.startdArgs = {"--swallow-first", "1"};
    Cluster c(u);
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(c.writeJob("lost", 1), &why);
    ASSERT_FALSE(id.empty()) << why;
    std::string step = id + ".0";
    ASSERT_TRUE(wait_until([&] { return c.startdCount("swallowed step=" + step) == 1; })) << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.startdCount("jobcmd step=" + step + " command=55") >= 1; }))
        << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.count("status code=11 step=" + step + " field=0 machine=127.0.0.3") == 1; }))
        << c.eventText() << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.count("status code=10 step=" + step) == 1; })) << c.eventText() << c.logText();
    EXPECT_EQ(c.startdCount("start job=" + id + " "), 2);
    EXPECT_EQ(c.count("status code=9 step=" + step), 1);
    EXPECT_NE(c.logText().find("START_CHECK: Step " + step), std::string::npos);

    // The machine takes the next job (whose first order it loses as well).
    std::string next = c.submit(c.writeJob("next", 1), &why);
    ASSERT_FALSE(next.empty()) << why;
    ASSERT_TRUE(wait_until([&] { return c.count("status code=10 step=" + next + ".0") == 1; }))
        << c.eventText() << c.logText();
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> l = lines_with(c.eventText(), "info ");
        return !l.empty() && l.back().find("idle=0 pending=0 starting=0 running=0 total=0") != std::string::npos;
    })) << c.eventText();
}

// Submits a one-step job (named name) whose first start order the
// execution daemon swallows, kills the daemon while the step is Pending and
// starts it again, up to the verification of the step at its node; id is
// the job's.
void restart_with_a_swallowed_start(Cluster& c, const char* name, std::string& id)
{
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    id = c.submit(c.writeJob(name, 1), &why);
    ASSERT_FALSE(id.empty()) << why;
    std::string step = id + ".0";
    ASSERT_TRUE(wait_until([&] { return c.startdCount("swallowed step=" + step) == 1; })) << c.logText();
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> l = lines_with(c.eventText(), "info ");
        return !l.empty() && l.back().find("idle=0 pending=1") != std::string::npos;
    })) << c.eventText();
    c.kill9();

    ASSERT_TRUE(c.start()) << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.startdCount("jobcmd step=" + step + " command=55") == 1; })) << c.logText();
}

// The order of events of a restart that lost a job: the step's start order
// raced the daemon's stop, so the step is read back Pending; the
// verification at start-up finds it ended on its node under the same
// dispatch, the final status it sends rejects the step, and the step goes
// back to Idle; the negotiator (which had dropped the job) does not hold
// the step the rejection names. The job is sent to the negotiator again,
// which starts the step, and it runs.
TEST_F(ScheddStart, StepIdleAgainAfterARestartIsSentToANegotiatorThatDoesNotHoldIt)
{
    ClusterSetup u;
    u.resync = true;
    u.withStartd = true;
    u.verifyAnswer = 17;
    u.negotiatorArgs = {"--forget"};
    u.startdArgs = {"--swallow-first", "1"};
    Cluster c(u);
    std::string id;
    ASSERT_NO_FATAL_FAILURE(restart_with_a_swallowed_start(c, "raced", id));
    std::string step = id + ".0";
    ASSERT_TRUE(wait_until([&] { return c.count("notfound code=11 step=" + step) == 1; }))
        << c.eventText() << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.count("jobnew id=" + id + " ") == 2; })) << c.eventText() << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.count("status code=10 step=" + step) == 1; })) << c.eventText() << c.logText();
    EXPECT_EQ(c.startdCount("start job=" + id + " "), 2);
    // One history record, of the run after the restart.
    ASSERT_TRUE(wait_until([&] { return c.logText().find("Job " + id + " has ended") != std::string::npos; }));
    HistoryRecordReader r;
    ASSERT_EQ(r.open((c.spool() + "/history").c_str()), 0);
    HistoryRecord rec;
    int records = 0;
    while (r.next(rec) == 1) records++;
    EXPECT_EQ(records, 1);
}

// The start order of a step was taken but not yet carried out when the
// daemon was killed; after the restart its node answers the verification
// that it does not hold the step, and the step goes back to Idle. The
// starter of that given-up dispatch, asking from the step's machine, gets
// neither the step's program nor its credentials: the step may not run
// under a dispatch the daemon no longer waits for.
TEST_F(ScheddStart, AStepPutBackToIdleGivesItsOldStarterNothingToRun)
{
    ClusterSetup u;
    u.resync = false;
    u.withStartd = true;
    u.verifyAnswer = HierarchicalData::HIC_NOT_HELD;
    u.startdArgs = {"--swallow-first", "1"};
    Cluster c(u);
    std::string id;
    ASSERT_NO_FATAL_FAILURE(restart_with_a_swallowed_start(c, "given-up", id));
    std::string step = id + ".0";
    // Rejected back to Idle and sent to the negotiator again, which holds
    // the job already and starts nothing.
    ASSERT_TRUE(wait_until([&] { return c.count("jobnew id=" + id + " ") == 2; })) << c.eventText() << c.logText();

    char host[256] = "";
    gethostname(host, sizeof host - 1);
    const struct {
        int code;
        const char* name;
    } requests[] = {{CMD_SendExecutable, "SendExecutable"}, {CMD_SendCredentials, "SendCredentials"}};
    for (const auto& r : requests) {
        SCOPED_TRACE(r.name);
        MachineQueue::setDefaultSourceAddress("127.0.0.3");
        EXPECT_EQ(send_to(c.scheddPort, new StrangerExecutableOut(step, r.code)), -100);   // no reply at all
        MachineQueue::setDefaultSourceAddress("");
        std::vector<std::string> refused = lines_with(c.logText(), "is refused: the step is not under a dispatch");
        EXPECT_TRUE(std::any_of(refused.begin(), refused.end(),
                                [&](const std::string& l) { return l.find(std::string(r.name) + " from ") != l.npos; }))
            << c.logText();
    }
    EXPECT_TRUE(lines_with(c.logText(), "SEND_EXECUTABLE: Step " + step + " sent status code").empty())
        << c.logText();
    EXPECT_EQ(c.startdCount("start job=" + id + " "), 1);
}

// A reconfiguration while the negotiator does not read (it is stopped):
// the job arrivals waiting for it stay queued across the reread and reach
// it, both, once it reads again.
TEST_F(ScheddStart, NoticesWaitingForTheNegotiatorOutliveAReconfiguration)
{
    Cluster c(false);
    ASSERT_TRUE(c.start()) << c.logText();
    ASSERT_EQ(kill(c.negotiator, SIGSTOP), 0);
    std::string why;
    std::string a = c.submit(c.writeJob("first", 1), &why);
    ASSERT_FALSE(a.empty()) << why;
    std::string b = c.submit(c.writeJob("second", 1), &why);
    ASSERT_FALSE(b.empty()) << why;
    kill(c.schedd, SIGHUP);
    ASSERT_TRUE(wait_until([&] {
        return lines_with(c.logText(), "init_wakeup_timers: Set SCHEDD_INTERVAL to 1.").size() >= 2;
    })) << c.logText();
    ASSERT_EQ(kill(c.negotiator, SIGCONT), 0);
    ASSERT_TRUE(wait_until([&] { return c.count("jobnew id=" + a + " ") == 1 && c.count("jobnew id=" + b + " ") == 1; }))
        << c.eventText() << c.logText();
    EXPECT_EQ(c.logText().find("dropped at shutdown"), std::string::npos) << c.logText();
}

// A reconfiguration that names another central manager turns the queues
// to it: the notice that waits behind the one being sent goes there, and
// so does everything after; the notice the old one was reading ends there.
TEST_F(ScheddStart, ANewCentralManagerGetsTheNoticesThatWaitAndTheNextOnes)
{
    Cluster c(false);
    ASSERT_TRUE(c.start()) << c.logText();
    int port2 = free_loopback_port();
    std::string events2 = c.dir + "/negotiator2.events", ready2 = c.dir + "/neg2.ready";
    pid_t neg2 = spawn_child({test_program_dir() + "/helper_schedd_negotiator", "--events", events2, "--ready", ready2,
                              "--addr", "127.0.0.4", "--port", std::to_string(port2), "--schedd-port",
                              std::to_string(c.scheddPort)});
    struct Reap {
        pid_t p;
        ~Reap()
        {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    } reap{neg2};
    ASSERT_TRUE(wait_until([&] { return access(ready2.c_str(), F_OK) == 0; }));
    auto count2 = [&](const std::string& what) { return lines_with(read_file(events2), what).size(); };

    ASSERT_EQ(kill(c.negotiator, SIGSTOP), 0);
    std::string why;
    std::string a = c.submit(c.writeJob("first", 1), &why);
    ASSERT_FALSE(a.empty()) << why;
    std::string b = c.submit(c.writeJob("second", 1), &why);
    ASSERT_FALSE(b.empty()) << why;
    {
        std::ofstream cfg(c.config, std::ios::app);
        cfg << "CENTRAL_MANAGER_LIST = 127.0.0.4\nNEGOTIATOR_STREAM_PORT = " << port2
            << "\nCOLLECTOR_DGRAM_PORT = " << port2 << "\n";
    }
    kill(c.schedd, SIGHUP);
    ASSERT_TRUE(wait_until([&] {
        return lines_with(c.logText(), "init_wakeup_timers: Set SCHEDD_INTERVAL to 1.").size() >= 2;
    })) << c.logText();
    ASSERT_EQ(kill(c.negotiator, SIGCONT), 0);
    ASSERT_TRUE(wait_until([&] { return c.count("jobnew id=" + a + " ") + count2("jobnew id=" + a + " ") == 1; }))
        << c.eventText() << read_file(events2) << c.logText();
    ASSERT_TRUE(wait_until([&] { return count2("jobnew id=" + b + " ") == 1; })) << read_file(events2) << c.logText();
    EXPECT_EQ(c.count("jobnew id=" + b + " "), 0);
    std::string d = c.submit(c.writeJob("third", 1), &why);
    ASSERT_FALSE(d.empty()) << why;
    ASSERT_TRUE(wait_until([&] { return count2("jobnew id=" + d + " ") == 1; })) << read_file(events2);
    ASSERT_TRUE(wait_until([&] { return count2("info ") > 0; })) << read_file(events2);
}

}  // namespace

namespace {

// Many one-step jobs started and ended at once, on one machine: every step
// that completes leaves exactly one history record that reads back with
// its job and step.
TEST_F(ScheddStart, EveryCompletedStepOfABusyMachineHasOneHistoryRecord)
{
    Cluster c(false, 1, true);
    ASSERT_TRUE(c.start()) << c.logText();
    const int kSubmitters = 4, kEach = 25;
    std::vector<std::vector<std::string>> ids(kSubmitters), refused(kSubmitters);
    std::vector<std::thread> ts;
    for (int t = 0; t < kSubmitters; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                std::string why;
                std::string id = c.submit(c.writeJob("busy" + std::to_string(t) + "_" + std::to_string(i), 1), &why);
                if (!id.empty()) ids[t].push_back(id);
                else refused[t].push_back(why);
            }
        });
    for (auto& t : ts) t.join();
    std::set<std::string> steps;
    std::string whys;
    for (auto& v : ids)
        for (auto& id : v) steps.insert(id + ".0");
    for (auto& v : refused)
        for (auto& why : v) whys += why + "\n";
    ASSERT_EQ(steps.size(), static_cast<size_t>(kSubmitters * kEach)) << whys;
    auto missing = [&] {
        std::string out;
        for (const std::string& s : steps)
            if (c.count("status code=10 step=" + s + " ") != 1) out += s + " ";
        return out;
    };
    ASSERT_TRUE(wait_until([&] { return c.count("status code=10 step=") >= static_cast<int>(steps.size()); }))
        << "not completed: " << missing() << c.logText();
    ASSERT_TRUE(wait_until([&] {
        return static_cast<int>(lines_with(c.logText(), " has ended; it leaves").size()) >=
               static_cast<int>(steps.size());
    })) << c.logText();
    std::map<std::string, int> records;
    int undecodable = 0;
    HistoryRecordReader r;
    ASSERT_EQ(r.open((c.spool() + "/history").c_str()), 0);
    HistoryRecord rec;
    while (r.next(rec) == 1) {
        Job* j = kw_history_decode_job(rec);
        if (j == nullptr) {
            undecodable++;
            continue;
        }
        UiLink<JobStep>* cur = nullptr;
        Step* st = j->getFirstJobStep(cur);
        records[st ? st->id().chars() : "?"]++;
        j->get_ref(nullptr);
        j->rel_ref(nullptr);
    }
    EXPECT_EQ(undecodable, 0);
    for (const std::string& s : steps) EXPECT_EQ(records[s], 1) << s;
    EXPECT_EQ(records.size(), steps.size());
}

}  // namespace

namespace {

// Who may send what. The daemons' transactions are served only to a
// privileged sender (root, the administrative account, the daemon's own
// user) on the machine the transaction's rule names; an ordinary user of
// the machine, with a MUNGE credential of its own uid, is refused and
// logged and nothing changes, while the same transaction from the daemon's
// identity is served. Job numbers are the asking user's.
const uid_t kNobody = 65534;

// Runs helper_daemon_sender as uid (0: as this process, root) from the
// address given, to the daemon on loopback; the line it printed ("" when
// none).
std::string sender_as(uid_t uid, int port, const char* from, int code, const std::string& body)
{
    std::string bin = test_program_dir() + "/helper_daemon_sender";
    std::vector<std::string> args = {bin, "--port", std::to_string(port), "--host", "schedd", "--address",
                                     "127.0.0.1", "--from", from, "--code", std::to_string(code), "--body", body};
    return line_as(uid, args);
}

// The layer's refusal lines for uid naming the command and the reason.
int refusals(const Cluster& c, uid_t uid, const std::string& what)
{
    int found = 0;
    for (const std::string& l : lines_with(c.logText(), "refused: " + what))
        if (l.find("(uid " + std::to_string(uid) + ")") != std::string::npos) found++;
    return found;
}

std::string replaced(std::string text, const std::string& step)
{
    for (size_t at; (at = text.find("STEP")) != std::string::npos;) text.replace(at, 4, step);
    return text;
}

TEST_F(ScheddStart, DaemonTransactionsAreServedOnlyToTheDaemonsOfTheirMachines)
{
    if (geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
    // Each row: a transaction of a daemon, sent from the machine its rule
    // names, first by an ordinary user of that machine, then by root. The
    // job is root's and runs on 127.0.0.3; what observe shows must not
    // change for the user and must become served for root.
    struct Row {
        const char* what;
        int code;
        const char* body;       // STEP stands for the running step's id
        const char* from;
        const char* refusal;    // the refusal as logged
        const char* servedLine; // what root's transaction is answered
        std::function<std::string(Cluster&, const std::string&)> observe;
        const char* served;
    };
    const std::string completed = std::to_string(Status::COMPLETED);
    const std::vector<Row> rows = {
        {"a user on the step's machine cannot fetch another user's job script", CMD_SendExecutable, "step:STEP",
         "127.0.0.3", "SendExecutable (59) is sent by daemons only", "answer 1",
         [](Cluster& c, const std::string& s) {
             return std::to_string(lines_with(c.logText(), "SEND_EXECUTABLE: Step " + s + " sent status code").size());
         },
         "3"},
        {"a user on the step's machine cannot end another user's running step", CMD_JobStatus,
         "status:STEP:COMPLETED", "127.0.0.3", "JobStatus (63) is sent by daemons only", "answer 1",
         [](Cluster& c, const std::string& s) { return std::to_string(c.count("status code=10 step=" + s)); }, "1"},
        {"a user on the central manager cannot remove another user's job", CMD_JobRemove, "order:STEP:root",
         kNegotiator, "JobRemove (6) is sent by daemons only", "answer 1",
         [](Cluster& c, const std::string& s) {
             return std::to_string(c.startdCount("jobcmd step=" + s + " command=53"));
         },
         "1"},
        {"a user on the central manager cannot preempt another user's step", CMD_PreemptJob, "order:STEP:p.1.0",
         kNegotiator, "JobPreempt (95) is sent by daemons only", "answer 1",
         [](Cluster& c, const std::string& s) { return std::to_string(c.startdCount("step=" + s + " command=95")); },
         "1"},
        {"a user on the central manager cannot resume another user's step", CMD_JobResume, "step:STEP", kNegotiator,
         "JobResume (96) is sent by daemons only", "answer 1",
         [](Cluster& c, const std::string& s) { return std::to_string(c.startdCount("step=" + s + " command=96")); },
         "1"},
        {"a user on the step's machine cannot fetch another user's job", CMD_SendJobStep, "step:STEP", "127.0.0.3",
         "SendJobStep (88) is sent by daemons only", "answer 1",
         [](Cluster& c, const std::string& s) {
             return lines_with(c.logText(), "SEND_JOB_STEP: Sending step " + s + " to Starter").empty() ? "0" : "1";
         },
         "1"},
        {"a user on the step's machine cannot give another user's step a master port", CMD_MpichReadyCmd,
         "port:STEP:4242", "127.0.0.3", "MpichReadyCmd (164) is sent by daemons only", "sent",
         [](Cluster& c, const std::string& s) {
             return std::to_string(lines_with(c.logText(), "MPICH_READY: Received port 4242 for step " + s).size());
         },
         "1"},
        {"a user on the step's machine cannot end another user's parallel run", CMD_MpichTerminateStepCmd,
         "notice:STEP:ended", "127.0.0.3", "MpichTerminateStepCmd (166) is sent by daemons only", "sent",
         [](Cluster& c, const std::string& s) {
             return std::to_string(c.startdCount("jobcmd step=" + s + " command=53"));
         },
         "1"},
        {"a user of this machine cannot switch the accounting", CMD_ControlAccounting, "int:0", "127.0.0.1",
         "ControlAccounting (113) is sent by daemons only", "answer 1",
         [](Cluster& c, const std::string&) {
             return std::to_string(lines_with(c.logText(), "Request received to disable accounting").size());
         },
         "1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Cluster c(false, 1, true, 1, false, "2,4");
        ASSERT_TRUE(c.start()) << c.logText();
        std::string why;
        std::string id = c.submit(c.writeJob("theirs", 1), &why);
        ASSERT_FALSE(id.empty()) << why;
        const std::string step = id + ".0";
        ASSERT_TRUE(wait_until([&] { return c.count("status code=9 step=" + step) == 1; })) << c.eventText();
        std::string body = replaced(r.body, step);
        size_t state = body.find("COMPLETED");
        if (state != std::string::npos) body.replace(state, 9, completed);
        const std::string before = r.observe(c, step);

        // A notice that is not answered goes out either way.
        const std::string refusedLine = std::string(r.servedLine) == "sent" ? "sent" : "answer -100";
        EXPECT_EQ(sender_as(kNobody, c.scheddPort, r.from, r.code, body), refusedLine);
        EXPECT_TRUE(wait_until([&] { return refusals(c, kNobody, r.refusal) == 1; }, 5000)) << c.logText();
        EXPECT_EQ(r.observe(c, step), before) << c.logText();

        EXPECT_EQ(sender_as(0, c.scheddPort, r.from, r.code, body), r.servedLine) << c.logText();
        EXPECT_TRUE(wait_until([&] { return r.observe(c, step) == r.served; }, 10000))
            << r.observe(c, step) << "\n" << c.logText() << c.eventText();
    }
}

TEST_F(ScheddStart, AUsersRequestForAllJobsIsRefusedAndJobIntakeGoesOn)
{
    if (geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
    Cluster c(false);
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string a = c.submit(c.writeJob("first", 1), &why);
    ASSERT_FALSE(a.empty()) << why;
    ASSERT_TRUE(wait_until([&] { return c.count("jobnew id=" + a + " ") == 1; })) << c.eventText();

    // From the central manager's address, an ordinary user gets no job
    // list and cannot hold or release the notices to the negotiator.
    EXPECT_EQ(sender_as(kNobody, c.scheddPort, kNegotiator, CMD_SendAllJobs, "list"), "answer -100 objects 0");
    EXPECT_EQ(sender_as(kNobody, c.scheddPort, kNegotiator, CMD_EnableNegotiatorQueue, "none"), "answer -100");
    ASSERT_TRUE(wait_until([&] { return refusals(c, kNobody, "SendAllJobs (25) is sent by daemons only") == 1; }))
        << c.logText();
    // The next job reaches the negotiator at once: nothing was held.
    std::string b = c.submit(c.writeJob("second", 1), &why);
    ASSERT_FALSE(b.empty()) << why;
    ASSERT_TRUE(wait_until([&] { return c.count("jobnew id=" + b + " ") == 1; })) << c.eventText() << c.logText();

    // The negotiator's identity gets both jobs, and its 118 releases what
    // was held since.
    EXPECT_EQ(sender_as(0, c.scheddPort, kNegotiator, CMD_SendAllJobs, "list"), "answer 2 objects 2") << c.logText();
    std::string held = c.submit(c.writeJob("third", 1), &why);
    ASSERT_FALSE(held.empty()) << why;
    EXPECT_EQ(sender_as(0, c.scheddPort, kNegotiator, CMD_EnableNegotiatorQueue, "none"), "answer 1");
    ASSERT_TRUE(wait_until([&] { return c.count("jobnew id=" + held + " ") == 1; })) << c.eventText();
}

// A second negotiator stand-in on its own loopback address and the port of
// the cluster's, with its own events file; killed with the cluster.
struct SecondNegotiator {
    SecondNegotiator(Cluster& c, const std::string& addr) : events(c.dir + "/negotiator2.events")
    {
        std::string ready = c.dir + "/neg2.ready";
        pid = spawn_child({test_program_dir() + "/helper_schedd_negotiator", "--events", events, "--ready", ready,
                           "--addr", addr, "--port", std::to_string(c.negPort), "--schedd-port",
                           std::to_string(c.scheddPort), "--log", c.dir + "/log/NegLog2"});
        up = wait_until([&] { return access(ready.c_str(), F_OK) == 0; });
    }
    ~SecondNegotiator()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    int count(const std::string& what) const { return static_cast<int>(lines_with(read_file(events), what).size()); }
    std::string events;
    pid_t pid = -1;
    bool up = false;
};

// The master names a new central manager (67): the daemon follows it only
// when the name is a machine of CENTRAL_MANAGER_LIST and the notice comes
// from root (or the administrative account) on this machine.
TEST_F(ScheddStart, ANewCentralManagerFromTheListGetsTheReportsAndJobs)
{
    if (geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
    ClusterSetup u;
    u.resync = false;
    u.config = "CENTRAL_MANAGER_LIST = 127.0.0.2 127.0.0.4\n";
    Cluster c(u);
    ASSERT_TRUE(c.start()) << c.logText();
    SecondNegotiator second(c, "127.0.0.4");
    ASSERT_TRUE(second.up);
    ASSERT_TRUE(wait_until([&] { return c.count("info ") >= 1; })) << c.eventText();

    // An ordinary user of this machine is refused by the command's class; a
    // name outside the list is read and ignored.
    EXPECT_EQ(sender_as(kNobody, c.scheddPort, "127.0.0.1", CMD_CM_Notify, "name:127.0.0.4"), "sent");
    EXPECT_TRUE(wait_until([&] { return refusals(c, kNobody, "CM_Notify (67) is sent by daemons only") == 1; }, 5000))
        << c.logText();
    EXPECT_EQ(sender_as(0, c.scheddPort, "127.0.0.1", CMD_CM_Notify, "name:127.0.0.9"), "sent");
    EXPECT_TRUE(wait_until([&] {
        return c.logText().find("CM_NOTIFY: 127.0.0.9 is not a central manager of CENTRAL_MANAGER_LIST") !=
               std::string::npos;
    }, 5000)) << c.logText();
    // Two more report intervals: everything still goes to the first one.
    int before = c.count("info ");
    ASSERT_TRUE(wait_until([&] { return c.count("info ") >= before + 2; })) << c.eventText();
    EXPECT_EQ(second.count("info "), 0);

    // Root's notice naming the second machine of the list: the reports and
    // the next job go there, and no longer to the first.
    EXPECT_EQ(sender_as(0, c.scheddPort, "127.0.0.1", CMD_CM_Notify, "name:127.0.0.4"), "sent");
    ASSERT_TRUE(wait_until([&] { return second.count("info ") >= 2; })) << c.logText();
    EXPECT_NE(c.logText().find("CM_NOTIFY: Received new central manager 127.0.0.4."), std::string::npos);
    std::string why;
    std::string id = c.submit(c.writeJob("moved", 1), &why);
    ASSERT_FALSE(id.empty()) << why;
    ASSERT_TRUE(wait_until([&] { return second.count("jobnew id=" + id + " ") == 1; })) << c.logText();
    int first = c.count("info ");
    ASSERT_TRUE(wait_until([&] { return second.count("info ") >= 4; })) << c.logText();
    EXPECT_EQ(c.count("info "), first) << c.eventText();
    EXPECT_EQ(c.count("jobnew id=" + id), 0);
}

// The negotiator falls silent: once its silence passes the heartbeat
// interval times the time-out, the daemon tells this machine's master
// (66), which listens on MASTER_STREAM_PORT.
TEST_F(ScheddStart, AnUnreachableNegotiatorIsReportedToTheMaster)
{
    ClusterSetup u;
    u.resync = false;
    int masterPort = free_loopback_port();
    u.config = "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 1\nCENTRAL_MANAGER_TIMEOUT = 2\nMASTER_STREAM_PORT = " +
               std::to_string(masterPort) + "\n";
    Cluster c(u);
    std::string events = c.dir + "/master.events", ready = c.dir + "/master.ready";
    struct Child {
        pid_t pid;
        ~Child()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } master{spawn_child({test_program_dir() + "/helper_schedd_master", "--events", events, "--ready", ready,
                          "--addr", "127.0.0.1", "--port", std::to_string(masterPort)})};
    ASSERT_TRUE(wait_until([&] { return access(ready.c_str(), F_OK) == 0; }));
    ASSERT_TRUE(c.start()) << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.count("info ") >= 1; })) << c.eventText();
    // While the negotiator answers, the master hears nothing.
    EXPECT_EQ(read_file(events), "");

    kill(c.negotiator, SIGKILL);
    waitpid(c.negotiator, nullptr, 0);
    c.negotiator = -1;
    auto notices = [&] { return static_cast<int>(lines_with(read_file(events), "cmtimeout name=127.0.0.2").size()); };
    ASSERT_TRUE(wait_until([&] { return notices() >= 1; }, 20000)) << c.logText();
    std::string log = c.logText();
    EXPECT_NE(log.find("cmRecovery: CM \"127.0.0.2\" timed out after "), std::string::npos) << log;
}

// The library's job query aimed at this host's job queue daemon, run as a
// user of the machine: what comes back as one line, each job as
// "id[step,step]" in reply order, then the query's error and count.
std::string query_as(uid_t uid, const Cluster& c, const std::vector<std::string>& args)
{
    std::vector<std::string> a = {test_program_dir() + "/helper_schedd_query", "--config", c.config};
    a.insert(a.end(), args.begin(), args.end());
    std::istringstream out(output_as(uid, a));
    std::string line, summary;
    while (std::getline(out, line)) {
        if (line.compare(0, 4, "job ") == 0) {
            size_t steps = line.find(" steps=");
            summary += line.substr(4, line.find(' ', 4) - 4) + "[" +
                       (steps == std::string::npos ? "" : line.substr(steps + 7)) + "] ";
        } else if (line.compare(0, 4, "end ") == 0) {
            summary += line.substr(4);
        }
    }
    return summary;
}

// The owner's fields a job line shows ("owner=... group=... home=...").
std::string owner_fields(const std::string& line)
{
    size_t at = line.find(" owner=");
    size_t steps = line.find(" steps=");
    return at == std::string::npos ? "" : line.substr(at + 1, steps - at - 1);
}

TEST_F(ScheddStart, TheLibrarysJobQueryIsAnsweredByTheJobQueueDaemonAsTheRequestSelects)
{
    if (geteuid() != 0) GTEST_SKIP() << "querying as another user needs root";
    Cluster c(false);
    ASSERT_TRUE(c.start()) << c.logText();
    chmod(c.dir.c_str(), 0755);
    chmod(c.config.c_str(), 0644);

    // An empty tree: the ending integer alone.
    EXPECT_EQ(query_as(0, c, {"--query", "all"}), "err=-6 count=0") << c.logText();
    // The daemon logs the request as completed once it has sent the answer.
    EXPECT_TRUE(wait_until([&] { return lines_with(c.logText(), "QUERY: Completed request from user root.").size() == 1; }))
        << c.logText();

    // nobody's job of one step of class short, then root's job of a step
    // of class short and one of class long.
    std::string home = c.dir + "/nobody";
    mkdir(home.c_str(), 0755);
    std::string exe = write_file(home + "/run.sh", "#!/bin/sh\necho mine\n");
    chmod(exe.c_str(), 0755);
    std::string theirs = write_file(home + "/mine.cmd", "# @ job_name = mine\n# @ initialdir = " + home +
                                                            "\n# @ class = short\n# @ executable = " + exe +
                                                            "\n# @ queue\n");
    chmod(theirs.c_str(), 0644);
    std::string line = sender_as(kNobody, c.scheddPort, "127.0.0.1", 0, "getjobid");
    ASSERT_EQ(line.compare(0, 7, "number "), 0) << line;
    const std::string n = line.substr(7);
    ASSERT_EQ(sender_as(kNobody, c.scheddPort, "127.0.0.1", 0, "job:" + theirs + ":" + n), "arrived 1 1")
        << c.logText();
    const std::string B = this_host() + "." + n;
    std::string rootExe = write_file(c.dir + "/bin/two.sh", "#!/bin/sh\necho two\n");
    chmod(rootExe.c_str(), 0755);
    std::string mine = write_file(c.dir + "/two.cmd", "# @ job_name = two\n# @ class = short\n# @ executable = " +
                                                          rootExe + "\n# @ queue\n# @ class = long\n# @ queue\n");
    std::string why;
    const std::string R = c.submit(mine, &why);
    ASSERT_FALSE(R.empty()) << why << c.logText();
    ASSERT_LT(B, R);   // the tree's order, in which QUERY_ALL answers
    const std::string B0 = B + ".0", R0 = R + ".0", R1 = R + ".1";

    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::string reply;
    };
    const std::vector<Row> rows = {
        {"every job", {"--query", "all"}, B + "[" + B0 + "] " + R + "[" + R0 + "," + R1 + "] err=0 count=2"},
        {"every job whatever else is asked",
         {"--query", "all", "--query", "user:nobody", "--query", "class:long"},
         B + "[" + B0 + "] " + R + "[" + R0 + "," + R1 + "] err=0 count=2"},
        {"a job id given twice is sent twice", {"--query", "jobid:" + R + "," + R},
         R + "[" + R0 + "," + R1 + "] " + R + "[" + R0 + "," + R1 + "] err=0 count=2"},
        {"an unknown job id is passed over", {"--query", "jobid:" + R + ".99," + B},
         B + "[" + B0 + "] err=0 count=1"},
        {"two steps of one job: the job once with both", {"--query", "stepid:" + R1 + "," + R0},
         R + "[" + R0 + "," + R1 + "] err=0 count=1"},
        {"steps of two jobs: each job with its named step only", {"--query", "stepid:" + R1 + "," + B0},
         R + "[" + R1 + "] " + B + "[" + B0 + "] err=0 count=2"},
        {"a step whose job is named is passed over by the step pass",
         {"--query", "jobid:" + B, "--query", "stepid:" + B0 + "," + R0},
         B + "[" + B0 + "] " + R + "[" + R0 + "] err=0 count=2"},
        {"the steps of a user's jobs by id, with the user bit: whole jobs",
         {"--query", "stepid:" + R1, "--query", "user:root"}, R + "[" + R0 + "," + R1 + "] err=0 count=1"},
        {"a user's jobs whole", {"--query", "user:nobody"}, B + "[" + B0 + "] err=0 count=1"},
        {"a user's jobs with the steps of a class", {"--query", "user:root", "--query", "class:long"},
         R + "[" + R1 + "] err=0 count=1"},
        {"the steps of a class across users", {"--query", "class:short"},
         B + "[" + B0 + "] " + R + "[" + R0 + "] err=0 count=2"},
        {"an empty user list selects nothing", {"--query", "user"}, "err=-6 count=0"},
        {"an empty class list selects nothing", {"--query", "class"}, "err=-6 count=0"},
        {"a group query is not served here", {"--query", "group:root"}, "err=-6 count=0"},
        {"a host query is not served here", {"--query", "host:" + this_host()}, "err=-6 count=0"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(query_as(0, c, r.args), r.reply) << c.logText();
    }
    EXPECT_EQ(lines_with(c.logText(), "QUERY: Unknown query command type.").size(), 2u) << c.logText();

    // Any user sees every job; a job carries its owner and group, and
    // neither the private members of its credential nor the submitting
    // credential.
    std::vector<std::string> a = {test_program_dir() + "/helper_schedd_query", "--config", c.config, "--query", "all"};
    std::string out = output_as(kNobody, a);
    std::vector<std::string> jobs = lines_with(out, "job ");
    ASSERT_EQ(jobs.size(), 2u) << out << c.logText();
    EXPECT_EQ(owner_fields(jobs[1]), "owner=root group=root home= principal= flags=0 submitter=0") << out;
    EXPECT_EQ(owner_fields(jobs[0]).compare(0, 13, "owner=nobody "), 0) << out;
    EXPECT_NE(owner_fields(jobs[0]).find(" home= principal= flags=0 submitter=0"), std::string::npos) << out;

    // A request naming another user than the connection's, by name or by
    // uid, gets the ending integer alone and no completion line; its own
    // name is served. Every request served so far (the empty tree's, the
    // table's and nobody's) is logged as completed first: the line comes
    // after the answer.
    auto completed = [&](const std::string& user) {
        return lines_with(c.logText(), "QUERY: Completed request from user" + user).size();
    };
    const size_t served = rows.size() + 2;
    ASSERT_TRUE(wait_until([&] { return completed("") == served; })) << c.logText();
    EXPECT_EQ(completed(" nobody."), 1u) << c.logText();
    EXPECT_EQ(query_as(kNobody, c, {"--query", "all", "--claim", "root"}), "err=-6 count=0");
    EXPECT_EQ(query_as(kNobody, c, {"--query", "all", "--claim-uid", "0"}), "err=-6 count=0");
    EXPECT_EQ(lines_with(c.logText(), "QUERY: Sender root doesn't match userid nobody for id 65534.").size(), 1u)
        << c.logText();
    EXPECT_EQ(lines_with(c.logText(), "QUERY: Sender  doesn't match userid nobody for id 65534.").size(), 1u)
        << c.logText();
    EXPECT_EQ(query_as(kNobody, c, {"--query", "user:nobody", "--claim", "nobody"}),
              B + "[" + B0 + "] err=0 count=1");
    // The served request's line once it is written; none came for the two
    // refused before it.
    EXPECT_TRUE(wait_until([&] { return completed(" nobody.") == 2; })) << c.logText();
    EXPECT_EQ(completed(""), served + 1) << c.logText();
}

TEST_F(ScheddStart, AJobArrivesOnlyWithANumberGrantedToItsSender)
{
    if (geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
    Cluster c(false);
    ASSERT_TRUE(c.start()) << c.logText();
    // A job command file the ordinary user can read, in a directory of its
    // own.
    std::string home = c.dir + "/nobody";
    mkdir(home.c_str(), 0755);
    chmod(c.dir.c_str(), 0755);
    std::string exe = write_file(home + "/run.sh", "#!/bin/sh\necho mine\n");
    chmod(exe.c_str(), 0755);
    std::string file = write_file(home + "/mine.cmd", "# @ job_name = mine\n# @ initialdir = " + home +
                                                          "\n# @ executable = " + exe + "\n# @ queue\n");
    chmod(file.c_str(), 0644);
    auto number = [](const std::string& line) {
        return line.compare(0, 7, "number ") == 0 ? std::atoi(line.c_str() + 7) : -1;
    };
    const std::string host = this_host();

    int mine = number(sender_as(kNobody, c.scheddPort, "127.0.0.1", 0, "getjobid"));
    ASSERT_GT(mine, 0);
    int roots = c.drawNumber();
    ASSERT_GT(roots, mine);

    struct Row {
        const char* what;
        std::string body;
        const char* logged;
    };
    const std::vector<Row> refused = {
        {"the number root was given", "job:" + file + ":" + std::to_string(roots),
         "was not granted to nobody"},
        {"a number never given out", "job:" + file + ":" + std::to_string(roots + 50), "was not granted to nobody"},
        {"its own number under the identifier of root's job",
         "job:" + file + ":" + std::to_string(mine) + ":" + host + "." + std::to_string(roots), "is not of the form"},
        {"its own number with a step identifier of another step number",
         "job:" + file + ":" + std::to_string(mine) + ":" + host + "." + std::to_string(mine) + ":" + host + "." +
             std::to_string(mine) + ".7",
         "is not of the form"},
        // A job that cannot be read is refused, never left waiting.
        {"its own number with a step identifier of another host",
         "job:" + file + ":" + std::to_string(mine) + ":" + host + "." + std::to_string(mine) +
             ":other.example.org." + std::to_string(mine) + ".0",
         "Cannot receive job from submit process"},
    };
    for (const Row& r : refused) {
        SCOPED_TRACE(r.what);
        size_t lines = lines_with(c.logText(), r.logged).size();
        EXPECT_EQ(sender_as(kNobody, c.scheddPort, "127.0.0.1", 0, r.body), "arrived 0 -1") << c.logText();
        EXPECT_EQ(lines_with(c.logText(), r.logged).size(), lines + 1) << c.logText();
        if (::testing::Test::HasFailure()) break;
    }
    // Nothing of them was kept.
    for (const std::string& f : dir_names(c.spool())) EXPECT_NE(f.compare(0, 3, "job0"), 0) << f;

    // Its own number, drawn on another connection, is taken; so is root's
    // job with root's number.
    EXPECT_EQ(sender_as(kNobody, c.scheddPort, "127.0.0.1", 0, "job:" + file + ":" + std::to_string(mine)),
              "arrived 1 1")
        << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.count("jobnew id=" + host + "." + std::to_string(mine) + " ") == 1; }))
        << c.eventText();
    JcfParseOptions opt;
    opt.submitDir = c.dir;
    Job* job = nullptr;
    KwError* err = nullptr;
    ASSERT_EQ(jcf_parse_file(c.writeJob("roots", 1).c_str(), opt, &job, &err), 0);
    delete err;
    jcf_set_job_number(*job, roots, host.c_str(), nullptr);
    EXPECT_EQ(c.sendByHand(job, {"#!/bin/sh\necho root\n"}), std::make_pair(1, 1)) << c.logText();
    job->rel_ref(nullptr);
    ASSERT_TRUE(wait_until([&] { return c.count("jobnew id=" + host + "." + std::to_string(roots) + " ") == 1; }))
        << c.eventText();
    // A used number is not granted twice.
    EXPECT_EQ(sender_as(kNobody, c.scheddPort, "127.0.0.1", 0, "job:" + file + ":" + std::to_string(mine)),
              "arrived 0 -1");
}

}  // namespace

namespace {

// The stop in order: the negotiator is told (24), the trees are emptied
// with their counts logged, the stores are left whole (they open again on
// the next start with every job), and the process ends 0. SIGPIPE changes
// nothing.
TEST_F(ScheddStart, SigtermStopsInOrderAndTheStoresOpenAgain)
{
    Cluster c;
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string a = c.submit(c.writeJob("stopa", 1), &why);
    ASSERT_FALSE(a.empty()) << why;
    std::string b = c.submit(c.writeJob("stopb", 1), &why);
    ASSERT_FALSE(b.empty()) << why;
    kill(c.schedd, SIGPIPE);
    // Still serving.
    EXPECT_GT(c.drawNumber(), 0);
    EXPECT_EQ(c.stop(), 0);
    std::string log = c.logText();
    EXPECT_NE(log.find("schedd shutting down with 2 jobs on the queue."), std::string::npos) << log;
    EXPECT_NE(log.find("schedd shutting down with 0 reservations on the queue."), std::string::npos) << log;
    EXPECT_NE(log.find("Shutdown completed. Exiting now."), std::string::npos);
    EXPECT_LT(log.find("schedd shutting down with 2 jobs"), log.find("Shutdown completed."));
    // The negotiator writes down the notice once it has read it, which may
    // be after the daemon has ended.
    EXPECT_TRUE(wait_until([&] { return c.count("shutdown") >= 1; })) << c.eventText();
    ASSERT_TRUE(c.start()) << c.logText();
    EXPECT_TRUE(wait_until([&] { return c.count("alljobs count=2") >= 1; })) << c.eventText();
}

// With the negotiator gone the stop is bounded; a second signal during it
// ends the process at once.
TEST_F(ScheddStart, ANegotiatorThatIsGoneBoundsTheStopAndASecondSignalEndsItAtOnce)
{
    for (bool second : {false, true}) {
        SCOPED_TRACE(second ? "second signal" : "one signal");
        Cluster c(false);
        ASSERT_TRUE(c.start()) << c.logText();
        kill(c.negotiator, SIGSTOP);   // takes connections, answers nothing
        auto t0 = std::chrono::steady_clock::now();
        kill(c.schedd, SIGTERM);
        if (second) {
            ASSERT_TRUE(wait_until([&] { return c.logText().find("shutting down now.") != std::string::npos; }));
            kill(c.schedd, SIGTERM);
        }
        int st = 0;
        waitpid(c.schedd, &st, 0);
        c.schedd = -1;
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        kill(c.negotiator, SIGCONT);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        if (second) {
            EXPECT_LT(secs, 4.0);
            EXPECT_EQ(c.logText().find("Shutdown completed. Exiting now."), std::string::npos);
        } else {
            EXPECT_LT(secs, 15.0);
            EXPECT_NE(c.logText().find("Shutdown completed. Exiting now."), std::string::npos);
        }
    }
}

// A SIGHUP while the daemon stops rereads nothing (a reread would set the
// timers the stop has stopped going again), and the stop ends in order.
TEST_F(ScheddStart, ASighupDuringTheStopRereadsNothing)
{
    Cluster c(false);
    ASSERT_TRUE(c.start()) << c.logText();
    kill(c.negotiator, SIGSTOP);   // holds the stop in its wait for 24
    kill(c.schedd, SIGTERM);
    ASSERT_TRUE(wait_until([&] { return c.logText().find("shutting down now.") != std::string::npos; }));
    kill(c.schedd, SIGHUP);
    int st = 0;
    waitpid(c.schedd, &st, 0);
    c.schedd = -1;
    kill(c.negotiator, SIGCONT);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::string log = c.logText();
    size_t stop = log.find("shutting down now.");
    EXPECT_EQ(log.find("Rereading configuration files.", stop), std::string::npos) << log.substr(stop);
    EXPECT_NE(log.find("SIGHUP occurred while the daemon stops; the configuration is not reread.", stop),
              std::string::npos)
        << log.substr(stop);
    EXPECT_NE(log.find("Shutdown completed. Exiting now.", stop), std::string::npos);
}

// The spool on a small file system of its own (a tmpfs in a mount
// namespace of this test process, which the daemon inherits).
class ScheddSpool : public ScheddStart {
protected:
    // Unmounts the spool when it goes (declared after its cluster, it goes
    // first, so the cluster can remove the directory).
    struct Unmount {
        std::string path;
        ~Unmount()
        {
            if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
        }
    };
    void SetUp() override
    {
        ScheddStart::SetUp();
        if (IsSkipped()) return;
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace with a tmpfs spool";
        if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "cannot make a mount namespace: " << strerror(errno);
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "cannot make the mounts private: " << strerror(errno);
    }
    bool mountSpool(Cluster& c, Unmount& u)
    {
        if (mount("vxspool", c.spool().c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) return false;
        u.path = c.spool();
        return true;
    }
    // Fills the file system of the spool to the last byte.
    void fill(Cluster& c)
    {
        std::string p = c.spool() + "/.filler";
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> block(65536, 'x');
        for (int i = 0; i < 1000; i++)
            if (write(fd, block.data(), block.size()) <= 0) break;
        for (int i = 0; i < 1000; i++)
            if (write(fd, block.data(), 1) <= 0) break;
        close(fd);
    }
    void unfill(Cluster& c) { unlink((c.spool() + "/.filler").c_str()); }
    std::string mail(Cluster& c) { return read_file(c.dir + "/mail.out"); }
    int mails(Cluster& c, const std::string& subject)
    {
        return static_cast<int>(lines_with(mail(c), subject).size());
    }
};

// Full: the step rewrite of a start fails (2512-971), one problem mail, the
// daemon drains itself (state 1 to the negotiator, GetJobid "Drained"), a
// submission is refused and leaves no job, the started steps go on and
// end; no recovery while full. Freed: the writes that failed are done
// again, one recovery mail, state 0, submissions taken; after kill -9 the
// jobs that ended during the episode stay ended (gone from the store) and
// the job taken since is back.
TEST_F(ScheddSpool, AFullSpoolDrainsAndMailsOnceAndItsRecoveryResumes)
{
    std::string gateDir = make_temp_dir("vorax-gate");
    std::string gate = gateDir + "/go";
    ClusterSetup u;
    u.withStartd = true;
    u.history = "$(LOG)/history";
    u.negotiatorArgs = {"--start-gate", gate};
    u.resync = false;
    Cluster c(u);
    Unmount um;
    ASSERT_TRUE(mountSpool(c, um)) << strerror(errno);
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string ends = c.submit(c.writeJob("ends", 1), &why);
    ASSERT_FALSE(ends.empty()) << why;
    std::string also = c.submit(c.writeJob("also", 1), &why);
    ASSERT_FALSE(also.empty()) << why;
    ASSERT_TRUE(wait_until([&] { return c.count("jobnew id=" + also) == 1; })) << c.eventText();
    fill(c);
    // The jobs' starts are let through: their step rewrites find no room.
    write_file(gate, "");
    // The mail program writes the subject line before the message: wait
    // for both.
    ASSERT_TRUE(wait_until(
        [&] {
            return mails(c, "Vorlane Problem") == 1 &&
                   mail(c).find("Cannot access the Vorlane spool file system") != std::string::npos;
        },
        20000))
        << mail(c) << c.eventText() << read_file(c.dir + "/log/NegLog");
    std::string log = c.logText();
    EXPECT_NE(log.find("2512-971"), std::string::npos) << log;
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
    EXPECT_NE(mail(c).find("2539-780"), std::string::npos) << mail(c);
    EXPECT_NE(mail(c).find("the file job_queue in the spool directory " + c.spool()), std::string::npos) << mail(c);
    EXPECT_NE(mail(c).find("Cannot access the Vorlane spool file system"), std::string::npos) << mail(c);
    ASSERT_TRUE(wait_until([&] { return c.count("state=1") >= 1; }, 10000)) << c.eventText();
    EXPECT_EQ(c.drawNumber(), -1);
    std::string refused = c.submit(c.writeJob("full", 1), &why);
    EXPECT_TRUE(refused.empty()) << refused;
    // The started steps go on and end. The first start's rewrite drains
    // the daemon, so a start order the negotiator sends after it is
    // refused (-1) and that step stays Idle.
    int refusedStarts = 0;
    for (const std::string& j : {ends, also}) {
        ASSERT_TRUE(wait_until(
            [&] {
                return c.count("status code=10 step=" + j + ".0") == 1 ||
                       c.count("jobstart step=" + j + ".0 reply=-1") == 1;
            },
            20000))
            << c.eventText();
        if (c.count("jobstart step=" + j + ".0 reply=-1") == 1)
            refusedStarts++;
    }
    ASSERT_LT(refusedStarts, 2) << c.eventText();
    // Intervals pass with the disk full: no recovery, no second mail.
    int reports = c.count("info ");
    ASSERT_TRUE(wait_until([&] { return c.count("info ") >= reports + 3; }, 20000));
    EXPECT_EQ(mails(c, "Vorlane Problem"), 1);
    EXPECT_EQ(mails(c, "Vorlane Recovery"), 0);

    unfill(c);
    ASSERT_TRUE(wait_until(
        [&] {
            return mails(c, "Vorlane Recovery") == 1 && mail(c).find("can be accessed again") != std::string::npos;
        },
        10000))
        << mail(c);
    EXPECT_NE(mail(c).find("can be accessed again"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return c.count("state=0") > 0 && c.drawNumber() > 0; }, 10000));
    std::string after = c.submit(c.writeJob("after", 1), &why);
    EXPECT_FALSE(after.empty()) << why;
    EXPECT_EQ(mails(c, "Vorlane Recovery"), 1);
    EXPECT_EQ(mails(c, "Vorlane Problem"), 1);

    c.kill9();
    ASSERT_TRUE(c.start()) << c.logText();
    // The restarted daemon reads back the job taken after the recovery,
    // idle, and none of those that ended during the episode (a step whose
    // start was refused may still be there, idle). What it read is its
    // queue scan; the negotiator may start the idle step at once, so its
    // first report need not show it idle any more.
    std::string scan;
    ASSERT_TRUE(wait_until([&] {
        std::string log = c.logText();
        size_t from = log.rfind("STARTING UP");
        size_t to = from == std::string::npos ? from : log.find("Done reading job queue", from);
        if (to == std::string::npos) return false;
        scan = log.substr(from, to - from);
        return true;
    })) << c.logText();
    EXPECT_NE(scan.find("doScanQueueJob: Step " + after + ".0 is marked Idle."), std::string::npos) << scan;
    int readBack = 0;
    for (const std::string& j : {ends, also})
        if (scan.find("doScanQueueJob: Step " + j + ".0 ") != std::string::npos) {
            readBack++;
            EXPECT_NE(scan.find("doScanQueueJob: Step " + j + ".0 is marked Idle."), std::string::npos) << scan;
        }
    EXPECT_LE(readBack, refusedStarts) << scan;
    (void)!system(("rm -rf '" + gateDir + "'").c_str());
}

// Drained by an administrator before the spool fails: no mail, and still
// drained after the spool works again.
TEST_F(ScheddSpool, AnAdministratorsDrainBeforeTheFailureStaysAndNothingIsMailed)
{
    Cluster c(false);
    Unmount um;
    ASSERT_TRUE(mountSpool(c, um)) << strerror(errno);
    ASSERT_TRUE(c.start()) << c.logText();
    EXPECT_EQ(sender_as(0, c.scheddPort, "127.0.0.1", CMD_DrainSchedd, "bare"), "sent");
    ASSERT_TRUE(wait_until([&] { return c.count("state=1") >= 1; }, 10000)) << c.eventText();
    fill(c);
    std::string why;
    EXPECT_TRUE(c.submit(c.writeJob("full", 1), &why).empty());
    unfill(c);
    int reports = c.count("info ");
    ASSERT_TRUE(wait_until([&] { return c.count("info ") >= reports + 3; }, 20000));
    EXPECT_EQ(mail(c), "");
    EXPECT_EQ(c.drawNumber(), -1);
    std::vector<std::string> info = lines_with(c.eventText(), "info ");
    ASSERT_FALSE(info.empty());
    EXPECT_NE(info.back().find("state=1"), std::string::npos) << info.back();
}

}  // namespace

namespace {

// The API process of an interactive job, played by helper_schedd_api on
// the address of this host's name (the job's submitting host): it records
// every notice (29) and answers 1. Stopped, its port refuses connections.
class ApiStandIn {
public:
    ApiStandIn(const std::string& dir, int port) : dir(dir), port(port)
    {
        string n;
        if (kw_resolve_host(this_host().c_str(), n)) address = n.chars();
    }
    ~ApiStandIn() { stop(); }
    bool start()
    {
        if (address.empty()) return false;
        std::string ready = dir + "/api.ready." + std::to_string(++starts);
        std::vector<std::string> args = {test_program_dir() + "/helper_schedd_api", "--events", events(), "--ready",
                                         ready, "--addr", address, "--port", std::to_string(port)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        pid = spawn_child(args);
        return wait_until([&] { return access(ready.c_str(), F_OK) == 0; });
    }
    void stop()
    {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    std::string events() const { return dir + "/api.events" + eventsSuffix; }
    int count(const std::string& what) const { return static_cast<int>(lines_with(read_file(events()), what).size()); }
    std::string eventsSuffix;
    std::vector<std::string> extraArgs;
    std::string dir, address;
    int port;
    pid_t pid = -1;
    int starts = 0;
};

// An interactive job of one step for the API process at port, numbered
// and sent as the submission library does; its id, or "".
std::string submit_interactive(Cluster& c, const std::string& name, int port, unsigned int stepFlags = 0)
{
    Job* job = c.numberedJob(c.writeJob(name, 1));
    if (job == nullptr) return "";
    job->jobType = Job::INTERACTIVE;
    job->apiPort = port;
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) st->flags(st->flags() | stepFlags);
    std::string id = job->id().chars();
    std::pair<int, int> r = c.sendByHand(job, {"#!/bin/sh\n"});
    // The parsed job is the case's own reference.
    job->rel_ref(nullptr);
    return r == std::make_pair(1, 1) ? id : "";
}

// A cluster of the setup with the API process's stand-in: both up and the
// daemon started, or the reason they are not.
struct ApiCluster {
    explicit ApiCluster(const ClusterSetup& u) : c(u), api(c.dir, free_loopback_port()) {}
    ::testing::AssertionResult start()
    {
        if (!c.negReady || (c.startd > 0 && !c.startdReady)) return ::testing::AssertionFailure() << "no stand-in";
        if (!api.start()) return ::testing::AssertionFailure() << "no address for " << this_host();
        if (!c.start()) return ::testing::AssertionFailure() << c.logText();
        return ::testing::AssertionSuccess();
    }
    // The same, then one interactive job of one step (id, step).
    ::testing::AssertionResult startWithJob(const std::string& name, unsigned int stepFlags = 0)
    {
        ::testing::AssertionResult up = start();
        if (!up) return up;
        id = submit_interactive(c, name, api.port, stepFlags);
        step = id + ".0";
        if (id.empty()) return ::testing::AssertionFailure() << c.logText();
        return ::testing::AssertionSuccess();
    }
    Cluster c;
    ApiStandIn api;
    std::string id, step;
};

// The position of the line of the log that holds what, from pos on
// (npos: none).
size_t log_line(const std::string& log, const std::string& what, size_t pos = 0) { return log.find(what, pos); }

TEST_F(ScheddStart, AnInteractiveJobsAPIProcessHearsItsStepsAndItsHeartbeatSlowsDown)
{
    ClusterSetup u;
    u.resync = false;
    u.withStartd = true;
    u.statuses = "2,11";
    std::string gate;
    u.config = "SCHEDD_HEARTBEAT_MS_PER_MINUTE = 20\n";
    // The gate holds the step's end until the heartbeat schedule ran.
    gate = make_temp_dir("vorax-api-gate") + "/gate";
    u.startdArgs = {"--status-gate", gate};
    ApiCluster run(u);
    ASSERT_TRUE(run.startWithJob("ia"));
    Cluster& c = run.c;
    ApiStandIn& api = run.api;
    const std::string id = run.id, step = run.step;

    // Starting on its one machine makes the interactive step Running: the
    // API process hears it, with the job and step ids.
    ASSERT_TRUE(wait_until([&] { return api.count("notice job=" + id + " step=" + step + " state=Running routed=" +
                                                  step) == 1; }))
        << read_file(api.events()) << c.logText();

    // The heartbeat: every tick reaches the API process, and the interval
    // changes right after the 14th, 29th and 41st tick (the count reaches
    // 15, 30 and 42).
    ASSERT_TRUE(wait_until([&] {
        return c.logText().find("HeartbeatTimer: Setting heartbeat interval to maximum of 10 minutes.") !=
               std::string::npos;
    }, 60000)) << c.logText();
    std::string log = c.logText();
    auto tick = [&](int n) { return log_line(log, "Heartbeat " + std::to_string(n) + " of job " + id + " reached"); };
    struct Change { int after; const char* text; };
    for (const Change& ch : {Change{14, "Updating heartbeat interval to 2 minutes."},
                             Change{29, "Updating heartbeat interval to 5 minutes."},
                             Change{41, "Setting heartbeat interval to maximum of 10 minutes."}}) {
        size_t at = log.find(std::string("HeartbeatTimer: ") + ch.text);
        ASSERT_NE(tick(ch.after), std::string::npos) << ch.after;
        EXPECT_LT(tick(ch.after), at) << ch.text;
        EXPECT_TRUE(tick(ch.after + 1) == std::string::npos || at < tick(ch.after + 1)) << ch.text;
        EXPECT_EQ(lines_with(log, ch.text).size(), 1u) << ch.text;
    }
    EXPECT_EQ(log.find("did not reach"), std::string::npos);
    EXPECT_EQ(log.find("Delaying"), std::string::npos);

    // A step the negotiator says cannot run: the API process hears Not Run.
    std::string other = submit_interactive(c, "nr", api.port);
    ASSERT_FALSE(other.empty()) << c.logText();
    ASSERT_TRUE(wait_until([&] { return api.count("step=" + other + ".0 state=Running") == 1; }))
        << read_file(api.events()) << c.logText();
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new StepOrderOut(CMD_JobNotRun, other + ".0", "no fit\n")), 1);
    ASSERT_TRUE(wait_until([&] { return api.count("notice job=" + other + " step=" + other + ".0 state=Not Run") == 1; }))
        << read_file(api.events()) << c.logText();

    // The step's end reaches the API process too, and the job leaves.
    std::ofstream(gate) << "go\n";
    ASSERT_TRUE(wait_until([&] { return api.count("notice job=" + id + " step=" + step + " state=Completed") == 1; }))
        << read_file(api.events()) << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.logText().find("Job " + id + " has ended") != std::string::npos; }))
        << c.logText();
    (void)!system(("rm -rf '" + gate.substr(0, gate.rfind('/')) + "'").c_str());
}

TEST_F(ScheddStart, AnAPIProcessThatStopsAnsweringHasItsJobCompletedOnItsMachine)
{
    ClusterSetup u;
    u.resync = false;
    u.withStartd = true;
    u.statuses = "2";
    u.config = "SCHEDD_HEARTBEAT_MS_PER_MINUTE = 200\n";
    ApiCluster run(u);
    ASSERT_TRUE(run.startWithJob("gone"));
    Cluster& c = run.c;
    ApiStandIn& api = run.api;
    const std::string id = run.id, step = run.step;
    ASSERT_TRUE(wait_until([&] { return api.count("step=" + step + " state=Running") == 1; }))
        << read_file(api.events()) << c.logText();

    // Two refused connections, the third accepted: the heartbeat waited 1
    // and 2 seconds and the job goes on.
    api.stop();
    ASSERT_TRUE(wait_until([&] { return c.logText().find("Delaying 2 seconds and retrying") != std::string::npos; }))
        << c.logText();
    ASSERT_TRUE(api.start());
    ASSERT_TRUE(wait_until([&] {
        std::string l = c.logText();
        size_t at = l.find("Delaying 2 seconds and retrying");
        return l.find("of job " + id + " reached", at) != std::string::npos ||
               l.find("of job " + id + " did not reach", at) != std::string::npos;
    })) << c.logText();
    std::string log = c.logText();
    EXPECT_EQ(lines_with(log, "Delaying 1 seconds and retrying").size(), 1u);
    EXPECT_EQ(lines_with(log, "Delaying 2 seconds and retrying").size(), 1u);
    EXPECT_EQ(log.find("did not reach"), std::string::npos) << log;
    EXPECT_EQ(log.find("API Process not responding"), std::string::npos);

    // Three refused connections: the job is completed on its machine (the
    // execution daemon gets CompleteJob and reports the step removed), and
    // the API process's notice of that, refused too, is sent twice more
    // and given up.
    size_t before = c.logText().size();
    api.stop();
    ASSERT_TRUE(wait_until([&] {
        return c.logText().find("HEARTBEAT: API Process not responding. Job " + id + " submission time ", before) !=
               std::string::npos;
    })) << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.startdCount("jobcmd step=" + step + " command=89") == 1; })) << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.logText().find("Job " + id + " has ended") != std::string::npos; }))
        << c.logText();
    ASSERT_TRUE(wait_until([&] {
        return c.logText().find("API_EVENT: Maximum retries exceeded for step " + step + " on " + this_host() +
                                " to port " + std::to_string(api.port) + ". Cancelling notification.") !=
               std::string::npos;
    })) << c.logText();
    log = c.logText().substr(before);
    EXPECT_EQ(lines_with(log, "Delaying 1 seconds and retrying").size(), 1u) << log;
    EXPECT_EQ(lines_with(log, "Delaying 2 seconds and retrying").size(), 1u) << log;
    EXPECT_EQ(lines_with(log, "API_EVENT: Step " + step + " cannot notify API on").size(), 2u) << log;
    EXPECT_EQ(c.count("status code=8 step=" + step), 1) << c.eventText();
}

TEST_F(ScheddStart, ANoAllocateStepIsSentToItsAPIProcessAndRemovedOnItsMachine)
{
    // The negotiator starts the step on the API process's own machine.
    ClusterSetup u;
    u.resync = false;
    u.negotiatorArgs = {"--start", this_host()};
    ApiCluster run(u);
    ASSERT_TRUE(run.startWithJob("noalloc", Step::NO_ALLOCATE));
    Cluster& c = run.c;
    ApiStandIn& api = run.api;
    const std::string id = run.id, step = run.step;

    // No start order: the API process is sent the step, and once that
    // notice ended the step is removed on the machine and the job leaves.
    ASSERT_TRUE(wait_until([&] { return api.count("notice job=" + id + " step=" + step) == 1; }))
        << read_file(api.events()) << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.logText().find("Job " + id + " has ended") != std::string::npos; }))
        << c.logText();
    std::string log = c.logText();
    EXPECT_NE(log.find("JOB_START: Step " + step + " starting remove for NO_ALLOCATE job."), std::string::npos);
    EXPECT_NE(log.find("tellISS: Sending APINotifyOutboundTx to " + this_host()), std::string::npos);
    EXPECT_EQ(log.find("JOB_START: Sending step " + step), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return c.count("status code=8 step=" + step) == 1; })) << c.eventText();
    // The heartbeat was stopped with it: no tick came after the notice.
    EXPECT_EQ(log.find("of job " + id + " did not reach"), std::string::npos);
}

TEST_F(ScheddStart, AnInteractiveStepItsMachineRejectsIsRemovedAndItsAPIProcessHearsIt)
{
    ClusterSetup u;
    u.resync = false;
    u.withStartd = true;
    u.startdAnswer = 0;
    ApiCluster run(u);
    ASSERT_TRUE(run.startWithJob("rej"));
    Cluster& c = run.c;
    ApiStandIn& api = run.api;
    const std::string id = run.id, step = run.step;
    // An interactive step is never put back to Idle: it ends Removed.
    ASSERT_TRUE(wait_until([&] { return api.count("notice job=" + id + " step=" + step + " state=Removed") == 1; }))
        << read_file(api.events()) << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.logText().find("Job " + id + " has ended") != std::string::npos; }))
        << c.logText();
    EXPECT_EQ(api.count("state=Idle"), 0);
}

// JobModify from the negotiator: the modify request, nothing read back.
class ModifyOut : public AnsweredOut {
public:
    ModifyOut(const std::string& step, std::vector<std::pair<int, std::string>> changes) : AnsweredOut(CMD_ModifyJob)
    {
        sourceDaemon = KW_ROUTE_NEGOTIATOR;
        targetDaemon = KW_ROUTE_SCHEDD;
        parms = new KwModifyParms();
        parms->get_ref("test");
        for (const auto& c : changes) {
            parms->kinds.insert(c.first);
            parms->values.insert(string(c.second.c_str()));
        }
        parms->stepList.insert(string(step.c_str()));
    }
    ~ModifyOut() override { parms->rel_ref("test"); }
    void do_command() override
    {
        Element* e = parms;
        status = status && stream->route(static_cast<Element* const&>(e)) && stream->endofrecord(TRUE);
        if (status) answer = 0;
    }
    KwModifyParms* parms;
};

// The negotiator's changes reach the stored job: after a restart the step
// the daemon sends again carries them. A wall-clock sum past the unlimited
// value stays at 2147483647 (it never wraps negative); a node_resources
// statement's faulty entry is left out and the others are applied; an
// order from a machine that is not the central manager is not run.
TEST_F(ScheddStart, ModificationsFromTheCentralManagerRewriteTheStoredStep)
{
    Cluster c;
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(
        c.writeJob("mod", 2, "# @ wall_clock_limit = 00:10:00,00:08:00\n# @ node_resources = Scratch(1)\n"), &why);
    ASSERT_FALSE(id.empty()) << why;
    const std::string step = id + ".0", other = id + ".1";
    auto stored = [&](const std::string& s, int n) {
        return wait_until([&] {
            return static_cast<int>(lines_with(c.logText(), "MODIFY: JobQueue update was successful for Step " + s + ".")
                                        .size()) >= n;
        });
    };
    const int both = 3 | 0x10000 | 0x100000;
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort,
                         new ModifyOut(step, {{4, "small"}, {5, "77"}, {both, "30"}, {6, "0"}, {7, "1000"},
                                              {15, "ConsumableMemory(512) Scratch(2)"}})),
              0);
    ASSERT_TRUE(stored(step, 1)) << c.logText();
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort,
                         new ModifyOut(other, {{3 | 0x10000, "35791394"}, {15, "Scratch(3) bad!name(1) Disk(x)"}})),
              0);
    ASSERT_TRUE(stored(other, 1)) << c.logText();
    // Not from the central manager: nothing of it is run.
    EXPECT_EQ(order_from("", c.scheddPort, new ModifyOut(step, {{5, "99"}})), 0);
    ASSERT_TRUE(wait_until([&] {
        return c.logText().find("JobModify (35) is sent only by the central manager") != std::string::npos;
    })) << c.logText();

    // The events go on from before the restart: the step as sent again is
    // a line past those there were.
    auto sent = [&](const std::string& s) { return lines_with(c.eventText(), "allstep step=" + s + " "); };
    const size_t before = sent(step).size(), otherBefore = sent(other).size();
    c.kill9();
    ASSERT_TRUE(c.start()) << c.logText();
    auto sent_again = [&](const std::string& s) {
        const size_t past = s == step ? before : otherBefore;
        std::string kept;
        wait_until([&] {
            std::vector<std::string> l = sent(s);
            if (l.size() <= past) return false;
            kept = l.back();
            return true;
        });
        return kept;
    };
    std::string first = sent_again(step);
    EXPECT_NE(first.find(" class=small account=77 hard=2400 soft=2280 qsysprio=1000 fixed=1 preemptable=0"
                         " noderes=ConsumableMemory(512),Scratch(2)"),
              std::string::npos)
        << first << c.logText();
    std::string second = sent_again(other);
    EXPECT_NE(second.find(" hard=2147483647 soft=480 "), std::string::npos) << second;
    const size_t res = second.find(" noderes=");
    EXPECT_EQ(res == std::string::npos ? second : second.substr(res), " noderes=Scratch(3)") << second;
}

// Under the API scheduler (0x1000 in the kind) the extension goes on to
// the execution daemon of the step's primary machine with the seconds and
// the limits the central manager extended; without it nothing is sent.
TEST_F(ScheddStart, ExtensionsUnderTheApiSchedulerReachThePrimaryMachine)
{
    Cluster c(false, 1, true, 1, false, "2,4");
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(c.writeJob("ext", 1, "# @ wall_clock_limit = 00:10:00,00:08:00\n"), &why);
    ASSERT_FALSE(id.empty()) << why;
    const std::string step = id + ".0";
    ASSERT_TRUE(wait_until([&] { return c.count("status code=9 step=" + step) == 1; })) << c.eventText() << c.logText();
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new ModifyOut(step, {{3 | 0x10000, "5"}})), 0);
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new ModifyOut(step, {{3 | 0x1000 | 0x10000 | 0x100000, "30"}})), 0);
    ASSERT_TRUE(wait_until([&] { return c.startdCount("extend step=" + step + " ") >= 1; })) << c.logText();
    EXPECT_EQ(c.startdCount("extend step=" + step + " seconds=1800 hard=1 soft=1"), 1);
    ASSERT_TRUE(wait_until([&] {
        return lines_with(c.logText(), "MODIFY: JobQueue update was successful for Step " + step + ".").size() == 2;
    })) << c.logText();
    EXPECT_EQ(c.startdCount("extend step="), 1);
}

}  // namespace

// ---------------------------------------------------------------- spool moves

// A cluster whose negotiator answers the moves as told, with the move's
// listener (the API stand-in, on loopback, where the moves come from).
// With startdAnswer the execution daemon's stand-in (127.0.0.3) runs and
// answers the moves so.
struct MoveCluster {
    explicit MoveCluster(const std::string& negotiatorAnswers, int startdAnswer = 0)
        : c([&] {
              ClusterSetup u;
              u.resync = false;
              u.negotiatorArgs = {"--movespool", negotiatorAnswers};
              if (startdAnswer) {
                  u.withStartd = true;
                  u.startdArgs = {"--movespool", std::to_string(startdAnswer)};
              }
              return u;
          }()),
          api(c.dir, free_loopback_port())
    {
        api.address = "127.0.0.1";
    }
    ::testing::AssertionResult start()
    {
        if (!c.negReady || !api.start()) return ::testing::AssertionFailure() << "no stand-in";
        if (!c.start()) return ::testing::AssertionFailure() << c.logText();
        return ::testing::AssertionSuccess();
    }
    // A job of the old host's spool: the command file parsed, numbered n
    // there, of the given type.
    Job* oldJob(const std::string& name, int n, bool interactive = false)
    {
        Job* job = parsed(name, n, 2);
        if (job && interactive) job->jobType = Job::INTERACTIVE;
        return job;
    }
    // A job of that many steps, numbered n on the old host.
    Job* parsed(const std::string& name, int n, int steps)
    {
        JcfParseOptions opt;
        opt.submitDir = c.dir;
        Job* job = nullptr;
        KwError* err = nullptr;
        int rc = jcf_parse_file(c.writeJob(name, steps).c_str(), opt, &job, &err);
        delete err;
        if (rc != 0 || job == nullptr) return nullptr;
        jcf_set_job_number(*job, n, kOldHost, nullptr);
        return job;
    }
    // A one-step batch job of the old host whose step is in that state on
    // those machines, dispatched at the given time.
    Job* oldJobOn(const std::string& name, int n, int state, const std::vector<std::string>& machines, int dispatch)
    {
        Job* job = parsed(name, n, 1);
        if (job == nullptr) return nullptr;
        UiLink<JobStep>* cur = nullptr;
        Step* st = job->getFirstJobStep(cur);
        // Each machine's status is the one the step's state stands for.
        int status = state == Step::STARTING ? Status::STARTING
                     : state == Step::COMPLETED ? Status::COMPLETED
                                                : Status::RUNNING;
        for (const std::string& h : machines) {
            Machine* m = Machine::get_machine(h.c_str());
            st->addMachine(*dynamic_cast<KwMachine*>(m))->state(status);
            m->rel_ref(nullptr);
        }
        st->dispatchTime = dispatch;
        st->changeState(state);
        return job;
    }
    // Sends one job as kw_move_spool does, its executables and job command
    // file (none when empty) in a spool of the old host's of its own; the
    // replies it got.
    std::string move(Job* job, int last, const std::vector<std::string>& exes, const std::string& jcf)
    {
        const std::string spool = c.dir + "/oldspool." + std::to_string(++moves);
        if (mkdir(spool.c_str(), 0700) != 0) return "no spool";
        for (size_t i = 0; i < exes.size(); i++)
            write_file(spoolExecName(spool.c_str(), job->jobqueue_key, static_cast<int>(i)).chars(), exes[i]);
        if (!jcf.empty()) write_file(spoolJcfName(spool.c_str(), job->jobqueue_key).chars(), jcf);
        return exchange(c.scheddPort, new MoveSpoolJobsAPIOutbound(job, last, api.port, spool),
                        [](MoveSpoolJobsAPIOutbound* t) {
                            std::string r;
                            for (int v : t->replies()) r += (r.empty() ? "" : ",") + std::to_string(v);
                            return r;
                        });
    }
    int results(const std::string& what) const { return api.count(what); }
    static constexpr const char* kOldHost = "lost.example";
    Cluster c;
    ApiStandIn api;
    int moves = 0;
};

TEST_F(ScheddStart, MovedJobsAreRenumberedSpooledStoredAndReportedOnce)
{
    MoveCluster run("1,2");
    ASSERT_TRUE(run.start());
    Cluster& c = run.c;
    const std::string host = this_host();

    // A batch job with its files, a batch job without a job command file
    // and an interactive job (no files at all): each reply sequence as the
    // sender sees it.
    Job* batch = run.oldJob("mv", 7);
    Job* nojcf = run.oldJob("mvnojcf", 8);
    Job* inter = run.oldJob("mvia", 9, true);
    ASSERT_TRUE(batch && nojcf && inter);
    EXPECT_EQ(run.move(batch, 0, {"#!/bin/sh\necho 0\n", "#!/bin/sh\necho 1\n"}, "# @ queue\n"), "1,1,1,1")
        << c.logText();
    EXPECT_EQ(run.move(nojcf, 0, {"#!/bin/sh\n", "#!/bin/sh\n"}, ""), "1,1,1,1") << c.logText();
    EXPECT_EQ(run.move(inter, 1, {}, ""), "1,1,1") << c.logText();

    // The negotiator hears each job with its source and new host; its "2"
    // for the second job leaves it behind, so it is reset after the last.
    const std::string b = batch->id().chars(), n = nojcf->id().chars(), ia = inter->id().chars();
    for (const std::string& id : {b, n, ia})
        ASSERT_TRUE(wait_until([&] {
            return c.count("movespool job=" + id + " source=" + MoveCluster::kOldHost + " target=" + host) == 1;
        })) << id << "\n" << c.eventText() << c.logText();
    // Every job moved reports its success once, final.
    for (const std::string& id : {b, n, ia})
        ASSERT_TRUE(wait_until([&] { return run.results("result job=" + id + " rc=0 final=1 type=1") == 1; }))
            << id << "\n" << read_file(run.api.events()) << c.logText();
    EXPECT_NE(read_file(run.api.events()).find("text=The records for job " + b + " were successfully transferred."),
              std::string::npos);
    ASSERT_TRUE(wait_until([&] { return c.count("reset") == 2; })) << c.eventText();

    // The same id again: refused without touching the present job.
    Job* again = run.oldJob("mv", 7);
    ASSERT_TRUE(again);
    EXPECT_EQ(run.move(again, 1, {"x", "y"}, ""), "1,3");
    ASSERT_TRUE(wait_until([&] { return run.results("result job=" + b + " rc=-1 final=1") == 1; }))
        << read_file(run.api.events());
    EXPECT_NE(read_file(run.api.events()).find("2512-731 The Vorax_schedd on host " + host +
                                               " is already managing a job that has the same job identifier as job " +
                                               b + "."),
              std::string::npos);

    // The moved jobs were numbered here: their spool files carry keys of
    // this daemon, and a restart reads them back under their own ids.
    int drawn = c.drawNumber();
    ASSERT_GT(drawn, 3);
    std::set<std::string> names;
    for (const std::string& f : dir_names(c.spool())) names.insert(f);
    int jcfs = 0, exes = 0;
    for (int k = 1; k < drawn; k++) {
        jcfs += names.count(job_file(k, ".jcf"));
        exes += names.count(job_file(k, ".ickpt.0")) + names.count(job_file(k, ".ickpt.1"));
    }
    EXPECT_EQ(jcfs, 1);
    EXPECT_EQ(exes, 4);
    for (int k : {7, 8, 9}) EXPECT_EQ(names.count(job_file(k, ".jcf")), 0u) << k;
    c.kill9();
    // The move's own reset counts: the restart waits for the next one.
    c.starts = c.count("reset");
    ASSERT_TRUE(c.start()) << c.logText();
    EXPECT_EQ(sender_as(0, c.scheddPort, kNegotiator, CMD_SendAllJobs, "list"), "answer 3 objects 3") << c.logText();
    for (Job* j : {batch, nojcf, inter, again}) j->rel_ref(nullptr);
}

TEST_F(ScheddStart, RefusedMovesLeaveNoJobBehindAndTellTheListenerWhy)
{
    MoveCluster run("4,5,3");
    ASSERT_TRUE(run.start());
    Cluster& c = run.c;
    const std::string host = this_host();

    // Only an administrator moves jobs in: an ordinary user gets -1.
    EXPECT_EQ(sender_as(kNobody, c.scheddPort, "127.0.0.1", CMD_MoveSpoolJobs, "none"), "answer -1");
    ASSERT_TRUE(wait_until([&] {
        return c.logText().find("only an administrator may move jobs into this job queue daemon") != std::string::npos;
    })) << c.logText();

    // The negotiator's refusals end the job here: the source not fenced,
    // this machine fenced, and an answer the move does not know.
    struct Refusal {
        int number;
        const char* result;
        std::string text;
    };
    const Refusal table[] = {
        {11, "rc=-44 final=0", std::string("2512-730 The Vorax_schedd on host ") + MoveCluster::kOldHost +
                                   " is not fenced."},
        {12, "rc=-1 final=0", "2512-732 The Vorax_schedd on host " + host + " is fenced."},
        {13, "rc=-1 final=0", "2512-200 Errors encountered, processing halted."},
    };
    std::vector<Job*> jobs;
    for (const Refusal& r : table) {
        Job* j = run.oldJob("ref" + std::to_string(r.number), r.number);
        ASSERT_TRUE(j);
        jobs.push_back(j);
        EXPECT_EQ(run.move(j, 0, {"a", "b"}, "# @ queue\n"), "1,1,1,1") << c.logText();
        std::string id = j->id().chars();
        ASSERT_TRUE(wait_until([&] { return run.results("result job=" + id + " " + r.result) == 1; }))
            << id << "\n" << read_file(run.api.events()) << c.logText();
        EXPECT_NE(read_file(run.api.events()).find(r.text), std::string::npos) << r.text;
    }
    // Nothing of them is left: no job for the negotiator, no spool file.
    EXPECT_EQ(run.results("rc=0"), 0);
    EXPECT_EQ(sender_as(0, c.scheddPort, kNegotiator, CMD_SendAllJobs, "list"), "answer 0 objects 0") << c.logText();
    for (const std::string& f : dir_names(c.spool())) EXPECT_EQ(f.find(".ickpt."), std::string::npos) << f;

    // Drained, the daemon takes nothing in.
    EXPECT_EQ(sender_as(0, c.scheddPort, "127.0.0.1", CMD_DrainSchedd, "bare"), "sent");
    ASSERT_TRUE(wait_until([&] { return c.logText().find("DRAIN_COMMAND: Schedd is draining.") != std::string::npos; }))
        << c.logText();
    Job* late = run.oldJob("late", 14);
    ASSERT_TRUE(late);
    EXPECT_EQ(run.move(late, 1, {"a", "b"}, ""), "1,2");
    std::string lid = late->id().chars();
    ASSERT_TRUE(wait_until([&] { return run.results("result job=" + lid + " rc=-38 final=0") == 1; }))
        << read_file(run.api.events());
    EXPECT_NE(read_file(run.api.events()).find("2512-726 The Vorax_schedd on host " + host + " is in the drained state."),
              std::string::npos);
    EXPECT_EQ(c.count("movespool job=" + lid), 0);
    late->rel_ref(nullptr);
    for (Job* j : jobs) j->rel_ref(nullptr);
}

// kwmovespool over a spool of the old host: the first job is taken (the
// negotiator's 1) and leaves the old spool, the second is refused as its
// source is not fenced (4) and stays there with its files; the listener of
// the library hears both results from the daemon.
TEST_F(ScheddStart, KwmovespoolMovesTheJobsOfASpoolAndKeepsTheRefused)
{
    MoveCluster run("1,4");
    ASSERT_TRUE(run.start());
    Cluster& c = run.c;
    const std::string host = this_host();
    const std::string old = c.dir + "/oldspool";
    ASSERT_EQ(mkdir(old.c_str(), 0700), 0);
    std::vector<std::string> ids;
    std::vector<int> keys;
    {
        JobQueue q((old + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        ASSERT_FALSE(q.error());
        for (int n : {31, 32}) {
            Job* j = run.oldJob("old" + std::to_string(n), n);
            ASSERT_TRUE(j);
            j->jobqueue_key = q.getCluster();
            ASSERT_EQ(q.commitJob(*j), 0);
            for (int i = 0; i < j->executables.size(); i++)
                write_file(spoolExecName(old.c_str(), j->jobqueue_key, i).chars(), "#!/bin/sh\necho " + std::to_string(i) + "\n");
            write_file(spoolJcfName(old.c_str(), j->jobqueue_key).chars(), "# @ queue\n");
            ids.push_back(j->id().chars());
            keys.push_back(j->jobqueue_key);
            j->rel_ref(nullptr);
        }
    }
    const std::vector<std::string> args = {std::string(VORAX_BIN_DIR) + "/kwmovespool", "-d", old, "-h", host};
    ProgramResult r = run_program(args[0], args, environment_with({"VORAX_CONFIG=" + c.config}), 0, 0);
    EXPECT_EQ(r.exitCode(), 1) << r.out << r.err << c.logText();
    EXPECT_EQ(r.out.rfind("The job spool records in " + old + " are being moved to " + host + ".\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("The records for job " + ids[0] + " were successfully transferred."), std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("The records for job " + ids[1] + " were not transferred."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("2512-730 The Vorax_schedd on host " + std::string(MoveCluster::kOldHost) + " is not fenced."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("The transfer is complete."), std::string::npos);
    EXPECT_EQ(c.count("movespool job=" + ids[0] + " source=" + MoveCluster::kOldHost + " target=" + host), 1);

    // The old spool keeps the refused job only, with its files.
    {
        JobQueue q((old + "/job_queue").c_str(), O_RDWR, 0600, nullptr, nullptr);
        ASSERT_FALSE(q.error());
        std::vector<Job*> left = q.scan_all();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(std::string(left[0]->id().chars()), ids[1]);
        for (Job* j : left) delete j;
    }
    std::set<std::string> names;
    for (const std::string& f : dir_names(old)) names.insert(f);
    EXPECT_EQ(names.count(job_file(keys[0], ".jcf")), 0u);
    EXPECT_EQ(names.count(job_file(keys[0], ".ickpt.0")), 0u);
    EXPECT_EQ(names.count(job_file(keys[1], ".jcf")), 1u);
    EXPECT_EQ(names.count(job_file(keys[1], ".ickpt.0")), 1u);
}

// A move that fails once the job is in: its spool files go and it leaves
// the daemon. A full spool first fails a batch job's executables, then the
// store of an interactive job (which has no files).
TEST_F(ScheddSpool, AMoveThatCannotBeSpooledOrStoredLeavesNothing)
{
    MoveCluster run("1");
    Unmount u;
    ASSERT_TRUE(mountSpool(run.c, u));
    ASSERT_TRUE(run.start());
    Cluster& c = run.c;
    Job* batch = run.oldJob("full", 21);
    Job* inter = run.oldJob("fullia", 22, true);
    ASSERT_TRUE(batch && inter);
    fill(c);
    EXPECT_EQ(run.move(batch, 0, {std::string(60000, 'x'), "b"}, ""), "1,1,-1") << c.logText();
    std::string b = batch->id().chars(), ia = inter->id().chars();
    ASSERT_TRUE(wait_until([&] { return run.results("result job=" + b + " rc=-6 final=0") == 1; }))
        << read_file(run.api.events()) << c.logText();
    EXPECT_NE(read_file(run.api.events()).find("2512-727 The Vorax_schedd on host " + this_host() +
                                               " cannot receive the executables for job " + b +
                                               " into the spool directory " + c.spool() + "."),
              std::string::npos);
    EXPECT_EQ(run.move(inter, 1, {}, ""), "1,1,-1") << c.logText();
    ASSERT_TRUE(wait_until([&] { return run.results("result job=" + ia + " rc=-34 final=0") == 1; }))
        << read_file(run.api.events()) << c.logText();
    EXPECT_NE(read_file(run.api.events()).find("2512-373 Failure storing job " + ia + " in JobQueue."),
              std::string::npos);
    unfill(c);
    for (const std::string& f : dir_names(c.spool())) EXPECT_EQ(f.find(".ickpt."), std::string::npos) << f;
    EXPECT_EQ(sender_as(0, c.scheddPort, kNegotiator, CMD_SendAllJobs, "list"), "answer 0 objects 0") << c.logText();
    EXPECT_EQ(c.count("movespool job="), 0);
    batch->rel_ref(nullptr);
    inter->rel_ref(nullptr);
}

// A negotiator that never answers the moves: each job is offered four
// times and still moves; the one reset comes after the job that carries
// the last-job mark, and the mark is used up by it (a later move the
// negotiator takes resets nothing).
TEST_F(ScheddStart, ANegotiatorDownForAWholeMoveIsResetOnceAfterItsLastJob)
{
    MoveCluster run("0,0,0,0,0,0,0,0,0,0,0,0,1");
    ASSERT_TRUE(run.start());
    Cluster& c = run.c;
    std::vector<Job*> jobs;
    for (int n = 31; n <= 34; n++) {
        Job* j = run.oldJob("down" + std::to_string(n), n, true);
        ASSERT_TRUE(j);
        jobs.push_back(j);
    }
    for (int i = 0; i < 3; i++) EXPECT_EQ(run.move(jobs[i], i == 2, {}, ""), "1,1,1") << c.logText();
    for (int i = 0; i < 3; i++) {
        std::string id = jobs[i]->id().chars();
        ASSERT_TRUE(wait_until([&] { return run.results("result job=" + id + " rc=0 final=1") == 1; }))
            << id << "\n" << c.eventText() << read_file(run.api.events()) << c.logText();
        EXPECT_EQ(c.count("movespool job=" + id + " "), 4) << c.eventText();
    }
    ASSERT_TRUE(wait_until([&] { return c.count("reset") == 2; })) << c.eventText();
    std::string last = jobs[3]->id().chars();
    EXPECT_EQ(run.move(jobs[3], 1, {}, ""), "1,1,1");
    ASSERT_TRUE(wait_until([&] { return run.results("result job=" + last + " rc=0 final=1") == 1; }))
        << c.eventText() << c.logText();
    EXPECT_EQ(c.count("movespool job=" + last + " "), 1);
    EXPECT_EQ(c.count("reset"), 2) << c.eventText();
    EXPECT_EQ(lines_with(c.logText(), "Processed last job now calling resetCM.").size(), 1u);
    for (Job* j : jobs) j->rel_ref(nullptr);
}

// The execution daemon of a moved step does not hold it: the step is
// forced there by its state (Starting rejected with the reason, Remove
// Pending removed, Running idled) and the move of each job completes; a
// Completed step has no machine to tell.
TEST_F(ScheddStart, MovedStepsTheirMachinesDoNotHoldAreForcedByTheirState)
{
    MoveCluster run("1", 2);
    ASSERT_TRUE(run.start());
    Cluster& c = run.c;
    const std::string host = this_host();
    struct Case {
        int number;
        int state;
        int report;   // the report to the negotiator (0: none)
    };
    const Case table[] = {
        {41, Step::STARTING, CMD_JobRejected},
        {42, Step::REMOVE_PENDING, CMD_JobRemoved},
        {43, Step::RUNNING, CMD_JobVacated},
        {44, Step::COMPLETED, 0},
    };
    std::vector<Job*> jobs;
    for (const Case& k : table) {
        Job* j = run.oldJobOn("st" + std::to_string(k.number), k.number, k.state, {"127.0.0.3"}, 1000 + k.number);
        ASSERT_TRUE(j);
        jobs.push_back(j);
        EXPECT_EQ(run.move(j, 0, {"#!/bin/sh\n"}, ""), "1,1,1,1") << c.logText();
    }
    for (const Case& k : table) {
        std::string id = std::string(MoveCluster::kOldHost) + "." + std::to_string(k.number), step = id + ".0";
        ASSERT_TRUE(wait_until([&] { return run.results("result job=" + id + " rc=0 final=1") == 1; }))
            << id << "\n" << read_file(c.startdEvents()) << c.eventText() << c.logText();
        if (k.report == 0) {
            EXPECT_EQ(c.startdCount("movespool step=" + step), 0);
            continue;
        }
        EXPECT_EQ(c.startdCount("movespool step=" + step + " host=" + host + " dispatch=" +
                                std::to_string(1000 + k.number) + " answer=2"),
                  1)
            << read_file(c.startdEvents());
        ASSERT_TRUE(wait_until([&] { return c.count("status code=" + std::to_string(k.report) + " step=" + step) >= 1; }))
            << step << "\n" << c.eventText() << c.logText();
    }
    EXPECT_NE(c.logText().find("The update of schedd_host for step " + std::string(MoveCluster::kOldHost) +
                               ".41.0 on 127.0.0.3 failed."),
              std::string::npos)
        << c.logText();
    for (Job* j : jobs) j->rel_ref(nullptr);
}

// A step on two machines, one that takes the move and one that cannot be
// reached: the job's move completes only after the fourth failed try to
// the second, which idles the step there; the first is not forced.
TEST_F(ScheddStart, AMovedStepCompletesOnlyOnceItsAnsweringAndItsUnreachableMachineAreDone)
{
    MoveCluster run("1", 1);
    ASSERT_TRUE(run.start());
    Cluster& c = run.c;
    Job* j = run.oldJobOn("two", 51, Step::RUNNING, {"127.0.0.3", "127.0.0.4"}, 1051);
    ASSERT_TRUE(j);
    EXPECT_EQ(run.move(j, 1, {"#!/bin/sh\n"}, ""), "1,1,1,1") << c.logText();
    std::string id = j->id().chars(), step = id + ".0";
    ASSERT_TRUE(wait_until([&] { return run.results("result job=" + id + " rc=0 final=1") == 1; }))
        << read_file(c.startdEvents()) << c.logText();
    EXPECT_EQ(c.startdCount("movespool step=" + step + " host=" + this_host() + " dispatch=1051 answer=1"), 1);
    std::string log = c.logText();
    size_t gaveUp = log.find("Vorax_Schedd failed to contact the Startd on host 127.0.0.4.");
    size_t done = log.find("The records for job " + id + " were successfully transferred.");
    ASSERT_NE(gaveUp, std::string::npos) << log;
    EXPECT_LT(gaveUp, done);
    EXPECT_EQ(lines_with(log, "were successfully transferred.").size(), 1u);
    ASSERT_TRUE(wait_until([&] { return c.count("status code=" + std::to_string(CMD_JobVacated) + " step=" + step) >= 1; }))
        << c.eventText() << c.logText();
    j->rel_ref(nullptr);
}

// A moved interactive job's API process hears the new schedd host once the
// move is complete; one that never answers has the job completed on its
// machines after the fourth try, its success already reported.
TEST_F(ScheddStart, AMovedInteractiveJobsAPIProcessHearsItsNewScheddHost)
{
    MoveCluster run("1");
    ApiStandIn process(run.c.dir, free_loopback_port());
    process.eventsSuffix = ".process";
    process.extraArgs = {"--move-notice", "1"};
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(process.start()) << "no address for " << this_host();
    Cluster& c = run.c;
    Job* told = run.oldJob("told", 61, true);
    Job* deaf = run.oldJob("deaf", 62, true);
    ASSERT_TRUE(told && deaf);
    told->apiPort = process.port;
    deaf->apiPort = free_loopback_port();   // nobody listens there
    std::string t = told->id().chars(), d = deaf->id().chars();
    EXPECT_EQ(run.move(told, 0, {}, ""), "1,1,1");
    ASSERT_TRUE(wait_until([&] { return process.count("newhost job=" + t + " host=" + this_host()) == 1; }))
        << read_file(process.events()) << c.logText();
    // The notice and the mover's result go out together, to two processes:
    // either may arrive first.
    EXPECT_TRUE(wait_until([&] { return run.results("result job=" + t + " rc=0 final=1") == 1; }))
        << read_file(run.api.events());

    EXPECT_EQ(run.move(deaf, 1, {}, ""), "1,1,1");
    ASSERT_TRUE(wait_until([&] {
        return c.logText().find("Job " + d + " tried to send schedd host update to VIMBRE process 4 times. Forcing "
                                "interactive job to complete.") != std::string::npos;
    })) << c.logText();
    EXPECT_TRUE(wait_until([&] { return run.results("result job=" + d + " rc=0 final=1") == 1; }))
        << read_file(run.api.events());
    ASSERT_TRUE(wait_until([&] { return c.logText().find("Job " + d + " has ended") != std::string::npos; }))
        << c.logText();
    told->rel_ref(nullptr);
    deaf->rel_ref(nullptr);
}

// ---------------------------------------------------------------- history retrieval

// GetHistory (49) as the accounting merge sends it: the kind asked for,
// then the answer; a history file that follows is received into a file
// and acknowledged with ack.
class GetHistoryOut : public OutboundTransAction {
public:
    GetHistoryOut(int reservation, int acknowledge, const std::string& into)
        : OutboundTransAction(CMD_GetHistory, KW_SOCK_STREAM), kind(reservation), ack(acknowledge), path(into)
    {
    }
    void do_command() override
    {
        KwStream& s = *stream;
        if (!status || !(status = s.route(kind) && s.endofrecord(TRUE))) return;
        s.decode();
        int c = -100;
        if (!(status = s.route(c))) return;
        code = c;
        if (c != 1) {
            s.skiprecord();
            return;
        }
        {
            FileDesc f(open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600));
            NetFile nf(path.c_str(), &f, &s);
            received = nf.receiveFile() == 0;
        }
        s.skiprecord();
        s.encode();
        status = s.route(ack) && s.endofrecord(TRUE);
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    int kind, ack;
    std::string path;
    int code = -100;
    bool received = false;
};

// The answer code and, for 1, the file received.
std::pair<int, std::string> get_history(Cluster& c, int reservation, int ack)
{
    std::string into = c.dir + "/received";
    unlink(into.c_str());
    return exchange(c.scheddPort, new GetHistoryOut(reservation, ack, into), [&](GetHistoryOut* t) {
        return std::make_pair(t->code, t->received ? read_file(into) : std::string());
    });
}

// An administrator collects the job history whole; the file is emptied
// only on an acknowledgement, an empty one answers -1, reservation history
// with its accounting off -2, and anyone else -3 with the file untouched.
TEST_F(ScheddStart, AnAdministratorCollectsTheHistoryOnceAndOthersGetNothing)
{
    const std::string records(100000, 'r');
    {
        ClusterSetup u;
        u.resync = false;
        u.config = "VORAX_ADMIN = root\n";
        Cluster c(u);
        ASSERT_TRUE(c.start()) << c.logText();
        const std::string hist = c.spool() + "/history";
        write_file(hist, records);
        EXPECT_EQ(get_history(c, 0, 0), std::make_pair(1, records)) << c.logText();
        EXPECT_EQ(read_file(hist), records);
        EXPECT_EQ(get_history(c, 0, 1), std::make_pair(1, records)) << c.logText();
        // The daemon empties the file once it has read the acknowledgement,
        // after the collector's side has ended.
        EXPECT_TRUE(wait_until([&] { return read_file(hist).empty(); })) << c.logText();
        EXPECT_EQ(get_history(c, 0, 1).first, -1);
        EXPECT_EQ(get_history(c, 1, 1).first, -2);
        EXPECT_NE(c.logText().find("GET_HISTORY:  No history file available."), std::string::npos);
    }
    Cluster c(false);
    ASSERT_TRUE(c.start()) << c.logText();
    const std::string hist = c.spool() + "/history";
    write_file(hist, records);
    EXPECT_EQ(get_history(c, 0, 1).first, -3);
    EXPECT_EQ(read_file(hist), records);
    EXPECT_NE(c.logText().find("GET_HISTORY: Username failed to match admin names."), std::string::npos);
}

// ---------------------------------------------------------------- accounting merge

// kwacctmrg run against the daemon of c, as uid: its exit code and
// standard output; its standard error goes to err.
std::pair<int, std::string> acctmrg(const Cluster& c, uid_t uid, std::vector<std::string> args,
                                    std::string* err = nullptr)
{
    args.insert(args.begin(), std::string(VORAX_BIN_DIR) + "/kwacctmrg");
    ProgramResult r = run_program(args[0], args, environment_with({"VORAX_CONFIG=" + c.config}), uid, uid);
    if (err) *err = r.err;
    return {r.exitCode(), r.out};
}

// The history of three job records and a tail torn by a crash.
std::string write_history(const std::string& path)
{
    {
        HistoryRecordWriter w;
        EXPECT_EQ(w.open(path.c_str(), 0640), 0);
        for (const char* body : {"first step", "second step", "third step"})
            EXPECT_EQ(w.append(HISTORY_JOB_MARK, body, strlen(body)), 0);
    }
    std::string whole = read_file(path);
    std::ofstream(path, std::ios::app) << std::string("\x80\x00\x00\x40torn", 8);
    return whole;
}

// The bodies of the whole records of a history file (of one mark when
// given), in order.
std::vector<std::string> record_bodies(const std::string& path, unsigned mark = 0)
{
    std::vector<std::string> out;
    HistoryRecordReader r;
    if (r.open(path.c_str()) != 0) return out;
    HistoryRecord rec;
    for (int i = 0; i < 100000 && r.next(rec) == 1; i++)
        if (mark == 0 || rec.mark == mark) out.emplace_back(rec.body, rec.length);
    return out;
}

// The merge collects a daemon's whole records into the merged file once:
// the daemon's file is emptied only after the merged file holds them, so a
// merged file that cannot be written keeps every record for the next run.
// Each host gets its line; the errors before any transfer give status 1.
TEST_F(ScheddStart, TheAccountingMergeCollectsEveryRecordOnceAndKeepsThemWhenItCannotStoreThem)
{
    ClusterSetup u;
    u.resync = false;
    u.config = "VORAX_ADMIN = root\nMACHINE_LIST = " + this_host() + " nosuch.invalid\n";
    Cluster c(u);
    ASSERT_TRUE(c.start()) << c.logText();
    const std::string host = this_host();
    const std::string hist = c.spool() + "/history";
    const std::string whole = write_history(hist);
    const std::string kept = read_file(hist);
    const std::vector<std::string> bodies = {"first step", "second step", "third step"};

    // The merged file's name is taken by a link: nothing is written
    // through it and the daemon keeps its records.
    const std::string blocked = c.dir + "/blocked", elsewhere = c.dir + "/elsewhere";
    mkdir(blocked.c_str(), 0755);
    time_t now = time(nullptr);
    for (time_t t : {now, now + 60})
        symlink(elsewhere.c_str(), kw_global_history_name(blocked.c_str(), t, 0).chars());
    auto r = acctmrg(c, 0, {"-h", host, "-d", blocked});
    EXPECT_EQ(r, std::make_pair(0, "kwacctmrg: Error receiving history file from " + host + ".\n")) << c.logText();
    EXPECT_EQ(access(elsewhere.c_str(), F_OK), -1);
    EXPECT_EQ(read_file(hist), kept);

    // Collected: every whole record once, the torn tail left out, the
    // daemon's file emptied; the temporary file is gone.
    const std::string out = c.dir + "/merged";
    mkdir(out.c_str(), 0755);
    std::string err;
    r = acctmrg(c, 0, {"-h", host, "-d", out}, &err);
    EXPECT_EQ(r, std::make_pair(0, "kwacctmrg: History transferred successfully from " + host + " (" +
                                       std::to_string(kept.size()) + " bytes)\n"))
        << c.logText();
    EXPECT_NE(err.find("8 byte(s) of an incomplete last record are ignored."), std::string::npos) << err;
    EXPECT_TRUE(wait_until([&] { return read_file(hist).empty(); }, 10000));
    std::vector<std::string> files;
    if (DIR* d = opendir(out.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') files.push_back(e->d_name);
        closedir(d);
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].compare(0, 11, "globalhist."), 0) << files[0];
    EXPECT_EQ(files[0].size(), 11u + 12u) << files[0];
    const std::string merged = out + "/" + files[0];
    EXPECT_EQ(read_file(merged), whole);
    EXPECT_EQ(record_bodies(merged), bodies);
    struct stat st;
    ASSERT_EQ(stat(merged.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Nothing left; no reservation history with its accounting off; the
    // whole cluster without -h, a machine without a daemon included.
    EXPECT_EQ(acctmrg(c, 0, {"-h", host, "-d", out}),
              std::make_pair(0, "kwacctmrg: History file has a length of 0 on host " + host + ".\n"));
    EXPECT_EQ(acctmrg(c, 0, {"-R", "-h", host, "-d", out}),
              std::make_pair(0, "kwacctmrg: No history file is available on host " + host + ".\n"));
    r = acctmrg(c, 0, {"-d", out});
    EXPECT_EQ(r.first, 0);
    EXPECT_NE(r.second.find("History file has a length of 0 on host " + host + "."), std::string::npos) << r.second;
    EXPECT_NE(r.second.find("2512-021 Cannot connect to Vorax_schedd on host nosuch.invalid."), std::string::npos)
        << r.second;
    EXPECT_EQ(record_bodies(merged), bodies);

    // No output directory at all; a bad command line.
    r = acctmrg(c, 0, {"-h", host});
    EXPECT_EQ(r.first, 1);
    EXPECT_NE(r.second.find("2512-152 GLOBAL_HISTORY is not specified in config file"), std::string::npos)
        << r.second;
    for (std::vector<std::string> bad : {std::vector<std::string>{"-x"}, {"-d", out, "stray"}}) {
        r = acctmrg(c, 0, bad);
        EXPECT_EQ(r.first, 1) << bad[0];
        EXPECT_NE(r.second.find("Usage: kwacctmrg"), std::string::npos) << r.second;
    }

    // Someone who is not an administrator is told so and collects nothing.
    if (geteuid() == 0) {
        write_history(hist);
        chmod(c.dir.c_str(), 0755);
        chmod(c.config.c_str(), 0644);
        chmod(out.c_str(), 0777);
        r = acctmrg(c, kNobody, {"-h", host, "-d", out});
        EXPECT_EQ(r.first, 1);
        EXPECT_NE(r.second.find("2512-025 Only the Vorlane administrator is permitted to issue this command."),
                  std::string::npos)
            << r.second;
        EXPECT_NE(read_file(hist), "");
    }
}

// A merged file on a file system too small for it: the transfer reports
// 2512-150 and the daemon keeps its file, whether the room ran out while
// the file was received or while its records were appended to the merged
// file (which is then cut back, so no record is in the global history
// twice); a later run elsewhere collects every record once.
TEST_F(ScheddSpool, AMergeThatRunsOutOfRoomKeepsEveryRecordForTheNextOne)
{
    ClusterSetup u;
    u.resync = false;
    u.config = "VORAX_ADMIN = root\n";
    Cluster c(u);
    ASSERT_TRUE(c.start()) << c.logText();
    const std::string host = this_host(), hist = c.spool() + "/history";
    std::vector<std::string> bodies;
    {
        HistoryRecordWriter w;
        ASSERT_EQ(w.open(hist.c_str(), 0640), 0);
        for (int i = 0; i < 160; i++) {
            bodies.push_back(std::to_string(i) + std::string(1000, 'r'));
            ASSERT_EQ(w.append(HISTORY_JOB_MARK, bodies.back().data(), bodies.back().size()), 0);
        }
    }
    const std::string kept = read_file(hist);
    // 64k: the received file does not fit; 256k: it does, and the append
    // to the merged file runs out part way.
    for (const char* size : {"size=64k", "size=256k"}) {
        const std::string small = c.dir + "/small";
        mkdir(small.c_str(), 0755);
        Unmount um;
        ASSERT_EQ(mount("vxhist", small.c_str(), "tmpfs", 0, size), 0) << strerror(errno);
        um.path = small;
        auto r = acctmrg(c, 0, {"-h", host, "-d", small});
        EXPECT_EQ(r.first, 0) << size;
        EXPECT_EQ(r.second.compare(0, 44, "kwacctmrg: 2512-150 Not enough available fil"), 0) << size << r.second;
        EXPECT_EQ(read_file(hist), kept) << size;
        std::vector<std::string> left;
        if (DIR* d = opendir(small.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') left.push_back(small + "/" + e->d_name);
            closedir(d);
        }
        for (const std::string& f : left) EXPECT_EQ(read_file(f), "") << size << " " << f;
    }
    const std::string out = c.dir + "/merged";
    mkdir(out.c_str(), 0755);
    auto r = acctmrg(c, 0, {"-h", host, "-d", out});
    EXPECT_EQ(r.second.find("History transferred successfully"), 11u) << r.second;
    EXPECT_TRUE(wait_until([&] { return read_file(hist).empty(); }, 10000));
    std::vector<std::string> merged;
    if (DIR* d = opendir(out.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') merged.push_back(out + "/" + e->d_name);
        closedir(d);
    }
    ASSERT_EQ(merged.size(), 1u);
    std::vector<std::string> got = record_bodies(merged[0]);
    EXPECT_EQ(got.size(), bodies.size());
    EXPECT_TRUE(got == bodies);
}

// JobCheck (72): the job id and a submission time; 0 only for the job's
// exact queue time.
class JobCheckOut : public AnsweredOut {
public:
    JobCheckOut(const std::string& id, int when) : AnsweredOut(CMD_JobCheck), job(id.c_str()), time(when) {}
    void do_command() override
    {
        status = status && stream->route(job) && stream->route(time);
        finish();
    }
    string job;
    int time;
};

TEST_F(ScheddStart, JobCheckAnswersOnlyTheExactSubmissionTime)
{
    Cluster c;
    ASSERT_TRUE(c.negReady);
    ASSERT_TRUE(c.start()) << c.logText();
    int before = static_cast<int>(::time(nullptr));
    std::string why;
    std::string id = c.submit(c.writeJob("check", 1), &why);
    ASSERT_FALSE(id.empty()) << why;
    int after = static_cast<int>(::time(nullptr));
    // Exactly one second of the submission's window is the job's; the
    // seconds around it are not.
    int matches = 0;
    for (int t = before - 1; t <= after + 1; t++) {
        int a = send_to(c.scheddPort, new JobCheckOut(id, t));
        EXPECT_TRUE(a == 0 || a == -1) << a;
        matches += a == 0;
    }
    EXPECT_EQ(matches, 1) << c.logText();
    EXPECT_EQ(send_to(c.scheddPort, new JobCheckOut("nohost.99999", before)), -1);
    EXPECT_NE(c.logText().find("JobCheckCmd: Cannot find ScheddJob for job nohost.99999."), std::string::npos);
    EXPECT_EQ(c.stop(), 0);
}

namespace {

// A folder of the ordinary user's own under the test's folder, for its job
// command files, its programs and what they write.
std::string nobody_home(Cluster& c)
{
    chmod(c.dir.c_str(), 0755);
    std::string home = c.dir + "/nobody";
    mkdir(home.c_str(), 0755);
    if (chown(home.c_str(), kNobody, kNobody) != 0) return "";
    return home;
}

// Sends the job command file as the ordinary user, with the tracker
// program and argument text when given, on a job number of its own; the
// job's identifier, or "" when it was not taken.
std::string send_job_as_nobody(Cluster& c, const std::string& file, const std::string& tracker = "",
                               const std::string& trackerArgs = "")
{
    std::string drawn = sender_as(kNobody, c.scheddPort, "127.0.0.1", 0, "getjobid");
    if (drawn.compare(0, 7, "number ") != 0) return "";
    std::string n = drawn.substr(7);
    std::vector<std::string> args = {test_program_dir() + "/helper_daemon_sender", "--port", std::to_string(c.scheddPort),
                                     "--host", "schedd", "--address", "127.0.0.1", "--from", "127.0.0.1",
                                     "--body", "job:" + file + ":" + n};
    if (!tracker.empty()) args.insert(args.end(), {"--tracker", tracker, "--tracker-args", trackerArgs});
    if (line_as(kNobody, args) != "arrived 1 1") return "";
    return this_host() + "." + n;
}

// A job command file of the ordinary user's with one step and the extra
// keyword lines.
std::string nobody_job(const std::string& home, const std::string& name, const std::string& extra = "")
{
    std::string exe = write_file(home + "/" + name + ".sh", "#!/bin/sh\necho " + name + "\n");
    chmod(exe.c_str(), 0755);
    std::string file = write_file(home + "/" + name + ".cmd", "# @ job_name = " + name + "\n# @ initialdir = " +
                                                                 home + "\n# @ executable = " + exe + "\n" + extra +
                                                                 "# @ queue\n");
    chmod(file.c_str(), 0644);
    return file;
}

// The ordinary user's jobs, each step started on the execution daemon
// stand-in and ended with the completion code 256, on a daemon that runs as
// root; home is the user's folder.
class ScheddOwnerJobs : public ScheddStart {
protected:
    void SetUp() override
    {
        ScheddStart::SetUp();
        if (IsSkipped()) return;
        if (geteuid() != 0) GTEST_SKIP() << "a job of another user needs root";
        ClusterSetup u;
        u.resync = false;
        u.withStartd = true;
        u.startdArgs = {"--exit", "256"};
        cluster.reset(new Cluster(u));
        ASSERT_TRUE(cluster->start()) << cluster->logText();
        home = nobody_home(*cluster);
        ASSERT_FALSE(home.empty());
    }
    std::unique_ptr<Cluster> cluster;
    std::string home;
};

// The tracker runs when the step starts and when it ends, each time with
// the five arguments (its name, the step, the argument text as one
// argument, the state's name, the completion code), as the job's owner
// with the owner's groups only and none of the daemon's descriptors. Its
// error output reaches the log in chunks of at most 132 bytes, bounded per
// run and read to its end, so a tracker that writes much never waits. A
// tracker that cannot be executed is logged.
TEST_F(ScheddOwnerJobs, AStepsTrackerRunsAsItsOwnerWhenTheStepStartsAndWhenItEnds)
{
    Cluster& c = *cluster;
    // 299 bytes and a newline, written in one write: 132, 132 and 36.
    std::string chunk = write_file(home + "/chunk", std::string(299, 'e') + "\n");
    std::string tracker = write_file(home + "/tracker.sh",
                                     "#!/bin/sh\n"
                                     "out=" + home + "/track.$3\n"
                                     "printf '%s|%s|%s|%s|%s|%s\\n' \"$#\" \"$0\" \"$1\" \"$2\" \"$3\" \"$4\" > $out.args\n"
                                     "{ id -u; id -g; id -G; } > $out.id\n"
                                     "ls -l /proc/$$/fd > $out.fd\n"
                                     "if [ \"$3\" = Running ]; then cat " + chunk + " >&2\n"
                                     "else head -c 200000 /dev/zero | tr '\\000' f >&2; fi\n"
                                     "echo done > $out.done\n");
    chmod(tracker.c_str(), 0755);
    std::string id = send_job_as_nobody(c, nobody_job(home, "tracked"), tracker, "two words");
    ASSERT_FALSE(id.empty()) << c.logText();
    std::string step = id + ".0";
    for (const char* state : {"Running", "Completed"})
        ASSERT_TRUE(wait_until([&] { return access((home + "/track." + state + ".done").c_str(), F_OK) == 0; }))
            << state << "\n" << c.logText();

    EXPECT_EQ(read_file(home + "/track.Running.args"), "4|" + tracker + "|" + step + "|two words|Running|0\n");
    EXPECT_EQ(read_file(home + "/track.Completed.args"), "4|" + tracker + "|" + step + "|two words|Completed|256\n");
    for (const char* state : {"Running", "Completed"}) {
        SCOPED_TRACE(state);
        EXPECT_EQ(read_file(home + "/track." + state + ".id"), "65534\n65534\n65534\n");
        // Past the three pipes only the shell's own: its script and the
        // copy of its output it keeps while a command's output goes to a
        // file. None of the daemon's sockets or files.
        std::string fds = read_file(home + "/track." + state + ".fd");
        for (const std::string& l : lines_with(fds, " -> ")) {
            size_t arrow = l.find(" -> ");
            size_t sp = l.rfind(' ', arrow - 1);
            int fd = std::atoi(l.c_str() + sp + 1);
            std::string to = l.substr(arrow + 4);
            if (fd > 2) {
                EXPECT_TRUE(to == tracker || to.compare(0, 5, "pipe:") == 0) << fds;
            }
            EXPECT_EQ(to.find(c.dir + "/spool"), std::string::npos) << fds;
            EXPECT_EQ(to.find(c.dir + "/log"), std::string::npos) << fds;
        }
        EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    }
    ASSERT_TRUE(wait_until([&] { return c.logText().find("more bytes of output from the tracker program") !=
                                        std::string::npos; }))
        << c.logText();
    std::string log = c.logText();
    // Log lines that end in a tab and the text.
    auto chunks = [&](const std::string& text) {
        size_t n = 0;
        for (const std::string& l : lines_with(log, text)) {
            std::string tail = "\t" + text;
            n += l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
        }
        return n;
    };
    EXPECT_EQ(lines_with(log, "Output from monitor program:").size(), 2u) << log;
    EXPECT_EQ(chunks(std::string(132, 'e')), 2u) << log;
    EXPECT_EQ(chunks(std::string(35, 'e')), 1u) << log;
    // The large output: about TRACKER_OUTPUT_LOGGED bytes logged, the rest
    // counted.
    std::vector<std::string> left = lines_with(log, "more bytes of output from the tracker program " + tracker +
                                                        " of step " + step + " were not logged.");
    ASSERT_EQ(left.size(), 1u) << log;
    size_t more = left[0].find(" more bytes");
    long long dropped = std::atoll(left[0].c_str() + left[0].rfind(' ', more - 1) + 1);
    EXPECT_LE(dropped, 200000 - 8192);
    EXPECT_GE(dropped, 200000 - 8192 - 131);
    EXPECT_LE(lines_with(log, std::string(132, 'f')).size(), 63u);

    // A tracker its owner cannot execute.
    std::string unexec = write_file(home + "/unexecutable_tracker", "#!/bin/sh\necho never\n");
    chmod(unexec.c_str(), 0644);
    std::string other = send_job_as_nobody(c, nobody_job(home, "unexec"), unexec, "x");
    ASSERT_FALSE(other.empty()) << c.logText();
    ASSERT_TRUE(wait_until([&] {
        return lines_with(c.logText(), "Unable to spawn tracker process(" + unexec + ")").size() == 2;
    })) << c.logText();
    EXPECT_EQ(lines_with(c.logText(), "Error: exec of monitor process failed. errno = 13 (Permission denied)").size(),
              2u)
        << c.logText();
}

// A step whose environment begins with GLOBUS_NOTIFY_USER=YES gets one
// line in the file its second entry names at every change of its state,
// written as the job's owner. A file its owner cannot write, a link, a
// relative path: nothing is written and the open is logged. Without the
// first entry nothing is written and nothing logged.
TEST_F(ScheddOwnerJobs, AGlobusStepGetsALineInItsOwnersLogAtEveryStateChange)
{
    Cluster& c = *cluster;
    // Root's: a folder only root writes in, and a file anyone may write
    // that a link in the user's folder points to.
    std::string rootOnly = c.dir + "/rootonly";
    mkdir(rootOnly.c_str(), 0755);
    std::string target = write_file(rootOnly + "/target", "");
    chmod(target.c_str(), 0666);
    ASSERT_EQ(symlink(target.c_str(), (home + "/link").c_str()), 0);

    struct Row {
        const char* name;
        std::string environment;
        bool written;   // a line per state change in home/<name>.log
        bool logged;    // the failed open is logged instead
    };
    const std::vector<Row> rows = {
        {"mine", "GLOBUS_NOTIFY_USER=YES; GLOBUS_LOG=" + home + "/mine.log", true, false},
        {"rootdir", "GLOBUS_NOTIFY_USER=YES; GLOBUS_LOG=" + rootOnly + "/rootdir.log", false, true},
        {"link", "GLOBUS_NOTIFY_USER=YES; GLOBUS_LOG=" + home + "/link", false, true},
        {"relative", "GLOBUS_NOTIFY_USER=YES; GLOBUS_LOG=relative.log", false, true},
        {"second", "GLOBUS_LOG=" + home + "/second.log; GLOBUS_NOTIFY_USER=YES", false, false},
        {"plain", "", false, false},
    };
    std::map<std::string, std::string> steps;
    for (const Row& r : rows) {
        std::string extra = r.environment.empty() ? "" : "# @ environment = " + r.environment + "\n";
        std::string id = send_job_as_nobody(c, nobody_job(home, r.name, extra));
        ASSERT_FALSE(id.empty()) << r.name << "\n" << c.logText();
        steps[r.name] = id + ".0";
        ASSERT_TRUE(wait_until([&] { return c.logText().find("Job " + id + " has ended") != std::string::npos; }))
            << r.name << "\n" << c.logText();
    }
    std::string log = c.logText();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string& step = steps[r.name];
        // Idle at arrival, Pending, Starting, Running, Completed (exit code
        // 1 of the completion code 256).
        const std::vector<std::pair<int, int>> filed = {{1, 0}, {1, 0}, {2, 0}, {2, 0}, {8, 1}};
        std::string path = std::string(r.name) == "rootdir" ? rootOnly + "/rootdir.log" : home + "/" + r.name + ".log";
        std::string text = read_file(path);
        EXPECT_EQ(lines_with(log, "Cannot open globus Vorlane log file for " + step + ".").size(),
                  r.logged ? filed.size() : 0u);
        if (!r.written) {
            EXPECT_EQ(text, "");
            continue;
        }
        std::vector<std::string> lines = lines_with(text, ";" + step + ";");
        ASSERT_EQ(lines.size(), filed.size()) << text;
        for (size_t i = 0; i < lines.size(); i++) {
            int when = 0, cls = -1, exitCode = -1;
            char id[256] = {0};
            EXPECT_EQ(lines[i].compare(0, 4, "001;"), 0) << lines[i];
            ASSERT_EQ(sscanf(lines[i].c_str(), "001;%d;%255[^;];%d;%d", &when, id, &cls, &exitCode), 4) << lines[i];
            EXPECT_EQ(std::string(id), step);
            EXPECT_EQ(std::make_pair(cls, exitCode), filed[i]) << lines[i];
        }
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody) << "written as the job's owner";
    }
    EXPECT_EQ(read_file(target), "") << "the link is not followed";
}

}  // namespace
// The machine report's reply is the central manager's FAIR_SHARE_INTERVAL:
// 0 switches fair share off (once), a positive value is adopted and
// switches it on, sending the table that waits for the central manager,
// and -1 is a failure that changes nothing. The daemon's own setting is
// FAIR_SHARE_INTERVAL 600; with resync the table waits to be sent from the
// request for all jobs, which comes while fair share is off.
TEST_F(ScheddStart, MachineReportRepliesSwitchFairShareAsTheCentralManagerSays)
{
    const std::string debug = "SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_DAEMON D_FAIRSHARE\nFAIR_SHARE_INTERVAL = 600\n";
    struct Row {
        const char* what;
        std::string config;
        bool resync;
        std::vector<std::string> negotiatorArgs;
        std::vector<std::string> logged, notLogged;
        int reports;   // fair-share data (153) the negotiator gets
    } rows[] = {
        {"0 while on", debug + "FAIR_SHARE_TOTAL_SHARES = 1000\n", false, {"--interval", "0"},
         {"Turn off Fair Share Scheduling on this Schedd", "FAIR_SHARE_INTERVAL = 0 in the CM.",
          "FAIRSHARE: Schedd::config: fair_share_total_shares=1000, fair_share_interval=600 hours"},
         {"Turn on", "has been changed from"}, 0},
        {"300 from 600 while off", debug, true,
         {"--interval", "0", "--interval-after-alljobs", "300", "--fairshare-ack", "300"},
         {"FAIR_SHARE_INTERVAL has been changed from 600 to 300 to be consistent with the CM.",
          "Turn on Fair Share Scheduling on this Schedd"},
         {"Turn off", "Schedd::config"}, 1},
        {"-1 while off", debug, true, {"--interval", "-1"},
         {"Failed to receive FAIR_SHARE_INTERVAL value from the CM."}, {"Turn on", "has been changed from"}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ClusterSetup u;
        u.resync = row.resync;
        u.config = row.config;
        u.negotiatorArgs = row.negotiatorArgs;
        Cluster c(u);
        ASSERT_TRUE(c.start()) << c.logText();
        if (row.resync) {
            ASSERT_TRUE(wait_until([&] { return c.count("alljobs ") >= 1; })) << c.eventText();
        }
        // Three machine reports after the one that switched: any fair-share
        // data they queued has reached the negotiator by then (one queue).
        const int before = c.count("info ");
        ASSERT_TRUE(wait_until([&] { return c.count("info ") >= before + 4; })) << c.eventText();
        const std::string log = c.logText();
        for (const std::string& l : row.logged) EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
        for (const std::string& l : row.notLogged) EXPECT_EQ(log.find(l), std::string::npos) << l << "\n" << log;
        EXPECT_EQ(c.count("fairshare table="), row.reports) << c.eventText();
        // A repeated reply of 0 logs no second switch.
        EXPECT_LE(occurrences(log, "Turn off Fair Share Scheduling"), 1) << log;
        EXPECT_EQ(c.stop(), 0);
    }
}

// A fair-share order (155) as the central manager sends it: the order
// number, and for a RESTORE the table's name and its stream form; without
// a number nothing is read.
class FairShareOrderOut : public AnsweredOut {
public:
    explicit FairShareOrderOut(int o, bool withNumber = true)
        : AnsweredOut(CMD_FairShareOrder), order(o), numbered(withNumber)
    {
    }
    void add(const char* name, int type, double cpu)
    {
        FairShareData* r = new FairShareData(string(name), cpu, static_cast<long>(::time(nullptr)), type, 0);
        table.insert(r->table_key, r, "test");
    }
    void do_command() override
    {
        if (numbered) status = status && stream->route(order);
        if (order == 1) {
            string name(table.getName());
            status = status && stream->route(name) && table.routeFastPath(*stream, "test");
        }
        finish();
    }
    int order;
    bool numbered;
    FairShareHashtable table{"FairShareHashtableWithDataRestoredFromtest"};
};

// RESET empties the daemon's table and RESTORE replaces it with the
// central manager's records; both outlive a restart (the fair-share store)
// and the next request for all jobs carries them. An order of another
// number changes nothing; one without a readable number is answered -1.
TEST_F(ScheddStart, FairShareOrdersResetAndRestoreTheTable)
{
    ClusterSetup u;
    u.config = "FAIR_SHARE_TOTAL_SHARES = 1000\nFAIR_SHARE_INTERVAL = 600\n";
    u.negotiatorArgs = {"--interval", "600"};
    Cluster c(u);
    ASSERT_TRUE(c.start()) << c.logText();
    // The table the daemon sends after the request for all jobs.
    auto tableAfterStart = [&](int n) {
        wait_until([&] { return c.count("fairshare table=") >= n; });
        std::vector<std::string> l = lines_with(c.eventText(), "fairshare table=");
        return static_cast<int>(l.size()) >= n ? l[n - 1].substr(l[n - 1].find(" records=") + 1) : std::string();
    };
    EXPECT_EQ(tableAfterStart(1), "records=0") << c.eventText();

    FairShareOrderOut* restore = new FairShareOrderOut(1);
    restore->add("alice", FairShareData::FS_USER, 40);
    restore->add("bob", FairShareData::FS_USER, 70);
    restore->add("staff", FairShareData::FS_GROUP, 110);
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, restore), 0) << c.logText();
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new FairShareOrderOut(2)), 0) << c.logText();
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new FairShareOrderOut(0, false)), -1) << c.logText();
    c.kill9();
    ASSERT_TRUE(c.start()) << c.logText();
    EXPECT_EQ(tableAfterStart(2), "records=3 GROUP_staff=110 USER_alice=40 USER_bob=70") << c.eventText();

    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new FairShareOrderOut(0)), 0) << c.logText();
    c.kill9();
    ASSERT_TRUE(c.start()) << c.logText();
    EXPECT_EQ(tableAfterStart(3), "records=0") << c.eventText();
    EXPECT_EQ(c.stop(), 0);
}

namespace {

// MakeReservation (123) as a requester sends it: the request, then the
// return code record and the (number, host) record.
class MakeResOut : public OutboundTransAction {
public:
    explicit MakeResOut(KwMakeReservationParms* p) : OutboundTransAction(CMD_MakeReservation, KW_SOCK_STREAM), parms(p)
    {
        parms->get_ref("test");
    }
    ~MakeResOut() override { parms->rel_ref("test"); }
    void do_command() override
    {
        Element* e = parms;
        if (!status || !(status = stream->route(static_cast<Element* const&>(e)) && stream->endofrecord(TRUE))) return;
        stream->decode();
        int r = -100, n = -100;
        string h;
        if (!(status = stream->route(r) && stream->skiprecord())) return;
        rc = r;
        if ((status = stream->route(n) && stream->route(h) && stream->skiprecord())) {
            number = n;
            host = h.chars();
        }
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    KwMakeReservationParms* parms;
    int rc = -100, number = -100;
    std::string host;
};

struct MakeResult {
    int rc, number;
    std::string host;
};

MakeResult make_reservation(int port, const std::string& forgedOwner, int duration = 600)
{
    KwMakeReservationParms* p = new KwMakeReservationParms();
    p->data_type = KwMakeReservationParms::RESERVATION_BY_NODE;
    p->number_of_nodes = 1;
    p->start_time = static_cast<int>(time(nullptr)) + 3600;
    p->duration = duration;
    p->owner = forgedOwner.c_str();
    p->is_admin = 1;
    p->reservation_number = 999;
    MakeResOut* t = new MakeResOut(p);
    MakeResult r = exchange(port, t, [](MakeResOut* m) { return MakeResult{m->rc, m->number, m->host}; });
    return r;
}

// The negotiator's notices: the whole reservation (124), a removal (125)
// and a step's binding (126).
// The reservation is the test's (see held_reservation).
class ChangeResOut : public AnsweredOut {
public:
    explicit ChangeResOut(Reservation* r) : AnsweredOut(CMD_ChangeReservation), res(r) {}
    void do_command() override
    {
        Element* e = res;
        status = status && stream->route(static_cast<Element* const&>(e));
        finish();
    }
    Reservation* res;
};

class RemoveResOut : public AnsweredOut {
public:
    RemoveResOut(const std::string& i, int e, int t, std::vector<int> o)
        : AnsweredOut(CMD_RemoveReservation), id(i.c_str()), end(e), type(t), occurrences(0, 5)
    {
        for (int n : o) occurrences.insert(n);
    }
    void do_command() override
    {
        status = status && stream->route(id) && stream->route(end) && stream->route(type) && stream->route(occurrences);
        finish();
    }
    string id;
    int end, type;
    Vector<int> occurrences;
};

class JobBindOut : public AnsweredOut {
public:
    JobBindOut(const std::string& s, const std::string& r, int m)
        : AnsweredOut(CMD_JobBind), step(s.c_str()), rid(r.c_str()), method(m)
    {
    }
    void do_command() override
    {
        status = status && stream->route(step) && stream->route(rid) && stream->route(method);
        finish();
    }
    string step, rid;
    int method;
};

// SendAllReservations (131) as the negotiator runs it: the empty first
// record, the daemon's list read (its ids with their update counts), then
// the given reservations and, unless broken, the end marker. The answer
// is the number of reservations the daemon sent.
class SendAllResOut : public AnsweredOut {
public:
    SendAllResOut(std::vector<Reservation*> back, bool broken)
        : AnsweredOut(CMD_SendAllReservationsCmd), back(std::move(back)), broken(broken)
    {
    }
    void do_command() override
    {
        if (!status || !(status = stream->endofrecord(TRUE))) return;
        stream->decode();
        for (;;) {
            Element* e = nullptr;
            if (!(status = Element::route_decode(*stream, e)) || e == nullptr) return;
            Reservation* r = dynamic_cast<Reservation*>(e);
            if (r == nullptr) {
                e->deallocate();
                break;
            }
            sent.push_back(std::string(r->id.chars()) + " " + std::to_string(r->reservationUpdateCount));
            r->get_ref(nullptr);
            r->rel_ref(nullptr);
        }
        stream->skiprecord();
        stream->encode();
        for (Reservation* r : back) {
            Element* e = r;
            if (!(status = stream->route(e))) return;
        }
        if (!broken) {
            Element* marker = Element::allocate_int(-1);
            status = stream->route(marker);
            marker->deallocate();
        }
        if (status && (status = stream->endofrecord(TRUE))) answer = static_cast<int>(sent.size());
    }
    std::vector<Reservation*> back;
    bool broken;
    std::vector<std::string> sent;
};

// The daemon's reservations as a 131 finds them ("<id> <count>" lines),
// answered with the reservations given.
std::vector<std::string> exchange_reservations(int port, std::vector<Reservation*> back, bool broken = false)
{
    MachineQueue::setDefaultSourceAddress(kNegotiator);
    SendAllResOut* t = new SendAllResOut(std::move(back), broken);
    std::vector<std::string> sent = exchange(port, t, [](SendAllResOut* x) { return x->sent; });
    MachineQueue::setDefaultSourceAddress("");
    return sent;
}

// A reservation record held by the test until the end of the test
// program.
Reservation* reservation_of(const std::string& id, int start, int duration, const char* rule = nullptr)
{
    static std::vector<std::unique_ptr<Reservation, void (*)(Reservation*)>> held;
    Reservation* r = new Reservation();
    r->get_ref("test");
    held.emplace_back(r, [](Reservation* x) { x->rel_ref("test"); });
    r->id = id.c_str();
    r->owner = "root";
    r->start = start;
    r->duration = duration;
    r->occurrenceID = -1;
    if (rule) {
        EXPECT_EQ(r->recurringSchedule.set(string(rule), start), 0);
        r->reservationType = Reservation::RECURRING;
    }
    return r;
}

// The history texts of the reservation history file, in order.
std::vector<std::string> reservation_history(const std::string& path)
{
    return record_bodies(path, HISTORY_RESERVATION_MARK);
}

ClusterSetup reservation_setup()
{
    ClusterSetup u;
    u.config = "ACCT = A_ON A_RES\nRESERVATION_HISTORY = $(SPOOL)/reservation_history\n"
               "SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_DAEMON D_RESERVATION\n";
    return u;
}

}  // namespace

TEST_F(ScheddStart, ReservationRequestsAreNumberedForwardedAndAnsweredWithTheNegotiatorsCode)
{
    ClusterSetup u = reservation_setup();
    // Made twice, refused once, answered without the end of the answer's
    // record, then never answered.
    u.negotiatorArgs = {"--mkres", "0,0,-3,-101,-100"};
    Cluster c(u);
    ASSERT_TRUE(c.start()) << c.logText();

    // Numbered here, the owner and administrator flag from the
    // connection: the forged ones in the request change nothing.
    MakeResult a = make_reservation(c.scheddPort, "mallory");
    ASSERT_EQ(a.rc, 0) << c.logText() << c.eventText();
    EXPECT_GE(a.number, 1);
    EXPECT_FALSE(a.host.empty());
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(c.count("mkres number=" + std::to_string(a.number) + " host=" + a.host + " owner=" + pw->pw_name +
                      " admin=0 type=4"),
              1)
        << c.eventText();
    MakeResult b = make_reservation(c.scheddPort, "mallory");
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.number, a.number + 1);

    // A refusal is answered at once with the negotiator's code.
    MakeResult refused = make_reservation(c.scheddPort, "");
    EXPECT_EQ(refused.rc, -3);
    EXPECT_EQ(refused.number, a.number + 2);
    EXPECT_EQ(c.count("mkres "), 3);

    // A request that cannot be read (a negative duration) is refused as
    // not valid, at once, and reaches no negotiator.
    MakeResult unreadable = make_reservation(c.scheddPort, "", -60);
    EXPECT_EQ(unreadable.rc, -18) << c.logText();
    EXPECT_EQ(c.count("mkres "), 3);

    // An answer read is the negotiator's, even when its record does not
    // end: the request is not sent again (that would make a second
    // reservation).
    MakeResult partial = make_reservation(c.scheddPort, "");
    EXPECT_EQ(partial.rc, -5) << c.logText();
    EXPECT_EQ(partial.number, a.number + 3);
    EXPECT_EQ(c.count("mkres "), 4) << c.eventText();

    // A negotiator that never answers: tried again, then -8.
    MakeResult lost = make_reservation(c.scheddPort, "");
    EXPECT_EQ(lost.rc, -8) << c.logText();
    EXPECT_EQ(lost.number, a.number + 4);
    EXPECT_GT(c.count("mkres "), 5) << c.eventText();
    EXPECT_NE(c.logText().find("Giving up."), std::string::npos) << c.logText();

    // Numbers are never handed out twice across a restart.
    c.kill9();
    ASSERT_TRUE(c.start()) << c.logText();
    MakeResult after = make_reservation(c.scheddPort, "");
    EXPECT_GT(after.number, lost.number);
}

// The administrator mark is the connection's too: a requester named in
// VORAX_ADMIN is forwarded as one, whatever the request says.
TEST_F(ScheddStart, AnAdministratorsReservationRequestIsForwardedWithTheMark)
{
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    ClusterSetup u = reservation_setup();
    u.config += std::string("VORAX_ADMIN = ") + pw->pw_name + "\n";
    u.negotiatorArgs = {"--mkres", "0"};
    Cluster c(u);
    ASSERT_TRUE(c.start()) << c.logText();
    MakeResult r = make_reservation(c.scheddPort, "mallory");
    ASSERT_EQ(r.rc, 0) << c.logText() << c.eventText();
    EXPECT_EQ(c.count("mkres number=" + std::to_string(r.number) + " host=" + r.host + " owner=" + pw->pw_name +
                      " admin=1 type=4"),
              1)
        << c.eventText();
}

TEST_F(ScheddStart, NegotiatorNoticesKeepTheReservationsInTreeStoreAndHistory)
{
    Cluster c(reservation_setup());
    ASSERT_TRUE(c.start()) << c.logText();
    // The start's reset exchange ends before the daemon is killed below: a
    // queue opening sent to the killed daemon would hold up the fake
    // negotiator's answer to the restarted one.
    ASSERT_TRUE(wait_until([&] { return c.count("enabled 1") >= 1; })) << c.eventText();
    const std::string host = this_host();
    const int now = static_cast<int>(time(nullptr));
    const std::string once = host + ".5.r", every = host + ".6.r";
    const std::string hist = c.spool() + "/reservation_history";

    // Whole reservations go into tree and store; a second copy replaces
    // the first (the size stays); another machine's notice is not run.
    Reservation* one = reservation_of(once, now + 60, 600);
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new ChangeResOut(one)), 0);
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new ChangeResOut(one)), 0);
    Reservation* rec = reservation_of(every, now - 120, 60, "*/5 * * * *");
    rec->canceledOccurrences.insert(2);
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new ChangeResOut(rec)), 0);
    EXPECT_EQ(order_from("", c.scheddPort, new ChangeResOut(reservation_of(host + ".7.r", now, 60))), -100);
    // The daemon answers a notice before it files the reservation: the
    // log is read once the last one is filed.
    std::string log;
    EXPECT_TRUE(wait_until([&] {
        log = c.logText();
        return log.find("Added Reservation " + every + ": globalScheddReservationTreePath.size()=2") !=
               std::string::npos;
    })) << log;
    EXPECT_NE(log.find("Added Reservation " + once + ": globalScheddReservationTreePath.size()=1"), std::string::npos)
        << log;
    EXPECT_EQ(lines_with(log, "Added Reservation " + once + ": globalScheddReservationTreePath.size()=1").size(), 2u);
    EXPECT_NE(log.find("Added Reservation " + every + ": globalScheddReservationTreePath.size()=2"), std::string::npos);
    EXPECT_EQ(log.find(host + ".7.r"), std::string::npos);

    // An occurrence of a reservation not held is dropped; one of a held
    // reservation is taken in memory only.
    Reservation* stray = reservation_of(host + ".9.r.3", now, 60);
    stray->occurrenceID = 3;
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new ChangeResOut(stray)), 0);
    Reservation* occ = reservation_of(every + ".4", now, 60);
    occ->occurrenceID = 4;
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new ChangeResOut(occ)), 0);
    EXPECT_TRUE(wait_until([&] {
        log = c.logText();
        return log.find("Update only an occurrence of existing reservation " + every + ".4") != std::string::npos;
    })) << log;
    EXPECT_NE(log.find("failed to find reservation  " + host + ".9.r.3 in"), std::string::npos) << log;

    // The store brings both back after a restart: the removals below find
    // them.
    c.kill9();
    ASSERT_TRUE(c.start()) << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.count("enabled 1") >= 2; })) << c.eventText();

    // Occurrences 2 (cancelled already) and -1: nothing to record, the
    // store is rewritten; then occurrence 3 is recorded once.
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new RemoveResOut(every, now, 1, {2, -1, 2})), 0) << c.logText();
    EXPECT_EQ(reservation_history(hist).size(), 0u);
    EXPECT_NE(c.logText().find("Update Reservation " + every + " in ReservationQueue, rc=0"), std::string::npos);
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new RemoveResOut(every + ".3", now, 1, {3, 3})), 0);
    std::vector<std::string> texts = reservation_history(hist);
    ASSERT_EQ(texts.size(), 1u) << c.logText();
    EXPECT_NE(texts[0].find("Reservation: " + every + "\nOccurrence: 3\n"), std::string::npos) << texts[0];

    // The one-time reservation ends at its end: COMPLETE, and it is gone
    // from tree and store.
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new RemoveResOut(once, now + 660, 0, {})), 0);
    texts = reservation_history(hist);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[1].find("Reservation: " + once + "\nOccurrence: -1\n"), std::string::npos) << texts[1];
    EXPECT_NE(texts[1].find("Status: COMPLETE\n"), std::string::npos) << texts[1];
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new RemoveResOut(once, now, 0, {})), -1);

    // After another restart: the cancelled occurrence stays cancelled (no
    // second record), the ended reservation stays gone, and the whole
    // recurring reservation cancelled now records its current occurrence.
    c.kill9();
    ASSERT_TRUE(c.start()) << c.logText();
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new RemoveResOut(every, now, 1, {3})), 0);
    EXPECT_EQ(reservation_history(hist).size(), 2u);
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new RemoveResOut(once, now, 0, {})), -1);
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new RemoveResOut(every, now, 1, {-1})), 0);
    texts = reservation_history(hist);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[2].find("Status: CANCEL\n"), std::string::npos) << texts[2];
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new RemoveResOut(every, now, 1, {-1})), -1);
    // Removals from another machine are not run.
    EXPECT_EQ(order_from("", c.scheddPort, new RemoveResOut(every, now, 1, {-1})), -100);
}

TEST_F(ScheddStart, JobBindRewritesTheStepInTheJobStore)
{
    Cluster c(reservation_setup());
    ASSERT_TRUE(c.start()) << c.logText();
    std::string why;
    std::string id = c.submit(c.writeJob("bound", 2), &why);
    ASSERT_FALSE(id.empty()) << why;
    const std::string rid = this_host() + ".3.r";
    // Method 5 is stored as firm, 8 as soft; an unknown step still gets 0.
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new JobBindOut(id + ".0", rid, 5)), 0);
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new JobBindOut(id + ".1", rid, 8)), 0);
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new JobBindOut("nosuch.1.0", rid, 4)), 0);
    EXPECT_EQ(order_from("", c.scheddPort, new JobBindOut(id + ".1", "other.1.r", 4)), -100);
    ASSERT_TRUE(wait_until([&] { return c.logText().find("Cannot find step nosuch.1.0") != std::string::npos; }));
    c.kill9();
    JobQueue q((c.spool() + "/job_queue").c_str(), O_RDWR, 0600, nullptr, nullptr);
    ASSERT_FALSE(q.error());
    std::vector<Job*> jobs = q.scan_all();
    ASSERT_EQ(jobs.size(), 1u);
    std::map<std::string, std::pair<std::string, int>> bound;
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = jobs[0]->getFirstJobStep(cur); st; st = jobs[0]->getNextJobStep(cur))
        bound[st->id().chars()] = {st->reservation_id.chars(), st->reservation_binding_method};
    EXPECT_EQ(bound[id + ".0"], std::make_pair(rid, 4));
    EXPECT_EQ(bound[id + ".1"], std::make_pair(rid, 8));
    for (Job* j : jobs) delete j;
}

// At a reset the daemon sends every reservation it holds, then keeps the
// negotiator's copy of each one it gets back, whatever the update counts,
// adding those it did not hold to tree and store under their numbers; it
// deletes nothing, and a list that breaks off is merged as far as it came.
TEST_F(ScheddStart, TheResetExchangeSendsAllAndKeepsTheNegotiatorsCopies)
{
    ClusterSetup u = reservation_setup();
    u.negotiatorArgs = {"--mkres", "0"};
    Cluster c(u);
    ASSERT_TRUE(c.start()) << c.logText();
    const std::string host = this_host();
    const int now = static_cast<int>(time(nullptr));
    Reservation* mine = reservation_of(host + ".5.r", now + 3600, 600);
    mine->reservationUpdateCount = 9;
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new ChangeResOut(mine)), 0);

    // The negotiator's older copy of 5 replaces the held one; 20 is new.
    Reservation* older = reservation_of(host + ".5.r", now + 7200, 600);
    older->reservationUpdateCount = 2;
    Reservation* added = reservation_of(host + ".20.r", now + 3600, 600);
    added->number = 20;
    added->reservationUpdateCount = 1;
    EXPECT_EQ(exchange_reservations(c.scheddPort, {older, added}), std::vector<std::string>{host + ".5.r 9"})
        << c.logText();
    ASSERT_TRUE(wait_until([&] { return c.logText().find("received 2 reservations from CM") != std::string::npos; }))
        << c.logText();

    // A list that breaks off: what came is merged.
    Reservation* late = reservation_of(host + ".21.r", now + 3600, 600);
    late->number = 21;
    exchange_reservations(c.scheddPort, {late}, true);
    ASSERT_TRUE(wait_until([&] {
        return c.logText().find("Sent 2 reservations to CM, received 1 reservations from CM.") != std::string::npos;
    })) << c.logText();
    EXPECT_NE(c.logText().find("RES_SYNC: Error receiving reservations from CM."), std::string::npos);

    // All three from the store after a restart, 5 as the negotiator sent
    // it; a reservation the negotiator does not send back stays.
    c.kill9();
    ASSERT_TRUE(c.start()) << c.logText();
    std::vector<std::string> held = exchange_reservations(c.scheddPort, {});
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{host + ".20.r 1", host + ".21.r 0", host + ".5.r 2"})) << c.logText();
    EXPECT_EQ(exchange_reservations(c.scheddPort, {}).size(), 3u);
    // Numbers of stored reservations are not handed out again.
    MakeResult next = make_reservation(c.scheddPort, "");
    EXPECT_GT(next.number, 21) << c.logText();
}

TEST_F(ScheddStart, KwmkresSubmitsTheJobCommandFileAndReservesByItsFirstStep)
{
    ClusterSetup u = reservation_setup();
    // Two made, the third refused for want of resources.
    u.negotiatorArgs = {"--mkres", "0,0,-13"};
    Cluster c(u);
    ASSERT_TRUE(c.start()) << c.logText();
    // The command reaches this daemon as the first public one.
    const std::string config = c.dir + "/Vorax_config.kwmkres";
    write_file(config, read_file(c.config) + "SCHEDD_RUNS_HERE = false\nPUBLIC_SCHEDDS = 127.0.0.1\n");
    const std::string cmd = c.writeJob("resjob", 2);
    const std::vector<std::string> args = {std::string(VORAX_BIN_DIR) + "/kwmkres", "-t", "23:59", "-d", "5", "-f",
                                           cmd};
    ProgramResult r = run_program(args[0], args, environment_with({"VORAX_CONFIG=" + config}), 0, 0);
    // A run cut off at its time limit (-1) shows how far both daemons came.
    EXPECT_EQ(r.exitCode(), 0) << r.out << r.err << c.logText() << c.eventText() << read_file(c.dir + "/log/NegLog");
    const std::string host = this_host();
    EXPECT_NE(r.out.find("kwmkres: The reservation "), std::string::npos) << r.out << r.err;
    std::vector<std::string> made = lines_with(c.eventText(), "mkres ");
    ASSERT_EQ(made.size(), 1u) << c.eventText();
    // Asked by the job's first step, whose job was announced first.
    size_t at = made[0].find(" step=");
    ASSERT_NE(at, std::string::npos);
    std::string step = made[0].substr(at + 6, made[0].find(' ', at + 6) - at - 6);
    std::string job = step.substr(0, step.rfind('.'));
    EXPECT_EQ(step.substr(step.rfind('.')), ".0") << made[0];
    EXPECT_NE(made[0].find(" type=9 "), std::string::npos) << made[0];
    EXPECT_NE(r.out.find("The job \"" + job + "\" has been submitted."), std::string::npos) << r.out;
    EXPECT_EQ(c.count("jobnew id=" + job), 1) << c.eventText();
    EXPECT_LT(c.eventText().find("jobnew id=" + job), c.eventText().find("mkres "));

    // A recurring reservation made so binds every step of its job to it,
    // in the job store too.
    const std::vector<std::string> again = {std::string(VORAX_BIN_DIR) + "/kwmkres", "-t", "*/5 * * * *", "-d", "5",
                                            "-f", c.writeJob("every", 2)};
    r = run_program(again[0], again, environment_with({"VORAX_CONFIG=" + config}), 0, 0);
    EXPECT_EQ(r.exitCode(), 0) << r.out << r.err << c.logText() << c.eventText();
    made = lines_with(c.eventText(), "mkres ");
    ASSERT_EQ(made.size(), 2u) << c.eventText();
    auto field = [&](const std::string& line, const std::string& key) {
        size_t b = line.find(" " + key + "=") + key.size() + 2;
        return line.substr(b, line.find(' ', b) - b);
    };
    const std::string rid = field(made[1], "host") + "." + field(made[1], "number") + ".r";
    EXPECT_NE(r.out.find("The reservation " + rid + " has been successfully made."), std::string::npos) << r.out;
    std::string second = field(made[1], "step");
    second = second.substr(0, second.rfind('.'));

    // A refused reservation leaves its job in the queue, its steps still
    // asking for the reservation (the negotiator holds them Not Queued).
    const std::vector<std::string> refused = {std::string(VORAX_BIN_DIR) + "/kwmkres", "-t", "23:59", "-d", "5",
                                              "-f", c.writeJob("refused", 2)};
    r = run_program(refused[0], refused, environment_with({"VORAX_CONFIG=" + config}), 0, 0);
    EXPECT_EQ(r.exitCode(), 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("2512-876"), std::string::npos) << r.out << r.err;
    made = lines_with(c.eventText(), "mkres ");
    ASSERT_EQ(made.size(), 3u) << c.eventText();
    EXPECT_NE(made[2].find(" answer=-13"), std::string::npos) << made[2];
    c.kill9();
    JobQueue q((c.spool() + "/job_queue").c_str(), O_RDWR, 0600, nullptr, nullptr);
    ASSERT_FALSE(q.error());
    std::vector<Job*> jobs = q.scan_all();
    int bound = 0;
    for (Job* j : jobs) {
        UiLink<JobStep>* cur = nullptr;
        for (Step* st = j->getFirstJobStep(cur); st; st = j->getNextJobStep(cur)) {
            EXPECT_STREQ(st->requested_reservation_id.chars(), "MAKERES");
            if (std::string(j->id().chars()) == second) {
                EXPECT_STREQ(st->reservation_id.chars(), rid.c_str()) << st->id().chars();
                bound++;
            } else {
                EXPECT_STREQ(st->reservation_id.chars(), "") << st->id().chars();
            }
        }
    }
    EXPECT_EQ(bound, 2);
    EXPECT_EQ(jobs.size(), 3u);
    for (Job* j : jobs) delete j;
}

namespace {

// The negotiator's notice of r (124), and the wait for the daemon to file
// it (it answers before it does).
void change_reservation(Cluster& c, Reservation* r)
{
    const std::string added = "Added Reservation " + std::string(r->id.chars()) + ":";
    const size_t before = lines_with(c.logText(), added).size();
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new ChangeResOut(r)), 0);
    EXPECT_TRUE(wait_until([&] { return lines_with(c.logText(), added).size() > before; }, 10000)) << c.logText();
}

// With the spool full, new reservations from the negotiator until the
// store fails to write one (writes that find room in the file still
// work). The ids sent, in order; the last one's write failed unless 64
// all worked.
std::vector<std::string> reserve_until_the_store_fails(Cluster& c, int now)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 64; i++) {
        ids.push_back(this_host() + "." + std::to_string(100 + i) + ".r");
        change_reservation(c, reservation_of(ids.back(), now + 3600, 600));
        if (c.logText().find("Store Reservation " + ids.back() + " in ReservationQueue, rc=-1.") != std::string::npos)
            break;
    }
    return ids;
}

// "<id> <update count>" of every reservation the store holds, sorted.
std::vector<std::string> stored_reservations(Cluster& c)
{
    ReservationQueue q((c.spool() + "/reservation_queue").c_str(), O_RDWR, 0600, nullptr, nullptr);
    EXPECT_FALSE(q.error());
    std::vector<std::string> held;
    for (Reservation* r : q.scan_all()) {
        r->get_ref("test");
        held.push_back(std::string(r->id.chars()) + " " + std::to_string(r->reservationUpdateCount));
        r->rel_ref("test");
    }
    std::sort(held.begin(), held.end());
    return held;
}

}  // namespace

// A reservation number is drawn from the reservation store: a store that
// cannot write the advance answers -9 with the number -1 and the host,
// and the negotiator is not asked; once the store works again the next
// request is numbered after the last one handed out.
TEST_F(ScheddSpool, AReservationTheStoreCannotNumberIsAnsweredMinusNineWithoutTheNegotiator)
{
    ClusterSetup u = reservation_setup();
    u.negotiatorArgs = {"--mkres", "0"};
    Cluster c(u);
    Unmount um;
    ASSERT_TRUE(mountSpool(c, um)) << strerror(errno);
    ASSERT_TRUE(c.start()) << c.logText();

    // The store fails at its first write that finds no room (the
    // negotiator's copies of new reservations); until a write beside it
    // works again it draws no number.
    fill(c);
    reserve_until_the_store_fails(c, static_cast<int>(time(nullptr)));
    ASSERT_NE(c.logText().find("in ReservationQueue, rc=-1."), std::string::npos) << c.logText();
    MakeResult full = make_reservation(c.scheddPort, "");
    EXPECT_EQ(full.rc, -9) << c.logText();
    EXPECT_EQ(full.number, -1);
    EXPECT_EQ(full.host, this_host());
    EXPECT_EQ(c.count("mkres "), 0) << c.eventText();

    unfill(c);
    MakeResult made = make_reservation(c.scheddPort, "");
    EXPECT_EQ(made.rc, 0) << c.logText();
    EXPECT_GE(made.number, 1);
    EXPECT_EQ(c.count("mkres number=" + std::to_string(made.number) + " "), 1) << c.eventText();
}

// The reservation store's writes that fail while the spool is full are
// done again once it works, from the tree as it is then: a reservation
// made (the write that failed), changed, removed, removed and sent again,
// made and removed. The store then holds exactly the daemon's set, each
// as last changed, and a restart brings that set back.
TEST_F(ScheddSpool, ReservationWritesThatFailedAreDoneAgainFromTheTree)
{
    ClusterSetup u;
    u.config = "SCHEDD_DEBUG = D_FULLDEBUG D_SCHEDD D_DAEMON D_RESERVATION\n";
    Cluster c(u);
    Unmount um;
    ASSERT_TRUE(mountSpool(c, um)) << strerror(errno);
    ASSERT_TRUE(c.start()) << c.logText();
    const std::string host = this_host();
    const int now = static_cast<int>(time(nullptr));
    Reservation* changed = reservation_of(host + ".1.r", now + 3600, 600);
    Reservation* removed = reservation_of(host + ".2.r", now + 3600, 600);
    Reservation* again = reservation_of(host + ".3.r", now + 3600, 600);
    for (Reservation* r : {changed, removed, again}) change_reservation(c, r);
    ASSERT_EQ(stored_reservations(c),
              (std::vector<std::string>{host + ".1.r 0", host + ".2.r 0", host + ".3.r 0"}));

    fill(c);
    std::vector<std::string> made = reserve_until_the_store_fails(c, now);
    const std::string failed = made.back();
    ASSERT_NE(c.logText().find("Store Reservation " + failed + " in ReservationQueue, rc=-1."), std::string::npos)
        << c.logText();
    // The store refuses every write now.
    changed->reservationUpdateCount = 7;
    change_reservation(c, changed);
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new RemoveResOut(removed->id.chars(), now, 0, {})), 0);
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new RemoveResOut(again->id.chars(), now, 0, {})), 0);
    again->reservationUpdateCount = 4;
    change_reservation(c, again);
    const std::string brief = host + ".4.r";
    change_reservation(c, reservation_of(brief, now + 3600, 600));
    EXPECT_EQ(order_from(kNegotiator, c.scheddPort, new RemoveResOut(brief, now, 0, {})), 0);
    std::string log = c.logText();
    EXPECT_NE(log.find("Update Reservation " + host + ".1.r in ReservationQueue, rc=-1."), std::string::npos) << log;
    EXPECT_NE(log.find("Removed Reservation " + host + ".2.r from ReservationQueue, rc=-1."), std::string::npos);
    EXPECT_NE(log.find("Removed Reservation " + brief + " from ReservationQueue, rc=-1."), std::string::npos);
    EXPECT_EQ(log.find("after the spool failure."), std::string::npos);

    // The reservations the store took while full (before the failed one)
    // are left out of the comparison: whether the store keeps a write it
    // reported done across the reopening after a failure is the store's
    // matter, not the redo's.
    std::set<std::string> tookWhileFull(made.begin(), made.end() - 1);
    auto compared = [&](std::vector<std::string> held) {
        held.erase(std::remove_if(held.begin(), held.end(),
                                  [&](const std::string& h) { return tookWhileFull.count(h.substr(0, h.find(' '))); }),
                   held.end());
        std::sort(held.begin(), held.end());
        return held;
    };
    std::vector<std::string> tree = {host + ".1.r 7", host + ".3.r 4", failed + " 0"};
    std::sort(tree.begin(), tree.end());
    std::vector<std::string> all = exchange_reservations(c.scheddPort, {});
    ASSERT_EQ(all.size(), tree.size() + tookWhileFull.size());
    ASSERT_EQ(compared(all), tree);

    unfill(c);
    ASSERT_TRUE(wait_until([&] { return mails(c, "Vorlane Recovery") == 1; }, 20000)) << c.logText();
    log = c.logText();
    for (const std::string& id : {host + ".1.r", host + ".3.r", failed})
        EXPECT_EQ(lines_with(log, "Reservation " + id + " written to the reservation queue again after the spool failure.")
                      .size(),
                  1u)
            << id << log;
    for (const std::string& id : {host + ".2.r", brief})
        EXPECT_EQ(lines_with(log, "Reservation " + id + " removed from the reservation queue after the spool failure.")
                      .size(),
                  1u)
            << id << log;
    // The recovery is declared after the writes.
    EXPECT_LT(log.find("written to the reservation queue again"), log.find("spool file system has been recovered"));

    c.kill9();
    EXPECT_EQ(compared(stored_reservations(c)), tree);
    ASSERT_TRUE(c.start()) << c.logText();
    EXPECT_EQ(compared(exchange_reservations(c.scheddPort, {})), tree) << c.logText();
}
