#include <gtest/gtest.h>

#include <sys/time.h>

#include "foundation/concurrency/timer.h"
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

// A clock that stands still where the test puts it.
long fixedNow = 1700000000;
void fixed_time_of_day(struct timeval* tv)
{
    tv->tv_sec = fixedNow;
    tv->tv_usec = 0;
}

// The periodic check forces out a collection, of a step in the table or in
// the Hic table, that has taken nothing in for more than 30 seconds; an
// idle step is left alone.
TEST(StarterTable, AStatusCollectionSilentForMoreThan30SecondsIsForcedOut)
{
    Timer::set_tod_source(&fixed_time_of_day);
    LogCapture log(D_ALWAYS);
    StarterTable t;
    Job* job = new Job();
    job->get_ref(nullptr);
    StartdStep* steps[3];
    const char* ids[] = {"h.5.0", "h.6.0", "h.7.0"};
    for (int i = 0; i < 3; ++i) {
        steps[i] = new StartdStep();
        job->addStep(steps[i]);
        steps[i]->setId(string(ids[i]));
        steps[i]->_child_count = 1;   // the child never reports
    }
    ASSERT_EQ(0, t.addEntry(steps[0]));
    ASSERT_EQ(0, t.addEntry(steps[1]));
    t.addHicEntry(steps[2]);
    const int base = job->display_ref();
    for (StartdStep* s : {steps[0], steps[2]}) {
        s->openHierarchicalStatus(Status::RUNNING, nullptr);
        EXPECT_EQ(0, s->countHierarchicalStatus(string("me")));
    }
    EXPECT_EQ(base + 2, job->display_ref());

    struct Case {
        int later;    // seconds after the last status
        int forced;   // collections forced out by this check
    };
    const Case cases[] = {{0, 0}, {30, 0}, {31, 2}, {100, 0}};
    const long start = fixedNow;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.later);
        fixedNow = start + c.later;
        log.clear();
        t.checkStatusUpdates();
        EXPECT_EQ(c.forced, log.count("Some child failed to update Hierarchical Status. Forcing Hierarchical update"));
    }
    for (StartdStep* s : steps) {
        EXPECT_EQ(StartdStep::HIER_NO_COLLECTION, s->_hier_state);
        EXPECT_EQ(-1, s->_reported_count);
        EXPECT_EQ(0, s->_reported_children.size());
    }
    EXPECT_EQ(base, job->display_ref());
    Timer::set_tod_source(nullptr);

    t.removeEntry(steps[0]);
    t.removeEntry(steps[1]);
    t.removeHicEntry(steps[2]);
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
