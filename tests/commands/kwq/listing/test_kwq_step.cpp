// The flat copy of a queried step: the priority it shows is the step's
// own, which the central manager's priority order changes, not the one
// its job command file gave.
#include <gtest/gtest.h>

#include "listing/kwq_step.h"
#include "records/job/job.h"
#include "records/job/step.h"
#include "records/job/rset_req.h"
#include "records/job/step_vars.h"

#include <ctime>

namespace {

TEST(KwqStep, ShowsTheStepsCurrentPriorityAndItsClass)
{
    Job* job = new Job();
    job->get_ref(nullptr);
    job->scheddHost(string("node1"));
    Step* s = new Step();
    s->prio = 100;
    StepVars* v = new StepVars();
    v->userPriority = 50;
    v->jobClass = "batch";
    s->stepVars(v);
    job->stepList.addStep(s);
    KWQ_JOB* flat = Create_KWQ_JOB(job);
    ASSERT_NE(flat, nullptr);
    ASSERT_EQ(flat->steps.size(), 1u);
    EXPECT_EQ(flat->steps[0].user_priority, 100);
    EXPECT_EQ(flat->steps[0].class_name, "batch");
    Free_KWQ_JOB(flat);
    job->rel_ref(nullptr);
}

// A job of one step built by the caller, flattened.
struct Flat {
    Job* job = new Job();
    Step* step = new Step();
    StepVars* vars = new StepVars();
    KWQ_JOB* flat = nullptr;
    Flat()
    {
        job->get_ref(nullptr);
        job->id(string("node1.example.org.7"));
        step->stepVars(vars);
        job->stepList.addStep(step);
    }
    KWQ_STEP& make()
    {
        flat = Create_KWQ_JOB(job);
        return flat->steps.at(0);
    }
    ~Flat()
    {
        Free_KWQ_JOB(flat);
        job->rel_ref(nullptr);
    }
};

TEST(KwqStep, IdentifierHostKeepsItsDotsAndDropsTheJobNumber)
{
    for (auto c : std::vector<std::pair<const char*, const char*>>{
             {"node1.example.org.7", "node1.example.org"}, {"node1", "node1"}, {"a.b", "a"}}) {
        Flat f;
        f.job->id(string(c.first));
        EXPECT_EQ(f.make().id_host, c.second) << c.first;
    }
}

// The system hold of the listings covers the move-job, system and modify
// holds; the move-job hold keeps its own bit as well.
TEST(KwqStep, HoldBitsOfTheFlagWord)
{
    struct Case {
        unsigned int stepFlags;
        int expect;
    };
    for (Case c : std::vector<Case>{{0, 0},
                                    {Step::USER_HOLD, KWQ_USER_HOLD},
                                    {Step::SYSTEM_HOLD, KWQ_SYSTEM_HOLD},
                                    {Step::FLAG_MODIFY_HOLD, KWQ_SYSTEM_HOLD},
                                    {Step::MOVEJOB_HOLD, KWQ_SYSTEM_HOLD | KWQ_MOVEJOB_HOLD},
                                    {Step::ORDERED, KWQ_FAVORED}}) {
        Flat f;
        f.step->stepFlags = c.stepFlags;
        EXPECT_EQ(f.make().flags, c.expect) << std::hex << c.stepFlags;
    }
}

// The bits of the flag word the listings read besides the holds: an
// interactive job, the two unshared node usages, a running checkpoint and
// the data-staging kind, the second kind only without the first.
TEST(KwqStep, TheOtherBitsOfTheFlagWord)
{
    struct Row {
        const char* what;
        void (*set)(Flat&);
        int expect;
    } rows[] = {
        {"interactive job", [](Flat& f) { f.job->jobType = Job::INTERACTIVE; }, KWQ_INTERACTIVE},
        {"batch job", [](Flat& f) { f.job->jobType = Job::BATCH; }, 0},
        {"not shared", [](Flat& f) { f.step->nodeUsage = Step::NOT_SHARED; }, KWQ_NOT_SHARED},
        {"slice not shared", [](Flat& f) { f.step->nodeUsage = Step::SLICE_NOT_SHARED; }, KWQ_SLICE_NOT_SHARED},
        {"not shared within the step", [](Flat& f) { f.step->nodeUsage = Step::NOT_SHARED_STEP; }, 0},
        {"checkpointing", [](Flat& f) { f.step->ckptRunning = 1; }, KWQ_CHECKPOINTING},
        {"inbound staging", [](Flat& f) { f.vars->flags |= StepVars::DSTG_INBOUND; }, KWQ_DSTG_INBOUND},
        {"outbound staging", [](Flat& f) { f.vars->flags |= StepVars::DSTG_OUTBOUND; }, KWQ_DSTG_OUTBOUND},
        {"both staging kinds",
         [](Flat& f) { f.vars->flags |= StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND; }, KWQ_DSTG_INBOUND},
    };
    for (const Row& r : rows) {
        Flat f;
        r.set(f);
        EXPECT_EQ(f.make().flags, r.expect) << r.what;
    }
}

// One value each, as the listings show it.
TEST(KwqStep, SingleValuesAsTheListingsShowThem)
{
    struct Row {
        const char* what;
        void (*set)(Flat&);
        std::string (*shown)(const KWQ_STEP&);
        std::string expect;
    } rows[] = {
        {"blocking unspecified", [](Flat& f) { f.vars->blocking = 0; }, [](const KWQ_STEP& k) { return k.blocking; },
         "UNSPECIFIED"},
        {"blocking unlimited", [](Flat& f) { f.vars->blocking = 1; }, [](const KWQ_STEP& k) { return k.blocking; },
         "UNLIMITED"},
        {"a product job id", [](Flat& f) { f.step->replikonId = "12"; },
         [](const KWQ_STEP& k) { return std::to_string(k.replikon_job_id); }, "12"},
        {"no product job id", [](Flat&) {}, [](const KWQ_STEP& k) { return std::to_string(k.replikon_job_id); }, "-1"},
        {"not recurring", [](Flat& f) { f.step->recurring = 0; }, [](const KWQ_STEP& k) { return k.recurring; },
         "False"},
        {"a firm binding", [](Flat& f) { f.step->reservation_binding_method = 0x4; },
         [](const KWQ_STEP& k) { return k.res_soft; }, ""},
        {"a named resource set",
         [](Flat& f) {
             f.step->rsetReq().requestType = RSET_USER_DEFINED;
             f.step->rsetReq().rsetName = "myset";
         },
         [](const KWQ_STEP& k) { return k.rset; }, "myset"},
        {"a negative image size", [](Flat& f) { f.vars->imageSize = -1; },
         [](const KWQ_STEP& k) { return std::to_string(k.image_size); }, "0"},
        {"an image size", [](Flat& f) { f.vars->imageSize = 5000000000LL; },
         [](const KWQ_STEP& k) { return std::to_string(k.image_size); }, "5000000000"},
    };
    for (const Row& r : rows) {
        Flat f;
        r.set(f);
        EXPECT_EQ(r.shown(f.make()), r.expect) << r.what;
    }
}

TEST(KwqStep, CheckpointDirectoryLosesOneTrailingSlash)
{
    for (auto c : std::vector<std::pair<const char*, const char*>>{{"/", "/"}, {"/ckpt/", "/ckpt"}, {"/ckpt", "/ckpt"}, {"", ""}}) {
        Flat f;
        f.vars->ckptDir = c.first;
        EXPECT_EQ(f.make().ckpt_dir, c.second) << c.first;
    }
}

TEST(KwqStep, StepValuesAndTheirConversions)
{
    Flat f;
    f.vars->imageSize = -5;
    f.vars->blocking = 7;
    f.vars->blockingFactor = 4;
    f.step->stepFlags = Step::USER_HOLD;
    f.step->userHoldTime = 20;
    f.step->userHoldStart = static_cast<int>(std::time(nullptr)) - 10;
    f.step->recurring = 1;
    f.step->reservation_binding_method = 8;
    f.step->replikonId = "x12";
    // A soft limit above its hard limit shows as the hard limit, 64-bit
    // pairs and the 32-bit checkpoint pair alike; without a hard limit the
    // soft one stays.
    f.vars->dataLimit.make().hard = 100;
    f.vars->dataLimit.make().soft = 200;
    f.vars->ckptTimeLimit.make().hard = 60;
    f.vars->ckptTimeLimit.make().soft = 90;
    f.vars->stackLimit.make().hard = -1;
    f.vars->stackLimit.make().soft = 50;
    f.vars->flags |= StepVars::MPICH;
    KWQ_STEP& k = f.make();
    EXPECT_EQ(k.image_size, 0);
    EXPECT_EQ(k.blocking, "4");
    // Ten seconds in the current hold after twenty before.
    EXPECT_GE(k.user_hold_time, 30);
    EXPECT_LE(k.user_hold_time, 31);
    EXPECT_EQ(k.recurring, "True");
    EXPECT_EQ(k.res_soft, "(soft)");
    EXPECT_EQ(k.replikon_job_id, -1);
    // No machines: no usage record.
    EXPECT_TRUE(k.machines.empty());
    EXPECT_EQ(k.usage, nullptr);
    ASSERT_NE(k.limits, nullptr);
    EXPECT_EQ(k.limits->data_soft, 100);
    EXPECT_EQ(k.limits->ckpt_soft, 60);
    EXPECT_EQ(k.limits->stack_soft, 50);
    EXPECT_EQ(k.mpich, 1);
    EXPECT_EQ(k.job, f.flat);
    EXPECT_EQ(k.job_number, f.flat->job_number);
}

// The text a Preempted step shows after "system-initiated-": the
// preemptor's name, or a note of its own; none for a user's preemption.
TEST(KwqStep, ThePreemptionTextIsThePreemptorsNameUnlessANoteIsGiven)
{
    struct Row {
        const char* preemptor;
        const char* note;
        const char* shown;
    } rows[] = {{"", "", ""}, {"m1.4.0", "", "m1.4.0"}, {"Vorlane", "", "Vorlane"}, {"m1.4.0", "held", "held"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.shown);
        Flat f;
        f.step->preemptingStep = r.preemptor;
        f.step->preemptionText = r.note;
        KWQ_STEP& k = f.make();
        EXPECT_EQ(k.preempt_text, r.shown);
    }
}

TEST(KwqStep, UserSpaceWindowsCountOnlyWindowsOfZeroOrMore)
{
    KWQ_STEP s;
    s.nodes.resize(1);
    s.nodes[0].tasks.resize(2);
    s.nodes[0].tasks[0].instances.resize(2);
    s.nodes[0].tasks[1].instances.resize(1);
    s.nodes[0].tasks[0].instances[0].adapters = {Create_KWQ_ADAPTER(nullptr, nullptr), _kwq_adapter{nullptr, nullptr, 0}};
    s.nodes[0].tasks[0].instances[1].adapters = {_kwq_adapter{nullptr, nullptr, 3}};
    Update_KWQ_STEP(&s);
    EXPECT_EQ(s.us_windows, 2);
    Update_KWQ_STEP(nullptr);

    // Without adapters on the instances, the windows of the node's
    // machine usages count.
    KWQ_STEP m;
    m.nodes.resize(1);
    m.nodes[0].machines.resize(2);
    m.nodes[0].machines[0].adapters = {_kwq_adapter{nullptr, nullptr, 0}, _kwq_adapter{nullptr, nullptr, 1}};
    m.nodes[0].machines[1].adapters = {Create_KWQ_ADAPTER(nullptr, nullptr), _kwq_adapter{nullptr, nullptr, 5}};
    Update_KWQ_STEP(&m);
    EXPECT_EQ(m.us_windows, 3);
}

TEST(KwqStep, VectorStringToChar3JoinsWithBlanks)
{
    EXPECT_EQ(VectorStringToChar3(nullptr), nullptr);
    Vector<string> v;
    char* t = VectorStringToChar3(&v);
    EXPECT_STREQ(t, "");
    free(t);
    v[0] = "a";
    v[1] = "b";
    v[2] = "c";
    t = VectorStringToChar3(&v);
    EXPECT_STREQ(t, "a b c");
    free(t);
}

}  // namespace
