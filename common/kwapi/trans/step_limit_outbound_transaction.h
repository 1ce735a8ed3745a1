// StepLimitCmd (code 90) over a stream socket: a step reached one of its
// wall-clock limits. The execution daemon that watches the limits tells the
// central manager; the central manager tells the execution daemon of the
// step's first machine, which acts on it. Both send the same record: the
// step identifier, then the limit type (2 hard, 3 soft); the peer answers
// one integer (1 when it knows the step), whose value plays no part here.
#ifndef VORAX_KWAPI_TRANS_STEP_LIMIT_OUTBOUND_TRANSACTION_H
#define VORAX_KWAPI_TRANS_STEP_LIMIT_OUTBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class StepLimitOutboundTransaction : public OutboundTransAction {
public:
    enum { LIMIT_WALL_CLOCK_HARD = 2, LIMIT_WALL_CLOCK_SOFT = 3 };

    // source, target: the KW_RouteDaemon of the sender and the receiver.
    StepLimitOutboundTransaction(int limitType, const string& stepId, int source, int target);
    ~StepLimitOutboundTransaction() override;
    void do_command() override;

    // "Hard Wall Clock" for type 2, else "Soft Wall Clock".
    static const char* limitName(int limitType);

    int limitType;
    string stepId;
    // The peer's answer once it was read (-1 until then).
    int ack;
};

#endif
