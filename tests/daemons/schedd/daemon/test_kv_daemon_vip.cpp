// The job queue daemon and a checkpoint product step's virtual addresses:
// the product's mark given at arrival, the start that obtains or reads
// back the addresses (or rejects the step), and the ends that give them
// back, against our virtual-IP server on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "log_capture.h"
#include "queue/schedd_job.h"
#include "records/job/status.h"
#include "step/schedd_step.h"
#include "vip_step_fixture.h"

namespace {

using namespace schedd_test;

typedef std::vector<std::string> Addresses;

TEST(ReplikonMark, OnlyACheckpointableParallelStepUnderTheEnablementIsAProductJob)
{
    struct {
        int mode;
        int checkpoint;
        int enabled;
        int marked;
    } cases[] = {
        {Step::PARALLEL, StepVars::CHECKPOINT_YES, 1, 1},   {Step::PARALLEL, StepVars::CHECKPOINT_INTERVAL, 1, 1},
        {Step::PARALLEL, StepVars::CHECKPOINT_YES, 0, 0},   {Step::PARALLEL, StepVars::CHECKPOINT_NO, 1, 0},
        {Step::SERIAL, StepVars::CHECKPOINT_YES, 1, 0},     {Step::SERIAL, StepVars::CHECKPOINT_NO, 1, 0},
    };
    int n = 0;
    for (auto& c : cases) {
        Step* st = nullptr;
        KvJob* job = restartable_job(++n, Job::BATCH, st);
        st->mode = c.mode;
        st->stepVars()->checkpoint = c.checkpoint;
        // What a submitter sent is not kept.
        st->stepVars()->flags |= StepVars::REPLIKON;
        KvDaemon::setReplikonIds(*job, c.enabled);
        EXPECT_EQ((st->stepVars()->flags & StepVars::REPLIKON) != 0, c.marked != 0)
            << c.mode << " " << c.checkpoint << " " << c.enabled;
        EXPECT_TRUE(st->stepVars()->flags & StepVars::RESTART) << "the other marks stay";
        EXPECT_EQ(st->replikonId.empty(), c.checkpoint == StepVars::CHECKPOINT_NO);
        job->rel_ref("test");
    }
}

}  // namespace
