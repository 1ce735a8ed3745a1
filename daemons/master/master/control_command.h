// The master's transactions: the inbound codes of its command table and
// the commands it sends to the daemons of its machine.
//
// Who may send what (the connection's authenticated identity decides,
// never a field of the request):
//   71 Control       an administrator (VORAX_ADMIN) authenticated on the
//                    connection;
//   67 CMnotify      root on this machine (the local negotiator);
//   15 GetScheddList any authenticated user (commands ask it);
//   the others       root or an administrator from a machine of the
//                    cluster (MACHINE_LIST, or this machine).
#ifndef VORAX_DAEMONS_MASTER_MASTER_CONTROL_COMMAND_H
#define VORAX_DAEMONS_MASTER_MASTER_CONTROL_COMMAND_H

#include "foundation/wire/all_commands.h"
#include "kwapi/trans/trans_action.h"

class CtlParms;
class Master;
class KwStream;
class Machine;

// Registers the master's 13 codes in the order 36, 103, 102, 68, 67, 69,
// 66, 70, 71, 15, 51, 121, 94.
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

// Codes registered whose service comes later: the record is dropped, a
// catalogued refusal is logged and the connection closed.
class MasterRefusedCommand : public InboundTransAction {
public:
    MasterRefusedCommand(KwStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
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

// 14: asks the negotiator for the active job queue daemons; a failed
// request is dropped (the timer asks again).
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
public:
    GetActiveScheddsOutboundTransaction();
    void do_command() override;
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
};

#endif
