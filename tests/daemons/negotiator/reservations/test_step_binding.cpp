// Steps bound to reservations at each filing: the orphan path for a
// missing reservation or an owner who may not use it, the ids and
// bound-step pairs of one-time and occurrence requests, terminated steps,
// the waiting index, the messages users see, unbinding, and the live
// occurrence a bound step sees.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_step.h"
#include "reservation_steps.h"
#include "reservations/cm_reservation.h"
#include "scheduler/hard.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

std::string messages_of(cmStep* s)
{
    string out;
    s->getMessages(out);
    return out.chars();
}

class StepBinding : public ::testing::Test {
protected:
    void SetUp() override
    {
        cm& d = daemon_object();
        log.reset(new TempLogFile("vorax-step-binding", D_ALWAYS | D_QUEUE, D_RESERVATION_HI));
        before = d.scheduler;
        d.scheduler = &backfill;
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        records.release(made);
        for (cmReservation* r : made) {
            string id(r->id);
            d.global_reservation_path.dequeue(&id);
            r->setFirstOccurrence(nullptr);
            r->rel_ref("test");
        }
        d.scheduler = before;
        log.reset();
    }
    // A registered reservation owned by the test's user.
    cmReservation* reservation(const char* id, int state = RESERVATION_WAITING, const char* owner = "bu")
    {
        cmReservation* r = new cmReservation();
        r->get_ref("test");
        r->id = id;
        r->owner = owner;
        r->reservationStatus = state;
        string key(r->id);
        daemon_object().global_reservation_path.enqueue(r, &key);
        made.push_back(r);
        return r;
    }
    // A queued Idle step of the test's user, filed with its request.
    cmStep* step(const char* requested, int method = 0) { return records.step(daemon_object(), requested, method); }
    std::string logText() { return log->text(); }

    Hard backfill;
    Scheduler* before = nullptr;
    ReservationSteps records{"bu", "b"};
    std::vector<cmStep*>& steps = records.steps;
    std::vector<cmReservation*> made;
    std::unique_ptr<TempLogFile> log;
};

