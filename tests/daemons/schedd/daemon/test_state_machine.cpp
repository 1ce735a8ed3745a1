// The step state machine, whole: for every step state the machine statuses
// can move and every status a machine reports, on batch and interactive
// steps of one and of two machines, what the step becomes, the statuses
// its machines keep, the orders sent to the execution daemons and the
// reports sent to the negotiator. The orders and reports are recorded, not
// sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "daemon/kv_daemon.h"
#include "daemon/schedd_commands.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_protocol.h"
#include "foundation/wire/kw_stream.h"
#include "queue/schedd_job.h"
#include "records/job/credential.h"
#include "file_text.h"
#include "log_capture.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/spool/job_queue.h"
#include "queue/kv_job.h"
#include "records/job/status.h"
#include "records/job/step_vars.h"
#include "records/job/switch_table.h"
#include "kwapi/config/config_store.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "spooled_daemon_fixture.h"
#include "step/schedd_step.h"

namespace {

class RecordingDaemon : public KvDaemon {
public:
    RecordingDaemon() : KvDaemon(1) {}
    // The daemon's own threads call the overrides: they end first.
    ~RecordingDaemon() override { waitForBackground(); }
    void sendHierJobCmd(const string&, int command, const SimpleVector<string>& machines,
                        const SimpleVector<string>* others, int) override
    {
        for (int i = 0; i < machines.size(); i++)
            orders.push_back(std::to_string(command) + "@" + machines[i].chars());
        std::string left;
        for (int i = 0; others != nullptr && i < others->size(); i++)
            left += std::string(left.empty() ? "" : " ") + (*others)[i].chars();
        othersSent.push_back(left);
    }
    void hierarchicalJobStart(ScheddStep*, KvStep*, const SimpleVector<string>&, int, KwMCluster*) override {}
    void tellCM(ScheddStep* ss, int state, int) override
    {
        static const std::map<int, int> code = {{Step::PENDING, CMD_StartingJob},
                                                {Step::RUNNING, CMD_JobStarted},
                                                {Step::COMPLETED, CMD_JobCompleted},
                                                {Step::REMOVED, CMD_JobRemoved},
                                                {Step::VACATED, CMD_JobVacated},
                                                {Step::PREEMPTED, CMD_PreemptedJob}};
        auto it = code.find(state);
        if (it == code.end()) return;
        // A step running again out of Resume Pending is reported resumed.
        int c = it->second;
        if (state == Step::RUNNING && ss->step()->previousState() == Step::RESUME_PENDING) c = CMD_ResumedJob;
        reports.push_back(c);
    }
    void tellCM(ScheddStep*, const string&, int) override { reports.push_back(CMD_JobRejected); }
    void notifyUser(ScheddStep*, int, int) override {}
    std::vector<std::string> orders;
    // Per command sent, the machines it names as left out ("m0 m2").
    std::vector<std::string> othersSent;
    std::vector<int> reports;
};

// Short names of the step states and machine statuses in the table.
const std::map<std::string, int> kStates = {
    {"Idle", Step::IDLE},           {"Pending", Step::PENDING},
    {"Starting", Step::STARTING},   {"Running", Step::RUNNING},
    {"CompleteP", Step::COMPLETE_PENDING}, {"RejectP", Step::REJECT_PENDING},
    {"RemoveP", Step::REMOVE_PENDING}, {"VacateP", Step::VACATE_PENDING},
    {"Completed", Step::COMPLETED}, {"Removed", Step::REMOVED},
    {"Preempted", Step::PREEMPTED}, {"PreemptP", Step::PREEMPT_PENDING},
    {"ResumeP", Step::RESUME_PENDING}, {"Unexpanded", Step::UNEXPANDED},
};

int state_of(const std::string& name)
{
    auto it = kStates.find(name);
    EXPECT_NE(it, kStates.end()) << name;
    return it == kStates.end() ? -1 : it->second;
}

std::string state_name(int v)
{
    for (auto& e : kStates)
        if (e.second == v) return e.first;
    return std::to_string(v);
}

// One row: the step's state and kind, its machines' statuses before the
// report (one entry per machine), the status machine 0 reports; then the
// step's state afterwards, its machines' statuses, the orders ("code@m0")
// and the reports to the negotiator.
struct Row {
    const char* state;
    char kind;   // 'B' batch, 'I' interactive
    std::vector<int> before;
    int report;
    const char* after;
    std::vector<int> statuses;
    std::vector<std::string> orders;
    std::vector<int> reports;
};

class StateMachineTable : public schedd_test::SpooledDaemonTest<RecordingDaemon> {
protected:
    StateMachineTable() : SpooledDaemonTest("vorax-fsm") {}
    // A job "h.<n>" of one restartable step on `machines` machines, in the
    // trees, its step Pending; the step record (referenced and locked) and
    // the machines (referenced) go to the caller.
    KvJob* makeJob(int n, char kind, size_t machines, ScheddStep** rec, std::vector<KwMachine*>& ms)
    {
        Step* st = nullptr;
        KvJob* job = schedd_test::restartable_job(n, kind == 'I' ? Job::INTERACTIVE : Job::BATCH, st);
        for (size_t i = 0; i < machines; i++) {
            ms.push_back(dynamic_cast<KwMachine*>(Machine::get_machine(("m" + std::to_string(i)).c_str())));
            st->addMachine(*ms.back());
        }
        *rec = nullptr;
        EXPECT_EQ(d->insertJob(job, 0), 0);
        ScheddStep* ss = d->findStep(st->id(), "test");
        if (ss == nullptr) return job;
        ss->Lock("test");
        EXPECT_EQ(d->markStepPending(ss), 1);
        *rec = ss;
        return job;
    }
    // Runs the row on a fresh job.
    void run(const Row& r, int n)
    {
        std::vector<KwMachine*> ms;
        ScheddStep* ss = nullptr;
        KvJob* job = makeJob(n, r.kind, r.before.size(), &ss, ms);
        ASSERT_NE(ss, nullptr);
        KvStep* st = ss->step();
        d->requeueStep(ss, state_of(r.state));
        for (size_t i = 0; i < ms.size(); i++) st->machineStatus(*ms[i])->state(r.before[i]);
        d->orders.clear();
        d->reports.clear();
        // As a status report does: the status is stored, then fed.
        st->machineStatus(*ms[0])->state(r.report);
        d->updateJobStatus(ss, r.report, 0);

        std::ostringstream what;
        what << r.state << " " << r.kind << r.before.size() << " <- " << r.report;
        EXPECT_EQ(state_name(st->state()), r.after) << what.str();
        std::vector<int> statuses;
        for (KwMachine* m : ms) statuses.push_back(st->machineStatus(*m)->state());
        EXPECT_EQ(statuses, r.statuses) << what.str();
        EXPECT_EQ(d->orders, r.orders) << what.str();
        EXPECT_EQ(d->reports, r.reports) << what.str();
        ss->UnLock("test");
        waitForJobEnd(ss);
        ss->rel_stepRef("test");
        for (KwMachine* m : ms) m->rel_ref("test");
        job->rel_ref("test");
    }
    // A step that ended started the end of its job on a thread of its own:
    // it is waited for (bounded), so it never outlives the daemon.
    void waitForJobEnd(ScheddStep* ss)
    {
        if (!ss->completionCounted) return;
        ++endsExpected;
        for (int i = 0; i < 500 && d->jobsEnded.load() < endsExpected; i++) usleep(10000);
        EXPECT_EQ(d->jobsEnded.load(), endsExpected);
    }
    int endsExpected = 0;
};

TEST_F(StateMachineTable, EveryStateTakesEveryStatusAsTheTableSays)
{
    // Status codes.
    const int PEN = Status::PENDING, STA = Status::STARTING, SOME = Status::SOME_RUNNING, RUN = Status::RUNNING,
              SUS = Status::SUSPENDED, CMP = Status::COMPLETED, REJ = Status::REJECTED, REM = Status::REMOVED,
              TVA = Status::TERMINATED_VACATE, VAC = Status::VACATED, TRM = Status::TERMINATED_REMOVE,
              PRE = Status::PREEMPTED, NON = Status::NONE;
    // Orders and reports.
    const std::string RM = "17@m0", KILL = "53@m0", VAC0 = "56@m0", KILL1 = "53@m1", VAC1 = "56@m1";
    const int STARTED = CMD_JobStarted, DONE = CMD_JobCompleted, REMOVED = CMD_JobRemoved,
              VACATED = CMD_JobVacated, REJECTED = CMD_JobRejected, PREEMPTED = CMD_PreemptedJob,
              RESUMED = CMD_ResumedJob, RESTARTING = CMD_StartingJob;
    const std::vector<Row> rows = {
        // ---- Idle: only a removal, or an interactive reject or vacate,
        // does anything (the step has no machine under way).
        {"Idle", 'B', {NON}, PEN, "Idle", {PEN}, {}, {}},
        {"Idle", 'B', {NON}, RUN, "Idle", {RUN}, {}, {}},
        {"Idle", 'B', {NON}, CMP, "Idle", {CMP}, {}, {}},
        {"Idle", 'B', {NON}, REJ, "Idle", {REJ}, {}, {}},
        {"Idle", 'B', {NON}, VAC, "Idle", {VAC}, {}, {}},
        {"Idle", 'B', {NON}, REM, "Removed", {REM}, {RM}, {REMOVED}},
        {"Idle", 'B', {NON}, TVA, "Idle", {TVA}, {}, {}},
        {"Idle", 'B', {NON}, TRM, "Idle", {TRM}, {}, {}},
        {"Idle", 'I', {NON}, REJ, "Removed", {REJ}, {RM}, {REMOVED}},
        {"Idle", 'I', {NON}, VAC, "Removed", {VAC}, {RM}, {REMOVED}},
        {"Unexpanded", 'B', {NON}, REM, "Removed", {REM}, {RM}, {REMOVED}},

        // ---- Pending.
        {"Pending", 'B', {PEN}, PEN, "Pending", {PEN}, {}, {}},
        {"Pending", 'B', {PEN}, STA, "Starting", {STA}, {}, {}},
        {"Pending", 'B', {PEN, PEN}, STA, "Pending", {STA, PEN}, {}, {}},
        {"Pending", 'I', {PEN}, STA, "Running", {STA}, {}, {STARTED}},
        {"Pending", 'I', {PEN, PEN}, STA, "Pending", {STA, PEN}, {}, {}},
        // A first report that says running: the machines still pending
        // count as starting.
        {"Pending", 'B', {PEN, PEN}, RUN, "Running", {RUN, STA}, {}, {STARTED}},
        {"Pending", 'B', {PEN}, SOME, "Running", {RUN}, {}, {STARTED}},
        {"Pending", 'B', {PEN}, PRE, "Pending", {PRE}, {}, {}},
        {"Pending", 'B', {PEN}, SUS, "Pending", {SUS}, {}, {}},

        // ---- Starting.
        {"Starting", 'B', {STA}, STA, "Starting", {STA}, {}, {}},
        {"Starting", 'B', {STA}, RUN, "Running", {RUN}, {}, {STARTED}},
        {"Starting", 'B', {STA}, SOME, "Running", {RUN}, {}, {STARTED}},
        // Batch: the first machine decides.
        {"Starting", 'B', {STA, STA}, RUN, "Running", {RUN, STA}, {}, {STARTED}},

        // ---- Running: a running report changes nothing; the terminal
        // statuses as the states under way take them.
        {"Running", 'B', {RUN}, PEN, "Running", {PEN}, {}, {}},
        {"Running", 'B', {RUN}, STA, "Running", {STA}, {}, {}},
        {"Running", 'B', {RUN}, RUN, "Running", {RUN}, {}, {}},
        {"Running", 'B', {RUN}, PRE, "Running", {PRE}, {}, {}},
        {"Running", 'B', {RUN}, CMP, "Completed", {CMP}, {RM}, {DONE}},
        {"Running", 'B', {RUN, RUN}, CMP, "Running", {CMP, RUN}, {}, {}},
        {"Running", 'B', {RUN}, REJ, "Idle", {NON}, {RM}, {REJECTED}},
        {"Running", 'B', {RUN, RUN}, REJ, "RejectP", {NON, RUN}, {VAC1}, {}},
        {"Running", 'I', {RUN}, REJ, "Removed", {REM}, {RM}, {REMOVED}},
        {"Running", 'B', {RUN}, REM, "Removed", {REM}, {RM}, {REMOVED}},
        {"Running", 'B', {RUN, RUN}, REM, "RemoveP", {REM, RUN}, {KILL1}, {}},
        // The machine that said 14 has ended: nothing is left to vacate.
        {"Running", 'B', {RUN}, TVA, "Idle", {NON}, {RM}, {VACATED}},
        {"Running", 'B', {RUN, RUN}, TVA, "VacateP", {NON, RUN}, {VAC1}, {}},
        {"Running", 'I', {RUN}, TVA, "Removed", {REM}, {RM}, {REMOVED}},
        {"Running", 'B', {RUN}, VAC, "Idle", {NON}, {RM}, {VACATED}},
        {"Running", 'B', {RUN, RUN}, VAC, "VacateP", {NON, RUN}, {VAC1}, {}},
        {"Running", 'I', {RUN}, VAC, "Removed", {REM}, {RM}, {REMOVED}},
        {"Running", 'B', {RUN}, TRM, "Removed", {REM}, {RM}, {REMOVED}},

        // ---- Complete Pending: any report completes once every machine
        // has (a machine taken back counts as completed).
        {"CompleteP", 'B', {CMP, RUN}, RUN, "CompleteP", {RUN, RUN}, {}, {}},
        {"CompleteP", 'B', {RUN, CMP}, CMP, "Completed", {CMP, CMP}, {"17@m0", "17@m1"}, {DONE}},
        {"CompleteP", 'B', {RUN, NON}, CMP, "Completed", {CMP, CMP}, {"17@m0", "17@m1"}, {DONE}},
        // Every machine taken back or removed is marked completed, also
        // past one that is not.
        {"CompleteP", 'B', {CMP, REM, NON}, STA, "CompleteP", {STA, CMP, CMP}, {}, {}},

        // ---- Reject Pending: the rejection goes on.
        {"RejectP", 'B', {RUN}, RUN, "RejectP", {RUN}, {VAC0}, {}},
        {"RejectP", 'B', {RUN}, CMP, "Idle", {NON}, {RM}, {REJECTED}},
        {"RejectP", 'B', {RUN}, REJ, "Idle", {NON}, {RM}, {REJECTED}},
        {"RejectP", 'B', {RUN}, VAC, "Idle", {NON}, {RM}, {REJECTED}},
        {"RejectP", 'I', {RUN}, REJ, "Removed", {REM}, {RM}, {REMOVED}},
        {"RejectP", 'B', {RUN}, REM, "Removed", {REM}, {RM}, {REMOVED}},
        {"RejectP", 'B', {RUN}, TRM, "Removed", {REM}, {RM}, {REMOVED}},
        {"RejectP", 'B', {RUN}, TVA, "Idle", {NON}, {RM}, {REJECTED}},
        {"RejectP", 'I', {RUN}, TVA, "Removed", {REM}, {RM}, {REMOVED}},

        // ---- Remove Pending: every report carries the removal on.
        {"RemoveP", 'B', {RUN}, RUN, "RemoveP", {RUN}, {KILL}, {}},
        {"RemoveP", 'B', {RUN}, TVA, "Removed", {REM}, {RM}, {REMOVED}},
        {"RemoveP", 'B', {RUN}, CMP, "Removed", {REM}, {RM}, {REMOVED}},
        {"RemoveP", 'B', {RUN}, VAC, "Removed", {REM}, {RM}, {REMOVED}},
        {"RemoveP", 'B', {RUN, RUN}, REM, "RemoveP", {REM, RUN}, {KILL1}, {}},

        // ---- Vacate Pending: every report carries the vacate on.
        {"VacateP", 'B', {RUN}, RUN, "VacateP", {RUN}, {VAC0}, {}},
        {"VacateP", 'B', {RUN}, CMP, "Idle", {NON}, {RM}, {VACATED}},
        {"VacateP", 'B', {RUN}, REJ, "Idle", {NON}, {RM}, {VACATED}},
        {"VacateP", 'I', {RUN}, VAC, "Removed", {REM}, {RM}, {REMOVED}},
        {"VacateP", 'B', {RUN}, REM, "Removed", {REM}, {RM}, {REMOVED}},
        {"VacateP", 'B', {RUN}, TVA, "Idle", {NON}, {RM}, {VACATED}},
        {"VacateP", 'I', {RUN}, TVA, "Removed", {REM}, {RM}, {REMOVED}},

        // ---- Preempted: a machine coming back resumes the step.
        // Pending or starting again: Resume Pending, the resume waits.
        {"Preempted", 'B', {PRE}, PEN, "ResumeP", {PEN}, {}, {}},
        {"Preempted", 'B', {PRE, PRE}, PEN, "ResumeP", {PEN, PRE}, {}, {}},
        {"Preempted", 'B', {PRE, PRE}, STA, "ResumeP", {STA, PRE}, {}, {}},
        {"Preempted", 'B', {PRE}, RUN, "Running", {RUN}, {}, {RESUMED}},
        {"Preempted", 'B', {PRE, PRE}, SOME, "ResumeP", {RUN, PRE}, {}, {}},
        {"Preempted", 'B', {PRE}, PRE, "Preempted", {PRE}, {}, {}},
        {"Preempted", 'B', {PRE}, CMP, "Completed", {CMP}, {RM}, {DONE}},

        // ---- Preempt Pending.
        {"PreemptP", 'B', {RUN}, STA, "PreemptP", {STA}, {}, {}},
        {"PreemptP", 'I', {RUN}, STA, "PreemptP", {STA}, {}, {}},
        {"PreemptP", 'B', {RUN}, PRE, "Preempted", {PRE}, {}, {PREEMPTED}},
        {"PreemptP", 'B', {RUN, RUN}, PRE, "PreemptP", {PRE, RUN}, {}, {}},
        {"PreemptP", 'B', {RUN}, PEN, "PreemptP", {PEN}, {}, {}},
        {"PreemptP", 'B', {RUN}, RUN, "PreemptP", {RUN}, {}, {}},
        {"PreemptP", 'B', {RUN}, REM, "Removed", {REM}, {RM}, {REMOVED}},

        // ---- Resume Pending.
        {"ResumeP", 'B', {PEN}, RUN, "Running", {RUN}, {}, {RESUMED}},
        // Every machine pending or starting: Pending again (StartingJob to
        // the negotiator), and Starting once all are starting; one running
        // and one pending: nothing.
        {"ResumeP", 'B', {PEN, PEN}, STA, "Pending", {STA, PEN}, {}, {RESTARTING}},
        {"ResumeP", 'B', {STA, STA}, PEN, "Pending", {PEN, STA}, {}, {RESTARTING}},
        {"ResumeP", 'B', {PEN, STA}, STA, "Starting", {STA, STA}, {}, {RESTARTING}},
        {"ResumeP", 'B', {PEN, RUN}, PEN, "ResumeP", {PEN, RUN}, {}, {}},
        {"ResumeP", 'B', {PEN, RUN}, STA, "Running", {STA, RUN}, {}, {RESUMED}},
        {"ResumeP", 'B', {PEN, PEN}, SOME, "ResumeP", {RUN, PEN}, {}, {}},
        {"ResumeP", 'B', {PEN}, VAC, "Idle", {NON}, {RM}, {VACATED}},

        // ---- Final states take nothing.
        {"Completed", 'B', {CMP}, RUN, "Completed", {RUN}, {}, {}},
        {"Removed", 'B', {REM}, REJ, "Removed", {REJ}, {}, {}},
    };
    int n = 1000;
    for (const Row& r : rows) {
        run(r, ++n);
        if (HasFatalFailure()) return;
    }
}

// A draining daemon is drained within the update that ends its last step
// under way.
TEST_F(StateMachineTable, DrainingDaemonIsDrainedWhenItsLastStepEnds)
{
    std::vector<KwMachine*> ms;
    ScheddStep* ss = nullptr;
    KvJob* job = makeJob(1, 'B', 1, &ss, ms);
    ASSERT_NE(ss, nullptr);
    d->requeueStep(ss, Step::RUNNING);
    d->scheddState = 2;
    ss->step()->machineStatus(*ms[0])->state(Status::RUNNING);
    d->updateJobStatus(ss, Status::RUNNING, 0);
    EXPECT_EQ(d->scheddState.load(), 2);
    ss->step()->machineStatus(*ms[0])->state(Status::COMPLETED);
    d->updateJobStatus(ss, Status::COMPLETED, 0);
    EXPECT_EQ(d->scheddState.load(), 1);
    ss->UnLock("test");
    waitForJobEnd(ss);
    ss->rel_stepRef("test");
    ms[0]->rel_ref("test");
    job->rel_ref("test");
}

// CompleteJob from a connection that authenticated someone other than the
// job's owner or an administrator is refused and changes nothing; the
// owner's is carried out.
TEST_F(StateMachineTable, CompleteJobFromAnotherUserIsRefused)
{
    std::vector<KwMachine*> ms;
    ScheddStep* ss = nullptr;
    KvJob* job = makeJob(2, 'I', 1, &ss, ms);
    ASSERT_NE(ss, nullptr);
    Credential* c = new Credential();
    c->uname = "alice";
    c->uid = 1001;
    job->credential(*c);
    d->requeueStep(ss, Step::RUNNING);
    ss->step()->machineStatus(*ms[0])->state(Status::RUNNING);
    ss->UnLock("test");
    kw_clear_administrators();
    struct {
        const char* user;
        unsigned uid;
        int carriedOut;
    } cases[] = {{"bob", 1002, 0}, {"alice", 1002, 0}, {"alice", 1001, 1}};
    for (auto& k : cases) {
        datum req{nullptr, 0};
        {
            KwStream enc(&req, XDR_ENCODE);
            string id = job->id();
            int submitted = 0;
            ASSERT_TRUE(enc.route(id) && enc.route(submitted) && enc.endofrecord(TRUE));
        }
        KwStream in(&req, XDR_DECODE);
        Identity who;
        who.set(Identity::MUNGE, k.uid, k.uid, k.user, "somehost");
        in.setIdentity(who);
        d->orders.clear();
        CompleteJobInboundTransaction t(in, nullptr);
        t.do_command();
        ScheddJob* rec = d->findJob(job->id());
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->completing(), k.carriedOut) << k.user << " " << k.uid;
        schedd_job_release(rec, "test");
        EXPECT_EQ(d->orders, k.carriedOut ? std::vector<std::string>{"89@m0"} : std::vector<std::string>{})
            << k.user << " " << k.uid;
        if (!k.carriedOut) {
            EXPECT_EQ(ss->step()->state(), Step::RUNNING);
        }
        free(req.dptr);
    }
    ss->rel_stepRef("test");
    ms[0]->rel_ref("test");
    job->rel_ref("test");
}

