// kwctl: starts the master of a machine, asks masters for their version,
// and sends control requests to the masters (purge to the job queue
// daemons) of the target machines.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/cmd_frame.h"
#include "common/cmd_lists.h"
#include "common/security_settings.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/client/api_process.h"
#include "kwapi/client/control_command.h"
#include "kwapi/config/config_store.h"
#include "kwapi/process/process.h"
#include "kwapi/process/shell_quote.h"
#include "records/command/cmd_parms.h"
#include "records/machine/machine.h"

namespace {

CmdFrame* frame = nullptr;

[[noreturn]] void short_usage(int rc)
{
    dprintfx(0x83, 0, 8, 7, "%1$s: Usage: kwctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n", MyName);
    frame->end(rc);
}

[[noreturn]] void long_usage(int rc)
{
    if (!silent)
        dprintfx(0x83, 0, 8, 16,
                 "%1$s: Usage: kwctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"
                 "    -H  display usage\n"
                 "    -v  display command version\n"
                 "    -q  display error messages only\n"
                 "    -g  send command to all machines in the cluster\n"
                 "    -h  send command to <hostname>\n"
                 "  keyword:\n"
                 "    version\n"
                 "    start [drained]\n"
                 "    stop\n"
                 "    recycle\n"
                 "    reconfig\n"
                 "    dumplogs\n"
                 "    flush\n"
                 "    suspend\n"
                 "    drain [schedd | startd [<classlist> | avaduzozes]]\n"
                 "    resume [schedd | startd [<classlist> | avaduzozes]]\n"
                 "    purge <machinelist>\n"
                 "    capture <eventname>\n",
                 MyName);
    frame->end(rc);
}

// One argument for the remote side's shell.
std::string quoted(const std::string& a) { return shell_quote(a); }

// Runs the program with the arguments as a child (no shell: each argument
// reaches it as it is) and waits for it. The child keeps only its standard
// descriptors. Its exit status, or -1 when it could not be started.
int run_child(const std::vector<std::string>& args)
{
    std::fflush(stdout);
    ArgList list;
    for (const std::string& a : args)
        if (list.add(a.c_str()) != 0) return -1;
    Process child;
    const int fds[3] = {-1, -1, -1};
    if (child.spawnv(nullptr, fds, args[0].c_str(), list.argv()) != 0) return -1;
    if (child.wait_for_child(-1) != 1) return -1;
    int st = child.waitStatus();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// An interrupt does not end the command while it works through its hosts.
void sigint_handler(int) {}

void pause_briefly()
{
    struct timespec t = {0, 100000000};
    nanosleep(&t, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    CmdFrame f("kwctl");
    frame = &f;
    f.checkArguments(argc, argv);
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], "-?") == 0) long_usage(0);

