// The listings of kwclass.
#include "listing/class_listing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/log/kw_debug.h"
#include "kwapi/client/kw_class_info.h"
#include "kwapi/client/kw_query_api.h"
#include "kwapi/client/limit_format.h"

// Formats class data for the terminal in three shapes: a table with one row per class, a long
// entry per class and closing notes on limited slot figures. The table works on the shared
// dispRecs, which init_default_disp_recs must fill first; DisplayShortTable then settles the
// column widths before it prints headings, rule and rows through the same records. The long entry
// instead reads each field straight from the class object with kw_get_data, through small helpers
// that copy the result and free it. For the notes, ConstraintLists sorts class names by flag bits,
// and the two Display functions pass all of them or a selection to notes.
int W_option = 0;
DISPLAY_RECORD dispRecs[12];

namespace {

// Serves both as the starting width of the Name column and as the length at which names are cut,
// so a cut name fits its column.
const int kNameWidth = 15;
const int kCommentWidth = 256;
// The largest signed 32-bit value; a limit of this many seconds or more is shown as unlimited.
const long long kCpuUnlimited = 2147483647LL;

// Negative limits, including the -1 a fresh CLASS_STD_RECORD starts with, read "undefined".
// 2147483646 is still written as a time, 2147483647 is "unlimited".
std::string cpu_cell(long long v)
{
    if (v < 0) return "undefined";
    if (v >= kCpuUnlimited) return "unlimited";
    string t;
    AbbreviatedTimeFormat(t, v);
    return t.chars();
}

// Negative counts are shown as 0. Without -W, 9999 prints as it is and 10000 becomes "9999+",
// which just fills the starting width of 5.
std::string slot_cell(int v)
{
    if (v < 0) v = 0;
    if (!W_option && v > 9999) return "9999+";
    return std::to_string(v);
}

std::string cell(DISPLAY_RECORD* d, const std::string& value, int right)
{
    string c;
    print_with_width(c, d, value.c_str(), right);
    return c.chars();
}

// Columns 0 and 5 are left-aligned, the others right-aligned.
int right_aligned(int column) { return column != 0 && column != 5; }

// The text is passed as an argument and not as the format, so a percent sign in a class name or
// description prints as it stands.
void line(const std::string& text) { dprintfx(0x83, 0, 7, 11, "%1$s\n", text.c_str()); }

// A list as the long entry prints it: each entry followed by one blank.
std::string strings_to_string(char** list)
{
    // The list ends at a null pointer, and a null list gives an empty string. The entries "a" and
    // "b" become "a b ", with the last blank kept.
    std::string s;
    for (char** p = list; p && *p; p++) s += std::string(*p) + " ";
    return s;
}

// Releases the strings first and then the array that holds their addresses; a null list is
// accepted.
void free_list_of(char** list)
{
    for (char** p = list; p && *p; p++) free(*p);
    free(list);
}

// Text, list, int and 64-bit fields of a class object (empty or 0 when it
// has none).
std::string text_of(Element* c, int code)
{
    // The text handed out belongs to the caller, so it is copied and then freed. A failed call and
    // a null text both give an empty string.
    char* t = nullptr;
    if (kw_get_data(c, code, &t) != 0 || !t) return "";
    std::string s = t;
    free(t);
    return s;
}

std::string list_of(Element* c, int code)
{
    // Stays null when the class has no such list, which both helpers below accept.
    char** l = nullptr;
    if (kw_get_data(c, code, &l) != 0) return "";
    std::string s = strings_to_string(l);
    free_list_of(l);
    return s;
}

int int_of(Element* c, int code)
{
    // The return code is ignored on purpose of the default: a field that is not delivered leaves
    // the 0 set here.
    int v = 0;
    kw_get_data(c, code, &v);
    return v;
}

// The variable's type has to fit the field the code names: 64-bit fields such as limits and
// resource values are read here, int fields through int_of.
long long ll_of(Element* c, int code)
{
    long long v = 0;
    kw_get_data(c, code, &v);
    return v;
}

// Joins the resources of one class as "name(value) " pieces; a resource "licenses" with value 4
// gives "licenses(4) ". The first code starts the walk and the next code continues it, so the two
// must belong to the same list.
std::string resources_of(Element* c, int first, int next)
{
    std::string s;
    Element* r = nullptr;
    // The walk ends at a failed call or a null element. The cap of 4096 stops it even if the end
    // is never reported.
    for (int k = 0; k < 4096 && kw_get_data(c, k == 0 ? first : next, &r) == 0 && r; k++) {
        std::string name = text_of(r, KWC_RESOURCE_NAME);
        long long v = ll_of(r, KWC_RESOURCE_VALUE);
        std::string value;
        // These three names, compared without regard to case, hold memory amounts and get a byte
        // unit; other resources print as plain numbers.
        if (strcasecmp(name.c_str(), "ConsumableMemory") == 0 || strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0 ||
            strcasecmp(name.c_str(), "ConsumableLargePageMemory") == 0) {
            string t;
            value = AbbreviatedByteFormat3(t, v).chars();
        } else {
            value = std::to_string(v);
        }
        s += name + "(" + value + ") ";
    }
    return s;
}

typedef string& (*LimitFormat)(string&, long long, long long);

// Callers pass only the code of the hard limit; the soft one is read from the code right after it.
// Each hard and soft pair must therefore keep adjacent numbers. The formatter may return a
// reference to t, which is copied into the result before t goes away.
std::string limit_of(Element* c, int hard, LimitFormat fmt)
{
    string t;
    return fmt(t, ll_of(c, hard), ll_of(c, hard + 1)).chars();
}

// The names "a" and "b" come out as "a", "b" with their quotes, and an empty list as an empty
// string.
std::string quoted_names(const std::vector<std::string>& names)
{
    std::string s;
    for (size_t i = 0; i < names.size(); i++) s += (i ? ", \"" : "\"") + names[i] + "\"";
    return s;
}

}  // namespace

