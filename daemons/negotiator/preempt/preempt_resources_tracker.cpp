#include "preempt/preempt_resources_tracker.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>

#include "cm/cm.h"
#include "hexaspan/cm_qx_machine.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "preempt/job_start_preempt_collection.h"
#include "cm/timed_queues.h"
#include "scheduler/scheduler.h"
#include "model/step_resources.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "records/job/consumable_resolver.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/virtual_spaces.h"

namespace {

bool is_dstg_class(const char* cls) { return cls != nullptr && strcasecmp(cls, "data_stage") == 0; }

bool is_dstg_step(cmStep* s) { return (s->stepVarsFlags() & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) != 0; }

bool is_exclusive(cmStep* s) { return s->nodeUsage == Step::NOT_SHARED || s->nodeUsage == Step::SLICE_NOT_SHARED; }

// SUSPEND and ASSIGN_SUSPENDED_STEP count only the resources a suspended
// step gives up (the preemptable ones).
bool counts_all_resources(int method)
{
    return method != PreemptResourcesTracker::SUSPEND && method != PreemptResourcesTracker::ASSIGN_SUSPENDED_STEP;
}

// Whether a method counts the step's adapter usages: adding a step counts
// them under TERMINATE, and under every method when preemption gives
// adapters back; taking a victim off counts them under ASSIGN_STEP too.
bool counts_adapters(int method, bool adding)
{
    return isAdptPmpt() || method == PreemptResourcesTracker::TERMINATE ||
           (!adding && method == PreemptResourcesTracker::ASSIGN_STEP);
}

// Calls f(adapter, usage) for each adapter usage the node holds on the
// machine.
template <class F>
void each_adapter_usage(Node* n, cmMachine* m, F f)
{
    NodeMachineUsage* u = n->machineUsage(*m);
    if (u == nullptr)
        return;
    AttributedList<KwAdapter, KwAdapterUsage>::cursor_t ac = nullptr;
    while (auto* a = u->adapterUsages.associations.next(ac))
        if (a->object != nullptr && a->attribute != nullptr)
            f(*a->object, *a->attribute);
}

// The step count a method adds to the user, group and class records:
// none for the assignments, which count the step elsewhere.
int method_step_count(int method)
{
    return method == PreemptResourcesTracker::ASSIGN_STEP || method == PreemptResourcesTracker::ASSIGN_SUSPENDED_STEP
               ? 0
               : 1;
}

// The requirement of the steps and tasks counted on the step's user, group,
// class-user and class records: reset (reset), or changed by steps and
// tasks (the class-user record by uclassSteps). The scheduled steps of the
// machine of the step's job queue daemon move with the step count: it
// counts there under every method that counts the step at all, and a step
// taken off gives up its place there whatever the method.
void record_requirements(cmStep* s, bool reset, int steps, int uclassSteps, int tasks)
{
    if (cm* d = cm::thecm)
        if (cmMachine* schedd = d->scheddMachine(s)) {
            if (reset)
                schedd->steps_scheduled.resetRequirement();
            else
                schedd->steps_scheduled.increaseRequirement(steps);
            schedd->rel_ref("PreemptResourcesTracker::record_requirements");
        }
    const Scheduler::StepRecords r = Scheduler::recordsOf(s);
    auto one = [&](ResourceAmount<int>& st, ResourceAmount<int>& ta, int n) {
        if (reset) {
            st.resetRequirement();
            ta.resetRequirement();
            return;
        }
        st.increaseRequirement(n);
        ta.increaseRequirement(tasks);
    };
    if (r.user != nullptr)
        one(r.user->steps_running, r.user->cur_total_tasks, steps);
    if (r.group != nullptr)
        one(r.group->steps_running, r.group->cur_total_tasks, steps);
    if (r.uclass != nullptr)
        one(r.uclass->steps_running, r.uclass->cur_total_tasks, uclassSteps);
    if (r.cls != nullptr)
        one(r.cls->steps_running, r.cls->cur_total_tasks, steps);
}

// Calls f(node, machine, tasks there) for every (node, machine) pair of the
// step, in node order; a usage without a negotiator machine is skipped.
template <class F>
void each_pair(cmStep* s, F f)
{
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        int per = n->initiatorCount(0);
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc)) {
            cmMachine* m = dynamic_cast<cmMachine*>(a->object);
            if (m == nullptr) {
                dprintfx(D_ALWAYS, 0, "BF PR: step %s has a node usage without a machine; it is skipped.\n", s->id().chars());
                continue;
            }
            f(n, m, per * (a->attribute ? a->attribute->count : 1));
        }
    }
}

