// Remove (39): the cancel command's request. The steps named by user,
// host, job or step that the requester may remove go to Remove Pending
// and their job queue daemon is told to end them (JobTerminate); an idle
// interactive step under the API scheduler is declared Not Run instead.
// The requester is told 0, or -1 when the last step examined was one it
// may not remove (nothing is removed then).
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_REMOVE_COMMAND_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_REMOVE_COMMAND_H

#include "usercmd/cm_user_command.h"

class RemoveCommand : public cmUserCommand {
public:
    RemoveCommand(KwStream& s, KwMachine* m) : cmUserCommand(s, m), permitted(0) {}
    void do_command() override;
    // Host filter, then the owner's or an administrator's right, then a
    // step not already finished.
    int check_step(cmStep* s) override;
    int process_step(cmStep* s) override;

    // 1 while the requester may remove the step examined last.
    int permitted;
};

#endif
