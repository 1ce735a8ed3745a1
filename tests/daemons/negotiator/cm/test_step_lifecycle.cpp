// The end of a step's life in the negotiator and its resynchronisation:
// the reconciliation of a step a job queue daemon resends with the one
// held, the partial completion of Remove Pending, the rescan of idle steps
// when a running limit frees up, group limits spelled the short way, and
// the removal of a finished job and its steps from the indexes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/class_rec.h"
#include "cm/cm.h"
#include "cm/rebalance.h"
#include "cm/timed_queues.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "trans/move_job_outbound_transaction.h"
#include "scheduler/api_scheduler.h"
#include "scheduler/hold_and_defer.h"
#include "trans/negotiator_cmd.h"
#include "trans/outbound_step_trans_action.h"
#include "model/user_rec.h"
#include "file_text.h"
#include "negotiator_objects.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/file_desc.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/config/config_store.h"
#include "kwapi/trans/machine_queue.h"
#include "records/command/cmd_parms.h"
#include "records/job/credential.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_machine.h"
#include "records/machine/machine.h"
#include "records/machine/node_machine_usage.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

int drop_order(cmMachine&, OutboundTransAction* t)
{
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

// The codes of the orders given to the job queue daemon (then dropped).
std::vector<int> orders_seen;
int note_order(cmMachine& m, OutboundTransAction* t)
{
    orders_seen.push_back(t->getCommandCode());
    return drop_order(m, t);
}

const long start_clock = 1700000000;
void fixed_tod(struct timeval* tv)
{
    tv->tv_sec = start_clock;
    tv->tv_usec = 0;
}

// One user "lc" and one group "lcg" with the limits given in the
// administration file, the group's spelled the short way.
void load_configuration()
{
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    std::string admin = make_temp_file("vorax-lifecycle-admin");
    {
        std::ofstream(admin) << "default: type = user\n"
                                "\n"
                                "lcg: type = group\n"
                                "\tmaxqueued = 5\n"
                                "\tmaxjobs = 2\n"
                                "\tmaxidle = 4\n";
    }
    std::string path = make_temp_file("vorax-lifecycle");
    { std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\nADMIN_FILE = " << admin << "\n"; }
    ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
    unlink(path.c_str());
    unlink(admin.c_str());
}

// A step of one node with one task, of the class (and group, when given).
cmStep* one_task_step(const char* id, const char* cls, const char* group)
{
    cmStep* s = new cmStep(id);
    StepVars* v = new StepVars();
    v->jobClass = cls;
    if (group != nullptr)
        v->group = group;
    s->stepVars(v);
    Node* node = new Node();
    node->minInstances = node->maxInstances = 1;
    node->addTask(new Task());
    s->addNode(node);
    return s;
}

class CmStepLifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon_object();
        load_configuration();
        cmMachine::orderSink = &drop_order;
        log.reset(new TempLogFile("vorax-cm-lifecycle", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
        // The daemon changes its queues under Update Queues; so does each
        // case, since the inactive queue's interval takes ended jobs out
        // meanwhile.
        queues_lock("test");
    }
    void TearDown() override
    {
        queues_unlock("test");
        negotiator_objects::release_steps_and_jobs(daemon_object(), jobs, steps);
        cmMachine::orderSink = nullptr;
        log.reset();
        // The records outlive the case: what it counted on them it gives
        // back, or the limits of the later cases are met too early or late.
        UserRec* u = daemon_object().do_get_user("lc");
        GroupRec* g = daemon_object().do_get_group("lcg");
        EXPECT_EQ(u->steps_queued, 0);
        EXPECT_EQ(u->dependent_steps_queued, 0);
        EXPECT_EQ(g->steps_queued, 0);
        EXPECT_EQ(g->dependent_steps_queued, 0);
    }
    std::string logText() { return log->text(); }

    // A job of the user "lc" in group "lcg" on the daemon "lc.host", held
    // in the job index, with n steps of class c1 received in the state
    // given, set up and indexed.
    cmJob* make_job(const char* id, int n, int state = Step::IDLE, const char* cls = "c1")
    {
        cm& d = daemon_object();
        cmJob* job = new cmJob(id);
        job->get_ref("test");
        job->scheddHost(string("lc.host"));
        Credential* c = new Credential();
        c->uname = "lc";
        job->credential(*c);
        for (int i = 0; i < n; i++) {
            std::string sid = std::string(id) + "." + std::to_string(i);
            cmStep* s = one_task_step(sid.c_str(), cls, "lcg");
            s->get_ref("test");
            s->name = ("s" + std::to_string(i)).c_str();
            job->addStep(s);
            s->changeState(state);
            if (s->isRunningLike())
                place(s);
            EXPECT_EQ(d.setup_step(s, nullptr), 1);
            d.global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
            steps.push_back(s);
        }
        d.jobpath.enqueue(job, const_cast<char*>(job->id().chars()));
        jobs.push_back(job);
        return job;
    }
    // The machine a placed step runs on (as the scheduler places it).
    static void place(cmStep* s)
    {
        static cmMachine* exec = [] {
            cmMachine* m = new cmMachine("lc.exec");
            m->get_ref("test");
            return m;
        }();
        if (s->firstNode()->machineCount() == 0)
            s->firstNode()->addMachine(*exec);
    }
    // Moves a step to a state as the negotiator's own notices do; a step
    // that goes to its machines is placed first.
    void move(cmStep* s, int state)
    {
        cm& d = daemon_object();
        d.dequeue_step(s);
        s->changeState(state);
        if (s->isRunningLike())
            place(s);
        d.enqueue_step(s);
    }
    // Files a step Running, counted as the JobStarted notice counts it.
    void run(cmStep* s)
    {
        move(s, Step::PENDING);
        JobStartedCommand::do_work(s);
        ASSERT_EQ(s->state(), Step::RUNNING);
    }

    std::vector<cmStep*> steps;
    std::vector<cmJob*> jobs;
    std::unique_ptr<TempLogFile> log;
};

// ---------------------------------------------------------------- reconciliation

TEST_F(CmStepLifecycle, AResentStepIsFollowedForwardButNeverBackward)
{
    cm& d = daemon_object();
    struct Row {
        const char* what;
        int held;          // the negotiator's state
        int sent;          // the state the daemon resends
        int expect;        // the negotiator's state afterwards
        int disagreement;  // the differs line is logged
    } rows[] = {
        {"Pending followed to Running", Step::PENDING, Step::RUNNING, Step::RUNNING, 0},
        {"the daemon's Pending is Starting", Step::PENDING, Step::PENDING, Step::STARTING, 0},
        {"Complete Pending is still Running", Step::RUNNING, Step::COMPLETE_PENDING, Step::RUNNING, 0},
        {"Running followed to Completed", Step::RUNNING, Step::COMPLETED, Step::COMPLETED, 0},
        {"Remove Pending sent is Removed", Step::STARTING, Step::REMOVE_PENDING, Step::REMOVED, 0},
        {"a Pending step the daemon has Idle stays", Step::PENDING, Step::IDLE, Step::PENDING, 0},
        {"never back from Running to Idle", Step::RUNNING, Step::IDLE, Step::RUNNING, 1},
        {"never back from Starting to Idle", Step::STARTING, Step::IDLE, Step::STARTING, 1},
        {"an Idle step is not started by the daemon's word", Step::IDLE, Step::RUNNING, Step::IDLE, 1},
        {"an ended step stays ended", Step::COMPLETED, Step::RUNNING, Step::COMPLETED, 1},
        {"Remove Pending is not examined", Step::REMOVE_PENDING, Step::RUNNING, Step::REMOVE_PENDING, 0},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string id = "rec.host." + std::to_string(++n);
        make_job(id.c_str(), 1);
        cmStep* c = steps.back();
        if (r.held == Step::RUNNING)
            run(c);
        else
            move(c, r.held);
        c->cmFlags |= cmStep::VERIFY_STEP;
        cmStep sent((id + ".0").c_str());
        sent.changeState(r.sent);
        sent.completionCode = 0x300;
        d.negotiationRequested = 0;
        size_t mark = logText().size();
        d.update_step_queue(c, &sent);
        EXPECT_EQ(c->state(), r.expect);
        EXPECT_FALSE(c->cmFlags & cmStep::VERIFY_STEP);
        // A start the daemon gives as Idle is marked for its execution
        // daemon's next report to decide.
        EXPECT_EQ((c->cmFlags & cmStep::SCHEDD_IDLE) != 0,
                  (r.held == Step::RUNNING || r.held == Step::STARTING) && r.sent == Step::IDLE);
        std::string differs = "Central Manager status (" + std::to_string(r.held) + ") for step " + id +
                              ".0 differs from Schedd status";
        EXPECT_EQ(logText().find(differs, mark) != std::string::npos, r.disagreement != 0);
        EXPECT_EQ(d.negotiationRequested.load() != 0, r.expect != r.held);
        if (r.expect == Step::COMPLETED && r.held != Step::COMPLETED) {
            EXPECT_EQ(c->completionCode, 0x300);
        }
        if (r.expect == Step::RUNNING && r.held == Step::PENDING) {
            EXPECT_EQ(c->user_rec->running_steps, 1);
        }
        // Whatever ran gives its running count back when it ends.
        if (c->state() != Step::RUNNING) {
            EXPECT_EQ(c->onRunningPath, 0);
        } else {
            move(c, Step::REMOVED);
        }
    }
}

TEST_F(CmStepLifecycle, AReceivedRunningStepCountsAsRunningUntilItEnds)
{
    cm& d = daemon_object();
    UserRec* u = d.do_get_user("lc");
    int before = u->running_steps;
    make_job("recv.host.1", 1, Step::RUNNING);
    cmStep* s = steps.back();
    d.enqueue_step(s);
    EXPECT_EQ(u->running_steps, before + 1);
    move(s, Step::COMPLETED);
    EXPECT_EQ(u->running_steps, before);
}

// ---------------------------------------------------------------- the start order's answer

// The job queue daemon's answer to a start order: accepted, the step is
// Starting; refused (a draining or drained daemon), it is Idle again at
// once, its machines given back, without waiting for the daemon's notice;
// an answer of 0 changes nothing.
TEST_F(CmStepLifecycle, ARefusedStartGivesTheStepAndItsMachinesBackAtOnce)
{
    struct Row {
        const char* what;
        int ack;
        int expect;
        size_t machines;   // left on the step
    } rows[] = {
        {"accepted", 1, Step::STARTING, 1},
        {"refused", -1, Step::IDLE, 0},
        {"answered 0", 0, Step::PENDING, 1},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string id = "start.host." + std::to_string(++n);
        make_job(id.c_str(), 1);
        cmStep* s = steps.back();
        move(s, Step::PENDING);
        ASSERT_EQ(s->firstNode()->machineCount(), 1);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        {
            // The daemon's answer is there before the order.
            KwStream ack(new FileDesc(dup(fds[0])), XDR_ENCODE);
            int a = r.ack;
            ASSERT_TRUE(ack.route(a));
            ASSERT_TRUE(ack.endofrecord(TRUE));
        }
        // The order takes Update Queues itself when it gives the step back.
        queues_unlock("test");
        {
            KwStream out(new FileDesc(fds[1]), XDR_ENCODE);
            JobStartCommand* t = new JobStartCommand(CMD_JobStart, s);
            t->get_ref("test");
            t->stream = &out;
            t->status = 1;
            t->do_command();
            EXPECT_EQ(t->acknowledgement, r.ack);
            t->stream = nullptr;
            t->rel_ref("test");
        }
        queues_lock("test");
        close(fds[0]);
        EXPECT_EQ(s->state(), r.expect);
        EXPECT_EQ(static_cast<size_t>(s->firstNode()->machineCount()), r.machines);
        if (r.expect == Step::IDLE) {
            EXPECT_TRUE(s->onIdlePath) << "waiting for machines again";
        }
        move(s, Step::REMOVED);
    }
}

// ---------------------------------------------------------------- Remove Pending

TEST_F(CmStepLifecycle, RemovePendingLeavesTheQueuedCountsButKeepsItsRunningCount)
{
    cm& d = daemon_object();
    UserRec* u = d.do_get_user("lc");
    int savedQueued = u->max_steps_queued;
    u->max_steps_queued = 1;
    cmJob* job = make_job("rp.host.1", 2);
    cmStep* a = steps[0];
    cmStep* b = steps[1];
    move(a, Step::IDLE);
    move(b, Step::IDLE);
    EXPECT_TRUE(b->stepFlags & STEP_MAXQUEUED_USER);
    run(a);
    int running = u->running_steps;

    move(a, Step::REMOVE_PENDING);
    EXPECT_EQ(a->completionCode, 1001);
    EXPECT_EQ(u->running_steps, running) << "counted as running until the removal is confirmed";
    EXPECT_TRUE(b->onIdlePath) << "the held step is admitted once the removed one leaves the queued counts";
    EXPECT_FALSE(job->retired) << "the job keeps its removing step";

    JobRemovedCommand::do_work(a);
    EXPECT_EQ(a->state(), Step::REMOVED);
    EXPECT_EQ(u->running_steps, running - 1);
    EXPECT_EQ(a->onRunningPath, 0);
    u->max_steps_queued = savedQueued;
}

// An immediate step that ends, completed or removed, leaves the immediate
// steps with the list's reference; otherwise only the backfill cycle ever
// empties the list, and under the other schedulers the next cycle would
// never wait for the minimum delay again.
TEST_F(CmStepLifecycle, AnEndedImmediateStepLeavesTheImmediateSteps)
{
    cm& d = daemon_object();
    struct Row {
        const char* job;
        void (*notice)(cmStep*);
        int end;
    } rows[] = {{"imm.host.1", &JobCompletedCommand::do_work, Step::COMPLETED},
                {"imm.host.2", &JobRemovedCommand::do_work, Step::REMOVED}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.job);
        make_job(r.job, 2);
        cmStep* s = steps[steps.size() - 2];
        cmStep* other = steps.back();
        s->stepFlags |= Step::IMMEDIATE;
        for (cmStep* listed : {s, other}) {
            listed->get_ref("immediate_steps_list");
            d.immediate_steps_list.insert(listed);
        }
        run(s);
        const int refs = s->get_ref("test") - 1;
        s->rel_ref("test");
        r.notice(s);
        ASSERT_EQ(s->state(), r.end);
        ASSERT_EQ(d.immediate_steps_list.size(), 1);
        EXPECT_EQ(d.immediate_steps_list[0], other) << "the others stay listed";
        EXPECT_EQ(s->get_ref("test") - 1, refs - 1) << "the list's reference is given back";
        s->rel_ref("test");
        other->rel_ref("immediate_steps_list");
        d.immediate_steps_list.clear();
    }
}

// ---------------------------------------------------------------- re-admission

TEST_F(CmStepLifecycle, RoomAgainAdmitsTheBestOfTheFirstHeldStepOfEachClassRecord)
{
    UserRec* u = daemon_object().do_get_user("lc");
    int saved = u->max_steps_queued;
    u->max_steps_queued = u->steps_queued + 1;
    make_job("best.host.1", 2);
    make_job("best.host.2", 1, Step::IDLE, "c2");
    cmStep* a = steps[steps.size() - 3];
    cmStep* b = steps[steps.size() - 2];
    cmStep* c = steps.back();
    c->q_sysprio = b->q_sysprio + 10;   // the better step, of the later class
    for (cmStep* s : {a, b, c})
        move(s, Step::IDLE);
    ASSERT_TRUE(a->onIdlePath);
    ASSERT_TRUE(b->stepFlags & STEP_MAXQUEUED_USER);
    ASSERT_TRUE(c->stepFlags & STEP_MAXQUEUED_USER);
    ASSERT_TRUE(u->flags & UserRec::USER_FULL);

    move(a, Step::COMPLETED);
    EXPECT_TRUE(c->onIdlePath) << "the better of the two records' candidates comes in";
    EXPECT_EQ(c->stepFlags & STEP_NOT_QUEUED_REASONS, 0u);
    EXPECT_FALSE(b->onIdlePath);
    EXPECT_TRUE(b->stepFlags & STEP_MAXQUEUED_USER) << "one room, one step";
    EXPECT_TRUE(u->flags & UserRec::USER_FULL) << "the user is full again";
    EXPECT_NE(logText().find("\tFound max queued step " + std::string(b->id().chars())), std::string::npos)
        << "each record offers its first held step";
    u->max_steps_queued = saved;
}

// The start of a step held back nothing more once it runs: a running step
// is no longer idle, so a record marked at its idle limit has room again
// and admits the step it held; a queued limit still counts the running
// step.
TEST_F(CmStepLifecycle, AStartThatLeavesRoomUnderAnIdleLimitAdmitsTheHeldStep)
{
    cm& d = daemon_object();
    UserRec* u = d.do_get_user("lc");
    GroupRec* g = d.do_get_group("lcg");
    auto userIdle = [&] { return u->steps_queued - u->running_steps - u->sys_preempted_steps_queued - u->user_preempted_steps_queued; };
    auto groupIdle = [&] { return g->steps_queued - g->running_steps - g->sys_preempted_steps_queued - g->user_preempted_steps_queued; };
    struct Row {
        const char* what;
        int* limit;                 // the limit set one above what is counted now
        std::function<int()> now;
        unsigned int reason;        // why the second step is held
        int admitted;
    } rows[] = {
        {"the user's idle limit", &u->max_steps_idle, userIdle, STEP_MAXQUEUED_USER, 1},
        {"the group's idle limit", &g->max_steps_idle, groupIdle, STEP_MAXQUEUED_GROUP, 1},
        {"the user's queued limit", &u->max_steps_queued, [&] { return u->steps_queued; }, STEP_MAXQUEUED_USER, 0},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        int saved = *r.limit;
        *r.limit = r.now() + 1;
        make_job(("idle.host." + std::to_string(++n)).c_str(), 2);
        cmStep* first = steps[steps.size() - 2];
        cmStep* second = steps.back();
        move(first, Step::IDLE);
        move(second, Step::IDLE);
        ASSERT_TRUE(first->onIdlePath);
        ASSERT_TRUE(second->stepFlags & r.reason);
        run(first);
        EXPECT_EQ(second->onIdlePath != 0, r.admitted != 0);
        EXPECT_EQ((second->stepFlags & STEP_NOT_QUEUED_REASONS) == 0, r.admitted != 0);
        move(first, Step::COMPLETED);
        move(second, Step::COMPLETED);
        *r.limit = saved;
    }
}

// A held step comes in as if it were queued at its admission.
TEST_F(CmStepLifecycle, AReadmittedStepTakesItsAdmissionAsItsQueueDate)
{
    UserRec* u = daemon_object().do_get_user("lc");
    int saved = u->max_steps_queued;
    u->max_steps_queued = u->steps_queued + 1;
    make_job("qdate.host.1", 2);
    cmStep* a = steps[steps.size() - 2];
    cmStep* b = steps.back();
    move(a, Step::IDLE);
    move(b, Step::IDLE);
    ASSERT_TRUE(b->stepFlags & STEP_MAXQUEUED_USER);
    b->queue_date = 1000;
    int before = static_cast<int>(Timer::now());
    move(a, Step::COMPLETED);
    ASSERT_TRUE(b->onIdlePath);
    EXPECT_GE(b->queue_date, before);
    u->max_steps_queued = saved;
}

// Room for an ordinary step but none once the dependent steps count: with
// no held step to admit, the user's at-maximum mark stays.
TEST_F(CmStepLifecycle, TheUsersMarkStaysWhileItsDependentStepsFillTheLimit)
{
    cm& d = daemon_object();
    UserRec* u = d.do_get_user("lc");
    int saved = u->max_steps_queued;
    u->max_steps_queued = u->steps_queued + 1;
    make_job("mark.host.1", 3);
    cmStep* plain = steps[steps.size() - 3];
    cmStep* dependent = steps[steps.size() - 2];
    cmStep* held = steps.back();
    move(plain, Step::IDLE);
    move(held, Step::IDLE);
    ASSERT_TRUE(held->stepFlags & STEP_MAXQUEUED_USER);
    // A counted dependent step whose dependency cannot be decided yet, and
    // the held step waits on a dependency of its own.
    u->max_steps_queued++;
    dependent->stepFlags |= STEP_DEPENDENCY;
    dependent->dependencyDecidable = 0;
    d.add_to_user(dependent);
    ASSERT_EQ(u->dependent_steps_queued, 1);
    held->stepFlags |= STEP_DEPENDENCY;
    ASSERT_TRUE(u->flags & UserRec::USER_FULL);

    u->check_maxqueued_user();
    EXPECT_TRUE(u->flags & UserRec::USER_FULL);
    EXPECT_TRUE(held->stepFlags & STEP_MAXQUEUED_USER);
    EXPECT_FALSE(held->onIdlePath);
    u->max_steps_queued = saved;
}

// A step counted as dependent while its dependency cannot be decided gives
// both counts back when it leaves, on each record that counted it.
TEST_F(CmStepLifecycle, ADependentStepGivesItsCountsBackWhenItLeaves)
{
    cm& d = daemon_object();
    UserRec* u = d.do_get_user("lc");
    const int leaving[] = {Step::REMOVED, Step::CANCELED, Step::NOT_RUN};
    int n = 0;
    for (int state : leaving) {
        SCOPED_TRACE(Step::stateName(state));
        make_job(("dep.host." + std::to_string(++n)).c_str(), 1);
        cmStep* s = steps.back();
        const int queued = u->steps_queued, dependent = u->dependent_steps_queued;
        s->stepFlags |= STEP_DEPENDENCY;
        s->dependencyDecidable = 0;
        d.add_to_user(s);
        ASSERT_EQ(u->dependent_steps_queued, dependent + 1);
        ASSERT_EQ(s->uclass_rec->dependent_steps_queued, 1);
        move(s, state);
        EXPECT_EQ(u->steps_queued, queued);
        EXPECT_EQ(u->dependent_steps_queued, dependent);
        EXPECT_EQ(s->group_rec->dependent_steps_queued, dependent);
        EXPECT_EQ(s->uclass_rec->dependent_steps_queued, 0);
        EXPECT_EQ(s->gclass_rec->dependent_steps_queued, 0);
        // A second departure takes nothing more.
        d.release_queued(s);
        EXPECT_EQ(u->dependent_steps_queued, dependent);
    }
}

// ---------------------------------------------------------------- running-limit rescans

TEST_F(CmStepLifecycle, LeavingAFullRunningLimitRestampsTheUsersIdleSteps)
{
    cm& d = daemon_object();
    d.startTimeSec -= 10;     // stamps count from the start, so they are above 0
    UserRec* u = d.do_get_user("lc");
    struct Row {
        const char* what;
        int limitAboveOthers;  // the limit less the steps running besides the leaving one
        int leavingRan;        // the leaving step was running
        int restamped;
    } rows[] = {
        {"exactly at the limit before", 1, 1, 1},
        {"one below the limit before", 2, 1, 0},
        {"the step was idle before", 1, 0, 0},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        make_job(("rs.host." + std::to_string(++n)).c_str(), 2);
        cmStep* leaving = steps[steps.size() - 2];
        cmStep* idle = steps.back();
        move(leaving, Step::IDLE);
        move(idle, Step::IDLE);
        ASSERT_TRUE(idle->onIdlePath);
        if (r.leavingRan)
            run(leaving);
        int others = u->running_steps - (r.leavingRan ? 1 : 0);
        u->max_steps_running = others + r.limitAboveOthers;
        idle->step_stamp = 0;
        idle->class_rec->flags &= ~ClassRec::CLASS_RESCAN;
        move(leaving, Step::COMPLETED);
        EXPECT_EQ(idle->step_stamp > 0, r.restamped != 0);
        EXPECT_EQ((idle->class_rec->flags & ClassRec::CLASS_RESCAN) != 0, r.restamped != 0);
        EXPECT_EQ(logText().find("Rescan needed for step " + std::string(idle->id().chars())) != std::string::npos,
                  r.restamped != 0);
        u->max_steps_running = -1;
    }
}

// A step's end publishes its return code on its job under the step's name:
// the exit status of a wait status, a signal as it is, 1001 for a removed
// step; a name that begins with a digit publishes nothing.
TEST_F(CmStepLifecycle, AnEndedStepPublishesItsReturnCodeOnItsJob)
{
    cm& d = daemon_object();
    struct Row {
        const char* name;
        int state;
        int code;
        int rc;        // -1: nothing published
    } rows[] = {
        {"first", Step::COMPLETED, 0x300, 3},
        {"first", Step::COMPLETED, 9, 9},
        {"first", Step::REMOVED, 0, 1001},
        {"1st", Step::COMPLETED, 0x300, -1},
    };
    int n = 0;
    for (const Row& r : rows) {
        std::string id = "rc.host." + std::to_string(++n);
        SCOPED_TRACE(id);
        make_job(id.c_str(), 2);
        cmStep* ended = steps[steps.size() - 2];
        cmStep* later = steps.back();
        ended->name = r.name;
        move(ended, Step::RUNNING);
        ended->completionCode = r.code;
        move(ended, r.state);
        char line[160];
        snprintf(line, sizeof line, "step %s.0 is COMPLETED, step name is %s, wait status is %x (hex), rc is %d",
                 id.c_str(), r.name, r.rc == 1001 ? 1001 : r.code, r.rc);
        EXPECT_EQ(logText().find(line) != std::string::npos, r.rc != -1) << line;
        if (r.rc != -1) {
            later->dependency = (std::string("(") + r.name + " == " + std::to_string(r.rc) + ")").c_str();
            EXPECT_EQ(d.evaluate_dependency(later), 1);
        }
    }
    // A second report of the end changes nothing.
    cmStep* ended = steps[0];
    size_t mark = logText().size();
    JobCompletedCommand::do_work(ended);
    EXPECT_NE(logText().find("found neither pending, starting, running, preempted, preempt pending, resume pending, nor "
                             "remove pending by JobCompleted command.",
                             mark),
              std::string::npos);
}

// Under hold-and-defer a step that ends on its machines has every run
// class of them looked at again: the run and defer stamps and the rescan
// mark go, so the next negotiation takes every waiting step there, not
// only those newer than the stamps. Another scheduler leaves the stamps.
TEST_F(CmStepLifecycle, AStepEndingOnItsMachinesHasThemRescannedUnderHoldAndDefer)
{
    cm& d = daemon_object();
    HoldandDefer holdAndDefer;
    API_scheduler api;
    struct Row {
        Scheduler* scheduler;
        int notice;
        bool rescanned;
    } rows[] = {
        {&holdAndDefer, CMD_JobCompleted, true},
        {&holdAndDefer, CMD_JobRemoved, true},
        {&api, CMD_JobCompleted, false},
    };
    Scheduler* saved = d.scheduler;
    int n = 0;
    for (const Row& r : rows) {
        std::string id = "rescan.host." + std::to_string(++n);
        SCOPED_TRACE(id);
        make_job(id.c_str(), 1, Step::RUNNING);
        cmStep* s = steps.back();
        d.add_step_queue(s);
        cmMachine* m = s->firstMachine();
        ASSERT_NE(m, nullptr);
        ASSERT_GT(s->run_mach_count, 0);
        RunClassRec& rc = m->get_runclass("c1");
        rc.run_stamp = 20;
        rc.defer_stamp = 5;
        rc.flags |= ClassRec::CLASS_RESCAN;
        const size_t mark = logText().size();
        d.scheduler = r.scheduler;
        if (r.notice == CMD_JobCompleted)
            JobCompletedCommand::do_work(s);
        else
            JobRemovedCommand::do_work(s);
        d.scheduler = saved;
        EXPECT_TRUE(s->isTerminal());
        EXPECT_EQ(rc.run_stamp == 0 && rc.defer_stamp == 0, r.rescanned);
        EXPECT_EQ((rc.flags & ClassRec::CLASS_RESCAN) == 0, r.rescanned);
        EXPECT_EQ(logText().find("set machine rescan in machine lc.exec \n", mark) != std::string::npos, r.rescanned);
        rc.run_stamp = 0;
        rc.defer_stamp = 0;
        rc.flags &= ~ClassRec::CLASS_RESCAN;
    }
}

// A SendAllJobs whose exchange failed is sent again while its job queue
// daemon is up, every step of that daemon marked again to wait for the
// answer (a broken answer may have settled some); found down, it is given
// up and the daemon's send-all and verification marks go. The
// EnableNegotiatorQueue behind it follows the same test.
TEST_F(CmStepLifecycle, AFailedSendAllJobsIsResentOnlyWhileItsDaemonIsUp)
{
    make_job("lc.host.70", 2);
    cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine("lc.host"));
    ASSERT_NE(m, nullptr);
    const int flags = m->stateFlags;
    MachineQueue q(MachineQueue::STREAM_QUEUE, "lc.host", "127.0.0.1", 9);
    q.retarget("lc.host", "127.0.0.1", 9, m);
    SendAllJobsCommand* all = new SendAllJobsCommand(CMD_SendAllJobs);
    EnableNegotiatorQueueOutboundTransaction* enable = new EnableNegotiatorQueueOutboundTransaction(CMD_EnableNegotiatorQueue);
    all->get_ref("test");
    enable->get_ref("test");
    all->queue = &q;
    enable->queue = &q;
    struct Row {
        int up;
        OutboundTransAction::_reinit_rc answer;
        const char* allLine;
        const char* enableLine;
    } rows[] = {
        {1, OutboundTransAction::REINIT_RESEND, "Resending SendAllJobs to lc.host\n",
         "Resending EnableNegotiatorQueueOutboundTransaction to lc.host\n"},
        {0, OutboundTransAction::REINIT_GIVE_UP, "Canceling SendAllJobs because schedd on lc.host is down\n",
         "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on lc.host is down\n"},
    };
    // The resend's test takes Update Queues itself.
    queues_unlock("test");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.up);
        m->stateFlags = (r.up ? (m->stateFlags | cmMachine::SCHEDD_UP) : (m->stateFlags & ~cmMachine::SCHEDD_UP)) |
                        cmMachine::SEND_ALL_ACTIVE;
        for (cmStep* s : steps)
            s->cmFlags = r.up ? (s->cmFlags & ~cmStep::VERIFY_STEP) : (s->cmFlags | cmStep::VERIFY_STEP);
        const size_t mark = logText().size();
        EXPECT_EQ(all->reInit(0), r.answer);
        for (cmStep* s : steps)
            EXPECT_EQ((s->cmFlags & cmStep::VERIFY_STEP) != 0, r.up != 0) << s->id().chars();
        EXPECT_EQ((m->stateFlags & cmMachine::SEND_ALL_ACTIVE) != 0, r.up != 0);
        m->stateFlags |= cmMachine::SEND_ALL_ACTIVE;
        EXPECT_EQ(enable->reInit(0), r.answer);
        EXPECT_NE(logText().find(r.allLine, mark), std::string::npos);
        EXPECT_NE(logText().find(r.enableLine, mark), std::string::npos);
    }
    queues_lock("test");
    for (cmStep* s : steps)
        s->cmFlags &= ~cmStep::VERIFY_STEP;
    all->queue = nullptr;
    enable->queue = nullptr;
    all->rel_ref("test");
    enable->rel_ref("test");
    m->stateFlags = flags;
    m->rel_ref("test");
}

