// SendJobMapCmd (108): a cluster's job map and credential map for a job.
#include "trans/send_job_map_inbound_transaction.h"

#include <cstdlib>

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "queue/schedd_job.h"
#include "records/job/job.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/machine.h"
#include "step/kv_cluster_attribute.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"

namespace {

const char* const FN = "virtual void SendJobMapInboundTransaction::do_command()";

// Frees the buffer with free and the datum with delete, so dptr must come from malloc or be null.
// The pointer is taken by reference and cleared, so a second call does nothing.
void drop(datum*& d)
{
    if (d == nullptr) return;
    free(d->dptr);
    delete d;
    d = nullptr;
}

// Reads a flag and, when it is not 0, the buffer after it (made here).
int route_map(KwStream& s, datum*& d, const char* flagFailure, const char* bufferFailure, const char* cm,
              const char* job)
{
    int flag = 0;
    if (!s.route(flag)) {
        dprintfx(D_ALWAYS, 0, flagFailure, FN, cm, job);
        return 0;
    }
    // A flag of 0 is a success with d left null, which store later takes as no map received.
    if (flag == 0) return 1;
    // On a failed read the new datum stays in d, and the transaction's destructor drops it.
    // Whatever d held before is overwritten, so it must be null on entry.
    d = new datum{nullptr, 0};
    if (!s.route(d)) {
        dprintfx(D_ALWAYS, 0, bufferFailure, FN, cm, job);
        return 0;
    }
    return 1;
}

}  // namespace

SendJobMapInboundTransaction::~SendJobMapInboundTransaction()
{
    drop(jobMap);
    drop(credMap);
}

int isCentralManagerOf(const string& clusterName, Machine* m)
{
    static const char* const fn = "int isCentralManagerOf(const string&, Machine*)";
    if (m == nullptr) return 0;
    KwCluster* local = KwConfig::this_cluster;
    KwMCluster* c = local ? local->getRemoteCluster(clusterName) : nullptr;
    if (c == nullptr) return 0;
    // The name is copied under clusterCmLock so that the comparison needs neither the lock nor the
    // cluster's reference, both given up before it.
    c->clusterCmLock.pr();
    string cm = c->cmName;
    c->clusterCmLock.v();
    c->rel_ref(fn);
    return !cm.empty() && Machine::namesHost(cm.chars(), m->name.chars());
}

KwMCluster* remoteClusterOfCentralManager(Machine* m)
{
    static const char* const fn = "KwMCluster* remoteClusterOfCentralManager(Machine*)";
    KwCluster* local = KwConfig::this_cluster;
    // self stays null without a multicluster setup; the scan is then skipped and the result is
    // null.
    KwMCluster* self = local && local->multiclusterIndicator ? local->getMCluster() : nullptr;
    KwMCluster* found = nullptr;
    if (m != nullptr && self != nullptr) {
        // Every record comes referenced; the one found keeps its reference.
        for (KwMCluster* c : KwMCluster::allRegistered()) {
            c->clusterCmLock.pr();
            string cm = c->cmName;
            c->clusterCmLock.v();
            // The first match wins, and continue skips the release below so that its reference
            // passes to the caller; later matches are released like the rest.
            if (found == nullptr && c != self && !cm.empty() && Machine::namesHost(cm.chars(), m->name.chars())) {
                found = c;
                continue;
            }
            c->rel_ref(fn);
        }
    }
    if (self != nullptr) self->rel_ref(fn);
    return found;
}

// Needs clusterName, so do_command calls it after the fields are read. A filter result of 0
// accepts the sender at once; otherwise it must be the central manager of the named cluster. A
// null machine is refused.
int SendJobMapInboundTransaction::senderMaySend() const
{
    if (machine == nullptr) return 0;
    if (KvDaemon::theKvDaemon->negotiatorFilter(machine) == 0) return 1;
    return isCentralManagerOf(clusterName, machine);
}

