// The API scheduler (kind 2) dispatches nothing: an outside program makes
// the decisions.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_API_SCHEDULER_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_API_SCHEDULER_H

#include "scheduler/scheduler.h"

class API_scheduler : public Scheduler {
public:
    API_scheduler() : Scheduler(API, 32) {}
    void scheduler_init() override {}
    void do_dispatching() override {}
    void inform_changes(cmMachine*) override {}
    void manage_wallclockqueue(cmStep*) override {}
};

#endif
