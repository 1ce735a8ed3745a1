// The bookkeeping of the resources a step holds or takes, for the backfill
// scheduler: static operations only. This release keeps the real layer of
// a step's machines: the step's distinct machines are locked once each,
// in machine-number order (after the step's lock, as the lock order
// wants), and the step's tasks are charged to them.
#ifndef VORAX_DAEMONS_NEGOTIATOR_CM_PREEMPT_RESOURCES_TRACKER_H
#define VORAX_DAEMONS_NEGOTIATOR_CM_PREEMPT_RESOURCES_TRACKER_H

#include <vector>

class cmMachine;
class cmStep;

class PreemptResourcesTracker {
public:
    enum _backfill_preempt_method { SUSPEND = 0, TERMINATE = 1, ASSIGN_STEP = 2, ASSIGN_SUSPENDED_STEP = 3 };

    // The step's machines, each once, in machine-number order.
    static std::vector<cmMachine*> machinesOf(cmStep* s);
    // Locks (and marks) them; unlockMachinesOf releases them in the same
    // order. A machine of a null entry is logged and skipped.
    static void lockMachinesOf(cmStep* s, std::vector<cmMachine*>& locked);
    static void unlockMachinesOf(std::vector<cmMachine*>& locked);
    // Charges what the step takes on its machines (ASSIGN_STEP): per node
    // usage its tasks in the run class and the machine's running tasks,
    // and the exclusive use of a not-shared step; sets the step's "counts
    // charged" mark. The caller holds the machines' locks. A step charged
    // already is left as it is. 1 when charged.
    static int decreaseRealResourcesBy(cmStep* s, int method);
};

#endif