// The DEPENDENCY text is one expression over the job's attributes; a text
// that would close the expression and open another is refused whole.
TEST_F(CmStepLifecycle, ADependencyIsReadAsExactlyOneExpression)
{
    cm& d = daemon_object();
    cmJob* job = make_job("dep.host.1", 1);
    job->addAttribute("s9", Element::allocate_int(3));
    cmStep* s = steps.back();
    struct Row {
        const char* text;
        int value;
    } rows[] = {
        {"(s9 == 3)", 1},
        {"s9 == 4", 0},
        {"(s8 == 1)", -1},                 // a step that has not ended yet
        {"s9 == 4) || (1 == 1", -2},       // two expressions
        {"(s9 == 4)) || ((1 == 1)", -2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        s->dependency = r.text;
        EXPECT_EQ(d.evaluate_dependency(s), r.value);
    }
}

TEST_F(CmStepLifecycle, AStepNewlyIdleIsRestampedWhenAdmitted)
{
    cm& d = daemon_object();
    d.startTimeSec -= 10;
    make_job("stamp.host.1", 1);
    cmStep* s = steps.back();
    move(s, Step::NOT_QUEUED);
    s->step_stamp = 0;
    move(s, Step::IDLE);
    EXPECT_GT(s->step_stamp, 0);
    EXPECT_FALSE(s->cmFlags & cmStep::RESTAMP_STEP);
    // Filed again while Idle: the stamp stays.
    s->step_stamp = 0;
    move(s, Step::IDLE);
    EXPECT_EQ(s->step_stamp, 0);
}

// ---------------------------------------------------------------- priority rebalance

// A waiting step whose SYSPRIO changed is filed again. One that a queued
// limit held back meets the limits as they are then: room made meanwhile
// (no admission ran since) lets it in, counted once; a user still full
// keeps it back with its reason, once in its not-queued queue.
TEST_F(CmStepLifecycle, ARebalancedStepMeetsTheQueuingLimitsAnew)
{
    UserRec* u = daemon_object().do_get_user("lc");
    const int saved = u->max_steps_queued;
    struct Case {
        const char* what;
        int room;
        bool admitted;
    } cases[] = {{"room made meanwhile", 1, true}, {"still full", 0, false}};
    int n = 0;
    for (const Case& c : cases) {
        u->max_steps_queued = u->steps_queued + 1;
        make_job(("rebal.host." + std::to_string(++n)).c_str(), 2);
        cmStep* first = steps[steps.size() - 2];
        cmStep* held = steps.back();
        for (cmStep* s : {first, held})
            move(s, Step::IDLE);
        ASSERT_EQ(held->state(), Step::NOT_QUEUED) << c.what;
        ASSERT_TRUE(held->stepFlags & STEP_MAXQUEUED_USER) << c.what;
        u->max_steps_queued += c.room;
        const int queuedBefore = u->steps_queued;
        held->sysprio = held->calculate_sysprio() + 7;   // its inputs moved since
        Rebalance r;
        EXPECT_EQ(r.process_step(held), 1) << c.what;
        EXPECT_EQ(held->sysprio, held->calculate_sysprio()) << c.what;
        EXPECT_EQ(held->state(), c.admitted ? Step::IDLE : Step::NOT_QUEUED) << c.what;
        EXPECT_EQ((held->stepFlags & STEP_NOT_QUEUED_REASONS) == 0, c.admitted) << c.what;
        EXPECT_EQ(held->onIdlePath != 0, c.admitted) << c.what;
        EXPECT_EQ(u->steps_queued, queuedBefore + (c.admitted ? 1 : 0)) << c.what;
        const std::vector<cmStep*> waiting = held->uclass_rec->notQueued();
        EXPECT_EQ(std::count(waiting.begin(), waiting.end(), held), c.admitted ? 0 : 1) << c.what;
        EXPECT_EQ(logText().find("not queued queue."), std::string::npos) << c.what;
        for (cmStep* s : {first, held})
            move(s, Step::COMPLETED);
    }
    u->max_steps_queued = saved;

    // A queued step missing from its class-user queue is reported, and the
    // negotiator goes on.
    make_job("rebal.host.9", 1);
    cmStep* lost = steps.back();
    move(lost, Step::IDLE);
    ASSERT_TRUE(lost->cmFlags & cmStep::QUEUED_STEP);
    ASSERT_TRUE(lost->uclass_rec->removeQueued(lost));
    lost->sysprio = lost->calculate_sysprio() + 7;
    Rebalance r;
    EXPECT_EQ(r.process_step(lost), 1);
    EXPECT_NE(logText().find("Step rebal.host.9.0 not in user class queue.\n"), std::string::npos) << logText();
    move(lost, Step::COMPLETED);
}

// The rebalance never looks again at a settled step, whatever its
// priority inputs; a step in any other state is taken.
TEST_F(CmStepLifecycle, TheRebalanceLeavesSettledStepsAlone)
{
    const std::set<int> settled = {Step::PENDING,   Step::STARTING, Step::RUNNING,
                                   Step::REMOVE_PENDING, Step::VACATE_PENDING, Step::COMPLETED,
                                   Step::REMOVED,   Step::CANCELED, Step::NOT_RUN};
    cmStep* s = new cmStep("rebal.settled.1.0");
    s->get_ref("test");
    Rebalance r;
    for (int state = Step::IDLE; state <= Step::RESUME_PENDING; state++) {
        s->changeState(state);
        EXPECT_EQ(r.check_step(s), settled.count(state) ? 0 : 1) << Step::stateName(state);
    }
    s->rel_ref("test");
}

TEST_F(CmStepLifecycle, GroupLimitsSpelledTheShortWayApply)
{
    GroupRec* g = daemon_object().do_get_group("lcg");
    EXPECT_EQ(g->max_steps_queued, 5);
    EXPECT_EQ(g->max_steps_running, 2);
    EXPECT_EQ(g->max_steps_idle, 4);
}

// ---------------------------------------------------------------- termination

TEST_F(CmStepLifecycle, AnEndedJobLeavesTheIndexesWithItsLastStep)
{
    cm& d = daemon_object();
    cmJob* job = make_job("end.host.1", 2);
    for (cmStep* s : steps)
        move(s, Step::COMPLETED);
    ASSERT_TRUE(job->retired);
    std::string first = steps[0]->id().chars(), second = steps[1]->id().chars();

    // The inactive queue's action terminates every step of the due job.
    d.inactiveQueue.process(job);
    EXPECT_EQ(steps[0]->state(), Step::TERMINATED);
    EXPECT_EQ(d.findStep(first.c_str()), nullptr);
    EXPECT_EQ(d.findStep(second.c_str()), nullptr);
    EXPECT_EQ(d.jobpath.find(const_cast<char*>("end.host.1")), nullptr);
    EXPECT_NE(logText().find("Job end.host.1 terminated"), std::string::npos);
    const std::string terminating = "Terminating job end.host.1\n";
    EXPECT_NE(logText().find(terminating), std::string::npos) << logText();
    // Out of the queue now: a second call does nothing.
    job->get_ref("test");
    d.inactiveQueue.process(job);
    EXPECT_EQ(logText().rfind(terminating), logText().find(terminating)) << logText();
    EXPECT_EQ(logText().find("was not terminated because it was not found"), std::string::npos) << logText();
    job->rel_ref("test");
}

TEST_F(CmStepLifecycle, AJobStaysIndexedWhileOneOfItsStepsIs)
{
    cm& d = daemon_object();
    make_job("part.host.1", 2);
    move(steps[0], Step::COMPLETED);
    move(steps[0], Step::TERMINATED);
    EXPECT_EQ(d.findStep(steps[0]->id().chars()), nullptr);
    cmJob* held = d.jobpath.find(const_cast<char*>("part.host.1"));
    ASSERT_NE(held, nullptr);
    held->rel_ref("test");
}

TEST_F(CmStepLifecycle, AJobCountsItsLiveAndActiveStepsAndWaitsInactiveWithoutAnActiveOne)
{
    cm& d = daemon_object();
    // The job is not due on the inactive queue while the test looks at it.
    int delay = d.inactiveQueue.delay.load();
    d.inactiveQueue.delay = 3600;
    cmJob* job = make_job("count.host.1", 3);
    EXPECT_EQ(job->liveSteps, 3);
    EXPECT_EQ(job->activeSteps, 3);
    EXPECT_NE(logText().find("Job count.host.1 has 3 active steps, min_instance 1, tasks # is 0"), std::string::npos);
    // Setting steps up counts them without making the job's lock: a job
    // whose steps only wait never makes it.
    EXPECT_FALSE(job->jobLock.made());
    move(steps[0], Step::COMPLETED);
    move(steps[1], Step::REMOVED);
    EXPECT_EQ(job->activeSteps, 1);
    EXPECT_FALSE(job->retired);
    // A step filed again in its ending state is not counted twice.
    d.dequeue_step(steps[1]);
    d.enqueue_step(steps[1]);
    EXPECT_EQ(job->activeSteps, 1);
    move(steps[2], Step::NOT_RUN);
    EXPECT_EQ(job->activeSteps, 0);
    EXPECT_TRUE(job->retired);
    EXPECT_NE(logText().find("Job count.host.1 enqueued inactive"), std::string::npos);

    // A fourth step set up takes the job off the inactive queue again.
    cmStep* fourth = new cmStep("count.host.1.3");
    fourth->get_ref("test");
    fourth->stepVars(new StepVars());
    Node* node = new Node();
    node->minInstances = node->maxInstances = 1;
    node->addTask(new Task());
    fourth->addNode(node);
    job->addStep(fourth);
    ASSERT_EQ(d.setup_step(fourth, nullptr), 1);
    d.global_steppath.enqueue(fourth, const_cast<char*>(fourth->id().chars()));
    steps.push_back(fourth);
    EXPECT_EQ(job->liveSteps, 4);
    EXPECT_EQ(job->activeSteps, 1);
    EXPECT_FALSE(job->retired);
    EXPECT_FALSE(d.inactiveQueue.dequeue(job));

    // Terminations: the job stays indexed until its last live step goes;
    // a running step terminated at once is no longer active either.
    move(fourth, Step::RUNNING);
    for (int i = 0; i < 3; i++)
        move(steps[i], Step::TERMINATED);
    EXPECT_EQ(job->liveSteps, 1);
    EXPECT_EQ(logText().find("Job count.host.1 terminated"), std::string::npos);
    cmJob* held = d.jobpath.find(const_cast<char*>("count.host.1"));
    ASSERT_EQ(held, job);
    held->rel_ref("test");
    move(fourth, Step::TERMINATED);
    EXPECT_EQ(job->liveSteps, 0);
    EXPECT_EQ(job->activeSteps, 0);
    EXPECT_EQ(d.jobpath.find(const_cast<char*>("count.host.1")), nullptr);
    EXPECT_FALSE(d.inactiveQueue.dequeue(job));
    EXPECT_NE(logText().find("Job count.host.1 terminated"), std::string::npos);
    d.inactiveQueue.delay = delay;
}

TEST(CmJobCounts, ACoscheduledWalkPassesOverEndedSteps)
{
    cmJob job("cos.host.1");
    const int states[] = {Step::COMPLETED, Step::RUNNING, Step::NOT_RUN, Step::IDLE, Step::REMOVED};
    std::vector<cmStep*> made;
    for (int i = 0; i < 5; i++) {
        cmStep* s = new cmStep(("cos.host.1." + std::to_string(i)).c_str());
        s->get_ref("test");
        StepVars* v = new StepVars();
        v->flags |= StepVars::COSCHEDULE;
        s->stepVars(v);
        s->changeState(states[i]);
        job.addStep(s);
        made.push_back(s);
    }
    std::vector<JobStep*> walked;
    UiLink<JobStep>* cur = nullptr;
    for (JobStep* s = job.getFirstCoscheduleStep(cur); s != nullptr; s = job.getNextCoscheduleStep(cur))
        walked.push_back(s);
    EXPECT_EQ(walked, (std::vector<JobStep*>{made[1], made[3]}));
    for (cmStep* s : made)
        s->rel_ref("test");
}

TEST_F(CmStepLifecycle, AJobMapBufferDecodesToTheSameJob)
{
    cmJob* job = make_job("map.host.1", 2);
    datum* d = job->prepareMap(0x3a000069u);
    ASSERT_NE(d, nullptr);
    ASSERT_GT(d->dsize, 0);
    Element* e = nullptr;
    {
        KwStream s(d, XDR_DECODE);
        s.setRouteFlag(0x3a000069u);
        s.setPeerVersion(193);
        ASSERT_TRUE(s.route(e));
    }
    Job* back = dynamic_cast<Job*>(e);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->id().chars(), "map.host.1");
    EXPECT_EQ(back->stepCount(), 2);
    // A decoded record is a context: it goes with its last reference.
    back->get_ref("test");
    back->rel_ref("test");
    std::free(d->dptr);
    delete d;
}

