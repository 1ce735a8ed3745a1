// Orders on the running steps of the built execution daemon, with the
// stand-in starter and stand-in peers on loopback: the wall-clock limits the
// node watches under the API scheduler (reports to the central manager,
// extensions from the job queue daemon, the central manager's limit order),
// the run policy against the machine's load, and the master's flush and
// suspend.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cgroup_sandbox.h"
#include "file_text.h"
#include "foundation/objects/element.h"
#include "foundation/objects/list_stream.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "free_port.h"
#include "kwapi/net/net_process.h"
#include "kwapi/status/status_file.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/step_limit_outbound_transaction.h"
#include "kwapi/trans/trans_action.h"
#include "munge_fixture.h"
#include "queue_send.h"
#include "step_limit_in.h"
#include "records/command/cmd_parms.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_machine.h"
#include "startd_run_fixture.h"
#include "wait_for.h"

namespace {

using namespace startd_test;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- what the peers hear

struct Heard {
    std::mutex m;
    std::vector<std::pair<std::string, int>> statuses;   // (step, state) of each 63
    std::vector<std::pair<std::string, int>> limits;     // (step, type) of each 90
    std::vector<Clock::time_point> limitTimes;
    std::vector<std::string> events;   // the named events each 60 carried, "step:event"
    bool event(const std::string& step, const std::string& name)
    {
        std::lock_guard<std::mutex> g(m);
        for (auto& e : events)
            if (e == step + ":" + name) return true;
        return false;
    }
    int status(const std::string& step, int state)
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& s : statuses) n += s.first == step && s.second == state;
        return n;
    }
    std::vector<int> limitTypes(const std::string& step)
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<int> v;
        for (auto& l : limits)
            if (l.first == step) v.push_back(l.second);
        return v;
    }
};
std::atomic<Heard*> heard{nullptr};

bool report_heard(int code, const std::string& stepId, Status& st)
{
    std::lock_guard<std::mutex> g(heard.load()->m);
    if (code == CMD_JobStatus) heard.load()->statuses.push_back({stepId, st.state()});
    if (code == CMD_AcctUpdate && st.dispatchUsage() != nullptr) {
        UiList<EventUsage>::cursor_t c = nullptr;
        for (EventUsage* e = st.dispatchUsage()->events.next(c); e != nullptr; e = st.dispatchUsage()->events.next(c))
            heard.load()->events.push_back(stepId + ":" + e->name.chars());
    }
    return true;
}


// The adapter list the collector takes: read and answered without a
// scheduler type (the machine reports are read and dropped).
class AdaptersIn : public InboundTransAction {
public:
    AdaptersIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        stream->decode();
        stream->skiprecord();
        int b = 17080, end = 4001;
        Element* e = Element::allocate_int(0);
        stream->encode();
        status = stream->route(b) && e->route(*stream) && stream->route(end) && stream->endofrecord(TRUE);
        e->deallocate();
    }
};

class FakeCollector : public LoopbackPeer {
public:
    ~FakeCollector() override { stop(); }
    explicit FakeCollector(int port) : LoopbackPeer(port)
    {
        const CommandPrivilege& any = CommandPrivilege::UNCLASSIFIED;
        const CommandRegistration rows[] = {
            {CMD_StartdInfo, "StartdInfo", &CommandDriver<SkipRecordIn>::run, any},
            {CMD_SendAllAdapters, "SendAllAdapters", &CommandDriver<AdaptersIn>::run, any},
            {CMD_StartdShutdown, "StartdShutdown", &CommandDriver<SkipRecordIn>::run, any},
        };
        registerCommands(rows);
    }
};

class FakeNegotiator : public LoopbackPeer {
public:
    ~FakeNegotiator() override { stop(); }
    explicit FakeNegotiator(int port) : LoopbackPeer(port)
    {
        // 90 from the node: the step and the limit.
        StepLimitIn::heard = [](const std::string& id, int type) {
            std::lock_guard<std::mutex> g(heard.load()->m);
            heard.load()->limits.push_back({id, type});
            heard.load()->limitTimes.push_back(Clock::now());
        };
        const CommandRegistration rows[] = {
            {CMD_StepLimitCmd, "StepLimitCmd", &CommandDriver<StepLimitIn>::run, CommandPrivilege::UNCLASSIFIED},
        };
        registerCommands(rows);
    }
};

class FakeSchedd : public LoopbackPeer {
public:
    ~FakeSchedd() override { stop(); }
    explicit FakeSchedd(int port) : LoopbackPeer(port)
    {
        const CommandPrivilege& any = CommandPrivilege::UNCLASSIFIED;
        const CommandRegistration rows[] = {
            {CMD_JobStatus, "JobStatus", &CommandDriver<StepReportIn<CMD_JobStatus, &report_heard>>::run, any},
            {CMD_AcctUpdate, "AcctUpdate", &CommandDriver<StepReportIn<CMD_AcctUpdate, &report_heard>>::run, any},
            {CMD_HierarchicalFailureCmd, "HierarchicalFailureCmd", &CommandDriver<HierarchicalFailureIn>::run, any},
        };
        registerCommands(rows);
    }
};

// ---------------------------------------------------------------- what the test sends

// A start order for a step of one node whose master task runs here, with
// the wall-clock limits (seconds, -1 none).
void start_limited_step(const std::string& jobId, const std::string& stepId, int startdPort, int scheddPort,
                        long long hard, long long soft)
{
    HierarchicalCommunique::setPort(KW_ROUTE_STARTD, startdPort);
    HierarchicalCommunique::setPort(KW_ROUTE_SCHEDD, scheddPort);
    Job* job = make_job(jobId, stepId, 1000, "127.0.0.1");
    UiLink<JobStep>* cur = nullptr;
    Step* st = job->getFirstJobStep(cur);
    StepVars* v = new StepVars();
    v->wallClockLimit.make().hard = hard;
    v->wallClockLimit.make().soft = soft;
    st->stepVars(v);
    add_master_task_here(st);
    root_send_start_order(job, stepId);
}

