// The schedule window of one data-staging step: the future interval the
// step is planned to run in (from its start, for the step's expected
// remaining run), with the placement found for it. A window lives in the
// data-staging scheduler's list across cycles; it holds one reference on
// its step, whose schedule-window link names it, and is destroyed by its
// last rel_ref (never deleted directly).
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_SCHED_WINDOW_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_SCHED_WINDOW_H

#include <ctime>

#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/kw_string.h"

class Accumulator;
class cmStep;

class SchedWindow final {
public:
    SchedWindow();
    // The step assigned; start and end stay at the creation time.
    explicit SchedWindow(cmStep* s);
    // The step assigned, from start for the step's expected remaining run
    // (2147483647 at most).
    SchedWindow(cmStep* s, long start);
    SchedWindow(const SchedWindow&) = delete;
    SchedWindow& operator=(const SchedWindow&) = delete;

    virtual int get_ref(const char* label);
    // The last release destroys the window; below 0 aborts.
    virtual int rel_ref(const char* label);
    virtual int display_ref();

    // No step, "No Name", every time now, no placement.
    void initSchedWindow();
    // 1 with the step taken (referenced, linked back to the window); 0
    // when a step is assigned already (logged), nothing changed.
    int assignStep(cmStep* s);
    // 0 without a step; else the link cleared, the step let go: 1.
    int unassignStep();

    Semaphore lock;
    int refCount;
    cmStep* step;
    string name;
    time_t startTime;
    time_t endTime;
    time_t creationTime;
    Accumulator* placement;   // owned

private:
    // Unassigns the step and frees the placement; only rel_ref destroys.
    ~SchedWindow();
};

// Three-way comparisons by start time: of two windows; of the windows of
// two allocations (SchedWindowAllocation*; one without a window starts
// now).
int schedWindowCompare(void* a, void* b);
int schedWindowAllocationCompare(void* a, void* b);

#endif
