/*
 * Sends an empty record as a datagram to the startd, unless status already shows a failure.
 */
#include "kbdd/x_event_command.h"

#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"

XEventCommand::XEventCommand() : OutboundTransAction(CMD_XEvent, KW_SOCK_DGRAM)
{
    targetDaemon = KW_ROUTE_STARTD;
}

void XEventCommand::do_command()
{
    if (status) status = stream->endofrecord(TRUE) ? 1 : 0;
}
