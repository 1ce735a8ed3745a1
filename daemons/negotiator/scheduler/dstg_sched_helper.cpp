/*
 * Decides how the data staging steps of a job and the application step that depends on them are
 * started or planned ahead. checkScheduleDstgStep is the entry for a step: it places the step now
 * through the backfill scheduler, or has scheduleDstgStep give it a window and book an allocation
 * for it. Windows live in schedWindowList under its own lock and are reference counted, while
 * their bookings stand in the daemon's resource_allocation_list, so a step can have a window
 * without a booking. For an inbound step the application is planned first, because its placement
 * supplies the hosts for the staging.
 */
#include "scheduler/dstg_sched_helper.h"

#include <strings.h>

#include "cm/cm.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "model/cm_job.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "scheduler/accumulator.h"
#include "scheduler/hard.h"
#include "scheduler/machine_allocation.h"
#include "scheduler/sched_window.h"
#include "scheduler/sched_window_allocation.h"

namespace {

// The name the traced lock calls report for the window list's lock.
const char* const LIST_LOCK = "_schedWindowListLock";

// Null when there is no daemon object yet or its scheduler is of another kind; callers must check.
Hard* backfill()
{
    return cm::thecm != nullptr ? dynamic_cast<Hard*>(cm::thecm->scheduler) : nullptr;
}

// The step's placement now; null, with the decision marked cut short and
// line logged, when a fastpath step arrived meanwhile.
Accumulator* place_now(Hard* h, cmStep* s, const char* line, bool& interrupted)
{
    // Needs a scheduler and a daemon object, neither of which is tested here. The caller owns the
    // result. A null with interrupted still false means the step has no placement now.
    cm* d = cm::thecm;
    Accumulator* acc = h->schedule_step(s, 0);
    // Tested after the placement, since the fastpath step may arrive while schedule_step is
    // working.
    interrupted = d->fastpathInterruptible && d->fastpathArrived;
    if (!interrupted)
        return acc;
    delete acc;
    d->dispatchInterrupted = true;
    dprintfx(D_NEGOTIATE, 0, "%s", line);
    return nullptr;
}

// The 24-character ctime form, without its newline.
std::string ctime24(time_t t)
{
    // The ctime form takes 26 bytes with its newline and terminator, so the buffer has room. A
    // time that cannot be converted gives an empty text.
    char buf[32];
    if (ctime_r(&t, buf) == nullptr)
        return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

}  // namespace

DstgSchedHelper* DstgSchedHelper::me = nullptr;

DstgSchedHelper::DstgSchedHelper() : schedWindowList(0, 5), _schedWindowListLock(1, 0) {}

// Created at the first call; later calls return the same object.
DstgSchedHelper* DstgSchedHelper::instance()
{
    if (me == nullptr)
        me = new DstgSchedHelper();
    return me;
}

// ---------------------------------------------------------------- step properties

bool DstgSchedHelper::isInbound(cmStep* s) { return (s->stepVarsFlags() & StepVars::DSTG_INBOUND) != 0; }

bool DstgSchedHelper::isOutbound(cmStep* s) { return (s->stepVarsFlags() & StepVars::DSTG_OUTBOUND) != 0; }

// Looks at the flag alone; whether the dependency text says anything is a separate question,
// answered by dependencyEmpty.
bool DstgSchedHelper::hasDstgDependency(cmStep* s) { return (s->stepVarsFlags() & StepVars::DSTG_APPLICATION) != 0; }

// A step without StepVars reads as one with an empty text, so callers need no null check.
std::string DstgSchedHelper::dependencyText(cmStep* s)
{
    StepVars* v = s->stepVars();
    if (v == nullptr)
        return std::string();
    return std::string(v->userStepData.get().dstgDependency.chars());
}

void DstgSchedHelper::setDependencyText(cmStep* s, const std::string& text)
{
    if (StepVars* v = s->stepVars())
        v->userStepData.make().dstgDependency = text.c_str();
}

// A text of blanks counts as empty: for a space and a tab the search finds no other character and
// the result is true.
bool DstgSchedHelper::dependencyEmpty(cmStep* s)
{
    return dependencyText(s).find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// Wider than getDstgAppStep: it also accepts step 0 and does not look at the dependency text. Both
// tests require the application flag.
bool DstgSchedHelper::isApplicationStep(cmStep* s)
{
    return !isInbound(s) && !isOutbound(s) && hasDstgDependency(s) && (s->number == 0 || s->number == 1);
}

// The base for the job-wide lookups below. A null step or one without a job gives an empty list,
// and steps that are not cmStep objects are left out. The pointers come without a reference, so
// they are for immediate use.
std::vector<cmStep*> DstgSchedHelper::jobSteps(cmStep* s)
{
    std::vector<cmStep*> steps;
    Job* j = s != nullptr ? s->job() : nullptr;
    if (j == nullptr)
        return steps;
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = j->getFirstJobStep(cur); st != nullptr; st = j->getNextJobStep(cur))
        if (cmStep* c = dynamic_cast<cmStep*>(st))
            steps.push_back(c);
    return steps;
}

// One flagged step is enough, so the answer is the same whichever step of the job is passed.
bool DstgSchedHelper::isDstgJob(cmStep* s)
{
    for (cmStep* c : jobSteps(s))
        if (c->stepVarsFlags() & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND | StepVars::DSTG_APPLICATION))
            return true;
    return false;
}

