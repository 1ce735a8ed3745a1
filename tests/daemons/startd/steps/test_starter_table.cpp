#include <gtest/gtest.h>

#include <vector>

#include "log_capture.h"
#include "records/job/job.h"
#include "records/machine/kw_runclass.h"
#include "steps/startd_step.h"
#include "steps/starter_table.h"

namespace {

KwRunclass* add_class(KwRunpolicy& p, const char* name, int max)
{
    KwRunclass* rc = new KwRunclass();
    rc->name = name;
    rc->maxStarters = max;
    p.append_runclass(rc);   // the policy holds the only reference
    return p.get_runclass(name);
}

TEST(StarterTable, StepsTakeAndGiveBackTheirStartersAndTheirClassPlaces)
{
    KwRunpolicy p;
    p.max_starters = 4;
    p.dstg_max_starters = 2;
    KwRunclass* small = add_class(p, "small", 2);

    // Three steps of a class whose maximum is 2 after a reread: draining
    // partially until the use is back within the maximum.
    small->flags |= KwRunclass::DRAINING_PARTIALLY;
    for (const char* id : {"h.1.0", "h.2.0", "h.3.0"})
        StarterTable::takeStarters(&p, string("small"), string(id), 1, 0, 1);
    EXPECT_EQ(p.startersUsed, 3);
    EXPECT_EQ(small->startersUsed, 3);
    ASSERT_EQ(small->stepIds.size(), 3);
    StarterTable::giveStarters(&p, string("small"), string("h.2.0"), 1, 0);
    EXPECT_EQ(small->flags & KwRunclass::DRAINING_PARTIALLY, 0);
    ASSERT_EQ(small->stepIds.size(), 2);
    EXPECT_EQ(small->stepIds[0], string("h.1.0"));
    EXPECT_EQ(small->stepIds[1], string("h.3.0"));

    // A data staging step counts apart; a preempted one takes no starter.
    StarterTable::takeStarters(&p, string(""), string("h.4.0"), 2, 1, 1);
    EXPECT_EQ(p.dstgStartersUsed, 2);
    StarterTable::takeStarters(&p, string("small"), string("h.5.0"), 1, 0, 0);
    EXPECT_EQ(p.startersUsed, 2);
    EXPECT_EQ(small->startersUsed, 2);

    // A step of a class no longer configured makes the class, which goes
    // with its last step.
    StarterTable::takeStarters(&p, string("gone"), string("h.6.0"), 1, 0, 1);
    KwRunclass* gone = p.get_runclass("gone");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->maxStarters, 0);
    EXPECT_NE(gone->flags & KwRunclass::UNCONFIGURED, 0);
    EXPECT_EQ(gone->offersNoInitiators(), 1);
    StarterTable::giveStarters(&p, string("gone"), string("h.6.0"), 1, 0);
    EXPECT_EQ(p.get_runclass("gone"), nullptr);
    EXPECT_EQ(p.startersUsed, 2);
}

// A job key is held by one step of the table at a time; -1 (no key) is
// never a duplicate, and a step already in the table is not entered twice.
TEST(StarterTable, AStepWhoseJobKeyIsHeldAlreadyIsNotEntered)
{
    StarterTable t;
    Job* job = new Job();
    job->get_ref(nullptr);
    struct Case {
        const char* id;
        int key, want;
    } cases[] = {{"h.1.0", 7, 1}, {"h.2.0", 7, -2}, {"h.3.0", -1, 1}, {"h.4.0", -1, 1}, {"h.5.0", 8, 1}};
    std::vector<StartdStep*> made;
    for (const Case& c : cases) {
        StartdStep* s = new StartdStep();
        job->addStep(s);
        s->setId(string(c.id));
        s->jobKey = c.key;
        EXPECT_EQ(t.addEntry(s), c.want) << c.id;
        made.push_back(s);
    }
    EXPECT_EQ(t.stepCount(), 4);
    EXPECT_EQ(t.getEntry(string("h.2.0")), nullptr);
    EXPECT_EQ(t.addEntry(made[0]), -2);   // already there
    EXPECT_EQ(t.stepCount(), 4);
    for (StartdStep* s : made)
        t.removeEntry(s);
    EXPECT_EQ(t.stepCount(), 0);
    job->rel_ref(nullptr);
}

TEST(StarterTable, PrestarterTargetIsTheFreeSlotsUpToTheConfiguredNumber)
{
    struct Case {
        int max, dmax, used, dused, configured, want;
    } cases[] = {
        {4, 0, 0, 0, 1, 1},   // idle machine: the configured number
        {4, 2, 1, 0, 10, 5},  // free slots bound it
        {2, 0, 2, 0, 1, 0},   // every slot in use
        {2, 0, 3, 0, 1, 0},   // more in use than slots (a partial drain): never negative
        {4, 0, 0, 0, 0, 0},   // none configured
    };
    for (const Case& c : cases)
        EXPECT_EQ(StarterTable::prestarterTarget(c.max, c.dmax, c.used, c.dused, c.configured), c.want)
            << c.max << " " << c.dmax << " " << c.used << " " << c.dused << " " << c.configured;
}

}  // namespace

