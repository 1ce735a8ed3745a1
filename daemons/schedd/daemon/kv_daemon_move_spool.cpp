// The job queue daemon: the moves of jobs from another daemon's spool
// after the negotiator has taken them.
#include "daemon/kv_daemon.h"

#include "foundation/log/kw_debug.h"
#include "queue/kv_job.h"
#include "records/job/step.h"
#include "kwapi/trans/machine_queue.h"
#include "queue/schedd_job.h"
#include "records/machine/kw_machine.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"
#include "records/machine/machine.h"
#include "trans/move_spool_jobs_api_outbound_transaction.h"
#include "trans/move_spool_jobs_inbound_transaction.h"
#include "trans/move_spool_jobs_startd_outbound_transaction.h"

// Sends the machines of a moved job's steps an update, recovers steps whose machines cannot be
// told, and reports the job once it is finished. Two counts drive this, machines per step and
// steps per job: sendMoveSpoolStartdUpdates raises them before an update is queued,
// moveSpoolStartdRecovery lowers them, and checkMoveSpoolStartdCompletion acts when the step count
// is down to zero. The sendResetCM flag, guarded by its own lock, holds back a reset of the
// central manager until the last job is processed.
void KvDaemon::pleaseSendResetCM()
{
    sendResetCMLock.p();
    sendResetCM = true;
    sendResetCMLock.v();
}

// Only looks at the flag; resetSendResetCM is what lowers it.
int KvDaemon::doISendResetCM()
{
    sendResetCMLock.p();
    int due = sendResetCM ? 1 : 0;
    sendResetCMLock.v();
    return due;
}

void KvDaemon::resetSendResetCM()
{
    sendResetCMLock.p();
    sendResetCM = false;
    sendResetCMLock.v();
}

// Depends on the numeric order of the Step states: whatever lies in one of the two ranges counts
// as holding machines, so a state added to the enum has to be placed with both in mind.
int KvDaemon::moveSpoolHoldsMachines(int state)
{
    return (state >= Step::PENDING && state <= Step::VACATE_PENDING) ||
           (state >= Step::PREEMPTED && state <= Step::RESUME_PENDING);
}

// Picks the forced transition from the step's present state: a step still starting is rejected
// with a reason, one that ran or was leaving its run goes to idle, and one under removal is
// removed. Other states are left alone. Both callers run it without holding the step's lock.
void KvDaemon::moveSpoolForceByState(ScheddStep* ss, KwMachine* m)
{
    static const char* const fn = "void KvDaemon::moveSpoolForceByState(ScheddStep*, KwMachine*)";
    int i = ss->machineIndex(m);
    if (i < 0) {
        // Not one of the step's machines: nothing there to change.
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: %s is not a machine of step %s; no transition is forced.\n", fn,
                 m->name.chars(), ss->id().chars());
        return;
    }
    switch (ss->step()->state()) {
    case Step::PENDING:
    case Step::STARTING: {
        string why;
        why.sprintf("The update of schedd_host for step %s on %s failed.", ss->id().chars(), m->name.chars());
        forceReject(ss, m, why);
        break;
    }
    case Step::RUNNING:
    case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING:
    case Step::VACATE_PENDING:
    case Step::PREEMPTED:
    case Step::PREEMPT_PENDING:
    case Step::RESUME_PENDING:
        forceIdle(ss, i);
        break;
    case Step::REMOVE_PENDING:
        forceRemove(ss, i);
        break;
    default:
        break;
    }
}

// Returns 1 when this was the last machine of the last step the job waited for, otherwise 0, also
// for an unknown step. With two steps waiting, the first to reach zero machines lowers the job's
// count to 1 and gives 0; the second gives 1.
int KvDaemon::moveSpoolStartdRecovery(const string& stepId, KwMachine* m)
{
    static const char* const fn = "int KvDaemon::moveSpoolStartdRecovery(const string&, KwMachine*)";
    dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: Performing recovery on step %s.\n", fn, stepId.chars());
    ScheddStep* ss = findStep(stepId, fn);
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: Could not obtain step in order to change it's state.\n", fn);
        return 0;
    }
    // The transition is forced before the counts go down, so the step has changed by the time the
    // job can count as complete.
    moveSpoolForceByState(ss, m);
    ss->Lock(fn);
    int left = ss->step()->decrementMoveSpoolMachineCount();
    ss->UnLock(fn);
    int completed = 0;
    if (left == 0) {
        ScheddJob* rec = ss->job();
        rec->Lock(fn);
        completed = rec->job()->decrementMoveSpoolStepCount() == 0;
        rec->UnLock(fn);
    }
    ss->rel_stepRef(fn);
    return completed;
}

