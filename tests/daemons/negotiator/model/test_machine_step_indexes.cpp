// A machine's own step indexes: the running and pending indexes of a
// step's first machine, the machine-steps index and step list of every
// machine of the step, and the verification callbacks over the job queue
// daemon's steps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/task.h"
#include "records/machine/node_machine_usage.h"
#include "startd_report.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

class MachineStepIndexes : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon_object();
        a = new cmMachine("idx.a");
        b = new cmMachine("idx.b");
        a->get_ref("test");
        b->get_ref("test");
    }
    void TearDown() override
    {
        for (cmStep* s : steps) {
            s->removeMachines();
            s->rel_ref("test");
        }
        a->rel_ref("test");
        b->rel_ref("test");
    }
    // A step of one node placed on a, then b.
    cmStep* step_on_ab(int number)
    {
        string id;
        id.sprintf("idx.%d.0", number);
        cmStep* s = new cmStep(id.chars());
        s->get_ref("test");
        Task* t = new Task();
        t->numTasks = 1;
        Node* n = new Node();
        n->addTask(t);
        s->addNode(n);
        n->addMachine(*a)->count = 1;
        n->addMachine(*b)->count = 1;
        steps.push_back(s);
        return s;
    }
    static int listed(cmMachine* m, cmStep* s)
    {
        int n = 0;
        for (int i = 0; i < m->stepList.size(); i++)
            n += m->stepList[i] == s->id();
        return n;
    }

    cmMachine* a = nullptr;
    cmMachine* b = nullptr;
    std::vector<cmStep*> steps;
};

TEST_F(MachineStepIndexes, FilingTwiceOrMovingBetweenIndexesKnowsTheStepOnce)
{
    cmStep* s = step_on_ab(1);
    EXPECT_EQ(a->enqueue_running(s), 1);
    EXPECT_EQ(a->enqueue_running(s), 0);
    EXPECT_EQ(a->runningSteps.size(), 1u);
    EXPECT_TRUE(b->runningSteps.empty());   // only the first machine files it

    // From running to pending and back.
    EXPECT_EQ(a->dequeue_running(s), 1);
    EXPECT_EQ(a->enqueue_pending(s), 1);
    EXPECT_EQ(a->dequeue_pending(s), 1);
    EXPECT_EQ(a->enqueue_running(s), 1);
    for (cmMachine* m : {a, b}) {
        SCOPED_TRACE(m->name.chars());
        EXPECT_EQ(m->machineSteps.size(), 1u);
        EXPECT_EQ(listed(m, s), 1);
    }
    // A step that leaves its first machine's index leaves every
    // machine-steps index (they hold plain pointers), and the step lists
    // that mirror them.
    EXPECT_EQ(a->dequeue_running(s), 1);
    EXPECT_TRUE(a->machineSteps.empty());
    EXPECT_TRUE(b->machineSteps.empty());
    EXPECT_EQ(listed(a, s), 0);
    EXPECT_EQ(listed(b, s), 0);
}

TEST_F(MachineStepIndexes, AfterThreeJobsTheMachineRecordNamesOnlyTheThirdsStep)
{
    // Three jobs one after the other on the same machines, each started
    // (pending), running and ended; the third is being started.
    std::vector<cmStep*> run;
    for (int n = 11; n <= 13; n++) {
        cmStep* s = step_on_ab(n);
        run.push_back(s);
        ASSERT_EQ(a->enqueue_pending(s), 1);
        if (n == 13)
            break;
        ASSERT_EQ(a->dequeue_pending(s), 1);
        ASSERT_EQ(a->enqueue_running(s), 1);
        ASSERT_EQ(a->dequeue_running(s), 1);
    }
    for (cmMachine* m : {a, b}) {
        SCOPED_TRACE(m->name.chars());
        ASSERT_EQ(m->stepList.size(), 1);
        EXPECT_EQ(m->stepList[0], run[2]->id());
    }
    // The machine records that travel with the third step (its start
    // order) name no earlier step.
    datum d{nullptr, 0};
    {
        KwStream enc(&d, XDR_ENCODE);
        enc.setRouteFlag(0x32000003u);
        Element* const e = run[2];
        ASSERT_TRUE(enc.route(e));
    }
    const std::string bytes(d.dptr, d.dsize);
    std::free(d.dptr);
    EXPECT_NE(bytes.find(run[2]->id().chars()), std::string::npos);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(bytes.find(run[i]->id().chars()), std::string::npos) << run[i]->id().chars();
    // An execution daemon's report does not bring back a list it was once
    // sent: the list stays the negotiator's.
    KwMachine rec;
    rec.name = "idx.report";
    rec.append_step(run[0]->id());
    rec.append_step(run[1]->id());
    ASSERT_EQ(feed_startd_report(a, rec), 1);
    ASSERT_EQ(a->stepList.size(), 1);
    EXPECT_EQ(a->stepList[0], run[2]->id());
    EXPECT_EQ(a->dequeue_pending(run[2]), 1);
    EXPECT_EQ(a->stepList.size(), 0);
}

TEST_F(MachineStepIndexes, RemovingFromTheWrongIndexFindsNothing)
{
    cmStep* s = step_on_ab(2);
    cmStep* other = step_on_ab(3);
    ASSERT_EQ(a->enqueue_pending(s), 1);
    EXPECT_EQ(a->dequeue_running(s), 0);
    EXPECT_EQ(a->dequeue_pending(other), 0);
    EXPECT_EQ(a->pendingSteps.count(s->id().chars()), 1u);
    EXPECT_EQ(a->dequeue_pending(s), 1);
    EXPECT_EQ(a->dequeue_pending(s), 0);
}

TEST_F(MachineStepIndexes, TheRunningStepsOfAMachineAreHandedOutReferenced)
{
    cmStep* s = step_on_ab(4);
    cmStep* p = step_on_ab(5);
    a->enqueue_running(s);
    a->enqueue_pending(p);
    int refs = s->display_ref();
    std::vector<cmStep*> got = a->runningStepsReferenced();
    ASSERT_EQ(got, std::vector<cmStep*>{s});
    EXPECT_EQ(s->display_ref(), refs + 1);
    got[0]->rel_ref("std::vector<cmStep*> cmMachine::runningStepsReferenced()");
    EXPECT_TRUE(b->runningStepsReferenced().empty());
}

TEST_F(MachineStepIndexes, TheVerificationMarkIsSetClearedAndCollected)
{
    cmStep* marked = step_on_ab(6);
    cmStep* plain = step_on_ab(7);
    cmMachine::set_verify_on(marked, nullptr, nullptr);
    EXPECT_TRUE(marked->cmFlags & cmStep::VERIFY_STEP);

    Vector<cmStep*> collected(0, 5);
    int refs = plain->display_ref();
    cmMachine::add_verify_steps(plain, &collected, nullptr);
    EXPECT_EQ(collected.size(), 0);
    EXPECT_EQ(plain->display_ref(), refs);

    refs = marked->display_ref();
    cmMachine::add_verify_steps(marked, &collected, nullptr);
    ASSERT_EQ(collected.size(), 1);
    EXPECT_EQ(collected[0], marked);
    EXPECT_EQ(marked->display_ref(), refs + 1);
    marked->rel_ref("static void cmMachine::add_verify_steps(cmStep*, void*, void*)");

    cmMachine::set_verify_off(marked, nullptr, nullptr);
    EXPECT_FALSE(marked->cmFlags & cmStep::VERIFY_STEP);
}

}  // namespace
