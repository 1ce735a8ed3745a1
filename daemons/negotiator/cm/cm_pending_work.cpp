// Work the negotiation thread takes between cycles: pending status
// updates, the refetch of a job queue daemon's jobs, the start order of a
// placed step and the load it adds to its machines.
#include "cm/cm.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "kwapi/client/limit_format.h"
#include "kwapi/trans/machine_queue.h"
#include "model/cm_machine.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "scaleacross/scale_across_step_data.h"
#include "scheduler/scheduler.h"
#include "trans/negotiator_cmd.h"
#include "trans/outbound_step_trans_action.h"
#include "trans/refetch_jobs_outbound_tx.h"
#include "usercmd/cm_user_command.h"

namespace {

// Moves queued updates (steps with their commands) to the end of the taken
// ones and empties the queue.
void takeUpdates(SimpleVector<cmStep*>& fromSteps, SimpleVector<AllCommands>& fromCmds,
                 SimpleVector<cmStep*>& steps, SimpleVector<AllCommands>& cmds)
{
    for (int i = 0; i < fromSteps.size(); i++) {
        steps.insert(fromSteps[i]);
        cmds.insert(fromCmds[i]);
    }
    fromSteps.clear();
    fromCmds.clear();
}

// Takes pending updates with `take` and processes them in their order.
int processTaken(cm& d, int (cm::*take)(SimpleVector<cmStep*>&, SimpleVector<AllCommands>&))
{
    SimpleVector<cmStep*> steps(0, 5);
    SimpleVector<AllCommands> cmds(0, 5);
    int n = (d.*take)(steps, cmds);
    for (int i = 0; i < n; i++)
        d.processPendingStatusUpdate(steps[i], cmds[i]);
    return n;
}

}  // namespace

void cm::pendingStatusUpdate(cmStep* s, AllCommands cmd)
{
    static const char* const fn = "void cm::pendingStatusUpdate(cmStep*, AllCommands)";
    traced_write_lock(pending_status_update_lock, fn, "pending_status_update_lock");
    if (s->fastPath) {
        fastpathSteps.insert(s);
        fastpathCommands.insert(cmd);
    } else {
        pendingSteps.insert(s);
        pendingCommands.insert(cmd);
    }
    traced_release(pending_status_update_lock, fn, "pending_status_update_lock");
    negotiationRequested = 1;
}

int cm::pendingStatusUpdates(SimpleVector<cmStep*>& steps, SimpleVector<AllCommands>& cmds)
{
    static const char* const fn = "int cm::pendingStatusUpdates(SimpleVector<cmStep*>&, SimpleVector<AllCommands>&)";
    steps.clear();
    cmds.clear();
    traced_write_lock(pending_status_update_lock, fn, "pending_status_update_lock");
    takeUpdates(fastpathSteps, fastpathCommands, steps, cmds);
    takeUpdates(pendingSteps, pendingCommands, steps, cmds);
    int n = steps.size();
    traced_release(pending_status_update_lock, fn, "pending_status_update_lock");
    return n;
}

int cm::pendingStatusUpdates()
{
    static const char* const fn = "int cm::pendingStatusUpdates()";
    traced_read_lock(pending_status_update_lock, fn, "pending_status_update_lock");
    int n = fastpathSteps.size() + pendingSteps.size();
    traced_release(pending_status_update_lock, fn, "pending_status_update_lock");
    return n;
}

int cm::pendingStatusUpdatesFastpath(SimpleVector<cmStep*>& steps, SimpleVector<AllCommands>& cmds)
{
    static const char* const fn =
        "int cm::pendingStatusUpdatesFastpath(SimpleVector<cmStep*>&, SimpleVector<AllCommands>&)";
    steps.clear();
    cmds.clear();
    traced_write_lock(pending_status_update_lock, fn, "pending_status_update_lock");
    takeUpdates(fastpathSteps, fastpathCommands, steps, cmds);
    int n = steps.size();
    traced_release(pending_status_update_lock, fn, "pending_status_update_lock");
    return n;
}

