// DistributeJobCmd (173): a scale-across job sent on to the clusters the
// central manager names.
#include "trans/distribute_job_inbound_transaction.h"

#include <vector>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/cluster_lists.h"
#include "multicluster/distribute_fail_outbound_transaction.h"
#include "multicluster/remote_job_outbound_transaction.h"
#include "queue/schedd_job.h"
#include "records/job/job.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"

namespace {

const char* const FN = "virtual void DistributeJobInboundTransaction::do_command()";
const char* const DIST_FN = "int DistributeJobInboundTransaction::distributeJob(KwMCluster*)";

// The failure for one cluster, to this cluster's central manager; a job
// without steps has nothing to report on.
void report_failure(Job* job, const string& cluster)
{
    UiLink<JobStep>* cur = nullptr;
    // The id of the first step stands for the whole job in the report, so one report is queued per
    // failed cluster, however many steps the job has.
    Step* first = job != nullptr ? job->getFirstJobStep(cur) : nullptr;
    if (first == nullptr) return;
    KvDaemon::theKvDaemon->queueNegotiator(new DistributeFailOutboundTransaction(first->id(), cluster, 0));
}

// The configured member of the set by name (not referenced), or null.
KwMCluster* member_named(KwMCluster* set, const string& name)
{
    // The pointer returned is borrowed from the set. A caller that keeps it must take its own
    // reference, as distributeJob does.
    typedef AttributedList<KwMCluster, KwMClusterUsage>::AttributedAssociation Assoc;
    UiList<Assoc>::cursor_t cur = nullptr;
    while (Assoc* a = set->memberClusters.associations.next(cur))
        if (a->object != nullptr && a->object->name == name) return a->object;
    return nullptr;
}

}  // namespace

int (*DistributeJobInboundTransaction::remoteJobSink)(KwMachine*, OutboundTransAction*) = nullptr;

DistributeJobInboundTransaction::~DistributeJobInboundTransaction()
{
    clusterNames.clear();
    jobId = "";
}

void DistributeJobInboundTransaction::do_command()
{
    KwStream& s = *stream;
    KvDaemon& d = *KvDaemon::theKvDaemon;
    s.decode();
    if (!s.route(jobId)) {
        dprintfx(D_ALWAYS, 0, "SA: %s:can't receive job id\n", FN);
        status = 0;
        return;
    }
    Element* e = nullptr;
    // The names are copied out of the decoded element, so it can be freed before the result is
    // tested. That order also frees an element that was decoded but could not be turned into a
    // list of names.
    int ok = Element::route_decode(s, e) && e != nullptr && e->to_vector(clusterNames);
    if (e != nullptr) e->deallocate();
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "SA: %s:can't receive cluster list\n", FN);
        status = 0;
        return;
    }
    s.skiprecord();
    // A job that is found comes with a reference, which is held until the answer has been written
    // and is then given back through schedd_job_release.
    scheddJob = d.findJob(jobId);
    dprintfx(0, 0x200, "@@@ DistributeJobCmd jobid %s\n", jobId.chars());
    if (scheddJob == nullptr) {
        dprintfx(D_ALWAYS, 0, "SA: %s:job %s does not exist:\n", FN, jobId.chars());
        answer = 1;
    } else {
        job = scheddJob->job();
        // The job's lock covers the change to its cluster information and the whole distribution.
        // It is released before the answer is written, so a slow peer does not keep the job
        // locked.
        scheddJob->Lock(FN);
        ClusterInfo* ci = job != nullptr ? job->clusterInfo() : nullptr;
        KwCluster* here = KwConfig::this_cluster;
        // A cluster obtained here carries a reference that is released after the answer is chosen.
        // It stays null when the multicluster indicator is off, which leads to answer 3.
        KwMCluster* local = here != nullptr && here->multiclusterIndicator ? here->getMCluster() : nullptr;
        // This test comes first, so a job without cluster information gets 2 even when no
        // multicluster environment is configured either.
        if (ci == nullptr) {
            dprintfx(D_ALWAYS, 0, "SA: %s: Job %s does not have cluster info\n", FN, jobId.chars());
            answer = 2;
        } else if (local == nullptr) {
            dprintfx(D_ALWAYS, 0, "%s: A mult-cluster environment is not configured for this cluster.\n",
                     "DistributeJob");
            answer = 3;
        } else {
            // The sending cluster is recorded before distributeJob creates the remote submissions
            // from this job.
            ci->sending_cluster = local->name;
            answer = distributeJob(local);
        }
        if (local != nullptr) local->rel_ref(FN);
        scheddJob->UnLock(FN);
    }
    s.encode();
    // The transaction's status tells only whether the answer could be written. Answers 1, 2 and 3
    // are therefore successful exchanges, whereas a request that could not be read returned
    // earlier with status 0 and no answer.
    if ((status = s.route(answer))) {
        status = s.endofrecord(TRUE) ? 1 : 0;
        dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", -1);
    }
    if (scheddJob != nullptr) schedd_job_release(scheddJob, FN);
    scheddJob = nullptr;
}

