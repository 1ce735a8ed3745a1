// The master's transactions: the inbound codes of its command table and
// the commands it sends to the daemons of its machine.
//
// Who may send what is the class each code is registered with, which the
// layer checks on the connection's authenticated identity before the
// handler runs (never on a field of the request). Daemon-only codes need
// root, the administrative account (VORAX_USER) or the master's own user,
// from the machine the rule names:
//   66 CMtimeout, 121 DisableSavelog        a daemon of this machine;
//   67 CMnotify, 68 CMheartbeat, 70 CMretiring
//                                           a central manager's machine
//                                           (CENTRAL_MANAGER_LIST); a 67
//                                           from another machine is taken
//                                           only when the name it carries
//                                           is one of that list;
//   36 ProtocolReset, 69 CMrequest, 94 CkptOrder, 102, 103
//                                           a machine of the cluster.
// 71 Control is a user request: any authenticated user may send it, and
// only an administrator (VORAX_ADMIN) is obeyed. 15 GetScheddListTx and
// 51 RequestSchedType are queries any authenticated user may send; their
// answers (the public job queue daemons, the scheduler type) are the same
// for everyone.
#ifndef VORAX_DAEMONS_MASTER_MASTER_CONTROL_COMMAND_H
#define VORAX_DAEMONS_MASTER_MASTER_CONTROL_COMMAND_H

#include <string>

#include "foundation/wire/all_commands.h"
#include "kwapi/trans/protocol_reset_command.h"
#include "kwapi/trans/trans_action.h"

class CtlParms;
class Master;
class KwStream;
class Machine;

// Registers the master's 13 codes, each with its class, in the order 36,
// 103, 102, 68, 67, 69, 66, 70, 71, 15, 51, 121, 94.
void master_register_commands(Master& m);

// 1 when the connection's sender may give the control command.
int master_control_permitted(KwStream& s);

class ControlCommand : public InboundTransAction {
public:
    ControlCommand(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class CMnotifyCommandIn : public InboundTransAction {
public:
    CMnotifyCommandIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// 68: no body; the sender's heartbeat.
class CMheartbeatCommandIn : public InboundTransAction {
public:
    CMheartbeatCommandIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// 69: no body; an active central manager answers with 67.
class CMrequestCommandIn : public InboundTransAction {
public:
    CMrequestCommandIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// 70: no body; an alternate returned to stand-by.
class CMretiringCommandIn : public InboundTransAction {
public:
    CMretiringCommandIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// 66: the central manager a daemon of this machine cannot reach.
class CMtimeoutCommand : public InboundTransAction {
public:
    CMtimeoutCommand(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class GetScheddListInboundTransaction : public InboundTransAction {
public:
    GetScheddListInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// 51: the cluster's scheduler type and preemption setting as tagged
// integers, ended by the tag 4001.
class RequestSchedTypeInboundTransaction : public InboundTransAction {
public:
    RequestSchedTypeInboundTransaction(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
    // The scheduler type a peer of the given version is told.
    static int typeFor(int remoteVersion, int schedulerType, int preemption);
};

// 36: the request is forwarded to the daemons of this machine.
class MasterProtocolResetCommand : public InProtocolResetCommand {
public:
    MasterProtocolResetCommand(KwStream& s, Machine* m) : InProtocolResetCommand(s, m) {}
    void do_command() override;
};

// 67: the central manager's name, to another master or to the execution
// or job queue daemon of this machine (target). Sent again once, never
// while the master shuts down.
class CMnotifyStreamCommandOut : public OutboundTransAction {
public:
    CMnotifyStreamCommandOut(const string& cm, int target);
    void set_thread_control() override;
    void do_command() override;
    _reinit_rc reInit(int) override;
    string centralManager;
    int retriesLeft;
};

// 68: no body. A heartbeat whose datagram could not be sent goes once
// more on the stream to the same master.
class CMheartbeatCommandOut : public OutboundTransAction {
public:
    CMheartbeatCommandOut(const std::string& host, SocketType type);
    void do_command() override;
    _reinit_rc reInit(int) override;
    std::string destination;
};

// 69: no body; a lost request is not repeated.
class CMrequestCommandOut : public OutboundTransAction {
public:
    CMrequestCommandOut();
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
};

// 70: no body.
class CMretiringCommandOut : public OutboundTransAction {
public:
    CMretiringCommandOut();
    void do_command() override;
};

// 169: whether the execution daemon and the job queue daemon run here,
// to the central manager's negotiator.
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
public:
    SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd);
    void do_command() override;
    int startdRunsHere;
    int scheddRunsHere;
};

// 45 to 48: no body, no answer.
class SimpleMasterCommand : public OutboundTransAction {
public:
    SimpleMasterCommand(int code, int target);
    void do_command() override;
};

// 45 and 46 to the daemon of the target (KW_ROUTE_STARTD or
// KW_ROUTE_SCHEDD); 47 and 48 to the execution daemon.
class DrainCommand : public SimpleMasterCommand {
public:
    explicit DrainCommand(int target) : SimpleMasterCommand(CMD_DrainSchedd, target) {}
};

class ResumeCommand : public SimpleMasterCommand {
public:
    explicit ResumeCommand(int target) : SimpleMasterCommand(CMD_ResumeSchedd, target) {}
};

class FlushCommand : public SimpleMasterCommand {
public:
    FlushCommand() : SimpleMasterCommand(CMD_FlushSchedd, KW_ROUTE_STARTD) {}
};

class SuspendCommand : public SimpleMasterCommand {
public:
    SuspendCommand() : SimpleMasterCommand(CMD_SuspendStartd, KW_ROUTE_STARTD) {}
};

// 61, 85, 86: the control record, then the end of the record.
class ControlRecordCommand : public OutboundTransAction {
public:
    ControlRecordCommand(int code, CtlParms* r);
    ~ControlRecordCommand() override;
    void do_command() override;
    CtlParms* record;
};

// Each holds its own reference on the record.
class AcctEventCommand : public ControlRecordCommand {
public:
    explicit AcctEventCommand(CtlParms* r) : ControlRecordCommand(CMD_AcctEventStartd, r) {}
};

class DrainClassCommand : public ControlRecordCommand {
public:
    explicit DrainClassCommand(CtlParms* r) : ControlRecordCommand(CMD_DrainClass, r) {}
};

class ResumeClassCommand : public ControlRecordCommand {
public:
    explicit ResumeClassCommand(CtlParms* r) : ControlRecordCommand(CMD_ResumeClass, r) {}
};

// 170: no body; the daemon's one-int answer is read and dropped; never
// retried.
class DumplogsCommand : public OutboundTransAction {
public:
    DumplogsCommand();
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
};

// 111 (logs), 112 (saving of logs), 113 (accounting) and 145 (reservation
// accounting): the switch as one integer element, 1 on and 0 off, then the
// daemon's one-int answer, read and dropped. Retried at most three times.
class BinaryControlCommand : public OutboundTransAction {
public:
    BinaryControlCommand(int code, int target, int on, int retries = 3);
    void do_command() override;
    _reinit_rc reInit(int) override;
    int value;
    int retriesLeft;
};

// 121: a daemon of this machine could not write into the save-log
// directory; the administrators are told once until the next
// reconfiguration.
class DisableSavelogCommandIn : public InboundTransAction {
public:
    DisableSavelogCommandIn(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// 14: asks the negotiator for the active job queue daemons; a failed
// request is dropped (the timer asks again).
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
public:
    GetActiveScheddsOutboundTransaction();
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
};

#endif
