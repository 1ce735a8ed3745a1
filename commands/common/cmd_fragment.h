// The usage and help texts of a command as tables of fragments: each a
// catalogued text printed with the command's name, after the plain text
// that stands before it.
#ifndef VORAX_COMMANDS_COMMON_CMD_FRAGMENT_H
#define VORAX_COMMANDS_COMMON_CMD_FRAGMENT_H

#include <cstddef>

// A catalogue fragment (set, number and the text printed when the
// catalogue has none) and the plain text before it (none when null). A
// fragment without a catalogued text is its plain text alone.
struct CmdFragment {
    int set, number;
    const char* text;
    const char* before = nullptr;
};

// Prints the fragments in order.
void print_fragments(const CmdFragment* table, size_t count);

template <size_t N>
void print_fragments(const CmdFragment (&table)[N])
{
    print_fragments(table, N);
}

// The start of a command's extended help: "Options:" after a newline, then
// the lines of "-?", "-H" and "-v", each after a blank line.
void print_help_options();

#endif
