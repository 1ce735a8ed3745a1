// DistributeJobInboundTransaction: DistributeJobCmd (173), the central
// manager's order to send a scale-across job held here to the named
// clusters:
//
//   string job id, an array of cluster names;
//   answer: int 0 done (a cluster that cannot be served is reported on
//   its own with DistributeFailCmd, 183), 1 no such job, 2 the job has no
//   cluster information, 3 no multicluster environment here.
//
// Each cluster served gets the job as a remote job submission (137) to
// the first of its inbound hosts, and every step of the job lists the
// clusters served. The command table takes it only from this cluster's
// central manager.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_DISTRIBUTE_JOB_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_DISTRIBUTE_JOB_INBOUND_TRANSACTION_H

#include "daemon/schedd_commands.h"
#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"

class Job;
class KwMCluster;
class KwMachine;
class ScheddJob;

class DistributeJobInboundTransaction : public InboundCmTransAction {
public:
    DistributeJobInboundTransaction(KwStream& s, Machine* m) : InboundCmTransAction(s, m) {}
    ~DistributeJobInboundTransaction() override;
    void do_command() override;
    // Sends the job to each named cluster of local's set; always 0.
    int distributeJob(KwMCluster* local);

    string jobId;
    ScheddJob* scheddJob = nullptr;
    Job* job = nullptr;
    Vector<string> clusterNames;
    // The answer written (-1: none).
    int answer = -1;

    // When set, the remote-job orders go to this sink instead of the
    // cross-cluster queue (it takes them over); for a daemon run inside a
    // test program.
    static int (*remoteJobSink)(KwMachine* m, OutboundTransAction* t);
};

#endif
