// The job queue daemon's administrative state and the purge of a machine:
// drain, flush and resume against the steps that keep the daemon busy, and
// the vacate orders a purge sends to the execution daemons of the steps
// still on the purged machine (answered by a stand-in execution daemon on
// loopback, or by nobody).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "kwapi/trans/ckpt_transactions.h"
#include "daemon/kv_daemon.h"
#include "fake_daemon.h"
#include "file_text.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "log_capture.h"
#include "munge_fixture.h"
#include "queue/kv_job.h"
#include "records/command/cmd_parms.h"
#include "records/job/status.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "spooled_daemon_fixture.h"
#include "step/schedd_machine.h"
#include "step/schedd_step.h"
#include "trans/schedd_hold_outbound_transaction.h"
#include "wait_for.h"

namespace {

class ScheddControl : public schedd_test::RecordingDaemonTest {
protected:
    ScheddControl() : RecordingDaemonTest("vorax-ctl") {}
};

// Which step states keep the daemon busy, and what drain, flush and resume
// make of the state word and of the spool-error mark.
TEST_F(ScheddControl, DrainFlushAndResumeFollowTheBusySteps)
{
    struct Row {
        int stepState;                  // -1: no step
        std::vector<std::string> cmds;  // "drain", "spooldrain", "flush", "resume"
        int state;
        bool drainedByAdmin;
    };
    const int NONE = -1;
    const std::vector<Row> rows = {
        {NONE, {"drain"}, 1, true},
        {Step::RUNNING, {"drain"}, 2, true},
        {Step::PENDING, {"drain"}, 2, true},
        {Step::STARTING, {"drain"}, 2, true},
        {Step::REMOVE_PENDING, {"drain"}, 2, true},
        // Steps on their way out, preempted or between preemption and
        // resumption keep nothing busy.
        {Step::COMPLETE_PENDING, {"drain"}, 1, true},
        {Step::REJECT_PENDING, {"drain"}, 1, true},
        {Step::VACATE_PENDING, {"drain"}, 1, true},
        {Step::PREEMPTED, {"drain"}, 1, true},
        {Step::PREEMPT_PENDING, {"drain"}, 1, true},
        {Step::RESUME_PENDING, {"drain"}, 1, true},
        {NONE, {"flush"}, 3, false},
        {Step::RUNNING, {"flush"}, 4, false},
        {NONE, {"spooldrain"}, 1, false},
        {Step::RUNNING, {"spooldrain"}, 2, false},
        // A flush leaves the mark as the drain before it set it.
        {NONE, {"drain", "flush"}, 3, true},
        {NONE, {"spooldrain", "drain"}, 1, true},
        {NONE, {"drain", "resume"}, 0, false},
        {Step::RUNNING, {"flush", "resume"}, 0, false},
        // A repeated command recomputes the state.
        {Step::RUNNING, {"drain", "drain"}, 2, true},
    };
    int n = 100;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "row of step state " << r.stepState << ", first " << r.cmds[0]);
        // A fresh daemon per row: its counts start from nothing.
        TearDown();
        held.clear();
        machines.clear();
        jobs.clear();
        SetUp();
        if (r.stepState != NONE) {
            ASSERT_NE(makeStep(++n, {"m0"}, r.stepState, Status::RUNNING), nullptr);
        }
        LogCapture log(D_ALWAYS);
        for (const std::string& c : r.cmds) {
            if (c == "drain") d->drainCommand(false);
            else if (c == "spooldrain") d->drainCommand(true);
            else if (c == "flush") d->flushCommand();
            else d->resumeCommand();
        }
        EXPECT_EQ(d->scheddState.load(), r.state);
        EXPECT_EQ(d->scheddDrainedBeforeSpoolError.load(), r.drainedByAdmin);
        const std::string& last = r.cmds.back();
        if (last == "spooldrain") {
            EXPECT_EQ(log.count("DRAIN_COMMAND: scheddDrainedBeforeSpoolError : false"), 1);
        } else if (last == "drain") {
            EXPECT_GE(log.count("DRAIN_COMMAND: scheddDrainedBeforeSpoolError : true"), 1);
        } else if (last == "resume") {
            EXPECT_EQ(log.count("RESUME_COMMAND: Schedd is resuming.."), 1);
        }
    }
}

