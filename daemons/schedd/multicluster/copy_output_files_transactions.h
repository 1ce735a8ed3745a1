// CopyOutputFilesCmd (58): the output files of a job of another cluster,
// carried back to the cluster it was submitted on once all its steps
// ended.
//
// CopyOutputFilesOutboundTx (the daemon that ran the job, on the
// cross-cluster queue of a job queue daemon of the submitting cluster):
// the job, the first acknowledgement, the output files read by a user
// proxy, the final acknowledgement; the user is mailed the outcome and the
// job goes. Six attempts on each daemon of the list, then the next one.
//
// CopyOutputFilesInboundTx (a daemon of the submitting cluster; the
// command's peer rule takes only daemons of a configured remote cluster):
// the job must name this cluster as its submitting cluster; its files are
// written by a user proxy as the submitting user, whose credential is
// rebuilt here by name (never root). Nothing is filed.
#ifndef VORAX_DAEMONS_SCHEDD_MULTICLUSTER_COPY_OUTPUT_FILES_TRANSACTIONS_H
#define VORAX_DAEMONS_SCHEDD_MULTICLUSTER_COPY_OUTPUT_FILES_TRANSACTIONS_H

#include "foundation/containers/simple_vector.h"
#include "kwapi/trans/trans_action.h"

class ClusterInfo;
class Job;
class KwMachine;
class ScheddJob;

class CopyOutputFilesOutboundTx : public OutboundTransAction {
public:
    CopyOutputFilesOutboundTx(ScheddJob* job, const SimpleVector<KwMachine*>& machines);
    ~CopyOutputFilesOutboundTx() override;
    void do_command() override;
    // 1 the same machine again, 2 queued on the next one that takes it, 0
    // given up (message 9 mailed, the job removed).
    _reinit_rc reInit(int attempts) override;
    // The job's spool files, its file copies, its queue entry and record.
    void cleanupJob();
    // On the cross-cluster queue of the current machine; 1 queued.
    int queueOnCurrent();
    // The first hand-over: queued on the first daemon of the list whose
    // queue takes it, as after a daemon's last failed attempt; when none
    // does, message 9 is mailed and the job removed.
    void queueFirst();

    int retryCount;
    int retryLimit;
    int machineIndex;
    SimpleVector<KwMachine*> machineList;
    ScheddJob* scheddJob;
    Job* job;
    ClusterInfo* clusterInfo;
    string message;
    string jobId;
    string remoteScheddName;

private:
    void mailUser(const string& text);
    // From the current machine on, the first whose queue takes it; 1 queued.
    int queueFromCurrent();
    // No daemon took it: message 9 to the user, the job goes.
    void giveUp(const char* fn);
};

class CopyOutputFilesInboundTx : public InboundTransAction {
public:
    CopyOutputFilesInboundTx(KwStream& s, Machine* m);
    void do_command() override;

    int ackValue;
    string localScheddName;
    string jobId;
    string message;
    KwMachine* localMachine;
    Job* job;
    ClusterInfo* clusterInfo;
};

#endif
