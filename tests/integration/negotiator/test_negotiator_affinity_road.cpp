// Resource-set (affinity) steps under the backfill scheduler, on loopback:
// machine 127.0.0.2 reports two MCMs of 4 CPUs, cores of two CPUs and 8
// ConsumableCpus; the cluster schedules by ConsumableCpus. A step of two
// tasks of 3 CPUs with memory affinity required gets each task's CPUs
// inside one MCM; a step of 2 CPUs then finds 2 free CPUs but none inside
// one MCM, waits with the MCM manager's 815 text and starts once the first
// has ended. A machine whose report names MCMs 5 and 9 serves such steps
// as well; one that reports no MCM refuses them with a reason, and the
// negotiator serves on.
#include "query_fixture.h"

namespace {

using namespace negfix;

class AffinityRoad : public QueryPeers {
protected:
    void startRoad(Negotiator& n, const std::vector<Startd>& hosts)
    {
        startBackfill(n, 2, "SCHEDULE_BY_RESOURCES = ConsumableCpus\n", "", hosts);
    }
    // A job of one step: one node of that many tasks, cpus CPUs each, on
    // MCMs with memory affinity required.
    static Job* affinity_job(int number, int tasks, int cpus)
    {
        Job* j = make_job(number, 1, "c1", 3600);
        UiLink<JobStep>* cur = nullptr;
        Step* s = j->getFirstJobStep(cur);
        s->mode = Step::PARALLEL;
        UiList<Task>::cursor_t tc = nullptr;
        s->firstNode()->tasks.next(tc)->numTasks = tasks;
        RSetReq& r = s->rsetReq();
        r.requestType = RSET_MCM_AFFINITY;
        r.cpuCount = cpus;
        r.mcm.memoryAffinity = MCM_MEM_REQUIRED;
        return j;
    }
    static Startd two_mcms(const char* address, const std::vector<int>& ids = {})
    {
        return Startd{address, 8, [ids](KwMachine& rec) {
                          add_cpu_topology(rec, {{0, 1, 2, 3}, {4, 5, 6, 7}}, 8, ids);
                      }};
    }
    void started(Negotiator& n, const char* id)
    {
        std::string sid(id);
        int when = 0;
        std::istringstream in(events(("jobstart " + sid + " ").c_str())[0]);
        std::string kind, step;
        in >> kind >> step >> when;
        EXPECT_EQ(send(n, CMD_JobStarted, KW_ROUTE_SCHEDD,
                       [&](KwStream& s) {
                           string i(sid.c_str());
                           return s.route(i) && s.route(when);
                       },
                       true),
                  1);
        ASSERT_TRUE(wait_for([&] { return n.count("KW: Step " + sid + ": state change") > 0 &&
                                          n.count("Step " + sid + ": state change") > 0; }, 10000));
        EXPECT_EQ(send(n, CMD_JobCompleted, KW_ROUTE_SCHEDD,
                       [&](KwStream& s) {
                           string i(sid.c_str());
                           int rc = 0x300;
                           return s.route(i) && s.route(when) && s.route(rc);
                       },
                       true),
                  1);
    }
};

const char* const kNoMcmRoom =
    "The \" memory/adapter affinity(cpu) \"  requirement of this job step cannot be satisfied by this machine.";

TEST_F(AffinityRoad, TasksGetCpusInsideOneMcmAndAStepThatFitsNoMcmWaitsForTheFirstToEnd)
{
    Negotiator n(2, 0);
    startRoad(n, {two_mcms(kHost)});
    // Two tasks of 3 CPUs: one on each MCM (plain CPUs would have given
    // the second task CPUs 3 to 5, across both).
    EXPECT_EQ(sendJob(n, affinity_job(1, 2, 3)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.1.0 ").size() == 1; }, 10000)) << n.logText();
    std::string e = events("jobstart 127.0.0.2.1.0 ")[0];
    EXPECT_NE(e.find("127.0.0.2x1[0-2|4-6]"), std::string::npos) << e;

    // CPUs 3 and 7 are free, but not two inside one MCM.
    EXPECT_EQ(sendJob(n, affinity_job(2, 1, 2)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return n.count(kNoMcmRoom) > 0; }, 10000)) << n.logText();
    EXPECT_GT(n.count("AFNT:#McmManager# FAIL on machine 127.0.0.2! NO free CPU resource."), 0);
    EXPECT_TRUE(events("jobstart 127.0.0.2.2.0 ").empty());
    // The job query shows it with the step's messages.
    std::string shown;
    queriedStep(n, "127.0.0.2.2.0", [&](Step& st) {
        string m;
        st.getMessages(m);
        shown = m.chars();
    });
    EXPECT_NE(shown.find(std::string("Machine 127.0.0.2: ") + kNoMcmRoom), std::string::npos) << shown;

    // The first ends: its CPUs come back and the second starts inside the
    // first MCM.
    started(n, "127.0.0.2.1.0");
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.2.0 ").size() == 1; }, 10000)) << n.logText();
    e = events("jobstart 127.0.0.2.2.0 ")[0];
    EXPECT_NE(e.find("127.0.0.2x1[0-1]"), std::string::npos) << e;
    stop(n);
}

TEST_F(AffinityRoad, McmIdsFiveAndNineServeAndAMachineWithoutMcmsIsRefusedWithAReason)
{
    Negotiator n(2, 0);
    // The first machine names its MCMs 9 and 5; the second reports none.
    startRoad(n, {two_mcms(kHost, {9, 5}), Startd{"127.0.0.3", 8, [](KwMachine& rec) {
                                                       add_cpu_topology(rec, {}, 8);
                                                       rec.cpuMgr()->availCpusBArray(BitArray(8, 1));
                                                   }}});
    EXPECT_EQ(sendJob(n, affinity_job(1, 2, 3)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.1.0 ").size() == 1; }, 10000)) << n.logText();
    std::string e = events("jobstart 127.0.0.2.1.0 ")[0];
    // MCM 5 (CPUs 4 to 7) comes first in id order.
    EXPECT_NE(e.find("127.0.0.2x1[4-6|0-2]"), std::string::npos) << e;
    EXPECT_GT(n.count("AFNT:#McmManager# machine 127.0.0.3 reports no MCM."), 0) << n.logText();
    EXPECT_GT(n.count("AFNT:#McmManager# FAIL on machine 127.0.0.3! NO free CPU resource."), 0);
    // The negotiator serves on: a plain step runs.
    EXPECT_EQ(sendJob(n, make_job(2, 1, "c1", 3600)), 1) << n.logText();
    ASSERT_TRUE(wait_for([&] { return events("jobstart 127.0.0.2.2.0 ").size() == 1; }, 10000)) << n.logText();
    stop(n);
}

}  // namespace
