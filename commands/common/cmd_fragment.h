// The usage and help texts of a command as tables of fragments: each a
// catalogued text printed with the command's name, after the plain text
// that stands before it.
#ifndef VORAX_COMMANDS_COMMON_CMD_FRAGMENT_H
#define VORAX_COMMANDS_COMMON_CMD_FRAGMENT_H

#include <cstddef>

class CmdFrame;

// A catalogue fragment (set, number and the text printed when the
// catalogue has none) and the plain text before it (none when null). A
// fragment without a catalogued text is its plain text alone; one of set
// 0 with a text prints that text as it is, looked up in no catalogue.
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
// the lines of "-?", "-H" and "-v", each after a blank line. The "-v" line
// is 1/119 ("Outputs the name of the command ..."), or the command's own
// text when it gives one (printed as it is: the catalogue's 1/119 holds the
// other).
void print_help_options(const char* versionLine = nullptr);

// The usage and help tables of a program that scans its words with getopt.
struct CmdFragmentTexts {
    const CmdFragment* usage;
    size_t usageCount;
    const CmdFragment* help;
    size_t helpCount;
};

template <size_t U, size_t H>
CmdFragmentTexts cmd_fragment_texts(const CmdFragment (&usage)[U], const CmdFragment (&help)[H])
{
    return {usage, U, help, H};
}

// A word beginning with "-?" anywhere: the usage, status 0.
void cmd_question_scan(CmdFrame& f, int argc, char** argv, const CmdFragmentTexts& t);
// The options every such scan ends in: 'v' the version line (status 0),
// 'H' the usage, the common options and the program's help (status 0),
// anything else the usage (status 1).
[[noreturn]] void cmd_common_option(CmdFrame& f, int c, const CmdFragmentTexts& t);

// The "-v" lines of the reservation commands and of kwfs.
extern const char* const kVersionLineProduces;
extern const char* const kVersionLineDisplays;

#endif
