// The end of a step: its terminated filing, the reconciliation of a step
// a job queue daemon resends and the count of completed steps in a job.
#include "cm/cm.h"

#include <sys/time.h>

#include "model/group_rec.h"
#include "model/user_rec.h"
#include "scheduler/dstg_sched_helper.h"
#include "trans/negotiator_cmd.h"

void cm::count_completed_in_job(cmStep* s)
{
    if (!(s->cmFlags & cmStep::COUNTED_IN_JOB))
        return;
    s->cmFlags &= ~cmStep::COUNTED_IN_JOB;
    if (cmJob* job = dynamic_cast<cmJob*>(s->job()))
        job->job_completed();
}

double cm::stepStamp()
{
    struct timeval tv;
    Timer::time_of_day(&tv);
    return static_cast<double>(tv.tv_sec - startTimeSec) * 1000000.0 + static_cast<double>(tv.tv_usec);
}

void cm::enqueue_step_terminated(cmStep* s)
{
    static const char* const fn = "void cm::enqueue_step_terminated(cmStep*)";
    // The index may hold the last reference on the step.
    s->get_ref(fn);
    string id = s->id();
    dprintfx(D_FULLDEBUG, 0, "Step %s enqueued TERMINATED\n", id.chars());
    dprintfx(D_FULLDEBUG, 0, "enqueue_step_terminated(%s): removing step from global_steppath.\n", id.chars());
    dprintfx(D_LOCKING, 0, "%s: Attempting to acquire lock for global_steppath\n", fn);
    int removed = global_steppath.dequeue(const_cast<char*>(id.chars()));
    dprintfx(D_LOCKING, 0, "%s: Acquired, and released lock for global_steppath\n", fn);
    if (!removed)
        KWEXCEPT("Terminated step %s is not in global_steppath.", id.chars());
    // Whatever the step still holds is given back (each release is
    // guarded: a step that gave everything back at its end gives nothing).
    count_running(s, 0);
    s->decrement_count();
    s->removeMachines();
    // Orders still queued for the step are dropped unsent.
    dprintfx(D_FULLDEBUG, 0, "enqueue_step_terminated(%s): purging step transactions.\n", id.chars());
    s->purgeTransActions();
    if (s->cmFlags & cmStep::QUEUED_STEP)
        dprintfx(D_FULLDEBUG, 0, "enqueue_step_terminated(%s): removing step from user and group queues.\n", id.chars());
    else
        dprintfx(D_FULLDEBUG, 0, "enqueue_step_terminated(%s): removing step from user and group notqueued queues.\n",
                 id.chars());
    release_queued(s);
    if (s->user_rec != nullptr && s->user_rec->total_steps > 0)
        s->user_rec->total_steps--;
    if (s->group_rec != nullptr && s->group_rec->total_steps > 0)
        s->group_rec->total_steps--;
    if (orphanpath.dequeue(s) && !s->requested_reservation_id.empty())
        dprintfx(0, D_RESERVATION_HI,
                 "RES: enqueue_step_terminated: Step %s(requested_reservation_id=%s) has been removed from the orphanpath.\n",
                 id.chars(), s->requested_reservation_id.chars());
    count_completed_in_job(s);
    if (cmJob* job = dynamic_cast<cmJob*>(s->job()))
        job->job_terminated();
    s->rel_ref(fn);
}