// The consumable requirements of the node's tasks on the machine, each
// task's amount counted tasks times (added for a positive count).
void walk_task_resources(cmStep* s, Node* n, cmMachine* m, int tasks, bool countAll, bool raise, const char* label)
{
    StepResources f(string(label), countAll, StepResources::MACHINE_THEN_CLUSTER, m, KwConfig::this_cluster,
                    std::abs(tasks), raise ? tasks > 0 : tasks < 0);
    (void)s;
    ConsumableResolver::forEachTaskResource(
        n, [&](const string& name, long long amount) { f.apply(name, static_cast<unsigned long long>(amount)); });
}

// The CPU usages the node holds on the machine, added to (or taken off)
// the requirement layer of its affinity managers.
void cpu_requirements(cmStep* s, Node* n, cmMachine* m, bool add)
{
    if (NodeMachineUsage* u = n->machineUsage(*m))
        for (int i = 0; i < u->cpuUsageCount(); i++)
            m->affinityRequirement(u->cpuUsage(i), s->rsetReq().pcore, add);
}

}  // namespace

const char* PreemptResourcesTracker::toString(int method)
{
    switch (method) {
    case SUSPEND: return "SUSPEND";
    case TERMINATE: return "TERMINATE";
    case ASSIGN_STEP: return "ASSIGN_STEP";
    case ASSIGN_SUSPENDED_STEP: return "ASSIGN_SUSPENDED_STEP";
    default: return "UNDEFINED";
    }
}

bool PreemptResourcesTracker::requirementLayerHeld(const char* fn)
{
    if (QueueHost::active != nullptr && JobStartPreemptCollection::heldForWrite(QueueHost::active->queuesLock()))
        return true;
    JobStartPreemptCollection* c = JobStartPreemptCollection::me;
    if (c != nullptr && JobStartPreemptCollection::heldForWrite(c->lock))
        return true;
    dprintfx(D_ALWAYS, 0,
             "%s: Internal Error -- the requirement layer is used without Update Queues or the JobStartPreemptCollection "
             "lock held for write.\n",
             fn);
    return false;
}

// ---------------------------------------------------------------- requirement layer

cmQxMachine* PreemptResourcesTracker::machineLine()
{
    return cm::thecm != nullptr ? cm::thecm->qxMachine() : nullptr;
}

cmQxMachine* PreemptResourcesTracker::machineLine(cmStep* s)
{
    return s != nullptr && s->qxPartition() != nullptr ? machineLine() : nullptr;
}

void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* s, int)
{
    dprintfx(0, D_PERF_DETAIL_HI, "initializeRequirementsOnResources: Entered\n");
    requirementLayerHeld("static void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep*, int)");
    std::set<std::string> adapters;
    each_pair(s, [&](Node* n, cmMachine* m, int) {
        each_adapter_usage(n, m, [&](KwAdapter& a, KwAdapterUsage&) {
            if (adapters.insert(std::string(m->name.chars()) + ":" + a.adapterName().chars()).second)
                a.resetRequirements();
        });
        m->steps_running.resetRequirement();
        m->tasks_running.resetRequirement();
        m->dstg_tasks_running.resetRequirement();
        m->exclusive_use.resetRequirement();
        for (auto& r : m->runclasses)
            r.second.count.resetRequirement();
        UiList<KwResource>::cursor_t rc = nullptr;
        for (KwResource* r = m->getFirstResource(rc); r != nullptr; r = m->getNextResource(rc))
            r->current().resetRequirement();
        m->initializeAffinityRequirements();
    });
    record_requirements(s, true, 0, 0, 0);
    // The floating resources the step's tasks may have raised too: left as
    // they were, one step's share would stand in the next one's test.
    if (KwCluster* cl = KwConfig::this_cluster) {
        UiList<KwResource>::cursor_t rc = nullptr;
        for (KwResource* r = cl->getFirstResource(rc); r != nullptr; r = cl->getNextResource(rc))
            r->current().resetRequirement();
    }
    if (cmQxMachine* qx = machineLine(s))
        qx->initializeRequirementsOnResources(s->qxPartition());
    dprintfx(0, D_PERF_DETAIL_HI, "initializeRequirementsOnResources: Exiting\n");
}

