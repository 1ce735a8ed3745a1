// The preemption history line of a step (what kwq -p shows) and the
// "PMPT LOG:" listing of what a preempted step gives back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/node_machine_usage.h"

namespace {

// 2026-03-04 05:06:07 UTC and 2026-12-31 23:59:58 UTC.
const int kT1 = 1772600767;
const int kT2 = 1798761598;

// The expected lines hold wall-clock times written out in UTC, so the fixture sets TZ to UTC for
// each test and puts the earlier setting back afterwards.
class PreemptHistory : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        // An unset TZ and an empty one are different settings, so whether it existed is kept apart
        // from its text. The text is copied before setenv, which may invalidate the pointer getenv
        // returned.
        hadTz = tz != nullptr;
        if (hadTz)
            savedTz = tz;
        setenv("TZ", "UTC", 1);
        // The C library need not look at TZ again by itself on each conversion; tzset makes the
        // new value take effect.
        tzset();
    }
    void TearDown() override
    {
        if (hadTz)
            setenv("TZ", savedTz.c_str(), 1);
        else
            unsetenv("TZ");
        // Without this second call the library could go on converting in UTC for later tests in
        // the same process.
        tzset();
    }
    bool hadTz = false;
    std::string savedTz;
};

// One call of recordPreemptionEvent and the line it must leave. The fields of the line are event,
// time, preemptor, the preemptor's end time and condition, each closed by a #.
struct LineRow {
    const char* name;
    const char* by;
    // A time of -1 prints as N/A. Event 0 prints P and 1 prints R; conditions 0 to 3 print RN, PM,
    // ST and TD. Codes outside these print N/A, as event 5 with condition 4 shows.
    int when, byEnd, event, condition;
    const char* line;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one PreemptHistory already has.
class PreemptHistoryLine : public PreemptHistory, public ::testing::WithParamInterface<LineRow> {};

TEST_P(PreemptHistoryLine, TheRecordFormatsOneLine)
{
    const LineRow& r = GetParam();
    cmStep s("h.1.0");
    EXPECT_EQ(s.recordPreemptionEvent(r.by, r.when, r.byEnd, r.event, r.condition), 0);
    // The rows leave out the closing newline, which belongs to the stored history and separates
    // one event from the next.
    EXPECT_STREQ(s.preemptionHistory.chars(), (std::string(r.line) + "\n").c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Fields, PreemptHistoryLine,
    ::testing::Values(LineRow{"PreemptedRunning", "h.2.0", kT1, kT2, 0, 0, "P#03/04 05:06:07#h.2.0#12/31 23:59:58#RN#"},
                      LineRow{"ResumedByTheScheduler", "N/A", kT1, kT1, 1, 1, "R#03/04 05:06:07#N/A#03/04 05:06:07#PM#"},
                      LineRow{"StartingStep", "h.2.0", kT1, kT2, 0, 2, "P#03/04 05:06:07#h.2.0#12/31 23:59:58#ST#"},
                      LineRow{"TopDog", "r.7", kT1, kT2, 0, 3, "P#03/04 05:06:07#r.7#12/31 23:59:58#TD#"},
                      LineRow{"NoTimes", "user", -1, -1, 0, 0, "P#N/A#user#N/A#RN#"},
                      LineRow{"UnknownCodes", "user", kT1, -1, 5, 4, "N/A#03/04 05:06:07#user#N/A#N/A#"}),
    [](const ::testing::TestParamInfo<LineRow>& i) { return std::string(i.param.name); });

TEST_F(PreemptHistory, AResumeReplacesOnlyAResumeThatEndsTheHistory)
{
    cmStep s("h.1.0");
    // Fresh: no record made, and it reads with its initial values.
    EXPECT_EQ(s.preemptionRecord, nullptr);
    EXPECT_STREQ(s.lastPreemption().preemptor.chars(), "");
    EXPECT_EQ(s.lastPreemption().preempt_time, -1);
    EXPECT_EQ(s.lastPreemption().preemptor_end_time, -1);
    // The initial event is 1, the code of a resume, although nothing has happened yet; the history
    // text below is still empty.
    EXPECT_EQ(s.lastPreemption().preempt_event, 1);
    EXPECT_EQ(s.lastPreemption().preempt_condition, 0);
    EXPECT_STREQ(s.preemptionHistory.chars(), "");

    const std::string p = "P#03/04 05:06:07#h.2.0#12/31 23:59:58#RN#\n";
    const std::string r1 = "R#03/04 05:06:07#N/A#03/04 05:06:07#PM#\n";
    const std::string r2 = "R#12/31 23:59:58#N/A#12/31 23:59:58#PM#\n";
    s.recordPreemptionEvent("h.2.0", kT1, kT2, 0, 0);
    s.recordPreemptionEvent("N/A", kT1, kT1, 1, 1);
    EXPECT_EQ(std::string(s.preemptionHistory.chars()), p + r1) << "a resume after a preemption is appended";
    // The history now ends with r1, so only that line is exchanged for r2 and the preemption
    // before it stays.
    s.recordPreemptionEvent("N/A", kT2, kT2, 1, 1);
    EXPECT_EQ(std::string(s.preemptionHistory.chars()), p + r2) << "a second resume replaces the first";
    // This preemption closes off r2. The resume after it finds a P line at the end and is
    // appended, so the history grows to four lines and r2 survives in the middle.
    s.recordPreemptionEvent("h.2.0", kT1, kT2, 0, 0);
    s.recordPreemptionEvent("N/A", kT1, kT1, 1, 1);
    EXPECT_EQ(std::string(s.preemptionHistory.chars()), p + r2 + p + r1);

    // A history whose only line is a resume: the new resume takes its place.
    cmStep t("h.1.1");
    // This resume names another preemptor and has no end time, yet it is replaced all the same:
    // the event alone decides, not the other fields.
    t.recordPreemptionEvent("user", kT1, -1, 1, 1);
    t.recordPreemptionEvent("N/A", kT2, kT2, 1, 1);
    EXPECT_EQ(std::string(t.preemptionHistory.chars()), r2);
    // A last line without its newline is a line as well.
    cmStep u("h.1.2");
    // Set directly, since recorded lines end in a newline. The last line must be found here with
    // neither a newline after it nor one before it.
    u.preemptionHistory = "R#x#y#z#PM#";
    u.recordPreemptionEvent("N/A", kT2, kT2, 1, 1);
    EXPECT_EQ(std::string(u.preemptionHistory.chars()), r2);
}

// The release listing over a small fixture: a step with two nodes on one
// machine (2 and 3 tasks there) and one on a second machine.
class PreemptReleaseListing : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = KwConfig::this_cluster;
        // The listing depends on this cluster's preemptionSupport, which each test sets before it
        // asks for the text.
        KwConfig::this_cluster = &cluster;
        log.reset(new TempLogFile("vorax-preempt-release", D_ALWAYS | D_NEGOTIATE, 0));
        for (cmMachine** m : {&a, &b}) {
            *m = new cmMachine(m == &a ? "rel.a" : "rel.b");
            (*m)->get_ref("test");
            for (const char* name : {"en0", "css0"}) {
                KwAdapter* ad = new KwAdapter();
                ad->name = name;
                (*m)->addAdapter(ad);
            }
        }
        s = new cmStep("rel.1.0");
        s->get_ref("test");
        s->stepVars(new StepVars());
        s->stepVars()->jobClass = "low";
        s->user_rec = &user;
        s->group_rec = &group;
        s->class_rec = &cls;
        // Obtained through the user's record, which keeps it in uclasses; TearDown deletes it from
        // there.
        s->uclass_rec = user.get_uclass(&cls);
        // Machine a gets 2 + 3 = 5 tasks over two nodes and b gets 1, six in all. With en0 used by
        // every node, a has two uses of it and b has one.
        node(*a, 2, true);
        node(*a, 3, true);
        node(*b, 1, true);
    }
    void TearDown() override
    {
        // The step's ties to the machines are undone while the test's references still keep both
        // machines alive.
        s->removeMachines();
        s->rel_ref("test");
        a->rel_ref("test");
        b->rel_ref("test");
        // The user's class record is the fixture's (no daemon keeps it).
        for (auto& e : user.uclasses)
            delete e.second;
        // The records were just deleted, so the map must not keep pointers to them when the user
        // record is destroyed with the fixture.
        user.uclasses.clear();
        // The global pointer must leave the fixture's cluster before that member is destroyed.
        KwConfig::this_cluster = saved;
        log.reset();
    }
    // A node of one instance on m with n tasks, each asking 2 of ConsumableMemory
    // and 1 of licence, using en0 there when asked.
    void node(cmMachine& m, int n, bool en0)
    {
        Node* nd = new Node();
        // The master task is there to be left out of the figures: counting the three masters would
        // give 9 total tasks instead of the expected 6.
        Task* master = new Task();
        master->parallelType = Task::MASTER;
        master->numTasks = 1;
        nd->addTask(master);
        Task* t = new Task();
        t->parallelType = Task::PARALLEL;
        t->numTasks = n;
        // Requirements are per task, so six tasks give back 6 x 2 = 12 of ConsumableMemory and 6 x
        // 1 = 6 of licence.
        t->addResourceReq("ConsumableMemory", 2);
        t->addResourceReq("licence", 1);
        nd->addTask(t);
        nd->minInstances = nd->maxInstances = 1;
        s->addNode(nd);
        NodeMachineUsage* u = nd->addMachine(m);
        u->count = 1;
        if (en0) {
            // A null cursor starts at the head of the list, so the adapter taken is en0, the first
            // one added; css0 stays unused.
            UiList<KwAdapter>::cursor_t c = nullptr;
            KwAdapter* ad = m.adapters().next(c);
            u->addAdapter(*ad, new KwAdapterUsage());
        }
    }
    std::string listing()
    {
        s->log_preempted_resources();
        return log->text();
    }

