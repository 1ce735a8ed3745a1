// The daemon object's frame services: the message objects it registers,
// the job-start/preemption collection under the backfill scheduler, the
// per-share figures of fair share, the filing of steps (deferral, queued
// and not-queued counts), machine numbers and the machine refresh.
#include <gtest/gtest.h>

#include <cfloat>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include "model/class_rec.h"
#include "model/group_rec.h"
#include "preempt/job_start_preempt_collection.h"
#include "scaleacross/meta_data.h"
#include "scheduler/hard.h"
#include "scheduler/scheduler.h"
#include "model/user_rec.h"
#include "cm/cm.h"
#include "fairshare/cm_fair_share.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "kwapi/config/config_store.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "foundation/log/kw_printer.h"
#include "records/machine/machine.h"
#include "records/job/node.h"
#include "records/job/reservation.h"
#include "records/job/step_vars.h"

namespace {

// Built on the first call and never deleted, so the queues, counters and settings of this object
// carry over from one test to the next. That is why tests below take their steps off the queues
// again and put back the scheduler or the cycle delay they replaced.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// A log file with the given debug flags for the length of a test.
class CmFrame : public ::testing::Test {
protected:
    // The daemon object is made before the log file is opened, so lines written by its constructor
    // stay out of the text that a test counts. Each test starts with a new log file.
    void SetUp() override
    {
        daemon_object();
        log.reset(new TempLogFile("vorax-cm-frame", D_ALWAYS | D_LOCKING | D_FULLDEBUG | D_NEGOTIATE, D_FAIRSHARE_HI));
    }
    void TearDown() override { log.reset(); }
    // Returns everything logged since the file was opened. A check on one call therefore either
    // looks for a text that can occur only once or compares the count before and after.
    std::string logText() { return log->text(); }