void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* s, int method)
{
    static const char* const fn = "static void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep*, int)";
    dprintfx(0, D_PERF_DETAIL_HI, "increaseRequirementsOnResourcesBy: Entered\n");
    requirementLayerHeld(fn);
    const char* cls = s->className();
    const bool dstgClass = is_dstg_class(cls);
    const bool dstgStep = is_dstg_step(s);
    const bool exclusive = is_exclusive(s);
    const bool adapters = counts_adapters(method, true);
    long long total = 0;
    each_pair(s, [&](Node* n, cmMachine* m, int tasks) {
        total += tasks;
        if (adapters)
            each_adapter_usage(n, m, [](KwAdapter& a, KwAdapterUsage& u) { a.addRequirement(u); });
        m->steps_running.increaseRequirement(1);
        if (dstgClass)
            m->dstg_tasks_running.increaseRequirement(tasks);
        else
            m->tasks_running.increaseRequirement(tasks);
        if (exclusive && m->exclusive_use.getAmountRequirement() < 1)
            m->exclusive_use.increaseRequirement(1);
        // A step of the data-staging class that is no staging step takes
        // none of its initiators.
        m->get_runclass(cls).count.increaseRequirement(dstgClass ? (dstgStep ? tasks : 0) : tasks);
        walk_task_resources(s, n, m, tasks, counts_all_resources(method), true, fn);
        cpu_requirements(s, n, m, true);
    });
    const int T = static_cast<int>(std::min<long long>(total, INT_MAX));
    record_requirements(s, false, method_step_count(method), 1, T);
    if (cmQxMachine* qx = machineLine(s))
        qx->increaseRequirementsOnResourcesBy(s->qxPartition());
    dprintfx(0, D_PERF_DETAIL_HI, "increaseRequirementsOnResourcesBy: Exiting\n");
}

PreemptResourcesTracker::Share PreemptResourcesTracker::shareOf(cmStep* s)
{
    Share out;
    each_pair(s, [&](Node* n, cmMachine* m, int tasks) { out.push_back(ShareEntry{n, m, tasks}); });
    return out;
}

void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep* s, int method)
{
    decreaseRequirementsOnResourcesBy(s, method, shareOf(s));
}

void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep* s, int method, const Share& share)
{
    static const char* const fn = "static void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep*, int)";
    dprintfx(0, D_PERF_DETAIL_HI, "decreaseRequirementsOnResourcesBy: Entered\n");
    requirementLayerHeld(fn);
    const char* cls = s->className();
    const bool dstgClass = is_dstg_class(cls);
    const bool exclusive = is_exclusive(s);
    const bool adapters = counts_adapters(method, false);
    long long total = 0;
    for (const ShareEntry& e : share) {
        total += e.tasks;
        // A victim that has left the machine holds no adapter usage there.
        if (adapters)
            each_adapter_usage(e.node, e.machine, [](KwAdapter& a, KwAdapterUsage& u) { a.removeRequirement(u); });
        e.machine->decreaseRequirementsOnResources(cmMachine::CM_EXEC_MACHINE, s, dstgClass ? 0 : e.tasks, exclusive, s,
                                                   dstgClass ? e.tasks : 0);
        walk_task_resources(s, e.node, e.machine, e.tasks, counts_all_resources(method), false, fn);
        cpu_requirements(s, e.node, e.machine, false);
    }
    // A victim gives up one step whatever the method.
    const int T = static_cast<int>(std::min<long long>(total, INT_MAX));
    record_requirements(s, false, -1, -1, -T);
    if (cmQxMachine* qx = machineLine(s))
        qx->decreaseRequirementsOnResourcesBy(s->qxPartition());
    dprintfx(0, D_PERF_DETAIL_HI, "decreaseRequirementsOnResourcesBy: Exiting\n");
}

// ---------------------------------------------------------------- real layer

