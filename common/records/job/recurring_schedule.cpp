// Recurring schedules: the crontab rule, occurrence numbers and times.
#include "records/job/recurring_schedule.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int kFieldMin[5] = {0, 0, 1, 1, 0};
const int kFieldMax[5] = {59, 23, 31, 12, 7};
// How far ahead a match is looked for: a rule such as "0 0 29 2 1" may
// wait years for its day.
const long kHorizon = 8L * 366 * 86400;
const int kMaxSteps = 200000;
// No occurrence starts past the last time a record holds.
const long kLastStart = 2147483647L;

int bitCount(uint64_t bits)
{
    return __builtin_popcountll(bits);
}

// The place of the j-th set bit of bits (from 0).
int nthBit(uint64_t bits, int j)
{
    for (int b = 0; b < 64; ++b)
        if ((bits >> b) & 1) {
            if (j == 0)
                return b;
            --j;
        }
    return -1;
}

bool atMidnight(const struct tm& tm)
{
    return tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0;
}

// The start of the local day after the one of tm, which holds instant x.
long dayAfter(const struct tm& tm, long x)
{
    struct tm n = {};
    n.tm_year = tm.tm_year;
    n.tm_mon = tm.tm_mon;
    n.tm_mday = tm.tm_mday + 1;
    n.tm_isdst = -1;
    long e = (long)mktime(&n);
    return e > x ? e : x + 3600;
}

// One number of a field; advances p.
bool number(const char*& p, const char* end, int& v)
{
    if (p >= end || !isdigit((unsigned char)*p))
        return false;
    long x = 0;
    while (p < end && isdigit((unsigned char)*p)) {
        x = x * 10 + (*p - '0');
        if (x > 1000)
            return false;
        ++p;
    }
    v = (int)x;
    return true;
}

// One field into a bit set; false when it is not a field of the rule.
bool field(const char* p, const char* end, int f, uint64_t& bits, bool& all)
{
    bits = 0;
    all = (end - p == 1 && *p == '*');
    if (p == end)
        return false;
    while (p < end) {
        const char* comma = std::find(p, end, ',');
        int lo, hi, step = 1;
        const char* q = p;
        bool star = false;
        if (q < comma && *q == '*') {
            star = true;
            ++q;
            lo = kFieldMin[f];
            hi = kFieldMax[f];
        } else {
            if (!number(q, comma, lo))
                return false;
            hi = lo;
            if (q < comma && *q == '-') {
                ++q;
                if (!number(q, comma, hi))
                    return false;
            }
        }
        if (q < comma && *q == '/') {
            ++q;
            if (!number(q, comma, step) || step < 1)
                return false;
            if (!star && hi == lo)
                hi = kFieldMax[f];   // "a/n": from a to the top
        }
        if (q != comma || lo < kFieldMin[f] || hi > kFieldMax[f] || hi < lo)
            return false;
        for (int v = lo; v <= hi; v += step)
            bits |= (uint64_t)1 << (f == 4 && v == 7 ? 0 : v);
        p = comma == end ? end : comma + 1;
        if (comma != end && p == end)
            return false;   // a trailing comma
    }
    return true;
}

bool observesDaylightSaving()
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    int year = tm.tm_year;
    long offs[2];
    for (int i = 0; i < 2; ++i) {
        struct tm probe = {};
        probe.tm_year = year;
        probe.tm_mon = i ? 6 : 0;
        probe.tm_mday = 1;
        probe.tm_hour = 12;
        probe.tm_isdst = -1;
        time_t t = mktime(&probe);
        struct tm back;
        localtime_r(&t, &back);
        offs[i] = back.tm_gmtoff;
    }
    return offs[0] != offs[1];
}

// The minutes of the day that the windows [start - lead, start + duration)
// of a rule's starts touch; false when a window is a day or longer.
bool dayMinutes(long lead, long duration, long widen, std::vector<bool>& mark, uint64_t minutes, uint32_t hours)
{
    long before = lead + widen, after = duration + widen;
    if (before < 0) before = 0;
    if (after < 1) after = 1;
    if (before + after >= 86400)
        return false;
    mark.assign(1440, false);
    for (int h = 0; h < 24; ++h) {
        if (!(hours & (1u << h)))
            continue;
        for (int m = 0; m < 60; ++m) {
            if (!(minutes & ((uint64_t)1 << m)))
                continue;
            long at = (h * 60L + m) * 60;
            long from = at - before, to = at + after - 1;   // seconds, inclusive
            long fm = from >= 0 ? from / 60 : -((-from + 59) / 60);
            long tm = to >= 0 ? to / 60 : -((-to + 59) / 60);
            for (long k = fm; k <= tm; ++k)
                mark[((k % 1440) + 1440) % 1440] = true;
        }
    }
    return true;
}

}  // namespace