// The control lines are written in the daemon's own categories, so an
// administrator who turns on D_SCHEDD or D_FULLDEBUG sees them.
TEST_F(ScheddControl, ControlLinesAreWrittenInTheDaemonsCategories)
{
    LogCapture log(D_SCHEDD | D_FULLDEBUG);
    d->flushCommand();
    d->resumeCommand();
    d->drainCommand(false);
    d->setSpoolError("open", "/spool/job_queue");   // drained already: logged only
    EXPECT_EQ(log.count("FLUSH_COMMAND: Schedd is flushing."), 1);
    EXPECT_EQ(log.count("DrainSchedd: This Vorax_schedd has been drained already."), 1);
}

// Draining ends in drained when the busy step ends; flushing stays.
TEST_F(ScheddControl, FlushingStaysFlushingAfterItsLastStepEnds)
{
    for (bool flush : {false, true}) {
        SCOPED_TRACE(flush ? "flush" : "drain");
        TearDown();
        held.clear();
        machines.clear();
        jobs.clear();
        SetUp();
        ScheddStep* ss = makeStep(flush ? 2 : 1, {"m0"}, Step::RUNNING, Status::RUNNING);
        ASSERT_NE(ss, nullptr);
        if (flush) d->flushCommand();
        else d->drainCommand(false);
        EXPECT_EQ(d->scheddState.load(), flush ? 4 : 2);
        ss->Lock("test");
        ss->step()->machineStatus(*machines[0])->state(Status::COMPLETED);
        d->updateJobStatus(ss, Status::COMPLETED, 0);
        ss->UnLock("test");
        EXPECT_EQ(ss->step()->state(), Step::COMPLETED);
        EXPECT_EQ(d->scheddState.load(), flush ? 4 : 1);
        ASSERT_TRUE(wait_for([&] { return d->jobsEnded.load() == 1; }, 5000));
    }
}

TEST_F(ScheddControl, PurgeOfAnUnknownMachineChangesNothing)
{
    ScheddStep* ss = makeStep(3, {"m0"}, Step::RUNNING, Status::RUNNING);
    ASSERT_NE(ss, nullptr);
    LogCapture log(D_ALWAYS);
    d->purgeCommand("no-such-machine.example");
    EXPECT_EQ(log.count("PURGE: Machine no-such-machine.example not known. Purge complete."), 1);
    EXPECT_EQ(log.count("are purged"), 0);
    EXPECT_EQ(ss->step()->state(), Step::RUNNING);
    EXPECT_EQ(ss->activeTransactionCount(), 0);
}

// Where a step is filed on the daemon's machine records (those a purge
// looks at): a step entering the trees by the statuses it has, a started
// step pending on each of its machines, and none once its job is gone.
TEST_F(ScheddControl, AStepIsFiledOnItsMachinesFromItsStartToItsEnd)
{
    auto filed = [](const char* host, ScheddStep* ss) {
        Machine* m = Machine::find_machine(host);
        ScheddMachine* sm = dynamic_cast<ScheddMachine*>(m);
        int n = sm ? sm->queuedCount(ss) : -1;
        if (m) m->rel_ref("test");
        return n;
    };
    // Read back with its machines: filed where the status is a queued one.
    Step* st = nullptr;
    KvJob* back = schedd_test::restartable_job(60, Job::BATCH, st);
    jobs.push_back(back);
    for (const char* name : {"m0", "m1"}) {
        KwMachine* m = dynamic_cast<KwMachine*>(Machine::get_machine(name));
        machines.push_back(m);
        st->addMachine(*m);
    }
    st->machineStatus(*machines[0])->state(Status::RUNNING);
    st->machineStatus(*machines[1])->state(Status::COMPLETED);
    ASSERT_EQ(d->insertJob(back, 0), 0);
    ScheddStep* readBack = d->findStep(st->id(), "test");
    ASSERT_NE(readBack, nullptr);
    held.push_back(readBack);
    EXPECT_EQ(filed("m0", readBack), 1);
    EXPECT_EQ(filed("m1", readBack), 0);

    // Started: pending and filed once on each machine.
    ScheddStep* started = makeStep(61, {"m0", "m1"}, Step::IDLE, Status::NONE);
    ASSERT_NE(started, nullptr);
    started->Lock("test");
    EXPECT_EQ(d->initiateStepStart(started), 1);
    started->UnLock("test");
    EXPECT_EQ(started->step()->state(), Step::PENDING);
    EXPECT_EQ(filed("m0", started), 1);
    EXPECT_EQ(filed("m1", started), 1);

    // Their jobs gone from the trees: filed nowhere, no reference kept.
    d->deleteJob(back);
    d->deleteJob(started->step()->job());
    for (ScheddStep* ss : {readBack, started}) {
        EXPECT_EQ(filed("m0", ss), 0);
        EXPECT_EQ(filed("m1", ss), 0);
        EXPECT_EQ(ss->display_ref(), 1);
    }
}

