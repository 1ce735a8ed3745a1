/*
 * Holds what a step gathers while it is scheduled across clusters: queued messages, two cluster
 * state tables, and per-cluster resource allocations laid out over a list of start time deltas.
 * Messages go in through queueMetaData and come out in the same order through popMetaData.
 * Allocations are kept per cluster in an entry made on first use, and
 * projectMetaResourceAllocation copies one result to the other deltas it also holds for. Messages
 * and allocations are reference counted, and each place that stores one has its own reference.
 */
#include "scaleacross/scale_across_step_data.h"

#include <algorithm>

#include "scaleacross/meta_data.h"
#include "scheduler/accumulator.h"
#include "model/cm_step.h"
#include "records/machine/kw_cluster.h"
#include "foundation/log/kw_debug.h"

namespace {
const char* const kLockName = "_scale_across_lock";
}

ScaleAcrossLocalAccumulator::~ScaleAcrossLocalAccumulator() { delete _accumulator; }

ClusterMetaResourceAllocations::ClusterMetaResourceAllocations(KwMCluster* c) : _cluster(c), _scheduling_aid(nullptr)
{
    if (_cluster != nullptr)
        _cluster->get_ref("ClusterMetaResourceAllocations::ClusterMetaResourceAllocations(KwMCluster*)");
}

ClusterMetaResourceAllocations::~ClusterMetaResourceAllocations()
{
    static const char* const fn = "ClusterMetaResourceAllocations::~ClusterMetaResourceAllocations()";
    if (_cluster != nullptr)
        _cluster->rel_ref(fn);
    while (MetaResourceAllocation* a = _allocations.delete_first())
        a->rel_ref(fn);
    // One allocation may fill several slots, each with its own reference, so it is released once
    // per slot. Slots that were never filled are null.
    for (MetaResourceAllocation* a : _projected)
        if (a != nullptr)
            a->rel_ref(fn);
    if (_scheduling_aid != nullptr)
        _scheduling_aid->rel_ref(fn);
}

ClusterMetaResourceAllocations* ScaleAcrossClusterResources::entryFor(KwMCluster* c)
{
    UiList<ClusterMetaResourceAllocations>::cursor_t cur = nullptr;
    while (ClusterMetaResourceAllocations* e = _cluster_allocations.next(cur))
        if (e->_cluster == c)
            return e;
    // A missing entry is created, so callers never get null.
    ClusterMetaResourceAllocations* e = new ClusterMetaResourceAllocations(c);
    cur = nullptr;
    _cluster_allocations.insert_last(e, cur);
    return e;
}

void ScaleAcrossClusterResources::clear()
{
    while (ClusterMetaResourceAllocations* e = _cluster_allocations.delete_first())
        delete e;
    _release_time_deltas.clear();
    _consume_time_deltas.clear();
}

namespace {

// The ascending deltas v around t: low becomes the last one at or before
// t, high the first one after it; either stays as it was when v has none.
void bracket(const Vector<int>& v, long t, long& low, long& high)
{
    // With v = 0, 60, 120 and t = 60, low becomes 60 and high 120. With t = 200, low becomes 120
    // and high keeps the caller's default.
    for (int i = 0; i < v.size(); i++)
        if (v[i] > t) {
            high = v[i];
            break;
        }
    for (int i = v.size() - 1; i >= 0; i--)
        if (v[i] <= t) {
            low = v[i];
            break;
        }
}

}  // namespace

