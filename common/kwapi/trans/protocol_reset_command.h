// ProtocolReset (code 36): a machine asks that the protocol version kept
// for it be forgotten, so that its next transaction sets it afresh. The
// record is the machine's name (XDR string) and a number (int); nothing is
// answered. Masters receive it and forward it to the daemons of their
// machine.
#ifndef VORAX_KWAPI_TRANS_PROTOCOL_RESET_COMMAND_H
#define VORAX_KWAPI_TRANS_PROTOCOL_RESET_COMMAND_H

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

// The reader: do_command reads the record into machineName and number
// (status 0 when it can't be read). A receiver derives from it and acts
// after calling it.
class InProtocolResetCommand : public InboundTransAction {
public:
    InProtocolResetCommand(KwStream& s, Machine* m) : InboundTransAction(s, m), number(0) {}
    void do_command() override;
    string machineName;
    int number;
};

// The sender: tried again while retries are left (3 to begin with).
class OutProtocolResetCommand : public OutboundTransAction {
public:
    OutProtocolResetCommand(int retries, int flag, int number, const string& name, int target);
    void do_command() override;
    _reinit_rc reInit(int) override;
    int retriesLeft;
    int flag;
    int number;
    string machineName;
};

#endif
