#include "multicluster/copy_output_files_transactions.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/cluster_lists.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "records/job/credential.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

namespace {

const long long kMsg = D_ALWAYS | D_NOHEADER | D_CATALOG;

KvDaemon& daemon() { return *KvDaemon::theKvDaemon; }

// Reads one int acknowledgement and leaves its record; 0 when none came.
int read_ack(KwStream& s, int& v)
{
    s.decode();
    v = 0;
    if (!xdr_int(s.xdr(), &v)) return 0;
    return s.skiprecord();
}

int send_ack(KwStream& s, int v)
{
    s.encode();
    return xdr_int(s.xdr(), &v) && s.endofrecord(TRUE);
}

string user_of(ClusterInfo* ci) { return ci ? ci->submitting_user : string(); }
string cluster_of(ClusterInfo* ci) { return ci ? ci->submitting_cluster : string(); }

}  // namespace

// ---------------------------------------------------------------- sender

CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(ScheddJob* sj, const SimpleVector<KwMachine*>& machines)
    : OutboundTransAction(CMD_CopyOutputFilesCmd, KW_SOCK_STREAM), retryCount(0), retryLimit(5), machineIndex(0),
      machineList(machines), scheddJob(sj), job(nullptr), clusterInfo(nullptr)
{
    static const char* const fn = "CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(ScheddJob*, SimpleVector<KwMachine*>&)";
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_SCHEDD;
    int n = scheddJob->get_ref(fn);
    job = scheddJob->job();
    if (job) {
        if (!job->scheddHost().empty())
            dprintfx(D_LOCKING, 0, "%s: Job %s, jobRef count incremented to %d.\n", fn, job->id().chars(), n);
        clusterInfo = job->clusterInfo();
        jobId = job->id();
    }
}

CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx()
{
    schedd_job_release(scheddJob, "virtual CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx()");
}

void CopyOutputFilesOutboundTx::mailUser(const string& text)
{
    string user = user_of(clusterInfo), host = job ? job->submitHost() : string(), subject = jobId, body = text;
    string cluster = cluster_of(clusterInfo);
    daemon().sendRemoteMail(user, host, subject, body, &cluster);
}

void CopyOutputFilesOutboundTx::cleanupJob()
{
    if (job == nullptr) return;
    daemon().clearSpoolDirectory(job, 1);
    daemon().terminateJob(job, 0);
}

int CopyOutputFilesOutboundTx::queueOnCurrent()
{
    KwMachine* m = machineIndex < machineList.size() ? machineList[machineIndex] : nullptr;
    if (m == nullptr) {
        get_ref("int CopyOutputFilesOutboundTx::queueOnCurrent()");
        rel_ref("int CopyOutputFilesOutboundTx::queueOnCurrent()");
        return 0;
    }
    return daemon().queueRemoteCluster(m, this);
}

int CopyOutputFilesOutboundTx::queueFromCurrent()
{
    for (; machineIndex < machineList.size(); machineIndex++) {
        retryCount = 0;
        if (queueOnCurrent()) return 1;
    }
    return 0;
}

void CopyOutputFilesOutboundTx::giveUp(const char* fn)
{
    if (job) clusterInfo = job->clusterInfo();
    dprintfToBuf(message, kMsg, 54, 9,
                 "The transaction to copy output files for job %s failed to connect to a remote Schedd for cluster "
                 "%s.\n",
                 job ? job->name().chars() : jobId.chars(), cluster_of(clusterInfo).chars());
    dprintfx(D_ALWAYS, 0, "%s: %s", fn, message.chars());
    mailUser(message);
    cleanupJob();
}

void CopyOutputFilesOutboundTx::queueFirst()
{
    static const char* const fn = "void CopyOutputFilesOutboundTx::queueFirst()";
    // A queue that refuses the transaction drops its reference: this one
    // keeps it alive until every daemon of the list has been tried.
    get_ref(fn);
    machineIndex = 0;
    if (!queueFromCurrent()) giveUp(fn);
    rel_ref(fn);
}

void CopyOutputFilesOutboundTx::do_command()
{
    static const char* const fn = "virtual void CopyOutputFilesOutboundTx::do_command()";
    if (!status || job == nullptr) {
        status = 0;
        return;
    }
    KwStream& s = *stream;
    KvJob* kv = dynamic_cast<KvJob*>(job);
    remoteScheddName = peerName();
    string localCluster = localClusterName();
    string submitting = cluster_of(clusterInfo);
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Sending job %s to remote Schedd %s.\n", fn, jobId.chars(),
             remoteScheddName.chars());
    scheddJob->Lock(fn);
    auto done = [&]() { scheddJob->UnLock(fn); };
    s.encode();
    Element* e = job;
    if (!s.route(e)) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Error sending remote job %s to remote Schedd %s.\n", fn, jobId.chars(),
                 remoteScheddName.chars());
        status = 0;
        return done();
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Error sending endofrecord.\n", fn);
        status = 0;
        return done();
    }
    int ack = 0;
    if (!read_ack(s, ack)) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n", fn,
                 jobId.chars(), remoteScheddName.chars());
        status = 0;
        return done();
    }
    message = "";
    string notCopied;
    dprintfToBuf(notCopied, kMsg, 54, 10,
                 "All output files for job %s have not been copied from cluster %s to cluster %s Schedd %s.\n",
                 jobId.chars(), localCluster.chars(), submitting.chars(), remoteScheddName.chars());
    int rc = kv ? kv->sendClusterOutputFiles(s, message) : -1;
    if (rc == -1) {
        // The user hears of it too: the job goes with its files unsent.
        dprintfx(D_ALWAYS, 0, "%s: %s", fn, message.chars());
        string text = notCopied;
        text += message;
        mailUser(text);
        cleanupJob();
        return done();
    }
    if (rc != 0) {
        string text = notCopied;
        text += message;
        dprintfx(D_ALWAYS, 0, "%s: %s", fn, text.chars());
        mailUser(text);
        cleanupJob();
        done();
        s.closeSocket();
        return;
    }
    if (!read_ack(s, ack)) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n", fn,
                 jobId.chars(), remoteScheddName.chars());
        status = 0;
        return done();
    }
    if (ack == 0) {
        dprintfx(D_ALWAYS, 0,
                 "(MUSTER) %s: Received an ack indicating the remote Schedd %s is not able to copy files for job %s.\n",
                 fn, remoteScheddName.chars(), jobId.chars());
        mailUser(notCopied);
    } else {
        dprintfToBuf(message, kMsg, 54, 11,
                     "The output files for job %s have been successfully copied from cluster %s to cluster %s Schedd "
                     "%s.\n",
                     jobId.chars(), localCluster.chars(), submitting.chars(), remoteScheddName.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, message.chars());
        mailUser(message);
    }
    cleanupJob();
    done();
}

