// The main cluster's orders for a step split over the local clusters: one
// assignment order per chosen cluster and, for a start now, the start
// order with the step's dispatch time; a step that starts now is also
// dispatched on the main cluster, on the central manager's own machine.
#include "scaleacross/meta_scheduler.h"

#include <utility>
#include <vector>

#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/job/node.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/virtual_spaces.h"
#include "scaleacross/meta_data.h"
#include "scaleacross/meta_resource_allocation.h"
#include "scaleacross/meta_transaction.h"
#include "scaleacross/scale_across_step_data.h"
#include "scheduler/accumulator.h"
#include "scheduler/hard.h"
#include "scheduler/machine_allocation.h"
#include "foundation/log/kw_debug.h"

namespace {

// A for-scheduling wrapper of the step around the order, both referenced
// once by the caller (the wrapper) and the wrapper (the order).
MetaOrderForScheduling* wrapped(cmStep* step, MetaData* order)
{
    MetaOrderForScheduling* w = new MetaOrderForScheduling();
    w->get_ref(__PRETTY_FUNCTION__);
    w->_step_id = step->id();
    w->setMetaData(order);
    return w;
}

// The entry of the cluster the share names: the first whose cluster has
// that name.
StepCluster* entryNamed(ScaleAcrossClusterStates& states, const string& name)
{
    UiList<StepCluster>::cursor_t cur = nullptr;
    while (StepCluster* e = states._clusters.next(cur))
        if (e->_cluster != nullptr && e->_cluster->name == name)
            return e;
    return nullptr;
}

// The machine of the host this negotiator runs on, referenced, or null.
cmMachine* mainNodeMachine()
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return nullptr;
    Machine* m = Machine::find_machine(d->hostName());
    cmMachine* c = dynamic_cast<cmMachine*>(m);
    if (m != nullptr && c == nullptr)
        m->rel_ref("cmMachine* mainNodeMachine()");
    return c;
}

}  // namespace

