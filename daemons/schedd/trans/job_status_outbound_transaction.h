// The step state reports to the negotiator: the step id, its dispatch
// time and, by kind, the completion code (CMCompletion), the rejecting
// machine (CMReject) or, for JobVacated to a negotiator above protocol
// 191, the vacate-and-hold indicator. The negotiator answers one int.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_JOB_STATUS_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_JOB_STATUS_OUTBOUND_TRANSACTION_H

#include "trans/outbound_step_trans_action.h"

// A report carries no step record: it holds no step reference and is not
// among the step's active transactions.
class JobStatusOutboundTransaction : public OutboundStepTransAction {
public:
    JobStatusOutboundTransaction(int code, const string& stepId, int dispatchTime);
    void do_command() override;
    // A report is offered until the negotiator has it.
    _reinit_rc reInit(int) override { return REINIT_RESEND; }

    // The lines a report logs while it is sent, one set per kind.
    struct Texts {
        const char* sending;
        const char* stepId;
        const char* dispatch;
        const char* endOfRecord;
        const char* acknowledgement;
    };
    virtual const Texts& texts() const;

    // The class field after the dispatch time; 1 when written, else the
    // failure is logged.
    virtual int sendClassField(KwStream& s);

    string stepId;
    int dispatchTime;
    int vacateHold;
    int answer;   // the acknowledgement read (-100: none)
};

class CMCompletionOutboundTransaction : public JobStatusOutboundTransaction {
public:
    // code: JobCompleted to this cluster's negotiator, RemoteJobCompleted
    // to another cluster's.
    CMCompletionOutboundTransaction(const string& stepId, int dispatchTime, int completion,
                                    int code = CMD_JobCompleted)
        : JobStatusOutboundTransaction(code, stepId, dispatchTime), completionCode(completion)
    {
    }
    const Texts& texts() const override;
    int sendClassField(KwStream& s) override;
    int completionCode;
};

class CMRejectOutboundTransaction : public JobStatusOutboundTransaction {
public:
    // code: JobRejected, or RemoteJobRejected to another cluster's
    // negotiator.
    CMRejectOutboundTransaction(const string& stepId, int dispatchTime, const string& machine,
                                int code = CMD_JobRejected)
        : JobStatusOutboundTransaction(code, stepId, dispatchTime), rejectMachine(machine)
    {
    }
    const Texts& texts() const override;
    int sendClassField(KwStream& s) override;
    string rejectMachine;
};

#endif
