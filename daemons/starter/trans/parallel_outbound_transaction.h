// The outbound transactions of parallel steps: the full job from the job
// queue daemon (88), the master starter's listen port (164) and a step's
// removal (166) to the job queue daemon, and a task's end to the master
// starter (168).
#ifndef VORAX_DAEMONS_STARTER_TRANS_PARALLEL_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTER_TRANS_PARALLEL_OUTBOUND_TRANSACTION_H

#include "trans/starter_outbound_transaction.h"

class JobMgr;

// 88 to the job queue daemon: step id; the answer 1 (or 0 for a step it
// does not give) in a record of its own; after 1 the job as an element
// (route word SCHEDD_JOB_ROUTE) in the next record, acknowledged with 1.
class SendJobStepScheddOutboundTransaction : public StarterOutboundTransaction {
public:
    enum : unsigned int { SCHEDD_JOB_ROUTE = 0x25000058u };
    explicit SendJobStepScheddOutboundTransaction(const string& stepId);
    ~SendJobStepScheddOutboundTransaction() override;
    void do_command() override;
    const char* transName() override { return "SendJobStep"; }
    string stepId;
    // The job received, with a reference the transaction holds.
    Job* job;
};

// 164: step id and the master listen port; no answer.
class MpichReadyOutboundTransaction : public StarterOutboundTransaction {
public:
    MpichReadyOutboundTransaction(const string& stepId, int port);
    void do_command() override;
    const char* transName() override { return "MpichReady"; }
    string stepId;
    int masterPort;
};

// 166: step id and the reason; no answer.
class MpichTerminateStepOutboundTransaction : public StarterOutboundTransaction {
public:
    MpichTerminateStepOutboundTransaction(const string& stepId, const string& message);
    void do_command() override;
    const char* transName() override { return "MpichTerminateStep"; }
    string stepId;
    string message;
};

// 168: task id, wait status and the limit flag to the master starter. A
// task that ended without a signal is reported once; a signalled one is
// retried up to the limit, after which this machine's part of the step is
// removed.
class SendTaskStatusOutboundTransaction : public StarterOutboundTransaction {
public:
    SendTaskStatusOutboundTransaction(JobMgr* mgr, int taskId, int waitStatus, int limitFlag);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    const char* transName() override { return "Task Status"; }
    JobMgr* jobMgr;
    int taskId;
    int waitStatus;
    int limitFlag;
};

#endif
