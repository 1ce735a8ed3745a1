// The backfill scheduler's preemption search: for a waiting step that
// found no place now, the fewest running, pending, starting, resuming or
// ending holders whose going lets it start, and the hand-over of the step
// and its victims to the job-start collection.
//
// The candidates its class's PREEMPT_CLASS rule names are, in this order:
// the top dogs planned within its run, the starts waiting in the job-start
// collection, and the steps on the machines the step may use that may be
// preempted (an ending one is not ordered: the start waits for its end);
// the victim order ranks them (JobSortHeuristic). Counting the candidates
// 0..i as gone gives their share back to the planning spaces each holds
// it in, through their availability holders: a step's from V0 to its hard
// end + 5, a waiting start's extra from V0 to its expected end, a top
// dog's from its own space to its end. A waiting start or a top dog of the prefix
// goes at once, untried: the start leaves the collection
// (preemptStartingCMStep) and loses its plan when Idle, the top dog leaves
// the plan and its start is computed again once the step is registered;
// each gets its history line (ST, TD). A binary search,
// each probe a placement (Hard::schedule_step) over that state, finds the
// shortest prefix that lets the step start; the step is booked on the
// machines found for it. Then, in victim order, each victim of the prefix
// but the last is kept when the step still fits there with that victim's
// share held as the requirement (Hard::test_schedule_with_requirements, no
// placement), except a victim under an ALL rule that holds a machine the
// step takes: it goes untried. Every trial is undone: on a false result
// the planning spaces are as they were.
//
// A coscheduled set is placed, tested and booked whole: its victims must
// free room for every member, its top dogs go together, and a suspended
// set resumes only when every member has room again.
//
// A suspended (Preempted) step searches too: it is tried where it stands
// (no machines chosen, nothing booked), its kept victims are tried under
// SUSPEND, and an ALL victim on one of its own machines goes untried; its
// history gets its resume line once the victims are chosen.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "foundation/concurrency/timer.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "preempt/job_sort_heuristic.h"
#include "preempt/job_start_preempt_collection.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/job/step_schedule_result.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/accumulator.h"
#include "scheduler/cluster_availability_preempt_space.h"
#include "scheduler/hard.h"
#include "scheduler/machine_allocation.h"
#include "scheduler/resource_updating_cm_step_container.h"
#include "scheduler/resource_updating_container_list.h"
#include "scheduler/resource_updating_starting_cm_step_container.h"
#include "scheduler/resource_updating_top_dog_container.h"
#include "scheduler/top_dog.h"
#include "records/job/step_vars.h"

