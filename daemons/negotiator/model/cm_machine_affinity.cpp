// cmMachine: the resource-set check of a step against the machine's CPU,
// core and MCM managers, and the managers' layers as the step counts, the
// execution daemon's reports and the planner move them.
#include "model/cm_machine.h"

#include "foundation/log/kw_debug.h"
#include "model/cm_cpu_manager.h"
#include "model/cm_mcm.h"
#include "model/cm_mcm_manager.h"
#include "model/cm_pcore.h"
#include "model/cm_pcore_manager.h"
#include "model/cm_step.h"
#include "records/job/node.h"
#include "records/job/rset_req.h"
#include "records/job/step.h"
#include "records/job/step_schedule_result.h"
#include "records/machine/adapter_req.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/rset_usage.h"

namespace {

// Largest 32-bit signed int. checkRSetUsage reports it as the instance count when no resource has
// to be checked, so a caller comparing the count with the tasks it needs sees no shortage.
const int kNoLimit = 2147483647;

// The adjustments of the check work on copies of the MCM and core requests.
void copy_mcm(const McmReq& from, McmReq& to)
{
    to.memoryAffinity = from.memoryAffinity;
    to.adapterAffinity = from.adapterAffinity;
    to.taskAllocation = from.taskAllocation;
    to.adpReq(from.adpReq());
    to.owner = from.owner;
}

// The core check passes this copy to the core manager, so the caller's const request stays as it
// was.
void copy_pcore(const PCoreReq& from, PCoreReq& to)
{
    to.unit = from.unit;
    to.count = from.count;
    to.cpusPerCore = from.cpusPerCore;
    to.soft = from.soft;
    to.parallelThreads = from.parallelThreads;
}

// The CPU usages of a check, each handed to a resource-set record (which
// takes its own reference), the check's reference then dropped.
void hand_over(std::vector<CpuUsage*>& cpus, std::vector<RSetUsage*>& out)
{
    for (CpuUsage* u : cpus) {
        out.push_back(new RSetUsage(u, nullptr));
        // Must come after the record is built: the record has taken its own reference by then, so
        // this release cannot free a usage that out still points to.
        u->rel_ref("cmMachine::checkRSetUsage");
    }
    cpus.clear();
}

// A request with no step attached is passed over silently; the caller still writes the text to the
// debug log.
void tell_step(const RSetReq& req, const string& text)
{
    if (Step* s = req.step())
        s->messages(text);
}

}  // namespace

cmCpuManager* cmMachine::cmCpuMgr() const { return cmCpuManager::of(this); }
// The cast gives null both when the machine has no manager and when the manager is of another
// type, so callers have to test the result before using it.
cmPCoreManager* cmMachine::cmPCoreMgr() const { return dynamic_cast<cmPCoreManager*>(pcoreManager); }
cmMcmManager* cmMachine::cmMcmMgr() const { return dynamic_cast<cmMcmManager*>(mcmManager); }

