/*
 * Carries out an administrator's request to preempt or resume steps. do_command decodes and
 * answers the request, stores its kind and method in members, and gathers steps through the list
 * scans, with check_step judging the candidates. process_step then changes the accepted steps one
 * at a time while Update Queues is held. The negotiator thread is woken once at the end, after the
 * queues are released.
 */
#include "usercmd/preempt_job_inbound_transaction.h"

#include <ctime>

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "kwapi/config/config_store.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/command/cmd_parms.h"
#include "records/job/job.h"
#include "records/job/step_vars.h"
#include "scheduler/scheduler.h"
#include "trans/negotiator_cmd.h"

namespace {

const char* const kDoCommand = "virtual void PreemptJobInboundTransaction::do_command()";
const char* const kProcess = "virtual int PreemptJobInboundTransaction::process_step(cmStep*)";

// Answers false while there is no daemon or scheduler object; process_step then works without the
// preempt collection and its lock.
bool backfill_in_force()
{
    cm* d = cm::thecm;
    return d != nullptr && d->scheduler != nullptr && d->scheduler->scheduler_type == Scheduler::BACKFILL;
}

}  // namespace

const char* PreemptJobInboundTransaction::preemptMethodName(int method)
{
    // The order must follow the METHOD_ values, which index this table: METHOD_SYSTEM_HOLD is 3
    // and gives "sh". A method outside 0 to 4, such as -1 or 5, gives "unknown".
    static const char* const names[] = {"su", "vc", "rm", "sh", "uh"};
    return method >= 0 && method < 5 ? names[method] : "unknown";
}

void PreemptJobInboundTransaction::do_command()
{
    dprintfx(D_ALWAYS, 0, "Got Preempt command\n");
    dprintfx(0, D_PERF_HI, "@@@ PreemptJob\n");
    KwPreemptParms* p = new KwPreemptParms();
    p->get_ref(kDoCommand);
    // The requester is the connection's authenticated user, never the name
    // the record carries.
    const int reply = answer_administrator_request(p, "Error found processing Preempt command\n",
                                                   "Vorlane administrator must issue PREEMPT command\n");
    // Both a refusal and a request that could not be decoded end here, before any step is looked
    // up.
    if (reply != 0) {
        p->rel_ref(kDoCommand);
        return;
    }
    if (!p->stepId.empty()) {
        // One step named alone replaces every list.
        step_list.insert(p->stepId);
    } else {
        take_list(user_list, p->userList);
        take_list(host_list, p->hostList);
        take_list(step_list, p->stepList);
        take_list(job_list, p->jobList);
    }
    // Kind and method must be stored before the scans below, because check_step reads both to
    // decide which steps qualify.
    preempt_type = p->requestKind;
    preempt_method = p->method;

    host_filter = 0;
    Vector<cmStep*> steps(0, 5);
    if (user_list.size() > 0) {
        // Hosts narrow the selection only when users are named as well. With hosts alone, the scan
        // starts from the machines themselves and the filter stays off.
        host_filter = host_list.size() > 0;
        scan_userlist(&steps);
    } else if (host_list.size() > 0) {
        // The machines' steps; job and step lists are not looked at.
        scan_hostlist(&steps);
    } else if (job_list.size() > 0 || step_list.size() > 0) {
        // Jobs and steps may be named together; both scans add to the same vector.
        if (job_list.size() > 0)
            scan_cmdjoblist(&steps);
        if (step_list.size() > 0)
            scan_cmdsteplist(&steps);
    } else {
        dprintfx(D_ALWAYS, 0, "Unknown preempt command type.\n");
        p->rel_ref(kDoCommand);
        return;
    }
    // One hold of the queues covers the coschedule check and the changes, so the check sees the
    // whole gathered list before a step of it is altered.
    queues_lock("PreemptCommand::do_command");
    check_for_coschedule_steps(&steps);
    process_step_list(&steps);
    queues_unlock("PreemptCommand::do_command");
    // The one wake-up of the request: a cycle once the steps have changed.
    cm* d = cm::thecm;
    if (d != nullptr && d->negotiationRequested.load() == 1) {
        dprintfx(D_ALWAYS, 0, "Tapping the negotiator thread.\n");
        d->tapNegotiatorThread();
    }
    p->rel_ref(kDoCommand);
}

