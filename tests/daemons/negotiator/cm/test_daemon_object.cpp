// The negotiator's daemon object in one process: the pending status
// updates and the tap, the refetch of a returning cluster, and the
// transaction-count report (its state as
// made: test_daemon_object_defaults.cpp).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cm/cm.h"
#include "scheduler/api_scheduler.h"
#include "scheduler/scheduler.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/machine/kw_cluster.h"
#include "trans/refetch_jobs_outbound_tx.h"
#include "kwapi/config/config_store.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"

namespace {

// One daemon object for the whole program, as in the negotiator.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

class CmDaemonObject : public ::testing::Test {
protected:
    void SetUp() override { log.reset(new TempLogFile("vorax-cm-log", D_ALWAYS | D_ACCOUNT | D_NEGOTIATE, 0)); }
    void TearDown() override { log.reset(); }
    std::string logText() { return log->text(); }

    // A step known to the daemon, with one reference for a pending update.
    cmStep* step(const char* id, int fastPath = 0)
    {
        cmStep* s = new cmStep(id);
        s->fastPath = fastPath;
        s->get_ref("test");
        return s;
    }

    std::unique_ptr<TempLogFile> log;
};

TEST_F(CmDaemonObject, TheLocalSocketPathIsBuiltOnce)
{
    cm& d = daemon_object();
    d.setCommSetting("/var/vorax/comm");
    std::string first = d.netprocessUnixPath();
    d.setCommSetting("/elsewhere");
    EXPECT_EQ(first, "/var/vorax/comm/negotiator_unix_stream");
    EXPECT_EQ(std::string(d.netprocessUnixPath()), first);
}

TEST_F(CmDaemonObject, FastPathUpdatesDrainFirstAndEveryUpdateGivesItsReferenceBack)
{
    cm& d = daemon_object();
    cmStep* a = step("h.1.0");
    cmStep* b = step("h.2.0", 1);
    cmStep* c = step("h.3.0");
    for (cmStep* s : {a, b, c}) s->get_ref("keep");
    d.pendingStatusUpdate(a, CMD_JobCompleted);
    d.pendingStatusUpdate(b, CMD_JobStarted);
    d.pendingStatusUpdate(c, CMD_RemoteJobRejected);   // not applied here
    EXPECT_EQ(d.pendingStatusUpdates(), 3);

    SimpleVector<cmStep*> steps(0, 5);
    SimpleVector<AllCommands> cmds(0, 5);
    EXPECT_EQ(d.pendingStatusUpdates(steps, cmds), 3);
    EXPECT_EQ(steps[0], b);
    EXPECT_EQ(steps[1], a);
    EXPECT_EQ(cmds[2], CMD_RemoteJobRejected);
    EXPECT_EQ(d.pendingStatusUpdates(), 0);

    for (int i = 0; i < 3; i++) d.processPendingStatusUpdate(steps[i], cmds[i]);
    EXPECT_EQ(occurrences(logText(), "ERROR: This function does not process command 174 for step h.3.0"), 1);
    // The completed step stays on the completed queue until its job ends.
    EXPECT_EQ(a->state(), Step::COMPLETED);
    EXPECT_EQ(d.dequeue_completed(a), 1);
    for (cmStep* s : {a, b, c}) {
        EXPECT_EQ(s->display_ref(), 1);
        s->rel_ref("keep");
    }
}

TEST_F(CmDaemonObject, ATapWithoutTimedCyclesAppliesThePendingWorkItself)
{
    cm& d = daemon_object();
    d.Max_CM_cycle_delay = 0;
    cmStep* a = step("h.4.0");
    a->get_ref("keep");
    d.pendingStatusUpdate(a, CMD_JobVacated);
    d.tapNegotiatorThread();
    EXPECT_EQ(d.pendingStatusUpdates(), 0);
    EXPECT_EQ(d.negotiationEvent.posted.load(), 0);
    EXPECT_EQ(a->display_ref(), 1);
    a->rel_ref("keep");

    // Nothing requested since: a second tap does nothing and logs nothing.
    int before = occurrences(logText(), "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE");
    d.tapNegotiatorThread();
    EXPECT_EQ(occurrences(logText(), "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE"), before);
}

TEST_F(CmDaemonObject, ATapWithTimedCyclesPostsTheEventOnce)
{
    cm& d = daemon_object();
    d.Max_CM_cycle_delay = 5;
    d.negotiationRequested = 1;
    d.tapNegotiatorThread();
    EXPECT_EQ(d.negotiationEvent.posted.load(), 1);
    EXPECT_EQ(d.negotiationEvent.value.load(), 1);
    d.negotiationRequested = 1;
    d.postEvent(7);   // already posted: the code stays
    d.tapNegotiatorThread();
    EXPECT_EQ(d.negotiationEvent.value.load(), 1);
    d.clearEvent();
    EXPECT_EQ(d.negotiationEvent.posted.load(), 0);
    // Clearing an event that is not posted neither blocks nor leaves it posted.
    d.clearEvent();
    EXPECT_EQ(d.negotiationEvent.posted.load(), 0);
    d.Max_CM_cycle_delay = 0;
}

TEST_F(CmDaemonObject, TheTransactionCountReportSumsToZeroWithoutTraffic)
{
    cm& d = daemon_object();
    d.threadCountTimer.IntervalAction();
    std::string text = logText();
    for (const char* line : {"Total Connections = ", "Failed Connections = ", "Total Out Transactions = ",
                             "Failed Out Transactions = ", "Total In Transactions = ", "Failed In Transactions = "})
        EXPECT_EQ(occurrences(text, std::string(line) + "0.\n"), 1) << line << "\n" << text;
    EXPECT_LT(text.find("Total Connections"), text.find("Total Out Transactions"));
    EXPECT_LT(text.find("Failed Out Transactions"), text.find("Total In Transactions"));
}

}  // namespace

