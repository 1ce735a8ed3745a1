// One wall-clock limit of a step on its primary node: the clock that runs
// while the step runs and the wake-up of the thread that waits for it.
//
// The step record and the watcher thread share the object (shared_ptr), so
// whichever ends last frees it: the record may go while the watcher waits,
// and the watcher may be woken while the record goes. The watcher tests the
// stop mark after every wake-up, under the object's own mutex, so a stop
// that comes between a wake-up and the next wait is never lost.
#ifndef VORAX_DAEMONS_STARTD_STEPS_WALL_CLOCK_WATCH_H
#define VORAX_DAEMONS_STARTD_STEPS_WALL_CLOCK_WATCH_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class WallClockWatch {
public:
    typedef std::chrono::steady_clock Clock;

    // Armed for that many milliseconds from now (at least 0).
    explicit WallClockWatch(long long limitMs);
    WallClockWatch(const WallClockWatch&) = delete;
    WallClockWatch& operator=(const WallClockWatch&) = delete;

    // Stops the clock: 3 when it was running (left: the milliseconds it had
    // left), 0 when it was stopped or had expired already.
    int suspend(long long& left);
    // Runs the clock again: 1 when it was stopped (left as above), else 0.
    int resume(long long& left);
    // Prolongs (or, negative, shortens) the time left by ms: 1 done, 0 when
    // the clock has expired already (an expired clock never runs again).
    int adjust(long long ms);
    // Milliseconds left (0 once expired); a stopped clock keeps its count.
    long long remaining();
    int expired();
    int running();

    // The watcher's loop: waits until the clock runs out, then calls
    // onExpiry once (without the object's mutex held), and goes on waiting
    // until stop(). Answers whether the clock expired.
    int watch(const std::function<void()>& onExpiry);
    // Ends watch(); idempotent.
    void stop();
    int stopped();

private:
    long long leftLocked(Clock::time_point now) const;

    std::mutex m;
    std::condition_variable cv;
    Clock::time_point deadline;   // while running
    long long pausedLeft;         // while stopped
    int isRunning;
    int isExpired;
    int isStopped;
};

#endif
