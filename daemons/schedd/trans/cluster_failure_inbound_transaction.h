// ClusterFailure (187): the negotiator tells this daemon that a cluster's
// central manager was marked down and which steps waited on it:
//
//   request: string the cluster's name, the step ids (a routed vector of
//            strings);
//   reply:   int 1, end of record.
//
// The acknowledgement goes before anything changes; then the cluster's up
// mark is cleared (a name not configured changes no mark) and the steps
// are vacated on a thread of their own, one step lock at a time. A request
// that cannot be read is not answered and changes nothing.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_CLUSTER_FAILURE_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_CLUSTER_FAILURE_INBOUND_TRANSACTION_H

#include "daemon/schedd_commands.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"

class ClusterFailureInboundTransaction : public InboundCmTransAction {
public:
    ClusterFailureInboundTransaction(KwStream& s, Machine* m) : InboundCmTransAction(s, m) {}
    void do_command() override;
    // Clears the named cluster's up mark, when it is configured.
    static void markDown(const string& clusterName);

    string _cluster_name;
};

#endif
