/*
 * Exercises the string class and the C helpers beside it, with weight on where the characters
 * live. Up to 23 characters and the NUL fit the 24-byte inline buffer and longer text goes to the
 * heap, so the tests cross that boundary by copying, appending, assigning and moving raw bytes.
 * Others pass a string pieces of itself, or give the helpers null, empty and out-of-range input.
 */
#include "foundation/containers/kw_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

TEST(KwString, InlineAndHeapStorage)
{
    string s("short");
    EXPECT_STREQ(s.chars(), "short");
    string longer("a text that is longer than twenty-three characters");
    EXPECT_EQ(longer.length(), (int)strlen("a text that is longer than twenty-three characters"));
    string copy(longer);
    EXPECT_TRUE(copy == longer);
    copy = "x";
    EXPECT_STREQ(copy.chars(), "x");
}

TEST(KwString, ConcatenationAndSelfAppend)
{
    string s("abc");
    // The source is the buffer being grown, so its characters must survive until they are copied.
    s += s;
    EXPECT_STREQ(s.chars(), "abcabc");
    for (int i = 0; i < 5; ++i) s += s;
    EXPECT_EQ(s.length(), 6 * 32);
    string t = string("x") + "y" + string(42);
    EXPECT_STREQ(t.chars(), "xy42");
}

TEST(KwString, CompareHelpers)
{
    EXPECT_EQ(strcmpx("a", "a"), 0);
    EXPECT_NE(strcmpx("a", "b"), 0);
    EXPECT_EQ(strcmpx(nullptr, ""), 0);
    char* d = strdupx("dup");
    EXPECT_STREQ(d, "dup");
    free(d);
    EXPECT_EQ(strdupx(nullptr), nullptr);
}

TEST(KwString, EditOperations)
{
    string s("  padded text \t");
    s.strip();
    EXPECT_STREQ(s.chars(), "padded text");
    s.strtrunc(6);
    EXPECT_STREQ(s.chars(), "padded");
    EXPECT_EQ(s.find('d'), 2);
    // The second argument is a count, not an end index: three characters from index 1 of "padded"
    // are "add".
    EXPECT_STREQ(s.substr(1, 3).chars(), "add");
    string f;
    f.sprintf("%s-%d", "n", 7);
    EXPECT_STREQ(f.chars(), "n-7");
}

TEST(KwString, LayoutAndHeapBoundary)
{
    // inline buffer, pointer, capacity after the vtable pointer
    EXPECT_EQ(sizeof(string), sizeof(void*) + 24 + sizeof(char*) + sizeof(int) + 4);
    string s;
    std::string t;
    for (int i = 0; i < 30; ++i) {   // across the 23/24 character boundary
        s += 'x';
        t += 'x';
        EXPECT_STREQ(s.chars(), t.c_str());
        string c(s);
        EXPECT_TRUE(c == s);
        c = "y";
        EXPECT_STREQ(c.chars(), "y");
    }
}

TEST(KwString, BlockMovedStringReadsItsOwnBuffer)
{
    // the C library qsort over a vector of strings moves them as bytes
    alignas(string) unsigned char a[sizeof(string)], b[sizeof(string)];
    string* s1 = new (a) string("short text");
    string* s2 = new (b) string("a heap held text of more than 23 characters");
    unsigned char tmp[sizeof(string)];
    std::memcpy(tmp, a, sizeof a);
    std::memcpy(a, b, sizeof a);
    std::memcpy(b, tmp, sizeof b);
    // The bytes have changed places, so a now holds the heap text and b the short one. A string
    // that kept a pointer to its own inline buffer would still point into a here.
    s1 = reinterpret_cast<string*>(a);
    s2 = reinterpret_cast<string*>(b);
    EXPECT_STREQ(s1->chars(), "a heap held text of more than 23 characters");
    EXPECT_STREQ(s2->chars(), "short text");
    *s2 += " grows past the inline buffer now";
    EXPECT_STREQ(s2->chars(), "short text grows past the inline buffer now");
    std::memset(tmp, 0, sizeof tmp);   // the old location holds nothing of s2
    // Placement new made these objects, so each destructor is called by hand, once per buffer.
    s1->~string();
    s2->~string();
}

