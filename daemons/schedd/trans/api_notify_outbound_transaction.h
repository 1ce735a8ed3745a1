// APINotifyOutboundTransaction: the notice of a step started without
// machines of its own (NO_ALLOCATE) to its interactive job's API process,
// sent as a VimbreEventOutboundTransaction is. When the notice ends,
// delivered or given up, and the API process's machine is one of the
// step's machines, the job is marked completing, its heartbeat is stopped
// (a running tick waited for) and the step is removed on that machine.
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_API_NOTIFY_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_API_NOTIFY_OUTBOUND_TRANSACTION_H

#include "trans/vimbre_event_outbound_transaction.h"

class KwMachine;

class APINotifyOutboundTransaction : public VimbreEventOutboundTransaction {
public:
    // apiMachine: the machine the notice is queued to (referenced while
    // the notice lives).
    APINotifyOutboundTransaction(ScheddStep* ss, KvDaemon& d, KwMachine* apiMachine);
    ~APINotifyOutboundTransaction() override;

private:
    KwMachine* apiMachine;
};

#endif
