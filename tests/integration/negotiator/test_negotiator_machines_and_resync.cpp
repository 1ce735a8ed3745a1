// The real negotiator's picture of machines and job queue daemons, on
// loopback: execution daemon reports put machines on the server path in
// MACHPRIO order (a false START keeps one off; a load change of exactly
// the increment moves nothing); a job queue daemon's reset brings the
// reservations request, the request for all jobs and the re-enabling of
// its queue, its answer recounts a running step; a shutdown holds the
// daemon down; the next reset retires the steps it no longer reports; a
// truncated batch gets no answer; a start order to a daemon that stopped
// listening is given up within its bound and the step is Idle again.
#include <algorithm>
#include "peer_fixture.h"
#include "records/machine/node_machine_usage.h"

namespace {

using namespace negfix;

class MachinesAndResync : public PeerTest {
protected:
    void startNegotiator(Negotiator& n, int maxDelay)
    {
        n.schedulerType = "BACKFILL";
        n.extraConfig = "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
                        "\nMAX_TOP_DOGS = 0\n";
        // Resends of an order are logged under D_DAEMON.
        n.debugFlags = "D_FULLDEBUG D_NEGOTIATE D_MACHINE D_DAEMON";
        n.writeConfig(maxDelay, 0);
        ASSERT_TRUE(n.start()) << n.logText();
    }
    void report(Negotiator& n, const char* from, double load, const char* start = nullptr)
    {
        send(n, CMD_StartdInfo, KW_ROUTE_STARTD, [=](KwStream& s) { return write_startd_report(s, load, start); },
             false, from);
    }
    // The machines of the last server list printed, in order.
    static std::vector<std::string> lastServerList(const std::string& log)
    {
        size_t at = log.rfind("Server list reordered");
        std::vector<std::string> names;
        if (at == std::string::npos) return names;
        std::istringstream in(log.substr(at));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            size_t m = line.find("\tmachine ");
            if (m == std::string::npos) break;
            std::istringstream w(line.substr(m + 9));
            std::string name;
            w >> name;
            names.push_back(name);
        }
        return names;
    }
    // Writes the job batch the fake job queue daemon answers SendAllJobs
    // with.
    void answerSendAllWith(const std::vector<Job*>& jobs)
    {
        datum d{nullptr, 0};
        {
            KwStream s(&d, XDR_ENCODE);
            for (Job* j : jobs) {
                Element* const e = j;
                s.route(e);
            }
        }
        FILE* f = fopen(jobsFile.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (d.dsize > 0) fwrite(d.dptr, 1, d.dsize, f);
        fclose(f);
        free(d.dptr);
    }
    // A job of one step running on this host since 1000, referenced.
    static Job* runningJob(int number, int endExtension)
    {
        Job* j = make_job(number, 1, "c1", 3600);
        j->get_ref("test");
        UiLink<JobStep>* cur = nullptr;
        Step* s = j->getFirstJobStep(cur);
        s->changeState(Step::RUNNING);
        s->dispatchTime = 1000;
        s->endExtension = endExtension;
        Machine* m = Machine::get_machine(kHost);
        s->firstNode()->addMachine(*dynamic_cast<KwMachine*>(m))->count = 1;
        m->rel_ref("test");
        return j;
    }
    // Starts both daemons with the jobs the job queue daemon answers
    // SendAllJobs with; the machine reports and the daemon resets.
    void startWithJobs(Negotiator& n, const std::vector<Job*>& jobs)
    {
        jobsFile = n.dir + "/schedd.jobs";
        answerSendAllWith(jobs);
        startSchedd(n, "--jobs " + jobsFile);
        startNegotiator(n, 2);
        report(n, kHost, 0.0);
        // The report and the reset come on connections of their own: the
        // reset's recount finds the machine's initiators only once the
        // report has been taken.
        ASSERT_TRUE(wait_for([&] { return n.count(std::string("set machine rescan in machine ") + kHost + " ") > 0; }))
            << n.logText();
        send(n, CMD_ScheddReset, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
    }
    std::string jobsFile;
};

TEST_F(MachinesAndResync, ServerPathOrderStartAndLoadIncrement)
{
    Negotiator n(0, 0);
    startSchedd(n);
    startNegotiator(n, 0);
    report(n, "127.0.0.2", 0.0);
    report(n, "127.0.0.3", 0.0, "START = FALSE");
    report(n, "127.0.0.4", 0.0);
    // Each report comes on its own connection and is taken on its own
    // thread, so the three are taken in any order: the list may hold the
    // other two before the false START is read.
    ASSERT_TRUE(wait_for(
        [&] {
            return lastServerList(n.logText()).size() == 2 &&
                   n.count("127.0.0.3 START expression evaluates to FALSE") > 0;
        },
        10000))
        << n.logText();
    // Equal MACHPRIO: by name. A false START keeps the machine off.
    EXPECT_EQ(lastServerList(n.logText()), (std::vector<std::string>{"127.0.0.2", "127.0.0.4"}));
    EXPECT_EQ(n.count("Adding machine 127.0.0.3"), 0);

    // A load moved by exactly the increment (0.5) moves nothing.
    report(n, "127.0.0.2", 0.5);
    ASSERT_TRUE(wait_for([&] { return n.count("Machine 127.0.0.2  loadavg =  0.50") > 0; }, 5000)) << n.logText();
    EXPECT_GT(n.count("LoadAvgIncrement =  0.50, NOT CHANGED"), 0);
    EXPECT_EQ(n.count("Deleting machine 127.0.0.2"), 0);
    // A little more moves the machine behind the idle one.
    report(n, "127.0.0.2", 0.6);
    ASSERT_TRUE(wait_for([&] { return n.count("Deleting machine 127.0.0.2") > 0; }, 5000)) << n.logText();
    ASSERT_TRUE(wait_for([&] { return lastServerList(n.logText()) ==
                                          std::vector<std::string>{"127.0.0.4", "127.0.0.2"}; },
                         5000))
        << n.logText();

    // A report that does not decode changes nothing and the negotiator
    // goes on serving.
    send(n, CMD_StartdInfo, KW_ROUTE_STARTD,
         [](KwStream& s) {
             char junk[64];
             for (size_t i = 0; i < sizeof junk; i++) junk[i] = static_cast<char>(0xA5 ^ i);
             datum d{junk, static_cast<int>(sizeof junk)};
             return s.route(&d);
         },
         false, "127.0.0.4");
    ASSERT_TRUE(wait_for([&] { return n.count("Cannot receive update info from startd at 127.0.0.4") > 0; },
                         5000))
        << n.logText();

    // The execution daemon's shutdown takes the machine off.
    send(n, CMD_StartdShutdown, KW_ROUTE_STARTD, [](KwStream&) { return 1; }, false, "127.0.0.4");
    ASSERT_TRUE(wait_for([&] { return lastServerList(n.logText()) == std::vector<std::string>{"127.0.0.2"}; },
                         5000))
        << n.logText();
}

TEST_F(MachinesAndResync, ResetRecountShutdownAndVerification)
{
    Negotiator n(2, 0);
    // The job queue daemon holds job 5, its step running on 127.0.0.2.
    Job* running = runningJob(5, 30);
    startWithJobs(n, {running});
    ASSERT_TRUE(wait_for([&] { return events("enable 118").size() == 1; }, 10000)) << n.logText();
    // Protocol 193: reservations, all jobs, then the queue re-enabled.
    // (The end of the reservation exchange is recorded by the daemon's
    // thread of that exchange, whenever it gets there.)
    std::vector<std::string> all = lines_with(read_file(scheddEvents), "");
    all.erase(std::remove_if(all.begin(), all.end(), [](const std::string& e) { return e.rfind("syncend ", 0) == 0; }),
              all.end());
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0], "reservations");
    EXPECT_EQ(all[1], "sendalljobs 25");
    EXPECT_EQ(all[2], "enable 118");
    // The recount: one c1 initiator on the machine, the end time from the
    // dispatch time, the delays and the hard limit.
    ASSERT_TRUE(wait_for([&] { return n.count("running step 127.0.0.2.5.0 recounted, hard limit end 4630.") > 0; },
                         5000))
        << n.logText();

