#include "preempt/preempt_resources_tracker.h"

#include "cm/cm.h"
#include "foundation/concurrency/semaphore.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "hexaspan/cm_qx_machine.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "model/group_rec.h"
#include "model/user_rec.h"
#include "preempt/job_start_preempt_collection.h"
#include "records/job/credential.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/machine/node_machine_usage.h"
#include "records/machine/virtual_spaces.h"
#include "records/machine/kw_adapter.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_support.h"
#include "scheduler/top_dog.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int& vs)
{
    static const char* const fn = "static void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int&)";
    dprintfx(0, D_PERF_DETAIL_HI, "initializeVirtualResourcesFromVirtualSpace: Entered\n");
    cm* d = cm::thecm;
    if (d != nullptr) {
        for (auto& u : d->UserList) {
            u.second->steps_running.resetVirtual(vs);
            u.second->cur_total_tasks.resetVirtual(vs);
            for (auto& c : u.second->uclasses) {
                c.second->steps_running.resetVirtual(vs);
                c.second->cur_total_tasks.resetVirtual(vs);
            }
        }
        // The groups' per-class records keep no counts of their own.
        for (auto& g : d->GroupList) {
            g.second->steps_running.resetVirtual(vs);
            g.second->cur_total_tasks.resetVirtual(vs);
        }
        // The class index under "classpath" (read), given up before any
        // machine lock is taken.
        traced_read_lock(d->classpathLock, fn, "classpath");
        for (auto& c : d->classpath) {
            c.second->steps_running.resetVirtual(vs);
            c.second->num_init_avail.resetVirtual(vs);
            c.second->num_node_avail.resetVirtual(vs);
            c.second->cur_total_tasks.resetVirtual(vs);
        }
        traced_release(d->classpathLock, fn, "classpath");
        for (int i = 0; i < d->machinesByNumber.size(); i++) {
            cmMachine* m = d->machinesByNumber[i];
            if (m == nullptr)
                continue;
            m->writeLock(fn);
            m->steps_running.resetVirtual(vs);
            m->tasks_running.resetVirtual(vs);
            m->dstg_tasks_running.resetVirtual(vs);
            m->exclusive_use.resetVirtual(vs);
            m->steps_scheduled.resetVirtual(vs);
            m->reservation_occupancy.resetVirtual(vs);
            for (auto& r : m->runclasses)
                r.second.count.resetVirtual(vs);
            UiList<KwResource>::cursor_t rc = nullptr;
            for (KwResource* r = m->getFirstResource(rc); r != nullptr; r = m->getNextResource(rc))
                r->current().resetVirtual(vs);
            UiList<KwAdapter>::cursor_t ac = nullptr;
            // Every amount the adapter counts (its uses, exclusive uses,
            // windows and window memory; an adapter manager's members too).
            while (KwAdapter* a = m->adapters().next(ac))
                a->resetVirtual(vs);
            m->initializeAffinityVirtual(vs);
            m->writeUnlock(fn);
        }
        if (d->scheduler != nullptr)
            d->scheduler->idle_machines.resetVirtual(vs);
    }
    if (KwCluster* c = KwConfig::this_cluster) {
        UiList<KwResource>::cursor_t rc = nullptr;
        while (KwResource* r = c->floatingResources().next(rc))
            r->current().resetVirtual(vs);
    }
    if (cmQxMachine* qx = machineLine())
        qx->initializeVirtualResourcesFromVirtualSpace(vs);
    if (d != nullptr) {
        // Of the planned allocations only the top dogs keep an amount.
        for (int i = 0; i < d->resource_allocation_list.size(); i++)
            if (TopDog* td = dynamic_cast<TopDog*>(d->resource_allocation_list[i]))
                td->amount.resetVirtual(vs);
    }
    dprintfx(0, D_PERF_DETAIL_HI, "initializeVirtualResourcesFromVirtualSpace: Exiting\n");
}

// ---------------------------------------------------------------- requirements into the planning spaces

