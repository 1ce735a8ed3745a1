// A checkpoint on the built execution daemon, with the stand-in starter and
// a stand-in job queue daemon on loopback: the step's job queue daemon's
// order reaches the starter, a second one is refused as in progress, the
// starter's request is answered and its start and end go on to the job
// queue daemon; an order about a step not held here is refused with
// "<unknown>", and a report from a process that is not the step's starter
// is not heard. An interactive step of the checkpoint product has its
// order passed to a stand-in master daemon, whose reports are heard; with
// no master listening the order is reported undeliverable. Each status of
// a checkpointed step is followed by its latest checkpoint stage, an end
// only once the daemon has taken the step back from its status file. The
// step's final accounting record carries the checkpoint's events.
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
#include "kwapi/status/status_file.h"
#include "kwapi/trans/ckpt_transactions.h"
#include "kwapi/trans/command_driver.h"
#include "kwapi/trans/machine_queue.h"
#include "munge_fixture.h"
#include "queue_send.h"
#include "records/command/cmd_parms.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "startd_run_fixture.h"
#include "wait_for.h"

namespace {

using namespace startd_test;

// The checkpoint reports (93) the stand-in job queue daemon heard: "step
// event message start=... end=... rc=...".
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
                                   d->messages.chars() + " start=" + std::to_string(d->startTime) +
                                   " end=" + std::to_string(d->endTime) + " rc=" + std::to_string(d->returnCode));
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

// The orders a stand-in master daemon read, as its master reads them.
struct HeardOrders {
    struct Order {
        std::string stepId, requesterHost, replikonJobId, userName, ckptDir;
        int commandType, orderType, replyPort, administrator, softLimitAbort, sealed;
        long long hard, soft;
    };
    std::mutex m;
    std::vector<Order> got;
    size_t size()
    {
        std::lock_guard<std::mutex> g(m);
        return got.size();
    }
};
HeardOrders* masterOrders = nullptr;

class MasterOrderIn : public CkptOrderInboundTransaction {
public:
    MasterOrderIn(KwStream& s, Machine* m) : CkptOrderInboundTransaction(s, m) {}
    void do_command() override
    {
        ReplikonCkptParms* p = new ReplikonCkptParms();
        p->get_ref("test");
        status = receiveData(p) == 0;
        if (status && masterOrders != nullptr) {
            std::lock_guard<std::mutex> g(masterOrders->m);
            masterOrders->got.push_back({p->stepId.chars(), p->requesterHost.chars(), p->replikonJobId.chars(),
                                         p->userName.chars(), p->ckptDir.chars(), p->commandType, p->orderType,
                                         p->replyPort, p->administrator, p->softLimitAbort, ckptSealMatches(p),
                                         p->limits.hard, p->limits.soft});
        }
        p->rel_ref("test");
    }
};

class FakeMaster : public LoopbackPeer {
public:
    explicit FakeMaster(int port) : LoopbackPeer(port)
    {
        const CommandRegistration rows[] = {
            {CMD_CkptOrder, "CkptOrder", &CommandDriver<MasterOrderIn>::run, CommandPrivilege::UNCLASSIFIED},
        };
        registerCommands(rows);
    }
    ~FakeMaster() override { stop(); }
};

