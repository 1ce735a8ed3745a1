// PreemptJob (95): an administrator's preempt or resume of steps. A
// preempt takes the selected steps off their machines by suspend, vacate,
// remove, or vacate with a system or user hold; a resume hands the steps a
// user preempted back to the scheduler, which resumes them when it can.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_PREEMPT_JOB_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_PREEMPT_JOB_INBOUND_TRANSACTION_H

#include "usercmd/cm_user_command.h"

class PreemptJobInboundTransaction : public cmUserCommand {
public:
    // The request kinds: a user's preempt, a resume, a preempt the system
    // asks for (its suspended steps the scheduler resumes by itself).
    enum { PREEMPT_USER = 0, PREEMPT_RESUME = 1, PREEMPT_SYSTEM = 2 };
    enum { METHOD_SUSPEND = 0, METHOD_VACATE = 1, METHOD_REMOVE = 2, METHOD_SYSTEM_HOLD = 3, METHOD_USER_HOLD = 4 };
    PreemptJobInboundTransaction(KwStream& s, KwMachine* m)
        : cmUserCommand(s, m), preempt_type(0), preempt_method(METHOD_SUSPEND) {}
    // Reads the KwPreemptParms (undecodable: no answer, nothing changed),
    // answers 0 to an administrator of the connection's authenticated
    // identity and -1 to anyone else (then nothing changes), selects the
    // steps (one named step alone; else by users, within the host list
    // when it has names; else by hosts; else by jobs and steps) and
    // processes them under Update Queues; then, when that asked for a
    // cycle, wakes the negotiator thread (the request's only wake-up).
    void do_command() override;
    // Host filter; a resume takes Preempted steps only, a preempt steps
    // that run, wait to or start; under the BACKFILL and API schedulers no
    // data-staging step and no step marked not preemptable, and under
    // BACKFILL a suspend only of a suspendable step.
    int check_step(cmStep* s) override;
    // Preempts or resumes one step, under the collection's write lock
    // (BACKFILL) and the step's write lock.
    int process_step(cmStep* s) override;

    // The method's short name ("su", "vc", "rm", "sh", "uh"; "unknown").
    static const char* preemptMethodName(int method);

    int preempt_type;     // the request kind
    int preempt_method;   // the method of a preempt
};

#endif
