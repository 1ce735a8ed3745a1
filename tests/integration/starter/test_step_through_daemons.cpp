// A serial step of a test user through the real starter program, between
// a stand-in execution daemon (which spawns the starter with its command
// line, hands it the job with 88 and takes its reports 63 and 117) and a
// stand-in job queue daemon on loopback (credentials 81, executable 59).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cgroup_sandbox.h"
#include "child_process.h"
#include "cluster_run.h"
#include "file_text.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/status/status_file.h"
#include "kwapi/trans/machine_queue.h"
#include "records/command/query_parms.h"
#include "records/job/job.h"
#include "records/job/kw_limit.h"
#include "records/job/status.h"
#include "kwapi/trans/starter_protocol.h"
#include "kwapi/trans/trans_action.h"
#include "free_port.h"
#include "munge_fixture.h"
#include "step_user.h"
#include "wait_for.h"

namespace {

std::string helper(const char* name)
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    return self.substr(0, self.rfind('/')) + "/" + name;
}

// In the cgroup2 directory group when one is given.
pid_t spawn(const std::vector<std::string>& argv, const std::string& config, const std::string& group = "")
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!group.empty()) {
            int fd = open((group + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || write(fd, "0", 1) != 1) _exit(126);
            close(fd);
        }
        setenv("VORAX_CONFIG", config.c_str(), 1);
        std::vector<char*> av;
        for (auto& a : argv)
            av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    return pid;
}

class StepThroughDaemons : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root to run a step as another user";
        MungeDaemon* munge = MungeDaemon::shared();
        if (!munge)
            GTEST_SKIP() << "no munged for the job queue daemon's connections";
        dir = make_temp_dir("starter-e2e");
        chmod(dir.c_str(), 0755);
        user = "vxsd" + std::to_string(getpid());
        home = dir + "/home";
        ASSERT_TRUE(make_step_user(user, home, uid, gid)) << user;
        comm = dir + "/comm";
        mkdir(comm.c_str(), 0755);
        execute = dir + "/execute";
        mkdir(execute.c_str(), 0755);
        write("prolog", "#!/bin/sh\nid -u > " + dir + "/prolog.out\n");
        write("epilog", "#!/bin/sh\nenv > " + dir + "/epilog.out\n");
        write("ueprolog", "#!/bin/sh\necho \"env FOO=bar\"\n");
        write("mail.sh", "#!/bin/sh\necho \"ARGS $*\" >> " + dir + "/mail.log\ncat >> " + dir + "/mail.log\n");
        served = dir + "/served.sh";
        write("served.sh",
              "#!/bin/sh\n"
              "echo \"uid=$(id -u) gid=$(id -g) groups=$(id -G)\"\n"
              "echo \"umask=$(umask) as=$(ulimit -v) cwd=$(pwd)\"\n"
              "env | sort\n");
    }
    void TearDown() override
    {
        endStarters();
        for (pid_t p : {startd, schedd}) {
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        }
        if (!user.empty())
            remove_step_user(user);
        if (!dir.empty())
            std::system(("rm -rf " + dir).c_str());
    }
    // The starter leaves its parent's process group for a session of its
    // own, so the end of the execution daemon's stand-in does not end it:
    // a starter a case left running (an assertion returned early) would
    // outlive the test program with its output open. Stopped, the stand-in
    // cannot reap its children, so the pids read are still theirs: each is
    // ended with its process group (the starter's own once it has its
    // session).
    void endStarters()
    {
        int st = 0;
        if (startd <= 0 || kill(startd, SIGSTOP) != 0 || waitpid(startd, &st, WUNTRACED) != startd) return;
        if (!WIFSTOPPED(st)) {
            startd = -1;   // ended and reaped: its children went to another parent
            return;
        }
        DIR* d = opendir("/proc");
        if (d == nullptr) return;
        while (struct dirent* e = readdir(d)) {
            pid_t p = std::atoi(e->d_name);
            _ProcInfo info;
            if (p > 1 && read_stat(std::string("/proc/") + e->d_name + "/stat", info) && info.ppid == startd) {
                kill(-p, SIGKILL);
                kill(p, SIGKILL);
            }
        }
        closedir(d);
    }
    void write(const std::string& name, const std::string& text)
    {
        std::string p = dir + "/" + name;
        std::ofstream(p) << text;
        chmod(p.c_str(), 0755);
    }
    // Starts both daemons; the execution daemon spawns the starter for the
    // step with the extra options of the job.
    void startStep(const std::vector<std::string>& extra)
    {
        int port = free_loopback_port();
        std::string config = dir + "/Vorax_config";
        std::ofstream(config) << "COMM = " << comm << "\nEXECUTE = " << execute << "\nJOB_PROLOG = " << dir
                              << "/prolog\nJOB_EPILOG = " << dir << "/epilog\nJOB_USER_PROLOG = " << dir
                              << "/ueprolog\nSTARTER = " << VORAX_BIN_DIR << "/Vorax_starter\nSTARTER_LOG = " << dir
                              << "/StarterLog\nSTARTER_DEBUG = D_FULLDEBUG D_STARTD\nSCHEDD_STREAM_PORT = " << port
                              << "\nMAIL = " << dir << "/mail.sh\n";
        scheddEvents = dir + "/schedd.events";
        std::string scheddReady = dir + "/schedd.ready";
        schedd = spawn({helper("helper_starter_fake_schedd"), "--port", std::to_string(port), "--events", scheddEvents,
                        "--ready", scheddReady, "--exec", served, "--user", user, "--uid", std::to_string(uid),
                        "--gid", std::to_string(gid)},
                       config);
        EXPECT_TRUE(wait_for([&] { return !read_file(scheddReady).empty(); }, 10000));
        events = dir + "/startd.events";
        std::string ready = dir + "/startd.ready";
        std::vector<std::string> args{helper("helper_starter_fake_startd"), "--comm", comm, "--events", events,
                                      "--ready", ready, "--spawn", std::string(VORAX_BIN_DIR) + "/Vorax_starter",
                                      prestarted ? "--prestart" : "--step", stepId, "--user", user, "--uid", std::to_string(uid), "--gid",
                                      std::to_string(gid), "--initdir", home, "--exec", "task.sh"};
        args.insert(args.end(), extra.begin(), extra.end());
        startd = spawn(args, config, startdGroup);
    }
    // Waits for the starter's end; the execution daemon's events.
    std::string waitEnd()
    {
        EXPECT_TRUE(wait_for([&] { return read_file(events).find("starter exit=") != std::string::npos; }, 30000))
            << read_file(events);
        scheddText = read_file(scheddEvents);
        return read_file(events);
    }
    std::string runStep(const std::vector<std::string>& extra)
    {
        startStep(extra);
        return waitEnd();
    }
    // The starter's pid once its task runs; -1 when it never got there or
    // has ended already: reaped, its pid may be another process's by the
    // time a case signals it.
    int starterWhenRunning()
    {
        EXPECT_TRUE(wait_for([&] { return read_file(events).find("state=4") != std::string::npos; }, 20000))
            << read_file(events);
        std::string text = read_file(events);
        size_t p = text.find("spawned pid=");
        if (p == std::string::npos || text.find("state=4") == std::string::npos ||
            text.find("starter exit=") != std::string::npos)
            return -1;
        return std::atoi(text.c_str() + p + 12);
    }

    // Signals the case's starter (its command line names the case's
    // communication directory), never a process that took its pid.
    bool signalStarter(int pid, int sig) const { return signal_if_command_has(pid, comm, sig); }

    // A step whose task waits for a signal; the starter's pid once it runs.
    int runningStarter()
    {
        write("served.sh", "#!/bin/sh\ntrap 'exit 0' TERM QUIT\nwhile :; do sleep 0.05; done\n");
        startStep({});
        return starterWhenRunning();
    }

    std::string dir, user, home, comm, execute, served, scheddText, events, scheddEvents;
    std::string stepId = "node1.example.com.7.0";
    bool prestarted = false;
    std::string startdGroup;   // a cgroup2 directory the execution daemon's stand-in starts in
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t startd = -1, schedd = -1;
};

