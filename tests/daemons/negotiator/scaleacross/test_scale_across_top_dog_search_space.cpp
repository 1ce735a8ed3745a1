// The main cluster's top-dog search for a scale-across step: the regions
// of release deltas, the batches of region ends tested, the candidates'
// main check, the questions each local cluster is asked (placeholders for
// what it was asked, its own release deltas in place of what is known),
// the projection of its answers and the lowest split kept; and the
// scheduling aid's order and merge. The locals are scripted.
#include "scripted_locals.h"

#include <algorithm>

#include "scaleacross/scale_across_top_dog_search_space.h"

namespace {

using namespace scripted_locals;

// Records each batch it is asked about and answers from a table: the
// positions of the first feasible index, or -1.
class RecordingSpace : public nSearchSpace {
public:
    explicit RecordingSpace(int feasibleFrom) : from(feasibleFrom) {}
    int lowestCandidate(const std::vector<int>& c) override
    {
        asked.push_back(c);
        for (size_t k = 0; k < c.size(); k++)
            if (c[k] >= from)
                return static_cast<int>(k);
        return -1;
    }
    int from;
    std::vector<std::vector<int>> asked;
};

TEST(TopDogRegions, AConsumeDeltaBetweenTwoRunsEndsARegion)
{
    struct Row {
        const char* what;
        std::vector<int> R, C;
        long W;
        std::vector<int> starts, bounds;
    } rows[] = {
        {"160 lies in [150, 250)", {100, 200, 300}, {160}, 50, {0, 1}, {0}},
        {"equal to R[i] + W separates i from i + 1", {100, 200, 300}, {150}, 50, {0, 1}, {0}},
        {"equal to R[i+1] + W separates i + 1 from i + 2", {100, 200, 300}, {250}, 50, {0, 2}, {0}},
        {"earlier than R[0] + W separates nothing", {100, 200, 300}, {140}, 50, {0}, {}},
        {"at the last release plus W separates nothing", {100, 200, 300}, {350}, 50, {0}, {}},
        {"the first consume delta of the gap ends the region", {100, 200}, {155, 170}, 50, {0, 1}, {0}},
        {"one release delta, one region", {100}, {10, 500}, 50, {0}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<int> starts, bounds;
        ScaleAcross::topDogRegions(r.R, r.C, r.W, starts, bounds);
        EXPECT_EQ(starts, r.starts);
        EXPECT_EQ(bounds, r.bounds);
    }
}

TEST(TopDogRegions, RegionEndsAreTestedThreeAtATimeAndTheLastRegionIsTheFallBack)
{
    struct Row {
        const char* what;
        std::vector<int> starts;   // six regions have five ends tested
        int feasibleFrom;
        std::vector<std::vector<int>> asked;
        int region;
    } rows[] = {
        {"five ends: three, then two; none feasible", {0, 1, 2, 3, 4, 5}, 99, {{0, 1, 2}, {3, 4}}, 5},
        {"the second end of the first batch", {0, 1, 2, 3, 4, 5}, 1, {{0, 1, 2}}, 1},
        {"the first end of the second batch", {0, 1, 2, 3, 4, 5}, 3, {{0, 1, 2}, {3, 4}}, 3},
        {"regions {0} and {1, 2}: only index 0 is tested", {0, 1}, 99, {{0}}, 1},
        {"one region: nothing is tested", {0}, 0, {}, 0},
        {"ends are the regions' last indices", {0, 3, 5}, 4, {{2, 4}}, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        RecordingSpace space(r.feasibleFrom);
        EXPECT_EQ(ScaleAcross::topDogSearchRegion(r.starts, space), r.region);
        EXPECT_EQ(space.asked, r.asked);
    }
}

class TopDogSearch : public MainWithScriptedLocals {
protected:
    // A search space over a planning space of its own.
    std::unique_ptr<ScaleAcrossTopDogSearchSpace> space(cmStep* s)
    {
        const int v = hard.addVirtualSpace(t0 + 1);
        EXPECT_GT(v, 0);
        return std::unique_ptr<ScaleAcrossTopDogSearchSpace>(new ScaleAcrossTopDogSearchSpace(s, locals, v, &hard));
    }
    // The tasks of each cluster's projection at index i (-1: empty slot).
    std::vector<int> slot(cmStep* s, int i)
    {
        std::vector<int> out;
        ScaleAcrossClusterResources& res = s->getScaleAcross()._cluster_resources;
        for (KwMCluster* c : locals) {
            ClusterMetaResourceAllocations* e = res.entryFor(c);
            out.push_back(e->_projected[i] == nullptr ? -1 : e->_projected[i]->computeTotalTasks());
        }
        return out;
    }
    std::vector<std::string> solution(ScaleAcrossTopDogSearchSpace& sp)
    {
        std::vector<std::string> out;
        ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
        while (MetaResourceAllocation* a = sp._solution != nullptr ? sp._solution->list.next(cur) : nullptr)
            out.push_back(std::string(a->_cluster_name.chars()) + ":" + std::to_string(a->computeTotalTasks()));
        return out;
    }
};

// R = [-40, -30, -20, -10, 50, 100]: a start before now cannot be planned,
// so candidate 3 fails the main check while 5 passes it.
TEST_F(TopDogSearch, ACandidateTheMainRejectsIsNeverEvaluatedButItsSlotStillAsksTheLocals)
{
    cmStep* s = open(4);
    aided(s, {-40, -30, -20, -10, 50, 100}, {50, 100}, {100});
    world().script = [](const std::string& c, MetaData* o) {
        return c == "A" ? offers(o, {{50, 1}, {100, 2}}) : offers(o, {{100, 2}});
    };
    auto sp = space(s);
    const int before = virtual_spaces().currentFirst, beforeLast = virtual_spaces().currentLast;
    EXPECT_EQ(sp->lowestCandidate({3, 5}), 1);
    EXPECT_TRUE(logged("SA: proposedStartTimeDelta[0] = -10 will not be checked: MAIN does not pass resource check for it"));
    EXPECT_TRUE(logged("SA: ScaleAcrossTopDogSearchSpace::checkMainResources() ERROR - can not move virtual space"));
    EXPECT_TRUE(logged("SA: proposedStartTimeDelta[1] = 100 will be checked on LOCAL"));
    // A is asked about one of its own releases in place of the rejected
    // candidate, then about candidate 5; B only has candidate 5 to check.
    EXPECT_EQ(deltasSentTo("A"), (std::vector<int>{50, 100}));
    EXPECT_EQ(deltasSentTo("B"), (std::vector<int>{100}));
    EXPECT_TRUE(logged("SA: proposedStartTimeDelta =    -1, will not check. Looking for something else."));
    EXPECT_TRUE(logged("SA: proposedStartTimeDelta =    50, will check instead."));
    EXPECT_FALSE(logged("SA: START_TIME_DELTA[0]"));
    EXPECT_TRUE(logged("SA: START_TIME_DELTA[1] = 100"));
    EXPECT_EQ(sp->_best_start_time_delta, 100);
    EXPECT_EQ(solution(*sp), (std::vector<std::string>{"A:2", "B:2"}));
    EXPECT_EQ(slot(s, 4), (std::vector<int>{1, -1}));
    EXPECT_EQ(virtual_spaces().currentFirst, before);
    EXPECT_EQ(virtual_spaces().currentLast, beforeLast);

    // Every slot of the next call is known: no order goes out, the lower
    // best start stays, and a later feasible candidate still answers.
    world().sent.clear();
    EXPECT_EQ(sp->lowestCandidate({5}), 0);
    EXPECT_TRUE(logged("SA: TD no need to compute resources on LOCALs, saved one trip!"));
    EXPECT_TRUE(world().sent.empty());
    EXPECT_EQ(sp->_best_start_time_delta, 100);
}

TEST_F(TopDogSearch, AWorseFeasibleCandidateAnswersButKeepsTheLowerSolution)
{
    cmStep* s = open(2);
    aided(s, {100, 200}, {100, 200}, {100, 200});
    world().script = [](const std::string&, MetaData* o) { return offers(o, {{100, 1}, {200, 1}}); };
    auto sp = space(s);
    EXPECT_EQ(sp->lowestCandidate({0}), 0);
    EXPECT_EQ(sp->_best_start_time_delta, 100);
    EXPECT_EQ(sp->lowestCandidate({1}), 0);
    EXPECT_TRUE(logged("SA: TD solution found for step sa-main.schedd.1.0 at 200"));
    EXPECT_EQ(sp->_best_start_time_delta, 100);
    EXPECT_EQ(solution(*sp), (std::vector<std::string>{"A:1", "B:1"}));
}

TEST_F(TopDogSearch, AQuestionLeftUnansweredKeepsItsPlaceholderAndIsNotAskedAgain)
{
    cmStep* s = open(2);
    aided(s, {100, 200}, {100, 200}, {100, 200});
    // B never answers; the attempt's timer is not armed, so the wait for
    // it ends at once as a time-out.
    world().script = [](const std::string& c, MetaData* o) {
        return c == "A" ? offers(o, {{100, 1}, {200, 1}}) : nullptr;
    };
    auto sp = space(s);
    EXPECT_EQ(sp->lowestCandidate({0, 1}), -1);
    EXPECT_EQ(deltasSentTo("B"), (std::vector<int>{100, 200}));
    EXPECT_TRUE(logged("SA: timeout waiting on sa-main.schedd.1.0"));
    EXPECT_EQ(s->getScaleAcross()._order_states.stateOf(B), ScaleAcross::TIMEOUT);
    // Its placeholders offer nothing: A alone cannot hold two nodes.
    EXPECT_EQ(slot(s, 0), (std::vector<int>{1, 0}));
    EXPECT_EQ(slot(s, 1), (std::vector<int>{1, 0}));
    EXPECT_TRUE(logged("SA: TD solution not found for step sa-main.schedd.1.0"));
    world().sent.clear();
    EXPECT_EQ(sp->lowestCandidate({1}), -1);
    EXPECT_TRUE(world().sent.empty());
    EXPECT_EQ(sp->_solution, nullptr);
}

TEST_F(TopDogSearch, NoCandidatesSendNothing)
{
    cmStep* s = open(2);
    aided(s, {100}, {100}, {100});
    auto sp = space(s);
    EXPECT_EQ(sp->lowestCandidate({}), -1);
    EXPECT_TRUE(logged("SA: TD solution not found at any time proposed so far due to MAIN resource constraints"));
    EXPECT_TRUE(world().sent.empty());
}

TEST_F(TopDogSearch, TheSchedulingAidSendsTheDeltaToThePriorReferenceAndMergesTheAnswers)
{
    struct Row {
        const char* what;
        int previous;
        int delta;   // sent
    } rows[] = {{"no prior top dog", 0, -1}, {"a top dog 60 seconds before", -60, 60}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        cmStep* s = open(2);
        const long T = daemon_object()._t_now;
        s->getScaleAcross()._previous_t_now = r.previous == 0 ? 0 : static_cast<int>(T + r.previous);
        std::vector<int> sentDeltas;
        world().script = [&](const std::string& c, MetaData* o) -> MetaResponse* {
            MetaOrderSchedulingAid* a = dynamic_cast<MetaOrderSchedulingAid*>(o);
            if (a == nullptr)
                return nullptr;
            sentDeltas.push_back(a->_time_delta_to_prior_T_NOW);
            return c == "A" ? aid({300, 100}, {400}) : aid({100, 200}, {50, 400});
        };
        hard.get_scale_across_scheduling_aid_main(s, locals);
        EXPECT_EQ(sentDeltas, (std::vector<int>{r.delta, r.delta}));
        ScaleAcrossClusterResources& res = s->getScaleAcross()._cluster_resources;
        EXPECT_EQ(res._release_time_deltas, (std::vector<int>{100, 200, 300}));
        EXPECT_EQ(res._consume_time_deltas, (std::vector<int>{50, 400}));
        EXPECT_EQ(res.entryFor(A)->_projected.size(), 3u);
        EXPECT_TRUE(logged("SA: Aggregate: 3 releases, 2 consumes"));
        EXPECT_TRUE(logged("SA: everything arrived for sa-main.schedd.1.0"));
    }
}

}  // namespace