RecurringSchedule::RecurringSchedule()
    : valid(false), minutes(0), hours(0), mdays(0), monthBits(0), wdays(0), mdayAll(true), wdayAll(true), first(-1),
      firstIdx(0), walked(-1), total(0), ended(false)
{
}

RecurringSchedule::RecurringSchedule(const RecurringSchedule& o) : RecurringSchedule() { copyFrom(o); }

RecurringSchedule& RecurringSchedule::operator=(const RecurringSchedule& o)
{
    if (this != &o)
        copyFrom(o);
    return *this;
}

// The table is not copied: the copy builds its own when asked.
void RecurringSchedule::copyFrom(const RecurringSchedule& o)
{
    rule = o.rule;
    valid = o.valid;
    minutes = o.minutes;
    hours = o.hours;
    mdays = o.mdays;
    monthBits = o.monthBits;
    wdays = o.wdays;
    mdayAll = o.mdayAll;
    wdayAll = o.wdayAll;
    first = o.first;
    firstIdx = o.firstIdx;
    std::lock_guard<std::mutex> g(cacheLock);
    resetTable();
}

void RecurringSchedule::resetTable()
{
    days.clear();
    lists.clear();
    walked = -1;
    total = 0;
    ended = false;
}

int RecurringSchedule::setRule(const string& text)
{
    const char* s = text.chars() ? text.chars() : "";
    const char* end = s + strlen(s);
    uint64_t bits[5];
    bool all[5];
    int f = 0;
    const char* p = s;
    while (true) {
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
        if (p == end)
            break;
        const char* e = p;
        while (e < end && *e != ' ' && *e != '\t')
            ++e;
        if (f == 5 || !field(p, e, f, bits[f], all[f]))
            return 0;
        ++f;
        p = e;
    }
    if (f != 5)
        return 0;
    rule = text;
    valid = true;
    minutes = bits[0];
    hours = (uint32_t)bits[1];
    mdays = (uint32_t)bits[2];
    monthBits = (uint32_t)bits[3];
    wdays = (uint32_t)bits[4];
    mdayAll = all[2];
    wdayAll = all[4];
    std::lock_guard<std::mutex> g(cacheLock);
    resetTable();
    return 1;
}

int RecurringSchedule::set(const string& text, long from)
{
    RecurringSchedule fresh;
    if (!fresh.setRule(text))
        return -1;
    long t = fresh.nextMatch(from);
    if (t < 0)
        return -2;
    fresh.backOffFirst(t, 0);
    *this = fresh;
    return 0;
}

int RecurringSchedule::backOffFirst(long t, int index)
{
    if (t < 0 || index < 0)
        return -1;
    first = t;
    firstIdx = index;
    std::lock_guard<std::mutex> g(cacheLock);
    resetTable();
    return index;
}

void RecurringSchedule::clear()
{
    *this = RecurringSchedule();
}

bool RecurringSchedule::matchesDay(int mday, int mon, int wday) const
{
    if (!(monthBits & (1u << mon)))
        return false;
    bool dm = (mdays & (1u << mday)) != 0, dw = (wdays & (1u << wday)) != 0;
    if (!mdayAll && !wdayAll)
        return dm || dw;
    return dm && dw;
}

long RecurringSchedule::nextMatch(long t) const
{
    if (!valid || t < 0 || t > LONG_MAX - kHorizon - 60)
        return -1;
    long cursor = t % 60 ? t + (60 - t % 60) : t;
    const long limit = t + kHorizon;
    for (int steps = 0; steps < kMaxSteps && cursor <= limit; ++steps) {
        time_t ct = (time_t)cursor;
        struct tm tm;
        if (!localtime_r(&ct, &tm))
            return -1;
        bool dayStart = false;
        if (!matchesDay(tm.tm_mday, tm.tm_mon + 1, tm.tm_wday)) {
            if (!(monthBits & (1u << (tm.tm_mon + 1)))) {
                tm.tm_mon += 1;
                tm.tm_mday = 1;
            } else {
                tm.tm_mday += 1;
            }
            tm.tm_hour = 0;
            tm.tm_min = 0;
            dayStart = true;
        } else if (!(hours & (1u << tm.tm_hour))) {
            tm.tm_hour += 1;
            tm.tm_min = 0;
        } else if (!(minutes & ((uint64_t)1 << tm.tm_min))) {
            tm.tm_min += 1;
        } else {
            return cursor;
        }
        tm.tm_sec = 0;
        if (dayStart)
            tm.tm_isdst = -1;
        time_t next = mktime(&tm);
        // A clock set back can make the local form name an earlier
        // instant: always move on by at least a minute.
        cursor = next > (time_t)cursor ? (long)next : cursor + 60;
    }
    return -1;
}

