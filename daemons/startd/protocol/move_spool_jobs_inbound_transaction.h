// 156 "MoveSpoolJobsCmd": a job's spool has moved to another job queue
// daemon, which names itself as the new schedd host of one of its steps.
// The step id, the new host and, from a sender of protocol 160 or later,
// the step's dispatch time are read; one int is answered: 1 the step was
// found and now reports to the new host (its starter is told), 2 it is not
// here (or the step here is another dispatch of it, which is then ended),
// 3 it has ended here (its final status goes to the new host).
//
// The code's class admits a daemon of a job queue daemon's machine only;
// the handler then hears the move only from the machine it names: a
// request whose new host is not the sending machine is refused, logged,
// left unanswered, and no step changes.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_MOVE_SPOOL_JOBS_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_MOVE_SPOOL_JOBS_INBOUND_TRANSACTION_H

#include "protocol/inbound_startd.h"

class MoveSpoolJobsInboundTransaction : public InboundStartd {
public:
    MoveSpoolJobsInboundTransaction(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
    // The answers.
    enum { STEP_UPDATED = 1, STEP_NOT_FOUND = 2, STEP_TERMINATED = 3 };
};

#endif
