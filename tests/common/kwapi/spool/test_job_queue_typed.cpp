// The typed spool forms: a job with its steps stored through the object
// model's spool encoding comes back whole from scan after a reopen, with
// later step updates applied; reservations likewise. A job written or
// committed by a caller that leaves the thread control is stored as
// any other, and the caller comes back without the control.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/concurrency/thread.h"
#include "records/job/job.h"
#include "foundation/containers/kw_string.h"
#include "records/job/reservation.h"
#include "kwapi/spool/job_queue.h"
#include "records/job/step.h"

namespace {

std::vector<Job*> scanned;
void keepJob(Job* j) { scanned.push_back(j); }
std::vector<Reservation*> scannedRes;
void keepRes(Reservation* r) { scannedRes.push_back(r); }

struct Dir {
    std::string path;
    Dir() { char t[] = "/tmp/vx_spoolt_XXXXXX"; path = mkdtemp(t); }
    ~Dir() { std::string c = "rm -rf '" + path + "'"; (void)system(c.c_str()); }
};

TEST(JobQueueTyped, JobAndStepsComeBackAfterReopen) {
    Dir d;
    std::string path = d.path + "/job_queue";
    {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        ASSERT_EQ(q.error(), 0);
        Job* job = Job::createNew();
        job->jobqueue_key = q.getCluster();
        job->jobNumber = job->jobqueue_key;
        job->name("nightly");
        job->scheddHost("hostA.example.org");
        job->createId();
        for (int i = 0; i < 3; i++) {
            Step* s = Step::createNew();
            s->number = i;
            s->name = (std::string("step") + std::to_string(i)).c_str();
            job->addStep(s);
        }
        ASSERT_EQ(q.store(*job, 1), 0);
        // A later change to one step reaches the store through the step.
        UiLink<JobStep>* cur = nullptr;
        Step* first = job->getFirstJobStep(cur);
        Step* second = job->getNextJobStep(cur);
        ASSERT_NE(second, nullptr);
        second->name = "renamed";
        ASSERT_EQ(q.update(*second), 0);
        first->name = "via addToQueue";
        EXPECT_EQ(first->addToQueue(q), 0);
        delete job;
    }
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    scanned.clear();
    ASSERT_EQ(q.scan(keepJob), 1);
    ASSERT_EQ(scanned.size(), 1u);
    Job* j = scanned[0];
    EXPECT_STREQ(j->name().chars(), "nightly");
    EXPECT_EQ(j->jobqueue_key, 1);
    EXPECT_EQ(j->stepCount(), 3);
    std::vector<std::string> names;
    UiLink<JobStep>* cur = nullptr;
    for (Step* s = j->getFirstJobStep(cur); s; s = j->getNextJobStep(cur)) names.push_back(s->name.chars());
    EXPECT_EQ(names, (std::vector<std::string>{"via addToQueue", "renamed", "step2"}));
    std::vector<Job*> all = q.scan_all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_STREQ(all[0]->name().chars(), "nightly");
    EXPECT_EQ(all[0]->stepCount(), 3);
    delete all[0];
    EXPECT_EQ(q.terminate(*j), 0);
    delete j;
    scanned.clear();
    EXPECT_EQ(q.scan(keepJob), 0);
    EXPECT_TRUE(q.scan_all().empty());
}

TEST(JobQueueTyped, ReservationsComeBackAfterReopen) {
    Dir d;
    std::string path = d.path + "/reservation_queue";
    {
        ReservationQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        Reservation* r = new Reservation();
        r->id = "hostA.1.r";
        ASSERT_EQ(q.store(r), 0);
        Reservation* r2 = new Reservation();
        r2->id = "hostA.2.r";
        ASSERT_EQ(q.store(r2), 0);
        ASSERT_EQ(q.eliminate(r2), 0);
        delete r;
        delete r2;
    }
    ReservationQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    scannedRes.clear();
    ASSERT_EQ(q.scan(keepRes), 1);
    ASSERT_EQ(scannedRes.size(), 1u);
    EXPECT_STREQ(scannedRes[0]->id.chars(), "hostA.1.r");
    delete scannedRes[0];
    Reservation* r3 = new Reservation();
    r3->id = "hostA.3.r";
    r3->expiration = -1;
    ASSERT_EQ(q.store(r3), 0);
    delete r3;
    std::vector<Reservation*> all = q.scan_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_STREQ(all[0]->id.chars(), "hostA.1.r");
    EXPECT_STREQ(all[1]->id.chars(), "hostA.3.r");
    EXPECT_EQ(all[1]->expiration, -1);
    for (Reservation* r : all) delete r;
}

// Each row: the provisional write or the commit, whether the caller
// leaves the control, holds it when it calls, and gives the job a key.
// A caller that leaves the control never has it on return, whatever the
// outcome; one that keeps it has it back; one that held none is given
// none. What was stored comes back from a reopen.
TEST(JobQueueTyped, ACallerThatLeavesTheControlComesBackWithoutIt) {
    struct Row {
        int commit, leave, held, keyed;
        int rc, heldAfter;
    };
    const Row rows[] = {
        {1, 1, 1, 1, 0, 0}, {0, 1, 1, 1, 0, 0}, {1, 0, 1, 1, 0, 1}, {0, 0, 1, 1, 0, 1},
        {1, 1, 0, 1, 0, 0}, {1, 0, 0, 1, 0, 0}, {1, 1, 1, 0, -1, 0}, {1, 0, 1, 0, -1, 1},
    };
    Dir d;
    std::string path = d.path + "/job_queue";
    std::vector<std::string> stored;
    {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        ASSERT_EQ(q.error(), 0);
        int n = 0;
        for (const Row& r : rows) {
            SCOPED_TRACE(n);
            Job* job = Job::createNew();
            job->jobNumber = ++n;
            job->jobqueue_key = r.keyed ? n : 0;
            job->name(("row" + std::to_string(n)).c_str());
            job->scheddHost("hostA.example.org");
            job->createId();
            Step* s = Step::createNew();
            s->number = 0;
            job->addStep(s);
            if (r.held) {
                ASSERT_EQ(Thread::gainControl(), 1);
            }
            int rc = r.commit ? q.commitJob(*job, r.leave) : q.writeJob(*job, r.leave);
            EXPECT_EQ(rc, r.rc);
            EXPECT_EQ(Thread::hasControl() ? 1 : 0, r.heldAfter);
            Thread::loseControl();
            if (rc == 0) stored.push_back(job->name().chars());
            delete job;
        }
    }
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    std::vector<std::string> back;
    for (Job* j : q.scan_all()) {
        EXPECT_EQ(j->stepCount(), 1);
        back.push_back(j->name().chars());
        delete j;
    }
    EXPECT_EQ(back, stored);
    EXPECT_EQ(back.size(), 6u);
}

// A commit that leaves the control does not queue for it at its end:
// another thread that took the control while the commit worked, and keeps
// it until the commit returns (at most five seconds), does not hold the
// commit up.
TEST(JobQueueTyped, ACommitThatLeavesTheControlDoesNotWaitForItsNextHolder) {
    Dir d;
    std::string path = d.path + "/job_queue";
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    ASSERT_EQ(q.error(), 0);
    Job* job = Job::createNew();
    job->jobqueue_key = job->jobNumber = 1;
    job->scheddHost("hostA.example.org");
    job->createId();
    job->addStep(Step::createNew());
    ASSERT_EQ(Thread::gainControl(), 1);
    std::atomic<int> asking{0}, returned{0}, releasedOnReturn{0};
    std::thread next([&] {
        asking = 1;
        Thread::gainControl();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!returned.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        releasedOnReturn = returned.load();
        Thread::loseControl();
    });
    while (!asking.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));   // waiting for the control by now
    EXPECT_EQ(q.commitJob(*job, 1), 0);
    returned = 1;
    next.join();
    EXPECT_EQ(releasedOnReturn.load(), 1);
    EXPECT_FALSE(Thread::hasControl());
    delete job;
}

}  // namespace
