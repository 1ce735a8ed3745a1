// The flat copies of queried jobs and steps.
#include "listing/kwq_step.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/cmd_lists.h"
#include "foundation/log/kw_debug.h"
#include "listing/standard_listing.h"
#include "foundation/objects/attributed_list.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/job/task_instance.h"
#include "records/machine/adapter_req.h"
#include "records/machine/cluster_info.h"
#include "records/machine/kw_machine.h"
#include "records/machine/node_machine_usage.h"

// Copies queried jobs and steps into flat records for the listings. Create_KWQ_JOB is the way in:
// for each step it calls Create_KWQ_STEP, which works down through nodes, machines, tasks and task
// instances, and then Update_KWQ_STEP, which counts windows over the finished copy. The records
// also keep pointers into the queried objects, so a reference is taken on the job and on each
// copied step. Free_KWQ_JOB gives these references back and deletes the record.
int DCE_is_inuse = 0;

namespace {

// An empty string gives "" without a call to chars().
std::string text(const string& s) { return s.length() ? s.chars() : ""; }

void copy_rusage(const Rusage& r, rusage64& out)
{
    out.utime_sec = r.utime_sec;
    out.utime_usec = r.utime_usec;
    out.stime_sec = r.stime_sec;
    out.stime_usec = r.stime_usec;
    // Both counter arrays must have at least 14 entries.
    for (int i = 0; i < 14; i++) out.counters[i] = r.counters[i];
}

// A soft limit above its hard limit is shown as the hard limit (a
// negative hard limit is none).
void AdjustSoftLimit64(long long& hard, long long& soft)
{
    // With a hard limit of 100, a soft limit of 200 or -1 becomes 100 and one of 50 stays. With a
    // hard limit of -1 the soft limit is left as it is.
    if (hard >= 0 && (soft < 0 || soft > hard)) soft = hard;
}

void AdjustSoftLimit32(int& hard, int& soft)
{
    if (hard >= 0 && (soft < 0 || soft > hard)) soft = hard;
}

// Only the copies are adjusted; the limit in the step's variables keeps its values.
void limit_pair(const KwLimit& l, long long& hard, long long& soft)
{
    hard = l.hard;
    soft = l.soft;
    AdjustSoftLimit64(hard, soft);
}

}  // namespace

// The result comes from strdup, so the caller must release it with free. A null vector gives null,
// an empty one gives an empty string, and the elements are joined by single blanks.
char* VectorStringToChar3(Vector<string>* strings)
{
    if (!strings) return nullptr;
    std::string out;
    for (int i = 0; i < strings->size(); i++) {
        if (i) out += ' ';
        out += (*strings)[i].chars();
    }
    char* r = strdup(out.c_str());
    if (!r) OutOfMemory();
    return r;
}

// Without a usage the window is -1, which Update_KWQ_STEP does not count. Both pointers are stored
// as given, and the record does not own them.
_kwq_adapter Create_KWQ_ADAPTER(KwAdapter* a, KwAdapterUsage* u)
{
    _kwq_adapter r;
    r.adapter = a;
    r.usage = u;
    r.window = u ? u->window : -1;
    return r;
}

// Fills in as much as its arguments allow. The name needs only the machine, the state also needs
// the step, and the virtual address, adapters and cpus need a node that has a usage for this
// machine. A null machine leaves the record untouched.
void Create_KWQ_MACH(KwMachine* m, Step* s, Node* n, int replikon, _kwq_mach& out)
{
    if (!m) return;
    out.name = text(m->name);
    if (s) {
        // "IDLE" stays when the step has no status for this machine.
        out.state = "IDLE";
        if (Status* st = s->machineStatus(*m))
            out.state = st->stateName();
    }
    if (!n) return;
    NodeMachineUsage* nu = n->machineUsage(*m);
    if (!nu) return;
    if (s && replikon) out.vip = text(nu->virtualIp);
    // A null cursor starts the walk at the first association.
    AttributedList<KwAdapter, KwAdapterUsage>::cursor_t ac = nullptr;
    while (auto* a = nu->adapterUsages.associations.next(ac)) out.adapters.push_back(Create_KWQ_ADAPTER(a->object, a->attribute));
    for (int i = 0; i < nu->cpuUsageCount(); i++) {
        string t;
        if (CpuUsage* c = nu->cpuUsage(i)) out.cpus.push_back({text(c->toString(t))});
    }
}