void SendJobMapInboundTransaction::do_command()
{
    KwStream& s = *stream;
    const char* cm = peerName();
    s.decode();
    int ok = s.route(clusterName);
    if (!ok) dprintfx(D_ALWAYS, 0, "%s: SA: Failed to route cluster_name from CM on %s.\n", FN, cm);
    else if (!(ok = s.route(jobId)))
        dprintfx(D_ALWAYS, 0, "%s: SA: Failed to route job id from CM on %s for job %s.\n", FN, cm, jobId.chars());
    dprintfx(0, 0x200, "@@@ SendJobMapCmd jobid %s\n", jobId.chars());
    // The chain stops at the first failed read, since each field follows the one before it in the
    // record. A map already received is then freed by the destructor.
    ok = ok &&
         route_map(s, jobMap, "%s: SA: Failed to route job map flag from CM on %s for job %s.\n",
                   "%s: SA: Failed to route job map buffer from CM on %s for job %s.\n", cm, jobId.chars()) &&
         route_map(s, credMap, "%s: SA: Failed to route cred map flag from CM on %s for job %s.\n",
                   "%s: SA: Failed to send cred map buffer from CM on %s for job %s.\n", cm, jobId.chars());
    if (!ok) {
        status = 0;
        return;
    }
    s.skiprecord();
    if (!senderMaySend()) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 4, "%1$s: %2$s from %3$s is refused: %4$s.\n", dprintf_command(),
                 "SendJobMapCmd", cm, "the sender is neither the central manager nor that of the cluster named");
        status = 0;
        return;
    }
    // A 0 from store is still sent as a normal answer; status tells only whether the answer went
    // out.
    answer = store();
    s.encode();
    if (!(status = s.route(answer)) || !(status = s.endofrecord(TRUE)))
        dprintfx(D_ALWAYS, 0, "%s: SA: Failed to send ack to CM on %s for job %s.\n", FN, cm, jobId.chars());
}

// Finds the job's first step, locks the job and then the step, and moves the received maps into
// the step's attribute for clusterName. Locks and references are given back in the opposite order
// on the shared way out.
int SendJobMapInboundTransaction::store()
{
    KvDaemon& d = *KvDaemon::theKvDaemon;
    ScheddJob* j = d.findJob(jobId);
    if (j == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: SA: Job %s not found to receive data from cluster %s.\n", FN, jobId.chars(),
                 clusterName.chars());
        return 0;
    }
    // Only the first step carries the maps.
    UiList<JobStep>::cursor_t first = nullptr;
    KvStep* st = dynamic_cast<KvStep*>(j->job()->stepList.steps.next(first));
    ScheddStep* ss = st ? d.findStep(st, FN) : nullptr;
    int result = 0;
    j->Lock(FN);
    if (ss) ss->Lock(FN);
    KvStep::ClusterCursor cur = nullptr;
    // stepCluster fills cur and clusterAttribute uses it, so this order matters. A missing first
    // step or ScheddStep also leaves c null and takes the first branch below.
    KwMCluster* c = ss ? st->stepCluster(clusterName, cur) : nullptr;
    KvClusterAttribute* a = c ? st->clusterAttribute(cur) : nullptr;
    if (c == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: SA: Step %s does not contain a cluster entry for %s.\n", FN,
                 st ? st->id().chars() : "", clusterName.chars());
    } else if (a == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: SA: Step %s does not contain an attribute object for cluster %s.\n", FN,
                 st->id().chars(), clusterName.chars());
    } else {
        // The job map is always replaced (none received empties it); the
        // credential map only by one received.
        drop(a->_job_map_buffer);
        // Ownership moves to the attribute; clearing the member keeps the destructor from freeing
        // a buffer the step now uses. With flags 1 and 0, the job map is replaced and the old
        // credential map stays.
        a->_job_map_buffer = jobMap;
        jobMap = nullptr;
        if (credMap != nullptr) {
            drop(a->_cred_map_buffer);
            a->_cred_map_buffer = credMap;
            credMap = nullptr;
        }
        d.storeStepTraced(ss, FN, 1);
        dprintfx(0, D_MUSTER_HI, "%s: SA: The maps of cluster %s are stored with step %s.\n", FN, clusterName.chars(),
                 st->id().chars());
        result = 1;
    }
    if (ss) {
        ss->UnLock(FN);
        ss->rel_stepRef(FN);
    }
    j->UnLock(FN);
    schedd_job_release(j, FN);
    return result;
}
