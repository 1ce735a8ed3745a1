// The negotiator's step, job and machine model: the step orderings, the
// machine's load figures and initiators, the reset of a job queue
// daemon, the set-up and admission of received steps, the recount of a
// running step and the release of what a step was charged.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/class_rec.h"
#include "cm/cm.h"
#include "fairshare/cm_fair_share.h"
#include "model/group_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "cm/cm_machine_group.h"
#include "trans/negotiator_cmd.h"
#include "trans/outbound_step_trans_action.h"
#include "scheduler/hard.h"
#include "scheduler/hold_and_defer.h"
#include "scheduler/scheduler.h"
#include "model/user_rec.h"
#include "file_text.h"
#include "startd_report.h"
#include "kwapi/config/config_store.h"
#include <fstream>
#include <unistd.h>
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/attributed_list.h"
#include "records/job/credential.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/adapter_req.h"
#include "foundation/wire/kw_stream.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/virtual_spaces.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// Orders the model queues for job queue daemons, by command code.
std::vector<int>& orders()
{
    static std::vector<int> v;
    return v;
}

// The messages of the JobNotRun orders captured.
std::vector<std::string>& notRunMessages()
{
    static std::vector<std::string> v;
    return v;
}

// The labels of the termination orders captured ("JOB_REMOVE", "JOB_VACATE").
std::vector<std::string>& terminateLabels()
{
    static std::vector<std::string> v;
    return v;
}

int capture_order(cmMachine&, OutboundTransAction* t)
{
    orders().push_back(t->getCommandCode());
    if (JobNotRunCommand* n = dynamic_cast<JobNotRunCommand*>(t))
        notRunMessages().push_back(n->messages.chars());
    if (JobTerminateCommand* n = dynamic_cast<JobTerminateCommand*>(t))
        terminateLabels().push_back(n->label());
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

class CmModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon_object();
        cmMachine::orderSink = &capture_order;
        orders().clear();
        notRunMessages().clear();
        log.reset(new TempLogFile("vorax-cm-model", D_ALWAYS | D_FULLDEBUG | D_MACHINE | D_NEGOTIATE, 0));
    }
    void TearDown() override
    {
        // The class-user records outlive the test and list the steps they
        // count without a reference: a step set up here leaves them before
        // it goes.
        for (cmStep* s : setUpSteps) {
            daemon_object().release_queued(s);
            s->rel_ref("set up");
        }
        setUpSteps.clear();
        cmMachine::orderSink = nullptr;
        log.reset();
    }
    std::string logText() { return log->text(); }
    // The daemon's set-up of an arriving step, kept for the tear-down.
    int setUp(cmStep* s)
    {
        s->get_ref("set up");
        setUpSteps.push_back(s);
        return daemon_object().setup_step(s, nullptr);
    }

    std::unique_ptr<TempLogFile> log;
    std::vector<cmStep*> setUpSteps;
};

// Adds an adapter requirement to a step (the step keeps one reference).
void add_adapter_req(cmStep* s, const char* name, int instances)
{
    AdapterReq* a = new AdapterReq(name, "MPI", AdapterReq::US, 0, instances, 0);
    a->get_ref(nullptr);
    s->adapterReqs.insert_last(a);
}

// A step of one node with one task of n tasks (master when master is 1).
cmStep* make_step(const char* id, int tasks = 1, int master = 0)
{
    cmStep* s = new cmStep(id);
    s->get_ref("test");
    StepVars* v = new StepVars();
    v->jobClass = "c1";
    v->wallClockLimit.make().hard = 3600;
    s->stepVars(v);
    Node* n = new Node();
    n->minInstances = n->maxInstances = 1;
    Task* t = new Task();
    t->parallelType = master ? Task::MASTER : 0;
    t->numTasks = tasks;
    n->addTask(t);
    s->addNode(n);
    return s;
}

// A machine whose execution daemon reported class c1 with the starters.
cmMachine* make_machine(const char* name, int starters, int inUse = 0, int flags = 0)
{
    cmMachine* m = new cmMachine(name);
    m->get_ref("test");
    KwRunpolicy* p = new KwRunpolicy();
    KwRunclass* c = new KwRunclass();
    c->name = "c1";
    c->maxStarters = starters;
    c->startersUsed = inUse;
    c->flags = flags;
    p->append_runclass(c);
    // The machine holds the policy as one it received, and gives it back
    // when it goes.
    p->get_ref(nullptr);
    m->receivedRunpolicy = p;
    m->setCurrentRunpolicy(p);
    m->set_initiators();
    return m;
}

// ---------------------------------------------------------------- orderings

TEST_F(CmModel, PriorityOrderingTakesOrderedStepsUsersPriorityDateThenArrival)
{
    UserRec ordered("ann"), plain("bob");
    ordered.flags |= UserRec::USER_ORDERED;
    struct Row {
        const char* what;
        unsigned int flagsA, flagsB;
        UserRec *userA, *userB;
        int prioA, prioB, dateA, dateB;
        unsigned int cntA, cntB;
        int expect;
    } rows[] = {
        {"ordered step before a higher priority", Step::ORDERED, 0, &plain, &plain, 1, 99, 0, 0, 1, 2, -1},
        {"ordered user before a higher priority", 0, 0, &ordered, &plain, 1, 99, 0, 0, 1, 2, -1},
        {"higher q_sysprio first", 0, 0, &plain, &plain, 5, 4, 9, 1, 9, 1, -1},
        {"earlier priority date", 0, 0, &plain, &plain, 5, 5, 10, 20, 9, 1, -1},
        {"smaller arrival sequence", 0, 0, &plain, &plain, 5, 5, 10, 10, 7, 8, -1},
        {"arrival above 2^31 is unsigned", 0, 0, &plain, &plain, 5, 5, 10, 10, 0x7fffffffu, 0x80000001u, -1},
        {"equal in every key", 0, 0, &plain, &plain, 5, 5, 10, 10, 3, 3, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmStep a("a.1.0"), b("b.1.0");
        a.stepFlags = r.flagsA;
        b.stepFlags = r.flagsB;
        a.user_rec = r.userA;
        b.user_rec = r.userB;
        a.q_sysprio = r.prioA;
        b.q_sysprio = r.prioB;
        a.queue_date = r.dateA;
        b.queue_date = r.dateB;
        a.step_sequence = r.cntA;
        b.step_sequence = r.cntB;
        EXPECT_EQ(step_prio_compare(&a, &b), r.expect);
        EXPECT_EQ(step_prio_compare(&b, &a), -r.expect);
    }
}

TEST_F(CmModel, UserClassOrderingAndTimedOrderings)
{
    cmStep a("h.2.0"), b("h.1.0");
    a.prio = b.prio = 3;
    a.sysprio = 7;
    b.sysprio = 2;
    EXPECT_LT(step_uprio_compare(&a, &b), 0);   // higher sysprio
    b.sysprio = 7;
    EXPECT_GT(step_uprio_compare(&a, &b), 0);   // then the identifier
    b.stepFlags = Step::ORDERED;
    a.prio = 50;
    EXPECT_GT(step_uprio_compare(&a, &b), 0);   // the ordered step first

    // Each key of the user-class ordering in turn, the steps of two jobs
    // queued at different times; a's job is queued later and its id sorts
    // after b's.
    {
        struct Row {
            const char* what;
            unsigned int flagsA, flagsB;
            int prioA, prioB, sysA, sysB, queuedA, queuedB;
            int expect;
        } rows[] = {
            {"the ordered step first", Step::ORDERED, 0, 1, 9, 1, 9, 20, 10, -1},
            {"higher user priority first", 0, 0, 9, 1, 1, 9, 20, 10, -1},
            {"then higher sysprio", 0, 0, 5, 5, 9, 1, 20, 10, -1},
            {"then the earlier queued job", 0, 0, 5, 5, 4, 4, 10, 20, -1},
            {"then the identifier", 0, 0, 5, 5, 4, 4, 10, 10, 1},
        };
        cmJob* ja = new cmJob("u.2");
        cmJob* jb = new cmJob("u.1");
        ja->get_ref("test");
        jb->get_ref("test");
        cmStep* sa = make_step("u.2.0");
        cmStep* sb = make_step("u.1.0");
        ja->addStep(sa);
        jb->addStep(sb);
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            sa->stepFlags = r.flagsA;
            sb->stepFlags = r.flagsB;
            sa->prio = r.prioA;
            sb->prio = r.prioB;
            sa->sysprio = r.sysA;
            sb->sysprio = r.sysB;
            ja->queueTime = r.queuedA;
            jb->queueTime = r.queuedB;
            EXPECT_EQ(step_uprio_compare(sa, sb), r.expect);
            EXPECT_EQ(step_uprio_compare(sb, sa), -r.expect);
        }
        sa->rel_ref("test");
        sb->rel_ref("test");
        ja->rel_ref("test");
        jb->rel_ref("test");
    }
    // Equal stamps are released in identifier order.
    a.expected_end_time = b.expected_end_time = 100;
    EXPECT_GT(step_wallclock_hard_date_compare(&a, &b), 0);
    a.expected_end_time = 99;
    EXPECT_LT(step_wallclock_hard_date_compare(&a, &b), 0);

    // The reject queue: the expiry, then the step, then the machine.
    cmStep* s1 = new cmStep("r.1.0");
    cmStep* s2 = new cmStep("r.2.0");
    cmMachine* ma = new cmMachine("r.a");
    cmMachine* mb = new cmMachine("r.b");
    for (cmStep* s : {s1, s2})
        s->get_ref("test");
    for (cmMachine* m : {ma, mb})
        m->get_ref("test");
    struct Row {
        const char* what;
        cmStep *sx, *sy;
        cmMachine *mx, *my;
        int tx, ty;
        int sign;
    } rows[] = {
        {"earlier expiry first", s2, s1, mb, ma, 10, 11, -1},
        {"the same expiry: the step", s2, s1, ma, mb, 10, 10, 1},
        {"the same step: the machine", s1, s1, mb, ma, 10, 10, 1},
        {"the same machine too", s1, s1, ma, ma, 10, 10, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        RejectedStepMach x(r.sx, r.mx), y(r.sy, r.my);
        x.stampSec = r.tx;
        y.stampSec = r.ty;
        const int c = step_rejected_date_compare(&x, &y);
        EXPECT_EQ((c > 0) - (c < 0), r.sign);
    }
    for (cmStep* s : {s1, s2})
        s->rel_ref("test");
    for (cmMachine* m : {ma, mb})
        m->rel_ref("test");
}

// ---------------------------------------------------------------- machine

TEST_F(CmModel, LoadAverageMovesOnlyByMoreThanTheIncrement)
{
    cm& d = daemon_object();
    d.loadAvgIncrement = 0.5;
    cmMachine* m = make_machine("load.m", 2);
    // Swap and disk count as a change only when they grew by more than
    // 5120 since the last counted change, which renews the figures.
    struct Row {
        double reported;
        int adjustCount;
        int changed;
        float assumedAfter;
        long long swapGrowth = 0;
        long long diskGrowth = 0;
    } rows[] = {
        {1.5, 0, 0, 1.0f},    // exactly the increment: no change
        {1.51, 0, 1, 1.51f},  // a little more: a change
        {0.4, 1, 0, 1.0f},    // a fall while an increment is unconfirmed
        {0.4, 0, 1, 0.4f},    // the same fall with none outstanding
        {1.0, 0, 0, 1.0f, 5120, 5120},
        {1.2, 0, 1, 1.2f, 5121, 0},   // the reported load is adopted with it
        {1.0, 1, 1, 1.0f, 0, 5121},
        {1.0, 0, 0, 1.0f, -6000, -6000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.reported << " " << r.swapGrowth << " " << r.diskGrowth);
        m->assumed_loadavg = 1.0f;
        m->loadavg_adjust_count = r.adjustCount;
        m->load_average = r.reported;
        m->last_swap_space = 100000;
        m->last_disk = 200000;
        m->swap_space = 100000 + r.swapGrowth;
        m->disk = 200000 + r.diskGrowth;
        EXPECT_EQ(m->update_from_context(0), r.changed);
        EXPECT_FLOAT_EQ(m->assumed_loadavg, r.assumedAfter);
        EXPECT_EQ(m->loadavg_adjust_count, r.adjustCount > 0 ? r.adjustCount - 1 : 0);
        EXPECT_EQ(m->last_swap_space, r.changed ? m->swap_space : 100000);
        EXPECT_EQ(m->last_disk, r.changed ? m->disk : 200000);
    }
    EXPECT_NE(logText().find("NOT CHANGED"), std::string::npos);

    // Started tasks raise the assumed load: 0.5 reported, increment 1.0.
    d.loadAvgIncrement = 1.0;
    m->load_average = 0.5;
    m->loadavg_adjust_count = 0;
    m->adjust_loadavg(2);
    EXPECT_FLOAT_EQ(m->assumed_loadavg, 2.5f);
    EXPECT_EQ(m->loadavg_adjust_count, 1);
    EXPECT_FLOAT_EQ(m->machprio, -2.5f);   // the default MACHPRIO reads the assumed load
    m->adjust_loadavg(1);
    EXPECT_FLOAT_EQ(m->assumed_loadavg, 3.5f);
    EXPECT_EQ(m->loadavg_adjust_count, 2);
    EXPECT_DOUBLE_EQ(m->load_average, 0.5);
    d.loadAvgIncrement = 0.5;
    m->rel_ref("test");
}

// MACHPRIO is compiled once per reading of the configuration: each new
// reading's expression is the one the next start evaluates.
TEST_F(CmModel, MachprioFollowsEachReadingOfTheConfiguration)
{
    cm& d = daemon_object();
    d.loadAvgIncrement = 1.0;
    cmMachine* m = make_machine("machprio.m", 2);
    std::string path = make_temp_file("vorax-cm-machprio");
    struct Row {
        const char* config;
        float expect;   // after two tasks start on a machine reporting 0.5
    } rows[] = {
        {"MACHPRIO = 0 - (LoadAvg * 2)\n", -5.0f},
        {"MACHPRIO = 7\n", 7.0f},
        {"MACHPRIO = NoSuchInput + 1\n", cmMachine::UNEVALUATED_MACHPRIO},
        {"", -2.5f},   // unset: 0 - (LoadAvg)
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.config);
        {
            std::ofstream f(path);
            f << r.config;
        }
        ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
        for (int twice = 0; twice < 2; twice++) {
            size_t before = logText().size();
            m->load_average = 0.5;
            m->loadavg_adjust_count = 0;
            m->adjust_loadavg(2);
            EXPECT_FLOAT_EQ(m->machprio, r.expect);
            bool cannot = logText().find("Cannot evaluate \"MACHPRIO\" for machine machprio.m", before) !=
                          std::string::npos;
            EXPECT_EQ(cannot, r.expect == cmMachine::UNEVALUATED_MACHPRIO);
        }
    }
    unlink(path.c_str());
    d.loadAvgIncrement = 0.5;
    m->rel_ref("test");
}

