// The merge of a job queue daemon's reservations after a restart: what is
// registered, refused with a remove order, skipped or sent back, with the
// clock standing so that "now" is the test's.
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
#include "negotiator_objects.h"
#include "notice_capture.h"
#include "offset_clock.h"
#include "reservation_cleanup.h"
#include "reservation_mail.h"
#include "reservations/cm_reservation.h"
#include "reservations/reservation_notices.h"
#include "reservations/reservation_registry.h"
#include "reservations/reservation_sync.h"

namespace {

class ReservationSync : public NoticeTest {
protected:
    void SetUp() override
    {
        startNotices("vorax-res-sync");
        OffsetClock::standing = now;
        for (const char* host : {"schedd1", "schedd2"})
            negotiator_objects::current_machine(host, machines);
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        for (cmReservation* r : registered) {
            unregister_reservation(d, r);
            r->rel_ref("test");
        }
        empty_remove_queue(d);
        OffsetClock::standing = 0;
        endNotices();
    }
    // A one-time reservation of the daemon's, a day ahead, one hour long,
    // as the daemon sends it (one reference, the list's).
    Reservation* received(const char* id, const char* host, int count = 1)
    {
        Reservation* r = new Reservation();
        r->get_ref(nullptr);
        r->id = id;
        r->owner = "ann";
        r->group = "g";
        r->scheddHost = host;
        r->start = static_cast<int>(now + 86400);
        r->duration = 3600;
        r->setupLead = 60;
        r->setupTime = r->start - 60;
        r->expiration = -1;
        r->created = static_cast<int>(now);
        r->reservationUpdateCount = count;
        return r;
    }
    // The same, registered in the negotiator (released at the end).
    cmReservation* registeredOne(const char* id, const char* host)
    {
        Reservation* from = received(id, host);
        cmReservation* r = new cmReservation(*from);
        from->rel_ref(nullptr);
        r->get_ref("test");
        enqueue_reservation(r, false);
        registered.push_back(r);
        return r;
    }
    // The merge; the send list's ids (their references given back, and the
    // reservations it registered kept for the cleanup).
    std::vector<std::string> merge(std::vector<Reservation*> list, const char* host = "schedd1")
    {
        string h(host);
        process_reservations(list, h);
        std::vector<std::string> ids;
        for (Reservation* r : list) {
            ids.push_back(std::string(r->id.chars()) + " " + std::to_string(r->reservationUpdateCount));
            cmReservation* c = dynamic_cast<cmReservation*>(r);
            bool known = false;
            for (cmReservation* x : registered)
                known = known || x == c;
            if (c != nullptr && !known) {
                c->get_ref("test");
                registered.push_back(c);
            }
            r->rel_ref(nullptr);
        }
        return ids;
    }
    bool isRegistered(const char* id)
    {
        string key(id);
        cmReservation* r = daemon_object().global_reservation_path.find_r(&key);
        if (r != nullptr)
            r->rel_ref(nullptr);
        return r != nullptr;
    }
    std::vector<cmReservation*> registered;
};

TEST_F(ReservationSync, ADaemonWithNoneGetsItsOwnBackAndNoOtherDaemons)
{
    registeredOne("schedd1.2.r", "schedd1");
    registeredOne("schedd1.1.r", "schedd1");
    registeredOne("schedd2.1.r", "schedd2");
    EXPECT_EQ(merge({}), (std::vector<std::string>{"schedd1.1.r 1", "schedd1.2.r 1"}));
    const std::string text = logText();
    EXPECT_NE(text.find("RES_SYNC: Updating Schedd on schedd1 with reservation schedd1.1.r, which was not received"),
              std::string::npos)
        << text;
    EXPECT_TRUE(notices().empty());
}

TEST_F(ReservationSync, KnownIdsAreAnsweredOnlyWithANewerCopy)
{
    registeredOne("schedd1.1.r", "schedd1")->reservationUpdateCount = 5;
    registeredOne("schedd1.2.r", "schedd1")->reservationUpdateCount = 5;
    EXPECT_EQ(merge({received("schedd1.1.r", "schedd1", 4), received("schedd1.2.r", "schedd1", 5)}),
              (std::vector<std::string>{"schedd1.1.r 5"}));
}

TEST_F(ReservationSync, RefusedSkippedAndAcceptedReservations)
{
    // Ended exactly now: refused, with a remove order and no mail.
    Reservation* ended = received("schedd1.3.r", "schedd1");
    ended->start = static_cast<int>(now - 3600);
    // Another daemon's: skipped, no order to anyone.
    Reservation* foreign = received("schedd2.4.r", "schedd2");
    // Recurring without its live occurrence: not current.
    Reservation* bare = received("schedd1.5.r", "schedd1");
    bare->reservationType = Reservation::RECURRING;
    bare->recurringSchedule.set(string("0 10 * * *"), now);
    // Recurring with its live occurrence 3: registered with it.
    Reservation* daily = received("schedd1.6.r", "schedd1", 7);
    daily->reservationType = Reservation::RECURRING;
    daily->recurringSchedule.set(string("0 10 * * *"), now);
    daily->start = static_cast<int>(daily->recurringSchedule.timeAtIndex(0));
    Reservation* occurrence = received("schedd1.6.r.3", "schedd1");
    occurrence->isOccurrence = 1;
    occurrence->occurrenceID = 3;
    occurrence->start = static_cast<int>(daily->recurringSchedule.timeAtIndex(3));
    daily->setFirstOccurrence(occurrence);
    occurrence->rel_ref(nullptr);

    EXPECT_EQ(merge({ended, foreign, bare, daily}), (std::vector<std::string>{"schedd1.6.r 8"})) << logText();
    const std::string text = logText();
    EXPECT_FALSE(isRegistered("schedd1.3.r"));
    EXPECT_FALSE(isRegistered("schedd2.4.r"));
    EXPECT_FALSE(isRegistered("schedd1.5.r"));
    EXPECT_NE(text.find("RES_SYNC: Reservation schedd2.4.r names schedd schedd2 but came from schedd1; it is skipped."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("RES_SYNC: Recurring reservation schedd1.5.r has no current occurrence; it is not registered."),
              std::string::npos);
    EXPECT_EQ(notices(), (std::vector<std::pair<int, std::string>>{{CMD_RemoveReservation, "schedd1 schedd1.3.r"},
                                                                   {CMD_RemoveReservation, "schedd1 schedd1.5.r"}}));

    ASSERT_TRUE(isRegistered("schedd1.6.r"));
    cmReservation* copy = registered.back();
    ASSERT_NE(copy->firstOccurrence, nullptr);
    EXPECT_STREQ("schedd1.6.r.3", copy->firstOccurrence->id.chars());
    EXPECT_EQ(3, copy->firstOccurrence->occurrenceID);
    EXPECT_EQ(1, copy->firstOccurrence->isOccurrence);
}

}  // namespace
