// Periodic recalculation of the waiting steps' system priorities.
//
// Every interval (NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL seconds; 0 never
// runs it) the timer collects, under Update Queues, the steps that are not
// settled (neither pending, starting, running, nor ended) and whose SYSPRIO
// differs from the value they were filed with; then, under Update Queues
// taken again, each collected step that is still unsettled is re-filed:
// out of the queue of its state and of its class-user and class-group
// queues, its priority keys set, filed again (a not-queued step passes the
// queuing limits anew). SYSPRIO is evaluated on a local input context: the
// check under the step's read lock writes nothing into the step.
#ifndef VORAX_DAEMONS_NEGOTIATOR_CM_REBALANCE_H
#define VORAX_DAEMONS_NEGOTIATOR_CM_REBALANCE_H

#include "foundation/concurrency/interval_timer.h"
#include "kwapi/trans/user_command.h"

class cmStep;

class Rebalance : public IntervalTimer, public ScanSteps {
public:
    Rebalance() : scanning(false) {}
    ~Rebalance() override;
    // 1 when the step is not settled and, during the collection, when its
    // SYSPRIO changed.
    int check_step(cmStep* s) override;
    // Re-files the step with its new SYSPRIO (nothing when it is the same).
    int process_step(cmStep* s) override;
    void IntervalAction() override;
    // The states whose priority is never recalculated here.
    static int settled(int state);

private:
    bool scanning;
};

#endif
