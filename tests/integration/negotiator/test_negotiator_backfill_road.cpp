// One job's road through the real negotiator under the backfill
// scheduler, on loopback: a fake job queue daemon (a helper program that
// serves the negotiator's orders) and, from this test, the reports and
// notices the job queue daemon and the execution daemon of machine
// 127.0.0.2 send. The machine reports class c1 with 2 starters; three
// one-task steps with a hard limit arrive; two start in the first cycle,
// the third waits with the reasons a user reads and starts once one of the
// two has completed. With MAX_TOP_DOGS 1 a step too wide for now is
// planned ahead as a top dog and later steps start only where they do not
// delay it.
#include <algorithm>

#include "query_fixture.h"

namespace {

using namespace negfix;

// The dispatch time a JobStart event names.
int dispatch_in(const std::string& e)
{
    std::istringstream in(e);
    std::string kind, id;
    int when = 0;
    in >> kind >> id >> when;
    return when;
}

class BackfillRoad : public QueryPeers {
protected:
    // The negotiator under the backfill scheduler with MAX_TOP_DOGS
    // maxTopDogs, the fake job queue daemon, the machine's execution daemon
    // report of that many starters (unless withStartd is false) and the
    // job queue daemon's reset answered.
    void startRoad(Negotiator& n, bool withStartd = true, const std::string& more = "",
                   const std::string& scheddOptions = "")
    {
        startSchedd(n, scheddOptions);
        n.schedulerType = "BACKFILL";
        n.extraConfig = "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\nMAX_TOP_DOGS = " +
                        std::to_string(maxTopDogs) + "\n" + more;
        n.writeConfig(2, 0);
        ASSERT_TRUE(n.start()) << n.logText();
        if (withStartd)
            send(n, CMD_StartdInfo, KW_ROUTE_STARTD,
                 [this](KwStream& s) { return write_startd_report(s, 0.0, nullptr, nullptr, starters); }, false);
        send(n, CMD_ScheddReset, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
        ASSERT_TRUE(wait_for([&] { return events("enable 118").size() == 1; }, 10000)) << n.logText();
    }
    void stop(Negotiator& n)
    {
        kill(n.pid, SIGTERM);
        EXPECT_EQ(wait_exit(n.pid, 10000), 0) << n.logText();
        n.pid = -1;
    }
    // The step's messages as the job query shows them ("" when not shown).
    std::string queriedMessages(Negotiator& n, const std::string& id)
    {
        std::string text;
        queriedStep(n, id, [&](Step& st) {
            string m;
            st.getMessages(m);
            text = m.chars();
        });
        return text;
    }
    // The job queue daemon's notices that the started steps run, then that
    // they completed with code 0, each with the dispatch time of its start
    // order; no other step of the case has run before.
    void runAndComplete(Negotiator& n, const std::vector<std::string>& ids)
    {
        for (int code : {CMD_JobStarted, CMD_JobCompleted}) {
            for (const std::string& s : ids) {
                const int when = dispatch_in(events(("jobstart " + s + " ").c_str())[0]);
                EXPECT_EQ(send(n, code, KW_ROUTE_SCHEDD,
                               [&](KwStream& k) {
                                   string sid(s.c_str());
                                   int w = when, rc = 0;
                                   return k.route(sid) && k.route(w) && (code != CMD_JobCompleted || k.route(rc));
                               },
                               true),
                          1);
            }
            if (code == CMD_JobStarted) {
                ASSERT_TRUE(wait_for([&] { return n.count("->Running(new)") == static_cast<int>(ids.size()); }, 10000))
                    << n.logText();
            }
        }
    }
    int maxTopDogs = 0;
    int starters = 2;
};

TEST_F(BackfillRoad, ArrivalStartAndCompletionOnOneMachine)
{
    Negotiator n(2, 0);
    // The execution daemon's report puts the machine on the server path;
    // the job queue daemon's reset brings the reservations request, the
    // request for all jobs and the re-enabling of its queue.
    startRoad(n);
    EXPECT_EQ(events("sendalljobs 25").size(), 1u);
    EXPECT_EQ(events("reservations").size(), 1u);

    // Three one-task steps with a hard limit.
    EXPECT_EQ(sendJob(n, make_job(1, 3, "c1", 3600)), 1) << n.logText();

    // The first cycle starts two, each on the machine.
    ASSERT_TRUE(wait_for([&] { return events("jobstart ").size() == 2; }, 10000)) << n.logText();
    std::vector<std::string> starts = events("jobstart ");
    for (const std::string& e : starts) EXPECT_NE(e.find(" 127.0.0.2x1"), std::string::npos) << e;
    EXPECT_NE(starts[0].find("jobstart 127.0.0.2.1.0 "), std::string::npos) << starts[0];
    EXPECT_NE(starts[1].find("jobstart 127.0.0.2.1.1 "), std::string::npos) << starts[1];
    // The third waits with the reasons the job query shows.
    ASSERT_TRUE(wait_for([&] { return n.count("Step 127.0.0.2.1.2 waits: Not enough resources to start now.") > 0; },
                         5000))
        << n.logText();
    EXPECT_GT(n.count("KW: Step 127.0.0.2.1.0: state change Pending(old)->Pending(cur)->Starting(new)") +
                  n.count("state change Idle(old)->Pending(cur)->Starting(new)"),
              0)
        << n.logText();

    // JobStarted makes the first two Running; JobCompleted of one lets the
    // third start in the next cycle.
    int d0 = dispatch_in(starts[0]), d1 = dispatch_in(starts[1]);
    for (auto& p : std::vector<std::pair<std::string, int>>{{"127.0.0.2.1.0", d0}, {"127.0.0.2.1.1", d1}}) {
        EXPECT_EQ(send(n, CMD_JobStarted, KW_ROUTE_SCHEDD,
                       [&](KwStream& s) {
                           string id(p.first.c_str());
                           int when = p.second;
                           return s.route(id) && s.route(when);
                       },
                       true),
                  1);
    }
    ASSERT_TRUE(wait_for([&] { return n.count("->Running(new)") == 2; }, 10000)) << n.logText();
    EXPECT_EQ(send(n, CMD_JobCompleted, KW_ROUTE_SCHEDD,
                   [&](KwStream& s) {
                       string id("127.0.0.2.1.0");
                       int when = d0, rc = 0x300;
                       return s.route(id) && s.route(when) && s.route(rc);
                   },
                   true),
              1);
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.1.2 ").size() == 1; }, 10000)) << n.logText();
    EXPECT_GT(n.count("Step 127.0.0.2.1.0 gives back 1 initiators of class c1 on 127.0.0.2"), 0) << n.logText();

    // A notice with another dispatch time is acknowledged and changes
    // nothing.
    EXPECT_EQ(send(n, CMD_JobCompleted, KW_ROUTE_SCHEDD,
                   [&](KwStream& s) {
                       string id("127.0.0.2.1.1");
                       int when = d1 + 7, rc = 0;
                       return s.route(id) && s.route(when) && s.route(rc);
                   },
                   true),
              1);
    EXPECT_TRUE(wait_for([&] { return n.count("Step 127.0.0.2.1.1 dispatch time") > 0; }, 5000)) << n.logText();

    // A notice for a step the negotiator does not hold is acknowledged too.
    EXPECT_EQ(send(n, CMD_JobStarted, KW_ROUTE_SCHEDD,
                   [&](KwStream& s) {
                       string id("127.0.0.2.77.0");
                       int when = 0;
                       return s.route(id) && s.route(when);
                   },
                   true),
              1);
    EXPECT_TRUE(wait_for([&] { return n.count("Step 127.0.0.2.77.0 not found by JobStarted command.") > 0; }, 5000))
        << n.logText();
    // A JobCompleted without its completion code gets no answer, so that
    // the daemon sends it again, and changes nothing.
    EXPECT_EQ(send(n, CMD_JobCompleted, KW_ROUTE_SCHEDD,
                   [&](KwStream& s) {
                       string id("127.0.0.2.1.1");
                       int when = d1;
                       return s.route(id) && s.route(when);
                   },
                   true),
              -100);
    EXPECT_TRUE(wait_for([&] { return n.count("Cannot receive JobCompleted completion code for step 127.0.0.2.1.1") > 0; },
                         5000))
        << n.logText();
    EXPECT_EQ(n.count("Step 127.0.0.2.1.1 enqueued COMPLETED"), 0) << n.logText();

    stop(n);
}

TEST_F(BackfillRoad, ClassNoMachineRunsWaitsAndAnImmediateOneIsNotRun)
{
    Negotiator n(2, 0);
    startRoad(n);

    // Class c9 runs nowhere: the step waits with the map's reasons.
    Job* other = make_job(3, 1, "c9", 3600);
    other->get_ref("test");
    EXPECT_EQ(send(n, CMD_JobNew, KW_ROUTE_SCHEDD, [&](KwStream& s) { return write_jobs(s, other); }, true), 1);
    ASSERT_TRUE(wait_for([&] { return n.count("Step 127.0.0.2.3.0 waits: Minimum initiators needed: 1 per machine, 1 total.") > 0; },
                         10000))
        << n.logText();
    EXPECT_GT(n.count("Machine 127.0.0.2 does not support job class c9."), 0) << n.logText();
    EXPECT_GT(n.count("1 machine does not support job class c9."), 0) << n.logText();
    EXPECT_GT(n.count("No machine can be used to run this job step."), 0) << n.logText();
    EXPECT_TRUE(events("notrun ").empty());

    // The same as an IMMEDIATE step: refused at the end of its cycle.
    Job* now = make_job(4, 1, "c9", 3600);
    UiLink<JobStep>* cur = nullptr;
    Step* st = now->getFirstJobStep(cur);
    st->flags(st->flags() | Step::IMMEDIATE);
    now->get_ref("test");
    EXPECT_EQ(send(n, CMD_JobNew, KW_ROUTE_SCHEDD, [&](KwStream& s) { return write_jobs(s, now); }, true), 1);
    ASSERT_TRUE(wait_for([&] { return events("notrun 127.0.0.2.4.0 ").size() == 1; }, 10000)) << n.logText();
    EXPECT_NE(events("notrun 127.0.0.2.4.0 ")[0].find("does not support job class c9."), std::string::npos);
    EXPECT_TRUE(events("notrun 127.0.0.2.3.0 ").empty());
    // A notice from a machine that is not the step's job queue daemon is
    // acknowledged and ignored.
    EXPECT_EQ(send(n, CMD_JobStarted, KW_ROUTE_SCHEDD,
                   [&](KwStream& s) {
                       string id("127.0.0.2.3.0");
                       int when = 0;
                       return s.route(id) && s.route(when);
                   },
                   true, "127.0.0.3"),
              1);
    EXPECT_TRUE(wait_for([&] { return n.count("JobStarted for step 127.0.0.2.3.0 from 127.0.0.3 ignored") > 0; }, 5000))
        << n.logText();
    for (Job* j : {other, now}) j->rel_ref("test");
    stop(n);
}

TEST_F(BackfillRoad, RejectedStepWaitsOutItsRejectionAndAVacateWithHoldHoldsIt)
{
    Negotiator n(1, 0);
    n.debugFlags += " D_PROC";   // the reject queue's line
    startRoad(n, true, "NEGOTIATOR_REJECT_DEFER = 2\n");
    Job* job = make_job(11, 1, "c1", 3600);
    job->get_ref("test");
    EXPECT_EQ(send(n, CMD_JobNew, KW_ROUTE_SCHEDD, [&](KwStream& s) { return write_jobs(s, job); }, true), 1);
    // The step turns Starting only once the negotiator has read the job
    // queue daemon's answer, which comes after the order is recorded.
    const std::string starting = "KW: Step 127.0.0.2.11.0: state change Idle(old)->Pending(cur)->Starting(new)";
    ASSERT_TRUE(wait_for([&] { return n.count(starting) == 1; }, 10000)) << n.logText();
    ASSERT_EQ(events("jobstart 127.0.0.2.11.0 ").size(), 1u);
    int when = dispatch_in(events("jobstart 127.0.0.2.11.0 ")[0]);

    // The machine refuses it: Idle, kept off that machine until the
    // rejection expires, then started again. The state change is the last
    // line the rejection logs.
    EXPECT_EQ(send(n, CMD_JobRejected, KW_ROUTE_SCHEDD,
                   [&](KwStream& s) {
                       string id("127.0.0.2.11.0"), m(kHost);
                       return s.route(id) && s.route(when) && s.route(m);
                   },
                   true),
              1);
    ASSERT_TRUE(wait_for([&] { return n.count("KW: Step 127.0.0.2.11.0: state change Pending(old)->Starting(cur)->Idle(new)") > 0; },
                         5000))
        << n.logText();
    EXPECT_GT(n.count("Adding rejected_step_mach to rejectqueue for step 127.0.0.2.11.0 on machine 127.0.0.2"), 0)
        << n.logText();
    // Starting again means the second order has been sent and answered.
    ASSERT_TRUE(wait_for([&] { return n.count(starting) == 2; }, 15000)) << n.logText();
    ASSERT_EQ(events("jobstart 127.0.0.2.11.0 ").size(), 2u);
    std::string text = n.logText();
    EXPECT_LT(text.find("Removing rejected_step_mach from rejectqueue for Step 127.0.0.2.11.0"),
              text.rfind("Sent JobStart (3) to schedd on 127.0.0.2 for step 127.0.0.2.11.0"));
    when = dispatch_in(events("jobstart 127.0.0.2.11.0 ")[1]);

    // Vacated with the hold flag (peer version above 191): Idle on user
    // hold, the job queue daemon told the new flags once.
    EXPECT_EQ(send(n, CMD_JobVacated, KW_ROUTE_SCHEDD,
                   [&](KwStream& s) {
                       string id("127.0.0.2.11.0");
                       int hold = 1;
                       return s.route(id) && s.route(when) && s.route(hold);
                   },
                   true),
              1);
    // The new flags go out on their own thread before the step is queued
    // again: wait for both.
    ASSERT_TRUE(wait_for([&] { return events("jobflags 127.0.0.2.11.0 ").size() == 1 &&
                                      n.count("Step 127.0.0.2.11.0 enqueued HOLD") > 0; },
                         5000))
        << n.logText();
    EXPECT_NE(events("jobflags ")[0].find("0x10 holdstart=set"), std::string::npos) << events("jobflags ")[0];
    EXPECT_GT(n.count("processing hold_and_vacate for step 127.0.0.2.11.0."), 0);
    EXPECT_GT(n.count("Step 127.0.0.2.11.0 enqueued HOLD"), 0) << n.logText();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(events("jobstart 127.0.0.2.11.0 ").size(), 2u);
    job->rel_ref("test");
    stop(n);
}

TEST_F(BackfillRoad, ReturnCodeDecidesTheDependentStepsAndTheJobRetires)
{
    Negotiator n(1, 0);
    startRoad(n);
    // s1 runs when s0 exits with 3, s2 when it exits with 0.
    Job* job = make_job(12, 3, "c1", 3600);
    UiLink<JobStep>* cur = nullptr;
    job->getFirstJobStep(cur);
    job->getNextJobStep(cur)->dependency = "(s0 == 3)";
    job->getNextJobStep(cur)->dependency = "(s0 == 0)";
    job->get_ref("test");
    EXPECT_EQ(send(n, CMD_JobNew, KW_ROUTE_SCHEDD, [&](KwStream& s) { return write_jobs(s, job); }, true), 1);
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.12.0 ").size() == 1; }, 10000)) << n.logText();
    EXPECT_GT(n.count("Step 127.0.0.2.12.1 enqueued NOTQUEUED"), 0) << n.logText();
    EXPECT_TRUE(events("jobstart 127.0.0.2.12.1 ").empty());

    auto complete = [&](const char* id, int when, int status) {
        return send(n, CMD_JobCompleted, KW_ROUTE_SCHEDD,
                    [=](KwStream& s) {
                        string sid(id);
                        int w = when, st = status;
                        return s.route(sid) && s.route(w) && s.route(st);
                    },
                    true);
    };
    EXPECT_EQ(complete("127.0.0.2.12.0", dispatch_in(events("jobstart 127.0.0.2.12.0 ")[0]), 0x300), 1);
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.12.1 ").size() == 1; }, 10000)) << n.logText();
    EXPECT_GT(n.count("step 127.0.0.2.12.0 is COMPLETED, step name is s0, wait status is 300 (hex), rc is 3"), 0)
        << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("notrun 127.0.0.2.12.2 ").size() == 1; }, 5000)) << n.logText();
    EXPECT_NE(events("notrun 127.0.0.2.12.2 ")[0].find("2544-869 Step 127.0.0.2.12.2 was marked \"not runnable\""),
              std::string::npos)
        << events("notrun ")[0];
    EXPECT_EQ(events("notrun ").size(), 1u);

    EXPECT_EQ(complete("127.0.0.2.12.1", dispatch_in(events("jobstart 127.0.0.2.12.1 ")[0]), 0), 1);
    ASSERT_TRUE(wait_for([&] { return n.count("Job 127.0.0.2.12 enqueued inactive") > 0; },
                         5000))
        << n.logText();
    // A second Completed notice for the same step changes nothing.
    EXPECT_EQ(complete("127.0.0.2.12.1", dispatch_in(events("jobstart 127.0.0.2.12.1 ")[0]), 0), 1);
    job->rel_ref("test");
    stop(n);
}

