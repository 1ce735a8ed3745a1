// A fair-share order to one job queue daemon (155): RESET (0), or RESTORE
// (1) with the restored table's name and records. When the daemon
// acknowledges a RESTORE with 0, the restored table is merged into the
// negotiator's table as that daemon's contribution; any other outcome is
// logged and the order dropped.
#ifndef VORAX_DAEMONS_NEGOTIATOR_FAIRSHARE_FAIR_SHARE_ORDER_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_FAIRSHARE_FAIR_SHARE_ORDER_OUTBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class FairShareHashtable;

class FairShareOrderOutboundTransaction : public OutboundTransAction {
public:
    enum { RESET = 0, RESTORE = 1 };
    // Owns the restored table (RESTORE only).
    FairShareOrderOutboundTransaction(int order, const string& schedd, FairShareHashtable* restored);
    ~FairShareOrderOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }

    int fair_share_order;
    string scheddName;
    FairShareHashtable* table;
    int ack;
};

#endif
