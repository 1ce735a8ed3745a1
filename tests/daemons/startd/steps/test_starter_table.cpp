#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/startd.h"
#include "file_text.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/concurrency/thread.h"
#include "foundation/concurrency/timer.h"
#include "kwapi/config/config_store.h"
#include "kwapi/process/kernel_root.h"
#include "kwapi/status/status_file.h"
#include "log_capture.h"
#include "records/job/job.h"
#include "records/job/perf_data.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_runclass.h"
#include "steps/startd_step.h"
#include "steps/starter_process.h"
#include "steps/starter_table.h"

namespace {

KwRunclass* add_class(KwRunpolicy& p, const char* name, int max)
{
    KwRunclass* rc = new KwRunclass();
    rc->name = name;
    rc->maxStarters = max;
    p.append_runclass(rc);   // the policy holds the only reference
    return p.get_runclass(name);
}

TEST(StarterTable, StepsTakeAndGiveBackTheirStartersAndTheirClassPlaces)
{
    KwRunpolicy p;
    p.max_starters = 4;
    p.dstg_max_starters = 2;
    KwRunclass* small = add_class(p, "small", 2);

    // Three steps of a class whose maximum is 2 after a reread: draining
    // partially until the use is back within the maximum.
    small->flags |= KwRunclass::DRAINING_PARTIALLY;
    for (const char* id : {"h.1.0", "h.2.0", "h.3.0"})
        StarterTable::takeStarters(&p, string("small"), string(id), 1, 0, 1);
    EXPECT_EQ(p.startersUsed, 3);
    EXPECT_EQ(small->startersUsed, 3);
    ASSERT_EQ(small->stepIds.size(), 3);
    StarterTable::giveStarters(&p, string("small"), string("h.2.0"), 1, 0);
    EXPECT_EQ(small->flags & KwRunclass::DRAINING_PARTIALLY, 0);
    StarterTable::giveStarters(&p, string("small"), string("h.3.0"), 1, 0);
    StarterTable::takeStarters(&p, string("small"), string("h.3.0"), 1, 0, 1);
    ASSERT_EQ(small->stepIds.size(), 2);
    EXPECT_EQ(small->stepIds[0], string("h.1.0"));
    EXPECT_EQ(small->stepIds[1], string("h.3.0"));

    // A data staging step counts apart; a preempted one takes no starter.
    StarterTable::takeStarters(&p, string(""), string("h.4.0"), 2, 1, 1);
    EXPECT_EQ(p.dstgStartersUsed, 2);
    StarterTable::takeStarters(&p, string("small"), string("h.5.0"), 1, 0, 0);
    EXPECT_EQ(p.startersUsed, 2);
    EXPECT_EQ(small->startersUsed, 2);

    // A step of a class no longer configured makes the class, which goes
    // with its last step.
    StarterTable::takeStarters(&p, string("gone"), string("h.6.0"), 1, 0, 1);
    KwRunclass* gone = p.get_runclass("gone");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->maxStarters, 0);
    EXPECT_NE(gone->flags & KwRunclass::UNCONFIGURED, 0);
    EXPECT_EQ(gone->offersNoInitiators(), 1);
    StarterTable::giveStarters(&p, string("gone"), string("h.6.0"), 1, 0);
    EXPECT_EQ(p.get_runclass("gone"), nullptr);
    EXPECT_EQ(p.startersUsed, 2);
}

// A job key is held by one step of the table at a time; -1 (no key) is
// never a duplicate, and a step already in the table is not entered twice.
TEST(StarterTable, AStepWhoseJobKeyIsHeldAlreadyIsNotEntered)
{
    StarterTable t;
    Job* job = new Job();
    job->get_ref(nullptr);
    struct Case {
        const char* id;
        int key, want;
    } cases[] = {{"h.1.0", 7, 1}, {"h.2.0", 7, -2}, {"h.3.0", -1, 1}, {"h.4.0", -1, 1}, {"h.5.0", 8, 1}};
    std::vector<StartdStep*> made;
    for (const Case& c : cases) {
        StartdStep* s = new StartdStep();
        job->addStep(s);
        s->setId(string(c.id));
        s->jobKey = c.key;
        EXPECT_EQ(t.addEntry(s), c.want) << c.id;
        made.push_back(s);
    }
    EXPECT_EQ(t.stepCount(), 4);
    EXPECT_EQ(t.getEntry(string("h.2.0")), nullptr);
    EXPECT_EQ(t.addEntry(made[0]), -2);   // already there
    EXPECT_EQ(t.stepCount(), 4);
    for (StartdStep* s : made)
        t.removeEntry(s);
    EXPECT_EQ(t.stepCount(), 0);
    job->rel_ref(nullptr);
}

TEST(StarterTable, PrestarterTargetIsTheFreeSlotsUpToTheConfiguredNumber)
{
    struct Case {
        int max, dmax, used, dused, configured, want;
    } cases[] = {
        {4, 0, 0, 0, 1, 1},   // idle machine: the configured number
        {4, 2, 1, 0, 10, 5},  // free slots bound it
        {2, 0, 2, 0, 1, 0},   // every slot in use
        {2, 0, 3, 0, 1, 0},   // more in use than slots (a partial drain): never negative
        {4, 0, 0, 0, 0, 0},   // none configured
    };
    for (const Case& c : cases)
        EXPECT_EQ(StarterTable::prestarterTarget(c.max, c.dmax, c.used, c.dused, c.configured), c.want)
            << c.max << " " << c.dmax << " " << c.used << " " << c.dused << " " << c.configured;
}

