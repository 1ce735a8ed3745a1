// Recurring schedules over crontab rules in UTC: the accepted texts, the
// occurrence numbers and times, the interrupt-id functions with their
// expirations and set-up leads, the overlap tests, and occurrence ids.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include "records/job/recurring_schedule.h"

namespace {

const long kMonday = 1704067200;   // 2024-01-01 00:00 UTC, a Monday
const long kHour = 3600, kDay = 86400;

class RecurringScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        hadTz = tz != nullptr;
        if (tz) oldTz = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz) setenv("TZ", oldTz.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    static RecurringSchedule make(const char* rule, long from = kMonday) {
        RecurringSchedule s;
        EXPECT_EQ(0, s.set(string(rule), from)) << rule;
        return s;
    }
    bool hadTz = false;
    std::string oldTz;
};

TEST_F(RecurringScheduleTest, AcceptsCrontabFieldsAndRefusesTheRest) {
    struct { const char* rule; int rc; } rows[] = {
        {"0 10 * * 1-5", 0}, {"*/15 * * * *", 0}, {"0 0 1,15 * *", 0}, {"5 4 * * 7", 0},
        {"0 9-17/2 * * *", 0}, {"30 6 1/10 * *", 0}, {"  0\t10 * *  *  ", 0},
        {"", -1}, {"* * * *", -1}, {"* * * * * *", -1}, {"60 * * * *", -1}, {"* 24 * * *", -1},
        {"* * 0 * *", -1}, {"* * * 13 *", -1}, {"* * * * 8", -1}, {"5-1 * * * *", -1},
        {"*/0 * * * *", -1}, {"mon * * * *", -1}, {"1, * * * *", -1}, {",1 * * * *", -1},
        {"1-* * * * *", -1}, {"-1 * * * *", -1},
        {"0 0 30 2 *", -2},   // a day that never comes
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rule);
        RecurringSchedule s = make("0 12 * * *");
        long before = s.firstTime();
        EXPECT_EQ(r.rc, s.set(string(r.rule), kMonday));
        if (r.rc) {
            EXPECT_EQ(before, s.firstTime());   // a refused text changes nothing
            EXPECT_STREQ("0 12 * * *", s.text().chars());
        }
    }
}

TEST_F(RecurringScheduleTest, WeekdaysAtTenByIndexAndTime) {
    RecurringSchedule s = make("0 10 * * 1-5");
    const long first = kMonday + 10 * kHour;
    ASSERT_TRUE(s.isSet());
    EXPECT_EQ(first, s.firstTime());
    // Monday to Friday, then the next Monday.
    long expect[] = {first, first + kDay, first + 2 * kDay, first + 3 * kDay, first + 4 * kDay, first + 7 * kDay};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(expect[i], s.timeAtIndex(i)) << i;
        EXPECT_EQ(i, s.indexAtTime(expect[i])) << i;
    }
    EXPECT_EQ(-1, s.timeAtIndex(-1));
    EXPECT_EQ(-1, s.indexAtTime(first + 60));       // not a start
    EXPECT_EQ(-1, s.indexAtTime(first - 7 * kDay));  // before the first
    EXPECT_EQ(first, s.nextOccurrence(kMonday - 5 * kDay));
    EXPECT_EQ(first, s.nextOccurrence(first));
    EXPECT_EQ(first + kDay, s.nextOccurrence(first + 60));
    EXPECT_EQ(first + 7 * kDay, s.nextOccurrence(first + 4 * kDay + 60));   // Friday skips the weekend
    // Far ahead, past the kept times.
    EXPECT_EQ(first + 14 * kDay, s.nextOccurrence(first + 12 * kDay));
    EXPECT_EQ(10, s.indexAtTime(first + 14 * kDay));
    EXPECT_EQ(-1, s.nextOccurrence(LONG_MAX));   // no start that far: no wrapped sum
}