TEST(CmJobCounts, CompletingMoreStepsThanAreActiveEndsTheDaemon)
{
    daemon_object();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            cmJob job("over.host.1");
            job.job_completed();
        },
        ::testing::ExitedWithCode(1), "Invalid active job count of -1 for Job over.host.1.");
}

// ---------------------------------------------------------------- intake

// A job of one step of class c1 from the job queue daemon "rc.host".
cmJob* intake_job(const char* id)
{
    cmJob* job = new cmJob(id);
    job->get_ref("test");
    job->scheddHost(string("rc.host"));
    Credential* c = new Credential();
    c->uname = "lc";
    job->credential(*c);
    job->addStep(one_task_step((std::string(id) + ".0").c_str(), "c1", nullptr));
    return job;
}

// The record of a job batch as a job queue daemon writes it: the jobs,
// then (when ended) the ending integer. The test releases the jobs; the
// caller frees the buffer.
datum batch_record(const std::vector<cmJob*>& jobs, bool ended = true)
{
    datum in = {nullptr, 0};
    KwStream out(&in, XDR_ENCODE);
    for (cmJob* j : jobs) {
        Element* const e = j;
        EXPECT_TRUE(out.route(e));
    }
    if (ended) {
        Element* end = Element::allocate_int(9);
        EXPECT_TRUE(out.route(end));
        end->deallocate();
    }
    EXPECT_TRUE(out.endofrecord(TRUE));
    return in;
}

