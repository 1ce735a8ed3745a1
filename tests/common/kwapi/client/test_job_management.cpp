// The spawn interface against a fake execution daemon whose connection
// goes on as the step's starter, and the process-id report against a fake
// starter's child socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "foundation/containers/kw_string.h"
#include "foundation/log/kw_error.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/auth/kw_handshake.h"
#include "kwapi/client/job_management.h"
#include "munge_fixture.h"
#include "spawn_peer.h"

namespace {

// What the fake peer does on one spawn connection and what it saw.
struct Peer {
    int first = 1;            // the first answer (ready flag, ack, or refusal)
    int answer = 0;           // the starter's answer after the request; 99: close instead
    std::string taskOutput;   // raw bytes the task writes at once after answer 0

    unsigned int route = 0;
    std::string step;
    int pid = -1;
    std::string command;
    int io = -1;
    int taskId = -99;
    int requestRead = 0;
};

class SpawnInterface : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        daemon = std::make_unique<FakeDaemon>(spawnAnswer([this](int code, KwStream& s) { serve(code, s); }));
        ASSERT_TRUE(daemon->start());
        job.stepId = "node1.example.com.7.0";
        job.startdPort = daemon->port();
        job.managerPid = 4242;
        job.timeoutMs = 5000;
    }

    void serve(int code, KwStream& s)
    {
        std::lock_guard<std::mutex> g(mtx);
        peer.route = s.routeFlag();
        peer.step = answerSpawnStep(s, peer.first);
        int fd = s.get_fd();
        int first = peer.first;
        if (first < 0) return;
        string cmd;
        int ok = 1;
        if (code == CMD_SpawnMpichParallelTaskCmd) {
            if (first == 1) ok = xdr_int(s.xdr(), &peer.pid);
            ok = ok && s.route(cmd) && xdr_int(s.xdr(), &peer.io);
        } else if (code == CMD_PassOpenSocketStartd) {
            ok = xdr_int(s.xdr(), &peer.taskId) && s.route(cmd);
        } else {
            ok = s.route(cmd);
        }
        s.skiprecord();
        peer.requestRead = ok;
        peer.command = cmd.chars();
        if (peer.answer == 99) return;
        answerSpawnRequest(s, peer.answer);
        if (peer.answer == 0 && !peer.taskOutput.empty())
            (void)!::send(fd, peer.taskOutput.data(), peer.taskOutput.size(), MSG_NOSIGNAL);
    }

    Peer seen()
    {
        std::lock_guard<std::mutex> g(mtx);
        return peer;
    }

    static std::string text(KwError* e)
    {
        std::string t = e ? e->text().chars() : "";
        delete e;
        return t;
    }

    std::unique_ptr<FakeDaemon> daemon;
    std::mutex mtx;
    Peer peer;
    JobManagement job;
};

const int V = KW_SPAWN_INTERFACE_VERSION;
// Names the fake daemon's port to the caller run without standard input.
const char* const kCallerPort = "VORAX_TEST_SPAWN_CALLER_PORT";

TEST_F(SpawnInterface, MpichMasterGetsManagerPidCommandAndIoFlagAndTheTaskOutputStaysOnTheConnection)
{
    peer.first = 1;
    peer.taskOutput = "rank 1 on m3\n";
    KwError* e = nullptr;
    int fd = kw_spawn_connect(V, &job, nullptr, "127.0.0.1", "\"/usr/bin/hydra_pmi_proxy\" --proxy-id 1", &e);
    ASSERT_GT(fd, 0) << text(e);
    EXPECT_EQ(kw_spawn_write(V, fd, &job, &e), KW_SPAWN_MORE) << text(e);
    EXPECT_EQ(kw_spawn_read(V, fd, &job, &e), KW_SPAWN_DONE) << text(e);
    // The task's first bytes came in the same segment as the answer: the
    // layer read the answer record and nothing after it.
    char buf[64] = {0};
    ssize_t n = 0, got = 0;
    while (got < 13 && (n = ::read(fd, buf + got, sizeof buf - 1 - got)) > 0) got += n;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "rank 1 on m3\n");
    ::close(fd);

    Peer p = seen();
    EXPECT_EQ(p.route & 0xFFFFFFu, static_cast<unsigned>(CMD_SpawnMpichParallelTaskCmd));
    EXPECT_EQ(p.route >> 28, static_cast<unsigned>(KW_ROUTE_COMMAND));
    EXPECT_EQ((p.route >> 24) & 0xF, static_cast<unsigned>(KW_ROUTE_STARTD));
    EXPECT_EQ(p.step, "node1.example.com.7.0");
    EXPECT_EQ(p.pid, 4242);
    EXPECT_EQ(p.command, "\"/usr/bin/hydra_pmi_proxy\" --proxy-id 1");
    EXPECT_EQ(p.io, 1);
    EXPECT_TRUE(job.connections.empty());
}

