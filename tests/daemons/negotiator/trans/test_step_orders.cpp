// The point orders about one step (flags 4, priority 5, terminate 133,
// remove 6, preempt 95, resume 96) and the refetch (116) as a job queue
// daemon on loopback receives them: their items in order, the
// acknowledgement that must be 1, a refusal that is sent again a bounded
// number of times without holding up the orders behind it, and a refetch
// given up once its daemon is marked down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "trans/move_job_outbound_transaction.h"
#include "trans/outbound_step_trans_action.h"
#include "trans/refetch_jobs_outbound_tx.h"
#include "fake_daemon.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/vector.h"
#include "kwapi/trans/machine_queue.h"
#include "log_capture.h"
#include "munge_fixture.h"
#include "records/command/cmd_parms.h"
#include "records/machine/machine.h"

namespace {

// One cm serves every test in this program. It is built on the first call and never deleted, so
// whatever a test files in its queues stays there for the next test unless the test takes it out
// again.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// One order as received: its code, the strings and the integers in order.
struct Received {
    int code = 0;
    // An item that cannot be read is not added, so a record that ends too early shows as a shorter
    // list and fails the comparison.
    std::vector<std::string> texts;
    std::vector<int> ints;
};

// Fixture that joins a real MachineQueue to a scripted daemon on loopback. The daemon's handler
// writes down what it receives and answers; the tests queue orders, wait in drain() and then
// compare got() with what they expect. The received list is shared by both sides and is touched
// only under mtx.
class StepOrdersWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip returns from SetUp at once, but gtest still runs TearDown, which therefore has to
        // cope with step and schedd being null.
        if (!MungeDaemon::shared())
            GTEST_SKIP() << "no munged available";
        daemon_object();
        // A limit of 3 attempts with waits of 20 to 50 ms lets the refused orders run out of
        // retries well within the drain time. The tests build their queues after this point.
        MachineQueue::setDefaultRetry(3, 20, 50);
        MachineQueue::setDefaultConnectTimeout(2000);
        log.reset(new LogCapture(D_ALWAYS | D_FULLDEBUG));
        fake.reset(new FakeDaemon([this](int code, KwStream& s, int* keep) -> Element* {
            Received r;
            r.code = code;
            string id, text;
            int value = 0;
            // These two orders carry a whole parameter object instead of a step identifier, so
            // they have to be taken out before the shared code below tries to read a string.
            if (code == CMD_ModifyJob || code == CMD_MoveJob) {
                // One parameter record; only the move is answered.
                Element* e = nullptr;
                if (Element::route_decode(s, e)) {
                    if (auto* m = dynamic_cast<KwModifyParms*>(e))
                        r.texts = {m->stepList[0].chars(), m->values[0].chars()};
                    if (auto* m = dynamic_cast<KwMoveJobParms*>(e))
                        r.texts = {m->jobId.chars(), m->targetCluster.chars()};
                    // The texts were copied out above, so the decoded object is no longer needed;
                    // taking and giving back a reference lets go of it.
                    if (Context* c = dynamic_cast<Context*>(e)) {
                        c->get_ref("test");
                        c->rel_ref("test");
                    }
                }
                // Drops whatever is left of the record, so that unread items are not taken for the
                // start of the next one.
                s.skiprecord();
                {
                    std::lock_guard<std::mutex> g(mtx);
                    received.push_back(r);
                }
                // A modify order gets no answer and returns without writing; a move waits for its
                // integer, and 1 means accepted.
                if (code == CMD_MoveJob) {
                    int ack = 1;
                    s.encode();
                    xdr_int(s.xdr(), &ack);
                    s.endofrecord(TRUE);
                }
                return nullptr;
            }
            if (code == CMD_RefetchJobsTx) {
                // The flag, then the names only when it is 1.
                Vector<string> names(0, 5);
                if (s.route(value)) r.ints.push_back(value);
                if (value == 1 && names.route(s))
                    for (int i = 0; i < names.size(); i++) r.texts.push_back(names[i].chars());
            } else if (s.route(id))
                r.texts.push_back(id.chars());
            if (code == CMD_RefetchJobsTx || code == CMD_JobResume) {
                // Nothing more in the record.
            } else if (code == CMD_JobPrio) {
                if (s.route(value)) r.ints.push_back(value);
            } else if (code == CMD_JobFlags) {
                // The flags, then the hold times of the announced version.
                int v = version.load();
                // The record does not say how many items it has, so the test sets version to match
                // the queue. With 160 the loop reads three integers, the flags and two hold
                // values; with 0, the unset value, it reads the flags alone.
                int items = v >= 161 ? 4 : v >= 160 ? 3 : 1;
                for (int i = 0; i < items && s.route(value); i++) r.ints.push_back(value);
            } else {
                if (s.route(text)) r.texts.push_back(text.chars());
                // A terminate order has one item more than a preempt or remove order: the integer
                // kind after the name.
                if (code == CMD_JobTerminate && s.route(value)) r.ints.push_back(value);
            }
            s.skiprecord();
            int ack;
            {
                // The order is written down before the answer goes out, so a test that sees the
                // acknowledgement also finds the record in got().
                std::lock_guard<std::mutex> g(mtx);
                received.push_back(r);
                // Only a priority order can be refused, through prioAnswer; the others that reach
                // this point are answered 1.
                ack = code == CMD_JobPrio ? prioAnswer : 1;
            }
            (void)keep;
            s.encode();
            xdr_int(s.xdr(), &ack);
            s.endofrecord(TRUE);
            return nullptr;
        }));
        ASSERT_TRUE(fake->start());
        schedd = dynamic_cast<cmMachine*>(Machine::get_machine("orders.schedd"));
        // Some tests end with this bit cleared. Setting it again here keeps their outcome from
        // reaching a later test through the machine record.
        schedd->stateFlags |= cmMachine::SCHEDD_UP;
        schedd->state = 0;
        step = new cmStep("orders.schedd.4.0");
        step->get_ref("test");
    }
    void TearDown() override
    {
        // Both pointers are null when SetUp skipped or failed before reaching them.
        if (step) step->rel_ref("test");
        if (schedd) schedd->rel_ref("test");
        // The daemon has to go here, while the rest of the fixture is alive. Its handler uses mtx,
        // received and version, which are declared after fake and would otherwise be destroyed
        // before it.
        fake.reset();
        log.reset();
        // The retry defaults belong to the class, not to one queue, so they are put back for the
        // other tests in the program.
        MachineQueue::setDefaultRetry(MachineQueue::DEFAULT_RETRY_LIMIT, MachineQueue::DEFAULT_BACKOFF_INITIAL_MS,
                                      MachineQueue::DEFAULT_BACKOFF_MAX_MS);
    }
    // Builds a new queue to the fake daemon on each call, so that a protocol version set on one
    // queue does not carry over to the next. The caller owns it.
    std::unique_ptr<MachineQueue> queue()
    {
        return std::unique_ptr<MachineQueue>(
            new MachineQueue(MachineQueue::STREAM_QUEUE, schedd->name.chars(), "127.0.0.1", fake->port()));
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mtx);
        received.clear();
    }
    // Returns a copy, so that the caller can index and compare it without holding the lock.
    std::vector<Received> got()
    {
        std::lock_guard<std::mutex> g(mtx);
        return received;
    }

    std::unique_ptr<LogCapture> log;
    std::unique_ptr<FakeDaemon> fake;
    std::mutex mtx;
    std::vector<Received> received;
    int prioAnswer = 1;
    std::atomic<int> version{0};   // the version the queue announces, when set
    cmMachine* schedd = nullptr;
    cmStep* step = nullptr;
};

