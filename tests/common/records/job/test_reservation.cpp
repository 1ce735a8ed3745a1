// The reservation record: its wire form with the schedule, the
// occurrence lists, the alternates and the nested first occurrence (and
// the older form without them), who may use it, the copy, the attribute
// and list operations, the bound-step list and the index orders.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "records/job/reservation.h"
#include "records/machine/qx_partition.h"
#include "job_records_fixture.h"

namespace {

// The same word goes to the encoding and the decoding side in this file, so a field sent under it
// is also the one awaited; the round trips, the hand-built records and the refused inputs share
// it.
const unsigned int kWord = 0x24000003u;
// Times below are offsets from this midnight: kMonday + 10 * 3600 is 10:00 UTC that Monday, and
// adding 86400 gives Tuesday at the same hour.
const long kMonday = 1704067200;   // 2024-01-01 00:00 UTC

SimpleVector<string> names(std::vector<const char*> v) {
    SimpleVector<string> out(0, 5);
    for (const char* n : v) out.insert(string(n));
    return out;
}

// Turning the list into standard strings lets a single EXPECT_EQ compare length, order and content
// at once, and print both lists when they differ.
std::vector<std::string> texts(const SimpleVector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i].chars());
    return out;
}

// Comes back with no reference taken on it: whoever calls it directly must take one and give it
// back, as SetDataCopiesTheRecord does with get_ref and rel_ref. The values are chosen so that
// each list has more than one kind of entry to carry, except the partition ids.
Reservation* recurring() {
    auto* r = new Reservation();
    r->id = "h.3.r";
    r->owner = "ann";
    r->recurringSchedule.set(string("0 10 * * 1-5"), kMonday);
    // Moves the schedule's start to occurrence 1, Tuesday at 10:00 UTC. A first index other than 0
    // shows that the index itself travels, since a decoder that restarted at 0 would fail the
    // firstIndex check.
    r->recurringSchedule.backOffFirst(kMonday + 10 * 3600 + 86400, 1);
    r->canceledOccurrences.insert(2);
    r->canceledOccurrences.insert(5);
    // One alternate has two machines and the other has none. The empty list must keep its place:
    // dropping it would leave one machine list for two alternate times, and later alternates would
    // pair with the wrong time.
    std::vector<string> m1{string("n1"), string("n2")}, none;
    r->addAlternate(kMonday + 5 * 86400, m1);
    r->addAlternate(kMonday + 6 * 86400, none);
    r->alternatePartitionIds.insert(string("P7"));
    // The second value is the occurrence a step is bound to, with -1 for a step that names none.
    // Both forms are listed so that the round trip covers a negative value as well as a real
    // index.
    insert_bound_step(r->bound_steps, string("h.9.0"), -1);
    insert_bound_step(r->bound_steps, string("h.9.1"), 4);
    r->setupTime = 1704099600;
    r->submitHost = "sub1";
    auto* o = new Reservation();
    // The copy has to come before the fields below it: setData overwrites the id with h.3.r, so an
    // id of h.3.r.1 given earlier would be lost.
    o->setData(r);
    o->isOccurrence = 1;
    o->id = "h.3.r.1";
    o->occurrenceID = 1;
    r->setFirstOccurrence(o);
    return r;
}

