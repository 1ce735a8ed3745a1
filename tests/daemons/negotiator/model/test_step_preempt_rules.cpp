// The preempt rules between steps: which term of the preemptor's
// PREEMPT_CLASS rule applies to a victim, how coscheduled groups on both
// sides combine their terms, and who may preempt or be preempted at all.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/class_rec.h"
#include "model/cm_job.h"
#include "model/cm_step.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/job/step_vars.h"

namespace {

struct Term {
    const char* name;
    ClassRec* cls;
    int kind;    // 0 ALL, 1 ENOUGH
    int method;  // 0 suspend .. 4
};

void set_rule(ClassRec& c, const std::vector<Term>& terms)
{
    delete c.preempt_rule;
    c.preempt_rule = nullptr;
    if (terms.empty())
        return;
    c.preempt_rule = new PreemptClassRec();
    int pos = 0;
    for (const Term& t : terms) {
        c.preempt_rule->names.push_back(t.name);
        c.preempt_rule->classes.push_back(t.cls);
        c.preempt_rule->kinds.push_back(t.kind);
        c.preempt_rule->methods.push_back(t.method);
        c.preempt_rule->positions.push_back(pos++);
    }
}

class PreemptRules : public ::testing::Test {
protected:
    ClassRec high{"high"}, low{"low"}, other{"other"}, ghost{"ghost"};
    std::vector<cmJob*> jobs;

    void TearDown() override
    {
        for (cmJob* j : jobs)
            j->rel_ref("test");
    }
    // A job of steps of the given classes (coscheduled when asked).
    std::vector<cmStep*> job_of(std::vector<ClassRec*> classes, bool cosched)
    {
        cmJob* j = new cmJob(("rules.job." + std::to_string(jobs.size())).c_str());
        j->get_ref("test");
        jobs.push_back(j);
        std::vector<cmStep*> out;
        for (ClassRec* c : classes) {
            cmStep* s = new cmStep();
            s->number = static_cast<int>(out.size());
            s->stepVars(new StepVars());
            s->stepVars()->jobClass = c->name;
            if (cosched)
                s->stepVars()->flags |= StepVars::COSCHEDULE;
            s->class_rec = c;
            j->addStep(s);
            out.push_back(s);
        }
        return out;
    }
    cmStep* step_of(ClassRec* c) { return job_of({c}, false)[0]; }
};

TEST_F(PreemptRules, TheFirstMatchingTermGivesKindAndMethod)
{
    // high: ENOUGH:VACATE { ghost-of-nothing low } ALL:REMOVE { avaduzozes }
    set_rule(high, {{"nosuch", nullptr, 0, 2}, {"low", &low, 1, 1}, {"avaduzozes", nullptr, 0, 2}});
    struct Row {
        const char* what;
        ClassRec* preemptor;
        ClassRec* victim;
        int found, kind, method;
    } rows[] = {
        {"a named class: its term (a term of an unknown class is passed over)", &high, &low, 1, 1, 1},
        {"another class: the avaduzozes term", &high, &other, 1, 0, 2},
        {"a class never preempts its own steps, avaduzozes or not", &high, &high, 0, -1, -1},
        {"a class without a rule preempts nothing", &low, &other, 0, -1, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cmStep* p = step_of(r.preemptor);
        cmStep* v = step_of(r.victim);
        int kind = -1, method = -1;
        EXPECT_EQ(p->getPreemptRuleForSingleStep(v, kind, method), r.found);
        if (r.found) {
            EXPECT_EQ(kind, r.kind);
            EXPECT_EQ(method, r.method);
        }
        EXPECT_EQ(p->canPreemptStep(v), r.found);
    }
    EXPECT_TRUE(step_of(&high)->canPreempt());
    EXPECT_FALSE(step_of(&low)->canPreempt());
}

TEST_F(PreemptRules, CoscheduledVictimsTakeTheMostSevereMethodAndAnyAll)
{
    struct Row {
        int methodLow, methodOther;
        int kindOther;
        int method, kind;
    } rows[] = {
        {4, 1, 1, 1, 1},   // vacate with user hold, vacate: vacate
        {1, 2, 1, 2, 1},   // vacate, remove: remove
        {0, 3, 0, 3, 0},   // suspend, system hold: system hold; one ALL gives ALL
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "methods " << r.methodLow << " and " << r.methodOther);
        set_rule(high, {{"low", &low, 1, r.methodLow}, {"other", &other, r.kindOther, r.methodOther}});
        cmStep* p = step_of(&high);
        std::vector<cmStep*> group = job_of({&low, &other}, true);
        int kind = -1, method = -1;
        ASSERT_EQ(p->getPreemptRuleForStep(group[0], kind, method), 1);
        EXPECT_EQ(method, r.method);
        EXPECT_EQ(kind, r.kind);
    }
}

TEST_F(PreemptRules, EveryMemberOfAGroupNeedsARuleForEveryVictim)
{
    set_rule(high, {{"low", &low, 1, 0}});
    set_rule(other, {{"ghost", &ghost, 1, 0}});
    cmStep* lone = step_of(&low);
    // A coscheduled preemptor with one member whose class has no term for
    // low: no preemption of low at all.
    std::vector<cmStep*> mixed = job_of({&high, &other}, true);
    EXPECT_EQ(mixed[0]->canPreemptStep(lone), 0);
    EXPECT_TRUE(mixed[0]->canPreempt()) << "both members keep a rule";
    std::vector<cmStep*> half = job_of({&high, &low}, true);
    EXPECT_FALSE(half[0]->canPreempt()) << "low keeps no rule";
    // A victim group one of whose members the preemptor has no term for.
    std::vector<cmStep*> victims = job_of({&low, &ghost}, true);
    EXPECT_EQ(step_of(&high)->canPreemptStep(victims[0]), 0);
    // Preemptable only when every member is.
    EXPECT_TRUE(victims[0]->isStepPreemptable());
    victims[1]->preemptable = 0;
    EXPECT_FALSE(victims[0]->isStepPreemptable());
    EXPECT_TRUE(lone->isStepPreemptable());
    lone->preemptable = 0;
    EXPECT_FALSE(lone->isStepPreemptable());
}

TEST(PreemptMethods, NamesAndSeverity)
{
    EXPECT_STREQ(PreemptResourcesTracker::toString(PreemptResourcesTracker::SUSPEND), "SUSPEND");
    EXPECT_STREQ(PreemptResourcesTracker::toString(7), "UNDEFINED");
    // Suspend is the mildest, remove the most severe, the holds between.
    std::vector<int> bySeverity = {0, 4, 3, 1, 2};
    for (size_t i = 1; i < bySeverity.size(); i++)
        EXPECT_LT(cmStep::preemptMethodSeverity(bySeverity[i - 1]), cmStep::preemptMethodSeverity(bySeverity[i]));
    EXPECT_EQ(cmStep::preemptMethodSeverity(5), -1);
}

} // namespace
