// InitiateExecOutboundTransaction: the order (64, InitiateExec) to the
// execution daemon of a parallel step's master machine (the first of the
// step's machines) to start the step's tasks, queued once every machine of
// the step is starting. It sends the step id and reads one int; a negative
// answer means the execution daemon cannot start the tasks, and the step
// is vacated. A failed try is sent again within the queue's bound; an
// order the queue gives up rejects the step on its master machine.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_INITIATE_EXEC_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_INITIATE_EXEC_OUTBOUND_TRANSACTION_H

#include "trans/outbound_step_trans_action.h"

class KvDaemon;

class InitiateExecOutboundTransaction : public OutboundStepTransAction {
public:
    InitiateExecOutboundTransaction(ScheddStep* ss, KvDaemon* d);

    void do_command() override;
    void cancel_requeue() override;

    // Always the master machine.
    int machineIndex = 0;
    KvDaemon* daemon;
    // The answer read (-100: none).
    int answer = -100;
};

#endif
