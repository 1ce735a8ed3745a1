// The accounting summary of job history files.
#include "kwapi/history/kw_summary.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "kwapi/history/history_job.h"
#include "kwapi/history/history_record.h"
#include "kwapi/jcf/jcf_text.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"

namespace {

// The figures of one printed line. jobs holds ids, not a count, so a job with three steps adds
// three to steps but only one to the job count.
struct Row {
    std::set<std::string> jobs;
    long steps = 0;
    double cpu = 0;
    // Over the steps that ran: count, sums, minima and maxima of queue,
    // run and CPU time.
    long ran = 0;
    // Index 0 is queue time, 1 run time and 2 CPU time, the order of tv in kwsummary(). The zeros
    // in low and high are placeholders that the first step that ran replaces.
    double sum[3] = {0, 0, 0}, low[3] = {0, 0, 0}, high[3] = {0, 0, 0};
};

struct Section {
    int bit;
    const char* title;
};

// The order matters: kwsummary() uses the position in this table to index its keys array. A new
// section needs its key at the same position there, and the allocated section, which has no key,
// must stay last.
const Section kSections[] = {{SUMMARY_USER, "User"},          {SUMMARY_GROUP, "Group"},
                             {SUMMARY_CLASS, "Class"},        {SUMMARY_ACCOUNT, "Account"},
                             {SUMMARY_UNIXGROUP, "UnixGroup"}, {SUMMARY_DAY, "Day"},
                             {SUMMARY_WEEK, "Week"},          {SUMMARY_MONTH, "Month"},
                             {SUMMARY_JOBID, "JobID"},        {SUMMARY_JOBNAME, "JobName"},
                             {SUMMARY_ALLOCATED, "Allocated"}};

// The lists of every call, and what the last call asked to print. A
// step counts in one row of a section, except in the allocated section,
// where it counts under each machine it ran on; the TOTAL of a section
// counts every step once.
std::map<int, std::map<std::string, Row>> lists;
// Kept apart from lists because job counts cannot be added up over rows: a job with steps in two
// classes is in two rows but is one job in the total.
std::map<int, Row> totals;
// What display_lists() prints; the initial 15 stands for the user, group, class and account
// sections (1 + 2 + 4 + 8).
int shownReport = SUMMARY_RESOURCE, shownSections = 15;

// Turns a null character pointer into an empty string, which std::string could not be built from.
std::string text(const string& s) { return s.chars() ? s.chars() : ""; }

// A time of zero or less means that none was recorded, and such steps share the row "unknown".
std::string date_key(time_t t, const char* fmt)
{
    if (t <= 0) return "unknown";
    struct tm tm;
    localtime_r(&t, &tm);
    char b[32];
    strftime(b, sizeof b, fmt, &tm);
    return b;
}

// The Monday that starts the week of t.
std::string week_key(time_t t)
{
    if (t <= 0) return "unknown";
    struct tm tm;
    localtime_r(&t, &tm);
    // Days since Monday: Monday (1) gives 0, Wednesday (3) gives 2 and Sunday (0) gives 6.
    int back = (tm.tm_wday + 6) % 7;
    // The day of the month may become zero or negative; mktime() carries it into the month before.
    tm.tm_mday -= back;
    // At noon, a one-hour clock change between Monday and t cannot push the result into a
    // neighbouring day.
    tm.tm_hour = 12;
    time_t monday = mktime(&tm);
    return date_key(monday, "%m/%d/%Y");
}

// Gives plain seconds when numeric, else hh:mm:ss with the days in front from one day up: 3661
// becomes 01:01:01 and 90061 becomes 1+01:01:01.
std::string cpu_text(double s, int numeric)
{
    char b[64];
    if (numeric) {
        snprintf(b, sizeof b, "%.0f", s);
        return b;
    }
    // Rounded before the day test, so 86399.5 prints as 1+00:00:00 and not as 24:00:00.
    long long t = (long long)(s + 0.5);
    if (t >= 86400)
        snprintf(b, sizeof b, "%lld+%02lld:%02lld:%02lld", t / 86400, t % 86400 / 3600, t % 3600 / 60, t % 60);
    else snprintf(b, sizeof b, "%02lld:%02lld:%02lld", t / 3600, t % 3600 / 60, t % 60);
    return b;
}

// A null or empty filter lets everything through; otherwise the match is exact and case counts.
bool selected(const char* want, const std::string& have) { return !want || !*want || have == want; }

// A step chosen by -a: one of its machines is the name as typed or the
// name qualified with the local domain (host names without regard to
// case).
bool ran_on(const char* allocated, const char* qualified, const std::vector<std::string>& machines)
{
    const bool typed = allocated && *allocated, domain = qualified && *qualified;
    // Without a machine filter even a step that names no machine passes; with one, such a step is
    // left out.
    if (!typed && !domain) return true;
    for (const std::string& m : machines)
        if ((typed && strcasecmp(m.c_str(), allocated) == 0) || (domain && strcasecmp(m.c_str(), qualified) == 0))
            return true;
    return false;
}

// Counts one step into a row. A step that never ran still adds to jobs, steps and cpu, but stays
// out of the sums and extremes, so it cannot pull an average or a minimum down to zero.
void add(Row& r, const std::string& job, double cpu, bool ran, const double v[3])
{
    r.jobs.insert(job);
    r.steps++;
    r.cpu += cpu;
    if (!ran) return;
    for (int i = 0; i < 3; i++) {
        r.sum[i] += v[i];
        // The first step that ran sets both extremes; compared with the initial 0, a minimum could
        // never rise above it.
        r.low[i] = r.ran == 0 ? v[i] : std::min(r.low[i], v[i]);
        r.high[i] = r.ran == 0 ? v[i] : std::max(r.high[i], v[i]);
    }
    // Raised only after the loop, which relies on ran still being 0 for the first step.
    r.ran++;
}

// kind picks the figure: 0 the average, 1 the minimum and 2 the maximum. Two steps that queued for
// 10 and 30 seconds give 20, 10 and 30. There is no TOTAL line here.
void print_throughput(const char* title, int kind, int numeric)
{
    for (const Section& s : kSections) {
        if (!(shownSections & s.bit)) continue;
        printf("%14s %6s %8s %14s %14s %14s\n", s.title, "Jobs", "Steps", title, "", "");
        printf("%14s %6s %8s %14s %14s %14s\n", "", "", "", "Queue Time", "Run Time", "CPU Time");
        for (auto& kv : lists[s.bit]) {
            const Row& r = kv.second;
            double v[3];
            // A row whose steps never ran shows zeros, which also avoids dividing by a zero count.
            for (int i = 0; i < 3; i++)
                v[i] = r.ran == 0 ? 0 : kind == 0 ? r.sum[i] / r.ran : kind == 1 ? r.low[i] : r.high[i];
            printf("%14s %6zu %8ld %14s %14s %14s\n", kv.first.c_str(), r.jobs.size(), r.steps,
                   cpu_text(v[0], numeric).c_str(), cpu_text(v[1], numeric).c_str(), cpu_text(v[2], numeric).c_str());
        }
        printf("\n");
    }
}

}  // namespace