// A step taken into the table counts among the starters in use before it
// asks the pool for its starter: until it has asked, the pool keeps one for
// it (were it cut down, the step would find none and start one of its
// own). A step with a starter, or preempted, asks for none.
TEST(StarterTable, StepsStillToAskThePoolAreTheOnesWithoutAStarter)
{
    StarterTable t;
    Job* job = new Job();
    job->get_ref(nullptr);
    std::vector<StartdStep*> made;
    for (const char* id : {"h.1.0", "h.2.0", "h.3.0", "h.4.0"}) {
        StartdStep* s = new StartdStep();
        job->addStep(s);
        s->setId(string(id));
        ASSERT_EQ(t.addEntry(s), 1);
        made.push_back(s);
    }
    EXPECT_EQ(t.stepsAwaitingPool(), 4);
    made[1]->_starter_pid = 4242;   // its starter is recorded already
    made[2]->_status.state(Status::PREEMPTED);
    EXPECT_EQ(t.stepsAwaitingPool(), 2);
    EXPECT_EQ(t.getAvailableStarterProcess(made[0]), 0);   // the pool is empty: it asked all the same
    EXPECT_EQ(t.stepsAwaitingPool(), 1);
    made[1]->_starter_pid = 0;
    for (StartdStep* s : made)
        t.removeEntry(s);
    EXPECT_EQ(t.stepsAwaitingPool(), 0);
    job->rel_ref(nullptr);
}

}  // namespace

TEST(StarterTable, TheHicTableHoldsRebuiltStepsWithAReferenceOnTheirJob)
{
    StarterTable t;
    Job* job = new Job();
    job->get_ref(nullptr);
    StartdStep* a = new StartdStep();
    job->addStep(a);
    a->setId(string("h.1.0"));
    StartdStep* orphan = new StartdStep();   // rebuilt without a job
    orphan->setId(string("h.2.0"));
    const int base = job->display_ref();

    EXPECT_EQ(1, t.addHicEntry(a));
    EXPECT_EQ(1, t.addHicEntry(orphan));
    EXPECT_EQ(base + 1, job->display_ref());
    EXPECT_NE(0, a->_flags & StartdStep::HIC_HELD);
    EXPECT_EQ(2, t.hicEntryCount());

    // Found by exactly its id, with a reference of the finder's own.
    EXPECT_EQ(nullptr, t.getHicEntry(string("H.1.0")));
    EXPECT_EQ(nullptr, t.getHicEntry(string("h.1")));
    EXPECT_EQ(a, t.getHicEntry(string("h.1.0")));
    EXPECT_EQ(base + 2, job->display_ref());
    StarterTable::release(a);
    EXPECT_EQ(orphan, t.getHicEntry(string("h.2.0")));

    // Taken out by identity; a step not held changes nothing.
    StartdStep other;
    other.setId(string("h.1.0"));
    t.removeHicEntry(&other);
    EXPECT_EQ(2, t.hicEntryCount());
    t.removeHicEntry(a);
    t.removeHicEntry(a);
    EXPECT_EQ(base, job->display_ref());
    EXPECT_EQ(0, a->_flags & StartdStep::HIC_HELD);
    EXPECT_EQ(nullptr, t.getHicEntry(string("h.1.0")));
    t.removeHicEntry(orphan);
    EXPECT_EQ(0, t.hicEntryCount());
    delete orphan;
    job->rel_ref(nullptr);
}

// A clock that stands still where the test puts it.
long fixedNow = 1700000000;
void fixed_time_of_day(struct timeval* tv)
{
    tv->tv_sec = fixedNow;
    tv->tv_usec = 0;
}

// The periodic check forces out a collection, of a step in the table or in
// the Hic table, that has taken nothing in for more than 30 seconds; an
// idle step is left alone.
TEST(StarterTable, AStatusCollectionSilentForMoreThan30SecondsIsForcedOut)
{
    Timer::set_tod_source(&fixed_time_of_day);
    LogCapture log(D_ALWAYS);
    StarterTable t;
    Job* job = new Job();
    job->get_ref(nullptr);
    StartdStep* steps[3];
    const char* ids[] = {"h.5.0", "h.6.0", "h.7.0"};
    for (int i = 0; i < 3; ++i) {
        steps[i] = new StartdStep();
        job->addStep(steps[i]);
        steps[i]->setId(string(ids[i]));
        steps[i]->_child_count = 1;   // the child never reports
    }
    ASSERT_EQ(1, t.addEntry(steps[0]));
    ASSERT_EQ(1, t.addEntry(steps[1]));
    t.addHicEntry(steps[2]);
    const int base = job->display_ref();
    for (StartdStep* s : {steps[0], steps[2]}) {
        s->openHierarchicalStatus(Status::RUNNING, nullptr);
        EXPECT_EQ(0, s->countHierarchicalStatus(string("me")));
    }
    EXPECT_EQ(base + 2, job->display_ref());

    struct Case {
        int later;    // seconds after the last status
        int forced;   // collections forced out by this check
    };
    const Case cases[] = {{0, 0}, {30, 0}, {31, 2}, {100, 0}};
    const long start = fixedNow;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.later);
        fixedNow = start + c.later;
        log.clear();
        t.checkStatusUpdates();
        EXPECT_EQ(c.forced, log.count("Some child failed to update Hierarchical Status. Forcing Hierarchical update"));
    }
    for (StartdStep* s : steps) {
        EXPECT_EQ(Status::NO_COLLECTION, s->_hier_state);
        EXPECT_EQ(-1, s->_status_reports);
        EXPECT_EQ(0, s->_reported_children.size());
    }
    EXPECT_EQ(base, job->display_ref());
    Timer::set_tod_source(nullptr);

    t.removeEntry(steps[0]);
    t.removeEntry(steps[1]);
    t.removeHicEntry(steps[2]);
    job->rel_ref(nullptr);
}

