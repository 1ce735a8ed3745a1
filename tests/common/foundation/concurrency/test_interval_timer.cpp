// Interval timers and one-shot timers: firing, stopping, waking, waiting
// for a running action, and the destruction sequence.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "foundation/concurrency/interval_timer.h"
#include "foundation/concurrency/thread.h"
#include "foundation/concurrency/timer.h"
#include "log_capture.h"
#include "foundation/objects/time_delay_queue.h"
#include "wait_for.h"

namespace {

class CountingEvent : public SynchronizationEvent {
public:
    void post_ready() override { ++posts; }
    std::atomic<int> posts{0};
};

TEST(Timer, PostsItsEventOnceWhenItRunsOut)
{
    CountingEvent ev;
    Timer t;
    EXPECT_FALSE(t.armed());
    EXPECT_EQ(t.enable(10, &ev), 1);
    ASSERT_TRUE(wait_for([&] { return ev.posts.load() == 1; }));
    settle(30);
    EXPECT_EQ(ev.posts.load(), 1);
    EXPECT_FALSE(t.armed());
}

TEST(Timer, CancelAndRearm)
{
    CountingEvent ev;
    Timer t;
    EXPECT_EQ(t.get_remaining_time(), 0);
    t.enable(30000, &ev);
    EXPECT_TRUE(t.armed());
    // Whole seconds, a part second counting as one.
    EXPECT_EQ(t.get_remaining_time(), 30);
    EXPECT_EQ(t.cancel(), 1);
    EXPECT_FALSE(t.armed());
    EXPECT_EQ(t.get_remaining_time(), 0);
    EXPECT_EQ(t.cancel(), 0);
    settle(60);
    EXPECT_EQ(ev.posts.load(), 0);

    t.enable(5000, &ev);
    t.enable(5, &ev);            // re-arming replaces the earlier time
    ASSERT_TRUE(wait_for([&] { return ev.posts.load() == 1; }));
    EXPECT_EQ(t.enable(-1, &ev), -1);
    EXPECT_EQ(t.enable(1, nullptr), -1);
}

// Counts its actions; optionally blocks in one until released.
class Ticker : public IntervalTimer {
public:
    ~Ticker() override
    {
        update_interval(0);
        wait_till_inactive();
    }
    void IntervalAction() override
    {
        ++actions;
        in_action = 1;
        while (hold.load()) std::this_thread::yield();
        in_action = 0;
        if (next_interval > 0) interval = next_interval;
    }
    std::atomic<int> actions{0};
    std::atomic<int> in_action{0};
    std::atomic<int> hold{0};
    int next_interval = 0;
};

void fixedTod(struct timeval* tv)
{
    tv->tv_sec = 1234567;
    tv->tv_usec = 89;
}

// The timer manager's default hooks: ready points the select loop's
// timeval at the window time; refetchTod reads the time of day (from the
// replaceable source when one is set); the other hooks change nothing.
TEST(TimerMgr, DefaultHooks)
{
    TimerMgr mgr;
    Timer::select_timer = nullptr;
    mgr.init();
    mgr.lock();
    mgr.unlock();
    CountingEvent ev;
    mgr.cancelPost(&ev);
    EXPECT_EQ(Timer::select_timer, nullptr);
    EXPECT_EQ(ev.posts.load(), 0);
    mgr.ready();
    EXPECT_EQ(Timer::select_timer, &Timer::window_time);

    struct timeval before;
    gettimeofday(&before, nullptr);
    EXPECT_EQ(mgr.refetchTod(), 0);
    EXPECT_GE(Timer::tod.tv_sec, before.tv_sec);

    Timer::set_tod_source(fixedTod);
    EXPECT_EQ(mgr.refetchTod(), 0);
    Timer::set_tod_source(nullptr);
    EXPECT_EQ(Timer::tod.tv_sec, 1234567);
    EXPECT_EQ(Timer::tod.tv_usec, 89);
}

TEST(IntervalTimer, IdleUntilAnIntervalIsSetThenFiresEveryInterval)
{
    Ticker t;
    EXPECT_EQ(t.interval.load(), 0);
    EXPECT_EQ(t.lock_needed(), 0);
    settle(30);
    EXPECT_EQ(t.actions.load(), 0);
    t.update_interval(5);
    ASSERT_TRUE(wait_for([&] { return t.actions.load() >= 3; }));
}

TEST(IntervalTimer, IntervalZeroStopsIt)
{
    Ticker t;
    t.update_interval(5);
    ASSERT_TRUE(wait_for([&] { return t.actions.load() >= 1; }));
    t.update_interval(0);
    t.wait_till_inactive();
    int n = t.actions.load();
    settle(50);
    EXPECT_EQ(t.actions.load(), n);
    t.wakeup();                  // a stopped timer is not woken
    settle(30);
    EXPECT_EQ(t.actions.load(), n);
    t.update_interval(5);        // and starts again
    EXPECT_TRUE(wait_for([&] { return t.actions.load() > n; }));
}

TEST(IntervalTimer, WakeupRunsTheActionAtOnce)
{
    Ticker t;
    t.update_interval(60000);
    settle(20);
    EXPECT_EQ(t.actions.load(), 0);
    t.wakeup();
    EXPECT_TRUE(wait_for([&] { return t.actions.load() == 1; }));
}

TEST(IntervalTimer, TheActionSetsTheNextInterval)
{
    Ticker t;
    t.next_interval = 5;
    t.update_interval(60000);
    t.wakeup();
    // The next cycles run on the 5 ms interval the action set.
    EXPECT_TRUE(wait_for([&] { return t.actions.load() >= 3; }));
    EXPECT_EQ(t.interval.load(), 5);
}

TEST(IntervalTimer, WaitTillInactiveWaitsForARunningAction)
{
    Ticker t;
    t.hold = 1;
    t.update_interval(5);
    ASSERT_TRUE(wait_for([&] { return t.in_action.load() == 1; }));
    std::atomic<int> returned{0};
    std::thread w([&] { t.wait_till_inactive(); returned = 1; });
    settle();
    EXPECT_EQ(returned.load(), 0);
    t.update_interval(0);
    t.hold = 0;
    w.join();
    EXPECT_EQ(returned.load(), 1);
    EXPECT_EQ(t.in_action.load(), 0);
}

TEST(IntervalTimer, TraceLinesOfPostReadyAndDestruction)
{
    const char* post_line =
        "LOCK: (virtual void IntervalTimer::post_ready()) Releasing lock on interval timer synch.  state = Locked, 0 shared locks\n";
    const char* dtor_line =
        "LOCK: (virtual IntervalTimer::~IntervalTimer()) Releasing lock on interval timer synch.  state = Locked, 0 shared locks\n";
    {
        LogCapture log(D_LOCKING);
        { IntervalTimer never_set; }   // steps run, the action never did
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], dtor_line);
    }
    {
        LogCapture log(D_LOCKING);
        auto* t = new Ticker;
        t->update_interval(60000);
        t->wakeup();
        ASSERT_TRUE(wait_for([&] { return t->actions.load() == 1; }));
        delete t;
        std::vector<std::string> expected = {post_line, dtor_line};
        EXPECT_EQ(log.lines(), expected);
    }
    {
        LogCapture log(D_FULLDEBUG);
        auto* t = new Ticker;
        t->update_interval(5);
        ASSERT_TRUE(wait_for([&] { return t->actions.load() >= 1; }));
        delete t;
        EXPECT_EQ(log.count("interval timer synch"), 0);
    }
}

