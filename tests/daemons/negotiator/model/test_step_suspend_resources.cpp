// What a suspended step gives back and takes again when it resumes: the
// cluster's preemptable resources it holds (its floating ones stay held),
// and its switch windows when preemption gives adapters back
// (PREEMPTION_SUPPORT 2). A resume whose window another step holds now,
// or whose preemptable licences others took meanwhile, takes nothing
// again.
#include <gtest/gtest.h>

#include "preemption_support.h"

#include "cm/cm.h"
#include "foundation/objects/kw_config.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/virtual_spaces.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// A machine of that many starters and class c1 initiators, its execution
// daemon heard from (referenced).
cmMachine* c1_machine(const char* name, int starters)
{
    cmMachine* m = new cmMachine(name);
    m->get_ref("test");
    m->max_starters = starters;
    m->runclasses["c1"].max = starters;
    m->stateFlags |= cmMachine::STARTD_INFO_RECEIVED;
    return m;
}

// A node of one instance of that many tasks added to the step, on the
// machine: its usage there.
NodeMachineUsage* add_node_on(cmStep* s, cmMachine* m, int tasks)
{
    Task* t = new Task();
    t->numTasks = tasks;
    Node* n = new Node();
    n->addTask(t);
    n->minInstances = n->maxInstances = 1;
    s->addNode(n);
    NodeMachineUsage* u = n->addMachine(*m);
    u->count = 1;
    return u;
}

// A step of class c1 without nodes (referenced).
cmStep* c1_step(const char* id)
{
    cmStep* s = new cmStep(id);
    s->get_ref("test");
    s->stepVars(new StepVars());
    s->stepVars()->jobClass = "c1";
    return s;
}

TEST(StepSuspension, TheResumeTakesBackWhatTheSuspensionGaveBack)
{
    struct Row {
        const char* what;
        int mode;
        bool windowGoes;
        bool takenMeanwhile;
        bool licenceTakenMeanwhile;
    } rows[] = {
        {"adapters given back", 2, true, false, false},
        {"adapters kept", 3, false, false, false},
        {"no preemption configured", 0, false, false, false},
        {"window taken meanwhile", 2, true, true, false},
        {"licences taken meanwhile", 2, true, false, true},
        {"licences taken meanwhile, adapters kept", 3, false, false, true},
    };
    daemon_object();
    virtual_spaces().startCycle(1000);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        PreemptionSupport of(r.mode);
        KwCluster& cluster = of.cluster;
        KwResource* licence = new KwResource(string("licence"), 10);
        licence->_resource_type = KwResource::RESOURCE_PREEMPTABLE;
        cluster.addResource(licence);
        KwResource* seat = new KwResource(string("seat"), 10);
        seat->_resource_type = KwResource::RESOURCE_FLOATING;
        cluster.addResource(seat);

        cmMachine* m = c1_machine("sus.m", 4);
        KwSwitchAdapter* sw = new KwSwitchAdapter();
        sw->init(string("sn0"));
        sw->ready = 1;
        sw->windowIds.insert(5);
        sw->windowCount = 1;
        m->addAdapter(sw);

        cmStep* s = c1_step("sus.m.1.0");
        NodeMachineUsage* nmu = add_node_on(s, m, 2);
        KwAdapterUsage* mine = new KwAdapterUsage();
        mine->adapterName = "sn0";
        mine->window = mine->window2 = 5;
        nmu->addAdapter(*sw, mine);
        s->increment_count();
        licence->consume(3, s->id());
        seat->consume(2, s->id());
        ASSERT_EQ(sw->heldWindows.count(5), 1u);
        ASSERT_EQ(m->tasks_running.getReal(), 2);

        s->preempt_used_resources();
        EXPECT_EQ(m->tasks_running.getReal(), 0);
        EXPECT_EQ(licence->amountUsedByStep(s->id()), 0u);
        EXPECT_EQ(seat->amountUsedByStep(s->id()), 2u);
        EXPECT_EQ(sw->heldWindows.count(5), r.windowGoes ? 0u : 1u);
        EXPECT_EQ(sw->windows_used.getReal(), r.windowGoes ? 0 : 1);

        KwAdapterUsage* other = new KwAdapterUsage();
        other->get_ref(nullptr);
        other->window = other->window2 = 5;
        if (r.takenMeanwhile) {
            sw->charge(other);
            EXPECT_EQ(s->resume_used_resources(), -1);
            EXPECT_EQ(s->resourcesReleased, 1);
            EXPECT_EQ(m->tasks_running.getReal(), 0);
            EXPECT_EQ(m->get_runclass("c1").count.getReal(), 0);
            EXPECT_EQ(licence->amountUsedByStep(s->id()), 0u);
            EXPECT_EQ(sw->heldWindows[5], other);
            EXPECT_EQ(mine->charged, 0);
            sw->release(other);
        }
        if (r.licenceTakenMeanwhile) {
            // 8 of 10 taken: the 3 it gave back would overbook them.
            licence->consume(8, string("sus.m.2.0"));
            EXPECT_FALSE(s->releasedResourcesFree());
            EXPECT_EQ(s->resume_used_resources(), -1);
            EXPECT_EQ(s->resourcesReleased, 1);
            EXPECT_EQ(m->tasks_running.getReal(), 0);
            EXPECT_EQ(licence->amountUsedByStep(s->id()), 0u);
            EXPECT_EQ(licence->current().getReal(), 8u);
            EXPECT_EQ(mine->charged, r.windowGoes ? 0 : 1);
            EXPECT_EQ(sw->heldWindows.count(5), r.windowGoes ? 0u : 1u);
            licence->release(string("sus.m.2.0"));
        }
        EXPECT_TRUE(s->releasedResourcesFree());
        EXPECT_EQ(s->resume_used_resources(), 0);
        EXPECT_EQ(s->resourcesReleased, 0);
        EXPECT_EQ(m->tasks_running.getReal(), 2);
        EXPECT_EQ(licence->amountUsedByStep(s->id()), 3u);
        EXPECT_EQ(seat->amountUsedByStep(s->id()), 2u);
        EXPECT_EQ(sw->heldWindows[5], mine);
        EXPECT_EQ(sw->windows_used.getReal(), 1);
        // A second resume takes nothing more.
        EXPECT_EQ(s->resume_used_resources(), 0);
        EXPECT_EQ(licence->amountUsedByStep(s->id()), 3u);

        // Suspended once more and then ended: nothing is taken again.
        s->preempt_used_resources();
        s->decrement_count();
        EXPECT_EQ(sw->windows_used.getReal(), 0);
        EXPECT_EQ(s->adaptersReleased, 0);
        EXPECT_TRUE(s->releasedResources.empty());
        other->rel_ref(nullptr);
        s->removeMachines();
        s->rel_ref("test");
        m->rel_ref("test");
    }
}