// 35: the extension of a step's limits; no answer.
class ExtendLimits : public OutboundTransAction {
public:
    ExtendLimits(const char* id, long long s, int h, int so)
        : OutboundTransAction(CMD_ModifyJob, KW_SOCK_STREAM), stepId(id), inc(s), hard(h), soft(so)
    {
    }
    void do_command() override
    {
        status = status && stream->route(stepId) && stream->route(inc) && stream->route(hard) &&
                 stream->route(soft) && stream->endofrecord(TRUE);
    }
    string stepId;
    long long inc;
    int hard, soft;
};

// 61, 85, 86 as the master sends them: the control record; no answer.
class ControlRecord : public OutboundTransAction {
public:
    ControlRecord(int code, CtlParms* p) : OutboundTransAction(code, KW_SOCK_STREAM), record(p)
    {
        sourceDaemon = KW_ROUTE_MASTER;
        targetDaemon = KW_ROUTE_STARTD;
    }
    ~ControlRecord() override { record->rel_ref("test"); }
    void do_command() override { status = status && record->route(*stream) && stream->endofrecord(TRUE); }
    CtlParms* record;
};

template <class T>
void send_to(int port, T* t)
{
    MachineQueue q(MachineQueue::STREAM_QUEUE, "startd", "127.0.0.1", port);
    send_and_wait(q, "startd", t);
}

int send_order(int port, int code)
{
    EmptyOrder* t = new EmptyOrder(code);
    send_to(port, t);
    int a = t->answer.load();
    t->rel_ref("test");
    return a;
}

// 90 as the central manager sends it; the node's answer.
int send_limit(int port, const char* stepId, int type)
{
    StepLimitOutboundTransaction* t =
        new StepLimitOutboundTransaction(type, string(stepId), KW_ROUTE_NEGOTIATOR, KW_ROUTE_STARTD);
    send_to(port, t);
    int a = t->ack;
    t->rel_ref("test");
    return a;
}

void send_control(int port, int code, const std::vector<std::string>& classes, const char* event = "")
{
    CtlParms* p = new CtlParms(0);
    p->get_ref("test");
    for (const std::string& c : classes) p->classList.insert(string(c.c_str()));
    p->eventName = event;
    ControlRecord* t = new ControlRecord(code, p);
    send_to(port, t);
    t->rel_ref("test");
}

// 95 or 96 straight to the daemon: the step id; no answer.
class StepOrder : public OutboundTransAction {
public:
    StepOrder(int code, const char* id) : OutboundTransAction(code, KW_SOCK_STREAM), stepId(id) {}
    void do_command() override { status = status && stream->route(stepId) && stream->endofrecord(TRUE); }
    string stepId;
};

void send_step_order(int port, int code, const char* stepId)
{
    StepOrder* t = new StepOrder(code, stepId);
    send_to(port, t);
    t->rel_ref("test");
}

// An order about a step that is answered (53, 56): the node's answer.
class AnsweredStepOrder : public StepOrder {
public:
    AnsweredStepOrder(int code, const char* id) : StepOrder(code, id) {}
    void do_command() override
    {
        StepOrder::do_command();
        stream->decode();
        int a = 0;
        if (status && stream->route(a))
            answer = a;
    }
    std::atomic<int> answer{-100};
};

int send_answered_order(int port, int code, const char* stepId)
{
    AnsweredStepOrder* t = new AnsweredStepOrder(code, stepId);
    send_to(port, t);
    int a = t->answer.load();
    t->rel_ref("test");
    return a;
}

void send_extension(int port, const char* stepId, long long seconds, int hard, int soft)
{
    ExtendLimits* t = new ExtendLimits(stepId, seconds, hard, soft);
    send_to(port, t);
    t->rel_ref("test");
}


// ---------------------------------------------------------------- the fixture

class StartdNodeOrders : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = cannot_order_as_root();
        if (!why.empty()) GTEST_SKIP() << why;
        heard = &log;
        daemon.reset(new StartdDaemon("vorax-node-orders"));
        do negotiatorPort = free_loopback_port();
        while (negotiatorPort == daemon->streamPort || negotiatorPort == daemon->cmPort ||
               negotiatorPort == daemon->scheddPort);
        starterLog = daemon->dir + "/starter.log";
    }
    void TearDown() override
    {
        if (daemon) {
            daemon->signal(SIGTERM);
            EXPECT_EQ(0, daemon->waitExit(20000)) << daemon->report();
        }
        schedd.reset();
        negotiator.reset();
        collector.reset();
        daemon.reset();
        cgroup.reset();   // after the daemon: whatever it left in its groups ends here
        unknown_step_state() = 0;
        heard = nullptr;
    }
    // The daemon with the stand-in starter (states as
    // VORAX_FAKE_STARTER_STATES) and the stand-in peers.
    void start(const std::string& states, const Settings& more)
    {
        StartdDaemon& d = *daemon;
        d.settings = fake_starter_settings(d, "0");
        d.settings.push_back({"NEGOTIATOR_STREAM_PORT", std::to_string(negotiatorPort)});
        d.settings.insert(d.settings.end(), more.begin(), more.end());
        d.env = {{"VORAX_FAKE_STARTER_LOG", starterLog}, {"VORAX_FAKE_STARTER_STATES", states}};
        d.env.insert(d.env.end(), starterEnv.begin(), starterEnv.end());
        collector.reset(new FakeCollector(d.cmPort));
        ASSERT_EQ(collector->startStreamConnectionThread(), 0);
        negotiator.reset(new FakeNegotiator(negotiatorPort));
        ASSERT_EQ(negotiator->startStreamConnectionThread(), 0);
        schedd.reset(new FakeSchedd(d.scheddPort));
        ASSERT_EQ(schedd->startStreamConnectionThread(), 0);
        for (int port : {d.cmPort, negotiatorPort, d.scheddPort})
            ASSERT_TRUE(wait_for([&] { return can_connect_loopback(port); }, 10000));
        d.start();
        ASSERT_TRUE(d.listening()) << d.report();
    }
    std::string starter() const { return read_file(starterLog); }
    // The stand-in starter recorded the line within ms.
    bool starterSaid(const std::string& line, int ms = 15000)
    {
        return wait_for([&] { return starter().find(line + "\n") != std::string::npos; }, ms, 10);
    }

    // The stand-in starter's lines that are exactly line.
    size_t starterNotes(const std::string& line) const
    {
        size_t n = 0;
        for (const std::string& l : lines_with(starter(), line)) n += l == line || l == line + "\n";
        return n;
    }
    // The stand-in starter's number in its log after key ("pid ", "busy "),
    // -1 when it has not written it.
    int starterNumber(const std::string& key) const
    {
        std::vector<std::string> l = lines_with(starter(), key);
        return l.empty() ? -1 : std::atoi(l[0].c_str() + key.size());
    }

    Heard log;
    Settings starterEnv;   // more of the stand-in starter's environment
    std::unique_ptr<CgroupSandbox> cgroup;
    std::unique_ptr<StartdDaemon> daemon;
    std::unique_ptr<FakeCollector> collector;
    std::unique_ptr<FakeNegotiator> negotiator;
    std::unique_ptr<FakeSchedd> schedd;
    int negotiatorPort = 0;
    std::string starterLog;
};

