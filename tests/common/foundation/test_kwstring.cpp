/*
 * Checks string and the helpers strcmpx and strdupx through their visible results: construction,
 * copying, appending, comparing, trimming and formatting. Each test builds its own values, so none
 * depends on another having run.
 */
#include "kwstring.h"

#include <gtest/gtest.h>

#include <cstring>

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
    // Source and target are one object, so growth must not lose the old text before it is copied.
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
    // A null pointer compares equal to empty text.
    EXPECT_EQ(strcmpx(nullptr, ""), 0);
    char* d = strdupx("dup");
    EXPECT_STREQ(d, "dup");
    delete[] d;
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
    // Start 1, length 3: "padded" gives "add".
    EXPECT_STREQ(s.substr(1, 3).chars(), "add");
    string f;
    f.sprintf("%s-%d", "n", 7);
    EXPECT_STREQ(f.chars(), "n-7");
}
