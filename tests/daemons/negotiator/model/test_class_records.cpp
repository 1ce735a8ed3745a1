// Class records: the START_CLASS and PREEMPT_CLASS rules a record reads,
// the spellings that count as "data_stage" and "avaduzozes", the classes a
// rule makes, and rules that name each other.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "model/class_rec.h"
#include "cm/cm.h"
#include "model/cm_step.h"
#include "file_text.h"
#include "kwapi/config/config_store.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

void load_rules()
{
    std::string path = make_temp_file("vorax-class-rules");
    {
        std::ofstream(path) << "PREEMPT_CLASS[pa] = ALL { pb data_stage pa } ENOUGH { Data_Stage }\n"
                               "PREEMPT_CLASS[pb] = ALL { pa avaduzozes }\n"
                               "PREEMPT_CLASS[ds] = ALL { data_stage }\n"
                               "START_CLASS[pa] = (pb < 2) && (avaduzozes < 5) && (later < 1) EXCEPT pb\n"
                               "START_CLASS[pc] = (AVADUZOZES < 3)\n";
    }
    ASSERT_TRUE(ConfigStore::instance().load(path.c_str(), 0));
    unlink(path.c_str());
}

TEST(ClassRecords, PreemptRulesThatNameEachOtherAreBuiltOnceEach)
{
    cm& d = daemon_object();
    load_rules();
    ClassRec* pa = d.do_get_class("pa");
    ASSERT_EQ(d.classpath.count("pb"), 1u) << "a preempt term makes the class it names";
    ClassRec* pb = d.classpath["pb"];
    ASSERT_NE(pa->preempt_rule, nullptr);
    ASSERT_NE(pb->preempt_rule, nullptr);
    // pa: pb, (data_stage dropped), pa itself, Data_Stage (case counts).
    const PreemptClassRec& r = *pa->preempt_rule;
    EXPECT_EQ(r.names, (std::vector<std::string>{"pb", "pa", "Data_Stage"}));
    EXPECT_EQ(r.positions, (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(r.kinds, (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(r.classes[0], pb);
    EXPECT_EQ(r.classes[1], pa);
    EXPECT_EQ(r.classes[2], d.classpath["Data_Stage"]);
    EXPECT_TRUE(r.classes[2]->is_data_stage) << "the class name compares without case";
    EXPECT_EQ(pb->preempt_rule->classes, (std::vector<ClassRec*>{pa, nullptr}));
    EXPECT_EQ(d.do_get_class("ds")->preempt_rule, nullptr) << "no kept term, no rule";
    EXPECT_EQ(d.do_get_class("plain")->preempt_rule, nullptr);
    EXPECT_FALSE(d.classpath["plain"]->is_data_stage);
}

TEST(ClassRecords, StartTermsFindClassesWithoutMakingThemAndARereadResolvesThem)
{
    cm& d = daemon_object();
    load_rules();
    ClassRec* pa = d.do_get_class("pa");
    ASSERT_NE(pa->start_rule, nullptr);
    const StartClassRec* r = pa->start_rule;
    EXPECT_EQ(r->names, (std::vector<std::string>{"pb", "avaduzozes", "later"}));
    EXPECT_EQ(r->limits, (std::vector<int>{2, 5, 1}));
    EXPECT_EQ(r->excluded, (std::vector<std::string>{"pb"}));
    EXPECT_EQ(r->classes[0], d.classpath["pb"]);
    EXPECT_EQ(r->classes[1], nullptr);
    EXPECT_EQ(r->classes[2], nullptr);
    EXPECT_EQ(d.classpath.count("later"), 0u) << "a start term never makes a class";
    ClassRec* later = d.do_get_class("later");
    d.reread_classes();
    ASSERT_NE(pa->start_rule, nullptr);
    EXPECT_EQ(pa->start_rule->classes[2], later);
    // "avaduzozes" in a start term compares without case: even a class of
    // that spelling is not the term's class.
    d.do_get_class("AVADUZOZES");
    ClassRec* pc = d.do_get_class("pc");
    ASSERT_NE(pc->start_rule, nullptr);
    EXPECT_EQ(pc->start_rule->classes, (std::vector<ClassRec*>{nullptr}));
}

// The class-user record's room: queued steps (dependent ones only when
// asked) against its queued limit, its idle steps against its idle limit.
TEST(ClassRecords, AClassUserRecordsRoomCountsDependentStepsOnlyWhenAsked)
{
    ClassRec cls("room");
    struct Row {
        int maxQueued, maxIdle, queued, dependent, idle, argument, room;
    } rows[] = {
        {3, -1, 3, 1, 0, 0, 1},    // one queued step is dependent: room
        {3, -1, 3, 1, 0, 1, 0},    // counting it: full
        {-1, 0, 0, 0, 0, 0, 0},    // an idle limit of 0 allows nothing
        {-1, 2, 5, 0, 1, 1, 1},    // idle steps below the idle limit
        {-1, 2, 5, 0, 2, 0, 0},
        {-1, -1, 50, 10, 40, 1, 1},
    };
    for (const Row& r : rows) {
        AuxClassRec a(&cls, step_uprio_compare);
        a.max_steps_queued = r.maxQueued;
        a.max_steps_idle = r.maxIdle;
        a.steps_queued = r.queued;
        a.dependent_steps_queued = r.dependent;
        for (int i = 0; i < r.idle; i++)
            a.incrementStepsIdle();
        EXPECT_EQ(a.test_maxqueued(r.argument), r.room) << r.maxQueued << " " << r.maxIdle << " " << r.argument;
        EXPECT_EQ(a.at_max_queued != 0, r.room == 0) << "a full record is marked";
    }
}

}  // namespace
