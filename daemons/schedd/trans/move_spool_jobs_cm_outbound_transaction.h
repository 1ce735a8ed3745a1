// MoveSpoolJobs (156) to the negotiator: a moved job's new schedd host.
// The negotiator rules on the move (the source daemon must be fenced, this
// one must not be); after its yes the job's execution daemons are told
// and the move of the job completes (KvDaemon::checkMoveSpoolStartdCompletion).
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_MOVE_SPOOL_JOBS_CM_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_MOVE_SPOOL_JOBS_CM_OUTBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class KvJob;

// The job id, the source host and this daemon's machine; the negotiator
// answers 1 (taken), 2 (job unknown), 3 (this machine unknown), 4 (source
// not fenced) or 5 (this machine fenced). Tried four times in all; after
// that the move goes on and the negotiator is reset after the last job.
class MoveSpoolJobsCMOutboundTransaction : public OutboundTransAction
{
public:
    // Holds one reference on the job for its life.
    MoveSpoolJobsCMOutboundTransaction(KvJob* j, const string& sourceHost, int last);
    ~MoveSpoolJobsCMOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

    KvJob* job;
    string originalScheddHost;
    int lastJob;
    int retryCount;
    int retryLimit;
};

#endif
