// The job-start collection: a start without victims goes out at once when
// the machines booked for it still have room, nothing goes out when they
// do not; a start that waits for a victim goes out once the victim has
// ended, and a start that waits too long is swept out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>


#include "scheduler/accumulator.h"
#include "cm/cm.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "model/cm_step.h"
#include "records/job/consumable_resolver.h"
#include "preempt/job_start_preempt_collection.h"
#include "scheduler/machine_allocation.h"
#include "preempt/preempt_resources_tracker.h"
#include "scaleacross/scale_across_step_data.h"
#include "scheduler/cluster_availability_v_space.h"
#include "scheduler/hard.h"
#include "scheduler/resource_updating_starting_cm_step_container.h"
#include "trans/negotiator_cmd.h"
#include "scheduler/scheduler.h"
#include "scheduler/top_dog.h"
#include "file_text.h"
#include "floating_cluster.h"
#include "offset_clock.h"
#include "start_orders.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/trans/trans_action.h"
#include "records/job/credential.h"
#include "records/job/node.h"
#include "records/job/step_schedule_result.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/machine.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/virtual_spaces.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

class StartCollection : public ::testing::Test {
protected:
    void SetUp() override
    {
        cm& d = daemon_object();
        saved = d.scheduler;
        d.scheduler = &hard;
        cmMachine::orderSink = &start_orders::take;
        clock.reset(new OffsetClock());
        start_orders::reset();
        log.reset(new TempLogFile("vorax-start-collection", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
        schedd = dynamic_cast<cmMachine*>(Machine::get_machine("coll.schedd"));
        schedd->stateFlags |= cmMachine::SCHEDD_UP;
        job = new cmJob("coll.schedd.1");
        job->get_ref("test");
        job->scheddHost(string("coll.schedd"));
        m = new cmMachine("coll.m");
        m->get_ref("test");
        m->stateFlags |= cmMachine::STARTD_UP | cmMachine::ON_SERVERPATH | cmMachine::STARTD_INFO_RECEIVED;
        m->max_starters = 4;
        m->runclasses["c1"].max = 2;
        EXPECT_TRUE(d.serverpath.enqueue(m, m));
        // The records a start's share is counted on in the planning spaces.
        owner.reset(new UserRec("coll.u"));
        group.reset(new GroupRec("coll.g", GroupLimits()));
        cls = d.do_get_class("c1");
        uclass = owner->get_uclass(cls);
    }
    void TearDown() override
    {
        for (cmStep* s : steps) {
            // A started step is filed in the daemon's wall-clock queues,
            // which hold no reference: it leaves them before it is freed,
            // as every step leaves its queues before it ends.
            cm& d = daemon_object();
            switch (s->state()) {
            case Step::REMOVE_PENDING:
            case Step::COMPLETED:
            case Step::REMOVED:
            case Step::CANCELED:
            case Step::NOT_RUN:
                // An ended step is on the completed queue only when the
                // case filed it there.
                d.dequeue_completed(s);
                d.wallClockHardQueue.dequeue(s);
                d.wallClockSoftQueue.dequeue(s);
                break;
            default:
                d.dequeue_step(s);
            }
            s->decrement_count();
            s->removeMachines();
            s->rel_ref("test");
        }
        // Nothing freed here may stay filed in a timed queue: the next
        // filing would compare against a freed step.
        TimeDelayQueue::scan_fn none = [](Context*, void*, void*) { return 0; };
        EXPECT_EQ(daemon_object().wallClockHardQueue.scan(none, nullptr, nullptr), 0);
        EXPECT_EQ(daemon_object().wallClockSoftQueue.scan(none, nullptr, nullptr), 0);
        daemon_object().serverpath.dequeue(m);
        m->rel_ref("test");
        for (auto& e : owner->uclasses)
            delete e.second;
        owner->uclasses.clear();
        owner.reset();
        group.reset();
        job->rel_ref("test");
        schedd->rel_ref("test");
        daemon_object().scheduler = saved;
        cmMachine::orderSink = nullptr;
        clock.reset();
        log.reset();
    }
    // A step of `nodes` one-task nodes of class c1, each booked on m.
    cmStep* booked_step(int number, int nodes)
    {
        cmStep* s = new cmStep();
        s->get_ref("test");
        s->number = number;
        s->stepVars(new StepVars());
        s->stepVars()->jobClass = "c1";
        s->stepVars()->wallClockLimit.make().hard = 60;
        s->user_rec = owner.get();
        s->group_rec = group.get();
        s->class_rec = cls;
        s->uclass_rec = uclass;
        for (int i = 0; i < nodes; i++) {
            Task* t = new Task();
            t->numTasks = 1;
            Node* n = new Node();
            n->addTask(t);
            n->minInstances = n->maxInstances = 1;
            s->addNode(n);
            n->addMachine(*m)->count = 1;
        }
        job->addStep(s);
        steps.push_back(s);
        return s;
    }
    // A booked step with its machines and charge taken off again: the
    // plan's booking gives them back.
    cmStep* unplaced_step(int number, int nodes)
    {
        cmStep* s = booked_step(number, nodes);
        s->removeMachines();
        s->realResourcesCharged = 0;
        return s;
    }
    // Hands the start to the collection as the scheduler's pass does:
    // Update Queues held, the collection's lock held for read only.
    static void add_as_the_pass(cmStep* s)
    {
        JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
        daemon_object().queuesLock().p();
        c->lock.pr();
        c->addStartingCMStep(s);
        c->lock.v();
        daemon_object().queuesLock().v();
    }
    // A plan's run-list entry for a machine.
    static Machine_Allocation* allocation(cmMachine* on)
    {
        Machine_Allocation* a = new Machine_Allocation();
        a->machine = on;
        a->get_ref("run list");
        return a;
    }
    // m as no step uses it: its class, task, step, exclusive and
    // preempted counts at 0.
    void free_machine()
    {
        m->runclasses["c1"].count = 0;
        m->tasks_running = 0;
        m->steps_running = 0;
        m->exclusive_use = 0;
        m->preempted_initiators = 0;
    }
    // A running step of one node on m, suspended: its share given back,
    // filed on the preempted index its preemptor names (empty: a user's).
    cmStep* suspended_step(int number, const char* preemptor, int nodeUsage = Step::SHARED)
    {
        cm& d = daemon_object();
        cmStep* s = booked_step(number, 1);
        s->step_sequence = number;   // the preempted index orders by it
        s->nodeUsage = nodeUsage;
        s->increment_count();
        s->changeState(Step::RUNNING);
        d.enqueue_step(s);
        d.dequeue_step(s);
        s->preemptingStep = preemptor;
        s->changeState(Step::PREEMPTED);
        s->preempt_used_resources();
        s->mplID(-1);
        d.enqueue_step(s);
        return s;
    }

    Hard hard;
    std::unique_ptr<UserRec> owner;
    std::unique_ptr<GroupRec> group;
    ClassRec* cls = nullptr;
    AuxClassRec* uclass = nullptr;
    Scheduler* saved = nullptr;
    cmMachine* schedd = nullptr;
    cmMachine* m = nullptr;
    cmJob* job = nullptr;
    std::vector<cmStep*> steps;
    std::unique_ptr<TempLogFile> log;
    std::unique_ptr<OffsetClock> clock;
};

TEST_F(StartCollection, AStartWithoutVictimsGoesOutOnlyWhileItsMachinesHaveRoom)
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    struct Row {
        const char* what;
        int inUse;          // class initiators of m already in use
        bool sent;
    } rows[] = {
        {"two nodes on one machine, room for both shares", 0, true},
        {"room for one share only: both are counted together", 1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        start_orders::reset();
        m->runclasses["c1"].count = r.inUse;
        m->tasks_running = r.inUse;
        cmStep* s = booked_step(static_cast<int>(steps.size()), 2);
        s->mplID(3);
        add_as_the_pass(s);
        EXPECT_EQ(log->text().find("Internal Error"), std::string::npos) << log->text();
        EXPECT_EQ(start_orders::starts(), r.sent ? 1 : 0);
        EXPECT_EQ(s->waitingToStart, 0);
        EXPECT_TRUE(c->startingList.empty());
        if (r.sent) {
            EXPECT_EQ(s->state(), Step::PENDING);
            EXPECT_EQ(m->runclasses["c1"].count, 2);
            EXPECT_EQ(m->tasks_running, 2);
            EXPECT_EQ(m->steps_running, 2);   // one charge per node usage
            EXPECT_EQ(s->mplID(), 0);
        } else {
            // Nothing sent, the plan removed, the step back to be placed.
            EXPECT_EQ(s->state(), Step::IDLE);
            EXPECT_EQ(s->firstNode()->machineCount(), 0);
            EXPECT_EQ(m->runclasses["c1"].count, 1);
            EXPECT_NE(log->text().find("some resources of step " + std::string(s->id().chars()) + " are not available"),
                      std::string::npos);
        }
        s->decrement_count();
        s->removeMachines();
        m->runclasses["c1"].count = 0;
        m->tasks_running = 0;
        m->steps_running = 0;
    }
}

// A coscheduled set handed to the collection goes out whole, every member
// dispatched at one time, or, when one member's machine no longer serves
// or the machine the members share has room for one of them only (of its
// class initiators, or of its starters when the members' classes differ),
// not at all: no order is sent and every member's plan is removed.
TEST_F(StartCollection, ACoscheduledSetGoesOutWholeOrNotAtAll)
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    cmMachine* down = new cmMachine("coll.down");
    down->get_ref("test");
    down->runclasses["c1"].max = 2;
    struct Row {
        const char* what;
        bool memberDown;   // the second member is booked on a machine that is down
        int inUse;         // class initiators of m already in use
        int othersTasks;   // m's starters taken by steps of other classes
        const char* secondClass;
        bool sent;
    } rows[] = {
        {"both members fit on the machine they share", false, 0, 0, "c1", true},
        {"the second member's machine is down", true, 0, 0, "c1", false},
        {"the shared machine has room for one member only", false, 1, 0, "c1", false},
        {"members of two classes, one starter left for them", false, 0, 3, "c2", false},
    };
    m->runclasses["c2"].max = 2;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        start_orders::reset();
        // Each order sent moves the clock on by a second.
        start_orders::advanceOnStart() = 1;
        m->runclasses["c1"].count = r.inUse;
        m->tasks_running = r.inUse + r.othersTasks;
        cmStep* a = booked_step(static_cast<int>(steps.size()), 1);
        cmStep* b = booked_step(static_cast<int>(steps.size()), 1);
        b->stepVars()->jobClass = r.secondClass;
        for (cmStep* s : {a, b})
            s->stepVars()->flags |= StepVars::COSCHEDULE;
        if (r.memberDown) {
            b->removeMachines();
            b->firstNode()->addMachine(*down)->count = 1;
        }
        add_as_the_pass(a);
        EXPECT_EQ(log->text().find("Internal Error"), std::string::npos) << log->text();
        EXPECT_TRUE(c->startingList.empty());
        if (r.sent) {
            EXPECT_EQ(start_orders::starts(), 2);
            EXPECT_EQ(a->state(), Step::PENDING);
            EXPECT_EQ(b->state(), Step::PENDING);
            EXPECT_EQ(a->dispatchTime, b->dispatchTime);
            EXPECT_EQ(m->tasks_running, 2);
        } else {
            EXPECT_EQ(start_orders::starts(), 0);
            for (cmStep* s : {a, b}) {
                EXPECT_EQ(s->state(), Step::IDLE);
                EXPECT_EQ(s->firstNode()->machineCount(), 0);
                EXPECT_EQ(s->waitingToStart, 0);
            }
            EXPECT_EQ(m->tasks_running, r.inUse + r.othersTasks);
            EXPECT_NE(log->text().find("coschedule step " + std::string((r.memberDown ? b : a)->id().chars()) +
                                       " cannot start; no step of its set is started."),
                      std::string::npos);
        }
        // Out of the next row's set.
        for (cmStep* s : {a, b}) {
            s->decrement_count();
            s->removeMachines();
            s->stepVars()->flags &= ~StepVars::COSCHEDULE;
        }
        m->runclasses["c1"].count = 0;
        m->runclasses["c2"].count = 0;
        m->tasks_running = 0;
        m->steps_running = 0;
    }
    down->rel_ref("test");
}

