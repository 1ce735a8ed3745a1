// The custom-column and raw listings of kwq.
#include "listing/custom_listing.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/cmd_lists.h"
#include "common/display_record.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/api_process.h"
#include "listing/standard_listing.h"
#include "listing/step_status.h"
#include "records/job/step.h"

namespace {

// Builds the listings whose columns the user picks, either as a padded table or as raw fields. A
// column is known by one bit: CheckUserFormat turns a keyword into a code with that bit set, and
// the printers turn the code back into the bit, which selects both the text and the shared width
// entry at 28 plus the bit. init_user_disp_recs has to fill those entries before a table is
// printed. The width pass changes them, so it has to see the steps before the header and lines are
// printed.
struct Category {
    const char* keyword;
    int bit;
    const char* heading;
    int number;
    int width;
};

// Bit 7 has no keyword.
const Category kCategories[] = {
    {"jn", 0, "Job Name", 147, 20},       {"sn", 1, "Step Name", 148, 20},
    {"id", 2, "Step Id", 149, 24},        {"o", 3, "Owner", 150, 11},
    {"st", 4, "ST", 151, 2},              {"dq", 5, "Queue Date", 152, 11},
    {"dd", 6, "Disp. Date", 153, 11},     {"dc", 8, "Comp. Date", 154, 11},
    {"dh", 9, "Hold Until", 155, 11},     {"cc", 10, "CC", 156, 3},
    {"p", 11, "PRI", 157, 3},             {"is", 12, "Im.Size", 158, 11},
    {"jt", 13, "Type", 159, 4},           {"nh", 14, "NM", 160, 4},
    {"nw", 15, "NW", 161, 4},             {"c", 16, "Class", 162, 10},
    {"gl", 17, "KW Group", 163, 10},      {"gu", 18, "Unix Group", 164, 10},
    {"a", 19, "Account", 165, 8},         {"h", 20, "Running On", 166, 24},
    {"R", 21, "Reservation ID", 622, 24}, {"X", 22, "Scheduling Cluster", 657, 18},
    {"Xs", 23, "Submitting Cluster", 658, 18}, {"Xk", 24, "User Requested Cluster", 659, 24},
    {"Xu", 25, "Submitting User", 662, 18},    {"Xf", 26, "Sending Cluster", 681, 18},
    {"fj", 27, "Favored Job", 770, 11},   {"QX", 28, "QX", 766, 2},
    {"PT", 29, "PT", 767, 2},             {"BB", 30, "Partition", 768, 16},
    {"BS", 31, "Size", 769, -6},
};

// Accepts a code with exactly one bit set: 1024 gives 10, while 0, 3 and the -1 of an unknown
// keyword give -1. The unsigned comparison lets bit 31 work, whose code is a negative int.
int bit_of(int code)
{
    for (int b = 0; b < 32; b++)
        if (static_cast<unsigned int>(code) == (1u << b)) return b;
    return -1;
}

// Code 1024 is bit 10 and so entry 38; a code that is not a single bit gives null, which the
// caller must skip.
DISPLAY_RECORD* entry_of(int code)
{
    int b = bit_of(code);
    return b < 0 ? nullptr : &dispRecs[28 + b];
}

std::string date_text(long when, int withYear)
{
    // A time that was never set gives an empty cell and not a date at the start of the epoch.
    if (when <= 0) return "";
    return CreateTimeString(&when, withYear);
}

bool completed(int state) { return state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14; }
// The states that show a completion code are those of completed without 9 and 13, which have a
// completion date but an empty code column.
bool coded(int state) { return state == 8 || state == 10 || state == 12 || state == 14; }

// The value of one category; raw for "-r".
std::string value_of(int bit, _kwq_step* s, bool raw)
{
    // Read without a check, so both printers return early when the step has no job.
    const _kwq_job* j = s->job;
    switch (bit) {
    case 0: return j->job_name;
    case 1: return s->step_name;
    case 2: {
        if (!raw) return CreateIdString(s, 24, 18, 5);
        // The raw form is put together from its parts: host n1, job 12 and step 0 give "n1.12.0".
        return s->id_host + "." + std::to_string(s->job_number) + "." + std::to_string(s->step_number);
    }
    case 3: return j->owner;
    case 4: {
        int running = 0, idle = 0;
        return GetStepStatus(s->state, s->flags, 2, &running, &idle, string(s->preempt_text.c_str()));
    }
    case 5: return date_text(j->queue_date, raw);
    case 6: return date_text(s->dispatch_time, raw);
    case 8: return completed(s->state) ? date_text(s->completion_date, raw) : "";
    case 9: return date_text(s->hold_until, raw);
    case 10:
        if (!coded(s->state)) return "";
        // The raw listing gives the number itself; the table passes it through z_imax with a bound
        // that fits the column width.
        return std::to_string(raw ? s->completion_code : z_imax(s->completion_code, 999));
    case 11: return std::to_string(raw ? s->user_priority : z_imax(s->user_priority, 999));
    case 12: {
        char buf[64];
        // From twelve digits on the number no longer fits the 11 columns of this category, so the
        // table changes to exponent form: 123456789012 becomes "1.235e+11".
        if (!raw && s->image_size >= 100000000000LL) std::snprintf(buf, sizeof buf, "%.3e", static_cast<double>(s->image_size));
        else std::snprintf(buf, sizeof buf, "%lld", s->image_size);
        return buf;
    }
    case 13:
        switch (s->step_type) {
        case 0: return raw ? "Serial" : "SER";
        case 1: return raw ? (s->mpich ? "MPICH Parallel" : "General Parallel") : "PAR";
        case 2: return "PVM3";
        default: return "";
        }
    case 14: {
        int n = static_cast<int>(s->machines.size());
        return std::to_string(raw ? (n < 1 ? 0 : n) : z_imax(n, 9999));
    }
    case 15: return std::to_string(raw ? s->us_windows : z_imax(s->us_windows, 9999));
    case 16: return s->class_name;
    case 17: return s->group_name;
    case 18: return j->unix_group;
    case 19: return s->account;
    case 20: {
        int running = 0, idle = 0;
        // Called for its running and idle results; the status text it returns is not needed here.
        GetStepStatus(s->state, s->flags, 2, &running, &idle, string(s->preempt_text.c_str()));
        if (s->machines.empty() || s->machines[0].empty()) return "";
        // A running step shows its first machine, in the table without the domain. A step that is
        // idle but already has machines shows "(alloc)".
        if (running) return raw ? s->machines[0] : trim_domain(s->machines[0].c_str());
        return idle ? "(alloc)" : "";
    }
    case 21:
        if (raw || s->reservation_id.empty()) return s->reservation_id;
        return trunc_reservation_id(s->reservation_id.c_str(), W_option ? 0 : 24);
    case 22: return j->scheduling_cluster;
    case 23: return j->submitting_cluster;
    case 24: return j->requested_cluster;
    case 25: return j->submitting_user;
    case 26: return j->sending_cluster;
    case 27: return (s->flags & KWQ_FAVORED) ? "Yes" : "No";
    // The partition of a machine-line step: its states, name and size.
    case 28: return s->step_type == 4 ? qx_job_state_code(s) : "";
    case 29: return s->step_type == 4 ? qx_partition_state_code(s) : "";
    case 30:
        // step_obj is null once Free_KWQ_STEP has released the step, so it is tested before use.
        if (s->step_type == 4 && s->step_obj) return s->step_obj->partitionId.chars();
        return "";
    case 31:
        // A size of zero gives an empty cell, not "0".
        if (s->step_type == 4 && s->step_obj && s->step_obj->partitionSize != 0)
            return std::to_string(s->step_obj->partitionSize);
        return "";
    default: return "";
    }
}

// The text columns "-W" widens.
bool widened(int bit)
{
    // Columns not named here keep their width in pass 8, however long the value is.
    switch (bit) {
    case 0: case 1: case 2: case 3: case 16: case 17: case 18: case 19: case 20:
    case 21: case 22: case 23: case 24: case 25: case 26: case 30: return true;
    default: return false;
    }
}

}  // namespace

