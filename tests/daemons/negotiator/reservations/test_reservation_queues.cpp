// The reservation time queues, driven directly on a clock the test moves:
// a one-time reservation from set-up to its removal, the refusal of the
// final states, the set-up notice, the counts at CANCEL and COMPLETE, an
// unknown state, and a recurring reservation taken from occurrence to
// occurrence until it expires.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "file_text.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/trans/trans_action.h"
#include "model/cm_machine.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "negotiator_objects.h"
#include "offset_clock.h"
#include "records/machine/virtual_spaces.h"
#include "reservation_mail.h"
#include "reservation_objects.h"
#include "reservations/cm_reservation.h"
#include "reservations/reservation_notices.h"
#include "reservations/reservation_queues.h"
#include "reservations/reservation_registry.h"
#include "scheduler/hard.h"
#include "scheduler/reservation_allocation.h"

namespace {

// The daemon object outlives the tests, so the queues and indexes keep what is left in them.
// TearDown is written to clear them even when a test stopped half way.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// The sink is a plain function and knows nothing of the fixture, so what it records goes to
// storage it can reach by itself. SetUp clears it for each test.
std::vector<std::string>& notices()
{
    static std::vector<std::string> v;
    return v;
}

// The actual end each removal notice carries, as it was made.
std::vector<int>& removal_ends()
{
    static std::vector<int> v;
    return v;
}

// Stands in for the sending of orders: it notes the command code and, for a reservation notice,
// the id, as in "124 qs.1.r". In these tests 124 is seen when a reservation starts or is shared
// and 125 when it ends or is cancelled.
int capture(cmMachine&, OutboundTransAction* t)
{
    std::string what = std::to_string(t->getCommandCode());
    if (auto* n = dynamic_cast<RemoveReservationOutboundTransaction*>(t))
        removal_ends().push_back(n->actualEnd());
    if (auto* n = dynamic_cast<ReservationNoticeTransaction*>(t))
        what += std::string(" ") + n->reservation->id.chars();
    notices().push_back(what);
    // Taking a reference and giving it back disposes of a transaction that nobody else holds. It
    // has to come last, since the transaction may be gone afterwards.
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

std::vector<std::string> names_of(const Reservation* r)
{
    std::vector<std::string> out;
    for (int i = 0; i < r->reserved_nodes.size(); i++)
        out.push_back(r->reserved_nodes[i].chars());
    return out;
}

// The three places where a reservation is counted: in the cluster, with its owner and with the
// owner's group. They are compared together, so a count that moves in one place alone fails the
// check.
struct Counts {
    int cluster, user, group;
    bool operator==(const Counts& o) const { return cluster == o.cluster && user == o.user && group == o.group; }
};

// Lets a failed comparison print the three numbers. It stands in the same namespace as the type,
// which is where the test library finds it.
std::ostream& operator<<(std::ostream& os, const Counts& c)
{
    return os << "{" << c.cluster << ", " << c.user << ", " << c.group << "}";
}

class ReservationQueues : public ::testing::Test {
protected:
    void SetUp() override
    {
        d = &daemon_object();
        for (TimeDelayQueue* q : queues())
            q->update_interval(0);   // driven by the test only
        // Time between the actual end of a reservation and its removal for good. The tests below
        // count on it: an end at start + 300 gives a removal at start + 330.
        d->reservationRemoveQueue.delay = 30;
        mailbox.reset(new ReservationMailbox("adm1 adm2"));
        ASSERT_TRUE(mailbox->loaded);
        log.reset(new TempLogFile("vorax-res-queues", D_ALWAYS | D_QUEUE, D_RESERVATION_HI));
        // From here on the orders the daemon would send to its machines end up in capture.
        cmMachine::orderSink = &capture;
        notices().clear();
        removal_ends().clear();
        now = stand_still(*d, &hard);
        m1 = ready_machine("rq1");
        m3 = ready_machine("rq3");
    }
    void TearDown() override
    {
        // A test can stop at any stage, so the reservation and its current occurrence are taken
        // off whichever queue they may be on. For a one-time reservation there is no occurrence,
        // and the cast of the null pointer stays null.
        for (cmReservation* r : made) {
            cmReservation* o = dynamic_cast<cmReservation*>(r->firstOccurrence);
            for (cmReservation* x : {r, o}) {
                if (!x)
                    continue;
                for (TimeDelayQueue* q : {static_cast<TimeDelayQueue*>(&d->reservationSetupQueue),
                                          static_cast<TimeDelayQueue*>(&d->reservationStartQueue),
                                          static_cast<TimeDelayQueue*>(&d->reservationEndQueue)})
                    q->dequeue(x);
                // The remove queue holds a reference under its own name. It is given back only
                // when the object was found there, or the count would fall once too often.
                if (d->reservationRemoveQueue.dequeue(x))
                    x->rel_ref("ReservationRemoveQueue");
                d->active_reservation_path.dequeue(x);
                x->removeAllMachines();
            }
            string id(r->id);
            d->global_reservation_path.dequeue(&id);
            // The reservation lets go of its occurrence before it loses the test's reference. The
            // machines go after the loop, when removeAllMachines has already untied them from the
            // reservations.
            r->setFirstOccurrence(nullptr);
            r->rel_ref("test");
        }
        move_on(*d, machines);
        log.reset();
        mailbox.reset();
    }
    std::vector<TimeDelayQueue*> queues()
    {
        return {&d->reservationSetupQueue, &d->reservationStartQueue, &d->reservationEndQueue,
                &d->reservationRemoveQueue};
    }
    cmMachine* ready_machine(const char* name) { return ::ready_machine(name, machines); }
    // A reservation of alice's, its set-up 60 s before its start.
    cmReservation* reservation(const char* id, long start, int duration, const std::vector<const char*>& nodes)
    {
        return one_time_reservation(id, "qsched", start, duration, nodes, made);
    }
    // The cluster's count is a static of the class and the others hang on the records of the
    // owner, so tests compare with a value taken beforehand and do not expect fixed numbers.
    Counts counts(cmReservation* r)
    {
        return Counts{cmReservation::cur_total_reservations, r->owner_user_record->cur_total_reservations,
                      r->owner_group_record->cur_total_reservations};
    }
    bool registered(const char* id)
    {
        string key(id);
        // A find that succeeds takes a reference, which is given back at once so that asking does
        // not change the count. Afterwards the pointer serves only for the comparison with null.
        cmReservation* r = d->global_reservation_path.find_r(&key);
        if (r)
            r->rel_ref("test");
        return r != nullptr;
    }
    bool active(cmReservation* r)
    {
        cmReservation* found = d->active_reservation_path.find(r);
        if (found)
            found->rel_ref("test");
        return found != nullptr;
    }
    // Moves the clock and nothing else: no queue runs by itself, so a test sets the time first and
    // then calls process on the queue whose turn it is.
    void at(long t) { OffsetClock::standing = t; }

    cm* d = nullptr;
    Hard hard;
    OffsetClock clock;
    long now = 0;
    cmMachine* m1 = nullptr;
    cmMachine* m3 = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmReservation*> made;
    std::unique_ptr<ReservationMailbox> mailbox;
    std::unique_ptr<TempLogFile> log;
};

TEST_F(ReservationQueues, AOneTimeReservationIsSetUpStartedEndedAndForgotten)
{
    long start = now + 600;
    cmReservation* r = reservation("qs.1.r", start, 300, {"rq1"});
    r->initializeCM(nullptr, nullptr);
    // Taken after initializeCM, when the reservation is already counted. The expected values
    // further down are therefore one less than these.
    Counts before = counts(r);
    enqueue_reservation(r, false);
    EXPECT_EQ(r, d->reservationSetupQueue.first_entry());
    // The set-up is 60 seconds before the start: with the start at now + 600 the entry stands at
    // now + 540.
    EXPECT_EQ(start - 60, d->reservationSetupQueue.get_timestamp(r)) << "keyed on its set-up time";

    at(start - 60);
    // Each process call takes the reservation off its own queue and files it on the next: set-up,
    // start, end, remove. The calls have to follow in this order, with the clock moved before
    // each.
    d->reservationSetupQueue.process(r);
    EXPECT_EQ(RESERVATION_SETUP, r->reservationStatus);
    EXPECT_EQ(nullptr, d->reservationSetupQueue.first_entry());
    EXPECT_EQ(r, d->reservationStartQueue.first_entry());
    EXPECT_EQ(1, m1->reservation_occupancy.getReal()) << "held from its set-up";
    EXPECT_TRUE(mailbox->mails().empty()) << "every machine was ready";

    // One second late on purpose, so that the actual start can be told from the planned one.
    at(start + 1);
    int updates = r->reservationUpdateCount;
    d->reservationStartQueue.process(r);
    EXPECT_EQ(RESERVATION_ACTIVE, r->reservationStatus);
    EXPECT_EQ(updates + 1, r->reservationUpdateCount);
    EXPECT_EQ(start + 1, r->actualReservationStartTime);
    EXPECT_EQ((std::vector<std::string>{"124 qs.1.r"}), notices());
    EXPECT_EQ(r, d->reservationEndQueue.first_entry());
    EXPECT_TRUE(active(r));

    at(start + 300);
    d->reservationEndQueue.process(r);
    EXPECT_EQ(RESERVATION_COMPLETE, r->reservationStatus);
    EXPECT_EQ(updates + 2, r->reservationUpdateCount);
    EXPECT_FALSE(active(r));
    EXPECT_EQ((std::vector<std::string>{"124 qs.1.r", "125 qs.1.r"}), notices());
    EXPECT_EQ((std::vector<int>{static_cast<int>(start + 300)}), removal_ends())
        << "the removal notice carries the actual end";
    // The counts fall when the reservation completes and not when it is removed; the same values
    // are expected again after the removal below.
    EXPECT_EQ((Counts{before.cluster - 1, before.user - 1, before.group - 1}), counts(r));
    EXPECT_EQ(r, d->reservationRemoveQueue.first_entry());
    EXPECT_EQ(start + 300, r->actualReservationEndTime);
    EXPECT_EQ(start + 300 + 30, d->reservationRemoveQueue.get_timestamp(r))
        << "actual end plus the remove-completed interval";
    EXPECT_EQ(0, r->resnodespath.count()) << "its machines were given back";
    EXPECT_EQ(0, m1->reservation_path.count());
    EXPECT_EQ(0, m1->reservation_occupancy.getReal());
    // A completed reservation can still be found by its id until the remove queue has dealt with
    // it.
    EXPECT_TRUE(registered("qs.1.r"));

    at(start + 330);
    d->reservationRemoveQueue.process(r);
    EXPECT_FALSE(registered("qs.1.r"));
    EXPECT_EQ(nullptr, d->reservationRemoveQueue.first_entry());
    EXPECT_EQ((Counts{before.cluster - 1, before.user - 1, before.group - 1}), counts(r)) << "counted down once";
}

TEST_F(ReservationQueues, ACancelledOrCompletedObjectIsTakenOffItsQueueAndGoesNoFurther)
{
    // Each queue with the one that would follow it and the end of the line it logs on refusal. Two
    // final states on three queues make six reservations, qs.f1.r to qs.f6.r.
    struct Case {
        TimeDelayQueue* queue;
        TimeDelayQueue* next;
        const char* refusal;
    } cases[] = {
        {&d->reservationSetupQueue, &d->reservationStartQueue, "The SETUP process will not continue."},
        {&d->reservationStartQueue, &d->reservationEndQueue, "The reservation will not become active."},
        {&d->reservationEndQueue, &d->reservationRemoveQueue, "The END process will not continue."},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (int state : {RESERVATION_CANCEL, RESERVATION_COMPLETE}) {
            std::string id = "qs.f" + std::to_string(++n) + ".r";
            cmReservation* r = reservation(id.c_str(), now + 600, 300, {"rq1"});
            // The state is written straight into the field and not through setReservationStatus,
            // so nothing is counted or sent on the way and the queue meets an object that is
            // already final.
            r->reservationStatus = state;
            ASSERT_EQ(1, c.queue->enqueue(r));
            c.queue->process(r);
            EXPECT_EQ(state, r->reservationStatus) << id;
            // A dequeue answers 0 when the object was not there. Used this way it shows both that
            // the reservation left its own queue and that it did not reach the next.
            EXPECT_EQ(0, c.queue->dequeue(r)) << id << " taken off";
            EXPECT_EQ(0, c.next->dequeue(r)) << id << " not moved on";
            EXPECT_FALSE(active(r));
            std::string line = std::string("Reservation ") + id + " is in " + reservation_state(state) + " state. " +
                               c.refusal;
            EXPECT_NE(std::string::npos, log->text().find(line)) << line;
        }
    }
    EXPECT_TRUE(notices().empty());
}

TEST_F(ReservationQueues, ASetUpWithMachinesNotReadyMailsTheAdministratorsAndTheOwnerOnce)
{
    m3->startd_state = "Drain";
    long start = now + 600;
    // One machine that is ready, one name the daemon does not know and one that is draining. The
    // mail has to name the last two with different reasons and leave out the first.
    cmReservation* r = reservation("qs.3.r", start, 300, {"rq1", "rqghost", "rq3"});
    ASSERT_EQ(1, d->reservationSetupQueue.enqueue(r));
    at(start - 60);
    d->reservationSetupQueue.process(r);
    EXPECT_EQ(RESERVATION_SETUP, r->reservationStatus) << "the check does not stop it";
    std::vector<ReservationMail> mails = mailbox->mails();
    ASSERT_EQ(1u, mails.size());
    // The arguments hold the subject and then the recipients: the administrators from the
    // configuration, followed by the owner.
    EXPECT_NE(std::string::npos,
              mails[0].args.find(": 2544-800 Action Required for Reservation qs.3.r\nadm1\nadm2\nalice\n"))
        << mails[0].args;
    const std::string& body = mails[0].body;
    EXPECT_NE(std::string::npos, body.find(": 2544-801\nReservation \"qs.3.r\" (owner=alice)\nis scheduled to start "
                                           "at "));
    EXPECT_NE(std::string::npos, body.find("and one or more reserved resources are not available for use.\n\nThe "
                                           "following machines are not available:\n\n"
                                           "   rqghost:\t2544-802 This machine is not in the Central Manager's "
                                           "machine list.\n"
                                           "   rq3:\t2544-806 Startd is in draining or drained state.\n"))
        << body;
    EXPECT_EQ(std::string::npos, body.find("rq1:"));
    // Unready machines lead to a mail and not to a stop: the reservation goes on to wait for its
    // start like any other.
    EXPECT_EQ(r, d->reservationStartQueue.first_entry());
}

TEST_F(ReservationQueues, TheSetUpNoticeCarriesTheGivenTextsAsTheyStandAndGoesToTheOwnerWithoutAdministrators)
{
    mailbox.reset(new ReservationMailbox(""));
    cmReservation* r = reservation("qs.4.r", now + 600, 300, {"rq1"});
    // The one machine is available, so the list of machines in the mail stays empty and only the
    // text about the steps follows the heading.
    SimpleVector<RESAvailability> all(0, 5);
    all.insert(RESAvailability(RESAvailability::RES_AVAILABLE));
    // The percent sign is the point of this text: "% o" would be read as a conversion if the text
    // were used as a format, and the body checked below has it unchanged.
    r->setupErrorMail(all, string("qs.9.0 at 100% of its limit\n"), string());
    std::vector<ReservationMail> mails = mailbox->mails();
    ASSERT_EQ(1u, mails.size());
    EXPECT_NE(std::string::npos, mails[0].args.find("Reservation qs.4.r\nalice\n")) << mails[0].args;
    EXPECT_NE(std::string::npos, mails[0].body.find("The following machines are not available:\n\n2544-813 The "
                                                    "following nonpreemptable steps are running:\n\nqs.9.0 at 100% "
                                                    "of its limit\n"))
        << mails[0].body;

    r->scheddHost = "qsched";
    // The mail describes two modes: the argument is the one that was received, SHARED, and the
    // mode now on the reservation, 0, is written as DEFAULT.
    r->mode = 0;
    r->reservationStatus = RESERVATION_ACTIVE;
    r->modeResetMail(Reservation::SHARED);
    // The mailbox is read afresh and keeps the earlier mail, so the new one is at index 1.
    mails = mailbox->mails();
    ASSERT_EQ(2u, mails.size());
    EXPECT_NE(std::string::npos, mails[1].args.find(": 2544-808 Mode Reset For Reservation qs.4.r\nalice\n"));
    EXPECT_EQ("2544-809 Reservation qs.4.r was received from the\nSchedd on qsched in state ACTIVE\nwith mode SHARED "
              "after a Central Manager restart.\nThe reservation's mode has been set to DEFAULT.\nThe mode can be "
              "restored to its previous value using the kwchres command.\n",
              mails[1].body);
}

TEST_F(ReservationQueues, TheRemovalNoticeGoesToTheAdministratorsAndTheOwnerWithTheHostAndStart)
{
    cmReservation* r = reservation("qs.6.r", now + 600, 300, {"rq1"});
    r->scheddHost = "qsched";
    r->reservationRemoveMail();
    std::vector<ReservationMail> mails = mailbox->mails();
    ASSERT_EQ(1u, mails.size());
    EXPECT_NE(std::string::npos, mails[0].args.find(": 2544-810 Reservation qs.6.r Removed\nadm1\nadm2\nalice\n"))
        << mails[0].args;
    // ctime_r needs room for at least 26 characters. Its text ends in a line feed, which is why
    // the expected body has none added after the time.
    char when[32] = {0};
    time_t t = now + 600;
    ASSERT_NE(nullptr, ctime_r(&t, when));
    EXPECT_EQ(std::string("2544-811 Reservation qs.6.r (owner=alice) of the Schedd on qsched\nhas been removed after "
                          "a Central Manager restart:\nit conflicts with another reservation for the same "
                          "resources.\n2544-812 It was scheduled to start at ") +
                  when,
              mails[0].body);
}

TEST_F(ReservationQueues, AnUnknownStateIsRefusedAndTheFinalStatesCountARegisteredReservationDownOnce)
{
    cmReservation* r = reservation("qs.5.r", now + 600, 300, {});
    r->initializeCM(nullptr, nullptr);
    Counts before = counts(r);
    r->setReservationStatus(RESERVATION_ACTIVE);
    // A value outside the known states is logged with its number and changes nothing: the
    // reservation stays ACTIVE.
    r->setReservationStatus(static_cast<Reservation_State_t>(6));
    EXPECT_EQ(RESERVATION_ACTIVE, r->reservationStatus);
    EXPECT_NE(std::string::npos, log->text().find("cmReservation::setReservationStatus(Reservation_State_t): unknown "
                                                  "state (6).\n"));
    r->setReservationStatus(RESERVATION_CANCEL);
    EXPECT_EQ((Counts{before.cluster - 1, before.user - 1, before.group - 1}), counts(r));
    // A second final state after the first. The count has gone down with CANCEL, so COMPLETE must
    // leave it alone.
    r->setReservationStatus(RESERVATION_COMPLETE);
    EXPECT_EQ((Counts{before.cluster - 1, before.user - 1, before.group - 1}), counts(r)) << "not twice";

    // An occurrence object never counted.
    cmReservation* parent = reservation("qs.6.r", now + 600, 300, {});
    parent->initializeCM(nullptr, nullptr);
    Counts withParent = counts(parent);
    ASSERT_EQ(0, parent->createFirstOccurrence(0));
    cmReservation* o = dynamic_cast<cmReservation*>(parent->firstOccurrence);
    // The occurrence gets the owner's records by hand, so that a count taken down by it would show
    // in the counts read through its parent.
    o->owner_user_record = parent->owner_user_record;
    o->owner_group_record = parent->owner_group_record;
    o->setReservationStatus(RESERVATION_COMPLETE);
    EXPECT_EQ(withParent, counts(parent));
}

TEST_F(ReservationQueues, ARecurringReservationMovesFromOccurrenceToOccurrenceUntilItExpires)
{
    RecurringSchedule every15;
    // Occurrences a quarter of an hour apart. The times are taken from the schedule and not worked
    // out from now, as the first one depends on where the present time lies in its quarter.
    ASSERT_EQ(0, every15.set(string("*/15 * * * *"), now + 600));
    long t0 = every15.timeAtIndex(0), t1 = every15.timeAtIndex(1), t2 = every15.timeAtIndex(2);
    cmReservation* r = reservation("qs.7.r", t0, 300, {"rq1"});
    r->reservationType = Reservation::RECURRING;
    r->recurringSchedule = every15;
    // One second before the third occurrence: those at t0 and t1 still take place, and the one at
    // t2 does not.
    r->expiration = static_cast<int>(t2 - 1);
    r->initializeCM(nullptr, nullptr);
    Counts before = counts(r);
    // For a recurring reservation it is the occurrence that is queued, not the reservation. Its id
    // is the reservation's with the number added: qs.7.r.0.
    enqueue_reservation(r, false);
    cmReservation* o0 = dynamic_cast<cmReservation*>(r->firstOccurrence);
    ASSERT_NE(nullptr, o0);
    EXPECT_STREQ("qs.7.r.0", o0->id.chars());
    EXPECT_EQ(o0, d->reservationSetupQueue.first_entry());

    // Occurrence 0 runs its course.
    at(t0 - 60);
    d->reservationSetupQueue.process(o0);
    at(t0);
    d->reservationStartQueue.process(o0);
    EXPECT_EQ(RESERVATION_ACTIVE, o0->reservationStatus);
    o0->get_ref("test");   // to look at it after its end
    // The end of an occurrence counts as one update of the reservation itself, which the value
    // below shows by being one higher.
    int parentUpdates = r->reservationUpdateCount;
    at(t0 + 300);
    d->reservationEndQueue.process(o0);
    EXPECT_EQ(RESERVATION_COMPLETE, o0->reservationStatus);
    // The number of the ended occurrence is noted on the occurrence object. The reservation's own
    // list is still empty when it completes, as checked further down.
    EXPECT_EQ(std::vector<int>{0}, o0->historyPendingOccurrences);
    EXPECT_EQ(0, o0->resnodespath.count());
    EXPECT_EQ(o0, d->reservationRemoveQueue.first_entry());

    // Occurrence 1 waits for its set-up with the reservation's machines.
    cmReservation* o1 = dynamic_cast<cmReservation*>(r->firstOccurrence);
    ASSERT_NE(nullptr, o1);
    ASSERT_NE(o0, o1);
    EXPECT_STREQ("qs.7.r.1", o1->id.chars());
    EXPECT_EQ(1, o1->occurrenceID);
    EXPECT_EQ(t1, o1->start);
    EXPECT_EQ(RESERVATION_WAITING, o1->reservationStatus);
    EXPECT_EQ(RESERVATION_WAITING, r->reservationStatus);
    EXPECT_EQ(parentUpdates + 1, r->reservationUpdateCount);
    EXPECT_EQ((std::vector<std::string>{"rq1"}), names_of(o1));
    EXPECT_EQ(1, o1->resnodespath.count());
    EXPECT_EQ(o1, d->reservationSetupQueue.first_entry());
    EXPECT_EQ(before, counts(r)) << "an occurrence's end does not count the reservation down";

    // The ended occurrence leaves; the reservation stays. Only the remove
    // queue and the test still hold the occurrence.
    EXPECT_EQ(2, o0->display_ref());
    // 30 seconds after the end at t0 + 300, when the removal is due. It takes the occurrence away
    // and leaves the reservation registered.
    at(t0 + 330);
    d->reservationRemoveQueue.process(o0);
    EXPECT_TRUE(registered("qs.7.r"));
    EXPECT_EQ(1, o0->display_ref()) << "the remove queue gave its reference back";
    o0->rel_ref("test");

    // Occurrence 1 is the last before the expiration: the reservation
    // completes with it and is forgotten.
    at(t1 - 60);
    d->reservationSetupQueue.process(o1);
    at(t1);
    d->reservationStartQueue.process(o1);
    at(t1 + 300);
    // No occurrence follows before the expiration, so this end completes the reservation as well,
    // and now the counts go down, once for the whole series.
    d->reservationEndQueue.process(o1);
    EXPECT_EQ(o1, r->firstOccurrence) << "no further occurrence";
    EXPECT_EQ(RESERVATION_COMPLETE, r->reservationStatus);
    EXPECT_TRUE(r->historyPendingOccurrences.empty());
    EXPECT_EQ((Counts{before.cluster - 1, before.user - 1, before.group - 1}), counts(r));
    EXPECT_EQ(0, d->reservationSetupQueue.dequeue(o1));
    at(t1 + 330);
    for (Reservation* x : {static_cast<Reservation*>(r), static_cast<Reservation*>(o1)}) {
        // The answer 0 to an enqueue means that the object is on the queue already, so this tests
        // for both the reservation and its last occurrence without taking them off.
        ASSERT_EQ(0, d->reservationRemoveQueue.enqueue(x)) << x->id.chars() << " is on the remove queue";
        d->reservationRemoveQueue.process(x);
    }
    EXPECT_FALSE(registered("qs.7.r"));
    // The notices carry the ids of the occurrences; none was sent under the reservation's own id.
    EXPECT_EQ((std::vector<std::string>{"124 qs.7.r.0", "125 qs.7.r.0", "124 qs.7.r.1", "125 qs.7.r.1"}), notices());
}

// An occurrence planned on alternate machines is made with them and,
// when its set-up comes, holds them: its plan record leaves the plan, the
// reservation's own machine stays free.
TEST_F(ReservationQueues, AnOccurrenceOnAlternateMachinesIsMadeAndSetUpWithThem)
{
    RecurringSchedule every15;
    ASSERT_EQ(0, every15.set(string("*/15 * * * *"), now + 600));
    long t0 = every15.timeAtIndex(0), t1 = every15.timeAtIndex(1);
    cmReservation* r = reservation("qs.8.r", t0, 300, {"rq1"});
    r->reservationType = Reservation::RECURRING;
    r->recurringSchedule = every15;
    r->expiration = -1;
    std::vector<string> alternate = {string("rq3")};
    // The alternate is tied to the time t1, so occurrence 0 still runs on the reservation's own
    // rq1 and the next one is made with rq3.
    r->addAlternate(t1, alternate);
    // The plan has to know of the alternate too: this record holds m3 for the reservation at t1,
    // and it is expected to be gone once the occurrence itself holds the machine.
    ReservationAllocation* record = new ReservationAllocation(r, {m3}, t1);
    record->alternateResources = true;
    d->resource_allocation_list.insert(record);
    enqueue_reservation(r, false);
    cmReservation* o0 = dynamic_cast<cmReservation*>(r->firstOccurrence);
    ASSERT_NE(nullptr, o0);
    at(t0 - 60);
    d->reservationSetupQueue.process(o0);
    at(t0);
    d->reservationStartQueue.process(o0);
    at(t0 + 300);
    d->reservationEndQueue.process(o0);

    cmReservation* o1 = dynamic_cast<cmReservation*>(r->firstOccurrence);
    ASSERT_NE(nullptr, o1);
    EXPECT_STREQ("qs.8.r.1", o1->id.chars());
    EXPECT_EQ((std::vector<std::string>{"rq3"}), names_of(o1));
    at(t1 - 60);
    d->reservationSetupQueue.process(o1);
    EXPECT_EQ(RESERVATION_SETUP, o1->reservationStatus);
    EXPECT_EQ(1, m3->reservation_occupancy.getReal());
    EXPECT_STREQ("qs.8.r.1", m3->reserving_reservation_id.chars());
    EXPECT_EQ(0, m1->reservation_occupancy.getReal());
    EXPECT_EQ(nullptr, hard.reservation_in_resource_list(r, t1)) << "the occurrence holds its machines itself";
    // TearDown reaches the reservation and the occurrence it points to now, which is o1. The ended
    // o0 is still on the remove queue and has to be taken off here, together with that queue's
    // reference.
    if (d->reservationRemoveQueue.dequeue(o0))
        o0->rel_ref("ReservationRemoveQueue");
}

}  // namespace

// The reservation pass over one active reservation with no bound step: its
// modes decide what it frees; a deadline already past visits nothing.
TEST_F(ReservationQueues, TheReservationPassSharesOrCancelsAnIdleActiveReservationByItsModes)
{
    struct Row {
        const char* what;
        int mode;
        bool pastDeadline;
        // Whether the pass reports that it freed something. It goes together with one more update
        // and with a notice, as the checks below show.
        bool freed;
        Reservation_State_t state;
        bool stillActive;
        // The ids in the expected notices come from the position of the row, qs.p1.r for the
        // second one, so moving a row means changing them as well.
        std::vector<std::string> notices;
    };
    const std::vector<Row> rows = {
        {"no mode", 0, false, false, RESERVATION_ACTIVE, true, {}},
        {"SHARED", Reservation::SHARED, false, true, RESERVATION_ACTIVE_SHARED, true, {"124 qs.p1.r"}},
        // A cancelled one is forgotten by its job queue daemon too.
        {"REMOVE_ON_IDLE", Reservation::REMOVE_ON_IDLE, false, true, RESERVATION_CANCEL, false, {"125 qs.p2.r"}},
        {"both modes: cancelled, not shared", Reservation::SHARED | Reservation::REMOVE_ON_IDLE, false, true,
         RESERVATION_CANCEL, false, {"125 qs.p3.r"}},
        {"deadline already past", Reservation::REMOVE_ON_IDLE, true, false, RESERVATION_ACTIVE, true, {}},
    };
    // 0 stands for no deadline, which is also what the rows without a past deadline pass.
    long none = 0;
    EXPECT_FALSE(hard.do_dispatching_reservation(none)) << "no active reservation";
    // Each row its own reservation and machine; the rows before stay
    // active as they were left and change nothing in the later passes.
    long start = now + 600;
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        const std::string id = "qs.p" + std::to_string(i) + ".r", host = "rqp" + std::to_string(i);
        cmMachine* m = ready_machine(host.c_str());
        cmReservation* r = reservation(id.c_str(), start, 300, {host.c_str()});
        r->mode = row.mode;
        r->initializeCM(nullptr, nullptr);
        enqueue_reservation(r, false);
        at(start - 60);
        d->reservationSetupQueue.process(r);
        at(start + 1);
        d->reservationStartQueue.process(r);
        ASSERT_TRUE(active(r));
        // The start has sent its own notice already. Clearing here leaves just what the pass
        // itself sends.
        notices().clear();
        removal_ends().clear();
        const int updates = r->reservationUpdateCount;

        // The clock stands at start + 1, so a deadline of start - 10 is past before the pass
        // begins. The row's mode would otherwise have the reservation cancelled, so its staying
        // active shows that it was not visited.
        long deadline = row.pastDeadline ? start - 10 : 0;
        EXPECT_EQ(row.freed, hard.do_dispatching_reservation(deadline));
        EXPECT_EQ(row.state, r->reservationStatus);
        EXPECT_EQ(row.stillActive, active(r));
        EXPECT_EQ(row.freed ? updates + 1 : updates, r->reservationUpdateCount);
        EXPECT_EQ(row.notices, notices());
        if (row.state == RESERVATION_CANCEL) {
            // The end noted is the moment of the cancelling, start + 1, and not the planned end at
            // start + 300.
            EXPECT_EQ((std::vector<int>{static_cast<int>(start + 1)}), removal_ends()) << "the removal carries its end";
        }
        EXPECT_EQ(row.state == RESERVATION_ACTIVE ? 1 : 0, m->reservation_occupancy.getReal())
            << "a shared or cancelled reservation no longer holds its machine";
        // Looks through a queue without changing it, unlike the dequeue used as a test elsewhere,
        // because the reservation has to stay filed. The result is gathered with |= so that an
        // entry scanned later does not wipe out a match.
        const auto filed = [r](TimeDelayQueue& q) {
            bool found = false;
            q.scan([](Context* e, void* a, void* b) { *static_cast<bool*>(b) |= e == a; return 0; }, r, &found);
            return found;
        };
        EXPECT_EQ(row.state != RESERVATION_CANCEL, filed(d->reservationEndQueue));
        EXPECT_EQ(row.state == RESERVATION_CANCEL, filed(d->reservationRemoveQueue)) << "cancelled: removed for good later";
        // The next row's times lie 1000 seconds later, so the clock only moves forward. Earlier
        // reservations are past their end by then but stay as they are, since the end queue is not
        // processed here.
        start += 1000;
    }
}
