// The step's part in distributing a scale-across job: the clusters and
// totals the job queue daemon sends with it, the wait for the arrival
// notices, and the rebuild of the distribution table when the step comes
// (again) from the job queue daemon.
#include "model/cm_step.h"

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/context_list.h"
#include "foundation/objects/kw_config.h"
#include "foundation/objects/kw_specification.h"
#include "records/machine/kw_cluster.h"
#include "scaleacross/scale_across_step_data.h"
#include "scaleacross/step_cluster.h"

namespace {

const char* const kLockName = "_scale_across_lock";

// A cluster's flag read under its cluster_cm_lock.
bool flagged(KwMCluster* c, int bit) { return c->flagIsSet(bit) != 0; }

// The clusters a job queue daemon lists, as decoded copies: whatever the
// sender asks, no listed cluster is read into the configured record of
// its name (the daemon's view of a cluster never replaces this one's).
class ReceivedClusters : public ContextList<KwMCluster> {
public:
    int insert(KW_Specification item, Element* value) override
    {
        if (item != KWS_CONTEXT_LIST_LOCATE)
            return ContextList<KwMCluster>::insert(item, value);
        if (value != nullptr)
            value->deallocate();
        return 1;
    }
};

}  // namespace

int cmStep::encode(KwStream& s)
{
    static const char* const fn = "virtual int cmStep::encode(KwStream&)";
    // A job query's answer from the central manager.
    const unsigned int kJobQueryRoute = 0x3100001fu;
    const unsigned int route = s.routeFlag();
    // A step whose own items could not be written is not followed by more.
    if (!Step::encode(s))
        return 0;
    if (route != kJobQueryRoute || !(stepVarsFlags() & STEPVARS_SCALE_ACROSS) || _scale_across_step_data == nullptr)
        return 1;
    KwCluster* k = KwConfig::this_cluster;
    if (k == nullptr || !k->isScaleAcrossMain())
        return 1;
    ContextList<KwMCluster>* received = new ReceivedClusters();
    received->get_ref("cmStep::_step_clusters");
    traced_read_lock(_scale_across_lock, fn, kLockName);
    UiList<StepCluster>::cursor_t cur = nullptr;
    while (StepCluster* e = _scale_across_step_data->_distribution_states._clusters.next(cur)) {
        if (e->_state != ScaleAcross::RECEIVED || e->_cluster == nullptr)
            continue;
        ContextList<KwMCluster>::cursor_t lc = nullptr;
        received->insert_last(e->_cluster, lc);
    }
    traced_release(_scale_across_lock, fn, kLockName);
    if (received->list.count == 0) {
        received->rel_ref("cmStep::_step_clusters");
        return 1;
    }
    int item = KWS_STEP_CLUSTER_LIST;
    if (Element::trace_sdo)
        dprintfx(D_ALWAYS, 0, "SDO encode var: %s(%d)\n", specification_name(KWS_STEP_CLUSTER_LIST), item);
    int ok = s.route(item);
    if (ok) {
        Element* e = received;
        ok = s.route(e);
    }
    // The step's own list is the one sent, whatever became of the sending.
    if (_step_clusters != nullptr)
        _step_clusters->rel_ref("cmStep::_step_clusters");
    _step_clusters = received;
    return ok;
}

int cmStep::decode(KW_Specification spec, KwStream& s)
{
    if (spec == KWS_STEP_CLUSTER_LIST) {
        if (_step_clusters == nullptr) {
            _step_clusters = new ReceivedClusters();
            _step_clusters->get_ref("cmStep::_step_clusters");
        }
        Element* slot = _step_clusters;
        return Element::route_decode(s, slot);
    }
    int rc = Step::decode(spec, s);
    if (rc && (spec == KWS_STEP_TOTAL_NODES || spec == KWS_STEP_TOTAL_TASKS)) {
        if (_scale_across_step_data == nullptr)
            _scale_across_step_data = new ScaleAcrossStepData(this);
        if (spec == KWS_STEP_TOTAL_NODES)
            _scale_across_step_data->_total_nodes = totalNodes;
        else
            _scale_across_step_data->_total_tasks = totalTasks;
    }
    return rc;
}