// A suspended step handed to the collection resumes on the machine it
// holds only while that machine is still free for it; otherwise nothing
// is sent and it stays Preempted where it was filed.
TEST_F(StartCollection, ASuspendedStepResumesWhereItStandsOnlyWhileItsMachineIsFreeForIt)
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    cm& d = daemon_object();
    struct Row {
        const char* what;
        const char* preemptor;   // empty: a user preempted it
        int nodeUsage;
        int classInUse;          // c1 initiators other steps took meanwhile
        int tasksInUse;          // starters other steps took meanwhile
        int stepsInUse;
        int exclusiveInUse;
        bool startdUp;
        bool resumed;
        const char* line;        // the reason logged when it stays
    } rows[] = {
        {"its machine as it left it", "coll.schedd.9.0", Step::SHARED, 0, 0, 0, 0, true, true, nullptr},
        {"another step shares the machine with room left", "coll.schedd.9.0", Step::SHARED, 1, 1, 1, 0, true, true,
         nullptr},
        {"the class's initiators were taken", "coll.schedd.9.0", Step::SHARED, 2, 2, 1, 0, true, false,
         "no longer has 1 free initiators of class c1"},
        {"the machine's starters were taken", "coll.schedd.9.0", Step::SHARED, 0, 4, 1, 0, true, false,
         "no longer has 1 free initiators of class c1"},
        {"its execution daemon is down", "coll.schedd.9.0", Step::SHARED, 0, 0, 0, 0, false, false,
         "no longer has 1 free initiators of class c1"},
        {"a not-shared step took the machine", "coll.schedd.9.0", Step::SHARED, 1, 1, 1, 1, true, false,
         "is in exclusive use"},
        {"a not-shared step and another step on the machine", "coll.schedd.9.0", Step::NOT_SHARED, 1, 1, 1, 0, true,
         false, "is in use by other steps"},
        {"a user preempted it", "", Step::SHARED, 0, 0, 0, 0, true, false,
         "could not find step %s on system preempted steps queue"},
    };
    int number = 100;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        start_orders::reset();
        free_machine();
        m->stateFlags |= cmMachine::STARTD_UP;
        cmStep* s = suspended_step(number++, r.preemptor, r.nodeUsage);
        ASSERT_EQ(m->runclasses["c1"].count, 0);
        ASSERT_EQ(m->preempted_initiators, 1);
        // Meanwhile, other steps on the machine.
        m->runclasses["c1"].count = r.classInUse;
        m->tasks_running = r.tasksInUse;
        m->steps_running = r.stepsInUse;
        m->exclusive_use = r.exclusiveInUse;
        if (!r.startdUp)
            m->stateFlags &= ~cmMachine::STARTD_UP;
        const int systemQueued = d.systempreemptedpath.count(), userQueued = d.userpreemptedpath.count();
        const std::string::size_type from = log->text().size();

        add_as_the_pass(s);

        const std::string text = log->text().substr(from);
        EXPECT_EQ(text.find("Internal Error"), std::string::npos) << text;
        EXPECT_EQ(text.find("not available in this release"), std::string::npos) << text;
        EXPECT_TRUE(c->startingList.empty());
        EXPECT_EQ(s->waitingToStart, 0);
        EXPECT_EQ(start_orders::starts(), 0) << "a resume is no start";
        const long resumes = std::count(start_orders::codes().begin(), start_orders::codes().end(), CMD_JobResume);
        if (r.resumed) {
            EXPECT_EQ(resumes, 1);
            EXPECT_EQ(s->state(), Step::RESUME_PENDING);
            EXPECT_EQ(d.systempreemptedpath.count(), systemQueued - 1);
            EXPECT_TRUE(s->preemptingStep.empty());
            EXPECT_EQ(s->mplID(), 0);
            EXPECT_EQ(s->resourcesReleased, 0);
            // Its share is taken again, once.
            EXPECT_EQ(m->runclasses["c1"].count, r.classInUse + 1);
            EXPECT_EQ(m->tasks_running, r.tasksInUse + 1);
            EXPECT_EQ(m->steps_running, r.stepsInUse + 1);
            EXPECT_EQ(m->preempted_initiators, 0);
        } else {
            EXPECT_EQ(resumes, 0);
            EXPECT_EQ(s->state(), Step::PREEMPTED);
            EXPECT_EQ(d.systempreemptedpath.count(), systemQueued);
            EXPECT_EQ(d.userpreemptedpath.count(), userQueued);
            EXPECT_EQ(std::string(s->preemptingStep.chars()), std::string(r.preemptor));
            EXPECT_EQ(s->resourcesReleased, 1);
            EXPECT_EQ(m->runclasses["c1"].count, r.classInUse);
            EXPECT_EQ(m->tasks_running, r.tasksInUse);
            EXPECT_EQ(m->preempted_initiators, 1);
            std::string why = r.line;
            const std::string::size_type at = why.find("%s");
            if (at != std::string::npos)
                why.replace(at, 2, s->id().chars());
            EXPECT_NE(text.find(why), std::string::npos) << text;
        }
    }
    m->stateFlags |= cmMachine::STARTD_UP;
}