// The vacate orders of a purge, answered by a stand-in execution daemon.
class PurgeVacate : public ScheddControl {
protected:
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged available";
        ScheddControl::SetUp();
        queues.reset(new schedd_test::QueueDefaults(8, 10, 20));
        fake.reset(new schedd_test::StepIdPeer());
        ASSERT_TRUE(fake->start());
        d->useStartdAt("127.0.0.1", fake->port());
    }
    void TearDown() override
    {
        ScheddControl::TearDown();
        fake.reset();
        queues.reset();
    }
    std::vector<std::string> received() { return fake->received(); }
    std::unique_ptr<schedd_test::QueueDefaults> queues;
    std::unique_ptr<schedd_test::StepIdPeer> fake;
};

// A step on two machines, one of them purged: each machine's execution
// daemon gets one vacate order for the step; a step only on the other
// machine, or one no longer on the purged one, gets none. An execution
// daemon that holds the step answers 1 and its later reports drive it.
TEST_F(PurgeVacate, EveryMachineOfAStepStillOnThePurgedMachineIsOrderedToVacate)
{
    ScheddStep* both = makeStep(10, {"m0", "m1"}, Step::RUNNING, Status::RUNNING);
    ScheddStep* other = makeStep(11, {"m1"}, Step::RUNNING, Status::RUNNING);
    ScheddStep* gone = makeStep(12, {"m0"}, Step::COMPLETE_PENDING, Status::COMPLETED);
    ASSERT_TRUE(both && other && gone);
    LogCapture log(D_ALWAYS);
    d->purgeCommand("m0");
    EXPECT_EQ(log.count("PURGE: All transactions to machine m0 are purged."), 1);
    ASSERT_TRUE(wait_for([&] { return received().size() >= 2 && both->activeTransactionCount() == 0; }, 10000));
    std::vector<std::string> r = received();
    EXPECT_EQ(r, (std::vector<std::string>{"56 h.10.0", "56 h.10.0"}));
    EXPECT_EQ(both->step()->state(), Step::RUNNING);
    EXPECT_EQ(other->step()->state(), Step::RUNNING);
}

// An execution daemon that does not know the step answers -1: the step is
// rejected there and goes back to Idle, the negotiator told.
TEST_F(PurgeVacate, AnExecutionDaemonThatDoesNotKnowTheStepRejectsIt)
{
    fake->answer = -1;
    ScheddStep* ss = makeStep(20, {"m0"}, Step::RUNNING, Status::RUNNING);
    ASSERT_NE(ss, nullptr);
    d->purgeCommand("m0");
    ASSERT_TRUE(wait_for([&] { return ss->step()->state() == Step::IDLE; }, 10000));
    // The order's thread goes on with the rejection after the state change.
    EXPECT_TRUE(d->startdQueueFor(string("m0"))->drain(5000));
    EXPECT_EQ(received(), (std::vector<std::string>{"56 h.20.0"}));
    std::vector<int> reps = d->reportsSeen();
    EXPECT_NE(std::find(reps.begin(), reps.end(), -1), reps.end()) << "no rejection reported";
    // Back to Idle it has left the machine: a second purge orders nothing.
    d->purgeCommand("m0");
    EXPECT_EQ(ss->activeTransactionCount(), 0);
    EXPECT_TRUE(d->startdQueueFor(string("m0"))->drain(5000));
    EXPECT_EQ(received(), (std::vector<std::string>{"56 h.20.0"}));
}

// Nobody answers: three retries, then the fourth failure gives up and the
// machine is forced to vacated, so the step goes back to Idle, vacated.
TEST_F(PurgeVacate, FourFailedTriesForceTheMachineVacated)
{
    fake.reset();
    ScheddStep* ss = makeStep(30, {"m0"}, Step::RUNNING, Status::RUNNING);
    ASSERT_NE(ss, nullptr);
    LogCapture log(D_ALWAYS);
    d->purgeCommand("m0");
    ASSERT_TRUE(wait_for([&] { return ss->step()->state() == Step::IDLE; }, 20000));
    EXPECT_TRUE(d->startdQueueFor(string("m0"))->drain(5000));
    EXPECT_EQ(log.count("VACATE_FRGN_JOB: Step h.30.0 retrying vacate request to m0."), 3);
    EXPECT_EQ(log.count("VACATE_FRGN_JOB: Step h.30.0 cannot contact Startd on m0. Purging vacate request."), 1);
    std::vector<int> reps = d->reportsSeen();
    EXPECT_NE(std::find(reps.begin(), reps.end(), static_cast<int>(Step::VACATED)), reps.end());
}