// 200 ms a second: a soft limit of 2 seconds runs out 0.4 s after the start.
const Settings api_pace = {
    {"SCHEDULER_TYPE", "API"}, {"STARTD_MS_PER_SECOND", "200"}, {"STARTD_DEBUG", "D_DAEMON D_FULLDEBUG"}};

TEST_F(StartdNodeOrders, UnderTheApiSchedulerTheNodeReportsTheSoftThenTheHardLimitAndActsOnTheOrder)
{
    start("2 4 -30000 11", api_pace);
    ASSERT_FALSE(HasFailure());
    start_limited_step("node1.30", "node1.30.0", daemon->streamPort, daemon->scheddPort, 4, 2);
    ASSERT_TRUE(wait_for([&] { return log.limitTypes("node1.30.0").size() == 2; }, 15000)) << daemon->report();
    EXPECT_EQ((std::vector<int>{3, 2}), log.limitTypes("node1.30.0"));
    EXPECT_NE(daemon->logText().find("WALL_CLOCK_LIMIT_SOFT exceeded for step node1.30.0"), std::string::npos);

    // The central manager's orders: a soft one reaches the starter, a hard
    // one too and the step ends removed; an unknown step is answered 0.
    EXPECT_EQ(0, send_limit(daemon->streamPort, "node1.99.0", 2));
    EXPECT_EQ(1, send_limit(daemon->streamPort, "node1.30.0", 3));
    EXPECT_TRUE(starterSaid("limit 3 soft 2")) << starter() << daemon->report();
    EXPECT_EQ(1, send_limit(daemon->streamPort, "node1.30.0", 2));
    EXPECT_TRUE(starterSaid("limit 2 soft 2")) << starter() << daemon->report();
    EXPECT_TRUE(wait_for([&] { return log.status("node1.30.0", Status::REMOVED) == 1; }, 15000))
        << daemon->report();
    EXPECT_NE(daemon->logText().find("StepLimit: Unable to locate job data for step node1.99.0."), std::string::npos);
    // The watchers end with the step.
    EXPECT_TRUE(wait_for(
        [&] { return lines_with(daemon->logText(), "timer for step node1.30.0 is being deleted").size() == 2; },
        15000))
        << daemon->report();
}

TEST_F(StartdNodeOrders, AnExtensionFromTheStepsJobQueueDaemonDelaysTheHardReport)
{
    start("2 4 -30000 11", api_pace);
    ASSERT_FALSE(HasFailure());
    auto dispatched = Clock::now();
    // Soft 1 s (0.2 s), hard 10 s (2 s); extended by 15 s (3 s).
    start_limited_step("node1.31", "node1.31.0", daemon->streamPort, daemon->scheddPort, 10, 1);
    ASSERT_TRUE(wait_for([&] { return log.limitTypes("node1.31.0").size() == 1; }, 15000)) << daemon->report();
    send_extension(daemon->streamPort, "node1.31.0", 15, 1, 0);
    ASSERT_TRUE(wait_for([&] { return log.limitTypes("node1.31.0").size() == 2; }, 20000)) << daemon->report();
    std::chrono::duration<double> hardAfter;
    {
        std::lock_guard<std::mutex> g(log.m);
        hardAfter = log.limitTimes.back() - dispatched;
    }
    EXPECT_GE(hardAfter.count(), 4.5) << "the hard limit of 10 + 15 seconds at 0.2 s each";
    EXPECT_NE(daemon->logText().find("_hard_wall_clock_timer prolonged by 15 sec."), std::string::npos)
        << daemon->report();
    // After the expiry the extension only raises the stored limit.
    send_extension(daemon->streamPort, "node1.31.0", 15, 1, 0);
    EXPECT_TRUE(wait_for(
        [&] { return daemon->logText().find("_hard_wall_clock_timer is already expired.") != std::string::npos; },
        10000))
        << daemon->report();
    EXPECT_EQ(1, send_limit(daemon->streamPort, "node1.31.0", 2));
    EXPECT_TRUE(wait_for([&] { return log.status("node1.31.0", Status::REMOVED) == 1; }, 15000))
        << daemon->report();
}

TEST_F(StartdNodeOrders, UnderBackfillTheNodeWatchesNoLimit)
{
    start("2 4 -1500 11", {{"SCHEDULER_TYPE", "BACKFILL"}, {"STARTD_MS_PER_SECOND", "200"}});
    ASSERT_FALSE(HasFailure());
    start_limited_step("node1.32", "node1.32.0", daemon->streamPort, daemon->scheddPort, 2, 1);
    // It runs 1.5 s, past both limits at 0.2 s a second, and completes.
    ASSERT_TRUE(wait_for([&] { return log.status("node1.32.0", Status::COMPLETED) == 1; }, 15000))
        << daemon->report();
    EXPECT_TRUE(log.limitTypes("node1.32.0").empty());
    EXPECT_EQ(std::string::npos, daemon->logText().find("Waiting on")) << daemon->report();
}