// A suspended coscheduled set handed to the collection resumes whole: when
// the resume of one member would be refused (it was preempted by a user,
// its adapters cannot serve it again, it would take back a window
// another member takes back on the machine they share, or the cluster's
// licences the members gave back are not free for all of them), no
// member is ordered to resume, and each stays Preempted on its index with
// nothing taken again. Not-shared members on one machine resume together.
TEST_F(StartCollection, ASuspendedCoscheduledSetResumesWholeOrNotAtAll)
{
    cm& d = daemon_object();
    KwSwitchAdapter* sw = new KwSwitchAdapter();
    sw->name = "sn0";
    sw->ready = 1;
    for (int id : {1, 2})
        sw->windowIds.insert(id);
    m->addAdapter(sw);
    m->initAdapters();
    KwAdapterUsage held;   // another step's usage holding a window
    // Three licences of the cluster's, of which each member may have
    // given some back.
    KwCluster* savedCluster = KwConfig::this_cluster;
    KwCluster cluster;
    KwConfig::this_cluster = &cluster;
    KwResource* licence = new KwResource(string("licence"), 3);
    licence->_resource_type = KwResource::RESOURCE_PREEMPTABLE;
    cluster.addResource(licence);
    struct Row {
        const char* what;
        const char* secondBy;   // the second member's preemptor (empty: a user)
        int nodeUsage;
        int firstWindow, secondWindow;   // -1: no adapter requirement
        int heldWindow;                  // held by another step (-1: none)
        unsigned long long licences;     // each member gave back
        int rc;                          // 0: resumed
    } rows[] = {
        {"both members as they left their machine", "coll.schedd.9.0", Step::SHARED, -1, -1, -1, 0, 0},
        {"not-shared members on the machine they share", "coll.schedd.9.0", Step::NOT_SHARED, -1, -1, -1, 0, 0},
        {"each member's own window on the shared adapter", "coll.schedd.9.0", Step::SHARED, 1, 2, -1, 0, 0},
        {"the second member was preempted by a user", "", Step::SHARED, -1, -1, -1, 0, -5},
        {"another step holds the second member's window", "coll.schedd.9.0", Step::SHARED, 1, 2, 2, 0, -12},
        {"both members would take back one window", "coll.schedd.9.0", Step::SHARED, 1, 1, -1, 0, -12},
        {"each member's licence free for both", "coll.schedd.9.0", Step::SHARED, -1, -1, -1, 1, 0},
        {"the licences free for one member only", "coll.schedd.9.0", Step::SHARED, -1, -1, -1, 2, -1},
    };
    int number = 300;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        start_orders::reset();
        free_machine();
        sw->heldWindows.clear();
        if (r.heldWindow >= 0)
            sw->heldWindows[r.heldWindow] = &held;
        cmStep* a = suspended_step(number++, "coll.schedd.9.0", r.nodeUsage);
        cmStep* b = suspended_step(number++, r.secondBy, r.nodeUsage);
        const int windows[] = {r.firstWindow, r.secondWindow};
        int k = 0;
        for (cmStep* s : {a, b}) {
            s->stepVars()->flags |= StepVars::COSCHEDULE;
            if (r.licences > 0)
                s->releasedResources.push_back(cmStep::ReleasedResource{string("licence"), r.licences});
            const int w = windows[k++];
            if (w < 0)
                continue;
            // Its adapters are asked again, as of a member whose charge
            // is gone: a window of its own on the switch adapter.
            s->realResourcesCharged = 0;
            AdapterReq* req = new AdapterReq();
            req->get_ref(nullptr);
            s->adapterReqs.insert_last(req);
            KwAdapterUsage* u = new KwAdapterUsage();
            u->adapterName = "sn0";
            u->window = u->window2 = w;
            s->firstNode()->machineUsage(*m)->addAdapter(*sw, u);
        }
        const int systemQueued = d.systempreemptedpath.count(), userQueued = d.userpreemptedpath.count();
        const std::string::size_type from = log->text().size();

        add_as_the_pass(a);

        const std::string text = log->text().substr(from);
        EXPECT_EQ(text.find("Internal Error"), std::string::npos) << text;
        EXPECT_EQ(start_orders::starts(), 0);
        const long resumes = std::count(start_orders::codes().begin(), start_orders::codes().end(), CMD_JobResume);
        if (r.rc == 0) {
            EXPECT_EQ(resumes, 2) << text;
            for (cmStep* s : {a, b})
                EXPECT_EQ(s->state(), Step::RESUME_PENDING);
            EXPECT_EQ(d.systempreemptedpath.count(), systemQueued - 2);
        } else {
            EXPECT_EQ(resumes, 0) << text;
            for (cmStep* s : {a, b}) {
                EXPECT_EQ(s->state(), Step::PREEMPTED);
                EXPECT_EQ(s->waitingToStart, 0);
                EXPECT_EQ(s->resourcesReleased, 1);
            }
            EXPECT_EQ(d.systempreemptedpath.count(), systemQueued);
            EXPECT_EQ(d.userpreemptedpath.count(), userQueued);
            EXPECT_EQ(std::string(a->preemptingStep.chars()), "coll.schedd.9.0");
            // Nothing of either member is taken again.
            EXPECT_EQ(m->runclasses["c1"].count, 0);
            EXPECT_EQ(m->tasks_running, 0);
            EXPECT_EQ(m->steps_running, 0);
            EXPECT_EQ(m->exclusive_use, 0);
            EXPECT_EQ(m->preempted_initiators, 2);
            EXPECT_NE(text.find("BF PR: coschedule step " + std::string(b->id().chars()) + " cannot be resumed (rc = " +
                                std::to_string(r.rc) + "); no step of its set is resumed."),
                      std::string::npos)
                << text;
        }
        if (r.rc == 0)
            EXPECT_EQ(licence->current().getReal(), 2 * r.licences);
        else
            EXPECT_EQ(licence->current().getReal(), 0u);
        // Out of the next row's set.
        for (cmStep* s : {a, b}) {
            s->stepVars()->flags &= ~StepVars::COSCHEDULE;
            licence->release(s->id());
        }
    }
    sw->heldWindows.clear();
    KwConfig::this_cluster = savedCluster;
}

