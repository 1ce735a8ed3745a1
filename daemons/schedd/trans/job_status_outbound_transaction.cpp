// The step state reports to the negotiator.
#include "trans/job_status_outbound_transaction.h"

#include "kwapi/client/limit_format.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"

// The base class gets a null step, so the code of a report must work from stepId and dispatchTime
// and never reach through step.
JobStatusOutboundTransaction::JobStatusOutboundTransaction(int code, const string& id, int dispatch)
    : OutboundStepTransAction(code, KW_SOCK_STREAM, nullptr, 0), stepId(id), dispatchTime(dispatch), vacateHold(0), answer(-100)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_NEGOTIATOR;
}

namespace {
// The texts are matched to the members of Texts by position and used as formats, so both the order
// of the lines and that of their arguments matter: the first takes the step id and then the time,
// the third the time and then the id.
const JobStatusOutboundTransaction::Texts statusTexts = {
    "JobStatusOutTx: Sending status update for step %s, dispatched at %s, to central manager.\n",
    "JobStatusOutTx: Cannot send step id %s to central manager. Will retry.\n",
    "JobStatusOutTx: Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n",
    "JobStatusOutTx: Cannot send endofrecord for step %s to central manager. Will retry.\n",
    "JobStatusOutTx: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
};
const JobStatusOutboundTransaction::Texts rejectTexts = {
    "CMRejectOutTx: Sending status update for step %s, dispatched at %s, to central manager.\n",
    "CMRejectOutTx: Cannot send step id %s to central manager. Will retry.\n",
    "CMRejectOutTx: Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n",
    "CMRejectOutTx: Cannot send endofrecord for step %s to central manager. Will retry.\n",
    "CMRejectOutTx: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
};
const JobStatusOutboundTransaction::Texts completionTexts = {
    "CMCompletionOutTx: Sending status update for step %s, dispatched at %s, to central manager.\n",
    "CMCompletionOutTx: Cannot send step id %s to central manager. Will retry.\n",
    "CMCompletionOutTx: Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n",
    "CMCompletionOutTx: Cannot send endofrecord for step %s to central manager. Will retry.\n",
    "CMCompletionOutTx: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
};
} // namespace

// do_command asks for the texts through this virtual method, so one sending routine logs each kind
// of report under its own prefix.
const JobStatusOutboundTransaction::Texts& JobStatusOutboundTransaction::texts() const { return statusTexts; }
const JobStatusOutboundTransaction::Texts& CMRejectOutboundTransaction::texts() const { return rejectTexts; }
const JobStatusOutboundTransaction::Texts& CMCompletionOutboundTransaction::texts() const { return completionTexts; }

// Writes the indicator only for JobVacated and a version above 191: version 191 gets no field, 192
// gets one. Having nothing to write counts as success and returns 1, since a 0 would make
// do_command abandon the report.
int JobStatusOutboundTransaction::sendClassField(KwStream& s)
{
    if (commandCode != CMD_JobVacated || remoteVersion() <= 191) return 1;
    int ok = s.route(vacateHold);
    if (!ok) dprintfx(D_ALWAYS, 0, texts().stepId, stepId.chars());
    return ok;
}

// The completion code is sent under either command code and to any version, so the receiver can
// count on the field being there.
int CMCompletionOutboundTransaction::sendClassField(KwStream& s)
{
    int ok = s.route(completionCode);
    if (!ok)
        dprintfx(D_ALWAYS, 0, "CMCompletionOutTx: Cannot send completion, %d, for step id %s to central manager. Will retry.\n",
                 completionCode, stepId.chars());
    return ok;
}

// The rejecting machine travels as a string, without a version test. Like the other overrides it
// logs its own failure, because do_command does not.
int CMRejectOutboundTransaction::sendClassField(KwStream& s)
{
    int ok = s.route(rejectMachine);
    if (!ok)
        dprintfx(D_ALWAYS, 0,
                 "CMRejectOutTx: Cannot send reject machine, %s, for step id %s to central manager. Will retry.\n",
                 rejectMachine.chars(), stepId.chars());
    return ok;
}

// The fields go out in a fixed order: step id, dispatch time, the field of the kind, end of
// record. Each failure leaves status at 0 and returns at once, so later fields are not written
// after a failed one.
void JobStatusOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    const Texts& text = texts();
    const char* id = stepId.chars();
    // The buffer is declared at the top level of the method because the formatted time is needed
    // again if sending the dispatch time fails.
    char buf[64];
    const char* when = NLS_Time_r(dispatchTime, buf, sizeof buf);
    dprintfx(D_SCHEDD, 0, text.sending, id, when);
    if (!status) return;
    s.encode();
    if (!(status = s.route(stepId))) {
        dprintfx(D_ALWAYS, 0, text.stepId, id);
        return;
    }
    if (!(status = s.route(dispatchTime))) {
        dprintfx(D_ALWAYS, 0, text.dispatch, when, id);
        return;
    }
    // No log line here: sendClassField has already written the one that fits its kind.
    if (!(status = sendClassField(s))) return;
    if (!(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, 0, text.endOfRecord, id);
        return;
    }
    s.decode();
    int a = -100;
    status = s.route(a);
    // Both the int and the rest of its record must be read before the answer counts; otherwise
    // answer keeps -100 and the report is offered again.
    if (status) status = s.skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, text.acknowledgement, id);
        return;
    }
    // status is still set at this point and is not cleared for a refusal. An answer of 0 is
    // therefore stored and logged, but does not lead to another try, unlike a refused JobNew.
    answer = a;
    // 1 is the negotiator's acknowledgement; anything else is logged and
    // the report is not offered again (the next reset resynchronises).
    if (a != 1)
        dprintfx(D_ALWAYS | D_CATALOG, 0, 41, 4, "%1$s: %2$s from %3$s is refused: %4$s.\n", dprintf_command(),
                 transaction_name(static_cast<AllCommands>(commandCode)), peerName(),
                 "the negotiator did not acknowledge the step report");
}