void PreemptResourcesTracker::decreaseRealResourcesByRequirements(cmStep* s, int method)
{
    static const char* const fn = "static void PreemptResourcesTracker::decreaseRealResourcesByRequirements(cmStep*, int)";
    const string id = s->id();
    dprintfx(0, D_PERF_DETAIL_HI, "decreaseRealResourcesByRequirements: Entered\n");
    requirementLayerHeld(fn);
    std::set<cmMachine*> seen;
    each_pair(s, [&](Node*, cmMachine* m, int) {
        if (method == ASSIGN_STEP)
            m->stateFlags |= cmMachine::ASSIGNED;
        if (!seen.insert(m).second)
            return;   // its requirement holds every node's share already
        m->decreaseRealResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
        s->chargeAdapters(*m);
        UiList<KwResource>::cursor_t rc = nullptr;
        for (KwResource* r = m->getFirstResource(rc); r != nullptr; r = m->getNextResource(rc)) {
            unsigned long long need = r->current().getBoundedAmountRequirement();
            if (need != 0)
                r->consume(need, id);
        }
        if (m->stateFlags & cmMachine::STARTD_INFO_RECEIVED)
            m->moveAffinityRequirements(cmMachine::AFFINITY_REAL_DECREASE);
        if (!(m->stateFlags & cmMachine::STARTD_INFO_RECEIVED)) {
            dprintfx(D_FULLDEBUG, 0, "Adding step %s to unaccounted_recovery_steps_list.\n", id.chars());
            s->get_ref("cmMachine::unaccounted_recovery_steps_list");
            m->unaccounted_recovery_steps_list.push_back(s);
        }
    });
    // The cluster's floating resources the step's tasks raised, booked by
    // its id as on its machines (decrement_count gives them back). A step
    // that holds some there already keeps what it holds.
    if (KwCluster* c = KwConfig::this_cluster) {
        UiList<KwResource>::cursor_t rc = nullptr;
        for (KwResource* r = c->getFirstResource(rc); r != nullptr; r = c->getNextResource(rc)) {
            if (r->_resource_type != KwResource::RESOURCE_FLOATING || r->amountUsedByStep(id) != 0)
                continue;
            unsigned long long need = r->current().getBoundedAmountRequirement();
            if (need != 0)
                r->consume(need, id);
        }
    }
    if (cmQxMachine* qx = machineLine(s))
        qx->decreaseRealResourcesByRequirements(s, s->qxPartition());
    s->realResourcesCharged = 1;
    s->cpusCharged = 1;
    dprintfx(0, D_PERF_DETAIL_HI, "decreaseRealResourcesByRequirements: Exiting\n");
}

int PreemptResourcesTracker::decreaseRealResourcesBy(cmStep* s, int method)
{
    if (s->realResourcesCharged)
        return 0;
    dprintfx(D_NEGOTIATE, 0, "BF PR: VR -R..V%d(%s by %s)\n", virtual_spaces().currentLast, s->id().chars(), toString(method));
    initializeRequirementsOnResources(s, method);
    increaseRequirementsOnResourcesBy(s, method);
    decreaseRealResourcesByRequirements(s, method);
    return 1;
}

// ---------------------------------------------------------------- virtual layer

namespace {

void move_virtual(cmStep* s, int method, bool giveBack)
{
    const std::vector<cmMachine*> locked = PreemptResourcesTracker::lockMachinesOfStep(s);
    PreemptResourcesTracker::initializeRequirementsOnResources(s, method);
    PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, method);
    // The adapters the method counts (their requirement is empty when it
    // counts none), each once: their uses, windows and window memory.
    std::set<KwAdapter*> adapters;
    each_pair(s, [&](Node* n, cmMachine* m, int) {
        each_adapter_usage(n, m, [&](KwAdapter& a, KwAdapterUsage&) {
            if (!adapters.insert(&a).second)
                return;
            if (giveBack)
                a.giveBackVirtual();
            else
                a.takeVirtual();
        });
    });
    for (cmMachine* m : locked) {
        // The machine's requirement holds every node's share already.
        if (giveBack)
            m->increaseVirtualResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
        else
            m->decreaseVirtualResourcesByRequirements(cmMachine::CM_EXEC_MACHINE);
        UiList<KwResource>::cursor_t rc = nullptr;
        for (KwResource* r = m->getFirstResource(rc); r != nullptr; r = m->getNextResource(rc)) {
            if (giveBack)
                r->current().increaseVirtualResourcesByRequirements();
            else
                r->current().decreaseVirtualResourcesByRequirements();
        }
        m->moveAffinityRequirements(giveBack ? cmMachine::AFFINITY_VIRTUAL_INCREASE : cmMachine::AFFINITY_VIRTUAL_DECREASE);
    }
    PreemptResourcesTracker::initializeRequirementsOnResources(s, method);
    PreemptResourcesTracker::unlockMachinesOfStep(locked);
}

}  // namespace

