// The start order of a step to one execution daemon.
#include "trans/job_start_outbound_transaction.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/kw_stream.h"
#include "records/job/job.h"
#include "step/schedd_step.h"

JobStartOutboundTransaction::JobStartOutboundTransaction(ScheddStep* s, const string& machine)
    : OutboundTransAction(CMD_JobStart, KW_SOCK_STREAM), step(s), machineName(machine), tries(0), maxTries(3),
      answer(-100)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_STARTD;
    step->get_stepRef("OutboundStepTransAction::OutboundStepTransAction(int, SocketType, ScheddStep*, Requeue)");
}

JobStartOutboundTransaction::~JobStartOutboundTransaction()
{
    step->rel_stepRef("virtual OutboundStepTransAction::~OutboundStepTransAction()");
}

void JobStartOutboundTransaction::do_command()
{
    KwStream& s = *stream;
    const char* id = step->id().chars();
    dprintfx(D_SCHEDD, 0, "JOB_START: Sending step %s (dispatched at %d) to Startd on %s.\n", id,
             step->step()->dispatchTime, machineName.chars());
    if (!status) return;
    s.encode();
    s.setRouteFlag(routeFlag());
    Job* job = step->step()->job();
    Element* e = job;
    if (!(status = job != nullptr && s.route(static_cast<Element* const&>(e)))) {
        dprintfx(D_ALWAYS, 0, "JOB_START: Step %s cannot send job to Startd on %s.\n", id, machineName.chars());
        return;
    }
    if (!(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, 0, "JOB_START: Step %s unable to send data to Startd.\n", id);
        return;
    }
    s.decode();
    int a = 0;
    status = s.route(a);
    if (status) status = s.skiprecord();
    if (!status) {
        dprintfx(D_ALWAYS, 0, "JOB_START: Step %s cannot receive ack from Startd on %s.\n", id, machineName.chars());
        return;
    }
    answer = a;
    if (a == -1 || a == 0) {
        string why;
        if (a == -1) why.sprintf("Step %s was already dispatched on %s.", id, machineName.chars());
        else why.sprintf("Startd on %s is unable to start job step %s.", machineName.chars(), id);
        dprintfx(D_ALWAYS, 0, "JOB_START: %s.\n", why.chars());
        dprintfx(D_ALWAYS, 0, "JOB_START: Rejecting step %s.\n", id);
        if (KvDaemon::theKvDaemon) KvDaemon::theKvDaemon->forceReject(step, machineName, why);
    }
}

OutboundTransAction::_reinit_rc JobStartOutboundTransaction::reInit(int)
{
    tries++;
    if (tries <= maxTries) return REINIT_RESEND;
    string why;
    why.sprintf("Step %s failed to send job to Startd on %s %d times.", step->id().chars(), machineName.chars(), tries);
    dprintfx(D_ALWAYS, 0, "JOB_START: %s\n", why.chars());
    dprintfx(D_ALWAYS, 0, "JOB_START: Rejecting step %s.\n", step->id().chars());
    if (KvDaemon::theKvDaemon) KvDaemon::theKvDaemon->forceReject(step, machineName, why);
    return REINIT_GIVE_UP;
}

void JobStartOutboundTransaction::cancel()
{
    dprintfx(D_ALWAYS, 0, "JOB_START: Rejecting step %s.\n", step->id().chars());
}
