#include "kwapi/trans/user_command.h"

#include "records/machine/kw_machine.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"

UserCommand::UserCommand(KwStream& s, KwMachine* m)
    : KwUserCommand(s, m), command_type(0), command_value(0), found(0), host_filter(0)
{
}

UserCommand::~UserCommand() {}

void refuse_unserved_request(InboundTransAction& t, const char* what)
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 12,
             "%1$s: %2$s requests are not served by this daemon yet; request from %3$s refused.\n",
             dprintf_command(), what, t.peerName());
    t.stream->decode();
    if (!t.stream->skiprecord()) {
        t.status = 0;
        return;
    }
    int answer = -1;
    t.stream->encode();
    t.status = xdr_int(t.stream->xdr(), &answer) && t.stream->endofrecord(TRUE);
}
