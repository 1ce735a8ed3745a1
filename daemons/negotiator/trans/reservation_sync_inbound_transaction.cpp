#include "trans/reservation_sync_inbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_machine.h"
#include "reservations/reservation_sync.h"

void ReservationSyncInboundTransaction::do_command()
{
    cmMachine* m = sender_machine(*this);
    string host(m != nullptr ? m->name : string(peerName()));
    stream->decode();
    status = syncReservations(*stream, host);
    if (!status)
        return;
    dprintfx(0, D_RESERVATION_HI, "RES_SYNC: Sending endofrecord.\n");
    dprintfx(0, D_PERF_HI, "@@@ ReservationSync\n");
    status = stream->endofrecord(TRUE);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", host.chars());
        return;
    }
    stream->decode();
    dprintfx(0, D_RESERVATION_HI, "RES_SYNC: Receiving acknowldegement from schedd.\n");
    int ack = 0;
    status = stream->route(ack);
    if (!status)
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Error Receiving acknowldegement from schedd on %s.\n", host.chars());
}