// Gives the bits for one report word, in any case, or 0 for a null or unknown word. The group
// words are sums: throughput is 4 + 8 + 16 = 28, and all adds resource and numeric to make 31.
int set_report_flag(const char* w)
{
    static const std::pair<const char*, int> k[] = {{"all", 31},         {"resource", 2},       {"throughput", 28},
                                                    {"avgthroughput", 4}, {"minthroughput", 16}, {"maxthroughput", 8},
                                                    {"numeric", 1}};
    for (auto& e : k)
        if (w && strcasecmp(w, e.first) == 0) return e.second;
    return 0;
}

// Works like set_report_flag(), with one bit for each section; all is the sum of the eleven bits,
// 2047.
int set_section_flag(const char* w)
{
    static const std::pair<const char*, int> k[] = {
        {"all", 2047}, {"user", 1},    {"group", 2},     {"class", 4},   {"account", 8},      {"unixgroup", 16},
        {"day", 32},   {"week", 64},   {"month", 128},   {"jobid", 256}, {"jobname", 512},    {"allocated", 1024}};
    for (auto& e : k)
        if (w && strcasecmp(w, e.first) == 0) return e.second;
    return 0;
}

// Turns a typed date into the form that time_cvt() reads, returning 0 when buf was filled and 1
// when it was not. A value of digits only is taken as seconds since the epoch and stored behind an
// "@".
int get_start_date(const char* t, const char*, const char* keyword, char* buf, const char* me)
{
    if (!t || !*t) return 1;
    size_t n = strlen(t);
    if (strspn(t, "0123456789") == n) {
        // Twelve digits, the "@" and the terminating null take 14 bytes, which stays within the 15
        // that buf must have.
        if (n > 12) return 1;
        snprintf(buf, 15, "@%s", t);
        return 0;
    }
    int mm = 0, dd = 0, yy = 0;
    char end = 0;
    // The trailing %c catches leftover text: with anything behind the year sscanf converts four
    // items instead of three, and the value is refused.
    if (sscanf(t, "%2d/%2d/%4d%c", &mm, &dd, &yy, &end) != 3) {
        dprintfx(0x83, 0, 16, 81, "%1$s: 2512-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n",
                 me, keyword, t);
        return 1;
    }
    const char* slash = strrchr(t, '/');
    // Two-digit years run from 1970 to 2069: 69 becomes 2069 and 70 becomes 1970. A year of one or
    // three digits is written as 0000, which time_cvt() rejects.
    if (strlen(slash + 1) == 2) yy += yy < 70 ? 2000 : 1900;
    else if (strlen(slash + 1) != 4) yy = -1;
    char date[16];
    snprintf(date, sizeof date, "%04d%02d%02d", yy < 0 ? 0 : yy % 10000, mm % 100, dd % 100);
    // Only the eight digits of year, month and day are copied, without a terminating null. The
    // time of day behind them is whatever the caller has put in buf, and time_cvt() needs it
    // there.
    memcpy(buf, date, 8);
    return 0;
}

