// kwfavoruser: gives every job of the users named the highest priority, or
// with -u takes that favour back, through the central manager. For
// administrators.
#include <string>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "common/security_settings.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_get_opt.h"
#include "records/command/cmd_parms.h"

namespace {

CmdFrame* frame = nullptr;
// The administrator group the refusal names.
std::string adminGroup;

[[noreturn]] void usage(int rc)
{
    dprintfx(0x83, 0, 11, 1, "%1$s: Usage: kwfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n", MyName);
    frame->end(rc);
}

[[noreturn]] void help()
{
    dprintfx(0x83, 0, 11, 2,
             "%1$s: Usage: kwfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n"
             "\n"
             "Options:\n"
             "  -q  Quiet: prints no message when the command is sent.\n"
             "  -u  Unfavors previously favored users, reordering their jobs(s)\n"
             "      according to their priorities. Without it the users' jobs are favored:\n"
             "      given the highest priority.\n"
             "  <userlist>  Blank-delimited list of user names.\n",
             MyName);
    frame->end(0);
}

void refused()
{
    dprintfx(0x83, 0, 8, 36,
             "%1$s: 2512-193 %2$s is enabled for this Vorlane cluster. Only members of the %3$s group %4$s are "
             "permitted to issue this command.\n",
             MyName, "BRAVIS", "UNIX", adminGroup.c_str());
}

const CmdReport kReport = {11, 3, "%1$s: Favoruser command has been sent to the central manager.\n", 11, 4,
                           "%1$s: 2512-225 Favoruser command has not been sent to the central manager.\n"};

}  // namespace

int main(int argc, char** argv)
{
    CmdFrame f("kwfavoruser");
    frame = &f;
    f.startRequest(argc, argv, 1, usage, help);
    f.toNull();
    // Held by a static so that it is given back when the command ends
    // through exit().
    static KwFavoruserCommand cmd(string("kwfavoruser"));
    f.toStdout();
    if (cmd.process->startupStatus() < 0) {
        dprintfx(0x83, 0, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        f.end(1);
    }
    if (SecuritySettings::read().checkAdministrator(adminGroup) != 0) f.end(1);
    cmd.verifyConfig();

    KwGetOpt opt(argc, argv, "qu");
    int quiet = 0, favorType = KwFavoruserParms::FAVOR;
    char** users = nullptr;
    char c = 0;
    while (opt.next(&c) != -1) {
        switch (c) {
        case 'q': quiet = 1; break;
        case 'u': favorType = KwFavoruserParms::UNFAVOR; break;
        case '@': {
            // Each run of names replaces the one before.
            char** words = opt.list();
            if (opt.allocFailed()) OutOfMemory();
            char** cursor = words;
            char** got = words ? GetStrings(&cursor) : nullptr;
            KwGetOpt::freelist(&words);
            if (!got) f.end(1);
            free_list(users);
            users = got;
            break;
        }
        default: usage(1);
        }
    }
    KwFavoruserParms* parms = new KwFavoruserParms();
    parms->get_ref(nullptr);
    int bad = setKwFavoruserParms(parms, favorType, users);
    free_list(users);
    if (bad) {
        parms->rel_ref(nullptr);
        usage(1);
    }
    f.toNull();
    int rc = cmd.sendTransaction(parms, KW_CM);
    f.toStdout();
    parms->rel_ref(nullptr);
    f.report(rc, quiet, kReport, refused);
}