// The one refused change: a machine of a Preempt Pending step that said
// preempted may not go back to running.
TEST(StateMachineCheck, OnlyAPreemptedMachineOfAPreemptPendingStepMayNotRunAgain)
{
    struct {
        int state, stored, received, allowed;
    } cases[] = {
        {Step::PREEMPT_PENDING, Status::PREEMPTED, Status::RUNNING, 0},
        {Step::PREEMPT_PENDING, Status::PREEMPTED, Status::SOME_RUNNING, 0},
        {Step::PREEMPT_PENDING, Status::PREEMPTED, Status::COMPLETED, 1},
        {Step::PREEMPT_PENDING, Status::RUNNING, Status::RUNNING, 1},
        {Step::PREEMPTED, Status::PREEMPTED, Status::RUNNING, 1},
        {Step::RUNNING, Status::PREEMPTED, Status::RUNNING, 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(KvDaemon::fsmCheck(c.state, c.stored, c.received), c.allowed)
            << c.state << " " << c.stored << " " << c.received;
}

// Which machines a job command goes to: not to one whose status is final
// (it has nothing left to answer), and a verify not again while one is
// still out there.
TEST_F(StateMachineTable, JobCommandsGoOnlyToMachinesThatCanStillAnswer)
{
    std::vector<KwMachine*> ms;
    ScheddStep* ss = nullptr;
    KvJob* job = makeJob(3, 'B', 2, &ss, ms);
    ASSERT_NE(ss, nullptr);
    struct {
        int command;
        int s0, s1;
        int allAnswered;
        std::vector<std::string> orders;
    } cases[] = {
        {CMD_VacateJob, Status::RUNNING, Status::RUNNING, 0, {"56@m0", "56@m1"}},
        {CMD_KillJob, Status::REMOVED, Status::RUNNING, 0, {"53@m1"}},
        {CMD_KillJob, Status::REMOVED, Status::COMPLETED, 1, {}},
        {CMD_VerifyJob, Status::RUNNING, Status::RUNNING, 0, {"55@m0", "55@m1"}},
    };
    for (auto& c : cases) {
        ss->clearOrders();
        ss->step()->machineStatus(*ms[0])->state(c.s0);
        ss->step()->machineStatus(*ms[1])->state(c.s1);
        d->orders.clear();
        EXPECT_EQ(d->sendCommands(ss, c.command), c.allAnswered) << c.command;
        EXPECT_EQ(d->orders, c.orders) << c.command;
    }
    // A second verify while the first is out: nothing new.
    d->orders.clear();
    EXPECT_EQ(d->sendCommands(ss, CMD_VerifyJob), 0);
    EXPECT_TRUE(d->orders.empty());
    ss->UnLock("test");
    ss->rel_stepRef("test");
    for (KwMachine* m : ms) m->rel_ref("test");
    job->rel_ref("test");
}

// A job command to a step of four machines names, besides the machines it
// goes to, those it leaves out because their part has ended: the
// execution daemon above such a machine in the step's tree then waits for
// no report from it. A completion reaches the running machines only and
// names no other; a machine whose command is still out is in neither list.
TEST_F(StateMachineTable, AJobCommandNamesTheMachinesWhosePartHasEnded)
{
    std::vector<KwMachine*> ms;
    ScheddStep* ss = nullptr;
    KvJob* job = makeJob(4, 'B', 4, &ss, ms);
    ASSERT_NE(ss, nullptr);
    const int R = Status::RUNNING, C = Status::COMPLETED, X = Status::REMOVED, V = Status::VACATED;
    struct {
        int command;
        std::vector<int> states;
        std::vector<std::string> orders;
        std::vector<std::string> others;   // one entry per command sent
    } cases[] = {
        {CMD_KillJob, {R, C, R, X}, {"53@m0", "53@m2"}, {"m1 m3"}},
        {CMD_VacateJob, {V, R, R, R}, {"56@m1", "56@m2", "56@m3"}, {"m0"}},
        {CMD_VerifyJob, {R, R, R, R}, {"55@m0", "55@m1", "55@m2", "55@m3"}, {""}},
        {CMD_CompleteJob, {C, R, C, R}, {"89@m1", "89@m3"}, {""}},
        // Every part has ended: no command, so no list either.
        {CMD_KillJob, {C, X, C, V}, {}, {}},
    };
    for (auto& c : cases) {
        ss->clearOrders();
        for (size_t i = 0; i < ms.size(); i++) ss->step()->machineStatus(*ms[i])->state(c.states[i]);
        d->orders.clear();
        d->othersSent.clear();
        d->sendCommands(ss, c.command);
        EXPECT_EQ(d->orders, c.orders) << c.command;
        EXPECT_EQ(d->othersSent, c.others) << c.command;
    }
    // A second remove while the first is still out (m1 has ended
    // meanwhile): nothing is sent.
    ss->clearOrders();
    for (KwMachine* m : ms) ss->step()->machineStatus(*m)->state(R);
    d->sendCommands(ss, CMD_KillJob);
    ss->step()->machineStatus(*ms[1])->state(C);
    d->orders.clear();
    d->othersSent.clear();
    d->sendCommands(ss, CMD_KillJob);
    EXPECT_TRUE(d->orders.empty());
    EXPECT_TRUE(d->othersSent.empty());
    ss->UnLock("test");
    ss->rel_stepRef("test");
    for (KwMachine* m : ms) m->rel_ref("test");
    job->rel_ref("test");
}

// What a job command makes of one machine's part of the step, by the
// command and the state there: the state afterwards, whether the machine
// is a target, among the others or neither, whether the step need wait for
// it (the answer), and whether a vacate was recorded in its usage.
TEST_F(StateMachineTable, AJobCommandSetsTheStateOfAPartThatHasEndedOrNeverBegan)
{
    const int N = Status::NONE, R = Status::RUNNING, C = Status::COMPLETED, X = Status::REMOVED,
              TV = Status::TERMINATED_VACATE;
    struct {
        int command;
        int state;
        bool noAllocate;
        int after;
        const char* where;   // "target", "other" or ""
        int answer;
        bool vacateEvent;
    } cases[] = {
        {CMD_KillJob, N, false, X, "other", 1, false},
        {CMD_KillJob, TV, false, X, "other", 1, true},
        {CMD_KillJob, C, false, C, "other", 1, false},
        {CMD_KillJob, X, false, X, "other", 1, false},
        {CMD_KillJob, R, false, R, "target", 0, false},
        // Never given its machines: nothing there to remove.
        {CMD_KillJob, R, true, R, "", 1, false},
        {CMD_KillJob, N, true, X, "other", 1, false},
        {CMD_VacateJob, C, false, N, "other", 1, false},
        {CMD_VacateJob, TV, false, N, "other", 1, true},
        {CMD_VacateJob, N, false, N, "other", 1, false},
        {CMD_VacateJob, R, false, R, "target", 0, false},
        {CMD_CompleteJob, N, false, C, "", 1, false},
        {CMD_CompleteJob, X, false, C, "", 1, false},
        {CMD_CompleteJob, C, false, C, "", 1, false},
        {CMD_CompleteJob, R, false, R, "target", 0, false},
        {CMD_VerifyJob, X, false, X, "other", 1, false},
    };
    int n = 40;
    for (auto& c : cases) {
        std::vector<KwMachine*> ms;
        ScheddStep* ss = nullptr;
        KvJob* job = makeJob(n++, 'B', 1, &ss, ms);
        ASSERT_NE(ss, nullptr);
        KvStep* st = ss->step();
        if (c.noAllocate) st->flags(st->flags() | Step::NO_ALLOCATE);
        Status* s = st->machineStatus(*ms[0]);
        DispatchUsage* du = new DispatchUsage();
        s->dispatchUsage(du);
        ss->requeueStep(ms[0], s, c.state);
        SimpleVector<string> dest(0, 5), other(0, 5);
        EXPECT_EQ(d->getDestinationNodes(c.command, ss, ms[0], s, dest, other), c.answer) << c.command << "/" << c.state;
        EXPECT_EQ(s->state(), c.after) << c.command << "/" << c.state;
        std::string where = dest.size() ? "target" : other.size() ? "other" : "";
        EXPECT_EQ(where, c.where) << c.command << "/" << c.state;
        EXPECT_EQ(s->dispatchUsage()->events.count, c.vacateEvent ? 1 : 0) << c.command << "/" << c.state;
        if (c.vacateEvent && s->dispatchUsage()->events.first) {
            EXPECT_EQ(std::string(s->dispatchUsage()->events.first->elem->name.chars()), "vacated");
        }
        ss->UnLock("test");
        ss->rel_stepRef("test");
        for (KwMachine* m : ms) m->rel_ref("test");
        job->rel_ref("test");
    }
}

// A start order the daemon cannot carry out is refused and the step is
// left as it was: no machines (a corrupt list), a drained or draining
// daemon (the step is rejected, so the negotiator gives its machines back
// at once), a step that is not idle (it is verified instead), a step that
// ran and may not run again (it ends, never back to Pending), an MPICH
// step on a machine older than protocol 140 (rejected with a message to
// its owner).
TEST_F(StateMachineTable, StartOrdersThatCannotBeCarriedOutLeaveTheStepAsItWas)
{
    struct {
        const char* what;
        size_t machines;
        int state;
        int drained;
        int ranBefore;
        int restartable;
        int result;
        const char* after;
        std::vector<std::string> orders;
        std::vector<int> reports;
        int oldest = KW_PROTOCOL_VERSION;
        unsigned int kind = 0;
        const char* message = "";
    } cases[] = {
        {"no machines", 0, Step::IDLE, 0, 0, 1, -1, "Idle", {}, {}},
        {"drained", 1, Step::IDLE, 1, 0, 1, -1, "Idle", {}, {CMD_JobRejected}},
        {"draining", 1, Step::IDLE, 2, 0, 1, -1, "Idle", {}, {CMD_JobRejected}},
        {"not idle", 1, Step::RUNNING, 0, 0, 1, -1, "Running", {"55@m0"}, {}},
        // Told once that it is removed; its machine cleans up after it.
        {"ran, not restartable", 1, Step::IDLE, 0, 1, 0, -1, "Removed", {"17@m0"}, {CMD_JobRemoved}},
        {"ran, restartable", 1, Step::IDLE, 0, 1, 1, 1, "Pending", {}, {}},
        {"MPICH, a machine at 139", 1, Step::IDLE, 0, 0, 1, -1, "Idle", {}, {CMD_JobRejected}, 139, StepVars::MPICH,
         "This MPICH Job is not run, Because all the nodes allocated to Job are not running Vorlane version 3.4 or "
         "higher.\n"},
        {"MPICH, every machine at 140", 1, Step::IDLE, 0, 0, 1, 1, "Pending", {}, {}, 140, StepVars::MPICH},
        {"not MPICH, a machine at 139", 1, Step::IDLE, 0, 0, 1, 1, "Pending", {}, {}, 139},
    };
    int n = 400;
    for (auto& c : cases) {
        std::vector<KwMachine*> ms;
        ScheddStep* ss = nullptr;
        KvJob* job = makeJob(++n, 'B', c.machines, &ss, ms);
        ASSERT_NE(ss, nullptr);
        KvStep* st = ss->step();
        d->requeueStep(ss, c.state);
        for (KwMachine* m : ms) st->machineStatus(*m)->state(c.state == Step::RUNNING ? Status::RUNNING : Status::NONE);
        st->dispatchCount = c.ranBefore;
        st->stepVars()->flags = (c.restartable ? static_cast<unsigned int>(StepVars::RESTART) : 0u) | c.kind;
        st->oldestVersion = c.oldest;
        d->scheddState = c.drained;
        d->orders.clear();
        d->reports.clear();
        EXPECT_EQ(d->initiateStepStart(ss), c.result) << c.what;
        EXPECT_EQ(state_name(st->state()), c.after) << c.what;
        EXPECT_EQ(d->orders, c.orders) << c.what;
        EXPECT_EQ(d->reports, c.reports) << c.what;
        string text;
        EXPECT_STREQ(st->getMessages(text).chars(), c.message) << c.what;
        d->scheddState = 0;
        ss->UnLock("test");
        waitForJobEnd(ss);
        ss->rel_stepRef("test");
        for (KwMachine* m : ms) m->rel_ref("test");
        job->rel_ref("test");
    }
}

// A start order carried out makes the step's switch tables anew for this
// dispatch (one a negotiator's copy or an earlier run left is gone: these
// steps use no switch window), and marks the step for the user environment
// prolog when the daemon's configuration names a user environment prolog
// or epilog (a mark an earlier start left goes when it names neither).
TEST_F(StateMachineTable, AStartedStepHasFreshSwitchTablesAndTheUserEnvironmentPrologMark)
{
    struct {
        const char* config;
        bool markedBefore;
        bool marked;
    } cases[] = {
        {"", false, false},
        {"", true, false},
        {"JOB_USER_PROLOG = /bin/true\n", false, true},
        {"JOB_USER_EPILOG = /bin/true\n", false, true},
    };
    const std::string cfg = dir + "/Vorax_config";
    int n = 450;
    for (auto& c : cases) {
        SCOPED_TRACE(c.config);
        std::ofstream(cfg) << c.config;
        ASSERT_EQ(ConfigStore::instance().load(cfg.c_str(), 1), 1);
        std::vector<KwMachine*> ms;
        ScheddStep* ss = nullptr;
        KvJob* job = makeJob(++n, 'B', 1, &ss, ms);
        ASSERT_NE(ss, nullptr);
        KvStep* st = ss->step();
        d->requeueStep(ss, Step::IDLE);
        for (KwMachine* m : ms) st->machineStatus(*m)->state(Status::NONE);
        st->addSwitchTable(new KwSwitchTable());
        ASSERT_EQ(st->switchTableCount(), 1);
        if (c.markedBefore)
            st->flags(st->flags() | KvStep::USER_ENV_PROLOG);
        EXPECT_EQ(d->initiateStepStart(ss), 1);
        EXPECT_EQ(st->switchTableCount(), 0);
        EXPECT_EQ((st->flags() & KvStep::USER_ENV_PROLOG) != 0, c.marked);
        ss->UnLock("test");
        waitForJobEnd(ss);
        ss->rel_stepRef("test");
        for (KwMachine* m : ms) m->rel_ref("test");
        job->rel_ref("test");
    }
    std::ofstream(cfg) << "";
    ConfigStore::instance().load(cfg.c_str(), 1);
}

}  // namespace

// A vacate or a rejection waits for every machine before it acts on the
// step: a checkpoint requester still waiting is told, and the
// vacate-after-checkpoint mark cleared, only when the last machine is
// done (a checkpoint report coming meanwhile answers the requester with
// its real outcome). A vacated step that ran keeps its dispatch count,
// which the owner's mail and the restart rule read.
TEST_F(StateMachineTable, AVacateOrARejectionTellsAWaitingCheckpointRequesterOnlyWhenEveryMachineIsDone)
{
    struct {
        const char* what;
        int done;   // the machines' final status
        std::function<void(RecordingDaemon*, ScheddStep*)> order;
        int reportWhenDone;
    } cases[] = {
        {"vacate", Status::VACATED, [](RecordingDaemon* d, ScheddStep* ss) { d->vacateStep(ss); }, CMD_JobVacated},
        {"reject", Status::REJECTED, [](RecordingDaemon* d, ScheddStep* ss) { d->rejectStep(ss, 0); }, CMD_JobRejected},
    };
    int n = 470;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<KwMachine*> ms;
        ScheddStep* ss = nullptr;
        KvJob* job = makeJob(++n, 'B', 2, &ss, ms);
        ASSERT_NE(ss, nullptr);
        KvStep* st = ss->step();
        d->requeueStep(ss, Step::RUNNING);
        st->dispatchCount = 2;
        // No requester machine is known: telling it only gives up the port.
        st->ckptReplyPort = 4711;
        st->vacateAfterCkpt = 1;
        st->machineStatus(*ms[0])->state(c.done);
        st->machineStatus(*ms[1])->state(Status::RUNNING);
        d->orders.clear();
        d->reports.clear();
        c.order(d, ss);
        EXPECT_EQ(d->orders, std::vector<std::string>{"56@m1"});
        EXPECT_TRUE(d->reports.empty());
        EXPECT_EQ(st->ckptReplyPort, 4711) << "told while a machine still answers";
        EXPECT_EQ(st->vacateAfterCkpt, 1);
        st->machineStatus(*ms[1])->state(c.done);
        d->orders.clear();
        c.order(d, ss);
        EXPECT_EQ(state_name(st->state()), "Idle");
        EXPECT_EQ(d->reports, std::vector<int>{c.reportWhenDone});
        EXPECT_EQ(st->ckptReplyPort, -1);
        EXPECT_EQ(d->orders, (std::vector<std::string>{"17@m0", "17@m1"}));
        EXPECT_EQ(st->dispatchCount, 2);
        if (c.done == Status::VACATED) {
            EXPECT_EQ(st->vacateAfterCkpt, 0);
        }
        ss->UnLock("test");
        waitForJobEnd(ss);
        ss->rel_stepRef("test");
        for (KwMachine* m : ms) m->rel_ref("test");
        job->rel_ref("test");
    }
}