namespace {

// The refetch asked of the job queue daemons when a cluster comes back
// goes only to a daemon that is available (its machine's state 0, not 7
// for down or not yet reported) and names the cluster that came back.
TEST(CmRefetch, OnlyAnAvailableDaemonIsAskedAndTheClusterIsNamed)
{
    daemon_object();
    static std::vector<std::string> sent;
    cmMachine::orderSink = [](cmMachine& m, OutboundTransAction* t) -> int {
        if (RefetchJobsOutboundTx* r = dynamic_cast<RefetchJobsOutboundTx*>(t)) {
            std::string line = m.name.chars();
            for (int i = 0; i < r->clusters.size(); i++)
                line += std::string(" ") + r->clusters[i].chars();
            sent.push_back(line);
        }
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 1;
    };
    KwMCluster* back = new KwMCluster();
    back->name = "A";
    back->get_ref("test");
    cmMachine* m = new cmMachine("rf.schedd");
    m->get_ref("test");
    struct Row {
        int state;
        std::vector<std::string> sent;
    } rows[] = {{7, {}}, {0, {"rf.schedd A"}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.state);
        sent.clear();
        m->state = r.state;
        EXPECT_EQ(cm::sendRefetchTx(m, back), 1);
        EXPECT_EQ(sent, r.sent);
    }
    cmMachine::orderSink = nullptr;
    m->rel_ref("test");
    back->rel_ref("test");
}

TEST(CmCommandTable, SixtyOneCodesReachTheirClassesUnderTheirNames)
{
    cm& d = daemon_object();
    d.initialize(0, nullptr);
    CommandTable* t = d.commandTable();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count(), 61);
    ASSERT_NE(t->lookup(19), nullptr);
    ASSERT_NE(t->lookup(23), nullptr);
    EXPECT_EQ(t->lookup(19)->name, "ScheddInfo");
    EXPECT_EQ(t->lookup(23)->name, "ScheddInfo");
    EXPECT_NE(t->lookup(19)->run, t->lookup(23)->run);
    EXPECT_EQ(t->lookup(31)->run, t->lookup(147)->run);
    EXPECT_EQ(t->lookup(147)->name, "QueryJobSchedd");
    EXPECT_EQ(t->lookup(10)->run, t->lookup(178)->run);
    EXPECT_EQ(t->lookup(114)->run, t->lookup(179)->run);
    EXPECT_EQ(t->lookup(153)->name, "sendFairShareData");
    EXPECT_EQ(t->lookup(21)->name, "CleanMachCmd");
    for (int unserved : {13, 15, 25, 67, 116})
        EXPECT_EQ(t->lookup(unserved), nullptr) << unserved;
}

}  // namespace

