// Pacing of the negotiation cycles on a simulated millisecond clock: the
// maximum delay counts from the start of a cycle, the minimum from its end,
// a request starts the next cycle early but not before the minimum delay,
// and a maximum of 0 runs cycles only when the event is posted. Times in
// the cases are written in seconds (S) or milliseconds.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "cm/cycle_pacing.h"

namespace {

constexpr long long S = 1000;    // one second of the simulated clock

class SimHooks : public PacingHooks {
public:
    long long clock = 1000 * S;
    int minD = 3;                  // seconds, as configured
    int maxD = 10;
    long long cycleLength = 0;     // ms a dispatch takes
    int maxCycles = 5;
    std::vector<long long> posts;  // times at which the event is posted (code 1)
    std::vector<long long> starts; // start time of each dispatch
    std::vector<long long> armed;  // every timer arming, in ms
    long long timerDeadline = -1;
    int orphanChecks = 0;
    int reconfigs = 0;
    int pendingReconfig = 0;
    int dispatchingWhileReconfig = 0;
    int immediateAt = -1;          // cycle after which an immediate step waits
    bool immediate = false;

    long long now() override { return clock; }
    int minDelay() override { return minD; }
    int maxDelay() override { return maxD; }
    bool performPendingReconfig() override {
        if (!pendingReconfig) return false;
        pendingReconfig = 0;
        reconfigs++;
        return true;
    }
    void processPendingWork() override {}
    void dispatch() override {
        starts.push_back(clock);
        clock += cycleLength;
        if (static_cast<int>(starts.size()) == immediateAt) immediate = true;
    }
    void checkOrphan() override { orphanChecks++; }
    bool immediateStepsWaiting() override {
        bool i = immediate;
        immediate = false;
        return i;
    }
    bool takeFastpathInterrupt() override { return false; }
    int armTimer(long long ms) override {
        armed.push_back(ms);
        if (ms <= 0) return 0;
        timerDeadline = clock + ms;
        return 1;
    }
    // The next post at or after now ends the wait, unless the timer runs
    // out first.
    int waitEvent() override {
        int next = -1;
        for (size_t i = 0; i < posts.size(); i++)
            if (posts[i] >= clock) { next = static_cast<int>(i); break; }
        if (next >= 0 && (timerDeadline < 0 || posts[next] < timerDeadline)) {
            clock = posts[next];
            // Several posts at the same time are one wake-up.
            long long t = posts[next];
            posts.erase(posts.begin(), posts.begin() + next + 1);
            while (!posts.empty() && posts.front() == t) posts.erase(posts.begin());
            timerDeadline = -1;
            return 1;
        }
        if (timerDeadline >= 0) {
            clock = timerDeadline;
            timerDeadline = -1;
            return 0;
        }
        stopped = true;            // nothing will ever wake the loop
        return -1;
    }
    bool stopped = false;
    bool keepRunning() override { return !stopped && static_cast<int>(starts.size()) < maxCycles; }
};

// Seconds of the simulated clock, as milliseconds.
std::vector<long long> secs(std::initializer_list<long long> v)
{
    std::vector<long long> out;
    for (long long x : v) out.push_back(x * S);
    return out;
}

TEST(CmCyclePacing, WithoutRequestsTheMaximumDelayPacesFromTheStartOfACycle)
{
    SimHooks h;
    h.cycleLength = 2 * S;
    h.maxCycles = 4;
    CyclePacing(h).run();
    EXPECT_EQ(h.starts, secs({1000, 1010, 1020, 1030}));
    EXPECT_EQ(h.armed[0], 8 * S);  // 10 - 2 seconds of dispatching
}

TEST(CmCyclePacing, ARequestStartsTheNextCycleNoEarlierThanTheMinimumDelay)
{
    SimHooks h;
    h.cycleLength = 1 * S;         // first cycle ends at 1001
    h.posts = secs({1002});
    h.maxCycles = 2;
    CyclePacing(h).run();
    // Interrupted at 1002, then the rest of the minimum delay from 1001.
    EXPECT_EQ(h.starts, secs({1000, 1004}));
    ASSERT_GE(h.armed.size(), 2u);
    EXPECT_EQ(h.armed[0], 9 * S);
    EXPECT_EQ(h.armed[1], 2 * S);
}

// The minimum delay is measured in milliseconds from the end of the cycle:
// a request 200 ms after a 100 ms cycle waits the remaining 800 ms of a
// one-second minimum, not a whole second; one after the minimum has passed
// starts the cycle at its arrival; with a minimum of 0 every request does.
TEST(CmCyclePacing, TheMinimumDelayIsWaitedToTheMillisecond)
{
    struct Case {
        int minD;
        long long post;       // ms after the start of the first cycle
        long long nextStart;  // ms after the start of the first cycle
        long long lastArmed;  // the inner wait's arming
    };
    const Case cases[] = {
        {1, 300, 1100, 800},        // the rest of the minimum delay
        {1, 1500, 1500, -400},      // the minimum delay has passed: nothing to wait
        {1, 1099, 1100, 1},         // one millisecond left
        {0, 300, 300, -200},        // no minimum: the request starts it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "min " << c.minD << "s, request at +" << c.post << " ms");
        SimHooks h;
        h.minD = c.minD;
        h.cycleLength = 100;
        h.posts = {h.clock + c.post};
        h.maxCycles = 2;
        CyclePacing(h).run();
        ASSERT_EQ(h.starts.size(), 2u);
        EXPECT_EQ(h.starts[1] - h.starts[0], c.nextStart);
        ASSERT_GE(h.armed.size(), 2u);
        EXPECT_EQ(h.armed[0], 10 * S - 100);   // the maximum's remainder, interrupted
        EXPECT_EQ(h.armed[1], c.lastArmed);
    }
}

TEST(CmCyclePacing, RequestsDuringTheMinimumDelayOnlyApplyPendingWork)
{
    SimHooks h;
    h.posts = secs({1001, 1002, 1002});
    h.maxCycles = 2;
    CyclePacing(h).run();
    EXPECT_EQ(h.starts, secs({1000, 1003}));
}

TEST(CmCyclePacing, ALongCycleGoesStraightToTheMinimumDelayOrOnAtOnce)
{
    SimHooks h;
    h.cycleLength = 8 * S;         // R = 2, not above the minimum 3
    h.maxCycles = 2;
    CyclePacing(h).run();
    EXPECT_EQ(h.starts, secs({1000, 1011}));
    ASSERT_FALSE(h.armed.empty());
    EXPECT_EQ(h.armed[0], 3 * S);

    SimHooks late;
    late.cycleLength = 12 * S;         // even the minimum delay has passed
    late.minD = 0;
    late.maxCycles = 2;
    CyclePacing(late).run();
    EXPECT_EQ(late.starts, secs({1000, 1012}));
}

TEST(CmCyclePacing, ImmediateStepsStartTheNextCycleAtOnce)
{
    SimHooks h;
    h.cycleLength = 1 * S;
    h.posts = secs({1002});
    h.immediateAt = 1;
    h.maxCycles = 2;
    CyclePacing(h).run();
    EXPECT_EQ(h.starts, secs({1000, 1002}));
}

TEST(CmCyclePacing, MaximumZeroWaitsForTheEventAndArmsNoTimer)
{
    SimHooks h;
    h.maxD = 0;
    h.posts = secs({1005, 1020, 1020});
    h.maxCycles = 10;
    h.pendingReconfig = 1;
    CyclePacing(h).run();
    EXPECT_EQ(h.starts, secs({1005, 1020}));
    EXPECT_TRUE(h.armed.empty());
    EXPECT_EQ(h.orphanChecks, 2);
    EXPECT_EQ(h.reconfigs, 0);     // the loop never reconfigures with a maximum of 0
}

TEST(CmCyclePacing, APendingReconfigurationRunsBetweenCycles)
{
    SimHooks h;
    h.pendingReconfig = 1;
    h.maxCycles = 2;
    CyclePacing(h).run();
    EXPECT_EQ(h.reconfigs, 1);
    EXPECT_EQ(h.starts.size(), 2u);
}

// The stop (the event's code -1) ends the loop where it waits, with no
// further cycle, even while the daemon's own test still says to go on:
// in the wait after a cycle, in the minimum delay after a request, and
// with a maximum of 0.
TEST(CmCyclePacing, TheStopCodeEndsTheLoopWithoutAnotherCycle)
{
    struct StopHooks : SimHooks {
        int waits = 0;
        int stopAt = 1;        // the wait that returns -1
        int waitEvent() override { return ++waits == stopAt ? -1 : SimHooks::waitEvent(); }
        // A loop that ignored the stop ends here, a few waits later.
        bool keepRunning() override { return static_cast<int>(starts.size()) < maxCycles && waits < stopAt + 5; }
    };
    struct Case {
        int maxD;
        std::vector<long long> posts;
        int stopAt;
        std::vector<long long> starts;
    } cases[] = {
        {10, {}, 1, secs({1000})},            // the timed wait after the first cycle
        {10, secs({1002}), 2, secs({1000})},  // a request, then the stop in the minimum delay
        {0, secs({1005}), 2, secs({1005})},   // cycles on request only
        {0, {}, 1, {}},                       // stopped before any request
    };
    for (const Case& c : cases) {
        StopHooks h;
        h.maxD = c.maxD;
        h.posts = c.posts;
        h.stopAt = c.stopAt;
        h.maxCycles = 10;
        CyclePacing loop(h);
        loop.run();
        EXPECT_EQ(h.starts, c.starts) << "maximum " << c.maxD << ", stop at wait " << c.stopAt;
        EXPECT_EQ(h.waits, c.stopAt) << "maximum " << c.maxD << ", stop at wait " << c.stopAt;
    }
}

}  // namespace
