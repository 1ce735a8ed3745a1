// RefetchJobsTx (116): this cluster's negotiator asks the daemon to have
// the central managers of other clusters fetch its jobs again:
//
//   request: int 1 and the cluster names (a routed vector of strings), or
//            int 0 for every cluster;
//   reply:   int 1, end of record.
//
// Each other cluster of the set that is asked for gets a reset
// (RemoteScheddReset, 180) on the queue to its central manager: with 0,
// every scale-across local cluster marked up whose contact is known; with
// names, each named cluster, marked up first (and its contact requested)
// when it was not, and reset when its contact is known.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_REFETCH_JOBS_INBOUND_TX_H
#define VORAX_DAEMONS_SCHEDD_TRANS_REFETCH_JOBS_INBOUND_TX_H

#include "daemon/schedd_commands.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"

class KwMCluster;

class RefetchJobsInboundTx : public InboundCmTransAction {
public:
    RefetchJobsInboundTx(KwStream& s, Machine* m) : InboundCmTransAction(s, m) {}
    void do_command() override;
    // The walk over the other clusters for the request (all: int 0).
    static void refetch(int all, const Vector<string>& names);
};

#endif