TEST(StarterTable, ADrainNamesTheMachinesStateUntilItIsResumed)
{
    StarterTable t;
    string state("Running");
    t.getGlobalStateInfo(state);
    EXPECT_STREQ("Running", state.chars());   // no order: the machine's own word
    t.drain(StarterTable::DRAIN_ORDINARY);
    t.getGlobalStateInfo(state);
    EXPECT_STREQ("Drain", state.chars());
    EXPECT_EQ(0, t.startdStateOk());
    t.resume();
    state = "Idle";
    t.getGlobalStateInfo(state);
    EXPECT_STREQ("Idle", state.chars());
    EXPECT_EQ(1, t.startdStateOk());
}

// The machine-wide orders are read Suspend, then Flush, then Drain: the
// first set names the state and refuses the start with its line.
TEST(StarterTable, TheStateWordIsReadSuspendThenFlushThenDrain)
{
    StarterTable t;
    const char* suspended = "JOB_START: Machine is Suspended. Job refused.";
    const char* flushed = "JOB_START: Machine is Flushed. Job refused.";
    const char* drained = "JOB_START: Machine is Drained. Job refused.";
    struct Case {
        int word;
        const char* state;
        const char* line;   // null: the start is allowed
    } cases[] = {
        {0, "Running", nullptr},      {0x200, "Drain", drained},     {0x2200, "Drain", drained},
        {0x100, "Flush", flushed},    {0x300, "Flush", flushed},     {0x400, "Suspend", suspended},
        {0x500, "Suspend", suspended}, {0x600, "Suspend", suspended}, {0x700, "Suspend", suspended},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        t.setGlobalState(c.word);
        string state("Running");
        t.getGlobalStateInfo(state);
        EXPECT_STREQ(c.state, state.chars());
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(t.startdStateOk(), c.line ? 0 : 1);
        EXPECT_EQ(log.count("JOB_START: Machine is"), c.line ? 1 : 0);
        if (c.line) {
            EXPECT_EQ(log.count(c.line), 1);
        }
    }

    // An ordinary drain clears the switch-table mark and keeps the other
    // orders; the drain after a switch-table error sets both; a resume
    // clears the whole word.
    t.setGlobalState(StarterTable::STATE_SUSPENDED | StarterTable::STATE_SWITCH_TABLE);
    t.drain(StarterTable::DRAIN_ORDINARY);
    EXPECT_EQ(t.globalState(), 0x600);
    t.resume();
    EXPECT_EQ(t.globalState(), 0);
    t.drain(StarterTable::DRAIN_SWITCH_TABLE);
    EXPECT_EQ(t.globalState(), 0x2200);
    t.resume();
    EXPECT_EQ(t.globalState(), 0);
    EXPECT_EQ(t.startdStateOk(), 1);
}