// Returns the time, or -1 when buf does not hold all six fields, the year is before 1970 or the
// parser refuses the date.
time_t time_cvt(const char* buf, const char*, const char*)
{
    if (buf[0] == '@') return (time_t)strtoll(buf + 1, nullptr, 10);
    int yy = 0, mo = 0, dd = 0, hh = 0, mi = 0, ss = 0;
    if (sscanf(buf, "%4d%2d%2d%2d%2d%2d", &yy, &mo, &dd, &hh, &mi, &ss) != 6 || yy < 1970) return -1;
    char text[64];
    // Puts the fields into month/day/year order with a time, the text handed to
    // jcf_parse_startdate().
    snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", mo, dd, yy, hh, mi, ss);
    long long when = 0;
    return jcf_parse_startdate(text, when) ? (time_t)when : -1;
}

// Prints one line for each step of the job. The CPU figure adds user and system time in whole
// seconds and leaves the microseconds out.
int format(Job* job)
{
    UiLink<JobStep>* cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) {
        Credential* c = job->credential();
        printf("%s %s %s queued=%d started=%d completed=%d cpu=%d\n", s->stepId().chars(),
               c ? c->uname.chars() : "", text(job->name()).c_str(), s->queue_date, s->startTime, s->completionDate,
               s->stepUsageTotal->utime_sec + s->stepUsageTotal->stime_sec);
    }
    return 0;
}

