// 160 straight to the job queue daemon, with the accounting a report up
// the tree could not deliver. A final accounting (one that carries an
// ended step) is sent again after a failure a bounded number of times,
// never while the daemon shuts down; a passing one is not: the next cycle
// carries newer usage. A negative answer is logged only.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_HIERARCHICAL_ACCT_FAIL_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_HIERARCHICAL_ACCT_FAIL_OUTBOUND_TRANSACTION_H

#include "protocol/hierarchical_report_outbound_transaction.h"

class HierarchicalAcctFailOutboundTransaction : public HierarchicalReportOutboundTransaction {
public:
    explicit HierarchicalAcctFailOutboundTransaction(const string& stepId);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    void appendAcct(KwMachine& m, Status& s);
};

#endif