TEST_F(StartdNodeOrders, TheRunPolicySuspendsOnLoadAndContinuesWhenItFalls)
{
    // A poll every 5 seconds at 20 ms each: the load is read every 0.1 s.
    start("2 4 -60000 11", {{"SUSPEND", "(LoadAvg > 3)"},
                            {"CONTINUE", "(LoadAvg < 2)"},
                            {"VACATE", "(NoSuchAttribute > 1)"},
                            {"STARTD_MS_PER_SECOND", "20"}});
    ASSERT_FALSE(HasFailure());
    send_start_order("node1.33", "node1.33.0", 1000, daemon->streamPort, daemon->scheddPort);
    ASSERT_TRUE(wait_for([&] { return log.status("node1.33.0", Status::RUNNING) == 1; }, 15000))
        << daemon->report();
    daemon->setLoad("4.00");
    EXPECT_TRUE(starterSaid("signal 10")) << starter() << daemon->report();
    daemon->setLoad("1.00");
    EXPECT_TRUE(starterSaid("signal 18")) << starter() << daemon->report();
    // The suspended step's VACATE could not be evaluated: logged once, the
    // daemon runs on.
    EXPECT_EQ(1u, lines_with(daemon->logText(), "Can't evaluate machine boolean \"VACATE\"").size())
        << daemon->report();
    EXPECT_EQ(1, send_order(daemon->streamPort, CMD_FlushSchedd)) << daemon->report();
    EXPECT_TRUE(starterSaid("signal 12")) << starter() << daemon->report();
    EXPECT_TRUE(wait_for([&] { return log.status("node1.33.0", Status::VACATED) == 1; }, 15000))
        << daemon->report();
}

TEST_F(StartdNodeOrders, TheMastersSuspendAndFlushActOnTheStepsUntilAResume)
{
    start("2 4 -60000 11", {{"STARTD_MS_PER_SECOND", "20"}});
    ASSERT_FALSE(HasFailure());
    send_start_order("node1.34", "node1.34.0", 1000, daemon->streamPort, daemon->scheddPort);
    ASSERT_TRUE(wait_for([&] { return log.status("node1.34.0", Status::RUNNING) == 1; }, 15000))
        << daemon->report();
    EXPECT_EQ(1, send_order(daemon->streamPort, CMD_SuspendStartd)) << daemon->report();
    EXPECT_TRUE(starterSaid("signal 10")) << starter() << daemon->report();
    // Suspended, the machine takes no new step.
    send_start_order("node1.35", "node1.35.0", 1000, daemon->streamPort, daemon->scheddPort);
    EXPECT_TRUE(wait_for([&] { return log.status("node1.35.0", Status::REJECTED) == 1; }, 15000))
        << daemon->report();
    EXPECT_EQ(1, send_order(daemon->streamPort, CMD_ResumeSchedd)) << daemon->report();
    EXPECT_TRUE(starterSaid("signal 18")) << starter() << daemon->report();
    // Flushed: the step is vacated and nothing starts until the resume.
    EXPECT_EQ(1, send_order(daemon->streamPort, CMD_FlushSchedd)) << daemon->report();
    EXPECT_TRUE(starterSaid("signal 12")) << starter() << daemon->report();
    EXPECT_TRUE(wait_for([&] { return log.status("node1.34.0", Status::VACATED) == 1; }, 15000))
        << daemon->report();
    send_start_order("node1.36", "node1.36.0", 1000, daemon->streamPort, daemon->scheddPort);
    EXPECT_TRUE(wait_for([&] { return log.status("node1.36.0", Status::REJECTED) == 1; }, 15000))
        << daemon->report();
    EXPECT_NE(daemon->logText().find("JOB_START: Machine is Flushed. Job refused."), std::string::npos);
    EXPECT_EQ(1, send_order(daemon->streamPort, CMD_ResumeSchedd)) << daemon->report();
}

TEST_F(StartdNodeOrders, TheMastersClassDrainRejectsTheClassUntilItsResume)
{
    start("2 4 11", {{"CLASS", "small(2) big(2)"}, {"STARTD_MS_PER_SECOND", "20"}});
    ASSERT_FALSE(HasFailure());
    const int port = daemon->streamPort, sp = daemon->scheddPort;
    struct Step {
        const char* id;
        const char* cls;
        int state;
    };
    auto run = [&](const Step& st) {
        std::string job = std::string(st.id).substr(0, std::string(st.id).rfind('.'));
        send_start_order(job, st.id, 1000, port, sp, "127.0.0.1", -1, st.cls);
        return wait_for([&] { return log.status(st.id, st.state) == 1; }, 15000);
    };
    // An empty list changes nothing.
    send_control(port, CMD_DrainClass, {});
    EXPECT_TRUE(wait_for([&] {
        return daemon->logText().find("Startd: No drain class list specified, command not executed.") !=
               std::string::npos;
    }, 10000)) << daemon->report();
    send_control(port, CMD_DrainClass, {"small", "nosuchclass"});
    EXPECT_TRUE(wait_for([&] { return daemon->logText().find("Got DRAIN_CLASS command.") != std::string::npos; },
                         10000))
        << daemon->report();
    EXPECT_TRUE(run({"node1.40.0", "small", Status::REJECTED})) << daemon->report();
    EXPECT_TRUE(run({"node1.41.0", "big", Status::COMPLETED})) << daemon->report();
    EXPECT_NE(daemon->logText().find("Startd Class specified is not available."), std::string::npos);
    send_control(port, CMD_ResumeClass, {"small"});
    EXPECT_TRUE(wait_for([&] { return daemon->logText().find("Got RESUMECLASS command.") != std::string::npos; },
                         10000))
        << daemon->report();
    EXPECT_TRUE(run({"node1.42.0", "small", Status::COMPLETED})) << daemon->report();
    // The word for every class: both are drained, then both resumed.
    send_control(port, CMD_DrainClass, {"avaduzozes"});
    EXPECT_TRUE(wait_for(
        [&] { return lines_with(daemon->logText(), "Got DRAIN_CLASS command.").size() == 2; }, 10000));
    EXPECT_TRUE(run({"node1.43.0", "small", Status::REJECTED})) << daemon->report();
    EXPECT_TRUE(run({"node1.44.0", "big", Status::REJECTED})) << daemon->report();
    send_control(port, CMD_ResumeClass, {"avaduzozes"});
    EXPECT_TRUE(wait_for(
        [&] { return lines_with(daemon->logText(), "Got RESUMECLASS command.").size() == 2; }, 10000));
    EXPECT_TRUE(run({"node1.45.0", "big", Status::COMPLETED})) << daemon->report();
}

