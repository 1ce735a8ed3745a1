// The victim order: the weight rule and its tie-breaks, the sorters the
// limits of a step make, orders that stay strict weak orderings over
// candidates of mixed owners, and the merge of several sorters.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/class_rec.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "preempt/job_sort_heuristic.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "floating_cluster.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/virtual_spaces.h"
#include "foundation/objects/kw_config.h"

namespace {

TEST(WeightRule, CoveringCandidatesFirstSmallestFirstThenTheLargest)
{
    // req 4: 6, 4, 9, 1, 3 rank as 4, 6, 9, 3, 1.
    std::vector<int> w = {6, 4, 9, 1, 3};
    std::sort(w.begin(), w.end(), [](int a, int b) { return greater_than_heuristic(4, a, b); });
    EXPECT_EQ(w, (std::vector<int>{4, 6, 9, 3, 1}));
    // The 64-bit form alike above 2^32.
    const unsigned long long g = 1ull << 33;
    std::vector<unsigned long long> w64 = {g + 6, g + 4, g + 9, g + 1, g + 3};
    std::sort(w64.begin(), w64.end(),
              [g](unsigned long long a, unsigned long long b) { return greater_than_heuristic(g + 4, a, b); });
    EXPECT_EQ(w64, (std::vector<unsigned long long>{g + 4, g + 6, g + 9, g + 3, g + 1}));
}

class VictimOrder : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 3; i++) {
            machines.push_back(new cmMachine(("order.m" + std::to_string(i)).c_str()));
            machines.back()->get_ref("test");
        }
        job = new cmJob("order.schedd.1");
        job->get_ref("test");
        job->scheddHost(string("order.schedd"));
        other = new cmJob("order.other.1");
        other->get_ref("test");
        other->scheddHost(string("order.other"));
        set_rule(high, {{"low", &low, 1, 0}, {"mid", &mid, 0, 1}});
        preemptor = make(job, &high, &alice, &staff, {1, 1}, {});
    }
    void TearDown() override
    {
        for (cmStep* s : made) {
            s->removeMachines();
        }
        job->rel_ref("test");
        other->rel_ref("test");
        for (cmMachine* m : machines)
            m->rel_ref("test");
    }
    static void set_rule(ClassRec& c, std::vector<std::tuple<const char*, ClassRec*, int, int>> terms)
    {
        c.preempt_rule = new PreemptClassRec();
        for (auto& t : terms) {
            c.preempt_rule->names.push_back(std::get<0>(t));
            c.preempt_rule->classes.push_back(std::get<1>(t));
            c.preempt_rule->kinds.push_back(std::get<2>(t));
            c.preempt_rule->methods.push_back(std::get<3>(t));
            c.preempt_rule->positions.push_back(static_cast<int>(c.preempt_rule->positions.size()));
        }
    }
    // A step with one node per entry of tasks (tasks per instance), each
    // instance placed on the machines listed (or not placed).
    cmStep* make(cmJob* j, ClassRec* cls, UserRec* u, GroupRec* g, std::vector<int> tasks, std::vector<int> onMachines,
                 int preempts = 0, int preemptStart = 0)
    {
        cmStep* s = new cmStep();
        s->number = static_cast<int>(made.size());
        s->stepVars(new StepVars());
        s->stepVars()->jobClass = cls->name;
        s->class_rec = cls;
        s->user_rec = u;
        s->group_rec = g;
        s->preempts = preempts;
        s->preemptStart = preemptStart;
        for (int t : tasks) {
            Task* task = new Task();
            task->numTasks = t;
            Node* n = new Node();
            n->addTask(task);
            n->minInstances = n->maxInstances = 1;
            s->addNode(n);
            for (int m : onMachines)
                n->addMachine(*machines[m])->count = 1;
        }
        j->addStep(s);
        made.push_back(s);
        return s;
    }
    std::vector<std::string> ids(const std::vector<cmStep*>& v)
    {
        std::vector<std::string> out;
        for (cmStep* s : v)
            out.push_back(s->id().chars());
        return out;
    }

    ClassRec high{"high"}, low{"low"}, mid{"mid"};
    UserRec alice{"alice"}, bob{"bob"}, carol{"carol"};
    GroupRec staff{"staff", GroupLimits()}, guests{"guests", GroupLimits()};
    std::vector<cmMachine*> machines;
    cmJob* job = nullptr;
    cmJob* other = nullptr;
    cmStep* preemptor = nullptr;
    std::vector<cmStep*> made;
};