void Create_KWQ_TASK_INST(TaskInstance* ti, _kwq_task_inst& out)
{
    if (!ti) return;
    out.task_id = ti->taskId;
    // The instance names its machine; the adapters are the machine's in
    // the node section.
    if (ti->machineName.length()) {
        out.machine.reset(new _kwq_mach());
        out.machine->name = ti->machineName.chars();
    }
    // All cpu numbers go into a single entry: 0, 1 and 4 give "0 1 4". An instance without cpus
    // gets no entry at all.
    if (ti->cpus.size() > 0) {
        std::string cpus;
        for (int i = 0; i < ti->cpus.size(); i++) {
            if (i) cpus += ' ';
            cpus += std::to_string(ti->cpus[i]);
        }
        out.cpus.push_back({cpus});
    }
}

void Create_KWQ_TASK(Task* t, _kwq_task& out)
{
    if (!t) return;
    out.type = t->parallelType;
    if (TaskVars* v = t->taskVars()) {
        out.executable = text(v->exec);
        out.exec_args = text(v->execArgs);
    }
    UiList<TaskInstance>::cursor_t cur = nullptr;
    for (TaskInstance* ti = t->instances.next(cur); ti; ti = t->instances.next(cur)) {
        // The record is added first and then filled in place. The reference to it is good only
        // until the next emplace_back, which may move the elements.
        out.instances.emplace_back();
        Create_KWQ_TASK_INST(ti, out.instances.back());
    }
}

// step supplies the replikon flag, so Create_KWQ_STEP must have set it before the nodes are
// copied; s supplies the machine states.
void Create_KWQ_NODE(Node* n, KWQ_STEP& step, Step* s, _kwq_node& out)
{
    if (!n) return;
    out.name = text(n->name);
    out.min = n->minInstances;
    out.max = n->maxInstances;
    out.requirements = text(n->requirements);
    out.preferences = text(n->preferences);
    {
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t cur = nullptr;
        while (auto* a = n->machineList().associations.next(cur)) {
            out.machines.emplace_back();
            Create_KWQ_MACH(a->object, s, n, step.replikon_job, out.machines.back());
        }
    }
    UiList<Task>::cursor_t tc = nullptr;
    for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
        out.tasks.emplace_back();
        Create_KWQ_TASK(t, out.tasks.back());
    }
}

// Returns null for a step without a machine, even if usage totals exist. The host and speed are
// those of the first machine, while the two usage records are totals kept on the step.
std::unique_ptr<_kwq_usage> Create_KWQ_USAGE(Step* s)
{
    if (!s) return nullptr;
    Step::MachineCursor mc = nullptr;
    KwMachine* m = s->getFirstMachine(mc);
    if (!m) return nullptr;
    std::unique_ptr<_kwq_usage> u(new _kwq_usage());
    u->running_host = text(m->name);
    u->machine_speed = m->machine_speed;
    copy_rusage(s->starterUsageTotal, u->starter_rusage);
    copy_rusage(s->stepUsageTotal, u->step_rusage);
    return u;
}

