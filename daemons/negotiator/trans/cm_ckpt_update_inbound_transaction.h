// CkptUpdate (93): the job queue daemon passes on the start and the end of
// a checkpoint of one of its running steps (CmCkptUpdateData says what
// they change). The record is the library's checkpoint report; nothing is
// answered. The report is applied at once, on the connection's thread,
// under Update Queues and the step's write lock. Only the daemon the
// step's job belongs to speaks of its checkpoints: a report from any other
// job queue daemon is logged and changes nothing, as does one for a step
// the negotiator does not hold.
#ifndef VORAX_DAEMONS_NEGOTIATOR_TRANS_CM_CKPT_UPDATE_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_TRANS_CM_CKPT_UPDATE_INBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class CmCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
public:
    CmCkptUpdateInboundTransaction(KwStream& s, Machine* m) : CkptUpdateInboundTransaction(s, m) {}
    // Marks the sending job queue daemon connected (unless it is fenced).
    void log_trans_start() override;
    void do_command() override;
};

#endif