TEST_F(SpawnInterface, RequestFormsOfTheOtherMachinesAndOfParallelSteps)
{
    struct Case {
        const char* name;
        int code;
        int first;
        int io;
        int pid;        // expected at the peer (-1: not sent)
        int taskId;     // expected at the peer (-99: not sent)
    } cases[] = {
        {"MPICH, not the master: no manager pid", CMD_SpawnMpichParallelTaskCmd, 0, 0, -1, -99},
        {"parallel (130): the command alone", CMD_SpawnParallelTaskManager, 0, -1, -1, -99},
        {"pass-open-socket (76): task id and command", CMD_PassOpenSocketStartd, 1, -1, -1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(mtx);
            peer = Peer();
            peer.first = c.first;
        }
        job.spawnCode = c.code;
        job.ioFlag = c.io < 0 ? 1 : c.io;
        job.taskId = 3;
        KwError* e = nullptr;
        int fd = kw_spawn_connect(V, &job, nullptr, "localhost", "a.out -x", &e);
        ASSERT_GT(fd, 0) << text(e);
        EXPECT_EQ(kw_spawn_write(V, fd, &job, &e), KW_SPAWN_MORE) << text(e);
        EXPECT_EQ(kw_spawn_read(V, fd, &job, &e), KW_SPAWN_DONE) << text(e);
        ::close(fd);
        Peer p = seen();
        EXPECT_EQ(p.route & 0xFFFFFFu, static_cast<unsigned>(c.code));
        EXPECT_TRUE(p.requestRead);
        EXPECT_EQ(p.command, "a.out -x");
        EXPECT_EQ(p.pid, c.pid);
        EXPECT_EQ(p.io, c.io);
        EXPECT_EQ(p.taskId, c.taskId);
    }
}

TEST_F(SpawnInterface, RefusalsEndTheConnectionWithTheAnswerAndItsReason)
{
    struct Case {
        const char* name;
        int code;
        int first;
        int answer;
        int writeRc;
        int readRc;     // 0: no read
        const char* reason;
    } cases[] = {
        {"unknown step or another user's (daemon)", CMD_SpawnMpichParallelTaskCmd, -8, 0, -8, 0,
         "(-8): the step is not running there"},
        {"terminated MPICH step", CMD_SpawnMpichParallelTaskCmd, -9, 0, -9, 0, "(-9): the step has terminated"},
        {"no ready MPICH task", CMD_SpawnMpichParallelTaskCmd, 1, -7, 0, -7, "(-7): no task of the step is ready"},
        {"preempted parallel step", CMD_SpawnParallelTaskManager, -13, 0, -13, 0, "(-13): the step is preempted"},
        {"parallel step, nothing ready", CMD_SpawnParallelTaskManager, 0, -2, 0, -2, "(-2): no task of the step is"},
        {"task id not found", CMD_PassOpenSocketStartd, 1, -1, 0, -1, "(-1): no task of the step has the task id"},
        {"preempted MPICH step: closed without answer", CMD_SpawnMpichParallelTaskCmd, 1, 99, 0, -1,
         "closed by the peer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(mtx);
            peer = Peer();
            peer.first = c.first;
            peer.answer = c.answer;
        }
        job.spawnCode = c.code;
        KwError* e = nullptr;
        int fd = kw_spawn_connect(V, &job, nullptr, "127.0.0.1", "prog", &e);
        ASSERT_GT(fd, 0) << text(e);
        int rc = kw_spawn_write(V, fd, &job, &e);
        EXPECT_EQ(rc, c.writeRc);
        if (c.readRc != 0) {
            ASSERT_EQ(rc, KW_SPAWN_MORE) << text(e);
            rc = kw_spawn_read(V, fd, &job, &e);
            EXPECT_EQ(rc, c.readRc);
        }
        std::string t = text(e);
        EXPECT_NE(t.find(c.reason), std::string::npos) << t;
        EXPECT_NE(t.find("node1.example.com.7.0"), std::string::npos) << t;
        // The layer closed and forgot the connection.
        EXPECT_TRUE(job.connections.empty());
        EXPECT_EQ(kw_spawn_read(V, fd, &job, &e), KW_SPAWN_FAILED);
        EXPECT_NE(text(e).find("no spawn connection"), std::string::npos);
    }
}

