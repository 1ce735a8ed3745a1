// Schedule windows and their allocations: the window's times and its step
// link, the reference an allocation holds on its window, the allocation
// outside the plan, the ordering by start time, and where the spacing
// puts a window's start beside another allocated window.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

#include "cm/cm.h"
#include "file_text.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_job.h"
#include "model/cm_step.h"
#include "offset_clock.h"
#include "records/job/step_vars.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/dstg_sched_helper.h"
#include "scheduler/hard.h"
#include "scheduler/sched_window.h"
#include "scheduler/sched_window_allocation.h"
#include "backfill_steps.h"

namespace {

cm& daemon_object()
{
    static cm* d = new cm();
    return *d;
}

const long NOW = 1800000000L;

class SchedWindows : public ::testing::Test {
protected:
    void SetUp() override
    {
        d = &daemon_object();
        saved = d->scheduler;
        d->scheduler = &hard;
        clock.reset(new OffsetClock());
        OffsetClock::standing = NOW;
        log.reset(new TempLogFile("vorax-sched-window", D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, 0));
        virtual_spaces().startCycle(NOW);
        job = new cmJob("sched.sw.1");
        job->get_ref("test");
    }
    void TearDown() override
    {
        for (int i = d->resource_allocation_list.size() - 1; i >= 0; i--)
            delete d->resource_allocation_list[i];
        d->resource_allocation_list.clear();
        DstgSchedHelper::instance()->removeAllSchedWindows();
        d->deleteClusterAvailabilityVSpace();
        job->rel_ref("test");
        d->scheduler = saved;
        log.reset();
        clock.reset();
    }
    cmStep* step(int number, int limit)
    {
        cmStep* s = backfill_steps::one_task_step(job, "c1", number);
        s->stepVars()->wallClockLimit.make().hard = limit;
        return s;
    }
    bool logged(const std::string& text) { return log->text().find(text) != std::string::npos; }

    cm* d = nullptr;
    Hard hard;
    Scheduler* saved = nullptr;
    cmJob* job = nullptr;
    std::unique_ptr<TempLogFile> log;
    std::unique_ptr<OffsetClock> clock;
};

// A window made without a step or start stands at its creation time and
// has nothing to unassign; one made for a step spans the step's expected
// run (clamped for a step without a limit) and is the step's window; a
// second step is refused.
TEST_F(SchedWindows, AWindowsTimesAndStepLink)
{
    SchedWindow* bare = new SchedWindow();
    bare->get_ref("test");
    EXPECT_EQ(bare->startTime, NOW);
    EXPECT_EQ(bare->endTime, NOW);
    EXPECT_EQ(bare->creationTime, NOW);
    EXPECT_EQ(bare->unassignStep(), 0);
    EXPECT_STREQ(bare->name.chars(), "No Name");
    bare->rel_ref("test");

    struct Row {
        int limit;
        long start;
        long end;
    };
    const Row rows[] = {
        {600, NOW + 100, NOW + 100 + 605},
        {-1, NOW + 100, INT_MAX},           // no limit: for ever, not wrapped
        {INT_MAX - 10, NOW, INT_MAX},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.limit);
        cmStep* s = step(n++, row.limit);
        SchedWindow* w = new SchedWindow(s, row.start);
        w->get_ref("test");
        EXPECT_EQ(w->startTime, row.start);
        EXPECT_EQ(w->endTime, row.end);
        EXPECT_EQ(s->schedWindow, w);
        EXPECT_STREQ(w->name.chars(), s->id().chars());
        cmStep* other = step(10 + n, 60);
        EXPECT_EQ(w->assignStep(other), 0);
        EXPECT_EQ(w->step, s);
        EXPECT_EQ(other->schedWindow, nullptr);
        EXPECT_TRUE(logged(std::string("ERROR: Step (") + other->id().chars() + ") being assigned to SchedWindow (" +
                           s->id().chars() + "). Step(" + s->id().chars() + ") was already assigned to this window.\n"));
        EXPECT_EQ(w->rel_ref("test"), 0);
        EXPECT_EQ(s->schedWindow, nullptr);
    }
}