OutboundTransAction::_reinit_rc CopyOutputFilesOutboundTx::reInit(int)
{
    static const char* const fn = "virtual _reinit_rc CopyOutputFilesOutboundTx::reInit(int)";
    if (++retryCount <= retryLimit) return REINIT_RESEND;
    const char* name = machineIndex < machineList.size() ? machineList[machineIndex]->name.chars() : "";
    dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Failed to send transction for job %s to Schedd on %s, %d times.\n", fn,
             job ? job->name().chars() : jobId.chars(), name, retryCount);
    // The next daemon that takes it; one whose queue refuses it is passed
    // over, and after the last the user hears that nothing took the files.
    machineIndex++;
    if (queueFromCurrent()) return REINIT_HANDED_ON;
    giveUp(fn);
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- receiver

CopyOutputFilesInboundTx::CopyOutputFilesInboundTx(KwStream& s, Machine* m)
    : InboundTransAction(s, m), ackValue(1), localMachine(nullptr), job(nullptr), clusterInfo(nullptr)
{
    localScheddName = KvDaemon::theKvDaemon->hostName();
    Machine* self = Machine::get_machine(localScheddName.chars());
    localMachine = dynamic_cast<KwMachine*>(self);
    if (self) self->rel_ref("CopyOutputFilesInboundTx");
}

void CopyOutputFilesInboundTx::do_command()
{
    static const char* const fn = "virtual void CopyOutputFilesInboundTx::do_command()";
    KwStream& s = *stream;
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Receiving remote job from %s.\n", fn, peerName());
    s.decode();
    Element* e = nullptr;
    int ok = Element::route_decode(s, e) && s.skiprecord();
    KvJob* kv = ok ? dynamic_cast<KvJob*>(e) : nullptr;
    if (kv == nullptr) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Cannot receive job from Schedd %s.\n", fn, peerName());
        if (e) e->deallocate();
        status = 0;
        return;
    }
    kv->get_ref(fn);
    job = kv;
    auto drop = [&]() {
        job = nullptr;
        kv->rel_ref(fn);
    };
    jobId = kv->id();
    dprintfx(0, D_MUSTER_HI, "@@@ CopyOutputFilesCmd jobid %s\n", jobId.chars());
    clusterInfo = kv->clusterInfo();
    if (clusterInfo == nullptr) {
        status = send_ack(s, 2);
        dprintfx(D_ALWAYS, 0, "An invalid remote job, %s, was received by inbound Schedd %s.\n", jobId.chars(),
                 localScheddName.chars());
        return drop();
    }
    // The files are written here as a user of this cluster: only a job
    // submitted here names whose, and the credential is this machine's
    // entry of that user, never the ids the sender put in the record.
    Credential* sent = kv->submittingCredential();
    string name = !clusterInfo->submitting_user.empty() ? clusterInfo->submitting_user
                                                        : (sent ? sent->uname : string());
    Credential* c = new Credential();
    c->get_ref(fn);
    int refused = 0;
    if (!isThisMyLocalCluster(clusterInfo->submitting_cluster)) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Job %s from %s was submitted on cluster %s, not on this one; its output files are refused.\n",
                 fn, jobId.chars(), peerName(), clusterInfo->submitting_cluster.chars());
        refused = 1;
    } else if (name.empty() || !c->getCredentials(name.chars()) || c->uid == 0) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: The submitting user \"%s\" of job %s is not a user of this cluster who may receive output files; they are refused.\n",
                 fn, name.chars(), jobId.chars());
        refused = 1;
    }
    if (refused) {
        c->rel_ref(fn);
        status = send_ack(s, 2);
        return drop();
    }
    if (!send_ack(s, ackValue)) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Error sending ack to outbound Schedd for remote job %s.\n", fn,
                 jobId.chars());
        c->rel_ref(fn);
        status = 0;
        return drop();
    }
    kv->credential(*c);
    c->rel_ref(fn);
    message = "";
    int rc = kv->receiveClusterOutputFiles(s, message);
    if (rc == -1) {
        dprintfx(D_ALWAYS, 0, "%s: %s", fn, message.chars());
        status = 0;
        return drop();
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "%s: %s", fn, message.chars());
        string user = name, host = kv->submitHost(), subject = jobId, body = message;
        string cluster = clusterInfo->submitting_cluster;
        KvDaemon::theKvDaemon->sendRemoteMail(user, host, subject, body, &cluster);
        drop();
        s.closeSocket();
        status = 0;
        return;
    }
    status = send_ack(s, ackValue);
    if (!status)
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Error sending ack to outbound Schedd for remote job %s.\n", fn,
                 jobId.chars());
    drop();
}
