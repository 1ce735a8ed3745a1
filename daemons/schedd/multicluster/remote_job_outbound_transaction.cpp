/*
 * Sends a job to another schedd, or accepts it here when this daemon turns out to be the inbound
 * one, and settles what becomes of the local copy. Each transaction holds a reference on its
 * ScheddJob, walks a list of candidate hosts and shares the retry, submitter-record and cleanup
 * code of one base class. On the wire, the job goes first and must be acknowledged before its
 * files follow, and a further acknowledgement must come before the copy here may go. A transfer
 * that breaks off leaves the job to reInit, which resends, moves to the next host or gives up. The
 * local acceptance has no peer: it maps the user, re-parses the command file and files the job
 * itself.
 */
#include "multicluster/remote_job_outbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/config/config_store.h"
#include "kwapi/spool/spool_file.h"
#include "multicluster/distribute_fail_outbound_transaction.h"
#include "multicluster/remove_moved_job_outbound_transaction.h"
#include "multicluster/user_proxy_process.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "records/job/credential.h"
#include "records/job/step.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"

namespace {

const long long kMsg = D_ALWAYS | D_NOHEADER | D_CATALOG;

KvDaemon& daemon() { return *KvDaemon::theKvDaemon; }

KwMachine* local_machine()
{
    Machine* m = Machine::get_machine(daemon().hostName());
    KwMachine* km = dynamic_cast<KwMachine*>(m);
    if (m) m->rel_ref("local_machine");   // the registry keeps it
    return km;
}

// A null machine counts as not local, so callers need no check of their own before asking.
int is_local(KwMachine* m) { return m != nullptr && Machine::nameCompare(m->name.chars(), daemon().hostName()) == 0; }

// Reads one int reply and leaves its record; 0 when none came.
int read_reply(KwStream& s, int& v)
{
    // The stream is usually still encoding from the send before, so it is turned to decoding
    // first. The value is zeroed so that a failed read cannot leave an older reply in v. The
    // return value says only whether a whole record came; what the reply means is for the caller
    // to judge.
    s.decode();
    v = 0;
    if (!xdr_int(s.xdr(), &v)) return 0;
    return s.skiprecord();
}

}  // namespace

// ---------------------------------------------------------------- the base

RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(int code, SocketType type, ScheddJob* sj,
                                                           const SimpleVector<KwMachine*>& schedds, const string& r)
    : OutboundTransAction(code, type), retryCount(0), maxRetries(5), scheddIndex(0), scheddList(schedds),
      scheddJob(sj), job(nullptr), clusterInfo(nullptr), requester(r), returnCmd(34), distributing(0)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_SCHEDD;
    // This reference keeps the job alive while the transaction waits in a queue; the destructor
    // gives it back. It is taken before job and clusterInfo are read, since both are borrowed from
    // scheddJob.
    int n = scheddJob->get_ref("RemoteJobOutboundTransaction::RemoteJobOutboundTransaction()");
    job = scheddJob->job();
    if (job) {
        if (!job->scheddHost().empty())
            dprintfx(D_LOCKING, 0, "%s: Job %s, jobRef count incremented to %d.\n",
                     "RemoteJobOutboundTransaction::RemoteJobOutboundTransaction()", job->id().chars(), n);
        clusterInfo = job->clusterInfo();
        jobId = job->id();
        // A transfer_request of 1 marks a moved job, whose records go back as CMD_MoveJob. Any
        // other value, or no multicluster record at all, gives CMD_JobArrived.
        returnCmd = clusterInfo && clusterInfo->transfer_request == 1 ? CMD_MoveJob : CMD_JobArrived;
    }
}

// Delegating to the main constructor gives the copy its own job reference, so it may outlive the
// original. The retry count starts again at 0, and only the position in the host list is carried
// over.
RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(RemoteJobOutboundTransaction& o)
    : RemoteJobOutboundTransaction(o.commandCode, o.socketType, o.scheddJob, o.scheddList, o.requester)
{
    scheddIndex = o.scheddIndex;
}

