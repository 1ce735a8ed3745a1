// MoveJob (143): the step filter of the move request (every step is
// accepted: the move checks its steps itself). Until moves between
// clusters are served, the request itself is refused.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_MOVE_JOB_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_MOVE_JOB_INBOUND_TRANSACTION_H

#include "usercmd/cm_user_command.h"

class MoveJobInboundTransaction : public cmUserCommand {
public:
    MoveJobInboundTransaction(KwStream& s, KwMachine* m) : cmUserCommand(s, m) {}
    void do_command() override;
    int check_step(cmStep*) override
    {
        found = 1;
        return 1;
    }
};

#endif
