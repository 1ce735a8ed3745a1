// LocalResourcesTx (109): one cluster's machines for a scale-across step.
#include "trans/local_resources_inbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/client/limit_format.h"
#include "records/job/status.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_machine.h"
#include "step/kv_cluster_attribute.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "trans/job_arrived_outbound_transaction.h"
#include "trans/job_status_outbound_transaction.h"
#include "trans/send_job_map_inbound_transaction.h"

namespace {

const char* const FN =
    "int KvDaemon::receiveLocalResources(KwStream&, KwMachine*, LocalResourcesInboundTransaction*)";

const char* timeText(int t, char* buf, size_t n) { return t == 0 ? "UNKNOWN" : NLS_Time_r(t, buf, n); }

}  // namespace

LocalResourcesInboundTransaction::~LocalResourcesInboundTransaction()
{
    for (KwMachine* m : machines) m->rel_ref(FN);
}

void LocalResourcesInboundTransaction::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ LocalResourcesTx\n");
    status = receive(*stream);
}

int LocalResourcesInboundTransaction::decodeStep(KwStream& s, ScheddStep* target)
{
    int ok = 0;
    if (target != nullptr) {
        // Into the held step, which keeps its own state and marks, and the
        // dispatch time of the start order: the cluster's own is recorded
        // with its machines and checked against it at the start.
        KvStep* st = target->step();
        const int dispatchTime = st->dispatchTime;
        ok = KvDaemon::theKvDaemon->decodeStepCopy(s, target, STEP_ROUTE);
        st->dispatchTime = dispatchTime;
    } else {
        s.setRouteFlag(STEP_ROUTE);
        Step* scratch = KvStep::createKvStep();
        Element* slot = scratch;
        ok = Element::route_decode(s, slot);
        delete scratch;
    }
    s.setRouteFlag(0);
    if (ok && target != nullptr) {
        Step::MachineCursor cur = nullptr;
        for (KwMachine* m = target->step()->getFirstMachine(cur); m; m = target->step()->getNextMachine(cur)) {
            m->get_ref(FN);
            machines.push_back(m);
        }
    }
    return ok;
}

int LocalResourcesInboundTransaction::decide(ScheddStep* ss, KwMCluster* configured, const string& clusterName,
                                             const char* cm, int dispatchTime)
{
    KvStep* st = ss->step();
    const char* id = st->id().chars();
    if (st->state() != Step::IDLE) {
        dprintfx(D_ALWAYS, 0, "%s: Step %s is not ready to receive resources. Step is in %s state.\n", FN, id,
                 st->stateName());
        if (configured) configured->queueCM(new ResetCMOutboundTransaction(CMD_RemoteScheddReset));
        return -1;
    }
    KvStep::ClusterCursor cur = nullptr;
    KwMCluster* c = st->stepCluster(clusterName, cur);
    KvClusterAttribute* a = c ? st->clusterAttribute(cur) : nullptr;
    if (c == nullptr || a == nullptr) {
        dprintfx(D_ALWAYS, 0,
                 c == nullptr ? "%s: Step cluster, %s, not found for step %s.\n"
                              : "%s: Step cluster attribute for %s not found for step %s.\n",
                 FN, clusterName.chars(), id);
        if (configured) KvDaemon::theKvDaemon->tellCM(ss, Step::REMOVED, configured);
        return -1;
    }
    if (a->_received || a->machines().associations.count > 0) {
        char buf[64];
        dprintfx(D_ALWAYS, 0,
                 "%s: CM at %s on cluster %s unexpectedly sent resources for Step %s (dispatched at %s). %d machines "
                 "have already been received from cluster %s.\n",
                 FN, cm, clusterName.chars(), id, timeText(dispatchTime, buf, sizeof buf),
                 a->machines().associations.count, clusterName.chars());
        return -1;
    }
    return 1;
}

void LocalResourcesInboundTransaction::record(ScheddStep* ss, const string& clusterName, int dispatchTime)
{
    KvStep* st = ss->step();
    KvStep::ClusterCursor cur = nullptr;
    if (st->stepCluster(clusterName, cur) == nullptr) return;
    KvClusterAttribute* a = st->clusterAttribute(cur);
    if (a == nullptr) return;
    for (KwMachine* m : machines) {
        AttributedList<KwMachine, Status>::cursor_t at = nullptr;
        if (!a->machines().find(*m, at)) a->machines().add(*m, new Status(), at);
    }
    a->_received = 1;
    a->_dispatch_time = dispatchTime;
}

int LocalResourcesInboundTransaction::receive(KwStream& s)
{
    KvDaemon& d = *KvDaemon::theKvDaemon;
    const char* cm = peerName();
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
    char when[64];
    timeText(dispatchTime, when, sizeof when);
    KwCluster* local = KwConfig::this_cluster;
    KwMCluster* configured = local ? local->getRemoteCluster(clusterName) : nullptr;
    if (configured == nullptr)
        dprintfx(D_ALWAYS, 0, "%s: Transaction received from cluster %s, which is not a configured cluster.\n", FN,
                 clusterName.chars());
    // The cluster is named in the request itself: only its own central
    // manager may deliver its machines.
    const int fromItsCm = configured != nullptr && isCentralManagerOf(clusterName, machine);
    if (configured != nullptr && !fromItsCm)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 4, "%1$s: %2$s from %3$s is refused: %4$s.\n", dprintf_command(),
                 "LocalResourcesTx", cm, "the sender is not the central manager of the cluster named");
    ScheddStep* ss = fromItsCm ? d.findStep(stepId, FN) : nullptr;
    if (ss) ss->Lock(FN);
    int result = -1;
    if (fromItsCm && ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: Step %s cannot be found for resources sent by CM at %s on cluster %s.\n", FN,
                 stepId.chars(), cm, clusterName.chars());
        configured->queueCM(new JobStatusOutboundTransaction(CMD_RemoteJobRemoved, stepId, dispatchTime));
    } else if (ss) {
        result = decide(ss, configured, clusterName, cm, dispatchTime);
    }
    if (configured) configured->rel_ref(FN);
    const int accepted = result == 1;
    if (!decodeStep(s, accepted ? ss : nullptr)) {
        dprintfx(D_ALWAYS, 0, "%s: Failed to receive step %s from CM at %s on cluster %s.\n", FN, stepId.chars(), cm,
                 clusterName.chars());
        if (accepted) {
            ss->leaveMachines();
            ss->step()->removeDispatchData();
        }
        result = -1;
    } else if (accepted) {
        dprintfx(0, D_MUSTER_HI, "%s: Received local resources from CM at %s on cluster %s for step %s (dispatched at %s).\n",
                 FN, cm, clusterName.chars(), stepId.chars(), when);
        record(ss, clusterName, dispatchTime);
        // The last cluster's machines start a step whose dispatch order
        // came already.
        KvStep* st = ss->step();
        if (!st->awaitsClusterMachines() && (st->flags() & Step::WAIT_CLUSTER_MACHINES)) {
            st->cancelSATimer();
            result = d.startScaleAcrossStep(ss, st);
        }
    }
    answer = result;
    s.encode();
    int sent = s.route(answer) && s.endofrecord(TRUE);
    if (!sent)
        dprintfx(D_ALWAYS, 0, "%s: Cannot send acknowledgement to CM at %s on cluster %s for step %s (dispatched at %s).\n",
                 FN, cm, clusterName.chars(), stepId.chars(), when);
    if (ss) {
        ss->UnLock(FN);
        ss->rel_stepRef(FN);
    }
    return sent;
}
