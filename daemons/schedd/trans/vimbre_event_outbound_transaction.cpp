// A step's state for the API process of its interactive job.
#include "trans/vimbre_event_outbound_transaction.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/element.h"
#include "foundation/wire/all_commands.h"
#include "foundation/wire/kw_stream.h"
#include "queue/kv_job.h"
#include "queue/schedd_job.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"

// A null step is allowed and leaves jobRecord null. Otherwise the reference taken here keeps the
// job record while the notice waits in its queue, and the destructor gives it back.
VimbreEventOutboundTransaction::VimbreEventOutboundTransaction(ScheddStep* ss, KvDaemon& d)
    : OutboundStepTransAction(CMD_VimbreEvent, KW_SOCK_STREAM, ss, 0), daemon(d), jobRecord(ss ? ss->job() : nullptr)
{
    sourceDaemon = KW_ROUTE_SCHEDD;
    targetDaemon = KW_ROUTE_API_PROCESS;
    if (jobRecord) {
        int n = jobRecord->get_ref("VimbreEventOutboundTransaction");
        dprintfx(D_LOCKING, 0, "%s: Job %s, jobRef count incremented to %d.\n",
                 "VimbreEventOutboundTransaction::VimbreEventOutboundTransaction(ScheddStep*, KvDaemon&)",
                 jobRecord->id().chars(), n);
    }
}

VimbreEventOutboundTransaction::~VimbreEventOutboundTransaction()
{
    schedd_job_release(jobRecord, "virtual VimbreEventOutboundTransaction::~VimbreEventOutboundTransaction()");
    jobRecord = nullptr;
}

// Tolerates a missing step, step record or job, because the log lines of reInit call it in those
// cases too.
const char* VimbreEventOutboundTransaction::apiHost() const
{
    Job* job = step && step->step() ? step->step()->job() : nullptr;
    return job ? job->submitHost().chars() : "unknown";
}

int VimbreEventOutboundTransaction::apiPort() const
{
    Job* job = step && step->step() ? step->step()->job() : nullptr;
    return job ? job->apiPort : -1;
}

void VimbreEventOutboundTransaction::do_command()
{
    KvStep* st = step ? step->step() : nullptr;
    Job* job = st ? st->job() : nullptr;
    // Nothing to tell: the notice ends as delivered.
    if (job == nullptr) return;
    // A status already at 0 means the exchange failed before this point, so nothing more is
    // written.
    if (!status) return;
    KwStream& s = *stream;
    string jobId = job->id();
    if (!(status = s.route(jobId))) {
        dprintfx(D_ALWAYS, 0, "API_EVENT: Cannot send job id %s to API on %s.\n", jobId.chars(), apiHost());
        return;
    }
    string stepId = st->id();
    if (!(status = s.route(stepId))) {
        dprintfx(D_ALWAYS, 0, "API_EVENT: Cannot send step id %s to API on %s.\n", stepId.chars(), apiHost());
        return;
    }
    static const char* const fn = "virtual void VimbreEventOutboundTransaction::do_command()";
    s.setRouteFlag(routeFlag());
    // Changes of the step hold its lock for write, so under the shared
    // hold its state and its machines are read whole.
    step->ShareLock(fn);
    Element* e = st;
    status = s.route(static_cast<Element* const&>(e));
    // Released before the result is looked at, so that neither the error path nor the wait for the
    // answer below holds up changes of the step.
    step->UnLock(fn);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "API_EVENT: Cannot send step %s to API on %s.\n", stepId.chars(), apiHost());
        return;
    }
    // The record has to be ended before the stream turns to reading, or the API process would wait
    // for the rest while this side waits for its answer.
    if (!(status = s.endofrecord(TRUE))) return;
    dprintfx(D_SCHEDD, 0, "API_EVENT: Sent step %s to API on %s successfully.\n", stepId.chars(), apiHost());
    s.decode();
    // Read into a local first: answer changes only once the whole reply is in, and stays at -2
    // when the value or the end of its record cannot be read.
    int a = -2;
    if ((status = s.route(a)) != 0) status = s.skiprecord();
    if (status) answer = a;
}

// Counts failures in its own member and ignores the number passed in. With a limit of 2, failures
// one and two give attempts 1 and 2 and a resend; the third gives 3 and ends the notice, after
// three sends in all.
OutboundTransAction::_reinit_rc VimbreEventOutboundTransaction::reInit(int)
{
    attempts++;
    const char* id = step ? step->id().chars() : "";
    if (attempts <= attemptLimit) {
        dprintfx(D_ALWAYS, 0, "API_EVENT: Step %s cannot notify API on %s port %d. Retrying notification.\n", id,
                 apiHost(), apiPort());
        return REINIT_RESEND;
    }
    dprintfx(D_ALWAYS, 0,
             "API_EVENT: Maximum retries exceeded for step %s on %s to port %d. Cancelling notification.\n", id,
             apiHost(), apiPort());
    return REINIT_GIVE_UP;
}