namespace {

// The machine-wide orders on a daemon object without steps: the state word,
// the wake-up of the poll (poll_count back to 0) and the lines logged.
class MachineOrders : public ::testing::Test {
protected:
    void TearDown() override { Startd::theStartd = nullptr; }
    // Runs the order with the poll counter away from 0: 1 when it woke the poll.
    template <class Order>
    int woke(Order order)
    {
        d.poll_count = 5;
        order();
        return d.poll_count.load() == 0;
    }
    Startd d;
    StarterTable& t = d.starter_table;
};

TEST_F(MachineOrders, DrainsAreIgnoredOnceDrainedAndResumeClearsTheWholeWord)
{
    LogCapture log(D_ALWAYS | 0x20000);
    EXPECT_EQ(1, woke([&] { t.drain(StarterTable::DRAIN_ORDINARY); }));
    EXPECT_EQ(0x200, t.globalState());
    EXPECT_EQ(1, log.count("Got DRAIN command."));

    // Again: logged as ignored, no wake-up.
    EXPECT_EQ(0, woke([&] { t.drain(StarterTable::DRAIN_ORDINARY); }));
    EXPECT_EQ(0x200, t.globalState());
    EXPECT_EQ(1, log.count("Already drained. DRAIN command ignored."));

    // Resumed, then drained on a switch-table error: 0x2200; an ordinary
    // drain on top makes it an ordinary drain.
    d.io_error_drained = 1;
    d.switch_table_drained = 1;
    EXPECT_EQ(1, woke([&] { t.resume(); }));
    EXPECT_EQ(0, t.globalState());
    EXPECT_EQ(0, d.io_error_drained.load());
    EXPECT_EQ(0, d.switch_table_drained.load());
    EXPECT_EQ(1, log.count("Got RESUME command."));
    EXPECT_EQ(1, woke([&] { t.drain(StarterTable::DRAIN_SWITCH_TABLE); }));
    EXPECT_EQ(0x2200, t.globalState());
    EXPECT_EQ(1, log.count("Got DRAIN command due to switch table unload error."));
    EXPECT_EQ(1, log.count("STARTD_DRAINED_ON_SWITCH_TABLE_ERROR."));
    EXPECT_EQ(0, woke([&] { t.drain(StarterTable::DRAIN_SWITCH_TABLE); }));
    EXPECT_EQ(0x2200, t.globalState());
    EXPECT_EQ(0, woke([&] { t.drain(StarterTable::DRAIN_ORDINARY); }));
    EXPECT_EQ(0x200, t.globalState());
    EXPECT_EQ(3, log.count("Already drained. DRAIN command ignored."));

    // Every order at once, Flush included, goes with one resume.
    t.suspend();
    t.flush();
    EXPECT_EQ(0x700, t.globalState());
    string state("Busy");
    t.getGlobalStateInfo(state);
    EXPECT_STREQ("Suspend", state.chars());
    EXPECT_EQ(1, log.count("Got SUSPEND command."));
    EXPECT_EQ(1, log.count("Got FLUSH command."));
    t.resume();
    EXPECT_EQ(0, t.globalState());
    EXPECT_EQ(1, t.startdStateOk());
}

// A recovered step whose starter ended without a final report is ended by
// the daemon; a preempted one, which gave its starters back when it was
// preempted, leaves the machine's count where it was.
TEST_F(MachineOrders, AStepEndedWithoutItsStartersReportGivesItsStartersBackOnce)
{
    std::string dir = make_temp_dir("vorax-orders");
    std::string path = dir + "/Vorax_config";
    std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\n";
    ASSERT_EQ(ConfigStore::instance().load(path.c_str(), 1), 1);
    LogCapture log(D_ALWAYS);
    StartdMachine* m = new StartdMachine();
    m->get_ref(nullptr);
    KwRunpolicy* p = new KwRunpolicy();
    p->max_starters = 4;
    m->setCurrentRunpolicy(p);
    d.setMachine(m);
    Startd::theStartd = &d;
    const struct {
        int state, preempted, final;
    } cases[] = {{Status::RUNNING, 0, Status::VACATED}, {Status::PREEMPTED, 1, Status::VACATED},
                 {Status::STARTING, 0, Status::REJECTED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        StartdStep step;
        StartdStep* s = &step;
        s->setId(string("h.7.0"));
        s->_initiators = 2;
        s->_starter_pid = 0;
        s->_status.state(Status::RUNNING);
        ASSERT_EQ(1, t.addEntry(s));
        EXPECT_EQ(2, p->startersUsed);
        if (c.preempted)
            t.preemptEntry(s);
        s->_status.state(c.state);
        s->endWithoutReport();
        EXPECT_EQ(c.final, s->_status.state());
        EXPECT_EQ(0, p->startersUsed);
        EXPECT_EQ(0, t.stepCount());
    }
    d.setMachine(nullptr);
    m->setCurrentRunpolicy(nullptr);
    delete p;
    m->rel_ref(nullptr);
    std::ofstream(path) << "\n";
    ConfigStore::instance().load(path.c_str(), 1);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

// A starter's end, a step's leaving the table and a start (here one refused
// for a step that has ended) wake the poll for an early report, unless the
// machine holds its reports back.
TEST_F(MachineOrders, AStepsEventsWakeThePollUnlessTheMachineHoldsItsReportsBack)
{
    Startd::theStartd = &d;
    StartdMachine* m = new StartdMachine();
    m->get_ref(nullptr);
    d.setMachine(m);
    const struct {
        int suppressed, wakes;
    } cases[] = {{0, 1}, {1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suppressed);
        m->update_suppressed = c.suppressed;
        // A pid no step of the table has: nothing but the wake-up.
        EXPECT_EQ(c.wakes, woke([&] { t.reaper(0x7ffffff0, 0); }));
        StartdStep s;
        s.setId(string("h.8.0"));
        s._starter_pid = 0;
        ASSERT_EQ(1, t.addEntry(&s));
        EXPECT_EQ(c.wakes, woke([&] { t.removeEntry(&s); }));
        StartdStep ended;
        ended.setId(string("h.8.1"));
        ended._status.state(Status::COMPLETED);
        EXPECT_EQ(c.wakes, woke([&] { EXPECT_EQ(5, t.start_job_request(&ended)); }));
    }
    d.setMachine(nullptr);
    m->rel_ref(nullptr);
}

TEST_F(MachineOrders, ASwitchTableDrainLeavesTheWordAloneWhenAdapterRecoveryResumes)
{
    // With resumption on an adapter's recovery and no bad adapter, the word
    // stays as it is, but the context is still sent.
    std::string dir = make_temp_dir("vorax-orders");
    std::string path = dir + "/Vorax_config";
    std::ofstream(path) << "RESUME_ON_SWITCH_TABLE_ERROR_CLEAR = true\n";
    ASSERT_EQ(ConfigStore::instance().load(path.c_str(), 1), 1);
    LogCapture log(D_ALWAYS | 0x20000);
    EXPECT_EQ(1, woke([&] { t.drain(StarterTable::DRAIN_SWITCH_TABLE); }));
    EXPECT_EQ(0, t.globalState());
    EXPECT_EQ(0, log.count("STARTD_DRAINED_ON_SWITCH_TABLE_ERROR."));
    EXPECT_EQ(1, t.startdStateOk());
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

// A stand-in starter: a child that writes 'U' to its pipe for each SIGUSR1
// and 'C' for each SIGCONT, and otherwise waits.
struct FakeStarter {
    pid_t pid = -1;
    int fd = -1;
    static int out;
    static void onUsr1(int) { (void)!write(out, "U", 1); }
    static void onCont(int) { (void)!write(out, "C", 1); }
    void start()
    {
        int p[2];
        ASSERT_EQ(0, pipe(p));
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            out = p[1];
            signal(SIGUSR1, &FakeStarter::onUsr1);
            signal(SIGCONT, &FakeStarter::onCont);
            (void)!write(out, "R", 1);
            for (;;)
                pause();
        }
        close(p[1]);
        fd = p[0];
        ASSERT_EQ('R', next());
    }
    // The next letter, or 0 when none comes within ten seconds.
    char next()
    {
        struct pollfd w = {fd, POLLIN, 0};
        char c = 0;
        if (poll(&w, 1, 10000) == 1 && read(fd, &c, 1) != 1)
            c = 0;
        return c;
    }
    ~FakeStarter()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (fd >= 0)
            close(fd);
    }
};
int FakeStarter::out = -1;

TEST_F(MachineOrders, SuspendAndResumeReachOnlyTheStepsOwnStarters)
{
    LogCapture log(D_ALWAYS);
    FakeStarter a, stale;
    a.start();
    stale.start();
    ASSERT_FALSE(HasFailure());
    StartdStep running, reused, waiting;
    running.setId(string("h.1.0"));
    running._starter_pid = a.pid;
    running._starter_start_time = StarterProcess::startTimeOf(a.pid);
    running._state = StartdStep::STARTD_JOB_RUNNING;
    // Its pid now names another process than the one it started.
    reused.setId(string("h.2.0"));
    reused._starter_pid = stale.pid;
    reused._starter_start_time = StarterProcess::startTimeOf(stale.pid) + 1;
    reused._state = StartdStep::STARTD_JOB_RUNNING;
    waiting.setId(string("h.3.0"));
    waiting._starter_pid = 0;
    waiting._state = StartdStep::STARTD_JOB_NEW;
    for (StartdStep* s : {&running, &reused, &waiting})
        ASSERT_EQ(1, t.addEntry(s));

    t.suspend();
    EXPECT_EQ('U', a.next());
    EXPECT_EQ(StartdStep::STARTD_JOB_SUSPENDED, running._state.load());
    EXPECT_EQ(StartdStep::STARTD_JOB_NEW, waiting._state.load());
    EXPECT_EQ(1, log.count("is no longer the step's starter; not signalled"));
    EXPECT_EQ(2, log.count("Called suspend_order()"));
    EXPECT_EQ(0, t.startdStateOk());
    EXPECT_EQ(1, log.count("JOB_START: Machine is Suspended. Job refused."));

    // Suspended twice: told again.
    t.suspend();
    EXPECT_EQ('U', a.next());

    t.resume();
    EXPECT_EQ('C', a.next());
    EXPECT_EQ(StartdStep::STARTD_JOB_RUNNING, running._state.load());
    EXPECT_EQ(StartdStep::STARTD_JOB_NEW, waiting._state.load());
    EXPECT_EQ(3, log.count("is no longer the step's starter; not signalled"));
    // The stale pid's process heard nothing of it all.
    struct pollfd w = {stale.fd, POLLIN, 0};
    EXPECT_EQ(0, poll(&w, 1, 0));

    // Resumed when only drained: no starter is told.
    t.drain(StarterTable::DRAIN_ORDINARY);
    t.resume();
    kill(a.pid, SIGUSR1);   // the marker comes before anything else
    EXPECT_EQ('U', a.next());
    for (StartdStep* s : {&running, &reused, &waiting})
        t.removeEntry(s);
}

// At shutdown every step's open status collection goes out, forced, a step
// still waiting for its starter's too; only a step with a starter is
// signalled.
TEST_F(MachineOrders, AtShutdownEveryStepSendsItsCollectionAndOnlyStartersAreSignalled)
{
    LogCapture log(D_ALWAYS);
    FakeStarter a;
    a.start();
    ASSERT_FALSE(HasFailure());
    Job* job = new Job();
    job->get_ref(nullptr);
    StartdStep* running = new StartdStep();
    StartdStep* waiting = new StartdStep();
    job->addStep(running);
    job->addStep(waiting);
    running->setId(string("h.1.0"));
    running->_starter_pid = a.pid;
    running->_starter_start_time = StarterProcess::startTimeOf(a.pid);
    waiting->setId(string("h.2.0"));
    waiting->_starter_pid = 0;
    for (StartdStep* s : {running, waiting}) {
        s->_child_count = 1;   // the child has not reported yet
        ASSERT_EQ(1, t.addEntry(s));
        s->openHierarchicalStatus(Status::RUNNING, nullptr);
        EXPECT_EQ(0, s->countHierarchicalStatus(string("me")));
    }

    t.kill_starters(SIGUSR1);
    EXPECT_EQ('U', a.next());
    for (StartdStep* s : {running, waiting})
        EXPECT_EQ(Status::NO_COLLECTION, s->_hier_state) << s->id().chars();
    // Neither has a job queue daemon here: each send tried is logged.
    EXPECT_EQ(1, log.count("H_STATUS_SEND: Step h.1.0 unable to queue Hierarchical Status"));
    EXPECT_EQ(1, log.count("H_STATUS_SEND: Step h.2.0 unable to queue Hierarchical Status"));
    EXPECT_EQ(1, log.count("kill_starter: Sending signal"));
    for (StartdStep* s : {running, waiting})
        t.removeEntry(s);
    job->rel_ref(nullptr);
}

// A process table that cannot be read changes no step's usage: the limit
// check then checks nothing, and an accounting event records nothing.
TEST_F(MachineOrders, AProcessTableThatCannotBeReadLeavesTheUsageAsItWas)
{
    char dir[] = "/tmp/startd_noproc.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    KernelRoot::set(dir);
    LogCapture log(D_ALWAYS);
    StartdStep s;
    s.setId(string("h.1.0"));
    s._starter_pid = 999999;
    s._status.state(Status::RUNNING);
    s.makeDispatchUsage();
    s._dispatch_usage->stepUsage.utime_sec = 7;
    ASSERT_EQ(1, t.addEntry(&s));
    // The check brings the usage up to date with no limit in force too.
    for (int hard : {0, 1}) {   // 1: in force, and reached
        SCOPED_TRACE(hard);
        log.clear();
        s._task_cpu_hard_limit = hard;
        t.job_limit_check();
        EXPECT_EQ(7, s._dispatch_usage->stepUsage.utime_sec);
        EXPECT_EQ(0, s._flags & StartdStep::USAGE_FROZEN);
        EXPECT_EQ(1, log.count("STARTD: Unable to obtain resource usage for starters children in walk_tree()."));
        EXPECT_EQ(1, log.count("STARTD: can't obtain res. usage for starters children."));
    }
    d.accountingFlags = 3;
    t.job_usage(1, "named");
    EXPECT_EQ(1, log.count("STARTD: Unable to obtain resource usage for starters children.\n"));
    EXPECT_EQ(0, s._dispatch_usage->events.count);
    t.removeEntry(&s);
    KernelRoot::set("/");
    rmdir(dir);
}

// The accounting tick reports the steps whose starter runs: one still
// waiting for its starter, and an ended one, report nothing.
TEST_F(MachineOrders, TheAccountingTickReportsOnlyLiveStepsWithAStarter)
{
    LogCapture log(D_ALWAYS);
    StartdStep started, waiting, ended;
    started.setId(string("h.1.0"));
    started._starter_pid = 999999;
    started._status.state(Status::RUNNING);
    waiting.setId(string("h.2.0"));
    waiting._starter_pid = 0;
    waiting._status.state(Status::PENDING);
    ended.setId(string("h.3.0"));
    ended._starter_pid = 999998;
    ended._status.state(Status::COMPLETED);
    for (StartdStep* s : {&started, &waiting, &ended})
        ASSERT_EQ(1, t.addEntry(s));
    t.send_acct_totals();
    // None of them has a job queue daemon to report to: each report tried is logged.
    EXPECT_EQ(1, log.count("ACCT_UPDATE: Job h.1.0 unable to queue status file to"));
    EXPECT_EQ(0, log.count("ACCT_UPDATE: Job h.2.0"));
    EXPECT_EQ(0, log.count("ACCT_UPDATE: Job h.3.0"));
    for (StartdStep* s : {&started, &waiting, &ended})
        t.removeEntry(s);
}

}  // namespace

TEST(StarterTable, PreemptedStepsGiveBackTheirSlotsUnderTheBackfillSchedulerOnly)
{
    struct Case {
        int schedulerType;
        int dataStaging;
        int wantUsed, wantDstg, wantClass;
    } cases[] = {
        {1, 0, 6, 2, 0},   // its four initiators leave the ordinary count and its class
        {1, 1, 10, -2, 0}, // a data staging step's leave the data staging count
        {0, 0, 10, 2, 4},  // another scheduler type: nothing moves
        {2, 0, 10, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schedulerType * 10 + c.dataStaging);
        KwRunpolicy p;
        p.max_starters = 10;
        p.startersUsed = 10;
        p.dstgStartersUsed = 2;
        KwRunclass* small = add_class(p, "small", 4);
        small->startersUsed = 4;
        StartdStep s;
        s._initiators = 4;
        s._job_class = "small";
        StepVars* v = StepVars::make();
        if (c.dataStaging)
            v->flags |= StepVars::DSTG_INBOUND;
        s.stepVars(v);
        StarterTable::shiftStarters(&p, c.schedulerType, &s, 1, "preempt");
        EXPECT_EQ(c.wantUsed, p.startersUsed);
        EXPECT_EQ(c.wantDstg, p.dstgStartersUsed);
        EXPECT_EQ(c.wantClass, small->startersUsed);
        // Leaving the preempted state takes them all again.
        StarterTable::shiftStarters(&p, c.schedulerType, &s, 0, "unpreempt");
        EXPECT_EQ(10, p.startersUsed);
        EXPECT_EQ(2, p.dstgStartersUsed);
        EXPECT_EQ(4, small->startersUsed);
    }
}

TEST(StarterTable, PreemptedInitiatorsCountOnlyPreemptedSteps)
{
    StarterTable t;
    EXPECT_EQ(0, t.preemptedInitiators());
    StartdStep a, b, c;
    const struct {
        StartdStep* s;
        const char* id;
        int initiators, state;
    } steps[] = {{&a, "h.1.0", 4, Status::PREEMPTED}, {&b, "h.2.0", 3, Status::RUNNING},
                 {&c, "h.3.0", 2, Status::PREEMPTED}};
    for (const auto& e : steps) {
        e.s->setId(string(e.id));
        e.s->_initiators = e.initiators;
        e.s->_status.state(e.state);
        ASSERT_EQ(1, t.addEntry(e.s));
    }
    EXPECT_EQ(6, t.preemptedInitiators());
    for (const auto& e : steps)
        t.removeEntry(e.s);
}

// The count the shutdown waits for never goes below 0, and its last
// decrement during a shutdown ends the wait at once, well before its bound.
TEST(StarterTable, TheShutdownWaitEndsWhenTheLastStarterIsDone)
{
    Startd d;
    StarterTable& t = d.starter_table;
    t.decrShutdownActiveCount();
    EXPECT_EQ(t.shutdownActiveCount(), 0);
    EXPECT_EQ(t.active_starters_wait(10), 1);   // nothing to wait for
    t.incrShutdownActiveCount();
    t.incrShutdownActiveCount();
    EXPECT_EQ(t.active_starters_wait(10), 0);   // the bound passes
    d.shutting_down = 1;
    std::thread done([&] {
        t.decrShutdownActiveCount();
        t.decrShutdownActiveCount();
    });
    EXPECT_EQ(t.active_starters_wait(60000), 1);
    done.join();
    EXPECT_EQ(t.shutdownActiveCount(), 0);
    d.shutting_down = 0;
    Startd::theStartd = nullptr;
}

// A step that ends leaves the table only once its files are in
// "terminated": an order that looks the step up and then looks for its
// ended files (a verification) finds it held or ended here at every
// moment, never neither. The status lock held here stands for the status
// road of another thread, which the removal waits for.
TEST(StarterTable, AnEndingStepIsHeldOrEndedHereAtEveryMomentOfItsRemoval)
{
    std::string dir = make_temp_dir("vorax-leaving");
    std::string terminated = dir + "/terminated";
    ASSERT_EQ(mkdir(terminated.c_str(), 0700), 0);
    const std::string ended = terminated + "/job_status.h.1.0";
    auto endedHere = [&] {
        struct stat st;
        return stat(ended.c_str(), &st) == 0;
    };
    {
        Startd d;
        d.executeDir = dir.c_str();
        StarterTable& t = d.starter_table;
        Job* job = new Job();
        job->get_ref(nullptr);
        StartdStep* s = new StartdStep();
        job->addStep(s);
        s->setId(string("h.1.0"));
        s->initialize(s->id(), dir.c_str());
        ASSERT_EQ(s->_status_file->create(), 0);
        s->dispatchTime = 1000;
        ASSERT_EQ(s->saveToFile(), 0);
        ASSERT_EQ(t.addEntry(s), 1);

        s->statusLock.p();
        std::thread removal([&] { t.removeEntry(s); });
        int lost = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < until && !lost) {
            StartdStep* e = t.getEntry(string("h.1.0"));
            const int held = e != nullptr;
            StarterTable::release(e);
            lost = !held && !endedHere();
        }
        s->statusLock.v();
        removal.join();
        EXPECT_EQ(lost, 0) << "the step was neither in the table nor among the ended steps";
        EXPECT_EQ(t.getEntry(string("h.1.0")), nullptr);
        EXPECT_TRUE(endedHere());
        EXPECT_EQ(t.stepCount(), 0);
        job->rel_ref(nullptr);
        Startd::theStartd = nullptr;
    }
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

// A walk stops at the step its function refuses; the job counts take only
// the steps with a starter, by their node state.
TEST(StarterTable, WalksStopWhereTheyAreToldAndCountsTakeStepsWithAStarter)
{
    StarterTable t;
    Job* job = new Job();
    job->get_ref(nullptr);
    struct Case {
        const char* id;
        int pid, state;
    } cases[] = {{"h.1.0", 100, StartdStep::STARTD_JOB_RUNNING},  {"h.2.0", 101, StartdStep::STARTD_JOB_SUSPENDED},
                 {"h.3.0", 102, StartdStep::STARTD_JOB_PENDING},  {"h.4.0", 0, StartdStep::STARTD_JOB_RUNNING},
                 {"h.5.0", 103, StartdStep::STARTD_JOB_RUNNING}, {"h.6.0", 104, StartdStep::STARTD_JOB_NEW}};
    std::vector<StartdStep*> made;
    for (const Case& c : cases) {
        StartdStep* s = new StartdStep();
        job->addStep(s);
        s->setId(string(c.id));
        s->_starter_pid = c.pid;
        s->_state = c.state;
        ASSERT_EQ(t.addEntry(s), 1);
        made.push_back(s);
    }
    const int base = job->display_ref();
    struct UpTo : StarterTable::StepFunctor {
        UpTo() : StepFunctor(string("test")) {}
        int operator()(StartdStep* s) override
        {
            seen.push_back(s->id().chars());
            return seen.size() < 3;
        }
        std::vector<std::string> seen;
    } upTo;
    EXPECT_EQ(t.traverse(upTo), made[2]);
    EXPECT_EQ(upTo.seen, (std::vector<std::string>{"h.1.0", "h.2.0", "h.3.0"}));
    EXPECT_EQ(job->display_ref(), base);   // every reference of the walk given back

    StartdPerfData perf;
    t.setCurrentJobCounts(perf);
    EXPECT_EQ(perf.values[StartdPerfData::CURRENT_JOBS], 2);       // running
    EXPECT_EQ(perf.values[StartdPerfData::CURRENT_JOBS + 1], 1);   // pending
    EXPECT_EQ(perf.values[StartdPerfData::CURRENT_JOBS + 2], 1);   // suspended
    EXPECT_EQ(perf.values[StartdPerfData::CURRENT_JOBS + 3], 5);   // with a starter

    // The listing: one line per step in the table's order, an empty job
    // queue daemon host shown as "None".
    {
        made[1]->_flags = 0x2004;
        made[1]->_state_timer = 1700000000;
        LogCapture log(D_ALWAYS);
        t.display_table();
        std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1 + made.size());
        EXPECT_EQ(lines[0], "Starter Table: \n");
        EXPECT_EQ(lines[2], "StarterPid = 101, ClientMachine = None, user = , State = 16, Flags = 8196, sid = h.2.0, "
                            "StateTimer = 1700000000\n");
        EXPECT_EQ(job->display_ref(), base);
    }
    for (StartdStep* s : made)
        t.removeEntry(s);
    job->rel_ref(nullptr);
}