namespace {

// How a step stands as a candidate: a plain one holds its share and goes
// by its rule's method; an ending one (being completed, removed or
// vacated) gives everything back on its own once it has gone.
enum Candidacy { NOT_A_CANDIDATE, PLAIN, ENDING };

Candidacy candidacy(cmStep* v)
{
    switch (v->state()) {
    case Step::RUNNING:
    case Step::PENDING:
    case Step::STARTING:
    case Step::RESUME_PENDING:
        return PLAIN;
    case Step::COMPLETE_PENDING:
    case Step::REMOVE_PENDING:
    case Step::VACATE_PENDING:
        return v->realResourcesCharged && !v->resourcesReleased ? ENDING : NOT_A_CANDIDATE;
    default:
        return NOT_A_CANDIDATE;
    }
}

// The limits that stop the step, for the victim order: its user's and
// group's running steps and tasks (their records' counts over the current
// range, which the placement's own limits read) and its job queue
// daemon's scheduled steps.
JobSortLimits sort_limits(Hard& h, cmStep* s)
{
    JobSortLimits out;
    const Scheduler::Limits l = Scheduler::limitsOf(s);
    const Scheduler::StepUsage u = h.usageOf(s);
    out.userSteps.limit = l.userMaxjobs;
    out.userSteps.count = u.user.steps;
    out.groupSteps.limit = l.groupMaxjobs;
    out.groupSteps.count = u.group.steps;
    out.userTasks.limit = l.userMaxTasks;
    out.userTasks.count = u.user.tasks;
    out.groupTasks.limit = l.groupMaxTasks;
    out.groupTasks.count = u.group.tasks;
    // A job queue daemon's limit of 0 is none, as the admission reads it.
    if (cmMachine* schedd = cm::thecm != nullptr ? cm::thecm->scheddMachine(s) : nullptr) {
        if (schedd->workingMaxJobsScheduled > 0)
            out.scheddSteps.limit = schedd->workingMaxJobsScheduled;
        schedd->rel_ref("sort_limits");
    }
    out.scheddSteps.count = u.schedd.steps;
    return out;
}

// A candidate of the search: its availability holder (the space's) and
// whether its share counts as gone now.
struct Holder {
    ResourceUpdatingContainer* container = nullptr;
    bool given = false;
    // Preempted during the search: its share stays given back.
    bool gone = false;
};

// The step a holder of P_s stands for.
cmStep* step_of(ResourceUpdatingContainer* c)
{
    switch (c->type()) {
    case ResourceUpdatingContainer::CM_STEP:
        return static_cast<ResourceUpdatingCMStepContainer*>(c)->step;
    case ResourceUpdatingContainer::STARTING_CM_STEP:
        return static_cast<ResourceUpdatingStartingCMStepContainer*>(c)->startingContainer->step;
    case ResourceUpdatingContainer::TOP_DOG:
        return static_cast<ResourceUpdatingTopDogContainer*>(c)->topDog->step;
    case ResourceUpdatingContainer::LIST: {
        // A coscheduled set: its first member, a step or a waiting start,
        // stands for it.
        auto* list = static_cast<ResourceUpdatingContainerList*>(c);
        if (list->containers.empty())
            return nullptr;
        ResourceUpdatingContainer* first = list->containers.front();
        if (first->type() == ResourceUpdatingContainer::CM_STEP ||
            first->type() == ResourceUpdatingContainer::STARTING_CM_STEP)
            return step_of(first);
        dprintfx(D_ALWAYS, 0, "BF PR: ERROR - StepPosition constructor received LIST with RUC of unsupported type!\n");
        return nullptr;
    }
    default:
        dprintfx(D_ALWAYS, 0, "BF PR: ERROR - StepPosition constructor received RUC of unsupported type!\n");
        return nullptr;
    }
}

// The running or pending steps a step or set holder stands for, each
// with its tracker method: the step, or every member of the set. A set
// member that holds for something else is left out, and said so with the
// line given (when one is).
std::vector<std::pair<cmStep*, int>> victims_of(ResourceUpdatingContainer* c, const char* notAStep = nullptr)
{
    std::vector<std::pair<cmStep*, int>> out;
    if (c->type() == ResourceUpdatingContainer::CM_STEP) {
        auto* held = static_cast<ResourceUpdatingCMStepContainer*>(c);
        out.emplace_back(held->step, held->preemptMethod);
    } else if (c->type() == ResourceUpdatingContainer::LIST) {
        for (ResourceUpdatingContainer* m : static_cast<ResourceUpdatingContainerList*>(c)->containers)
            if (m->type() == ResourceUpdatingContainer::CM_STEP) {
                auto* held = static_cast<ResourceUpdatingCMStepContainer*>(m);
                out.emplace_back(held->step, held->preemptMethod);
            } else if (notAStep != nullptr) {
                dprintfx(D_ALWAYS, 0, "%s", notAStep);
            }
    }
    return out;
}

// Whether a set holder has a member that holds for something else than
// a step.
bool has_other_member(ResourceUpdatingContainer* c)
{
    if (c->type() != ResourceUpdatingContainer::LIST)
        return false;
    for (ResourceUpdatingContainer* m : static_cast<ResourceUpdatingContainerList*>(c)->containers)
        if (m->type() != ResourceUpdatingContainer::CM_STEP)
            return true;
    return false;
}

}  // namespace

