// One-shot timers and the time of day.
//
// Timer::enable(ms, event) arms the timer: when the time has run out, the
// library's timer thread calls event->post_ready(). Arming an armed timer
// re-arms it. cancel() disarms it; when it returns, no post of this timer is
// under way any more (unless cancel is called from inside that post).
//
// The time of day that timed queues stamp and compare is read through
// Timer::time_of_day; a test may replace its source.
#ifndef VORAX_FOUNDATION_CONCURRENCY_TIMER_H
#define VORAX_FOUNDATION_CONCURRENCY_TIMER_H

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
    // Seconds left until the timer fires (a part second counts as one);
    // 0 when it is not armed.
    int get_remaining_time() const;

    // The process's end (Thread::end_threads): the timer thread ends once
    // the post under way has (a bounded wait) and posts nothing more.
    static void end_thread();

    typedef void (*TodSource)(struct timeval* tv);
    // Replace the source of the time of day; null restores gettimeofday.
    static void set_tod_source(TodSource source);
    static void time_of_day(struct timeval* tv);
    // Seconds since the epoch from the same source.
    static int now();

    // The time of day as the timer manager last read it (refetchTod), the
    // window time, and the timeval the library's select loop waits with
    // (null until a manager's ready points it at window_time). Users of a
    // timer manager serialise through its lock/unlock hooks.
    static struct timeval tod;
    static struct timeval window_time;
    static struct timeval* select_timer;

private:
    friend struct TimerMachinery;
    long long deadline_;             // steady clock, nanoseconds
    SynchronizationEvent* event_;
    unsigned long long generation_;  // changes at every enable and cancel
    int armed_;
};

// The timer manager's default hooks. A program with its own select loop
// derives from it; the defaults take no lock.
class TimerMgr {
public:
    virtual void init() {}
    virtual void lock() {}
    virtual void unlock() {}
    // Points Timer::select_timer at Timer::window_time.
    virtual void ready();
    // Reads the time of day into Timer::tod; the result of gettimeofday
    // (0 when a replaced source of the time of day is used).
    virtual int refetchTod();
    virtual void cancelPost(SynchronizationEvent* event) { (void)event; }
    virtual ~TimerMgr() {}
};

#endif
