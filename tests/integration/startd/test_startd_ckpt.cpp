// A checkpoint on the built execution daemon, with the stand-in starter and
// a stand-in job queue daemon on loopback: the step's job queue daemon's
// order reaches the starter, a second one is refused as in progress, the
// starter's request is answered and its start and end go on to the job
// queue daemon; an order about a step not held here is refused with
// "<unknown>", and a report from a process that is not the step's starter
// is not heard.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_text.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/ckpt_transactions.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/machine_queue.h"
#include "munge_fixture.h"
#include "queue_send.h"
#include "records/command/cmd_parms.h"
#include "records/job/job.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "startd_run_fixture.h"
#include "wait_for.h"

namespace {

using namespace startd_test;

// The checkpoint reports (93) the stand-in job queue daemon heard: "step
// event" with the message of a start failure.
struct HeardReports {
    std::mutex m;
    std::vector<std::string> got;
    int count(const std::string& what)
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& s : got) n += s.find(what) != std::string::npos;
        return n;
    }
};
HeardReports* reports = nullptr;

class CkptUpdateIn : public InboundTransAction {
public:
    CkptUpdateIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        CkptUpdateData* d = new CkptUpdateData();
        d->get_ref("test");
        status = kw_receive_ckpt_update(*stream, d) == 0 && stream->skiprecord();
        if (status && reports != nullptr) {
            std::lock_guard<std::mutex> g(reports->m);
            reports->got.push_back(std::string(d->stepId.chars()) + " " + CkptUpdateData::eventName(d->event) + " " +
                                   d->messages.chars());
        }
        d->rel_ref("test");
    }
};

class CkptSchedd : public LoopbackPeer {
public:
    explicit CkptSchedd(int port) : LoopbackPeer(port)
    {
        const CommandPrivilege& any = CommandPrivilege::UNCLASSIFIED;
        const CommandRegistration rows[] = {
            {CMD_JobStatus, "JobStatus", &CommandDriver<StepReportIn<CMD_JobStatus, &HeardStatuses::heard>>::run, any},
            {CMD_AcctUpdate, "AcctUpdate", &CommandDriver<StepReportIn<CMD_AcctUpdate, &HeardStatuses::heard>>::run,
             any},
            {CMD_CkptUpdate, "CkptUpdate", &CommandDriver<CkptUpdateIn>::run, any},
        };
        registerCommands(rows);
    }
    ~CkptSchedd() override { stop(); }
};

// A checkpoint order as the job queue daemon sends it.
void send_ckpt_order(int port, const char* stepId, int type)
{
    CkptParms* p = new CkptParms();
    p->get_ref("test");
    p->stepId = stepId;
    p->orderType = type;
    p->transactionCode = CMD_CkptOrder;
    enCryptData(p, p->encryptedData);
    CkptOrderOutboundTransaction* t =
        new CkptOrderOutboundTransaction(p, CkptTransValues{0, 3, 0}, KW_ROUTE_SCHEDD, KW_ROUTE_STARTD);
    MachineQueue q(MachineQueue::STREAM_QUEUE, "startd", "127.0.0.1", port);
    send_and_wait(q, "startd", t);
    t->rel_ref("test");
    p->rel_ref("test");
}

// A start order for a serial step whose master task runs on this machine
// (its primary node).
void start_primary_step(const std::string& jobId, const std::string& stepId, int startdPort, int scheddPort)
{
    HierarchicalCommunique::setPort(KW_ROUTE_STARTD, startdPort);
    HierarchicalCommunique::setPort(KW_ROUTE_SCHEDD, scheddPort);
    Job* job = make_job(jobId, stepId, 1000, "127.0.0.1");
    UiLink<JobStep>* cur = nullptr;
    Step* st = job->getFirstJobStep(cur);
    add_master_task_here(st);
    root_send_start_order(job, stepId);
}

class StartdCkpt : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = cannot_order_as_root();
        if (!why.empty()) GTEST_SKIP() << why;
        d.reset(new StartdDaemon("vorax-startd-ckpt", true));
        starterLog = d->dir + "/starter.log";
        reports = &heard;
        HeardStatuses::current() = &statuses;
        schedd.reset(new CkptSchedd(d->scheddPort));
        ASSERT_EQ(schedd->startStreamConnectionThread(), 0);
        ASSERT_TRUE(wait_for([&] { return can_connect_loopback(d->scheddPort); }, 10000));
    }
    void TearDown() override
    {
        if (d) d->killNow();
        schedd.reset();
        reports = nullptr;
        HeardStatuses::current() = nullptr;
        d.reset();
    }
    void start(const std::string& states, const Settings& env = {})
    {
        d->settings = fake_starter_settings(*d, "0");
        d->settings.push_back({"STARTD_DEBUG", "D_CKPT"});
        d->env = {{"VORAX_FAKE_STARTER_LOG", starterLog}, {"VORAX_FAKE_STARTER_STATES", states}};
        d->env.insert(d->env.end(), env.begin(), env.end());
        d->start();
        ASSERT_TRUE(d->listening()) << d->report();
    }
    bool starterSaid(const std::string& line, int ms = 15000)
    {
        return wait_for([&] { return read_file(starterLog).find(line + "\n") != std::string::npos; }, ms, 10);
    }
    std::unique_ptr<StartdDaemon> d;
    std::string starterLog;
    HeardReports heard;
    HeardStatuses statuses;
    std::unique_ptr<CkptSchedd> schedd;
};