TEST_F(StartCollection, AWaitingStartGoesOutWhenItsVictimEnds)
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    // A running victim, filed on its machine as the daemon files it.
    cmStep* victim = booked_step(10, 1);
    victim->changeState(Step::RUNNING);
    daemon_object().enqueue_step(victim);
    cmStep* s = booked_step(11, 1);
    std::vector<cmStep*> direct = {victim}, indirect;
    const int stepRefs = s->display_ref(), victimRefs = victim->display_ref();
    c->lock.p();
    c->addStartingCMStep(s, direct, indirect);
    EXPECT_EQ(s->waitingToStart, 1);
    EXPECT_EQ(start_orders::starts(), 0);
    // Each container holds its step.
    EXPECT_EQ(s->display_ref(), stepRefs + 1);
    ASSERT_EQ(c->startingList.size(), 1u);
    EXPECT_FALSE(c->startingList.front()->isIndependent());
    // A start event of a step nobody waits on changes nothing.
    c->startSuccessEventHandler(s);
    EXPECT_EQ(c->startingList.size(), 1u);

    // The victim is ordered to suspend (PreemptJob) and waits Preempt
    // Pending; then it ends: the waiting step is named in the first phase
    // and goes out in the second.
    EXPECT_EQ(std::count(start_orders::codes().begin(), start_orders::codes().end(), CMD_PreemptJob), 1);
    EXPECT_EQ(victim->state(), Step::PREEMPT_PENDING);
    EXPECT_EQ(std::string(victim->preemptingStep.chars()), std::string(s->id().chars()));
    daemon_object().dequeue_step(victim);
    victim->removeMachines();
    const int filedOff = victim->display_ref();
    EXPECT_GT(filedOff, victimRefs) << "its container holds it";
    victim->changeState(Step::COMPLETED);
    StartingList::iterator waiter = c->terminateSuccessEventHandler(victim);
    ASSERT_NE(waiter, c->startingList.end());
    EXPECT_EQ((*waiter)->step, s);
    EXPECT_EQ(start_orders::starts(), 0);
    c->postTerminateSuccessEventHandler(victim, waiter);
    EXPECT_EQ(start_orders::starts(), 1);
    EXPECT_EQ(s->state(), Step::PENDING);
    EXPECT_EQ(s->waitingToStart, 0);
    EXPECT_TRUE(c->startingList.empty());
    EXPECT_TRUE(c->preemptPendingSet.empty());
    EXPECT_EQ(s->display_ref(), stepRefs);
    // Its container and the share the extra kept of it.
    EXPECT_EQ(victim->display_ref(), filedOff - 2) << "the collection let go of it";
    c->lock.v();
}

TEST_F(StartCollection, AResumeThatWaitsForItsVictimGoesOutWhenTheVictimEnds)
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    cm& d = daemon_object();
    cmStep* s = suspended_step(60, "coll.schedd.9.0");
    // The machine is full with a running step until it goes.
    cmStep* victim = booked_step(61, 1);
    victim->increment_count();
    victim->changeState(Step::RUNNING);
    d.enqueue_step(victim);
    m->runclasses["c1"].count = 2;
    std::vector<cmStep*> direct = {victim}, indirect;
    c->lock.p();
    c->addStartingCMStep(s, direct, indirect);
    EXPECT_EQ(s->waitingToStart, 1);
    ASSERT_EQ(c->startingList.size(), 1u);
    EXPECT_EQ(c->startingList.front()->preemptMethod, StartingCMStepContainer::SUSPEND);
    EXPECT_EQ(std::count(start_orders::codes().begin(), start_orders::codes().end(), CMD_JobResume), 0);
    EXPECT_EQ(victim->state(), Step::PREEMPT_PENDING);
    // The victim ends and gives its share back: the resume goes out.
    d.dequeue_step(victim);
    victim->decrement_count();
    victim->removeMachines();
    victim->changeState(Step::COMPLETED);
    m->runclasses["c1"].count = 0;
    StartingList::iterator waiter = c->terminateSuccessEventHandler(victim);
    ASSERT_NE(waiter, c->startingList.end());
    c->postTerminateSuccessEventHandler(victim, waiter);
    c->lock.v();
    EXPECT_EQ(std::count(start_orders::codes().begin(), start_orders::codes().end(), CMD_JobResume), 1);
    EXPECT_EQ(start_orders::starts(), 0);
    EXPECT_EQ(s->state(), Step::RESUME_PENDING);
    EXPECT_EQ(s->waitingToStart, 0);
    EXPECT_TRUE(c->startingList.empty());
    EXPECT_EQ(m->runclasses["c1"].count, 1);
    EXPECT_EQ(log->text().find("Internal Error"), std::string::npos);
}

TEST_F(StartCollection, AStartStuckForMoreThanTheLimitIsSweptOut)
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    cmStep* victim = booked_step(20, 1);
    victim->changeState(Step::RUNNING);
    daemon_object().enqueue_step(victim);
    cmStep* s = booked_step(21, 1);
    std::vector<cmStep*> direct = {victim}, indirect;
    c->lock.p();
    c->addStartingCMStep(s, direct, indirect);
    c->lock.v();
    ASSERT_EQ(c->startingList.size(), 1u);
    const int created = c->startingList.front()->creationTime;
    OffsetClock::offset = created + JobStartPreemptCollection::STUCK_START_LIMIT - Timer::now();
    c->removeStuckStartingCMSteps();
    EXPECT_EQ(c->startingList.size(), 1u);
    EXPECT_EQ(s->waitingToStart, 1);
    OffsetClock::offset += 1;
    c->removeStuckStartingCMSteps();
    EXPECT_TRUE(c->startingList.empty());
    EXPECT_EQ(s->waitingToStart, 0);
    EXPECT_EQ(start_orders::starts(), 0);
    // The victim's container stays, without a preemptor, until the victim
    // ends.
    c->lock.p();
    PreemptPendingSet::iterator v = c->findPreemptPendingStep(victim);
    ASSERT_NE(v, c->preemptPendingSet.end());
    EXPECT_EQ((*v)->directPreemptor, c->startingList.end());
    daemon_object().dequeue_step(victim);
    victim->removeMachines();
    victim->changeState(Step::COMPLETED);
    EXPECT_EQ(c->terminateSuccessEventHandler(victim), c->startingList.end());
    EXPECT_EQ(c->findPreemptPendingStep(victim), c->preemptPendingSet.end());
    c->lock.v();
}

// A scale-across step waiting to start is named when the sweep for stuck
// starts looks at it; one that ends, as a start or as a victim, runs on
// no cluster any more.
TEST_F(StartCollection, AnEndedScaleAcrossStepRunsOnNoCluster)
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    auto scale_across = [&](int number, std::vector<const char*> clusters) {
        cmStep* s = booked_step(number, 1);
        s->stepVars()->flags |= StepVars::SCALE_ACROSS;
        s->initializeScaleAcrossStepData();
        for (const char* name : clusters)
            s->getScaleAcross()._run_clusters.insert(string(name));
        return s;
    };
    cmStep* victim = scale_across(70, {"A", "B"});
    victim->changeState(Step::RUNNING);
    daemon_object().enqueue_step(victim);
    cmStep* s = scale_across(71, {"A"});
    std::vector<cmStep*> direct = {victim}, indirect;
    c->lock.p();
    c->addStartingCMStep(s, direct, indirect);
    c->lock.v();
    ASSERT_EQ(c->startingList.size(), 1u);
    c->removeStuckStartingCMSteps();
    EXPECT_EQ(c->startingList.size(), 1u);
    const std::string text = log->text();
    EXPECT_NE(text.find("SA: consider step, " + std::string(s->id().chars()) + ", if it is stuck starting."),
              std::string::npos)
        << text;

    // The start ends before it went out: off the starting list, no run
    // cluster left.
    c->lock.p();
    s->changeState(Step::REMOVED);
    EXPECT_EQ(c->terminateSuccessEventHandler(s), c->startingList.end());
    EXPECT_TRUE(c->startingList.empty());
    EXPECT_EQ(s->getScaleAcross()._run_clusters.size(), 0);
    // The victim ends: the same through the preempt-pending road.
    daemon_object().dequeue_step(victim);
    victim->removeMachines();
    victim->changeState(Step::COMPLETED);
    EXPECT_EQ(c->terminateSuccessEventHandler(victim), c->startingList.end());
    EXPECT_EQ(c->findPreemptPendingStep(victim), c->preemptPendingSet.end());
    EXPECT_EQ(victim->getScaleAcross()._run_clusters.size(), 0);
    c->lock.v();
}

