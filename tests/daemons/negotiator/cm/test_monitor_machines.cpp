// Machine monitoring passes over small machine tables on a simulated
// clock: a silent machine is declared down on one pass and its running
// steps reported to their job queue daemons on the next; a machine that
// never reported but carries running steps; the verification requests for
// unaccounted initiators; the notice kept while a step's job queue daemon
// is down and sent once it is up; the execution daemon's return.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "trans/machine_down_command.h"
#include "cm/monitor_machines.h"
#include "cm/timed_queues.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "log_capture.h"
#include "negotiator_objects.h"
#include "startd_report.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/machine.h"
#include "records/machine/node_machine_usage.h"

namespace {

const int I = 60;   // the machine update interval of the passes, seconds
long g_now = 1700000000;

void fake_tod(struct timeval* tv)
{
    tv->tv_sec = g_now;
    tv->tv_usec = 0;
}

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// One order the passes queued: where, what, and for a machine-down notice
// the step and the machines named.
struct Order {
    std::string to;
    int code;
    std::string step;
    std::string names;
    bool operator==(const Order& o) const { return to == o.to && code == o.code && step == o.step && names == o.names; }
};

std::ostream& operator<<(std::ostream& os, const Order& o)
{
    return os << o.to << ":" << o.code << ":" << o.step << ":" << o.names;
}

std::vector<Order>& orders()
{
    static std::vector<Order> v;
    return v;
}

int capture(cmMachine& m, OutboundTransAction* t)
{
    Order o{m.name.chars(), t->getCommandCode(), "", ""};
    negotiator_objects::read_machine_down_notice(t, o.step, o.names);
    orders().push_back(o);
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

class MonitorPass : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon_object();
        Timer::set_tod_source(fake_tod);
        cmMachine::orderSink = &capture;
        orders().clear();
        log.reset(new LogCapture(D_ALWAYS | D_FULLDEBUG));
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        for (cmStep* s : steps) {
            d.global_steppath.dequeue(const_cast<char*>(s->id().chars()));
            s->rel_ref("test");
        }
        for (cmJob* j : jobs)
            j->rel_ref("test");
        negotiator_objects::release_machines(d, machines, false);
        cmMachine::orderSink = nullptr;
        Timer::set_tod_source(nullptr);
        log.reset();
    }

    // A registered machine of the current configuration.
    cmMachine* machine(const char* name) { return negotiator_objects::current_machine(name, machines); }
    // A machine whose execution daemon reported at the given time.
    cmMachine* startd(const char* name, long reported)
    {
        cmMachine* m = machine(name);
        m->stateFlags |= cmMachine::STARTD_UP;
        m->timeStamp = static_cast<int>(reported);
        return m;
    }
    // A job queue daemon's machine, up or down; not monitored itself.
    cmMachine* schedd(const char* name, bool up)
    {
        cmMachine* m = machine(name);
        if (up)
            m->stateFlags |= cmMachine::SCHEDD_UP;
        m->state = up ? 0 : 7;
        return m;
    }
    // A step of the job queue daemon, running on the machines (one node
    // with one instance on each).
    cmStep* running(const char* id, cmMachine* owner, std::vector<cmMachine*> on, int state = Step::RUNNING)
    {
        std::string jobId = std::string(id).substr(0, std::string(id).rfind('.'));
        cmJob* j = new cmJob(jobId.c_str());
        j->get_ref("test");
        j->scheddHost(owner->name);
        cmStep* s = new cmStep(id);
        s->get_ref("test");
        StepVars* v = new StepVars();
        v->jobClass = "c1";
        s->stepVars(v);
        Node* n = new Node();
        n->minInstances = n->maxInstances = static_cast<int>(on.size());
        Task* t = new Task();
        t->numTasks = 1;
        n->addTask(t);
        s->addNode(n);
        for (cmMachine* m : on)
            n->addMachine(*m)->count = 1;
        j->addStep(s);
        s->changeState(state);
        s->dispatchTime = static_cast<int>(g_now - 5);
        daemon_object().global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        steps.push_back(s);
        jobs.push_back(j);
        return s;
    }
    void pass(long at)
    {
        g_now = at;
        daemon_object().monitor_machines(I);
    }
    bool onDownList(cmMachine* m)
    {
        UiList<cmMachine>::cursor_t c = nullptr;
        while (cmMachine* e = daemon_object().machine_down_list.next(c))
            if (e == m)
                return true;
        return false;
    }

