// The execution daemons' usage updates (60): stored into the status of the
// sending machine, the step's totals recomputed once as many updates as the
// step has machines have come.
//
// The negotiator's terminate order (133): by its type a step is vacated,
// held or removed; for a step whose checkpoint is under way an interactive
// checkpointable step keeps running, its first machine's execution daemon
// gets the abort (94, type 6), and the step is removed only when the
// checkpoint's outcome comes in, whatever it is. Any other step is removed
// at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "ckpt_report.h"
#include "fake_daemon.h"
#include "free_port.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "log_capture.h"
#include "munge_fixture.h"
#include "records/command/cmd_parms.h"
#include "records/job/status.h"
#include "spooled_daemon_fixture.h"
#include "trans/ckpt_inbound_transactions.h"

using namespace schedd_test;

namespace {

class TerminateDuringCkpt : public RecordingDaemonTest {
protected:
    TerminateDuringCkpt() : RecordingDaemonTest("schedd-ckpt-abort") {}
    void SetUp() override
    {
        if (!MungeDaemon::shared()) GTEST_SKIP() << "no munged for the connections";
        RecordingDaemonTest::SetUp();
        // The orders are one-way and follow one another on one connection:
        // the fake reads them all, or one written before it closed is lost.
        startd = std::make_unique<FakeDaemon>([this](int, KwStream& s, int*) -> Element* {
            return startd->takeRequest(s);
        });
        ASSERT_TRUE(startd->start());
        d->useStartdAt("127.0.0.1", startd->port());
    }
    void TearDown() override
    {
        if (d) d->settle();
        RecordingDaemonTest::TearDown();
    }
    // A Running step of job n on m1 (none: no machine), interactive or
    // batch, checkpointable or not, with a checkpoint under way or not.
    KvStep* step(int n, bool onMachine, int jobType, int checkpoint, int ckptRunning)
    {
        std::vector<std::string> on;
        if (onMachine) on.push_back("m1");
        ScheddStep* ss = makeStep(n, on, Step::RUNNING, Step::RUNNING);
        if (!ss) return nullptr;
        KvStep* st = ss->step();
        st->job()->jobType = jobType;
        st->stepVars()->checkpoint = checkpoint;
        st->ckptRunning = ckptRunning;
        return st;
    }
    // The order as the negotiator sends it; its answer.
    int terminate(KvStep* st, int type)
    {
        datum in{nullptr, 0};
        {
            KwStream enc(&in, XDR_ENCODE);
            string id = st->id(), user("alice");
            enc.route(id);
            enc.route(user);
            enc.route(type);
            EXPECT_TRUE(enc.endofrecord(TRUE));
        }
        const int sent = in.dsize;
        {
            KwStream dec(&in, XDR_DECODE);
            d->jobTerminateCommand(dec);
        }
        int answer = 0;
        if (in.dsize > sent) {
            datum back{static_cast<char*>(malloc(in.dsize - sent)), in.dsize - sent};
            memcpy(back.dptr, in.dptr + sent, back.dsize);
            KwStream r(&back, XDR_DECODE);
            r.route(answer);
            free(back.dptr);
        }
        free(in.dptr);
        return answer;
    }
    // What the execution daemon has had once n orders came (or 5 s).
    std::vector<FakeDaemon::Request> startdGot(size_t n)
    {
        std::vector<FakeDaemon::Request> got;
        for (int i = 0; i < 500; ++i) {
            got = startd->requests();
            if (got.size() >= n) break;
            usleep(10000);
        }
        return got;
    }
    std::vector<std::string> orders()
    {
        std::lock_guard<std::mutex> g(d->m);
        return d->orders;
    }
    std::unique_ptr<FakeDaemon> startd;
};

TEST_F(TerminateDuringCkpt, AnInteractiveCheckpointingStepGetsTheAbortAndIsRemovedWhenTheCheckpointEnds)
{
    LogCapture log(D_SCHEDD);
    KvStep* st = step(1, true, Job::INTERACTIVE, StepVars::CHECKPOINT_YES, 1);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(terminate(st, 0), 1);

    std::vector<FakeDaemon::Request> got = startdGot(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, CMD_CkptOrder);
    CkptParms* p = dynamic_cast<CkptParms*>(got[0].record);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->stepId.chars()), st->id().chars());
    EXPECT_EQ(p->orderType, CkptParms::CKPT_ABORT);
    EXPECT_EQ(p->transactionCode, CMD_CkptOrder);
    EXPECT_TRUE(ckptSealMatches(p));
    EXPECT_EQ(log.count(std::string(st->id().chars()) + " Queuing checkpoint abort order to Startd on machine m1."),
              1);

    // The step runs on, marked, until the checkpoint's outcome is known.
    EXPECT_EQ(st->state(), Step::RUNNING);
    EXPECT_EQ(st->removeAfterCkpt, 1);
    EXPECT_TRUE(orders().empty());
    hand_ckpt_report(st->id(), CkptUpdateData::ENDED, -1, 100, 105);
    EXPECT_EQ(st->state(), Step::REMOVE_PENDING);
    EXPECT_EQ(orders(), (std::vector<std::string>{"53@m1"}));
    EXPECT_EQ(st->removeAfterCkpt, 0);
}