// Records i and i + 6 are the two heading lines of one column, so 3 and 9 read "Free" over
// "Slots". Other code depends on that distance of 6, so a new column means renumbering the second
// half.
void init_default_disp_recs()
{
    set_disp_rec(&dispRecs[0], "Name", 7, 64, kNameWidth);
    set_disp_rec(&dispRecs[1], "MaxJobCPU", 7, 65, 14);
    set_disp_rec(&dispRecs[2], "MaxProcCPU", 7, 67, 14);
    set_disp_rec(&dispRecs[3], "Free", 7, 69, 5);
    set_disp_rec(&dispRecs[4], "Max", 7, 71, 5);
    set_disp_rec(&dispRecs[5], "Description", 7, 73, -21);
    set_disp_rec(&dispRecs[6], " ", 7, 74, kNameWidth);
    set_disp_rec(&dispRecs[7], "d+hh:mm:ss", 7, 66, 14);
    set_disp_rec(&dispRecs[8], "d+hh:mm:ss", 7, 68, 14);
    set_disp_rec(&dispRecs[9], "Slots", 7, 70, 5);
    set_disp_rec(&dispRecs[10], "Slots", 7, 72, 5);
    set_disp_rec(&dispRecs[11], " ", 7, 74, -21);
}

std::string RemoveQuotes(const char* comment)
{
    std::string s = comment ? comment : "";
    if (!s.empty() && s[0] == '"') {
        s.erase(0, 1);
        // The check is repeated because the text may have been a single quote and is now empty,
        // and back() on an empty string is undefined.
        if (!s.empty() && s.back() == '"') s.pop_back();
    }
    return s;
}

// With width 20, "ops" becomes "User ops" behind 12 blanks. "User " takes five places, so a name
// longer than 15 characters loses its end. A null name is treated as empty.
std::string pad_class_user_name(const char* user, int width)
{
    std::string s = std::string("User ") + (user ? user : "");
    if (static_cast<int>(s.size()) < width) s = std::string(width - s.size(), ' ') + s;
    return s.substr(0, width);
}