void MetaScheduler::assign_and_start_step_main(cmStep* step, Allocations& allocations, int delta)
{
    static const char* const fn =
        "void MetaScheduler::assign_and_start_step_main(cmStep*, ContextList<MetaResourceAllocation>&, int)";
    ScaleAcrossStepData& data = step->getScaleAcross();
    const bool now = delta == 0;
    // The step starts at the time of V0; its dispatch waits until an
    // order has gone out.
    const long dispatchTime = now ? virtual_spaces().startTime(0) : 0;
    MetaOrderStartStep* start = new MetaOrderStartStep();
    start->_dispatch_time = static_cast<int>(dispatchTime);
    MetaOrderForScheduling* startWrapper = wrapped(step, start);

    int totalNodes = 0;
    int totalTasks = 0;
    int queued = 0;
    traced_write_lock(step->_scale_across_lock, fn, "_scale_across_lock");
    // What a start now changes, to be put back when no order goes out.
    std::vector<std::pair<StepCluster*, ScaleAcross::ArrivalState>> before;
    const int runClustersBefore = data._run_clusters.size();
    if (now) {
        UiList<StepCluster>::cursor_t cur = nullptr;
        while (StepCluster* e = data._distribution_states._clusters.next(cur)) {
            before.emplace_back(e, e->_state);
            data._distribution_states.state(e->_cluster, ScaleAcross::NOT_SENT);
        }
    }
    UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
    while (MetaResourceAllocation* a = allocations.list.next(cur)) {
        StepCluster* e = entryNamed(data._distribution_states, a->_cluster_name);
        if (e == nullptr) {
            dprintfx(D_ALWAYS, 0,
                     "SA: MetaScheduler::assign_step_main() ERROR: can not locate cluster %s in step_clusters\n",
                     a->_cluster_name.chars());
            continue;
        }
        const int nodes = a->getNodeCount();
        const int tasks = a->computeTotalTasks();
        totalNodes += nodes;
        totalTasks += tasks;
        a->_start_time_delta = delta;
        MetaOrderAssignResources* assign = new MetaOrderAssignResources();
        assign->setAllocation(a);
        MetaOrderForScheduling* assignWrapper = wrapped(step, assign);
        MetaOutboundTransaction* t = new MetaOutboundTransaction();
        t->add(assignWrapper);
        assignWrapper->rel_ref(fn);
        if (now) {
            data._run_clusters.insert(a->_cluster_name);
            data._distribution_states.state(e->_cluster, ScaleAcross::RECEIVED);
            t->add(startWrapper);
        }
        if (e->_cluster->queueCM(t))
            queued++;
        dprintfx(D_FULLDEBUG, 0,
                 "SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to cluster %s, tasks/nodes [%d/%d], start_time_delta %d\n",
                 a->_cluster_name.chars(), tasks, nodes, delta);
        if (dprintf_flag_is_set(D_NEGOTIATE | D_FULLDEBUG, 0)) {
            string text;
            string prefix("\t>>");
            a->format(text, prefix);
            dprintfx(D_NEGOTIATE | D_FULLDEBUG, 0, "%s:\nResource Allocation is\n%s\n", fn, text.chars());
        }
    }
    if (now && queued == 0) {
        // Nothing was ordered: the step is not started anywhere, and keeps
        // the clusters it had arrived at for its next attempt.
        for (auto& b : before)
            data._distribution_states.state(b.first->_cluster, b.second);
        while (data._run_clusters.size() > runClustersBefore)
            data._run_clusters.remove(data._run_clusters.size() - 1);
    }
    traced_release(step->_scale_across_lock, fn, "_scale_across_lock");
    startWrapper->rel_ref(fn);

    if (now && queued == 0)
        dprintfx(D_ALWAYS, 0, "SA: MetaScheduler::assign_step_main() no order could be queued for step %s; it is not started.\n",
                 step->id().chars());
    if (now && queued > 0) {
        step->dispatched(dispatchTime);
        assign_step_main_node(step);
    }
    data._total_nodes = totalNodes;
    data._total_tasks = totalTasks;
    if (now && queued > 0)
        JobStartPreemptCollection::theInstance()->addStartingCMStep(step);
}

void MetaScheduler::assign_step_main_node(cmStep* step)
{
    static const char* const fn = "void MetaScheduler::assign_step_main_node(cmStep*)";
    cmMachine* machine = mainNodeMachine();
    Hard* hard = cm::thecm != nullptr ? dynamic_cast<Hard*>(cm::thecm->scheduler) : nullptr;
    if (machine == nullptr || hard == nullptr) {
        dprintfx(D_ALWAYS, 0, "SA: %s: step %s gets no main node: %s.\n", fn, step->id().chars(),
                 machine == nullptr ? "the central manager's host is no known machine" : "no backfill scheduler");
        if (machine != nullptr)
            machine->rel_ref(fn);
        return;
    }
    Machine_Allocation* a = new Machine_Allocation();
    a->get_ref(fn);
    a->machine = machine;
    Accumulator* acc = new Accumulator(step->totalTasks > 0 ? step->totalTasks : 1);
    UiList<Machine_Allocation>::cursor_t cur = nullptr;
    acc->run_list[0].insert_first(a, cur);
    // The booking rebuilds the step's machine list under its write lock.
    hard->virtual_assign_single_step(step, acc);
    delete acc;
    machine->rel_ref(fn);
}

void MetaScheduler::reassign_step_main_node(cmStep* step)
{
    static const char* const fn = "void MetaScheduler::reassign_step_main_node(cmStep*)";
    UiList<Node>::cursor_t nc = nullptr;
    if (Node* first = step->nodes.next(nc)) {
        if (cmMachine* machine = mainNodeMachine()) {
            first->addMachine(*machine);
            machine->rel_ref(fn);
        }
    }
    step->refreshMachineList();
}
