// The standard table of kwq.
#include "listing/standard_listing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/log/kw_debug.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/limit_format.h"
#include "listing/step_status.h"
#include "records/job/step.h"
#include "records/machine/qx_partition.h"

DISPLAY_RECORD dispRecs[DISP_REC_COUNT];
int W_option = 0;
int Cmd_Debug = 0;
std::string activeCM;
int first_trip = 1;
std::vector<KWQ_STATUS_LINE*> query_status_lines;

namespace {

// First column of each group and its count.
struct Group {
    int first, count;
};
const Group kStandard = {0, 7};
const Group kExtended = {12, 8};
const Group kMachineLine = {20, 8};

Group group_of(int form)
{
    if (form == FORM_EXTENDED) return kExtended;
    if (form == FORM_MACHINE_LINE) return kMachineLine;
    return kStandard;
}

std::string queue_time(long when)
{
    time_t t = static_cast<time_t>(when);
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    return buf;
}

bool same_nocase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The values of a step's line, one per column of its group.
std::vector<std::string> line_values(_kwq_step* s, int form)
{
    int running = 0, idle = 0;
    std::string st = GetStepStatus(s->state, s->flags, 2, &running, &idle, string(s->preempt_text.c_str()));
    std::string on;
    if (!same_nocase(s->cluster_option, "scale_across")) {
        if (!s->machines.empty() && !s->machines[0].empty()) {
            if (running) on = trim_domain(s->machines[0].c_str());
            else if (idle) on = "(alloc)";
        }
    } else if (running) {
        on = "scale_across";
    }
    std::string id = form == FORM_EXTENDED ? CreateIdString(s, 17, 12, 4) : CreateIdString(s, 24, 18, 5);
    std::string submitted = queue_time(s->job->queue_date);
    std::string pri = std::to_string(s->user_priority);
    if (form == FORM_EXTENDED) {
        // The step's CPU time (user and system) on its machines.
        std::string cpu = "none recorded";
        if (s->usage) {
            const rusage64& u = s->usage->step_rusage;
            string t, cut;
            format_time(t, u.utime_sec + u.utime_usec * 1e-6 + u.stime_sec + u.stime_usec * 1e-6);
            dprintfToBuf(cut, 3, "%-13.13s", t.chars());
            cpu = cut.chars();
        }
        return {id, s->job->owner, submitted, st, pri, s->class_name, on, cpu};
    }
    if (form == FORM_MACHINE_LINE) {
        // The partition the step was started on, while it is not idle.
        const Step* o = s->step_obj;
        if (idle || !o || o->partitionId.empty()) return {id, s->job->owner, submitted, st, "", "", "", ""};
        return {id, s->job->owner, submitted, st, qx_job_state_code(s), qx_partition_state_code(s),
                o->partitionId.chars(), std::to_string(o->partitionSize)};
    }
    return {id, s->job->owner, submitted, st, pri, s->class_name, on};
}

std::string join_cells(const Group& g, const std::vector<std::string>& values)
{
    std::string line;
    for (int i = 0; i < g.count; i++) {
        string cell;
        print_with_width(cell, &dispRecs[g.first + i], values[i].c_str(), 0);
        if (i) line += " ";
        line += cell.chars();
    }
    return line;
}

}  // namespace

namespace {

// An allocated partition's state text cut to its first two characters.
std::string two_of(const _kwq_step* s, const char* (*text)(const Step&))
{
    const Step* o = s ? s->step_obj : nullptr;
    if (!o || o->partitionId.empty()) return "";
    return std::string(text(*o)).substr(0, 2);
}

const char* job_state_text(const Step& o) { return enum_to_string(static_cast<qx_job_state_t>(o.partitionJobState)); }

const char* partition_state_text(const Step& o)
{
    return enum_to_string(static_cast<qx_partition_state_t>(o.partitionState));
}

}  // namespace

std::string qx_job_state_code(const _kwq_step* s) { return two_of(s, job_state_text); }

std::string qx_partition_state_code(const _kwq_step* s) { return two_of(s, partition_state_text); }

int status_sort_rank(int state)
{
    switch (state) {
    case 3: return 15;
    case 2: return 14;
    case 1: return 13;
    case 0: return 12;
    case 15: return 11;
    case 17: return 10;
    case 19: return 9;
    case 6: return 3;
    case 10: return 2;
    case 8: return 1;
    default: return 6;
    }
}

void init_default_disp_recs()
{
    struct Entry {
        int pos;
        const char* heading;
        int number, width;
    };
    static const Entry entries[] = {
        {0, "Id", 757, 24},          {1, "Owner", 758, 10},      {2, "Submitted", 759, 11}, {3, "ST", 760, 2},
        {4, "PRI", 761, 3},          {5, "Class", 762, 12},      {6, "Running On", 763, -11},
        {7, "Event", 827, 5},        {8, "Time", 822, 11},       {9, "Preemptor", 823, 64},
        {10, "Preemptor End", 824, 14}, {11, "ST", 825, 2},
        {12, "Id", 757, 17},         {13, "Owner", 758, 9},      {14, "Submitted", 759, 11}, {15, "ST", 760, 2},
        {16, "PRI", 761, 3},         {17, "Class", 762, 8},      {18, "Running On", 763, 10},
        {19, "Job CPU", 764, 13},    {20, "Id", 757, 24},        {21, "Owner", 758, 10},
        {22, "Submitted", 759, 11},  {23, "KW", 765, 2},         {24, "QX", 766, 2},        {25, "PT", 767, 2},
        {26, "Partition", 768, -16}, {27, "Size", 769, -6},
    };
    for (int i = 0; i < DISP_REC_COUNT; i++) set_disp_rec(&dispRecs[i], "", 14, 0, 0);
    for (const Entry& e : entries) set_disp_rec(&dispRecs[e.pos], e.heading, 14, e.number, e.width);
}

