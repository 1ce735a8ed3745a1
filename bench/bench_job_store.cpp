// Jobs per second into the job store: one sync per record (store) against
// one group sync per job shared by concurrent submitters (commitJob), for
// jobs of 1 and 10 steps and 1, 4 and 16 submitters, beside the raw fsync
// rate of the same disk. Run in the directory whose disk is measured
// (BENCH_DIR, else the current directory).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "kwapi/spool/job_queue.h"

namespace {

std::string bench_dir()
{
    const char* d = getenv("BENCH_DIR");
    return d && *d ? d : ".";
}

std::string fresh_store()
{
    static std::atomic<int> n{0};
    std::string p = bench_dir() + "/bench_job_queue." + std::to_string(getpid()) + "." + std::to_string(n++);
    return p;
}

void remove_store(const std::string& p)
{
    ::unlink((p + ".dir").c_str());
    ::unlink((p + ".pag").c_str());
}

datum bytes_of(const std::string& s)
{
    datum d;
    d.dptr = const_cast<char*>(s.data());
    d.dsize = static_cast<int>(s.size());
    return d;
}

const std::string kPayload(600, 'x');

void one_job(JobQueue& q, int key, int steps, bool group)
{
    if (group) {
        std::vector<std::pair<int, datum>> v;
        for (int i = 0; i < steps; i++) v.emplace_back(i, bytes_of(kPayload));
        q.commitJobRecords(key, bytes_of(kPayload), v);
    } else {
        q.storeJob(key, bytes_of(kPayload));
        for (int i = 0; i < steps; i++) q.storeStep(key, i, bytes_of(kPayload));
    }
}

void run(benchmark::State& state, bool group)
{
    int steps = static_cast<int>(state.range(0));
    int submitters = static_cast<int>(state.range(1));
    std::string p = fresh_store();
    long long jobs = 0;
    {
        JobQueue q(p.c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        std::atomic<int> key{1};
        for (auto _ : state) {
            std::vector<std::thread> ts;
            for (int t = 0; t < submitters; t++)
                ts.emplace_back([&] {
                    for (int i = 0; i < 20; i++) {
                        // One number per job, as a submission draws it.
                        q.getCluster();
                        one_job(q, key++, steps, group);
                    }
                });
            for (auto& t : ts) t.join();
            jobs += 20LL * submitters;
        }
    }
    remove_store(p);
    state.counters["jobs/s"] = benchmark::Counter(static_cast<double>(jobs), benchmark::Counter::kIsRate);
}

void BM_StorePerRecordSync(benchmark::State& s) { run(s, false); }
void BM_GroupCommit(benchmark::State& s) { run(s, true); }

void BM_RawFsync(benchmark::State& state)
{
    std::string p = bench_dir() + "/bench_fsync." + std::to_string(getpid());
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    long long n = 0;
    for (auto _ : state) {
        if (::pwrite(fd, kPayload.data(), kPayload.size(), 0) < 0) state.SkipWithError("write failed");
        ::fsync(fd);
        n++;
    }
    ::close(fd);
    ::unlink(p.c_str());
    state.counters["fsync/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_RawFsync)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StorePerRecordSync)->Args({1, 1})->Args({10, 1})->Args({1, 4})->Args({1, 16})->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GroupCommit)->Args({1, 1})->Args({10, 1})->Args({1, 4})->Args({1, 16})->UseRealTime()->MinTime(1.0);
