/*
 * Receives a report that a step's job did not get through to a cluster and records it in the
 * step's distribution table. The request is read and acknowledged first; only then are the
 * cluster, the step and the sender checked. A report that fails a check is logged and changes
 * nothing. References taken on the set, the cluster and the step are given back before the handler
 * ends.
 */
#include "scaleacross/distribute_fail_inbound_transaction.h"

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_step.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/machine.h"
#include "scaleacross/cluster_set.h"
#include "scaleacross/scale_across_step_data.h"

namespace {

const char* const kFn = "virtual void DistributeFailInboundTransaction::do_command()";

// The step is its job queue daemon's, and that daemon is the sender.
bool from_holder(cmStep* s, Machine* sender)
{
    Job* j = s->job();
    // A step without a job, an unknown sender or a job with no schedd host counts as not held.
    // Otherwise either form of host name comparison is enough.
    if (j == nullptr || sender == nullptr || j->scheddHost().empty())
        return false;
    return Machine::nameCompare(j->scheddHost().chars(), sender->name.chars()) == 0 ||
           Machine::namesHost(j->scheddHost().chars(), sender->name.chars());
}

}  // namespace

void DistributeFailInboundTransaction::do_command()
{
    KwStream& s = *stream;
    s.decode();
    string stepId;
    int reason = 0;
    string cluster;
    if (!(status = s.route(stepId))) {
        dprintfx(D_FULLDEBUG, 0, "SA: %s:can't receive step id\n", kFn);
        status = 0;
        return;
    }
    dprintfx(0, D_PERF_HI, "@@@ DistributeFailCmd stepid %s\n", stepId.chars());
    if (!(status = s.route(reason))) {
        dprintfx(D_FULLDEBUG, 0, "SA: %s:can't receive failed reason\n", kFn);
        status = 0;
        return;
    }
    if (!(status = s.route(cluster))) {
        dprintfx(D_FULLDEBUG, 0, "SA: %s:can't receive cluster name\n", kFn);
        status = 0;
        return;
    }
    // Finishes the incoming record before the stream is turned round for the reply.
    s.skiprecord();
    s.encode();
    // The reply says only that the report was read. It is sent before the checks below, so a
    // report that is then ignored has still been answered with 1, and a failed reply does not stop
    // the processing.
    int reply = 1;
    if ((status = s.route(reply)))
        status = s.endofrecord(TRUE) ? 1 : 0;
    dprintfx(D_FULLDEBUG, 0, "SA: %s:receive step %s from cluster %s\n", kFn, stepId.chars(), cluster.chars());
    KwCluster* k = KwConfig::this_cluster;
    if (k == nullptr || !k->scale_across_enabled) {
        dprintfx(D_ALWAYS, 0,
                 "SA: DistributeFailInboundTransaction: ERROR - Non-scale-across cluster does not accept "
                 "DistributeFailInboundTransaction.\n");
        return;
    }
    KwMCluster* set = ScaleAcross::clusterSet();
    // A null set is allowed and gives a null cluster, so both cases end in the branch below.
    KwMCluster* c = ScaleAcross::member(set, cluster);
    if (c == nullptr) {
        dprintfx(D_ALWAYS, 0, "SA: DistributeFailInboundTransaction: ERROR - can not locate cluster with cluster name %s\n",
                 cluster.chars());
        if (set != nullptr)
            set->rel_ref(kFn);
        return;
    }
    cm* d = cm::thecm;
    cmStep* step = nullptr;
    if (d != nullptr) {
        dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", kFn);
        // The step comes back with a reference, which keeps it valid after the path's lock is
        // released and is dropped near the end.
        step = d->global_steppath.find_r(const_cast<char*>(stepId.chars()));
        dprintfx(D_LOCKING, 0, "%s: Acquired, and released read lock for global_steppath\n", kFn);
    }
    if (step == nullptr) {
        dprintfx(D_FULLDEBUG, 0, "SA: receive DistributeFailInboundTransaction for non-existing step %s from %s\n",
                 stepId.chars(), cluster.chars());
    } else if (!from_holder(step, machine)) {
        dprintfx(D_ALWAYS, 0,
                 "SA: DistributeFailInboundTransaction: ERROR - step %s is not held by the job queue daemon on %s; "
                 "the report is ignored.\n",
                 stepId.chars(), peerName());
    } else if (step->_scale_across_step_data != nullptr) {
        traced_write_lock(step->_scale_across_lock, kFn, "_scale_across_lock");
        ScaleAcrossClusterStates& states = step->getScaleAcross()._distribution_states;
        // Reason 1 makes the cluster eligible again for a later distribution, as roll_back does
        // for a job that was never sent; every other value is recorded as a failure.
        if (reason == 1)
            states.postRetry(c);
        else
            states.postFailure(c);
        traced_release(step->_scale_across_lock, kFn, "_scale_across_lock");
    }
    if (step != nullptr)
        step->rel_ref(kFn);
    c->rel_ref(kFn);
    if (set != nullptr)
        set->rel_ref(kFn);
}