// Works in three passes: check the names and build the orders, add the accepted clusters to every
// step, then queue the orders. Given A, B and C with B not configured, B gets a failure report,
// kept holds A and C, the steps are given those two, and two orders are queued. An order is thus
// never queued before the steps know its cluster. The caller holds the job's lock and a reference
// to local.
int DistributeJobInboundTransaction::distributeJob(KwMCluster* local)
{
    KvDaemon& d = *KvDaemon::theKvDaemon;
    string summary;
    std::vector<KwMCluster*> kept;
    std::vector<SubmitRemoteJobOutboundTransaction*> orders;
    for (int i = 0; i < clusterNames.size(); i++) {
        const string& name = clusterNames[i];
        KwMCluster* c = member_named(local, name);
        if (c == nullptr) {
            dprintfx(D_ALWAYS, 0, "%s: The remote cluster \"%s\" is not configured.\n", "DistributeJob", name.chars());
            report_failure(job, name);
            continue;
        }
        SimpleVector<KwMachine*> hosts;
        string why;
        // A failed lookup and an empty host list are treated alike: the cluster is reported and
        // skipped, and the remaining names are still served.
        if (getRemoteInboundScheddList(name, hosts, why) != 0 || hosts.size() == 0) {
            dprintfx(D_ALWAYS | D_CATALOG, 0, 1, 134,
                     "%1$s: 2512-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n",
                     "DistributeJob", name.chars());
            report_failure(job, name);
            continue;
        }
        summary += name + "  ";
        SubmitRemoteJobOutboundTransaction* t = new SubmitRemoteJobOutboundTransaction(scheddJob, hosts, "DistributeJob");
        t->distributeCluster = name;
        // This reference keeps the order alive until the last loop has finished with it, even if
        // the queue is done with it sooner. For an order that is not queued, it lets the release
        // below dispose of the object.
        int refs = t->get_ref(DIST_FN);
        dprintfx(D_LOCKING, 0, "%s: Transaction reference count incremented to %d\n", DIST_FN, refs);
        // member_named returns a pointer without a reference, so one is taken for as long as the
        // cluster stays in kept.
        c->get_ref(DIST_FN);
        kept.push_back(c);
        orders.push_back(t);
    }
    dprintfx(D_FULLDEBUG, 0, "SA: %s:sending %s to: %s\n", DIST_FN, jobId.chars(), summary.chars());
    // When no cluster was accepted the steps are left as they are, and the last loop has no orders
    // to queue.
    if (!kept.empty() && job != nullptr) {
        UiList<JobStep>::cursor_t cur = nullptr;
        KvJob* kj = scheddJob->job();
        for (JobStep* js = kj->stepList.steps.next(cur); js != nullptr; js = kj->stepList.steps.next(cur)) {
            KvStep* st = dynamic_cast<KvStep*>(js);
            if (st == nullptr) continue;
            // The step found comes with a reference, so the lock and the reference are taken and
            // given back together. When none is found both are skipped, but the clusters are still
            // added.
            ScheddStep* ss = d.findStep(st, DIST_FN);
            if (ss != nullptr) ss->Lock(DIST_FN);
            st->addStepClusters(kept);
            if (ss != nullptr) {
                ss->UnLock(DIST_FN);
                ss->rel_stepRef(DIST_FN);
            }
        }
    }
    for (KwMCluster* c : kept) c->rel_ref(DIST_FN);
    for (SubmitRemoteJobOutboundTransaction* t : orders) {
        // The list tested is the transaction's own, not the hosts vector checked earlier. Its
        // first entry names the queue that the order goes to.
        if (t->scheddList.size() > 0 && t->scheddList[0] != nullptr) {
            if (remoteJobSink != nullptr) remoteJobSink(t->scheddList[0], t);
            else d.queueRemoteCluster(t->scheddList[0], t);
        }
        else
            dprintfx(D_ALWAYS, 0,
                     "(MUSTER): No inbound schedd is configured for remote cluster %s. Cannot queue the RemoteJob "
                     "transaction.\n",
                     t->distributeCluster.chars());
        int refs = t->rel_ref(DIST_FN);
        dprintfx(D_LOCKING, 0, "%s: Transaction reference count decremented to %d\n", DIST_FN, refs);
    }
    // The result is 0 even when every name was refused, because each refusal has already been
    // reported to the central manager on its own.
    return 0;
}
