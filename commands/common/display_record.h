// Column output of the command listings: one descriptor per column
// (heading, catalogue set and number, signed width). A positive width pads
// and cuts to the width, a negative one pads to its magnitude and never
// cuts, 0 neither pads nor cuts.
#ifndef VORAX_COMMANDS_COMMON_DISPLAY_RECORD_H
#define VORAX_COMMANDS_COMMON_DISPLAY_RECORD_H

#include "foundation/containers/kw_string.h"

struct DISPLAY_RECORD {
    const char* heading;
    int set;
    int number;
    int width;
};

void set_disp_rec(DISPLAY_RECORD* entry, const char* heading, int set, int number, int width);
void resize_disp_rec(DISPLAY_RECORD* entry, int length);
void resize_disp_rec(DISPLAY_RECORD* entry, const char* text);
void print_with_width(string& cell, DISPLAY_RECORD* entry, const char* value, int right_align);
void print_separator(string& cell, DISPLAY_RECORD* entry, const char* unit);
// The heading of the entry: the catalogue's text, else its default.
string disp_heading(DISPLAY_RECORD* entry);
// Prints one line of a listing (set 15, number 6) and an empty one.
void print_listing_line(const char* text);
void NewLine();

#endif