// The switch adapter "sn0" with its window count and that many of its
// windows usable.
KwSwitchAdapter* report_adapter(int windows, int usable)
{
    KwSwitchAdapter* sw = new KwSwitchAdapter();
    sw->name = "sn0";
    sw->windowCount = windows;
    for (int i = 0; i < usable; i++)
        sw->windowIds.insert(i);
    return sw;
}

// The execution daemon's report for a machine: class c1 with 2 starters,
// the configuration stamp, the SMT state, the processors, the load
// average and the adapter "sn0"; decoded by startdInfo.
int startd_report(cmMachine* m, int configtime, int smt, int cpus, int windows, int usable = 0, double load = 0)
{
    KwMachine rec;
    rec.startd_state = "Idle";
    rec.startd_configtime = configtime;
    rec.smt_state = smt;
    rec.cpus = cpus;
    rec.load_average = load;
    rec.addAdapter(report_adapter(windows, usable));
    return feed_startd_report(m, rec);
}

// An execution daemon's report cut after its first bytes: it cannot be
// decoded.
int cut_startd_report(cmMachine* m)
{
    KwMachine rec;
    rec.startd_state = "Idle";
    rec.cpus = 8;
    datum d{nullptr, 0};
    {
        KwStream enc(&d, XDR_ENCODE);
        Element* const e = &rec;
        enc.route(e);
    }
    d.dsize = std::min<int>(d.dsize, 8);
    KwStream dec(&d, XDR_DECODE);
    int rc = m->startdInfo(dec);
    std::free(d.dptr);
    return rc;
}

// The execution daemon's adapter list (SendAllAdapters) for a machine,
// decoded by adapterInfo.
int adapter_report(cmMachine* m, int windows, int usable)
{
    KwMachine rec;
    rec.addAdapter(report_adapter(windows, usable));
    return feed_adapter_list(m, rec);
}

