/*
 * Reorders a list of candidate steps in place for one step that wants to preempt, blending several
 * rankings at random. The JobSortHeuristic constructor wraps the candidates in StepPosition
 * objects and adds a sorter for each limit or resource the step would exceed, plus two general
 * ones. sort() lets each sorter rank the positions, then repeatedly picks a sorter at random and
 * takes its best step not yet taken. The sorters share the StepPosition objects, so the chosen
 * flag set through one is seen by the others. Construction must come before sort(), with the
 * candidate list left unchanged in between.
 */
#include "preempt/job_sort_heuristic.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_config.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "records/job/job.h"
#include "records/job/node.h"
#include "records/job/step_vars.h"
#include "records/job/task.h"
#include "records/machine/kw_cluster.h"
#include "records/machine/kw_resource.h"

// Tie-break used when weights are equal. The smaller value goes first: fewer preempts, then the
// lower preemptStart, then the lower id. For example, a step with preempts 1 precedes one with
// preempts 2 whatever their start values. The id comparison keeps the result deterministic for
// steps that tie on both numbers.
bool greater_than_heuristic_2(cmStep* a, cmStep* b)
{
    if (a->preempts != b->preempts)
        return a->preempts < b->preempts;
    if (a->preemptStart != b->preemptStart)
        return a->preemptStart < b->preemptStart;
    return strcmpx(a->id().chars(), b->id().chars()) < 0;
}

// Sums the per-machine task counts that machineTasks reports, so a step with 4 tasks on one
// machine and 2 on another weighs 6.
int step_tasks_held(cmStep* s)
{
    Vector<cmMachine*> machines;
    Vector<int> tasks;
    s->machineTasks(machines, tasks);
    int total = 0;
    for (int i = 0; i < tasks.size(); i++)
        total += tasks[i];
    return total;
}

int step_machines_held(cmStep* s)
{
    int n = 0;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* node = s->nodes.next(nc))
        n += node->machineCount();
    return n;
}

// Minimum demand rather than current holding: a node with minInstances 3 and 4 initiators adds 12.
// The constructor compares this total with the task limits and multiplies it by per-task resource
// counts.
int step_tasks_needed(cmStep* s)
{
    int n = 0;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* node = s->nodes.next(nc))
        n += node->minInstances * node->initiatorCount(0);
    return n;
}

// Counts instances without their initiators, to match the machine counts NumberNodes_Sorter uses
// as weights.
int step_instances_needed(cmStep* s)
{
    int n = 0;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* node = s->nodes.next(nc))
        n += node->minInstances;
    return n;
}

// ---- sorters ----

StepSorterImpl::StepSorterImpl(cmStep* s, const std::vector<StepPosition*>& p, int required, bool initiators)
    : StepSorter(s, p), req(required), step_weight(p.size(), 0)
{
    // Without this flag the weights stay 0 until a derived class fills them. They are indexed by
    // pos->index, not by place in positions, so sorting does not detach a weight from its step.
    if (initiators) {
        for (StepPosition* pos : positions)
            step_weight[pos->index] = pos->step != nullptr ? step_tasks_held(pos->step) : 0;
    }
}

void StepSorterImpl::sort()
{
    // The call through *this reaches the derived class's ordering, which must be a strict weak
    // ordering or std::sort has undefined behaviour.
    std::sort(positions.begin(), positions.end(), [this](StepPosition* a, StepPosition* b) { return (*this)(a, b); });
}

// Diagnostic check of the ordering, returning the number of violations found. It is cubic in the
// number of positions.
int StepSorterImpl::analyze()
{
    for (StepPosition* p : positions)
        dprintfx(D_ALWAYS, 0, "BF PR: analyze; %s step_weight[%d] = %s preempts = %d preemptStart = %d\n",
                 p->step->id().chars(), p->index, getWeightString(p).c_str(), p->step->preempts, p->step->preemptStart);
    int broken = 0;
    for (StepPosition* i : positions) {
        // A strict ordering may not place an element before itself.
        if ((*this)(i, i))
            broken++;
        // Transitivity: i before pj and pj before pk must imply i before pk. As k starts at j, pj
        // is at or ahead of pk in the current order.
        for (size_t j = 0; j < positions.size(); j++) {
            for (size_t k = j; k < positions.size(); k++) {
                StepPosition* pj = positions[j];
                StepPosition* pk = positions[k];
                if ((*this)(i, pj) && (*this)(pj, pk) && !(*this)(i, pk)) {
                    dprintfx(D_ALWAYS, 0, "BF PR: analyze; SWO broken! %d > %d > %d but %d !> %d\n", i->index,
                             pj->index, pk->index, i->index, pk->index);
                    broken++;
                }
            }
        }
    }
    return broken;
}

