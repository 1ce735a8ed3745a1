/*
 * Marks a job for transfer to another cluster, sends it off, and later removes or releases the
 * local copy. The move order acknowledges its parameters, saves each step's flag word in
 * StepVars::movedFlags, sets MOVEJOB_HOLD, aims the job's ClusterInfo at the target and then sends
 * the job itself or hands it to a local outbound schedd. The removal order accepts a job only if
 * isJobBeingMoved finds those marks, so the marks and the ClusterInfo are the state the two orders
 * share. Where a step lock and the job lock are held together, the step lock is taken first.
 */
#include "multicluster/move_job_inbound_transaction.h"

#include <ctime>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/spool/job_queue.h"
#include "multicluster/remote_job_outbound_transaction.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "records/command/cmd_parms.h"
#include "records/job/credential.h"
#include "records/job/remote_cmd_parms.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"

namespace {

const long long kMsg = D_ALWAYS | D_NOHEADER | D_CATALOG;

// The fields of the multicluster record a move writes, as they were.
struct MoveFields {
    // Set when the job had no ClusterInfo before the move; restore then drops the one that was
    // added instead of filling it with blanks.
    int created = 0;
    string scheduling, sending, requested, cmdCluster, cmdHost;
    int metric = 0, kind = 0, replyPort = -1;
    Vector<string> requestedList;

    // Must run under the job lock and before aim_cluster_info, which overwrites these same fields.
    // The reply port belongs to the job and not to the record, so it is saved even when ci is
    // null.
    void save(ClusterInfo* ci, Job* job)
    {
        replyPort = job->replyPort;
        if (ci == nullptr) {
            created = 1;
            return;
        }
        scheduling = ci->scheduling_cluster;
        sending = ci->sending_cluster;
        requested = ci->requested_cluster;
        cmdCluster = ci->cmd_cluster;
        cmdHost = ci->cmd_host;
        metric = ci->metric_request;
        kind = ci->transfer_request;
        requestedList = ci->requested_clusters;
    }
    // Undoes aim_cluster_info field by field, with the job lock held by the caller. A record that
    // existed before the move keeps its object and gets its old values; one created by the move is
    // detached from the job.
    void restore(Job* job)
    {
        job->replyPort = replyPort;
        if (created) {
            job->clusterInfo(nullptr);
            return;
        }
        ClusterInfo* ci = job->clusterInfo();
        if (ci == nullptr) return;
        ci->scheduling_cluster = scheduling;
        ci->sending_cluster = sending;
        ci->requested_cluster = requested;
        ci->cmd_cluster = cmdCluster;
        ci->cmd_host = cmdHost;
        ci->metric_request = metric;
        ci->transfer_request = kind;
        ci->requested_clusters = requestedList;
    }
};

// Aims the job's multicluster record at the move's target (created when
// the job has none) and points its answers at the waiting command.
void aim_cluster_info(Job* job, RemoteCmdParms* r, const string& target)
{
    // The caller holds the job lock. An existing record keeps its submitting user, submitting
    // cluster and schedd history, because those describe where the job came from; just the routing
    // fields below are rewritten for each move.
    ClusterInfo* ci = job->clusterInfo();
    // Without remote parameters the request counts as local: the origin is this cluster, the
    // command host stays empty and the reply port becomes -1.
    string origin = r != nullptr ? r->origCluster : localClusterName();
    if (ci == nullptr) {
        ci = new ClusterInfo();
        Credential* c = job->credential();
        if (c != nullptr) ci->submitting_user = c->uname;
        ci->submitting_cluster = origin;
        ci->schedd_history.insert(job->scheddHost());
        ci->schedd_host = job->scheddHost();
        job->clusterInfo(ci);
    }
    ci->scheduling_cluster = target;
    ci->sending_cluster = origin;
    ci->requested_cluster = target;
    ci->cmd_cluster = origin;
    ci->cmd_host = r != nullptr ? r->origHostName : string();
    ci->metric_request = 0;
    // The value 1 is what isJobBeingMoved later looks for; with another value the removal order
    // for this job would be ignored.
    ci->transfer_request = 1;
    ci->requested_clusters.clear();
    ci->requested_clusters.insert(target);
    job->replyPort = r != nullptr ? r->socketPort : -1;
}

}  // namespace

