// The conflict rules of the restart exchange: a received reservation n
// against an existing x, one-time and recurring in the four combinations.
// Each row gives the answer, whether x was marked for removal and the
// line that must (or must not) be logged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file_text.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "records/job/recurring_schedule.h"
#include "reservations/cm_reservation.h"
#include "reservations/reservation_sync.h"

namespace {

// Substrings that run() looks for in the log. Those that name h.1.r and h.2.r fix the ids: every
// row must call the received reservation h.1.r and the existing one h.2.r, or the search cannot
// match.
const char* const kOverlap = "overlaps existing reservation";
const char* const kEarlier = "created earlier than newly received reservation; discarding";
const char* const kActive = "is already active; discarding newly received reservation";
const char* const kAlreadyActive = "RES_SYNC: Existing reservation h.2.r is already active.\n";
const char* const kDiscard = "RES_SYNC: Discarding newly received reservation h.1.r.";
const char* const kRemoving = "RES_SYNC: Removing existing reservation h.2.r due to a conflict with reservation h.1.r";

// One case of a table. The pair is built by a function rather than stored, so nothing is created
// until run() reaches the row; the pointers it returns stay owned by the fixture's made list.
struct Row {
    const char* what;
    // Makes n and x.
    std::function<std::pair<cmReservation*, cmReservation*>()> make;
    // False means n is dropped. True means n may stay, either because nothing collides or because
    // x gives way, in which case marked is true as well.
    bool answer;
    bool marked;
    std::vector<const char*> logged;
    std::vector<const char*> notLogged;
};

// Calls recover_reservation on one pair and compares its answer and its removal list with the row.
// The log text serves only as the failure message here; run() does the searching.
void check(const Row& row, cmReservation* n, cmReservation* x, const std::string& log)
{
    SCOPED_TRACE(row.what);
    std::vector<cmReservation*> removals;
    // Seeded with a value so that the emptiness check below proves that marking x cleared the set.
    x->historyPendingOccurrences = {3};
    EXPECT_EQ(row.answer, recover_reservation(n, x, removals)) << log;
    // An ASSERT, because removals[0] is read next; it leaves check() only, so run() still goes on
    // to the log checks and later rows.
    ASSERT_EQ(row.marked ? 1u : 0u, removals.size());
    if (row.marked) {
        EXPECT_EQ(x, removals[0]);
        EXPECT_TRUE(x->historyPendingOccurrences.empty());
        // An entry in removals carries a reference of its own, released here in addition to the
        // one TearDown gives back.
        removals[0]->rel_ref("test");
    }
}

class ReservationConflicts : public ::testing::Test {
protected:
    void SetUp() override
    {
        log.reset(new TempLogFile("vorax-res-conflicts", D_ALWAYS, D_RESERVATION_HI));
        // Read once, so that every reservation of a test is placed relative to the same moment.
        now = Timer::now();
    }
    void TearDown() override
    {
        for (cmReservation* r : made) {
            // Detaches the live occurrence that recurring() created before the fixture gives up
            // its reference; one-time entries take the same path.
            r->setFirstOccurrence(nullptr);
            r->rel_ref("test");
        }
        // Closed after the releases, so the log file still exists while reservations are being
        // torn down.
        log.reset();
    }
    // A WAITING one-time reservation on the nodes, made at created.
    cmReservation* one_time(const char* id, long start, int duration, std::vector<const char*> nodes, int created)
    {
        cmReservation* r = new cmReservation();
        // The fixture's own reference, matched by the rel_ref in TearDown. It keeps n and x usable
        // after recover_reservation returns, whatever the answer.
        r->get_ref("test");
        r->id = id;
        r->scheddHost = "h";
        r->start = static_cast<int>(start);
        r->duration = duration;
        r->setupLead = 60;
        r->setupTime = static_cast<int>(start - 60);
        r->expiration = -1;
        r->created = created;
        for (const char* n : nodes)
            r->reserved_nodes.insert(n);
        made.push_back(r);
        return r;
    }
    // A recurring reservation of an hour on the rule, its live occurrence
    // the first one (number 0), both WAITING.
    cmReservation* recurring(const char* id, const char* rule, std::vector<const char*> nodes, int created,
                             int duration = 3600)
    {
        // Start 0 is a placeholder: the real start comes from the schedule, which can only be
        // asked once the rule has been set below.
        cmReservation* r = one_time(id, 0, duration, nodes, created);
        r->reservationType = Reservation::RECURRING;
        r->recurringSchedule.set(string(rule), now);
        // Start and setup time take the values of occurrence 0 before the live occurrence is
        // created, with the same 60 second lead as in one_time().
        r->start = static_cast<int>(r->recurringSchedule.timeAtIndex(0));
        r->setupTime = r->start - 60;
        EXPECT_EQ(0, r->createFirstOccurrence(0));
        return r;
    }
    // Start time of occurrence n, counted from 0. The rows use it to place the other reservation,
    // so they hold whatever the time of the run; -1 means there is no such occurrence.
    static long at(cmReservation* r, int n) { return r->recurringSchedule.timeAtIndex(n); }
    // Each row on a fresh pair; a marked x is marked once.
    void run(const std::vector<Row>& rows)
    {
        for (const Row& row : rows) {
            // The log grows over the whole test. Remembering its length before the pair is made
            // limits the searches to this row's output, so a line from an earlier row cannot
            // satisfy or break it.
            const size_t before = log->text().size();
            auto nx = row.make();
            check(row, nx.first, nx.second, log->text());
            const std::string text = log->text().substr(before);
            for (const char* l : row.logged)
                EXPECT_NE(text.find(l), std::string::npos) << row.what << "\n" << text;
            for (const char* l : row.notLogged)
                EXPECT_EQ(text.find(l), std::string::npos) << row.what << "\n" << text;
            if (row.marked) {
                // The first and last match coincide when the line appears once. They also coincide
                // when it is missing, so a marked row has to list kRemoving in logged too.
                EXPECT_EQ(text.find(kRemoving), text.rfind(kRemoving)) << row.what << ": marked once\n" << text;
            }
        }
    }

