// The local start of an order from the tree: the job is cut down to this
// machine's part and to the step being started before that step is taken.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "foundation/concurrency/semaphore.h"
#include "foundation/objects/attributed_list.h"
#include "job_step_ids.h"
#include "kwapi/spool/element_datum.h"
#include "kwapi/trans/hierarchical_communique.h"
#include "kwapi/trans/hierarchical_data.h"
#include "protocol/local_job_start_transaction.h"
#include "protocol/startd_job_start_order.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/kw_machine.h"

namespace {

KwMachine* machine(const char* name) { return dynamic_cast<KwMachine*>(Machine::get_machine(name)); }

// A job of one step over three nodes: the first runs on two machines, the
// others on one each.
Job* three_node_job()
{
    Job* job = new Job();
    job->id(string("tjs-a.example.7"));
    Step* st = new Step();
    job->addStep(st);
    st->setId(string("tjs-a.example.7.0"));
    const std::vector<std::vector<const char*>> nodes = {
        {"tjs-a.example", "tjs-d.example"}, {"tjs-b.example"}, {"tjs-c.example"}};
    for (const auto& machines : nodes) {
        Node* n = new Node();
        st->addNode(n);
        for (const char* m : machines) n->addMachine(*machine(m));
    }
    st->refreshMachineList();
    return job;
}

std::vector<std::string> node_machines(Node* n)
{
    std::vector<std::string> names;
    UiLink<AttributedList<KwMachine, NodeMachineUsage>::AttributedAssociation>* cur = nullptr;
    while (auto* a = n->machineList().associations.next(cur)) names.push_back(a->object->name.chars());
    return names;
}

// Routes the job as the transaction trims it for local and the step
// stepId and rebuilds it.
Job* trimmed(Job* full, const char* local, const char* stepId = "tjs-a.example.7.0")
{
    HierarchicalCommunique hc(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
    LocalJobStartTransaction t(nullptr, full, nullptr, hc);
    t.localName = local;
    t.stepId = stepId;
    struct Forward : RouteFilter {
        LocalJobStartTransaction& t;
        explicit Forward(LocalJobStartTransaction& x) : t(x) {}
        int enableRoute(Element* e) override { return t.enableRoute(e); }
    } filter(t);
    datum d{nullptr, 0};
    {
        RouteFilter::Scope scope(&filter);
        EXPECT_EQ(0, encode_element_datum(full, StartdJobStartOrder::START_ORDER_ROUTE, d));
    }
    Job* out = Job::createNew();
    EXPECT_EQ(0, decode_element_datum(out, StartdJobStartOrder::START_ORDER_ROUTE, d));
    free(d.dptr);
    return out;
}

}  // namespace

TEST(LocalJobStartTransaction, AThreeNodeJobKeepsOnlyThisMachinesNodeAndMachine)
{
    struct Case {
        const char* local;
        std::vector<std::vector<std::string>> nodes;   // the machines of each node kept
        std::vector<std::string> statuses;             // the step's machines kept
    };
    const std::vector<Case> cases = {
        {"tjs-b.example", {{"tjs-b.example"}}, {"tjs-b.example"}},
        {"tjs-c", {{"tjs-c.example"}}, {"tjs-c.example"}},   // a short name is the machine too
        // The second machine of a node: the node travels with that machine only.
        {"tjs-d.example", {{"tjs-d.example"}}, {"tjs-d.example"}},
        {"tjs-z.example", {}, {}},
    };
    Job* full = three_node_job();
    full->get_ref(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        Job* out = trimmed(full, c.local);
        out->get_ref(nullptr);
        UiLink<JobStep>* cur = nullptr;
        Step* st = out->getFirstJobStep(cur);
        ASSERT_NE(nullptr, st);
        EXPECT_STREQ("tjs-a.example.7.0", st->id().chars());
        ASSERT_EQ(static_cast<int>(c.nodes.size()), st->nodeCount());
        if (!c.nodes.empty()) {
            EXPECT_EQ(c.nodes[0], node_machines(st->firstNode()));
        }
        std::vector<std::string> statuses;
        Step::MachineCursor mc = nullptr;
        for (KwMachine* m = st->getFirstMachine(mc); m; m = st->getNextMachine(mc)) statuses.push_back(m->name.chars());
        EXPECT_EQ(c.statuses, statuses);
        out->rel_ref(nullptr);
    }
    // The full job is not changed by trimming it.
    UiLink<JobStep>* cur = nullptr;
    EXPECT_EQ(3, full->getFirstJobStep(cur)->nodeCount());
    EXPECT_EQ(4, full->getFirstJobStep(cur)->machineCount());
    full->rel_ref(nullptr);
}

namespace {

// A job of three steps on this machine, as the job queue daemon holds it.
Job* three_step_job()
{
    Job* job = new Job();
    job->id(string("tjs-a.example.8"));
    for (int i = 0; i < 3; i++) {
        Step* st = new Step();
        job->addStep(st);
        st->setId(string(("tjs-a.example.8." + std::to_string(i)).c_str()));
        Node* n = new Node();
        st->addNode(n);
        n->addMachine(*machine("tjs-a.example"));
        st->refreshMachineList();
    }
    return job;
}

}  // namespace

// Of a job of several steps only the step being started travels into the
// job the node keeps (and hands to its starter); a step the job does not
// hold leaves none.
TEST(LocalJobStartTransaction, OfTheStepsOnlyTheOneBeingStartedIsKept)
{
    Job* full = three_step_job();
    full->get_ref(nullptr);
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"tjs-a.example.8.0", {"tjs-a.example.8.0"}},
        {"tjs-a.example.8.1", {"tjs-a.example.8.1"}},
        {"tjs-a.example.8.2", {"tjs-a.example.8.2"}},
        {"tjs-a.example.8.9", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Job* out = trimmed(full, "tjs-a.example", c.first);
        out->get_ref(nullptr);
        EXPECT_EQ(c.second, step_ids(out));
        out->rel_ref(nullptr);
    }
    EXPECT_EQ(3u, step_ids(full).size());
    full->rel_ref(nullptr);
}

