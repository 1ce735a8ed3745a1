// The real negotiator's machine monitor on loopback, with a short machine
// update interval: a job queue daemon (127.0.0.2) whose step runs on an
// execution machine (127.0.0.3); the execution daemon goes silent, the
// machine is logged down and, a pass later, the job queue daemon gets
// MachineFailure for the step; the daemon reports again and is asked to
// verify its jobs (50). When the job queue daemon is down at that moment,
// the notice is kept and delivered after the daemon's reset.
#include "peer_fixture.h"
#include "records/machine/node_machine_usage.h"

namespace {

using namespace negfix;

const char* const kStartdHost = "127.0.0.3";

class MachineMonitoring : public PeerTest {
protected:
    void TearDown() override
    {
        if (startd > 0) {
            kill(startd, SIGKILL);
            waitpid(startd, nullptr, 0);
        }
        if (job) job->rel_ref("test");
        PeerTest::TearDown();
    }
    // The execution daemon's stand-in (it serves VerifyStartdCmd).
    void startStartd(Negotiator& n)
    {
        startdEvents = n.dir + "/startd.events";
        std::string ready = n.dir + "/startd.ready";
        startd = spawn({self_dir() + "/helper_fake_schedd", "--address", kStartdHost, "--ready", ready, "--events",
                        startdEvents, "--log", n.dir + "/log/StartdLog"});
        ASSERT_TRUE(wait_for([&] { return access(ready.c_str(), F_OK) == 0; }));
        startdPort = std::atoi(read_file(ready).c_str());
    }
    // The job queue daemon holds job 5, its step running on 127.0.0.3; it
    // answers the request for all jobs with it.
    void holdRunningJob(Negotiator& n)
    {
        job = make_job(5, 1, "c1", 3600);
        job->get_ref("test");
        UiLink<JobStep>* cur = nullptr;
        Step* s = job->getFirstJobStep(cur);
        s->changeState(Step::RUNNING);
        s->dispatchTime = static_cast<int>(time(nullptr));
        Machine* m = Machine::get_machine(kStartdHost);
        s->firstNode()->addMachine(*dynamic_cast<KwMachine*>(m))->count = 1;
        m->rel_ref("test");
        datum d{nullptr, 0};
        {
            KwStream enc(&d, XDR_ENCODE);
            Element* const e = job;
            enc.route(e);
        }
        jobsFile = n.dir + "/schedd.jobs";
        FILE* f = fopen(jobsFile.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(d.dptr, 1, d.dsize, f);
        fclose(f);
        free(d.dptr);
    }
    void startAll(Negotiator& n)
    {
        holdRunningJob(n);
        startSchedd(n, "--jobs " + jobsFile);
        startStartd(n);
        n.extraConfig = "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\nSTARTD_STREAM_PORT = " +
                        std::to_string(startdPort) + "\nMACHINE_UPDATE_INTERVAL = 3\n";
        n.writeConfig(2, 0);
        ASSERT_TRUE(n.start()) << n.logText();
    }
    void startdReport(Negotiator& n)
    {
        send(n, CMD_StartdInfo, KW_ROUTE_STARTD, [](KwStream& s) { return write_startd_report(s, 0.0); }, false,
             kStartdHost);
    }
    void scheddReport(Negotiator& n)
    {
        send(n, CMD_ScheddInfo, KW_ROUTE_SCHEDD,
             [](KwStream& s) {
                 KwMachine rec;
                 rec.schedd_state = 0;
                 return write_machine_buffer(s, rec);
             },
             true);
    }
    // Waits for the condition while the daemons that are alive keep
    // reporting, as they do every few seconds.
    template <class P>
    bool reportingUntil(Negotiator& n, P pred, bool scheddAlive, bool startdAlive, int ms = 20000)
    {
        auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        return wait_for(
            [&] {
                auto now = std::chrono::steady_clock::now();
                if (now - last >= std::chrono::milliseconds(300)) {
                    last = now;
                    if (scheddAlive) scheddReport(n);
                    if (startdAlive) startdReport(n);
                }
                return pred();
            },
            ms);
    }
    // Both daemons report until the negotiator holds the step, running on
    // the execution machine.
    void untilStepRunsThere(Negotiator& n)
    {
        startdReport(n);
        ASSERT_TRUE(reportingUntil(n, [&] { return n.count("running step 127.0.0.2.5.0 recounted") > 0; }, true,
                                   true))
            << n.logText();
    }
    std::vector<std::string> startdEventsWith(const char* kind) const
    {
        return lines_with(read_file(startdEvents), kind);
    }

    pid_t startd = -1;
    int startdPort = 0;
    std::string startdEvents, jobsFile;
    Job* job = nullptr;
};

TEST_F(MachineMonitoring, ASilentMachineIsDownItsStepReportedAndItVerifiesOnReturn)
{
    Negotiator n(2, 0);
    ASSERT_NO_FATAL_FAILURE(startAll(n));
    ASSERT_NO_FATAL_FAILURE(untilStepRunsThere(n));

    // The execution daemon stops reporting; the job queue daemon goes on.
    ASSERT_TRUE(reportingUntil(n, [&] { return events("machinedown ").size() >= 1; }, true, false)) << n.logText();
    EXPECT_EQ(events("machinedown 127.0.0.2.5.0 127.0.0.3").size(), 1u) << read_file(scheddEvents);
    std::string text = n.logText();
    size_t down = text.find("cm_machine 127.0.0.3 down");
    size_t queued = text.find("Queued command MachineMayBeDown for step 127.0.0.2.5.0 to 127.0.0.2");
    ASSERT_NE(down, std::string::npos) << text;
    ASSERT_NE(queued, std::string::npos) << text;
    EXPECT_LT(down, queued);
    EXPECT_GT(n.count("Startd on machine 127.0.0.3 is down"), 0);
    EXPECT_GT(n.count("Entering Monitor Machines interval - 3 secs"), 0);
    EXPECT_EQ(n.count("cm_machine 127.0.0.2 down"), 0);
    // The answers to the job queue daemon's reports are fair-share lines,
    // written under D_FAIRSHARE only.
    EXPECT_EQ(n.count("Send FAIR_SHARE_INTERVAL="), 0);

    // Back again: asked once to verify its jobs.
    ASSERT_TRUE(reportingUntil(n, [&] { return startdEventsWith("verifyjobs").size() >= 1; }, true, true))
        << n.logText();
    EXPECT_EQ(startdEventsWith("verifyjobs").size(), 1u);
}

TEST_F(MachineMonitoring, ANoticeForADownJobQueueDaemonIsDeliveredAfterItsReset)
{
    Negotiator n(2, 0);
    ASSERT_NO_FATAL_FAILURE(startAll(n));
    ASSERT_NO_FATAL_FAILURE(untilStepRunsThere(n));

    // The job queue daemon shuts down; then the execution machine goes
    // silent.
    send(n, CMD_ScheddShutdown, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
    ASSERT_TRUE(wait_for([&] { return n.count("@@@ ScheddShutdown machine 127.0.0.2") > 0; }, 5000));
    ASSERT_TRUE(wait_for(
        [&] { return n.count("The job queue daemon on 127.0.0.2 of step 127.0.0.2.5.0 is down") > 0; }, 20000))
        << n.logText();
    EXPECT_TRUE(events("machinedown ").empty());

    // Its reset resends the job, still running on the dead machine; the
    // kept notice follows.
    send(n, CMD_ScheddReset, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
    ASSERT_TRUE(reportingUntil(n, [&] { return events("machinedown ").size() >= 1; }, true, false)) << n.logText();
    EXPECT_EQ(events("machinedown 127.0.0.2.5.0 127.0.0.3").size(), 1u) << read_file(scheddEvents);
    std::vector<std::string> all = lines_with(read_file(scheddEvents), "");
    size_t lastSendAll = 0, notice = 0;
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i].rfind("sendalljobs", 0) == 0) lastSendAll = i;
        if (all[i].rfind("machinedown", 0) == 0) notice = i;
    }
    EXPECT_LT(lastSendAll, notice) << read_file(scheddEvents);
}

}  // namespace