void cm::processPendingWork()
{
    static const char* const fn = "void cm::processPendingWork()";
    traced_read_lock(newJobsLock, fn, "new_jobs_list");
    int jobs = new_jobs_list.size();
    traced_release(newJobsLock, fn, "new_jobs_list");
    int pending = pendingStatusUpdates();
    if (jobs == 0 && pending == 0)
        return;
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock requested for %s\n", fn);
    queuesLockSem.p();
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock was acquired for %s\n", fn);
    if (pending > 0) {
        if (scheduler != nullptr && scheduler->scheduler_type == Scheduler::BACKFILL) {
            JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
            traced_write_lock(c->lock, fn, "JobStartPreemptCollection");
            processPendingStatusUpdates();
            traced_release(c->lock, fn, "JobStartPreemptCollection");
        } else {
            processPendingStatusUpdates();
        }
    }
    if (jobs > 0 && scheduler != nullptr)
        scheduler->processNewJobs(nullptr);
    queuesLockSem.v();
    dprintfx(D_LOCKING, 0, " LOCK: Queues lock was released for %s\n", fn);
}

int cm::processPendingStatusUpdates() { return processTaken(*this, &cm::pendingStatusUpdates); }

int cm::processPendingStatusUpdatesFastpath() { return processTaken(*this, &cm::pendingStatusUpdatesFastpath); }

void cm::processPendingStatusUpdate(cmStep* s, AllCommands cmd)
{
    switch (cmd) {
    case CMD_JobRemoved: JobRemovedCommand::do_work(s); break;
    case CMD_JobStarted: JobStartedCommand::do_work(s); break;
    case CMD_JobCompleted: JobCompletedCommand::do_work(s); break;
    case CMD_JobRejected: JobRejectedCommand::do_work(s); break;
    case CMD_JobVacated: JobVacatedCommand::do_work(s); break;
    case CMD_PreemptedJob: JobPreemptedInboundTransaction::do_work(s); break;
    case CMD_ResumedJob: JobResumedInboundTransaction::do_work(s); break;
    case CMD_StartingJob: JobStartingInboundTransaction::do_work(s); break;
    default:
        dprintfx(D_ALWAYS, 0, "ERROR: This function does not process command %d for step %s\n",
                 static_cast<int>(cmd), s->id().chars());
        break;
    }
    s->rel_ref("void cm::processPendingStatusUpdate(cmStep*, AllCommands)");
}