cmStep* DstgSchedHelper::getDstgInStep(cmStep* s)
{
    std::vector<cmStep*> steps = jobSteps(s);
    // Only the first step is looked at.
    return !steps.empty() && isInbound(steps.front()) ? steps.front() : nullptr;
}

cmStep* DstgSchedHelper::getDstgOutStep(cmStep* s)
{
    for (cmStep* c : jobSteps(s))
        if (isOutbound(c))
            return c;
    return nullptr;
}

// Accepts only step number 1, and only with a dependency text that is not blank. The result may be
// the very step passed in, or null.
cmStep* DstgSchedHelper::getDstgAppStep(cmStep* s)
{
    for (cmStep* c : jobSteps(s))
        if (hasDstgDependency(c) && !dependencyEmpty(c) && c->number == 1)
            return c;
    return nullptr;
}

// AT_SUBMIT, in upper or lower case, turns the planning here off; other values leave it on.
bool DstgSchedHelper::justInTime()
{
    return strcasecmp(ConfigStore::instance().get_string("DSTG_MODE").c_str(), "AT_SUBMIT") != 0;
}

// ---------------------------------------------------------------- the window list

int DstgSchedHelper::countOfSchedWindows() { return schedWindowList.size(); }

// The caller must hold the list lock, for reading or writing. The position holds good only as long
// as that lock is kept.
int DstgSchedHelper::findLocked(cmStep* s)
{
    for (int i = 0; i < schedWindowList.size(); i++)
        if (schedWindowList[i] != nullptr && schedWindowList[i]->step == s)
            return i;
    return -1;
}

// By the time the caller sees the position the list may have changed, so it serves as a yes or no.
// To act on the entry itself, search and change under one write lock, as the insert and remove
// methods do.
int DstgSchedHelper::findSchedWindowInList(cmStep* s)
{
    static const char* const fn = "int DstgSchedHelper::findSchedWindowInList(cmStep*)";
    traced_read_lock(_schedWindowListLock, fn, LIST_LOCK);
    const int at = findLocked(s);
    traced_release(_schedWindowListLock, fn, LIST_LOCK);
    return at;
}

// The search and the insert share one write lock, so two callers cannot both add a window for the
// same step. The list holds a reference of its own; when 0 is returned none was taken and the
// window remains the caller's concern.
int DstgSchedHelper::insertSchedWindowInList(SchedWindow* w, cmStep* s)
{
    static const char* const fn = "bool_t DstgSchedHelper::insertSchedWindowInList(SchedWindow*, cmStep*)";
    traced_write_lock(_schedWindowListLock, fn, LIST_LOCK);
    if (findLocked(s) >= 0) {
        traced_release(_schedWindowListLock, fn, LIST_LOCK);
        return 0;
    }
    schedWindowList.insert(w);
    w->get_ref(fn);
    traced_release(_schedWindowListLock, fn, LIST_LOCK);
    return 1;
}