namespace {

// A job whose next reference waits at a gate: a walk of the table that
// holds the table while a reference of it has to wait (for a lock, and
// then for the thread control, as a reference change once did).
class GatedJob : public Job {
public:
    int get_ref(const char* label) override
    {
        if (armed.exchange(0)) {
            atGate.set_value();
            gate.p();
        }
        return Job::get_ref(label);
    }
    std::atomic<int> armed{0};
    std::promise<void> atGate;
    Semaphore gate{0, 0};
};

struct Scene {
    StarterTable table;
    GatedJob* job = nullptr;
    std::promise<void> holderHasControl, walked, found;
};

void walk(void* arg)
{
    Scene* s = static_cast<Scene*>(arg);
    s->table.display_table();
    s->walked.set_value();
}

void look_up(void* arg)
{
    Scene* s = static_cast<Scene*>(arg);
    s->holderHasControl.set_value();
    StartdStep* e = s->table.getEntry(string("h.1.0"));
    StarterTable::release(e);
    s->found.set_value();
}

// A walk of the table waits inside it (its reference at the gate) while a
// thread that holds the thread control asks for the table; once the gate
// opens the walk needs the control back. Both finish: the thread that waits
// for the table gives the control up first. Exits 0 when both are done
// within 20 seconds, 1 otherwise.
void walk_while_a_holder_of_the_control_asks_for_the_table()
{
    Scene* s = new Scene();   // left to the process: a stuck thread may still use it
    s->job = new GatedJob();
    s->job->get_ref(nullptr);
    StartdStep* step = new StartdStep();
    s->job->addStep(step);
    step->setId(string("h.1.0"));
    if (s->table.addEntry(step) != 1) _exit(2);
    s->job->armed = 1;
    auto atGate = s->job->atGate.get_future();
    auto holding = s->holderHasControl.get_future();
    auto walked = s->walked.get_future();
    auto found = s->found.get_future();
    const auto bound = std::chrono::seconds(20);
    // The walk holds the table and waits at the gate without the control.
    if (Thread::start(Thread::default_attrs, &walk, s, 1, "walk") < 0 || atGate.wait_for(bound) != std::future_status::ready)
        _exit(3);
    // A thread that holds the control asks for the table.
    if (Thread::start(Thread::default_attrs, &look_up, s, 1, "look up") < 0 ||
        holding.wait_for(bound) != std::future_status::ready)
        _exit(4);
    s->job->gate.v();
    bool done = walked.wait_for(bound) == std::future_status::ready && found.wait_for(bound) == std::future_status::ready;
    fflush(nullptr);
    _exit(done ? 0 : 1);
}

}  // namespace

TEST(StarterTableDeathTest, AHolderOfTheThreadControlThatWaitsForTheTableGivesTheControlUp)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(walk_while_a_holder_of_the_control_asks_for_the_table(), ::testing::ExitedWithCode(0), "");
}