void cm::update_step_queue(cmStep* c, cmStep* r)
{
    static const char* const fn = "void cm::update_step_queue(cmStep*, cmStep*)";
    c->writeLock(fn);
    const char* id = c->id().chars();
    if (c->stepFlags & Step::SCHEDD_DOWN_MARK) {
        c->stepFlags &= ~Step::SCHEDD_DOWN_MARK;
        // A step its daemon's absence kept Idle off the idle steps is
        // admitted again; one a limit holds back stays where it is. One
        // that waited for its dependency when the daemon went down has it
        // asked again first: it waits for machines only once it holds.
        if (c->state() == Step::IDLE && !c->onIdlePath && !(c->stepFlags & STEP_NOT_QUEUED_REASONS)) {
            dequeue_step(c);
            dprintfx(D_FULLDEBUG, 0, "Moving step %s to queued queue.\n", id);
            if (!(c->stepFlags & Step::DEPENDENCY_UNRESOLVED) || !file_dependent(c))
                enqueue_step(c);
            negotiationRequested = 1;
        }
    }
    c->cmFlags &= ~(cmStep::VERIFY_STEP | cmStep::SCHEDD_IDLE);
    if (c->state() == Step::REMOVE_PENDING) {
        c->unlock(fn);
        return;
    }
    // The daemon's transitional states in the negotiator's terms.
    switch (r->state()) {
    case Step::UNEXPANDED: r->changeState(Step::IDLE); break;
    case Step::REMOVE_PENDING: r->changeState(Step::REMOVED); break;
    case Step::REJECT_PENDING:
    case Step::COMPLETE_PENDING: r->changeState(Step::RUNNING); break;
    case Step::PENDING: r->changeState(Step::STARTING); break;
    default: break;
    }
    int s = r->state();
    int cs = c->state();
    if (cs == s || cs == Step::PREEMPTED || cs == Step::PREEMPT_PENDING || cs == Step::RESUME_PENDING) {
        c->unlock(fn);
        return;
    }
    enum { NO_CHANGE, CHANGE, DISAGREE } outcome = NO_CHANGE;
    switch (cs) {
    case Step::IDLE: outcome = DISAGREE; break;
    case Step::PENDING: outcome = s == Step::IDLE ? NO_CHANGE : CHANGE; break;
    case Step::STARTING: outcome = s == Step::IDLE ? DISAGREE : CHANGE; break;
    case Step::RUNNING: outcome = (s == Step::IDLE || s == Step::STARTING) ? DISAGREE : CHANGE; break;
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN: outcome = DISAGREE; break;
    case Step::HOLD:
    case Step::DEFERRED:
    case Step::NOT_QUEUED: outcome = s == Step::IDLE ? NO_CHANGE : DISAGREE; break;
    default: outcome = NO_CHANGE; break;
    }
    if (outcome == DISAGREE) {
        dprintfx(D_ALWAYS, 0, "Central Manager status (%d) for step %s differs from Schedd status (%d)\n", cs, id, s);
        // A start the daemon no longer knows of: its notice that the step
        // left its machines may have been lost with a daemon that died.
        // The execution daemon's next report decides (find_ghost_steps).
        if ((cs == Step::STARTING || cs == Step::RUNNING) && s == Step::IDLE)
            c->cmFlags |= cmStep::SCHEDD_IDLE;
    }
    if (outcome != CHANGE) {
        c->unlock(fn);
        return;
    }
    if (s == Step::COMPLETED) {
        c->completionCode = r->completionCode;
        c->setExitCodeForDstgSteps();
    }
    dprintfx(D_FULLDEBUG, 0, "Changing status of step %s from %d to %d.\n", id, cs, s);
    dequeue_step(c);
    int runs = s == Step::PENDING || s == Step::STARTING || s == Step::RUNNING || s == Step::VACATE_PENDING;
    if (!runs) {
        // Off its machines, as the daemon's own notices would have it.
        count_running(c, 0);
        rescan_machines_of(c);
        c->decrement_count();
        c->removeMachines();
        c->dispatched(0);
    }
    c->changeState(s);
    if (s == Step::RUNNING || s == Step::VACATE_PENDING)
        count_running(c, 1);
    enqueue_step(c);
    negotiationRequested = 1;
    c->unlock(fn);
    // An end learnt from the daemon's copy releases the steps of a
    // data-staging job that wait for this one, as its notice would have.
    if (c->isTerminal())
        DstgSchedHelper::instance()->checkDstgDependentSteps(c);
}
