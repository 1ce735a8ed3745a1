// The hold-and-defer policy (kind 0): each cycle is one negotiation of the
// daemon object (cm::do_negotiations), in which every machine in MACHPRIO
// order picks the best waiting step of its classes. It keeps no map of
// usable machines and no start-class rules.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_HOLD_AND_DEFER_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_HOLD_AND_DEFER_H

#include "scheduler/scheduler.h"

class HoldandDefer : public Scheduler {
public:
    HoldandDefer() : Scheduler(HOLD_AND_DEFER, 32) {}
    void scheduler_init() override {}
    void do_dispatching() override;
    void inform_changes(cmMachine*) override {}
};

#endif
