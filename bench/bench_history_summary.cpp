// The accounting side of the history: the summary routine over a history
// of 1,000,000 step records (records per second; the peak memory is the
// process's maximum resident size, reported as a counter), and the merge
// of a large history file into a global file (bytes per second).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kwapi/history/history_job.h"
#include "kwapi/history/history_record.h"
#include "kwapi/history/kw_summary.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"

namespace {

// VORAX_BENCH_RECORDS sets another count (a multiple of 1000).
const int kRecords = std::getenv("VORAX_BENCH_RECORDS") ? std::atoi(std::getenv("VORAX_BENCH_RECORDS")) : 1000000;

// A history of kRecords step records of 1000 jobs of ten users, made once.
const std::string& history()
{
    static std::string path;
    if (!path.empty()) return path;
    char dir[] = "/tmp/vorax-bench-hist-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    path = std::string(dir) + "/history";
    HistoryRecordWriter w;
    if (w.open(path.c_str(), 0600) != 0) std::abort();
    for (int j = 0; j < 1000; j++) {
        Job* job = Job::createNew();
        job->jobNumber = j + 1;
        job->name("bench");
        job->scheddHost("node1.example.org");
        job->createId();
        Credential* c = new Credential();
        c->uname = ("user" + std::to_string(j % 10)).c_str();
        c->gname = "staff";
        job->credential(*c);
        Step* s = Step::createNew();
        s->number = 0;
        StepVars* v = new StepVars();
        v->group = ("group" + std::to_string(j % 4)).c_str();
        v->jobClass = "small";
        v->account = "a1";
        s->stepVars(v);
        s->queue_date = 1700000000 + j;
        s->startTime = s->queue_date + 10;
        s->completionDate = s->startTime + 100;
        s->stepUsageTotal.utime_sec = 90;
        job->addStep(s);
        std::string bytes;
        if (kw_history_job_bytes(*job, 0, bytes) != 0) std::abort();
        for (int k = 0; k < kRecords / 1000; k++)
            if (w.append(HISTORY_JOB_MARK, bytes.data(), bytes.size(), 0) != 0) std::abort();
        delete job;
    }
    fsync(w.fd());
    return path;
}

void BM_SummaryOfAMillionStepRecords(benchmark::State& state)
{
    const std::string& path = history();
    const time_t times[4] = {0, 0, 0, 0};
    for (auto _ : state) {
        if (kwsummary(path.c_str(), nullptr, 2, "", "", "", "", "", "", "", SUMMARY_RESOURCE | 28, 15, times, 210,
                      0) != 0)
            state.SkipWithError("the summary failed");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_MB"] = ru.ru_maxrss / 1024.0;
}
BENCHMARK(BM_SummaryOfAMillionStepRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MergeOfALargeHistory(benchmark::State& state)
{
    const std::string& path = history();
    std::string into = path + ".merged";
    long long total = 0;
    for (auto _ : state) {
        int fd = open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        long long bytes = 0;
        if (fd < 0 || kw_history_merge(path.c_str(), fd, &bytes) < 0) state.SkipWithError("the merge failed");
        fsync(fd);
        close(fd);
        total += bytes;
    }
    unlink(into.c_str());
    state.SetBytesProcessed(total);
}
BENCHMARK(BM_MergeOfALargeHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
