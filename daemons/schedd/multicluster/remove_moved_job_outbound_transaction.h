// RemoveMovedJobOutboundTransaction (RemoveMovedJobCmd, 144): tells the
// job queue daemon that holds a moved job on its source cluster how its
// submission on the target cluster ended (0 accepted). The job
// identifier, the result, end of record; the answer one int, anything but
// 1 a failed attempt; at most six attempts.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_REMOVE_MOVED_JOB_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_REMOVE_MOVED_JOB_OUTBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class RemoveMovedJobOutboundTransaction : public OutboundTransAction {
public:
    RemoveMovedJobOutboundTransaction(const string& jobId, int result);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

    string jobId;
    int result;
    int retryCount;
    int retryLimit;
};

#endif
