/*
 * Keeps a planned run interval for a step and counts the references that decide when the window
 * goes away. assignStep and unassignStep change three things together: the window's pointer, the
 * step's schedWindow link and one reference on the step. A new window starts with a count of 0, so
 * its creator has to call get_ref before a matching rel_ref can destroy it.
 */
#include "scheduler/sched_window.h"

#include <cstdlib>

#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_step.h"
#include "scheduler/accumulator.h"
#include "scheduler/sched_window_allocation.h"

SchedWindow::SchedWindow() : lock(1, 0)
{
    initSchedWindow();
}

SchedWindow::SchedWindow(cmStep* s) : lock(1, 0)
{
    // assignStep tests the step field, so the fields must be set up first.
    initSchedWindow();
    assignStep(s);
}

SchedWindow::SchedWindow(cmStep* s, long start) : lock(1, 0)
{
    initSchedWindow();
    assignStep(s);
    startTime = start;
    // A step without a limit runs for ever: the end is clamped, not wrapped.
    endTime = s != nullptr ? s->expectedEndTime(start) : start;
}

SchedWindow::~SchedWindow()
{
    unassignStep();
    delete placement;
    placement = nullptr;
}

void SchedWindow::initSchedWindow()
{
    refCount = 0;
    step = nullptr;
    name = "No Name";
    creationTime = startTime = endTime = Timer::now();
    placement = nullptr;
}

int SchedWindow::assignStep(cmStep* s)
{
    if (step != nullptr) {
        dprintfx(D_NEGOTIATE, 0,
                 "ERROR: Step (%s) being assigned to SchedWindow (%s). Step(%s) was already assigned to this window.\n",
                 s != nullptr ? s->id().chars() : "", name.chars(), step->id().chars());
        return 0;
    }
    if (s == nullptr)
        return 0;
    s->get_ref("SchedWindow::assignStep");
    step = s;
    name = s->id();
    s->schedWindow = this;
    return 1;
}

int SchedWindow::unassignStep()
{
    if (step == nullptr)
        return 0;
    name = "No Name";
    // Another window may have taken the step since, as assignStep overwrites the link; that
    // window's link is left alone.
    if (step->schedWindow == this)
        step->schedWindow = nullptr;
    cmStep* s = step;
    // Cleared before the release, which may be the last one and destroy the step.
    step = nullptr;
    s->rel_ref("SchedWindow::unassignStep");
    return 1;
}

int SchedWindow::get_ref(const char*)
{
    lock.p();
    int n = ++refCount;
    lock.v();
    return n;
}

int SchedWindow::rel_ref(const char*)
{
    lock.p();
    int n = --refCount;
    lock.v();
    if (n < 0)
        abort();
    // The lock is a member, so it is let go before the delete, and the result comes from the local
    // n.
    if (n == 0)
        delete this;
    return n;
}

int SchedWindow::display_ref() { return refCount; }

namespace {

// Comparing instead of subtracting keeps the sign right when a difference would not fit an int.
int three_way(long a, long b) { return a < b ? -1 : a > b ? 1 : 0; }

long window_start(void* p)
{
    SchedWindowAllocation* a = static_cast<SchedWindowAllocation*>(p);
    return a != nullptr && a->window != nullptr ? a->window->startTime : Timer::now();
}

}  // namespace

int schedWindowCompare(void* a, void* b)
{
    return three_way(static_cast<SchedWindow*>(a)->startTime, static_cast<SchedWindow*>(b)->startTime);
}

int schedWindowAllocationCompare(void* a, void* b) { return three_way(window_start(a), window_start(b)); }
