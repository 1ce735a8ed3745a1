// The hold-and-defer assignment of machines to a step, in process: where
// the step waits after each machine (assigned queue, minimum path, start)
// for the minimum and maximum of its node, which machines the driver's
// load vector receives, and that every charge of a held step is given
// back exactly once when it lets its machines go.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "model/class_rec.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "scheduler/machine_allocation.h"
#include "backfill_steps.h"
#include "machine_group_objects.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "records/job/node.h"
#include "records/machine/adapter_req.h"
#include "records/job/task.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_resource.h"
#include "records/machine/node_machine_usage.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

class HoldAndDeferAssignment : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon_object().assignedQueue.delay = 3600;
        log.reset(new TempLogFile("vorax-hold-and-defer", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
        job = new cmJob("hd.sched.1");
        job->get_ref("test");
        for (int i = 0; i < 4; i++) {
            std::string name = "hd" + std::to_string(i) + ".sched";
            machines.push_back(backfill_steps::class_machine(name.c_str(), "c1", 2));
        }
    }
    void TearDown() override
    {
        for (cmStep* s : steps) {
            daemon_object().dequeue_step(s);
            s->decrement_count();
            s->removeMachines();
        }
        for (cmMachine* m : machines)
            m->rel_ref("test");
        job->rel_ref("test");
        log.reset();
    }
    cmStep* step(int min, int max)
    {
        cmStep* s = backfill_steps::one_task_step(job, "c1", static_cast<int>(steps.size()));
        s->firstNode()->minInstances = min;
        s->firstNode()->maxInstances = max;
        steps.push_back(s);
        return s;
    }
    int assign(cmStep* s, cmMachine* m, Vector<cmMachine*>& started)
    {
        Machine_Allocation* a = new Machine_Allocation();
        a->get_ref("test");
        a->machine = m;
        s->writeLock("test");
        int r = daemon_object().assign_step(a, s, &started);
        s->unlock("test");
        a->rel_ref("test");
        return r;
    }
    static std::string names(Vector<cmMachine*>& v)
    {
        std::string out;
        for (int i = 0; i < v.size(); i++)
            out += std::string(out.empty() ? "" : " ") + v[i]->name.chars();
        return out;
    }
    // "A" on the assigned queue, "M" on the minimum path, "-" on neither.
    static std::string where(cmStep* s)
    {
        cm& d = daemon_object();
        std::string w;
        if (d.assignedQueue.dequeue(s)) {
            w += "A";
            d.assignedQueue.enqueue(s);
        }
        // A find hands the step over with a reference for the caller.
        if (cmStep* held = d.minimumpath.find(s)) {
            w += "M";
            held->rel_ref("test");
        }
        return w.empty() ? "-" : w;
    }

    cmJob* job = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmStep*> steps;
    std::unique_ptr<TempLogFile> log;
};