bool Global_initiators_Sorter::operator()(StepPosition* a, StepPosition* b)
{
    int wa = step_weight[a->index];
    int wb = step_weight[b->index];
    // Equal weights fall back to the tie-break. Testing a != b first keeps an element from ever
    // preceding itself.
    if (wa == wb)
        return a != b && greater_than_heuristic_2(a->step, b->step);
    return greater_than_heuristic(req, wa, wb);
}

void Global_partition_Sorter::sort()
{
    // Turns the yes/no test of the derived class into weights of 1 or 0, which must be in place
    // before the base sort starts comparing.
    for (StepPosition* p : positions)
        step_weight[p->index] = (*this)(p) ? 1 : 0;
    StepSorterImpl::sort();
}

bool UserRec_stepsRunning_Sorter::operator()(StepPosition* p) { return p->step->user_rec == step->user_rec; }

bool GroupRec_stepsRunning_Sorter::operator()(StepPosition* p) { return p->step->group_rec == step->group_rec; }

bool Machine_stepsScheduled_Sorter::operator()(StepPosition* p)
{
    Job* mine = step->job();
    Job* theirs = p->step->job();
    // A missing job on either side means no match, so such a step gets weight 0.
    return mine != nullptr && theirs != nullptr && mine->scheddHost() == theirs->scheddHost();
}

bool ALL_ENOUGH_Sorter::operator()(StepPosition* p)
{
    int kind = 1;
    // kind starts at a nonzero value, so a step matches only if the lookup succeeds and kind ends
    // up 0.
    return step->getPreemptRuleForStep(p->step, kind) && kind == 0;
}

namespace {

// Owners first (the preempting step's own user or group), then weights:
// a strict weak ordering over any mix of owners.
template <class Owner>
bool owner_first(Global_initiators_Sorter& s, StepPosition* a, StepPosition* b, Owner owner)
{
    bool oa = owner(a->step) == owner(s.step);
    bool ob = owner(b->step) == owner(s.step);
    if (oa != ob)
        return oa;
    // Reached when both steps or neither belong to the owner. The qualified name bypasses virtual
    // dispatch; a plain s(a, b) would re-enter the derived operator and recurse without end.
    return s.Global_initiators_Sorter::operator()(a, b);
}

} // namespace

bool UserRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b)
{
    return owner_first(*this, a, b, [](cmStep* s) { return s->user_rec; });
}

bool GroupRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b)
{
    return owner_first(*this, a, b, [](cmStep* s) { return s->group_rec; });
}

// Passes false so the base skips the task counts, then uses machines held as the weight.
NumberNodes_Sorter::NumberNodes_Sorter(cmStep* s, const std::vector<StepPosition*>& p, int required)
    : Global_initiators_Sorter(s, p, required, false)
{
    for (StepPosition* pos : positions)
        step_weight[pos->index] = pos->step != nullptr ? step_machines_held(pos->step) : 0;
}

// Returns the count from the first task that names the resource; later tasks are not added. A
// missing resource or a count that is zero, negative or not numeric gives 0.
unsigned long long step_resource_per_task(cmStep* s, const char* resource)
{
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* node = s->nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        while (Task* t = node->tasks.next(tc))
            for (int i = 0; i < t->resourceNames.size() && i < t->resourceCounts.size(); i++)
                if (strcmpx(t->resourceNames[i].chars(), resource) == 0) {
                    long long n = strtoll(t->resourceCounts[i].chars(), nullptr, 10);
                    return n > 0 ? static_cast<unsigned long long>(n) : 0;
                }
    }
    return 0;
}

