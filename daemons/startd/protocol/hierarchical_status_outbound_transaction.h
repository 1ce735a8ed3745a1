// 158 up the tree: the statuses a node collected for a step (its own
// first, then its children's in the order they first reported), to the
// execution daemon of the node above or to the step's job queue daemon.
// The stream carries the step id, the dispatch time, the statuses, an end
// of record and an empty record; the answer is 1 (taken) or -1 (the peer
// does not hold the step). A refusal, or a peer that cannot be reached,
// hands the statuses once to the job queue daemon
// (HierarchicalStatusFailOutboundTransaction); this one is not sent again.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_HIERARCHICAL_STATUS_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_HIERARCHICAL_STATUS_OUTBOUND_TRANSACTION_H

#include "protocol/hierarchical_report_outbound_transaction.h"

class HierarchicalStatusOutboundTransaction : public HierarchicalReportOutboundTransaction {
public:
    HierarchicalStatusOutboundTransaction(const string& stepId, const string& scheddHost, int dispatchTime);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    // Logs the entry, then merges it (append).
    void appendStatus(KwMachine& m, Status& s);
    // The fail transaction that carries this one's statuses to the job
    // queue daemon, queued; 1 queued. peer names who could not take them.
    int handToSchedd(const char* peer, int refused);

    // The 158 exchange on s, the same from both transactions: 1 when the
    // answer was read (into ack).
    static int exchange(KwStream& s, const string& stepId, int dispatchTime, StatusList* list, const char* peer,
                        int& ack);

    string scheddHost;
    int dispatchTime;
    int removedFromTable;   // the send took the step out of the starter table
};

#endif