// Adds the selected steps of one history file to the lists, without clearing them, so calls for
// several files build one summary for display_lists(). times must point to four values: the
// earliest and latest queue date, then the earliest and latest completion date. The bounds are
// inclusive, and 0 means no bound. A record that does not decode is reported and passed over; a
// file that cannot be opened or read gives -1, and what was counted before a read error stays in
// the lists.
int kwsummary(const char* file, int (*fmt)(Job*), int, const char* group, const char* unixgroup, const char* user,
              const char* cls, const char* allocated, const char* allocatedQualified, const char* jobid, int report,
              int section, const time_t* times, int, int longForm)
{
    std::string path = file && *file ? file : ConfigStore::instance().get_string("HISTORY");
    // Only the resource and throughput kinds print a table: numeric alone
    // reports the resource table in seconds.
    shownReport = report & ~SUMMARY_NUMERIC ? report : report | SUMMARY_RESOURCE;
    shownSections = section;
    HistoryRecordReader reader;
    if (path.empty() || reader.open(path.c_str()) != 0) {
        fprintf(stderr, "kwsummary: cannot open the history file %s: %s\n", path.c_str(),
                path.empty() ? "HISTORY is not set" : reader.failure());
        return -1;
    }
    HistoryRecord rec;
    int rc;
    while ((rc = reader.next(rec)) == 1) {
        if (rec.mark != (unsigned)HISTORY_JOB_MARK) continue;
        // The record body is valid only until the next call of reader.next(), so it is decoded
        // into a job of its own at once.
        std::unique_ptr<Job> job(kw_history_decode_job(rec));
        if (!job) {
            fprintf(stderr, "kwsummary: the record at offset %lld of %s does not decode\n", rec.offset, path.c_str());
            continue;
        }
        Credential* c = job->credential();
        const std::string owner = c ? text(c->uname) : "", ugroup = c ? text(c->gname) : "";
        const std::string jid = text(job->id());
        UiLink<JobStep>* cur = nullptr;
        for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur)) {
            StepVars* v = s->stepVars();
            const std::string vgroup = v ? text(v->group) : "", klass = v ? text(v->jobClass) : "",
                              account = v ? text(v->account) : "";
            SimpleVector<string> names(0, 5);
            s->ranOnMachines(names);
            std::vector<std::string> machines;
            for (int i = 0; i < names.size(); i++)
                if (!text(names[i]).empty()) machines.push_back(text(names[i]));
            if (!ran_on(allocated, allocatedQualified, machines)) continue;
            if (!selected(user, owner) || !selected(group, vgroup) || !selected(unixgroup, ugroup) ||
                !selected(cls, klass) || !selected(jobid, jid))
                continue;
            if ((times[0] && s->queue_date < times[0]) || (times[1] && s->queue_date > times[1])) continue;
            if ((times[2] && s->completionDate < times[2]) || (times[3] && s->completionDate > times[3])) continue;
            // User and system time together, with the microseconds as a fraction: 2 s + 1 s and
            // 500000 microseconds give 3.5.
            double cpu = s->stepUsageTotal->utime_sec + s->stepUsageTotal->stime_sec +
                         (s->stepUsageTotal->utime_usec + s->stepUsageTotal->stime_usec) / 1e6;
            bool ran = s->startTime > 0;
            // Queue time runs from queueing to start, run time from start to completion. Each is 0
            // when a date it needs is missing, so an unfinished step does not get a negative run
            // time.
            double tv[3] = {ran && s->queue_date > 0 ? (double)(s->startTime - s->queue_date) : 0,
                            ran && s->completionDate >= s->startTime ? (double)(s->completionDate - s->startTime) : 0,
                            cpu};
            // One key for each section, in the order of kSections. Empty values get a fixed name,
            // so that such steps still show up as a row.
            const std::string keys[] = {owner.empty() ? "unknown" : owner,
                                        vgroup.empty() ? "No_Group" : vgroup,
                                        klass.empty() ? "No_Class" : klass,
                                        account.empty() ? "No_Account" : account,
                                        ugroup.empty() ? "unknown" : ugroup,
                                        date_key(s->queue_date, "%m/%d/%Y"),
                                        week_key(s->queue_date),
                                        date_key(s->queue_date, "%m/%Y"),
                                        jid,
                                        text(job->name()).empty() ? "unknown" : text(job->name())};
            for (const Section& sec : kSections) {
                if (!(section & sec.bit)) continue;
                add(totals[sec.bit], jid, cpu, ran, tv);
                if (sec.bit != SUMMARY_ALLOCATED) {
                    // The distance of sec from the start of the table is its index, which is also
                    // the index of its key.
                    add(lists[sec.bit][keys[&sec - kSections]], jid, cpu, ran, tv);
                    continue;
                }
                // A step that names no machine (a record of an older
                // writer) counts under "unknown"; a machine named twice
                // counts once.
                std::set<std::string> rows;
                for (const std::string& m : machines) rows.insert(m);
                if (rows.empty()) rows.insert("unknown");
                for (const std::string& m : rows) add(lists[sec.bit][m], jid, cpu, ran, tv);
            }
        }
        if (longForm && fmt) fmt(job.get());
    }
    if (reader.damaged() > 0)
        fprintf(stderr, "kwsummary: %d damaged records of %s skipped\n", reader.damaged(), path.c_str());
    if (reader.tornBytes() > 0)
        fprintf(stderr, "kwsummary: %s ends in an incomplete record of %lld bytes\n", path.c_str(), reader.tornBytes());
    if (rc < 0) {
        fprintf(stderr, "kwsummary: cannot read %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

// Prints what the kwsummary() calls so far have gathered, in the form the last of them asked for.
// The rows of a section come in the string order of their keys, as the map keeps them.
void display_lists()
{
    const int numeric = shownReport & SUMMARY_NUMERIC;
    if (shownReport & SUMMARY_RESOURCE) {
        for (const Section& s : kSections) {
            if (!(shownSections & s.bit)) continue;
            printf("%14s %6s %8s %14s\n", s.title, "Jobs", "Steps", "Job Cpu");
            for (auto& kv : lists[s.bit]) {
                const Row& r = kv.second;
                printf("%14s %6zu %8ld %14s\n", kv.first.c_str(), r.jobs.size(), r.steps,
                       cpu_text(r.cpu, numeric).c_str());
            }
            // Taken from totals and not summed from the rows above, where a job or a step may
            // appear more than once.
            const Row& total = totals[s.bit];
            printf("%14s %6zu %8ld %14s\n\n", "TOTAL", total.jobs.size(), total.steps,
                   cpu_text(total.cpu, numeric).c_str());
        }
    }
    if (shownReport & SUMMARY_AVG_THROUGHPUT) print_throughput("AVERAGE", 0, numeric);
    if (shownReport & SUMMARY_MIN_THROUGHPUT) print_throughput("MINIMUM", 1, numeric);
    if (shownReport & SUMMARY_MAX_THROUGHPUT) print_throughput("MAXIMUM", 2, numeric);
}
