// The notices the negotiator sends to the job queue daemon that owns a
// reservation: the whole record (ChangeReservation, 124) and the removal
// order (RemoveReservation, 125). Each holds a reference on its
// reservation and reads it, under its read lock, when it is sent.
#ifndef VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_NOTICES_H
#define VORAX_DAEMONS_NEGOTIATOR_RESERVATIONS_RESERVATION_NOTICES_H

#include "foundation/containers/kw_string.h"
#include "foundation/wire/vector.h"
#include "kwapi/trans/trans_action.h"

class Reservation;
class cmReservation;

// What both notices share: the job queue daemon route, the reservation's
// reference (taken and dropped under the labels given, the notice's own
// constructor and destructor), and the close of the exchange (end of
// record, then the daemon's int acknowledgement).
class ReservationNoticeTransaction : public OutboundTransAction {
public:
    ReservationNoticeTransaction(int code, Reservation* r, const char* fn, const char* getLabel,
                                 const char* relLabel);
    ~ReservationNoticeTransaction() override;

    Reservation* reservation;

protected:
    const char* relLabel;
    // The end of the record and the acknowledgement; each failure logged
    // with its line: named, each line takes the signature; else the
    // first takes nothing and the second the acknowledgement read.
    void finish(const char* endFailure, const char* ackFailure, bool named);
    const char* signature;
};

class ChangeReservationOutboundTransaction : public ReservationNoticeTransaction {
public:
    explicit ChangeReservationOutboundTransaction(cmReservation* r);
    // The record, then the close.
    void do_command() override;
};

class RemoveReservationOutboundTransaction : public ReservationNoticeTransaction {
public:
    // The fields go as they stand when the notice is made: the sender
    // thread may run after the reservation has moved on.
    explicit RemoveReservationOutboundTransaction(Reservation* r);
    // The id, the actual end time, the type and the ended occurrences
    // still pending for the daemon's history, then the close.
    void do_command() override;
    int actualEnd() const { return end; }

private:
    string id;
    int end = 0;
    int type = 0;
    Vector<int> pending = Vector<int>(0, 5);
};

// A step's binding for its job queue daemon: the step id, its
// reservation id (empty when unbound) and its binding method, copied when
// the order is made.
class JobBindOutboundTransaction : public OutboundTransAction {
public:
    JobBindOutboundTransaction(const string& step, const string& reservation, int method);
    void do_command() override;

    string stepId;
    string reservationId;
    int method;
};

#endif
