#include "scheduler/cluster_availability_preempt_space.h"

#include <algorithm>

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "model/cm_step.h"
#include "preempt/job_start_preempt_collection.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/job/step_vars.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/hard.h"
#include "scheduler/resource_updating_cm_step_container.h"
#include "scheduler/resource_updating_container_list.h"
#include "scheduler/resource_updating_starting_cm_step_container.h"
#include "scheduler/top_dog.h"

namespace {

const char* rule_letter(int kind) { return kind == 0 ? "A" : "E"; }

// The top dogs planned within the current range whose step the rule
// names, in the plan's order.
void top_dogs_in_the_way(cmStep* s, std::vector<ResourceUpdatingContainer*>& out)
{
    cm* d = cm::thecm;
    if (d == nullptr)
        return;
    SimpleVector<ResourceAllocation*>& list = d->resource_allocation_list;
    for (int i = 0; i < list.size(); i++) {
        TopDog* td = dynamic_cast<TopDog*>(list[i]);
        if (td == nullptr || td->step == s)
            continue;
        cmStep* t = td->step;
        int kind = 1, method = 0;
        if (td->amount.getVirtual() == 0) {
            dprintfx(D_FULLDEBUG, 0, "BF PR: retrieveResourceContainers() skip td step %s !interfere\n", t->id().chars());
        } else if (!s->getPreemptRuleForStep(t, kind, method)) {
            dprintfx(D_FULLDEBUG, 0, "BF PR: retrieveResourceContainers() skip td step %s !preempt_rule\n",
                     t->id().chars());
        } else if (method == PreemptResourcesTracker::SUSPEND && !t->suspendable) {
            dprintfx(D_FULLDEBUG, 0, "BF PR: retrieveResourceContainers() skip non-suspendable td step %s\n",
                     t->id().chars());
        } else if (t->stepVarsFlags() & StepVars::SCALE_ACROSS) {
            dprintfx(D_FULLDEBUG, 0, "BF PR: retrieveResourceContainers() skip scale-across step %s\n", t->id().chars());
        } else {
            out.push_back(td->createResourceUpdatingContainer());
            dprintfx(D_NEGOTIATE, 0, "BF PR:   - %s(t) is in %s rule for current step and interferes.\n",
                     t->id().chars(), rule_letter(kind));
        }
    }
}

// The starts waiting in the collection that the rule names, in the
// collection's order, from V0 to their expected end.
void waiting_starts(cmStep* s, long t0, std::vector<ResourceUpdatingContainer*>& out)
{
    for (StartingCMStepContainer* c : JobStartPreemptCollection::theInstance()->startingList) {
        cmStep* w = c->step;
        if (w == nullptr || w == s)
            continue;
        const int flags = w->stepVarsFlags();
        int kind = 1, method = 0;
        const char* skip = nullptr;
        unsigned int high = 0;
        if (flags & StepVars::SCALE_ACROSS)
            skip = "BF PR: retrieveResourceContainers() skip scale-across step %s\n";
        else if (flags & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND))
            skip = "BF PR: retrieveResourceContainers() skip data staging-across step %s\n";
        else if (w->state() == Step::REMOVE_PENDING)
            skip = "BF PR: retrieveResourceContainers() skip remove-pending step %s\n";
        else if (!w->isStepPreemptable())
            skip = "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n";
        else if (!w->reservation_id.empty()) {
            skip = "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n";
            high = D_RESERVATION_HI;   // of the reservation category too
        } else if (!s->getPreemptRuleForStep(w, kind, method))
            skip = "BF PR: retrieveResourceContainers() skip starting step %s which is not in preempt rule\n";
        else if (method == PreemptResourcesTracker::SUSPEND && !w->suspendable)
            skip = "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n";
        if (skip != nullptr) {
            dprintfx(D_FULLDEBUG, high, skip, w->id().chars());
            continue;
        }
        out.push_back(new ResourceUpdatingStartingCMStepContainer(c, t0, w->expectedEndTime(t0)));
        dprintfx(D_NEGOTIATE, 0, "BF PR:   - %s(s) is in %s rule for current step\n", w->id().chars(),
                 rule_letter(kind));
    }
}

// The method under which a victim's share counts as gone: suspend (rule
// method 0) of a plain candidate frees what a suspended step gives up; the
// other methods, and a candidate already ending (it is not ordered: the
// start waits for its end), free all.
int tracker_method(cmStep* victim, int ruleMethod)
{
    const int st = victim->state();
    const bool ending = st == Step::COMPLETE_PENDING || st == Step::REMOVE_PENDING || st == Step::VACATE_PENDING;
    return ruleMethod == 0 && !ending ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
}

}  // namespace

ClusterAvailabilityPreemptSpace::~ClusterAvailabilityPreemptSpace() = default;

void ClusterAvailabilityPreemptSpace::retrieveResourceContainers()
{
    static const char* const fn = "void ClusterAvailabilityPreemptSpace::retrieveResourceContainers()";
    if (containers != nullptr) {
        for (ResourceUpdatingContainer* c : *containers)
            delete c;
        containers->clear();
    } else {
        containers = new std::vector<ResourceUpdatingContainer*>();
    }
    if (step != nullptr) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: computing P_s for %s:\n", step->id().chars());
        const long t0 = virtual_spaces().startTime(0);
        top_dogs_in_the_way(step, *containers);
        waiting_starts(step, t0, *containers);
        // A step holds its machines until its hard end, its fudge and 5
        // seconds (one second from now when that is past), as the cycle's
        // availability space has it: in a later planning space its share is
        // back already.
        // The members of a coscheduled set come together and make one
        // candidate, a list of their holders in the set's order.
        ResourceUpdatingContainerList* group = nullptr;
        Job* groupJob = nullptr;
        if (scheduler != nullptr)
            for (cmStep* v : scheduler->preemptionCandidates(step)) {
                const long long e = static_cast<long long>(v->expected_end_time) + v->topDogFudge + 5;
                const long end = e > 2147483647LL ? 2147483647L : (e <= t0 ? t0 + 1 : static_cast<long>(e));
                int kind = 1, rule = 0;
                step->getPreemptRuleForStep(v, kind, rule);
                const int method = tracker_method(v, rule);
                auto* held = new ResourceUpdatingCMStepContainer(v, t0, end, method);
                if (!(v->stepVarsFlags() & StepVars::COSCHEDULE)) {
                    group = nullptr;
                    containers->push_back(held);
                } else {
                    if (group == nullptr || groupJob != v->job()) {
                        group = new ResourceUpdatingContainerList(t0, end);
                        groupJob = v->job();
                        containers->push_back(group);
                    }
                    group->expectedEndTime = std::max(group->expectedEndTime, end);
                    group->append(held);
                }
                dprintfx(D_NEGOTIATE, 0, "BF PR:   - %s(r,%s) in %s rule, using %s\n", v->id().chars(),
                         v->stateName(), rule_letter(kind),
                         PreemptResourcesTracker::toString(
                             static_cast<PreemptResourcesTracker::_backfill_preempt_method>(method)));
                v->rel_ref(fn);
            }
    }
    containerCount = static_cast<int>(containers->size());
    noContainers = containerCount == 0;
    dprintfx(D_NEGOTIATE, 0, "BF PR: ClusterAvailabilityPreemptSpace - |P_s| = %d\n", containerCount);
}

void ClusterAvailabilityPreemptSpace::printResourceContainers() { printHolders(); }