KwResource_floating_Sorter::KwResource_floating_Sorter(cmStep* s, const std::vector<StepPosition*>& p, int required,
                                                       const std::string& resource, unsigned long long missing)
    : StepSorterImpl(s, p, required, true), name(resource), shortfall(missing), step_weight64(p.size(), 0)
{
    // The base constructor has already put tasks held in step_weight, so 4 tasks at 3 units each
    // give 12. Clamping at 0 stops a negative count from becoming a huge unsigned weight.
    for (StepPosition* pos : positions)
        if (pos->step != nullptr)
            step_weight64[pos->index] = step_resource_per_task(pos->step, name.c_str()) *
                                        static_cast<unsigned long long>(std::max(0, step_weight[pos->index]));
}

bool KwResource_floating_Sorter::operator()(StepPosition* a, StepPosition* b)
{
    unsigned long long wa = step_weight64[a->index];
    unsigned long long wb = step_weight64[b->index];
    if (wa == wb)
        return a != b && greater_than_heuristic_2(a->step, b->step);
    return greater_than_heuristic(shortfall, wa, wb);
}

namespace {

// The task whose requirements stand for the step's: the first that is not
// the master task, else the first of all.
Task* representative_task(cmStep* s)
{
    Task* first = nullptr;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* node = s->nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        while (Task* t = node->tasks.next(tc)) {
            if (first == nullptr)
                first = t;
            if (!t->isMaster())
                return t;
        }
    }
    return first;
}

}  // namespace

// ---- the heuristic ----

JobSortHeuristic::JobSortHeuristic(cmStep* s, std::vector<cmStep*>* c, const JobSortLimits& limits)
    : step(s), candidates(c), rng(static_cast<unsigned int>(time(nullptr)))
{
    // Fewer than two candidates need no ordering. positions and sorters stay empty, and sort()
    // makes the same test before using them.
    if (candidates == nullptr || candidates->size() < 2)
        return;
    positions.reserve(candidates->size());
    for (size_t i = 0; i < candidates->size(); i++)
        positions.push_back(new StepPosition((*candidates)[i], static_cast<int>(i)));
    dprintfx(D_FULLDEBUG, 0, "BF PR: JSH for %s:\n", s->id().chars());
    // A coscheduled step is ranked by the preempt rule alone; limits and resources are not looked
    // at.
    if (s->stepVarsFlags() & StepVars::COSCHEDULE) {
        sorters.push_back(new ALL_ENOUGH_Sorter(s, positions));
        return;
    }
    int need = step_tasks_needed(s);
    dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - Need in total %d initiators\n", need);
    // A negative limit means no limit. A count equal to the limit already counts as reached, since
    // one more step would pass it.
    auto reached = [](const JobSortLimits::Limit& l) { return l.limit >= 0 && l.count >= l.limit; };
    if (reached(limits.userSteps)) {
        dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - too many user_rec->steps_running\n");
        sorters.push_back(new UserRec_stepsRunning_Sorter(s, positions));
    }
    if (reached(limits.groupSteps)) {
        dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - too many group_rec->steps_running\n");
        sorters.push_back(new GroupRec_stepsRunning_Sorter(s, positions));
    }
    if (reached(limits.scheddSteps)) {
        dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - too many cm_machine->steps_scheduled\n");
        sorters.push_back(new Machine_stepsScheduled_Sorter(s, positions));
    }
    // Computed in 64 bits: a limit near INT_MAX must not wrap.
    auto beyond = [need](const JobSortLimits::Limit& l) -> long long {
        if (l.limit < 0)
            return 0;
        // Need minus the room left. With need 8, limit 10 and count 6 the room is 4, so 4 tasks
        // must be freed; zero or less means the step fits.
        return static_cast<long long>(need) - (static_cast<long long>(l.limit) - l.count);
    };
    long long n = beyond(limits.userTasks);
    if (n > 0) {
        dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - too many user_rec->cur_total_tasks (need %d more)\n", static_cast<int>(n));
        sorters.push_back(new UserRec_tasksRunning_Sorter(s, positions, static_cast<int>(n)));
    }
    n = beyond(limits.groupTasks);
    if (n > 0) {
        dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - too many group_rec->cur_total_tasks (need %d more)\n", static_cast<int>(n));
        sorters.push_back(new GroupRec_tasksRunning_Sorter(s, positions, static_cast<int>(n)));
    }
    // The floating resources the step asks more of than is free now.
    KwCluster* cl = KwConfig::this_cluster;
    Task* t = representative_task(s);
    for (int i = 0; cl != nullptr && t != nullptr && i < t->resourceNames.size() && i < t->resourceCounts.size(); i++) {
        KwResource* r = dynamic_cast<KwResource*>(cl->getResource(t->resourceNames[i].chars(), 0));
        const long long count = strtoll(t->resourceCounts[i].chars(), nullptr, 10);
        if (r == nullptr || count <= 0)
            continue;
        const unsigned long long want = static_cast<unsigned long long>(std::max(0, need)) * static_cast<unsigned long long>(count);
        const unsigned long long used = r->current().getVirtual();
        // Usage above the total yields 0 instead of wrapping the unsigned subtraction. With need 4
        // and count 3, want is 12; a total of 20 with 15 used leaves 5, so the sorter gets a
        // shortfall of 7.
        const unsigned long long available = used > r->total ? 0 : r->total - used;
        if (available >= want)
            continue;
        dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - too many KwResource(%s) used (need %lld, but %lld is available)\n",
                 r->name.chars(), static_cast<long long>(want), static_cast<long long>(available));
        sorters.push_back(new KwResource_floating_Sorter(s, positions, need, r->name.chars(), want - available));
    }
    // Tested before the two general sorters are added, as the list is never empty afterwards.
    if (sorters.empty())
        dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - no global constraints found\n");
    sorters.push_back(new ALL_ENOUGH_Sorter(s, positions));
    sorters.push_back(new NumberNodes_Sorter(s, positions, step_instances_needed(s)));
}