// The match is exact and case counts, as "p" and "PT" or "X" and "Xs" are different columns.
// Returns 0 when found, -1 with the code set to -1 for an unknown keyword, and -2 for a column
// already among the first count codes. In that last case the code is still stored. A null
// codes_so_far turns the duplicate test off.
int CheckUserFormat(const char* keyword, int* codes_so_far, int count, int* code)
{
    for (const Category& c : kCategories) {
        if (std::strcmp(keyword, c.keyword) != 0) continue;
        *code = static_cast<int>(1u << c.bit);
        for (int i = 0; codes_so_far && i < count; i++)
            if (codes_so_far[i] == *code) return -2;
        return 0;
    }
    *code = -1;
    return -1;
}

void init_user_disp_recs()
{
    // Entry 35 is not touched, because no category has bit 7.
    for (const Category& c : kCategories) set_disp_rec(&dispRecs[28 + c.bit], c.heading, 14, c.number, c.width);
}

// Each call makes one pass over the chosen columns. Passes 1 and 2 need no step, pass 4 prints one
// step, and pass 8 prints nothing but fits the text columns to the step's values. Pass 1 also
// resizes entries to their headings, so it belongs before the separator and the lines.
void Display_F_Format(int pass, _kwq_step* step, int* codes, int count)
{
    std::string line;
    for (int i = 0; i < count; i++) {
        DISPLAY_RECORD* r = entry_of(codes[i]);
        if (!r) continue;
        string cell;
        if (pass == 1) {
            string h = disp_heading(r);
            resize_disp_rec(r, h.chars());
            print_with_width(cell, r, h.chars(), 0);
        } else if (pass == 2) {
            string unit;
            dprintfToBuf(unit, 0x83, 14, 772, "-");
            print_separator(cell, r, unit.chars());
        } else if (pass == 4 || pass == 8) {
            // Without a step or its job there is no value to read, so the whole line is dropped.
            if (!step || !step->job) return;
            std::string v = value_of(bit_of(codes[i]), step, false);
            if (pass == 8) {
                if (widened(bit_of(codes[i]))) resize_disp_rec(r, v.c_str());
                // Pass 8 only measures, so it skips the code below that adds the cell to the line.
                continue;
            }
            print_with_width(cell, r, v.c_str(), 0);
        }
        if (i) line += " ";
        line += cell.chars();
    }
    if (pass == 1 || pass == 2 || pass == 4) print_listing_line(line.c_str());
}

void Display_R_Format(_kwq_step* step, int* codes, int count)
{
    if (!step || !step->job) return;
    std::string line;
    for (int i = 0; i < count; i++) {
        int b = bit_of(codes[i]);
        if (b < 0) continue;
        // Every field gets its separator, even an empty one, so that field positions hold: "a", ""
        // and "b" give "a!!b".
        line += value_of(b, step, true) + "!";
    }
    // Exactly one separator is removed. An empty last field therefore stays visible: "a" and ""
    // give "a!".
    if (!line.empty() && line.back() == '!') line.pop_back();
    print_listing_line(line.c_str());
}
