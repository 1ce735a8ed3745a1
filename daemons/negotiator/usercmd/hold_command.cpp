#include "usercmd/hold_command.h"

#include "cm/cm.h"
#include "cm/timed_queues.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/command/cmd_parms.h"
#include "records/job/step_vars.h"
#include "scaleacross/scale_across_step_data.h"
#include "scheduler/scheduler.h"
#include "trans/outbound_step_trans_action.h"

namespace {

const char* const kDoCommand = "virtual void HoldCommand::do_command()";

}  // namespace

HoldCommand::~HoldCommand()
{
    if (cm::thecm != nullptr)
        cm::thecm->tapNegotiatorThread();
}

int HoldCommand::fromStepsSchedd(cmStep* s)
{
    if (origin != 2)
        return 0;
    Job* j = s->job();
    if (j != nullptr && fromScheddOn(j->scheddHost().chars()))
        return 1;
    dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 51,
             "%1$s: Hold of step %2$s from %3$s claims to come from the step's job queue daemon but does not; it is handled as a user's request.\n",
             dprintf_command(), s->id().chars(), peerName());
    return 0;
}

void HoldCommand::do_command()
{
    dprintfx(D_FULLDEBUG, 0, "Got Hold command\n");
    dprintfx(0, D_PERF_HI, "@@@ Hold\n");
    KwHoldParms* p = new KwHoldParms();
    p->get_ref(kDoCommand);
    if (!decode_request(p)) {
        dprintfx(D_ALWAYS, 0, "Error found processing Hold command\n");
        p->rel_ref(kDoCommand);
        status = 0;
        return;
    }
    if (static_cast<unsigned int>(p->holdType) > HOLD_RELEASE_MOVED) {
        dprintfx(D_ALWAYS, 0, "Unknown hold command type\n");
        p->rel_ref(kDoCommand);
        status = 0;
        return;
    }
    origin = p->commandType;
    if (origin == 2 && !connectionIsPrivileged()) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 40, 50,
                 "%1$s: %2$s from %3$s (%4$s) names a job queue daemon as its origin, but its connection is not one; it is handled as a user's request.\n",
                 dprintf_command(), "Hold", peerName(), requesterName.chars());
        origin = 0;
    }
    // A system hold is an administrator's; the job queue daemon may put
    // its own steps on one.
    if (p->holdType == HOLD_SYSTEM && !requesterIsAdministrator() && origin != 2) {
        dprintfx(D_ALWAYS, 0, "User %s cannot place steps in system hold\n", requesterName.chars());
        p->rel_ref(kDoCommand);
        status = 0;
        return;
    }
    send_answer(0);

    take_list(user_list, p->userList);
    take_list(host_list, p->hostList);
    take_list(step_list, p->lists[0]);
    take_list(job_list, p->lists[1]);
    command_type = static_cast<unsigned int>(p->holdType);
    host_filter = 0;
    Vector<cmStep*> steps(0, 5);
    if (!select_steps(&steps)) {
        dprintfx(D_ALWAYS, 0, "Unknown hold command type\n");
        p->rel_ref(kDoCommand);
        return;
    }
    queues_lock("HoldCommand::do_command");
    check_for_coschedule_steps(&steps);
    process_step_list(&steps);
    queues_unlock("HoldCommand::do_command");
    run_scale_across_forwards();
    p->rel_ref(kDoCommand);
}

int HoldCommand::check_step(cmStep* s)
{
    if (!passes_host_filter(s))
        return 0;
    found = 1;
    int daemon = fromStepsSchedd(s);
    if (!daemon && !check_permission(s)) {
        dprintfx(D_ALWAYS, 0, "User %s cannot hold or release step %s\n", requesterName.chars(), s->id().chars());
        return 0;
    }
    static const char* const fn = "virtual int HoldCommand::check_step(cmStep*)";
    s->readLock(fn);
    int st = s->state();
    unsigned int flags = s->flags();
    s->unlock(fn);
    if (step_is_finished(st)) {
        dprintfx(D_ALWAYS, 0, "Step %s is completed or removed\n", s->id().chars());
        return 0;
    }
    int systemHold = (flags & Step::SYSTEM_HOLD_ANY) != 0;
    int userHold = (flags & Step::USER_HOLD) != 0;
    if (command_type == HOLD_RELEASE || command_type == HOLD_RELEASE_MOVED) {
        if (!systemHold && !userHold) {
            dprintfx(D_ALWAYS, 0, "Step %s not on hold\n", s->id().chars());
            return 0;
        }
        if (!userHold && !daemon && !requesterIsAdministrator()) {
            dprintfx(D_ALWAYS, 0, "User %s cannot release step %s from system hold\n", requesterName.chars(),
                     s->id().chars());
            return 0;
        }
        return 1;
    }
    if (st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING || st == Step::VACATE_PENDING)
        dprintfx(D_ALWAYS, 0, "Step %s will be held when next idle\n", s->id().chars());
    if (command_type == HOLD_USER && userHold) {
        dprintfx(D_ALWAYS, 0, "Step %s already on user hold\n", s->id().chars());
        return 0;
    }
    if (command_type == HOLD_SYSTEM && systemHold) {
        dprintfx(D_ALWAYS, 0, "Step %s already on system hold\n", s->id().chars());
        return 0;
    }
    return 1;
}