// A vacate order still queued when its step is filed Idle is purged with
// the step's other queued work.
TEST_F(PurgeVacate, AStepFiledIdlePurgesItsQueuedVacateOrder)
{
    ScheddStep* ss = makeStep(40, {"m0"}, Step::RUNNING, Status::RUNNING);
    ASSERT_NE(ss, nullptr);
    MachineQueue* q = d->startdQueueFor(string("m0"));
    q->blockQueue();
    d->purgeCommand("m0");
    fileIdleWhileQueued(ss, q);
    EXPECT_TRUE(received().empty());
}

}  // namespace

namespace {

// Purge (71) as kwctl sends it, from connections that authenticated
// different senders: the acknowledgement 1 always, the purge only for an
// administrator, whatever uid and name the request carries.
TEST_F(ScheddControl, OnlyAnAuthenticatedAdministratorPurgesAndEveryoneIsAcknowledged)
{
    kw_add_administrator("vxctladm");
    struct Row {
        const char* what;
        bool authenticated;
        const char* user;
        std::vector<std::string> hosts;
        int purges;   // "Purging machine" lines
        int refused;  // "Only KW admin" lines
        int none;     // "No host specified" lines
    };
    const std::vector<Row> rows = {
        {"an administrator, two hosts in order", true, "vxctladm", {"m0", "nosuch.example"}, 2, 0, 0},
        {"a user naming the administrator in the request", true, "vxctlusr", {"m0"}, 0, 1, 0},
        {"no authenticated identity", false, "", {"m0"}, 0, 1, 0},
        {"an administrator, no host", true, "vxctladm", {}, 0, 0, 1},
    };
    // m0 is known (a step ended there); nothing is left on it to vacate.
    ASSERT_NE(makeStep(50, {"m0"}, Step::COMPLETE_PENDING, Status::COMPLETED), nullptr);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        datum in{nullptr, 0};
        {
            KwStream enc(&in, XDR_ENCODE);
            CtlParms* p = new CtlParms();
            p->get_ref("test");
            p->operation = CtlParms::CTL_PURGE;
            p->senderUid = 0;
            p->senderName = "vxctladm";
            for (const std::string& h : r.hosts) p->hostList.insert(string(h.c_str()));
            Element* const e = p;
            EXPECT_TRUE(enc.route(e) && enc.endofrecord(TRUE));
            p->rel_ref("test");
        }
        unsigned int sent = in.dsize;
        LogCapture log(D_ALWAYS);
        {
            KwStream dec(&in, XDR_DECODE);
            if (r.authenticated) {
                Identity who;
                who.set(Identity::MUNGE, 1000, 1000, r.user, "m9");
                dec.setIdentity(who);
            }
            EXPECT_EQ(d->controlCommand(dec), 1);
        }
        // The answer is one integer, 1.
        ASSERT_GT(static_cast<unsigned int>(in.dsize), sent);
        {
            datum out{in.dptr + sent, static_cast<int>(in.dsize - sent)};
            KwStream dec(&out, XDR_DECODE);
            int answer = 0;
            EXPECT_TRUE(dec.route(answer));
            EXPECT_EQ(answer, 1);
        }
        free(in.dptr);
        EXPECT_EQ(log.count("PURGE: Purging machine"), r.purges);
        EXPECT_EQ(log.count("PURGE: Only KW admin is permitted to issue control commands."), r.refused);
        EXPECT_EQ(log.count("PURGE: No host specified."), r.none);
        if (r.purges == 2) {
            std::vector<std::string> l = log.lines();
            size_t first = 0, second = 0;
            for (size_t i = 0; i < l.size(); i++) {
                if (l[i].find("Purging machine m0.") != std::string::npos) first = i + 1;
                if (l[i].find("Purging machine nosuch.example.") != std::string::npos) second = i + 1;
            }
            EXPECT_TRUE(first != 0 && first < second);
            EXPECT_EQ(log.count("PURGE: All transactions to machine m0 are purged."), 1);
            EXPECT_EQ(log.count("PURGE: Machine nosuch.example not known. Purge complete."), 1);
        } else {
            EXPECT_EQ(log.count("are purged"), 0);
        }
    }
    kw_clear_administrators();
}