TEST(StarterTable, TheHicTableHoldsRebuiltStepsWithAReferenceOnTheirJob)
{
    StarterTable t;
    Job* job = new Job();
    job->get_ref(nullptr);
    StartdStep* a = new StartdStep();
    job->addStep(a);
    a->setId(string("h.1.0"));
    StartdStep* orphan = new StartdStep();   // rebuilt without a job
    orphan->setId(string("h.2.0"));
    const int base = job->display_ref();

    EXPECT_EQ(1, t.addHicEntry(a));
    EXPECT_EQ(1, t.addHicEntry(orphan));
    EXPECT_EQ(base + 1, job->display_ref());
    EXPECT_NE(0, a->_flags & StartdStep::HIC_HELD);
    EXPECT_EQ(2, t.hicEntryCount());

    // Found by exactly its id, with a reference of the finder's own.
    EXPECT_EQ(nullptr, t.getHicEntry(string("H.1.0")));
    EXPECT_EQ(nullptr, t.getHicEntry(string("h.1")));
    EXPECT_EQ(a, t.getHicEntry(string("h.1.0")));
    EXPECT_EQ(base + 2, job->display_ref());
    StarterTable::release(a);
    EXPECT_EQ(orphan, t.getHicEntry(string("h.2.0")));

    // Taken out by identity; a step not held changes nothing.
    StartdStep other;
    other.setId(string("h.1.0"));
    t.removeHicEntry(&other);
    EXPECT_EQ(2, t.hicEntryCount());
    t.removeHicEntry(a);
    t.removeHicEntry(a);
    EXPECT_EQ(base, job->display_ref());
    EXPECT_EQ(0, a->_flags & StartdStep::HIC_HELD);
    EXPECT_EQ(nullptr, t.getHicEntry(string("h.1.0")));
    t.removeHicEntry(orphan);
    EXPECT_EQ(0, t.hicEntryCount());
    delete orphan;
    job->rel_ref(nullptr);
}

TEST(StarterTable, ADrainNamesTheMachinesStateUntilItIsResumed)
{
    StarterTable t;
    string state("Running");
    t.getGlobalStateInfo(state);
    EXPECT_STREQ("Running", state.chars());   // no order: the machine's own word
    t.drain(StarterTable::DRAIN_ORDINARY);
    t.getGlobalStateInfo(state);
    EXPECT_STREQ("Drain", state.chars());
    EXPECT_EQ(0, t.startdStateOk());
    t.resume();
    state = "Idle";
    t.getGlobalStateInfo(state);
    EXPECT_STREQ("Idle", state.chars());
    EXPECT_EQ(1, t.startdStateOk());
}

// The machine-wide orders are read Suspend, then Flush, then Drain: the
// first set names the state and refuses the start with its line.
TEST(StarterTable, TheStateWordIsReadSuspendThenFlushThenDrain)
{
    StarterTable t;
    const char* suspended = "JOB_START: Machine is Suspended. Job refused.";
    const char* flushed = "JOB_START: Machine is Flushed. Job refused.";
    const char* drained = "JOB_START: Machine is Drained. Job refused.";
    struct Case {
        int word;
        const char* state;
        const char* line;   // null: the start is allowed
    } cases[] = {
        {0, "Running", nullptr},      {0x200, "Drain", drained},     {0x2200, "Drain", drained},
        {0x100, "Flush", flushed},    {0x300, "Flush", flushed},     {0x400, "Suspend", suspended},
        {0x500, "Suspend", suspended}, {0x600, "Suspend", suspended}, {0x700, "Suspend", suspended},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        t.setGlobalState(c.word);
        string state("Running");
        t.getGlobalStateInfo(state);
        EXPECT_STREQ(c.state, state.chars());
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(t.startdStateOk(), c.line ? 0 : 1);
        EXPECT_EQ(log.count("JOB_START: Machine is"), c.line ? 1 : 0);
        if (c.line) {
            EXPECT_EQ(log.count(c.line), 1);
        }
    }

    // An ordinary drain clears the switch-table mark and keeps the other
    // orders; the drain after a switch-table error sets both; a resume
    // clears the whole word.
    t.setGlobalState(StarterTable::STATE_SUSPENDED | StarterTable::STATE_SWITCH_TABLE_DRAIN);
    t.drain(StarterTable::DRAIN_ORDINARY);
    EXPECT_EQ(t.globalState(), 0x600);
    t.resume();
    EXPECT_EQ(t.globalState(), 0);
    t.drain(StarterTable::DRAIN_SWITCH_TABLE);
    EXPECT_EQ(t.globalState(), 0x2200);
    t.resume();
    EXPECT_EQ(t.globalState(), 0);
    EXPECT_EQ(t.startdStateOk(), 1);
}
