// The reception of a job from another cluster (RemoteJobCmd, 137, from an
// outbound job queue daemon of the sending cluster: the REMOTE_CLUSTER
// peer rule names that cluster) and of a job forwarded inside this cluster
// (ForwardRemoteJobCmd, 138, from one of its job queue daemons).
//
// RemoteJobInboundTransaction checks the job against this daemon (drain,
// its inbound role for the sending cluster, which must be the peer's),
// files it under a new job number, receives its executables and job
// command file, rebuilds its credential by the (mapped) name, admits its
// user, has its command file re-parsed as the user (the user proxy), takes
// its input files and accepts it (processRemoteJob). Every outcome is an
// acknowledgement on the connection and a record for the submitter.
// Receptions of one job never overlap (InboundRemoteJobList).
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_REMOTE_JOB_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_REMOTE_JOB_INBOUND_TRANSACTION_H

#include <list>
#include <string>

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class ClusterInfo;
class Job;
class KwMachine;
class ScheddJob;

class RemoteJobInboundTransaction : public InboundTransAction {
public:
    RemoteJobInboundTransaction(KwStream& s, Machine* m);
    ~RemoteJobInboundTransaction() override;
    void do_command() override;
    // What the reception filed so far goes: the spool files, the job.
    void cleanupJob();

    // One reception per job identifier at a time: a guard that waits
    // while another reception of the identifier runs.
    class InboundRemoteJobList {
    public:
        explicit InboundRemoteJobList(const string& id);
        ~InboundRemoteJobList();
        static bool init();
        static bool tryAddJob(const string& id);
        static bool addJob(const string& id);
        static bool removeJob(const string& id);

    private:
        string guarded;
    };

    int ackValue;
    int commandCode;
    string localScheddName;
    string jobId;
    string message;
    KwMachine* localMachine;
    ScheddJob* scheddJob;
    Job* job;
    ClusterInfo* clusterInfo;

private:
    // One acknowledgement: the stream turned to encoding, the int, the end
    // of the record. Its result is the transaction's status.
    int ack(int value);
    // A record for the submitter, unless the job is a distribution.
    void tell(int returnType, int dataType, int code, int rc, const string& text, int distribution);
    void releaseJob(const char* fn);
};

class ForwardRemoteJobInboundTransaction : public InboundTransAction {
public:
    ForwardRemoteJobInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

#endif
