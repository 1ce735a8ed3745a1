// The memory of queued steps in the negotiator: BENCH_STEPS (default
// 10,000) trivial jobs of one one-task step each, parsed from a job command
// file as the submitting command parses it, arrive as one batch from their
// job queue daemon (JobNew, route 0x23000007) and go through the daemon's
// own arrival path in process: its reader of the batch, the new jobs'
// list, and the processing that files every step and queues it. Then
// three backfill cycles (BENCH_CYCLES) run over them with one execution machine of 15
// starters (MAX_STARTERS 15 on one machine), the start orders taken by a
// sink, so that almost every step stays queued. Prints the heap bytes per
// queued step after the arrival and after the cycles (the heap in
// use, from the allocator's own count), and the resident bytes per step.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "bench_arrivals.h"
#include "bench_machines.h"

#include "cm/cm.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "scheduler/hard.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "foundation/wire/all_commands.h"
#include "kwapi/config/config_store.h"
#include "kwapi/trans/trans_action.h"

namespace {

// The backfill scheduler's configuration with the class batch.
void configure()
{
    char admin[] = "/tmp/vorax-bench-arrival-admin-XXXXXX";
    char config[] = "/tmp/vorax-bench-arrival-config-XXXXXX";
    int a = mkstemp(admin), c = mkstemp(config);
    if (a >= 0)
        close(a);
    if (c >= 0)
        close(c);
    std::ofstream(admin) << "batch: type = class\n";
    std::ofstream(config) << "SCHEDULER_TYPE = BACKFILL\nADMIN_FILE = " << admin << "\n";
    ConfigStore::instance().load(config, 0);
    unlink(config);
    unlink(admin);
}

void BM_ArrivalOfQueuedSteps(benchmark::State& state)
{
    const int steps = bench::queued_steps();
    Printer::setDefPrinter(new Printer(new PrinterToFile("/dev/null", "a"), D_ALWAYS, 0));
    configure();
    static cm* d = new cm();
    Hard* hard = new Hard();
    d->scheduler = hard;
    cmMachine::orderSink = &bench::count_order;
    for (auto _ : state) {
        state.PauseTiming();
        cmMachine* sm = bench::schedd_machine();
        cmMachine* m = bench::idle_machine("node0000.bench", {string("batch")}, 15, 0, 15);
        hard->groupMachine(m);
        m->rel_ref(nullptr);
        datum batch{nullptr, 0};
        if (!bench::encode_trivial_jobs(steps, "sched.bench", 0x23000007u, batch)) {
            state.SkipWithError("the trivial job does not parse");
            break;
        }
        const long long heapBefore = bench::heap_bytes();
        const long residentBefore = bench::resident_bytes();
        state.ResumeTiming();
        Vector<cmJob*> jobs(0, 5);
        {
            KwStream s(&batch, XDR_DECODE);
            s.setRouteFlag(0x23000007u);
            if (!d->receive_steps(s, &jobs, CMD_JobNew)) {
                state.SkipWithError("the batch is not read");
                break;
            }
        }
        for (int i = 0; i < jobs.size(); i++) {
            d->addNewJob(jobs[i]);
            jobs[i]->rel_ref("int cm::receive_steps(KwStream&, Vector<cmJob*>*, int)");
        }
        d->processPendingWork();
        state.PauseTiming();
        const long long heapArrived = bench::heap_bytes();
        const long residentArrived = bench::resident_bytes();
        const char* c = std::getenv("BENCH_CYCLES");
        const int cycles = c != nullptr ? std::atoi(c) : 3;
        for (int cycle = 0; cycle < cycles; cycle++)
            hard->do_dispatching();
        const long long heapCycled = bench::heap_bytes();
        const double perStep = static_cast<double>(heapArrived - heapBefore) / steps;
        const double perStepCycled = static_cast<double>(heapCycled - heapBefore) / steps;
        const double residentPerStep = static_cast<double>(residentArrived - residentBefore) / steps;
        state.counters["heap_bytes_per_step"] = perStep;
        state.counters["heap_bytes_per_step_after_cycles"] = perStepCycled;
        state.counters["rss_bytes_per_step"] = residentPerStep;
        state.counters["start_orders"] = static_cast<double>(bench::orders_taken());
        std::printf("%d steps arrived at the negotiator: heap per queued step %.0f bytes, %.0f after %d cycles "
                    "(%ld start orders); resident per step %.0f bytes\n",
                    steps, perStep, perStepCycled, cycles, bench::orders_taken(), residentPerStep);
        std::free(batch.dptr);
        sm->rel_ref(nullptr);
        state.ResumeTiming();
    }
    cmMachine::orderSink = nullptr;
}
BENCHMARK(BM_ArrivalOfQueuedSteps)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
