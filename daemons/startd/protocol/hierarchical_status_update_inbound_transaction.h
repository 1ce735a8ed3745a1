// 158 from a child in a step's tree: the statuses of the child's subtree.
// The stream carries the step id, the dispatch time, the statuses and an
// end of record; the answer is 1 when they are taken into the step's
// collection, -1 when not: this node holds no such step (its table, then
// the steps rebuilt from "terminated"), the sender is not a direct child
// of this node in the step's tree, the dispatch time is another one, or
// the first status is not one the collection waits for. A record 27 that
// cannot be written is logged; the report stays taken and is answered 1,
// so the child does not send it again by the job queue daemon's road.
// Served also while the daemon shuts down. The command table admits
// daemons only.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_HIERARCHICAL_STATUS_UPDATE_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_HIERARCHICAL_STATUS_UPDATE_INBOUND_TRANSACTION_H

#include "protocol/hierarchical_update_inbound_transaction.h"

class HierarchicalStatusUpdateInboundTransaction : public HierarchicalUpdateInboundTransaction {
public:
    HierarchicalStatusUpdateInboundTransaction(KwStream& s, Machine* m);
    void do_command() override;

    // Whether the report's first status is one the collection takes: 1 or
    // -1. Under the step's childrenStatusLock.
    static int validReport(StartdStep* s, StatusList& list);
    // The answer to child's report for the step found, the report taken
    // into its collection when it is 1. Takes the step's statusLock (read)
    // and childrenStatusLock.
    static int take(StartdStep* s, const string& child, int dispatchTime, StatusList& list);

    int dispatchTime;
};

#endif
