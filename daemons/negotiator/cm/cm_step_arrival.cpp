// Steps arriving from the job queue daemons: new jobs, the received
// batches, the fastpath mark, the set-up of a step (cmStep::initialize
// with the daemon's part around it), its filing and the steps the
// scheduler checks on arrival.
#include "cm/cm.h"

#include <algorithm>
#include <strings.h>
#include <vector>

#include "kwapi/config/config_store.h"
#include "model/cm_machine.h"
#include "records/job/node.h"
#include "records/machine/cluster_info.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/adapter_req.h"
#include "scheduler/scheduler.h"
#include "trans/negotiator_cmd.h"
#include "usercmd/cm_user_command.h"
#include "trans/outbound_step_trans_action.h"
#include "trans/remove_duplicate_remote_job_outbound_transaction.h"

namespace {

// An arriving job of another cluster (a multicluster record that names
// requested clusters) that is not the held job of its identifier: it was
// submitted at another time.
int is_other_remote_job(Job* arriving, Job* held)
{
    ClusterInfo* ci = arriving->clusterInfo();
    return ci != nullptr && ci->requested_clusters.size() > 0 && arriving->queued() != held->queued();
}

// The held copy of a recurring job whose next run arrives: one that has
// ended is terminated at once; the copy still held afterwards
// (referenced), or null. The caller holds Update Queues.
cmJob* retire_ended_run(cm& d, cmJob* job, cmJob* held)
{
    static const char* const fn = "cmJob* retire_ended_run(cm&, cmJob*, cmJob*)";
    if (!held->retired) {
        dprintfx(D_ALWAYS, 0, "Job %s comes again for its next occurrence while its last run is still held.\n",
                 job->id().chars());
        return held;
    }
    // The ended copy would wait out the remove-completed interval and the
    // new run be taken for it: it is terminated now.
    dprintfx(D_FULLDEBUG, 0, "Job %s ended its last run; its copy is terminated for the next run.\n",
             job->id().chars());
    d.inactiveQueue.process(held);
    held->rel_ref(fn);
    return d.jobpath.find(const_cast<char*>(job->id().chars()));
}

// The job's steps in the order of their identifiers compared as text,
// which is the order they are filed in, whatever order they came in.
std::vector<cmStep*> steps_in_id_order(cmJob* job)
{
    std::vector<cmStep*> steps;
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st != nullptr; st = job->getNextJobStep(cur))
        if (cmStep* s = dynamic_cast<cmStep*>(st))
            steps.push_back(s);
    std::stable_sort(steps.begin(), steps.end(),
                     [](cmStep* a, cmStep* b) { return strcmpx(a->id().chars(), b->id().chars()) < 0; });
    return steps;
}

}  // namespace

void cm::addNewJob(cmJob* job)
{
    static const char* const fn = "void cm::addNewJob(cmJob*)";
    job->get_ref(fn);
    traced_write_lock(newJobsLock, fn, "new_jobs_list");
    new_jobs_list.insert(job);
    traced_release(newJobsLock, fn, "new_jobs_list");
    negotiationRequested = 1;
}