void DisplayStepStandard(int pass, _kwq_step* step, int form)
{
    Group g = group_of(form);
    if (pass == PASS_HEADER || pass == PASS_SEPARATOR) {
        std::vector<std::string> cells;
        for (int i = 0; i < g.count; i++) {
            DISPLAY_RECORD* r = &dispRecs[g.first + i];
            string h = disp_heading(r);
            if (pass == PASS_HEADER) {
                resize_disp_rec(r, h.chars());
                cells.push_back(h.chars());
            } else {
                string unit;
                if (form == FORM_MACHINE_LINE) dprintfToBuf(unit, 0x83, 14, 773, "_");
                else dprintfToBuf(unit, 0x83, 14, 772, "-");
                string cell;
                print_separator(cell, r, unit.chars());
                cells.push_back(cell.chars());
            }
        }
        print_listing_line(join_cells(g, cells).c_str());
        return;
    }
    if (!step || !step->job) return;
    if (form == FORM_MACHINE_LINE && step->step_type != 4) return;
    std::vector<std::string> v = line_values(step, form);
    if (pass == PASS_WIDTH) {
        const int widened[] = {0, 1, 5};
        const int widenedExtended[] = {0, 1, 5, 6};
        if (form == FORM_EXTENDED)
            for (int i : widenedExtended) resize_disp_rec(&dispRecs[g.first + i], v[i].c_str());
        else if (form == FORM_MACHINE_LINE)
            for (int i : {0, 1, 6}) resize_disp_rec(&dispRecs[g.first + i], v[i].c_str());
        else
            for (int i : widened) resize_disp_rec(&dispRecs[g.first + i], v[i].c_str());
        return;
    }
    if (pass != PASS_LINE) return;
    std::string line = join_cells(g, v);
    if (form == FORM_EXTENDED) {
        print_listing_line(line.c_str());
        return;
    }
    KWQ_STATUS_LINE* l = static_cast<KWQ_STATUS_LINE*>(std::malloc(sizeof(KWQ_STATUS_LINE)));
    if (!l) return;
    l->rank = status_sort_rank(step->state);
    l->q_sysprio = step->q_sysprio;
    l->queue_date = step->job->queue_date;
    l->text = strdup(line.c_str());
    query_status_lines.push_back(l);
}

void DisplayQueryStatusLines()
{
    std::vector<KWQ_STATUS_LINE*> lines = query_status_lines;
    // A stable sort: equal lines keep the order of the query, so that the
    // output is the same from run to run.
    std::stable_sort(lines.begin(), lines.end(), [](const KWQ_STATUS_LINE* a, const KWQ_STATUS_LINE* b) {
        if (a->rank != b->rank) return a->rank > b->rank;
        if (a->q_sysprio != b->q_sysprio) return a->q_sysprio > b->q_sysprio;
        return a->queue_date < b->queue_date;
    });
    for (KWQ_STATUS_LINE* l : lines) print_listing_line(l->text);
    for (KWQ_STATUS_LINE* l : query_status_lines) {
        std::free(l->text);
        std::free(l);
    }
    query_status_lines.clear();
}

const char* CreateIdString(_kwq_step* step, int width, int host_cut, int number_cut)
{
    static char IdString[1024];
    // The identifier's own host: a job moved to another job queue daemon
    // keeps its identifier, whichever daemon holds it now.
    std::string host = step ? trim_domain(step->id_host.c_str()) : "";
    char num[64];
    std::snprintf(num, sizeof(num), "%d.%d", step && step->job ? step->job->job_number : 0,
                  step ? step->step_number : 0);
    std::string n = num;
    int hl = static_cast<int>(host.size()), nl = static_cast<int>(n.size());
    if (!W_option && hl + nl >= width) {
        if (hl > host_cut && nl > number_cut) {
            host = host.substr(0, host_cut - 1) + "-";
            n = n.substr(0, number_cut - 1) + "-";
        } else if (nl > number_cut) {
            n = n.substr(0, std::max(0, width - hl - 2)) + "-";
        } else {
            host = host.substr(0, std::max(0, width - nl - 2)) + "-";
        }
    }
    std::string id = host + "." + n;
    std::snprintf(IdString, sizeof(IdString), "%s", trunc_string(id.c_str(), 1023));
    return IdString;
}

const char* CreateTimeString(long* when, int with_year)
{
    static char buf[32];
    static char wide[96];   // the fields at their widest; the text is 16 or 22 characters
    time_t t = when ? static_cast<time_t>(*when) : 0;
    struct tm tm;
    localtime_r(&t, &tm);
    if (with_year == 1)
        std::snprintf(wide, sizeof(wide), "%02d/%02d/%04d %02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
    else
        std::snprintf(wide, sizeof(wide), "%02d/%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    std::snprintf(buf, sizeof(buf), "%.31s", wide);
    return buf;
}

const char* trunc_string(const char* text, int length)
{
    static char buf[4096];
    if (!text) return "";
    if (static_cast<int>(std::strlen(text)) < length) return text;
    int n = std::min(length, 4095);
    std::memcpy(buf, text, static_cast<size_t>(n));
    buf[n] = '\0';
    return buf;
}
