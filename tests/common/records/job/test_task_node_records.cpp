// Tasks and nodes: round trips of the node, task and run-class records,
// the machines a node uses with their adapter usages, the step's
// machine-status list and its usage totals.
#include <gtest/gtest.h>

#include <vector>

#include "records/machine/kw_adapter.h"
#include "records/machine/kw_machine.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/node_machine_usage.h"
#include "records/job/status.h"
#include "job_records_fixture.h"
#include "foundation/objects/fair_share_data.h"
#include "foundation/objects/fairshare_hashtable.h"

namespace {

// Nodes, tasks, task instances and variables, and the run classes tasks
// start under travel whole.
TEST(TaskNodeRecords, RoundTripsThroughMemoryStreams) {
    std::vector<RoundTripRow> table = {
        {"Node", [] {
             auto* n = new Node();
             n->name = "n";
             n->requirements = "(Arch == \"x86\")";
             n->addResourceReq("ConsumableMemory", 1LL << 40);
             n->addResourceReq("Licenses", 2);
             n->addResourceReq("licenses", 3);   // the same name: its amount replaced
             return (Context*)n; },
         [](Context* c) {
             Node* n = dynamic_cast<Node*>(c);
             ASSERT_NE(nullptr, n);
             EXPECT_EQ(n->resourceReqCount(), 2);
             EXPECT_EQ(n->resourceReq("consumablememory"), 1LL << 40);
             EXPECT_EQ(n->resourceReq("Licenses"), 3);
             EXPECT_EQ(n->resourceReq("ConsumableCpus"), -1);
         }},
        {"Task", [] { auto* t = new Task(); t->numTasks = 4; t->addTaskInstance(new TaskInstance()); return (Context*)t; }, nullptr},
        {"TaskInstance", [] { auto* t = new TaskInstance(); t->state = 2; t->cpus.insert(1); return (Context*)t; }, nullptr},
        {"TaskVars", [] { auto* t = new TaskVars(); t->taskExecutable(string("/usr/bin/x")); return (Context*)t; },
         [](Context* c) {
             TaskVars* t = dynamic_cast<TaskVars*>(c);
             ASSERT_NE(nullptr, t);
             EXPECT_STREQ("/usr/bin/x", t->taskExec.chars());
             EXPECT_STREQ("x", t->taskExecBase.chars());
             EXPECT_STREQ("/usr/bin", t->taskExecPath.chars());
         }},
        // Without a task executable or arguments their texts come back
        // holding nothing.
        {"TaskVars of a plain executable",
         [] {
             auto* t = new TaskVars();
             t->executable(string("/bin/true"));
             t->taskExecArgs = "-v";
             t->taskExecArgs = "";
             t->execArgs = "-x";
             t->execArgs = "";
             return (Context*)t;
         },
         [](Context* c) {
             TaskVars* t = dynamic_cast<TaskVars*>(c);
             ASSERT_NE(nullptr, t);
             EXPECT_STREQ("true", t->execBase.chars());
             for (const RareText* r :
                  {&t->execArgs, &t->taskExec, &t->taskExecArgs, &t->taskExecBase, &t->taskExecPath}) {
                 EXPECT_FALSE(r->isSet());
                 EXPECT_STREQ("", r->chars());
             }
         }},
        {"KwRunpolicy", [] {
             auto* p = new KwRunpolicy();
             auto* rc = new KwRunclass();
             rc->name = "batch";
             rc->maxStarters = 4;
             p->append_runclass(rc);
             return (Context*)p; },
         [](Context* c) {
             KwRunpolicy* p = dynamic_cast<KwRunpolicy*>(c);
             ASSERT_NE(nullptr, p);
             ASSERT_NE(nullptr, p->get_runclass("batch"));
             EXPECT_EQ(p, p->get_runclass("batch")->policy);
         }},
    };
    checkRoundTrips(table, 0x24000003u);
}

// A node's name, preferences and requirements and a task's name, which a
// queued step mostly leaves empty, travel as set and come back holding
// nothing once emptied again.
TEST(TaskNodeRecords, RarelySetNodeAndTaskTextsTravelAndAnEmptyOneHoldsNothing) {
    static RareText Node::*const nodeTexts[] = {&Node::name, &Node::preferences, &Node::requirements};
    auto node = [](const char* text) {
        auto* n = new Node();
        for (RareText Node::*f : nodeTexts) n->*f = text;
        auto* t = new Task();
        t->name = text;
        n->addTask(t);
        if (*text == '\0') {
            for (RareText Node::*f : nodeTexts) n->*f = "set once";
            t->name = "set once";
            for (RareText Node::*f : nodeTexts) n->*f = "";
            t->name = "";
        }
        return (Context*)n;
    };
    std::vector<RoundTripRow> table = {
        {"Node and task with their texts", [&] { return node("(Memory >= 64)"); },
         [](Context* c) {
             Node* n = dynamic_cast<Node*>(c);
             ASSERT_NE(nullptr, n);
             for (RareText Node::*f : nodeTexts) EXPECT_STREQ("(Memory >= 64)", (n->*f).chars());
             ASSERT_NE(nullptr, n->tasks.first);
             EXPECT_STREQ("(Memory >= 64)", n->tasks.first->elem->name.chars());
         }},
        {"Node and task whose texts were emptied again", [&] { return node(""); },
         [](Context* c) {
             Node* n = dynamic_cast<Node*>(c);
             ASSERT_NE(nullptr, n);
             for (RareText Node::*f : nodeTexts) EXPECT_FALSE((n->*f).isSet());
             ASSERT_NE(nullptr, n->tasks.first);
             EXPECT_FALSE(n->tasks.first->elem->name.isSet());
         }},
    };
    checkRoundTrips(table, 0x24000003u);
}

// A node's machines travel with it and are found again by name in the
// receiver's machine registry.
TEST(TaskNodeRecords, NodeMachinesTravelWithTheStep) {
    Machine* m = Machine::get_machine("node-a.example");
    ASSERT_NE(nullptr, m);
    KwMachine* km = dynamic_cast<KwMachine*>(m);
    ASSERT_NE(nullptr, km);
    Step* s = makeStep("h.9.0");
    s->get_ref(nullptr);
    NodeMachineUsage* u = s->firstNode()->addMachine(*km);
    EXPECT_EQ(u, s->firstNode()->addMachine(*km));   // once per machine
    EXPECT_EQ(1, s->firstNode()->machineCount());
    Buffer b;
    encodeRecord(s, 0x24000003u, b);
    Step* d = dynamic_cast<Step*>(decodeRecord(b, 0x24000003u));
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(1, d->firstNode()->machineCount());
    EXPECT_NE(nullptr, d->firstNode()->machineUsage(*km));
    // Its usages of a switch adapter, two windows of one task each, come
    // as a switch adapter with both windows.
    KwSwitchAdapter* sn0 = new KwSwitchAdapter();
    sn0->init(string("sn0"));
    sn0->networkId = 3;
    sn0->get_ref(nullptr);
    for (int w : {20, 21}) {
        KwAdapterUsage* au = new KwAdapterUsage();
        au->adapterName = "sn0";
        au->window = w;
        u->addAdapter(*sn0, au);
    }
    sn0->rel_ref(nullptr);
    Buffer withWindows;
    encodeRecord(s, 0x24000003u, withWindows);
    Step* w = dynamic_cast<Step*>(decodeRecord(withWindows, 0x24000003u));
    ASSERT_NE(nullptr, w);
    NodeMachineUsage* wu = w->firstNode()->machineUsage(*km);
    ASSERT_NE(nullptr, wu);
    ASSERT_EQ(2, wu->adapterUsageCount());
    std::vector<int> windows;
    AttributedList<KwAdapter, KwAdapterUsage>::cursor_t ac = nullptr;
    while (auto* a = wu->adapterUsages.associations.next(ac)) {
        KwSwitchAdapter* back = dynamic_cast<KwSwitchAdapter*>(a->object);
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(3u, back->networkId);
        windows.push_back(a->attribute->window);
    }
    EXPECT_EQ((std::vector<int>{20, 21}), windows);
    release(w);
    // Not into the job queue file.
    Buffer spool;
    encodeRecord(s, JR_SPOOL, spool);
    Step* f = dynamic_cast<Step*>(decodeRecord(spool, JR_SPOOL));
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, f->firstNode()->machineCount());
    EXPECT_EQ(1, s->firstNode()->removeMachine(*km));
    EXPECT_EQ(0, s->firstNode()->removeMachine(*km));
    release(f);
    release(d);
    s->rel_ref(nullptr);
    m->rel_ref(nullptr);
}

