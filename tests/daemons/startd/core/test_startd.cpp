#include <gtest/gtest.h>

#include <sys/time.h>

#include "core/startd.h"
#include "records/job/status.h"

namespace {

TEST(Startd, LimitsAndTimesScaleByTheSpeedFactor)
{
    Startd d;
    d.machine_speed_factor = 2.0f;
    struct Case {
        int v, want;
    } twice[] = {{100, 200}, {-5, -5}, {2147483647, 2147483647}, {1073741824, 2147483647}, {1073741823, 2147483646}};
    for (const Case& c : twice)
        EXPECT_EQ(d.limitsUnFactor(c.v), c.want) << c.v;
    d.machine_speed_factor = 0.5f;
    EXPECT_EQ(d.limitsUnFactor(100), 50);
    EXPECT_EQ(d.limitsUnFactor(1), 0);

    d.machine_speed_factor = 2.0f;
    struct timeval t = {1, 600000};
    d.cpuscaleTimeval(&t);
    EXPECT_EQ(t.tv_sec, 3);
    EXPECT_EQ(t.tv_usec, 200000);
    struct timeval exact = {0, 500000};   // exactly 1000000 stays
    d.cpuscaleTimeval(&exact);
    EXPECT_EQ(exact.tv_sec, 0);
    EXPECT_EQ(exact.tv_usec, 1000000);
    d.cpuscaleTimeval(nullptr);
    d.cpuscaleRusage(nullptr);
    Startd::theStartd = nullptr;
}

TEST(Startd, TimerPeriods)
{
    struct Case {
        int freq, ppu, acct, limit, accountingOn;
        int poll, acctMs, limitMs, combined;
    } cases[] = {
        // every keyword 0, accounting on: defaults, two timers
        {0, 0, 0, 0, 1, 5000, 300000, 120000, 0},
        // accounting on, 60 against 600: the limit is cut to 60, one timer
        {5, 24, 60, 600, 1, 5000, 0, 0, 60000},
        // accounting off, 60 against 600: the limit timer alone
        {5, 24, 60, 600, 0, 5000, 0, 60000, 0},
    };
    for (const Case& c : cases) {
        Startd::TimerPlan t = Startd::planTimers(c.freq, c.ppu, c.acct, c.limit, c.accountingOn, 1000, 24);
        EXPECT_EQ(t.poll, c.poll);
        EXPECT_EQ(t.acct, c.acctMs) << c.acct << "/" << c.limit;
        EXPECT_EQ(t.limit, c.limitMs) << c.acct << "/" << c.limit;
        EXPECT_EQ(t.combined, c.combined) << c.acct << "/" << c.limit;
        EXPECT_EQ(t.terminated, 3600000);
        EXPECT_EQ(t.status, 2000);
    }
}

TEST(Startd, StepEndCounters)
{
    Startd d;
    for (int s : {1, 5, 11, 11, 12, 13, 15, 4, 18})
        d.incrJobCount(s);
    EXPECT_EQ(d.jobCount(11), 2);
    EXPECT_EQ(d.jobCount(12), 1);
    EXPECT_EQ(d.jobCount(4), 0);
    Startd::theStartd = nullptr;
}

}  // namespace