// Everything added to the record travels; the first occurrence comes back
// as a record of its own.
TEST(ReservationRecord, RoundTripCarriesScheduleListsAndFirstOccurrence) {
    std::vector<RoundTripRow> rows = {
        {"recurring with its occurrence", [] { return (Context*)recurring(); },
         [](Context* c) {
             Reservation* r = dynamic_cast<Reservation*>(c);
             // Inside a lambda this assertion leaves only the lambda, which is enough to keep the
             // lines after it from using a null pointer.
             ASSERT_NE(nullptr, r);
             EXPECT_TRUE(r->isRecurring());
             EXPECT_STREQ("0 10 * * 1-5", r->recurringSchedule.text().chars());
             EXPECT_EQ(1, r->recurringSchedule.firstIndex());
             EXPECT_EQ(kMonday + 10 * 3600 + 86400, r->recurringSchedule.timeAtIndex(1));
             ASSERT_EQ(2, r->canceledOccurrences.size());
             EXPECT_EQ(5, r->canceledOccurrences[1]);
             ASSERT_EQ(2u, r->alternateMachines.size());
             EXPECT_EQ(2u, r->alternateMachines[0].size());
             EXPECT_STREQ("n2", r->alternateMachines[0][1].chars());
             EXPECT_TRUE(r->alternateMachines[1].empty());
             EXPECT_EQ((std::vector<std::string>{"P7"}), texts(r->alternatePartitionIds));
             ASSERT_EQ(2, r->bound_steps.size());
             EXPECT_STREQ("h.9.1", r->bound_steps[1].first.chars());
             EXPECT_EQ(-1, r->bound_steps[0].second);
             EXPECT_EQ(4, r->bound_steps[1].second);
             EXPECT_EQ(1704099600, r->setupTime);
             EXPECT_STREQ("sub1", r->submitHost.chars());
             ASSERT_NE(nullptr, r->firstOccurrence);
             EXPECT_STREQ("h.3.r.1", r->firstOccurrence->id.chars());
             EXPECT_EQ(1, r->firstOccurrence->isOccurrence);
             EXPECT_EQ(1, r->firstOccurrence->occurrenceID);
             // The nesting stops after one level: an occurrence carries no first occurrence of its
             // own.
             EXPECT_EQ(nullptr, r->firstOccurrence->firstOccurrence);
             EXPECT_EQ(1, r->firstOccurrence->display_ref());   // the holder's one
         }},
        {"holding a partition of the machine line",
         [] {
             auto* r = new Reservation();
             r->id = "h.5.r";
             // The reservation takes its own reference in setReservationQxPartition, and none is
             // taken here, so the partition's life hangs on the record that holds it.
             QxPartition* p = new QxPartition();
             p->id = "KW27010305120001";
             p->size = 128;
             p->connection = QX_MESH;
             p->shape = Size3D(1, 1, 1);
             p->bpIds.insert(string("R000"));
             r->setReservationQxPartition(p);
             return (Context*)r;
         },
         [](Context* c) {
             Reservation* r = dynamic_cast<Reservation*>(c);
             ASSERT_NE(nullptr, r);
             ASSERT_NE(nullptr, r->reservationQxPartition);
             EXPECT_STREQ("KW27010305120001", r->reservationQxPartition->id.chars());
             EXPECT_EQ(128, r->reservationQxPartition->size);
             EXPECT_EQ(Size3D(1, 1, 1), r->reservationQxPartition->shape);
             EXPECT_EQ((std::vector<std::string>{"R000"}), texts(r->reservationQxPartition->bpIds));
         }},
        {"one-time", [] { auto* r = new Reservation(); r->id = "h.4.r"; return (Context*)r; },
         [](Context* c) {
             Reservation* r = dynamic_cast<Reservation*>(c);
             ASSERT_NE(nullptr, r);
             EXPECT_FALSE(r->isRecurring());
             EXPECT_EQ(nullptr, r->firstOccurrence);
             EXPECT_EQ(nullptr, r->reservationQxPartition);
         }},
    };
    checkRoundTrips(rows, kWord);
}

// A record written before the additions (bound steps as ids only) still
// decodes; its steps name no occurrence.
TEST(ReservationRecord, OlderFormDecodes) {
    Buffer b;
    {
        // The stream lives only in this block, so writing is finished before decodeRecord reads
        // the same buffer.
        KwStream s(&b.d, XDR_ENCODE);
        putRecordHead(s, KWT_RESERVATION);
        putStringItem(s, JS_RES_ID, "h.5.r");
        putIntItem(s, JS_RES_STATUS, RESERVATION_ACTIVE);
        // A bare tag followed by its list. No JS_RES_BOUND_STEP_OCCURRENCES list follows, and the
        // decoder must then fill in -1 for each of the two steps.
        putInt(s, JS_RES_BOUND_STEPS);
        putTexts(s, {"h.1.0", "h.1.1"});
        putInt(s, KWS_END_OF_PAIRS);
    }
    Element* e = decodeRecord(b, kWord);
    Reservation* r = dynamic_cast<Reservation*>(e);
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("h.5.r", r->id.chars());
    ASSERT_EQ(2, r->bound_steps.size());
    EXPECT_STREQ("h.1.1", r->bound_steps[1].first.chars());
    EXPECT_EQ(-1, r->bound_steps[1].second);
    EXPECT_FALSE(r->isRecurring());
    release(e);
}