// Both modes prepare the cells in the same way, so the text measured is exactly the text printed
// later. Measuring leaves out untouched; any other mode overwrites it with the finished row.
void FormatClassShortRecord(string& out, int mode, const char* name, long long jobCpuLimit, long long cpuLimit,
                            int freeSlots, int maxSlots, const char* comment)
{
    std::string n = name ? name : "";
    // The star is added before the length check and so counts towards the column width.
    if (n == "data_stage") n = "*" + n;
    std::string c = RemoveQuotes(comment);
    if (!W_option) {
        // The dash marks a cut and replaces the last character that would fit: a name of 16
        // characters keeps 14 and the dash, 15 in all, while one of 15 is left whole.
        if (static_cast<int>(n.size()) > kNameWidth) n = n.substr(0, kNameWidth - 1) + "-";
        if (static_cast<int>(c.size()) > kCommentWidth) c = c.substr(0, kCommentWidth - 1) + "-";
    }
    std::string cells[6] = {n, cpu_cell(jobCpuLimit), cpu_cell(cpuLimit), slot_cell(freeSlots), slot_cell(maxSlots), c};
    if (mode == CLASS_MEASURE) {
        // The two CPU columns, 1 and 2, are left out and are widened only by their headings.
        for (int i : {0, 3, 4, 5}) resize_disp_rec(&dispRecs[i], cells[i].c_str());
        return;
    }
    std::string row;
    for (int i = 0; i < 6; i++) row += (i ? " " : "") + cell(&dispRecs[i], cells[i], right_aligned(i));
    out = row.c_str();
}

void DisplayShortTable(const std::vector<CLASS_STD_RECORD>& rows)
{
    string out;
    // Measuring has to come before the headings and the rule, because they are printed with the
    // widths it leaves in dispRecs.
    if (W_option)
        for (const CLASS_STD_RECORD& r : rows)
            FormatClassShortRecord(out, CLASS_MEASURE, r.name.c_str(), r.jobCpuLimit, r.cpuLimit, r.freeSlots,
                                   r.maxSlots, r.comment.c_str());
    // Each column as wide as its two headings; the second line's widths are
    // the first line's.
    string heads[12];
    for (int i = 0; i < 12; i++) heads[i] = disp_heading(&dispRecs[i]);
    // Both headings are measured against record i, since the rows and the rule use only records 0
    // to 5. The width is then copied to i + 6 so that the second heading line stays in step.
    for (int i = 0; i < 6; i++) {
        resize_disp_rec(&dispRecs[i], heads[i].chars());
        resize_disp_rec(&dispRecs[i], heads[i + 6].chars());
        dispRecs[i + 6].width = dispRecs[i].width;
    }
    // Index l * 6 + i picks the heading line: the second line's column 3 is record 9. Alignment
    // goes by column and is the same on both lines.
    for (int l = 0; l < 2; l++) {
        std::string text;
        for (int i = 0; i < 6; i++)
            text += (i ? " " : "") + cell(&dispRecs[l * 6 + i], heads[l * 6 + i].chars(), right_aligned(i));
        line(text);
    }
    string unit;
    // The character of the rule comes from the message text, with "-" as the default here, and
    // print_separator repeats it for the column.
    dprintfToBuf(unit, 0x83, 7, 75, "-");
    std::string rule;
    for (int i = 0; i < 6; i++) {
        string sep;
        print_separator(sep, &dispRecs[i], unit.chars());
        rule += (i ? " " : "") + std::string(sep.chars());
    }
    line(rule);
    // With -W this is the second pass over the rows; no width may change from here on, or the rows
    // would no longer line up with the headings above.
    for (const CLASS_STD_RECORD& r : rows) {
        FormatClassShortRecord(out, CLASS_FORMAT, r.name.c_str(), r.jobCpuLimit, r.cpuLimit, r.freeSlots, r.maxSlots,
                               r.comment.c_str());
        line(out.chars());
    }
}