    // Two new steps: only one initiator is left.
    Job* fresh = make_job(6, 2, "c1", 3600);
    fresh->get_ref("test");
    EXPECT_EQ(send(n, CMD_JobNew, KW_ROUTE_SCHEDD, [&](KwStream& s) { return write_jobs(s, fresh); }, true), 1);
    ASSERT_TRUE(wait_for([&] { return events("jobstart ").size() == 1; }, 10000)) << n.logText();
    EXPECT_EQ(events("jobstart 127.0.0.2.6.0 ").size(), 1u);
    // Both steps were set up (their SYSPRIO evaluated) and filed Idle in
    // identifier order.
    {
        std::string text = n.logText();
        size_t first = text.find("Step 127.0.0.2.6.0 enqueued globalwait IDLE"),
               second = text.find("Step 127.0.0.2.6.1 enqueued globalwait IDLE");
        ASSERT_NE(first, std::string::npos) << text;
        ASSERT_NE(second, std::string::npos) << text;
        EXPECT_LT(first, second);
        EXPECT_GT(n.count("SYSPRIO for step 127.0.0.2.6.1 is"), 0);
    }
    ASSERT_TRUE(wait_for([&] { return n.count("Step 127.0.0.2.6.1 waits: Not enough resources") > 0; }, 5000));