TEST_F(StartdNodeOrders, TheMastersCaptureIsCarriedByTheNextAccountingRecord)
{
    start("2 4 -60000 11", {{"ACCT", "A_ON"}, {"STARTD_MS_PER_SECOND", "20"}});
    ASSERT_FALSE(HasFailure());
    send_start_order("node1.46", "node1.46.0", 1000, daemon->streamPort, daemon->scheddPort);
    ASSERT_TRUE(wait_for([&] { return log.status("node1.46.0", Status::RUNNING) == 1; }, 15000))
        << daemon->report();
    send_control(daemon->streamPort, CMD_AcctEventStartd, {}, "");
    EXPECT_TRUE(wait_for([&] {
        return daemon->logText().find("Startd: No event specified, command not executed.") != std::string::npos;
    }, 10000)) << daemon->report();
    send_control(daemon->streamPort, CMD_AcctEventStartd, {}, "weekly");
    EXPECT_TRUE(wait_for([&] { return log.event("node1.46.0", "weekly"); }, 15000)) << daemon->report();
    EXPECT_EQ(1, send_order(daemon->streamPort, CMD_FlushSchedd));
    EXPECT_TRUE(wait_for([&] { return log.status("node1.46.0", Status::VACATED) == 1; }, 15000))
        << daemon->report();
    // The final accounting ends with the step's last event.
    EXPECT_TRUE(wait_for([&] { return log.event("node1.46.0", "vacated"); }, 15000)) << daemon->report();
}

// Many short steps, each with watchers that run out while the run policy
// is evaluated at every poll: under the thread sanitizer the daemon ends
// at its first race report, so it must run through and stop cleanly.
TEST_F(StartdNodeOrders, ManyShortStepsWithWatchersAndTheRunPolicyAtAFastPace)
{
    start("2 4 -300 11", {{"SCHEDULER_TYPE", "API"},
                          {"STARTD_MS_PER_SECOND", "20"},
                          {"POLLING_FREQUENCY", "1"},
                          {"SUSPEND", "(LoadAvg > 30)"},
                          {"CONTINUE", "(LoadAvg < 20)"}});
    ASSERT_FALSE(HasFailure());
    const int steps = 12;
    for (int i = 0; i < steps; ++i) {
        std::string job = "node1." + std::to_string(60 + i);
        // Soft 1 s and hard 3 s at 20 ms each: both run out while the step runs.
        start_limited_step(job, job + ".0", daemon->streamPort, daemon->scheddPort, i % 3 == 0 ? -1 : 3, 1);
    }
    auto ended = [&] {
        int n = 0;
        for (int i = 0; i < steps; ++i) n += log.status("node1." + std::to_string(60 + i) + ".0", Status::COMPLETED);
        return n;
    };
    EXPECT_TRUE(wait_for([&] { return ended() == steps; }, 60000)) << ended() << daemon->report();
    EXPECT_EQ(std::string::npos, daemon->errText().find("ThreadSanitizer")) << daemon->errText();
}

TEST_F(StartdNodeOrders, AnOrdinaryUserIsObeyedInNoneOfTheOrders)
{
    // (D_PERF: the commands' entry lines, so that one obeyed would show.)
    start("2 4 -60000 11", {{"SCHEDULER_TYPE", "API"}, {"STARTD_MS_PER_SECOND", "20"}, {"STARTD_DEBUG", "D_PERF"}});
    ASSERT_FALSE(HasFailure());
    send_start_order("node1.50", "node1.50.0", 1000, daemon->streamPort, daemon->scheddPort);
    ASSERT_TRUE(wait_for([&] { return log.status("node1.50.0", Status::RUNNING) == 1; }, 15000))
        << daemon->report();
    // Each is refused before its handler runs (the refusals of one sender
    // after the first are not logged line by line).
    for (int code : {CMD_StepLimitCmd, CMD_ModifyJob, CMD_FlushSchedd, CMD_SuspendStartd, CMD_AcctEventStartd,
                     CMD_DrainClass, CMD_ResumeClass})
        EXPECT_NE(1, send_order_as(65534, daemon->streamPort, code)) << code;
    EXPECT_NE(daemon->logText().find("refused: StepLimitCmd (90) is sent by daemons only"), std::string::npos)
        << daemon->report();
    for (const char* obeyed : {"@@@ StepLimitCmd stepid", "@@@ ExtendWallClockLimits stepid", "@@@ FlushStartd\n",
                               "@@@ SuspendStartd\n", "@@@ AcctEventStartd\n", "@@@ DrainClass\n", "@@@ ResumeClass\n"})
        EXPECT_EQ(std::string::npos, daemon->logText().find(obeyed)) << obeyed;
    // The step ran on untouched.
    EXPECT_EQ(std::string::npos, starter().find("signal ")) << starter();
    EXPECT_EQ(std::string::npos, starter().find("limit ")) << starter();
    EXPECT_EQ(1, send_order(daemon->streamPort, CMD_FlushSchedd));
    EXPECT_TRUE(wait_for([&] { return log.status("node1.50.0", Status::VACATED) == 1; }, 15000))
        << daemon->report();
}

// The job queue daemon does not know the step (161): a live step of the
// same dispatch is removed; another dispatch, or a step not here, is only
// logged.
TEST_F(StartdNodeOrders, AStepItsJobQueueDaemonDoesNotKnowIsRemovedOnlyUnderItsOwnDispatch)
{
    start("2 4 -60000 11", {{"STARTD_MS_PER_SECOND", "20"}, {"STARTD_DEBUG", "D_HIERARCHICAL"}});
    ASSERT_FALSE(HasFailure());
    const int unknownStep = 161;
    send_start_order("node1.70", "node1.70.0", 1000, daemon->streamPort, daemon->scheddPort);
    ASSERT_TRUE(wait_for([&] { return log.status("node1.70.0", Status::RUNNING) == 1; }, 15000))
        << daemon->report();
    send_job_cmd(unknownStep, "node1.70.0", 2000);
    send_job_cmd(unknownStep, "node1.71.0", 1000);
    EXPECT_TRUE(wait_for([&] {
        return lines_with(daemon->logText(), "H_REMOVE_STEP: Unable to locate job data for step node1.7").size() == 2;
    }, 10000)) << daemon->report();
    EXPECT_EQ(std::string::npos, starter().find("signal 03")) << starter();
    send_job_cmd(unknownStep, "node1.70.0", 1000);
    EXPECT_TRUE(starterSaid("signal 03")) << starter() << daemon->report();
    EXPECT_TRUE(wait_for([&] { return log.status("node1.70.0", Status::REMOVED) == 1; }, 15000))
        << daemon->report();
    EXPECT_NE(daemon->logText().find("H_REMOVE_STEP: The Schedd does not recognize job step node1.70.0. The job "
                                     "step will be removed from this node."),
              std::string::npos);
}

