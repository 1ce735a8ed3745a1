// The witness of a test program's exit, for the programs that leave the
// library's threads running when their tests are done: the witness is one
// of the program's static objects, which the threads touch (touch_witness).
// The end check, destroyed after it (it is made before it), leaves the
// threads time to touch the gone witness and fails the program at its very
// end (status 3) if one did. Included once, by the program's test file.
#ifndef VORAX_TESTS_COMMON_FOUNDATION_CONCURRENCY_EXIT_WITNESS_H
#define VORAX_TESTS_COMMON_FOUNDATION_CONCURRENCY_EXIT_WITNESS_H

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<int> g_witness_gone{0};
std::atomic<int> g_touched_after{0};

struct EndCheck {
    ~EndCheck()
    {
        usleep(200 * 1000);
        if (g_touched_after.load() != 0) {
            std::fprintf(stderr, "A library thread still ran after the program's static objects went.\n");
            std::fflush(stderr);
            _exit(3);
        }
    }
} g_end_check;

// Touches by up to four kinds of thread, counted apart.
struct Witness {
    virtual ~Witness() { g_witness_gone = 1; }
    virtual void touch(int by) { touches[by]++; }
    std::atomic<int> touches[4] = {};
} g_witness;

void touch_witness(int by)
{
    if (g_witness_gone.load() != 0) {
        g_touched_after = 1;
        return;
    }
    g_witness.touch(by);
}

}  // namespace

#endif