// The machine-status list follows the nodes' machines, keeps the status of
// a machine that stays, and travels with the step; a step without machines
// holds no list, neither as made nor as received.
TEST(TaskNodeRecords, MachineStatusListFollowsTheNodes) {
    KwMachine* a = dynamic_cast<KwMachine*>(Machine::get_machine("msl-a.example"));
    KwMachine* b = dynamic_cast<KwMachine*>(Machine::get_machine("msl-b.example"));
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    Step* s = new Step();
    s->setId(string("h.3.0"));
    s->get_ref(nullptr);
    Node* n0 = new Node();
    Node* n1 = new Node();
    s->addNode(n0);
    s->addNode(n1);
    Step::MachineCursor none = nullptr;
    EXPECT_EQ(nullptr, s->getFirstMachine(none));
    EXPECT_EQ(nullptr, s->machineStatus(*a));
    EXPECT_EQ(nullptr, n0->machineUsage(*a));
    EXPECT_EQ(0, s->removeMachine(*a));
    EXPECT_EQ(0, n0->removeMachine(*a));
    EXPECT_EQ(0, s->refreshMachineList());
    EXPECT_FALSE(s->machineStatuses.isSet());
    {
        Buffer quiet;
        encodeRecord(s, 0x24000003u, quiet);
        Step* q = dynamic_cast<Step*>(decodeRecord(quiet, 0x24000003u));
        ASSERT_NE(nullptr, q);
        EXPECT_FALSE(q->machineStatuses.isSet());
        EXPECT_EQ(0, q->machineCount());
        release(q);
    }
    n0->addMachine(*a);
    n0->addMachine(*b);
    n1->addMachine(*b);
    EXPECT_EQ(2, s->refreshMachineList());
    Step::MachineCursor cur = nullptr;
    EXPECT_EQ(a, s->getFirstMachine(cur));
    EXPECT_EQ(b, s->getNextMachine(cur));
    EXPECT_EQ(nullptr, s->getNextMachine(cur));
    Status* st = s->machineStatus(*a);
    ASSERT_NE(nullptr, st);
    st->state(Status::RUNNING);
    EXPECT_EQ(st, s->addMachine(*a));   // once per machine

    Buffer buf;
    encodeRecord(s, 0x24000003u, buf);
    Step* d = dynamic_cast<Step*>(decodeRecord(buf, 0x24000003u));
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(2, d->machineCount());
    Step::MachineCursor dc = nullptr;
    KwMachine* first = d->getFirstMachine(dc);
    ASSERT_NE(nullptr, first);
    EXPECT_STREQ("msl-a.example", first->name.chars());
    ASSERT_NE(nullptr, d->machineStatus(*first));
    EXPECT_EQ(Status::RUNNING, d->machineStatus(*first)->state());
    release(d);

    // b leaves both nodes: the list drops it and keeps a's status record.
    n0->removeMachine(*b);
    n1->removeMachine(*b);
    EXPECT_EQ(1, s->refreshMachineList());
    EXPECT_EQ(st, s->machineStatus(*a));
    EXPECT_EQ(nullptr, s->machineStatus(*b));
    EXPECT_EQ(1, s->removeMachine(*a));
    EXPECT_EQ(0, s->removeMachine(*a));
    cur = nullptr;
    EXPECT_EQ(nullptr, s->getFirstMachine(cur));
    s->rel_ref(nullptr);
    a->rel_ref(nullptr);
    b->rel_ref(nullptr);
}