TEST_F(TerminateDuringCkpt, TheMarkedStepIsRemovedWhateverTheCheckpointsOutcomeAndKind)
{
    struct Case {
        const char* what;
        int event, returnCode, orderType;
    };
    // A good checkpoint of a kind that goes on afterwards (hold, vacate)
    // removes the step too: the terminate order was taken.
    const Case cases[] = {
        {"failed to start", CkptUpdateData::START_FAILED, 0, CkptParms::CKPT_DEFAULT},
        {"ended well, plain", CkptUpdateData::ENDED, 0, CkptParms::CKPT_DEFAULT},
        {"ended well, and hold", CkptUpdateData::ENDED, 0, CkptParms::CKPT_AND_HOLD},
        {"ended well, interval (no order)", CkptUpdateData::ENDED, 0, CkptParms::CKPT_NONE},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Not a checkpoint-product step: the removal does not depend on it.
        KvStep* st = step(n++, true, Job::INTERACTIVE, StepVars::CHECKPOINT_YES, 1);
        ASSERT_NE(st, nullptr);
        st->ckptOrderType = c.orderType;
        EXPECT_EQ(terminate(st, 0), 1);
        EXPECT_EQ(st->state(), Step::RUNNING);
        hand_ckpt_report(st->id(), c.event, c.returnCode, 100, 105);
        EXPECT_EQ(st->state(), Step::REMOVE_PENDING);
    }
    EXPECT_EQ(startdGot(4).size(), 4u);
}

TEST_F(TerminateDuringCkpt, OtherStepsAreRemovedAtOnceWithoutAnAbort)
{
    struct Case {
        const char* what;
        int jobType, checkpoint, running;
    };
    const Case cases[] = {
        {"batch step", Job::BATCH, StepVars::CHECKPOINT_YES, 1},
        {"no checkpoint under way", Job::INTERACTIVE, StepVars::CHECKPOINT_YES, 0},
        {"not checkpointable", Job::INTERACTIVE, StepVars::CHECKPOINT_NO, 1},
        // 0 is a kind of checkpointing (the user's), not "no".
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KvStep* st = step(n, true, c.jobType, c.checkpoint, c.running);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(terminate(st, 0), 1);
        EXPECT_EQ(st->state(), Step::REMOVE_PENDING);
        EXPECT_EQ(st->removeAfterCkpt, 0);
        n++;
    }
    KvStep* user = step(n, true, Job::INTERACTIVE, StepVars::USER_INITIATED, 1);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(terminate(user, 0), 1);
    EXPECT_EQ(user->state(), Step::RUNNING);
    EXPECT_EQ(user->removeAfterCkpt, 1);
    EXPECT_EQ(startdGot(1).size(), 1u);
}

TEST_F(TerminateDuringCkpt, AStepWithoutMachinesIsMarkedAndNothingIsQueued)
{
    LogCapture log(D_SCHEDD);
    KvStep* st = step(1, false, Job::INTERACTIVE, StepVars::CHECKPOINT_YES, 1);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(terminate(st, 0), 1);
    EXPECT_EQ(st->removeAfterCkpt, 1);
    EXPECT_EQ(st->state(), Step::RUNNING);
    EXPECT_EQ(log.count("Queuing checkpoint abort order"), 0);
    usleep(200000);
    EXPECT_TRUE(startd->requests().empty());
}

TEST_F(TerminateDuringCkpt, AnAbortThatCannotBeDeliveredLeavesTheCheckpointRunning)
{
    QueueDefaults quick(1, 5, 10);
    d->useStartdAt("127.0.0.1", free_loopback_port());
    LogCapture log(D_SCHEDD);
    KvStep* st = step(1, true, Job::INTERACTIVE, StepVars::CHECKPOINT_YES, 1);
    ASSERT_NE(st, nullptr);
    st->ckptOrderType = CkptParms::CKPT_AND_HOLD;
    EXPECT_EQ(terminate(st, 0), 1);
    const std::string given = std::string(st->id().chars()) + " The checkpoint abort order cannot be sent";
    for (int i = 0; i < 1000 && log.count(given) == 0; ++i) usleep(10000);
    ASSERT_EQ(log.count(given), 1);
    // Still checkpointing, as the execution side is: its outcome removes it.
    ScheddStep* ss = d->findStep(st->id(), "test");
    ss->Lock("test");  // the failure's handler is done with the step
    EXPECT_EQ(st->ckptRunning, 1);
    EXPECT_EQ(st->ckptOrderType, CkptParms::CKPT_AND_HOLD);
    EXPECT_EQ(st->removeAfterCkpt, 1);
    EXPECT_EQ(st->state(), Step::RUNNING);
    ss->UnLock("test");
    ss->rel_stepRef("test");
    hand_ckpt_report(st->id(), CkptUpdateData::ENDED, 0, 100, 105);
    EXPECT_EQ(st->state(), Step::REMOVE_PENDING);
}


