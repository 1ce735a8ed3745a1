// One-shot timers and the time of day.
//
// Timer::enable(ms, event) arms the timer: when the time has run out, the
// library's timer thread calls event->post_ready(). Arming an armed timer
// re-arms it. cancel() disarms it; when it returns, no post of this timer is
// under way any more (unless cancel is called from inside that post).
//
// The time of day that timed queues stamp and compare is read through
// Timer::time_of_day; a test may replace its source.
#ifndef VORAX_KWTIMER_H
#define VORAX_KWTIMER_H

struct timeval;
class SynchronizationEvent;

class Timer {
public:
    Timer();
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // 1 when armed; -1 for a negative time or a null event.
    int enable(int milliseconds, SynchronizationEvent* event);
    // 1 when the timer was armed, 0 otherwise.
    int cancel();
    // Non-zero while armed.
    int armed() const;

    typedef void (*TodSource)(struct timeval* tv);
    // Replace the source of the time of day; null restores gettimeofday.
    static void set_tod_source(TodSource source);
    static void time_of_day(struct timeval* tv);
    // Seconds since the epoch from the same source.
    static int now();

private:
    friend struct TimerMachinery;
    long long deadline_;             // steady clock, nanoseconds
    SynchronizationEvent* event_;
    unsigned long long generation_;  // changes at every enable and cancel
    int armed_;
};

#endif
