// Steps through the real negotiator under the hold-and-defer scheduler
// (SCHEDULER_TYPE unset), on loopback: the fake job queue daemon records
// each JobStart with its machines; the execution daemons' reports come
// from this test, one per loopback machine. Every machine offers class c1
// with 2 starters.
#include "peer_fixture.h"

namespace {

using namespace negfix;

class HoldAndDeferRoad : public PeerTest {
protected:
    // The negotiator with the default scheduler, the fake job queue daemon,
    // the execution daemons' reports of the machines (host, load average,
    // START expression or null) and the job queue daemon's reset answered.
    struct Host {
        const char* address;
        double load;
        const char* start;
    };
    void startRoad(Negotiator& n, const std::vector<Host>& hosts, const std::string& more = "")
    {
        startSchedd(n);
        n.schedulerType = "";
        // The machines' walk of the waiting steps is traced under D_PROC,
        // the consumable resource inventories under D_RESOURCE.
        n.debugFlags = "D_FULLDEBUG D_NEGOTIATE D_PROC D_RESOURCE";
        n.extraConfig = "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\n" + more;
        n.writeConfig(2, 0);
        ASSERT_TRUE(n.start()) << n.logText();
        for (const Host& h : hosts)
            report(n, h);
        send(n, CMD_ScheddReset, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
        ASSERT_TRUE(wait_for([&] { return events("enable 118").size() == 1; }, 10000)) << n.logText();
        EXPECT_GT(n.count("The Hold_and_Defer scheduler will be used."), 0) << n.logText();
    }
    void report(Negotiator& n, const Host& h)
    {
        send(n, CMD_StartdInfo, KW_ROUTE_STARTD,
             [&](KwStream& s) { return write_startd_report(s, h.load, h.start); }, false, h.address);
        ASSERT_TRUE(wait_for([&] { return n.count(std::string("set machine rescan in machine ") + h.address + " ") > 0; },
                             10000))
            << n.logText();
    }
    // A job of one step whose node takes between min and max machines.
    Job* parallel_job(int number, int min, int max)
    {
        Job* j = make_job(number, 1, "c1", -1);
        UiLink<JobStep>* cur = nullptr;
        Step* s = j->getFirstJobStep(cur);
        s->mode = Step::PARALLEL;
        s->firstNode()->minInstances = min;
        s->firstNode()->maxInstances = max;
        return j;
    }
    void stop(Negotiator& n)
    {
        kill(n.pid, SIGTERM);
        EXPECT_EQ(wait_exit(n.pid, 10000), 0) << n.logText();
        n.pid = -1;
    }
    // The number of machines a JobStart event names ("<host>x<n>" each).
    static int machines_in(const std::string& e)
    {
        int n = 0;
        for (size_t p = e.find("x1"); p != std::string::npos; p = e.find("x1", p + 1))
            n++;
        return n;
    }
};

int dispatch_in(const std::string& e)
{
    std::istringstream in(e);
    std::string kind, id;
    int when = 0;
    in >> kind >> id >> when;
    return when;
}

TEST_F(HoldAndDeferRoad, TwoOfThreeSerialStepsRunAndTheThirdStartsWhenOneEnds)
{
    Negotiator n(2, 0);
    startRoad(n, {{kHost, 0.0, nullptr}});
    // No wall-clock limit: hold-and-defer does not plan ahead.
    EXPECT_EQ(sendJob(n, make_job(1, 3, "c1", -1)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart ").size() == 2; }, 10000)) << n.logText();
    std::vector<std::string> starts = events("jobstart ");
    for (const std::string& e : starts) EXPECT_NE(e.find(" 127.0.0.2x1"), std::string::npos) << e;
    EXPECT_NE(starts[0].find("jobstart 127.0.0.2.1.0 "), std::string::npos) << starts[0];
    EXPECT_NE(starts[1].find("jobstart 127.0.0.2.1.1 "), std::string::npos) << starts[1];
    ASSERT_TRUE(wait_for([&] {
        return n.count("Machine 127.0.0.2 is busy: steps_running(real, virt)=(2, 2), max_starters=2") > 0;
    }, 10000)) << n.logText();
    EXPECT_TRUE(events("jobstart 127.0.0.2.1.2 ").empty());
    EXPECT_EQ(n.count("cannot dispatch in this release"), 0) << n.logText();
    // Each cycle lists what it schedules with: each machine it walks, then
    // the cluster.
    EXPECT_GT(n.count("CONS| Consumable Resource inventory for machine 127.0.0.2: "), 0) << n.logText();
    EXPECT_GT(n.count("CONS| Consumable Resource inventory for cluster:"), 0) << n.logText();

    // The first ends: its initiator comes back and the third starts.
    int d0 = dispatch_in(starts[0]);
    EXPECT_EQ(send(n, CMD_JobCompleted, KW_ROUTE_SCHEDD,
                   [&](KwStream& s) {
                       string id("127.0.0.2.1.0");
                       int when = d0, rc = 0;
                       return s.route(id) && s.route(when) && s.route(rc);
                   },
                   true),
              1);
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.1.2 ").size() == 1; }, 10000)) << n.logText();
    EXPECT_GT(n.count("Step 127.0.0.2.1.0 gives back 1 initiators of class c1 on 127.0.0.2"), 0) << n.logText();
    stop(n);
}

TEST_F(HoldAndDeferRoad, MachinesPickInMachprioOrderAndPreferencesComeFirst)
{
    Negotiator n(2, 0);
    // MACHPRIO is 0 - LoadAvg: the least loaded machine chooses first.
    startRoad(n, {{kHost, 3.0, nullptr}, {"127.0.0.3", 0.0, nullptr}, {"127.0.0.4", 1.0, nullptr}});
    EXPECT_EQ(sendJob(n, make_job(1, 1, "c1", -1)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.1.0 ").size() == 1; }, 10000)) << n.logText();
    EXPECT_NE(events("jobstart 127.0.0.2.1.0 ")[0].find(" 127.0.0.3x1"), std::string::npos)
        << events("jobstart 127.0.0.2.1.0 ")[0];

    // A step that prefers the most loaded machine gets it in the first pass.
    Job* pref = make_job(2, 1, "c1", -1);
    UiLink<JobStep>* cur = nullptr;
    pref->getFirstJobStep(cur)->firstNode()->preferences = "(Machine == \"127.0.0.2\")";
    EXPECT_EQ(sendJob(n, pref), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.2.0 ").size() == 1; }, 10000)) << n.logText();
    EXPECT_NE(events("jobstart 127.0.0.2.2.0 ")[0].find(" 127.0.0.2x1"), std::string::npos)
        << events("jobstart 127.0.0.2.2.0 ")[0];
    // Two more that prefer it: the first takes its last starter in the
    // first pass, the second, with the machine busy, goes elsewhere in the
    // second pass.
    Job* both = make_job(9, 2, "c1", -1);
    cur = nullptr;
    for (Step* s = both->getFirstJobStep(cur); s != nullptr; s = both->getNextJobStep(cur))
        s->firstNode()->preferences = "(Machine == \"127.0.0.2\")";
    EXPECT_EQ(sendJob(n, both), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.9.").size() == 2; }, 10000)) << n.logText();
    EXPECT_NE(events("jobstart 127.0.0.2.9.0 ")[0].find(" 127.0.0.2x1"), std::string::npos)
        << events("jobstart 127.0.0.2.9.0 ")[0];
    EXPECT_EQ(events("jobstart 127.0.0.2.9.1 ")[0].find(" 127.0.0.2x1"), std::string::npos)
        << events("jobstart 127.0.0.2.9.1 ")[0];

    // Requirements no machine meets: the step stays waiting; a text that
    // is not one expression (it tries to close the frame early) is never
    // determinable and defers the step.
    Job* none = make_job(3, 2, "c1", -1);
    cur = nullptr;
    Step* s0 = none->getFirstJobStep(cur);
    s0->firstNode()->requirements = "(Machine == \"elsewhere\")";
    Step* s1 = none->getNextJobStep(cur);
    s1->firstNode()->requirements = "Machine == \"x\") || (TRUE";
    EXPECT_EQ(sendJob(n, none), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("Requirements cannot yet be determined for step 127.0.0.2.3.1") > 0; },
                         10000))
        << n.logText();
    EXPECT_GT(n.count("Requirements FALSE; step skipped"), 0) << n.logText();
    EXPECT_TRUE(events("jobstart 127.0.0.2.3.").empty());
    stop(n);
}

TEST_F(HoldAndDeferRoad, AnUndeterminableStepIsDeferredUntilTheRescanInterval)
{
    Negotiator n(2, 0);
    startRoad(n, {{kHost, 0.0, nullptr}}, "NEGOTIATOR_RESCAN_QUEUE = 3\n");
    // Requirements that never become one expression defer the step.
    Job* j = make_job(1, 1, "c1", -1);
    UiLink<JobStep>* cur = nullptr;
    j->getFirstJobStep(cur)->firstNode()->requirements = "(Memory > 0";
    EXPECT_EQ(sendJob(n, j), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("Requirements cannot yet be determined for step 127.0.0.2.1.0") > 0; },
                         10000))
        << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("RunClass done scanning, run_stamp=") > 0; }, 10000)) << n.logText();
    EXPECT_EQ(n.count(", defer_stamp=0\n"), 0) << n.logText();
    // A new step of the class makes the machine look again: the step it
    // tested already is bypassed without a test.
    EXPECT_EQ(sendJob(n, make_job(2, 1, "c1", -1)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("Step 127.0.0.2.1.0 bypassed by machine 127.0.0.2") > 0; }, 10000))
        << n.logText();
    // Once the rescan interval has passed since the deferral, every step is
    // tested again.
    ASSERT_TRUE(wait_for([&] { return n.count("Machine 127.0.0.2 class c1 defer time passed, will rescan all steps") > 0; },
                         15000))
        << n.logText();
    // The new step runs; the deferred one still waits.
    EXPECT_EQ(events("jobstart 127.0.0.2.2.0 ").size(), 1u);
    EXPECT_TRUE(events("jobstart 127.0.0.2.1.0 ").empty());
    stop(n);
}