void cmStep::waitForDistribute()
{
    ScaleAcrossStepData& sa = getScaleAcross();
    ScaleAcrossClusterStates& states = sa._distribution_states;
    for (;;) {
        if (!states.isPending()) {
            dprintfx(D_FULLDEBUG, 0, "SA: Distribute: step %s all StepArrived responses received\n", id().chars());
            break;
        }
        states.wait();
        if (sa._timer.armed())
            continue;
        dprintfx(D_FULLDEBUG, 0, "SA: Distribute: step %s timeout waiting for StepArrived\n", id().chars());
        states.timeout();
        break;
    }
    sa._timer.cancel();
    dprintfx(D_FULLDEBUG, 0, "SA: Timer canceled for %s.\n", states._name.chars());
    states._event->post_ready();
    states.rearm();
    dprintfx(D_FULLDEBUG, 0, "SA: Distribute: step %s is ready\n", id().chars());
}

void cmStep::reconcileStepClusters(cmStep* other)
{
    static const char* const fn = "void cmStep::reconcileStepClusters(cmStep*)";
    if (_scale_across_step_data == nullptr)
        return;
    ScaleAcrossStepData& sa = *_scale_across_step_data;
    ScaleAcrossClusterStates& states = sa._distribution_states;
    string lockName = string("_scale_across_lock, step=") + id();
    ContextList<KwMCluster>* listed = other != nullptr ? other->_step_clusters : nullptr;
    const bool empty = listed == nullptr || listed->list.count == 0;
    int sent = 0;
    traced_write_lock(_scale_across_lock, fn, lockName.chars());
    if (empty) {
        UiList<StepCluster>::cursor_t cur = nullptr;
        while (StepCluster* e = states._clusters.next(cur)) {
            ScaleAcross::ArrivalState old = e->_state;
            e->_state = ScaleAcross::NOT_SENT;
            dprintfx(D_FULLDEBUG, 0, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", states._name.chars(),
                     e->_cluster != nullptr ? e->_cluster->name.chars() : "", ScaleAcross::stateName(old),
                     ScaleAcross::stateName(ScaleAcross::NOT_SENT));
        }
    } else {
        states.clear();
        KwCluster* k = KwConfig::this_cluster;
        ContextList<KwMCluster>::cursor_t cur = nullptr;
        while (KwMCluster* received = listed->list.next(cur)) {
            // The entries hold the configured records, never a decoded copy.
            KwMCluster* c = k != nullptr ? k->getRemoteCluster(received->name) : nullptr;
            if (c == nullptr)
                continue;
            const bool reachable = flagged(c, KwMCluster::CLUSTER_UP) && flagged(c, KwMCluster::CM_CONTACT_KNOWN);
            ScaleAcross::ArrivalState now = reachable ? ScaleAcross::SENT : ScaleAcross::TIMEOUT;
            states.state(c, now);
            if (now == ScaleAcross::SENT)
                sent++;
            c->rel_ref(fn);
        }
    }
    traced_release(_scale_across_lock, fn, lockName.chars());
    if (empty) {
        const unsigned int keep = Step::USER_HOLD | Step::SYSTEM_HOLD | Step::MOVEJOB_HOLD | Step::FLAG_MODIFY_HOLD;
        if (!(stepFlags & keep) && cm::thecm != nullptr && job() != nullptr)
            cm::thecm->distribute_job(dynamic_cast<cmJob*>(job()));
        return;
    }
    if (sent > 0) {
        KwCluster* k = KwConfig::this_cluster;
        int timeout = k != nullptr ? k->scale_across_timeout : 0;
        sa._timer.enable(timeout * 1000, &sa._event);
        dprintfx(D_FULLDEBUG, 0, "SA: Timer started for %s. Will timeout in %d seconds\n", states._name.chars(),
                 timeout);
    }
}
