// Steps that would run into a reservation: the overlap of a step with one
// reservation and with every registered one, and the set-up that clears
// the reserved machines of unbound steps (preemptable ones preempted for
// the reservation, nonpreemptable ones and machines not ready mailed).
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "file_text.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/trans/trans_action.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "negotiator_objects.h"
#include "offset_clock.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/job/node.h"
#include "records/job/task.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/virtual_spaces.h"
#include "reservation_cleanup.h"
#include "reservation_mail.h"
#include "reservation_objects.h"
#include "reservation_steps.h"
#include "reservations/cm_reservation.h"
#include "reservations/reservation_queues.h"
#include "reservations/reservation_registry.h"
#include "scheduler/hard.h"
#include "server_path_fixture.h"
#include "trans/outbound_step_trans_action.h"

namespace {

// "<command> <step>" of every order, with the preempting id of a
// preemption order.
std::vector<std::string>& orders()
{
    static std::vector<std::string> v;
    return v;
}

int capture(cmMachine&, OutboundTransAction* t)
{
    if (auto* p = dynamic_cast<PreemptJobOutboundTransaction*>(t))
        orders().push_back(std::string("preempt by ") + p->preemptingStepId.chars());
    else
        orders().push_back(std::to_string(t->getCommandCode()));
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

const char* const kPreemptOn = "PREEMPTION_SUPPORT = 2\nDEFAULT_PREEMPT_METHOD = SUSPEND\n";

class InvadingSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        d = &daemon_object();
        hold_reservation_queues(*d);   // driven by the test only
        mailbox.reset(new ReservationMailbox("adm1", kPreemptOn));
        ASSERT_TRUE(mailbox->loaded);
        log.reset(new TempLogFile("vorax-invading", D_ALWAYS | D_NEGOTIATE, D_RESERVATION_HI));
        cmMachine::orderSink = &capture;
        orders().clear();
        now = stand_still(*d, &hard);
        job = new cmJob("ivsched.1");
        job->get_ref("test");
        job->scheddHost(string("ivsched"));
        for (const char* n : {"iv1", "iv2", "iv3"})
            machine(n);
    }
    void TearDown() override
    {
        JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
        for (cmStep* s : steps.steps) {
            auto p = c->findPreemptPendingStep(s);
            if (p != c->preemptPendingSet.end()) {
                PreemptPendingCMStepContainer* v = *p;
                c->removeToBePreemptedStep(v);
                c->preemptPendingSet.erase(p);
                delete v;
            }
            d->global_steppath.dequeue(const_cast<char*>(s->id().chars()));
            d->wallClockHardQueue.dequeue(s);
            d->wallClockSoftQueue.dequeue(s);
            // Out of its queues while it still names its machines (they
            // list the step too), then left unfiled for the release.
            if (s->queued_state != -1)
                d->dequeue_step(s);
            s->changeState(Step::NOT_QUEUED);
            s->job(nullptr);
            s->removeMachines();
        }
        steps.release(made);
        for (cmReservation* r : made) {
            unregister_reservation(*d, r);
            r->setFirstOccurrence(nullptr);
            r->removeAllMachines();
            r->rel_ref("test");
        }
        job->rel_ref("test");
        move_on(*d, machines);
        log.reset();
        mailbox.reset();
    }
    cmMachine* machine(const char* name) { return ready_machine(name, machines); }
    cmMachine* named(const char* name)
    {
        for (cmMachine* m : machines)
            if (m->name == name)
                return m;
        return machine(name);
    }
    // A one-time reservation of alice's for 300 s, its set-up 60 s before
    // its start.
    cmReservation* reservation(const char* id, long start, const std::vector<const char*>& nodes)
    {
        return one_time_reservation(id, "ivsched", start, 300, nodes, made);
    }
    void registered(cmReservation* r)
    {
        string key(r->id);
        ASSERT_EQ(1, d->global_reservation_path.enqueue(r, &key));
    }
    // A step of the daemon's step index in the state, running on the
    // machines (one one-task node each) until `end`.
    cmStep* step(int state, int preemptable, long end, const std::vector<const char*>& on, const char* bound = "")
    {
        cmStep* s = steps.step(*d, "");
        d->dequeue_step(s);
        s->job(job);
        for (const char* name : on)
            add_node(s, 1)->addMachine(*named(name))->count = 1;
        s->refreshMachineList();
        s->changeState(state);
        s->preemptable = preemptable;
        // Filed as the daemon files it; a running step without machines
        // would be discarded, so that one stays unfiled.
        if (on.empty() && state != Step::IDLE)
            s->queued_state = -1;
        else
            d->enqueue_step(s);
        s->expected_end_time = static_cast<int>(end);
        s->reservation_id = bound;
        d->global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        return s;
    }
    void at(long t) { OffsetClock::standing = t; }

