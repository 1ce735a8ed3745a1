// SendDaemonsRunsHere (169): a master tells the negotiator whether an
// execution daemon and a job queue daemon run on its machine. The two
// integers are stored in the machine's startd_runs_here and
// schedd_runs_here (-1 for a value that could not be read); nothing is
// answered. The values are kept for scale-across scheduling, which does
// not read them in this release.
#ifndef VORAX_DAEMONS_NEGOTIATOR_TRANS_SEND_CM_DAEMONS_RUNS_HERE_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_TRANS_SEND_CM_DAEMONS_RUNS_HERE_INBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class SendCMDaemonsRunsHereInboundTransaction : public InboundTransAction {
public:
    SendCMDaemonsRunsHereInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

#endif
