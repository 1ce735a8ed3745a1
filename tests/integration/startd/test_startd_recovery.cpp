// The execution daemon killed (SIGKILL) while its steps run and started
// again on the same directories, with the stand-in starter, a fake central
// manager and a fake job queue daemon: each step keeps exactly one starter
// and reaches its end. A starter that outlived the daemon and then ends
// (even one its new parent does not reap) gets the step a recovery
// starter; a prestarted starter that was being given the step when the
// daemon died is known to the new daemon, which never starts a second one
// beside it; one that never got the step is ended. A verification at the
// first moment the restarted daemon takes connections finds the rebuilt
// step held, and a daemon killed right after it accepted a step finds the
// step at restart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster_run.h"
#include "file_text.h"
#include "foundation/objects/element.h"
#include "foundation/objects/list_stream.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "free_port.h"
#include "kwapi/net/net_process.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "munge_fixture.h"
#include "queue_send.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "startd_run_fixture.h"
#include "wait_for.h"

namespace {

using namespace startd_test;

// ---------------------------------------------------------------- fake central manager

// Takes the machine's reports and its shutdown notice; the adapter report
// (120) is answered without a scheduler type, which is no mismatch.
class SkipRecord : public InboundTransAction {
public:
    SkipRecord(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        stream->skiprecord();
        status = 1;
    }
};

class AnswerAdapters : public InboundTransAction {
public:
    AnswerAdapters(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        stream->skiprecord();
        int end = 4001;
        stream->encode();
        status = stream->route(end) && stream->endofrecord(TRUE);
    }
};

class FakeCM : public LoopbackPeer {
public:
    ~FakeCM() override { stop(); }
    explicit FakeCM(int port) : LoopbackPeer(port)
    {
        const CommandPrivilege& any = CommandPrivilege::UNCLASSIFIED;
        const CommandRegistration rows[] = {
            {CMD_StartdInfo, "StartdInfo", &CommandDriver<SkipRecord>::run, any},
            {CMD_SendAllAdapters, "SendAllAdapters", &CommandDriver<AnswerAdapters>::run, any},
            {CMD_StartdShutdown, "StartdShutdown", &CommandDriver<SkipRecord>::run, any},
        };
        registerCommands(rows);
    }
};

// ---------------------------------------------------------------- fake job queue daemon

// The statuses (63) and accounting records (60) it was sent, in order.
struct ScheddLog {
    std::mutex m;
    std::vector<std::pair<int, int>> got;   // (command, state)
    int count(int code, int state)
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& p : got) n += p.first == code && p.second == state;
        return n;
    }
};
ScheddLog* schedd = nullptr;

bool heard(int code, const std::string&, Status& st)
{
    if (schedd) {
        std::lock_guard<std::mutex> g(schedd->m);
        schedd->got.push_back({code, st.state()});
    }
    return true;
}

class FakeSchedd : public LoopbackPeer {
public:
    ~FakeSchedd() override { stop(); }
    explicit FakeSchedd(int port) : LoopbackPeer(port)
    {
        const CommandPrivilege& any = CommandPrivilege::UNCLASSIFIED;
        const CommandRegistration rows[] = {
            {CMD_JobStatus, "JobStatus", &CommandDriver<StepReportIn<CMD_JobStatus, &heard>>::run, any},
            {CMD_AcctUpdate, "AcctUpdate", &CommandDriver<StepReportIn<CMD_AcctUpdate, &heard>>::run, any},
        };
        registerCommands(rows);
    }
};

// ---------------------------------------------------------------- the daemon under test

// The daemon in the foreground, its starters the stand-in starter; killed
// and started again on the same directories (its standard error kept
// across the starts).
class StartdRun : public StartdDaemon {
public:
    StartdRun() : StartdDaemon("vorax-startd-recovery")
    {
        starterLog = dir + "/starter.log";
        keepErr = true;
        env = {{"VORAX_FAKE_STARTER_LOG", starterLog}};
    }
    void start()
    {
        settings = fake_starter_settings(*this, prestarted.c_str());
        StartdDaemon::start();
    }
    std::string starters() const { return read_file(starterLog); }
    // The pid the n-th stand-in starter noted.
    int starterPid(size_t n = 0) const
    {
        std::vector<std::string> l = lines_with(starters(), "pid ");
        return l.size() > n ? std::atoi(l[n].c_str() + 4) : -1;
    }
    std::string what() const { return report() + "\n--- starters\n" + starters(); }

    std::string starterLog, prestarted = "0";
};

class StartdRecovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (MungeDaemon::shared() == nullptr) GTEST_SKIP() << "no munged available";
        MachineQueue::setDefaultRetry(2, 50, 100);
        MachineQueue::setDefaultConnectTimeout(2000);
        schedd = &slog;
    }
    void TearDown() override
    {
        fakeSchedd.reset();
        cm.reset();
        schedd = nullptr;
    }
    // The fakes, then the daemon; false when something did not come up.
    bool startAll(StartdRun& r)
    {
        cm.reset(new FakeCM(r.cmPort));
        fakeSchedd.reset(new FakeSchedd(r.scheddPort));
        if (cm->startStreamConnectionThread() != 0 || fakeSchedd->startStreamConnectionThread() != 0) return false;
        if (!wait_for([&] { return can_connect_loopback(r.cmPort) && can_connect_loopback(r.scheddPort); }, 5000, 20))
            return false;
        r.start();
        return static_cast<bool>(r.listening(1));
    }
    ScheddLog slog;
    std::unique_ptr<FakeCM> cm;
    std::unique_ptr<FakeSchedd> fakeSchedd;
};

// Makes this process the parent of every orphan below it, and reaps none of
// them until it ends: a starter that outlived the daemon and then ends stays
// a zombie meanwhile, as under a subreaper that does not reap.
class NoReapingParent {
public:
    NoReapingParent() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~NoReapingParent()
    {
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        for (int i = 0; i < 500 && waitpid(-1, nullptr, WNOHANG) >= 0; i++) usleep(10000);
    }
};

// The step's starter outlived the daemon and answered the restarted one;
// then it ends without its final status, and its new parent does not reap
// it (it stays a zombie). The poll's watch sees it gone: the step gets one
// recovery starter, which reports it to its end.
TEST_F(StartdRecovery, AStarterThatOutlivedTheDaemonAndEndedUnreapedGetsTheStepARecoveryStarter)
{
    NoReapingParent parent;
    StartdRun r;
    r.env.push_back({"VORAX_FAKE_STARTER_STATES", "2 4 -20000 11"});
    r.env.push_back({"VORAX_FAKE_STARTER_RECOVERY_STATES", "11"});
    ASSERT_TRUE(startAll(r)) << r.what();
    send_start_order("node1.60", "node1.60.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) == 1; }, 10000, 20)) << r.what();
    r.killNow();
    r.start();
    ASSERT_TRUE(r.listening(2)) << r.what();
    ASSERT_TRUE(wait_for([&] { return r.starters().find("ping\n") != std::string::npos; }, 10000, 20)) << r.what();
    int first = r.starterPid();
    ASSERT_GT(first, 1);
    kill(first, SIGKILL);
    char state = 0;
    ASSERT_TRUE(wait_for([&] { return (state = process_state(first)) == 'Z'; }, 5000, 10))
        << "state " << (state != 0 ? state : '?');

    // Before the mend the zombie kept its start time and passed for alive:
    // no recovery starter ever came and the step stayed Running.
    EXPECT_TRUE(wait_for([&] {
        return r.starters().find("argv Vorax_starter -r -p 194 -s node1.60.0 -c") != std::string::npos;
    }, 10000, 20)) << r.what();
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; }, 15000, 20)) << r.what();
    EXPECT_NE(r.logText().find("The starter (pid " + std::to_string(first) +
                               ") of step node1.60.0, which outlived a restart of the daemon, has ended."),
              std::string::npos)
        << r.what();
    EXPECT_EQ(lines_with(r.starters(), "argv ").size(), 2u) << r.what();
    EXPECT_EQ(r.stop(), 0) << r.what();
    waitpid(first, nullptr, 0);
}

// The daemon dies while it hands a step to a prestarted starter, or right
// after; the restarted daemon rebuilds the step from its status file.
struct HandOff {
    const char* name;
    const char* job;
    int loses;   // the order never reached the starter (it stays idle)
};

// The case's name where a test names its parameter.
void PrintTo(const HandOff& c, std::ostream* os)
{
    *os << c.name;
}

class StartdHandOff : public StartdRecovery, public ::testing::WithParamInterface<HandOff> {};