TEST_F(StepThroughDaemons, SerialStepRunsAsTheUserAndIsReported)
{
    // A longer file left from an earlier run where the executable goes.
    std::string run = execute + "/" + stepId;
    mkdir(run.c_str(), 0755);
    std::ofstream(run + "/task.sh") << std::string(100000, 'x');
    std::string ev = runStep({"--notify", "start"});

    // Reports in order: set-up complete, running, tasks ended, completed.
    size_t s2 = ev.find("63 step=" + stepId + " route=0x5400003f state=2");
    size_t s4 = ev.find("state=4", s2);
    size_t t117 = ev.find("117 step=" + stepId, s4);
    size_t s11 = ev.find("state=11 exit=0", t117);
    EXPECT_NE(s2, std::string::npos) << ev;
    EXPECT_NE(s4, std::string::npos) << ev;
    EXPECT_NE(t117, std::string::npos) << ev;
    EXPECT_NE(s11, std::string::npos) << ev;
    EXPECT_NE(ev.find("starter exit=0"), std::string::npos) << ev;
    EXPECT_NE(scheddText.find("81 step=" + stepId), std::string::npos) << scheddText;
    EXPECT_NE(scheddText.find("59 step=" + stepId), std::string::npos) << scheddText;

    // The run directory is the user's alone; the executable is the one
    // served, byte for byte, over the longer leftover.
    struct stat st;
    ASSERT_EQ(stat(run.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(read_file(run + "/task.sh"), read_file(served));

    EXPECT_EQ(read_file(dir + "/prolog.out"), "0\n");
    std::string out = read_file(home + "/task.out");
    EXPECT_NE(out.find("uid=" + std::to_string(uid) + " gid=" + std::to_string(gid)), std::string::npos) << out;
    EXPECT_NE(out.find("umask=0022 as=unlimited cwd=" + home), std::string::npos) << out;
    EXPECT_NE(out.find("VORAX_STEP_ID=" + stepId), std::string::npos) << out;
    EXPECT_NE(out.find("VORAX_JOB_NAME=job7"), std::string::npos) << out;
    EXPECT_NE(out.find("FOO=bar"), std::string::npos) << out;
    EXPECT_NE(read_file(dir + "/epilog.out").find("VORAX_JOB_STEP_EXIT_CODE=0"), std::string::npos);

    // Notification "start": the user got the start-up mail.
    std::string mail = read_file(dir + "/mail.log");
    EXPECT_NE(mail.find(user), std::string::npos) << mail;
    EXPECT_NE(mail.find("Your job step, \"" + stepId + "\" has started."), std::string::npos) << mail;
}

TEST_F(StepThroughDaemons, RootJobEndsRejectedBeforeAnyProlog)
{
    uid = 0;
    gid = 0;
    std::string ev = runStep({});
    EXPECT_NE(ev.find("state=12"), std::string::npos) << ev;
    EXPECT_NE(ev.find("starter exit=0"), std::string::npos) << ev;
    EXPECT_TRUE(read_file(dir + "/prolog.out").empty()) << "no prolog ran";
}

TEST_F(StepThroughDaemons, OrderSignalsEndTheStepWithTheirState)
{
    struct Case {
        int sig;
        int state;
    };
    const std::vector<Case> cases = {
        {SIGTSTP, 15}, {SIGTERM, 15}, {SIGINT, 13}, {SIGQUIT, 13}, {SIGUSR2, 15},
        {SIGHUP, 12},   // a reconfiguration order while a job is assigned rejects it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        int starter = runningStarter();
        ASSERT_GT(starter, 0);
        EXPECT_TRUE(signalStarter(starter, c.sig));
        std::string ev = waitEnd();
        EXPECT_NE(ev.find("state=" + std::to_string(c.state) + " "), std::string::npos) << ev;
        EXPECT_NE(ev.find("starter exit=0"), std::string::npos) << ev;
        for (pid_t* p : {&startd, &schedd}) {
            kill(*p, SIGKILL);
            waitpid(*p, nullptr, 0);
            *p = -1;
        }
        unlink(events.c_str());
        unlink(scheddEvents.c_str());
        unlink((dir + "/schedd.ready").c_str());
    }
}

TEST_F(StepThroughDaemons, MissingShellIsAStartupFailureThatRejectsTheStep)
{
    std::string ev = runStep({"--shell", "/nonexistent/sh"});
    EXPECT_NE(ev.find("state=12"), std::string::npos) << ev;
    EXPECT_NE(ev.find("starter exit=0"), std::string::npos) << ev;
    // The child reported its failure to its starter (87) on the child socket.
    std::string text = ev.substr(ev.find("spawned pid=") + 12);
    std::string log = read_file(dir + "/StarterLog." + std::to_string(std::atoi(text.c_str())));
    EXPECT_NE(log.find("Received startup failure message from child starter"), std::string::npos) << log;
    EXPECT_NE(log.find("Cannot exec process for program"), std::string::npos) << log;
}

// An order of the execution daemon to its starter: the code and a body
// (the body also reads an answer when the order has one).
class OrderOut : public OutboundTransAction {
public:
    OrderOut(int code, std::function<int(KwStream&)> body)
        : OutboundTransAction(code, KW_SOCK_STREAM), body(std::move(body))
    {
        sourceDaemon = KW_ROUTE_STARTD;
        targetDaemon = KW_ROUTE_STARTER;
    }
    void do_command() override
    {
        status = status && body(*stream);
        sent = status;
    }
    std::function<int(KwStream&)> body;
    int sent = 0;
};

int endRecord(KwStream& s)
{
    return s.endofrecord(TRUE);
}

// Sends one order to a socket of the starter; whether it went out whole.
int sendOrder(const std::string& socketPath, int code, std::function<int(KwStream&)> body)
{
    MachineQueue q("starter", socketPath.c_str());
    OrderOut* t = new OrderOut(code, std::move(body));
    t->get_ref(nullptr);
    q.enQueue(t, nullptr);
    q.drain(10000);
    int sent = t->sent;
    t->rel_ref(nullptr);
    q.shutdown();
    return sent;
}

// A parallel step's starter on the master task's machine: the whole job
// from the job queue daemon (88), the machine file, READY, and the master
// task only on the execution daemon's order (64).
TEST_F(StepThroughDaemons, ParallelStepReportsReadyAndStartsItsMasterOnTheOrder)
{
    startStep({"--jobtype", "1"});
    ASSERT_TRUE(wait_for([&] { return read_file(events).find("state=2 ") != std::string::npos; }, 20000))
        << read_file(events);
    std::string ev = read_file(events);
    int starter = std::atoi(ev.c_str() + ev.find("spawned pid=") + 12);
    std::string sched = read_file(scheddEvents);
    EXPECT_NE(sched.find("88 step=" + stepId), std::string::npos) << sched;
    EXPECT_NE(sched.find("88 sent=1 steps=3"), std::string::npos) << sched;
    EXPECT_NE(sched.find("88 ack=1"), std::string::npos) << sched;
    std::string log = read_file(dir + "/StarterLog." + std::to_string(starter));
    EXPECT_NE(log.find("Step node1.example.com.7.1 came with step node1.example.com.7.0 to run"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Step node1.example.com.7.2 came with step node1.example.com.7.0 to run"), std::string::npos)
        << log;
    std::string machineFile = execute + "/" + stepId + ".machinefile";
    struct stat st;
    ASSERT_EQ(stat(machineFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::string lines = read_file(machineFile);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    // Nothing runs before the order.
    usleep(300000);
    EXPECT_EQ(read_file(events).find("state=4"), std::string::npos) << read_file(events);
    EXPECT_EQ(sendOrder(StarterProtocol::starterCommandPath(comm, starter), CMD_InitiateExec, endRecord), 1);
    ev = waitEnd();
    EXPECT_NE(ev.find("state=4 "), std::string::npos) << ev;
    EXPECT_NE(ev.find("state=11 "), std::string::npos) << ev;
    EXPECT_NE(ev.find("starter exit=0"), std::string::npos) << ev;
    std::string out = read_file(home + "/task.out");
    EXPECT_NE(out.find("VORAX_HOSTFILE=" + machineFile), std::string::npos) << out;
    EXPECT_NE(stat(machineFile.c_str(), &st), 0) << "the machine file goes with the step";
}

// An MPICH step's master starter: its listen port reaches the job queue
// daemon (164) and the old output file, the user's, is removed as the user
// before the tasks append to it.
TEST_F(StepThroughDaemons, MpichMasterSendsItsPortAndRemovesTheOldOutput)
{
    std::string oldOut = home + "/task.out";
    std::ofstream(oldOut) << "from an earlier run\n";
    ASSERT_EQ(chown(oldOut.c_str(), uid, gid), 0);
    startStep({"--jobtype", "1", "--mpich"});
    ASSERT_TRUE(wait_for([&] { return read_file(events).find("state=2 ") != std::string::npos; }, 20000))
        << read_file(events);
    std::string ev = read_file(events);
    int starter = std::atoi(ev.c_str() + ev.find("spawned pid=") + 12);
    std::string sched = read_file(scheddEvents);
    size_t at = sched.find("164 step=" + stepId + " port=");
    ASSERT_NE(at, std::string::npos) << sched;
    int port = std::atoi(sched.c_str() + sched.find("port=", at) + 5);
    EXPECT_GT(port, 0);
    std::string log = read_file(dir + "/StarterLog." + std::to_string(starter));
    EXPECT_NE(log.find("Mpich Master Port is " + std::to_string(port)), std::string::npos) << log;
    EXPECT_NE(log.find("Remove the output file (" + oldOut + ")"), std::string::npos) << log;
    EXPECT_EQ(read_file(oldOut).find("from an earlier run"), std::string::npos);
    EXPECT_EQ(sendOrder(StarterProtocol::starterCommandPath(comm, starter), CMD_InitiateExec, endRecord), 1);
    ev = waitEnd();
    EXPECT_NE(ev.find("state=11 "), std::string::npos) << ev;
    std::string out = read_file(oldOut);
    EXPECT_NE(out.find("VORAX_TOTAL_TASKS=1"), std::string::npos) << out;
}

// The master host and port (163) give the starter its queue to the master;
// a task's end reported to the master's port (168) by a signal 24 with the
// limit flag asks the job queue daemon once to remove the step (166).
TEST_F(StepThroughDaemons, MpichTaskStatusOnTheMasterPortRemovesTheStepOnce)
{
    startStep({"--jobtype", "1", "--mpich"});
    ASSERT_TRUE(wait_for([&] { return read_file(scheddEvents).find("164 step=") != std::string::npos; }, 20000))
        << read_file(scheddEvents);
    ASSERT_TRUE(wait_for([&] { return read_file(events).find("state=2 ") != std::string::npos; }, 20000))
        << read_file(events);
    std::string ev = read_file(events);
    int starter = std::atoi(ev.c_str() + ev.find("spawned pid=") + 12);
    std::string sched = read_file(scheddEvents);
    int port = std::atoi(sched.c_str() + sched.find("port=", sched.find("164 step=")) + 5);
    ASSERT_GT(port, 0);
    EXPECT_EQ(sendOrder(StarterProtocol::starterCommandPath(comm, starter), CMD_SendMasterPortCmd,
                        [port](KwStream& s) {
                            int p = port;
                            string host("localhost");
                            return (xdr_int(s.xdr(), &p) && s.route(host) && s.endofrecord(TRUE)) ? 1 : 0;
                        }),
              1);
    std::string logFile = dir + "/StarterLog." + std::to_string(starter);
    EXPECT_TRUE(wait_for(
        [&] {
            return read_file(logFile).find("Mpich Master Host Name is localhost , master_port number " +
                                           std::to_string(port)) != std::string::npos;
        },
        5000))
        << read_file(logFile);
    for (int i = 0; i < 2; ++i) {
        MachineQueue q(MachineQueue::STREAM_QUEUE, "localhost", "127.0.0.1", port);
        OrderOut* t = new OrderOut(CMD_SendTaskStatusCmd, [i](KwStream& s) {
            int task = 1 + i, status = SIGXCPU, limit = 1;
            return (xdr_int(s.xdr(), &task) && xdr_int(s.xdr(), &status) && xdr_int(s.xdr(), &limit) &&
                    s.endofrecord(TRUE))
                       ? 1
                       : 0;
        });
        t->sourceDaemon = KW_ROUTE_STARTER;
        t->get_ref(nullptr);
        q.enQueue(t, nullptr);
        q.drain(10000);
        EXPECT_EQ(t->sent, 1);
        t->rel_ref(nullptr);
        q.shutdown();
    }
    EXPECT_TRUE(wait_for([&] { return read_file(logFile).find("The Task, 2, Limit exceeded") != std::string::npos; },
                         5000))
        << read_file(logFile);
    // The starter logs the limit before its 166 reaches the job queue
    // daemon: the event is waited for.
    size_t first = std::string::npos;
    EXPECT_TRUE(wait_for(
        [&] {
            sched = read_file(scheddEvents);
            first = sched.find("166 step=" + stepId);
            return first != std::string::npos;
        },
        5000));
    ASSERT_NE(first, std::string::npos) << sched;
    // The node is the sending machine's name.
    EXPECT_NE(sched.find("The Task, 1, on node (", first), std::string::npos) << sched;
    EXPECT_NE(sched.find(") is terminated due to Limits exceeded", first), std::string::npos) << sched;
    EXPECT_EQ(sched.find("166 step=", first + 1), std::string::npos) << "one removal only: " << sched;
    EXPECT_TRUE(signalStarter(starter, StarterProtocol::SIG_TERMINATE_NOT_OK));
    ev = waitEnd();
    EXPECT_NE(ev.find("starter exit=0"), std::string::npos) << ev;
}

TEST_F(StepThroughDaemons, CompleteOrderOnTheStartersSocketCompletesTheStep)
{
    int starter = runningStarter();
    ASSERT_GT(starter, 0);
    EXPECT_EQ(sendOrder(StarterProtocol::starterCommandPath(comm, starter), CMD_CompleteJob, endRecord), 1);
    std::string ev = waitEnd();
    EXPECT_NE(ev.find("state=11 "), std::string::npos) << ev;
    EXPECT_NE(ev.find("starter exit=0"), std::string::npos) << ev;
}

TEST_F(StepThroughDaemons, JobUsersOrderOnTheChildSocketChangesNothing)
{
    int starter = runningStarter();
    ASSERT_GT(starter, 0);
    std::string childSocket = comm + "/." + stepId + "_child_sun";
    struct stat st;
    ASSERT_EQ(stat(childSocket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, uid);
    // The job's user may reach this socket, but only to report a start-up
    // failure: a complete order from it is refused.
    pid_t c = fork();
    if (c == 0) {
        if (setgid(gid) != 0 || setuid(uid) != 0)
            _exit(3);
        sendOrder(childSocket, CMD_CompleteJob, endRecord);
        _exit(0);
    }
    int status = 0;
    waitpid(c, &status, 0);
    // The order is a daemon's: refused on the sender's identity, and logged.
    std::string logFile = dir + "/StarterLog." + std::to_string(starter);
    std::string refusal = "(uid " + std::to_string(uid) + ") at ";
    EXPECT_TRUE(wait_for([&] { return read_file(logFile).find("CompleteJob (89) is sent by daemons only") !=
                                      std::string::npos; },
                         5000))
        << read_file(logFile);
    std::string log = read_file(logFile);
    EXPECT_NE(log.find(refusal), std::string::npos) << log;
    EXPECT_EQ(log.find("Received COMPLETE JOB command"), std::string::npos) << log;
    EXPECT_EQ(read_file(events).find("state=11"), std::string::npos) << read_file(events);
    EXPECT_TRUE(signalStarter(starter, SIGINT));
    std::string ev = waitEnd();
    EXPECT_NE(ev.find("state=13 "), std::string::npos) << ev;
}

TEST_F(StepThroughDaemons, PrestartedStarterTakesItsJobWith128)
{
    prestarted = true;
    std::string ev = runStep({});
    EXPECT_NE(ev.find("129 pid="), std::string::npos) << ev;
    EXPECT_NE(ev.find("128 ack=1"), std::string::npos) << ev;
    size_t s4 = ev.find("state=4");
    EXPECT_NE(s4, std::string::npos) << ev;
    EXPECT_NE(ev.find("state=11 exit=0", s4), std::string::npos) << ev;
    EXPECT_NE(ev.find("starter exit=0"), std::string::npos) << ev;
}

// A job handed over with steps besides the one to run: the starter runs
// the step it was given by id, never the job's first; a prestarted starter,
// told its step only by the job it gets, takes no job of several steps.
TEST_F(StepThroughDaemons, TheStarterRunsTheStepItIsGivenNotTheJobsFirst)
{
    stepId = "node1.example.com.7.1";
    std::string ev = runStep({"--steps", "3"});
    EXPECT_NE(ev.find("63 step=node1.example.com.7.1 route=0x5400003f state=2"), std::string::npos) << ev;
    EXPECT_NE(ev.find("state=11 exit=0"), std::string::npos) << ev;
    EXPECT_EQ(ev.find("step=node1.example.com.7.0"), std::string::npos) << ev;
    EXPECT_EQ(ev.find("step=node1.example.com.7.2"), std::string::npos) << ev;
    EXPECT_NE(scheddText.find("59 step=node1.example.com.7.1"), std::string::npos) << scheddText;
    EXPECT_EQ(scheddText.find("step=node1.example.com.7.0"), std::string::npos) << scheddText;
    std::string out = read_file(home + "/task.out");
    EXPECT_NE(out.find("VORAX_STEP_ID=node1.example.com.7.1\n"), std::string::npos) << out;
}

TEST_F(StepThroughDaemons, APrestartedStarterTakesNoJobOfSeveralSteps)
{
    prestarted = true;
    stepId = "node1.example.com.7.1";
    std::string ev = runStep({"--steps", "2"});
    // The starter acknowledges the job and then exits: the stand-in may
    // record its end before the acknowledgement it has read.
    EXPECT_TRUE(wait_for([&] { return read_file(events).find("128 ack=") != std::string::npos; }, 10000)) << ev;
    ev = read_file(events);
    EXPECT_NE(ev.find("128 ack=1"), std::string::npos) << ev;
    EXPECT_NE(ev.find("starter exit=6"), std::string::npos) << ev;
    EXPECT_EQ(ev.find("63 step="), std::string::npos) << ev;
    EXPECT_EQ(scheddText.find("59 step="), std::string::npos) << scheddText;
    size_t p = ev.find("spawned pid=");
    ASSERT_NE(p, std::string::npos) << ev;
    std::string log = read_file(dir + "/StarterLog." + std::to_string(std::atoi(ev.c_str() + p + 12)));
    EXPECT_NE(log.find("holds 2 steps, not the one step to run"), std::string::npos) << log;
}

TEST_F(StepThroughDaemons, RecoveryOfARunningStepVacatesItAndRunsThePendingEpilog)
{
    struct Case {
        int saved;
        const char* final;
    };
    const std::vector<Case> cases = {{Status::PENDING, "state=12 "}, {Status::RUNNING, "state=15 "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        unlink((dir + "/epilog.out").c_str());
        {
            // What the lost starter left in the execute directory.
            StatusFile::setDirectory(execute.c_str());
            StatusFile file{string(stepId.c_str())};
            ASSERT_NE(file.create(), StatusFile::FAILED);
            Status old;
            old.stateValue = c.saved;
            ASSERT_EQ(file.saveStatus(old), StatusFile::OK);
            int pending = 1, none = 0;
            ASSERT_EQ(file.save(StatusFile::EPILOG_PENDING, &pending), StatusFile::OK);
            ASSERT_EQ(file.save(StatusFile::UE_EPILOG_PENDING, &none), StatusFile::OK);
        }
        std::string ev = runStep({"--recover"});
        EXPECT_NE(ev.find(c.final), std::string::npos) << ev;
        EXPECT_NE(ev.find("starter exit=0"), std::string::npos) << ev;
        EXPECT_TRUE(read_file(dir + "/prolog.out").empty()) << "recovery runs no prolog";
        EXPECT_FALSE(read_file(dir + "/epilog.out").empty()) << "the pending epilog ran";
        // Whatever the step, recovery runs the MPICH job manager, whose end
        // also removes the machine file.
        size_t at = ev.find("spawned pid=");
        ASSERT_NE(at, std::string::npos) << ev;
        std::string log = read_file(dir + "/StarterLog." + std::to_string(std::atoi(ev.c_str() + at + 12)));
        EXPECT_NE(log.find("MpichMgr::cleanupJob: Removing machine file file:"), std::string::npos) << log;
        for (pid_t* p : {&startd, &schedd}) {
            kill(*p, SIGKILL);
            waitpid(*p, nullptr, 0);
            *p = -1;
        }
        unlink(events.c_str());
        unlink((dir + "/schedd.ready").c_str());
    }
}

TEST_F(StepThroughDaemons, HardLimitOrderRemovesTheStep)
{
    int starter = runningStarter();
    ASSERT_GT(starter, 0);
    int sent = sendOrder(StarterProtocol::starterCommandPath(comm, starter), CMD_JobLimit, [](KwStream& s) {
        int type = 2;   // hard wall clock
        KwLimit limit(KwLimit::WALL_CLOCK);
        limit.hard = 60;
        limit.soft = 50;
        return (xdr_int(s.xdr(), &type) && limit.route(s) && s.endofrecord(TRUE)) ? 1 : 0;
    });
    EXPECT_EQ(sent, 1);
    std::string ev = waitEnd();
    EXPECT_NE(ev.find("state=13 "), std::string::npos) << ev;
}

TEST_F(StepThroughDaemons, MovedJobQueueDaemonIsSavedInTheStatusFile)
{
    int starter = runningStarter();
    ASSERT_GT(starter, 0);
    int ack = 0;
    int sent = sendOrder(StarterProtocol::starterCommandPath(comm, starter), CMD_MoveSpoolJobs, [&](KwStream& s) {
        string host("newschedd.example.com");
        if (!s.route(host) || !s.endofrecord(TRUE))
            return 0;
        s.decode();
        return (xdr_int(s.xdr(), &ack) && s.skiprecord()) ? 1 : 0;
    });
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(ack, 1);
    StatusFile::setDirectory(execute.c_str());
    StatusFile file{string(stepId.c_str())};
    string saved;
    EXPECT_EQ(file.restore(StatusFile::SCHEDD_HOST, &saved), StatusFile::OK);
    EXPECT_EQ(std::string(saved.chars()), "newschedd.example.com");
    EXPECT_TRUE(signalStarter(starter, SIGINT));
    waitEnd();
}

TEST_F(StepThroughDaemons, PingPreemptAndResumeOnTheStartersSocket)
{
    int starter = runningStarter();
    ASSERT_GT(starter, 0);
    std::string socket = StarterProtocol::starterCommandPath(comm, starter);
    int answer = 0;
    EXPECT_EQ(sendOrder(socket, CMD_Ping,
                        [&](KwStream& s) {
                            if (!s.endofrecord(TRUE))
                                return 0;
                            s.decode();
                            return (xdr_int(s.xdr(), &answer) && s.skiprecord()) ? 1 : 0;
                        }),
              1);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(sendOrder(socket, CMD_PreemptJob, endRecord), 1);
    EXPECT_TRUE(wait_for([&] { return read_file(events).find("state=18 ") != std::string::npos; }, 5000))
        << read_file(events);
    size_t preempted = read_file(events).find("state=18 ");
    EXPECT_EQ(sendOrder(socket, CMD_JobResume, endRecord), 1);
    EXPECT_TRUE(wait_for([&] { return read_file(events).find("state=4 ", preempted) != std::string::npos; }, 5000))
        << read_file(events);
    EXPECT_TRUE(signalStarter(starter, SIGINT));
    std::string ev = waitEnd();
    EXPECT_NE(ev.find("state=13 "), std::string::npos) << ev;
}

// The starter in a tracked starter's group (one the test makes, with its
// task group): the task enters the task group before it runs, the starter
// stays where it was, and with the tasks frozen the starter still answers
// the preempt and reports the step preempted, then the resume.
TEST_F(StepThroughDaemons, UnderCgroupTrackingTheTaskRunsInTheTaskGroupAndTheStarterAnswersWhileItIsFrozen)
{
    CgroupSandbox box("vorax-starter-tasks");
    if (!box.ready()) GTEST_SKIP() << "cgroup tracking cannot be shown here: " << box.why();
    const std::string group = box.path() + "/starter.node1.example.com.7.0";
    const std::string tasks = group + "/tasks";
    ASSERT_EQ(0, mkdir(group.c_str(), 0755));
    ASSERT_EQ(0, mkdir(tasks.c_str(), 0755));
    startdGroup = group;
    int starter = runningStarter();
    ASSERT_GT(starter, 0);
    auto members = [](const std::string& g) {
        std::vector<int> out;
        std::ifstream in(g + "/cgroup.procs");
        for (int p; in >> p;) out.push_back(p);
        return out;
    };
    auto has = [](const std::vector<int>& v, int p) { return std::find(v.begin(), v.end(), p) != v.end(); };
    EXPECT_FALSE(members(tasks).empty());
    EXPECT_TRUE(has(members(group), starter));
    EXPECT_FALSE(has(members(tasks), starter));

    auto freeze = [&](const char* on) { std::ofstream(tasks + "/cgroup.freeze") << on; };
    freeze("1");
    ASSERT_TRUE(wait_for([&] { return read_file(tasks + "/cgroup.events").find("frozen 1") != std::string::npos; },
                         5000));
    std::string socket = StarterProtocol::starterCommandPath(comm, starter);
    EXPECT_EQ(sendOrder(socket, CMD_PreemptJob, endRecord), 1);
    EXPECT_TRUE(wait_for([&] { return read_file(events).find("state=18 ") != std::string::npos; }, 5000))
        << read_file(events);
    size_t preempted = read_file(events).find("state=18 ");
    freeze("0");
    EXPECT_EQ(sendOrder(socket, CMD_JobResume, endRecord), 1);
    EXPECT_TRUE(wait_for([&] { return read_file(events).find("state=4 ", preempted) != std::string::npos; }, 5000))
        << read_file(events);
    EXPECT_TRUE(signalStarter(starter, SIGINT));
    std::string ev = waitEnd();
    EXPECT_NE(ev.find("state=13 "), std::string::npos) << ev;
}

TEST_F(StepThroughDaemons, InboundCommandsOfARunningStarter)
{
    int starter = runningStarter();
    ASSERT_GT(starter, 0);
    std::string socket = StarterProtocol::starterCommandPath(comm, starter);

    // 88 from a restarted daemon: the job back and the starter's pid.
    std::string jobId;
    int pid = 0;
    EXPECT_EQ(sendOrder(socket, CMD_SendJobStep,
                        [&](KwStream& s) {
                            if (!s.endofrecord(TRUE))
                                return 0;
                            s.decode();
                            s.setRouteFlag(StarterProtocol::JOB_BACK);
                            Job* j = Job::createNew();
                            j->get_ref(nullptr);
                            int ok = j->route(s) && xdr_int(s.xdr(), &pid) && s.skiprecord();
                            jobId = j->id().chars();
                            j->rel_ref(nullptr);
                            return ok;
                        }),
              1);
    EXPECT_EQ(pid, starter);
    EXPECT_EQ(jobId, "node1.example.com.7");

    // 31: the job under the query's route word, then the ending integer 9.
    int ending = 0;
    std::string queried;
    EXPECT_EQ(sendOrder(socket, CMD_QueryJobs,
                        [&](KwStream& s) {
                            QueryParms* q = new QueryParms();
                            q->get_ref(nullptr);
                            int ok = s.route(static_cast<Element* const&>(static_cast<Element*>(q))) &&
                                     s.endofrecord(TRUE);
                            q->rel_ref(nullptr);
                            if (!ok)
                                return 0;
                            s.decode();
                            s.setRouteFlag(0x5100001fu);
                            Element* j = nullptr;
                            Element* end = nullptr;
                            ok = s.route(j) && s.route(end) && s.skiprecord();
                            if (Job* job = dynamic_cast<Job*>(j))
                                queried = job->id().chars();
                            if (end)
                                end->to_int(ending);
                            if (Context* c = dynamic_cast<Context*>(j)) {
                                c->get_ref(nullptr);
                                c->rel_ref(nullptr);
                            }
                            delete end;
                            return ok;
                        }),
              1);
    EXPECT_EQ(queried, "node1.example.com.7");
    EXPECT_EQ(ending, 9);

    // 122, 163 and 168 are read whole and handed to the job manager.
    int ack = 0;
    EXPECT_EQ(sendOrder(socket, CMD_TaskInstancePidsUpdateCmd,
                        [&](KwStream& s) {
                            int count = 1, id = 4242;
                            if (!xdr_int(s.xdr(), &count) || !xdr_int(s.xdr(), &id) || !s.endofrecord(TRUE))
                                return 0;
                            s.decode();
                            return (xdr_int(s.xdr(), &ack) && s.skiprecord()) ? 1 : 0;
                        }),
              1);
    EXPECT_EQ(ack, 1);
    EXPECT_EQ(sendOrder(socket, CMD_SendMasterPortCmd,
                        [](KwStream& s) {
                            int port = 7000;
                            string host("master.example.com");
                            return (xdr_int(s.xdr(), &port) && s.route(host) && s.endofrecord(TRUE)) ? 1 : 0;
                        }),
              1);
    EXPECT_EQ(sendOrder(socket, CMD_SendTaskStatusCmd,
                        [](KwStream& s) {
                            int task = 1, ws = 0, limit = 0;
                            return (xdr_int(s.xdr(), &task) && xdr_int(s.xdr(), &ws) && xdr_int(s.xdr(), &limit) &&
                                    s.endofrecord(TRUE))
                                       ? 1
                                       : 0;
                        }),
              1);
    std::string log = dir + "/StarterLog." + std::to_string(starter);
    EXPECT_TRUE(wait_for([&] { return read_file(log).find("Received MPICH SEND TASK STATUS command") !=
                                      std::string::npos; },
                         5000))
        << read_file(log);
    EXPECT_NE(read_file(log).find("Received MPICH SEND PORT command"), std::string::npos);

    // The library's queries come from the step's own user on the child
    // socket: 151 answers the partition and the step id; 188 rejects.
    std::string childSocket = comm + "/." + stepId + "_child_sun";
    auto asUser = [&](int code) {
        pid_t c = fork();
        if (c == 0) {
            if (setgid(gid) != 0 || setuid(uid) != 0)
                _exit(3);
            std::string name;
            int sent = sendOrder(childSocket, code, [&](KwStream& s) {
                string partition, step;
                if (!s.endofrecord(TRUE))
                    return 0;
                s.decode();
                if (!s.route(partition) || !s.route(step) || !s.skiprecord())
                    return 0;
                name = step.chars();
                s.encode();
                int one = 1;
                return (xdr_int(s.xdr(), &one) && s.endofrecord(TRUE)) ? 1 : 0;
            });
            _exit(sent && name == stepId ? 0 : 4);
        }
        int status = -1;
        waitpid(c, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(asUser(CMD_QxJobInfoCmd), 0);
    EXPECT_EQ(read_file(events).find("state=12"), std::string::npos) << "151 changes nothing";
    EXPECT_EQ(asUser(CMD_QxJobErrorCmd), 0);
    std::string ev = waitEnd();
    EXPECT_NE(ev.find("state=12 "), std::string::npos) << ev;
    EXPECT_NE(read_file(log).find("is rejected because partition  failed to boot."), std::string::npos)
        << read_file(log);
}

}  // namespace
