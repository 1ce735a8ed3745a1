// The job queue daemon's hold request to the negotiator.
#include "trans/schedd_hold_outbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/cmd_parms.h"

ScheddHoldOutboundTransaction::ScheddHoldOutboundTransaction(KwHoldParms* p)
    : OutboundTransAction(CMD_Hold, KW_SOCK_STREAM), parms(p)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_NEGOTIATOR;
    // The parameters may be null; the reference is taken and released only when they are there.
    if (parms) parms->get_ref("ScheddHoldOutboundTransaction::ScheddHoldOutboundTransaction(KwHoldParms*)");
}

ScheddHoldOutboundTransaction::~ScheddHoldOutboundTransaction()
{
    if (parms) parms->rel_ref("virtual ScheddHoldOutboundTransaction::~ScheddHoldOutboundTransaction()");
}

const char* ScheddHoldOutboundTransaction::stepName() const
{
    // Used for the log lines only: a request for several steps is logged under the first name of
    // the first list, and one without names under an empty string.
    return parms && parms->lists[0].size() > 0 ? parms->lists[0][0].chars() : "";
}

void ScheddHoldOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    Element* e = parms;
    if (!(status = s.route(static_cast<Element* const&>(e)))) {
        dprintfx(D_ALWAYS, 0, "SCHEDD_HOLD: Cannot send hold parameters to CM for step %s.\n", stepName());
        return;
    }
    if (!(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, 0, "SCHEDD_HOLD: Error sending endofrecord for step %s.\n", stepName());
        return;
    }
    s.decode();
    // The reply is read into a local, so a failed read leaves the answer member as it was.
    int a = -1;
    if (!(status = s.route(a))) {
        dprintfx(D_ALWAYS, 0,
                 "SCHEDD_HOLD: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
                 stepName());
        return;
    }
    status = s.skiprecord();
    // Set once the integer has arrived, even if skipping the rest of the record fails; status
    // tells the two cases apart.
    answer = a;
}

OutboundTransAction::_reinit_rc ScheddHoldOutboundTransaction::reInit(int)
{
    attempts++;
    // The count was raised just before, so RETRY_LIMIT counts resends: the call that goes past it
    // gives up, after RETRY_LIMIT + 1 sends.
    if (attempts <= RETRY_LIMIT) return REINIT_RESEND;
    dprintfx(D_ALWAYS, 0, "SCHEDD_HOLD: Step %s tried to send to central manager %d times. Giving up.\n", stepName(),
             attempts);
    return REINIT_GIVE_UP;
}