// Balances the reference taken in the constructor; job and clusterInfo must not be used after it.
RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction()
{
    schedd_job_release(scheddJob, "virtual RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction()");
}

// A distribution gets no submitter records from here; its failures go to the negotiator through
// reportDistributeFail.
void RemoteJobOutboundTransaction::toSubmitter(int returnType, int dataType, int code, int rc, const string& text)
{
    if (!distributing) daemon().sendSubmitReturnData(job, returnType, dataType, code, rc, text);
}

// Decides what follows a failed attempt. With maxRetries at 5, the first five calls resend to the
// same host, and the sixth asks reQueueTx for another one. A nonzero result there means the
// transaction was handed on, and the method returns at once, without touching the job. A 0 means
// no host took it: the submitter is told and the job cleaned up, or the distribution is reported
// as failed.
OutboundTransAction::_reinit_rc RemoteJobOutboundTransaction::reInit(int)
{
    if (++retryCount <= maxRetries) return REINIT_RESEND;
    // The index can already be past the end, for instance with an emptied list, so the name is
    // looked up only within range.
    const char* name = scheddIndex < scheddList.size() ? scheddList[scheddIndex]->name.chars() : "";
    dprintfx(D_ALWAYS, 0, "(MUSTER) RemoteJobOutboundTransaction: Failed to send remote job %s to Schedd on %s, %d times.\n",
             jobId.chars(), name, retryCount);
    int rc = reQueueTx();
    if (rc != 0) return static_cast<_reinit_rc>(rc);
    string m;
    dprintfToBuf(m, kMsg, 56, 12, "%s2539-837 The job %s failed to connect to the remote Schedd.\n",
                 (std::string(requester.chars()) + ": ").c_str(), jobId.chars());
    message = m;
    dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", "RemoteJobOutboundTransaction::reInit", message.chars());
    toSubmitter(1, 1, returnCmd, -2, message);
    if (!distributing) {
        cleanupJob(-1);
    } else {
        dprintfx(D_ALWAYS, 0, "SA: distributing scale across job failed\n");
        reportDistributeFail(distributeCluster, 0);
    }
    return REINIT_GIVE_UP;
}

// Settles the local copy after success (rc 0) or failure. A submitted job (kind 0) is removed in
// both cases. For a moved job (kind 1) a failure also reaches its owner: held here if this daemon
// owns it, otherwise by a transaction queued to the owning daemon. Example: kind 1, rc -1 on a
// daemon that is not the owner queues the removal notice, then deletes the copy here. Callers that
// hold the job's lock release it first.
void RemoteJobOutboundTransaction::cleanupJob(int rc)
{
    static const char* const fn = "void RemoteJobOutboundTransaction::cleanupJob(int)";
    if (job == nullptr) return;
    // A job without a multicluster record is a submitted one (kind 0).
    int kind = clusterInfo ? clusterInfo->transfer_request : 0;
    int ownsIt = Machine::nameCompare(job->scheddHost().chars(), daemon().hostName()) == 0;
    if (rc != 0 && kind == 1) {
        if (ownsIt) {
            daemon().holdJob(jobId, 3);
        } else {
            Machine* m = Machine::get_machine(job->scheddHost().chars());
            KwMachine* km = dynamic_cast<KwMachine*>(m);
            if (km == nullptr) {
                dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Could not obtain machine object for host %s.\n", fn,
                         job->scheddHost().chars());
            } else {
                daemon().queueInCluster(km, new RemoveMovedJobOutboundTransaction(jobId, -1));
            }
            // get_machine hands out a reference, which is dropped on both branches. It is released
            // through m rather than km, because the cast can give null while m is still held.
            if (m) m->rel_ref(fn);
        }
    }
    // The owner of a job with a nonzero kind keeps it, whatever rc was; other daemons hold only a
    // passing copy, which goes.
    if (kind != 0 && ownsIt) return;
    // The spool files are cleared while the job is still there to identify them; terminateJob
    // comes last.
    daemon().clearSpoolDirectory(job, 1);
    daemon().terminateJob(job, 0);
}