void cm::process_received_steps(Vector<cmJob*>* jobs)
{
    static const char* const fn = "void cm::process_received_steps(Vector<cmJob*>*)";
    if (jobs == nullptr)
        return;
    for (int i = 0; i < jobs->size(); i++) {
        cmJob* job = (*jobs)[i];
        if (job == nullptr)
            continue;
        cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::get_machine(job->scheddHost().chars()));
        // A daemon marked down since its jobs were taken in: its jobs are
        // left out (the caller's release deletes them), so that no step of
        // a daemon that is down waits in the queues. A scale-across copy
        // whose maps were applied here is filed even then. A daemon that
        // comes back is marked up before it is asked for its jobs again.
        UiLink<JobStep>* first = nullptr;
        const cmStep* lead = dynamic_cast<cmStep*>(job->getFirstJobStep(first));
        const bool mapped = lead != nullptr && (lead->stepVarsFlags() & STEPVARS_SCALE_ACROSS) &&
                            (lead->stepVarsFlags() & STEPVARS_SCALE_ACROSS_MAPPED);
        if (schedd != nullptr && !mapped) {
            schedd->lockMachine(fn);
            const int up = schedd->scheddUp();
            schedd->unlockMachine(fn);
            if (!up) {
                dprintfx(D_ALWAYS, 0, "%s: Schedd on %s has been marked down.  Job %s will be deleted.\n", fn,
                         schedd->name.chars(), job->id().chars());
                schedd->rel_ref(fn);
                continue;
            }
        }
        cmJob* held = jobpath.find(const_cast<char*>(job->id().chars()));
        if (held != nullptr && (job->jobFlags & cmJob::RECURRING_RUN))
            held = retire_ended_run(*this, job, held);
        const std::vector<cmStep*> steps = steps_in_id_order(job);
        if (held != nullptr) {
            if (is_other_remote_job(job, held)) {
                // Another cluster's job under a held identifier (its daemon
                // was told to remove it): nothing of it reaches the held job.
                dprintfx(D_ALWAYS, 0, "Job %s is a duplicate after all, its already in jobpath Btree. Duplicate "
                         "job ignored.\n", job->id().chars());
                dprintfx(D_ALWAYS, 0, "Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                         job->id().chars());
            } else {
                // The same job held already: each step the daemon still
                // reports is reconciled with the one held; the arriving copy
                // is dropped.
                for (cmStep* received : steps) {
                    cmStep* h = global_steppath.find(const_cast<char*>(received->id().chars()));
                    if (h == nullptr)
                        continue;
                    update_step_queue(h, received);
                    processDuplicateScaleAcrossStep(h, received);
                    h->rel_ref(fn);
                }
                dprintfx(D_ALWAYS, 0, " Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                         job->id().chars());
            }
            held->rel_ref(fn);
            if (schedd)
                schedd->rel_ref(fn);
            continue;
        }
        jobpath.enqueue(job, const_cast<char*>(job->id().chars()));
        dprintfx(D_FULLDEBUG, 0, "Job %s added to jobpath.\n", job->id().chars());
        std::vector<cmStep*> added;
        for (cmStep* step : steps) {
            cmStep* other = global_steppath.find(const_cast<char*>(step->id().chars()));
            if (other != nullptr) {
                // The same step under another job: refuse the arrival, never
                // stop the negotiator.
                dprintfx(D_ALWAYS, 0, "Step %s of job %s is already held under job %s; the step is refused.\n",
                         step->id().chars(), job->id().chars(), other->job() ? other->job()->id().chars() : "");
                other->rel_ref(fn);
                send_not_run(step);
                step->changeState(Step::NOT_RUN);
                continue;
            }
            if (!setup_step(step, schedd)) {
                send_not_run(step);
                step->changeState(Step::NOT_RUN);
                continue;
            }
            global_steppath.enqueue(step, const_cast<char*>(step->id().chars()));
            dprintfx(D_FULLDEBUG, 0, "Step %s added to global_steppath.\n", step->id().chars());
            added.push_back(step);
        }
        for (cmStep* step : added) {
            add_step_queue(step);
            processNewScaleAcrossStep(step);
        }
        check_new_steps(added);
        if (schedd)
            schedd->rel_ref(fn);
        // A job none of whose steps could be filed is retired at once.
        if (added.empty()) {
            job->retired = 1;
            jobpath.dequeue(const_cast<char*>(job->id().chars()));
        }
    }
}

namespace {

// A stanza's yes-or-no keyword: "true" or "yes" in any case, or a number
// other than 0.
int stanza_flag(ConfigStanza* st, const char* key)
{
    const char* v = st->value(key);
    if (v == nullptr || *v == '\0')
        return 0;
    if (strcasecmp(v, "true") == 0 || strcasecmp(v, "yes") == 0)
        return 1;
    return atoi(v) != 0;
}

}  // namespace

void cm::mark_fastpath_steps(cmJob* job)
{
    static const char* const fn = "void cm::mark_fastpath_steps(cmJob*)";
    // A job with a data-staging step takes no step onto the fast path.
    int staging = 0;
    UiLink<JobStep>* cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st != nullptr; st = job->getNextJobStep(cur))
        if (cmStep* other = dynamic_cast<cmStep*>(st))
            staging |= (other->stepVarsFlags() & 0x1c00) != 0;
    cur = nullptr;
    for (Step* st = job->getFirstJobStep(cur); st != nullptr; st = job->getNextJobStep(cur)) {
        cmStep* step = dynamic_cast<cmStep*>(st);
        if (step == nullptr)
            continue;
        // A step whose class has no stanza is not fatal here: it gets no
        // fastpath mark and admission refuses it.
        ConfigStanza* c = KwConfig::get_stanza(step->className(), 2);
        if (c == nullptr) {
            dprintfx(D_ALWAYS, 0, "Step %s class not found.\n", step->id().chars());
            continue;
        }
        if (stanza_flag(c, "fastpath") && !(step->stepVarsFlags() & STEPVARS_SCALE_ACROSS) && !staging) {
            dprintfx(D_ALWAYS, 0, "Step %s belongs to fastpath class %s.\n", step->id().chars(), step->className());
            step->fastPath = 1;
            fastpathArrived = true;
        }
        c->rel_ref(fn);
    }
}