// A starter that took the step runs it to its end and is heard: one
// starter, one run, no rejection. Before the mend the status file named
// the pool starter only once its answer was read: the restarted daemon
// gave the step a recovery starter beside it, refused the real starter's
// statuses and reported the step rejected, so that it ran again.
// A starter the order never reached answers without the step: it is ended
// and the step gets a recovery starter, which reports it rejected (the job
// queue daemon starts it again).
TEST_P(StartdHandOff, TheStepKeepsOneStarter)
{
    const HandOff& c = GetParam();
    StartdRun r;
    std::string gate = r.dir + "/answer";
    std::string stepId = std::string(c.job) + ".0";
    r.prestarted = "1";
    r.env.push_back({"VORAX_FAKE_STARTER_STATES", "2 4 11"});
    r.env.push_back({"VORAX_FAKE_STARTER_RECOVERY_STATES", "12"});
    r.env.push_back({"VORAX_FAKE_STARTER_HOLD_ANSWER", gate});
    if (c.loses) r.env.push_back({"VORAX_FAKE_STARTER_LOSE_STEP", "1"});
    ASSERT_TRUE(startAll(r)) << r.what();
    ASSERT_TRUE(wait_for([&] { return r.logText().find("is available.") != std::string::npos; }, 10000, 20))
        << r.what();
    send_start_order(c.job, stepId, 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return r.starters().find("holding " + stepId) != std::string::npos; }, 10000, 20))
        << r.what();
    int pool = r.starterPid();
    ASSERT_GT(pool, 1);
    r.killNow();
    write_file(gate, "go\n");
    r.start();
    ASSERT_TRUE(r.listening(2)) << r.what();

    if (!c.loses) {
        EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; }, 20000, 20))
            << r.what();
        EXPECT_EQ(slog.count(CMD_JobStatus, Status::REJECTED), 0) << r.what();
        EXPECT_EQ(r.starters().find("argv Vorax_starter -r"), std::string::npos) << r.what();
        EXPECT_EQ(r.logText().find("is not the step's starter"), std::string::npos) << r.what();
        EXPECT_TRUE(wait_for([&] { return r.starters().find("status 11 ack 1") != std::string::npos; }, 5000, 20))
            << r.what();
    } else {
        EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::REJECTED) == 1; }, 20000, 20))
            << r.what();
        EXPECT_NE(r.starters().find("job asked back"), std::string::npos) << r.what();
        EXPECT_TRUE(wait_for([&] { return r.starters().find("signal 15") != std::string::npos; }, 5000, 20))
            << r.what();
        EXPECT_EQ(lines_with(r.starters(), "argv Vorax_starter -r -p 194 -s " + stepId + " -c").size(), 1u)
            << r.what();
        EXPECT_EQ(slog.count(CMD_JobStatus, Status::COMPLETED), 0) << r.what();
    }
    EXPECT_EQ(r.stop(), 0) << r.what();
}

INSTANTIATE_TEST_SUITE_P(Cases, StartdHandOff,
                         ::testing::Values(HandOff{"TookTheStep", "node1.61", 0},
                                           HandOff{"NeverGotTheStep", "node1.62", 1}),
                         [](const ::testing::TestParamInfo<HandOff>& i) { return std::string(i.param.name); });

// A starter that still runs but answers the restarted daemon's ping too
// late (busy with its own reports) keeps its step: no recovery starter
// beside it, its statuses are heard, the step ends once. Before the mend
// an unanswered ping gave the step a recovery starter while the first one
// still ran the job.
TEST_F(StartdRecovery, ARunningStarterThatAnswersThePingLateKeepsItsStep)
{
    StartdRun r;
    std::string gate = r.dir + "/finish";
    r.env.push_back({"VORAX_FAKE_STARTER_STATES", "2 4 11"});
    r.env.push_back({"VORAX_FAKE_STARTER_GATE", gate});
    r.env.push_back({"VORAX_FAKE_STARTER_RECOVERY_STATES", "12"});
    r.env.push_back({"VORAX_FAKE_STARTER_PING_DELAY_MS", "7000"});
    ASSERT_TRUE(startAll(r)) << r.what();
    send_start_order("node1.63", "node1.63.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) == 1; }, 10000, 20)) << r.what();
    r.killNow();
    r.start();
    ASSERT_TRUE(r.listening(2)) << r.what();
    ASSERT_TRUE(wait_for([&] { return r.logText().find("Starter ") != std::string::npos &&
                                      r.logText().find("the ping.") != std::string::npos; },
                         10000, 20))
        << r.what();
    write_file(gate, "go\n");
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; }, 20000, 20)) << r.what();
    EXPECT_EQ(r.starters().find("argv Vorax_starter -r"), std::string::npos) << r.what();
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::REJECTED), 0) << r.what();
    EXPECT_EQ(r.stop(), 0) << r.what();
}