// What a suspension gives back on the machines, by the step's machine
// sharing and by how many of its nodes run on one machine: every (node,
// machine) entry's initiators, tasks and running step, as they were
// charged, and the machine's exclusive use when the step had it; a second give-back takes
// nothing more, and the resume puts back exactly what went.
TEST(StepSuspension, WhatASuspensionGivesBackOnItsMachines)
{
    struct Row {
        const char* what;
        int nodeUsage;
        int nodes;
        int exclusive;
    } rows[] = {
        {"shared, one node", Step::SHARED, 1, 0},
        {"not shared step, one node", Step::NOT_SHARED_STEP, 1, 0},
        {"not shared, one node", Step::NOT_SHARED, 1, 1},
        {"slice not shared, one node", Step::SLICE_NOT_SHARED, 1, 1},
        {"shared, two nodes on the machine", Step::SHARED, 2, 0},
        {"not shared, two nodes on the machine", Step::NOT_SHARED, 2, 1},
    };
    daemon_object();
    virtual_spaces().startCycle(1000);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        PreemptionSupport of(2);
        cmMachine* m = c1_machine("sus.e", 8);
        cmStep* s = c1_step("sus.e.1.0");
        s->nodeUsage = static_cast<Step::NodeUsage>(r.nodeUsage);
        for (int i = 0; i < r.nodes; i++)
            add_node_on(s, m, 2);
        s->increment_count();
        const int tasks = 2 * r.nodes;
        ASSERT_EQ(m->tasks_running.getReal(), tasks);
        ASSERT_EQ(m->steps_running.getReal(), r.nodes);
        ASSERT_EQ(m->get_runclass("c1").count.getReal(), tasks);
        ASSERT_EQ(m->exclusive_use.getReal(), r.exclusive);

        for (int pass = 0; pass < 2; pass++) {
            s->preempt_used_resources();
            EXPECT_EQ(s->resourcesReleased, 1);
            EXPECT_EQ(m->tasks_running.getReal(), 0);
            EXPECT_EQ(m->steps_running.getReal(), 0);
            EXPECT_EQ(m->get_runclass("c1").count.getReal(), 0);
            EXPECT_EQ(m->exclusive_use.getReal(), 0);
        }
        EXPECT_EQ(s->resume_used_resources(), 0);
        EXPECT_EQ(s->resourcesReleased, 0);
        EXPECT_EQ(m->tasks_running.getReal(), tasks);
        EXPECT_EQ(m->steps_running.getReal(), r.nodes);
        EXPECT_EQ(m->get_runclass("c1").count.getReal(), tasks);
        EXPECT_EQ(m->exclusive_use.getReal(), r.exclusive);

        s->decrement_count();
        EXPECT_EQ(m->tasks_running.getReal(), 0);
        EXPECT_EQ(m->steps_running.getReal(), 0);
        EXPECT_EQ(m->exclusive_use.getReal(), 0);
        s->removeMachines();
        s->rel_ref("test");
        m->rel_ref("test");
    }
}

}  // namespace
