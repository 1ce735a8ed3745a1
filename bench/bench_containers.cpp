// Speed of the foundation containers on the sizes the daemons meet.
#include "foundation/containers/hashtable.h"
#include "foundation/containers/kw_string.h"
#include "foundation/containers/simple_vector.h"

#include <benchmark/benchmark.h>

#include <cstdio>

// Times appends to a vector that starts at size 0, with a second constructor argument of 5 or
// 1024, and string-keyed insertion and lookup in a hash table, each for 1000 and 10000 elements.
// The containers are built anew in each pass, so their construction and growth are part of the
// time.
static void BM_SimpleVectorAppend(benchmark::State& state)
{
    for (auto _ : state) {
        SimpleVector<int> v(0, 5);
        for (int i = 0; i < state.range(0); ++i) v.insert(i);
        benchmark::DoNotOptimize(v.size());
    }
}
BENCHMARK(BM_SimpleVectorAppend)->Arg(1000)->Arg(10000);

static void BM_SimpleVectorAppendLargeIncrement(benchmark::State& state)
{
    for (auto _ : state) {
        SimpleVector<int> v(0, 1024);
        for (int i = 0; i < state.range(0); ++i) v.insert(i);
        benchmark::DoNotOptimize(v.size());
    }
}
BENCHMARK(BM_SimpleVectorAppendLargeIncrement)->Arg(1000)->Arg(10000);

static void BM_HashtableStringInsertFind(benchmark::State& state)
{
    char name[32];
    for (auto _ : state) {
        Hashtable<string, int> table;
        for (int i = 0; i < state.range(0); ++i) {
            std::snprintf(name, sizeof name, "node%05d.cluster", i);
            table.insert(string(name), i);
        }
        // Each name is formatted again, so lookups use fresh but equal keys and every one hits;
        // formatting and building the string are timed too.
        for (int i = 0; i < state.range(0); ++i) {
            std::snprintf(name, sizeof name, "node%05d.cluster", i);
            benchmark::DoNotOptimize(table.find(string(name)));
        }
    }
}
BENCHMARK(BM_HashtableStringInsertFind)->Arg(1000)->Arg(10000);