std::unique_ptr<_kwq_limits> Create_KWQ_LIMITS(StepVars* v)
{
    if (!v) return nullptr;
    std::unique_ptr<_kwq_limits> l(new _kwq_limits());
    limit_pair(v->cpuLimit, l->cpu_hard, l->cpu_soft);
    limit_pair(v->dataLimit, l->data_hard, l->data_soft);
    limit_pair(v->coreLimit, l->core_hard, l->core_soft);
    limit_pair(v->fileLimit, l->file_hard, l->file_soft);
    limit_pair(v->rssLimit, l->rss_hard, l->rss_soft);
    limit_pair(v->stackLimit, l->stack_hard, l->stack_soft);
    limit_pair(v->stepCpuLimit, l->step_cpu_hard, l->step_cpu_soft);
    limit_pair(v->wallClockLimit, l->wall_clock_hard, l->wall_clock_soft);
    // This pair is kept as int in the record, so it is narrowed here and adjusted by the 32-bit
    // twin and not by limit_pair.
    l->ckpt_hard = static_cast<int>(v->ckptTimeLimit->hard);
    l->ckpt_soft = static_cast<int>(v->ckptTimeLimit->soft);
    AdjustSoftLimit32(l->ckpt_hard, l->ckpt_soft);
    limit_pair(v->asLimit, l->as_hard, l->as_soft);
    limit_pair(v->nprocLimit, l->nproc_hard, l->nproc_soft);
    limit_pair(v->memlockLimit, l->memlock_hard, l->memlock_soft);
    limit_pair(v->locksLimit, l->locks_hard, l->locks_soft);
    limit_pair(v->nofileLimit, l->nofile_hard, l->nofile_soft);
    return l;
}

