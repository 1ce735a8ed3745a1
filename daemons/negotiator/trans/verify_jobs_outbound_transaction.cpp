/*
 * Sends a startd a record with nothing after the command code, so closing the record is the whole
 * exchange and its result becomes the status.
 */
#include "trans/verify_jobs_outbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"

VerifyJobsOutboundTransaction::VerifyJobsOutboundTransaction()
    : OutboundTransAction(CMD_VerifyStartdCmd, KW_SOCK_STREAM)
{
    sourceDaemon = KW_ROUTE_NEGOTIATOR;
    targetDaemon = KW_ROUTE_STARTD;
}

void VerifyJobsOutboundTransaction::do_command()
{
    status = stream->endofrecord(TRUE) ? 1 : 0;
    dprintfx(D_STREAM, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", -1);
}
