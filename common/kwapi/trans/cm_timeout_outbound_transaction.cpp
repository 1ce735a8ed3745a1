/*
 * Tells this machine's master that the central manager has stopped answering: notifyMaster decides
 * and queues, and do_command later sends the manager's name as the one record.
 */
#include "kwapi/trans/cm_timeout_outbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "records/machine/kw_machine.h"

CMtimeoutOutboundTransaction::CMtimeoutOutboundTransaction(const string& cm)
    : OutboundTransAction(CMD_CMtimeout, KW_SOCK_STREAM), cmName(cm)
{
}

CMtimeoutOutboundTransaction::~CMtimeoutOutboundTransaction() {}

void CMtimeoutOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    s.encode();
    // A failed route leaves status 0 and skips the record end.
    if (!(status = s.route(cmName))) return;
    status = s.endofrecord(TRUE);
    dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
}

int CMtimeoutOutboundTransaction::notifyMaster(KwMachine* own, const string& cm, int seconds, int threshold,
                                               const char* host)
{
    // Reaching the threshold is not enough: with 300, 300 seconds returns 0 and 301 goes on.
    if (seconds <= threshold) return 0;
    dprintfx(D_ALWAYS, 0, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", cm.chars(), seconds);
    if (own == nullptr) {
        dprintfx(D_ALWAYS, 0, "cmRecovery: Unable to queue CMtimeout to %s.\n", host ? host : "");
        return 0;
    }
    return own->queueStreamMaster(new CMtimeoutOutboundTransaction(cm));
}
