// The check of an external scheduler's start description against a step:
// task and instance counts, the grouping of a machine's entries by node
// and by blocking, the adapters each entry names on its machine, and the
// protocols and subsystems of the windows.
#include "usercmd_fixture.h"

#include "records/machine/kw_adapter.h"
#include "usercmd/start_command.h"

namespace {

using namespace usercmd_fixture;

class StartUsage : public UserRequests {
protected:
    // A step of nodes given as {min, max, tasks per instance}, distributed
    // as given (0 by nodes, 1 packing, 2 blocking by the factor).
    cmStep* make_step(std::initializer_list<std::array<int, 3>> nodes, int blocking = 0, int factor = 0)
    {
        cmStep* s = new cmStep("mk.host.1.0");
        s->get_ref("test");
        StepVars* v = new StepVars();
        v->blocking = blocking;
        v->blockingFactor = factor;
        s->stepVars(v);
        for (const auto& n : nodes) {
            Node* node = new Node();
            node->minInstances = n[0];
            node->maxInstances = n[1];
            Task* t = new Task();
            t->numTasks = n[2];
            node->addTask(t);
            s->addNode(node);
        }
        made.push_back(s);
        return s;
    }
    void TearDown() override
    {
        for (cmStep* s : made) s->rel_ref("test");
        UserRequests::TearDown();
    }
    // A machine with adapters of the names given.
    cmMachine* with_adapters(const char* name, std::initializer_list<const char*> adapters)
    {
        cmMachine* m = machine(name);
        for (const char* a : adapters)
            if (!m->get_adapter_by_ifname(string(a))) {
                KwAdapter* k = new KwAdapter();
                k->name = a;
                k->interfaceName = a;
                m->addAdapter(k);
            }
        return m;
    }
    static Vector<string> texts(std::initializer_list<const char*> l)
    {
        Vector<string> v(0, 5);
        for (const char* t : l) v.insert(string(t));
        return v;
    }
    int verify(cmStep* s, std::initializer_list<cmMachine*> list, std::initializer_list<const char*> devices = {},
               std::initializer_list<const char*> protocols = {}, std::initializer_list<const char*> subsystems = {})
    {
        Vector<cmMachine*> machines(0, 5);
        for (cmMachine* m : list) machines.insert(m);
        Vector<string> d = texts(devices), p = texts(protocols), u = texts(subsystems);
        return StartCommand::verifyUsage(s, &machines, d, p, u);
    }
    std::vector<cmStep*> made;
};

// Counts and grouping of the machine list: one entry per task, a
// machine's entries together, one instance per machine by nodes, blocks of
// the factor's size under blocking, anything under packing.
TEST_F(StartUsage, MachineListsAgainstTheNodes)
{
    cmMachine* a = with_adapters("a.host", {});
    cmMachine* b = with_adapters("b.host", {});
    cmMachine* c = with_adapters("c.host", {});
    cmStep* twoByTwo = make_step({{2, 2, 2}});
    cmStep* oneToThree = make_step({{1, 3, 1}});
    cmStep* blocks = make_step({{1, 4, 1}}, 2, 2);
    cmStep* packed = make_step({{1, 4, 1}}, 1);
    cmStep* twoToFour = make_step({{2, 4, 2}});
    struct Case {
        const char* what;
        cmStep* step;
        std::vector<cmMachine*> list;
        int code;
    } cases[] = {
        {"two instances of two tasks", twoByTwo, {a, a, b, b}, 0},
        {"too few tasks", twoByTwo, {a, a, b}, -13},
        {"too many tasks", oneToThree, {a, b, c, a}, -13},
        {"a machine's entries apart", oneToThree, {a, b, a}, -15},
        {"one machine for two instances", twoByTwo, {a, a, a, a}, -13},
        {"an instance split over two machines", twoByTwo, {a, b, b, c}, -13},
        {"blocks of two", blocks, {a, a, b, b}, 0},
        {"a block cut short at the end", blocks, {a, a, b}, 0},
        {"a block of two machines", blocks, {a, b, b, c}, -13},
        {"packing takes any grouping", packed, {a, b, a, b}, 0},
        {"three machines, two entries each", twoToFour, {a, a, b, b, c, c}, 0},
        {"a machine's entries on both sides of another's", twoToFour, {a, a, b, b, a, a}, -15},
        {"two machines, three entries each", twoToFour, {a, a, a, b, b, b}, -13},
        {"ten entries", twoToFour, {a, a, b, b, c, c, a, a, b, b}, -13},
    };
    for (const Case& k : cases) {
        Vector<cmMachine*> machines(0, 5);
        for (cmMachine* m : k.list) machines.insert(m);
        Vector<string> none(0, 5);
        EXPECT_EQ(StartCommand::verifyUsage(k.step, &machines, none, none, none), k.code) << k.what;
    }
}

// The adapters and windows: each entry's devices on its machine, the same
// protocols for every task, one subsystem per protocol, MPI_ZOMA and PVM
// alone, names compared without regard to case.
TEST_F(StartUsage, AdaptersProtocolsAndSubsystems)
{
    cmMachine* a = with_adapters("a.host", {"sn0", "sn1"});
    cmMachine* b = with_adapters("b.host", {"sn0"});
    cmStep* two = make_step({{2, 2, 1}});
    struct Case {
        const char* what;
        std::initializer_list<cmMachine*> list;
        std::initializer_list<const char*> devices, protocols, subsystems;
        int code;
    } cases[] = {
        {"no windows", {a, b}, {}, {}, {}, 0},
        {"one MPI window per task", {a, b}, {"sn0", "sn0"}, {"MPI", "MPI"}, {"US", "US"}, 0},
        {"lower-case names", {a, b}, {"sn0", "sn0"}, {"mpi", "Mpi"}, {"us", "US"}, 0},
        {"an adapter the machine lacks", {a, b}, {"sn1", "sn1"}, {"MPI", "MPI"}, {"US", "US"}, -21},
        {"protocols without devices", {a, b}, {}, {"MPI", "MPI"}, {"US", "US"}, -22},
        {"protocols that do not pair with the devices", {a, b}, {"sn0", "sn0", "sn0", "sn0"}, {"MPI", "MPI", "MPI"},
         {"US", "US", "US"}, -22},
        {"MPI then ZOMA", {a, b}, {"sn0", "sn0"}, {"MPI", "ZOMA"}, {"US", "US"}, -1},
        {"an unknown protocol", {a, b}, {"sn0", "sn0"}, {"LAPI", "LAPI"}, {"US", "US"}, -24},
        {"MPI over US and IP", {a, b}, {"sn0", "sn0"}, {"MPI", "MPI"}, {"US", "IP"}, -23},
        {"an unknown subsystem", {a, b}, {"sn0", "sn0"}, {"PVM", "PVM"}, {"XX", "XX"}, -26},
    };
    for (const Case& k : cases)
        EXPECT_EQ(verify(two, k.list, k.devices, k.protocols, k.subsystems), k.code) << k.what;

    // Two windows per task: MPI_ZOMA with ZOMA, and MPI with ZOMA.
    cmStep* one = make_step({{1, 1, 1}});
    EXPECT_EQ(verify(one, {a}, {"sn0", "sn1"}, {"MPI_ZOMA", "ZOMA"}, {"US", "US"}), -25);
    EXPECT_EQ(verify(one, {a}, {"sn0", "sn1"}, {"PVM", "MPI"}, {"IP", "IP"}), -25);
    EXPECT_EQ(verify(one, {a}, {"sn0", "sn1"}, {"MPI", "ZOMA"}, {"US", "IP"}), 0);
}

// A re-assigned step lowers the preempted-initiator count of each of its
// machines by its tasks there; a data-staging step only the data-staging
// count.
TEST_F(StartUsage, ReassignmentLowersThePreemptedInitiatorsOfTheStepsMachines)
{
    struct Row {
        const char* what;
        unsigned int flags;
        int preempted, dstg;   // after, from 5 and 5
    } rows[] = {
        {"an ordinary step", 0, 1, 5},
        {"a data-staging step", StepVars::DSTG_INBOUND, 5, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmMachine* a = machine("a.host");
        a->preempted_initiators = 5;
        a->dstg_preempted_initiators = 5;
        cmStep* s = make_step({{1, 1, 4}});
        s->stepVars()->flags |= r.flags;
        UiList<Node>::cursor_t nc = nullptr;
        NodeMachineUsage* u = s->nodes.next(nc)->addMachine(*a);
        ASSERT_NE(u, nullptr);
        u->count = 1;   // one instance of four tasks
        log->clear();
        StartCommand::decrement_preempted_initiators(s);
        EXPECT_EQ(a->preempted_initiators, r.preempted);
        EXPECT_EQ(a->dstg_preempted_initiators, r.dstg);
        EXPECT_EQ(logged(r.flags ? "decrement_preempted_initiators: dstg_preempted_initiators decremented to 1 on machine a.host\n"
                                 : "decrement_preempted_initiators: preempted_initiators decremented to 1 on machine a.host\n"),
                  1);
        nc = nullptr;
        s->nodes.next(nc)->removeMachine(*a);
    }
}

}  // namespace
