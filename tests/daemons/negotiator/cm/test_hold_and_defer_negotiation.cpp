// One machine's walk of one class's waiting steps in the hold-and-defer
// negotiation, in process: which steps it bypasses by the stamps, which
// tests skip a step and which defer it (a result of -1 makes the driver
// set the defer stamp), and which step it chooses.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin_config.h"
#include "backfill_steps.h"
#include "cm/cm.h"
#include "file_text.h"
#include "log_capture.h"
#include "foundation/log/kw_debug.h"
#include "model/class_rec.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "records/machine/adapter_req.h"
#include "records/job/node.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/kw_resource.h"
#include "records/machine/kw_runclass.h"
#include "records/job/step_vars.h"
#include "scheduler/hold_and_defer.h"
#include "scheduler/machine_allocation.h"
#include "scheduler/scheduler.h"

namespace {

// Made on first use and shared by all tests of this program, so a step left on a queue or a limit
// left in force would reach the next test. The scheduler is attached before the object is first
// handed out.
cm& daemon_object()
{
    static cm* d = [] {
        cm* made = new cm();
        made->scheduler = new HoldandDefer();
        return made;
    }();
    return *d;
}

// Each test gets its own job, two machines and log, while the class record and queues belong to
// the shared daemon object. A test files steps with waiting(), alters them, then sends m over the
// class's queue with walk() and reads the result, the chosen step and the log.
class HoldAndDeferNegotiation : public ::testing::Test {
protected:
    void SetUp() override
    {
        log.reset(new TempLogFile("vorax-hd-negotiation", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE | D_PROC, 0));
        job = new cmJob("hdn.sched.1");
        job->get_ref("test");
        m = backfill_steps::class_machine("hdn.exec", "c1", 2);
        other = backfill_steps::class_machine("hdn.other", "c1", 2);
        // The daemon's own record for the class: its step_queue, which walk() passes on, is where
        // enqueue_step() files the steps made by waiting().
        cls = daemon_object().do_get_class("c1");
    }
    void TearDown() override
    {
        // hold() writes the machine count by hand with no charge behind it, so it is reset by hand
        // too. The steps leave the shared queues before the machines and the job are released.
        for (cmStep* s : steps) {
            s->run_mach_count = 0;
            daemon_object().dequeue_step(s);
        }
        m->rel_ref("test");
        other->rel_ref("test");
        job->rel_ref("test");
        log.reset();
    }
    // A waiting step of class c1, filed on the waiting queues.
    cmStep* waiting(int sysprio)
    {
        // The number grows with the list (0, 1, 2 and so on), which keeps the ids of one test's
        // steps apart; the log checks search for those ids.
        cmStep* s = backfill_steps::one_task_step(job, "c1", static_cast<int>(steps.size()));
        // The priority is set before filing because the class's queue is walked in priority order.
        s->q_sysprio = sysprio;
        daemon_object().enqueue_step(s);
        steps.push_back(s);
        return s;
    }
    // Returns 1 when the walk found a step, 0 when it found none and -1 when the machine must
    // defer. The argument chosen goes both ways: it brings in the best step so far, null for none,
    // and is replaced only by a better one.
    int walk(RunClassRec& r, cmStep*& chosen, int pass)
    {
        Machine_Allocation* a = new Machine_Allocation();
        // The allocation is counted: the reference taken here is given back after the walk, in
        // place of a delete.
        a->get_ref("test");
        a->machine = m;
        const int rc = daemon_object().negotiate_steps(a, &r, &cls->step_queue, chosen, pass);
        a->rel_ref("test");
        return rc;
    }
    // The step holds the machine as its first, as an assignment leaves it.
    static void hold(cmStep* s, cmMachine* on)
    {
        // Being parallel keeps the refusal of serial steps on master-only machines from answering
        // before the test for machines already held.
        s->mode = Step::PARALLEL;
        // The node's usage record, the machine list and the count are set together so that they
        // agree on one machine. The machine's own counters, such as steps_running, stay as they
        // were.
        s->firstNode()->addMachine(*on)->count = 1;
        s->run_mach.assign(1, on);
        s->run_mach_count = 1;
    }
    static void setStart(cmMachine* on, const char* expr)
    {
        // The expression stays on the machine's policy, so a test that sets one needs a new
        // machine before its next case.
        on->currentRunpolicy->expressions.insert(string(expr));
    }