// A victim counts as gone once it is marked preempted, or by its state
// alone once it is Preempted or has ended (Vacated included); a running
// or pending one may be preempted.
TEST_F(StartCollection, AVictimIsGoneByItsMarkOrItsState)
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    cmStep* victim = booked_step(34, 1);
    c->lock.p();
    PreemptPendingCMStepContainer* v = *c->getPreemptPendingCMStepContainer(victim);
    const struct {
        int state;
        bool preempted, preemptable;
    } rows[] = {
        {Step::RUNNING, false, true},      {Step::PENDING, false, true},    {Step::STARTING, false, false},
        {Step::PREEMPT_PENDING, false, false}, {Step::PREEMPTED, true, false}, {Step::COMPLETED, true, false},
        {Step::REMOVED, true, false},      {Step::VACATED, true, false},    {Step::CANCELED, true, false},
        {Step::TERMINATED, true, false},
    };
    for (const auto& r : rows) {
        victim->changeState(r.state);
        SCOPED_TRACE(victim->stateName());
        EXPECT_EQ(v->isPreempted(), r.preempted);
        EXPECT_EQ(v->isPreemptable(), r.preemptable);
    }
    victim->changeState(Step::IDLE);
    EXPECT_FALSE(v->isPreempted());
    v->preempted = true;
    EXPECT_TRUE(v->isPreempted());
    c->preemptPendingSet.erase(c->findPreemptPendingStep(victim));
    delete v;
    c->lock.v();
}

// A step that ends while its top dog persists across cycles leaves the
// negotiator's list of persistent top dogs (the last entry takes its
// place); another step's persistent top dog stays.
TEST_F(StartCollection, AnEndedStepsPersistentTopDogLeavesTheList)
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    cm& d = daemon_object();
    cmStep* ended = booked_step(30, 1);
    cmStep* other = booked_step(31, 1);
    ended->removeMachines();
    other->removeMachines();
    TopDog* gone = new TopDog(ended);
    TopDog* kept = new TopDog(other);
    gone->persistent = kept->persistent = true;
    d.persistent_top_dogs.insert(gone);
    d.persistent_top_dogs.insert(kept);
    ended->changeState(Step::REMOVED);
    c->lock.p();
    EXPECT_EQ(c->terminateSuccessEventHandler(ended), c->startingList.end());
    c->lock.v();
    ASSERT_EQ(d.persistent_top_dogs.size(), 1);
    EXPECT_EQ(d.persistent_top_dogs[0], kept);
    EXPECT_FALSE(gone->persistent);
    EXPECT_TRUE(kept->persistent);
    EXPECT_EQ(ended->topDog, nullptr);
    EXPECT_NE(log->text().find("BF PR:   located step " + std::string(ended->id().chars()) +
                               " on the list of persistent top-dogs"),
              std::string::npos)
        << log->text();
    d.persistent_top_dogs.clear();
    delete gone;
    delete kept;
}

TEST_F(StartCollection, AVictimStillStartingWaitsOnceForItsStartToBeConfirmed)
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    cmStep* victim = booked_step(30, 1);
    victim->changeState(Step::STARTING);
    cmStep* first = booked_step(31, 1);
    cmStep* second = booked_step(32, 1);
    std::vector<cmStep*> direct = {victim}, indirect;
    c->lock.p();
    c->addStartingCMStep(first, direct, indirect);
    c->addStartingCMStep(second, direct, indirect);
    EXPECT_EQ(c->toBePreempted.size(), 1u);
    EXPECT_EQ(c->preemptPendingSet.size(), 1u);     // one container per victim
    EXPECT_TRUE(start_orders::codes().empty()) << "no order while it starts";
    // Listing it once more is refused with its line.
    c->addToBePreemptedStep(c->toBePreempted.front());
    EXPECT_EQ(c->toBePreempted.size(), 1u);
    EXPECT_NE(log->text().find("BF PR: ERROR tried adding duplicate step " + std::string(victim->id().chars()) +
                               " to to-be-preempted list"),
              std::string::npos);
    // Its start is confirmed: it leaves the list and its preemption is
    // ordered.
    victim->changeState(Step::RUNNING);
    daemon_object().enqueue_step(victim);
    c->startSuccessEventHandler(victim);
    EXPECT_TRUE(c->toBePreempted.empty());
    EXPECT_NE(log->text().find("startSuccessEventHandler() will preempt " + std::string(victim->id().chars())),
              std::string::npos);
    EXPECT_EQ(std::count(start_orders::codes().begin(), start_orders::codes().end(), CMD_PreemptJob), 1);
    EXPECT_EQ(victim->state(), Step::PREEMPT_PENDING);
    while (!c->startingList.empty())
        c->removeStartingCMStep(c->startingList.front());
    daemon_object().dequeue_step(victim);
    victim->removeMachines();
    victim->changeState(Step::COMPLETED);
    c->terminateSuccessEventHandler(victim);
    EXPECT_TRUE(c->preemptPendingSet.empty());
    c->lock.v();

    // A change made without the lock held for write is told.
    cmStep* late = booked_step(33, 1);
    std::vector<cmStep*> again = {late};
    c->addStartingCMStep(second, again, indirect);
    EXPECT_NE(log->text().find("the JobStartPreemptCollection lock is not held for write"), std::string::npos);
    c->lock.p();
    while (!c->startingList.empty())
        c->removeStartingCMStep(c->startingList.front());
    late->changeState(Step::COMPLETED);
    c->terminateSuccessEventHandler(late);
    c->lock.v();
}

TEST_F(StartCollection, TheTrackerLocksEachDistinctMachineOnceInNumberOrder)
{
    cmMachine* other = new cmMachine("coll.other");
    other->get_ref("test");
    cmStep* s = booked_step(40, 2);           // both nodes on m
    UiList<Node>::cursor_t nc = nullptr;
    s->nodes.next(nc)->addMachine(*other)->count = 1;
    std::vector<cmMachine*> locked = PreemptResourcesTracker::machinesOf(s);
    ASSERT_EQ(locked.size(), 2u);
    EXPECT_LT(locked[0]->machine_number, locked[1]->machine_number);
    PreemptResourcesTracker::lockMachinesOfStep(s);
    EXPECT_EQ(PreemptResourcesTracker::decreaseRealResourcesBy(s, PreemptResourcesTracker::ASSIGN_STEP), 1);
    EXPECT_EQ(PreemptResourcesTracker::decreaseRealResourcesBy(s, PreemptResourcesTracker::ASSIGN_STEP), 0);
    PreemptResourcesTracker::unlockMachinesOfStep(locked);
    EXPECT_EQ(m->runclasses["c1"].count, 2);
    EXPECT_EQ(other->runclasses["c1"].count, 1);
    s->decrement_count();
    EXPECT_EQ(m->runclasses["c1"].count, 0);
    s->removeMachines();
    other->rel_ref("test");
}

TEST_F(StartCollection, BookingTakesEachMachineOnceAndUnbookingTakesEverythingBack)
{
    cmMachine* other = new cmMachine("coll.book");
    other->get_ref("test");
    cmStep* s = unplaced_step(50, 2);
    // Node 0 on m and the other machine, node 1 on m again: m is in two
    // run lists and is locked once (a second lock would never return).
    Accumulator acc(2);
    acc.run_list[0].insert_last(allocation(m));
    acc.run_list[0].insert_last(allocation(other));
    acc.run_list[1].insert_last(allocation(m));
    VirtualSpaceTable& vs = virtual_spaces();
    vs.setCurrentRange(0, 0);
    hard.virtual_assign_step(s, &acc);
    EXPECT_FALSE(JobStartPreemptCollection::heldForWrite(m->cmLock));
    EXPECT_FALSE(JobStartPreemptCollection::heldForWrite(other->cmLock));
    EXPECT_EQ(vs.currentLast, 0);   // the step's window was restored
    UiList<Node>::cursor_t nc = nullptr;
    Node* n0 = s->nodes.next(nc);
    Node* n1 = s->nodes.next(nc);
    EXPECT_EQ(n0->machineCount(), 2);
    EXPECT_EQ(n1->machineCount(), 1);
    EXPECT_EQ(PreemptResourcesTracker::machinesOf(s).size(), 2u);

    // A usage recorded under the step on its machine goes with the plan.
    KwResource* r = new KwResource(string("tape"), 4);
    other->addResource(r);
    r->consume(1, s->id());
    hard.virtual_unassign_step(s);
    EXPECT_EQ(n0->machineCount(), 0);
    EXPECT_EQ(n1->machineCount(), 0);
    EXPECT_EQ(r->get_max_used(), 0u);
    other->rel_ref("test");
}