TEST(KwString, TruncateAtCharacterTokenAndMargin)
{
    struct { const char* in; char c; const char* out; } cuts[] = {
        {"host.1234.0", '.', "host.1234"},   // a step id to its job id
        {"9.114.33.5", '.', "9.114.33"},     // an address to its subnet
        {"nodot", '.', "nodot"},
        {"", '.', ""},
        {".lead", '.', ""},
    };
    // The cut is made at the last occurrence of the character; without one the text stays as it
    // is.
    for (auto& c : cuts) {
        string s(c.in);
        EXPECT_STREQ(s.strtrunc(c.c).chars(), c.out) << c.in;
    }

    // token() returns the text before the delimiter and removes both from the string. Two newlines
    // in a row give an empty record, while the final one gives none, because the string is empty
    // by then and the loop stops.
    string rest("one\n\nthree\n");
    std::vector<std::string> recs;
    while (!rest.empty()) recs.push_back(rest.token("\n").chars());
    EXPECT_EQ(recs, (std::vector<std::string>{"one", "", "three"}));
    string single("whole");
    EXPECT_STREQ(single.token("\n").chars(), "whole");
    EXPECT_TRUE(single.empty());

    string m("a\nb\n");
    EXPECT_STREQ(m.margin("  ").chars(), "  a\n  b\n");
    string e;
    EXPECT_STREQ(e.margin("  ").chars(), "");
    string strip("  x  ");
    EXPECT_STREQ(strip.strip().chars(), "x");
}

TEST(KwString, LengthBoundedConstructionAndTextHelpers)
{
    const char raw[] = {'a', 'b', '\0', 'c', 'd'};
    EXPECT_STREQ(string(raw, 5).chars(), "ab");   // stops at the NUL
    EXPECT_STREQ(string("abcdef", 3).chars(), "abc");
    EXPECT_EQ(strlenx(nullptr), 0);
    EXPECT_EQ(stricmp("ConsumableCpus", "consumablecpus"), 0);
    EXPECT_NE(stricmp("a", "b"), 0);
    EXPECT_EQ(strncmpx("abc", "abd", 2), 0);

    struct { const char* in; int value; int failed; } nums[] = {
        {"42", 42, 0}, {" -7 ", -7, 0}, {"2147483647", 2147483647, 0},
        {"2147483648", 0, 1}, {"12x", 0, 1}, {"", 0, 1}, {nullptr, 0, 1},
    };
    for (auto& n : nums) {
        // Starting at -1 shows that atoi32x() writes the flag on success (0) as well as on failure
        // (1).
        int failed = -1;
        EXPECT_EQ(atoi32x(n.in, &failed), n.value) << (n.in ? n.in : "null");
        EXPECT_EQ(failed, n.failed) << (n.in ? n.in : "null");
    }
}

// The limits come as 64-bit counts with -1 for "not specified"; the
// narrowed value must keep -1 and never wrap a large limit negative.
TEST(KwString, LimitsNarrowedTo32Bits)
{
    struct { long long in; int out; } rows[] = {
        {-1, -1}, {-7, -1}, {0, 0}, {3600, 3600}, {2147483647LL, 2147483647},
        {2147483648LL, 2147483647}, {9223372036854775807LL, 2147483647},
    };
    // Plain narrowing would turn 2147483648 into -2147483648; here it stops at 2147483647, and -7
    // becomes -1.
    for (auto& r : rows) EXPECT_EQ(i64toi32(r.in), r.out) << r.in;
}

TEST(KwString, SelfReferencingAssignment)
{
    string s("a text that lives on the heap for sure");
    // The source points into the buffer being replaced, so it must be copied before that buffer is
    // released or overwritten.
    s = s.chars() + 2;   // a piece of itself
    EXPECT_STREQ(s.chars(), "text that lives on the heap for sure");
    string t("abc");
    t.sprintf("%s-%s", t.chars(), t.chars());
    EXPECT_STREQ(t.chars(), "abc-abc");
}
