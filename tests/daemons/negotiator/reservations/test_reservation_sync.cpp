// The merge of a job queue daemon's reservations after a restart: what is
// registered, refused with a remove order, skipped or sent back, with the
// clock standing so that "now" is the test's; and ReservationSync (132)
// over a socket pair, served only to a machine whose job queue daemon the
// negotiator knows.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "file_text.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/command_driver.h"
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
#include "trans/reservation_sync_inbound_transaction.h"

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

// A daemon's ReservationSync: its list (one reservation of its own) and,
// ahead of time, its acknowledgement are written on the peer's end; the
// transaction is run from the machine. Whether anything came back.
class ReservationSyncCommand : public ReservationSync {
protected:
    bool sync(cmMachine* from, Reservation* r)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        KwStream* stream = new KwStream(new FileDesc(fds[0]), XDR_DECODE);
        KwStream* peer = new KwStream(new FileDesc(fds[1]), XDR_ENCODE);
        Element* e = r;
        Element* marker = Element::allocate_int(-1);
        int ack = 0;
        EXPECT_TRUE(peer->route(e) && peer->route(marker) && peer->endofrecord(TRUE));
        EXPECT_TRUE(peer->route(ack) && peer->endofrecord(TRUE));
        marker->deallocate();
        r->rel_ref(nullptr);
        served = CommandDriver<ReservationSyncInboundTransaction>::run(*stream, from, nullptr);
        char byte = 0;
        const bool answered = recv(fds[1], &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
        delete stream;
        delete peer;
        return answered;
    }
    // A registered copy, kept for the cleanup.
    bool keepRegistered(const char* id)
    {
        string key(id);
        cmReservation* r = daemon_object().global_reservation_path.find_r(&key);
        if (r != nullptr)
            registered.push_back(r);
        return r != nullptr;
    }
    int served = 0;
};

TEST_F(ReservationSyncCommand, OnlyAMachineWhoseJobQueueDaemonIsKnownIsServed)
{
    const int none = 0, reset = cmMachine::SCHEDD_UP | cmMachine::CONNECTED, connected = cmMachine::CONNECTED;
    struct Row {
        const char* host;
        int flags, runsHere;
        bool served;
    } rows[] = {
        {"syncreset", reset, 0, true},          // reset to this negotiator
        {"syncmaster", connected, 1, true},     // its master says one runs there
        {"syncunread", none, -1, false},        // the master's value could not be read
        {"syncnothing", none, 0, false},        // neither: a reset here would take it for one
        {"syncdown", connected, 0, false},      // connected once, its daemon not up
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        cmMachine* m = negotiator_objects::current_machine(row.host, machines);
        m->stateFlags = row.flags;
        m->state = 0;
        m->schedd_runs_here = row.runsHere;
        notices().clear();
        const std::string id = std::string(row.host) + ".1.r";
        const std::string refusal = std::string("RES_SYNC: ReservationSync (132) from ") + row.host +
                                    " is refused: no job queue daemon is known on that machine.";
        const bool answered = sync(m, received(id.c_str(), row.host));
        EXPECT_EQ(keepRegistered(id.c_str()), row.served);
        EXPECT_EQ(served, row.served ? 1 : 0);
        EXPECT_EQ(answered, row.served);
        EXPECT_EQ(logText().find(refusal) != std::string::npos, !row.served) << logText();
        const std::string merged = std::string("RES_SYNC: Received 1 reservations from schedd on ") + row.host + ", sent 1.";
        EXPECT_EQ(logText().find(merged) != std::string::npos, row.served) << logText();
        if (row.served)
            continue;
        // Nothing read into the registry, no order to anyone, and the
        // machine neither marked up nor reset.
        EXPECT_TRUE(notices().empty());
        EXPECT_EQ(m->stateFlags, row.flags);
        EXPECT_EQ(logText().find(std::string("Receiving reservations from schedd on ") + row.host), std::string::npos);
    }
}

}  // namespace