// Tells the negotiator that a distribution to this cluster failed, naming the job by its first
// step. It does nothing for an ordinary job, so shared error paths can call it without testing
// distributing. A job without steps has no id to report and is passed over.
void RemoteJobOutboundTransaction::reportDistributeFail(string cluster, int reason)
{
    if (!distributing || job == nullptr) return;
    UiLink<JobStep>* cur = nullptr;
    Step* first = job->getFirstJobStep(cur);
    if (first == nullptr) return;
    daemon().queueNegotiator(new DistributeFailOutboundTransaction(first->id(), cluster, reason));
}

// ---------------------------------------------------------------- 137

SubmitRemoteJobOutboundTransaction::SubmitRemoteJobOutboundTransaction(ScheddJob* sj,
                                                                       const SimpleVector<KwMachine*>& schedds,
                                                                       const string& r)
    : RemoteJobOutboundTransaction(CMD_RemoteJobCmd, KW_SOCK_STREAM, sj, schedds, r)
{
    // The requester's name alone tells a distribution from an ordinary submission or move, and it
    // steers both what is sent and who hears of failures.
    distributing = requester == "DistributeJob" ? 1 : 0;
}

// Moves on to the next inbound host and returns 0 when the list is used up or the queueing fails.
// A remote host gets this same transaction again; if the host is this daemon, a separate local
// transaction takes over instead.
int SubmitRemoteJobOutboundTransaction::reQueueTx()
{
    if (++scheddIndex >= scheddList.size()) return 0;
    KwMachine* next = scheddList[scheddIndex];
    if (!is_local(next)) {
        // Each host gets its own full set of retries. Without the reset, the first failure at the
        // new host would already exceed maxRetries.
        retryCount = 0;
        return daemon().queueRemoteCluster(next, this) ? REINIT_HANDED_ON : 0;
    }
    // This daemon is the next inbound one: the job is accepted here.
    RemoteOnLocalOutboundTransaction* t = new RemoteOnLocalOutboundTransaction(*this);
    // The copy inherits the host list and position; with both emptied, it has no remote host left
    // to name or to try.
    t->scheddList.clear();
    t->scheddIndex = 0;
    return daemon().queueLocal(t) ? REINIT_HANDED_ON : 0;
}

