// ExtendWallClockLimitsOutboundTransaction (35): a job modification that
// lengthened a running step's wall-clock limits, passed to the execution
// daemon of the step's primary machine while the negotiator runs the API
// scheduler (the execution daemon then moves its watchers). Sends the step
// id, the seconds added, the hard and soft flags and ends the record;
// nothing is read back.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_EXTEND_WALL_CLOCK_LIMITS_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_EXTEND_WALL_CLOCK_LIMITS_OUTBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "trans/outbound_step_trans_action.h"

class ExtendWallClockLimitsOutboundTransaction : public OutboundStepTransAction {
public:
    ExtendWallClockLimitsOutboundTransaction(ScheddStep* ss, long long seconds, int hard, int soft,
                                             const string& machine);
    void do_command() override;

    long long seconds;
    int hard;
    int soft;
    string machineName;
};

#endif
