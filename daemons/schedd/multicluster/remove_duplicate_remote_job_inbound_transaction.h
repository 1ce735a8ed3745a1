// RemoveDuplicateRemoteJobCmd (148), from this cluster's central manager:
// a job this daemon sent to another cluster met a job of the same
// identifier there. Its user hears so by mail on the submitting cluster,
// and every step of the job is removed. A job without a multicluster
// record is not one that went to another cluster: it is logged and kept.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_REMOVE_DUPLICATE_REMOTE_JOB_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_REMOVE_DUPLICATE_REMOTE_JOB_INBOUND_TRANSACTION_H

#include "daemon/schedd_commands.h"

class RemoveDuplicateRemoteJobInboundTransaction : public InboundCmTransAction {
public:
    RemoveDuplicateRemoteJobInboundTransaction(KwStream& s, Machine* m) : InboundCmTransAction(s, m) {}
    void do_command() override;
};

#endif
