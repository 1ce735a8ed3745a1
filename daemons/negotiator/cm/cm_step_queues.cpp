// The queues a step sits in by its state: filing and unfiling, the held,
// minimum and completed trees, the waiting queues, the running and
// preempted queues and reservations.
#include "cm/cm.h"

#include "hexaspan/cm_qx_manager.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "records/job/node.h"
#include "records/job/reservation.h"
#include "records/job/step_vars.h"
#include "records/machine/node_machine_usage.h"
#include "scheduler/scheduler.h"
#include "trans/negotiator_cmd.h"

// Files a step into the queue its state calls for and takes it out again when the state is about
// to change. enqueue_step and dequeue_step are the two entry points, and both choose the queue by
// the step's current state, so a caller unfiles first, then changes the state, then files again.
// An Idle step may leave its filing as Held, Deferred or Not Queued, and dequeue_step turns those
// three back to Idle so that the next filing judges it afresh. The marks onIdlePath, filedMachine
// and queued_state carry what one filing did over to the next. Absent or duplicate entries are
// mostly fatal.
int cm::running_filing(int st)
{
    // Resume Pending and the preempted states are left out, so a step that comes back to Idle from
    // one of those does not trigger check_maxrunning.
    return st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING || st == Step::VACATE_PENDING;
}

namespace {

// A semaphore that has no internal part yet reads as 0; the value serves the debug lines alone.
int waitingqueue_value(Semaphore& l) { return l.internal() ? l.internal()->value.load() : 0; }

// A step left a waiting queue: its position there is gone. A step with
// no position whose lock was never made has nothing to clear and makes no
// lock (the numbering sets positions under that lock: one made at the same
// time is seen as just after).
void clear_queue_info(cmStep* s)
{
    static const char* const fn = "void cm::clear_queue_info(cmStep*)";
    Semaphore& l = s->waitingQueueLock;
    if (!l.made() && s->queue_info.code == 0 && s->queue_info.position == 0)
        return;
    dprintfx(D_LOCKING, 0, "%s: Attempting to lock waitingqueue lock for write, value = %d\n", fn,
             waitingqueue_value(l));
    l.p();
    dprintfx(D_LOCKING, 0, "%s: Got waitingqueue write lock, value = %d\n", fn, waitingqueue_value(l));
    s->queue_info.code = 0;
    s->queue_info.position = 0;
    dprintfx(D_LOCKING, 0, "%s: Releasing lock on waitingqueue, value = %d\n", fn, waitingqueue_value(l));
    l.v();
}

}  // namespace

// Files the step by its state and records that state in queued_state. The step must be on no
// queue: a second filing is fatal in nearly every queue.
void cm::enqueue_step(cmStep* s)
{
    int before = s->queued_state;
    // Taken before the reservation filing and the switch, either of which comes ahead of the final
    // state: a step that arrives Idle is counted as Idle here even if it ends up Held.
    const int entryState = s->state();
    dprintfx(D_FULLDEBUG, 0, "enqueue_step %s.\n", s->id().chars());
    enqueue_step_reservation(s);
    if (s->mode == Step::HEXASPAN && qxManager != nullptr)
        qxManager->incrementQxJobCounts(entryState);
    switch (s->state()) {
    case Step::IDLE:
        // A step newly Idle gets a fresh step stamp when it is admitted.
        if (before != Step::IDLE)
            s->cmFlags |= cmStep::RESTAMP_STEP;
        // Vacated by its job queue daemon: the step returns to its idle
        // form.
        if (s->restoreMark) {
            s->qxPartition(nullptr);
            s->transformStep();
            s->restoreMark = 0;
        }
        // On return the state may be Idle, Hold, Deferred or Not Queued, which is why queued_state
        // is read from the step again at the end.
        enqueue_step_idle(s);
        // The step ran or was about to run at its last filing, so a place under a running limit
        // may now be free for another step.
        if (running_filing(before))
            check_maxrunning(s);
        break;
    case Step::TERMINATED:
        // The terminated filing gives up its own reference, which may be the last, so the step is
        // not touched afterwards and queued_state is not written.
        enqueue_step_terminated(s);
        return;
    case Step::PENDING:
    // Pending and Starting steps still count as idle in the class-user record. The count is made
    // before the filing, and enqueue_step_running takes it back if the step has no machine.
    case Step::STARTING:
        if (s->uclass_rec)
            s->uclass_rec->incrementStepsIdle();
        // A nonzero answer means the step was discarded and may no longer exist, so nothing below
        // may use it.
        if (enqueue_step_running(s))
            return;
        break;
    case Step::RUNNING:
    case Step::VACATE_PENDING:
    // Resume Pending goes through the same filing but lands in the machine's pending queue, and it
    // adds nothing to the idle count; dequeue_step makes the same two choices.
    case Step::RESUME_PENDING:
        if (enqueue_step_running(s))
            return;
        if (s->state() == Step::RUNNING && scheduler)
            scheduler->manage_wallclockqueue(s);
        break;
    // Hold and Deferred are given inside enqueue_step_idle to a step that arrived Idle. A step
    // already in one of them has to pass through dequeue_step, which makes it Idle, before it can
    // be filed again.
    case Step::HOLD:
        KWEXCEPT("Step %s cannot be enqueued hold.", s->id().chars());
    case Step::DEFERRED:
        KWEXCEPT("Step %s cannot be enqueued deferred.", s->id().chars());
    case Step::NOT_QUEUED:
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued NOTQUEUED\n", s->id().chars());
        break;
    case Step::PREEMPTED:
    case Step::PREEMPT_PENDING:
        enqueue_step_preempted(s);
        break;
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN:
        enqueue_step_completed(s, 0);
        // Normally enqueue_step_completed has counted the step already, and the COUNTED_IN_JOB
        // flag makes this second call do nothing. It matters when that method returned early for a
        // step that was already Completed.
        if (s->isTerminal())
            count_completed_in_job(s);
        break;
    default:
        KWEXCEPT("Step %s has been enqueued in unrecognizable state %d.", s->id().chars(), s->state());
    }
    // The state after filing is what counts. A step that arrived Idle and became Held is recorded
    // as Held, so when it is released and filed as Idle again, the comparison above sees a change
    // and asks for a new stamp.
    s->queued_state = s->state();
}