    cm* d = nullptr;
    Hard hard;
    OffsetClock clock;
    long now = 0;
    cmJob* job = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmReservation*> made;
    ReservationSteps steps{"ivuser", "ivs."};
    std::unique_ptr<ReservationMailbox> mailbox;
    std::unique_ptr<TempLogFile> log;
};

// One step against one reservation r (on iv1, its set-up at S = now + 540)
// and, registered beside it, r2 on iv2 (its set-up at S too).
TEST_F(InvadingSteps, TheOverlapOfARunningStepWithOneReservationAndWithEveryRegisteredOne)
{
    const long S = now + 540;
    struct Row {
        const char* what;
        std::vector<const char*> on;
        long end;
        int addTime;
        int state;            // of r
        const char* bound;
        bool withR;           // overlapWith(r, addTime)
        bool withAny;         // overlapWithReservation(addTime)
    };
    const std::vector<Row> rows = {
        {"shares iv1, ends after the set-up", {"iv1"}, S + 100, 0, RESERVATION_WAITING, "", true, true},
        {"ends before the set-up", {"iv1"}, S - 100, 0, RESERVATION_WAITING, "", false, false},
        {"reaches the set-up with add_time", {"iv1"}, S - 100, 200, RESERVATION_WAITING, "", true, true},
        {"ends at the set-up exactly", {"iv1"}, S, 0, RESERVATION_WAITING, "", true, false},
        {"shares no machine", {"iv3"}, S + 100, 0, RESERVATION_WAITING, "", false, false},
        {"no machines", {}, S + 100, 0, RESERVATION_WAITING, "", false, false},
        {"SETUP", {"iv1"}, S + 100, 0, RESERVATION_SETUP, "", true, true},
        {"ACTIVE", {"iv1"}, S + 100, 0, RESERVATION_ACTIVE, "", true, true},
        {"ACTIVE_SHARED is never run into", {"iv1"}, S + 100, 0, RESERVATION_ACTIVE_SHARED, "", false, false},
        {"CANCEL", {"iv1"}, S + 100, 0, RESERVATION_CANCEL, "", false, false},
        {"COMPLETE", {"iv1"}, S + 100, 0, RESERVATION_COMPLETE, "", false, false},
        {"bound to r", {"iv1"}, S + 100, 0, RESERVATION_WAITING, "iv.r", false, false},
        {"bound to r, sharing r2's machine", {"iv1", "iv2"}, S + 100, 0, RESERVATION_WAITING, "iv.r", false, true},
        {"the end past 2147483647 is 2147483647", {"iv1"}, INT_MAX - 10, 3600, RESERVATION_WAITING, "", true, true},
    };
    cmReservation* r = reservation("iv.r", S + 60, {"iv1"});
    cmReservation* r2 = reservation("iv.r2", S + 60, {"iv2"});
    registered(r);
    registered(r2);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        r->reservationStatus = row.state;
        const bool far = row.end > S + 1000;
        // A set-up far in the future for the overflow row: a sum wrapped
        // to a negative end would miss it.
        r->setupTime = static_cast<int>(far ? INT_MAX - 5 : S);
        cmStep* s = step(Step::RUNNING, 1, row.end, row.on, row.bound);
        EXPECT_EQ(row.withR, s->overlapWith(r, row.addTime));
        EXPECT_EQ(row.withAny, s->overlapWithReservation(row.addTime));
        EXPECT_FALSE(s->overlapWith(nullptr, row.addTime));
    }
    // A step that does not run is never found by the registry walk.
    cmStep* idle = step(Step::IDLE, 1, S + 100, {"iv1"});
    r->reservationStatus = RESERVATION_WAITING;
    r->setupTime = static_cast<int>(S);
    EXPECT_FALSE(idle->overlapWithReservation(0));
    EXPECT_TRUE(idle->overlapWith(r, 0)) << "the one reservation is tested whatever the step's state";
    EXPECT_EQ(std::string::npos, log->text().find("Got global_reservation_path.lock read lock.  state = "
                                                  "Shared, 1 shared locks\nLOCK"))
        << "the registry's read lock is let go";
    std::string text = log->text();
    EXPECT_NE(std::string::npos, text.find("RES: Skip reservation iv.r which is in the COMPLETE state.\n"));
    EXPECT_NE(std::string::npos, text.find("RES: Ignore overlap with reservation iv.r which is in the CANCEL state.\n"));
}

