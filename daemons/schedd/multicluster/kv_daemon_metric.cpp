// KvDaemon: the cluster metric exit, which chooses the cluster of a job
// that named several (or any), on a thread of its own per job.
#include "daemon/kv_daemon.h"

#include <cerrno>
#include <cstring>

#include "foundation/concurrency/thread.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/cluster_lists.h"
#include "kwapi/config/config_store.h"
#include "multicluster/remote_job_outbound_transaction.h"
#include "multicluster/vorax_process.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_machine.h"

namespace {

// Lets the program named in CLUSTER_METRIC pick the cluster a job goes to, then sends the job on.
// processClusterMetric checks the setting and the program, invokeClusterMetric starts the thread,
// and metricThread runs metricProcess, which calls the program and rewrites the job's cluster
// record. A 0 from the first two means only that the thread was started; later failures go to the
// submitter and end the job. The thread relies on a reference to the ScheddJob and a background
// count, both taken before it starts.
const long long kMsg = D_ALWAYS | D_NOHEADER | D_CATALOG;

}  // namespace

// On failure returns 3 with the reason in message and leaves it to the caller to tell the
// submitter, as handOverJob does.
int KvDaemon::processClusterMetric(ScheddJob* sj, string& message)
{
    static const char* const fn = "int KvDaemon::processClusterMetric(ScheddJob*, String&)";
    std::string path = ConfigStore::instance().get_string("CLUSTER_METRIC");
    dprintfx(0, D_MUSTER_HI, "(MUSTER) processClusterMetric: CLUSTER_METRIC=%s\n", path.c_str());
    const char* id = sj && sj->job() ? sj->job()->id().chars() : "";
    if (path.empty()) {
        dprintfToBuf(message, kMsg, 56, 3, "%s2539-828 The job %s requested %s decision, but the cluster is not configured for %s.\n",
                     "kwsubmit: ", id, "cluster_metric", "CLUSTER_METRIC");
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, message.chars());
        return 3;
    }
    if (exitAccessCheck(path.c_str()) != 0) {
        int e = errno;
        dprintfx(D_ALWAYS, 0,
                 "(MUSTER) processClusterMetric: Cannot access cluster metric installation exit %s. Job not submitted, "
                 "errno=%d [%s].\n",
                 path.c_str(), e, std::strerror(e));
        dprintfToBuf(message, kMsg, 56, 1, "%s2539-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n",
                     "kwsubmit: ", "cluster_metric", path.c_str(), e, std::strerror(e));
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, message.chars());
        return 3;
    }
    dprintfx(0, D_MUSTER_HI, "(MUSTER) processClusterMetric: Invoking cluster metric\n");
    if (invokeClusterMetric(sj) == 0) {
        dprintfx(0, D_MUSTER_HI, "(MUSTER) processClusterMetric: invokeClusterMetric returned 0.\n");
        return 0;
    }
    dprintfToBuf(message, kMsg, 56, 2, "%s2539-827 The job %s requested %s decision, but an error occurred invoking the %s installation exit.\n",
                 "kwsubmit: ", id, "cluster_metric", "cluster_metric");
    dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, message.chars());
    return 3;
}

int KvDaemon::invokeClusterMetric(ScheddJob* sj)
{
    if (sj == nullptr) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) invokeClusterMetric: ScheddJob is not valid. Cannot invoke CLUSTER_METRIC.\n");
        return 1;
    }
    // The reference and the background count are taken before the start, because the thread gives
    // both back and may be done before Thread::start returns.
    sj->get_ref("int KvDaemon::invokeClusterMetric(ScheddJob*)");
    backgroundBegin();
    int rc = Thread::start(Thread::default_attrs, &KvDaemon::metricThread, sj, 0, "metricThread");
    if (rc >= 0) {
        dprintfx(0, D_MUSTER_HI, "(MUSTER) invokeClusterMetric: Thread TI-%d successfully started.\n", rc);
        return 0;
    }
    // No thread was started to give them back, so the count and the reference are undone here.
    backgroundEnd();
    dprintfx(D_ALWAYS, 0, "(MUSTER) invokeClusterMetric: Cannot start new thread to run metric for %s. rc = %d.\n",
             sj->job() ? sj->job()->id().chars() : "", rc);
    schedd_job_release(sj, "int KvDaemon::invokeClusterMetric(ScheddJob*)");
    return 1;
}

