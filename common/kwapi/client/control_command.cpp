// The command object of kwctl.
#include "kwapi/client/control_command.h"

#include <unistd.h>

#include "foundation/wire/all_commands.h"
#include "kwapi/client/api_process.h"
#include "kwapi/config/config_checks.h"
#include "kwapi/config/config_stanza.h"
#include "kwapi/config/config_store.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/process/kw_user.h"
#include "records/command/cmd_parms.h"

// Checks what the control command needs of the configuration, sends the daemon request and turns
// the daemon's answer into a status. sendTransaction leaves its outcome in status, worked out from
// the answered and reply fields of the base class; the other methods keep nothing in the object.
// No method here calls another, so the caller has to run the checks before it sends.
int silent = 0;

ControlCommand::ControlCommand(const string& n) : KwCommand(n, CMD_Purge) {}

// The first failing step decides the code, so an empty VORAX_ADMIN gives -2 and the caller's
// rights are not looked at.
int ControlCommand::verifyConfig()
{
    if (process->startupStatus() < 0) return -1;
    if (ConfigStore::instance().get_list("VORAX_ADMIN").empty()) return -2;
    if (!user_is_kw_administrator(name.c_str())) return -3;
    return 0;
}

int ControlCommand::sendTransaction(CtlParms* parms, int daemon, const char* host)
{
    KwCommand::sendTransaction(parms, daemon, host);
    // The base call's own return is dropped and answered decides. Without an answer reply means
    // nothing, so the mapping below is skipped.
    if (!answered) {
        status = -1;
        return 0;
    }
    // The masters answer 0 for an accepted request and -1 for a sender
    // that is not an administrator; the job queue daemon acknowledges a
    // purge with 1 before it judges the sender (it logs a refusal).
    if (daemon == KW_SCHEDD && reply == 1) status = 0;
    else status = reply == 0 ? 0 : reply == -1 ? -3 : -1;
    // A refused request returns 1 as well, so the caller has to look at status: reply -1 gives
    // status -3, reply 5 gives status -1.
    return 1;
}

int ControlCommand::verifyClasses(CtlParms* parms, int, char** hosts)
{
    if (!parms || parms->classList.size() == 0) return -1;
    ConfigStore& c = ConfigStore::instance();
    std::vector<std::pair<std::string, int>> offered;
    std::string why;
    if (!config_parse_run_classes(c.get_string("CLASS"), 1, offered, why)) return -2;
    std::string where = hosts && hosts[0] ? hosts[0] : "this cluster";
    for (int i = 0; i < parms->classList.size(); i++) {
        const char* name = parms->classList[i].chars();
        int known = 0;
        for (const auto& o : offered)
            if (o.first == name) known = 1;
        if (!known) {
            // Only the existence of the stanza counts, so the reference that came with it is given
            // back at once.
            if (ConfigStanza* st = c.find_stanza(name, 2)) {
                known = 1;
                st->rel_ref(nullptr);
            }
        }
        if (!known) {
            dprintfx(0x83, 0, 8, 51, "%1$s: The class %2$s is not configured for %3$s. Command was not sent.\n",
                     this->name.c_str(), name, where.c_str());
            return 0;
        }
    }
    return 1;
}

std::string ControlCommand::masterPath() const
{
    // The first setting that is not empty wins. MASTER is a whole path, while BIN and then
    // RELEASEDIR only give a directory: with just RELEASEDIR=/r the result is /r/bin/Vorax_master.
    ConfigStore& c = ConfigStore::instance();
    std::string m = c.get_string("MASTER");
    if (!m.empty()) return m;
    std::string bin = c.get_string("BIN");
    if (bin.empty()) bin = c.get_string("RELEASEDIR").empty() ? "" : c.get_string("RELEASEDIR") + "/bin";
    if (bin.empty()) bin = "/opt/qorvixkw/Vorax/full/bin";
    return bin + "/Vorax_master";
}

std::string ControlCommand::remoteShell() const
{
    std::string r = ConfigStore::instance().get_string("KW_RSH_COMMAND");
    return r.empty() ? "default" : r;
}

std::vector<std::string> ControlCommand::getClusterMachineNames() const
{
    return ConfigStore::instance().get_list("MACHINE_LIST");
}