TEST_F(StepBinding, AFiledStepIsBoundOrphanedOrLeftAlone)
{
    cm& d = daemon_object();
    cmReservation* r = reservation("h.1.r", RESERVATION_WAITING, "bu");
    r->mode = Reservation::FIRM_BINDING;
    reservation("h.2.r", RESERVATION_WAITING, "someone");
    struct Row {
        const char* what;
        const char* requested;
        int method;
        const char* bound;     // reservation_id after filing
        int occurrence;        // in h.1.r's bound steps; -2 not there
        int orphaned;
        int methodAfter;
        const char* message;   // part of the step's message
    } rows[] = {
        {"the reservation alone", "h.1.r", 0, "h.1.r", -1, 0, 4, "the reservation is not active yet"},
        {"an occurrence of it", "h.1.r.3", 0, "h.1.r.3", 3, 0, 4, "the reservation is not active yet"},
        {"a soft binding is left alone", "h.1.r", 8, "", -2, 0, 8, ""},
        {"a missing reservation", "h.9.r", 0, "", -2, 1, 0, "Reservation h.9.r does not exist."},
        {"an owner not admitted", "h.2.r", 4, "", -2, 1, 4,
         "The step owner bu has no permission to use reservation h.2.r."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        int orphansBefore = d.orphanpath.count();
        cmStep* s = step(row.requested, row.method);
        EXPECT_STREQ(row.bound, s->reservation_id.chars());
        EXPECT_EQ(row.orphaned, d.orphanpath.count() - orphansBefore);
        EXPECT_EQ(row.orphaned ? Step::NOT_QUEUED : Step::IDLE, s->state());
        EXPECT_EQ(row.methodAfter, s->reservation_binding_method);
        int at = locate_bound_step(r->bound_steps, s->id());
        EXPECT_EQ(row.occurrence, at < 0 ? -2 : r->bound_steps[at].second);
        EXPECT_EQ(row.occurrence != -2, r->reswaitpath.find(s) != nullptr ? (s->rel_ref("test"), true) : false);
        EXPECT_NE(messages_of(s).find(row.message), std::string::npos) << messages_of(s);
    }
    // A new job's steps are counted by their first Idle filing, after the
    // binding was tried: one asking for a reservation that is missing (or
    // was never made, as for a refused kwmkres -f) is Not Queued all the
    // same, and one asking for a present reservation waits Idle in it.
    cmStep* lost = records.step(d, "MAKERES", 0, true);
    EXPECT_EQ(Step::NOT_QUEUED, lost->state());
    EXPECT_TRUE(lost->cmFlags & cmStep::QUEUED_STEP);
    EXPECT_NE(messages_of(lost).find("Reservation MAKERES does not exist."), std::string::npos);
    cmStep* waits = records.step(d, "h.1.r", 0, true);
    EXPECT_EQ(Step::IDLE, waits->state());
    EXPECT_STREQ("h.1.r", waits->reservation_id.chars());
    // Out of Not Queued it is Idle again, and filed again Not Queued.
    d.dequeue_step(lost);
    EXPECT_EQ(Step::IDLE, lost->state());
    d.enqueue_step(lost);
    EXPECT_EQ(Step::NOT_QUEUED, lost->state());

    // Unfiling keeps the binding; a bound step filed again is not checked
    // against its owner.
    cmStep* bound = steps[0];
    d.dequeue_step(bound);
    EXPECT_EQ(nullptr, r->reswaitpath.find(bound));
    EXPECT_STREQ("h.1.r", bound->reservation_id.chars());
    r->owner = "someone";
    d.enqueue_step(bound);
    cmStep* back = r->reswaitpath.find(bound);
    EXPECT_EQ(bound, back);
    if (back)
        back->rel_ref("test");

    // Unfiling an orphan takes it off the path once.
    cmStep* missing = steps[3];
    d.dequeue_step(missing);
    EXPECT_NE(logText().find("Step " + std::string(missing->id().chars()) +
                             "(requested_reservation_id=h.9.r) has been removed from the orphanpath (rc=1)."),
              std::string::npos);
}

TEST_F(StepBinding, ATerminatedStepLeavesBoundStepsAndNoIndexHoldsIt)
{
    cm& d = daemon_object();
    cmReservation* r = reservation("h.3.r");
    cmStep* s = step("h.3.r");
    ASSERT_GE(locate_bound_step(r->bound_steps, s->id()), 0);
    d.dequeue_step(s);
    s->changeState(Step::TERMINATED);
    r->enqueue_step(s);
    EXPECT_LT(locate_bound_step(r->bound_steps, s->id()), 0);
    EXPECT_EQ(0, r->reswaitpath.count());
    EXPECT_EQ(0, r->resrunningstepspath.count());
    r->enqueue_step(s);   // not listed: added, filed nowhere
    EXPECT_GE(locate_bound_step(r->bound_steps, s->id()), 0);
    EXPECT_EQ(0, r->reswaitpath.count());
    s->changeState(Step::IDLE);
}

TEST_F(StepBinding, UnbindingClearsTheIdsWhetherOrNotTheReservationRemains)
{
    cm& d = daemon_object();
    cmReservation* r = reservation("h.4.r");
    cmStep* s = step("h.4.r");
    d.dequeue_step(s);
    unbind_step(s);
    EXPECT_TRUE(s->reservation_id.empty());
    EXPECT_LT(locate_bound_step(r->bound_steps, s->id()), 0);

    s->reservation_id = "h.404.r";
    unbind_step(s);
    EXPECT_TRUE(s->reservation_id.empty());
    EXPECT_NE(logText().find("reservation h.404.r does not exist."), std::string::npos);

    // All steps of a reservation: the waiting one is filed again unbound.
    d.enqueue_step(s);
    cmStep* w = step("h.4.r");
    ASSERT_EQ(1, r->reswaitpath.count());
    r->unbind_all_steps();
    EXPECT_EQ(0, r->reswaitpath.count());
    EXPECT_EQ(0, r->bound_steps.size());
    EXPECT_TRUE(w->reservation_id.empty());
    EXPECT_EQ(Step::IDLE, w->state());
    EXPECT_NE(logText().find("reswaitpath.count()=1, resrunningstepspath.count()=0."), std::string::npos);
}

TEST_F(StepBinding, ARecurringReservationShowsItsLiveOccurrence)
{
    cmReservation* r = reservation("h.5.r");
    r->recurringSchedule.set(string("0 10 * * *"), 1704067200);
    ASSERT_EQ(0, r->createFirstOccurrence(1));
    cmStep* later = step("h.5.r.2");
    EXPECT_STREQ("h.5.r.2", later->reservation_id.chars());
    EXPECT_NE(messages_of(later).find("the occurrence has not arrived yet"), std::string::npos);
    cmStep* now = step("h.5.r");
    r->firstOccurrence->reservationStatus = RESERVATION_ACTIVE;
    setStepBindMessage(string("h.5.r"), now, r);
    for (cmStep* s : {later, now}) {
        cmReservation* c = s->getCurrentReservation();
        EXPECT_EQ(r->firstOccurrence, c);
        if (c)
            c->rel_ref("test");
    }
    cmReservation* plain = later->getReservation();
    EXPECT_EQ(r, plain);
    if (plain)
        plain->rel_ref("test");
}

}  // namespace