void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* s, int method)
{
    dprintfx(D_NEGOTIATE, 0, "BF PR: VR +V%d..%d(%s by %s)\n", virtual_spaces().currentFirst,
             virtual_spaces().currentLast, s->id().chars(), toString(method));
    move_virtual(s, method, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* s, int method)
{
    dprintfx(D_NEGOTIATE, 0, "BF PR: VR -V%d..%d(%s by %s)\n", virtual_spaces().currentFirst,
             virtual_spaces().currentLast, s->id().chars(), toString(method));
    move_virtual(s, method, false);
}

// ---------------------------------------------------------------- machine marks and locks

namespace {
// The tracker takes a machine's lock for write only, traced with the shared
// lock-trace lines under the lock's own name.
const char* const MACHINE_LOCK = "cm_machine";
}

void PreemptResourcesTracker::markMachinesOf(cmStep* s)
{
    each_pair(s, [](Node*, cmMachine* m, int) { m->preempt_mark = 1; });
}

void PreemptResourcesTracker::unmarkMachinesOf(cmStep* s)
{
    each_pair(s, [](Node*, cmMachine* m, int) { m->preempt_mark = 0; });
}

std::vector<cmMachine*> PreemptResourcesTracker::machinesOf(cmStep* s)
{
    std::vector<cmMachine*> out;
    each_pair(s, [&](Node*, cmMachine* m, int) { out.push_back(m); });
    std::sort(out.begin(), out.end(), [](cmMachine* a, cmMachine* b) { return a->machine_number < b->machine_number; });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void PreemptResourcesTracker::lockMachinesOf(cmStep* s, MachineSet* set, bool wholeGroup)
{
    static const char* const fn = "static void PreemptResourcesTracker::lockMachinesOf(cmStep*, Hashtable*, bool)";
    if (wholeGroup && set == nullptr)
        return;
    std::vector<cmStep*> steps;
    Job* j = s->job();
    if (wholeGroup && (s->stepVarsFlags() & StepVars::COSCHEDULE) && j != nullptr) {
        UiLink<JobStep>* cur = nullptr;
        for (JobStep* js = j->getFirstCoscheduleStep(cur); js != nullptr; js = j->getNextCoscheduleStep(cur))
            if (cmStep* c = dynamic_cast<cmStep*>(js))
                steps.push_back(c);
    } else {
        steps.push_back(s);
    }
    for (cmStep* one : steps) {
        for (cmMachine* m : machinesOf(one)) {
            if (set != nullptr && !set->emplace(m->name.chars(), m).second)
                continue;   // locked by this caller already
            traced_write_lock(m->cmLock, fn, MACHINE_LOCK);
        }
    }
}

namespace {

void lock_listed(const std::vector<cmMachine*>& list, const char* fn)
{
    for (cmMachine* m : list)
        traced_write_lock(m->cmLock, fn, MACHINE_LOCK);
}

void release_listed(const std::vector<cmMachine*>& list, const char* fn)
{
    for (cmMachine* m : list)
        traced_release(m->cmLock, fn, MACHINE_LOCK);
}

}  // namespace

std::vector<cmMachine*> PreemptResourcesTracker::lockMachinesOfStep(cmStep* s)
{
    std::vector<cmMachine*> locked = machinesOf(s);
    lock_listed(locked, "static void PreemptResourcesTracker::lockMachinesOf(cmStep*, Hashtable*, bool)");
    return locked;
}

void PreemptResourcesTracker::unlockMachinesOfStep(const std::vector<cmMachine*>& locked)
{
    release_listed(locked, "static void PreemptResourcesTracker::unlockMachinesOf(cmStep*)");
}

void PreemptResourcesTracker::unlockMachinesOf(MachineSet* set)
{
    static const char* const fn = "static void PreemptResourcesTracker::unlockMachinesOf(Hashtable*)";
    if (set == nullptr)
        return;
    for (auto& e : *set)
        traced_release(e.second->cmLock, fn, MACHINE_LOCK);
}

void PreemptResourcesTracker::lockMachinesOf(const std::vector<cmMachine*>& list)
{
    lock_listed(list, "static void PreemptResourcesTracker::lockMachinesOf(UiList<cmMachine>&)");
}

void PreemptResourcesTracker::unlockMachinesOf(const std::vector<cmMachine*>& list)
{
    release_listed(list, "static void PreemptResourcesTracker::unlockMachinesOf(UiList<cmMachine>&)");
}

void PreemptResourcesTracker::printVirtuallyPreemptedStepCounts()
{
    static const char* const fn = "static void PreemptResourcesTracker::printVirtuallyPreemptedStepCounts()";
    // The machine index in name order; the counts are read without a lock.
    std::vector<cmMachine*> machines = cm::machine_snapshot(0, fn);
    for (cmMachine* m : machines)
        dprintfx(D_ALWAYS, 0, "BF PR: %s->virtuallyPreemptedStepCount = %d\n", m->name.chars(),
                 m->virtuallyPreemptedStepCount);
    cm::release_machines(machines, fn);
}
