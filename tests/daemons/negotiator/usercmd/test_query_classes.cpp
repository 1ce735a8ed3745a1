// The class query (119): the free and maximum slots of each class and the
// limits that hold them down, counted over the machines that reported,
// and the answer as the class status command reads it.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/vector.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "records/command/query_parms.h"
#include "records/machine/kw_runclass.h"
#include "request_pair.h"
#include "usercmd/query_classes.h"

namespace {

// Built on first use and kept for the whole process, so class records made through it outlive a
// single test, and a count left on one of them is still there for the next.
cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

// How one machine stands: its execution daemon's state, its starters and
// data-staging starters (negative: no limit) and the tasks of each kind it
// runs.
struct MachineShape {
    // The state also decides what is offered: in the cases below Drain and Suspend keep the
    // maximum but give no free slots, and Down gives the class no entry at all.
    const char* state;
    // INT_MIN is set apart from the other negatives: it means the machine gets no run policy at
    // all, while -1 gives it a policy without a starter limit.
    int maxStarters;
    int dstgMaxStarters;
    int tasks;
    int dstgTasks;
};
// One run class on it: its starters there, its flags and its slots in use
// (negative: the machine keeps no record of the class).
struct ClassShape {
    const char* name;
    int maxStarters;
    int flags;
    int used;
};

// Replaces everything an earlier call set on the machine, so one machine can go through many
// shapes. The flag for having reported is not touched; callers set that themselves.
void shape_machine(cmMachine* m, const MachineShape& ms, const std::vector<ClassShape>& classes)
{
    KwRunpolicy* p = nullptr;
    if (ms.maxStarters != INT_MIN) {
        p = new KwRunpolicy();
        // This reference is held for the machine and is given back by the next call on it, which
        // is why each test ends by shaping its machines with INT_MIN.
        p->get_ref(nullptr);
        p->max_starters = ms.maxStarters;
        p->dstg_max_starters = ms.dstgMaxStarters;
        for (const ClassShape& c : classes) {
            KwRunclass* rc = new KwRunclass();
            rc->name = c.name;
            rc->maxStarters = c.maxStarters;
            rc->flags = c.flags;
            p->append_runclass(rc);
        }
    }
    if (m->currentRunpolicy != nullptr)
        m->currentRunpolicy->rel_ref(nullptr);
    m->setCurrentRunpolicy(p);
    m->startd_state = ms.state;
    m->tasks_running = ms.tasks;
    m->dstg_tasks_running = ms.dstgTasks;
    // Old counts are cleared first, so a class with a negative use is left without a record here
    // instead of keeping the count of the previous shape.
    m->runclasses.clear();
    for (const ClassShape& c : classes)
        if (c.used >= 0)
            m->get_runclass(c.name).count = c.used;
}

class QueryClasses : public ::testing::Test {
protected:
    void SetUp() override
    {
        cm& d = daemon_object();
        // The limits sit on both sides of the edge: cmax and cnone allow no step, cone allows one.
        // c1 has no stanza, so only its machines hold it down.
        ASSERT_TRUE(reqpair::load_config("", "cmax: type = class\n\tmaxjobs = 0\n\n"
                                             "cone: type = class\n\tmaxjobs = 1\n\n"
                                             "cnone: type = class\n\tmaxjobs = 0\n\n"));
        // The class records the negotiator made for the steps it saw.
        for (const char* c : {"c1", "cmax", "cone", "data_stage"})
            d.do_get_class(c);
        // With maxjobs 1 and one step counted as running, cone has reached its limit, which is
        // what the "maxjobs reached" case needs.
        d.do_get_class("cone")->running_steps = 1;
        log.reset(new TempLogFile("vorax-query-classes", D_ALWAYS | D_FULLDEBUG, 0));
    }
    void TearDown() override { log.reset(); }

