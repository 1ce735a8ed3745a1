// The main cluster's exchange for starting a scale-across step now: every
// local cluster is asked for the largest share it can start at once, the
// answers are kept per cluster in ascending start delta, and the shares at
// delta 0 are split by the cross-cluster placement, whose split is then
// ordered. Also what an earlier attempt left queued for the step.
#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_type.h"
#include "model/cm_step.h"
#include "records/machine/kw_cluster.h"
#include "scaleacross/meta_data.h"
#include "scaleacross/meta_resource_allocation.h"
#include "scaleacross/meta_scheduler.h"
#include "scaleacross/meta_transaction.h"
#include "scaleacross/scale_across_step_data.h"
#include "scaleacross/scale_across_top_dog_search_space.h"
#include "scheduler/hard.h"

namespace {

// Runs one attempt to start a step at once over several clusters. Leftover answers and the offers
// of the last attempt are cleared first, then one shared order goes to each cluster passed in. The
// answers fill the step's cluster resources, one entry per source cluster, from which the offers
// at delta 0 become candidates for the placement. If that yields a split, it is assigned and
// started. The step's _scale_across_lock is taken here only to reset the order states.
const char* const kLock = "_scale_across_lock";

// Keeps the answer in the cluster's offers, ascending by start delta; one
// with the delta of an offer already there replaces it.
void saveAllocation(ClusterMetaResourceAllocations* e, MetaResourceAllocation* a)
{
    static const char* const fn = "saveMetaResourceAllocation";
    std::vector<MetaResourceAllocation*> kept;
    // The list is drained into a vector and rebuilt, so an offer can be swapped or slotted in
    // without editing the list in mid-walk.
    while (MetaResourceAllocation* o = e->_allocations.delete_first())
        kept.push_back(o);
    // Taken before the old offer's reference is released, so the object survives even if both are
    // the same one.
    a->get_ref(fn);
    bool placed = false;
    for (MetaResourceAllocation*& o : kept)
        if (o->_start_time_delta == a->_start_time_delta) {
            dprintfx(D_FULLDEBUG, 0, "SA: saveMetaResourceAllocation(): replace mra at start_time_delta = %d\n",
                     a->_start_time_delta);
            o->rel_ref(fn);
            o = a;
            placed = true;
            break;
        }
    UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
    for (MetaResourceAllocation* o : kept) {
        // With offers at 0 and 60 and a new one at 30, the new one goes in just before 60. After a
        // replacement placed is already true, so it is not inserted twice.
        if (!placed && a->_start_time_delta < o->_start_time_delta) {
            e->_allocations.insert_last(a, cur);
            placed = true;
        }
        e->_allocations.insert_last(o, cur);
    }
    if (!placed)
        e->_allocations.insert_last(a, cur);
}

}  // namespace

namespace ScaleAcross {

// Pops answers until none is left and returns how many were dropped. Each popped answer is
// released only after the log line has read it.
int dropStaleAnswers(cmStep* s)
{
    static const char* const fn = "int ScaleAcross::dropStaleAnswers(cmStep*)";
    ScaleAcrossStepData& sa = s->getScaleAcross();
    int dropped = 0;
    while (MetaData* m = sa.popMetaData(sa._order_states)) {
        dprintfx(D_ALWAYS, 0, "SA: dropping %s from %s for step %s: it came after its attempt ended.\n",
                 type_to_string(m->sub_type()), m->_source_cluster != nullptr ? m->_source_cluster->name.chars() : "?",
                 s->id().chars());
        m->rel_ref(fn);
        dropped++;
    }
    return dropped;
}

}  // namespace ScaleAcross

bool Hard::schedule_scale_across_now_main(cmStep* s, std::vector<KwMCluster*>& clusters)
{
    static const char* const fn = "bool Hard::schedule_scale_across_now_main(cmStep*, std::vector<KwMCluster*>&)";
    static const char* const name = "schedule_scale_across_now_main";
    ScaleAcross::entered(name);
    ScaleAcrossStepData& sa = s->getScaleAcross();
    // Must come before the new orders go out, or a late answer to an earlier attempt could be
    // collected as an answer to this one.
    ScaleAcross::dropStaleAnswers(s);
    traced_write_lock(s->_scale_across_lock, fn, kLock);
    sa._order_states.clear();
    traced_release(s->_scale_across_lock, fn, kLock);
    ScaleAcrossClusterResources& res = sa._cluster_resources;
    // Without this, a cluster that does not answer now would still put its old delta 0 offer among
    // the candidates.
    res.clear();

    MetaOrderScheduleMaxSubStep* order = new MetaOrderScheduleMaxSubStep();
    order->_proposed_start_time_deltas.insert(0);
    MetaOrderForScheduling* w = new MetaOrderForScheduling();
    w->_step_id = s->id();
    w->setMetaData(order);
    // The same order is handed to each cluster in turn; this reference keeps it alive until the
    // loop is done.
    w->get_ref(fn);
    for (KwMCluster* c : clusters)
        ScaleAcross::orderCluster(s, c, w);
    w->rel_ref(fn);

    ScaleAcross::collectAnswers(s, [&](MetaData* m) {
        dprintfx(D_FULLDEBUG, 0, "SA: save %s for later processing\n", type_to_string(m->sub_type()));
        MetaResponseMaxSubStep* r = dynamic_cast<MetaResponseMaxSubStep*>(m);
        // An answer of another type, or one without a source cluster, adds no offer.
        if (r == nullptr || m->_source_cluster == nullptr)
            return;
        ClusterMetaResourceAllocations* e = res.entryFor(m->_source_cluster);
        ContextList<MetaResourceAllocation>::cursor_t ac = nullptr;
        while (MetaResourceAllocation* a = r->_max_sub_steps.list.next(ac)) {
            a->_cluster_name = m->_source_cluster->name;
            saveAllocation(e, a);
        }
    });

    ContextList<MetaResourceAllocation> candidates;
    ContextList<MetaResourceAllocation>::cursor_t cc = nullptr;
    UiList<ClusterMetaResourceAllocations>::cursor_t ec = nullptr;
    while (ClusterMetaResourceAllocations* e = res._cluster_allocations.next(ec)) {
        // An entry with offers at 0 and 300 gives only the first; the other stays in the cluster
        // resources. As saveAllocation keeps deltas unique, an entry gives at most one candidate.
        UiList<MetaResourceAllocation>::cursor_t ac = nullptr;
        while (MetaResourceAllocation* a = e->_allocations.next(ac))
            if (a->_start_time_delta == 0)
                candidates.insert_last(a, cc);
    }
    ContextList<MetaResourceAllocation> solution;
    const bool found = MetaScheduler::schedule_step(s, candidates, solution, *this);
    if (!found) {
        dprintfx(D_NEGOTIATE, 0, "SA: NO SOLUTION IN V0 :-(\n");
    } else {
        dprintfx(D_NEGOTIATE, 0, "SA: Solution found for step %s\n", s->id().chars());
        MetaScheduler::assign_and_start_step_main(s, solution, 0);
    }
    ScaleAcross::exiting(name, found ? 1 : 2);
    // Both lists are emptied whether or not a solution was found, and only after the start has
    // used the solution.
    ScaleAcross::emptyList(solution);
    ScaleAcross::emptyList(candidates);
    return found;
}
