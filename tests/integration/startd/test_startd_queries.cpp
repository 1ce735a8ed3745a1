// The execution daemon's answers to queries: the job query (31) by step
// id and by process id, and the workload statistics query (97). The
// built daemon runs in the foreground on loopback with the stand-in
// starter and a stand-in job queue daemon; the queries are sent as root
// from this machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_text.h"
#include "foundation/objects/context.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "kwapi/trans/trans_action.h"
#include "munge_fixture.h"
#include "queue_send.h"
#include "records/command/query_parms.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/perf_data.h"
#include "records/job/status.h"
#include "records/job/step.h"
#include "startd_run_fixture.h"
#include "wait_for.h"

namespace {

using namespace startd_test;

// A query as a client sends it: the parameter record (or, for a request
// that cannot be decoded, a bare integer), the end of the record; then
// what came back. For 31: the jobs and the ending integer; for 97: the
// integer answer.
class Query : public OutboundTransAction {
public:
    Query(int code, QueryParms* p) : OutboundTransAction(code, KW_SOCK_STREAM), parms(p) {}
    ~Query() override
    {
        if (parms != nullptr) parms->rel_ref("test");
        for (Job* j : jobs) j->rel_ref("test");
    }
    void do_command() override
    {
        if (!status) return;
        if (parms != nullptr) {
            Element* e = parms;
            status = stream->route(static_cast<Element* const&>(e));
        } else {
            int junk = 0x7fff0001;
            status = stream->route(junk);
        }
        status = status && stream->endofrecord(TRUE);
        if (!status) return;
        stream->decode();
        if (getCommandCode() == CMD_QueryWlmStatCmd) {
            int a = -100;
            if (stream->route(a)) {
                answer = a;
                emptySecond = stream->skiprecord() && stream->skiprecord();
            }
            return;
        }
        stream->setRouteFlag(0x4100001fu);
        for (int n = 0; n < 100; n++) {
            Element* got = nullptr;
            if (!stream->route(got) || got == nullptr) {
                if (Context* c = dynamic_cast<Context*>(got)) c->rel_ref("test");
                else delete got;
                return;
            }
            if (Job* j = dynamic_cast<Job*>(got)) {
                j->get_ref("test");
                jobs.push_back(j);
                continue;
            }
            if (dynamic_cast<Context*>(got) != nullptr) {
                others++;
                static_cast<Context*>(got)->rel_ref("test");
                continue;
            }
            int v = 0;
            got->to_int(v);
            delete got;
            ending = v;
            stream->skiprecord();
            return;
        }
    }
    QueryParms* parms;
    std::vector<Job*> jobs;
    int others = 0;
    int ending = -100;   // the ending integer; -100: none came
    int answer = -100;   // 97's answer; -100: none came
    bool emptySecond = false;
};

QueryParms* parms(int flags, int list, const std::vector<std::string>& names)
{
    QueryParms* p = new QueryParms(0);
    p->get_ref("test");
    p->queryFlags = flags;
    for (const std::string& n : names) p->list(list).insert(string(n.c_str()));
    return p;
}

std::unique_ptr<Query> ask(int port, int code, QueryParms* p)
{
    std::unique_ptr<Query> q(new Query(code, p));
    MachineQueue mq(MachineQueue::STREAM_QUEUE, "startd", "127.0.0.1", port);
    send_and_wait(mq, "startd", q.get());
    return q;
}

// The performance request (82): the parameter record, then the record
// that comes back, if any.
class PerfQuery : public OutboundTransAction {
public:
    explicit PerfQuery(QueryParms* p) : OutboundTransAction(CMD_DaemonInfo, KW_SOCK_STREAM), parms(p) {}
    ~PerfQuery() override { parms->rel_ref("test"); }
    void do_command() override
    {
        if (!status) return;
        Element* e = parms;
        status = stream->route(static_cast<Element* const&>(e)) && stream->endofrecord(TRUE);
        if (!status) return;
        stream->decode();
        Element* got = nullptr;
        if (stream->route(got) && got != nullptr) {
            if (StartdPerfData* p = dynamic_cast<StartdPerfData*>(got)) {
                answered = true;
                for (int i = 0; i < StartdPerfData::COUNT; i++) values[i] = p->values[i];
            }
            // A record decoded here has no holder yet: held and let go.
            if (Context* c = dynamic_cast<Context*>(got)) {
                c->get_ref("test");
                c->rel_ref("test");
            } else {
                delete got;
            }
        }
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    QueryParms* parms;
    bool answered = false;
    int values[StartdPerfData::COUNT] = {};
};

class StartdQueries : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "the queries are sent as root";
        if (MungeDaemon::shared() == nullptr) GTEST_SKIP() << "no munged available";
        MachineQueue::setDefaultRetry(2, 50, 100);
        MachineQueue::setDefaultConnectTimeout(2000);
        HeardStatuses::current() = &got;
        schedd.reset(new StatusRecordingSchedd(d.scheddPort));
        ASSERT_EQ(schedd->startStreamConnectionThread(), 0);
        ASSERT_TRUE(wait_for([&] { return can_connect_loopback(d.scheddPort); }, 10000));
    }
    void TearDown() override
    {
        d.killNow();
        schedd.reset();
        HeardStatuses::current() = nullptr;
    }
    void start(const Settings& more = {}, const Settings& env = {})
    {
        d.settings = fake_starter_settings(d, "0");
        d.settings.push_back({"STARTD_DEBUG", "D_STARTD D_FULLDEBUG D_PERF"});
        d.settings.insert(d.settings.end(), more.begin(), more.end());
        d.env = {{"VORAX_FAKE_STARTER_LOG", d.dir + "/starter.log"}, {"VORAX_FAKE_STARTER_STATES", "2 4 -60000 11"}};
        d.env.insert(d.env.end(), env.begin(), env.end());
        d.start();
        ASSERT_TRUE(d.listening()) << d.report();
    }
    // Starts a step whose job carries a credential and an environment and
    // waits until it runs.
    void startStep(const std::string& jobId, const std::string& stepId)
    {
        HierarchicalCommunique::setPort(KW_ROUTE_STARTD, d.streamPort);
        HierarchicalCommunique::setPort(KW_ROUTE_SCHEDD, d.scheddPort);
        Job* job = make_job(jobId, stepId, 1000, "127.0.0.1");
        Credential* c = new Credential();
        c->uname = "root";
        c->uid = 0;
        c->homeDir = "/root";
        c->principal = "root@EXAMPLE";
        job->credential(*c);
        Credential* submitter = new Credential();
        submitter->uname = "root";
        job->submittingCredential(*submitter);
        Vector<string> env;
        env.insert(string("SECRET_TOKEN=do-not-send"));
        job->Environment(0, &env);
        root_send_start_order(job, stepId);
        ASSERT_TRUE(wait_for([&] { return got.count(stepId, Status::RUNNING) == 1; }, 10000)) << d.report();
    }
    StartdDaemon d{"vorax-startd-queries", true};
    HeardStatuses got;
    std::unique_ptr<StatusRecordingSchedd> schedd;
};