TEST_F(CmStepLifecycle, EveryJobOfATruncatedBatchOrOfADaemonHeldDownIsReleased)
{
    cm& d = daemon_object();
    cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine("rc.host"));
    ASSERT_NE(m, nullptr);
    // Every job read that the negotiator does not hold yet is named in the
    // always-written log.
    log.reset();
    log.reset(new TempLogFile("vorax-cm-intake", D_ALWAYS, 0));
    struct Row {
        const char* what;
        bool ended;   // the batch carries its ending integer
        bool up;      // the daemon is marked up
    } rows[] = {{"truncated batch", false, true}, {"daemon held for down", true, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        m->stateFlags = r.up ? (m->stateFlags | cmMachine::SCHEDD_UP) : (m->stateFlags & ~cmMachine::SCHEDD_UP);
        std::vector<cmJob*> jobs = {intake_job("rc.host.1"), intake_job("rc.host.2")};
        datum in = batch_record(jobs, r.ended);
        for (cmJob* j : jobs)
            j->rel_ref("test");
        int newJobsBefore = d.new_jobs_list.size();
        KwStream stream(&in, XDR_DECODE);
        JobNewCommand* t = new JobNewCommand(stream, m);
        t->get_ref("test");
        t->do_command();
        ASSERT_EQ(t->received.size(), 2);
        // Hold the decoded jobs past the transaction: its end leaves them
        // with only the test's reference.
        std::vector<cmJob*> decoded;
        for (int i = 0; i < t->received.size(); i++) {
            t->received[i]->get_ref("test");
            decoded.push_back(t->received[i]);
        }
        t->rel_ref("test");
        for (cmJob* j : decoded) {
            EXPECT_EQ(j->display_ref(), 1) << j->id().chars();
            j->rel_ref("test");
        }
        EXPECT_EQ(d.new_jobs_list.size(), newJobsBefore);
        EXPECT_EQ(d.jobpath.find(const_cast<char*>("rc.host.1")), nullptr);
        EXPECT_NE(logText().find("Job rc.host.2 is to be put in jobpath Btree\n"), std::string::npos) << logText();
        std::free(in.dptr);
    }
    m->rel_ref(nullptr);
}

