// What the execution daemon's start path costs on disk: for each start
// order, the acceptance of its step (the status file made with the step's
// records and its pending state in one write) and the record of its
// starter (records 6 and 30), as StartdStep::accept_start_job_request
// and StarterTable::recordStarter do them. "threads:1" is one start after
// the other; "threads:4" four at once, as the daemon's four start queues run
// them. "Busy" runs the same beside a background writer that writes and
// syncs 1 MiB at a time into a file of its own (at most 64 MiB, rewritten
// from its start) in the same file system. The counter "starts" is starts
// per second.
//
// The files go to a folder made in BENCH_DIR (else the current directory),
// which should be on a real disk: a tmpfs syncs nothing. The
// fsyncs per start are counted with strace over the fixed run "Counted":
//   strace -f -c -e trace=fsync,fdatasync bench/bench_startd_start
//     --benchmark_filter=Counted   (one command line)
// divided by its 200 starts.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/startd.h"
#include "kwapi/status/status_file.h"
#include "records/job/job.h"
#include "steps/startd_step.h"

namespace {

void removeDir(const std::string& dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) abort();
}

std::string benchDir()
{
    static std::string dir = [] {
        const char* base = getenv("BENCH_DIR");
        std::string templ = std::string(base && *base ? base : ".") + "/startd-start-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        const char* d = mkdtemp(buf.data());
        if (d == nullptr) abort();
        static std::string made = d;
        mkdir((made + "/terminated").c_str(), 0700);
        // The folder goes when the program ends.
        atexit([] { removeDir(made); });
        return made;
    }();
    return dir;
}

// The daemon object the start path looks up (its execute directory).
Startd& daemon()
{
    static Startd* d = [] {
        Startd* s = new Startd();
        s->executeDir = benchDir().c_str();
        StatusFile::setDirectory(benchDir().c_str());
        return s;
    }();
    return *d;
}

std::atomic<int> nextStep{0};

// One start's file work; 0 on success.
int startOne()
{
    Startd& d = daemon();
    std::string id = "bench.1." + std::to_string(nextStep++);
    Job* j = new Job();
    j->get_ref("bench");
    StartdStep* s = new StartdStep();
    j->addStep(s);
    s->setId(string(id.c_str()));
    s->initialize(s->id(), d.executeDir.chars());
    s->dispatchTime = 1700000000;
    s->_job_class = "small";
    s->_schedd_host = "bench.example";
    int rc = s->accept_start_job_request() == 1 ? 0 : 1;
    if (rc == 0 && s->_status_file->saveStarter(static_cast<int>(getpid()), 12345) != StatusFile::OK) rc = 1;
    j->rel_ref("bench");
    return rc;
}

// A writer that keeps the disk busy: 1 MiB written and synced at a time.
class BusyDisk {
public:
    BusyDisk() : path(benchDir() + "/busy"), stop(false)
    {
        worker = std::thread([this] {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) return;
            std::string chunk(1 << 20, 'x');
            off_t at = 0;
            while (!stop.load()) {
                if (pwrite(fd, chunk.data(), chunk.size(), at) != static_cast<ssize_t>(chunk.size())) break;
                (void)fsync(fd);
                at = (at + static_cast<off_t>(chunk.size())) % (64 << 20);
            }
            close(fd);
        });
    }
    ~BusyDisk()
    {
        stop = true;
        worker.join();
        unlink(path.c_str());
    }

private:
    std::string path;
    std::atomic<bool> stop;
    std::thread worker;
};

std::mutex busyMutex;
BusyDisk* busy = nullptr;

void run(benchmark::State& state, int withBusyDisk)
{
    daemon();
    if (state.thread_index() == 0 && withBusyDisk) {
        std::lock_guard<std::mutex> g(busyMutex);
        busy = new BusyDisk();
    }
    long long failed = 0;
    for (auto _ : state) failed += startOne();
    if (state.thread_index() == 0) {
        std::lock_guard<std::mutex> g(busyMutex);
        delete busy;
        busy = nullptr;
    }
    state.counters["starts"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["failed"] = static_cast<double>(failed);
}

void BM_StartPath_Quiet(benchmark::State& state) { run(state, 0); }
void BM_StartPath_Busy(benchmark::State& state) { run(state, 1); }
void BM_StartPath_Counted(benchmark::State& state) { run(state, 0); }

}  // namespace

BENCHMARK(BM_StartPath_Quiet)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StartPath_Busy)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StartPath_Counted)->Threads(1)->Iterations(200)->UseRealTime();