// Placing a step makes its task instances: the master task one on the
// node's first machine; in a parallel step the other tasks numTasks per
// node instance on every machine, numbered across the step. They travel
// with the step, and a new placement replaces them.
TEST(TaskNodeRecords, PlacementMakesTheTaskInstances) {
    KwMachine* a = dynamic_cast<KwMachine*>(Machine::get_machine("ti-a.example"));
    KwMachine* b = dynamic_cast<KwMachine*>(Machine::get_machine("ti-b.example"));
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    auto placed = [&](int mode, std::vector<std::pair<KwMachine*, int>> on) {
        Step* s = new Step();
        s->setId(string("h.5.0"));
        s->mode = mode;
        s->get_ref(nullptr);
        Node* n = new Node();
        Task* master = new Task();
        master->parallelType = Task::MASTER;
        master->numTasks = 1;
        Task* tasks = new Task();
        tasks->parallelType = Task::PARALLEL;
        tasks->numTasks = 2;
        n->addTask(master);
        n->addTask(tasks);
        s->addNode(n);
        for (auto& m : on) n->addMachine(*m.first)->count = m.second;
        s->refreshMachineList();
        return s;
    };
    auto names = [](Task* t) {
        std::vector<std::string> out;
        UiList<TaskInstance>::cursor_t c = nullptr;
        for (TaskInstance* ti = t->instances.next(c); ti; ti = t->instances.next(c))
            out.push_back(std::to_string(ti->taskId) + "@" + ti->machineName.chars());
        return out;
    };
    auto taskOf = [](Step* s, int i) {
        UiList<Task>::cursor_t c = nullptr;
        Task* t = s->firstNode()->tasks.next(c);
        return i == 0 ? t : s->firstNode()->tasks.next(c);
    };

    Step* serial = placed(Step::SERIAL, {{a, 1}});
    EXPECT_EQ(std::vector<std::string>({"-1@ti-a.example"}), names(serial->masterTask()));
    EXPECT_TRUE(names(taskOf(serial, 1)).empty());
    Buffer buf;
    encodeRecord(serial, 0x24000003u, buf);
    Step* d = dynamic_cast<Step*>(decodeRecord(buf, 0x24000003u));
    ASSERT_NE(nullptr, d);
    ASSERT_NE(nullptr, d->masterTask());
    EXPECT_EQ(std::vector<std::string>({"-1@ti-a.example"}), names(d->masterTask()));
    release(d);
    // Placed again elsewhere: the instances follow, none left over.
    serial->firstNode()->removeMachine(*a);
    serial->firstNode()->addMachine(*b);
    serial->refreshMachineList();
    EXPECT_EQ(std::vector<std::string>({"-1@ti-b.example"}), names(serial->masterTask()));
    serial->rel_ref(nullptr);

    Step* parallel = placed(Step::PARALLEL, {{a, 1}, {b, 2}});
    EXPECT_EQ(std::vector<std::string>({"-1@ti-a.example"}), names(parallel->masterTask()));
    EXPECT_EQ(std::vector<std::string>({"0@ti-a.example", "1@ti-a.example", "2@ti-b.example", "3@ti-b.example",
                                        "4@ti-b.example", "5@ti-b.example"}),
              names(taskOf(parallel, 1)));
    parallel->rel_ref(nullptr);
    a->rel_ref(nullptr);
    b->rel_ref(nullptr);
}

