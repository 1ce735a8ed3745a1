/*
 * Opens a reservation exchange with the queue's host and follows one of two dialogues, chosen by
 * the peer's protocol version. Both begin with an end of record from this side. Version 133 and up
 * then trade reservations through syncReservations on the same connection, while 132 and below
 * return one int and nothing more happens here.
 */
#include "trans/send_all_reservations_outbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "kwapi/trans/machine_queue.h"
#include "reservations/reservation_sync.h"

namespace {
const char* const kFn = "virtual void SendAllReservationsOutboundTransaction::do_command()";
}

SendAllReservationsOutboundTransaction::SendAllReservationsOutboundTransaction()
    : OutboundTransAction(CMD_SendAllReservationsCmd, KW_SOCK_STREAM)
{
}

void SendAllReservationsOutboundTransaction::do_command()
{
    string host(getQueue() ? getQueue()->hostName() : "");
    const int version = remoteVersion();
    if (version > 132)
        dprintfx(D_NEGOTIATE, D_RESERVATION_HI, "RES:%s: Synchronize reservations with schedd on %s.\n", kFn,
                 host.chars());
    else
        dprintfx(D_NEGOTIATE, D_RESERVATION_HI,
                 "RES:%s: The Schedd version is %d. The Schedd on %s will use the ReservationSync transaction to "
                 "synchronize reservation data.\n",
                 kFn, version, host.chars());
    // A status that is already 0 on entry skips the send and ends in the failure branch below.
    if (status)
        status = stream->endofrecord(TRUE);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "RES:%s: Failed to send transaction to %s\n", kFn, host.chars());
        return;
    }
    stream->decode();
    if (version <= 132) {
        int ack = -1;
        status = stream->route(ack);
        // The rest of the record is read off only after the int arrived; its value is not compared
        // with anything.
        if (status)
            status = stream->skiprecord();
        if (!status)
            dprintfx(D_ALWAYS, 0, "RES:%s: Failed to receive acknowledgement from %s\n", kFn, host.chars());
        return;
    }
    status = syncReservations(*stream, host);
    if (!status)
        return;
    status = stream->endofrecord(TRUE);
    if (!status)
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", host.chars());
}
