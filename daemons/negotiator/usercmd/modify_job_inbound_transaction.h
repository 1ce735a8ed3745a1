// ModifyJob (35): the step filter of the modify request. Until job
// modification is served, the request itself is refused.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_MODIFY_JOB_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_MODIFY_JOB_INBOUND_TRANSACTION_H

#include "usercmd/cm_user_command.h"

class ModifyJobInboundTransaction : public cmUserCommand {
public:
    ModifyJobInboundTransaction(KwStream& s, KwMachine* m) : cmUserCommand(s, m) {}
    void do_command() override;
    // The owner's or an administrator's right, then a step not finished;
    // sets the found marker first.
    int check_step(cmStep* s) override;
    int process_step(cmStep*) override { return 0; }
};

#endif