TEST_F(BackfillRoad, AStartOrderAnsweredWithZeroChangesNothingAndIsNotResent)
{
    Negotiator n(1, 0);
    // A resend would be logged under D_DAEMON.
    n.debugFlags = "D_FULLDEBUG D_NEGOTIATE D_DAEMON";
    startRoad(n, true, "", "--ack 0");
    Job* job = make_job(13, 1, "c1", 3600);
    job->get_ref("test");
    EXPECT_EQ(send(n, CMD_JobNew, KW_ROUTE_SCHEDD, [&](KwStream& s) { return write_jobs(s, job); }, true), 1);
    ASSERT_TRUE(wait_for([&] { return n.count("Received ack=0 from JobStart for 127.0.0.2.13.0") > 0; }, 10000))
        << n.logText();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(events("jobstart 127.0.0.2.13.0 ").size(), 1u);
    EXPECT_EQ(n.count("state change Idle(old)->Pending(cur)->Starting(new)"), 0) << n.logText();
    EXPECT_EQ(n.count("JobStart transaction to Schedd on"), 0);
    job->rel_ref("test");
    stop(n);
}

TEST_F(BackfillRoad, StepWithoutWallClockLimitIsNotRun)
{
    Negotiator n(2, 0);
    startRoad(n, false);

    Job* job = make_job(2, 1, "c1", -1);
    job->get_ref("test");
    EXPECT_EQ(send(n, CMD_JobNew, KW_ROUTE_SCHEDD, [&](KwStream& s) { return write_jobs(s, job); }, true), 1);
    job->rel_ref("test");
    ASSERT_TRUE(wait_for([&] { return events("notrun ").size() == 1; }, 10000)) << n.logText();
    std::string e = events("notrun ")[0];
    EXPECT_NE(e.find("notrun 127.0.0.2.2.0 "), std::string::npos) << e;
    EXPECT_NE(e.find("2544-851 Wall_clock_limit not specified, but is required when using this scheduler."),
              std::string::npos)
        << e;
    EXPECT_GT(n.count("state change Idle(old)->Idle(cur)->Not Run(new)"), 0) << n.logText();

    stop(n);
}

