// The reservation registry: where a reservation's queue object is filed by
// its state, the modes a restart takes away, the occurrence a recurring
// reservation resumes with, the removal with pending occurrences, the
// notices to the owning job queue daemon and the requeue of orphan steps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "file_text.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/trans/trans_action.h"
#include "model/cm_machine.h"
#include "scheduler/hard.h"
#include "negotiator_objects.h"
#include "notice_capture.h"
#include "reservation_mail.h"
#include "reservation_cleanup.h"
#include "reservation_steps.h"
#include "reservations/cm_reservation.h"
#include "reservations/reservation_notices.h"
#include "reservations/reservation_registry.h"

namespace {

// Each test files real reservation objects in the daemon object's queues and paths, so the fixture
// keeps a list of what it made and withdraws it all afterwards.
class ReservationRegistry : public NoticeTest {
protected:
    void SetUp() override { startNotices("vorax-res-registry"); }
    // Runs for every reservation made, including those a test never registered or has already
    // removed. The test's own reference goes last, so r stays valid while it is unregistered and
    // its first occurrence is detached.
    void TearDown() override
    {
        cm& d = daemon_object();
        for (cmReservation* r : made) {
            unregister_reservation(d, r);
            r->setFirstOccurrence(nullptr);
            r->rel_ref("test");
        }
        endNotices();
    }

    // A one-time reservation a day ahead, one hour long.
    cmReservation* reservation(const std::string& id, int state, int mode)
    {
        cmReservation* r = new cmReservation();
        // This reference belongs to the test and is given back in TearDown. It keeps the object
        // alive even after the registry has dropped it.
        r->get_ref("test");
        r->id = id.c_str();
        r->owner = "ann";
        r->scheddHost = "schedd1";
        r->start = static_cast<int>(now + 86400);
        r->duration = 3600;
        // Set-up starts a minute before the start, so by default it is still almost a day away. A
        // row that needs it passed overwrites this value.
        r->setupTime = r->start - 60;
        r->expiration = -1;
        r->reservationStatus = state;
        r->mode = mode;
        made.push_back(r);
        return r;
    }
    // Raw pointers, each backed by the one "test" reference taken in reservation().
    std::vector<cmReservation*> made;
};

TEST_F(ReservationRegistry, TheQueueObjectIsFiledByItsStateAndARestartResetsModes)
{
    cm& d = daemon_object();
    const int both = Reservation::SHARED | Reservation::REMOVE_ON_IDLE;
    // setup, start, end and active are 1 where the reservation must be filed and 0 where it must
    // not. changed is both the expected return value of enqueue_reservation and whether a mode
    // reset mail is due.
    struct Row {
        const char* what;
        int state;
        bool restart;
        bool setupPassed;
        int setup, start, end, active;
        int modeAfter;
        bool changed;
    } rows[] = {
        {"new, waiting", RESERVATION_WAITING, false, true, 1, 0, 0, 0, both, false},
        {"restart, waiting, set-up to come", RESERVATION_WAITING, true, false, 1, 0, 0, 0, both, false},
        {"restart, waiting, set-up passed", RESERVATION_WAITING, true, true, 1, 0, 0, 0, 0, true},
        {"restart, set-up", RESERVATION_SETUP, true, false, 0, 1, 0, 0, 0, true},
        {"new, set-up keeps its modes", RESERVATION_SETUP, false, false, 0, 1, 0, 0, both, false},
        {"restart, active", RESERVATION_ACTIVE, true, false, 0, 0, 1, 1, 0, true},
        {"restart, active shared", RESERVATION_ACTIVE_SHARED, true, false, 0, 0, 1, 1, Reservation::SHARED, true},
        {"cancelled", RESERVATION_CANCEL, true, false, 0, 0, 0, 0, both, false},
        {"complete", RESERVATION_COMPLETE, false, false, 0, 0, 0, 0, both, false},
    };
    // Numbers the rows h.1.r to h.9.r, so that lookups and mails of one row cannot be taken for
    // those of another.
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        cmReservation* r = reservation("h." + std::to_string(++n) + ".r", row.state, both);
        // The first row has its set-up passed too but is no restart, and it keeps both modes: the
        // passed time alone takes nothing away.
        if (row.setupPassed)
            r->setupTime = static_cast<int>(now - 1);
        EXPECT_EQ(row.changed, enqueue_reservation(r, row.restart));
        string id(r->id);
        // Cancelled and complete reservations are also found by id, though no queue holds them.
        // The lookup hands out a reference, which is released below.
        cmReservation* found = d.global_reservation_path.find_r(&id);
        EXPECT_EQ(r, found);
        if (found)
            found->rel_ref("test");
        // A second entry changes nothing: each queue says so.
        EXPECT_EQ(row.setup, !d.reservationSetupQueue.enqueue(r));
        EXPECT_EQ(row.start, !d.reservationStartQueue.enqueue(r));
        EXPECT_EQ(row.end, !d.reservationEndQueue.enqueue(r));
        // The probes above have themselves filed r in the queues it was missing from, so all three
        // are emptied before the next row.
        d.reservationSetupQueue.dequeue(r);
        d.reservationStartQueue.dequeue(r);
        d.reservationEndQueue.dequeue(r);
        EXPECT_EQ(row.active, d.active_reservation_path.find(r) != nullptr ? 1 : 0);
        if (row.active)
            r->rel_ref("test");
        // An active shared reservation loses only REMOVE_ON_IDLE and keeps SHARED; the other rows
        // that change end with no mode at all.
        EXPECT_EQ(row.modeAfter, r->mode);
        size_t mailed = 0;
        // The id and the closing newline tie a match to this row's reservation, whatever other
        // mails the mailbox holds.
        for (const ReservationMail& m : mailbox->mails())
            mailed += m.args.find(std::string("2544-808 Mode Reset For Reservation ") + r->id.chars() + "\n") !=
                      std::string::npos;
        EXPECT_EQ(row.changed ? 1u : 0u, mailed);
    }
}