// A recurring reservation every 15 minutes on iv1: a step bound to
// occurrence 3 runs only into the earlier ones; a canceled occurrence is
// passed over.
TEST_F(InvadingSteps, ARecurringReservationIsRunIntoByItsOccurrencesBeforeTheBoundOneAndNotCanceledOnes)
{
    RecurringSchedule every15;
    ASSERT_EQ(0, every15.set(string("*/15 * * * *"), now + 600));
    const long t0 = every15.timeAtIndex(0), t1 = every15.timeAtIndex(1), t3 = every15.timeAtIndex(3);
    cmReservation* r = reservation("iv.q", t0, {"iv1"});
    r->reservationType = Reservation::RECURRING;
    r->recurringSchedule = every15;
    ASSERT_EQ(0, r->createFirstOccurrence(0));
    auto* o = dynamic_cast<cmReservation*>(r->firstOccurrence);
    o->start = static_cast<int>(t0);
    o->setupTime = static_cast<int>(t0 - 60);
    registered(r);

    cmStep* late = step(Step::RUNNING, 1, t3 + 10, {"iv1"}, "iv.q.3");
    EXPECT_TRUE(late->overlapWith(r, 0)) << "occurrences 0 to 2 lie before the bound one";
    cmStep* whole = step(Step::RUNNING, 1, t3 + 10, {"iv1"}, "iv.q");
    EXPECT_FALSE(whole->overlapWith(r, 0));
    EXPECT_FALSE(whole->overlapWithReservation(0));
    cmStep* first = step(Step::RUNNING, 1, t0 - 30, {"iv1"}, "iv.q.0");
    EXPECT_FALSE(first->overlapWith(r, 0)) << "bound to occurrence 0: none before it";
    EXPECT_FALSE(first->overlapWithReservation(0));

    cmStep* unbound = step(Step::RUNNING, 1, t1 - 30, {"iv1"});
    EXPECT_TRUE(unbound->overlapWith(r, 0));
    EXPECT_TRUE(unbound->overlapWithReservation(0));
    r->canceledOccurrences.insert(0);
    r->canceledOccurrences.insert(1);
    EXPECT_FALSE(unbound->overlapWith(r, 0)) << "both occurrences it reaches are canceled";
    EXPECT_FALSE(unbound->overlapWithReservation(0));

    // The live occurrence's set-up began a little before now (the set-up
    // queue's timer is late): it is still run into, though no set-up of
    // an occurrence lies at or after now any more.
    r->canceledOccurrences.clear();
    o->reservationStatus = RESERVATION_SETUP;
    at(t0 - 50);
    cmStep* invader = step(Step::RUNNING, 1, t0 + 10, {"iv1"});
    EXPECT_TRUE(invader->overlapWith(o, 0));
    EXPECT_TRUE(invader->overlapWithReservation(0));

    // Found without its occurrence (a user's modify request asks): logged
    // and not run into; the daemon goes on.
    o->get_ref("test");
    r->setFirstOccurrence(nullptr);
    EXPECT_FALSE(unbound->overlapWith(r, 0));
    EXPECT_FALSE(unbound->overlapWithReservation(0));
    r->setFirstOccurrence(o);
    o->rel_ref("test");
}

