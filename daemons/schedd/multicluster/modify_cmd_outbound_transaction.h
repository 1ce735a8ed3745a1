// The relay of a modify request of another cluster (35) to this cluster's
// central manager: the record, the end of record, one integer; an answer
// other than 0 is followed by the central manager's per-step answer (the
// acknowledgements, the step identifiers and, from a central manager above
// protocol 149, the error messages), which the origin gets in a
// ModifyReturnData with rc -2; 0 answers rc 0 and "The remote command has
// been sent to the central manager in cluster %s.". The relay owns the
// record and each reply it makes. A failed attempt is sent again at most
// retryLimit times while the record has not reached the central manager;
// once its end was flushed a wall-clock extension could be applied twice,
// so the origin hears -1 with the outcome unknown. Giving up before that:
// 2539-849, -1.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_MODIFY_CMD_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_MODIFY_CMD_OUTBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class CmdParms;
class ReturnData;

class ModifyCmdOutboundTransaction : public OutboundTransAction {
public:
    enum { RETRY_LIMIT = 3 };
    explicit ModifyCmdOutboundTransaction(CmdParms* parms);
    ~ModifyCmdOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

    CmdParms* cmdParms;   // one reference
    int retryCount;
    int retryLimit;
    // 0 accepted, -2 the central manager's error answer, -1 a failed
    // exchange (never reported).
    int resultCode;
    int flushed;
    int answered;
};

#endif
