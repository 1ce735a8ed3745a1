#include "multicluster/remove_duplicate_remote_job_inbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "multicluster/move_job_inbound_transaction.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "records/machine/cluster_info.h"

void RemoveDuplicateRemoteJobInboundTransaction::do_command()
{
    static const char* const fn = "virtual void RemoveDuplicateRemoteJobInboundTransaction::do_command()";
    KvDaemon* d = KvDaemon::theKvDaemon;
    KwStream& s = *stream;
    dprintfx(0, D_MUSTER_HI, "%s: Received RemoveDuplicateRemoteJob command.\n", fn);
    s.decode();
    string jobId;
    int ok = s.route(jobId);
    if (ok) s.skiprecord();
    else dprintfx(D_ALWAYS, 0, "%s: Error receiving job id.\n", fn);
    if (ok) dprintfx(D_ALWAYS, 0, "@@@ RemoveDuplicateRemoteJobCmd jobid %s\n", jobId.chars());
    s.encode();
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
    sj->ShareLock(fn);
    ClusterInfo* ci = job->clusterInfo();
    string requested = ci != nullptr ? ci->requested_cluster : string();
    sj->UnLock(fn);
    if (ci == nullptr) {
        dprintfx(D_ALWAYS, 0, "(MUSTER) %s: Job %s has no multicluster record; it is not removed.\n", fn,
                 jobId.chars());
        sj->rel_ref(fn);
        return;
    }
    string body, line;
    dprintfToBuf(line, D_CATALOG, 20, 1, "\nVorlane Job step: %s\n", job->name().chars());
    body += line;
    dprintfToBuf(line, D_CATALOG, 54, 6,
                 "This job has been submitted to cluster %s, but there is already a job with the same name on that "
                 "cluster.\n",
                 requested.chars());
    body += line;
    dprintfToBuf(line, D_CATALOG, 54, 4, "The job will be cancelled on cluster %s.\n", requested.chars());
    body += line;
    mailClusterRemoval(sj, body, fn);
    removeJobSteps(sj, fn);
    sj->rel_ref(fn);
}