// A start that goes out books the floating licence its task asks for on
// the cluster, in the present and in the planning space alike; while it
// runs a second step asking for the licence waits for it, and the licence
// comes back once when the first step ends, however often it is released.
TEST_F(StartCollection, AStartedStepHoldsItsFloatingLicenceUntilItEnds)
{
    auto task_of_first_node = [](cmStep* s) {
        UiList<Task>::cursor_t tc = nullptr;
        return s->firstNode()->tasks.next(tc);
    };
    FloatingCluster fc("Licenses", 1);
    KwResource* lic = fc.resource;
    lic->_resource_type = KwResource::RESOURCE_FLOATING;
    Credential* cr = new Credential();
    cr->uname = "coll.u";
    job->credential(*cr);
    cmStep* first = booked_step(90, 1);
    task_of_first_node(first)->addResourceReq("Licenses", 1);
    cmStep* second = unplaced_step(91, 1);
    task_of_first_node(second)->addResourceReq("Licenses", 1);

    first->mplID(3);
    add_as_the_pass(first);
    ASSERT_EQ(start_orders::starts(), 1) << log->text();
    EXPECT_EQ(first->state(), Step::PENDING);
    EXPECT_EQ(lic->amountUsedByStep(first->id()), 1u);
    EXPECT_EQ(lic->current().getReal(), 1u);
    EXPECT_EQ(lic->current().getVirtual(0), 1u);
    // The daemon's report of the start books nothing more.
    first->increment_count();
    EXPECT_EQ(lic->current().getReal(), 1u);

    // Room for the second step's task on the machine, but not the licence.
    cls->num_node_avail.setReal(1);
    cls->num_init_avail.setReal(1);
    StepScheduleResult::setupScheduleResult(second);
    int maxNodes = INT_MAX, maxTasks = INT_MAX;
    string reasons;
    EXPECT_TRUE(hard.globalResource_check(second, maxNodes, maxTasks, reasons));
    const std::string why(reasons.chars());
    EXPECT_NE(why.find("Floating resources allow 0 tasks now, 1 needed for this step."), std::string::npos) << why;
    StepScheduleResult::transferScheduleResult(second);

    first->decrement_count();
    EXPECT_EQ(lic->amountUsedByStep(first->id()), 0u);
    EXPECT_EQ(lic->current().getReal(), 0u);
    EXPECT_EQ(lic->current().getVirtual(0), 0u);
    // A second release (the removal after the end) gives nothing back twice:
    // a licence another step holds stays held.
    lic->consume(1, string("coll.other"));
    first->decrement_count();
    EXPECT_EQ(lic->current().getReal(), 1u);
    lic->release(string("coll.other"));

    StepScheduleResult::setupScheduleResult(second);
    maxNodes = maxTasks = INT_MAX;
    string now;
    EXPECT_FALSE(hard.globalResource_check(second, maxNodes, maxTasks, now)) << now.chars();
    EXPECT_EQ(maxTasks, 1);
    StepScheduleResult::transferScheduleResult(second);
    cls->num_node_avail.setReal(0);
    cls->num_init_avail.setReal(0);
}

