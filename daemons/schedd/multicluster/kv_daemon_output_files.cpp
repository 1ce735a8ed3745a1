// The end of a job with cluster output files: back to the cluster it was
// submitted on, or copied here.
#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/cluster_lists.h"
#include "multicluster/copy_output_files_transactions.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "records/job/credential.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_machine.h"

namespace {
// Deals with the cluster output files of a job that has ended. The submitting cluster in the job's
// record decides: for another cluster a transaction to its schedds is queued, while for this one,
// or a job without a record, the files are copied here. A return of 1 means the rest is taken care
// of, by the transaction or by ending the job at once; 0 means the copy was tried and the job has
// not been ended here.
const long long kMsg = D_ALWAYS | D_NOHEADER | D_CATALOG;
}

int KvDaemon::returnClusterOutputFiles(ScheddJob* sj)
{
    static const char* const fn = "void KvDaemon::stepsHaveTerminated(ScheddJob*)";
    KvJob* job = sj->job();
    ClusterInfo* ci = job->clusterInfo();
    string local = localClusterName();
    string owner = job->credential() ? job->credential()->uname : string();
    string host = job->submitHost(), subject = job->id();
    if (ci != nullptr && !(ci->submitting_cluster == local)) {
        SimpleVector<KwMachine*> list;
        if (getRemoteScheddList(ci->submitting_cluster, list, nullptr) == 0 && list.size() > 0) {
            (new CopyOutputFilesOutboundTx(sj, list))->queueFirst();
            return 1;
        }
        string text;
        dprintfToBuf(text, kMsg, 54, 15,
                     "Vorlane cannot copy output files from cluster %s to cluster %s for job %s because a machine "
                     "could not be found to send the CopyOutput transaction to in cluster %s.\nOutput files for job "
                     "%s have not been removed from cluster %s.\n",
                     local.chars(), ci->submitting_cluster.chars(), job->id().chars(), ci->submitting_cluster.chars(),
                     job->id().chars(), local.chars());
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: %s", fn, text.chars());
        // The null cluster makes sendRemoteMail use the local mailer, so the mail does not depend
        // on the cluster that could not be reached.
        sendRemoteMail(owner, host, subject, text, nullptr);
        // No transaction was queued that could finish the job later, so it is ended here.
        clearSpoolDirectory(job, 1);
        terminateJob(job, 1);
        return 1;
    }
    string text;
    int rc = job->copyLocalClusterOutputFiles(text);
    if (rc == 0) {
        dprintfToBuf(text, kMsg, 54, 16, "All output files specified in the cluster_output_file statements have been copied.\n");
        dprintfx(D_ALWAYS, 0, "%s: %s", fn, text.chars());
        // Success is mailed only if the job wants notification; a failed copy is mailed
        // regardless, with the text copyLocalClusterOutputFiles left.
        if (job->jobNotification()) sendRemoteMail(owner, host, subject, text, nullptr);
    } else {
        dprintfx(D_ALWAYS, 0, "%s: %s", fn, text.chars());
        sendRemoteMail(owner, host, subject, text, nullptr);
    }
    return 0;
}