// One machine of three starters: R (one task, 600 s) runs; T, one node of
// three tasks, cannot start now. Under MAX_TOP_DOGS 1 T is planned from
// R's hard end + 5 on, B1 (60 s) ends before then and starts now, B2
// (3600 s) would delay T and waits; once R and B1 have completed T starts
// and B2 still waits. Under MAX_TOP_DOGS 0 B2 starts at once.
TEST_F(BackfillRoad, AWideStepKeepsItsPlannedStartWhileOnlyShortStepsBackfill)
{
    for (int limit : {1, 0}) {
        SCOPED_TRACE(limit);
        Negotiator n(2, 0);
        maxTopDogs = limit;
        starters = 3;
        ASSERT_NO_FATAL_FAILURE(startRoad(n));
        const int job = 20 + limit;
        const std::string id = "127.0.0.2." + std::to_string(job) + ".";
        const std::string R = id + "0", T = id + "1", B1 = id + "2", B2 = id + "3";
        Job* j = make_job(job, 4, "c1", 3600);
        one_step(j, 0)->stepVars()->wallClockLimit.make().hard = 600;
        UiList<Task>::cursor_t tc = nullptr;
        one_step(j, 1)->firstNode()->tasks.next(tc)->numTasks = 3;
        one_step(j, 2)->stepVars()->wallClockLimit.make().hard = 60;
        EXPECT_EQ(sendJob(n, j), 1) << n.logText();

        ASSERT_TRUE(wait_for([&] { return events("jobstart ").size() >= (limit ? 2u : 3u); }, 10000))
            << n.logText();
        ASSERT_TRUE(wait_for([&] { return n.count("Step " + B2 + " waits: ") + events(("jobstart " + B2 + " ").c_str()).size() > 0; }, 10000))
            << n.logText();
        EXPECT_EQ(events(("jobstart " + R + " ").c_str()).size(), 1u) << n.logText();
        EXPECT_EQ(events(("jobstart " + B1 + " ").c_str()).size(), 1u) << n.logText();
        EXPECT_EQ(events(("jobstart " + T + " ").c_str()).size(), 0u) << n.logText();
        if (limit == 0) {
            EXPECT_EQ(events(("jobstart " + B2 + " ").c_str()).size(), 1u) << n.logText();
            EXPECT_NE(queriedMessages(n, T).find("This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached."),
                      std::string::npos)
                << n.logText();
            EXPECT_EQ(n.count("BF PR: TopDog = "), 0) << n.logText();
            stop(n);
            stopSchedd();
            continue;
        }
        const int d0 = dispatch_in(events(("jobstart " + R + " ").c_str())[0]);
        const std::string planned = "BF PR: TopDog = " + T + ", now = ";
        ASSERT_GT(n.count(planned), 0) << n.logText();
        const std::string line = lines_with(n.logText(), planned)[0];
        const size_t at = line.find(", future = ");
        ASSERT_NE(at, std::string::npos) << line;
        const long future = std::stol(line.substr(at + 11));
        // R's hard end + 5, R dispatched within the cycle's second.
        EXPECT_GE(future, d0 + 605 - 1) << line;
        EXPECT_LE(future, d0 + 605 + 1) << line;
        EXPECT_EQ(events(("jobstart " + B2 + " ").c_str()).size(), 0u) << n.logText();
        const std::string waits = queriedMessages(n, B2);
        EXPECT_NE(waits.find("Not enough resources for this step to be backfilled."), std::string::npos) << waits;
        EXPECT_NE(waits.find("This step can not become a top-dog. Global MAX_TOP_DOGS limit of 1 reached."),
                  std::string::npos)
            << waits;
        EXPECT_NE(queriedMessages(n, T).find("This step is a top-dog."), std::string::npos) << n.logText();
        QueryParms p(0);
        p.queryFlags = QueryParms::QUERY_TOP_DOGS;
        Reply r;
        query(n, CMD_QueryJobs, p, r);
        EXPECT_EQ(r.jobs(), (JobList{{"127.0.0.2." + std::to_string(job), {T}}})) << n.logText();
        ASSERT_TRUE(wait_for([&] { return n.count("TD: Step " + T + " remains a top dog, no change in start time.") > 0; },
                             20000))
            << n.logText();

        // R and B1 run and complete: T starts on the three starters.
        ASSERT_NO_FATAL_FAILURE(runAndComplete(n, {R, B1}));
        ASSERT_TRUE(wait_for([&] { return events(("jobstart " + T + " ").c_str()).size() == 1; }, 20000))
            << n.logText();
        EXPECT_EQ(events(("jobstart " + B2 + " ").c_str()).size(), 0u) << n.logText();
        stop(n);
        stopSchedd();
    }
}

