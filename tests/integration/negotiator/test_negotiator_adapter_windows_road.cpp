// Steps with a user-space network requirement through the real negotiator,
// on loopback: two execution daemons report class c1 with 4 starters and a
// ready switch adapter sn0 offering windows 20 and 21 on network 1; the
// fake job queue daemon records each JobStart with the windows of every
// machine's adapter usages. A step of two machines with two tasks on each
// takes both windows of each machine; a second such step waits for the
// windows and starts once the first has ended, under the backfill and the
// hold-and-defer scheduler alike.
#include "query_fixture.h"
#include "records/machine/adapter_req.h"

namespace {

using namespace negfix;

class AdapterWindowsRoad : public QueryPeers {
protected:
    static void sn0(KwMachine& rec) { add_switch_adapter(rec, "sn0", 1, {20, 21}); }
    // The negotiator under that scheduler ("" hold-and-defer) with the
    // further configuration lines, both machines reported.
    void startRoad(Negotiator& n, const char* scheduler, const std::string& more = "")
    {
        startSchedd(n);
        n.schedulerType = scheduler;
        // The hold-and-defer walk of the waiting steps is traced under D_PROC.
        n.debugFlags = "D_FULLDEBUG D_NEGOTIATE D_PROC";
        n.extraConfig = "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\nMAX_TOP_DOGS = 0\n" + more;
        n.writeConfig(2, 0);
        ASSERT_TRUE(n.start()) << n.logText();
        for (const char* h : {kHost, "127.0.0.3"}) {
            send(n, CMD_StartdInfo, KW_ROUTE_STARTD,
                 [&](KwStream& s) { return write_startd_report(s, 0.0, nullptr, &sn0, 4); }, false, h);
            ASSERT_TRUE(wait_for([&] { return n.count(std::string("set machine rescan in machine ") + h + " ") > 0; }))
                << n.logText();
        }
        send(n, CMD_ScheddReset, KW_ROUTE_SCHEDD, [](KwStream&) { return 1; }, false);
        ASSERT_TRUE(wait_for([&] { return events("enable 118").size() == 1; }, 10000)) << n.logText();
    }
    // node = 2, tasks_per_node = tasks, network.mpi = sn_single,shared,US.
    static Job* mpi_job(int number, int tasks = 2)
    {
        Job* j = make_job(number, 1, "c1", 3600);
        UiLink<JobStep>* cur = nullptr;
        Step* s = j->getFirstJobStep(cur);
        s->mode = Step::PARALLEL;
        Node* node = s->firstNode();
        node->minInstances = node->maxInstances = 2;
        UiList<Task>::cursor_t tc = nullptr;
        node->tasks.next(tc)->numTasks = tasks;
        AdapterReq* r = new AdapterReq(string("sn_single"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1,
                                       AdapterReq::AVERAGE);
        r->get_ref(nullptr);
        s->adapterReqs.insert_last(r);
        return j;
    }
    void complete(Negotiator& n, const char* id, const std::string& start)
    {
        std::istringstream in(start);
        std::string kind, step;
        int when = 0;
        in >> kind >> step >> when;
        EXPECT_EQ(send(n, CMD_JobCompleted, KW_ROUTE_SCHEDD,
                       [&](KwStream& s) {
                           string sid(id);
                           int rc = 0;
                           return s.route(sid) && s.route(when) && s.route(rc);
                       },
                       true),
                  1);
    }
    // The start event of the step, once it came.
    std::string started(Negotiator& n, const std::string& id)
    {
        const std::string kind = "jobstart " + id + " ";
        EXPECT_TRUE(wait_for([&] { return events(kind.c_str()).size() == 1; }, 15000)) << n.logText();
        std::vector<std::string> e = events(kind.c_str());
        return e.empty() ? std::string() : e[0];
    }
};

TEST_F(AdapterWindowsRoad, BackfillGivesEachTaskAWindowAndASecondStepWaitsForThem)
{
    Negotiator n(2, 0);
    startRoad(n, "BACKFILL");
    EXPECT_EQ(sendJob(n, mpi_job(1)), 1) << n.logText();
    const std::string first = started(n, "127.0.0.2.1.0");
    for (const char* placed : {"127.0.0.2x1w20/21", "127.0.0.3x1w20/21"})
        EXPECT_NE(first.find(placed), std::string::npos) << first;

    // The starters would take a second step; the windows cannot. The job
    // query shows why.
    EXPECT_EQ(sendJob(n, mpi_job(2)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("Step 127.0.0.2.2.0 waits: ") > 0; }, 10000)) << n.logText();
    std::string messages;
    EXPECT_TRUE(queriedStep(n, "127.0.0.2.2.0", [&](Step& st) {
        string m;
        st.getMessages(m);
        messages = m.chars();
    }));
    for (const char* h : {"127.0.0.2", "127.0.0.3"})
        EXPECT_NE(messages.find(std::string("Machine ") + h + " cannot be used: cannot meet the adapter requirement."),
                  std::string::npos)
            << messages;
    EXPECT_TRUE(events("jobstart 127.0.0.2.2.0 ").empty());

    // The first ends: its windows come back and the second takes them.
    complete(n, "127.0.0.2.1.0", first);
    const std::string second = started(n, "127.0.0.2.2.0");
    for (const char* placed : {"127.0.0.2x1w20/21", "127.0.0.3x1w20/21"})
        EXPECT_NE(second.find(placed), std::string::npos) << second;
    stop(n);
}

TEST_F(AdapterWindowsRoad, HoldAndDeferBooksAWindowPerTaskAsEachMachineIsAssigned)
{
    Negotiator n(2, 0);
    // A step the adapters defer is looked at again after 3 seconds.
    startRoad(n, "", "NEGOTIATOR_RESCAN_QUEUE = 3\n");
    EXPECT_EQ(sendJob(n, mpi_job(1, 1)), 1) << n.logText();
    const std::string first = started(n, "127.0.0.2.1.0");
    EXPECT_EQ(sendJob(n, mpi_job(2, 1)), 1) << n.logText();
    const std::string second = started(n, "127.0.0.2.2.0");
    // Each machine gives each step a window of its own.
    for (const char* placed : {"127.0.0.2x1w20", "127.0.0.3x1w20"})
        EXPECT_NE(first.find(placed), std::string::npos) << first;
    for (const char* placed : {"127.0.0.2x1w21", "127.0.0.3x1w21"})
        EXPECT_NE(second.find(placed), std::string::npos) << second;
    EXPECT_GT(n.count("Step 127.0.0.2.1.0 has adapter req't; adding adapter, Not Shared 0, US 1, protocol MPI, tasks 1"),
              1)
        << n.logText();

    // A third waits for a window, and takes the one the first gives back
    // once the rescan interval has passed.
    EXPECT_EQ(sendJob(n, mpi_job(3, 1)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count("User space step cannot be assigned, adapter not available.") > 0; },
                         10000))
        << n.logText();
    EXPECT_GT(n.count("127.0.0.2.3.0: adapters on machine 127.0.0.2 cannot service adapter requirements for step."), 0)
        << n.logText();
    EXPECT_TRUE(events("jobstart 127.0.0.2.3.0 ").empty());
    complete(n, "127.0.0.2.1.0", first);
    const std::string third = started(n, "127.0.0.2.3.0");
    for (const char* placed : {"127.0.0.2x1w20", "127.0.0.3x1w20"})
        EXPECT_NE(third.find(placed), std::string::npos) << third;
    stop(n);
}

}  // namespace
