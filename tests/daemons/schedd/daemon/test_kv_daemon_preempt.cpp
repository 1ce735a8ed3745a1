// The negotiator's preempt and resume orders on a step in the job queue
// daemon: which step states take them, what a taken order changes, the
// direct orders to machines of an older protocol (answered by a stand-in
// execution daemon on loopback, or by nobody) against the one
// hierarchical order, and the reports the machines' statuses then send
// to the negotiator (the same stand-in).
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/trans/machine_queue.h"
#include "log_capture.h"
#include "munge_fixture.h"
#include "records/job/status.h"
#include "records/machine/kw_machine.h"
#include "spooled_daemon_fixture.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "wait_for.h"

namespace {

// The hierarchical orders are recorded as "<command>@<machine>".
class OrderRecordingDaemon : public KvDaemon {
public:
    OrderRecordingDaemon() : KvDaemon(1) {}
    ~OrderRecordingDaemon() override { waitForBackground(); }
    void sendHierJobCmd(const string&, int command, const SimpleVector<string>& machines, const SimpleVector<string>*, int) override
    {
        std::lock_guard<std::mutex> g(m);
        for (int i = 0; i < machines.size(); i++) hier.push_back(std::to_string(command) + "@" + machines[i].chars());
    }
    void notifyUser(ScheddStep*, int, int) override {}
    std::vector<std::string> hierOrders()
    {
        std::lock_guard<std::mutex> g(m);
        return hier;
    }
    std::mutex m;
    std::vector<std::string> hier;
};

class PreemptOrders : public schedd_test::SpooledDaemonTest<OrderRecordingDaemon> {
protected:
    PreemptOrders() : SpooledDaemonTest("vorax-preempt") {}
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        SpooledDaemonTest::SetUp();
        queues.reset(new schedd_test::QueueDefaults(3, 10, 20));
        // One stand-in serves as the machines' execution daemon and as the
        // negotiator; the orders to execution daemons are not answered.
        fake.reset(new schedd_test::StepIdPeer({CMD_PreemptJob, CMD_JobResume}));
        ASSERT_TRUE(fake->start());
        d->useStartdAt("127.0.0.1", fake->port());
        d->useNegotiator("127.0.0.1", fake->port());
    }
    void TearDown() override
    {
        if (d) d->waitForBackground();
        filed.release();
        if (d) SpooledDaemonTest::TearDown();
        fake.reset();
        queues.reset();
    }
    ScheddStep* makeStep(int n, const std::vector<std::string>& on, int version, int state, int status)
    {
        return filed.make(d, n, on, state, status, version);
    }
    int order(ScheddStep* ss, int command, const char* preempting = "")
    {
        ss->Lock("test");
        int rc = d->preemptOrResumeStep(ss, command, string(preempting));
        ss->UnLock("test");
        return rc;
    }
    // The machine statuses reported one after the other, as the status
    // path applies them.
    void report(ScheddStep* ss, const std::vector<std::pair<int, int>>& statuses)
    {
        for (const auto& r : statuses) {
            ss->Lock("test");
            d->updateJobStatus(ss, r.second, r.first);
            ss->UnLock("test");
        }
    }
    std::vector<std::string> received() { return fake ? fake->received() : std::vector<std::string>(); }
    int receivedCount(const std::string& what) { return fake->count(what); }
    std::unique_ptr<schedd_test::QueueDefaults> queues;
    std::unique_ptr<schedd_test::StepIdPeer> fake;
    schedd_test::FiledSteps filed;
};