// A step rejected up to the limit under a hold action is held here and the
// negotiator asked to hold it too: one Hold request naming exactly that
// step, command type 2, number 58, the hold type of the setting.
TEST_F(ScheddControl, AStepHeldForItsRejectionsIsHeldAtTheNegotiatorToo)
{
    for (int holdType : {0, 1}) {
        SCOPED_TRACE(holdType ? "system hold" : "user hold");
        d->maxRejects = 2;
        d->rejectAction = 1;
        d->rejectHoldType = holdType;
        ScheddStep* ss = makeStep(60 + holdType, {"m0"}, Step::IDLE, Status::NONE);
        ASSERT_NE(ss, nullptr);
        KwMachine* m0 = machines.back();
        ss->Lock("test");
        for (int round = 1; round <= 2; round++) {
            ASSERT_EQ(d->markStepPending(ss), 1) << round;
            ss->step()->machineStatus(*m0)->state(Status::REJECTED);
            d->updateJobStatus(ss, Status::REJECTED, 0);
        }
        ss->UnLock("test");
        std::vector<ScheddHoldOutboundTransaction*> holds;
        for (OutboundTransAction* t : d->toNegotiator)
            if (auto* h = dynamic_cast<ScheddHoldOutboundTransaction*>(t)) holds.push_back(h);
        ASSERT_EQ(holds.size(), 1u);
        KwHoldParms* p = holds[0]->parms;
        EXPECT_EQ(holds[0]->getCommandCode(), CMD_Hold);
        EXPECT_EQ(p->commandType, 2);
        EXPECT_EQ(p->number, 58);
        EXPECT_EQ(p->holdType, holdType);
        // Sealed from the record as it is sent.
        EXPECT_EQ(ckptSealMatches(p), 1);
        ASSERT_EQ(p->lists[0].size(), 1);
        EXPECT_EQ(std::string(p->lists[0][0].chars()), std::string(ss->id().chars()));
        for (int i = 1; i < 4; i++) EXPECT_EQ(p->lists[i].size(), 0) << i;
        EXPECT_EQ(p->userList.size(), 0);
        EXPECT_EQ(p->hostList.size(), 0);
        for (OutboundTransAction* t : d->toNegotiator) {
            t->get_ref("test");
            t->rel_ref("test");
        }
        d->toNegotiator.clear();
    }
    // A whole job: its job list alone.
    d->holdJob(string("h.99"), 3);
    ASSERT_EQ(d->toNegotiator.size(), 1u);
    auto* h = dynamic_cast<ScheddHoldOutboundTransaction*>(d->toNegotiator[0]);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->parms->holdType, 3);
    EXPECT_EQ(h->parms->lists[0].size(), 0);
    ASSERT_EQ(h->parms->lists[1].size(), 1);
    EXPECT_EQ(std::string(h->parms->lists[1][0].chars()), "h.99");
}

// The hold request against a stand-in negotiator: 0 and -1 both end it;
// one that never answers is sent six times, then given up.
TEST_F(PurgeVacate, TheHoldRequestEndsOnEitherAnswerAndIsGivenUpAfterSixSends)
{
    for (int reply : {0, -1, -100}) {
        SCOPED_TRACE(reply);
        std::atomic<int> seen{0};
        FakeDaemon neg([&](int code, KwStream& s, int* keep) -> Element* {
            seen++;
            *keep = 0;
            if (code != CMD_Hold) return nullptr;
            if (reply == -100) {
                s.skiprecord();
                return nullptr;   // closed without an answer
            }
            return neg.replyInt(s, reply);
        });
        ASSERT_TRUE(neg.start());
        KwHoldParms* p = new KwHoldParms();
        p->get_ref("test");
        p->lists[0].insert(string("h.70.0"));
        ScheddHoldOutboundTransaction* t = new ScheddHoldOutboundTransaction(p);
        p->rel_ref("test");
        t->get_ref("test");
        LogCapture log(D_ALWAYS);
        EXPECT_TRUE(schedd_test::send_to_negotiator(t, neg.port()));
        if (reply == -100) {
            EXPECT_EQ(seen.load(), 6);
            EXPECT_EQ(log.count("SCHEDD_HOLD: Step h.70.0 tried to send to central manager 6 times. Giving up."), 1);
        } else {
            EXPECT_EQ(seen.load(), 1);
            EXPECT_EQ(t->answer, reply);
            EXPECT_EQ(log.count("Giving up"), 0);
        }
        t->rel_ref("test");
    }
}

}  // namespace