int PreemptJobInboundTransaction::process_step(cmStep* s)
{
    const char* id = s->id().chars();
    // Scale-across and data stage steps are turned away before a lock is taken, so these returns
    // have nothing to release.
    if (s->stepVarsFlags() & StepVars::SCALE_ACROSS) {
        dprintfx(D_ALWAYS, 0, "Preemption is not supported for scale-across step %s. \n", id);
        return 0;
    }
    if (s->stepVarsFlags() & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) {
        dprintfx(D_ALWAYS, 0, "Preemption is not supported for data stage step %s. \n", id);
        return 0;
    }
    cm* d = cm::thecm;
    if (d == nullptr)
        return 0;
    JobStartPreemptCollection* c = backfill_in_force() ? JobStartPreemptCollection::theInstance() : nullptr;
    // The collection's lock is taken before the step's and released after it. Keep that order:
    // taking the two the other way round on another thread could deadlock.
    if (c != nullptr)
        traced_write_lock(c->lock, kProcess, "JobStartPreemptCollection");
    s->writeLock(kProcess);
    if (preempt_type == PREEMPT_RESUME) {
        s->preempt_unhold();
        dprintfx(D_FULLDEBUG, 0, "Step %s resumed by user %s\n", id, requesterName.chars());
    } else if (preempt_type == PREEMPT_USER && s->state() == Step::PREEMPTED) {
        // Preempted by the system: it stays preempted, now until a resume.
        if (!d->dequeue_systempreempted(s)) {
            dprintfx(D_ALWAYS, 0, "step %s not found in system preempted queue\n", id);
        } else {
            s->recordPreemptionEvent("user", static_cast<int>(time(nullptr)), -1, 0, 1);
            s->preemptingStep = "";
            d->enqueue_step_user_preempted(s);
        }
    } else if (preempt_type == PREEMPT_USER || preempt_type == PREEMPT_SYSTEM) {
        // The history line of the request, whatever the method does.
        s->recordPreemptionEvent("user", static_cast<int>(time(nullptr)), -1, 0, 0);
        // A local copy, because preempt_method serves all steps of the request. An interactive
        // step under METHOD_VACATE switches to METHOD_REMOVE here, and a batch step handled after
        // it is still vacated.
        int method = preempt_method;
        Job* j = s->job();
        if (j != nullptr && j->isInteractive() &&
            (method == METHOD_VACATE || method == METHOD_SYSTEM_HOLD || method == METHOD_USER_HOLD)) {
            method = METHOD_REMOVE;
            dprintfx(D_ALWAYS, 0,
                     "Interactive step %s can not be preempted by a vacate method, the step will be removed.\n", id);
        }
        switch (method) {
        case METHOD_SUSPEND:
            if (c != nullptr)
                c->getPreemptPendingCMStepContainer(s);
            // The two kinds differ in who may bring the step back. A user's preempt sets a hold
            // that a later resume lifts through preempt_unhold; a system preempt sets no hold,
            // which leaves the step to the scheduler.
            if (preempt_type == PREEMPT_USER) {
                s->preemptingStep = "";
                s->preempt_hold();
            } else {
                s->preemptingStep = "Vorlane";
                s->preempt_nohold();
            }
            break;
        // The second argument of terminate has its own numbering, so the method cannot be passed
        // straight through: METHOD_REMOVE (2) becomes 0 and METHOD_USER_HOLD (4) becomes 2, while
        // vacate and system hold keep 1 and 3.
        case METHOD_VACATE: s->terminate(requesterName, 1); break;
        case METHOD_REMOVE: s->terminate(requesterName, 0); break;
        case METHOD_SYSTEM_HOLD: s->terminate(requesterName, 3); break;
        case METHOD_USER_HOLD: s->terminate(requesterName, 2); break;
        default: break;
        }
        dprintfx(D_FULLDEBUG, 0, "Step %s preempted by method %s by user %s\n", id, preemptMethodName(method),
                 requesterName.chars());
    }
    s->unlock(kProcess);
    if (c != nullptr)
        traced_release(c->lock, kProcess, "JobStartPreemptCollection");
    return 0;
}

int PreemptJobInboundTransaction::check_step(cmStep* s)
{
    if (!passes_host_filter(s))
        return 0;
    // Set once the step passes the host filter, before the other tests, so a step refused below
    // still counts as found.
    found = 1;
    const char* id = s->id().chars();
    int st = s->state();
    if (preempt_type == PREEMPT_RESUME) {
        if (st == Step::PREEMPTED)
            return 1;
        dprintfx(D_ALWAYS, 0, "Step %s found not preempted by Resume command.\n", id);
        return 0;
    }
    // PREEMPTED is accepted for a preempt too, since process_step can turn a system preemption
    // into a user's one.
    if (st != Step::PENDING && st != Step::STARTING && st != Step::RUNNING && st != Step::PREEMPTED &&
        st != Step::RESUME_PENDING) {
        dprintfx(D_ALWAYS, 0,
                 "Step %s found not running, pending, resume pending, system preempted, or starting by Preempt command, so cannot preempt this step.\n",
                 id);
        return 0;
    }
    int type = ConfigStore::instance().scheduler_type();
    const int backfill = 1, api = 2;
    // Under other scheduler types the state test above is enough, and the data stage, preemptable
    // and suspendable tests are not made.
    if (type != backfill && type != api)
        return 1;
    if (s->stepVarsFlags() & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) {
        dprintfx(D_ALWAYS, 0, "Step %s is data stage step, the step will not be preempted.\n", id);
        return 0;
    }
    if (s->preemptable == 0) {
        dprintfx(D_ALWAYS, 0, "Step %s has been marked non preemptable, the step will not be preempted.\n", id);
        return 0;
    }
    // Only a suspend under BACKFILL depends on the suspendable mark. A vacate of a step that
    // cannot be suspended passes here, and so does a suspend under the API scheduler.
    if (type != backfill || preempt_method != METHOD_SUSPEND || s->suspendable)
        return 1;
    dprintfx(D_ALWAYS, 0,
             "Step %s is not suspendable (running on non-darvo machine?), the step will not be preempted.\n", id);
    return 0;
}
