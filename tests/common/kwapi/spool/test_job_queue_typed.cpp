// The typed spool forms: a job with its steps stored through the object
// model's spool encoding comes back whole from scan after a reopen, with
// later step updates applied; reservations likewise.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