std::vector<cmStep*> Hard::preemptionCandidates(cmStep* s)
{
    static const char* const fn = "std::vector<cmStep*> Hard::preemptionCandidates(cmStep*)";
    std::vector<cmStep*> out;
    cm* d = cm::thecm;
    if (d == nullptr)
        return out;
    JobStartPreemptCollection* coll = JobStartPreemptCollection::theInstance();
    // A coscheduled set is placed whole: a machine any member may use may
    // free room for it, and no member is a candidate of its own set.
    const std::vector<cmStep*> members = s->coscheduledSet();
    std::set<cmStep*> seen(members.begin(), members.end());
    std::set<Job*> groups;
    // Whether a step is a candidate, passed over (it holds nothing), or
    // refused (it holds resources it may not give up for the step).
    enum Check { TAKEN, PASSED_OVER, REFUSED };
    auto check = [&](cmStep* v) {
        // A victim already being preempted for another start, or a start
        // still waiting in the collection, is not taken again.
        const char* skip = nullptr;
        unsigned int high = 0;
        Check out = REFUSED;
        if (v->waitingToStart != 0) {
        } else if (v->mplID() < 0 || v->resourcesReleased) {
            // Being suspended, or suspended: it holds nothing to give up.
            out = PASSED_OVER;
            dprintfx(D_FULLDEBUG, 0, "BF PR: retrieveResourceContainers() skip %s step %s mpl=%d resPr=%s\n",
                     v->stateName(), v->id().chars(), v->mplID(), v->resourcesReleased ? "T" : "F");
        } else if (!v->isStepPreemptable()) {
            skip = "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n";
        } else if (!v->reservation_id.empty()) {
            skip = "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n";
            high = D_RESERVATION_HI;
        } else if (coll->findPreemptPendingStep(v) != coll->preemptPendingSet.end()) {
            skip = "BF PR: retrieveResourceContainers() skip on preempt list step %s\n";
        } else if (candidacy(v) != NOT_A_CANDIDATE) {
            int kind = 1, method = 0;
            if (!s->getPreemptRuleForStep(v, kind, method)) {
                out = REFUSED;
            } else if (method == PreemptResourcesTracker::SUSPEND && !v->suspendable) {
                skip = "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n";
            } else {
                out = TAKEN;
            }
        } else {
            out = PASSED_OVER;
            // An ending step that gave its resources back goes unsaid.
            if (!v->resourcesReleased)
                dprintfx(D_FULLDEBUG, 0, "BF PR: retrieveResourceContainers() skip %s step %s\n", v->stateName(),
                         v->id().chars());
        }
        if (skip != nullptr)
            dprintfx(D_FULLDEBUG, high, skip, v->id().chars());
        return out;
    };
    for (int i = 0; i < d->machinesByNumber.size(); i++) {
        cmMachine* m = d->machinesByNumber[i];
        if (m == nullptr || !(m->stateFlags & cmMachine::ON_SERVERPATH))
            continue;
        // A machine every member's map rules out frees nothing for it.
        bool usable = false;
        for (cmStep* member : members) {
            const int* mt = member->max_machine_tasks.find(m->machine_number);
            usable = usable || mt == nullptr || *mt > 0;
        }
        if (!usable)
            continue;
        std::vector<cmStep*> here;
        m->lockMachine(fn);
        for (auto& e : m->machineSteps) {
            if (seen.insert(e.second).second) {
                e.second->get_ref(fn);
                here.push_back(e.second);
            }
        }
        m->unlockMachine(fn);
        for (cmStep* v : here) {
            if (!(v->stepVarsFlags() & StepVars::COSCHEDULE)) {
                if (check(v) == TAKEN)
                    out.push_back(v);
                else
                    v->rel_ref(fn);
                continue;
            }
            // A coscheduled set is one candidate: its members that hold
            // resources go together, wherever they run, or none does when
            // one of them may not be preempted. Its members are not
            // looked at again.
            const bool first = groups.insert(v->job()).second;
            std::vector<cmStep*> group;
            bool refused = false;
            for (cmStep* member : first ? v->coscheduledSet() : std::vector<cmStep*>()) {
                seen.insert(member);
                const Check c = check(member);
                refused = refused || c == REFUSED;
                if (c == TAKEN) {
                    member->get_ref(fn);
                    group.push_back(member);
                }
            }
            v->rel_ref(fn);
            for (cmStep* member : group) {
                if (refused)
                    member->rel_ref(fn);
                else
                    out.push_back(member);
            }
        }
    }
    return out;
}