namespace {

// A step that should hold machines but has none leaves the negotiator.
void discard_machineless(cm& d, cmStep* s)
{
    const char* id = s->id().chars();
    dprintfx(D_ALWAYS, 0, ">>>>\n");
    dprintfx(D_ALWAYS, 0, ">>>>\n");
    dprintfx(D_ALWAYS, 0, ">>>> No machines assigned to pending or running step %s; step discarded\n", id);
    dprintfx(D_ALWAYS, 0, ">>>>\n");
    dprintfx(D_ALWAYS, 0, ">>>>\n");
    s->changeState(Step::TERMINATED);
    d.enqueue_step_terminated(s);
}

}  // namespace

// Files the step with its first machine only, even when it spans several. Returns 0 when filed,
// and 1 when it had no machine and was discarded; after a 1 the caller must leave the step alone.
int cm::enqueue_step_running(cmStep* s)
{
    const char* id = s->id().chars();
    int running = s->state() == Step::RUNNING || s->state() == Step::VACATE_PENDING;
    dprintfx(D_FULLDEBUG, 0, running ? "Step %s enqueued RUNNING\n" : "Step %s enqueued PENDING\n", id);
    cmMachine* m = s->firstMachine();
    if (m == nullptr) {
        // Undoes the idle count enqueue_step made just before the call. It has to come before the
        // discard, since the step may be gone after it.
        if (s->uclass_rec && (s->state() == Step::PENDING || s->state() == Step::STARTING))
            s->uclass_rec->decrementStepsIdle();
        discard_machineless(*this, s);
        return 1;
    }
    if (running) {
        if (!m->enqueue_running(s))
            KWEXCEPT("Step %s already in running queue.", id);
        count_running(s, 1);
        // The job learns where the step runs: a step named build on machine node7 gives the
        // attribute machine.build the value node7. A step whose job is not a cmJob skips this.
        if (cmJob* job = dynamic_cast<cmJob*>(s->job())) {
            string attr;
            attr.sprintf("machine.%s", s->name.chars());
            dprintfx(D_FULLDEBUG, 0, "Adding to job attributes %s and %s\n", attr.chars(), m->name.chars());
            job->addAttribute(attr.chars(), Element::allocate_string(m->name));
        }
    } else if (!m->enqueue_pending(s)) {
        KWEXCEPT("Step %s already in pending queue.", id);
    }
    // dequeue_step goes by this pointer and not by firstMachine(), so the step is looked for in
    // the queue it was really put in, even if its machine list has changed since.
    s->filedMachine = m;
    return 0;
}