// Every state against both orders, on machines that take one hierarchical
// order: a taken order files the step pending, names every machine of the
// step once, and sets (preempt) or empties (resume) the preempting step;
// a refused one changes nothing and sends nothing. A resume keeps the time
// of the last preemption.
TEST_F(PreemptOrders, TheStepsStateDecidesAndATakenOrderReachesEveryMachine)
{
    struct Row {
        int state;
        int taken;
    } rows[] = {
        {Step::IDLE, 0},           {Step::PENDING, 1},         {Step::STARTING, 1},
        {Step::RUNNING, 1},        {Step::COMPLETE_PENDING, 0}, {Step::REJECT_PENDING, 1},
        {Step::REMOVE_PENDING, 0}, {Step::VACATE_PENDING, 0},  {Step::COMPLETED, 0},
        {Step::REMOVED, 0},        {Step::PREEMPTED, 1},       {Step::PREEMPT_PENDING, 1},
        {Step::RESUME_PENDING, 1},
    };
    int n = 100;
    for (const Row& r : rows) {
        for (int command : {CMD_PreemptJob, CMD_JobResume}) {
            SCOPED_TRACE(std::string(Step::stateName(r.state)) + (command == CMD_PreemptJob ? " preempt" : " resume"));
            ScheddStep* ss = makeStep(n++, {"pa", "pb"}, 193, r.state, Status::RUNNING);
            ASSERT_NE(ss, nullptr);
            KvStep* st = ss->step();
            st->preemptingStep = "h.1.0";
            st->preemptTime = 1000;
            d->hier.clear();
            int before = static_cast<int>(time(nullptr));
            EXPECT_EQ(order(ss, command, "h.2.0"), r.taken);
            EXPECT_EQ(KvDaemon::takesPreemptOrResume(r.state), r.taken);
            if (!r.taken) {
                EXPECT_EQ(st->state(), r.state);
                EXPECT_TRUE(d->hierOrders().empty());
                EXPECT_STREQ(st->preemptingStep.chars(), "h.1.0");
                EXPECT_EQ(st->preemptTime, 1000);
                continue;
            }
            std::string c = std::to_string(command);
            EXPECT_EQ(d->hierOrders(), (std::vector<std::string>{c + "@pa", c + "@pb"}));
            if (command == CMD_PreemptJob) {
                EXPECT_EQ(st->state(), Step::PREEMPT_PENDING);
                EXPECT_STREQ(st->preemptingStep.chars(), "h.2.0");
                EXPECT_GE(st->preemptTime, before);
            } else {
                EXPECT_EQ(st->state(), Step::RESUME_PENDING);
                EXPECT_STREQ(st->preemptingStep.chars(), "");
                EXPECT_EQ(st->preemptTime, 1000);
            }
            // Nothing went to a machine directly.
            EXPECT_EQ(ss->activeTransactionCount(), 0);
        }
    }
    EXPECT_TRUE(received().empty());
}

// Below protocol 140 every machine's execution daemon gets an order of its
// own; at 140 the machines are named in one hierarchical order. A step
// without machines gets none.
TEST_F(PreemptOrders, MachinesOfAnOlderProtocolGetOneDirectOrderEach)
{
    struct Row {
        int version;
        int command;
        int direct;
    } rows[] = {
        {139, CMD_PreemptJob, 1},
        {139, CMD_JobResume, 1},
        {140, CMD_PreemptJob, 0},
        {193, CMD_JobResume, 0},
    };
    int n = 200;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.version) + " " + std::to_string(r.command));
        ScheddStep* ss = makeStep(n, {"pc", "pd"}, r.version, Step::RUNNING, Status::RUNNING);
        ASSERT_NE(ss, nullptr);
        d->hier.clear();
        ASSERT_EQ(order(ss, r.command, "h.9.0"), 1);
        std::string mine = std::to_string(r.command) + " h." + std::to_string(n) + ".0";
        if (r.direct) {
            ASSERT_TRUE(wait_for([&] { return receivedCount(mine) == 2 && ss->activeTransactionCount() == 0; }, 10000))
                << received().size();
            EXPECT_TRUE(d->hierOrders().empty());
        } else {
            EXPECT_EQ(d->hierOrders().size(), 2u);
            EXPECT_EQ(ss->activeTransactionCount(), 0);
        }
        n++;
    }
    ScheddStep* none = makeStep(n, {}, 139, Step::RUNNING, Status::RUNNING);
    ASSERT_NE(none, nullptr);
    d->hier.clear();
    EXPECT_EQ(order(none, CMD_PreemptJob, "h.9.0"), 1);
    EXPECT_EQ(none->step()->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(none->activeTransactionCount(), 0);
    EXPECT_TRUE(d->hierOrders().empty());
    // Only the orders of the direct rows reached the execution daemon.
    EXPECT_EQ(received().size(), 4u);
}

// Nobody listens: each order is tried as often as the queue allows, then
// given up with a logged line; the step stays pending and is not driven on
// by the failure.
TEST_F(PreemptOrders, AnOrderThatCannotBeSentIsTriedWithinTheQueuesBoundAndTheStepStaysPending)
{
    fake.reset();
    ScheddStep* ss = makeStep(300, {"pe"}, 139, Step::RUNNING, Status::RUNNING);
    ASSERT_NE(ss, nullptr);
    MachineQueue* q = d->startdQueueFor(string("pe"));
    q->setRetryLimit(3);
    q->setBackoff(10, 20);
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    ASSERT_EQ(order(ss, CMD_PreemptJob, "h.9.0"), 1);
    ASSERT_TRUE(wait_for([&] { return ss->activeTransactionCount() == 0; }, 20000));
    EXPECT_EQ(log.count("PreemptJob to pe failed (cannot connect)"), 2);
    EXPECT_EQ(log.count("PREEMPT_JOB: Step h.300.0: the preempt order to pe is given up after the queue's tries."), 1);
    EXPECT_EQ(ss->step()->state(), Step::PREEMPT_PENDING);
    ASSERT_EQ(order(ss, CMD_JobResume, ""), 1);
    ASSERT_TRUE(wait_for([&] { return ss->activeTransactionCount() == 0; }, 20000));
    EXPECT_EQ(log.count("RESUME_JOB: Step h.300.0: the resume order to pe is given up after the queue's tries."), 1);
    EXPECT_EQ(log.count("JobResume to pe failed (cannot connect)"), 2);
    EXPECT_EQ(ss->step()->state(), Step::RESUME_PENDING);
    EXPECT_EQ(ss->step()->machineStatus(*filed.machines.back())->state(), Status::RUNNING);
}