TEST_F(HoldAndDeferRoad, AStepGathersMachinesBetweenItsMinimumAndMaximum)
{
    Negotiator n(2, 0);
    startRoad(n, {{kHost, 0.0, nullptr}, {"127.0.0.3", 0.0, nullptr}, {"127.0.0.4", 0.0, nullptr}});
    // Three free machines for a step of 2 to 4: once a negotiation finds
    // nothing more, it starts with the three it holds.
    EXPECT_EQ(sendJob(n, parallel_job(1, 2, 4)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.1.0 ").size() == 1; }, 10000)) << n.logText();
    std::string e = events("jobstart 127.0.0.2.1.0 ")[0];
    EXPECT_EQ(machines_in(e), 3) << e;
    for (const char* h : {"127.0.0.2x1", "127.0.0.3x1", "127.0.0.4x1"}) EXPECT_NE(e.find(h), std::string::npos) << e;
    EXPECT_GT(n.count("Step 127.0.0.2.1.0 starts with the 3 machines it holds."), 0) << n.logText();
    EXPECT_GT(n.count("Machine 127.0.0.4 assigned to step 127.0.0.2.1.0 as processor 3."), 0) << n.logText();
    EXPECT_EQ(events("jobstart ").size(), 1u);
    stop(n);
}

TEST_F(HoldAndDeferRoad, AHeldStepGivesItsMachinesBackAfterTheParallelHold)
{
    Negotiator n(2, 0);
    startRoad(n, {{kHost, 0.0, nullptr}, {"127.0.0.3", 0.0, nullptr}}, "NEGOTIATOR_PARALLEL_HOLD = 3\n");
    EXPECT_EQ(sendJob(n, parallel_job(1, 3, 3)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("Machine 127.0.0.3 assigned to step 127.0.0.2.1.0 as processor 2.") +
                                          n.count("Machine 127.0.0.2 assigned to step 127.0.0.2.1.0 as processor 2.") >
                                      0; },
                         10000))
        << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("Released processors held by step 127.0.0.2.1.0") > 0; }, 15000))
        << n.logText();
    // Each machine got back what the hold charged, and no more.
    for (const char* h : {"127.0.0.2", "127.0.0.3"})
        EXPECT_GT(n.count(std::string("after decrement on machine ") + h +
                          ", runclass_rec->count=0 tasks_running=0 steps_running=0"),
                  0)
            << n.logText();
    EXPECT_EQ(n.count("steps_running=-1"), 0) << n.logText();
    EXPECT_TRUE(events("jobstart ").empty());

    // A held machine that shuts down frees the others at once.
    ASSERT_TRUE(wait_for([&] { return n.count("assigned to step 127.0.0.2.1.0 as processor 2.") >= 2; }, 15000))
        << n.logText();
    send(n, CMD_StartdShutdown, KW_ROUTE_STARTD, [](KwStream&) { return 1; }, false, "127.0.0.3");
    ASSERT_TRUE(wait_for([&] {
        return n.count("Machine 127.0.0.3 left the server path: step 127.0.0.2.1.0 gives its machines back.") > 0;
    }, 10000)) << n.logText();
    EXPECT_TRUE(events("jobstart ").empty());
    stop(n);
}

}  // namespace
