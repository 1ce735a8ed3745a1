// VimbreEventOutboundTransaction: a step's state for the API process of
// its interactive job (VimbreEvent, 29), queued on the job's submitting
// machine to the job's API port: the job identifier, the step identifier
// and the step itself, answered with one integer that is read and not
// used. A notice that cannot be delivered is sent twice more, then given
// up. The transaction holds a reference on the step record (its base) and
// one on the job record.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_VIMBRE_EVENT_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_VIMBRE_EVENT_OUTBOUND_TRANSACTION_H

#include "trans/outbound_step_trans_action.h"

class KvDaemon;
class ScheddJob;

class VimbreEventOutboundTransaction : public OutboundStepTransAction {
public:
    enum { ATTEMPT_LIMIT = 2 };
    VimbreEventOutboundTransaction(ScheddStep* ss, KvDaemon& d);
    ~VimbreEventOutboundTransaction() override;

    void do_command() override;
    // 1 (send again) for the first two failures, 0 (give up) after.
    _reinit_rc reInit(int attempts) override;

    KvDaemon& daemon;
    int attempts = 0;
    int attemptLimit = ATTEMPT_LIMIT;
    int answer = -2;   // the API process's answer (-2: none read)

protected:
    ScheddJob* jobRecord;
    // The submitting host ("unknown" without a job) and the API port (-1).
    const char* apiHost() const;
    int apiPort() const;
};

#endif
