// The query calls over a fake central manager: the cluster object and its
// fields, the machine query's request, the error codes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "canned_jobs.h"
#include "fake_daemon.h"
#include "foundation/objects/machine_specs.h"
#include "foundation/wire/vector.h"
#include "kwapi/client/kw_class_info.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/client/api_process.h"
#include "kwapi/config/config_store.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_query.h"
#include "kwapi/client/kw_query_api.h"
#include "munge_fixture.h"
#include "records/command/query_parms.h"
#include "records/job/job.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"

namespace {

// Drives the query calls against a fake central manager and checks what they send, the objects
// they build and the codes they report. Both fixtures start a FakeDaemon, write a configuration
// with its port and load it, so that a query to KW_CM reaches that daemon. The handlers answer
// from fixture members, which a test sets before it calls kw_get_objs. The usual path is kw_query,
// kw_set_request, kw_get_objs, kw_get_data on the objects, kw_next_obj for further ones, and
// kw_deallocate.
class QueryApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        // The handler reaches cm through this when a request comes in, so cm must be assigned
        // before start() lets requests arrive.
        cm = std::make_unique<FakeDaemon>([this](int code, KwStream& s, int* keep) {
            if (code == 119) return classAnswer(s);
            std::vector<Element*> objs;
            // With sendCluster at 0 the answer holds no object, and the ending integer alone
            // decides what the caller is told.
            if (code == 18 && sendCluster) objs.push_back(&cluster);
            *keep = 0;
            return cm->replyObjects(s, 0x38000012, objs, endCode);
        });
        ASSERT_TRUE(cm->start());
        char tmpl[] = "/tmp/vorax-qapi-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream c(dir + "/config");
        c << "LOG = " << dir << "\nCENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " << cm->port() << "\n";
        // Closed here so that the text is on disk before load() reads the file.
        c.close();
        // Each test's own fake: the configuration is read again.
        ConfigStore::instance().load((dir + "/config").c_str(), 0);
        // Must follow the load, so that the central manager is taken from the configuration just
        // read.
        ApiProcess::create(1)->refreshCentralManager();
        // The cluster is a member of the fixture and not a heap object, so the test holds a
        // reference of its own on it while replies use it.
        cluster.get_ref(nullptr);
        cluster.name = "east";
        cluster.schedulerType = 1;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!std::system(cmd.c_str());
    }
    // The class query's four lists; the figure lists may be cut short.
    Element* classAnswer(KwStream& s)
    {
        Element* e = nullptr;
        int ok = s.route(e);
        // Drops what is left of the request record before the stream turns round to encode the
        // answer.
        s.skiprecord();
        // The request is both recorded and returned, so a Context gets a further reference first.
        if (Context* c = ok ? dynamic_cast<Context*>(e) : nullptr) c->get_ref(nullptr);
        cm->record(ok ? e : nullptr);
        s.encode();
        // The low 24 bits repeat the query's code: 0x77 is 119.
        s.setRouteFlag(0x38000077);
        Vector<string> names(0, 5);
        Vector<int> figures(0, 5);
        for (const char* n : {"a", "b"}) names.insert(string(n));
        // The figures count up from 7, so with two of them class a gets 7 and class b gets 8.
        for (int i = 0; i < figureCount; i++) figures.insert(7 + i);
        names.route(s);
        // One list is sent three times, which is why the maximum and the free slots of a class
        // come out equal in the test.
        for (int k = 0; k < 3; k++) figures.route(s);
        Element* end = Element::allocate_int(0);
        s.route(static_cast<Element* const&>(end));
        delete end;
        s.endofrecord(TRUE);
        return ok ? e : nullptr;
    }
    std::unique_ptr<FakeDaemon> cm;
    int figureCount = 2;
    KwCluster cluster;
    std::string dir;
    int sendCluster = 1;
    int endCode = 0;
};