// A job its daemon sends again while the negotiator holds it is filed as
// a duplicate: each held step is brought into line with the daemon's copy
// (here only their disagreement is logged: a held Idle step keeps its
// state) and the copy is dropped.
TEST_F(CmStepLifecycle, AJobSentAgainThatIsHeldIsBroughtIntoLineAndDropped)
{
    cm& d = daemon_object();
    cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine("rc.host"));
    ASSERT_NE(m, nullptr);
    m->stateFlags |= cmMachine::SCHEDD_UP;
    cmJob* held = make_job("rc.host.7", 1);
    held->scheddHost(string("rc.host"));
    d.enqueue_step(steps.back());
    cmJob* again = intake_job("rc.host.7");
    UiLink<JobStep>* cur = nullptr;
    again->getFirstJobStep(cur)->changeState(Step::RUNNING);
    datum in = batch_record({again});
    again->rel_ref("test");
    KwStream stream(&in, XDR_DECODE);
    JobNewCommand* t = new JobNewCommand(stream, m);
    t->get_ref("test");
    t->do_command();
    ASSERT_EQ(d.new_jobs_list.size(), 1);
    d.process_received_steps(&d.new_jobs_list);
    for (int i = 0; i < d.new_jobs_list.size(); i++)
        d.new_jobs_list[i]->rel_ref("test");
    d.new_jobs_list.clear();
    t->rel_ref("test");
    std::free(in.dptr);
    m->stateFlags &= ~cmMachine::SCHEDD_UP;
    m->rel_ref("test");
    EXPECT_NE(logText().find("Job rc.host.7 already in jobpath Btree\n"), std::string::npos) << logText();
    EXPECT_NE(logText().find("Central Manager status (0) for step rc.host.7.0 differs from Schedd status (3)"),
              std::string::npos)
        << logText();
    EXPECT_NE(logText().find(" Deleting duplicate job rc.host.7 and its job steps in cm::process_received_steps.\n"),
              std::string::npos)
        << logText();
    EXPECT_EQ(steps.back()->state(), Step::IDLE);
    cmJob* indexed = d.jobpath.find(const_cast<char*>("rc.host.7"));
    EXPECT_EQ(indexed, held);
    if (indexed)
        indexed->rel_ref("test");
}