int DstgSchedHelper::removeSchedWindowInList(cmStep* s)
{
    static const char* const fn = "bool_t DstgSchedHelper::removeSchedWindowInList(cmStep*)";
    traced_write_lock(_schedWindowListLock, fn, LIST_LOCK);
    const int at = findLocked(s);
    if (at < 0) {
        traced_release(_schedWindowListLock, fn, LIST_LOCK);
        return 0;
    }
    dprintfx(D_FULLDEBUG, 0, "DSTG: Removing schedwindow for %s\n", s->id().chars());
    // The pointer is saved before its slot goes, since it is still needed to give up the list's
    // reference. That may be the last one, so w must not be used afterwards.
    SchedWindow* w = schedWindowList[at];
    schedWindowList.fast_remove(at);
    w->rel_ref(fn);
    traced_release(_schedWindowListLock, fn, LIST_LOCK);
    return 1;
}

// The booking goes before the window it refers to. Deleting a null result is fine, so a step
// without a booking needs no test.
void DstgSchedHelper::removeSchedWindowForStep(cmStep* s)
{
    delete findSchedWindowAllocationInResourceList(s);
    // Remembered before the removal, which may free the window; afterwards it is printed as an
    // address and never followed. A step that had no window is not reported.
    SchedWindow* had = s->schedWindow;
    if (!removeSchedWindowInList(s) && had != nullptr)
        dprintfx(D_FULLDEBUG, 0, "DSTG: ERROR!! Remove could not find (%p) in schedWindowList\n", static_cast<void*>(had));
}

int DstgSchedHelper::removeAllSchedWindows()
{
    static const char* const fn = "int DstgSchedHelper::removeAllSchedWindows()";
    traced_write_lock(_schedWindowListLock, fn, LIST_LOCK);
    // The windows are gathered aside and the list is emptied first, so it never contains a window
    // whose reference has already been given up.
    SimpleVector<SchedWindow*> gone(0, 5);
    for (int i = 0; i < schedWindowList.size(); i++) {
        SchedWindow* w = schedWindowList[i];
        dprintfx(D_FULLDEBUG, 0, "DSTG: Removing SW[%d]: (%p;%s;%d;%d)\n", i, static_cast<void*>(w), w->name.chars(),
                 static_cast<int>(w->startTime), static_cast<int>(w->endTime));
        gone.insert(w);
    }
    schedWindowList.clear();
    for (int i = 0; i < gone.size(); i++)
        gone[i]->rel_ref(fn);
    traced_release(_schedWindowListLock, fn, LIST_LOCK);
    return schedWindowList.size();
}

// Finds a booking only once it has a space above 0. Allocations of other kinds fail the cast and
// are passed over, as are null entries. The list keeps the allocation, and callers that want the
// booking gone delete the result.
SchedWindowAllocation* DstgSchedHelper::findSchedWindowAllocationInResourceList(cmStep* s)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return nullptr;
    SimpleVector<ResourceAllocation*>& list = d->resource_allocation_list;
    for (int i = 0; i < list.size(); i++) {
        SchedWindowAllocation* a = dynamic_cast<SchedWindowAllocation*>(list[i]);
        if (a != nullptr && a->virtualSpace > 0 && a->window != nullptr && a->window->step == s)
            return a;
    }
    return nullptr;
}

// ---------------------------------------------------------------- planning

time_t DstgSchedHelper::getEarliestStartTime(cmStep* s)
{
    // One reading of the clock serves the whole calculation, so the comparison and the result
    // refer to the same moment.
    const time_t now = Timer::now();
    cmStep* in = getDstgInStep(s);
    time_t e;
    // Without an inbound step, or for the inbound step itself, there is nothing to wait for.
    // Otherwise the answer is the inbound step's expected end, counted from its window if that is
    // still ahead and from now if not. With now at 1000 and a listed window at 5000, the count
    // starts at 5000.
    if (in == nullptr || in == s)
        e = now;
    else if (in->schedWindow == nullptr)
        e = in->expectedEndTime(now);
    else if (findSchedWindowInList(in) >= 0 && in->schedWindow->startTime > now)
        e = in->expectedEndTime(in->schedWindow->startTime);
    else if (in->state() == Step::COMPLETED)
        e = now;
    else
        e = in->expectedEndTime(now);
    dprintfx(D_FULLDEBUG, 0, "DSTG: (%s)Earliest Start Time=%d\n", s->id().chars(), static_cast<int>(e));
    return e;
}