void cm::tapNegotiatorThread()
{
    if (negotiationRequested.exchange(0) == 0)
        return;
    dprintfx(D_NEGOTIATE, 0, "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
    if (Max_CM_cycle_delay.load() > 0)
        postEvent(1);
    else
        processPendingWork();
}

int cm::sendRefetchTx(cmMachine* m, void* cluster)
{
    if (m == nullptr || m->state != 0)
        return 1;
    RefetchJobsOutboundTx* t = new RefetchJobsOutboundTx();
    KwMCluster* c = static_cast<KwMCluster*>(cluster);
    if (c != nullptr)
        t->clusters.insert(c->name);
    if (m->scheddQueue != nullptr || cmMachine::orderSink != nullptr)
        m->enqueueToSchedd(t);
    else {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
    }
    return 1;
}

void cm::start_step(cmStep* s, long when)
{
    static const char* const fn = "void cm::start_step(cmStep*)";
    // A step that is not started gives back what its placement charged
    // (initiators, steps, exclusive use, consumable resources, adapter
    // windows) with the machines it was given. It waits as it was.
    auto notStarted = [&]() {
        s->writeLock(fn);
        s->decrement_count();
        s->removeMachines();
        s->run_mach_count = 0;
        s->refreshMachineList();
        s->unlock(fn);
    };
    cmMachine* m = scheddMachine(s);
    if (m == nullptr) {
        // Nothing can take the start order.
        dprintfx(D_ALWAYS, 0, "%s: no schedd machine for step %s.\n", fn, s->id().chars());
        notStarted();
        return;
    }
    // The backfill dispatch prepares its step's partition before the start
    // comes here; on the API road and under hold-and-defer a step of the
    // machine line is prepared now, in the same way, and one whose
    // partition is missing or cannot be defined, booted or given its users
    // is not started.
    if (s->mode == Step::HEXASPAN && (scheduler == nullptr || scheduler->scheduler_type != Scheduler::BACKFILL) &&
        !JobStartPreemptCollection::theInstance()->prepareStartPartition(s, fn)) {
        notStarted();
        m->rel_ref(fn);
        return;
    }
    dprintfx(D_QUEUE, 0, "Starting step %s\n", s->id().chars());
    trace_step_queues("\n", "Queues before starting step\n", s, "\n");
    dequeue_step(s);
    s->writeLock(fn);
    s->changeState(Step::PENDING);
    const long now = when != 0 ? when : Timer::now();
    const bool scaleAcross = (s->stepVarsFlags() & StepVars::SCALE_ACROSS) != 0;
    KwCluster* here = KwConfig::this_cluster;
    if (!scaleAcross) {
        s->dispatched(now);
    } else if (here != nullptr && here->isScaleAcrossLocal()) {
        // A local cluster's share starts at the main cluster's dispatch
        // time; the main cluster dispatched its step when it ordered it.
        char buf[64];
        dprintfx(D_FULLDEBUG, 0, "SA: start_and_end_time is \"%s\".\n", NLS_Time_r(static_cast<int>(now), buf, sizeof buf));
        const long requested = s->_scale_across_step_data != nullptr ? s->getScaleAcross()._dispatch_time : 0;
        dprintfx(D_FULLDEBUG, 0, "SA: requested time is \"%s\".\n",
                 requested != 0 ? NLS_Time_r(static_cast<int>(requested), buf, sizeof buf) : "UNKNOWN");
        s->dispatched(requested);
    }
    dprintfx(D_NEGOTIATE, 0, "step %s dispatch time is %d\n", s->id().chars(), static_cast<int>(now));
    s->soft_limit_reached = 0;
    // The limits narrowed to 32 bits; -1 (no limit) leaves the end time as
    // it was. The sums are taken in 64 bits and capped.
    int hard = wall_clock_limit32(s->hardWallClockLimit());
    dprintfx(D_NEGOTIATE, 0, "Step %s hard limit is %d\n", s->id().chars(), hard);
    if (hard != -1) {
        // The expected end time: the moment the hard limit runs out.
        s->expected_end_time = static_cast<int>(clamp_end(now, 0, hard));
        dprintfx(D_NEGOTIATE, 0, "step %s end time is %d\n", s->id().chars(), s->expected_end_time);
    }
    const long now2 = when != 0 ? when : Timer::now();
    StepVars* vars = s->stepVars();
    int soft = wall_clock_limit32(vars != nullptr ? vars->wallClockLimit->soft : -1);
    dprintfx(D_NEGOTIATE, 0, "Step %s soft limit is %d\n", s->id().chars(), soft);
    if (soft != -1) {
        s->soft_limit_end_time = static_cast<int>(clamp_end(now2, 0, soft));
        dprintfx(D_NEGOTIATE, 0, "step %s soft limit end time is %d\n", s->id().chars(), s->soft_limit_end_time);
    }
    s->dispatchCount++;
    // The machine list is replaced: a query may be writing the step.
    s->refreshMachineList();
    s->updateOldestKWVersion();
    s->unlock(fn);
    if (scheduler != nullptr)
        scheduler->manage_wallclockqueue(s);
    enqueue_step(s);
    trace_step_queues("\n", "Queues after starting step\n", s, "\n");
    // The main cluster's start of a scale-across step lists the clusters
    // it runs on; a local cluster's share goes as its local resources.
    const int code = !scaleAcross ? CMD_JobStart
                     : here != nullptr && here->isScaleAcrossMain() ? CMD_ScaleAcrossDispatch
                                                                     : CMD_LocalResourcesTx;
    JobStartCommand* t = new JobStartCommand(code, s);
    if (scaleAcross && !(s->stepVarsFlags() & STEPVARS_SCALE_ACROSS_MAPPED) && s->_scale_across_step_data != nullptr) {
        traced_read_lock(s->_scale_across_lock, fn, "_scale_across_lock");
        SimpleVector<string>& names = s->getScaleAcross()._run_clusters;
        for (int i = 0; i < names.size(); i++) {
            dprintfx(D_NEGOTIATE, 0, "SA: start_step() add cluster %s to run clusters\n", names[i].chars());
            if (t->runClusters == nullptr)
                t->runClusters = new Vector<string>(0, 5);
            t->runClusters->insert(names[i]);
        }
        traced_release(s->_scale_across_lock, fn, "_scale_across_lock");
    }
    m->enqueueToSchedd(t);
    m->rel_ref(fn);
}

// ---------------------------------------------------------------- load after a start

void cm::adjust_loadavg(cmStep* s)
{
    Vector<cmMachine*> machines(0, 5);
    Vector<int> counts(0, 5);
    s->machineTasks(machines, counts);
    adjust_loadavg_machs(&machines, &counts);
}

namespace {

// Whether the machine is filed on the path; no reference is taken.
bool on_server_path(BTreeManager<cmMachine, cmMachine>& path, cmMachine* m)
{
    BTreeManager<cmMachine, cmMachine>::Path p(0, 5);
    path.lock.pr();
    const bool in = path.path.locate_value(p, m) == m;
    path.lock.v();
    return in;
}

}  // namespace

void cm::adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* counts)
{
    static const char* const fn = "void cm::adjust_loadavg_machs(Vector<cmMachine*>*, Vector<int>*)";
    int listing = dprintf_flag_is_set(D_MACHINE, 0);
    if (listing) {
        dprintfx(D_MACHINE, 0, "\n");
        dprintfx(D_MACHINE, 0, "Server list order before update\n");
        list_server_path(serverpath);
    }
    // Machines this call left off the path for a pending change; a later
    // entry of the same machine (a second node there) only adds its load.
    std::vector<cmMachine*> leftOff;
    for (int i = 0; i < machines->size(); i++) {
        cmMachine* m = (*machines)[i];
        m->writeLock(fn);
        int off = std::find(leftOff.begin(), leftOff.end(), m) != leftOff.end();
        if (!off && !(m->stateFlags & cmMachine::ON_SERVERPATH))
            KWEXCEPT("Machine %s not found in server list.", m->name.chars());
        // The path is ordered by MACHPRIO, then name: a machine whose
        // priority the load leaves as it was keeps its place, the place
        // taking it off and filing it again would give it. Otherwise it
        // leaves the path under its present priority and comes back under
        // the new one.
        const float before = m->machprio;
        m->adjust_loadavg(counts ? (*counts)[i] : 1);
        const float after = m->machprio;
        const bool pending = (m->stateFlags & cmMachine::SERVERPATH_CHANGE) != 0;
        if (!off && !pending && after == before) {
            if (!on_server_path(serverpath, m))
                KWEXCEPT("Machine %s not found in server list.", m->name.chars());
            m->writeUnlock(fn);
            continue;
        }
        if (!off) {
            m->machprio = before;
            const int found = serverpath.dequeue(m);
            m->machprio = after;
            if (!found)
                KWEXCEPT("Machine %s not found in server list.", m->name.chars());
        }
        m->stateFlags &= ~cmMachine::ON_SERVERPATH;
        if (!off && pending) {
            m->stateFlags &= ~cmMachine::SERVERPATH_CHANGE;
            leftOff.push_back(m);
            cmMachine::mapInputChanged();
        } else if (!off) {
            if (!serverpath.enqueue(m, m))
                KWEXCEPT("Machine %s already on server list.", m->name.chars());
            m->stateFlags |= cmMachine::ON_SERVERPATH;
        }
        m->writeUnlock(fn);
    }
    if (listing) {
        dprintfx(D_MACHINE, 0, "Server list order after update\n");
        list_server_path(serverpath);
        dprintfx(D_MACHINE, 0, "\n");
    }
}