// Runs the sending side of the exchange: the distribution flag (newer peers), the job, first
// reply, executables, command file, second reply, input files, third reply (newer peers). The
// order is the protocol, so a step added or dropped here needs its match at the receiver. A
// distribution skips the executables and input files. The replies do not share one meaning: the
// first must be 1, the second must not be 0, and the third is 0 on success.
void SubmitRemoteJobOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void SubmitRemoteJobOutboundTransaction::do_command()";
    KvDaemon& d = daemon();
    KwStream& s = *stream;
    currentSchedd = peerName();
    s.setRouteFlag(routeFlag());
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Sending job %s to remote Schedd %s.\n", fn, jobId.chars(),
             currentSchedd.chars());
    // Nothing has been locked or sent yet, so this exit only marks the attempt as failed.
    if (!status || job == nullptr) {
        status = 0;
        return;
    }
    scheddJob->Lock(fn);
    // Every exit below must call this exactly once, and before cleanupJob, which may terminate the
    // job the lock belongs to.
    auto stop = [&]() { scheddJob->UnLock(fn); };
    // Peers above version 179 read the distributing flag ahead of the job and send a third reply
    // at the end. A peer at 179 gets neither, one at 180 gets both. The same test must guard both
    // ends of the exchange, or the two sides fall out of step.
    int newPeer = remoteVersion() > 179;
    s.encode();
    if (newPeer && !(status = s.route(distributing))) {
        dprintfx(D_ALWAYS, 0, "SA:  %s: Error sending distributing %d to remote Schedd %s.\n", fn, distributing,
                 currentSchedd.chars());
        return stop();
    }
    Element* e = job;
    if (!(status = s.route(static_cast<Element* const&>(e)))) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Error sending remote job %s to remote Schedd %s.\n", fn, jobId.chars(),
                 currentSchedd.chars());
        return stop();
    }
    // Ends the record and sends it out at once; the peer has to receive the whole job before it
    // can answer, and the next step here waits for that answer.
    if (!(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Error sending endofrecord.\n", fn);
        return stop();
    }
    dprintfx(0, D_MUSTER_HI, "%s: Receiving first ack.\n", fn);
    int reply = 0;
    // Without a reply the job is neither reported nor cleaned up, so it is still there for another
    // attempt.
    if (!(status = read_reply(s, reply))) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n",
                 fn, jobId.chars());
        return stop();
    }
    // A refusal is a complete answer: status stays nonzero, and the job is settled here rather
    // than tried again. Only replies 3 (could not be stored) and 6 (drained) give the negotiator
    // reason 1; all others, including codes not listed, give 0.
    if (reply != 1) {
        int reason = 0;
        switch (reply) {
        case 2:
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Remote Schedd %s received an invalid copy of Job %s.\n", fn,
                     currentSchedd.chars(), jobId.chars());
            break;
        case 3:
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Remote Schedd %s was unable to insert Job %s into its Schedd BTrees.\n",
                     fn, currentSchedd.chars(), jobId.chars());
            reason = 1;
            break;
        case 4:
            dprintfx(D_ALWAYS, 0,
                     "(MUSTER) %s: Remote Schedd %s was unable to find recently arrived job %s in its job tree.\n", fn,
                     currentSchedd.chars(), jobId.chars());
            break;
        case 5:
            dprintfx(D_ALWAYS | D_CATALOG, 0, 1, 133,
                     "%1$s: 2512-258 Remote Schedd %2$s is not configured as an inbound_hosts for this cluster.\n",
                     "kwsubmit", currentSchedd.chars());
            break;
        case 6:
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Remote Schedd %s is in the drained state.\n", fn, currentSchedd.chars());
            reason = 1;
            break;
        default: break;
        }
        reportDistributeFail(distributeCluster, reason);
        stop();
        if (!distributing) cleanupJob(-1);
        return;
    }
    string assigned;
    dprintfToBuf(assigned, kMsg, 2, 181, "Job %1$s assigned to remote inbound Schedd %2$s.\n", jobId.chars(),
                 currentSchedd.chars());
    message = assigned;
    std::string prefix = std::string(requester.chars()) + ": ";
    // Executables are sent for ordinary jobs only; the command file further down goes out for both
    // kinds.
    if (!distributing) {
        toSubmitter(1, 0, CMD_RemoteJobCmd, 0, message);
        dprintfx(0, D_MUSTER_HI, "%s: Sending executables.\n", fn);
        if (!(status = KwNetProcess::sendExecutablesFromSpool(s, job, d.spoolDirectory()))) {
            dprintfToBuf(message, kMsg, 56, 13, "%s2539-838 The remote Schedd %s cannot receive the executables from the outbound Schedd for job %s.\n",
                         prefix.c_str(), currentSchedd.chars(), jobId.chars());
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, message.chars());
            toSubmitter(1, 1, returnCmd, -1, message);
            stop();
            cleanupJob(-1);
            return;
        }
    }
    dprintfx(0, D_MUSTER_HI, "%s: Sending the user's JCF.\n", fn);
    // The command file's spool path is built from the spool directory and the job's queue key, so
    // the key must still be the one under which the job was spooled here.
    if (!(status = KwNetProcess::sendUsersJCF(s, spoolJcfName(d.spoolDirectory().chars(), job->jobqueue_key)))) {
        dprintfToBuf(message, kMsg, 56, 14, "%s2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for job %s.\n",
                     prefix.c_str(), currentSchedd.chars(), jobId.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, message.chars());
        stop();
        if (!distributing) {
            toSubmitter(1, 1, returnCmd, -1, message);
            cleanupJob(-1);
        } else {
            reportDistributeFail(distributeCluster, 0);
        }
        return;
    }
    if (!(status = read_reply(s, reply))) {
        dprintfx(D_ALWAYS, 0,
                 "(MUSTER) %s: Cannot receive acknowledgement for job %s executables from remote inbound Schedd.\n",
                 fn, jobId.chars());
        return stop();
    }
    // Only 0 is an error in this reply, unlike the first one, where anything but 1 is.
    if (reply == 0) {
        dprintfx(D_ALWAYS, 0,
                 "(MUSTER) %s: Received an ack indicating the remote inbound Schedd encountered an error during "
                 "routing of data for remote job %s.\n",
                 fn, jobId.chars());
        reportDistributeFail(distributeCluster, 0);
        stop();
        if (!distributing) cleanupJob(-1);
        return;
    }
    if (!distributing) {
        dprintfx(0, D_MUSTER_HI, "%s: Sending cluster input files.\n", fn);
        // message still holds the assignment text; it is emptied so that whatever is logged or
        // sent below comes from the input file transfer.
        message = "";
        KvJob* kv = scheddJob->job();
        int rc = kv->sendClusterInputFiles(s, message);
        // A result of -1 is logged and the copy cleaned up, but no record goes to the submitter
        // from here. Any other nonzero result is told to the submitter and ends the connection as
        // well. Both clean up with rc 0, so a moved job is neither held nor reported to its owner.
        if (rc == -1) {
            dprintfx(D_ALWAYS, 0, "%s: %s", fn, message.chars());
            stop();
            cleanupJob(0);
            return;
        }
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "%s: %s", fn, message.chars());
            toSubmitter(1, 1, returnCmd, -1, message);
            stop();
            cleanupJob(0);
            s.closeSocket();
            status = 0;
            // The exchange ended here: nothing more is tried.
            retryCount = maxRetries + 1;
            // Together with the retry count this closes both ways on in reInit: the count, now 6,
            // rises to 7 and exceeds 5, and the index rises past the list size, so reQueueTx
            // returns 0.
            scheddIndex = scheddList.size();
            return;
        }
    }
    if (newPeer) {
        dprintfx(0, D_MUSTER_HI, "%s: Receiving third ack.\n", fn);
        if (!(status = read_reply(s, reply))) {
            // Whether the receiver kept the job is not known: the job
            // stays here and the attempt counts as failed.
            dprintfx(D_ALWAYS, 0, "SA: %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n", fn,
                     jobId.chars());
            return stop();
        }
        // Here 0 means the job was processed. The report below has an effect for a distribution
        // only.
        if (reply != 0) {
            dprintfx(D_ALWAYS, 0, "SA: %s: Remote Schedd %s was unable to process Remote Job %s\n", fn,
                     currentSchedd.chars(), jobId.chars());
            reportDistributeFail(distributeCluster, 0);
        }
    }
    stop();
    // The lock is already released. The receiver has its own copy by now, so a submitted job is
    // removed here, while the owner of a moved job keeps its record.
    if (!distributing) cleanupJob(0);
}