// Takes each step's lock in turn, so the caller must hold neither a step lock nor the job lock.
// Steps the daemon cannot find, and steps without the mark or without step variables, are passed
// over and not counted.
int restoreMovedSteps(ScheddJob* sj, const char* caller)
{
    KvDaemon* d = KvDaemon::theKvDaemon;
    Job* job = sj->job();
    int restored = 0;
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
        ScheddStep* ss = d->findStep(st->id(), caller);
        if (ss == nullptr) continue;
        ss->Lock(caller);
        KvStep* ks = ss->step();
        StepVars* v = ks->stepVars();
        if ((ks->flags() & Step::MOVEJOB_HOLD) && v != nullptr) {
            // The whole saved word goes back, so a change made to another flag bit since the mark
            // is dropped too. The mask makes sure the mark itself is gone even if the saved word
            // contained it.
            ks->flags(static_cast<unsigned int>(v->movedFlags) & ~static_cast<unsigned int>(Step::MOVEJOB_HOLD));
            // A failed rewrite is logged and nothing more: the step is already restored in memory
            // and still counts in the result.
            if (d->jobQueue != nullptr && d->jobQueue->update(*ks) < 0)
                dprintfx(D_ALWAYS, 0, "(MUSTER) %s: The flags of step %s could not be rewritten in the job queue.\n",
                         caller, ks->id().chars());
            restored++;
        }
        ss->UnLock(caller);
        ss->rel_stepRef(caller);
    }
    return restored;
}

// Works in two stages: the record is checked under the shared job lock, which is released before
// the first step lock is taken. That keeps this function from holding the two locks in the
// opposite order to the move order.
int isJobBeingMoved(ScheddJob* sj, const char* caller)
{
    KvDaemon* d = KvDaemon::theKvDaemon;
    Job* job = sj->job();
    sj->ShareLock(caller);
    ClusterInfo* ci = job->clusterInfo();
    int moved = ci != nullptr && ci->transfer_request == 1;
    sj->UnLock(caller);
    if (!moved) return 0;
    int steps = 0;
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st && moved; st = job->getNextJobStep(cur)) {
        ScheddStep* ss = d->findStep(st->id(), caller);
        // A step that is not found neither confirms nor denies the move. If none is found, steps
        // stays 0 and the answer is no, so a job is not removed on the strength of its record
        // alone.
        if (ss == nullptr) continue;
        ss->ShareLock(caller);
        if (!(ss->step()->flags() & Step::MOVEJOB_HOLD)) moved = 0;
        ss->UnLock(caller);
        ss->rel_stepRef(caller);
        steps++;
    }
    return moved && steps > 0;
}

void noteClusterCancel(ScheddJob* sj, KvStep* st, const char* caller)
{
    Job* job = sj->job();
    if (job->isInteractive()) {
        time_t now = time(nullptr);
        // ctime_r needs room for at least 26 characters and ends its text with a newline.
        char when[64] = {0};
        ctime_r(&now, when);
        string text;
        dprintfToBuf(text, D_CATALOG, 20, 47, "The job step was cancelled by %s at: %s\n", "vorax", when);
        st->messages(text);
        dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: %s", caller, text.chars());
    } else {
        st->messages(string("vorax"));
    }
}

void mailClusterRemoval(ScheddJob* sj, string& body, const char* fn)
{
    KvDaemon* d = KvDaemon::theKvDaemon;
    Job* job = sj->job();
    // The strings are copied while the shared lock is held. After the unlock ci is compared with
    // null but no longer followed, as another thread may replace the record.
    sj->ShareLock(fn);
    ClusterInfo* ci = job->clusterInfo();
    string user, host, cluster;
    if (ci != nullptr) {
        UiLink<JobStep>* cur = nullptr;
        Step* first = job->getFirstJobStep(cur);
        StepVars* v = first != nullptr ? first->stepVars() : nullptr;
        // A notify_user on the first step decides for the whole job, and host then stays empty.
        // Otherwise the address is built from the submitting user and the submit host.
        if (v != nullptr && !v->notifyUser.empty()) {
            user = v->notifyUser;
        } else {
            user = ci->submitting_user;
            host = job->submitHost();
        }
        cluster = ci->submitting_cluster;
    }
    sj->UnLock(fn);
    dprintfx(0, D_MUSTER_HI, "(MUSTER) %s: %s", fn, body.chars());
    if (ci == nullptr) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Job %s has no multicluster record; no mail is sent.\n", fn,
                 job->id().chars());
        return;
    }
    string subject = job->name();
    d->sendRemoteMail(user, host, subject, body, &cluster);
    dprintfx(D_ALWAYS, 0, "%s", body.chars());
}