// Each row starts from a valid head and adds one inconsistency, so a refusal can be traced to that
// item alone. Apart from it the streams are complete, with the end marks in place.
TEST(ReservationRecord, RefusesInconsistentAdditions) {
    auto head = [](KwStream& s) {
        putRecordHead(s, KWT_RESERVATION);
        putStringItem(s, JS_RES_ID, "h.6.r");
    };
    std::vector<BadInputRow> rows = {
        {"more occurrences than bound steps", [&](KwStream& s) {
             // Occurrences pair with bound steps by position. Here the second value, 2, has no
             // step to belong to.
             head(s);
             putInt(s, JS_RES_BOUND_STEPS);
             putTexts(s, {"h.1.0"});
             putInt(s, JS_RES_BOUND_STEP_OCCURRENCES);
             putInts(s, {1, 2});
             putInt(s, KWS_END_OF_PAIRS); }},
        {"a schedule that is no rule", [&](KwStream& s) {
             head(s);
             putStringItem(s, JS_RES_SCHEDULE, "every day");
             putInt(s, KWS_END_OF_PAIRS); }},
        {"a negative first index", [&](KwStream& s) {
             head(s);
             putIntItem(s, JS_RES_SCHEDULE_FIRST_INDEX, -1);
             putInt(s, KWS_END_OF_PAIRS); }},
        {"a first occurrence that is no occurrence", [&](KwStream& s) {
             // The nested record is a whole record with its own end mark, hence two in a row: the
             // first closes the inner record, the second the outer one. The id h.6.r.0 looks like
             // that of an occurrence, but nothing in the stream marks the record as one, and the
             // id alone does not make it so.
             head(s);
             putInt(s, JS_RES_FIRST_OCCURRENCE);
             putRecordHead(s, KWT_RESERVATION);
             putStringItem(s, JS_RES_ID, "h.6.r.0");
             putInt(s, KWS_END_OF_PAIRS);
             putInt(s, KWS_END_OF_PAIRS); }},
        {"a first occurrence of another kind", [&](KwStream& s) {
             head(s);
             putInt(s, JS_RES_FIRST_OCCURRENCE);
             putRecordHead(s, KWT_CREDENTIAL);
             putInt(s, KWS_END_OF_PAIRS);
             putInt(s, KWS_END_OF_PAIRS); }},
    };
    expectDecodeFails(rows, kWord);
}

// The owner, a listed user and a member of a listed group may use it.
TEST(ReservationRecord, CanUseAdmitsOwnerUsersAndGroupMembers) {
    Reservation r;
    r.owner = "ann";
    // Group membership comes from the caller's list, not from the record. One shared group is
    // enough: cid with bio and physics is admitted through physics, while bio alone is refused. An
    // empty user name is refused even when its group is listed.
    r.users = names({"bob"});
    r.groups = names({"physics", "chem"});
    struct { const char* user; std::vector<const char*> memberOf; int ok; } rows[] = {
        {"ann", {}, 1}, {"bob", {}, 1}, {"cid", {"chem"}, 1}, {"cid", {"bio", "physics"}, 1},
        {"cid", {}, 0}, {"cid", {"bio"}, 0}, {"", {"chem"}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.user);
        EXPECT_EQ(row.ok, r.canUse(row.user, names(row.memberOf)));
    }
    // A null user gets the same answer as an empty one, although chem is a listed group.
    EXPECT_EQ(0, r.canUse(nullptr, names({"chem"})));
}

