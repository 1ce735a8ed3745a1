// RefetchJobsTx (116): asks a job queue daemon to have the central
// managers of other clusters fetch its jobs again:
//
//   request: int 1 and the cluster names (a routed vector of strings), or
//            int 0 for every cluster; end of record;
//   reply:   one record holding one int.
//
// A failed send is repeated while the daemon's machine carries the mark
// that its job queue daemon is up.
#ifndef VORAX_DAEMONS_NEGOTIATOR_TRANS_REFETCH_JOBS_OUTBOUND_TX_H
#define VORAX_DAEMONS_NEGOTIATOR_TRANS_REFETCH_JOBS_OUTBOUND_TX_H

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"
#include "kwapi/trans/trans_action.h"

class RefetchJobsOutboundTx : public OutboundTransAction {
public:
    RefetchJobsOutboundTx();
    void do_command() override;
    _reinit_rc reInit(int) override;

    Vector<string> clusters;
};

#endif