// Expects a fresh record: lists are appended to and flags are added with "or", so filling the same
// record twice would double the machines and nodes. A null step leaves it untouched and takes no
// reference. The job may be null, and then the job number keeps its initial value.
void Create_KWQ_STEP(Step* s, KWQ_JOB* job, KWQ_STEP& k)
{
    if (!s) return;
    // Matched by the rel_ref in Free_KWQ_STEP, which finds the step through step_obj.
    s->get_ref("KWQ_STEP* Create_KWQ_STEP(Step*, KWQ_JOB*)");
    k.step_obj = s;
    k.job = job;
    Job* j = s->job();
    if (job) k.job_number = job->job_number;
    k.step_number = s->number;
    if (j) {
        std::string id = text(j->id());
        // The search runs from the end because a host name may contain dots: "n1.east.12" gives
        // "n1.east". An id without a dot is taken whole.
        std::string::size_type dot = id.rfind('.');
        k.id_host = dot == std::string::npos ? id : id.substr(0, dot);
    }
    k.step_name = text(s->name);
    k.step_type = s->mode;
    k.dispatch_time = s->dispatchTime;
    k.completion_date = s->completionDate;
    k.completion_code = s->completionCode;
    k.state = s->state();
    k.user_priority = s->prio;
    k.system_priority = s->sysprio;
    k.user_hold_time = s->userHoldTime;
    // A user hold still in force adds the seconds since it began: a stored 100 and a hold begun 30
    // seconds ago give 130.
    if (s->isUserHold() && s->userHoldStart > 0) k.user_hold_time += static_cast<int>(std::time(nullptr)) - s->userHoldStart;
    k.class_sysprio = s->classSysprio;
    k.group_sysprio = s->groupSysprio;
    k.user_sysprio = s->userSysprio;
    k.q_sysprio = s->q_sysprio;
    k.prev_q_sysprio = s->prev_q_sysprio;
    Step::MachineCursor mc = nullptr;
    // The order matters: the first machine is the one the "Running On" column shows.
    for (KwMachine* m = s->getFirstMachine(mc); m; m = s->getNextMachine(mc)) k.machines.push_back(text(m->name));
    k.dependency = text(s->dependency);
    k.task_geometry = text(s->taskGeometry);
    k.usage = Create_KWQ_USAGE(s);
    k.bulk_transfer = (s->stepFlags & Step::BULKXFER) ? 1 : 0;
    UiList<AdapterReq>::cursor_t ac = nullptr;
    for (AdapterReq* r = s->adapterReqs.next(ac); r; r = s->adapterReqs.next(ac)) k.adapter_reqs.push_back({r});

    // Declared outside the block because the data staging flags at the end need it; it stays 0 for
    // a step without variables.
    unsigned int vflags = 0;
    if (StepVars* v = s->stepVars()) {
        vflags = v->flags;
        k.mpich = (vflags & StepVars::MPICH) ? 1 : 0;
        k.dstg_dependency = text(v->userStepData->dstgDependency);
        k.account = text(v->account);
        // 0 and 1 have fixed words; any other value shows the blocking factor as a number.
        k.blocking = v->blocking == 0 ? "UNSPECIFIED" : v->blocking == 1 ? "UNLIMITED" : std::to_string(v->blockingFactor);
        k.limits = Create_KWQ_LIMITS(v);
        k.checkpoint = v->checkpoint;
        k.class_name = text(v->jobClass);
        k.comment = text(v->comment);
        // The step's own environment comes first. Otherwise the index selects one held by the job,
        // and if there is none the field keeps its initial value.
        if (v->envRef->environment) {
            char* e = VectorStringToChar3(v->envRef->environment);
            k.environment = e;
            std::free(e);
        } else if (j) {
            if (Vector<string>* env = j->Environment(v->envRef->index)) {
                char* e = VectorStringToChar3(env);
                k.environment = e;
                std::free(e);
            }
        }
        k.err_file = text(v->errorFile);
        // A negative size is stored as 0.
        k.image_size = v->imageSize < 0 ? 0 : v->imageSize;
        k.iwd = text(v->initialDir);
        k.shell = text(v->shell);
        k.in_file = text(v->inputFile);
        k.out_file = text(v->outputFile);
        k.notification = v->notification;
        k.notify_user = text(v->notifyUser);
        k.restart = (vflags & StepVars::RESTART) ? 1 : 0;
        k.hold_until = v->startdate;
        k.restart_same_nodes = (vflags & StepVars::RESTART_ON_SAME_NODES) ? 1 : 0;
        k.restart_from_ckpt = (vflags & StepVars::RESTART_FROM_CKPT) ? 1 : 0;
        k.ckpt_dir = text(v->ckptDir);
        // Drops one trailing slash, so "/ckpt/" becomes "/ckpt"; the length test keeps the root
        // directory "/" whole.
        if (k.ckpt_dir.size() > 1 && k.ckpt_dir.back() == '/') k.ckpt_dir.pop_back();
        k.ckpt_file = text(v->ckptFile);
        k.ckpt_execute_dir = text(v->ckptExecuteDir);
        k.large_page = v->largePage;
        k.coschedule = (vflags & StepVars::COSCHEDULE) ? 1 : 0;
        k.smt_required = v->smtRequired;
        k.replikon_job = (vflags & StepVars::REPLIKON) ? 1 : 0;
        std::string rid = text(s->replikonId);
        char* end = nullptr;
        long n = rid.empty() ? 0 : std::strtol(rid.c_str(), &end, 10);
        // An empty id must be tested first, because end is still null then. "12" gives 12; "12a"
        // and an empty id give -1.
        k.replikon_job_id = rid.empty() || *end ? -1 : static_cast<int>(n);
        if (k.replikon_job) k.vip = text(s->virtualIpText);
        k.cluster_option = text(v->cluster_option);
    }
    k.group_name = "";
    if (StepVars* v = s->stepVars()) k.group_name = text(v->group);
    k.ckpt_start_time = s->ckptStart;
    k.good_ckpt_time = s->ckptGoodTime;
    k.ckpt_elapse_time = s->ckptLastDuration;
    k.fail_ckpt_time = s->ckptFailedTime;
    k.ckpt_accum_time = s->ckptAccumTime;
    k.reservation_id = text(s->reservation_id);
    k.requested_res_id = text(s->requested_reservation_id);
    k.preemptable = s->preemptable;
    k.preempt_wait_count = s->preemptWaitList.size();
    RSetReq& rs = s->rsetReq();
    // A user-defined set is shown by its own name, any other kind by the name of its request type.
    k.rset = rs.requestType == RSET_USER_DEFINED ? text(rs.rsetName)
                                                 : enum_to_string(static_cast<RSetSupportType>(rs.requestType));
    AffinityOption_t third = static_cast<AffinityOption_t>(rs.mcm.taskAllocation);
    AffinityOption_t first = static_cast<AffinityOption_t>(rs.mcm.memoryAffinity);
    AffinityOption_t second = static_cast<AffinityOption_t>(rs.mcm.adapterAffinity);
    // The text order is task allocation, memory affinity, adapter affinity, which is not the order
    // the local names suggest.
    k.mcm_affinity = std::string(enum_to_string(third)) + " " + enum_to_string(first) + " " + enum_to_string(second);
    k.task_affinity = text(rs.pcore.to_string());
    k.cpus_per_core = rs.pcore.cpusPerCore;
    k.parallel_threads = rs.pcore.parallelThreads;
    // The preemptor's name is the text of a system-initiated preemption
    // (empty for one a user asked for); a note of its own comes first.
    k.preempt_text = text(s->preemptionText.length() ? s->preemptionText : s->preemptingStep);
    k.fanout = s->fanout;
    k.recurring = s->recurring == 1 ? "True" : "False";
    if (s->reservation_binding_method & 0x8) k.res_soft = "(soft)";
    k.preempt_history = text(s->preemptionHistory);
    k.queue_date = s->queue_date;

    // The nodes come after the step variables because Create_KWQ_NODE reads replikon_job to decide
    // whether virtual addresses are copied.
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
        k.nodes.emplace_back();
        Create_KWQ_NODE(n, k, s, k.nodes.back());
    }

    unsigned int f = s->stepFlags;
    if (f & Step::ORDERED) k.flags |= KWQ_FAVORED;
    if (j && j->isInteractive()) k.flags |= KWQ_INTERACTIVE;
    if (f & Step::USER_HOLD) k.flags |= KWQ_USER_HOLD;
    // The modify hold counts as a system hold too.
    if (f & (Step::MOVEJOB_HOLD | Step::SYSTEM_HOLD | Step::FLAG_MODIFY_HOLD)) k.flags |= KWQ_SYSTEM_HOLD;
    // A move-job hold sets two flags, the system hold above and this one of its own.
    if (f & Step::MOVEJOB_HOLD) k.flags |= KWQ_MOVEJOB_HOLD;
    if (s->ckptRunning) k.flags |= KWQ_CHECKPOINTING;
    if (s->nodeUsage == Step::NOT_SHARED) k.flags |= KWQ_NOT_SHARED;
    if (s->nodeUsage == Step::SLICE_NOT_SHARED) k.flags |= KWQ_SLICE_NOT_SHARED;
    // Inbound wins if both staging bits are set, so a step never carries both flags.
    if (vflags & StepVars::DSTG_INBOUND) k.flags |= KWQ_DSTG_INBOUND;
    else if (vflags & StepVars::DSTG_OUTBOUND) k.flags |= KWQ_DSTG_OUTBOUND;
}

