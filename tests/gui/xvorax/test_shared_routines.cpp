// The console's small shared routines: values with units, the growth of
// its lists, the converters, the column widths cmd_init raises, the
// message window's trimming, the refreshed list's matching, the entry
// checks of the prompts, the help title, the printer's flags and the
// results over a set's values.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "builder_fields.h"
#include "console_fixture.h"
#include "dialogs.h"
#include "kwapi/expr/kw_expr.h"
#include "main_window.h"

namespace {

// Calls the console's helpers directly, with literal inputs, and checks what they return, the
// globals they change and the text they print. Printed text is read back through output(), which
// hands over what came since its last call, so each exact comparison depends on the earlier text
// having been taken. MyName, data, the column widths and DebugFlags are shared with the tested
// code, and a test sets the ones it depends on before its calls. Strings and lists that the
// helpers allocate are released here.
class Shared : public ConsoleTest {};

// Three outcomes are kept apart: a recognised unit comes back as text, a value without a unit
// gives a single blank, and a malformed value gives null. Letter case and trailing letters matter:
// "5 M" and "100 kbx" are refused, while in "7 w rest" the separate word after the unit is
// ignored.
TEST_F(Shared, UnitAndNumberParts)
{
    struct Case {
        const char* text;
        const char* unit;   // null: not a value
    } cases[] = {{"100 kb", "kb"}, {"100", " "},  {"  5 mw", "mw"}, {"5 M", nullptr}, {"100 kbx", nullptr},
                 {"100 xb", nullptr}, {"kb", "kb"}, {"", " "},     {"7 b", "b"},     {"7 w rest", "w"}};
    for (const Case& c : cases) {
        char* u = get_unit_value(c.text);
        if (c.unit) {
            ASSERT_NE(u, nullptr) << c.text;
            EXPECT_STREQ(u, c.unit) << c.text;
        } else {
            EXPECT_EQ(u, nullptr) << c.text;
        }
        // The result belongs to the caller; free also accepts the null of a refused value.
        std::free(u);
    }
    char* n = get_int_value("100kb");
    EXPECT_STREQ(n, "100");
    std::free(n);
    // Only leading digits count, so text that starts with a letter yields an empty string, not
    // null.
    n = get_int_value("kb100");
    EXPECT_STREQ(n, "");
    std::free(n);
}

TEST_F(Shared, ListsGrowByTheirElementsSize)
{
    // A list of pointers holding 32 entries in capacity 32: the new room
    // and the terminator are zero, and every pointer slot is addressable
    // (4-byte elements would leave half of it unallocated).
    int capacity = 32;
    char** list = static_cast<char**>(gui_list_realloc(nullptr, 0, &capacity, 0, sizeof(char*)));
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 32; i++) list[i] = reinterpret_cast<char*>(0x1000 + i);
    // With 32 entries held and capacity 32 the list is full, so the call doubles capacity to 64
    // and the old entries must survive the move.
    list = static_cast<char**>(gui_list_realloc(list, 32, &capacity, 32, sizeof(char*)));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(capacity, 64);
    for (int i = 0; i < 32; i++) EXPECT_EQ(list[i], reinterpret_cast<char*>(0x1000 + i));
    // The bound is inclusive because the allocation has one slot more than the capacity: 65
    // pointers for capacity 64, index 64 being the terminator.
    for (int i = 32; i <= 64; i++) EXPECT_EQ(list[i], nullptr) << i;
    for (int i = 0; i <= 64; i++) list[i] = nullptr;   // the whole room is the list's
    std::free(list);
    // Doubling alone would leave capacity 0 at 0; the list must still come back with one usable
    // slot and its terminator.
    capacity = 0;
    list = static_cast<char**>(gui_list_realloc(nullptr, 0, &capacity, 0, sizeof(char*)));
    EXPECT_EQ(capacity, 1);
    EXPECT_EQ(list[0], nullptr);
    EXPECT_EQ(list[1], nullptr);
    std::free(list);

    // The string-list builder: 6 slots, then 5 more each time.
    char** strings = nullptr;
    for (int i = 0; i < 11; i++) EXPECT_EQ(add_string(&strings, strdup("x")), i + 1);
    // The limit leaves out the terminator's slot: 6 slots hold 5 strings, 11 hold 10, so the
    // eleventh string needs 16 slots and the limit becomes 15.
    EXPECT_EQ(cmd_Max_FormattedProc, 15);
    EXPECT_EQ(strings[11], nullptr);
    free_strings(strings);
    free_strings(nullptr);

