// The command line of kwmodify: one change option ("-c", "-m", "-W", "-C",
// "-a", "-s", "-p" or "-k keyword=value"), optionally "-q" and "-X
// cluster", then exactly one job step word. The scan checks each value for
// its kind and gives the change as the library's entry.
#ifndef VORAX_COMMANDS_KWMODIFY_SCAN_MODIFY_SCAN_H
#define VORAX_COMMANDS_KWMODIFY_SCAN_MODIFY_SCAN_H

#include <string>
#include <vector>

#include "kwapi/client/kw_modify_api.h"

enum ModifyScanResult {
    MODIFY_SCAN_OK = 0,
    MODIFY_SCAN_USAGE,           // the usage text, status 1
    MODIFY_SCAN_HELP,            // "-?": the usage text, status 0
    MODIFY_SCAN_EXTENDED_HELP,   // "-H", status 0
    MODIFY_SCAN_VERSION,         // "-v", status 0
    MODIFY_SCAN_INCOMPATIBLE,    // 2512-039 naming option, then the usage text, status 1
    MODIFY_SCAN_INVALID,         // 2512-040 with word and name, then "not sent", status 1
    MODIFY_SCAN_NOT_ASSIGNMENT,  // "-k" word not split: not an assignment, the usage text, status 1
    MODIFY_SCAN_UNKNOWN_KEYWORD, // "-k" keyword not known: not an assignment, then "not sent", status 1
    MODIFY_SCAN_RESERVED         // "-X any": the reserved word, the usage text, status 1
};

struct ModifyScan {
    int quiet = 0;
    int changes = 0;             // change options given
    char option = 0;             // the option a refusal is about
    std::string word;            // the word a refusal is about
    std::string name;            // the name 2512-040 gives for it
    std::vector<std::string> clusters;   // "-X": the clusters asked, in order, each once ("all" as given)
    std::string step;            // the job step word
    // The change: its kind and its value (intValue, longValue or text as
    // the kind wants); entry() points into this object.
    int type = 0;
    int intValue = 0;
    long long longValue = 0;
    std::string text;
    KW_modify_entry entry();
};

// Reads argv[1 .. argc) with getopt. After MODIFY_SCAN_OK exactly one
// change and one job step were given.
ModifyScanResult modify_scan(int argc, char** argv, ModifyScan& out);

// Whether a requirements text is one expression that mentions Memory (in
// any case) and gives a truth value with Memory set to 0.
int modify_requirements_ok(const char* text);

#endif
