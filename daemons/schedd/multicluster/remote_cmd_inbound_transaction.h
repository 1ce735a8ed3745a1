// RemoteCmd (135): a command of this cluster addressed to another one (its
// parameter record with a RemoteCmdParms). The record is acknowledged (0
// accepted, -1 not decoded or not a remote request) and forwarded as
// ScheddRemoteCmd (142) to the target cluster's inbound job queue daemons;
// every later failure reaches the command as a return record.
//
// The requester is the connection's authenticated identity, and the
// command's host the machine of this cluster it connects from: the user
// name and id, the origin host and the origin cluster the record claims
// are replaced before it leaves.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_REMOTE_CMD_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_REMOTE_CMD_INBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class CmdParms;

class RemoteCmdInboundTransaction : public InboundTransAction {
public:
    RemoteCmdInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;

    // Puts the connection's identity and host into the record: 1, or 0
    // (logged) when the connection has no user or comes from no machine
    // of this cluster.
    int takeRequester(CmdParms* p);

private:
    void sendAck(int ack);
};

#endif
