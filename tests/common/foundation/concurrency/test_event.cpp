// Events: posted once, wait returns the posted code, destruction wakes and
// outlasts its waiters.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/concurrency/event.h"
#include "foundation/concurrency/thread.h"
#include "wait_for.h"

namespace {

// Posts the way the system's code does: under the event's lock, only when
// not posted yet.
void post(Event& ev, int code)
{
    ev.lock.p();
    if (ev.posted.load() == 0) ev.do_post(code);
    ev.lock.v();
}

// A waiter that holds the thread control gives it up only once it is
// inside wait(): taking the control here shows that it got there.
int wait_holding_control(Event* ev, std::atomic<int>* started)
{
    Thread::gainControl();
    *started = 1;
    int code = ev->wait();
    Thread::loseControl();
    return code;
}

void until_inside_wait(std::atomic<int>& started)
{
    ASSERT_TRUE(wait_for([&] { return started.load() == 1; }));
    Thread::gainControl();
    Thread::loseControl();
}

TEST(Event, PostedOnlyOnceUntilTheWaiterClearsIt)
{
    Event ev;
    EXPECT_EQ(ev.posted.load(), 0);
    post(ev, 7);
    ev.post_ready();            // already posted: nothing changes
    post(ev, 9);
    EXPECT_EQ(ev.posted.load(), 1);
    EXPECT_EQ(ev.wait(), 7);
    EXPECT_EQ(ev.wait(), 7);    // wait does not clear it

    ev.lock.p();
    ev.posted = 0;              // the waiter's reset
    ev.lock.v();
    ev.post_ready();            // a timer running out posts 0
    EXPECT_EQ(ev.wait(), 0);
}

TEST(Event, WaiterWakesWithThePostedCode)
{
    Event ev;
    std::atomic<int> got{-100}, started{0};
    std::thread w([&] { got = wait_holding_control(&ev, &started); });
    until_inside_wait(started);
    EXPECT_EQ(got.load(), -100);
    post(ev, 1);
    w.join();
    EXPECT_EQ(got.load(), 1);
}

TEST(Event, DestroyingAnUnpostedEventWakesItsWaitersWithMinusOne)
{
    auto* ev = new Event;
    std::atomic<int> got1{-100}, got2{-100}, s1{0}, s2{0};
    std::thread w1([&] { got1 = wait_holding_control(ev, &s1); });
    until_inside_wait(s1);
    std::thread w2([&] { got2 = wait_holding_control(ev, &s2); });
    until_inside_wait(s2);
    delete ev;                  // returns only once both waiters have left it
    w1.join();
    w2.join();
    EXPECT_EQ(got1.load(), -1);
    EXPECT_EQ(got2.load(), -1);
}

TEST(Event, DestroyingWakesAWaiterThatClearedAnEarlierPost)
{
    // Posted, then cleared by the waiter who waits again: the destructor
    // sees the event posted-and-cleared and must still wake the waiter.
    auto* ev = new Event;
    post(*ev, 3);
    std::atomic<int> first{-100}, second{-100};
    std::atomic<int> waiting_again{0};
    std::thread w([&] {
        first = ev->wait();
        ev->lock.p();
        ev->posted = 0;
        ev->lock.v();
        second = wait_holding_control(ev, &waiting_again);
    });
    until_inside_wait(waiting_again);
    delete ev;
    w.join();
    EXPECT_EQ(first.load(), 3);
    EXPECT_EQ(second.load(), -1);
}

TEST(Event, DestroyingAPostedEventPostsNothingMore)
{
    auto* ev = new Event;
    post(*ev, 5);
    EXPECT_EQ(ev->value.load(), 5);
    delete ev;                  // no waiter: returns at once
    SUCCEED();
}

TEST(Event, AWaitingHolderGivesUpTheThreadControl)
{
    Event ev;
    std::atomic<int> got{-100}, started{0};
    std::thread w([&] {
        Thread::gainControl();
        started = 1;
        got = ev.wait();
        EXPECT_TRUE(Thread::hasControl());   // taken back after the wait
        Thread::loseControl();
    });
    ASSERT_TRUE(wait_for([&] { return started.load() == 1; }));
    Thread::gainControl();      // possible while the other holder waits
    post(ev, 2);
    Thread::loseControl();
    w.join();
    EXPECT_EQ(got.load(), 2);
}

}  // namespace
