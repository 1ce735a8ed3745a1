// kwcancel: removes jobs or job steps, selected by identifiers or by user
// and host lists, through the central manager.
#include <cstdlib>
#include <cstring>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "common/job_selection.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_get_opt.h"
#include "kwapi/process/kw_user.h"
#include "records/command/cmd_parms.h"

namespace {

const CmdText kUsage = {5, 1,
                        "%1$s: Usage: kwcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] "
                        "[-h <hostlist>] [<joblist>] }\n"};

const CmdText kHelp = {
    5, 2,
    "%1$s: Usage: kwcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] [-h "
    "<hostlist>] [<joblist>] }\n"
    "\n"
    "Options:\n"
    "  -f <hostlist>  Forces all jobs running on the listed machines to be vacated and marks\n"
    "                 those machines \"Down\" in the cluster. Name only machines that have gone\n"
    "                 down and still show jobs in the queue: this is the administrators' cleanup\n"
    "                 after a machine crashed or was removed before its activity quiesced. Clear\n"
    "                 the spool and execute directories of such a machine before it rejoins.\n"
    "  -q             Quiet: prints no message when the command is sent.\n"
    "  -X <cluster_name>  Cancels the jobs in the named cluster.\n"
    "  -u <userlist>  Alone, cancels the users' jobs monitored by the local machine; with -h,\n"
    "                 the users' jobs on the listed machines.\n"
    "  -h <hostlist>  Cancels all jobs monitored on the listed machines.\n"
    "  <joblist>      Job words of the form host.jobid.stepid; the local machine is the default\n"
    "                 host and all steps the default step.\n"
    "\n"
    "Note: -h given by an administrator without -u cancels all jobs submitted by that\n"
    "administrator.\n"};

void refused()
{
    dprintfx(0x83, 0, 1, 38,
             "%1$s: You are not authorized to issue this command. Only the owner of the job or the Vorlane "
             "administrator may issue the %2$s command.\n",
             MyName, MyName);
}

const CmdReport kReport = {5, 3, "%1$s: Cancel command has been sent to the central manager.\n", 5, 5, "%1$s: 2512-283 Cancel command has not been sent to the central manager.\n"};

}  // namespace

int main(int argc, char** argv)
{
    CmdFrame f("kwcancel", kUsage, kHelp);
    f.startRequest(argc, argv, 1);
    f.toNull();
    // Held by a static so that it is given back when the command ends
    // through exit().
    static KwCancelCommand cmd(string("kwcancel"));
    f.toStdout();
    if (cmd.process->startupStatus() < 0) {
        dprintfx(0x83, 0, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        f.end(1);
    }

    KwGetOpt opt(argc, argv, "qf^h^u^o:X:");
    JobSelection sel;
    int quiet = 0, force = 0;
    char c = 0;
    while (opt.next(&c) != -1) {
        if (sel.take(c, opt, CmdFrame::programUsage)) continue;
        switch (c) {
        case 'q': quiet = 1; break;
        case 'f': {
            char** words = opt.list();
            if (opt.allocFailed()) {
                dprintfx(0x83, 0, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
                f.end(1);
            }
            char** cursor = words;
            free_list(sel.hosts);
            sel.hosts = words ? GetHosts(&cursor, 1) : nullptr;
            if (words && !sel.hosts) f.end(1);
            KwGetOpt::freelist(&words);
            sel.selected = 1;
            force = 1;
            break;
        }
        default: f.usage(1);
        }
    }
    if (force) {
        MyName = "kwcancel -f";
        if (!user_is_kw_administrator("kwcancel")) {
            dprintfx(0x83, 0, 1, 18, "%1$s: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n",
                     MyName);
            f.end(1);
        }
        Vector<string> machines(0, 5);
        for (char** h = sel.hosts; h && *h; h++) machines.insert(string(*h));
        if (machines.size() > 0) {
            f.toNull();
            int rc = cmd.sendTransaction(machines);
            f.toStdout();
            if (rc == -1) {
                dprintfx(0x83, 0, 1, 18,
                         "%1$s: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n", MyName);
                f.end(1);
            }
            f.report(rc, quiet, kReport, nullptr);
        }
    }
    sel.finish(1, "%1$s: The hostlist must be specified when the cluster name and the userlist are specified.\n",
               CmdFrame::programUsage);
    sel.makeLists();

    KwCancelParms* parms = new KwCancelParms();
    parms->get_ref(nullptr);
    if (setKwCancelParms(parms, sel.users, sel.hosts, sel.steps, sel.jobs) != 0) {
        parms->rel_ref(nullptr);
        f.usage(1);
    }
    int rc = sel.send(cmd, parms, f);
    parms->rel_ref(nullptr);
    f.report(rc, quiet, kReport, refused);
}
