// The step state reports to the negotiator.
#include "trans/job_status_outbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"

JobStatusOutboundTransaction::JobStatusOutboundTransaction(int code, const string& id, int dispatch)
    : OutboundStepTransAction(code, KW_SOCK_STREAM, nullptr, 0), stepId(id), dispatchTime(dispatch), vacateHold(0), answer(-100)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_NEGOTIATOR;
}

int JobStatusOutboundTransaction::sendClassField(KwStream& s)
{
    if (commandCode == CMD_JobVacated && remoteVersion() > 191) return s.route(vacateHold);
    return 1;
}

int CMCompletionOutboundTransaction::sendClassField(KwStream& s) { return s.route(completionCode); }

int CMRejectOutboundTransaction::sendClassField(KwStream& s) { return s.route(rejectMachine); }

void JobStatusOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    const char* id = stepId.chars();
    dprintfx(D_SCHEDD, 0, "%s: Sending status update for step %s, dispatched at %d, to central manager.\n", tag(), id,
             dispatchTime);
    if (!status) return;
    s.encode();
    if (!(status = s.route(stepId))) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot send step id %s to central manager. Will retry.\n", tag(), id);
        return;
    }
    if (!(status = s.route(dispatchTime))) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot send dispatch time, %d, for step id %s to central manager. Will retry.\n",
                 tag(), dispatchTime, id);
        return;
    }
    if (!(status = sendClassField(s))) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot send the report's field for step id %s to central manager. Will retry.\n",
                 tag(), id);
        return;
    }
    if (!(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot send endofrecord for step %s to central manager. Will retry.\n", tag(), id);
        return;
    }
    s.decode();
    int a = -100;
    status = s.route(a);
    if (status) status = s.skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
                 tag(), id);
        return;
    }
    answer = a;
    // 1 is the negotiator's acknowledgement; anything else is logged and
    // the report is not offered again (the next reset resynchronises).
    if (a != 1)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 4, "%1$s: %2$s from %3$s is refused: %4$s.\n", dprintf_command(),
                 transaction_name(static_cast<AllCommands>(commandCode)), peerName(),
                 "the negotiator did not acknowledge the step report");
}
