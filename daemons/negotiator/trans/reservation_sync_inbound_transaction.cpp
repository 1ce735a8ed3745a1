/*
 * Serves a reservation exchange that the peer opened. log_trans_start judges the sender and leaves
 * the verdict in refused, so it has to run before do_command, which either drains the record or
 * runs syncReservations, closes its own record and waits for one int from the peer.
 */
#include "trans/reservation_sync_inbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_machine.h"
#include "reservations/reservation_sync.h"

void ReservationSyncInboundTransaction::log_trans_start()
{
    static const char* const fn = "virtual void ReservationSyncInboundTransaction::log_trans_start()";
    cmMachine* m = sender_machine(*this);
    bool known = false;
    if (m != nullptr) {
        // Both marks are read under one hold of the machine's lock, and either is enough. A
        // schedd_runs_here of -1, stored when the value could not be read, does not count as
        // running.
        m->lockMachine(fn);
        known = m->scheddUp() || m->schedd_runs_here > 0;
        m->unlockMachine(fn);
    }
    if (known) {
        InboundScheddTransAction::log_trans_start();
        return;
    }
    // The daemon's start hook would take the sender for a job queue
    // daemon coming up and reset it: only the transaction's own line.
    InboundTransAction::log_trans_start();
    refused = true;
    dprintfx(D_ALWAYS, 0,
             "RES_SYNC: ReservationSync (132) from %s is refused: no job queue daemon is known on that machine.\n",
             m != nullptr ? m->name.chars() : peerName());
}

void ReservationSyncInboundTransaction::do_command()
{
    if (refused) {
        stream->decode();
        stream->skiprecord();
        status = 0;
        return;
    }
    cmMachine* m = sender_machine(*this);
    // The peer's name stands in when there is no machine record, so syncReservations and the log
    // lines still get a host.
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
