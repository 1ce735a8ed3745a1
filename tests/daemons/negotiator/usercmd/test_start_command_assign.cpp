// An external scheduler's start: the admission of each named machine, the
// nodes laid over the machine list, the adapter usages it names, the
// dispatch, and a failed start that leaves the step and every machine as
// they were.
#include "usercmd_fixture.h"
#include "preemption_support.h"

#include "records/machine/adapter_req.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/node_machine_usage.h"
#include "scheduler/api_scheduler.h"
#include "scheduler/hard.h"
#include "scheduler/hold_and_defer.h"
#include "model/class_rec.h"
#include "model/user_rec.h"
#include "usercmd/start_command.h"

namespace {

using namespace usercmd_fixture;

class StartSteps : public UserRequests {
protected:
    // A machine that serves: on the server path, starters and initiators
    // of class c1 (and of data_stage) as given, running nothing. Machines
    // stay registered between cases, so what an earlier case started on
    // one of the same name is cleared.
    cmMachine* serving(const char* name, int starters = 4, int initiators = 4)
    {
        cmMachine* m = machine(name);
        m->tasks_running = 0;
        m->dstg_tasks_running = 0;
        m->steps_running = 0;
        m->exclusive_use = 0;
        for (auto& r : m->runclasses)
            r.second.count = 0;
        m->stateFlags |= cmMachine::ON_SERVERPATH;
        m->max_starters = starters;
        m->dstg_max_starters = 1;
        m->get_runclass("c1").max = initiators;
        return m;
    }
    // An idle indexed step of one node: instances and tasks per instance.
    cmStep* idle_step(const char* job, int instances, int tasks)
    {
        make_job(job, "alice", 1);
        cmStep* s = step(std::string(job) + ".0");
        UiList<Node>::cursor_t nc = nullptr;
        Node* n = s->nodes.next(nc);
        n->minInstances = n->maxInstances = instances;
        UiList<Task>::cursor_t tc = nullptr;
        n->tasks.next(tc)->numTasks = tasks;
        return s;
    }
    // An adapter of the machine: a switch adapter or a plain one.
    template <class A = KwAdapter>
    static void add_adapter(cmMachine* m, const char* name)
    {
        A* a = new A();
        a->name = name;
        a->interfaceName = name;
        m->addAdapter(a);
    }
    static Vector<cmMachine*> list(std::initializer_list<cmMachine*> l)
    {
        Vector<cmMachine*> v(0, 5);
        for (cmMachine* m : l) v.insert(m);
        return v;
    }
    static Vector<string> texts(std::initializer_list<const char*> l)
    {
        Vector<string> v(0, 5);
        for (const char* t : l) v.insert(string(t));
        return v;
    }
    // The machines of the node and the instances on each.
    static std::vector<std::pair<std::string, int>> placement(Node* n)
    {
        std::vector<std::pair<std::string, int>> out;
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc))
            out.emplace_back(a->object->name.chars(), a->attribute->count);
        return out;
    }
    // A further node of one instance and that many tasks.
    static Node* add_node(cmStep* s, int tasks)
    {
        Node* n = new Node();
        n->minInstances = n->maxInstances = 1;
        n->addTask(new Task());
        UiList<Task>::cursor_t tc = nullptr;
        n->tasks.next(tc)->numTasks = tasks;
        s->addNode(n);
        return n;
    }
    static Node* node_of(cmStep* s, int i)
    {
        UiList<Node>::cursor_t nc = nullptr;
        Node* n = s->nodes.next(nc);
        while (i-- > 0 && n != nullptr) n = s->nodes.next(nc);
        return n;
    }
    struct Counts {
        int tasks, steps, initiators, exclusive;
        bool operator==(const Counts& o) const
        {
            return tasks == o.tasks && steps == o.steps && initiators == o.initiators && exclusive == o.exclusive;
        }
    };
    static Counts counts(cmMachine* m)
    {
        auto r = m->runclasses.find("c1");
        return {m->tasks_running.getReal(), m->steps_running.getReal(),
                r == m->runclasses.end() ? -1 : r->second.count.getReal(), m->exclusive_use.getReal()};
    }
};

// Each refusal of a machine, with nothing appended and no counter changed.
TEST_F(StartSteps, MachineAdmissionRefusals)
{
    cmStep* s = idle_step("jq.host.1", 1, 1);
    cmMachine* good = serving("good.host");
    cmMachine* off = serving("off.host");
    off->stateFlags &= ~cmMachine::ON_SERVERPATH;
    cmMachine* noClass = machine("noclass.host");
    noClass->stateFlags |= cmMachine::ON_SERVERPATH;
    noClass->max_starters = 4;
    cmMachine* fullClass = serving("fullclass.host", 4, 1);
    fullClass->get_runclass("c1").count += 1;
    cmMachine* busy = serving("busy.host", 1, 4);
    busy->get_runclass("other").max = 2;
    busy->get_runclass("other").count += 1;
    struct Case {
        const char* what;
        cmMachine* m;
        int code;
        const char* logged;
    } cases[] = {
        {"a machine that serves", good, 0, nullptr},
        {"off the server path", off, -10, "Machine off.host not available."},
        {"no run class of the step's class", noClass, -11, "Run class c1 not found on machine noclass.host."},
        {"every initiator of the class in use", fullClass, -11,
         "Initiator for class c1 not available on machine fullclass.host."},
        {"every starter in use by another class", busy, -10,
         "Machine busy.host busy: total_starters_inuse=1 max_starters=1"},
    };
    for (const Case& k : cases) {
        Vector<cmMachine*> accepted(0, 5);
        const Counts before = counts(k.m);
        EXPECT_EQ(StartCommand::check_mach(s, k.m, &accepted), k.code) << k.what;
        EXPECT_EQ(accepted.size(), k.code == 0 ? 1 : 0) << k.what;
        EXPECT_TRUE(counts(k.m) == before) << k.what;
        if (k.logged != nullptr) {
            EXPECT_EQ(logged(k.logged), 1) << k.what;
        }
    }
    EXPECT_EQ(logged("count 1 max_count 1."), 1);

    // Node requirements, each parsed alone, however long: a text far
    // beyond any fixed buffer is evaluated, not cut.
    Node* n = node_of(s, 0);
    n->requirements = "(Machine == \"good.host\")";
    Vector<cmMachine*> shortList(0, 5);
    EXPECT_EQ(StartCommand::check_mach(s, good, &shortList), 0);
    std::string longTrue = "(Machine == \"good.host\") || (Machine == \"" + std::string(30000, 'x') + "\")";
    n->requirements = longTrue.c_str();
    Vector<cmMachine*> accepted(0, 5);
    EXPECT_EQ(StartCommand::check_mach(s, good, &accepted), 0);
    n->requirements = "(Machine == \"elsewhere\")";
    EXPECT_EQ(StartCommand::check_mach(s, good, &accepted), -12);
    EXPECT_EQ(logged("Requirements not met on machine good.host."), 1);
    // A step that names its own hosts is not held to the requirements.
    s->hostList.insert(string("good.host"));
    EXPECT_EQ(StartCommand::check_mach(s, good, &accepted), 0);
}

