// The run-scheduler request (134 RunScheduler): an administrator asks for
// a negotiation cycle now. The answer is one integer: 0 when the cycle is
// asked for, -4 when the negotiator runs its cycles on an interval (the
// cycle is still asked for), -7 when the connection's authenticated user
// is not an administrator (nothing is done). A cycle already asked for
// and not yet begun is not asked for twice.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_RUN_SCHEDULER_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_RUN_SCHEDULER_H

#include "usercmd/cm_user_command.h"

class RunSchedulerInboundTransaction : public cmUserCommand {
public:
    enum { RUN_ACCEPTED = 0, RUN_INTERVAL_NOT_ZERO = -4, RUN_NOT_ADMINISTRATOR = -7 };
    RunSchedulerInboundTransaction(KwStream& s, KwMachine* m) : cmUserCommand(s, m) {}
    void do_command() override;
    // The code answered (-100 until one was sent).
    int answered = -100;
};

#endif
