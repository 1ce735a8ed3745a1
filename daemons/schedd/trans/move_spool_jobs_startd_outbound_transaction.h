// MoveSpoolJobs (156) to an execution daemon: a moved step's new schedd
// host. One per step and machine; the answer counts the machine as told
// (1, 3) or has the step forced by its state there (2, or no answer after
// four tries).
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_MOVE_SPOOL_JOBS_STARTD_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_MOVE_SPOOL_JOBS_STARTD_OUTBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class KvJob;
class KwMachine;

// The step id, this daemon's machine and, to a daemon of protocol 160 or
// later, the step's dispatch time; answered 1 (updated), 2 (the step is
// not there) or 3 (the step has ended there).
class MoveSpoolJobsStartdOutboundTransaction : public OutboundTransAction
{
public:
    // Holds one reference on the job and one on the machine for its life.
    MoveSpoolJobsStartdOutboundTransaction(KvJob* j, const string& step, int dispatch, int last, KwMachine* dest);
    ~MoveSpoolJobsStartdOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

    KvJob* job;
    string stepId;
    int dispatchTime;
    string message;
    int retryCount;
    int retryLimit;
    int lastJob;
    KwMachine* machine;
};

#endif
