// DistributeJobOutboundTransaction (DistributeJobCmd, 173): the main
// cluster's order to the job queue daemon that holds a scale-across job to
// send it to the named local clusters:
//
//   string job id, string array of cluster names, end of record;
//   answer: int (0 taken), the rest of its record skipped.
//
// A non-zero answer sends every named cluster of the job's first step back
// to NOT_SENT (it is sent again in a later cycle). After four failed sends
// the order is given up and the clusters wait for their time-out. The
// transaction holds a reference on its job for its whole life.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_DISTRIBUTE_JOB_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_DISTRIBUTE_JOB_OUTBOUND_TRANSACTION_H

#include "foundation/wire/vector.h"
#include "kwapi/trans/trans_action.h"

class cmJob;

class DistributeJobOutboundTransaction : public OutboundTransAction {
public:
    DistributeJobOutboundTransaction(cmJob* job, const Vector<string>& clusters);
    ~DistributeJobOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

    int _retry_count;
    int _max_retries;
    cmJob* _job;
    Vector<string> _cluster_names;
    // The answer of the last exchange (-1 before one was read).
    int _acknowledgement = -1;

private:
    // The job queue daemon did not take the order.
    void refused();
};

#endif