TEST_F(HoldAndDeferAssignment, EachMachineMovesTheStepAlongItsMinimumAndMaximum)
{
    struct Row {
        int min, max;
        // Per machine given: the result, where the step waits, the machines
        // the load vector holds so far.
        std::vector<int> results;
        std::vector<std::string> places;
        std::vector<std::string> loaded;
    };
    const Row rows[] = {
        {1, 1, {1}, {"-"}, {"hd0.sched"}},
        {1, 3, {0}, {"M"}, {"hd0.sched"}},
        {3, 3, {0, 0, 1}, {"A", "A", "-"}, {"", "", "hd0.sched hd1.sched hd2.sched"}},
        {2, 4,
         {0, 0, 0, 1},
         {"A", "M", "M", "-"},
         {"", "hd0.sched hd1.sched", "hd0.sched hd1.sched hd2.sched", "hd0.sched hd1.sched hd2.sched hd3.sched"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("min " + std::to_string(row.min) + " max " + std::to_string(row.max));
        cmStep* s = step(row.min, row.max);
        Vector<cmMachine*> started(0, 5);
        for (size_t i = 0; i < row.results.size(); i++) {
            EXPECT_EQ(assign(s, machines[i], started), row.results[i]) << i;
            EXPECT_EQ(where(s), row.places[i]) << i;
            EXPECT_EQ(names(started), row.loaded[i]) << i;
            EXPECT_TRUE(machines[i]->stateFlags & cmMachine::ASSIGNED);
        }
        EXPECT_EQ(s->run_mach_count, static_cast<int>(row.results.size()));
        // Each machine carries one instance of the node and one step.
        for (size_t i = 0; i < row.results.size(); i++) {
            NodeMachineUsage* u = s->firstNode()->machineUsage(*machines[i]);
            ASSERT_NE(u, nullptr);
            EXPECT_EQ(u->count, 1);
            EXPECT_EQ(machines[i]->steps_running.getReal(), 1);
            EXPECT_EQ(machines[i]->tasks_running.getReal(), 1);
        }
        // Whatever the step holds goes back once, here or by a second
        // release, and nothing more.
        cm& d = daemon_object();
        d.dequeue_step(s);
        s->decrement_count();
        s->removeMachines();
        s->decrement_count();
        EXPECT_EQ(where(s), "-");
        // A step that was still waiting for machines keeps none.
        if (row.results.back() == 0) {
            EXPECT_EQ(s->run_mach_count, 0);
        }
        for (cmMachine* m : machines) {
            EXPECT_EQ(m->steps_running.getReal(), 0) << m->name.chars();
            EXPECT_EQ(m->tasks_running.getReal(), 0) << m->name.chars();
            EXPECT_EQ(m->get_runclass("c1").count.getReal(), 0) << m->name.chars();
            m->stateFlags &= ~cmMachine::ASSIGNED;
        }
    }
}

// A parallel step that names no adapter gets each machine's IP adapter as
// it gets the machine; a serial step gets none.
TEST_F(HoldAndDeferAssignment, AParallelStepWithoutAdaptersUsesEachMachinesIPAdapter)
{
    for (int i = 0; i < 2; i++) {
        KwAdapter* en0 = new KwAdapter();
        en0->name = "en0";
        en0->interfaceName = "en0";
        en0->interfaceAddress = ("10.0.0." + std::to_string(i + 1)).c_str();
        machines[i]->addAdapter(en0);
    }
    for (int mode : {Step::PARALLEL, Step::SERIAL}) {
        SCOPED_TRACE(mode == Step::PARALLEL ? "parallel" : "serial");
        cmStep* s = step(2, 2);
        s->mode = mode;
        Vector<cmMachine*> started(0, 5);
        assign(s, machines[0], started);
        EXPECT_EQ(assign(s, machines[1], started), 1);
        for (int i = 0; i < 2; i++) {
            NodeMachineUsage* u = s->firstNode()->machineUsage(*machines[i]);
            ASSERT_NE(u, nullptr);
            EXPECT_EQ(u->adapterUsageCount(), mode == Step::PARALLEL ? 1 : 0) << machines[i]->name.chars();
        }
        daemon_object().dequeue_step(s);
        s->decrement_count();
        s->removeMachines();
        for (cmMachine* m : machines)
            m->stateFlags &= ~cmMachine::ASSIGNED;
    }
}

// A step's windows are charged as its machine is assigned and given back
// once; a report that replaced the adapter record meanwhile (the adapter
// left a report and came back) leaves the new record's counts untouched.
TEST_F(HoldAndDeferAssignment, AStepsWindowsAreGivenBackOnceToTheRecordTheyWereChargedTo)
{
    cmMachine* m = machines[0];
    auto switch_adapter = [](const char* n) {
        KwSwitchAdapter* a = new KwSwitchAdapter();
        a->get_ref("test");
        a->init(string(n));
        a->networkId = 7;
        a->ready = 1;
        for (int w : {1, 2})
            a->windowIds.insert(w);
        return a;
    };
    KwSwitchAdapter* sw = switch_adapter("sn0");
    m->addAdapter(sw);
    m->initAdapters();
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "the adapter record replaced" : "the same adapter record");
        cmStep* s = step(1, 1);
        AdapterReq* r = new AdapterReq(string("sn_single"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 1);
        r->get_ref(nullptr);
        s->adapterReqs.insert_last(r);
        Vector<cmMachine*> started(0, 5);
        EXPECT_EQ(assign(s, m, started), 1);
        EXPECT_EQ(sw->windows_used.getReal(), 1);
        EXPECT_EQ(sw->heldWindows.size(), 1u);
        KwSwitchAdapter* now = sw;
        if (replaced) {
            now = switch_adapter("sn0");
            KwAdapter* gone = m->adapters().delete_first();
            ASSERT_EQ(gone, sw);
            gone->rel_ref(nullptr);
            m->addAdapter(now);
            m->initAdapters();
        }
        s->decrement_count();
        s->decrement_count();
        EXPECT_EQ(sw->windows_used.getReal(), 0);
        EXPECT_TRUE(sw->heldWindows.empty());
        EXPECT_EQ(now->windows_used.getReal(), 0);
        EXPECT_EQ(now->use_count.getReal(), 0);
        s->removeMachines();
        m->stateFlags &= ~cmMachine::ASSIGNED;
        if (replaced)
            now->rel_ref("test");
    }
    sw->rel_ref("test");
}

// A step whose job queue daemon no machine stands for cannot be started:
// whatever its machines were charged (initiators, the step, its windows)
// goes back at once, and it waits again holding nothing.
TEST_F(HoldAndDeferAssignment, AStartWithoutAJobQueueDaemonGivesEveryChargeBack)
{
    for (cmMachine* m : {machines[0], machines[1]}) {
        KwSwitchAdapter* a = switch_adapter("sn0", 7, 1);
        for (int w : {1, 2})
            a->windowIds.insert(w);
        m->addAdapter(a);
        m->initAdapters();
    }
    auto windows = [](cmMachine* m) {
        UiList<KwAdapter>::cursor_t cur = nullptr;
        KwSwitchAdapter* a = dynamic_cast<KwSwitchAdapter*>(m->adapters().next(cur));
        return a != nullptr ? a->windows_used.getReal() : -1;
    };
    for (int count : {1, 2}) {
        SCOPED_TRACE(std::to_string(count) + " machines");
        cmStep* s = step(count, count);
        AdapterReq* r = new AdapterReq(string("sn_single"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 1);
        r->get_ref(nullptr);
        s->adapterReqs.insert_last(r);
        Vector<cmMachine*> started(0, 5);
        int rc = 0;
        for (int i = 0; i < count; i++)
            rc = assign(s, machines[i], started);
        ASSERT_EQ(rc, 1);
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(machines[i]->steps_running.getReal(), 1);
            EXPECT_EQ(windows(machines[i]), 1);
        }
        daemon_object().start_step(s);
        EXPECT_EQ(s->state(), Step::IDLE);
        EXPECT_FALSE(s->realResourcesCharged);
        EXPECT_EQ(s->run_mach_count, 0);
        EXPECT_EQ(s->firstNode()->machineUsage(*machines[0]), nullptr);
        EXPECT_EQ(where(s), "-");
        for (int i = 0; i < count; i++) {
            cmMachine* m = machines[i];
            EXPECT_EQ(m->steps_running.getReal(), 0) << m->name.chars();
            EXPECT_EQ(m->tasks_running.getReal(), 0) << m->name.chars();
            EXPECT_EQ(m->get_runclass("c1").count.getReal(), 0) << m->name.chars();
            EXPECT_EQ(windows(m), 0) << m->name.chars();
            m->stateFlags &= ~cmMachine::ASSIGNED;
        }
    }
}

// The consumable resources are the negotiator's own start's: a machine
// given through the start command books none of them.
TEST_F(HoldAndDeferAssignment, OnlyTheNegotiatorsOwnStartUsesTheConsumableResources)
{
    KwResource* memory = new KwResource(string("ConsumableMemory"), 100);
    memory->_resource_type = KwResource::RESOURCE_CONSUMABLE;
    machines[0]->addResource(memory);
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "the negotiator's start" : "the start command");
        cmStep* s = step(1, 1);
        UiList<Task>::cursor_t tc = nullptr;
        Task* task = s->firstNode()->tasks.next(tc);
        task->resourceNames.insert(string("ConsumableMemory"));
        task->resourceCounts.insert(string("10"));
        Machine_Allocation* a = new Machine_Allocation();
        a->get_ref("test");
        a->machine = machines[0];
        Vector<cmMachine*> started(0, 5);
        s->writeLock("test");
        EXPECT_EQ(daemon_object().assign_step(a, s, own ? &started : nullptr), 1);
        s->unlock("test");
        a->rel_ref("test");
        EXPECT_EQ(memory->amountUsedByStep(s->id()), own ? 10u : 0u);
        EXPECT_EQ(machines[0]->steps_running.getReal(), 1);
        daemon_object().dequeue_step(s);
        s->decrement_count();
        s->removeMachines();
        EXPECT_EQ(memory->amountUsedByStep(s->id()), 0u);
        machines[0]->stateFlags &= ~cmMachine::ASSIGNED;
    }
}