// Adds the step's tasks to the preempted count of each of its machines, then files it in one of
// two indexes. dequeue_preempted subtracts by the machine list as it stands then, so the list must
// stay the same while the step is filed here.
void cm::enqueue_step_preempted(cmStep* s)
{
    static const char* const fn = "void cm::enqueue_step_preempted(cmStep*)";
    if (s->firstMachine() == nullptr) {
        discard_machineless(*this, s);
        return;
    }
    // Either bit of the mask sends the tasks to the dstg count. decrement_preempted_initiators
    // tests the same mask; if the two differed, one count would creep up and the other down.
    int dstg = (s->stepVarsFlags() & 0x1800) != 0;
    Vector<cmMachine*> machines;
    Vector<int> tasks;
    s->machineTasks(machines, tasks);
    // The two vectors run in parallel. With 4 tasks on the first machine and 2 on the second, the
    // first count rises by 4 and the second by 2.
    for (int i = 0; i < machines.size(); i++) {
        cmMachine* m = machines[i];
        m->lockMachine(fn);
        if (dstg) {
            m->dstg_preempted_initiators += tasks[i];
            dprintfx(D_FULLDEBUG, 0, "enqueue_step_preempted: dstg_preempted_initiators incremented to %d on machine %s\n",
                     m->dstg_preempted_initiators, m->name.chars());
        } else {
            m->preempted_initiators += tasks[i];
            dprintfx(D_FULLDEBUG, 0, "enqueue_step_preempted: preempted_initiators incremented to %d on machine %s\n",
                     m->preempted_initiators, m->name.chars());
        }
        m->unlockMachine(fn);
    }
    // No preempting step on record means the user preempted index; a recorded one means the system
    // preempted index.
    if (s->preemptingStep.empty())
        enqueue_step_user_preempted(s);
    else
        enqueue_step_system_preempted(s);
}

void cm::enqueue_step_user_preempted(cmStep* s)
{
    dprintfx(D_FULLDEBUG, 0, "Step %s enqueued user preempted\n", s->id().chars());
    enqueue_userpreempted(s);
}

void cm::enqueue_step_system_preempted(cmStep* s)
{
    dprintfx(D_FULLDEBUG, 0, "Step %s enqueued system preempted\n", s->id().chars());
    enqueue_systempreempted(s);
}

