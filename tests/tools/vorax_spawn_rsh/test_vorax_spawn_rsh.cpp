// The process manager's remote shell against a fake execution daemon that
// goes on as the master task's starter and then as the task itself.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "command_env.h"
#include "fake_daemon.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/connection_socket.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/auth/kw_handshake.h"
#include "munge_fixture.h"
#include "spawn_peer.h"

namespace {

class SpawnRsh : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        daemon = std::make_unique<FakeDaemon>(spawnAnswer([this](int code, KwStream& s) { serve(code, s); }));
        ASSERT_TRUE(daemon->start());
        // The port is known only once the daemon has started, so this has to follow start().
        env.set("STARTD_STREAM_PORT", std::to_string(daemon->port()));
    }

    // The daemon's part (the step id), the master starter's (ready flag 1,
    // the request, answer 0), then the task's: it says it started, reads
    // its input to the end and echoes it.
    void serve(int code, KwStream& s)
    {
        // Held until the task's part is over, so a test that takes the lock afterwards reads
        // complete records.
        std::lock_guard<std::mutex> g(mtx);
        this->code = code;
        step = answerSpawnStep(s, first);
        // A negative first answer is a refusal and no request follows it. The step id is recorded
        // by then, while pid, io and command keep their initial values.
        if (first < 0) return;
        string cmd;
        if (!xdr_int(s.xdr(), &pid) || !s.route(cmd) || !xdr_int(s.xdr(), &io)) return;
        s.skiprecord();
        command = cmd.chars();
        answerSpawnRequest(s, 0);
        // After the answer the connection carries plain bytes in both directions, no longer XDR
        // records, so the socket is used directly.
        int fd = s.get_fd();
        std::string out = "started\n";
        (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        // The loop below ends when the launcher closes its sending side. The echo goes out only
        // after that, so it arrives only if the launcher passes on the end of its input and still
        // keeps reading output.
        std::string in;
        char buf[256];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
        out = "echo:" + in;
        (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }

    // The step id is in the environment by default; a test passes an empty list to leave it out.
    CommandResult run(const std::vector<std::string>& args, const std::string& input,
                      std::vector<std::string> extra = {"VORAX_STEP_ID=m1.example.com.12.0"})
    {
        return env.run("vorax_spawn_rsh", args, input, extra);
    }

    CommandEnv env;
    std::unique_ptr<FakeDaemon> daemon;
    std::mutex mtx;
    // What the launcher is told after the step id: 1 lets it send the request, a negative value
    // such as -8 refuses it. Set it before run().
    int first = 1;
    int code = 0;
    std::string step;
    int pid = -1;
    int io = -1;
    std::string command;
};

TEST_F(SpawnRsh, StartsTheCommandOnTheMachineAndRelaysInputAndOutput)
{
    // The quotation marks are characters of the argument itself, and the launcher must pass them
    // on unchanged.
    CommandResult r = run({"127.0.0.1", "\"/usr/bin/hydra_pmi_proxy\"", "--control-port", "m1:40000", "--proxy-id",
                           "1"},
                          "line one\nline two\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // "echo:" appears once, before the first line only, because serve() collects the whole input
    // before it answers.
    EXPECT_EQ(r.out, "started\necho:line one\nline two\n") << r.err;
    std::lock_guard<std::mutex> g(mtx);
    EXPECT_EQ(code, CMD_SpawnMpichParallelTaskCmd);
    EXPECT_EQ(step, "m1.example.com.12.0");
    // The words joined as a remote shell joins them; the starter's shell
    // takes the quotes off and becomes the proxy, so the proxy's own end (a
    // signal too) is the task's.
    EXPECT_EQ(command, "exec \"/usr/bin/hydra_pmi_proxy\" --control-port m1:40000 --proxy-id 1");
    EXPECT_EQ(io, 1);
    // The manager is the launcher's parent: here the test itself.
    EXPECT_EQ(pid, static_cast<int>(getpid()));
}

TEST_F(SpawnRsh, RefusalsAndWrongCallsStartNothing)
{
    first = -8;
    CommandResult r = run({"127.0.0.1", "hostname"}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("The spawn request for step m1.example.com.12.0 on 127.0.0.1 was refused (-8)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");

    // A call without a command ends with status 2, while a refusal and a missing step id end with
    // 1.
    r = run({"127.0.0.1"}, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage: vorax_spawn_rsh <host> <command...>"), std::string::npos) << r.err;

    r = run({"127.0.0.1", "hostname"}, "", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("VORAX_STEP_ID is not set"), std::string::npos) << r.err;
    // Of the three runs only the first connected: the other two have to fail before they reach the
    // daemon.
    EXPECT_EQ(daemon->requests().size(), 1u) << "only the refused request reached the daemon";
}

// A fake execution daemon on every address whose starter part starts the
// command as a starter does ("/bin/sh -c", the connection as standard
// input, output and error).
class StartingDaemon {
public:
    // When the listen fails, fd stays negative and no thread is started, so a test checks fd
    // before it uses the port.
    StartingDaemon()
    {
        string err;
        fd = kw_tcp_listen("", 0, 5, &port, err);
        if (fd >= 0) thr = std::thread([this] { run(); });
    }
    // The shutdown makes the blocked accept() fail, which ends run(). The descriptor is closed
    // only after the join, so its number cannot be reused while the thread still accepts on it.
    ~StartingDaemon()
    {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (thr.joinable()) thr.join();
        if (fd >= 0) ::close(fd);
    }
    void run()
    {
        for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) break;
            KwStream s(new ConnectionSocket(c), XDR_DECODE);
            string reason, id, cmd;
            unsigned int route = 0;
            int version = 0, mgr = 0, io = 0, one = 1, zero = 0;
            if (!kw_server_handshake(s, KW_CONN_TCP, reason) || !xdr_u_int(s.xdr(), &route) ||
                !xdr_int(s.xdr(), &version) || !s.route(id) || !s.skiprecord())
                continue;
            // The launcher waits for this 1 before it sends its request, so the record has to be
            // flushed with endofrecord(TRUE) before the stream turns to reading again.
            s.encode();
            xdr_int(s.xdr(), &one);
            s.endofrecord(TRUE);
            s.decode();
            if (!xdr_int(s.xdr(), &mgr) || !s.route(cmd) || !xdr_int(s.xdr(), &io) || !s.skiprecord()) continue;
            s.encode();
            xdr_int(s.xdr(), &zero);
            s.endofrecord(TRUE);
            // Counted only after a complete exchange; a connection that fails on the way does not
            // show in the number.
            connections++;
            // Built before the fork: the process has several threads, and a child that allocated
            // memory could block on a lock that another thread held at that moment.
            std::string command = cmd.chars();
            pid_t k = fork();
            if (k == 0) {
                dup2(c, 0);
                dup2(c, 1);
                dup2(c, 2);
                execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
                // Reached only if the shell could not be started. _exit() keeps the child from
                // running the test program's exit handlers and flushing its buffers a second time.
                _exit(127);
            }
            if (k > 0) children.push_back(k);
        }
        // Waits for each started command, so the thread ends only when they have ended too.
        for (pid_t k : children) waitpid(k, nullptr, 0);
    }
    int fd = -1;
    int port = 0;
    // Written by the thread without a lock, so read it only after the join.
    int connections = 0;
    std::vector<pid_t> children;
    std::thread thr;
};

TEST(SpawnRshUnderHydra, MpiexecRunsAnMpiProgramOnTheOtherMachineThroughIt)
{
    if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
    if (access("/usr/bin/mpiexec", X_OK) != 0 || access("/usr/bin/mpicc", X_OK) != 0)
        GTEST_SKIP() << "mpich is not installed";
    char tmpl[] = "/tmp/vorax-hydra-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // Each process prints the sum of all ranks. With two processes that is 0 + 1 = 1, which both
    // can print only if they reached each other.
    std::ofstream(dir + "/hello.c")
        << "#include <mpi.h>\n#include <stdio.h>\nint main(int c, char** v) { int r, n, s; MPI_Init(&c, &v);\n"
           "MPI_Comm_rank(MPI_COMM_WORLD, &r); MPI_Comm_size(MPI_COMM_WORLD, &n);\n"
           "MPI_Allreduce(&r, &s, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);\n"
           "printf(\"rank %d of %d sum %d\\n\", r, n, s); MPI_Finalize(); return 0; }\n";
    ASSERT_EQ(std::system(("/usr/bin/mpicc -o " + dir + "/hello " + dir + "/hello.c").c_str()), 0);
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    // The second machine is a loopback address hydra does not take for
    // its own: it calls the launcher for it.
    std::ofstream(dir + "/hosts") << host << "\n127.0.0.2\n";
    StartingDaemon daemon;
    ASSERT_GE(daemon.fd, 0);
    // Two processes over two hosts give one to each, so hydra needs the launcher once, for
    // 127.0.0.2. The port variable leads the launcher to the daemon above.
    CommandResult r = run_command("/usr/bin/mpiexec",
                                  {"-launcher", "rsh", "-launcher-exec", std::string(VORAX_BIN_DIR) + "/vorax_spawn_rsh",
                                   "-f", dir + "/hosts", "-n", "2", dir + "/hello"},
                                  {"VORAX_STEP_ID=m1.example.com.12.0",
                                   "VORAX_STARTD_PORT=" + std::to_string(daemon.port)},
                                  "", 60000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("rank 0 of 2 sum 1\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("rank 1 of 2 sum 1\n"), std::string::npos) << r.out << r.err;
    ::shutdown(daemon.fd, SHUT_RDWR);
    // Makes the connection count readable here. The destructor then finds the thread no longer
    // joinable and only closes the socket.
    daemon.thr.join();
    EXPECT_EQ(daemon.connections, 1) << "one spawn connection: none for hydra's own machine";
    (void)!std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
