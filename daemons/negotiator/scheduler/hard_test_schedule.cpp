// The trial of a step whose machines and tasks are chosen already (its
// nodes carry their machine usages) against the planning spaces and the
// tracker's requirement layer: the preemption search's test of a victim
// kept, and the resume test of a suspended step. Nothing is changed; a
// refusal writes one line saying why.
//
// Three values of each counted amount are read: its limit, its planning
// value over the current range (virt) and its requirement (req), which
// the caller has built from the victims still held. The users', groups',
// classes' and class-users' running steps and tasks are the amounts of
// their records (what the placement's own limits read). Each CPU usage
// must be free over the range and not required by the victims still held
// (the machine's CPU manager). Each adapter usage must pass its adapter's
// own test (its window free over the range, wanted by no victim held),
// unless the step holds its adapters really: a running one, or a
// suspended one that kept them.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "hexaspan/cm_qx_machine.h"
#include "model/class_rec.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "model/cm_job.h"
#include "model/cm_cpu_manager.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/job/consumable_resolver.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/hard.h"

namespace {

// SUSPEND tests only the resources a suspended step gives up (the
// preemptable ones); every other method tests all.
bool tested(KwResource* r, int method)
{
    return method != PreemptResourcesTracker::SUSPEND || r->_resource_type == KwResource::RESOURCE_PREEMPTABLE;
}

// What is left of the resource after the requirement and `need`; the
// planning value above the total counts as nothing free, not as a debt.
long long left_after(KwResource* r, unsigned long long need)
{
    ResourceAmountUnsigned<unsigned long long, long long>& a = r->current();
    const unsigned long long virt = a.getVirtual();
    const unsigned long long req = a.getAmountRequirement();
    const long long freeNow = virt > r->total ? 0 : static_cast<long long>(r->total - virt);
    return freeNow - static_cast<long long>(req) - static_cast<long long>(need);
}

// What the step asks of the resource beyond what it holds already: a
// suspended step being resumed may still hold its share.
unsigned long long still_needed(KwResource* r, cmStep* s, unsigned long long need, int method)
{
    if (method != PreemptResourcesTracker::SUSPEND)
        return need;
    const unsigned long long held = r->amountUsedByStep(s->id());
    return held >= need ? 0 : need - held;
}

// Every CPU usage of the machine usage is free on the machine's CPU
// manager (no manager: nothing to test).
bool cpus_fit(NodeMachineUsage* u, cmMachine* m)
{
    cmCpuManager* c = m->cmCpuMgr();
    if (u == nullptr || c == nullptr)
        return true;
    for (int i = 0; i < u->cpuUsageCount(); i++)
        if (!c->test_schedule_with_requirements(u->cpuUsage(i)))
            return false;
    return true;
}

// Every adapter usage of the machine usage passes the test of the
// machine's adapter of its name (one the machine no longer has serves
// nothing).
bool adapters_fit(NodeMachineUsage* u, cmMachine* m)
{
    if (u == nullptr)
        return true;
    AttributedList<KwAdapter, KwAdapterUsage>::cursor_t ac = nullptr;
    while (auto* a = u->adapterUsages.associations.next(ac)) {
        if (a->object == nullptr || a->attribute == nullptr)
            continue;
        KwAdapter* own = m->adapterNamed(a->object->adapterName());
        if (own == nullptr || !own->testUsage(a->attribute))
            return false;
    }
    return true;
}

// Whether the count overbooks with `need` more: virt + need + req > limit
// (64 bits: a limit near INT_MAX must not wrap); no limit when negative.
bool overbooked(long long virt, long long need, long long req, long long limit)
{
    return limit >= 0 && virt + need + req > limit;
}

// The tasks the step runs on the machines it holds, each machine usage
// logged when asked.
long long placed_tasks(cmStep* s, bool log)
{
    long long tasks = 0;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        const int per = n->initiatorCount(0);
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc)) {
            const int here = per * (a->attribute ? a->attribute->count : 1);
            if (log)
                dprintfx(D_FULLDEBUG, 0,
                         "PMPT LOG: test_schedule_with_requirements: step %s used to run %d tasks on machine %s\n",
                         s->id().chars(), here, a->object ? a->object->name.chars() : "");
            tasks += here;
        }
    }
    return tasks;
}

}  // namespace