// A parallel step without adapter requirements is addressed on each
// machine at its node's host list entry when it has a host list; an entry
// past the list gives the machine no address, and nothing reads past it.
TEST_F(HoldAndDeferAssignment, TheIPAdapterIsTheOneOfTheNodesHostListEntry)
{
    cmMachine* m = machines[0];
    auto plain = [m](const char* name, const char* interface) {
        KwAdapter* a = new KwAdapter();
        a->name = name;
        a->interfaceName = interface;
        m->addAdapter(a);
        return a;
    };
    KwAdapter* en0 = plain("en0", "en0");
    KwAdapter* en1 = plain("en1", "hd0-fast.sched");
    struct Row {
        const char* what;
        bool hostList;
        int index;
        KwAdapter* used;
    } rows[] = {
        {"no host list: by the machine's name (the first plain adapter)", false, -1, en0},
        {"the node's entry", true, 1, en1},
        {"past the list", true, 2, nullptr},
        {"no entry", true, -1, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        cmStep* s = step(1, 1);
        s->mode = Step::PARALLEL;
        if (row.hostList) {
            s->hostList.insert(string("hd9.sched"));
            s->hostList.insert(string("hd0-fast.sched"));
        }
        s->firstNode()->hostIndex = row.index;
        Vector<cmMachine*> started(0, 5);
        const size_t mark = log->text().size();
        EXPECT_EQ(assign(s, m, started), 1);
        NodeMachineUsage* u = s->firstNode()->machineUsage(*m);
        ASSERT_NE(u, nullptr);
        if (row.used != nullptr) {
            EXPECT_EQ(u->adapterUsageCount(), 1);
            EXPECT_NE(u->adapterUsage(*row.used), nullptr);
        } else {
            EXPECT_EQ(u->adapterUsageCount(), 0);
            const std::string line = "Node 0 of step " + std::string(s->id().chars()) + " names host list entry " +
                                     std::to_string(row.index) + " of 2.";
            EXPECT_NE(log->text().find(line, mark), std::string::npos);
        }
        daemon_object().dequeue_step(s);
        s->decrement_count();
        s->removeMachines();
        m->stateFlags &= ~cmMachine::ASSIGNED;
    }
}

}  // namespace

