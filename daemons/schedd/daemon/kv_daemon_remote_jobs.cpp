// RemoteSendAllJobs (181): the jobs another cluster's negotiator schedules
// with this daemon (the scale-across steps that list that cluster), each
// followed by the job map and credential map that cluster left here; and
// the up mark of another cluster as the shared library finds it.
#include "daemon/kv_daemon.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_specification.h"
#include "foundation/wire/kw_stream.h"
#include "queue/schedd_job.h"
#include "records/job/job.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "step/kv_cluster_attribute.h"
#include "step/kv_step.h"

namespace {

const char* const kRemoteFn = "int KvDaemon::remoteSendAllJobs(KwStream&, string&)";

// The job's first scale-across step that lists the cluster, and that
// cluster's attribute for it; null when there is none.
KvClusterAttribute* attributeFor(Job* job, const string& cluster)
{
    UiList<JobStep>::cursor_t cur = nullptr;
    while (JobStep* js = job->stepList.steps.next(cur)) {
        KvStep* st = dynamic_cast<KvStep*>(js);
        if (st == nullptr || st->stepVars() == nullptr || !(st->stepVars()->flags & StepVars::SCALE_ACROSS))
            continue;
        KvStep::ClusterCursor c = nullptr;
        if (st->stepCluster(cluster, c) != nullptr)
            if (KvClusterAttribute* a = st->clusterAttribute(c)) return a;
    }
    return nullptr;
}

// One map: its kind and the buffer, or 0 when there is none.
int routeMap(KwStream& s, KW_Specification kind, datum* d)
{
    int k = d != nullptr ? (int)kind : 0;
    return s.route(k) && (d == nullptr || s.route(d));
}

}  // namespace

int KvDaemon::remoteSendAllJobs(KwStream& s, const string& clusterName, SimpleVector<string>& names)
{
    s.encode();
    std::vector<ScheddJob*> jobs = allJobs();
    int n = 0;
    bool failed = false;
    for (ScheddJob* j : jobs) {
        Job* job = j->job();
        if (failed || job == nullptr) {
            schedd_job_release(j, kRemoteFn);
            continue;
        }
        j->ShareLock(kRemoteFn);
        if (KvClusterAttribute* a = attributeFor(job, clusterName)) {
            names.clear();
            typedef AttributedList<KwMachine, Status>::AttributedAssociation Assoc;
            UiList<Assoc>::cursor_t mc = nullptr;
            while (Assoc* m = a->machines().associations.next(mc)) names.insert(m->object->name);
            s.setRouteFlag(0x23000019);
            Element* e = job;
            failed = !s.route(static_cast<Element* const&>(e)) ||
                     !routeMap(s, KWS_CLUSTER_ATTRIBUTE_JOB_MAP, a->_job_map_buffer) ||
                     !routeMap(s, KWS_CLUSTER_ATTRIBUTE_CREDENTIAL_MAP, a->_cred_map_buffer);
            if (failed)
                dprintfx(D_ALWAYS, 0, "%s: Error encountered routing job %s to cluster %s.\n", kRemoteFn,
                         job->id().chars(), clusterName.chars());
            else
                n++;
        }
        j->UnLock(kRemoteFn);
        schedd_job_release(j, kRemoteFn);
    }
    return n;
}

void KvDaemon::startClusterDownThread(KwMCluster* c)
{
    if (c != nullptr)
        c->set_cluster_up(0);
}

void KvDaemon::startClusterUpThread(KwMCluster* c)
{
    if (c != nullptr)
        c->set_cluster_up(1);
}
