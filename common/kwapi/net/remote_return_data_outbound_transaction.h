// RemoteReturnDataOutboundTransaction (RemoteReturnCmd, 136): one answer
// (a ReturnData record) on the answer road, either to the command waiting
// on its host and port ("API") or, when that command runs in another
// cluster, to a job queue daemon of that cluster, which hands it on
// (RemoteReturnInboundTransaction).
//
// Exchange: the record as one element, end of record; the receiver answers
// one int (1 received) in a record of its own. A failed attempt is tried
// again up to the retry limit (3) on the machine, then on the next machine
// of the list (daemons of another cluster only); after the last the answer
// is dropped (logged).
#ifndef VORAX_KWAPI_NET_REMOTE_RETURN_DATA_OUTBOUND_TRANSACTION_H
#define VORAX_KWAPI_NET_REMOTE_RETURN_DATA_OUTBOUND_TRANSACTION_H

#include "foundation/containers/simple_vector.h"
#include "kwapi/trans/trans_action.h"

class KwMachine;
class ReturnData;

// The base of the answers that travel back to a command.
class RemoteReturnOutboundTransaction : public OutboundTransAction {
public:
    RemoteReturnOutboundTransaction(int code, const SimpleVector<KwMachine*>& machines);
    ~RemoteReturnOutboundTransaction() override;

    int word;                              // 0
    SimpleVector<KwMachine*> machineList;  // where the answer may go, in order
    int retryCount;                        // failed attempts on the current machine
    int retryLimit;                        // 3
    int machineIndex;                      // the current machine
};

class RemoteReturnDataOutboundTransaction : public RemoteReturnOutboundTransaction {
public:
    // toCommand: the machines are the command's host (the record's port,
    // service "API"); else job queue daemons of another cluster. Takes a
    // reference on the record.
    RemoteReturnDataOutboundTransaction(ReturnData* r, const SimpleVector<KwMachine*>& machines, int toCommand);
    ~RemoteReturnDataOutboundTransaction() override;

    void do_command() override;
    _reinit_rc reInit(int attempts) override;

    // Queues the transaction on its current machine: the command's port,
    // or the cross-cluster queue of that daemon. 1 queued.
    int queueOnCurrent();

    ReturnData* record;
    int toCommand;
};

#endif
