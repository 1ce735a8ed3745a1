// The queues a step sits in by its state: the held, minimum and completed
// trees, the two waiting queues of admitted Idle steps, the pending and
// running queues of a step's first machine, the preempted-step queues,
// and the discard of a step that should hold machines but has none.
#include <gtest/gtest.h>

#include <map>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "model/class_rec.h"
#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "scheduler/hard.h"
#include "scheduler/scheduler.h"
#include "model/user_rec.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "records/job/node.h"
#include "records/machine/node_machine_usage.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"

namespace {

// The daemon is made at the first call and is not deleted, so all cases share its queues, its
// scheduler pointer and its step index. A case has to empty what it fills: several later checks
// expect an absolute count, such as holdpath holding exactly 1.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// The reference taken here is not given back, so the machines outlive all cases, and with them
// their pending and running indexes and their preempted count.
cmMachine* machine(const char* name)
{
    cmMachine* m = new cmMachine(name);
    m->get_ref("test");
    return m;
}

// The user, group and class records are plain members, while the steps point at them with raw
// pointers. A case builds its steps with step(), moves them with file() or the daemon's own calls,
// and leaves TearDown to part the steps from the records before the members are destroyed.
class StateQueues : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon_object();
        log.reset(new TempLogFile("vorax-state-queues", D_ALWAYS | D_FULLDEBUG | D_QUEUE, D_RESERVATION_HI));
        // step() does not count its steps on these records, and add_to_user ends the process when
        // it meets a queued step on a user whose total is zero. A total of 100 keeps the cases
        // clear of that check; the last case sets it to 0 to provoke it.
        user.total_steps = group.total_steps = 100;
        uclass.ownerName = user.name;
    }
    void TearDown() override
    {
        // The records go with the test: its steps leave the daemon's index
        // and forget them.
        for (cmStep* s : steps) {
            // A case may have taken the step out of the index already, as a discarded step is, so
            // the result is not looked at.
            daemon_object().global_steppath.dequeue(const_cast<char*>(s->id().chars()));
            s->user_rec = nullptr;
            s->group_rec = nullptr;
            s->class_rec = nullptr;
            s->uclass_rec = s->gclass_rec = nullptr;
            // This comes last because the step may go with this reference, and the lines above
            // still use it.
            s->rel_ref("test");
        }
        // get_gclass leaves its records in this map, and they are deleted here. The steps have
        // dropped their gclass_rec by now, and the map is cleared at once so that nothing reaches
        // a deleted record through it.
        for (auto& e : group.gclasses)
            delete e.second;
        group.gclasses.clear();
        log.reset();
    }
    std::string logText() { return log->text(); }

    // A step of the test's user, group and class, known to the step index,
    // with one node for each count given (the number of machines of that
    // node, taken from m1 and m2).
    cmStep* step(const std::string& id, std::vector<int> nodes = {0})
    {
        cmStep* s = new cmStep(id.c_str());
        s->get_ref("test");
        // A step made later gets a higher sequence number. The case on the user's own priority
        // relies on this to see the two numbers change places.
        s->step_sequence = ++cmStep::GlobalStepCnt;
        s->name = "s0";
        s->stepVars(new StepVars());
        // The counts add up: 0 leaves a node without machines, 1 gives it m1, and 2 gives it m1
        // and then m2. So {0, 2} makes an empty node followed by one whose first machine is m1.
        for (int count : nodes) {
            Node* n = new Node();
            Task* t = new Task();
            t->numTasks = 1;
            n->addTask(t);
            n->minInstances = n->maxInstances = 1;
            if (count > 0)
                n->addMachine(*m1)->count = 1;
            if (count > 1)
                n->addMachine(*m2)->count = 1;
            s->addNode(n);
        }
        s->user_rec = &user;
        s->group_rec = &group;
        s->class_rec = &cls;
        s->uclass_rec = &uclass;
        s->gclass_rec = group.get_gclass(&cls);
        // The step is marked as queued, but neither the steps_queued counts nor the record's
        // queued list are touched. A case whose step leaves the queued counts must first raise
        // them by hand, and a case that tests admission must first clear this flag.
        s->cmFlags |= cmStep::QUEUED_STEP;
        daemon_object().global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        steps.push_back(s);
        return s;
    }
    // The order matters: dequeue_step picks the queue to leave by the state the step is in, so the
    // state may change only after it. A new Idle step that is on no queue yet passes through the
    // dequeue unharmed, which lets a case call this straight after step().
    void file(cmStep* s, int state)
    {
        cm& d = daemon_object();
        d.dequeue_step(s);
        s->changeState(state);
        d.enqueue_step(s);
    }

    static cmMachine* m1;
    static cmMachine* m2;
    UserRec user{"qu"};
    GroupRec group{"qg", GroupLimits()};
    ClassRec cls{"qc"};
    // Declared after cls because it is built with its address. The compare function orders the
    // record's queued list, where a step of higher prio stands before one with the better
    // q_sysprio.
    AuxClassRec uclass{&cls, step_uprio_compare};
    std::vector<cmStep*> steps;
    std::unique_ptr<TempLogFile> log;
};