// Decides first whether the kinds of request and machine fit, then picks one check and runs it.
// The result is 0 when the check passes, -1 when too little is available for now, and -2 when the
// request cannot be met here. A result of 0 does not promise that instances reaches needed; the
// caller has to compare them. prefLevel is passed on only by the core and MCM checks, so the other
// paths leave it untouched.
int cmMachine::checkRSetUsage(const RSetReq& req, int needed, int second, std::vector<RSetUsage*>& out, int when,
                              int& instances, int& prefLevel)
{
    McmReq mcm;
    copy_mcm(req.mcm, mcm);
    PCoreReq pcore;
    copy_pcore(req.pcore, pcore);
    dprintfx(D_NEGOTIATE, 0, "AFNT:#Machine# checking RSET resources on %s\n", name.chars());
    const int t = req.requestType;
    const int m = rset_support_type;
    const int taskAffinity = req.taskAffinity != 0;
    // The machine result of a refusal: 815 task affinity where the
    // machine has no MCMs, 720 kinds that do not match.
    int refusal = 0;
    // A request of the machine's own kind, or of none, fails only on task affinity without MCMs.
    // With differing kinds, task affinity on an MCM machine is still let through: a
    // consumable-CPUs request with task affinity set gets refusal 0 there and goes on to the CPU
    // check, while without task affinity it gets 720.
    if (t == m || t == RSET_NONE) {
        if (taskAffinity && m != RSET_MCM_AFFINITY)
            refusal = 815;
    } else if (!taskAffinity) {
        refusal = 720;
    } else if (m != RSET_MCM_AFFINITY) {
        refusal = 815;
    }
    if (refusal != 0) {
        dprintfx(D_NEGOTIATE, 0,
                 "AFNT:#cmMachine# checking RSET resources failed since jobs rset request type does not match with this "
                 "machine's rset support type\n");
        if (refusal == 815)
            StepScheduleResult::storeMachineResult(
                815,
                "This machine cannot not meet the %s request of this step. The number of tasks meeting the requirement "
                "= %d, needed = %d .\n",
                "Task Affinity", 0, needed);
        else
            StepScheduleResult::storeMachineResult(
                720,
                "This step cannot run on this machine since the step's rset request type %s does not match with this "
                "machine's rset support type %s\n",
                enum_to_string(static_cast<RSetSupportType>(t)), enum_to_string(static_cast<RSetSupportType>(m)));
        instances = 0;
        // Leaves before the storeMachineTasksMet call at the end, so a mismatch of kinds records
        // only the machine result stored above.
        return -2;
    }
    // Starts as INVALID so that a request type with no case below is refused with -2 instead of
    // passing unchecked.
    enum { NO_CHECK, CPU_CHECK, CORE_CHECK, MCM_CHECK, INVALID } check = INVALID;
    switch (t) {
    case RSET_MCM_AFFINITY: check = MCM_CHECK; break;
    case RSET_CONSUMABLE_CPUS: check = CPU_CHECK; break;
    case RSET_USER_DEFINED: check = NO_CHECK; break;
    // With no resource set requested, the machine's own kind decides. On an MCM machine, task
    // affinity needs whole cores checked, and otherwise CPUs matter only if they are consumable
    // there and the step asks for some.
    case RSET_NONE:
        if (m == RSET_USER_DEFINED)
            check = NO_CHECK;
        else if (m == RSET_MCM_AFFINITY)
            check = taskAffinity ? CORE_CHECK
                    : (isConsumableCpusEnabled() && req.cpuReq() > 0) ? CPU_CHECK : NO_CHECK;
        else
            check = CPU_CHECK;
        // A machine whose daemon reports no CPUs sets no limit on a step
        // that asks for no resource set.
        if (check == CPU_CHECK && cmCpuMgr() == nullptr)
            check = NO_CHECK;
        break;
    default: break;
    }
    int reason = 0;
    std::vector<CpuUsage*> cpus;
    switch (check) {
    case NO_CHECK:
        instances = kNoLimit;
        break;
    case INVALID:
        instances = 0;
        reason = -2;
        break;
    case CPU_CHECK:
    case CORE_CHECK: {
        cmCpuManager* cm = cmCpuMgr();
        cmPCoreManager* pm = cmPCoreMgr();
        // The core manager is needed only for the core check. A missing CPU manager gets here from
        // a consumable-CPUs request, since a request of kind none was already turned into NO_CHECK
        // above.
        if (cm == nullptr || (check == CORE_CHECK && pm == nullptr)) {
            dprintfx(D_NEGOTIATE, 0, "AFNT:#Machine# %s reports no %s; the request cannot be met there.\n",
                     name.chars(), cm == nullptr ? "CPUs" : "processor cores");
            instances = 0;
            reason = -2;
            break;
        }
        const int c = req.cpuReq();
        if (check == CPU_CHECK)
            instances = cm->check_usage(c, needed, second, cpus, nullptr, when);
        else
            instances = pm->check_usage(pcore, needed, second, cpus, nullptr, when, prefLevel);
        hand_over(cpus, out);
        // Only a count of zero is a failure. If 3 of 8 needed tasks fit, instances is 3 and the
        // reason is 0.
        reason = instances == 0 ? -1 : 0;
        break;
    }
    case MCM_CHECK: {
        // Binding tasks to cores relies on CPUs being counted as consumable, so without that the
        // request is refused with -2 and the step is told why.
        if (taskAffinity && !isConsumableCpusEnabled()) {
            string why("ConsumableCpus is not configured on machine ");
            why += name;
            const char* fmt =
                "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  the "
                "following reason : \" %s \".  The resource requirement can be satisfied for only %d of the %d tasks "
                "requested.\n";
            StepScheduleResult::storeMachineResult(796, fmt, "processor core affinity", why.chars(), 0, needed);
            string text;
            text.sprintf(fmt, "processor core affinity", why.chars(), 0, needed);
            tell_step(req, text);
            dprintfx(D_NEGOTIATE, 0, "%s.\n", text.chars());
            instances = 0;
            reason = -2;
            break;
        }
        // A cheap count over the whole machine before the MCM manager is asked. It is skipped when
        // there is no CPU manager, leaving the decision to the MCM manager.
        if (cmCpuManager* cm = cmCpuMgr()) {
            // With when equal to 1 the CPUs in use are not subtracted. Otherwise only used CPUs
            // that are also available are: with CPUs 0-7 available and 6, 7 and 9 used, the
            // intersection has 2 and avail becomes 6, where subtracting all used ones would give
            // 5.
            int avail = cm->availCpusBArray().ones();
            if (when != 1)
                avail -= (cm->usedInRange() & cm->availCpusBArray()).ones();
            int perTask = smt_state == SMT_ON ? req.cpuReq() : req.cpuCount;
            // Without SMT each parallel thread needs a CPU of its own, so a task with 2 CPUs and 4
            // threads is refused with -2 however many CPUs are free.
            if (smt_state != SMT_ON && perTask < req.parallelThreads) {
                string text;
                text.sprintf("Machine %s has %d cpu required, Not enough cpus to bind %d Parallel Threads.\n",
                             name.chars(), perTask, req.parallelThreads);
                tell_step(req, text);
                dprintfx(D_NEGOTIATE, 0, "%s\n", text.chars());
                instances = 0;
                reason = -2;
                break;
            }
            // Widened before multiplying, because 70000 CPUs per task times 40000 tasks is
            // 2800000000, which does not fit in an int.
            const long long need = static_cast<long long>(perTask) * needed;
            dprintfx(D_NEGOTIATE, 0, "Machine %s req_cpus %lld machine_total_cpus %d.\n", name.chars(), need, avail);
            if (avail < need) {
                instances = 0;
                // All tasks must fit or instances is 0. With 6 CPUs available and 2 tasks needed,
                // 4 CPUs per task gives -1, since one task would fit, while 8 per task gives -2,
                // since not even one would.
                reason = perTask <= avail ? -1 : -2;
                dprintfx(D_NEGOTIATE, 0, "Machine %s has only %d cpus, needed %lld, reason %d.\n", name.chars(), avail,
                         need, reason);
                break;
            }
        }
        // More than one adapter instance: adapter affinity is only
        // preferred; memory and adapter both preferred with tasks not
        // distributed one per MCM: memory affinity is required.
        if (mcm.adpReq() != nullptr && mcm.adpReq()->instances > 1)
            mcm.adapterAffinity = MCM_ADAPTER_PREFERRED;
        // Has to follow the adapter adjustment, as it reads the value just set. With 2 adapter
        // instances, a request for preferred memory and required adapter affinity first becomes
        // preferred on both, then required on memory unless tasks are distributed.
        if (mcm.memoryAffinity == MCM_MEM_PREFERRED && mcm.adapterAffinity == MCM_ADAPTER_PREFERRED &&
            mcm.taskAllocation != MCM_DISTRIBUTE)
            mcm.memoryAffinity = MCM_MEM_REQUIRED;
        cmMcmManager* mm = cmMcmMgr();
        if (mm == nullptr) {
            dprintfx(D_NEGOTIATE, 0, "AFNT:#McmManager# FAIL on machine %s! NO free CPU resource.\n", name.chars());
            instances = 0;
            reason = -2;
            break;
        }
        // The MCM manager fills out with resource-set records itself, so hand_over is not used on
        // this path.
        reason = mm->check_usage(mcm, needed, second, out, nullptr, when, instances, prefLevel);
        break;
    }
    }
    dprintfx(D_NEGOTIATE, 0, "AFNT:#Machine# finished checking RSET resources on %s, rc_usage=%d, reason code=%d.\n",
             name.chars(), instances, reason);
    StepScheduleResult::storeMachineTasksMet(instances);
    return reason;
}

