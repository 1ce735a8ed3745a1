// The transactions that carry a job to another cluster.
//
//   SubmitRemoteJobOutboundTransaction (RemoteJobCmd, 137): from an
//     outbound job queue daemon of the job's cluster to an inbound one of
//     the target cluster, on the cross-cluster queue: the job, its
//     executables, its job command file and its cluster input files, and
//     the receiver's three replies.
//   ForwardRemoteJobOutboundTransaction (ForwardRemoteJobCmd, 138): to an
//     outbound job queue daemon of this cluster, which sends it on; the
//     job as a submission of the submit command.
//   RemoteOnLocalOutboundTransaction: what an inbound daemon does with a
//     received job, done here (this daemon is the target's inbound one),
//     on this daemon's local queue.
//
// A candidate that cannot be reached is tried six times in all, then the
// next one (reQueueTx); after the last the submitter hears 2539-837 and the
// job goes (cleanupJob). A job the hand-over took leaves this daemon
// (cleanupJob 0), but the daemon that owns a moved job keeps it.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_REMOTE_JOB_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_REMOTE_JOB_OUTBOUND_TRANSACTION_H

#include "foundation/containers/simple_vector.h"
#include "kwapi/trans/trans_action.h"

class ClusterInfo;
class Job;
class KwMachine;
class ScheddJob;

class RemoteJobOutboundTransaction : public OutboundTransAction {
public:
    RemoteJobOutboundTransaction(int code, SocketType type, ScheddJob* job, const SimpleVector<KwMachine*>& schedds,
                                 const string& requester);
    // A copy for a local acceptance: the same job (a reference of its own),
    // requester, candidates and position; nothing of the attempts.
    explicit RemoteJobOutboundTransaction(RemoteJobOutboundTransaction& other);
    ~RemoteJobOutboundTransaction() override;

    // 1 the same candidate again (six attempts in all), 2 handed on to the
    // next one, 0 given up (the submitter told, the job removed).
    _reinit_rc reInit(int attempts) override;
    // Queues the transaction on the next candidate: 2, or 0 when none is
    // left.
    virtual int reQueueTx() { return 0; }
    // After the hand-over (0) or its failure (-1): the local copy goes, but
    // a moved job stays with the daemon that owns it (held after a failure).
    void cleanupJob(int rc);
    // A failed distribution of a scale-across job, to the central manager.
    void reportDistributeFail(string cluster, int reason);
    // The message to the submitter of the job (the answer road).
    void toSubmitter(int returnType, int dataType, int code, int rc, const string& text);

    int retryCount;
    int maxRetries;
    int scheddIndex;
    SimpleVector<KwMachine*> scheddList;
    ScheddJob* scheddJob;
    Job* job;
    ClusterInfo* clusterInfo;
    string requester;
    string message;
    string jobId;
    string currentSchedd;
    int returnCmd;
    int distributing;
    string distributeCluster;
};

class SubmitRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    SubmitRemoteJobOutboundTransaction(ScheddJob* job, const SimpleVector<KwMachine*>& schedds, const string& requester);
    void do_command() override;
    int reQueueTx() override;
};

class ForwardRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    ForwardRemoteJobOutboundTransaction(ScheddJob* job, const SimpleVector<KwMachine*>& schedds,
                                        const string& requester);
    void do_command() override;
    int reQueueTx() override;
    // Its own failure: 2512-374 to the submitter, the job removed.
    void fail(const char* fn);
};

class RemoteOnLocalOutboundTransaction : public RemoteJobOutboundTransaction {
public:
    RemoteOnLocalOutboundTransaction(ScheddJob* job, const SimpleVector<KwMachine*>& schedds, const string& requester);
    explicit RemoteOnLocalOutboundTransaction(RemoteJobOutboundTransaction& other);
    void do_command() override;

    KwMachine* localMachine;
};

#endif
