/*
 * Keeps a job's counts of live and active steps and moves the job between the negotiator's indexes
 * as they run out; also walks the coscheduled steps that have not ended and encodes the job into a
 * buffer. Setting up a step raises both counts. Completion lowers the active one and, at zero,
 * parks the job on the inactive queue; termination lowers the live one and, at zero, takes the job
 * out of that queue and the job index. The two lowering calls run under the job's lock, the
 * raising one relies on atomics.
 */
#include "model/cm_job.h"

#include <cstdlib>
#include <new>

#include "cm/cm.h"
#include "model/cm_step.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "records/job/node.h"

namespace {

const char* const JOB_LOCK = "Job";

int ended(JobStep* s)
{
    Step* st = dynamic_cast<Step*>(s);
    if (st == nullptr)
        return 0;
    switch (st->state()) {
    case Step::COMPLETED: case Step::REMOVED: case Step::CANCELED: case Step::NOT_RUN: return 1;
    default: return 0;
    }
}

}  // namespace

void cmJob::job_new()
{
    // Succeeds just for a job whose steps had all completed earlier and which was parked; the mark
    // is then cleared together with the queue entry, so the two keep agreeing.
    cm* d = cm::thecm;
    if (d != nullptr && d->inactiveQueue.dequeue(this))
        retired = 0;
    // The counts are atomic, and the set-up of a step holds the job
    // index's lock: the job's own lock is not made for them here, so a job
    // whose steps only wait never makes it.
    liveSteps++;
    // The value of this very increment is logged; reading the atomic again could show another
    // thread's change.
    const int active = ++activeSteps;
    int minInstances = 0, tasks = 0;
    UiLink<JobStep>* cur = nullptr;
    // These figures serve the log line alone and stay 0 when the job has no step or the step no
    // node yet.
    if (Step* first = getFirstJobStep(cur))
        if (Node* n = first->firstNode()) {
            minInstances = n->minInstances;
            tasks = n->initiatorCount(0);
        }
    dprintfx(D_FULLDEBUG, 0, "Job %s has %d active steps, min_instance %d, tasks # is %d\n", id().chars(), active,
             minInstances, tasks);
}

int cmJob::job_completed()
{
    static const char* const fn = "int cmJob::job_completed()";
    traced_write_lock(jobLock, fn, JOB_LOCK);
    // With two active steps the first call returns 1 and leaves the job where it is; the second
    // returns 0 and enqueues it. Decrement and enqueue share one hold of the lock, so another
    // completion waits for both.
    int left = --activeSteps;
    dprintfx(D_FULLDEBUG, 0, "Job %s has %d active steps\n", id().chars(), left);
    if (left < 0)
        KWEXCEPT("Invalid active job count of %d for Job %s.", left, id().chars());
    if (left == 0) {
        cm* d = cm::thecm;
        if (d != nullptr && !d->inactiveQueue.enqueue(this))
            KWEXCEPT("Job %s already in inactive queue.", id().chars());
        retired = 1;
        dprintfx(D_FULLDEBUG, 0, "Job %s enqueued inactive\n", id().chars());
    }
    traced_release(jobLock, fn, JOB_LOCK);
    return left;
}

void cmJob::job_terminated()
{
    static const char* const fn = "void cmJob::job_terminated()";
    traced_write_lock(jobLock, fn, JOB_LOCK);
    int left = --liveSteps;
    traced_release(jobLock, fn, JOB_LOCK);
    if (left != 0)
        return;
    // The indexes take their own locks: they are not taken under the
    // job's, which the set-up of a step takes after the job index's.
    cm* d = cm::thecm;
    if (d != nullptr) {
        // The index may let go of the job below while the log lines still use its id and address;
        // this reference covers them, and nothing touches the job after it is given back.
        get_ref(fn);
        d->inactiveQueue.dequeue(this);
        retired = 0;
        if (!d->jobpath.dequeue(const_cast<char*>(id().chars())))
            dprintfx(D_ALWAYS, 0, "Job %s, at location %p, not in jobpath queue.\n", id().chars(),
                     static_cast<void*>(this));
        dprintfx(D_FULLDEBUG, 0, "Job %s terminated\n", id().chars());
        rel_ref(fn);
    }
}

JobStep* cmJob::getFirstCoscheduleStep(UiLink<JobStep>*& cur)
{
    JobStep* s = Job::getFirstCoscheduleStep(cur);
    while (s != nullptr && ended(s))
        s = Job::getNextCoscheduleStep(cur);
    return s;
}

JobStep* cmJob::getNextCoscheduleStep(UiLink<JobStep>*& cur)
{
    JobStep* s = Job::getNextCoscheduleStep(cur);
    while (s != nullptr && ended(s))
        s = Job::getNextCoscheduleStep(cur);
    return s;
}

datum* cmJob::prepareMap(unsigned int route)
{
    static const char* const fn = "datum* cmJob::prepareMap(RouteFlag_t)";
    // The low 24 bits of the route name the command for the log: 0x3a000069 gives 0x69.
    const char* what = transaction_name(static_cast<AllCommands>(route & 0xffffff));
    datum* d = new (std::nothrow) datum;
    if (d == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: SA: Unable to allocate a buffer to route %s data to for job %s.\n", fn, what,
                 id().chars());
        return nullptr;
    }
    d->dptr = nullptr;
    d->dsize = 0;
    int ok;
    {
        KwStream s(d, XDR_ENCODE);
        s.setRouteFlag(route);
        s.setPeerVersion(193);
        jobLock.pr();
        Element* const self = this;
        ok = s.route(self);
        jobLock.v();
    }
    // The stream is closed: the buffer holds what it wrote.
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "%s: SA: Routing of %s data to buffer failed for job %s.\n", fn, what, id().chars());
        std::free(d->dptr);
        delete d;
        d = nullptr;
    }
    return d;
}
