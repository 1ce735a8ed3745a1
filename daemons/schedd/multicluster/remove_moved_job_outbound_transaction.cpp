#include "multicluster/remove_moved_job_outbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"

RemoveMovedJobOutboundTransaction::RemoveMovedJobOutboundTransaction(const string& id, int r)
    : OutboundTransAction(CMD_RemoveMovedJobCmd, KW_SOCK_STREAM), jobId(id), result(r), retryCount(0), retryLimit(5)
{
}

void RemoveMovedJobOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void RemoveMovedJobOutboundTransaction::do_command()";
    KwStream& s = *stream;
    if (!status || !(status = s.route(jobId)) || !(status = s.route(result)) || !(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot send data to schedd on %s\n", fn, peerName());
        status = 0;
        return;
    }
    s.decode();
    int ack = -1;
    status = s.route(ack);
    if (status) status = s.skiprecord();
    if (!status) dprintfx(D_ALWAYS, 0, "%s: Error receiving ack from %s\n", fn, peerName());
    else if (ack != 1) {
        setRefused();
        status = 0;
    }
}

OutboundTransAction::_reinit_rc RemoveMovedJobOutboundTransaction::reInit(int)
{
    if (++retryCount <= retryLimit) return REINIT_RESEND;
    dprintfx(D_ALWAYS, 0, "%s: Could not send cancel order for job %s to schedd on %s.\n",
             "virtual OutboundTransAction::_reinit_rc RemoveMovedJobOutboundTransaction::reInit(int)", jobId.chars(),
             peerName());
    return REINIT_GIVE_UP;
}
