// The preempt rules between steps: whether a step may preempt or be
// preempted, and which PREEMPT_CLASS term applies between a preemptor and
// a victim, coscheduled groups on both sides combined.
#include "model/cm_step.h"

#include <ctime>
#include <set>
#include <vector>

#include "cm/cm.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "preempt/preempt_resources_tracker.h"
#include "trans/outbound_step_trans_action.h"
#include "records/job/job.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "scheduler/scheduler.h"

namespace {

bool coscheduled(const cmStep* s) { return (s->stepVarsFlags() & StepVars::COSCHEDULE) != 0; }

bool has_rule(const cmStep* s)
{
    return s->class_rec != nullptr && s->class_rec->preempt_rule != nullptr &&
           !s->class_rec->preempt_rule->names.empty();
}

// ALL (0) outranks ENOUGH (1).
int kind_rank(int kind) { return kind == 0 ? 1 : 0; }

void combine(int kind, int method, int& kindOut, int& methodOut)
{
    if (kind_rank(kind) > kind_rank(kindOut))
        kindOut = kind;
    if (cmStep::preemptMethodSeverity(method) > cmStep::preemptMethodSeverity(methodOut))
        methodOut = method;
}

} // namespace

std::vector<cmStep*> cmStep::coscheduledSet()
{
    std::vector<cmStep*> out;
    Job* j = job();
    if (!coscheduled(this) || j == nullptr) {
        out.push_back(this);
        return out;
    }
    UiLink<JobStep>* cur = nullptr;
    for (JobStep* m = j->getFirstCoscheduleStep(cur); m != nullptr; m = j->getNextCoscheduleStep(cur)) {
        if (cmStep* c = dynamic_cast<cmStep*>(m))
            out.push_back(c);
    }
    return out;
}

bool cmStep::sharesMachinesWithStep(cmStep* other)
{
    if (other == nullptr)
        return false;
    PreemptResourcesTracker::unmarkMachinesOf(other);
    PreemptResourcesTracker::markMachinesOf(this);
    bool shared = false;
    for (cmMachine* m : PreemptResourcesTracker::machinesOf(other))
        shared = shared || m->preempt_mark != 0;
    PreemptResourcesTracker::unmarkMachinesOf(this);
    return shared;
}

int cmStep::preemptMethodSeverity(int method)
{
    static const int rank[] = {0, 3, 4, 2, 1};
    return method >= 0 && method < 5 ? rank[method] : -1;
}

bool cmStep::canPreempt()
{
    if (!coscheduled(this))
        return has_rule(this);
    for (cmStep* m : coscheduledSet()) {
        if (!has_rule(m))
            return false;
    }
    return true;
}

bool cmStep::isStepPreemptable()
{
    if (!coscheduled(this))
        return preemptable != 0;
    for (cmStep* m : coscheduledSet()) {
        if (m->preemptable == 0)
            return false;
    }
    return true;
}

int cmStep::getPreemptRuleForSingleStep(cmStep* victim, int& kind, int& method)
{
    if (victim == nullptr || class_rec == victim->class_rec || !has_rule(this))
        return 0;
    const PreemptClassRec& r = *class_rec->preempt_rule;
    for (size_t i = 0; i < r.names.size(); i++) {
        // A term naming a class that does not exist has no record and
        // matches nothing ("avaduzozes" matches every other class).
        bool any = r.names[i] == "avaduzozes";
        if (!any && (i >= r.classes.size() || r.classes[i] == nullptr || r.classes[i] != victim->class_rec))
            continue;
        kind = i < r.kinds.size() ? r.kinds[i] : 1;
        method = i < r.methods.size() ? r.methods[i] : 0;
        return 1;
    }
    return 0;
}