// The same machine under MAX_TOP_DOGS 1 with a coscheduled set of three
// one-task steps in T's place: with two starters free the set cannot start
// now and is planned whole, one top dog per member from R's hard end + 5
// on; B1 starts, B2 waits; once R and B1 have completed the set starts
// together and B2 still waits.
TEST_F(BackfillRoad, ACoscheduledSetIsPlannedAsATopDogAndStartsTogether)
{
    Negotiator n(2, 0);
    maxTopDogs = 1;
    starters = 3;
    ASSERT_NO_FATAL_FAILURE(startRoad(n));
    const std::string id = "127.0.0.2.25.";
    const std::string R = id + "0", B1 = id + "4", B2 = id + "5";
    const std::vector<std::string> set = {id + "1", id + "2", id + "3"};
    Job* j = make_job(25, 6, "c1", 3600);
    one_step(j, 0)->stepVars()->wallClockLimit.make().hard = 600;
    for (int i = 1; i <= 3; i++)
        one_step(j, i)->stepVars()->flags |= StepVars::COSCHEDULE;
    one_step(j, 4)->stepVars()->wallClockLimit.make().hard = 60;
    EXPECT_EQ(sendJob(n, j), 1) << n.logText();

    ASSERT_TRUE(wait_for([&] { return events("jobstart ").size() >= 2u; }, 10000)) << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("Step " + B2 + " waits: ") + events(("jobstart " + B2 + " ").c_str()).size() > 0; }, 10000))
        << n.logText();
    EXPECT_EQ(events(("jobstart " + R + " ").c_str()).size(), 1u) << n.logText();
    EXPECT_EQ(events(("jobstart " + B1 + " ").c_str()).size(), 1u) << n.logText();
    EXPECT_EQ(events(("jobstart " + B2 + " ").c_str()).size(), 0u) << n.logText();
    // The set is planned once, through its first member; each member's
    // top dog starts at that time.
    const int d0 = dispatch_in(events(("jobstart " + R + " ").c_str())[0]);
    const std::string planned = "BF PR: TopDog = " + set[0] + ", now = ";
    ASSERT_GT(n.count(planned), 0) << n.logText();
    const std::string line = lines_with(n.logText(), planned)[0];
    const size_t at = line.find(", future = ");
    ASSERT_NE(at, std::string::npos) << line;
    const long future = std::stol(line.substr(at + 11));
    EXPECT_GE(future, d0 + 605 - 1) << line;
    EXPECT_LE(future, d0 + 605 + 1) << line;
    std::string first;
    for (const std::string& s : set) {
        EXPECT_EQ(events(("jobstart " + s + " ").c_str()).size(), 0u) << n.logText();
        const std::string made = "TD: Step " + s + " is a new top dog. Start time is ";
        ASSERT_TRUE(wait_for([&] { return n.count(made) > 0; }, 10000)) << n.logText();
        const std::string l = lines_with(n.logText(), made)[0];
        const std::string when = l.substr(l.find(made) + made.size());
        if (first.empty())
            first = when;
        EXPECT_EQ(when, first) << l;
        EXPECT_NE(queriedMessages(n, s).find("This coschedule step is a top-dog."), std::string::npos)
            << s << ": " << queriedMessages(n, s);
    }
    const std::string waits = queriedMessages(n, B2);
    EXPECT_NE(waits.find("Not enough resources for this step to be backfilled."), std::string::npos) << waits;
    EXPECT_NE(waits.find("This step can not become a top-dog. Global MAX_TOP_DOGS limit of 1 reached."),
              std::string::npos)
        << waits;
    QueryParms p(0);
    p.queryFlags = QueryParms::QUERY_TOP_DOGS;
    Reply r;
    query(n, CMD_QueryJobs, p, r);
    JobList listed = r.jobs();
    for (auto& e : listed)
        std::sort(e.second.begin(), e.second.end());
    EXPECT_EQ(listed, (JobList{{"127.0.0.2.25", set}})) << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("TD: Step " + set[0] + " remains a top dog, no change in start time.") > 0; },
                         20000))
        << n.logText();

    ASSERT_NO_FATAL_FAILURE(runAndComplete(n, {R, B1}));
    ASSERT_TRUE(wait_for(
                    [&] {
                        size_t started = 0;
                        for (const std::string& s : set)
                            started += events(("jobstart " + s + " ").c_str()).size();
                        return started == set.size();
                    },
                    20000))
        << n.logText();
    const int together = dispatch_in(events(("jobstart " + set[0] + " ").c_str())[0]);
    for (const std::string& s : set)
        EXPECT_EQ(dispatch_in(events(("jobstart " + s + " ").c_str())[0]), together) << s;
    EXPECT_EQ(events(("jobstart " + B2 + " ").c_str()).size(), 0u) << n.logText();
    stop(n);
    stopSchedd();
}