void cm::enqueue_userpreempted(cmStep* s)
{
    const char* id = s->id().chars();
    dprintfx(D_FULLDEBUG, 0, "enqueue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
    // This index is keyed by the step's id string, while the system preempted one is keyed by the
    // step itself; each dequeue must use the key of its own enqueue. The record counts rise only
    // after the insert has succeeded.
    if (!userpreemptedpath.enqueue(s, const_cast<char*>(id)))
        KWEXCEPT("Step %s already in user preempted queue.", id);
    dprintfx(D_FULLDEBUG, 0, "enqueue_userpreempted:  after enqueue, userpreemptedpath.count is %d\n",
             userpreemptedpath.count());
    if (s->user_rec)
        s->user_rec->user_preempted_steps_queued++;
    if (s->group_rec)
        s->group_rec->user_preempted_steps_queued++;
    dprintfx(D_FULLDEBUG, 0,
             "enqueue_userpreempted: user_rec user_preempted_steps_queued = %d , group_rec user_preempted_steps_queued=%d \n",
             s->user_rec ? s->user_rec->user_preempted_steps_queued : 0,
             s->group_rec ? s->group_rec->user_preempted_steps_queued : 0);
}

void cm::enqueue_systempreempted(cmStep* s)
{
    const char* id = s->id().chars();
    dprintfx(D_FULLDEBUG, 0, "enqueue_systempreempted:  systempreemptedpath count is %d.\n",
             systempreemptedpath.count());
    if (!systempreemptedpath.enqueue(s, s))
        KWEXCEPT("Step %s already in system preempted queue.", id);
    // Each marked queue has a bit of its own: 0x1 here, 0x2 for the global wait queue and 0x4 for
    // the fast path. The user preempted index marks none.
    mark_queue_dirty(0x1);
    dprintfx(D_FULLDEBUG, 0, "enqueue_systempreempted:  after enqueue, systempreemptedpath.count is %d\n",
             systempreemptedpath.count());
    if (s->user_rec)
        s->user_rec->sys_preempted_steps_queued++;
    if (s->group_rec)
        s->group_rec->sys_preempted_steps_queued++;
    dprintfx(D_FULLDEBUG, 0,
             "enqueue_systempreempted: user_rec sys_preempted_steps_queued = %d , group_rec sys_preempted_steps_queued=%d \n",
             s->user_rec ? s->user_rec->sys_preempted_steps_queued : 0,
             s->group_rec ? s->group_rec->sys_preempted_steps_queued : 0);
}

// The mirror of the loop in enqueue_step_preempted. Both texts are printf formats that must take
// an int and then a string, the new count and the machine name.
void cm::decrement_preempted_initiators(cmStep* s, const char* text, const char* dstgText, const char* fn)
{
    int dstg = (s->stepVarsFlags() & 0x1800) != 0;
    Vector<cmMachine*> machines;
    Vector<int> tasks;
    s->machineTasks(machines, tasks);
    for (int i = 0; i < machines.size(); i++) {
        cmMachine* m = machines[i];
        m->writeLock(fn);
        // A reference, so that the subtraction changes the machine's own count and not a copy.
        int& count = dstg ? m->dstg_preempted_initiators : m->preempted_initiators;
        count -= tasks[i];
        dprintfx(D_FULLDEBUG, 0, dstg ? dstgText : text, count, m->name.chars());
        m->writeUnlock(fn);
    }
}

// Tries both indexes in turn instead of looking at preemptingStep, so the step is found even if
// that field has changed since it was filed.
void cm::dequeue_preempted(cmStep* s)
{
    const char* id = s->id().chars();
    decrement_preempted_initiators(s);
    if (dequeue_systempreempted(s))
        return;
    dprintfx(D_FULLDEBUG, 0, "dequeue_systempreempted returned 0, step not found\n");
    if (dequeue_userpreempted(s))
        return;
    // On neither index: logged, and the daemon goes on.
    dprintfx(D_FULLDEBUG, 0, "dequeue_userpreempted returned 0, step not found\n");
    dprintfx(D_ALWAYS, 0, "Step %s not found in systempreempted or userpreempted queues.\n", id);
}

int cm::dequeue_systempreempted(cmStep* s)
{
    dprintfx(D_FULLDEBUG, 0, "dequeue_systempreempted:  systempreemptedpath count is %d.\n",
             systempreemptedpath.count());
    int removed = systempreemptedpath.dequeue(s);
    dprintfx(D_FULLDEBUG, 0, "dequeue_systempreempted:  systempreemptedpath.dequeue returned %d.\n", removed);
    dprintfx(D_FULLDEBUG, 0, "dequeue_systempreempted:  systempreemptedpath count is %d.\n",
             systempreemptedpath.count());
    // An absent step is an ordinary answer here, because dequeue_preempted asks this index first
    // for user preempted steps too. The record counts must then stay as they are.
    if (!removed)
        return 0;
    if (s->user_rec)
        s->user_rec->sys_preempted_steps_queued--;
    if (s->group_rec)
        s->group_rec->sys_preempted_steps_queued--;
    dprintfx(D_FULLDEBUG, 0,
             "dequeue_systempreempted: user_rec sys_preempted_steps_queued = %d , group_rec sys_preempted_steps_queued=%d \n",
             s->user_rec ? s->user_rec->sys_preempted_steps_queued : 0,
             s->group_rec ? s->group_rec->sys_preempted_steps_queued : 0);
    // The system preempted index behaves like the waiting queues, marked dirty on enqueue and its
    // position cleared on dequeue. The user preempted index does neither.
    clear_queue_info(s);
    return 1;
}

int cm::dequeue_userpreempted(cmStep* s)
{
    dprintfx(D_FULLDEBUG, 0, "dequeue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
    int removed = userpreemptedpath.dequeue(const_cast<char*>(s->id().chars()));
    dprintfx(D_FULLDEBUG, 0, "dequeue_userpreempted:  userpreemptedpath.dequeue returned %d.\n", removed);
    dprintfx(D_FULLDEBUG, 0, "dequeue_userpreempted:  userpreemptedpath count is %d.\n", userpreemptedpath.count());
    if (!removed)
        return 0;
    if (s->user_rec)
        s->user_rec->user_preempted_steps_queued--;
    if (s->group_rec)
        s->group_rec->user_preempted_steps_queued--;
    dprintfx(D_FULLDEBUG, 0,
             "dequeue_userpreempted: user_rec user_preempted_steps_queued = %d , group_rec user_preempted_steps_queued=%d \n",
             s->user_rec ? s->user_rec->user_preempted_steps_queued : 0,
             s->group_rec ? s->group_rec->user_preempted_steps_queued : 0);
    return 1;
}

// Resets the class stamps on each machine the step ran on, under the hold-and-defer scheduler
// only. It must run before the step's machines are removed, since a step without a first machine
// makes it return at once; update_step_queue keeps that order.
void cm::rescan_machines_of(cmStep* s)
{
    static const char* const fn = "int cm::enqueue_step_completed(cmStep*, int)";
    if (scheduler == nullptr || scheduler->scheduler_type != Scheduler::HOLD_AND_DEFER || s->run_mach_count <= 0 ||
        s->run_mach.empty() || s->run_mach[0] == nullptr || s->firstMachine() == nullptr)
        return;
    // Bounded by both the count and the vector's size, since they may differ: a count of 2 over a
    // vector of 4 visits the first two entries only.
    for (int i = 0; i < s->run_mach_count && i < static_cast<int>(s->run_mach.size()); i++) {
        cmMachine* m = s->run_mach[i];
        if (m == nullptr)
            continue;
        m->writeLock(fn);
        dprintfx(D_FULLDEBUG, 0, "set machine rescan in machine %s \n", m->name.chars());
        for (auto& entry : m->runclasses) {
            entry.second.run_stamp = 0;
            entry.second.defer_stamp = 0;
            entry.second.flags &= ~ClassRec::CLASS_RESCAN;
        }
        m->writeUnlock(fn);
    }
}

// Files an ended step, releases what it held and files again the later steps of its job that
// waited on it. A nonzero nested leaves those later steps alone. Returns 1 for a step that was
// already Completed, otherwise 0.
int cm::enqueue_step_completed(cmStep* s, int nested)
{
    static const char* const fn = "int cm::enqueue_step_completed(cmStep*, int)";
    // A Completed step filed a second time only goes back on the index. Its counts, exit code and
    // job attribute were dealt with the first time and must not be handled twice, and a duplicate
    // on the index is tolerated here.
    if (s->state() == Step::COMPLETED && s->queued_state == Step::COMPLETED) {
        dprintfx(D_ALWAYS, 0, "Step %s already COMPLETED\n", s->id().chars());
        enqueue_completed(s);
        return 1;
    }
    if (!enqueue_completed(s))
        KWEXCEPT("Step %s already in completed queue.", s->id().chars());
    // Remove Pending is kept out because it still holds its running count; its own case below
    // releases just the queued counts.
    if (s->state() != Step::REMOVE_PENDING) {
        count_running(s, 0);
        release_queued(s);
    }
    switch (s->state()) {
    case Step::REMOVE_PENDING:
        // A partial completion: the step leaves the queued counts (the
        // steps its limits held back may come in), but keeps its machines
        // and its running counts until the daemon confirms the removal.
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued REMOVE_PENDING\n", s->id().chars());
        s->completionCode = 1001;
        s->setExitCodeForDstgSteps();
        release_queued(s);
        return 0;
    case Step::COMPLETED:
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued COMPLETED; completion code %d\n", s->id().chars(),
                 s->completionCode);
        break;
    case Step::REMOVED:
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued REMOVED\n", s->id().chars());
        s->completionCode = 1001;
        s->setExitCodeForDstgSteps();
        break;
    case Step::CANCELED:
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued CANCELED\n", s->id().chars());
        s->completionCode = 1001;
        s->setExitCodeForDstgSteps();
        break;
    default:
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued NOTRUN\n", s->id().chars());
        s->completionCode = 1002;
        s->setExitCodeForDstgSteps();
        break;
    }
    // A date set earlier is kept. Remove Pending has returned by now, so its date is set when the
    // removal is confirmed.
    if (s->completionDate == 0)
        s->completionDate = static_cast<int>(time(nullptr));
    // The state it came from: a running one may have freed a running limit.
    if (running_filing(s->previousState()))
        check_maxrunning(s);
    count_completed_in_job(s);
    cmJob* job = dynamic_cast<cmJob*>(s->job());
    // Only names that begin above 0x40 go on: "prep" starts with 0x70 and passes, while "0" is
    // 0x30 and an empty name gives 0, so both stop here with no attribute and no later steps
    // filed. The unsigned cast keeps bytes above 0x7f from turning negative.
    const unsigned char first = static_cast<unsigned char>(s->name.chars()[0]);
    if (job == nullptr || first <= 0x40)
        return 0;
    int code = s->completionCode;
    int rc = code;
    // A wait status with its low seven bits clear is a normal exit, and the exit code sits in the
    // next byte: 0x0300 gives 3. A step killed by signal 9 has status 9 and keeps it, and the
    // negotiator's own codes 1001 and 1002 pass through unchanged.
    if (code != 1001 && code != 1002 && (code & 0x7f) == 0)
        rc = (code >> 8) & 0xff;
    // Set before the waiting steps are evaluated below, so that an evaluation that looks the step
    // up finds its result.
    job->addAttribute(s->name.chars(), Element::allocate_int(rc));
    dprintfx(D_NEGOTIATE, 0, "step %s is COMPLETED, step name is %s, wait status is %x (hex), rc is %d\n",
             s->id().chars(), s->name.chars(), code, rc);
    if (nested)
        return 0;
    // The steps after this one that waited for a decision.
    std::vector<cmStep*> waiting;
    int after = 0;
    UiLink<JobStep>* cur = nullptr;
    // The waiting steps are collected first and filed after the walk, so the job's list is not
    // walked while filings change things. In a job of A, B and C where B has ended, only C is
    // looked at.
    for (Step* st = job->getFirstJobStep(cur); st != nullptr; st = job->getNextJobStep(cur)) {
        if (st == s) {
            after = 1;
            continue;
        }
        cmStep* d = dynamic_cast<cmStep*>(st);
        if (!after || d == nullptr || !(d->stepFlags & Step::DEPENDENCY_UNRESOLVED) || d->state() != Step::NOT_QUEUED)
            continue;
        // Filing can end in the terminated filing, which may drop the last other reference; this
        // one keeps the step alive until the loop below is through with it.
        d->get_ref(fn);
        waiting.push_back(d);
    }
    for (cmStep* d : waiting) {
        dprintfx(D_LOCKING, 0, " LOCK: Requested lock for step %s in cm::enqueue_step_completed\n", d->id().chars());
        d->writeLock(fn);
        dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for step %s in cm::enqueue_step_completed\n", d->id().chars());
        // Evaluated again: it is counted afresh where it is filed.
        release_dependent(d);
        int filed = file_dependent(d);
        d->unlock(fn);
        // file_dependent answers nonzero when it has dealt with the step itself. On 0 the step
        // still needs its ordinary filing, which is made after the step's lock is released.
        if (!filed)
            enqueue_step(d);
        d->rel_ref(fn);
    }
    return 0;
}

// Decides in a fixed order: a hold wins over a later start time, and both win over admission. Only
// a step that passes all the checks reaches a waiting queue; the held and deferred ones fall
// through to the end of the method.
void cm::enqueue_step_idle(cmStep* s)
{
    const char* id = s->id().chars();
    StepVars* v = s->stepVars();
    // Without step variables the start is 0 and the step is never deferred. The comparison below
    // is strict: at time 1000 a start of 1000 goes on to admission and one of 1001 is deferred.
    int start = v ? v->startdate : 0;
    if (s->isUserHold() || s->isSystemHold()) {
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued HOLD\n", id);
        if (s->state() != Step::HOLD)
            s->changeState(Step::HOLD);
        if (!enqueue_hold(s))
            KWEXCEPT("Step %s already in hold queue.", id);
    } else if (start > Timer::now()) {
        s->deferred_until = start;
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued DEFERRED,start time %d\n", id, start);
        s->changeState(Step::DEFERRED);
        if (!deferredQueue.enqueue(s))
            KWEXCEPT("Step %s already in deferred queue.", id);
    } else {
        s->deferred_until = 0;
        // The step stays Idle but on no queue, with onIdlePath still 0. update_step_queue looks
        // for just that when its daemon is back, and files the step again.
        if (s->stepFlags & Step::SCHEDD_DOWN_MARK) {
            dprintfx(D_FULLDEBUG, 0, "Step %s not enqueued IDLE: its schedd is down.\n", id);
            return;
        }
        // QUEUED_STEP marks a step already counted against the limits, so one that returns to Idle
        // after a vacated run is not counted twice. A step with no user record is not subject to
        // the limits.
        if (!(s->cmFlags & cmStep::QUEUED_STEP) && s->user_rec != nullptr) {
            // The queued and idle limits of the user, the group and the
            // class-user record decide whether the step is considered.
            if (s->uclass_rec)
                s->uclass_rec->removeNotQueued(s);
            if (s->gclass_rec)
                s->gclass_rec->removeNotQueued(s);
            add_to_user(s);
            // Held back by a limit, or waiting for its data-staging steps
            // (add_to_user then left it unqueued): Not Queued until a
            // record has room or the staging steps have ended.
            if ((s->stepFlags & STEP_NOT_QUEUED_REASONS) || !(s->cmFlags & cmStep::QUEUED_STEP)) {
                dprintfx(D_FULLDEBUG, 0, "Step %s enqueued NOTQUEUED\n", id);
                s->changeState(Step::NOT_QUEUED);
                return;
            }
            s->cmFlags |= cmStep::QUEUED_STEP;
        }
        // Already in a waiting queue; a second insert would be fatal.
        if (s->onIdlePath)
            return;
        // The mark is used up only here, past the limits, so a step that was held back keeps it
        // until it is admitted. The stamp counts microseconds from startTimeSec: 5 seconds and 20
        // microseconds later it is 5000020.
        if (s->cmFlags & cmStep::RESTAMP_STEP) {
            s->cmFlags &= ~cmStep::RESTAMP_STEP;
            s->step_stamp = stepStamp();
            if (s->class_rec != nullptr)
                s->class_rec->flags |= ClassRec::CLASS_RESCAN;
        }
        // A step that waits through its reservation enters neither idle
        // queue: the reservation pass dispatches it.
        if (s->reservation_binding_method != Reservation::SOFT_BINDING &&
            (!s->requested_reservation_id.empty() || !s->reservation_id.empty())) {
            // onIdlePath stays 0 and no idle count is made, so dequeue_step will not look for the
            // step in a waiting queue.
            dprintfx(D_FULLDEBUG, 0, "Step %s waits through reservation %s\n", id,
                     (s->reservation_id.empty() ? s->requested_reservation_id : s->reservation_id).chars());
            // A new step is counted only now: one whose reservation is
            // missing was orphaned uncounted above and is held back here.
            hold_back_admitted_orphan(s);
            return;
        }
        if (s->uclass_rec)
            s->uclass_rec->incrementStepsIdle();
        // dequeue_step picks the queue by this same flag, so fastPath must not change while the
        // step is queued: a search in the wrong queue is fatal.
        if (s->fastPath) {
            dprintfx(D_FULLDEBUG, 0, "Step %s enqueued to fastpath\n", id);
            enqueue_fastpath(s);
        } else {
            dprintfx(D_FULLDEBUG, 0, "Step %s enqueued globalwait IDLE\n", id);
            enqueue_globalwait(s);
        }
        // Set together with the idle count above; dequeue_step takes both back together.
        s->onIdlePath = 1;
        return;
    }
    // Held or deferred: a counted step leaves the queued counts, so that
    // the steps its limits held back may come in; the step waits on the
    // not-queued lists of its records.
    if (s->cmFlags & cmStep::QUEUED_STEP)
        release_queued(s);
    // A hold or a start time now keeps the step back, not a limit, so the limit marks go. The
    // entries made below on the not-queued lists are removed again when the step next comes up for
    // admission.
    s->stepFlags &= ~STEP_NOT_QUEUED_REASONS;
    if (s->uclass_rec)
        s->uclass_rec->addNotQueued(s);
    if (s->gclass_rec)
        s->gclass_rec->addNotQueued(s);
}

// These six answer 0 for a duplicate or an absent step and leave the verdict to the caller: most
// make it fatal, while the second filing of a Completed step and the search of the minimum tree
// ignore it.
int cm::enqueue_hold(cmStep* s) { return holdpath.enqueue(s, s); }
int cm::dequeue_hold(cmStep* s) { return holdpath.dequeue(s); }
int cm::enqueue_minimum(cmStep* s) { return minimumpath.enqueue(s, s); }
int cm::dequeue_minimum(cmStep* s) { return minimumpath.dequeue(s); }
int cm::enqueue_completed(cmStep* s) { return completedpath.enqueue(s, s); }
int cm::dequeue_completed(cmStep* s) { return completedpath.dequeue(s); }

namespace {

// One waiting queue of admitted Idle steps with the texts of its count
// lines (before and after an enqueue, before and after a dequeue) and of
// its two fatal errors.
struct WaitQueue {
    // The four count texts take the method name and then the count; the two error texts take only
    // the step id.
    const char* beforeEnqueue;
    const char* afterEnqueue;
    const char* beforeDequeue;
    const char* afterDequeue;
    const char* already;
    const char* absent;
    // The bit given to mark_queue_dirty after an enqueue; a dequeue marks nothing.
    int bit;
};

// The values are matched to the fields of WaitQueue by position, so a field added or moved there
// must be moved in both tables.
const WaitQueue FASTPATH = {"%s: before enqueue, fastpath count is %d\n",
                            "%s: after enqueue, fastpath count is %d\n",
                            "%s: before dequeue, fastpath count is %d\n",
                            "%s: after dequeue, fastpath count is %d\n",
                            "Step %s already in fastpath queue.",
                            "Step %s not in fastpath queue.",
                            0x4};
const WaitQueue GLOBALWAIT = {"%s: before enqueue, globalwaitpath count is %d\n",
                              "%s: after enqueue, globalwaitpath count is %d\n",
                              "%s: before dequeue, globalwaitpath count is %d\n",
                              "%s: after dequeue, globalwaitpath count is %d\n",
                              "Step %s already in global wait queue.",
                              "Step %s not in global wait queue.",
                              0x2};

}  // namespace

namespace {

// The class record whose waiting steps a step of a waiting queue is
// filed with: its own, or, for a step that counts in no record, the one
// of its class's name. The class of a filed step changes only while it
// is off the queues.
ClassRec* waiting_class(cm& d, cmStep* s)
{
    return s->class_rec != nullptr ? s->class_rec : d.do_get_class(s->className());
}

// A waiting step stands in two places, the queue itself and the step queue of its class. Both are
// filled here and emptied in wait_dequeue, and the class must resolve to the same record both
// times.
void wait_enqueue(cm& d, BTreeManager<cmStep, cmStep>& q, const WaitQueue& w, const char* fn, cmStep* s)
{
    dprintfx(D_QUEUE, 0, w.beforeEnqueue, fn, q.count());
    if (!q.enqueue(s, s))
        KWEXCEPT(w.already, s->id().chars());
    waiting_class(d, s)->step_queue.enqueue(s, s);
    d.mark_queue_dirty(w.bit);
    dprintfx(D_QUEUE, 0, w.afterEnqueue, fn, q.count());
}

void wait_dequeue(cm& d, BTreeManager<cmStep, cmStep>& q, const WaitQueue& w, const char* fn, cmStep* s)
{
    dprintfx(D_QUEUE, 0, w.beforeDequeue, fn, q.count());
    if (!q.dequeue(s))
        KWEXCEPT(w.absent, s->id().chars());
    waiting_class(d, s)->step_queue.dequeue(s);
    // The position belonged to the queue just left and would mislead if it stayed on the step.
    clear_queue_info(s);
    dprintfx(D_QUEUE, 0, w.afterDequeue, fn, q.count());
}

}  // namespace

void cm::enqueue_fastpath(cmStep* s)
{
    wait_enqueue(*this, fastpath, FASTPATH, "void cm::enqueue_fastpath(cmStep*)", s);
}

void cm::dequeue_fastpath(cmStep* s) { wait_dequeue(*this, fastpath, FASTPATH, "void cm::dequeue_fastpath(cmStep*)", s); }

void cm::enqueue_globalwait(cmStep* s)
{
    wait_enqueue(*this, globalwaitpath, GLOBALWAIT, "void cm::enqueue_globalwait(cmStep*)", s);
}

void cm::dequeue_globalwait(cmStep* s)
{
    wait_dequeue(*this, globalwaitpath, GLOBALWAIT, "void cm::dequeue_globalwait(cmStep*)", s);
}

// Undoes the last filing, going by the step's present state, so it must be called before that
// state is changed. Held, Deferred and Not Queued steps come out Idle, ready for enqueue_step; the
// others keep their state for the caller to change.
void cm::dequeue_step(cmStep* s)
{
    const char* id = s->id().chars();
    dprintfx(D_FULLDEBUG, 0, "dequeue_step %s.\n", id);
    dequeue_step_reservation(s);
    if (s->mode == Step::HEXASPAN && qxManager != nullptr)
        qxManager->decrementQxJobCounts(s->state());
    switch (s->state()) {
    case Step::IDLE:
        // A step holding machines while it waits for more gives them back.
        if (assignedQueue.dequeue(s) || dequeue_minimum(s)) {
            // The counts are given back before the machines are taken away, the same order as in
            // the terminated filing.
            s->decrement_count();
            s->removeMachines();
            s->run_mach_count = 0;
        }
        if (s->onIdlePath) {
            if (s->fastPath) {
                dprintfx(D_FULLDEBUG, 0, "Dequeue %s from fastpath\n", id);
                dequeue_fastpath(s);
            } else {
                dprintfx(D_FULLDEBUG, 0, "Dequeue %s from globalwait queue\n", id);
                dequeue_globalwait(s);
            }
            s->onIdlePath = 0;
            if (s->uclass_rec)
                s->uclass_rec->decrementStepsIdle();
        }
        break;
    case Step::PENDING:
    case Step::STARTING:
    case Step::RESUME_PENDING:
        // Resume Pending shares the pending queue but was never counted as idle, so nothing is
        // taken back for it.
        if (s->uclass_rec && s->state() != Step::RESUME_PENDING)
            s->uclass_rec->decrementStepsIdle();
        if (s->filedMachine == nullptr)
            KWEXCEPT("No processors assigned to pending step %s", id);
        if (!s->filedMachine->dequeue_pending(s))
            KWEXCEPT("Step %s not in pending queue.", id);
        s->filedMachine = nullptr;
        break;
    case Step::RUNNING:
    case Step::VACATE_PENDING:
        if (s->filedMachine == nullptr)
            KWEXCEPT("No processors assigned to running step %s", id);
        // The running count stays until the step's next filing decides:
        // a step being removed keeps it until the removal is confirmed.
        if (!s->filedMachine->dequeue_running(s))
            KWEXCEPT("Step %s not in running queue.", id);
        s->filedMachine = nullptr;
        break;
    // Remove Pending belongs with the ended states because enqueue_step_completed put it on the
    // completed tree as well.
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN:
        if (!dequeue_completed(s))
            KWEXCEPT("Step %s not in completed queue.", id);
        break;
    case Step::TERMINATED:
        KWEXCEPT("Step %s already terminated.", id);
    case Step::HOLD:
        if (!dequeue_hold(s))
            KWEXCEPT("Step %s not in hold queue.", id);
        // enqueue_step refuses Hold as a state to file, so the step must leave here as Idle; if
        // the hold still stands, enqueue_step_idle holds it again.
        s->changeState(Step::IDLE);
        break;
    case Step::DEFERRED:
        if (!deferredQueue.dequeue(s))
            KWEXCEPT("Step %s not in deferred queue.", id);
        s->changeState(Step::IDLE);
        break;
    case Step::NOT_QUEUED:
        // Leaving Not Queued, the step is renewed at its next admitted filing.
        s->cmFlags |= cmStep::RESTAMP_STEP;
        s->changeState(Step::IDLE);
        break;
    case Step::PREEMPT_PENDING:
    case Step::PREEMPTED:
        dequeue_preempted(s);
        break;
    default:
        break;
    }
    // The wall-clock queues answer 0 for a step they do not hold.
    wallClockHardQueue.dequeue(s);
    wallClockSoftQueue.dequeue(s);
}
