/*
 * Reads a central manager's name and turns the daemon to it under the configuration write lock.
 * The lock is taken in log_trans_start and given back in log_trans_end, so do_command relies on
 * being run between the two. The writeLocked flag carries the outcome from one method to the next.
 */
#include "trans/cm_notify_inbound_transaction.h"

#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "records/machine/machine.h"

namespace {
const char* const kLockName = "virtual void CMnotifyInboundTransaction::do_command()";
}

string CMnotifyInboundTransaction::listedCentralManager(const string& name)
{
    // The result is the list's own spelling, not the caller's, so the daemon follows the
    // configured form of the name even when the notice used another form that compares equal.
    for (const std::string& cm : ConfigStore::instance().get_list("CENTRAL_MANAGER_LIST"))
        if (Machine::nameCompare(cm.c_str(), name.chars()) == 0) return string(cm.c_str());
    return string("");
}

void CMnotifyInboundTransaction::log_trans_start()
{
    KvDaemon* d = KvDaemon::theKvDaemon;
    // The shutdown holds the lock to its end: a notice then changes nothing.
    if (d != nullptr && !d->shuttingDownFlag.load()) {
        d->configWriteLock(kLockName);
        writeLocked = 1;
    }
    InboundTransAction::log_trans_start();
}

void CMnotifyInboundTransaction::log_trans_end()
{
    if (writeLocked) {
        KvDaemon::theKvDaemon->configUnlock(kLockName);
        // Clearing the flag keeps a second call from unlocking again.
        writeLocked = 0;
    }
    InboundTransAction::log_trans_end();
}

void CMnotifyInboundTransaction::do_command()
{
    KwStream& s = *stream;
    s.decode();
    if (!(status = s.route(cmName))) {
        dprintfx(D_ALWAYS, 0, "CM_NOTIFY: Cannot receive CM name from master.\n");
        return;
    }
    s.skiprecord();
    dprintfx(0, D_PERF_HI, "@@@ CM_Notify\n");
    dprintfx(D_SCHEDD, 0, "CM_NOTIFY: Received new central manager %s.\n", cmName.chars());
    // The flag is unset when there is no daemon object or a shutdown had begun at the start line.
    // Returning here also guarantees that theKvDaemon was set for the dereference below.
    if (!writeLocked) return;
    string listed = listedCentralManager(cmName);
    if (listed.empty()) {
        dprintfx(D_ALWAYS, 0,
                 "CM_NOTIFY: %s is not a central manager of CENTRAL_MANAGER_LIST; the central manager is not "
                 "changed.\n",
                 cmName.chars());
        return;
    }
    KvDaemon& d = *KvDaemon::theKvDaemon;
    // The negotiator is switched first, so that the update which follows goes to the new central
    // manager.
    d.useNegotiator(listed.chars());
    d.updateCentralManager();
}
