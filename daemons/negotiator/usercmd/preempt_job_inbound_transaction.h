// PreemptJob (95): the step filter of the preempt and resume request.
// Until preemption is served, the request itself is refused.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_PREEMPT_JOB_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_PREEMPT_JOB_INBOUND_TRANSACTION_H

#include "usercmd/cm_user_command.h"

class PreemptJobInboundTransaction : public cmUserCommand {
public:
    enum { PREEMPT_RESUME = 1 };
    enum { METHOD_SUSPEND = 0 };
    PreemptJobInboundTransaction(KwStream& s, KwMachine* m)
        : cmUserCommand(s, m), preempt_type(0), preempt_method(METHOD_SUSPEND) {}
    void do_command() override;
    // Host filter; a resume takes Preempted steps only, a preempt steps
    // that run, wait to or start; under the BACKFILL and API schedulers no
    // data-staging step and no step marked not preemptable, and under
    // BACKFILL a suspend only of a suspendable step.
    int check_step(cmStep* s) override;

    int preempt_type;     // 1 resume, any other value preempt
    int preempt_method;   // 0 suspend; vacate, remove, system hold, user hold
};

#endif
