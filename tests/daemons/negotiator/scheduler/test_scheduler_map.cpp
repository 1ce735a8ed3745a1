// The backfill scheduler's view of the cluster before it places a step:
// the map of usable machines (its bit vectors, reason codes and summary),
// the cluster-wide resource check and quotas, the machine check's memory
// and availability tests, and the slots a machine offers a node.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "scheduler/accumulator.h"
#include "model/class_rec.h"
#include "cm/cm.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/consumable_resolver.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "scheduler/machine_allocation.h"
#include "scheduler/hard.h"
#include "scheduler/hold_and_defer.h"
#include "scheduler/scheduler.h"
#include "reservations/cm_reservation.h"
#include "file_text.h"
#include "log_capture.h"
#include "server_path_fixture.h"
#include "admin_config.h"
#include "machine_group_objects.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/bit_array.h"
#include "kwapi/config/config_store.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/reservation.h"
#include "records/job/step_schedule_result.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/adapter_req.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/kw_runclass.h"
#include "records/machine/virtual_spaces.h"

namespace {

// Loads a configuration whose administration file holds the stanzas.
void load_config(const std::string& settings, const std::string& admin)
{
    load_admin_config("SCHEDULER_TYPE = BACKFILL\n" + settings, admin);
}

// A step of one node of `instances` instances with `tasks` tasks each, of
// class c1, owned by user u.
cmStep* make_step(const char* id, int tasks = 1, int instances = 1, const char* cls = "c1")
{
    cmStep* s = new cmStep(id);
    s->get_ref("test");
    StepVars* v = new StepVars();
    v->jobClass = cls;
    v->wallClockLimit.make().hard = 3600;
    s->stepVars(v);
    add_node(s, tasks, instances);
    return s;
}

Task* first_task(cmStep* s)
{
    UiList<Task>::cursor_t c = nullptr;
    return s->firstNode()->tasks.next(c);
}

// A machine whose execution daemon offers the class with the starters.
cmMachine* make_machine(const char* name, int starters, const char* cls = "c1")
{
    return machine_with_classes(name, {cls}, starters);
}

class SchedulerMap : public ServerPathFixture {
protected:
    SchedulerMap() : ServerPathFixture("vorax-scheduler-map") {}
    // Three alike machines of 2 starters grouped together and one of 3 in
    // a group of its own, all on the server path: <prefix>.a to .d. Gives
    // the group of the three.
    cmMachineGroup* grouped(Hard& h, const std::string& prefix, std::vector<cmMachine*>& alike, cmMachine*& other)
    {
        for (const char* n : {".a", ".b", ".c"})
            alike.push_back(onServerPath(make_machine((prefix + n).c_str(), 2)));
        other = onServerPath(make_machine((prefix + ".d").c_str(), 3));
        for (cmMachine* m : alike)
            h.groupMachine(m);
        h.groupMachine(other);
        return alike[0]->getMachineGroup();
    }
    // Machines of one starter on the server path, in that order.
    std::vector<cmMachine*> oneStarterMachines(std::initializer_list<const char*> names)
    {
        std::vector<cmMachine*> ms;
        for (const char* n : names)
            ms.push_back(onServerPath(make_machine(n, 1)));
        return ms;
    }
    // The machine-check state of a first fabric attempt, of a one-node step.
    static void firstAttempt(Hard& h, Accumulator& acc)
    {
        acc.checkHistory[0] = new BitVector(h.NumberOfBits);
        acc.reusable[0] = new BitVector(h.NumberOfBits);
        acc.unusable = new BitVector(h.NumberOfBits);
    }
    // The resources a cycle starts from, at time 1000.
    static void initialize(Hard& h)
    {
        long now = 1000;
        int f = 0, fd = 0, dom = 1;
        h.initializeResources(now, f, fd, dom, false, nullptr);
    }
};

std::string text(const string& s) { return s.chars(); }

// ---------------------------------------------------------------- the map

TEST_F(SchedulerMap, FirstBuildEvaluatesEveryMachineWithOneLinePerReason)
{
    load_config("", "mi: type = machine\n\tmachine_mode = interactive\n"
                    "mb: type = machine\n\tmachine_mode = batch\n");
    Hard h;
    cmMachine* a = onServerPath(make_machine("ma", 2));
    cmMachine* b = onServerPath(make_machine("mb", 3));       // "batch": fine for a batch job
    cmMachine* i = onServerPath(make_machine("mi", 2));       // "interactive": not for a batch job
    std::vector<cmMachine*> other;
    for (const char* n : {"mx1", "mx2", "mx3"})
        other.push_back(onServerPath(make_machine(n, 4, "c2")));

    cmStep* s = make_step("map.1.0");
    EXPECT_TRUE(h.map_is_stale(s));
    h.create_vector_map(s);
    EXPECT_FALSE(h.map_is_stale(s));

    EXPECT_EQ(s->machine_usable, 2);
    EXPECT_EQ(s->max_machine_tasks[a->machine_number], 2);
    EXPECT_EQ(s->max_machine_tasks[b->machine_number], 3);
    EXPECT_EQ(s->max_machine_tasks[i->machine_number], Scheduler::MAP_MODE);
    for (cmMachine* m : other)
        EXPECT_EQ(s->max_machine_tasks[m->machine_number], Scheduler::MAP_NO_CLASS);
    ASSERT_EQ(s->step_vector.size(), 1u);
    EXPECT_TRUE(s->step_vector[0]->test(a->machine_number));
    EXPECT_TRUE(s->step_vector[0]->test(b->machine_number));
    EXPECT_FALSE(s->step_vector[0]->test(i->machine_number));
    EXPECT_FALSE(s->step_vector[0]->test(other[0]->machine_number));

    EXPECT_EQ(text(s->static_reasons),
              "Minimum initiators needed: 1 per machine, 1 total.\n"
              "Machine mi cannot run a batch job.\n"
              "Machine mx1 does not support job class c1.\n"
              "3 machines do not support job class c1.\n"
              "1 machine cannot run a batch job.\n"
              "2 machines can run at least 1 tasks per machine, 5 tasks total.\n");

    // A machine that fails REQUIREMENTS gets -9 and no bit; one whose
    // REQUIREMENTS cannot be evaluated -8, and the next build evaluates
    // every machine again.
    s->firstNode()->requirements = "(1 == 2)";
    s->recreate_step_vector = 1;
    h.create_vector_map(s);
    EXPECT_EQ(s->machine_usable, 0);
    EXPECT_EQ(s->max_machine_tasks[a->machine_number], Scheduler::MAP_REQ_NOT_MET);
    EXPECT_FALSE(s->step_vector[0]->test(a->machine_number));
    EXPECT_EQ(text(s->static_reasons),
              "Minimum initiators needed: 1 per machine, 1 total.\n"
              "Machine ma cannot be used: REQUIREMENTS not met.\n"
              "Machine mi cannot run a batch job.\n"
              "Machine mx1 does not support job class c1.\n"
              "3 machines do not support job class c1.\n"
              "1 machine cannot run a batch job.\n"
              "2 machines cannot be used: REQUIREMENTS not met.\n"
              "No machine can be used to run this job step.\n");
    EXPECT_EQ(s->recreate_step_vector, 0);
    EXPECT_GT(s->map_time, 0);

    s->firstNode()->requirements = "(1 == ";
    s->recreate_step_vector = 1;
    h.create_vector_map(s);
    EXPECT_EQ(s->max_machine_tasks[a->machine_number], Scheduler::MAP_REQ_UNDETERMINED);
    EXPECT_NE(text(s->static_reasons).find("2 machines cannot be used: REQUIREMENTS cannot be evaluated.\n"),
              std::string::npos);
    EXPECT_EQ(s->map_time, 0);
    EXPECT_TRUE(h.map_is_stale(s));
    s->rel_ref("test");
}

// Machines of one group: the map evaluates one member and copies its
// answer to the others, each of which still has its REQUIREMENTS tested;
// a step with a host list, a pending member and a member off the server
// path are evaluated (or left) on their own.
// The map's first and summary lines carry their figures as "%d" writes
// them: one machine in the singular, and a need past 32 bits capped.
TEST_F(SchedulerMap, TheMapsFirstAndSummaryLinesWriteTheirFigures)
{
    Hard h;
    onServerPath(make_machine("fig.one", 12));
    struct Case {
        int tasks, instances;
        const char* first;
        const char* last;
    } cases[] = {
        {3, 4, "Minimum initiators needed: 3 per machine, 12 total.\n",
         "1 machine can run at least 3 tasks per machine, 12 tasks total.\n"},
        {50000, 50000, "Minimum initiators needed: 50000 per machine, 2147483647 total.\n",
         "The total resources in the cluster is not enough to run this step.\n"},
    };
    for (const Case& c : cases) {
        cmStep* s = make_step("fig.1.0", c.tasks, c.instances);
        h.create_vector_map(s);
        const std::string reasons = text(s->static_reasons);
        EXPECT_EQ(reasons.rfind(c.first, 0), 0u) << reasons;
        const std::string last(c.last);
        ASSERT_GE(reasons.size(), last.size()) << reasons;
        EXPECT_EQ(reasons.substr(reasons.size() - last.size()), last) << reasons;
        s->rel_ref("test");
    }
}

TEST_F(SchedulerMap, GroupMembersTakeTheAnswerOfTheMemberEvaluated)
{
    load_config("", "");
    Hard h;
    std::vector<cmMachine*> alike;
    cmMachine* other = nullptr;
    cmMachineGroup* g = grouped(h, "gm", alike, other);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->memberCount(), 3);
    ASSERT_NE(other->getMachineGroup(), g);

