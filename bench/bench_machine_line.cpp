// The negotiator's model of the Hexaspan machine line loaded through our
// simulated control system in process: the first build of a 4x4x8 and an
// 8x8x8 machine in scheduling mode (the base partitions, their node cards
// and I/O nodes, switches and wires, then the order along the cabling, the
// wire indices, the shapes and every table of wirings), and one update of
// the built model (no change, as every cycle finds it). The log goes to
// /dev/null with D_ALWAYS, the lines every build and update writes.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "foundation/objects/kw_config.h"
#include "hexaspan/cm_qx_machine.h"
#include "hexaspan/cm_qx_manager.h"
#include "kwapi/config/config_store.h"
#include "qx_description_builder.h"
#include "records/machine/kw_cluster.h"

namespace {

struct Line {
    explicit Line(int x, int y, int z) : d(x, y, z) {
        Printer::setDefPrinter(new Printer(new PrinterToFile("/dev/null", "a"), D_ALWAYS, 0));
        files.loadConfiguration();
        d.write(files.state);
    }
    QxBridgeFiles files;
    QxDescriptionBuilder d;
    cmQxManager manager;
};

void firstBuild(benchmark::State& state) {
    Line line(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    for (auto _ : state) {
        cmQxMachine m;
        KwConfig::this_cluster->qxActive(0);
        if (line.manager.loadResources(&m, 1) != 0) state.SkipWithError("the build failed");
        benchmark::DoNotOptimize(m.sizeToWirings[1][0]);
        state.PauseTiming();
        m.wipeResources();
        state.ResumeTiming();
    }
    state.counters["bps"] = static_cast<double>(line.d.machine.bps.size());
    state.counters["wires"] = static_cast<double>(line.d.machine.wires.size());
}

void update(benchmark::State& state) {
    Line line(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    cmQxMachine m;
    KwConfig::this_cluster->qxActive(0);
    if (line.manager.loadResources(&m, 1) != 0) state.SkipWithError("the build failed");
    for (auto _ : state) {
        if (line.manager.loadResources(&m, 1) != 0) state.SkipWithError("the update failed");
    }
}

}  // namespace

BENCHMARK(firstBuild)->Args({4, 4, 8})->Args({8, 8, 8})->Unit(benchmark::kMillisecond);
BENCHMARK(update)->Args({4, 4, 8})->Args({8, 8, 8})->Unit(benchmark::kMillisecond);