    std::unique_ptr<TempLogFile> log;
};

// Free slots are the smaller of the class's and the machine's unused starters. With 3 starters, 2
// tasks and a class of 2 unused, that is min(2, 3 - 2) = 1, and constraint 1 says free starters
// were the limit. Constraint 3 means the machine's starters cut the maximum itself, and 4 that
// maxjobs is reached. The data staging case meets both 1 and 3, and 3 is the one reported.
TEST_F(QueryClasses, OneMachinesSlotsAndTheirLimits)
{
    const int none = INT_MIN;   // no run policy
    struct Case {
        const char* what;
        MachineShape machine;
        ClassShape cls;
        bool listed;            // the class has an entry
        int free, max, constraint;
    } cases[] = {
        {"room everywhere", {"Idle", 4, -1, 1, 0}, {"c1", 2, 0, 1}, true, 1, 2, 0},
        {"a running step lowers the free slots", {"Busy", 4, -1, 2, 0}, {"c1", 2, 0, 2}, true, 0, 2, 0},
        {"starters below the class's", {"Idle", 1, -1, 0, 0}, {"c1", 2, 0, 0}, true, 1, 1, 3},
        {"no starter free", {"Running", 2, -1, 2, 0}, {"c1", 2, 0, 0}, true, 0, 2, 1},
        {"fewer starters free than the class's", {"Running", 3, -1, 2, 0}, {"c1", 2, 0, 0}, true, 1, 2, 1},
        {"Drain: maximum, no free slots", {"Drain", 4, -1, 0, 0}, {"c1", 2, 0, 0}, true, 0, 2, 0},
        {"Drain on a full machine", {"Drain", 2, -1, 2, 0}, {"c1", 2, 0, 0}, true, 0, 2, 1},
        {"Suspend", {"Suspend", 4, -1, 0, 0}, {"c1", 2, 0, 0}, true, 0, 2, 0},
        {"the class drained there", {"Idle", 4, -1, 0, 0}, {"c1", 2, KwRunclass::DRAINING, 0}, true, 0, 2, 0},
        {"negative max_starters", {"Idle", -1, -1, 5, 0}, {"c1", 3, 0, 1}, true, 2, 3, 0},
        {"maxjobs 0", {"Idle", 4, -1, 0, 0}, {"cmax", 2, 0, 0}, true, 0, 2, 4},
        {"maxjobs reached", {"Idle", 4, -1, 0, 0}, {"cone", 2, 0, 0}, true, 0, 2, 4},
        // The stanza's limit holds before any step names the class.
        {"maxjobs 0 of a class without a record", {"Idle", 4, -1, 0, 0}, {"cnone", 2, 0, -1}, true, 0, 2, 4},
        {"no record of the class: nothing in use", {"Idle", 4, -1, 3, 0}, {"c1", 2, 0, -1}, true, 1, 2, 1},
        {"data staging counts its own starters", {"Idle", 4, 1, 0, 1}, {"data_stage", 2, 0, 0}, true, 0, 1, 3},
        {"execution daemon Down", {"Down", 4, -1, 0, 0}, {"c1", 2, 0, 0}, false, 0, 0, 0},
        {"no run policy", {"Idle", none, -1, 0, 0}, {"c1", 2, 0, 0}, false, 0, 0, 0},
    };
    cmMachine* m = new cmMachine("qc.one");
    m->get_ref("test");
    for (const Case& c : cases) {
        shape_machine(m, c.machine, {c.cls});
        reqpair::Pair pair;
        // A new transaction for each case starts with empty lists; a shared one would add the
        // cases together.
        QueryClassesInboundTransaction q(*pair.serverStream(Identity::ofProcess()), nullptr);
        // The class limits are read before the machine is added, so that the maxjobs cases have
        // figures to be held to.
        q.read_class_figures();
        q.AddMachineClasses(m);
        if (!c.listed) {
            EXPECT_EQ(q.class_names.size(), 0) << c.what;
            continue;
        }
        // Stops the test here if the entry is missing, since the lines below index the lists at 0.
        ASSERT_EQ(q.class_names.size(), 1) << c.what;
        EXPECT_STREQ(q.class_names[0].chars(), c.cls.name) << c.what;
        EXPECT_EQ(q.free_slots[0], c.free) << c.what;
        EXPECT_EQ(q.maximum_slots[0], c.max) << c.what;
        EXPECT_EQ(q.constraints[0], c.constraint) << c.what;
    }
    EXPECT_NE(log->text().find("QueryClasses: class cmax: steps_running: 0 ; max_steps_running: 0"), std::string::npos);
    shape_machine(m, {"Idle", none, -1, 0, 0}, {});
    m->rel_ref("test");
}

// The reply as a reader takes it: the four lists, then the ending integer.
struct ClassReply {
    // The lists must be read in the order they are sent, and the maximum comes before the free
    // slots.
    Vector<string> names;
    Vector<int> max, free, constraints;
    // A value no test expects, so an ending that was never read cannot pass for 0.
    int ending = -100;
    bool read(reqpair::Pair& pair)
    {
        return pair.readReply([this](KwStream& s) {
            if (!names.route(s) || !max.route(s) || !free.route(s) || !constraints.route(s))
                return 0;
            Element* e = nullptr;
            // The ending arrives as a typed element, so its type is checked before the number is
            // taken out.
            if (!s.route(e) || e == nullptr || e->type() != KWT_INTEGER)
                return 0;
            e->to_int(ending);
            e->deallocate();
            return 1;
        });
    }
    std::vector<std::string> nameList() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < names.size(); i++)
            out.push_back(names[i].chars());
        return out;
    }
};