TEST_F(StepOrdersWire, EachOrderCarriesItsItemsInOrder)
{
    step->prio = 42;
    std::unique_ptr<MachineQueue> q = queue();
    JobPrioCommand* prio = new JobPrioCommand(step);
    JobTerminateCommand* removal = new JobTerminateCommand(step, 0, "root");
    JobTerminateCommand* vacate = new JobTerminateCommand(step, 2, "Vorlane");
    JobRemoveCommand* remove = new JobRemoveCommand(CMD_JobRemove, step, "alice");
    std::vector<OutboundTransAction*> all{prio, removal, vacate, remove};
    for (OutboundTransAction* t : all) {
        // The test keeps its own reference because the acknowledgement is read after the queue has
        // finished with the order; without it the order could already be gone.
        t->get_ref("test");
        q->enQueue(t, schedd);
    }
    ASSERT_TRUE(q->drain(10000));

    std::vector<Received> r = got();
    // This has to be fatal, since the checks below index up to r[3].
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].code, CMD_JobPrio);
    EXPECT_EQ(r[0].texts, (std::vector<std::string>{"orders.schedd.4.0"}));
    EXPECT_EQ(r[0].ints, (std::vector<int>{42}));
    EXPECT_EQ(r[1].code, CMD_JobTerminate);
    EXPECT_EQ(r[1].texts, (std::vector<std::string>{"orders.schedd.4.0", "root"}));
    EXPECT_EQ(r[1].ints, (std::vector<int>{0}));
    EXPECT_EQ(r[2].ints, (std::vector<int>{2}));   // the kind goes as given
    EXPECT_EQ(r[3].code, CMD_JobRemove);
    EXPECT_EQ(r[3].texts, (std::vector<std::string>{"orders.schedd.4.0", "alice"}));
    EXPECT_TRUE(r[3].ints.empty());

    EXPECT_EQ(prio->acknowledgement, 1);
    EXPECT_EQ(remove->acknowledgement, 1);
    EXPECT_EQ(log->count("Sent JOB_PRIO (5) for orders.schedd.4.0"), 1);
    // The word logged for a terminate order follows its kind: 0 gives JOB_REMOVE and 2 gives
    // JOB_VACATE, both with code 133. The remove order logs JOB_REMOVE too, and only its code 6
    // tells the two apart.
    EXPECT_EQ(log->count("Sent JOB_REMOVE (133) for orders.schedd.4.0 by root"), 1);
    EXPECT_EQ(log->count("Sent JOB_VACATE (133) for orders.schedd.4.0 by Vorlane"), 1);
    EXPECT_EQ(log->count("Sent JOB_REMOVE (6) for orders.schedd.4.0 by alice"), 1);
    for (OutboundTransAction* t : all) t->rel_ref("test");
}

