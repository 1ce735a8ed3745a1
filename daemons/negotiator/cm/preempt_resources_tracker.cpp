#include "cm/preempt_resources_tracker.h"

#include <algorithm>

#include "cm/cm_machine.h"
#include "cm/cm_step.h"
#include "foundation/log/kw_debug.h"

std::vector<cmMachine*> PreemptResourcesTracker::machinesOf(cmStep* s)
{
    Vector<cmMachine*> machines(0, 5);
    Vector<int> tasks(0, 5);
    s->machineTasks(machines, tasks);
    std::vector<cmMachine*> out;
    for (int i = 0; i < machines.size(); i++) {
        if (machines[i] == nullptr) {
            dprintfx(D_ALWAYS, 0, "BF PR: step %s has a node usage without a machine; it is skipped.\n", s->id().chars());
            continue;
        }
        out.push_back(machines[i]);
    }
    std::sort(out.begin(), out.end(), [](cmMachine* a, cmMachine* b) { return a->machineNumber < b->machineNumber; });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void PreemptResourcesTracker::lockMachinesOf(cmStep* s, std::vector<cmMachine*>& locked)
{
    static const char* const fn = "static void PreemptResourcesTracker::lockMachinesOf(cmStep*, ...)";
    locked = machinesOf(s);
    for (cmMachine* m : locked)
        m->lockMachine(fn);
}

void PreemptResourcesTracker::unlockMachinesOf(std::vector<cmMachine*>& locked)
{
    static const char* const fn = "static void PreemptResourcesTracker::unlockMachinesOf(...)";
    for (cmMachine* m : locked)
        m->unlockMachine(fn);
    locked.clear();
}

int PreemptResourcesTracker::decreaseRealResourcesBy(cmStep* s, int method)
{
    if (method != ASSIGN_STEP || s->realResourcesCharged)
        return 0;
    Vector<cmMachine*> machines(0, 5);
    Vector<int> tasks(0, 5);
    s->machineTasks(machines, tasks);
    const char* cls = s->className();
    const int exclusive = s->nodeUsage == Step::NOT_SHARED || s->nodeUsage == Step::SLICE_NOT_SHARED;
    for (int i = 0; i < machines.size(); i++) {
        if (machines[i] == nullptr)
            continue;
        machines[i]->chargeInitiators(cls, tasks[i]);
        machines[i]->exclusive_use += exclusive;
    }
    s->realResourcesCharged = 1;
    return 1;
}
