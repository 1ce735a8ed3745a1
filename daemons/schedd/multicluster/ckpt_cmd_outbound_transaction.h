// The relay of a checkpoint order of another cluster (CkptOrder, 94) to
// the job queue daemon of this cluster that holds the job (targetSchedd):
// the order, the end of record, one integer (that daemon's
// acknowledgement, not examined). An order whose requester waits for the
// outcome (waitFlag) is answered by the daemon holding the job, with its
// start failure or its progress reports (RemoteCkptUpdate, 146, through
// this daemon); otherwise the origin hears rc 0 and "The remote command
// has been sent to the Schedd in cluster %s.". A failed attempt is sent
// again at most retryLimit times while the order has not reached its
// daemon; then the origin hears 2512-839 naming targetSchedd, -9. Once the
// order's end was flushed it is never sent again (a second order would be
// refused as one in progress, and that refusal would reach the requester):
// the origin hears -9 with the outcome unknown.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_CKPT_CMD_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_CKPT_CMD_OUTBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class CkptParms;

class CkptCmdOutboundTransaction : public OutboundTransAction {
public:
    enum { RETRY_LIMIT = 3 };
    // Takes a reference on the order, stamps 94 into it and seals it.
    explicit CkptCmdOutboundTransaction(CkptParms* parms);
    ~CkptCmdOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

    CkptParms* cmdParms;   // one reference
    int retryCount;
    int retryLimit;
    int resultCode;        // -1 after a failed exchange; not reported
    // The order's end reached the daemon in an attempt.
    int flushed;
    // The origin has been answered (or is answered by the daemon holding
    // the job).
    int answered;
};

#endif