    KwCluster cluster;
    KwCluster* saved = nullptr;
    cmMachine* a = nullptr;
    cmMachine* b = nullptr;
    cmStep* s = nullptr;
    UserRec user{"carol"};
    GroupRec group{"staff", GroupLimits()};
    ClassRec cls{"low"};
    std::unique_ptr<TempLogFile> log;
};

TEST_F(PreemptReleaseListing, ListsTheRecordsTheResourcesAndEachMachineOnce)
{
    // With 2 the adapters are given back along with the rest. The unused css0 is still listed,
    // with a count of 0.
    cluster.preemptionSupport = 2;
    const std::string text = listing();
    for (const char* line : {
             "PMPT LOG: rel.1.0 RELEASE 1 running step(s), 6 total tasks in user record (carol)\n",
             "PMPT LOG: rel.1.0 RELEASE 1 running step(s), 6 total tasks in group record (staff)\n",
             "PMPT LOG: rel.1.0 RELEASE 1 running step(s), 6 total tasks in user class record (carol, low)\n",
             "PMPT LOG: rel.1.0 RELEASE 1 running step(s), 6 total tasks in class record (low)\n",
             "PMPT LOG: rel.1.0 PREEMPTED, consumable resources released\n",
             "PMPT LOG: rel.1.0 RELEASE ConsumableMemory(12) licence(6) \n",
             "PMPT LOG: rel.1.0 RELEASE 1 running step(s), 5 total tasks in MACHINE rel.a\n",
             "PMPT LOG: rel.1.0 RELEASE 2 used count(s) of ADAPTER en0 in MACHINE rel.a\n",
             "PMPT LOG: rel.1.0 RELEASE 0 used count(s) of ADAPTER css0 in MACHINE rel.a\n",
             "PMPT LOG: rel.1.0 RELEASE 1 running step(s), 1 total tasks in MACHINE rel.b\n",
             "PMPT LOG: rel.1.0 RELEASE 1 used count(s) of ADAPTER en0 in MACHINE rel.b\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Each machine is listed once, in the order the step uses them.
    EXPECT_EQ(text.find("RELEASE resources in MACHINE rel.a"), text.rfind("RELEASE resources in MACHINE rel.a"));
    EXPECT_LT(text.find("MACHINE rel.a"), text.find("MACHINE rel.b"));
}

TEST_F(PreemptReleaseListing, PreemptionThatKeepsTheAdaptersReleasesNoneOfThem)
{
    // Only this setting differs from the test before. The nodes still hold their en0 usages, and
    // the adapters are still listed, but with 0 released.
    cluster.preemptionSupport = 3;
    const std::string text = listing();
    EXPECT_NE(text.find("RELEASE 0 used count(s) of ADAPTER en0 in MACHINE rel.a"), std::string::npos) << text;
    EXPECT_NE(text.find("RELEASE 0 used count(s) of ADAPTER en0 in MACHINE rel.b"), std::string::npos) << text;
    // Two nodes use en0 on rel.a, so a count of 2 would show that its usages had been released
    // after all.
    EXPECT_EQ(text.find("RELEASE 2 used"), std::string::npos) << text;
}

}  // namespace
