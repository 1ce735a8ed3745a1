// The ending of a job's other coscheduled steps when one of them was
// removed, rejected or vacated on its machines: by the other step's state
// and the status handed on, whether that step is removed, vacated or left
// alone. Orders to execution daemons and reports to the negotiator are
// recorded, not sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "log_capture.h"
#include "queue/kv_job.h"
#include "records/job/status.h"
#include "records/job/step_vars.h"
#include "spooled_daemon_fixture.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"

namespace {

class QuietDaemon : public KvDaemon {
public:
    QuietDaemon() : KvDaemon(1) {}
    ~QuietDaemon() override { waitForBackground(); }
    void sendHierJobCmd(const string&, int command, const SimpleVector<string>&, const SimpleVector<string>*, int) override
    {
        orders.push_back(command);
    }
    void hierarchicalJobStart(ScheddStep*, KvStep*, const SimpleVector<string>&, int, KwMCluster*) override {}
    void tellCM(ScheddStep*, int, int) override {}
    void tellCM(ScheddStep*, const string&, int) override {}
    void notifyUser(ScheddStep*, int, int) override {}
    void tellAPI(ScheddStep*) override {}
    void tellISS(ScheddStep*) override {}
    std::vector<int> orders;
};

// A job "h.<n>" of three steps, the first and the third coscheduled, in
// the trees.
KvJob* coscheduled_job(int n)
{
    Step* first = nullptr;
    KvJob* job = schedd_test::restartable_job(n, Job::BATCH, first);
    first->stepVars()->flags |= StepVars::COSCHEDULE;
    for (int i = 1; i < 3; i++) {
        Step* st = KvStep::createKvStep();
        st->number = i;
        st->setId(string(("h." + std::to_string(n) + "." + std::to_string(i)).c_str()));
        StepVars* v = StepVars::make();
        v->flags = StepVars::RESTART | (i == 2 ? static_cast<int>(StepVars::COSCHEDULE) : 0);
        st->stepVars(v);
        job->addStep(st);
    }
    return job;
}

class CoscheduledSteps : public schedd_test::SpooledDaemonTest<QuietDaemon> {
protected:
    CoscheduledSteps() : SpooledDaemonTest("vorax-cosched") {}
};

TEST_F(CoscheduledSteps, TheOtherStepsAreRemovedOrVacatedAsTheirStateAndTheStatusSay)
{
    const char* const removed = "is being removed because a coschedule step was removed";
    const char* const vacated = "is being vacated because a coschedule step was rejected or vacated";
    struct Row {
        int state;
        int status;
        const char* expected;   // the line for the other coscheduled step, or null
    };
    const int R = Status::REMOVED, V = Status::VACATED, X = Status::COMPLETED;
    std::vector<Row> rows;
    // Not yet under way: removed, never vacated.
    for (int s : {Step::IDLE, Step::REJECT_PENDING, Step::VACATE_PENDING, Step::HOLD, Step::NOT_QUEUED}) {
        rows.push_back({s, R, removed});
        rows.push_back({s, V, nullptr});
        rows.push_back({s, X, nullptr});
    }
    // Under way: removed or vacated.
    for (int s : {Step::PENDING, Step::STARTING, Step::RUNNING, Step::PREEMPTED, Step::PREEMPT_PENDING,
                  Step::RESUME_PENDING}) {
        rows.push_back({s, R, removed});
        rows.push_back({s, V, vacated});
        rows.push_back({s, X, nullptr});
    }
    // Ending or ended: left alone.
    for (int s : {Step::COMPLETE_PENDING, Step::REMOVE_PENDING, Step::COMPLETED, Step::REMOVED, Step::NOT_RUN}) {
        rows.push_back({s, R, nullptr});
        rows.push_back({s, V, nullptr});
    }

    int n = 0;
    for (const Row& r : rows) {
        ++n;
        KvJob* job = coscheduled_job(n);
        ASSERT_EQ(d->insertJob(job, 0), 0);
        std::string base = "h." + std::to_string(n);
        ScheddStep* reporter = d->findStep(string((base + ".0").c_str()), "test");
        ScheddStep* other = d->findStep(string((base + ".2").c_str()), "test");
        ScheddStep* plain = d->findStep(string((base + ".1").c_str()), "test");
        ASSERT_TRUE(reporter && other && plain);
        other->Lock("test");
        d->requeueStep(other, r.state);
        other->UnLock("test");
        int plainState = plain->step()->state();
        int reporterState = reporter->step()->state();

        std::string what = "state " + std::to_string(r.state) + " status " + std::to_string(r.status);
        {
            LogCapture log(D_ALWAYS);
            d->terminateCoscheduleSteps(reporter, r.status);
            d->waitForBackground();
            EXPECT_EQ(log.count(base + ".2 " + removed), r.expected == removed ? 1 : 0) << what;
            EXPECT_EQ(log.count(base + ".2 " + vacated), r.expected == vacated ? 1 : 0) << what;
            // Only the other coscheduled step: neither the step that
            // reported nor the step outside the set.
            EXPECT_EQ(log.count(base + ".0 is being"), 0) << what;
            EXPECT_EQ(log.count(base + ".1 is being"), 0) << what;
        }
        if (r.expected == nullptr) EXPECT_EQ(other->step()->state(), r.state) << what;
        else EXPECT_NE(other->step()->state(), r.state) << what;
        EXPECT_EQ(plain->step()->state(), plainState) << what;
        EXPECT_EQ(reporter->step()->state(), reporterState) << what;
        for (ScheddStep* ss : {reporter, other, plain}) ss->rel_stepRef("test");
        job->rel_ref("test");
    }
}

}  // namespace
