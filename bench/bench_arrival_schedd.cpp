// The memory of queued steps in the job queue daemon: BENCH_STEPS (default
// 10,000) trivial jobs of one one-task step each, parsed from a job command
// file as the submitting command parses it and sent as it sends them
// (JobArrived, route 0x12000022), go through the daemon's own arrival in
// process: the job decoded into the daemon's records, filed in its trees
// and queues (insertJob) and committed to its job queue twice, marked
// arriving and then complete, as a job arriving from the submitting
// command is. Left out: the exchange with the submitter (its checks and
// answers, the executables) and the arrival notice to the negotiator. The
// job queue lies in BENCH_DIR, else /dev/shm (a memory file system, so
// that the syncs cost little), removed at the end. Prints the heap bytes
// per queued step (the heap in use, from the allocator's own count) and
// the resident bytes per step.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_arrivals.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "kwapi/spool/job_queue.h"
#include "queue/kv_job.h"
#include "records/job/credential.h"

namespace {

void BM_ArrivalOfQueuedSteps(benchmark::State& state)
{
    const int steps = bench::queued_steps();
    Printer::setDefPrinter(new Printer(new PrinterToFile("/dev/null", "a"), D_ALWAYS, 0));
    const char* base = std::getenv("BENCH_DIR");
    std::string dir = std::string(base != nullptr ? base : "/dev/shm") + "/vorax-bench-arrival-XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) {
        state.SkipWithError("no folder for the job queue");
        return;
    }
    KvDaemon* d = new KvDaemon(1);
    d->setSpoolDirectory(dir.c_str());
    if (KwError* e = d->createJobQueue()) {
        delete e;
        state.SkipWithError("the job queue cannot be made");
        return;
    }
    const char* const host = "sched.bench";
    for (auto _ : state) {
        state.PauseTiming();
        datum batch{nullptr, 0};
        if (!bench::encode_trivial_jobs(steps, host, 0x12000022u, batch)) {
            state.SkipWithError("the trivial job does not parse");
            break;
        }
        const long long heapBefore = bench::heap_bytes();
        const long residentBefore = bench::resident_bytes();
        state.ResumeTiming();
        int filed = 0;
        {
            KwStream s(&batch, XDR_DECODE);
            s.setRouteFlag(0x12000022u);
            for (int i = 0; i < steps; i++) {
                Element* e = nullptr;
                if (!Element::route_decode(s, e) || e == nullptr)
                    break;
                KvJob* job = dynamic_cast<KvJob*>(e);
                if (job == nullptr) {
                    e->deallocate();
                    break;
                }
                job->get_ref(nullptr);
                job->jobqueue_key = job->jobNumber;
                job->clusterFileFlags |= KvJobStructure::ARRIVING;
                if (d->insertJob(job, 0) == 0 && d->jobQueue->commitJob(*job) >= 0) {
                    job->clusterFileFlags &= ~static_cast<long long>(KvJobStructure::ARRIVING);
                    if (job->credential())
                        job->submittingCredential(*job->credential());
                    if (d->jobQueue->commitJob(*job) >= 0)
                        filed++;
                }
                job->rel_ref(nullptr);
            }
        }
        state.PauseTiming();
        const long long heapArrived = bench::heap_bytes();
        const long residentArrived = bench::resident_bytes();
        const double perStep = static_cast<double>(heapArrived - heapBefore) / steps;
        const double residentPerStep = static_cast<double>(residentArrived - residentBefore) / steps;
        state.counters["heap_bytes_per_step"] = perStep;
        state.counters["rss_bytes_per_step"] = residentPerStep;
        state.counters["filed"] = filed;
        std::printf("%d of %d steps arrived at the job queue daemon: heap per queued step %.0f bytes; resident per "
                    "step %.0f bytes\n",
                    filed, steps, perStep, residentPerStep);
        std::free(batch.dptr);
        state.ResumeTiming();
    }
    std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0)
        std::fprintf(stderr, "%s failed\n", rm.c_str());
}
BENCHMARK(BM_ArrivalOfQueuedSteps)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