JobSortHeuristic::~JobSortHeuristic()
{
    // The sorters and positions are owned here; the candidate vector and its steps are not.
    for (StepSorter* s : sorters)
        delete s;
    for (StepPosition* p : positions)
        delete p;
}

void JobSortHeuristic::sort()
{
    if (candidates == nullptr || candidates->size() < 2)
        return;
    dprintfx(D_FULLDEBUG, 0, "BF PR: JSH - sorting %d steps for each of %d resource(s)\n",
             static_cast<int>(positions.size()), static_cast<int>(sorters.size()));
    std::vector<std::vector<StepPosition*>::iterator> cursors;
    for (StepSorter* s : sorters) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: JSH - StepSorter = %s\n", s->sorterName().c_str());
        s->sort();
        // Taken after the sort, so the cursor starts at this sorter's best step.
        cursors.push_back(s->begin());
    }
    std::vector<StepPosition*> result;
    result.reserve(positions.size());
    size_t k = sorters.size();
    while (result.size() < positions.size() && k > 0) {
        // Sorters 0 to k-1 are still active and equally likely to be picked, so no single
        // constraint dictates the whole order.
        size_t i = k == 1 ? 0 : std::uniform_int_distribution<size_t>(0, k - 1)(rng);
        // Skips steps already taken through another sorter. If one ranks 2, 0, 1 and another 0, 1,
        // 2, alternating picks give 2, then 0, then 1, as the first passes over 0.
        while (cursors[i] != sorters[i]->end() && (*cursors[i])->chosen)
            ++cursors[i];
        if (cursors[i] == sorters[i]->end()) {
            // Exhausted: the last active sorter takes its place.
            k--;
            if (i != k) {
                // Sorter and cursor move together, because cursors[i] is only valid for the
                // sequence of sorters[i].
                std::swap(sorters[i], sorters[k]);
                std::swap(cursors[i], cursors[k]);
            }
            continue;
        }
        (*cursors[i])->chosen = true;
        result.push_back(*cursors[i]);
        ++cursors[i];
    }
    // Steps that no sorter supplied go last in their original order, so result still holds each
    // candidate exactly once.
    for (StepPosition* p : positions) {
        if (!p->chosen) {
            p->chosen = true;
            result.push_back(p);
        }
    }
    // Each candidate is named as its container names itself: by its step.
    for (size_t i = 0; i < result.size(); i++) {
        (*candidates)[i] = result[i]->step;
        dprintfx(D_FULLDEBUG, 0, "BF PR: JSH [%d] = %s\n", static_cast<int>(i), result[i]->step->id().chars());
    }
}
