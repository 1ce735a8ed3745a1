// The negotiator's scheduler of data-staging jobs (an inbound staging
// step, an application step, an outbound staging step). Under DSTG_MODE
// JIT the application step is planned into a schedule window that opens
// when the inbound step is expected to have ended (windows kept
// DSTG_MIN_SCHEDULING_INTERVAL apart), the staging steps start when they
// fit now, and each step's query messages tell when it will run. The
// dependencies between the steps are kept here too: a step waits in the
// not-queued queues until the steps its dependency text names have ended,
// and a failed inbound step takes down the steps that wait for it.
//
// One object for the process (me), made by whichever user needs it first
// and never destroyed. The window list holds one reference on each window.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_DSTG_SCHED_HELPER_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_DSTG_SCHED_HELPER_H

#include <ctime>
#include <string>
#include <vector>

#include "foundation/concurrency/semaphore.h"
#include "foundation/containers/simple_vector.h"

class Accumulator;
class SchedWindow;
class SchedWindowAllocation;
class cmStep;

class DstgSchedHelper {
public:
    // What checkScheduleDstgStep decided.
    enum _ret_codes { SCHEDULE_NORMALLY = 0, STARTED = 1, APP_STEP_PLANNED = 2, NOTHING_MORE = 3 };

    // The object, made empty on first use.
    static DstgSchedHelper* instance();
    static DstgSchedHelper* me;

    // ---- the window list ----
    // Read without the list lock.
    int countOfSchedWindows();
    // The position of the step's window, or -1.
    int findSchedWindowInList(cmStep* s);
    // 0 when the step has a window listed already; else the window is
    // appended and referenced: 1.
    int insertSchedWindowInList(SchedWindow* w, cmStep* s);
    // 0 when the step has none; else its window leaves the list (the last
    // one takes its place) and the list's reference is released: 1.
    int removeSchedWindowInList(cmStep* s);
    // The step's allocation of this cycle deleted, then its window removed.
    void removeSchedWindowForStep(cmStep* s);
    // Every window released, the list emptied: 0.
    int removeAllSchedWindows();
    // The first schedule-window allocation of the daemon's
    // resource_allocation_list that owns a space above V0 and whose window
    // is the step's; null when none.
    SchedWindowAllocation* findSchedWindowAllocationInResourceList(cmStep* s);

    // ---- scheduling (the caller holds the planning state) ----
    // When the step can start: now for the inbound step itself, else when
    // the job's inbound step is expected to end.
    time_t getEarliestStartTime(cmStep* s);
    // Plans the step into its window for this cycle (the window made when
    // it has none): its recorded allocation, or null when it could not be
    // placed there (the window stays). The query messages tell either way.
    SchedWindowAllocation* scheduleDstgStep(cmStep* s);
    // The decision for a step of a data-staging job.
    _ret_codes checkScheduleDstgStep(cmStep* s);
    // The staging steps of the step's job run where the application step
    // is planned (its window's placement).
    void setHostListForStagingSteps(cmStep* s, SchedWindow* w);
    // Books the placement found now and hands the step to the job-start
    // collection; its window goes.
    void startDstgStep(cmStep* s, Accumulator* acc);
    // The step's messages from its window (which it must have).
    void setQueryReport(cmStep* s);
    // Books each window opening strictly between from and to whose step
    // has no allocation in this cycle, without placing its step.
    void insertSchedWindowVirtualSpaces(cmStep* s, time_t from, time_t to);
    // The window W's start from the earliest start E: joined to an
    // allocated window opening within the interval after E, or kept the
    // interval after one that opened within it before E; else E.
    void spaceWindow(SchedWindow* w, time_t E);

    // ---- dependencies ----
    // 1: the caller queues the step as usual; 0: the step waits in its
    // class-user and class-group not-queued queues.
    int evaluateDstgDependency(cmStep* s);
    // The ended steps of the job leave the step's dependency text.
    void verifyDstgDependencies(cmStep* s);
    // The done step leaves the waiting step's text; a step that waits for
    // nothing more is queued again. 0.
    int removeDstgDependency(cmStep* waiting, cmStep* done);
    // The end of a step applied to the steps that wait for it. 1. Called
    // only where the negotiator applies a step's end under Update Queues.
    int checkDstgDependentSteps(cmStep* s);

    // ---- the step's staging properties ----
    static bool isInbound(cmStep* s);
    static bool isOutbound(cmStep* s);
    static bool hasDstgDependency(cmStep* s);
    // The dependency text as stored, and whether it holds anything but
    // blanks.
    static std::string dependencyText(cmStep* s);
    static void setDependencyText(cmStep* s, const std::string& text);
    static bool dependencyEmpty(cmStep* s);
    // Not a staging step, with a dependency, step number 0 or 1.
    static bool isApplicationStep(cmStep* s);
    // The steps of the step's job, in job order.
    static std::vector<cmStep*> jobSteps(cmStep* s);
    // Whether a step of the job is a staging or an application step.
    static bool isDstgJob(cmStep* s);
    // The job's first step when it is an inbound staging step; the first
    // outbound staging step; the first step with a non-empty dependency
    // and step number 1.
    static cmStep* getDstgInStep(cmStep* s);
    static cmStep* getDstgOutStep(cmStep* s);
    static cmStep* getDstgAppStep(cmStep* s);
    // DSTG_MODE is JIT (the default).
    static bool justInTime();

    SimpleVector<SchedWindow*> schedWindowList;
    Semaphore _schedWindowListLock;

private:
    DstgSchedHelper();
    int findLocked(cmStep* s);
};

#endif
