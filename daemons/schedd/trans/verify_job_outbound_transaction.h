// VerifyJobOutboundTransaction: the verify order (55, VerifyJob) of one
// step to the execution daemon of one of its machines, queued on that
// machine's queue: the step id and its dispatch time, answered with one
// int. 1 (or any value but 0 and -1): the execution daemon holds the step;
// 0: it does not know it, and the daemon forces the change that fits the
// step's state (noVerification); -1 or no answer: the attempt failed and
// the queue tries again. While the order exists its machine's flag word
// has VERIFY_QUEUED set.
//
// An order the queue gives up (cancel_requeue) ends the step on that
// machine by the machine's status: back to idle for one being started or
// vacated, completed for one completing, removed for one being removed or
// in any other status.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_VERIFY_JOB_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_VERIFY_JOB_OUTBOUND_TRANSACTION_H

#include "trans/startd_step_order_outbound_transaction.h"

class VerifyJobOutboundTransaction : public StartdStepOrderOutboundTransaction {
public:
    VerifyJobOutboundTransaction(ScheddStep* ss, int machineIndex, KvDaemon* d);
    ~VerifyJobOutboundTransaction() override;

    void do_command() override;
    void cancel_requeue() override;

    // The answer read (-1: none).
    int answer = -1;

protected:
    int sendAfterId(KwStream& s) override;

private:
    string dispatchText() const;
};

#endif