// ---------------------------------------------------------------- 138

ForwardRemoteJobOutboundTransaction::ForwardRemoteJobOutboundTransaction(ScheddJob* sj,
                                                                         const SimpleVector<KwMachine*>& schedds,
                                                                         const string& r)
    : RemoteJobOutboundTransaction(CMD_ForwardRemoteJobCmd, KW_SOCK_STREAM, sj, schedds, r)
{
}

// Finds the next host within this cluster, passing over this daemon, since forwarding a job to
// itself makes no sense. With the local host at index 1 of three, a failure at index 0 leads
// straight to index 2. The retry count starts afresh for the new host, and 0 means that no host
// took the transaction.
int ForwardRemoteJobOutboundTransaction::reQueueTx()
{
    while (++scheddIndex < scheddList.size()) {
        KwMachine* next = scheddList[scheddIndex];
        if (is_local(next)) continue;
        retryCount = 0;
        return daemon().queueInCluster(next, this) ? REINIT_HANDED_ON : 0;
    }
    return 0;
}

// Common end for a forward that failed after the peer had answered: the submitter gets an error
// record and the job is cleaned up as failed. It sets no status, and it needs no unlocking because
// this class's do_command never takes the job's lock.
void ForwardRemoteJobOutboundTransaction::fail(const char* fn)
{
    string m;
    dprintfToBuf(m, kMsg, 2, 186, "%1$s: 2512-374 Error occured processing remote job %2$s.\n", requester.chars(),
                 jobId.chars());
    message = m;
    dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, message.chars());
    toSubmitter(1, 1, -1, -1, message);
    cleanupJob(-1);
}

