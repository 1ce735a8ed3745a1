// RemoveDuplicateRemoteJobCmd (148) to the job queue daemon that sent a job
// of another cluster whose identifier a different held job already has:
// the identifier, end of record; the answer one int, anything but 1 a
// failed attempt; at most five resends.
#ifndef VORAX_DAEMONS_NEGOTIATOR_TRANS_REMOVE_DUPLICATE_REMOTE_JOB_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_TRANS_REMOVE_DUPLICATE_REMOTE_JOB_OUTBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class RemoveDuplicateRemoteJobOutboundTransaction : public OutboundTransAction {
public:
    enum { RETRY_LIMIT = 5 };
    explicit RemoveDuplicateRemoteJobOutboundTransaction(const string& jobId);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

    string _job_id;
    int _retry_count;
    int _max_retries;
};

#endif