bool Hard::schedule_step_using_preemption(cmStep* s)
{
    static const char* const fn = "bool Hard::schedule_step_using_preemption(cmStep*)";
    dprintfx(0, D_PERF_HI, "schedule_step_using_preemption: Entered\n");
    dprintfx(D_NEGOTIATE, 0, "BF PR: schedule_step_using_preemption(%s)\n", s->id().chars());
    if (!s->reservation_id.empty()) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT. %s is bound to reservation; preemption disabled for it.\n",
                 s->id().chars());
        dprintfx(0, D_PERF_HI, "schedule_step_using_preemption: Exiting(%d)\n", __LINE__);
        return false;
    }
    if (!s->canPreempt()) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT. %s has no preempt rules defined.\n", s->id().chars());
        dprintfx(0, D_PERF_HI, "schedule_step_using_preemption: Exiting(%d)\n", __LINE__);
        return false;
    }
    // The phase and the range set here stay after the call, whatever its
    // result: the step's decision goes on over the spaces it interferes
    // with.
    VirtualSpaceTable& vs = virtual_spaces();
    StepScheduleResult::_current_schedule_phase = vs.currentFirst == 0 ? 3 : 4;
    dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT. Will preemption help?\n");
    vs.setCurrentRange(vs.currentFirst, computeLastInterferingVirtualSpace(s));
    // The candidates are read, and a waiting start among them preempted,
    // with the collection's lock held for write: the pass's read share is
    // traded for it before the first is read, and back after the last
    // change.
    JobStartPreemptCollection* coll = JobStartPreemptCollection::theInstance();
    coll->lock.v();
    coll->lock.p();
    ClusterAvailabilityPreemptSpace space;
    space.scheduler = this;
    space.setStep(s);
    space.initialize();
    space.printResourceContainers();
    std::vector<cmStep*> cands;
    std::vector<Holder> holders;
    for (int i = 0; i < space.containerCount; i++) {
        ResourceUpdatingContainer* c = space.at(i);
        cmStep* v = step_of(c);
        if (v == nullptr)
            continue;
        v->get_ref(fn);
        cands.push_back(v);
        holders.emplace_back();
        holders.back().container = c;
    }
    auto finish = [&](bool result, int line) {
        holders.clear();
        for (cmStep* c : cands)
            c->rel_ref(fn);
        coll->lock.v();
        coll->lock.pr();
        dprintfx(0, D_PERF_HI, "schedule_step_using_preemption: Exiting(%d)\n", line);
        return result;
    };
    if (cands.empty()) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT. There is nothing to be preempted.\n");
        return finish(false, __LINE__);
    }
    const int n = static_cast<int>(cands.size());
    int trials = 0, placements = 0;
    // holders[i].given: candidate i's share counts as gone now.
    auto set_given = [&](int i, bool on) {
        Holder& h = holders[i];
        if (h.given == on || h.gone)
            return;
        if (on)
            h.container->increaseVirtualResources();
        else
            h.container->decreaseVirtualResources();
        h.given = on;
    };
    // Candidates 0..last gone, the others held.
    auto move_to = [&](int last) {
        for (int i = n - 1; i > last; i--)
            set_given(i, false);
        for (int i = 0; i <= last; i++)
            set_given(i, true);
    };
    auto fits = [&]() {
        trials++;
        placements++;
        Accumulator* acc = schedule_step(s, 0);
        clear_reasons();
        const bool found = acc != nullptr;
        delete acc;
        return found;
    };
    auto restore = [&]() { move_to(-1); };

    // The limits the victim order weighs are read before any candidate is
    // given back: the records' counts move with the candidates, and a
    // user at its limit through its own candidates would read as below it.
    const JobSortLimits limits = sort_limits(*this, s);
    move_to(n - 1);
    if (!fits()) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT. If P_s is preempted, still no solution.\n");
        restore();
        return finish(false, __LINE__);
    }
    dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT. Preemption helps!!!!\n");
    // The order does not change what is given back: every candidate is
    // gone now, whatever its place.
    JobSortHeuristic order(s, &cands, limits);
    {
        std::vector<cmStep*> before = cands;
        order.sort();
        std::vector<Holder> sorted(n);
        for (int i = 0; i < n; i++) {
            int from = static_cast<int>(std::find(before.begin(), before.end(), cands[i]) - before.begin());
            sorted[i] = std::move(holders[from]);
        }
        holders.swap(sorted);
    }
    // The first prefix end in [0, n - 1) that fits; n - 1 is known to.
    int lo = 0, hi = n - 1;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        move_to(mid);
        if (fits())
            hi = mid;
        else
            lo = mid + 1;
    }
    const int b = lo;
    move_to(b);
    // The step's place with the prefix gone is booked in the plan (its
    // nodes carry the machines); a victim under an ALL rule that holds one
    // of them goes without a trial.
    Accumulator* acc = schedule_step(s, 0);
    trials++;
    placements++;
    clear_reasons();
    if (acc == nullptr) {
        dprintfx(D_ALWAYS, 0, "BF PR: ERROR: Computational inconsistency at schedule_step_using_preemption(%s)\n",
                 s->id().chars());
        restore();
        return finish(false, __LINE__);
    }
    // A suspended step is placed nowhere: it resumes on the machines it
    // holds, unbooked, and its history says it resumes.
    const bool resuming = s->state() == Step::PREEMPTED;
    if (resuming) {
        record_resume(s);
    } else {
        virtual_assign_step(s, acc);
    }
    delete acc;
    // Whether the step still fits on those machines with candidate i held:
    // its share as the requirement beside what the plan holds. A
    // coscheduled set is tested whole, on every member's machines.
    const std::vector<cmStep*> members = s->coscheduledSet();
    // Whether the victim holds a machine the step (a member of its set)
    // now runs or is booked on.
    auto shares_machines = [&](cmStep* victim) {
        for (cmStep* m : members)
            if (m->sharesMachinesWithStep(victim))
                return true;
        return false;
    };
    auto reset_members = [&]() {
        for (cmStep* m : members)
            PreemptResourcesTracker::initializeRequirementsOnResources(m, PreemptResourcesTracker::SUSPEND);
    };
    auto fits_keeping = [&](int i) {
        trials++;
        PreemptResourcesTracker::MachineSet locked;
        PreemptResourcesTracker::lockMachinesOf(s, &locked, true);
        reset_members();
        // A coscheduled victim set is kept whole: every member's share.
        const std::vector<std::pair<cmStep*, int>> kept = victims_of(
            holders[i].container,
            "BF PR: ERROR - minimization is enabled only for CM_STEPs. Should never get here (1)!\n");
        for (const auto& k : kept) {
            PreemptResourcesTracker::lockMachinesOf(k.first, &locked, false);
            PreemptResourcesTracker::increaseRequirementsOnResourcesBy(k.first, k.second);
            dprintfx(D_NEGOTIATE, 0, "BF PR: req=%s, cur=%s\n", k.first->id().chars(), s->id().chars());
        }
        const bool ok = test_schedule_with_requirements(
            s, resuming ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE);
        for (const auto& k : kept)
            PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(k.first, k.second);
        reset_members();
        PreemptResourcesTracker::unlockMachinesOf(&locked);
        return ok;
    };
    const int now = static_cast<int>(Timer::now());
    const int until = static_cast<int>(s->expectedEndTime(now));
    // The top dogs preempted, whose start is computed again at the end.
    std::vector<cmStep*> replan;
    // A top dog goes: its share counts as gone for good (given back now
    // when it was still held, or was never a candidate), its history says
    // TD, it leaves the plan and its step loses its planned place.
    auto drop_top_dog = [&](TopDog* td) {
        cmStep* t = td->step;
        t->get_ref(fn);
        int j = 0;
        while (j < n && !(holders[j].container->type() == ResourceUpdatingContainer::TOP_DOG &&
                          static_cast<ResourceUpdatingTopDogContainer*>(holders[j].container)->topDog == td))
            j++;
        if (j < n) {
            set_given(j, true);
            holders[j].gone = true;
            holders[j].container->active = false;
            static_cast<ResourceUpdatingTopDogContainer*>(holders[j].container)->topDog = nullptr;
        } else {
            std::unique_ptr<ResourceUpdatingContainer> c(td->createResourceUpdatingContainer());
            c->increaseVirtualResources();
        }
        t->writeLock(fn);
        t->recordPreemptionEvent(s->id().chars(), now, until, 0, 3);
        t->unlock(fn);
        dprintfx(D_NEGOTIATE, 0, "PMPT LOG: PREEMPT. top-dog %s preempted by %s.\n", t->id().chars(), s->id().chars());
        // Its planning space goes with it when nothing else begins there:
        // the ranges follow the later spaces' new numbers.
        const int at = td->virtualSpace;
        const int first = vs.currentFirst, last = vs.currentLast;
        const int removed = td->preempt();
        delete td;
        // Within the table: the space removed may have been the last.
        auto follow = [&](int k) { return std::max(0, std::min(removed && k > at ? k - 1 : k, vs.count() - 1)); };
        const int newFirst = follow(first);
        vs.setCurrentRange(newFirst, std::max(newFirst, follow(last)));
        if (t->state() == Step::IDLE) {
            t->writeLock(fn);
            virtual_unassign_single_step(t);
            t->unlock(fn);
        }
        t->rel_ref(fn);
    };
    // Minimization: in victim order keep each victim the step fits beside;
    // the last one still to go is never tried. A victim kept holds its
    // share in the plan again for the trials after it. A waiting start or
    // a top dog of the prefix goes at once.
    int toGo = b + 1;
    std::vector<cmStep*> victims;
    for (int i = 0; i <= b; i++) {
        Holder& h = holders[i];
        cmStep* v = cands[i];
        if (h.gone)
            continue;   // a top dog gone with its coscheduled set
        // A holder that goes is inactive; its step's history says what it
        // was (2 starting, 3 top dog).
        const int kind = h.container->type();
        auto goes = [&](int condition) {
            h.gone = true;
            h.container->active = false;
            v->writeLock(fn);
            v->recordPreemptionEvent(s->id().chars(), now, until, 0, condition);
            v->unlock(fn);
        };
        if (kind == ResourceUpdatingContainer::STARTING_CM_STEP) {
            auto* held = static_cast<ResourceUpdatingStartingCMStepContainer*>(h.container);
            coll->preemptStartingCMStep(held->startingContainer);
            held->startingContainer = nullptr;
            goes(2);
            dprintfx(D_FULLDEBUG, 0, "PMPT LOG: PREEMPT. starting step %s preempted by %s.\n", v->id().chars(),
                     s->id().chars());
            if (v->state() == Step::IDLE) {
                v->writeLock(fn);
                virtual_unassign_step(v);
                v->unlock(fn);
            }
            continue;
        }
        if (kind == ResourceUpdatingContainer::TOP_DOG) {
            // A coscheduled set's top dogs go together, also those after
            // the prefix or outside P_s, and the set is planned again once.
            TopDog* own = static_cast<ResourceUpdatingTopDogContainer*>(h.container)->topDog;
            std::vector<TopDog*> set;
            if (v->stepVarsFlags() & StepVars::COSCHEDULE) {
                const std::vector<cmStep*> group = v->coscheduledSet();
                for (int j = 0; j < n; j++)
                    if (holders[j].container->type() == ResourceUpdatingContainer::TOP_DOG && !holders[j].gone &&
                        std::find(group.begin(), group.end(), cands[j]) != group.end())
                        set.push_back(static_cast<ResourceUpdatingTopDogContainer*>(holders[j].container)->topDog);
                for (cmStep* m : group)
                    if (m->topDog != nullptr && std::find(set.begin(), set.end(), m->topDog) == set.end())
                        set.push_back(m->topDog);
            } else {
                set.push_back(own);
            }
            for (TopDog* td : set)
                drop_top_dog(td);
            cmStep* planned = v->coscheduledSet().front();
            if (std::find(replan.begin(), replan.end(), planned) == replan.end()) {
                planned->get_ref(fn);
                replan.push_back(planned);
            }
            continue;
        }
        // A set stands for its first member, which holds for a step.
        if (kind == ResourceUpdatingContainer::LIST) {
            const auto& list = static_cast<ResourceUpdatingContainerList*>(h.container)->containers;
            const int first = list.empty() ? -1 : list.front()->type();
            if (first != ResourceUpdatingContainer::CM_STEP) {
                dprintfx(D_ALWAYS, 0,
                         "BF PR: ERROR - schedule_step_using_preemption received LIST with RUC of unsupported type=%d!\n",
                         first);
                continue;
            }
        }
        int rule = 1, method = 0;
        s->getPreemptRuleForStep(v, rule, method);
        // A coscheduled victim set goes, or is kept, whole.
        const std::vector<std::pair<cmStep*, int>> group = victims_of(h.container);
        bool untried = false;
        for (const auto& g : group)
            untried = untried || (rule == 0 && shares_machines(g.first));
        if (rule == 0 && !untried && has_other_member(h.container)) {
            dprintfx(D_ALWAYS, 0, "BF PR: ERROR - minimization is enabled only for CM_STEPs\n");
            untried = true;
        }
        if (toGo > 1 && !untried && fits_keeping(i)) {
            set_given(i, false);
            toGo--;
            for (const auto& g : group)
                dprintfx(D_FULLDEBUG, 0, "PMPT LOG: step %s will not be preempted\n", g.first->id().chars());
            continue;
        }
        victims_of(h.container, "BF PR: ERROR - minimization is enabled only for CM_STEPs. Should never get here (2)!\n");
        for (const auto& g : group) {
            victims.push_back(g.first);
            dprintfx(D_FULLDEBUG, 0, "PMPT LOG: step %s will be preempted\n", g.first->id().chars());
        }
    }
    dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT. |P_s|=%d, preempt=%d, binary search=%d, minimization=%d, savings=%d\n", n,
             toGo, b + 1, b + 1 - toGo, n - toGo);
    lastPreemptionTrials = trials;
    lastPreemptionPlacements = placements;
    // The victims still running hold their share again until they have
    // really gone.
    restore();
    std::vector<cmStep*> none;
    coll->addStartingCMStep(s, victims, none);
    // Each victim's history says who took its place and until when; the
    // release listing follows.
    for (cmStep* v : victims) {
        v->writeLock(fn);
        v->recordPreemptionEvent(s->id().chars(), now, until, 0, 0);
        v->log_preempted_resources();
        v->unlock(fn);
        dprintfx(D_NEGOTIATE, 0, "PMPT LOG: PREEMPT. step %s preempted by %s.\n", v->id().chars(), s->id().chars());
    }
    for (cmStep* t : replan) {
        if (compute_top_dog_start_time(t) != nullptr)
            dprintfx(D_NEGOTIATE, 0, "BF PR: Future start time successfully recomputed for top-dog %s\n",
                     t->id().chars());
        else
            dprintfx(D_ALWAYS, 0, "BF PR: ERROR: After preempting top-dog %s, can't recompute its future start time!!\n",
                     t->id().chars());
        t->rel_ref(fn);
    }
    return finish(true, __LINE__);
}

