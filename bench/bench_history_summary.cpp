// The accounting side of the history: the summary routine over a history
// of 1,000,000 step records (records per second; the peak memory is the
// process's maximum resident size, reported as a counter), the merge of a
// large history file into a global file (bytes per second), and GetHistory
// with the merge: a job queue daemon of the build, started here on
// loopback with a munged of its own, sends the history to the accounting
// merge's command object, which stores and appends it as kwacctmrg does
// (bytes per second).
//
// VORAX_BENCH_RECORDS sizes the history (a record is about 4.3 kB, so the
// default is about 4.3 GB under /tmp). The merge needs the history's size
// again, GetHistory three times it (the daemon's copy, the received file
// and the merged file); --benchmark_filter picks the benchmarks to run.
// Everything written is removed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "free_port.h"
#include "kwapi/client/acct_mrg_command.h"
#include "kwapi/config/config_store.h"
#include "kwapi/history/history_job.h"
#include "kwapi/history/history_record.h"
#include "kwapi/history/kw_summary.h"
#include "munge_fixture.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"

namespace {

// VORAX_BENCH_RECORDS sets another count (a multiple of 1000).
const int kRecords = std::getenv("VORAX_BENCH_RECORDS") ? std::atoi(std::getenv("VORAX_BENCH_RECORDS")) : 1000000;

// Removes a folder this benchmark made, with what is in it.
void remove_tree(const std::string& dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

// A history of kRecords step records of 1000 jobs of ten users, made once
// and removed at exit.
const std::string& history()
{
    static std::string path;
    if (!path.empty()) return path;
    static char dir[] = "/tmp/vorax-bench-hist-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    std::atexit([] { remove_tree(dir); });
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
        s->stepUsageTotal.make().utime_sec = 90;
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
// The rate is of the wall-clock time: the sync is part of the merge.
BENCHMARK(BM_MergeOfALargeHistory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The job queue daemon of the build on loopback, with a configuration of
// its own under a temporary folder: accounting on, the caller an
// administrator, a central manager nobody answers for (GetHistory needs
// none).
class Schedd {
public:
    bool start(std::string& why)
    {
        if (!MungeDaemon::shared()) return (why = "no munged"), false;
        char d[] = "/tmp/vorax-bench-getdist-XXXXXX";
        if (!mkdtemp(d)) return (why = "no temporary folder"), false;
        dir = d;
        for (const char* sub : {"/log", "/spool", "/merged"}) mkdir((dir + sub).c_str(), 0755);
        config = dir + "/Vorax_config";
        port = free_loopback_port();
        const int other = free_loopback_port(), neg = free_loopback_port();
        struct passwd* pw = getpwuid(getuid());
        std::ofstream(config) << "LOG = " << dir << "/log\n"
                              << "SPOOL = " << dir << "/spool\n"
                              << "SCHEDD_LOG = $(LOG)/ScheddLog\n"
                              << "SCHEDD_STREAM_PORT = " << port << "\n"
                              << "SCHEDD_STATUS_PORT = " << other << "\n"
                              << "NEGOTIATOR_STREAM_PORT = " << neg << "\n"
                              << "COLLECTOR_DGRAM_PORT = " << neg << "\n"
                              << "CENTRAL_MANAGER_LIST = 127.0.0.2\n"
                              << "ACCT = A_ON\n"
                              << "HISTORY = $(SPOOL)/history\n"
                              << "GLOBAL_HISTORY = " << dir << "/merged\n"
                              << "VORAX_ADMIN = " << (pw ? pw->pw_name : "root") << "\n"
                              << "HISTORY_PERMISSION = 0640\n";
        pid = spawn_child({std::string(VORAX_BIN_DIR) + "/Vorax_schedd"}, {"VORAX_CONFIG=" + config});
        for (int i = 0; i < 300 && !can_connect_loopback(port); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!can_connect_loopback(port)) return (why = "the job queue daemon did not start"), false;
        return true;
    }
    ~Schedd()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) remove_tree(dir);
    }
    std::string history() const { return dir + "/spool/history"; }

    std::string dir, config;
    int port = 0;
    pid_t pid = -1;
};

// Copies from to a new file to, synced: false on any failure.
bool copy_synced(const std::string& from, const std::string& to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    bool ok = in >= 0 && out >= 0;
    for (ssize_t n = 1; ok && n > 0;) ok = (n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0)) >= 0;
    ok = ok && fsync(out) == 0;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return ok;
}

void BM_GetHistoryAndMergeOfALargeHistory(benchmark::State& state)
{
    const std::string& path = history();
    struct stat st, now;
    if (stat(path.c_str(), &st) != 0) std::abort();
    Schedd schedd;
    std::string why;
    if (!schedd.start(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    // The command's configuration is the daemon's.
    ConfigStore::instance().load(schedd.config.c_str(), 0);
    AcctMrgCommand cmd(string("bench"), false);
    cmd.outputDir = schedd.dir + "/merged";
    cmd.timeoutMs = 60000;
    // The first connection from an address waits on its name's lookup at
    // the daemon: not timed (the daemon's file is still empty or missing,
    // so nothing is sent).
    int first = cmd.sendTransaction(KW_SCHEDD, "127.0.0.1");
    if (first != -3 && first != -4) {
        state.SkipWithError("the job queue daemon does not answer GetHistory");
        return;
    }
    long long total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bool copied = copy_synced(path, schedd.history());
        cmd.buildFileName();
        unlink(cmd.fileName.c_str());
        state.ResumeTiming();
        if (!copied || cmd.sendTransaction(KW_SCHEDD, "127.0.0.1") != 1 ||
            cmd.bytes != static_cast<unsigned long long>(st.st_size)) {
            state.SkipWithError("the history was not transferred whole");
            break;
        }
        total += cmd.bytes;
        state.PauseTiming();
        // Every record of the history is whole: the merged file holds all.
        bool merged = stat(cmd.fileName.c_str(), &now) == 0 && now.st_size == st.st_size;
        unlink(cmd.fileName.c_str());
        // The daemon empties its file after it read the acknowledgement,
        // when this side may be done: the next copy waits for that.
        bool emptied = false;
        for (int i = 0; i < 600 && !emptied; i++) {
            emptied = stat(schedd.history().c_str(), &now) == 0 && now.st_size == 0;
            if (!emptied) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        state.ResumeTiming();
        if (!merged || !emptied) {
            state.SkipWithError(!merged ? "the merged file does not hold the history"
                                        : "the job queue daemon did not empty its history");
            break;
        }
    }
    state.SetBytesProcessed(total);
}
// The command's threads do the work: the wall-clock time is the measure.
BENCHMARK(BM_GetHistoryAndMergeOfALargeHistory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