int cm::receive_steps(KwStream& s, Vector<cmJob*>* jobs, int code)
{
    static const char* const fn = "int cm::receive_steps(KwStream&, Vector<cmJob*>*, int)";
    s.decode();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) {
            dprintfx(D_ALWAYS, 0, "Cannot receive Job from schedd\n");
            return 0;
        }
        if (e->type() != KWT_CONTEXT || e->sub_type() != KWT_JOB) {
            if (e->type() == KWT_INTEGER) {
                e->deallocate();
                return 1;
            }
            dprintfx(D_ALWAYS, 0, "Encountered unrecognized element type attempting to receive Job from schedd\n");
            e->deallocate();
            return 0;
        }
        cmJob* job = dynamic_cast<cmJob*>(e);
        if (job == nullptr) {
            e->deallocate();
            return 0;
        }
        job->get_ref(fn);
        negotiationRequested = 1;
        Machine* m = Machine::get_machine(job->scheddHost().chars());
        if (m == nullptr) {
            dprintfx(D_ALWAYS, 0, "Job %s discarded because get_machine returned NULL for the job's schedd host, %s.\n",
                     job->id().chars(), job->scheddHost().chars());
            job->rel_ref(fn);
            return 0;
        }
        // A job queue daemon of another cluster gives back the maps this
        // negotiator left with it after each job.
        if (code == CMD_RemoteSendAllJobs && !receiveJobMaps(s, job)) {
            job->rel_ref(fn);
            m->rel_ref(fn);
            return 0;
        }
        // A step of the answer to SendAllJobs is as its daemon last set it.
        if (code == CMD_SendAllJobs) {
            UiLink<JobStep>* cur = nullptr;
            for (Step* st = job->getFirstJobStep(cur); st != nullptr; st = job->getNextJobStep(cur)) {
                st->reportedState(st->state());
                dprintfx(D_ALWAYS, 0, "KW: Step %s: %s from Schedd\n", st->id().chars(), Step::stateName(st->state()));
            }
        }
        jobs->insert(job);
        dprintfx(0, D_PERF_HI, "@@@ JobNew jobid %s\n", job->id().chars());
        dprintfx(D_FULLDEBUG, 0, "Received Job %s from schedd, step count is %d \n", job->id().chars(),
                 job->stepCount());
        if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
            UiLink<JobStep>* cur = nullptr;
            for (Step* st = job->getFirstJobStep(cur); st != nullptr; st = job->getNextJobStep(cur))
                if (st->flags() != 0)
                    dprintfx(D_FULLDEBUG, 0, "Step %s has _flags of %x \n", st->id().chars(), st->flags());
        }
        dprintfx(D_LOCKING, 0, " LOCK: Requested lock for jobpath in cm::receive_steps\n");
        jobpath.lock.p();
        dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for jobpath in cm::receive_steps\n");
        cmJob* held = jobpath.do_find(const_cast<char*>(job->id().chars()));
        if (held == nullptr) {
            dprintfx(D_ALWAYS, 0, "Job %s is to be put in jobpath Btree\n", job->id().chars());
            job->jobFlags &= ~cmJob::DUPLICATE;
            if (scheduler != nullptr && scheduler->scheduler_type == Scheduler::BACKFILL)
                mark_fastpath_steps(job);
        } else if (is_other_remote_job(job, held)) {
            // Another cluster's job that only shares the identifier: the
            // held job stays, the arriving one is dropped and its job
            // queue daemon removes it.
            dprintfx(D_ALWAYS, 0,
                     "Duplicate job %s is a remote job that is not the same as the job currently on the queue. It "
                     "will be discarded\n",
                     job->id().chars());
            if (cmMachine* cm_m = dynamic_cast<cmMachine*>(m)) {
                cm_m->enqueueToSchedd(new RemoveDuplicateRemoteJobOutboundTransaction(job->id()));
                dprintfx(0, D_MUSTER_HI, "Sending RemoveDuplicateRemoteJobOutboundTransaction for job %s to schedd on machine %s\n",
                         job->id().chars(), cm_m->name.chars());
            }
            job->jobFlags &= ~cmJob::DUPLICATE;
            held->rel_ref(fn);
        } else {
            if (code != CMD_RecurringJobArrived) {
                dprintfx(D_FULLDEBUG, 0, "Job %s already in jobpath Btree\n", job->id().chars());
                job->jobFlags |= cmJob::DUPLICATE;
            }
            held->rel_ref(fn);
        }
        jobpath.lock.v();
        dprintfx(D_LOCKING, 0, " LOCK: Released lock for jobpath in cm::receive_steps\n\n");
        m->rel_ref(fn);
    }
}

