// 160 up the tree: the accounting (each machine's status with its usage)
// a node collected for a step in one cycle, to the execution daemon of the
// node above or to the step's job queue daemon. The stream carries the
// step id, the statuses and an end of record; the answer is 1 (taken) or
// -1 (the peer does not hold the step). A refusal, or a peer that cannot
// be reached, hands the accounting once to the job queue daemon
// (HierarchicalAcctFailOutboundTransaction).
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_HIERARCHICAL_ACCT_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_HIERARCHICAL_ACCT_OUTBOUND_TRANSACTION_H

#include "protocol/hierarchical_report_outbound_transaction.h"

class HierarchicalAcctOutboundTransaction : public HierarchicalReportOutboundTransaction {
public:
    HierarchicalAcctOutboundTransaction(const string& stepId, const string& scheddHost);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    void appendAcct(KwMachine& m, Status& s);
    // The accounting handed to the job queue daemon in a fail transaction;
    // 1 queued.
    int handToSchedd(const char* fn, const char* peer, int refused);

    // The 160 exchange on s, the same from both transactions (their texts
    // for the list and the end of record): 1 when the answer was read.
    static int exchange(KwStream& s, const string& stepId, StatusList* list, const char* fn, const char* listText,
                        const char* endText, const char* peer, int& ack);

    string scheddHost;
};

#endif