// The job reference belongs to the caller and must outlive the loop. Each step is locked for its
// own removal and its reference is dropped before the next one is looked up.
void removeJobSteps(ScheddJob* sj, const char* caller)
{
    KvDaemon* d = KvDaemon::theKvDaemon;
    Job* job = sj->job();
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
        ScheddStep* ss = d->findStep(st->id(), caller);
        if (ss == nullptr) continue;
        ss->Lock(caller);
        // The note is written before the removal, so the step already carries its message when
        // doJobRemoveCommand handles it.
        noteClusterCancel(sj, ss->step(), caller);
        d->doJobRemoveCommand(ss);
        ss->UnLock(caller);
        ss->rel_stepRef(caller);
    }
}

// Runs in three parts: receive and acknowledge, mark and send, then one shared error end. Any
// nonzero rc reaches that end, which reports it and takes back what this request changed; p and
// the job reference are released after it.
void MoveJobInboundTransaction::do_command()
{
    static const char* const fn = "virtual void MoveJobInboundTransaction::do_command()";
    KvDaemon* d = KvDaemon::theKvDaemon;
    KwStream& s = *stream;
    s.decode();
    // The reference taken here keeps the parameters alive until the end of the method. jobId
    // points into them, so p must not be released before the last use of that pointer.
    KwMoveJobParms* p = new KwMoveJobParms();
    p->get_ref(fn);
    Element* e = p;
    if (!s.route(e)) {
        dprintfx(D_ALWAYS, 0, "MoveJob: Cannot receive command parameters.\n");
        p->rel_ref(fn);
        status = 0;
        return;
    }
    s.skiprecord();
    s.encode();
    // The acknowledgement goes out before the job is looked up and has the same value whatever
    // follows. It says that the parameters arrived; the outcome travels separately through
    // sendCmdReturnData and holdJob.
    int ack = -1;
    if (!(xdr_int(s.xdr(), &ack) && s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, 0, "MoveJob: Error sending ack to central manager.\n");
        p->rel_ref(fn);
        status = 0;
        return;
    }
    const char* me = d->hostName();
    const char* jobId = p->jobId.chars();
    string text;
    int rc = 0;
    int alreadyMoving = 0;
    MoveFields saved;
    ScheddJob* sj = d->findJob(p->jobId);
    if (sj == nullptr) {
        dprintfToBuf(text, kMsg, 55, 1, "%s: Cannot move job %s because the job was not found.\n", me, jobId);
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, text.chars());
        rc = -33;
    } else {
        Job* job = sj->job();
        sj->Lock(fn);
        // The snapshot is taken before the loop because the first step that gets marked also aims
        // the record.
        saved.save(job->clusterInfo(), job);
        sj->UnLock(fn);
        int aimed = 0;
        UiLink<JobStep>* cur = nullptr;
        // The loop ends at the first failure. With two steps, the first IDLE and the second
        // running, the first is marked, the second gives rc -32, and the error end puts the first
        // step's flag word back.
        for (Step* st = job->getFirstJobStep(cur); st && rc == 0; st = job->getNextJobStep(cur)) {
            ScheddStep* ss = d->findStep(st->id(), fn);
            if (ss == nullptr) continue;
            ss->Lock(fn);
            KvStep* ks = ss->step();
            int state = ks->state();
            if (state != Step::IDLE && state != Step::HOLD && state != Step::NOT_QUEUED) {
                dprintfToBuf(text, kMsg, 55, 2,
                             "%s: 2512-383 Cannot move job %s because step %s is not in an idle state. Current state "
                             "is %s\n",
                             me, jobId, ks->id().chars(), Step::stateName(state));
                dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, text.chars());
                rc = -32;
            } else if (ks->flags() & Step::MOVEJOB_HOLD) {
                dprintfToBuf(text, kMsg, 55, 7,
                             "%s: 2512-388 Cannot move job %s because the job is already in the process of being "
                             "moved.\n",
                             me, jobId);
                dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, text.chars());
                rc = -32;
                // The marks and the aimed record belong to the earlier request, so the error end
                // must leave them alone and must not ask for the hold to be released.
                alreadyMoving = 1;
            } else {
                StepVars* v = ks->stepVars();
                // The word is saved before the mark is set; in the other order restoreMovedSteps
                // would have no unmarked word to return to.
                if (v != nullptr) v->movedFlags = static_cast<int>(ks->flags());
                ks->flags(ks->flags() | Step::MOVEJOB_HOLD);
                // The record is aimed once, together with the first marked step, so a job refused
                // at its first step keeps its record untouched. The job lock is taken here inside
                // the step lock.
                if (!aimed) {
                    sj->Lock(fn);
                    aim_cluster_info(job, p->remoteParms, p->targetCluster);
                    sj->UnLock(fn);
                    aimed = 1;
                }
                // A mark that cannot be written to the job queue ends the move with -34, and
                // having no job queue counts as the same failure. The step is already marked in
                // memory by then, which the error end reverses.
                if (d->jobQueue == nullptr || d->jobQueue->update(*ks) < 0) {
                    dprintfToBuf(text, kMsg, 55, 3, "%s: Cannot move job %s because update of job queue on %s failed.\n",
                                 me, jobId, me);
                    dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, text.chars());
                    rc = -34;
                }
            }
            ss->UnLock(fn);
            ss->rel_stepRef(fn);
        }
        // The aimed record is written with the job once the loop has ended without an error.
        if (rc == 0 && d->jobQueue != nullptr) d->jobQueue->update(*job);
        if (rc == 0) {
            KwMachine* self = dynamic_cast<KwMachine*>(Machine::get_machine(me));
            int outbound = self != nullptr && self->amIOutboundMachine(p->targetCluster);
            if (self != nullptr) self->rel_ref(fn);
            string requester = "kwmovejob";
            if (outbound) {
                // When this machine is itself an outbound schedd for the target, it sends the job
                // directly. A nonzero return goes to the error end with an empty text, and success
                // sends no answer from here.
                rc = d->sendRemoteJob(job->clusterInfo(), sj, requester);
                text = "";
            } else {
                SimpleVector<KwMachine*> list;
                int found = getLocalOutboundScheddList(p->targetCluster, list);
                // The first schedd in the list gets the transaction, and the transaction also
                // receives the whole list. The waiting command is told of the assignment at once
                // with rc 0, before the job has reached the other cluster.
                if (found == 0 && list.size() > 0) {
                    if (job->submittingCredential() != nullptr) job->credential(*job->submittingCredential());
                    d->queueInCluster(list[0], new ForwardRemoteJobOutboundTransaction(sj, list, requester));
                    dprintfToBuf(text, kMsg, 2, 182, "Job %1$s assigned to local outbound Schedd %2$s.\n",
                                 job->name().chars(), list[0]->name.chars());
                    dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, text.chars());
                    d->sendCmdReturnData(p->remoteParms, 1, 0, CMD_MoveJob, 0, text);
                } else {
                    dprintfToBuf(text, kMsg, 55, 131, "%s: 2512-256 An outbound schedd for cluster %s is not configured.\n",
                                 me, p->targetCluster.chars());
                    rc = -4;
                }
            }
        }
    }
    if (rc != 0) {
        // The error end: the waiting command hears the outcome; the steps
        // this request marked get their flag words back, the record its
        // fields, and the central manager releases the move mark.
        dprintfx(D_ALWAYS, 0, "%s", text.chars());
        d->sendCmdReturnData(p->remoteParms, 1, 1, CMD_MoveJob, rc, text);
        // The steps come first, each under its own lock, then the record under the job lock, and
        // then the job is written so that the queue matches memory again.
        if (sj != nullptr && !alreadyMoving) {
            restoreMovedSteps(sj, fn);
            sj->Lock(fn);
            saved.restore(sj->job());
            sj->UnLock(fn);
            if (d->jobQueue != nullptr) d->jobQueue->update(*sj->job());
        }
        // A job that was not found also comes here, since its hold has to be released as well;
        // just the already moving case is left out.
        if (!alreadyMoving) d->holdJob(p->jobId, 3);
    }
    p->rel_ref(fn);
    if (sj != nullptr) sj->rel_ref(fn);
}

