// The daemon information request (82 DaemonInfo): with bit 0x80 of its
// command type it has the negotiator write its preemption state to its
// log (the consistency analysis, the job-start collection, the step index
// with each step's machines and the inventory of the tracked resources,
// PreemptResourcesTracker), under Update Queues held for reading; nothing
// is sent back. The request record is
// the library's DaemonInfoParms (its data type); a command record
// (CmdParms, its command type) is taken the same way.
#ifndef VORAX_DAEMONS_NEGOTIATOR_USERCMD_DAEMON_INFO_H
#define VORAX_DAEMONS_NEGOTIATOR_USERCMD_DAEMON_INFO_H

#include "usercmd/cm_user_command.h"

class Context;

class DaemonInfoInboundTransaction : public cmUserCommand {
public:
    enum { DAEMON_INFO_PREEMPTION = 0x80 };
    DaemonInfoInboundTransaction(KwStream& s, KwMachine* m) : cmUserCommand(s, m) {}
    ~DaemonInfoInboundTransaction() override;
    void do_command() override;
    // The decoded request, owned (one reference); null until decoded.
    Context* parms = nullptr;
};

#endif