class Owned : public IntervalTimer::Attachment {
public:
    explicit Owned(std::atomic<int>* d) : deleted(d) {}
    ~Owned() override { ++*deleted; }
    std::atomic<int>* deleted;
};

TEST(IntervalTimer, DestructionDeletesTheAttachmentAndEndsTheThread)
{
    std::atomic<int> deleted{0};
    // Threads of earlier timers may still be on their way out.
    ASSERT_TRUE(wait_for([] { return Thread::running_thread_count() == 0; }));
    int base = 0;
    auto* t = new Ticker;
    t->attachment = new Owned(&deleted);
    t->update_interval(5);
    ASSERT_TRUE(wait_for([&] { return t->actions.load() >= 1; }));
    EXPECT_EQ(Thread::running_thread_count(), base + 1);
    delete t;
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_TRUE(wait_for([&] { return Thread::running_thread_count() == base; }));
}

TEST(IntervalTimer, LockNeededOnlyForQueues)
{
    IntervalTimer plain;
    TimeDelayQueue queue([](void*, void*) { return 0; });
    IntervalTimer& as_timer = queue;
    EXPECT_EQ(plain.lock_needed(), 0);
    EXPECT_EQ(as_timer.lock_needed(), 1);
}

}  // namespace

namespace {

// A timer whose post stops at a gate while it is being delivered, so that a
// wake-up meanwhile waits in the cancel of that post.
class GatedPostTimer : public IntervalTimer {
public:
    void post_ready() override
    {
        if (gated.exchange(0)) {
            atGate.set_value();
            gate.get_future().wait();
        }
        IntervalTimer::post_ready();
    }
    std::atomic<int> gated{1};
    std::promise<void> atGate, gate;
};

struct WakeScene {
    GatedPostTimer timer;
    std::promise<void> secondHasControl, firstDone, secondDone;
};

void first_waker(void* arg)
{
    WakeScene* s = static_cast<WakeScene*>(arg);
    s->timer.wakeup();
    s->firstDone.set_value();
}

void second_waker(void* arg)
{
    WakeScene* s = static_cast<WakeScene*>(arg);
    s->secondHasControl.set_value();
    s->timer.wakeup();
    s->secondDone.set_value();
}

// A wake-up (holding the thread control) meets the timer's post under way:
// its cancel waits for the post with the control given up, and a second
// thread takes the control and wakes the timer too. Once the post is
// delivered the first needs the control back while the second asks for the
// timer: both finish. Exits 0 when they do within 20 seconds, 1 otherwise.
void wake_while_the_post_is_under_way()
{
    WakeScene* s = new WakeScene();   // left to the process: a stuck thread may still use it
    const auto bound = std::chrono::seconds(20);
    auto atGate = s->timer.atGate.get_future();
    auto holding = s->secondHasControl.get_future();
    auto first = s->firstDone.get_future();
    auto second = s->secondDone.get_future();
    s->timer.update_interval(5);
    if (atGate.wait_for(bound) != std::future_status::ready) _exit(2);
    // The second thread gets the control only once the first has given it
    // up, inside the cancel of the post at the gate.
    if (Thread::start(Thread::default_attrs, &first_waker, s, 1, "first waker") < 0 ||
        Thread::start(Thread::default_attrs, &second_waker, s, 1, "second waker") < 0 ||
        holding.wait_for(bound) != std::future_status::ready)
        _exit(3);
    s->timer.gate.set_value();
    bool done = first.wait_for(bound) == std::future_status::ready && second.wait_for(bound) == std::future_status::ready;
    fflush(nullptr);
    _exit(done ? 0 : 1);
}

}  // namespace

TEST(IntervalTimerDeathTest, AWakeUpThatWaitsForThePostUnderWayClosesNoCycleWithTheThreadControl)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(wake_while_the_post_is_under_way(), ::testing::ExitedWithCode(0), "");
}