// A window that leaves the list while its allocation lives stays until the
// allocation is deleted: the allocation holds its own reference.
TEST_F(SchedWindows, AnAllocationKeepsItsWindowUntilItIsDeleted)
{
    DstgSchedHelper* h = DstgSchedHelper::instance();
    cmStep* s = step(1, 600);
    SchedWindow* w = new SchedWindow(s, NOW + 50);
    ASSERT_EQ(h->insertSchedWindowInList(w, s), 1);
    EXPECT_EQ(h->insertSchedWindowInList(w, s), 0);
    SchedWindowAllocation* a = new SchedWindowAllocation(w);
    EXPECT_EQ(w->display_ref(), 2);
    ASSERT_EQ(h->removeSchedWindowInList(s), 1);
    EXPECT_EQ(h->countOfSchedWindows(), 0);
    EXPECT_EQ(h->removeSchedWindowInList(s), 0);
    // Still there, still the step's.
    EXPECT_EQ(w->display_ref(), 1);
    EXPECT_EQ(a->expectedEndTime(), NOW + 50 + 605);
    EXPECT_EQ(s->schedWindow, w);
    delete a;
    EXPECT_EQ(s->schedWindow, nullptr);

    // The same when every window is removed at once.
    SchedWindow* w2 = new SchedWindow(s, NOW + 60);
    h->insertSchedWindowInList(w2, s);
    SchedWindowAllocation* a2 = new SchedWindowAllocation(w2);
    EXPECT_EQ(h->removeAllSchedWindows(), 0);
    EXPECT_EQ(s->schedWindow, w2);
    delete a2;
    EXPECT_EQ(s->schedWindow, nullptr);
    EXPECT_EQ(h->removeAllSchedWindows(), 0);
}

// Outside the plan: no window means no end and a start of now; an
// allocation never recorded removes nothing but the planning space it
// was given (V0 never).
TEST_F(SchedWindows, AnAllocationOutsideThePlan)
{
    SchedWindowAllocation none(nullptr);
    EXPECT_EQ(none.expectedEndTime(), 0);
    EXPECT_EQ(none.virtualSpace, -1);
    cmStep* s = step(1, 600);
    SchedWindow* early = new SchedWindow(s, NOW - 10);
    SchedWindow* late = new SchedWindow(step(2, 600), NOW + 10);
    SchedWindowAllocation a(early), b(late);
    EXPECT_EQ(schedWindowAllocationCompare(&none, &b), -1);
    EXPECT_EQ(schedWindowAllocationCompare(&none, &a), 1);
    EXPECT_EQ(schedWindowAllocationCompare(&none, &none), 0);
    EXPECT_EQ(schedWindowCompare(early, late), -1);
    EXPECT_EQ(schedWindowCompare(late, late), 0);

    const int spaces = virtual_spaces().count();
    SchedWindowAllocation* planned = new SchedWindowAllocation(late);
    planned->virtualSpace = hard.addVirtualSpace(NOW + 10);
    ASSERT_EQ(planned->virtualSpace, 1);
    EXPECT_EQ(virtual_spaces().count(), spaces + 1);
    delete planned;
    EXPECT_EQ(virtual_spaces().count(), spaces);
    EXPECT_EQ(d->resource_allocation_list.size(), 0);

    SchedWindowAllocation* atV0 = new SchedWindowAllocation(late);
    atV0->virtualSpace = 0;
    delete atV0;
    EXPECT_EQ(virtual_spaces().count(), spaces);
    EXPECT_FALSE(logged("remove V0 failed"));
}

// The spacing of a window against an allocated one starting at T: a start
// asked one second after T keeps the interval after T, one second before
// T joins T, exactly T and anything an interval or more away stay.
TEST_F(SchedWindows, SpacingAgainstAnAllocatedWindow)
{
    const long T = NOW + 1000;
    const long I = 900;
    cmStep* other = step(1, 600);
    SchedWindow* allocated = new SchedWindow(other, T);
    SchedWindowAllocation* a = new SchedWindowAllocation(allocated);
    d->resource_allocation_list.insert(a);
    struct Row {
        long requested;
        long start;
    };
    const Row rows[] = {
        {T, T},             // equal: neither rule applies
        {T + 1, T + I},     // one second later: the interval after T
        {T - 1, T},         // one second earlier: moved to T
        {T + I, T + I},     // an interval later: as asked
        {T - I, T - I},     // an interval earlier: as asked
        {T + I - 1, T + I},
        {T - I + 1, T},
    };
    cmStep* s = step(2, 600);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.requested - T);
        SchedWindow* w = new SchedWindow(s, NOW);
        w->get_ref("test");
        const long end = w->endTime;
        DstgSchedHelper::instance()->spaceWindow(w, row.requested);
        EXPECT_EQ(w->startTime, row.start);
        EXPECT_EQ(w->endTime, end);
        w->rel_ref("test");
    }
}

}  // namespace
