#include "kwapi/trans/step_limit_outbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"

StepLimitOutboundTransaction::StepLimitOutboundTransaction(int type, const string& id, int source, int target)
    : OutboundTransAction(CMD_StepLimitCmd, KW_SOCK_STREAM), limitType(type), stepId(id), ack(-1)
{
    sourceDaemon = source;
    targetDaemon = target;
}

StepLimitOutboundTransaction::~StepLimitOutboundTransaction() = default;

const char* StepLimitOutboundTransaction::limitName(int type)
{
    return type == LIMIT_WALL_CLOCK_HARD ? "Hard Wall Clock" : "Soft Wall Clock";
}

void StepLimitOutboundTransaction::do_command()
{
    const char* peer = peerName();
    dprintfx(8, 0, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", commandCode, limitName(limitType),
             stepId.chars(), peer);
    if (status) {
        int type = limitType;
        status = stream->route(stepId);
        status = status && stream->route(type);
        status = status && stream->endofrecord(TRUE);
    }
    if (!status) {
        dprintfx(D_ALWAYS, 0, "Cannot send STEP_LIMIT data to %s\n", peer);
        return;
    }
    stream->decode();
    int a = -1;
    status = stream->route(a);
    status = status && stream->skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, "Error receiving STEP_LIMIT ack from %s\n", peer);
        return;
    }
    ack = a;
}