void RecurringSchedule::walkDay() const
{
    if (ended)
        return;
    if (first < 0 || !valid) {
        ended = true;
        return;
    }
    long start = walked < 0 ? first : walked;
    time_t st = (time_t)start;
    struct tm tm;
    if (!localtime_r(&st, &tm)) {
        ended = true;
        return;
    }
    // A day of 86400 seconds from midnight has the rule's hours and
    // minutes at their places; any other (a change of the clock, or the
    // part of the first day from the first occurrence) is walked with
    // nextMatch.
    long end = -1;
    if (walked >= 0 && atMidnight(tm) && start % 60 == 0) {
        time_t nt = (time_t)(start + 86400);
        struct tm ntm;
        if (localtime_r(&nt, &ntm) && atMidnight(ntm) && ntm.tm_mday != tm.tm_mday)
            end = start + 86400;
    }
    bool regular = end > 0 && end - 1 <= kLastStart;
    if (end < 0)
        end = dayAfter(tm, start);
    if (regular) {
        int count = bitCount(hours) * bitCount(minutes);
        if (count > 0 && matchesDay(tm.tm_mday, tm.tm_mon + 1, tm.tm_wday)) {
            days.push_back(Day{start, end, total, -1});
            total += count;
        }
    } else {
        std::vector<long> starts;
        long m;
        if (walked < 0) {
            starts.push_back(first);
            m = nextMatch(first + 60);
        } else {
            m = nextMatch(start);
        }
        while (m >= 0 && m < end && m <= kLastStart) {
            starts.push_back(m);
            m = nextMatch(m + 60);
        }
        if (m < 0)
            ended = true;   // no match ahead within the horizon
        if (!starts.empty()) {
            days.push_back(Day{start, end, total, (int)lists.size()});
            total += (long)starts.size();
            lists.push_back(std::move(starts));
        }
    }
    walked = end;
    if (walked > kLastStart)
        ended = true;
}

void RecurringSchedule::walkTo(long t) const
{
    while (!ended && walked <= t)
        walkDay();
}

void RecurringSchedule::walkCount(long count) const
{
    while (!ended && total < count)
        walkDay();
}

long RecurringSchedule::countBefore(long t) const
{
    auto d = std::upper_bound(days.begin(), days.end(), t, [](long x, const Day& day) { return x < day.end; });
    if (d == days.end())
        return total;
    if (t <= d->start)
        return d->before;
    if (d->list >= 0) {
        const std::vector<long>& l = lists[d->list];
        return d->before + (std::lower_bound(l.begin(), l.end(), t) - l.begin());
    }
    // The starts of the day's earlier hours, and of this hour's earlier
    // minutes.
    long into = t - d->start;
    int h = (int)(into / 3600);
    long rem = into - h * 3600L;
    int pm = bitCount(minutes);
    long n = (long)bitCount(hours & ((1u << h) - 1)) * pm;
    if (h < 24 && (hours & (1u << h))) {
        int m = (int)((rem + 59) / 60);   // the minutes that start before t
        n += bitCount(minutes & (((uint64_t)1 << m) - 1));
    }
    return d->before + n;
}

long RecurringSchedule::startOf(long k) const
{
    if (k < 0)
        return -1;
    walkCount(k + 1);
    if (k >= total)
        return -1;
    auto d = std::upper_bound(days.begin(), days.end(), k, [](long x, const Day& day) { return x < day.before; });
    --d;
    int j = (int)(k - d->before);
    if (d->list >= 0)
        return lists[d->list][j];
    int pm = bitCount(minutes);
    return d->start + nthBit(hours, j / pm) * 3600L + nthBit(minutes, j % pm) * 60L;
}

