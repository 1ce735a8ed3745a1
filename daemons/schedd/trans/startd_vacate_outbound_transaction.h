// StartdVacateOutboundTransaction: the vacate order (56, VacateJob) of one
// step to the execution daemon of one of its machines, queued on that
// machine's queue. The execution daemon answers 1 when it holds the step
// (its later status reports then drive the step) and -1 when it does not
// know it (the step is rejected there). Three failed tries are retried;
// the fourth gives up and forces the machine to vacated, as if it had
// reported so. A cancelled order feeds the vacated status too, so the step
// moves on without the machine.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_STARTD_VACATE_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_STARTD_VACATE_OUTBOUND_TRANSACTION_H

#include "trans/startd_step_order_outbound_transaction.h"

class StartdVacateOutboundTransaction : public StartdStepOrderOutboundTransaction {
public:
    enum { VACATE_TRIES = 3 };
    StartdVacateOutboundTransaction(ScheddStep* ss, int machineIndex, KvDaemon* d);
    ~StartdVacateOutboundTransaction() override {}

    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    void cancel_requeue() override;

    // The answer read (-2: none).
    int answer = -2;
};

#endif
