// The oldest protocol version a starting step records from its machines:
// the lowest of this start's machines (an earlier start's lower one does
// not stay), one line for each machine that lowers it. The machines a step
// uses, by record, by index and by name, and the machines two steps share.
#include <gtest/gtest.h>

#include <string>

#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_protocol.h"
#include "log_capture.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "server_path_fixture.h"

namespace {

TEST(CmStepVersion, TheOldestVersionFallsToTheLowestOfTheStepsMachines)
{
    // This is the start of the line written at each lowering, so counting it counts how often the
    // version fell.
    const char* lowered = "The Oldest KW version of Step is ";
    // A row gives the version left in the step beforehand, the machines' versions in the order
    // they are added, and the expected result and number of log lines.
    struct Row {
        const char* what;
        int start;
        int versions[3];
        int oldest;
        int lines;
    } rows[] = {
        {"an earlier start's lower version does not stay", 139, {193, 193, 193}, KW_PROTOCOL_VERSION, 0},
        {"an equal version lowers nothing", 150, {193, 160, 160}, 160, 1},
        {"the lowest of newer machines", 139, {193, 160, 151}, 151, 2},
        {"a machine lowers it, a later lower one again", KW_PROTOCOL_VERSION, {193, 150, 139}, 139, 2},
        {"a later higher machine does not raise it", KW_PROTOCOL_VERSION, {139, 193, 150}, 139, 1},
    };
    // The update starts again from KW_PROTOCOL_VERSION, which is 193, and walks the machines. For
    // 193, 160, 151 the first lowers nothing, 160 writes one line and 151 a second; the starting
    // 139 plays no part. For 139, 193, 150 only the first machine lowers it.
    for (const Row& r : rows) {
        // A new capture for each row keeps the line counts from adding up.
        LogCapture log(D_ALWAYS | D_NEGOTIATE);
        cmStep* s = new cmStep("ver.1.0");
        s->get_ref("test");
        s->oldestVersion = r.start;
        cmMachine* ms[3];
        for (int i = 0; i < 3; i++) {
            ms[i] = new cmMachine(("ver." + std::to_string(i)).c_str());
            ms[i]->get_ref("test");
            ms[i]->setLastKnownVersion(r.versions[i]);
            s->addMachine(*ms[i]);
        }
        s->updateOldestKWVersion();
        EXPECT_EQ(s->oldestVersion, r.oldest) << r.what;
        EXPECT_EQ(log.count(lowered), r.lines) << r.what;
        // The machines leave the step before either side's reference is dropped.
        for (cmMachine* m : ms)
            s->removeMachine(*m);
        s->rel_ref("test");
        for (cmMachine* m : ms)
            m->rel_ref("test");
    }
    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    cmMachine* m = new cmMachine("ver.old");
    m->get_ref("test");
    m->setLastKnownVersion(139);
    cmStep* s = new cmStep("ver.2.0");
    s->get_ref("test");
    EXPECT_EQ(s->oldestVersion, KW_PROTOCOL_VERSION) << "a new step has this daemon's version";
    s->addMachine(*m);
    s->updateOldestKWVersion();
    // The line names the version held before the lowering, 193, and then the machine's own 139.
    EXPECT_EQ(1, log.count("The Oldest KW version of Step is 193  and the KW verison  on the machine (ver.old) "
                           "assigned to Step is 139."));
    s->removeMachine(*m);
    s->rel_ref("test");
    m->rel_ref("test");
}

TEST(CmStepMachines, AStepUsesItsOwnMachinesAndSharesThemThroughTheMarks)
{
    daemon_object();   // the machine factory
    cmMachine* a = dynamic_cast<cmMachine*>(Machine::get_machine("uses.a"));
    cmMachine* b = dynamic_cast<cmMachine*>(Machine::get_machine("uses.b"));
    cmMachine* c = dynamic_cast<cmMachine*>(Machine::get_machine("uses.c"));
    ASSERT_TRUE(a && b && c);
    cmStep* s1 = new cmStep("uses.1.0");
    cmStep* s2 = new cmStep("uses.2.0");
    cmStep* s3 = new cmStep("uses.3.0");
    for (cmStep* s : {s1, s2, s3})
        s->get_ref("test");
    // The first step runs on a and b, the second on c and the third on b, so b is the only machine
    // two steps have in common.
    add_node(s1, 1)->addMachine(*a);
    add_node(s1, 1)->addMachine(*b);
    add_node(s2, 1)->addMachine(*c);
    add_node(s3, 1)->addMachine(*b);
    EXPECT_TRUE(s1->usesMachine(a));
    EXPECT_FALSE(s1->usesMachine(c));
    // The cast selects the overload that takes a machine pointer; null counts as a machine the
    // step does not use.
    EXPECT_FALSE(s1->usesMachine(static_cast<cmMachine*>(nullptr)));
    BTreeManager<cmMachine, cmMachine> index(machine_index_compare);
    // With only c in the index nothing matches; adding b, which the step uses, turns the answer.
    index.enqueue(c, c);
    EXPECT_FALSE(s1->usesMachine(index));
    index.enqueue(b, b);
    EXPECT_TRUE(s1->usesMachine(index));
    // The index holds plain pointers to the machines, so it is emptied while they are still
    // referenced.
    index.dequeue(b);
    index.dequeue(c);
    {
        LogCapture log(D_ALWAYS);
        Vector<string> names(0, 5);
        names.insert(string("uses.none"));
        // A name without a machine is logged and passed over, and the search goes on to the next
        // name. It is looked up in both calls, hence two lines below.
        EXPECT_FALSE(s1->usesMachine(names));
        names.insert(string("uses.b"));
        EXPECT_TRUE(s1->usesMachine(names));
        EXPECT_EQ(log.count("bool cmStep::usesMachine(Vector<string>&): Machine uses.none was not found.\n"), 2);
    }
    // The answer must not depend on which step is asked, so the pair sharing b is tried both ways.
    EXPECT_FALSE(s1->sharesMachinesWithStep(s2));
    EXPECT_TRUE(s1->sharesMachinesWithStep(s3));
    EXPECT_TRUE(s3->sharesMachinesWithStep(s1));
    // The comparison marks machines through preempt_mark. A mark left behind would falsify the
    // next comparison, so all must be back at zero.
    EXPECT_EQ(a->preempt_mark + b->preempt_mark + c->preempt_mark, 0) << "no machine stays marked";
    for (cmStep* s : {s1, s2, s3}) {
        s->removeMachines();
        s->rel_ref("test");
    }
    for (cmMachine* m : {a, b, c})
        m->rel_ref("test");
}

// Every queued step pays for the negotiator's own fields: the preemptor's
// name is read through the shared step's field (no reference member) and
// the preemption record is made with the first event.
TEST(CmStepSize, TheNegotiatorsOwnFieldsOfAQueuedStep)
{
    // The bound is on the difference from Step, so growth of the shared base does not count
    // against it.
    EXPECT_LE(sizeof(cmStep) - sizeof(Step), 488u);
    cmStep s("size.1.0");
    EXPECT_EQ(s.preemptionRecord, nullptr);
    s.preemptingStep = "size.2.0";
    EXPECT_STREQ(s.preemptingStep.chars(), "size.2.0");
}

}  // namespace
