// The job ordering request (42 OrderJob, kwfavorjob): an administrator
// favours the named jobs and steps, which then sort ahead of every other
// step, or (type 1, "-u") takes the favour back. The administrator is the
// connection's authenticated user in VORAX_ADMIN; the names the request
// record carries are never consulted. The answer comes first: 0 when the
// requester is an administrator, -1 (nothing changes) otherwise. Each
// changed step is then re-filed under Update Queues with its ordered mark
// set or cleared and its job queue daemon is told its new flags.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_ORDER_JOB_COMMAND_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_ORDER_JOB_COMMAND_H

#include "usercmd/cm_user_command.h"

class cmStep;

class OrderJobCommand : public cmUserCommand {
public:
    enum { ORDER = 0, UNORDER = 1 };
    OrderJobCommand(KwStream& s, KwMachine* m) : cmUserCommand(s, m) {}
    // Wakes the negotiation thread when a step changed.
    ~OrderJobCommand() override;
    void do_command() override;
    // Sets the found marker; refuses a finished step ("Step %s is
    // completed or removed"), for an order a step already ordered, for a
    // take-back a step not ordered.
    int check_step(cmStep* s) override;
    // Re-files the step with its mark changed: off the dispatch queues
    // (when on one sorted by priority, or counted) and its class lists,
    // the mark and its system priority set, back in its new place; then
    // JobFlags to its job queue daemon.
    int process_step(cmStep* s) override;
    // The answer sent (-100 before one was).
    int answered = -100;
};

// Whether the step stands on a dispatch queue sorted by priority (Idle,
// Not Queued, Preempted, Preempt Pending) or carries the counts-charged
// mark; such a step leaves the dispatch queues while its order changes.
int order_dispatch_filed(cmStep* s);

// The class lists that sort a step by its marks: it leaves them before a
// mark changes (the step's write lock held) and comes back after. The
// first answers where it stood (ORDER_FILED_* bits), the second files it
// there again.
enum { ORDER_FILED_QUEUED = 0x1, ORDER_FILED_USER_NOT_QUEUED = 0x2, ORDER_FILED_GROUP_NOT_QUEUED = 0x4 };
int order_take_from_class_lists(cmStep* s);
void order_return_to_class_lists(cmStep* s, int filed);

#endif
