// MakeReservation (123) to the negotiator: the completed request as one
// element, answered with the negotiator's int return code. The requester's
// handler waits on an event until the transaction is destroyed; the
// destructor posts the last code read (-8 when none ever came).
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_MAKE_RESERVATION_OUTBOUND_TRANSACTION_H
#define VORAX_DAEMONS_SCHEDD_TRANS_MAKE_RESERVATION_OUTBOUND_TRANSACTION_H

#include "kwapi/trans/trans_action.h"

class Event;
class KwMakeReservationParms;

class MakeReservationOutboundTransaction : public OutboundTransAction {
public:
    // The event and the request are the waiting handler's; neither is
    // owned.
    MakeReservationOutboundTransaction(int count, int limit, int rc, Event* e, KwMakeReservationParms* r);
    ~MakeReservationOutboundTransaction() override;
    // One attempt; a refusal from the negotiator is a finished attempt.
    void do_command() override;
    // Another attempt while the count is within the limit.
    _reinit_rc reInit(int attempts) override;

    int attemptCount;
    int attemptLimit;
    int returnCode;
    Event* event;
    KwMakeReservationParms* request;

private:
    // "<host>.<number>.r" of the request, for the log lines.
    string reservationName() const;
};

#endif