// Keeps window starts either together or at least one interval apart. The first allocation close
// enough to E decides; with none close enough, E is used unchanged. Both comparisons are strict,
// so a start equal to E or exactly one interval away moves nothing.
void DstgSchedHelper::spaceWindow(SchedWindow* w, time_t E)
{
    const long I = ConfigStore::instance().get_int("DSTG_MIN_SCHEDULING_INTERVAL", 900);
    dprintfx(D_FULLDEBUG, 0, "DSTG: dstg_min_scheduling_interval = %d\n", static_cast<int>(I));
    cm* d = cm::thecm;
    SimpleVector<ResourceAllocation*>& list = d->resource_allocation_list;
    for (int i = 0; i < list.size(); i++) {
        SchedWindowAllocation* a = dynamic_cast<SchedWindowAllocation*>(list[i]);
        if (a == nullptr)
            continue;
        // A booking without a window is treated as starting now.
        const long T = a->window != nullptr ? a->window->startTime : Timer::now();
        dprintfx(D_FULLDEBUG, 0, "DSTG: Found existing SchedWindowAllocation at = %d\n", static_cast<int>(T));
        // A window shortly before E pushes the new one to a full interval after it. With an
        // interval of 900, E at 10000 and a window at 9500, the new start is 10400.
        if (E - I < T && T < E) {
            w->startTime = T + I;
            dprintfx(D_NEGOTIATE, 0, "DSTG: (%s) Requested start time: %d; Modified by minInterval to: %d\n",
                     w->name.chars(), static_cast<int>(E), static_cast<int>(T + I));
            return;
        }
        // A window shortly after E is joined instead of followed. With the same interval and E, a
        // window at 10600 makes the new start 10600.
        if (E < T && T < E + I) {
            w->startTime = T;
            dprintfx(D_NEGOTIATE, 0, "DSTG: (%s) Requested start time: %d; Moved to existing window at: %d\n",
                     w->name.chars(), static_cast<int>(E), static_cast<int>(T));
            return;
        }
    }
    w->startTime = E;
    dprintfx(D_NEGOTIATE, 0, "DSTG: Start time for new SchedWindowAllocation: %d\n", static_cast<int>(E));
}

// Returns the booking, or null when no start could be found. The callers here do not delete the
// result; they reach it again through the resource list.
SchedWindowAllocation* DstgSchedHelper::scheduleDstgStep(cmStep* s)
{
    const char* id = s->id().chars();
    dprintfx(D_NEGOTIATE, 0, "DSTG: Attempting to schedule %s\n", id);
    const time_t E = getEarliestStartTime(s);
    SchedWindowAllocation* a = nullptr;
    // A listed window is reused only if the step also points to one; otherwise a new one is made
    // starting at E.
    if (findSchedWindowInList(s) < 0 || s->schedWindow == nullptr) {
        dprintfx(D_FULLDEBUG, 0, "DSTG: Creating SchedWindow for %s with start time=%d.\n", id, static_cast<int>(E));
        SchedWindow* w = new SchedWindow(s, E);
        if (!insertSchedWindowInList(w, s))
            dprintfx(D_FULLDEBUG, 0, "DSTG: ERROR!! Insert found schedWindow(%p) already in the list.\n",
                     static_cast<void*>(w));
        // The allocation's reference keeps a window the list refused for
        // this cycle.
        a = new SchedWindowAllocation(w);
    } else {
        SchedWindow* w = s->schedWindow;
        if (SchedWindowAllocation* old = findSchedWindowAllocationInResourceList(s)) {
            dprintfx(D_FULLDEBUG, 0, "DSTG: Recomputing SchedWindowAllocation for %s. WindowStartTime=%d New time=%d\n", id,
                     static_cast<int>(old->window != nullptr ? old->window->startTime : 0), static_cast<int>(E));
            // The old booking goes before the new one is created, so the step does not hold
            // resources twice while its start is worked out again.
            delete old;
        } else {
            dprintfx(D_FULLDEBUG, 0,
                     "DSTG: Creating SchedWindowAllocation from existing SchedWindow for %s. Previous start time %d; New "
                     "Start time %d\n",
                     id, static_cast<int>(w->startTime), static_cast<int>(E));
        }
        a = new SchedWindowAllocation(w);
        spaceWindow(w, E);
    }
    SchedWindowAllocation* result = nullptr;
    // Usage is recorded only once a start has been found. On failure the allocation is dropped,
    // but a window that entered the list stays there for a later attempt.
    if (a->computeNewStartTime()) {
        a->recordUsage();
        result = a;
    } else {
        delete a;
    }
    if (s->schedWindow != nullptr)
        setQueryReport(s);
    return result;
}

