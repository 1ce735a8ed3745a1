/*
 * Turns category words into column codes and prints machine records by those codes, as an aligned
 * table or as raw fields joined with "!". CheckUserFormat finds the code of a word in kCategories,
 * whose order also gives each code its slot in the columns array. For the table,
 * Set_F_FORMAT_Flags must see the records first, init_user_format_columns then picks the widths
 * from those flags, and the header and rows follow at matching widths. The raw listing needs none
 * of that setup.
 */
#include "listing/user_format.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/cmd_lists.h"
#include "listing/kwstatus_options.h"

int F_FORMAT_virt_mem_64 = 0, F_FORMAT_real_mem_64 = 0, F_FORMAT_exe_disk_64 = 0, F_FORMAT_load_avg_large = 0;

namespace {

struct Category {
    const char* word;
    int code;
    const char* heading;
    int number, width;
};

// Searched in this order (d before m).
const Category kCategories[] = {
    {"n", 1, "Name", 56, 25},          {"sca", 2, "ScA", 57, 4},         {"sta", 4, "StA", 58, 4},
    {"scs", 8, "Schedd", 59, 8},       {"sts", 16, "Startd", 60, 8},     {"inq", 32, "InQ", 61, 7},
    {"act", 64, "Act", 62, 7},         {"r", 128, "Run", 63, 7},         {"l", 256, "LdAvg", 64, 7},
    {"i", 512, "Idle", 65, 5},         {"o", 1024, "OpSys", 66, 8},      {"a", 2048, "Arch", 67, 8},
    {"v", 8192, "FreeVMemory", 68, 12}, {"d", 32768, "FreeDisk", 70, 12}, {"m", 16384, "Memory", 69, 12},
    {"mt", 65536, "MaxT", 71, 5},      {"cpu", 131072, "Cpus", 72, 5},   {"cm", 262144, "CustMetric", 73, 12},
    {"X", 524288, "ClusterName", 149, 12},
};
const int kCount = sizeof kCategories / sizeof kCategories[0];
DISPLAY_RECORD columns[kCount];
bool filled = false;

// The position found in kCategories is also the position in columns, so the two arrays must keep
// the same order.
int index_of(int code)
{
    for (int i = 0; i < kCount; i++)
        if (kCategories[i].code == code) return i;
    return -1;
}

// One more than 2147483647, the largest signed 32-bit value.
const long long kLarge = 2147483648LL;

std::string num(const char* fmt, long long v)
{
    char b[64];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

std::string load_text(double v, bool large)
{
    char b[64];
    // With large set, 12345.6 is written 1.23e+04, which fits the widened column; without it the
    // text is 12345.60.
    std::snprintf(b, sizeof b, large && v > 999.99 ? "%.2e" : "%.2f", v);
    return b;
}

// The cell of one code, as -f shows it.
std::string f_cell(int code, const MACH_STATUS_SHORT& r)
{
    auto big = [](bool wide, long long v) {
        // The narrow form keeps just the low 32 bits of the value. The flags must therefore be set
        // from the same records beforehand, so that a column holding 2147483648 or more takes the
        // wide form.
        return wide ? num("%lld", z_imax64(v, LLONG_MAX)) : num("%lld", z_imax(static_cast<int>(v & 0xffffffff), INT_MAX));
    };
    switch (code) {
    case 1: return r.name;
    case 2: return num("%lld", r.scheddAvail);
    case 4: return num("%lld", r.startdAvail);
    case 8: return ShortenState(r.scheddState.c_str());
    case 16: return ShortenState(r.startdState.c_str());
    case 32: return num("%lld", p_imax(r.inq, 999999));
    case 64: return num("%lld", p_imax(r.act, 999999));
    case 128: return num("%lld", p_imax(r.running, 999999));
    case 256: return load_text(r.load, F_FORMAT_load_avg_large != 0);
    case 512: return num("%lld", p_imax(r.idle, 9999));
    case 1024: return r.opsys;
    case 2048: return r.arch;
    case 8192: return big(F_FORMAT_virt_mem_64, r.freeVMem);
    case 16384: return big(F_FORMAT_real_mem_64, r.memory);
    case 32768: return big(F_FORMAT_exe_disk_64, r.freeDisk);
    case 65536: return num("%lld", z_imax(r.maxTasks, 9999));
    case 131072: return num("%lld", z_imax(r.cpus, 9999));
    case 262144: return num("%lld", r.customMetric);
    case 524288: return r.clusterName;
    default: return "";
    }
}

// The field of one code, as -r writes it.
std::string r_cell(int code, const MACH_STATUS_SHORT& r)
{
    // Listed here are the codes whose raw text differs from the table's: states in full, counts
    // without a cap, and the load in exponent form past 999.99 whatever the flags say. The others
    // fall through to f_cell.
    switch (code) {
    case 8: return r.scheddState;
    case 16: return r.startdState;
    case 32: return num("%lld", r.inq);
    case 64: return num("%lld", r.act);
    case 128: return num("%lld", r.running);
    case 256: return load_text(r.load, true);
    case 512: return num("%lld", r.idle);
    case 8192: return num("%lld", r.freeVMem);
    case 16384: return num("%lld", r.memory);
    case 32768: return num("%lld", r.freeDisk);
    case 65536: return num("%lld", r.maxTasks);
    case 131072: return num("%lld", r.cpus);
    default: return f_cell(code, r);
    }
}

}  // namespace

int CheckUserFormat(const char* keyword, int* codes_so_far, int count, int* code)
{
    for (const Category& c : kCategories) {
        if (std::strcmp(keyword, c.word) != 0) continue;
        *code = c.code;
        // The code is already stored at this point, so a caller that gets -2 can still tell which
        // category was repeated. A null codes_so_far skips the check.
        for (int i = 0; codes_so_far && i < count; i++)
            if (codes_so_far[i] == c.code) return -2;
        return 0;
    }
    *code = -1;
    return -1;
}

void Set_F_FORMAT_Flags(const MACH_STATUS_SHORT* recs, int count)
{
    if (count <= 0 || recs == nullptr) return;
    // One large value is enough to widen the column for all rows. The flags are raised here and
    // not lowered.
    for (int i = 0; i < count; i++) {
        const MACH_STATUS_SHORT& r = recs[i];
        if (r.freeVMem >= kLarge) F_FORMAT_virt_mem_64 = 1;
        if (r.memory >= kLarge) F_FORMAT_real_mem_64 = 1;
        if (r.freeDisk >= kLarge) F_FORMAT_exe_disk_64 = 1;
        if (r.load > 999.99 || r.load < -999.99) F_FORMAT_load_avg_large = 1;
    }
}

void init_user_format_columns()
{
    for (int i = 0; i < kCount; i++) {
        const Category& c = kCategories[i];
        int w = c.width;
        // Twenty characters hold any signed 64-bit value, the longest being -9223372036854775808.
        if ((c.code == 8192 && F_FORMAT_virt_mem_64) || (c.code == 16384 && F_FORMAT_real_mem_64) ||
            (c.code == 32768 && F_FORMAT_exe_disk_64))
            w = 20;
        if (c.code == 256 && F_FORMAT_load_avg_large) w = 11;
        set_disp_rec(&columns[i], c.heading, 15, c.number, w);
    }
    filled = true;
}

DISPLAY_RECORD* user_format_column(int code)
{
    int i = index_of(code);
    // Points into the shared array: a resize through it changes the column for all later lines,
    // and the caller must not free it.
    return i < 0 ? nullptr : &columns[i];
}

void DisplayUser_F_Format(int type, const int* codes, int count, const MACH_STATUS_SHORT* r)
{
    // A fallback for a caller that has not filled the columns; the widths then follow the flags as
    // they stand at this moment.
    if (!filled) init_user_format_columns();
    if (type == 8) {
        if (r == nullptr) return;
        // Just the two name columns grow with their content, whether or not the user asked for
        // them.
        resize_disp_rec(user_format_column(1), r->name.c_str());
        resize_disp_rec(user_format_column(524288), r->clusterName.c_str());
        return;
    }
    std::string line;
    for (int i = 0; i < count; i++) {
        DISPLAY_RECORD* d = user_format_column(codes[i]);
        if (d == nullptr) continue;
        string cell;
        if (type == 1) {
            string h = disp_heading(d);
            resize_disp_rec(d, h.chars());
            print_with_width(cell, d, h.chars(), 0);
        } else if (r != nullptr) {
            print_with_width(cell, d, f_cell(codes[i], *r).c_str(), 0);
        }
        line += std::string(i ? " " : "") + cell.chars();
    }
    print_listing_line(line.c_str());
}

void DisplayUser_R_Format(const int* codes, int count, const MACH_STATUS_SHORT* r)
{
    if (r == nullptr || codes == nullptr) return;
    std::string line;
    // An empty field keeps its place: "a", "" and "b" give a!!b. The last "!" is taken off below,
    // guarded because zero codes leave the line empty.
    for (int i = 0; i < count; i++) line += r_cell(codes[i], *r) + "!";
    if (!line.empty()) line.pop_back();
    print_listing_line(line.c_str());
}
