/*
 * Sends the schedd three kinds of message over a stream: a whole reservation, the facts of a
 * removal, and the binding of one step. Each do_command routes its fields, ends the record, then
 * turns the stream round and reads one int as the answer; status ends nonzero only when that
 * answer was read. The two reservation messages hold a counted reference from construction to
 * destruction and share finish for the closing steps. The change message reads the live record
 * while sending, whereas the removal and the binding send copies taken at construction.
 */
#include "reservations/reservation_notices.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "foundation/wire/vector.h"
#include "reservations/cm_reservation.h"

// A null reservation is accepted: no reference is taken, the destructor drops none, and do_command
// in both derived classes sets status to 0 without touching the stream. fn and relLabel are kept
// as bare pointers, so they must outlive the object; the derived classes pass string literals.
ReservationNoticeTransaction::ReservationNoticeTransaction(int code, Reservation* r, const char* fn,
                                                           const char* getLabel, const char* relLabel)
    : OutboundTransAction(code, KW_SOCK_STREAM), reservation(r), relLabel(relLabel), signature(fn)
{
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_SCHEDD;
    if (reservation)
        reservation->get_ref(getLabel);
}

ReservationNoticeTransaction::~ReservationNoticeTransaction()
{
    if (reservation)
        reservation->rel_ref(relLabel);
}

// Call it only after the fields have been routed. The format strings must match named: when it is
// true each needs one %s, when it is false the first is printed as plain text and the second needs
// one %d.
void ReservationNoticeTransaction::finish(const char* endFailure, const char* ackFailure, bool named)
{
    status = stream->endofrecord(TRUE) ? 1 : 0;
    if (!status) {
        if (named)
            dprintfx(D_ALWAYS, 0, endFailure, signature);
        else
            dprintfx(D_ALWAYS, 0, "%s", endFailure);
        return;
    }
    int ack = -1;   // printed as it stands when no answer arrives
    stream->decode();
    // Only the arrival of the answer decides status, not its value: an ack of 0 and an ack of 7
    // both count as received.
    status = stream->route(ack) && stream->skiprecord();
    if (!status) {
        if (named)
            dprintfx(D_ALWAYS, 0, ackFailure, signature);
        else
            dprintfx(D_ALWAYS, 0, ackFailure, ack);
    }
}

ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation* r)
    : ReservationNoticeTransaction(
          CMD_ChangeReservation, r, "ChangeReservationOutboundTransaction::do_command",
          "ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation*)",
          "virtual ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction()")
{
}

void ChangeReservationOutboundTransaction::do_command()
{
    if (!reservation) {
        status = 0;
        return;
    }
    // The lock covers just the routing of the live record, so a writer cannot change it halfway
    // through. It is given back before finish, so waiting for the answer does not hold up writers.
    reservation->readLock(signature);
    dprintfx(0, D_RESERVATION_HI,
             "RES: ChangeReservationOutboundTransaction::do_command: send the entire object of reservation %s to "
             "Schedd.\n",
             reservation->id.chars());
    Element* record = reservation;
    status = stream->route(record);
    reservation->readUnlock(signature);
    if (!status) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationOutboundTransaction::do_command failed to send the Reservation object to "
                 "Schedd.\n");
        return;
    }
    finish("RES: ChangeReservationOutboundTransaction::do_command: Error routing data.\n",
           "RES: ChangeReservationOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n", false);
}

RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation* r)
    : ReservationNoticeTransaction(
          CMD_RemoveReservation, r, "virtual void RemoveReservationOutboundTransaction::do_command()",
          "RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation*)",
          "virtual RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction()")
{
    if (!reservation)
        return;
    // One hold of the lock makes the four copies belong to the same moment. The actual end must be
    // on the record by now, because a later change does not reach the copies.
    reservation->readLock(signature);
    id = reservation->id;
    end = static_cast<int>(reservation->actualReservationEndTime);
    type = reservation->reservationType;
    for (int n : reservation->historyPendingOccurrences)
        pending.insert(n);
    reservation->readUnlock(signature);
}

void RemoveReservationOutboundTransaction::do_command()
{
    const char* fn = signature;
    if (!reservation) {
        status = 0;
        return;
    }
    dprintfx(0, D_RESERVATION_HI, "RES: %s: send reservation_id %s to Schedd.\n", fn, id.chars());
    // The order on the wire is id, end, type, pending. The chain stops at the first field that
    // fails: if end cannot be routed, type and pending are not tried and finish is not called.
    const char* failure = nullptr;
    if (!stream->route(id))
        failure = "RES: %s: failed to send the reservation_id to Schedd.\n";
    else if (!stream->route(end))
        failure = "RES: %s: failed to send the actual end time to Schedd.\n";
    else if (!stream->route(type))
        failure = "RES: %s: failed to send the reservation type to Schedd.\n";
    else if (!stream->route(pending))
        failure = "RES: %s: failed to send the reservation HistoryPendingOccurrences to Schedd.\n";
    if (failure) {
        dprintfx(D_ALWAYS, 0, failure, fn);
        status = 0;
        return;
    }
    finish("RES: %s: Error routing endofrecord.\n", "RES: %s: Error receiving ack from Schedd.\n", true);
}

// Holds its own copies of both ids and no reference, so the order can still be sent after the
// reservation it names has gone.
JobBindOutboundTransaction::JobBindOutboundTransaction(const string& step, const string& reservation, int m)
    : OutboundTransAction(CMD_JobBind, KW_SOCK_STREAM), stepId(step), reservationId(reservation), method(m)
{
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_SCHEDD;
}

void JobBindOutboundTransaction::do_command()
{
    dprintfx(0, D_RESERVATION_HI,
             "RES: JobBindOutboundTransaction::do_command: step %s: Update Schedd with reservation_id=%s.\n",
             stepId.chars(), reservationId.chars());
    // The end of record is the last link of this chain, so one failure line covers it like any
    // field. The texts contain no conversions, which is why the chosen one can serve as the format
    // itself.
    const char* failure = nullptr;
    if (!stream->route(stepId))
        failure = "RES: JobBindOutboundTransaction::do_command: Error routing stepid.\n";
    else if (!stream->route(reservationId))
        failure = "RES: JobBindOutboundTransaction::do_command: Error routing reservation_id.\n";
    else if (!stream->route(method))
        failure = "RES: JobBindOutboundTransaction::do_command: Error routing step reservation_binding_method.\n";
    else if (!stream->endofrecord(TRUE))
        failure = "RES: JobBindOutboundTransaction::do_command: Error routing endofrecord.\n";
    if (failure) {
        dprintfx(D_ALWAYS, 0, failure);
        status = 0;
        return;
    }
    int ack = -1;   // printed as it stands when no answer arrives
    stream->decode();
    status = stream->route(ack) && stream->skiprecord();
    if (!status)
        dprintfx(D_ALWAYS, 0, "RES: JobBindOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n",
                 ack);
}
