// Test helper: poll a condition for a bounded time.
#ifndef VORAX_TESTS_SUPPORT_WAIT_FOR_H
#define VORAX_TESTS_SUPPORT_WAIT_FOR_H

#include <chrono>
#include <thread>

// A condition that starts programs polls with a longer step.
template <class Pred>
bool wait_for(Pred pred, int ms = 2000, int step_ms = 1)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return true;
}

// Gives another thread the chance to block (used to show it stays blocked).
inline void settle(int ms = 50) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

#endif