// A machine leaving the server path frees the steps that hold it while they
// wait for more machines: each gives every machine and charge back, is filed
// again with a fresh stamp and has its class looked at again. A machine no
// waiting step holds changes nothing.
TEST_F(HoldAndDeferAssignment, AMachineLeavingTheServerPathFreesTheStepsHoldingIt)
{
    struct Row {
        const char* what;
        int leaving;   // index of the machine that leaves
        bool freed;
    } rows[] = {
        {"a machine the step holds", 1, true},
        {"a machine no step holds", 3, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ClassRec cls("c1");
        cmStep* s = step(3, 3);
        s->class_rec = &cls;
        ASSERT_EQ(s->state(), Step::IDLE);
        // Filed as an idle step is, whose first filing stamped it already.
        daemon_object().enqueue_step(s);
        ASSERT_EQ(s->state(), Step::IDLE);
        Vector<cmMachine*> started(0, 5);
        for (int i = 0; i < 2; i++)
            ASSERT_EQ(assign(s, machines[i], started), 0);
        ASSERT_EQ(where(s), "A");
        s->step_stamp = -1;
        cls.flags = 0;
        const size_t before = log->text().size();
        daemon_object().release_assigned(machines[row.leaving]);
        const std::string text = log->text().substr(before);
        EXPECT_EQ(where(s), row.freed ? "-" : "A");
        EXPECT_EQ(s->run_mach_count, row.freed ? 0 : 2);
        EXPECT_EQ(s->state(), Step::IDLE);
        EXPECT_EQ(s->step_stamp >= 0, row.freed);
        EXPECT_EQ((cls.flags & ClassRec::CLASS_RESCAN) != 0, row.freed);
        EXPECT_EQ(text.find("Released processors held by step " + std::string(s->id().chars()) + "\n") !=
                      std::string::npos,
                  row.freed);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(machines[i]->steps_running.getReal(), row.freed ? 0 : 1) << i;
            EXPECT_EQ(machines[i]->get_runclass("c1").count.getReal(), row.freed ? 0 : 1) << i;
            EXPECT_EQ(s->firstNode()->machineUsage(*machines[i]) != nullptr, !row.freed) << i;
        }
        // What is left is given back here, before the class record goes.
        daemon_object().dequeue_step(s);
        s->decrement_count();
        s->removeMachines();
        s->class_rec = nullptr;
        for (cmMachine* m : machines)
            m->stateFlags &= ~cmMachine::ASSIGNED;
    }
}
