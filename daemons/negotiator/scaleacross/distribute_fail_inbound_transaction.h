// DistributeFailInboundTransaction (DistributeFailCmd, 183): a job queue
// daemon could not pass a scale-across job on to one cluster:
//
//   string step id, int reason (1 try again later, else failed), string
//   cluster name; answered with the int 1.
//
// The step's entry for that cluster goes from SENT back to NOT_SENT
// (reason 1) or to TIMEOUT, and the waiting dispatcher wakes. Only the job
// queue daemon that holds the step's job may report on it: a report from
// any other machine is logged and changes nothing.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_DISTRIBUTE_FAIL_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_DISTRIBUTE_FAIL_INBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class DistributeFailInboundTransaction : public InboundTransAction {
public:
    DistributeFailInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

#endif
