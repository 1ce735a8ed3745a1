// The job queue daemon's job query over a memory stream: the selections by
// reservation (with and without a class), which the submission client
// cannot give a step, and the replies of a request that cannot be served:
// an unreadable record and a connection without an authenticated identity;
// a query of another cluster relayed by a job queue daemon of this one is
// its mapped user's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "daemon/schedd_commands.h"
#include "foundation/objects/context.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/command_driver.h"
#include "log_capture.h"
#include "records/command/query_parms.h"
#include "records/job/remote_cmd_parms.h"
#include "records/job/credential.h"
#include "records/job/step_vars.h"
#include "spooled_daemon_fixture.h"
#include "trans/query_inbound_transaction.h"

namespace {

class ScheddQuery : public schedd_test::SpooledDaemonTest<schedd_test::PlainDaemon> {
protected:
    ScheddQuery() : SpooledDaemonTest("vorax-query") {}
    void TearDown() override
    {
        for (KvJob* j : jobs) j->rel_ref("test");
        SpooledDaemonTest::TearDown();
    }
    // Job h.<n> of the owner with one step per (class, reservation) pair.
    void makeJob(int n, const char* owner, const std::vector<std::pair<const char*, const char*>>& steps)
    {
        Step* first = nullptr;
        KvJob* job = schedd_test::restartable_job(n, Job::BATCH, first);
        Credential* c = new Credential();
        c->uname = owner;
        job->credential(*c);
        for (size_t i = 1; i < steps.size(); i++) {
            Step* st = KvStep::createKvStep();
            st->number = static_cast<int>(i);
            st->setId(string((std::string(job->identifier.chars()) + "." + std::to_string(i)).c_str()));
            st->stepVars(StepVars::make());
            job->addStep(st);
        }
        UiList<JobStep>::cursor_t cur = nullptr;
        size_t i = 0;
        for (JobStep* js = job->stepList.steps.next(cur); js; js = job->stepList.steps.next(cur), i++) {
            Step* st = dynamic_cast<Step*>(js);
            st->stepVars()->jobClass = steps[i].first;
            st->reservation_id = steps[i].second;
        }
        EXPECT_EQ(d->insertJob(job, 0), 0);
        jobs.push_back(job);
    }
    // Runs one request (the record's bytes, or garbage when p is null) as
    // the identity given (none when user is null); the reply as
    // "job[step,step] ... end=<n>" ("no reply" when nothing came).
    std::string ask(QueryParms* p, const char* user)
    {
        Identity who;
        if (user) who.set(Identity::MUNGE, 1000, 1000, user, "m9");
        return askAs(p, who);
    }
    // The same over a connection authenticated as who.
    std::string askAs(QueryParms* p, const Identity& who)
    {
        datum in{nullptr, 0};
        {
            KwStream enc(&in, XDR_ENCODE);
            if (p) {
                Element* const e = p;
                EXPECT_TRUE(enc.route(e));
            } else {
                int junk = 0x7fff0000;
                EXPECT_TRUE(enc.route(junk));
            }
            EXPECT_TRUE(enc.endofrecord(TRUE));
        }
        unsigned int sent = in.dsize;
        {
            KwStream dec(&in, XDR_DECODE);
            dec.setIdentity(who);
            CommandDriver<QueryInboundTransaction>::run(dec, nullptr, nullptr);
        }
        std::string out = "no reply";
        if (static_cast<unsigned int>(in.dsize) > sent) {
            out.clear();
            datum reply{in.dptr + sent, static_cast<int>(in.dsize - sent)};
            KwStream dec(&reply, XDR_DECODE);
            dec.setRouteFlag(0x2100001f);
            for (int n = 0; n < 16; n++) {
                Element* e = nullptr;
                if (!dec.route(e) || e == nullptr) {
                    out += "unreadable";
                    break;
                }
                Job* job = dynamic_cast<Job*>(e);
                if (job == nullptr) {
                    int v = 0;
                    e->to_int(v);
                    e->deallocate();
                    out += "end=" + std::to_string(v);
                    break;
                }
                out += std::string(job->id().chars());
                if (!job->usersJcf().empty()) out += "{" + std::string(job->usersJcf().chars()) + "}";
                out += "[";
                UiList<JobStep>::cursor_t cur = nullptr;
                for (JobStep* js = job->stepList.steps.next(cur); js; js = job->stepList.steps.next(cur))
                    if (Step* st = dynamic_cast<Step*>(js)) out += std::string(st->id().chars()) + ",";
                out += "] ";
                job->get_ref("test");
                job->rel_ref("test");
            }
        }
        free(in.dptr);
        return out;
    }
    std::vector<KvJob*> jobs;
};

QueryParms* request(int flags, const std::vector<const char*>& classes, const std::vector<const char*>& rids)
{
    QueryParms* p = new QueryParms(0);
    p->get_ref("test");
    p->queryFlags = flags;
    for (const char* c : classes) p->list(QueryParms::CLASSES).insert(string(c));
    for (const char* r : rids) p->list(QueryParms::RESERVATIONS).insert(string(r));
    return p;
}

// Steps bound to a listed reservation go with their job, and with the
// class bit only those of a listed class too; an empty list lets no step
// go; the owner bit narrows the jobs first.
TEST_F(ScheddQuery, ReservationQueriesSendOnlyTheStepsBoundToTheListedReservations)
{
    makeJob(1, "alice", {{"a", "r1"}, {"b", "r2"}});
    makeJob(2, "bob", {{"a", "r1"}, {"a", ""}});
    const int RES = QueryParms::QUERY_RESERVATION_ID, CLS = QueryParms::QUERY_CLASS, USR = QueryParms::QUERY_USER;
    struct Row {
        const char* what;
        int flags;
        std::vector<const char*> classes, rids, users;
        std::string reply;
    };
    const std::vector<Row> rows = {
        {"one reservation", RES, {}, {"r1"}, {}, "h.1[h.1.0,] h.2[h.2.0,] end=9"},
        {"two reservations", RES, {}, {"r1", "r2"}, {}, "h.1[h.1.0,h.1.1,] h.2[h.2.0,] end=9"},
        {"a reservation and a class", RES | CLS, {"b"}, {"r1", "r2"}, {}, "h.1[h.1.1,] end=9"},
        {"a class no bound step has", RES | CLS, {"c"}, {"r1"}, {}, "end=9"},
        {"an empty reservation list", RES, {}, {}, {}, "end=9"},
        {"an owner and a reservation", RES | USR, {}, {"r1"}, {"bob"}, "h.2[h.2.0,] end=9"},
        // By owner alone the jobs go whole; an empty list selects nothing.
        {"an owner", USR, {}, {}, {"alice"}, "h.1[h.1.0,h.1.1,] end=9"},
        {"an empty owner list", USR, {}, {}, {}, "end=9"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        QueryParms* p = request(r.flags, r.classes, r.rids);
        for (const char* u : r.users) p->list(QueryParms::USERS).insert(string(u));
        EXPECT_EQ(ask(p, "carol"), r.reply);
        p->rel_ref("test");
    }
}

// By identifier: the jobs of the job ids whole, in the list's order (an id
// given twice goes twice), then the jobs of the step ids not named
// already, once each with the named steps only (whole with the owner bit);
// every job whole for QUERY_ALL whatever else is set; the negotiator's
// kinds select nothing here.
TEST_F(ScheddQuery, IdQueriesAndTheKindsServedHere)
{
    makeJob(1, "alice", {{"a", ""}, {"a", ""}, {"a", ""}});
    makeJob(2, "bob", {{"a", ""}, {"b", ""}});
    const int JOB = QueryParms::QUERY_JOBID, STEP = QueryParms::QUERY_STEPID, USR = QueryParms::QUERY_USER,
              CLS = QueryParms::QUERY_CLASS, ALL = QueryParms::QUERY_ALL;
    struct Row {
        const char* what;
        int flags;
        std::vector<const char*> jobIds, stepIds;
        std::string reply;
        const char* owner = "bob";
    };
    const std::vector<Row> rows = {
        {"two steps of one job", STEP, {}, {"h.1.0", "h.1.2"}, "h.1[h.1.0,h.1.2,] end=9"},
        {"a job id twice and one unknown", JOB, {"h.2", "h.9", "h.2"}, {}, "h.2[h.2.0,h.2.1,] h.2[h.2.0,h.2.1,] end=9"},
        {"job ids, then the other jobs' steps", JOB | STEP, {"h.2"}, {"h.2.1", "h.1.1"},
         "h.2[h.2.0,h.2.1,] h.1[h.1.1,] end=9"},
        {"a step of a listed job without the job bit", STEP, {"h.1"}, {"h.1.1", "h.2.0"}, "h.2[h.2.0,] end=9"},
        {"steps and the owner bit", STEP | USR, {}, {"h.1.1"}, "h.1[h.1.0,h.1.1,h.1.2,] end=9", "alice"},
        {"everything with other bits", ALL | STEP | CLS, {}, {"h.1.1"},
         "h.1[h.1.0,h.1.1,h.1.2,] h.2[h.2.0,h.2.1,] end=9"},
        {"the owner bit and a class", USR | CLS, {}, {}, "h.2[h.2.1,] end=9"},
        {"groups", QueryParms::QUERY_GROUP, {}, {}, "end=9"},
        {"hosts", QueryParms::QUERY_HOST, {}, {}, "end=9"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        QueryParms* p = request(r.flags, {"b"}, {});
        p->list(QueryParms::USERS).insert(string(r.owner));
        for (const char* j : r.jobIds) p->list(QueryParms::JOBS).insert(string(j));
        for (const char* st : r.stepIds) p->list(QueryParms::STEPS).insert(string(st));
        EXPECT_EQ(ask(p, "carol"), r.reply);
        p->rel_ref("test");
    }
}

// A record whose name is not the connection's user gets the ending integer
// alone, and no completion line; an empty tree answers the ending integer.
TEST_F(ScheddQuery, AnotherUsersNameOrAnEmptyTree)
{
    {
        LogCapture log(D_ALWAYS | D_SCHEDD);
        QueryParms* p = request(QueryParms::QUERY_ALL, {}, {});
        p->userName = "mallory";
        EXPECT_EQ(ask(p, "carol"), "end=9");
        p->rel_ref("test");
        EXPECT_EQ(log.count("QUERY: Sender mallory doesn't match userid carol for id 1000."), 1);
        EXPECT_EQ(log.count("QUERY: Completed request"), 0);
    }
    QueryParms* p = request(QueryParms::QUERY_ALL, {}, {});
    EXPECT_EQ(ask(p, "carol"), "end=9");
    p->rel_ref("test");
}

// JobCheck: 0 only for a held job of that id with exactly that submission
// time; another time, an unknown id or a request that ends after the id
// get -1.
TEST_F(ScheddQuery, JobCheckAnswersByIdAndExactSubmissionTime)
{
    makeJob(1, "alice", {{"a", ""}});
    jobs.back()->queueTime = 1700000000;
    struct Row {
        const char* id;
        int when;
        bool withTime;
        int answer;
        const char* line;
    };
    const Row rows[] = {
        {"h.1", 1700000000, true, 0, "JobCheckCmd: found job with id=h.1 submission time "},
        {"h.1", 1700000001, true, -1, "JobCheckCmd: found wrong job with id=h.1 submission time "},
        {"h.7", 1700000000, true, -1, "JobCheckCmd: Cannot find ScheddJob for job h.7."},
        {"h.1", 0, false, -1, "JobCheckCmd: Error receiving job submission time from API."},
    };
    // The answer to one request.
    auto check = [](const Row& r) {
        datum in{nullptr, 0};
        {
            KwStream enc(&in, XDR_ENCODE);
            string id(r.id);
            EXPECT_TRUE(enc.route(id));
            int when = r.when;
            if (r.withTime) {
                EXPECT_TRUE(enc.route(when));
            }
            EXPECT_TRUE(enc.endofrecord(TRUE));
        }
        const unsigned int sent = in.dsize;
        {
            KwStream dec(&in, XDR_DECODE);
            CommandDriver<JobCheckInboundTransaction>::run(dec, nullptr, nullptr);
        }
        int answer = 99;
        EXPECT_GT(static_cast<unsigned int>(in.dsize), sent);
        if (static_cast<unsigned int>(in.dsize) > sent) {
            datum reply{in.dptr + sent, static_cast<int>(in.dsize - sent)};
            KwStream dec(&reply, XDR_DECODE);
            EXPECT_TRUE(dec.route(answer));
        }
        free(in.dptr);
        return answer;
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.id) + " " + std::to_string(r.when));
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        EXPECT_EQ(check(r), r.answer);
        EXPECT_EQ(log.count(r.line), 1);
    }
    // The handler's first line is the performance category's, as every
    // "@@@" line is.
    LogCapture perf(D_ALWAYS, D_PERF_HI);
    check(rows[0]);
    EXPECT_EQ(perf.count("@@@ JobCheck stepid h.1"), 1);
}

// Asked for the job command files (kwq -x -d), the answer carries the
// spool's file of each job the requester owns and nobody else's; without
// the option, and for a job whose file is gone, it carries none. The
// daemon's own copy of the job is left as it was.
TEST_F(ScheddQuery, JobCommandFilesGoToTheirOwnersOnly)
{
    makeJob(1, "alice", {{"a", ""}});
    makeJob(2, "bob", {{"a", ""}});
    makeJob(3, "alice", {{"a", ""}});
    for (int key : {1, 2}) {
        std::string path = dir + "/job00000" + std::to_string(key) + ".jcf";
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "# @ queue %d\n", key);
        fclose(f);
    }
    struct Row {
        const char* what;
        int option;
        const char* user;
        std::string reply;
    };
    const std::vector<Row> rows = {
        {"the owner asks", QueryParms::OPTION_USERS_JCF, "alice",
         "h.1{# @ queue 1\n}[h.1.0,] h.2[h.2.0,] h.3[h.3.0,] end=9"},
        {"another owner asks", QueryParms::OPTION_USERS_JCF, "bob", "h.1[h.1.0,] h.2{# @ queue 2\n}[h.2.0,] h.3[h.3.0,] end=9"},
        {"without the option", 0, "alice", "h.1[h.1.0,] h.2[h.2.0,] h.3[h.3.0,] end=9"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        QueryParms* p = request(QueryParms::QUERY_ALL, {}, {});
        p->option = r.option;
        EXPECT_EQ(ask(p, r.user), r.reply);
        p->rel_ref("test");
    }
    for (KvJob* j : jobs) EXPECT_TRUE(j->usersJcf().empty()) << j->id().chars();
}

// A record that cannot be read and a connection that authenticated nobody
// get the ending integer alone.
TEST_F(ScheddQuery, UnservableRequestsGetTheEndingIntegerAlone)
{
    makeJob(1, "alice", {{"a", "r1"}});
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(ask(nullptr, "carol"), "end=9");
        EXPECT_EQ(log.count("QUERY: Cannot receive command parameters."), 1);
    }
    {
        LogCapture log(D_ALWAYS);
        QueryParms* p = request(QueryParms::QUERY_ALL, {}, {});
        EXPECT_EQ(ask(p, nullptr), "end=9");
        p->rel_ref("test");
        EXPECT_EQ(log.count("QUERY: Invalid userid -1 specified for kwq."), 1);
    }
}

