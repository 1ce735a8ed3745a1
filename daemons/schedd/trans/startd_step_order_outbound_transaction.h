// StartdStepOrderOutboundTransaction: an order about one step to the
// execution daemon of one of its machines (remove 53, verify 55, vacate
// 56, preempt 95, resume 96; complete 89 writes its own lines), queued on
// that machine's queue. Each sends the step id,
// the fields of its own that follow it (sendAfterId) and ends the record;
// what follows is the order's own. The machine named in the log is
// the entry of the step's machine list at the order's index.
//
// An order whose send fails is tried again within the queue's retry bound
// (the base rule of reInit); when the queue gives it up, cancel_requeue
// logs that and the step keeps the state it is in until its machines
// report. Vacate, remove and complete override both with their own
// bounds and outcomes.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_STARTD_STEP_ORDER_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_STARTD_STEP_ORDER_OUTBOUND_TRANSACTION_H

#include "trans/outbound_step_trans_action.h"

class KwStream;

class KvDaemon;

class StartdStepOrderOutboundTransaction : public OutboundStepTransAction {
public:
    // code: CMD_KillJob, CMD_VerifyJob, CMD_VacateJob, CMD_PreemptJob,
    // CMD_JobResume or CMD_CompleteJob, whose log lines the order writes.
    StartdStepOrderOutboundTransaction(int code, ScheddStep* ss, int machineIndex, KvDaemon* d, int requeueMode);

    // Sends the step id and ends the record; nothing is read back.
    void do_command() override { status = sendStepId(); }
    void cancel_requeue() override;

    int machineIndex;
    KvDaemon* daemon;

protected:
    const char* machineName() const;
    // Logs the enqueue line, sends the step id and what sendAfterId adds
    // and ends the record; 1 when all went out, else 0 with the failure
    // logged.
    int sendStepId();
    // The order's fields after the step id: 1 when they went out, else 0
    // with the failure logged. None here.
    virtual int sendAfterId(KwStream&) { return 1; }

private:
    // An order's log lines (format, then its arguments): enqueued (step,
    // machine; null: not logged), the id not sent (step, machine, errno), the end of the
    // record not sent (machine, errno; null: not logged) and the order
    // given up by the queue (step, machine; null: not logged).
    struct Lines {
        const char* enqueued;
        const char* noId;
        const char* noEnd;
        const char* givenUp;
    };
    static const Lines& linesOf(int code);
    const Lines& lines;
};

#endif