// Hands the job to another schedd of this cluster. Up to the first reply, a broken transfer only
// sets status to 0 and leaves the job in place for another attempt. After that reply, a failed
// send settles the job through fail or cleanupJob, and status keeps its earlier success; only a
// missing second reply sets it to 0 again.
void ForwardRemoteJobOutboundTransaction::do_command()
{
    static const char* const fn = "ForwardRemoteJobOutboundTransaction";
    KvDaemon& d = daemon();
    KwStream& s = *stream;
    currentSchedd = peerName();
    dprintfx(0, D_MUSTER_HI, "(MUSTER) ForwardRemoteJobOutboundTransaction: Job %s queued to Schedd %s.\n",
             jobId.chars(), currentSchedd.chars());
    s.setRouteFlag(routeFlag());
    if (!status || job == nullptr) {
        status = 0;
        return;
    }
    s.encode();
    Element* e = job;
    if (!(status = s.route(static_cast<Element* const&>(e)))) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) ForwardRemoteJobOutboundTransaction: Error sending remote job %s to Schedd %s.\n",
                 jobId.chars(), currentSchedd.chars());
        return;
    }
    if (!(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) ForwardRemoteJobOutboundTransaction: Error sending endofrecord.\n");
        return;
    }
    int reply = 0;
    if (!(status = read_reply(s, reply))) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) ForwardRemoteJobOutboundTransaction: Cannot receive acknowledgement for job %s from Schedd.\n",
                 jobId.chars());
        return;
    }
    if (reply != 1) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) ForwardRemoteJobOutboundTransaction: Received ack %d indicating an error from the Schedd.\n",
                 reply);
        return fail(fn);
    }
    if (!KwNetProcess::sendExecutablesFromSpool(s, job, d.spoolDirectory())) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) ForwardRemoteJobOutboundTransaction: Error routing executables.\n");
        return fail(fn);
    }
    // The stream was last set to decoding here to read the reply, so it is turned back before the
    // next value is sent.
    s.encode();
    // This exchange sends a status of 1 in a record of its own ahead of the command file. The
    // receiver must read it first, or it would take it for the start of the file data.
    int one = 1;
    if (!s.route(one)) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) ForwardRemoteJobOutboundTransaction: Error sending users JCF status to Schedd %s.\n",
                 currentSchedd.chars());
        return fail(fn);
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) ForwardRemoteJobOutboundTransaction: Error sending endofrecord.\n");
        return fail(fn);
    }
    string path = spoolJcfName(d.spoolDirectory().chars(), job->jobqueue_key);
    dprintfx(0, D_MUSTER_HI, "%s: Sending the user's JCF.\n", fn);
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: fname =%s\n", fn, path.chars());
    if (!KwNetProcess::sendUsersJCF(s, path)) {
        dprintfToBuf(message, kMsg, 56, 14, "%s2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for job %s.\n",
                     (std::string(requester.chars()) + ": ").c_str(), currentSchedd.chars(), jobId.chars());
        dprintfx(D_ALWAYS, 0, "%s", message.chars());
        toSubmitter(1, 1, -1, -1, message);
        cleanupJob(-1);
        return;
    }
    if (!(status = read_reply(s, reply))) {
        dprintfx(D_ALWAYS, 0,
                 "(MUSTER) ForwardRemoteJobOutboundTransaction: Cannot receive acknowledgement for job %s executables "
                 "from remote inbound Schedd.\n",
                 jobId.chars());
        return;
    }
    // As in the cross-cluster exchange, 0 is the error value of the second reply.
    if (reply == 0) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) ForwardRemoteJobOutboundTransaction: Received an ack indicating an error from the remote inbound Schedd.\n");
        return fail(fn);
    }
    // The outbound daemon owns the hand-over now: this copy goes, but the
    // daemon that owns a moved job keeps it.
    cleanupJob(0);
}