// setData copies the record but not the copy's own identity as an
// occurrence, nor the first occurrence; partitions are referenced anew.
TEST(ReservationRecord, SetDataCopiesTheRecord) {
    // The count on this partition is followed throughout. The test's own reference makes 1, the
    // reservation's partition 2 and the alternate 3. A copy takes two more, one for each place the
    // source holds it.
    QxPartition* p = new QxPartition();
    p->id = "P1";
    p->get_ref("test");
    Reservation* from = recurring();
    from->get_ref("test");
    from->setReservationQxPartition(p);
    from->addAlternate(kMonday, p);
    EXPECT_EQ(3, p->display_ref());
    {
        Reservation to;
        // Set before the copy, because the source is no occurrence: if setData carried the flag
        // over, the 1 would turn into 0.
        to.isOccurrence = 1;
        to.setData(from);
        EXPECT_STREQ("h.3.r", to.id.chars());
        EXPECT_EQ(1, to.isOccurrence);
        EXPECT_EQ(nullptr, to.firstOccurrence);
        EXPECT_EQ(from->recurringSchedule.timeAtIndex(3), to.recurringSchedule.timeAtIndex(3));
        EXPECT_EQ(2, to.bound_steps.size());
        EXPECT_EQ(p, to.reservationQxPartition);
        EXPECT_EQ(5, p->display_ref());
        // Copying a record onto itself must not release what it is about to copy, nor count it
        // twice, so the partition stays at 5.
        to.setData(&to);   // itself: nothing changes
        EXPECT_EQ(5, p->display_ref());
        // Unlike setData, the copy constructor does carry the occurrence flag. Its two partition
        // references bring the count from 5 to 7, and the end of the block gives back four,
        // leaving 3.
        Reservation copy(to);
        EXPECT_EQ(1, copy.isOccurrence);
        EXPECT_EQ(7, p->display_ref());
    }
    EXPECT_EQ(3, p->display_ref());
    // The last reference to the source ends it, which returns both of its partition references and
    // leaves the test's own.
    from->rel_ref("test");
    EXPECT_EQ(1, p->display_ref());
    p->rel_ref("test");
}

TEST(ReservationRecord, AttributesStartTimeAndLists) {
    Reservation r;
    RecurringSchedule none;
    // The id is built from the first two arguments as name, number and the suffix r. The set-up
    // time is the start less the lead: 5000 - 600 = 4400.
    r.setReservationAttributes(string("sch1"), 12, string("sub"), string("ann"), string("physics"), 5000, 3600,
                               Reservation::SHARED | Reservation::FIRM_BINDING, names({"bob"}), names({"chem"}),
                               RESERVATION_WAITING, 0, none, Reservation::ONE_TIME, 600);
    EXPECT_STREQ("sch1.12.r", r.id.chars());
    EXPECT_EQ(4400, r.setupTime);
    EXPECT_EQ(600, r.setupLead);
    EXPECT_EQ(-1, r.occurrenceID);
    EXPECT_GT(r.created, 0);
    EXPECT_EQ(0, r.isRecurring());
    // The lead given earlier is kept and applied to the new start: 9000 - 600 = 8400.
    r.setReservationStartTime(9000, 0);
    EXPECT_EQ(8400, r.setupTime);
    // Taking the lead of 600 from a start only 10 above INT_MIN falls below what an int can hold,
    // so the result stops at INT_MIN.
    r.setReservationStartTime((long)INT_MIN + 10, 1);   // the set-up time is clamped, not wrapped
    EXPECT_EQ(INT_MIN, r.setupTime);
    r.setReservationModificationTime(77);
    EXPECT_EQ(77, r.modifiedTime);
    EXPECT_EQ(1, r.reservationUpdateCount);

    struct { int kind; std::vector<const char*> given; std::vector<std::string> users; int rc; } rows[] = {
        {Reservation::USERS_ADD, {"cid", "bob"}, {"bob", "cid"}, 0},
        {Reservation::USERS_DELETE, {"bob", "zed"}, {"cid"}, 0},
        {Reservation::USERS_REPLACE, {"dan", "eve", "dan"}, {"dan", "eve"}, 0},
        {Reservation::GROUPS_ADD, {"x"}, {"dan", "eve"}, -1},   // a group kind for the users
        {3, {"x"}, {"dan", "eve"}, -1},
    };
    // The rows build on one another, starting from bob alone, so their order matters. Adding a
    // user already listed, or deleting one who is not, still returns 0; a replacement drops its
    // own duplicates. A refused kind returns -1 and leaves the list as the row before left it.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        Vector<string> v;
        for (const char* n : row.given) v.insert(string(n));
        EXPECT_EQ(row.rc, r.changeUsers(row.kind, v));
        EXPECT_EQ(row.users, texts(r.users));
    }
    Vector<string> g;
    g.insert(string("bio"));
    EXPECT_EQ(0, r.changeGroups(Reservation::GROUPS_ADD, g));
    EXPECT_EQ((std::vector<std::string>{"chem", "bio"}), texts(r.groups));
    EXPECT_EQ(-1, r.changeGroups(Reservation::USERS_ADD, g));
    r.reserved_nodes = names({"n1", "n2", "n3"});
    // Names that are not reserved, such as n9, are passed over, and the nodes that remain keep
    // their order.
    SimpleVector<string> gone = names({"n2", "n9"});
    r.removeReservedNodes(gone);
    EXPECT_EQ((std::vector<std::string>{"n1", "n3"}), texts(r.reserved_nodes));
}

