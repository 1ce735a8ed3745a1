// The favour commands, kwfavorjob and kwfavoruser: the administrator and
// security check before anything else, the options "-q" and "-u", the
// words (each run replacing the one before), one request to the central
// manager and its report. The two differ only in their texts, their
// command object and how their words become a request record.
#ifndef VORAX_COMMANDS_COMMON_FAVOR_COMMAND_H
#define VORAX_COMMANDS_COMMON_FAVOR_COMMAND_H

#include "common/cmd_frame.h"

class CmdParms;
class KwCommand;

enum { FAVOR_RECORD_MADE = 0, FAVOR_RECORD_REFUSED = 1, FAVOR_RECORD_FAILED = 2 };

struct FavorProgram {
    const char* name;
    // The message set of the usage (1), the extended help (2) and the
    // report (3 sent, 4 not sent).
    int set;
    const char* usage;
    const char* help;
    CmdReport report;
    // The command object, built while no printer is the default; the
    // caller keeps it in a static, so that it is given back when the
    // command ends through exit().
    KwCommand& (*command)();
    // Takes one run of words in place of the run before; 0 when they are
    // refused (the reader has said why).
    int (*takeWords)(char** words);
    // The request record for the favour type (0 favour, 1 "-u") and the
    // words taken, holding a reference for the caller: FAVOR_RECORD_MADE;
    // FAVOR_RECORD_REFUSED when its setting operation refuses them (the
    // usage follows), FAVOR_RECORD_FAILED when the words cannot be made
    // into its lists (the reader has said why; status 1).
    int (*request)(int favorType, CmdParms** record);
};

[[noreturn]] void run_favor_command(const FavorProgram& program, int argc, char** argv);

#endif