TEST_F(SpawnInterface, BadCallsAndAnUnreachableDaemonFailBeforeAnyExchange)
{
    KwError* e = nullptr;
    EXPECT_LT(kw_spawn_connect(339, &job, nullptr, "127.0.0.1", "prog", &e), 1);
    EXPECT_NE(text(e).find("unknown interface version"), std::string::npos);
    EXPECT_LT(kw_spawn_connect(V, nullptr, nullptr, "127.0.0.1", "prog", &e), 1);
    EXPECT_NE(text(e).find("no job management handle"), std::string::npos);
    EXPECT_LT(kw_spawn_connect(V, &job, nullptr, "127.0.0.1", "", &e), 1);
    EXPECT_NE(text(e).find("no command"), std::string::npos);
    EXPECT_EQ(kw_spawn_write(V, 12345, &job, &e), KW_SPAWN_FAILED);
    EXPECT_NE(text(e).find("no spawn connection"), std::string::npos);

    // A port nobody listens on.
    string err;
    int bound = 0;
    int l = kw_tcp_listen("127.0.0.1", 0, 1, &bound, err);
    ASSERT_GE(l, 0);
    ::close(l);
    job.startdPort = bound;
    EXPECT_LT(kw_spawn_connect(V, &job, nullptr, "127.0.0.1", "prog", &e), 1);
    EXPECT_NE(text(e).find("Cannot connect to the execution daemon on 127.0.0.1 for step node1.example.com.7.0"),
              std::string::npos);
    EXPECT_TRUE(daemon->requests().empty());
}

// A caller without standard input (a launcher started with it closed)
// still gets a descriptor above 0: callers take 0 and below for a failure.
// The caller is a child of its own: with descriptor 0 closed here, the fake
// daemon's thread could take 0 for the connection it accepts.
TEST_F(SpawnInterface, ACallerWithoutStandardInputGetsADescriptorAboveZero)
{
    peer.first = 0;
    // The caller is this program run afresh with descriptor 0 closed: a
    // child that went on in a copy of this process could find a lock held
    // by the fake daemon's thread at the fork and wait for it for ever.
    // Everything the child needs is made before the fork.
    std::string portSetting = std::string(kCallerPort) + "=" + std::to_string(job.startdPort);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; e++)
        env.push_back(*e);
    env.push_back(&portSetting[0]);
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=SpawnCaller.WithoutStandardInput";
    char* argv[] = {self, filter, nullptr};
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(0);
        ::execve(self, argv, env.data());
        ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 1: a descriptor of 0 or below; 2, 3: the exchange on it failed;
    // 4: descriptor 0 was taken before the call; 5: the program did not run.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(seen().command, "prog");
}

// The caller of the case above, run by it in a program of its own.
TEST(SpawnCaller, WithoutStandardInput)
{
    const char* port = std::getenv(kCallerPort);
    if (port == nullptr) GTEST_SKIP() << "run by SpawnInterface.ACallerWithoutStandardInputGetsADescriptorAboveZero";
    if (::fcntl(0, F_GETFD) != -1) ::_exit(4);
    JobManagement job;
    job.stepId = "node1.example.com.7.0";
    job.startdPort = std::atoi(port);
    job.managerPid = 4242;
    job.timeoutMs = 5000;
    KwError* e = nullptr;
    int fd = kw_spawn_connect(V, &job, nullptr, "127.0.0.1", "prog", &e);
    if (fd <= 0) ::_exit(1);
    if (kw_spawn_write(V, fd, &job, &e) != KW_SPAWN_MORE) ::_exit(2);
    if (kw_spawn_read(V, fd, &job, &e) != KW_SPAWN_DONE) ::_exit(3);
    ::_exit(0);
}

