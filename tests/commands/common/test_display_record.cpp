// Column output: widths that cut, pad or grow, separators, right
// alignment.
#include <gtest/gtest.h>

#include "common/display_record.h"

namespace {

TEST(DisplayRecord, CellsOfSignedWidths)
{
    struct Case {
        int width;
        const char* value;
        int right;
        const char* cell;
    };
    // A positive width cuts and pads, a negative one pads but does not cut, and 0 leaves the text
    // as it is. So twelve letters become ten at width 10 and stay twelve at -11. A null value
    // prints as blanks.
    const Case cases[] = {
        {10, "abcdefghijkl", 0, "abcdefghij"},
        {-11, "abcdefghijkl", 0, "abcdefghijkl"},
        {0, "abcdefghijkl", 0, "abcdefghijkl"},
        {-11, "ab", 0, "ab         "},
        {8, "1234", 1, "    1234"},
        {3, nullptr, 0, "   "},
    };
    for (const Case& c : cases) {
        DISPLAY_RECORD r;
        set_disp_rec(&r, "H", 14, 1, c.width);
        // The old content must be replaced, not added to, by the printed cell.
        string cell("old");
        print_with_width(cell, &r, c.value, c.right);
        EXPECT_STREQ(cell.chars(), c.cell) << c.width;
    }
}

TEST(DisplayRecord, GrowingKeepsTheSign)
{
    struct Case {
        int width;
        const char* text;
        int after;
    };
    // The magnitude grows to the text length and does not shrink: -11 with fifteen letters becomes
    // -15, with five it stays -11. A width of 0 grows to a positive one.
    const Case cases[] = {{10, "abcdefghijkl", 12}, {-11, "abcdefghijklmno", -15}, {-11, "abcde", -11},
                          {0, "abcde", 5}, {3, "PRI", 3}, {2, "Size", 4}};
    for (const Case& c : cases) {
        DISPLAY_RECORD r;
        set_disp_rec(&r, "H", 14, 1, c.width);
        resize_disp_rec(&r, c.text);
        EXPECT_EQ(r.width, c.after) << c.width << " " << c.text;
    }
    // A grown 0 cuts from then on.
    DISPLAY_RECORD r;
    set_disp_rec(&r, "H", 14, 1, 0);
    resize_disp_rec(&r, 5);
    string cell;
    print_with_width(cell, &r, "abcdefgh", 0);
    EXPECT_STREQ(cell.chars(), "abcde");
}

TEST(DisplayRecord, Separators)
{
    DISPLAY_RECORD r;
    string cell;
    set_disp_rec(&r, "H", 14, 1, -16);
    print_separator(cell, &r, "-");
    EXPECT_STREQ(cell.chars(), "----------------");
    // Widths 0, 1 and -1 each give a single character, so a column without a width still shows a
    // separator.
    for (int w : {0, 1, -1}) {
        set_disp_rec(&r, "H", 14, 1, w);
        print_separator(cell, &r, "_");
        EXPECT_STREQ(cell.chars(), "_") << w;
    }
}

}  // namespace
