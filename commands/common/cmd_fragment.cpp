// Usage and help texts printed from fragment tables.
#include "common/cmd_fragment.h"

#include <cstring>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"

// Walks a table in order, printing each fragment's plain text first and then its catalogued text
// with MyName as argument; a text of set 0 goes through "%s", so a percent sign in it stays
// literal. The option handlers below print such tables and finish through CmdFrame::end, which
// does not return. That is why their cases and loop carry no break.
void print_fragments(const CmdFragment* table, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const CmdFragment& f = table[i];
        if (f.before != nullptr) dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s", f.before);
        if (f.text == nullptr) continue;
        if (f.set == 0) dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s", f.text);
        else dprintfx(0x83, 0, f.set, f.number, f.text, MyName);
    }
}

// Fits the versionLine argument of print_help_options, which puts the blank line before it; the
// line breaks and indents belong to the text itself.
const char* const kVersionLineProduces =
    " -v  Produces the name of the command, release number, service level,\n     service level date, and lowest level "
    "of the operating system to\n     run this release.";
const char* const kVersionLineDisplays =
    " -v  Displays the name of the command, release number, service level,\n     service level date, and lowest level "
    "of the operating system to\n     run this release.";

void print_help_options(const char* versionLine)
{
    // Built on each call because the last row depends on versionLine.
    const CmdFragment kOptions[] = {
        {1, 61, "Options:", "\n"},
        {1, 63, " -?  Provides a short usage message.", "\n\n"},
        {1, 62, " -H  Provides extended help information.", "\n\n"},
        versionLine ? CmdFragment{0, 0, versionLine, "\n\n"}
                    : CmdFragment{1, 119, " -v  Outputs the name of the command, release number, service level,\n     "
                                          "service level date, and operating system used to build the command.",
                                  "\n\n"},
    };
    print_fragments(kOptions);
}

void cmd_question_scan(CmdFrame& f, int argc, char** argv, const CmdFragmentTexts& t)
{
    // Compares two characters only, so "-?x" counts as well, whereas cmd_first_scan wants the word
    // to end there. Index 0, the program name, is passed over.
    for (int i = 1; i < argc; i++)
        if (argv[i] != nullptr && std::strncmp(argv[i], "-?", 2) == 0) {
            print_fragments(t.usage, t.usageCount);
            f.end(0);
        }
}

void cmd_common_option(CmdFrame& f, int c, const CmdFragmentTexts& t)
{
    switch (c) {
    case 'v':
        f.printVersion();
        f.end(0);
    case 'H':
        print_fragments(t.usage, t.usageCount);
        print_help_options();
        print_fragments(t.help, t.helpCount);
        f.end(0);
    default:
        print_fragments(t.usage, t.usageCount);
        f.end(1);
    }
}