namespace {

// Loads a configuration of the given lines into the process's store.
bool load_config(const std::string& lines)
{
    static std::string path;
    if (path.empty())
        path = make_temp_file("vorax-cm-config");
    { std::ofstream(path) << lines; }
    return ConfigStore::instance().load(path.c_str(), 0) != 0;
}

TEST(CmParameters, IntervalsBelowTheMinimumDelayTakeTheirDefaults)
{
    cm& d = daemon_object();
    ASSERT_TRUE(load_config("NEGOTIATOR_CYCLE_DELAY = 10\nNEGOTIATOR_INTERVAL = 30\n"
                            "NEGOTIATOR_RESCAN_QUEUE = 10\nNEGOTIATOR_PARALLEL_HOLD = 9\n"
                            "NEGOTIATOR_REMOVE_COMPLETED = 40\nNEGOTIATOR_REJECT_DEFER = 50\n"
                            "SCHEDULER_TYPE = API\n"));
    d.init_params();
    EXPECT_EQ(d.Min_CM_cycle_delay.load(), 10);
    EXPECT_EQ(d.Max_CM_cycle_delay.load(), 30);
    EXPECT_EQ(d.rescanQueueInterval, 10);        // equal to the minimum: kept
    EXPECT_EQ(d.assignedQueue.delay.load(), 50); // below it: 5 x the minimum
    EXPECT_EQ(d.inactiveQueue.delay.load(), 40);
    EXPECT_EQ(d.rejectQueue.delay.load(), 50);
    ASSERT_NE(d.scheduler, nullptr);
    EXPECT_EQ(d.scheduler->scheduler_type, Scheduler::API);

    // A rescan interval below the minimum becomes 3 x the minimum; a new
    // scheduler type waits for the next start.
    ASSERT_TRUE(load_config("NEGOTIATOR_CYCLE_DELAY = 10\nNEGOTIATOR_RESCAN_QUEUE = 9\n"
                            "NEGOTIATOR_PARALLEL_HOLD = 10\nSCHEDULER_TYPE = BACKFILL\n"));
    d.init_params();
    EXPECT_EQ(d.rescanQueueInterval, 30);
    EXPECT_EQ(d.assignedQueue.delay.load(), 10);
    EXPECT_EQ(d.scheduler->scheduler_type, Scheduler::API);
}

}  // namespace

namespace {

TEST(CmNewJobs, ReceivedStepsEnterTheIndexAndRecordTheirKeys)
{
    cm& d = daemon_object();
    if (d.scheduler == nullptr) d.scheduler = new API_scheduler();
    cmJob* job = new cmJob("schedd.9");
    job->get_ref("test");
    cmStep* a = new cmStep("schedd.9.0");
    cmStep* b = new cmStep("schedd.9.1");
    a->jobKey = 0x123;
    b->jobKey = 0x123;   // the same key on two steps after a restart
    job->addStep(a);
    job->addStep(b);
    d.addNewJob(job);
    d.processPendingWork();
    EXPECT_EQ(d.new_jobs_list.size(), 0);
    cmStep* found = d.findStep("schedd.9.1");
    EXPECT_EQ(found, b);
    if (found) found->rel_ref("test");
    EXPECT_TRUE(d.jobKeys.isTaken(0x123));
    EXPECT_EQ(d.jobKeys.duplicateCount(0x123, b), 2);
    EXPECT_EQ(d.findStep("schedd.9.7"), nullptr);
    job->rel_ref("test");
}

// A step that reaches Terminated leaves the step index; the job leaves the
// job index with its last step, so the queries list neither.
TEST(CmNewJobs, TerminatedStepsLeaveTheIndexes)
{
    cm& d = daemon_object();
    if (d.scheduler == nullptr) d.scheduler = new API_scheduler();
    cmJob* job = new cmJob("schedd.11");
    job->get_ref("test");
    cmStep* a = new cmStep("schedd.11.0");
    cmStep* b = new cmStep("schedd.11.1");
    job->addStep(a);
    job->addStep(b);
    d.addNewJob(job);
    d.processPendingWork();
    char jobId[] = "schedd.11";
    cmJob* held = d.jobpath.find(jobId);
    ASSERT_EQ(held, job);
    held->rel_ref("test");
    for (cmStep* s : {a, b}) {
        cmStep* indexed = d.findStep(s->id().chars());
        ASSERT_EQ(indexed, s);
        d.dequeue_step(indexed);
        indexed->changeState(Step::TERMINATED);
        d.enqueue_step(indexed);
        EXPECT_EQ(d.findStep(s->id().chars()), nullptr);
        cmJob* left = d.jobpath.find(jobId);
        EXPECT_EQ(left != nullptr, s == a) << s->id().chars();
        if (left) left->rel_ref("test");
        indexed->rel_ref("test");
    }
    job->rel_ref("test");
}

}  // namespace
