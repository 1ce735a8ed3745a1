// The answers the commands read from the real negotiator, on loopback: the
// job query (31, 147) over jobs a fake job queue daemon announced, the
// machine and cluster queries (32, 18), the names of the machines whose job
// queue daemon is up (14), the parallel machine line query (150) and the
// answer to the execution daemon's adapter list (120). The requester is
// the connection's authenticated user; a name the request carries changes
// nothing.
#include <set>

#include "foundation/wire/identity.h"
#include "query_fixture.h"

namespace {

using namespace negfix;

// Each test starts its own negotiator process, sends it requests over loopback and judges it by
// two things: the answer read into a Reply and the lines counted in the negotiator's log. A Reply
// holds the objects received and an ending integer. In these tests the integer is 1 when the
// connection's user was named as administrator, even if nothing matched, and 0 when the request
// was refused. Log counts run over the whole life of one negotiator, so an exact count depends on
// every request sent earlier in that test. Configuration must be complete before startCluster, and
// stop ends the process.
class Queries : public QueryPeers {};

// One negotiator serves the whole table of filters, then a query with option 0x1, and last the log
// lines those requests must have left behind. The jobs are announced once and no query may change
// them, so the cases do not depend on their order.
TEST_F(Queries, JobQueryPathsFiltersAndTheClientView)
{
    Negotiator n(2, 0);
    // Class c9 may run no step at all.
    { std::ofstream(n.dir + "/Vorax_admin") << "c9: type = class\n\tmax_steps_running = 0\n"; }
    // The block above has closed the stream, so the class file is complete on disk before the
    // negotiator is started with its path. The administrator named here is the user this test runs
    // as, which is why the queries below end with 1.
    startCluster(n, Identity::ofProcess().userName(), true, "ADMIN_FILE = " + n.dir + "/Vorax_admin\n");
    announceJobs(n);

    // The expected results rest on the announced jobs: job 1 belongs to alice, with steps 0 and 1
    // in class c1 and step 2 in c9; job 2 belongs to bob, with its single step in c9.
    const std::vector<std::string> all1 = {"127.0.0.2.1.0", "127.0.0.2.1.1", "127.0.0.2.1.2"};
    // A row pairs a request with its answer. In lists, the first member picks the list of the
    // query record and the second holds the names put into it; expected gives each job's name with
    // the steps it must carry.
    struct Case {
        const char* what;
        int code;
        int flags;
        std::vector<std::pair<int, std::vector<std::string>>> lists;
        JobList expected;
    };
    // A filter bit whose list is empty selects nothing, not everything. With flags 0 the JOBS and
    // STEPS lists choose by name. Filters combine by narrowing: alice alone would give steps 0, 1
    // and 2 of job 1, and adding class c1 leaves 0 and 1.
    const std::vector<Case> cases = {
        {"whole queue", CMD_QueryJobs, QueryParms::QUERY_ALL, {},
         {{"127.0.0.2.1", all1}, {"127.0.0.2.2", {"127.0.0.2.2.0"}}}},
        {"whole queue for a job queue daemon", CMD_QueryJobSchedd, QueryParms::QUERY_ALL, {},
         {{"127.0.0.2.1", all1}, {"127.0.0.2.2", {"127.0.0.2.2.0"}}}},
        {"class filter: each job carries only its matching steps", CMD_QueryJobs, QueryParms::QUERY_CLASS,
         {{QueryParms::CLASSES, {"c9"}}},
         {{"127.0.0.2.1", {"127.0.0.2.1.2"}}, {"127.0.0.2.2", {"127.0.0.2.2.0"}}}},
        {"class filter with an empty list", CMD_QueryJobs, QueryParms::QUERY_CLASS, {}, {}},
        {"user filter", CMD_QueryJobs, QueryParms::QUERY_USER, {{QueryParms::USERS, {"bob"}}},
         {{"127.0.0.2.2", {"127.0.0.2.2.0"}}}},
        {"user and class filters together", CMD_QueryJobs, QueryParms::QUERY_USER | QueryParms::QUERY_CLASS,
         {{QueryParms::USERS, {"alice"}}, {QueryParms::CLASSES, {"c1"}}},
         {{"127.0.0.2.1", {"127.0.0.2.1.0", "127.0.0.2.1.1"}}}},
        {"host filter naming another host", CMD_QueryJobs, QueryParms::QUERY_HOST,
         {{QueryParms::HOSTS, {"127.0.0.9"}}}, {}},
        {"parallel machine line filter", CMD_QueryJobs, QueryParms::QUERY_PARALLEL_MACHINE, {}, {}},
        {"named job", CMD_QueryJobs, 0, {{QueryParms::JOBS, {"127.0.0.2.1"}}}, {{"127.0.0.2.1", all1}}},
        {"two steps of one job: one job on the wire", CMD_QueryJobs, 0,
         {{QueryParms::STEPS, {"127.0.0.2.1.2", "127.0.0.2.1.0"}}},
         {{"127.0.0.2.1", {"127.0.0.2.1.0", "127.0.0.2.1.2"}}}},
        {"named job and step of different jobs", CMD_QueryJobSchedd, 0,
         {{QueryParms::JOBS, {"127.0.0.2.2"}}, {QueryParms::STEPS, {"127.0.0.2.1.1"}}},
         {{"127.0.0.2.2", {"127.0.0.2.2.0"}}, {"127.0.0.2.1", {"127.0.0.2.1.1"}}}},
        {"names that match nothing", CMD_QueryJobs, 0,
         {{QueryParms::JOBS, {"127.0.0.2.77"}}, {QueryParms::STEPS, {"127.0.0.2.1.9"}}}, {}},
        {"top dogs: the scheduler plans none", CMD_QueryJobs, QueryParms::QUERY_TOP_DOGS, {}, {}},
    };
    // The query record and the reply are built afresh for each row, so no name or object is
    // carried into the next. An empty result still has to end with 1, which tells "nothing
    // matched" from a refusal.
    for (const Case& c : cases) {
        QueryParms p(0);
        p.queryFlags = c.flags;
        for (const auto& l : c.lists)
            for (const std::string& name : l.second) p.list(l.first).insert(string(name.c_str()));
        Reply r;
        query(n, c.code, p, r);
        EXPECT_EQ(r.ending, 1) << c.what;
        EXPECT_EQ(r.jobs(), c.expected) << c.what << n.logText();
        // The client view: the owner's identity, none of the credential's
        // private members, no submitting credential, no environment.
        for (Element* e : r.objects) {
            Job* j = dynamic_cast<Job*>(e);
            ASSERT_NE(j, nullptr) << c.what;
            // These are assertions because the lines after them dereference the pointer. The user
            // name must be filled in, which shows that the empty private members below do not
            // simply come from a blank credential.
            ASSERT_NE(j->credential(), nullptr) << c.what;
            EXPECT_FALSE(j->credential()->uname.empty()) << c.what;
            EXPECT_TRUE(j->credential()->homeDir.empty()) << c.what;
            EXPECT_TRUE(j->credential()->principal.empty()) << c.what;
            EXPECT_EQ(j->Environment(0), nullptr) << c.what;
        }
    }
    // Option 0x1 refreshes the class-limit indicator of the steps examined:
    // set for the steps of c9, clear for those of c1.
    QueryParms limits(0);
    limits.queryFlags = QueryParms::QUERY_ALL;
    limits.option = 0x1;
    Reply withLimits;
    query(n, CMD_QueryJobs, limits, withLimits);
    // Collecting step identifiers in a set makes the comparison exact in both directions: the c9
    // steps must have the bit, and a c1 step such as 127.0.0.2.1.0 that had it would show up as an
    // extra member.
    std::set<std::string> limited;
    for (Element* e : withLimits.objects) {
        Job* j = dynamic_cast<Job*>(e);
        ASSERT_NE(j, nullptr);
        UiList<JobStep>::cursor_t cur = nullptr;
        for (JobStep* js = j->stepList.steps.next(cur); js != nullptr; js = j->stepList.steps.next(cur)) {
            Step* st = dynamic_cast<Step*>(js);
            if (st != nullptr && (st->flags() & 0x4000000)) limited.insert(st->id().chars());
        }
    }
    EXPECT_EQ(limited, (std::set<std::string>{"127.0.0.2.1.2", "127.0.0.2.2.0"})) << n.logText();

    // The two "does not exist" lines come from the row whose names match nothing: unknown names
    // are logged, while the client sees only an empty answer.
    EXPECT_GT(n.count("Job 127.0.0.2.77 does not exist"), 0);
    EXPECT_GT(n.count("Step 127.0.0.2.1.9 does not exist"), 0);
    EXPECT_GT(n.count("Got QueryJobScheddCmd"), 0);
    EXPECT_GT(n.count("kwq: by " + std::string(Identity::ofProcess().userName()) + " from "), 0);
    stop(n);
}

// This is the refusal side of the ending integer: the same QUERY_ALL record that succeeds
// elsewhere gets 0 and no objects, because the user running the test is not the administrator
// configured here.
TEST_F(Queries, TheEndingIntegerFollowsTheAuthenticatedUserNotTheRecord)
{
    Negotiator n(2, 0);
    // The administrator list names someone else; the request names that
    // administrator as its requester and user.
    startCluster(n, "vorax_admin_test_only");
    QueryParms p(0);
    p.queryFlags = QueryParms::QUERY_ALL;
    p.requester = "vorax_admin_test_only";
    p.userName = "vorax_admin_test_only";
    Reply r;
    query(n, CMD_QueryJobs, p, r);
    EXPECT_EQ(r.ending, 0) << n.logText();
    EXPECT_TRUE(r.objects.empty());
    // Had the name in the record been taken as the requester, the log would show it after "by".
    EXPECT_EQ(n.count("kwq: by vorax_admin_test_only"), 0) << n.logText();

    // A request that does not decode is answered with the ending integer
    // alone, and the negotiator keeps serving.
    Reply bad;
    // A bare integer goes out where a query record is expected, so decoding fails on the
    // negotiator's side while the connection can still carry an answer.
    ask(n, CMD_QueryJobs, [](KwStream& s) { int junk = 12345; return s.route(junk); },
        [&](KwStream& s) { return bad.read(s); });
    EXPECT_EQ(bad.ending, 0);
    EXPECT_GT(n.count("Error found processing Query command"), 0) << n.logText();
    Reply again;
    // The valid record is sent once more, over the same negotiator, to show that the failed decode
    // did not end its service; the answer is again the refusal.
    query(n, CMD_QueryJobs, p, again);
    EXPECT_EQ(again.ending, 0);
    stop(n);
}

TEST_F(Queries, MachinesClusterActiveDaemonsAndTheMachineLine)
{
    Negotiator n(2, 0);
    startCluster(n, Identity::ofProcess().userName());

    // The member objects is the number of records expected back, 0 or 1, since a single machine
    // reports in this cluster.
    struct Case {
        const char* what;
        int code;
        int flags;
        std::vector<std::string> hosts;
        size_t objects;
    };
    const std::vector<Case> cases = {
        {"all machines", CMD_QueryMachines, QueryParms::QUERY_ALL, {}, 1},
        {"named host with both bits", CMD_QueryMachines, QueryParms::QUERY_ALL | QueryParms::QUERY_HOST,
         {"127.0.0.2"}, 1},
        {"another host", CMD_QueryMachines, QueryParms::QUERY_HOST, {"127.0.0.9"}, 0},
        {"host bit with an empty list", CMD_QueryMachines, QueryParms::QUERY_HOST, {}, 0},
        {"machine query of no known type", CMD_QueryMachines, QueryParms::QUERY_USER, {}, 0},
        {"the cluster", CMD_QueryClusters, QueryParms::QUERY_ALL, {}, 1},
        {"cluster query with flags 0", CMD_QueryClusters, 0, {}, 0},
    };
    // Unknown query types and flags of 0 also end with 1; only the number of objects tells them
    // from a match. The size is asserted before the first object is touched, and the cluster's
    // answer is left out of the cast because it is not a machine.
    for (const Case& c : cases) {
        QueryParms p(0);
        p.queryFlags = c.flags;
        for (const std::string& h : c.hosts) p.list(QueryParms::HOSTS).insert(string(h.c_str()));
        Reply r;
        query(n, c.code, p, r);
        EXPECT_EQ(r.ending, 1) << c.what << n.logText();
        ASSERT_EQ(r.objects.size(), c.objects) << c.what << n.logText();
        if (c.objects == 1 && c.code == CMD_QueryMachines) {
            KwMachine* m = dynamic_cast<KwMachine*>(r.objects[0]);
            ASSERT_NE(m, nullptr) << c.what;
            EXPECT_STREQ(m->name.chars(), "127.0.0.2");
            EXPECT_EQ(m->startd_state, string("Idle"));
        }
    }
    // The count is exact over all rows above, so a new row with an unsupported machine query
    // changes it.
    EXPECT_EQ(n.count("Unknown query machines command type"), 2) << n.logText();

    // The job queue daemon of 127.0.0.2 is up: its name, then the ending
    // integer.
    Reply active;
    // The request has no body, so the writer sends nothing and just reports success.
    ask(n, CMD_GetActiveScheddsCmd, [](KwStream&) { return 1; }, [&](KwStream& s) { return active.read(s); });
    ASSERT_EQ(active.objects.size(), 1u) << n.logText();
    string name;
    active.objects[0]->to_string(name);
    EXPECT_STREQ(name.chars(), "127.0.0.2");
    EXPECT_EQ(active.ending, 1);

    // Once it has shut down, no name.
    send(n, CMD_ScheddShutdown, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
    // The result of the shutdown notice is not used, so the log line is the sign that it was
    // handled. Asking sooner could still find the daemon listed as up.
    ASSERT_TRUE(wait_for([&] { return n.count("@@@ ScheddShutdown machine 127.0.0.2") > 0; }, 5000));
    Reply none;
    ask(n, CMD_GetActiveScheddsCmd, [](KwStream&) { return 1; }, [&](KwStream& s) { return none.read(s); });
    EXPECT_TRUE(none.objects.empty());
    EXPECT_EQ(none.ending, 1);

    // The parallel machine line is not active: the answer is 0 and no model.
    for (int flags : {1, 0x4000, 0x8000, 7}) {
        // The start value of -100 keeps an answer that never arrived from passing as the expected
        // 0.
        int answer = -100;
        ask(n, CMD_QueryHexaspanOne,
            [&](KwStream& s) {
                QueryParms p(0);
                p.queryFlags = flags;
                p.get_ref(nullptr);
                Element* const e = &p;
                return s.route(e);
            },
            [&](KwStream& s) { return s.route(answer) && s.skiprecord(); });
        EXPECT_EQ(answer, 0) << flags;
    }
    // One line for each of the four flag values tried in the loop.
    EXPECT_EQ(n.count("QueryHexaspanOne::do_command(): Hexaspan is not enabled or is not active"), 4) << n.logText();
    stop(n);
}

TEST_F(Queries, AWaitingStepShowsItsReasonsAndSchedulingResult)
{
    Negotiator n(2, 0);
    // Under the backfill scheduler one machine with 2 starters of c1 starts
    // two of the job's three one-task steps; the third waits.
    n.schedulerType = "BACKFILL";
    // The scheduler type has to be set before this call, which starts the negotiator. A limit of 0
    // top dogs gives the waiting step a second reason, checked further down.
    startCluster(n, Identity::ofProcess().userName(), true, "MAX_TOP_DOGS = 0\n");
    Job* job = make_job(5, 3, "c1", 3600);
    // The reference taken here keeps the job alive while send writes it, and it is given back once
    // send has returned.
    job->get_ref("test");
    EXPECT_EQ(send(n, CMD_JobNew, KW_ROUTE_SCHEDD, [&](KwStream& s) { return write_jobs(s, job); }, true), 1);
    job->rel_ref("test");
    // Scheduling runs on its own after the job is accepted. Without this wait the query could
    // arrive before the step has its reasons and result.
    ASSERT_TRUE(wait_for([&] { return n.count("Step 127.0.0.2.5.2 waits: Not enough resources to start now.") > 0; },
                         10000))
        << n.logText();

    QueryParms p(0);
    // One waiting and one started step are asked for together, so a single job object must return
    // with both and the two can be compared.
    p.list(QueryParms::STEPS).insert(string("127.0.0.2.5.2"));
    p.list(QueryParms::STEPS).insert(string("127.0.0.2.5.0"));
    Reply r;
    query(n, CMD_QueryJobs, p, r);
    ASSERT_EQ(r.objects.size(), 1u) << n.logText();
    Job* got = dynamic_cast<Job*>(r.objects[0]);
    ASSERT_NE(got, nullptr);
    int seen = 0;
    UiList<JobStep>::cursor_t cur = nullptr;
    for (JobStep* js = got->stepList.steps.next(cur); js != nullptr; js = got->stepList.steps.next(cur)) {
        Step* st = dynamic_cast<Step*>(js);
        ASSERT_NE(st, nullptr);
        seen++;
        string msg;
        st->getMessages(msg);
        // Steps 0 and 1 occupy both c1 starters, so the text must report 2 - 2 = 0 available
        // initiators against the 1 needed.
        if (st->id() == string("127.0.0.2.5.2")) {
            EXPECT_EQ(st->scheduleResultCode, 714);
            EXPECT_STREQ(st->scheduleResultText.chars(),
                         "Not enough machines to start step 127.0.0.2.5.2, machines with available class "
                         "initiators = 0, needed = 1\n");
            EXPECT_NE(std::string(msg.chars()).find("Not enough resources to start now."), std::string::npos);
            EXPECT_NE(std::string(msg.chars()).find("Global MAX_TOP_DOGS limit of 0 reached."), std::string::npos);
        } else {
            // The started step carries no result and no reasons.
            EXPECT_EQ(st->scheduleResultCode, 0);
            EXPECT_STREQ(msg.chars(), "");
        }
    }
    // Without this count, a step missing from the answer would skip its branch of the checks
    // unnoticed.
    EXPECT_EQ(seen, 2);
    stop(n);
}

TEST_F(Queries, MachinesThatNeverReportedAreLeftOut)
{
    Negotiator n(2, 0);
    // The third argument is false here, where the other tests pass true or leave it out.
    startCluster(n, Identity::ofProcess().userName(), false);
    // A machine named in a query but never heard from.
    QueryParms p(0);
    p.queryFlags = QueryParms::QUERY_ALL | QueryParms::QUERY_HOST;
    p.list(QueryParms::HOSTS).insert(string("127.0.0.5"));
    Reply r;
    query(n, CMD_QueryMachines, p, r);
    EXPECT_TRUE(r.objects.empty()) << n.logText();
    // Leaving the machine out is not a refusal: the request is accepted and its answer is empty.
    EXPECT_EQ(r.ending, 1);
    stop(n);
}

// This test builds the request and its queue by hand, because the answer is a run of identifier
// and value pairs closed by 4001, not the objects and ending integer that a Reply reads.
TEST_F(Queries, AdapterListIsAnsweredWithTheSchedulerAndPreemptionTypes)
{
    Negotiator n(2, 0);
    startCluster(n, Identity::ofProcess().userName());
    std::vector<int> ids, values;
    // Set before the queue is built, so that the connection leaves from the address the log check
    // at the end looks for.
    MachineQueue::setDefaultSourceAddress(kHost);
    MachineQueue q(MachineQueue::STREAM_QUEUE, "negotiator", "127.0.0.1", n.streamPort);
    Ask* t = new Ask(
        CMD_SendAllAdapters,
        [](KwStream& s) {
            KwMachine rec;
            return write_machine_buffer(s, rec);
        },
        [&](KwStream& s) {
            // Three passes are enough for a whole answer: 17038 with its value, 17080 with its
            // value, then 4001, which has none. If the third identifier is something else, the
            // loop runs out and the reader returns 0.
            for (int i = 0; i < 3; i++) {
                int id = 0;
                if (!xdr_int(s.xdr(), &id)) return 0;
                ids.push_back(id);
                if (id == 4001) return s.skiprecord();
                // The pointer starts null and route supplies the object, which this reader must
                // release once its integer has been copied.
                Element* e = nullptr;
                int v = -1;
                if (!s.route(e) || e == nullptr || !e->to_int(v)) return 0;
                e->deallocate();
                values.push_back(v);
            }
            return 0;
        });
    t->sourceDaemon = KW_ROUTE_STARTD;
    // This reference keeps the request readable after the queue has finished with it; status is
    // looked at before the reference is released.
    t->get_ref("test");
    Machine* m = Machine::get_machine("negotiator");
    q.enQueue(t, m);
    // The lambdas fill ids and values by reference while the queue drains, so both are compared
    // only after this call.
    q.drain(5000);
    EXPECT_NE(t->status, 0);
    t->rel_ref("test");
    if (m) m->rel_ref("test");
    EXPECT_EQ(ids, (std::vector<int>{17038, 17080, 4001})) << n.logText();
    // The API scheduler is type 2.
    ASSERT_EQ(values.size(), 2u);
    // Only the first value is compared; the second just has to be present.
    EXPECT_EQ(values[0], 2);
    EXPECT_TRUE(wait_for([&] { return n.count("Got SendAllAdapters command from 127.0.0.2") > 0; }, 5000))
        << n.logText();
    stop(n);
}

}  // namespace
