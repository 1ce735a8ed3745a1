// The job record's count of completed steps: what each completion
// answers, how a job run again starts counting anew, and that only one of
// several steps ending at once finds the job finished.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "step/kv_step.h"

namespace {

// A batch job of n steps in a job record (one reference for the caller).
ScheddJob* record_of(int n)
{
    KvJob* job = static_cast<KvJob*>(KvJob::createKvJob());
    job->identifier = "h.7";
    for (int i = 0; i < n; i++) {
        Step* st = KvStep::createKvStep();
        st->number = i;
        st->setId(string(("h.7." + std::to_string(i)).c_str()));
        job->addStep(st);
    }
    ScheddJob* rec = new ScheddJob(job);
    rec->get_ref("test");
    return rec;
}

TEST(ScheddJobCompletions, EachCompletionAnswersTheStepsStillToComplete)
{
    for (int n : {1, 2, 3}) {
        ScheddJob* rec = record_of(n);
        ASSERT_EQ(rec->stepCount(), n);
        for (int left = n - 1; left >= 0; left--) EXPECT_EQ(rec->incrementCompletedCount(), left) << n << " steps";
        rec->rel_ref("test");
    }
}

TEST(ScheddJobCompletions, AJobRunAgainCountsItsStepsFromNoneAndIsSubmittedNow)
{
    ScheddJob* rec = record_of(3);
    rec->job()->queueTime = 1;
    for (int i = 0; i < 3; i++) rec->incrementCompletedCount();
    const int before = static_cast<int>(time(nullptr));
    rec->restoreJobToIdle();
    EXPECT_GE(rec->job()->queued(), before);
    EXPECT_EQ(rec->incrementCompletedCount(), 2);
    rec->rel_ref("test");
}

// The steps of one job end on threads of their own; the one that finds no
// step left starts the job's end, so exactly one may see 0.
TEST(ScheddJobCompletions, OfStepsEndingAtOnceExactlyOneFindsTheJobFinished)
{
    const int n = 8;
    for (int round = 0; round < 50; round++) {
        ScheddJob* rec = record_of(n);
        std::atomic<int> finished(0);
        std::atomic<int> ready(0);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; i++)
            threads.emplace_back([&] {
                ready++;
                while (ready.load() < n) std::this_thread::yield();
                if (rec->incrementCompletedCount() == 0) finished++;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(finished.load(), 1) << "round " << round;
        rec->rel_ref("test");
    }
}

}  // namespace