TEST_F(RecurringScheduleTest, EveryFifteenMinutes) {
    RecurringSchedule s = make("*/15 * * * *", kMonday + 1);
    EXPECT_EQ(kMonday + 900, s.firstTime());
    EXPECT_EQ(kMonday + kHour, s.timeAtIndex(3));
    EXPECT_EQ(95, s.indexAtTime(kMonday + kDay));
    EXPECT_EQ(kMonday + kDay + 900, s.nextOccurrence(kMonday + kDay + 1));
}

// Frequent series without an expiration, asked about times decades after
// their first occurrence: far more occurrences than a table of each start
// would hold.
TEST_F(RecurringScheduleTest, FrequentSeriesAnswerFarTimes) {
    const long kLast = 2147483647;             // a step without a limit ends here
    const long kYear2000 = 946684800;          // 2000-01-01 00:00 UTC
    RecurringSchedule minute = make("* * * * *");
    RecurringSchedule quarter = make("*/15 * * * *", kYear2000);
    const long lastMinute = 2147483640, lastQuarter = 2147482800;   // the last starts before kLast
    const int lastMinuteId = (int)((lastMinute - kMonday) / 60);            // 7390274
    const int lastQuarterId = (int)((lastQuarter - kYear2000) / 900);       // 1334220
    const long farQuarter = kYear2000 + 1200000L * 900;
    struct { const char* what; long got; long want; } rows[] = {
        {"minute: last before the end", minute.getLastInterruptID(kLast, -1, 0), lastMinuteId},
        {"minute: last with a set-up lead", minute.getLastInterruptID(kLast, -1, 600), lastMinuteId},
        {"minute: last cut by an expiration", minute.getLastInterruptID(kLast, kMonday + 2000000L * 60, 0), 2000000},
        {"minute: time of the last", minute.timeAtIndex(lastMinuteId), lastMinute},
        {"minute: none past the last", minute.timeAtIndex(lastMinuteId + 1), -1},
        {"minute: index of the last", minute.indexAtTime(lastMinute), lastMinuteId},
        {"minute: not a start", minute.indexAtTime(lastMinute - 30), -1},
        {"minute: no start past the end", minute.nextOccurrence(kLast), -1},
        {"minute: first not ended", minute.getFirstIncludeInterruptID(lastMinute - 90, -1, 60), lastMinuteId - 2},
        {"minute: first set-up from a far now", minute.getFirstInterruptID(lastMinute - 600, -1, 300),
         lastMinuteId - 5},
        {"quarter: last before the end", quarter.getLastInterruptID(kLast, -1, 0), lastQuarterId},
        {"quarter: index of a far time", quarter.indexAtTime(farQuarter), 1200000},
        {"quarter: time of a far index", quarter.timeAtIndex(1200000), farQuarter},
        {"quarter: first not ended at a far time", quarter.getFirstIncludeInterruptID(farQuarter + 1, -1, 600),
         1200000},
    };
    for (const auto& r : rows) EXPECT_EQ(r.want, r.got) << r.what;

    // A step from shortly before the end up to it meets the last starts.
    Vector<int> ids;
    EXPECT_EQ(3, minute.isInterruptRecurringReservation(lastMinute - 120, kLast, -1, 60, 0, &ids));
    ASSERT_EQ(3, ids.size());
    for (int i = 0; i < 3; i++) EXPECT_EQ(lastMinuteId - 2 + i, ids[i]) << i;
    // A copy answers alike.
    RecurringSchedule copy;
    copy = quarter;
    EXPECT_EQ(lastQuarterId, copy.getLastInterruptID(kLast, -1, 0));
}