long RecurringSchedule::timeAtIndex(int n) const
{
    if (!isSet() || n < firstIdx)
        return -1;
    std::lock_guard<std::mutex> g(cacheLock);
    return startOf((long)n - firstIdx);
}

int RecurringSchedule::indexAtTime(long t) const
{
    if (!isSet() || t < first)
        return -1;
    if (t != first && t > kLastStart)
        return -1;
    std::lock_guard<std::mutex> g(cacheLock);
    walkTo(t);
    long k = countBefore(t);
    if (startOf(k) != t)
        return -1;
    return k > INT_MAX - firstIdx ? -1 : firstIdx + (int)k;
}

long RecurringSchedule::nextOccurrence(long t) const
{
    if (!isSet())
        return -1;
    if (t <= first)
        return first;
    // After the first, the occurrences are the rule's matches from a
    // minute after it.
    long n = nextMatch(t < first + 60 ? first + 60 : t);
    return n > kLastStart ? -1 : n;
}

namespace {
inline bool expired(long start, long expiration) { return expiration > 0 && start > expiration; }
}  // namespace

int RecurringSchedule::getFirstIncludeInterruptID(long t, long expiration, int duration) const
{
    long s = nextOccurrence(t - (long)duration + 1);
    if (s < 0 || expired(s, expiration))
        return -1;
    return indexAtTime(s);
}

int RecurringSchedule::getFirstInterruptID(long t, long expiration, int lead) const
{
    long s = nextOccurrence(t + (long)lead);
    if (s < 0 || expired(s, expiration))
        return -1;
    return indexAtTime(s);
}

int RecurringSchedule::getLastInterruptID(long t, long expiration, int lead) const
{
    if (!isSet())
        return -1;
    // The last start before t + lead, and not after the expiration.
    long bound = t + (long)lead;
    if (expiration > 0 && expiration < bound)
        bound = expiration + 1;
    if (first >= bound)
        return -1;
    std::lock_guard<std::mutex> g(cacheLock);
    walkTo(bound);
    long k = countBefore(bound) - 1;
    return k < 0 || k > INT_MAX - firstIdx ? -1 : firstIdx + (int)k;
}

int RecurringSchedule::isInterruptRecurringReservation(long begin, long end, long expiration, int duration,
                                                      int lead, Vector<int>* ids) const
{
    int met = 0;
    long s = nextOccurrence(begin - (long)duration + 1);
    for (int steps = 0; s >= 0 && s < end + (long)lead && !expired(s, expiration) && steps < kMaxSteps; ++steps) {
        ++met;
        if (!ids)
            break;
        ids->insert(indexAtTime(s));
        s = nextOccurrence(s + 60);
    }
    return met;
}

bool RecurringSchedule::checkHourOverlap(const RecurringSchedule& a, int leadA, int durationA,
                                         const RecurringSchedule& b, int leadB, int durationB)
{
    if (!a.valid || !b.valid)
        return true;
    long widen = observesDaylightSaving() ? 3600 : 0;
    std::vector<bool> ma, mb;
    if (!dayMinutes(leadA, durationA, widen, ma, a.minutes, a.hours) ||
        !dayMinutes(leadB, durationB, widen, mb, b.minutes, b.hours))
        return true;
    for (int k = 0; k < 1440; ++k)
        if (ma[k] && mb[k])
            return true;
    return false;
}

bool RecurringSchedule::checkMismatch(const RecurringSchedule& a, const RecurringSchedule& b)
{
    bool weeklyA = a.valid && a.mdayAll && (a.monthBits & 0x1ffe) == 0x1ffe;
    bool weeklyB = b.valid && b.mdayAll && (b.monthBits & 0x1ffe) == 0x1ffe;
    return !(weeklyA && weeklyB);
}

// ---- the rule in words ----

