// Jobs per second into the job store: one sync per record (store) against
// one group sync per job shared by concurrent submitters (commitJob), for
// jobs of 1 and 10 steps and 1, 4 and 16 submitters, beside the raw fsync
// rate of the same disk. A submission's two sync rounds as the job queue
// daemon makes them (its spool file and the directory, then the job's
// complete commit) are timed one after the other and side by side, for 1
// and 8 submitters: what the second form gains is what overlapping the
// rounds could gain on this disk. Run in the directory whose disk is
// measured (BENCH_DIR, else the current directory).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/kw_string.h"
#include "kwapi/spool/job_queue.h"
#include "queue/spool_file_transfer.h"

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

// Each round of the benchmark: submitters threads, each submitting 20 jobs
// through submit(key) with keys from 1 up. Returns the jobs submitted.
template <typename Submit>
long long submit_jobs(benchmark::State& state, int submitters, Submit submit)
{
    long long jobs = 0;
    std::atomic<int> key{1};
    for (auto _ : state) {
        std::vector<std::thread> ts;
        for (int t = 0; t < submitters; t++)
            ts.emplace_back([&] {
                for (int i = 0; i < 20; i++) submit(key++);
            });
        for (auto& t : ts) t.join();
        jobs += 20LL * submitters;
    }
    return jobs;
}

void run(benchmark::State& state, bool group)
{
    int steps = static_cast<int>(state.range(0));
    int submitters = static_cast<int>(state.range(1));
    std::string p = fresh_store();
    long long jobs = 0;
    {
        JobQueue q(p.c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        jobs = submit_jobs(state, submitters, [&](int key) {
            // One number per job, as a submission draws it.
            q.getCluster();
            one_job(q, key, steps, group);
        });
    }
    remove_store(p);
    state.counters["jobs/s"] = benchmark::Counter(static_cast<double>(jobs), benchmark::Counter::kIsRate);
}

void BM_StorePerRecordSync(benchmark::State& s) { run(s, false); }
void BM_GroupCommit(benchmark::State& s) { run(s, true); }

// One submission's spool file: written under a temporary name and renamed
// to its own, its sync left to syncs; 0 or -1.
int spool_file(const std::string& dir, int key, SpoolFileTransfer::PendingSyncs& syncs)
{
    std::string name = dir + "/job" + std::to_string(key) + ".exe";
    std::string tmp = name + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (fd < 0) return -1;
    int rc = ::write(fd, kPayload.data(), kPayload.size()) == static_cast<ssize_t>(kPayload.size()) &&
                     ::rename(tmp.c_str(), name.c_str()) == 0 && syncs.add(fd) == 0
                 ? 0
                 : -1;
    ::close(fd);
    return rc;
}

// range(0): 0 the rounds one after the other, 1 side by side; range(1):
// the submitters. Reports submissions/s and each submission's time in its
// rounds (sync_ms).
void BM_SubmissionRounds(benchmark::State& state)
{
    const bool overlap = state.range(0) != 0;
    const int submitters = static_cast<int>(state.range(1));
    std::string p = fresh_store();
    std::string dir = p + ".spool";
    ::mkdir(dir.c_str(), 0700);
    long long jobs = 0;
    std::atomic<long long> syncNs{0};
    std::atomic<int> failed{0};
    {
        JobQueue q(p.c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        jobs = submit_jobs(state, submitters, [&](int k) {
            // The arriving job's first records, its file, then the rounds.
            std::vector<std::pair<int, datum>> steps{{0, bytes_of(kPayload)}};
            if (q.commitJobRecords(k, bytes_of(kPayload), steps, 0) != 0) failed++;
            SpoolFileTransfer::PendingSyncs syncs;
            if (spool_file(dir, k, syncs) != 0) failed++;
            auto t0 = std::chrono::steady_clock::now();
            int dirFailed = 0, spoolRc = 0;
            if (overlap) {
                std::thread side([&] { spoolRc = syncs.syncAll(dir.c_str(), dirFailed); });
                if (q.commitJobRecords(k, bytes_of(kPayload), steps) != 0) failed++;
                side.join();
            } else {
                spoolRc = syncs.syncAll(dir.c_str(), dirFailed);
                if (q.commitJobRecords(k, bytes_of(kPayload), steps) != 0) failed++;
            }
            if (spoolRc != 0) failed++;
            syncNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                          .count();
        });
    }
    if (failed.load() != 0) state.SkipWithError("a write or sync failed");
    remove_store(p);
    for (int k = 1; k <= jobs; k++) ::unlink((dir + "/job" + std::to_string(k) + ".exe").c_str());
    ::rmdir(dir.c_str());
    state.counters["jobs/s"] = benchmark::Counter(static_cast<double>(jobs), benchmark::Counter::kIsRate);
    state.counters["sync_ms"] = jobs ? syncNs.load() / 1e6 / static_cast<double>(jobs) : 0;
}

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
BENCHMARK(BM_SubmissionRounds)->Args({0, 1})->Args({1, 1})->Args({0, 8})->Args({1, 8})->UseRealTime()->MinTime(1.0);