// ---------------------------------------------------------------- real layer

void cmMachine::takeCpuUsage(CpuUsage* u, const PCoreReq& q)
{
    // Each manager the machine has keeps its own account of the same CPUs, so all of them must be
    // told of a usage or their counts drift apart. Only the core manager also needs the core
    // request.
    if (cmCpuManager* c = cmCpuMgr())
        c->decreaseRealResources(u);
    if (cmMcmManager* m = cmMcmMgr())
        m->decreaseRealResources(u);
    if (cmPCoreManager* p = cmPCoreMgr())
        p->decreaseRealResources(u, q);
}

// The reverse of takeCpuUsage; it needs the same usage and core request that were taken for the
// accounts to come back to where they were.
void cmMachine::giveBackCpuUsage(CpuUsage* u, const PCoreReq& q)
{
    if (cmCpuManager* c = cmCpuMgr())
        c->increaseRealResources(u);
    if (cmPCoreManager* p = cmPCoreMgr())
        p->increaseRealResources(u, q);
    if (cmMcmManager* m = cmMcmMgr())
        m->increaseRealResources(u);
}

namespace {

// Calls f with every CPU usage the step's nodes hold on the machine.
template <class F>
void each_cpu_usage_on(cmStep* s, cmMachine* m, F f)
{
    UiList<Node>::cursor_t nc = nullptr;
    // A node with no usage on this machine is passed over, so a step spread over several machines
    // changes only this one's accounts.
    while (Node* n = s->nodes.next(nc))
        if (NodeMachineUsage* u = n->machineUsage(*m))
            for (int i = 0; i < u->cpuUsageCount(); i++)
                f(u->cpuUsage(i));
}

}  // namespace

