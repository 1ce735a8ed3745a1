// 160 from a child in a step's tree: the accounting of the child's
// subtree for one cycle. The stream carries the step id, the statuses
// (each with its usage) and an end of record; the answer is 1 when they
// are taken into the step's accounting cycle, -1 when this node holds no
// such step or the sender is not a direct child of this node in the
// step's tree; it is given once they are taken. Served also while the
// daemon shuts down. The command table admits daemons only.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_HIERARCHICAL_ACCT_UPDATE_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_HIERARCHICAL_ACCT_UPDATE_INBOUND_TRANSACTION_H

#include "protocol/hierarchical_update_inbound_transaction.h"

class HierarchicalAcctUpdateInboundTransaction : public HierarchicalUpdateInboundTransaction {
public:
    HierarchicalAcctUpdateInboundTransaction(KwStream& s, Machine* m);
    void do_command() override;
    // child's accounting into the step's cycle (an empty child: refused,
    // -1); 1 taken. Takes the step's statusLock (read) and
    // childrenStatusLock.
    static int take(StartdStep* s, const string& child, StatusList& list);
};

#endif