// The job queue daemon's direct order to remove a step's files (17, no
// dispatch time): a step that runs here keeps every file, even one in
// "terminated" under its id; an ended step's files there go; those the step's
// file names another job queue daemon for stay.
TEST_F(StartdNodeOrders, ADirectRemoveOfFilesSparesARunningStepAndClearsAnEndedOne)
{
    start("2 4 -60000 11", {{"MAX_STARTERS", "3"}, {"STARTD_MS_PER_SECOND", "20"}});
    ASSERT_FALSE(HasFailure());
    const std::string ex = daemon->dir + "/execute/";
    send_start_order("node1.80", "node1.80.0", 1000, daemon->streamPort, daemon->scheddPort);
    send_start_order("node1.81", "node1.81.0", 1000, daemon->streamPort, daemon->scheddPort);
    ASSERT_TRUE(wait_for([&] {
        return log.status("node1.80.0", Status::RUNNING) == 1 && log.status("node1.81.0", Status::RUNNING) == 1;
    }, 15000)) << daemon->report();
    struct stat st;
    send_job_cmd(CMD_KillJob, "node1.81.0", 1000);
    ASSERT_TRUE(wait_for([&] { return log.status("node1.81.0", Status::REMOVED) == 1; }, 15000)) << daemon->report();
    ASSERT_TRUE(wait_for([&] { return stat((ex + "terminated/job_status.node1.81.0").c_str(), &st) == 0; }, 10000));
    // Files in "terminated" naming this job queue daemon under the running
    // step's id, and an ended step's naming another one.
    for (const std::pair<const char*, const char*>& f :
         {std::make_pair("node1.80.0", "127.0.0.1"), std::make_pair("node2.5.0", "127.0.0.2")}) {
        StatusFile sf((ex + "terminated/job_status." + f.first).c_str());
        ASSERT_EQ(sf.create(), 0);
        string host(f.second);
        int when = 1000;
        ASSERT_EQ(sf.save(StatusFile::SCHEDD_HOST, &host), 0);
        ASSERT_EQ(sf.save(StatusFile::DISPATCH_TIME, &when), 0);
    }
    // A vacate for a step that is neither here nor ended here is answered -1.
    EXPECT_EQ(-1, send_answered_order(daemon->streamPort, CMD_VacateJob, "node1.99.0")) << daemon->report();
    for (const char* id : {"node1.80.0", "node1.81.0", "node2.5.0"})
        send_step_order(daemon->streamPort, CMD_RmStartdFilesTx, id);
    EXPECT_TRUE(wait_for([&] {
        return stat((ex + "terminated/job_status.node1.81.0").c_str(), &st) != 0 &&
               stat((ex + "terminated/job_usage.node1.81.0").c_str(), &st) != 0;
    }, 10000)) << daemon->report();
    EXPECT_TRUE(wait_for([&] {
        const std::string t = daemon->logText();
        return t.find("REMOVE_FILES: step node1.80.0 still runs here; its files stay.") != std::string::npos &&
               t.find("Order about step node2.5.0 from 127.0.0.1 refused") != std::string::npos;
    }, 10000)) << daemon->report();
    EXPECT_EQ(stat((ex + "job_status.node1.80.0").c_str(), &st), 0);
    EXPECT_EQ(stat((ex + "terminated/job_status.node1.80.0").c_str(), &st), 0);
    EXPECT_EQ(stat((ex + "terminated/job_status.node2.5.0").c_str(), &st), 0);
    // The running step was not touched: the one signal went to the removed step.
    EXPECT_EQ(1u, lines_with(starter(), "signal ").size()) << starter();
    EXPECT_EQ(0, log.status("node1.80.0", Status::REMOVED));
}