// SCHEDULE_NORMALLY hands the step back to the ordinary scheduling, STARTED means it was started
// here, APP_STEP_PLANNED means the application is left to its window, and NOTHING_MORE means no
// further work on the step in this pass. The tests run in the order inbound, application,
// outbound, and a step matching none of them is scheduled normally.
DstgSchedHelper::_ret_codes DstgSchedHelper::checkScheduleDstgStep(cmStep* s)
{
    cm* d = cm::thecm;
    Hard* h = backfill();
    const char* id = s->id().chars();
    if (!justInTime()) {
        dprintfx(D_FULLDEBUG, 0, "DSTG: (%s) dstg_time is AT_SUBMIT\n", id);
        return SCHEDULE_NORMALLY;
    }
    dprintfx(D_FULLDEBUG, 0, "DSTG: checkScheduleDstgStep() is looking at %s\n", id);
    // Everything below uses both pointers unchecked, including place_now.
    if (h == nullptr || d == nullptr)
        return SCHEDULE_NORMALLY;

    if (isInbound(s)) {
        dprintfx(D_FULLDEBUG, 0, "DSTG: %s is a inbound dstg step\n", id);
        cmStep* app = getDstgAppStep(s);
        if (app == nullptr) {
            // Nothing to plan the staging for: the step is left for later.
            dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Step shared at line %d\n", __func__, __LINE__);
            dprintfx(D_ALWAYS, 0, "DSTG: inbound data staging step %s has no application step; it is not scheduled.\n", id);
            return NOTHING_MORE;
        }
        // The application is planned first.
        SchedWindowAllocation* appAlloc = scheduleDstgStep(app);
        // Staging data for an application that cannot be planned would gain nothing, so the
        // inbound step waits too.
        if (appAlloc == nullptr)
            return NOTHING_MORE;
        Task* master = s->masterTask();
        const int node = master != nullptr ? master->dstgNode : 0;
        dprintfx(D_NEGOTIATE, 0, "DSTG: %s dstgNode is %d\n", id, node);
        // Hosts come from the application's placement, found just above, which is why the
        // application had to be planned first. A list that is already filled is kept.
        if ((node == 1 || node == 2) && s->hostList.size() == 0)
            setHostListForStagingSteps(s, app->schedWindow);
        bool interrupted = false;
        Accumulator* acc = place_now(h, s,
                                     "FASTPATH: do_dispatching() interrupted in location 4 part I (after schedule_step, "
                                     "before scheduleDstgStep/startDstgStep, for Dstg job.)\n",
                                     interrupted);
        if (interrupted)
            return NOTHING_MORE;
        // The placement belongs to this method, and startDstgStep does not free it, so it is
        // deleted after the start.
        if (acc != nullptr) {
            startDstgStep(s, acc);
            delete acc;
            return STARTED;
        }
        // No room now, so the inbound step gets a window of its own. If that fails as well, the
        // application's booking is withdrawn, since it would block resources for a start that its
        // staging cannot meet.
        if (scheduleDstgStep(s) == nullptr) {
            dprintfx(D_NEGOTIATE, 0, "DSTG: Data staging step %s could not be scheduled in the future\n", id);
            delete findSchedWindowAllocationInResourceList(app);
            return NOTHING_MORE;
        }
        dprintfx(D_NEGOTIATE, 0, "DSTG: Data staging step %s was scheduled in the future at %d\n", id,
                 static_cast<int>(s->schedWindow != nullptr ? s->schedWindow->startTime : 0));
        return NOTHING_MORE;
    }

    if (isApplicationStep(s)) {
        dprintfx(D_NEGOTIATE, 0, "DSTG: %s is an application step\n", id);
        cmStep* in = getDstgInStep(s);
        if (in == nullptr) {
            dprintfx(D_FULLDEBUG, 0, "DSTG: (%s) is an app step without a DstgIn Step. Will schedule NOW, then TopDog.\n", id);
            return SCHEDULE_NORMALLY;
        }
        // Taken once, before the branches below can remove the window.
        const bool ownWindow = findSchedWindowInList(s) >= 0;
        // An inbound step without a window has either started or never been planned, so its state
        // decides. One that is running while the application has no window of its own falls
        // through to the planning further down.
        if (findSchedWindowInList(in) < 0) {
            dprintfx(D_FULLDEBUG, 0, "DSTG: Current state of dstgIn Step %s is %s.\n", in->id().chars(), in->stateName());
            if (in->state() == Step::COMPLETED) {
                // The data is in place, so the planned start no longer matters. Dropping the
                // window frees its booking and lets the application start as soon as it fits.
                removeSchedWindowForStep(s);
                return SCHEDULE_NORMALLY;
            }
            if (in->state() == Step::RUNNING) {
                // The staging is under way and the application has its window. If its booking is
                // still there, nothing needs to change; otherwise it is booked again.
                if (ownWindow) {
                    if (findSchedWindowAllocationInResourceList(s) != nullptr)
                        return NOTHING_MORE;
                    scheduleDstgStep(s);
                    return APP_STEP_PLANNED;
                }
            } else {
                dprintfx(D_FULLDEBUG, 0, "DSTG: DstgIn step %s has no schedwindow. Current state is %s.\n",
                         in->id().chars(), in->stateName());
                removeSchedWindowForStep(s);
                return NOTHING_MORE;
            }
        }
        SchedWindow* w = ownWindow ? s->schedWindow : nullptr;
        // An earlier plan is kept if it has a placement and does not start before the data can be
        // ready. With the earliest start at 5000, a window at 5400 stays and one at 4800 is
        // planned again.
        if (w != nullptr && w->placement != nullptr && w->startTime >= getEarliestStartTime(s)) {
            dprintfx(D_FULLDEBUG, 0, "DSTG: (%s) appstep has already been scheduled at %d.\n", id,
                     static_cast<int>(w->startTime));
            return APP_STEP_PLANNED;
        }
        dprintfx(D_FULLDEBUG, 0, "DSTG: (%s) appstep will be scheduled in the future.\n", id);
        scheduleDstgStep(s);
        return APP_STEP_PLANNED;
    }

    if (!isOutbound(s)) {
        dprintfx(D_FULLDEBUG, 0, "DSTG: (%s:%s) will be scheduled now, or as TopDog.\n", id, s->className());
        return SCHEDULE_NORMALLY;
    }
    dprintfx(D_NEGOTIATE, 0, "DSTG: %s is an outbound data staging step\n", id);
    bool interrupted = false;
    // An outbound step is placed now or not at all: it gets no window here, and without a
    // placement it simply waits.
    Accumulator* acc = place_now(h, s,
                                 "FASTPATH: do_dispatching() interrupted in location 4 part III (after schedule_step, "
                                 "before startDstgStep, for Dstg job.)\n",
                                 interrupted);
    if (interrupted || acc == nullptr)
        return NOTHING_MORE;
    startDstgStep(s, acc);
    delete acc;
    return STARTED;
}