int cmStep::getPreemptRuleForStep(cmStep* victim, int& kind, int& method)
{
    kind = 1;
    method = 0;
    std::vector<cmStep*> preemptors = coscheduled(this) ? coscheduledSet() : std::vector<cmStep*>{this};
    std::vector<cmStep*> victims;
    if (victim != nullptr && coscheduled(victim))
        victims = victim->coscheduledSet();
    for (cmStep* p : preemptors) {
        int k = 1, m = 0;
        if (!p->getPreemptRuleForSingleStep(victim, k, m))
            return 0;
        for (cmStep* v : victims) {
            int vk = 1, vm = 0;
            if (!p->getPreemptRuleForSingleStep(v, vk, vm))
                return 0;
            combine(vk, vm, kind, method);
        }
        combine(k, m, kind, method);
    }
    return 1;
}

int cmStep::getPreemptRuleForStep(cmStep* victim, int& kind)
{
    int method = 0;
    return getPreemptRuleForStep(victim, kind, method);
}

int cmStep::canPreemptStep(cmStep* victim)
{
    int kind = 1;
    return getPreemptRuleForStep(victim, kind);
}

void cmStep::preempt()
{
    static const char* const fn = "void cmStep::preempt()";
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    cmMachine* m = d->scheddMachine(this);
    if (m == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: no schedd machine for step %s; the JOB_PREEMPT order is not sent.\n", fn,
                 id().chars());
    } else {
        m->enqueueToSchedd(new PreemptJobOutboundTransaction(this, preemptingStep));
        m->rel_ref(fn);
    }
    d->negotiationRequested = 1;
    // The backfill scheduler gives the share back when the job queue
    // daemon reports the step Preempted; any other frees it for the next
    // cycle at once, and the resume takes it again.
    if (d->scheduler == nullptr || d->scheduler->scheduler_type != Scheduler::BACKFILL)
        preempt_used_resources();
    preempts++;
    preemptStart = static_cast<int>(Timer::now());
    mplID(-1);
}

void cmStep::preempt_nohold()
{
    cm* d = cm::thecm;
    preempt();
    if (d == nullptr)
        return;
    const int was = state();
    d->dequeue_step(this);
    if (was != PREEMPT_PENDING)
        changeState(PREEMPT_PENDING);
    d->enqueue_step(this);
    // The next filing compares with the state before the preemption.
    queued_state = was;
}

void cmStep::preempt_unhold()
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    if (!d->dequeue_userpreempted(this)) {
        dprintfx(D_ALWAYS, 0, "step %s not found in user preempted queue\n", id().chars());
        return;
    }
    preemptingStep = "user-initiated-unpreempted";
    recordPreemptionEvent("user", static_cast<int>(time(nullptr)), -1, 1, 1);
    d->enqueue_step_system_preempted(this);
    d->negotiationRequested = 1;
}