// Acknowledges receipt first and acts afterwards. A failed acknowledgement is logged but does not
// stop the work, while a failed receive sets status to 0 and leaves the job untouched.
void RemoveMovedJobInboundTransaction::do_command()
{
    static const char* const fn = "virtual void RemoveMovedJobInboundTransaction::do_command()";
    KvDaemon* d = KvDaemon::theKvDaemon;
    KwStream& s = *stream;
    dprintfx(0, D_MUSTER_HI, "%s: Received RemoveMovedJob command.\n", fn);
    s.decode();
    string jobId;
    int result = 0;
    int ok = s.route(jobId);
    if (ok) dprintfx(D_ALWAYS, 0, "@@@ RemoveMovedJobCmd jobid %s\n", jobId.chars());
    else dprintfx(D_ALWAYS, 0, "%s: Error receiving job id.\n", fn);
    if (ok) {
        ok = xdr_int(s.xdr(), &result);
        if (!ok) dprintfx(D_ALWAYS, 0, "%s: Error receiving return code.\n", fn);
    }
    if (ok) s.skiprecord();
    s.encode();
    // 1 means that both the job id and the result arrived, -1 that one of them did not. It says
    // nothing about whether the job exists or gets removed.
    int answer = ok ? 1 : -1;
    if (!(xdr_int(s.xdr(), &answer) && s.endofrecord(TRUE)))
        dprintfx(D_ALWAYS, 0, "%s: Error sending ack %d.\n", fn, answer);
    if (!ok) {
        status = 0;
        return;
    }
    ScheddJob* sj = d->findJob(jobId);
    if (sj == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: Job %s not found.\n", fn, jobId.chars());
        return;
    }
    Job* job = sj->job();
    // Only a job that is being moved is removed or released here: any
    // other job stays as it is, whoever sent the order.
    if (!isJobBeingMoved(sj, fn)) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Job %s is not being moved; RemoveMovedJob from %s is ignored.\n", fn,
                 jobId.chars(), peerName());
        sj->rel_ref(fn);
        return;
    }
    if (result != 0) {
        dprintfx(0, D_MUSTER_HI, "%s: Remove job failed for job %s. The job will be released from hold.\n", fn,
                 job->name().chars());
        // Once the steps have lost their mark, isJobBeingMoved answers no, so a repeat of this
        // order is ignored.
        restoreMovedSteps(sj, fn);
        d->holdJob(jobId, 3);
        sj->rel_ref(fn);
        return;
    }
    // Both cluster names are copied under the lock because the mail text is built after it is
    // released.
    sj->ShareLock(fn);
    ClusterInfo* ci = job->clusterInfo();
    string requested = ci != nullptr ? ci->requested_cluster : string();
    string origin = ci != nullptr ? ci->cmd_cluster : string();
    sj->UnLock(fn);
    string body, line;
    dprintfToBuf(line, D_CATALOG, 20, 1, "\nVorlane Job step: %s\n", job->name().chars());
    body += line;
    dprintfToBuf(line, D_CATALOG, 54, 3, "Your job has been moved to cluster %s.\n", requested.chars());
    body += line;
    dprintfToBuf(line, D_CATALOG, 54, 4, "The job will be cancelled on cluster %s.\n", origin.chars());
    body += line;
    // The mail comes before the removal because it reads the first step and the job's cluster
    // record, which the cancellation may change.
    mailClusterRemoval(sj, body, fn);
    dprintfx(0, D_MUSTER_HI, "%s: Job %s moved to %s. The job will be cancelled on this cluster.\n", fn,
             job->name().chars(), requested.chars());
    removeJobSteps(sj, fn);
    sj->rel_ref(fn);
}
