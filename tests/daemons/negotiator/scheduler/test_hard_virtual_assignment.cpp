// A plan's booking of a step taken back: what the booking recorded under
// the step goes, on the cluster, on its machines and in the usage records
// of its nodes.
#include <gtest/gtest.h>

#include "backfill_steps.h"
#include "cm/cm.h"
#include "floating_cluster.h"
#include "foundation/wire/bit_array.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_resource.h"
#include "records/machine/node_machine_usage.h"
#include "scheduler/accumulator.h"
#include "scheduler/hard.h"
#include "scheduler/machine_allocation.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

TEST(HardVirtualAssignment, UnbookingTakesBackTheClustersTheMachinesAndTheCpusUsages)
{
    daemon_object();
    FloatingCluster floating("seat", 10);
    floating.resource->_resource_type = KwResource::RESOURCE_FLOATING;
    cmMachine* m = new cmMachine("hva.m");
    m->get_ref("test");
    KwResource* tape = new KwResource(string("tape"), 4);
    tape->_resource_type = KwResource::RESOURCE_CONSUMABLE;
    m->addResource(tape);

    cmStep* s = new cmStep("hva.m.1.0");
    s->get_ref("test");
    s->stepVars(new StepVars());
    s->stepVars()->jobClass = "c1";
    s->stepVars()->wallClockLimit.make().hard = 60;
    Node* n = backfill_steps::one_task_node();
    s->addNode(n);

    // The plan puts the node on m with one CPU.
    Accumulator acc(1);
    Machine_Allocation* a = new Machine_Allocation();
    a->get_ref("run list");
    a->machine = m;
    // The allocation takes the usage's first reference.
    a->cpu_usages.push_back(new CpuUsage(BitArray(4, 0)));
    acc.run_list[0].insert_last(a);
    Hard hard;
    hard.virtual_assign_step(s, &acc);
    NodeMachineUsage* u = n->machineUsage(*m);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->cpuUsageCount(), 1);
    // The usage record outlives the step's hold on it here.
    u->get_ref(nullptr);
    floating.resource->consume(2, s->id());
    tape->consume(1, s->id());

    hard.virtual_unassign_step(s);
    EXPECT_EQ(n->machineCount(), 0);
    EXPECT_EQ(floating.resource->hasUsage(s->id()), 0);
    EXPECT_EQ(tape->hasUsage(s->id()), 0);
    EXPECT_EQ(u->cpuUsageCount(), 0);
    u->rel_ref(nullptr);
    s->rel_ref("test");
    m->rel_ref("test");
}

}  // namespace