bool Hard::preempted_step_may_resume(cmStep* s)
{
    static const char* const fn = "bool Hard::preempted_step_may_resume(cmStep*)";
    // A suspended step resumes where it stands, on every machine it holds,
    // each of them up. A coscheduled set resumes whole or waits whole:
    // every member must have given its share back.
    const std::vector<cmStep*> members = s->coscheduledSet();
    std::vector<cmMachine*> machines;
    for (cmStep* m : members) {
        if (m->state() != Step::PREEMPTED || !m->resourcesReleased) {
            if (m != s)
                dprintfx(D_NEGOTIATE, 0, "BF PR: preempted step %s cannot resume yet: coschedule step %s is %s.\n",
                         s->id().chars(), m->id().chars(), m->stateName());
            return false;
        }
        for (cmMachine* mach : PreemptResourcesTracker::machinesOf(m))
            if (std::find(machines.begin(), machines.end(), mach) == machines.end())
                machines.push_back(mach);
    }
    if (machines.empty())
        return false;
    for (cmMachine* m : machines) {
        m->lockMachine(fn);
        const bool up = (m->stateFlags & cmMachine::ON_SERVERPATH) && (m->stateFlags & cmMachine::STARTD_UP);
        m->unlockMachine(fn);
        if (!up) {
            dprintfx(D_NEGOTIATE, 0, "BF PR: preempted step %s cannot resume yet: machine %s is down.\n", s->id().chars(),
                     m->name.chars());
            return false;
        }
    }
    return true;
}