// The preempt order names the step and the step its preemption makes room
// for (empty for a user's hold); the resume order names the step alone. A
// refetch names the clusters, or sends its flag 0 and nothing else.
TEST_F(StepOrdersWire, PreemptResumeAndRefetchCarryTheirItemsAlone)
{
    std::unique_ptr<MachineQueue> q = queue();
    // With its cluster list left empty this refetch sends flag 0 and no names; the one filled
    // below sends flag 1 and then A and B.
    RefetchJobsOutboundTx* every = new RefetchJobsOutboundTx();
    RefetchJobsOutboundTx* named = new RefetchJobsOutboundTx();
    named->clusters.insert(string("A"));
    named->clusters.insert(string("B"));
    std::vector<OutboundTransAction*> all{new PreemptJobOutboundTransaction(step, string("orders.schedd.9.0")),
                                          new PreemptJobOutboundTransaction(step, string("")),
                                          new ResumeJobOutboundTransaction(step), every, named};
    for (OutboundTransAction* t : all) {
        t->get_ref("test");
        q->enQueue(t, schedd);
    }
    ASSERT_TRUE(q->drain(10000));
    struct Row {
        int code;
        std::vector<std::string> texts;
        std::vector<int> ints;
    } rows[] = {
        {CMD_PreemptJob, {"orders.schedd.4.0", "orders.schedd.9.0"}, {}},
        {CMD_PreemptJob, {"orders.schedd.4.0", ""}, {}},
        {CMD_JobResume, {"orders.schedd.4.0"}, {}},
        {CMD_RefetchJobsTx, {}, {0}},
        {CMD_RefetchJobsTx, {"A", "B"}, {1}},
    };
    std::vector<Received> r = got();
    ASSERT_EQ(r.size(), sizeof rows / sizeof rows[0]);
    for (size_t i = 0; i < r.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i].code, rows[i].code);
        EXPECT_EQ(r[i].texts, rows[i].texts);
        EXPECT_EQ(r[i].ints, rows[i].ints);
    }
    // The word is spelled as in the refetch's failure line, so a count of 0 means that no refetch
    // failed to be sent.
    EXPECT_EQ(log->count("tranaaction"), 0);
    for (OutboundTransAction* t : all) t->rel_ref("test");
}