// Turns the machines of the application's placement into host lists, so that staging and
// application use the same ones. The window must carry a placement; without one, or without an
// application step, the host lists remain as they were.
void DstgSchedHelper::setHostListForStagingSteps(cmStep* s, SchedWindow* w)
{
    static const char* const fn = "void DstgSchedHelper::setHostListForStagingSteps(cmStep*, SchedWindow*)";
    cmStep* in = getDstgInStep(s);
    cmStep* out = getDstgOutStep(s);
    cmStep* app = getDstgAppStep(s);
    if (in == nullptr && out == nullptr) {
        dprintfx(D_NEGOTIATE, 0, "DSTG: ERROR Inbound and outbound staging steps for %s not found", s->id().chars());
        return;
    }
    Accumulator* P = w != nullptr ? w->placement : nullptr;
    if (P == nullptr || app == nullptr) {
        dprintfx(D_NEGOTIATE, 0, "DSTG: ERROR Accumulator for %s not found",
                 w != nullptr && w->step != nullptr ? w->step->id().chars() : s->id().chars());
        return;
    }
    StepVars* av = app->stepVars();
    const int blocking = av != nullptr ? av->blocking : 0;
    // Read before hosts are added, because the application's own list may grow further down and
    // the choice must not change with it. An explicit host list comes before a task geometry, and
    // that before blocking.
    const bool byHostList = app->hostList.size() > 0;
    const bool byGeometry = app->taskGeometryCount > 0;
    const bool byBlocking = !byHostList && !byGeometry && blocking != 0;
    // The hosts of the placement, per node with the node's initiators.
    std::vector<std::pair<std::string, int>> hosts;
    if (!byBlocking) {
        int i = 0;
        UiList<Node>::cursor_t nc = nullptr;
        // The placement's run lists are matched with the application's nodes by position, stopping
        // at the shorter of the two. A node with two initiators placed on A and B yields (A, 2)
        // and (B, 2).
        for (Node* n = app->nodes.next(nc); n != nullptr && i < static_cast<int>(P->run_list.size());
             n = app->nodes.next(nc), i++) {
            UiList<Machine_Allocation>::cursor_t c = nullptr;
            for (Machine_Allocation* a = P->run_list[i].next(c); a != nullptr; a = P->run_list[i].next(c))
                if (a->machine != nullptr)
                    hosts.emplace_back(a->machine->name.chars(), n->initiatorCount(0));
        }
    }
    if (hosts.empty()) {
        // A step placed by blocking or packing names no machine: without a
        // master machine no host list is built.
        dprintfx(D_NEGOTIATE, 0, "DSTG: ERROR no hosts were collected for %s; the host lists stay as they are\n",
                 app->id().chars());
        return;
    }
    // The first machine collected acts as the master, so the order of the walk above matters.
    const std::string& master = hosts.front().first;
    dprintfx(D_FULLDEBUG, 0, "DSTG: Master machine name is %s\n", master.c_str());

    // The staging steps, one after the other, each under its own lock.
    for (cmStep* st : {in, out}) {
        if (st == nullptr)
            continue;
        // The lock is released before the next step's is taken, so two step locks are not held
        // together here.
        st->writeLock(fn);
        Task* mt = st->masterTask();
        // A master task with dstgNode 1 runs on the master machine alone; otherwise the step gets
        // every collected host once, in order.
        if (mt != nullptr && mt->dstgNode == 1) {
            dprintfx(D_FULLDEBUG, 0, "DSTG: Adding host %s to hostlist to run master task of %s\n", master.c_str(),
                     st->id().chars());
            st->addHostList(string(master.c_str()), 0);
        } else {
            for (size_t k = 0; k < hosts.size(); k++) {
                dprintfx(D_FULLDEBUG, 0, "DSTG: Adding host %s to hostlist of %s\n", hosts[k].first.c_str(),
                         st->id().chars());
                st->addHostList(string(hosts[k].first.c_str()), static_cast<int>(k));
            }
            st->expandHostList();
            // Counted after the list has been expanded, so that the total matches the final
            // layout.
            st->totalTasks = st->initiatorCount();
        }
        // Comes last, once the host list is complete.
        st->sizeMachineArray();
        st->unlock(fn);
    }

    // The application step last, under its lock too: job queries read its
    // host list.
    app->writeLock(fn);
    // Neither a host list nor a geometry: each host is entered once per initiator under
    // consecutive indexes. (A, 2) and (B, 2) become A, A, B, B at 0 to 3. A step with its own host
    // list skips both branches and keeps it.
    if (!byHostList && !byGeometry) {
        int index = 0;
        for (const auto& h : hosts)
            for (int c = 0; c < h.second; c++, index++) {
                dprintfx(D_FULLDEBUG, 0, "DSTG: Adding host %s to hostlist of %s at index %d\n", h.first.c_str(),
                         app->id().chars(), index);
                app->addHostList(string(h.first.c_str()), index);
            }
        app->expandHostList();
        app->totalTasks = app->initiatorCount();
    } else if (byGeometry) {
        // The geometry is saved before the host list is changed.
        app->saveTaskGeometry();
        for (size_t k = 0; k < hosts.size(); k++) {
            dprintfx(D_FULLDEBUG, 0, "DSTG: Adding host %s to hostlist of %s at index %d\n", hosts[k].first.c_str(),
                     app->id().chars(), static_cast<int>(k));
            app->addHostList(string(hosts[k].first.c_str()), static_cast<int>(k));
        }
        // Ties each node to the entry with its own number, so node 0 uses host 0 and node 1 uses
        // host 1. A geometry therefore gets one entry per collected host, not one per initiator.
        int position = 0;
        UiList<Node>::cursor_t nc = nullptr;
        for (Node* n = app->nodes.next(nc); n != nullptr; n = app->nodes.next(nc), position++) {
            dprintfx(D_FULLDEBUG, 0, "DSTG: %s Setting node[%d] to hostListIndex[%d]\n", app->id().chars(), position,
                     position);
            n->hostIndex = position;
        }
    }
    app->sizeMachineArray();
    app->unlock(fn);
}

