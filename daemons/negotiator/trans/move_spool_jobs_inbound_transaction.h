// MoveSpoolJobs (156) from a job queue daemon that took over one job of a
// fenced daemon's spool: the job and its steps now belong to the sender.
// The record is the job identifier, the old daemon's host and the new
// daemon's host (the sender's own machine); the answer is one integer:
//   1  the job was found and re-homed
//   2  no job of that identifier is held here
//   3  no machine record for the new host, or the new host is not the
//      sending machine
//   4  the old daemon is not fenced
//   5  the new daemon is fenced
// Only 1 changes anything. An incomplete record gets no answer.
#ifndef VORAX_DAEMONS_NEGOTIATOR_TRANS_MOVE_SPOOL_JOBS_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_TRANS_MOVE_SPOOL_JOBS_INBOUND_TRANSACTION_H

#include "trans/negotiator_cmd.h"

class MoveSpoolJobsInboundTransaction : public InboundScheddTransAction {
public:
    MoveSpoolJobsInboundTransaction(KwStream& s, Machine* m) : InboundScheddTransAction(s, m) {}
    ~MoveSpoolJobsInboundTransaction() override = default;
    void do_command() override;
};

#endif