// The terminate types on a step with no checkpoint under way: 1 vacates,
// 2 and 3 vacate on user or system hold, any other type changes nothing
// but the step's messages; an interactive step is removed whatever the
// type, on no hold.
TEST_F(TerminateDuringCkpt, EachTerminateTypeVacatesHoldsOrRemovesTheStep)
{
    struct Case {
        const char* what;
        int jobType, type, state;
        unsigned int holds;
        int notVacatedLine;
    };
    const unsigned int USER = Step::USER_HOLD, SYSTEM = Step::SYSTEM_HOLD;
    const Case cases[] = {
        {"vacate", Job::BATCH, 1, Step::VACATE_PENDING, 0, 0},
        {"vacate on user hold", Job::BATCH, 2, Step::VACATE_PENDING, USER, 0},
        {"vacate on system hold", Job::BATCH, 3, Step::VACATE_PENDING, SYSTEM, 0},
        {"unknown type", Job::BATCH, 5, Step::RUNNING, 0, 0},
        {"interactive vacate", Job::INTERACTIVE, 1, Step::REMOVE_PENDING, 0, 1},
        {"interactive vacate on hold", Job::INTERACTIVE, 2, Step::REMOVE_PENDING, 0, 1},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(D_ALWAYS);
        KvStep* st = step(n++, true, c.jobType, StepVars::CHECKPOINT_NO, 0);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(terminate(st, c.type), 1);
        EXPECT_EQ(st->state(), c.state);
        EXPECT_EQ(st->flags() & (USER | SYSTEM), c.holds);
        EXPECT_EQ(log.count(std::string("Interactive step ") + st->id().chars() +
                            " can not be vacated, the step will be removed."),
                  c.notVacatedLine);
        string said;
        st->getMessages(said);
        EXPECT_NE(std::string(said.chars()).find("alice"), std::string::npos) << said.chars();
    }
}

class AcctUpdates : public SpooledDaemonTest<PlainDaemon> {
protected:
    AcctUpdates() : SpooledDaemonTest("schedd-acct") {}
    void TearDown() override
    {
        steps.release();
        SpooledDaemonTest::TearDown();
    }
    // One update of the step from the machine, authenticated there, with
    // that step usage; the int answered (-1000: none).
    int update(const std::string& stepId, const char* from, int utime)
    {
        Status* st = new Status();
        st->get_ref("test");
        st->state(Status::RUNNING);
        DispatchUsage* u = DispatchUsage::make();
        u->stepUsage.utime_sec = utime;
        st->dispatchUsage(u);
        Machine* peer = Machine::get_machine(from);
        const int answer = int_answer_of(
            [&](KwStream& enc) {
                string id(stepId.c_str());
                Element* const e = st;
                EXPECT_TRUE(enc.route(id) && enc.route(e));
            },
            [&](KwStream& dec) {
                Identity who;
                who.set(Identity::MUNGE, 0, 0, "root", from);
                dec.setIdentity(who);
                d->acctUpdateCommand(dec, peer);
            });
        peer->rel_ref("test");
        st->rel_ref("test");
        return answer;
    }
    FiledSteps steps;
};

// The counter counts updates, not machines: two from a1 and one from a2
// make the three of a step on three machines; a fourth counts from 0
// again. A step not held is answered 0, a machine not of the step 1, and
// neither is counted.
TEST_F(AcctUpdates, TheTotalsAreRecomputedAfterAsManyUpdatesAsTheStepHasMachines)
{
    ScheddStep* ss = steps.make(d, 1, {"a1", "a2", "a3"}, Step::RUNNING, Status::RUNNING);
    ASSERT_NE(ss, nullptr);
    const std::string id = ss->step()->id().chars();
    struct {
        const char* what;
        std::string step;
        const char* from;
        int answer, counter;
        bool recomputed;
    } rows[] = {
        {"first from a1", id, "a1", 1, 1, false},
        {"second from a1", id, "a1", 1, 2, false},
        {"a step not held", "h.99.0", "a2", 0, 2, false},
        {"a machine not of the step", id, "zz", 1, 2, false},
        {"first from a2", id, "a2", 1, 0, true},
        {"the next round", id, "a3", 1, 1, false},
    };
    int totals = 0;
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(update(r.step, r.from, 10), r.answer);
        EXPECT_EQ(ss->usageUpdates, r.counter);
        const int now = ss->step()->stepUsageTotal->utime_sec;
        EXPECT_EQ(now != totals, r.recomputed) << now;
        totals = now;
    }
}

}  // namespace