cmMachine* cm::scheddMachine(cmStep* s)
{
    Job* j = s->job();
    if (j == nullptr)
        return nullptr;
    // The registry keeps a machine, under its own name, for as long as the
    // daemon runs: the one the step found before is the one the lookup of
    // that name would find, while the job still names it.
    const string& host = j->scheddHost();
    cmMachine* known = s->schedd_machine.load(std::memory_order_acquire);
    if (known != nullptr && strcmpx(known->name.chars(), host.chars()) == 0) {
        known->get_ref("static Machine* Machine::get_machine(const char*)");
        return known;
    }
    cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine(host.chars()));
    if (m != nullptr && strcmpx(m->name.chars(), host.chars()) == 0)
        s->schedd_machine.store(m, std::memory_order_release);
    return m;
}

void cm::send_not_run(cmStep* s, bool immediateNotScheduled)
{
    static const char* const fn = "void cm::send_not_run(cmStep*)";
    cmMachine* m = scheddMachine(s);
    if (m == nullptr)
        return;
    m->enqueueToSchedd(new JobNotRunCommand(s));
    if (immediateNotScheduled)
        dprintfx(D_ALWAYS, 0,
                 "Sent JobNotRunCommand to schedd on %s for immediate step %s that was not scheduled in this cycle\n",
                 m->name.chars(), s->id().chars());
    else
        dprintfx(D_ALWAYS, 0, "Sent JobNotRunCommand to schedd on %s for step %s that cannot be scheduled.\n",
                 m->name.chars(), s->id().chars());
    m->rel_ref(fn);
}

long long cm::clamp_end(long long start, long long a, long long b)
{
    long long v = start + a + b;
    return v > 2147483647LL ? 2147483647LL : v;
}

int cm::wall_clock_limit32(long long v)
{
    return i64toi32(v);
}

void cmStep::initialize()
{
    cm* d = cm::thecm;
    int st = state();
    if (queue_date == 0 && job() != nullptr)
        queue_date = job()->queueTime;
    if (d != nullptr)
        d->attach_records(this);
    build_step_context();
    // A scale-across step keeps its exchanges with the other clusters.
    initializeScaleAcrossStepData();
    sysprio = calculate_sysprio();
    // A new priority keeps the one it replaces as the previous one.
    if (!(stepFlags & Step::SYSPRIO_FIXED) && q_sysprio != sysprio) {
        prev_q_sysprio = q_sysprio;
        q_sysprio = sysprio;
    }
    // The backfill scheduler prepares each newly arrived step once.
    if (d != nullptr && d->scheduler != nullptr && d->scheduler->scheduler_type == Scheduler::BACKFILL)
        queue_flags |= JUST_ARRIVED;
    // The priority date starts at the job's queued time; the arrival
    // sequence is the last key of the priority order.
    if (queue_date == 0 && job() != nullptr)
        queue_date = job()->queueTime;
    // The latest dispatch time the daemon reported, when it reported one.
    if (dispatchTime != 0)
        last_dispatch_time = dispatchTime;
    sizeMachineArray();
    // The step counts as live and active in its job until it completes
    // and terminates.
    if (cmJob* j = dynamic_cast<cmJob*>(job())) {
        cmFlags |= COUNTED_IN_JOB;
        // The job index's lock around the job's count (its counts are
        // atomic: the job's own lock is not taken).
        if (d != nullptr) {
            dprintfx(D_LOCKING, 0, " LOCK: Requested lock for jobpath in cmStep::cmStep\n");
            d->jobpath.lock.p();
            dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for jobpath in cmStep::cmStep\n");
        }
        j->job_new();
        if (d != nullptr) {
            d->jobpath.lock.v();
            dprintfx(D_LOCKING, 0, " LOCK: Released lock for jobpath in cmStep::cmStep\n");
        }
    }
    step_sequence = ++GlobalStepCnt;
    // The transitional states a daemon may report settle here.
    switch (st) {
    case Step::UNEXPANDED: changeState(Step::IDLE); break;
    case Step::PENDING: changeState(Step::STARTING); break;
    case Step::REMOVE_PENDING: changeState(Step::REMOVED); break;
    case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING: changeState(Step::RUNNING); break;
    default: break;
    }
    // Whether the dependency can be decided is the filing's test
    // (cm::file_dependent), which sets the step's dependency mark while it
    // cannot.
    if (!dependency.empty())
        dprintfx(D_NEGOTIATE, 0, "Step %s has dependency\n", id().chars());
    if (!taskGeometry.empty()) {
        dprintfx(D_NEGOTIATE, 0, "Step %s has task geometry %s\n", id().chars(), taskGeometry.chars());
        order_task_geometry_nodes();
    }
}