void KvDaemon::metricThread(void* arg)
{
    ScheddJob* sj = static_cast<ScheddJob*>(arg);
    dprintfx(0, D_MUSTER_HI, "(MUSTER) metricThread: Calling metricProcess.\n");
    KvDaemon* d = theKvDaemon;
    if (d) d->metricProcess(sj);
    // The job is released while this work still counts as running in the background.
    schedd_job_release(sj, "static void KvDaemon::metricThread(void*)");
    if (d) d->backgroundEnd();
}

void KvDaemon::metricProcess(ScheddJob* sj)
{
    static const char* const fn = "void KvDaemon::metricProcess(ScheddJob*)";
    KvJob* job = sj->job();
    ClusterInfo* ci = job ? job->clusterInfo() : nullptr;
    if (ci == nullptr) return;
    std::string path = ConfigStore::instance().get_string("CLUSTER_METRIC");
    string message;
    // message is captured by reference, so a failure must fill it before calling fail. The
    // submitter is told first, then the spool directory is cleared and the job ended; the job is
    // not to be used after that.
    auto fail = [&]() {
        sendSubmitReturnData(job, 1, 1, -1, -1, message);
        clearSpoolDirectory(job, 1);
        terminateJob(job, 0);
    };
    // The names are copied under the shared lock so that the program, which may run up to the time
    // limit, runs without it.
    sj->ShareLock(fn);
    std::vector<std::string> candidates;
    for (int i = 0; i < ci->requested_clusters.size(); i++) candidates.push_back(ci->requested_clusters[i].chars());
    sj->UnLock(fn);
    ArgList args;
    // After its own path the program gets the job id, the number of clusters and their names: for
    // east and west these are the id, "2", "east", "west".
    int bad = args.add(path.c_str()) || args.add(job->id().chars()) ||
              args.add(std::to_string(candidates.size()).c_str());
    for (const std::string& c : candidates) bad = bad || args.add(c.c_str());
    if (bad) {
        message.sprintf("(MUSTER) metricProcess: Cannot prepare arguments for cluster metric installation exit %s.\n",
                        path.c_str());
        dprintfx(D_ALWAYS, 0, "%s\n", message.chars());
        return fail();
    }
    MusterVoraxProcess child;
    ExitRun r;
    exitRun(child, path.c_str(), args.argv(), 0, "Cluster Metric", exitTimeoutMs(), r);
    if (!r.started) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Process::open failed to spawn %s, errno=%d [%s].\n", fn, path.c_str(),
                 r.spawnErrno, std::strerror(r.spawnErrno));
        dprintfToBuf(message, kMsg, 56, 2, "%s2539-827 The job %s requested %s decision, but an error occurred invoking the %s installation exit.\n",
                     "kwsubmit: ", job->id().chars(), "cluster_metric", "cluster_metric");
        dprintfx(D_ALWAYS, 0, "%s", message.chars());
        return fail();
    }
    std::string shown;
    for (const std::string& c : candidates) shown += c + " ";
    dprintfx(0, D_MUSTER_HI, "(MUSTER) metricProcess: invoked program %s with jobid %s, size %d, cluster list : %s\n",
             path.c_str(), job->id().chars(), static_cast<int>(candidates.size()), shown.c_str());
    int result = 0;
    string chosen;
    if (r.readResult > 0) {
        std::string text = r.output;
        // The name is the text before the first newline as it stands, blanks included: "west\nload
        // 3" gives "west".
        size_t nl = text.find('\n');
        if (nl != std::string::npos) text.erase(nl);
        chosen = text.c_str();
        dprintfx(0, D_MUSTER_HI, "(MUSTER) metricProcess: metric returned cluster %s.\n", chosen.chars());
    } else {
        // Nothing read is a failure: a negative readResult is kept as the result, and 0 becomes -1
        // with or without a timeout.
        result = r.readResult < 0 ? r.readResult : (r.timedOut ? -1 : 0);
        if (r.readResult == 0 && !r.timedOut) result = -1;
    }
    int code = exitCodeOf(r.waitStatus);
    // A nonzero exit code or a timeout outweighs a name that was already read: the result becomes
    // -1 and the job is not sent.
    if (code != 0 || r.timedOut) {
        dprintfToBuf(message, kMsg, 56, 2, "%s2539-827 The job %s requested %s decision, but an error occurred invoking the %s installation exit.\n",
                     "kwsubmit: ", job->id().chars(), "cluster_metric", "cluster_metric");
        dprintfx(D_ALWAYS, 0, "%s", message.chars());
        result = -1;
        dprintfx(D_ALWAYS, 0, "(MUSTER) metricProcess: metric program exited with %d\n", code);
    } else {
        dprintfx(0, D_MUSTER_HI, "(MUSTER) metricProcess: metric program exited with %d\n", code);
    }
    // Covers a program that exited with 0 but gave no output: message is still empty then, and the
    // submitter would get no reason.
    if (result != 0 && message.empty())
        dprintfToBuf(message, kMsg, 56, 2, "%s2539-827 The job %s requested %s decision, but an error occurred invoking the %s installation exit.\n",
                     "kwsubmit: ", job->id().chars(), "cluster_metric", "cluster_metric");
    if (result != 0) return fail();
    // Output such as "\nwest" gets this far: something was read, but its first line is empty.
    if (chosen.empty()) {
        message.sprintf("%s The %s installation exit returned NULL cluster name.\n", "kwsubmit: ", "cluster_metric");
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, message.chars());
        return fail();
    }
    string here = localClusterName();
    // The record is rewritten under the job's lock: a query may be
    // encoding the job meanwhile.
    sj->Lock(fn);
    // With metric_request cleared, handOverJob would not ask the metric again. The chosen name has
    // to become the only entry, since sendRemoteJob takes requested_clusters[0] as its target.
    ci->metric_request = 0;
    ci->scheduling_cluster = chosen;
    ci->submitting_cluster = here;
    ci->sending_cluster = here;
    ci->requested_clusters.clear();
    ci->requested_clusters.insert(chosen);
    // The lock is given up before sendRemoteJob, which takes it itself.
    sj->UnLock(fn);
    KwMachine* self = dynamic_cast<KwMachine*>(Machine::get_machine(hostName()));
    int outbound = self && self->amIOutboundMachine(chosen);
    if (self) self->rel_ref(fn);
    string requester = "kwsubmit";
    // A machine that is outbound for the chosen cluster sends the job itself; another one forwards
    // it to an outbound schedd of this cluster.
    if (outbound) {
        if (sendRemoteJob(ci, sj, requester) != 0) {
            dprintfToBuf(message, kMsg, 2, 186, "%1$s: 2512-374 Error occured processing remote job %2$s.\n", "kwsubmit",
                         job->id().chars());
            dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, message.chars());
            return fail();
        }
        return;
    }
    SimpleVector<KwMachine*> list;
    if (getLocalOutboundScheddList(chosen, list) != 0) {
        dprintfToBuf(message, kMsg, 1, 131, "%1$s: 2512-256 An outbound schedd for cluster \"%2$s\" is not configured.\n",
                     "kwsubmit", chosen.chars());
        return fail();
    }
    // The transaction is queued to the first machine and gets the whole list along with it.
    queueInCluster(list[0], new ForwardRemoteJobOutboundTransaction(sj, list, requester));
}