// Four instances of two tasks on eight entries: the instances run on the
// machines of entries 0, 2, 4 and 6; each is counted once per instance,
// and the step is dispatched to its job queue daemon (JobStart).
TEST_F(StartSteps, InstancesOnTheFirstEntryOfTheirTasks)
{
    cmStep* s = idle_step("jq.host.2", 4, 2);
    cmMachine* a = serving("a.host", 8, 8);
    cmMachine* b = serving("b.host", 8, 8);
    cmMachine* c = serving("c.host", 8, 8);
    cmMachine* d = serving("d.host", 8, 8);
    Vector<cmMachine*> l = list({a, a, b, b, c, c, d, d});
    // The per-instance accounting lines are D_NEGOTIATE's as well as
    // D_FULLDEBUG's.
    log->set_flags(D_NEGOTIATE);
    queues_lock("test");
    EXPECT_EQ(StartCommand::start_step(s, &l), 0);
    queues_unlock("test");
    EXPECT_EQ(logged("mach_list[2] = b.host added to node\n"), 1);
    EXPECT_EQ(logged("Runclass count "), 4);
    std::vector<std::pair<std::string, int>> want = {{"a.host", 1}, {"b.host", 1}, {"c.host", 1}, {"d.host", 1}};
    EXPECT_EQ(placement(node_of(s, 0)), want);
    EXPECT_EQ(s->state(), Step::PENDING);
    for (cmMachine* m : {a, b, c, d})
        EXPECT_TRUE(counts(m) == (Counts{2, 1, 2, 0})) << m->name.chars();
    EXPECT_EQ(codes_for("jq.host.2.0"), std::vector<int>{CMD_JobStart});
}

// Explicit usages, two per task: the instance numbers run 0, 1, 0, 1 on
// the first machine, which takes usages 0 to 3; a type-94 adapter keeps
// the low 32 bits of its memory, an IP usage no window.
TEST_F(StartSteps, ExplicitAdapterUsages)
{
    cmStep* s = idle_step("jq.host.3", 1, 2);
    cmMachine* a = serving("a.host", 8, 8);
    add_adapter<KwSwitchAdapter>(a, "sn0");
    add_adapter(a, "en0");
    Vector<cmMachine*> l = list({a, a});
    Vector<string> dev = texts({"sn0", "en0", "sn0", "en0"});
    Vector<string> prot = texts({"MPI", "ZOMA", "MPI", "ZOMA"});
    Vector<string> sub = texts({"US", "IP", "US", "IP"});
    Vector<int> win(0, 5);
    for (int w : {7, 8, 9, 10}) win.insert(w);
    Vector<unsigned long long> mem(0, 5);
    for (unsigned long long v : {(1ULL << 32) + 1, 5ULL, 3ULL, 5ULL}) mem.insert(v);
    queues_lock("test");
    EXPECT_EQ(StartCommand::start_step_ext(s, &l, dev, prot, sub, win, mem), 0);
    queues_unlock("test");
    NodeMachineUsage* u = node_of(s, 0)->machineUsage(*a);
    ASSERT_NE(u, nullptr);
    std::vector<std::string> got;
    AttributedList<KwAdapter, KwAdapterUsage>::cursor_t cur = nullptr;
    while (auto* x = u->adapterUsages.associations.next(cur)) {
        KwAdapterUsage* au = x->attribute;
        got.push_back(std::string(au->adapterName.chars()) + " " + std::to_string(au->instance) + " mode " +
                      std::to_string(au->commMode) + " win " + std::to_string(au->window) + " m32 " +
                      std::to_string(au->memory32) + " m64 " + std::to_string(au->memory64));
    }
    const bool sw94 = KwSwitchAdapter().isType(94);
    std::vector<std::string> want = {
        sw94 ? "sn0 0 mode 0 win 7 m32 1 m64 0" : "sn0 0 mode 0 win 7 m32 0 m64 4294967297", "en0 1 mode 1 win -1 m32 0 m64 0",
        sw94 ? "sn0 0 mode 0 win 9 m32 3 m64 0" : "sn0 0 mode 0 win 9 m32 0 m64 3", "en0 1 mode 1 win -1 m32 0 m64 0"};
    EXPECT_EQ(got, want);
}

