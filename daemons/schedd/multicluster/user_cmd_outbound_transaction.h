// The relay of a cancel, hold and priority request of another cluster to the daemon of
// this cluster that carries it out. Not built in this release: the
// request is answered as not available.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_USER_CMD_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_USER_CMD_OUTBOUND_TRANSACTION_H

#include "multicluster/remote_parms_outbound_transaction.h"

class CmdParms;

class UserCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
public:
    UserCmdOutboundTransaction(int code, CmdParms* parms);
    ~UserCmdOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }

};

#endif