// A class whose stanza allows no top dog: under MAX_TOP_DOGS 1 its wide
// step waits with the class's text and is not planned, so the long step
// behind it starts at once.
TEST_F(BackfillRoad, AClassWithoutTopDogsHasNoneOfItsStepsPlanned)
{
    Negotiator n(2, 0);
    maxTopDogs = 1;
    starters = 3;
    const std::string admin = n.dir + "/admin";
    std::ofstream(admin) << "c1: type = class\n\tmax_top_dogs = 0\n";
    ASSERT_NO_FATAL_FAILURE(startRoad(n, true, "ADMIN_FILE = " + admin + "\n"));
    const std::string id = "127.0.0.2.30.";
    const std::string R = id + "0", T = id + "1", B = id + "2";
    Job* j = make_job(30, 3, "c1", 3600);
    one_step(j, 0)->stepVars()->wallClockLimit.make().hard = 600;
    UiList<Task>::cursor_t tc = nullptr;
    one_step(j, 1)->firstNode()->tasks.next(tc)->numTasks = 3;
    EXPECT_EQ(sendJob(n, j), 1) << n.logText();

    ASSERT_TRUE(wait_for([&] { return events("jobstart ").size() >= 2u; }, 10000)) << n.logText();
    EXPECT_EQ(events(("jobstart " + R + " ").c_str()).size(), 1u) << n.logText();
    EXPECT_EQ(events(("jobstart " + B + " ").c_str()).size(), 1u) << n.logText();
    EXPECT_EQ(events(("jobstart " + T + " ").c_str()).size(), 0u) << n.logText();
    EXPECT_NE(queriedMessages(n, T).find(
                  "This step can not become a top-dog. MAX_TOP_DOGS limit of 0 reached for class \"c1\"."),
              std::string::npos)
        << n.logText();
    EXPECT_EQ(n.count("BF PR: TopDog = "), 0) << n.logText();
    QueryParms p(0);
    p.queryFlags = QueryParms::QUERY_TOP_DOGS;
    Reply r;
    query(n, CMD_QueryJobs, p, r);
    EXPECT_EQ(r.jobs(), JobList{}) << n.logText();
    stop(n);
    stopSchedd();
}

