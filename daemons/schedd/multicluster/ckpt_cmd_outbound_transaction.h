// The relay of a checkpoint request of another cluster to the daemon of
// this cluster that carries it out. Not built in this release: the
// request is answered as not available.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_CKPT_CMD_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_CKPT_CMD_OUTBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class CmdParms;

class CkptCmdOutboundTransaction : public OutboundTransAction {
public:
    CkptCmdOutboundTransaction(CmdParms* parms);
    ~CkptCmdOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
    CmdParms* cmdParms;
};

#endif
