// ScheddHoldOutboundTransaction: the job queue daemon's own hold request
// (Hold, 40) to the negotiator: a KwHoldParms naming the step (or the
// job), answered with one integer (0 taken, -1 refused; either ends it).
// Without an answer it is sent again, six times in all, then given up.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_SCHEDD_HOLD_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_SCHEDD_HOLD_OUTBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class KwHoldParms;

class ScheddHoldOutboundTransaction : public OutboundTransAction {
public:
    enum { RETRY_LIMIT = 5 };
    // Takes a reference on the record.
    explicit ScheddHoldOutboundTransaction(KwHoldParms* p);
    ~ScheddHoldOutboundTransaction() override;

    void do_command() override;
    _reinit_rc reInit(int attempts) override;

    KwHoldParms* parms;
    int attempts = 0;
    int answer = -2;   // the negotiator's answer (-2: none read)

private:
    const char* stepName() const;
};

#endif