    std::unique_ptr<TempLogFile> log;
};

TEST_F(CmFrame, TheScaleAcrossMessageObjectsAreBuiltFromTheirTypeNumbers)
{
    // The numbers run from 156 to 175 without 159, which the last line of the test checks as a
    // number that no object answers to.
    struct { int type; const char* name; } cases[] = {
        {158, "MetaResourceAllocation"}, {156, "TaskAllocation"}, {157, "TaskNodeAllocation"},
        {160, "MetaData"}, {161, "MetaOrder"}, {170, "MetaResponse"},
        {162, "MetaOrderForScheduling"}, {171, "MetaResponseForScheduling"}, {164, "MetaOrderAssignResources"},
        {163, "MetaOrderUnassignResources"}, {165, "MetaOrderStartStep"}, {166, "MetaOrderScheduleMaxSubStep"},
        {167, "MetaOrderSynchronize"}, {168, "MetaOrderUnSynchronize"}, {169, "MetaOrderSchedulingAid"},
        {172, "MetaResponseStepArrived"}, {173, "MetaResponseMaxSubStep"}, {174, "MetaResponseSchedulingAid"},
        {175, "MetaResponseSynchronize"},
    };
    for (auto& c : cases) {
        Context* o = context_factory().allocate(static_cast<KW_Type>(c.type));
        ASSERT_NE(o, nullptr) << c.type;
        EXPECT_EQ(static_cast<int>(o->sub_type()), c.type);
        EXPECT_STREQ(static_cast<const Context*>(o)->type_name(), c.name);
        // Fast form only: received lists always append, every one is sent.
        auto slots = [&](auto* m) {
            // A dynamic_cast to the wrong class arrives here as null. The assertion then leaves
            // only the lambda, so the loop still deletes the object and goes on to the next type.
            ASSERT_NE(m, nullptr) << c.name;
            EXPECT_EQ(m->matches(nullptr), 0);
            EXPECT_EQ(m->enableRoute(), 1);
            Element* k = m->key();
            ASSERT_NE(k, nullptr);
            k->deallocate();
        };
        // 156 and 157 are both checked as TaskAllocation, and everything from 160 up as MetaData,
        // so the specialised orders and responses must derive from that class. The cast checks the
        // real class, which the type number and the name alone do not prove.
        if (c.type == 158)
            slots(dynamic_cast<MetaResourceAllocation*>(o));
        else if (c.type < 158)
            slots(dynamic_cast<TaskAllocation*>(o));
        else
            slots(dynamic_cast<MetaData*>(o));
        delete o;
    }
    EXPECT_EQ(context_factory().allocate(static_cast<KW_Type>(159)), nullptr);
}

TEST_F(CmFrame, UpdatesUnderTheBackfillSchedulerRunInsideTheCollectionLock)
{
    cm& d = daemon_object();
    Scheduler* saved = d.scheduler;
    d.scheduler = new Hard();
    // The collection is a process-wide object that may or may not exist by now. Deleting it must
    // also reset the static pointer, since the checks below use null to mean that it has not been
    // created yet.
    delete JobStartPreemptCollection::me;
    ASSERT_EQ(JobStartPreemptCollection::me, nullptr);

    // Nothing pending: the queues lock is not even asked for.
    d.processPendingWork();
    EXPECT_EQ(occurrences(logText(), "Update Queues lock requested for void cm::processPendingWork()"), 0);
    EXPECT_EQ(JobStartPreemptCollection::me, nullptr);

    cmStep* s = new cmStep("bf.1.0");
    // Two references, because processing the update gives one back. "keep" holds the step alive
    // afterwards, so that display_ref can be read and must be exactly 1.
    s->get_ref("keep");
    s->get_ref("update");
    d.pendingStatusUpdate(s, CMD_PreemptedJob);
    d.processPendingWork();
    ASSERT_NE(JobStartPreemptCollection::me, nullptr);
    std::string text = logText();
    // The order of events is proved by positions in the log text: lock obtained, update applied,
    // lock released. The step was never made preempt pending, so applying the command leaves the
    // "not found" line, which serves as the middle mark.
    size_t got = text.find("Got JobStartPreemptCollection write lock");
    size_t applied = text.find("Step bf.1.0 not found in preempt pending state by JobPreempted command.");
    size_t released = text.find("Releasing lock on JobStartPreemptCollection");
    ASSERT_NE(got, std::string::npos) << text;
    ASSERT_NE(applied, std::string::npos) << text;
    ASSERT_NE(released, std::string::npos) << text;
    EXPECT_LT(got, applied);
    EXPECT_LT(applied, released);
    EXPECT_EQ(s->display_ref(), 1);
    s->rel_ref("keep");

    delete d.scheduler;
    d.scheduler = saved;
}

TEST_F(CmFrame, PerShareFiguresFollowIntervalCountAndShares)
{
    cm& d = daemon_object();
    // The first row works out as 168 * 10 * 1200 / 100 = 20160, a change from 0. The second starts
    // from that same value and must stay silent. With 0 shares there is nothing to divide by, and
    // the figure becomes DBL_MAX.
    struct {
        int shares, interval, procs;
        double before, after;
        bool changedLine;
    } cases[] = {
        {100, 168, 10, 0.0, 168.0 * 10 * 1200.0 / 100, true},
        {100, 168, 10, 168.0 * 10 * 1200.0 / 100, 168.0 * 10 * 1200.0 / 100, false},   // unchanged: no line
        {0, 168, 10, 5.0, DBL_MAX, true},                                             // no shares
    };
    for (auto& c : cases) {
        FairShare::fair_share_total_shares = c.shares;
        FairShare::fair_share_interval = c.interval;
        cmFairShare::number_of_processors = c.procs;
        cmFairShare::cpu_per_share = c.before;
        int before = occurrences(logText(), "cpu_per_share has changed");
        int summaries = occurrences(logText(), "FAIRSHARE: cm::config: number_of_processors=");
        d.refreshFairShareFigures("cm::config");
        // The doubles are compared exactly, so the expected values are written as the same product
        // and quotient instead of a rounded number.
        EXPECT_EQ(cmFairShare::cpu_per_share, c.after) << c.shares;
        EXPECT_EQ(occurrences(logText(), "cpu_per_share has changed") - before, c.changedLine ? 1 : 0) << c.shares;
        // The summary line is written on every refresh, even when the figure has not changed.
        EXPECT_EQ(occurrences(logText(), "FAIRSHARE: cm::config: number_of_processors=") - summaries, 1);
    }
    EXPECT_NE(logText().find("total_effective_cpu = 0 seconds"), std::string::npos) << logText();
}

TEST_F(CmFrame, FairShareIsInForceOnlyWithShares)
{
    std::string path = make_temp_file("vorax-cm-fs");
    const char* tmpl = path.c_str();
    struct { const char* lines; int on; } cases[] = {
        {"FAIR_SHARE_TOTAL_SHARES = 0\n", 0},
        {"FAIR_SHARE_TOTAL_SHARES = 40\nFAIR_SHARE_INTERVAL = 24\n", 1},
    };
    for (auto& c : cases) {
        { std::ofstream(tmpl) << c.lines; }
        // The stream above sits in its own block, so the file is flushed and closed before it is
        // read here. Both rows reuse one path, and opening the stream truncates the earlier text.
        ASSERT_TRUE(ConfigStore::instance().load(tmpl, 0));
        FairShare::readConfiguration();
        EXPECT_EQ(FairShare::isOn.load(), c.on) << c.lines;
    }
    // Only the second row sets an interval, so 24 shows that its file was the last one read.
    EXPECT_EQ(FairShare::fair_share_interval.load(), 24);
    unlink(tmpl);
}

TEST_F(CmFrame, AnIdleStepWithAStartDateAheadIsDeferred)
{
    cm& d = daemon_object();
    int now = static_cast<int>(time(nullptr));
    // One start date an hour ahead, one already past and 0 for none. The hour leaves ample room
    // for the clock to move on between taking the time and filing the step.
    struct { int start; int deferred; } cases[] = {{now + 3600, 1}, {now - 10, 0}, {0, 0}};
    int n = 0;
    for (auto& c : cases) {
        std::string id = "defer." + std::to_string(n++) + ".0";
        cmStep* s = new cmStep(id.c_str());
        s->get_ref("test");
        s->step_sequence = ++cmStep::GlobalStepCnt;
        StepVars* v = new StepVars();
        v->startdate = c.start;
        s->stepVars(v);
        // 77 is neither a start date nor 0, so both outcomes show that filing the step wrote the
        // field: the start date when deferred, 0 when idle.
        s->deferred_until = 77;
        d.enqueue_step(s);
        if (c.deferred) {
            EXPECT_EQ(s->state(), Step::DEFERRED);
            EXPECT_EQ(s->deferred_until, c.start);
            EXPECT_EQ(d.deferredQueue.first_entry(), s);
            EXPECT_EQ(occurrences(logText(), "Step " + id + " enqueued DEFERRED,start time"), 1);
            // The step has to leave the queue before the next row, which expects the deferred
            // queue to be empty.
            d.dequeue_step(s);
            EXPECT_EQ(d.deferredQueue.first_entry(), nullptr);
        } else {
            EXPECT_EQ(s->state(), Step::IDLE);
            EXPECT_EQ(s->deferred_until, 0);
            EXPECT_EQ(d.deferredQueue.first_entry(), nullptr);
            d.dequeue_step(s);
        }
        s->rel_ref("test");
    }
}

// A released step is counted as queued where there is room and kept as not
// queued, with its reasons, where there is none; the group check later
// admits it once the group has room again.
TEST_F(CmFrame, AddToUserCountsOrHoldsBackAndTheGroupCheckAdmitsLater)
{
    cm& d = daemon_object();
    // The admission's lines are queue lines.
    log.reset();
    // The fixture's log does not include D_QUEUE, so it is replaced. The old log is closed in a
    // separate step first, because a single reset would construct the new one before destroying
    // the old.
    log.reset(new TempLogFile("vorax-cm-frame-queue", D_ALWAYS | D_QUEUE, 0));
    // -1 sets no limit and 0 leaves no room for even one step. The last row hits two limits at
    // once and expects both bits, so the admission must not stop at the first limit that fails.
    struct {
        int userMax, groupMax, classMax;
        unsigned int reasons;
    } cases[] = {
        {-1, -1, -1, 0},
        {0, -1, -1, STEP_MAXQUEUED_USER},
        {-1, 0, -1, STEP_MAXQUEUED_GROUP},
        {-1, -1, 0, STEP_MAXQUEUED_CLASS},
        {0, 0, -1, STEP_MAXQUEUED_USER | STEP_MAXQUEUED_GROUP},
    };
    ClassRec cls("small");
    int n = 0;
    for (auto& c : cases) {
        UserRec user("bob", c.userMax, -1);
        GroupLimits l;
        l.maxqueued = c.groupMax;
        GroupRec group("staff", l);
        AuxClassRec uclass(&cls, step_prio_compare);
        uclass.max_steps_queued = c.classMax;
        cmStep s(("add." + std::to_string(n++) + ".0").c_str());
        s.get_ref("test");   // held as the step index holds it
        s.user_rec = &user;
        s.group_rec = &group;
        s.class_rec = &cls;
        s.uclass_rec = &uclass;
        s.gclass_rec = group.get_gclass(&cls);
        user.total_steps = group.total_steps = 1;   // the step is known to both
        d.add_to_user(&s);
        // n was already incremented when the step was named, so the number in a failure message
        // counts the rows from 1.
        EXPECT_EQ(s.stepFlags & STEP_NOT_QUEUED_REASONS, c.reasons) << n;
        // Admission is all or nothing. In the row with only the group full, the user and class
        // counts stay at 0 too, although they have room, and the step is put on the not-queued
        // lists of both its user class and its group class.
        int queued = c.reasons == 0 ? 1 : 0;
        EXPECT_EQ(user.steps_queued, queued) << n;
        EXPECT_EQ(group.steps_queued, queued) << n;
        EXPECT_EQ(uclass.steps_queued, queued) << n;
        EXPECT_EQ(static_cast<int>(uclass.notQueued().size()), 1 - queued) << n;
        EXPECT_EQ(static_cast<int>(s.gclass_rec->notQueued().size()), 1 - queued) << n;

        // Only the row held back by the group alone can be admitted this way; in the last row the
        // user limit would still stand. With the maximum raised to 1, the admitted step fills the
        // group at once, hence GROUP_FULL with a count of 1.
        if (c.reasons == STEP_MAXQUEUED_GROUP) {
            group.max_steps_queued = 1;   // room again
            group.check_maxqueued_group();
            EXPECT_EQ(s.stepFlags & STEP_NOT_QUEUED_REASONS, 0u);
            EXPECT_EQ(group.steps_queued, 1);
            EXPECT_TRUE(s.gclass_rec->notQueued().empty());
            EXPECT_TRUE(group.flags & GroupRec::GROUP_FULL);
            EXPECT_TRUE(s.onIdlePath) << "the admitted step waits for the scheduler";
            // The step is a local of this loop, so the daemon's queue must let go of it before the
            // row ends.
            d.dequeue_step(&s);
        }
        // The step and its records are destroyed at the end of the row, so the lists are emptied
        // first. The group class record is deleted by hand, and the group's collection is then
        // cleared so that it keeps no pointer to it.
        uclass.removeNotQueued(&s);
        s.gclass_rec->removeNotQueued(&s);
        delete s.gclass_rec;
        group.gclasses.clear();
    }
    // The two user lines come from rows 2 and 5, the two group lines from rows 3 and 5, and the
    // class line from row 4.
    EXPECT_EQ(occurrences(logText(), "not queued; user bob at max queued.\n"), 2);
    EXPECT_EQ(occurrences(logText(), "not queued; group staff at max queued.\n"), 2);
    EXPECT_EQ(occurrences(logText(), "not queued; user bob at max queued for class small.\n"), 1);
    // Each admission tests the user and the group, and each test writes its
    // line first.
    EXPECT_GE(occurrences(logText(), "test_maxqueued(0): user bob ("), n);
    EXPECT_GE(occurrences(logText(), "test_maxqueued(0): group staff ("), n);
}

TEST_F(CmFrame, ReleasingAStepWithoutChargesDropsItsMachinesOnly)
{
    cmStep s("rel.1.0");
    Node* node = new Node();
    s.addNode(node);
    cmMachine* m = new cmMachine("relnode");
    // This reference keeps the machine alive after the step's node drops it, until the test
    // releases it at the end.
    m->get_ref("test");
    node->addMachine(*m);
    ASSERT_EQ(node->machineCount(), 1);
    // The step was never charged for anything, so this call only logs that fact. Taking the
    // machines off the node is left to removeMachines.
    s.decrement_count();
    EXPECT_EQ(occurrences(logText(), "Step rel.1.0 does not consume real resources. No action taken."), 1);
    s.removeMachines();
    EXPECT_EQ(node->machineCount(), 0);
    m->rel_ref("test");
}

TEST_F(CmFrame, MachinesTakeConsecutiveNumbersAndTheirSlots)
{
    cm& d = daemon_object();
    cmMachine* a = new cmMachine("num-a");
    cmMachine* b = new cmMachine("num-b");
    a->get_ref("test");
    b->get_ref("test");
    // Numbers are compared with each other and not with fixed values, since earlier tests in the
    // same process may already have created machines.
    EXPECT_EQ(b->machine_number, a->machine_number + 1);
    EXPECT_EQ(d.nextMachineNumber, b->machine_number + 1);
    EXPECT_EQ(d.machinesByNumber[a->machine_number], a);
    EXPECT_EQ(d.machinesByNumber[b->machine_number], b);
    a->cmInit(a->name);
    EXPECT_NE(logText().find("Machine Number index is " + std::to_string(a->machine_number) +
                             ", adapter list size is 0"),
              std::string::npos);
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST_F(CmFrame, ConfigCopiesMachineSettingsOfCurrentMachinesOnly)
{
    cm& d = daemon_object();
    cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine("refresh-node"));
    ASSERT_NE(m, nullptr);
    // The order of the rows matters. The second leaves a copy of 7 and a cleared flag, and the
    // third expects exactly those to survive.
    struct { int current; int exclusive; int copy; bool flag; } cases[] = {
        {1, 1, 7, true},
        {1, 0, 7, false},
        {0, 1, 7, false},   // an earlier configuration's machine keeps its copies
    };
    for (auto& c : cases) {
        // A machine is current when its count equals the global configuration count; one less
        // makes it belong to an earlier configuration.
        m->configCount = c.current ? KwConfig::global_config_count : KwConfig::global_config_count - 1;
        m->max_jobs_scheduled = 7;
        m->master_node_exclusive = c.exclusive;
        // With 99 as the setting, a refresh that wrongly copied it would show up against the 7
        // kept from the row before.
        if (!c.current) m->max_jobs_scheduled = 99;
        d.refreshMachines(cm::REFRESH_CONFIG_COPIES, "test", cm::SEND_STATUS_LOCK_TEXTS);
        EXPECT_EQ(m->workingMaxJobsScheduled, c.copy);
        EXPECT_EQ((m->stateFlags & cmMachine::MASTER_NODE_EXCLUSIVE) != 0, c.flag);
    }
    m->rel_ref("test");
}

TEST_F(CmFrame, ReservationQueuesOrderByStartOrEndAndRemovalAsksForACycle)
{
    cm& d = daemon_object();
    Reservation* early = new Reservation();
    Reservation* late = new Reservation();
    early->id = "r.1";
    early->start = 1000;
    early->duration = 5000;   // ends at 6000
    late->id = "r.2";
    late->start = 2000;
    late->duration = 100;     // ends at 2100
    for (Reservation* r : {early, late}) r->get_ref("test");
    // The two reservations are chosen to sort in opposite ways: r.1 starts first, 1000 against
    // 2000, but ends last, 6000 against 2100. Mixing up the two comparisons would fail here.
    EXPECT_LT(reservation_start_time_compare(early, late), 0);
    EXPECT_GT(reservation_end_time_compare(early, late), 0);
    EXPECT_EQ(d.reservationStartQueue.get_timestamp(early), 1000);
    EXPECT_EQ(d.reservationEndQueue.get_timestamp(early), 6000);

    // A maximum delay above 0 means that cycles are timed, so a request is expected to post the
    // event. The event is cleared beforehand so that the posted flag can only come from the
    // enqueue, and cleared again afterwards so that no later test finds it set.
    int savedMax = d.Max_CM_cycle_delay.load();
    d.Max_CM_cycle_delay = 5;
    d.clearEvent();
    d.negotiationRequested = 1;
    ASSERT_EQ(d.reservationRemoveQueue.enqueue(late), 1);
    EXPECT_EQ(d.negotiationEvent.posted.load(), 1);
    EXPECT_EQ(d.reservationRemoveQueue.dequeue(late), 1);
    d.clearEvent();
    d.Max_CM_cycle_delay = savedMax;
    for (Reservation* r : {early, late}) r->rel_ref("test");
}

TEST_F(CmFrame, UserPreemptedStepsComeBeforeSystemPreemptedOnes)
{
    // A step counts as system preempted when preemptingStep names another step, and as user
    // preempted when it is empty. The priorities run against that order on purpose: the system
    // step has 9 and the user step 1, yet the user step must come first. Within one kind the
    // higher priority leads, 9 before 3 and 5 before 1.
    cmStep user("p.1.0"), system("p.2.0"), system2("p.3.0");
    user.q_sysprio = 1;
    system.q_sysprio = 9;
    system.preemptingStep = "h.7.0";
    system2.q_sysprio = 3;
    system2.preemptingStep = "h.8.0";
    cmStep user2("p.4.0");
    user2.q_sysprio = 5;
    struct Row {
        cmStep* a;
        cmStep* b;
        int sign;   // of the result
        const char* line;
    } rows[] = {
        {&user, &system, -1,
         "Step 1 is user preempted and step 2 is system preempted, so put step 1 first, return -1 from "
         "step_preempted_prio_compare.\n"},
        {&system, &user, 1,
         "Step 1 is system preempted and step 2 is user preempted, so put step 2 first, return 1 from "
         "step_preempted_prio_compare.\n"},
        // Same kind: by priority.
        {&system, &system2, -1, "Both steps are system preempted, so use step_prio_compare.\n"},
        {&user2, &user, -1, "Both steps are user preempted, so use step_prio_compare.\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        const int before = occurrences(logText(), r.line);
        const int got = step_preempted_prio_compare(r.a, r.b);
        // Reduced to its sign, because only the order matters when the result comes from the
        // priority comparison.
        EXPECT_EQ(got < 0 ? -1 : got > 0 ? 1 : 0, r.sign);
        EXPECT_EQ(occurrences(logText(), r.line), before + 1);
    }
    EXPECT_NE(logText().find("p.2.0 preemptingStepId is h.7.0"), std::string::npos);
}

}  // namespace
