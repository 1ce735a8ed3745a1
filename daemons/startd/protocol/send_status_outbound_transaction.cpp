#include "protocol/send_status_outbound_transaction.h"

#include <ctime>

#include "core/startd.h"
#include "foundation/log/kw_debug.h"
#include "foundation/wire/kw_stream.h"
#include "records/job/status.h"

namespace {

Status* copy_of(const Status& s)
{
    Status* c = new Status();
    c->update(const_cast<Status&>(s));
    return c;
}

}  // namespace

SendStatusOutboundTransaction::SendStatusOutboundTransaction(const string& id, int dispatch, const Status& s)
    : OutboundTransAction(CMD_JobStatus, KW_SOCK_STREAM), stepId(id), statusCopy(copy_of(s)), ack(0),
      dispatchTime(dispatch)
{
    sourceDaemon = KW_ROUTE_STARTD;
    targetDaemon = KW_ROUTE_SCHEDD;
}

SendStatusOutboundTransaction::~SendStatusOutboundTransaction() { delete statusCopy; }

void SendStatusOutboundTransaction::do_command()
{
    static const char* const fn = "virtual void SendStatusOutboundTransaction::do_command()";
    if (!status || statusCopy == nullptr)
        return;
    dprintfx(0x100000, 0, "JOB_STATUS: Routing status %s, to schedd at %s for job step %s, dispatched at (%d).\n",
             statusCopy->stateName(), peerName(), stepId.chars(), dispatchTime);
    stream->encode();
    if (!stream->route(stepId)) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 52, "%1$s: 2539-426 Cannot send step id %2$s.\n", fn, stepId.chars());
        status = 0;
        return;
    }
    Element* e = statusCopy;
    if (!stream->route(dispatchTime) || !stream->route(e) || !stream->endofrecord(TRUE) ||
        !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot send step %s status.\n", fn, stepId.chars());
        status = 0;
        return;
    }
    stream->decode();
    int a = 0;
    if (!stream->route(a) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 53, "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n",
                 fn, stepId.chars());
        status = 0;
        return;
    }
    ack = a;
    dprintfx(0x100000, 0, "JOB_STATUS: Status %s routed successfully to schedd at %s for step %s, dispatched at (%d).\n",
             statusCopy->stateName(), peerName(), stepId.chars(), dispatchTime);
    if (statusCopy->isTerminated() && Startd::theStartd != nullptr)
        Startd::theStartd->incrJobCount(statusCopy->state());
    dprintfx(D_ALWAYS, 0, "JOB_STATUS: Acknowledgement, %d, received from Schedd on %s for job step %s.\n", a,
             peerName(), stepId.chars());
    if (a >= 0 || Startd::theStartd == nullptr)
        return;
    if (statusCopy->isTerminated()) {
        dprintfx(D_ALWAYS, 0,
                 "JOB_STATUS: The Schedd on %s, does not recognize terminated job step %s.  Files for this job step "
                 "will be removed from the Vorlane execute directory.\n",
                 peerName(), stepId.chars());
        Startd::theStartd->delete_status_files(stepId);
    } else {
        // A live step its job queue daemon does not know (any more) ends here.
        dprintfx(D_ALWAYS, 0,
                 "JOB_STATUS: The Schedd on %s, does not recognize job step %s. The job step will be removed from "
                 "this node.\n",
                 peerName(), stepId.chars());
        Startd::theStartd->startRemoveJob(stepId);
    }
}

OutboundTransAction::_reinit_rc SendStatusOutboundTransaction::reInit(int attempts)
{
    dprintfx(D_ALWAYS, 0, "JOB_STATUS: SendStatusOutboundTransaction failed.\n");
    if (Startd::theStartd != nullptr && Startd::theStartd->isShuttingDown())
        return REINIT_GIVE_UP;
    // A final status is kept trying, with the queue's back-off, for a
    // bounded number of attempts; a passing one only while it is new.
    if (attempts >= ATTEMPT_LIMIT || (!statusCopy->isTerminated() && attempts >= 3)) {
        dprintfx(D_ALWAYS, 0, "JOB_STATUS: Step %s status %s given up after %d attempts.\n", stepId.chars(),
                 statusCopy->stateName(), attempts);
        return REINIT_GIVE_UP;
    }
    return REINIT_RESEND;
}

AcctUpdateCommand::AcctUpdateCommand(const string& id, const Status& s, DispatchUsage* usage)
    : OutboundTransAction(CMD_AcctUpdate, KW_SOCK_STREAM), stepId(id), statusCopy(copy_of(s))
{
    if (usage != nullptr)
        statusCopy->dispatchUsage(usage->dup());
    sourceDaemon = KW_ROUTE_STARTD;
    targetDaemon = KW_ROUTE_SCHEDD;
}

AcctUpdateCommand::~AcctUpdateCommand() { delete statusCopy; }

void AcctUpdateCommand::do_command()
{
    if (!status || statusCopy == nullptr)
        return;
    stream->encode();
    Element* e = statusCopy;
    if (!stream->route(stepId) || !stream->route(e) || !stream->endofrecord(TRUE)) {
        status = 0;
        return;
    }
    stream->decode();
    int a = 0;
    if (!stream->route(a) || !stream->skiprecord()) {
        status = 0;
        return;
    }
    if (a < 0)
        dprintfx(D_ALWAYS, 0, "ACCT_UPDATE: The schedd on %s refused the accounting of step %s.\n", peerName(),
                 stepId.chars());
}

OutboundTransAction::_reinit_rc AcctUpdateCommand::reInit(int attempts)
{
    if (Startd::theStartd != nullptr && Startd::theStartd->isShuttingDown())
        return REINIT_GIVE_UP;
    // The record stays in the step's usage file; a status queued behind it
    // must not wait for it longer than a few attempts.
    return statusCopy->isTerminated() && attempts < ATTEMPT_LIMIT ? REINIT_RESEND : REINIT_GIVE_UP;
}