// The set-up of a reservation on iv1, iv2 and ivdown (its execution
// daemon down).
TEST_F(InvadingSteps, AtSetUpAPreemptableStepIsPreemptedForTheReservationAndANonpreemptableOneKeepsRunningAndIsMailed)
{
    const long start = now + 600;
    cmMachine* down = machine("ivdown");
    down->startd_state = "Down";
    cmReservation* r = reservation("iv.1.r", start, {"iv1", "iv2", "ivdown"});
    r->initializeCM(nullptr, nullptr);
    cmStep* preemptable = step(Step::RUNNING, 1, start + 3600, {"iv1"});
    cmStep* kept = step(Step::RUNNING, 0, start + 3600, {"iv2"});
    cmStep* elsewhere = step(Step::RUNNING, 1, start + 3600, {"iv3"});
    cmStep* ending = step(Step::RUNNING, 0, start - 120, {"iv1"});
    cmStep* bound = step(Step::RUNNING, 1, start + 3600, {"iv2"}, "iv.1.r");
    cmStep* idle = step(Step::IDLE, 1, start + 3600, {"iv1"});
    enqueue_reservation(r, false);

    at(start - 60);
    d->reservationSetupQueue.process(r);
    EXPECT_EQ(RESERVATION_SETUP, r->reservationStatus);
    EXPECT_EQ((std::vector<std::string>{"preempt by iv.1.r"}), orders()) << "one preemption order, for the reservation";
    EXPECT_EQ(Step::PREEMPT_PENDING, preemptable->state());
    EXPECT_STREQ("iv.1.r", preemptable->preemptingStep.chars());
    EXPECT_STREQ("iv.1.r", preemptable->lastPreemption().preemptor.chars());
    EXPECT_EQ(0, preemptable->lastPreemption().preempt_event);
    EXPECT_EQ(0, preemptable->lastPreemption().preempt_condition);
    EXPECT_EQ(static_cast<int>(start - 60), preemptable->lastPreemption().preempt_time);
    EXPECT_EQ(static_cast<int>(start + 300), preemptable->lastPreemption().preemptor_end_time);
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    auto pending = c->findPreemptPendingStep(preemptable);
    ASSERT_NE(c->preemptPendingSet.end(), pending);
    EXPECT_EQ(0, (*pending)->preemptMethod) << "DEFAULT_PREEMPT_METHOD SUSPEND";
    for (cmStep* s : {kept, elsewhere, ending, bound})
        EXPECT_EQ(Step::RUNNING, s->state()) << s->id().chars();
    EXPECT_EQ(Step::IDLE, idle->state());
    for (cmStep* s : {kept, elsewhere, ending, bound, idle})
        EXPECT_EQ(c->preemptPendingSet.end(), c->findPreemptPendingStep(s)) << s->id().chars();

    std::vector<ReservationMail> mails = mailbox->mails();
    ASSERT_EQ(1u, mails.size());
    EXPECT_NE(std::string::npos, mails[0].args.find(": 2544-800 Action Required for Reservation iv.1.r\nadm1\nalice\n"))
        << mails[0].args;
    const std::string& body = mails[0].body;
    EXPECT_NE(std::string::npos, body.find("   ivdown:\t2544-803 Startd is not running.\n")) << body;
    EXPECT_NE(std::string::npos, body.find("   iv2:\t2544-804 One or more nonpreemptable steps are running.\n"))
        << body;
    const std::string listed = std::string("2544-813 The following nonpreemptable steps are running:\n\n") +
                               kept->id().chars() + "\n";
    EXPECT_NE(std::string::npos, body.find(listed)) << body;
    EXPECT_EQ(std::string::npos, body.find(ending->id().chars())) << "it ends before the set-up";
    EXPECT_NE(std::string::npos,
              log->text().find(std::string("RES: Nonpreemptable step ") + kept->id().chars() +
                               " overlaps with reservation iv.1.r.\n"));
}

// Without preemption nothing is looked at; a nonpreemptable invader is
// then not listed either. A terminating default method preempts the step
// with its order instead of a suspension.
TEST_F(InvadingSteps, PreemptionOffLeavesEveryStepAloneAndTheDefaultMethodDecidesTheOrder)
{
    struct Row {
        const char* config;
        std::string text;   // of the nonpreemptable one, "" or its id
        int method;         // of the preempted step's pending container, -1 none
        int state;          // of the preemptable step after the call
    };
    const long start = now + 600;
    cmReservation* r = reservation("iv.2.r", start, {"iv1"});
    r->setupTime = static_cast<int>(start - 60);
    at(start - 60);
    const std::vector<Row> rows = {
        {"PREEMPTION_SUPPORT = 0\n", "", -1, Step::RUNNING},
        {"PREEMPTION_SUPPORT = 1\n", "", -1, Step::RUNNING},
        {"PREEMPTION_SUPPORT = 3\nDEFAULT_PREEMPT_METHOD = VACATE\n", "kept", 1, Step::VACATE_PENDING},
        {"PREEMPTION_SUPPORT = 2\nDEFAULT_PREEMPT_METHOD = SU\n", "kept", 0, Step::PREEMPT_PENDING},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.config);
        mailbox.reset(new ReservationMailbox("adm1", row.config));
        ASSERT_TRUE(mailbox->loaded);
        orders().clear();
        cmStep* p = step(Step::RUNNING, 1, start + 3600, {"iv1"});
        cmStep* kept = step(Step::RUNNING, 0, start + 3600, {"iv1"});
        queues_lock("test");   // as its callers hold it
        string text = r->preemptInvadingSteps();
        queues_unlock("test");
        EXPECT_EQ(row.text.empty() ? std::string() : std::string(kept->id().chars()) + "\n", text.chars());
        EXPECT_EQ(row.state, p->state());
        JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
        auto pending = c->findPreemptPendingStep(p);
        if (row.method < 0) {
            EXPECT_EQ(c->preemptPendingSet.end(), pending);
            EXPECT_TRUE(orders().empty());
        } else {
            ASSERT_NE(c->preemptPendingSet.end(), pending);
            EXPECT_EQ(row.method, (*pending)->preemptMethod);
            EXPECT_EQ(1u, orders().size());
        }
        EXPECT_EQ(Step::RUNNING, kept->state());
        // The next row meets only its own steps.
        for (cmStep* s : {p, kept})
            d->global_steppath.dequeue(const_cast<char*>(s->id().chars()));
    }
}

}  // namespace