// The relaying daemon connects as root of this machine; the query it
// carries is served as the mapped user the record names: bob gets his own
// job command file only, and root of another cluster is nobody here.
TEST_F(ScheddQuery, ARelayedQueryIsItsMappedUsers)
{
    makeJob(1, "alice", {{"a", ""}});
    makeJob(2, "bob", {{"a", ""}});
    for (int key : {1, 2}) {
        FILE* f = fopen((dir + "/job00000" + std::to_string(key) + ".jcf").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "# @ queue %d\n", key);
        fclose(f);
    }
    Identity daemon;
    daemon.set(Identity::PEERCRED, 0, 0, "root", "m9");
    auto relayed = [](const char* as, int uid) {
        QueryParms* p = request(QueryParms::QUERY_ALL, {}, {});
        p->option = QueryParms::OPTION_USERS_JCF;
        RemoteCmdParms* r = new RemoteCmdParms();
        r->origCluster = "east";
        p->remote(r);
        p->userName = as;
        p->userId = uid;
        return p;
    };
    QueryParms* p = relayed("bob", 1234);
    EXPECT_EQ(askAs(p, daemon), "h.1[h.1.0,] h.2{# @ queue 2\n}[h.2.0,] end=9");
    p->rel_ref("test");
    LogCapture log(D_ALWAYS);
    p = relayed("root", 0);
    EXPECT_EQ(askAs(p, daemon), "end=9");
    p->rel_ref("test");
    EXPECT_EQ(log.count("names no user of this cluster"), 1);
}

}  // namespace