// By step id: the job of each step found, in the order asked, a step
// named twice sent twice, an unknown id passed over; the job as a command
// sees it, without the owner's home, principal, submitting credential
// or environment; then 9.
TEST_F(StartdQueries, AJobQueryByStepIdAnswersTheStepsJobsThenTheEndingInteger)
{
    start();
    startStep("node1.5", "node1.5.0");
    struct Case {
        int flags;
        int list;
        std::vector<std::string> ids;
        size_t jobs;
    } cases[] = {
        {QueryParms::QUERY_STEPID, QueryParms::STEPS, {"node1.5.0"}, 1},
        {QueryParms::QUERY_STEPID, QueryParms::STEPS, {"node1.5.0", "node1.9.0", "node1.5.0"}, 2},
        {QueryParms::QUERY_STEPID, QueryParms::STEPS, {}, 0},
        {QueryParms::QUERY_STEPID | QueryParms::QUERY_JOBID, QueryParms::STEPS, {"node1.5.0"}, 0},
        {QueryParms::QUERY_ALL, QueryParms::STEPS, {"node1.5.0"}, 0},
        // No step is found by the pid of a process.
        {QueryParms::QUERY_PROCID, QueryParms::PROCS, {std::to_string(d.pid), "1"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << ", " << c.ids.size() << " names");
        std::unique_ptr<Query> q = ask(d.streamPort, CMD_QueryJobs, parms(c.flags, c.list, c.ids));
        EXPECT_EQ(q->ending, 9) << d.report();
        EXPECT_EQ(q->others, 0);
        ASSERT_EQ(q->jobs.size(), c.jobs) << d.report();
        for (Job* j : q->jobs) {
            EXPECT_STREQ(j->id().chars(), "node1.5");
            UiLink<JobStep>* cur = nullptr;
            Step* st = j->getFirstJobStep(cur);
            ASSERT_NE(st, nullptr);
            EXPECT_STREQ(st->id().chars(), "node1.5.0");
            // The owner's names travel, the rest of the credential does not.
            ASSERT_NE(j->credential(), nullptr);
            EXPECT_STREQ(j->credential()->uname.chars(), "root");
            EXPECT_STREQ(j->credential()->homeDir.chars(), "");
            EXPECT_STREQ(j->credential()->principal.chars(), "");
            EXPECT_EQ(j->submittingCredential(), nullptr);
            EXPECT_EQ(j->Environment(0), nullptr);
        }
    }
    std::string log = d.logText();
    EXPECT_NE(log.find("QUERY: Found job node1.5.0."), std::string::npos) << log;
    EXPECT_NE(log.find("QUERY: Looking for pid 1."), std::string::npos) << log;
    // The step still runs: nothing changed.
    EXPECT_EQ(got.count("node1.5.0", Status::REMOVED), 0);
}

// A request that cannot be read is answered with the ending integer alone.
TEST_F(StartdQueries, AnUndecodableJobQueryGetsTheEndingIntegerAlone)
{
    start();
    std::unique_ptr<Query> q = ask(d.streamPort, CMD_QueryJobs, nullptr);
    EXPECT_EQ(q->ending, 9) << d.report();
    EXPECT_TRUE(q->jobs.empty());
    EXPECT_NE(d.logText().find("QUERY: Cannot receive command parameters."), std::string::npos) << d.logText();
}

// While the daemon shuts down (its idle pool starter ignores the order to
// end, which holds the shutdown for ten of the daemon's seconds), a job
// query is still answered.
TEST_F(StartdQueries, AJobQueryIsAnsweredWhileTheDaemonShutsDown)
{
    Settings more = {{"PRESTARTED_STARTERS", "1"}, {"MAX_STARTERS", "2"}, {"STARTD_MS_PER_SECOND", "1000"}};
    start(more, {{"VORAX_FAKE_STARTER_TERM_MS", "-1"}});
    ASSERT_TRUE(wait_for([&] { return d.logText().find("is available.") != std::string::npos; }, 20000))
        << d.report();
    d.signal(SIGTERM);
    ASSERT_TRUE(wait_for([&] { return d.logText().find("shutting down now.") != std::string::npos; }, 10000))
        << d.report();
    std::unique_ptr<Query> q =
        ask(d.streamPort, CMD_QueryJobs, parms(QueryParms::QUERY_STEPID, QueryParms::STEPS, {"node1.1.0"}));
    EXPECT_EQ(d.logText().find("Shutdown completed."), std::string::npos) << "the shutdown ended too early";
    EXPECT_EQ(q->ending, 9) << d.report();
    EXPECT_NE(d.logText().find("@@@ queryJobs"), std::string::npos) << d.logText();
}

// 97: 3 for a query with the bit 4, enforcement configured or not; 1
// without it; each followed by an empty record. Nothing for an
// undecodable request.
TEST_F(StartdQueries, AWorkloadQueryIsAnsweredThreeOrOneAndAnUndecodableOneNotAtAll)
{
    struct Case {
        const char* enforced;
        const char* logged;
    } cases[] = {{"false", "Resources are not enforced for this machine."},
                 {"true", "Resources are not enforced for Linux machines."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.enforced);
        d.killNow();
        start({{"RESOURCES_ENFORCED", c.enforced}});
        std::unique_ptr<Query> q = ask(d.streamPort, CMD_QueryWlmStatCmd,
                                       parms(QueryParms::QUERY_STEPID | QueryParms::QUERY_JOBID, QueryParms::STEPS,
                                             {"node1.1.0"}));
        EXPECT_EQ(q->answer, 3) << d.report();
        EXPECT_TRUE(q->emptySecond);
        EXPECT_TRUE(wait_for([&] { return d.logText().find(c.logged) != std::string::npos; }, 5000)) << d.logText();
    }
    std::unique_ptr<Query> bad = ask(d.streamPort, CMD_QueryWlmStatCmd, parms(QueryParms::QUERY_JOBID, 0, {}));
    EXPECT_EQ(bad->answer, 1) << d.report();
    EXPECT_NE(d.logText().find("The query flag specified for this transaction is not valid."), std::string::npos);
    std::unique_ptr<Query> junk = ask(d.streamPort, CMD_QueryWlmStatCmd, nullptr);
    EXPECT_EQ(junk->answer, -100);
    EXPECT_TRUE(
        wait_for([&] { return d.logText().find("Failure routing QueryParms.") != std::string::npos; }, 5000))
        << d.logText();
}

// 82 with QUERY_PERF answers the current steps, the six step-end
// counters and the six transaction counts; without it nothing comes back.
TEST_F(StartdQueries, ThePerformanceRequestIsAnsweredOnlyForQueryPerf)
{
    start();
    startStep("node1.30", "node1.30.0");
    struct Case {
        int flags;
        bool answered;
    } cases[] = {{QueryParms::QUERY_PERF, true}, {QueryParms::QUERY_HOST, false}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        std::unique_ptr<PerfQuery> q(new PerfQuery(parms(c.flags, 0, {})));
        MachineQueue mq(MachineQueue::STREAM_QUEUE, "startd", "127.0.0.1", d.streamPort);
        send_and_wait(mq, "startd", q.get());
        EXPECT_EQ(q->answered, c.answered) << d.report();
        if (c.answered) {
            int current = 0;
            for (int i = 0; i < 4; i++) current += q->values[StartdPerfData::CURRENT_JOBS + i];
            EXPECT_GE(current, 1) << "the running step";
            EXPECT_GE(q->values[StartdPerfData::TX_CONNECTIONS], 1) << "at least this request's connection";
            EXPECT_GE(q->values[StartdPerfData::TX_IN], 1);
            EXPECT_EQ(q->values[StartdPerfData::COMPLETED_COUNT], 0) << "nothing has ended yet";
        }
    }
    EXPECT_NE(d.report().find("DaemonInfoCommand: Query flag was not QUERY_PERF."), std::string::npos);
}

}  // namespace
