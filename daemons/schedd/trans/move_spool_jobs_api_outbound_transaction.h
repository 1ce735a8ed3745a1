// MoveSpoolJobs (156) to an interactive job's API process: the job's new
// schedd host once its move is complete. An API process that cannot be
// told after four tries has the job completed on its machines.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_MOVE_SPOOL_JOBS_API_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_MOVE_SPOOL_JOBS_API_OUTBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class KvJob;

// The job id and this daemon's machine; the API process answers 1.
class MoveSpoolJobsAPIOutboundTransaction : public OutboundTransAction {
public:
    // Holds one reference on the job for its life.
    explicit MoveSpoolJobsAPIOutboundTransaction(KvJob* j);
    ~MoveSpoolJobsAPIOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

    KvJob* job;
    int retryCount;
    int retryLimit;
};

#endif
