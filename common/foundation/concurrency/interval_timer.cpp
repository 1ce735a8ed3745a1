// Interval timers: a timer, a thread that waits on synch, and the action.
#include "foundation/concurrency/interval_timer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "foundation/log/kw_debug.h"
#include "foundation/concurrency/thread.h"

struct IntervalTimer::Machinery {
    std::mutex m;
    std::condition_variable cv;
    int thread_state = 0;           // 0 not started, 1 running, 2 ended
    int active = 0;                 // an action is running
    Thread* action_thread = nullptr;
    bool dying = false;

    static void run(void* arg);
};

namespace {

// Every interval timer, so that the process's end can stop them, and the
// count of their threads still running. The set and the count have locks
// of their own: a timer's machinery is taken after the set's lock, and the
// count is changed with a machinery held.
struct IntervalRegistry {
    std::mutex timersLock;
    std::set<IntervalTimer*> timers;
    std::mutex countLock;
    std::condition_variable ended;
    int running = 0;

    static IntervalRegistry& get()
    {
        static IntervalRegistry* r = new IntervalRegistry;   // lives to the end
        return *r;
    }
    void count(int change)
    {
        std::lock_guard<std::mutex> g(countLock);
        running += change;
        if (change < 0) ended.notify_all();
    }
};

thread_local int t_interval_thread = 0;

}  // namespace

IntervalTimer::IntervalTimer()
    : interval(0),
      lock(1, 0, Semaphore::SEM_DEFAULT),
      synch(0, 0, Semaphore::SEM_DEFAULT),
      attachment(nullptr),
      machinery(new Machinery)
{
    IntervalRegistry& r = IntervalRegistry::get();
    ControlFreeLock g(r.timersLock);
    r.timers.insert(this);
}

IntervalTimer::~IntervalTimer()
{
    {
        IntervalRegistry& r = IntervalRegistry::get();
        ControlFreeLock g(r.timersLock);
        r.timers.erase(this);
    }
    IntervalTimer::update_interval(0);
    wait_till_inactive();
    if (attachment != nullptr) {
        delete attachment;
        attachment = nullptr;
    }
    {
        ControlFreeLock g(machinery->m);
        if (machinery->active && machinery->action_thread == Thread::origin_thread->current_thread())
            KWEXCEPT("An interval timer cannot be destroyed by its own action.");
        machinery->dying = true;
    }
    if (dprintf_flag_is_set(D_LOCKING, 0))
        dprintfx(D_LOCKING, 0, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n",
                 "virtual IntervalTimer::~IntervalTimer()", "interval timer synch", synch.state(),
                 synch.shared_locks());
    synch.v();
    // The timer's thread, woken by that release, ends; nothing of this
    // timer is touched after it has.
    {
        ControlFreeLock lk(machinery->m);
        lk.wait(machinery->cv, [this] { return machinery->thread_state != 1; });
    }
    delete machinery;
    // synch is destroyed, the timer cancelled and the lock destroyed as the
    // members go, in that order.
}

void IntervalTimer::post_ready()
{
    if (dprintf_flag_is_set(D_LOCKING, 0))
        dprintfx(D_LOCKING, 0, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n",
                 "virtual void IntervalTimer::post_ready()", "interval timer synch", synch.state(),
                 synch.shared_locks());
    synch.v();
}

void IntervalTimer::arm_locked()
{
    int ms = interval.load();
    if (ms > 0 && !machinery->active && !machinery->dying) timer.enable(ms, this);
}

int IntervalTimer::update_interval(int milliseconds)
{
    ControlFreeLock lk(machinery->m);
    if (milliseconds <= 0) {
        interval.store(0);
        timer.cancel();
        return 1;
    }
    interval.store(milliseconds);
    if (machinery->dying) return 1;
    if (machinery->thread_state == 0) {
        // The process is ending: no timer starts its thread any more.
        if (Thread::process_ending()) return 1;
        Thread::note_library_thread();
        IntervalRegistry::get().count(1);
        int rc = Thread::start(Thread::default_attrs, &Machinery::run, this, 0, "IntervalTimer");
        if (rc < 0) {
            IntervalRegistry::get().count(-1);
            dprintfx(D_ALWAYS, 0, "IntervalTimer: the timer's thread could not be started (rc = %d).\n", rc);
            return -1;
        }
        machinery->thread_state = 1;
    }
    arm_locked();
    return 1;
}

void IntervalTimer::Machinery::run(void* arg)
{
    IntervalTimer* it = static_cast<IntervalTimer*>(arg);
    Machinery* mc = it->machinery;
    Thread* self = Thread::origin_thread->current_thread();
    t_interval_thread = 1;
    for (;;) {
        it->synch.p();
        ControlFreeLock lk(mc->m);
        if (mc->dying) {
            mc->thread_state = 2;
            mc->cv.notify_all();
            // From here on the timer may be gone.
            lk.unlock();
            IntervalRegistry::get().count(-1);
            return;
        }
        if (it->interval.load() <= 0) continue;   // stopped: a late wake-up
        mc->active = 1;
        mc->action_thread = self;
        lk.unlock();

        int need = it->lock_needed();
        if (need) it->lock.p();
        it->IntervalAction();
        if (need) it->lock.v();

        lk.lock();
        mc->active = 0;
        mc->action_thread = nullptr;
        mc->cv.notify_all();
        it->arm_locked();
    }
}

int IntervalTimer::wait_till_inactive()
{
    ControlFreeLock lk(machinery->m);
    if (!machinery->active) return 1;
    if (machinery->action_thread == Thread::origin_thread->current_thread()) return 1;
    lk.wait(machinery->cv, [this] { return !machinery->active; });
    return 1;
}

void IntervalTimer::wakeup()
{
    {
        // The cancel may wait for the timer's post under way and then for
        // the thread control, with the machinery held: whoever waits for
        // the machinery gives the control up first (ControlFreeLock).
        ControlFreeLock g(machinery->m);
        if (interval.load() <= 0 || machinery->dying || machinery->thread_state != 1) return;
        timer.cancel();
    }
    post_ready();
}

void IntervalTimer::end_threads()
{
    IntervalRegistry& r = IntervalRegistry::get();
    {
        ControlFreeLock g(r.timersLock);
        for (IntervalTimer* t : r.timers) {
            {
                ControlFreeLock lk(t->machinery->m);
                t->machinery->dying = true;
                t->timer.cancel();
            }
            // The thread wakes, finds the timer dying and ends.
            t->synch.v();
        }
    }
    // An action that ends the process waits for the others only.
    std::unique_lock<std::mutex> g(r.countLock);
    r.ended.wait_for(g, std::chrono::milliseconds(Thread::END_WAIT_MS),
                     [&r] { return r.running <= t_interval_thread; });
}