// A job query writes a step under the step's read lock; the cycle's
// booking replaces the step's node usages and machine list, so it waits
// until the writer is done instead of freeing the list under it.
TEST_F(StartCollection, BookingWaitsForAQueryWritingTheStep)
{
    cmStep* s = unplaced_step(60, 1);
    Accumulator acc(1);
    acc.run_list[0].insert_last(allocation(m));
    virtual_spaces().setCurrentRange(0, 0);

    s->readLock("query");
    std::atomic<int> booked{0};
    std::thread cycle([&] {
        hard.virtual_assign_step(s, &acc);
        booked = 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(booked.load(), 0) << "the booking went on while the step was being written";
    EXPECT_EQ(s->machineCount(), 0);
    s->unlock("query");
    cycle.join();
    EXPECT_EQ(booked.load(), 1);
    EXPECT_EQ(s->machineCount(), 1);
    // The booking gave the step's lock back.
    EXPECT_EQ(s->stepLock.shared_locks(), 0);
    EXPECT_FALSE(JobStartPreemptCollection::heldForWrite(s->stepLock));
    hard.virtual_unassign_step(s);
}

// The unbooking takes back what the plan recorded on the step's machines
// under their locks: a report holding a machine's lock holds it back.
TEST_F(StartCollection, UnbookingWaitsForAReportHoldingTheMachine)
{
    cmStep* s = unplaced_step(70, 1);
    Accumulator acc(1);
    acc.run_list[0].insert_last(allocation(m));
    virtual_spaces().setCurrentRange(0, 0);
    hard.virtual_assign_step(s, &acc);
    ASSERT_EQ(PreemptResourcesTracker::machinesOf(s).size(), 1u);

    m->lockMachine("report");
    std::atomic<int> unbooked{0};
    std::thread collection([&] {
        s->writeLock("collection");
        hard.virtual_unassign_step(s);
        s->unlock("collection");
        unbooked = 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(unbooked.load(), 0) << "the unbooking went on while a report held the machine";
    m->unlockMachine("report");
    collection.join();
    EXPECT_EQ(unbooked.load(), 1);
    EXPECT_EQ(s->machineCount(), 0);
    EXPECT_FALSE(JobStartPreemptCollection::heldForWrite(m->cmLock));
}

// The step-lock lines of a log, in order: "lock <id>", "release <id>",
// "lock null", "release null".
std::vector<std::string> step_lock_sequence(const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& line : lines_with(text, "Step")) {
        std::string::size_type at;
        if (line.find("Attempt to lock null Step") != std::string::npos) {
            out.push_back("lock null");
        } else if (line.find("Attempt to release lock on null Step") != std::string::npos) {
            out.push_back("release null");
        } else if ((at = line.find("Attempting to lock Step ")) != std::string::npos) {
            const std::string rest = line.substr(at + 24);
            out.push_back("lock " + rest.substr(0, rest.find(' ')));
        } else if ((at = line.find("Releasing lock on Step ")) != std::string::npos) {
            const std::string rest = line.substr(at + 23);
            out.push_back("release " + rest.substr(0, rest.find(' ')));
        }
    }
    return out;
}

// A starting step's victims are locked for write in list order and let go
// in the same order, the step its caller holds already left out and a
// null victim only traced; the tracker's locking form by extra takes the
// starting step's lock first and lets go of it last.
TEST_F(StartCollection, TheExtraLocksTheVictimsInListOrderLeavingOutTheCallersStep)
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    cmStep* a = booked_step(80, 1);
    cmStep* b = booked_step(81, 1);
    cmStep* held = booked_step(82, 1);
    cmStep* s = booked_step(83, 1);
    const std::string A = a->id().chars(), B = b->id().chars(), H = held->id().chars(), S = s->id().chars();
    StartingCMStepContainer start(s, StartingCMStepContainer::TERMINATE, 0);
    PreemptPendingSet victims;
    PreemptPendingCMStepContainer* none = new PreemptPendingCMStepContainer(nullptr);
    for (PreemptPendingCMStepContainer* v :
         {new PreemptPendingCMStepContainer(a), none, new PreemptPendingCMStepContainer(held),
          new PreemptPendingCMStepContainer(b)})
        start.directDependencies.push_back(victims.insert(v).first);

    held->writeLock("test");
    std::unique_ptr<TempLogFile> locks(new TempLogFile("vorax-extra-locks", D_LOCKING, 0));
    start.lock_p_steps(held);
    EXPECT_TRUE(JobStartPreemptCollection::heldForWrite(a->stepLock));
    EXPECT_TRUE(JobStartPreemptCollection::heldForWrite(b->stepLock));
    EXPECT_FALSE(JobStartPreemptCollection::heldForWrite(s->stepLock)) << "the starting step is not a victim";
    start.unlock_p_steps(held);
    EXPECT_FALSE(JobStartPreemptCollection::heldForWrite(a->stepLock));
    EXPECT_FALSE(JobStartPreemptCollection::heldForWrite(b->stepLock));
    EXPECT_TRUE(JobStartPreemptCollection::heldForWrite(held->stepLock)) << "the caller's lock is the caller's";
    EXPECT_EQ(step_lock_sequence(locks->text()),
              (std::vector<std::string>{"lock " + A, "lock null", "lock " + B, "release " + A, "release null",
                                        "release " + B}));

    // The starting step's own lock: taken unless it is the caller's; a
    // container of no step only traces.
    locks.reset();
    locks.reset(new TempLogFile("vorax-extra-locks", D_LOCKING, 0));
    start.lock_step(held);
    EXPECT_TRUE(JobStartPreemptCollection::heldForWrite(s->stepLock));
    start.unlock_step(held);
    start.lock_step(s);
    start.unlock_step(s);
    StartingCMStepContainer nobody(nullptr, StartingCMStepContainer::TERMINATE, 0);
    nobody.lock_step(nullptr);
    nobody.unlock_step(nullptr);
    EXPECT_EQ(step_lock_sequence(locks->text()),
              (std::vector<std::string>{"lock " + S, "release " + S, "lock null", "release null"}));

    // The locking form by extra: the starting step, then its victims (the
    // caller's left out), then their release in list order, the step last.
    start.directDependencies.remove(victims.find(none));
    virtual_spaces().setCurrentRange(0, 0);
    c->lock.p();
    for (bool giveBack : {false, true}) {
        SCOPED_TRACE(giveBack ? "increase" : "decrease");
        locks.reset();
        locks.reset(new TempLogFile("vorax-extra-locks", D_LOCKING, 0));
        if (giveBack)
            PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(&start, held);
        else
            PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(&start, held);
        EXPECT_EQ(step_lock_sequence(locks->text()),
                  (std::vector<std::string>{"lock " + S, "lock " + A, "lock " + B, "release " + A, "release " + B,
                                            "release " + S}));
    }
    c->lock.v();
    locks.reset();
    held->unlock("test");
    start.directDependencies.clear();
    for (PreemptPendingCMStepContainer* v : victims)
        delete v;
}

// What a waiting start sets aside in the planning spaces beyond what its
// victims give up is given back and taken anew as they go, with a gone
// victim's share as it was taken off: once the start goes out, V0 is what
// the start alone would have left (every count as the real layer says).
// The extra is never taken twice nor given back twice.
TEST_F(StartCollection, TheExtraOfAWaitingStartLeavesV0AsTheStartAloneWouldOnceItGoesOut)
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    cm& d = daemon_object();
    VirtualSpaceTable& vs = virtual_spaces();
    m->runclasses["c1"].max = 4;
    // V0 less the real layer, per amount the extra moves.
    auto gaps = [&]() {
        std::vector<int> g;
        for (ResourceAmount<int>* x :
             std::vector<ResourceAmount<int>*>{&m->tasks_running, &m->steps_running, &m->runclasses["c1"].count,
                                               &owner->cur_total_tasks, &cls->cur_total_tasks, &uclass->cur_total_tasks})
            g.push_back(x->getVirtual(0) - x->getReal());
        return g;
    };
    const std::vector<int> level(6, 0);
    // A victim ends as the status handlers end it: its share goes back
    // to the real layer, it leaves its machines, then the two phases.
    auto end = [&](cmStep* v) {
        c->lock.p();
        d.dequeue_step(v);
        v->writeLock("test");
        v->decrement_count();
        v->removeMachines();
        v->changeState(Step::COMPLETED);
        StartingList::iterator waiter = c->terminateSuccessEventHandler(v);
        v->unlock("test");
        EXPECT_NE(waiter, c->startingList.end());
        c->postTerminateSuccessEventHandler(v, waiter);
        c->lock.v();
    };
    // A victim is suspended: it gives its share back and keeps its
    // machines; the next cycle's first pass drops it from the start.
    auto suspend = [&](cmStep* v) {
        c->lock.p();
        d.dequeue_step(v);
        v->writeLock("test");
        v->changeState(Step::PREEMPTED);
        v->preempt_used_resources();
        v->unlock("test");
        d.enqueue_step(v);
        v->writeLock("test");
        c->preemptSuccessEventHandler(v);
        v->unlock("test");
        c->lock.v();
        c->removePreemptSuccessCMSteps();
    };
    int number = 90;
    for (bool suspended : {false, true}) {
        SCOPED_TRACE(suspended ? "the first victim is suspended" : "the first victim ends");
        vs.startCycle(Timer::now());
        start_orders::reset();
        // Two running victims of one task each, charged on m.
        cmStep* a = booked_step(number++, 1);
        cmStep* b = booked_step(number++, 1);
        for (cmStep* v : {a, b}) {
            v->step_sequence = v->number;   // the preempted index orders by it
            v->increment_count();
            v->changeState(Step::RUNNING);
            d.enqueue_step(v);
        }
        // The start needs three tasks on m.
        cmStep* s = booked_step(number++, 3);
        ASSERT_EQ(gaps(), level);
        const std::string::size_type from = log->text().size();

        c->lock.p();
        std::vector<cmStep*> direct = {a, b}, indirect;
        c->addStartingCMStep(s, direct, indirect);
        ASSERT_EQ(c->startingList.size(), 1u);
        StartingCMStepContainer* waiting = c->startingList.front();
        EXPECT_EQ(a->state(), Step::PREEMPT_PENDING);
        // Three tasks less the victims' two.
        EXPECT_EQ(gaps(), (std::vector<int>{1, 1, 1, 1, 1, 1}));
        EXPECT_EQ(vs.currentFirst, 0);
        EXPECT_EQ(vs.currentLast, 0);
        EXPECT_EQ(log->text().find("Internal Error", from), std::string::npos) << log->text().substr(from);

        // Taken once only.
        PreemptResourcesTracker::decreaseVirtualResourcesByExtra(waiting);
        c->lock.v();
        EXPECT_EQ(gaps(), (std::vector<int>{1, 1, 1, 1, 1, 1}));
        const std::string::size_type refused = log->text().size();
        EXPECT_NE(log->text().find("the extra of step " + std::string(s->id().chars()) +
                                       " is set aside already; it is not taken again.",
                                   from),
                  std::string::npos);

        // One victim goes: the start waits for the other, and needs all
        // but that one's task.
        if (suspended)
            suspend(a);
        else
            end(a);
        ASSERT_EQ(c->startingList.size(), 1u);
        EXPECT_EQ(start_orders::starts(), 0);
        EXPECT_EQ(waiting->directDependencies.size(), 1u);
        EXPECT_EQ(gaps(), (std::vector<int>{2, 2, 2, 2, 2, 2}));

        // The last one ends: the extra is given back and the start goes
        // out, charged once.
        end(b);
        EXPECT_EQ(start_orders::starts(), 1);
        EXPECT_EQ(s->state(), Step::PENDING);
        EXPECT_TRUE(c->startingList.empty());
        EXPECT_TRUE(c->preemptPendingSet.empty());
        EXPECT_EQ(m->tasks_running.getReal(), 3);
        EXPECT_EQ(gaps(), level);
        EXPECT_EQ(log->text().find("Internal Error", refused), std::string::npos) << log->text().substr(refused);
        s->decrement_count();
        ASSERT_EQ(m->tasks_running.getReal(), 0);
    }
}

// While it waits, a start is a holder of the cycle's availability space
// from V0 to its expected end: a planning space walked past that end has
// its extra back, V0 keeps it set aside, and the collection's own give-back
// when the start goes out is still whole. Gone out, the started step holds
// its machines there instead.
TEST_F(StartCollection, AWaitingStartHoldsItsExtraInTheAvailabilitySpaceUntilItGoesOut)
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    cm& d = daemon_object();
    VirtualSpaceTable& vs = virtual_spaces();
    m->runclasses["c1"].max = 4;
    vs.startCycle(Timer::now());
    d.deleteClusterAvailabilityVSpace();
    ClusterAvailabilityVSpace* cas = d.getClusterAvailabilityVSpace();
    cmStep* a = booked_step(120, 1);
    a->increment_count();
    a->changeState(Step::RUNNING);
    d.enqueue_step(a);
    cmStep* s = booked_step(121, 3);
    const std::string::size_type from = log->text().size();
    c->lock.p();
    std::vector<cmStep*> direct = {a}, indirect;
    c->addStartingCMStep(s, direct, indirect);
    const int i = cas->findStartingCMStepContainer(s);
    ASSERT_GE(i, 0);
    auto* held = dynamic_cast<ResourceUpdatingStartingCMStepContainer*>(cas->at(i));
    ASSERT_NE(held, nullptr);
    const long v0 = vs.startTime(0);
    EXPECT_EQ(held->getStartTime(), v0);
    EXPECT_EQ(held->getExpectedEndTime(), s->expectedEndTime(v0));
    EXPECT_EQ(held->preemptMethod, PreemptResourcesTracker::TERMINATE);
    // Three tasks less the victim's one are set aside in V0; a space past
    // the start's end has them back.
    const int k = hard.addVirtualSpace(held->getExpectedEndTime() + 10);
    ASSERT_GT(k, 0);
    EXPECT_EQ(m->tasks_running.getVirtual(0) - m->tasks_running.getReal(), 2);
    EXPECT_EQ(m->tasks_running.getVirtual(k) - m->tasks_running.getReal(), 0);
    // The victim ends: the start goes out, charged once, V0 level with the
    // real layer, and it holds its machines in the space as a step.
    d.dequeue_step(a);
    a->writeLock("test");
    a->decrement_count();
    a->removeMachines();
    a->changeState(Step::COMPLETED);
    StartingList::iterator waiter = c->terminateSuccessEventHandler(a);
    a->unlock("test");
    c->postTerminateSuccessEventHandler(a, waiter);
    c->lock.v();
    EXPECT_EQ(s->state(), Step::PENDING);
    EXPECT_EQ(m->tasks_running.getReal(), 3);
    EXPECT_EQ(m->tasks_running.getVirtual(0), m->tasks_running.getReal());
    EXPECT_EQ(cas->findStartingCMStepContainer(s), -1);
    EXPECT_GE(cas->findCMStepContainer(s), 0);
    EXPECT_EQ(log->text().find("Internal Error", from), std::string::npos) << log->text().substr(from);
    EXPECT_EQ(log->text().find("did not find", from), std::string::npos) << log->text().substr(from);
    d.deleteClusterAvailabilityVSpace();
    vs.startCycle(Timer::now());
    s->decrement_count();
}