void cmMachine::takeCpuUsagesOf(cmStep* s)
{
    each_cpu_usage_on(s, this, [&](CpuUsage* u) { takeCpuUsage(u, s->rsetReq().pcore); });
}

void cmMachine::giveBackCpuUsagesOf(cmStep* s)
{
    each_cpu_usage_on(s, this, [&](CpuUsage* u) { giveBackCpuUsage(u, s->rsetReq().pcore); });
}

void cmMachine::chargeUnaccountedSteps()
{
    // The list holds a reference on each step. It is released only after the step's usages have
    // been charged, as it may be the last one, and the list is then emptied so that a second call
    // charges nothing twice.
    for (cmStep* s : unaccounted_recovery_steps_list) {
        takeCpuUsagesOf(s);
        s->rel_ref("cmMachine::unaccounted_recovery_steps_list");
    }
    unaccounted_recovery_steps_list.clear();
}

// ---------------------------------------------------------------- planning layers

void cmMachine::initializeAffinityVirtual(int vs)
{
    if (cmCpuManager* c = cmCpuMgr())
        c->initializeVirtualResources(vs);
    if (cmMcmManager* m = cmMcmMgr())
        m->initializeVirtualResources(vs);
    if (cmPCoreManager* p = cmPCoreMgr())
        p->initializeVirtualResources(vs);
}

void cmMachine::initializeAffinityRequirements()
{
    if (cmCpuManager* c = cmCpuMgr())
        c->initializeRequirementsOnResources();
    if (cmMcmManager* m = cmMcmMgr())
        m->initializeRequirementsOnResources();
    if (cmPCoreManager* p = cmPCoreMgr())
        p->initializeRequirementsOnResources();
}

