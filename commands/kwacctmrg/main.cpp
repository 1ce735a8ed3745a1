// kwacctmrg: gathers the history files of the job queue daemons into one
// merged global history file, one report line per machine.
#include <string>
#include <vector>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "common/security_settings.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/acct_mrg_command.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/kw_get_opt.h"

namespace {

const CmdText kUsage = {3, 1, "%1$s: Usage: kwacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n"};

const CmdText kHelp = {
    3, 8,
    "%1$s: Usage: kwacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n\nOptions:\n\n"
    "  -?  Provides a short usage message.\n\n  -H  Provides extended help information.\n\n"
    "  -v  Outputs the name of the command, release number, service level,\n"
    "      service level date, and operating system used to build the command.\n\n"
    "  -R  Collect reservation history rather than job history.\n\n"
    "  -h  <hostlist>\n      Specifies a blank delimited list of machines from which to collect data.\n"
    "      The default is all machines in the Vorlane cluster.\n\n"
    "  -d  <directory>\n      Specifies the directory to hold the new global history file. If not\n"
    "      specified, the directory specified in the GLOBAL_HISTORY keyword in the\n"
    "      configuration file is used.\n\n"
    "kwacctmrg merges individual machine history files together into a single\n"
    "history file named globalhist.YYYYMMDDHHmm or, if -R is used,\n"
    "reservation_globalhist.YYYYMMDDHHmm. By default, it collects data from\n"
    "all the machines identified in the administration file. To override the\n"
    "default, specify a machine or a list of machines using the -h flag.\n"};

void report(const AcctMrgCommand& cmd, const char* host, const std::string& group)
{
    switch (cmd.result) {
    case 1:
        dprintfx(0x83, 0, 3, 9, "%1$s: History transferred successfully from %2$s (%3$llu bytes)\n", MyName, host,
                 cmd.bytes);
        break;
    case -1:
        dprintfx(0x83, 0, 1, 12, "%1$s: 2512-017 Command transmission to Vorax_schedd on host %2$s failed.\n", MyName,
                 host);
        break;
    case -2:
        dprintfx(0x83, 0, 3, 5,
                 "%1$s: 2512-150 Not enough available filesystem space for %2$s. Transfer from %3$s aborted.\n", MyName,
                 cmd.fileName.c_str(), host);
        break;
    case -3: dprintfx(0x83, 0, 3, 3, "%1$s: History file has a length of 0 on host %2$s.\n", MyName, host); break;
    case -4: dprintfx(0x83, 0, 3, 2, "%1$s: No history file is available on host %2$s.\n", MyName, host); break;
    case -5:
    case -6:
        dprintfx(0x83, 0, 3, 6, "%1$s: Error receiving history file from %2$s.\n", MyName, host);
        if (cmd.result == -6) print_admin_refusal(group, "BRAVIS");
        break;
    default: dprintfx(0x83, 0, 1, 15, "%1$s: 2512-021 Cannot connect to Vorax_schedd on host %2$s.\n", MyName, host);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    CmdFrame f("kwacctmrg", kUsage, kHelp);
    f.startRequest(argc, argv, 0);

    KwGetOpt opt(argc, argv, "Rh^d:");
    bool reservations = false, haveHosts = false;
    std::string dir;
    std::vector<std::string> hosts;
    char c = 0;
    while (opt.next(&c) != -1) {
        switch (c) {
        case 'R': reservations = true; break;
        case 'd':
            if (!opt.value()) f.usage(1);
            dir = opt.value();
            break;
        case 'h': {
            char** l = opt.list();
            if (!l || !l[0]) f.usage(1);
            for (char** p = l; *p; p++) hosts.push_back(*p);
            KwGetOpt::freelist(&l);
            haveHosts = true;
            break;
        }
        default: f.usage(1);
        }
    }

    f.toNull();
    // Held by a static so that it is given back when the command ends
    // through exit().
    static AcctMrgCommand cmd(string("kwacctmrg"), reservations);
    f.toStdout();
    if (cmd.process->startupStatus() < 0) f.end(1);
    std::string group;
    if (SecuritySettings::read().checkAdminGroup(group) != 0) f.end(1);
    int configured = cmd.verifyConfig();
    if (configured >= -3 && configured <= -1) {
        print_config_refusal(configured);
        f.end(1);
    }
    if (!dir.empty()) cmd.outputDir = dir;
    if (cmd.outputDir.empty()) {
        dprintfx(0x83, 0, 3, 7,
                 "%1$s: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
                 "directory.\n",
                 MyName);
        f.end(1);
    }
    if (!haveHosts) {
        std::vector<std::string> second, third;
        if (cmd.getClusterMachineNames(hosts, second, third, 1) < 0) {
            dprintfx(0x83, 0, 1, 17, "%1$s: 2512-024 Error occurred getting cluster hostnames.\n", MyName);
            f.end(1);
        }
    } else {
        for (std::string& h : hosts) cmd.formFullHostname(h);
    }
    cmd.buildFileName();
    for (const std::string& h : hosts) {
        // What the library logs on the way (a torn tail of the daemon's
        // file, say) goes to standard error; the report to standard output.
        f.toStderr();
        cmd.sendTransaction(KW_SCHEDD, h.c_str());
        f.toStdout();
        report(cmd, h.c_str(), group);
    }
    f.end(0);
}
