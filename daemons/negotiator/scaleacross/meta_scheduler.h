// The scale-across scheduling operations of the negotiator that belong to
// no record: the log form of a cluster's share, and the placements that
// split a step over the offers of the local clusters (by nodes for a step
// of one or two node requirements, by blocks or by packing for a step of
// one requirement with a task count). The placements keep no state; they
// read the offers without changing them and append one new share per
// chosen cluster to the result list.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_META_SCHEDULER_H
#define VORAX_DAEMONS_NEGOTIATOR_SCALEACROSS_META_SCHEDULER_H

#include <vector>

#include "foundation/objects/context_list.h"

class MetaResourceAllocation;
class Scheduler;
class cmStep;

class MetaScheduler {
public:
    typedef ContextList<MetaResourceAllocation> Allocations;

    // One line per node-set entry of the record, under the flags.
    static void dprintf_MetaResourceAllocation(long long flags, MetaResourceAllocation* r, const char* prefix);

    // Chooses the placement by the step's blocking mode: 0 by nodes, 1 by
    // packing, any other by blocking. True: the split is appended to
    // result. False: nothing appended; why is added to the scheduler's
    // reasons (each text once). A step that names hosts or has a task
    // geometry is not placed across clusters: false, with 2512-092.
    static bool schedule_step(cmStep* step, Allocations& offers, Allocations& result, Scheduler& sched);
    static bool schedule_by_nodes(cmStep* step, Allocations& offers, Allocations& result, Scheduler& sched);
    // Can s1 nodes for the first requirement's tasks per node and s2 nodes
    // fit only for the second's serve n1min..n1max and n2 instances? The
    // nodes given and those left over.
    static bool check_schedule_by_nodes(int s1, int s2, int n1min, int n1max, int n2, int& assigned, int& leftover);

    // The blocks of a task count over the offers; a blocking factor below
    // 1 places nothing (false, with its reason).
    static bool schedule_by_blocking(cmStep* step, Allocations& offers, Allocations& result, Scheduler& sched);
    // Deals the tasks in blocks over the offers at the chosen positions of
    // sorted; on success appends one share per chosen cluster that got
    // tasks to out.
    static bool assign_schedule_by_blocking(int tasks, int factor, MetaResourceAllocation** sorted,
                                            const int* chosen, int nchosen, std::vector<MetaResourceAllocation*>& out);
    // Sum over the entries of tasks per node squared by node count: the
    // same tasks on more nodes weigh less.
    static double compute_schedule_by_blocking_weight(const std::vector<MetaResourceAllocation*>& solution);
    // The task count over the offers, the nodes taking the most tasks first.
    static bool schedule_by_packing(cmStep* step, Allocations& offers, Allocations& result, Scheduler& sched);

    // The orders for a split (meta_scheduler_assign.cpp): each chosen
    // cluster of the step's cluster list is sent its share to assign at
    // delta seconds from now and, for delta 0, the start with the step's
    // dispatch time. A start now leaves the ordered clusters RECEIVED and
    // the others NOT_SENT, names the ordered ones as the step's run
    // clusters, and dispatches the step on the main node as a starting
    // step; when no order could be queued nothing of that is done. The
    // totals of the ordered shares are the step's in either case. The
    // shares stay the caller's.
    static void assign_and_start_step_main(cmStep* step, Allocations& allocations, int delta);
    // Books the step on the machine of this negotiator's host (the main
    // node), which rebuilds its machine list.
    static void assign_step_main_node(cmStep* step);
    // Adds the main node to the step's first node again and rebuilds the
    // machine list. The caller holds the step's write lock.
    static void reassign_step_main_node(cmStep* step);
};

#endif