// Each line fetches its own field by code, and a field the class lacks prints as empty text, 0 or
// "False". The strings built inside the calls live until the end of the statement, so handing
// their c_str() to dprintfx is valid.
void PrintClassLong(Element* c, int scaleAcross)
{
    const unsigned F = 0x83;
    std::string name = text_of(c, KWC_CLASS_NAME);
    dprintfx(F, 0, 7, 12, "=============== Class %1$s ===============\n", name.c_str());
    dprintfx(F, 0, 7, 5, "                Name: %1$s\n", name.c_str());
    dprintfx(F, 0, 7, 6, "            Priority: %1$d\n", int_of(c, KWC_CLASS_PRIORITY));
    dprintfx(F, 0, 7, 7, "       Exclude_Users: %1$s\n", list_of(c, KWC_CLASS_EXCLUDE_USERS).c_str());
    dprintfx(F, 0, 7, 8, "       Include_Users: %1$s\n", list_of(c, KWC_CLASS_INCLUDE_USERS).c_str());
    dprintfx(F, 0, 7, 13, "      Exclude_Groups: %1$s\n", list_of(c, KWC_CLASS_EXCLUDE_GROUPS).c_str());
    dprintfx(F, 0, 7, 14, "      Include_Groups: %1$s\n", list_of(c, KWC_CLASS_INCLUDE_GROUPS).c_str());
    dprintfx(F, 0, 7, 82, "          Exclude_Qx: %1$s\n", list_of(c, KWC_CLASS_EXCLUDE_BG).c_str());
    dprintfx(F, 0, 7, 83, "          Include_Qx: %1$s\n", list_of(c, KWC_CLASS_INCLUDE_BG).c_str());
    dprintfx(F, 0, 7, 10, "               Admin: %1$s\n", list_of(c, KWC_CLASS_ADMIN).c_str());
    if (scaleAcross)
        dprintfx(F, 0, 7, 84, "  Allow_Scale_Across: %1$s\n", int_of(c, KWC_CLASS_ALLOW_SCALE_ACROSS) ? "True" : "False");
    dprintfx(F, 0, 7, 88, "            Max_node: %1$s\n", std::to_string(int_of(c, KWC_CLASS_MAX_NODE)).c_str());
    dprintfx(F, 0, 7, 19, "             Maxjobs: %1$s\n", std::to_string(int_of(c, KWC_CLASS_MAXJOBS)).c_str());
    dprintfx(F, 0, 7, 35, "Resource_requirement: %1$s\n",
             resources_of(c, KWC_CLASS_FIRST_RESOURCE_REQ, KWC_CLASS_NEXT_RESOURCE_REQ).c_str());
    dprintfx(F, 0, 7, 76, "   Node Resource Req: %1$s\n",
             resources_of(c, KWC_CLASS_FIRST_NODE_RESOURCE_REQ, KWC_CLASS_NEXT_NODE_RESOURCE_REQ).c_str());
    dprintfx(F, 0, 7, 85, "       Max Resources: %1$s\n",
             resources_of(c, KWC_CLASS_FIRST_MAX_RESOURCE, KWC_CLASS_NEXT_MAX_RESOURCE).c_str());
    dprintfx(F, 0, 7, 86, "  Max Node Resources: %1$s\n",
             resources_of(c, KWC_CLASS_FIRST_MAX_NODE_RESOURCE, KWC_CLASS_NEXT_MAX_NODE_RESOURCE).c_str());
    dprintfx(F, 0, 7, 20, "       Class_comment: %1$s\n", RemoveQuotes(text_of(c, KWC_CLASS_COMMENT).c_str()).c_str());
    dprintfx(F, 0, 7, 36, "      Class_ckpt_dir: %1$s\n", text_of(c, KWC_CLASS_CKPT_DIR).c_str());
    dprintfx(F, 0, 7, 53, "          Ckpt_limit: %1$s\n", limit_of(c, KWC_CLASS_CKPT_LIMIT_HARD, FormatTimeLimits).c_str());
    dprintfx(F, 0, 7, 45, "    Wall_clock_limit: %1$s\n", limit_of(c, KWC_CLASS_WALL_CLOCK_HARD, FormatTimeLimits).c_str());
    dprintfx(F, 0, 7, 63, "Def_wall_clock_limit: %1$s\n",
             limit_of(c, KWC_CLASS_DEF_WALL_CLOCK_HARD, FormatTimeLimits).c_str());
    dprintfx(F, 0, 7, 46, "       Job_cpu_limit: %1$s\n", limit_of(c, KWC_CLASS_JOB_CPU_HARD, FormatTimeLimits).c_str());
    dprintfx(F, 0, 7, 47, "           Cpu_limit: %1$s\n", limit_of(c, KWC_CLASS_CPU_HARD, FormatTimeLimits).c_str());
    dprintfx(F, 0, 7, 48, "          Data_limit: %1$s\n", limit_of(c, KWC_CLASS_DATA_HARD, FormatByteLimits).c_str());
    dprintfx(F, 0, 7, 77, "            As_limit: %1$s\n", limit_of(c, KWC_CLASS_AS_HARD, FormatByteLimits).c_str());
    dprintfx(F, 0, 7, 78, "         Nproc_limit: %1$s\n", limit_of(c, KWC_CLASS_NPROC_HARD, FormatUnitLimits).c_str());
    dprintfx(F, 0, 7, 79, "       Memlock_limit: %1$s\n", limit_of(c, KWC_CLASS_MEMLOCK_HARD, FormatByteLimits).c_str());
    dprintfx(F, 0, 7, 80, "         Locks_limit: %1$s\n", limit_of(c, KWC_CLASS_LOCKS_HARD, FormatUnitLimits).c_str());
    dprintfx(F, 0, 7, 81, "        Nofile_limit: %1$s\n", limit_of(c, KWC_CLASS_NOFILE_HARD, FormatUnitLimits).c_str());
    dprintfx(F, 0, 7, 49, "          Core_limit: %1$s\n", limit_of(c, KWC_CLASS_CORE_HARD, FormatByteLimits).c_str());
    dprintfx(F, 0, 7, 50, "          File_limit: %1$s\n", limit_of(c, KWC_CLASS_FILE_HARD, FormatByteLimits).c_str());
    dprintfx(F, 0, 7, 51, "         Stack_limit: %1$s\n", limit_of(c, KWC_CLASS_STACK_HARD, FormatByteLimits).c_str());
    dprintfx(F, 0, 7, 52, "           Rss_limit: %1$s\n", limit_of(c, KWC_CLASS_RSS_HARD, FormatByteLimits).c_str());
    dprintfx(F, 0, 7, 29, "                Nice: %1$s\n", std::to_string(int_of(c, KWC_CLASS_NICE)).c_str());
    dprintfx(F, 0, 7, 30, "          Free_slots: %1$s\n", std::to_string(int_of(c, KWC_CLASS_FREE_SLOTS)).c_str());
    dprintfx(F, 0, 7, 31, "       Maximum_slots: %1$s\n", std::to_string(int_of(c, KWC_CLASS_MAX_SLOTS)).c_str());
    dprintfx(F, 0, 7, 39, "     Max_total_tasks: %1$s\n", std::to_string(int_of(c, KWC_CLASS_MAX_TOTAL_TASKS)).c_str());
    dprintfx(F, 0, 7, 61, " Max_proto_instances: %1$s\n",
             std::to_string(int_of(c, KWC_CLASS_MAX_PROTOCOL_INSTANCES)).c_str());
    dprintfx(F, 0, 7, 87, " Stripe_min_networks: %1$s\n", int_of(c, KWC_CLASS_STRIPE_MIN_NETWORKS) ? "True" : "False");
    dprintfx(F, 0, 7, 40, "       Preempt_class: %1$s\n", text_of(c, KWC_CLASS_PREEMPT_CLASS).c_str());
    dprintfx(F, 0, 7, 41, "         Start_class: %1$s\n", text_of(c, KWC_CLASS_START_CLASS).c_str());
    Element* u = nullptr;
    // Walks the per-user entries like resources_of, with a first code, a next code and the same
    // cap. Each entry is an object of its own, read with the same helpers.
    for (int k = 0; k < 4096 && kw_get_data(c, k == 0 ? KWC_CLASS_FIRST_USER : KWC_CLASS_NEXT_USER, &u) == 0 && u; k++) {
        std::string user = text_of(u, KWC_CLASS_USER_NAME);
        // An entry without a name prints no line, but the walk goes on to the next one.
        if (user.empty()) continue;
        // The width of 20 is that of the labels above, so the colon stands in the same column.
        dprintfx(F, 0, 7, 62, "%1$s: maxidle(%2$d) maxqueued(%3$d) maxjobs(%4$d) max_total_tasks(%5$d)\n",
                 pad_class_user_name(user.c_str(), 20).c_str(), int_of(u, KWC_CLASS_USER_MAXIDLE),
                 int_of(u, KWC_CLASS_USER_MAXQUEUED), int_of(u, KWC_CLASS_USER_MAXJOBS),
                 int_of(u, KWC_CLASS_USER_MAX_TOTAL_TASKS));
    }
}

