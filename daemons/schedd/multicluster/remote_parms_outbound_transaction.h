// The base of the transactions that carry a command's parameter record to
// another daemon: the transaction owns the record (and with it its
// RemoteCmdParms), stamps its own command code into it and seals it
// (enCryptData) when it takes it.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_REMOTE_PARMS_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_REMOTE_PARMS_OUTBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class CmdParms;

class RemoteParmsOutboundTransaction : public OutboundTransAction {
public:
    RemoteParmsOutboundTransaction(int code, CmdParms* parms);
    ~RemoteParmsOutboundTransaction() override;
    void do_command() override = 0;

    CmdParms* cmdParms;   // owned
};

#endif