TEST_F(ReservationRegistry, ARecurringReservationResumesAtTheFirstOccurrenceNotCanceled)
{
    cm& d = daemon_object();
    cmReservation* r = reservation("h.20.r", RESERVATION_ACTIVE, 0);
    r->reservationType = Reservation::RECURRING;
    r->recurringSchedule.set(string("0 10 * * *"), now);
    r->reserved_nodes.insert("m1");
    // The three alternate lists run in parallel: entry 0 of each describes the occurrence at index
    // 4, with its time, its machines and no partition.
    r->alternateTimes.push_back(r->recurringSchedule.timeAtIndex(4));
    r->alternateMachines.push_back({string("m7"), string("m8")});
    r->alternatePartitions.push_back(nullptr);
    ASSERT_EQ(0, r->createFirstOccurrence(2));
    r->firstOccurrence->reservationStatus = RESERVATION_ACTIVE;
    // The occurrence in hand is index 2. With 2 and 3 canceled the search has to go on to 4, which
    // gives the id h.20.r.4.
    r->canceledOccurrences.insert(2);
    r->canceledOccurrences.insert(3);
    int count = r->reservationUpdateCount;

    // False here means that no mode was reset: the reservation had none to lose, although its
    // occurrence was replaced.
    EXPECT_FALSE(enqueue_reservation(r, true));
    // Read only after the call, because the occurrence created above with index 2 is no longer the
    // first one.
    cmReservation* o = static_cast<cmReservation*>(r->firstOccurrence);
    EXPECT_STREQ("h.20.r.4", o->id.chars());
    EXPECT_EQ(RESERVATION_WAITING, o->reservationStatus);
    EXPECT_EQ(RESERVATION_WAITING, r->reservationStatus);
    EXPECT_EQ(count + 1, r->reservationUpdateCount);
    EXPECT_EQ(r->recurringSchedule.timeAtIndex(4), o->start);
    ASSERT_EQ(2, o->reserved_nodes.size()) << "the alternate's machines, not the parent's";
    EXPECT_STREQ("m7", o->reserved_nodes[0].chars());
    EXPECT_EQ(0, d.reservationSetupQueue.enqueue(o)) << "the occurrence waits for its set-up";

    // Its next occurrence lies past the expiration: nothing is registered.
    cmReservation* late = reservation("h.21.r", RESERVATION_WAITING, 0);
    late->reservationType = Reservation::RECURRING;
    late->recurringSchedule.set(string("0 10 * * *"), now);
    ASSERT_EQ(0, late->createFirstOccurrence(1));
    late->canceledOccurrences.insert(1);
    // Occurrence 1 is canceled and the expiration falls one second before occurrence 2, so no
    // occurrence is left to resume with.
    late->expiration = static_cast<int>(late->recurringSchedule.timeAtIndex(2) - 1);
    // The return value is false as in the successful case above, so the failure shows only in the
    // missing path entry and the log.
    EXPECT_FALSE(enqueue_reservation(late, true));
    string id(late->id);
    EXPECT_EQ(nullptr, d.global_reservation_path.find_r(&id));
    EXPECT_NE(logText().find("Error in create Reservation h.21.r first occurrence."), std::string::npos);
}

