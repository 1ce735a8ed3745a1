// The periodic SYSPRIO recalculation of the waiting steps.
#include "cm/rebalance.h"

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/vector.h"
#include "model/class_rec.h"
#include "model/cm_step.h"
#include "usercmd/cm_scan_steps.h"

Rebalance::~Rebalance()
{
    update_interval(0);
    wait_till_inactive();
}

int Rebalance::settled(int state)
{
    switch (state) {
    case Step::PENDING:
    case Step::STARTING:
    case Step::RUNNING:
    case Step::REMOVE_PENDING:
    case Step::VACATE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN:
        return 1;
    default:
        return 0;
    }
}

void Rebalance::IntervalAction()
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    Vector<cmStep*> steps(0, 5);
    dprintfx(0, D_PERF_HI, "Rebalance::IntervalAction: Entered\n");
    dprintfx(D_FULLDEBUG, 0, "Entering Rebalancing waiting jobs interval - %d secs \n", interval.load() / 1000);
    scanning = true;
    d->scan_steps(&steps, this);
    scanning = false;
    queues_lock("Rebalance::IntervalAction");
    cmScanSteps::process_step_list(*this, &steps);
    queues_unlock("Rebalance::IntervalAction");
    dprintfx(0, D_PERF_HI, "Rebalance::IntervalAction: Exiting\n");
}

int Rebalance::check_step(cmStep* s)
{
    static const char* const fn = "virtual int Rebalance::check_step(cmStep*)";
    s->readLock(fn);
    int take = 0;
    if (settled(s->state())) {
        take = 0;
    } else if (!scanning) {
        take = 1;   // the second pass only tests the state again
    } else {
        int old = s->sysprio;
        int now = s->calculate_sysprio();
        if (old != now) {
            dprintfx(D_FULLDEBUG, 0, "Sysprio of step %s has changed from %d to %d\n", s->id().chars(), old, now);
            take = 1;
        }
    }
    s->unlock(fn);
    return take;
}

int Rebalance::process_step(cmStep* s)
{
    static const char* const fn = "virtual int Rebalance::process_step(cmStep*)";
    cm* d = cm::thecm;
    s->readLock(fn);
    int now = s->calculate_sysprio();
    int same = now == s->sysprio;
    s->unlock(fn);
    if (same)
        return 0;
    // Out of the queue of its state while its keys change (that queue is
    // ordered by them); dequeue_step and enqueue_step take the locks they
    // need, so the step's own lock is not held around them.
    s->get_ref(fn);
    d->dequeue_step(s);
    s->writeLock(fn);
    now = s->calculate_sysprio();
    const char* id = s->id().chars();
    // The class-user and class-group queues are ordered by the keys too:
    // the step leaves those it stands in before they change. A queued step
    // stands in its class-user record's queued queue (one whose dependency
    // is still open in none) and goes back there. A not-queued step that
    // its state's filing takes in again (idle, held or deferred, of a known
    // user whose job queue daemon is up) leaves the not-queued queues with
    // its not-queued reasons cleared: enqueue_step files it again, an idle
    // one through add_to_user and so against the queuing limits as they are
    // now. Any other step goes back to the queues it stood in.
    const bool queued = (s->cmFlags & cmStep::QUEUED_STEP) != 0;
    const bool refiled = !queued && s->state() == Step::IDLE && s->user_rec != nullptr &&
                         !(s->stepFlags & Step::SCHEDD_DOWN_MARK);
    int inUser = 0, inGroup = 0;
    if (queued) {
        inUser = s->uclass_rec != nullptr && s->uclass_rec->removeQueued(s);
        if (!inUser && !(s->stepFlags & STEP_DEPENDENCY))
            dprintfx(D_ALWAYS, 0, "Step %s not in user class queue.\n", id);
    } else {
        inUser = s->uclass_rec != nullptr && s->uclass_rec->removeNotQueued(s);
        inGroup = s->gclass_rec != nullptr && s->gclass_rec->removeNotQueued(s);
        if (refiled && !inUser)
            dprintfx(D_ALWAYS, 0, "Step %s not in user class not queued queue.\n", id);
        if (refiled && !inGroup)
            dprintfx(D_ALWAYS, 0, "Step %s not in group class not queued queue.\n", id);
    }
    if (now != s->q_sysprio) {
        s->prev_q_sysprio = s->q_sysprio;
        s->q_sysprio = now;
    }
    s->sysprio = now;
    if (queued) {
        if (inUser)
            s->uclass_rec->addQueued(s);
    } else if (refiled) {
        s->stepFlags &= ~STEP_NOT_QUEUED_REASONS;
    } else {
        if (inUser)
            s->uclass_rec->addNotQueued(s);
        if (inGroup)
            s->gclass_rec->addNotQueued(s);
    }
    dprintfx(D_FULLDEBUG, 0, "Changed sysprio of step %s to %d\n", id, s->sysprio);
    s->unlock(fn);
    d->enqueue_step(s);
    s->rel_ref(fn);
    return 1;
}
