// The central manager's fair-share order (155 FairShareOrderCmd): RESET (0)
// empties the daemon's fair-share table and its stored copy; RESTORE (1)
// carries a table's name and records that replace the table's content in
// one hold of its lock. The answer is 0 when the order was carried out (an
// unknown order number changes nothing and is answered 0 too), -1 when the
// order number, or a RESTORE's table, could not be read: the table is then
// kept as it was, so the central manager does not count a restore that did
// not happen. Only the current central manager may send it.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_FAIR_SHARE_ORDER_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_FAIR_SHARE_ORDER_INBOUND_TRANSACTION_H

#include "daemon/schedd_commands.h"

class FairShareHashtable;

class FairShareOrderInboundTransaction : public InboundCmTransAction {
public:
    FairShareOrderInboundTransaction(KwStream& s, Machine* m) : InboundCmTransAction(s, m), order(-1) {}
    void do_command() override;
    // The order applied to table t; the answer.
    int apply(FairShareHashtable* t);

    int order;
};

#endif