TEST_F(ReservationRegistry, PendingOccurrencesKeepAReservationRegisteredForOneRemoval)
{
    cm& d = daemon_object();
    cmReservation* r = reservation("h.30.r", RESERVATION_COMPLETE, 0);
    ASSERT_FALSE(enqueue_reservation(r, false));
    // The first removal only empties this set and leaves the reservation registered; the second,
    // finding it empty, takes the reservation out.
    r->historyPendingOccurrences = {1, 2};
    string id(r->id);
    removeReservationFromQueue(r);
    EXPECT_TRUE(r->historyPendingOccurrences.empty());
    cmReservation* found = d.global_reservation_path.find_r(&id);
    ASSERT_EQ(r, found);
    // Given back before the second removal, so that the logged ref_count=1 counts the test's own
    // reference alone.
    found->rel_ref("test");
    removeReservationFromQueue(r);
    EXPECT_EQ(nullptr, d.global_reservation_path.find_r(&id));
    EXPECT_NE(logText().find("Reservation h.30.r has been removed from global_reservation_path. ref_count=1"),
              std::string::npos);
}

TEST_F(ReservationRegistry, NoticesGoToTheOwningJobQueueDaemon)
{
    // Makes schedd1 a known machine first, since the notices are addressed through the
    // reservation's scheddHost.
    negotiator_objects::current_machine("schedd1", machines);
    cmReservation* r = reservation("h.40.r", RESERVATION_ACTIVE, 0);
    sendReservationData(r);
    sendReservationRemoveOrder(r);
    r->scheddHost = "";
    sendReservationData(r);   // no daemon: logged, nothing queued
    ASSERT_EQ(2u, notices().size());
    EXPECT_EQ(CMD_ChangeReservation, notices()[0].first);
    EXPECT_EQ("schedd1 h.40.r", notices()[0].second);
    EXPECT_EQ(CMD_RemoveReservation, notices()[1].first);
    EXPECT_EQ(1, r->display_ref()) << "each notice gave its reference back";
}

TEST_F(ReservationRegistry, OrphanStepsNamingTheReservationAreRequeued)
{
    cm& d = daemon_object();
    Hard backfill;
    Scheduler* before = d.scheduler;
    d.scheduler = &backfill;
    ReservationSteps records("ru", "res");
    // The first step names an occurrence of h.50.r, the second the reservation itself and the
    // third another reservation. Registering h.50.r must therefore free res0 and res1 but leave
    // res2 an orphan.
    for (const char* asked : {"h.50.r.1", "h.50.r", "h.51.r"})
        records.step(d, asked);
    ASSERT_EQ(3, d.orphanpath.count());
    cmReservation* r = reservation("h.50.r", RESERVATION_WAITING, 0);
    EXPECT_FALSE(enqueue_reservation(r, false));
    // The log is copied before the records are released, so the check on res2 covers only what the
    // registration did.
    const std::string text = logText();
    EXPECT_NE(text.find("Step res0.1.0 has been removed from the orphanpath."), std::string::npos);
    EXPECT_NE(text.find("Step res1.1.0 has been removed from the orphanpath."), std::string::npos);
    EXPECT_EQ(text.find("Step res2.1.0 has been removed from the orphanpath."), std::string::npos);
    records.release();
    EXPECT_EQ(0, d.orphanpath.count());
    // backfill is local to this test, so the daemon gets its former scheduler back before that
    // object is destroyed.
    d.scheduler = before;
}

}  // namespace
