// The wall-clock limits a node watches for its steps: the shared clock and
// its watcher, and the step's arming, stopping, extension and end of them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "foundation/concurrency/thread.h"
#include "log_capture.h"
#include "records/job/step_vars.h"
#include "steps/startd_step.h"
#include "steps/starter_table.h"
#include "steps/wall_clock_watch.h"

namespace {

// Waits (at most ten seconds) until the predicate holds.
template <class P>
bool within_ten_seconds(P pred)
{
    // A thousand rounds of 10 ms make up the ten seconds; the time the predicate itself takes
    // comes on top.
    for (int i = 0; i < 1000; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the final sleep, so that a condition that came true during it still
    // counts.
    return pred();
}

TEST(WallClockWatch, ItsWatcherHearsTheExpiryOnceAndEndsOnlyWhenStopped)
{
    auto w = std::make_shared<WallClockWatch>(30);
    std::atomic<int> expiries{0};
    std::atomic<int> done{0};
    // The lambda copies w, so the watcher thread has its own share in the clock. done is set only
    // after watch() has returned, which tells a watcher that is still waiting from one that has
    // ended.
    std::thread watcher([w, &expiries, &done] {
        w->watch([&] { ++expiries; });
        done = 1;
    });
    ASSERT_TRUE(within_ten_seconds([&] { return expiries.load() == 1; }));
    EXPECT_EQ(1, w->expired());
    EXPECT_EQ(0, w->remaining());
    // Expired, the clock is not prolonged and the watcher waits on.
    EXPECT_EQ(0, w->adjust(60000));
    // The pause gives a watcher that ended at the expiry, or heard it twice, the time to show it
    // in the two counters.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, done.load());
    EXPECT_EQ(1, expiries.load());
    // The owner lets go first; the watcher still holds the clock.
    std::weak_ptr<WallClockWatch> gone = w;
    // Taken before the reset, since w is empty afterwards; the object lives on through the
    // watcher's copy.
    WallClockWatch* raw = w.get();
    w.reset();
    raw->stop();
    watcher.join();
    EXPECT_EQ(1, done.load());
    // After the join the watcher's copy is gone too, so nobody holds the clock any more.
    EXPECT_TRUE(gone.expired());
}

TEST(WallClockWatch, AStopBeforeTheExpiryEndsTheWatcherWithoutIt)
{
    auto w = std::make_shared<WallClockWatch>(3600 * 1000LL);
    int expiries = 0;
    // Stopped before the watcher even waits: the stop is not lost.
    w->stop();
    // Runs on the test's own thread with an hour on the clock: a lost stop would hang the test
    // here instead of failing an expectation.
    EXPECT_EQ(0, w->watch([&] { ++expiries; }));
    EXPECT_EQ(0, expiries);
}

TEST(WallClockWatch, AStoppedClockKeepsItsTimeAndAnExtensionMovesTheEnd)
{
    WallClockWatch w(10000);
    long long left = 0;
    EXPECT_EQ(3, w.suspend(left));
    EXPECT_GT(left, 9000);
    EXPECT_EQ(0, w.suspend(left)) << "stopped already";
    // Were the stopped clock still counting, these 30 ms would be missing from remaining() below.
    // Because it stands still, the values can be compared exactly.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    long long kept = w.remaining();
    EXPECT_EQ(left, kept);
    EXPECT_EQ(1, w.adjust(5000));
    EXPECT_EQ(kept + 5000, w.remaining());
    EXPECT_EQ(1, w.resume(left));
    EXPECT_EQ(0, w.resume(left)) << "running already";
    // 10000 + 5000 less the little that ran before the stop and after the resume: just under
    // 15000, with room for a slow machine. Taking 14000 off then leaves less than 1000, and the
    // clock still runs.
    EXPECT_GT(w.remaining(), 14000);
    EXPECT_EQ(1, w.adjust(-14000));
    EXPECT_LT(w.remaining(), 1100);
    EXPECT_EQ(1, w.running());
}

TEST(WallClockLimits, AnExtensionSaturatesAt32BitsAndLeavesNoLimitAlone)
{
    // Results stay within 0 and 0x7fffffff. 0x7fffff00 + 0x1000 is 0x80000f00 and is cut to
    // 0x7fffffff; 100 - 200 ends at 0, not at a negative value that would read as no limit; -1
    // stays -1 whatever is added.
    struct Case {
        long long old, inc, want;
    } cases[] = {
        {100, 600, 700},
        {0x7fffff00LL, 0x1000, 0x7fffffffLL},     // would wrap negative ("no limit") in 32 bits
        {3600, 1LL << 40, 0x7fffffffLL},
        {0x7fffffffLL, 1, 0x7fffffffLL},
        {100, -200, 0},
        {-1, 600, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, StartdStep::extendedLimit(c.old, c.inc)) << c.old << " + " << c.inc;
}

// A step with its own step variables and the two limits.
StartdStep* limited_step(long long hard, long long soft, int primary)
{
    // The caller owns the step and has to delete it, which also ends the watchers it has armed.
    StartdStep* s = new StartdStep();
    s->setId(string("h.7.0"));
    StepVars* v = new StepVars();
    v->wallClockLimit.make().hard = hard;
    v->wallClockLimit.make().soft = soft;
    s->stepVars(v);
    s->_is_primary_node = primary;
    return s;
}

TEST(WallClockLimits, OnlyTheLimitsSetOnThePrimaryNodeAreArmedAndOnlyOnce)
{
    // A limit of -1 is not set and arms nothing; the last row has both limits but is not the
    // primary node, so neither is armed.
    struct Case {
        long long hard, soft;
        int primary;
        int hardArmed, softArmed;
    } cases[] = {
        {-1, -1, 1, 0, 0}, {3600, -1, 1, 1, 0}, {-1, 3600, 1, 0, 1}, {3600, 1800, 1, 1, 1}, {3600, 1800, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hard) + "/" + std::to_string(c.soft) + " primary " + std::to_string(c.primary));
        int before = Thread::running_thread_count();
        StartdStep* s = limited_step(c.hard, c.soft, c.primary);
        s->setupWallClock();
        // The repeated call must not start more watchers: with both limits set the thread count
        // below has to settle at before + 2, not at before + 4.
        s->setupWallClock();
        EXPECT_EQ(c.hardArmed, s->wallClockArmed(StarterTable::LIMIT_WALL_CLOCK_HARD));
        EXPECT_EQ(c.softArmed, s->wallClockArmed(StarterTable::LIMIT_WALL_CLOCK_SOFT));
        EXPECT_TRUE(within_ten_seconds(
            [&] { return Thread::running_thread_count() == before + c.hardArmed + c.softArmed; }));
        delete s;
        EXPECT_TRUE(within_ten_seconds([&] { return Thread::running_thread_count() == before; }))
            << "the watchers end with the step";
    }
}

TEST(WallClockLimits, StoppingAndRunningTheStepAnswerTheSecondsUsedOfTheHardLimitFirst)
{
    int before = Thread::running_thread_count();
    std::unique_ptr<StartdStep> both(limited_step(3600, 1800, 1));
    both->setupWallClock();
    // The limits were armed a moment ago, so the whole seconds used are still 0.
    EXPECT_EQ(0, both->ignoreWallClock());
    EXPECT_EQ(0, both->monitorWallClock());
    // Not stopped: nothing acts, 0 is answered.
    EXPECT_EQ(0, both->monitorWallClock());
    std::unique_ptr<StartdStep> elsewhere(limited_step(3600, 1800, 0));
    elsewhere->setupWallClock();
    EXPECT_EQ(0, elsewhere->ignoreWallClock());
    // Stopped for a while, the clock has not counted it.
    EXPECT_EQ(0, both->ignoreWallClock());
    // Longer than one second on purpose: had the stopped clock counted it, the answer below would
    // be 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(0, both->monitorWallClock());
    // The step elsewhere is still alive here, but it armed nothing, so the count can return to its
    // start.
    both.reset();
    EXPECT_TRUE(within_ten_seconds([&] { return Thread::running_thread_count() == before; }));
}

TEST(WallClockLimits, AnExpiredLimitIsLoggedAndNotProlongedButItsStoredLimitIsRaised)
{
    LogCapture log(D_ALWAYS | 8 | 0x20000);
    // A soft limit of 0 seconds runs out at once.
    std::unique_ptr<StartdStep> s(limited_step(3600, 0, 1));
    s->setupWallClock();
    // The adjustments below depend on the soft clock having run out already, so the test waits for
    // its message first.
    ASSERT_TRUE(within_ten_seconds([&] { return log.count("WALL_CLOCK_LIMIT_SOFT exceeded for step h.7.0") == 1; }));
    // The last two arguments choose the hard and the soft limit. Here only the hard one moves,
    // 3600 + 600 = 4200.
    s->adjustWallClock(600, 1, 0);
    EXPECT_EQ(4200, s->stepVars()->wallClockLimit->hard);
    EXPECT_EQ(0, s->stepVars()->wallClockLimit->soft);
    EXPECT_EQ(1, log.count("_hard_wall_clock_timer prolonged by 600 sec."));
    // The soft clock is past saving, yet its stored limit still goes from 0 to 600.
    s->adjustWallClock(600, 0, 1);
    EXPECT_EQ(600, s->stepVars()->wallClockLimit->soft);
    EXPECT_EQ(1, log.count("_soft_wall_clock_timer is already expired."));
    EXPECT_EQ(0, log.count("_soft_wall_clock_timer prolonged"));
    s.reset();
    // The shorter text matches the message of either limit, hence two; the next line makes sure
    // that exactly one of them is the soft one's.
    EXPECT_TRUE(within_ten_seconds([&] { return log.count("timer for step h.7.0 is being deleted") == 2; }));
    EXPECT_EQ(1, log.count("WALL_CLOCK_LIMIT_SOFT timer for step h.7.0 is being deleted"));
}

}  // namespace