    long now = 0;
    std::vector<cmReservation*> made;
    std::unique_ptr<TempLogFile> log;
};

TEST_F(ReservationConflicts, OneTimePairs)
{
    // One day ahead, not ten o'clock. Every n in this table runs from ten to ten + 3600.
    const long ten = now + 86400;
    auto pair = [&](int nCreated, int xCreated, const char* xNode, int xState, int nState, long xStart) {
        // Copies the arguments, since pair's parameters no longer exist when run() calls the
        // function.
        return [=]() {
            cmReservation* n = one_time("h.1.r", ten, 3600, {"m1"}, nCreated);
            cmReservation* x = one_time("h.2.r", xStart, 3600, {xNode}, xCreated);
            x->reservationStatus = xState;
            n->reservationStatus = nState;
            return std::make_pair(n, x);
        };
    };
    const int W = RESERVATION_WAITING, A = RESERVATION_ACTIVE;
    // Ends count as part of the interval: n ends at ten + 3600, so an x starting at that second
    // collides and one starting at ten + 3601 does not. On a collision an active side wins first;
    // otherwise the smaller created value wins, and a tie (100 and 100) goes to x.
    const std::vector<Row> rows = {
        {"touching intervals collide; n made later is dropped", pair(200, 100, "m1", W, W, ten + 3600), false, false,
         {kOverlap, kEarlier}, {}},
        {"touching intervals, n made first: x is marked", pair(100, 200, "m1", W, W, ten + 3600), true, true,
         {kOverlap, kRemoving}, {}},
        {"same times on disjoint machines: nothing", pair(100, 200, "m2", W, W, ten), true, false, {}, {kOverlap}},
        {"apart in time on the same machine", pair(100, 200, "m1", W, W, ten + 3601), true, false, {}, {kOverlap}},
        {"x active wins even against an older n", pair(100, 200, "m1", A, W, ten), false, false, {kActive}, {}},
        {"n active wins against an older x", pair(200, 100, "m1", W, A, ten), true, true, {kRemoving}, {}},
        {"equal creation times: the existing one wins", pair(100, 100, "m1", W, W, ten), false, false, {kEarlier},
         {}},
    };
    run(rows);
}

TEST_F(ReservationConflicts, RecurringAgainstOneTime)
{
    const int A = RESERVATION_ACTIVE;
    const std::vector<Row> rows = {
        {"a daily n meets a one-time x only at a canceled occurrence",
         [&] {
             cmReservation* n = recurring("h.1.r", "0 10 * * *", {"m1"}, 100);
             // n is the older one, so a collision would mark x. Only the cancellation of
             // occurrence 2 explains why x, lying 10 to 20 minutes into it, is left alone.
             n->canceledOccurrences.insert(2);
             return std::make_pair(n, one_time("h.2.r", at(n, 2) + 600, 600, {"m1"}, 200));
         },
         true, false, {}, {kOverlap}},
        {"a daily n made first meets x at its second occurrence",
         [&] {
             cmReservation* n = recurring("h.1.r", "0 10 * * *", {"m1"}, 100);
             return std::make_pair(n, one_time("h.2.r", at(n, 1) + 600, 600, {"m1"}, 200));
         },
         true, true, {kOverlap, kRemoving}, {}},
        {"x wholly before n's current occurrence: no overlap test",
         [&] {
             cmReservation* n = recurring("h.1.r", "0 10 * * *", {"m1"}, 100);
             // x ends 6600 seconds before n's occurrence 0 starts, so no occurrence from the
             // current one on can reach it.
             return std::make_pair(n, one_time("h.2.r", at(n, 0) - 7200, 600, {"m1"}, 200));
         },
         true, false, {}, {kOverlap}},
        {"an active one-time x wins against a daily n",
         [&] {
             cmReservation* n = recurring("h.1.r", "0 10 * * *", {"m1"}, 100);
             cmReservation* x = one_time("h.2.r", at(n, 0), 600, {"m1"}, 200);
             x->reservationStatus = A;
             return std::make_pair(n, x);
         },
         false, false, {kActive}, {}},
        {"a one-time n against x's live occurrence that has begun",
         [&] {
             cmReservation* x = recurring("h.2.r", "0 10 * * *", {"m1"}, 200);
             // The active state is set on the live occurrence, not on the recurring parent. It
             // beats n although n is older (100 against 200).
             x->firstOccurrence->reservationStatus = A;
             return std::make_pair(one_time("h.1.r", at(x, 0) + 600, 600, {"m1"}, 100), x);
         },
         false, false, {kOverlap, kActive}, {}},
        {"a one-time n made later than the daily x it meets",
         [&] {
             cmReservation* x = recurring("h.2.r", "0 10 * * *", {"m1"}, 100);
             return std::make_pair(one_time("h.1.r", at(x, 1), 600, {"m1"}, 200), x);
         },
         false, false, {kOverlap, kEarlier}, {}},
        {"a one-time n on other machines than the daily x",
         [&] {
             cmReservation* x = recurring("h.2.r", "0 10 * * *", {"m1"}, 100);
             // n is the younger one and would be dropped if it shared a machine; the different
             // node alone lets it through.
             return std::make_pair(one_time("h.1.r", at(x, 1), 600, {"m2"}, 200), x);
         },
         true, false, {}, {kOverlap}},
    };
    run(rows);
}

TEST_F(ReservationConflicts, RecurringPairs)
{
    const std::vector<Row> rows = {
        {"hours that never meet",
         [&] {
             return std::make_pair(recurring("h.1.r", "0 10 * * *", {"m1"}, 100),
                                   recurring("h.2.r", "0 15 * * *", {"m1"}, 200));
         },
         true, false, {}, {kRemoving, kDiscard}},
        {"x's live occurrence active: x wins the collision",
         [&] {
             cmReservation* n = recurring("h.1.r", "0 10 * * *", {"m1"}, 100);
             cmReservation* x = recurring("h.2.r", "0 10 * * *", {"m1"}, 200);
             // n is older (100 against 200) and would win by age; the active occurrence of x
             // overrules that.
             x->firstOccurrence->reservationStatus = RESERVATION_ACTIVE;
             return std::make_pair(n, x);
         },
         false, false, {kAlreadyActive, kDiscard}, {kRemoving}},
        {"n made first collides at the current occurrences: x marked once",
         [&] {
             // Both series follow the same rule, so they collide day after day; x must still enter
             // the removal list a single time.
             return std::make_pair(recurring("h.1.r", "0 10 * * *", {"m1"}, 100),
                                   recurring("h.2.r", "0 10 * * *", {"m1"}, 200));
         },
         true, true, {kRemoving}, {kDiscard}},
        {"weekly rules on different days on the same machine",
         [&] {
             // Mondays against Tuesdays. n is younger, so a collision found here would discard it.
             return std::make_pair(recurring("h.1.r", "0 10 * * 1", {"m1"}, 200),
                                   recurring("h.2.r", "0 10 * * 2", {"m1"}, 100));
         },
         true, false, {}, {kDiscard}},
        {"monthly rules that never meet on the same machine: the base resources decide",
         [&] {
             // Days 1 and 2 of the month never coincide, yet n is refused, unlike the weekly pair
             // with the same creation times: sharing m1 is enough here. The two rows that follow
             // lift the refusal by letting x expire or by giving it another machine.
             return std::make_pair(recurring("h.1.r", "0 10 1 * *", {"m1"}, 200),
                                   recurring("h.2.r", "0 10 2 * *", {"m1"}, 100));
         },
         false, false, {kDiscard}, {}},
        {"the same, x expiring before the horizon",
         [&] {
             cmReservation* x = recurring("h.2.r", "0 10 2 * *", {"m1"}, 100);
             // x expires at the end of its third occurrence, as index 2 is the third and each
             // lasts 3600 seconds.
             x->expiration = static_cast<int>(at(x, 2) + 3600);
             return std::make_pair(recurring("h.1.r", "0 10 1 * *", {"m1"}, 200), x);
         },
         true, false, {}, {kDiscard}},
        {"monthly rules on disjoint machines",
         [&] {
             return std::make_pair(recurring("h.1.r", "0 10 1 * *", {"m1"}, 200),
                                   recurring("h.2.r", "0 10 2 * *", {"m2"}, 100));
         },
         true, false, {}, {kDiscard}},
    };
    run(rows);
}

// On the last day a record holds (19 January 2038) a daily series has no
// occurrence after the current one: x's ends before n's begins, and
// nothing of x is left to collide with n.
TEST_F(ReservationConflicts, ASeriesWithNoFurtherOccurrenceMeetsNothingAfterIt)
{
    const char* zone = getenv("TZ");
    // Copied because setenv may invalidate the string that getenv returned; afterwards zone serves
    // only to tell a set TZ from an unset one.
    const std::string saved = zone ? zone : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // Replaces the value from SetUp before any series is built. x runs from 2147475600 to
    // 2147477400 and n from there to 2147479200, all below the int limit 2147483647; a day later
    // would exceed it. The end of x equals the start of n, which for this recurring pair is no
    // collision, unlike in OneTimePairs.
    now = 2147472847;   // 2038-01-19 00:14:07 UTC
    const std::vector<Row> rows = {
        {"x from 01:00 to 01:30, n from 01:30 to 02:00, both for the last time",
         [&] {
             cmReservation* n = recurring("h.1.r", "30 1 * * *", {"m1"}, 100, 1800);
             cmReservation* x = recurring("h.2.r", "0 1 * * *", {"m1"}, 200, 1800);
             // Confirms the premise of the row: neither series has an occurrence 1.
             EXPECT_EQ(-1, at(x, 1));
             EXPECT_EQ(-1, at(n, 1));
             return std::make_pair(n, x);
         },
         true, false, {}, {kRemoving, kDiscard}},
    };
    run(rows);
    // An unset TZ is removed again rather than set to an empty string, which would mean something
    // else to the time functions of later tests.
    if (zone)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
