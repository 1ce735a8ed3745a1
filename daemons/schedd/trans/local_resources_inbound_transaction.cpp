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

// The label under which machine references are both taken in decodeStep and released in the
// destructor; the two uses should stay the same.
const char* const FN =
    "int KvDaemon::receiveLocalResources(KwStream&, KwMachine*, LocalResourcesInboundTransaction*)";

// A time of 0 gives a constant text and leaves buf untouched. Otherwise the caller's buffer is
// used for the text, so it must live as long as the result.
const char* timeText(int t, char* buf, size_t n) { return t == 0 ? "UNKNOWN" : NLS_Time_r(t, buf, n); }

}  // namespace

// Gives back one reference for each entry decodeStep stored, also when the machines were never
// recorded in the step.
LocalResourcesInboundTransaction::~LocalResourcesInboundTransaction()
{
    for (KwMachine* m : machines) m->rel_ref(FN);
}

void LocalResourcesInboundTransaction::do_command()
{
    dprintfx(0, D_PERF_HI, "@@@ LocalResourcesTx\n");
    status = KvDaemon::theKvDaemon->receiveLocalResources(*stream, machine, this);
}

// With a null target the step is still read, into a scratch object that is thrown away. This moves
// the stream past the step, so that whatever follows it can be read; no machines are collected
// then.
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
    // The step's route flag is cleared on both paths, whether the decoding worked or not, so it
    // does not affect what is routed next on this stream.
    s.setRouteFlag(0);
    if (ok && target != nullptr) {
        Step::MachineCursor cur = nullptr;
        for (KwMachine* m = target->step()->getFirstMachine(cur); m; m = target->step()->getNextMachine(cur)) {
            // The reference keeps the machine alive for as long as it is listed here,
            // independently of the step's own list. It is taken only after a successful decoding.
            m->get_ref(FN);
            machines.push_back(m);
        }
    }
    return ok;
}

// Returns 1 when the machines may be recorded and -1 when they are refused. The step must be idle,
// must know the cluster, and must not have had that cluster's machines before, tested in that
// order.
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
    // stepCluster leaves cur at the cluster it found, and clusterAttribute reads the attribute
    // through it, so the attribute is asked for only when the cluster was found.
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
    // Both tests are needed. A cluster that delivered no machines has a count of 0 but _received
    // set, and a second delivery from it is still refused.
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

// Looks the cluster up again with its own cursor and changes nothing if the cluster or its
// attribute is missing.
void LocalResourcesInboundTransaction::record(ScheddStep* ss, const string& clusterName, int dispatchTime)
{
    KvStep* st = ss->step();
    KvStep::ClusterCursor cur = nullptr;
    if (st->stepCluster(clusterName, cur) == nullptr) return;
    KvClusterAttribute* a = st->clusterAttribute(cur);
    if (a == nullptr) return;
    for (KwMachine* m : machines) {
        AttributedList<KwMachine, Status>::cursor_t at = nullptr;
        // A machine already in the cluster's list is passed over, so a duplicate in the delivery
        // adds no second entry. The Status is created only for a machine that is really added.
        if (!a->machines().find(*m, at)) a->machines().add(*m, new Status(), at);
    }
    // Set even when machines is empty, which is how decide recognises a repeated delivery. The
    // cluster's dispatch time goes here, beside its machines, because decodeStep puts the step's
    // own time back.
    a->_received = 1;
    a->_dispatch_time = dispatchTime;
}