// The job queue daemon's direct verification (55): the step id and the
// dispatch time; the answer, -100 while none came.
class VerifyOrder : public OutboundTransAction {
public:
    VerifyOrder(const char* id, int when) : OutboundTransAction(CMD_VerifyJob, KW_SOCK_STREAM), stepId(id), when(when)
    {
    }
    void do_command() override
    {
        int a = -100;
        status = status && stream->route(stepId) && stream->route(when) && stream->endofrecord(TRUE);
        if (status) {
            stream->decode();
            status = stream->route(a) && stream->skiprecord();
        }
        answer = a;
    }
    string stepId;
    int when;
    std::atomic<int> answer{-100};
};

int send_verify(int port, const char* stepId, int when)
{
    MachineQueue q(MachineQueue::STREAM_QUEUE, "startd", "127.0.0.1", port);
    VerifyOrder* t = new VerifyOrder(stepId, when);
    send_and_wait(q, "startd", t);
    int a = t->answer.load();
    t->rel_ref("test");
    return a;
}

// The daemon dies right after it accepted a step and started its starter,
// before the starter has said a word: the status file it made at the
// acceptance holds the step, pending, beside its starter. The restarted
// daemon rebuilds it, finds the starter holding it, and that one starter
// runs it to its end.
TEST_F(StartdRecovery, ADaemonKilledRightAfterItAcceptedAStepFindsItAtRestart)
{
    StartdRun r;
    r.env.push_back({"VORAX_FAKE_STARTER_STATES", "-4000 2 4 11"});
    r.env.push_back({"VORAX_FAKE_STARTER_RECOVERY_STATES", "12"});
    ASSERT_TRUE(startAll(r)) << r.what();
    send_start_order("node1.65", "node1.65.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return r.starters().find("fetch 1 node1.65") != std::string::npos; }, 10000, 20))
        << r.what();
    r.killNow();
    ASSERT_EQ(slog.count(CMD_JobStatus, Status::STARTING), 0) << "the starter spoke before the kill\n" << r.what();
    r.start();
    ASSERT_TRUE(r.listening(2)) << r.what();
    EXPECT_TRUE(wait_for([&] {
        return r.logText().find("step node1.65.0 rebuilt from its status file (state PENDING") != std::string::npos;
    }, 10000, 20)) << r.what();
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; }, 20000, 20)) << r.what();
    EXPECT_NE(r.starters().find("job asked back"), std::string::npos) << r.what();
    EXPECT_EQ(r.starters().find("argv Vorax_starter -r"), std::string::npos) << r.what();
    EXPECT_EQ(lines_with(r.starters(), "argv ").size(), 1u) << r.what();
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::REJECTED), 0) << r.what();
    EXPECT_EQ(r.stop(), 0) << r.what();
}

// A restarted daemon verified at the first moment it takes connections (a
// job queue daemon that started with it) holds the step it rebuilds from
// its files: the answer is "held" (1) and the step's status is sent again,
// never "not found" (0), which would send the step to run a second time.
TEST_F(StartdRecovery, AVerificationAtTheFirstMomentAfterARestartFindsTheRebuiltStepHeld)
{
    StartdRun r;
    std::string gate = r.dir + "/finish";
    r.env.push_back({"VORAX_FAKE_STARTER_STATES", "2 4 11"});
    r.env.push_back({"VORAX_FAKE_STARTER_GATE", gate});
    r.env.push_back({"VORAX_FAKE_STARTER_RECOVERY_STATES", "12"});
    ASSERT_TRUE(startAll(r)) << r.what();
    send_start_order("node1.64", "node1.64.0", 1000, r.streamPort, r.scheddPort);
    ASSERT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) == 1; }, 10000, 20)) << r.what();
    r.killNow();
    r.start();
    int answer = -100;
    ASSERT_TRUE(wait_for([&] { return (answer = send_verify(r.streamPort, "node1.64.0", 1000)) != -100; }, 20000, 5))
        << r.what();
    EXPECT_EQ(answer, 1) << r.what();
    EXPECT_EQ(r.logText().find("VERIFY_JOB: Step node1.64.0 (dispatched at"), std::string::npos) << r.what();
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::RUNNING) >= 2; }, 10000, 20)) << r.what();
    write_file(gate, "go\n");
    EXPECT_TRUE(wait_for([&] { return slog.count(CMD_JobStatus, Status::COMPLETED) == 1; }, 20000, 20)) << r.what();
    EXPECT_EQ(slog.count(CMD_JobStatus, Status::REJECTED), 0) << r.what();
    EXPECT_EQ(r.stop(), 0) << r.what();
}

}  // namespace
