// The master's log, save-log and accounting switches: each change goes to
// the daemons of this machine that it concerns as a BinaryControlCommand;
// the logs and the saving of logs are switched on the master too.
#include "master/master.h"

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "foundation/wire/all_commands.h"
#include "master/control_command.h"

namespace {
int routeOf(int slot)
{
    return slot == Master::CM ? KW_ROUTE_NEGOTIATOR : slot == Master::SCHEDD ? KW_ROUTE_SCHEDD : KW_ROUTE_STARTD;
}
}  // namespace

void Master::sendSwitch(int code, int on, std::initializer_list<int> slots)
{
    TracedHold g(daemonListLock, 0, __PRETTY_FUNCTION__, "daemon_list_lock");
    for (int slot : slots)
        if (daemons[slot] != nullptr) queueToDaemon(slot, new BinaryControlCommand(code, routeOf(slot), on));
}

int Master::enableLogs(int on)
{
    sendSwitch(CMD_BinaryControlLog, on, {Master::STARTD, Master::SCHEDD, Master::CM});
    Printer* p = Printer::getDefPrinter();
    if (p == nullptr) return 1;
    int was = p->printing() ? 1 : 0;
    if (was && on == 0) {
        dprintfx(D_ALWAYS, 0, "Logs being turned off\n\n--------------------\n\n");
        p->enablePrint(0);
    } else if (!was && on != 0) {
        p->enablePrint(on);
        dprintfx(D_ALWAYS, 0, "++++++++++++++++++++\n\nResuming logs\n");
    }
    return was;
}

void Master::enableSavelogs(int on)
{
    sendSwitch(CMD_BinaryControlSavelog, on, {Master::STARTD, Master::SCHEDD, Master::CM});
    dprintfx(D_ALWAYS, 0, on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
    saveLogs = on ? 1 : 0;
}

void Master::enableAccounting(int on) { sendSwitch(CMD_ControlAccounting, on, {Master::SCHEDD}); }

void Master::enableReservationAccounting(int on) { sendSwitch(CMD_ControlReservationAccounting, on, {Master::SCHEDD}); }
