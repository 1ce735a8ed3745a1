// A machine's resource-set check: the request kind against the machine's
// support, the manager it asks, the CPU counts it makes before the MCM
// manager, and the texts of its refusals; a step's CPUs taken and given
// back once on its machines; a report that keeps the MCM counts and
// charges the steps that waited for it.
#include <gtest/gtest.h>

#include "affinity_machine.h"
#include "log_capture.h"
#include "model/cm_step.h"
#include "records/job/rset_req.h"
#include "records/job/step_schedule_result.h"
#include "records/job/step_vars.h"
#include "records/machine/adapter_req.h"
#include "records/machine/rset_usage.h"
#include "startd_report.h"

namespace {

// One request kind against one machine kind. `needed` is passed to checkRSetUsage twice, as both
// of its task counts. `reason` is the value returned: 0 for a fit, -1 or -2 for a refusal.
// `instances` is the number of tasks the check reports back through its reference argument.
struct KindCase {
    const char* what;
    int request, machine, taskAffinity;
    int needed;
    int reason, instances;
    long long code;     // the machine result, 0: none
};

class RSetKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(RSetKinds, TheRequestKindMeetsTheMachinesSupport)
{
    const KindCase& k = GetParam();
    AffinityCluster cluster(true);
    // Four CPUs in one MCM and, below, one CPU per task, so at most 4 tasks fit. That is why the
    // row that needs 5 is short.
    cmMachine* m = affinity_machine("rset.kinds", 4, true, SMT_OFF, {{0, cpu_range(0, 3)}});
    // Set after the machine is built, so the same four-CPU machine serves each row and differs
    // only in the support it claims.
    m->rset_support_type = k.machine;
    RSetReq req;
    req.requestType = k.request;
    req.taskAffinity = k.taskAffinity;
    req.cpuCount = 1;
    // The last machine result outlives a check. Without clearing it, a code left by an earlier row
    // would show up in a row that expects 0.
    StepScheduleResult::clearLastMachineResult();
    std::vector<RSetUsage*> out;
    // No row expects -1 instances, so a check that returns without setting the count is noticed.
    int instances = -1, pref = 0;
    EXPECT_EQ(m->checkRSetUsage(req, k.needed, k.needed, out, 0, instances, pref), k.reason);
    EXPECT_EQ(instances, k.instances);
    EXPECT_EQ(StepScheduleResult::lastMachineResult().code, k.code);
    // The usages come back as plain pointers that the caller has to delete.
    for (RSetUsage* u : out)
        delete u;
    m->rel_ref("test");
}

// With 4 free CPUs, needing 2 gives 2 instances, not 4: the count stops at what is needed. Needing
// 5 gives 0, not the 4 that would fit. 2147483647 is the largest int and means that CPUs set no
// limit. Where task affinity and the request kind both fail to match, as for MCM with task
// affinity on a machine of kind none, the task affinity refusal (815) is recorded and not the kind
// mismatch (720).
INSTANTIATE_TEST_SUITE_P(
    Cases, RSetKinds,
    ::testing::Values(
        // Kind 3 on a machine of kind 3: the CPU check, limited by the free CPUs.
        KindCase{"none on none is a CPU check", RSET_NONE, RSET_NONE, 0, 2, 0, 2, 0},
        KindCase{"none on none short of CPUs", RSET_NONE, RSET_NONE, 0, 5, -1, 0, 815},
        KindCase{"user-defined on user-defined", RSET_USER_DEFINED, RSET_USER_DEFINED, 0, 2, 0, 2147483647, 0},
        KindCase{"user-defined with task affinity on MCM", RSET_USER_DEFINED, RSET_MCM_AFFINITY, 1, 2, 0, 2147483647, 0},
        KindCase{"task affinity on CPUs", RSET_CONSUMABLE_CPUS, RSET_CONSUMABLE_CPUS, 1, 1, -2, 0, 815},
        KindCase{"task affinity on user-defined", RSET_NONE, RSET_USER_DEFINED, 1, 1, -2, 0, 815},
        KindCase{"task affinity on none", RSET_MCM_AFFINITY, RSET_NONE, 1, 1, -2, 0, 815},
        KindCase{"CPUs on user-defined", RSET_CONSUMABLE_CPUS, RSET_USER_DEFINED, 0, 1, -2, 0, 720},
        KindCase{"MCM on MCM", RSET_MCM_AFFINITY, RSET_MCM_AFFINITY, 0, 4, 0, 4, 0}),
    CaseName());

TEST(RSetCheck, TheTextsOfTheRefusals)
{
    AffinityCluster cluster(true);
    cmMachine* m = affinity_machine("rset.texts", 4, true, SMT_OFF, {{0, cpu_range(0, 3)}});
    m->rset_support_type = RSET_CONSUMABLE_CPUS;
    RSetReq req;
    req.requestType = RSET_MCM_AFFINITY;
    std::vector<RSetUsage*> out;
    int instances = -1, pref = 0;
    EXPECT_EQ(m->checkRSetUsage(req, 1, 1, out, 0, instances, pref), -2);
    EXPECT_EQ(StepScheduleResult::lastMachineResult().text,
              "This step cannot run on this machine since the step's rset request type RSET_MCM_AFFINITY does not "
              "match with this machine's rset support type RSET_CONSUMABLE_CPUS\n");
    // The kinds now agree, so the mismatch above can no longer answer first and the refusal comes
    // from task affinity alone. Needing 3 here instead of 1 shows that the number in the text is
    // taken from the argument.
    req.requestType = RSET_CONSUMABLE_CPUS;
    req.taskAffinity = 1;
    EXPECT_EQ(m->checkRSetUsage(req, 3, 3, out, 0, instances, pref), -2);
    EXPECT_EQ(StepScheduleResult::lastMachineResult().text,
              "This machine cannot not meet the Task Affinity request of this step. The number of tasks meeting the "
              "requirement = 0, needed = 3 .\n");
    m->rel_ref("test");
}

TEST(RSetCheck, TheCpuCountsBeforeTheMcmManager)
{
    AffinityCluster cluster(false);
    cmMachine* m = affinity_machine("rset.counts", 6, false, SMT_OFF, {{0, cpu_range(0, 2)}, {1, cpu_range(3, 5)}});
    m->rset_support_type = RSET_MCM_AFFINITY;
    // The request is the one inside a step, not a free-standing one, because the end of this test
    // reads the refusals from that step's messages.
    cmStep* s = new cmStep("rset.host.1.0");
    s->get_ref("test");
    RSetReq& req = s->rsetReq();
    req.requestType = RSET_MCM_AFFINITY;
    req.mcm.memoryAffinity = MCM_MEM_REQUIRED;
    req.mcm.adapterAffinity = MCM_ADAPTER_NONE;
    std::vector<RSetUsage*> out;
    int instances = -1, pref = 0;
    // 2 tasks of 4 CPUs with 6 free: short; 1 task of 6 with 4 free: never.
    req.cpuCount = 4;
    // Six free CPUs hold one task of 4, and two are needed, so the answer is -1 and the instance
    // count is 0, not 1.
    EXPECT_EQ(m->checkRSetUsage(req, 2, 2, out, 0, instances, pref), -1);
    EXPECT_EQ(instances, 0);
    m->cmCpuMgr()->usedCpusBArray().decreaseReal(cpu_set({0, 1}));
    req.cpuCount = 6;
    EXPECT_EQ(m->checkRSetUsage(req, 1, 1, out, 0, instances, pref), -2);
    // Frees CPUs 0 and 1 again, since the next request needs all six: 2 tasks of 3 CPUs.
    m->cmCpuMgr()->usedCpusBArray().increaseReal(cpu_set({0, 1}));
    // Exactly as many as needed: the MCM manager decides. CPUs are not
    // consumable here, so both tasks share the first MCM's.
    req.cpuCount = 3;
    EXPECT_EQ(m->checkRSetUsage(req, 2, 2, out, 0, instances, pref), 0);
    EXPECT_EQ(instances, 2);
    // Stops the test here if a usage is missing, because the next lines index both entries.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(cpu_text(out[0]->cpuUsage()->cpuBArray()), "0-2");
    EXPECT_EQ(cpu_text(out[1]->cpuUsage()->cpuBArray()), "0-2");
    for (RSetUsage* u : out)
        delete u;
    // The entries have just been deleted, so the vector is emptied before it is handed to another
    // check.
    out.clear();
    // Too few CPUs for the parallel threads; core affinity without
    // ConsumableCpus. Both texts reach the step's messages.
    req.parallelThreads = 4;
    EXPECT_EQ(m->checkRSetUsage(req, 1, 1, out, 0, instances, pref), -2);
    // Threads are set back to 0 so that the refusal for 4 threads on 3 CPUs does not answer again
    // ahead of the one for core affinity.
    req.parallelThreads = 0;
    req.taskAffinity = 1;
    EXPECT_EQ(m->checkRSetUsage(req, 1, 1, out, 0, instances, pref), -2);
    // The machine result holds the latest refusal, while the step's messages gather both. That is
    // why the thread text is looked for in the messages.
    EXPECT_EQ(StepScheduleResult::lastMachineResult().code, 796);
    string messages;
    s->getMessages(messages);
    EXPECT_NE(std::string(messages.chars()).find("Machine rset.counts has 3 cpu required, Not enough cpus to bind 4 "
                                                 "Parallel Threads."),
              std::string::npos)
        << messages.chars();
    EXPECT_NE(std::string(messages.chars()).find("ConsumableCpus is not configured on machine rset.counts"),
              std::string::npos);
    s->rel_ref("test");
    m->rel_ref("test");
}

// The MCM request as the machine hands it to the MCM manager: memory
// affinity merely preferred becomes required when adapter affinity is
// preferred too and the tasks are not distributed one per MCM. One task
// of 4 CPUs on two MCMs of 3 CPUs fits only by spanning them, which only
// a preference allows. An adapter request of more than one instance makes
// adapter affinity preferred whatever the step asked.
struct McmAdjustCase {
    // One combination of preferences for a single task. `instances` is 1 when the task could be
    // placed across the two MCMs and 0 when it was refused.
    const char* what;
    int memory, adapter, allocation;
    int adapterInstances;   // 0: no adapter request
    int instances;
    long long code;
};

class McmAdjust : public ::testing::TestWithParam<McmAdjustCase> {};

TEST_P(McmAdjust, BothAffinitiesPreferredMakeMemoryAffinityRequired)
{
    const McmAdjustCase& k = GetParam();
    AffinityCluster cluster(true);
    cmMachine* m = affinity_machine("rset.adjust", 6, true, SMT_OFF, {{0, cpu_range(0, 2)}, {1, cpu_range(3, 5)}});
    m->rset_support_type = RSET_MCM_AFFINITY;
    RSetReq req;
    req.requestType = RSET_MCM_AFFINITY;
    // One more CPU than either MCM has, but fewer than the six of both together, so the result
    // depends on whether spanning is allowed.
    req.cpuCount = 4;
    req.mcm.memoryAffinity = k.memory;
    req.mcm.adapterAffinity = k.adapter;
    req.mcm.taskAllocation = k.allocation;
    if (k.adapterInstances > 0)
        req.mcm.adpReq(new AdapterReq(string("sn0"), string("MPI"), AdapterReq::US, AdapterReq::SHARED,
                                      k.adapterInstances, 1));
    StepScheduleResult::clearLastMachineResult();
    std::vector<RSetUsage*> out;
    int instances = -1, pref = 0;
    // The return value is not compared; the instance count and the recorded code tell the two
    // outcomes apart.
    m->checkRSetUsage(req, 1, 1, out, 0, instances, pref);
    EXPECT_EQ(instances, k.instances);
    EXPECT_EQ(StepScheduleResult::lastMachineResult().code, k.code);
    for (RSetUsage* u : out)
        delete u;
    m->rel_ref("test");
}

// In the first row memory affinity turns from preferred to required, 4 CPUs do not fit in an MCM
// of 3, and the result is 0 instances with 815. The row with two adapter instances ends the same
// way although the step asked for no adapter affinity: 2 is more than 1, so the adapter becomes
// preferred and then the memory required. With one instance neither changes and the task spans.
INSTANTIATE_TEST_SUITE_P(
    Cases, McmAdjust,
    ::testing::Values(
        McmAdjustCase{"both preferred the memory is required", MCM_MEM_PREFERRED, MCM_ADAPTER_PREFERRED, MCM_ACCUMULATE,
                      0, 0, 815},
        McmAdjustCase{"memory alone preferred spans", MCM_MEM_PREFERRED, MCM_ADAPTER_NONE, MCM_ACCUMULATE, 0, 1, 0},
        McmAdjustCase{"memory required does not span", MCM_MEM_REQUIRED, MCM_ADAPTER_NONE, MCM_ACCUMULATE, 0, 0, 815},
        McmAdjustCase{"both preferred and distributed stays preferred", MCM_MEM_PREFERRED, MCM_ADAPTER_PREFERRED,
                      MCM_DISTRIBUTE, 0, 1, 0},
        McmAdjustCase{"two adapter instances make the adapter preferred", MCM_MEM_PREFERRED, MCM_ADAPTER_NONE,
                      MCM_ACCUMULATE, 2, 0, 815},
        McmAdjustCase{"one adapter instance leaves the adapter alone", MCM_MEM_PREFERRED, MCM_ADAPTER_NONE,
                      MCM_ACCUMULATE, 1, 1, 0}),
    CaseName());

// A step booked on a machine of two MCMs, CPUs 0-1 and 2-3. Its two CPU usages are {0,1} on the
// first MCM and {2} on the second, so a charged step shows as CPUs "0-2" and one task on each MCM.
// SetUp only books; each test charges the step itself.
class StepCpus : public ::testing::Test {
protected:
    void SetUp() override
    {
        cluster.reset(new AffinityCluster(true));
        m = affinity_machine("cpus.m", 4, true, SMT_OFF, {{0, cpu_range(0, 1)}, {1, cpu_range(2, 3)}});
        m->runclasses["c1"].name = "c1";
        m->runclasses["c1"].max = 4;
        m->max_starters = 4;
        // Marks the machine as having reported, so that increment_count charges the CPUs at once.
        // With the flag off the step goes to unaccounted_recovery_steps_list and no CPU is
        // charged.
        m->stateFlags |= cmMachine::STARTD_INFO_RECEIVED;
        s = new cmStep("cpus.host.1.0");
        s->get_ref("test");
        StepVars* v = new StepVars();
        v->jobClass = "c1";
        s->stepVars(v);
        Node* n = add_node(s, 2);
        NodeMachineUsage* u = n->addMachine(*m);
        u->count = 1;
        CpuUsage* a = new CpuUsage(cpu_set({0, 1}, 4));
        CpuUsage* b = new CpuUsage(cpu_set({2}, 4));
        u->addCpuUsage(a);
        u->addCpuUsage(b);
        // The test drops its own references here; from now on the two usages are reached through
        // the step's machine usage.
        a->rel_ref("test");
        b->rel_ref("test");
    }
    void TearDown() override
    {
        // The step's usages refer to the machine, so they are taken off before the step and the
        // machine are released.
        s->removeMachines();
        s->rel_ref("test");
        m->rel_ref("test");
    }
    // Real task count of the MCM at position i of the machine's list. Position and MCM id are the
    // same here, as the MCMs are listed 0, 1.
    int mcmTasks(int i) { return nth_unit<cmMcm>(m->mcmMgr()->mcms(), i)->tasks.getReal(); }
    std::unique_ptr<AffinityCluster> cluster;
    cmMachine* m = nullptr;
    cmStep* s = nullptr;
};

TEST_F(StepCpus, ARecountTakesTheCpusAndTheEndGivesThemBackOnce)
{
    s->increment_count();
    EXPECT_EQ(cpu_text(m->cmCpuMgr()->usedCpusBArray().real()), "0-2");
    // A usage counts as one task on its MCM, however many CPUs it has: {0,1} adds 1 here, not 2.
    EXPECT_EQ(mcmTasks(0), 1);
    EXPECT_EQ(mcmTasks(1), 1);
    // Suspended and resumed: given back and taken again.
    s->preempt_used_resources();
    EXPECT_EQ(cpu_text(m->cmCpuMgr()->usedCpusBArray().real()), "");
    s->resume_used_resources();
    EXPECT_EQ(mcmTasks(0), 1);
    s->decrement_count();
    EXPECT_EQ(cpu_text(m->cmCpuMgr()->usedCpusBArray().real()), "");
    EXPECT_EQ(mcmTasks(0), 0);
    // The highest CPU among those given back, from the usage {2}.
    EXPECT_EQ(m->cmCpuMgr()->lastFreedCpu, 2);
    // Preempted, then ended: its CPUs went back once; another step's CPU
    // stays used.
    s->increment_count();
    s->preempt_used_resources();
    // CPU 1 is also one of this step's CPUs. If decrement_count gave them back a second time, CPU
    // 1 would come out free and the first MCM's task count would fall below 0.
    m->cmCpuMgr()->usedCpusBArray().decreaseReal(cpu_set({1}));
    s->decrement_count();
    EXPECT_EQ(cpu_text(m->cmCpuMgr()->usedCpusBArray().real()), "1");
    EXPECT_EQ(mcmTasks(0), 0);
}

TEST_F(StepCpus, AStepThatLeavesBeforeTheFirstReportLeavesTheListAndGivesNothingBack)
{
    m->stateFlags &= ~cmMachine::STARTD_INFO_RECEIVED;
    s->increment_count();
    ASSERT_EQ(m->unaccounted_recovery_steps_list.size(), 1u);
    // CPU 0 is in use by something else but is also booked by this step, which was never charged.
    // Giving back uncharged CPUs would free it, and the last check would read "" instead of "0".
    m->cmCpuMgr()->usedCpusBArray().decreaseReal(cpu_set({0}));
    s->decrement_count();
    EXPECT_TRUE(m->unaccounted_recovery_steps_list.empty());
    EXPECT_EQ(cpu_text(m->cmCpuMgr()->usedCpusBArray().real()), "0");
}

// A suspension and an end each tell, in their own words, the counts they
// leave on the machine and the step's leaving the list of steps the
// machine's first report would charge.
TEST_F(StepCpus, ASuspensionAndAnEndTellWhatTheyGiveBack)
{
    m->stateFlags &= ~cmMachine::STARTD_INFO_RECEIVED;
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
    s->increment_count();
    ASSERT_EQ(m->unaccounted_recovery_steps_list.size(), 1u);
    s->preempt_used_resources();
    EXPECT_TRUE(m->unaccounted_recovery_steps_list.empty());
    EXPECT_EQ(log.count("void cmStep::preempt_used_resources(): after decrement on machine cpus.m: tasks_running=0 "
                        "steps_running=0 runclass_rec->count=0"),
              1);
    EXPECT_EQ(log.count("Removing step cpus.host.1.0 to unaccounted_recovery_steps_list."), 1);
    // This is the order of words an end uses, so a count of 0 shows that the suspension logged
    // only its own form.
    EXPECT_EQ(log.count("runclass_rec->count=0 tasks_running="), 0);

    // The machine still has not reported, so resuming puts the step back on the waiting list,
    // ready for the end to take it off.
    s->resume_used_resources();
    ASSERT_EQ(m->unaccounted_recovery_steps_list.size(), 1u);
    // Drops the suspension's lines. The last check of this test, which expects none of them, would
    // otherwise find the earlier one.
    log.clear();
    s->decrement_count();
    EXPECT_TRUE(m->unaccounted_recovery_steps_list.empty());
    EXPECT_EQ(log.count("void cmStep::decrement_count(): after decrement on machine cpus.m, runclass_rec->count=0 "
                        "tasks_running=0 steps_running=0"),
              1);
    EXPECT_EQ(log.count("Removing step cpus.host.1.0 from unaccounted_recovery_steps_list."), 1);
    // The suspension's line has a colon after the machine name where the end's has a comma, so
    // this text matches the suspension's form alone.
    EXPECT_EQ(log.count("after decrement on machine cpus.m: "), 0);
}

TEST_F(StepCpus, AReportKeepsTheMcmCountsAndChargesTheStepsThatWaitedForIt)
{
    s->increment_count();
    EXPECT_EQ(mcmTasks(1), 1);
    // A step counted before the machine's daemon reported.
    cmStep* early = new cmStep("cpus.host.2.0");
    early->get_ref("test");
    early->stepVars(new StepVars());
    Node* n = add_node(early, 1);
    NodeMachineUsage* u = n->addMachine(*m);
    u->count = 1;
    CpuUsage* c = new CpuUsage(cpu_set({3}, 4));
    u->addCpuUsage(c);
    c->rel_ref("test");
    // Cleared only after the first step was charged. That step's CPUs stay counted, while the
    // second one has to wait for the report.
    m->stateFlags &= ~cmMachine::STARTD_INFO_RECEIVED;
    early->takeCpus("test");
    // Taking the CPUs twice must still leave one entry in the list, or the report would charge the
    // step twice.
    early->takeCpus("test");
    ASSERT_EQ(m->unaccounted_recovery_steps_list.size(), 1u);
    // CPU 3 is not charged yet; "0-2" belongs to the first step.
    EXPECT_EQ(cpu_text(m->cmCpuMgr()->usedCpusBArray().real()), "0-2");

    // The report describes the same machine again: CPUs 0-3, with MCM 0 on 0-1 and MCM 1 on 2-3.
    KwMachine rec;
    rec.startd_state = "Idle";
    rec.createTopologyManagers();
    rec.cpuMgr()->availCpusBArray(cpu_range(0, 3));
    for (int id : {0, 1}) {
        KwMcm* x = KwMcm::allocate();
        x->mcmId(id);
        x->cpus(cpu_range(2 * id, 2 * id + 1));
        x->get_ref(nullptr);
        rec.mcmMgr()->mcms().insert_last(x);
    }
    ASSERT_EQ(feed_startd_report(m, rec), 1);
    EXPECT_TRUE(m->unaccounted_recovery_steps_list.empty());
    EXPECT_EQ(cpu_text(m->cmCpuMgr()->usedCpusBArray().real()), "0-3");
    EXPECT_EQ(mcmTasks(0), 1);
    // One task kept from the first step plus one for the waiting step's CPU 3. Had the report
    // started the MCM counts afresh, the first step's tasks would be lost and the two counts would
    // be 0 and 1.
    EXPECT_EQ(mcmTasks(1), 2);
    early->giveBackCpus("test");
    EXPECT_EQ(cpu_text(m->cmCpuMgr()->usedCpusBArray().real()), "0-2");
    // The second step is local to this test, so its booking on the machine is removed here, before
    // TearDown releases the machine.
    early->removeMachines();
    early->rel_ref("test");
    s->decrement_count();
    // The daemon object outlives this test. If the report queued the machine on its server path,
    // the machine is taken off and its flag cleared, so the queue keeps no pointer to a machine
    // that TearDown releases.
    if (m->stateFlags & cmMachine::ON_SERVERPATH) {
        daemon_object().serverpath.dequeue(m);
        m->stateFlags &= ~cmMachine::ON_SERVERPATH;
    }
}

}  // namespace