// Preempt (95) and resume (96) of a step where it runs, straight from its
// job queue daemon and down the tree (103), with process tracking off.
TEST_F(StartdNodeOrders, APreemptStopsTheStepInPlaceAndTellsItsStarterAndAResumeUndoesIt)
{
    // The starter reports the step ready only after 1.5 s.
    start("-1500 2 4 -60000 11", {{"STARTD_MS_PER_SECOND", "20"}, {"STARTD_DEBUG", "D_STARTD D_FULLDEBUG D_PERF"}});
    ASSERT_FALSE(HasFailure());
    const int port = daemon->streamPort;
    auto logged = [&](const std::string& line, size_t times) {
        return wait_for([&] { return lines_with(daemon->logText(), line).size() == times; }, 10000);
    };
    auto notes = [&](const std::string& line) { return starterNotes(line); };
    send_start_order("node1.80", "node1.80.0", 1000, port, daemon->scheddPort);
    ASSERT_TRUE(logged("JOB_START: Step node1.80.0: Starting.", 1)) << daemon->report();

    // Before the step is ready: a pending request, dropped by the resume;
    // the starter hears of neither.
    send_step_order(port, CMD_PreemptJob, "node1.80.0");
    EXPECT_TRUE(logged("JOB_PREEMPT: step node1.80.0 has not reached READY state, setting a pending preempt "
                       "request.", 1))
        << daemon->report();
    send_step_order(port, CMD_JobResume, "node1.80.0");
    EXPECT_TRUE(logged("@@@ JobResume stepid node1.80.0", 1)) << daemon->report();
    ASSERT_TRUE(wait_for([&] { return log.status("node1.80.0", Status::RUNNING) == 1; }, 15000))
        << daemon->report();
    EXPECT_EQ(0u, notes("preempt"));
    EXPECT_EQ(0u, notes("unpreempt"));
    EXPECT_EQ(0u, lines_with(daemon->logText(), "stop: Starter").size());

    // Running: stopped and the starter told; again: already stopped, told
    // again; resumed and told.
    struct Order {
        int code;
        bool down;   // through the tree (103)
        const char* line;
        const char* note;
        size_t notesSoFar;
    } orders[] = {
        {CMD_PreemptJob, false, "stop: Suspended Starter", "preempt", 1},
        {CMD_PreemptJob, true, "StartdStep::stop: Step node1.80.0 is already stopped.", "preempt", 2},
        {CMD_JobResume, false, "resume: Resumed Starter", "unpreempt", 1},
        {CMD_JobResume, true, "Sending unpreempt trans to starter", "unpreempt", 2},
    };
    for (const Order& o : orders) {
        SCOPED_TRACE(o.line);
        if (o.down)
            send_job_cmd(o.code, "node1.80.0", 1000);
        else
            send_step_order(port, o.code, "node1.80.0");
        EXPECT_TRUE(wait_for([&] { return daemon->logText().find(o.line) != std::string::npos; }, 10000))
            << daemon->report();
        EXPECT_TRUE(wait_for([&] { return notes(o.note) == o.notesSoFar; }, 10000)) << starter();
    }
    EXPECT_EQ(2u, notes("preempt"));
    EXPECT_TRUE(logged("H_PREEMPT_JOB: Received preempt order for step node1.80.0.", 1)) << daemon->report();
    // A step that is not here is only logged.
    send_step_order(port, CMD_PreemptJob, "node1.81.0");
    EXPECT_TRUE(logged("JOB_PREEMPT: Unable to locate job data for step node1.81.0.", 1)) << daemon->report();

    EXPECT_EQ(1, send_order(port, CMD_FlushSchedd));
    EXPECT_TRUE(wait_for([&] { return log.status("node1.80.0", Status::VACATED) == 1; }, 15000))
        << daemon->report();
    EXPECT_EQ(2u, notes("preempt"));
    EXPECT_EQ(2u, notes("unpreempt"));
    // The pending preempt was recorded too: its event travels with the
    // step's accounting.
    EXPECT_TRUE(wait_for([&] { return log.event("node1.80.0", "preempt_start"); }, 10000)) << daemon->report();
}

TEST_F(StartdNodeOrders, APreemptThatWaitedForTheStepIsCarriedOutWhenItRuns)
{
    start("-1500 2 4 -60000 11", {{"STARTD_MS_PER_SECOND", "20"}, {"STARTD_DEBUG", "D_STARTD"}});
    ASSERT_FALSE(HasFailure());
    send_start_order("node1.82", "node1.82.0", 1000, daemon->streamPort, daemon->scheddPort);
    ASSERT_TRUE(wait_for([&] { return daemon->logText().find("Starting. Starter process id") != std::string::npos; },
                         10000))
        << daemon->report();
    send_step_order(daemon->streamPort, CMD_PreemptJob, "node1.82.0");
    ASSERT_TRUE(wait_for([&] { return daemon->logText().find("setting a pending preempt request") != std::string::npos; },
                         10000))
        << daemon->report();
    EXPECT_TRUE(starterSaid("preempt")) << starter() << daemon->report();
    // The step's Running status travels to its job queue daemon on its own
    // queue: the starter may hear the preempt first.
    EXPECT_TRUE(wait_for([&] { return log.status("node1.82.0", Status::RUNNING) == 1; }, 10000))
        << daemon->report();
    EXPECT_NE(daemon->logText().find("step node1.82.0 is ready; carrying out its pending preempt request."),
              std::string::npos);
    EXPECT_EQ(1, send_order(daemon->streamPort, CMD_FlushSchedd));
    EXPECT_TRUE(wait_for([&] { return log.status("node1.82.0", Status::VACATED) == 1; }, 15000))
        << daemon->report();
}

// Process tracking through the file contract below the kernel root, whose
// command file goes away while the step runs: the stop and the resume
// fail, each is mailed to the administrators once the step's lock is
// given back, the starter is told all the same, and the failed resume
// vacates the step.
TEST_F(StartdNodeOrders, AStopOrResumeThatFailsIsMailedAndAFailedResumeVacatesTheStep)
{
    StartdDaemon& d = *daemon;
    std::string pt = d.dir + "/root/proc/processtracking";
    mkdir(pt.c_str(), 0755);
    write_file(pt + "/pt_cmd", "");
    write_file(pt + "/pt_jobs", "0\n");
    write_file(d.dir + "/root/proc/modules", "proctrk 4096 0 - Live\n");
    mkdir((d.dir + "/bin").c_str(), 0755);
    std::string mailLog = d.dir + "/mail.log";
    d.mailer = d.dir + "/bin/mail";
    write_file(d.mailer, "#!/bin/sh\necho \"$@\" >> " + mailLog + "\ncat >> " + mailLog + "\n");
    chmod(d.mailer.c_str(), 0755);
    start("2 4 -60000 11",
          {{"STARTD_MS_PER_SECOND", "20"}, {"PROCESS_TRACKING", "true"}, {"PROCESS_TRACKING_BACKEND", "file"}});
    ASSERT_FALSE(HasFailure());
    send_start_order("node1.83", "node1.83.0", 1000, d.streamPort, d.scheddPort);
    ASSERT_TRUE(wait_for([&] { return log.status("node1.83.0", Status::RUNNING) == 1; }, 15000)) << d.report();
    ASSERT_EQ(0, unlink((pt + "/pt_cmd").c_str()));

    send_step_order(d.streamPort, CMD_PreemptJob, "node1.83.0");
    EXPECT_TRUE(wait_for([&] {
        return read_file(mailLog).find("The process tracking kernel extension was unable to stop") != std::string::npos;
    }, 15000)) << read_file(mailLog) << d.report();
    EXPECT_NE(read_file(mailLog).find("Step node1.83.0 encountered an error during suspension on machine"),
              std::string::npos)
        << read_file(mailLog);
    EXPECT_TRUE(starterSaid("preempt")) << starter();
    EXPECT_NE(d.logText().find("Operation failed for step node1.83.0 due to a failure to change the processes' state."),
              std::string::npos)
        << d.report();

    send_step_order(d.streamPort, CMD_JobResume, "node1.83.0");
    EXPECT_TRUE(wait_for([&] {
        return read_file(mailLog).find("The process tracking kernel extension was unable to continue") !=
               std::string::npos;
    }, 15000)) << read_file(mailLog) << d.report();
    EXPECT_TRUE(starterSaid("unpreempt")) << starter();
    EXPECT_TRUE(wait_for([&] { return log.status("node1.83.0", Status::VACATED) == 1; }, 15000)) << d.report();
}