// The placement stays with the caller, who deletes it after this returns.
void DstgSchedHelper::startDstgStep(cmStep* s, Accumulator* acc)
{
    Hard* h = backfill();
    dprintfx(D_NEGOTIATE, 0, "DSTG: Attempting to start %s\n", s->id().chars());
    if (h != nullptr) {
        h->virtual_assign_step(s, acc);
        h->registerStart(s);
        // Usage is booked, and the start counted, only if the assignment really charged the step's
        // resources. The booking reaches up to the last space the step interferes with.
        if (s->realResourcesCharged) {
            h->addUsage(s, h->computeLastInterferingVirtualSpace(s));
            h->started++;
        }
    }
    // Runs whether or not resources were charged: the step has had its start attempt, and a
    // leftover booking would reserve the same machines again.
    removeSchedWindowForStep(s);
}

// Needs a window and a backfill scheduler, and does nothing without them.
void DstgSchedHelper::setQueryReport(cmStep* s)
{
    SchedWindow* w = s->schedWindow;
    Hard* h = backfill();
    if (w == nullptr || h == nullptr)
        return;
    long considered = w->creationTime;
    h->setConsideredAt(s, considered);
    // Remains empty for a step that is neither inbound nor application; a missing partner step
    // appears as an empty name.
    string first;
    if (isInbound(s)) {
        cmStep* app = getDstgAppStep(s);
        first.sprintf("This step is an inbound data staging step. It can only be scheduled after (%s) can be scheduled.\n",
                      app != nullptr ? app->id().chars() : "");
    } else if (isApplicationStep(s)) {
        cmStep* in = getDstgInStep(s);
        first.sprintf("This application step is dependent on completion of the inbound data staging step %s.\n",
                      in != nullptr ? in->id().chars() : "");
    }
    string second;
    second.sprintf("This step has been scheduled to start at %s.\n", ctime24(w->startTime).c_str());
    h->setQueryMessage(s, first, true);
    h->setQueryMessage(s, second, false);
}