// A forced rejection attaches its reason, or without one the lost contact
// with the machine's execution daemon, to the machine's status; the
// rejection then logs it as the reason the step was rejected.
TEST_F(StateMachineTable, AForcedRejectionGivesItsReasonToTheMachinesStatus)
{
    struct {
        const char* reason;
        std::string logged;
    } cases[] = {
        {"The update of schedd_host failed.",
         "rejected for this reason: \tThe Schedd daemon forced this step into reject state. The update of schedd_host "
         "failed.\n"},
        {nullptr,
         "rejected for this reason: \tThe Schedd daemon forced this step into reject state due to an internal "
         "communication error, attempting to communicate with Startd on m0.\n"},
    };
    int n = 480;
    for (auto& c : cases) {
        SCOPED_TRACE(c.reason ? c.reason : "no reason");
        std::vector<KwMachine*> ms;
        ScheddStep* ss = nullptr;
        KvJob* job = makeJob(++n, 'B', 1, &ss, ms);
        ASSERT_NE(ss, nullptr);
        KvStep* st = ss->step();
        st->machineStatus(*ms[0])->state(Status::STARTING);
        ss->UnLock("test");
        // What the thread's starter hands over.
        ss->get_stepRef("forceRejectThread");
        ms[0]->get_ref("forceRejectThread");
        char** block = new char*[3];
        block[0] = reinterpret_cast<char*>(ss);
        block[1] = reinterpret_cast<char*>(ms[0]);
        block[2] = c.reason ? reinterpret_cast<char*>(new string(c.reason)) : nullptr;
        d->reports.clear();
        LogCapture log(D_ALWAYS);
        KvDaemon::forceRejectThread(3, block);
        EXPECT_EQ(log.count(c.logged), 1);
        EXPECT_EQ(state_name(st->state()), "Idle");
        EXPECT_EQ(d->reports, std::vector<int>{CMD_JobRejected});
        ss->rel_stepRef("test");
        for (KwMachine* m : ms) m->rel_ref("test");
        job->rel_ref("test");
    }
}