int HoldCommand::process_step(cmStep* s)
{
    static const char* const fn = "virtual void HoldCommand::process_step(cmStep*)";
    if (s->stepVarsFlags() & STEPVARS_SCALE_ACROSS_MAPPED) {
        // kwhold without an option asks for a user hold; a system hold
        // and a release carry theirs.
        const char* option = command_type == HOLD_SYSTEM ? "-s" : command_type == HOLD_USER ? nullptr : "-r";
        process_scale_across_step(s, "kwhold", scale_across_forwards, option);
        return 0;
    }
    cm* d = cm::thecm;
    if (d == nullptr)
        return 0;
    int daemon = fromStepsSchedd(s);
    const bool holding = command_type == HOLD_USER || command_type == HOLD_SYSTEM;
    const bool scaleAcross = (s->stepVarsFlags() & StepVars::SCALE_ACROSS) != 0;
    // Under the backfill scheduler a scale-across step is held or released
    // under the job-start collection's lock. So is any other step that is
    // held: a start waiting in the collection goes no further once held,
    // it leaves the collection as an ended start does, its set-aside
    // resources and plan given back.
    JobStartPreemptCollection* coll = nullptr;
    if ((holding || scaleAcross) && d->scheduler != nullptr && d->scheduler->scheduler_type == Scheduler::BACKFILL)
        coll = JobStartPreemptCollection::theInstance();
    if (coll != nullptr)
        traced_write_lock(coll->lock, fn, "JobStartPreemptCollection");
    s->writeLock(fn);
    dprintfx(D_QUEUE, 0, "Holding step %s\n", s->id().chars());
    trace_step_queues("\n", "Queues before hold\n", s);
    d->dequeue_step(s);
    int now = static_cast<int>(Timer::now());
    int newPriority = 0;
    unsigned int flags = s->flags();
    switch (command_type) {
    case HOLD_USER:
        s->flags(flags | Step::USER_HOLD);
        s->userHoldStart = now;
        break;
    case HOLD_SYSTEM:
        s->flags(flags | Step::SYSTEM_HOLD);
        s->systemHoldStart = now;
        break;
    case HOLD_RELEASE:
        if (requesterIsAdministrator() && (flags & Step::SYSTEM_HOLD_ANY)) {
            // The modify hold stays: it is the modify command's.
            s->flags(flags & ~(Step::SYSTEM_HOLD | Step::MOVEJOB_HOLD));
            s->systemHoldStart = 0;
        } else {
            s->flags(flags & ~Step::USER_HOLD);
            if (s->userHoldStart > 0 && now > s->userHoldStart)
                s->userHoldTime += now - s->userHoldStart;
            s->userHoldStart = 0;
            newPriority = 1;
        }
        break;
    case HOLD_RELEASE_MOVED:
        if (daemon)
            s->flags(flags & ~Step::MOVEJOB_HOLD);
        break;
    default:
        break;
    }
    // A held scale-across step lets go of the collection as an ended step
    // does (its start, its top dog), and gives back what the main
    // cluster's placement set aside for it on each cluster.
    bool waiting = false;
    StartingList::iterator waiter;
    if (holding && scaleAcross) {
        dprintfx(0, D_MUSTER_HI, "SA: release resources for step %s, KW_HOLD_USER\n", s->id().chars());
        if (coll != nullptr)
            coll->postTerminateSuccessEventHandler(s, coll->terminateSuccessEventHandler(s));
        if (s->_scale_across_step_data != nullptr) {
            traced_write_lock(s->_scale_across_lock, fn, "_scale_across_lock");
            s->_scale_across_step_data->_cluster_resources.clear();
            // The job queue daemon takes the held step off every local
            // cluster: once released, the next distribution sends it again.
            ScaleAcrossClusterStates& sent = s->_scale_across_step_data->_distribution_states;
            UiList<StepCluster>::cursor_t cur = nullptr;
            while (StepCluster* e = sent._clusters.next(cur))
                sent.state(e->_cluster, ScaleAcross::NOT_SENT);
            traced_release(s->_scale_across_lock, fn, "_scale_across_lock");
        }
    } else if (holding && coll != nullptr && s->waitingToStart) {
        // Its second phase goes once the step is filed again.
        waiting = true;
        waiter = coll->terminateSuccessEventHandler(s);
    }
    if ((command_type == HOLD_RELEASE || command_type == HOLD_RELEASE_MOVED) && !s->isUserHold() &&
        !s->isSystemHold() && s->state() == Step::IDLE) {
        // Readmitted: enqueue_step files it through the queued and idle
        // limits of its user, group and class as a new arrival.
        s->flags(s->flags() & ~STEP_NOT_QUEUED_REASONS);
        if (newPriority) {
            int value = s->calculate_sysprio();
            if (value != s->sysprio) {
                if (value != s->q_sysprio) {
                    s->prev_q_sysprio = s->q_sysprio;
                    s->q_sysprio = value;
                }
                s->sysprio = value;
                dprintfx(D_FULLDEBUG, 0, "Changed sysprio of step %s to %d\n", s->id().chars(), value);
            }
        }
    }
    d->enqueue_step(s);
    d->negotiationRequested = 1;
    trace_step_queues("\n", "Queues after hold\n", s, "\n");
    // The job queue daemon learns the new flags and hold times.
    if (cmMachine* schedd = d->scheddMachine(s)) {
        schedd->enqueueToSchedd(new JobFlagsCommand(s));
        schedd->rel_ref(fn);
    }
    s->unlock(fn);
    if (waiting)
        coll->postTerminateSuccessEventHandler(s, waiter);
    if (coll != nullptr)
        traced_release(coll->lock, fn, "JobStartPreemptCollection");
    return 1;
}
