/*
 * Sends one reservation request to the negotiator and passes its int answer to a waiting thread
 * through an Event. do_command makes a single attempt: status 0 means no answer was read, status 1
 * that returnCode now holds one. reInit counts the attempts and chooses between a resend and
 * giving up. The destructor posts returnCode, so the waiter is released when the transaction goes
 * away, whichever way it ended.
 */
#include "trans/make_reservation_outbound_transaction.h"

#include "foundation/concurrency/event.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/cmd_parms.h"
#include "records/job/reservation.h"

MakeReservationOutboundTransaction::MakeReservationOutboundTransaction(int count, int limit, int rc, Event* e,
                                                                       KwMakeReservationParms* r)
    : OutboundTransAction(CMD_MakeReservation, KW_SOCK_STREAM),
      attemptCount(count),
      attemptLimit(limit),
      returnCode(rc),
      event(e),
      request(r)
{
}

MakeReservationOutboundTransaction::~MakeReservationOutboundTransaction()
{
    if (event) {
        // The lock covers both the test and the post, so an event that was already posted keeps
        // the code it has and is not posted twice.
        event->lock.p();
        if (!event->posted.load()) event->do_post(returnCode);
        event->lock.v();
    }
}

string MakeReservationOutboundTransaction::reservationName() const
{
    // Without a request the name is empty, which lets do_command build it before its null check.
    return request ? reservation_id(request->schedd_host, request->reservation_number) : string();
}

void MakeReservationOutboundTransaction::do_command()
{
    string name = reservationName();
    // A missing request ends like a failed attempt, with returnCode untouched.
    if (!status || request == nullptr) {
        status = 0;
        return;
    }
    KwStream& s = *stream;
    dprintfx(0, D_RESERVATION_HI,
             "RES: MakeReservationOutboundTransaction::do_command: send request to make reservation %s to CM\n",
             name.chars());
    // route works on Element pointers, so the request goes through a base pointer; the const
    // reference keeps route from repointing it.
    Element* e = request;
    if (!s.route(static_cast<Element* const&>(e))) {
        dprintfx(D_ALWAYS, 0,
                 "RES: MakeReservationOutboundTransaction::do_command: Cannot send reservation_request for %s. "
                 "Will retry.\n",
                 name.chars());
        status = 0;
        return;
    }
    dprintfx(0, D_RESERVATION_HI, "RES: MakeReservationOutboundTransaction::do_command: endofrecord\n");
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0,
                 "RES: MakeReservationOutboundTransaction::do_command: Cannot send endofrecord. Will retry.\n");
        status = 0;
        return;
    }
    dprintfx(0, D_RESERVATION_HI,
             "RES: MakeReservationOutboundTransaction::do_command: receive acknowledgement from CM\n");
    s.decode();
    // This local reaches returnCode only after a good read. When the read fails, returnCode keeps
    // the constructor's rc.
    int rc = -8;
    if (!s.route(rc)) {
        dprintfx(D_ALWAYS, 0,
                 "RES: MakeReservationOutboundTransaction::do_command: Cannot receive acknowledgement. Will "
                 "retry.\n");
        status = 0;
        return;
    }
    // The answer is the negotiator's: once it is read the request is not
    // sent again (a second request would make a second reservation), even
    // when the end of its record does not come.
    returnCode = rc;
    status = 1;
    // The result is ignored, so status stays 1 even if the rest of the record is lost.
    s.skiprecord();
    if (rc == 0)
        dprintfx(0, D_RESERVATION_HI,
                 "RES: MakeReservationOutboundTransaction::do_command: CM made reservation %s, rc=%d(%s).\n",
                 name.chars(), rc, reservation_rc(rc));
    else
        dprintfx(0, D_RESERVATION_HI,
                 "RES: MakeReservationOutboundTransaction::do_command: CM failed to make reservation %s, "
                 "rc=%d(%s).\n",
                 name.chars(), rc, reservation_rc(rc));
}

OutboundTransAction::_reinit_rc MakeReservationOutboundTransaction::reInit(int)
{
    // Counts first, then compares: starting at 0 with a limit of 3, the counts 1, 2 and 3 resend
    // and 4 gives up, which makes four sends.
    attemptCount++;
    if (attemptCount <= attemptLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, 0, "RES: Tried to send request to make reservation %s.%d.r to CM %d times. Giving up.\n",
             request ? request->schedd_host.chars() : "", request ? request->reservation_number : 0, attemptCount);
    return REINIT_GIVE_UP;
}
