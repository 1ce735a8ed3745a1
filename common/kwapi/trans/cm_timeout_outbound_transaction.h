// CMtimeout (code 66) over a stream socket: a daemon tells the master of
// its machine that the central manager has not answered for longer than
// its recovery threshold (the execution and the job queue daemon's
// cmRecovery). The record holds the central manager's name; nothing is
// answered. A failed send keeps the base retry hook, so the master's queue
// tries it again within its retry limit.
#ifndef VORAX_KWAPI_TRANS_CM_TIMEOUT_OUTBOUND_TRANSACTION_H
#define VORAX_KWAPI_TRANS_CM_TIMEOUT_OUTBOUND_TRANSACTION_H

#include "foundation/containers/kw_string.h"
#include "kwapi/trans/trans_action.h"

class KwMachine;

class CMtimeoutOutboundTransaction : public OutboundTransAction {
public:
    explicit CMtimeoutOutboundTransaction(const string& cm);
    ~CMtimeoutOutboundTransaction() override;
    void do_command() override;

    // The daemons' recovery step: nothing while seconds is not above
    // threshold; else logs the time-out and queues the notice to the
    // master of own, this machine's record (KwMachine::queueStreamMaster),
    // or, without one, logs that it cannot be queued to host. 1 when
    // queued.
    static int notifyMaster(KwMachine* own, const string& cm, int seconds, int threshold, const char* host);

    string cmName;
};

#endif