void ScaleAcrossClusterResources::projectMetaResourceAllocation(KwMCluster* c, MetaResourceAllocation* alloc,
                                                                std::vector<int>& deltas, long duration)
{
    ClusterMetaResourceAllocations* e = entryFor(c);
    const long a = alloc->_start_time_delta;
    dprintfx(D_FULLDEBUG, 0, "SA: projecting MetaResourceAllocation at %5d for cluster %s\n", (int)a,
             c != nullptr ? c->name.chars() : "");
    if (deltas.empty())
        return;
    // The last delta is taken as the largest, so the list has to be in ascending order.
    const long last = deltas.back();
    // These defaults admit each delta from 0 to last, so without a scheduling aid the allocation
    // is projected to all of them. The + 1 is needed because the upper bounds are exclusive.
    long releaseLow = 0, releaseHigh = last + 1, consumeLow = 0, consumeHigh = duration + last + 1;
    if (MetaResponseSchedulingAid* aid = e->_scheduling_aid) {
        bracket(aid->_resource_consume_time_deltas, duration + a, consumeLow, consumeHigh);
        bracket(aid->_resource_release_time_deltas, a, releaseLow, releaseHigh);
    }
    // Slot i belongs to deltas[i]. The vector only grows, so slots filled earlier survive.
    if (e->_projected.size() < deltas.size())
        e->_projected.resize(deltas.size(), nullptr);
    for (size_t i = 0; i < deltas.size(); i++) {
        const long d = deltas[i];
        // A delta qualifies when its start lies in the same release interval as a, and its end in
        // the same consume interval. Take duration 100, a = 60, release deltas 0, 50, 150 and
        // consume deltas 0, 100, 170. The start must lie in 50..149 and the end in 100..169, so d
        // = 60 (end 160) passes while d = 120 (end 220) fails.
        if (releaseLow <= d && d < releaseHigh && consumeLow <= duration + d && duration + d < consumeHigh) {
            dprintfx(D_FULLDEBUG, 0, "SA: projecting MetaResourceAllocation at %5d to %5d\n", (int)a, (int)d);
            // The new reference is taken before the old one is dropped, so projecting the same
            // allocation into its own slot cannot free it.
            alloc->get_ref("void ScaleAcrossClusterResources::projectMetaResourceAllocation(KwMCluster*, "
                           "MetaResourceAllocation*, std::vector<int, std::allocator<int> >&, long int)");
            if (e->_projected[i] != nullptr)
                e->_projected[i]->rel_ref("void ScaleAcrossClusterResources::projectMetaResourceAllocation()");
            e->_projected[i] = alloc;
        }
    }
}

// The step must not be null. Both tables share the step's lock and this object's one event and
// timer, so a post to either wakes the same waiter.
ScaleAcrossStepData::ScaleAcrossStepData(cmStep* step)
    : _step(step), _start_ordered(false),
      _distribution_states(&step->_scale_across_lock, &_event, &_timer, step->id()),
      _order_states(&step->_scale_across_lock, &_event, &_timer, step->id()), _run_clusters(0, 5),
      _top_dog_start_time(0), _previous_t_now(0), _dispatch_time(0), _total_nodes(0), _total_tasks(0)
{
}

ScaleAcrossStepData::~ScaleAcrossStepData()
{
    while (MetaData* m = _meta_data_queue.delete_first())
        m->rel_ref("ScaleAcrossStepData::~ScaleAcrossStepData()");
    while (ScaleAcrossLocalAccumulator* l = _local_accumulators.delete_first())
        delete l;
    // Runs before the members are destroyed, so the timer is stopped while the event and the
    // tables still exist.
    _timer.cancel();
}

void ScaleAcrossStepData::queueMetaData(MetaData* m)
{
    // The queue's own reference; the caller keeps the one it had.
    m->get_ref("void ScaleAcrossStepData::queueMetaData(MetaData*)");
    UiList<MetaData>::cursor_t cur = nullptr;
    _meta_data_queue.insert_last(m, cur);
}

MetaData* ScaleAcrossStepData::popMetaData(ScaleAcrossClusterStates& states)
{
    static const char* const fn = "MetaData* ScaleAcrossStepData::popMetaData(ScaleAcrossClusterStates&)";
    traced_write_lock(*states._lock, fn, kLockName);
    // Null when the queue is empty. Otherwise the queue's reference passes to the caller, who has
    // to release it. The table argument serves only to supply the lock.
    MetaData* m = _meta_data_queue.delete_first();
    traced_release(*states._lock, fn, kLockName);
    return m;
}