// A job of two coscheduled steps: with two free starters both start in one
// cycle, with one dispatch time; with one starter neither starts, the job
// query shows why on both, and a one-step job sent later runs.
TEST_F(BackfillRoad, ACoscheduledJobStartsWholeOrWaitsWhole)
{
    for (int free : {2, 1}) {
        SCOPED_TRACE(free);
        Negotiator n(2, 0);
        starters = free;
        ASSERT_NO_FATAL_FAILURE(startRoad(n));
        const int job = 40 + free;
        const std::string id = "127.0.0.2." + std::to_string(job) + ".";
        const std::string A = id + "0", B = id + "1";
        Job* j = make_job(job, 2, "c1", 3600);
        for (int i = 0; i < 2; i++)
            one_step(j, i)->stepVars()->flags |= StepVars::COSCHEDULE;
        EXPECT_EQ(sendJob(n, j), 1) << n.logText();
        if (free == 2) {
            ASSERT_TRUE(wait_for([&] { return events("jobstart ").size() == 2; }, 10000)) << n.logText();
            ASSERT_EQ(events(("jobstart " + A + " ").c_str()).size(), 1u) << n.logText();
            ASSERT_EQ(events(("jobstart " + B + " ").c_str()).size(), 1u) << n.logText();
            EXPECT_EQ(dispatch_in(events(("jobstart " + A + " ").c_str())[0]),
                      dispatch_in(events(("jobstart " + B + " ").c_str())[0]));
            stop(n);
            stopSchedd();
            continue;
        }
        const std::string reason =
            "Not enough resources to start all job steps in the set of coscheduled job steps.";
        ASSERT_TRUE(wait_for([&] { return n.count("Step " + A + " waits: ") > 0; }, 10000)) << n.logText();
        for (const std::string& s : {A, B})
            EXPECT_NE(queriedMessages(n, s).find(reason), std::string::npos) << s << ": " << queriedMessages(n, s);
        Job* later = make_job(job + 10, 1, "c1", 3600);
        EXPECT_EQ(sendJob(n, later), 1) << n.logText();
        const std::string L = "127.0.0.2." + std::to_string(job + 10) + ".0";
        ASSERT_TRUE(wait_for([&] { return events(("jobstart " + L + " ").c_str()).size() == 1; }, 10000))
            << n.logText();
        EXPECT_TRUE(events(("jobstart " + A + " ").c_str()).empty()) << n.logText();
        EXPECT_TRUE(events(("jobstart " + B + " ").c_str()).empty()) << n.logText();
        stop(n);
        stopSchedd();
    }
}