    std::unique_ptr<LogCapture> log;
    std::vector<cmMachine*> machines;
    std::vector<cmStep*> steps;
    std::vector<cmJob*> jobs;
};

// The execution daemon's adapter list (120): its machine record, saying
// "Idle", decoded by adapterInfo.
int adapters(cmMachine* m)
{
    KwMachine rec;
    rec.startd_state = "Idle";
    return feed_adapter_list(m, rec);
}

// The execution daemon's report of a machine, decoded by startdInfo.
int report(cmMachine* m)
{
    KwMachine rec;
    rec.startd_state = "Idle";
    return feed_startd_report(m, rec);
}

TEST_F(MonitorPass, SilentMachineIsDeclaredDownThenItsStepsReportedThenVerifiedOnReturn)
{
    long t0 = g_now;
    cmMachine* owner = schedd("mon1.schedd", true);
    cmMachine* silent = startd("mon1.a", t0);
    cmMachine* fresh = startd("mon1.b", t0);
    cmStep* s = running("mon1.schedd.1.0", owner, {silent});

    // Exactly one interval after the report: not late.
    pass(t0 + I);
    EXPECT_EQ(log->count("cm_machine mon1.a down"), 0);

    // One second more: pass k declares it down and lists it; no notice yet.
    fresh->timeStamp = static_cast<int>(t0 + I + 1);
    pass(t0 + I + 1);
    EXPECT_EQ(log->count("cm_machine mon1.a added to machine-down-candidate list"), 1);
    EXPECT_EQ(log->count("cm_machine mon1.a down"), 1);
    EXPECT_EQ(log->count("cm_machine mon1.b down"), 0);
    EXPECT_FALSE(silent->startdUp());
    EXPECT_STREQ(silent->startd_state.chars(), "Down");
    EXPECT_EQ(silent->timeStamp, t0 + I + 1);
    EXPECT_TRUE(onDownList(silent));
    EXPECT_TRUE(orders().empty());

    // Pass k+1: one MachineMayBeDown to the step's job queue daemon.
    fresh->timeStamp = static_cast<int>(t0 + 2 * I);
    pass(t0 + 2 * I);
    EXPECT_EQ(orders(), (std::vector<Order>{{"mon1.schedd", CMD_MachineFailure, "mon1.schedd.1.0", "mon1.a"}}));
    EXPECT_EQ(log->count("cm_step mon1.schedd.1.0 added to to_be_added_steps"), 1);
    EXPECT_EQ(log->count("Queued command MachineMayBeDown for step mon1.schedd.1.0 to mon1.schedd"), 1);
    EXPECT_EQ(silent->down_count, 1);
    EXPECT_FALSE(onDownList(silent));
    EXPECT_TRUE(silent->stateFlags & cmMachine::VERIFY_ON_RETURN);

    // A quiet pass after that sends nothing more.
    orders().clear();
    fresh->timeStamp = static_cast<int>(t0 + 3 * I);
    pass(t0 + 3 * I);
    EXPECT_TRUE(orders().empty());

    // The execution daemon reports again: it is asked to verify its jobs.
    ASSERT_EQ(report(silent), 1);
    EXPECT_EQ(orders(), (std::vector<Order>{{"mon1.a", CMD_VerifyStartdCmd, "", ""}}));
    EXPECT_TRUE(silent->startdUp());
    EXPECT_EQ(silent->down_count, 0);
    EXPECT_FALSE(silent->stateFlags & cmMachine::VERIFY_ON_RETURN);
    (void)s;
}

TEST_F(MonitorPass, TwoMachinesOfOneStepDownInOnePassGiveOneNoticeNamingBoth)
{
    long t0 = g_now;
    cmMachine* owner = schedd("mon2.schedd", true);
    cmMachine* a = startd("mon2.a", t0);
    cmMachine* b = startd("mon2.b", t0);
    running("mon2.schedd.1.0", owner, {a, b});
    running("mon2.schedd.2.0", owner, {b}, Step::VACATE_PENDING);
    running("mon2.schedd.3.0", owner, {a}, Step::IDLE);

    pass(t0 + I + 1);
    EXPECT_TRUE(orders().empty());
    pass(t0 + I + 2);
    EXPECT_EQ(orders(), (std::vector<Order>{{"mon2.schedd", CMD_MachineFailure, "mon2.schedd.1.0", "mon2.a,mon2.b"},
                                            {"mon2.schedd", CMD_MachineFailure, "mon2.schedd.2.0", "mon2.b"}}));
}

