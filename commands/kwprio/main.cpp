// kwprio: changes the user priority of jobs or job steps, by a signed
// amount or to a value, through the central manager; the central manager
// decides whether the requester may.
#include <cstdlib>
#include <cstring>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/kw_command.h"
#include "kwapi/client/kw_query_api.h"
#include "records/command/cmd_parms.h"
#include "scan/prio_scan.h"

namespace {

// Sends one priority change to the central manager and ends the process with a status. main
// answers a leading help or version word first, then builds the command object and verifies the
// configuration, and only after that scans the full command line. The scan result either picks an
// error text or leads on to the parameter object, which is filled from the job words and sent. The
// message helpers end the process through this pointer, so it must be set before the first of them
// is called.
CmdFrame* frame = nullptr;

const char* const kUsage =
    "%1$s: Usage: kwprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
    "<joblist> }\n";

// Never returns, so the switch cases in main that call it need no break. rc is 0 when the user
// asked for the text and 1 when it follows an error.
[[noreturn]] void usage(int rc)
{
    dprintfx(0x83, 0, 13, 1, kUsage, MyName);
    frame->end(rc);
}

[[noreturn]] void help()
{
    dprintfx(0x83, 0, 13, 2,
             "%1$s: Usage: kwprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p "
             "<priority>] <joblist> }\n"
             "\n"
             "Options:\n"
             "  -q             Quiet: prints no message when the command is sent.\n"
             "  -X <cluster_name>  Changes the user priority of the job steps in the named remote cluster.\n"
             "  +/- <integer>  Makes the current priority higher (closer to execution) or lower (further\n"
             "                 from execution) by adding or subtracting the integer.\n"
             "  -p <priority>  The new absolute value of the priority; its valid range is 0 to 100\n"
             "                 inclusive, 0 the lowest and 100 the highest.\n"
             "  <joblist>      Job words of the form host.jobid.stepid; the local machine is the default\n"
             "                 host and all steps the default step.\n",
             MyName);
    frame->end(0);
}

void refused()
{
    // MyName goes in twice: once as the message prefix, once as the name of the command refused.
    dprintfx(0x83, 0, 1, 38,
             "%1$s: You are not authorized to issue this command. Only the owner of the job or the Vorlane "
             "administrator may issue the %2$s command.\n",
             MyName, MyName);
}

// Message set, number and default text, first for a command that was sent, then for one that was
// not.
const CmdReport kReport = {13, 3, "%1$s: Priority command has been sent to the central manager.\n", 13, 4,
                           "%1$s: 2512-243 Priority command has not been sent to the central manager.\n"};

}  // namespace

int main(int argc, char** argv)
{
    CmdFrame f("kwprio");
    frame = &f;
    f.checkArguments(argc, argv);
    if (argc < 2) usage(1);
    // The first argument may ask for help or the version before anything
    // touches the configuration.
    if (argv[1][0] == '-') {
        // For a lone "-" this reads the terminating null and takes the default. Words such as "-5"
        // or "-p" take it too and are left to the scan.
        switch (argv[1][1]) {
        case '?': usage(0);
        case 'H': help();
        case 'v':
            f.printVersion();
            f.end(0);
        default: break;
        }
    }
    f.toNull();
    // Held by a static so that it is given back when the command ends
    // through exit().
    static KwPrioCommand cmd(string("kwprio"));
    f.toStdout();
    if (cmd.process->startupStatus() < 0) f.end(1);
    if (cmd.verifyConfig() != 0) {
        dprintfx(0x83, 0, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        f.end(1);
    }

    PrioScan scan;
    // PRIO_SCAN_OK is the one case that leaves this switch; the others end the process, so none
    // runs into the next.
    switch (prio_scan(argc, argv, scan)) {
    case PRIO_SCAN_OK: break;
    case PRIO_SCAN_HELP: usage(0);
    case PRIO_SCAN_EXTENDED_HELP: help();
    case PRIO_SCAN_VERSION:
        f.printVersion();
        f.end(0);
    case PRIO_SCAN_BLANK_SIGN:
        dprintfx(0x83, 0, 13, 5,
                 "%1$s: 2512-244 Blank space is not allowed between + or - sign and priority adjustment "
                 "specification.\n",
                 MyName);
        usage(1);
    case PRIO_SCAN_NO_CLUSTER:
        dprintfx(0x83, 0, 5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n", MyName);
        usage(1);
    case PRIO_SCAN_RESERVED:
        dprintfx(0x83, 0, 1, 136, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                 MyName, scan.word.c_str());
        usage(1);
    case PRIO_SCAN_BAD_JOB: f.end(1);
    case PRIO_SCAN_USAGE:
    default: usage(1);
    }

    char** steps = nullptr;
    char** jobs = nullptr;
    if (!CreateSteplistJoblist(&steps, &jobs, scan.ids)) f.end(1);
    KwPrioParms* parms = new KwPrioParms();
    // This reference is given back once on either path: after a refused setKwPrioParms or after
    // the send.
    parms->get_ref(nullptr);
    // "+5" arrives here as type 1 with value 5, "-p 50" as type 0 with value 50. The scan does not
    // test the 0 to 100 range; a non-zero result here gets the usage text and status 1.
    if (setKwPrioParms(parms, scan.prioType, scan.value, steps, jobs) != 0) {
        parms->rel_ref(nullptr);
        free_list(steps);
        free_list(jobs);
        usage(1);
    }
    free_list(steps);
    free_list(jobs);
    int rc = 0;
    f.toNull();
    // With "-X" the parameters go to the named cluster, otherwise to KW_CM; report reads rc the
    // same way for both.
    rc = scan.remote ? cmd.sendRemoteCommand(parms, string(scan.cluster.c_str())) : cmd.sendTransaction(parms, KW_CM, nullptr);
    f.toStdout();
    if (scan.remote) kw_error(nullptr, 1);
    parms->rel_ref(nullptr);
    f.report(rc, scan.quiet, kReport, refused);
}