// Under the external scheduler a job is filed before its daemon hears
// that it arrived, so that the daemon's next request finds it.
TEST_F(CmStepLifecycle, UnderTheExternalSchedulerAJobIsFiledBeforeItsArrivalIsAnswered)
{
    cm& d = daemon_object();
    cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine("rc.host"));
    ASSERT_NE(m, nullptr);
    m->stateFlags |= cmMachine::SCHEDD_UP;
    cmJob* job = intake_job("rc.host.9");
    datum in = batch_record({job});
    job->rel_ref("test");
    log.reset();
    log.reset(new TempLogFile("vorax-cm-api-intake", D_ALWAYS | D_FULLDEBUG | D_STREAM, 0));
    Scheduler* saved = d.scheduler;
    API_scheduler api;
    d.scheduler = &api;
    KwStream stream(&in, XDR_DECODE);
    JobNewCommand* t = new JobNewCommand(stream, m);
    t->get_ref("test");
    // The filing takes Update Queues itself.
    queues_unlock("test");
    t->do_command();
    queues_lock("test");
    d.scheduler = saved;
    t->rel_ref("test");
    std::free(in.dptr);
    m->stateFlags &= ~cmMachine::SCHEDD_UP;
    m->rel_ref("test");
    const std::string text = logText();
    const size_t filed = text.find("Job rc.host.9 added to jobpath.\n");
    ASSERT_NE(filed, std::string::npos) << text;
    EXPECT_LT(filed, text.find("bool_t NetStream::endofrecord(bool_t), fd")) << text;
    if (cmStep* s = d.findStep("rc.host.9.0"))
        steps.push_back(s);
    if (cmJob* held = d.jobpath.find(const_cast<char*>("rc.host.9")))
        jobs.push_back(held);
}

