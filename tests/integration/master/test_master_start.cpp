// Starts the built master on loopback ports with stub daemons (one program
// that takes its role from argv[0]) and checks what an administrator sees:
// which daemons it starts and how, restarts and obituaries, the restart
// limit, the signals, the start-up checks and exit statuses, the control
// command, the real negotiator as central manager, and the alternate
// central manager's exchanges with fake masters.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_wait.h"
#include "fake_daemon.h"
#include "file_text.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_protocol.h"
#include "free_port.h"
#include "kwapi/auth/kw_auth.h"
#include "kwapi/auth/kw_handshake.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/net/net_process.h"
#include "kwapi/process/proc_stat.h"
#include "kwapi/trans/ckpt_transactions.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "master/control_command.h"
#include "master/master.h"
#include "munge_fixture.h"
#include "records/command/cmd_parms.h"
#include "records/job/status.h"
#include "records/machine/machine.h"
#include "wait_for.h"

namespace {


std::string host_name()
{
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

int alive(pid_t p) { return p > 0 && kill(p, 0) == 0; }


// How the master dealt with one transaction sent by send_as.
enum Reply { NO_CONNECTION = -1, CLOSED_UNANSWERED = 0, ANSWERED = 1 };

// Binds fd to the loopback address source (none: the system chooses).
bool bind_source(int fd, const char* source)
{
    if (source == nullptr) return true;
    struct sockaddr_in b = {};
    b.sin_family = AF_INET;
    return inet_pton(AF_INET, source, &b.sin_addr) == 1 && bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
}

// Sends one transaction of the code with an empty record (or one that
// carries the payload string) to the master on loopback as uid (0: root),
// speaks from the loopback address source when given (a machine of that
// name) and presents the sender's own MUNGE credential; then ends its side
// and waits, at most 10 s, until the master closes the connection, so that
// the master has done with the transaction when this returns. Root sends
// from this process; another user from a child of its own, which this
// process has threads enough to make risky: the child holds no lock the
// test's other threads may have held at the fork (a child that hangs is
// killed after 20 s and counts as no connection).
Reply send_stream(int port, int code, const char* source, const char* payload)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = loopback_address(port);
    if (fd < 0) return NO_CONNECTION;
    if (!bind_source(fd, source) || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return NO_CONNECTION;
    }
    string reason;
    if (!kw_auth_send_credential(fd, reason, 5000)) {
        close(fd);
        return NO_CONNECTION;
    }
    Reply answered = CLOSED_UNANSWERED;
    // The stream owns the descriptor from here on.
    KwStream s(new FileDesc(fd), XDR_ENCODE);
    unsigned int route = (static_cast<unsigned int>(KW_ROUTE_MASTER) << 28) |
                         (static_cast<unsigned int>(KW_ROUTE_MASTER) << 24) | static_cast<unsigned int>(code);
    int version = KW_PROTOCOL_VERSION;
    if (!xdr_u_int(s.xdr(), &route) || !xdr_int(s.xdr(), &version)) return NO_CONNECTION;
    string body = payload != nullptr ? payload : "";
    if ((payload != nullptr && !s.route(body)) || !s.endofrecord(TRUE)) return NO_CONNECTION;
    shutdown(fd, SHUT_WR);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) return NO_CONNECTION;   // not closed in time
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answered = ANSWERED;
    }
    return answered;
}

Reply send_as(uid_t uid, int port, int code, const char* source = nullptr, const char* payload = nullptr)
{
    if (uid == 0) return send_stream(port, code, source, payload);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
        Reply r = send_stream(port, code, source, payload);
        _exit(r == ANSWERED ? 10 : r == CLOSED_UNANSWERED ? 11 : 7);
    }
    int st = wait_exit(child, 20000);
    if (st == -1000) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return st == 10 ? ANSWERED : st == 11 ? CLOSED_UNANSWERED : NO_CONNECTION;
}

// Sends one transaction of the code, with no body, as a datagram to the
// master's datagram port as uid (0: root, from this process; another user
// from a child, as send_as does), with the sender's own MUNGE credential
// in front. True when sent.
bool send_datagram(int port, int code, const char* source)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    if (!bind_source(fd, source)) {
        close(fd);
        return false;
    }
    struct sockaddr_in a = loopback_address(port);
    datum d;
    d.dptr = nullptr;
    d.dsize = 0;
    bool sent = false;
    {
        KwStream s(&d, XDR_ENCODE);
        string reason;
        unsigned int route = (static_cast<unsigned int>(KW_ROUTE_MASTER) << 28) |
                             (static_cast<unsigned int>(KW_ROUTE_MASTER) << 24) | static_cast<unsigned int>(code);
        int version = KW_PROTOCOL_VERSION;
        if (kw_client_handshake(s, KW_CONN_DGRAM, reason) && xdr_u_int(s.xdr(), &route) &&
            xdr_int(s.xdr(), &version) && s.endofrecord(TRUE) && d.dsize > 0)
            sent = sendto(fd, d.dptr, static_cast<size_t>(d.dsize), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
                   d.dsize;
    }
    std::free(d.dptr);
    close(fd);
    return sent;
}

bool send_datagram_as(uid_t uid, int port, int code, const char* source = nullptr)
{
    if (uid == 0) return send_datagram(port, code, source);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
        _exit(send_datagram(port, code, source) ? 0 : 4);
    }
    int st = wait_exit(child, 20000);
    if (st == -1000) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return st == 0;
}

