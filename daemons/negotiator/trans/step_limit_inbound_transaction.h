// StepLimitCmd (90) from an execution daemon: one of the step's machines
// saw the step run out of a wall-clock limit. The record is the step
// identifier, then the limit type (2 hard, any other value soft); the
// answer is one integer, 1 when the report is taken. A taken report
// marks a soft limit on the step and passes the order on to the execution
// daemon of the step's first machine, whichever machine reported it. A
// report for an unknown step, or from a machine the step does not use, is
// logged and answered 0; nothing is sent on.
#ifndef VORAX_DAEMONS_NEGOTIATOR_TRANS_STEP_LIMIT_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_TRANS_STEP_LIMIT_INBOUND_TRANSACTION_H

#include "trans/collector_cmd.h"
#include "foundation/containers/kw_string.h"

class StepLimitInboundTransaction : public InboundColTransAction {
public:
    StepLimitInboundTransaction(KwStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;

    string stepId;
    int limitType = 0;
    const char* limitName = "";
};

#endif