void cm::add_step_queue(cmStep* s)
{
    dprintfx(D_QUEUE, 0, "Adding new step %s to system\n", s->id().chars());
    trace_step_queues("", "Queues before adding new step\n", s);
    if (!file_dependent(s))
        enqueue_step(s);
    trace_step_queues("\n", "Queues after adding new step\n", s, "\n");
}

int cm::setup_step(cmStep* s, cmMachine* schedd)
{
    static const char* const fn = "int cm::setup_step(cmStep*, cmMachine*)";
    int st = s->state();
    if (st < 0 || st > Step::RESUME_PENDING || st == Step::REJECTED || st == Step::VACATED ||
        st == Step::SUBMISSION_ERR) {
        dprintfx(D_ALWAYS, 0, "Step %s arrived in state %d, which cannot be filed; the step is refused.\n",
                 s->id().chars(), st);
        return 0;
    }
    s->initialize();
    st = s->state();
    if (s->jobKey != -1)
        s->recordJobKey();
    if (s->isRunningLike()) {
        // Recount: the machines of the step's nodes carry its tasks again,
        // and a running step counts as running for its user, group and
        // class, as the daemon's JobStarted would have made it.
        s->increment_count(1);
        // A suspended step gives back again what its suspension gave back
        // (its resume takes it back only so). The backfill scheduler gives
        // a step's share back when the step is reported Preempted; any
        // other at the order, so a step still Preempt Pending has given
        // it back already.
        const bool backfill = scheduler != nullptr && scheduler->scheduler_type == Scheduler::BACKFILL;
        // Its partition's size stays charged to a step of the machine line.
        if (backfill && s->mode == Step::HEXASPAN)
            s->qx_resources_held = 1;
        if (st == Step::PREEMPTED || (st == Step::PREEMPT_PENDING && !backfill)) {
            s->preempt_used_resources();
            if (!backfill)
                s->mplID(-1);
        }
        if (st == Step::RUNNING || st == Step::VACATE_PENDING)
            count_running(s, 1);
        // The end times from the dispatch time, when the daemon gave one.
        dprintfx(D_NEGOTIATE, 0, "step %s reconstructed dispatch time is %d\n", s->id().chars(), s->dispatchTime);
        long long hard = s->hardWallClockLimit();
        dprintfx(D_NEGOTIATE, 0, "Step %s hard limit is %d\n", s->id().chars(), static_cast<int>(hard));
        if (hard >= 0 && s->dispatchTime > 0) {
            s->expected_end_time = static_cast<int>(clamp_end(s->dispatchTime, s->endExtension, hard));
            dprintfx(D_NEGOTIATE, 0, "step %s reconstructed end time is %d\n", s->id().chars(), s->expected_end_time);
        }
        // The soft limit likewise; one already past is reached.
        StepVars* v = s->stepVars();
        long long soft = v != nullptr ? wall_clock_limit32(v->wallClockLimit->soft) : -1;
        dprintfx(D_NEGOTIATE, 0, "Step %s soft limit is %d\n", s->id().chars(), static_cast<int>(soft));
        if (soft >= 0 && s->dispatchTime > 0) {
            s->soft_limit_end_time = static_cast<int>(clamp_end(s->dispatchTime, s->endExtension, soft));
            dprintfx(D_NEGOTIATE, 0, "step %s reconstructed soft limit is %d\n", s->id().chars(), s->soft_limit_end_time);
            if (s->soft_limit_end_time <= Timer::now())
                s->soft_limit_reached = 1;
        }
        dprintfx(D_FULLDEBUG, 0, "%s: running step %s recounted, hard limit end %d.\n", fn, s->id().chars(),
                 s->expected_end_time);
    }
    (void)schedd;
    return 1;
}

