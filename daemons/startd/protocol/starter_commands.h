// The commands the step's starter sends on the daemon's Unix-domain stream
// socket: the job fetch (88), its statuses (63), the end of the user's
// tasks (117), a prestarted starter's report (129) and a switch table it
// could not clean (92). Their class admits
// only root, the daemon's own user or the administrative user (VORAX_USER,
// as whom starters run) from this machine; each is then taken only from
// the step's own starter: the kernel's peer credential on the Unix-domain
// socket must name the starter's pid. Anything else is refused and logged.
#ifndef VORAX_DAEMONS_STARTD_PROTOCOL_STARTER_COMMANDS_H
#define VORAX_DAEMONS_STARTD_PROTOCOL_STARTER_COMMANDS_H

#include "foundation/wire/vector.h"
#include "protocol/inbound_startd.h"

class StartdStep;

class StarterInbound : public InboundStartd {
public:
    StarterInbound(KwStream& s, Machine* m) : InboundStartd(s, m) {}
    // 1 when the sender is the step's starter. A start of the step under
    // way is waited for first; 0 when that start failed.
    int fromStarterOf(StartdStep* s, const char* what);
    // 1 when the kernel names the sender (its credential on the
    // Unix-domain socket, which carries its pid).
    int fromStarterUser();
};

// 88: the job of the step the starter names, with only that step in it.
class SendJobStepInboundTransaction : public StarterInbound {
public:
    SendJobStepInboundTransaction(KwStream& s, Machine* m) : StarterInbound(s, m) {}
    void do_command() override;
    // While the job is written: a step travels only when it is the one
    // asked for; everything else travels.
    int enableRoute(Element* e) override;
    string stepId;
};

// 129: a prestarted starter reports ready with its pid; only a starter
// this daemon spawned for the pool is heard. Nothing is answered.
class AvailableStarterInboundTransaction : public StarterInbound {
public:
    AvailableStarterInboundTransaction(KwStream& s, Machine* m) : StarterInbound(s, m) {}
    void do_command() override;
};

// Base of what a step's starter sends about the user's side of the step
// (its statuses): heard only from that starter.
class InboundUserCmd : public StarterInbound {
public:
    InboundUserCmd(KwStream& s, Machine* m) : StarterInbound(s, m) {}
};

// 63: heard also while the daemon shuts down, when the statuses of the
// ending steps still come in.
class StatusUpdateInboundTransaction : public InboundUserCmd {
public:
    StatusUpdateInboundTransaction(KwStream& s, Machine* m) : InboundUserCmd(s, m) {}
    int commandFilter() override { return 0; }
    void do_command() override;
};

class UserTasksTerminatedInboundTransaction : public StarterInbound {
public:
    UserTasksTerminatedInboundTransaction(KwStream& s, Machine* m) : StarterInbound(s, m) {}
    int commandFilter() override { return 0; }
    void do_command() override;
};

// 92: a starter could not clean a switch table; the windows it names are
// marked bad on the named switch adapter of this machine. Read and
// answered (0) whoever sends it, acted on only for a starter of one of the
// table's steps (its pid on the Unix-domain socket).
class SwitchTableFailureInboundTransaction : public StarterInbound {
public:
    SwitchTableFailureInboundTransaction(KwStream& s, Machine* m) : StarterInbound(s, m), windowIds(0, 5) {}
    void do_command() override;
    string adapterName;
    Vector<int> windowIds;
};

#endif