// A refetch that cannot reach its job queue daemon is sent again while the
// daemon's machine is marked up; once it is not, it is given up with its
// line.
TEST_F(StepOrdersWire, ARefetchIsRetriedOnlyWhileItsDaemonIsMarkedUp)
{
    // A bound port that listens to nobody: every connection is refused.
    int closed = socket(AF_INET, SOCK_STREAM, 0);
    // The socket stays open until the end of the test, which keeps the port from being given to
    // another program that might listen on it.
    ASSERT_GE(closed, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // The bind asked for port 0, so the system chose one; it is read back here for the queue to
    // connect to.
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len), 0);
    for (int up : {1, 0}) {
        SCOPED_TRACE(up);
        if (up)
            schedd->stateFlags |= cmMachine::SCHEDD_UP;
        else
            schedd->stateFlags &= ~cmMachine::SCHEDD_UP;
        log->clear();
        std::unique_ptr<MachineQueue> q(
            new MachineQueue(MachineQueue::STREAM_QUEUE, schedd->name.chars(), "127.0.0.1", ntohs(a.sin_port)));
        // No reference is taken, so the order belongs to the queue and must not be touched after
        // enQueue; the outcome is read from the log instead.
        RefetchJobsOutboundTx* t = new RefetchJobsOutboundTx();
        t->clusters.insert(string("A"));
        q->enQueue(t, schedd);
        ASSERT_TRUE(q->drain(10000));
        const int failures = log->count("RefetchJobsOutboundTx::reInit(int): Failed to send tranaaction to schedd on "
                                        "orders.schedd.");
        const int down = log->count("Schedd on orders.schedd is down. transaction will not be retried.");
        if (up) {
            // Two failure lines prove at least one resend. The order is still dropped in the end,
            // or the drain above would not have succeeded.
            EXPECT_GE(failures, 2);
            EXPECT_EQ(down, 0);
        } else {
            EXPECT_EQ(failures, 1);
            EXPECT_EQ(down, 1);
        }
    }
    schedd->stateFlags |= cmMachine::SCHEDD_UP;
    close(closed);
}