    int sorted[] = {1, 3, 5, 7};
    auto cmp = [](const void* a, const void* b) {
        return *static_cast<const int*>(a) - *static_cast<const int*>(b);
    };
    int key = 5;
    EXPECT_EQ(xv::bsearch(&key, sorted, 4, sizeof(int), cmp), &sorted[2]);
    // 4 falls between two elements and 0 below the first, so both ways of running out of range end
    // in null.
    key = 4;
    EXPECT_EQ(xv::bsearch(&key, sorted, 4, sizeof(int), cmp), nullptr);
    key = 0;
    EXPECT_EQ(xv::bsearch(&key, sorted, 4, sizeof(int), cmp), nullptr);
    // With no elements the comparison must not run at all; the lambda fails the test if it is
    // called.
    EXPECT_EQ(xv::bsearch(&key, sorted, 0, sizeof(int),
                          [](const void*, const void*) -> int { ADD_FAILURE() << "compared"; return 0; }),
              nullptr);
}

TEST_F(Shared, ConvertersAndTheirDefaults)
{
    EXPECT_EQ(sort_code_of("state"), 8);
    EXPECT_EQ(sort_code_of("startd"), 8);
    EXPECT_EQ(sort_code_of("dispatch"), 18);
    EXPECT_EQ(sort_code_of("Name"), -1) << "letter case matters";
    EXPECT_EQ(filter_code_of("all_jobs"), 9);
    EXPECT_EQ(filter_code_of("all_by_group"), 12);
    // The converters' messages begin with MyName, so it is set before the first conversion.
    MyName = const_cast<char*>("xvorax");
    int to = -1;
    XrmValue from{static_cast<unsigned>(std::strlen("bogus") + 1), const_cast<char*>("bogus")};
    XrmValue out{sizeof to, reinterpret_cast<XPointer>(&to)};
    // An unknown word still converts successfully: the default is stored in to and a message tells
    // the user, so the resource is never left unset.
    EXPECT_TRUE(CvtStringToSortType(nullptr, nullptr, nullptr, &from, &out, nullptr));
    EXPECT_EQ(to, 0);
    EXPECT_EQ(output(), "xvorax: The sort specification bogus is not valid so the default, name, is used.\n");
    EXPECT_TRUE(CvtStringToFilterType(nullptr, nullptr, nullptr, &from, &out, nullptr));
    EXPECT_EQ(to, 9);
    EXPECT_EQ(output(), "xvorax: The job filter bogus is not valid so the default, all jobs, is used.\n");
    XrmValue good{8, const_cast<char*>("idle_by_host")};
    EXPECT_TRUE(CvtStringToFilterType(nullptr, nullptr, nullptr, &good, &out, nullptr));
    EXPECT_EQ(to, 4);

    // The defaults as the resources give them.
    EXPECT_EQ(data.job_sort, 0);
    EXPECT_EQ(data.job_sort_2nd, 16);
    EXPECT_EQ(data.job_filter, 9);
    EXPECT_EQ(data.prompt, True);
    EXPECT_EQ(data.messageWindowMax, 16384);
    EXPECT_STREQ(data.logfile, "xvorax.log");
    EXPECT_EQ(data.jobid_len, 24);
    EXPECT_STREQ(data.jobid_label, "Id | Name");
    EXPECT_EQ(data.mach_name_len, 25);
    // Xt reads the fallback resources up to a null entry, so the count must leave that entry out
    // and point exactly at it.
    EXPECT_EQ(fallback_resources[FALLBACK_RESOURCE_COUNT], nullptr);
    EXPECT_NE(fallback_resources[FALLBACK_RESOURCE_COUNT - 1], nullptr);
}