TEST_F(QueryClasses, TheAnswerSumsReportingMachinesAndNarrowsToTheNamedClasses)
{
    cmMachine* a = dynamic_cast<cmMachine*>(Machine::get_machine("qc.a"));
    cmMachine* b = dynamic_cast<cmMachine*>(Machine::get_machine("qc.b"));
    cmMachine* silent = dynamic_cast<cmMachine*>(Machine::get_machine("qc.silent"));
    ASSERT_TRUE(a && b && silent);
    shape_machine(a, {"Idle", 4, -1, 1, 0}, {{"c1", 2, 0, 1}, {"cmax", 1, 0, 0}});
    // One starter under a class of 2 gives b a maximum of 1 and constraint 3, which must survive
    // the sum with a, where nothing holds c1 down.
    shape_machine(b, {"Idle", 1, -1, 0, 0}, {{"c1", 2, 0, 0}});
    // A machine that has not reported adds nothing, whatever its policy.
    shape_machine(silent, {"Idle", 8, -1, 0, 0}, {{"c1", 8, 0, 0}, {"cquiet", 8, 0, 0}});
    a->stateFlags |= cmMachine::HEARD_FROM;
    b->stateFlags |= cmMachine::HEARD_FROM;
    // Were this machine counted, c1 would show 10 free of 11 and cquiet would appear in the names.
    silent->stateFlags &= ~cmMachine::HEARD_FROM;

    // Sends one query through the whole path: the record is written, the handler runs, and only
    // then is the reply read from the same pair.
    auto ask = [](int flags, const std::vector<const char*>& classes, ClassReply& r) {
        QueryParms p(0);
        p.get_ref(nullptr);
        p.queryFlags = flags;
        for (const char* c : classes)
            p.list(QueryParms::CLASSES).insert(string(c));
        reqpair::Pair pair;
        pair.request(&p);
        reqpair::run<QueryClassesInboundTransaction>(pair, Identity::ofProcess());
        return r.read(pair);
    };

    ClassReply all;
    ASSERT_TRUE(ask(QueryParms::QUERY_ALL, {}, all)) << log->text();
    EXPECT_EQ(all.nameList(), (std::vector<std::string>{"c1", "cmax"}));
    // c1: a gives 1 free of 2, b 1 free of 1 held down by its starter.
    EXPECT_EQ(all.free[0], 2);
    EXPECT_EQ(all.max[0], 3);
    EXPECT_EQ(all.constraints[0], 3);
    EXPECT_EQ(all.free[1], 0);
    EXPECT_EQ(all.max[1], 1);
    EXPECT_EQ(all.constraints[1], 4);
    EXPECT_EQ(all.ending, 0);   // nobody is an administrator here

    ClassReply named;
    // A name without an entry is dropped without an error and leaves no empty row.
    ASSERT_TRUE(ask(QueryParms::QUERY_CLASS, {"cmax", "nosuch"}, named));
    EXPECT_EQ(named.nameList(), std::vector<std::string>{"cmax"});

    ClassReply empty;
    // Naming no class selects none, not all; the reply is still complete, with empty lists.
    ASSERT_TRUE(ask(QueryParms::QUERY_CLASS, {}, empty));
    EXPECT_EQ(empty.names.size(), 0);
    EXPECT_EQ(empty.free.size(), 0);
    EXPECT_EQ(empty.constraints.size(), 0);

    // A request that is no query record: the ending integer alone.
    reqpair::Pair bad;
    bad.request([](KwStream& s) {
        int junk = 777;
        return s.route(junk);
    });
    reqpair::run<QueryClassesInboundTransaction>(bad, Identity::ofProcess());
    ClassReply none;
    // The read fails at the first list, because an integer stands where the names should be.
    EXPECT_FALSE(none.read(bad));
    EXPECT_NE(log->text().find("QueryClasses: Cannot receive the query parameters."), std::string::npos);

    for (cmMachine* m : {a, b, silent}) {
        shape_machine(m, {"Idle", INT_MIN, -1, 0, 0}, {});
        m->rel_ref("test");
    }
}

// Adding the figures twice must leave them as after one pass: open stays at 10 - 4 = 6 free of 10,
// where summing would give 12 of 20.
TEST_F(QueryClasses, ClusterWideFiguresAreSetNotSummed)
{
    reqpair::Pair pair;
    QueryClassesInboundTransaction q(*pair.serverStream(Identity::ofProcess()), nullptr);
    q.classFigures.clear();
    QueryClassesInboundTransaction::ClassFigures open;
    open.max_total_tasks = 10;
    open.total_tasks = 4;
    QueryClassesInboundTransaction::ClassFigures shut = open;
    // Differs from open only in the step limit, so the loss of all 6 free slots and constraint 4
    // come from that limit alone.
    shut.max_steps_running = 0;
    q.classFigures["open"] = open;
    q.classFigures["shut"] = shut;
    q.AddClusterClasses();
    q.AddClusterClasses();
    ASSERT_EQ(q.class_names.size(), 2);
    EXPECT_EQ(q.free_slots[0], 6);
    EXPECT_EQ(q.maximum_slots[0], 10);
    EXPECT_EQ(q.constraints[0], 0);
    EXPECT_EQ(q.free_slots[1], 0);
    EXPECT_EQ(q.constraints[1], 4);
}

}  // namespace
