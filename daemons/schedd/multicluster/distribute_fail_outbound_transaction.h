// DistributeFailOutboundTransaction (DistributeFailCmd, 183): the report
// to this cluster's central manager that the distribution of a
// scale-across job to one cluster failed (reason 0) or is to be tried
// again (reason 1). Sent at most six times.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_DISTRIBUTE_FAIL_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_DISTRIBUTE_FAIL_OUTBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class DistributeFailOutboundTransaction : public OutboundTransAction {
public:
    DistributeFailOutboundTransaction(const string& stepId, const string& cluster, int reason);
    void do_command() override;
    _reinit_rc reInit(int attempts) override;

    string stepId;
    string clusterName;
    int reason;
    int retryCount;
    int retryLimit;
};

#endif
