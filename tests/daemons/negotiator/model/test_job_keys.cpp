// Job keys: the pool of 1..65519, duplicates recorded after a restart, and
// the keys of steps scheduled across clusters.
#include <gtest/gtest.h>

#include "model/job_keys.h"
#include "model/cm_step.h"
#include "records/job/step_vars.h"

namespace {

long clock_value = 0;
long fake_clock() { return clock_value; }

void withVarsFlags(cmStep& s, unsigned int flags)
{
    StepVars* v = new StepVars();
    v->flags = flags;
    s.stepVars(v);
}

struct CmJobKeys : ::testing::Test {
    JobKeyPool pool;
    void SetUp() override {
        JobKeyPool::active = &pool;
        pool.setClock(fake_clock);
    }
    void TearDown() override { JobKeyPool::active = nullptr; }
};

TEST_F(CmJobKeys, WorkedExampleOfDuplicates)
{
    cmStep a("A"), b("B"), c("C");
    pool.recordJobKey(&a, 7);
    EXPECT_EQ(pool.duplicates(), 0);
    pool.recordJobKey(&b, 7);
    EXPECT_EQ(pool.duplicateCount(7, &b), 2);
    pool.recordJobKey(&c, 7);
    EXPECT_EQ(pool.duplicateCount(7, &b), 3);
    EXPECT_EQ(pool.duplicateCount(7, &c), 3);

    pool.returnJobKey(&a, 7);
    EXPECT_EQ(pool.duplicateCount(7, &b), 2);
    EXPECT_EQ(pool.duplicateCount(7, &c), 2);
    EXPECT_TRUE(pool.isTaken(7));

    pool.returnJobKey(&c, 7);
    EXPECT_EQ(pool.duplicateCount(7, &b), 1);
    EXPECT_EQ(pool.duplicateCount(7, &c), 0);
    EXPECT_EQ(pool.duplicates(), 1);
    EXPECT_TRUE(pool.isTaken(7));

    pool.returnJobKey(&b, 7);
    EXPECT_EQ(pool.duplicates(), 0);
    EXPECT_FALSE(pool.isTaken(7));
}

TEST_F(CmJobKeys, FirstKeyComesFromTheMaskedClock)
{
    clock_value = 0x12345;                 // & 0xffef -> 0x2345
    EXPECT_EQ(pool.createJobKey(), 0x2345);
    EXPECT_EQ(pool.createJobKey(), 0x2346);

    JobKeyPool zero;
    clock_value = 0x10010;                 // & 0xffef -> 0: the search starts at 1
    zero.setClock(fake_clock);
    EXPECT_EQ(zero.createJobKey(), 1);
}

TEST_F(CmJobKeys, SearchWrapsFrom65519ToOneAndSkipsTakenKeys)
{
    cmStep s("s");
    pool.recordJobKey(&s, 65519);
    pool.recordJobKey(&s, 1);
    pool.recordJobKey(&s, 65519);          // a duplicate does not move the last key
    // last key is 1 (recorded last without a duplicate); record 65519's
    // neighbour to make the next search run over the top.
    JobKeyPool wrap;
    cmStep t("t");
    wrap.recordJobKey(&t, 2);
    wrap.recordJobKey(&t, 65519);
    EXPECT_EQ(wrap.lastKey(), 65519);
    EXPECT_EQ(wrap.createJobKey(), 1);
    EXPECT_EQ(wrap.createJobKey(), 3);     // 2 is taken

    JobKeyPool follow;
    follow.recordJobKey(&t, 300);
    EXPECT_EQ(follow.createJobKey(), 301);
}

TEST_F(CmJobKeys, ReceivedKeysOutsideTheRangeNeverTouchTheMap)
{
    cmStep s("s");
    for (int bad : {0, -1, 65520, 65535, 0x7fffffff}) {
        pool.recordJobKey(&s, bad);
        pool.returnJobKey(&s, bad);
        EXPECT_FALSE(pool.isTaken(bad)) << bad;
    }
    EXPECT_EQ(pool.lastKey(), -1);
    EXPECT_EQ(pool.duplicates(), 0);

    // A step that arrives with key 0 records nothing and gives nothing back.
    s.jobKey = 0;
    s.recordJobKey();
    EXPECT_EQ(pool.lastKey(), -1);
}

TEST_F(CmJobKeys, CreateGivesUpWhenEveryKeyIsTaken)
{
    cmStep s("s");
    for (int k = 1; k <= JobKeyPool::MAX_KEY; k++)
        pool.recordJobKey(&s, k);
    EXPECT_EQ(pool.createJobKey(), -1);
    pool.returnJobKey(&s, 4242);
    EXPECT_EQ(pool.createJobKey(), 4242);
}

TEST_F(CmJobKeys, StepsScaledAcrossClustersStoreShiftedKeys)
{
    clock_value = 5;
    cmStep s("across");
    withVarsFlags(s, STEPVARS_SCALE_ACROSS);
    EXPECT_EQ(s.createJobKey(), 5 << 16);
    EXPECT_TRUE(pool.isTaken(5));
    s.returnJobKey();
    EXPECT_EQ(s.jobKey, -1);
    EXPECT_FALSE(pool.isTaken(5));

    // The highest key shifted sets the sign bit; giving it back still
    // returns 65519 to the pool.
    cmStep high("high");
    withVarsFlags(high, STEPVARS_SCALE_ACROSS);
    high.jobKey = static_cast<int>(65519u << 16);
    high.recordJobKey();
    EXPECT_TRUE(pool.isTaken(65519));
    high.returnJobKey();
    EXPECT_FALSE(pool.isTaken(65519));

    cmStep mapped("mapped");
    withVarsFlags(mapped, STEPVARS_SCALE_ACROSS_MAPPED);
    EXPECT_EQ(mapped.createJobKey(), -1);
    mapped.jobKey = 9;
    mapped.recordJobKey();
    EXPECT_FALSE(pool.isTaken(9));
}

TEST_F(CmJobKeys, EachDispatchTakesAFreshKey)
{
    clock_value = 100;
    cmStep s("s");
    cmJob job("host.3");
    job.jobNumber = 3;
    job.queueTime = 1700000000;
    s.job(&job);
    s.dispatched(1000);
    EXPECT_EQ(s.jobKey, 100);
    // The accounting key: the job's submission time above the job key.
    EXPECT_EQ(s.accountingKey, (1700000000ull << 32) | 100u);
    s.dispatched(2000);
    EXPECT_EQ(s.jobKey, 101);
    EXPECT_FALSE(pool.isTaken(100));
    s.dispatched(0);
    EXPECT_EQ(s.jobKey, -1);
    EXPECT_FALSE(pool.isTaken(101));
}

TEST(CmAccountingKey, NegativeKeyFillsTheHighWord)
{
    cmStep s("s");
    cmJob job("host.4");
    job.queueTime = 5;
    s.job(&job);
    s.jobKey = static_cast<int>(0x80010000u);   // a shifted key with its top bit set
    s.createAcctKey();
    EXPECT_EQ(s.accountingKey, (0xffffffffull << 32) | 0x80010000u);
}

}  // namespace
