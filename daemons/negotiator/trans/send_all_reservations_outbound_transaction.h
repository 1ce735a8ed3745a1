// SendAllReservations (131) to a job queue daemon that reported a reset.
// With a daemon of protocol version above 132 the reservation exchange
// runs inside it; an older daemon only acknowledges and then opens
// ReservationSync (132) itself.
#ifndef VORAX_DAEMONS_NEGOTIATOR_TRANS_SEND_ALL_RESERVATIONS_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_NEGOTIATOR_TRANS_SEND_ALL_RESERVATIONS_OUTBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class SendAllReservationsOutboundTransaction : public OutboundTransAction {
public:
    SendAllReservationsOutboundTransaction();
    void do_command() override;
};

#endif
