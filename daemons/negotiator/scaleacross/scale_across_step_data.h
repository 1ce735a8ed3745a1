// What the negotiator of this cluster has exchanged with the other
// clusters' negotiators about one scale-across step: the distribution and
// order state tables, the messages waiting to be consumed, the timer and
// event a waiting dispatcher sleeps on, the local clusters' offers and the
// times and totals later stages need. Owned by the step and guarded by the
// step's _scale_across_lock.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_SCALE_ACROSS_STEP_DATA_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_SCALE_ACROSS_STEP_DATA_H

#include <vector>

#include "foundation/concurrency/event.h"
#include "foundation/concurrency/timer.h"
#include "foundation/containers/simple_vector.h"
#include "foundation/containers/ui_list.h"
#include "scaleacross/scale_across_cluster_states.h"

class Accumulator;
class KwMCluster;
class MetaData;
class MetaResourceAllocation;
class MetaResponseSchedulingAid;
class cmStep;

// A placement the local cluster found for one start time (0: now); the
// placement is owned.
class ScaleAcrossLocalAccumulator {
public:
    ScaleAcrossLocalAccumulator(int start, Accumulator* a) : _start_time(start), _accumulator(a) {}
    ~ScaleAcrossLocalAccumulator();
    ScaleAcrossLocalAccumulator(const ScaleAcrossLocalAccumulator&) = delete;
    ScaleAcrossLocalAccumulator& operator=(const ScaleAcrossLocalAccumulator&) = delete;

    int _start_time;
    Accumulator* _accumulator;
};

// One local cluster's offers in a scheduling attempt: its allocations by
// start delta, their projection onto the candidate start deltas and its
// latest scheduling-aid answer, each held by one reference.
class ClusterMetaResourceAllocations {
public:
    explicit ClusterMetaResourceAllocations(KwMCluster* c);
    ~ClusterMetaResourceAllocations();
    ClusterMetaResourceAllocations(const ClusterMetaResourceAllocations&) = delete;
    ClusterMetaResourceAllocations& operator=(const ClusterMetaResourceAllocations&) = delete;

    UiList<MetaResourceAllocation> _allocations;
    std::vector<MetaResourceAllocation*> _projected;
    KwMCluster* _cluster;
    MetaResponseSchedulingAid* _scheduling_aid;
};

class ScaleAcrossClusterResources {
public:
    ScaleAcrossClusterResources() {}
    ~ScaleAcrossClusterResources() { clear(); }
    ScaleAcrossClusterResources(const ScaleAcrossClusterResources&) = delete;
    ScaleAcrossClusterResources& operator=(const ScaleAcrossClusterResources&) = delete;

    // The cluster's entry, made when missing.
    ClusterMetaResourceAllocations* entryFor(KwMCluster* c);
    // Puts the allocation (found at its start delta a) into every slot of
    // the cluster's projection whose proposed delta d starts between the
    // same two resource releases as a and ends (d + duration) between the
    // same two resource consumptions; without a scheduling-aid answer into
    // every slot from 0 to the largest proposed delta. deltas ascends and
    // is not empty; the projection has one slot per delta.
    void projectMetaResourceAllocation(KwMCluster* c, MetaResourceAllocation* a, std::vector<int>& deltas,
                                       long duration);
    // Gives every entry and both delta lists back.
    void clear();

    UiList<ClusterMetaResourceAllocations> _cluster_allocations;
    std::vector<int> _release_time_deltas;
    std::vector<int> _consume_time_deltas;
};

class ScaleAcrossStepData {
public:
    explicit ScaleAcrossStepData(cmStep* step);
    ~ScaleAcrossStepData();
    ScaleAcrossStepData(const ScaleAcrossStepData&) = delete;
    ScaleAcrossStepData& operator=(const ScaleAcrossStepData&) = delete;

    // The oldest queued message (its reference passes to the caller), or
    // null; under the table's lock for write.
    MetaData* popMetaData(ScaleAcrossClusterStates& states);
    // Queues a received message (one reference taken); the caller holds
    // the step's _scale_across_lock for write.
    void queueMetaData(MetaData* m);

    cmStep* _step;
    UiList<MetaData> _meta_data_queue;
    Timer _timer;
    Event _event;
    bool _start_ordered;
    ScaleAcrossClusterStates _distribution_states;
    ScaleAcrossClusterStates _order_states;
    ScaleAcrossClusterResources _cluster_resources;
    SimpleVector<string> _run_clusters;
    int _top_dog_start_time;
    int _previous_t_now;
    int _dispatch_time;
    UiList<ScaleAcrossLocalAccumulator> _local_accumulators;
    int _total_nodes;
    int _total_tasks;
};

#endif
