// The start order of a step to the execution daemon of one of its
// machines (JobStart, 3, route kinds 2 to 4): the step's job, then the
// execution daemon's int answer: -1 the step was already dispatched there,
// 0 it cannot start the step, any other value accepted. A refused or
// undeliverable order rejects the step on that machine.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_JOB_START_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_JOB_START_OUTBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class ScheddStep;

class JobStartOutboundTransaction : public OutboundTransAction {
public:
    // Takes a step reference for its life.
    JobStartOutboundTransaction(ScheddStep* s, const string& machine);
    ~JobStartOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;
    void cancel() override;

    ScheddStep* step;
    string machineName;
    int tries;
    int maxTries;
    int answer;
};

#endif
