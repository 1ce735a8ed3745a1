// The job queue daemon: the start of a step spread over several clusters.
// The negotiator's ScaleAcrossDispatch names the clusters that take part;
// each cluster's negotiator sends its machines (LocalResourcesTx); the
// step starts once every cluster's machines are in with one dispatch time,
// and is vacated when they are not in within the cluster's wait.
#include "daemon/kv_daemon.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/client/limit_format.h"
#include "kwapi/spool/job_queue.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "step/kv_cluster_attribute.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "trans/job_status_outbound_transaction.h"
#include "trans/local_resources_inbound_transaction.h"
#include "trans/send_job_map_inbound_transaction.h"
#include "foundation/objects/kw_config.h"

namespace {

// Gathers the machines that several clusters give to one step and starts the step when the last of
// them is in. Two events can come in either order: the dispatch order, which sets
// WAIT_CLUSTER_MACHINES and drops the clusters not named, and the machines of each cluster, which
// are recorded on the step. Whichever comes last finds nothing more to wait for and calls
// startScaleAcrossStep. A separate lookup tells whether a peer is one of the machines given to
// such a step.
int named(const Vector<string>& names, const string& name)
{
    for (int i = 0; i < names.size(); i++)
        if (names[i] == name) return 1;
    return 0;
}

}  // namespace

// Returns 1 when the step now waits for machines, and otherwise the code of the start itself.
int KvDaemon::dispatchScaleAcross(KwStream& s, ScheddStep* ss, KvStep* st, const Vector<string>& clusters)
{
    static const char* const fn = "int KvDaemon::dispatchScaleAcross(KwStream&, ScheddStep*, KvStep*, Vector<string>&)";
    const char* id = st->id().chars();
    // Marks that the dispatch order has come. receiveLocalResources looks for this flag before it
    // starts a step, so machines that arrive ahead of the order are only recorded.
    st->flags(st->flags() | Step::WAIT_CLUSTER_MACHINES);
    std::vector<KwMCluster*> removed;
    KvStep::ClusterCursor cur = nullptr;
    for (KwMCluster* c = st->firstStepCluster(cur); c; c = st->nextStepCluster(cur)) {
        if (named(clusters, c->name)) {
            dprintfx(D_SCHEDD, 0, "%s: Dispatching step %s on cluster %s.\n", fn, id, c->name.chars());
            continue;
        }
        dprintfx(D_SCHEDD, 0, "%s: Removing cluster %s from step %s.\n", fn, c->name.chars(), id);
        // Clusters to drop are collected and removed after the walk, so the cursor is not
        // disturbed. The reference keeps each one usable for the REMOVED message once the step has
        // let it go. With clusters A, B and C on the step and A and C named, B alone is removed
        // and told.
        c->get_ref(fn);
        removed.push_back(c);
    }
    st->removeStepClusters(removed);
    for (KwMCluster* c : removed) {
        dprintfx(D_SCHEDD, 0, "%s: Sending REMOVED status to cluster %s for step %s.\n", fn, c->name.chars(), id);
        tellCM(ss, Step::REMOVED, c);
        c->rel_ref(fn);
    }
    // Tested after the removal, so that clusters which no longer take part are not waited for.
    if (st->awaitsClusterMachines()) {
        st->startSATimer(ss);
        storeStepTraced(ss, fn);
        return 1;
    }
    st->cancelSATimer();
    // The stream's route flag is zero during the start and is put back afterwards, so the caller
    // finds the stream as it left it.
    const unsigned int route = s.routeFlag();
    s.setRouteFlag(0);
    int rc = startScaleAcrossStep(ss, st);
    s.setRouteFlag(route);
    return rc;
}

int KvDaemon::startScaleAcrossStep(ScheddStep* ss, KvStep* st)
{
    static const char* const fn = "int KvDaemon::startScaleAcrossStep(ScheddStep*, KvStep*)";
    // Machines sent for different dispatch times do not belong to one start. The step is vacated
    // and -1 returned before its machine list is touched.
    if (!st->matchingDispatchTimes()) {
        vacateStep(ss);
        return -1;
    }
    dprintfx(D_ALWAYS, 0, "%s: All clusters are ready to start step %s.\n", fn, st->id().chars());
    st->verify_content();
    // The step runs on the machines the clusters sent, with the statuses
    // they hold: whatever the decoded copies left in its own list goes.
    ss->leaveMachines();
    st->machineStatusList().clearList();
    st->generateMachineList();
    // Has to follow generateMachineList, which builds the list that is reordered here.
    st->moveMasterMachineToFront();
    int rc = initiateStepStart(ss);
    // Cleared whatever the start returned, so machines that arrive later do not start the step a
    // second time. PENDING is reported only for a code of 1.
    st->flags(st->flags() & ~Step::WAIT_CLUSTER_MACHINES);
    if (rc == 1) tellCM(ss, Step::PENDING);
    return rc;
}

void KvDaemon::tellCM(ScheddStep* ss, int state, KwMCluster* cluster)
{
    if (cluster == nullptr)
        tellCM(ss, state);
    else
        tellClusterCM(ss, state, cluster);
}

