/*
 * Holds a time limit as a deadline on the steady clock while running and as a count of
 * milliseconds while stopped; suspend() and resume() turn one into the other. Both, like adjust()
 * and stop(), work under the mutex and wake the thread in watch(), which then reads the state
 * anew. Only watch() marks the expiry, and nothing takes the mark back.
 */
#include "steps/wall_clock_watch.h"

WallClockWatch::WallClockWatch(long long limitMs)
    : deadline(Clock::now() + std::chrono::milliseconds(limitMs > 0 ? limitMs : 0)), pausedLeft(0), isRunning(1),
      isExpired(0), isStopped(0)
{
}

long long WallClockWatch::leftLocked(Clock::time_point now) const
{
    if (isExpired)
        return 0;
    if (!isRunning)
        return pausedLeft;
    long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    return left > 0 ? left : 0;
}

int WallClockWatch::suspend(long long& left)
{
    std::lock_guard<std::mutex> g(m);
    left = leftLocked(Clock::now());
    if (isExpired || !isRunning)
        return 0;
    pausedLeft = left;
    isRunning = 0;
    cv.notify_all();
    return 3;
}

int WallClockWatch::resume(long long& left)
{
    std::lock_guard<std::mutex> g(m);
    left = leftLocked(Clock::now());
    if (isExpired || isRunning)
        return 0;
    deadline = Clock::now() + std::chrono::milliseconds(pausedLeft);
    isRunning = 1;
    cv.notify_all();
    return 1;
}

int WallClockWatch::adjust(long long ms)
{
    std::lock_guard<std::mutex> g(m);
    // Less than one whole millisecond left counts as run out, even if watch() has not marked the
    // expiry yet.
    if (isExpired || leftLocked(Clock::now()) < 1)
        return 0;
    if (isRunning) {
        deadline += std::chrono::milliseconds(ms);
    } else {
        // Stopped with 500 left, an adjust of -800 gives 0, and expiry waits for resume(); a
        // running clock would expire at once.
        pausedLeft += ms;
        if (pausedLeft < 0)
            pausedLeft = 0;
    }
    cv.notify_all();
    return 1;
}

long long WallClockWatch::remaining()
{
    std::lock_guard<std::mutex> g(m);
    return leftLocked(Clock::now());
}

int WallClockWatch::expired()
{
    std::lock_guard<std::mutex> g(m);
    return isExpired;
}

int WallClockWatch::running()
{
    std::lock_guard<std::mutex> g(m);
    return isRunning && !isExpired;
}

int WallClockWatch::watch(const std::function<void()>& onExpiry)
{
    std::unique_lock<std::mutex> g(m);
    while (!isStopped) {
        if (isExpired || !isRunning) {
            cv.wait(g);
            continue;
        }
        if (Clock::now() < deadline) {
            cv.wait_until(g, deadline);
            continue;
        }
        // Marked before the mutex is freed, so that suspend() or adjust() called during onExpiry
        // finds the clock expired.
        isExpired = 1;
        g.unlock();
        onExpiry();
        g.lock();
    }
    return isExpired;
}

void WallClockWatch::stop()
{
    std::lock_guard<std::mutex> g(m);
    isStopped = 1;
    cv.notify_all();
}

int WallClockWatch::stopped()
{
    std::lock_guard<std::mutex> g(m);
    return isStopped;
}
