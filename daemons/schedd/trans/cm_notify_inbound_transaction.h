// CM_Notify (67): this machine's master names the central manager the
// daemon follows from now on. The command table admits root or the
// administrative account on this machine only; the handler then takes the
// name only when it is a machine of CENTRAL_MANAGER_LIST, so a name from
// outside the list changes nothing. The daemon's queues to the negotiator
// turn to the new one with what waits on them (KwNetProcess::cmChange) and
// the machine report goes there at once. Nothing is answered.
//
// The transaction holds the configuration write lock from its start line
// to its end line, so that no reconfiguration or other holder of the lock
// sees the central manager change half done. Transaction threads of this
// daemon hold no share of that lock meanwhile, so none is given up or
// taken back around it.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_CM_NOTIFY_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_CM_NOTIFY_INBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class CMnotifyInboundTransaction : public InboundTransAction {
public:
    CMnotifyInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~CMnotifyInboundTransaction() override {}
    void do_command() override;
    void log_trans_start() override;
    void log_trans_end() override;

    // The name of CENTRAL_MANAGER_LIST that denotes the same machine as
    // name (compared as machine names), or "" when none does.
    static string listedCentralManager(const string& name);

    string cmName;

private:
    int writeLocked = 0;
};

#endif
