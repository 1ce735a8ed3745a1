#include "kwapi/trans/user_command.h"

#include "records/machine/kw_machine.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"

UserCommand::UserCommand(KwStream& s, KwMachine* m)
    : KwUserCommand(s, m), command_type(0), command_value(0), found(0), host_filter(0)
{
}

UserCommand::~UserCommand() {}

namespace {

void refuse_unserved(InboundTransAction* t, KwStream* s, const char* what)
{
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 12,
             "%1$s: %2$s requests are not served by this daemon yet; request from %3$s refused.\n",
             dprintf_command(), what, t->peerName());
    s->decode();
    if (!s->skiprecord()) {
        t->status = 0;
        return;
    }
    int answer = -1;
    s->encode();
    t->status = xdr_int(s->xdr(), &answer) && s->endofrecord(TRUE);
}

}  // namespace

MakeReservationInboundTransaction::MakeReservationInboundTransaction(KwStream& s, KwMachine* m) : UserCommand(s, m) {}

void MakeReservationInboundTransaction::do_command() { refuse_unserved(this, stream, "MakeReservation"); }

ChangeReservationInboundTransaction::ChangeReservationInboundTransaction(KwStream& s, KwMachine* m)
    : UserCommand(s, m)
{
}

void ChangeReservationInboundTransaction::do_command() { refuse_unserved(this, stream, "ChangeReservation"); }