    // ScheddShutdown: the daemon is down; its JobNew is acknowledged and
    // nothing is filed.
    send(n, CMD_ScheddShutdown, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
    ASSERT_TRUE(wait_for([&] { return n.count("@@@ ScheddShutdown machine 127.0.0.2") > 0; }, 5000));
    Job* late = make_job(7, 1, "c1", 3600);
    late->get_ref("test");
    EXPECT_EQ(send(n, CMD_JobNew, KW_ROUTE_SCHEDD, [&](KwStream& s) { return write_jobs(s, late); }, true), 1);
    EXPECT_TRUE(wait_for([&] { return n.count("the schedd is held for down") > 0; }, 5000)) << n.logText();
    EXPECT_EQ(n.count("Step 127.0.0.2.7.0 enqueued globalwait IDLE"), 0);

    // A new reset whose answer holds job 5 only: job 6's steps are
    // retired, job 5's step stays and is scheduled again.
    send(n, CMD_ScheddReset, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
    ASSERT_TRUE(wait_for([&] { return n.count("Step 127.0.0.2.6.1 is no longer reported") > 0; }, 10000))
        << n.logText();
    EXPECT_GT(n.count("Step 127.0.0.2.6.0 is no longer reported"), 0);
    EXPECT_EQ(n.count("Step 127.0.0.2.5.0 is no longer reported"), 0);
    EXPECT_EQ(events("sendalljobs 25").size(), 2u);

    for (Job* j : {running, fresh, late}) j->rel_ref("test");
}

TEST_F(MachinesAndResync, AResentStepIsFollowedToItsEndAndItsJobLeaves)
{
    Negotiator n(2, 0);
    Job* job = runningJob(11, 0);
    startWithJobs(n, {job});
    UiLink<JobStep>* cur = nullptr;
    Step* step = job->getFirstJobStep(cur);
    ASSERT_TRUE(wait_for([&] { return n.count("running step 127.0.0.2.11.0 recounted") > 0; }, 10000)) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("enable 118").size() == 1; }, 10000)) << n.logText();

    // The daemon comes back with the step ended: the negotiator follows
    // it, and the job, ended, leaves the negotiator.
    step->changeState(Step::COMPLETED);
    step->completionCode = 0x300;
    answerSendAllWith({job});
    send(n, CMD_ScheddReset, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
    // The resent copy of a job held already is dropped once its steps are
    // brought into line (logged after the step's change and queueing).
    ASSERT_TRUE(wait_for([&] {
        return n.count(" Deleting duplicate job 127.0.0.2.11 and its job steps in cm::process_received_steps.") > 0;
    }, 10000)) << n.logText();
    EXPECT_GT(n.count("Changing status of step 127.0.0.2.11.0 from 3 to 8."), 0) << n.logText();
    EXPECT_GT(n.count("Step 127.0.0.2.11.0 enqueued COMPLETED; completion code 768"), 0) << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("Job 127.0.0.2.11 terminated") > 0; }, 10000)) << n.logText();
    EXPECT_EQ(n.count("differs from Schedd status"), 0);
    job->rel_ref("test");
}

