// The rule by which a changed limit frees held-back work at a
// reconfiguration (the steps concerned are then restamped for a rescan).
// The same rule serves a user's and a group's running-step limit and a job
// queue daemon's max_jobs_scheduled.
#include <gtest/gtest.h>

#include "cm/cm.h"

namespace {

TEST(CmReconfiguration, ALimitFreesWorkOnlyWhenRaisedAboveTheAmountOrLifted)
{
    struct Case {
        int oldLimit, newLimit, current;
        int frees;
    } cases[] = {
        {5, 10, 7, 1},     // raised above what runs
        {5, 10, 10, 0},    // raised to exactly what runs: still full
        {5, 10, 12, 0},    // still above the new limit
        {-1, 10, 3, 0},    // there was no limit: nothing was held back by it
        {10, -1, 10, 1},   // lifted
        {10, -1, 0, 1},
        {10, 10, 3, 0},    // unchanged
        {10, 5, 3, 1},     // lowered, still above what runs: looked at again too
        {10, 5, 6, 0},     // lowered below what runs
        {0, 1, 0, 1},      // a closed limit opened
        {-1, -1, 4, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cm::limit_frees_work(c.oldLimit, c.newLimit, c.current), c.frees)
            << c.oldLimit << " -> " << c.newLimit << " at " << c.current;
}

}  // namespace
