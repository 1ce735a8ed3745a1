// The hold-and-defer policy (kind 0) is not available in this release;
// its object says so once and dispatches nothing.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_HOLD_AND_DEFER_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_HOLD_AND_DEFER_H

#include "scheduler/scheduler.h"

class HoldandDefer : public Scheduler {
public:
    HoldandDefer() : Scheduler(HOLD_AND_DEFER, 32), told(0) {}
    void scheduler_init() override {}
    void do_dispatching() override;
    void inform_changes(cmMachine*) override {}
private:
    int told;
};

#endif
