/*
 * Carries a favour request from the command line to its report. run_favor_command sets up the
 * frame, checks configuration and administrator rights, scans the options, has the program build a
 * record and sends it. The printers passed to the frame receive no program, so they read the state
 * held in current, frame and adminGroup; the first two must be set before startRequest is given
 * usage and help.
 */
#include "common/favor_command.h"

#include <string>

#include "common/cmd_lists.h"
#include "common/security_settings.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_get_opt.h"
#include "records/command/cmd_parms.h"

namespace {

// The usage and help printers are plain functions of the frame.
const FavorProgram* current = nullptr;
CmdFrame* frame = nullptr;
// The administrator group the refusal names.
std::string adminGroup;

[[noreturn]] void usage(int rc)
{
    dprintfx(0x83, 0, current->set, 1, current->usage, MyName);
    frame->end(rc);
}

[[noreturn]] void help()
{
    dprintfx(0x83, 0, current->set, 2, current->help, MyName);
    frame->end(0);
}

void refused()
{
    print_admin_refusal(adminGroup);
}

}  // namespace

void run_favor_command(const FavorProgram& program, int argc, char** argv)
{
    current = &program;
    CmdFrame f(program.name);
    frame = &f;
    f.startRequest(argc, argv, 1, usage, help);
    f.toNull();
    KwCommand& cmd = program.command();
    f.toStdout();
    if (cmd.process->startupStatus() < 0) {
        dprintfx(0x83, 0, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        f.end(1);
    }
    // Besides checking, this fills adminGroup, which refused prints if the report calls it after
    // the send.
    if (SecuritySettings::read().checkAdministrator(adminGroup) != 0) f.end(1);
    cmd.verifyConfig();

    KwGetOpt opt(argc, argv, "qu");
    int quiet = 0, favorType = KwFavorjobParms::FAVOR;
    char c = 0;
    while (opt.next(&c) != -1) {
        switch (c) {
        case 'q': quiet = 1; break;
        case 'u': favorType = KwFavorjobParms::UNFAVOR; break;
        case '@': {
            char** words = opt.list();
            if (opt.allocFailed()) OutOfMemory();
            int ok = program.takeWords(words);
            // The words are freed whatever the answer was, so takeWords must not keep pointers
            // into them.
            KwGetOpt::freelist(&words);
            if (!ok) f.end(1);
            break;
        }
        default: usage(1);
        }
    }
    CmdParms* parms = nullptr;
    switch (program.request(favorType, &parms)) {
    case FAVOR_RECORD_MADE: break;
    case FAVOR_RECORD_REFUSED: usage(1);
    default: f.end(1);
    }
    f.toNull();
    int rc = cmd.sendTransaction(parms, KW_CM);
    f.toStdout();
    // The reference from request is given back before the report, because nothing after the report
    // runs.
    parms->rel_ref(nullptr);
    f.report(rc, quiet, program.report, refused);
}