    cmJob* job = nullptr;
    cmMachine* m = nullptr;
    cmMachine* other = nullptr;
    ClassRec* cls = nullptr;
    std::vector<cmStep*> steps;
    std::unique_ptr<TempLogFile> log;
};

TEST_F(HoldAndDeferNegotiation, EachTestSkipsOrDefersTheStepAsItShould)
{
    // One case of the walk: set changes the filed step, the machine or its run class just before
    // the walk, and line is text the log must then contain.
    struct Row {
        const char* what;
        std::function<void(cmStep*, cmMachine*, RunClassRec&)> set;
        int pass;
        int result;    // 1 taken, 0 skipped, -1 deferred
        const char* line;
    };
    const Row rows[] = {
        {"stamped before the run stamp: bypassed untested",
         [](cmStep* s, cmMachine*, RunClassRec& r) { r.run_stamp = 20; s->step_stamp = 10; }, 0, 0,
         "bypassed by machine hdn.exec, run_stamp=20.000000,step_stamp=10.000000."},
        {"stamped with the run stamp: tested",
         [](cmStep* s, cmMachine*, RunClassRec& r) { r.run_stamp = 20; s->step_stamp = 20; }, 0, 1,
         "Machine hdn.exec looking at step"},
        {"START false defers", [](cmStep*, cmMachine* on, RunClassRec&) { setStart(on, "START = (Memory < 0)"); },
         0, -1, "\tStart expression could not be evaluated or evaluated to FALSE\n"},
        {"START not one expression defers", [](cmStep*, cmMachine* on, RunClassRec&) { setStart(on, "START = (1 <"); },
         0, -1, "\tStart expression could not be evaluated or evaluated to FALSE\n"},
        {"a serial step never gets a master-only machine",
         [](cmStep*, cmMachine* on, RunClassRec&) { on->stateFlags |= cmMachine::MASTER_NODE_EXCLUSIVE; }, 0, 0,
         "\tThis machine can only be used as a parallel job master\n"},
        {"a step holding machines gets no master-only machine",
         [this](cmStep* s, cmMachine* on, RunClassRec&) {
             // The step holds the other machine, not the one on offer; otherwise this row would be
             // about a machine already assigned, as the next one is.
             hold(s, other);
             on->stateFlags |= cmMachine::MASTER_NODE_EXCLUSIVE;
         },
         0, 0, "\tSkip master only machine for step with machines assigned\n"},
        {"a machine the step holds already is skipped",
         [this](cmStep* s, cmMachine* on, RunClassRec&) {
             hold(s, on);
         },
         0, 0, "\tMachine hdn.exec already assigned to step "},
        {"a step of a job queue daemon marked down is skipped, and the negotiator goes on",
         [](cmStep* s, cmMachine*, RunClassRec&) { s->stepFlags |= Step::SCHEDD_DOWN_MARK; }, 0, 0,
         "Schedd for step "},
        {"too little disk skips without deferring",
         [](cmStep* s, cmMachine* on, RunClassRec&) {
             s->stepVars()->disk = 100;
             on->disk = 10;
         },
         0, 0, "\tdisk space 10 does not meet required value 100\n"},
        {"a machine that rejected the step is the first test",
         [](cmStep* s, cmMachine* on, RunClassRec&) {
             s->rejections().insert_first(new RejectedStepMach(s, on));
             // The disk is short as well (100 wanted, 10 there), so a walk that tested disk before
             // the rejection would log the disk line and fail the check in the loop below.
             s->stepVars()->disk = 100;
             on->disk = 10;
         },
         0, 0, "was recently rejected by machine hdn.exec - step skipped\n"},
        {"adapters the machine cannot serve defer before memory and disk are tested",
         [](cmStep* s, cmMachine* on, RunClassRec&) {
             // No reference is taken on the requirement, which is why the loop below can remove it
             // with a plain delete.
             s->adapterReqs.insert_last(
                 new AdapterReq(string("sn_single"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 1));
             s->stepVars()->disk = 100;
             on->disk = 10;
         },
         0, -1, "\tUser space step cannot be assigned, adapter not available.\n"},
        {"a not-shared step on a machine running steps is skipped without deferring",
         [](cmStep* s, cmMachine* on, RunClassRec&) {
             s->nodeUsage = Step::NOT_SHARED;
             // The count is written straight to the machine without a real step behind it; the
             // next row starts with a new machine, so nothing has to be undone.
             on->steps_running = 1;
         },
         0, 0, "\tMachine hdn.exec is running steps. This step asks for not shared nodes. - step skipped\n"},
        {"a consumable resource the machine is short of defers, before memory and disk",
         [](cmStep* s, cmMachine* on, RunClassRec&) {
             // The step wants 2 of a resource whose total is 1, so even an idle machine is short.
             // The expected log line is common to many rows; here the result of -1 tells that the
             // step was deferred.
             KwResource* tape = new KwResource(string("tape"), 1);
             tape->_resource_type = KwResource::RESOURCE_CONSUMABLE;
             on->addResource(tape);
             UiList<Task>::cursor_t tc = nullptr;
             s->firstNode()->tasks.next(tc)->addResourceReq("tape", 2);
             s->stepVars()->disk = 100;
             on->disk = 10;
         },
         0, -1, "Machine hdn.exec looking at step"},
        {"large_page M without the summed memory test skips without deferring",
         [](cmStep* s, cmMachine*, RunClassRec&) { s->stepVars()->largePage = 2; }, 0, 0,
         "has specified large_page = M. Machine hdn.exec can not be used for this step"},
        {"requirements false skip", [](cmStep* s, cmMachine*, RunClassRec&) {
             s->firstNode()->requirements = "(Machine == \"elsewhere\")"; }, 0, 0,
         "\tRequirements FALSE; step skipped\n"},
        {"requirements that close the expression early are undeterminable",
         [](cmStep* s, cmMachine*, RunClassRec&) { s->firstNode()->requirements = "Machine == \"x\") || (TRUE"; }, 0,
         -1, "\tRequirements cannot yet be determined for step "},
        {"preferences false skip in pass 1",
         [](cmStep* s, cmMachine*, RunClassRec&) { s->firstNode()->preferences = "(Machine == \"elsewhere\")"; }, 1, 0,
         "\tRequirements FALSE; step skipped\n"},
        {"preferences count for nothing in pass 0",
         [](cmStep* s, cmMachine*, RunClassRec&) { s->firstNode()->preferences = "(Machine == \"elsewhere\")"; }, 0, 1,
         "Machine hdn.exec looking at step"},
        {"preferences not one expression skip in pass 1",
         [](cmStep* s, cmMachine*, RunClassRec&) { s->firstNode()->preferences = "(Machine =="; }, 1, 0,
         "has preferences which cannot yet be determined \n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Every row gets a new machine of the same name, since rows leave flags, expressions and
        // resources behind. After the swap fresh is the previous machine, which is released;
        // TearDown releases the last one.
        cmMachine* fresh = backfill_steps::class_machine("hdn.exec", "c1", 2);
        std::swap(m, fresh);
        fresh->rel_ref("test");
        cmStep* s = waiting(1);
        // Fetched after the swap, because the run class must be that of the new machine and not of
        // the one just released.
        RunClassRec& r = m->get_runclass("c1");
        // The row's changes come after the filing, since filing can stamp a step and would then
        // overwrite the step_stamp a row sets.
        row.set(s, m, r);
        // Only the text from here on is searched: several rows expect the same line, and an
        // earlier row's copy must not satisfy a later one.
        const size_t before = log->text().size();
        cmStep* chosen = nullptr;
        EXPECT_EQ(walk(r, chosen, row.pass), row.result);
        EXPECT_EQ(chosen, row.result == 1 ? s : nullptr);
        const std::string text = log->text().substr(before);
        EXPECT_NE(text.find(row.line), std::string::npos) << text;
        // Memory and disk come after every test that defers.
        if (std::string(row.line).find("disk space") == std::string::npos) {
            EXPECT_EQ(text.find("does not meet required value"), std::string::npos) << text;
        }
        while (AdapterReq* q = s->adapterReqs.delete_first())
            delete q;
        // A rejection holds the step: it goes before the step does.
        while (RejectedStepMach* j = s->rejectList ? s->rejectList->delete_first() : nullptr)
            delete j;
        // Undoes what hold() set and takes the step off the shared queue. Left there, it would be
        // walked in the next row too and could be chosen in place of that row's step.
        s->removeMachines();
        s->run_mach_count = 0;
        daemon_object().dequeue_step(s);
    }
}

TEST_F(HoldAndDeferNegotiation, TheWalkStopsAtTheFirstStepInPriorityOrderAndKeepsABetterChoice)
{
    // Filed in the order 1, 9, 5, so a walk in filing order would take low first. In priority
    // order high (9) fails its requirements, mid (5) is taken and low (1) is never reached.
    cmStep* low = waiting(1);
    cmStep* high = waiting(9);
    cmStep* mid = waiting(5);
    RunClassRec& r = m->get_runclass("c1");
    // The best step the machine can take is taken; those after it are not
    // looked at.
    high->firstNode()->requirements = "(Machine == \"elsewhere\")";
    cmStep* chosen = nullptr;
    EXPECT_EQ(walk(r, chosen, 0), 1);
    EXPECT_EQ(chosen, mid);
    const std::string text = log->text();
    // That high was looked at shows the walk began at the top, so the missing line for low means
    // it stopped at mid.
    EXPECT_NE(text.find(std::string("looking at step ") + high->id().chars()), std::string::npos);
    EXPECT_EQ(text.find(std::string("looking at step ") + low->id().chars()), std::string::npos) << text;

    // A better step from another class stays chosen; the walk still found one.
    cmStep* better = backfill_steps::one_task_step(job, "c2", 99);
    // This step is never filed and enters the walk only through chosen. At 50 it beats mid's 5 and
    // stays, yet the walk returns 1, so that result alone does not tell that chosen changed. At 0
    // it loses to mid.
    better->q_sysprio = 50;
    chosen = better;
    EXPECT_EQ(walk(r, chosen, 0), 1);
    EXPECT_EQ(chosen, better);
    // A worse one is replaced.
    better->q_sysprio = 0;
    EXPECT_EQ(walk(r, chosen, 0), 1);
    EXPECT_EQ(chosen, mid);
}

TEST_F(HoldAndDeferNegotiation, TheQueueLimitsAndTheMasterRuleOfTheClass)
{
    load_admin_config("", "hdn.u: type = user\n\tmax_steps_running = 1\n"
                "c1: type = class\n\tmaster_node_requirement = 1\n\tmax_steps_running = 0\n");
    // The lookup hands over a reference, given back at the end of the test. The job names this
    // machine as its job queue daemon's host, so the limit set on it applies to the job's steps.
    cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine("hdn.sched"));
    ASSERT_NE(schedd, nullptr);
    job->scheddHostName = "hdn.sched";
    UserRec* user = new UserRec("hdn.u");
    GroupLimits gl;
    gl.maxjobs = 1;
    GroupRec* group = new GroupRec("hdn.g", gl);
    struct Row {
        const char* what;
        std::function<void(cmStep*)> set;
        int result;
        const char* line;
        unsigned int mark;
    };
    const unsigned int marks = static_cast<unsigned int>(Scheduler::SCHEDD_MAXJOBS) | Scheduler::USER_MAXJOBS |
                               Scheduler::GROUP_MAXJOBS;
    const Row rows[] = {
        {"the job queue daemon at its limit",
         [&](cmStep* s) {
             schedd->max_jobs_scheduled = 0;
             // A mark left from an earlier walk: the row expects SCHEDD_MAXJOBS alone afterwards,
             // so the walk must clear old marks as well as set the new one.
             s->stepFlags |= Scheduler::USER_MAXJOBS;
         },
         0, "\tSchedd on machine hdn.sched running 0 steps with maximum of 0; step skipped\n",
         static_cast<unsigned int>(Scheduler::SCHEDD_MAXJOBS)},
        {"the user at its limit",
         [&](cmStep* s) {
             s->user_rec = user;
             // One real step also counts as a virtual one, hence the 1 and 1 in the expected line;
             // with a maximum of 1 the user is full.
             user->steps_running.increaseReal(1);
         },
         0, "\tUser hdn.u running 1 real steps, 1 virtual steps with maximum of 1; step skipped\n",
         Scheduler::USER_MAXJOBS},
        {"the group at its limit",
         [&](cmStep* s) {
             s->group_rec = group;
             group->steps_running.increaseReal(1);
         },
         0, "\tGroup hdn.g running 1 real steps, 1 virtual steps with maximum of 1; step skipped\n",
         Scheduler::GROUP_MAXJOBS},
        {"a class that needs a master defers on a machine that is not master-only",
         [&](cmStep* s) { s->stepFlags |= Scheduler::GROUP_MAXJOBS; }, -1,
         "\tThis machine is not reserved for master use only, and job requires a master\n", 0},
        // The class's own limit is the driver's test, not the walk's.
        {"and takes a master-only machine for a parallel step, whatever the class's limit",
         [&](cmStep* s) {
             s->mode = Step::PARALLEL;
             // The class's max_steps_running is 0 in the configuration above, and the step is
             // still taken.
             m->stateFlags |= cmMachine::MASTER_NODE_EXCLUSIVE;
         },
         1, "Machine hdn.exec looking at step", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        cmStep* s = waiting(1);
        row.set(s);
        const size_t before = log->text().size();
        cmStep* chosen = nullptr;
        EXPECT_EQ(walk(m->get_runclass("c1"), chosen, 0), row.result);
        const std::string text = log->text().substr(before);
        EXPECT_NE(text.find(row.line), std::string::npos) << text;
        EXPECT_EQ(s->stepFlags & marks, row.mark);
        // Unlike the first test, all rows share one machine and one set of records, so each limit
        // is lifted again before the next row; otherwise an earlier limit would stop the later
        // steps.
        schedd->max_jobs_scheduled = -1;
        user->steps_running.setReal(0);
        group->steps_running.setReal(0);
        m->stateFlags &= ~cmMachine::MASTER_NODE_EXCLUSIVE;
        // The step drops its pointers to the user and group records, which are deleted after the
        // loop while the step itself lives on until TearDown.
        s->user_rec = nullptr;
        s->group_rec = nullptr;
        daemon_object().dequeue_step(s);
    }
    schedd->rel_ref("test");
    delete user;
    delete group;
    // Replaces the configuration with an empty one, so that these limits do not reach tests run
    // later in the same process.
    load_admin_config("", "");
}

// Under D_FULLDEBUG or D_RESOURCE the cycle lists each machine's consumable
// resources as it walks the machine, then the cluster's.
TEST_F(HoldAndDeferNegotiation, TheCycleListsTheConsumableResources)
{
    cm& d = daemon_object();
    KwResource* tapes = new KwResource(string("Tapes"), 4);
    // One of four is in use, which gives avail=3, total=4 and the 1/4 with the step's id in the
    // expected lines.
    tapes->consume(1, string("hdn.sched.1.0"));
    m->addResource(tapes);
    m->stateFlags |= cmMachine::ON_SERVERPATH | cmMachine::STARTD_UP;
    ASSERT_TRUE(d.serverpath.enqueue(m, m));
    // The first round, without the flag, must list nothing; the second must give exactly the four
    // lines, in order.
    for (unsigned int high : {0u, static_cast<unsigned int>(D_RESOURCE_HI)}) {
        SCOPED_TRACE(high);
        LogCapture capture(D_NEGOTIATE, high);
        d.do_negotiations();
        std::vector<std::string> cons;
        for (const std::string& line : capture.lines())
            if (line.compare(0, 5, "CONS|") == 0)
                cons.push_back(line);
        const std::vector<std::string> want =
            high == 0 ? std::vector<std::string>{}
                      : std::vector<std::string>{"CONS| Consumable Resource inventory for machine hdn.exec: \n",
                                                 "CONS| \tTapes:  avail=3, total=4 (NOT scheduling by)\n",
                                                 "CONS| Tapes(1/4) hdn.sched.1.0:1\n",
                                                 "CONS| Consumable Resource inventory for cluster:\n"};
        EXPECT_EQ(cons, want);
    }
    // The path belongs to the shared daemon object, so the machine is taken off it before TearDown
    // gives up its reference.
    d.serverpath.dequeue(m);
    m->stateFlags &= ~cmMachine::ON_SERVERPATH;
}

}  // namespace