void Update_KWQ_STEP(KWQ_STEP* step)
{
    if (!step) return;
    // Machine adapters are counted only if the task instances gave nothing, so a window listed in
    // both places is not counted twice. Two machines with three adapters each, one of them at
    // window -1 on each machine, give 4.
    int n = 0;
    for (const _kwq_node& node : step->nodes)
        for (const _kwq_task& t : node.tasks)
            for (const _kwq_task_inst& ti : t.instances)
                for (const _kwq_adapter& a : ti.adapters)
                    if (a.window >= 0) n++;
    // A task instance record of this system carries no adapters: the
    // windows its tasks hold are the adapter usages of the node's machine
    // usages, one per task instance and adapter.
    if (n == 0)
        for (const _kwq_node& node : step->nodes)
            for (const _kwq_mach& m : node.machines)
                for (const _kwq_adapter& a : m.adapters)
                    if (a.window >= 0) n++;
    step->us_windows = n;
}

// Returns a new record that the caller must hand to Free_KWQ_JOB, or null for a null job.
KWQ_JOB* Create_KWQ_JOB(Job* job)
{
    if (!job) return nullptr;
    _kwq_job* j = new _kwq_job();
    j->job_obj = job;
    job->get_ref("KWQ_JOB* Create_KWQ_JOB(Job*)");
    j->job_number = job->number();
    j->job_name = text(job->name());
    // A job with no schedd host is shown with the host it was submitted from.
    j->schedd_host = job->scheddHost().length() ? job->scheddHost().chars() : job->submitHost().chars();
    j->submit_host = text(job->submitHost());
    j->queue_date = job->queued();
    j->job_queue_key = job->jobqueue_key;
    if (ClusterInfo* c = job->clusterInfo()) {
        j->scheduling_cluster = text(c->scheduling_cluster);
        j->submitting_cluster = text(c->submitting_cluster);
        j->sending_cluster = text(c->sending_cluster);
        j->requested_cluster = text(c->requested_cluster);
        // At most 2048 characters, as the job queue daemon lists are kept.
        j->schedd_history = VectorStringToChar4(c->schedd_history, " ", 2048);
        j->outbound_schedds = VectorStringToChar4(c->outbound_schedds, " ", 2048);
        j->submitting_user = text(c->submitting_user);
    }
    if (Credential* c = job->credential()) {
        j->owner = text(c->uname);
        j->unix_group = text(c->gname);
        // The principal is copied only while DCE_is_inuse is non-zero; the flag starts at 0, so it
        // has to be set before jobs are copied.
        if (DCE_is_inuse) j->dce_principal = text(c->principal);
    }
    long earliest = 0;
    UiLink<JobStep>* cur = nullptr;
    // Reserving by the list's count avoids moving filled step records while the vector grows.
    j->steps.reserve(job->stepList.steps.count);
    int i = 0;
    for (JobStep* js = job->stepList.steps.next(cur); js; js = job->stepList.steps.next(cur), i++) {
        // An entry that is not a Step is left out of the copy, with a warning only under
        // Cmd_Debug. i still counts it, so the number printed is its place in the job's list.
        Step* s = dynamic_cast<Step*>(js);
        if (!s) {
            if (Cmd_Debug) dprintfx(3, 0, "Warning: Cannot process step number %d of Job %s\n", i, job->name().chars());
            continue;
        }
        j->steps.emplace_back();
        Create_KWQ_STEP(s, j, j->steps.back());
        Update_KWQ_STEP(&j->steps.back());
        long q = j->steps.back().queue_date;
        // A step without a queue date does not replace a date already found: 300, 0 and 200 give
        // 200.
        if (earliest == 0 || (q && q < earliest)) earliest = q;
    }
    // The central manager keeps the queue date on the steps: the job's is
    // the earliest of them, else the job's own.
    if (earliest) j->queue_date = earliest;
    return j;
}

void Free_KWQ_STEP(KWQ_STEP* step)
{
    // step_obj is cleared after the release, so a second call on the same record does nothing. The
    // record itself belongs to the job's vector and is not deleted here.
    if (!step || !step->step_obj) return;
    step->step_obj->rel_ref("void Free_KWQ_STEP(KWQ_STEP*)");
    step->step_obj = nullptr;
}

void Free_KWQ_JOB(KWQ_JOB* job)
{
    if (!job) return;
    // The references are given back before the delete, because the pointers to the steps and the
    // job are read from the record it destroys.
    for (_kwq_step& s : job->steps) Free_KWQ_STEP(&s);
    if (job->job_obj) job->job_obj->rel_ref("void Free_KWQ_JOB(KWQ_JOB*)");
    delete job;
}