int KvDaemon::receiveLocalResources(KwStream& s, Machine* from, LocalResourcesInboundTransaction* t)
{
    static const char* const FN =
        "int KvDaemon::receiveLocalResources(KwStream&, KwMachine*, LocalResourcesInboundTransaction*)";
    const char* cm = t->peerName();
    string stepId, clusterName;
    int dispatchTime = 0;
    s.decode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot receive step id from CM at %s.\n", FN, cm);
        return 0;
    }
    if (!s.route(clusterName)) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot receive cluster id from CM at %s.\n", FN, cm);
        return 0;
    }
    if (!s.route(dispatchTime)) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot receive dispatch_time from CM at %s on cluster %s for step %s.\n", FN, cm,
                 clusterName.chars(), stepId.chars());
        return 0;
    }
    // A dispatch time of 0 is not formatted and shows as UNKNOWN in the log.
    char when[64] = "UNKNOWN";
    if (dispatchTime != 0) NLS_Time_r(dispatchTime, when, sizeof when);
    KwCluster* local = KwConfig::this_cluster;
    KwMCluster* configured = local ? local->getRemoteCluster(clusterName) : nullptr;
    if (configured == nullptr)
        dprintfx(D_ALWAYS, 0, "%s: Transaction received from cluster %s, which is not a configured cluster.\n", FN,
                 clusterName.chars());
    // The cluster is named in the request itself: only its own central
    // manager may deliver its machines.
    const int fromItsCm = configured != nullptr && isCentralManagerOf(clusterName, from);
    if (configured != nullptr && !fromItsCm)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 4, "%1$s: %2$s from %3$s is refused: %4$s.\n", dprintf_command(),
                 "LocalResourcesTx", cm, "the sender is not the central manager of the cluster named");
    // The step is looked up only for an accepted sender, so a refused request neither locks nor
    // changes one. When found, its lock is held until the answer has been sent, which keeps the
    // record, the test for the last cluster and the start in one piece.
    ScheddStep* ss = fromItsCm ? findStep(stepId, FN) : nullptr;
    if (ss) ss->Lock(FN);
    int result = -1;
    if (fromItsCm && ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: Step %s cannot be found for resources sent by CM at %s on cluster %s.\n", FN,
                 stepId.chars(), cm, clusterName.chars());
        // A report built from the step id alone: it names no dispatch.
        dprintfx(D_SCHEDD, 0, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n", stepId.chars());
        // The sending cluster still counts on a step that is gone here, so it is told that the job
        // was removed. configured cannot be null at this point, since fromItsCm requires it.
        configured->queueCM(new JobStatusOutboundTransaction(CMD_RemoteJobRemoved, stepId, 0));
    } else if (ss) {
        result = t->decide(ss, configured, clusterName, cm, dispatchTime);
    }
    if (configured) configured->rel_ref(FN);
    const int accepted = result == 1;
    // A refused request goes through the decoding as well, with null in place of the step, before
    // the stream is turned round for the answer.
    if (!t->decodeStep(s, accepted ? ss : nullptr)) {
        dprintfx(D_ALWAYS, 0, "%s: Failed to receive step %s from CM at %s on cluster %s.\n", FN, stepId.chars(), cm,
                 clusterName.chars());
        // Takes back what a partly decoded step may have left on the live one. Nothing was
        // recorded for this cluster yet, and the sender gets -1.
        if (accepted) {
            ss->leaveMachines();
            ss->step()->removeDispatchData();
        }
        result = -1;
    } else if (accepted) {
        dprintfx(0, D_MUSTER_HI, "%s: Received local resources from CM at %s on cluster %s for step %s (dispatched at %s).\n",
                 FN, cm, clusterName.chars(), stepId.chars(), when);
        // Must come before the test below: the record of this cluster is what can make
        // awaitsClusterMachines turn false.
        t->record(ss, clusterName, dispatchTime);
        // The last cluster's machines start a step whose dispatch order
        // came already.
        KvStep* st = ss->step();
        if (!st->awaitsClusterMachines() && (st->flags() & Step::WAIT_CLUSTER_MACHINES)) {
            st->cancelSATimer();
            // The sender then gets the code of the start in place of the 1 for accepted machines.
            result = startScaleAcrossStep(ss, st);
        }
    }
    t->answer = result;
    s.encode();
    int sent = s.route(t->answer) && s.endofrecord(TRUE);
    if (!sent)
        dprintfx(D_ALWAYS, 0, "%s: Cannot send acknowledgement to CM at %s on cluster %s for step %s (dispatched at %s).\n",
                 FN, cm, clusterName.chars(), stepId.chars(), when);
    if (ss) {
        ss->UnLock(FN);
        ss->rel_stepRef(FN);
    }
    return sent;
}

int KvDaemon::scaleAcrossStepMachine(KwStream& s)
{
    static const char* const fn = "int KvDaemon::scaleAcrossStepMachine(KwStream&)";
    int found = 0;
    // The list comes with a reference on each step, so the loop runs to its end even after a
    // match; leaving early would keep the remaining references for good.
    for (ScheddStep* ss : referencedSteps(fn)) {
        if (!found) {
            ss->Lock(fn);
            KvStep* st = ss->step();
            StepVars* vars = st != nullptr ? st->stepVars() : nullptr;
            // Steps without variables or without the SCALE_ACROSS flag are passed over, so
            // machines of ordinary steps do not count as a match.
            if (vars != nullptr && (vars->flags & StepVars::SCALE_ACROSS)) {
                // The machines each cluster gave the step, which its
                // start orders name.
                KvStep::ClusterCursor cc = nullptr;
                for (KwMCluster* c = st->firstStepCluster(cc); c && !found; c = st->nextStepCluster(cc)) {
                    KvClusterAttribute* a = st->clusterAttribute(cc);
                    if (a == nullptr) continue;
                    for (const auto& p : KvStep::clusterMachines(a))
                        if (!found && peerIsHost(s, p.first->name.chars())) found = 1;
                }
            }
            ss->UnLock(fn);
        }
        ss->rel_stepRef(fn);
    }
    return found;
}