namespace {

// What a suspended step holds on each of its machines (its initiators,
// steps and tasks counts per (node, machine) entry, its exclusive use per
// machine) given back, or taken again; one machine lock at a time, after
// the step's. With adapters, the give-back releases the step's adapter
// usages on each machine too; it takes the step out of each machine's
// step index (filing it again puts it back).
void move_suspended_counts(cmStep& s, bool take, bool adapters, const char* fn)
{
    const char* cls = s.className();
    const int exclusive = s.nodeUsage == Step::NOT_SHARED || s.nodeUsage == Step::SLICE_NOT_SHARED;
    std::set<cmMachine*> seen;
    Vector<cmMachine*> machines(0, 5);
    Vector<int> tasks(0, 5);
    s.machineTasks(machines, tasks);
    for (int i = 0; i < machines.size(); i++) {
        cmMachine* m = machines[i];
        m->lockMachine(fn);
        if (take) {
            m->retakeInitiators(cls, tasks[i]);
            dprintfx(D_FULLDEBUG | D_NEGOTIATE, 0,
                     "runclass_rec->count %d, cm_machine->steps_running %d, cm_machine->tasks_running %d,\n",
                     m->get_runclass(cls).count.getReal(), m->steps_running.getReal(), m->tasks_running.getReal());
        } else {
            m->releaseInitiators(cls, tasks[i]);
            dprintfx(D_NEGOTIATE, 0,
                     "%s: after decrement on machine %s: tasks_running=%d steps_running=%d runclass_rec->count=%d\n", fn,
                     m->name.chars(), m->tasks_running.getReal(), m->steps_running.getReal(),
                     m->get_runclass(cls).count.getReal());
        }
        if (seen.insert(m).second) {
            if (exclusive)
                m->exclusive_use += take ? exclusive : -exclusive;
            if (adapters && !take)
                s.releaseAdapters(*m);
            // A suspended step is no longer among the machine's steps.
            if (!take)
                m->forget_step(&s);
        }
        m->unlockMachine(fn);
    }
}

// The cluster's preemptable resources the step holds given back, each
// amount kept on the step for the resume. What it holds on its machines
// stays: the resume tests count a suspended step's share there as its own.
void release_preemptable(cmStep& s, const char* fn)
{
    KwCluster* c = KwConfig::this_cluster;
    if (c == nullptr)
        return;
    const string id = s.id();
    dprintfx(D_NEGOTIATE, 0, "CONS %s: Release preemptable resources on %s\n", fn, id.chars());
    UiList<KwResource>::cursor_t rc = nullptr;
    for (KwResource* r = c->getFirstResource(rc); r != nullptr; r = c->getNextResource(rc)) {
        const unsigned long long held = r->_resource_type == KwResource::RESOURCE_PREEMPTABLE ? r->amountUsedByStep(id) : 0;
        if (held != 0)
            s.releasedResources.push_back(cmStep::ReleasedResource{r->name, held});
    }
    c->releaseResources(id, KwResource::RESOURCE_PREEMPTABLE);
    c->scrubResourceList();
}

// What release_preemptable gave back taken again, where the resource still
// is.
void take_preemptable(cmStep& s)
{
    const string id = s.id();
    KwCluster* c = KwConfig::this_cluster;
    for (const cmStep::ReleasedResource& r : s.releasedResources)
        if (KwResource* res = c != nullptr ? c->findResource(r.name.chars()) : nullptr)
            res->consume(r.amount, id);
    s.releasedResources.clear();
}

}  // namespace

bool cmStep::releasedResourcesFree()
{
    KwCluster* c = KwConfig::this_cluster;
    for (const ReleasedResource& r : releasedResources) {
        KwResource* res = c != nullptr ? c->findResource(r.name.chars()) : nullptr;
        if (res != nullptr && res->available() < r.amount) {
            dprintfx(D_ALWAYS, 0,
                     "Step %s: %llu of the cluster's preemptable resource %s are needed to resume it; %llu are free.\n",
                     id().chars(), r.amount, r.name.chars(), res->available());
            return false;
        }
    }
    return true;
}

void cmStep::preempt_used_resources()
{
    static const char* const fn = "void cmStep::preempt_used_resources()";
    if (resourcesReleased || !realResourcesCharged)
        return;
    release_preemptable(*this, fn);
    // Unless preemption gives adapters back (PREEMPTION_SUPPORT 2) the
    // step keeps them, and its windows with them.
    const bool adapters = isAdptPmpt();
    move_suspended_counts(*this, false, adapters, fn);
    adaptersReleased = adapters ? 1 : 0;
    giveBackCpus(fn, true);
    resourcesReleased = 1;
}

int cmStep::resume_used_resources()
{
    static const char* const fn = "int cmStep::resume_used_resources()";
    if (!resourcesReleased)
        return 0;
    if (!releasedResourcesFree() || restoreAdapters() != 0)
        return -1;
    move_suspended_counts(*this, true, false, fn);
    takeCpus(fn);
    take_preemptable(*this);
    resourcesReleased = 0;
    return 0;
}

void cmStep::resume()
{
    static const char* const fn = "void cmStep::resume()";
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    cmMachine* m = d->scheddMachine(this);
    if (m == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: no schedd machine for step %s; the JOB_RESUME order is not sent.\n", fn,
                 id().chars());
    } else {
        m->enqueueToSchedd(new ResumeJobOutboundTransaction(this));
        m->rel_ref(fn);
    }
    mplID(0);
}