// Usage totals add up the machines' usages: a machine's dispatch usage when
// it has one, else its status's own; the peak memory is the largest. A
// step without usage holds no totals.
TEST(TaskNodeRecords, UsageTotalsAddUpTheMachines) {
    KwMachine* a = dynamic_cast<KwMachine*>(Machine::get_machine("usage-a.example"));
    KwMachine* b = dynamic_cast<KwMachine*>(Machine::get_machine("usage-b.example"));
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    Step* s = new Step();
    s->setId(string("h.4.0"));
    s->get_ref(nullptr);
    Status* sa = s->addMachine(*a);
    sa->stepUsage.utime_sec = 5;
    sa->stepUsage.utime_usec = 600000;
    sa->stepUsage.counters[0] = 100;
    sa->starterUsage.stime_sec = 1;
    Status* sb = s->addMachine(*b);
    sb->stepUsage.utime_sec = 1000;   // replaced by the dispatch usage below
    DispatchUsage* d = new DispatchUsage();
    d->stepUsage.utime_sec = 2;
    d->stepUsage.utime_usec = 700000;
    d->stepUsage.counters[0] = 80;
    d->stepUsage.counters[5] = 3;
    sb->dispatchUsage(d);
    s->recalcUsageTotal();
    EXPECT_EQ(8, s->stepUsageTotal->utime_sec);
    EXPECT_EQ(300000, s->stepUsageTotal->utime_usec);
    EXPECT_EQ(100, s->stepUsageTotal->counters[0]);
    EXPECT_EQ(3, s->stepUsageTotal->counters[5]);
    EXPECT_EQ(1, s->starterUsageTotal->stime_sec);
    // Totals travel (the history's accounting reads them).
    Buffer buf;
    encodeRecord(s, JR_HISTORY, buf);
    Step* h = dynamic_cast<Step*>(decodeRecord(buf, JR_HISTORY));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(8, h->stepUsageTotal->utime_sec);
    EXPECT_EQ(nullptr, h->getFairShareData("test", 0));   // no owner: no usage records
    release(h);
    s->rel_ref(nullptr);
    a->rel_ref(nullptr);
    b->rel_ref(nullptr);
    // A step that has used nothing holds no totals.
    Step* idle = new Step();
    idle->get_ref(nullptr);
    idle->recalcUsageTotal();
    EXPECT_FALSE(idle->stepUsageTotal.isSet());
    EXPECT_FALSE(idle->starterUsageTotal.isSet());
    EXPECT_EQ(0, idle->stepUsageTotal->utime_sec);
    idle->rel_ref(nullptr);
}

