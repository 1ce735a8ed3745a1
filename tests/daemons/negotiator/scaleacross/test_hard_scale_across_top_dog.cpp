// The main cluster's plan for a scale-across step that cannot start now,
// with scripted local clusters: the step becomes a top dog at the lowest
// release at which the clusters' shares split it, its shares are ordered
// at that start and its message says when it will start; or it keeps the
// reasons why it cannot, and the plan is left as it was.
#include "scripted_locals.h"

#include <ctime>

namespace {

using namespace scripted_locals;

std::string ctimeOf(long t)
{
    time_t tt = static_cast<time_t>(t);
    char buf[64];
    return ctime_r(&tt, buf) != nullptr ? buf : "";
}

class TopDogMain : public MainWithScriptedLocals {
protected:
    // Each local answers the scheduling aid with its own releases (and the
    // limit bit) and the placement orders with its nodes per delta.
    struct Local {
        std::vector<int> releases;
        int flags;
        std::map<int, int> nodesAt;
    };
    void locals_answer(const Local& a, const Local& b)
    {
        world().script = [a, b](const std::string& c, MetaData* o) -> MetaResponse* {
            const Local& l = c == "A" ? a : b;
            if (dynamic_cast<MetaOrderSchedulingAid*>(o) != nullptr)
                return aid(l.releases, {}, l.flags);
            return offers(o, l.nodesAt);
        };
    }
    std::string messages(cmStep* s)
    {
        string out;
        s->getMessages(out);
        return out.chars();
    }
    // Whether the log shows the step's text written under its lock as the
    // operation fn takes it: a promotable share, made the write lock and
    // given back (the lock trace, in this order).
    bool writtenUnderPromotedLock(const std::string& fn, cmStep* s)
    {
        const std::string text = log->text(), id = s->id().chars();
        size_t at = 0;
        for (const std::string& line :
             {fn + "-0: Attempting to lock Step " + id + " for read_to_promote", fn + ": Got promotable Step read lock",
              fn + "-0: Attempting to promote lock on Step " + id + " to write", fn + ": Promoted to Step write lock",
              fn + "-0: Demoting lock on Step " + id + " to read", fn + "-0: Releasing lock on Step " + id}) {
            at = text.find(line, at);
            if (at == std::string::npos)
                return false;
        }
        return true;
    }
};

// The main cluster runs nothing of its own: what its check at a start
// counts is each class's task limit (less the tasks in use, none here).
TEST_F(TopDogMain, TheMainsInventoryIsEachClasssTaskLimit)
{
    struct Row {
        const char* what;
        const char* admin;
        int initiators;
    } rows[] = {
        {"no limit", "", 2147483647},
        {"max_total_tasks 3", "c1: type = class\n\tmax_total_tasks = 3\n", 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        admin = r.admin;
        SetUp();
        cmStep* s = open(2);
        long now = virtual_spaces().startTime(0);
        int freeMachines = 7, freeDstg = 0, domains = 1;
        hard.initializeResources(now, freeMachines, freeDstg, domains, false, nullptr);
        EXPECT_EQ(s->class_rec->num_init_avail.getReal(), r.initiators);
        EXPECT_EQ(s->class_rec->num_init_avail.getVirtual(0), r.initiators);
        EXPECT_EQ(freeMachines, 0);
    }
}

TEST_F(TopDogMain, TheLowestCommonReleaseMakesTheStepATopDogAndOrdersItsShares)
{
    cmStep* s = open(2);
    const long T = daemon_object()._t_now;
    // A could give its node at 100, B only from 200 on.
    locals_answer({{100, 200}, 0, {{100, 1}, {200, 1}}}, {{200}, 0, {{200, 1}}});
    hard.add_reason(hard.reasons, string("an earlier reason\n"));
    const int first = virtual_spaces().currentFirst, last = virtual_spaces().currentLast;

    ASSERT_TRUE(hard.schedule_scale_across_top_dog_main(s, locals));
    ASSERT_NE(s->topDog, nullptr);
    EXPECT_EQ(s->topDog->getStartTime(), T + 200);
    EXPECT_EQ(s->topDog->consideredAt, t0);
    EXPECT_EQ(sentTo("MetaOrderAssignResources"), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(s->getScaleAcross()._previous_t_now, static_cast<int>(T));
    const std::string text = "This step is top-dog.\nConsidered at: " + ctimeOf(t0) + "Will start by: " + ctimeOf(T + 200);
    const std::string m = messages(s);
    ASSERT_GE(m.size(), text.size());
    EXPECT_EQ(m.substr(m.size() - text.size()), text);
    EXPECT_STREQ(hard.reason_text().chars(), "");
    EXPECT_EQ(virtual_spaces().currentFirst, first);
    EXPECT_EQ(virtual_spaces().currentLast, last);
    EXPECT_TRUE(logged("SA: schedule_scale_across_top_dog_main(sa-main.schedd.1.0): Solution found for top-dog."));
}

// The step's text is written under the step's write lock, reached by
// promoting a read share: the top dog's own text and, when neither a
// start nor a plan is found, the main attempt's reasons.
TEST_F(TopDogMain, TheStepsTextIsWrittenUnderItsPromotedLock)
{
    const unsigned int low = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE;
    dprintf_set_flags(low | D_LOCKING, D_PERF_DETAIL_HI);
    cmStep* s = open(2);
    locals_answer({{100}, 0, {{100, 1}}}, {{100}, 0, {{100, 1}}});
    ASSERT_TRUE(hard.schedule_scale_across_top_dog_main(s, locals));
    EXPECT_TRUE(writtenUnderPromotedLock("bool Hard::schedule_scale_across_top_dog_main(cmStep*, std::vector<KwMCluster*>&)", s))
        << log->text();

    TearDown();
    SetUp();
    dprintf_set_flags(low | D_LOCKING, D_PERF_DETAIL_HI);
    // No cluster answered the cycle's synchronisation: the attempt has no
    // target and leaves its reasons.
    daemon_object()._sync_states->clear();
    cmStep* t = open(2);
    hard.schedule_scale_across_step_main(t);
    EXPECT_NE(messages(t).find("Not enough resources to start now.\n"), std::string::npos) << messages(t);
    EXPECT_TRUE(writtenUnderPromotedLock("void Hard::schedule_scale_across_step_main(cmStep*)", t)) << log->text();
    hard.clear_reasons();
    dprintf_set_flags(low, D_PERF_DETAIL_HI);
}

TEST_F(TopDogMain, WithoutAPlanTheReasonsStayAndThePlanIsUnchanged)
{
    const std::string notEnough = "Not enough resources for this step as top-dog.\n";
    const std::string limitA =
        "This step can not become a top-dog on cluster A. MAX_TOP_DOGS limit reached on this cluster.\n";
    const std::string limitB =
        "This step can not become a top-dog on cluster B. MAX_TOP_DOGS limit reached on this cluster.\n";
    const std::string allAtLimit = "MAX_TOP_DOGS limit reached on all local clusters.\n";
    struct Row {
        const char* what;
        bool noClusters;
        Local a, b;
        std::vector<std::string> reasons;   // each among the reasons
        bool searched;                      // placement orders went out
    } rows[] = {
        {"no local cluster", true, {}, {}, {notEnough}, false},
        {"nobody releases anything", false, {{}, 0, {}}, {{}, 0, {}}, {notEnough}, false},
        {"every cluster at its limit", false, {{}, 1, {}}, {{}, 1, {}}, {limitA + limitB + allAtLimit + notEnough},
         false},
        {"one at its limit still searched with its releases", false, {{100}, 1, {{100, 1}}}, {{100}, 0, {}},
         {limitA, notEnough}, true},
        {"no release splits the step", false, {{100, 200}, 0, {{100, 1}, {200, 1}}}, {{300}, 0, {}}, {notEnough},
         true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        hard.clear_reasons();
        cmStep* s = open(2);
        locals_answer(r.a, r.b);
        const int spaces = virtual_spaces().count();
        std::vector<KwMCluster*> none;
        EXPECT_FALSE(hard.schedule_scale_across_top_dog_main(s, r.noClusters ? none : locals));
        const std::string reasons = hard.reason_text().chars();
        for (const std::string& want : r.reasons)
            EXPECT_NE(reasons.find(want), std::string::npos) << reasons;
        if (r.noClusters) {
            EXPECT_EQ(reasons, notEnough);
            EXPECT_TRUE(world().sent.empty());
        }
        if (r.reasons[0].find(allAtLimit) == std::string::npos) {
            EXPECT_EQ(reasons.find(allAtLimit), std::string::npos) << reasons;
        }
        EXPECT_EQ(s->topDog, nullptr);
        EXPECT_EQ(virtual_spaces().count(), spaces);
        EXPECT_TRUE(sentTo("MetaOrderAssignResources").empty());
        EXPECT_EQ(sentTo("MetaOrderScheduleMaxSubStep").empty(), !r.searched);
    }
}

// The reference time moves back while the locals are asked (as a
// synchronisation may set it), so the start found lies before now and its
// planning space cannot be moved there: no top dog, no orders, and the
// search's space does not stay behind in the plan.
TEST_F(TopDogMain, AStartThatCannotBeHeldIsNoPlan)
{
    cmStep* s = open(2);
    const int spaces = virtual_spaces().count();
    world().script = [](const std::string&, MetaData* o) -> MetaResponse* {
        if (dynamic_cast<MetaOrderSchedulingAid*>(o) != nullptr)
            return aid({100, 200}, {});
        daemon_object()._t_now -= 1000;
        return offers(o, {{100, 1}, {200, 1}});
    };
    EXPECT_FALSE(hard.schedule_scale_across_top_dog_main(s, locals));
    EXPECT_TRUE(logged("SA: schedule_scale_across_top_dog_main(sa-main.schedd.1.0) ERROR - can not move virtual space V"));
    EXPECT_EQ(s->topDog, nullptr);
    EXPECT_TRUE(sentTo("MetaOrderAssignResources").empty());
    EXPECT_EQ(virtual_spaces().count(), spaces);
    EXPECT_NE(std::string(hard.reason_text().chars()).find("Not enough resources for this step as top-dog.\n"),
              std::string::npos);
    EXPECT_EQ(messages(s).find("This step is top-dog."), std::string::npos);
}

}  // namespace
