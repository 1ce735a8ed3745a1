// The main cluster's split of one scale-across step over the offers of
// 10, 100 and 1,000 clusters: by nodes, by blocks and by packing. Each
// cluster offers two node sets; the step needs about half of all nodes,
// so the chosen run and the replacement or swap scans are long.
#include <benchmark/benchmark.h>

#include <vector>

#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "scaleacross/meta_resource_allocation.h"
#include "scaleacross/meta_scheduler.h"
#include "scheduler/hard.h"

namespace {

struct Offers {
    MetaScheduler::Allocations list;
    int nodes = 0;
    explicit Offers(int clusters)
    {
        list.countsReferences = true;
        list.ownsElements = 0;
        for (int c = 0; c < clusters; c++) {
            MetaResourceAllocation* r = new MetaResourceAllocation();
            r->_cluster_name = string("C") + string(c);
            for (int k = 0; k < 2; k++) {
                TaskNodeAllocation* t = new TaskNodeAllocation();
                t->_node_count = 2 + (c * 7 + k) % 5;
                t->_tasks_per_node = k == 0 ? 4 : 2;
                t->_node_set_id = t->_tasks_per_node;
                nodes += t->_node_count;
                UiList<TaskAllocation>::cursor_t tc = nullptr;
                r->_task_allocations.insert_last(t, tc);
            }
            UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
            list.insert_last(r, cur);
        }
    }
};

cmStep* stepOf(int blocking, int factor, int instances)
{
    cmStep* s = new cmStep();
    Task* t = new Task();
    t->numTasks = 2;
    Node* n = new Node();
    n->addTask(t);
    n->minInstances = n->maxInstances = instances;
    s->addNode(n);
    s->stepVars(new StepVars());
    s->stepVars()->blocking = blocking;
    s->stepVars()->blockingFactor = factor;
    s->get_ref("bench");
    return s;
}

void run(benchmark::State& state, int blocking)
{
    Offers offers((int)state.range(0));
    // By nodes: half the nodes; by blocks and packing: as many tasks as
    // nodes, about a third of the offered capacity.
    cmStep* s = blocking == 0 ? stepOf(0, 0, offers.nodes / 2) : stepOf(blocking, 4, offers.nodes);
    Hard sched;
    for (auto _ : state) {
        MetaScheduler::Allocations result;
        result.countsReferences = true;
        result.ownsElements = 0;
        const bool placed = MetaScheduler::schedule_step(s, offers.list, result, sched);
        benchmark::DoNotOptimize(placed);
        sched.clear_reasons();
    }
    s->rel_ref("bench");
}

void BM_ByNodes(benchmark::State& state) { run(state, 0); }
void BM_ByPacking(benchmark::State& state) { run(state, 1); }
void BM_ByBlocking(benchmark::State& state) { run(state, 2); }

}  // namespace

BENCHMARK(BM_ByNodes)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ByBlocking)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ByPacking)->Arg(10)->Arg(100)->Arg(1000);