TEST_F(CmStepLifecycle, AStepAlreadyHeldUnderAnotherJobIsRefusedAndTheNegotiatorGoesOn)
{
    cm& d = daemon_object();
    make_job("first.host.1", 1);
    cmMachine::orderSink = &note_order;
    orders_seen.clear();
    // The second job carries a step under the first job's step id.
    cmJob* other = new cmJob("other.host.1");
    other->get_ref("test");
    other->scheddHost(string("lc.host"));
    cmStep* twin = new cmStep(steps[0]->id().chars());
    twin->get_ref("test");
    StepVars* v = new StepVars();
    v->jobClass = "c1";
    twin->stepVars(v);
    other->addStep(twin);
    Vector<cmJob*> received(0, 5);
    received.insert(other);
    cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine("lc.host"));
    ASSERT_NE(schedd, nullptr);
    schedd->stateFlags |= cmMachine::SCHEDD_UP;
    d.process_received_steps(&received);
    schedd->stateFlags &= ~cmMachine::SCHEDD_UP;
    schedd->rel_ref("test");
    EXPECT_NE(logText().find("Step first.host.1.0 of job other.host.1 is already held under job first.host.1"),
              std::string::npos);
    EXPECT_EQ(twin->state(), Step::NOT_RUN);
    EXPECT_EQ(orders_seen, (std::vector<int>{CMD_JobNotRun}));
    // The held step is untouched and still indexed under its own job.
    cmStep* held = d.findStep(steps[0]->id().chars());
    ASSERT_EQ(held, steps[0]);
    held->rel_ref("test");
    EXPECT_EQ(steps[0]->state(), Step::IDLE);
    d.jobpath.dequeue(const_cast<char*>("other.host.1"));
    twin->rel_ref("test");
    other->rel_ref("test");
}

// A job held already and received again: the same job (whatever its
// duplicate mark) brings the held steps into line with the daemon's copy;
// another cluster's job that only carries the identifier (another
// submission time) is dropped untouched, its states never reaching them.
TEST_F(CmStepLifecycle, AnotherClustersJobUnderAHeldIdentifierLeavesTheHeldStepsAsTheyAre)
{
    cm& d = daemon_object();
    struct Row {
        const char* what;
        int remote;      // a multicluster record naming requested clusters
        int queued;      // the received job's submission time (held: 1000)
        int marked;      // the reader's duplicate mark
        int state;       // the held step afterwards
        int dropped;     // dropped as another job
    } rows[] = {
        {"another cluster's job of another submission", 1, 2000, 0, Step::PENDING, 1},
        {"the same remote job again", 1, 1000, 1, Step::RUNNING, 0},
        {"the same job found held only when filed", 0, 1000, 0, Step::RUNNING, 0},
        {"a local job of another submission", 0, 2000, 1, Step::RUNNING, 0},
    };
    cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine("lc.host"));
    ASSERT_NE(schedd, nullptr);
    schedd->stateFlags |= cmMachine::SCHEDD_UP;
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string id = "dup.host." + std::to_string(++n);
        cmJob* held = make_job(id.c_str(), 1);
        held->queueTime = 1000;
        cmStep* h = steps.back();
        move(h, Step::PENDING);
        cmJob* again = new cmJob(id.c_str());
        again->get_ref("test");
        again->scheddHost(string("lc.host"));
        again->queueTime = r.queued;
        if (r.remote) {
            ClusterInfo* ci = new ClusterInfo();
            ci->requested_clusters.insert(string("west"));
            ci->submitting_cluster = "east";
            again->clusterInfo(ci);
        }
        if (r.marked)
            again->jobFlags |= cmJob::DUPLICATE;
        cmStep* sent = one_task_step((id + ".0").c_str(), "c1", "lcg");
        again->addStep(sent);
        sent->changeState(Step::RUNNING);
        Vector<cmJob*> received(0, 5);
        received.insert(again);
        size_t mark = logText().size();
        d.process_received_steps(&received);
        EXPECT_EQ(h->state(), r.state);
        const std::string text = logText().substr(mark);
        EXPECT_EQ(text.find("Job " + id + " is a duplicate after all, its already in jobpath Btree. Duplicate job "
                            "ignored.\n") != std::string::npos,
                  r.dropped != 0)
            << text;
        // Either way the held job stays the indexed one.
        cmJob* indexed = d.jobpath.find(const_cast<char*>(id.c_str()));
        EXPECT_EQ(indexed, held);
        if (indexed)
            indexed->rel_ref("test");
        move(h, Step::REMOVED);
        again->rel_ref("test");
    }
    schedd->stateFlags &= ~cmMachine::SCHEDD_UP;
    schedd->rel_ref("test");
}

// Jobs taken in while their daemon was up are filed only while it still
// is: a daemon marked down since leaves its jobs out of every queue. A job
// filed files its steps in the order of their identifiers as text, not in
// the order they came in.
TEST_F(CmStepLifecycle, AJobOfADaemonMarkedDownSinceIntakeIsLeftOut)
{
    cm& d = daemon_object();
    cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine("lc.host"));
    ASSERT_NE(schedd, nullptr);
    for (const bool up : {false, true}) {
        SCOPED_TRACE(up);
        const std::string id = up ? "late.host.2" : "late.host.1";
        cmJob* job = new cmJob(id.c_str());
        job->get_ref("test");
        job->scheddHost(string("lc.host"));
        std::vector<cmStep*> arrived;
        for (const char* n : {".2", ".10"}) {
            cmStep* s = new cmStep((id + n).c_str());
            StepVars* v = new StepVars();
            v->jobClass = "c1";
            s->stepVars(v);
            job->addStep(s);
            arrived.push_back(s);
        }
        Vector<cmJob*> received(0, 5);
        received.insert(job);
        if (up)
            schedd->stateFlags |= cmMachine::SCHEDD_UP;
        d.process_received_steps(&received);
        schedd->stateFlags &= ~cmMachine::SCHEDD_UP;
        const std::string line = "void cm::process_received_steps(Vector<cmJob*>*): Schedd on lc.host has "
                                 "been marked down.  Job " + id + " will be deleted.\n";
        EXPECT_EQ(logText().find(line) != std::string::npos, !up) << logText();
        if (up) {
            // ".10" sorts before ".2": it is filed first.
            EXPECT_LT(arrived[1]->step_sequence, arrived[0]->step_sequence);
            EXPECT_LT(logText().find("Step " + id + ".10 added to global_steppath."),
                      logText().find("Step " + id + ".2 added to global_steppath."));
        }
        for (cmStep* s : arrived) {
            cmStep* filed = d.findStep(s->id().chars());
            EXPECT_EQ(filed != nullptr, up);
            if (filed != nullptr) {
                filed->rel_ref("test");
                d.dequeue_step(filed);
                d.global_steppath.dequeue(const_cast<char*>(filed->id().chars()));
            }
        }
        d.jobpath.dequeue(const_cast<char*>(id.c_str()));
        job->rel_ref("test");
    }
    schedd->rel_ref("test");
}

TEST_F(CmStepLifecycle, ADependencyIsReadAsOneExpressionOfItsOwn)
{
    cm& d = daemon_object();
    struct Row {
        const char* text;
        int state;
    } rows[] = {
        {"(1 == 1)", Step::IDLE},
        {"(1 == 0)", Step::NOT_RUN},
        {"(nosuchstep == 0)", Step::NOT_QUEUED},   // not decidable yet
        // A text that would close the expression early is no expression:
        // the step is not run, nothing of the text is evaluated.
        {"1 == 0) || (1 == 1", Step::NOT_RUN},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        std::string id = "dep.host." + std::to_string(++n);
        make_job(id.c_str(), 1);
        cmStep* s = steps.back();
        d.dequeue_step(s);
        s->dependency = r.text;
        if (!d.file_dependent(s))
            d.enqueue_step(s);
        EXPECT_EQ(s->state(), r.state);
    }
}

// A step that waits for its dependency when its job queue daemon goes
// down is kept Idle off the idle steps; when the daemon comes back and
// sends the step again, its dependency is asked again before it may wait
// for machines: still undecided it waits Not Queued, false it is not run,
// true it waits Idle for machines.
TEST_F(CmStepLifecycle, ADependentStepOfADaemonThatCameBackWaitsForItsDependencyAgain)
{
    cm& d = daemon_object();
    cmMachine::orderSink = &note_order;
    struct Row {
        const char* dependency;   // at the daemon's return
        int state;
        bool waitsForMachines;
    } rows[] = {
        {"(nosuchstep == 0)", Step::NOT_QUEUED, false},
        {"(1 == 0)", Step::NOT_RUN, false},
        {"(1 == 1)", Step::IDLE, true},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.dependency);
        std::string id = "ddown.host." + std::to_string(++n);
        make_job(id.c_str(), 1);
        cmStep* s = steps.back();
        d.dequeue_step(s);
        s->dependency = "(nosuchstep == 0)";
        ASSERT_EQ(d.file_dependent(s), 1);
        ASSERT_EQ(s->state(), Step::NOT_QUEUED);
        // The daemon goes down: the step is filed again, Idle off the idle steps.
        s->stepFlags |= Step::SCHEDD_DOWN_MARK;
        d.dequeue_step(s);
        d.enqueue_step(s);
        ASSERT_EQ(s->state(), Step::IDLE);
        ASSERT_FALSE(s->onIdlePath);
        // It comes back and sends the step again.
        s->dependency = r.dependency;
        cmStep* copy = new cmStep(s->id().chars());
        copy->get_ref("test");
        d.update_step_queue(s, copy);
        copy->rel_ref("test");
        EXPECT_FALSE(s->stepFlags & Step::SCHEDD_DOWN_MARK);
        EXPECT_EQ(s->state(), r.state);
        EXPECT_EQ(s->onIdlePath != 0, r.waitsForMachines);
        EXPECT_EQ((s->stepFlags & Step::DEPENDENCY_UNRESOLVED) != 0, r.state == Step::NOT_QUEUED);
    }
}