    std::string host;
    int all = 0;
    char seenFirst = 0;
    const char* quietText = "";
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "+h:avgqs?H")) != -1) {
        switch (c) {
        case 'h':
        case 'g':
            if (seenFirst && seenFirst != c) {
                char a[3] = {'-', static_cast<char>(c), 0}, b[3] = {'-', seenFirst, 0};
                dprintfx(0x83, 0, 1, 31,
                         "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
                         MyName, a, b);
                short_usage(1);
            }
            seenFirst = static_cast<char>(c);
            if (c == 'h') host = optarg;
            else all = 1;
            break;
        case 'q':
            silent = 1;
            quietText = "-q";
            break;
        case 'H': long_usage(0);
        case 'v':
            f.printVersion();
            f.end(0);
        case 'a':
        case 's': long_usage(1);
        default: short_usage(1);
        }
    }
    if (optind >= argc) long_usage(1);
    for (int i = optind; i < argc; i++)
        if (argv[i][0] == '-') long_usage(1);
    std::string keyword = argv[optind];
    bool start = strcasecmp(keyword.c_str(), "start") == 0;

    if (start) f.toStderr();
    ControlCommand cmd(string("kwctl"));
    f.toStdout();
    SecuritySettings sec = SecuritySettings::read();
    if (sec.dceEnabled) {
        // This system has no DCE: no caller has a DCE identity it could
        // show.
        dprintfx(0x83, 0, 8, 28,
                 "%1$s: 2512-190 DCE is enabled for this Vorlane cluster. However, %2$s is unable to determine your "
                 "DCE identity. Your DCE credentials may have expired.\n",
                 MyName, MyName);
        f.end(1);
    }
    if (sec.bravis()) {
        if (sec.secAdminGroup.empty()) {
            print_group_not_set("BRAVIS", "SEC_ADMIN_GROUP");
            f.end(1);
        }
        if (sec.secServicesGroup.empty()) {
            print_group_not_set("BRAVIS", "SEC_SERVICES_GROUP");
            f.end(1);
        }
    }
    int configured = cmd.verifyConfig();
    if (configured == -3 && start) configured = 0;
    if (configured != 0) {
        print_config_refusal(configured);
        f.end(1);
    }

    std::string target = host.empty() ? cmd.process->officialHostname() : formFullHostname(host.c_str());
    CtlParms* parms = new CtlParms();
    parms->get_ref(nullptr);
    if (parms->setCtlParms(argc, argv, optind) != 0) {
        if (strcasecmp(keyword.c_str(), "purge") == 0 && optind + 1 >= argc)
            dprintfx(0x83, 0, 8, 8, "%1$s: 2512-181 No machinelist specified for purge. Command was not sent.\n", MyName);
        else if (strcasecmp(keyword.c_str(), "capture") == 0 && optind + 1 >= argc)
            dprintfx(0x83, 0, 8, 12, "%1$s: 2512-185 No event name specified for capture. Command was not sent.\n",
                     MyName);
        else
            dprintfx(0x83, 0, 8, 9, "%1$s: 2512-182 The keyword %2$s is not valid.\n", MyName, keyword.c_str());
        parms->rel_ref(nullptr);
        long_usage(1);
    }
    int code = parms->operation;
    const char* drainedText = code == CtlParms::CTL_START_DRAINED ? "-d" : "";

    if ((code == CtlParms::CTL_DRAIN_CLASSES || code == CtlParms::CTL_RESUME_CLASSES) &&
        strcasecmp(parms->classList[0].chars(), "avaduzozes") != 0) {
        char* one[2] = {strdup(target.c_str()), nullptr};
        int rc;
        if (code == CtlParms::CTL_RESUME_CLASSES && !host.empty()) rc = cmd.verifyClasses(parms, 1, one);
        else rc = cmd.verifyClasses(parms, 0, all ? nullptr : one);
        std::free(one[0]);
        if (rc == 0 || rc == -1 || rc == -2) {
            parms->rel_ref(nullptr);
            f.end(22);
        }
    }
    // With the machine list checked, a machine that is not on it takes no
    // part in the configuration it rereads.
    int listChecked = ConfigStore::instance().get_bool("MACHINE_AUTHENTICATE");
    std::vector<std::string> machineList = cmd.getClusterMachineNames();
    auto on_machine_list = [&](const char* name) {
        for (const std::string& n : machineList)
            if (Machine::nameCompare(n.c_str(), name) == 0) return true;
        return false;
    };
    if (code == CtlParms::CTL_RECONFIG && listChecked &&
        !on_machine_list(cmd.process->officialHostname())) {
        if (Machine* self = Machine::find_machine(cmd.process->officialHostname())) {
            self->set_config_count(0);
            self->rel_ref(nullptr);
        }
    }

    std::vector<std::string> hosts;
    if (!all) hosts.push_back(target);
    else
        for (const std::string& n : cmd.getClusterMachineNames()) hosts.push_back(n);

    // The remote command: the configured one when it names a file, ssh for
    // "default".
    std::string rsh = cmd.remoteShell();
    struct stat st;
    if (rsh != "default" && stat(rsh.c_str(), &st) != 0) {
        dprintfx(0x83, 0, 26, 181,
                 "%1$s: 2512-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" is not found "
                 "on the system.  Please verify that the full path name of the executable is specified.\n",
                 MyName, "KW_RSH_COMMAND", rsh.c_str(), rsh.c_str());
        f.end(1);
    }
    if (rsh == "default") rsh = "/usr/bin/ssh";

    if (code != CtlParms::CTL_PURGE && code != CtlParms::CTL_VERSION && code != CtlParms::CTL_START_DRAINED) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sa_handler = sigint_handler;
        sigfillset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGINT, &sa, nullptr);
    }

    std::string local = cmd.process->officialHostname();
    int errors = 0;
    for (const std::string& h : hosts) {
        if (code == CtlParms::CTL_START || code == CtlParms::CTL_START_DRAINED) {
            // Starting the master is root's: the master runs as root and
            // takes its rights from who started it.
            if (listChecked) {
                Machine* m = Machine::get_machine(h.c_str());
                if (!m) {
                    dprintfx(0x83, 0, 8, 14, "%1$s: 2512-188 Error allocating machine object for %2$s.\n", MyName,
                             h.c_str());
                    errors++;
                }
                if (!m || !on_machine_list(h.c_str())) {
                    dprintfx(0x83, 0, 8, 5, "%s: Host name %s not in machine list.\n", MyName, h.c_str());
                    dprintfx(0x83, 0, 8, 6, "%s: Not starting Vorlane on %s.\n", MyName, h.c_str());
                    if (m) m->rel_ref(nullptr);
                    continue;
                }
                m->rel_ref(nullptr);
            }
            if (getuid() != 0) {
                dprintfx(0x83, 0, 8, 50, "%1$s: Only root may start Vorlane. Not starting Vorlane on %2$s.\n",
                         MyName, h.c_str());
                errors++;
                continue;
            }
            if (h == local) {
                if (!silent) dprintfx(0x83, 0, 8, 2, "%1$s: Attempting to start Vorlane on host %2$s\n", MyName, h.c_str());
                std::vector<std::string> args = {cmd.masterPath()};
                if (*quietText) args.push_back(quietText);
                if (*drainedText) args.push_back(drainedText);
                // The master's core directory, unless it is the default.
                std::string core = ConfigStore::instance().get_string("MASTER_COREDIR");
                if (!core.empty() && core != "/tmp") {
                    args.push_back("-C");
                    args.push_back(core);
                }
                if (run_child(args) < 0)
                    dprintfx(0x83, 0, 8, 6, "%s: Not starting Vorlane on %s.\n", MyName, h.c_str());
            } else {
                std::string remote = quoted(cmd.masterPath().substr(0, cmd.masterPath().rfind('/')) + "/kwctl");
                for (int i = 1; i < argc; i++)
                    if (std::strcmp(argv[i], "-g") != 0) remote += " " + quoted(argv[i]);
                if (run_child({rsh, h, "-n", remote}) < 0)
                    dprintfx(0x83, 0, 8, 6, "%s: Not starting Vorlane on %s.\n", MyName, h.c_str());
                pause_briefly();
            }
            continue;
        }
        if (code == CtlParms::CTL_VERSION) {
            if (h == local) {
                run_child({cmd.masterPath(), "-V"});
            } else {
                const char* lang = std::getenv("LANG");
                std::string remote = "LANG=" + quoted(lang ? lang : "") + " " +
                                     quoted(cmd.masterPath()) + " " + quoted("-V");
                run_child({rsh, h, "-n", remote});
            }
            continue;
        }
        int daemon = code == CtlParms::CTL_PURGE ? KW_SCHEDD : KW_MASTER;
        f.toNull();
        int sent = cmd.sendTransaction(parms, daemon, h.c_str());
        f.toStdout();
        if (sent && cmd.status == 0) {
            if (!silent) dprintfx(0x83, 0, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", MyName, keyword.c_str(), h.c_str());
        } else if (sent && cmd.status == -3) {
            if (sec.bravis())
                dprintfx(0x83, 0, 8, 36,
                         "%1$s: 2512-193 %2$s is enabled for this Vorlane cluster. Only members of the %3$s group %4$s "
                         "are permitted to issue this command.\n",
                         MyName, "BRAVIS", "UNIX", sec.secAdminGroup.c_str());
            else
                dprintfx(0x83, 0, 1, 18,
                         "%1$s: 2512-025 Only the Vorlane administrator is permitted to issue this command.\n", MyName);
            errors++;
        } else {
            dprintfx(0x83, 0, 8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n", MyName,
                     keyword.c_str(), h.c_str());
            errors++;
        }
        cmd.status = 0;
        if (code == CtlParms::CTL_RECYCLE || code == CtlParms::CTL_RECONFIG) pause_briefly();
    }
    parms->rel_ref(nullptr);
    f.end(errors ? 1 : 0);
}