TEST_F(QueryApi, ClusterObjectAndItsFields)
{
    KwQuery* q = kw_query(KW_QUERY_CLUSTER);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(kw_set_request(q, QueryParms::QUERY_ALL, nullptr, 0), 0);
    int count = -1, err = 1;
    Element* obj = kw_get_objs(q, KW_CM, nullptr, &count, &err);
    ASSERT_NE(obj, nullptr) << err;
    EXPECT_EQ(count, 1);
    EXPECT_EQ(err, 0);
    char* name = nullptr;
    // The string handed out belongs to the caller, who releases it with free().
    ASSERT_EQ(kw_get_data(obj, MS_CLUSTER_NAME, &name), 0);
    EXPECT_STREQ(name, "east");
    free(name);
    // The scheduler in use as its name, from the number the cluster carries.
    ASSERT_EQ(kw_get_data(obj, KW_CLUSTER_SCHEDULER_TYPE_NAME, &name), 0);
    EXPECT_STREQ(name, "BACKFILL");
    free(name);
    EXPECT_EQ(kw_next_obj(q), nullptr);
    // The whole exchange, from kw_set_request to the last kw_next_obj, must have cost the daemon
    // one request.
    std::vector<FakeDaemon::Request> seen = cm->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, 18);
    QueryParms* p = dynamic_cast<QueryParms*>(seen[0].record);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->queryFlags, QueryParms::QUERY_ALL);
    // The objects are released through the query, so obj must not be used after this.
    kw_free_objs(q);
    kw_deallocate(q);
    EXPECT_EQ(kw_query(99), nullptr);
}

TEST_F(QueryApi, ErrorCodes)
{
    sendCluster = 0;
    struct Case {
        int end, err;
    };
    // Without objects, -17 is told apart as a refusal, while 0 and -6 both mean that nothing
    // matched.
    for (Case c : {Case{-17, KWQ_NOT_AUTHORISED}, Case{0, KWQ_NOTHING_MATCHED}, Case{-6, KWQ_NOTHING_MATCHED}}) {
        endCode = c.end;
        KwQuery* q = kw_query(KW_QUERY_CLUSTER);
        // The count starts at -1 so that the 0 checked below shows that the call wrote it.
        int count = -1, err = 0;
        EXPECT_EQ(kw_get_objs(q, KW_CM, nullptr, &count, &err), nullptr);
        EXPECT_EQ(err, c.err) << c.end;
        EXPECT_EQ(count, 0);
        kw_deallocate(q);
    }
    // Nobody listening: not reached.
    KwQuery* q = kw_query(KW_QUERY_MACHINES);
    int count = 0, err = 0;
    // Names under .invalid are reserved and do not resolve, so the call fails before any daemon is
    // asked. That must give another code than an empty answer does.
    EXPECT_EQ(kw_get_objs(q, KW_CM, "localhost.invalid", &count, &err), nullptr);
    EXPECT_EQ(err, KWQ_NOT_REACHABLE);
    kw_deallocate(q);
}

// Two classes with their figures become two class objects; lists of
// unequal length are a broken answer, never classes without figures.
TEST_F(QueryApi, ClassQueryObjects)
{
    // The first round sends two names with two figures in each list, the second two names with one
    // figure.
    for (int figures : {2, 1}) {
        figureCount = figures;
        KwQuery* q = kw_query(KW_QUERY_CLASSES);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(kw_set_request(q, QueryParms::QUERY_ALL, nullptr, 0), 0);
        int count = -1, err = 1;
        Element* obj = kw_get_objs(q, KW_CM, nullptr, &count, &err);
        // Class a did get a figure in this round, yet the whole answer is dropped and reported
        // like a manager that could not be reached.
        if (figures == 1) {
            EXPECT_EQ(obj, nullptr);
            EXPECT_EQ(err, KWQ_NOT_REACHABLE);
            kw_deallocate(q);
            continue;
        }
        ASSERT_NE(obj, nullptr) << err;
        EXPECT_EQ(count, 2);
        char* name = nullptr;
        ASSERT_EQ(kw_get_data(obj, KWC_CLASS_NAME, &name), 0);
        EXPECT_STREQ(name, "a");
        free(name);
        int maxSlots = 0, freeSlots = 0;
        EXPECT_EQ(kw_get_data(obj, KWC_CLASS_MAX_SLOTS, &maxSlots), 0);
        EXPECT_EQ(kw_get_data(obj, KWC_CLASS_FREE_SLOTS, &freeSlots), 0);
        EXPECT_EQ(maxSlots, 7);
        EXPECT_EQ(freeSlots, 7);
        // No administration file: the stanza fields keep their defaults.
        long long limit = 0;
        // An absent limit reads as the largest long long, not as 0; the variable starts at 0 so
        // that the difference shows.
        EXPECT_EQ(kw_get_data(obj, KWC_CLASS_CPU_HARD, &limit), 0);
        EXPECT_EQ(limit, LLONG_MAX);
        // An empty user list is an array holding just the closing null, not a null pointer. With
        // no strings in it, freeing the array is enough.
        char** users = nullptr;
        EXPECT_EQ(kw_get_data(obj, KWC_CLASS_INCLUDE_USERS, &users), 0);
        ASSERT_NE(users, nullptr);
        EXPECT_EQ(users[0], nullptr);
        free(users);
        Element* second = kw_next_obj(q);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(kw_get_data(second, KWC_CLASS_MAX_SLOTS, &maxSlots), 0);
        EXPECT_EQ(maxSlots, 8);
        EXPECT_EQ(kw_next_obj(q), nullptr);
        kw_deallocate(q);
    }
    EXPECT_EQ(cm->requests().back().code, 119);
}

}  // namespace

