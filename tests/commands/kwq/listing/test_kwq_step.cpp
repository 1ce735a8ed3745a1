// The flat copy of a queried step: the priority it shows is the step's
// own, which the central manager's priority order changes, not the one
// its job command file gave.
#include <gtest/gtest.h>

#include "listing/kwq_step.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"

namespace {

TEST(KwqStep, ShowsTheStepsCurrentPriorityAndItsClass)
{
    Job* job = new Job();
    job->get_ref(nullptr);
    job->scheddHost(string("node1"));
    Step* s = new Step();
    s->prio = 100;
    StepVars* v = new StepVars();
    v->userPriority = 50;
    v->jobClass = "batch";
    s->stepVars(v);
    job->stepList.addStep(s);
    KWQ_JOB* flat = Create_KWQ_JOB(job);
    ASSERT_NE(flat, nullptr);
    ASSERT_EQ(flat->steps.size(), 1u);
    EXPECT_EQ(flat->steps[0].user_priority, 100);
    EXPECT_EQ(flat->steps[0].class_name, "batch");
    Free_KWQ_JOB(flat);
    job->rel_ref(nullptr);
}

}  // namespace