bool Hard::preempted_step_fits(cmStep* s)
{
    // What the step gave up (its initiators, exclusive use and preemptable
    // resources) must be free again on its machines over the current
    // range; nothing of the trial stays in the requirement layer. The
    // members of a set are tested in turn, each one's share counted in the
    // requirement layer for the next (a machine two members share must
    // hold both); the records' counts kept their places at suspension and
    // are not asked again.
    const std::vector<cmStep*> members = s->coscheduledSet();
    PreemptResourcesTracker::MachineSet locked;
    PreemptResourcesTracker::lockMachinesOf(s, &locked, true);
    for (cmStep* m : members)
        PreemptResourcesTracker::initializeRequirementsOnResources(m, PreemptResourcesTracker::SUSPEND);
    const bool room = test_schedule_with_requirements(s, PreemptResourcesTracker::SUSPEND);
    for (cmStep* m : members)
        PreemptResourcesTracker::initializeRequirementsOnResources(m, PreemptResourcesTracker::SUSPEND);
    PreemptResourcesTracker::unlockMachinesOf(&locked);
    if (!room)
        dprintfx(D_NEGOTIATE, 0, "BF PR: preempted step %s cannot resume yet: its machines have no room for it.\n",
                 s->id().chars());
    return room;
}

void Hard::record_resume(cmStep* s, int plannedAt)
{
    static const char* const fn = "void Hard::record_resume(cmStep*, int)";
    const int now = static_cast<int>(Timer::now());
    for (cmStep* m : s->coscheduledSet()) {
        m->writeLock(fn);
        m->recordPreemptionEvent("N/A", now, plannedAt < 0 ? now : plannedAt, 1, 1);
        m->unlock(fn);
    }
}