// The console's data codes over the job and machine queries: the steps of
// a job walked with 200 and 201, the credential and its names, the step
// and machine fields, and the central manager's administrator mark.
namespace {

// Set up like QueryApi, but the handler reads the jobs and machines lists when a request arrives,
// so a test can fill them after SetUp and before its query.
class ConsoleCodes : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        cm = std::make_unique<FakeDaemon>([this](int code, KwStream& s, int* keep) {
            *keep = 0;
            std::vector<Element*> objs;
            if (code == 31) objs.assign(jobs.begin(), jobs.end());
            if (code == 32) objs.assign(machines.begin(), machines.end());
            // The route flag again carries the query's code in its low bits: 0x1f is 31 for jobs,
            // 0x20 is 32 for machines.
            return cm->replyObjects(s, code == 31 ? 0x3100001f : 0x38000020, objs, endCode);
        });
        ASSERT_TRUE(cm->start());
        char tmpl[] = "/tmp/vorax-codes-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream c(dir + "/config");
        c << "LOG = " << dir << "\nCENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " << cm->port() << "\n";
        c.close();
        ConfigStore::instance().load((dir + "/config").c_str(), 0);
        ApiProcess::create(1)->refreshCentralManager();
    }
    void TearDown() override
    {
        // The fixture gives up one reference on each listed object, so a test that adds an object
        // must not release it as well.
        for (Job* j : jobs) j->rel_ref(nullptr);
        for (KwMachine* m : machines) m->rel_ref(nullptr);
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::unique_ptr<FakeDaemon> cm;
    std::vector<Job*> jobs;
    std::vector<KwMachine*> machines;
    std::string dir;
    int endCode = 0;
};

std::string text_of(Element* o, int code)
{
    char* t = nullptr;
    if (kw_get_data(o, code, &t) != 0 || !t) return "<none>";
    std::string s = t;
    free(t);
    return s;
}

int int_of(Element* o, int code)
{
    // The odd start value makes a field that was never written stand out in the comparison that
    // follows.
    int v = -12345;
    EXPECT_EQ(kw_get_data(o, code, &v), 0) << code;
    return v;
}

