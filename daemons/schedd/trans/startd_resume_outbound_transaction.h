// StartdResumeOutboundTransaction: the resume order (96, JobResume) of one
// step to the execution daemon of one of its machines of an older
// protocol: the step id, no answer. The machine's status reports carry the
// step on.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_STARTD_RESUME_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_STARTD_RESUME_OUTBOUND_TRANSACTION_H

#include "foundation/wire/all_commands.h"
#include "trans/startd_step_order_outbound_transaction.h"

class StartdResumeOutboundTransaction : public StartdStepOrderOutboundTransaction {
public:
    StartdResumeOutboundTransaction(ScheddStep* ss, int machineIndex, KvDaemon* d)
        : StartdStepOrderOutboundTransaction(CMD_JobResume, ss, machineIndex, d, 0)
    {
    }
};

#endif