    auto build = [&](cmStep* s, int& looked, int& copied) {
        size_t before = log->text().size();
        s->recreate_step_vector = 1;
        h.create_vector_map(s);
        std::string lines = log->text().substr(before);
        looked = copied = 0;
        for (size_t at = 0; (at = lines.find("create_vector_map is looking at machine", at)) != std::string::npos; at++)
            looked++;
        for (size_t at = 0; (at = lines.find("broadcast map result to machine", at)) != std::string::npos; at++)
            copied++;
    };
    int looked = 0, copied = 0;
    cmStep* s = make_step("gm.1.0");
    const size_t firstBuild = log->text().size();
    build(s, looked, copied);
    EXPECT_EQ(looked, 2);
    EXPECT_EQ(copied, 2);
    EXPECT_EQ(s->machine_usable, 4);
    // The copy shows each entry's machines before and after it: the
    // members gained their bits.
    {
        const std::string lines = log->text().substr(firstBuild);
        const size_t before = lines.find("before broadcast, stepVecror[0]: ");
        const size_t after = lines.find("after broadcast, stepVecror[0]: ");
        ASSERT_NE(before, std::string::npos) << lines;
        ASSERT_NE(after, std::string::npos) << lines;
        EXPECT_LT(before, after);
        auto bits = [&](size_t at) {
            const size_t from = lines.find(": ", at) + 2;
            return lines.substr(from, lines.find('\n', from) - from);
        };
        EXPECT_NE(bits(before), bits(after));
    }
    for (cmMachine* m : alike) {
        EXPECT_EQ(s->max_machine_tasks[m->machine_number], 2) << m->name.chars();
        EXPECT_TRUE(s->step_vector[0]->test(m->machine_number)) << m->name.chars();
    }
    EXPECT_EQ(s->max_machine_tasks[other->machine_number], 3);
    EXPECT_NE(text(s->static_reasons).find("4 machines can run at least 1 tasks per machine, 9 tasks total.\n"),
              std::string::npos);

    // A member whose REQUIREMENTS fail: -9 and no bit; the others keep the
    // copy.
    s->firstNode()->requirements = "(Machine != \"gm.b\")";
    build(s, looked, copied);
    EXPECT_EQ(s->max_machine_tasks[alike[1]->machine_number], Scheduler::MAP_REQ_NOT_MET);
    EXPECT_FALSE(s->step_vector[0]->test(alike[1]->machine_number));
    EXPECT_EQ(s->max_machine_tasks[alike[2]->machine_number], 2);
    EXPECT_TRUE(s->step_vector[0]->test(alike[2]->machine_number));
    EXPECT_EQ(s->machine_usable, 3);
    s->firstNode()->requirements = "";

    // A host list: every machine is looked at by itself.
    cmStep* hosts = make_step("gm.2.0");
    hosts->hostList.insert(string("gm.c"));
    hosts->firstNode()->hostIndex = 0;
    build(hosts, looked, copied);
    EXPECT_EQ(looked, 4);
    EXPECT_EQ(copied, 0);
    EXPECT_TRUE(hosts->step_vector[0]->test(alike[2]->machine_number));
    EXPECT_FALSE(hosts->step_vector[0]->test(alike[0]->machine_number));

    // A pending member neither gives nor takes a copy.
    g->lock("test");
    g->setPending(alike[0]);
    g->unlock("test");
    build(s, looked, copied);
    EXPECT_EQ(looked, 3);
    EXPECT_EQ(copied, 1);
    g->lock("test");
    g->unsetPending(alike[0]);
    g->unlock("test");

    // A member taken off the server path (marked down) gets no copy and
    // does not count among the usable machines.
    cmMachine* gone = alike[2];
    daemon_object().serverpath.dequeue(gone);
    s->max_machine_tasks[gone->machine_number] = 0;
    build(s, looked, copied);
    EXPECT_EQ(copied, 1);
    EXPECT_EQ(s->max_machine_tasks[gone->machine_number], 0);
    EXPECT_FALSE(s->step_vector[0]->test(gone->machine_number));
    EXPECT_EQ(s->machine_usable, 3);
    EXPECT_TRUE(daemon_object().serverpath.enqueue(gone, gone));

    daemon_object().releaseMachineGroups();
    s->rel_ref("test");
    hosts->rel_ref("test");
}

TEST_F(SchedulerMap, BitVectorsAlwaysCoverEveryMachineNumber)
{
    load_config("", "");
    cm& d = daemon_object();
    // Lengths are counted from a multiple of 32 above every number handed
    // out so far, so the case reads as for a fresh daemon.
    const int base = (d.nextMachineNumber / 32 + 1) * 32;
    Hard h;
    cmMachine* low = onServerPath(make_machine("bits.low", 1));
    cmMachine* high = onServerPath(make_machine("bits.high", 1));
    // The numbers are given back before the machines go, so each leaves
    // the daemon's table of machines by number where it was filed.
    const int lowNumber = low->machine_number;
    const int highNumber = high->machine_number;
    low->machine_number = base - 20;
    high->machine_number = base - 1;

    struct Case {
        const char* what;
        int machines;         // MachineNumber at the build
        int bitsBefore;       // the scheduler's NumberOfBits before it
        int vectorAfter;      // the step's vector length after it
        int bitsAfter;
    };
    cmStep* s = make_step("bits.1.0");
    const Case keep[] = {
        {"a build below the length makes vectors of it", base - 12, base, base, base},
        {"MachineNumber equal to the length keeps the vectors", base, base, base, base},
        {"one machine more recreates them 32 longer", base + 1, base, base + 32, base + 32},
    };
    for (const Case& c : keep) {
        SCOPED_TRACE(c.what);
        d.nextMachineNumber = c.machines;
        h.NumberOfBits = c.bitsBefore;
        ASSERT_TRUE(h.map_is_stale(s) || c.machines == base - 12);
        h.do_create_vector_map(s);
        EXPECT_EQ(s->step_vector[0]->size(), c.vectorAfter);
        EXPECT_EQ(h.NumberOfBits, c.bitsAfter);
        EXPECT_EQ(s->map_length, c.machines);
        EXPECT_TRUE(s->step_vector[0]->test(high->machine_number));
    }

    // A first build at MachineNumber equal to the length already raises it.
    cmStep* fresh = make_step("bits.2.0");
    d.nextMachineNumber = base;
    h.NumberOfBits = base;
    h.do_create_vector_map(fresh);
    EXPECT_EQ(h.NumberOfBits, base + 32);
    EXPECT_EQ(fresh->step_vector[0]->size(), base + 32);

    // A step whose vectors were made before another step raised the
    // length gets vectors that cover the new machine numbers.
    cmStep* older = make_step("bits.3.0");
    d.nextMachineNumber = base - 12;
    h.NumberOfBits = base;
    h.do_create_vector_map(older);
    ASSERT_EQ(older->step_vector[0]->size(), base);
    d.nextMachineNumber = base + 40;
    h.do_create_vector_map(fresh);      // raises NumberOfBits past base + 40
    ASSERT_GT(h.NumberOfBits, base + 40);
    cmMachine* newer = onServerPath(make_machine("bits.new", 1));
    const int newerNumber = newer->machine_number;
    newer->machine_number = base + 35;
    h.do_create_vector_map(older);
    EXPECT_GE(older->step_vector[0]->size(), base + 40);
    EXPECT_TRUE(older->step_vector[0]->test(base + 35));
    EXPECT_EQ(older->max_machine_tasks[base + 35], 1);

    for (cmStep* x : {s, fresh, older})
        x->rel_ref("test");
    low->machine_number = lowNumber;
    high->machine_number = highNumber;
    newer->machine_number = newerNumber;
}

TEST_F(SchedulerMap, UnchangedMachinesKeepTheirCachedResult)
{
    load_config("", "");
    Hard h;
    cmMachine* a = onServerPath(make_machine("keep.a", 2));
    cmStep* s = make_step("keep.1.0");
    h.create_vector_map(s);
    ASSERT_EQ(s->max_machine_tasks[a->machine_number], 2);
    // The machine did not report since: the next build keeps its count
    // even though its class offers more now.
    a->runclasses["c1"].max = 5;
    a->max_starters = 8;
    a->timeStamp = s->map_time - 1;
    h.do_create_vector_map(s);
    EXPECT_EQ(s->max_machine_tasks[a->machine_number], 2);
    // A report in the same second as the build counts as a change.
    a->timeStamp = s->map_time;
    h.do_create_vector_map(s);
    EXPECT_EQ(s->max_machine_tasks[a->machine_number], 5);
    s->rel_ref("test");
}

// Steps whose nodes are not all alike: a host list examines on a machine
// only the nodes placed on it, a task geometry qualifies a machine for its
// largest node that fits, and the steps of a coschedule group each get a
// map of their own.
TEST_F(SchedulerMap, HostListTaskGeometryAndCoscheduledMaps)
{
    load_config("", "");
    Hard h;
    cmMachine* a = onServerPath(make_machine("shapes.a", 4));
    cmMachine* b = onServerPath(make_machine("shapes.b", 4));
    cmMachine* c = onServerPath(make_machine("shapes.c", 4));

    // Two nodes on hosts shapes.b and shapes.a; shapes.c is named by none.
    cmStep* hosts = make_step("shapes.1.0");
    Node* second = add_node(hosts, 1);
    hosts->hostList.insert(string("shapes.b"));
    hosts->hostList.insert(string("shapes.a"));
    hosts->firstNode()->hostIndex = 0;
    second->hostIndex = 1;
    h.create_vector_map(hosts);
    EXPECT_TRUE(hosts->step_vector[0]->test(b->machine_number));
    EXPECT_FALSE(hosts->step_vector[0]->test(a->machine_number));
    EXPECT_TRUE(hosts->step_vector[1]->test(a->machine_number));
    EXPECT_FALSE(hosts->step_vector[1]->test(b->machine_number));
    EXPECT_EQ(hosts->max_machine_tasks[c->machine_number], 0);
    EXPECT_FALSE(hosts->step_vector[0]->test(c->machine_number) || hosts->step_vector[1]->test(c->machine_number));

    // A geometry of a 6-task node and a 3-task one: the 4-starter machines
    // qualify for the second, largest first.
    cmStep* geo = make_step("shapes.2.0", 6);
    add_node(geo, 3);
    geo->taskGeometryCount = 2;
    h.create_vector_map(geo);
    ASSERT_EQ(geo->step_vector.size(), 1u);
    EXPECT_TRUE(geo->step_vector[0]->test(a->machine_number));
    ASSERT_GT(static_cast<int>(geo->node_qualified.size()), a->machine_number);
    EXPECT_EQ(geo->node_qualified[a->machine_number], 1);

    // A coschedule group of three: asking for one builds all three maps.
    cmJob* job = new cmJob("shapes.job");
    job->get_ref("test");
    std::vector<cmStep*> group;
    for (int i = 0; i < 3; i++) {
        std::string id = "shapes.job." + std::to_string(i);
        cmStep* s = make_step(id.c_str());
        s->stepVars()->flags |= StepVars::COSCHEDULE;
        job->addStep(s);
        group.push_back(s);
    }
    h.create_vector_map(group[0]);
    for (cmStep* s : group) {
        EXPECT_GT(s->map_time, 0) << s->id().chars();
        EXPECT_EQ(s->machine_usable, 3) << s->id().chars();
    }
    for (cmStep* s : group)
        s->rel_ref("test");
    job->rel_ref("test");
    hosts->rel_ref("test");
    geo->rel_ref("test");
}