// Preempt and resume under cgroup tracking, the daemon started in a cgroup
// of the test's: the step's task (the stand-in starter's busy child, in the
// task group of its starter's group) takes no CPU time while the step is
// stopped, and the starter, outside what is frozen, still takes the 95. The
// daemon killed and started again finds the starter in state 0x200 and
// marks the step stopped; the 96 that follows thaws the task.
TEST_F(StartdNodeOrders, UnderCgroupTrackingAPreemptFreezesTheTaskAloneAndOutlivesARestartOfTheDaemon)
{
    cgroup.reset(new CgroupSandbox("vorax-node-orders"));
    if (!cgroup->ready()) GTEST_SKIP() << "cgroup tracking cannot be shown here: " << cgroup->why();
    StartdDaemon& d = *daemon;
    d.cgroup = cgroup->path();
    starterEnv = {{"VORAX_FAKE_STARTER_BUSY", "1"}};
    start("2 4 -60000 11",
          {{"STARTD_MS_PER_SECOND", "20"}, {"PROCESS_TRACKING", "true"}, {"STARTD_DEBUG", "D_STARTD D_FULLDEBUG"}});
    ASSERT_FALSE(HasFailure());
    send_start_order("node1.84", "node1.84.0", 1000, d.streamPort, d.scheddPort);
    ASSERT_TRUE(wait_for([&] { return log.status("node1.84.0", Status::RUNNING) == 1; }, 15000)) << d.report();
    ASSERT_TRUE(wait_for([&] { return starterNumber("busy ") > 1; }, 10000)) << starter();
    const int task = starterNumber("busy ");
    const int starterPid = starterNumber("pid ");
    std::string taskGroup = read_file("/proc/" + std::to_string(task) + "/cgroup");
    EXPECT_NE(taskGroup.find(cgroup->path().substr(cgroup->path().rfind('/')) + "/Vorax_startd/starter."),
              std::string::npos)
        << taskGroup;
    EXPECT_NE(taskGroup.find("/tasks\n"), std::string::npos) << taskGroup;
    // The CPU time of the task stands still for a while, or moves within 5 s.
    auto standsStill = [&] {
        long long before = process_cpu_ticks(task);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return before >= 0 && process_cpu_ticks(task) == before;
    };
    auto moves = [&] {
        long long before = process_cpu_ticks(task);
        return wait_for([&] { return process_cpu_ticks(task) > before; }, 5000);
    };
    EXPECT_TRUE(moves());
    // An order the daemon logged as done and passed on to the starter.
    const std::string pidText = std::to_string(starterPid);
    auto order = [&](int code, const char* note, const std::string& line) {
        send_step_order(d.streamPort, code, "node1.84.0");
        return starterSaid(note) && d.logText().find(line) != std::string::npos;
    };

    ASSERT_TRUE(order(CMD_PreemptJob, "preempt", "stop: Suspended Starter " + pidText + " with id node1.84.0"))
        << starter() << d.report();
    EXPECT_TRUE(standsStill());
    // Again: already stopped, and the starter is told again.
    send_step_order(d.streamPort, CMD_PreemptJob, "node1.84.0");
    EXPECT_TRUE(wait_for([&] { return starterNotes("preempt") == 2; }, 10000)) << starter();
    EXPECT_NE(d.logText().find("StartdStep::stop: Step node1.84.0 is already stopped."), std::string::npos)
        << d.report();
    EXPECT_NE(read_file(d.dir + "/spool/startd_tracking_states").find(pidText + " 512 "),
              std::string::npos)
        << read_file(d.dir + "/spool/startd_tracking_states");

    d.signal(SIGKILL);
    ASSERT_EQ(-SIGKILL, d.waitExit(5000));
    EXPECT_EQ(0, kill(starterPid, 0));   // the starter outlived the daemon
    d.start();
    ASSERT_TRUE(d.listening(2)) << d.report();
    EXPECT_TRUE(wait_for([&] {
        return d.logText().find("step node1.84.0 with starter pid " + pidText + " was being stopped.") !=
               std::string::npos;
    }, 15000)) << d.report();
    EXPECT_TRUE(standsStill());

    EXPECT_TRUE(order(CMD_JobResume, "unpreempt", "resume: Resumed Starter " + pidText + " node1.84.0"))
        << starter() << d.report();
    EXPECT_TRUE(moves());
    EXPECT_EQ(1, send_order(d.streamPort, CMD_FlushSchedd));
    EXPECT_TRUE(wait_for([&] { return log.status("node1.84.0", Status::VACATED) >= 1; }, 15000)) << d.report();
}

// A job queue daemon that answers a running step's status with -1 does not
// know it: the step is removed here, on the thread that delivered the
// status, and its removal is reported.
TEST_F(StartdNodeOrders, AStepWhoseStatusItsJobQueueDaemonDoesNotKnowIsRemovedHere)
{
    unknown_step_state() = Status::RUNNING;
    start("2 4 -60000 11", {{"STARTD_MS_PER_SECOND", "20"}});
    ASSERT_FALSE(HasFailure());
    send_start_order("node1.86", "node1.86.0", 1000, daemon->streamPort, daemon->scheddPort);
    EXPECT_TRUE(starterSaid("signal 03")) << starter() << daemon->report();
    EXPECT_TRUE(wait_for([&] { return log.status("node1.86.0", Status::REMOVED) == 1; }, 15000))
        << daemon->report();
    const std::string t = daemon->logText();
    EXPECT_NE(t.find("JOB_STATUS: The Schedd on "), std::string::npos) << daemon->report();
    EXPECT_NE(t.find("does not recognize job step node1.86.0. The job step will be removed from this node."),
              std::string::npos)
        << daemon->report();
}

}  // namespace