// Gives a space and a booking to listed windows that have none yet and start strictly between the
// two times. From 1000 to 2000, a window at 1500 is taken and windows at 1000 or 2000 are not.
void DstgSchedHelper::insertSchedWindowVirtualSpaces(cmStep*, time_t from, time_t to)
{
    static const char* const fn = "void DstgSchedHelper::insertSchedWindowVirtualSpaces(cmStep*, time_t, time_t)";
    Hard* h = backfill();
    if (h == nullptr)
        return;
    std::vector<SchedWindow*> windows;
    // The lock covers only the selection, which skips windows already booked in a space.
    traced_read_lock(_schedWindowListLock, fn, LIST_LOCK);
    for (int i = 0; i < schedWindowList.size(); i++) {
        SchedWindow* w = schedWindowList[i];
        if (w != nullptr && from < w->startTime && w->startTime < to && w->step != nullptr &&
            findSchedWindowAllocationInResourceList(w->step) == nullptr)
            windows.push_back(w);
    }
    traced_release(_schedWindowListLock, fn, LIST_LOCK);
    // Booked outside the list lock: the allocations reference their windows.
    for (SchedWindow* w : windows) {
        SchedWindowAllocation* a = new SchedWindowAllocation(w);
        // The space must be known before usage is recorded in it. A result of 0 or less means
        // there is none, and the allocation is dropped without having recorded anything.
        a->virtualSpace = h->addVirtualSpace(w->startTime);
        if (a->virtualSpace > 0)
            a->recordUsage();
        else
            delete a;
    }
}
