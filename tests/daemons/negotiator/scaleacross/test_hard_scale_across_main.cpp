// The main cluster's exchange for starting a scale-across step now, with
// scripted local clusters: one question with delta 0 to each, the shares
// at 0 split and ordered, each cluster's offers kept ascending with a
// repeated delta replaced; and an answer that came after an attempt's
// deadline is released when the next attempt begins, not taken as an offer.
#include "scripted_locals.h"

#include <algorithm>
#include <set>

#include "records/machine/machine.h"
#include "scaleacross/scale_across_top_dog_search_space.h"

namespace {

using namespace scripted_locals;

// The start orders the main's start sends to its job queue daemon.
std::vector<int>& startCodes()
{
    static std::vector<int> v;
    return v;
}

int takeStart(cmMachine&, OutboundTransAction* t)
{
    startCodes().push_back(t->getCommandCode());
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    return 1;
}

// A start now dispatches the step: its job queue daemon is up and takes
// the start order, and the step is in the daemon's index.
class StartNow : public MainWithScriptedLocals {
protected:
    void SetUp() override
    {
        MainWithScriptedLocals::SetUp();
        cmMachine::orderSink = &takeStart;
        startCodes().clear();
        schedd = dynamic_cast<cmMachine*>(Machine::get_machine("sa-main.schedd"));
        schedd->stateFlags |= cmMachine::SCHEDD_UP;
        savedHost = daemon_object().hostName();
        daemon_object().setHostName("cm.M");
        mainNode = dynamic_cast<cmMachine*>(Machine::get_machine("cm.M"));
    }
    void TearDown() override
    {
        cm& d = daemon_object();
        for (cmStep* s : steps) {
            d.dequeue_step(s);
            s->decrement_count();
        }
        MainWithScriptedLocals::TearDown();
        cmMachine::orderSink = nullptr;
        schedd->rel_ref("test");
        mainNode->rel_ref("test");
        daemon_object().setHostName(savedHost.c_str());
    }
    cmStep* open(int instances)
    {
        cmStep* s = MainWithScriptedLocals::open(instances);
        daemon_object().global_steppath.enqueue(s, const_cast<char*>(s->id().chars()));
        return s;
    }
    cmMachine* schedd = nullptr;
    cmMachine* mainNode = nullptr;
    std::string savedHost;
};

MetaResponse* answer(std::vector<MetaResourceAllocation*> shares)
{
    MetaResponseMaxSubStep* r = new MetaResponseMaxSubStep();
    ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
    for (MetaResourceAllocation* a : shares)
        r->_max_sub_steps.insert_last(a, cur);
    return r;
}

std::vector<int> offered(cmStep* s, KwMCluster* c, std::vector<int>* tasks = nullptr)
{
    std::vector<int> out;
    ClusterMetaResourceAllocations* e = s->getScaleAcross()._cluster_resources.entryFor(c);
    UiList<MetaResourceAllocation>::cursor_t cur = nullptr;
    while (MetaResourceAllocation* a = e->_allocations.next(cur)) {
        out.push_back(a->_start_time_delta);
        if (tasks != nullptr)
            tasks->push_back(a->computeTotalTasks());
    }
    return out;
}

TEST_F(StartNow, TheSharesAtDeltaZeroAreSplitAndOrdered)
{
    struct Row {
        const char* what;
        std::map<int, int> a, b;   // nodes per delta each local offers
        bool found;
        std::vector<std::string> assigned;
    } rows[] = {
        {"one node each", {{0, 1}}, {{0, 1}}, true, {"A", "B"}},
        {"A alone holds both", {{0, 2}}, {}, true, {"A"}},
        {"one node short", {{0, 1}}, {}, false, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        cmStep* s = open(2);
        const std::map<int, int> a = r.a, b = r.b;
        world().script = [a, b](const std::string& c, MetaData* o) { return offers(o, c == "A" ? a : b); };
        EXPECT_EQ(hard.schedule_scale_across_now_main(s, locals), r.found);
        EXPECT_EQ(sentTo("MetaOrderScheduleMaxSubStep"), (std::vector<std::string>{"A", "B"}));
        EXPECT_EQ(deltasSentTo("A"), (std::vector<int>{0}));
        EXPECT_EQ(sentTo("MetaOrderAssignResources"), r.assigned);
        EXPECT_TRUE(logged(r.found ? "SA: Solution found for step sa-main.schedd.1.0" : "SA: NO SOLUTION IN V0 :-("));
        EXPECT_TRUE(logged("SA: everything arrived for sa-main.schedd.1.0"));
        EXPECT_EQ(startCodes().size(), r.found ? 1u : 0u);
    }
}

TEST_F(StartNow, ACLustersOffersAscendAndARepeatedDeltaReplacesTheEarlierOne)
{
    cmStep* s = open(2);
    world().script = [](const std::string& c, MetaData* o) -> MetaResponse* {
        if (c != "A" || dynamic_cast<MetaOrderScheduleMaxSubStep*>(o) == nullptr)
            return nullptr;
        return answer({share(30, 1), share(0, 1), share(0, 2)});
    };
    EXPECT_TRUE(hard.schedule_scale_across_now_main(s, locals));
    std::vector<int> tasks;
    EXPECT_EQ(offered(s, A, &tasks), (std::vector<int>{0, 30}));
    EXPECT_EQ(tasks, (std::vector<int>{2, 1}));
    EXPECT_TRUE(logged("SA: saveMetaResourceAllocation(): replace mra at start_time_delta = 0"));
    // B never answered: the wait ended as a time-out and B's entry shows it.
    EXPECT_EQ(s->getScaleAcross()._order_states.stateOf(B), ScaleAcross::TIMEOUT);
}

// Answers that come after their exchange gave the cluster up: the entry
// turns from TIMEOUT to RECEIVED, but the offer, made against that
// exchange's reference time, is released when the next exchange begins
// instead of being taken as fresh.
TEST_F(StartNow, AnAnswerAfterTheDeadlineIsReleasedWhenTheNextExchangeBegins)
{
    cmStep* s = open(2);
    ScaleAcrossStepData& sa = s->getScaleAcross();
    sa._order_states.state(B, ScaleAcross::TIMEOUT);
    file(s, B, answer({share(0, 2)}));
    EXPECT_EQ(sa._order_states.stateOf(B), ScaleAcross::RECEIVED);

    // Neither local offers anything now: the late two nodes are not used.
    world().script = [](const std::string&, MetaData* o) { return offers(o, {}); };
    EXPECT_FALSE(hard.schedule_scale_across_now_main(s, locals));
    EXPECT_TRUE(logged("SA: dropping MetaResponseMaxSubStep from B for step sa-main.schedd.1.0"));
    EXPECT_TRUE(offered(s, B).empty());
    EXPECT_TRUE(sentTo("MetaOrderAssignResources").empty());

    // A late scheduling aid is no release time of the next search either.
    file(s, A, aid({100}, {}));
    world().script = [](const std::string&, MetaData* o) -> MetaResponse* {
        return dynamic_cast<MetaOrderSchedulingAid*>(o) != nullptr ? aid({}, {}) : nullptr;
    };
    EXPECT_FALSE(hard.schedule_scale_across_top_dog_main(s, locals));
    EXPECT_TRUE(logged("SA: dropping MetaResponseSchedulingAid from A for step sa-main.schedd.1.0"));
    EXPECT_TRUE(sa._cluster_resources._release_time_deltas.empty());
    EXPECT_EQ(ScaleAcross::dropStaleAnswers(s), 0);
}

// One whole attempt of the main cluster over A and B, which hold the step
// and answered the cycle's synchronisation: those of them that answer the
// step's are asked for a start now, and when it cannot start now, for
// the top-dog plan; the exchange state goes with the attempt.
TEST_F(StartNow, TheAttemptSynchronisesThenStartsNowOrPlansATopDog)
{
    struct Row {
        const char* what;
        std::set<std::string> answering;   // answer the step's synchronisation
        std::map<int, int> a, b;           // nodes per delta each local offers
        std::vector<std::string> asked, aided, assigned;
        const char* line;
        bool topDog;
    } rows[] = {
        {"start now on two clusters", {"A", "B"}, {{0, 1}}, {{0, 1}}, {"A", "B"}, {}, {"A", "B"},
         "SA: Solution found for step sa-main.schedd.1.0", false},
        {"no start now: a top dog at the common release", {"A", "B"}, {{100, 1}}, {{100, 1}},
         {"A", "B", "A", "B"}, {"A", "B"}, {"A", "B"},
         "SA: schedule_scale_across_top_dog_main(sa-main.schedd.1.0): Solution found for top-dog.", true},
        {"nobody answers", {}, {{0, 1}}, {{0, 1}}, {}, {}, {},
         "SA: WARNING - No active clusters available for scale-across step sa-main.schedd.1.0", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        // Short enough that nobody answering ends the synchronisation soon.
        here.scale_across_timeout = 2;
        cm& d = daemon_object();
        d._sync_states->clear();
        for (KwMCluster* c : locals)
            d._sync_states->state(c, ScaleAcross::RECEIVED);
        cmStep* s = open(2);
        s->getScaleAcross()._previous_t_now = 5;
        const std::set<std::string> answering = r.answering;
        const std::map<int, int> a = r.a, b = r.b;
        world().script = [answering, a, b](const std::string& c, MetaData* o) -> MetaResponse* {
            if (dynamic_cast<MetaOrderSynchronize*>(o) != nullptr)
                return answering.count(c) != 0 ? new MetaResponseSynchronize() : nullptr;
            if (dynamic_cast<MetaOrderSchedulingAid*>(o) != nullptr)
                return aid({100}, {});
            return offers(o, c == "A" ? a : b);
        };

        hard.schedule_scale_across_step_main(s);
        cm::waitForClusterMarkings();

        EXPECT_EQ(sentTo("MetaOrderSynchronize"), (std::vector<std::string>{"A", "B"}));
        EXPECT_EQ(sentTo("MetaOrderScheduleMaxSubStep"), r.asked);
        EXPECT_EQ(sentTo("MetaOrderSchedulingAid"), r.aided);
        EXPECT_EQ(sentTo("MetaOrderAssignResources"), r.assigned);
        EXPECT_TRUE(logged(r.line)) << log->text();
        EXPECT_EQ(startCodes().size(), r.assigned.empty() || r.topDog ? 0u : 1u);
        EXPECT_EQ(s->topDog != nullptr, r.topDog);
        const bool started = !r.assigned.empty() && !r.topDog;
        EXPECT_EQ(logged("SA: NO SOLUTION after NOW and TOP-DOG for step sa-main.schedd.1.0"), r.assigned.empty());
        if (r.assigned.empty()) {
            EXPECT_EQ(s->getScaleAcross()._previous_t_now, 0);
        }
        if (!started) {
            string m;
            s->getMessages(m);
            EXPECT_NE(std::string(m.chars()).find("Not enough resources to start now.\n"), std::string::npos) << m.chars();
        }
        // The attempt's exchange state is gone, its timer stopped.
        EXPECT_EQ(s->getScaleAcross()._order_states._clusters.count, 0);
        EXPECT_EQ(s->getScaleAcross()._cluster_resources._cluster_allocations.count, 0);
        EXPECT_FALSE(s->getScaleAcross()._timer.armed());
        EXPECT_TRUE(logged("SA: Hard::schedule_scale_across_step_main() DONE."));
        hard.unsynchronizeWithLocalClusters();
        d._sync_states->clear();
    }
}

// A step beyond the main cluster's own limits (two tasks, its class
// allows one) is never offered for a start now; with no room for one more
// top dog nothing is sent at all, the timer is not armed, and the limit's
// text is left for the dispatcher.
TEST_F(StartNow, AStepBeyondTheGlobalLimitsIsNotOfferedAndWithoutTopDogRoomNothingIsSent)
{
    struct Row {
        const char* what;
        int maxTopDogs;
        std::vector<std::string> synchronised, aided;
        const char* left;
    } rows[] = {
        {"no room for a top dog", 0, {}, {}, "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached.\n"},
        {"room for a top dog: searched", 5, {"A", "B"}, {"A", "B"}, "Not enough resources for this step as top-dog.\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        admin = "c1: type = class\n\tmax_total_tasks = 1\n";
        SetUp();
        cm& d = daemon_object();
        d.maxTopDogs = r.maxTopDogs;
        d._sync_states->clear();
        for (KwMCluster* c : locals)
            d._sync_states->state(c, ScaleAcross::RECEIVED);
        cmStep* s = open(2);
        world().script = [](const std::string&, MetaData* o) -> MetaResponse* {
            if (dynamic_cast<MetaOrderSynchronize*>(o) != nullptr)
                return new MetaResponseSynchronize();
            if (dynamic_cast<MetaOrderSchedulingAid*>(o) != nullptr)
                return aid({100}, {});
            return offers(o, {{0, 1}, {100, 1}});
        };

        hard.schedule_scale_across_step_main(s);

        EXPECT_TRUE(logged("SA: global resources check did not pass for step sa-main.schedd.1.0")) << log->text();
        EXPECT_EQ(sentTo("MetaOrderSynchronize"), r.synchronised);
        // Never asked for a start now (delta 0).
        const std::vector<int> asked = deltasSentTo("A");
        EXPECT_EQ(std::count(asked.begin(), asked.end(), 0), 0);
        EXPECT_EQ(sentTo("MetaOrderSchedulingAid"), r.aided);
        EXPECT_TRUE(sentTo("MetaOrderAssignResources").empty());
        EXPECT_EQ(logged("SA: Timer started for"), !r.synchronised.empty());
        string m;
        s->getMessages(m);
        EXPECT_NE(std::string(m.chars()).find("Not enough resources to start now.\n"), std::string::npos) << m.chars();
        EXPECT_NE(std::string(hard.reason_text().chars()).find(r.left), std::string::npos) << hard.reason_text().chars();
        EXPECT_TRUE(logged("SA: NO SOLUTION after NOW and TOP-DOG for step sa-main.schedd.1.0"));
        hard.clear_reasons();
        hard.unsynchronizeWithLocalClusters();
        d._sync_states->clear();
    }
    daemon_object().maxTopDogs = 5;
    admin = "";
}

// A top dog of the step that the negotiator's plan does not hold is an
// error, and the attempt still goes on to its start now.
TEST_F(StartNow, ATopDogMissingFromThePlanIsLoggedAndTheAttemptGoesOn)
{
    cm& d = daemon_object();
    d._sync_states->clear();
    for (KwMCluster* c : locals)
        d._sync_states->state(c, ScaleAcross::RECEIVED);
    cmStep* s = open(2);
    std::unique_ptr<TopDog> outside(new TopDog(s));
    world().script = [](const std::string&, MetaData* o) -> MetaResponse* {
        if (dynamic_cast<MetaOrderSynchronize*>(o) != nullptr)
            return new MetaResponseSynchronize();
        return offers(o, {{0, 1}});
    };
    hard.schedule_scale_across_step_main(s);
    EXPECT_TRUE(logged("SA: schedule_scale_across_step_main(sa-main.schedd.1.0) step is TOP_DOG. Since will reschedule it, "
                       "releasing resources."));
    EXPECT_TRUE(logged("SA: ERROR in void Hard::schedule_scale_across_step_main(cmStep*): expected to find TopDog object "
                       "for step sa-main.schedd.1.0, but it was not found"));
    EXPECT_EQ(sentTo("MetaOrderAssignResources"), (std::vector<std::string>{"A", "B"}));
    outside.reset();
    hard.unsynchronizeWithLocalClusters();
    d._sync_states->clear();
}

class TopDogGivenBack : public StartNow {
protected:
    void check(bool earlierCycle)
    {
        cm& d = daemon_object();
        d._sync_states->clear();
        for (KwMCluster* c : locals)
            d._sync_states->state(c, ScaleAcross::RECEIVED);
        cmStep* s = open(2);
        TopDog* given = new TopDog(s);
        given->virtualSpace = 0;
        given->recordUsage();
        if (earlierCycle)
            d.previous_top_dogs.insert(given);
        const size_t retiredBefore = d.retired_allocations.size();
        world().script = [](const std::string&, MetaData* o) -> MetaResponse* {
            if (dynamic_cast<MetaOrderSynchronize*>(o) != nullptr)
                return new MetaResponseSynchronize();
            return offers(o, {{0, 1}});
        };
        hard.schedule_scale_across_step_main(s);
        EXPECT_TRUE(logged("step is TOP_DOG. Since will reschedule it, releasing resources."));
        EXPECT_FALSE(logged("expected to find TopDog object"));
        bool planned = false;
        for (int i = 0; i < d.resource_allocation_list.size(); i++)
            planned = planned || d.resource_allocation_list[i] == given;
        EXPECT_FALSE(planned);
        const long retired = std::count(d.retired_allocations.begin(), d.retired_allocations.end(),
                                        static_cast<ResourceAllocation*>(given));
        EXPECT_EQ(retired, earlierCycle ? 0 : 1);
        EXPECT_EQ(d.retired_allocations.size(), retiredBefore + (earlierCycle ? 0 : 1));
        // Planned again: a top dog of its own, the given one stays out.
        TopDog* again = new TopDog(s);
        again->virtualSpace = 0;
        again->recordUsage();
        EXPECT_EQ(hard.activeTopDogCount(), 1);
        again->removeUsage();
        delete again;
        // Its one owner lets it go.
        if (earlierCycle) {
            for (int i = 0; i < d.previous_top_dogs.size(); i++)
                if (d.previous_top_dogs[i] == given)
                    d.previous_top_dogs.fast_remove(i);
        } else {
            d.retired_allocations.erase(
                std::remove(d.retired_allocations.begin(), d.retired_allocations.end(), given),
                d.retired_allocations.end());
        }
        delete given;
        hard.unsynchronizeWithLocalClusters();
        d._sync_states->clear();
    }
};

// A top dog given back is freed once, by one owner, while its step can be
// planned as a top dog again: the cycle's retired allocations take one
// planned in this cycle; an earlier cycle's list keeps its own (it no
// longer persists, so that list frees it).
TEST_F(TopDogGivenBack, OnePlannedInThisCycleIsRetiredWithTheCycle) { check(false); }
TEST_F(TopDogGivenBack, OneOfAnEarlierCycleStaysWithThatCyclesList) { check(true); }

// A scale-across step that stops running gives its tasks on every cluster
// back to the main cluster's user, group, class-user and class counts at
// once (none below 0), and its class has as many initiators more; on a
// local cluster the counts are left to its own machines.
TEST_F(StartNow, AnEndingScaleAcrossStepGivesItsTasksOnEveryClusterBackOnTheMain)
{
    cmStep* s = open(2);
    s->getScaleAcross()._total_tasks = 6;
    struct Row {
        const char* what;
        bool main;
        int before, after;     // each task count
        int availAfter;        // the class's initiators, from 5
    } rows[] = {
        {"on the main cluster", true, 10, 4, 11},
        {"counts below the step's tasks", true, 3, 0, 11},
        {"on a local cluster", false, 10, 10, 5},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        here.setLocalMCluster(r.main ? self : A);
        ResourceAmount<int>* counts[] = {&s->user_rec->cur_total_tasks, &s->group_rec->cur_total_tasks,
                                         &s->uclass_rec->cur_total_tasks, &s->class_rec->cur_total_tasks};
        for (ResourceAmount<int>* a : counts)
            a->setReal(r.before);
        s->class_rec->num_init_avail.setReal(5);
        s->realResourcesCharged = 1;
        s->decrement_count();
        for (ResourceAmount<int>* a : counts)
            EXPECT_EQ(a->getReal(), r.after);
        EXPECT_EQ(s->class_rec->num_init_avail.getReal(), r.availAfter);
        // Given back once: a second release finds nothing to do.
        s->decrement_count();
        EXPECT_EQ(s->class_rec->cur_total_tasks.getReal(), r.after);
    }
    here.setLocalMCluster(self);
}

}  // namespace