// ---------------------------------------------------------------- local acceptance

RemoteOnLocalOutboundTransaction::RemoteOnLocalOutboundTransaction(ScheddJob* sj,
                                                                   const SimpleVector<KwMachine*>& schedds,
                                                                   const string& r)
    : RemoteJobOutboundTransaction(CMD_RemoteJobCmd, KW_SOCK_STREAM, sj, schedds, r), localMachine(local_machine())
{
}

// Used when the cross-cluster transaction finds that the next inbound host is this daemon. The
// base copy takes a separate job reference, so the transaction it came from can end independently.
RemoteOnLocalOutboundTransaction::RemoteOnLocalOutboundTransaction(RemoteJobOutboundTransaction& other)
    : RemoteJobOutboundTransaction(other), localMachine(local_machine())
{
}

// Does the receiving side's work without a connection: map the user, check that the user is
// admitted, re-parse the command file, copy the input files, accept the job. The lock is dropped
// around the user mapper and the start of the user proxy and taken again for changes to the job.
// Each failure is told to the submitter and followed by cleanupJob after the unlock.
void RemoteOnLocalOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void RemoteOnLocalOutboundTransaction::do_command()";
    KvDaemon& d = daemon();
    // Set once and left alone: there is no transfer to repeat, so failures are reported by
    // submitter records and not through status.
    status = 1;
    currentSchedd = localMachine ? localMachine->name : string(d.hostName());
    if (job == nullptr) return;
    scheddJob->Lock(fn);
    if (clusterInfo) clusterInfo->jobid_schedd = currentSchedd;
    scheddJob->UnLock(fn);
    int rc = 0;
    string mapped, mapMessage;
    // The mapper runs only if one is configured. Otherwise rc stays 0 and mapped stays empty, and
    // mapUserCredential below has to settle the credential from that.
    if (clusterInfo && !ConfigStore::instance().get_string("CLUSTER_USER_MAPPER").empty()) {
        // The credential the job was submitted with takes precedence over its current one, because
        // the mapper is asked about the user as known in the submitting cluster. With neither
        // present, it is asked about an empty name.
        Credential* c = job->submittingCredential() ? job->submittingCredential() : job->credential();
        string user = c ? c->uname : string();
        string cluster = clusterInfo->submitting_cluster;
        rc = d.userMapperProcess(user, cluster, mapped, mapMessage);
    }
    scheddJob->Lock(fn);
    // A job without a multicluster record cannot be a remote one. It is refused here, before the
    // code below uses clusterInfo unchecked; cleanupJob then treats it as kind 0 and removes it.
    if (clusterInfo == nullptr) {
        dprintfToBuf(message, kMsg, 56, 15, "%s2539-840 A remote job, %s, received by inbound Schedd %s is not valid.\n",
                     "", jobId.chars(), currentSchedd.chars());
        dprintfx(D_ALWAYS, 0, "%s", message.chars());
        toSubmitter(1, 1, -1, -1, message);
        scheddJob->UnLock(fn);
        cleanupJob(0);
        return;
    }
    // A null result means the credential was mapped. Otherwise the text belongs to this method,
    // which may delete it only after the log line and the submitter record have used it.
    if (string* why = d.mapUserCredential(scheddJob, rc, mapped, mapMessage)) {
        scheddJob->UnLock(fn);
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, why->chars());
        toSubmitter(1, 1, returnCmd, -1, *why);
        delete why;
        cleanupJob(0);
        return;
    }
    // Comes after the mapping, so the include and exclude rules see the job as the mapping left
    // it.
    if (checkClusterUserExcludeInclude(job, message) != 0) {
        dprintfx(D_ALWAYS, 0, "%s", message.chars());
        toSubmitter(1, 1, returnCmd, -1, message);
        scheddJob->UnLock(fn);
        cleanupJob(0);
        return;
    }
    clusterInfo->schedd_history.insert(currentSchedd);
    // Path names are resolved before the user proxy starts, so the re-parse works on the resolved
    // job.
    scheddJob->resolvePathNames();
    scheddJob->UnLock(fn);
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Executing kwuserproxy to reparse user's JCF.\n", fn);
    UserProxyProcess* proxy = nullptr;
    message = "";
    KvJob* kv = scheddJob->job();
    if (kv->startUserProxy(nullptr, message, &proxy, string("-rw")) != 0) {
        toSubmitter(1, 1, returnCmd, -1, message);
        cleanupJob(0);
    } else {
        // A text after a successful start is only information, so it is sent with data type 0 and
        // not 1 as for errors. It is then cleared, so that the next step's text is not mixed with
        // it.
        if (!message.empty()) {
            toSubmitter(1, 0, returnCmd, 0, message);
            message = "";
        }
        scheddJob->Lock(fn);
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Setting job's scheddHost to %s.\n", fn, currentSchedd.chars());
        // From here on cleanupJob sees this daemon as the owner. A failure further down therefore
        // leaves a job of nonzero kind in place, whereas the same call before this line would have
        // removed it if another host owned it.
        job->scheddHost(currentSchedd);
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: Copying local cluster input files.\n", fn);
        if (kv->copyLocalClusterInputFiles(proxy, message) != 0) {
            dprintfx(D_ALWAYS, 0, "%s: %s", fn, message.chars());
            toSubmitter(1, 1, returnCmd, -1, message);
            scheddJob->UnLock(fn);
            cleanupJob(0);
        } else {
            if (!message.empty()) {
                toSubmitter(1, 0, returnCmd, 0, message);
                message = "";
            }
            // The assignment is told before the acceptance: the acceptance's
            // record ends the submitter's road.
            string m;
            dprintfToBuf(m, kMsg, 2, 181, "Job %1$s assigned to remote inbound Schedd %2$s.\n", jobId.chars(),
                         currentSchedd.chars());
            dprintfx(0, D_MUSTER_HI, "%s", m.chars());
            toSubmitter(1, 0, -1, 0, m);
            // Only a negative result is a refusal. The job stays locked during the acceptance and
            // the error record, and is unlocked before cleanupJob.
            if (d.processRemoteJob(scheddJob, message) < 0) {
                toSubmitter(1, 1, returnCmd, -1, message);
                scheddJob->UnLock(fn);
                cleanupJob(0);
            } else {
                scheddJob->UnLock(fn);
            }
        }
    }
    // startUserProxy may have filled in proxy even where a later step failed, so the reference is
    // dropped here for all outcomes. The early returns above come before the proxy is started and
    // have nothing to release.
    if (proxy) {
        int n = proxy->rel_ref(fn);
        dprintfx(0, D_REFCOUNT_HI, "%s: User proxy process reference count decremented to %d\n", fn, n);
    }
}
