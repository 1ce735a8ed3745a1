#include "kwapi/trans/protocol_reset_command.h"

#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"

void InProtocolResetCommand::do_command()
{
    stream->decode();
    status = stream->route(machineName) && stream->route(number);
    if (status) status = stream->skiprecord() ? 1 : 0;
}

OutProtocolResetCommand::OutProtocolResetCommand(int retries, int f, int n, const string& name, int target)
    : OutboundTransAction(CMD_ProtocolReset, KW_SOCK_STREAM), retriesLeft(retries), flag(f), number(n),
      machineName(name)
{
    targetDaemon = target;
}

void OutProtocolResetCommand::do_command()
{
    if (!status) return;
    status = stream->route(machineName) && stream->route(number);
    if (status) status = stream->endofrecord(TRUE) ? 1 : 0;
}

OutboundTransAction::_reinit_rc OutProtocolResetCommand::reInit(int)
{
    if (retriesLeft <= 0) return REINIT_GIVE_UP;
    retriesLeft--;
    return REINIT_RESEND;
}
