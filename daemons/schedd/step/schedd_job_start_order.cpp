// The start order of a step, sent down the tree of execution daemons.
#include "step/schedd_job_start_order.h"

#include "daemon/kv_daemon.h"
#include "foundation/log/kw_debug.h"
#include "step/kv_step.h"
#include "step/schedd_step.h"

ScheddJobStartOrder::~ScheddJobStartOrder()
{
    if (orderStep) orderStep->rel_ref("void ScheddJobStartOrder::setStep(KvStep*)");
}

void ScheddJobStartOrder::setStep(KvStep* s)
{
    if (s) s->get_ref("void ScheddJobStartOrder::setStep(KvStep*)");
    if (orderStep) orderStep->rel_ref("void ScheddJobStartOrder::setStep(KvStep*)");
    orderStep = s;
    if (s) {
        setJob(s->job());
        stepId = s->id();
    }
}

void ScheddJobStartOrder::reportFailure()
{
    KvDaemon* d = KvDaemon::theKvDaemon;
    if (d == nullptr) return;
    static const char* const fn = "virtual void ScheddJobStartOrder::reportFailure()";
    ScheddStep* ss = d->findStep(stepId, fn);
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, 0, "JOB_START: the start order of step %s failed on %d machines; the step is gone.\n",
                 stepId.chars(), errorCount());
        return;
    }
    for (int i = 0; i < errorCount(); i++) {
        string why;
        why.sprintf("Step %s could not be started on %s: %s.", stepId.chars(), errorMachine(i).chars(),
                    hicErrorString(errorCode(i)));
        dprintfx(D_ALWAYS, 0, "JOB_START: %s\n", why.chars());
        d->forceReject(ss, errorMachine(i), why);
    }
    ss->rel_stepRef(fn);
}
