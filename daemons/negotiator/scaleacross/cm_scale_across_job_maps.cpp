// The job maps a local cluster's negotiator left with a job queue daemon
// (SendJobMapCmd, 108), read back after each job of a code-181 answer.
#include "cm/cm.h"

#include "foundation/log/kw_debug.h"
#include "foundation/objects/kw_specification.h"
#include "foundation/wire/kw_stream.h"
#include "model/cm_job.h"
#include "records/job/step.h"
#include "records/job/step_vars.h"
#include "scaleacross/send_job_map_outbound_transaction.h"

namespace {

const char* const kMapsFn = "int cm::receiveJobMaps(KwStream&, cmJob*)";

// The buffer decoded into the record in slot; 0 when it does not decode.
int decodeMap(datum& d, Element*& slot)
{
    KwStream in(&d, XDR_DECODE);
    in.setPeerVersion(193);
    return Element::route_decode(in, slot);
}

// One buffer applied to the job. It is decoded into a scratch job first:
// only a buffer that decodes whole and names this job reaches the job, so
// a bad one leaves it as it was.
void applyMap(datum& d, cmJob* job, const char* what)
{
    dprintfx(0, D_MUSTER_HI, "%s: Applying %s buffer to scale across job %s.\n", kMapsFn, what, job->id().chars());
    cmJob* scratch = new cmJob();
    scratch->get_ref(kMapsFn);
    Element* slot = scratch;
    bool ok = decodeMap(d, slot) && scratch->id() == job->id();
    scratch->rel_ref(kMapsFn);
    if (ok) {
        slot = job;
        ok = decodeMap(d, slot);
    }
    if (!ok)
        dprintfx(D_ALWAYS, 0, "%s: Cannot apply %s buffer to job %s.\n", kMapsFn, what, job->id().chars());
}

}  // namespace

int cm::receiveJobMaps(KwStream& s, cmJob* job)
{
    for (int i = 0; i < 2; i++) {
        int kind = 0;
        if (!s.route(kind)) {
            dprintfx(D_ALWAYS, 0, "%s: Error encountered routing mapping buffer for job %s.\n", kMapsFn,
                     job->id().chars());
            return 0;
        }
        if (kind == 0)
            continue;
        const char* what = specification_name((KW_Specification)kind);
        datum d{nullptr, 0};
        if (!s.route(&d)) {
            dprintfx(D_ALWAYS, 0, "%s: Error encountered routing %s buffer for job %s.\n", kMapsFn, what,
                     job->id().chars());
            return 0;
        }
        applyMap(d, job, what);
        SendJobMapOutboundTransaction::freeMapBytes(d);
    }
    // The job counts as distributed here; marked after the maps, which
    // may bring step variables of their own.
    UiLink<JobStep>* cur = nullptr;
    if (Step* first = job->getFirstJobStep(cur))
        if (StepVars* v = first->stepVars())
            v->flags |= StepVars::SCALE_ACROSS_COPY;
    return 1;
}