bool Hard::do_test_schedule_with_requirements(cmStep* s, PreemptResourcesTracker::_backfill_preempt_method method)
{
    if (checkStartClass(s, true) < 0)
        return false;
    cm* d = cm::thecm;
    const Limits l = limitsOf(s);
    StepUsage u = usageOf(s);
    // The records' requirements: what the victims still held give up.
    const StepRecords recs = recordsOf(s);
    auto req = [](ResourceAmount<int>* a) { return a != nullptr ? a->getAmountRequirement() : 0; };
    ResourceAmount<int>* userSteps = recs.user ? &recs.user->steps_running : nullptr;
    ResourceAmount<int>* userTasks = recs.user ? &recs.user->cur_total_tasks : nullptr;
    ResourceAmount<int>* groupSteps = recs.group ? &recs.group->steps_running : nullptr;
    ResourceAmount<int>* groupTasks = recs.group ? &recs.group->cur_total_tasks : nullptr;
    ResourceAmount<int>* uclassSteps = recs.uclass ? &recs.uclass->steps_running : nullptr;
    ResourceAmount<int>* uclassTasks = recs.uclass ? &recs.uclass->cur_total_tasks : nullptr;
    ResourceAmount<int>* classSteps = recs.cls ? &recs.cls->steps_running : nullptr;
    ResourceAmount<int>* classTasks = recs.cls ? &recs.cls->cur_total_tasks : nullptr;
    const long long tasks = placed_tasks(s, false);
    // A suspended step keeps its place in its records' counts (it is
    // still charged): resuming it adds nothing there.
    if (s->realResourcesCharged && s->resourcesReleased) {
        for (Usage* x : {&u.user, &u.group, &u.uclass, &u.cls}) {
            x->steps = std::max(0, x->steps - 1);
            x->tasks = static_cast<int>(std::max(0LL, x->tasks - tasks));
        }
        u.schedd.steps = std::max(0, u.schedd.steps - 1);
    }
    // The job queue daemon's scheduled steps; a limit of 0 is none, as the
    // admission of steps reads it. The count is the cycle's own (it does
    // not move with the candidates given back), so the victims held add
    // nothing to it.
    int scheddLimit = -1;
    if (cmMachine* schedd = d != nullptr ? d->scheddMachine(s) : nullptr) {
        scheddLimit = schedd->workingMaxJobsScheduled > 0 ? schedd->workingMaxJobsScheduled : -1;
        schedd->rel_ref("Hard::do_test_schedule_with_requirements");
    }
    // Each count with the line its refusal writes.
    struct Count {
        const char* refusal;
        int virt, req, limit;
    };
    const Count stepCounts[] = {
        {"PMPT LOG: test_schedule_with_requirements() - cmMachine::steps_scheduled overbooked (step needs 1 req=%d "
         "virt=%d max=%d)\n",
         u.schedd.steps, 0, scheddLimit},
        {"PMPT LOG: test_schedule_with_requirements() - UserRec::steps_running overbooked (step needs 1 req=%d virt=%d "
         "max=%d)\n",
         u.user.steps, req(userSteps), l.userMaxjobs},
        {"PMPT LOG: test_schedule_with_requirements() - GroupRec::steps_running overbooked (step needs 1 req=%d "
         "virt=%d "
         "max=%d)\n",
         u.group.steps, req(groupSteps), l.groupMaxjobs},
        {"PMPT LOG: test_schedule_with_requirements() - AuxClassRec::steps_running (user) overbooked (step needs 1 "
         "req=%d virt=%d max=%d)\n",
         u.uclass.steps, req(uclassSteps), l.uclassMaxjobs},
        {"PMPT LOG: test_schedule_with_requirements() - ClassRec::steps_running overbooked (step needs 1 req=%d "
         "virt=%d "
         "max=%d)\n",
         u.cls.steps, req(classSteps), l.classMaxjobs},
    };
    for (const Count& c : stepCounts)
        if (overbooked(c.virt, 1, c.req, c.limit)) {
            dprintfx(D_NEGOTIATE, 0, c.refusal, c.req, c.virt, c.limit);
            return false;
        }
    // The tasks the step runs, per machine usage and in all.
    placed_tasks(s, true);
    dprintfx(D_FULLDEBUG, 0, "PMPT LOG: test_schedule_with_requirements(): step %s used to run %d tasks.\n",
             s->id().chars(), static_cast<int>(tasks));
    const Count taskCounts[] = {
        {"PMPT LOG: test_schedule_with_requirements() - UserRec::cur_total_steps overbooked (step needs %d req=%d "
         "virt=%d max=%d)\n",
         u.user.tasks, req(userTasks), l.userMaxTasks},
        {"PMPT LOG: test_schedule_with_requirements() - GroupRec::cur_total_steps overbooked (step needs %d req=%d "
         "virt=%d max=%d)\n",
         u.group.tasks, req(groupTasks), l.groupMaxTasks},
        {"PMPT LOG: test_schedule_with_requirements() - AuxClassRec::cur_total_tasks (user) overbooked (step needs %d "
         "req=%d virt=%d max=%d)\n",
         u.uclass.tasks, req(uclassTasks), l.uclassMaxTasks},
        {"PMPT LOG: test_schedule_with_requirements() - ClassRec::cur_total_steps overbooked (step needs %d req=%d "
         "virt=%d max=%d)\n",
         u.cls.tasks, req(classTasks), l.classMaxTasks},
    };
    for (const Count& c : taskCounts)
        if (overbooked(c.virt, tasks, c.req, c.limit)) {
            dprintfx(D_NEGOTIATE, 0, c.refusal, static_cast<int>(tasks), c.req, c.virt, c.limit);
            return false;
        }
    UiList<Node>::cursor_t nc = nullptr;
    ClassRec* cls = s->class_rec;
    if (cls == nullptr && d != nullptr)
        cls = d->do_get_class(s->className());
    if (cls != nullptr) {
        const int virt = cls->num_init_avail.getVirtual(), req = cls->num_init_avail.getAmountRequirement();
        if (virt >= 0 && virt < req + tasks) {
            dprintfx(D_NEGOTIATE, 0,
                     "PMPT LOG: test_schedule_with_requirements() - ClassRec::num_init_avail overbooked (step needs %d "
                     "req=%d max=%d)\n",
                     static_cast<int>(tasks), req, virt);
            return false;
        }
    }
    const bool exclusive = s->nodeUsage == Step::NOT_SHARED || s->nodeUsage == Step::SLICE_NOT_SHARED;
    const int maxSteps = d != nullptr ? d->max_steps_running_per_machine : -1;
    // A step that holds its adapters really (charged, and not given back
    // by a suspension) needs nothing of them.
    const bool testsAdapters = !s->realResourcesCharged || s->adaptersReleased;
    nc = nullptr;
    while (Node* n = s->nodes.next(nc)) {
        const int per = n->initiatorCount(0);
        const std::vector<std::pair<std::string, long long>> perTask = ConsumableResolver::perTaskRequirements(n);
        AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* a = n->machineList().associations.next(mc)) {
            cmMachine* m = dynamic_cast<cmMachine*>(a->object);
            if (m == nullptr)
                continue;
            const long long here = static_cast<long long>(per) * (a->attribute ? a->attribute->count : 1);
            const char* mn = m->name.chars();
            if (!(m->stateFlags & cmMachine::ON_SERVERPATH)) {
                dprintfx(D_NEGOTIATE, 0,
                         "PMPT LOG: test_schedule_with_requirements() - machine %s is not on serverpath\n", mn);
                return false;
            }
            const int srV = m->steps_running.getVirtual(), srR = m->steps_running.getAmountRequirement();
            if (maxSteps >= 0 && maxSteps < INT_MAX && overbooked(srV, 1, srR, maxSteps)) {
                dprintfx(D_NEGOTIATE, 0,
                         "PMPT LOG: test_schedule_with_requirements() - machine::steps_running overbooked (mach=%s "
                         "step needs 1 req=%d virt=%d max=%d)\n",
                         mn, srR, srV, maxSteps);
                return false;
            }
            const int exV = m->exclusive_use.getVirtual(), exR = m->exclusive_use.getAmountRequirement();
            if (exR > 0 || (exclusive && srV + srR > 0) || exV > 0) {
                dprintfx(D_NEGOTIATE, 0,
                         "PMPT LOG: test_schedule_with_requirements() - machine::exclusive overbooked (mach=%s step "
                         "needs exclusive=%s req=%d virt=%d "
                         "step_running_req=%d steps_running_virtual=%d)\n",
                         mn, exclusive ? "TRUE" : "FALSE", exR, exV, srR, srV);
                return false;
            }
            const int trV = m->tasks_running.getVirtual(), trR = m->tasks_running.getAmountRequirement();
            if (overbooked(trV, here, trR, m->max_starters)) {
                dprintfx(D_NEGOTIATE, 0,
                         "PMPT LOG: test_schedule_with_requirements() - machine::tasks_running overbooked (mach=%s "
                         "step needs %d req=%d virt=%d max=%d)\n",
                         mn, static_cast<int>(here), trR, trV, m->max_starters);
                return false;
            }
            auto rc = m->runclasses.find(s->className());
            if (rc != m->runclasses.end()) {
                const int v = rc->second.count.getVirtual(), r = rc->second.count.getAmountRequirement();
                if (overbooked(v, here, r, rc->second.max)) {
                    dprintfx(D_NEGOTIATE, 0,
                             "PMPT LOG: test_schedule_with_requirements() - mach->rcr::count overbooked (mach=%s "
                             "rcr=%s step needs %d req=%d virt=%d max=%d)\n",
                             mn, rc->second.name.c_str(), static_cast<int>(here), r, v, rc->second.max);
                    return false;
                }
            }
            // The machine held for the step's own reservation (or one of its
            // occurrences) is the step's to use.
            const std::string held = m->reserving_reservation_id.chars();
            const std::string own = s->reservation_id.chars();
            const bool ownReservation =
                !own.empty() && (held == own || held.compare(0, own.size() + 1, own + ".") == 0);
            int failed = -1;
            if (!ownReservation && !m->reservation_occupancy.testVirtual(1, 1, failed)) {
                dprintfx(D_NEGOTIATE, 0, "PMPT LOG: test_schedule_with_requirements() - overlap with %s\n",
                         m->getOverlapReservationID(failed).chars());
                return false;
            }
            if (testsAdapters && !adapters_fit(a->attribute, m)) {
                dprintfx(D_NEGOTIATE, 0, "PMPT LOG: test_schedule_with_requirements() - mach->adapters overbooked\n");
                return false;
            }
            if (!cpus_fit(a->attribute, m)) {
                dprintfx(D_NEGOTIATE, 0, "PMPT LOG: test_schedule_with_requirements() - mach->cpus overbooked\n");
                return false;
            }
            for (const auto& req : perTask) {
                KwResource* r = m->findResource(req.first.c_str());
                if (r == nullptr || !tested(r, method))
                    continue;
                if (left_after(r, still_needed(r, s, static_cast<unsigned long long>(req.second) * here, method)) < 0) {
                    dprintfx(D_NEGOTIATE, 0, "PMPT LOG: test_schedule_with_requirements() - mach->kwres overbooked\n");
                    return false;
                }
            }
        }
    }
    // The cluster's floating resources, for all the step's tasks.
    if (KwCluster* cl = KwConfig::this_cluster) {
        nc = nullptr;
        while (Node* n = s->nodes.next(nc)) {
            long long nodeTasks = 0;
            const int per = n->initiatorCount(0);
            AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
            while (auto* a = n->machineList().associations.next(mc))
                nodeTasks += static_cast<long long>(per) * (a->attribute ? a->attribute->count : 1);
            for (const auto& req : ConsumableResolver::perTaskRequirements(n)) {
                KwResource* r = dynamic_cast<KwResource*>(cl->getResource(req.first.c_str(), 0));
                if (r == nullptr || !tested(r, method))
                    continue;
                // A machine's own resource of the name is the one its tasks use.
                bool onMachine = false;
                mc = nullptr;
                while (auto* a = n->machineList().associations.next(mc))
                    if (cmMachine* m = dynamic_cast<cmMachine*>(a->object))
                        onMachine = onMachine || m->findResource(req.first.c_str()) != nullptr;
                if (onMachine)
                    continue;
                if (left_after(r, still_needed(r, s, static_cast<unsigned long long>(req.second) * nodeTasks, method)) < 0) {
                    dprintfx(D_NEGOTIATE, 0, "PMPT LOG: test_schedule_with_requirements() - kwres overbooked\n");
                    return false;
                }
            }
        }
    }
    // A step of the machine line needs its chosen partition as well.
    cmQxMachine* qx = cm::thecm != nullptr ? cm::thecm->qxMachine() : nullptr;
    if (s->mode == Step::HEXASPAN && s->qxPartition() != nullptr && qx != nullptr) {
        static const char* const fn = "bool Hard::test_schedule_with_requirements(cmStep*, PreemptResourcesTracker::_backfill_preempt_method)";
        traced_write_lock(qx->contextSemaphore(), fn, "qx_machine.lock");
        const int rc = qx->test_schedule_with_requirements(s, s->qxPartition(), false, 0, false);
        traced_release(qx->contextSemaphore(), fn, "qx_machine.lock");
        if (rc != 0) {
            dprintfx(D_NEGOTIATE, 0, "PMPT LOG QX: test_schedule_with_requirements() - HexaspanOne resources overbooked\n");
            return false;
        }
    }
    dprintfx(D_NEGOTIATE, 0, "PMPT LOG: test_schedule_with_requirements(%s) - There is solution.\n", s->id().chars());
    return true;
}