TEST_F(Shared, WidthsAreRaisedWithAMessage)
{
    MyName = const_cast<char*>("xvorax");
    data.jobid_len = 10;
    data.job_stime_len = 5;
    data.job_dh_len = 0;
    data.mach_name_len = 0;
    data.job_owner_len = 3;
    // Copies the widths from data into the column globals, raising those that are too small, so
    // the fields must be changed before this call.
    set_columns(data);
    EXPECT_EQ(JobIdLen, 24);
    EXPECT_EQ(JobSTimeLen, 11);
    EXPECT_EQ(JobDhLen, 0) << "0 hides the column";
    // Zero does not hide this column as it does job_dh_len; it is raised to the minimum of 8 like
    // any other short width.
    EXPECT_EQ(MachNameLen, 8);
    std::string o = output();
    EXPECT_NE(o.find("xvorax: 2539-038 value of jobid_len is not valid, resetting from 10 to 24.\n"), std::string::npos);
    EXPECT_NE(o.find("xvorax: 2539-038 value of job_stime_len is not valid, resetting from 5 to 11.\n"),
              std::string::npos);
    EXPECT_EQ(o.find("job_dh_len"), std::string::npos);
    EXPECT_NE(o.find("value of mach_name_len is not valid, resetting from 0 to 8."), std::string::npos);
    // A label longer than its column: a notice only.
    EXPECT_NE(o.find("xvorax: The length of label Owner is shortened to 3 (job_owner_len).\n"), std::string::npos) << o;
}

TEST_F(Shared, MessageWindowTrimsWholeLines)
{
    // 16380 characters in lines of 10 (nine and a newline), 10 added.
    std::string text;
    while (text.size() < 16380) text += "123456789\n";
    text.resize(16380);
    // From the newline at or after offset 10 (the second line's end).
    EXPECT_EQ(message_trim_count(text.c_str(), 16380, 10, 16384), 20);
    EXPECT_EQ(message_trim_count(text.c_str(), 16380, 25, 16384), 30);
    // 16380 + 4 is exactly 16384, and reaching the limit does not yet trim.
    EXPECT_EQ(message_trim_count(text.c_str(), 16380, 4, 16384), 0) << "under the limit";
    EXPECT_EQ(message_trim_count(text.c_str(), 16380, 10, 0), 0) << "no limit";
    std::string one(16380, 'x');
    EXPECT_EQ(message_trim_count(one.c_str(), 16380, 10, 16384), 0) << "no newline: nothing dropped";
}

TEST_F(Shared, RefreshedListsKeepTheirSelectionAndView)
{
    char* lines[] = {const_cast<char*>("h.1.0 alice R"), const_cast<char*>("h.12.0 bob I"),
                     const_cast<char*>("h.2.0 carl H"), nullptr};
    // Only the first word identifies a line, so a step whose state changed is still found; the
    // result is a zero-based index.
    EXPECT_EQ(match_line_by_first_word("h.2.0 carl I", lines, 3), 2) << "the state changed, the step stays";
    EXPECT_EQ(match_line_by_first_word("h.1.0 alice R", lines, 3), 0);
    EXPECT_EQ(match_line_by_first_word("h.9.0 gone", lines, 3), -1);
    // The old top counts from 0 and the result from 1: 30 becomes 31 while 50 lines remain. With
    // 20 lines and 10 visible, the last full screen starts at 20 - 10 + 1 = 11, and a list shorter
    // than the screen starts at 1.
    EXPECT_EQ(list_top_after_refresh(30, 10, 50), 31);
    EXPECT_EQ(list_top_after_refresh(30, 10, 20), 11) << "shrunk below the top: the last screenful";
    EXPECT_EQ(list_top_after_refresh(30, 10, 5), 1);
}

TEST_F(Shared, EachSingleValueOfASetGetsItsResult)
{
    // The length travels inside the pointer value itself, so the results are cast back and never
    // dereferenced. It reads val.str, which is why it must not be handed an integer element.
    auto length = [](ELEM* e) -> XtPointer { return reinterpret_cast<XtPointer>(strlen(e->val.str)); };
    XtPointer r[4] = {};
    ELEM* one = elem_string("abc");
    EXPECT_EQ(iterate_set_result(one, length, r), 1);
    EXPECT_EQ(reinterpret_cast<size_t>(r[0]), 3u);
    free_elem(one);
    // The results in order, up to the first element that is no single value.
    ELEM* parts[] = {elem_string("a"), elem_string("bb"), elem_int(7), elem_string("dddd")};
    ELEM* set = elem_set(parts, 4);
    // Cleared so that a null in r[2] afterwards shows that nothing was stored for the integer.
    r[2] = r[3] = nullptr;
    // The return value counts the results stored: "a" and "bb" give 2, the integer stops the walk,
    // and "dddd" is not reached.
    EXPECT_EQ(iterate_set_result(set, length, r), 2);
    EXPECT_EQ(reinterpret_cast<size_t>(r[0]), 1u);
    EXPECT_EQ(reinterpret_cast<size_t>(r[1]), 2u);
    EXPECT_EQ(r[2], nullptr);
    free_elem(set);
    ELEM* number = elem_int(3);
    EXPECT_EQ(iterate_set_result(number, length, r), 0) << "neither a single value nor a set";
    free_elem(number);
}

