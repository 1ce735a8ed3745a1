// Outbound transactions about a step: the step reference each holds, the
// step's list of active ones, the purge of a step going back to Idle, and
// a queue that goes away with step orders on it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/kv_daemon.h"
#include "file_text.h"
#include "kwapi/trans/machine_queue.h"
#include "log_capture.h"
#include "queue/kv_job.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "trans/job_status_outbound_transaction.h"
#include "trans/outbound_step_trans_action.h"

namespace {

class StepOrder : public OutboundStepTransAction {
public:
    explicit StepOrder(ScheddStep* ss) : OutboundStepTransAction(CMD_VacateJob, KW_SOCK_STREAM, ss, 1) {}
    void do_command() override {}
};

class StepOrders : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vorax-ostep");
        d = new KvDaemon(1);
        d->setSpoolDirectory(dir.c_str());
        ASSERT_EQ(d->createJobQueue(), nullptr);
        job = static_cast<KvJob*>(KvJob::createKvJob());
        job->jobNumber = 1;
        job->identifier = "h.1";
        Step* st = KvStep::createKvStep();
        st->setId(string("h.1.0"));
        job->addStep(st);
        job->get_ref("test");
        ASSERT_EQ(d->insertJob(job, 0), 0);
        ss = d->findStep(string("h.1.0"), "test");
        ASSERT_NE(ss, nullptr);
    }
    void TearDown() override
    {
        if (ss) ss->rel_stepRef("test");
        delete d;
        job->rel_ref("test");
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    std::string dir;
    KvDaemon* d = nullptr;
    KvJob* job = nullptr;
    ScheddStep* ss = nullptr;
};

// Each order holds the step while it lives and is listed while queued; a
// step filed Idle purges the three still queued, and letting go of a
// purged one again changes nothing.
TEST_F(StepOrders, QueuedOrdersAreListedAndPurgedWhenTheStepGoesBackToIdle)
{
    int base = ss->display_ref();
    std::vector<StepOrder*> orders;
    for (int i = 0; i < 3; i++) {
        StepOrder* t = new StepOrder(ss);
        t->get_ref("queue");
        t->enqueued(nullptr);
        orders.push_back(t);
    }
    EXPECT_EQ(ss->display_ref(), base + 3);
    EXPECT_EQ(ss->activeTransactionCount(), 3);
    ss->Lock("test");
    d->requeueStep(ss, Step::RUNNING);
    EXPECT_EQ(ss->activeTransactionCount(), 3);
    d->requeueStep(ss, Step::IDLE);
    ss->UnLock("test");
    EXPECT_EQ(ss->activeTransactionCount(), 0);
    for (StepOrder* t : orders) {
        EXPECT_TRUE(t->isPurged());
        t->dequeued();
        t->rel_ref("queue");
    }
    EXPECT_EQ(ss->display_ref(), base);

    // A report carries no step record and is never listed.
    JobStatusOutboundTransaction* r = new JobStatusOutboundTransaction(CMD_JobVacated, ss->id(), 0);
    r->get_ref("queue");
    r->enqueued(nullptr);
    EXPECT_EQ(ss->activeTransactionCount(), 0);
    EXPECT_EQ(ss->display_ref(), base);
    r->dequeued();
    r->rel_ref("queue");
}

// A queue deleted with step orders still on it lets go of every one, and
// with them of every step reference.
TEST_F(StepOrders, QueueDeletedWithOrdersOnItReleasesEveryStepReference)
{
    int base = ss->display_ref();
    MachineQueue* q = new MachineQueue(MachineQueue::STREAM_QUEUE, "127.0.0.1", "127.0.0.1", 1);
    q->blockQueue();
    Machine* m = Machine::get_machine("ostep-m0");
    for (int i = 0; i < 3; i++) ASSERT_EQ(q->enQueue(new StepOrder(ss), m), 1);
    EXPECT_EQ(ss->display_ref(), base + 3);
    EXPECT_EQ(ss->activeTransactionCount(), 3);
    q->rel_ref("test");
    EXPECT_EQ(ss->activeTransactionCount(), 0);
    EXPECT_EQ(ss->display_ref(), base);
    m->rel_ref("test");
}

// A removal drops what is still queued for the step, unsent, before the
// remove orders go (here none: the step has no machines, so it ends at
// once).
TEST_F(StepOrders, ARemovalPurgesTheOrdersStillQueued)
{
    std::vector<StepOrder*> orders;
    for (int i = 0; i < 2; i++) {
        StepOrder* t = new StepOrder(ss);
        t->get_ref("queue");
        t->enqueued(nullptr);
        orders.push_back(t);
    }
    LogCapture log(D_SCHEDD);
    ss->Lock("test");
    d->removeStep(ss);
    ss->UnLock("test");
    EXPECT_EQ(log.count("REMOVE_STEP: Step h.1.0 purging 2 transactions before terminating."), 1);
    EXPECT_EQ(ss->activeTransactionCount(), 0);
    EXPECT_FALSE(ss->flags() & ScheddStep::PURGING);
    for (StepOrder* t : orders) {
        EXPECT_TRUE(t->isPurged());
        t->dequeued();
        t->rel_ref("queue");
    }
}

}  // namespace