// The machines' statuses after the orders, two machines, and what the
// negotiator hears: Preempted (98) once every machine reports 18; resumed
// (99) once every machine reports 2 or 4 with one 4; Pending (114) once
// every machine reports 1 or 2. A step started the usual way still
// reports JobStarted (9). A parallel step's first machine is ordered to
// preempt once all the others are preempted.
TEST_F(PreemptOrders, TheMachinesStatusesBringThePreemptedResumedAndPendingReports)
{
    const int P = Status::PREEMPTED, R = Status::RUNNING, S = Status::STARTING, Q = Status::PENDING;
    struct Row {
        const char* what;
        int state;
        int status;   // every machine's status before the reports
        std::vector<std::pair<int, int>> reports;
        int after;
        int code;     // the report to the negotiator (0: none)
        bool resumed; // the 100 s since the preempt order add to the preempted seconds
    } rows[] = {
        {"preempted on one machine of two", Step::PREEMPT_PENDING, R, {{0, P}}, Step::PREEMPT_PENDING, 0, false},
        {"preempted on both", Step::PREEMPT_PENDING, R, {{0, P}, {1, P}}, Step::PREEMPTED, CMD_PreemptedJob, false},
        {"running again on one of two", Step::PREEMPTED, P, {{0, R}}, Step::RESUME_PENDING, 0, false},
        {"running again on both", Step::PREEMPTED, P, {{0, R}, {1, R}}, Step::RUNNING, CMD_ResumedJob, true},
        {"resume pending, running and starting", Step::RESUME_PENDING, P, {{0, S}, {1, R}}, Step::RUNNING,
         CMD_ResumedJob, true},
        {"resume pending, both pending", Step::RESUME_PENDING, P, {{0, Q}, {1, Q}}, Step::PENDING, CMD_StartingJob,
         true},
        {"resume pending, both starting", Step::RESUME_PENDING, P, {{0, S}, {1, S}}, Step::STARTING,
         CMD_StartingJob, true},
        {"a usual start", Step::STARTING, S, {{0, R}}, Step::RUNNING, CMD_JobStarted, false},
    };
    int n = 400;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ScheddStep* ss = makeStep(n, {"pf", "pg"}, 193, r.state, r.status);
        ASSERT_NE(ss, nullptr);
        ss->step()->preemptTime = static_cast<int>(time(nullptr)) - 100;
        ss->step()->preemptedSeconds = 7;
        report(ss, r.reports);
        EXPECT_EQ(ss->step()->state(), r.after);
        if (r.resumed) {
            EXPECT_GE(ss->step()->preemptedSeconds, 107);
            EXPECT_LT(ss->step()->preemptedSeconds, 107 + 60);
        } else {
            EXPECT_EQ(ss->step()->preemptedSeconds, 7);
        }
        std::string id = " h." + std::to_string(n) + ".0";
        if (r.code) {
            ASSERT_TRUE(wait_for([&] { return receivedCount(std::to_string(r.code) + id) == 1; }, 10000));
        }
        n++;
    }
    // A batch parallel step whose machines but the first are preempted:
    // the first, where the master task runs, gets the preempt order; once
    // it is preempted too the step is.
    ScheddStep* par = makeStep(n, {"pf", "pg", "ph"}, 193, Step::PREEMPT_PENDING, R);
    ASSERT_NE(par, nullptr);
    par->step()->mode = Step::PARALLEL;
    std::string pid = " h." + std::to_string(n) + ".0";
    report(par, {{1, P}, {2, P}});
    EXPECT_EQ(par->step()->state(), Step::PREEMPT_PENDING);
    ASSERT_TRUE(wait_for([&] { return receivedCount(std::to_string(CMD_PreemptJob) + pid) == 1; }, 10000));
    report(par, {{0, P}});
    EXPECT_EQ(par->step()->state(), Step::PREEMPTED);
    ASSERT_TRUE(wait_for([&] { return receivedCount(std::to_string(CMD_PreemptedJob) + pid) == 1; }, 10000));
    n++;

    // Every report expected and no other: the reports go in order, so once
    // a last one has arrived every earlier one has.
    ScheddStep* last = filed.held.back();
    d->tellCM(last, Step::REMOVED, 0);
    ASSERT_TRUE(wait_for([&] { return receivedCount("8 h." + std::to_string(n - 1) + ".0") == 1; }, 10000));
    std::vector<std::string> r = received();
    EXPECT_EQ(r.size(), 9u) << ::testing::PrintToString(r);
    EXPECT_EQ(receivedCount(std::to_string(CMD_PreemptJob) + pid), 1);
}

}  // namespace
