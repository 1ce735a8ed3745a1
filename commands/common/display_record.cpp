// Column output of the command listings.
#include "common/display_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log/kw_debug.h"

// Describes listing columns and formats their cells, separators and headings into strings. The
// width carries two facts: its magnitude is the column size, and its sign says whether longer
// values are cut (positive) or printed whole (negative). Columns are set first, then widened to
// fit their data before cells are formatted, so that rows line up.
void set_disp_rec(DISPLAY_RECORD* e, const char* heading, int set, int number, int width)
{
    e->heading = heading;
    e->set = set;
    e->number = number;
    e->width = width;
}

void resize_disp_rec(DISPLAY_RECORD* e, int length)
{
    int mag = std::abs(e->width);
    int len = std::abs(length);
    if (len <= mag) return;
    // Widths only grow and keep their sign: -8 with length 12 becomes -12.
    e->width = e->width < 0 ? -len : len;
}

void resize_disp_rec(DISPLAY_RECORD* e, const char* text) { resize_disp_rec(e, text ? (int)std::strlen(text) : 0); }

void print_with_width(string& cell, DISPLAY_RECORD* e, const char* value, int right_align)
{
    char fmt[64];
    const char* align = right_align ? "" : "-";
    // Width 5 builds "%-5.5s", so "abcdefg" prints as "abcde"; -5 builds "%-5s" and prints it
    // whole.
    if (e->width > 0) std::snprintf(fmt, sizeof(fmt), "%%%s%d.%ds", align, e->width, e->width);
    else if (e->width < 0) std::snprintf(fmt, sizeof(fmt), "%%%s%ds", align, -e->width);
    else std::snprintf(fmt, sizeof(fmt), "%%%ss", align);
    cell = "";
    dprintfToBuf(cell, 3, fmt, value ? value : "");
}

void print_separator(string& cell, DISPLAY_RECORD* e, const char* unit)
{
    int n = std::abs(e->width);
    // A column of width 0 still gets one unit.
    if (n < 1) n = 1;
    cell = "";
    for (int i = 0; i < n; i++) cell += unit;
}

string disp_heading(DISPLAY_RECORD* e)
{
    string h;
    dprintfToBuf(h, 0x83, e->set, e->number, e->heading ? e->heading : "");
    return h;
}

void print_listing_line(const char* text) { dprintfx(0x83, 0, 15, 6, "%1$s\n", text ? text : ""); }

void NewLine() { print_listing_line(""); }