// A data-staging job of three steps of 600 s: the inbound staging step
// (0), the application step (1) naming it and the outbound staging step
// (2) naming the application. No command makes one: the job queue daemon
// sends it as it is.
class StagingRoad : public BackfillRoad {
protected:
    void SetUp() override
    {
        BackfillRoad::SetUp();
        starters = 3;
    }
    Job* staging_job(int number)
    {
        Job* j = make_job(number, 3, "c1", 600);
        Step* in = one_step(j, 0);
        Step* app = one_step(j, 1);
        Step* out = one_step(j, 2);
        in->stepVars()->flags |= StepVars::DSTG_INBOUND;
        app->stepVars()->flags |= StepVars::DSTG_APPLICATION;
        app->stepVars()->userStepData.make().dstgDependency = in->id();
        out->stepVars()->flags |= StepVars::DSTG_OUTBOUND;
        out->stepVars()->userStepData.make().dstgDependency = app->id();
        return j;
    }
    // The job queue daemon's notices of the step's start, completion and
    // removal, with the dispatch time of its start order.
    int dispatchOf(const std::string& id)
    {
        std::vector<std::string> e = events(("jobstart " + id + " ").c_str());
        return e.empty() ? 0 : dispatch_in(e[0]);
    }
    // The notice of the code for the step (JobCompleted with code 0).
    void notice(Negotiator& n, int code, const std::string& id)
    {
        const int when = dispatchOf(id);
        EXPECT_EQ(send(n, code, KW_ROUTE_SCHEDD,
                       [&](KwStream& s) {
                           string sid(id.c_str());
                           int w = when, rc = 0;
                           return s.route(sid) && s.route(w) && (code != CMD_JobCompleted || s.route(rc));
                       },
                       true),
                  1);
    }
    void started(Negotiator& n, const std::string& id) { notice(n, CMD_JobStarted, id); }
    void completed(Negotiator& n, const std::string& id) { notice(n, CMD_JobCompleted, id); }
    void removed(Negotiator& n, const std::string& id) { notice(n, CMD_JobRemoved, id); }
    bool startsSoon(const std::string& id)
    {
        return wait_for([&] { return events(("jobstart " + id + " ").c_str()).size() == 1; }, 10000);
    }
};

const std::string IN = "127.0.0.2.1.0", APP = "127.0.0.2.1.1", OUT = "127.0.0.2.1.2";

