// kwfavoruser: gives every job of the users named the highest priority, or
// with -u takes that favour back, through the central manager. For
// administrators.
#include "common/cmd_lists.h"
#include "common/favor_command.h"
#include "kwapi/client/kw_command.h"
#include "records/command/cmd_parms.h"

namespace {

char** users = nullptr;

KwCommand& command()
{
    static KwFavoruserCommand cmd(string("kwfavoruser"));
    return cmd;
}

int take_users(char** words)
{
    char** cursor = words;
    char** got = words ? GetStrings(&cursor) : nullptr;
    if (!got) return 0;
    free_list(users);
    users = got;
    return 1;
}

int request(int favorType, CmdParms** record)
{
    KwFavoruserParms* parms = new KwFavoruserParms();
    parms->get_ref(nullptr);
    int bad = setKwFavoruserParms(parms, favorType, users);
    free_list(users);
    users = nullptr;
    if (bad) {
        parms->rel_ref(nullptr);
        return FAVOR_RECORD_REFUSED;
    }
    *record = parms;
    return FAVOR_RECORD_MADE;
}

const FavorProgram kProgram = {
    "kwfavoruser",
    11,
    "%1$s: Usage: kwfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n",
    "%1$s: Usage: kwfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n"
    "\n"
    "Options:\n"
    "  -q  Quiet: prints no message when the command is sent.\n"
    "  -u  Unfavors previously favored users, reordering their jobs(s)\n"
    "      according to their priorities. Without it the users' jobs are favored:\n"
    "      given the highest priority.\n"
    "  <userlist>  Blank-delimited list of user names.\n",
    {11, 3, "%1$s: Favoruser command has been sent to the central manager.\n", 11, 4,
     "%1$s: 2512-225 Favoruser command has not been sent to the central manager.\n"},
    command,
    take_users,
    request,
};

}  // namespace

int main(int argc, char** argv) { run_favor_command(kProgram, argc, argv); }
