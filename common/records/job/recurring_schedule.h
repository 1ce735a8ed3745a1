// RecurringSchedule: the occurrence times of a recurring reservation.
//
// The rule is a five-field crontab text read in local time: minute (0-59),
// hour (0-23), day of the month (1-31), month (1-12) and day of the week
// (0-7, 0 and 7 both Sunday), separated by blanks. Each field is "*" or a
// comma list of numbers, ranges "a-b" and steps "*/n", "a-b/n" or "a/n"
// (from a to the field's top); names and other forms are refused. When
// both day fields are restricted a day matches either of them, as in
// crontab. Occurrences start on the minute.
//
// Occurrences are numbered from the schedule's first occurrence: the
// first start time has the first index (0 unless backOffFirst moved it),
// and each further occurrence is the next time the rule matches, at least
// a minute after the first. No occurrence starts past 2147483647. An
// expiration of 0 or below means none. Numbers and times are found from
// a table of the days that have occurrences, built lazily as far as a
// question reaches and not copied with the schedule; a number or time
// that names no occurrence answers -1.
#ifndef VORAX_RECORDS_JOB_RECURRING_SCHEDULE_H
#define VORAX_RECORDS_JOB_RECURRING_SCHEDULE_H

#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"

class RecurringSchedule {
public:
    RecurringSchedule();
    RecurringSchedule(const RecurringSchedule& o);
    RecurringSchedule& operator=(const RecurringSchedule& o);

    // Reads the rule and anchors occurrence 0 at its first match at or
    // after `from`. 0 done; -1 the text is not a rule (the schedule is
    // left unchanged); -2 the rule never matches (within eight years).
    int set(const string& text, long from);
    // Reads the rule only (the first occurrence stays as it is); 1 when
    // the text is a rule.
    int setRule(const string& text);
    // Anchors occurrence `index` at time t; later occurrences are computed
    // anew. The kept index, or -1 (nothing changed) for a negative index
    // or time.
    int backOffFirst(long t, int index);
    // Empties the schedule (a one-time reservation).
    void clear();

    // A rule with a first occurrence: the reservation is recurring.
    bool isSet() const { return valid && first >= 0; }
    const string& text() const { return rule; }
    long firstTime() const { return first; }
    int firstIndex() const { return firstIdx; }

    long timeAtIndex(int n) const;
    int indexAtTime(long t) const;

    // The rule in words, as a listing describes it. period(): 0 the rule
    // repeats every day, 1 every week (days of the week restricted), 2
    // every month (days of the month restricted), 3 every year (months
    // restricted). The texts: "at 08:30" (or "at minute M of hour H" for
    // more than twelve times), "on Monday and Friday", "1 and 15", "in
    // June"; empty for a field left open.
    int period() const;
    string timesOfTheDay() const;
    string daysOfTheWeek() const;
    string daysOfTheMonth() const;
    string months() const;
    // The number of occurrences within one period from the occurrence at
    // start (the next day, week, month or year excluded); 0 without a rule.
    int calcOccurrenceNumInOnePeriod(long start) const;
    // The start of the first occurrence at or after t (the first
    // occurrence for an earlier t); -1 when there is none.
    long nextOccurrence(long t) const;
    // The first occurrence not ended at t: start + duration after t.
    int getFirstIncludeInterruptID(long t, long expiration, int duration) const;
    // The first occurrence whose set-up (start - lead) is at or after t.
    int getFirstInterruptID(long t, long expiration, int lead) const;
    // The last occurrence whose set-up begins before t.
    int getLastInterruptID(long t, long expiration, int lead) const;
    // The number of occurrences (from set-up to end) that meet [begin,
    // end) before the expiration; their numbers are appended to ids when
    // it is given (else the count stops at the first).
    int isInterruptRecurringReservation(long begin, long end, long expiration, int duration, int lead,
                                        Vector<int>* ids) const;

    // False only when no occurrence of a (from set-up to end) can meet one
    // of b: their windows never share a minute of the day. Zones with
    // daylight saving widen each window by an hour.
    static bool checkHourOverlap(const RecurringSchedule& a, int leadA, int durationA, const RecurringSchedule& b,
                                 int leadB, int durationB);
    // True unless both rules repeat every week (day of month and month
    // unrestricted), so that a walk over a year has seen every way the two
    // can meet.
    static bool checkMismatch(const RecurringSchedule& a, const RecurringSchedule& b);

    // The first time at or after t that the rule matches; -1 when none
    // within eight years.
    long nextMatch(long t) const;

private:
    // The occurrences in [start, end): a local day, or the part of the
    // first one from the first occurrence. They follow `before` earlier
    // ones; list is -1 when they are the rule's hours and minutes from
    // start (a day of 86400 seconds), else the entry of lists that holds
    // their times.
    struct Day {
        long start;
        long end;
        long before;
        int list;
    };

    bool matchesDay(int mday, int mon, int wday) const;
    // Adds the next day to the table (`ended` once it holds every
    // occurrence). The walk* functions and those below them need cacheLock.
    void walkDay() const;
    // Walks until the table holds every occurrence before t (and at t),
    // or count of them.
    void walkTo(long t) const;
    void walkCount(long count) const;
    // The number of occurrences that start before t (walked to t).
    long countBefore(long t) const;
    // The start of occurrence firstIdx + k; -1 when there is none.
    long startOf(long k) const;
    void resetTable();
    void copyFrom(const RecurringSchedule& o);

    string rule;
    bool valid;
    uint64_t minutes;
    uint32_t hours;
    uint32_t mdays;     // bits 1-31
    uint32_t monthBits; // bits 1-12
    uint32_t wdays;     // bits 0-6
    bool mdayAll;
    bool wdayAll;
    long first;
    int firstIdx;
    mutable std::mutex cacheLock;
    mutable std::vector<Day> days;   // only days with occurrences, in order
    mutable std::vector<std::vector<long>> lists;
    mutable long walked;   // the table is complete before this time (-1: not begun)
    mutable long total;    // occurrences in the table
    mutable bool ended;    // the table holds every occurrence
};

// An occurrence id is the reservation's id, a point and the occurrence
// number: these give the id without the number (an id that names no
// occurrence comes back unchanged, and n is -1).
string cut_occurrence_id(const string& id);
string cut_occurrence_id(const string& id, int& n);

#endif
