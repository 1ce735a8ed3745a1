// One backfill dispatching cycle of the negotiator over 10,000 idle
// one-task steps and 1,000 machines (10 starters of one class each), run
// in process with the start orders taken by a sink instead of a network.
// The machines are grouped as their execution daemons' reports would
// group them (they are made without a report). A second case spreads the
// steps over 100 classes, more step shapes than the map keeps answers
// for (run one case per process: --benchmark_filter). A third case runs
// one hold-and-defer negotiation over the same steps and machines (each
// machine takes one step per negotiation). Prints the cycle's time and the
// resident memory per queued step.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "bench_machines.h"

#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "scheduler/hard.h"
#include "scheduler/hold_and_defer.h"
#include "scheduler/scheduler.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/machine.h"

namespace {

long resident_bytes()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

long g_orders = 0;

// "batch" for the one-class case, else batch0 .. batch<n-1>.
string class_name(int k, int classes)
{
    if (classes == 1)
        return string("batch");
    char text[16];
    std::snprintf(text, sizeof text, "batch%d", k);
    return string(text);
}

int take_order(cmMachine&, OutboundTransAction* t)
{
    g_orders++;
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

void one_cycle(benchmark::State& state, int classes, bool holdAndDefer = false)
{
    const int machines = 1000, steps = 10000;
    // The daemon's log lines go to /dev/null so that only the figures show.
    Printer::setDefPrinter(new Printer(new PrinterToFile("/dev/null", "a"), D_ALWAYS, 0));
    static cm* d = new cm();
    Hard* hard = holdAndDefer ? nullptr : new Hard();
    Scheduler* policy = hard != nullptr ? static_cast<Scheduler*>(hard) : new HoldandDefer();
    d->scheduler = policy;
    cmMachine::orderSink = &take_order;
    g_orders = 0;
    // BENCH_NO_GROUPS set: the machines stay ungrouped, for the figure
    // without groups.
    const bool grouping = std::getenv("BENCH_NO_GROUPS") == nullptr;
    std::vector<string> classNames;
    for (int k = 0; k < classes; k++)
        classNames.push_back(class_name(k, classes));
    for (auto _ : state) {
        state.PauseTiming();
        cmMachine* sm = bench::schedd_machine();
        for (int i = 0; i < machines; i++) {
            char name[32];
            std::snprintf(name, sizeof name, "node%04d.bench", i);
            cmMachine* m = bench::idle_machine(name, classNames, 10);
            if (grouping && hard != nullptr)
                hard->groupMachine(m);
            m->rel_ref(nullptr);
        }
        long before = resident_bytes();
        cmJob* job = new cmJob("sched.bench.1");
        job->get_ref(nullptr);
        job->scheddHost(string("sched.bench"));
        for (int i = 0; i < steps; i++) {
            cmStep* s = new cmStep();
            s->number = i;
            StepVars* v = new StepVars();
            v->jobClass = class_name(i % classes, classes);
            v->wallClockLimit.hard = 3600;
            s->stepVars(v);
            Node* n = new Node();
            n->minInstances = n->maxInstances = 1;
            Task* t = new Task();
            t->numTasks = 1;
            n->addTask(t);
            s->addNode(n);
            job->addStep(s);
            s->step_sequence = ++cmStep::GlobalStepCnt;
            d->enqueue_step(s);
        }
        long after = resident_bytes();
        state.ResumeTiming();
        policy->do_dispatching();
        state.PauseTiming();
        state.counters["steps_started"] = static_cast<double>(g_orders);
        state.counters["rss_bytes_per_queued_step"] = static_cast<double>(after - before) / steps;
        state.counters["cores"] = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
        std::printf("one %s: %d steps of %d classes, %d machines, %ld start orders; resident memory per queued "
                    "step %.0f bytes\n",
                    holdAndDefer ? "negotiation" : "cycle", steps, classes, machines, g_orders,
                    static_cast<double>(after - before) / steps);
        sm->rel_ref(nullptr);
        state.ResumeTiming();
    }
    cmMachine::orderSink = nullptr;
}

void BM_OneBackfillCycle(benchmark::State& state) { one_cycle(state, 1); }
BENCHMARK(BM_OneBackfillCycle)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OneBackfillCycleManyShapes(benchmark::State& state) { one_cycle(state, 100); }
BENCHMARK(BM_OneBackfillCycleManyShapes)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OneHoldAndDeferNegotiation(benchmark::State& state) { one_cycle(state, 1, true); }
BENCHMARK(BM_OneHoldAndDeferNegotiation)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
