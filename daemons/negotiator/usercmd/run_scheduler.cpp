#include "usercmd/run_scheduler.h"

#include "cm/cm.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/identity.h"
#include "foundation/wire/kw_stream.h"
#include "records/command/cmd_parms.h"

void RunSchedulerInboundTransaction::do_command()
{
    static const char* const fn = "virtual void RunSchedulerInboundTransaction::do_command()";
    CmdParms* parms = new CmdParms(0);
    parms->get_ref(fn);
    stream->decode();
    Element* const e = parms;
    int decoded = stream->route(e);
    dprintfx(0, D_PERF_HI, "@@@ RunScheduler\n");
    if (!decoded) {
        // A request that cannot be read asks for nothing and gets no answer.
        dprintfx(D_ALWAYS, 0, "%s: Cannot receive the command parameters.\n", fn);
        status = 0;
        parms->rel_ref(fn);
        return;
    }
    stream->skiprecord();
    // The requester is the connection's authenticated user; a connection
    // without one fails the administrator test below.
    if (!initialize_for_usercommand(parms))
        dprintfx(D_ALWAYS, 0, "%s: Error found processing RunSchedulerCommand.\n", fn);

    cm* d = cm::thecm;
    int code = RUN_ACCEPTED;
    if (!requesterIsAdministrator()) {
        dprintfx(D_ALWAYS, 0, "%s: %s has no permissions to issue RunScheduler command\n", fn,
                 stream->identity().userName());
        code = RUN_NOT_ADMINISTRATOR;
    } else if (d == nullptr || d->Max_CM_cycle_delay.load() != 0) {
        dprintfx(D_ALWAYS, 0, "%s: Negotiator interval must be zero to issue RunScheduler command\n", fn);
        code = RUN_INTERVAL_NOT_ZERO;
    }
    stream->encode();
    status = stream->route(code) && stream->endofrecord(TRUE);
    answered = code;
    if (code != RUN_NOT_ADMINISTRATOR && d != nullptr) {
        dprintfx(D_NEGOTIATE, 0, "%s: Posting event to do negotiation.\n", fn);
        // Posted only when it is not posted already.
        d->postEvent(1);
    }
    parms->rel_ref(fn);
}
