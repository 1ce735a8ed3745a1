// RemoteReturnCmd (136) as the job queue daemon receives it: an answer of
// another cluster (a ReturnData record) for a command waiting in this one,
// from a daemon of a configured remote cluster. The record is acknowledged
// (1 received, 0 not decoded) and handed to the command's host and port,
// which must be a machine of this cluster and a valid port; the final
// answer of a moved job also orders the removal or release of the job on
// the job queue daemon that still holds it (RemoveMovedJobCmd, 144), which
// must be one of this cluster's.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_REMOTE_RETURN_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_REMOTE_RETURN_INBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class RemoteReturnInboundTransaction : public InboundTransAction {
public:
    RemoteReturnInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

#endif
