// CleanMachCmd (21): an administrator (VORAX_ADMIN, or root) has the named
// machines treated as down at once (kwcancel -f). Each machine is marked
// down; the job queue daemon of every step that ran on one is told which
// of the named machines are gone (MachineFailure, one notice per step
// naming all of them), or, when that daemon is down, the notice is kept
// and sent once it is up. The request is a KwCancelParms whose host list
// names the machines; the answer is 0 after the run, or -1 for a requester
// who is not an administrator (nothing is changed then).
//
// The handler sits on the user-command base for the connection's identity.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_CLEAN_MACH_COMMAND_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_CLEAN_MACH_COMMAND_H

#include "usercmd/cm_user_command.h"

class CleanMachCommand : public cmUserCommand {
public:
    CleanMachCommand(KwStream& s, KwMachine* m) : cmUserCommand(s, m) {}
    void do_command() override;
    // Marks the machines of the list down and notifies the job queue
    // daemons of their running steps; Update Queues is taken here.
    static void clean_machines(const Vector<string>& names);
};

#endif
