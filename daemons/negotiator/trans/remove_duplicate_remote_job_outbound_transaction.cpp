/*
 * Runs one exchange with a schedd about a job identifier and counts how often it may be repeated.
 * do_command makes a single attempt and leaves 0 in status when it failed; reInit picks between a
 * resend and giving up, from a counter the object keeps across attempts.
 */
#include "trans/remove_duplicate_remote_job_outbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"

RemoveDuplicateRemoteJobOutboundTransaction::RemoveDuplicateRemoteJobOutboundTransaction(const string& id)
    : OutboundTransAction(CMD_RemoveDuplicateRemoteJobCmd, KW_SOCK_STREAM), _job_id(id), _retry_count(0),
      _max_retries(RETRY_LIMIT)
{
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_SCHEDD;
}

void RemoveDuplicateRemoteJobOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void RemoveDuplicateRemoteJobOutboundTransaction::do_command()";
    KwStream& s = *stream;
    if (!status || !(status = s.route(_job_id)) || !(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot send data to schedd on %s\n", fn, peerName());
        status = 0;
        return;
    }
    s.decode();
    // Starts at a value other than 1, so only an int that really arrived can count as acceptance.
    int ack = -1;
    status = s.route(ack);
    if (status)
        status = s.skiprecord();
    if (!status)
        dprintfx(D_ALWAYS, 0, "%s: Error receiving ack from %s\n", fn, peerName());
    else if (ack != 1)
        status = 0;
}

OutboundTransAction::_reinit_rc RemoveDuplicateRemoteJobOutboundTransaction::reInit(int)
{
    // The count is raised before it is compared: with a limit of 5, calls one to five ask for a
    // resend and the sixth gives up.
    if (++_retry_count <= _max_retries)
        return REINIT_RESEND;
    dprintfx(D_ALWAYS, 0, "%s: Could not send cancel order for job %s to schedd on %s.\n",
             "virtual OutboundTransAction::_reinit_rc RemoveDuplicateRemoteJobOutboundTransaction::reInit(int)",
             _job_id.chars(), peerName());
    return REINIT_GIVE_UP;
}