TEST_F(MonitorPass, AMachineBackBeforeTheNextPassLeavesTheListWithoutANotice)
{
    long t0 = g_now;
    cmMachine* owner = schedd("mon3.schedd", true);
    cmMachine* a = startd("mon3.a", t0);
    running("mon3.schedd.1.0", owner, {a});
    pass(t0 + I + 1);
    ASSERT_TRUE(onDownList(a));

    ASSERT_EQ(report(a), 1);
    pass(t0 + I + 2);
    EXPECT_FALSE(onDownList(a));
    EXPECT_TRUE(orders().empty());
    EXPECT_EQ(a->down_count, 0);
}

TEST_F(MonitorPass, AMachineThatNeverReportedButRunsStepsIsReportedWithoutBeingDeclaredDown)
{
    long t0 = g_now;
    cmMachine* owner = schedd("mon4.schedd", true);
    cmMachine* never = machine("mon4.never");
    running("mon4.schedd.1.0", owner, {never});

    pass(t0 + 1);
    EXPECT_EQ(log->count("cm_machine mon4.never is never up, but jobs are running in that machine"), 1);
    EXPECT_EQ(log->count("cm_machine mon4.never added tomachine-down-candidate list because there is nostartd update"), 1);
    EXPECT_EQ(log->count("cm_machine mon4.never down"), 0);
    EXPECT_EQ(never->timeStamp, 0);
    EXPECT_TRUE(onDownList(never));

    // The next pass reports the listed machine's step, takes it off the
    // list and, the step still running there, lists it again.
    pass(t0 + 2);
    EXPECT_EQ(orders(), (std::vector<Order>{{"mon4.schedd", CMD_MachineFailure, "mon4.schedd.1.0", "mon4.never"}}));
    EXPECT_EQ(log->count("cm_machine mon4.never is to be added to machine_down_list, found 0"), 2);
    EXPECT_TRUE(onDownList(never));
}

TEST_F(MonitorPass, UnaccountedInitiatorsGetOneVerificationEverySecondPass)
{
    long t0 = g_now;
    cmMachine* m = startd("mon5.a", t0);
    m->stateFlags |= cmMachine::INITIATORS_UNACCOUNTED;
    cmMachine* old = startd("mon5.old", t0);
    old->stateFlags |= cmMachine::INITIATORS_UNACCOUNTED | cmMachine::VERIFY_REQUESTED;
    old->set_config_count(KwConfig::global_config_count - 1);

    std::vector<size_t> after;
    for (int k = 1; k <= 4; k++) {
        m->timeStamp = static_cast<int>(t0 + k);
        old->timeStamp = static_cast<int>(t0 + k);
        pass(t0 + k);
        after.push_back(orders().size());
    }
    // The first request one pass after the mismatch was seen, then every
    // second pass; the machine of an old configuration is left alone.
    EXPECT_EQ(after, (std::vector<size_t>{0, 1, 1, 2}));
    for (const Order& o : orders())
        EXPECT_EQ(o, (Order{"mon5.a", CMD_VerifyStartdCmd, "", ""}));
    EXPECT_TRUE(old->startdUp());
    EXPECT_TRUE(old->stateFlags & cmMachine::VERIFY_REQUESTED);

    // Counts that agree again stop the requests.
    m->stateFlags &= ~(cmMachine::INITIATORS_UNACCOUNTED | cmMachine::VERIFY_REQUESTED);
    m->timeStamp = static_cast<int>(t0 + 5);
    pass(t0 + 5);
    m->timeStamp = static_cast<int>(t0 + 6);
    pass(t0 + 6);
    EXPECT_EQ(orders().size(), 2u);
}