// Whether every lock of `other` in a step-lock sequence is taken while
// `held` is held.
bool locked_only_inside(const std::vector<std::string>& seq, const std::string& held, const std::string& other)
{
    int depth = 0, inside = 0;
    for (const std::string& e : seq) {
        if (e == "lock " + held)
            depth++;
        else if (e == "release " + held)
            depth--;
        else if (e == "lock " + other) {
            if (depth <= 0)
                return false;
            inside++;
        }
    }
    return inside > 0;
}

// A victim reported suspended (PreemptedJob) or vacated (JobVacated) lets
// the start waiting for it go out while the notice's work holds the
// victim for write: the collection reads the victim as the caller's own.
TEST_F(StartCollection, AVictimsNoticeHoldsTheVictimWhileItsWaitingStartGoesOut)
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    cm& d = daemon_object();
    struct Row {
        const char* what;
        void (*work)(cmStep*);
        int after;   // the victim's state after the notice
    } rows[] = {
        {"PreemptedJob", &JobPreemptedInboundTransaction::do_work, Step::PREEMPTED},
        {"JobVacated", &JobVacatedCommand::do_work, Step::IDLE},
    };
    // A vacated victim is filed Idle again, among its owner's steps.
    owner->total_steps = 1;
    group->total_steps = 1;
    int number = 120;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        start_orders::reset();
        virtual_spaces().startCycle(Timer::now());
        cmStep* victim = booked_step(number++, 1);
        victim->step_sequence = victim->number;   // the preempted index orders by it
        victim->increment_count();
        victim->changeState(Step::RUNNING);
        d.enqueue_step(victim);
        cmStep* s = booked_step(number++, 1);
        std::vector<cmStep*> direct = {victim}, indirect;
        c->lock.p();
        c->addStartingCMStep(s, direct, indirect);
        ASSERT_EQ(victim->state(), Step::PREEMPT_PENDING);
        ASSERT_EQ(c->startingList.size(), 1u);
        const std::string V = victim->id().chars(), S = s->id().chars();

        std::unique_ptr<TempLogFile> locks(new TempLogFile("vorax-notice-locks", D_LOCKING, 0));
        r.work(victim);
        const std::vector<std::string> seq = step_lock_sequence(locks->text());
        locks.reset();
        c->lock.v();
        EXPECT_TRUE(locked_only_inside(seq, V, S)) << "the start went out with its victim not held";
        EXPECT_FALSE(JobStartPreemptCollection::heldForWrite(victim->stepLock));
        EXPECT_FALSE(JobStartPreemptCollection::heldForWrite(s->stepLock));
        EXPECT_EQ(victim->state(), r.after);
        EXPECT_EQ(start_orders::starts(), 1);
        EXPECT_EQ(s->state(), Step::PENDING);
        EXPECT_TRUE(c->startingList.empty());
        EXPECT_TRUE(c->preemptPendingSet.empty());
        s->decrement_count();
        s->removeMachines();
        victim->decrement_count();
    }
}

// A waiting start reported preempted itself is handled under the write
// lock its caller holds: the handler takes it neither for the give-back
// nor for the unplanning, and the start leaves the collection unplanned.
TEST_F(StartCollection, AWaitingStartReportedPreemptedIsHandledUnderItsCallersLock)
{
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    cm& d = daemon_object();
    virtual_spaces().startCycle(Timer::now());
    cmStep* victim = booked_step(130, 1);
    victim->increment_count();
    victim->changeState(Step::RUNNING);
    d.enqueue_step(victim);
    cmStep* s = booked_step(131, 1);
    std::vector<cmStep*> direct = {victim}, indirect;
    c->lock.p();
    c->addStartingCMStep(s, direct, indirect);
    ASSERT_EQ(c->startingList.size(), 1u);
    ASSERT_EQ(s->firstNode()->machineCount(), 1);

    // A second take of a lock its thread holds ends the daemon.
    s->writeLock("status");
    c->preemptSuccessEventHandler(s);
    s->unlock("status");
    c->lock.v();
    EXPECT_FALSE(JobStartPreemptCollection::heldForWrite(s->stepLock));
    EXPECT_TRUE(c->startingList.empty());
    EXPECT_EQ(s->waitingToStart, 0);
    EXPECT_EQ(s->firstNode()->machineCount(), 0) << "its plan is removed";
    EXPECT_EQ(start_orders::starts(), 0);
    EXPECT_NE(log->text().find("located step " + std::string(s->id().chars()) + " state Idle in starting list"),
              std::string::npos);
    // The victim's container stays: its order went out.
    EXPECT_EQ(c->preemptPendingSet.size(), 1u);
    c->lock.p();
    d.dequeue_step(victim);
    victim->writeLock("test");
    victim->decrement_count();
    victim->removeMachines();
    victim->changeState(Step::COMPLETED);
    c->terminateSuccessEventHandler(victim);
    victim->unlock("test");
    c->lock.v();
    EXPECT_TRUE(c->preemptPendingSet.empty());
}

TEST(ConsumableRequirements, ARequirementOfZeroConsumesNothing)
{
    KwMachine m;
    m.addResource(new KwResource(string("licence"), 0));
    Node* n = new Node();
    n->get_ref("test");
    Task* t = new Task();
    t->numTasks = 1;
    t->addResourceReq("licence", 0);
    n->addTask(t);
    EXPECT_TRUE(ConsumableResolver::perTaskRequirements(n).empty());
    EXPECT_EQ(ConsumableResolver::resolveHowManyResources(n, ConsumableResolver::RESOLVE_NOW, &m), 2147483647);
    EXPECT_EQ(ConsumableResolver::resolveResources(n, ConsumableResolver::RESOLVE_NOW, &m, 5), 0);
    t->addResourceReq("licence", 1);
    EXPECT_EQ(ConsumableResolver::resolveHowManyResources(n, ConsumableResolver::RESOLVE_NOW, &m), 0);
    EXPECT_EQ(ConsumableResolver::resolveResources(n, ConsumableResolver::RESOLVE_NOW, &m, 1), -1);
    n->rel_ref("test");
}

}  // namespace
