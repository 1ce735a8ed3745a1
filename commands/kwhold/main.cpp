// kwhold: puts jobs or job steps into user or system hold, or releases
// them, through the central manager.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "common/job_selection.h"
#include "common/security_settings.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_get_opt.h"
#include "kwapi/process/kw_user.h"
#include "records/command/cmd_parms.h"

namespace {

// The administrator group of the security settings, named by the refusal.
std::string adminGroup;

const CmdText kUsage = {12, 1,
                        "%1$s: Usage: kwhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] "
                        "[-h <hostlist>] [<joblist>] }\n"};

const CmdText kHelp = {
    12, 2,
    "%1$s: Usage: kwhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
    "[<joblist>] }\n"
    "\n"
    "Options:\n"
    "  -q             Quiet: prints no message when the command is sent.\n"
    "  -s             Puts the jobs in system hold; for administrators only.\n"
    "  -r             Releases the jobs from hold. A job in both system and user hold needs two\n"
    "                 releases, the system one by an administrator.\n"
    "  -X <cluster_name>  Holds or releases the jobs in the named cluster.\n"
    "  -u <userlist>  Alone, holds or releases the users' jobs monitored by the local machine;\n"
    "                 with -h, the users' jobs on the listed machines.\n"
    "  -h <hostlist>  Holds or releases all jobs monitored on the listed machines.\n"
    "  <joblist>      Job words of the form host.jobid.stepid; the local machine is the default\n"
    "                 host and all steps the default step.\n"};

void refused()
{
    print_admin_refusal(adminGroup);
}

const CmdReport kReport = {12, 3, "%1$s: Hold command has been sent to the central manager.\n", 12, 6, "%1$s: 2512-231 Hold command has not been sent to the central manager.\n"};

}  // namespace

int main(int argc, char** argv)
{
    CmdFrame f("kwhold", kUsage, kHelp);
    f.startRequest(argc, argv, 1);
    f.toNull();
    // Held by a static so that it is given back when the command ends
    // through exit().
    static KwHoldCommand cmd(string("kwhold"));
    f.toStdout();
    if (cmd.process->startupStatus() < 0) f.end(1);
    if (SecuritySettings::read().checkAdminGroup(adminGroup) != 0) f.end(1);
    cmd.verifyConfig();

    KwGetOpt opt(argc, argv, "qsrh^u^o:X:");
    JobSelection sel;
    int quiet = 0, holdType = 0;
    char c = 0;
    while (opt.next(&c) != -1) {
        if (sel.take(c, opt, CmdFrame::programUsage)) continue;
        switch (c) {
        case 'q': quiet = 1; break;
        case 's':
            // An early message only: the central manager decides on the
            // connection's identity.
            if (!user_is_kw_administrator("kwhold")) {
                dprintfx(0x83, 0, 12, 4,
                         "%1$s: 2512-229 Only a Vorlane administrator is permitted to use the -s option of this "
                         "command.\n",
                         MyName);
                f.end(1);
            }
            holdType = 1;
            break;
        case 'r': holdType = 2; break;
        default: f.usage(1);
        }
    }
    sel.finish(0, "%1$s: The hostlist is not specified when the cluster name and the userlist are specified.\n",
               CmdFrame::programUsage);
    sel.makeLists();

    KwHoldParms* parms = new KwHoldParms();
    parms->get_ref(nullptr);
    if (setKwHoldParms(parms, holdType, sel.users, sel.hosts, sel.steps, sel.jobs) != 0) {
        parms->rel_ref(nullptr);
        f.usage(1);
    }
    int rc = sel.send(cmd, parms, f);
    parms->rel_ref(nullptr);
    f.report(rc, quiet, kReport, refused);
}
