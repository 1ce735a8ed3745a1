// The negotiator's reservation object: occurrence objects, the counts of
// registered reservations, owner and group moves, the registry's lookups
// by occurrence id, the dump, and records received from a stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cm/cm.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "reservations/cm_reservation.h"

namespace {

// Built on first use and never deleted, so the tests in this process share one daemon with its
// registry and user records. Tests therefore compare counts with values read beforehand and take
// their own reservations out of the registry again.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

const long kMonday = 1704067200;   // 2024-01-01 00:00 UTC

// The caller owns the one reference taken here and must end with rel_ref("test").
cmReservation* recurring(const char* id)
{
    cmReservation* r = new cmReservation();
    r->id = id;
    r->owner = "ann";
    r->group = "physics";
    r->scheddHost = "";
    r->recurringSchedule.set(string("0 10 * * *"), kMonday);
    r->get_ref("test");
    return r;
}

TEST(CmReservation, FirstOccurrenceIsAnOccurrenceObjectAndIsReplaced)
{
    daemon_object();
    cmReservation* r = recurring("h.1.r");
    // Read after r exists, so a later difference could only come from the occurrence objects.
    int total = cmReservation::cur_total_reservations;
    ASSERT_EQ(0, r->createFirstOccurrence(3));
    cmReservation* first = dynamic_cast<cmReservation*>(r->firstOccurrence);
    ASSERT_NE(nullptr, first);
    // An occurrence id is the reservation's id, a dot and the number: h.1.r with 3 gives h.1.r.3.
    EXPECT_STREQ("h.1.r.3", first->id.chars());
    EXPECT_EQ(3, first->occurrenceID);
    EXPECT_EQ(1, first->isOccurrence);
    EXPECT_EQ(0, r->isOccurrence);
    EXPECT_STREQ("0 10 * * *", first->recurringSchedule.text().chars());
    EXPECT_TRUE(first->includeFirstOccurrence);
    EXPECT_EQ(nullptr, first->owner_user_record);
    // The single reference is the one r holds through firstOccurrence.
    EXPECT_EQ(1, first->display_ref());

    // A second call gives the first object's reference back; -1 keeps the id.
    first->get_ref("test");
    // The extra reference keeps the replaced object alive long enough to read its count, which
    // goes from 2 back to 1.
    ASSERT_EQ(0, r->createFirstOccurrence(-1));
    EXPECT_EQ(1, first->display_ref());
    first->rel_ref("test");
    ASSERT_NE(nullptr, r->firstOccurrence);
    EXPECT_STREQ("h.1.r", r->firstOccurrence->id.chars());
    EXPECT_EQ(total, cmReservation::cur_total_reservations);   // occurrence objects never count
    r->rel_ref("test");
}

TEST(CmReservation, RegisteringCountsOnceAndOwnerGroupMovesOneUnit)
{
    cm& d = daemon_object();
    UserRec bob("bob");
    GroupRec physics("physics", GroupLimits()), chem("chem", GroupLimits());
    cmReservation* r = recurring("h.2.r");
    int total = cmReservation::cur_total_reservations;
    r->initializeCM(nullptr, &physics);   // the negotiator's record for the owner
    UserRec* ann = d.do_get_user("ann");
    ASSERT_EQ(ann, r->owner_user_record);
    // Ann's record belongs to the shared daemon, so its count is kept as a baseline and not
    // expected to be exactly 1.
    int annCount = ann->cur_total_reservations;
    EXPECT_GE(annCount, 1);
    EXPECT_EQ(1, physics.cur_total_reservations);
    EXPECT_EQ(total + 1, cmReservation::cur_total_reservations);

    // Only the group changes: its records trade one unit.
    r->changeReservationOwnerGroup(string(""), nullptr, string("chem"), &chem);
    EXPECT_STREQ("ann", r->owner.chars());
    EXPECT_STREQ("chem", r->group.chars());
    EXPECT_EQ(0, physics.cur_total_reservations);
    EXPECT_EQ(1, chem.cur_total_reservations);
    EXPECT_EQ(annCount, ann->cur_total_reservations);
    // An empty name with a null record leaves that side alone: ann gives one unit to bob, while
    // chem keeps its unit and the overall total stays put.
    r->changeReservationOwnerGroup(string("bob"), &bob, string(""), nullptr);
    EXPECT_EQ(annCount - 1, ann->cur_total_reservations);
    EXPECT_EQ(1, bob.cur_total_reservations);
    EXPECT_EQ(&chem, r->owner_group_record);
    EXPECT_EQ(total + 1, cmReservation::cur_total_reservations);

    // setData leaves the copy without records.
    cmReservation copy;
    // Set to false first, so that the true checked below must have been written by setData.
    copy.includeFirstOccurrence = false;
    copy.setData(r);
    EXPECT_EQ(nullptr, copy.owner_user_record);
    EXPECT_TRUE(copy.includeFirstOccurrence);
    EXPECT_STREQ("bob", copy.owner.chars());
    // r still points at bob and chem, which are locals, so it is released before they go out of
    // scope.
    r->rel_ref("test");
}

TEST(CmReservation, RegistryFindsByOccurrenceIdAndDumpsInIdOrder)
{
    cm& d = daemon_object();
    cmReservation* b = recurring("h.4.r");
    cmReservation* a = recurring("h.3.r");
    // b goes in before a, so the order of the dump below cannot simply be the order of insertion.
    for (cmReservation* r : {b, a}) {
        string key = r->id;
        ASSERT_EQ(1, d.global_reservation_path.enqueue(r, &key));
    }
    string again("h.3.r");
    // A second enqueue under the same id is refused with 0 and takes no further reference.
    EXPECT_EQ(0, d.global_reservation_path.enqueue(a, &again));
    EXPECT_EQ(2, a->display_ref());   // ours and the registry's

    string occurrence("h.4.r.7");
    cmReservation* found = d.global_reservation_path.find_r(&occurrence);
    EXPECT_EQ(b, found);
    // find_r hands its result over with a reference; keeping it would make the count after dequeue
    // 2 instead of 1.
    if (found) found->rel_ref("test");

    setIncludeFirstOccurrence(string("h.4.r"), false);
    setIncludeFirstOccurrence(string("h.9.r"), false);   // not registered: nothing
    EXPECT_FALSE(b->includeFirstOccurrence);
    EXPECT_TRUE(a->includeFirstOccurrence);

    FILE* f = tmpfile();
    ASSERT_NE(nullptr, f);
    print_cmReservation(f);
    // The stream was just written, so it has to be repositioned before it is read.
    rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    size_t pa = text.find("Reservation h.3.r\n"), pb = text.find("Reservation h.4.r\n");
    ASSERT_NE(std::string::npos, pa);
    // Needed before the comparison: npos is the largest size_t, so a missing h.4.r would still
    // satisfy pa < pb.
    ASSERT_NE(std::string::npos, pb);
    EXPECT_LT(pa, pb);
    EXPECT_NE(std::string::npos, text.find("\t RES: reservation_bitmap = \n\t RES: resnodespath.count() = 0\n"
                                           "\t RES: reswaitpath.count() = 0\n"
                                           "\t RES: resrunningstepspath.count() = 0\n\n"));

    for (cmReservation* r : {a, b}) {
        string key = r->id;
        // Dequeuing gives up the registry's reference, which leaves the test's own to release.
        EXPECT_EQ(1, d.global_reservation_path.dequeue(&key));
        EXPECT_EQ(1, r->display_ref());
        r->rel_ref("test");
    }
}

// Records received from a job queue daemon are the negotiator's own.
TEST(CmReservation, DecodedRecordsAreNegotiatorObjects)
{
    daemon_object();
    // The sender's side uses the plain base class, so a cmReservation after decoding must come
    // from the decoder's choice of class.
    Reservation* r = new Reservation();
    r->id = "h.5.r";
    r->get_ref("test");
    Reservation* o = new Reservation();
    o->id = "h.5.r.0";
    o->isOccurrence = 1;
    r->setFirstOccurrence(o);
    datum d{nullptr, 0};
    {
        KwStream s(&d, XDR_ENCODE);
        Element* const e = r;
        ASSERT_EQ(1, s.route(e));
    }
    Element* e = nullptr;
    {
        KwStream s(&d, XDR_DECODE);
        ASSERT_EQ(1, Element::route_decode(s, e));
    }
    // The buffer allocated while encoding is freed before the checks, so the decoded objects must
    // not depend on it.
    free(d.dptr);
    cmReservation* got = dynamic_cast<cmReservation*>(e);
    ASSERT_NE(nullptr, got);
    got->get_ref("test");
    EXPECT_NE(nullptr, dynamic_cast<cmReservation*>(got->firstOccurrence));
    EXPECT_TRUE(got->includeFirstOccurrence);
    got->rel_ref("test");
    r->rel_ref("test");
}

}  // namespace