// A vacate with hold puts the step on user hold and tells its job queue
// daemon (JobFlags), whether or not the step is still on its machines: an
// Idle step leaves the idle steps for Hold as a running one does.
TEST_F(CmStepLifecycle, AVacateWithHoldPutsTheStepOnHoldWhereverItIs)
{
    cm& d = daemon_object();
    cmMachine::orderSink = &note_order;
    for (const int state : {Step::IDLE, Step::RUNNING}) {
        SCOPED_TRACE(Step::stateName(state));
        orders_seen.clear();
        make_job(("hv.host." + std::to_string(state)).c_str(), 1, state);
        cmStep* s = steps.back();
        d.enqueue_step(s);
        ASSERT_EQ(s->state(), state);
        s->holdAndVacate = 1;
        JobVacatedCommand::do_work(s);
        EXPECT_EQ(s->state(), Step::HOLD);
        EXPECT_TRUE(s->isUserHold());
        EXPECT_FALSE(s->onIdlePath);
        EXPECT_EQ(std::count(orders_seen.begin(), orders_seen.end(), static_cast<int>(CMD_JobFlags)), 1);
    }
}

// ---------------------------------------------------------------- move

TEST_F(CmStepLifecycle, AMoveIsTriedWhileItsDaemonIsUpThenGivenUpAndItsStepsRequeued)
{
    cm& d = daemon_object();
    cmMachine* m = new cmMachine("mv.host");
    m->get_ref("test");
    make_job("mv.host.1", 2);
    Vector<cmStep*> moved(0, 5);
    for (cmStep* s : steps) {
        d.dequeue_step(s);
        s->stepFlags |= Step::MOVEJOB_HOLD;
        moved.insert(s);
    }
    // The first step is Idle and waits on a limit; the second is held.
    steps[0]->stepFlags |= Step::MAXQUEUED_USER;
    steps[0]->cmFlags &= ~cmStep::QUEUED_STEP;
    steps[1]->stepFlags |= Step::USER_HOLD;

    struct Row {
        int up;
        int resends;   // answers to resend before the give-up
    } rows[] = {{1, 3}, {0, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.up);
        m->stateFlags = r.up ? (m->stateFlags | cmMachine::SCHEDD_UP) : (m->stateFlags & ~cmMachine::SCHEDD_UP);
        KwMoveJobParms* parms = new KwMoveJobParms();
        parms->jobId = "mv.host.1";
        MoveJobOutboundTransaction* t = new MoveJobOutboundTransaction(parms, m, moved);
        t->get_ref("test");
        for (int i = 0; i < r.resends; i++)
            EXPECT_EQ(t->reInit(i), OutboundTransAction::REINIT_RESEND);
        // The give-up requeues the steps under Update Queues of its own.
        queues_unlock("test");
        EXPECT_EQ(t->reInit(r.resends), OutboundTransAction::REINIT_GIVE_UP);
        queues_lock("test");
        EXPECT_NE(std::string(t->failureText.chars()).find("2512-021 Cannot connect to Vorax_schedd on host mv.host."),
                  std::string::npos);
        t->rel_ref("test");
    }
    EXPECT_NE(logText().find("Job mv.host.1 cannot be moved, cannot connect to the schedd on mv.host."),
              std::string::npos);
    // The idle step is considered again; the held one keeps its marks and
    // stays off the idle steps.
    EXPECT_FALSE(steps[0]->stepFlags & Step::MOVEJOB_HOLD);
    EXPECT_FALSE(steps[0]->stepFlags & Step::MAXQUEUED_USER);
    EXPECT_TRUE(steps[0]->onIdlePath);
    EXPECT_FALSE(steps[1]->stepFlags & Step::MOVEJOB_HOLD);
    EXPECT_TRUE(steps[1]->stepFlags & Step::USER_HOLD);
    EXPECT_FALSE(steps[1]->onIdlePath);
    m->rel_ref("test");
}

// ---------------------------------------------------------------- start

TEST_F(CmStepLifecycle, StartingAStepSetsItsDispatchAndTheEndTimesOfItsLimits)
{
    cm& d = daemon_object();
    Timer::set_tod_source(fixed_tod);
    cmMachine::orderSink = &note_order;
    const int kept = 12345;   // the end times a step had before
    struct Row {
        const char* what;
        long long hard, soft;
        int hardEnd, softEnd;
    } rows[] = {
        {"both limits", 3600, 1800, static_cast<int>(start_clock + 3600), static_cast<int>(start_clock + 1800)},
        {"no limits keep the end times", -1, -1, kept, kept},
        {"a sum past 32 bits is capped", 0x7fffff00LL, 0x7ffffff0LL, 0x7fffffff, 0x7fffffff},
        {"a limit wider than 32 bits is capped", 1LL << 40, -1, 0x7fffffff, kept},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string id = "start.host." + std::to_string(++n);
        make_job(id.c_str(), 1);
        cmStep* s = steps.back();
        s->stepVars()->wallClockLimit.make().hard = r.hard;
        s->stepVars()->wallClockLimit.make().soft = r.soft;
        s->expected_end_time = s->soft_limit_end_time = kept;
        s->soft_limit_reached = 1;
        int starts = s->dispatchCount;
        orders_seen.clear();
        size_t mark = logText().size();
        place(s);
        d.start_step(s);
        EXPECT_EQ(s->state(), Step::PENDING);
        EXPECT_EQ(s->dispatchTime, static_cast<int>(start_clock));
        EXPECT_EQ(s->expected_end_time, r.hardEnd);
        EXPECT_EQ(s->soft_limit_end_time, r.softEnd);
        EXPECT_EQ(s->soft_limit_reached, 0);
        EXPECT_EQ(s->dispatchCount, starts + 1);
        EXPECT_EQ(orders_seen, (std::vector<int>{CMD_JobStart}));
        std::string text = logText().substr(mark);
        std::string sid = s->id().chars();
        int hard32 = r.hard < 0 ? -1 : (r.hard > 0x7fffffff ? 0x7fffffff : static_cast<int>(r.hard));
        EXPECT_NE(text.find("Step " + sid + " hard limit is " + std::to_string(hard32) + "\n"), std::string::npos);
        EXPECT_NE(text.find("Step " + sid + " soft limit is " + std::to_string(r.soft) + "\n"), std::string::npos);
        EXPECT_EQ(text.find("step " + sid + " end time is ") != std::string::npos, r.hard != -1);
        EXPECT_EQ(text.find("step " + sid + " soft limit end time is ") != std::string::npos, r.soft != -1);
        move(s, Step::REMOVED);
    }
    Timer::set_tod_source(nullptr);
}

TEST_F(CmStepLifecycle, AStartGivesUpTheStepsLockOnlyWithItsMachineListRenewed)
{
    // A query writes a step under the step's read lock; a start that
    // renewed the machine list after it gave the lock up would replace
    // the list under a query writing it.
    cm& d = daemon_object();
    make_job("renew.host.1", 1);
    cmStep* s = steps.back();
    place(s);
    ASSERT_EQ(s->machineCount(), 0);
    AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
    auto* a = s->firstNode()->machineList().associations.next(mc);
    ASSERT_NE(a, nullptr);
    cmMachine* exec = dynamic_cast<cmMachine*>(a->object);
    ASSERT_NE(exec, nullptr);
    // The machine's lock stops the start where it files the step, after
    // the step's lock is given up.
    exec->lockMachine("test");
    std::thread start([&] { d.start_step(s); });
    // The state is read under the step's lock, as the start writes it.
    auto pending = [s] {
        s->readLock("test");
        bool is = s->state() == Step::PENDING;
        s->unlock("test");
        return is;
    };
    for (int i = 0; i < 20000 && !pending(); i++)
        usleep(1000);
    s->readLock("test");
    EXPECT_EQ(s->state(), Step::PENDING);
    EXPECT_EQ(s->machineCount(), 1) << "the list renewed before the step's lock was given up";
    s->unlock("test");
    exec->unlockMachine("test");
    start.join();
    move(s, Step::REMOVED);
}

}  // namespace