TEST(StepRecords, FairShareDataCountsTheComputeNodeSecondsOfAMachineLineStep)
{
    struct Case {
        const char* name;
        int mode, size, start, end;
        double qxu;
    };
    const Case cases[] = {
        {"machine line, 1024 c-nodes for 60 s", Step::HEXASPAN, 1024, 1000, 1060, 1024.0 * 60},
        {"serial step", Step::SERIAL, 1024, 1000, 1060, 0.0},
        {"machine line without a partition", Step::HEXASPAN, 0, 1000, 1060, 0.0},
        {"machine line that never started", Step::HEXASPAN, 512, 0, 1060, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job* j = makeAnnJob(12, "myjob", 1000);
        Step* s = makeStep("sched.example.12.0");
        j->addStep(s);
        s->mode = c.mode;
        s->partitionSize = c.size;
        s->startTime = c.start;
        s->completionDate = c.end;
        FairShareHashtable* t = s->getFairShareData("test", 0);
        ASSERT_NE(nullptr, t);
        FairShareData* u = t->do_find(FairShareData::formKey(string("ann"), FairShareData::FS_USER));
        ASSERT_NE(nullptr, u);
        EXPECT_DOUBLE_EQ(c.qxu, u->fs_qxu);
        delete t;
        release(j);
    }
}

}  // namespace

namespace {

// A task of the node running the program, with its own copy of the variables.
Task* addProgramTask(Node* n, const char* program, int type) {
    Task* t = new Task();
    t->parallelType = type;
    t->numTasks = 1;
    TaskVars* tv = new TaskVars();
    tv->executable(string(program));
    tv->execArgs = "-x";
    tv->execSize = 42;
    t->taskVars(tv);
    n->addTask(t);
    return t;
}

// The variables of the node's tasks, in order.
std::vector<TaskVars*> taskVarsOf(Step* s) {
    std::vector<TaskVars*> out;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) out.push_back(t->taskVars());
    }
    return out;
}

}  // namespace

// A received step's tasks with equal variables share one record (across
// nodes too); a task that runs another program keeps its own. A task
// decoded again while it shares gets a record of its own, and the others
// keep what they held.
TEST(TaskNodeRecords, EqualTaskVariablesShareOneRecord) {
    const unsigned int word = 0x24000003u;
    Step* s = new Step();
    s->get_ref(nullptr);
    s->setId("sched.example.3.0");
    Node* n1 = new Node();
    addProgramTask(n1, "/bin/true", Task::MASTER);
    addProgramTask(n1, "/bin/true", Task::PARALLEL);
    s->addNode(n1);
    Node* n2 = new Node();
    addProgramTask(n2, "/bin/true", Task::PARALLEL);
    addProgramTask(n2, "/bin/false", Task::PARALLEL);
    s->addNode(n2);
    Buffer b;
    std::string bytes = encodeRecord(s, word, b);
    Step* d = static_cast<Step*>(decodeRecord(b, word));
    ASSERT_NE(nullptr, d);
    d->get_ref(nullptr);
    std::vector<TaskVars*> tv = taskVarsOf(d);
    ASSERT_EQ(4u, tv.size());
    EXPECT_EQ(tv[0], tv[1]);
    EXPECT_EQ(tv[0], tv[2]);
    EXPECT_NE(tv[0], tv[3]);
    EXPECT_STREQ("false", tv[3]->execBase.chars());
    EXPECT_EQ(3, tv[0]->display_ref());
    Buffer again;
    EXPECT_EQ(bytes, encodeRecord(d, word, again));   // the same bytes as before

    // The second task decoded again from another program's task.
    Node* other = new Node();
    Task* t = addProgramTask(other, "/bin/date", Task::PARALLEL);
    Buffer tb;
    encodeRecord(t, word, tb);
    UiList<Node>::cursor_t nc = nullptr;
    Node* first = d->nodes.next(nc);
    UiList<Task>::cursor_t tc = nullptr;
    first->tasks.next(tc);
    Task* second = first->tasks.next(tc);
    ASSERT_TRUE(decodeIntoRecord(tb, word, second));
    tv = taskVarsOf(d);
    EXPECT_NE(tv[0], tv[1]);
    EXPECT_STREQ("date", tv[1]->execBase.chars());
    EXPECT_STREQ("true", tv[0]->execBase.chars());
    EXPECT_STREQ("true", tv[2]->execBase.chars());
    EXPECT_STREQ("-x", tv[2]->execArgs.chars());
    EXPECT_EQ(2, tv[0]->display_ref());
    other->get_ref(nullptr);
    other->rel_ref(nullptr);
    d->rel_ref(nullptr);
    s->rel_ref(nullptr);
}