TEST_F(StepOrdersWire, FlagsAreMaskedAndCarryTheHoldTimesThePeersVersionReads)
{
    // The three extra bits, 0x80000000, 0x2000 and 0x20, all lie outside the mask 0x1ffd01f, so
    // they must vanish on the way and leave no more than the two hold bits.
    step->stepFlags = 0x80002020u | Step::USER_HOLD | Step::SYSTEM_HOLD;
    // The three hold values differ from one another, so an exchange of two of them on the wire
    // would be noticed.
    step->userHoldTime = 70;
    step->userHoldStart = 1000;
    step->systemHoldStart = 2000;
    const int masked = static_cast<int>((0x80002020u | Step::USER_HOLD | Step::SYSTEM_HOLD) & 0x1ffd01fu);
    struct Row {
        int version;
        std::vector<int> items;
    } rows[] = {
        {159, {masked}},
        {160, {masked, 70, 1000}},
        {161, {masked, 70, 1000, 2000}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.version);
        clear();
        // The daemon's idea of the version and the queue's have to be set to the same value before
        // the order is queued, or the handler would read the wrong number of items.
        version = r.version;
        std::unique_ptr<MachineQueue> q = queue();
        q->setProtocolVersion(r.version);
        JobFlagsCommand* t = new JobFlagsCommand(step);
        t->get_ref("test");
        q->enQueue(t, schedd);
        ASSERT_TRUE(q->drain(10000));
        std::vector<Received> got_ = got();
        ASSERT_EQ(got_.size(), 1u);
        EXPECT_EQ(got_[0].code, CMD_JobFlags);
        EXPECT_EQ(got_[0].texts, (std::vector<std::string>{"orders.schedd.4.0"}));
        EXPECT_EQ(got_[0].ints, r.items);
        t->rel_ref("test");
    }
    char hex[16];
    snprintf(hex, sizeof hex, "%x", static_cast<unsigned int>(masked));
    // The log is not cleared between the rows, so the count is one line for each of the three
    // versions.
    EXPECT_EQ(log->count("Sent JOB_FLAGS (4) for orders.schedd.4.0"), 3);
    EXPECT_EQ(log->count(std::string("Sending _flags value ") + hex + " for orders.schedd.4.0 to Schedd"), 3);
}

TEST_F(StepOrdersWire, ARefusedPriorityIsResentBoundedlyWithoutBlockingTheNext)
{
    // The daemon answers 0 to every priority order: it is sent the queue's
    // retry limit of times (3 here) and then dropped; the terminate order
    // queued behind it goes meanwhile.
    prioAnswer = 0;
    std::unique_ptr<MachineQueue> q = queue();
    JobPrioCommand* prio = new JobPrioCommand(step);
    JobTerminateCommand* term = new JobTerminateCommand(step, 1, "root");
    prio->get_ref("test");
    term->get_ref("test");
    q->enQueue(prio, schedd);
    q->enQueue(term, schedd);
    ASSERT_TRUE(q->drain(10000));

    std::vector<Received> r = got();
    std::vector<int> codes;
    for (const Received& x : r) codes.push_back(x.code);
    // Three sendings of the priority order and one of the terminate order make four. The terminate
    // order comes second because the first resend waits out its pause.
    ASSERT_EQ(codes.size(), 4u);
    EXPECT_EQ(codes[0], CMD_JobPrio);
    EXPECT_EQ(codes[1], CMD_JobTerminate);   // not held up by the refusal
    EXPECT_EQ(std::count(codes.begin(), codes.end(), CMD_JobPrio), 3);
    EXPECT_EQ(prio->acknowledgement, 0);
    EXPECT_EQ(term->acknowledgement, 1);
    EXPECT_EQ(log->count("Transaction JobPrio (5) to orders.schedd dropped after 3 attempts"), 1);
    prio->rel_ref("test");
    term->rel_ref("test");

    // Once the daemon is marked down a refused order is not sent again.
    clear();
    // This changes the mark on the machine record, not the daemon, which still listens and still
    // answers 0. The order is therefore received once and refused, and the mark alone stops the
    // resend.
    schedd->stateFlags &= ~cmMachine::SCHEDD_UP;
    prio = new JobPrioCommand(step);
    prio->get_ref("test");
    q->enQueue(prio, schedd);
    ASSERT_TRUE(q->drain(10000));
    EXPECT_EQ(got().size(), 1u);
    prio->rel_ref("test");
}

