// One-shot timers on the library's timer thread, and the time of day.
#include "foundation/concurrency/timer.h"

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "foundation/concurrency/thread.h"
#include "foundation/concurrency/semaphore.h"

// Keeps armed one-shot timers in a set ordered by steady-clock deadline, and one detached thread
// posts each timer's event when it falls due. Arming, cancelling and that thread's loop share one
// mutex, which the loop drops while it waits or posts. The first arming starts the thread, and
// none is started once the process's end has begun. Time of day is separate, read from a
// replaceable source or the system clock, so setting that clock moves no deadline.
static long long steady_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The timer thread: posts every armed timer's event when its time has come.
struct TimerMachinery {
    std::mutex m;
    std::condition_variable wake;     // the earliest deadline changed
    std::condition_variable settled;  // a post has finished
    // Ordered by deadline, then by address, so begin() is the earliest and two timers due at the
    // same nanosecond both stay.
    std::set<std::pair<long long, Timer*>> armed;
    Timer* firing = nullptr;
    std::thread::id thread_id;
    bool started = false;
    bool ending = false;   // the process's end: the thread ends
    bool ended = false;

    static TimerMachinery& get()
    {
        static TimerMachinery* t = new TimerMachinery;   // lives to the end
        return *t;
    }

    void start_locked()
    {
        if (started || ending) return;
        Thread::note_library_thread();
        started = true;
        std::thread th([this] { run(); });
        // Written while the caller holds m, which run() must take first, so the loop never runs
        // ahead of it.
        thread_id = th.get_id();
        th.detach();
    }

    void run()
    {
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            // Tested before the armed set, so timers still armed at the end are not posted.
            if (ending) {
                ended = true;
                settled.notify_all();
                return;
            }
            if (armed.empty()) {
                wake.wait(lk);
                continue;
            }
            auto first = *armed.begin();
            long long now = steady_now_ns();
            if (first.first > now) {
                wake.wait_for(lk, std::chrono::nanoseconds(first.first - now));
                continue;
            }
            armed.erase(armed.begin());
            Timer* t = first.second;
            t->armed_ = 0;
            // Read while the mutex is held: once it is dropped for the post, another thread may
            // re-arm t with a different event. From there t is not dereferenced again.
            SynchronizationEvent* ev = t->event_;
            firing = t;
            lk.unlock();
            ev->post_ready();
            lk.lock();
            firing = nullptr;
            settled.notify_all();
        }
    }

    // Needs m held and deadline_ unchanged since arming, because the deadline is half of the key
    // to erase.
    void disarm_locked(Timer* t)
    {
        if (t->armed_) armed.erase(std::make_pair(t->deadline_, t));
        t->armed_ = 0;
        ++t->generation_;
    }
};

Timer::Timer() : deadline_(0), event_(nullptr), generation_(0), armed_(0) {}

Timer::~Timer() { cancel(); }

int Timer::enable(int milliseconds, SynchronizationEvent* event)
{
    if (milliseconds < 0 || event == nullptr) return -1;
    TimerMachinery& tm = TimerMachinery::get();
    std::lock_guard<std::mutex> g(tm.m);
    tm.disarm_locked(this);
    deadline_ = steady_now_ns() + static_cast<long long>(milliseconds) * 1000000LL;
    event_ = event;
    armed_ = 1;
    tm.armed.insert(std::make_pair(deadline_, this));
    tm.start_locked();
    tm.wake.notify_one();
    return 1;
}

int Timer::cancel()
{
    TimerMachinery& tm = TimerMachinery::get();
    std::unique_lock<std::mutex> lk(tm.m);
    int was = armed_;
    tm.disarm_locked(this);
    // A post of this timer under way finishes first, unless this is it.
    if (tm.firing == this && std::this_thread::get_id() != tm.thread_id) {
        int had = Thread::suspend_control();
        tm.settled.wait(lk, [&] { return tm.firing != this; });
        // The mutex goes first: a control holder blocked on it in enable() would otherwise keep
        // the control this thread is about to wait for.
        lk.unlock();
        Thread::resume_control(had);
    }
    // 1 when the timer was still armed, 0 when it had fired or was never armed.
    return was;
}

void Timer::end_thread()
{
    TimerMachinery& tm = TimerMachinery::get();
    std::unique_lock<std::mutex> lk(tm.m);
    // Set even when no thread was started, so that a later start_locked() refuses.
    tm.ending = true;
    if (!tm.started || std::this_thread::get_id() == tm.thread_id) return;
    tm.wake.notify_all();
    tm.settled.wait_for(lk, std::chrono::milliseconds(Thread::END_WAIT_MS), [&tm] { return tm.ended; });
}

int Timer::armed() const
{
    TimerMachinery& tm = TimerMachinery::get();
    std::lock_guard<std::mutex> g(tm.m);
    return armed_;
}

int Timer::get_remaining_time() const
{
    TimerMachinery& tm = TimerMachinery::get();
    std::lock_guard<std::mutex> g(tm.m);
    if (!armed_)
        return 0;
    // 1,200,000,000 ns left gives 2. A timer that is due but not yet taken by the thread gives 0
    // while armed() still says 1.
    long long left = deadline_ - steady_now_ns();
    if (left <= 0)
        return 0;
    // Whole seconds, a part second counting as one.
    return static_cast<int>((left + 999999999LL) / 1000000000LL);
}

static std::atomic<Timer::TodSource> g_tod_source{nullptr};

void Timer::set_tod_source(TodSource source) { g_tod_source.store(source); }

void Timer::time_of_day(struct timeval* tv)
{
    TodSource src = g_tod_source.load();
    if (src != nullptr)
        src(tv);
    else
        gettimeofday(tv, nullptr);
}

int Timer::now()
{
    struct timeval tv;
    time_of_day(&tv);
    return static_cast<int>(tv.tv_sec);
}

struct timeval Timer::tod = {0, 0};
struct timeval Timer::window_time = {0, 0};
struct timeval* Timer::select_timer = nullptr;

void TimerMgr::ready() { Timer::select_timer = &Timer::window_time; }

int TimerMgr::refetchTod()
{
    Timer::TodSource src = g_tod_source.load();
    if (src != nullptr) {
        src(&Timer::tod);
        return 0;
    }
    return gettimeofday(&Timer::tod, nullptr);
}
