// VerifyStartdCmd (code 50) to an execution daemon: the negotiator asks a
// machine that came back after it was reported down, or whose initiator
// counts do not add up, to send the status of its active steps again.
// The record is the command code alone; nothing is read back.
#ifndef VORAX_DAEMONS_NEGOTIATOR_TRANS_VERIFY_JOBS_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_TRANS_VERIFY_JOBS_OUTBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class VerifyJobsOutboundTransaction : public OutboundTransAction {
public:
    VerifyJobsOutboundTransaction();
    void do_command() override;
};

#endif