TEST(ReservationRecord, SelectionBoundStepsOrdersAndTexts) {
    Reservation r;
    r.id = "h.1.r";
    r.owner = "ann";
    r.group = "physics";
    r.reserved_nodes = names({"n1", "n2"});
    struct { std::vector<const char*> u, g, h, bp; int match; } rows[] = {
        {{}, {}, {}, {}, 1}, {{"ann"}, {}, {}, {}, 1}, {{"bob"}, {}, {}, {}, 0},
        {{}, {"physics"}, {"n2", "n7"}, {}, 1}, {{"ann"}, {"chem"}, {}, {}, 0}, {{}, {}, {"n7"}, {}, 0},
        {{}, {}, {}, {"P1"}, 0},
    };
    // An empty list sets no condition, and the lists that are given must all match: ann with group
    // chem fails on the group. Within one list a single hit suffices, so n2 and n7 match through
    // n2. The record holds no partition, so asking for P1 finds nothing.
    for (const auto& row : rows) {
        SimpleVector<string> u = names(row.u), g = names(row.g), h = names(row.h), bp = names(row.bp);
        EXPECT_EQ(row.match, r.selectReservation(u, g, h, bp));
    }

    BoundStepList steps(0, 5);
    // A position is the answer for a listed step and -1 for one not found. Insertion also returns
    // the position, whether the step was appended or was there already.
    EXPECT_EQ(-1, locate_bound_step(steps, string("h.9.0")));
    EXPECT_EQ(0, insert_bound_step(steps, string("h.9.0"), -1));
    EXPECT_EQ(1, insert_bound_step(steps, string("h.9.1"), 2));
    EXPECT_EQ(0, insert_bound_step(steps, string("h.9.0"), 3));   // listed once, occurrence renewed
    EXPECT_EQ(2, steps.size());
    EXPECT_EQ(3, steps[0].second);
    EXPECT_EQ(1, locate_bound_step(steps, string("h.9.1")));

    // The registry's order finds a reservation under any occurrence id.
    struct { const char* key; int cmp; } keys[] = {
        {"h.1.r", 0}, {"h.1.r.4", 0}, {"h.2.r", -1}, {"h.0.r.2", 1}, {"", 1},
    };
    // The sign tells where the reservation stands against the key. For h.1.r, the key h.1.r.4
    // compares equal because the occurrence number is left out, h.2.r gives -1, and an empty key
    // sorts before it and gives 1.
    for (const auto& k : keys) {
        string key(k.key);
        EXPECT_EQ(k.cmp, reservation_id_compare(&r, &key)) << k.key;
    }
    Reservation other;
    other.id = "h.2.r";
    EXPECT_EQ(-1, reservation_compare(&r, &other));
    EXPECT_EQ(1, reservation_compare(&other, &r));
    EXPECT_EQ(0, reservation_compare(&r, &r));

    EXPECT_STREQ("RESERVATION_OK", reservation_rc(0));
    EXPECT_STREQ("RESERVATION_TOO_CLOSE", reservation_rc(-2));
    EXPECT_STREQ("RESERVATION_SCALE_ACROSS_STEP", reservation_rc(-41));
    // The codes have gaps: -4 has no name and falls back to this text rather than to a null
    // pointer.
    EXPECT_STREQ("UNKNOWN_RC", reservation_rc(-4));

    string text;
    r.to_string(text);
    std::string t = text.chars();
    // Position 0, not merely a match somewhere: the heading must open the text.
    EXPECT_EQ(0u, t.find("Reservation h.1.r\n"));
    EXPECT_NE(std::string::npos, t.find("\towner = ann\n"));
    EXPECT_NE(std::string::npos, t.find("\treserved_nodes = n1 n2\n"));
    EXPECT_EQ('e', t.back());   // "... = none", no line end: a holder appends its own lines
}

}  // namespace