TEST_F(StepOrdersWire, ModifyAndMoveOrdersCarryTheirParametersWhole)
{
    std::unique_ptr<MachineQueue> q = queue();
    KwModifyParms* mp = new KwModifyParms();
    mp->kinds.insert(18);
    mp->values.insert(string("HTC_VN"));
    mp->stepList.insert(string("orders.schedd.4.0"));
    KwMoveJobParms* vp = new KwMoveJobParms();
    vp->jobId = "orders.schedd.4";
    vp->targetCluster = "far";
    Vector<cmStep*> steps(0, 5);
    steps.insert(step);
    // The count is compared with this starting value rather than with a fixed number, since the
    // step already has the fixture's reference.
    int refs = step->display_ref();
    ModifyJobOutboundTransaction* modify = new ModifyJobOutboundTransaction(mp);
    MoveJobOutboundTransaction* move = new MoveJobOutboundTransaction(vp, schedd, steps);
    EXPECT_EQ(step->display_ref(), refs + 1) << "the move holds its steps";
    // The casts give both list elements one type; a braced list of two different pointer types
    // would not compile here.
    for (OutboundTransAction* t : {static_cast<OutboundTransAction*>(modify), static_cast<OutboundTransAction*>(move)}) {
        t->get_ref("test");
        q->enQueue(t, schedd);
    }
    ASSERT_TRUE(q->drain(10000));
    std::vector<Received> r = got();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].code, CMD_ModifyJob);
    EXPECT_EQ(r[0].texts, (std::vector<std::string>{"orders.schedd.4.0", "HTC_VN"}));
    EXPECT_EQ(r[1].code, CMD_MoveJob);
    EXPECT_EQ(r[1].texts, (std::vector<std::string>{"orders.schedd.4", "far"}));
    EXPECT_EQ(log->count("Sending Modify data to Schedd."), 1);
    EXPECT_EQ(log->count("Error routing"), 0);
    modify->rel_ref("test");
    // This gives up the last reference to the move, whose end releases the step; the check below
    // depends on that.
    move->rel_ref("test");
    EXPECT_EQ(step->display_ref(), refs) << "and gives them back when it goes";
}

TEST_F(StepOrdersWire, AMoveThatCannotReachTheDaemonGivesItsStepsBackFreeOfTheMoveHold)
{
    cm& d = daemon_object();
    step->step_sequence = ++cmStep::GlobalStepCnt;
    for (int up : {1, 0}) {
        SCOPED_TRACE(up ? "retried while the daemon is up" : "given up at once when it is down");
        // Set anew in each round, because giving up the move clears it. With this bit set,
        // enqueue_step files the step as HOLD, the state the move has to bring it back from.
        step->stepFlags |= Step::MOVEJOB_HOLD;
        d.enqueue_step(step);
        ASSERT_EQ(step->state(), Step::HOLD);
        KwMoveJobParms* vp = new KwMoveJobParms();
        vp->jobId = "orders.schedd.4";
        Vector<cmStep*> steps(0, 5);
        steps.insert(step);
        MoveJobOutboundTransaction* move = new MoveJobOutboundTransaction(vp, schedd, steps);
        move->get_ref("test");
        // No queue takes part here: reInit is called directly. While the daemon is marked up, 0, 1
        // and 2 ask for a resend and 3 gives up.
        if (up) {
            schedd->stateFlags |= cmMachine::SCHEDD_UP;
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(move->reInit(i), OutboundTransAction::REINIT_RESEND);
        } else {
            schedd->stateFlags &= ~cmMachine::SCHEDD_UP;
        }
        EXPECT_EQ(move->reInit(3), OutboundTransAction::REINIT_GIVE_UP);
        EXPECT_EQ(step->state(), Step::IDLE);
        EXPECT_FALSE(step->stepFlags & Step::MOVEJOB_HOLD);
        EXPECT_TRUE(step->onIdlePath) << "filed again as an Idle step";
        // Giving up has filed the step in the shared cm. It is taken out so that the next round
        // can file it again and so that it is not left there when TearDown releases it.
        d.dequeue_step(step);
        move->rel_ref("test");
    }
    // One line for each round: the three calls that ask for a resend do not log it.
    EXPECT_EQ(log->count("Job orders.schedd.4 cannot be moved, cannot connect to the schedd on orders.schedd."), 2);
}

}  // namespace