TEST_F(Shared, EntryChecks)
{
    struct Case {
        VerifyKind kind;
        // client adjusts a rule: with VERIFY_DIGITS, 1 permits a sign at offset 0, and with
        // VERIFY_NAME, 1 refuses a leading underscore. start is the offset where the text goes in,
        // so "-" is accepted or refused by its place.
        long client, start;
        const char* text;
        int accepted;
    } cases[] = {
        {VERIFY_DIGITS, 1, 0, "-5", 1},  {VERIFY_DIGITS, 1, 0, "+", 1},   {VERIFY_DIGITS, 1, 1, "-", 0},
        {VERIFY_DIGITS, 1, 2, "-", 0},   {VERIFY_DIGITS, 0, 0, "-5", 0},  {VERIFY_DIGITS, 0, 3, "x", 0},
        {VERIFY_DIGITS, 0, 0, "", 1},    {VERIFY_123, 0, 0, "2", 1},      {VERIFY_123, 0, 1, "2", 0},
        {VERIFY_123, 0, 0, "4", 0},      {VERIFY_123, 0, 0, "1 2", 1},    {VERIFY_NAME, 1, 0, "_a", 0},
        {VERIFY_NAME, 1, 0, "a_1", 1},   {VERIFY_NAME, 0, 0, "_a", 1},    {VERIFY_NAME, 1, 0, "a-b", 0},
        {VERIFY_DIGIT_LIST, 0, 0, "1, 2", 1}, {VERIFY_DIGIT_UNITS, 0, 0, "10 kb", 1},
        {VERIFY_DIGIT_UNITS, 0, 0, "10 K", 0}, {VERIFY_DIGIT_MAX, 0, 0, "MAX", 1}, {VERIFY_DIGIT_X, 0, 0, "2x2", 1},
        {VERIFY_ASCII, 0, 0, "plain", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(insertion_allowed(c.kind, c.client, c.start, c.text, static_cast<int>(std::strlen(c.text))),
                  c.accepted)
            << c.kind << " " << c.text << " at " << c.start;
    // The title is the first line without its leading tabs, put after a fixed prefix.
    char* t = help_title("\t\tOverview\nMore text");
    EXPECT_STREQ(t, "xvorax Help: Overview");
    std::free(t);
}

TEST_F(Shared, PrinterFlags)
{
    DebugFlags[0] = XD_ALWAYS;
    // A line is shown when its flags share a bit with DebugFlags[0]; XD_FULLDEBUG shares none with
    // XD_ALWAYS, so nothing is printed.
    xvorax_dprintf(XD_FULLDEBUG, 0, "traced\n");
    EXPECT_EQ(output(), "");
    // A catalogued line without the catalogue: its default, with a header.
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, nullptr, 33, 9999, "missing %1$s\n", "text");
    std::string o = output();
    // Only the last 13 characters, the length of "missing text" and its newline, are compared,
    // since the header before them varies.
    EXPECT_EQ(o.substr(o.size() - 13), "missing text\n");
    EXPECT_EQ(o[2], '/') << "month/day header: " << o;
    // D_NOHEADER in the flags shows 0x20002 lines (bits match one by one)
    // and drops every header.
    DebugFlags[0] = XD_ALWAYS | XD_NOHEADER;
    xvorax_dprintf(XD_FULLDEBUG | XD_NOHEADER, 0, "seen\n");
    xvorax_dprintf(XD_ALWAYS, 0, "plain\n");
    EXPECT_EQ(output(), "seen\nplain\n");
    // D_ALWAYS off silences the messages.
    DebugFlags[0] = 0;
    xvorax_dprintf(XD_ALWAYS | XD_NLS, 0, nullptr, 33, 1, "gone\n");
    EXPECT_EQ(output(), "");
}

}  // namespace