void KvDaemon::sendMoveSpoolStartdUpdates(KvJob* job, int lastJob)
{
    static const char* const fn = "void KvDaemon::sendMoveSpoolStartdUpdates(KvJob*, int)";
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st; st = job->getNextJobStep(cur)) {
        dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s: Processing step %s.\n", fn, st->id().chars());
        ScheddStep* ss = findStep(st->id(), fn);
        if (ss == nullptr) continue;
        ss->Lock(fn);
        KvStep* k = ss->step();
        int state = k->state();
        std::vector<KwMachine*> unreached;
        if (moveSpoolHoldsMachines(state)) {
            int n = k->machineCount();
            dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s: Need to contact %d machines for step %s\n", fn, n,
                     st->id().chars());
            // The step counts for its job only once an update is queued for
            // one of its machines; both counts rise before the update goes.
            int queued = 0;
            for (int i = 0; i < n; i++) {
                KwMachine* m = ss->machineList(i);
                if (m == nullptr) continue;
                // For three machines of which the first cannot be reached, both counts rise and
                // fall again for the first, both rise for the second, and only the machine count
                // rises for the third: 2 machines and 1 step.
                k->incrementMoveSpoolMachineCount();
                if (queued == 0) job->incrementMoveSpoolStepCount();
                MoveSpoolJobsStartdOutboundTransaction* t =
                    new MoveSpoolJobsStartdOutboundTransaction(job, st->id(), k->dispatchTime, lastJob, m);
                t->get_ref(fn);
                MachineQueue* q = startdQueueFor(m->name);
                if (q != nullptr && q->enQueue(t, m)) {
                    dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s: Sending MoveSpoolJobsStartdOutbound to %s.\n", fn,
                             m->name.chars());
                    queued++;
                } else {
                    dprintfx(D_ALWAYS, 0, "%s: Unable to queue MoveSpoolJobsStartdOutbound to %s.\n", fn,
                             m->name.chars());
                    // Takes back just what this machine added. The step count falls only if no
                    // earlier machine was queued, since the step was then counted for this one
                    // alone.
                    k->decrementMoveSpoolMachineCount();
                    if (queued == 0) job->decrementMoveSpoolStepCount();
                    // The reference keeps the machine for the recovery loop, which runs after the
                    // step is unlocked.
                    m->get_ref(fn);
                    unreached.push_back(m);
                }
                t->rel_ref(fn);
            }
        } else if (state <= Step::RESUME_PENDING) {
            dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s: No need to contact machines for step %s.\n", fn,
                     st->id().chars());
        }
        ss->UnLock(fn);
        // A machine no update can be queued to is recovered like one that
        // cannot be reached; it was never counted.
        for (KwMachine* m : unreached) {
            moveSpoolForceByState(ss, m);
            m->rel_ref(fn);
        }
        ss->rel_stepRef(fn);
    }
}

void KvDaemon::checkMoveSpoolStartdCompletion(KvJob* job, int lastJob)
{
    static const char* const fn = "void KvDaemon::checkMoveSpoolStartdCompletion(KvJob*, int)";
    // A job for which no update could be queued, or needed to be, has a count of zero and is
    // finished on the first call.
    if (job->movespool_step_count > 0) return;
    dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS) %s: Step Count is zero.\n", fn);
    if (lastJob == 1 && doISendResetCM()) {
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetCM.\n", fn);
        resetCM();
        resetSendResetCM();
    }
    if (job->isInteractive()) {
        // An empty submit host is not looked up, and a machine that is not a KwMachine counts as
        // not found. Only the message to the API process is then left out; the return data at the
        // end still goes.
        KwMachine* m = job->submitHost().empty()
                           ? nullptr
                           : dynamic_cast<KwMachine*>(Machine::get_machine(job->submitHost().chars()));
        if (m == nullptr) {
            dprintfx(D_ALWAYS, 0,
                     "(MOVE_SPOOL_JOBS)%s: Could not find machine object for job's submitHost in order to contact "
                     "VIMBRE process.\n",
                     fn);
        } else {
            dprintfx(D_FULLDEBUG, 0, "(MOVE_SPOOL_JOBS)%s: Sending transaction to VIMBRE on port %d on machine %s \n",
                     fn, job->apiPort, job->submitHost().chars());
            m->queueTransaction("API", job->apiPort, new MoveSpoolJobsAPIOutboundTransaction(job), KW_SOCK_STREAM, 0);
            m->rel_ref(fn);
        }
    }
    string m = move_spool_text(58, 2, "The records for job %1$s were successfully transferred.\n", job->id().chars());
    dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: %s", fn, m.chars());
    sendMoveSpoolReturnData(job, 1, 0, m, job->movespool_api_port, job->movespool_api_host, 1);
}
