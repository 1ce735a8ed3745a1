// Pacing of the negotiation cycles on a simulated clock: the maximum delay
// counts from the start of a cycle, the minimum from its end, a request
// starts the next cycle early but not before the minimum delay, and a
// maximum of 0 runs cycles only when the event is posted.
#include <gtest/gtest.h>

#include <vector>

#include "cm/cycle_pacing.h"

namespace {

class SimHooks : public PacingHooks {
public:
    int clock = 1000;
    int minD = 3;
    int maxD = 10;
    int cycleLength = 0;           // seconds a dispatch takes
    int maxCycles = 5;
    std::vector<int> posts;        // times at which the event is posted (code 1)
    std::vector<int> starts;       // start time of each dispatch
    std::vector<int> armed;        // every timer arming, in seconds
    int timerDeadline = -1;
    int orphanChecks = 0;
    int reconfigs = 0;
    int pendingReconfig = 0;
    int dispatchingWhileReconfig = 0;
    int immediateAt = -1;          // cycle after which an immediate step waits
    bool immediate = false;

    int now() override { return clock; }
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
    int armTimer(int seconds) override {
        armed.push_back(seconds);
        if (seconds <= 0) return 0;
        timerDeadline = clock + seconds;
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
            int t = posts[next];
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

TEST(CmCyclePacing, WithoutRequestsTheMaximumDelayPacesFromTheStartOfACycle)
{
    SimHooks h;
    h.cycleLength = 2;
    h.maxCycles = 4;
    CyclePacing(h).run();
    EXPECT_EQ(h.starts, (std::vector<int>{1000, 1010, 1020, 1030}));
    EXPECT_EQ(h.armed[0], 8);      // 10 - 2 seconds of dispatching
}

TEST(CmCyclePacing, ARequestStartsTheNextCycleNoEarlierThanTheMinimumDelay)
{
    SimHooks h;
    h.cycleLength = 1;             // first cycle ends at 1001
    h.posts = {1002};
    h.maxCycles = 2;
    CyclePacing(h).run();
    // Interrupted at 1002, then the rest of the minimum delay from 1001.
    EXPECT_EQ(h.starts, (std::vector<int>{1000, 1004}));
    ASSERT_GE(h.armed.size(), 2u);
    EXPECT_EQ(h.armed[0], 9);
    EXPECT_EQ(h.armed[1], 2);
}

TEST(CmCyclePacing, RequestsDuringTheMinimumDelayOnlyApplyPendingWork)
{
    SimHooks h;
    h.posts = {1001, 1002, 1002};
    h.maxCycles = 2;
    CyclePacing(h).run();
    EXPECT_EQ(h.starts, (std::vector<int>{1000, 1003}));
}

TEST(CmCyclePacing, ALongCycleGoesStraightToTheMinimumDelayOrOnAtOnce)
{
    SimHooks h;
    h.cycleLength = 8;             // R = 2, not above the minimum 3
    h.maxCycles = 2;
    CyclePacing(h).run();
    EXPECT_EQ(h.starts, (std::vector<int>{1000, 1011}));
    ASSERT_FALSE(h.armed.empty());
    EXPECT_EQ(h.armed[0], 3);

    SimHooks late;
    late.cycleLength = 12;         // even the minimum delay has passed
    late.minD = 0;
    late.maxCycles = 2;
    CyclePacing(late).run();
    EXPECT_EQ(late.starts, (std::vector<int>{1000, 1012}));
}

TEST(CmCyclePacing, ImmediateStepsStartTheNextCycleAtOnce)
{
    SimHooks h;
    h.cycleLength = 1;
    h.posts = {1002};
    h.immediateAt = 1;
    h.maxCycles = 2;
    CyclePacing(h).run();
    EXPECT_EQ(h.starts, (std::vector<int>{1000, 1002}));
}

TEST(CmCyclePacing, MaximumZeroWaitsForTheEventAndArmsNoTimer)
{
    SimHooks h;
    h.maxD = 0;
    h.posts = {1005, 1020, 1020};
    h.maxCycles = 10;
    h.pendingReconfig = 1;
    CyclePacing(h).run();
    EXPECT_EQ(h.starts, (std::vector<int>{1005, 1020}));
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

}  // namespace