namespace {

// The values of one crontab field within [lo, hi]; empty for "*".
std::vector<int> field_values(const std::string& text, int lo, int hi)
{
    std::set<int> out;
    if (text == "*") return {};
    std::stringstream parts(text);
    std::string part;
    while (std::getline(parts, part, ',')) {
        int step = 1;
        size_t slash = part.find('/');
        if (slash != std::string::npos) {
            step = std::max(1, atoi(part.c_str() + slash + 1));
            part = part.substr(0, slash);
        }
        int a = lo, b = hi;
        if (part != "*") {
            size_t dash = part.find('-');
            a = atoi(part.c_str());
            b = dash == std::string::npos ? (slash == std::string::npos ? a : hi) : atoi(part.c_str() + dash + 1);
        }
        for (int v = std::max(a, lo); v <= std::min(b, hi); v += step) out.insert(v);
    }
    return std::vector<int>(out.begin(), out.end());
}

std::vector<std::string> rule_fields(const std::string& rule)
{
    std::stringstream in(rule);
    std::vector<std::string> f;
    std::string w;
    while (in >> w) f.push_back(w);
    f.resize(5, "*");
    return f;
}

int rule_period(const std::vector<std::string>& f)
{
    if (f[3] != "*") return 3;
    if (f[2] != "*") return 2;
    if (f[4] != "*") return 1;
    return 0;
}

std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (size_t i = 0; i < v.size(); i++) s += (i ? (i + 1 == v.size() ? " and " : ", ") : "") + v[i];
    return s;
}

const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

}  // namespace

int RecurringSchedule::period() const
{
    return rule_period(rule_fields(rule.chars() ? rule.chars() : ""));
}

string RecurringSchedule::timesOfTheDay() const
{
    std::vector<std::string> f = rule_fields(rule.chars() ? rule.chars() : "");
    std::vector<int> mins = f[0] == "*" ? field_values("0-59", 0, 59) : field_values(f[0], 0, 59);
    std::vector<int> hrs = f[1] == "*" ? field_values("0-23", 0, 23) : field_values(f[1], 0, 23);
    if (mins.size() * hrs.size() > 12)
        return string(("at minute " + f[0] + " of hour " + f[1]).c_str());
    std::vector<std::string> t;
    for (int h : hrs)
        for (int m : mins) {
            char buf[8];
            snprintf(buf, sizeof buf, "%02d:%02d", h, m);
            t.push_back(buf);
        }
    return string(("at " + joined(t)).c_str());
}

string RecurringSchedule::daysOfTheWeek() const
{
    std::vector<std::string> f = rule_fields(rule.chars() ? rule.chars() : "");
    std::set<int> days;
    for (int d : field_values(f[4], 0, 7))
        days.insert(d % 7);
    std::vector<std::string> t;
    for (int d : days)
        t.push_back(kDayNames[d]);
    return t.empty() ? string("") : string(("on " + joined(t)).c_str());
}

string RecurringSchedule::daysOfTheMonth() const
{
    std::vector<std::string> f = rule_fields(rule.chars() ? rule.chars() : "");
    std::vector<std::string> t;
    for (int d : field_values(f[2], 1, 31))
        t.push_back(std::to_string(d));
    return string(joined(t).c_str());
}

string RecurringSchedule::months() const
{
    std::vector<std::string> f = rule_fields(rule.chars() ? rule.chars() : "");
    std::vector<std::string> t;
    for (int m : field_values(f[3], 1, 12))
        t.push_back(kMonthNames[m - 1]);
    return t.empty() ? string("") : string(("in " + joined(t)).c_str());
}

int RecurringSchedule::calcOccurrenceNumInOnePeriod(long start) const
{
    if (!isSet() || start < 0)
        return 0;
    const int p = period();
    time_t t = start;
    struct tm tmv;
    localtime_r(&t, &tmv);
    if (p == 0)
        tmv.tm_mday += 1;
    else if (p == 1)
        tmv.tm_mday += 7;
    else if (p == 2)
        tmv.tm_mon += 1;
    else
        tmv.tm_year += 1;
    tmv.tm_isdst = -1;
    const long until = static_cast<long>(mktime(&tmv));
    int i = indexAtTime(start);
    int n = 0;
    for (; n < 10000 && i >= 0; n++, i++) {
        long at = timeAtIndex(i);
        if (at < 0 || at >= until)
            break;
    }
    return n;
}

string cut_occurrence_id(const string& id, int& n)
{
    n = -1;
    const char* s = id.chars() ? id.chars() : "";
    size_t len = strlen(s);
    size_t i = len;
    while (i > 0 && isdigit((unsigned char)s[i - 1]))
        --i;
    size_t digits = len - i;
    if (digits == 0 || digits > 9 || i < 2 || s[i - 1] != '.')
        return id;
    n = atoi(s + i);
    return string(s, (int)(i - 1));
}

string cut_occurrence_id(const string& id)
{
    int n;
    return cut_occurrence_id(id, n);
}
