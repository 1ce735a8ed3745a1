// Prio (38): sets (type 0) or adjusts (type 1) the user priority of the
// named jobs and steps, within 0 to 100. The requester is answered at once:
// 0 when it may change the step examined last, else -1; then each step it
// may change is taken off its queues, given its new priority, filed again
// in its new place and reported to its job queue daemon (JobPrio).
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_PRIO_COMMAND_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_PRIO_COMMAND_H

#include "usercmd/cm_user_command.h"

class PrioCommand : public cmUserCommand {
public:
    PrioCommand(KwStream& s, KwMachine* m) : cmUserCommand(s, m), permitted(0) {}
    // Taps the negotiator thread, so that the next cycle sees the order.
    ~PrioCommand() override;
    void do_command() override;
    int check_step(cmStep* s) override;
    int process_step(cmStep* s) override;
    // The new priority from the current one: the value (type 0) or the
    // current one plus the value (type 1), within 0 to 100.
    int calc_new_prio(int current);

    int permitted;
};

#endif
