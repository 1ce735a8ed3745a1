// 28 XEvent: the console had keyboard or mouse input during the last poll.
// A datagram to the execution daemon of this machine with nothing after
// the command code.
#ifndef VORAX_DAEMONS_KBDD_KBDD_X_EVENT_COMMAND_H
#define VORAX_DAEMONS_KBDD_KBDD_X_EVENT_COMMAND_H

#include "kwapi/trans/trans_action.h"

class XEventCommand : public OutboundTransAction {
public:
    XEventCommand();
    void do_command() override;
};

#endif