TEST_F(VictimOrder, EqualWeightsGoByPreemptsThenPreemptStartThenId)
{
    cmStep* often = make(job, &low, &bob, &staff, {1}, {0}, 2, 10);
    cmStep* late = make(job, &low, &bob, &staff, {1}, {0}, 1, 50);
    cmStep* early = make(job, &low, &bob, &staff, {1}, {0}, 1, 20);
    cmStep* early2 = make(job, &low, &bob, &staff, {1}, {0}, 1, 20);
    std::vector<StepPosition*> pos;
    std::vector<std::unique_ptr<StepPosition>> own;
    for (cmStep* s : {often, late, early2, early}) {
        own.emplace_back(new StepPosition(s, static_cast<int>(pos.size())));
        pos.push_back(own.back().get());
    }
    Global_initiators_Sorter sorter(preemptor, pos, 1, true);
    sorter.sort();
    std::vector<cmStep*> got;
    for (StepPosition* p : sorter)
        got.push_back(p->step);
    EXPECT_EQ(ids(got), ids({early, early2, late, often}));
    EXPECT_EQ(sorter.analyze(), 0);
}

TEST_F(VictimOrder, EverySorterIsAStrictWeakOrderingOverMixedOwners)
{
    // Candidates of the preempting step's user and group and of others,
    // with weights on both sides of the requirement: the task sorters must
    // order other owners' candidates too, else std::sort may run wild.
    std::vector<cmStep*> c = {
        make(job, &low, &alice, &staff, {3}, {0}),   make(other, &low, &bob, &guests, {1}, {1}),
        make(job, &low, &alice, &guests, {1}, {2}),  make(other, &mid, &carol, &staff, {4}, {0, 1}),
        make(job, &low, &bob, &staff, {2}, {1}),     make(other, &low, &alice, &staff, {2}, {2}, 1, 5),
        make(other, &mid, &carol, &guests, {3}, {0}),
    };
    std::vector<StepPosition*> pos;
    std::vector<std::unique_ptr<StepPosition>> own;
    for (cmStep* s : c) {
        own.emplace_back(new StepPosition(s, static_cast<int>(pos.size())));
        pos.push_back(own.back().get());
    }
    std::vector<std::unique_ptr<StepSorterImpl>> sorters;
    sorters.emplace_back(new UserRec_tasksRunning_Sorter(preemptor, pos, 2));
    sorters.emplace_back(new GroupRec_tasksRunning_Sorter(preemptor, pos, 2));
    sorters.emplace_back(new UserRec_stepsRunning_Sorter(preemptor, pos));
    sorters.emplace_back(new GroupRec_stepsRunning_Sorter(preemptor, pos));
    sorters.emplace_back(new Machine_stepsScheduled_Sorter(preemptor, pos));
    sorters.emplace_back(new ALL_ENOUGH_Sorter(preemptor, pos));
    sorters.emplace_back(new NumberNodes_Sorter(preemptor, pos, 2));
    for (auto& s : sorters) {
        SCOPED_TRACE(s->sorterName());
        s->sort();
        EXPECT_EQ(s->analyze(), 0) << "a broken ordering";
        // Some order between every two distinct candidates.
        for (StepPosition* a : pos) {
            for (StepPosition* b : pos) {
                if (a != b) {
                    EXPECT_NE((*s)(a, b), (*s)(b, a));
                }
            }
        }
    }
    // The user task sorter: alice's first (heaviest covering last), then
    // the others by the same weights.
    std::vector<std::string> got;
    for (StepPosition* p : *sorters[0])
        got.push_back(p->step->id().chars());
    EXPECT_EQ(got, ids({c[5], c[0], c[2], c[4], c[6], c[3], c[1]}));
    // ALL_ENOUGH: the mid steps (ALL) first.
    EXPECT_EQ((*sorters[5]->begin())->step->class_rec, &mid);
    EXPECT_EQ(sorters[6]->sorterName(), "NumberNodes_Sorter req_nodes=2");
}

