// KvDaemon: the two ends of a job's road to another cluster: the hand-off
// of a job with a multicluster record (sendRemoteJob) and the acceptance
// of one received (processRemoteJob).
#include "daemon/kv_daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/spool/job_queue.h"
#include "multicluster/remote_job_outbound_transaction.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/credential.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"

namespace {

// Moves jobs between this daemon and other clusters. On the way out handOverJob gives a job with a
// metric request to the metric thread and another straight to sendRemoteJob, which finds the
// target's inbound schedds and queues a transaction. On the way in processRemoteJob checks the
// job, stores it in the job queue, answers the submitter and announces the job. keepScaleAcrossJob
// picks out the scale-across jobs that the main cluster queues itself. The job's ClusterInfo
// carries the route through these steps.
const long long kMsg = D_ALWAYS | D_NOHEADER | D_CATALOG;

std::string dir_of(const char* path)
{
    std::string p = path ? path : "";
    size_t slash = p.rfind('/');
    // "/u/x/prog" gives "/u/x" and "/prog" gives "/", the root's slash being kept; a name without
    // a slash, or a null path, gives an empty string.
    return slash == std::string::npos ? std::string() : p.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

// Returns 0 once a transaction is queued, which does not yet mean that the job has arrived. It
// takes the job's lock itself, so a caller should not hold it.
int KvDaemon::sendRemoteJob(ClusterInfo* ci, ScheddJob* sj, string& requester)
{
    static const char* const fn = "int KvDaemon::sendRemoteJob(ClusterInfo*, ScheddJob*, String&)";
    if (ci == nullptr || sj == nullptr || sj->job() == nullptr) {
        string t;
        t.sprintf("%s: Internal error, job does not have a clusterInfo object.  Cannot process it as a remote job.\n",
                  requester.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER)sendRemoteJob: %s", t.chars());
        return 1;
    }
    KvJob* job = sj->job();
    string target = ci->requested_clusters.size() > 0 ? ci->requested_clusters[0] : string();
    dprintfx(0, D_MUSTER_HI, "(MUSTER)Received request to send job to cluster %s\n", target.chars());
    sj->Lock(fn);
    ci->outbound_schedds.insert(string(hostName()));
    string here = localClusterName();
    // Only a moved job (transfer_request 1) that already names its sending cluster keeps that
    // name. With "west" in the record, a moved job stays at "west", while a submitted one gets
    // this cluster's name.
    if (ci->sending_cluster.empty() || ci->transfer_request != 1) ci->sending_cluster = here;
    sj->UnLock(fn);
    SimpleVector<KwMachine*> list;
    string err;
    int rc = getRemoteInboundScheddList(target, list, err);
    if (rc != 0) {
        sendSubmitReturnData(job, 1, 1, -1, -4, err);
        return rc;
    }
    // The submitter hears of this daemon first: the exchange below sends
    // its own records once it runs.
    string m;
    dprintfToBuf(m, kMsg, 2, 182, "Job %1$s assigned to local outbound Schedd %2$s.\n", job->id().chars(), hostName());
    sendSubmitReturnData(job, 1, 0, -1, 0, m);
    // If this machine is itself the first inbound schedd of the target, the job goes to the local
    // queue with an empty machine list; otherwise the transaction gets the list and goes over the
    // link to the other cluster.
    if (Machine::nameCompare(list[0]->name.chars(), hostName()) == 0) {
        SimpleVector<KwMachine*> none;
        queueLocal(new RemoteOnLocalOutboundTransaction(sj, none, requester));
    } else if (!queueRemoteCluster(list[0], new SubmitRemoteJobOutboundTransaction(sj, list, requester))) {
        // No link to that cluster from here (logged): the job goes.
        string t;
        dprintfToBuf(t, kMsg, 56, 12, "%s2539-837 The job %s failed to connect to the remote Schedd.\n",
                     (std::string(requester.chars()) + ": ").c_str(), job->id().chars());
        sendSubmitReturnData(job, 1, 1, -1, -2, t);
        return 1;
    }
    return 0;
}

int KvDaemon::processRemoteJob(ScheddJob* sj, string& message)
{
    static const char* const fn = "int KvDaemon::processRemoteJob(ScheddJob*, String&)";
    KvJob* job = sj->job();
    UiLink<JobStep>* cur = nullptr;
    Step* first = job->getFirstJobStep(cur);
    StepVars* fv = first ? first->stepVars() : nullptr;
    // The first step speaks for the whole job. A scale-across copy skips the step checks and the
    // job queue, but is still announced and counted.
    int copy = fv && (fv->flags & StepVars::SCALE_ACROSS_COPY);
    dprintfx(0, D_MUSTER_HI, "(MUSTER) processRemoteJob: Checking job %s for submission.\n", job->id().chars());
    string here = localClusterName();
    ClusterInfo* ci = job->clusterInfo();
    int moved = ci && ci->transfer_request == 1;
    const char* command = moved ? "kwmovejob" : "kwsubmit";
    int code = moved ? 143 : 34;
    if (checkClusterClassExcludeInclude(job, message) != 0) return -1;
    if (checkClusterGroupExcludeInclude(job, message) != 0) return -1;
    if (!copy) {
        cur = nullptr;
        for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
            ScheddStep* ss = findStep(st->id(), fn);
            StepVars* v = st->stepVars();
            // A moved step comes with the move mark its source cluster set:
            // here it has the flag word it had before the move.
            if (moved && v) st->flags(static_cast<unsigned int>(v->movedFlags) & ~static_cast<unsigned int>(Step::MOVEJOB_HOLD));
            int refuse = 0;
            if (v && (v->checkpoint == StepVars::CHECKPOINT_YES || v->checkpoint == StepVars::CHECKPOINT_INTERVAL)) {
                Task* master = st->masterTask();
                TaskVars* tv = master ? master->taskVars() : nullptr;
                string exe = tv ? tv->exec : string();
                // With ckptExecDirSrc 2, a directory that merely repeats the executable's own is
                // dropped: "/u/x" for "/u/x/prog" becomes empty. The test below then requires
                // "/u/x/prog" to exist on this machine. A directory that differs is kept, and the
                // executable is not looked for.
                if (!v->ckptExecuteDir.empty() && v->ckptExecDirSrc == 2 &&
                    dir_of(exe.chars()) == v->ckptExecuteDir.chars()) {
                    v->ckptExecuteDir = "";
                    v->ckptExecDirSrc = 0;
                }
                struct stat sb;
                if (v->ckptExecuteDir.empty() && ::stat(exe.chars(), &sb) != 0) {
                    dprintfToBuf(message, kMsg, 1, 26, "%1$s: 2512-034 File %2$s not found.\n", command, exe.chars());
                    refuse = 1;
                }
            }
            // The step's reference is given back before a refusal returns, which is why the checks
            // set refuse instead of returning at once.
            if (ss) ss->rel_stepRef(fn);
            if (refuse) return -1;
        }
        // Accepted here: the job is this daemon's now, no longer one that
        // waits to be handed on.
        job->clusterFileFlags &= ~static_cast<long long>(KvJobStructure::HANDING_OVER | KvJobStructure::ARRIVING);
        // Read before the commit so that the log can show the growth: 1000 before and 1400 after
        // prints +400(1400).
        long long dataBefore = jobQueue ? jobQueue->dataSize() : 0;
        long long fileBefore = jobQueue ? jobQueue->fileSize() : 0;
        // The job has to be stored before the submitter hears of its acceptance. If the commit
        // fails, the job has been neither announced nor counted.
        if (jobQueue == nullptr || jobQueue->commitJob(*job) < 0) {
            dprintfx(D_ALWAYS, 0, "(MUSTER) processRemoteJob: Cannot store job %s in JobQueue. No further processing will occur.\n",
                     job->id().chars());
            dprintfToBuf(message, kMsg, 2, 185, "%1$s: 2512-373 Failure storing job %2$s in JobQueue.\n", "kwsubmit",
                         job->id().chars());
            return -1;
        }
        dprintfx(0x1000000, 0,
                 "%s: Job %s[%s] stored in Job Queue -- Data size changed by +%lld(%lld), File size changed by "
                 "+%lld(%lld)\n",
                 fn, job->name().chars(), job->id().chars(), jobQueue->dataSize() - dataBefore, jobQueue->dataSize(),
                 jobQueue->fileSize() - fileBefore, jobQueue->fileSize());
    }
    dprintfToBuf(message, kMsg, 2, 180, "Job %1$s has been submitted to cluster \"%2$s\"\n", job->id().chars(),
                 here.chars());
    // An answer is sent only for a job that has a cluster record and is no scale-across copy; the
    // other two cases are just logged.
    if (ci == nullptr)
        dprintfx(D_ALWAYS, 0, "(MUSTER) processRemoteJob: Could not send remote return data \"%s\" to local outbound schedd.\n",
                 message.chars());
    else if (copy)
        dprintfx(0, D_MUSTER_HI, "SA: Job %s has been submitted to cluster \"%s\"\n", job->id().chars(), here.chars());
    else
        sendSubmitReturnData(job, 0, 1, code, 0, message);
    announceJob(sj, 0);
    // count_lock covers the counter alone. The timer is woken last, when the job is already
    // announced and counted.
    count_lock.p();
    stepsArrivedCount += job->stepCount();
    count_lock.v();
    contextTimer.wakeup();
    return 0;
}

// A 0 after a metric request means only that the thread was started; metricProcess then sends or
// forwards the job by itself. A job without a cluster record falls through to sendRemoteJob, which
// refuses it with 1.
int KvDaemon::handOverJob(ScheddJob* sj)
{
    static const char* const fn = "void KvDaemon::jobArrivedFromSubmit(KwStream&)";
    KvJob* job = sj->job();
    ClusterInfo* ci = job->clusterInfo();
    if (ci != nullptr && ci->metric_request) {
        dprintfx(0, D_MUSTER_HI, "(MUSTER) JOB_ARRIVED: Job has made a metric request, calling processClusterMetric.\n");
        string message;
        if (processClusterMetric(sj, message) != 0) {
            // processClusterMetric only fills message, so the submitter is told here.
            sendSubmitReturnData(job, 1, 1, ci->transfer_request == 1 ? 143 : 34, -1, message);
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s.", fn, message.chars());
            return 1;
        }
        return 0;
    }
    string requester = "kwsubmit";
    return sendRemoteJob(ci, sj, requester);
}

// Returns 1 when the job is to stay here, and 0 with the job unchanged otherwise. It stays only if
// its first step is marked SCALE_ACROSS and this cluster is the scale-across main cluster.
int KvDaemon::keepScaleAcrossJob(KvJob* job)
{
    KwCluster* here = KwConfig::this_cluster;
    UiLink<JobStep>* cur = nullptr;
    Step* first = job != nullptr ? job->getFirstJobStep(cur) : nullptr;
    StepVars* v = first != nullptr ? first->stepVars() : nullptr;
    if (v == nullptr || !(v->flags & StepVars::SCALE_ACROSS) || here == nullptr || !here->isScaleAcrossMain())
        return 0;
    ClusterInfo* ci = job->clusterInfo();
    if (ci == nullptr) {
        // A new record is attached to the job before it is filled in below. An existing one is
        // reused, and its requested_clusters stay as they were named.
        ci = new ClusterInfo();
        job->clusterInfo(ci);
    }
    dprintfx(0, D_MUSTER_HI, "SA: Job %s is a scale-across job of the main cluster; it is queued here.\n",
             job->id().chars());
    // The named clusters are the distribution's choice, never the metric's;
    // the job comes from this cluster and is held by this daemon.
    ci->metric_request = 0;
    ci->transfer_request = 0;
    ci->submitting_cluster = localClusterName();
    ci->sending_cluster = ci->submitting_cluster;
    if (job->credential()) ci->submitting_user = job->credential()->uname;
    // The lists start afresh: no outbound schedd is on record for a job kept here, and its history
    // holds this host alone.
    ci->outbound_schedds.clear();
    ci->schedd_history.clear();
    ci->schedd_history.insert(string(hostName()));
    ci->schedd_host = hostName();
    return 1;
}