namespace {

bool is_coscheduled(cmStep* s) { return (s->stepVarsFlags() & StepVars::COSCHEDULE) != 0; }

// The coscheduled steps of the step's job: the negotiator's iteration,
// which passes over ended steps, or the plain one, which yields them all.
std::vector<cmStep*> coscheduled_steps(cmStep* s, bool skipEnded)
{
    std::vector<cmStep*> out;
    Job* j = s->job();
    if (j == nullptr)
        return out;
    UiLink<JobStep>* cur = nullptr;
    JobStep* js = skipEnded ? j->getFirstCoscheduleStep(cur) : j->Job::getFirstCoscheduleStep(cur);
    while (js != nullptr) {
        if (cmStep* c = dynamic_cast<cmStep*>(js))
            out.push_back(c);
        js = skipEnded ? j->getNextCoscheduleStep(cur) : j->Job::getNextCoscheduleStep(cur);
    }
    return out;
}

void apply_amount(ResourceAmount<int>& a, bool giveBack)
{
    if (giveBack)
        a.increaseVirtualResourcesByRequirements();
    else
        a.decreaseVirtualResourcesByRequirements();
}

void apply_amount(ResourceAmount<unsigned long long>& a, bool giveBack)
{
    if (giveBack)
        a.increaseVirtualResourcesByRequirements();
    else
        a.decreaseVirtualResourcesByRequirements();
}

void apply_machine(cmMachine* m, int kind, bool giveBack)
{
    if (giveBack)
        m->increaseVirtualResourcesByRequirements(kind);
    else
        m->decreaseVirtualResourcesByRequirements(kind);
}

bool first_time(std::set<std::string>& seen, const std::string& key) { return seen.insert(key).second; }

// TERMINATE always moves a step's adapters; the other methods only when
// preemption gives adapters back (PREEMPTION_SUPPORT 2).
bool adapters_take_part(PreemptResourcesTracker::_backfill_preempt_method method)
{
    return method == PreemptResourcesTracker::TERMINATE || isAdptPmpt();
}

void missing_record(const char* fn, const char* what, cmStep* s)
{
    dprintfx(D_ALWAYS, 0, "%s: Internal Error -- step %s has no %s; its amounts there are left as they are.\n", fn,
             s->id().chars(), what);
}

// The name of the step's user: its record's, else its job's credential's.
std::string owner_name(cmStep* s, const Scheduler::StepRecords& r)
{
    if (r.user != nullptr && r.user->name != nullptr)
        return r.user->name;
    Job* j = s->job();
    return j != nullptr && j->credential() != nullptr ? j->credential()->uname.chars() : "";
}

// One covered step's share: its execution machines and adapters (not on
// the scale-across main cluster), then its group, user-class and class
// records and its job queue daemon machine, each record once per call.
// One step meets each of its records once: the records' names are kept
// only when several steps are covered. A machine is known by its record,
// the one of its name.
struct CoverSets {
    bool several = false;
    std::set<const cmMachine*> machines;
    std::set<std::string> adapters, users, groups, userClasses, classes, schedds;
    bool firstOf(std::set<std::string>& seen, const char* key) { return !several || seen.insert(key).second; }
};

void apply_step(const char* fn, cmStep* s, PreemptResourcesTracker::_backfill_preempt_method method, int delta,
                bool giveBack, bool scaleAcrossMain, CoverSets& sets)
{
    if (!scaleAcrossMain) {
        UiList<Node>::cursor_t nc = nullptr;
        while (Node* n = s->nodes.next(nc)) {
            AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
            while (auto* a = n->machineList().associations.next(mc)) {
                cmMachine* m = dynamic_cast<cmMachine*>(a->object);
                if (m == nullptr)
                    continue;
                if (sets.machines.insert(m).second) {
                    apply_machine(m, cmMachine::CM_EXEC_MACHINE, giveBack);
                    const int before = m->virtuallyPreemptedStepCount;
                    m->virtuallyPreemptedStepCount += giveBack ? delta : -delta;
                    scheduler_support::planned_preemptions_changed(before, m->virtuallyPreemptedStepCount);
                    UiList<KwResource>::cursor_t rc = nullptr;
                    for (KwResource* r = m->getFirstResource(rc); r != nullptr; r = m->getNextResource(rc))
                        apply_amount(r->current(), giveBack);
                    m->moveAffinityRequirements(giveBack ? cmMachine::AFFINITY_VIRTUAL_INCREASE
                                                         : cmMachine::AFFINITY_VIRTUAL_DECREASE);
                }
                if (a->attribute == nullptr || !adapters_take_part(method))
                    continue;
                AttributedList<KwAdapter, KwAdapterUsage>::cursor_t uc = nullptr;
                while (auto* u = a->attribute->adapterUsages.associations.next(uc)) {
                    if (u->object == nullptr)
                        continue;
                    const std::string key = std::string(m->name.chars()) + ":" + u->object->adapterName().chars();
                    if (!first_time(sets.adapters, key))
                        continue;
                    // Its uses, exclusive uses, windows and window memory.
                    if (giveBack)
                        u->object->giveBackVirtual();
                    else
                        u->object->takeVirtual();
                }
            }
        }
    }
    // The step's records, each once per call: the user's, group's,
    // class-user's and class's steps and tasks (the class's free
    // initiators too on the scale-across main cluster).
    const Scheduler::StepRecords r = Scheduler::recordsOf(s);
    if (r.user == nullptr) {
        missing_record(fn, "user record", s);
    } else if (sets.firstOf(sets.users, r.user->name)) {
        apply_amount(r.user->steps_running, giveBack);
        apply_amount(r.user->cur_total_tasks, giveBack);
    }
    if (r.group == nullptr) {
        missing_record(fn, "group record", s);
    } else if (sets.firstOf(sets.groups, r.group->name)) {
        apply_amount(r.group->steps_running, giveBack);
        apply_amount(r.group->cur_total_tasks, giveBack);
    }
    // The class-user record is keyed by the user's name, which the job's
    // credential gives too: a missing user record leaves it applied.
    if (r.uclass == nullptr) {
        missing_record(fn, "class-user record", s);
    } else if (!sets.several ||
               first_time(sets.userClasses, std::string(s->className()) + ":" + owner_name(s, r))) {
        apply_amount(r.uclass->steps_running, giveBack);
        apply_amount(r.uclass->cur_total_tasks, giveBack);
    }
    if (r.cls == nullptr) {
        missing_record(fn, "class record", s);
    } else if (sets.firstOf(sets.classes, r.cls->name)) {
        apply_amount(r.cls->steps_running, giveBack);
        apply_amount(r.cls->cur_total_tasks, giveBack);
        if (scaleAcrossMain)
            apply_amount(r.cls->num_init_avail, giveBack);
    }
    cm* d = cm::thecm;
    cmMachine* schedd = d != nullptr ? d->scheddMachine(s) : nullptr;
    if (schedd == nullptr) {
        missing_record(fn, "job queue daemon machine", s);
    } else {
        if (sets.firstOf(sets.schedds, schedd->name.chars()))
            apply_machine(schedd, cmMachine::CM_SCHEDD_MACHINE, giveBack);
        schedd->rel_ref(fn);
    }
    if (s->topDog != nullptr)
        apply_amount(s->topDog->amount, giveBack);
    if (cmQxMachine* qx = PreemptResourcesTracker::machineLine(s)) {
        if (giveBack)
            qx->increaseVirtualResourcesByRequirements(s->qxPartition());
        else
            qx->decreaseVirtualResourcesByRequirements(s->qxPartition());
    }
}

void apply_requirements(const char* fn, const std::vector<cmStep*>& covered,
                        PreemptResourcesTracker::_backfill_preempt_method method, int delta, bool giveBack)
{
    dprintfx(0, D_PERF_DETAIL_HI,
             giveBack ? "increaseVirtualResourcesByRequirements: Entered\n"
                      : "decreaseVirtualResourcesByRequirements: Entered\n");
    KwCluster* cluster = KwConfig::this_cluster;
    const bool scaleAcrossMain = cluster != nullptr && cluster->isScaleAcrossMain();
    CoverSets sets;
    sets.several = covered.size() > 1;
    for (cmStep* c : covered)
        apply_step(fn, c, method, delta, giveBack, scaleAcrossMain, sets);
    if (cluster != nullptr) {
        UiList<KwResource>::cursor_t rc = nullptr;
        while (KwResource* r = cluster->floatingResources().next(rc))
            apply_amount(r->current(), giveBack);
    }
    dprintfx(0, D_PERF_DETAIL_HI,
             giveBack ? "increaseVirtualResourcesByRequirements: Exiting\n"
                      : "decreaseVirtualResourcesByRequirements: Exiting\n");
}

std::vector<cmStep*> covered_steps(cmStep* s, bool coscheduleGroup, bool skipEnded)
{
    if (coscheduleGroup && is_coscheduled(s))
        return coscheduled_steps(s, skipEnded);
    return std::vector<cmStep*>(1, s);
}

// The members the last group decrease for a step covered, by the step's
// identifier, so that the matching increase gives back those members and
// no others: one that ends in between is given back as it was taken, one
// that had ended before is not given back at all. A record is used once;
// one left from an earlier cycle (whose plan is gone) is not used.
struct GroupCover {
    long cycle;
    std::vector<std::string> ids;
};
std::mutex groupCoverLock;
std::map<std::string, GroupCover> groupCovers;

// The members a group decrease covers (the job's coscheduled steps, ended
// ones passed over), recorded for the matching increase.
std::vector<cmStep*> group_decrease_cover(cmStep* s, bool coscheduleGroup)
{
    std::vector<cmStep*> covered = covered_steps(s, coscheduleGroup, true);
    if (!coscheduleGroup || !is_coscheduled(s))
        return covered;
    const long cycle = virtual_spaces().startTime(0);
    GroupCover rec{cycle, {}};
    for (cmStep* c : covered)
        rec.ids.push_back(c->id().chars());
    std::lock_guard<std::mutex> hold(groupCoverLock);
    for (auto it = groupCovers.begin(); it != groupCovers.end();)
        it = it->second.cycle != cycle ? groupCovers.erase(it) : std::next(it);
    groupCovers[s->id().chars()] = rec;
    return covered;
}

// The members the matching group increase gives back: those its decrease
// recorded, found again among the job's coscheduled steps; every member
// when no decrease was recorded in this cycle.
std::vector<cmStep*> group_increase_cover(cmStep* s, bool coscheduleGroup)
{
    if (!coscheduleGroup || !is_coscheduled(s))
        return std::vector<cmStep*>(1, s);
    std::vector<cmStep*> all = coscheduled_steps(s, false);
    GroupCover rec{0, {}};
    bool found = false;
    {
        std::lock_guard<std::mutex> hold(groupCoverLock);
        auto it = groupCovers.find(s->id().chars());
        if (it != groupCovers.end()) {
            found = it->second.cycle == virtual_spaces().startTime(0);
            rec = it->second;
            groupCovers.erase(it);
        }
    }
    if (!found)
        return all;
    std::vector<cmStep*> out;
    for (cmStep* c : all)
        for (const std::string& id : rec.ids)
            if (id == c->id().chars()) {
                out.push_back(c);
                break;
            }
    return out;
}

const char* const decreaseFn = "static void PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(cmStep*, "
                               "PreemptResourcesTracker::_backfill_preempt_method, int, Boolean)";
const char* const increaseFn = "static void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep*, "
                               "PreemptResourcesTracker::_backfill_preempt_method, int, Boolean)";

void by_requirements(const std::vector<cmStep*>& covered, PreemptResourcesTracker::_backfill_preempt_method method,
                     int delta, bool giveBack)
{
    apply_requirements(giveBack ? increaseFn : decreaseFn, covered, method, delta, giveBack);
}

// Resets the requirement layer for every covered step, then adds each one's
// share.
void fill_requirements(const std::vector<cmStep*>& covered, PreemptResourcesTracker::_backfill_preempt_method method)
{
    for (cmStep* c : covered)
        PreemptResourcesTracker::initializeRequirementsOnResources(c, method);
    for (cmStep* c : covered)
        PreemptResourcesTracker::increaseRequirementsOnResourcesBy(c, method);
}

// The adapter usages of the covered steps that are booked in the current
// plan, taken off the requirement layer: their bookings count them there.
void leave_out_booked(const std::vector<cmStep*>& covered)
{
    for (cmStep* c : covered) {
        UiList<Node>::cursor_t nc = nullptr;
        while (Node* n = c->nodes.next(nc)) {
            AttributedList<KwMachine, NodeMachineUsage>::cursor_t mc = nullptr;
            while (auto* a = n->machineList().associations.next(mc)) {
                if (a->attribute == nullptr)
                    continue;
                AttributedList<KwAdapter, KwAdapterUsage>::cursor_t uc = nullptr;
                while (auto* u = a->attribute->adapterUsages.associations.next(uc)) {
                    KwAdapter* ad = u->object;
                    const KwAdapterUsage* use = u->attribute;
                    if (ad != nullptr && use != nullptr && !use->charged && use->plannedIn != 0 &&
                        use->plannedIn == ad->planGeneration)
                        ad->removeRequirement(*use);
                }
            }
        }
    }
}

void by_step(cmStep* s, PreemptResourcesTracker::_backfill_preempt_method method, bool coscheduleGroup, bool giveBack,
             bool bookedCounted)
{
    const VirtualSpaceTable& t = virtual_spaces();
    const int first = t.currentFirst, last = t.currentLast;
    dprintfx(D_NEGOTIATE, 0, giveBack ? "BF PR: VR +V%d..%d(%s by %s)\n" : "BF PR: VR -V%d..%d(%s by %s)\n", first, last,
             s->id().chars(), PreemptResourcesTracker::toString(method));
    if (first > last)
        return;
    // The increase fills the requirement layer with the members it gives
    // back: those the matching decrease took.
    const std::vector<cmStep*> covered =
        giveBack ? group_increase_cover(s, coscheduleGroup) : group_decrease_cover(s, coscheduleGroup);
    fill_requirements(covered, method);
    if (bookedCounted)
        leave_out_booked(covered);
    by_requirements(covered, method, first == 0 ? 1 : 0, giveBack);
}

// The steps the container's last decrease covered, found again among the
// job's coscheduled steps (a step that left the job is not given back);
// every coscheduled step when no decrease was recorded.
std::vector<cmStep*> recorded_cover(StartingCMStepContainer* c)
{
    if (!is_coscheduled(c->step))
        return std::vector<cmStep*>(1, c->step);
    if (c->extraCovered.empty())
        return coscheduled_steps(c->step, false);
    std::vector<cmStep*> out;
    for (cmStep* s : coscheduled_steps(c->step, false))
        for (const string& id : c->extraCovered)
            if (strcmp(id.chars(), s->id().chars()) == 0) {
                out.push_back(s);
                break;
            }
    return out;
}

// held: the extra set aside is moved over the current range as it was
// taken (its cover and its victims' kept shares), and the container's
// record of it stays as it is; nothing moves while none is set aside.
void by_extra(StartingCMStepContainer* c, PreemptResourcesTracker::_backfill_preempt_method method, bool giveBack,
              bool held = false)
{
    static const char* const fn = "PreemptResourcesTracker::VirtualResourcesByExtra";
    const VirtualSpaceTable& t = virtual_spaces();
    const int first = t.currentFirst, last = t.currentLast;
    dprintfx(D_NEGOTIATE, 0, giveBack ? "BF PR: VR +eV%d..%d(%s by %s)\n" : "BF PR: VR -eV%d..%d(%s by %s)\n", first,
             last, c->step->id().chars(), PreemptResourcesTracker::toString(method));
    if (first > last || (held && !c->extraHeld))
        return;
    // The extra is set aside once and given back once: a second decrease
    // would take it twice, an increase without one would give back what
    // was never taken.
    if (!held && giveBack != c->extraHeld) {
        dprintfx(D_ALWAYS, 0,
                 giveBack ? "BF PR: Internal Error -- the extra of step %s is not set aside; nothing is given back.\n"
                          : "BF PR: Internal Error -- the extra of step %s is set aside already; it is not taken again.\n",
                 c->step->id().chars());
        return;
    }
    std::vector<cmStep*> covered;
    if (giveBack || held) {
        covered = recorded_cover(c);
    } else {
        covered = covered_steps(c->step, true, true);
        c->extraCovered.clear();
        for (cmStep* s : covered)
            c->extraCovered.push_back(s->id());
        // Each direct victim's share as it stands now, kept for the give
        // back: by then a victim that has ended holds no machine.
        c->clearExtraVictims();
        for (auto& dep : c->directDependencies) {
            PreemptPendingCMStepContainer* v = *dep;
            StartingCMStepContainer::VictimShare kept{v->step, v->getPreemptMethod(),
                                                      PreemptResourcesTracker::shareOf(v->step)};
            v->step->get_ref(fn);
            for (PreemptResourcesTracker::ShareEntry& e : kept.share)
                e.machine->get_ref(fn);
            c->extraVictims.push_back(kept);
        }
    }
    fill_requirements(covered, method);
    for (const StartingCMStepContainer::VictimShare& v : c->extraVictims)
        PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(v.step, v.method, v.share);
    apply_requirements(fn, covered, method, 0, giveBack);
    if (held)
        return;
    c->extraHeld = !giveBack;
    if (giveBack)
        c->clearExtraVictims();
}

void with_locking_by_step(cmStep* s, PreemptResourcesTracker::_backfill_preempt_method method, bool giveBack)
{
    static const char* const fn = "PreemptResourcesTracker::VirtualResourcesWithLockingBy";
    cmQxMachine* qx = PreemptResourcesTracker::machineLine();
    s->readLock(fn);
    const std::vector<cmMachine*> locked = PreemptResourcesTracker::lockMachinesOfStep(s);
    if (qx != nullptr)
        traced_write_lock(qx->contextSemaphore(), fn, "qx_machine.lock");
    if (giveBack)
        PreemptResourcesTracker::increaseVirtualResourcesBy(s, method, false);
    else
        PreemptResourcesTracker::decreaseVirtualResourcesBy(s, method, false);
    if (qx != nullptr)
        traced_release(qx->contextSemaphore(), fn, "qx_machine.lock");
    PreemptResourcesTracker::unlockMachinesOfStep(locked);
    s->unlock(fn);
}

void with_locking_by_extra(StartingCMStepContainer* c, PreemptResourcesTracker::_backfill_preempt_method method,
                           cmStep* caller, bool giveBack, bool held = false)
{
    static const char* const fn = "PreemptResourcesTracker::VirtualResourcesWithLockingByExtra";
    cmQxMachine* qx = PreemptResourcesTracker::machineLine();
    c->lock_step(caller);
    c->lock_p_steps(caller);
    const std::vector<cmMachine*> locked = PreemptResourcesTracker::lockMachinesOfStep(c->step);
    if (qx != nullptr)
        traced_write_lock(qx->contextSemaphore(), fn, "qx_machine.lock");
    by_extra(c, method, giveBack, held);
    if (qx != nullptr)
        traced_release(qx->contextSemaphore(), fn, "qx_machine.lock");
    PreemptResourcesTracker::unlockMachinesOfStep(locked);
    c->unlock_p_steps(caller);
    c->unlock_step(caller);
}

PreemptResourcesTracker::_backfill_preempt_method method_of(StartingCMStepContainer* c)
{
    return static_cast<PreemptResourcesTracker::_backfill_preempt_method>(c->preemptMethod);
}

}  // namespace

void PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(cmStep* s, _backfill_preempt_method method,
                                                                     int preemptedStepDelta, bool coscheduleGroup)
{
    by_requirements(group_decrease_cover(s, coscheduleGroup), method, preemptedStepDelta, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep* s, _backfill_preempt_method method,
                                                                     int preemptedStepDelta, bool coscheduleGroup)
{
    by_requirements(group_increase_cover(s, coscheduleGroup), method, preemptedStepDelta, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* s, _backfill_preempt_method method, bool coscheduleGroup,
                                                         bool bookedCounted)
{
    by_step(s, method, coscheduleGroup, false, bookedCounted);
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* s, _backfill_preempt_method method, bool coscheduleGroup,
                                                         bool bookedCounted)
{
    by_step(s, method, coscheduleGroup, true, bookedCounted);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* s, _backfill_preempt_method method)
{
    with_locking_by_step(s, method, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep* s, _backfill_preempt_method method)
{
    with_locking_by_step(s, method, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* c, _backfill_preempt_method method)
{
    by_extra(c, method, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* c, _backfill_preempt_method method)
{
    by_extra(c, method, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* c)
{
    by_extra(c, method_of(c), false);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* c)
{
    by_extra(c, method_of(c), true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c,
                                                                         _backfill_preempt_method method, cmStep* caller)
{
    with_locking_by_extra(c, method, caller, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c,
                                                                         _backfill_preempt_method method, cmStep* caller)
{
    with_locking_by_extra(c, method, caller, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* caller)
{
    with_locking_by_extra(c, method_of(c), caller, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* caller)
{
    with_locking_by_extra(c, method_of(c), caller, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByHeldExtra(StartingCMStepContainer* c,
                                                                             _backfill_preempt_method method)
{
    with_locking_by_extra(c, method, nullptr, false, true);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByHeldExtra(StartingCMStepContainer* c,
                                                                             _backfill_preempt_method method)
{
    with_locking_by_extra(c, method, nullptr, true, true);
}