// A user's REQUIREMENTS and a machine's START are each read as one
// expression of their own: text that closes the expression early cannot
// turn it true, and a long text is read whole.
TEST_F(SchedulerMap, UserExpressionsAreReadWholeAndAlone)
{
    load_config("", "");
    Hard h;
    cmMachine* m = onServerPath(make_machine("expr.m", 2));
    // Longer than any fixed statement buffer; the end decides.
    const std::string pad(30000, ' ');
    std::string longTrue = "(1 == 1" + pad + ")";
    std::string longFalse = "(1 == 1)" + pad + " && (1 == 2)";
    struct Row {
        const char* what;
        std::string text;
        bool met;
    } rows[] = {
        {"plain true", "(1 == 1)", true},
        {"closing early and adding an alternative", "(1 == 2)) || ((1 == 1)", false},
        {"a long true text", longTrue, true},
        {"a long text false at its end", longFalse, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmStep* s = make_step("expr.1.0");
        s->firstNode()->requirements = r.text.c_str();
        {
            // The text as evaluated is traced once per test.
            LogCapture trace(D_NEGOTIATE);
            EXPECT_EQ(m->checkStepRequirements(s) == 0, r.met);
            EXPECT_EQ(trace.count("requirement str REQUIREMENTS = (" + r.text + ") "), 1);
        }

        string start("START = ");
        start += r.text.c_str();
        m->currentRunpolicy->expressions.clear();
        m->currentRunpolicy->expressions.insert(start);
        s->firstNode()->requirements = "";
        {
            // No text: met, and nothing traced.
            LogCapture trace(D_NEGOTIATE);
            EXPECT_EQ(m->checkStepRequirements(s), 0);
            EXPECT_EQ(trace.count("requirement str"), 0);
        }
        string reasons;
        EXPECT_EQ(h.check_machine(s, m, false, reasons) == 0, r.met) << text(reasons).substr(0, 200);
        s->rel_ref("test");
    }
    m->currentRunpolicy->expressions.clear();
}

TEST_F(SchedulerMap, ANewStepOfTheSameShapeTakesTheAnswersOfMachinesThatDidNotChange)
{
    load_config("", "");
    Hard h;
    cmMachine* a = onServerPath(make_machine("shape.a", 2));
    cmMachine* b = onServerPath(make_machine("shape.b", 2));
    cmMachine* c = onServerPath(make_machine("shape.c", 2));
    for (cmMachine* m : {a, b, c})
        m->timeStamp = m->change_time = 0;
    cmStep* first = make_step("shape.1.0");
    h.create_vector_map(first);
    ASSERT_EQ(first->max_machine_tasks[a->machine_number], 2);
    ASSERT_EQ(first->machine_usable, 3);
    // Afterwards every machine offers more, but only b reports and c is
    // stamped as changed: a keeps the answer of its last evaluation.
    for (cmMachine* m : {a, b, c})
        m->runclasses["c1"].max = m->max_starters = 6;
    b->timeStamp = first->map_time;
    h.inform_changes(c);
    h.domain_changed_time = first->map_time - 1;   // only c's stamp moved
    struct Row {
        const char* what;
        int tasks;
        int a, b, c;
    } rows[] = {
        {"same shape", 1, 2, 6, 6},
        {"another shape is evaluated afresh", 3, 6, 6, 6},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmStep* s = make_step("shape.2.0", r.tasks);
        h.create_vector_map(s);
        EXPECT_EQ(s->max_machine_tasks[a->machine_number], r.a);
        EXPECT_EQ(s->max_machine_tasks[b->machine_number], r.b);
        EXPECT_EQ(s->max_machine_tasks[c->machine_number], r.c);
        for (cmMachine* m : {a, b, c})
            EXPECT_TRUE(s->step_vector[0]->test(m->machine_number)) << m->name.chars();
        s->rel_ref("test");
    }
    // A domain change or a new configuration makes every kept answer stale.
    h.inform_changes(nullptr);
    cmStep* after = make_step("shape.3.0");
    h.create_vector_map(after);
    EXPECT_EQ(after->max_machine_tasks[a->machine_number], 6);
    a->runclasses["c1"].max = 1;
    h.domain_changed_time = 1;
    load_config("", "");
    cmStep* reread = make_step("shape.4.0");
    h.create_vector_map(reread);
    EXPECT_EQ(reread->max_machine_tasks[a->machine_number], 1);
    for (cmStep* s : {first, after, reread})
        s->rel_ref("test");
}

TEST_F(SchedulerMap, StepsWhoseMapsGiveTheSameReasonsHoldOneCopyOfThem)
{
    load_config("", "");
    Hard h;
    onServerPath(make_machine("same.a", 2));
    onServerPath(make_machine("same.b", 2));
    cmStep* one = make_step("same.1.0");
    cmStep* two = make_step("same.2.0");
    cmStep* wide = make_step("same.3.0", 3);   // three tasks: other figures
    for (cmStep* s : {one, two, wide})
        h.create_vector_map(s);
    EXPECT_EQ(text(one->static_reasons), "Minimum initiators needed: 1 per machine, 1 total.\n"
                                         "2 machines can run at least 1 tasks per machine, 4 tasks total.\n");
    EXPECT_EQ(one->static_reasons.chars(), two->static_reasons.chars());
    EXPECT_NE(text(wide->static_reasons), text(one->static_reasons));
    // The next map of one step changes only its own reasons.
    two->static_reasons += "extra\n";
    EXPECT_EQ(text(one->static_reasons).find("extra"), std::string::npos);
    h.create_vector_map(two);
    EXPECT_EQ(text(two->static_reasons), text(one->static_reasons));
    for (cmStep* s : {one, two, wide})
        s->rel_ref("test");
}

TEST_F(SchedulerMap, AStepsFirstMapTakesTheWholeMapOfItsShapeWhileNothingItReadsChanged)
{
    load_config("", "");
    // Nothing traced: a traced map writes its lines per machine.
    log.reset(new TempLogFile(prefix, D_ALWAYS, 0));
    Hard h;
    std::vector<cmMachine*> alike;
    cmMachine* other = nullptr;
    cmMachineGroup* g = grouped(h, "whole", alike, other);
    ASSERT_NE(g, nullptr);
    const std::vector<cmMachine*> all = {alike[0], alike[1], alike[2], other};
    // Every answer is evaluated again (never kept per machine), so a step
    // that shows the old starters took the map of the step before it.
    auto offer = [&](int alikeStarters, int otherStarters) {
        for (cmMachine* m : all) {
            const int n = m == other ? otherStarters : alikeStarters;
            m->runclasses["c1"].max = m->max_starters = n;
            m->timeStamp = INT_MAX;
        }
    };
    int made = 0;
    auto build = [&](const char* requirements = "") {
        cmStep* s = make_step(("whole." + std::to_string(++made) + ".0").c_str());
        s->firstNode()->requirements = requirements;
        h.create_vector_map(s);
        return s;
    };
    struct Row {
        const char* what;
        std::function<void()> change;
        const char* requirements;
        int alikeSeen, otherSeen;
    } rows[] = {
        {"nothing changed: the map of the step before", [] {}, "", 2, 3},
        {"a change the scheduler is told of", [&] { h.inform_changes(other); }, "", 6, 7},
        {"a group member marked pending",
         [&] {
             g->lock("test");
             g->setPending(alike[2]);
             g->unsetPending(alike[2]);
             g->unlock("test");
         },
         "", 6, 7},
        {"a machine off the server path", [&] { daemon_object().serverpath.dequeue(other); }, "", 6, 0},
        {"a new configuration", [&] { load_config("", ""); }, "", 6, 7},
        {"REQUIREMENTS are evaluated per machine", [] {}, "(Machine != \"whole.x\")", 6, 7},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        offer(2, 3);
        cmMachine::mapInputChanged();   // the step before builds its own
        cmStep* before = build(r.requirements);
        offer(6, 7);
        r.change();
        cmStep* s = build(r.requirements);
        for (cmMachine* m : alike) {
            EXPECT_EQ(s->max_machine_tasks[m->machine_number], r.alikeSeen) << m->name.chars();
            EXPECT_TRUE(s->step_vector[0]->test(m->machine_number)) << m->name.chars();
        }
        if (r.otherSeen > 0) {
            EXPECT_EQ(s->max_machine_tasks[other->machine_number], r.otherSeen);
        }
        EXPECT_EQ(s->machine_usable, r.otherSeen > 0 ? 4 : 3);
        if (r.alikeSeen == 2) {
            EXPECT_EQ(text(s->static_reasons), text(before->static_reasons));
            EXPECT_EQ(s->map_time, before->map_time);
        }
        if (r.otherSeen == 0) {
            EXPECT_TRUE(daemon_object().serverpath.enqueue(other, other));
        }
        before->rel_ref("test");
        s->rel_ref("test");
    }

    // A map that refused a machine names it in its reasons: it is built
    // afresh for the next step.
    offer(2, 3);
    other->runclasses.erase("c1");
    h.inform_changes(other);
    cmStep* refused = build();
    EXPECT_EQ(refused->max_machine_tasks[other->machine_number], Scheduler::MAP_NO_CLASS);
    offer(6, 7);
    other->runclasses.erase("c1");
    cmStep* next = build();
    EXPECT_EQ(next->max_machine_tasks[alike[0]->machine_number], 6);
    EXPECT_EQ(next->max_machine_tasks[other->machine_number], Scheduler::MAP_NO_CLASS);
    for (cmStep* s : {refused, next})
        s->rel_ref("test");
    daemon_object().releaseMachineGroups();
}

// ---------------------------------------------------------------- the cluster-wide check

TEST_F(SchedulerMap, GlobalCheckAgainstFreeMachinesInitiatorsAndLimits)
{
    load_config("", "u: type = user\n\tmax_total_tasks = 6\n"
                    "zero: type = user\n\tmaxjobs = 0\n");
    cm& d = daemon_object();
    Hard h;
    ClassRec* c1 = d.do_get_class("c1");
    GroupLimits gl;
    gl.max_total_tasks = 4;
    GroupRec g("g", gl);
    struct Row {
        const char* what;
        int tasks, instances;
        int freeMachines, freeInitiators;
        int groupTasksInUse, userTasksInUse;
        const char* user;
        bool bypassed;
        const char* reason;
        long long code;
        int blocking;
        int scheddPlanned = -1;   // >= 0: a job queue daemon of limit 1 with that many steps planned
    } rows[] = {
        {"minimum tasks equal to the free initiators pass", 2, 1, 1, 2, 0, 0, "u", false, nullptr, 0, 0},
        {"a blocking step is only capped by the machines", 1, 2, 1, 8, 0, 0, "u", false, nullptr, 0,
         StepVars::BLOCKING_UNLIMITED},
        {"one task more than the free initiators", 3, 1, 1, 2, 0, 0, "u", true,
         "Not enough class initiators to start step glob.1.0, initiators available = 2, initiators needed = 3\n", 714, 0},
        {"more nodes than machines with free initiators", 1, 2, 1, 8, 0, 0, "u", true,
         "Not enough machines to start step glob.1.0, available = 1, needed = 2\n", 714, 0},
        {"reserved plus minimum equal to the group's max_total_tasks pass", 2, 1, 1, 8, 2, 0, "u", false, nullptr, 0, 0},
        {"one more over the group's max_total_tasks", 3, 1, 1, 8, 2, 0, "u", true,
         "max_total_tasks(4) exceeded for group g. 2 in use, 3 needed for this step.\n", 0, 0},
        {"the user's max_total_tasks", 2, 1, 1, 8, 0, 5, "u", true,
         "max_total_tasks(6) exceeded for user u. 5 in use, 2 needed for this step.\n", 0, 0},
        {"maxjobs 0 is reached at once", 1, 1, 1, 8, 0, 0, "zero", true,
         "maxjobs=0 is exceeded for user zero: 0 is running, 0 is reserved.\n", 0, 0},
        {"the job queue daemon's limit counts the steps planned, not only those running", 1, 1, 1, 8, 0, 0, "u", true,
         "max_jobs_scheduled=1 is exceeded on Schedd machine glob.sched: 0 is running, 1 is reserved.\n", 0, 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmStep* s = make_step("glob.1.0", r.tasks, r.instances);
        s->stepVars()->blocking = r.blocking;
        s->group_rec = &g;
        cmJob* j = new cmJob("glob.1");
        j->get_ref("test");
        Credential* cr = new Credential();
        cr->uname = r.user;
        j->credential(*cr);
        j->addStep(s);
        cmMachine* schedd = nullptr;
        if (r.scheddPlanned >= 0) {
            schedd = dynamic_cast<cmMachine*>(Machine::get_machine("glob.sched"));
            ASSERT_NE(schedd, nullptr);
            j->scheddHost(string("glob.sched"));
            schedd->max_jobs_scheduled = 1;
            schedd->steps_scheduled.setReal(0);
            schedd->steps_scheduled.increaseVirtual(r.scheddPlanned);
        }
        c1->num_node_avail.setReal(r.freeMachines);
        c1->num_init_avail.setReal(r.freeInitiators);
        g.cur_total_tasks.setReal(r.groupTasksInUse);
        UserRec u(r.user);
        u.cur_total_tasks.setReal(r.userTasksInUse);
        s->user_rec = &u;
        StepScheduleResult::setupScheduleResult(s);
        int maxNodes = INT_MAX, maxTasks = INT_MAX;
        string reasons;
        EXPECT_EQ(h.globalResource_check(s, maxNodes, maxTasks, reasons), r.bypassed);
        EXPECT_LE(maxNodes, r.freeMachines);
        if (r.reason) {
            EXPECT_NE(text(reasons).find(r.reason), std::string::npos) << text(reasons);
            EXPECT_NE(text(reasons).find("Global resources could not meet the minimum nodes and/or tasks requirements"),
                      std::string::npos);
        } else {
            EXPECT_TRUE(reasons.empty()) << text(reasons);
        }
        ASSERT_NE(StepScheduleResult::_current_schedule_result, nullptr);
        EXPECT_EQ(StepScheduleResult::_current_schedule_result->code, r.code);
        // The same failure met twice adds its text once.
        string again = reasons;
        maxNodes = maxTasks = INT_MAX;
        h.globalResource_check(s, maxNodes, maxTasks, again);
        EXPECT_EQ(text(again), text(reasons));
        StepScheduleResult::transferScheduleResult(s);
        s->group_rec = nullptr;
        s->user_rec = nullptr;
        if (schedd != nullptr) {
            schedd->max_jobs_scheduled = -1;
            schedd->steps_scheduled.setReal(0);
            schedd->rel_ref(nullptr);
        }
        j->rel_ref("test");
        s->rel_ref("test");
    }
    c1->num_node_avail.setReal(0);
    c1->num_init_avail.setReal(0);
}

TEST_F(SchedulerMap, QuotasTheWallClockLimitAndADownDaemon)
{
    load_config("", "zero: type = user\n\tmaxjobs = 0\n");
    Hard h;
    cmStep* s = make_step("quota.1.0");
    cmJob* j = new cmJob("quota.1");
    j->get_ref("test");
    Credential* cr = new Credential();
    cr->uname = "zero";
    j->credential(*cr);
    j->addStep(s);

    // maxjobs 0: no step can ever run, and the map says so.
    string reasons;
    EXPECT_EQ(h.check_global_quotas(s, reasons), -1);
    EXPECT_TRUE(s->stepFlags & Scheduler::USER_MAXJOBS);
    EXPECT_EQ(h.getMaxTasksPossibleOnCluster(s), 0);
    EXPECT_NE(text(s->static_reasons).find("maxjob = 0 for user zero\n"), std::string::npos);
    h.create_vector_map(s);
    EXPECT_EQ(s->machine_usable, 0);
    EXPECT_NE(text(s->static_reasons).find("The total resources in the cluster is not enough to run this step.\n"),
              std::string::npos);

    // No wall-clock limit.
    cr->uname = "someone";
    s->stepVars()->wallClockLimit.make().hard = -1;
    reasons = "";
    EXPECT_EQ(h.check_global_quotas(s, reasons), -1);
    EXPECT_EQ(text(reasons), "Step is not scheduled because wall_clock_limit is not specified.\n");
    // Hold-and-defer plans nothing ahead: it needs no limit.
    {
        HoldandDefer hd;
        reasons = "";
        EXPECT_EQ(hd.check_global_quotas(s, reasons), 0);
        EXPECT_EQ(text(reasons), "");
    }

    // A step of a daemon marked down waits with the reason; the daemon
    // goes on.
    s->stepVars()->wallClockLimit.make().hard = 60;
    s->stepFlags |= Step::SCHEDD_DOWN_MARK;
    reasons = "";
    EXPECT_EQ(h.check_global_quotas(s, reasons), -1);
    EXPECT_EQ(text(reasons), "Schedd for step quota.1.0 is not available.\n");
    j->rel_ref("test");
    s->rel_ref("test");
}

TEST_F(SchedulerMap, StartClassConstraintsOfARule)
{
    StartClassRule rule;
    rule.names = {"A", "avaduzozes", "A"};
    rule.limits = {2, 4, 3};
    int all = 0, own = 0;
    EXPECT_TRUE(Scheduler::getStartClassConstraints(&rule, "A", all, own));
    EXPECT_EQ(all, 4);
    EXPECT_EQ(own, 3);      // a later entry overrides an earlier one
    rule.names = {"B"};
    rule.limits = {1};
    EXPECT_FALSE(Scheduler::getStartClassConstraints(&rule, "A", all, own));
    EXPECT_EQ(all, INT_MAX);
    EXPECT_EQ(own, INT_MAX);
    EXPECT_FALSE(Scheduler::getStartClassConstraints(nullptr, "A", all, own));
}

// ---------------------------------------------------------------- machine check and slots

TEST_F(SchedulerMap, ExtendedMemoryTestCountsFreeRealMemoryAndLargePages)
{
    load_config("VM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n", "");
    Hard h;
    struct Row {
        const char* what;
        long long swap, freeRealMb, pageBytes, freePages, image;
        int largePage;
        int expect;
        const char* reason;
    } rows[] = {
        {"swap and real memory together equal the image", 1024, 1, 0, 0, 2048, 0, 0, nullptr},
        {"negative swap counts as 0", -5, 1, 0, 0, 1025, 0, -1,
         "Sum of swap space (0 KB), and free real memory (1024 KB) of machine mem.m is less than image_size requirement (1025 KB) of Step mem.1.0.\n"},
        {"large pages asked for", 0, 100, 4096, 1, 5, 2, -1,
         "Step mem.1.0 has specified large_page = M. The free Large Page memory (4 KB) of machine mem.m is less than the image_size requirement (5 KB) of step.\n"},
        {"large pages enough", 0, 0, 4096, 2, 8, 2, 0, nullptr},
        {"large pages counted in", 1, 1, 1024, 1, 1027, 1, -1,
         "Sum of swap space (1 KB), free real memory (1024 KB), and free Large Page memory (1 KB) of machine mem.m is less than  image_size requirement (1027 KB) of Step mem.1.0.\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmMachine* m = make_machine("mem.m", 1);
        m->swap_space = r.swap;
        m->free_real_memory = r.freeRealMb;
        m->large_page_size = r.pageBytes;
        m->large_page_free = r.freePages;
        cmStep* s = make_step("mem.1.0");
        s->stepVars()->imageSize = r.image;
        s->stepVars()->largePage = r.largePage;
        string reasons;
        EXPECT_EQ(h.check_machine(s, m, false, reasons), r.expect);
        EXPECT_EQ(text(reasons), r.reason ? r.reason : "");
        s->rel_ref("test");
        m->rel_ref("test");
    }
}

TEST_F(SchedulerMap, AvailabilityTestsComeBeforeMemory)
{
    load_config("", "");
    Hard h;
    cmMachine* m = make_machine("avail.m", 2);
    m->swap_space = 10;
    cmStep* s = make_step("avail.1.0");
    s->stepVars()->imageSize = 20;
    string reasons;
    // A move on the server path pending and too little swap: both reasons.
    m->stateFlags |= cmMachine::SERVERPATH_CHANGE;
    EXPECT_EQ(h.check_machine(s, m, false, reasons), -1);
    EXPECT_EQ(text(reasons), "Machine avail.m is no longer available.\n"
                             "Swap space (10 KB) of avail.m does not meet image_size requirement (20 KB) of Step avail.1.0.\n");
    m->stateFlags &= ~cmMachine::SERVERPATH_CHANGE;
    s->stepVars()->imageSize = 0;
    reasons = "";
    m->exclusive_use = 1;
    EXPECT_EQ(h.check_machine(s, m, false, reasons), -1);
    EXPECT_EQ(text(reasons), "Machine avail.m is being used exclusively by another step.\n");
    // Reused for another fabric: only the adapters are looked at.
    reasons = "";
    EXPECT_EQ(h.check_machine(s, m, true, reasons), 0);
    EXPECT_TRUE(reasons.empty());
    m->exclusive_use = 0;
    s->rel_ref("test");
    m->rel_ref("test");
}

// The adapter tests, in requirement order: a switch adapter that is not
// ready refuses, a failed "sn_single" requirement leaves the decision to
// the adapter usage check (1), any other failure refuses (-1), and a hard
// failure stays whatever a later "sn_single" one gives. Reused machines
// are tested here too.
TEST_F(SchedulerMap, TheAdapterTestsOfTheMachineCheck)
{
    load_config("", "");
    Hard h;
    struct Row {
        const char* what;
        int switchReady;  // -1: no switch adapter
        std::vector<std::pair<const char*, int> > reqs;  // name, subsystem
        int expect;
        const char* reason;
    } rows[] = {
        {"a ready switch adapter", 1, {{"sw0", AdapterReq::US}}, 0, ""},
        {"a switch adapter not ready", 0, {{"sw0", AdapterReq::US}}, -1,
         "Machine ad.m cannot be used: adapter sw0 is not ready\n"},
        {"sn_single on a switch adapter not ready", 0, {{"sn_single", AdapterReq::US}}, 1,
         "Machine ad.m cannot be used: adapter sw0 is not ready\n"},
        {"sn_single without a switch adapter", -1, {{"sn_single", AdapterReq::US}}, 1,
         "Machine ad.m cannot be used: cannot meet the adapter requirement.\n"},
        {"sn_single failing, then another network", -1, {{"sn_single", AdapterReq::US}, {"ib0", AdapterReq::US}}, -1,
         "Machine ad.m cannot be used: cannot meet the adapter requirement.\n"},
        {"another network failing, then sn_single", -1, {{"ib0", AdapterReq::US}, {"sn_single", AdapterReq::US}}, -1,
         "Machine ad.m cannot be used: cannot meet the adapter requirement.\n"},
        {"an IP requirement on a plain adapter is not tested for readiness", -1, {{"en0", AdapterReq::IP}}, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmMachine* m = make_machine("ad.m", 1);
        m->addAdapter(plain_adapter("en0"));
        if (r.switchReady >= 0)
            m->addAdapter(switch_adapter("sw0", 1, r.switchReady));
        cmStep* s = make_step("ad.1.0");
        for (const auto& q : r.reqs) {
            AdapterReq* a = new AdapterReq(q.first, "MPI", q.second, 0, 1, 0);
            a->get_ref(nullptr);
            s->adapterReqs.insert_last(a);
        }
        for (bool reusable : {false, true}) {
            string reasons;
            EXPECT_EQ(h.check_machine(s, m, reusable, reasons), r.expect) << reusable;
            EXPECT_EQ(text(reasons), r.reason) << reusable;
        }
        s->rel_ref("test");
        m->rel_ref("test");
    }
}

TEST_F(SchedulerMap, SlotsAreTheSmallestOfStartersClassAndConsumables)
{
    load_config("", "");
    Hard h;
    cmMachine* m = make_machine("slot.m", 4);
    m->max_starters = 8;
    m->tasks_running = 3;
    m->runclasses["c1"].max = 4;
    m->runclasses["c1"].count = 1;
    m->addResource(new KwResource(string("ConsumableCpus"), 10));
    cmStep* s = make_step("slot.1.0");
    first_task(s)->addResourceReq("ConsumableCpus", 1);
    Machine_Allocation* a = new Machine_Allocation();
    a->machine = m;
    a->get_ref("test");
    EXPECT_EQ(ConsumableResolver::resolveHowManyResources(s->firstNode(), ConsumableResolver::RESOLVE_NOW, m), 10);
    int slots = -1;
    string reasons;
    EXPECT_EQ(h.get_free_machine_slots(s, s->firstNode(), a, slots, false, reasons), 0);
    EXPECT_EQ(slots, 3);

    // Consumables for 2 tasks only.
    first_task(s)->addResourceReq("ConsumableCpus", 5);
    EXPECT_EQ(h.get_free_machine_slots(s, s->firstNode(), a, slots, false, reasons), 0);
    EXPECT_EQ(slots, 2);
    first_task(s)->addResourceReq("ConsumableCpus", 11);
    EXPECT_EQ(h.get_free_machine_slots(s, s->firstNode(), a, slots, false, reasons), -1);
    EXPECT_NE(text(reasons).find("Machine slot.m does not have enough consumable resources.\n"), std::string::npos);

    // Class initiators all in use: refused although starters are free.
    first_task(s)->addResourceReq("ConsumableCpus", 1);
    m->runclasses["c1"].count = 4;
    reasons = "";
    EXPECT_EQ(h.get_free_machine_slots(s, s->firstNode(), a, slots, false, reasons), -1);
    EXPECT_EQ(text(reasons), "Machine slot.m cannot be used: class initiators = 4 for class c1, 4 is in use, 4 is reserved.\n");

    // One instance that exactly fills the free starters is taken, one task
    // more is refused.
    m->runclasses["c1"].max = 8;
    m->runclasses["c1"].count = 0;
    struct Row {
        int tasks;
        int expect;
        const char* reason;
    } rows[] = {{5, 0, nullptr},
                {6, -1, "Machine slot.m cannot be used: MAX_STARTERS = 8, 3 is in use, 3 is reserved, 6 is needed\n"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.tasks);
        cmStep* big = make_step("slot.2.0", r.tasks);
        reasons = "";
        EXPECT_EQ(h.check_resources(big, big->firstNode(), a, false, reasons), r.expect);
        EXPECT_EQ(text(reasons), r.reason ? r.reason : "");
        big->rel_ref("test");
    }

    a->rel_ref("test");
    s->rel_ref("test");
    m->rel_ref("test");
}

// The cycle's inventory gives the data-staging class (its name in any
// case) the machine's free data-staging starters, every other class its
// free ordinary starters.
TEST_F(SchedulerMap, TheInventoryCountsTheDataStagingClassAgainstItsOwnStarters)
{
    load_config("", "");
    struct Row {
        const char* cls;
        int machines, initiators;
    } rows[] = {{"data_stage", 1, 3}, {"DATA_Stage", 1, 3}, {"inv.c", 0, 0}};
    // Each row's machine offers only its own class.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.cls);
        Hard h;
        cmMachine* m = onServerPath(make_machine((std::string("inv.") + r.cls).c_str(), 4, r.cls));
        m->max_starters = 2;
        m->tasks_running.setReal(2);
        m->dstg_max_starters = 3;
        m->dstg_tasks_running.setReal(0);
        initialize(h);
        ClassRec* c = daemon_object().do_get_class(r.cls);
        EXPECT_EQ(c->num_node_avail.getReal(), r.machines);
        EXPECT_EQ(c->num_init_avail.getReal(), r.initiators);
        EXPECT_EQ(c->num_init_avail.getVirtual(0), r.initiators);
    }
}

// ---------------------------------------------------------------- placement by nodes

// The machines of each node of a solution, by name, node by node.
std::vector<std::vector<std::string>> solution(cmStep* s, Accumulator* acc)
{
    std::vector<std::vector<std::string>> out;
    for (int n = 0; n < s->nodeCount(); n++) {
        out.emplace_back();
        UiList<Machine_Allocation>::cursor_t cur = nullptr;
        for (Machine_Allocation* a = acc->run_list[n].next(cur); a != nullptr; a = acc->run_list[n].next(cur))
            out.back().push_back(a->machine->name.chars());
    }
    return out;
}

TEST_F(SchedulerMap, PlacementByNodesTakesMachinesInServerPathOrder)
{
    load_config("", "cm: type = class\n\tmaster_node_requirement = 1\n");
    Hard h;
    std::vector<cmMachine*> ms = oneStarterMachines({"pn.a", "pn.b", "pn.c", "pn.d"});
    initialize(h);

    // Minimum 2, maximum 4, a task limit of 2: the third machine ends the
    // walk and the step goes with two.
    {
        cmStep* s = make_step("pn.1.0");
        s->firstNode()->minInstances = 2;
        s->firstNode()->maxInstances = 4;
        h.create_vector_map(s);
        s->max_cluster_tasks = 2;
        std::unique_ptr<Accumulator> acc(h.do_schedule_step(s, 0));
        ASSERT_NE(acc, nullptr) << text(h.reasons);
        EXPECT_EQ(solution(s, acc.get()), (std::vector<std::vector<std::string>>{{"pn.a", "pn.b"}}));
        EXPECT_EQ(h.minimum_nodes(s, acc.get()), 0);
        s->rel_ref("test");
    }

    // A machine whose planned preemptions free room is met first; the
    // others follow in path order.
    {
        ms[2]->virtuallyPreemptedStepCount = 1;
        cmStep* s = make_step("pn.8.0", 1, 2);
        h.create_vector_map(s);
        std::unique_ptr<Accumulator> acc(h.do_schedule_step(s, 0));
        ASSERT_NE(acc, nullptr) << text(h.reasons);
        EXPECT_EQ(solution(s, acc.get()), (std::vector<std::vector<std::string>>{{"pn.c", "pn.a"}}));
        ms[2]->virtuallyPreemptedStepCount = 0;
        s->rel_ref("test");
    }

    // Three of the four machines busy now: the map takes all four, the
    // walk finds one, and the step is told so.
    {
        for (int i = 0; i < 3; i++)
            ms[i]->tasks_running = 1;
        initialize(h);
        cmStep* s = make_step("pn.9.0", 1, 2);
        h.create_vector_map(s);
        s->max_cluster_tasks_virtual = 100;
        Accumulator acc(1);
        firstAttempt(h, acc);
        h.clear_reasons();
        EXPECT_EQ(h.schedule_by_nodes(s, &acc, 0, 0), -1);
        EXPECT_NE(text(h.reason_text()).find("Not enough machines to start step pn.9.0, available = 1, needed = 2\n"),
                  std::string::npos)
            << text(h.reason_text());
        for (int i = 0; i < 3; i++)
            ms[i]->tasks_running = 0;
        initialize(h);
        s->rel_ref("test");
    }

    // Five machines asked for, four there: refused before the walk. A
    // scale-across step is walked all the same and keeps the four, and no
    // other fabric is tried for it (four reusable, five needed).
    for (bool across : {false, true}) {
        SCOPED_TRACE(across);
        cmStep* s = make_step(across ? "pn.7.0" : "pn.6.0", 1, 5);
        if (across)
            s->stepVars()->flags |= STEPVARS_SCALE_ACROSS;
        h.create_vector_map(s);
        s->max_cluster_tasks_virtual = 100;
        Accumulator acc(5);
        firstAttempt(h, acc);
        LogCapture fabric(D_NEGOTIATE);
        EXPECT_EQ(h.schedule_by_nodes(s, &acc, 0, 0), -1);
        EXPECT_EQ(acc.run_list[0].count, across ? 4 : 0);
        EXPECT_EQ(fabric.count("No need to try next fabric.") > 0, across);
        s->rel_ref("test");
    }

    // A node of a fixed count over the task limit gives the machine up
    // with a reason; nothing stops.
    {
        cmStep* s = make_step("pn.5.0", 1, 3);
        h.create_vector_map(s);
        s->max_cluster_tasks = 2;
        h.reasons = "";
        EXPECT_EQ(h.do_schedule_step(s, 0), nullptr);
        EXPECT_NE(text(h.reasons).find("Step pn.5.0 cannot use machine pn.c: its tasks would exceed the 2 tasks the step may have now.\n"),
                  std::string::npos)
            << text(h.reasons);
        s->rel_ref("test");
    }

    // A master-node-exclusive machine serves only as the master of a class
    // that needs one; it goes first in the first node's list.
    ms[2]->stateFlags |= cmMachine::MASTER_NODE_EXCLUSIVE;
    ms[2]->runclasses["cm"].max = 1;
    for (cmMachine* m : ms)
        m->runclasses["cm"].max = 1;
    initialize(h);
    {
        cmStep* s = make_step("pn.2.0", 1, 2, "cm");
        h.create_vector_map(s);
        std::unique_ptr<Accumulator> acc(h.do_schedule_step(s, 0));
        ASSERT_NE(acc, nullptr) << text(h.reasons);
        EXPECT_EQ(solution(s, acc.get()), (std::vector<std::vector<std::string>>{{"pn.c", "pn.a"}}));
        s->rel_ref("test");
    }
    {
        cmStep* s = make_step("pn.3.0", 1, 3);   // class c1 needs no master
        h.create_vector_map(s);
        // A step that can start now no longer shows why it waited.
        s->messages(string("Not enough machines to start step pn.3.0.\n"));
        std::unique_ptr<Accumulator> acc(h.do_schedule_step(s, 0));
        ASSERT_NE(acc, nullptr) << text(h.reasons);
        EXPECT_EQ(solution(s, acc.get()), (std::vector<std::vector<std::string>>{{"pn.a", "pn.b", "pn.d"}}));
        string shown;
        EXPECT_EQ(text(s->getMessages(shown)), "");
        s->rel_ref("test");
    }
    ms[2]->stateFlags &= ~cmMachine::MASTER_NODE_EXCLUSIVE;

    // Not shared, two nodes of two machines each: four idle machines are
    // needed. Three idle ones are too few, four are enough. The test is
    // the whole-machine form's alone, and not made when machines are
    // chosen for a reservation.
    const struct {
        const char* id;
        Step::NodeUsage usage;
        bool oneBusy;
        int whatfor;
        const char* reason;
    } idle[] = {
        {"pn.4.0", Step::NOT_SHARED, true, 0,
         "Not enough idle machines to start step pn.4.0 which specified \"node_usage = not_shared\", available = 3, needed = 4\n"},
        {"pn.5.0", Step::SLICE_NOT_SHARED, true, 0, nullptr},
        {"pn.6.0", Step::NOT_SHARED, false, 0, nullptr},
        {"pn.7.0", Step::NOT_SHARED, true, 1, nullptr},
    };
    for (const auto& c : idle) {
        SCOPED_TRACE(c.id);
        ms[3]->steps_running = c.oneBusy ? 1 : 0;
        ms[3]->tasks_running = c.oneBusy ? 1 : 0;
        initialize(h);
        cmStep* s = make_step(c.id, 1, 2);
        Node* second = new Node();
        second->minInstances = second->maxInstances = 2;
        Task* t = new Task();
        t->numTasks = 1;
        second->addTask(t);
        s->addNode(second);
        s->nodeUsage = c.usage;
        h.create_vector_map(s);
        h.reasons = "";
        std::unique_ptr<Accumulator> acc(h.do_schedule_step(s, c.whatfor));
        if (c.reason != nullptr) {
            EXPECT_EQ(acc, nullptr);
            EXPECT_EQ(text(h.reasons), c.reason);
        } else {
            EXPECT_EQ(text(h.reasons).find("idle machines"), std::string::npos) << text(h.reasons);
        }
        s->rel_ref("test");
    }
    ms[3]->steps_running = 0;
}

// Packing, blocking and a host list give a firmly bound step only its
// reservation's machines; a softly bound one may take any.
TEST_F(SchedulerMap, AHostListNodeIsRefusedOnAMachineOfTheOtherMode)
{
    load_config("", "hl.i: type = machine\n\tmachine_mode = interactive\n");
    Hard h;
    oneStarterMachines({"hl.i", "hl.b"});
    initialize(h);
    cmStep* s = make_step("hl.1.0");
    s->mode = Step::PARALLEL;
    s->hostList.insert(string("hl.i"));
    s->hostList.insert(string("hl.b"));
    s->firstNode()->hostIndex = 0;
    h.create_vector_map(s);
    Accumulator acc(1);
    acc.checkHistory[0] = new BitVector(h.NumberOfBits);
    acc.reusable[0] = new BitVector(h.NumberOfBits);
    EXPECT_EQ(h.schedule_by_hostlist(s, &acc, 0, 0), -1);
    EXPECT_NE(text(h.reason_text()).find("Batch step hl.1.0 cannot run on machine hl.i, machine mode is interactive\n"),
              std::string::npos)
        << text(h.reason_text());
    EXPECT_EQ(acc.taskCount(), 0);
    EXPECT_EQ(acc.run_list[0].count, 0);

    // A machine of any other mode takes the node.
    h.clear_reasons();
    s->firstNode()->hostIndex = 1;
    Accumulator other(1);
    other.checkHistory[0] = new BitVector(h.NumberOfBits);
    other.reusable[0] = new BitVector(h.NumberOfBits);
    EXPECT_EQ(h.schedule_by_hostlist(s, &other, 0, 0), 0) << text(h.reason_text());
    EXPECT_EQ(other.run_list[0].count, 1);
    s->rel_ref("test");
}

// The reuse check of a machine for a node, from its three bit maps: a
// machine unusable for the step is refused whatever else was recorded, and
// only a first look marks the machine examined.
TEST_F(SchedulerMap, TheReuseCheckAnswersFromTheMachinesBitMaps)
{
    load_config("", "");
    Hard h;
    cmMachine* m = onServerPath(make_machine("ru.a", 1));
    initialize(h);
    cmStep* s = make_step("ru.1.0");
    const int n = m->machine_number;
    struct Row {
        bool unusable, checked, reusable;
        int answer;
    } rows[] = {
        {true, false, false, -2}, {true, true, true, -2}, {true, true, false, -2}, {false, true, true, 1},
        {false, true, false, -1}, {false, false, false, 0}, {false, false, true, 0},
    };
    // Each look logs the three maps, X for a set bit.
    LogCapture log(D_FULLDEBUG);
    const std::string state = "Machine " + std::to_string(n) +
                              " ru.a bit map state: < unusable, checkHistory[0], reusable[0] > = [";
    for (const Row& r : rows) {
        Accumulator acc(1);
        acc.unusable = new BitVector(h.NumberOfBits);
        acc.checkHistory[0] = new BitVector(h.NumberOfBits);
        acc.reusable[0] = new BitVector(h.NumberOfBits);
        if (r.unusable)
            acc.unusable->set(n);
        if (r.checked)
            acc.checkHistory[0]->set(n);
        if (r.reusable)
            acc.reusable[0]->set(n);
        EXPECT_EQ(h.reuse_check(s, &acc, 0, m), r.answer) << r.unusable << r.checked << r.reusable;
        EXPECT_EQ(acc.checkHistory[0]->test(n) != 0, r.checked || r.answer == 0);
        // A second look at a machine first seen now answers from reusable.
        if (r.answer == 0) {
            EXPECT_EQ(h.reuse_check(s, &acc, 0, m), r.reusable ? 1 : -1);
        }
    }
    EXPECT_EQ(log.count(state + "X,-,-]  for step ru.1.0\n"), 1);
    EXPECT_EQ(log.count(state + "-,X,X]  for step ru.1.0\n"), 2);
    s->rel_ref("test");
}

TEST_F(SchedulerMap, PackingAndTaskGeometryMeetTheMachinesWithPlannedPreemptionsFirst)
{
    load_config("", "");
    Hard h;
    onServerPath(make_machine("pk.a", 4));
    cmMachine* b = onServerPath(make_machine("pk.b", 4));
    b->virtuallyPreemptedStepCount = 1;
    initialize(h);
    cmStep* s = make_step("pk.1.0", 1, 4);
    s->stepVars()->blocking = 1;
    h.create_vector_map(s);
    s->max_cluster_tasks_virtual = 100;
    Accumulator acc(1);
    acc.checkHistory[0] = new BitVector(h.NumberOfBits);
    acc.reusable[0] = new BitVector(h.NumberOfBits);
    // Equal room: the machine the plan frees is filled, the other is not.
    EXPECT_EQ(h.schedule_by_packing(s, &acc, 0, 0), 0) << text(h.reason_text());
    ASSERT_EQ(acc.run_list[0].count, 1);
    UiList<Machine_Allocation>::cursor_t cur = nullptr;
    EXPECT_EQ(acc.run_list[0].next(cur)->machine, b);
    EXPECT_EQ(acc.taskCount(), 4);

    // So does a task geometry's walk: two groups of one task, the machine
    // the plan frees takes the top row.
    cmStep* g = make_step("pk.2.0");
    add_node(g, 1);
    g->taskGeometryCount = 2;
    g->order_task_geometry_nodes();
    h.create_vector_map(g);
    std::unique_ptr<Accumulator> placed(h.do_schedule_step(g, 0));
    ASSERT_NE(placed, nullptr) << text(h.reasons);
    EXPECT_EQ(solution(g, placed.get()), (std::vector<std::vector<std::string>>{{"pk.b"}, {"pk.a"}}));
    g->rel_ref("test");
    b->virtuallyPreemptedStepCount = 0;
    s->rel_ref("test");
}

TEST_F(SchedulerMap, AFirmlyBoundStepIsPlacedOnlyOnItsReservationsMachines)
{
    load_config("", "");
    Hard h;
    std::vector<cmMachine*> ms = oneStarterMachines({"fb.a", "fb.b", "fb.c"});
    initialize(h);
    cm& d = daemon_object();
    cmReservation* r = new cmReservation();
    r->get_ref("test");
    r->id = "fb.1.r";
    // From a while ago for a day: a step's hour ends inside it.
    r->start = static_cast<int>(time(nullptr)) - 100;
    r->duration = 86400;
    r->addMachine(ms[1]);
    r->addMachine(ms[2]);
    string key(r->id);
    d.global_reservation_path.enqueue(r, &key);

    struct Row {
        const char* what;
        int blocking, factor;
        const char* host;   // the one entry of a host list, or none
        const char* refused;   // the reason a firmly bound step gets for fb.a
        const char* logged;
        std::vector<std::string> firm, soft;   // the machines taken
    };
    const Row rows[] = {
        {"packing", StepVars::BLOCKING_UNLIMITED, 0, nullptr, "Machine fb.a is not in reservation fb.1.r.\n",
         "RES(schedule_by_packing): Machine fb.a is not in reservation fb.1.r.\n", {"fb.b", "fb.c"}, {"fb.a", "fb.b"}},
        {"blocking", 2, 1, nullptr, "Machine fb.a is not in reservation fb.1.r.\n",
         "RES(schedule_by_blocking): Machine fb.a is not in reservation fb.1.r.\n", {"fb.b", "fb.c"}, {"fb.a", "fb.b"}},
        {"host list of a reserved machine", 0, 0, "fb.b", nullptr, nullptr, {"fb.b"}, {"fb.b"}},
        {"host list of another machine", 0, 0, "fb.a", "Machine fb.a in hostlist is not in reservation fb.1.r.\n",
         "RES(schedule_by_hostlist): Machine fb.a is not in reservation fb.1.r.\n", {}, {"fb.a"}},
    };
    int n = 0;
    for (const Row& row : rows) {
        for (int method : {Reservation::FIRM_BINDING, Reservation::SOFT_BINDING}) {
            const bool firm = method == Reservation::FIRM_BINDING;
            SCOPED_TRACE(std::string(row.what) + (firm ? ", firm" : ", soft"));
            const std::string id = "fb." + std::to_string(++n) + ".0";
            cmStep* s = make_step(id.c_str(), 1, row.host != nullptr ? 1 : 2);
            s->stepVars()->blocking = row.blocking;
            s->stepVars()->blockingFactor = row.factor;
            if (row.host != nullptr) {
                s->hostList.insert(string(row.host));
                s->firstNode()->hostIndex = 0;
            }
            s->reservation_id = r->id;
            s->reservation_binding_method = method;
            h.create_vector_map(s);
            h.clear_reasons();
            const size_t logged = log->text().size();
            std::unique_ptr<Accumulator> acc(h.do_schedule_step(s, 0));
            const std::vector<std::string>& expected = firm ? row.firm : row.soft;
            const std::string reasons = text(h.reason_text()), lines = log->text().substr(logged);
            if (expected.empty()) {
                EXPECT_EQ(acc, nullptr);
            } else {
                ASSERT_NE(acc, nullptr) << reasons;
                EXPECT_EQ(solution(s, acc.get()), (std::vector<std::vector<std::string>>{expected}));
            }
            if (firm && row.refused != nullptr) {
                EXPECT_NE(reasons.find(row.refused), std::string::npos) << reasons;
                EXPECT_NE(lines.find(row.logged), std::string::npos) << lines;
            } else {
                EXPECT_EQ(reasons.find("is not in reservation"), std::string::npos) << reasons;
                EXPECT_EQ(lines.find("is not in reservation"), std::string::npos) << lines;
            }
            s->rel_ref("test");
        }
    }
    EXPECT_EQ(d.global_reservation_path.dequeue(&key), 1);
    r->rel_ref("test");
}

// A host list entry names the cluster's machine first, then the
// reservation's test, then the server path: a name the cluster does not
// know, a known machine off the path, and (firmly bound) a machine off the
// path that is not the reservation's each get their own reason.
TEST_F(SchedulerMap, AHostListEntryIsLookedUpInTheClusterBeforeTheServerPath)
{
    load_config("", "");
    Hard h;
    std::vector<cmMachine*> ms = oneStarterMachines({"hx.on"});
    initialize(h);
    Machine* known = Machine::get_machine("hx.off");
    ASSERT_NE(dynamic_cast<cmMachine*>(known), nullptr);
    cm& d = daemon_object();
    cmReservation* r = new cmReservation();
    r->get_ref("test");
    r->id = "hx.1.r";
    r->start = static_cast<int>(time(nullptr)) - 100;
    r->duration = 86400;
    r->addMachine(ms[0]);
    string key(r->id);
    d.global_reservation_path.enqueue(r, &key);
    struct Row {
        const char* host;
        int binding;
        const char* reason;
    };
    const Row rows[] = {
        {"hx.none", 0, "Machine hx.none in hostlist is not in the cluster.\n"},
        {"hx.off", 0, "Machine hx.off in hostlist is unavailable.\n"},
        {"hx.off", Reservation::FIRM_BINDING, "Machine hx.off in hostlist is not in reservation hx.1.r.\n"},
        {"hx.on", Reservation::FIRM_BINDING, nullptr},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.host) + (row.binding ? ", firm" : ""));
        const std::string id = "hx." + std::to_string(++n) + ".0";
        cmStep* s = make_step(id.c_str());
        s->mode = Step::PARALLEL;
        s->hostList.insert(string(row.host));
        s->firstNode()->hostIndex = 0;
        if (row.binding != 0) {
            s->reservation_id = r->id;
            s->reservation_binding_method = row.binding;
        }
        h.create_vector_map(s);
        h.clear_reasons();
        Accumulator acc(1);
        acc.checkHistory[0] = new BitVector(h.NumberOfBits);
        acc.reusable[0] = new BitVector(h.NumberOfBits);
        const int rc = h.schedule_by_hostlist(s, &acc, 0, 0);
        const std::string reasons = text(h.reason_text());
        if (row.reason == nullptr) {
            EXPECT_EQ(rc, 0) << reasons;
            EXPECT_EQ(acc.run_list[0].count, 1);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(reasons, row.reason);
            EXPECT_EQ(acc.run_list[0].count, 0);
        }
        s->rel_ref("test");
    }
    EXPECT_EQ(d.global_reservation_path.dequeue(&key), 1);
    r->rel_ref("test");
    known->rel_ref("test");
}

// A host list node on a machine whose adapters could never serve the
// step's requirement is refused by the adapter check, traced as such, with
// the adapter reason; the machine is not marked reusable and no other
// fabric is tried.
TEST_F(SchedulerMap, AHostListNodeFailsTheAdapterCheckAndNoOtherFabricIsTried)
{
    load_config("", "");
    Hard h;
    cmMachine* m = oneStarterMachines({"ha.a"})[0];
    initialize(h);
    cmStep* s = make_step("ha.1.0");
    s->mode = Step::PARALLEL;
    AdapterReq* req = new AdapterReq("sn_single", "MPI", AdapterReq::US, 0, 1, 0);
    req->get_ref(nullptr);
    s->adapterReqs.insert_last(req);
    s->hostList.insert(string("ha.a"));
    s->firstNode()->hostIndex = 0;
    h.create_vector_map(s);
    h.clear_reasons();
    Accumulator acc(1);
    acc.checkHistory[0] = new BitVector(h.NumberOfBits);
    acc.reusable[0] = new BitVector(h.NumberOfBits);
    const size_t logged = log->text().size();
    EXPECT_EQ(h.schedule_by_hostlist(s, &acc, 0, 0), -1);
    const std::string lines = log->text().substr(logged);
    EXPECT_NE(lines.find("Adapter check fails in machine ha.a for step ha.1.0\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("MCM check fails"), std::string::npos) << lines;
    EXPECT_NE(text(h.reason_text()).find("Machine ha.a cannot be used: cannot meet the adapter requirement.\n"),
              std::string::npos)
        << text(h.reason_text());
    EXPECT_EQ(acc.run_list[0].count, 0);
    EXPECT_FALSE(acc.reusable[0]->test(m->machine_number));
    s->rel_ref("test");
}

// Tasks go only to machines no reservation would overlap, a machine
// reused from an earlier fabric attempt (whose checks the collection
// skips) included: its tasks go to the other machine. A host list's node
// on such a machine stays unplaced.
TEST_F(SchedulerMap, NoStrategyGivesTasksToAMachineAReservationWouldOverlap)
{
    load_config("", "");
    Hard h;
    cmMachine* a = onServerPath(make_machine("bo.a", 2));
    cmMachine* b = onServerPath(make_machine("bo.b", 2));
    initialize(h);
    cm& d = daemon_object();
    cmReservation* r = new cmReservation();
    r->get_ref("test");
    r->id = "bo.1.r";
    r->start = static_cast<int>(time(nullptr)) - 100;
    r->duration = 86400;
    string key(r->id);
    d.global_reservation_path.enqueue(r, &key);
    struct Row {
        const char* how;
        int blocking;  // 0: a host list naming bo.a
        bool reused;
        int expect;
    } rows[] = {
        {"blocking", 2, true, 0},
        {"packing", 1, true, 0},
        {"packing", 1, false, 0},
        {"hostlist", 0, false, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.how) + (row.reused ? " reused" : ""));
        cmStep* s = make_step("bo.1.0", 1, 2);
        if (row.blocking != 0) {
            s->stepVars()->blocking = row.blocking;
            s->stepVars()->blockingFactor = 1;
        } else {
            s->hostList.insert(string("bo.a"));
            s->firstNode()->hostIndex = 0;
        }
        h.create_vector_map(s);
        s->max_cluster_tasks_virtual = 100;
        // Held by a reservation from now on, after an earlier attempt found
        // it reusable.
        a->reservation_occupancy.setReal(1, 0);
        Accumulator acc(1);
        acc.checkHistory[0] = new BitVector(h.NumberOfBits);
        acc.reusable[0] = new BitVector(h.NumberOfBits);
        if (row.reused) {
            acc.checkHistory[0]->set(a->machine_number);
            acc.reusable[0]->set(a->machine_number);
        }
        h.clear_reasons();
        const size_t logged = log->text().size();
        const int rc = row.blocking == 2   ? h.schedule_by_blocking(s, &acc, 0, 0)
                       : row.blocking == 1 ? h.schedule_by_packing(s, &acc, 0, 0)
                                           : h.schedule_by_hostlist(s, &acc, 0, 0);
        EXPECT_EQ(rc, row.expect) << text(h.reason_text());
        if (row.expect == 0) {
            ASSERT_EQ(acc.run_list[0].count, 1);
            UiList<Machine_Allocation>::cursor_t cur = nullptr;
            EXPECT_EQ(acc.run_list[0].next(cur)->machine, b);
            EXPECT_EQ(acc.taskCount(), 2);
        } else {
            EXPECT_EQ(acc.run_list[0].count, 0);
        }
        const std::string reasons = text(h.reason_text());
        EXPECT_NE(reasons.find("This step cannot run on machine bo.a because it would overlap with reservation"),
                  std::string::npos)
            << reasons;
        const std::string line =
            "RES(schedule_by_" + std::string(row.how) + "): Step bo.1.0: This step cannot run on machine bo.a";
        EXPECT_NE(log->text().substr(logged).find(line), std::string::npos);
        a->reservation_occupancy.setReal(0, 0);
        s->rel_ref("test");
    }
    EXPECT_EQ(d.global_reservation_path.dequeue(&key), 1);
    r->rel_ref("test");
}

TEST_F(SchedulerMap, FabricAttemptsStartAtTheRotationCounter)
{
    load_config("", "");
    KwCluster* saved = KwConfig::this_cluster;
    KwCluster cluster;
    Vector<unsigned long long> ids(0, 5);
    for (unsigned long long id : {11ULL, 22ULL, 33ULL})
        ids.insert(id);
    cluster.setNetworkIds(ids);
    KwConfig::this_cluster = &cluster;
    Hard h;
    onServerPath(make_machine("fab.a", 2));
    initialize(h);
    // The adapter usage is never met, so every fabric is tried.
    cmStep* s = make_step("fab.1.0");
    AdapterReq* a = new AdapterReq("sn_single", "MPI", AdapterReq::US, 0, 1, 0);
    a->get_ref(nullptr);
    s->adapterReqs.insert_last(a);
    h.create_vector_map(s);
    s->max_machine_tasks.clear();
    s->machine_usable = 1;
    s->step_vector[0]->set(onPath[0]->machine_number);
    s->max_cluster_tasks = 2;
    for (int placement = 0; placement < 2; placement++) {
        SCOPED_TRACE(placement);
        log.reset();
        log.reset(new TempLogFile("vorax-scheduler-fabric", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
        EXPECT_EQ(h.do_schedule_step(s, 0), nullptr);
        std::vector<std::string> tried = lines_with(log->text(), "Attempting fabric number");
        ASSERT_EQ(tried.size(), 3u);
        const char* order[2][3] = {{"11 [0]", "22 [1]", "33 [2]"}, {"22 [0]", "33 [1]", "11 [2]"}};
        for (int k = 0; k < 3; k++)
            EXPECT_NE(tried[k].find(order[placement][k]), std::string::npos) << tried[k];
    }
    EXPECT_EQ(h.fabricCounter, 2u);

    // A requirement naming "sn_all" makes one attempt, on the first id of
    // the list, unless a requirement of another name comes before it: the
    // walk stops at the first other name. The machine's switch adapter
    // meets each requirement's name and adds its network, 99, to the
    // cluster's; its one window cannot serve two requirements, so no
    // fabric places the step and every attempt allowed is made.
    KwSwitchAdapter* sw = new KwSwitchAdapter();
    sw->init(string("sn0"));
    sw->networkId = 99;
    sw->ready = 1;
    sw->windowIds.insert(5);
    sw->windowCount = sw->windowIds.size();
    onPath[0]->addAdapter(sw);
    onPath[0]->initAdapters();
    AdapterReq* all = new AdapterReq("sn_all", "MPI", AdapterReq::US, 0, 1, 0);
    all->get_ref(nullptr);
    const struct {
        std::vector<AdapterReq*> reqs;
        std::vector<const char*> tried;
    } walks[] = {
        {{all}, {"11 [0]"}},
        {{all, a}, {"11 [0]"}},
        {{a, all}, {"99 [0]", "11 [1]", "22 [2]", "33 [3]"}},
    };
    for (const auto& w : walks) {
        SCOPED_TRACE(w.reqs.size() * 10 + (w.reqs[0] == all));
        while (s->adapterReqs.delete_first() != nullptr) {
        }
        for (AdapterReq* r : w.reqs)
            s->adapterReqs.insert_last(r);
        h.fabricCounter = 3;
        log.reset();
        log.reset(new TempLogFile("vorax-scheduler-fabric", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
        std::unique_ptr<Accumulator> placed(h.do_schedule_step(s, 0));
        std::vector<std::string> tried = lines_with(log->text(), "Attempting fabric number");
        ASSERT_EQ(tried.size(), w.tried.size()) << log->text();
        for (size_t k = 0; k < tried.size(); k++)
            EXPECT_NE(tried[k].find(w.tried[k]), std::string::npos) << tried[k];
    }
    while (s->adapterReqs.delete_first() != nullptr) {
    }
    s->adapterReqs.insert_last(a);
    all->rel_ref(nullptr);
    onPath[0]->adapters().delete_elem(sw);
    onPath[0]->initAdapters();
    sw->rel_ref(nullptr);

    // Without network ids a user-space requirement finds no fabric to try,
    // while a step whose requirements are all IP needs none: one attempt.
    cluster.setNetworkIds(Vector<unsigned long long>(0, 5));
    for (int subsystem : {AdapterReq::US, AdapterReq::IP}) {
        SCOPED_TRACE(subsystem);
        a->subsystem = subsystem;
        log.reset();
        log.reset(new TempLogFile("vorax-scheduler-fabric", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
        h.do_schedule_step(s, 0);
        EXPECT_EQ(lines_with(log->text(), "Attempting fabric number").size(), subsystem == AdapterReq::IP ? 1u : 0u)
            << log->text();
    }
    KwConfig::this_cluster = saved;
    s->rel_ref("test");
}

TEST_F(SchedulerMap, ExpectedEndTimesAreComputedIn64BitsAndSaturate)
{
    virtual_spaces().startCycle(1000);
    cmStep* s = make_step("end.1.0");
    s->stepVars()->wallClockLimit.make().hard = 3600;
    EXPECT_EQ(s->expectedWallClockRemaining(), 3605);
    EXPECT_EQ(s->expectedEndTime(1000), 4605);
    EXPECT_EQ(s->expectedEndTime(2147483000L), 2147483647L);
    EXPECT_TRUE(s->willEndBy(4605));
    EXPECT_FALSE(s->willEndBy(4604));
    EXPECT_TRUE(s->overlapsTimeRegion(4604, 5000));
    EXPECT_FALSE(s->overlapsTimeRegion(4605, 5000));
    EXPECT_FALSE(s->overlapsTimeRegion(0, 1000));     // starts when the region ends
    Hard h;
    EXPECT_EQ(h.computeLastInterferingVirtualSpace(s), 0);

    // No limit: it may run for ever, and nothing wraps.
    s->stepVars()->wallClockLimit.make().hard = -1;
    EXPECT_EQ(s->expectedWallClockRemaining(), 2147483647);
    EXPECT_EQ(s->expectedEndTime(5), 2147483647L);
    EXPECT_FALSE(s->willEndBy(2147483646L));

    s->expected_end_time = 2147483000;
    s->adj_expected_end_time(1000);
    EXPECT_EQ(s->expected_end_time, 2147483647);
    s->soft_limit_end_time = 10;
    s->adj_soft_limit_end_time(5);
    EXPECT_EQ(s->soft_limit_end_time, 15);
    s->rel_ref("test");
}

}  // namespace
