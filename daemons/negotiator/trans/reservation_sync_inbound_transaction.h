// ReservationSync (132) from a job queue daemon of protocol version 132
// or lower: the daemon's reservations come after the command code, the
// negotiator's copies go back, and the daemon acknowledges them. Served
// only to a job queue daemon's machine (the command table's privilege),
// and only from a machine whose job queue daemon the negotiator knows:
// one that has reset to it, or that its master says runs one. From any
// other the record is read off unprocessed and the transaction fails.
#ifndef VORAX_DAEMONS_NEGOTIATOR_TRANS_RESERVATION_SYNC_INBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_TRANS_RESERVATION_SYNC_INBOUND_TRANSACTION_H

#include "trans/negotiator_cmd.h"

class ReservationSyncInboundTransaction : public InboundScheddTransAction {
public:
    ReservationSyncInboundTransaction(KwStream& s, Machine* m) : InboundScheddTransAction(s, m) {}
    // Decides whether the sender is served before the daemon's start hook
    // runs: a refused sender is neither marked up nor reset.
    void log_trans_start() override;
    void do_command() override;

private:
    bool refused = false;
};

#endif
