// RemoteSendAllJobs (181): the jobs another cluster's negotiator schedules
// with this daemon (the scale-across steps that list that cluster), each
// followed by the job map and credential map that cluster left here; and
// the up mark of another cluster as the shared library finds it.
#include "daemon/kv_daemon.h"

#include "daemon/schedd_commands.h"
#include "foundation/concurrency/thread.h"
#include "foundation/objects/context.h"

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
#include "trans/transaction_route_filter.h"

namespace {

const char* const kRemoteFn = "int KvDaemon::remoteSendAllJobs(KwStream&, string&)";

// Command 181 routes the jobs for the central manager of another cluster.
const unsigned int kRemoteSendAllJobsRoute = 0x230000b5u;

// The job's first step when it is a scale-across step that lists the
// cluster, and that cluster's attribute for it; null otherwise.
KvClusterAttribute* attributeFor(Job* job, const string& cluster, KvStep*& step)
{
    UiList<JobStep>::cursor_t cur = nullptr;
    step = dynamic_cast<KvStep*>(job->stepList.steps.next(cur));
    if (step == nullptr || step->stepVars() == nullptr || !(step->stepVars()->flags & StepVars::SCALE_ACROSS))
        return nullptr;
    KvStep::ClusterCursor c = nullptr;
    return step->stepCluster(cluster, c) != nullptr ? step->clusterAttribute(c) : nullptr;
}

// One map: its kind and the buffer, or 0 when there is none.
int routeMap(KwStream& s, KW_Specification kind, datum* d)
{
    int k = d != nullptr ? (int)kind : 0;
    return s.route(k) && (d == nullptr || s.route(d));
}

}  // namespace

int KvDaemon::remoteSendAllJobs(KwStream& s, const string& clusterName)
{
    s.encode();
    std::vector<ScheddJob*> jobs = allJobs();
    s.setRouteFlag(kRemoteSendAllJobsRoute);
    // The machine filter is the running 181 transaction's; without one no
    // job goes, so no other cluster's machines can travel.
    Thread* self = Thread::origin_thread ? Thread::origin_thread->current_thread() : nullptr;
    SendAllJobsInboundTransaction* t =
        dynamic_cast<SendAllJobsInboundTransaction*>(self ? self->transaction() : nullptr);
    if (t == nullptr)
        dprintfx(D_ALWAYS, 0, "%s: No RemoteSendAllJobs transaction on this thread, no job is routed to cluster %s.\n",
                 kRemoteFn, clusterName.chars());
    int n = 0;
    bool failed = t == nullptr;
    for (ScheddJob* j : jobs) {
        Job* job = j->job();
        if (failed || job == nullptr) {
            schedd_job_release(j, kRemoteFn);
            continue;
        }
        j->ShareLock(kRemoteFn);
        KvStep* step = nullptr;
        if (KvClusterAttribute* a = attributeFor(job, clusterName, step)) {
            t->machineNames.clear();
            typedef AttributedList<KwMachine, Status>::AttributedAssociation Assoc;
            UiList<Assoc>::cursor_t mc = nullptr;
            while (Assoc* m = a->machines().associations.next(mc)) t->machineNames.insert(m->object->name);
            dprintfx(D_ALWAYS, 0, "%s: Routing job %s to cluster %s.\n", kRemoteFn, job->id().chars(),
                     clusterName.chars());
            Element* e = job;
            {
                TransactionRouteFilter only(*t);
                RouteFilter::Scope scope(&only);
                failed = !s.route(static_cast<Element* const&>(e));
            }
            if (!failed) {
                step->stepLock.pr();
                failed = !routeMap(s, KWS_CLUSTER_ATTRIBUTE_JOB_MAP, a->_job_map_buffer) ||
                         !routeMap(s, KWS_CLUSTER_ATTRIBUTE_CREDENTIAL_MAP, a->_cred_map_buffer);
                step->stepLock.v();
            }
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
