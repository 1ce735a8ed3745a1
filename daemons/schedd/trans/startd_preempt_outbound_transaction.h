// StartdPreemptOutboundTransaction: the preempt order (95, PreemptJob) of
// one step to the execution daemon of one of its machines: the step id,
// no answer. Sent for the negotiator's preempt order to a machine of an
// older protocol (one per machine) and to the first machine of a parallel
// step whose other machines are preempted already. The machine's status
// reports carry the step on.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_STARTD_PREEMPT_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_STARTD_PREEMPT_OUTBOUND_TRANSACTION_H

#include "foundation/wire/all_commands.h"
#include "trans/startd_step_order_outbound_transaction.h"

class StartdPreemptOutboundTransaction : public StartdStepOrderOutboundTransaction {
public:
    StartdPreemptOutboundTransaction(ScheddStep* ss, int machineIndex, KvDaemon* d)
        : StartdStepOrderOutboundTransaction(CMD_PreemptJob, ss, machineIndex, d, 0)
    {
    }
};

#endif