// The control command as kwctl sends it: the record, then one int back.
class ControlOut : public OutboundTransAction {
public:
    ControlOut(int op, const char* user) : OutboundTransAction(CMD_Purge, KW_SOCK_STREAM), parms(new CtlParms(0))
    {
        parms->get_ref("test");
        parms->operation = op;
        parms->senderName = user;
        parms->senderUid = 0;
        sourceDaemon = KW_ROUTE_COMMAND;
        targetDaemon = KW_ROUTE_MASTER;
    }
    ~ControlOut() override { parms->rel_ref("test"); }
    void do_command() override
    {
        if (!status) return;
        status = parms->route(*stream) && stream->endofrecord(TRUE);
        if (!status) return;
        stream->decode();
        int a = -100;
        status = stream->route(a) && stream->skiprecord();
        if (status) answer = a;
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    CtlParms* parms;
    std::atomic<int> answer{-100};
};

// The request of code 15; the names of the answer.
class ScheddListOut : public OutboundTransAction {
public:
    ScheddListOut() : OutboundTransAction(CMD_GetScheddListTx, KW_SOCK_STREAM) {}
    void do_command() override
    {
        if (!status) return;
        status = stream->endofrecord(TRUE);
        if (!status) return;
        stream->decode();
        Element* e = nullptr;
        status = Element::route_decode(*stream, e) && stream->skiprecord();
        if (status && e != nullptr) {
            string t;
            e->to_string(t);
            text = t.chars();
        }
        if (e != nullptr) e->deallocate();
        done = 1;
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    std::string text;
    std::atomic<int> done{0};
};

// The scheduler type request (51): the tagged answer as one text.
class SchedTypeOut : public OutboundTransAction {
public:
    SchedTypeOut() : OutboundTransAction(51, KW_SOCK_STREAM) {}
    void do_command() override
    {
        if (!status) return;
        status = stream->endofrecord(TRUE);
        if (!status) return;
        stream->decode();
        for (int i = 0; i < 2 && status; i++) {
            int tag = 0;
            Element* e = nullptr;
            status = stream->route(tag) && Element::route_decode(*stream, e);
            if (status) {
                string t;
                e->to_string(t);
                answer += std::to_string(tag) + "=" + t.chars() + " ";
            }
            if (e != nullptr) e->deallocate();
        }
        int end = 0;
        if (status) status = stream->route(end) && stream->skiprecord();
        answer += std::to_string(end);
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    std::string answer;
};

// The negotiator's notice (67): an empty record.
class NotifyOut : public OutboundTransAction {
public:
    NotifyOut() : OutboundTransAction(CMD_CM_Notify, KW_SOCK_STREAM) { sourceDaemon = KW_ROUTE_NEGOTIATOR; }
    void do_command() override
    {
        if (status) status = stream->endofrecord(TRUE) ? 1 : 0;
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
};

// A fake execution daemon: counts the drains (45) it receives.
std::atomic<int> drainsReceived{0};
class FakeDrain : public InboundTransAction {
public:
    FakeDrain(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        status = stream->skiprecord();
        drainsReceived++;
    }
};
class FakeStartd : public KwNetProcess {
public:
    explicit FakeStartd(int port)
    {
        initCommandTable();
        registerCommand(CMD_DrainSchedd, "DrainSchedd", &CommandDriver<FakeDrain>::run);
        setListenAddress("127.0.0.1");
        setStreamPort(port);
    }
    ~FakeStartd() override
    {
        shutdown();
        stopListeners();
    }
};

// A fake job queue or execution daemon (WHO 1 or 2, as the master's slots):
// records every drain, resume and switch it receives as "<code>[=<value>]"
// and answers the switches as a daemon does.
std::mutex switchesMtx;
std::map<int, std::vector<std::string>> switchesReceived;
std::vector<std::string> switchesOf(int who)
{
    std::lock_guard<std::mutex> g(switchesMtx);
    return switchesReceived[who];
}
template <int WHO>
class FakeSwitch : public InboundTransAction {
public:
    FakeSwitch(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        int code = transactionCode();
        std::string e = std::to_string(code);
        stream->decode();
        if (code == CMD_BinaryControlLog || code == CMD_BinaryControlSavelog || code == CMD_ControlAccounting) {
            Element* v = nullptr;
            int value = -1;
            if (Element::route_decode(*stream, v) && v != nullptr) v->to_int(value);
            if (v != nullptr) v->deallocate();
            e += "=" + std::to_string(value);
            stream->skiprecord();
            stream->encode();
            int one = 1;
            status = stream->route(one) && stream->endofrecord(TRUE);
        } else if (code == CMD_CM_Notify || code == CMD_CMretiring) {
            string name;
            if (code == CMD_CM_Notify && stream->route(name)) e += "=" + std::string(name.chars());
            status = stream->skiprecord();
        } else {
            status = stream->skiprecord();
        }
        std::lock_guard<std::mutex> g(switchesMtx);
        switchesReceived[WHO].push_back(e);
    }
};
// Listening at address: another machine's master (67, 68, 70) or a daemon
// of this one.
template <int WHO>
class FakeSwitchDaemon : public KwNetProcess {
public:
    explicit FakeSwitchDaemon(int port, const char* address = "127.0.0.1")
    {
        initCommandTable();
        for (int code : {int(CMD_DrainSchedd), int(CMD_ResumeSchedd), int(CMD_BinaryControlLog),
                         int(CMD_BinaryControlSavelog), int(CMD_ControlAccounting), int(CMD_CM_Notify),
                         int(CMD_CMretiring), int(CMD_CMheartbeat)})
            registerCommand(code, transaction_name(static_cast<AllCommands>(code)), &CommandDriver<FakeSwitch<WHO>>::run);
        setListenAddress(address);
        setStreamPort(port);
    }
    ~FakeSwitchDaemon() override
    {
        shutdown();
        stopListeners();
    }
};

class MasterRun {
public:
    MasterRun()
    {
        dir = make_temp_dir("vorax-master");
        for (const char* d : {"/log", "/comm", "/spool", "/execute"}) mkdir((dir + d).c_str(), 0755);
        chmod(dir.c_str(), 0755);
        for (const char* k : {"MASTER_STREAM_PORT", "MASTER_DGRAM_PORT", "NEGOTIATOR_STREAM_PORT",
                              "SCHEDD_STREAM_PORT", "STARTD_STREAM_PORT", "COLLECTOR_DGRAM_PORT"}) {
            int p = 0;
            do p = free_loopback_port();
            while (taken(p));
            ports[k] = p;
        }
        settings["CENTRAL_MANAGER_LIST"] = host_name();
        settings["VORAX_ADMIN"] = "root";
        settings["RESTARTS_PER_HOUR"] = "12";
        settings["OBITUARY_LOG_LENGTH"] = "5";
        settings["X_RUNS_HERE"] = "false";
        settings["SCHEDULER_TYPE"] = "API";
        settings["MASTER_LOG"] = "$(LOG)/MasterLog";
        for (const char* d : {"NEGOTIATOR", "SCHEDD", "STARTD", "KBDD", "STARTER"}) {
            settings[d] = stub();
            settings[std::string(d) + "_LOG"] = std::string("$(LOG)/") + d + "Log";
        }
    }
    ~MasterRun()
    {
        if (pid > 0 && alive(pid)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // No stub may outlive a test.
        for (pid_t p : stubPids()) kill(p, SIGKILL);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    bool taken(int p) const
    {
        for (auto& kv : ports)
            if (kv.second == p) return true;
        return false;
    }
    static std::string stub() { return self_dir() + "/helper_master_stub"; }
    std::string comm() const { return dir + "/comm"; }
    void writeConfig()
    {
        std::ofstream c(dir + "/Vorax_config.tmp");
        c << "LOG = " << dir << "/log\nCOMM = " << dir << "/comm\nSPOOL = " << dir << "/spool\n"
          << "EXECUTE = " << dir << "/execute\n"
          << "MASTER = " << VORAX_BIN_DIR << "/Vorax_master\nBIN = " << VORAX_BIN_DIR << "\n"
          << "MAIL = " << self_dir() << "/helper_master_mail\n"
          << "ERROR_LOG = " << dir << "/log/errors\nMASTER_DEBUG = D_FULLDEBUG D_PERF\n";
        for (auto& kv : ports) c << kv.first << " = " << kv.second << "\n";
        for (auto& kv : settings)
            if (!kv.second.empty()) c << kv.first << " = " << kv.second << "\n";
        c.close();
        rename((dir + "/Vorax_config.tmp").c_str(), (dir + "/Vorax_config").c_str());
    }
    // Starts the master with the given options; standard error goes to a file.
    void start(const std::vector<std::string>& opts = {"-f"})
    {
        writeConfig();
        std::string err = dir + "/stderr";
        pid = fork();
        if (pid == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            int out = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            setenv("VORAX_CONFIG", (dir + "/Vorax_config").c_str(), 1);
            setenv("VORAX_MAIL_RECORD", (dir + "/mail").c_str(), 1);
            setenv("VORAX_TEST_MARK", "kept", 1);
            std::vector<std::string> args = wrapper;
            args.push_back(std::string(VORAX_BIN_DIR) + "/Vorax_master");
            args.insert(args.end(), opts.begin(), opts.end());
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    std::vector<std::string> events(const std::string& role) const
    {
        std::vector<std::string> out;
        std::istringstream in(read_file(comm() + "/" + role + ".events"));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    int count(const std::string& role, const std::string& what) const
    {
        int n = 0;
        for (const std::string& e : events(role)) n += e.compare(0, what.size() + 1, what + " ") == 0;
        return n;
    }
    pid_t lastPid(const std::string& role, const std::string& what = "start") const
    {
        pid_t p = -1;
        for (const std::string& e : events(role))
            if (e.compare(0, what.size() + 1, what + " ") == 0) p = atoi(e.c_str() + what.size() + 1);
        return p;
    }
    std::vector<pid_t> stubPids() const
    {
        std::vector<pid_t> out;
        for (const char* r : {"Vorax_negotiator", "Vorax_schedd", "Vorax_startd", "Vorax_kbdd"})
            for (const std::string& e : events(r))
                if (e.compare(0, 6, "start ") == 0) {
                    pid_t p = atoi(e.c_str() + 6);
                    if (alive(p)) out.push_back(p);
                }
        return out;
    }
    std::string file(const std::string& name) const { return read_file(viewRoot + dir + "/" + name); }
    std::string log() const { return file("log/MasterLog"); }
    int control(int op, const char* user)
    {
        MachineQueue q(MachineQueue::STREAM_QUEUE, "master-under-test", "127.0.0.1", ports["MASTER_STREAM_PORT"]);
        ControlOut* t = new ControlOut(op, user);
        t->get_ref("test");
        Machine* m = Machine::get_machine("master-under-test");
        q.enQueue(t, m);
        q.drain(10000);
        int a = t->answer.load();
        t->rel_ref("test");
        if (m) m->rel_ref("test");
        return a;
    }

    std::string dir;
    std::map<std::string, int> ports;
    std::map<std::string, std::string> settings;
    pid_t pid = -1;
    // Words run in front of the master's command line (it ends with an exec
    // of the master, which keeps the process), and the prefix under which
    // its files are read (a mount namespace of its own: /proc/<pid>/root).
    std::vector<std::string> wrapper;
    std::string viewRoot;
};

class MasterStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getuid() != 0) GTEST_SKIP() << "the master runs as root only";
        MachineQueue::setDefaultRetry(2, 50, 100);
        MachineQueue::setDefaultConnectTimeout(2000);
    }
};

const char* const kThree[] = {"Vorax_negotiator", "Vorax_schedd", "Vorax_startd"};

TEST_F(MasterStart, StartsTheDaemonsOfItsMachineSupervisesThemAndObeysSignals)
{
    MasterRun m;
    m.start();
    ASSERT_TRUE(wait_for([&] {
        for (const char* r : kThree)
            if (m.count(r, "start") < 1) return false;
        return true;
    }, 15000)) << m.log() << m.file("stderr");

    // Exactly the daemons that run here, each with its command line.
    EXPECT_EQ(m.count("Vorax_kbdd", "start"), 0);
    const std::string c = m.comm();
    std::map<std::string, std::string> expected = {
        {"Vorax_negotiator", "Vorax_negotiator\n-f\n-c\n" + c + "\n-C\n/tmp\n"},
        {"Vorax_schedd", "Vorax_schedd\n-f\n-c\n" + c + "\n-C\n/tmp\n"},
        {"Vorax_startd", "Vorax_startd\n-f\n-C\n/tmp\n-c\n" + c + "\n"},
    };
    for (auto& kv : expected) {
        std::string base = c + "/" + kv.first + "." + std::to_string(m.lastPid(kv.first));
        EXPECT_EQ(read_file(base + ".argv"), kv.second);
        std::string env = read_file(base + ".env");
        EXPECT_NE(env.find("VORAX_TEST_MARK=kept\n"), std::string::npos);
        EXPECT_NE(env.find("PATH="), std::string::npos);
    }
    // The primary central manager's record: its name, no line end.
    ASSERT_TRUE(wait_for([&] { return !m.file("log/Vorax_CM").empty(); }));
    EXPECT_EQ(m.file("log/Vorax_CM"), host_name());

    // A crashed daemon comes back; one obituary quotes its log's end.
    pid_t first = m.lastPid("Vorax_schedd");
    kill(first, SIGSEGV);
    ASSERT_TRUE(wait_for([&] { return m.count("Vorax_schedd", "start") == 2; }, 10000)) << m.log();
    ASSERT_TRUE(wait_for([&] { return m.file("mail").find("=== MAIL") != std::string::npos; }, 10000));
    std::string mail = m.file("mail");
    EXPECT_EQ(occurrences(mail, "=== MAIL"), 1);
    EXPECT_NE(mail.find("\"Vorax_schedd\" on \"" + host_name() + "\" died due to signal 11"), std::string::npos);
    std::string tail = "Vorax_schedd " + std::to_string(first) + " log line ";
    EXPECT_NE(mail.find(tail + "40\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find(tail + "36\n"), std::string::npos);
    EXPECT_EQ(mail.find(tail + "35\n"), std::string::npos);
    EXPECT_NE(m.file("log/errors").find("FDD5FA3A"), std::string::npos);

    // SIGHUP reaches every daemon; one switched off is stopped.
    kill(m.pid, SIGHUP);
    ASSERT_TRUE(wait_for([&] {
        for (const char* r : kThree)
            if (m.count(r, "hup") < 1) return false;
        return true;
    }, 10000)) << m.log();
    m.settings["STARTD_RUNS_HERE"] = "false";
    m.writeConfig();
    kill(m.pid, SIGHUP);
    ASSERT_TRUE(wait_for([&] { return m.count("Vorax_startd", "term") == 1; }, 10000)) << m.log();
    EXPECT_EQ(m.count("Vorax_startd", "start"), 1);

    // SIGINT: every daemon is stopped and started again; the master stays.
    kill(m.pid, SIGINT);
    ASSERT_TRUE(wait_for([&] {
        return m.count("Vorax_negotiator", "start") == 2 && m.count("Vorax_schedd", "start") == 3;
    }, 10000)) << m.log();
    EXPECT_TRUE(alive(m.pid));
    EXPECT_EQ(m.count("Vorax_startd", "start"), 1);

    // SIGTERM: every daemon stops, the record goes, the master exits 0.
    kill(m.pid, SIGTERM);
    EXPECT_EQ(wait_exit(m.pid, 15000), 0) << m.log();
    m.pid = -1;
    EXPECT_TRUE(m.stubPids().empty());
    EXPECT_EQ(access((m.dir + "/log/Vorax_CM").c_str(), F_OK), -1);
}

TEST_F(MasterStart, ADaemonCrashingPastTheHourlyLimitShutsEverythingDown)
{
    MasterRun m;
    m.settings["RESTARTS_PER_HOUR"] = "2";
    m.settings["CENTRAL_MANAGER_LIST"] = "elsewhere.example.com";
    { std::ofstream(m.comm() + "/Vorax_schedd.action") << "crash\n"; }
    m.start();
    EXPECT_EQ(wait_exit(m.pid, 20000), 0) << m.log();
    m.pid = -1;
    // Started three times: the third death is past the limit of two.
    EXPECT_EQ(m.count("Vorax_schedd", "start"), 3);
    std::string mail = m.file("mail");
    EXPECT_EQ(occurrences(mail, "=== MAIL"), 2) << mail;   // the obituary, then the limit
    EXPECT_NE(mail.find("HELP!"), std::string::npos);
    EXPECT_NE(mail.find("has exceeded 2 restarts/hour for [Vorax_schedd]"), std::string::npos);
    EXPECT_NE(mail.find("Vorlane will be terminated."), std::string::npos);
    // Not the first central manager: no negotiator; the others are stopped.
    EXPECT_EQ(m.count("Vorax_negotiator", "start"), 0);
    EXPECT_TRUE(m.stubPids().empty());
}

TEST_F(MasterStart, StartUpChecksEndWithStatusOneAndReleaseTheParentAfterThem)
{
    struct Case {
        const char* what;
        const char* key;
        const char* value;
        bool background;
        // Ports kept busy, each with its daemon's name, in the order of
        // the report.
        std::vector<std::pair<const char*, const char*>> busyPorts;
        const char* option = nullptr;   // put after -f
    } cases[] = {
        {"START_DAEMONS false", "START_DAEMONS", "false", false, {}},
        {"no MASTER_LOG, waiting parent", "MASTER_LOG", "", true, {}},
        {"BRAVIS security", "SECURITY_MECHANISM", "bravis", false, {}},
        {"the checkpoint product asked for, its program not installed", "REPLIKON_ENABLEMENT", "true", false, {}},
        {"busy job queue daemon port", "", "", false, {{"SCHEDD_STREAM_PORT", "Vorax_schedd"}}},
        {"busy job queue and execution daemon ports: one header, the ports in the order of the probes", "", "", false,
         {{"STARTD_STREAM_PORT", "Vorax_startd"}, {"SCHEDD_STREAM_PORT", "Vorax_schedd"}}},
        {"an unknown option", "", "", false, {}, "-x"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        MasterRun m;
        if (*k.key) m.settings[k.key] = k.value;
        // The build has the product's stand-in in BIN: the case names a
        // program that is not there.
        if (std::string(k.key) == "REPLIKON_ENABLEMENT") m.settings["REPLIKON_PROGRAM"] = m.dir + "/no-replikon";
        std::vector<int> busy;
        for (const auto& port : k.busyPorts) {
            // Bound like the daemons bind their ports (SO_REUSEADDR): a
            // connection of an earlier test that lingers in TIME_WAIT on
            // this port, on any local address, must not keep the listener
            // from taking it; the master's check still finds it listening.
            busy.push_back(socket(AF_INET, SOCK_STREAM, 0));
            int one = 1;
            ASSERT_EQ(setsockopt(busy.back(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(static_cast<uint16_t>(m.ports[port.first]));
            ASSERT_EQ(bind(busy.back(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(listen(busy.back(), 1), 0);
        }
        std::vector<std::string> opts;
        if (!k.background) opts.push_back("-f");
        if (k.option != nullptr) opts.push_back(k.option);
        m.start(opts);
        EXPECT_EQ(wait_exit(m.pid, 15000), 1) << m.file("stderr") << m.log();
        m.pid = -1;
        EXPECT_TRUE(m.stubPids().empty());
        if (k.option != nullptr) {
            // The usage line, under the time header like the other lines of
            // the start-up checks.
            std::string err = m.file("stderr");
            size_t at = err.find("Usage: Vorax_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n");
            ASSERT_NE(at, std::string::npos) << err;
            const size_t line = err.rfind('\n', at);
            EXPECT_GT(at, line == std::string::npos ? 0 : line + 1) << err;
        }
        if (!k.busyPorts.empty()) {
            std::string err = m.file("stderr");
            EXPECT_EQ(occurrences(err, "ports they require are already in use"), 1) << err;
            EXPECT_EQ(occurrences(err, "before startup can continue:\n"), 1) << err;
            std::string lines;
            for (const auto& port : k.busyPorts)
                lines += std::string("\t") + port.second + ", port " + std::to_string(m.ports[port.first]) + "\n";
            EXPECT_NE(err.find(lines + "Vorlane not started.\n"), std::string::npos) << err;
            for (int fd : busy) close(fd);
        }
    }

    // A good start in the background: the parent returns 0 once the checks
    // are done, and the master goes on.
    MasterRun m;
    m.settings["CENTRAL_MANAGER_LIST"] = "elsewhere.example.com";
    m.start({});
    int st = wait_exit(m.pid, 15000);
    EXPECT_EQ(st, -SIGKILL);   // released by its child
    m.pid = -1;
    EXPECT_TRUE(wait_for([&] { return m.count("Vorax_startd", "start") == 1; }, 10000)) << m.log();
    EXPECT_NE(m.file("stdout").find("CentralManager = elsewhere.example.com"), std::string::npos);
    // The daemon's master is found through its children; it is stopped.
    pid_t d = m.lastPid("Vorax_startd");
    _ProcInfo startd;
    pid_t master = readProcessStat(d, startd) ? startd.ppid : 0;
    ASSERT_GT(master, 1);
    kill(master, SIGTERM);
    EXPECT_TRUE(wait_for([&] { return !alive(master); }, 15000));
    EXPECT_TRUE(m.stubPids().empty());

    // With -q the checks run and the daemons start, but neither the
    // version line nor the central manager's name is printed.
    MasterRun q;
    q.settings["CENTRAL_MANAGER_LIST"] = "elsewhere.example.com";
    q.start({"-f", "-q"});
    EXPECT_TRUE(wait_for([&] { return q.count("Vorax_startd", "start") == 1; }, 10000)) << q.log();
    EXPECT_EQ(q.file("stdout"), "");
    kill(q.pid, SIGTERM);
    EXPECT_EQ(wait_exit(q.pid, 15000), 0);
    q.pid = -1;
    EXPECT_TRUE(q.stubPids().empty());
}

TEST_F(MasterStart, WithMinusNNothingIsStartedAndSigquitEndsTheMaster)
{
    MasterRun m;
    m.start({"-f", "-n"});
    ASSERT_TRUE(wait_for([&] { return m.log().find("because the -n option was specified") != std::string::npos; },
                         10000))
        << m.log();
    EXPECT_TRUE(m.stubPids().empty());
    kill(m.pid, SIGQUIT);
    EXPECT_EQ(wait_exit(m.pid, 10000), 0);
    m.pid = -1;
}

TEST_F(MasterStart, TheCheckpointProductIsAcceptedOnlyWithItsProgramInstalled)
{
    const char* const refusal = "2512-621 The value of the REPLIKON_ENABLEMENT configuration keyword is TRUE.";
    for (mode_t mode : {0755, 0777}) {
        SCOPED_TRACE(mode);
        MasterRun m;
        const std::string program = m.dir + "/replikon";
        { std::ofstream(program) << "#!/bin/sh\nexit 0\n"; }
        ASSERT_EQ(chmod(program.c_str(), mode), 0);
        m.settings["REPLIKON_ENABLEMENT"] = "true";
        m.settings["REPLIKON_PROGRAM"] = program;
        m.start({"-f", "-n"});
        if (mode == 0777) {
            // Anyone could put their code in its place.
            EXPECT_EQ(wait_exit(m.pid, 15000), 1) << m.log();
            m.pid = -1;
            // Found before the log is set up: on standard error.
            EXPECT_NE(m.file("stderr").find(refusal), std::string::npos) << m.file("stderr");
            EXPECT_NE(m.file("stderr").find("is writable by others"), std::string::npos) << m.file("stderr");
            continue;
        }
        ASSERT_TRUE(wait_for([&] { return m.log().find("because the -n option was specified") != std::string::npos; },
                             10000))
            << m.log();
        EXPECT_EQ((m.log() + m.file("stderr")).find(refusal), std::string::npos) << m.file("stderr");
        kill(m.pid, SIGQUIT);
        EXPECT_EQ(wait_exit(m.pid, 10000), 0);
        m.pid = -1;
    }
}

// A checkpoint order of this machine's execution daemon over the wire: the
// master reports the start and, once its helper ran as the order's user
// with "-k" for a checkpoint that ends the step, the end, both to the
// execution daemon's port.
TEST_F(MasterStart, ACheckpointOrderRunsTheHelperAndReportsToTheExecutionDaemon)
{
    MungeDaemon* munge = MungeDaemon::shared();
    if (munge == nullptr) GTEST_SKIP() << "no munged available";
    if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
    FakeDaemon startd([&](int, KwStream& s, int*) { return startd.takeRequest(s); });
    ASSERT_TRUE(startd.start());
    MasterRun m;
    m.ports["STARTD_STREAM_PORT"] = startd.port();
    const std::string bin = m.dir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((m.dir + "/out").c_str(), 0777), 0);
    ASSERT_EQ(chmod((m.dir + "/out").c_str(), 0777), 0);
    {
        std::ofstream(bin + "/kw_tavr-checkpoint") << "#!/bin/sh\necho \"$(id -u) $@\" > " << m.dir
                                                    << "/out/args\necho saved >&2\nexit 0\n";
    }
    ASSERT_EQ(chmod((bin + "/kw_tavr-checkpoint").c_str(), 0755), 0);
    ASSERT_EQ(symlink(MasterRun::stub().c_str(), (bin + "/Vorax_starter").c_str()), 0);
    m.settings["STARTER"] = bin + "/Vorax_starter";
    m.start({"-f", "-n"});
    const int port = m.ports["MASTER_STREAM_PORT"];
    ASSERT_TRUE(wait_for([&] { return can_connect_loopback(port); }, 15000)) << m.log() << m.file("stderr");

    ReplikonCkptParms* p = new ReplikonCkptParms();
    p->get_ref("test");
    p->stepId = (host_name() + ".5.0").c_str();
    p->requesterHost = host_name().c_str();
    p->orderType = CkptParms::CKPT_AND_TERMINATE;
    p->commandType = CkptParms::ORIGIN_STARTD;
    p->replikonJobId = "1234";
    p->ckptDir = (m.dir + "/ck dir").c_str();
    p->userName = "nobody";
    auto* t = new CkptOrderOutboundTransaction(p, CkptTransValues{0, 3, 0}, KW_ROUTE_STARTD, KW_ROUTE_MASTER);
    t->get_ref("test");
    EXPECT_EQ(kw_run_transaction(t, "127.0.0.1", port, 5000, 10000), 1);
    EXPECT_EQ(t->delivered, 1);
    t->rel_ref("test");
    p->rel_ref("test");

    ASSERT_TRUE(wait_for([&] { return startd.requests().size() >= 2; }, 20000)) << m.log();
    std::vector<FakeDaemon::Request> seen = startd.requests();
    ASSERT_EQ(seen.size(), 2u);
    std::vector<int> events;
    for (const FakeDaemon::Request& r : seen) {
        EXPECT_EQ(r.code, CMD_CkptUpdate);
        CkptUpdateData* d = dynamic_cast<CkptUpdateData*>(r.record);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::string(d->stepId.chars()), host_name() + ".5.0");
        events.push_back(d->event);
        if (d->event == CkptUpdateData::ENDED) {
            EXPECT_EQ(d->returnCode, 0);
            EXPECT_NE(std::string(d->messages.chars()).find("saved"), std::string::npos);
        }
    }
    EXPECT_EQ(events, (std::vector<int>{CkptUpdateData::STARTED, CkptUpdateData::ENDED}));
    EXPECT_EQ(m.file("out/args"), std::to_string(getpwnam("nobody")->pw_uid) + " 1234 " + m.dir + "/ck dir/ckpt_0 -k\n");
    kill(m.pid, SIGQUIT);
    EXPECT_EQ(wait_exit(m.pid, 10000), 0);
    m.pid = -1;
}

TEST_F(MasterStart, AnUnusableCommunicationDirectoryEndsTheMasterWithStatusOneAndOneMail)
{
    // Where the directory is first looked at: the recycled primary only
    // when it starts its daemons, the alternate when it checks that it can
    // serve as central manager. Neither may block on its way out.
    struct Case {
        const char* what;
        bool alternate;
        std::vector<std::string> opts;
    } cases[] = {
        {"a recycled primary", false, {"-f", "-r"}},
        {"an alternate", true, {"-f"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        MasterRun m;
        if (k.alternate) m.settings["CENTRAL_MANAGER_LIST"] = "elsewhere.example.com " + host_name();
        ASSERT_EQ(chmod(m.comm().c_str(), 0777), 0);
        m.start(k.opts);
        EXPECT_EQ(wait_exit(m.pid, 15000), 1) << m.log();
        m.pid = -1;
        EXPECT_TRUE(m.stubPids().empty());
        std::string mail = m.file("mail");
        EXPECT_EQ(occurrences(mail, "=== MAIL"), 1) << mail;
        EXPECT_NE(mail.find("The communication directory " + m.comm() +
                            " specified by the COMM configuration keyword cannot be used: others may write into it."),
                  std::string::npos)
            << mail;
        EXPECT_NE(mail.find("The \"COMM\" keyword in the configuration file must be changed on " + host_name()),
                  std::string::npos);
        // Logged (still on standard error before the log is set up).
        EXPECT_NE((m.log() + m.file("stderr")).find("Reporting communication directory access problem to administrators."),
                  std::string::npos)
            << m.log() << m.file("stderr");
    }
}

TEST_F(MasterStart, ControlCommandsAreAuthorisedOnTheAuthenticatedSender)
{
    MungeDaemon* munge = MungeDaemon::shared();
    if (munge == nullptr) GTEST_SKIP() << "no munged available";
    MasterRun m;
    m.settings["CENTRAL_MANAGER_LIST"] = "elsewhere.example.com";
    m.start();
    ASSERT_TRUE(wait_for([&] { return m.count("Vorax_startd", "start") == 1 && m.count("Vorax_schedd", "start") == 1; },
                         15000))
        << m.log();
    FakeStartd fake(m.ports["STARTD_STREAM_PORT"]);
    ASSERT_EQ(fake.startStreamConnectionThread(), 0);
    drainsReceived = 0;

    // An administrator: answered 0, and the drain reaches the execution daemon.
    EXPECT_EQ(m.control(CtlParms::CTL_DRAIN_STARTD, "root"), 0) << m.log();
    EXPECT_TRUE(wait_for([&] { return drainsReceived.load() == 1; }, 10000)) << m.log();
    // Each operation has its own line; a code outside the table is answered
    // 0 and only logged.
    EXPECT_NE(m.log().find("Got DRAINSTARTD command from \"root\" with uid = 0 on machine \""), std::string::npos)
        << m.log();
    EXPECT_EQ(m.control(9, "root"), 0) << m.log();
    EXPECT_TRUE(wait_for(
        [&] { return m.log().find("Got unknown command from \"root\" with uid = 0 on machine \"") != std::string::npos; },
        5000))
        << m.log();
    EXPECT_EQ(drainsReceived.load(), 1);

    // Someone who is not an administrator but names one: -1, nothing done.
    m.settings["VORAX_ADMIN"] = "daemon";
    m.writeConfig();
    kill(m.pid, SIGHUP);
    ASSERT_TRUE(wait_for([&] { return m.count("Vorax_startd", "hup") == 1; }, 10000));
    EXPECT_EQ(m.control(CtlParms::CTL_DRAIN_STARTD, "daemon"), -1);
    EXPECT_EQ(m.control(CtlParms::CTL_STOP, "daemon"), -1);
    settle(300);
    EXPECT_EQ(drainsReceived.load(), 1);
    EXPECT_TRUE(alive(m.pid));
    EXPECT_NE(m.log().find("Only the Vorlane administrator is permitted to issue control commands."),
              std::string::npos);

    // The central manager's notice from a user who is not root is refused.
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        MachineQueue q(MachineQueue::STREAM_QUEUE, "master-under-test", "127.0.0.1", m.ports["MASTER_STREAM_PORT"]);
        NotifyOut* t = new NotifyOut();
        Machine* mm = Machine::get_machine("master-under-test");
        q.enQueue(t, mm);
        q.drain(5000);
        _exit(0);
    }
    EXPECT_EQ(wait_exit(child, 15000), 0);
    EXPECT_TRUE(wait_for([&] { return m.log().find("CMnotify (67) is sent by daemons only") != std::string::npos; },
                         5000))
        << m.log();
    EXPECT_NE(m.log().find("Connection from nobody@"), std::string::npos) << m.log();

    // RECYCLE: the master runs again with -r and the daemons come back.
    m.settings["VORAX_ADMIN"] = "root";
    m.writeConfig();
    kill(m.pid, SIGHUP);
    ASSERT_TRUE(wait_for([&] { return m.count("Vorax_startd", "hup") == 2; }, 10000));
    EXPECT_EQ(m.control(CtlParms::CTL_RECYCLE, "root"), 0);
    ASSERT_TRUE(wait_for([&] { return m.count("Vorax_startd", "start") == 2 && m.count("Vorax_schedd", "start") == 2; },
                         15000))
        << m.log();
    EXPECT_EQ(m.count("Vorax_startd", "term"), 1);
    std::string cmdline = read_file("/proc/" + std::to_string(m.pid) + "/cmdline");
    EXPECT_NE(cmdline.find(std::string("-r") + '\0'), std::string::npos);

    // The list of active job queue daemons is empty until the negotiator
    // names some: an empty array.
    MachineQueue q(MachineQueue::STREAM_QUEUE, "master-under-test", "127.0.0.1", m.ports["MASTER_STREAM_PORT"]);
    ScheddListOut* t = new ScheddListOut();
    t->get_ref("test");
    Machine* mm = Machine::get_machine("master-under-test");
    q.enQueue(t, mm);
    q.drain(10000);
    EXPECT_EQ(t->done.load(), 1);
    EXPECT_EQ(t->text, "");
    t->rel_ref("test");
    if (mm) mm->rel_ref("test");

    // The scheduler type, asked by a daemon of this machine.
    SchedTypeOut* st = new SchedTypeOut();
    st->get_ref("test");
    mm = Machine::get_machine("master-under-test");
    q.enQueue(st, mm);
    q.drain(10000);
    EXPECT_EQ(st->answer, "17038=2 17080=0 4001") << m.log();
    st->rel_ref("test");
    if (mm) mm->rel_ref("test");

    EXPECT_EQ(m.control(CtlParms::CTL_STOP, "root"), 0);
    EXPECT_EQ(wait_exit(m.pid, 15000), 0) << m.log();
    m.pid = -1;
    EXPECT_TRUE(m.stubPids().empty());
}

// Who may send what: every daemon-only code of the master, sent by an
// ordinary user of this machine with that user's own credential, is
// refused before its handler runs, the refusal is logged and nothing is
// done; the same code from root on this machine reaches its handler. The
// queries are answered to the ordinary user.
TEST_F(MasterStart, DaemonOnlyCodesAreServedToDaemonsAndRefusedToUsers)
{
    MungeDaemon* munge = MungeDaemon::shared();
    if (munge == nullptr) GTEST_SKIP() << "no munged available";
    const uid_t user = 65534;    // an ordinary user
    const uid_t account = 1;     // the administrative account below
    if (getpwuid(user) == nullptr || getpwuid(account) == nullptr) GTEST_SKIP() << "no users 1 and 65534 here";
    MasterRun m;
    m.settings["VORAX_USER"] = getpwuid(account)->pw_name;
    m.start({"-f", "-n"});
    const int port = m.ports["MASTER_STREAM_PORT"];
    ASSERT_TRUE(wait_for([&] { return can_connect_loopback(port); }, 15000)) << m.log() << m.file("stderr");
    // The primary names itself at start-up; the record is made again only
    // by a notice that is served.
    const std::string switched = "Switching central manager to " + host_name();
    // The line is logged as the record is being written: wait for both.
    ASSERT_TRUE(wait_for([&] { return occurrences(m.log(), switched) == 1 && access((m.dir + "/log/Vorax_CM").c_str(), F_OK) == 0; }, 10000)) << m.log();
    ASSERT_EQ(unlink((m.dir + "/log/Vorax_CM").c_str()), 0);

    // What the handler of each code logs once it runs.
    struct Row {
        int code;
        const char* served;
    } daemonOnly[] = {
        {36, "could not be read; nothing is forwarded."},
        {66, "CM_TIMEOUT: Cannot receive central manager name."},
        {67, "Notification received from local CM"},
        {68, "@@@ CMheartbeat machine"},
        {69, "@@@ CMrequest machine"},
        {70, "@@@ CMretiring machine"},
        {94, "@@@ CkptOrder"},
        {102, "HierarchicalFailureIn: a malformed communique"},
        {103, "HierarchicalMessageIn: a malformed communique"},
        {121, "There is an error attempting to write to the SAVELOG directory"},
    };
    for (const Row& r : daemonOnly) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(send_as(user, port, r.code), CLOSED_UNANSWERED) << m.log();
        EXPECT_EQ(m.log().find(r.served), std::string::npos) << m.log();
    }
    // Logged once per peer and minute: the first refusal names the user.
    std::string log = m.log();
    EXPECT_NE(log.find("Connection from nobody@"), std::string::npos) << log;
    EXPECT_NE(log.find("(uid 65534) at " + host_name()), std::string::npos) << log;
    EXPECT_NE(log.find("ProtocolReset (36) is sent by daemons only"), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, switched), 1) << log;
    EXPECT_EQ(access((m.dir + "/log/Vorax_CM").c_str(), F_OK), -1);

    for (const Row& r : daemonOnly) {
        SCOPED_TRACE(r.code);
        // The hierarchical handlers answer their one int, even to a
        // malformed communique.
        Reply want = r.code == 102 || r.code == 103 ? ANSWERED : CLOSED_UNANSWERED;
        EXPECT_EQ(send_as(0, port, r.code), want) << m.log();
        EXPECT_TRUE(wait_for([&] { return m.log().find(r.served) != std::string::npos; }, 5000)) << m.log();
    }
    // The local negotiator's notice made this machine the central manager,
    // and so did the answer the active central manager gave its own
    // request (a 67 to itself).
    EXPECT_TRUE(wait_for([&] { return occurrences(m.log(), switched) == 3; }, 5000)) << m.log();
    EXPECT_EQ(m.file("log/Vorax_CM"), host_name());

    // The administrative account is a daemon's identity too.
    EXPECT_EQ(send_as(account, port, CMD_CM_Notify), CLOSED_UNANSWERED) << m.log();
    EXPECT_TRUE(wait_for([&] { return occurrences(m.log(), switched) == 4; }, 5000)) << m.log();

    // The datagram port: the heartbeat, the datagram the design sends it
    // as, from the ordinary user is refused; from root it is served. One
    // thread serves the datagrams in order, so root's is served after the
    // user's was dealt with.
    const std::string heartbeat = "@@@ CMheartbeat machine";
    ASSERT_EQ(occurrences(m.log(), heartbeat), 1) << m.log();
    const int dgramPort = m.ports["MASTER_DGRAM_PORT"];
    EXPECT_TRUE(send_datagram_as(user, dgramPort, 68));
    EXPECT_TRUE(send_datagram_as(0, dgramPort, 68));
    EXPECT_TRUE(wait_for([&] { return occurrences(m.log(), heartbeat) >= 2; }, 5000)) << m.log();
    EXPECT_EQ(occurrences(m.log(), heartbeat), 2) << m.log();
    EXPECT_NE(m.log().find("CMheartbeat (68) is sent by daemons only"), std::string::npos) << m.log();

    // The queries are any authenticated user's: the job queue daemons and
    // the scheduler type are answered to the ordinary user.
    for (int code : {int(CMD_GetScheddListTx), int(CMD_RequestSchedType)}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(send_as(user, port, code), ANSWERED) << m.log();
    }
    EXPECT_NE(m.log().find("@@@ RequestSchedType"), std::string::npos) << m.log();

    // DisableSavelog is mailed once until the next reconfiguration.
    const std::string savelogMail = "2512-434 There is an error attempting to write to the SAVELOG directory";
    EXPECT_EQ(send_as(0, port, 121), CLOSED_UNANSWERED);
    EXPECT_TRUE(wait_for([&] { return occurrences(m.log(), "@@@ DisableSavelog\n") == 2; }, 5000)) << m.log();
    // The first order's mail is written after its log line: waited for.
    EXPECT_TRUE(wait_for([&] { return occurrences(m.file("mail"), savelogMail) == 1; }, 5000)) << m.file("mail");
    kill(m.pid, SIGHUP);
    ASSERT_TRUE(wait_for([&] { return occurrences(m.log(), "Leaving Master::init_params") == 1; }, 10000)) << m.log();
    EXPECT_EQ(send_as(0, port, 121), CLOSED_UNANSWERED);
    EXPECT_TRUE(wait_for([&] { return occurrences(m.file("mail"), savelogMail) == 2; }, 5000)) << m.file("mail");

    kill(m.pid, SIGTERM);
    EXPECT_EQ(wait_exit(m.pid, 15000), 0) << m.log();
    m.pid = -1;
}

TEST_F(MasterStart, TheRealNegotiatorIsStartedAnnouncesItselfAndStopsWithTheMaster)
{
    MungeDaemon* munge = MungeDaemon::shared();
    if (munge == nullptr) GTEST_SKIP() << "no munged available";
    MasterRun m;
    m.settings["NEGOTIATOR"] = std::string(VORAX_BIN_DIR) + "/Vorax_negotiator";
    m.settings["SCHEDD_RUNS_HERE"] = "false";
    m.settings["STARTD_RUNS_HERE"] = "false";
    m.start();
    // The notice's entry line comes first; its handling, and the record
    // of the central manager's name it writes, follow on the master's
    // transaction thread.
    ASSERT_TRUE(wait_for([&] { return m.log().find("Notification received from local CM") != std::string::npos; },
                         20000))
        << m.log() << m.file("log/NEGOTIATORLog");
    EXPECT_NE(m.log().find("@@@ CMnotify machine"), std::string::npos) << m.log();
    EXPECT_EQ(m.log().find("CMnotify from \""), std::string::npos) << m.log();   // not refused
    EXPECT_TRUE(wait_for([&] { return m.file("log/Vorax_CM") == host_name(); }, 5000)) << m.file("log/Vorax_CM");
    EXPECT_EQ(m.control(CtlParms::CTL_STOP, "root"), 0);
    EXPECT_EQ(wait_exit(m.pid, 20000), 0) << m.log();
    m.pid = -1;
    EXPECT_NE(m.log().find("Vorax_negotiator"), std::string::npos);
    EXPECT_EQ(m.log().find("attempting to restart"), std::string::npos);
}

// The file-system monitors on real file systems: the master in a mount
// namespace of its own, its log and spool directories on one small tmpfs,
// the execute directory on another. A file filling the first one crosses
// the suspend mark, removing it recovers, and a larger one crosses the
// terminate mark.
TEST_F(MasterStart, FileSystemsShortOfSpaceSuspendAndTerminateAndRecoveryResumes)
{
    MungeDaemon* munge = MungeDaemon::shared();
    if (munge == nullptr) GTEST_SKIP() << "no munged available";
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare here";
    if (system("unshare --mount --propagation private true 2>/dev/null") != 0)
        GTEST_SKIP() << "mount namespaces are not available here";
    MasterRun m;
    m.settings["CENTRAL_MANAGER_LIST"] = "elsewhere.example.com";
    m.settings["FS_INTERVAL_MS"] = "200";
    m.settings["FS_SUSPEND"] = "4M 6M";
    m.settings["FS_TERMINATE"] = "1M 2M";
    m.settings["SAVELOGS_ENABLED"] = "true";
    m.settings["SAVELOGS"] = m.dir + "/log";
    // fs1 holds log and spool (bound to their places), fs2 execute.
    const std::string d = m.dir;
    std::string script = "set -e; mount -t tmpfs -o size=8m vorax-fs1 " + d + "/log; mkdir " + d + "/log/spool; " +
                         "mount --bind " + d + "/log/spool " + d + "/spool; mount -t tmpfs -o size=8m vorax-fs2 " + d +
                         "/execute; exec \"$0\" \"$@\"";
    m.wrapper = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script};
    m.start();
    m.viewRoot = "/proc/" + std::to_string(m.pid) + "/root";
    ASSERT_TRUE(wait_for([&] { return m.count("Vorax_startd", "start") == 1 && m.count("Vorax_schedd", "start") == 1; },
                         15000))
        << m.log() << read_file(m.dir + "/stderr");
    // The fakes listen once the master's start-up check of the ports is over.
    FakeSwitchDaemon<1> schedd(m.ports["SCHEDD_STREAM_PORT"]);
    FakeSwitchDaemon<2> startd(m.ports["STARTD_STREAM_PORT"]);
    ASSERT_EQ(schedd.startStreamConnectionThread(), 0);
    ASSERT_EQ(startd.startStreamConnectionThread(), 0);
    // The set-up of start-up runs before the log is open: a reconfiguration
    // runs it again into the log.
    kill(m.pid, SIGHUP);
    ASSERT_TRUE(wait_for([&] { return m.count("Vorax_startd", "hup") == 1; }, 10000));
    ASSERT_TRUE(wait_for([&] { return m.log().find("FileSystemMonitor for") != std::string::npos; }, 10000));
    std::string log = m.log();
    // One monitor of each kind per file system; the first lists both of
    // its directories (the save-log directory is the log directory).
    EXPECT_EQ(occurrences(log, "Create filesystem object for log files"), 1) << log;
    EXPECT_EQ(occurrences(log, "Found existing filesystem object for spool"), 1) << log;
    EXPECT_EQ(occurrences(log, "Create filesystem object for executable files"), 1) << log;
    EXPECT_EQ(occurrences(log, "Found existing inode object for savelog files"), 1) << log;
    EXPECT_NE(log.find("Directory(ies) =" + d + "/log, " + d + "/spool"), std::string::npos) << log;

    const std::string fill = m.viewRoot + d + "/log/fill";
    auto fillTo = [&](int mib) {
        std::string cmd = "dd if=/dev/zero of=" + fill + " bs=1M count=" + std::to_string(mib) + " 2>/dev/null";
        return system(cmd.c_str()) == 0;
    };
    auto mailsWith = [&](const std::string& subject) { return occurrences(read_file(d + "/mail"), "Subject: " + subject + "\n"); };

    ASSERT_TRUE(fillTo(5));   // 3 MiB free at the most: below the suspend mark
    ASSERT_TRUE(wait_for([&] { return mailsWith("Vorlane suspended") == 1; }, 10000)) << m.log();
    ASSERT_TRUE(wait_for([&] { return switchesOf(1).size() >= 3 && switchesOf(2).size() >= 2; }, 10000));
    settle(600);   // passes go on below the mark: nothing more
    EXPECT_EQ(switchesOf(1), (std::vector<std::string>{"45", "111=0", "112=0"})) << "drained, logs and saving off";
    EXPECT_EQ(switchesOf(2), (std::vector<std::string>{"111=0", "112=0"})) << "execute lies elsewhere: not drained";
    log = m.log();
    size_t off = log.find("Logs being turned off");
    ASSERT_NE(off, std::string::npos) << log;
    EXPECT_EQ(log.find("FileSystemMonitor for", off), std::string::npos) << "the master's own log is stopped";

    // Between the marks a reconfiguration changes nothing; above the high
    // mark everything is resumed once.
    ASSERT_TRUE(fillTo(3));
    kill(m.pid, SIGHUP);
    ASSERT_TRUE(wait_for([&] { return m.count("Vorax_startd", "hup") == 2; }, 10000));
    settle(600);
    EXPECT_EQ(mailsWith("Vorlane suspended"), 1);
    ASSERT_EQ(unlink(fill.c_str()), 0);
    ASSERT_TRUE(wait_for([&] { return mailsWith("Vorlane resumed") == 1; }, 10000)) << m.log();
    ASSERT_TRUE(wait_for([&] { return switchesOf(1).size() >= 6; }, 10000));
    settle(600);
    EXPECT_EQ(switchesOf(1), (std::vector<std::string>{"45", "111=0", "112=0", "46", "111=1", "112=1"}));
    EXPECT_EQ(mailsWith("Vorlane resumed"), 1);
    EXPECT_NE(m.log().find("Resuming logs"), std::string::npos);

    // Below the terminate mark: logged, mailed, and everything stops.
    ASSERT_TRUE(fillTo(7));
    EXPECT_EQ(wait_exit(m.pid, 20000), 0);
    m.pid = -1;
    EXPECT_EQ(mailsWith("Vorlane terminated"), 1);
    EXPECT_NE(read_file(d + "/mail").find("Vorlane is being terminated because Filesystem ID ="), std::string::npos);
    EXPECT_TRUE(m.stubPids().empty());
}

// The active central manager's heartbeat to the candidate below it, in
// the master's own code: a datagram, and once more on the stream when the
// datagram cannot go out. The candidate is a fake master at a loopback
// address of this process alone; the datagram goes to that address, or to
// the broadcast address, where no datagram socket may connect.
std::vector<std::string> heartbeatsQueued;
MachineQueue* heartbeatDgramQueue = nullptr;
MachineQueue* heartbeatStreamQueue = nullptr;
void queueHeartbeat(const std::string& host, OutboundTransAction* t)
{
    int dgram = t->getSocketType() == KW_SOCK_DGRAM;
    heartbeatsQueued.push_back(host + ":" + std::to_string(t->commandCode) + (dgram ? "/dgram" : "/stream"));
    Machine* m = Machine::get_machine(host.c_str());
    (dgram ? heartbeatDgramQueue : heartbeatStreamQueue)->enQueue(t, m);
    if (m != nullptr) m->rel_ref("test");
}

TEST_F(MasterStart, AHeartbeatWhoseDatagramCannotGoOutGoesOnceMoreOnTheStream)
{
    MungeDaemon* munge = MungeDaemon::shared();
    if (munge == nullptr) GTEST_SKIP() << "no munged available";
    const std::string alternate = own_loopback_address(0);
    const int port = free_loopback_port();
    FakeSwitchDaemon<24> alternateMaster(port, alternate.c_str());
    ASSERT_EQ(alternateMaster.startStreamConnectionThread(), 0);
    struct Case {
        const char* what;
        const char* dgramAddress;
        std::vector<std::string> queued;
        size_t onTheStream;
    } cases[] = {
        {"the datagram goes out", alternate.c_str(), {alternate + ":68/dgram"}, 0},
        {"the datagram cannot go out", "255.255.255.255", {alternate + ":68/dgram", alternate + ":68/stream"}, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        {
            std::lock_guard<std::mutex> g(switchesMtx);
            switchesReceived[24].clear();
        }
        heartbeatsQueued.clear();
        MachineQueue dq(MachineQueue::DGRAM_QUEUE, alternate.c_str(), k.dgramAddress, free_loopback_port());
        MachineQueue sq(MachineQueue::STREAM_QUEUE, alternate.c_str(), alternate.c_str(), port);
        heartbeatDgramQueue = &dq;
        heartbeatStreamQueue = &sq;
        Master::peerQueueObserver = queueHeartbeat;
        {
            Master m(1);
            m.localName = host_name();
            m.cmrList = {{host_name(), 0, 1}, {alternate, 0, 1}};
            m.cmrCount = 2;
            m.cmrOwnIndex = 0;
            m.send_heartbeats();
            EXPECT_TRUE(dq.drain(10000));
            EXPECT_TRUE(sq.drain(10000));
        }
        Master::peerQueueObserver = nullptr;
        EXPECT_EQ(heartbeatsQueued, k.queued);
        // Nothing else went on the stream: the fake has the stream heartbeat
        // or nothing.
        if (k.onTheStream) {
            EXPECT_TRUE(wait_for([&] { return !switchesOf(24).empty(); }, 10000));
        }
        EXPECT_EQ(switchesOf(24), std::vector<std::string>(k.onTheStream, "68"));
    }
}

// This master is the alternate of CENTRAL_MANAGER_LIST = <P> <host>; the
// test plays the primary's master (heartbeats from P, a fake master
// listening there), a machine outside the list (O, of MACHINE_LIST, a
// fake master there too) and this machine's negotiator announcing itself.
// P and O are loopback addresses of this test process alone: the fakes
// listen at the master's port. Heartbeat 1 s, time-out 3 intervals.
TEST_F(MasterStart, AnAlternateTakesOverFromASilentPrimaryAndRetiresWhenItsHeartbeatsReturn)
{
    MungeDaemon* munge = MungeDaemon::shared();
    if (munge == nullptr) GTEST_SKIP() << "no munged available";
    const uid_t user = 65534;
    if (getpwuid(user) == nullptr) GTEST_SKIP() << "no user 65534 here";
    const std::string primaryAddress = own_loopback_address(0), outsiderAddress = own_loopback_address(1);
    const char* primary = primaryAddress.c_str();
    const char* outsider = outsiderAddress.c_str();
    MasterRun m;
    m.settings["CENTRAL_MANAGER_LIST"] = std::string(primary) + " " + host_name();
    m.settings["MACHINE_LIST"] = outsider;
    m.settings["CENTRAL_MANAGER_HEARTBEAT_INTERVAL"] = "1";
    m.settings["CENTRAL_MANAGER_TIMEOUT"] = "3";
    m.settings["MASTER_LISTEN_ADDRESS"] = "127.0.0.1";   // the other masters' addresses stay free
    const int port = m.ports["MASTER_STREAM_PORT"];
    const int dgramPort = m.ports["MASTER_DGRAM_PORT"];
    // The primary's heartbeats, every half second (a sixth of the time-out)
    // from the master's start on, until they stop.
    std::atomic<int> beating{1};
    m.start();
    std::thread beats([&] {
        while (beating.load()) {
            send_datagram_as(0, dgramPort, CMD_CMheartbeat, primary);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    struct Joiner {
        std::atomic<int>& flag;
        std::thread& t;
        ~Joiner()
        {
            flag = 0;
            if (t.joinable()) t.join();
        }
    } joiner{beating, beats};
    ASSERT_TRUE(wait_for([&] { return m.count("Vorax_startd", "start") == 1; }, 15000)) << m.log() << m.file("stderr");
    // The fakes listen once the master's start-up check of the ports is over.
    FakeSwitchDaemon<21> primaryMaster(port, primary);
    FakeSwitchDaemon<22> outsiderMaster(port, outsider);
    FakeSwitchDaemon<23> startd(m.ports["STARTD_STREAM_PORT"]);
    ASSERT_EQ(primaryMaster.startStreamConnectionThread(), 0);
    ASSERT_EQ(outsiderMaster.startStreamConnectionThread(), 0);
    ASSERT_EQ(startd.startStreamConnectionThread(), 0);
    auto mails = [&](const std::string& text) { return occurrences(m.file("mail"), text); };
    const std::string takeOver = "Alternate central manager " + host_name() + " will become an active central manager";
    const std::string standBy = "Alternate central manager " + host_name() + " will return to stand-by state";

    // Stand-by while the primary's heartbeats come, over more than two
    // time-outs: no negotiator here.
    ASSERT_TRUE(wait_for([&] { return occurrences(m.log(), "Received heartbeat from machine = " + primaryAddress) >= 14; },
                         20000))
        << m.log();
    EXPECT_EQ(occurrences(m.log(), takeOver), 0) << m.log();
    EXPECT_EQ(m.count("Vorax_negotiator", "start"), 0);

    // The primary falls silent: the alternate takes over once.
    beating = 0;
    beats.join();
    ASSERT_TRUE(wait_for([&] { return m.count("Vorax_negotiator", "start") == 1; }, 20000)) << m.log();
    EXPECT_NE(m.log().find("NOT receiving heartbeat from central manager " + primaryAddress), std::string::npos);
    EXPECT_EQ(occurrences(m.log(), takeOver), 1);
    EXPECT_TRUE(wait_for([&] { return mails("Central manager recovery took place") == 1; }, 10000)) << m.file("mail");
    EXPECT_EQ(m.file("log/Vorax_CM"), host_name());
    // Its negotiator announces itself: the machines outside the list and
    // the local daemons are told this machine's name.
    EXPECT_EQ(send_as(0, port, CMD_CM_Notify), CLOSED_UNANSWERED);
    const std::string named = "67=" + host_name();
    EXPECT_TRUE(wait_for([&] { return switchesOf(22) == std::vector<std::string>{named}; }, 10000)) << m.log();
    EXPECT_TRUE(wait_for([&] { return switchesOf(23) == std::vector<std::string>{named}; }, 10000)) << m.log();
    EXPECT_TRUE(switchesOf(21).empty()) << "a higher-ranked candidate is not told";
    // A request from a machine of the cluster is answered with the name.
    EXPECT_EQ(send_as(0, port, CMD_CMrequest, outsider), CLOSED_UNANSWERED);
    EXPECT_TRUE(wait_for([&] { return switchesOf(22).size() == 2; }, 10000)) << m.log();
    EXPECT_EQ(switchesOf(22).back(), named);

    // Refused or not taken, changing nothing: a heartbeat of an ordinary
    // user from the primary, a notice from the machine outside the list, a
    // notice from the primary naming a machine outside it, a retiring
    // notice from outside.
    EXPECT_TRUE(send_datagram_as(user, dgramPort, CMD_CMheartbeat, primary));
    ASSERT_TRUE(wait_for([&] { return m.log().find("CMheartbeat (68) is sent by daemons only") != std::string::npos; },
                         5000))
        << m.log();
    EXPECT_EQ(send_as(0, port, CMD_CM_Notify, outsider, primary), CLOSED_UNANSWERED);
    EXPECT_NE(m.log().find("CMnotify (67) is sent only by the central manager"), std::string::npos) << m.log();
    EXPECT_EQ(send_as(0, port, CMD_CM_Notify, primary, "127.0.0.9"), CLOSED_UNANSWERED);
    EXPECT_NE(m.log().find("127.0.0.9 is not in CENTRAL_MANAGER_LIST"), std::string::npos) << m.log();
    EXPECT_EQ(send_as(0, port, CMD_CMretiring, outsider), CLOSED_UNANSWERED);
    EXPECT_EQ(occurrences(m.log(), "Received CM_retiring"), 0) << m.log();
    EXPECT_EQ(occurrences(m.log(), standBy), 0) << m.log();
    EXPECT_EQ(m.file("log/Vorax_CM"), host_name());
    EXPECT_EQ(m.count("Vorax_negotiator", "term"), 0);
    EXPECT_EQ(switchesOf(23).size(), 1u);

    // The primary's heartbeat returns: the alternate retires towards it,
    // tells it, stops its negotiator and points its daemons there.
    ASSERT_TRUE(send_datagram_as(0, dgramPort, CMD_CMheartbeat, primary));
    ASSERT_TRUE(wait_for([&] { return m.count("Vorax_negotiator", "term") == 1; }, 10000)) << m.log();
    EXPECT_EQ(occurrences(m.log(), standBy), 1);
    EXPECT_TRUE(wait_for([&] { return switchesOf(21) == std::vector<std::string>{"70"}; }, 10000)) << m.log();
    EXPECT_TRUE(wait_for([&] { return switchesOf(23).size() == 2; }, 10000)) << m.log();
    EXPECT_EQ(switchesOf(23).back(), "67=" + primaryAddress);
    EXPECT_TRUE(wait_for([&] { return mails("Alternate central manager returned to stand-by state") == 1; }, 10000))
        << m.file("mail");
    EXPECT_EQ(m.file("log/Vorax_CM"), primaryAddress);
    // Stand-by again: a request is not answered.
    EXPECT_EQ(send_as(0, port, CMD_CMrequest, outsider), CLOSED_UNANSWERED);

    kill(m.pid, SIGTERM);
    EXPECT_EQ(wait_exit(m.pid, 15000), 0) << m.log();
    m.pid = -1;
    EXPECT_EQ(switchesOf(22).size(), 2u);
    EXPECT_EQ(m.count("Vorax_negotiator", "start"), 1);
    EXPECT_EQ(mails("Central manager recovery took place"), 1);
}

}  // namespace