// Both machines are static members, built once before the first SetUp and shared by the cases. A
// case that places a step on them has to take it off again.
cmMachine* StateQueues::m1 = machine("q1.exec");
cmMachine* StateQueues::m2 = machine("q2.exec");

// The one step a machine's index holds, or null.
cmStep* only(const std::map<std::string, cmStep*>& index)
{
    // Two or more entries give null as well, so a step left behind by an earlier filing fails the
    // comparison just as a missing one does.
    return index.size() == 1 ? index.begin()->second : nullptr;
}

TEST_F(StateQueues, TheTreesAnswerForPresenceAndLeaveTheDecisionToTheCaller)
{
    cm& d = daemon_object();
    struct Tree {
        const char* what;
        // Pointers to members let the same five calls run on each tree. The answers must be 0, 1,
        // 0, 1, 0: a call that changes nothing says so and does not end the process.
        int (cm::*in)(cmStep*);
        int (cm::*out)(cmStep*);
    } trees[] = {
        {"hold", &cm::enqueue_hold, &cm::dequeue_hold},
        {"minimum", &cm::enqueue_minimum, &cm::dequeue_minimum},
        {"completed", &cm::enqueue_completed, &cm::dequeue_completed},
    };
    cmStep* s = step("tree.1.0");
    for (const Tree& t : trees) {
        SCOPED_TRACE(t.what);
        EXPECT_EQ((d.*t.out)(s), 0) << "not there yet";
        EXPECT_EQ((d.*t.in)(s), 1);
        EXPECT_EQ((d.*t.in)(s), 0) << "already there: nothing changes";
        EXPECT_EQ((d.*t.out)(s), 1);
        EXPECT_EQ((d.*t.out)(s), 0);
    }
    // A refused second enqueue that kept its reference would show here as 3 or more.
    EXPECT_EQ(s->display_ref(), 2) << "every tree gave its reference back (the step index and the test hold one each)";
}