TEST_F(MachinesAndResync, TruncatedBatchRecurringArrivalAndStartGivenUp)
{
    Negotiator n(2, 0);
    startSchedd(n);
    startNegotiator(n, 2);
    report(n, kHost, 0.0);
    send(n, CMD_ScheddReset, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
    ASSERT_TRUE(wait_for([&] { return events("enable 118").size() == 1; }, 10000)) << n.logText();

    // A batch without its ending element gets no answer; nothing is filed.
    Job* cut = make_job(8, 1, "c1", 3600);
    cut->get_ref("test");
    EXPECT_EQ(send(n, CMD_JobNew, KW_ROUTE_SCHEDD,
                   [&](KwStream& s) {
                       Element* const e = cut;
                       return s.route(e);
                   },
                   true),
              -100);
    EXPECT_TRUE(wait_for([&] { return n.count("Cannot receive Job from schedd") > 0; }, 5000)) << n.logText();
    EXPECT_EQ(n.count("Step 127.0.0.2.8.0 enqueued globalwait IDLE"), 0);

    // A recurring occurrence of a reservation that does not exist: -1 for
    // the occurrence, then the acknowledgement; the job is filed.
    kill(schedd, SIGKILL);   // from here on the job queue daemon does not listen
    waitpid(schedd, nullptr, 0);
    schedd = -1;
    Job* rec = make_job(9, 1, "c1", 3600);
    rec->get_ref("test");
    EXPECT_EQ(send(n, CMD_RecurringJobArrived, KW_ROUTE_SCHEDD, [&](KwStream& s) { return write_jobs(s, rec); }, true),
              -1);
    ASSERT_TRUE(wait_for([&] { return n.count("Step 127.0.0.2.9.0 enqueued globalwait IDLE") > 0; }, 5000)) << n.logText();

    // Its start order cannot be delivered: retried within the bound, then
    // given up, the step Idle again and a cycle requested.
    ASSERT_TRUE(wait_for([&] { return n.count("JobStart for step 127.0.0.2.9.0 to schedd on 127.0.0.2 is given up.") > 0; },
                         30000))
        << n.logText();
    // Four resends, then the order is given up (a later cycle may place
    // the step again).
    std::string text = n.logText();
    std::string before = text.substr(0, text.find("is given up."));
    EXPECT_EQ(static_cast<int>(lines_with(before, "JobStart transaction to Schedd on 127.0.0.2 for step 127.0.0.2.9.0, will "
                                                  "retry. Retry count = ").size()),
              4)
        << text;
    EXPECT_EQ(static_cast<int>(lines_with(before, "for step 127.0.0.2.9.0, will retry. Retry count = 4.").size()), 1)
        << text;
    // The step goes back to Idle after the line that gives the order up.
    EXPECT_TRUE(wait_for(
        [&] { return n.count("KW: Step 127.0.0.2.9.0: state change Idle(old)->Pending(cur)->Idle(new)") > 0; }, 5000))
        << n.logText();
    for (Job* j : {cut, rec}) j->rel_ref("test");
}

}  // namespace
