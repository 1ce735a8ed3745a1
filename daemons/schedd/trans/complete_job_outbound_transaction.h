// CompleteJobOutboundTransaction: the complete order (89, CompleteJob) of
// one step to the execution daemon of one of its machines, queued on that
// machine's queue. It sends the step id and reads one int: nonzero when
// the execution daemon holds the step (its reports then end it), 0 when it
// does not, on which the step is forced removed on that machine. A failed
// try is sent again up to five times (tries counted by reInit); the sixth
// failure gives up and forces the step removed there.
//
// The job queue daemon sends its complete orders down the tree of the
// step's execution daemons (a hierarchical job command, KvDaemon::
// sendCommands); no path of it queues this order yet.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_COMPLETE_JOB_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_COMPLETE_JOB_OUTBOUND_TRANSACTION_H

#include "trans/startd_step_order_outbound_transaction.h"

class CompleteJobOutboundTransaction : public StartdStepOrderOutboundTransaction {
public:
    enum { COMPLETE_TRIES = 5 };
    CompleteJobOutboundTransaction(ScheddStep* ss, int machineIndex, KvDaemon* d);
    ~CompleteJobOutboundTransaction() override {}

    void do_command() override;
    _reinit_rc reInit(int attempts) override;

    // The answer read (-2: none).
    int answer = -2;
};

#endif