void cm::check_new_steps(std::vector<cmStep*>& steps)
{
    if (scheduler == nullptr || scheduler->scheduler_type == Scheduler::API)
        return;
    for (cmStep* s : steps) {
        if (s->state() != Step::IDLE && s->state() != Step::HOLD)
            continue;
        dprintfx(D_FULLDEBUG, 0, "Checking Step %s for scheduler-specific limitations in cm::check_new_steps\n",
                 s->id().chars());
        string reasons, one, catalogued;
        s->clearMessages();
        int errors = 0;
        auto reason = [&](int number, const char* plain, const char* text) {
            reasons += plain;
            one = "";
            dprintfToBuf(one, 0x82, 30, number, text, dprintf_command());
            catalogued += one;
            errors++;
        };
        if (s->machineArrayMissing)
            reason(1, "Cannot allocate storage for array of machines.\n",
                   "%s: 2544-850 Cannot allocate storage for array of machines.\n");
        if (scheduler->scheduler_type == Scheduler::BACKFILL) {
            if (s->hardWallClockLimit() < 0)
                reason(2, "Wall_clock_limit not specified, but is required when using Backfill scheduler.\n",
                       "%s: 2544-851 Wall_clock_limit not specified, but is required when using this scheduler.\n");
        } else {
            if (s->nodeCount() > 1)
                reason(3, "The default scheduler does not support multiple tasks per node.\n",
                       "%s: 2544-852 The default scheduler does not support multiple tasks per node.\n");
            if (Node* n = s->firstNode()) {
                UiList<Task>::cursor_t tc = nullptr;
                while (Task* t = n->tasks.next(tc))
                    if (!t->isMaster() && t->numTasks > 1) {
                        reason(3, "The default scheduler does not support multiple tasks per node.\n",
                               "%s: 2544-852 The default scheduler does not support multiple tasks per node.\n");
                        break;
                    }
            }
            if (s->adapterReqs.count > 1)
                reason(4, "The default scheduler does not support multiple adapter requirements.\n",
                       "%s: 2544-853 The default scheduler does not support multiple adapter requirements.\n");
            if (s->taskGeometryCount > 0)
                reason(21, "The default scheduler does not support task geometry function.\n",
                       "%s: 2544-871 The default scheduler does not support task geometry function.\n");
            if (s->job() && s->job()->isInteractive())
                reason(5, "The default scheduler does not support interactive jobsteps.\n",
                       "%s: 2544-854 The default scheduler does not support interactive jobsteps.\n");
            if (s->stepVars() && s->stepVars()->blocking != 0)
                reason(22, "The default scheduler does not support the blocking function.\n",
                       "%s: 2544-872 The default scheduler does not support the blocking function.\n");
            if (s->adapterReqs.count == 1) {
                UiList<AdapterReq>::cursor_t ac = nullptr;
                AdapterReq* a = s->adapterReqs.next(ac);
                if (a && a->subsystem == 1 && a->instances > 1)
                    reason(28, "The default scheduler does not support adapter requests for more than one instance.\n",
                           "%s: 2544-878 The default scheduler does not support adapter requests for more than one instance.\n");
            }
            if (s->stepVars() && (s->stepVars()->flags & 0x4))
                reason(26, "The default scheduler does not support the restart on same node option.\n",
                       "%s: 2544-876 The default scheduler does not support the restart on same node option.\n");
        }
        if (errors > 0) {
            dprintfx(D_ALWAYS, 0, "Step %s cannot be scheduled because of the following reasons: %s\n",
                     s->id().chars(), reasons.chars());
            s->messages(catalogued);
            send_not_run(s);
            dequeue_step(s);
            s->writeLock("void cm::check_new_steps(std::vector<cmStep*>&)");
            if (s->state() != Step::NOT_RUN)
                s->changeState(Step::NOT_RUN);
            s->unlock("void cm::check_new_steps(std::vector<cmStep*>&)");
            enqueue_step(s);
            continue;
        }
        if (s->stepFlags & Step::IMMEDIATE) {
            int found = 0;
            for (int i = 0; i < immediate_steps_list.size(); i++)
                if (immediate_steps_list[i] == s)
                    found = 1;
            if (!found) {
                // Referenced while listed: the step may be removed before
                // the cycle that decides it.
                s->get_ref("immediate_steps_list");
                immediate_steps_list.insert(s);
                dprintfx(D_FULLDEBUG, 0, "Added Step %s to immediate_steps_list\n", s->id().chars());
            }
        }
    }
}

