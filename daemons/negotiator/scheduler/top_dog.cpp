#include "scheduler/top_dog.h"

#include <algorithm>

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "model/class_rec.h"
#include "model/cm_machine.h"
#include "model/cm_step.h"
#include "preempt/preempt_resources_tracker.h"
#include "records/job/step_vars.h"
#include "records/machine/virtual_spaces.h"
#include "scheduler/cluster_availability_v_space.h"
#include "scheduler/hard.h"
#include "scheduler/resource_updating_top_dog_container.h"

namespace {

// Each machine the step's nodes are planned on, per node in usage order:
// a machine two nodes use comes twice.
template <class F>
void for_each_planned_machine(cmStep* s, F f)
{
    Vector<cmMachine*> machines(0, 5);
    Vector<int> tasks(0, 5);
    s->machineTasks(machines, tasks);
    for (int i = 0; i < machines.size(); i++)
        f(machines[i]);
}

// A coscheduled job's primary step leaves its class's top-dog count alone.
bool counted_for_class(cmStep* s)
{
    return !((s->stepVarsFlags() & StepVars::COSCHEDULE) && !s->coscheduleNonPrimary) && s->class_rec != nullptr;
}

}  // namespace

TopDog::TopDog(cmStep* s)
    : step(s), amount(AMOUNT_USED), consideredAt(0), persistent(false)
{
    zeroAmount();
    // One top dog's presence: what the step takes where it is planned.
    amount.increaseRequirement(1);
    step->get_ref(nullptr);
    step->topDog = this;
}

TopDog::~TopDog()
{
    if (step->topDog == this)
        step->topDog = nullptr;
    step->rel_ref(nullptr);
}

long TopDog::expectedEndTime()
{
    return step->expectedEndTime(getStartTime());
}

ResourceUpdatingContainer* TopDog::createResourceUpdatingContainer()
{
    return new ResourceUpdatingTopDogContainer(this, PreemptResourcesTracker::TERMINATE);
}

void TopDog::zeroAmount()
{
    const int last = virtual_spaces().count() - 1;
    amount.setReal(0, last);
}

void TopDog::recordUsage()
{
    cm* d = cm::thecm;
    // Built before the top dog is listed: a space built afterwards would
    // hold the listed top dog already and take its container twice.
    ClusterAvailabilityVSpace* space = d->getClusterAvailabilityVSpace();
    d->resource_allocation_list.insert(this);
    for_each_planned_machine(step, [this](cmMachine* m) { m->topDogs.push_back(this); });
    if (counted_for_class(step))
        step->class_rec->top_dogs++;
    zeroAmount();
    if (ResourceUpdatingContainer* c = createResourceUpdatingContainer())
        space->addResourceContainer(c);
    step->topDog = this;
}

void TopDog::removeUsage()
{
    cm* d = cm::thecm;
    SimpleVector<ResourceAllocation*>& list = d->resource_allocation_list;
    for (int i = 0; i < list.size(); i++)
        if (list[i] == this) {
            list.fast_remove(i);
            break;
        }
    for_each_planned_machine(step, [this](cmMachine* m) {
        m->topDogs.erase(std::remove(m->topDogs.begin(), m->topDogs.end(), this), m->topDogs.end());
    });
    if (counted_for_class(step))
        step->class_rec->top_dogs--;
    ClusterAvailabilityVSpace* space = d->getClusterAvailabilityVSpace();
    space->removeFoundContainer(space->findTopDogContainer(this),
                                "ERROR: TopDog::removeUsage() did not find %s in CAS\n",
                                "BF PR: %s (td) removed from CAS\n", step->id().chars());
    if (step->topDog == this)
        step->topDog = nullptr;
}

int TopDog::preempt()
{
    removeUsage();
    Hard* h = cm::thecm != nullptr ? dynamic_cast<Hard*>(cm::thecm->scheduler) : nullptr;
    if (h == nullptr || !h->isEmptyVirtualSpace(virtualSpace))
        return 0;
    return h->removeVirtualSpace(virtualSpace);
}

void TopDog::emptyMachineLists()
{
    for_each_planned_machine(step, [](cmMachine* m) { m->topDogs.clear(); });
}