TEST_F(StartdCkpt, AnOrderReachesTheStarterAndTheStagesGoOnToTheJobQueueDaemon)
{
    // Running, a wait for the orders, then the starter's own checkpoint:
    // a request, its start and its end; then the step completes.
    const std::string gate = d->dir + "/ckpt-gate";
    start("2 4 939 930 931 933 11", {{"VORAX_FAKE_STARTER_CKPT_GATE", gate}});
    ASSERT_FALSE(HasFailure());
    start_primary_step("node1.41", "node1.41.0", d->streamPort, d->scheddPort);
    ASSERT_TRUE(starterSaid("status 4 ack 1")) << d->report();

    send_ckpt_order(d->streamPort, "node1.41.0", CkptParms::CKPT_DEFAULT);
    ASSERT_TRUE(starterSaid("ckpt order 1")) << d->report();
    // A second order while the first runs is refused, to the sender.
    send_ckpt_order(d->streamPort, "node1.41.0", CkptParms::CKPT_DEFAULT);
    EXPECT_TRUE(wait_for(
        [&] { return heard.count("node1.41.0 CKPT_START_FAILED") == 1 && heard.count("pending or already in") == 1; },
        10000))
        << d->report();
    // An order about a step not held here.
    send_ckpt_order(d->streamPort, "node1.99.0", CkptParms::CKPT_DEFAULT);
    EXPECT_TRUE(wait_for([&] { return heard.count("node1.99.0 CKPT_START_FAILED") == 1; }, 10000)) << d->report();
    EXPECT_EQ(1, heard.count("current state = <unknown>")) << d->report();

    // The starter's request is answered; its start and end go onwards.
    std::ofstream(gate) << "go\n";
    EXPECT_TRUE(starterSaid("ckpt 0 answer 1 delivered 1")) << d->report();
    EXPECT_TRUE(starterSaid("ckpt 3 delivered 1")) << d->report();
    EXPECT_TRUE(wait_for([&] { return heard.count("node1.41.0 CKPT_START ") == 1; }, 10000)) << d->report();
    EXPECT_TRUE(wait_for([&] { return heard.count("node1.41.0 CKPT_END") == 1; }, 10000)) << d->report();
    EXPECT_TRUE(wait_for([&] { return statuses.count("node1.41.0", Status::COMPLETED) == 1; }, 10000))
        << d->report();
    std::string log = d->logText();
    EXPECT_NE(log.find("node1.41.0 Sending response (1) for checkpoint request."), std::string::npos) << log;
    EXPECT_NE(log.find("node1.41.0 Timer for hard checkpoint time limit started, hard limit = -1."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Step node1.41.0 removed from ckpt hard limit queue."), std::string::npos) << log;
}

TEST_F(StartdCkpt, AReportFromAProcessThatIsNotTheStepsStarterIsNotHeard)
{
    start("2 4 -60000 11");
    ASSERT_FALSE(HasFailure());
    start_primary_step("node1.42", "node1.42.0", d->streamPort, d->scheddPort);
    ASSERT_TRUE(starterSaid("status 4 ack 1")) << d->report();
    // Root on this machine, on the starters' socket, but not the step's
    // starter: a request gets no answer, a start changes nothing.
    std::string forgedLog = d->dir + "/forged.log";
    fake_starter_output_as(0,
                           {"VORAX_FAKE_STARTER_LOG=" + forgedLog, "VORAX_FAKE_STARTER_STATES=930 931",
                            "VORAX_FAKE_STARTER_ONE_TRY=1"},
                           {"-p", "194", "-s", "node1.42.0", "-c", d->dir + "/comm"});
    std::string forged = read_file(forgedLog);
    EXPECT_NE(forged.find("ckpt 0 answer 0 delivered 0"), std::string::npos) << forged;
    EXPECT_TRUE(wait_for(
        [&] { return d->logText().find("CkptUpdate for step node1.42.0 refused") != std::string::npos; }, 10000))
        << d->report();
    EXPECT_EQ(d->logText().find("Timer for hard checkpoint time limit started"), std::string::npos) << d->report();
    EXPECT_EQ(0, heard.count("node1.42.0"));
}

}  // namespace