TEST(LocalJobStartTransaction, AJobWithoutAStepStartsNothingAndTheEndIsPostedOnce)
{
    Job* empty = new Job();
    empty->get_ref(nullptr);
    HierarchicalCommunique hc(KW_ROUTE_SCHEDD, KW_ROUTE_STARTD, 0);
    Semaphore done(0, 0);
    int result = JobStartOrder::STARTED;
    LocalJobStartTransaction* t = new LocalJobStartTransaction(&done, empty, &result, hc);
    t->do_command();
    EXPECT_EQ(JobStartOrder::NO_STEP, result);
    delete t;
    done.p();   // posted by the end of the transaction
    // A transaction dropped before it ran reports that nothing started.
    result = JobStartOrder::STARTED;
    delete new LocalJobStartTransaction(&done, empty, &result, hc);
    EXPECT_EQ(JobStartOrder::NO_STEP, result);
    done.p();
    empty->rel_ref(nullptr);
}

namespace {

// A parallel step of one node on two machines: the master task's instance
// on the first, a parallel task with an instance on each.
Job* parallel_job()
{
    Job* job = new Job();
    job->id(string("tjs-a.example.9"));
    Step* st = new Step();
    job->addStep(st);
    st->setId(string("tjs-a.example.9.0"));
    st->mode = Step::PARALLEL;
    Node* n = new Node();
    st->addNode(n);
    for (const char* m : {"tjs-a.example", "tjs-b.example"}) n->addMachine(*machine(m));
    Task* master = new Task();
    master->parallelType = Task::MASTER;
    master->numTasks = 1;
    Task* tasks = new Task();
    tasks->parallelType = Task::PARALLEL;
    tasks->numTasks = 1;
    n->addTask(master);
    n->addTask(tasks);
    st->refreshMachineList();
    return job;
}

int instances_of(Step* st)
{
    int count = 0;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = st->nodes.next(nc); n; n = st->nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc))
            if (!t->isMaster()) count += t->instanceCount();
    }
    return count;
}

}  // namespace

// The master task of a parallel step stays on the machine of its instance
// alone: elsewhere the step has no master task, so that machine's starter
// and daemon do not take themselves for the master's. The parallel tasks'
// instances of every machine travel everywhere.
TEST(LocalJobStartTransaction, AParallelStepsMasterTaskGoesOnlyToItsOwnMachine)
{
    Job* full = parallel_job();
    full->get_ref(nullptr);
    UiLink<JobStep>* fc = nullptr;
    Task* fullMaster = full->getFirstJobStep(fc)->masterTask();
    ASSERT_NE(nullptr, fullMaster);
    UiList<TaskInstance>::cursor_t ic = nullptr;
    TaskInstance* mi = fullMaster->instances.next(ic);
    ASSERT_NE(nullptr, mi);
    ASSERT_STREQ("tjs-a.example", mi->machineName.chars());
    for (const auto& c : std::vector<std::pair<const char*, bool>>{
             {"tjs-a.example", true}, {"tjs-a", true}, {"tjs-b.example", false}}) {
        SCOPED_TRACE(c.first);
        Job* out = trimmed(full, c.first, "tjs-a.example.9.0");
        out->get_ref(nullptr);
        UiLink<JobStep>* cur = nullptr;
        Step* st = out->getFirstJobStep(cur);
        ASSERT_NE(nullptr, st);
        EXPECT_EQ(c.second, st->masterTask() != nullptr);
        EXPECT_EQ(2, instances_of(st));
        out->rel_ref(nullptr);
    }
    EXPECT_NE(nullptr, full->getFirstJobStep(fc)->masterTask());
    full->rel_ref(nullptr);
}
