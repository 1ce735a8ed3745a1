// The memory figures of the benchmarks: the process's resident bytes and
// the heap in use.
#ifndef VORAX_BENCH_BENCH_MEMORY_H
#define VORAX_BENCH_BENCH_MEMORY_H

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace bench {

// The process's resident bytes (/proc/self/statm), 0 when unreadable.
inline long resident_bytes()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// Bytes the process has taken from the allocator and not given back (every
// arena, and the blocks mapped apart).
inline long long heap_bytes()
{
    struct mallinfo2 m = mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);
}

}  // namespace bench

#endif
