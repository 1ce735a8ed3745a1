// Start (84): an external scheduler's start of a step on machines it
// names, served under SCHEDULER_TYPE API. The request itself is refused
// until the start logic is served; the check of the usages an external
// scheduler describes is here already.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_START_COMMAND_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_START_COMMAND_H

#include "foundation/wire/vector.h"
#include "usercmd/cm_user_command.h"

class cmMachine;

class StartCommand : public cmUserCommand {
public:
    StartCommand(KwStream& s, KwMachine* m) : cmUserCommand(s, m) {}
    void do_command() override;

    // Whether a start description fits the step: the machine list (one
    // entry per task, a machine's entries together), the adapter devices
    // (a fixed number per task), the protocols (one per window, each the
    // same for every task) and their subsystems ("US" or "IP"). 0, or the
    // code the requester is told: -13 counts or grouping that do not fit
    // the nodes, -15 a machine's entries apart, -21 an adapter the machine
    // lacks, -22 protocols and devices that do not pair up, -1 a task's
    // protocols unlike the first task's, -24 an unknown protocol, -23 one
    // protocol with both subsystems, -25 MPI_ZOMA or PVM with another, -26
    // an unknown subsystem. Nothing is changed.
    static int verifyUsage(cmStep* s, Vector<cmMachine*>* machines, Vector<string>& devices,
                           Vector<string>& protocols, Vector<string>& subsystems);
};

#endif