bool Hard::test_schedule_with_requirements(cmStep* s, PreemptResourcesTracker::_backfill_preempt_method method)
{
    if (!(s->stepVarsFlags() & StepVars::COSCHEDULE))
        return do_test_schedule_with_requirements(s, method);
    // The set's members by expected end, each tested with the earlier
    // members' demands added to the requirement layer.
    std::vector<cmStep*> members;
    if (Job* j = s->job()) {
        UiLink<JobStep>* cur = nullptr;
        for (JobStep* js = j->getFirstCoscheduleStep(cur); js != nullptr; js = j->getNextCoscheduleStep(cur))
            if (cmStep* m = dynamic_cast<cmStep*>(js))
                members.push_back(m);
    }
    const long now = 0;
    std::stable_sort(members.begin(), members.end(),
                     [now](cmStep* a, cmStep* b) { return a->expectedEndTime(now) < b->expectedEndTime(now); });
    for (cmStep* m : members) {
        if (!do_test_schedule_with_requirements(m, method))
            return false;
        PreemptResourcesTracker::increaseRequirementsOnResourcesBy(m, method);
        // A suspended member keeps its place in its records' counts: its
        // share there is not required again for the next member.
        if (method == PreemptResourcesTracker::SUSPEND && m->realResourcesCharged && m->resourcesReleased) {
            const StepRecords recs = recordsOf(m);
            const int T = static_cast<int>(std::min<long long>(placed_tasks(m, false), INT_MAX));
            for (auto* r : {recs.user ? &recs.user->steps_running : nullptr,
                            recs.group ? &recs.group->steps_running : nullptr,
                            recs.uclass ? &recs.uclass->steps_running : nullptr,
                            recs.cls ? &recs.cls->steps_running : nullptr})
                if (r != nullptr)
                    r->increaseRequirement(-1);
            for (auto* r : {recs.user ? &recs.user->cur_total_tasks : nullptr,
                            recs.group ? &recs.group->cur_total_tasks : nullptr,
                            recs.uclass ? &recs.uclass->cur_total_tasks : nullptr,
                            recs.cls ? &recs.cls->cur_total_tasks : nullptr})
                if (r != nullptr)
                    r->increaseRequirement(-T);
        }
    }
    return true;
}
