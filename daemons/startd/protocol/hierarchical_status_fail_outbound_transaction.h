// 158 straight to the job queue daemon, with the statuses a report up the
// tree could not deliver. It is sent again after a failure a bounded
// number of times (never while the daemon shuts down). A job queue daemon
// that does not know the step has it terminated on this node, on the
// queue's thread.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_HIERARCHICAL_STATUS_FAIL_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_HIERARCHICAL_STATUS_FAIL_OUTBOUND_TRANSACTION_H

#include "protocol/hierarchical_report_outbound_transaction.h"

class HierarchicalStatusFailOutboundTransaction : public HierarchicalReportOutboundTransaction {
public:
    HierarchicalStatusFailOutboundTransaction(const string& stepId, int dispatchTime);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;
    void appendStatus(KwMachine& m, Status& s);
    // What a negative answer does: the step is terminated on this node.
    void refusedBySchedd(const char* peer);

    int dispatchTime;
};

#endif