// JIT: the inbound step starts; once it runs the application step gets its
// window at the inbound step's expected end and the messages that say so,
// while the outbound step stays Not Queued; the inbound step's completion
// lets the application start, and its completion the outbound step.
TEST_F(StagingRoad, UnderJitTheApplicationIsPlannedAtTheInboundStepsEnd)
{
    Negotiator n(2, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n, true, "DSTG_MODE = JIT\n"));
    EXPECT_EQ(sendJob(n, staging_job(1)), 1) << n.logText();
    ASSERT_TRUE(startsSoon(IN)) << n.logText();
    EXPECT_GT(n.count("Step " + OUT + " enqueued NOTQUEUED"), 0) << n.logText();
    started(n, IN);
    ASSERT_TRUE(wait_for([&] { return n.count("DSTG: Scheduled step " + APP + " at ") > 0; }, 10000)) << n.logText();
    const std::string shown = queriedMessages(n, APP);
    EXPECT_NE(shown.find("This application step is dependent on completion of the inbound data staging step " + IN +
                         ".\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("This step has been scheduled to start at "), std::string::npos) << shown;
    EXPECT_TRUE(events(("jobstart " + APP + " ").c_str()).empty());
    EXPECT_TRUE(events(("jobstart " + OUT + " ").c_str()).empty());

    completed(n, IN);
    ASSERT_TRUE(startsSoon(APP)) << n.logText();
    EXPECT_TRUE(events(("jobstart " + OUT + " ").c_str()).empty());
    started(n, APP);
    completed(n, APP);
    ASSERT_TRUE(startsSoon(OUT)) << n.logText();
    stop(n);
}

// A removed inbound step has the application step terminated in its
// owner's name; the application's end releases the outbound step.
TEST_F(StagingRoad, ARemovedInboundStepTerminatesTheApplication)
{
    Negotiator n(2, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n, true, "DSTG_MODE = JIT\n"));
    EXPECT_EQ(sendJob(n, staging_job(1)), 1) << n.logText();
    ASSERT_TRUE(startsSoon(IN)) << n.logText();
    started(n, IN);
    ASSERT_TRUE(wait_for([&] { return n.count("DSTG: Scheduled step " + APP + " at ") > 0; }, 10000)) << n.logText();
    removed(n, IN);
    ASSERT_TRUE(wait_for([&] { return events(("terminate " + APP + " ").c_str()).size() == 1; }, 10000))
        << n.logText();
    EXPECT_TRUE(events(("jobstart " + OUT + " ").c_str()).empty());
    removed(n, APP);
    ASSERT_TRUE(startsSoon(OUT)) << n.logText();
    EXPECT_TRUE(events(("jobstart " + APP + " ").c_str()).empty());
    stop(n);
}

// AT_SUBMIT: no window is made; the application step waits Not Queued
// until the inbound step has completed, the outbound one until the
// application has.
TEST_F(StagingRoad, UnderAtSubmitEachStepWaitsForTheOneBefore)
{
    Negotiator n(2, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n, true, "DSTG_MODE = AT_SUBMIT\n"));
    EXPECT_EQ(sendJob(n, staging_job(1)), 1) << n.logText();
    ASSERT_TRUE(startsSoon(IN)) << n.logText();
    EXPECT_GT(n.count("Step " + APP + " enqueued NOTQUEUED"), 0) << n.logText();
    EXPECT_GT(n.count("Step " + OUT + " enqueued NOTQUEUED"), 0) << n.logText();
    started(n, IN);
    completed(n, IN);
    ASSERT_TRUE(startsSoon(APP)) << n.logText();
    EXPECT_EQ(n.count("DSTG: Creating SchedWindow"), 0) << n.logText();
    EXPECT_TRUE(events(("jobstart " + OUT + " ").c_str()).empty());
    started(n, APP);
    completed(n, APP);
    ASSERT_TRUE(startsSoon(OUT)) << n.logText();
    stop(n);
}

// A reconfiguration from JIT to AT_SUBMIT removes the windows.
TEST_F(StagingRoad, ReconfiguringToAtSubmitRemovesTheWindows)
{
    Negotiator n(2, 0);
    ASSERT_NO_FATAL_FAILURE(startRoad(n, true, "DSTG_MODE = JIT\n"));
    EXPECT_EQ(sendJob(n, staging_job(1)), 1) << n.logText();
    ASSERT_TRUE(startsSoon(IN)) << n.logText();
    started(n, IN);
    ASSERT_TRUE(wait_for([&] { return n.count("DSTG: Total SchedWindows = 1.") > 0; }, 10000)) << n.logText();
    n.extraConfig = "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\nMAX_TOP_DOGS = 0\nDSTG_MODE = AT_SUBMIT\n";
    n.writeConfig(2, 0);
    kill(n.pid, SIGHUP);
    ASSERT_TRUE(wait_for([&] { return n.count("reconfiguration done") > 0; }, 10000)) << n.logText();
    EXPECT_GT(n.count("DSTG: JIT was changed to AT_SUBMIT upon reconfig. Current number of SchedWindows = 1"), 0)
        << n.logText();
    EXPECT_GT(n.count("DSTG: Removing SW[0]: "), 0) << n.logText();
    EXPECT_EQ(n.count("not available in this release"), 0) << n.logText();
    completed(n, IN);
    ASSERT_TRUE(startsSoon(APP)) << n.logText();
    stop(n);
}

}  // namespace