TEST_F(CmModel, AStartdReportTellsTheSchedulerWhatChangedAndCountsTheProcessorsOnce)
{
    cm& d = daemon_object();
    Scheduler* saved = d.scheduler;
    Hard hard;
    d.scheduler = &hard;
    cmMachine* m = new cmMachine("sw.m");
    m->get_ref("test");
    int processors = cmFairShare::number_of_processors;
    struct Row {
        const char* what;
        int configtime, smt, windows, usable;
        bool informed;
        const char* line;
    } rows[] = {
        {"first report", 100, 0, 4, 0, true, "Marking startd available in machine object for sw.m\n"},
        {"the same report", 100, 0, 4, 0, false, nullptr},
        {"fewer adapter windows", 100, 0, 2, 0, true, "Adapter window count of sn0 on sw.m has changed from 4 to 2"},
        {"the windows usable now", 100, 0, 2, 2, true,
         "Adapter window connectivity of sn0 on sw.m has changed from 0.000000 to 1.000000"},
        {"the same windows again", 100, 0, 2, 2, false, nullptr},
        {"SMT switched on", 100, 1, 2, 2, true, "smt status was changed on sw.m"},
        {"a new configuration", 200, 1, 2, 2, true, nullptr},
        // No configuration time: the initiators are set at every report.
        {"no configuration time", 0, 1, 2, 2, true, nullptr},
        {"still no configuration time", 0, 1, 2, 2, true, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        hard.domain_changed_time = 0;
        size_t before = logText().size();
        ASSERT_EQ(startd_report(m, r.configtime, r.smt, 8, r.windows, r.usable), 1);
        EXPECT_EQ(hard.domain_changed_time.load() != 0, r.informed);
        EXPECT_NE(logText().find("STARTD update for \"sw.m\"\n", before), std::string::npos);
        if (r.line != nullptr) {
            EXPECT_NE(logText().find(r.line, before), std::string::npos) << logText().substr(before);
        }
    }
    // The machine's processors counted once, at its first report.
    EXPECT_EQ(cmFairShare::number_of_processors, processors + 8);
    d.scheduler = saved;
    // The reports grouped the machine and put it on the server path; it
    // leaves both with the test.
    d.releaseMachineGroups();
    d.serverpath.dequeue(m);
    m->stateFlags &= ~cmMachine::ON_SERVERPATH;
    m->rel_ref("test");
}

// An SMT or a window-connectivity change makes the cycle build the step's
// map again, which evaluates the machine anew; a report that changes
// neither leaves the map as it was built.
TEST_F(CmModel, AnSmtOrWindowConnectivityChangeMakesTheMapEvaluateTheMachineAgain)
{
    cm& d = daemon_object();
    Scheduler* saved = d.scheduler;
    Hard hard;
    d.scheduler = &hard;
    cmMachine* m = new cmMachine("remap.m");
    m->get_ref("test");
    ASSERT_EQ(startd_report(m, 100, 0, 8, 2, 0), 1);
    cmStep* s = make_step("remap.1.0");
    hard.create_vector_map(s);
    const int mn = m->machine_number;
    const int answer = s->max_machine_tasks[mn];
    ASSERT_GT(answer, 0);
    struct Row {
        const char* what;
        int smt, usable;
        bool again;
    } rows[] = {
        {"the same report", 0, 0, false},
        {"SMT switched on", 1, 0, true},
        {"the same report again", 1, 0, false},
        {"the windows usable now", 1, 2, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The map as of now, marked where the machine's answer is: only an
        // evaluation of the machine replaces the mark.
        hard.domain_changed_time = 0;
        s->map_time = static_cast<int>(Timer::now());
        s->max_machine_tasks[mn] = 77;
        ASSERT_EQ(startd_report(m, 100, r.smt, 8, 2, r.usable), 1);
        // What the cycle does before it places the step.
        if (hard.map_is_stale(s))
            hard.create_vector_map(s);
        EXPECT_EQ(s->max_machine_tasks[mn], r.again ? answer : 77);
    }
    s->rel_ref("test");
    d.scheduler = saved;
    d.releaseMachineGroups();
    d.serverpath.dequeue(m);
    m->stateFlags &= ~cmMachine::ON_SERVERPATH;
    m->rel_ref("test");
}

// An adapter list of one adapter manager "aggr0" with the named members.
int manager_list(cmMachine* m, const std::vector<const char*>& members, size_t cut = 0)
{
    KwMachine rec;
    KwAdapterManager* mgr = new KwAdapterManager();
    mgr->init(string("aggr0"));
    for (const char* n : members) {
        KwSwitchAdapter* sw = new KwSwitchAdapter();
        sw->init(string(n));
        mgr->addMember(sw);
    }
    rec.addAdapter(mgr);
    if (cut == 0)
        return feed_adapter_list(m, rec);
    // The record cut after its first bytes: unreadable.
    datum d{nullptr, 0};
    {
        KwStream enc(&d, XDR_ENCODE);
        Element* const e = &rec;
        enc.route(e);
    }
    d.dsize = std::min<int>(d.dsize, static_cast<int>(cut));
    KwStream dec(&d, XDR_DECODE);
    int rc = m->adapterInfo(dec);
    std::free(d.dptr);
    return rc;
}

// An adapter list marks every adapter the machine had as not current, an
// adapter manager's members too; the decode makes those it names current
// again. A member the new list leaves out, still held elsewhere, stays not
// current, and after a list that cannot be read none is current.
TEST_F(CmModel, AnAdapterListLeavesTheAdaptersItDoesNotNameNotCurrentMembersToo)
{
    daemon_object();
    cmMachine* m = new cmMachine("aggr.m");
    m->get_ref("test");
    ASSERT_EQ(manager_list(m, {"ib0", "ib1"}), 1);
    KwAdapterManager* mgr = nullptr;
    UiList<KwAdapter>::cursor_t cur = nullptr;
    while (KwAdapter* a = m->adapters().next(cur))
        if ((mgr = dynamic_cast<KwAdapterManager*>(a)) != nullptr)
            break;
    ASSERT_NE(mgr, nullptr);
    mgr->get_ref("test");
    KwSwitchAdapter* ib0 = mgr->memberNamed(string("ib0"));
    KwSwitchAdapter* ib1 = mgr->memberNamed(string("ib1"));
    ASSERT_NE(ib0, nullptr);
    ASSERT_NE(ib1, nullptr);
    ib0->get_ref("test");
    ib1->get_ref("test");
    for (KwConfig* a : std::vector<KwConfig*>{mgr, ib0, ib1})
        EXPECT_TRUE(a->isCurrent());

    // ib1 is no longer reported.
    ASSERT_EQ(manager_list(m, {"ib0"}), 1);
    EXPECT_TRUE(mgr->isCurrent());
    EXPECT_EQ(mgr->memberNamed(string("ib0")), ib0);
    EXPECT_TRUE(ib0->isCurrent());
    EXPECT_FALSE(ib1->isCurrent());

    // A list that cannot be read: nothing made current again.
    EXPECT_EQ(manager_list(m, {"ib0"}, 8), 0);
    EXPECT_FALSE(mgr->isCurrent());
    EXPECT_FALSE(ib0->isCurrent());

    ib1->rel_ref("test");
    ib0->rel_ref("test");
    mgr->rel_ref("test");
    m->rel_ref("test");
}

TEST_F(CmModel, AReportMarksAGroupedMachinePendingUntilItIsRegrouped)
{
    cm& d = daemon_object();
    Scheduler* saved = d.scheduler;
    d.scheduler = nullptr;
    Hard hard;
    cmMachine* m = make_machine("pend.m", 2);
    cmMachine* alone = make_machine("pend.alone", 2);
    hard.groupMachine(m);
    cmMachineGroup* g = m->getMachineGroup();
    ASSERT_NE(g, nullptr);
    EXPECT_FALSE(g->isPending(m));

    // Without the backfill scheduler nothing regroups it: the mark stays.
    ASSERT_EQ(startd_report(m, 100, 0, 8, 4), 1);
    EXPECT_EQ(m->getMachineGroup(), g);
    EXPECT_TRUE(g->isPending(m));
    hard.groupMachine(m);
    EXPECT_FALSE(g->isPending(m));

    // A new adapter list marks it too, for the next report to regroup.
    ASSERT_EQ(adapter_report(m, 4, 4), 1);
    EXPECT_TRUE(g->isPending(m));

    // Under the backfill scheduler the report's own regrouping clears it.
    d.scheduler = &hard;
    size_t before = logText().size();
    ASSERT_EQ(startd_report(m, 100, 0, 8, 4, 4), 1);
    std::string text = logText().substr(before);
    size_t set = text.find("set machine, [\"pend.m\":S], pending in group");
    EXPECT_NE(set, std::string::npos) << text;
    EXPECT_NE(text.find("unset machine, [\"pend.m\":S], pending in group", set), std::string::npos) << text;
    EXPECT_EQ(m->getMachineGroup()->memberCount(), 1);
    EXPECT_FALSE(m->getMachineGroup()->isPending(m));

    // A machine in no group is marked nowhere.
    d.scheduler = nullptr;
    before = logText().size();
    ASSERT_EQ(startd_report(alone, 100, 0, 8, 4), 1);
    ASSERT_EQ(adapter_report(alone, 4, 4), 1);
    EXPECT_EQ(logText().find("pending in group", before), std::string::npos) << logText().substr(before);
    EXPECT_EQ(alone->getMachineGroup(), nullptr);

    d.scheduler = saved;
    d.releaseMachineGroups();
    for (cmMachine* x : {m, alone}) {
        d.serverpath.dequeue(x);
        x->stateFlags &= ~cmMachine::ON_SERVERPATH;
        x->rel_ref("test");
    }
}

// A report that cannot be decoded is logged and answered 0; the grouped
// machine it marked pending is regrouped all the same, so it does not stay
// pending until its next good report.
TEST_F(CmModel, AReportThatCannotBeDecodedStillRegroupsTheMachine)
{
    cm& d = daemon_object();
    Scheduler* saved = d.scheduler;
    Hard hard;
    d.scheduler = &hard;
    cmMachine* m = make_machine("cut.m", 2);
    hard.groupMachine(m);
    ASSERT_NE(m->getMachineGroup(), nullptr);
    size_t before = logText().size();
    EXPECT_EQ(cut_startd_report(m), 0);
    std::string text = logText().substr(before);
    EXPECT_NE(text.find("Cannot receive update info from startd at cut.m\n"), std::string::npos) << text;
    size_t set = text.find("set machine, [\"cut.m\":S], pending in group");
    EXPECT_NE(set, std::string::npos) << text;
    EXPECT_NE(text.find("unset machine, [\"cut.m\":S], pending in group", set), std::string::npos) << text;
    ASSERT_NE(m->getMachineGroup(), nullptr);
    EXPECT_FALSE(m->getMachineGroup()->isPending(m));
    d.scheduler = saved;
    d.releaseMachineGroups();
    m->rel_ref("test");
}

// A report takes the machine lock with the machine lock's traces.
TEST_F(CmModel, AReportTracesTheMachineLock)
{
    cm& d = daemon_object();
    Scheduler* saved = d.scheduler;
    d.scheduler = nullptr;
    cmMachine* m = make_machine("lock.m", 2);
    {
        TempLogFile locks("vorax-cm-model-locks", D_ALWAYS | D_LOCKING, 0);
        EXPECT_EQ(cut_startd_report(m), 0);
        const std::string text = locks.text();
        const std::string fn = "int cmMachine::startdInfo(KwStream&): ";
        size_t at = 0;
        for (const char* line : {"Requesting lock for machine lock.m.\n", "Acquired lock for machine lock.m.\n",
                                 "Released lock for machine lock.m.\n"}) {
            at = text.find(fn + line, at);
            EXPECT_NE(at, std::string::npos) << line << text;
            if (at == std::string::npos)
                break;
        }
        EXPECT_EQ(text.find("lock for kwmachine for machine lock.m"), std::string::npos) << text;
    }
    d.scheduler = saved;
    m->rel_ref("test");
}

TEST_F(CmModel, AReportThatChangesTheMachineAsksForACycleUnlessItsServerPathMoveDoes)
{
    cm& d = daemon_object();
    const int delay = d.Max_CM_cycle_delay.load();
    const double incr = d.loadAvgIncrement;
    d.Max_CM_cycle_delay = 5;
    d.loadAvgIncrement = 0.5;
    cmMachine* m = new cmMachine("cycle.m");
    m->get_ref("test");
    struct Row {
        const char* what;
        double load;
        bool asks;   // the report's own request
        bool moves;  // the server path's request
    } rows[] = {
        {"first report: the machine comes onto the server path", 0.0, false, true},
        {"the same report", 0.0, false, false},
        {"the load moved past the increment", 3.0, true, false},
        {"the same load again", 3.0, false, false},
        {"a move within the increment", 3.25, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        d.clearEvent();
        size_t before = logText().size();
        ASSERT_EQ(startd_report(m, 100, 0, 8, 4, 0, r.load), 1);
        std::string text = logText().substr(before);
        EXPECT_EQ(text.find("StartdInfoInboundTx::do_command requests NEGOTIATOR CYCLE") != std::string::npos, r.asks)
            << text;
        EXPECT_EQ(text.find("do_update_server_path requests NEGOTIATOR CYCLE") != std::string::npos, r.moves)
            << text;
        EXPECT_EQ(d.negotiationEvent.posted.load() != 0, r.asks || r.moves);
    }
    // With no negotiator interval the line is written but nothing posted.
    d.Max_CM_cycle_delay = 0;
    d.clearEvent();
    ASSERT_EQ(startd_report(m, 100, 0, 8, 4, 0, 0.0), 1);
    EXPECT_EQ(d.negotiationEvent.posted.load(), 0);

    d.clearEvent();
    d.Max_CM_cycle_delay = delay;
    d.loadAvgIncrement = incr;
    d.serverpath.dequeue(m);
    m->stateFlags &= ~cmMachine::ON_SERVERPATH;
    m->rel_ref("test");
}

TEST_F(CmModel, InitiatorsFromTheRunPolicy)
{
    struct Row {
        const char* what;
        int starters, inUse, flags, maxTasks;
        int max, maxStarters;
        int policyStarters = -1;    // the machine's MAX_STARTERS as the execution daemon reports it
    } rows[] = {
        {"plain class", 2, 0, 0, -1, 2, 2},
        {"unconfigured class drains its starters", 2, 3, KwRunclass::UNCONFIGURED, -1, 0, 3},
        {"more in use than configured, not draining", 2, 3, 0, -1, 2, 2},
        {"maximum tasks below the classes", 4, 0, 0, 3, 4, 3},
        {"the machine's starters below the classes", 4, 0, 0, -1, 4, 3, 3},
        {"maximum tasks over the machine's starters", 4, 0, 0, 2, 4, 2, 3},
        {"no starters at all", 0, 0, 0, -1, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmMachine* m = new cmMachine("init.m");
        m->get_ref("test");
        KwRunpolicy p;
        p.maxTasks = r.maxTasks;
        p.max_starters = r.policyStarters;
        KwRunclass* c = new KwRunclass();
        c->name = "c1";
        c->maxStarters = r.starters;
        c->startersUsed = r.inUse;
        c->flags = r.flags;
        p.append_runclass(c);
        m->setCurrentRunpolicy(&p);
        m->set_initiators();
        int max = m->runclasses.count("c1") ? m->runclasses["c1"].max : 0;
        EXPECT_EQ(max, r.max);
        EXPECT_EQ(m->max_starters, r.maxStarters);
        // A machine without a starter does not serve, whatever START says
        // (once its starters are accounted for).
        m->stateFlags &= ~cmMachine::SERVERPATH_HOLD;
        EXPECT_EQ(m->check_server_avail(), r.maxStarters > 0 ? 1 : 0);
        m->setCurrentRunpolicy(nullptr);
        m->rel_ref("test");
    }
}

TEST_F(CmModel, CheckInitiatorsHoldsAMachineUntilItsStartersAreAccountedFor)
{
    cmMachine* m = make_machine("acct.m", 4, 3);
    m->runclasses["c1"].count = 2;
    EXPECT_TRUE(m->stateFlags & cmMachine::SERVERPATH_HOLD);
    m->check_initiators();
    EXPECT_TRUE(m->stateFlags & cmMachine::INITIATORS_UNACCOUNTED);
    EXPECT_TRUE(m->stateFlags & cmMachine::SERVERPATH_HOLD);
    EXPECT_NE(logText().find("Class c1 initiators not accounted for."), std::string::npos);
    // A preempted step covers the third starter.
    m->preempted_initiators = 1;
    m->check_initiators();
    EXPECT_FALSE(m->stateFlags & cmMachine::INITIATORS_UNACCOUNTED);
    EXPECT_FALSE(m->stateFlags & cmMachine::SERVERPATH_HOLD);
    m->rel_ref("test");
}

// The data-staging starters are judged first and the others after them:
// the flag word keeps the second outcome. A machine back from down whose
// preempted starters cover (equal) those in use counts as verified.
TEST_F(CmModel, CheckInitiatorsKeepsTheOrdinaryOutcomeAndCountsPreemptedStartersAsVerified)
{
    struct Row {
        const char* what;
        int dstgInUse, dstgCounted, dstgPreempted;
        int inUse, counted, preempted;
        bool unverified;
        bool unaccounted, held;
        const char* line;
    } rows[] = {
        {"staging short, the others accounted for", 3, 1, 1, 2, 2, 0, false, false, false,
         "All data stage initiators NOT accounted for; machine chk.m\n"},
        {"staging accounted for, the others short", 1, 1, 0, 3, 1, 1, false, true, false,
         "All initiators NOT accounted for; machine chk.m\n"},
        {"jobs not verified, preempted starters cover those in use", 0, 0, 0, 2, 0, 2, true, false, false,
         "All initiators accounted for; machine chk.m\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmMachine* m = make_machine("chk.m", 4, r.inUse);
        KwRunclass* dstg = new KwRunclass();
        dstg->name = "data_stage";
        dstg->maxStarters = 4;
        dstg->startersUsed = r.dstgInUse;
        m->receivedRunpolicy->append_runclass(dstg);
        m->set_initiators();
        m->runclasses["c1"].count = r.counted;
        m->runclasses["data_stage"].count = r.dstgCounted;
        m->preempted_initiators = r.preempted;
        m->dstg_preempted_initiators = r.dstgPreempted;
        if (r.unverified)
            m->stateFlags |= cmMachine::JOBS_UNVERIFIED;
        const size_t before = logText().size();
        m->check_initiators();
        const std::string text = logText().substr(before);
        EXPECT_EQ((m->stateFlags & cmMachine::INITIATORS_UNACCOUNTED) != 0, r.unaccounted);
        EXPECT_EQ((m->stateFlags & cmMachine::SERVERPATH_HOLD) != 0, r.held);
        EXPECT_EQ((m->stateFlags & cmMachine::JOBS_UNVERIFIED) != 0, r.unverified && r.held);
        EXPECT_NE(text.find(r.line), std::string::npos) << text;
        m->rel_ref("test");
    }
}

// A held machine's first report after the negotiator took a step back as
// Starting (a job queue daemon resent it) while its execution daemon never
// took the start: the step's initiators are given back and the machine
// joins the server path. Whatever else disagrees keeps it held.
TEST_F(CmModel, ARecountThatFindsAStartItsDaemonNeverTookRepairsTheCount)
{
    cm& d = daemon_object();
    struct Row {
        const char* what;
        int state;                       // the negotiator's step
        int inUse;                       // the daemon's starters of c1 in use
        std::vector<std::string> listed; // the steps the daemon lists for c1
        bool repaired, held;
        bool scheddIdle = false;         // its job queue daemon's list gave it as Idle
    } rows[] = {
        {"a start the daemon never took", Step::STARTING, 0, {}, true, false},
        {"a pending start the daemon never took", Step::PENDING, 0, {}, true, false},
        {"the daemon holds the step", Step::STARTING, 1, {"ghost.host.2.0"}, false, false},
        {"the daemon runs steps the negotiator does not count", Step::STARTING, 2,
         {"other.host.1.0", "other.host.2.0"}, false, true},
        {"a running step is not taken for a start", Step::RUNNING, 0, {}, false, true},
        // Neither daemon holds it: the notice that it left its machines
        // was lost; it waits again.
        {"a running step that neither daemon holds", Step::RUNNING, 0, {}, true, false, true},
        {"a start that neither daemon holds", Step::STARTING, 0, {}, true, false, true},
        {"a running step its job queue daemon gave as Idle but its execution daemon runs", Step::RUNNING, 1,
         {"ghost.host.8.0"}, false, false, true},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ++n;
        std::string name = "ghost.m" + std::to_string(n);
        cmMachine* m = new cmMachine(name.c_str());
        m->get_ref("test");
        std::string id = "ghost.host." + std::to_string(n) + ".0";
        cmStep* s = make_step(id.c_str());
        s->firstNode()->addMachine(*m)->count = 1;
        s->changeState(r.state);
        s->increment_count();
        if (r.scheddIdle)
            s->cmFlags |= cmStep::SCHEDD_IDLE;
        d.enqueue_step(s);
        ASSERT_TRUE(m->stateFlags & cmMachine::SERVERPATH_HOLD);
        ASSERT_EQ(m->runclasses["c1"].count, 1);

        KwMachine rec;
        rec.startd_state = "Idle";
        size_t before = logText().size();
        d.negotiationRequested = 0;
        ASSERT_EQ(feed_startd_report(m, rec, [&](KwRunclass& c) {
                      c.startersUsed = r.inUse;
                      for (const std::string& l : r.listed)
                          c.stepIds.insert(string(l.c_str()));
                  }),
                  1);
        const bool backToIdle = r.repaired && r.scheddIdle;
        std::string line = "Step " + id + " (" + Step::stateName(r.state) +
                           ") is counted on machine " + name +
                           (backToIdle ? ", but neither its job queue daemon nor its execution daemon holds it; it is Idle again."
                                       : ", but its execution daemon does not hold it; its initiators are given back.");
        EXPECT_EQ(logText().find(line, before) != std::string::npos, r.repaired) << logText().substr(before);
        EXPECT_EQ(m->runclasses["c1"].count, r.repaired ? 0 : 1);
        EXPECT_EQ(m->tasks_running, r.repaired ? 0 : 1);
        EXPECT_EQ(s->realResourcesCharged != 0, !r.repaired);
        if (backToIdle) {
            EXPECT_EQ(s->state(), Step::IDLE);
            EXPECT_EQ(s->machineCount(), 0);
            EXPECT_FALSE(s->cmFlags & cmStep::SCHEDD_IDLE);
            EXPECT_TRUE(s->onIdlePath);
        } else {
            EXPECT_EQ(s->state(), r.state) << "the step itself waits for its job queue daemon's word";
        }
        EXPECT_EQ((m->stateFlags & cmMachine::SERVERPATH_HOLD) != 0, r.held);
        EXPECT_EQ((m->stateFlags & cmMachine::ON_SERVERPATH) != 0, !r.held);
        EXPECT_EQ(logText().find("All initiators NOT accounted for; machine " + name, before) != std::string::npos,
                  r.held);

        if (r.repaired && !backToIdle) {
            // A start taken for one its daemon never took that reports
            // Running after all is counted on its machine again.
            JobStartedCommand::do_work(s);
            EXPECT_EQ(s->state(), Step::RUNNING);
            EXPECT_EQ(m->runclasses["c1"].count, 1);
        }
        d.dequeue_step(s);
        s->decrement_count();
        s->removeMachines();
        s->rel_ref("test");
        if (m->stateFlags & cmMachine::ON_SERVERPATH) {
            d.serverpath.dequeue(m);
            m->stateFlags &= ~cmMachine::ON_SERVERPATH;
        }
        m->rel_ref("test");
    }
}

TEST_F(CmModel, CheckInitiatorsWithoutRunClassesAndAfterTheMachineWasDown)
{
    // No run class: no initiator can be accounted for.
    cmMachine* bare = new cmMachine("bare.m");
    bare->get_ref("test");
    KwRunpolicy empty;
    bare->setCurrentRunpolicy(&empty);
    bare->set_initiators();
    EXPECT_EQ(bare->max_starters, 0);
    bare->check_initiators();
    EXPECT_TRUE(bare->stateFlags & cmMachine::INITIATORS_UNACCOUNTED);
    EXPECT_NE(logText().find("All initiators NOT accounted for; machine bare.m"), std::string::npos);
    bare->setCurrentRunpolicy(nullptr);
    bare->rel_ref("test");

    // Jobs not verified since the machine came back: with no starter in
    // use the mark goes; a starter in use that no preempted step covers
    // holds the machine off the server path.
    struct Row {
        int inUse;
        bool unverified, held;
    } rows[] = {{0, false, false}, {1, true, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.inUse);
        cmMachine* m = make_machine("back.m", 2, r.inUse);
        m->runclasses["c1"].count = r.inUse;
        m->stateFlags |= cmMachine::JOBS_UNVERIFIED;
        size_t before = logText().size();
        m->check_initiators();
        EXPECT_EQ((m->stateFlags & cmMachine::JOBS_UNVERIFIED) != 0, r.unverified);
        EXPECT_EQ((m->stateFlags & cmMachine::SERVERPATH_HOLD) != 0, r.held);
        EXPECT_EQ(logText().find("Machine back.m has not yet verified all jobs after being down", before) !=
                      std::string::npos,
                  r.held);
        m->rel_ref("test");
    }
}

TEST_F(CmModel, ScheddResetQueuesByCodeVersionAndOutstandingRequest)
{
    struct Row {
        int code;
        int active;
        int version;
        std::vector<int> queued;
        bool backlevel;
    } rows[] = {
        {22, 0, 133, {131, 25, 118}, false},
        {22, 0, 132, {25, 118, 131}, false},
        {22, 0, 80, {25, 118}, true},
        {22, 1, 133, {131, 118}, false},
        {22, 1, 132, {131}, false},
        {22, 1, 80, {}, true},
        {180, 0, 133, {181, 182}, false},
        {180, 1, 80, {}, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.code) + "/" + std::to_string(r.active) + "/" + std::to_string(r.version));
        cmMachine* m = new cmMachine("reset.m");
        m->get_ref("test");
        m->setLastKnownVersion(r.version);
        if (r.active)
            m->stateFlags |= cmMachine::SEND_ALL_ACTIVE;
        orders().clear();
        size_t before = logText().size();
        m->schedd_reset(r.code);
        EXPECT_EQ(orders(), r.queued);
        EXPECT_TRUE(m->scheddUp());
        EXPECT_EQ(logText().find("SendAllReservations will not be sent to backlevel Schedd", before) !=
                      std::string::npos,
                  r.backlevel);
        m->rel_ref("test");
    }
}

// ---------------------------------------------------------------- steps

TEST_F(CmModel, SetUpNormalisesTheReceivedStateOrRefusesTheStep)
{
    struct Row {
        int received;
        int accepted;
        int after;
    } rows[] = {
        {Step::IDLE, 1, Step::IDLE},           {Step::PENDING, 1, Step::STARTING},
        {Step::VACATE_PENDING, 1, Step::VACATE_PENDING}, {Step::UNEXPANDED, 1, Step::IDLE},
        {Step::REMOVE_PENDING, 1, Step::REMOVED}, {Step::COMPLETE_PENDING, 1, Step::RUNNING},
        {Step::REJECT_PENDING, 1, Step::RUNNING}, {Step::REJECTED, 0, Step::REJECTED},
        {Step::VACATED, 0, Step::VACATED},     {Step::SUBMISSION_ERR, 0, Step::SUBMISSION_ERR},
        {-1, 0, -1},                           {23, 0, 23},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.received);
        cmStep* s = make_step("setup.1.0");
        s->restoreStepToIdle(false);
        if (r.received != Step::IDLE) {
            // A received state, as the decoder leaves it.
            s->changeState(r.received);
        }
        size_t before = logText().size();
        EXPECT_EQ(setUp(s), r.accepted);
        EXPECT_EQ(s->state(), r.after);
        // One state-change line for a state that settles, none otherwise.
        std::string text = logText().substr(before);
        size_t changes = 0;
        for (size_t at = text.find("KW: Step setup.1.0: state change"); at != std::string::npos;
             at = text.find("KW: Step setup.1.0: state change", at + 1))
            changes++;
        EXPECT_EQ(changes, r.received != r.after ? 1u : 0u) << text;
        s->decrement_count();
        s->rel_ref("test");
    }
}

// A step whose nodes carry, in order, one task of each initiator count
// and the given maximum instances.
cmStep* make_nodes_step(const char* id, const std::vector<int>& initiators, const std::vector<int>& instances)
{
    cmStep* s = new cmStep(id);
    s->get_ref("test");
    StepVars* v = new StepVars();
    v->jobClass = "c1";
    s->stepVars(v);
    for (size_t i = 0; i < initiators.size(); i++) {
        Node* n = new Node();
        n->minInstances = 1;
        n->maxInstances = i < instances.size() ? instances[i] : 1;
        Task* t = new Task();
        t->numTasks = initiators[i];
        n->addTask(t);
        s->addNode(n);
    }
    return s;
}

TEST_F(CmModel, SetUpOrdersTaskGeometryNodesByInitiatorsAndChecksTheMachineArray)
{
    struct Row {
        std::vector<int> initiators;
        const char* geometry;
        std::vector<int> order;
    } rows[] = {
        {{2, 5, 5, 1}, "{(0,1) (2,3,4,5,6) (7,8,9,10,11) (12)}", {1, 2, 0, 3}},
        {{4}, "{(0,1,2,3)}", {0}},
        {{3, 1}, "", {}},   // no geometry: no order is built, none logged
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.geometry);
        log.reset();
        log.reset(new TempLogFile("vorax-cm-model", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
        cmStep* s = make_nodes_step("geometry.1.0", r.initiators, {});
        s->taskGeometry = r.geometry;
        ASSERT_EQ(setUp(s), 1);
        EXPECT_EQ(s->tg_node_order, r.order);
        std::string ordering = "Ordering:\n";
        for (int i : r.order)
            ordering += std::to_string(i) + " ";
        ordering += "\n End ordering.\n";
        EXPECT_EQ(logText().find(ordering) != std::string::npos, r.order.size() > 0) << logText();
        EXPECT_EQ(logText().find("Ordering:") != std::string::npos, r.order.size() > 0);
        s->rel_ref("test");
    }

    // The array of one slot for each machine the nodes may use at most
    // (3 + 2) can be made, but a step that waits holds none.
    cmStep* s = make_nodes_step("slots.1.0", {1, 1}, {3, 2});
    ASSERT_EQ(setUp(s), 1);
    EXPECT_EQ(s->machineArrayMissing, 0);
    EXPECT_TRUE(s->run_mach.empty());
    EXPECT_FALSE(s->run_mach.isSet());
    s->rel_ref("test");
}

TEST_F(CmModel, SysprioReadsItsInputsByNameInAnyCase)
{
    cm& d = daemon_object();
    std::string path = make_temp_file("vorax-cm-sysprio");
    struct Row {
        const char* expression;
        int expect;
        bool cannot;
        bool fixed;   // the administrator fixed the step's priority at 77
        bool fairShare = false;   // fair share on, one second of use per share
    } rows[] = {
        // No class stanza: the "default" class priority 0.
        {"SYSPRIO = (classsysprio * 100) - userqueuedjobs + UserPrio", 0 - 2 + 5, false, false},
        {"SYSPRIO = 0 - (QDate)", -30, false, false},
        {"SYSPRIO = UserUsedShares + 1", 1, false, false},   // fair share off: no shares used
        // The totals are the records' counts of steps in any state.
        {"SYSPRIO = (UserTotalJobs * 10) + GroupTotalJobs", 70 + 4, false, false},
        {"SYSPRIO = NoSuchInput + 1", 0, true, false},
        {"SYSPRIO = NoSuchInput + 1", 77, false, true},
        // The shares the records grant count only while fair share is on.
        {"SYSPRIO = (UserTotalShares * 10) + GroupTotalShares", 0, false, false},
        {"SYSPRIO = (UserTotalShares * 10) + GroupTotalShares", 96, false, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.expression);
        {
            std::ofstream f(path);
            f << r.expression << "\n";
        }
        ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
        UserRec user("ann");
        user.steps_queued = 2;
        user.running_steps = 3;
        user.total_steps = 7;
        user.fair_shares = 9;
        GroupRec group(const_cast<char*>("anng"));
        group.total_steps = 4;
        group.fair_shares = 6;
        FairShare::isOn = r.fairShare;
        cmFairShare::cpu_per_share = r.fairShare ? 1.0 : 0.0;
        cmStep* s = make_step("prio.1.0");
        s->user_rec = &user;
        s->group_rec = &group;
        s->prio = 5;
        s->queue_date = d.startTimeSec + 30;
        if (r.fixed) {
            s->stepFlags |= Step::SYSPRIO_FIXED;
            s->q_sysprio = 77;
        }
        size_t before = logText().size();
        EXPECT_EQ(setUp(s), 1);
        EXPECT_EQ(s->sysprio, r.expect);
        EXPECT_EQ(s->q_sysprio, r.expect);
        std::string text = logText().substr(before);
        EXPECT_EQ(text.find("Cannot evaluate \"SYSPRIO\" for step prio.1.0\n") != std::string::npos, r.cannot);
        // The success line, with its trailing blank, only for an evaluation
        // that succeeded.
        std::string ok = "SYSPRIO for step prio.1.0 is " + std::to_string(r.expect) + " \n";
        EXPECT_EQ(text.find(ok) != std::string::npos, !r.cannot && !r.fixed);
        EXPECT_EQ(text.find("FAIRSHARE:") != std::string::npos, r.fairShare);
        if (r.fairShare) {
            EXPECT_NE(text.find("USER_: total_shares = 9, used_shares = 0, used_qx_shares = 0; GROUP_: total_shares = 6"),
                      std::string::npos)
                << text;
        }
        s->rel_ref("test");
    }
    FairShare::isOn = 0;
    cmFairShare::cpu_per_share = 0.0;
    unlink(path.c_str());
}

TEST_F(CmModel, SetUpMarksArrivalsForBackfillAndKeepsThePreviousPriority)
{
    cm& d = daemon_object();
    std::string path = make_temp_file("vorax-cm-arrival");
    { std::ofstream(path) << "SYSPRIO = 40\n"; }
    ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
    unlink(path.c_str());
    Scheduler* saved = d.scheduler;
    struct Row {
        Scheduler* scheduler;
        int q_sysprio;          // the priority the step arrived with
        bool marked;
        int q_after, prev_after;
    } rows[] = {
        {new Hard(), 7, true, 40, 7},
        {new HoldandDefer(), 40, false, 40, -3},   // unchanged: the previous one stays
    };
    unsigned int last = 0;
    for (Row& r : rows) {
        d.scheduler = r.scheduler;
        cmStep* s = make_step("arrive.1.0");
        s->q_sysprio = r.q_sysprio;
        s->prev_q_sysprio = -3;
        ASSERT_EQ(setUp(s), 1);
        EXPECT_EQ((s->queue_flags & cmStep::JUST_ARRIVED) != 0, r.marked);
        EXPECT_EQ(s->q_sysprio, r.q_after);
        EXPECT_EQ(s->prev_q_sysprio, r.prev_after);
        // Steps set up one after the other get consecutive arrival numbers.
        if (last != 0) {
            EXPECT_EQ(s->step_sequence, last + 1);
        }
        last = s->step_sequence;
        s->rel_ref("test");
        d.scheduler = saved;
        delete r.scheduler;
    }
}

TEST_F(CmModel, RecountChargesTheMachineAndRebuildsTheEndTime)
{
    cmMachine* m = make_machine("recount.m", 2, 1);
    struct Row {
        int dispatch, extension;
        long long limit;
        int end;
        long long soft = -1;
        int softEnd = 0;
        int softReached = 0;
    } rows[] = {
        {1000, 0, 3600, 4600},
        {1000, 30, 3600, 4630, 600, 1630, 1},   // a soft end long past is reached
        {2147483000, 0, 3600, 2147483647, 3600, 2147483647, 0},
    };
    for (const Row& r : rows) {
        cmStep* s = make_step("recount.1.0");
        s->stepVars()->wallClockLimit.make().hard = r.limit;
        s->stepVars()->wallClockLimit.make().soft = r.soft;
        NodeMachineUsage* u = s->firstNode()->addMachine(*m);
        u->count = 1;
        s->changeState(Step::RUNNING);
        s->dispatchTime = r.dispatch;
        s->endExtension = r.extension;
        s->last_dispatch_time = 5;
        ASSERT_EQ(setUp(s), 1);
        EXPECT_EQ(s->expected_end_time, r.end);
        EXPECT_EQ(s->last_dispatch_time, r.dispatch);
        EXPECT_EQ(s->soft_limit_end_time, r.softEnd);
        EXPECT_EQ(s->soft_limit_reached, r.softReached);
        EXPECT_EQ(m->runclasses["c1"].count, 1);
        EXPECT_EQ(m->tasks_running, 1);
        s->decrement_count();
        s->removeMachines();
        EXPECT_EQ(m->runclasses["c1"].count, 0);
        s->rel_ref("test");
    }
    m->rel_ref("test");
}

TEST_F(CmModel, ReleaseGivesBackWhatWasChargedOnce)
{
    cmMachine* m = make_machine("release.m", 8);
    cmStep* s = make_step("release.1.0", 2);
    NodeMachineUsage* u = s->firstNode()->addMachine(*m);
    u->count = 3;   // 2 initiators x 3 instances
    s->decrement_count();
    EXPECT_NE(logText().find("Step release.1.0 does not consume real resources. No action taken."),
              std::string::npos);
    s->increment_count();
    EXPECT_EQ(m->runclasses["c1"].count, 6);
    EXPECT_EQ(m->freeInitiators("c1"), 2);
    s->decrement_count();
    s->decrement_count();   // the mark is clear: nothing is given back twice
    EXPECT_EQ(m->runclasses["c1"].count, 0);
    EXPECT_EQ(m->tasks_running, 0);
    EXPECT_EQ(m->freeInitiators("c1"), 8);
    s->rel_ref("test");
    m->rel_ref("test");
}

// Each task of the step's first node asks amount of the named resource.
void ask_resource(cmStep* s, const char* name, const char* amount)
{
    UiList<Task>::cursor_t tc = nullptr;
    while (Task* t = s->firstNode()->tasks.next(tc)) {
        t->resourceNames.insert(string(name));
        t->resourceCounts.insert(string(amount));
    }
}

TEST_F(CmModel, AnEndingStepGivesBackTheConsumableResourcesItHeldByName)
{
    cmMachine* m = make_machine("cons.m", 8);
    KwResource* memory = new KwResource(string("ConsumableMemory"), 1000);
    m->addResource(memory);   // the machine holds the only reference
    // Another step holds some of it already; that stays held.
    memory->consume(100, string("other.1.0"));
    // The cluster's floating resource the step holds.
    KwCluster cluster;
    KwCluster* saved = KwConfig::this_cluster;
    KwConfig::this_cluster = &cluster;
    KwResource* licences = new KwResource(string("Licences"), 10);
    licences->_resource_type = KwResource::RESOURCE_FLOATING;
    cluster.addResource(licences);
    licences->consume(4, string("cons.1.0"));

    cmStep* s = make_step("cons.1.0", 2);
    ask_resource(s, "ConsumableMemory", "50");
    ask_resource(s, "NotOnThisMachine", "7");
    NodeMachineUsage* u = s->firstNode()->addMachine(*m);
    u->count = 3;   // 2 initiators x 3 instances: 6 tasks of 50
    s->increment_count();
    EXPECT_EQ(memory->get_max_used(), 400u);
    EXPECT_EQ(memory->amountUsedByStep(string("cons.1.0")), 300u);
    ASSERT_EQ(s->run_mach.size(), 1u);
    EXPECT_EQ(s->run_mach[0], m);

    s->decrement_count();
    EXPECT_EQ(memory->get_max_used(), 100u);
    EXPECT_EQ(memory->amountUsedByStep(string("cons.1.0")), 0u);
    EXPECT_EQ(memory->amountUsedByStep(string("other.1.0")), 100u);
    EXPECT_EQ(licences->get_max_used(), 0u);
    EXPECT_EQ(s->run_mach[0], nullptr);
    EXPECT_NE(logText().find("CONS void cmStep::decrement_count(): called releaseResources for step cons.1.0"),
              std::string::npos);
    // A second release finds nothing held: the other step keeps its share.
    s->decrement_count();
    EXPECT_EQ(memory->get_max_used(), 100u);

    KwConfig::this_cluster = saved;
    s->removeMachines();
    s->rel_ref("test");
    m->rel_ref("test");
}

TEST_F(CmModel, ReleaseOfADataStageStepAndOfAPreemptedOne)
{
    cm& d = daemon_object();
    Scheduler* saved = d.scheduler;
    struct Row {
        const char* what;
        Scheduler* scheduler;
        const char* cls;
        bool preempted;    // the step's previous state is Preempted
        bool suspended;    // its suspension gave its initiators back
    } rows[] = {
        {"data stage: 2 initiators x 3 instances", new HoldandDefer(), "data_stage", false, false},
        {"backfill, suspended: its initiators were given back already", new Hard(), "c1", true, true},
        {"hold-and-defer, suspended: likewise", new HoldandDefer(), "c1", true, true},
        {"preempted, nothing given back: counted like any other", new HoldandDefer(), "c1", true, false},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.what);
        d.scheduler = r.scheduler;
        cmMachine* m = make_machine("rel.m", 8);
        m->runclasses["data_stage"].max = 8;
        m->dstg_max_starters = 8;
        KwResource* memory = new KwResource(string("ConsumableMemory"), 1000);
        m->addResource(memory);
        cmStep* s = make_step("rel.1.0", 2);
        s->stepVars()->jobClass = r.cls;
        ask_resource(s, "ConsumableMemory", "10");
        s->firstNode()->addMachine(*m)->count = 3;
        s->increment_count();
        RunClassRec& rc = m->runclasses[r.cls];
        EXPECT_EQ(rc.count, 6);
        const bool dstg = std::string(r.cls) == "data_stage";
        EXPECT_EQ(m->dstg_tasks_running, dstg ? 6 : 0);
        EXPECT_EQ(m->tasks_running, dstg ? 0 : 6);
        EXPECT_EQ(m->steps_running, 1);
        EXPECT_EQ(memory->get_max_used(), 60u);
        if (r.suspended)
            s->preempt_used_resources();
        if (r.preempted) {
            s->changeState(Step::PREEMPTED);
            s->changeState(Step::REMOVED);
        }
        // Each initiator goes back once, whenever it went.
        s->decrement_count();
        EXPECT_EQ(rc.count, 0);
        EXPECT_EQ(m->dstg_tasks_running + m->tasks_running, 0);
        EXPECT_EQ(m->steps_running, 0);
        EXPECT_EQ(s->resourcesReleased, 0);
        // What the step holds by name goes in every case.
        EXPECT_EQ(memory->get_max_used(), 0u);
        s->removeMachines();
        s->rel_ref("test");
        m->rel_ref("test");
        d.scheduler = saved;
        delete r.scheduler;
    }
}

TEST_F(CmModel, TerminationMovesTheStepPurgesItsOrdersOnARemoveAndTellsItsDaemon)
{
    struct Row {
        const char* what;
        int from, mode, after;
        bool stateLine, purged;
        unsigned int hold;
        const char* label;
    } rows[] = {
        {"remove of a step already Remove Pending", Step::REMOVE_PENDING, 0, Step::REMOVE_PENDING, false, true, 0,
         "JOB_REMOVE"},
        {"vacate with a system hold", Step::RUNNING, 3, Step::VACATE_PENDING, true, false, Step::SYSTEM_HOLD,
         "JOB_VACATE"},
        {"vacate with a user hold", Step::RUNNING, 2, Step::VACATE_PENDING, true, false, Step::USER_HOLD,
         "JOB_VACATE"},
        {"plain vacate", Step::RUNNING, 1, Step::VACATE_PENDING, true, false, 0, "JOB_VACATE"},
        {"remove of a running step", Step::RUNNING, 0, Step::REMOVE_PENDING, true, true, 0, "JOB_REMOVE"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        terminateLabels().clear();
        cmJob* job = new cmJob("term.host.1");
        job->get_ref("test");
        job->scheddHost(string("term.host"));
        cmStep* s = make_step("term.host.1.0");
        job->addStep(s);
        // The step is filed in its state's queue, on a machine as a
        // running step must be.
        cmMachine* m = make_machine("term.m", 2);
        UiList<Node>::cursor_t nc = nullptr;
        s->nodes.next(nc)->addMachine(*m)->count = 1;
        s->changeState(r.from);
        daemon_object().enqueue_step(s);
        // Two orders a queue holds for the step.
        JobFlagsCommand* a = new JobFlagsCommand(s);
        JobFlagsCommand* b = new JobFlagsCommand(s);
        for (JobFlagsCommand* t : {a, b}) {
            t->get_ref("test");
            t->enqueued(nullptr);
        }
        ASSERT_EQ(s->activeTransactionCount(), 2);
        size_t before = logText().size();
        string who("ann");
        daemon_object().negotiationRequested = 0;
        s->writeLock("test");
        s->terminate(who, r.mode);
        s->unlock("test");
        std::string text = logText().substr(before);
        EXPECT_EQ(s->state(), r.after);
        // Only a removal asks for an early negotiation cycle.
        EXPECT_EQ(daemon_object().negotiationRequested != 0, r.mode == 0);
        daemon_object().negotiationRequested = 0;
        EXPECT_EQ(text.find("KW: Step term.host.1.0: state change") != std::string::npos, r.stateLine);
        EXPECT_EQ(a->isPurged() && b->isPurged(), r.purged);
        EXPECT_EQ(s->activeTransactionCount(), r.purged ? 0 : 2);
        EXPECT_EQ(text.find("Step term.host.1.0 purging 2 transactions before terminating.") != std::string::npos,
                  r.purged);
        EXPECT_EQ(s->stepFlags & (Step::SYSTEM_HOLD | Step::USER_HOLD), r.hold);
        EXPECT_EQ(s->systemHoldStart > 0, r.hold == Step::SYSTEM_HOLD);
        EXPECT_EQ(s->userHoldStart > 0, r.hold == Step::USER_HOLD);
        EXPECT_EQ(terminateLabels(), std::vector<std::string>{r.label});
        // The queue gives the orders up: a purged one is no longer listed
        // and loses no second reference.
        for (JobFlagsCommand* t : {a, b}) {
            t->dequeued();
            t->rel_ref("test");
        }
        EXPECT_EQ(s->activeTransactionCount(), 0);
        daemon_object().dequeue_step(s);
        s->removeMachines();
        s->rel_ref("test");
        m->rel_ref("test");
        job->rel_ref("test");
    }
}

TEST_F(CmModel, AdmissionRefusesWhatTheSchedulerInForceCannotRun)
{
    cm& d = daemon_object();
    Scheduler* saved = d.scheduler;
    struct Row {
        const char* what;
        Scheduler* scheduler;
        std::function<void(cmStep*)> shape;
        std::vector<const char*> reasons;   // in order
        std::vector<const char*> absent;
    } rows[] = {
        {"backfill without a wall-clock limit", new Hard(),
         [](cmStep* s) {
             s->stepVars()->wallClockLimit.make().hard = -1;
             s->addNode(new Node());
         },
         {"2544-851"}, {"2544-852", "2544-850"}},
        {"backfill without a machine array or a wall-clock limit", new Hard(),
         [](cmStep* s) {
             s->stepVars()->wallClockLimit.make().hard = -1;
             s->machineArrayMissing = 1;
         },
         {"2544-850", "2544-851"}, {}},
        {"backfill with a limit and two nodes", new Hard(), [](cmStep* s) { s->addNode(new Node()); }, {}, {}},
        {"default: two nodes and a four-task first node", new HoldandDefer(),
         [](cmStep* s) {
             UiList<Task>::cursor_t tc = nullptr;
             s->firstNode()->tasks.next(tc)->numTasks = 4;
             s->addNode(new Node());
         },
         {"2544-852", "2544-852"}, {}},
        {"default: two adapter requirements", new HoldandDefer(),
         [](cmStep* s) {
             add_adapter_req(s, "sn0", 2);
             add_adapter_req(s, "sn1", 2);
         },
         {"2544-853"}, {"2544-878"}},
        {"default: one adapter requirement of two instances", new HoldandDefer(),
         [](cmStep* s) { add_adapter_req(s, "sn0", 2); },
         {"2544-878"}, {"2544-853"}},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.what);
        d.scheduler = r.scheduler;
        notRunMessages().clear();
        cmJob* job = new cmJob("adm.host.1");
        job->get_ref("test");
        job->scheddHost(string("adm.host"));
        cmStep* s = make_step("adm.host.1.0");
        job->addStep(s);
        r.shape(s);
        std::vector<cmStep*> steps = {s};
        d.check_new_steps(steps);
        string text;
        s->getMessages(text);
        std::string msgs = text.chars();
        if (r.reasons.empty()) {
            EXPECT_TRUE(msgs.empty()) << msgs;
            EXPECT_EQ(s->state(), Step::IDLE);
            EXPECT_TRUE(notRunMessages().empty());
        } else {
            EXPECT_EQ(s->state(), Step::NOT_RUN);
            ASSERT_EQ(notRunMessages().size(), 1u);
            EXPECT_EQ(notRunMessages()[0], msgs);
            size_t at = 0;
            for (const char* reason : r.reasons) {
                at = msgs.find(reason, at);
                ASSERT_NE(at, std::string::npos) << reason << " in " << msgs;
                at++;
            }
            for (const char* no : r.absent) EXPECT_EQ(msgs.find(no), std::string::npos) << no;
        }
        d.dequeue_step(s);
        d.scheduler = saved;
        delete r.scheduler;
        // A refused step ends its job, which waits in the inactive queue;
        // the queue holds no reference, so it is taken out before it goes.
        d.inactiveQueue.dequeue(job);
        s->rel_ref("test");
        job->rel_ref("test");
    }
}

TEST_F(CmModel, StartClassLimitsWhatMayStartOnAMachine)
{
    std::string path = make_temp_file("vorax-cm-startclass");
    {
        std::ofstream f(path);
        f << "START_CLASS[A] = (A < 2)\n"
          << "START_CLASS[C] = (avaduzozes < 4) EXCEPT B\n";
    }
    ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
    struct Row {
        const char* stepClass;
        int aTasks, bTasks, otherTasks;
        int expect;
        const char* reason;
    } rows[] = {
        {"A", 1, 0, 0, 0, nullptr},
        {"A", 2, 0, 0, -1, "because of the START_CLASS[A] constraint of 2 for class A. Class A tasks running = 2"},
        {"C", 0, 1, 2, 0, nullptr},   // 3 tasks of which 1 B
        {"C", 0, 1, 4, -1, "constraint of 4 for \"avaduzozes\". Total tasks running = 4"},   // 5 of which 1 B
        {"D", 5, 5, 5, 0, nullptr},   // no rule
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.stepClass) + " " + std::to_string(r.aTasks));
        cmMachine* m = new cmMachine("sc.m");
        m->get_ref("test");
        m->chargeInitiators("A", r.aTasks);
        m->chargeInitiators("B", r.bTasks);
        m->chargeInitiators("X", r.otherTasks);
        cmStep* s = make_step("sc.1.0");
        s->stepVars()->jobClass = r.stepClass;
        string why;
        EXPECT_EQ(Hard::checkStartClass(s, m, why), r.expect);
        if (r.reason) {
            EXPECT_NE(std::string(why.chars()).find(r.reason), std::string::npos) << why.chars();
        }
        s->rel_ref("test");
        m->rel_ref("test");
    }
    unlink(path.c_str());
}

TEST_F(CmModel, MachineCheckMemoryDiskRejectionAndAdapters)
{
    std::string path = make_temp_file("vorax-cm-check");
    { std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\n"; }
    ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
    Hard backfill;
    struct Row {
        const char* what;
        long long swap, image, disk, needDisk;
        bool rejected;
        std::vector<const char*> adapters;   // network names the step asks for (the machine has none)
        int expect;
        const char* reason;
    } rows[] = {
        {"equal swap and image size pass", 1000, 1000, 10, 10, false, {}, 0, nullptr},
        {"swap below the image size", 999, 1000, 10, 10, false, {}, -1, "Swap space (999 KB) of chk.m does not meet image_size requirement (1000 KB)"},
        {"a rejection shows only after memory", 999, 1000, 10, 10, true, {}, -1, "does not meet image_size"},
        {"a rejection shows only after disk", 1000, 1000, 9, 10, true, {}, -1, "\tdisk space 9 does not meet required value 10"},
        {"a rejection", 1000, 1000, 10, 10, true, {}, -1, "\tStep chk.1.0 was recently rejected by machine chk.m"},
        {"only sn_single fails", 1000, 1000, 10, 10, false, {"sn_single"}, 1, "cannot meet the adapter requirement"},
        {"a hard failure stays after sn_single", 1000, 1000, 10, 10, false, {"sn0", "sn_single"}, -1, "cannot meet the adapter requirement"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmMachine* m = new cmMachine("chk.m");
        m->get_ref("test");
        m->swap_space = r.swap;
        m->disk = r.disk;
        cmStep* s = make_step("chk.1.0");
        s->stepVars()->imageSize = r.image;
        s->stepVars()->disk = static_cast<int>(r.needDisk);
        RejectedStepMach* rj = nullptr;
        if (r.rejected) {
            rj = new RejectedStepMach(s, m);
            s->rejections().insert_first(rj);
        }
        for (const char* a : r.adapters)
            add_adapter_req(s, a, 1);
        string reasons;
        EXPECT_EQ(backfill.check_machine(s, m, false, reasons), r.expect);
        if (r.reason) {
            EXPECT_NE(std::string(reasons.chars()).find(r.reason), std::string::npos) << reasons.chars();
        } else {
            EXPECT_TRUE(reasons.empty()) << reasons.chars();
        }
        if (r.rejected && r.swap < r.image) {
            EXPECT_EQ(std::string(reasons.chars()).find("recently rejected"), std::string::npos);
        }
        if (rj) {
            UiList<RejectedStepMach>::cursor_t cur = nullptr;
            while (s->nextRejection(cur)) s->dropRejection(cur);
            delete rj;
        }
        s->rel_ref("test");
        m->rel_ref("test");
    }
    unlink(path.c_str());
}

// A new user or group record writes its task limit, then its reservation
// limits, then (fair share on) its shares.
TEST_F(CmModel, ANewRecordLogsItsLimitsThenItsReservationLimitsThenItsShares)
{
    cm& d = daemon_object();
    std::string path = make_temp_file("vorax-cm-record-config");
    { std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\n"; }
    ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
    unlink(path.c_str());
    FairShare::isOn = 1;
    std::string text;
    {
        TempLogFile lines("vorax-cm-record-lines", D_ALWAYS | D_FULLDEBUG, D_RESERVATION_HI | D_FAIRSHARE_HI);
        GroupRec group(const_cast<char*>("order.g"));
        d.do_get_user("order.u");
        text = lines.text();
    }
    FairShare::isOn = 0;
    struct Row {
        const char* record;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"group",
         {"GroupRec::GroupRec for group order.g, max_total_tasks = -1\n",
          "RES: GroupRec order.g: max_reservations = -1, max_reservation_duration = -1, max_reservation_expiration = -1 "
          "seconds\n",
          "FAIRSHARE: GroupRec order.g, fair_shares = 0\n"}},
        {"user",
         {"UserRec::UserRec for user order.u, max_total_tasks = -1\n",
          "RES: UserRec order.u: max_reservations = -1, max_reservation_duration = -1, max_reservation_expiration = -1 "
          "seconds\n",
          "FAIRSHARE: UserRec order.u: fair_shares = 0\n"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.record);
        size_t at = 0;
        for (const std::string& line : r.lines) {
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << text;
        }
    }
}

TEST_F(CmModel, QueuedLimitHoldsBackAStepUntilAnotherEnds)
{
    cm& d = daemon_object();
    log.reset();
    log.reset(new TempLogFile("vorax-cm-limits-log", D_ALWAYS | D_FULLDEBUG, 0));
    std::string path = make_temp_file("vorax-cm-limits");
    { std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\n"; }
    ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
    unlink(path.c_str());
    UserRec* u = d.do_get_user("limited");
    u->max_steps_queued = 2;
    cmJob* job = new cmJob("lim.host.1");
    job->get_ref("test");
    Credential* c = new Credential();
    c->uname = "limited";
    job->credential(*c);
    std::vector<cmStep*> steps;
    for (int i = 0; i < 3; i++) {
        cmStep* s = make_step(("lim.host.1." + std::to_string(i)).c_str());
        job->addStep(s);
        ASSERT_EQ(setUp(s), 1);
        d.enqueue_step(s);
        steps.push_back(s);
    }
    EXPECT_EQ(u->steps_queued, 2);
    EXPECT_TRUE(steps[0]->onIdlePath && steps[1]->onIdlePath);
    EXPECT_FALSE(steps[2]->onIdlePath);
    EXPECT_TRUE(steps[2]->stepFlags & STEP_MAXQUEUED_USER);
    EXPECT_EQ(steps[2]->state(), Step::NOT_QUEUED);
    // The user found full says where it stands (the not-queued line itself
    // is a queue line).
    EXPECT_NE(logText().find("User limited queued 2 & running 0 steps, maximum 2 queued & -1 idle.\n"),
              std::string::npos)
        << logText();
    EXPECT_EQ(logText().find("Step lim.host.1.2 not queued; user limited at max queued."), std::string::npos);

    // The first one ends: the third is admitted.
    d.dequeue_step(steps[0]);
    steps[0]->changeState(Step::COMPLETED);
    d.enqueue_step(steps[0]);
    EXPECT_TRUE(steps[2]->onIdlePath);
    EXPECT_EQ(steps[2]->state(), Step::IDLE);
    EXPECT_FALSE(steps[2]->stepFlags & STEP_NOT_QUEUED_REASONS);
    EXPECT_EQ(u->steps_queued, 2);
    for (cmStep* s : steps) {
        d.dequeue_step(s);
        s->rel_ref("test");
    }
    job->rel_ref("test");
}

// A step counted first as a dependent step (its dependency could not be
// decided when a limit let it in) ranks from that admission once it is
// counted as an ordinary one: the admission date becomes its queue date,
// SYSPRIO (here its QDate) is evaluated again and the queues are listed.
// A step admitted no later than its queue date keeps both.
TEST_F(CmModel, AStepCountedFirstAsADependentRanksFromThatAdmission)
{
    cm& d = daemon_object();
    std::string path = make_temp_file("vorax-cm-admit");
    { std::ofstream(path) << "SCHEDULER_TYPE = BACKFILL\nSYSPRIO = QDate\n"; }
    ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
    unlink(path.c_str());
    log.reset();
    log.reset(new TempLogFile("vorax-cm-admit-log", D_ALWAYS | D_QUEUE, 0));
    const int start = static_cast<int>(d.startTimeSec);
    struct Row {
        const char* id;
        int admitted;   // after the queue date, in seconds; 0: not admitted first
        int queueDate;  // expected
    } rows[] = {
        {"adm.host.1.0", 500, start + 600},
        {"adm.host.1.1", 0, start + 100},
    };
    std::vector<cmJob*> jobs;
    std::vector<cmStep*> steps;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        // Each its own user's: no exchange of keys between the two.
        cmJob* job = new cmJob(r.id);
        job->get_ref("test");
        jobs.push_back(job);
        Credential* c = new Credential();
        c->uname = r.id;
        job->credential(*c);
        cmStep* s = make_step(r.id);
        job->addStep(s);
        ASSERT_EQ(d.setup_step(s, nullptr), 1);
        s->queue_date = start + 100;
        s->q_sysprio = 100;
        s->admit_date = r.admitted ? start + 100 + r.admitted : 0;
        const size_t before = logText().size();
        d.enqueue_step(s);
        steps.push_back(s);
        EXPECT_TRUE(s->cmFlags & cmStep::QUEUED_STEP);
        EXPECT_EQ(s->queue_date, r.queueDate);
        EXPECT_EQ(s->q_sysprio, r.admitted ? r.queueDate - start : 100);
        EXPECT_EQ(logText().find("Queues when setting sysprio in add_to_user:\n", before) != std::string::npos,
                  r.admitted != 0)
            << logText();
    }
    for (cmStep* s : steps) {
        d.dequeue_step(s);
        s->rel_ref("test");
    }
    for (cmJob* job : jobs)
        job->rel_ref("test");
}

TEST_F(CmModel, AResentJobClearsVerificationAndTheDaemonDownMark)
{
    cm& d = daemon_object();
    cmJob* held = new cmJob("back.host.1");
    held->get_ref("test");
    held->scheddHost(string("back.host"));
    cmStep* s = make_step("back.host.1.0");
    held->addStep(s);
    ASSERT_EQ(setUp(s), 1);
    d.global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
    d.jobpath.enqueue(held, const_cast<char*>(held->id().chars()));
    s->stepFlags |= Step::SCHEDD_DOWN_MARK;
    s->cmFlags |= cmStep::VERIFY_STEP;
    d.enqueue_step(s);
    EXPECT_FALSE(s->onIdlePath);

    // The daemon comes back: its return marks it up (the reset that asks
    // it for SendAllJobs), and only then it resends the job in its answer.
    cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine("back.host"));
    ASSERT_NE(schedd, nullptr);
    schedd->stateFlags |= cmMachine::SCHEDD_UP;
    cmJob* again = new cmJob("back.host.1");
    again->get_ref("test");
    again->scheddHost(string("back.host"));
    cmStep* copy = make_step("back.host.1.0");
    again->addStep(copy);
    Vector<cmJob*> jobs(0, 5);
    jobs.insert(again);
    d.process_received_steps(&jobs);
    EXPECT_FALSE(s->cmFlags & cmStep::VERIFY_STEP);
    EXPECT_FALSE(s->stepFlags & Step::SCHEDD_DOWN_MARK);
    EXPECT_TRUE(s->onIdlePath);
    schedd->stateFlags &= ~cmMachine::SCHEDD_UP;
    schedd->rel_ref("test");

    d.dequeue_step(s);
    d.global_steppath.dequeue(const_cast<char*>(s->id().chars()));
    d.jobpath.dequeue(const_cast<char*>(held->id().chars()));
    copy->rel_ref("test");
    again->rel_ref("test");
    s->rel_ref("test");
    held->rel_ref("test");
}

// A step the daemon did not send again in its answer to SendAllJobs ends
// Terminated and leaves the negotiator's steps; one it sent keeps its
// state.
TEST_F(CmModel, AStepTheDaemonNoLongerReportsIsTerminated)
{
    cm& d = daemon_object();
    cmMachine* m = make_machine("gone.host", 1);
    cmJob* held = new cmJob("gone.host.1");
    held->get_ref("test");
    held->scheddHost(string("gone.host"));
    cmStep* lost = make_step("gone.host.1.0");
    cmStep* kept = make_step("gone.host.1.1");
    for (cmStep* s : {lost, kept}) {
        held->addStep(s);
        ASSERT_EQ(setUp(s), 1);
        d.global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        d.enqueue_step(s);
    }
    d.jobpath.enqueue(held, const_cast<char*>(held->id().chars()));
    lost->cmFlags |= cmStep::VERIFY_STEP;
    m->verify_steps();
    EXPECT_EQ(lost->state(), Step::TERMINATED);
    EXPECT_FALSE(lost->cmFlags & cmStep::VERIFY_STEP);
    EXPECT_EQ(kept->state(), Step::IDLE);
    EXPECT_NE(logText().find("Step gone.host.1.0 is no longer reported by the schedd on gone.host"),
              std::string::npos);
    EXPECT_EQ(d.global_steppath.dequeue(const_cast<char*>(lost->id().chars())), 0);
    d.dequeue_step(kept);
    d.global_steppath.dequeue(const_cast<char*>(kept->id().chars()));
    lost->rel_ref("test");
    kept->rel_ref("test");
    d.jobpath.dequeue(const_cast<char*>(held->id().chars()));
    held->rel_ref("test");
    m->rel_ref("test");
}

TEST_F(CmModel, CycleDeadlineEndsTheCycleNamingTheQueueLeft)
{
    Hard backfill;
    backfill.cycleTimeLimit = 1;
    EXPECT_EQ(backfill.do_dispatching_time_is_up(0, "global wait"), 0);                    // no deadline
    EXPECT_EQ(backfill.do_dispatching_time_is_up(Timer::now() + 60, "global wait"), 0);    // not yet
    EXPECT_EQ(backfill.do_dispatching_time_is_up(Timer::now() - 1, "fastpath steps"), 1);
    EXPECT_NE(logText().find("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 1, ending this dispatching cycle without "
                             "examining steps in the fastpath steps queue."),
              std::string::npos);
}

TEST_F(CmModel, AnImmediateStepIsListedOnce)
{
    cm& d = daemon_object();
    Scheduler* saved = d.scheduler;
    Hard backfill;
    d.scheduler = &backfill;
    cmStep* s = make_step("imm.1.0");
    s->stepFlags |= Step::IMMEDIATE;
    std::vector<cmStep*> steps = {s, s};
    d.check_new_steps(steps);
    int listed = 0;
    for (int i = 0; i < d.immediate_steps_list.size(); i++)
        listed += d.immediate_steps_list[i] == s;
    EXPECT_EQ(listed, 1);
    // The list holds its own reference.
    for (int i = 0; i < d.immediate_steps_list.size(); i++)
        d.immediate_steps_list[i]->rel_ref("immediate_steps_list");
    d.immediate_steps_list.clear();
    d.scheduler = saved;
    s->rel_ref("test");
}

}  // namespace

namespace {

void collect_name(cmMachine* m, void* a, void*)
{
    static_cast<std::vector<std::string>*>(a)->push_back(m->name.chars());
}

std::vector<std::string> server_order(cm& d)
{
    std::vector<std::string> names;
    d.serverpath.scan(&collect_name, &names, nullptr);
    return names;
}

}  // namespace

TEST_F(CmModel, AStartRaisesItsMachinesLoadAndReSortsTheServerPath)
{
    cm& d = daemon_object();
    d.loadAvgIncrement = 1.0;
    cmMachine* a = make_machine("load.a", 4);
    cmMachine* b = make_machine("load.b", 4);
    for (auto mb : {std::make_pair(a, 0.0), std::make_pair(b, 0.5)}) {
        mb.first->load_average = mb.second;
        mb.first->machprio = static_cast<float>(-mb.second);
        mb.first->stateFlags |= cmMachine::ON_SERVERPATH;
        ASSERT_TRUE(d.serverpath.enqueue(mb.first, mb.first));
    }
    ASSERT_EQ(server_order(d), (std::vector<std::string>{"load.a", "load.b"}));

    // Two tasks started on a: its assumed load goes to 2 and it sorts last.
    cmStep* s = make_step("load.1.0", 2);
    s->firstNode()->addMachine(*a)->count = 1;
    d.adjust_loadavg(s);
    EXPECT_FLOAT_EQ(a->assumed_loadavg, 2.0f);
    EXPECT_FLOAT_EQ(a->machprio, -2.0f);
    EXPECT_EQ(server_order(d), (std::vector<std::string>{"load.b", "load.a"}));

    // Without counts every machine is raised by one increment.
    Vector<cmMachine*> list(0, 5);
    list.insert(b);
    d.adjust_loadavg_machs(&list, nullptr);
    EXPECT_FLOAT_EQ(b->assumed_loadavg, 1.5f);
    EXPECT_EQ(server_order(d), (std::vector<std::string>{"load.b", "load.a"}));
    // With D_MACHINE the path is listed before and after, one line per
    // machine in path order, each between its shared lock's lines.
    {
        std::string t = logText();
        size_t after = t.rfind("Server list order after update\n");
        ASSERT_NE(after, std::string::npos) << t;
        size_t first = t.find("\t\tmachine load.b   priority=-1.500000   loadavg=1.500000\n", after);
        size_t second = t.find("\t\tmachine load.a   priority=-2.000000   loadavg=2.000000\n", after);
        EXPECT_NE(first, std::string::npos) << t.substr(after);
        EXPECT_NE(second, std::string::npos) << t.substr(after);
        EXPECT_LT(first, second);
        EXPECT_NE(t.rfind("Server list order before update\n", after), std::string::npos);
    }

    // A change pending on a: a leaves the path; a second entry of a in the
    // same call only adds its load.
    a->stateFlags |= cmMachine::SERVERPATH_CHANGE;
    Vector<cmMachine*> twice(0, 5);
    twice.insert(a);
    twice.insert(a);
    d.adjust_loadavg_machs(&twice, nullptr);
    EXPECT_FLOAT_EQ(a->assumed_loadavg, 4.0f);
    EXPECT_EQ(a->stateFlags & (cmMachine::ON_SERVERPATH | cmMachine::SERVERPATH_CHANGE), 0);
    EXPECT_EQ(server_order(d), (std::vector<std::string>{"load.b"}));

    d.serverpath.dequeue(b);
    s->removeMachines();
    s->rel_ref("test");
    a->rel_ref("test");
    b->rel_ref("test");
}

// The path is ordered by MACHPRIO, then name. A start that leaves a
// machine's MACHPRIO as it was leaves the machine in its place, among
// others of the same priority, without a change in the path's log (a
// walk's run of leading machines stays whole); one that changes it moves
// the machine, found under the priority it had.
TEST_F(CmModel, AStartLeavingMachprioAsItWasKeepsTheMachinesPlace)
{
    cm& d = daemon_object();
    const double increment = d.loadAvgIncrement;
    d.loadAvgIncrement = 0.0;
    std::vector<cmMachine*> ms;
    for (const char* name : {"same.a", "same.b", "same.c"}) {
        cmMachine* m = make_machine(name, 4);
        m->load_average = 0.5;
        m->machprio = -0.5f;
        m->stateFlags |= cmMachine::ON_SERVERPATH;
        ASSERT_TRUE(d.serverpath.enqueue(m, m));
        ms.push_back(m);
    }
    const std::vector<std::string> abc = {"same.a", "same.b", "same.c"};
    ASSERT_EQ(server_order(d), abc);
    BTree& tree = d.serverpath.tree;
    const unsigned long version = tree.version;

    Vector<cmMachine*> middle(0, 5);
    middle.insert(ms[1]);
    d.adjust_loadavg_machs(&middle, nullptr);
    EXPECT_FLOAT_EQ(ms[1]->machprio, -0.5f);
    EXPECT_EQ(server_order(d), abc);
    EXPECT_EQ(tree.version, version);
    EXPECT_EQ(tree.leadingKept(version, 3), 3);
    EXPECT_NE(ms[1]->stateFlags & cmMachine::ON_SERVERPATH, 0);
    EXPECT_NE(logText().find("MACHPRIO for machine same.b is -0.500000\n"), std::string::npos);

    d.loadAvgIncrement = 1.0;
    d.adjust_loadavg_machs(&middle, nullptr);
    EXPECT_FLOAT_EQ(ms[1]->machprio, -1.5f);
    EXPECT_EQ(server_order(d), (std::vector<std::string>{"same.a", "same.c", "same.b"}));
    EXPECT_EQ(tree.leadingKept(version, 3), 2);

    for (cmMachine* m : ms) {
        d.serverpath.dequeue(m);
        m->rel_ref("test");
    }
    d.loadAvgIncrement = increment;
}

TEST_F(CmModel, TheCycleInventoryCountsFreeMachinesAndInitiatorsPerClass)
{
    cm& d = daemon_object();
    Hard h;
    long now = 1000;
    int free = -1, freeDstg = -1, domains = 1;

    // No machine on the server path: nothing anywhere; V0 alone from now.
    h.initializeResources(now, free, freeDstg, domains, false, nullptr);
    EXPECT_EQ(free, 0);
    EXPECT_EQ(freeDstg, 0);
    EXPECT_EQ(h.idle_machines.getReal(), 0);
    EXPECT_EQ(virtual_spaces().count(), 1);
    EXPECT_EQ(virtual_spaces().startTime(0), 1000);
    EXPECT_EQ(virtual_spaces().startTime(1), 2147483647L);

    // 4 starters, 3 tasks running, class c1 with 2 slots none in use: one
    // machine and one initiator for c1. A machine with no free starter
    // adds nothing to c1 although c1 has slots there; it is not idle
    // either.
    cmMachine* a = make_machine("inv.a", 2);
    a->max_starters = 4;
    a->tasks_running = 3;
    a->steps_running = 1;
    cmMachine* b = make_machine("inv.b", 2);
    b->max_starters = 2;
    b->tasks_running = 2;
    b->steps_running = 2;
    cmMachine* idle = make_machine("inv.c", 3);
    idle->runclasses["data_stage"].max = 2;
    idle->max_starters = 3;
    idle->dstg_max_starters = 1;
    for (cmMachine* m : {a, b, idle}) {
        m->stateFlags |= cmMachine::ON_SERVERPATH;
        ASSERT_TRUE(d.serverpath.enqueue(m, m));
    }
    h.initializeResources(now, free, freeDstg, domains, false, nullptr);
    ClassRec* c1 = d.do_get_class("c1");
    ClassRec* stage = d.do_get_class("data_stage");
    EXPECT_EQ(c1->num_node_avail.getReal(), 2);       // inv.a and inv.c
    EXPECT_EQ(c1->num_node_avail.getVirtual(0), 2);
    EXPECT_EQ(c1->num_init_avail.getReal(), 1 + 3);
    EXPECT_EQ(c1->num_init_avail.getVirtual(0), 4);
    EXPECT_EQ(stage->num_node_avail.getReal(), 1);
    EXPECT_EQ(stage->num_init_avail.getReal(), 1);  // bounded by the data-staging starters
    EXPECT_EQ(free, 2);
    EXPECT_EQ(freeDstg, 1);
    EXPECT_EQ(h.idle_machines.getReal(), 1);
    EXPECT_EQ(c1->cycleFlag, 1);
    EXPECT_NE(logText().find("KW: Resource inventory completed"), std::string::npos);

    for (cmMachine* m : {a, b, idle}) {
        d.serverpath.dequeue(m);
        m->rel_ref("test");
    }
}