// A step without network statements: a parallel one gets one IP usage per
// machine, of the adapter the machine's name names or else its first
// plain one, also when the machine serves two of its instances; a serial
// one and a machine without a plain adapter get none.
TEST_F(StartSteps, AParallelStepTalksOverEachMachinesIPAdapter)
{
    cmMachine* a = serving("a.host", 8, 8);
    add_adapter<KwSwitchAdapter>(a, "sn0");
    add_adapter(a, "en0");
    add_adapter(a, "a.host");
    // A name of its own: the machines stay registered for later cases, and
    // a switch adapter sn0 left on b.host would serve their user space.
    cmMachine* b = serving("ip.b.host", 8, 8);
    add_adapter<KwSwitchAdapter>(b, "sn0");
    add_adapter(b, "en1");
    cmMachine* c = serving("c.host", 8, 8);
    add_adapter<KwSwitchAdapter>(c, "sn0");
    struct Row {
        const char* job;
        int mode, instances, packed;
        std::vector<cmMachine*> machines;
        std::vector<std::string> usages;   // per machine: its adapters used
    } rows[] = {
        {"jq.host.10", Step::PARALLEL, 2, 0, {a, b}, {"a.host 1 win -1", "en1 1 win -1"}},
        {"jq.host.11", Step::PARALLEL, 2, 1, {a, a}, {"a.host 1 win -1"}},
        {"jq.host.12", Step::SERIAL, 2, 0, {a, b}, {"", ""}},
        {"jq.host.13", Step::PARALLEL, 1, 0, {c}, {""}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.job);
        cmStep* s = idle_step(r.job, r.instances, 1);
        s->mode = r.mode;
        s->stepVars()->blocking = r.packed;
        Vector<cmMachine*> l(0, 5);
        for (cmMachine* m : r.machines) l.insert(m);
        queues_lock("test");
        EXPECT_EQ(StartCommand::start_step(s, &l), 0);
        queues_unlock("test");
        std::vector<std::string> got;
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* x = node_of(s, 0)->machineList().associations.next(mc)) {
            std::string used;
            AttributedList<KwAdapter, KwAdapterUsage>::cursor_t ac = nullptr;
            while (auto* y = x->attribute->adapterUsages.associations.next(ac))
                used += (used.empty() ? "" : ", ") + std::string(y->attribute->adapterName.chars()) + " " +
                        std::to_string(y->attribute->commMode) + " win " + std::to_string(y->attribute->window);
            got.push_back(used);
        }
        EXPECT_EQ(got, r.usages);
    }
    EXPECT_EQ(logged("Step jq.host.13.0: machine c.host has no IP adapter for c.host; no adapter usage is added."), 1);
}