TEST(JobManagementInit, TakesTheStepFromTheEnvironment)
{
    unsetenv("VORAX_STEP_ID");
    JobManagement* h = reinterpret_cast<JobManagement*>(1);
    EXPECT_EQ(kw_init_job(&h), -1);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(kw_init_job(nullptr), -1);
    setenv("VORAX_STEP_ID", "m1.example.com.3.0", 1);
    setenv("VORAX_COMM_DIR", "/tmp/comm", 1);
    ASSERT_EQ(kw_init_job(&h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->stepId, "m1.example.com.3.0");
    EXPECT_EQ(h->commDir, "/tmp/comm");
    EXPECT_EQ(h->spawnCode, CMD_SpawnMpichParallelTaskCmd);
    EXPECT_EQ(h->ioFlag, 1);
    EXPECT_EQ(h->managerPid, static_cast<int>(getpid()));
    kw_free_job(h);
    // The port the starter gives its tasks comes before the configuration.
    setenv("VORAX_STARTD_PORT", "47123", 1);
    ASSERT_EQ(kw_init_job(&h), 0);
    EXPECT_EQ(h->startdPort, 47123);
    kw_free_job(h);
    unsetenv("VORAX_STARTD_PORT");
    unsetenv("VORAX_STEP_ID");
    unsetenv("VORAX_COMM_DIR");
}

// A starter's child socket that takes one 122 and answers ack.
class FakeChildSocket {
public:
    FakeChildSocket(const std::string& path, int ack) : ack(ack)
    {
        string err;
        fd = kw_unix_listen(path.c_str(), 1, err);
        if (fd >= 0) thr = std::thread([this] { run(); });
    }
    ~FakeChildSocket()
    {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (thr.joinable()) thr.join();
        if (fd >= 0) ::close(fd);
    }
    void run()
    {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        KwStream s(new ConnectionSocket(c), XDR_DECODE);
        string reason;
        if (!kw_server_handshake(s, KW_CONN_UNIX, reason)) return;
        unsigned int r = 0;
        int v = 0, n = 0;
        if (!xdr_u_int(s.xdr(), &r) || !xdr_int(s.xdr(), &v) || !xdr_int(s.xdr(), &n)) return;
        std::vector<int> got(static_cast<size_t>(n));
        for (int& p : got)
            if (!xdr_int(s.xdr(), &p)) return;
        s.skiprecord();
        {
            std::lock_guard<std::mutex> g(mtx);
            code = static_cast<int>(r & 0xFFFFFF);
            pids = got;
        }
        s.encode();
        xdr_int(s.xdr(), &ack);
        s.endofrecord(TRUE);
    }
    int fd = -1;
    int ack;
    std::thread thr;
    std::mutex mtx;
    int code = 0;
    std::vector<int> pids;
};

TEST(TaskInstancePidUpdate, ReachesTheStartersChildSocketAndNeedsItsAcknowledgement)
{
    char tmpl[] = "/tmp/vorax-pids-XXXXXX";
    std::string comm = mkdtemp(tmpl);
    setenv("VORAX_COMM_DIR", comm.c_str(), 1);
    setenv("VORAX_STEP_ID", "m2.example.com.9.0", 1);
    std::string path = comm + "/.m2.example.com.9.0_child_sun";
    int pids[] = {311, 312, 313};
    {
        FakeChildSocket starter(path, 1);
        ASSERT_GE(starter.fd, 0);
        EXPECT_EQ(kw_task_inst_pid_update(pids, 3), 0);
        starter.thr.join();
        EXPECT_EQ(starter.code, CMD_TaskInstancePidsUpdateCmd);
        EXPECT_EQ(starter.pids, std::vector<int>({311, 312, 313}));
    }
    {
        FakeChildSocket starter(path, 0);
        EXPECT_EQ(kw_task_inst_pid_update(pids, 1), -1) << "an answer other than 1";
    }
    ::unlink(path.c_str());
    EXPECT_EQ(kw_task_inst_pid_update(pids, 1), -1) << "no starter";
    EXPECT_EQ(kw_task_inst_pid_update(nullptr, 2), -1);
    unsetenv("VORAX_STEP_ID");
    EXPECT_EQ(kw_task_inst_pid_update(pids, 1), -1) << "not inside a step";
    unsetenv("VORAX_COMM_DIR");
    ::rmdir(comm.c_str());
}

}  // namespace