// The flags are independent bits, so one class can enter several lists: 5 puts it in both
// free-slot lists. Names are not checked for duplicates and keep the order in which they were
// added.
void ConstraintLists::add(const char* name, int flags)
{
    if (!name) return;
    if (flags & 1) classes_with_freevalue_limited_by_max_starters.push_back(name);
    if (flags & 2) classes_with_maxvalue_limited_by_max_starters.push_back(name);
    if (flags & 4) classes_with_freevalue_limited_by_max_jobs.push_back(name);
}

void ConstraintLists::clear()
{
    classes_with_freevalue_limited_by_max_starters.clear();
    classes_with_maxvalue_limited_by_max_starters.clear();
    classes_with_freevalue_limited_by_max_jobs.clear();
}

namespace {

// Expects the lists in the order maximum slots by MAX_STARTERS, free slots by MAX_STARTERS, free
// slots by MAXJOBS, which is not the order of the members in ConstraintLists.
void notes(const std::vector<std::string> lists[3])
{
    int ruled = 0;
    // Draws the rule before the first note only: the counter is 0 just once. When all three lists
    // are empty nothing is printed, not even the rule.
    auto rule = [&ruled] {
        if (ruled++) return;
        dprintfx(0x83, 0, 14, 366, "--------------------------------------------------------------------------------\n");
    };
    const std::vector<std::string>& maxS = lists[0];
    const std::vector<std::string>& freeS = lists[1];
    const std::vector<std::string>& freeJ = lists[2];
    if (!maxS.empty()) {
        rule();
        // One class and several classes have separate messages, because the wording differs beyond
        // the names.
        if (maxS.size() > 1)
            dprintfx(0x83, 0, 7, 55,
                     "\"Maximum Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n",
                     quoted_names(maxS).c_str());
        else
            dprintfx(0x83, 0, 7, 56,
                     "\"Maximum Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n",
                     quoted_names(maxS).c_str());
    }
    if (!freeS.empty()) {
        rule();
        if (freeS.size() > 1)
            dprintfx(0x83, 0, 7, 57,
                     "\"Free Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n",
                     quoted_names(freeS).c_str());
        else
            dprintfx(0x83, 0, 7, 58, "\"Free Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n",
                     quoted_names(freeS).c_str());
    }
    if (!freeJ.empty()) {
        rule();
        if (freeJ.size() > 1)
            dprintfx(0x83, 0, 7, 59, "\"Free Slots\" values of the classes %1$s are constrained by the MAXJOBS limit(s).\n",
                     quoted_names(freeJ).c_str());
        else
            dprintfx(0x83, 0, 7, 60, "\"Free Slots\" value of the class %1$s is constrained by the MAXJOBS limit.\n",
                     quoted_names(freeJ).c_str());
    }
}

// The outer loop runs over the selection, so the result follows the user's order. The comparison
// is exact, including case, and a null selection gives an empty result.
std::vector<std::string> named_in(const std::vector<std::string>& list, char** selected)
{
    std::vector<std::string> out;
    for (char** p = selected; p && *p; p++)
        for (const std::string& n : list)
            if (n == *p) {
                out.push_back(n);
                // Stops at the first match, so a name held twice in the list is taken once per
                // mention in the selection.
                break;
            }
    return out;
}

}  // namespace

void DisplayConstrainedGlobalInfo(const ConstraintLists& l)
{
    // Maximum slots go first, as notes expects; swapping two entries would print names under the
    // wrong limit.
    std::vector<std::string> lists[3] = {l.classes_with_maxvalue_limited_by_max_starters,
                                         l.classes_with_freevalue_limited_by_max_starters,
                                         l.classes_with_freevalue_limited_by_max_jobs};
    notes(lists);
}

void DisplayConstrainedClassListInfo(const ConstraintLists& l, char** selected)
{
    // Filtering comes before notes, so the wording follows the filtered count: if five classes are
    // limited and one of them was named, the singular message appears.
    std::vector<std::string> lists[3] = {named_in(l.classes_with_maxvalue_limited_by_max_starters, selected),
                                         named_in(l.classes_with_freevalue_limited_by_max_starters, selected),
                                         named_in(l.classes_with_freevalue_limited_by_max_jobs, selected)};
    notes(lists);
}