// A checkpoint order as the job queue daemon sends it; user is the name of
// the one who asked.
void send_ckpt_order(int port, const char* stepId, int type, int replyPort = -1, const char* user = "")
{
    CkptParms* p = new CkptParms();
    p->get_ref("test");
    p->stepId = stepId;
    p->orderType = type;
    p->replyPort = replyPort;
    p->userName = user;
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
// (its primary node); shape, when given, changes the job and step before
// the order goes.
void start_primary_step(const std::string& jobId, const std::string& stepId, int startdPort, int scheddPort,
                        void (*shape)(Job*, Step*) = nullptr)
{
    HierarchicalCommunique::setPort(KW_ROUTE_STARTD, startdPort);
    HierarchicalCommunique::setPort(KW_ROUTE_SCHEDD, scheddPort);
    Job* job = make_job(jobId, stepId, 1000, "127.0.0.1");
    UiLink<JobStep>* cur = nullptr;
    Step* st = job->getFirstJobStep(cur);
    add_master_task_here(st);
    if (shape != nullptr) shape(job, st);
    root_send_start_order(job, stepId);
}

// A checkpoint report (93) as the master daemon of this machine sends it:
// root, over TCP.
void send_ckpt_update(int port, const char* stepId, int event)
{
    CkptUpdateData* u = new CkptUpdateData();
    u->get_ref("test");
    u->stepId = stepId;
    u->event = event;
    u->startTime = 1000;
    u->endTime = 1010;
    CkptUpdateOutboundTransaction* t =
        new CkptUpdateOutboundTransaction(u, CkptTransValues{0, 3, 0}, KW_ROUTE_MASTER, KW_ROUTE_STARTD);
    MachineQueue q(MachineQueue::STREAM_QUEUE, "startd", "127.0.0.1", port);
    send_and_wait(q, "startd", t);
    t->rel_ref("test");
    u->rel_ref("test");
}

// An interactive step checkpointed through the product, its
// parallel-environment host this machine (on loopback), owned by root,
// with a checkpoint file relative to its initial working directory.
void product_step(Job* job, Step* st)
{
    job->jobType = Job::INTERACTIVE;
    Credential* c = new Credential();
    c->uname = "root";
    c->uid = 0;
    job->credential(*c);
    StepVars* v = new StepVars();
    v->flags |= StepVars::REPLIKON;
    // A step that asks for checkpoints by itself is not run on this
    // platform; orders still reach it.
    v->checkpoint = StepVars::CHECKPOINT_NO;
    v->ckptFile = "ckpt/run.ck";
    v->initialDir = "/home/owner/run";
    v->ckptTimeLimit.make().hard = 600;
    v->ckptTimeLimit.make().soft = 300;
    st->stepVars(v);
    st->replikonId = "rk.51";
    st->peHost = "127.0.0.1";
    // Task 0 of an interactive step makes this machine its primary node.
    UiList<Node>::cursor_t nc = nullptr;
    UiList<Task>::cursor_t tc = nullptr;
    UiList<TaskInstance>::cursor_t ic = nullptr;
    st->nodes.next(nc)->tasks.next(tc)->instances.next(ic)->taskId = 0;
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
        // The peers' wake pipes are the daemon's too until it is gone.
        if (d) d->killNow();
        master.reset();
        masterOrders = nullptr;
        schedd.reset();
        reports = nullptr;
        HeardStatuses::current() = nullptr;
        d.reset();
    }
    void start(const std::string& states, const Settings& env = {}, const Settings& config = {})
    {
        d->settings = fake_starter_settings(*d, "0");
        d->settings.push_back({"STARTD_DEBUG", "D_CKPT"});
        d->settings.insert(d->settings.end(), config.begin(), config.end());
        d->env = {{"VORAX_FAKE_STARTER_LOG", starterLog}, {"VORAX_FAKE_STARTER_STATES", states}};
        d->env.insert(d->env.end(), env.begin(), env.end());
        d->start();
        ASSERT_TRUE(d->listening()) << d->report();
    }
    // A fake master on a loopback port of its own hears the orders; the
    // daemon starts with that port as its master's and the given states.
    void startWithMaster(const std::string& states)
    {
        const int masterPort = free_loopback_port();
        masterOrders = &orders;
        master.reset(new FakeMaster(masterPort));
        ASSERT_EQ(master->startStreamConnectionThread(), 0);
        ASSERT_TRUE(wait_for([&] { return can_connect_loopback(masterPort); }, 10000));
        start(states, {}, {{"MASTER_STREAM_PORT", std::to_string(masterPort)}});
    }
    // Two orders for stepId, each reported failed with 2512-839 naming the
    // master on host: the first left the step free for the second.
    void expectTwoOrdersFailForTheMasterOn(const std::string& stepId, const std::string& host)
    {
        const std::string failed = "2512-839 Request to checkpoint job step " + stepId +
                                   " failed because the checkpoint order cannot be sent to the Vorax_master "
                                   "daemon on node " + host + ".";
        for (int n = 1; n <= 2; n++) {
            send_ckpt_order(d->streamPort, stepId.c_str(), CkptParms::CKPT_DEFAULT);
            EXPECT_TRUE(wait_for([&] { return heard.count(failed) == n; }, 20000)) << n << d->report();
        }
        EXPECT_EQ(0, heard.count("pending or already in"));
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
    HeardOrders orders;
    std::unique_ptr<FakeMaster> master;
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
    // A second order while the first runs is refused, to the sender; a
    // user's checkpoint-and-flush too (only the daemon's own vacates then).
    const int refused[] = {CkptParms::CKPT_DEFAULT, CkptParms::CKPT_AND_FLUSH};
    for (int n = 1; n <= 2; n++) {
        send_ckpt_order(d->streamPort, "node1.41.0", refused[n - 1]);
        EXPECT_TRUE(wait_for(
            [&] { return heard.count("node1.41.0 CKPT_START_FAILED") == n && heard.count("pending or already in") == n; },
            10000))
            << n << d->report();
    }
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
    // The final accounting record carries the checkpoint's events among
    // the step's, in order.
    EXPECT_EQ(1, statuses.usageCount("node1.41.0 11: started,checkpoint_start,checkpoint_end,completed"))
        << d->report();
    std::string log = d->logText();
    EXPECT_NE(log.find("node1.41.0 Sending response (1) for checkpoint request."), std::string::npos) << log;
    EXPECT_NE(log.find("node1.41.0 Timer for hard checkpoint time limit started, hard limit = -1."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Step node1.41.0 removed from ckpt hard limit queue."), std::string::npos) << log;
}

// Each status of a live step that has checkpointed is followed by its
// latest checkpoint stage: started while it checkpoints; after its end,
// only an end the daemon has from the status file it took the step back
// from (a status file without one says nothing that would read as a good
// checkpoint), and that end once. A step that has ended owes no such
// report.
TEST_F(StartdCkpt, EachStatusOfACheckpointedStepIsFollowedByItsLatestStage)
{
    const std::string gate = d->dir + "/finish";
    start("2 4 931 4 933 4 11", {{"VORAX_FAKE_STARTER_GATE", gate}, {"VORAX_FAKE_STARTER_RECOVERY_STATES", "12"}});
    ASSERT_FALSE(HasFailure());
    start_primary_step("node1.43", "node1.43.0", d->streamPort, d->scheddPort);
    ASSERT_TRUE(wait_for([&] { return statuses.count("node1.43.0", Status::RUNNING) == 3; }, 15000)) << d->report();
    ASSERT_TRUE(starterSaid("ckpt 3 delivered 1")) << d->report();
    // The start, and its report again after the running status that
    // followed it; the end, and no end again after the last status.
    EXPECT_TRUE(wait_for([&] { return heard.count("node1.43.0 CKPT_START ") == 2; }, 10000)) << d->report();
    EXPECT_TRUE(wait_for([&] { return heard.count("node1.43.0 CKPT_END") == 1; }, 10000)) << d->report();
    EXPECT_EQ(0, heard.count("node1.43.0 CKPT_FAILED")) << d->report();

    // The daemon dies; the status file then holds the checkpoint's end as
    // the starter writes it, and the daemon started again takes the step
    // back from it and sends its status again, with the end.
    d->killNow();
    StatusFile::setDirectory((d->dir + "/execute").c_str());
    {
        StatusFile f(string("node1.43.0"));
        const int zero = 0, start = 5000, end = 5007;
        ASSERT_EQ(StatusFile::OK, f.save(StatusFile::CHECKPOINTING, &zero));
        ASSERT_EQ(StatusFile::OK, f.save(StatusFile::CKPT_START_TIME, &start));
        ASSERT_EQ(StatusFile::OK, f.save(StatusFile::CKPT_END_TIME, &end));
        ASSERT_EQ(StatusFile::OK, f.save(StatusFile::CKPT_RETURN_CODE, &zero));
    }
    d->start();
    ASSERT_TRUE(d->listening(2)) << d->report();
    EXPECT_TRUE(wait_for([&] { return heard.count("node1.43.0 CKPT_FAILED  start=5000 end=5007 rc=0") == 1; }, 20000))
        << d->report();
    // The end is said once: the job queue daemon would add the
    // checkpoint's time to the step's again at each one, and the central
    // manager move its wall-clock limits again. Two verifications send the
    // status twice more, without it.
    const int running = statuses.count("node1.43.0", Status::RUNNING);
    send_job_cmd(CMD_VerifyJob, "node1.43.0", 1000);
    send_job_cmd(CMD_VerifyJob, "node1.43.0", 1000);
    EXPECT_TRUE(wait_for([&] { return statuses.count("node1.43.0", Status::RUNNING) == running + 2; }, 15000))
        << d->report();
    write_file(gate, "go\n");
    EXPECT_TRUE(wait_for([&] { return statuses.count("node1.43.0", Status::COMPLETED) == 1; }, 20000))
        << d->report();
    EXPECT_EQ(1, heard.count("node1.43.0 CKPT_FAILED")) << "nothing after the final status" << d->report();
    EXPECT_EQ(2, heard.count("node1.43.0 CKPT_START ")) << d->report();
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

// An interactive step of the checkpoint product is checkpointed by the
// master of its parallel-environment host: the order goes there with the
// step's product job id, its owner, its checkpoint file as a full path
// and its checkpoint time limit, from this daemon's host (the master
// answers only its own machine's execution daemon); that master's reports
// move the step's clocks, but it never asks for a checkpoint.
TEST_F(StartdCkpt, AnInteractiveProductStepsOrderGoesToTheMasterOfItsHost)
{
    startWithMaster("2 4 -60000 11");
    ASSERT_FALSE(HasFailure());
    start_primary_step("node1.51", "node1.51.0", d->streamPort, d->scheddPort, product_step);
    ASSERT_TRUE(starterSaid("status 4 ack 1")) << d->report();

    send_ckpt_order(d->streamPort, "node1.51.0", CkptParms::CKPT_DEFAULT, 4321, "asker");
    ASSERT_TRUE(wait_for([&] { return orders.size() == 1; }, 10000)) << d->report();
    HeardOrders::Order o = orders.got[0];
    EXPECT_EQ(o.stepId, "node1.51.0");
    EXPECT_EQ(o.replikonJobId, "rk.51");
    EXPECT_EQ(o.userName, "root") << "the job's owner, not who asked";
    EXPECT_EQ(o.ckptDir, "/home/owner/run/ckpt/run.ck");
    EXPECT_EQ(o.orderType, CkptParms::CKPT_DEFAULT);
    EXPECT_EQ(o.commandType, CkptParms::ORIGIN_USER);
    EXPECT_EQ(o.replyPort, 4321);
    EXPECT_EQ(o.administrator, 0);
    EXPECT_EQ(o.softLimitAbort, 0);
    EXPECT_EQ(o.hard, 600);
    EXPECT_EQ(o.soft, 300);
    EXPECT_EQ(o.sealed, 1);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(o.requesterHost, host);
    EXPECT_NE(d->logText().find("Send CkptOrder to Vorax_master on 127.0.0.1 for interactive job step node1.51.0."),
              std::string::npos)
        << d->report();
    EXPECT_EQ(read_file(starterLog).find("ckpt order"), std::string::npos) << "the starter is not ordered";

    // A request is a starter's: the master's is not heard.
    send_ckpt_update(d->streamPort, "node1.51.0", CkptUpdateData::REQUEST);
    EXPECT_TRUE(wait_for(
        [&] { return d->logText().find("CkptUpdate for step node1.51.0 refused") != std::string::npos; }, 10000))
        << d->report();
    // Its start and end move the step's clocks.
    send_ckpt_update(d->streamPort, "node1.51.0", CkptUpdateData::STARTED);
    EXPECT_TRUE(wait_for(
        [&] {
            return d->logText().find("node1.51.0 Timer for hard checkpoint time limit started, hard limit = 600.") !=
                   std::string::npos;
        },
        10000))
        << d->report();
    EXPECT_TRUE(wait_for([&] { return heard.count("node1.51.0 CKPT_START ") == 1; }, 10000)) << d->report();
    send_ckpt_update(d->streamPort, "node1.51.0", CkptUpdateData::ENDED);
    EXPECT_TRUE(wait_for(
        [&] { return d->logText().find("Step node1.51.0 removed from ckpt hard limit queue.") != std::string::npos; },
        10000))
        << d->report();
    EXPECT_TRUE(wait_for([&] { return heard.count("node1.51.0 CKPT_END") == 1; }, 10000)) << d->report();
    EXPECT_EQ(1, static_cast<int>(orders.size()));
}

// No master listens on the step's host: the requester hears 2512-839
// naming the master and the host, and the step is free for the next order,
// which fails the same way instead of being refused as one in progress.
TEST_F(StartdCkpt, AnOrderNoMasterTakesIsReportedAndFreesTheStep)
{
    start("2 4 -60000 11", {}, {{"MASTER_STREAM_PORT", std::to_string(free_loopback_port())}});
    ASSERT_FALSE(HasFailure());
    start_primary_step("node1.52", "node1.52.0", d->streamPort, d->scheddPort, product_step);
    ASSERT_TRUE(starterSaid("status 4 ack 1")) << d->report();
    expectTwoOrdersFailForTheMasterOn("node1.52.0", "127.0.0.1");
    EXPECT_EQ(2, heard.count("node1.52.0 CKPT_START_FAILED"));
}

// A step whose parallel-environment host is another machine: that
// machine's master takes orders only from its own execution daemon and
// would drop this one unreported, so the order fails here at once, with
// nothing sent, and the step is free for the next order.
void product_step_elsewhere(Job* job, Step* st)
{
    product_step(job, st);
    st->peHost = "127.0.0.9";
}

TEST_F(StartdCkpt, AnOrderForAStepWhoseHostIsAnotherMachineFailsAtOnce)
{
    startWithMaster("2 4 -60000 11");
    ASSERT_FALSE(HasFailure());
    start_primary_step("node1.53", "node1.53.0", d->streamPort, d->scheddPort, product_step_elsewhere);
    ASSERT_TRUE(starterSaid("status 4 ack 1")) << d->report();
    expectTwoOrdersFailForTheMasterOn("node1.53.0", "127.0.0.9");
    EXPECT_NE(d->logText().find("node1.53.0 Checkpoint order (CKPT) not sent: the master on 127.0.0.9 takes "
                                "orders only from its own machine."),
              std::string::npos)
        << d->report();
    EXPECT_EQ(d->logText().find("Send CkptOrder to Vorax_master on 127.0.0.9"), std::string::npos)
        << d->report();
    EXPECT_EQ(0, static_cast<int>(orders.size()));
}

}  // namespace
