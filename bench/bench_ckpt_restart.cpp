// Checkpoint and restart of the cooperating counting task through our
// stand-in checkpoint library, with 1 and 256 MiB of state: the time of one
// checkpoint (request, save, answer) and of one restart (the library's
// check of the state file, the runner, the task reading its state back).
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "file_text.h"
#include "task_output.h"
#include "tavr/tavr_api.h"

namespace {

// Starts a counting task as a child process and times either checkpoints of it or restarts from
// one saved checkpoint. The library's calls do not start the task themselves: they hand a command
// line to a callback, which keeps it in a global, and the benchmark then spawns that command.
// Progress is read from the task's output file, so each phase waits for a known text before going
// on. The global holds the command of the latest call, so it must be used before the next one.
const std::string kBuild = VORAX_BUILD_DIR;
std::vector<std::string> g_prefix;

int capture(tavr_mode_t, int, const char**, const char*, const char**, int argc, char** argv, void*)
{
    g_prefix.assign(argv, argv + argc);
    return 0;
}

// The pointers stay null when the library or a symbol cannot be loaded; start() tests only exec
// before its call.
struct Library {
    Library()
    {
        handle = dlopen((kBuild + "/lib/tavr/libtavr.so").c_str(), RTLD_NOW);
        if (!handle)
            return;
        exec = reinterpret_cast<tavr_execute_t>(dlsym(handle, "tavr_execute"));
        restart = reinterpret_cast<tavr_restart_t>(dlsym(handle, "tavr_restart"));
        ckpt = reinterpret_cast<tavr_checkpoint_t>(dlsym(handle, "tavr_checkpoint"));
    }
    void* handle = nullptr;
    tavr_execute_t exec = nullptr;
    tavr_restart_t restart = nullptr;
    tavr_checkpoint_t ckpt = nullptr;
};

// How long the task may take to say it counts or has restored its state.
const int kWaitMs = 30000;

struct Run {
    explicit Run(long mib)
    {
        dir = make_temp_dir("benchckpt");
        chmod(dir.c_str(), 0700);
        setenv("TAVR_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
        setenv("TAVR_CKPT_WAIT", "120", 1);
        // The size goes to the task in bytes: 256 MiB becomes "268435456".
        ballast = std::to_string(mib << 20);
    }
    ~Run()
    {
        // The guard matters because kill() with -1 would signal every process the user may signal.
        if (task > 0) {
            kill(task, SIGKILL);
            waitpid(task, nullptr, 0);
        }
        std::system(("rm -rf " + dir).c_str());
    }
    // Starts the counting task; gen, its checkpoint directory. False (the
    // benchmark skipped) when it cannot.
    bool start(Library& lib, std::string& gen, benchmark::State& state)
    {
        gen = dir + "/ckpt_0";
        mkdir(gen.c_str(), 0700);
        if (lib.exec && !lib.exec("31", "net0", 0, 0, 0, nullptr, "255.0.0.0", nullptr, nullptr, capture, nullptr,
                                  nullptr, nullptr, nullptr, nullptr)) {
            std::vector<std::string> a = g_prefix;
            // On the start path g_prefix is the command to put in front, so the program and its
            // arguments are appended to a copy.
            a.insert(a.end(), {kBuild + "/tests/helper_ckpt_counter", "5", "100000000", ballast});
            task = start_with_output(a, dir + "/out");
            // Waiting for the first count ensures the task is running before a checkpoint is
            // requested.
            if (wait_for_text(dir + "/out", "count 1\n", kWaitMs))
                return true;
        }
        state.SkipWithError("the stand-in library or the counting task is not built");
        return false;
    }
    std::string dir, ballast;
    pid_t task = -1;
};

void BM_Checkpoint(benchmark::State& state)
{
    Library lib;
    Run run(state.range(0));
    std::string gen;
    if (!run.start(lib, gen, state))
        return;
    for (auto _ : state) {
        if (lib.ckpt("31", gen.c_str(), nullptr, nullptr, nullptr)) {
            state.SkipWithError("checkpoint failed");
            return;
        }
    }
    // The rate counts the ballast size per checkpoint, not the bytes written to the state file.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) << 20));
}
BENCHMARK(BM_Checkpoint)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Restart(benchmark::State& state)
{
    Library lib;
    Run run(state.range(0));
    std::string gen;
    if (!run.start(lib, gen, state))
        return;
    if (lib.ckpt("31", gen.c_str(), "-k", nullptr, nullptr)) {
        state.SkipWithError("checkpoint failed");
        return;
    }
    // Nothing here kills the task, so this wait relies on the "-k" checkpoint ending it. Clearing
    // the pid then keeps the destructor from signalling a reaped process.
    waitpid(run.task, nullptr, 0);
    run.task = -1;
    int n = 0;
    for (auto _ : state) {
        if (lib.restart("31", "net0", 0, nullptr, gen.c_str(), nullptr, capture, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr)) {
            state.SkipWithError("restart refused");
            return;
        }
        // A new file for each pass (restart0, restart1) keeps an earlier "restored " from ending
        // the wait too soon.
        std::string out = run.dir + "/restart" + std::to_string(n++);
        // The restart call has refilled g_prefix, which is now run as it stands, with nothing
        // appended.
        pid_t p = start_with_output(g_prefix, out);
        bool ok = wait_for_text(out, "restored ", kWaitMs);
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
        if (!ok) {
            state.SkipWithError("the task did not restart");
            return;
        }
    }
}
BENCHMARK(BM_Restart)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