TEST_F(MonitorPass, NoticeForAStepWhoseJobQueueDaemonIsDownIsKeptUntilItIsUp)
{
    long t0 = g_now;
    cmMachine* owner = schedd("mon6.schedd", false);
    cmMachine* a = startd("mon6.a", t0);
    cmStep* kept = running("mon6.schedd.1.0", owner, {a});
    cmStep* moved = running("mon6.schedd.2.0", owner, {a});

    pass(t0 + I + 1);
    pass(t0 + I + 2);
    // Nobody to tell: nothing queued, the machine not marked for
    // verification, both notices kept and said so.
    EXPECT_TRUE(orders().empty());
    EXPECT_FALSE(a->stateFlags & cmMachine::VERIFY_ON_RETURN);
    EXPECT_EQ(log->count("The job queue daemon on mon6.schedd of step mon6.schedd.1.0 is down"), 1);
    EXPECT_EQ(daemon_object().machineDownNotices.size(), 2);

    // Still down: still kept.
    pass(t0 + I + 3);
    EXPECT_TRUE(orders().empty());
    EXPECT_EQ(daemon_object().machineDownNotices.size(), 2);

    // The daemon is back (reset); meanwhile one step was vacated and
    // started again: only the other is told, the stale notice is dropped.
    owner->stateFlags |= cmMachine::SCHEDD_UP;
    owner->state = 0;
    moved->changeState(Step::IDLE);
    moved->changeState(Step::RUNNING);
    moved->dispatchTime += 100;
    pass(t0 + I + 4);
    EXPECT_EQ(orders(), (std::vector<Order>{{"mon6.schedd", CMD_MachineFailure, "mon6.schedd.1.0", "mon6.a"}}));
    EXPECT_EQ(log->count("The kept machine-down notice for step mon6.schedd.2.0 (mon6.a) is dropped"), 1);
    EXPECT_EQ(daemon_object().machineDownNotices.size(), 0);
    (void)kept;
}

TEST_F(MonitorPass, AQuietPassTakesNoExclusiveLock)
{
    long t0 = g_now;
    startd("mon7.a", t0);
    log->set_flags(D_ALWAYS | D_FULLDEBUG | D_LOCKING);
    pass(t0 + 1);
    EXPECT_EQ(log->count("Update Queues lock requested for monitor_machines"), 0);
    EXPECT_EQ(log->count("Requested lock for cm_machine"), 0);
    EXPECT_EQ(log->count("Requested shared lock for cm_machine for machine mon7.a in cm::monitor_machines"), 1);
}

// A report that comes in after the walk found the machine silent, but
// before the pass tests it again under the exclusive lock, keeps the
// machine up: the pass holds Update Queues in between, so the case holds
// it while the report is applied.
TEST_F(MonitorPass, AReportBetweenTheWalkAndTheExclusiveTestKeepsTheMachineUp)
{
    long t0 = g_now;
    cmMachine* m = startd("mon9.a", t0);
    log->set_flags(D_ALWAYS | D_FULLDEBUG | D_LOCKING);
    g_now = t0 + I + 1;
    queues_lock("test");
    std::thread monitor([] { daemon_object().monitor_machines(I); });
    bool asked = false;
    for (int i = 0; i < 5000 && !asked; i++) {
        asked = log->count("Update Queues lock requested for monitor_machines") > 0;
        if (!asked)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(asked);
    EXPECT_EQ(log->count("DEBUG cm_machine mon9.a current time - time_stamp 61, update 60"), 1);
    EXPECT_EQ(report(m), 1);
    queues_unlock("test");
    monitor.join();
    EXPECT_EQ(log->count("cm_machine mon9.a down"), 0);
    EXPECT_TRUE(m->startdUp());
    EXPECT_FALSE(onDownList(m));
}

// An execution-only machine: its adapter list does not show it Idle
// before its first machine report; once it has reported, a silence of
// more than one interval shows it Down even without steps.
TEST_F(MonitorPass, AMachineIsIdleOnlyFromItsReportAndDownAfterItsSilence)
{
    long t0 = g_now;
    cmMachine* m = machine("mon8.a");
    m->set_startd_state("Down");
    ASSERT_EQ(adapters(m), 1);
    EXPECT_STREQ(m->startd_state.chars(), "Down");
    EXPECT_FALSE(m->startdUp());
    pass(t0 + I + 1);
    EXPECT_EQ(log->count("cm_machine mon8.a down"), 0) << "a machine never heard from is not declared down";

    g_now = t0 + I + 2;
    ASSERT_EQ(report(m), 1);
    EXPECT_STREQ(m->startd_state.chars(), "Idle");
    ASSERT_EQ(adapters(m), 1);   // the list again, from a daemon that is up
    EXPECT_STREQ(m->startd_state.chars(), "Idle");
    pass(t0 + 2 * I + 3);
    EXPECT_EQ(log->count("cm_machine mon8.a down"), 1);
    EXPECT_STREQ(m->startd_state.chars(), "Down");
    EXPECT_FALSE(onDownList(m)) << "no steps: nothing to report";
    EXPECT_TRUE(orders().empty());
}

}  // namespace
