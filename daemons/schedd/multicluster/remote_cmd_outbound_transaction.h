// ScheddRemoteCmd (142) from the origin job queue daemon: a command's
// parameter record for the inbound job queue daemons of its target
// cluster, tried in the order the configuration names them, four attempts
// each. The answer is one int: 0 accepted (the command's answer comes
// later as RemoteReturnCmd), 2 the receiver is not inbound for this
// cluster, anything else a failure there; a refusal and the last failed
// attempt are answered to the waiting command.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_REMOTE_CMD_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_REMOTE_CMD_OUTBOUND_TRANSACTION_H

#include "foundation/containers/simple_vector.h"
#include "multicluster/remote_parms_outbound_transaction.h"

class KwMachine;

class RemoteCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
public:
    RemoteCmdOutboundTransaction(CmdParms* parms, const SimpleVector<KwMachine*>& schedds);
    ~RemoteCmdOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

    // The text the command gets for the receiver's refusal ack (2: the
    // receiver, named, is not inbound for this cluster).
    static string refusalText(int ack, const string& receiver);

    int retryCount;
    int retryLimit;
    int scheddIndex;
    SimpleVector<KwMachine*> inboundSchedds;

private:
    // The answer to the command waiting for this record.
    void answerCommand(const string& text);
};

#endif
