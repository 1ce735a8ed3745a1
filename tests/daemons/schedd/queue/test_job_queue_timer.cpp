// The compression pass of the spool stores: which stores are compressed
// and how the interval follows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "daemon/kv_daemon.h"
#include "file_text.h"
#include "kwapi/spool/job_queue.h"

namespace {

using F = JobQueueTimer::StoreFigures;

TEST(JobQueueTimer, ThresholdIsKeptBetweenTenAndNinety)
{
    struct {
        int given, kept;
    } cases[] = {{5, 10}, {10, 10}, {50, 50}, {90, 90}, {95, 90}, {-3, 10}};
    for (auto& c : cases) EXPECT_EQ(JobQueueTimer(c.given).threshold(), c.kept) << c.given;
}

TEST(JobQueueTimer, OnlyStoresAboveTwentyThousandBytesAndHalfEmptyAreCompressed)
{
    struct {
        int efficiency;
        long long size;
        bool compressed;
    } cases[] = {
        {10, 20000, false},   // the boundary itself is never compressed
        {49, 20001, true},
        {50, 20001, false},   // exactly half empty is not above the threshold
        {49, 1 << 20, true},
        {90, 1 << 20, false},
    };
    for (auto& c : cases) {
        std::vector<int> which;
        JobQueueTimer::nextInterval(43200000, 50, {F{"s", c.efficiency, c.size, 0}}, &which);
        EXPECT_EQ(!which.empty(), c.compressed) << c.efficiency << " " << c.size;
    }
}

TEST(JobQueueTimer, IntervalShrinksToOneHourAndGrowsToTheLimit)
{
    // Every pass compresses a store under a quarter live.
    std::vector<int> shrink = {28800000, 19200000, 12800000, 8533333, 5688888, 3792592, 3600000, 3600000};
    int i = 43200000;
    for (int want : shrink) {
        i = JobQueueTimer::nextInterval(i, 50, {F{"a", 20, 1 << 20, 0}}, nullptr);
        EXPECT_EQ(i, want);
    }
    // Every store over three quarters live (or none at all) grows it.
    std::vector<int> grow = {64800000, 97200000, 145800000};
    i = 43200000;
    for (int want : grow) {
        i = JobQueueTimer::nextInterval(i, 50, {F{"a", 80, 1 << 20, 0}, F{"b", 99, 100, 0}}, nullptr);
        EXPECT_EQ(i, want);
    }
    EXPECT_EQ(JobQueueTimer::nextInterval(1431655763, 50, {}, nullptr), 2147483644);
    EXPECT_EQ(JobQueueTimer::nextInterval(1431655764, 50, {}, nullptr), 2147483647);
}

TEST(JobQueueTimer, StoresInBetweenKeepTheInterval)
{
    // 60 per cent live: neither compressed nor quiet, so the others cannot
    // grow the interval; a small half-empty store behaves the same.
    EXPECT_EQ(JobQueueTimer::nextInterval(43200000, 50, {F{"a", 60, 1 << 20, 0}, F{"b", 99, 1 << 20, 0}}, nullptr),
              43200000);
    EXPECT_EQ(JobQueueTimer::nextInterval(43200000, 50, {F{"a", 30, 20000, 0}, F{"b", 99, 1 << 20, 0}}, nullptr),
              43200000);
    // Compressed but more than a quarter live: no shrink, no growth.
    EXPECT_EQ(JobQueueTimer::nextInterval(43200000, 50, {F{"a", 40, 1 << 20, 0}}, nullptr), 43200000);
}

// The stores the daemon opens at start-up are the ones its compression
// timer looks at, in opening order, and on a short interval the timer
// compresses the job store when more than half of it is dead space.
TEST(JobQueueTimer, TheDaemonsStoresAreCompressedByItsTimer)
{
    std::string dir = make_temp_dir("vorax-jqt");
    {
        KvDaemon d(1);
        d.setSpoolDirectory(dir.c_str());
        ASSERT_EQ(d.createReservationQueue(), nullptr);
        ASSERT_EQ(d.createJobQueue(), nullptr);
        ASSERT_EQ(d.createFairShareQueue(), nullptr);
        ASSERT_EQ(d.jobQueueTimer.queues,
                  (std::vector<JobQueue*>{d.reservationQueue, d.jobQueue, d.fairShareQueue}));

        // Records written and most of them removed again: the file is far
        // bigger than what lives in it.
        std::string body(2000, 'x');
        datum bytes{const_cast<char*>(body.data()), static_cast<int>(body.size())};
        for (int k = 1; k <= 60; k++) ASSERT_EQ(d.jobQueue->storeJob(k, bytes), 0);
        for (int k = 1; k <= 55; k++) ASSERT_EQ(d.jobQueue->terminate(k), 0);
        long long before = d.jobQueue->fileSize();
        ASSERT_GT(before, 20000);
        ASSERT_LT(d.jobQueue->efficiency(), 50);

        d.jobQueueTimer.setThreshold(50);
        d.jobQueueTimer.update_interval(20);
        for (int i = 0; i < 500 && d.jobQueue->fileSize() >= before; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        d.jobQueueTimer.update_interval(0);
        d.jobQueueTimer.wait_till_inactive();
        EXPECT_LT(d.jobQueue->fileSize(), before);
        EXPECT_GT(d.jobQueue->efficiency(), 10);
    }
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

}  // namespace