// One-hour occurrences on weekdays at 10:00 with a ten-minute set-up.
TEST_F(RecurringScheduleTest, InterruptIdsWithExpirationAndSetUpLead) {
    RecurringSchedule s = make("0 10 * * 1-5");
    const long t0 = kMonday + 10 * kHour, t1 = t0 + kDay, t2 = t0 + 2 * kDay;
    const int dur = 3600, lead = 600;
    struct { const char* what; int got; int want; } rows[] = {
        {"include: occurrence 0 runs", s.getFirstIncludeInterruptID(t0 + 1800, -1, dur), 0},
        {"include: occurrence 0 just ended", s.getFirstIncludeInterruptID(t0 + dur, -1, dur), 1},
        {"include: past the expiration", s.getFirstIncludeInterruptID(t1 + dur, t1, dur), -1},
        {"first: set-up of 0 begins at the time", s.getFirstInterruptID(t0 - lead, -1, lead), 0},
        {"first: set-up of 0 begun", s.getFirstInterruptID(t0 - lead + 1, -1, lead), 1},
        {"first: next start after the expiration", s.getFirstInterruptID(t1, t1, lead), -1},
        {"first: start at the expiration counts", s.getFirstInterruptID(t0, t1, lead), 1},
        {"last: before any set-up", s.getLastInterruptID(t0 - lead, -1, lead), -1},
        {"last: set-up of 0 begun", s.getLastInterruptID(t0 - lead + 1, -1, lead), 0},
        {"last: set-up of 1 begins at the time", s.getLastInterruptID(t1 - lead, -1, lead), 0},
        {"last: set-up of 1 begun", s.getLastInterruptID(t1 - lead + 1, -1, lead), 1},
        {"last: cut by the expiration", s.getLastInterruptID(t0 + 30 * kDay, t2, lead), 2},
        {"last: expiration before the first", s.getLastInterruptID(t0 + kDay, t0 - 1, lead), -1},
    };
    for (const auto& r : rows) EXPECT_EQ(r.want, r.got) << r.what;

    Vector<int> ids;
    // The span from the last second of 0 to the first of 1's set-up.
    EXPECT_EQ(2, s.isInterruptRecurringReservation(t0 + dur - 1, t1 - lead + 1, -1, dur, lead, &ids));
    ASSERT_EQ(2, ids.size());
    EXPECT_EQ(0, ids[0]);
    EXPECT_EQ(1, ids[1]);
    // Touching ends meet nothing; the expiration cuts occurrence 1 off.
    EXPECT_EQ(0, s.isInterruptRecurringReservation(t0 + dur, t1 - lead, -1, dur, lead, nullptr));
    Vector<int> beforeExpiry;
    EXPECT_EQ(1, s.isInterruptRecurringReservation(t0, t2 + 1, t1 - 1, dur, lead, &beforeExpiry));
    ASSERT_EQ(1, beforeExpiry.size());
    EXPECT_EQ(0, beforeExpiry[0]);
    EXPECT_EQ(0, RecurringSchedule().isInterruptRecurringReservation(t0, t1, -1, dur, lead, nullptr));
}

TEST_F(RecurringScheduleTest, BackOffFirstAnchorsTheNumbering) {
    RecurringSchedule s = make("0 10 * * 1-5");
    const long t = kMonday + 10 * kHour + 2 * kDay;   // Wednesday
    EXPECT_EQ(7, s.backOffFirst(t, 7));
    EXPECT_EQ(t, s.timeAtIndex(7));
    EXPECT_EQ(t + kDay, s.timeAtIndex(8));
    EXPECT_EQ(-1, s.timeAtIndex(6));
    EXPECT_EQ(8, s.indexAtTime(t + kDay));
    EXPECT_EQ(t, s.nextOccurrence(kMonday));
    EXPECT_EQ(-1, s.backOffFirst(t, -1));
    EXPECT_EQ(-1, s.backOffFirst(-5, 3));
    EXPECT_EQ(7, s.firstIndex());
    // A copy keeps the anchor.
    RecurringSchedule c;
    c = s;
    EXPECT_EQ(t + kDay, c.timeAtIndex(8));
}

