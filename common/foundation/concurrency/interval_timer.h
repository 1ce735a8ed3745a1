// Periodic work on a thread of its own.
//
// An IntervalTimer calls its IntervalAction every `interval` milliseconds
// on its own thread, started the first time an interval above 0 is set.
// update_interval(0) stops it; wait_till_inactive() returns once no action
// of this timer is running; wakeup() runs the action at once (when the
// timer is not stopped). The next cycle starts after the action, from the
// interval then in force (an action may set `interval` for the next cycle).
// When lock_needed() answers non-zero, the action runs holding `lock`.
//
// A derived timer whose action uses members of its own stops the timer
// (update_interval(0), wait_till_inactive()) in its own destructor.
#ifndef VORAX_FOUNDATION_CONCURRENCY_INTERVAL_TIMER_H
#define VORAX_FOUNDATION_CONCURRENCY_INTERVAL_TIMER_H

#include <atomic>

#include "foundation/concurrency/timer.h"
#include "foundation/concurrency/semaphore.h"

class IntervalTimer : public SynchronizationEvent {
public:
    // An object the timer owns; deleted with the timer.
    class Attachment {
    public:
        virtual ~Attachment() {}
    };

    IntervalTimer();
    ~IntervalTimer() override;
    IntervalTimer(const IntervalTimer&) = delete;
    IntervalTimer& operator=(const IntervalTimer&) = delete;

    // The interval has run out: lets the timer's thread run the action.
    void post_ready() override;
    // Milliseconds; 0 (or less) stops the timer. Returns 1.
    virtual int update_interval(int milliseconds);
    virtual int lock_needed() { return 0; }
    virtual void IntervalAction() {}

    // Returns once no action of this timer is running (at once when called
    // from the action itself).
    int wait_till_inactive();
    // Runs the action now instead of at the end of the interval.
    void wakeup();

    // The process's end (Thread::end_threads): every interval timer stops
    // for good and its thread ends once the action under way has; the wait
    // is bounded. A timer destroyed later is destroyed as usual.
    static void end_threads();

    std::atomic<int> interval;   // milliseconds; 0: idle
    Semaphore lock;              // "interval timer"
    Timer timer;
    Semaphore synch;             // "interval timer synch"
    Attachment* attachment;

private:
    struct Machinery;
    friend struct Machinery;
    Machinery* machinery;
    // Re-arms the timer for the interval in force, unless stopped or active.
    void arm_locked();
};

#endif