TEST_F(ConsoleCodes, JobsStepsAndCredentials)
{
    // Two steps with the states 3 and 0, queued 100 seconds ago; the checks below read these
    // figures back through the data codes.
    Job* j = make_canned_job({"alice", "small", 7, {3, 0}, 0, 100}, dir);
    ASSERT_NE(j, nullptr);
    jobs.push_back(j);
    // Here the ending integer comes with objects, so 1 is not an error: the query succeeds and
    // keeps it as the administrator mark.
    endCode = 1;
    KwQuery* q = kw_query(KW_QUERY_JOBS);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(kw_set_request(q, QueryParms::QUERY_ALL, nullptr, 2), 0);
    int count = 0, err = 0;
    Element* job = kw_get_objs(q, KW_CM, nullptr, &count, &err);
    ASSERT_NE(job, nullptr) << err;
    EXPECT_EQ(kw_query_administrator(q), 1) << "the ending integer 1 marks an administrator";
    EXPECT_EQ(text_of(job, KW_JOB_NAME), "node1.example.org.7");
    int qdate = int_of(job, KW_JOB_SUBMIT_TIME);
    // The clock is read again here, some time after the job was made, hence the margin of 5
    // seconds.
    EXPECT_NEAR(qdate, static_cast<int>(time(nullptr)) - 100, 5) << "the earliest step's queue date";
    EXPECT_EQ(int_of(job, KW_JOB_IS_REMOTE), 0);
    EXPECT_EQ(text_of(job, KW_JOB_SCHEDULING_CLUSTER), "");
    Element* cred = nullptr;
    ASSERT_EQ(kw_get_data(job, KW_JOB_CREDENTIAL, &cred), 0);
    EXPECT_EQ(text_of(cred, KW_CRED_OWNER), "alice");
    // 2001 and 2003 are the credential's, whatever the attribute numbers say.
    EXPECT_NE(text_of(cred, KW_CRED_UNIX_GROUP), "<none>");

    std::vector<std::string> ids;
    std::vector<int> states;
    Element* step = nullptr;
    // The first call uses 200 and the later ones 201: the passes give step 7.0 with state 3, then
    // 7.1 with state 0, and the third call ends the walk.
    for (int code = KW_JOB_FIRST_STEP; kw_get_data(job, code, &step) == 0 && step; code = KW_JOB_NEXT_STEP) {
        ids.push_back(text_of(step, KW_STEP_ID));
        states.push_back(int_of(step, KW_STEP_STATE));
        EXPECT_EQ(text_of(step, KW_STEP_CLASS), "small");
        // Cleared so that a call which returns 0 without setting the pointer ends the loop instead
        // of repeating the last step.
        step = nullptr;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"node1.example.org.7.0", "node1.example.org.7.1"}));
    EXPECT_EQ(states, (std::vector<int>{3, 0}));
    // The walk starts again with 200.
    ASSERT_EQ(kw_get_data(job, KW_JOB_FIRST_STEP, &step), 0);
    EXPECT_EQ(text_of(step, KW_STEP_ID), "node1.example.org.7.0");
    EXPECT_EQ(int_of(step, KW_STEP_CHECKPOINTING), 0);
    Element* machine = nullptr;
    // A step without a machine makes the call fail with -1, whereas the missing reservation below
    // reads as an empty string.
    EXPECT_EQ(kw_get_data(step, KW_STEP_FIRST_MACHINE, &machine), -1) << "no machine yet";
    EXPECT_EQ(text_of(step, KW_STEP_RESERVATION_ID), "");
    kw_free_objs(q);
    kw_deallocate(q);

    // Without the mark: not an administrator.
    endCode = 0;
    // The mark belongs to one answer, so a new query is made after endCode has changed.
    q = kw_query(KW_QUERY_JOBS);
    kw_set_request(q, QueryParms::QUERY_ALL, nullptr, 2);
    ASSERT_NE(kw_get_objs(q, KW_CM, nullptr, &count, &err), nullptr);
    EXPECT_EQ(kw_query_administrator(q), 0);
    kw_deallocate(q);
}

TEST_F(ConsoleCodes, Machines)
{
    KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine("node2.example.org"));
    ASSERT_NE(m, nullptr);
    m->schedd_state = 1;
    m->startd_state = "Drain";
    m->startd_running = 2;
    m->load_average = 1.5;
    m->keyboard_idle = 42;
    m->architecture = "x86_64";
    m->opsys = "Linux";
    m->cpus = 4;
    // The daemon's figures are combined on reading: queued is the total of 5, and active is
    // running plus pending, 2 + 1 = 3.
    m->total_steps = 5;
    m->running_steps = 2;
    m->pending_steps = 1;
    machines.push_back(m);
    KwQuery* q = kw_query(KW_QUERY_MACHINES);
    ASSERT_NE(q, nullptr);
    kw_set_request(q, QueryParms::QUERY_ALL, nullptr, 1);
    int count = 0, err = 0;
    Element* o = kw_get_objs(q, KW_CM, nullptr, &count, &err);
    ASSERT_NE(o, nullptr) << err;
    EXPECT_EQ(text_of(o, KW_MACHINE_NAME), "node2.example.org");
    EXPECT_EQ(int_of(o, KW_MACHINE_SCHEDD_STATE), 1);
    EXPECT_EQ(text_of(o, KW_MACHINE_STARTD_STATE), "Drain");
    EXPECT_EQ(int_of(o, KW_MACHINE_STARTD_RUNNING), 2);
    EXPECT_EQ(int_of(o, KW_MACHINE_SCHEDD_QUEUED), 5);
    EXPECT_EQ(int_of(o, KW_MACHINE_SCHEDD_ACTIVE), 3);
    EXPECT_EQ(int_of(o, KW_MACHINE_CPUS), 4);
    EXPECT_EQ(int_of(o, KW_MACHINE_KBD_IDLE), 42);
    // The load average is a double, so it is read directly and not through int_of.
    double load = 0;
    EXPECT_EQ(kw_get_data(o, KW_MACHINE_LOAD_AVERAGE, &load), 0);
    EXPECT_DOUBLE_EQ(load, 1.5);
    EXPECT_EQ(text_of(o, KW_MACHINE_ARCH), "x86_64");
    EXPECT_EQ(text_of(o, KW_MACHINE_OPSYS), "Linux");
    kw_free_objs(q);
    kw_deallocate(q);
}

}  // namespace