TEST_F(StateQueues, AWaitingQueueMarksItsPositionsStaleAndALeavingStepLosesItsPlace)
{
    cm& d = daemon_object();
    for (int fast : {1, 0}) {
        SCOPED_TRACE(fast ? "fastpath" : "global wait");
        cmStep* s = step("wait." + std::to_string(fast) + ".0");
        s->fastPath = fast;
        BTreeManager<cmStep, cmStep>& q = fast ? d.fastpath : d.globalwaitpath;
        int count = q.count();
        // Cleared so that the exact comparison below sees just the bit this one enqueue sets: 0x4
        // for the fastpath, 0x2 for the global wait queue.
        d.queue_dirty_flags = 0;
        d.enqueue_step(s);
        EXPECT_EQ(q.count(), count + 1);
        EXPECT_EQ(d.queue_dirty_flags, fast ? 0x4 : 0x2);
        EXPECT_EQ(uclass.stepsIdle(), 1);
        // The positions are worked out here, after the enqueue has marked them stale. Without a
        // position above 0 first, the 0 checked after the dequeue would not show that leaving
        // cleared it.
        d.update_queue_info();
        EXPECT_GT(s->queue_info.position, 0);
        d.dequeue_step(s);
        EXPECT_EQ(q.count(), count);
        EXPECT_EQ(s->queue_info.code, 0);
        EXPECT_EQ(s->queue_info.position, 0);
        EXPECT_EQ(uclass.stepsIdle(), 0);
    }
    std::string text = logText();
    EXPECT_NE(text.find("void cm::enqueue_fastpath(cmStep*): before enqueue, fastpath count is 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("void cm::dequeue_globalwait(cmStep*): after dequeue, globalwaitpath count is 0\n"),
              std::string::npos);
}

// The class's own index of its waiting steps (what a hold-and-defer walk
// of the class reads): the steps of both waiting queues, highest
// priority first, each referenced while it is there; a step leaves it
// with its queue, and one that waits on neither never enters it.
TEST_F(StateQueues, TheClassIndexHoldsTheWaitingStepsOfBothQueuesInPriorityOrder)
{
    cm& d = daemon_object();
    cmStep* low = step("cls.1.0");
    cmStep* fast = step("cls.2.0");
    cmStep* high = step("cls.3.0");
    cmStep* held = step("cls.4.0");
    low->q_sysprio = 1;
    fast->q_sysprio = 5;
    fast->fastPath = 1;
    high->q_sysprio = 9;
    // The held step gets the best priority of the four, so if it wrongly entered the class index
    // it would stand first in the walk.
    held->q_sysprio = 20;
    const int refs = low->display_ref();
    const int queued = user.steps_queued;
    // The four steps carry the queued flag without being counted, so four are added by hand. The
    // held step gives one back when it is filed, high gives one back once it is held, and the two
    // release_queued calls give back the rest: 4 - 1 - 1 - 2 = 0, the value saved above.
    user.steps_queued += 4;
    group.steps_queued += 4;
    held->stepFlags |= Step::USER_HOLD;
    for (cmStep* s : {low, fast, high, held})
        d.enqueue_step(s);
    auto walk = [&] {
        std::vector<cmStep*> out;
        // The scan hands its two extra arguments through as untyped pointers, and the callback
        // captures nothing, so the vector travels as the first of them.
        cls.step_queue.scan([](cmStep* s, void* o, void*) { static_cast<std::vector<cmStep*>*>(o)->push_back(s); },
                            &out, nullptr);
        return out;
    };
    EXPECT_EQ(walk(), (std::vector<cmStep*>{high, fast, low}));
    EXPECT_EQ(low->display_ref(), refs + 2) << "the global wait queue and the class index hold one each";

    // Off its queue, off the index; filed again, back in its place.
    d.dequeue_step(fast);
    EXPECT_EQ(walk(), (std::vector<cmStep*>{high, low}));
    d.enqueue_step(fast);
    EXPECT_EQ(walk(), (std::vector<cmStep*>{high, fast, low}));
    // Held, it waits on neither queue.
    d.dequeue_step(high);
    // The hold is set while the step is off its queues; the enqueue that follows reads the flag
    // and files the step as held instead of waiting.
    high->stepFlags |= Step::USER_HOLD;
    d.enqueue_step(high);
    EXPECT_EQ(walk(), (std::vector<cmStep*>{fast, low}));
    for (cmStep* s : {low, fast, high, held})
        d.dequeue_step(s);
    EXPECT_TRUE(walk().empty());
    EXPECT_EQ(low->display_ref(), refs);
    // dequeue_step takes a step off its waiting queue but leaves it in the queued counts;
    // release_queued gives those back. The two held steps left the counts when they were filed, so
    // they are not released here.
    for (cmStep* s : {low, fast})
        d.release_queued(s);
    EXPECT_EQ(user.steps_queued, queued);
}

TEST_F(StateQueues, AHeldStepIsFiledHoldAndComesBackIdle)
{
    cm& d = daemon_object();
    cmStep* s = step("hold.1.0");
    s->stepFlags |= Step::USER_HOLD;
    int queued = user.steps_queued;
    // Stands for the count an admitted step would have. Filing the step as held must take exactly
    // this one away again.
    user.steps_queued++;
    group.steps_queued++;
    d.enqueue_step(s);
    EXPECT_EQ(s->state(), Step::HOLD);
    EXPECT_EQ(d.holdpath.count(), 1);
    EXPECT_FALSE(s->onIdlePath);
    EXPECT_FALSE(s->cmFlags & cmStep::QUEUED_STEP) << "a held step leaves the queued counts";
    EXPECT_EQ(user.steps_queued, queued);
    // Leaving the hold queue turns the state back to Idle, so the next enqueue decides afresh
    // where the step belongs.
    d.dequeue_step(s);
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_EQ(d.holdpath.count(), 0);
    EXPECT_NE(logText().find("Step hold.1.0 enqueued HOLD\n"), std::string::npos);
}

TEST_F(StateQueues, ADeferredStepReleasedAtItsStartDateIsCountedOnce)
{
    cm& d = daemon_object();
    cmStep* s = step("later.1.0");
    // The step starts as not yet counted, so the counts of 1 further down come from its release
    // alone; counting it twice would give 2.
    s->cmFlags &= ~cmStep::QUEUED_STEP;
    // An hour ahead, so the step does not fall due while the case runs. The release is made by
    // calling the queue's action directly, after the date has been cleared so that nothing defers
    // the step again.
    s->stepVars()->startdate = static_cast<int>(time(nullptr)) + 3600;
    d.enqueue_step(s);
    ASSERT_EQ(s->state(), Step::DEFERRED);
    EXPECT_EQ(uclass.notQueued(), std::vector<cmStep*>{s}) << "it waits on its record's not-queued list";
    EXPECT_EQ(user.steps_queued, 0);
    s->stepVars()->startdate = 0;
    d.deferredQueue.process(s);
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_TRUE(s->onIdlePath);
    EXPECT_EQ(user.steps_queued, 1);
    EXPECT_EQ(uclass.steps_queued, 1);
    EXPECT_TRUE(uclass.notQueued().empty());
    d.dequeue_step(s);
}

TEST_F(StateQueues, AStepOnItsMachinesIsFiledOnItsFirstMachine)
{
    cm& d = daemon_object();
    // The first node has no machine, the second has two: the first
    // machine of the second node is the step's first machine.
    cmStep* s = step("mach.1.0", {0, 2});
    cmJob* job = new cmJob("mach.1");
    job->get_ref("test");
    job->addStep(s);
    file(s, Step::PENDING);
    EXPECT_EQ(only(m1->pendingSteps), s);
    EXPECT_EQ(uclass.stepsIdle(), 1) << "a Pending step counts as idle for its class";
    file(s, Step::RUNNING);
    EXPECT_TRUE(m1->pendingSteps.empty());
    EXPECT_EQ(only(m1->runningSteps), s);
    // The step holds q2.exec too, but a step is indexed on its first machine alone.
    EXPECT_TRUE(m2->runningSteps.empty());
    EXPECT_EQ(uclass.stepsIdle(), 0);
    EXPECT_EQ(user.running_steps, 1);
    EXPECT_NE(logText().find("Adding to job attributes machine.s0 and q1.exec\n"), std::string::npos);
    file(s, Step::VACATE_PENDING);
    EXPECT_EQ(only(m1->runningSteps), s);
    d.dequeue_step(s);
    EXPECT_TRUE(m1->runningSteps.empty());
    // The machines outlive the case, so the step is set Idle and gives them up here, before the
    // records go.
    s->changeState(Step::IDLE);
    s->removeMachines();
    job->rel_ref("test");
}

TEST_F(StateQueues, AStepThatShouldHoldMachinesButHasNoneIsDiscarded)
{
    cm& d = daemon_object();
    for (int st : {Step::PENDING, Step::RUNNING, Step::PREEMPTED}) {
        // The state number makes each id unique, so the count of exactly one log line below
        // belongs to this row although the log is shared by all three.
        std::string id = "none." + std::to_string(st) + ".0";
        SCOPED_TRACE(id);
        // Two nodes without machines: the search for a first machine has to pass over both before
        // the step is given up.
        cmStep* s = step(id, {0, 0});
        file(s, st);
        EXPECT_EQ(s->state(), Step::TERMINATED);
        EXPECT_EQ(d.findStep(id.c_str()), nullptr) << "the step left the negotiator";
        EXPECT_EQ(occurrences(logText(), ">>>> No machines assigned to pending or running step " + id +
                                             "; step discarded\n"),
                  1);
    }
    EXPECT_TRUE(m1->pendingSteps.empty());
    EXPECT_TRUE(m1->runningSteps.empty());
    EXPECT_EQ(uclass.stepsIdle(), 0);
}

TEST_F(StateQueues, APreemptedStepWaitsOnTheQueueOfWhoPreemptedIt)
{
    cm& d = daemon_object();
    struct Row {
        const char* preempting;
        // The user queue when no preempting step is named, null when the step belongs on the
        // system queue.
        BTreeManager<cmStep, char>* byUser;
    } rows[] = {{"", &d.userpreemptedpath}, {"big.1.0", nullptr}};
    int n = 0;
    for (const Row& r : rows) {
        cmStep* s = step("pre." + std::to_string(++n) + ".0", {1});
        s->preemptingStep = r.preempting;
        // Compared as a difference because the machine is shared. The step has one task on one
        // machine, so the count rises by 1 while it is preempted and must return to this value.
        int before = m1->preempted_initiators;
        file(s, Step::PREEMPT_PENDING);
        EXPECT_EQ(m1->preempted_initiators, before + 1) << "its initiators count as preempted";
        if (r.byUser) {
            EXPECT_EQ(d.userpreemptedpath.count(), 1);
            EXPECT_EQ(user.user_preempted_steps_queued, 1);
            EXPECT_EQ(group.user_preempted_steps_queued, 1);
        } else {
            EXPECT_EQ(d.systempreemptedpath.count(), 1);
            EXPECT_EQ(user.sys_preempted_steps_queued, 1);
            EXPECT_TRUE(d.queue_dirty_flags & 0x1);
        }
        file(s, Step::PREEMPTED);
        d.dequeue_step(s);
        EXPECT_EQ(m1->preempted_initiators, before);
        EXPECT_EQ(d.userpreemptedpath.count() + d.systempreemptedpath.count(), 0);
        EXPECT_EQ(user.user_preempted_steps_queued + user.sys_preempted_steps_queued, 0);
        s->changeState(Step::IDLE);
        s->removeMachines();
    }
    EXPECT_NE(logText().find("dequeue_systempreempted returned 0, step not found\n"), std::string::npos)
        << "a step a user preempted is looked for on the system queue first";
}

// The preemptor is the shared step's own field: the name the job queue
// daemon resends with a step (after a restart of the negotiator, say)
// files it on the system-preempted queue, and the name the negotiator
// sets is the one its job query shows.
TEST_F(StateQueues, ThePreemptorIsOneValueForTheNegotiatorAndTheJobQueueDaemon)
{
    cm& d = daemon_object();
    cmStep* s = step("pre.9.0", {1});
    // The same object seen through its base type. If cmStep had a field of the same name hiding
    // the base's, the value written here would not be read back through s.
    Step* shared = s;
    shared->preemptingStep = "big.9.0";
    EXPECT_STREQ(s->preemptingStep.chars(), "big.9.0");
    file(s, Step::PREEMPTED);
    EXPECT_EQ(d.systempreemptedpath.count(), 1);
    EXPECT_EQ(d.userpreemptedpath.count(), 0);
    d.dequeue_step(s);
    s->preemptingStep = "";
    EXPECT_TRUE(shared->preemptingStep.empty());
    s->changeState(Step::IDLE);
    s->removeMachines();
}

TEST_F(StateQueues, ExchangingKeysSwapsPriorityDateAndArrivalUnlessOneIsFixed)
{
    cm& d = daemon_object();
    struct Row {
        const char* what;
        int qa, qb;
        unsigned int fixed;
        int exchanged;
    } rows[] = {
        {"different priorities", 7, 3, 0, 1},
        {"equal priorities", 4, 4, 0, 1},
        {"a fixed priority", 7, 3, Step::SYSPRIO_FIXED, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // These two steps are on the stack, in no queue and with no records: the exchange works on
        // the keys of the two alone.
        cmStep a("key.a.0"), b("key.b.0");
        a.q_sysprio = r.qa;
        b.q_sysprio = r.qb;
        // No row uses -9 as a priority, so finding it afterwards proves the field was not written.
        a.prev_q_sysprio = b.prev_q_sysprio = -9;
        a.queue_date = 100;
        b.queue_date = 200;
        a.step_sequence = 1;
        b.step_sequence = 2;
        // The fixed mark goes on b alone, which is enough to stop the whole exchange, dates and
        // sequence numbers included.
        b.stepFlags |= r.fixed;
        d.swap_key(&a, &b);
        EXPECT_EQ(a.q_sysprio, r.exchanged ? r.qb : r.qa);
        EXPECT_EQ(b.q_sysprio, r.exchanged ? r.qa : r.qb);
        EXPECT_EQ(a.queue_date, r.exchanged ? 200 : 100);
        EXPECT_EQ(b.step_sequence, r.exchanged ? 1 : 2);
        // The previous priority is kept only where the priority changed.
        int changed = r.exchanged && r.qa != r.qb;
        EXPECT_EQ(a.prev_q_sysprio, changed ? r.qa : -9);
        EXPECT_EQ(b.prev_q_sysprio, changed ? r.qb : -9);
    }
}

TEST_F(StateQueues, TheUsersOwnPriorityDecidesTheOrderOfItsSteps)
{
    cm& d = daemon_object();
    // a is first in the priority order, b first in the user's own.
    cmStep* a = step("own.1.0");
    cmStep* b = step("own.2.0");
    // step() sets this flag without listing the step on its class-user record. With the flag
    // cleared, enqueue_step admits the step and puts it on the queued list that is checked below.
    for (cmStep* s : {a, b})
        s->cmFlags &= ~cmStep::QUEUED_STEP;
    a->prio = 10;
    a->q_sysprio = 5;
    b->prio = 50;
    b->q_sysprio = 1;
    d.enqueue_step(a);
    // Step a is in place with key 5 when b arrives with key 1. As b has prio 50 against 10, it
    // goes ahead on the record's list, and the two exchange keys so that the system queue agrees:
    // b gets 5 and the earlier sequence number, a gets 1.
    d.enqueue_step(b);
    EXPECT_EQ(uclass.queued(), (std::vector<cmStep*>{b, a}));
    EXPECT_EQ(b->q_sysprio, 5) << "the later step of higher user priority takes the better keys";
    EXPECT_EQ(a->q_sysprio, 1);
    EXPECT_LT(b->step_sequence, a->step_sequence);
    d.update_queue_info();
    EXPECT_EQ(b->queue_info.position, 1);
    EXPECT_EQ(a->queue_info.position, 2);
    EXPECT_NE(logText().find("Reposition following steps on system queues\n"), std::string::npos);
    for (cmStep* s : {a, b}) {
        d.dequeue_step(s);
        d.release_queued(s);
    }
    EXPECT_TRUE(uclass.queued().empty());
}

TEST_F(StateQueues, AStepAskingForAReservationWaitsOnTheOrphanPathUnderBackfill)
{
    cm& d = daemon_object();
    Hard backfill;
    struct Row {
        const char* what;
        Scheduler* scheduler;
        int binding;
        int orphaned;
    } rows[] = {
        {"backfill", &backfill, 4, 1},
        {"a soft binding", &backfill, 8, 0},
        {"another scheduler drops the request", nullptr, 4, 0},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The shared daemon now points at a scheduler on this case's stack. The pointer is set
        // back to null after the loop, and the checks in between are EXPECTs, which do not return
        // early and leave it dangling.
        d.scheduler = r.scheduler;
        cmStep* s = step("res." + std::to_string(++n) + ".0");
        s->requested_reservation_id = "r1";
        s->reservation_binding_method = r.binding;
        d.enqueue_step(s);
        EXPECT_EQ(d.orphanpath.count(), r.orphaned);
        EXPECT_EQ(s->state(), r.orphaned ? Step::NOT_QUEUED : Step::IDLE);
        EXPECT_EQ(s->onIdlePath, !r.orphaned);
        // The request is dropped in the row without a scheduler alone; under backfill it stays,
        // even when the step waits as an ordinary Idle one.
        EXPECT_EQ(s->requested_reservation_id.empty(), r.scheduler == nullptr);
        // Its end takes it off the orphan path.
        d.dequeue_step(s);
        s->changeState(Step::TERMINATED);
        d.enqueue_step(s);
        EXPECT_EQ(d.orphanpath.count(), 0);
    }
    d.scheduler = nullptr;
    EXPECT_EQ(occurrences(logText(), "Advance Reservation does not support the KW_DEFAULT scheduler."), 1);
}

// EXPECT_EXIT runs its statement in a child process, so what that statement changes is lost and
// the step here stays as it was. Each setup line between the checks therefore runs in the test
// itself, and the next check starts from it.
TEST_F(StateQueues, InconsistentFilingsStopTheDaemon)
{
    cm& d = daemon_object();
    cmStep* s = step("bad.1.0");
    s->changeState(Step::REJECTED);
    EXPECT_EXIT(d.enqueue_step(s), ::testing::ExitedWithCode(1),
                "Step bad.1.0 has been enqueued in unrecognizable state 9\\.");
    s->changeState(Step::COMPLETED);
    EXPECT_EXIT(d.dequeue_step(s), ::testing::ExitedWithCode(1), "Step bad.1.0 not in completed queue\\.");
    s->changeState(Step::HOLD);
    EXPECT_EXIT(d.enqueue_step(s), ::testing::ExitedWithCode(1), "Step bad.1.0 cannot be enqueued hold\\.");
    s->changeState(Step::IDLE);
    // Filed once in the test itself, so that the second filing, in the child, is the one that
    // finds the step already there.
    d.enqueue_globalwait(s);
    EXPECT_EXIT(d.enqueue_globalwait(s), ::testing::ExitedWithCode(1),
                "Step bad.1.0 already in global wait queue\\.");
    d.dequeue_globalwait(s);
    EXPECT_EXIT(d.dequeue_fastpath(s), ::testing::ExitedWithCode(1), "Step bad.1.0 not in fastpath queue\\.");
    user.total_steps = 0;
    s->cmFlags &= ~cmStep::QUEUED_STEP;
    EXPECT_EXIT(d.add_to_user(s), ::testing::ExitedWithCode(1),
                "User qu step count zero and step bad.1.0 is queued\\.");

    // Leaving the class lists: a step missing from the list its queued
    // flag names, and one held back that only its user's record lists.
    s->cmFlags |= cmStep::QUEUED_STEP;
    EXPECT_EXIT(d.leave_class_lists(s), ::testing::ExitedWithCode(1), "Step bad.1.0 not in user class queue\\.");
    s->cmFlags &= ~cmStep::QUEUED_STEP;
    EXPECT_EXIT(d.leave_class_lists(s), ::testing::ExitedWithCode(1),
                "Step bad.1.0 not in user class not queued queue\\.");
    // Listed on the user's record and not on the group's, so leave_class_lists passes its first
    // check and stops at the second. The entry is removed afterwards because the child's removal
    // does not reach this process.
    uclass.addNotQueued(s);
    EXPECT_EXIT(d.leave_class_lists(s), ::testing::ExitedWithCode(1),
                "Step bad.1.0 not in group class not queued queue\\.");
    uclass.removeNotQueued(s);
}

}  // namespace
