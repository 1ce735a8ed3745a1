// The window of occurrences, the recurrence lines and the short names of
// the kwqres listings, over canned reservations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../reservation_request_fixture.h"
#include "listing/reservation_listing.h"
#include "common/cmd_lists.h"
#include "kwapi/client/kw_query_api.h"
#include "records/job/reservation.h"
#include "records/machine/qx_partition.h"

namespace {

using cmdtest::local_time;

// Daily at 10:00 for 30 minutes from 2030-12-24 (occurrence 0), the
// expiration given (0: none), the current occurrence n.
Reservation* daily(time_t expiration, int current)
{
    time_t first = local_time(2030, 12, 24, 10, 0);
    Reservation* r = new Reservation();
    // The reference taken here belongs to the caller, who ends it with rel_ref(nullptr) after the
    // checks; the loop below does so for each case.
    r->get_ref(nullptr);
    r->id = "h1.2.r";
    r->start = static_cast<int>(first);
    r->duration = 1800;
    r->recurringSchedule.set("0 10 * * *", first);
    r->expiration = static_cast<int>(expiration);
    // Copied only after the schedule, duration and expiration are set, so the occurrence starts
    // from the filled reservation; its own id and the occurrence flag come next.
    Reservation* occ = new Reservation(*r);
    occ->id = ("h1.2.r." + std::to_string(current)).c_str();
    occ->isOccurrence = 1;
    r->setFirstOccurrence(occ);
    return r;
}

// Cast to int like the reservation's own start, so window limits and start times compare as the
// same type.
int at(int day, int hour, int min) { return static_cast<int>(local_time(2030, 12, day, hour, min)); }

TEST(OccurrenceWindow, FirstAndLastOccurrence)
{
    // The value -9 in first or last means the call left that output untouched, and -2 in last
    // means neither an end nor an expiration bounds the window.
    struct Case {
        const char* what;
        int expiration;   // 0: none
        int begin, end;
        int rc, first, last;
    };
    // Occurrence n runs from 10:00 to 10:30 on December 24+n, so a begin at 10:15 on the 25th
    // still finds 1 and one at 10:45 finds 2. An expiration alone is inclusive: 10:00 on the 27th
    // is the start of occurrence 3 and keeps it. An end is exclusive: 10:00 on the 28th leaves out
    // occurrence 4. When the expiration caps a later end it is exclusive too, so the capped case
    // stops at 2. On success the return code equals first.
    const Case cases[] = {
        {"begin before the first start", 0, at(23, 10, 0), 0, 0, 0, -2},
        {"begin inside occurrence 1", 0, at(25, 10, 15), 0, 1, 1, -2},
        {"begin after occurrence 1 ended", 0, at(25, 10, 45), 0, 2, 2, -2},
        {"begin at the start of occurrence 1", 0, at(25, 10, 0), 0, 1, 1, -2},
        {"begin after the expiration", at(27, 10, 0), at(28, 10, 0), 0, -1, -9, -9},
        {"expiration at an occurrence keeps it", at(27, 10, 0), at(23, 10, 0), 0, 0, 0, 3},
        {"expiration between occurrences", at(27, 9, 0), at(23, 10, 0), 0, 0, 0, 2},
        {"end alone: from the current occurrence", 0, 0, at(26, 12, 0), 1, 1, 2},
        {"end before the first start", 0, 0, at(23, 12, 0), -1, -9, -9},
        {"both after the start", 0, at(26, 12, 0), at(28, 10, 0), 3, 3, 3},
        {"end capped by the expiration", at(27, 10, 0), at(25, 12, 0), at(30, 10, 0), 2, 2, 2},
        {"begin later than end", 0, at(26, 12, 0), at(25, 12, 0), -1, -9, -9},
    };
    for (const Case& c : cases) {
        Reservation* r = daily(c.expiration, 1);
        // Reset for each case, so that a refused window shows its outputs unwritten instead of the
        // values of the case before.
        int first = -9, last = -9;
        EXPECT_EQ(CalculateOid(r, &first, &last, c.begin, c.end), c.rc) << c.what;
        EXPECT_EQ(first, c.first) << c.what;
        EXPECT_EQ(last, c.last) << c.what;
        r->rel_ref(nullptr);
    }
    // A one-time reservation is its own occurrence 0; none is no window.
    Reservation* once = new Reservation();
    once->get_ref(nullptr);
    int first = -9, last = -9;
    EXPECT_EQ(CalculateOid(once, &first, &last, 0, 0), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 0);
    once->rel_ref(nullptr);
    EXPECT_EQ(CalculateOid(nullptr, &first, &last, 0, 0), -1);
}

TEST(RecurrenceLines, ByPeriod)
{
    struct Case {
        const char* rule;
        std::vector<std::string> lines;
    };
    // The rule's fields are minute, hour, day, month and weekday. With both a day and a weekday
    // given, the day line opens with "And"; with days alone, an empty line stands where the
    // weekdays would be. A minute step has no clock time, so it is spelled out by minute and hour.
    // Weekdays 0 and 7 are both Sunday and yield one name.
    const Case cases[] = {
        {"0 10 * * *", {"at 10:00 of", "every day"}},
        {"30 8 * * 1,5", {"at 08:30", "on Monday and Friday of each week", "Every month"}},
        {"0 9 1,15 * *", {"at 09:00", "", "day 1 and 15 of", "every month"}},
        {"0 9 1 6 1", {"at 09:00", "on Monday of each week", "And day 1 of", "in June"}},
        {"*/5 * * * 0,7", {"at minute */5 of hour *", "on Sunday of each week", "Every month"}},
    };
    for (const Case& c : cases) EXPECT_EQ(recurrence_description(c.rule), c.lines) << c.rule;

    Reservation* r = new Reservation();
    r->get_ref(nullptr);
    time_t first = local_time(2030, 12, 24, 10, 0);
    r->recurringSchedule.set("0 10,20 * * *", first);
    EXPECT_EQ(r->recurringSchedule.calcOccurrenceNumInOnePeriod(first), 2);
    // December 24, 2030 is a Tuesday, which the weekdays 1 and 3 don't match, so the count is
    // asked from the schedule's own first time and not from the date passed in.
    r->recurringSchedule.set("0 10 * * 1,3", first);
    EXPECT_EQ(r->recurringSchedule.calcOccurrenceNumInOnePeriod(r->recurringSchedule.firstTime()), 2);
    r->rel_ref(nullptr);
}

TEST(ListingWords, ShortNamesAndStates)
{
    EXPECT_EQ(chop_domain("node1.example.org", 4), "node1");
    // With 8 the trailing numbers survive and only the domain between host and numbers goes; an id
    // without a domain comes back as it was.
    EXPECT_EQ(chop_domain("h1.example.org.5.0", 8), "h1.5.0");
    EXPECT_EQ(chop_domain("h1.5.0", 8), "h1.5.0");
    reset_listing_state();
    EXPECT_STREQ(reservation_state_string(3), "AS");
    EXPECT_STREQ(reservation_state_string(9), "U");
    // The mode is global, so the reset after the raw checks keeps it from reaching later tests.
    query_mode = KWQRES_RAW;
    EXPECT_STREQ(reservation_state_string(4), "CANCEL");
    EXPECT_STREQ(reservation_state_string(-1), "UNDEFINED");
    reset_listing_state();
    EXPECT_STREQ(enum_to_connection(1), "TORUS");
    // 2 is a known value with an empty text, unlike 7, which falls through to the unknown marker.
    EXPECT_STREQ(enum_to_connection(2), "");
    EXPECT_STREQ(enum_to_connection(7), "<unknown>");
}

// The machine-line fields of a reservation come from its partition; one
// without a partition has none.
TEST(ReservationFields, MachineLineFieldsFromThePartition)
{
    Reservation* r = new Reservation();
    r->get_ref(nullptr);
    // ASSERT_EQ returns from the function it stands in, so the lambda must return void; a failure
    // there leaves the lambda but not the test.
    auto fields = [&](int* cnodes, int* connection, std::vector<int>* shape, std::vector<std::string>* bps) {
        int* s = nullptr;
        char** l = nullptr;
        ASSERT_EQ(kw_get_data(r, KW_RES_QX_C_NODES, cnodes), 0);
        ASSERT_EQ(kw_get_data(r, KW_RES_QX_CONNECTION, connection), 0);
        ASSERT_EQ(kw_get_data(r, KW_RES_QX_SHAPE, &s), 0);
        ASSERT_EQ(kw_get_data(r, KW_RES_QX_BASE_PARTITIONS, &l), 0);
        // The shape arrives as an allocated array of three ints and is copied out before it is
        // freed.
        shape->assign(s, s + 3);
        free(s);
        bps->clear();
        // The list ends with a null pointer, and a null list counts as empty.
        for (char** p = l; p && *p; p++) bps->push_back(*p);
        free_list(l);
    };
    // Neither -1 is an expected result, so the zero and the 2 below prove that the calls wrote
    // their outputs.
    int cnodes = -1, connection = -1;
    std::vector<int> shape;
    std::vector<std::string> bps;
    fields(&cnodes, &connection, &shape, &bps);
    EXPECT_EQ(cnodes, 0);
    // Without a partition the connection is 2, the value enum_to_connection turns into an empty
    // text.
    EXPECT_EQ(connection, 2);
    EXPECT_EQ(shape, (std::vector<int>{0, 0, 0}));
    EXPECT_TRUE(bps.empty());
    QxPartition* p = new QxPartition();
    p->size = 1024;
    p->connection = QX_TORUS;
    p->shape = Size3D(1, 2, 1);
    p->bpIds.insert(string("R000"));
    p->bpIds.insert(string("R010"));
    r->setReservationQxPartition(p);
    fields(&cnodes, &connection, &shape, &bps);
    EXPECT_EQ(cnodes, 1024);
    EXPECT_EQ(connection, QX_TORUS);
    EXPECT_EQ(shape, (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(bps, (std::vector<std::string>{"R000", "R010"}));
    r->rel_ref(nullptr);
}

}  // namespace