TEST_F(VictimOrder, TheLimitsOfTheStepMakeTheSorters)
{
    std::vector<cmStep*> c = {make(job, &low, &bob, &staff, {1}, {0}), make(job, &low, &alice, &staff, {1}, {1})};
    struct Row {
        const char* what;
        JobSortLimits limits;
        std::vector<std::string> names;
    };
    JobSortLimits none;
    JobSortLimits steps;
    steps.userSteps = {3, 3};
    steps.groupSteps = {-1, 50};
    steps.scheddSteps = {4, 2};
    JobSortLimits tasks;   // the preemptor needs 2 tasks
    tasks.userTasks = {12, 11};   // 2 - (12 - 11) = 1 more
    tasks.groupTasks = {12, 10};  // fits
    Row rows[] = {
        {"no limit reached", none, {"ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=2"}},
        {"the user's running steps (limit -1: none)", steps,
         {"UserRec_stepsRunning_Sorter req=1", "ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=2"}},
        {"one task beyond the user's limit, none beyond the group's", tasks,
         {"UserRec_tasksRunning_Sorter req_inits=1", "ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=2"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        JobSortHeuristic h(preemptor, &c, r.limits);
        std::vector<std::string> names;
        for (StepSorter* s : h.sorters)
            names.push_back(s->sorterName());
        EXPECT_EQ(names, r.names);
    }
    // One candidate: nothing built, nothing changed.
    std::vector<cmStep*> one = {c[0]};
    JobSortHeuristic h(preemptor, &one, none);
    EXPECT_TRUE(h.sorters.empty());
    EXPECT_TRUE(h.positions.empty());
    h.sort();
    EXPECT_EQ(one[0], c[0]);
}

TEST_F(VictimOrder, TheMergeTakesEachCandidateOnceFromTheHeadOfASorter)
{
    // A user limit ranks bob's steps last, the node sorter ranks the
    // small ones first: the merge draws from both.
    std::vector<cmStep*> c = {
        make(job, &low, &bob, &staff, {1}, {0}),     make(job, &low, &bob, &staff, {1}, {1}),
        make(job, &low, &alice, &staff, {1}, {0, 1, 2}), make(job, &low, &alice, &staff, {1}, {0, 1}),
        make(job, &low, &carol, &staff, {1}, {2}),
    };
    JobSortLimits limits;
    limits.userSteps = {1, 1};
    for (unsigned int seed : {1u, 2u, 3u, 17u, 99u}) {
        SCOPED_TRACE(seed);
        std::vector<cmStep*> v = c;
        JobSortHeuristic h(preemptor, &v, limits);
        h.seed(seed);
        h.sort();
        std::set<cmStep*> once(v.begin(), v.end());
        EXPECT_EQ(once.size(), c.size());
        EXPECT_EQ(std::set<cmStep*>(c.begin(), c.end()), once);
        // The first victim heads one of the sorters: alice's first step
        // (the user's limit), the first by tie-break (no ALL rule), or the
        // two-machine step (two machines asked for: it covers them alone).
        EXPECT_TRUE(v[0] == c[2] || v[0] == c[0] || v[0] == c[3]) << v[0]->id().chars();
    }
    // The same seed gives the same order.
    std::vector<cmStep*> a = c, b = c;
    JobSortHeuristic ha(preemptor, &a, limits), hb(preemptor, &b, limits);
    ha.seed(5);
    hb.seed(5);
    ha.sort();
    hb.sort();
    EXPECT_EQ(a, b);
}

// A floating resource the step asks more of than is free makes a sorter
// of its own: none when exactly enough is free, one with the shortfall
// when one unit is missing, ranking the candidates by what their tasks
// hold of it (the smallest holder that covers the shortfall first).
TEST_F(VictimOrder, AFloatingResourceOneShortMakesASorterByWhatTheCandidatesHold)
{
    FloatingCluster plan("tokens", 10);
    KwResource* tokens = plan.resource;
    UiList<Task>::cursor_t tc = nullptr;
    preemptor->firstNode()->tasks.next(tc)->addResourceReq("tokens", 1);   // 2 tasks: 2 tokens
    auto holding = [&](long long perTask, int tasks) {
        cmStep* s = make(job, &low, &bob, &staff, {tasks}, {0});
        if (perTask > 0) {
            UiList<Task>::cursor_t c = nullptr;
            s->firstNode()->tasks.next(c)->addResourceReq("tokens", perTask);
        }
        return s;
    };
    std::vector<cmStep*> c = {holding(0, 1), holding(3, 1), holding(1, 1), holding(1, 2)};
    auto names = [](JobSortHeuristic& h) {
        std::vector<std::string> out;
        for (StepSorter* s : h.sorters)
            out.push_back(s->sorterName());
        return out;
    };
    tokens->current().setReal(8, 0);   // 2 free: exactly enough
    {
        std::vector<cmStep*> v = c;
        JobSortHeuristic h(preemptor, &v, JobSortLimits());
        EXPECT_EQ(names(h), (std::vector<std::string>{"ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=2"}));
    }
    tokens->current().setReal(9, 0);   // 1 free: one short
    std::vector<cmStep*> v = c;
    JobSortHeuristic h(preemptor, &v, JobSortLimits());
    ASSERT_EQ(names(h), (std::vector<std::string>{"KwResource_floating_Sorter name=tokens req=1", "ALL_ENOUGH_Sorter req=1",
                                                  "NumberNodes_Sorter req_nodes=2"}));
    auto* floating = dynamic_cast<KwResource_floating_Sorter*>(h.sorters[0]);
    ASSERT_NE(floating, nullptr);
    floating->sort();
    std::vector<cmStep*> got;
    for (StepPosition* p : *floating)
        got.push_back(p->step);
    // Weights 0, 3, 1, 2 against a shortfall of 1: 1, 2, 3, then 0.
    EXPECT_EQ(ids(got), ids({c[2], c[3], c[1], c[0]}));
    EXPECT_EQ(floating->getWeightString(*floating->begin()), "1");
    EXPECT_EQ(floating->analyze(), 0);
    // More in use than there is counts as nothing free.
    tokens->current().setReal(12, 0);
    std::vector<cmStep*> w = c;
    JobSortHeuristic over(preemptor, &w, JobSortLimits());
    EXPECT_EQ(over.sorters[0]->sorterName(), "KwResource_floating_Sorter name=tokens req=2");
}

} // namespace