TEST_F(RecurringScheduleTest, HourOverlapAndMismatch) {
    RecurringSchedule weekdays = make("0 10 * * 1-5");
    struct { const char* rule; int lead; int dur; bool overlap; } rows[] = {
        {"0 12 * * *", 600, 3600, false},    // 10:00-11:00 and 11:50-13:00
        {"0 11 * * *", 600, 3600, true},     // set-up at 10:50
        {"0 11 * * *", 0, 3600, false},      // touching at 11:00
        {"30 10 * * 0", 0, 600, true},       // the same hour on another day: may meet
        {"0 9 * * *", 0, 86400, true},       // a day long
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rule);
        RecurringSchedule other = make(r.rule);
        EXPECT_EQ(r.overlap, RecurringSchedule::checkHourOverlap(weekdays, 0, 3600, other, r.lead, r.dur));
        EXPECT_EQ(r.overlap, RecurringSchedule::checkHourOverlap(other, r.lead, r.dur, weekdays, 0, 3600));
    }
    // Across midnight.
    EXPECT_TRUE(RecurringSchedule::checkHourOverlap(make("0 23 * * *"), 0, 7200, make("30 0 * * *"), 0, 600));
    EXPECT_FALSE(RecurringSchedule::checkMismatch(weekdays, make("*/15 * * * 0")));
    EXPECT_TRUE(RecurringSchedule::checkMismatch(weekdays, make("0 0 1 * *")));
    EXPECT_TRUE(RecurringSchedule::checkMismatch(make("0 0 * 6 *"), weekdays));
}

// Starts are local times: across the spring change a daily 10:00 is 23
// hours after the one before.
TEST_F(RecurringScheduleTest, LocalTimeAcrossDaylightSaving) {
    if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0)
        GTEST_SKIP() << "no zone data for Europe/Berlin";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    RecurringSchedule s = make("0 10 * * *", 1711756800);   // 2024-03-30 00:00 UTC
    EXPECT_EQ(1711789200, s.timeAtIndex(0));                // 10:00 CET
    EXPECT_EQ(1711872000, s.timeAtIndex(1));                // 10:00 CEST
    EXPECT_EQ(1, s.indexAtTime(1711872000));
}

// Over a year of Berlin time, numbers and times agree with walking from
// one start to the next: the short spring day, the long autumn one with
// its hour twice, and a start in the hour that spring skips.
TEST_F(RecurringScheduleTest, NumbersFollowTheStartsAcrossDaylightSaving) {
    if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0)
        GTEST_SKIP() << "no zone data for Europe/Berlin";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const char* rules[] = {"*/15 * * * *", "30 2 * * *", "0,30 1-3 * * 0", "10 0 1 * *"};
    for (const char* rule : rules) {
        SCOPED_TRACE(rule);
        RecurringSchedule s = make(rule, 1704067200 + 1);   // just after 2024-01-01 00:00 UTC
        long t = s.firstTime();
        int n = 0;
        for (; t >= 0 && t < 1735689600; ++n) {             // to 2025-01-01
            ASSERT_EQ(t, s.timeAtIndex(n)) << n;
            ASSERT_EQ(n, s.indexAtTime(t)) << t;
            ASSERT_EQ(n - 1, s.getLastInterruptID(t, -1, 0)) << t;
            t = s.nextOccurrence(t + 1);
        }
        EXPECT_EQ(t, s.timeAtIndex(n));
    }
    // The autumn change repeats 02:30; spring has none.
    RecurringSchedule night = make("30 2 * * *", 1711756800);   // 2024-03-30
    EXPECT_EQ(1711762200, night.timeAtIndex(0));                // 30 March, 02:30 CET
    EXPECT_EQ(1711931400, night.timeAtIndex(1));                // 1 April, 02:30 CEST
}

TEST(OccurrenceId, CutsTheOccurrenceNumber) {
    struct { const char* id; const char* base; int n; } rows[] = {
        {"h.1.r.3", "h.1.r", 3}, {"h.1.r", "h.1.r", -1}, {"r.12", "r", 12}, {"r.", "r.", -1},
        {".5", ".5", -1}, {"r.12345678901", "r.12345678901", -1}, {"m1.example.com.12.r.0", "m1.example.com.12.r", 0},
        {"", "", -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        int n = 99;
        EXPECT_STREQ(r.base, cut_occurrence_id(string(r.id), n).chars());
        EXPECT_EQ(r.n, n);
        EXPECT_STREQ(r.base, cut_occurrence_id(string(r.id)).chars());
    }
}

}  // namespace
