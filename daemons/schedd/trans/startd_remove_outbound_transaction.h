// StartdRemoveOutboundTransaction: the remove order (53, KillJob) of one
// step to the execution daemon of one of its machines, queued on that
// machine's queue. It sends the step id and reads the one int the
// execution daemon answers (whether the step's status file is there; it
// ends the step in either case, and its reports drive the step).
//
// Before a resend (reInit) an order whose machine has nothing left to
// answer, its status there terminated or 14, or no status at all, is
// dropped without a word; any other is sent again up to five times, and
// the sixth failure gives up and forces the step removed on that machine.
//
// The job queue daemon sends its remove orders down the tree of the step's
// execution daemons (a hierarchical job command, KvDaemon::sendCommands);
// no path of it queues this order yet.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_STARTD_REMOVE_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_STARTD_REMOVE_OUTBOUND_TRANSACTION_H

#include "trans/startd_step_order_outbound_transaction.h"

class StartdRemoveOutboundTransaction : public StartdStepOrderOutboundTransaction {
public:
    enum { REMOVE_TRIES = 5 };
    StartdRemoveOutboundTransaction(ScheddStep* ss, int machineIndex, KvDaemon* d);
    ~StartdRemoveOutboundTransaction() override {}

    void do_command() override;
    _reinit_rc reInit(int attempts) override;

    // The answer read (-2: none).
    int answer = -2;
};

#endif