// Adds one usage to the requirements gathered in the managers, or takes it out again. The real and
// virtual layers change only when moveAffinityRequirements applies the gathered requirements.
void cmMachine::affinityRequirement(CpuUsage* u, const PCoreReq& q, bool add)
{
    cmMcmManager* m = cmMcmMgr();
    cmPCoreManager* p = cmPCoreMgr();
    cmCpuManager* c = cmCpuMgr();
    if (add) {
        if (m) m->increaseRequirementsOnResources(u);
        if (p) p->increaseRequirementsOnResources(u, q);
        if (c) c->increaseRequirementsOnResources(u);
    } else {
        if (m) m->decreaseRequirementsOnResources(u);
        if (p) p->decreaseRequirementsOnResources(u, q);
        if (c) c->decreaseRequirementsOnResources(u);
    }
}

// Applies the gathered requirements as a whole to one layer in every manager present. No case
// raises the real layer; that is done usage by usage in giveBackCpuUsage.
void cmMachine::moveAffinityRequirements(AffinityMove how)
{
    cmMcmManager* m = cmMcmMgr();
    cmPCoreManager* p = cmPCoreMgr();
    cmCpuManager* c = cmCpuMgr();
    switch (how) {
    case AFFINITY_REAL_DECREASE:
        if (m) m->decreaseRealResourcesByRequirements();
        if (p) p->decreaseRealResourcesByRequirements();
        if (c) c->decreaseRealResourcesByRequirements();
        break;
    case AFFINITY_VIRTUAL_DECREASE:
        if (m) m->decreaseVirtualResourcesByRequirements();
        if (p) p->decreaseVirtualResourcesByRequirements();
        if (c) c->decreaseVirtualResourcesByRequirements();
        break;
    case AFFINITY_VIRTUAL_INCREASE:
        if (m) m->increaseVirtualResourcesByRequirements();
        if (p) p->increaseVirtualResourcesByRequirements();
        if (c) c->increaseVirtualResourcesByRequirements();
        break;
    }
}

// ---------------------------------------------------------------- reports

cmMachine::AffinityCounts cmMachine::keepAffinityCounts()
{
    // Task counts are saved under MCM and core ids, not object pointers, so restoreAffinityCounts
    // can find them again even if the objects have been replaced. If an id occurs twice, emplace
    // keeps the first count.
    AffinityCounts kept;
    if (mcmManager != nullptr) {
        UiList<KwMcm>::cursor_t c = nullptr;
        while (KwMcm* k = mcmManager->mcms().next(c))
            if (cmMcm* x = dynamic_cast<cmMcm*>(k))
                kept.mcmTasks.emplace(x->mcmId(), x->tasks);
    }
    if (pcoreManager != nullptr) {
        UiList<KwPCore>::cursor_t c = nullptr;
        while (KwPCore* k = pcoreManager->cores().next(c))
            if (cmPCore* x = dynamic_cast<cmPCore*>(k))
                kept.coreTasks.emplace(x->coreId(), std::make_pair(x->tasks, x->affinityTasks));
    }
    return kept;
}

// Ids that were not saved keep the counts they have now, and saved ids that no longer exist are
// ignored.
void cmMachine::restoreAffinityCounts(const AffinityCounts& kept)
{
    if (mcmManager != nullptr) {
        UiList<KwMcm>::cursor_t c = nullptr;
        while (KwMcm* k = mcmManager->mcms().next(c)) {
            cmMcm* x = dynamic_cast<cmMcm*>(k);
            // An object of another type gets the end iterator as well, so the single test below
            // also guards against using a null x.
            auto it = x != nullptr ? kept.mcmTasks.find(x->mcmId()) : kept.mcmTasks.end();
            if (it != kept.mcmTasks.end())
                x->tasks = it->second;
        }
    }
    if (pcoreManager != nullptr) {
        UiList<KwPCore>::cursor_t c = nullptr;
        while (KwPCore* k = pcoreManager->cores().next(c)) {
            cmPCore* x = dynamic_cast<cmPCore*>(k);
            auto it = x != nullptr ? kept.coreTasks.find(x->coreId()) : kept.coreTasks.end();
            if (it != kept.coreTasks.end()) {
                x->tasks = it->second.first;
                x->affinityTasks = it->second.second;
            }
        }
    }
}