// User-space network statements are checked at the Average service class
// while the external scheduler places the step, and get their own classes
// back also when a machine fails the adapter check: the node is then
// given nothing.
TEST_F(StartSteps, ServiceClassesComeBackAlsoWhenTheAdapterCheckFails)
{
    // The check sees the classes as they stand when it is asked, and
    // refuses the machine.
    struct Recording : API_scheduler {
        std::vector<int> seen;
        int check_adapter_usage(cmStep* s, Node*, Machine_Allocation*, int, int) override
        {
            UiList<AdapterReq>::cursor_t c = nullptr;
            while (AdapterReq* r = s->adapterReqs.next(c))
                seen.push_back(r->comm_level);
            return 0;
        }
    } recording;
    cm& d = daemon_object();
    struct Restore {
        cm& d;
        Scheduler* saved;
        ~Restore() { d.scheduler = saved; }
    } restore{d, d.scheduler};
    d.scheduler = &recording;
    cmStep* s = idle_step("jq.host.5", 1, 1);
    cmMachine* a = serving("a.host", 8, 8);
    add_adapter<KwSwitchAdapter>(a, "sn0");
    AdapterReq* high = new AdapterReq(string("sn_single"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1,
                                      AdapterReq::HIGH);
    AdapterReq* low = new AdapterReq(string("sn_single"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1,
                                     AdapterReq::LOW);
    for (AdapterReq* r : {high, low}) {
        r->get_ref(nullptr);
        s->adapterReqs.insert_last(r);
    }
    UiList<cmMachine> machines;
    machines.insert_last(a);
    queues_lock("test");
    EXPECT_EQ(StartCommand::assign_step(s, &machines, node_of(s, 0)), -12);
    queues_unlock("test");
    while (machines.delete_first() != nullptr) {
    }
    EXPECT_EQ(recording.seen, (std::vector<int>{AdapterReq::AVERAGE, AdapterReq::AVERAGE}));
    EXPECT_EQ(high->comm_level, AdapterReq::HIGH);
    EXPECT_EQ(low->comm_level, AdapterReq::LOW);
    EXPECT_EQ(logged("One or more network statements was changed to AVERAGE"), 1);
    EXPECT_EQ(logged("COMM_LEVEL of network statements in jq.host.5.0 was forced to AVERAGE because external "
                     "scheduler is active"),
              1);
    EXPECT_TRUE(placement(node_of(s, 0)).empty());
}

// A network statement without usages in the request: the adapter check
// chooses the adapters and each task of the instance takes a window of its
// own, charged with the step. When a later node fails its check, the
// windows the first node was given go back with it.
TEST_F(StartSteps, TheAdapterCheckChoosesAWindowForEachTask)
{
    log->set_flags(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
    // The external scheduler's negotiator asks its scheduler object.
    cm& d = daemon_object();
    std::unique_ptr<Scheduler> api(new API_scheduler());
    struct Restore {
        cm& d;
        Scheduler* saved;
        ~Restore() { d.scheduler = saved; }
    } restore{d, d.scheduler};
    d.scheduler = api.get();
    cmMachine* w = serving("w.host", 8, 8);
    cmMachine* x = serving("x.host", 8, 8);
    KwSwitchAdapter* sw = new KwSwitchAdapter();
    sw->name = "sn0";
    sw->ready = 1;
    sw->networkId = 5;
    for (int id : {3, 4})
        sw->windowIds.insert(id);
    w->addAdapter(sw);
    add_adapter<KwSwitchAdapter>(x, "sn0");   // no window at all
    // As a report makes them: current.
    w->initAdapters();
    x->initAdapters();
    auto network = [](cmStep* s) {
        AdapterReq* r = new AdapterReq(string("sn_single"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1,
                                       AdapterReq::AVERAGE);
        r->get_ref(nullptr);
        s->adapterReqs.insert_last(r);
    };
    auto windows = [](NodeMachineUsage* u) {
        std::vector<int> out;
        AttributedList<KwAdapter, KwAdapterUsage>::cursor_t cur = nullptr;
        while (auto* a = u->adapterUsages.associations.next(cur))
            out.push_back(a->attribute->window);
        return out;
    };

    // A second node on the machine without windows fails: nothing of the
    // first node's windows stays booked or charged.
    cmStep* failing = idle_step("jq.host.6", 1, 2);
    add_node(failing, 2);
    network(failing);
    Vector<cmMachine*> both = list({w, w, x, x});
    queues_lock("test");
    EXPECT_EQ(StartCommand::start_step(failing, &both), -12);
    queues_unlock("test");
    EXPECT_TRUE(placement(node_of(failing, 0)).empty());
    EXPECT_EQ(sw->windows_used.getVirtual(), 0);
    EXPECT_EQ(sw->windows_used.getReal(), 0);
    EXPECT_TRUE(sw->plannedWindows.empty());
    EXPECT_TRUE(sw->heldWindows.empty());

    cmStep* s = idle_step("jq.host.7", 1, 2);
    network(s);
    Vector<cmMachine*> l = list({w, w});
    queues_lock("test");
    EXPECT_EQ(StartCommand::start_step(s, &l), 0);
    queues_unlock("test");
    NodeMachineUsage* u = node_of(s, 0)->machineUsage(*w);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(windows(u), (std::vector<int>{3, 4}));
    EXPECT_EQ(sw->windows_used.getReal(), 2);
    EXPECT_EQ(sw->heldWindows.size(), 2u);
    EXPECT_TRUE(sw->plannedWindows.empty());
    EXPECT_EQ(logged("Step jq.host.7.0 has adapter req't; adding adapter, Not Shared 0, US 1, instances 1"), 2);
    EXPECT_EQ(s->state(), Step::PENDING);
    // The step's end gives them back.
    s->writeLock("test");
    s->decrement_count();
    s->unlock("test");
    EXPECT_EQ(sw->windows_used.getReal(), 0);
    EXPECT_TRUE(sw->heldWindows.empty());
}

// The second of two nodes cannot be assigned (user space asked of a
// non-switch adapter): the first node's machine usages and adapter usages
// are taken back, no machine counter moved, the step stays Idle and
// nothing goes to its job queue daemon; a later start then succeeds.
TEST_F(StartSteps, FailedNodeLeavesTheStepAsItCame)
{
    cmStep* s = idle_step("jq.host.4", 1, 1);
    Node* second = add_node(s, 1);
    cmMachine* a = serving("a.host", 8, 8);
    cmMachine* b = serving("b.host", 8, 8);
    add_adapter<KwSwitchAdapter>(a, "sn0");
    add_adapter(b, "sn0");
    const Counts beforeA = counts(a), beforeB = counts(b);
    Vector<cmMachine*> l = list({a, b});
    Vector<string> dev = texts({"sn0", "sn0"}), prot = texts({"MPI", "MPI"}), sub = texts({"US", "US"});
    Vector<int> win(0, 5);
    win.insert(1);
    win.insert(2);
    Vector<unsigned long long> mem(0, 5);
    mem.insert(0);
    mem.insert(0);
    queues_lock("test");
    EXPECT_EQ(StartCommand::start_step_ext(s, &l, dev, prot, sub, win, mem), -26);
    queues_unlock("test");
    EXPECT_TRUE(placement(node_of(s, 0)).empty());
    EXPECT_TRUE(placement(second).empty());
    EXPECT_TRUE(counts(a) == beforeA);
    EXPECT_TRUE(counts(b) == beforeB);
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_FALSE(s->realResourcesCharged);
    EXPECT_TRUE(codes_for("jq.host.4.0").empty());
    // Each entry laid over the nodes is named as it is taken back.
    EXPECT_EQ(logged("undoing mach_list[0] = a.host \n"), 1);
    EXPECT_EQ(logged("undoing mach_list[1] = b.host \n"), 1);

    // Started on the machines' ordinary path afterwards, each node holds
    // its one machine once.
    Vector<cmMachine*> again = list({a, b});
    queues_lock("test");
    EXPECT_EQ(StartCommand::start_step(s, &again), 0);
    queues_unlock("test");
    EXPECT_EQ(placement(node_of(s, 0)), (std::vector<std::pair<std::string, int>>{{"a.host", 1}}));
    EXPECT_EQ(placement(second), (std::vector<std::pair<std::string, int>>{{"b.host", 1}}));
    EXPECT_EQ(s->state(), Step::PENDING);
}

// A step the scheduler suspended, resumed where it stood: its node keeps
// its machine usage (count 2, 4 tasks per instance), its machine's counts
// go back from the suspension and come again with the resume.
class ResumeThroughStart : public StartSteps {
protected:
    // With a window, the step runs on window of the host's switch adapter
    // sn0 (which reports that window alone).
    cmStep* suspended(const char* job, const char* by, int blocking = 0, const char* schedd = "jq.host",
                      const char* host = "r.host", int window = -1)
    {
        return suspend(running(job, blocking, schedd, host, window), by);
    }
    // The running step suspended by that step.
    cmStep* suspend(cmStep* s, const char* by)
    {
        cm& d = daemon_object();
        queues_lock("test");
        s->writeLock("test");
        s->preempt_used_resources();
        d.dequeue_step(s);
        s->preemptingStep = by;
        s->changeState(Step::PREEMPTED);
        d.enqueue_step(s);
        s->preemptionText = "suspended for jq.host.9.0";
        s->unlock("test");
        queues_unlock("test");
        return s;
    }
    // The step running on the host, charged there.
    cmStep* running(const char* job, int blocking = 0, const char* schedd = "jq.host", const char* host = "r.host",
                    int window = -1)
    {
        cmMachine* m = serving(host, 16, 16);
        make_job(job, "alice", 1, Step::RUNNING, schedd, m);
        cmStep* s = step(std::string(job) + ".0");
        Node* n = node_of(s, 0);
        queues_lock("test");
        s->writeLock("test");
        if (s->realResourcesCharged)
            s->decrement_count();
        n->machineUsage(*m)->count = 2;
        UiList<Task>::cursor_t tc = nullptr;
        n->tasks.next(tc)->numTasks = 4;
        s->stepVars()->blocking = blocking;
        if (window >= 0) {
            KwSwitchAdapter* sw = dynamic_cast<KwSwitchAdapter*>(m->adapterNamed(string("sn0")));
            if (sw == nullptr) {
                add_adapter<KwSwitchAdapter>(m, "sn0");
                sw = dynamic_cast<KwSwitchAdapter*>(m->adapterNamed(string("sn0")));
            }
            sw->ready = 1;
            sw->windowIds.clear();
            sw->windowIds.insert(window);
            sw->windowCount = 1;
            KwAdapterUsage* u = new KwAdapterUsage();
            u->adapterName = "sn0";
            u->window = u->window2 = window;
            n->machineUsage(*m)->addAdapter(*sw, u);
        }
        s->increment_count();
        s->unlock("test");
        queues_unlock("test");
        return s;
    }
};

TEST_F(ResumeThroughStart, ASystemPreemptedStepResumesOnItsMachines)
{
    cmMachine* m = serving("r.host", 16, 16);
    const Counts idle = counts(m);
    cmStep* s = suspended("jq.host.5", "jq.host.9.0");
    EXPECT_TRUE(counts(m) == idle);
    EXPECT_GT(m->preempted_initiators, 0);
    Counts running{};
    queues_lock("test");
    const int rc = StartCommand::start_step(s, nullptr);
    queues_unlock("test");
    running = counts(m);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(s->state(), Step::RESUME_PENDING);
    EXPECT_EQ(m->preempted_initiators, 0);
    EXPECT_EQ(running.steps, idle.steps + 1);
    EXPECT_GT(running.tasks, idle.tasks);
    EXPECT_EQ(running.initiators - idle.initiators, running.tasks - idle.tasks);
    EXPECT_TRUE(s->preemptionText.empty());
    EXPECT_EQ(codes_for("jq.host.5.0"), std::vector<int>({CMD_JobResume}));
    EXPECT_EQ(logged("Machine r.host reassigned to step jq.host.5.0 as machine 0 with 4 processors"), 1);
}

// A machine of the resumed step without the record of the step's class is
// a broken model: the resume stops the daemon.
TEST_F(ResumeThroughStart, AMachineWithoutTheStepsRunClassRecordStopsTheDaemon)
{
    cmStep* s = suspended("jq.host.7", "jq.host.9.0");
    cmMachine* m = machine("r.host");
    ASSERT_EQ(m->runclasses.erase(s->className()), 1u);
    EXPECT_EXIT(
        {
            queues_lock("test");
            StartCommand::reassign_step(s);
        },
        ::testing::ExitedWithCode(1), "Server run class record not found for step jq\\.host\\.7\\.0");
}

// Asking for blocking, the processors logged are the usage's count.
TEST_F(ResumeThroughStart, ABlockingStepCountsItsUsage)
{
    cmStep* s = suspended("jq.host.6", "jq.host.9.0", 2);
    queues_lock("test");
    EXPECT_EQ(StartCommand::reassign_step(s), 0);
    queues_unlock("test");
    EXPECT_EQ(logged("Machine r.host reassigned to step jq.host.6.0 as machine 0 with 2 processors"), 1);
}

// A hold-and-defer and a backfill scheduler for a table's rows to set as the
// daemon's; the daemon's own comes back at the end.
struct BothSchedulers {
    explicit BothSchedulers(cm& daemon) : d(daemon), saved(daemon.scheduler) {}
    ~BothSchedulers() { d.scheduler = saved; }
    cm& d;
    Scheduler* saved;
    HoldandDefer holdAndDefer;
    Hard backfill;
};

// A preemption order under the hold-and-defer scheduler frees the step's
// share of its machines at once, its user's and class's counts kept; under
// the backfill scheduler the share stays until the job queue daemon reports
// the step Preempted. The resume takes back exactly what went; a step that
// ends while suspended gives nothing back a second time, and started again
// and preempted again it gives its new share back.
TEST_F(ResumeThroughStart, APreemptionOrderGivesTheShareBackByScheduler)
{
    cm& d = daemon_object();
    BothSchedulers both(d);
    HoldandDefer& holdAndDefer = both.holdAndDefer;
    Hard& backfill = both.backfill;
    struct Row {
        const char* job;
        Scheduler* scheduler;
        bool releasedAtOnce;
        bool resumed;
    } rows[] = {
        {"jq.host.40", &holdAndDefer, true, true},
        {"jq.host.41", &holdAndDefer, true, false},
        {"jq.host.42", &backfill, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.job);
        d.scheduler = r.scheduler;
        cmMachine* m = serving("r.host", 16, 16);
        const Counts idle = counts(m);
        cmStep* s = running(r.job);
        const Counts charged = counts(m);
        ASSERT_GT(charged.tasks, idle.tasks);
        const int userSteps = s->user_rec->steps_running.getReal();
        const int userTasks = s->user_rec->cur_total_tasks.getReal();
        const int classSteps = s->class_rec->steps_running.getReal();

        queues_lock("test");
        s->writeLock("test");
        s->preemptingStep = "jq.host.9.0";
        s->preempt_nohold();
        s->unlock("test");
        queues_unlock("test");
        EXPECT_EQ(s->state(), Step::PREEMPT_PENDING);
        EXPECT_EQ(s->preempts, 1);
        EXPECT_EQ(codes_for(std::string(r.job) + ".0"), std::vector<int>({CMD_PreemptJob}));
        EXPECT_TRUE(counts(m) == (r.releasedAtOnce ? idle : charged));
        EXPECT_EQ(s->resourcesReleased, r.releasedAtOnce ? 1 : 0);
        EXPECT_EQ(s->user_rec->steps_running.getReal(), userSteps);
        EXPECT_EQ(s->user_rec->cur_total_tasks.getReal(), userTasks);
        EXPECT_EQ(s->class_rec->steps_running.getReal(), classSteps);

        // The job queue daemon reports it suspended.
        queues_lock("test");
        s->writeLock("test");
        d.dequeue_step(s);
        s->changeState(Step::PREEMPTED);
        d.enqueue_step(s);
        if (!r.releasedAtOnce)
            s->preempt_used_resources();
        s->unlock("test");
        queues_unlock("test");
        EXPECT_TRUE(counts(m) == idle);

        if (r.resumed) {
            queues_lock("test");
            EXPECT_EQ(StartCommand::reassign_step(s), 0);
            queues_unlock("test");
            EXPECT_EQ(s->state(), Step::RESUME_PENDING);
            EXPECT_TRUE(counts(m) == charged);
            EXPECT_EQ(s->resourcesReleased, 0);
        }
        s->writeLock("test");
        s->decrement_count();
        EXPECT_TRUE(counts(m) == idle);
        EXPECT_EQ(s->resourcesReleased, 0);
        s->increment_count();
        EXPECT_TRUE(counts(m) == charged);
        s->preempt_used_resources();
        EXPECT_TRUE(counts(m) == idle);
        s->decrement_count();
        EXPECT_TRUE(counts(m) == idle);
        s->unlock("test");
    }
}

// A restarted negotiator hears of a step being suspended or suspended
// again. What its suspension gave back is given back again: under the
// backfill scheduler once the step is Preempted (its report is still to
// come while it is Preempt Pending), under hold-and-defer in both states,
// whose order gave the share back. Its resume takes it back exactly once.
TEST_F(ResumeThroughStart, AStepHeardOfAgainWhileSuspendedHoldsWhatItHeldBefore)
{
    cm& d = daemon_object();
    BothSchedulers both(d);
    HoldandDefer& holdAndDefer = both.holdAndDefer;
    Hard& backfill = both.backfill;
    struct Row {
        const char* job;
        Scheduler* scheduler;
        int state;
        bool released;
    } rows[] = {
        {"jq.host.50", &holdAndDefer, Step::PREEMPT_PENDING, true},
        {"jq.host.51", &holdAndDefer, Step::PREEMPTED, true},
        {"jq.host.52", &backfill, Step::PREEMPTED, true},
        {"jq.host.53", &backfill, Step::PREEMPT_PENDING, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.job);
        d.scheduler = r.scheduler;
        cmMachine* m = serving("r.host", 16, 16);
        const Counts idle = counts(m);
        cmStep* s = running(r.job);
        const Counts charged = counts(m);
        ASSERT_GT(charged.tasks, idle.tasks);

        // The step as a new negotiator hears of it.
        queues_lock("test");
        s->writeLock("test");
        d.dequeue_step(s);
        s->decrement_count();
        s->changeState(r.state);
        s->preemptingStep = "jq.host.9.0";
        s->unlock("test");
        ASSERT_TRUE(counts(m) == idle);
        ASSERT_EQ(d.setup_step(s, nullptr), 1);
        s->writeLock("test");
        d.enqueue_step(s);
        s->unlock("test");
        queues_unlock("test");
        EXPECT_TRUE(counts(m) == (r.released ? idle : charged));
        EXPECT_EQ(s->resourcesReleased, r.released ? 1 : 0);

        if (r.released && r.state == Step::PREEMPTED) {
            queues_lock("test");
            EXPECT_EQ(StartCommand::reassign_step(s), 0);
            queues_unlock("test");
            EXPECT_TRUE(counts(m) == charged);
        }
        s->writeLock("test");
        s->decrement_count();
        EXPECT_TRUE(counts(m) == idle);
        s->unlock("test");
    }
}

// The resume lowers the class's free initiators by what the machine no
// longer offers the class, and its free machines by one when the machine
// has nothing left for it. The suspended step leaves the machine's step
// index and list, and comes back into them with the resume.
TEST_F(ResumeThroughStart, TheResumeLowersTheClassesFreeCounts)
{
    struct Row {
        const char* job;
        int starters;
        int freeAfter;
        int nodesAfter;
    } rows[] = {{"jq.host.45", 16, 8, 1}, {"jq.host.46", 10, 2, 1}, {"jq.host.47", 8, 0, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.job);
        cmStep* s = running(r.job);
        cmMachine* m = s->firstMachine();
        ASSERT_TRUE(m != nullptr);
        auto listed = [&] {
            int n = 0;
            for (int i = 0; i < m->stepList.size(); i++)
                n += m->stepList[i] == s->id();
            return n;
        };
        EXPECT_EQ(m->machineSteps.count(s->id().chars()), 1u);
        EXPECT_EQ(listed(), 1);
        // Given back while still filed Running.
        s->writeLock("test");
        s->preempt_used_resources();
        s->unlock("test");
        EXPECT_EQ(m->machineSteps.count(s->id().chars()), 0u);
        EXPECT_EQ(listed(), 0);
        suspend(s, "jq.host.9.0");
        m->max_starters = r.starters;
        ClassRec* c = s->class_rec;
        c->num_init_avail.setReal(m->freeInitiators("c1"));
        c->num_node_avail.setReal(1);
        queues_lock("test");
        EXPECT_EQ(StartCommand::reassign_step(s), 0);
        queues_unlock("test");
        EXPECT_EQ(m->tasks_running.getReal(), 8);
        EXPECT_EQ(c->num_init_avail.getReal(), r.freeAfter);
        EXPECT_EQ(c->num_node_avail.getReal(), r.nodesAfter);
        EXPECT_EQ(m->machineSteps.count(s->id().chars()), 1u);
        EXPECT_EQ(listed(), 1);
        EXPECT_EQ(logged("runclass_rec->count 8, cm_machine->steps_running 1, cm_machine->tasks_running 8,"), 1);
        log->clear();
    }
}

// A step a user preempted is refused with -5 and nothing changes; one
// whose adapters cannot serve it again stays Preempted on the
// system-preempted index, its counts as they were, no order sent.
TEST_F(ResumeThroughStart, RefusedResumesLeaveTheStepPreempted)
{
    cmMachine* m = serving("r.host", 16, 16);
    struct Row {
        const char* job;
        const char* by;
        bool adapters;
        int rc;
    } rows[] = {{"jq.host.7", "", false, -5}, {"jq.host.8", "jq.host.9.0", true, -12}};
    cm& d = daemon_object();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.job);
        cmStep* s = suspended(r.job, r.by);
        if (r.adapters) {
            AdapterReq* a = new AdapterReq();
            a->get_ref(nullptr);
            s->adapterReqs.insert_last(a);
        }
        const Counts before = counts(m);
        const int preempted = m->preempted_initiators;
        queues_lock("test");
        EXPECT_EQ(StartCommand::reassign_step(s), r.rc);
        queues_unlock("test");
        EXPECT_EQ(s->state(), Step::PREEMPTED);
        EXPECT_TRUE(counts(m) == before);
        EXPECT_EQ(m->preempted_initiators, preempted);
        EXPECT_FALSE(s->preemptionText.empty());
        EXPECT_TRUE(codes_for(std::string(r.job) + ".0").empty());
        // Still on its index: it leaves the negotiator from there.
        queues_lock("test");
        const int removed = *r.by ? d.dequeue_systempreempted(s) : d.dequeue_userpreempted(s);
        if (removed && *r.by)
            d.enqueue_systempreempted(s);
        else if (removed)
            d.enqueue_userpreempted(s);
        queues_unlock("test");
        EXPECT_EQ(removed, 1);
    }
}

// A suspension gives the step's switch window back only when preemption
// gives adapters back (2): then a step asking for a window can have it
// meanwhile. The resume takes the window again; while another step holds
// it the resume is refused with -1, the step stays Preempted on the
// system-preempted index with nothing taken again, and it resumes once
// the window is free.
TEST_F(ResumeThroughStart, TheResumeTakesBackTheWindowsTheSuspensionGaveBack)
{
    struct Row {
        const char* job;
        const char* host;
        int mode;
        bool givesBack;
        bool takenMeanwhile;
    } rows[] = {
        {"jq.host.21", "rw1.host", 2, true, false},
        {"jq.host.22", "rw2.host", 3, false, false},
        {"jq.host.23", "rw3.host", 2, true, true},
    };
    cm& d = daemon_object();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.job);
        PreemptionSupport mode(r.mode);
        cmStep* s = suspended(r.job, "jq.host.9.0", 0, "jq.host", r.host, 5);
        cmMachine* m = machine(r.host);
        KwSwitchAdapter* sw = dynamic_cast<KwSwitchAdapter*>(m->adapterNamed(string("sn0")));
        ASSERT_NE(sw, nullptr);
        AttributedList<KwAdapter, KwAdapterUsage>::cursor_t ac = nullptr;
        KwAdapterUsage* mine = node_of(s, 0)->machineUsage(*m)->adapterUsages.associations.next(ac)->attribute;
        EXPECT_EQ(s->adaptersReleased, r.givesBack ? 1 : 0);
        EXPECT_EQ(sw->heldWindows.count(5), r.givesBack ? 0u : 1u);
        EXPECT_EQ(sw->windows_used.getReal(), r.givesBack ? 0 : 1);
        AdapterReq us(string("sn0"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 1);
        EXPECT_EQ(sw->tasksFor(us, KwAdapter::WHEN_NOW) > 0, r.givesBack);

        KwAdapterUsage* other = new KwAdapterUsage();
        other->get_ref(nullptr);
        other->window = other->window2 = 5;
        if (r.takenMeanwhile)
            sw->charge(other);
        const Counts before = counts(m);
        const int preempted = m->preempted_initiators;
        queues_lock("test");
        const int rc = StartCommand::reassign_step(s);
        queues_unlock("test");
        if (!r.takenMeanwhile) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(s->state(), Step::RESUME_PENDING);
            EXPECT_EQ(sw->heldWindows[5], mine);
            EXPECT_EQ(sw->windows_used.getReal(), 1);
            EXPECT_EQ(s->adaptersReleased, 0);
            other->rel_ref(nullptr);
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(s->state(), Step::PREEMPTED);
        EXPECT_TRUE(counts(m) == before);
        EXPECT_EQ(m->preempted_initiators, preempted);
        EXPECT_EQ(sw->heldWindows[5], other);
        EXPECT_EQ(sw->windows_used.getReal(), 1);
        EXPECT_EQ(mine->charged, 0);
        EXPECT_EQ(s->resourcesReleased, 1);
        EXPECT_FALSE(s->preemptionText.empty());
        EXPECT_TRUE(codes_for(std::string(r.job) + ".0").empty());
        queues_lock("test");
        EXPECT_EQ(d.dequeue_systempreempted(s), 1);
        d.enqueue_systempreempted(s);
        queues_unlock("test");
        // The other step gone, the window comes back to it.
        sw->release(other);
        queues_lock("test");
        EXPECT_EQ(StartCommand::reassign_step(s), 0);
        queues_unlock("test");
        EXPECT_EQ(s->state(), Step::RESUME_PENDING);
        EXPECT_EQ(sw->heldWindows[5], mine);
        EXPECT_GT(counts(m).steps, before.steps);
        other->rel_ref(nullptr);
    }
}

// The cluster's preemptable licences a suspension gave back are taken
// again only while that many are free: with others holding them the
// resume is refused with -1, the step stays Preempted on the
// system-preempted index with nothing taken again (its window neither),
// and it resumes once they are free.
TEST_F(ResumeThroughStart, AResumeWaitsUntilTheLicencesItGaveBackAreFree)
{
    PreemptionSupport mode(2);
    KwResource* licence = new KwResource(string("licence"), 4);
    licence->_resource_type = KwResource::RESOURCE_PREEMPTABLE;
    mode.cluster.addResource(licence);
    cmStep* s = suspended("jq.host.25", "jq.host.9.0", 0, "jq.host", "rl.host", 5);
    cmMachine* m = machine("rl.host");
    KwSwitchAdapter* sw = dynamic_cast<KwSwitchAdapter*>(m->adapterNamed(string("sn0")));
    ASSERT_NE(sw, nullptr);
    // What its suspension gave back of them.
    s->releasedResources.push_back(cmStep::ReleasedResource{string("licence"), 3});
    licence->consume(2, string("jq.host.26.0"));
    const Counts before = counts(m);
    const int preempted = m->preempted_initiators;
    cm& d = daemon_object();
    queues_lock("test");
    EXPECT_EQ(StartCommand::reassign_step(s), -1);
    queues_unlock("test");
    EXPECT_EQ(s->state(), Step::PREEMPTED);
    EXPECT_TRUE(counts(m) == before);
    EXPECT_EQ(m->preempted_initiators, preempted);
    EXPECT_EQ(licence->amountUsedByStep(s->id()), 0u);
    EXPECT_EQ(sw->heldWindows.count(5), 0u);
    EXPECT_EQ(s->resourcesReleased, 1);
    EXPECT_EQ(s->adaptersReleased, 1);
    EXPECT_EQ(logged("Step jq.host.25.0: 3 of the cluster's preemptable resource licence are needed to resume it; 2 "
                     "are free."),
              1);
    EXPECT_TRUE(codes_for("jq.host.25.0").empty());
    queues_lock("test");
    EXPECT_EQ(d.dequeue_systempreempted(s), 1);
    d.enqueue_systempreempted(s);
    queues_unlock("test");

    licence->release(string("jq.host.26.0"));
    queues_lock("test");
    EXPECT_EQ(StartCommand::reassign_step(s), 0);
    queues_unlock("test");
    EXPECT_EQ(s->state(), Step::RESUME_PENDING);
    EXPECT_EQ(licence->amountUsedByStep(s->id()), 3u);
    EXPECT_EQ(sw->heldWindows.count(5), 1u);
}

// A step of a job whose job queue daemon no machine record stands for
// cannot be given its order: the start is refused as of a machine not
// available, and nothing of it stays. An Idle step stays Idle with every
// charge given back; a Preempted one stays Preempted on its index, nothing
// taken again.
TEST_F(ResumeThroughStart, AStepWithoutAJobQueueDaemonIsNotStarted)
{
    cmMachine* m = serving("r.host", 16, 16);
    cm& d = daemon_object();
    const Counts idle = counts(m);

    make_job("nq.host.1", "alice", 1, Step::IDLE, "");
    cmStep* s = step("nq.host.1.0");
    Vector<cmMachine*> l = list({m});
    queues_lock("test");
    EXPECT_EQ(StartCommand::start_step(s, &l), -10);
    queues_unlock("test");
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_FALSE(s->realResourcesCharged);
    EXPECT_TRUE(placement(node_of(s, 0)).empty());
    EXPECT_TRUE(counts(m) == idle);
    EXPECT_EQ(logged("Started step nq.host.1.0"), 0);
    EXPECT_EQ(logged("Cannot start step nq.host.1.0.  rc = -10"), 1);

    cmStep* p = suspended("nq.host.2", "jq.host.9.0", 0, "");
    const Counts before = counts(m);
    const int preempted = m->preempted_initiators;
    queues_lock("test");
    EXPECT_EQ(StartCommand::start_step(p, nullptr), -10);
    queues_unlock("test");
    EXPECT_EQ(p->state(), Step::PREEMPTED);
    EXPECT_TRUE(counts(m) == before);
    EXPECT_EQ(m->preempted_initiators, preempted);
    EXPECT_EQ(logged("Cannot start step nq.host.2.0.  rc = -10"), 1);
    queues_lock("test");
    EXPECT_EQ(d.dequeue_systempreempted(p), 1);
    d.enqueue_systempreempted(p);
    queues_unlock("test");
    EXPECT_TRUE(orders().empty());
}

}  // namespace
