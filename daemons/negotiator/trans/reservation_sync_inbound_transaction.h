// ReservationSync (132) from a job queue daemon of protocol version 132
// or lower: the daemon's reservations come after the command code, the
// negotiator's copies go back, and the daemon acknowledges them. Served
// only to a job queue daemon's machine (the command table's privilege).
#ifndef VORAX_DAEMONS_NEGOTIATOR_TRANS_RESERVATION_SYNC_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_TRANS_RESERVATION_SYNC_INBOUND_TRANSACTION_H

#include "trans/negotiator_cmd.h"

class ReservationSyncInboundTransaction : public InboundScheddTransAction {
public:
    ReservationSyncInboundTransaction(KwStream& s, Machine* m) : InboundScheddTransAction(s, m) {}
    void do_command() override;
};

#endif
